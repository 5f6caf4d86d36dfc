/*
 * Converts between clock text and the controller's 12-byte record of six 16-bit fields, seconds
 * first and year last. Clock_ParseSet takes this machine's time or text of one strict form, puts
 * both through the same range test and writes the record only when that passes; Clock_Text turns a
 * record back into text.
 */
#include "tools/proglink/clock.h"

#include <cstdio>
#include <ctime>

namespace proglink {

namespace {

bool LeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1..12, as it indexes the table; Clock_ParseSet tests the month before it calls this.
int MonthDays(int y, int m) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && LeapYear(y) ? 29 : kDays[m - 1];
}

void Put(Bytes* r, int v) {
  r->push_back(static_cast<uint8_t>(v));
  r->push_back(static_cast<uint8_t>(v >> 8));
}

}  // namespace

bool Clock_ParseSet(const std::vector<std::string>& args, Bytes* record, std::string* error) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  if (args.size() == 1 && args[0] == "now") {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    y = tm.tm_year + 1900, mo = tm.tm_mon + 1, d = tm.tm_mday, h = tm.tm_hour, mi = tm.tm_min, s = tm.tm_sec;
  } else {
    std::string text;
    for (const std::string& a : args) text += (text.empty() ? "" : " ") + a;
    // Exactly the form the words ask for: a shorter or other form is refused, not guessed at.
    static const char kForm[] = "dddd-dd-dd dd:dd:dd";
    // The length is settled first, 19 characters without the closing zero, so the loop never reads
    // past kForm.
    bool form = !args.empty() && args.size() <= 2 && text.size() == sizeof kForm - 1;
    for (size_t i = 0; form && i < text.size(); ++i)
      form = kForm[i] == 'd' ? text[i] >= '0' && text[i] <= '9' : text[i] == kForm[i];
    if (!form) {
      *error = "\"" + text +
               "\" is not YYYY-MM-DD HH:MM:SS: give the local date and time with every field at its full width "
               "(2026-01-01 01:02:03) and a space between date and time, or now (this machine's local time)";
      return false;
    }
    std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d", &y, &mo, &d, &h, &mi, &s);
  }
  // The controller's clock takes these (and refuses others).
  if (y < 1996 || y > 2099 || mo < 1 || mo > 12 || d < 1 || d > MonthDays(y, mo) || h > 23 || mi > 59 || s > 59 ||
      h < 0 || mi < 0 || s < 0) {
    *error = "not a date and time the clock holds (years 1996..2099, a day of its month, 00:00:00..23:59:59)";
    return false;
  }
  record->clear();
  // Low byte first in each field: 2026 is 0x07EA and ends the record as EA 07.
  for (int v : {s, mi, h, d, mo, y}) Put(record, v);
  return true;
}

std::string Clock_Text(const Bytes& r) {
  if (r.size() < 12) return "(unread)";
  auto w = [&](int i) { return r[2 * i] | (r[2 * i + 1] << 8); };
  // Six fields of up to five digits and five separators make at most 35 characters, so any record
  // fits.
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", w(5), w(4), w(3), w(2), w(1), w(0));
  return text;
}

}  // namespace proglink
