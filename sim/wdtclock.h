// The time the board's watchdog counts. The board's processor is the controller's
// alone; the host's is shared, and a busy host may keep the pass's thread ready to run
// yet waiting for a processor for seconds. That wait is no time of the board's: the
// watchdog counts the time since the kick less what the pass's thread waited for a
// host processor since then. A pass that runs on (loops) or waits in the kernel
// (sleeps, blocks on the storage or a lock) is counted in full, so one that truly
// hangs is still reset.
#pragma once
#include "core/types.h"

class WdtClock {
 public:
  // One look at the watchdog: the kick's time and now (the same monotonic clock), and the
  // pass thread's run-queue wait so far (ns; negative when the host does not tell it: the
  // wall time counts). `afresh`: nothing the thread waited before this look is taken off
  // (a kick a test moved back: the time it moved is the board's). Returns the board's
  // time since the kick, in ns.
  i64 SinceKick(i64 kickNs, i64 nowNs, i64 waitNs, bool afresh = false);

 private:
  i64 kick_ = 0;
  bool seen_ = false;    // a kick was looked at
  i64 waitAtKick_ = 0;   // the thread's run-queue wait as the kick was made (as low as the readings allow)
  i64 lastWait_ = -1;    // the last look's reading, -1 none
};

// The run-queue wait so far of thread `tid` of this process (ns), from the host's
// scheduler statistics; -1 when the host does not tell it.
i64 WdtClock_RunQueueWaitNs(int tid);
