// Operand helpers shared by the blocks of the controller table: the answer to a
// non-execute command, a DINT handle, a BOOL result and a STRING input.
#pragma once
#include <algorithm>
#include <string>

#include "iec/library/t5vars.h"
#include "iec/runtime/t5vmstr.h"

namespace t5pfb {

// Command 9 asks whether the block keeps instance data: these blocks keep none.
inline u32 NoData(u32 cmd) { return cmd == 9 ? 1 : 0; }
inline u32 H(u8* db, const u16* o, u32 k) { return t5v::D(db, t5v::Op(o, k)); }
inline void Ok(u8* db, const u16* o, u32 k, u32 v) { t5v::SetB(db, t5v::Op(o, k), v ? 1 : 0); }
// The text of STRING operand k, its length kept within its room.
inline std::string Str(u8* db, const u16* o, u32 k) {
  const u8* s = T5VMStr_Get(db, t5v::Op(o, k));
  return s ? std::string(reinterpret_cast<const char*>(s + 2), std::min(s[1], s[0])) : std::string();
}

}  // namespace t5pfb
