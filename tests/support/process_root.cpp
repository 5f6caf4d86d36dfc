// Every test program runs under a root of its own from its first line. Without one, a
// test that sets none (or runs after one that unset its own) used the host's "/": the
// board's clock, devices and folders of every other program on the machine, and a
// clock another run had set back read as a date years ago.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace {

struct ProcessRoot {
  std::string dir;
  pid_t owner = 0;
  ProcessRoot() {
    const char* env = std::getenv("CONTROLLER_ROOT");
    if (env && *env) return;  // the runner gave one
    char tmpl[] = "/tmp/ctltest.XXXXXX";
    if (!::mkdtemp(tmpl)) return;
    dir = tmpl;
    owner = ::getpid();
    ::setenv("CONTROLLER_ROOT", dir.c_str(), 1);
  }
  // Only the program that made it removes it: a forked child that exits runs this too.
  ~ProcessRoot() {
    if (dir.empty() || ::getpid() != owner) return;
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// Made before any other static object of the program can read the root.
__attribute__((init_priority(101))) ProcessRoot g_processRoot;

}  // namespace
