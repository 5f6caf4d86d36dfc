// Stored pictures for the picture classes' tests: written into the bitmap set
// as a download leaves them (packing type 6 bytes before the data, the stored
// length 4 before it), with the slot's downloaded length in the directory.
#pragma once
#include <cstring>
#include <vector>

#include "core/nvram.h"
#include "core/pgm.h"
#include "core/types.h"

// Empties the set and its directory; the program's bitmaps point at it.
inline void Pictures_Reset() {
  std::memset(ram_map_tbl, 0, BMP_MAP_SIZE);
  std::memset(bmp_table, 0, BMP_SLOT_SIZE);
  pPGM_Bitmaps = bmp_table;
}

// Appends a picture to slot 0 at byte `at` (its header goes at at - 6) and grows
// the slot's length to its end; returns the offset of its data.
inline u32 Pictures_Put(u32 at, u8 type, const std::vector<u8>& data, u32 stored = 0xFFFFFFFF) {
  u8* p = bmp_table + at;
  p[-6] = type;
  p[-5] = 0;
  LE_Put32(p - 4, stored == 0xFFFFFFFF ? static_cast<u32>(data.size()) : stored);
  std::memcpy(p, data.data(), data.size());
  const u32 end = at + static_cast<u32>(data.size());
  if (LE_Get32(ram_map_tbl + 4) < end) LE_Put32(ram_map_tbl + 4, end);
  return at;
}

// A plain 16-bit picture of one colour.
inline std::vector<u8> Pictures_Flat(u32 w, u32 h, u16 colour) {
  std::vector<u8> b(2 * w * h);
  for (u32 i = 0; i < w * h; ++i) LE_Put16(&b[2 * i], colour);
  return b;
}
