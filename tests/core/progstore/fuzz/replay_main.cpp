// Without libFuzzer: replays seed frames and pseudo-random inputs through the target.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "support/fuzz_mutate.h"

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 2000;
  // Valid frames of every command code, then random mutations of them.
  std::vector<std::vector<uint8_t>> seeds;
  // Frames without their check byte (the target adds it): code, length, data.
  for (int code = 0; code <= 40; ++code) {
    std::vector<uint8_t> in{0x80, static_cast<uint8_t>(code), 10, 1, static_cast<uint8_t>(code % 35), 16, 0x00,
                            0x80, 1, 2, 3, 4, 5};
    in.insert(in.end(), {0xFF, 0xFF, 0x2C, 0x01});  // a long frame of 300 bytes
    in.insert(in.end(), 300, 0x41);
    seeds.push_back(in);
  }
  return Fuzz_Replay(seeds, runs, 1);
}
