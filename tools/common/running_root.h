// Where the tools find the controller of the simulated board: $CONTROLLER_ROOT, else
// ./run/root, where tools/start.sh starts it, once a controller has made its board there.
// And whether a root's controller runs, and serves the port a tool is about to use.
#pragma once
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/rootlock.h"

inline std::string RunningRoot() {
  const char* env = std::getenv("CONTROLLER_ROOT");
  if (env && *env) return env;
  struct stat st {};
  if (::stat("run/root/sim", &st) != 0 || !S_ISDIR(st.st_mode)) return "";
  char cwd[4096];
  if (!::getcwd(cwd, sizeof cwd)) return "";
  return std::string(cwd) + "/run/root";
}

// The root that a host end of a simulated board's serial port belongs to: ROOT for
// ROOT/sim/serial/NAME, "" for any other path (a real port, a terminal pair of one's own).
inline std::string PortRoot(const std::string& port) {
  const std::string marker = "sim/serial/";
  const size_t at = port.rfind(marker);
  if (at == std::string::npos || (at > 0 && port[at - 1] != '/') || port.size() == at + marker.size() ||
      port.find('/', at + marker.size()) != std::string::npos)
    return "";
  if (at == 0) return ".";
  return at == 1 ? "/" : port.substr(0, at - 1);
}

// Whether `port` may be used: a host end under a root must lead to a terminal that the
// controller running under that root holds right now. The links stay after a controller
// ends, and the terminal number they name goes to the next terminal opened anywhere on
// the machine, maybe another controller's. `fd` is the port once opened (its terminal is
// checked, whatever the link says by then), -1 before. Any other path passes. False with
// *why telling what to do.
inline bool PortServedByRoot(const std::string& port, int fd, std::string* why) {
  const std::string root = PortRoot(port);
  if (root.empty()) return true;
  const int pid = RootController(root);
  if (pid == 0) {
    *why = "no controller runs under " + root + " (" + port +
           " is left from one that ended and may lead to another controller): start it (bash tools/start.sh "
           "with CONTROLLER_ROOT=" + root + "), or name the root of a running one";
    return false;
  }
  struct stat target {};
  if ((fd >= 0 ? ::fstat(fd, &target) : ::stat(port.c_str(), &target)) != 0) {
    *why = std::strerror(errno);
    return false;
  }
  if (!S_ISCHR(target.st_mode)) return true;  // not a terminal: the caller tells what it is
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(fds.c_str());
  if (!d) {
    *why = "cannot tell whether the controller under " + root + " (pid " + std::to_string(pid) + ") serves " + port +
           ": " + fds + ": " + std::strerror(errno) + " (run the tool as the controller's user)";
    return false;
  }
  bool held = false;
  while (dirent* e = ::readdir(d)) {
    struct stat st {};
    if (e->d_name[0] == '.' || ::stat((fds + "/" + e->d_name).c_str(), &st) != 0) continue;
    if (S_ISCHR(st.st_mode) && st.st_rdev == target.st_rdev) {
      held = true;
      break;
    }
  }
  ::closedir(d);
  if (!held) {
    char to[4096];
    const ssize_t n = ::readlink(port.c_str(), to, sizeof to - 1);
    *why = port + (n > 0 ? " leads to " + std::string(to, static_cast<size_t>(n)) + "," : "") +
           " a terminal that the controller under " + root + " (pid " + std::to_string(pid) +
           ") does not hold: the link is left from a controller that ended (the running one makes its links "
           "anew as it starts: wait until it has, or start it again)";
  }
  return held;
}
