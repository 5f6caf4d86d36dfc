// Without libFuzzer: replays a few ladder texts and program images, mutations of
// them and random bytes through the target.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "support/fuzz_mutate.h"

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 2000;
  std::vector<std::vector<uint8_t>> seeds;
  for (const char* t : {".compact\nC %I1\nLD %R2\nLDK 1\nADD\nST %R2\nOUT %Q1\nEND\n",
                        ".full\nMOVK %T5, 1\nST %SR300\nOUT %M3\nLDKQ d:2.5\nEND\n",
                        ".compact\nl: C %S7\nSKIP e\nN2S %R60, %R1, 0, 0, 6, \"%d\"\ne: DROP\nJMP l\nEND\n"}) {
    const std::string s = t;
    seeds.emplace_back(s.begin(), s.end());
  }
  seeds.push_back({80, 0, 0, 0x80, 81, 0, 1, 0, 120, 0, 82, 0, 0x10, 0x80, 0xF0, 0x06, 0x10, 0x00, 9, 0});
  seeds.push_back({92, 0, 0x00, 0x80, 0x00, 0x10, 1, 0, 0x1F, 2, 0x02, 0, 9, 0});
  return Fuzz_Replay(seeds, runs, 11, 300);
}
