// Replays a fuzz corpus folder through the target without libFuzzer.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include "core/types.h"

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size);

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CORPUS_DIR\n", argv[0]);
    return 2;
  }
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator(argv[1])) {
    std::ifstream f(e.path(), std::ios::binary);
    std::vector<u8> d{std::istreambuf_iterator<char>(f), {}};
    // A crash or trap in the target ends the whole run, so the count printed below covers only
    // inputs that returned normally.
    LLVMFuzzerTestOneInput(d.data(), d.size());
    ++n;
  }
  std::printf("%d inputs replayed\n", n);
  // An empty folder is a failure, so a missing corpus cannot pass.
  return n > 0 ? 0 : 1;
}
