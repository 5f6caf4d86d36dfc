// The host's monotonic clock in nanoseconds, for waits and measurements finer than
// the board's 100-us tick.
#pragma once
#include <time.h>

#include "core/types.h"

inline i64 Mono_Ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);  // vDSO: no system call
  return static_cast<i64>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}
