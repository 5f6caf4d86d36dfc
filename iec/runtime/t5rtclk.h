// The runtime's clock: date and time stamps from the controller's clock (its
// local real-time clock, and its software UTC clock), not the host's.
#pragma once
#include <ctime>

#include "core/types.h"

// (year << 16) | (month << 8) | day. Outside the controller (no board clock) the host's clock stands in.
u32 T5RtClk_GetCurDateStamp();
// Milliseconds since local midnight.
u32 T5RtClk_GetCurTimeStamp();
// Both stamps from one reading, in local time (local != 0) or UTC; flag set to 0.
// Null outputs are skipped.
void T5RtClk_GetCurDateTimeStamp(u32 local, u32* date, u32* time, u32* flag);
// 1: "hh:mm:ss", 2: the weekday name, any other: "yyyy/mm/dd" (local time); the length.
u32 T5RtClk_GetString(u32 selector, char out[32]);
// Day of the week of a date stamp, 0 Sunday .. 6 Saturday.
u32 T5RtClk_Weekday(u32 date);

// Tests set the seconds (since 1970, UTC) and ms the clock reads; null: the controller's clock again.
using T5RtClkSource = void (*)(time_t* seconds, u32* ms);
void T5RtClk_SetSource(T5RtClkSource source);
