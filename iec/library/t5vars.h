// Typed access to the database's variable tables for standard functions and
// blocks. An index outside its table reads 0 and writes nowhere, so that a wrong
// operand cannot reach memory outside the table.
#pragma once
#include <cstring>

#include "core/types.h"
#include "iec/runtime/t5types.h"
#include "iec/runtime/t5vm.h"
#include "iec/runtime/t5day.h"

namespace t5v {

// Operand words may sit at any byte of the code image.
inline u16 Op(const u16* ops, u32 i) {
  u16 v;
  std::memcpy(&v, ops + i, 2);
  return v;
}

inline u8* At(u8* db, u32 section, u32 width, u32 index) {
  const u8* rec = T5VM_Rec(db, section);
  if (index >= T5_Get16(rec + 14)) return nullptr;
  return db + T5_Get32(rec) + width * index;
}

inline bool Locked(u8* db, u32 index, u8 bit) {
  const u8* p = At(db, T5S_LOCK, 1, index);
  return p && (*p & bit);
}

template <typename T>
inline T Get(u8* db, u32 section, u32 index) {
  T v{};
  if (const u8* p = At(db, section, sizeof(T), index)) std::memcpy(&v, p, sizeof(T));
  return v;
}
template <typename T>
inline void PutRaw(u8* db, u32 section, u32 index, T v) {
  if (u8* p = At(db, section, sizeof(T), index)) std::memcpy(p, &v, sizeof(T));
}
// Writes unless the variable is locked (forced).
template <typename T>
inline void Put(u8* db, u32 section, u8 lock, u32 index, T v) {
  if (!Locked(db, index, lock)) PutRaw(db, section, index, v);
}

inline u8 B(u8* db, u32 i) { return Get<u8>(db, T5S_D8, i); }
inline u16 W(u8* db, u32 i) { return Get<u16>(db, T5S_D16, i); }
inline u32 D(u8* db, u32 i) { return Get<u32>(db, T5S_D32, i); }
inline i32 I(u8* db, u32 i) { return static_cast<i32>(D(db, i)); }
inline float F(u8* db, u32 i) { return Get<float>(db, T5S_D32, i); }
inline u64 L(u8* db, u32 i) { return Get<u64>(db, T5S_D64, i); }
inline double LF(u8* db, u32 i) { return Get<double>(db, T5S_D64, i); }
inline u32 T(u8* db, u32 i) { return Get<u32>(db, T5S_TIME, i); }

inline void SetB(u8* db, u32 i, u8 v) { Put(db, T5S_D8, T5LOCK_8, i, v); }
inline void SetW(u8* db, u32 i, u16 v) { Put(db, T5S_D16, T5LOCK_16, i, v); }
inline void SetD(u8* db, u32 i, u32 v) { Put(db, T5S_D32, T5LOCK_32, i, v); }
inline void SetF(u8* db, u32 i, float v) { Put(db, T5S_D32, T5LOCK_32, i, v); }
inline void SetL(u8* db, u32 i, u64 v) { Put(db, T5S_D64, T5LOCK_64, i, v); }
inline void SetLF(u8* db, u32 i, double v) { Put(db, T5S_D64, T5LOCK_64, i, v); }
inline void SetT(u8* db, u32 i, u32 v) { Put(db, T5S_TIME, T5LOCK_TIME, i, v); }

// Storage class of a type code: section, width and lock bit; false for STRING and unknown codes.
struct Cls {
  u32 section, width;
  u8 lock;
};
inline bool ClassOf(u16 type, Cls* c) {
  switch (type) {
    case T5C_BOOL: case T5C_SINT: case T5C_USINT: *c = {T5S_D8, 1, T5LOCK_8}; return true;
    case T5C_INT: case T5C_UINT: *c = {T5S_D16, 2, T5LOCK_16}; return true;
    case T5C_DINT: case T5C_REAL: case T5C_UDINT: *c = {T5S_D32, 4, T5LOCK_32}; return true;
    case T5C_LINT: case T5C_LREAL: case T5C_ULINT: *c = {T5S_D64, 8, T5LOCK_64}; return true;
    case T5C_TIME: *c = {T5S_TIME, 4, T5LOCK_TIME}; return true;
    default: return false;
  }
}

// `count` elements of `width` bytes (1, 2, 4 or 8) of an array operand: in the CT
// segment when the image has one (the operand's 32-bit entry holds its offset
// there), else the entries of the width's table from `index` on. Null when the
// elements do not fit.
inline u8* ArrayOf(u8* db, u32 width, u32 index, u32 count) {
  if (count == 0 || count > 0x10000) return nullptr;
  const u8* ctRec = T5VM_Rec(db, T5S_CT);
  if (T5VM_SectionSize(ctRec) != 0) {
    const u8* off = At(db, T5S_D32, 4, index);
    if (!off) return nullptr;
    const u64 at = T5_Get32(off);
    return at + u64{width} * count <= T5VM_SectionSize(ctRec) ? T5VM_Section(db, T5S_CT) + at : nullptr;
  }
  const u32 section = width == 1 ? T5S_D8 : width == 2 ? T5S_D16 : width == 4 ? T5S_D32 : T5S_D64;
  return At(db, section, width, index) && At(db, section, width, index + count - 1) ? At(db, section, width, index)
                                                                                    : nullptr;
}

// A database address in the offset form of 32-bit record fields (0 for null);
// T5VM_Ref turns it back.
inline u32 RefOf(u8* db, const u8* p) { return p ? static_cast<u32>(p - db) : 0; }

// A REAL or LREAL to a 32-bit integer, truncated toward zero and saturated (NaN gives 0).
inline i32 ToI32(double v) {
  if (!(v == v)) return 0;
  if (v >= 2147483647.0) return 2147483647;
  if (v <= -2147483648.0) return static_cast<i32>(0x80000000u);
  return static_cast<i32>(v);
}

// The cycle stamp (ms of the day) and the running seconds of the status record.
inline u32 Now(u8* db) { return T5_Get32(T5VM_Status(db) + T5ST_TICK); }
inline u32 Seconds(u8* db) { return T5_Get32(T5VM_Status(db) + T5ST_SECONDS); }
constexpr u32 kDayMs = T5_DAY_MS;
inline u32 Elapsed(u32 then, u32 now) { return T5_DayElapsed(then, now); }

}  // namespace t5v
