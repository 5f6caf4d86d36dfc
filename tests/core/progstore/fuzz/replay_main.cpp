// Without libFuzzer: replays seed frames and pseudo-random inputs through the target.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "tools/proglink/link.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 2000;
  std::mt19937 rng(1);
  // Valid frames of every command code, then random mutations of them.
  std::vector<std::vector<uint8_t>> seeds;
  for (int code = 0; code <= 40; ++code) {
    std::vector<uint8_t> data{1, static_cast<uint8_t>(code % 35), 16, 0x00, 0x80, 1, 2, 3, 4, 5};
    std::vector<uint8_t> in{0};
    auto f = proglink::Link::Frame(0, static_cast<uint8_t>(code), data);
    in.insert(in.end(), f.begin(), f.end());
    auto d = proglink::Link::Frame(0, 0xFF, std::vector<uint8_t>(300, 0x41));
    in.insert(in.end(), d.begin(), d.end());
    seeds.push_back(in);
  }
  for (auto& s : seeds) LLVMFuzzerTestOneInput(s.data(), s.size());
  for (int r = 0; r < runs; ++r) {
    std::vector<uint8_t> in = seeds[rng() % seeds.size()];
    const int edits = 1 + static_cast<int>(rng() % 8);
    for (int e = 0; e < edits; ++e) {
      switch (rng() % 3) {
        case 0: in[rng() % in.size()] = static_cast<uint8_t>(rng()); break;
        case 1: in.insert(in.begin() + static_cast<long>(rng() % in.size()), static_cast<uint8_t>(rng())); break;
        default: if (in.size() > 2) in.erase(in.begin() + static_cast<long>(rng() % in.size())); break;
      }
    }
    LLVMFuzzerTestOneInput(in.data(), in.size());
  }
  std::printf("%d inputs replayed\n", runs + static_cast<int>(seeds.size()));
  return 0;
}
