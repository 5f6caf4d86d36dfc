// Runs the real controller on a temporary root and talks to it through the
// host ends of the simulated board's ports.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "support/child_signals.h"
#include "support/exec_args.h"
#include "support/temp_root.h"
#include "tools/proglink/download.h"
#include "tools/proglink/link.h"

// A file's bytes (none when it cannot be read).
inline proglink::Bytes ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return proglink::Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class ControllerProc {
 public:
  explicit ControllerProc(const TempRoot& root) : root_(root) {}
  ~ControllerProc() { Stop(SIGTERM); }

  // Starts the controller and waits until its USB device port answers; with one
  // argument it starts in boot mode.
  bool Start(const char* argument = nullptr) {
    // Links left by an earlier run point at terminals that are gone (or reused).
    for (const char* dev : {"ttyGS0", "ttySP0", "ttySP2", "ttySP3", "ttySP4"}) ::unlink(Port(dev).c_str());
    // The controller and whatever it forks (its free-space publisher, the commands it
    // runs) form one group that Stop waits for whole; orphans of the group come to us.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    // Its own root, whichever root the test made last (each TempRoot sets the variable).
    std::vector<std::string> args = {CONTROLLER_BINARY};
    if (argument) args.push_back(argument);
    const ExecArgs exec(args, {{"CONTROLLER_ROOT", root_.dir()}});
    // Standard error (sanitizer reports among it) is kept for the test to read.
    const std::string stderrPath = StderrPath();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      DefaultSignalsInChild();
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      const int log = ::open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      ::dup2(log >= 0 ? log : null, 2);
      exec.Exec();
    }
    if (pid_ < 0) {  // no process to wait on: waitpid(-1) would take any child of the test
      why_ = std::string("fork failed: ") + std::strerror(errno);
      return Failed();
    }
    ::setpgid(pid_, pid_);  // set on both sides: Stop may come before the child runs
    // A loaded machine (or a sanitizer build) may take many seconds to start: the
    // bound only ends a start that never completes, or a controller that exited.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    why_ = "no answer on its USB port within 5 minutes";
    auto alive = [&] {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == 0) return true;
      why_ = WIFSIGNALED(status) ? "ended by signal " + std::to_string(WTERMSIG(status))
                                 : "exited with code " + std::to_string(WEXITSTATUS(status));
      return false;
    };
    while (::access(Port().c_str(), F_OK) != 0) {
      if (!alive()) return Gone() || Failed();
      if (std::chrono::steady_clock::now() > deadline) return Failed();
      ::poll(nullptr, 0, 20);
    }
    // One question at a time: an answer that comes late must not meet the next one.
    for (int tries = 0; std::chrono::steady_clock::now() < deadline; ++tries) {
      if (tries) ::poll(nullptr, 0, 200);
      if (!alive()) return Gone() || Failed();
      proglink::Link probe;
      probe.SetTimeoutMs(5000);
      proglink::Bytes id;
      if (probe.Open(Port()) && probe.Query(9, {}, &id) == proglink::Status::Ok && id.size() == 1) {
        node_ = id[0];
        return true;
      }
    }
    return Failed();
  }
  // Ends the controller with `sig` (SIGKILL: power cut; 44: power-fail notice).
  // The controller ended on its own (waitpid already took it).
  bool Gone() {
    WaitGroup(pid_);
    pid_ = -1;
    return false;
  }
  // A start that failed says why where the test's output shows it, with what the
  // controller wrote (a sanitizer's report, the watchdog's reset, a refused root).
  bool Failed() const {
    std::fprintf(stderr, "controller on %s did not start: %s; its standard error:\n%s\n", root_.dir().c_str(),
                 why_.c_str(), Stderr().c_str());
    return false;
  }
  // Returns once the whole controller is gone: a child it forked may still hold its
  // ports and files for a moment after the controller itself ended.
  int Stop(int sig) {
    if (pid_ <= 0) return -1;
    int status = 0;
    // Signalled only while it is still our unreaped child: once a test has reaped it
    // (a warm reset ends the process), its pid may already be another program's (a
    // controller of another test on a busy machine), which the signal would end.
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == 0) {
      ::kill(pid_, sig);
      ::waitpid(pid_, &status, 0);
    }
    WaitGroup(pid_);  // the group's id stays its own while a member lives
    pid_ = -1;
    return status;
  }
  std::string Port(const char* dev = "ttyGS0") const { return root_.dir() + "/sim/serial/" + dev; }
  // The link waits for an answer as long as a loaded machine may take to give it: a
  // bound only (a link set to wait longer keeps its own; a test may set it shorter after).
  bool Connect(proglink::Link& link, const char* dev = "ttyGS0") const {
    if (!link.Open(Port(dev))) return false;
    link.SetNode(node_);
    link.SetTimeoutMs(std::max(link.timeoutMs(), 20000));
    return true;
  }
  pid_t pid() const { return pid_; }
  // Why the last Start failed: the controller's end, or no answer.
  const std::string& Why() const { return why_; }
  // Everything the controllers started on this root wrote to standard error.
  std::string StderrPath() const { return root_.dir() + "/controller.stderr"; }
  std::string Stderr() const { return root_.read("/controller.stderr"); }

 private:
  // The rest of the group ends by itself once the controller has gone (the publisher
  // notices its parent changed); the bound only ends a child that never would.
  static void WaitGroup(pid_t group) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      const pid_t r = ::waitpid(-group, nullptr, WNOHANG);
      if (r < 0 && errno != EINTR) return;  // none left
      if (r > 0) continue;
      if (std::chrono::steady_clock::now() > deadline) ::kill(-group, SIGKILL);
      ::poll(nullptr, 0, 20);
    }
  }
  const TempRoot& root_;
  pid_t pid_ = -1;
  uint8_t node_ = 1;
  std::string why_;
};

// %Rn's address on the programming link, and its value read there (-1 when the read fails).
constexpr uint32_t RegR(uint32_t n) { return 32768 + 16 * (n - 1); }
inline int ReadR(proglink::Link& link, uint32_t n) {
  proglink::Bytes v;
  if (link.ReadRegister(RegR(n), 16, &v) != proglink::Status::Ok || v.size() != 2) return -1;
  return v[0] | v[1] << 8;
}

// Downloads `items` as proglink does (tools/proglink/download.h): stop, hold the link,
// every item in order, release; a pass whose answer came late or garbled (a test
// process held off its core on a loaded machine) is sent again whole.
// `progress`, if given, follows the first item's bytes.
inline proglink::Status DownloadWhole(proglink::Link& link,
                                      const std::vector<std::pair<uint8_t, proglink::Bytes>>& items,
                                      const proglink::Link::Progress& progress = nullptr) {
  proglink::WholeDownload how;
  if (progress && !items.empty())
    how.progress = [&](uint8_t item) { return item == items.front().first ? progress : nullptr; };
  std::string what;
  int tries = 0;
  return proglink::DownloadWhole(link, items, how, &what, &tries);
}
