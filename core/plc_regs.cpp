/*
 * Keeps the controller's data in plc_reg and turns 32-bit addresses into places in that array, in
 * an external device's registers or in an IEC variable. PlcReg_Get and PlcReg_Set carry a read or
 * write through that choice. A write that starts in the system registers first passes
 * SystemRegWrite, which tests it against sr_info and either finishes it, with its side effect, or
 * lets the plain store go on. SR_Get and SR_Put bypass those rules, which is how the start code
 * below presets registers. On a start, a cold flag decides between clearing everything the program
 * keeps and repairing only what is out of range.
 */
#include "core/plc_regs.h"

#include <cstdio>
#include <cstring>

#include "can/zelan.h"
#include "core/command.h"
#include "core/hdisk.h"
#include "core/pgm.h"
#include "core/plc.h"
#include "core/savewatch.h"
#include "iec/library/gravlin_bind.h"
#include "iec/runtime/gravlin.h"
#include "platform/rootpath.h"
#include "platform/rtclock.h"
#include "platform/system.h"
#include "platform/touch.h"

u8 plc_reg[PLC_REG_SIZE];
u8 old_reg[PLC_REG_SIZE];
u8 ExternalRegs[EXT_REG_COUNT][EXT_REG_SLOT];
u8* ExternalRegsOffsets[EXT_REG_COUNT];
u8 Ext_Obj_Comm_Status[EXT_REG_COUNT][4];

const u8 on_mask[8] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80};
const u8 off_mask[8] = {0xFE, 0xFD, 0xFB, 0xF7, 0xEF, 0xDF, 0xBF, 0x7F};

const char kFirmwareVersion[] = "15.76 08-Jan-2026";

// Takes the digits around the dot by position, so the text must begin with two digits, a dot and
// two digits: "15.76" gives 1000 + 500 + 70 + 6 = 1576. A character that is no digit counts as 0.
u16 FirmwareVersionNumber() {
  auto d = [](char c) { return (c >= '0' && c <= '9') ? c - '0' : 0; };
  const char* v = kFirmwareVersion;
  return static_cast<u16>(1000 * d(v[0]) + 100 * d(v[1]) + 10 * d(v[3]) + d(v[4]));
}

// ---------------------------------------------------------------------------
// System-register write limits.

namespace {

// The minimum lies above the maximum, so no value passes the range test in SystemRegWrite.
constexpr SrInfo kReadOnly{16, 1, 0};
// Second word of a 32-bit register: width 0 refuses a write that starts here, so the pair cannot
// be half written.
constexpr SrInfo kCont{0, 0, 0};
constexpr u32 kU32Max = 0xFFFFFFFFu;

// Row n - 1 belongs to %SRn. Every row starts as read-only and the calls below open single
// registers; a later call replaces an earlier one, so their order matters where ranges overlap.
constexpr std::array<SrInfo, SR_INFO_ROWS> BuildSrInfo() {
  std::array<SrInfo, SR_INFO_ROWS> t{};
  for (auto& r : t) r = kReadOnly;
  auto w16 = [&t](u32 n, u32 lo, u32 hi) { t[n - 1] = SrInfo{16, lo, hi}; };
  auto w16r = [&](u32 a, u32 b, u32 lo, u32 hi) {
    for (u32 n = a; n <= b; ++n) w16(n, lo, hi);
  };
  auto w32 = [&t](u32 n) {
    t[n - 1] = SrInfo{32, 0, kU32Max};
    t[n] = kCont;
  };
  // A read-only record of `bits` starting at %SRa.
  auto ro = [&t](u32 a, u32 bits) {
    // Covers bits / 16 rows: ro(66, 96) closes %SR66 to %SR71.
    t[a - 1] = SrInfo{bits, 1, 0};
    for (u32 n = a + 1; n < a + bits / 16; ++n) t[n - 1] = SrInfo{0, 1, 0};
  };

  w16r(1, 2, 0, 1023);
  w16(3, 0, 29);
  w16(5, 0, 4);
  w16r(9, 10, 0, 65535);
  for (u32 n = 11; n <= 21; n += 2) ro(n, 32);
  w16(29, 1, 253);
  w16(30, 0, 4);
  w16(32, 1, 40);
  w16r(33, 34, 0, 1);
  ro(35, 32);
  // The clock: written only as a whole (96) or by time (48) and date (48).
  t[43] = SrInfo{96, 0, 59};
  // Width 0 refuses writes that start inside the record. The two entry points, %SR44 and %SR47,
  // are handed to the clock calls before SystemRegWrite looks at this table.
  t[44] = SrInfo{0, 0, 59};
  t[45] = SrInfo{0, 0, 23};
  t[46] = SrInfo{48, 1, 31};
  t[47] = SrInfo{0, 1, 12};
  t[48] = SrInfo{0, 1900, 1999};
  t[49] = SrInfo{0, 1, 7};
  ro(53, 32);
  w16(57, 0, 255);
  w16(58, 0, 65535);
  w16(62, 0, 65535);
  w16(63, 0, 0);
  ro(66, 96);
  ro(78, 96);
  w16(88, 0, 65535);
  w16(89, 0, 252);
  w16(90, 0, 8);
  w16r(91, 92, 0, 30);
  w16r(93, 100, 0, 65535);
  w32(104);
  w32(106);
  for (u32 n = 113; n <= 123; n += 2) ro(n, 32);
  ro(131, 80);
  ro(139, 32);
  ro(143, 32);
  ro(145, 32);
  ro(149, 32);
  w16(151, 0, 65535);
  w16(152, 0, 4);
  w16(153, 0, 15);
  w16(154, 0, 65535);
  w16(155, 135, 1500);
  w16(156, 0, 65535);
  w32(157);
  w32(159);
  w32(161);
  w16r(163, 166, 0, 65535);
  w16(167, 2, 50);
  w16r(168, 170, 0, 65535);
  w16(171, 0, 480);
  w16(172, 0, 800);
  w16(173, 0, 1);
  w16r(174, 175, 0, 65535);
  w32(176);
  w32(178);
  w16(180, 0, 2);
  // Must stay ahead of the %SR182 row, because w32 also writes the row after its own.
  w32(181);
  w16(182, 0, 65535);  // overrides the continuation of %SR181: both are named writable
  w16r(183, 185, 0, 1);
  w16(186, 5, 1200);
  w16r(188, 189, 0, 1000);
  w16r(191, 192, 0, 1000);
  w16(193, 0, 16);
  ro(201, 80);
  t[209] = SrInfo{16, static_cast<u32>(-1439), 1439};  // compared as signed
  w16(211, 0, 1);
  ro(212, 96);
  ro(215, 48);
  ro(220, 48);
  for (u32 n = 225; n <= 241; n += 2) ro(n, 32);
  ro(243, 144);
  ro(252, 144);
  ro(261, 48);
  ro(267, 144);
  ro(309, 32);
  ro(347, 32);
  ro(356, 32);
  w16(361, 0, 65535);
  return t;
}

}  // namespace

const std::array<SrInfo, SR_INFO_ROWS> sr_info = BuildSrInfo();

// Outside the table it answers min 1, max 0, a range that admits nothing. The limits are cut to 16
// bits: %SR210 gives a minimum of 64097, which is -1439 read as signed, and a 32-bit row gives a
// maximum of 65535.
void VmDbWordSR_MinMax(u16* min, u16* max, u32 n) {
  if (n == 0 || n > SR_INFO_ROWS) {
    *min = 1;
    *max = 0;
    return;
  }
  *min = static_cast<u16>(sr_info[n - 1].min);
  *max = static_cast<u16>(sr_info[n - 1].max);
}

// ---------------------------------------------------------------------------
// Addressing.

namespace {

constexpr u32 kPlainLimit = 0x10031011;

// External addresses have the top bit set too, so the same address counts as external until the
// IEC runtime is there and its variables are enumerated.
bool IsIecForm(u32 address) {
  return (address & 0xC0000000u) == 0xC0000000u && address != 0xFFFFFFFFu && GravlinRuntime &&
         gravlin_variables_enumerateded;
}

// Nine bits give at most 511, which stays inside the EXT_REG_COUNT arrays.
u32 ExtIndex(u32 address) { return address & 0x1FF; }
// Bit offset in the device's data: 19 means byte 2 (19 >> 3 in ExternalPtr) and bit 3 (the low
// three bits in BitNumber).
u32 ExtBitOffset(u32 address) { return (address >> 12) & 0x1FF; }

// Remaps the windows; returns 0 for addresses that name no storage.
u32 RemapPlain(u32 address) {
  if (address < 1024) return 0;
  if (address < ADDR_R_END) return address;
  // The windows are moved to follow %R without a gap: WIN_T becomes 836608, and (836608 - 1024) /
  // 8 is OFS_T. The three constants must change together with the OFS_ values.
  if (address >= WIN_T && address < WIN_T_END) return address - 0xFF3BC00u;
  if (address >= WIN_M && address < WIN_M_END) return address - 0xFF4BC00u;
  if (address >= WIN_SR && address < WIN_SR_END) return address - 0xFF5BC00u;
  return 0;
}

// The plain form, bounded by the array: an access may run from one area into the
// next but never past plc_reg.
u8* PlainPtr(u8* base, u32 address, u32 bits) {
  // Added in 64 bits so that an address near the top of the range cannot wrap round and pass.
  if (static_cast<u64>(address) + bits >= kPlainLimit) return nullptr;
  u32 mapped = RemapPlain(address);
  if (mapped == 0) return nullptr;
  u64 firstBit = mapped - 1024u;
  u64 span = bits == 1 ? 1 : bits;
  // Wider accesses start at the byte that holds the first bit, so the end is counted from there:
  // bit 13 with 16 bits covers bits 8 to 23, bytes 1 and 2.
  if ((firstBit & ~7ull) + span > static_cast<u64>(PLC_REG_SIZE) * 8) return nullptr;
  return base + (firstBit >> 3);
}

// The device's own storage serves while %SR5 is 2 and a pointer is set for the index; otherwise
// the 32-byte local slot does.
u8* ExternalPtr(u32 address, u32 bits) {
  u32 idx = ExtIndex(address);
  if (SR_Get(5) == 2 && ExternalRegsOffsets[idx]) return ExternalRegsOffsets[idx] + (ExtBitOffset(address) >> 3);
  if (bits > EXT_REG_SLOT * 8) return nullptr;  // would run past the local slot
  return ExternalRegs[idx];
}

u32 BitNumber(u32 address) { return (address & 0x80000000u) ? (address >> 12) & 7 : address & 7; }

bool InSystemRegs(u32 address) {
  return (address >= ADDR_SR && address < ADDR_SR + 192 * 16) || (address >= WIN_SR && address < WIN_SR_END);
}

// Rounds down, so a bit address inside a register gives that register: 3520 to 3535 are all %SR29.
u32 SrNumber(u32 address) { return address < WIN_SR ? (address - ADDR_SR) / 16 + 1 : (address - WIN_SR) / 16 + 193; }

u16 RecordWord(const void* src, u32 i) { return LE_Get16(static_cast<const u8*>(src) + 2 * i); }

// Applies the limit table and side effects. Returns -1 to go on with the plain
// write, otherwise the result of the whole write.
int SystemRegWrite(u32 address, const void* src, u32 bits) {
  const u32 n = SrNumber(address);
  // %SR9 skips the width and range tests; such a write is bounded by the array alone.
  if (n == 9) return -1;
  if (address == SR_Addr(44) || address == SR_Addr(47)) {
    u16 rec[7];
    // Reads no further than the data sent and fills the rest with 0: a 48-bit write gives three
    // words and four zeros.
    for (u32 i = 0; i < 7; ++i) rec[i] = i < bits / 16 ? RecordWord(src, i) : 0;
    if (address == SR_Addr(44)) {
      if (bits == 96) return RtcSet(rec);
      if (bits == 48) return RtcTimeSet(rec);
      return 0;
    }
    return bits == 48 ? RtcDateSet(rec) : 0;
  }
  // %SR362 to %SR448 have no row and are refused.
  if (n > SR_INFO_ROWS) return 0;
  const SrInfo& row = sr_info[n - 1];
  // The width belongs to the register where the write starts, so a 32-bit write to a 16-bit
  // register is refused, not split.
  if (bits > (row.width & 0xFF)) return 0;

  // The value compared: the first four bytes of the source, but never more than
  // the write carries (bits / 8). A 16-bit write is compared by its own two bytes:
  // bytes after them belong to no register of this write and are neither read
  // past the sender's data nor allowed to turn a valid value into a refused one.
  const u8* s = static_cast<const u8*>(src);
  u32 nbytes = bits == 1 ? 1 : (bits / 8 < 4 ? bits / 8 : 4);
  u32 value = 0;
  for (u32 i = 0; i < nbytes; ++i) value |= static_cast<u32>(s[i]) << (8 * i);
  if (n == 210) {
    // Sign-extends the 16 bits first: 0xFF88 is compared as -120 and accepted, where unsigned it
    // would be 65416.
    i32 sv = static_cast<i16>(value);
    if (sv < static_cast<i32>(row.min) || sv > static_cast<i32>(row.max)) return 0;
  } else if (value < row.min || value > row.max) {
    return 0;
  }

  switch (n) {
    case 5:
      SetPlcMode(static_cast<u8>(value & 255));
      return 1;
    case 29:
      // The table allows up to 253, but %SR61 lowers the limit: with %SR61 at 10 the highest value
      // is 244. SysReg_StartChecks applies the same bound.
      if (Net_Test(2) == 128 || value > 254u - SR_Get(61)) return 0;
      SR_Put(29, static_cast<u16>(value));
      Plc_NetInit();
      Net_Test(0);
      // Takes back the bit SysReg_StartChecks sets when it had to replace %SR29.
      SR_Put(4, SR_Get(4) & ~0x20);
      return 1;
    case 30:
      if (Net_Test(2) == 128) return 0;
      SR_Put(30, static_cast<u16>(value));
      Plc_NetInit();
      Net_Test(0);
      return 1;
    case 32:
      SR_Put(32, static_cast<u16>(value));
      SYS_Contrast(static_cast<u16>(value));
      return 1;
    case 34:
      // As with %SR5, the value is passed on and not stored here, and the result 1 keeps
      // PlcReg_Set from storing it.
      Cmd_PortInit(static_cast<u16>(value));
      return 1;
    case 180:
      SR_Put(180, static_cast<u16>(value));
      PGM_SetPopupMode(static_cast<u16>(value));
      return 1;
    case 183:
      SR_Put(183, static_cast<u16>(value));
      TCH_BeepEnable(static_cast<u16>(value));
      return 1;
    case 185:
      SR_Put(185, static_cast<u16>(value));
      // %SR185 is the switch and %SR186 the time. A new time written while the switch is 0 is
      // stored, but 0 is passed on.
      TCH_ScreenSaver(value == 0 ? 0 : SR_Get(186));
      return 1;
    case 186:
      SR_Put(186, static_cast<u16>(value));
      TCH_ScreenSaver((value != 0 && SR_Get(185) != 0) ? static_cast<u16>(value) : 0);
      return 1;
    case 164:
      // The option is told first, then -1 lets PlcReg_Set store the value.
      SYS_MenuOption(0, static_cast<u16>(value));
      return -1;
    case 163:
      SYS_MenuOption2(static_cast<u16>(value));
      return -1;
    default:
      return -1;
  }
}

}  // namespace

namespace {

// IEC variables named by location: the element width of their kind, in bytes.
u32 IecWidth(u32 kind) {
  // An unknown kind counts as one byte wide, so IecGet does not divide by the initial zero of a
  // failed lookup.
  u32 section = 0, bytes = 1;
  return VmDbLoc_Storage(kind, &section, &bytes) ? bytes : 1;
}

u64 ReadLe(const u8* p, u32 n) {
  u64 v = 0;
  for (u32 i = 0; i < n; ++i) v |= static_cast<u64>(p[i]) << (8 * i);
  return v;
}

// Tries the forms in order: string, no bit number (a straight copy), BOOL array, single bit, then
// wider elements with a bit number. Each test relies on those before it having returned.
int IecGet(u8* d, u32 address, u32 bits) {
  const u32 kind = VmDbLoc_Kind(address), bit = VmDbLoc_Bit(address), bytes = bits == 1 ? 1 : bits / 8;
  if (kind == 4 && !(address & VMDB_CT)) {
    u8* p = Gravlin_VarBytes(address, bytes);
    // With no string found, the destination stays as the caller left it although the result is 1.
    if (p) std::memcpy(d, p, bytes);
    return 1;  // a missing string reads as nothing
  }
  if (bit == 0) {
    const u8* p = Gravlin_VarBytes(address, bytes);
    if (!p) return 0;
    if (bits == 1)
      *d = *p & 1;
    else
      std::memcpy(d, p, bytes);
    return 1;
  }
  // Bit number 0 never gets here, so a BOOL array is packed only when the address carries another
  // bit number.
  if (kind == 6) {
    // A BOOL array (a byte each) read as packed bits.
    const u8* p = Gravlin_VarBytes(address, bits);
    if (!p || bits > 0xFFFF) return 0;
    Gravlin_Byte_To_Bit(p, d, static_cast<u16>(bits));
    return 1;
  }
  const u32 w = IecWidth(kind);
  // A bit number beyond the element reads as 0, while IecSet refuses it.
  if (bits == 1) {
    const u8* p = Gravlin_VarBytes(address, w);
    if (!p) return 0;
    *d = bit < 8 * w ? (ReadLe(p, w) >> bit) & 1 : 0;
    return 1;
  }
  // Wider reads with a bit number: each element says whether any of its bits from
  // the bit number up, or the next element's bits below it, are set.
  const u32 n = bytes / w;
  // Asks for one element more, since the last result also looks at its successor. At the end of
  // the storage it falls back to n elements and takes the missing one as 0.
  const u8* p = Gravlin_VarBytes(address, (n + 1) * w);
  const u8* pn = p ? p : Gravlin_VarBytes(address, n * w);
  if (!pn || bit >= 8 * w) return 0;
  // Bit 4 gives the mask 0x0F. With elements 0x0008 and 0x0003 the first has nothing from bit 4
  // up, but the next has low bits set, so the result is 1; with 0x0010 as the next it is 0.
  const u64 low = (u64{1} << bit) - 1;
  for (u32 e = 0; e < n; ++e) {
    const u64 v = ReadLe(pn + e * w, w);
    const u64 next = (p || e + 1 < n) ? ReadLe(pn + (e + 1) * w, w) : 0;
    const u64 one = ((v >> bit) != 0 || (next & low) != 0) ? 1 : 0;
    for (u32 i = 0; i < w; ++i) d[e * w + i] = static_cast<u8>(one >> (8 * i));
  }
  return 1;
}

// Mirrors the forms of IecGet, except that a wide write with a bit number outside a BOOL array is
// a plain copy that ignores the bit number.
int IecSet(u32 address, const u8* src, u32 bits) {
  const u32 kind = VmDbLoc_Kind(address), bit = VmDbLoc_Bit(address), bytes = bits == 1 ? 1 : bits / 8;
  if (kind == 4 && !(address & VMDB_CT)) {
    u8* p = Gravlin_VarBytes(address, 1);
    if (!p) return 0;
    // The text is cut at the string's capacity; the length follows the text.
    const u32 cap = p[-2];
    u32 n = 0;
    while (n < bytes && n < cap && src[n]) ++n;
    // The capacity and length bytes lie just before the text. "HELLO" into a capacity of 3 stores
    // "HEL", length 3 and a closing zero at p[3].
    std::memcpy(p, src, n);
    p[-1] = static_cast<u8>(n);
    p[n] = 0;
    return 1;
  }
  if (kind == 6 && bit != 0) {
    u8* p = Gravlin_VarBytes(address, bits);
    if (!p || bits > 0xFFFF) return 0;
    Gravlin_Bit_To_Byte(src, p, static_cast<u16>(bits));
    return 1;
  }
  if (bits == 1) {
    const u32 w = IecWidth(kind);
    u8* p = Gravlin_VarBytes(address, w);
    if (!p || bit >= 8 * w) return 0;
    // Reads the whole element, changes one bit and writes it back, so the other bits keep their
    // values.
    u64 v = ReadLe(p, w);
    v = *src ? v | (u64{1} << bit) : v & ~(u64{1} << bit);
    for (u32 i = 0; i < w; ++i) p[i] = static_cast<u8>(v >> (8 * i));
    return 1;
  }
  u8* p = Gravlin_VarBytes(address, bytes);
  if (!p) return 0;
  std::memmove(p, src, bytes);
  return 1;
}

}  // namespace

// Tests the IEC form first because it also has the top bit set. For a single bit the result is the
// byte holding it; the caller picks the bit.
u8* PlcReg_Ptr(u32 address, u32 bits) {
  if (IsIecForm(address)) return Gravlin_VarBytes(address, bits == 1 ? 1 : bits / 8);
  if (address & 0x80000000u) return ExternalPtr(address, bits);
  return PlainPtr(plc_reg, address, bits);
}

u8* OldReg_Ptr(u32 address, u32 bits) {
  // Only the plain area has an old copy: external and IEC addresses lie above this limit and give
  // null.
  if (address < 1024 || static_cast<u64>(address) + bits > 0x10031010u) return nullptr;
  return PlainPtr(old_reg, address, bits);
}

int PlcReg_Get(void* dest, u32 address, u32 bits) {
  u8* d = static_cast<u8*>(dest);
  if (IsIecForm(address)) {
    if (OLPMode) {
      u8* p = PlcReg_Ptr(address, bits);
      if (!p) return 0;
      std::memcpy(d, p, bits == 1 ? 1 : bits / 8);
      return 1;
    }
    return IecGet(d, address, bits);
  }
  // Outside mode 2 an external register reads as zeros and still succeeds. The status mark is set
  // before the length test, so a refused read leaves it too.
  if ((address & 0x80000000u) && SR_Get(5) != 2) {
    Ext_Obj_Comm_Status[ExtIndex(address)][2] = 1;
    if (bits > EXT_REG_SLOT * 8) return 0;
    std::memset(d, 0, bits == 1 ? 1 : bits / 8);
    return 1;
  }
  u8* p = PlcReg_Ptr(address, bits);
  if (!p) return 0;
  if (bits == 1) {
    *d = (*p >> BitNumber(address)) & 1;
  } else {
    std::memmove(d, p, bits / 8);
  }
  return 1;
}

int PlcReg_Set(u32 address, const void* src, u32 bits) {
  // The limits are tested before any storage is touched; a result of 0 or 1 ends the write, and -1
  // lets it go on below.
  if (InSystemRegs(address)) {
    int r = SystemRegWrite(address, src, bits);
    if (r >= 0) return r;
  }
  if (IsIecForm(address)) {
    // In this mode IEC variables can be read but not written.
    if (OLPMode) return 0;
    return IecSet(address, static_cast<const u8*>(src), bits);
  }
  u8* p = PlcReg_Ptr(address, bits);
  if (!p) return 0;
  if (bits == 1) {
    u32 b = BitNumber(address);
    if (*static_cast<const u8*>(src))
      *p |= on_mask[b];
    else
      *p &= off_mask[b];
    return 1;
  }
  // Source and target may overlap, as when one part of plc_reg is copied to another.
  std::memmove(p, src, bits / 8);
  return 1;
}

// ---------------------------------------------------------------------------
// Clears and start values.

namespace {
// Byte offsets, with `to` excluded.
void ZeroBytes(u32 from, u32 to) { std::memset(plc_reg + from, 0, to - from); }
void ZeroSr(u32 a, u32 b) {
  for (u32 n = a; n <= b; ++n) SR_Put(n, 0);
}
}  // namespace

void PlcOldInit() { std::memcpy(old_reg, plc_reg, PLC_REG_SIZE); }

// Runs at warm and cold starts alike, so nothing that must outlive a restart may lie in these
// ranges.
void PlcTmpClear() {
  ZeroBytes(96, 128);      // block after %S
  ZeroBytes(1152, 1408);   // %Q
  ZeroBytes(1408, 1664);   // block 12288..14335
  ZeroBytes(2944, 3968);   // %AQ
  ZeroBytes(OFS_T, OFS_M); // %T
  S_Put(9, false);
  S_Put(10, false);
  SR_Put(57, 255);
  SR_Put(184, 0);
  SR_Put(58, 0);
  SR_Put(62, 0);
}

// The retained-data file is removed between stop and start of the runtime; a failed removal is
// reported and the clear goes on. The force area and the system registers stay, apart from those
// PlcTmpClear presets.
void PlcRegClear() {
  if (GravlinRuntime) {
    GravlinStop();
    {
      const SaveUnderWay storage;  // a storage wait of the pass, watched as a save is
      if (std::remove(Root_Path("/mnt/cfg/t5.ret").c_str()) != 0) std::perror("Remove_error: ");
    }
    GravlinStart();
  }
  PlcTmpClear();
  ZeroBytes(0, 64);               // %IG, %QG
  ZeroBytes(128, 256);            // %AIG, %AQG
  ZeroBytes(896, 1152);           // %I
  ZeroBytes(1664, 1920);          // block 14336..16383
  ZeroBytes(1920, 2944);          // %AI
  ZeroBytes(3968, 104448);        // %R
  ZeroBytes(OFS_M, OFS_SR193);    // %M
}

// The mark fills the last eight bytes of plc_reg, outside every range cleared here, and is written
// by a cold PlcRegInit.
int PlcBatCheck() { return std::memcmp(plc_reg + OFS_WATCHBAT, "WATCHBAT", 8) == 0 ? 1 : 0; }

void PlcRegInit(int cold) {
  if (cold) {
    std::memcpy(plc_reg + OFS_WATCHBAT, "WATCHBAT", 8);
    PlcRegClear();
  } else {
    PlcTmpClear();
  }
  // Bytes 10 to 13 of the image form one big-endian number with its high word in %SR36: 12 34 56
  // 78 (hex) reads as 0x12345678 through SR_Get32(35).
  SR_Put(36, static_cast<u16>(tinyImage[10] << 8 | tinyImage[11]));
  SR_Put(35, static_cast<u16>(tinyImage[12] << 8 | tinyImage[13]));
  SR_Put(6, 0);
  SR_Put(38, FirmwareVersionNumber());
  dstActive = static_cast<u8>(SR_Get(211));
  SR_Put(59, 0);
  SR_Put(60, 2);
  SR_Put(40, 0);
  SR_Put(41, 800);
  SR_Put(42, 480);
  SR_Put(43, 255);

  u16 clock[7];
  // When the clock cannot be read or fails its check, time starts at 1 January 1900, 00:00:00, and
  // bit 0x200 of %SR4 records it.
  if (RtcGet(clock) && RtcCheck(clock)) {
    for (u32 i = 0; i < 7; ++i) SR_Put(44 + i, clock[i]);
  } else {
    const u16 start[7] = {0, 0, 0, 1, 1, 1900, 0};
    for (u32 i = 0; i < 7; ++i) SR_Put(44 + i, start[i]);
    SR_Put(4, SR_Get(4) | 0x200);
  }
  u16 local[7], utc[7];
  for (u32 i = 0; i < 7; ++i) local[i] = SR_Get(44 + i);
  // Needs the clock registers filled above; the UTC time then goes to %SR212 to %SR217 without its
  // seventh word.
  SyncUtcWithRtc(local, utc, static_cast<i16>(SR_Get(210)), static_cast<u8>(SR_Get(211)));
  for (u32 i = 0; i < 6; ++i) SR_Put(212 + i, utc[i]);
  // The offset is a signed 16-bit value, so 32768 and up are negative and give 0.
  TimeZoneSign = SR_Get(210) < 32768 ? 1 : 0;
  SR_Put(155, 1500);

  for (u32 n : {51u, 56u, 58u, 63u, 153u, 156u, 166u, 168u, 171u, 172u, 182u}) SR_Put(n, 0);
  ZeroSr(101, 103);
  ZeroSr(108, 112);
  ZeroSr(149, 150);
  ZeroSr(174, 176);
  ZeroSr(178, 178);
  ZeroSr(181, 181);
  ZeroSr(187, 192);
  ZeroSr(362, 448);
  // From the end of %SR448 to just short of OFS_PROGRAM_TAIL.
  ZeroBytes(109056, 109082);
  SR_Put(53, 65535);
  SR_Put(54, 65535);
  // Clears %S1 to %S8 except %S7, which is set.
  for (u32 s = 1; s <= 8; ++s) S_Put(s, s == 7);
  S_Put(14, false);
  S_Put(15, false);
  for (u32 s = 17; s <= 208; ++s) S_Put(s, false);
}

void SysReg_StartChecks(int cold) {
  // Has to come first, since the highest %SR29 is worked out from %SR61: 1 allows 253, and 253
  // allows only 1.
  if (SR_Get(61) < 1 || SR_Get(61) > 253) SR_Put(61, 1);
  const u16 maxId = static_cast<u16>(254 - SR_Get(61));
  if (SR_Get(29) < 1 || SR_Get(29) > maxId) {
    SR_Put(29, maxId);
    SR_Put(4, SR_Get(4) | 0x20);
  }
  if (SR_Get(30) > 4) SR_Put(30, 0);
  SR_Put(193, 0);
  if (cold) {
    const std::pair<u32, u16> defaults[] = {{5, 0},   {32, 16},  {33, 0},   {31, 0},   {137, 500},
                                            {173, 0}, {180, 0},  {183, 1},  {185, 0},  {186, 15},
                                            {152, 0}, {167, 2},  {164, 0},  {163, 0},  {169, 32767},
                                            {170, 32768}};
    for (auto [n, v] : defaults) SR_Put(n, v);
    return;
  }
  // On a warm start a valid setting is kept and only one out of range goes back to its default.
  // SR_Put stores it without the side effects of a normal write.
  auto repair = [](u32 n, bool bad, u16 v) {
    if (bad) SR_Put(n, v);
  };
  repair(5, SR_Get(5) > 2, 0);
  repair(32, SR_Get(32) < 1 || SR_Get(32) > 40, 16);
  repair(33, SR_Get(33) > 1, 0);
  repair(31, SR_Get(31) > 127, 0);
  repair(137, SR_Get(137) < 500, 500);
  repair(173, SR_Get(173) > 1, 0);
  repair(180, SR_Get(180) > 2, 0);
  repair(183, SR_Get(183) > 1, 1);
  repair(185, SR_Get(185) > 1, 0);
  repair(186, SR_Get(186) < 5 || SR_Get(186) > 1200, 15);
  repair(152, SR_Get(152) > 3, 0);
  repair(167, SR_Get(167) < 2 || SR_Get(167) > 50, 2);
}
