// ladasm: assembles a ladder text into the ladder item that `proglink download`
// sends, or lists the program of a ladder item or stored "ladder.pgm" as text.
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "ladder/instructions.h"
#include "tools/ladasm/ladasm.h"

namespace {

// Turns ladder text into a ladder item, or lists an item's program words as text, depending on the
// first argument. Assembly reads the source, assembles it and writes the payload; listing reads
// the file, drops a stored block's header if there is one, decodes the words and prints them to
// stdout. Errors go to stderr, and the exit code tells a usage mistake (2) from a wrong program or
// file (1).
const char kUsage[] =
    "usage: ladasm asm PROGRAM.lad OUT.bin   assemble; OUT.bin is the ladder item (item 0)\n"
    "                                        exactly as `proglink download` sends it; a\n"
    "                                        program without END is refused\n"
    "       ladasm dis FILE                  list a ladder item, or a stored ladder.pgm\n"
    "                                        (with its 8-byte header), as text; a file that\n"
    "                                        is text or holds no END is refused\n"
    "       ladasm --help\n"
    "The language: docs/ladder.md.\n"
    "exit codes: 0 ok, 1 the program or a file is wrong (the message says which), 2 usage\n";

int Usage(const char* what) {
  std::fprintf(stderr, "ladasm: %s (ladasm --help)\n", what);
  return 2;
}

// The bytes pass through uint8_t before shifting because char may be signed: 0xF0 would otherwise
// widen to a negative int and set the higher bits. The caller must make sure at + 3 lies inside b.
uint32_t Le32(const std::string& b, size_t at) {
  return static_cast<uint8_t>(b[at]) | (static_cast<uint8_t>(b[at + 1]) << 8) |
         (static_cast<uint8_t>(b[at + 2]) << 16) | (static_cast<uint32_t>(static_cast<uint8_t>(b[at + 3])) << 24);
}

// Printable text only (a ladder source, a listing, a note): what a ladder item never is,
// since its trailer holds zero bytes.
bool IsText(const std::string& b) {
  // An empty file does not count as text, so it goes on to the length check in main and is
  // reported there as 0 bytes.
  if (b.empty()) return false;
  for (unsigned char c : b)
    if (c != '\n' && c != '\r' && c != '\t' && (c < 32 || c > 126)) return false;
  return true;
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
    const LadAsmResult r = LadAsm_AssembleProgram(bytes);
    if (!r.ok) {
      std::fprintf(stderr, "ladasm: %s: %s\n", argv[2], r.error.c_str());
      return 1;
    }
    // Reached only after assembly succeeded, so a faulty source leaves an existing output file as
    // it was.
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
    if (IsText(bytes)) {
      std::fprintf(stderr, "ladasm: %s is text, not a ladder item (ladasm asm assembles ladder text)\n", argv[2]);
      return 1;
    }
    // at and len frame the payload: a 108-byte file with a matching header, whose length field
    // says 100, gives at = 8 and len = 100. When a header test fails, the whole file is taken as a
    // bare item.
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
    std::vector<uint16_t> w;
    Ladder_ItemWords(b + at, len, &w, &compact);
    if (!Ladder_HasEnd(w, compact)) {
      std::fprintf(stderr, "ladasm: %s is not a ladder item: no END instruction in its %zu words\n", argv[2], w.size());
      return 1;
    }
    std::cout << LadAsm_Disassemble(w.data(), w.size(), compact);
    return 0;
  }
  return Usage(("unknown command \"" + cmd + "\"").c_str());
}
