// Little-endian fields of a block payload and numbers of the readable text, shared
// by the block converters. Writes grow the payload; reads past its end give 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tools/blocks/audio_block.h"

namespace blocks {

inline void Put16(Bytes& b, size_t at, uint32_t v) {
  if (b.size() < at + 2) b.resize(at + 2);
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
inline void Put32(Bytes& b, size_t at, uint32_t v) {
  if (b.size() < at + 4) b.resize(at + 4);
  for (int k = 0; k < 4; ++k) b[at + k] = static_cast<uint8_t>(v >> (8 * k));
}
inline uint32_t Get16(const Bytes& b, size_t at) { return at + 2 <= b.size() ? b[at] | (b[at + 1] << 8) : 0; }
inline uint32_t Get32(const Bytes& b, size_t at) {
  if (at + 4 > b.size()) return 0;
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

// A whole unsigned number, decimal, 0x hex or 0 octal; nothing may follow it.
inline bool Num(const std::string& s, uint32_t* v) {
  if (s.empty()) return false;
  char* end = nullptr;
  *v = static_cast<uint32_t>(std::strtoul(s.c_str(), &end, 0));
  return *end == 0;
}

}  // namespace blocks
