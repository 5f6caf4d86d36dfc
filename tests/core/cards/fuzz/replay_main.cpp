// Without libFuzzer: replays seed inputs and pseudo-random mutations of them.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "support/fuzz_mutate.h"

namespace {
// Builds seed inputs in the layout the fuzz target splits, with the reader in byte 0, options in
// bytes 1 to 3 and the payload from byte 4, then hands them to the shared replayer with a run
// count.
std::vector<uint8_t> Seed(uint8_t kind, const std::string& text) {
  std::vector<uint8_t> v(4 + text.size());
  v[0] = kind;
  // As the second option byte, 3 makes a row read ask for 1 + 3 % 130 = 4 values.
  v[2] = 3;
  for (size_t i = 0; i < text.size(); ++i) v[4 + i] = static_cast<uint8_t>(text[i]);
  return v;
}
}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 1000;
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
  return Fuzz_Replay(seeds, runs, 1);
}
