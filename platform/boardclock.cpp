#include "platform/boardclock.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

i64 BoardClock::Since(i64 momentNs, i64 nowNs, const ThreadTimes* t, bool afresh) {
  const i64 wall = std::max<i64>(0, nowNs - momentNs);
  if (!t) {
    seen_ = looked_ = false;
    underWay_ = 0;
    return wall;
  }
  // Counts below the last look's are another thread's (a forked child's): no earlier
  // look is known.
  if (looked_ && (t->wait < last_.wait || t->run < last_.run || t->slices < last_.slices)) {
    looked_ = false;
    underWay_ = 0;
  }
  if (looked_) {
    // The host tells a wait only as it ends. Ready at both looks, given no processor
    // between them and told no wait: the thread waited all the time it did not run.
    const i64 told = t->wait - last_.wait;
    if (last_.ready && t->ready && t->slices == last_.slices && told == 0)
      underWay_ += std::max<i64>(0, (nowNs - lastNow_) - (t->run - last_.run));
    else
      underWay_ = std::max<i64>(0, underWay_ - told);
  }
  const i64 waited = t->wait + underWay_;
  if (!seen_ || momentNs != moment_ || afresh) {
    moment_ = momentNs;
    seen_ = true;
    // The looks do not see the moment itself, only that it came after the last look:
    // the wait at the moment is taken as low as the readings allow (no less than the
    // last look saw, no less than now's less the whole time since), so no starved
    // thread is caught. What that forgives is at most the wait between the moment and
    // this look: a thread that hangs after it is still caught, that much later. With
    // no earlier look, nothing before this one is taken off.
    waitAtMoment_ = looked_ && !afresh ? std::max(lastWaited_, waited - wall) : waited;
  }
  looked_ = true;
  last_ = *t;
  lastNow_ = nowNs;
  lastWaited_ = waited;
  return wall - std::clamp<i64>(waited - waitAtMoment_, 0, wall);
}

bool BoardClock_ThreadTimes([[maybe_unused]] int tid, [[maybe_unused]] ThreadTimes* times) {
#ifdef CONTROLLER_HOST
  auto read = [](const char* path, char* text, size_t room) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const ssize_t n = ::read(fd, text, room - 1);
    ::close(fd);
    if (n <= 0) return false;
    text[n] = '\0';
    return true;
  };
  char path[64], text[512];
  // "<time run> <time waited for a processor> <slices>".
  std::snprintf(path, sizeof path, "/proc/self/task/%d/schedstat", tid);
  unsigned long long run = 0, wait = 0, slices = 0;
  if (!read(path, text, sizeof text) || std::sscanf(text, "%llu %llu %llu", &run, &wait, &slices) != 3) return false;
  // "<tid> (<name>) <state> ...": the name may hold anything, the state follows its last ')'.
  std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", tid);
  if (!read(path, text, sizeof text)) return false;
  const char* close = std::strrchr(text, ')');
  if (!close || close[1] != ' ') return false;
  times->run = static_cast<i64>(run);
  times->wait = static_cast<i64>(wait);
  times->slices = static_cast<i64>(slices);
  times->ready = close[2] == 'R' && tid != static_cast<int>(::gettid());
  return true;
#else
  return false;
#endif
}
