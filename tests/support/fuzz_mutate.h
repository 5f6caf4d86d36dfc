// Pseudo-random edits of a seed input, for the replay drivers that run fuzz
// targets without libFuzzer.
#pragma once
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

#include "soak.h"

// One to eight edits of an input: a byte changed, inserted or removed.
inline void Fuzz_Mutate(std::vector<uint8_t>& in, std::mt19937& rng) {
  if (in.empty()) in.push_back(0);
  const int edits = 1 + static_cast<int>(rng() % 8);
  for (int e = 0; e < edits; ++e) {
    switch (rng() % 3) {
      case 0: in[rng() % in.size()] = static_cast<uint8_t>(rng()); break;
      case 1: in.insert(in.begin() + static_cast<long>(rng() % in.size()), static_cast<uint8_t>(rng())); break;
      default: if (in.size() > 2) in.erase(in.begin() + static_cast<long>(rng() % in.size())); break;
    }
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

// The body of a replay driver: every seed, then `runs` mutations of them; with
// `randomMax` > 0 every fourth input is instead up to that many random bytes.
// A tenth of the mutations unless soaking (every seed always).
inline int Fuzz_Replay(const std::vector<std::vector<uint8_t>>& seeds, int runs, uint32_t rngSeed,
                       size_t randomMax = 0) {
  runs = SoakCount(runs, runs / 10);
  std::mt19937 rng(rngSeed);
  for (const auto& s : seeds) LLVMFuzzerTestOneInput(s.data(), s.size());
  for (int r = 0; r < runs; ++r) {
    std::vector<uint8_t> in;
    if (randomMax > 0 && r % 4 == 0) {
      in.resize(rng() % randomMax);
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
