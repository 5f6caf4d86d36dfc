// Pseudo-random edits of a seed input, for the replay drivers that run fuzz
// targets without libFuzzer.
#pragma once
#include <cstdint>
#include <random>
#include <vector>

// One to eight edits of a non-empty input: a byte changed, inserted or removed.
inline void Fuzz_Mutate(std::vector<uint8_t>& in, std::mt19937& rng) {
  const int edits = 1 + static_cast<int>(rng() % 8);
  for (int e = 0; e < edits; ++e) {
    switch (rng() % 3) {
      case 0: in[rng() % in.size()] = static_cast<uint8_t>(rng()); break;
      case 1: in.insert(in.begin() + static_cast<long>(rng() % in.size()), static_cast<uint8_t>(rng())); break;
      default: if (in.size() > 2) in.erase(in.begin() + static_cast<long>(rng() % in.size())); break;
    }
  }
}
