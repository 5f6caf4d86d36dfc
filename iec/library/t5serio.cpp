// SERIO and SERIO_B: the application's own use of the serial port the runtime
// shares (strings or byte arrays). No call waits: reads take what has come.
#include <cstring>

#include "iec/library/t5builtin.h"
#include "iec/library/t5vars.h"
#include "iec/runtime/t5socket.h"
#include "iec/runtime/t5vmfbl.h"
#include "iec/runtime/t5vmstr.h"

using namespace t5v;

namespace {

i32* Handle(u8* inst) { return reinterpret_cast<i32*>(inst); }

// Run TRUE opens a closed port with the settings, FALSE closes an open one; true when open.
bool Port(u8* db, u8* inst, bool run, u16 settings) {
  i32* h = Handle(inst);
  if (!run) {
    if (T5Serial_IsValid(*h)) T5Serial_Close(h);
  } else if (!T5Serial_IsValid(*h)) {
    T5Serial_Open(h, T5VMStr_GetText(db, settings));
  }
  return T5Serial_IsValid(*h);
}

u32 Common(u32 cmd, u8* inst, u32 id) {
  switch (cmd) {
    case T5FBCMD_GETID: return id;
    case T5FBCMD_SIZEOFINSTANCE: return 4;
    case T5FBCMD_INITINSTANCE:
      if (inst) T5Serial_Initialize(Handle(inst));
      return 0;
    case T5FBCMD_EXITINSTANCE:
      if (inst && T5Serial_IsValid(*Handle(inst))) T5Serial_Close(Handle(inst));
      return 0;
    default: return 0;
  }
}

}  // namespace

// run, send, settings, text to send; open, received, error, text received.
u32 T5stfb_SERIO(u32 cmd, u8* db, u8*, u8* inst, const u16* o) {
  if (cmd != T5FBCMD_EXECUTE) return Common(cmd, inst, 21);
  if (!inst) return 0;
  const bool open = Port(db, inst, B(db, Op(o, 0)) != 0, Op(o, 2));
  bool received = false, error = false;
  u8* in = T5VMStr_Get(db, Op(o, 7));
  static const u8 kEmpty = 0;
  if (in) T5VMStr_Force(db, Op(o, 7), &kEmpty, 0);
  if (open) {
    if (in && in[0]) {
      u8 buf[256];
      const u32 n = T5Serial_Receive(Handle(inst), in[0], buf);
      if (n) {
        T5VMStr_Force(db, Op(o, 7), buf, n);
        received = true;
      }
    }
    const u32 len = T5VMStr_GetLength(db, Op(o, 3));
    if (B(db, Op(o, 1)) && len && T5Serial_Send(*Handle(inst), len, T5VMStr_GetText(db, Op(o, 3))) == 0)
      error = true;
  }
  PutRaw<u8>(db, T5S_D8, Op(o, 4), open ? 1 : 0);
  PutRaw<u8>(db, T5S_D8, Op(o, 5), received ? 1 : 0);
  PutRaw<u8>(db, T5S_D8, Op(o, 6), error ? 1 : 0);
  return 0;
}

// run, settings, send array (size), offset, length, receive array (size), offset, length; open, sent, received.
u32 T5stfb_SERIO_B(u32 cmd, u8* db, u8*, u8* inst, const u16* o) {
  if (cmd == T5FBCMD_ACCEPTCT) return 1;
  if (cmd != T5FBCMD_EXECUTE) return Common(cmd, inst, 55);
  if (!inst) return 0;
  const bool open = Port(db, inst, B(db, Op(o, 0)) != 0, Op(o, 1));
  u32 sent = 0, received = 0;
  if (open) {
    auto span = [&](u32 k, u32* off, u32* len) -> u8* {
      const u32 size = Op(o, k + 1);
      *off = D(db, Op(o, k + 2));
      *len = D(db, Op(o, k + 3)) & 0xFFFFu;
      if (*len == 0 || *off >= size || *off + *len > size) return nullptr;
      return ArrayOf(db, 1, Op(o, k), size);
    };
    u32 off = 0, len = 0;
    if (const u8* a = span(2, &off, &len)) sent = T5Serial_Send(*Handle(inst), len, a + off);
    if (u8* a = span(6, &off, &len)) received = T5Serial_Receive(Handle(inst), len, a + off);
  }
  SetB(db, Op(o, 10), open ? 1 : 0);
  SetD(db, Op(o, 11), sent);
  SetD(db, Op(o, 12), received);
  return 0;
}
