// Arrays of any elementary type for the library's blocks and functions, checked
// to hold the whole declared count.
#pragma once
#include "iec/library/t5vars.h"
#include "iec/runtime/t5vmstr.h"

namespace t5v {

// Width of one element of a numeric type code; 0 for STRING and unknown codes.
inline u32 WidthOf(u16 type) {
  Cls c;
  return ClassOf(type, &c) ? c.width : 0;
}

// `count` elements of numeric type `type` from operand `index`: in the CT segment
// when there is one, else the type's own table. Null when they do not all fit.
inline u8* TypedArray(u8* db, u16 type, u32 index, u32 count) {
  Cls c;
  if (!ClassOf(type, &c) || count == 0) return nullptr;
  if (T5VM_SectionSize(T5VM_Rec(db, T5S_CT)) != 0) return ArrayOf(db, c.width, index, count);
  return At(db, c.section, c.width, index) && At(db, c.section, c.width, index + count - 1)
             ? At(db, c.section, c.width, index)
             : nullptr;
}

}  // namespace t5v

namespace t5v {

// `count` STRING elements from operand `index`: in the CT segment a run of
// buffers of (maximum length + 3) bytes, all with the first one's maximum;
// otherwise one string variable per element. ok is false when they do not all fit.
struct StrArray {
  u8* db = nullptr;
  u8* base = nullptr;  // CT run, or null for variables
  u32 index = 0, count = 0, stride = 0;
  bool ok = false;
  u8* At(u32 k) const { return base ? base + stride * k : T5VMStr_Get(db, index + k); }
  u32 Max() const { return count ? At(0)[0] : 0; }
};
inline StrArray StringArray(u8* db, u32 index, u32 count) {
  StrArray a;
  a.db = db;
  a.index = index;
  a.count = count;
  if (count == 0) return a;
  if (T5VM_SectionSize(T5VM_Rec(db, T5S_CT)) != 0) {
    u8* first = ArrayOf(db, 1, index, 3);
    if (!first) return a;
    a.stride = first[0] + 3u;
    a.base = ArrayOf(db, 1, index, a.stride * count);
    a.ok = a.base != nullptr;
    return a;
  }
  a.ok = T5VMStr_Get(db, index) && T5VMStr_Get(db, index + count - 1);
  return a;
}

}  // namespace t5v
