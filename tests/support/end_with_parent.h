// A program a test starts ends with the test: one killed by a runner's time-out left its
// controllers and peers running, holding ports, terminals and folders of its roots.
#pragma once
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

class EndWithParent {
 public:
  // Made in the parent, on the thread that forks.
  EndWithParent() : parent_(::getpid()), onMain_(::gettid() == parent_) {}

  // In the child, between the fork and the exec (both calls are safe after a fork). The
  // kernel sends the signal when the thread that forked ends, not its process: only
  // the test's main thread lives as long as the test, and a thread of a test may end
  // while what it started still runs, so a child of another thread stays unbound.
  void InChild() const {
    if (!onMain_) return;
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The test ended between the fork and the line above: no signal comes for that.
    if (::getppid() != parent_) ::_exit(127);
  }

 private:
  pid_t parent_;
  bool onMain_;
};
