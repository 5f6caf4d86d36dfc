#include "sim/wdtclock.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

i64 WdtClock::SinceKick(i64 kickNs, i64 nowNs, i64 waitNs, bool afresh) {
  const i64 wall = std::max<i64>(0, nowNs - kickNs);
  if (waitNs < 0) {
    lastWait_ = -1;
    seen_ = false;
    return wall;
  }
  if (!seen_ || kickNs != kick_ || afresh) {
    kick_ = kickNs;
    seen_ = true;
    // The looks do not see the kick itself, only that it came between the last look
    // and this one: the wait as it was made is taken as low as the readings allow (no
    // less than the last look saw, no less than now's less the whole time since the
    // kick), so no starved pass is reset. What that forgives is the wait between the
    // kick and this look: a pass that hangs after it is still reset, that much later.
    waitAtKick_ = waitNs - wall;
    if (lastWait_ >= 0 && lastWait_ <= waitNs) waitAtKick_ = std::max(waitAtKick_, lastWait_);
    if (afresh) waitAtKick_ = waitNs;
  }
  lastWait_ = waitNs;
  // A reading below the kick's is another thread's count (a forked child's): nothing is
  // taken off.
  return wall - std::clamp<i64>(waitNs - waitAtKick_, 0, wall);
}

i64 WdtClock_RunQueueWaitNs(int tid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/schedstat", tid);
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char text[96];
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return -1;
  text[n] = '\0';
  // "<time run> <time waited on a run queue> <slices>", in nanoseconds.
  char* end = nullptr;
  std::strtoull(text, &end, 10);
  if (end == text) return -1;
  const char* wait = end;
  const unsigned long long ns = std::strtoull(wait, &end, 10);
  if (end == wait) return -1;
  return static_cast<i64>(ns);
}
