#include "iec/library/retain_carry.h"

#include <cstdio>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/nvram.h"
#include "core/plc_regs.h"

u8 copy_retain_tbl[RETAIN_BL_SIZE];

namespace {

constexpr u32 kCfgSize = RETAIN_BL_SIZE - BLK_HDR;
constexpr u32 kMatched = 1u << 24;

u32 Get32(const u8* p) { return LE_Get32(p); }
u32 SizeBits(const u8* rec) { return Get32(rec + 8) & 0xFFFFF; }

// The records that lie inside a configuration of `size` bytes.
u32 RecordCount(const u8* cfg, u32 size) {
  if (size < RETAIN_REC_FIRST) return 0;
  const u32 fit = (size - RETAIN_REC_FIRST) / RETAIN_REC_SIZE;
  const u32 n = LE_Get16(cfg + 2);
  return n < fit ? n : fit;
}
u8* Record(u8* cfg, u32 i) { return cfg + RETAIN_REC_FIRST + RETAIN_REC_SIZE * i; }

// The name of a record, or null when it does not end inside the configuration
// within the longest name a configuration may carry.
const char* Name(const u8* cfg, u32 size, const u8* rec) {
  const u32 off = Get32(rec);
  if (off >= size) return nullptr;
  const u32 n = size - off < RETAIN_NAME_MAX + 1 ? size - off : RETAIN_NAME_MAX + 1;
  return std::memchr(cfg + off, 0, n) ? reinterpret_cast<const char*>(cfg + off) : nullptr;
}

// Bit k of a variable at a bit reference: the bits run on from the reference's bit
// into the next bytes. Wrapping k within each byte instead would clear bits of the
// variable below in the first byte and miss the variable's own bits in the last.
void BitPlace(u32 ref, u32 k, u32* byte, u32* bit) {
  const u32 at = (ref & 7) + k;
  *byte = at / 8;
  *bit = at % 8;
}

}  // namespace

void CopyToRamRetain(const u8* regs, const u8* cfgBlock, u8* regsCopy, u8* cfgCopy) {
  std::memcpy(regsCopy, regs, PLC_REG_SIZE);
  std::memcpy(cfgCopy, cfgBlock, RETAIN_BL_SIZE);
}

void ResetVariable(const u8* rec) {
  const u32 ref = Get32(rec + 4), size = SizeBits(rec);
  if (size == 0) return;
  if (size % 8 == 0) {
    u8* p = PlcReg_Ptr(ref, size);
    if (p) std::memset(p, 0, size / 8);
    return;
  }
  u8* p = PlcReg_Ptr(ref, (ref & 7) + size);
  if (!p) return;
  for (u32 k = 0; k < size; ++k) {
    u32 byte, bit;
    BitPlace(ref, k, &byte, &bit);
    p[byte] = static_cast<u8>(p[byte] & off_mask[bit]);
  }
}

void ResetVariablesToZero() {
  u8* cfg = retain_tbl + BLK_HDR;
  for (u32 i = 0, n = RecordCount(cfg, kCfgSize); i < n; ++i) ResetVariable(Record(cfg, i));
}

int RetainVariableCheck(u8* cfg) {
  if (cfg[12] & 1) return 0;
  for (u32 i = 0, n = RecordCount(cfg, kCfgSize); i < n; ++i) ResetVariable(Record(cfg, i));
  return 1;
}

void UpdatePLCReg(const u8* newRec, const u8* oldRec) {
  const u32 to = Get32(newRec + 4), from = Get32(oldRec + 4);
  const u32 toSize = SizeBits(newRec), fromSize = SizeBits(oldRec);
  if (toSize % 8 == 0 && fromSize % 8 == 0 && toSize) {
    const u8* src = OldReg_Ptr(from, fromSize);
    u8* dst = PlcReg_Ptr(to, toSize);
    if (src && dst) std::memmove(dst, src, fromSize / 8);
    return;
  }
  const u8* src = OldReg_Ptr(from, (from & 7) + fromSize);
  u8* dst = PlcReg_Ptr(to, (to & 7) + fromSize);
  if (!src || !dst) return;
  for (u32 k = 0; k < fromSize; ++k) {
    u32 sb, sbit, db, dbit;
    BitPlace(from, k, &sb, &sbit);
    BitPlace(to, k, &db, &dbit);
    if ((src[sb] >> sbit) & 1)
      dst[db] = static_cast<u8>(dst[db] | on_mask[dbit]);
    else
      dst[db] = static_cast<u8>(dst[db] & off_mask[dbit]);
  }
}

bool RetainConfig_Check(const u8* cfg, u32 size, char* why, u32 whySize) {
  auto fail = [&](const char* text, u32 i) {
    if (why && whySize) std::snprintf(why, whySize, text, static_cast<unsigned>(i));
    return false;
  };
  const u32 n = size >= 4 ? LE_Get16(cfg + 2) : 0;
  if (n == 0) return true;
  if (size < RETAIN_REC_FIRST || n > (size - RETAIN_REC_FIRST) / RETAIN_REC_SIZE)
    return fail("%u variables do not fit the item", n);
  u64 bits = 0;
  for (u32 i = 0; i < n; ++i) {
    const u8* rec = cfg + RETAIN_REC_FIRST + RETAIN_REC_SIZE * i;
    if (!Name(cfg, size, rec)) return fail("the name of variable %u is not inside the item", i + 1);
    bits += SizeBits(rec);
  }
  // Clearing and carrying over go bit by bit: their work stays bounded.
  if (bits > RETAIN_TOTAL_BITS_MAX) return fail("the variables hold more than %u bits", RETAIN_TOTAL_BITS_MAX);
  return true;
}

void CheckRetainVariableNameMatch(u8* newCfg, u8* oldCfg, u32 newSize, u32 oldSize) {
  const u32 nNew = RecordCount(newCfg, newSize), nOld = RecordCount(oldCfg, oldSize);
  // Old records by name, in order: the first one not yet matched pairs with the next
  // new record of that name.
  std::unordered_map<std::string_view, std::vector<u32>> byName;
  for (u32 j = 0; j < nOld; ++j) {
    u8* old = Record(oldCfg, j);
    if (Get32(old + 8) & kMatched) continue;
    if (const char* oldName = Name(oldCfg, oldSize, old)) byName[oldName].push_back(j);
  }
  std::unordered_map<std::string_view, size_t> taken;
  for (u32 i = 0; i < nNew; ++i) {
    u8* rec = Record(newCfg, i);
    const char* name = Name(newCfg, newSize, rec);
    u8* match = nullptr;
    if (name) {
      const auto it = byName.find(name);
      size_t& next = taken[name];
      if (it != byName.end() && next < it->second.size()) match = Record(oldCfg, it->second[next++]);
    }
    if (!match) {
      ResetVariable(rec);
      continue;
    }
    LE_Put32(match + 8, Get32(match + 8) | kMatched);
    if (SizeBits(match) != SizeBits(rec))
      ResetVariable(rec);
    else if (Get32(match + 4) != Get32(rec + 4))
      UpdatePLCReg(rec, match);
  }
}
