/*
 * Resolves a data class and index to an address in the VM database, computes a CRC, and moves AS-i
 * values between variables and master images. T5VMAsi_Open and T5VMAsi_HotStart check the
 * configuration with ParseCfg, and AsiBuild resolves every entry once into a fixed-size record.
 * T5VMAsi_Exchange then works from those records alone, never from the configuration. They hold
 * offsets instead of pointers, and each offset is checked again before use. The driver hooks do
 * nothing and report success, so binding and exchange still run their full course.
 */
#include "iec/runtime/t5tools.h"

#include "iec/runtime/t5vm.h"
#include "iec/runtime/t5vmstr.h"

#include <cstring>
#include <vector>

namespace {

struct Cls {
  // A width of 0 marks strings, whose size differs from one variable to the next; `bit` is the
  // class's flag in the lock byte of the same index.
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
// The u16 at offset 14 is the allocated count, not the count in use at offset 12, so indexes above
// those in use still resolve.
u32 Count(u8* db, u32 s) { return T5_Get16(T5VM_Rec(db, s) + 14); }
bool HasCT(u8* db) { return T5VM_SectionSize(T5VM_Rec(db, T5S_CT)) != 0; }
// CT base + the offset held in D32[index], when it leaves room for `len` bytes.
u8* InCT(u8* db, u32 index, u32 len) {
  if (index >= Count(db, T5S_D32)) return nullptr;
  // The offset is widened to 64 bits so that adding `len` cannot wrap: 0xFFFFFFFF + 1 stays above
  // any section size and gives null.
  const u64 off = T5_Get32(T5VM_Section(db, T5S_D32) + 4 * index);
  return off + len <= T5VM_SectionSize(T5VM_Rec(db, T5S_CT)) ? T5VM_Section(db, T5S_CT) + off : nullptr;
}

}  // namespace

u8* T5Tools_GetAnyParam(u8* db, u32 cls, u32 index, u8* locked, u32* size) {
  Cls c;
  if (!ClassOf(cls, &c) || index >= Count(db, c.section)) return nullptr;
  u8* p = c.width ? T5VM_Section(db, c.section) + c.width * index : T5VMStr_Get(db, index);
  if (!p) return nullptr;
  // The lock section may have fewer entries than the class; an index beyond it reads as unlocked.
  if (locked) *locked = index < Count(db, T5S_LOCK) && (T5VM_Section(db, T5S_LOCK)[index] & c.bit) ? 1 : 0;
  // A string takes its capacity byte plus 3: the capacity, the current length, the text and a
  // terminator. A capacity of 20 gives 23 bytes.
  if (size) *size = c.width ? c.width : p[0] + 3u;
  return p;
}

u8* T5Tools_GetAnyArray(u8* db, u32 cls, u32 index) {
  // With a CT section `cls` plays no part: `index` names a 32-bit variable whose value is the
  // array's offset in CT. Only the first byte is checked to lie inside, so the caller has to bound
  // the rest of the array.
  if (HasCT(db)) return InCT(db, index, 1);
  return T5Tools_GetAnyParam(db, cls, index, nullptr, nullptr);
}
u8* T5Tools_GetD8Array(u8* db, u32 index) { return T5Tools_GetAnyArray(db, 1, index); }
u8* T5Tools_GetD16Array(u8* db, u32 index) { return T5Tools_GetAnyArray(db, 11, index); }
u8* T5Tools_GetD32Array(u8* db, u32 index) { return T5Tools_GetAnyArray(db, 2, index); }
u8* T5Tools_GetD64Array(u8* db, u32 index) { return T5Tools_GetAnyArray(db, 12, index); }
u8* T5Tools_GetTimeArray(u8* db, u32 index) { return T5Tools_GetAnyArray(db, 4, index); }

// The result has two meanings, told apart by `inCT`: 1 means the address of string data in CT, 0
// the address of the string's 4-byte slot in the pointer table. `inCT` is set even when the result
// is null.
u8* T5Tools_GetStringArray(u8* db, u32 index, u32* inCT) {
  if (HasCT(db)) {
    if (inCT) *inCT = 1;
    return InCT(db, index, 3);
  }
  if (inCT) *inCT = 0;
  return index < Count(db, T5S_STRPTR) ? T5VM_Section(db, T5S_STRPTR) + 4 * index : nullptr;
}

u8* T5Tools_GetCTParam(u8* db, u32 index) { return HasCT(db) ? InCT(db, index, 1) : nullptr; }

// This is the CRC-16 used by Modbus, bit-reflected with polynomial 0xA001. Empty input returns the
// start value 0xFFFF, and the text "123456789" gives 0x4B37. Bytes beyond the first 65535 are not
// counted.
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
// Zero means not open, so T5VMAsi_HotStart calls T5Asi_Init each time.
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

// The board's I/O layer has nothing to do; its two state pointers stay null.
u32 T5Ios_GetMemorySizing(const T5CodeImage&) { return 0; }
u32 T5Ios_Open(u8*) { return 0; }
u32 T5Ios_CanHotRestart(u8*) { return 0; }
void T5Ios_Exchange(u8*) {}
u32 T5Ios_HotRestart(u8*) { return 0; }
void T5Ios_Close(u8*) {}

// AS-i binding. Record offsets.
namespace {

// The record is a 20-byte head (two u16 counts and 16 configuration bytes), then 412 bytes per
// master, then 20 bytes per variable.
constexpr u32 kAsiHead = 20, kMaster = 412, kVar = 20;
// Offsets inside a master's block. The input and output images hold one nibble per slave, 32 bytes
// for 64 slaves; the peripheral area holds five images of 8 bytes, one bit per slave.
enum : u32 { kInImg = 264, kOutImg = 296, kPeriph = 360, kStatus = 400, kFirstIn = 402, kNbIn = 404,
             kFirstOut = 406, kNbOut = 408 };

// The counts can be filled in while `ok` is false, so `ok` must be tested before they are used.
struct AsiCfg {
  u32 masters = 0, vars = 0, entries = 0;  // entries: offset of the first variable entry
  bool ok = false;
};
// Checks the whole configuration against its size.
AsiCfg ParseCfg(const u8* c, u32 size) {
  AsiCfg a;
  if (!c || size < kAsiHead) return a;
  a.masters = T5_Get16(c), a.vars = T5_Get16(c + 2);
  a.entries = kAsiHead + 24 * a.masters;
  u64 at = a.entries;
  for (u32 v = 0; v < a.vars; ++v) {
    // The 8 fixed bytes must fit before the flag byte inside them is read. The 4 extra bytes of a
    // CT entry are covered by the next round or, for the last entry, by the final test.
    if (at + 8 > size) return a;
    at += (c[at + 2] & 0x80) ? 12 : 8;
  }
  a.ok = at <= size;
  return a;
}

u32 AsiConfigOffset(const T5CodeImage& c) { return T5VMCode_ExtSlot(c, 3, 3); }

// The variable an entry binds, with room for `width` bytes; null when it is outside.
u8* AsiTarget(u8* db, const u8* e, u32* width, u8* bit) {
  const u32 cls = T5_Get16(e + 4), index = T5_Get16(e + 6);
  // Classes missing here, such as REAL, TIME, strings and the 64-bit ones, cannot be bound: the
  // result is null and the variable is left out of the exchange.
  static constexpr struct { u32 cls, section, width; u8 bit; } kMap[] = {
      {1, T5S_D8, 1, 0x01}, {10, T5S_D8, 1, 0x01}, {14, T5S_D8, 1, 0x01}, {11, T5S_D16, 2, 0x02},
      {15, T5S_D16, 2, 0x02}, {2, T5S_D32, 4, 0x04}, {16, T5S_D32, 4, 0x04}};
  for (const auto& m : kMap) {
    if (m.cls != (cls & 0x7F)) continue;
    *width = m.width, *bit = m.bit;
    if (e[2] & 0x80) {
      const u64 off = T5_Get32(e + 8);
      return off + m.width <= T5VM_SectionSize(T5VM_Rec(db, T5S_CT)) ? T5VM_Section(db, T5S_CT) + off : nullptr;
    }
    if (cls & 0x80) {
      if (index >= T5_Get16(T5VM_Rec(db, 26) + 14)) return nullptr;
      const u32 ref = T5_Get32(T5VM_Section(db, 26) + 4 * index);
      const u32 at = T5_Get32(T5VM_Rec(db, m.section)), sz = T5VM_SectionSize(T5VM_Rec(db, m.section));
      // The external reference must fall inside the section of the class the entry declares; an
      // external variable of another storage class gives null.
      return ref >= at && static_cast<u64>(ref) + m.width <= static_cast<u64>(at) + sz ? db + ref : nullptr;
    }
    return index < T5_Get16(T5VM_Rec(db, m.section) + 14) ? T5VM_Section(db, m.section) + m.width * index : nullptr;
  }
  return nullptr;
}

// Builds the master and variable records; keeps the counters when `keep`.
void AsiBuild(const u8* c, const AsiCfg& a, u8* rec, u8* db, u32 cfgRef) {
  T5_Set16(rec, static_cast<u16>(a.masters));
  T5_Set16(rec + 2, static_cast<u16>(a.vars));
  std::memcpy(rec + 4, c + 4, 16);
  for (u32 m = 0; m < a.masters; ++m) {
    u8* mr = rec + kAsiHead + kMaster * m;
    // This clears the master's counters too; T5VMAsi_HotStart saves them before the call and puts
    // them back after it.
    std::memset(mr, 0, kMaster);
    T5_Set32(mr, cfgRef ? cfgRef + kAsiHead + 24 * m : 0);
  }
  u8* vars = rec + kAsiHead + kMaster * a.masters;
  u32 at = a.entries;
  for (u32 v = 0; v < a.vars; ++v) {
    const u8* e = c + at;
    u8* vr = vars + kVar * v;
    // A cleared record has kind 0, which both loops of T5VMAsi_Exchange skip. Every `continue`
    // below therefore leaves a harmless record, and record v still belongs to entry v.
    std::memset(vr, 0, kVar);
    T5_Set32(vr, cfgRef ? cfgRef + at : 0);
    at += (e[2] & 0x80) ? 12 : 8;
    const u32 master = e[0], slave = e[1], flags = e[2], sel = e[3];
    if (master < 1 || master > a.masters || slave > 63) continue;
    u8* mr = rec + kAsiHead + kMaster * (master - 1);
    const bool out = flags & 0x02;
    const u32 firstAt = out ? kFirstOut : kFirstIn, countAt = out ? kNbOut : kNbIn;
    // The first index is stored only while the count is 0. Inputs at entries 2 and 5 give first 2
    // and count 2, so the entries need not be adjacent.
    if (T5_Get16(mr + countAt) == 0) T5_Set16(mr + firstAt, static_cast<u16>(v));
    T5_Set16(mr + countAt, static_cast<u16>(T5_Get16(mr + countAt) + 1));
    u32 width = 0;
    u8 bit = 0;
    u8* var = AsiTarget(db, e, &width, &bit);
    if (!var) continue;
    u32 place = 0;
    u8 mask = 0;
    if (flags & 0x08) {
      // Slaves 1 to 8 use the first status byte from bit 0 up; slave 9 gives the second byte with
      // mask 0x01.
      place = kStatus + (slave > 8 ? 1 : 0);
      mask = static_cast<u8>(1u << ((slave - 1) & 7));
    } else if (flags & 0x04) {
      u32 image = 0;
      while (image < 5 && (1u << image) != sel) ++image;
      if (image == 5) continue;
      // A selector of 4 is image 2, so slave 10 lands at 360 + 16 + 1 = 377 with mask 0x04.
      place = kPeriph + 8 * image + slave / 8;
      mask = static_cast<u8>(1u << (slave & 7));
    } else {
      // Two slaves share a byte, the odd one in the high nibble. Input bit 2 of slave 5 is byte
      // 266 with mask 0x40; a selector of 4 or more gives 0xF0, which the exchange recognises as a
      // whole nibble.
      place = (out ? kOutImg : kInImg) + slave / 2;
      const u8 nib = (slave & 1) ? 0xF0 : 0x0F;
      mask = sel >= 4 ? nib : static_cast<u8>((1u << sel) << ((slave & 1) ? 4 : 0));
    }
    // Kind is 1 for an input and 2 for an output, plus 4 when inverted, hence the 5 and 6 tested
    // in the exchange.
    const u8 kind = static_cast<u8>((out ? 2 : 1) + ((flags & 0x10) ? 4 : 0));
    T5_Set32(vr + 4, static_cast<u32>(var - db));
    T5_Set32(vr + 8, T5_Get32(T5VM_Rec(db, T5S_LOCK)) + ((e[2] & 0x80) ? 0 : T5_Get16(e + 6)));
    T5_Set32(vr + 12, static_cast<u32>(mr + place - rec));  // within the record
    vr[16] = static_cast<u8>(width);
    // A zero bit turns the lock test off for CT variables, whose lock offset is only the base of
    // the section.
    vr[17] = (e[2] & 0x80) ? 0 : bit;
    vr[18] = kind;
    vr[19] = mask;
  }
}

// Needs the image handle already set in the database; a configuration held outside the image gives
// 0, which stands for no reference.
u32 AsiCfgRef(u8* db, const u8* c) {
  const T5CodeImage* img = T5VM_Code(db);
  return img && c >= img->data && c < img->data + img->size ? T5REF_CODE | static_cast<u32>(c - img->data) : 0;
}

u32 ApplyAndRead(const u8* c, u8* rec) {
  if (T5_Get16(c + 4 + 2 * 4) & 1) T5Asi_ApplyConfig(rec);
  T5Asi_ReadConfig(rec);
  return 0;
}

}  // namespace

u32 T5VMAsi_OpenImage(const T5CodeImage& c, u8* db) {
  const u32 at = AsiConfigOffset(c);
  const bool has = at && at < c.size;
  return T5VMAsi_Open(has ? c.data + at : nullptr, has ? c.size - at : 0, T5VM_Section(db, 31), db);
}

u32 T5VMAsi_CanHotStartImage(const T5CodeImage& c, u8* db) {
  const u32 at = AsiConfigOffset(c);
  const bool has = at && at < c.size;
  return T5VMAsi_CanHotStart(has ? c.data + at : nullptr, has ? c.size - at : 0, T5VM_Section(db, 31));
}

u32 T5VMAsi_HotStartImage(const T5CodeImage& c, u8* db) {
  const u32 at = AsiConfigOffset(c);
  const bool has = at && at < c.size;
  return T5VMAsi_HotStart(has ? c.data + at : nullptr, has ? c.size - at : 0, T5VM_Section(db, 31), db);
}

// An unusable configuration still gets the 20-byte head, which T5VMAsi_Open clears. One master
// with 10 variables needs 20 + 412 + 200 = 632 bytes.
u32 T5VMAsi_GetSizingOf(const u8* config, u32 size) {
  const AsiCfg a = ParseCfg(config, size);
  return a.ok ? kAsiHead + kMaster * a.masters + kVar * a.vars : kAsiHead;
}

u32 T5VMAsi_GetSizing(const T5CodeImage& c) {
  const u32 at = AsiConfigOffset(c);
  return at && at < c.size ? T5VMAsi_GetSizingOf(c.data + at, c.size - at) : kAsiHead;
}

u32 T5VMAsi_Open(const u8* config, u32 size, u8* rec, u8* db) {
  const AsiCfg a = ParseCfg(config, size);
  // Zero counts in the head make the exchange and the close return at once, so an application
  // without AS-i starts normally.
  if (!a.ok || (a.masters == 0 && a.vars == 0)) {
    if (rec) std::memset(rec, 0, kAsiHead);
    return 0;
  }
  AsiBuild(config, a, rec, db, AsiCfgRef(db, config));
  if (const u32 r = T5Asi_Init(rec)) return r;
  return ApplyAndRead(config, rec);
}

u32 T5VMAsi_CanHotStart(const u8* config, u32 size, const u8* rec) {
  const AsiCfg a = ParseCfg(config, size);
  if (!a.ok || !rec) return 0;
  // The variable records follow the master blocks, so the master count must match exactly; fewer
  // variables fit in the old space, more are refused with 39.
  return a.masters == T5_Get16(rec) && a.vars <= T5_Get16(rec + 2) ? 0 : 39;
}

u32 T5VMAsi_HotStart(const u8* config, u32 size, u8* rec, u8* db) {
  if (T5VMAsi_CanHotStart(config, size, rec)) return 39;
  const AsiCfg a = ParseCfg(config, size);
  if (!a.ok || !rec) return 0;
  // The counters of each master survive the rebuild.
  std::vector<u8> keep(8 * a.masters);
  for (u32 m = 0; m < a.masters; ++m) std::memcpy(&keep[8 * m], rec + kAsiHead + kMaster * m + kFirstIn, 8);
  AsiBuild(config, a, rec, db, AsiCfgRef(db, config));
  for (u32 m = 0; m < a.masters; ++m) std::memcpy(rec + kAsiHead + kMaster * m + kFirstIn, &keep[8 * m], 8);
  if (!T5Asi_IsHWOpen(rec))
    if (const u32 r = T5Asi_Init(rec)) return r;
  return ApplyAndRead(config, rec);
}

void T5VMAsi_Exchange(u8* rec, u8* db) {
  if (!rec) return;
  const u32 masters = T5_Get16(rec), vars = T5_Get16(rec + 2);
  if (!masters) return;
  // A record in the database must lie within its section (a saved block is only data).
  if (rec == T5VM_Section(db, 31) &&
      kAsiHead + kMaster * static_cast<u64>(masters) + kVar * static_cast<u64>(vars) > T5VM_SectionSize(T5VM_Rec(db, 31)))
    return;
  u8* vr0 = rec + kAsiHead + kMaster * masters;
  const u32 total = T5VM_GetTotalDBSize(db);
  auto at = [&](u32 ref, u32 w) -> u8* { return ref && static_cast<u64>(ref) + w <= total ? db + ref : nullptr; };
  // Accepts only offsets inside the master blocks, so a damaged record cannot make the exchange
  // write over the head or the variable records.
  auto image = [&](u32 off) -> u8* { return off >= kAsiHead && off < kAsiHead + kMaster * masters ? rec + off : nullptr; };
  auto value = [](const u8* p, u32 w) -> u32 { return w == 1 ? p[0] : w == 2 ? T5_Get16(p) : T5_Get32(p); };
  for (u32 v = 0; v < vars; ++v) {
    u8* vr = vr0 + kVar * v;
    const u8 kind = vr[18], mask = vr[19];
    u8* var = at(T5_Get32(vr + 4), vr[16]);
    u8* img = image(T5_Get32(vr + 12));
    if ((kind != 2 && kind != 6) || !var || !img) continue;
    const u32 x = value(var, vr[16]);
    if (mask == 0x0F || mask == 0xF0) {
      const u8 nib = static_cast<u8>((kind == 6 ? ~x : x) & 0x0F);
      *img = static_cast<u8>((*img & ~mask) | (mask == 0xF0 ? nib << 4 : nib));
    } else {
      const bool on = kind == 6 ? x == 0 : x != 0;
      *img = static_cast<u8>(on ? *img | mask : *img & ~mask);
    }
  }
  // Outputs are in the images before the hook runs and inputs are read after it, so one call
  // carries both directions.
  T5Asi_Exchange(rec);
  for (u32 v = 0; v < vars; ++v) {
    u8* vr = vr0 + kVar * v;
    const u8 kind = vr[18], mask = vr[19], w = vr[16];
    u8* var = at(T5_Get32(vr + 4), w);
    const u8* img = image(T5_Get32(vr + 12));
    const u8* lock = at(T5_Get32(vr + 8), 1);
    if ((kind != 1 && kind != 5) || !var || !img) continue;
    // A locked input keeps its present value; outputs have no such test.
    if (lock && vr[17] && (*lock & vr[17])) continue;
    u32 x;
    if (mask == 0x0F || mask == 0xF0) x = (mask == 0xF0 ? *img >> 4 : *img) & 0x0F;
    else x = (*img & mask) ? 1 : 0;
    // The inverted nibble is masked again, so 0x5 becomes 0xA and not a 32-bit value with its
    // upper bits set.
    if (kind == 5) x = (mask == 0x0F || mask == 0xF0) ? ~x & 0x0F : !x;
    if (w == 1) var[0] = static_cast<u8>(x);
    else if (w == 2) T5_Set16(var, static_cast<u16>(x));
    else T5_Set32(var, x);
  }
}

void T5VMAsi_Close(u8* rec, u8*) {
  if (!rec) return;
  const u32 masters = T5_Get16(rec);
  if (!masters) return;
  // The zeroed output images must go through one more exchange before the driver is told to exit.
  for (u32 m = 0; m < masters; ++m) std::memset(rec + kAsiHead + kMaster * m + kOutImg, 0, 32);
  T5Asi_Exchange(rec);
  T5Asi_Exit(rec);
}

void T5VMAsi_GetMasterProfiles(const u8* rec, u32 master, u8 out[256]) {
  if (!rec || master < 1 || master > T5_Get16(rec)) {
    std::memset(out, 0xFF, 256);
    return;
  }
  // The 256 bytes start at offset 8 of the master's block and end at 264, where the input image
  // begins.
  std::memcpy(out, rec + kAsiHead + kMaster * (master - 1) + 8, 256);
}
