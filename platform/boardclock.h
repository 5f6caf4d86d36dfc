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

class BoardClock {
 public:
  // One look: the moment and now (the same monotonic clock), and the thread's run-queue
  // wait so far (ns, BoardClock_RunQueueWaitNs; negative when not told: the wall time
  // counts). `afresh`: nothing the thread waited before this look is taken off (a
  // moment a test moved back: the time it moved is the board's). Returns the board's
  // time since the moment, in ns.
  i64 Since(i64 momentNs, i64 nowNs, i64 waitNs, bool afresh = false);

 private:
  i64 moment_ = 0;
  bool seen_ = false;   // a moment was looked at
  i64 waitAtMoment_ = 0;  // the thread's wait at the moment, as low as the readings allow
  i64 lastWait_ = -1;   // the last look's reading, -1 none
};

// The run-queue wait so far of thread `tid` of this process (ns), from the simulated
// board's host's scheduler statistics; -1 when not told (on the board: always).
i64 BoardClock_RunQueueWaitNs(int tid);
