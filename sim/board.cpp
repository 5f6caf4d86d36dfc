// The simulated board: the device tree under the run-time root that the
// platform layer expects of the target.
#include "platform/board.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/cmdrun.h"
#include "platform/nx_api.h"
#include "platform/rootpath.h"
#include "sim/canbus.h"
#include "sim/devfiles.h"
#include "sim/sim.h"
#include "sim/unzip.h"
#include "sim/volumes.h"
#include "sim/wifi.h"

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

// The board's master shell script: it records every line it is sent and hands
// the Wi-Fi script's lines to the Wi-Fi script model (split at blanks, no globbing).
const char kMasterScript[] =
    "#!/bin/sh\n"
    "# Simulated board: records the commands the controller sends.\n"
    "root=\"$(cd \"$(dirname \"$0\")/../..\" && pwd)\"\n"
    "log=\"$root/sim/master.log\"\n"
    "set -f\n"
    "while IFS= read -r line; do\n"
    "  printf '%s\\n' \"$line\" >> \"$log\"\n"
    "  case \"$line\" in\n"
    "    /opt/varnel/wifi/wifi.sh\\ *) sh \"$root/opt/varnel/wifi/wifi.sh\" ${line#/opt/varnel/wifi/wifi.sh } ;;\n"
    "  esac\n"
    "done\n";

bool CommandFails(const std::string& program) {
  const std::string name = program.substr(program.rfind('/') + 1);
  const std::string list = " " + Sim_Config("fail_commands", "") + " ";
  std::string spaced = list;
  for (char& c : spaced)
    if (c == ',') c = ' ';
  return !name.empty() && spaced.find(" " + name + " ") != std::string::npos;
}

// "mount -t ubifs ubi0:VOLUME /mnt/X": the flash volumes are folders of the root
// that stay where they are; the root file system's volume brings its "usr" folder.
bool UbiMount(const CmdArgs& argv, int* status) {
  if (argv.size() != 5 || argv[0] != "mount" || argv[1] != "-t" || argv[2] != "ubifs" ||
      argv[3].rfind("ubi", 0) != 0 || argv[4].rfind("/mnt/", 0) != 0 || argv[4].find("..") != std::string::npos)
    return false;
  MakeDirs(Root_Path(argv[4]));
  if (argv[3].find(":rootfs") != std::string::npos) MakeDirs(Root_Path(argv[4] + "/usr"));
  *status = 0;
  return true;
}

bool HostCommand(const CmdArgs& argv, const char* outPath, int* status) {
  // Registering for the power-fail signal: the kernel keeps the pid, the file keeps its record.
  if (argv.size() == 2 && argv[0] == "echo" && outPath && std::string(outPath) == "/proc/powerdown") {
    std::ofstream(Root_Path("/sim/controller.pid"), std::ios::trunc) << argv[1] << "\n";
    *status = 0;
    return true;
  }
  // Commands the board is set to fail ("fail_commands=flash_eraseall kobs-ng").
  if (CommandFails(argv[0])) {
    *status = 1;
    return true;
  }
  if (UbiMount(argv, status)) return true;
  if (SimUnzip_Command(argv, status)) return true;
  if (SimVolume_Command(argv, outPath, status)) return true;
  if (argv[0] == "uname" && outPath) {
    std::ofstream(Root_Path(outPath)) << Sim_Config("uname", "Linux board 2.6.35.3-3545 #1 PREEMPT armv5tejl GNU/Linux")
                                      << "\n";
    *status = 0;
    return true;
  }
  return false;
}

// A root made by an older board gets this board's script, unless it is one of the
// user's own (not ours: no "Simulated board" line).
void WriteMasterScript() {
  const std::string p = Root_Path("/opt/varnel/MasterScript.sh");
  std::ifstream in(p);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!text.empty() && text.find("# Simulated board: records") == std::string::npos) return;
  std::ofstream(p, std::ios::trunc) << kMasterScript;
  ::chmod(p.c_str(), 0755);
}

void WriteFile(const char* target, const void* data, size_t n) {
  const std::string p = Root_Path(target);
  MakeDirs(p.substr(0, p.rfind('/')));
  std::ofstream(p, std::ios::binary | std::ios::trunc).write(static_cast<const char*>(data), static_cast<std::streamsize>(n));
}

// "/proc/powerdown": five 16-bit words (%SR194..%SR198): power-down signal, 0,
// battery status, 0, battery millivolts.
void WritePowerdown() {
  u8 rec[10] = {};
  LE_Put16(rec + 4, static_cast<u16>(Sim_ConfigInt("battery_status", 0)));
  LE_Put16(rec + 8, static_cast<u16>(Sim_ConfigInt("battery_mv", 3300)));
  WriteFile("/proc/powerdown", rec, sizeof rec);
}

// What the boot installer looks at: the kernel's command line (a start from the
// flash file system unless "cmdline=" says otherwise), the memory report, the
// flash tools ("ubi_tools=0": missing) and the factory identity file
// ("identity_file=1": one with the maker's address is there, "=0": none).
void WriteBootFiles() {
  const std::string cmdline =
      Sim_Config("cmdline", "console=ttyAM0,115200 ubi.mtd=1 root=ubi0:rootfs1 rootfstype=ubifs rw") + "\n";
  WriteFile("/proc/cmdline", cmdline.data(), cmdline.size());
  WriteIfMissing("/proc/meminfo",
                 "MemTotal:          59900 kB\nMemFree:           31240 kB\nBuffers:               0 kB\n"
                 "Cached:            14088 kB\n");
  const std::string tool = Root_Path("/usr/bin/ubiformat");
  if (Sim_ConfigInt("ubi_tools", 1)) {
    WriteIfMissing("/usr/bin/ubiformat", "#!/bin/sh\n# Simulated board: the flash tools are only logged.\n", 0755);
  } else {
    ::unlink(tool.c_str());
  }
  const std::string identity = Sim_Config("identity_file", "");
  if (identity == "1" && ::access(Root_Path("/mnt/cfg/TINYIMGE.BIN").c_str(), F_OK) != 0) {
    u8 rec[124] = {};
    LE_Put32(rec + 4, 24);
    const u8 mac[6] = {0x00, 0x0C, 0xB1, 0x00, 0x00, 0x01};
    std::memcpy(rec + 8, mac, 6);
    WriteFile("/mnt/cfg/TINYIMGE.BIN", rec, sizeof rec);
  } else if (identity == "0") {
    ::unlink(Root_Path("/mnt/cfg/TINYIMGE.BIN").c_str());
  }
}

// The hardware clock starts at the host's local time unless the board has one.
void CreateRtc() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d\n", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  WriteIfMissing("/dev/rtc0", Sim_Config("rtc", text));
}

void CreateFifo(const char* target) {
  const std::string p = Root_Path(target);
  struct stat st {};
  if (::stat(p.c_str(), &st) == 0) {
    if (S_ISFIFO(st.st_mode)) return;
    ::unlink(p.c_str());
  }
  MakeDirs(p.substr(0, p.rfind('/')));
  ::mkfifo(p.c_str(), 0666);
}

}  // namespace

long Sim_ConfigInt(const char* key, long fallback) {
  const std::string v = Sim_Config(key, "");
  if (v.empty()) return fallback;
  char* end = nullptr;
  const long n = std::strtol(v.c_str(), &end, 0);
  return end && *end == 0 ? n : fallback;
}

std::string Sim_Config(const char* key, const char* fallback, const std::string& root) {
  std::ifstream in(Root_PathUnder(root, "/sim/board.conf"));
  std::string line, found = fallback;
  const std::string k = std::string(key) + "=";
  // The last line naming the key wins, so that a line added later overrides.
  while (std::getline(in, line)) {
    if (line.compare(0, k.size(), k) == 0) found = line.substr(k.size());
  }
  return found;
}

namespace {
i64 g_passWaitNs = 0;
}  // namespace

void Board_PassEnd() {
  if (g_passWaitNs > 0) Enet_WaitInput(g_passWaitNs);
}

void Board_Init() {
  // A restart finds the firmware update's mount point unmounted, as after a reboot.
  int unmounted = 0;
  SimVolume_Command({"umount", "/mnt/USB"}, nullptr, &unmounted);
  for (const char* dir : {"/mnt/cfg", "/mnt/firm", "/mnt/USB0", "/mnt/USB1", "/dev/shm", "/dev/input", "/sys/block",
                          "/proc/sys/kernel", "/opt/varnel", "/sim", "/mnt/USB", "/usr"}) {
    MakeDirs(Root_Path(dir));
  }
  WriteIfMissing("/sim/board.conf",
                 "# Simulated board. One key=value a line.\n"
                 "uname=Linux board 2.6.35.3-3545 #1 PREEMPT armv5tejl GNU/Linux\n"
                 "battery_mv=3300\n"
                 "battery_status=0\n"
                 "board_id=0\n"
                 "fpga_version=23\n"
                 "fpga_mode=1\n");
  WriteIfMissing("/proc/sys/kernel/printk", "7\t4\t1\t7\n");
  WriteIfMissing("/proc/powerdown", "");
  WriteIfMissing("/usr/version", "3\n");
  WriteMasterScript();
  WriteIfMissing("/sys/class/backlight/mxs-bl/brightness", "100\n");
  WriteIfMissing("/sys/class/graphics/fbcon/cursor_blink", "1\n");
  WriteIfMissing("/sim/keys", "0\n");
  WriteIfMissing("/dev/watchdog", "state=stopped\n");
  const u8 zeros[12] = {};
  WriteIfMissing("/proc/Ssp2_Out_Data", std::string(reinterpret_cast<const char*>(zeros), sizeof zeros));
  WritePowerdown();
  WriteBootFiles();
  SimWifi_Setup();
  CreateRtc();
  CreateFifo("/dev/input/ts0");
  const u8 fpgaVersion = static_cast<u8>(Sim_ConfigInt("fpga_version", 23));
  const u8 fpgaMode = static_cast<u8>(Sim_ConfigInt("fpga_mode", 1));
  if (::access(Root_Path("/mnt/USB/brisaef.hex").c_str(), F_OK) != 0) {
    const std::vector<u8> image = SimFpga_MakeImage(fpgaVersion, fpgaMode);
    WriteFile("/mnt/USB/brisaef.hex", image.data(), image.size());
  }
  // A new board's FPGA comes configured from its flash.
  if (::access(Root_Path("/sim/fpga.flash").c_str(), F_OK) != 0) SimFpga_ProgramFlash(fpgaVersion, fpgaMode);
  const std::string pid = std::to_string(::getpid()) + "\n";
  WriteFile("/sim/controller.pid", pid.data(), pid.size());
  Sim_ResetModels();
  const long waitUs = Sim_ConfigInt("pass_wait_us", 500);
  g_passWaitNs = waitUs > 0 ? static_cast<i64>(waitUs) * 1000 : 0;
  SimCanIf_Init();
  CmdRunner_SetHostHandler(HostCommand);
  // What the models wrote as they came up (a new board's FPGA flash) is in the files
  // before anyone looks.
  SimDevFile_Settle(60000);
}
