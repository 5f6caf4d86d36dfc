/*
 * Builds the 256-entry table from the polynomial and folds data through it a byte at a time, so a
 * block can be summed in pieces by passing each result on.
 */
#include "core/crc16.h"

namespace {
constexpr std::array<u16, 256> MakeTable() {
  std::array<u16, 256> t{};
  for (u32 i = 0; i < 256; ++i) {
    u16 c = static_cast<u16>(i);
    for (int k = 0; k < 8; ++k) c = (c & 1) ? static_cast<u16>((c >> 1) ^ 0xA001) : static_cast<u16>(c >> 1);
    t[i] = c;
  }
  return t;
}
}  // namespace

const std::array<u16, 256> CrcTab = MakeTable();

u16 crc16_next(const void* data, u32 length, u16 crc) {
  const u8* p = static_cast<const u8*>(data);
  for (u32 i = 0; i < length; ++i) crc = static_cast<u16>(CrcTab[(crc ^ p[i]) & 0xFF] ^ (crc >> 8));
  return crc;
}

u16 crc16(const void* data, u32 length) { return crc16_next(data, length, 0xFFFF); }
