// Capture timers for the serial drivers, serviced by RctISR on every pass.
#include <array>

#include "platform/fpga.h"
#include "platform/timers.h"

const u32 cnt_table[13] = {150000, 150000, 150000, 150000, 150000, 26666, 26666,
                           26666,  26666,  26666,  26666,  26666,  26730};

namespace {

struct Capture {
  u16 state = 0;  // 0 free, 1 stopped, 2 running
  u16 mode = 1;   // 1 one-shot, 2 periodic
  u32 remaining = 0;
  u32 period = 0;
  u32 last = 0;
  RctCallback callback = nullptr;
};
std::array<Capture, 5> tmr;
u8 fRun = 0;
void (*g_capture)() = nullptr;

// Capture time runs on the monotonic 100-us tick: setting the clock moves nothing.
u32 Now() { return FPGA_GetFrt(); }

// Handles are the slot index plus one, so the 0 of a failed RCT_Allocate finds no slot and calls
// with it do nothing.
Capture* Entry(u8 h) { return (h >= 1 && h <= tmr.size()) ? &tmr[h - 1] : nullptr; }

}  // namespace

void RCT_Init() {
  tmr.fill(Capture{});
  fRun = 0;
}

u8 RCT_Allocate(RctCallback callback) {
  for (u32 i = 0; i < tmr.size(); ++i) {
    if (tmr[i].state == 0) {
      tmr[i] = Capture{};
      tmr[i].state = 1;
      tmr[i].callback = callback;
      return static_cast<u8>(i + 1);
    }
  }
  return 0;
}

void RCT_Release(u8 h) {
  if (Capture* e = Entry(h)) e->state = 0;
}

// Sets the period in 100-us ticks without touching state or remaining, so a running timer keeps
// its current count. In mode 1 the value is a table index: 0 gives 150000 / 100 = 1500 ticks, and
// 13 or more gives 0, which RCT_Start refuses.
void RCT_Set(u8 h, u32 value, u32 mode) {
  Capture* e = Entry(h);
  if (!e) return;
  if (mode == 1) {
    e->mode = 1;
    e->period = value < 13 ? cnt_table[value] / 100 : 0;
  } else if (mode == 2) {
    e->mode = 2;
    e->period = value / 100;
  } else {
    e->mode = 1;
    e->period = value / 100;
  }
}

void RCT_Stop(u8 h) {
  if (Capture* e = Entry(h)) e->state = 1;
}

void RCT_Start(u8 h) {
  Capture* e = Entry(h);
  if (!e || e->period == 0) return;
  const u32 now = Now();
  if (fRun) {
    // Bring the running timers up to now, so the next service does not take the
    // same elapsed time off again.
    for (Capture& o : tmr) {
      if (&o == e || o.state != 2) continue;
      const u32 elapsed = now - o.last;
      // At least 8 ticks are left: with 20 remaining and 15 elapsed, 20 > 23 fails and the timer
      // gets 8, so its expiry is left to RctISR.
      o.remaining = o.remaining > elapsed + 8 ? o.remaining - elapsed : 8;
      o.last = now;
    }
  }
  e->state = 2;
  e->remaining = e->period;
  e->last = now;
  fRun = 1;
}

void RCT_RegCaptureCallback(void (*f)()) { g_capture = f; }

void RctISR(int arg) {
  bool any = false;
  for (const Capture& e : tmr) any = any || e.state == 2;
  if (!any) {
    fRun = 0;
    return;
  }
  const u32 now = Now();
  bool live = false;
  for (Capture& e : tmr) {
    if (e.state != 2) continue;
    // Unsigned subtraction stays right when the tick counter wraps.
    const u32 elapsed = now - e.last;
    if (e.remaining < elapsed) {
      const u32 remaining = e.remaining;
      // The mode values double as the next state: one-shot 1 becomes stopped, periodic 2 stays
      // running.
      e.state = e.mode;
      // The full period is reloaded, so lateness adds up: 3 remaining and 5 elapsed puts later
      // expiries 2 ticks back.
      if (e.mode == 2) e.remaining = e.period;
      e.last = now;
      if (e.callback) e.callback(arg, elapsed, remaining);
    } else {
      e.remaining -= elapsed;
      e.last = now;
    }
    if (e.state == 2 && e.remaining) live = true;
  }
  fRun = live ? 1 : 0;
}

u16 RCT_State(u8 h) {
  const Capture* e = Entry(h);
  return e ? e->state : 0;
}

// Ticks left at the last service or start, not at the moment of the call.
u32 RCT_Remaining(u8 h) {
  const Capture* e = Entry(h);
  return e ? e->remaining : 0;
}
