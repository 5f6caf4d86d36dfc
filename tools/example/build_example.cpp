// Builds the example user program as a program folder for `proglink download`:
// item-0.bin (ladder payload, from the assembler), item-5.bin (I/O configuration)
// and item-6.bin (network configuration).
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "tools/ladasm/ladasm.h"

namespace {
bool Write(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: build-example PROGRAM.lad OUTDIR\n");
    return 1;
  }
  std::ifstream in(argv[1]);
  if (!in) {
    std::fprintf(stderr, "build-example: cannot read %s\n", argv[1]);
    return 1;
  }
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const LadAsmResult r = LadAsm_Assemble(text);
  if (!r.ok) {
    std::fprintf(stderr, "build-example: %s\n", r.error.c_str());
    return 1;
  }
  const std::vector<uint8_t> block = LadAsm_Block(r.words, r.compact);
  const std::string dir = argv[2];
  ::mkdir(dir.c_str(), 0755);
  // The controller writes the 8-byte block header itself: only the payload travels.
  const bool ok = Write(dir + "/item-0.bin", std::vector<uint8_t>(block.begin() + 8, block.end())) &&
                  Write(dir + "/item-5.bin", std::vector<uint8_t>(12, 0)) &&
                  Write(dir + "/item-6.bin", std::vector<uint8_t>(34, 0));
  if (!ok) {
    std::fprintf(stderr, "build-example: cannot write into %s\n", dir.c_str());
    return 1;
  }
  return 0;
}
