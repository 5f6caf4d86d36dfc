#include "iec/library/retain_carry.h"

#include <cstring>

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

// The name of a record, or null when it does not end inside the configuration.
const char* Name(const u8* cfg, u32 size, const u8* rec) {
  const u32 off = Get32(rec);
  if (off >= size) return nullptr;
  return std::memchr(cfg + off, 0, size - off) ? reinterpret_cast<const char*>(cfg + off) : nullptr;
}

// Bit k of a variable at a bit reference: the bits run on from the reference's bit.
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

void CheckRetainVariableNameMatch(u8* newCfg, u8* oldCfg, u32 newSize, u32 oldSize) {
  const u32 nNew = RecordCount(newCfg, newSize), nOld = RecordCount(oldCfg, oldSize);
  for (u32 i = 0; i < nNew; ++i) {
    u8* rec = Record(newCfg, i);
    const char* name = Name(newCfg, newSize, rec);
    u8* match = nullptr;
    for (u32 j = 0; name && j < nOld && !match; ++j) {
      u8* old = Record(oldCfg, j);
      const char* oldName = Name(oldCfg, oldSize, old);
      if (!(Get32(old + 8) & kMatched) && oldName && std::strcmp(oldName, name) == 0) match = old;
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
