// libFuzzer target: arbitrary program words (and register contents) through the
// ladder engine. Byte 0: bit 0 compact operands, bits 1..2 extra scans; the rest is
// copied into the %R registers and is also the program.
#include <cstring>
#include <vector>

#include "core/nvram.h"
#include "core/plc_regs.h"
#include "ladder/logic.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const u8 flags = data[0];
  std::memset(plc_reg, 0, PLC_REG_SIZE);
  std::memset(old_reg, 0, PLC_REG_SIZE);
  const size_t n = size - 1;
  std::memcpy(plc_reg + 4032, data + 1, n < 4096 ? n : 4096);  // %R1 onward
  plc_reg[1024] = 0xFF;                                         // %I1..%I8 on

  static std::vector<u8> block;
  block.assign(8 + (n & ~size_t{1}), 0);
  const u32 len = static_cast<u32>(n & ~size_t{1});
  LE_Put32(block.data() + 4, len);
  std::memcpy(block.data() + 8, data + 1, len);
  NV_EditorFeatures = (flags & 1) ? 0x8000 : 0;
  S_Put(1, true);
  const int scans = 1 + ((flags >> 1) & 3);
  for (int s = 0; s < scans; ++s) LogicUpdate(reinterpret_cast<const u16*>(block.data() + 8));
  return 0;
}
