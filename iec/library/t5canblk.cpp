// CANRCVMSG: one application frame of a CAN port per call.
#include <cstring>

#include "iec/library/t5builtin.h"
#include "iec/library/t5vars.h"
#include "iec/runtime/t5vmcan.h"
#include "iec/runtime/t5vmfbl.h"
#include "iec/runtime/t5vmstr.h"

using namespace t5v;

// Operands: port name, data (USINT array), its size; outputs received, identifier,
// length. Instance: identifier, received flag, length.
u32 T5stfb_CANRCVMSG(u32 cmd, u8* db, u8*, u8* inst, const u16* o) {
  if (cmd == T5FBCMD_SIZEOFINSTANCE) return 12;
  if (cmd == T5FBCMD_ACCEPTCT) return 1;
  if (cmd != T5FBCMD_EXECUTE) return 0;
  u32 id = 0, len = 0;
  u8 got = 0;
  // The array must really hold the 8 bytes its size promises.
  u8* data = I(db, Op(o, 2)) >= 8 ? ArrayOf(db, 1, Op(o, 1), 8) : nullptr;
  if (data) {
    char port[256] = {};
    if (const u8* s = T5VMStr_Get(db, Op(o, 0))) std::memcpy(port, s + 2, s[1] < s[0] ? s[1] : s[0]);
    u8 frame[8];
    if (T5VMCan_RcvAppMsg(db, port, &id, &len, frame)) {
      got = 1;
      std::memcpy(data, frame, 8);
    }
  }
  T5_Set32(inst, id);
  inst[4] = got;
  T5_Set32(inst + 8, len);
  SetB(db, Op(o, 3), got);
  SetD(db, Op(o, 4), id);
  SetD(db, Op(o, 5), len);
  return 0;
}
