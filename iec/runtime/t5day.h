// The IEC runtime's clock: milliseconds of the day, 0 .. T5_DAY_MS - 1, which wraps at
// midnight. Every time difference of the runtime is taken here, across midnight too.
#pragma once
#include "core/types.h"

constexpr u32 T5_DAY_MS = 86400000u;

// Milliseconds from the time of day `then` to `now` (either may be a tick not yet
// taken modulo the day).
constexpr u32 T5_DayElapsed(u32 then, u32 now) {
  return (T5_DAY_MS - then % T5_DAY_MS + now % T5_DAY_MS) % T5_DAY_MS;
}
static_assert(T5_DayElapsed(T5_DAY_MS - 10, 5) == 15 && T5_DayElapsed(5, 15) == 10);
