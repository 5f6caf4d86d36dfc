// Runs a host tool and collects its exit code, stdout and stderr.
#pragma once
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "support/exec_args.h"
#include "support/temp_root.h"
#include "support/wait_until.h"

struct ToolResult {
  int code = -1;
  std::string out, err;
};

// `inChild` (when given) runs in the child before the exec: the place to set up
// namespaces of the tool's own.
inline ToolResult RunTool(const std::vector<std::string>& argv, const std::string& scratch,
                          const std::function<void()>& inChild = {}) {
  const std::string outPath = scratch + "/tool.out", errPath = scratch + "/tool.err";
  const ExecArgs exec(argv);
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int o = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int in = ::open("/dev/null", O_RDONLY);
    ::dup2(in, 0);
    ::dup2(o, 1);
    ::dup2(e, 2);
    if (inChild) inChild();
    exec.Exec();
  }
  ToolResult r;
  int st = 0;
  ::waitpid(pid, &st, 0);
  r.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  std::stringstream o, e;
  o << std::ifstream(outPath).rdbuf();
  e << std::ifstream(errPath).rdbuf();
  r.out = o.str();
  r.err = e.str();
  return r;
}

// CAN port 1 of a controller just started under `root`, once it is up: the bus
// folder its nodes join and the bit rate it runs (false when it did not come up).
inline bool WaitForCanPort(const TempRoot& root, std::string* bus, std::string* rate) {
  if (!WaitUntil([&] { return !(*rate = root.read("/sys/devices/platform/FlexCAN.0/bitrate")).empty(); })) return false;
  *bus = root.path("/sim/canbus/can0");
  return WaitUntil([&] { return ::access(bus->c_str(), F_OK) == 0; });
}
