#include "core/startguard.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "core/rootlock.h"
#include "core/savewatch.h"
#include "platform/rootpath.h"

namespace {

int g_lockFd = -1;
std::string g_lockRoot;

std::string LockPath() { return Root_Path(kRootLock); }

// A POSIX record lock: released by the kernel when the process ends however it
// ends, and not inherited by forked children (the free-space publisher).
flock WholeFile(short type) {
  flock fl{};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  return fl;
}

bool Alive(int pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

}  // namespace

int StartGuard_Holder() { return RootController(Root_Dir()); }

StartGuardResult StartGuard_Acquire() {
  StartGuardResult r;
#ifdef CONTROLLER_HOST
  const char* env = std::getenv("CONTROLLER_ROOT");
  std::string root = env ? env : "";
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  if (root.empty() || root == "/") {
    r.message = root.empty() ? "CONTROLLER_ROOT is not set" : "CONTROLLER_ROOT is \"/\"";
    r.message +=
        ": on a development machine the controller needs a folder of its own as its root, "
        "for example CONTROLLER_ROOT=$PWD/run/root (tools/start.sh sets it)";
    return r;
  }
  if (root[0] != '/') {
    r.message = "CONTROLLER_ROOT must be an absolute path, not \"" + root + "\"";
    return r;
  }
#else
  // The target runs one controller, started by its own start-up script.
  r.ok = true;
  return r;
#endif
  Root_Reset();
  if (g_lockFd >= 0) {
    if (g_lockRoot == Root_Dir()) {  // a second start-up in one process
      r.ok = true;
      return r;
    }
    ::close(g_lockFd);  // another root now: its lock is the one that counts
    g_lockFd = -1;
  }
  const std::string simDir = Root_Path("/sim");
  for (size_t i = 1; i <= simDir.size(); ++i)
    if (i == simDir.size() || simDir[i] == '/') ::mkdir(simDir.substr(0, i).c_str(), 0755);
  const int fd = ::open(LockPath().c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    r.message = "cannot open " + LockPath() + ": " + std::strerror(errno);
    return r;
  }
  flock fl = WholeFile(F_WRLCK);
  if (::fcntl(fd, F_SETLK, &fl) != 0) {
    const int holder = StartGuard_Holder();
    ::close(fd);
    r.message = "already running, pid " + std::to_string(holder) + " (root " + Root_Dir() + ")";
    return r;
  }
  g_lockFd = fd;
  g_lockRoot = Root_Dir();
  // The lock was free: a pid file left behind names a controller that ended without its power-down.
  int old = 0;
  std::ifstream(Root_Path("/sim/controller.pid")) >> old;
  if (old > 0 && old != ::getpid())
    r.message = Alive(old) ? "pid file named pid " + std::to_string(old) + ", which holds no lock: replaced"
                           : "stale pid file (pid " + std::to_string(old) + " has ended): replaced";
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) == 0) {
    ssize_t n = ::pwrite(fd, pid.data(), pid.size(), 0);
    (void)n;
  }
  r.ok = true;
  return r;
}

void StartGuard_Release() {
#ifdef CONTROLLER_HOST
  int pid = 0;
  const std::string path = Root_Path("/sim/controller.pid");
  std::ifstream(path) >> pid;
  if (pid == ::getpid()) {
    const SaveUnderWay storage;  // a power-down's storage wait on the pass, watched as a save is
    ::unlink(path.c_str());
  }
#endif
}
