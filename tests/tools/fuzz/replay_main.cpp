// Without libFuzzer: replays a few ladder texts and program images, mutations of
// them and random bytes through the target.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "support/fuzz_mutate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 2000;
  std::mt19937 rng(11);
  std::vector<std::vector<uint8_t>> seeds;
  for (const char* t : {".compact\nC %I1\nLD %R2\nLDK 1\nADD\nST %R2\nOUT %Q1\nEND\n",
                        ".full\nMOVK %T5, 1\nST %SR300\nOUT %M3\nLDKQ d:2.5\nEND\n",
                        ".compact\nl: C %S7\nSKIP e\nN2S %R60, %R1, 0, 0, 6, \"%d\"\ne: DROP\nJMP l\nEND\n"}) {
    const std::string s = t;
    seeds.emplace_back(s.begin(), s.end());
  }
  seeds.push_back({80, 0, 0, 0x80, 81, 0, 1, 0, 120, 0, 82, 0, 0x10, 0x80, 0xF0, 0x06, 0x10, 0x00, 9, 0});
  seeds.push_back({92, 0, 0x00, 0x80, 0x00, 0x10, 1, 0, 0x1F, 2, 0x02, 0, 9, 0});
  for (auto& s : seeds) LLVMFuzzerTestOneInput(s.data(), s.size());
  for (int r = 0; r < runs; ++r) {
    std::vector<uint8_t> in;
    if (r % 4 == 0) {
      in.resize(rng() % 300);
      for (auto& b : in) b = static_cast<uint8_t>(rng());
    } else {
      in = seeds[rng() % seeds.size()];
      Fuzz_Mutate(in, rng);
    }
    LLVMFuzzerTestOneInput(in.data(), in.size());
  }
  std::printf("%d inputs replayed\n", runs + static_cast<int>(seeds.size()));
  return 0;
}
