// A child that a test will signal starts with every signal's default disposition and an
// empty signal mask: the runner may have started the test with SIGINT ignored (a
// background job of a non-interactive shell) or some signals blocked, and a child
// inherits both.
#pragma once
#include <signal.h>

inline void DefaultSignalsInChild() {
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::signal(sig, SIG_DFL);
  }
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}
