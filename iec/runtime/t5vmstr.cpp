#include "iec/runtime/t5standin.h"
#include "iec/runtime/t5vm.h"

// A string is {u8 capacity, u8 length, characters, NUL}; text beyond the capacity is cut.
void T5VMStr_Force(u8* db, u32 index, const u8* chars, u32 len) {
  if (index >= T5_Get16(T5VM_Rec(db, T5S_STRPTR) + 14)) return;
  u8* s = T5VM_Ref(db, T5_Get32(T5VM_Section(db, T5S_STRPTR) + 4 * index));
  if (!s) return;
  const u32 n = len < s[0] ? len : s[0];
  std::memcpy(s + 2, chars, n);
  s[1] = static_cast<u8>(n);
  s[2 + n] = 0;
}
