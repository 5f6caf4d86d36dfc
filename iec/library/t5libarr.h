// Arrays of any elementary type for the library's blocks and functions, checked
// to hold the whole declared count.
#pragma once
#include "iec/library/t5vars.h"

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
