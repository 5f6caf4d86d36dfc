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
#include "tools/common/running_root.h"

namespace {

using Keys = std::map<std::string, std::string>;

// Slot "1" with ext ".in" becomes "/sim/io/slot1.in", which BoardPath then places under the root.
std::string SlotPath(const std::string& slot, const char* ext) { return BoardPath(("/sim/io/slot" + slot + ext).c_str()); }

// A missing file yields an empty map, the same as a file with no keys, so callers need no separate
// check for existence. When a key appears twice, the later line replaces the earlier one.
Keys ReadKeys(const std::string& path) {
  Keys k;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    // The split is at the first '=', so a value may itself contain one. Lines without '=' are
    // dropped and do not come back when the map is written out again.
    const size_t eq = line.find('=');
    if (eq != std::string::npos) k[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return k;
}

// Replaces the whole file with the keys given, so a caller must pass the ones it wants kept as
// well as the changed one. The mkdir results are ignored because the directories normally exist
// already; if they could not be made, opening the temporary file fails and the function returns
// false.
bool WriteKeys(const std::string& path, const Keys& k) {
  ::mkdir(BoardPath("/sim").c_str(), 0755);
  ::mkdir(BoardPath("/sim/io").c_str(), 0755);
  std::ostringstream out;
  for (const auto& [key, value] : k) out << key << "=" << value << "\n";
  // The temporary file lies beside the target, since rename cannot cross file systems and a reader
  // must never meet a half-written file. The process id keeps two board commands running at once
  // from sharing one temporary file.
  const std::string tmp = path + ".tmp" + std::to_string(::getpid());
  {
    std::ofstream f(tmp);
    f << out.str();
    if (!f) return false;
  }
  // A whole new file: the controller sees the change by its new identity.
  return std::rename(tmp.c_str(), path.c_str()) == 0;
}

// Accepts what strtod consumes to the last character: "4.5" and "-3" pass, "4mA" fails on the
// rest, and the empty string fails on the first test.
bool IsNumber(const char* s) {
  char* end = nullptr;
  std::strtod(s, &end);
  return *s && end && *end == 0;
}

// The modules whose digital inputs the board drives as pins (expander modules): the
// input points the controller takes from the slot and the highest pin.
struct PinModule {
  unsigned id;
  const char* name;
  int points, pins;
};
constexpr PinModule kPinModules[] = {
    {0x0100, "VQ210", 12, 12}, {0xA60F, "VQ220", 12, 12}, {0xA00F, "VQ230", 32, 12},
    {0xA40F, "VQ240", 32, 20}, {0xA20F, "VQ250", 32, 12},
};

// The module fitted in a slot (board.conf io_slotN=ID, the last line wins); 0xFF
// or no line: none.
unsigned SlotId(int slot) {
  std::ifstream in(BoardPath("/sim/board.conf"));
  std::string line, key = "io_slot" + std::to_string(slot) + "=";
  unsigned id = 0xFF;
  while (std::getline(in, line))
    if (line.compare(0, key.size(), key) == 0) id = static_cast<unsigned>(std::strtoul(line.c_str() + key.size(), nullptr, 0));
  // Both empty markers are folded into 0xFF, so callers compare against one value.
  return id == 0xFFFF ? 0xFF : id;
}

// Null means the id is not in the table, which includes the empty slot's 0xFF.
const PinModule* PinModuleOf(unsigned id) {
  for (const PinModule& m : kPinModules)
    if (m.id == id) return &m;
  return nullptr;
}

// The first %I a slot's inputs land in: the slots' points follow each other from
// %I1, each slot's count rounded up to whole bytes.
int FirstInput(int slot) {
  int first = 1;
  for (int s = 0; s < slot; ++s) {
    const PinModule* m = PinModuleOf(SlotId(s));
    // With 12 points in slot 0, (12 + 7) / 8 * 8 = 16, so slot 1 starts at %I17; with 32 points it
    // starts at %I33. A slot whose module is not in the table adds nothing.
    if (m) first += (m->points + 7) / 8 * 8;
  }
  return first;
}

// A mistake in the arguments: exit code 2, as board --help says.
int Usage() {
  BoardFail(
      "io SLOT pin N on|off | ma|v|mv|ohm CH VALUE | junction DEGC | pulses K COUNT | supply on|off |\n"
      "       set KEY VALUE | read [KEY]");
  return 2;
}

}  // namespace

// `read` prints from the slot's .out file; the other forms load the .in file, change one key in
// memory and write it all back. Cmd_Fieldbus calls this too, with an argv it builds itself, so the
// argument layout and the return codes matter to both.
int Cmd_Io(int argc, char** argv) {
  if (argc < 3 || (std::strcmp(argv[1], "0") != 0 && std::strcmp(argv[1], "1") != 0)) return Usage();
  const std::string slot = argv[1];
  const std::string what = argv[2];
  // Reading is handled before the check for a fitted module, so it depends only on the .out file.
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
  // The check at the top let only "0" or "1" through, so one digit is the whole number.
  const int slotNo = slot[0] - '0';
  const unsigned id = SlotId(slotNo);
  if (id == 0xFF) {
    // A root with no controller is most often the wrong root: that comes first.
    const std::string root = BoardPath("");
    const std::string none = RootController(root) == 0
                                 ? "no controller runs under " + root + " (start it with bash tools/start.sh), and "
                                 : "";
    std::fprintf(stderr,
                 "board: io: %sslot %d is empty: board.conf fits no module there (add io_slot%d=0xA20F, the analog and "
                 "pulse module, and start the controller again)\n",
                 none.c_str(), slotNo, slotNo);
    return 1;
  }
  // The existing keys are loaded first so that setting one input leaves the others as they were.
  Keys in = ReadKeys(path);
  std::string said;  // what changed, for the user
  if (what == "pin" && argc == 5) {
    char* end = nullptr;
    const long n = std::strtol(argv[3], &end, 10);
    const PinModule* m = PinModuleOf(id);
    if (!m) {
      std::fprintf(stderr, "board: io: the module in slot %d (0x%04X) has no input pins the board drives\n", slotNo, id);
      return 1;
    }
    // An empty argument parses as 0 and is refused by n < 1; trailing characters, as in "3x", are
    // refused by *end.
    if (*end || n < 1 || n > m->pins) {
      std::fprintf(stderr, "board: io: pin %s: the %s in slot %d has pins 1..%d (1..8 inputs, 9..12 high-speed inputs%s)\n",
                   argv[3], m->name, slotNo, m->pins, m->pins > 12 ? ", 13..20 the second bank" : "");
      return 2;
    }
    const bool on = std::strcmp(argv[4], "on") == 0 || std::strcmp(argv[4], "1") == 0;
    if (!on && std::strcmp(argv[4], "off") != 0 && std::strcmp(argv[4], "0") != 0) {
      std::fprintf(stderr, "board: io: pin %ld \"%s\": a pin is on or off (1 or 0)\n", n, argv[4]);
      return 2;
    }
    // Without a stored mask all pins start off. Base 0 lets strtoul read back the 0x form written
    // below.
    unsigned long pins = in.count("pins") ? std::strtoul(in["pins"].c_str(), nullptr, 0) : 0;
    // Pin n is bit n - 1: pin 3 on turns 0x0001 into 0x0005, and off turns it back into 0x0001.
    pins = on ? (pins | 1ul << (n - 1)) : (pins & ~(1ul << (n - 1)));
    char text[16];
    std::snprintf(text, sizeof text, "0x%04lX", pins);
    in["pins"] = text;
    // Pin 1 lands on the slot's first input, hence the - 1: pin 3 of slot 1 behind a 12-point
    // module is 17 + 3 - 1 = %I19.
    said = "slot " + slot + " pin " + std::to_string(n) + " " + (on ? "on" : "off") + ": feeds %I" +
           std::to_string(FirstInput(slotNo) + n - 1) + " (pins now " + text + ")";
  } else if ((what == "ma" || what == "v" || what == "mv" || what == "ohm") && argc == 5) {
    const int ch = std::atoi(argv[3]);
    if (ch < 0 || ch > 5 || !IsNumber(argv[4])) return Usage();
    // The unit is stored with the number, as in ch2=ma:12.5, so setting a channel again in another
    // unit replaces the earlier value.
    in["ch" + std::to_string(ch)] = what + ":" + argv[4];
    said = "slot " + slot + " channel " + std::to_string(ch) + " = " + argv[4] + " " + what +
           ": an analog input, read into %AI as the slot's I/O configuration ranges it (docs/io.md)";
  } else if (what == "junction" && argc == 4 && IsNumber(argv[3])) {
    in["junction"] = argv[3];
  } else if (what == "pulses" && argc == 5 && IsNumber(argv[4])) {
    const int k = std::atoi(argv[3]);
    if (k < 1 || k > 4) return BoardFail("io: counter 1..4");
    // Counters are 1..4 for the user but 0..3 in the file: counter 1 is stored as pulses0.
    in["pulses" + std::to_string(k - 1)] = argv[4];
  } else if (what == "supply" && argc == 4) {
    in["supply"] = std::strcmp(argv[3], "on") == 0 ? "1" : "0";
  } else if (what == "set" && argc == 5) {
    // The key and value go in as given, with no check here; Cmd_Fieldbus uses this form for fbin
    // and fbonline.
    in[argv[3]] = argv[4];
  } else {
    return Usage();
  }
  if (!WriteKeys(path, in)) return BoardFail("io: cannot write the inputs");
  // Branches that composed no message of their own get a general one, such as "slot 0 junction
  // set".
  if (said.empty()) said = "slot " + slot + " " + what + " set";
  std::printf("%s\n", said.c_str());
  return 0;
}
