// Without libFuzzer: replays seed inputs and pseudo-random mutations of them.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "support/fuzz_mutate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 2000;
  std::mt19937 rng(1);
  std::vector<std::vector<uint8_t>> seeds = {
      // a data frame, a remote frame, an extended one, an error frame from outside
      {0x23, 0x01, 0, 0, 8, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8},
      {0x23, 0x01, 0, 0x40, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
      {0x55, 0x44, 0x33, 0x9F, 12, 0, 0, 0, 9, 9, 9, 9, 9, 9, 9, 9},
      {0x44, 0, 0, 0x20, 8, 0, 0, 0, 0, 0x3F, 0, 0, 0, 0, 0, 0},
      // an IPv4 echo reply from 127.0.0.1
      {0x45, 0, 0, 28, 0, 0, 0, 0, 64, 1, 0, 0, 127, 0, 0, 1, 127, 0, 0, 1, 0, 0, 0, 0, 0x45, 0, 0, 0},
  };
  for (auto& s : seeds) LLVMFuzzerTestOneInput(s.data(), s.size());
  for (int r = 0; r < runs; ++r) {
    std::vector<uint8_t> in = seeds[rng() % seeds.size()];
    const int copies = static_cast<int>(rng() % 30);
    for (int c = 0; c < copies && in.size() < 16 * 40; ++c) in.insert(in.end(), in.begin(), in.begin() + 16);
    Fuzz_Mutate(in, rng);
    LLVMFuzzerTestOneInput(in.data(), in.size());
  }
  std::printf("%d inputs replayed\n", runs + static_cast<int>(seeds.size()));
  return 0;
}
