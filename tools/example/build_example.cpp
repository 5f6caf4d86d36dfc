// Builds the example user program as a program folder for `proglink download`:
// item-0.bin (the ladder item, as `ladasm asm` writes it), item-5.bin (I/O
// configuration: the module slots as `iocfg` writes them, then the Ethernet blocks as
// `enetcfg build` writes them from network.txt: address, Modbus TCP server on port
// 502, EtherNet/IP adapter, EGD producer) and item-6.bin (CAN network configuration,
// all defaults).
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tools/ladasm/ladasm.h"

namespace {

const char kUsage[] =
    "usage: build-example PROGRAM.lad OUTDIR [SLOTS.bin [NETWORK.bin]]\n"
    "  writes OUTDIR/item-0.bin (the ladder), item-5.bin (the slots, then the network blocks) and item-6.bin\n"
    "exit codes: 0 written, 1 a file cannot be read or written or the ladder text is wrong, 2 usage\n";

}  // namespace

int main(int argc, char** argv) {
  std::string error;
  if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc < 3 || argc > 5) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  // The module slots come first in the block list, the Ethernet blocks follow them.
  std::vector<uint8_t> io;
  for (int i = 3; i < argc; ++i) {
    std::string blocks;
    if (!LadAsm_ReadFile(argv[i], &blocks, &error)) {
      std::fprintf(stderr, "build-example: cannot read %s\n", error.c_str());
      return 1;
    }
    io.insert(io.end(), blocks.begin(), blocks.end());
  }
  for (uint8_t x : {0, 0, 0xFF, 0xFF}) io.push_back(x);  // end of the block list
  std::string text;
  if (!LadAsm_ReadFile(argv[1], &text, &error)) {
    std::fprintf(stderr, "build-example: cannot read %s\n", error.c_str());
    return 1;
  }
  const LadAsmResult r = LadAsm_Assemble(text);
  if (!r.ok) {
    std::fprintf(stderr, "build-example: %s\n", r.error.c_str());
    return 1;
  }
  const std::string dir = argv[2];
  ::mkdir(dir.c_str(), 0755);
  const bool ok = LadAsm_WriteFile(dir + "/item-0.bin", LadAsm_Payload(r), &error) &&
                  LadAsm_WriteFile(dir + "/item-5.bin", io, &error) &&
                  LadAsm_WriteFile(dir + "/item-6.bin", std::vector<uint8_t>(34, 0), &error);
  if (!ok) {
    std::fprintf(stderr, "build-example: cannot write %s\n", error.c_str());
    return 1;
  }
  return 0;
}
