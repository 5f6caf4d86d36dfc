// Standard functions over the code image's string tables, recipes and signals.
#include <algorithm>
#include <cstring>

#include "iec/library/t5libcode.h"
#include "iec/library/t5vars.h"
#include "iec/runtime/t5vmstr.h"

using namespace t5v;

namespace {

// The current string table lives in the VM context: a flag at 88 (0: none chosen
// yet, the image's table 1 is the default) and the table's number at 92.
constexpr u32 kTableFlag = 88, kTableNum = 92;

u32 CurrentTable(u8* db) {
  const u8* ctx = T5VM_Section(db, T5S_CONTEXT);
  return T5_Get32(ctx + kTableFlag) ? T5_Get32(ctx + kTableNum) : 1;
}

}  // namespace

u32 _STFS_STRINGTABLE(u8* db, const u16* o, u32) {
  const T5CodeImage* c = T5VM_Code(db);
  const i32 n = I(db, Op(o, 1));
  // An unknown number leaves the earlier choice in force and only reports false. The test for n
  // above 0 comes before the cast, which would turn a negative number into a large one.
  const bool found = c && n > 0 && T5LibCode_Numbered(*c, 15, static_cast<u32>(n)) != 0;
  if (found) {
    u8* ctx = T5VM_Section(db, T5S_CONTEXT);
    T5_Set32(ctx + kTableFlag, 1);
    T5_Set32(ctx + kTableNum, static_cast<u32>(n));
  }
  SetB(db, Op(o, 0), found ? 1 : 0);
  return 1;
}

u32 _STFS_LOADSTRING(u8* db, const u16* o, u32) {
  if (Locked(db, Op(o, 0), T5LOCK_STRING)) return 1;
  const T5CodeImage* c = T5VM_Code(db);
  const u32 id = D(db, Op(o, 1));
  const u32 t = c ? T5LibCode_Numbered(*c, 15, CurrentTable(db)) : 0;
  u32 len = 0, at = 0;
  if (t) {
    // The table holds its first and last id, then one offset per id, relative to the table. With
    // first 100, id 103 is read at t + 20.
    const u32 first = T5VMCode_U32(*c, t), last = T5VMCode_U32(*c, t + 4);
    if (id >= first && id <= last) {
      const u32 rel = T5VMCode_U32(*c, t + 8 + 4 * (id - first));
      // Offset 0 marks an id without text. The sum is made in 64 bits so that a large offset
      // cannot wrap past the check.
      if (rel && u64{t} + rel < c->size) {
        at = t + rel;
        len = c->data[at];
        if (u64{at} + 1 + len > c->size) len = 0;
      }
    }
  }
  // An id or table that is not found, like text running past the image, yields an empty string and
  // not the old one.
  T5VMStr_Force(db, Op(o, 0), len ? c->data + at + 1 : reinterpret_cast<const u8*>(""), len);
  return 1;
}

u32 _STFS_SIGSCALE(u8* db, const u16* o, u32) {
  if (Locked(db, Op(o, 0), T5LOCK_32)) return 1;
  const T5CodeImage* c = T5VM_Code(db);
  u32 points = 0, first = 0;
  const i32 n = I(db, Op(o, 1));
  float v = 0.0f;
  if (c && n > 0 && T5LibCode_Signal(*c, static_cast<u32>(n), &points, &first))
    v = T5LibCode_SignalAt(*c, points, first, T(db, Op(o, 2)));
  SetF(db, Op(o, 0), v);
  return 1;
}

// Applies one column of a recipe to its variables, in record order.
u32 _STFS_RCPAPPLY(u8* db, const u16* o, u32) {
  if (Locked(db, Op(o, 0), T5LOCK_8)) return 1;
  const T5CodeImage* c = T5VM_Code(db);
  const i32 r = I(db, Op(o, 1)), col = I(db, Op(o, 2));
  // Recipes count from 0 for the caller but from 1 in the image, so r 0 looks up number 1.
  const u32 rcp = c && r >= 0 ? T5LibCode_Numbered(*c, 13, static_cast<u32>(r) + 1) : 0;
  const u32 nvars = rcp ? T5VMCode_U16(*c, rcp) : 0, ncols = rcp ? T5VMCode_U16(*c, rcp + 2) : 0;
  if (!rcp || col < 0 || static_cast<u32>(col) >= ncols) {
    SetB(db, Op(o, 0), 0);
    return 1;
  }
  const bool hasCt = T5VM_SectionSize(T5VM_Rec(db, T5S_CT)) != 0;
  for (u32 k = 0; k < nvars; ++k) {
    const u32 rec = T5VMCode_U32(*c, rcp + 4 + 4 * k);
    // A record that cannot be used is skipped and the loop goes on, so the other variables still
    // get their values.
    if (!rec || u64{rec} + 8 > c->size) continue;
    const u16 raw = T5VMCode_U16(*c, rec);
    const u16 type = static_cast<u16>((raw & 0x7F) | (raw & 0xFF00));
    const u16 index = T5VMCode_U16(*c, rec + 2);
    if ((raw & 0x80) || (T5VMCode_U32(*c, rec + 4) && !hasCt)) continue;  // external or CT variables
    u32 at = rec + 8;
    if (type == T5C_STRING) {
      // Strings have a length byte and vary in size, so earlier columns must be walked: lengths 3
      // and 5 put column 2 at rec + 18.
      for (i32 j = 0; j < col && at < c->size; ++j) at += 1u + c->data[at];
      if (at >= c->size) continue;
      const u32 len = c->data[at];
      if (u64{at} + 1 + len > c->size || Locked(db, index, T5LOCK_STRING)) continue;
      T5VMStr_Force(db, index, c->data + at + 1, len);
      continue;
    }
    Cls cls;
    if (!ClassOf(type, &cls)) continue;
    // Fixed widths allow a direct jump: width 4 puts column 2 at rec + 16.
    at += cls.width * static_cast<u32>(col);
    if (u64{at} + cls.width > c->size || Locked(db, index, cls.lock)) continue;
    if (u8* dst = t5v::At(db, cls.section, cls.width, index)) std::memcpy(dst, c->data + at, cls.width);
  }
  // True means the recipe and column exist; it does not tell whether variables were skipped, for
  // example because they are locked.
  SetB(db, Op(o, 0), 1);
  return 1;
}
