// ladasm: assembles a ladder text into the ladder item that `proglink download`
// sends, or lists the program of a ladder item or stored "ladder.pgm" as text.
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "tools/ladasm/ladasm.h"

namespace {

const char kUsage[] =
    "usage: ladasm asm PROGRAM.lad OUT.bin   assemble; OUT.bin is the ladder item (item 0)\n"
    "                                        exactly as `proglink download` sends it\n"
    "       ladasm dis FILE                  list a ladder item, or a stored ladder.pgm\n"
    "                                        (with its 8-byte header), as text\n"
    "       ladasm --help\n"
    "The language: docs/ladder.md.\n"
    "exit codes: 0 ok, 1 the program or a file is wrong (the message says which), 2 usage\n";

int Usage(const char* what) {
  std::fprintf(stderr, "ladasm: %s (ladasm --help)\n", what);
  return 2;
}

uint32_t Le32(const std::string& b, size_t at) {
  return static_cast<uint8_t>(b[at]) | (static_cast<uint8_t>(b[at + 1]) << 8) |
         (static_cast<uint8_t>(b[at + 2]) << 16) | (static_cast<uint32_t>(static_cast<uint8_t>(b[at + 3])) << 24);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc < 2) return Usage("a command is needed: asm or dis");
  const std::string cmd = argv[1];
  std::string error, bytes;
  if (cmd == "asm") {
    if (argc != 4) return Usage("asm takes two arguments: PROGRAM.lad OUT.bin");
    if (!LadAsm_ReadFile(argv[2], &bytes, &error)) {
      std::fprintf(stderr, "ladasm: cannot read %s\n", error.c_str());
      return 1;
    }
    const LadAsmResult r = LadAsm_Assemble(bytes);
    if (!r.ok) {
      std::fprintf(stderr, "ladasm: %s: %s\n", argv[2], r.error.c_str());
      return 1;
    }
    if (!LadAsm_WriteFile(argv[3], LadAsm_Payload(r), &error)) {
      std::fprintf(stderr, "ladasm: cannot write %s\n", error.c_str());
      return 1;
    }
    return 0;
  }
  if (cmd == "dis") {
    if (argc != 3) return Usage("dis takes one argument: FILE");
    if (!LadAsm_ReadFile(argv[2], &bytes, &error)) {
      std::fprintf(stderr, "ladasm: cannot read %s\n", error.c_str());
      return 1;
    }
    const auto* b = reinterpret_cast<const uint8_t*>(bytes.data());
    size_t at = 0, len = bytes.size();
    // A stored block starts with its header: CRC-16, 0, payload length.
    if (bytes.size() >= 8 && Le32(bytes, 4) == bytes.size() - 8 && b[2] == 0 && b[3] == 0 &&
        LadAsm_Crc16(b + 8, bytes.size() - 8) == (b[0] | (b[1] << 8))) {
      at = 8;
      len = bytes.size() - 8;
    }
    if (len < 2 || len % 2) {
      std::fprintf(stderr, "ladasm: %s is not a ladder item: %zu bytes\n", argv[2], len);
      return 1;
    }
    bool compact = false;
    size_t words = len / 2;
    if (len >= 10 && b[at + len - 1] < 254) {
      const uint8_t* f = b + at + len - 9;
      compact = (f[0] | (f[1] << 8)) & 0x8000;
      words = (len - 10) / 2;  // the trailer is not program
    }
    std::vector<uint16_t> w(words);
    for (size_t i = 0; i < words; ++i) w[i] = static_cast<uint16_t>(b[at + 2 * i] | (b[at + 2 * i + 1] << 8));
    std::cout << LadAsm_Disassemble(w.data(), w.size(), compact);
    return 0;
  }
  return Usage(("unknown command \"" + cmd + "\"").c_str());
}
