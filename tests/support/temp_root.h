// A fresh run-time root in a temporary folder for one test, removed when the test is
// done with it, however its process ends.
#pragma once
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/rootpath.h"

class TempRoot {
 public:
  TempRoot() {
    if (const char* was = std::getenv("CONTROLLER_ROOT")) before_ = was;
    char tmpl[] = "/tmp/ctlroot.XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    ::setenv("CONTROLLER_ROOT", dir_.c_str(), 1);
    Root_Reset();
    Guard();
  }
  // The root before this one comes back: left pointing here, the tests after wrote
  // into a removed folder, or into the host's own "/" where the root had been unset.
  ~TempRoot() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    Release(!std::filesystem::exists(dir_, ec));
    const char* now = std::getenv("CONTROLLER_ROOT");
    if (now && dir_ == now) {
      if (before_.empty()) ::unsetenv("CONTROLLER_ROOT");
      else ::setenv("CONTROLLER_ROOT", before_.c_str(), 1);
      Root_Reset();
    }
  }
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;

  const std::string& dir() const { return dir_; }
  // Host path of a target path.
  std::string path(const char* target) const { return dir_ + target; }
  // Whole contents of a target file ("" when missing).
  std::string read(const char* target) const {
    std::ifstream in(path(target));
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  // A process that outlives this one removes the folder when this process ends without
  // removing it: killed (a runner's time-out), ended by a sanitizer's report, or a death
  // test's child, which makes a root of its own and leaves with _Exit. It holds one end of
  // a socket whose other end only this process has (closed on exec, so the programs a
  // test starts do not keep it open): end of file without "gone" first is its cue. In a
  // session of its own, so that a signal to the test's group does not end it too.
  void Guard() {
    int ends[2];
    if (dir_.empty() || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return;
    // Placed at 3 in the child: from a number above 3, so that dup2 never leaves it as it was.
    const int theirs = ::fcntl(ends[1], F_DUPFD_CLOEXEC, 10);
    ::close(ends[1]);
    posix_spawn_file_actions_t files;
    posix_spawnattr_t attr;
    ::posix_spawn_file_actions_init(&files);
    ::posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_adddup2(&files, 1, 2);
    ::posix_spawn_file_actions_adddup2(&files, theirs, 3);
    ::posix_spawn_file_actions_addclosefrom_np(&files, 4);
    ::posix_spawnattr_init(&attr);
    sigset_t none, all;
    ::sigemptyset(&none);
    ::sigfillset(&all);
    ::posix_spawnattr_setsigmask(&attr, &none);
    ::posix_spawnattr_setsigdefault(&attr, &all);
    ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // A controller the test left may still write for a moment after the test ended.
    const char* script =
        "IFS= read -r said <&3; [ \"$said\" = gone ] && exit 0;"
        " for try in 1 2 3 4 5 6 7 8 9 10; do rm -rf -- \"$1\"; [ -e \"$1\" ] || exit 0; sleep 1; done";
    char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(script),
                    const_cast<char*>("sh"), dir_.data(), nullptr};
    if (theirs >= 0 && ::posix_spawn(&guard_, "/bin/sh", &files, &attr, argv, environ) == 0) {
      ours_ = ends[0];
    } else {
      guard_ = -1;
      ::close(ends[0]);
    }
    if (theirs >= 0) ::close(theirs);
    ::posix_spawnattr_destroy(&attr);
    ::posix_spawn_file_actions_destroy(&files);
  }
  // The test is done with the root: `gone`, removed (the guard ends at once, and is
  // waited for); otherwise the guard tries again on its own.
  void Release(bool gone) {
    if (ours_ < 0) return;
    if (gone) ::send(ours_, "gone\n", 5, MSG_NOSIGNAL);
    ::close(ours_);
    ours_ = -1;
    if (gone && guard_ > 0) ::waitpid(guard_, nullptr, 0);
  }

  std::string dir_;
  std::string before_;
  int ours_ = -1;
  pid_t guard_ = -1;
};
