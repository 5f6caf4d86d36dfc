// The front panel started by a test: its own HTTP port, reading the controller of a
// root (or LINK, a port of the test's own), answering on url().
#pragma once
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "support/end_with_parent.h"

#ifdef PANEL_BINARY
namespace panel_proc {

class Panel {
 public:
  bool Start(const std::string& root, const std::string& link = "") {
    int fds[2];
    if (::pipe(fds) != 0) return false;
    std::fflush(nullptr);
    const EndWithParent bound;
    pid_ = ::fork();
    if (pid_ == 0) {
      bound.InChild();
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      if (!link.empty())
        ::execl(PANEL_BINARY, PANEL_BINARY, root.c_str(), "--http-port", "0", "--reg", "%R1", "--link", link.c_str(),
                static_cast<char*>(nullptr));
      ::execl(PANEL_BINARY, PANEL_BINARY, root.c_str(), "--http-port", "0", "--reg", "%R1", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    FILE* f = ::fdopen(fds[0], "r");
    char line[256] = {};
    const bool got = std::fgets(line, sizeof line, f) != nullptr;
    std::fclose(f);
    const std::string l = line;
    const size_t at = l.find("http://");
    if (!got || at == std::string::npos) return false;
    url_ = l.substr(at, l.find_last_not_of("\n") - at + 1);
    return true;
  }
  ~Panel() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& url() const { return url_; }

 private:
  pid_t pid_ = -1;
  std::string url_;
};

}  // namespace panel_proc
#endif
