// Stamps of the runtime read from the controller's clock, not the host's.
#include "iec/runtime/t5rtclk.h"

#include <time.h>

#include <cstdio>

#include "core/plc_regs.h"
#include "platform/rtclock.h"

namespace {

T5RtClkSource g_source = nullptr;

u32 DateOf(u32 year, u32 month, u32 day) { return year << 16 | month << 8 | day; }

void FromSeconds(time_t s, u32 m, bool local, u32* date, u32* ms) {
  tm t{};
  if (local) localtime_r(&s, &t);
  else gmtime_r(&s, &t);
  *date = DateOf(static_cast<u32>(t.tm_year + 1900), static_cast<u32>(t.tm_mon + 1), static_cast<u32>(t.tm_mday));
  *ms = static_cast<u32>(t.tm_hour * 3600 + t.tm_min * 60 + t.tm_sec) * 1000u + m % 1000u;
}

// One reading: date and ms of the day, local or UTC.
void Read(bool local, u32* date, u32* ms) {
  if (g_source) {
    time_t s = 0;
    u32 m = 0;
    g_source(&s, &m);
    return FromSeconds(s, m, local, date, ms);
  }
  u16 r[7] = {};
  if (!local) {
    // The software UTC clock: {seconds, minutes, hours, day, month, year}; unset until the
    // controller has synchronised it, then local time stands in.
    for (u32 i = 0; i < 6; ++i) r[i] = SR_Get(212 + i);
    if (r[5] && r[4] && r[3]) {
      *date = DateOf(r[5], r[4], r[3]);
      *ms = (static_cast<u32>(r[2]) * 3600u + r[1] * 60u + r[0]) * 1000u;
      return;
    }
  }
  if (RtcGet(r)) {
    *date = DateOf(r[5], r[4], r[3]);
    *ms = (static_cast<u32>(r[2]) * 3600u + r[1] * 60u + r[0]) * 1000u;
    return;
  }
  // No board clock (the runtime outside the controller): the host's.
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  FromSeconds(now.tv_sec, static_cast<u32>(now.tv_nsec / 1000000), local, date, ms);
}

}  // namespace

void T5RtClk_SetSource(T5RtClkSource source) { g_source = source; }

u32 T5RtClk_GetCurDateStamp() {
  u32 date = 0, ms = 0;
  Read(true, &date, &ms);
  return date;
}

u32 T5RtClk_GetCurTimeStamp() {
  u32 date = 0, ms = 0;
  Read(true, &date, &ms);
  return ms;
}

void T5RtClk_GetCurDateTimeStamp(u32 local, u32* date, u32* time, u32* flag) {
  u32 d = 0, ms = 0;
  Read(local != 0, &d, &ms);
  if (date) *date = d;
  if (time) *time = ms;
  if (flag) *flag = 0;
}

u32 T5RtClk_Weekday(u32 date) {
  const int w = DayOfWeek(date >> 16, (date >> 8) & 0xFFu, date & 0xFFu);
  return w >= 0 && w < 7 ? static_cast<u32>(w) : 0;
}

u32 T5RtClk_GetString(u32 selector, char out[32]) {
  static const char* const kDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
  u32 date = 0, ms = 0;
  Read(true, &date, &ms);
  int n;
  if (selector == 1)
    n = std::snprintf(out, 32, "%02u:%02u:%02u", ms / 3600000u, ms / 60000u % 60u, ms / 1000u % 60u);
  else if (selector == 2)
    n = std::snprintf(out, 32, "%s", kDays[T5RtClk_Weekday(date)]);
  else
    n = std::snprintf(out, 32, "%04u/%02u/%02u", date >> 16, (date >> 8) & 0xFFu, date & 0xFFu);
  return n > 0 ? static_cast<u32>(n) : 0;
}
