// A controller on slow storage: the shim preloaded into it alone makes every sync
// wait as many milliseconds as the file `slow` says (none while it is missing).
#pragma once
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>

#include "core/progstore/controller_proc.h"
#include "support/temp_root.h"
#include "support/wait_until.h"

// What a tool says on standard error: a line it must say, or nothing at all. There
// is no "anything": an empty line is found in whatever is said, so a row that
// gives one does not compile; a row that expects silence says ToolSays::Nothing().
class ToolSays {
 public:
  static constexpr ToolSays Nothing() { return ToolSays(); }
  consteval ToolSays(const char* line) : line_(line) {
    if (line == nullptr || line[0] == '\0') throw "an empty line passes whatever is said: use ToolSays::Nothing()";
  }
  // Empty when `err` holds what is expected; otherwise what it lacks.
  std::string Missing(const std::string& err) const {
    if (line_ == nullptr) return err.empty() ? "" : "expected nothing on standard error";
    return err.find(line_) != std::string::npos ? "" : std::string("expected \"") + line_ + "\"";
  }

 private:
  constexpr ToolSays() = default;
  const char* line_ = nullptr;
};

// A case of a request behind a slow save: every sync's wait, the save bound (none:
// the default), and the tool's exit code and words on standard error.
struct SlowSaveCase {
  const char* syncMs;
  const char* boundS;
  int code;
  ToolSays says;
};

// A row of a tool's request behind a slow save: the save, the link it goes over (the
// board's serial port, or TCP to this machine), and the tool's wait (none: its default).
struct SlowSaveRow {
  SlowSaveCase save;
  bool overTcp;
  const char* waitMs;
};

// The rows every tool's request behind a save answers to: a 1 s save within the tool's
// wait (set so that it covers the save however loaded the host), a 6 s one past the
// reply time-out (the default wait, and the tool says it waits: `saving`), and one that
// never ends, over the serial port and over TCP alike (the watchdog resets the
// controller: `reset`, with exit code `resetCode`).
inline std::array<SlowSaveRow, 4> SlowSaveRows(ToolSays saving, ToolSays reset, int resetCode) {
  return {{
      {{"1000", nullptr, 0, ToolSays::Nothing()}, false, "20000"},
      {{"6000", nullptr, 0, saving}, false, nullptr},
      {{"600000", "2", resetCode, reset}, false, nullptr},
      {{"600000", "2", resetCode, reset}, true, nullptr},
  }};
}

// Starts `ctl` with the shim and, when given, a save bound of `boundS` seconds.
inline bool StartOnSlowStorage(ControllerProc& ctl, const std::string& slow, const char* boundS = nullptr) {
  ::setenv("LD_PRELOAD", SLOW_STORAGE_LIBRARY, 1);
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

// A controller under a root of its own, on slow storage.
struct SlowBoard {
  TempRoot root;
  const std::string slow = root.dir() + "/slow-sync-ms";
  ControllerProc ctl{root};
  // Starts it with the shim and, when given, a save bound of `boundS` seconds.
  bool Start(const char* boundS = nullptr) { return StartOnSlowStorage(ctl, slow, boundS); }
  // Every sync from now on waits `ms` milliseconds.
  void SyncTakes(const char* ms) const { std::ofstream(slow) << ms; }
};

// A request whose save never ended (`err`, the tool's words): the tool named the
// board's reset log, and the watchdog reset the controller, which said why.
inline void ExpectTheSaveResetTheBoard(const std::string& err, SlowBoard& board) {
  EXPECT_NE(err.find("(" + board.root.dir() + "/sim/watchdog.log)"), std::string::npos) << err;
  ASSERT_TRUE(AwaitWatchdogReset(board.ctl));
  EXPECT_NE(board.ctl.Stderr().find("storage did not finish a save within 2 s: watchdog reset"), std::string::npos)
      << board.ctl.Stderr();
}
