// Every test program runs under a root of its own from its first line. Without one, a
// test that sets none (or runs after one that unset its own) used the host's "/": the
// board's clock, devices and folders of every other program on the machine, and a
// clock another run had set back read as a date years ago.
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "support/folder_guard.h"

namespace {

struct ProcessRoot {
  FolderGuard dir;
  ProcessRoot() {
    const char* env = std::getenv("CONTROLLER_ROOT");
    if (env && *env) return;  // the runner gave one
    char tmpl[] = "/tmp/ctltest.XXXXXX";
    if (!::mkdtemp(tmpl)) return;
    ::setenv("CONTROLLER_ROOT", tmpl, 1);
    // Removed as the program ends (a forked child that exits leaves it), or after it
    // was killed.
    dir.RemoveWhenProcessEnds(tmpl);
  }
};

// Made before any other static object of the program can read the root.
__attribute__((init_priority(101))) ProcessRoot g_processRoot;

}  // namespace
