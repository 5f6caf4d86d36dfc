// Fuzz target: the stored files a start-up reads ("ladder.pgm", "config.pgm",
// the register images and their companions) through the loads and the block
// checks of the start-up (LoadProgram, AutoLoadRegisters, then nvram_init with
// its program and graphics checks).
//
// Input: records of {u8 file, u8 flags, u16 length (low first), bytes}. File
// (mod 8): ladder.pgm, config.pgm, autoreg.dta, bkpreg.dta, bbram.dta,
// saved.dat, oeminfo, retnreg.dta. Flags bit 0 on ladder.pgm and the register
// images: the bytes are the payload and the harness adds a header with the
// right CRC-16 and length (register images padded to their full size), so
// mutations get past the checks.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/crc16.h"
#include "core/hdisk.h"
#include "core/nvram.h"
#include "core/plc_regs.h"
#include "platform/board.h"
#include "platform/rootpath.h"

namespace {

std::string g_root;

void Once() {
  if (!g_root.empty()) return;
  char tmpl[] = "/dev/shm/storedfuzz.XXXXXX";
  char tmpl2[] = "/tmp/storedfuzz.XXXXXX";
  const char* dir = ::mkdtemp(tmpl);
  if (!dir) dir = ::mkdtemp(tmpl2);
  if (!dir) std::abort();
  g_root = dir;
  ::setenv("CONTROLLER_ROOT", dir, 1);
  Root_Reset();
  Board_Init();
  std::atexit([] { std::filesystem::remove_all(g_root); });
}

constexpr const char* kFiles[8] = {"ladder.pgm", "config.pgm", "autoreg.dta", "bkpreg.dta",
                                   "bbram.dta",  "saved.dat",  "oeminfo",     "retnreg.dta"};

void Write(u32 file, u8 flags, const u8* p, u32 n) {
  std::vector<u8> out;
  if ((flags & 1) && (file == 0 || file == 2 || file == 3)) {
    std::vector<u8> payload(p, p + n);
    if (file != 0) payload.resize(PLC_REG_SIZE, 0);
    out.resize(BLK_HDR);
    LE_Put16(out.data(), crc16(payload.data(), static_cast<u32>(payload.size())));
    LE_Put32(out.data() + 4, static_cast<u32>(payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
  } else {
    out.assign(p, p + n);
  }
  std::ofstream(Root_Path(std::string("/mnt/cfg/") + kFiles[file]), std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Once();
  for (const char* f : kFiles) ::unlink(Root_Path(std::string("/mnt/cfg/") + f).c_str());
  size_t pos = 0;
  while (pos + 4 <= size) {
    const u32 file = data[pos] % 8;
    const u8 flags = data[pos + 1];
    u32 n = data[pos + 2] | (data[pos + 3] << 8);
    pos += 4;
    if (n > size - pos) n = static_cast<u32>(size - pos);
    Write(file, flags, data + pos, n);
    pos += n;
  }
  std::memset(plc_reg, 0, PLC_REG_SIZE);
  fwload_set_def = 0;
  LoadProgram();
  AutoLoadRegisters();
  nvram_init(0, 0, 0);
  return 0;
}
