// Schedules: the controller's clock (%SR44..%SR50) turned into conditions.
#pragma once
#include "core/types.h"

// The tests of the ladder's schedule instructions, for callers that hold the values
// themselves (no rung condition).
bool T5Schedule_TimeOfDay(i32 start_hour, i32 start_minute, i32 end_hour, i32 end_minute);
bool T5Schedule_DayOfWeek(u32 mask);    // bit 0 Sunday .. bit 6 Saturday
bool T5Schedule_DayOfMonth(u32 mask);   // bit 0 day 1 .. bit 30 day 31; bit 31 set: never
bool T5Schedule_MonthOfYear(u32 mask);  // bit 0 January .. bit 11 December
bool T5Schedule_Year(u32 first, u32 last);
