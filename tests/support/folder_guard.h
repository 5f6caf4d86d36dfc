// A folder a test's process made, removed however that process ends: killed (a runner's
// time-out), ended by a sanitizer's report, or a death test's child leaving with _Exit.
#pragma once
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <string>

class FolderGuard {
 public:
  FolderGuard() = default;
  explicit FolderGuard(const std::string& dir) { RemoveWhenProcessEnds(dir); }
  ~FolderGuard() { RemoveNow(); }
  FolderGuard(const FolderGuard&) = delete;
  FolderGuard& operator=(const FolderGuard&) = delete;

  // `dir` goes when this process ends, by RemoveNow or, when the process ends without
  // it, by a process that outlives this one. That one holds one end of a socket whose
  // other end only this process has (closed on exec, so the programs a test starts do
  // not keep it open): end of file without "gone" first is its cue. In a session of its
  // own, so that a signal to the test's group does not end it too, and no child of this
  // process (a shell starts it in the background and ends): a test may wait for any
  // child of its own, or check that none is left.
  void RemoveWhenProcessEnds(const std::string& dir) {
    RemoveNow();
    dir_ = dir;
    owner_ = ::getpid();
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
        "( IFS= read -r said <&3; [ \"$said\" = gone ] && exit 0;"
        " for try in 1 2 3 4 5 6 7 8 9 10; do rm -rf -- \"$1\"; [ -e \"$1\" ] || exit 0; sleep 1; done ) &";
    char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(script),
                    const_cast<char*>("sh"), dir_.data(), nullptr};
    pid_t starter = -1;
    if (theirs >= 0 && ::posix_spawn(&starter, "/bin/sh", &files, &attr, argv, environ) == 0) {
      ours_ = ends[0];
      while (::waitpid(starter, nullptr, 0) < 0 && errno == EINTR) {
      }
    } else {
      ::close(ends[0]);
    }
    if (theirs >= 0) ::close(theirs);
    ::posix_spawnattr_destroy(&attr);
    ::posix_spawn_file_actions_destroy(&files);
  }

  // Removes the folder now. Removed whole, the guard is told so, ends at once and is
  // waited for (its end of the socket closes); otherwise it tries again on its own. Only the
  // process that made the guard does this: a forked child that exits runs this too.
  void RemoveNow() {
    if (dir_.empty() || ::getpid() != owner_) return;
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    const bool gone = !std::filesystem::exists(dir_, ec);
    if (ours_ >= 0) {
      if (gone && ::send(ours_, "gone\n", 5, MSG_NOSIGNAL) == 5) {
        char c;
        while (::recv(ours_, &c, 1, 0) < 0 && errno == EINTR) {
        }
      }
      ::close(ours_);
    }
    ours_ = -1;
    dir_.clear();
  }

  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  pid_t owner_ = 0;
  int ours_ = -1;
};
