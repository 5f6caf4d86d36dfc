#include "platform/boardclock.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

i64 BoardClock::Since(i64 momentNs, i64 nowNs, i64 waitNs, bool afresh) {
  const i64 wall = std::max<i64>(0, nowNs - momentNs);
  if (waitNs < 0) {
    lastWait_ = -1;
    seen_ = false;
    return wall;
  }
  // A reading below the last one is another thread's count (a forked child's): no
  // earlier look is known.
  if (lastWait_ > waitNs) lastWait_ = -1;
  if (!seen_ || momentNs != moment_ || afresh) {
    moment_ = momentNs;
    seen_ = true;
    // The looks do not see the moment itself, only that it came after the last look:
    // the wait at the moment is taken as low as the readings allow (no less than the
    // last look saw, no less than now's less the whole time since), so no starved
    // thread is caught. What that forgives is at most the wait between the moment and
    // this look: a thread that hangs after it is still caught, that much later. With
    // no earlier look, nothing before this one is taken off.
    waitAtMoment_ = lastWait_ >= 0 && !afresh ? std::max(lastWait_, waitNs - wall) : waitNs;
  }
  lastWait_ = waitNs;
  return wall - std::clamp<i64>(waitNs - waitAtMoment_, 0, wall);
}

i64 BoardClock_RunQueueWaitNs([[maybe_unused]] int tid) {
#ifdef CONTROLLER_HOST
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
#else
  return -1;
#endif
}
