// Builds the example user program as a program folder for `proglink download`:
// item-0.bin (the ladder item, as `ladasm asm` writes it), item-5.bin (I/O
// configuration: the module slots as `iocfg` writes them, then the Ethernet port's
// settings: address, Modbus TCP server on port 502, EtherNet/IP adapter, EGD producer) and item-6.bin (CAN network
// configuration, all defaults).
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tools/ladasm/ladasm.h"

namespace {

void Put32(std::vector<uint8_t>& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The first Ethernet port's block in the I/O configuration's block list: identifier
// 0xEF00 and length, block length, address, mask, then the general settings record.
// Its flags word leaves every service on, the Modbus TCP server on port 502 and the
// EtherNet/IP adapter with it, but the controller's own HTTP server: port 80 is the
// web HMI server's.
std::vector<uint8_t> IoConfigWithEthernet() {
  std::vector<uint8_t> b;
  Put32(b, 0);                 // identifier and length, filled below
  Put32(b, 0);                 // block length
  Put32(b, 0xC0A80105);        // 192.168.1.5 (inside the controller's own network namespace)
  Put32(b, 0xFFFFFF00);        // 255.255.255.0
  Put32(b, 0x20000000u);       // general settings record
  Put32(b, 0);
  Put32(b, 256);               // flags: Modbus TCP not inhibited (bit 3 clear), own HTTP off (bit 8)
  Put32(b, 0);                 // gateway
  for (int i = 0; i < 6; ++i) Put32(b, 0);  // no identity, status or address registers
  Put32(b, 0);                 // the word after the record
  // The EtherNet/IP adapter's assemblies: the produced one (instance 101) carries
  // %R1..%R16 (scan count, blink count, ...), the consumed one (100) lands in
  // %R701..%R716, the connection status word in %R720.
  auto eip = [&b](uint32_t type, uint32_t reg, uint32_t bytes) {
    Put32(b, type);
    for (int i = 0; i < 4; ++i) Put32(b, 0);
    Put32(b, reg);
    Put32(b, bytes);
    Put32(b, 0);  // the word after the record
  };
  const uint32_t R = 32768;  // bit address of %R1
  eip(0x10000002u, R, 32);
  eip(0x10000000u, R + 16 * 700, 32);
  eip(0x30000000u, R + 16 * 719, 2);
  // An EGD producer: exchange 1, %R1..%R8 every 20 ms to group 5 (224.0.7.5),
  // its status word in %R721.
  for (uint32_t w : {0x80000003u, 1u, 5u, 20u, 0u, R, 16u, R + 16 * 720, 0x8001u, 0u, 0u}) Put32(b, w);
  Put32(b, 0);                 // end of records
  const uint32_t len = static_cast<uint32_t>(b.size() - 4);
  b[0] = 0x00;
  b[1] = 0xEF;
  b[2] = static_cast<uint8_t>(len);
  b[3] = static_cast<uint8_t>(len >> 8);
  const uint32_t total = static_cast<uint32_t>(b.size());
  for (int i = 0; i < 4; ++i) b[4 + i] = static_cast<uint8_t>(total >> (8 * i));
  for (uint8_t x : {0, 0, 0xFF, 0xFF}) b.push_back(x);  // end of the block list
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  std::string error;
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: build-example PROGRAM.lad OUTDIR [SLOTS.bin]\n");
    return 1;
  }
  // The module slots come first in the block list; the Ethernet block follows them.
  std::vector<uint8_t> io;
  if (argc == 4) {
    std::string slots;
    if (!LadAsm_ReadFile(argv[3], &slots, &error)) {
      std::fprintf(stderr, "build-example: cannot read %s\n", error.c_str());
      return 1;
    }
    io.assign(slots.begin(), slots.end());
  }
  const std::vector<uint8_t> ethernet = IoConfigWithEthernet();
  io.insert(io.end(), ethernet.begin(), ethernet.end());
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
