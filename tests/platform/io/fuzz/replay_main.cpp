// Without libFuzzer: replays seed inputs and pseudo-random mutations of them.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "support/fuzz_mutate.h"

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 2000;
  std::vector<std::vector<uint8_t>> seeds = {
      // calibration: identify, read, enter, write two pairs, gains, offsets, an overlong length byte
      {0, 3, 1, 0, 0},
      {0, 3, 1, 0, 1},
      {0, 10, 1, 0, 2, 2, 25, 0, 0, 0, 0, 0},
      {0, 14, 1, 0, 3, 0, 3, 0, 0, 0, 0x34, 0x12, 0xFE, 0xFF, 0x00, 0x40, 0, 0},
      {0, 3, 1, 0, 14},
      {0, 3, 1, 0, 15},
      {0, 200, 1, 0, 3, 0, 0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3, 4, 5, 6, 7, 8},
      // generic module: a good header with inputs, one with counts at their limits
      {1, 0, 0xE7, 0, 0, 8, 1, 0, 0, 'G', 'E', 'N', '0', '1', ' ', 0, 0, 0xA5},
      {1, 0, 0xE2, 0, 0, 128, 112, 1, 3, 'N', 'A', 'M', 'E', 'X', 'Y', 0, 0},
  };
  return Fuzz_Replay(seeds, runs, 1);
}
