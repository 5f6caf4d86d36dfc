// Without libFuzzer: replays pseudo-random inputs (and mutations of a few
// well-formed ones) through the target.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "support/fuzz_mutate.h"

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 2000;
  std::vector<std::vector<uint8_t>> seeds;
  for (int fn : {1, 2, 3, 4, 5, 6, 15, 16, 7, 8}) {
    seeds.push_back({0, 0, 1, 0, 0, 0, 9, 1, static_cast<uint8_t>(fn), 0x0B, 0xB8, 0, 4, 8, 1, 2, 3, 4, 5, 6, 7, 8});
  }
  // A configuration block: identifier, length, address, netmask, then records.
  std::vector<uint8_t> cfg = {0, 0x00, 0xEF, 120, 0, 124, 0, 0, 0, 5, 1, 168, 192, 0, 255, 255, 255};
  for (uint32_t type : {0x20000000u, 0x01000000u, 0x08000000u, 0x00200000u, 0x80000000u, 0x40000000u}) {
    for (int b = 0; b < 4; ++b) cfg.push_back(static_cast<uint8_t>(type >> (8 * b)));
    for (int w = 0; w < 6; ++w) cfg.insert(cfg.end(), {3, 0x41, 0x42, 0x43});
  }
  seeds.push_back(cfg);
  return Fuzz_Replay(seeds, runs, 7, 600);
}
