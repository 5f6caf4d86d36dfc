/*
 * Turns a model and a board identifier into a sign-on text and a short model string. The OEM code
 * in tinyImage[3] picks a table block, whose leading model word must match before its entries are
 * searched by board. Oem_GetSignon leaves the model string's position within that text in
 * OemModel1st and OemModelLen; Oem_GetModel runs this lookup first and then cuts the string out,
 * so both globals describe the latest lookup only.
 */
#include "platform/oem_info.h"

#include <cstring>

#include "platform/ocb.h"
#include "platform/system.h"

u8 OemModel1st = 0;
u8 OemModelLen = 9;

namespace {

constexpr u16 kBoards[OEM_ENTRIES] = {0x00FF, 0xAE0F, 0xA60F, 0xA00F, 0xA40F, 0xA20F,
                                      0x7F0E, 0xBF0E, 0x500F, 0x520F, 0xDF0E};
constexpr const char* kUnknown = "*Unknown*";
constexpr const char* kShort[OEM_ENTRIES] = {"VX100", "VX110", "VX120", "VX130", "VX140", "VX150",
                                             "VX160", "VX170", "VX180", "VX190", "VX200"};
constexpr const char* kLong[OEM_ENTRIES] = {"VARNEL VX-100-CTL", "VARNEL VX-110-CTL", "VARNEL VX-120-CTL",
                                            "VARNEL VX-130-CTL", "VARNEL VX-140-CTL", "VARNEL VX-150-CTL",
                                            "VARNEL VX-160-CTL", "VARNEL VX-170-CTL", "VARNEL VX-180-CTL",
                                            nullptr,             nullptr};

constexpr u32 Len(const char* s) {
  u32 n = 0;
  while (s[n]) ++n;
  return n;
}

constexpr void PutEntry(std::array<u8, OEM_BLOCKS * OEM_BLOCK_SIZE>& t, u32 b, u32 i, const char* name, u8 start,
                        u8 len) {
  // A block holds a two-byte model word and 11 entries of 24 bytes, 266 in all, so entry 1 of
  // block 0 starts at byte 26.
  const u32 base = b * OEM_BLOCK_SIZE + 2 + 24 * i;
  t[base] = static_cast<u8>(kBoards[i]);
  t[base + 1] = static_cast<u8>(kBoards[i] >> 8);
  for (u32 k = 0; k < 20; ++k) t[base + 2 + k] = k < Len(name) ? static_cast<u8>(name[k]) : 0;
  t[base + 22] = start;
  t[base + 23] = len;
}

constexpr std::array<u8, OEM_BLOCKS * OEM_BLOCK_SIZE> MakeTable() {
  std::array<u8, OEM_BLOCKS * OEM_BLOCK_SIZE> t{};
  for (u32 b = 0; b < OEM_BLOCKS; ++b) {
    const u16 model = (b == 1 || b == 2 || b == 3) ? 0x38 : 0x39;
    t[b * OEM_BLOCK_SIZE] = static_cast<u8>(model);
    t[b * OEM_BLOCK_SIZE + 1] = static_cast<u8>(model >> 8);
    for (u32 i = 0; i < OEM_ENTRIES; ++i) {
      if (b == 0 || (b == 4 && i < 9))
        PutEntry(t, b, i, kShort[i], 0, 5);
      else if (b == 5 && kLong[i])
        PutEntry(t, b, i, kLong[i], 7, 10);
      else
        PutEntry(t, b, i, kUnknown, 0, 9);
    }
  }
  return t;
}

}  // namespace

const std::array<u8, OEM_BLOCKS * OEM_BLOCK_SIZE> OemInfo = MakeTable();

u8 Oem_GetSignon(char* text, u16 model, u16 board) {
  // Preset for each failed lookup: the placeholder's nine characters are also its model string.
  std::strcpy(text, kUnknown);
  OemModel1st = 0;
  OemModelLen = 9;
  u32 code = tinyImage[3];
  if (code == 128)
    code = 5;
  else if (code > 5)
    return static_cast<u8>(std::strlen(text));
  const u8* block = &OemInfo[code * OEM_BLOCK_SIZE];
  if (LE_Get16(block) != model) return static_cast<u8>(std::strlen(text));
  for (u32 i = 0; i < OEM_ENTRIES; ++i) {
    const u8* e = block + 2 + 24 * i;
    if (LE_Get16(e) != board) continue;
    std::memcpy(text, e + 2, 20);
    text[20] = 0;
    OemModel1st = e[22];
    OemModelLen = e[23];
    break;
  }
  return static_cast<u8>(std::strlen(text));
}

// A long name's start 7 and length 10 skip its seven-character prefix and fill dest with ten
// characters and no terminator; a five-character short name gets its zero at dest[5].
void Oem_GetModel(u8* dest, u16 model, u16 board) {
  char text[21];
  Oem_GetSignon(text, model, board);
  u32 n = OemModelLen > 10 ? 10 : OemModelLen;
  if (OemModel1st + n > 20) n = OemModel1st < 20 ? 20 - OemModel1st : 0;
  std::memcpy(dest, text + OemModel1st, n);
  if (n < 10) dest[n] = 0;
}
