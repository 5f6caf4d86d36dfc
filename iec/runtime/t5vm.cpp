/*
 * Sizes, fills, runs and restores the VM database, one block of sections described by a table of
 * 16-byte records at its front. T5VM_GetDBSize writes the sizes, T5VM_BuildDBMainLinks turns them
 * into offsets, and T5VM_BuildEx fills the sections from the code image, in that order. T5VM_Cycle
 * and the I/O exchange functions then run the application until T5VM_ShutDown. A saved block is
 * compared with a fresh sizing by T5VM_CheckSavedDB and bound to the image again by
 * T5VM_RelinkHot. References kept in the block are offsets or tagged handles, which T5VM_Ref
 * resolves.
 */
#include "iec/runtime/t5vm.h"

#include <algorithm>
#include <array>
#include <vector>
#include <cstdio>

#include "iec/runtime/t5ea.h"
#include "iec/runtime/t5day.h"
#include "iec/runtime/t5kernel.h"
#include "iec/runtime/t5vmmap.h"
#include "iec/runtime/t5vmfbl.h"
#include "iec/runtime/t5vm_build.h"

namespace {

// Process-wide table behind the native handles. It borrows its pointers and owns nothing; slot 0
// is never given out, which leaves 63 places. There is no lock here.
std::array<const void*, 64> g_native{};

// Rounds up to a multiple of 8: 13 becomes 16 and 16 stays 16.
u64 Round8(u64 v) { return (v + 7) & ~u64{7}; }

// Either `raw` gives the section's size in bytes, or it is 0 and the size is `elem` times `count`.
// Both of these are cut to 16 bits, so larger counts have to be refused by the caller. The offset
// at +0 and the fields at +10 and +12 are filled in later.
void SetRec(u8* sizing, u32 s, u32 raw, u32 elem, u32 count) {
  u8* r = sizing + 16 * s;
  T5_Set32(r + 4, raw);
  T5_Set16(r + 8, static_cast<u16>(elem));
  T5_Set16(r + 14, static_cast<u16>(count));
}

// The result is always false; callers that return a number use the comma operator to set the text
// and give their own code.
bool Fail(std::string* why, const char* text) {
  if (why) *why = text;
  return false;
}

// Data classes: section, sizing items (highest, in use, boundary), error code.
struct DataClass {
  // The three items are positions in the image's sizing list. Each item holds a highest index, not
  // a count, so one is added wherever a count is needed.
  u32 section, highest, inUse, boundary, error;
};
// The order matters: ApplyInits pairs the first five rows with init slots 0 to 4 and takes strings
// from slot 5.
constexpr DataClass kClasses[] = {
    {T5S_D8, 0, 1, 2, 9}, {T5S_D16, 6, 7, 8, 10}, {T5S_D32, 12, 13, 14, 11},
    {T5S_D64, 18, 19, 20, 19}, {T5S_TIME, 24, 25, 26, 13}, {T5S_STRPTR, 30, 31, 32, 20},
};

u16 Item(const T5CodeImage& c, u32 n) { return T5VMCode_U16(c, T5VMCode_Header(c, 8) + 2 * n); }

// A task entry is two references of 4 bytes, the name first.
u32 TaskNameRef(u8* db, u32 i) { return T5_Get32(T5VM_Section(db, T5S_TASKS) + 8 * i); }

// With `all` off only variables at or above each class's boundary take their value.
void ApplyInits(const T5CodeImage& c, u8* db, bool all = true) {
  // Each entry starts with a u16 index, followed by the value at kValueAt. A 64-bit entry is 12
  // bytes with its value at 4; an 8-bit entry is 4 bytes with its value at 2.
  static constexpr u32 kEntry[] = {4, 4, 8, 12, 8};
  static constexpr u32 kWidth[] = {1, 2, 4, 8, 4};
  static constexpr u32 kValueAt[] = {2, 2, 4, 4, 4};
  for (u32 k = 0; k < 5; ++k) {
    const u32 list = T5VMCode_GetInitSlot(c, k);
    if (!list) continue;
    u8* rec = T5VM_Rec(db, kClasses[k].section);
    u8* sec = T5VM_Section(db, kClasses[k].section);
    const u16 inUse = T5_Get16(rec + 12);
    const u16 from = all ? 0 : T5_Get16(rec + 10);
    for (u32 p = list;; p += kEntry[k]) {
      const u16 idx = T5VMCode_U16(c, p);
      // Index 0 ends the list, so variable 0 cannot be given an initial value.
      if (idx == 0) break;
      // Entries outside the range in use are passed over, not treated as an error.
      if (idx < inUse && idx >= from) std::memcpy(sec + idx * kWidth[k], c.data + p + kValueAt[k], kWidth[k]);
    }
  }
  const u32 strs = T5VMCode_GetInitSlot(c, 5);
  if (!strs) return;
  const u16 inUse = T5_Get16(T5VM_Rec(db, T5S_STRPTR) + 12);
  const u16 from = all ? 0 : T5_Get16(T5VM_Rec(db, T5S_STRPTR) + 10);
  for (u32 p = strs;;) {
    const u16 idx = T5VMCode_U16(c, p);
    if (idx == 0) break;
    const u8 len = c.data[p + 2];
    if (idx < inUse && idx >= from) T5VMStr_Force(db, idx, c.data + p + 3, len);
    // The record is a u16 index, a length byte, the text and one more byte, padded to an even
    // size. Five characters make 9 bytes, so the next record starts 10 further on.
    u32 n = 3u + len + 1u;
    p += n + (n & 1);
  }
}

// Gives each string its place in the buffer from a list of capacity bytes, string 1 first.
// Capacities of 20 and 10 put the strings at 0 and 23 and use 36 bytes. A capacity of 0 ends the
// list, and the pointers after it are left untouched, which is why T5VM_RelinkHot clears the table
// first.
u32 SetStringPointers(const T5CodeImage& c, u8* db) {
  u8* ptrs = T5VM_Section(db, T5S_STRPTR);
  const u32 nb = T5_Get16(T5VM_Rec(db, T5S_STRPTR) + 14);
  const u32 base = T5_Get32(T5VM_Rec(db, T5S_STRBUF));
  const u32 bufSize = T5VM_SectionSize(T5VM_Rec(db, T5S_STRBUF));
  const u32 cap = T5VMCode_GetInitSlot(c, 6);
  u32 used = 0;
  for (u32 i = 1; cap && i < nb; ++i) {
    const u8 m = c.data[cap + i - 1];
    if (m == 0) break;
    if (used + m + 3u > bufSize) return 20;
    T5_Set32(ptrs + 4 * i, base + used);
    db[base + used] = m;
    used += m + 3u;
  }
  return 0;
}

// Copies the image's 12-byte program records into 24-byte table entries from slot 1 on; a code
// position of 0 ends the list. More programs than slots is an error.
u32 SetProgramPointers(const T5CodeImage& c, u8* db) {
  u8* tbl = T5VM_Section(db, T5S_PRG);
  const u32 slots = T5_Get16(T5VM_Rec(db, T5S_PRG) + 14);
  const u32 stack = T5VMCode_GetCallStackSize(c);
  const u32 stackWords = T5_Get16(T5VM_Rec(db, T5S_STACK) + 14);
  u32 nextStack = stack;
  u32 slot = 1;
  for (u32 p = T5VMCode_Header(c, 14); T5VMCode_U32(c, p) != 0; p += 12, ++slot) {
    if (slot >= slots) return 1;
    u8* e = tbl + 24 * slot;
    T5_Set32(e + T5PRG_CODE, T5REF_CODE | T5VMCode_U32(c, p));
    T5_Set32(e + T5PRG_WORD, T5VMCode_U32(c, p + 4));
    T5_Set16(e + T5PRG_MODE, T5VMCode_U16(c, p + 8));
    T5_Set16(e + T5PRG_CHECKED, 0);
    // Only programs of mode 0 get a save area, and only while the stack section has room. With a
    // stack of 32 words in a section of 128, the areas start at 32, 64 and 96, and later programs
    // get none.
    if (T5VMCode_U16(c, p + 8) == 0 && nextStack + stack <= stackWords) {
      T5_Set16(e + T5PRG_SAVEAREA, static_cast<u16>(nextStack));
      nextStack += stack;
    }
  }
  // The count in use includes the unused slot 0.
  T5_Set16(T5VM_Rec(db, T5S_PRG) + 12, static_cast<u16>(slot));
  return 0;
}

u32 BuildTaskList(const T5CodeImage& c, u8* db) {
  u32 recs[T5CODE_MAX_TASKS];
  u32 n = 0;
  const u32 r = T5VMCode_TaskRecords(c, recs, &n);
  if (r) return r;
  u8* t = T5VM_Section(db, T5S_TASKS);
  for (u32 i = 0; i < n; ++i) {
    // Both references carry the code tag, so they resolve through the image handle and hold
    // wherever the image is loaded.
    T5_Set32(t + 8 * i, T5REF_CODE | (recs[i] + 4));
    T5_Set32(t + 8 * i + 4, T5REF_CODE | (recs[i] + T5VMCode_U16(c, recs[i] + 2)));
  }
  T5_Set16(T5VM_Rec(db, T5S_TASKS) + 12, static_cast<u16>(n));
  return 0;
}

void InitiateStatus(const T5CodeImage& c, u8* st) {
  std::memset(st, 0, T5DB_STATUS_SIZE);
  const u32 app = T5VMCode_Header(c, 2);
  // Copying at most 15 characters over cleared memory leaves a terminating zero after a longer
  // name.
  std::strncpy(reinterpret_cast<char*>(st + T5ST_NAME), T5VMCode_GetAppName(c), 15);
  T5VM_SetAppWords(c, st);
  u16 state = 0x8400;
  // A nonzero word here starts the application without the run bit, as T5VM_SetPauseMode leaves
  // it.
  if (T5VMCode_U16(c, app + 32) == 0) state |= T5STATE_RUN;
  if (T5VMCode_GetCTSegAllocSize(c)) state |= T5STATE_CT;
  T5_Set16(st + T5ST_STATE, state);
  u32 opt = 0;
  const u32 flags = T5VMCode_GetInitSlot(c, 10);
  const u32 f = flags ? T5VMCode_U32(c, flags) : 0;
  if (f & 1) opt |= 0x08;
  if (f & 2) opt |= 0x80;
  if (f & 4) opt |= 0x200;
  // This option works in reverse: a clear bit sets it, and images of an extension version below 10
  // never get it.
  if (T5VMCode_ExtVersion(c) >= 10 && !(T5VMCode_ExtSlot(c, 12, 10) & 1)) opt |= 0x04;
  const u32 f21 = T5VMCode_ExtSlot(c, 21, 19);
  if (f21 & 1) opt |= 0x20;
  if (T5VMCode_ExtVersion(c) >= 20 && (f21 & 2)) opt |= 0x100;
  T5_Set32(st + T5ST_OPTIONS, opt);
}

}  // namespace

void T5VM_ApplyInits(const T5CodeImage& c, u8* db, bool all) { ApplyInits(c, db, all); }

void T5VM_SetAppWords(const T5CodeImage& c, u8* st) {
  const u32 app = T5VMCode_Header(c, 2);
  T5_Set32(st + T5ST_TARGET, T5VMCode_U32(c, app + 24));
  T5_Set32(st + 44, T5VMCode_U32(c, app + 16));
  T5_Set32(st + 52, T5VMCode_U32(c, app + 20));
  const u32 at = T5VMCode_U32(c, app + 28);
  // The word wanted lies just before the position; the test keeps a position of 0 from wrapping
  // around in the subtraction.
  T5_Set32(st + 48, at >= 4 ? T5VMCode_U32(c, at - 4) : 0);
  T5_Set32(st + 40, T5VMCode_U16(c, app + 34));
  T5_Set32(st + T5ST_APPWORD, T5VMCode_Header(c, 15));
}

// Resolves the image's list of external variables to database offsets. String pointers must be set
// beforehand, since an external string takes its reference from that table. Returns 1 for an
// unknown class, an index beyond its table or a string without a place.
u32 T5VMCode_SetXVPointers(const T5CodeImage& c, u8* db) {
  constexpr u32 kSecXv = 26;
  const u32 list = T5VMCode_Header(c, 6);
  const u32 count = T5_Get16(T5VM_Rec(db, kSecXv) + 14);
  u8* xv = T5VM_Section(db, kSecXv);
  // Slots after the end of the list stay 0, which T5VM_Ref turns into null.
  if (count) std::memset(xv, 0, 4ull * count);
  if (!list) return 0;
  // Entry k of the list names table slot k + 1: slot 0 stays free, as in every class.
  for (u32 slot = 1; slot < count; ++slot) {
    const u32 e = list + 4 * (slot - 1);
    const u16 cls = T5VMCode_U16(c, e), index = T5VMCode_U16(c, e + 2);
    if (cls == 0 || index == 0) break;
    u32 section, width;
    switch (cls) {
      case 1: case 10: section = T5S_D8, width = 1; break;
      case 11: section = T5S_D16, width = 2; break;
      case 2: case 3: section = T5S_D32, width = 4; break;
      case 12: case 13: section = T5S_D64, width = 8; break;
      case 4: section = T5S_TIME, width = 4; break;
      case 5: section = T5S_STRPTR, width = 0; break;
      default: return 1;
    }
    // A variable beyond its table would give the indirect opcodes an address outside it.
    if (index >= T5_Get16(T5VM_Rec(db, section) + 14)) return 1;
    const u32 ref = width ? T5_Get32(T5VM_Rec(db, section)) + index * width
                          : T5_Get32(T5VM_Section(db, T5S_STRPTR) + 4 * index);
    if (!ref) return 1;
    T5_Set32(xv + 4 * slot, ref);
  }
  return 0;
}

void T5VMCode_ApplyCTSegInit(const T5CodeImage& c, u8* db, u32 threshold) {
  const u32 def = T5VMCode_ExtSlot(c, 9, 7);
  if (!def) return;
  const u32 size = T5VM_SectionSize(T5VM_Rec(db, T5S_CT));
  u8* ct = T5VM_Section(db, T5S_CT);
  // Records: u8 length n, u32 offset, n bytes; length 0 ends them (bounds checked with the image).
  for (u64 p = def + 8ull; p < c.size && c.data[p] != 0;) {
    const u32 n = c.data[p];
    if (p + 5 + n > c.size) return;
    u32 at;
    std::memcpy(&at, c.data + p + 1, 4);
    // A record is copied whole or not at all. With a threshold of 100, an 8-byte record at offset
    // 96 is skipped although it reaches past 100. The sum is taken in 64 bits, so a large offset
    // cannot wrap into range.
    if (at >= threshold && static_cast<u64>(at) + n <= size) std::memcpy(ct + at, c.data + p + 5, n);
    p += 5ull + n;
  }
}
u32 T5VM_SetProgramPointers(const T5CodeImage& c, u8* db) { return SetProgramPointers(c, db); }
u32 T5VM_SetStringPointers(const T5CodeImage& c, u8* db) { return SetStringPointers(c, db); }
u32 T5VM_BuildTaskList(const T5CodeImage& c, u8* db) { return BuildTaskList(c, db); }

// Returns 0 when the table is full. Registering the same object twice takes two slots, so
// T5VM_SetCode looks at the present handle first.
u32 T5_NativeRegister(const void* object) {
  for (u32 i = 1; i < g_native.size(); ++i)
    if (!g_native[i]) {
      g_native[i] = object;
      return T5REF_NATIVE | i;
    }
  return 0;
}
void T5_NativeRelease(u32 handle) {
  const u32 i = handle & ~T5REF_NATIVE;
  if ((handle & T5REF_NATIVE) && i < g_native.size()) g_native[i] = nullptr;
}
const void* T5_NativeGet(u32 handle) {
  const u32 i = handle & ~T5REF_NATIVE;
  return (handle & T5REF_NATIVE) && i < g_native.size() ? g_native[i] : nullptr;
}

// Null until T5VM_SetCode has run and again after T5VM_ShutDown has cleared the handle; without it
// no code reference resolves.
const T5CodeImage* T5VM_Code(const u8* db) {
  const u8* ctx = db + T5_Get32(db + 16 * T5S_CONTEXT);
  return static_cast<const T5CodeImage*>(T5_NativeGet(T5_Get32(ctx + 4)));
}

// Resolves the three kinds of reference: tagged image offsets, tagged native handles and plain
// database offsets. Only the first byte is known to be in range; the caller must know how much
// follows. Offset 0 is the section table itself and serves as null.
u8* T5VM_Ref(u8* db, u32 ref) {
  if (ref == 0) return nullptr;
  if (ref & T5REF_CODE) {
    const T5CodeImage* c = T5VM_Code(db);
    const u32 off = ref & ~T5REF_CODE;
    return c && off < c->size ? const_cast<u8*>(c->data) + off : nullptr;
  }
  if (ref & T5REF_NATIVE) return static_cast<u8*>(const_cast<void*>(T5_NativeGet(ref)));
  return ref < T5VM_GetTotalDBSize(db) ? db + ref : nullptr;
}

void T5VM_SetXVInUse(const T5CodeImage& c, u8* db) {
  constexpr u32 kSecXv = 26;
  u8* xv = T5VM_Rec(db, kSecXv);
  // The image's count is limited to the allocated one, so the in-use field can never pass the end
  // of the table.
  const u16 n = static_cast<u16>(std::min<u32>(Item(c, 41) + 1u, T5_Get16(xv + 14)));
  T5_Set16(xv + 10, n);
  T5_Set16(xv + 12, n);
}

u32 T5VM_SectionSize(const u8* rec) {
  const u32 raw = T5_Get32(rec + 4);
  return raw ? raw : static_cast<u32>(T5_Get16(rec + 8)) * T5_Get16(rec + 14);
}

// The offset is valid only after T5VM_BuildDBMainLinks, or in a saved block whose table has been
// checked.
u8* T5VM_Section(u8* db, u32 s) { return db + T5_Get32(T5VM_Rec(db, s)); }

// Fills only the section table, so the caller can allocate the block before anything is built in
// it. Returns 0 or an error code, with a text in `why` when one is wanted.
u32 T5VM_GetDBSize(const T5CodeImage& c, u8 sz[T5DB_TABLE], std::string* why) {
  if (const u32 r = T5VMCode_CheckCode(c, why)) return r;
  std::memset(sz, 0, T5DB_TABLE);
  // Counts live in u16 fields: a class of 65536 entries cannot be described.
  for (u32 n : {0u, 6u, 12u, 18u, 24u, 29u, 30u, 36u, 40u, 42u})
    if (Item(c, n) == 0xFFFF) return Fail(why, "data class of 65536 entries"), 1;
  const i32 heap = T5VMCode_GetHeapSize(c);
  u32 strBuf = 0;
  const u32 nbStr = T5VMCode_GetNbString(c, &strBuf);
  SetRec(sz, 0, 0, 248, 1);
  SetRec(sz, 1, 128, 0, 0);
  SetRec(sz, 2, 0, 1, 1024);
  // A heap size of zero or below still leaves the 112 fixed bytes of this section.
  SetRec(sz, 3, static_cast<u32>(heap > 0 ? heap : 0) + 112, 0, 0);
  SetRec(sz, 4, 0, 24, T5VMCode_GetNbProgAlloc(c));
  // The check must come before SetRec, which would cut 65536 to 0 and describe an empty section.
  if (T5VMCode_GetNbLockFlags(c) > 0xFFFF) return Fail(why, "lock flags beyond 65535"), 1;
  SetRec(sz, 5, 0, 1, T5VMCode_GetNbLockFlags(c));
  SetRec(sz, 6, 0, 1, T5VMCode_GetNbData8(c));
  SetRec(sz, 7, 0, 2, T5VMCode_GetNbData16(c));
  SetRec(sz, 8, 0, 4, T5VMCode_GetNbData32(c));
  SetRec(sz, 9, 0, 8, T5VMCode_GetNbData64(c));
  SetRec(sz, 10, 0, 4, T5VMCode_GetNbTime(c));
  SetRec(sz, 11, 0, 8, T5VMCode_GetNbActiveTime(c));
  SetRec(sz, 12, 0, 36, T5VMFbl_GetNbClass(c));
  SetRec(sz, 13, 0, 20, T5VMCode_GetNbFBInstance(c));
  SetRec(sz, 14, T5VMFbl_GetClassDataSize(c), 0, 0);
  SetRec(sz, 15, T5VMFbl_GetInstanceDataSize(c), 0, 0);
  SetRec(sz, 16, 0, 24, T5VMCode_GetNbCustomFunc(c));
  SetRec(sz, 17, 0, 4, nbStr);
  SetRec(sz, 18, strBuf, 0, 0);
  SetRec(sz, 19, 0, 12, 128);
  SetRec(sz, 20, 0, 12, T5VMCode_GetNbStep(c));
  SetRec(sz, 21, 0, 4, T5VMCode_GetNbTrans(c));
  SetRec(sz, 22, 0, 16, 16);
  SetRec(sz, 23, T5Ios_GetMemorySizing(c), 0, 0);
  if (const u32 r = T5VMMap_GetSizing(sz, c)) return Fail(why, "variable map header"), r;
  SetRec(sz, 26, 0, 4, T5VMCode_GetNbXV(c));
  SetRec(sz, 27, 0, 960, 1);
  SetRec(sz, 28, 0, 8, 8);
  const u32 stack = T5VMCode_GetCallStackAllocSize(c);
  if (stack > 0xFFFF) return Fail(why, "call stack beyond 65535 words"), 1;
  SetRec(sz, 29, 0, 4, stack);
  SetRec(sz, 30, T5MB_GetMemorySizing(c), 0, 0);
  SetRec(sz, 31, T5VMAsi_GetSizing(c), 0, 0);
  SetRec(sz, 32, 0, 64, 1024);
  SetRec(sz, 33, 0, T5EAX_CNX, T5EAX_GetNbCnx(c));
  SetRec(sz, 34, 0, T5EAX_VAR, T5EAX_GetNbVar(c));
  SetRec(sz, 35, T5VMCode_GetCTSegAllocSize(c), 0, 0);
  T5VMCan_GetDBSize(sz, c);
  SetRec(sz, 39, T5DDKC_GetSize(c), 0, 0);
  // Data classes: the highest index in use must be below the count.
  for (const DataClass& k : kClasses) {
    const u32 count = Item(c, k.highest) + 1u;
    // A highest index of 9 gives a count of 10, so the highest index in use may be 9 at most. Each
    // class reports its own error code.
    if (Item(c, k.inUse) >= count) return Fail(why, "data class in use beyond its count"), k.error;
  }
  if (Item(c, 41) > Item(c, 40)) return Fail(why, "external variables in use beyond their count"), 34;
  if (T5VM_GetTotalDBSize(sz) > T5DB_MAX_SIZE) return Fail(why, "database larger than 256 MB"), 1;
  return 0;
}

// Works on a bare sizing table and on a whole database, since both begin with the same records.
// The sum stops at 0xFFFFFFFF, so an oversized layout fails the size limit and cannot wrap to a
// small number.
u32 T5VM_GetTotalDBSize(const u8* sz) {
  u64 total = T5DB_TABLE;
  for (u32 s = 0; s < T5DB_SECTIONS; ++s) total += Round8(T5VM_SectionSize(sz + 16 * s));
  return static_cast<u32>(std::min<u64>(total, 0xFFFFFFFFu));
}

// Places the sections one after another behind the table. The rounding must stay the same as in
// T5VM_GetTotalDBSize and T5VM_CheckSavedDB, or sections would run past the block or saved blocks
// would be refused.
void T5VM_BuildDBMainLinks(u8* db) {
  u32 at = T5DB_TABLE;
  for (u32 s = 0; s < T5DB_SECTIONS; ++s) {
    T5_Set32(T5VM_Rec(db, s), at);
    at += static_cast<u32>(Round8(T5VM_SectionSize(T5VM_Rec(db, s))));
  }
}

u32 T5VM_Build(const T5CodeImage& code, u8* db) { return T5VM_BuildEx(code, db, true, true); }

// Expects a block whose sizes and offsets are already set. The steps depend on each other: the
// image handle comes before code references are resolved, string places before initial texts.
// Returns 0 or the first error.
u32 T5VM_BuildEx(const T5CodeImage& c, u8* db, bool openIO, bool buildDDK) {
  if (T5VMCode_CheckCode(c) != 0) return 1;
  u8* r19 = T5VM_Rec(db, T5S_RES);
  T5_Set16(r19 + 10, T5_Get16(r19 + 14));
  T5_Set16(r19 + 12, T5_Get16(r19 + 14));
  u8* st = T5VM_Status(db);
  InitiateStatus(c, st);
  T5_Set16(st + T5ST_STACK, T5VMCode_GetCallStackSize(c));
  T5_Set32(st + T5ST_BUILDMARK, T5VM_BUILDMARK);
  st[222] = ';';
  st[223] = '.';
  u8* ctx = T5VM_Section(db, T5S_CONTEXT);
  T5_Set32(ctx, T5VM_SIGNATURE);
  // The image is named by handle: `c` must outlive the database (the host's pCode does).
  T5VM_SetCode(db, &c);
  T5_Set32(ctx + 8, T5VMCode_GetFullBuildStamp(c));
  T5_Set32(ctx + 12, T5VMCode_GetSfcCrc(c));
  const u32 types = T5VMCode_GetInitSlot(c, 7);
  T5_Set32(ctx + 16, types ? T5REF_CODE | types : 0);
  T5_Set32(ctx + 20, T5VMCode_GetPassword(c));
  T5_Set32(ctx + 24, T5VMCode_GetCTSegUsedSize(c));
  if (SetProgramPointers(c, db)) return 1;
  if (const u32 r = T5VMCode_AllocHeap(c, db, false)) return r;
  for (const DataClass& k : kClasses) {
    u8* rec = T5VM_Rec(db, k.section);
    // Items are highest indexes, so one is added to make limits that an index must stay below.
    // ApplyInits reads both fields, so they are set before it runs.
    T5_Set16(rec + 12, static_cast<u16>(Item(c, k.inUse) + 1));
    T5_Set16(rec + 10, static_cast<u16>(Item(c, k.boundary) + 1));
  }
  // External variables: item 41 is both their in-use count and their boundary.
  T5VM_SetXVInUse(c, db);
  if (const u32 r = SetStringPointers(c, db)) return r;
  // The variable map reads the external addresses, so they are set before it.
  if (T5VMCode_SetXVPointers(c, db)) return 1;
  T5VMPrg_ActivateAllPrograms(db);
  ApplyInits(c, db);
  T5VMCode_ApplyCTSegInit(c, db, 0);
  if (const u32 r = T5VMMap_Build(c, db)) return r;
  if (const u32 r = T5VMFbl_Link(c, db)) return r;
  T5VMFbl_InitInstances(c, db, 1);
  if (const u32 r = T5VMFbl_InitCustomFunctions(c, db)) return r;
  bool ioOpened = false;
  // A failure here does not fail the build; it only means that there is nothing to close later.
  if (openIO) ioOpened = T5Ios_Open(db) == 0;
  // A driver that fails to open fails the build (the kit has closed its drivers).
  if (buildDDK) {
    if (const u32 r = T5DDKC_Build(db, c)) {
      if (ioOpened) T5Ios_Close(db);
      return r;
    }
  }
  const bool ddkBuilt = buildDDK;
  // From here on errors are collected in `r` and not returned at once, because I/O and drivers may
  // be open and have to be closed at the end.
  u32 r = T5VMWarm_PrepareData(c, db);
  if (!r) r = T5VMTic_Init(db);
  if (!r) r = T5VMTic_CheckFunctionCalls(db);
  if (!r) r = BuildTaskList(c, db);
  if (!r) {
    u8* r29 = T5VM_Rec(db, T5S_STACK);
    T5_Set16(r29 + 10, 0);
    T5_Set16(r29 + 12, 0);
    T5_Set16(T5VM_Rec(db, T5S_EVENTS) + 12, 0);
    r = T5VMAsi_OpenImage(c, db);
    if (!r) r = T5VMCan_Build(db, c);
    if (!r) r = T5VM_BuildModbus(c, db);
    if (!r) {
      T5EAX_Build(c, db);
      T5EAX_Link(db);
    }
  }
  if (r) {
    // This runs even when the error came before T5VMCan_Build was reached.
    T5VMCan_Close(db);
    if (ddkBuilt) T5DDKC_Close(db);
    if (ioOpened) T5Ios_Close(db);
  }
  return r;
}

// Runs one task outside the normal cycle. A tick of 0 keeps the previous stamp. Returns 1 when the
// task does not exist or the application is stopped, also when this very call completes a
// requested stop.
u32 T5VM_PerformTask(u8* db, u32 task, u32 tick, bool updateTimers) {
  const u16 state = T5VM_State(db);
  if (task >= T5VM_GetNbTask(db) || (state & T5STATE_STOPPED)) return 1;
  if (state & T5STATE_STOPREQ) {
    T5VM_SetState(db, static_cast<u16>((state | T5STATE_STOPPED) & ~T5STATE_RUN));
    return 1;
  }
  if (tick) T5_Set32(T5VM_Status(db) + T5ST_TICK, tick);
  if (updateTimers) T5VMTmr_Update(db, tick);
  T5VMPrg_Task(db, task, false);
  return 0;
}

u32 T5VM_GetNbTask(u8* db) { return T5_Get16(T5VM_Rec(db, T5S_TASKS) + 12); }

const char* T5VM_GetTaskName(u8* db, u32 i) {
  if (i >= T5VM_GetNbTask(db)) return nullptr;
  return reinterpret_cast<const char*>(T5VM_Ref(db, TaskNameRef(db, i)));
}

// The search starts at 1, because task 0 is the one T5VM_Cycle runs each time. Returns 0 when
// found; otherwise 1, with the index at 0.
u32 T5VM_FindTask(u8* db, const char* name, u32* index) {
  *index = 0;
  if (!name) return 1;
  for (u32 i = 1; i < T5VM_GetNbTask(db); ++i) {
    const char* n = T5VM_GetTaskName(db, i);
    if (n && std::strcmp(n, name) == 0) {
      *index = i;
      return 0;
    }
  }
  return 1;
}

// Runs one cycle: completes a pending stop, updates clock and timers, then executes the programs.
// Returns 1 when stopped, with nothing executed.
u32 T5VM_Cycle(u8* db, u32 tick) {
  // A stamp of 0 reads as "no cycle yet": a cycle at midnight is stamped with a whole
  // day instead, the same instant for every difference taken modulo a day.
  if (tick == 0) tick = T5_DAY_MS;
  u8* st = T5VM_Status(db);
  const u16 state = T5VM_State(db);
  if (state & T5STATE_STOPPED) return 1;
  if (state & T5STATE_STOPREQ) {
    T5VM_SetState(db, static_cast<u16>((state | T5STATE_STOPPED) & ~T5STATE_RUN));
    return 1;
  }
  const u32 last = T5_Get32(st + T5ST_TICK);
  // The first cycle has no earlier stamp, so no running time is added. The "@@B" task runs here
  // once, before the cyclic task, and leaves the timers alone because they have just been updated.
  if (last == 0) {
    T5_Set32(st + T5ST_TICK, tick);
    T5VMTmr_Update(db, tick);
    u32 b;
    if (T5VM_FindTask(db, "@@B", &b) == 0) T5VM_PerformTask(db, b, tick, false);
  } else {
    // Across midnight: both stamps are ms of the day.
    u32 elapsed = T5_DayElapsed(last, tick) + T5_Get32(st + T5ST_MSREM);
    // Whole seconds are moved out and the rest is carried over: a remainder of 700 and a step of
    // 450 add one second and leave 150, so no milliseconds are lost.
    if (elapsed >= 1000) {
      T5_Set32(st + T5ST_SECONDS, T5_Get32(st + T5ST_SECONDS) + elapsed / 1000);
      elapsed %= 1000;
    }
    T5_Set32(st + T5ST_MSREM, elapsed);
    T5_Set32(st + T5ST_TICK, tick);
    T5VMTmr_Update(db, tick);
  }
  if (T5VM_GetNbTask(db) > 0) {
    // Task 0 runs first and the execution buffer after it; an application without tasks runs its
    // programs directly.
    T5VMPrg_Task(db, 0, true);
    T5VMPrg_ProcessExecBuffer(db);
  } else {
    T5VMPrg_Execute(db);
  }
  T5Heap_Compact(db, 32);
  return 0;
}

u32 T5VM_FullIOExchange(u8* db) {
  const u16 state = T5VM_State(db);
  if (state & (T5STATE_STOPPED | T5STATE_STOPREQ)) return 1;
  // When both the option and the state bit are set the exchange is left out, but this counts as
  // success.
  if ((T5_Get32(T5VM_Status(db) + T5ST_OPTIONS) & 0x08) && (state & 0x08)) return 0;
  T5VMAsi_Exchange(T5VM_Section(db, 31), db);
  T5Ios_Exchange(db);
  T5VMFbl_KeepAlive(db);
  return 0;
}

void T5VM_FullIOExchangeEx(u8* db, u32 tick) {
  const u16 state = T5VM_State(db);
  // Only the stopped state ends this early. While a stop is merely requested, CAN and the drivers
  // are still exchanged and T5VM_FullIOExchange then declines its part.
  if (state & T5STATE_STOPPED) return;
  if ((T5_Get32(T5VM_Status(db) + T5ST_OPTIONS) & 0x08) && (state & 0x08)) return;
  T5VMCan_Exchange(db, tick);
  T5DDKC_Exchange(db, tick);
  T5VM_FullIOExchange(db);
}

void T5VM_UpdateExtData(u8* db, u32 now) {
  if (T5VM_State(db) & (T5STATE_STOPPED | T5STATE_STOPREQ)) return;
  T5EAX_Activate(db, now);
}
void T5VM_OpenExtData(u8* db, u32 now) { T5EAX_Open(db, now); }
void T5VM_CloseExtData(u8* db) { T5EAX_Close(db); }

// Takes the application down in an order that matters: the "@@E" task runs while I/O is still
// open, its outputs are exchanged, data is handed to the warm-start code, and only then are
// drivers, resources and heap let go.
void T5VM_ShutDown(u8* db, const char* retainFile) {
  u32 e;
  if (T5VM_FindTask(db, "@@E", &e) == 0) {
    T5VM_PerformTask(db, e, T5_Get32(T5VM_Status(db) + T5ST_TICK), false);
    T5VM_FullIOExchange(db);
  }
  T5VMTic_Exit(db);
  T5VMWarm_ShutDown(db, retainFile);
  T5VMFbl_ShutDown(db);
  T5VMAsi_Close(T5VM_Section(db, 31), db);
  T5VMCan_Close(db);
  T5DDKC_Close(db);
  T5Ios_Close(db);
  // The exchange links hold sockets: none outlives the application.
  T5EAX_Close(db);
  T5VMRsc_FreeAll(db);
  T5Heap_Delete(db);
  u8* ctx = T5VM_Section(db, T5S_CONTEXT);
  // The image handle goes last, since the steps above may still resolve code references through
  // it.
  T5_NativeRelease(T5_Get32(ctx + 4));
  T5_Set32(ctx + 4, 0);
}

void T5VM_SetCode(u8* db, const T5CodeImage* code) {
  u8* ctx = T5VM_Section(db, T5S_CONTEXT);
  const u32 old = T5_Get32(ctx + 4);
  // The present handle is kept only if its slot holds this very image, because a number restored
  // from a saved block may point at anything in this process.
  if (T5_NativeGet(old) == code && code) return;
  T5_Set32(ctx + 4, code ? T5_NativeRegister(code) : 0);
}

// Records the duration of a cycle and returns how long to wait before the next, in the same unit.
// With a target of 10000, a cycle of 7000 waits 3000. One of 12500 counts as an overrun and waits
// 7500, so the next start falls on a multiple of the target again. Without a target the wait is 0.
u32 T5VM_RegisterCycleTime(u8* db, u32 us) {
  u8* st = T5VM_Status(db);
  T5_Set32(st + T5ST_LAST, us);
  if (us > T5_Get32(st + T5ST_LONGEST)) T5_Set32(st + T5ST_LONGEST, us);
  const u32 target = T5_Get32(st + T5ST_TARGET);
  if (!target) return 0;
  if (us <= target) return target - us;
  T5_Set32(st + T5ST_OVERRUNS, T5_Get32(st + T5ST_OVERRUNS) + 1);
  T5VMLog_Push(db, 30, 0, 0);
  return target - ((us - target) % target);
}

void T5VM_SetPauseMode(u8* db, bool on) {
  const u16 s = T5VM_State(db);
  T5VM_SetState(db, static_cast<u16>(on ? s & ~T5STATE_RUN : s | T5STATE_RUN));
}

// Binds a restored block to this process and image while keeping variable values, program states
// and string texts. The block should have passed T5VM_CheckSavedDB, since the section sizes and
// offsets in it are used as they stand. Any result other than 0 means the block is only partly
// bound.
u32 T5VM_RelinkHot(const T5CodeImage& c, u8* db) {
  T5VM_SetCode(db, &c);
  // The result is examined only after the task and program tables have been cleared, so even a
  // failed heap leaves no old references in them.
  const u32 heap = T5VMCode_AllocHeap(c, db, true);
  // Everything that points into the image or outside the block is laid out again
  // from the image: a saved block is data, never trusted for addresses.
  std::memset(T5VM_Section(db, T5S_TASKS), 0, 64);
  // Program states survive; everything else of the program table comes from the image.
  const u32 slots = T5_Get16(T5VM_Rec(db, T5S_PRG) + 14);
  std::vector<u16> states(slots);
  // The states must be read before the table is cleared just below; they go back in after
  // SetProgramPointers has filled it again.
  for (u32 p = 0; p < slots; ++p) states[p] = T5_Get16(T5VM_Section(db, T5S_PRG) + 24 * p + T5PRG_STATE);
  std::memset(T5VM_Section(db, T5S_PRG), 0, T5VM_SectionSize(T5VM_Rec(db, T5S_PRG)));
  T5VMRsc_HotRestart(db);  // without a sound heap no entry is kept
  if (heap) return heap;
  u8* ctx = T5VM_Section(db, T5S_CONTEXT);
  const u32 types = T5VMCode_GetInitSlot(c, 7);
  T5_Set32(ctx + 16, types ? T5REF_CODE | types : 0);
  // Strings keep their text, but their places come from the image.
  u8* strBuf = T5VM_Section(db, T5S_STRBUF);
  const u32 bufSize = T5VM_SectionSize(T5VM_Rec(db, T5S_STRBUF));
  // The texts are set aside because the buffer is cleared and the capacity bytes are written anew.
  std::vector<u8> saved(strBuf, strBuf + bufSize);
  std::memset(T5VM_Section(db, T5S_STRPTR), 0, T5VM_SectionSize(T5VM_Rec(db, T5S_STRPTR)));
  std::memset(strBuf, 0, bufSize);
  if (SetStringPointers(c, db) || SetProgramPointers(c, db) || BuildTaskList(c, db)) return 1;
  // Block tables hold handles of this process: they are bound again, instance data kept.
  if (T5VMFbl_Link(c, db)) return 1;
  T5VMFbl_InitInstances(c, db, 0);
  if (const u32 r = T5VMFbl_InitCustomFunctions(c, db)) return r;
  const u32 nb = T5_Get16(T5VM_Rec(db, T5S_STRPTR) + 14);
  for (u32 i = 1; i < nb; ++i) {
    u8* str = T5VM_Ref(db, T5_Get32(T5VM_Section(db, T5S_STRPTR) + 4 * i));
    if (!str) continue;
    const u8* old = saved.data() + (str - strBuf);
    // The saved length is limited by the new capacity: 30 characters going into a string of 20
    // keep the first 20, and the terminator still fits.
    const u32 len = std::min<u32>(old[1], str[0]);
    std::memcpy(str + 2, old + 2, len);
    str[1] = static_cast<u8>(len);
    str[2 + len] = 0;
  }
  // A stop or call left in the saved block refers to code positions: start afresh.
  std::memset(T5VM_Status(db) + T5ST_BRKPRG, 0, 6);
  T5_Set16(T5VM_Rec(db, T5S_STACK) + 12, 0);
  // The called mark is dropped because the call stack was just emptied and there is nothing to
  // return to.
  for (u32 p = 0; p < slots; ++p)
    T5_Set16(T5VM_Section(db, T5S_PRG) + 24 * p + T5PRG_STATE, states[p] & ~T5PRGST_CALLED);
  T5VMTmr_HotRestartTimers(db);
  if (T5VMCode_SetXVPointers(c, db)) return 1;
  if (const u32 r = T5VMMap_Build(c, db)) return r;
  if (const u32 r = T5VMWarm_PrepareData(c, db)) return r;
  if (const u32 r = T5VMTic_Init(db)) return r;
  if (T5VMTic_CheckFunctionCalls(db)) return 1;
  // Ports and drivers of this process open afresh over their saved variables.
  if (T5VMCan_Build(db, c)) return 1;
  // The Modbus area holds addresses of this process: it is laid out again.
  if (T5VM_BuildModbus(c, db)) return 1;
  // Exchange links name sockets of the process that saved the block: built afresh.
  T5EAX_Build(c, db);
  T5EAX_Link(db);
  return T5DDKC_Build(db, c);
}

// Only reads the block and returns 0 when it matches the image. The size is compared first, so the
// table and sections read afterwards lie within the given bytes.
u32 T5VM_CheckSavedDB(const T5CodeImage& code, const u8* db, u32 size, std::string* why) {
  u8 sz[T5DB_TABLE];
  if (T5VM_GetDBSize(code, sz, why) != 0) return 1;
  if (size < T5DB_TABLE || T5VM_GetTotalDBSize(sz) != size) return Fail(why, "saved database size"), 1;
  // The table must describe the same sections as a fresh sizing, laid out in order.
  u32 at = T5DB_TABLE;
  for (u32 s = 0; s < T5DB_SECTIONS; ++s) {
    const u8* rec = db + 16 * s;
    if (T5VM_SectionSize(rec) != T5VM_SectionSize(sz + 16 * s) || T5_Get32(rec) != at)
      return Fail(why, "saved database section table"), 1;
    at += static_cast<u32>(Round8(T5VM_SectionSize(rec)));
  }
  const u8* ctx = db + T5_Get32(db + 16 * T5S_CONTEXT);
  if (T5_Get32(ctx) != T5VM_SIGNATURE) return Fail(why, "saved database signature"), 1;
  if (T5VMCode_GetHeapSize(code) > 0 && std::memcmp(ctx + 112, "T5SH", 4) != 0)
    return Fail(why, "saved database heap mark"), 1;
  // Counts in use must stay within the counts, since the kernel indexes with them.
  for (u32 s = 0; s < T5DB_SECTIONS; ++s) {
    const u8* rec = db + 16 * s;
    if (s != T5S_TASKS && s != T5S_EVENTS && T5_Get16(rec + 12) > T5_Get16(rec + 14))
      return Fail(why, "saved database counts"), 1;
  }
  // Eight entries of 8 bytes are the 64 bytes that T5VM_RelinkHot clears in the task section.
  if (T5_Get16(db + 16 * T5S_TASKS + 12) > 8) return Fail(why, "saved database task count"), 1;
  return 0;
}
