// The date and time the library's date functions and blocks read: one reading of
// the system clock in local time (time zone applied) or UTC.
#pragma once
#include <ctime>

#include "core/types.h"

struct T5LibNow {
  u32 date;   // year << 16 | month << 8 | day
  u32 timeMs; // ms since midnight
  u32 weekday; // 0 Sunday .. 6 Saturday
};

// STAND-IN: the runtime clock T5RtClk_GetCurDateTimeStamp(u32 local, u32* date, u32* time,
// u32* flag), T5RtClk_GetCurDateStamp(), T5RtClk_GetCurTimeStamp() and
// T5RtClk_GetString(u32 selector, char* out) arrive with issue 43; until then the
// library reads the clock here.
T5LibNow T5LibClock_Now(bool local);
// "hh:mm:ss" (1), the weekday name (2) or "yyyy/mm/dd" (any other selector).
void T5LibClock_String(i32 selector, char out[32]);

// Tests set the seconds and ms the clock reads (null: the system clock again).
using T5LibClockSource = void (*)(time_t* seconds, u32* ms);
void T5LibClock_SetSource(T5LibClockSource source);
