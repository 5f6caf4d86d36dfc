// Without libFuzzer: runs every file of the seed corpus, then mutations of them,
// through the image fuzz target.
#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "support/fuzz_mutate.h"

// Supplies main for a fuzz target linked in from elsewhere: seeds are held in memory, fed
// unchanged, then fed as mutated copies. The target's return value is ignored, so a failure shows
// only when the process dies.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s CORPUS_DIR [MUTATIONS]\n", argv[0]);
    return 2;
  }
  const int runs = argc > 2 ? std::atoi(argv[2]) : 2000;
  std::vector<std::vector<uint8_t>> seeds;
  if (DIR* d = ::opendir(argv[1])) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream in(std::string(argv[1]) + "/" + e->d_name, std::ios::binary);
      seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    ::closedir(d);
  }
  // A directory that cannot be opened also ends here, as no seed was read.
  if (seeds.empty()) {
    std::fprintf(stderr, "no seeds in %s\n", argv[1]);
    return 1;
  }
  for (auto& s : seeds) LLVMFuzzerTestOneInput(s.data(), s.size());
  // The fixed seed repeats the same draws, though readdir's order decides which file an index
  // means.
  std::mt19937 rng(11);
  for (int r = 0; r < runs; ++r) {
    // A copy, so mutations never pile up in the seeds.
    std::vector<uint8_t> in = seeds[rng() % seeds.size()];
    // An empty seed file grows to one zero byte, so the mutator never starts from nothing.
    if (in.empty()) in.push_back(0);
    Fuzz_Mutate(in, rng);
    LLVMFuzzerTestOneInput(in.data(), in.size());
  }
  std::printf("%zu seeds and %d mutations replayed\n", seeds.size(), runs);
  return 0;
}
