// A controller started for a proglink test, and proglink run against it with the
// maps it keeps under the test's own root.
#pragma once
#include <sys/stat.h>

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
  // Each run collects its output in a scratch folder (the root's unless one is named):
  // runs side by side each want their own.
  ToolResult Proglink(std::vector<std::string> args, const std::string& scratch = "") {
    args.insert(args.begin(), {PROGLINK_BINARY, "--timeout", "20000", "--port", ctl.Port()});
    return RunTool(args, scratch.empty() ? root.dir() : scratch);
  }
  std::string Scratch(const std::string& name) {
    const std::string dir = root.dir() + "/" + name;
    ::mkdir(dir.c_str(), 0755);
    return dir;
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
  // The program (a file or a folder of items) downloaded and set running: the first step
  // that failed, else the last.
  ToolResult DownloadAndRun(const std::string& program) {
    ToolResult t = Proglink({"--quiet", "download", program});
    if (t.code == 0) t = Proglink({"mode", "run"});
    return t;
  }
  // The same for the IEC application of this t5img text, built into the folder `name`
  // under the root.
  ToolResult DownloadAndRunIec(const std::string& name, const std::string& text) {
    const std::string dir = root.dir() + "/" + name;
    const ToolResult t = RunTool({T5IMG_BINARY, "asm", File((name + ".t5").c_str(), text), dir}, root.dir());
    return t.code == 0 ? DownloadAndRun(dir) : t;
  }
};

}  // namespace proglink_running
