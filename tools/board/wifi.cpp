// The USB Wi-Fi module and the radio world around it: presence, the networks in
// reach (and their levels), the access point's result, and what the module does.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "sim/wifi.h"
#include "tools/board/board.h"

namespace {

// Returns 2 so that a caller can print the usage and end with that exit status in one return
// statement.
int Usage() {
  std::fprintf(stderr,
               "usage: board wifi present on|off | networks [SSID:LEVEL[:PASSPHRASE] ...] | ap-fail 0..4 | show\n"
               "  networks: the networks in reach, each its name, its level in dBm (-1..-255) and, when it\n"
               "  has one, its passphrase; none given: no network in reach\n");
  return 2;
}

// A file that cannot be opened yields an empty string, not an error. The show command relies on
// this and prints "off", "none" or "0" for a missing state file.
std::string Read(const char* target) {
  std::ifstream in(BoardPath(target));
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces the whole file. The stream creates the file but no folders, so the parent folder must
// exist; a failed open comes back as false.
bool Write(const char* target, const std::string& text) {
  std::ofstream out(BoardPath(target), std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

// "SSID:LEVEL[:PASSPHRASE]" into the networks file's "SSID LEVEL [PASSPHRASE]".
bool NetworkLine(const char* arg, std::string* line) {
  std::string a(arg);
  const size_t c1 = a.find(':');
  if (c1 == std::string::npos || c1 == 0) return false;
  // The second colon is optional. "Home:-60:secret" has colons at 4 and 8, giving "Home", "-60"
  // and "secret"; "Home:-60" leaves the passphrase empty.
  const size_t c2 = a.find(':', c1 + 1);
  const std::string ssid = a.substr(0, c1);
  const std::string level = a.substr(c1 + 1, c2 == std::string::npos ? std::string::npos : c2 - c1 - 1);
  const std::string pass = c2 == std::string::npos ? "" : a.substr(c2 + 1);
  char* end = nullptr;
  const long dbm = std::strtol(level.c_str(), &end, 10);
  // The end pointer catches trailing text such as "-60x", and the range refuses 0 and -256. An
  // overflowing number is clamped by strtol and so fails the range too.
  if (level.empty() || *end || dbm > -1 || dbm < -255) return false;
  // Blanks separate the fields in the networks file, so one inside a name would shift the level.
  // The unsigned cast lets bytes above 0x7F through, as in UTF-8 names.
  for (const std::string& t : {ssid, pass})
    for (char ch : t)
      if (static_cast<unsigned char>(ch) <= 0x20 || ch == ':') return false;
  *line = ssid + " " + std::to_string(dbm) + (pass.empty() ? "" : " " + pass) + "\n";
  return true;
}

}  // namespace

int Cmd_Wifi(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string what = argv[1];
  if (::access(BoardPath(SIMWIFI_DIR).c_str(), F_OK) != 0)
    return BoardFail("wifi: no simulated board under $CONTROLLER_ROOT (start the controller once)");
  if (what == "present" && argc == 3) {
    const bool on = std::strcmp(argv[2], "on") == 0;
    if (!on && std::strcmp(argv[2], "off") != 0) return Usage();
    const std::string dir = BoardPath(SIMWIFI_USB_DIR);
    if (on) {
      std::string mk = dir;
      // Creates each parent in turn: "/a/b" makes "/a", then "/a/b". Starting at 1 skips the empty
      // path before a leading slash. Results are ignored because folders may already exist; a real
      // failure surfaces in the writes below.
      for (size_t i = 1; i <= mk.size(); ++i)
        if (i == mk.size() || mk[i] == '/') ::mkdir(mk.substr(0, i).c_str(), 0755);
      return Write(SIMWIFI_USB_DIR "/idVendor", "1286\n") && Write(SIMWIFI_USB_DIR "/idProduct", "204a\n")
                 ? 0
                 : BoardFail("wifi: cannot write the module's USB files");
    }
    ::unlink((dir + "/idVendor").c_str());
    ::unlink((dir + "/idProduct").c_str());
    return 0;
  }
  if (what == "networks") {
    std::string text;
    // All arguments are parsed before the write, so one bad entry leaves the old file untouched.
    // With no arguments the text stays empty and clears the list.
    for (int i = 2; i < argc; ++i) {
      std::string line;
      if (!NetworkLine(argv[i], &line)) {
        std::fprintf(stderr, "board: wifi networks: \"%s\" is not SSID:LEVEL[:PASSPHRASE] (no blanks or colons "
                             "in the texts, level -1..-255 dBm)\n", argv[i]);
        return 1;
      }
      text += line;
    }
    return Write(SIMWIFI_DIR "/networks", text) ? 0 : BoardFail("wifi: cannot write the networks");
  }
  if (what == "ap-fail" && argc == 3) {
    const std::string d = argv[2];
    if (d.size() != 1 || d[0] < '0' || d[0] > '4') return Usage();
    return Write(SIMWIFI_DIR "/ap_fail", d + "\n") ? 0 : BoardFail("wifi: cannot write ap_fail");
  }
  if (what == "show" && argc == 2) {
    const bool present = ::access(BoardPath(SIMWIFI_USB_DIR "/idVendor").c_str(), F_OK) == 0;
    std::string ap = Read(SIMWIFI_DIR "/ap"), link = Read(SIMWIFI_DIR "/link"), fail = Read(SIMWIFI_DIR "/ap_fail");
    // Trailing newlines go first, so a file holding only a newline counts as empty below.
    for (std::string* s : {&ap, &link, &fail})
      while (!s->empty() && s->back() == '\n') s->pop_back();
    std::printf("module: %s\n", present ? "present" : "absent");
    std::printf("access point: %s\n", ap.empty() ? "off" : ("up (" + ap + ")").c_str());
    std::printf("station joined: %s\n", link.empty() ? "none" : link.c_str());
    std::printf("access point result: %s\n", fail.empty() ? "0" : fail.c_str());
    std::printf("networks in reach (SSID LEVEL [PASSPHRASE]):\n%s", Read(SIMWIFI_DIR "/networks").c_str());
    return 0;
  }
  return Usage();
}
