// A controller started for a proglink test, and proglink run against it with the
// maps it keeps under the test's own root.
#pragma once
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "core/progstore/controller_proc.h"
#include "tools/tool_run.h"

namespace proglink_running {

// The maps proglink keeps go under the test's own root, not the user's cache folder.
class CacheIn {
 public:
  explicit CacheIn(const std::string& dir) { ::setenv("XDG_CACHE_HOME", dir.c_str(), 1); }
  ~CacheIn() { ::unsetenv("XDG_CACHE_HOME"); }
};

struct Running {
  TempRoot root;
  ControllerProc ctl{root};
  CacheIn cache{root.dir() + "/cache"};
  ToolResult Proglink(std::vector<std::string> args) {
    args.insert(args.begin(), {PROGLINK_BINARY, "--timeout", "20000", "--port", ctl.Port()});
    return RunTool(args, root.dir());
  }
  std::string File(const char* name, const std::string& text) {
    const std::string path = root.dir() + "/" + name;
    std::ofstream(path) << text;
    return path;
  }
  // A register's value as proglink prints it; -1 when the read failed.
  long Get(const char* reg, const char* bits = "16") {
    const ToolResult t = Proglink({"get", reg, bits});
    return t.code == 0 ? std::strtol(t.out.c_str(), nullptr, 10) : -1;
  }
  bool Set(const char* reg, const char* value, const char* bits = "1") {
    return Proglink({"set", reg, value, bits}).code == 0;
  }
};

}  // namespace proglink_running
