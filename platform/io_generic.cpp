// Generic modules: a memory-mapped module that describes itself in a 16-byte
// header (input and output bit and word counts, model name, bus speed).
#include <algorithm>
#include <cstring>

#include "core/plc_regs.h"
#include "platform/i2c_io.h"
#include "platform/iodriver.h"

namespace {
constexpr u32 kControl = 3;  // control byte: 1 serviced, 0 stopped
}

// Returns 1 for a type byte outside 0xE0 to 0xE7, 2 for a count over its limit, 0 for a usable
// header. A zeroed header fails the first test, so clearing genHdr is how io_get_gen_cfg makes
// later transfers skip the slot. 112 words are 224 bytes, which fit the 256-byte buffer in
// Gen_ReadInputs.
int Gen_CheckHeader(const u8* hdr) {
  if (hdr[1] < 0xE0 || hdr[1] > 0xE7) return 1;
  if (hdr[4] > 128 || hdr[5] > 112 || hdr[7] > 112) return 2;
  return 0;
}

// First point of a slot's share: slot 0 starts on %I1, %AI1, %Q1, %AQ1.
u32 Gen_BitAddress(u32 slot, int area) {
  // A slot's share is 256 bits in the bit areas and 4096 bits, or 256 words, in the word areas.
  // Slot 1 inputs start at 33 x 256 = 8448 and its analog inputs at 20480.
  switch (area) {
    case 0: return (slot + 32) * 256;
    case 1: return slot * 4096 + 16384;
    case 2: return (slot + 40) * 256;
    default: return slot * 4096 + 24576;
  }
}

int io_get_gen_cfg(u32 slot) {
  IoSlotState& s = io_tbl[slot & 1];
  const u16 id = io_ident[s.type].id;
  s.genBase = static_cast<u32>(id & 0x0E00) >> 1;
  // A provisional mode for reading the first two bytes. Once the type byte is known its low nibble
  // replaces the 2, so 0xE3 gives mode 0x304.
  s.genMode = 4 | (2 << 8);
  std::memset(s.genHdr, 0, sizeof s.genHdr);
  bool found = false;
  // A failed read and a type byte out of range both use up one of the ten tries.
  for (int tries = 0; tries < 10 && !found; ++tries) {
    if (I2C_read_mem(s.genHdr, s.genBase, 2, s.genMode) != 0) continue;
    found = s.genHdr[1] >= 0xE0 && s.genHdr[1] <= 0xE7;
  }
  if (!found) {
    std::memset(s.genHdr, 0, sizeof s.genHdr);
    return 1;
  }
  s.genMode = 4 | static_cast<u32>(s.genHdr[1] & 0x0F) << 8;
  if (I2C_read_mem(s.genHdr + 2, s.genBase + 2, 14, s.genMode) != 0 || Gen_CheckHeader(s.genHdr) != 0) {
    std::memset(s.genHdr, 0, sizeof s.genHdr);
    return 1;
  }
  return 0;
}

bool Gen_ReadInputs(u32 slot) {
  IoSlotState& s = io_tbl[slot & 1];
  const u8* h = s.genHdr;
  if (Gen_CheckHeader(h) != 0) return false;
  // Reads land here first, so a failed transfer leaves the registers with their previous contents.
  u8 buf[256];
  bool whole = true;
  // Rounds up to whole bytes: 9 bits take 2 bytes. A count of zero skips the read and does not
  // make the result false.
  const u32 inBytes = (std::min<u32>(h[4], 128) + 7) / 8;
  if (inBytes && I2C_read_mem(buf, s.genBase + 16, inBytes, s.genMode) == 0) {
    if (u8* p = PlcReg_Ptr(Gen_BitAddress(slot, 0), inBytes * 8)) std::memcpy(p, buf, inBytes);
  } else if (inBytes) {
    whole = false;
  }
  const u32 inWords = std::min<u32>(h[5], 112);
  if (inWords && I2C_read_mem(buf, s.genBase + 32, 2 * inWords, s.genMode) == 0) {
    if (u8* p = PlcReg_Ptr(Gen_BitAddress(slot, 1), inWords * 16)) std::memcpy(p, buf, 2 * inWords);
  } else if (inWords) {
    whole = false;
  }
  return whole;
}

void io_gen2xfer(u32 slot) {
  IoSlotState& s = io_tbl[slot & 1];
  const u8* h = s.genHdr;
  if (Gen_CheckHeader(h) != 0) return;
  u8 one = 1;
  I2C_write_mem(&one, s.genBase + kControl, 1, s.genMode);
  // The result is not used: outputs still go out after an input read has failed.
  Gen_ReadInputs(slot);
  if (h[6]) {
    const u32 outBytes = (std::max<u32>(std::min<u32>(h[4], 128), 1) + 7) / 8;
    if (const u8* p = PlcReg_Ptr(Gen_BitAddress(slot, 2), outBytes * 8)) I2C_write_mem(p, s.genBase + 16, outBytes, s.genMode);
  }
  const u32 outWords = std::min<u32>(h[7], 112);
  if (outWords) {
    if (const u8* p = PlcReg_Ptr(Gen_BitAddress(slot, 3), outWords * 16)) I2C_write_mem(p, s.genBase + 32, 2 * outWords, s.genMode);
  }
}
