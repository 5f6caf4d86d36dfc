// The date and time the library's date functions and blocks read: the runtime's
// clock (the controller's), in local time or UTC.
#pragma once
#include <ctime>

#include "core/types.h"

struct T5LibNow {
  u32 date;   // year << 16 | month << 8 | day
  u32 timeMs; // ms since midnight
  u32 weekday; // 0 Sunday .. 6 Saturday
};

T5LibNow T5LibClock_Now(bool local);
// "hh:mm:ss" (1), the weekday name (2) or "yyyy/mm/dd" (any other selector).
void T5LibClock_String(i32 selector, char out[32]);

// Tests set the seconds and ms the clock reads (null: the controller's clock again).
using T5LibClockSource = void (*)(time_t* seconds, u32* ms);
void T5LibClock_SetSource(T5LibClockSource source);
