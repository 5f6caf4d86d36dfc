// A controller on slow storage: the shim preloaded into it alone makes every sync
// wait as many milliseconds as the file `slow` says (none while it is missing).
#pragma once
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>

#include "core/progstore/controller_proc.h"
#include "support/wait_until.h"

// A case of a request behind a slow save: every sync's wait, the save bound (none:
// the default), and the tool's exit code and words on standard error.
struct SlowSaveCase {
  const char* syncMs;
  const char* boundS;
  int code;
  const char* says;
};

// Starts `ctl` with the shim and, when given, a save bound of `boundS` seconds.
inline bool StartOnSlowStorage(ControllerProc& ctl, const std::string& slow, const char* boundS = nullptr) {
  ::setenv("LD_PRELOAD", SLOW_SYNC_LIBRARY, 1);
  ::setenv("SLOW_SYNC_FILE", slow.c_str(), 1);
  if (boundS) ::setenv("CONTROLLER_SAVE_BOUND_S", boundS, 1);
  const bool started = ctl.Start();
  ::unsetenv("LD_PRELOAD");
  ::unsetenv("SLOW_SYNC_FILE");
  ::unsetenv("CONTROLLER_SAVE_BOUND_S");
  return started;
}

// Waits for the watchdog to reset `ctl` after a save past its bound (180 s is a bound
// only: the reset comes some seconds after the save began); a controller that is not
// reset by then is killed. *status: the reset's wait status.
inline bool AwaitWatchdogReset(ControllerProc& ctl, int* status = nullptr) {
  int st = 0;
  const bool reset = WaitUntil([&] { return ::waitpid(ctl.pid(), &st, WNOHANG) == ctl.pid(); }, std::chrono::seconds(180));
  if (reset) {
    ctl.Gone();
  } else {
    ctl.Stop(SIGKILL);
  }
  if (status) *status = st;
  return reset;
}
