// Built-in I/O modules: inputs into "<root>/sim/io/slotN.in", outputs read from
// "<root>/sim/io/slotN.out" (see sim/iomod.h for the keys).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "tools/board/board.h"

namespace {

using Keys = std::map<std::string, std::string>;

std::string SlotPath(const std::string& slot, const char* ext) { return BoardPath(("/sim/io/slot" + slot + ext).c_str()); }

Keys ReadKeys(const std::string& path) {
  Keys k;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) k[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return k;
}

bool WriteKeys(const std::string& path, const Keys& k) {
  ::mkdir(BoardPath("/sim").c_str(), 0755);
  ::mkdir(BoardPath("/sim/io").c_str(), 0755);
  std::ostringstream out;
  for (const auto& [key, value] : k) out << key << "=" << value << "\n";
  const std::string tmp = path + ".tmp" + std::to_string(::getpid());
  {
    std::ofstream f(tmp);
    f << out.str();
    if (!f) return false;
  }
  // A whole new file: the controller sees the change by its new identity.
  return std::rename(tmp.c_str(), path.c_str()) == 0;
}

bool IsNumber(const char* s) {
  char* end = nullptr;
  std::strtod(s, &end);
  return *s && end && *end == 0;
}

int Usage() {
  return BoardFail(
      "io SLOT pin N on|off | ma|v|mv|ohm CH VALUE | junction DEGC | pulses K COUNT | supply on|off |\n"
      "       set KEY VALUE | read [KEY]");
}

}  // namespace

int Cmd_Io(int argc, char** argv) {
  if (argc < 3 || (std::strcmp(argv[1], "0") != 0 && std::strcmp(argv[1], "1") != 0)) return Usage();
  const std::string slot = argv[1];
  const std::string what = argv[2];
  if (what == "read") {
    const Keys out = ReadKeys(SlotPath(slot, ".out"));
    if (out.empty()) return BoardFail("io: no module outputs in this slot");
    if (argc == 4) {
      auto it = out.find(argv[3]);
      if (it == out.end()) return BoardFail("io: no such output");
      std::printf("%s\n", it->second.c_str());
      return 0;
    }
    for (const auto& [k, v] : out) std::printf("%s=%s\n", k.c_str(), v.c_str());
    return 0;
  }
  const std::string path = SlotPath(slot, ".in");
  Keys in = ReadKeys(path);
  if (what == "pin" && argc == 5) {
    const int n = std::atoi(argv[3]);
    if (n < 1 || n > 16) return BoardFail("io: pin 1..16");
    const bool on = std::strcmp(argv[4], "on") == 0 || std::strcmp(argv[4], "1") == 0;
    if (!on && std::strcmp(argv[4], "off") != 0 && std::strcmp(argv[4], "0") != 0) return Usage();
    unsigned long pins = in.count("pins") ? std::strtoul(in["pins"].c_str(), nullptr, 0) : 0;
    pins = on ? (pins | 1ul << (n - 1)) : (pins & ~(1ul << (n - 1)));
    char text[16];
    std::snprintf(text, sizeof text, "0x%04lX", pins);
    in["pins"] = text;
  } else if ((what == "ma" || what == "v" || what == "mv" || what == "ohm") && argc == 5) {
    const int ch = std::atoi(argv[3]);
    if (ch < 0 || ch > 5 || !IsNumber(argv[4])) return Usage();
    in["ch" + std::to_string(ch)] = what + ":" + argv[4];
  } else if (what == "junction" && argc == 4 && IsNumber(argv[3])) {
    in["junction"] = argv[3];
  } else if (what == "pulses" && argc == 5 && IsNumber(argv[4])) {
    const int k = std::atoi(argv[3]);
    if (k < 1 || k > 4) return BoardFail("io: counter 1..4");
    in["pulses" + std::to_string(k - 1)] = argv[4];
  } else if (what == "supply" && argc == 4) {
    in["supply"] = std::strcmp(argv[3], "on") == 0 ? "1" : "0";
  } else if (what == "set" && argc == 5) {
    in[argv[3]] = argv[4];
  } else {
    return Usage();
  }
  return WriteKeys(path, in) ? 0 : BoardFail("io: cannot write the inputs");
}
