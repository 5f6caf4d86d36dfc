// Without libFuzzer: replays seed inputs and pseudo-random mutations of them.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "support/fuzz_mutate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {
std::vector<uint8_t> Seed(uint8_t kind, const std::string& text) {
  std::vector<uint8_t> v(4 + text.size());
  v[0] = kind;
  v[2] = 3;
  for (size_t i = 0; i < text.size(); ++i) v[4 + i] = static_cast<uint8_t>(text[i]);
  return v;
}
}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 1000;
  std::mt19937 rng(1);
  std::vector<std::vector<uint8_t>> seeds = {
      Seed(0, "1,2,3\r\n4,5,6\r\n7"),
      Seed(0, "\"a,b\",\"\"\"x\",  -70000 ,FF,1e300,\n\n,,,"),
      Seed(1, "10,20\r\n30,40\r\n50,60\r\n"),
      Seed(2, "stor \"A:\\LOG FILE\\X.CSV\""),
      Seed(2, "rnfr A:\\X.TXT B:\\Y.TXT"),
      Seed(2, "mkd Z:\\A\\B\\C"),
      Seed(3, std::string("\x01\x00\x0f\x05\x01\x00\x9a\x1e", 8) + std::string(76, '\0') +
                  std::string("\x04\x00\x00\x00\xff\xff\xff\xff\x02\x00\x00\x00\xab\xcd\x00\x00", 16)),
  };
  for (auto& s : seeds) LLVMFuzzerTestOneInput(s.data(), s.size());
  for (int r = 0; r < runs; ++r) {
    std::vector<uint8_t> in = seeds[rng() % seeds.size()];
    Fuzz_Mutate(in, rng);
    LLVMFuzzerTestOneInput(in.data(), in.size());
  }
  std::printf("%d inputs replayed\n", runs + static_cast<int>(seeds.size()));
  return 0;
}
