/*
 * Computes differences between two trend dates and times, converts them to and from seconds since
 * 1970 and expands date codes in a text. Day counts go through one closed formula, DaysFromCivil,
 * while the week code adds up month lengths. Nothing here keeps state or applies a time zone.
 */
#include "hmi/trend_dates.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/rtclock.h"

namespace {

bool Leap(u32 y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Days since 1970-01-01 of a proleptic Gregorian date.
i64 DaysFromCivil(i64 y, u32 m, u32 d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at the year's end.
  y -= m <= 2;
  const i64 era = (y >= 0 ? y : y - 399) / 400;
  const u32 yoe = static_cast<u32>(y - era * 400);
  // Day within the March-based year: 1 March gives 0 and 1 January 1532 / 5 = 306.
  const u32 doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const u32 doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 days make 400 years; 719468 is the day number of 1 January 1970, so that date gives 0.
  return era * 146097 + static_cast<i64>(doe) - 719468;
}

bool Valid(const TrendDate& d) { return d.month >= 1 && d.month <= 12 && d.day >= 1 && d.day <= 31; }

u32 DaysBeforeMonth(u32 year, u32 month) {
  u32 n = 0;
  for (u32 m = 1; m < month && m <= 12; ++m) n += Trend_MonthDays(year, m);
  return n;
}

}  // namespace

u32 Trend_MonthDays(u32 year, u32 month) {
  static constexpr u8 k[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  return month == 2 && Leap(year) ? 29 : k[month - 1];
}

i32 DateDiff(const TrendDate& d1, const TrendTime& t1, const TrendDate& d2, const TrendTime& t2) {
  if (!Valid(d1) || !Valid(d2)) return -1;
  // Year, month and day packed from high to low bits make a plain integer comparison order the
  // dates.
  const u32 a = static_cast<u32>(d1.year) << 16 | d1.month << 8 | d1.day;
  const u32 b = static_cast<u32>(d2.year) << 16 | d2.month << 8 | d2.day;
  if (a > b) return -1;
  i64 days = DaysFromCivil(d2.year, d2.month, d2.day) - DaysFromCivil(d1.year, d1.month, d1.day);
  // From the 1st at 20:00 to the 3rd at 08:00 the dates differ by 2 and the result is 1. Only the
  // hours are compared.
  if (days >= 1 && t2.hour < t1.hour) --days;
  return static_cast<i32>(days);
}

i32 TimeDiff(const TrendDate& d1, const TrendTime& t1, const TrendDate& d2, const TrendTime& t2, TrendTime* out) {
  if (out) *out = TrendTime{};
  const bool sameDate = d1.year == d2.year && d1.month == d2.month && d1.day == d2.day;
  const u32 a = t1.hour * 3600u + t1.minute * 60u + t1.second, b = t2.hour * 3600u + t2.minute * 60u + t2.second;
  if (sameDate && b < a) return -1;
  // Borrows run from seconds to hours: 10:50:40 to 12:10:20 starts as 2, -40, -20 and ends as
  // 1:19:40 in `out`.
  i32 s = t2.second - t1.second, m = t2.minute - t1.minute, h = t2.hour - t1.hour;
  if (s < 0) {
    s += 60;
    --m;
  }
  if (m < 0) {
    m += 60;
    --h;
  }
  if (h < 0) h += 24;
  if (out) *out = TrendTime{static_cast<u8>(h), static_cast<u8>(m), static_cast<u8>(s)};
  // Counted from the hours alone, without the borrows: the same example returns 2.
  i32 hours = t2.hour - t1.hour;
  if (t2.hour < t1.hour && !sameDate) hours += 24;
  return hours;
}

u32 Conversion_to_UTC_Time_func(const TrendDate& d, const TrendTime& t) {
  // A month outside 1 to 12 or a day of 0 is taken as 1, so the formula still gets a usable date.
  const i64 days = DaysFromCivil(d.year, d.month >= 1 && d.month <= 12 ? d.month : 1, d.day ? d.day : 1);
  const i64 s = days * 86400 + t.hour * 3600 + t.minute * 60 + t.second;
  // Dates before 1970 give 0, as the result is unsigned.
  return s < 0 ? 0 : static_cast<u32>(s);
}

void Trend_FromUtc(u32 seconds, TrendDate* d, TrendTime* t) {
  const time_t v = static_cast<time_t>(seconds);
  std::tm tm{};
  gmtime_r(&v, &tm);
  *d = TrendDate{static_cast<u16>(tm.tm_year + 1900), static_cast<u8>(tm.tm_mon + 1), static_cast<u8>(tm.tm_mday)};
  *t = TrendTime{static_cast<u8>(tm.tm_hour), static_cast<u8>(tm.tm_min), static_cast<u8>(tm.tm_sec)};
}

bool ConvertMetaTrend(char* text, const TrendDate& d, const TrendTime& t) {
  if (!text) return false;
  const size_t n = strnlen(text, 511);
  std::string out;
  bool replaced = false;
  auto two = [&](u32 v) {
    char b[4];
    std::snprintf(b, sizeof b, "%02u", v % 100);
    out += b;
    replaced = true;
  };
  for (size_t i = 0; i < n; ++i) {
    const char c = text[i];
    if (c != '$' || i + 1 >= n) {
      out += c;
      continue;
    }
    const char k = text[i + 1];
    switch (k) {
      case 'Y': two(d.year % 100); ++i; continue;
      case 'M': two(d.month); ++i; continue;
      case 'D': two(d.day); ++i; continue;
      case 'h': two(t.hour); ++i; continue;
      case 'm': two(t.minute); ++i; continue;
      case 's': two(t.second); ++i; continue;
      case 'W': {
        const u32 yday = DaysBeforeMonth(d.year, d.month) + d.day;
        const int first = DayOfWeek(d.year, 1, 1);
        // For 10 January in a year whose 1 January gives 3, this is (10 + 3) / 7 + 1 = week 2. A
        // negative answer from DayOfWeek counts as 0.
        two((yday + static_cast<u32>(first < 0 ? 0 : first)) / 7 + 1);
        ++i;
        continue;
      }
      default: break;
    }
    // $2u4 becomes 0000: the last digit sets the length, the first is only checked.
    if (k >= '1' && k <= '4' && i + 3 < n && text[i + 2] == 'u' && text[i + 3] >= '1' &&
        text[i + 3] <= '8') {
      // The counter's trailing digits: this build has no counter, so zeros.
      out.append(static_cast<size_t>(text[i + 3] - '0'), '0');
      replaced = true;
      i += 3;
      continue;
    }
    // Copies just the '$' of an unknown code; the next character gets its own turn, so $$Y still
    // expands its $Y.
    out += c;
  }
  if (!replaced) return false;
  // A code like $1u8 grows from four characters to eight, so the result is cut to fit the 512-byte
  // buffer with its NUL.
  if (out.size() > 511) out.resize(511);
  std::memcpy(text, out.c_str(), out.size() + 1);
  return true;
}
