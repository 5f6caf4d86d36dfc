// ladasm: assemble a ladder text into a ladder block image ("ladder.pgm"), or list
// the program of an image as text.
//   ladasm asm <program.txt> <ladder.pgm>
//   ladasm dis <ladder.pgm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

#include "tools/ladasm/ladasm.h"

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "asm") {
    std::ifstream in(argv[2]);
    if (!in) {
      std::fprintf(stderr, "ladasm: cannot read %s\n", argv[2]);
      return 1;
    }
    std::stringstream text;
    text << in.rdbuf();
    const LadAsmResult r = LadAsm_Assemble(text.str());
    if (!r.ok) {
      std::fprintf(stderr, "ladasm: %s: %s\n", argv[2], r.error.c_str());
      return 1;
    }
    const auto block = LadAsm_Block(r.words, r.compact);
    std::ofstream out(argv[3], std::ios::binary);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size()));
    if (!out) {
      std::fprintf(stderr, "ladasm: cannot write %s\n", argv[3]);
      return 1;
    }
    return 0;
  }
  if (argc == 3 && std::string(argv[1]) == "dis") {
    std::ifstream in(argv[2], std::ios::binary);
    std::vector<unsigned char> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (b.size() < 8) {
      std::fprintf(stderr, "ladasm: %s is not a ladder block\n", argv[2]);
      return 1;
    }
    uint32_t len = b[4] | (b[5] << 8) | (b[6] << 16) | (static_cast<uint32_t>(b[7]) << 24);
    if (len > b.size() - 8) {
      std::fprintf(stderr, "ladasm: %s is shorter than its header says\n", argv[2]);
      return 1;
    }
    if (LadAsm_Crc16(b.data() + 8, len) != (b[0] | (b[1] << 8)))
      std::fprintf(stderr, "ladasm: warning: CRC does not match\n");
    bool compact = false;
    uint32_t words = len / 2;
    if (len >= 9 && b[8 + len - 1] < 254) {
      const unsigned char* f = b.data() + 8 + len - 9;
      compact = (f[0] | (f[1] << 8)) & 0x8000;
      words = (len - 10) / 2;  // the trailer is not program
    }
    std::vector<uint16_t> w(words);
    for (uint32_t i = 0; i < words; ++i) w[i] = static_cast<uint16_t>(b[8 + 2 * i] | (b[9 + 2 * i] << 8));
    std::cout << LadAsm_Disassemble(w.data(), w.size(), compact);
    return 0;
  }
  std::fprintf(stderr, "usage: ladasm asm <program.txt> <ladder.pgm> | ladasm dis <ladder.pgm>\n");
  return 2;
}
