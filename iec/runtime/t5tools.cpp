#include "iec/runtime/t5tools.h"

#include "iec/runtime/t5vm.h"
#include "iec/runtime/t5vmstr.h"

namespace {

struct Cls {
  u32 section, width;
  u8 bit;
};
// Data class of the code image to its table; false outside the table.
bool ClassOf(u32 cls, Cls* c) {
  switch (cls) {
    case 1: case 10: case 14: *c = {T5S_D8, 1, 0x01}; return true;
    case 11: case 15: *c = {T5S_D16, 2, 0x02}; return true;
    case 2: case 3: case 16: *c = {T5S_D32, 4, 0x04}; return true;
    case 12: case 13: case 17: *c = {T5S_D64, 8, 0x08}; return true;
    case 4: *c = {T5S_TIME, 4, 0x10}; return true;
    case 5: *c = {T5S_STRPTR, 0, 0x20}; return true;
    default: return false;
  }
}
u32 Count(u8* db, u32 s) { return T5_Get16(T5VM_Rec(db, s) + 14); }
bool HasCT(u8* db) { return T5VM_SectionSize(T5VM_Rec(db, T5S_CT)) != 0; }
// CT base + the offset held in D32[index], when it leaves room for `len` bytes.
u8* InCT(u8* db, u32 index, u32 len) {
  if (index >= Count(db, T5S_D32)) return nullptr;
  const u64 off = T5_Get32(T5VM_Section(db, T5S_D32) + 4 * index);
  return off + len <= T5VM_SectionSize(T5VM_Rec(db, T5S_CT)) ? T5VM_Section(db, T5S_CT) + off : nullptr;
}

}  // namespace

u8* T5Tools_GetAnyParam(u8* db, u32 cls, u32 index, u8* locked, u32* size) {
  Cls c;
  if (!ClassOf(cls, &c) || index >= Count(db, c.section)) return nullptr;
  u8* p = c.width ? T5VM_Section(db, c.section) + c.width * index : T5VMStr_Get(db, index);
  if (!p) return nullptr;
  if (locked) *locked = index < Count(db, T5S_LOCK) && (T5VM_Section(db, T5S_LOCK)[index] & c.bit) ? 1 : 0;
  if (size) *size = c.width ? c.width : p[0] + 3u;
  return p;
}

u8* T5Tools_GetAnyArray(u8* db, u32 cls, u32 index) {
  if (HasCT(db)) return InCT(db, index, 1);
  return T5Tools_GetAnyParam(db, cls, index, nullptr, nullptr);
}
u8* T5Tools_GetD8Array(u8* db, u32 index) { return T5Tools_GetAnyArray(db, 1, index); }
u8* T5Tools_GetD16Array(u8* db, u32 index) { return T5Tools_GetAnyArray(db, 11, index); }
u8* T5Tools_GetD32Array(u8* db, u32 index) { return T5Tools_GetAnyArray(db, 2, index); }
u8* T5Tools_GetD64Array(u8* db, u32 index) { return T5Tools_GetAnyArray(db, 12, index); }
u8* T5Tools_GetTimeArray(u8* db, u32 index) { return T5Tools_GetAnyArray(db, 4, index); }

u8* T5Tools_GetStringArray(u8* db, u32 index, u32* inCT) {
  if (HasCT(db)) {
    if (inCT) *inCT = 1;
    return InCT(db, index, 3);
  }
  if (inCT) *inCT = 0;
  return index < Count(db, T5S_STRPTR) ? T5VM_Section(db, T5S_STRPTR) + 4 * index : nullptr;
}

u8* T5Tools_GetCTParam(u8* db, u32 index) { return HasCT(db) ? InCT(db, index, 1) : nullptr; }

u16 T5Tools_Crc16(const u8* bytes, u32 length) {
  u16 crc = 0xFFFF;
  if (length > 65535) length = 65535;
  for (u32 i = 0; i < length; ++i) {
    crc ^= bytes[i];
    for (int b = 0; b < 8; ++b) crc = (crc & 1) ? static_cast<u16>((crc >> 1) ^ 0xA001) : static_cast<u16>(crc >> 1);
  }
  return crc;
}

u32 T5Asi_Init(u8*) { return 0; }
u32 T5Asi_IsHWOpen(u8*) { return 0; }
void T5Asi_Exchange(u8*) {}
void T5Asi_Exit(u8*) {}
void T5Asi_ReadConfig(u8*) {}
void T5Asi_ApplyConfig(u8*) {}
u32 T5Asi_ReadPP(u8*, u32, u32) { return 0; }
u32 T5Asi_WritePP(u8*, u32, u32, u32) { return 0; }
u32 T5Asi_SendParameter(u8*, u32, u32, u32) { return 0; }
u32 T5Asi_ReadPI(u8*, u32, u32) { return 0; }
u32 T5Asi_StorePI(u8*, u32) { return 0; }
