// The simulated board: the device tree under the run-time root that the
// platform layer expects of the target.
#include "platform/board.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "core/cmdrun.h"
#include "core/rootpath.h"
#include "sim/sim.h"

namespace {

void MakeDirs(const std::string& path) {
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') ::mkdir(path.substr(0, i).c_str(), 0755);
  }
}

void WriteIfMissing(const char* target, const std::string& text, mode_t mode = 0644) {
  const std::string p = Root_Path(target);
  if (::access(p.c_str(), F_OK) == 0) return;
  MakeDirs(p.substr(0, p.rfind('/')));
  std::ofstream(p) << text;
  ::chmod(p.c_str(), mode);
}

// The board's master shell script: here it records every line it is sent.
const char kMasterScript[] =
    "#!/bin/sh\n"
    "# Simulated board: records the commands the controller sends.\n"
    "log=\"$(dirname \"$0\")/../../sim/master.log\"\n"
    "while IFS= read -r line; do printf '%s\\n' \"$line\" >> \"$log\"; done\n";

bool HostCommand(const CmdArgs& argv, const char* outPath, int* status) {
  if (argv[0] == "uname" && outPath) {
    std::ofstream(Root_Path(outPath)) << Sim_Config("uname", "Linux board 2.6.35.3-3545 #1 PREEMPT armv5tejl GNU/Linux")
                                      << "\n";
    *status = 0;
    return true;
  }
  return false;
}

}  // namespace

std::string Sim_Config(const char* key, const char* fallback) {
  std::ifstream in(Root_Path("/sim/board.conf"));
  std::string line;
  const std::string k = std::string(key) + "=";
  while (std::getline(in, line)) {
    if (line.compare(0, k.size(), k) == 0) return line.substr(k.size());
  }
  return fallback;
}

void Board_Init() {
  for (const char* dir : {"/mnt/cfg", "/mnt/USB0", "/mnt/USB1", "/dev/shm", "/dev/input", "/sys/block",
                          "/proc/sys/kernel", "/opt/varnel", "/sim"}) {
    MakeDirs(Root_Path(dir));
  }
  WriteIfMissing("/sim/board.conf",
                 "# Simulated board. One key=value a line.\n"
                 "uname=Linux board 2.6.35.3-3545 #1 PREEMPT armv5tejl GNU/Linux\n"
                 "battery_mv=3300\n");
  WriteIfMissing("/proc/sys/kernel/printk", "7\t4\t1\t7\n");
  WriteIfMissing("/proc/powerdown", "");
  WriteIfMissing("/usr/version", "3\n");
  WriteIfMissing("/opt/varnel/MasterScript.sh", kMasterScript, 0755);
  CmdRunner_SetHostHandler(HostCommand);
}
