/*
 * Keeps eight software timers in one table and measures them against a free-running counter.
 * Nothing runs in the background: a timer must be allocated, then started, and its expiry shows
 * when Timer_Status is polled. That poll also stops it, so expiry is reported once per start.
 */
#include "platform/timers.h"

#include <array>

#include "platform/fpga.h"

namespace {

struct SoftTimer {
  u32 start = 0;
  u32 period = 0;
  u8 running = 0;
  u8 allocated = 0;
};
std::array<SoftTimer, 8> Timer;
u32 TimerTick = 100;
u32* TimerFrt = &fpga_port;

}  // namespace

void Timer_Init(u32* counter, u32 tickMicroseconds) {
  TimerFrt = counter ? counter : &fpga_port;
  TimerTick = tickMicroseconds ? tickMicroseconds : 100;
  Timer.fill(SoftTimer{});
}

u8 Timer_Allocate(u32 n) {
  if (n == 0 || n > Timer.size()) return TIMER_NONE;
  for (u32 first = 0; first + n <= Timer.size(); ++first) {
    u32 k = 0;
    while (k < n && !Timer[first + k].allocated) ++k;
    if (k == n) {
      for (k = 0; k < n; ++k) Timer[first + k] = SoftTimer{0, 0, 0, 1};
      return static_cast<u8>(first);
    }
  }
  return TIMER_NONE;
}

u32 Timer_Start(u8 t, u32 ms) {
  if (t >= Timer.size() || !Timer[t].allocated) return t;
  SoftTimer& e = Timer[t];
  // Widened to 64 bits so that ms * 1000 cannot overflow. 50 ms at 100 us a tick gives 500; ms = 0
  // reuses the last period.
  if (ms) e.period = static_cast<u32>(static_cast<u64>(ms) * 1000 / TimerTick);
  if (e.period == 0) return 0;
  e.start = *TimerFrt;
  e.running = 1;
  return e.period;
}

void Timer_Stop(u8 t) {
  if (t < Timer.size()) Timer[t].running = 0;
}

u32 Timer_Status(u8 t) {
  if (t >= Timer.size()) return 0;
  SoftTimer& e = Timer[t];
  if (!e.allocated) return 1;
  if (!e.running) return 2;
  // The unsigned difference stays right when the counter wraps past zero.
  if (FPGA_GetFrt() - e.start < e.period) return 3;
  e.running = 0;
  return 4;
}

void Timer_Release(u8 t) {
  if (t < Timer.size()) Timer[t] = SoftTimer{};
}
