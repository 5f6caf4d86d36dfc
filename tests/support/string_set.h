// The string block for the tests: one set of byte texts, each behind its line
// count and ended by a zero, handed to the string manager.
#pragma once
#include <cstring>
#include <string>
#include <vector>

#include "core/nvram.h"
#include "hmi/strmgr.h"

// Returns the offset of each text's first character (its line count sits in front).
inline std::vector<u32> StringSet_Install(const std::vector<std::string>& texts) {
  std::string set;
  std::vector<u32> at;
  for (const auto& t : texts) {
    at.push_back(static_cast<u32>(set.size() + 1));
    u8 lines = 1;
    for (char c : t) lines = static_cast<u8>(lines + (static_cast<u8>(c) < 4));
    set += static_cast<char>(lines);
    set += t;
    set += '\0';
  }
  // Block: header (CRC, 0, length), then the set count and the set.
  const u32 len = static_cast<u32>(4 + set.size());
  std::memset(string_table_bl, 0, BLK_HDR + len + 8);
  LE_Put32(string_table_bl + 4, len);
  LE_Put32(string_table_bl + BLK_HDR, 1);
  std::memcpy(string_table_bl + BLK_HDR + 4, set.data(), set.size());
  STR_Init(0, 1);
  return at;
}
