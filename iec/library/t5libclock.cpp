#include "iec/library/t5libclock.h"

#include <sys/time.h>

#include <cstdio>

namespace {
T5LibClockSource g_source = nullptr;
}

void T5LibClock_SetSource(T5LibClockSource source) { g_source = source; }

T5LibNow T5LibClock_Now(bool local) {
  time_t s;
  u32 ms;
  if (g_source) {
    g_source(&s, &ms);
  } else {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    s = tv.tv_sec;
    ms = static_cast<u32>(tv.tv_usec / 1000);
  }
  tm t{};
  if (local) localtime_r(&s, &t);
  else gmtime_r(&s, &t);
  T5LibNow n;
  n.date = (static_cast<u32>(t.tm_year + 1900) << 16) | (static_cast<u32>(t.tm_mon + 1) << 8) | static_cast<u32>(t.tm_mday);
  n.timeMs = static_cast<u32>(t.tm_hour * 3600 + t.tm_min * 60 + t.tm_sec) * 1000u + ms % 1000u;
  n.weekday = static_cast<u32>(t.tm_wday);
  return n;
}

void T5LibClock_String(i32 selector, char out[32]) {
  static const char* const kDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
  const T5LibNow n = T5LibClock_Now(true);
  if (selector == 1)
    std::snprintf(out, 32, "%02u:%02u:%02u", n.timeMs / 3600000u, n.timeMs / 60000u % 60u, n.timeMs / 1000u % 60u);
  else if (selector == 2)
    std::snprintf(out, 32, "%s", kDays[n.weekday % 7]);
  else
    std::snprintf(out, 32, "%04u/%02u/%02u", n.date >> 16, (n.date >> 8) & 0xFFu, n.date & 0xFFu);
}
