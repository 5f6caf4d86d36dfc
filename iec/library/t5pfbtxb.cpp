// Text-buffer blocks of the controller table: the IEC face of the extensible
// strings. Handles are DINTs; every output follows the lock rule.
#include <algorithm>
#include <cstring>
#include <string>

#include "iec/library/t5pfbargs.h"
#include "iec/library/t5vars.h"
#include "iec/library/t5xs.h"
#include "iec/runtime/t5file.h"
#include "iec/runtime/t5heap.h"
#include "iec/runtime/t5socket.h"
#include "iec/runtime/t5vmcnv.h"
#include "iec/runtime/t5vmlog.h"
#include "iec/runtime/t5vmstr.h"

using namespace t5v;
using namespace t5pfb;

// Lets a controller program keep growing text buffers through DINT handles: it creates, fills,
// reads, converts, saves and frees them, and passes them over TCP sockets. The blocks resolve a
// handle with H, leave the work to T5XS calls on the same `db` and store an ok flag, a handle, a
// number or a text. TXBLASTERROR reads the T5XS error kept for that `db`. A buffer made by TXBNEW,
// TXBNEWSTRING or TXBREADFILE stays with the program until it passes the handle to TXBFREE.
u32 TXBMANAGER(u32 cmd, u8* db, u8*, u8*, const u16* o) {
  if (cmd) return NoData(cmd);
  Ok(db, o, 0, T5VM_GetHeap(db) != nullptr);
  SetD(db, Op(o, 1), T5XS_Count(db));
  return 0;
}
u32 TXBLASTERROR(u32 cmd, u8* db, u8*, u8*, const u16* o) {
  if (cmd) return NoData(cmd);
  SetD(db, Op(o, 0), T5XS_GetError(db));
  return 0;
}
u32 TXBNEW(u32 cmd, u8* db, u8*, u8*, const u16* o) {
  if (cmd) return NoData(cmd);
  SetD(db, Op(o, 0), T5XS_Alloc(db, 32, nullptr));
  return 0;
}
u32 TXBNEWSTRING(u32 cmd, u8* db, u8*, u8*, const u16* o) {
  if (cmd) return NoData(cmd);
  SetD(db, Op(o, 1), T5XS_Alloc(db, 0, Str(db, o, 0).c_str()));
  return 0;
}
u32 TXBFREE(u32 cmd, u8* db, u8*, u8*, const u16* o) {
  if (cmd) return NoData(cmd);
  // Only the ok flag is written: the program's handle variable keeps its old number and must not
  // be used after a successful free.
  Ok(db, o, 1, T5XS_Free(db, H(db, o, 0)));
  return 0;
}
u32 TXBCLEAR(u32 cmd, u8* db, u8*, u8*, const u16* o) {
  if (cmd) return NoData(cmd);
  Ok(db, o, 1, T5XS_Set(db, H(db, o, 0), "", 0));
  return 0;
}
u32 TXBSETSTRING(u32 cmd, u8* db, u8*, u8*, const u16* o) {
  if (cmd) return NoData(cmd);
  const std::string s = Str(db, o, 1);
  Ok(db, o, 2, T5XS_Set(db, H(db, o, 0), s.data(), static_cast<u32>(s.size())));
  return 0;
}
u32 TXBSETDATA(u32 cmd, u8* db, u8*, u8*, const u16* o) {
  if (cmd) return NoData(cmd);
  // The count is the operand word itself, not the index of a variable holding it.
  const u32 n = Op(o, 2);
  const u8* a = ArrayOf(db, 1, Op(o, 1), n);
  Ok(db, o, 3, a ? T5XS_Set(db, H(db, o, 0), a, n) : 0);
  return 0;
}
// (type code, handle, value, ok): a STRING as it is, other types as their text.
u32 TXBAPPEND(u32 cmd, u8* db, u8*, u8*, const u16* o) {
  if (cmd) return NoData(cmd);
  const u16 type = Op(o, 0);
  std::string text;
  if (type == T5C_STRING) {
    text = Str(db, o, 2);
  } else {
    char buf[T5CNV_TEXT + 1] = {};
    T5VMCnv_NumToSZ(db, type, Op(o, 2), buf);
    text = buf;
  }
  Ok(db, o, 3, T5XS_AppendN(db, H(db, o, 1), text.data(), static_cast<u32>(text.size())));
  return 0;
}
u32 TXBAPPENDLINE(u32 cmd, u8* db, u8*, u8*, const u16* o) {
  if (cmd) return NoData(cmd);
  const std::string s = Str(db, o, 1);
  const u32 h = H(db, o, 0);
  // The line break is added only after the text went in. If just the break fails, ok is 0 although
  // the text stays appended.
  Ok(db, o, 2, T5XS_AppendN(db, h, s.data(), static_cast<u32>(s.size())) && T5XS_AppendN(db, h, "\n", 1));
  return 0;
}
u32 TXBAPPENDEOL(u32 cmd, u8* db, u8*, u8*, const u16* o) {
  if (cmd) return NoData(cmd);
  Ok(db, o, 1, T5XS_AppendN(db, H(db, o, 0), "\n", 1));
  return 0;
}
u32 TXBAPPENDTXB(u32 cmd, u8* db, u8*, u8*, const u16* o) {
  if (cmd) return NoData(cmd);
  Ok(db, o, 2, T5XS_AppendXS(db, H(db, o, 0), H(db, o, 1)));
  return 0;
}
u32 TXBCOPY(u32 cmd, u8* db, u8*, u8*, const u16* o) {
  if (cmd) return NoData(cmd);
  Ok(db, o, 2, T5XS_Copy(db, H(db, o, 0), H(db, o, 1)));
  return 0;
}
u32 TXBGETSTRING(u32 cmd, u8* db, u8*, u8*, const u16* o) {
  if (cmd) return NoData(cmd);
  u8* s = T5VMStr_Get(db, Op(o, 1));
  if (!s || Locked(db, Op(o, 1), T5LOCK_STRING)) return 0;
  // The room is one byte, at most 255, so the size asked for below is at most 256 and fits.
  char buf[257];
  const u32 n = T5XS_Get(db, H(db, o, 0), buf, s[0] + 1u);
  T5VMStr_AscForce(s, buf, n);
  return 0;
}
u32 TXBGETDATA(u32 cmd, u8* db, u8*, u8*, const u16* o) {
  if (cmd) return NoData(cmd);
  const u32 n = Op(o, 2);
  u8* a = ArrayOf(db, 1, Op(o, 1), n);
  if (a) {
    std::string buf(n, '\0');
    const u32 got = T5XS_Get(db, H(db, o, 0), buf.data(), n);
    if (n) {
      std::memcpy(a, buf.data(), got);
      a[got] = 0;
    }
  }
  // ok comes from the T5XS error state and not from the number of bytes, so it must be read right
  // after T5XS_Get, before another T5XS call can change it.
  Ok(db, o, 3, a && T5XS_GetError(db) == T5XS_OK);
  return 0;
}
u32 TXBGETLINE(u32 cmd, u8* db, u8*, u8*, const u16* o) {
  if (cmd) return NoData(cmd);
  u8* s = T5VMStr_Get(db, Op(o, 1));
  u32 ok = 0;
  // With the output missing or locked no line is fetched at all, and ok stays 0.
  if (s && !Locked(db, Op(o, 1), T5LOCK_STRING)) {
    char buf[257];
    ok = T5XS_GetLine(db, H(db, o, 0), buf, s[0] + 1u);
    // A failed read empties the output, so the last line is not taken for a new one.
    if (!ok) buf[0] = 0;
    T5VMStr_AscForce(s, buf, static_cast<u32>(std::strlen(buf)));
  }
  Ok(db, o, 2, ok);
  return 0;
}
u32 TXBGETLENGTH(u32 cmd, u8* db, u8*, u8*, const u16* o) {
  if (cmd) return NoData(cmd);
  SetD(db, Op(o, 1), T5XS_GetLength(db, H(db, o, 0)));
  return 0;
}
u32 TXBREWIND(u32 cmd, u8* db, u8*, u8*, const u16* o) {
  if (cmd) return NoData(cmd);
  Ok(db, o, 1, T5XS_Rewind(db, H(db, o, 0)));
  return 0;
}
u32 TXBREADFILE(u32 cmd, u8* db, u8*, u8*, const u16* o) {
  if (cmd) return NoData(cmd);
  const std::string path = Str(db, o, 0);
  const u32 size = T5File_GetSize(path.c_str());
  u32 h = 0;
  if (!T5VM_GetHeap(db)) {
  } else if (size == 0 || size == 0xFFFFFFFFu) {
    // Size 0 and 0xFFFFFFFF are both refused; the second would also wrap to 0 in the `size + 1`
    // below.
    T5XS_SetError(db, T5XS_NOTEXT);
  } else if ((h = T5XS_Alloc(db, size + 1, nullptr)) != 0 && !T5XS_SetFile(db, h, path.c_str())) {
    // The new buffer must go back here, since its handle is about to be dropped and the program
    // could no longer free it.
    T5XS_Free(db, h);
    h = 0;
    T5XS_SetError(db, T5XS_NOTEXT);
  }
  SetD(db, Op(o, 1), h);
  return 0;
}
u32 TXBWRITEFILE(u32 cmd, u8* db, u8*, u8*, const u16* o) {
  if (cmd) return NoData(cmd);
  // ok falls to 0 before the save begins, so a 1 from an earlier call does not stand while the
  // file is written.
  Ok(db, o, 2, 0);
  Ok(db, o, 2, T5XS_SaveToFile(db, H(db, o, 0), Str(db, o, 1).c_str()));
  return 0;
}
u32 TXBUTF8TOANSI(u32 cmd, u8* db, u8*, u8*, const u16* o) {
  if (cmd) return NoData(cmd);
  Ok(db, o, 1, T5XS_Utf8ToAnsi(db, H(db, o, 0)));
  return 0;
}
u32 TXBANSITOUTF8(u32 cmd, u8* db, u8*, u8*, const u16* o) {
  if (cmd) return NoData(cmd);
  Ok(db, o, 1, T5XS_AnsiToUtf8(db, H(db, o, 0)));
  return 0;
}

// Sockets: a handle counts only when the resource table knows it as a socket.
namespace {
bool KnownSocket(u8* db, u32 h) { return h != T5_INVSOCKET && T5VMRsc_FindSocket(db, h) != nullptr; }
// One call takes at most this much, so a peer that keeps sending cannot hold the scan.
constexpr u32 kRcvCallMost = 64 * 1024;
}  // namespace

// (socket, handle, sent): the whole text in one send, its length modulo 65536.
u32 TXBSENDTCP(u32 cmd, u8* db, u8*, u8*, const u16* o) {
  if (cmd) return NoData(cmd);
  const u32 sock = H(db, o, 0);
  std::string text;
  // On either failure the sent count keeps its old value; no 0 is written.
  if (!KnownSocket(db, sock) || !T5XS_Read(db, H(db, o, 1), &text)) return 0;
  u32 closed = 0;
  SetD(db, Op(o, 2), T5Socket_Send(sock, static_cast<u32>(text.size()) & 0xFFFFu, text.data(), &closed));
  return 0;
}

// (socket, handle, count): the buffer holds what this call received, in chunks of
// at most 255 bytes; count grows by it and is not reset. The socket stays open
// whatever the peer did: the application closes it.
u32 TXBRCVTCP(u32 cmd, u8* db, u8*, u8*, const u16* o) {
  if (cmd) return NoData(cmd);
  const u32 sock = H(db, o, 0), h = H(db, o, 1);
  // The buffer is emptied only once the socket is known, so a bad socket handle leaves the old
  // text in place.
  if (!KnownSocket(db, sock) || !T5XS_Set(db, h, "", 0)) return 0;
  char chunk[255];
  u32 total = 0;
  while (total < kRcvCallMost) {
    u32 closed = 0;
    // The second bound trims the last chunk: 257 full chunks make 65535 bytes, leaving 1 to reach
    // 65536.
    const u32 got = T5Socket_Receive(sock, std::min<u32>(sizeof chunk, kRcvCallMost - total), chunk, &closed);
    if (got == 0 || closed) break;
    total += got;
    SetD(db, Op(o, 2), D(db, Op(o, 2)) + got);
    // Once the buffer refuses data, reading on would only lose more of the stream.
    if (!T5XS_AppendN(db, h, chunk, got)) break;
  }
  return 0;
}
