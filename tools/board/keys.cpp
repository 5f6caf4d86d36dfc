// Keys: the key lines the shift register reads ("/sim/keys", raw mask, active keys set).
#include <cstdio>
#include <cstring>
#include <fstream>

#include "tools/board/board.h"

namespace {
struct KeyName {
  const char* name;
  unsigned raw;
};
// Raw line of each key as the board wires them.
constexpr KeyName kKeys[] = {{"sys", 32}, {"f1", 1}, {"f2", 2}, {"f3", 16}, {"f4", 8}, {"f5", 4}};
}  // namespace

int Cmd_Key(int argc, char** argv) {
  if (argc != 3) return BoardFail("key tap|press|release sys|f1..f5");
  const bool tap = std::strcmp(argv[1], "tap") == 0;
  const bool press = std::strcmp(argv[1], "press") == 0;
  if (!tap && !press && std::strcmp(argv[1], "release") != 0) return BoardFail("key: tap, press or release");
  unsigned raw = 0;
  for (const KeyName& k : kKeys) {
    if (std::strcmp(argv[2], k.name) == 0) raw = k.raw;
  }
  if (!raw) return BoardFail("key: unknown key (sys, f1..f5)");
  if (tap) {
    // Taps queue up as lines; the board holds each key down until the key scan saw
    // it, then lets go, in order.
    const std::string path = BoardPath("/sim/keys.tap");
    unsigned long serial = 0, last = 0, mask = 0;
    {
      std::ifstream in(path);
      while (in >> serial >> mask) last = serial;
    }
    std::ofstream out(path, std::ios::app);
    out << last + 1 << " " << raw << "\n";
    if (!out) return BoardFail("key: no simulated board under $CONTROLLER_ROOT");
    return 0;
  }
  const std::string path = BoardPath("/sim/keys");
  unsigned cur = 0;
  {
    std::ifstream in(path);
    if (!in) return BoardFail("key: no simulated board under $CONTROLLER_ROOT");
    in >> cur;
  }
  cur = press ? (cur | raw) : (cur & ~raw);
  std::ofstream(path, std::ios::trunc) << cur << "\n";
  return 0;
}
