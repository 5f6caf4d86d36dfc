// A socat pseudo-terminal pair in a fresh temporary folder: the end Port() for the
// code under test, Host() for the test or a peer such as mbpoll or pymodbus.
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include "support/wait_until.h"

extern char** environ;

// A terminal opened raw and non-blocking; -1 when it cannot be opened.
inline int OpenRaw(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd >= 0) {
    termios t{};
    ::tcgetattr(fd, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(fd, TCSANOW, &t);
  }
  return fd;
}

struct PtyPair {
  pid_t socat = -1;
  std::string dir;

  PtyPair() = default;
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;
  ~PtyPair() { Stop(); }

  std::string Port() const { return dir + "/port"; }
  std::string Host() const { return dir + "/host"; }

  // Starts socat in /tmp/<prefix>.XXXXXX and waits until both ends exist.
  bool Start(const std::string& prefix) {
    std::string tmpl = "/tmp/" + prefix + ".XXXXXX";
    if (!::mkdtemp(tmpl.data())) return false;
    dir = tmpl;
    const std::string a = "pty,raw,echo=0,link=" + Port(), b = "pty,raw,echo=0,link=" + Host();
    const char* argv[] = {"/usr/bin/socat", a.c_str(), b.c_str(), nullptr};
    if (posix_spawn(&socat, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
      socat = -1;
      return false;
    }
    return WaitUntil([&] { return ::access(Port().c_str(), F_OK) == 0 && ::access(Host().c_str(), F_OK) == 0; });
  }
  // Ends socat and removes the folder; callers close their ends first.
  void Stop() {
    if (socat > 0) {
      ::kill(socat, SIGTERM);
      // socat puts off its exit when the signal lands while it writes a message,
      // and may then never leave: after a while it is killed.
      if (!WaitUntil([&] { return ::waitpid(socat, nullptr, WNOHANG) != 0; }, std::chrono::seconds(10))) {
        ::kill(socat, SIGKILL);
        ::waitpid(socat, nullptr, 0);
      }
      socat = -1;
    }
    if (!dir.empty()) {
      ::unlink(Port().c_str());
      ::unlink(Host().c_str());
      ::rmdir(dir.c_str());
      dir.clear();
    }
  }
};
