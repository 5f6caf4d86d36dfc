// Calendar helpers of the trend chart's playback: day and hour differences of a
// range, seconds since 1970 and the date codes of trend file names.
#pragma once
#include "core/types.h"

struct TrendDate {
  u16 year;
  u8 month, day;
};
struct TrendTime {
  u8 hour, minute, second;
};

// Days in a month of the real calendar (0 for a month outside 1..12).
u32 Trend_MonthDays(u32 year, u32 month);
// Whole days from date1 to date2 (one less when the end's hour lies before the
// start's), -1 when date2 lies before date1 or a date is not one.
i32 DateDiff(const TrendDate& d1, const TrendTime& t1, const TrendDate& d2, const TrendTime& t2);
// Hours from time1 to time2 (+ 24 when the hour wraps on a later date), -1 when
// time2 lies before time1 on the same date; `out` gets the difference with borrows.
i32 TimeDiff(const TrendDate& d1, const TrendTime& t1, const TrendDate& d2, const TrendTime& t2, TrendTime* out);
// Seconds since 1 January 1970 00:00:00, no time zone.
u32 Conversion_to_UTC_Time_func(const TrendDate& d, const TrendTime& t);
// The date and time of seconds since 1970 (as gmtime gives them).
void Trend_FromUtc(u32 seconds, TrendDate* d, TrendTime* t);
// Expands $Y $M $D $h $m $s $W and $<1-4>u<1-8> in the text (at most 511
// characters; the buffer holds 512 bytes) in place; true when a code was replaced.
bool ConvertMetaTrend(char* text, const TrendDate& d, const TrendTime& t);
