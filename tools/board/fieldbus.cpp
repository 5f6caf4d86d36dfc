// The field-bus slave module's master: the bytes it sends, whether it exchanges
// data, and what it receives (keys of the module's input and output files, see
// sim/iomod.h; the io subcommand writes and reads them).
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "tools/board/board.h"

namespace {

int Usage() {
  BoardFail("fieldbus SLOT send HEX | online on|off | read [run|station|sizes|out]");
  return 2;
}

int Io(std::initializer_list<const char*> args) {
  const char* argv[8] = {};
  int argc = 0;
  for (const char* a : args) argv[argc++] = a;
  return Cmd_Io(argc, const_cast<char**>(argv));
}

}  // namespace

int Cmd_Fieldbus(int argc, char** argv) {
  if (argc < 3 || (std::strcmp(argv[1], "0") != 0 && std::strcmp(argv[1], "1") != 0)) return Usage();
  const char* slot = argv[1];
  const std::string what = argv[2];
  if (what == "send" && argc == 4) {
    const std::string hex = argv[3];
    bool ok = !hex.empty() && hex.size() % 2 == 0 && hex.size() <= 2 * 236;
    for (char c : hex) ok = ok && std::isxdigit(static_cast<unsigned char>(c));
    if (!ok) return BoardFail("fieldbus: send takes whole bytes in hexadecimal, at most 236");
    return Io({"io", slot, "set", "fbin", hex.c_str()});
  }
  if (what == "online" && argc == 4) {
    const bool on = std::strcmp(argv[3], "on") == 0;
    if (!on && std::strcmp(argv[3], "off") != 0) return Usage();
    return Io({"io", slot, "set", "fbonline", on ? "1" : "0"});
  }
  if (what == "read" && argc <= 4) {
    if (argc == 3) {
      for (const char* k : {"fb_run", "fb_station", "fb_sizes", "fb_out"}) {
        std::printf("%s=", k + 3);
        std::fflush(stdout);
        if (Io({"io", slot, "read", k}) != 0) return 1;
      }
      return 0;
    }
    const std::string key = std::string("fb_") + argv[3];
    return Io({"io", slot, "read", key.c_str()});
  }
  return Usage();
}
