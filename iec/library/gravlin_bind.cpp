/*
 * Keeps PLC registers and the IEC variables bound to them equal. Build turns the slot words into
 * six tables of register and variable pointers, and the GravlinUpdate functions walk these tables
 * to copy changed values one way or the other. The pointers reach into the running database, so
 * the table users go through Ready, which builds again when pDB or the slot pointer changes. Input
 * and output syncs also need iVmAlive to be 1; the system register syncs do not. After a build,
 * the first system pass copies registers to variables.
 */
#include "iec/library/gravlin_bind.h"

#include <array>
#include <cstring>

#include "core/plc_regs.h"
#include "iec/runtime/t5host.h"
#include "iec/runtime/t5vm.h"
#include "iec/runtime/t5vmmap.h"
#include "iec/runtime/t5vmstr.h"

u8 GravlinRuntime = 0;
u8 gravlin_variables_enumerateded = 0;
// Bit 0 makes the next system word pass copy register to variable, bit 1 does so for system bits.
// Build sets both and each pass clears its own.
u8 FistScanRegFlag = 0;

namespace {

// One bound register: where it is, the variable, the last common value and,
// for bits, the bit's place; system words carry the range the IEC side may write.
struct Binding {
  u32 address;
  u8* reg;
  u8* var;
  // Tells which side changed since the last exchange; it starts at 0 after a build.
  u16 last;
  u8 mask, inverse, bit, flags;
  i16 min;
  u16 max;
  u8 width;  // bytes of the variable a word exchanges: 1 for 8-bit variables, else 2
};
enum : u8 { B_IEC_WRITES = 0x10, W_WRITABLE = 0x01, W_SIGNED = 0x02 };

// Entries beyond N are dropped silently. Clearing resets just the count, so old entries stay in
// the array.
template <size_t N>
struct Table {
  std::array<Binding, N> e{};
  u32 count = 0;
  void Clear() { count = 0; }
  void Add(const Binding& b) {
    if (count < N) e[count++] = b;
  }
};

// The sizes equal the slot totals of the matching kRows rows, for example 32 + 512 = 544 input
// words, so a fully bound application still fits.
Table<544> g_wordInput, g_wordOutput;
Table<2304> g_bitInput, g_bitOutput;
Table<512> g_bitSys;
Table<256> g_wordSR;

// The tables hold pointers into one database: they are built again when it changes.
const u8* g_builtDb = nullptr;
const u8* g_builtSlots = nullptr;

enum class Row { BitIn, BitOut, BitSys, WordIn, WordOut, WordSR };
// A run of consecutive slot words: first slot index, number of slots, and the register bit address
// of the first.
struct SlotRow {
  u32 first, count, address;
  bool word;
  Row row;
};
constexpr SlotRow kRows[] = {
    {0, 256, 1024, false, Row::BitIn},         {256, 256, 1280, false, Row::BitOut},
    {512, 256, 1536, false, Row::BitSys},      {768, 256, 1792, false, Row::BitSys},
    {1024, 32, 2048, true, Row::WordIn},       {1056, 32, 2560, true, Row::WordOut},
    {1088, 192, 3072, true, Row::WordSR},      {1280, 64, 0x10030000, true, Row::WordSR},
    {1344, 2048, 8192, false, Row::BitIn},     {3392, 2048, 10240, false, Row::BitOut},
    {5440, 512, 16384, true, Row::WordIn},     {5952, 512, 24576, true, Row::WordOut},
};
// System words the IEC side may write (within their range); %SR210 is signed.
constexpr u16 kWritableSR[] = {1, 2, 3, 5, 10, 29, 30, 32, 33, 57, 58, 62, 164, 167, 174, 184, 210, 211};

u16 Get16(const u8* p) { return static_cast<u16>(p[0] | p[1] << 8); }
void Put16(u8* p, u16 v) {
  p[0] = static_cast<u8>(v);
  p[1] = static_cast<u8>(v >> 8);
}

// A word register and its variable compare and move in the variable's width: an
// 8-bit variable takes the register's low byte and never a byte beside it.
u16 VarGet(const Binding& b) { return b.width == 1 ? b.var[0] : Get16(b.var); }
void VarPut(const Binding& b, u16 v) {
  if (b.width == 1) b.var[0] = static_cast<u8>(v);
  else Put16(b.var, v);
}
u16 RegGet(const Binding& b) { return b.width == 1 ? b.reg[0] : Get16(b.reg); }

// Wider variables exchange just their first two bytes. A location with a single byte left in its
// segment falls back to width 1.
u8 VarWidth(u32 loc) {
  const u32 kind = (loc >> 26) & 7;
  if (kind == 0 || kind == 6) return 1;
  return Gravlin_VarBytes(loc, 2) ? 2 : 1;
}

void Build() {
  for (auto* t : {&g_wordInput.count, &g_wordOutput.count, &g_bitInput.count, &g_bitOutput.count, &g_bitSys.count,
                  &g_wordSR.count})
    *t = 0;
  // Noted before the null test, so that Ready does not build again on each call while the slot
  // pointer is null.
  g_builtDb = pDB;
  g_builtSlots = GravlinI0_VarLoc;
  FistScanRegFlag = 3;
  if (!pDB || !GravlinI0_VarLoc) return;
  for (const SlotRow& r : kRows) {
    for (u32 k = 0; k < r.count; ++k) {
      u32 loc;
      std::memcpy(&loc, GravlinI0_VarLoc + 4 * (r.first + k), 4);
      // A zero slot word means unbound.
      if (loc == 0) continue;
      u8* var = GravlinCalculateVmDbAddress(&loc);
      if (!var) continue;  // nothing to exchange with
      Binding b{};
      // Words lie 16 bits apart: slot 1025 is k = 1 of the row at 2048, giving address 2064 and
      // register byte (2064 - 1024) / 8 = 130.
      b.address = r.address + (r.word ? 16 * k : k);
      b.var = var;
      b.reg = r.address == 0x10030000 ? PlcReg_Ptr(b.address, 16) : &plc_reg[(b.address - 1024) / 8];
      if (!b.reg) continue;
      b.bit = static_cast<u8>(b.address & 7);
      b.mask = on_mask[b.bit];
      b.inverse = off_mask[b.bit];
      b.width = VarWidth(loc);
      switch (r.row) {
        case Row::BitIn: g_bitInput.Add(b); break;
        case Row::BitOut: g_bitOutput.Add(b); break;
        case Row::BitSys:
          // Bits 1536 to 1791 go from register to variable only; from 1792 on the variable may
          // write too.
          if (b.address >= 1792) b.flags = B_IEC_WRITES;
          g_bitSys.Add(b);
          break;
        case Row::WordIn: g_wordInput.Add(b); break;
        case Row::WordOut: g_wordOutput.Add(b); break;
        case Row::WordSR: {
          // The two rows number on from each other: 1 to 192, then 193 to 256. Number 210 is k =
          // 17 of the second row.
          const u32 sr = r.address == 3072 ? k + 1 : 193 + k;
          for (u16 w : kWritableSR)
            if (w == sr) b.flags = W_WRITABLE | (sr == 210 ? W_SIGNED : 0);
          if (b.flags) {
            u16 lo = 0, hi = 0;
            VmDbWordSR_MinMax(&lo, &hi, sr);
            b.min = static_cast<i16>(lo);
            b.max = hi;
          }
          g_wordSR.Add(b);
          break;
        }
      }
    }
  }
}

// The tables are only good for the database they were built on.
bool Ready() {
  if (!pDB) {
    if (g_builtDb) Build();  // the application is gone: so are its tables
    return false;
  }
  if (pDB != g_builtDb || GravlinI0_VarLoc != g_builtSlots) Build();
  return true;
}

bool Alive() { return Ready() && iVmAlive == 1; }

// A register still equal to last counts as unchanged and takes the variable's value; otherwise the
// register wins, even if both changed. With last 5, register 5 and variable 7 both become 7; with
// register 6 the variable becomes 6.
void SyncWords(Table<544>& t) {
  for (u32 i = 0; i < t.count; ++i) {
    Binding& b = t.e[i];
    const u16 r = RegGet(b), v = VarGet(b);
    if (r == v) continue;
    if (b.last == r)
      Put16(b.reg, v);
    else
      VarPut(b, r);
    b.last = RegGet(b);
  }
}

// The IEC side wins when both changed.
void SyncBit(Binding& b) {
  // The variable is compared as a whole byte. A 2 sets the register bit, and the next pass finds
  // the variable unchanged but different from 1 and rewrites it as 1.
  const u8 reg = static_cast<u8>((*b.reg & b.mask) >> b.bit), v = *b.var;
  if (v != reg) {
    if (b.last != v)
      *b.reg = v ? static_cast<u8>(*b.reg | b.mask) : static_cast<u8>(*b.reg & b.inverse);
    else
      *b.var = reg;
  }
  b.last = *b.var;
}

template <size_t N>
void SyncBits(Table<N>& t) {
  for (u32 i = 0; i < t.count; ++i) SyncBit(t.e[i]);
}

// The first match wins when a variable is bound twice. 0 can mean "not bound" because table
// addresses start at 1024.
template <size_t N>
u32 Token(const Table<N>& t, const u8* var) {
  for (u32 i = 0; i < t.count; ++i)
    if (t.e[i].var == var) return t.e[i].address;
  return 0;
}

}  // namespace

namespace {

// The variable at a location and how many bytes from there belong to its segment
// (to its text, for a string); null when the location names nothing.
u8* Locate(u32 loc, u32* room) {
  if (!pDB) return nullptr;
  const u32 index = VmDbLoc_Index(loc);
  if (loc & VMDB_CT) {
    const u32 size = T5VM_SectionSize(T5VM_Rec(pDB, T5S_CT));
    if (index >= size) return nullptr;
    *room = size - index;
    return T5VM_Section(pDB, T5S_CT) + index;
  }
  const u32 kind = VmDbLoc_Kind(loc);
  if (kind == 4) {
    u8* s = T5VMStr_Get(pDB, index);
    if (!s) return nullptr;
    *room = s[0] + 1u;  // the characters and their NUL
    return s + 2;
  }
  u32 section = 0, width = 0;
  if (!VmDbLoc_Storage(kind, &section, &width)) return nullptr;
  // The element count bounds the index: with 10 words and index 8, the room is 2 * (10 - 8) = 4
  // bytes.
  const u32 count = T5_Get16(T5VM_Rec(pDB, section) + 14);
  if (index >= count) return nullptr;
  *room = width * (count - index);
  return T5VM_Section(pDB, section) + width * index;
}

}  // namespace

bool VmDbLoc_Storage(u32 kind, u32* section, u32* bytes) {
  switch (kind) {
    case 0: case 6: *section = T5S_D8; *bytes = 1; return true;
    case 1: *section = T5S_D16; *bytes = 2; return true;
    case 2: *section = T5S_D32; *bytes = 4; return true;
    case 3: *section = T5S_D64; *bytes = 8; return true;
    // TIME variables are placed like the map places them: 4 bytes an index.
    case 5: *section = T5S_TIME; *bytes = 4; return true;
    default: return false;
  }
}

u8* GravlinCalculateVmDbAddress(const u32* locWord) {
  if (!locWord) return nullptr;
  u32 loc, room = 0;
  // Copied bytewise, so the location word needs no alignment.
  std::memcpy(&loc, locWord, 4);
  return Locate(loc, &room);
}

u8* Gravlin_VarBytes(u32 loc, u32 bytes) {
  u32 room = 0;
  u8* p = Locate(loc, &room);
  // Refuses an access that would start inside the segment but run past its end.
  return p && bytes <= room ? p : nullptr;
}

u32 GravlinCalculateRegToken(const u8* var, u32 kind, u32 input) {
  if (!var || !Ready()) return 0;
  switch (kind) {
    case 0: return input ? Token(g_wordInput, var) : Token(g_wordOutput, var);
    case 1: return input ? Token(g_bitInput, var) : Token(g_bitOutput, var);
    case 2: return Token(g_wordSR, var);
    case 3: return Token(g_bitSys, var);
    default: return 0;
  }
}

void Gravlin_Bit_To_Byte(const u8* bits, u8* bytes, u16 count) {
  for (u32 k = 0; k < count; ++k) bytes[k] = (bits[k / 8] >> (k % 8)) & 1;
}

// Each target byte is zeroed before its first bit, so with count 10 the upper six bits of the
// second byte end as 0. The buffers must not overlap, or source bytes would be cleared before they
// are read.
void Gravlin_Byte_To_Bit(const u8* bytes, u8* bits, u16 count) {
  for (u32 k = 0; k < count; ++k) {
    if (k % 8 == 0) bits[k / 8] = 0;
    bits[k / 8] = static_cast<u8>(bits[k / 8] | (bytes[k] & 1) << (k % 8));
  }
}

// Builds unconditionally, which also covers new contents at unchanged pointers, a case Ready
// cannot detect.
void GravlinBuildBindings() { Build(); }

void GravlinUpdateWordSRRegs() {
  // Ready must run before the flag is tested: a rebuild inside it sets the flag again.
  if (Ready()) {
    for (u32 i = 0; i < g_wordSR.count; ++i) {
      Binding& b = g_wordSR.e[i];
      const u16 r = RegGet(b);
      if (!(b.flags & W_WRITABLE) || (FistScanRegFlag & 1)) {
        VarPut(b, r);
        b.last = r;
        continue;
      }
      const u16 v = VarGet(b);
      if (v != r) {
        if (b.last != v) {
          // A signed word reads 0xFFFF as -1, any other as 65535, before the range test.
          const bool fits = (b.flags & W_SIGNED) ? static_cast<i16>(v) >= b.min && static_cast<i16>(v) <= static_cast<i32>(b.max)
                                                 : static_cast<i32>(v) >= b.min && v <= b.max;
          if (fits) Put16(b.reg, v);
        }
        // Puts the register's value back into the variable, which undoes a write that was out of
        // range.
        VarPut(b, RegGet(b));
      }
      b.last = RegGet(b);
    }
  }
  FistScanRegFlag &= static_cast<u8>(~1);
}

void GravlinUpdateBitSysRegs() {
  if (Ready()) {
    for (u32 i = 0; i < g_bitSys.count; ++i) {
      Binding& b = g_bitSys.e[i];
      if (!(b.flags & B_IEC_WRITES) || (FistScanRegFlag & 2)) {
        *b.var = (*b.reg & b.mask) ? 1 : 0;
        b.last = *b.var;
      } else {
        SyncBit(b);
      }
    }
  }
  FistScanRegFlag &= static_cast<u8>(~2);
}

void GravlinUpdateBitInputRegs() {
  if (Alive()) SyncBits(g_bitInput);
}
void GravlinUpdateWordInputRegs() {
  if (Alive()) SyncWords(g_wordInput);
}
void GravlinUpdateBitOutputRegs() {
  if (Alive()) SyncBits(g_bitOutput);
}
void GravlinUpdateWordOutputRegs() {
  if (Alive()) SyncWords(g_wordOutput);
}

// Registers stay untouched, so variables the IEC side may not write return to their register's
// value at the next GravlinUpdateBitSysRegs. The marked entry is not counted, so the loops do not
// visit it.
void GravlinSetBitSysVars() {
  if (!Ready()) return;
  for (u32 i = 0; i < g_bitSys.count; ++i) *g_bitSys.e[i].var = 1;
  // A full table has no entry after its last: nothing is written past it.
  if (g_bitSys.count < g_bitSys.e.size()) g_bitSys.e[g_bitSys.count].address = 1544;
}

u32 EnumGravlinVars() {
  // Held until return, so it spans the null test, the map walk and the setting of the flag.
  IecViewLock view;
  if (!pDB) {
    gravlin_variables_enumerateded = 0;
    return 0;
  }
  u16 pos = 0;
  for (u8* it = T5Map_GetFirst(pDB, &pos); it; it = T5Map_GetNext(pDB, &pos)) T5Map_GetSymbol(pDB, it);
  gravlin_variables_enumerateded = 1;
  return 1;
}

void ClearGravlinFlags() {
  IecViewLock view;
  gravlin_variables_enumerateded = 0;
}

u8* Varnel_T5VmSyb_GetMapItem(u8* db, const char** cursor) { return T5VmSyb_FindItem(db, cursor); }

GravlinBindCounts Gravlin_BindCounts() {
  // Refreshes the tables first, so the counts fit the current database and are 0 without one.
  Ready();
  return {g_wordInput.count, g_wordOutput.count, g_bitInput.count, g_bitOutput.count, g_bitSys.count, g_wordSR.count};
}
