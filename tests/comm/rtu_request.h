// A Modbus RTU request as a master on the line sends it, with the tests' own CRC (not
// the slave's), so a fault in the slave's CRC cannot hide in the request.
#pragma once

#include <vector>

#include "core/types.h"

namespace rtu_request {

using Frame = std::vector<u8>;

inline u16 Crc(const Frame& f) {
  u16 c = 0xFFFF;
  for (u8 b : f) {
    c ^= b;
    for (int i = 0; i < 8; ++i) c = (c & 1) ? static_cast<u16>((c >> 1) ^ 0xA001) : static_cast<u16>(c >> 1);
  }
  return c;
}

// Station 1, read one holding register at Modbus address 3000 + r: %R(r + 1).
inline Frame ReadRequest(u8 r) {
  Frame f{1, 3, 0x0B, static_cast<u8>(0xB8 + r), 0, 1};
  const u16 c = Crc(f);
  f.push_back(static_cast<u8>(c));
  f.push_back(static_cast<u8>(c >> 8));
  return f;
}

}  // namespace rtu_request
