/*
 * Forwards the library's clock calls to the runtime clock, taking the weekday from the very date
 * returned so that both agree around midnight.
 */
#include "iec/library/t5libclock.h"

#include "iec/runtime/t5rtclk.h"

void T5LibClock_SetSource(T5LibClockSource source) { T5RtClk_SetSource(source); }

T5LibNow T5LibClock_Now(bool local) {
  T5LibNow n{};
  u32 flag = 0;
  T5RtClk_GetCurDateTimeStamp(local ? 1 : 0, &n.date, &n.timeMs, &flag);
  n.weekday = T5RtClk_Weekday(n.date);
  return n;
}

void T5LibClock_String(i32 selector, char out[32]) { T5RtClk_GetString(static_cast<u32>(selector), out); }
