// Modbus serial frames as a master writes them: RTU with its CRC, ASCII with its LRC.
#pragma once
#include <string>
#include <vector>

#include "core/crc16.h"

inline std::vector<u8> Rtu(std::vector<u8> f) {
  const u16 c = crc16(f.data(), static_cast<u32>(f.size()));
  f.push_back(static_cast<u8>(c));
  f.push_back(static_cast<u8>(c >> 8));
  return f;
}

// lrcDelta spoils the check by that much.
inline std::string Ascii(const std::vector<u8>& f, int lrcDelta = 0) {
  static const char* hex = "0123456789ABCDEF";
  std::string s = ":";
  u8 sum = 0;
  for (u8 b : f) {
    s += hex[b >> 4];
    s += hex[b & 15];
    sum = static_cast<u8>(sum + b);
  }
  const u8 lrc = static_cast<u8>(-sum + lrcDelta);
  s += hex[lrc >> 4];
  s += hex[lrc & 15];
  return s + "\r\n";
}
