// A peer program that runs beside a test (a broker, a name server, a subscriber
// or a capture), its output collected in a file, stopped at the end of its scope.
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/exec_args.h"

class BgProc {
 public:
  BgProc() = default;
  explicit BgProc(const std::vector<std::string>& argv) { Start(argv); }
  ~BgProc() {
    Stop();
    if (out_ >= 0) ::close(out_);
  }
  BgProc(const BgProc&) = delete;
  BgProc& operator=(const BgProc&) = delete;

  bool Start(const std::vector<std::string>& argv) {
    Stop();
    if (out_ >= 0) ::close(out_);
    char tmpl[] = "/tmp/bgproc.XXXXXX";
    out_ = ::mkostemp(tmpl, O_CLOEXEC);
    if (out_ < 0) return false;
    // Read through its descriptor: named, it outlived a test that was killed.
    ::unlink(tmpl);
    const int fd = out_;
    const ExecArgs exec(argv);
    std::fflush(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      const int in = ::open("/dev/null", O_RDONLY);
      ::dup2(in, 0);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      exec.Exec();
    }
    return pid_ > 0;
  }
  // Everything the program wrote so far.
  std::string Output() const {
    std::string all;
    char buf[4096];
    ssize_t n;
    while (out_ >= 0 && (n = ::pread(out_, buf, sizeof buf, static_cast<off_t>(all.size()))) > 0) all.append(buf, n);
    return all;
  }
  bool Running() {
    if (pid_ <= 0) return false;
    if (::waitpid(pid_, &status_, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    return true;
  }
  // Exit code once ended (-1 while running or after a signal).
  int Wait() {
    if (pid_ > 0 && ::waitpid(pid_, &status_, 0) == pid_) pid_ = -1;
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  }
  void Stop(int sig = SIGTERM) {
    if (pid_ > 0) {
      ::kill(pid_, sig);
      ::waitpid(pid_, &status_, 0);
      pid_ = -1;
    }
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  int out_ = -1;  // the output file, unlinked
};
