// Fixed-width integer names used across the firmware.
#pragma once
#include <cstddef>
#include <cstdint>

using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;
using i8 = std::int8_t;
using i16 = std::int16_t;
using i32 = std::int32_t;
using i64 = std::int64_t;

// Little-endian loads and stores for byte-exact records (files, downloads, wire).
inline u16 LE_Get16(const void* p) {
  // Read byte by byte, so p needs no alignment and the host's byte order does not matter: bytes 34
  // 12 give 0x1234.
  const u8* b = static_cast<const u8*>(p);
  return static_cast<u16>(b[0] | (b[1] << 8));
}
inline u32 LE_Get32(const void* p) {
  const u8* b = static_cast<const u8*>(p);
  // Each byte is widened before its shift: as an int, 0x80 or more shifted by 24 would reach the
  // sign bit.
  return static_cast<u32>(b[0]) | (static_cast<u32>(b[1]) << 8) | (static_cast<u32>(b[2]) << 16) |
         (static_cast<u32>(b[3]) << 24);
}
inline void LE_Put16(void* p, u16 v) {
  u8* b = static_cast<u8*>(p);
  b[0] = static_cast<u8>(v);
  b[1] = static_cast<u8>(v >> 8);
}
inline void LE_Put32(void* p, u32 v) {
  u8* b = static_cast<u8*>(p);
  // 0x12345678 is stored as 78 56 34 12.
  b[0] = static_cast<u8>(v);
  b[1] = static_cast<u8>(v >> 8);
  b[2] = static_cast<u8>(v >> 16);
  b[3] = static_cast<u8>(v >> 24);
}
