// A run-time root's single-instance lock: ROOT/sim/controller.lock, which the start
// guard holds while a controller runs there (a POSIX record lock, released by the
// kernel however the process ends). Header only: the tools that look for a root's
// controller ask the lock the same way.
#pragma once
#include <fcntl.h>
#include <unistd.h>

#include <string>

inline constexpr char kRootLock[] = "/sim/controller.lock";

// The pid of the controller running under `root`: the process that holds the root's
// lock. 0 when none runs there. The pid file is not asked: a killed controller leaves
// it behind, and its pid may since name another program.
inline int RootController(const std::string& root) {
  const int fd = ::open((root + kRootLock).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  const int rc = ::fcntl(fd, F_GETLK, &fl);
  ::close(fd);
  return rc == 0 && fl.l_type != F_UNLCK && fl.l_pid > 0 ? fl.l_pid : 0;
}
