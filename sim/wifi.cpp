// The simulated USB Wi-Fi module and its script. The script model
// ("/opt/varnel/wifi/wifi.sh", run by the master script for the lines the
// controller sends) plays the radio's outside world from files under "/sim/wifi":
// `networks` (one "SSID LEVEL [PASSPHRASE]" a line), `ap_fail` (the access point's
// result digit, 0 = up) and `link` (the network the station joined). The board
// tool edits them (board wifi ...); the controller sees the module's USB identity
// files, mlan0's MAC and its statistics.
#include "sim/wifi.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/rootpath.h"
#include "sim/sim.h"

namespace {

void WriteText(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::ofstream(path, std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
}

void MakeDir(const std::string& path) {
  for (size_t i = 1; i <= path.size(); ++i)
    if (i == path.size() || path[i] == '/') ::mkdir(path.substr(0, i).c_str(), 0755);
}

// The script answers each command with the files the controller reads. Its
// arguments arrive split at blanks, as the target's script gets them.
const char kWifiScript[] =
    "#!/bin/sh\n"
    "# Simulated board: the Wi-Fi script. The radio's world is sim/wifi/ (board wifi ...).\n"
    "root=\"$(cd \"$(dirname \"$0\")/../../..\" && pwd)\"\n"
    "w=\"$root/sim/wifi\"\n"
    "mkdir -p \"$w\" \"$root/tmp\"\n"
    "cmd=\"$1\"\n"
    "[ $# -gt 0 ] && shift\n"
    "case \"$cmd\" in\n"
    "  load|unLoad) printf '%s\\n' \"$cmd\" > \"$w/driver\" ;;\n"
    "  disable) rm -f \"$w/link\" \"$w/ap\" ;;\n"
    "  scan)\n"
    "    : > \"$w/list.new\"\n"
    "    [ -f \"$w/networks\" ] && while read -r ssid level pass; do\n"
    "      [ -n \"$ssid\" ] && printf '%s:%s\\n' \"$ssid\" \"$level\" >> \"$w/list.new\"\n"
    "    done < \"$w/networks\"\n"
    "    mv \"$w/list.new\" \"$root/tmp/wifilist.txt\" ;;\n"
    "  apMode)\n"
    "    rm -f \"$w/link\"\n"
    "    fail=$(cat \"$w/ap_fail\" 2>/dev/null); fail=${fail:-0}\n"
    "    [ \"$fail\" = 0 ] && printf '%s %s\\n' \"$1\" \"$3\" > \"$w/ap\"\n"
    "    printf '%s\\n' \"$fail\" > \"$root/opt/varnel/wifi/wifi_ap.sts\" ;;\n"
    "  stMode)\n"
    "    rm -f \"$w/link\" \"$w/ap\"\n"
    "    [ -f \"$w/networks\" ] && while read -r ssid level pass; do\n"
    "      if [ \"$ssid\" = \"$1\" ] && { [ -z \"$pass\" ] || [ \"$pass\" = \"$2\" ]; }; then\n"
    "        printf '%s\\n' \"$ssid\" > \"$w/link\"\n"
    "      fi\n"
    "    done < \"$w/networks\" ;;\n"
    "esac\n"
    "printf '%s %s\\n' \"$(date '+%H:%M:%S')\" \"$cmd\" >> \"$w/script.log\"\n";

const char kDefaultNetworks[] =
    "PlantNet -48 plant1234\n"
    "Office -71 office5678\n"
    "Guest -83\n";

bool Present() {
  return ::access(Root_Path(SIMWIFI_USB_DIR "/idVendor").c_str(), F_OK) == 0 &&
         ::access(Root_Path(SIMWIFI_USB_DIR "/idProduct").c_str(), F_OK) == 0;
}

std::string FirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

}  // namespace

void SimWifi_Setup() {
  MakeDir(Root_Path(SIMWIFI_DIR));
  MakeDir(Root_Path("/opt/varnel/wifi"));
  MakeDir(Root_Path("/tmp"));
  // The script is the board's own: a root made by an older board gets this one.
  WriteText(Root_Path("/opt/varnel/wifi/wifi.sh"), kWifiScript, 0755);
  const std::string networks = Root_Path(SIMWIFI_DIR "/networks");
  if (::access(networks.c_str(), F_OK) != 0) WriteText(networks, kDefaultNetworks);
  SimWifi_SetPresent(Sim_ConfigInt("wifi", 1) != 0);
}

void SimWifi_SetPresent(bool present) {
  const std::string dir = Root_Path(SIMWIFI_USB_DIR);
  if (present) {
    MakeDir(dir);
    WriteText(dir + "/idVendor", "1286\n");
    WriteText(dir + "/idProduct", "204a\n");
  } else {
    ::unlink((dir + "/idVendor").c_str());
    ::unlink((dir + "/idProduct").c_str());
  }
}

int SimWifi_Stats(const char* ifname, int* quality, int* levelDbm) {
  if (std::string(ifname) != "mlan0" || !Present()) return -1;
  *quality = 0;
  *levelDbm = 0;
  const std::string joined = FirstLine(Root_Path(SIMWIFI_DIR "/link"));
  if (joined.empty()) return 0;
  std::ifstream in(Root_Path(SIMWIFI_DIR "/networks"));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string ssid;
    int level = 0;
    if (f >> ssid >> level && ssid == joined) {
      *quality = 70;
      *levelDbm = level;
    }
  }
  return 0;
}

int SimWifi_HwAddress(const char* ifname, u8 mac[6]) {
  if (std::string(ifname) != "mlan0" || !Present()) return -1;
  const std::string text = Sim_Config("wifi_mac", "00:50:43:21:0A:0B");
  unsigned b[6];
  if (std::sscanf(text.c_str(), "%x:%x:%x:%x:%x:%x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]) != 6) return -1;
  for (int i = 0; i < 6; ++i) mac[i] = static_cast<u8>(b[i]);
  return 0;
}
