// TCP and UDP functions of the standard function table. Sockets are entries of
// the VM's resource table, so that a handle from the application is used only
// when the table knows it as a socket, and a stop closes every one of them.
#include <netinet/in.h>

#include <cstring>

#include "iec/library/t5vars.h"
#include "iec/runtime/t5host.h"
#include "iec/runtime/t5socket.h"
#include "iec/runtime/t5vmlog.h"
#include "iec/runtime/t5vmstr.h"

using namespace t5v;

namespace {

// Stands for "no socket": -1 as the application sees it in a DINT. Known and Register both answer
// with it, so it must not be entered in the table as a handle.
constexpr u32 kNone = 0xFFFFFFFFu;

u32 PutBool(u8* db, const u16* o, bool v) { return SetB(db, Op(o, 0), v ? 1 : 0), 1; }
u32 PutDint(u8* db, const u16* o, u32 v) { return SetD(db, Op(o, 0), v), 1; }
// The UDP functions test these locks before they do any work, so a locked result means nothing is
// sent, received or built in that call.
bool BoolLocked(u8* db, const u16* o) { return Locked(db, Op(o, 0), T5LOCK_8); }
bool DintLocked(u8* db, const u16* o) { return Locked(db, Op(o, 0), T5LOCK_32); }

// The socket of operand k when the resource table knows it, else -1.
u32 Known(u8* db, const u16* o, u32 k) {
  const u32 h = D(db, Op(o, k));
  return h != kNone && T5VMRsc_FindSocket(db, h) ? h : kNone;
}

// Zeroes the same 12 bytes that Register fills. After that an old copy of the handle in the
// application is refused by Known instead of reaching a socket.
void Release(u8* db, u32 h) {
  if (u8* e = T5VMRsc_FindSocket(db, h)) std::memset(e, 0, 12);
}
void Drop(u8* db, u32 h) {
  T5Socket_CloseSocket(h);
  Release(db, h);
}

// Registers a socket the layer made in the entry taken before; -1 stays unregistered.
u32 Register(u8* e, u32 h) {
  // Returns before the entry is written, so a failed accept leaves it free for the next socket.
  if (h == kNone) return kNone;
  T5_Set32(e, h);
  T5_Set32(e + 4, 0);
  T5_Set16(e + 8, 1);
  T5_Set16(e + 10, T5RSC_SOCKET);
  return h;
}

// The peer address array (at least 16 bytes), or null with the trace.
u8* Address(u8* db, const u16* o, u32 k) {
  const u32 size = Op(o, k + 1);
  // The callers copy 16 bytes, a whole sockaddr_in, to or from this array; a shorter one would be
  // overrun.
  if (size < 16) {
    T5EVSTRACE("UDP address must be USINT[%u]", 16u);
    return nullptr;
  }
  return ArrayOf(db, 1, Op(o, k), size);
}

// Length asked for in operand k, capped at most. Only the low 16 bits count: with most = 255, a
// request of 300 gives 255, -1 reads as 65535 and also gives 255, and 65536 gives 0.
u32 Limit(u8* db, const u16* o, u32 k, u32 most) {
  const u32 n = D(db, Op(o, k)) & 0xFFFFu;
  return n < most ? n : most;
}

// A length of 0 makes no socket call. When the layer reports the connection closed, the socket is
// dropped here and the result is 0, so the application learns of it through TCPISVALID.
u32 TcpSend(u8* db, u32 h, const void* data, u32 n) {
  u32 closed = 0;
  const u32 sent = n ? T5Socket_Send(h, n, data, &closed) : 0;
  if (closed) {
    Drop(db, h);
    return 0;
  }
  return sent;
}

// Mirrors TcpSend: a closed connection drops the socket and counts as nothing received.
u32 TcpReceive(u8* db, u32 h, void* data, u32 n) {
  u32 closed = 0;
  const u32 got = n ? T5Socket_Receive(h, n, data, &closed) : 0;
  if (closed) {
    Drop(db, h);
    return 0;
  }
  return got;
}

}  // namespace

// ---- TCP ----
u32 _STFS_TCPLISTEN(u8* db, const u16* o, u32) {
  // The entry is taken before the socket is made. With a full table no socket is created, since
  // one without an entry could not be found again to be closed.
  u8* e = T5VMRsc_GetFreeItem(db);
  u32 h = kNone;
  if (e && T5Socket_CreateListeningSocket(static_cast<u16>(D(db, Op(o, 1))), D(db, Op(o, 2)) & 0xFFFFu, &h, 0) == 0)
    h = Register(e, h);
  else
    h = kNone;
  return PutDint(db, o, h);
}

u32 _STFS_TCPACCEPT(u8* db, const u16* o, u32) {
  u8* e = T5VMRsc_GetFreeItem(db);
  const u32 l = Known(db, o, 1);
  u32 h = kNone;
  // Accept is called only with an entry at hand and a known listener; otherwise the waiting
  // connection is left alone.
  if (e && l != kNone) h = Register(e, T5Socket_Accept(l, nullptr));
  return PutDint(db, o, h);
}

u32 _STFS_TCPCONNECT(u8* db, const u16* o, u32) {
  u8* e = T5VMRsc_GetFreeItem(db);
  u32 h = kNone, pending = 0;
  // The handle is returned even while the connect is still pending; the pending flag is not passed
  // on, and the application polls TCPISCONNECTED instead.
  if (e && T5Socket_CreateConnectedSocket(T5VMStr_GetText(db, Op(o, 1)), static_cast<u16>(D(db, Op(o, 2))), &h,
                                          &pending, 0) == 0)
    h = Register(e, h);
  else
    h = kNone;
  return PutDint(db, o, h);
}

u32 _STFS_TCPISCONNECTED(u8* db, const u16* o, u32) {
  const u32 h = Known(db, o, 1);
  if (h == kNone) return PutBool(db, o, false);
  u32 failed = 0;
  // 0 from the check means connected. A connect still under way gives FALSE and keeps the socket,
  // while a failed one also gives FALSE but drops it, so the handle is no longer valid.
  const bool up = T5Socket_CheckPendingConnect(h, &failed) == 0;
  if (failed) Drop(db, h);
  return PutBool(db, o, up);
}

u32 _STFS_TCPISVALID(u8* db, const u16* o, u32) { return PutBool(db, o, Known(db, o, 1) != kNone); }

// TRUE only when the handle was known, so closing the same handle twice gives TRUE, then FALSE.
u32 _STFS_TCPCLOSE(u8* db, const u16* o, u32) {
  const u32 h = Known(db, o, 1);
  if (h != kNone) Drop(db, h);
  return PutBool(db, o, h != kNone);
}

// Sends the string's current characters: bytes past its length are not the application's data.
u32 _STFS_TCPSEND(u8* db, const u16* o, u32) {
  const u32 h = Known(db, o, 1);
  if (h == kNone) return PutDint(db, o, 0);
  const u32 n = Limit(db, o, 2, T5VMStr_GetLength(db, Op(o, 3)));
  return PutDint(db, o, TcpSend(db, h, T5VMStr_GetText(db, Op(o, 3)), n));
}

u32 _STFS_TCPRECEIVE(u8* db, const u16* o, u32) {
  const u32 h = Known(db, o, 1);
  if (h == kNone) return PutDint(db, o, 0);
  u8 buf[256];
  const u32 n = Limit(db, o, 2, T5VMStr_GetMaxLength(db, Op(o, 3)));
  const u32 got = TcpReceive(db, h, buf, n);
  // The bytes have already left the socket here: with a locked string they are lost, though the
  // result still counts them.
  if (got && !Locked(db, Op(o, 3), T5LOCK_STRING)) T5VMStr_Force(db, Op(o, 3), buf, got);
  return PutDint(db, o, got);
}

u32 _STFS_TCPSENDARRAY(u8* db, const u16* o, u32) {
  const u32 h = Known(db, o, 1);
  const u8* a = ArrayOf(db, 1, Op(o, 3), Op(o, 4));
  // Both the handle and the array must be good before any byte moves; otherwise the count is 0.
  if (h == kNone || !a) return PutDint(db, o, 0);
  return PutDint(db, o, TcpSend(db, h, a, Limit(db, o, 2, Op(o, 4))));
}

u32 _STFS_TCPRCVARRAY(u8* db, const u16* o, u32) {
  const u32 h = Known(db, o, 1);
  u8* a = ArrayOf(db, 1, Op(o, 3), Op(o, 4));
  if (h == kNone || !a) return PutDint(db, o, 0);
  return PutDint(db, o, TcpReceive(db, h, a, Limit(db, o, 2, Op(o, 4))));
}

// ---- UDP ----
u32 _STFS_UDPCREATE(u8* db, const u16* o, u32) {
  u8* e = T5VMRsc_GetFreeItem(db);
  u32 h = kNone;
  if (e && T5Socket_UdpCreate(static_cast<u16>(D(db, Op(o, 1))), &h) == 0) h = Register(e, h);
  else h = kNone;
  return PutDint(db, o, h);
}

u32 _STFS_UDPADDRMAKE(u8* db, const u16* o, u32) {
  if (BoolLocked(db, o)) return 1;
  u8* a = Address(db, o, 3);
  if (!a) return PutBool(db, o, false);
  // Built in a local sockaddr_in and copied as bytes, because the application's USINT array need
  // not be aligned for the structure. The zero start also clears its padding.
  sockaddr_in s{};
  T5Socket_UdpAddrMake(&s, T5VMStr_GetText(db, Op(o, 1)), static_cast<u16>(D(db, Op(o, 2))));
  std::memcpy(a, &s, 16);
  return PutBool(db, o, true);
}

namespace {
// Common end of both UDP sends. Operand 1 is the socket, and operands 3 and 4 are the address
// array and its size; the caller has already resolved the data and its length.
u32 SendTo(u8* db, const u16* o, const void* data, u32 n) {
  const u32 h = Known(db, o, 1);
  const u8* a = Address(db, o, 3);
  if (h == kNone || !a) return PutBool(db, o, false);
  sockaddr_in to{};
  std::memcpy(&to, a, 16);
  return PutBool(db, o, T5Socket_UdpSendTo(h, &to, data, n) == 0);
}
u32 RecvFrom(u8* db, const u16* o, u8* data, u32 n, u32* got) {
  *got = 0;
  const u32 h = Known(db, o, 1);
  u8* a = Address(db, o, 3);
  if (h == kNone || !a) return 0;
  sockaddr_in from{};
  *got = T5Socket_UdpRecvFrom(h, data, n, &from);
  // The sender's address is stored only when something arrived, so an empty poll keeps the
  // previous one.
  if (*got) std::memcpy(a, &from, 16);
  return 1;
}
}  // namespace

u32 _STFS_UDPSENDTO(u8* db, const u16* o, u32) {
  if (BoolLocked(db, o)) return 1;
  const u32 n = Limit(db, o, 2, T5VMStr_GetLength(db, Op(o, 5)));
  return SendTo(db, o, T5VMStr_GetText(db, Op(o, 5)), n);
}

u32 _STFS_UDPSENDTOARRAY(u8* db, const u16* o, u32) {
  if (BoolLocked(db, o)) return 1;
  const u8* d = ArrayOf(db, 1, Op(o, 5), Op(o, 6));
  if (!d) return PutBool(db, o, false);
  return SendTo(db, o, d, Limit(db, o, 2, Op(o, 6)));
}

u32 _STFS_UDPRCVFROM(u8* db, const u16* o, u32) {
  // Must come before the receive: a datagram read while the count is locked would be gone without
  // the application knowing.
  if (DintLocked(db, o)) return 1;
  u8 buf[256];
  u32 got = 0;
  RecvFrom(db, o, buf, Limit(db, o, 2, T5VMStr_GetMaxLength(db, Op(o, 5))), &got);
  if (got && !Locked(db, Op(o, 5), T5LOCK_STRING)) T5VMStr_Force(db, Op(o, 5), buf, got);
  return PutDint(db, o, got);
}

u32 _STFS_UDPRCVFROMARRAY(u8* db, const u16* o, u32) {
  if (DintLocked(db, o)) return 1;
  u8* d = ArrayOf(db, 1, Op(o, 5), Op(o, 6));
  u32 got = 0;
  if (d) RecvFrom(db, o, d, Limit(db, o, 2, Op(o, 6)), &got);
  return PutDint(db, o, got);
}
