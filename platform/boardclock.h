// The board's time since a moment (a watchdog kick, a save's start). The board's
// processor is the controller's alone; the simulated board's host's is shared, and a
// busy host may keep a thread ready to run yet waiting for a processor for seconds.
// That wait is no time of the board's: what counts is the time since the moment less
// what the thread waited for a host processor since then. A thread that runs on
// (loops) or waits in the kernel (sleeps, blocks on the storage or a lock) is counted
// in full, so one that truly hangs is still caught. On the board itself nothing is
// taken off.
#pragma once
#include "core/types.h"

// A thread's scheduler statistics as the host tells them (ns).
struct ThreadTimes {
  i64 run = 0;     // time it ran
  i64 wait = 0;    // time it waited for a processor, told as each wait ends
  i64 slices = 0;  // times it was given a processor
  bool ready = false;  // ready to run (running or waiting) as read, and not the thread that read
};

class BoardClock {
 public:
  // One look: the moment and now (the same monotonic clock), and the thread's times
  // (nullptr when not told: the wall time counts). `afresh`: nothing the thread waited
  // before this look is taken off (a moment a test moved back: the time it moved is
  // the board's). Returns the board's time since the moment, in ns.
  i64 Since(i64 momentNs, i64 nowNs, const ThreadTimes* times, bool afresh = false);

 private:
  bool seen_ = false;      // a moment was looked at
  i64 moment_ = 0;
  i64 waitAtMoment_ = 0;   // the thread's wait at the moment, as low as the looks allow
  bool looked_ = false;    // the last look's reading below is this thread's
  ThreadTimes last_;
  i64 lastNow_ = 0;
  i64 lastWaited_ = 0;     // the wait as of the last look, the wait under way included
  i64 underWay_ = 0;       // of that, what the host has not told yet
};

// Thread `tid` of this process's times; false when the host does not tell them (on the
// board: never).
bool BoardClock_ThreadTimes(int tid, ThreadTimes* times);
