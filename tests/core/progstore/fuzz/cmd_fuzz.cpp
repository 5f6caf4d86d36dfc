// Fuzz target: frames from a host into the frame receiver and the command
// dispatch (download, upload, verify, registers, datagrams, ...).
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "core/command.h"
#include "core/main.h"
#include "core/nvram.h"
#include "core/plc_regs.h"
#include "core/vcomm.h"
#include "graphics/gdi.h"
#include "platform/board.h"
#include "platform/rootpath.h"
#include "platform/sci.h"
#include "platform/system.h"
#include "support/fuzz_reset.h"

namespace {

void Once() {
  static bool done = false;
  if (done) return;
  done = true;
  static char tmpl[] = "/tmp/cmdfuzz.XXXXXX";
  if (!::mkdtemp(tmpl)) std::abort();
  ::setenv("CONTROLLER_ROOT", tmpl, 1);
  std::atexit([] { std::filesystem::remove_all(tmpl); });
  Root_Reset();
  Board_Init();
  GDI_Init();
  pDC = GDI_GetDisplayDC();
}

// The input after its first byte is a list of frames, each: command code, data
// length (one byte; 255 then two more, low first), data. The harness adds the
// check byte, so mutated frames reach the handlers instead of failing the check;
// with bit 7 of the first byte clear every 16th frame keeps a wrong check byte.
std::vector<u8> Frames(const uint8_t* data, size_t size) {
  std::vector<u8> out;
  size_t pos = 1;
  u32 count = 0;
  while (pos < size) {
    const u8 code = data[pos++];
    u32 len = pos < size ? data[pos++] : 0;
    if (len == 255) {
      len = pos + 1 < size ? static_cast<u32>(data[pos] | (data[pos + 1] << 8)) : 0;
      pos += 2;
    }
    if (len > size - (pos < size ? pos : size)) len = static_cast<u32>(size - (pos < size ? pos : size));
    u32 sum = Cmd_Seed() + code;
    out.push_back(code);
    if (len > 254) {
      out.insert(out.end(), {0xFF, static_cast<u8>(len), static_cast<u8>(len >> 8)});
      sum += 0xFF + (len & 0xFF) + (len >> 8);
    } else {
      out.push_back(static_cast<u8>(len));
      sum += len;
    }
    for (u32 i = 0; i < len; ++i) {
      out.push_back(data[pos + i]);
      sum += data[pos + i];
    }
    pos += len;
    u8 check = static_cast<u8>(0x100 - (sum & 0xFF));
    if (!(data[0] & 0x80) && ++count % 16 == 0) check ^= 0x5A;
    out.push_back(check);
  }
  return out;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Once();
  std::memset(plc_reg, 0, PLC_REG_SIZE);
  std::memcpy(plc_reg + OFS_WATCHBAT, "WATCHBAT", 8);
  SR_Put(29, 1);
  SR_Put(137, 500);
  Vcomm_Lock = 0;
  Vcomm_Host = 0;
  Vcomm_Mode = 0;
  is_t5protocol = 0;
  SCI4_SetIntrcpt(3, 1);
  Cmd_Init(0);
  // The first byte picks the OEM seed (its low 7 bits); the frames arrive in
  // bursts the ring can hold.
  OemCode = size ? static_cast<u8>(data[0] & 0x7F) : 0;
  const std::vector<u8> stream = size ? Frames(data, size) : std::vector<u8>{};
  size_t pos = 0;
  int idle = 0;
  while ((pos < stream.size() || idle < 8) && idle < 64) {
    const size_t n = stream.size() - pos < 512 ? stream.size() - pos : 512;
    for (size_t i = 0; i < n; ++i) SCI4_StuffRx(3, stream[pos + i]);
    pos += n;
    // A warm reset (command 20, %SR34 = 0) ends the input.
    if (!Fuzz_UntilReset([] { Cmd_Check(); })) break;
    u8 b;
    while (SCI4_DrainTx(3, &b)) {
    }
    ++idle;
  }
  SCI4_SetIntrcpt(3, 0);
  return 0;
}
