// Communication server: frames of the programming workstation on TCP slots and
// the serial link, discovery, and the file-transfer and query kinds it serves itself.
#include "iec/runtime/t5cs.h"
#include "iec/runtime/t5day.h"

#include <arpa/inet.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "iec/runtime/t5file.h"
#include "iec/runtime/t5socket.h"

T5CSServer csData;

namespace {

constexpr u16 kTcpStart = T5CSF_TCP | T5CSF_INUSE;
constexpr u16 kSerialStart = T5CSF_SERIAL | T5CSF_INUSE;

void* DefaultCallback(void* a) { return a; }

T5CSSlot* Slot(T5CSServer* s, u16 n) { return n >= 1 && n <= T5CS_RECORDS ? &s->slots[n - 1] : nullptr; }

u16 Be16(const u8* p) { return static_cast<u16>(p[0] << 8 | p[1]); }
u32 Be32(const u8* p) { return static_cast<u32>(p[0]) << 24 | static_cast<u32>(p[1]) << 16 | p[2] << 8 | p[3]; }
void PutBe16(u8* p, u16 v) { p[0] = static_cast<u8>(v >> 8), p[1] = static_cast<u8>(v); }
void PutBe32(u8* p, u32 v) { PutBe16(p, static_cast<u16>(v >> 16)), PutBe16(p + 2, static_cast<u16>(v)); }

bool IsT5(const u8* f) { return f[0] == 'T' && f[1] == '5' && Be16(f + 2) != 0; }

void ZeroSlot(T5CSSlot& sl) {
  std::memset(&sl, 0, sizeof sl);
  sl.socket = T5_INVSOCKET;
  sl.serial = -1;
}

void DropTcp(T5CSSlot& sl) {
  T5Socket_CloseSocket(sl.socket);
  ZeroSlot(sl);
}

bool CanAnswer(const T5CSSlot* sl) {
  return sl && (sl->flags & T5CSF_INUSE) && !(sl->flags & (T5CSF_ANSWER | T5CSF_PARTIAL));
}

// Processing after `count` new bytes landed at the slot's received position.
// False when the header does not parse (a T5 length past the frame, a Modbus
// protocol identifier or length it cannot be), `why` saying so: the bytes behind it
// are no frame's start, and the connection is ended, never read on as new requests.
bool TcpGot(T5CSSlot& sl, u32 count, char (&why)[64]) {
  sl.silence = 0;
  sl.received = static_cast<u16>(sl.received + count);
  u8* f = sl.request;
  if (sl.expected == 0 && sl.received == 4) {
    if (IsT5(f)) {
      const u16 len = Be16(f + 2);
      if (len > T5CS_MAXLEN) {
        std::snprintf(why, sizeof why, "link frame length %u over %u", static_cast<unsigned>(len), T5CS_MAXLEN);
        return false;
      }
      sl.expected = static_cast<u16>(len + 4);
    } else {
      if (Be16(f + 2) != 0) {
        std::snprintf(why, sizeof why, "Modbus protocol identifier %u, not 0", static_cast<unsigned>(Be16(f + 2)));
        return false;
      }
      sl.expected = 6;
    }
    sl.flags |= T5CSF_RECV;
    return true;
  }
  if (sl.expected == 6 && sl.received == 6 && !IsT5(f)) {
    const u16 len = Be16(f + 4);
    if (len < 1 || len > 256) {
      std::snprintf(why, sizeof why, "Modbus frame length %u outside 1 to 256", static_cast<unsigned>(len));
      return false;
    }
    sl.expected = static_cast<u16>(6 + len);
    return true;
  }
  if (sl.expected && sl.received >= sl.expected) {
    sl.flags &= static_cast<u16>(~T5CSF_RECV);
    sl.flags |= T5CSF_COMPLETE;
    if (sl.received < T5CS_FRAME) f[sl.received] = 0;
    return true;
  }
  sl.flags |= T5CSF_RECV;
  return true;
}

// A connection ended for its header: traced with why and the count so far, at most
// once a second, as the controller's other servers say theirs. A client that
// reconnects and sends such headers in a loop gets thousands closed a second, and a
// line for each would fill the controller's output and push the application's own
// traces out of the event clients' queues.
void NotARequest(T5CSServer* s, T5CSSlot& sl, const char* why) {
  DropTcp(sl);
  ConnJunkCount& c = s->junk;
  ++c.count;
  const u32 now = _GetTickCount();
  if (c.said && Conn_Since(now, c.saidAt) < 1000) return;
  c.said = 1;
  c.saidAt = now;
  T5EVSTRACE("%s: its connection is closed (%u so far)", why, static_cast<unsigned>(c.count));
}

u32 TcpWant(const T5CSSlot& sl) { return sl.expected ? sl.expected - sl.received : 4u - sl.received; }

void SerialResync(T5CSSlot& sl, i32 port) {
  sl.received = 0;
  sl.expected = 0;
  sl.flags = kSerialStart;
  if (port != -1) {
    u8 junk[256];
    int waiting = 0;
    while (::ioctl(port, FIONREAD, &waiting) == 0 && waiting > 0)
      if (::read(port, junk, sizeof junk) <= 0) break;
  }
}

bool RtuCrcOk(const u8* f, u32 n) { return n >= 4 && T5CS_Crc16(f, n - 2) == (f[n - 2] | f[n - 1] << 8); }

void SerialGot(T5CSSlot& sl, u32 count, i32 port) {
  sl.received = static_cast<u16>(sl.received + count);
  u8* f = sl.request;
  if (sl.expected == 0) {
    if (sl.received < 4) return;
    if (f[0] == 'T' && f[1] == '5') {
      const u16 len = Be16(f + 2);
      if (len == 0 || len > T5CS_MAXLEN) {
        T5EVSTRACE("Invalid frame size - endianness maybe incorrect");
        SerialResync(sl, port);
        return;
      }
      sl.expected = static_cast<u16>(len + 6);
    } else {
      switch (f[1]) {
        case 1: case 2: case 3: case 4: sl.expected = 6; break;
        case 5: case 6: case 8: case 15: case 16: sl.expected = 8; break;
        case 43: sl.expected = 7; break;
        default: SerialResync(sl, port); return;
      }
    }
    sl.flags |= T5CSF_RECV;
    if (sl.received < sl.expected) return;
  }
  if (sl.received < sl.expected) return;
  if (f[0] == 'T' && f[1] == '5') {
    const u32 n = sl.expected;
    if (T5CS_Crc16(f, n - 2) == Be16(f + n - 2)) {
      sl.flags &= static_cast<u16>(~T5CSF_RECV);
      sl.flags |= T5CSF_COMPLETE;
      if (n < T5CS_FRAME) f[n] = 0;
    } else {
      SerialResync(sl, port);
    }
    return;
  }
  // Modbus RTU: the length is known only when the CRC fits; try the next stage.
  for (;;) {
    if (RtuCrcOk(f, sl.expected)) {
      sl.flags &= static_cast<u16>(~T5CSF_RECV);
      sl.flags |= T5CSF_COMPLETE;
      return;
    }
    const u8 fc = f[1];
    u32 next = 0;
    if (fc >= 1 && fc <= 4) {
      if (sl.expected < 8) next = sl.expected + 1u;
      else if (sl.expected == 8) next = f[2] + 5u;
    } else if ((fc == 15 || fc == 16) && sl.expected == 8) {
      next = 9u + f[6];
    }
    if (next == 0 || next <= sl.received || next > T5CS_FRAME) {
      SerialResync(sl, port);
      return;
    }
    sl.expected = static_cast<u16>(next);
    return;
  }
}

u32 SerialWant(const T5CSSlot& sl) { return sl.expected ? sl.expected - sl.received : 4u - sl.received; }

void SendAnswerTcp(T5CSSlot& sl) {
  const u8* from = sl.answer + sl.answerLength - sl.toSend;
  u32 closed = 0;
  const u32 n = T5Socket_Send(sl.socket, sl.toSend, from, &closed);
  if (closed) {
    DropTcp(sl);
    return;
  }
  if (n) sl.silence = 0;
  sl.toSend = static_cast<u16>(sl.toSend - n);
  if (sl.toSend == 0) {
    sl.answerLength = 0;
    sl.flags &= static_cast<u16>(~(T5CSF_ANSWER | T5CSF_PARTIAL));
  } else {
    sl.flags |= T5CSF_PARTIAL;
  }
}

void QueueRC(T5CSSlot* sl, u8 kind, u16 code) {
  u8* a = sl->answer;
  a[0] = 'T', a[1] = '5';
  PutBe16(a + 2, 3);
  a[4] = kind;
  PutBe16(a + 5, code);
  sl->toSend = sl->answerLength = 7;
  sl->flags |= T5CSF_ANSWER;
}

}  // namespace

u16 T5CS_Crc16(const u8* p, u32 n) {
  u16 crc = 0xFFFF;
  for (u32 i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int b = 0; b < 8; ++b) crc = (crc & 1) ? static_cast<u16>((crc >> 1) ^ 0xA001) : static_cast<u16>(crc >> 1);
  }
  return crc;
}

u32 T5CS_Crc32Step(u32 crc, const u8* p, u32 n) {
  for (u32 i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int b = 0; b < 8; ++b) crc = (crc & 1) ? (crc >> 1) ^ 0xA000A001u : crc >> 1;
  }
  return crc;
}

int T5CS_Open(T5CSServer* s, const T5CSSettings& settings, u32 option) {
  std::memset(s, 0, sizeof *s);
  for (T5CSSlot& sl : s->slots) ZeroSlot(sl);
  s->listenSocket = T5_INVSOCKET;
  s->discSocket = T5_INVSOCKET;
  s->callback = DefaultCallback;
  s->isLink = settings.isLink ? 1 : 0;
  s->evsPort = settings.evsPort;
  if (settings.serial && settings.sp5Port) {
    // Slot 1 runs over the SP5 link: its file-transfer slave, addressed by the SP5 port number.
    auto* sp = new T5CSSp5;
    T5SP5Ftls_Open(&sp->tl, &sp->rec, "", 2, settings.sp5Port, settings.serial);
    s->sp5 = sp;
    T5CSSlot& sl = s->slots[0];
    sl.number = 1;
    sl.flags = T5CSF_INUSE | T5CSF_SP5;
  } else if (settings.serial) {
    T5CSSer_Open(s, settings.serial);
  }
  T5Socket_Initialize(option);
  if (settings.tcpPort) T5CSSock_Listen(s, settings.tcpPort, settings.serial && !settings.sp5Port ? 7 : 8);
  s->tcpPort = settings.tcpPort;
  if (!settings.discPort) return 0;
  s->discPort = settings.discPort;
  if (T5Socket_UdpCreate(settings.discPort, &s->discSocket) != 0) {
    s->discSocket = T5_INVSOCKET;
    return 1;
  }
  return T5Socket_AcceptBroadcast(s->discSocket) != 0 ? 1 : 0;
}

u32 T5CSSock_Listen(T5CSServer* s, u16 port, u32 backlog) {
  if (s->listenSocket != T5_INVSOCKET) T5Socket_CloseSocket(s->listenSocket);
  s->listenSocket = T5_INVSOCKET;
  s->tcpPort = port;
  if (T5Socket_CreateListeningSocket(port, backlog, &s->listenSocket, 0) != 0) {
    s->listenSocket = T5_INVSOCKET;
    return 1;
  }
  return 0;
}

void T5CSSock_CloseAllSockets(T5CSServer* s) {
  for (T5CSSlot& sl : s->slots)
    if ((sl.flags & T5CSF_TCP) || (sl.socket != T5_INVSOCKET && sl.socket != 0 && !(sl.flags & T5CSF_SERIAL)))
      DropTcp(sl);
  if (s->listenSocket != T5_INVSOCKET) T5Socket_CloseSocket(s->listenSocket);
  s->listenSocket = T5_INVSOCKET;
}

void T5CS_Close(T5CSServer* s) {
  if (s->sp5) {
    T5SP5Ftls_Close(&s->sp5->tl);
    delete s->sp5;
    s->sp5 = nullptr;
  }
  T5CSSock_CloseAllSockets(s);
  T5Socket_Terminate();
  if (s->discSocket != T5_INVSOCKET) T5Socket_CloseSocket(s->discSocket);
  s->discSocket = T5_INVSOCKET;
  if (s->slots[0].flags & T5CSF_SERIAL) T5Serial_Close(&s->slots[0].serial);
  if (s->ftFile) T5FT_Close(s->ftFile);
  if (s->ftDir) T5FT_CloseDir(s->ftDir);
  std::memset(s, 0, sizeof *s);
  for (T5CSSlot& sl : s->slots) ZeroSlot(sl);
  s->listenSocket = T5_INVSOCKET;
  s->discSocket = T5_INVSOCKET;
}

void _T5CS_Discovery(T5CSServer* s) {
  u8 buf[257] = {};
  sockaddr_in from{};
  const u32 n = T5Socket_UdpRecvFrom(s->discSocket, buf, 256, &from);
  if (n != 4 || std::memcmp(buf, "disc", 4) != 0) return;
  char answer[64];
  const int len = std::snprintf(answer, sizeof answer, "disc:%ld,%ld,%s", static_cast<long>(s->tcpPort),
                                static_cast<long>(s->evsPort), (s->options & 0x800) ? "M5" : "T5");
  T5Socket_UdpSendTo(s->discSocket, &from, answer, static_cast<u32>(len));
}

namespace {

bool TcpClient(const T5CSSlot& sl) { return (sl.flags & T5CSF_TCP) && sl.socket != T5_INVSOCKET; }
// Bytes of a request not yet whole are held.
bool HalfHeld(const T5CSSlot& sl) { return sl.received > 0 && !(sl.flags & T5CSF_COMPLETE); }

// The record the next waiting client goes to (-1: it waits in the backlog), and
// whether the TCP client there gives way to it, by the rule every server keeps
// (platform/connhold.h): the last record for a newcomer on probation, else a
// client that has not sent a whole request once its look is over. A slot holding
// a whole request or an answer keeps it; the serial link is nobody's to take and
// holds no place among the TCP clients.
int PlaceForWaiting(const T5CSServer* s, bool* replace) {
  ConnSlot slot[T5CS_RECORDS];
  int record[T5CS_RECORDS];
  u32 n = 0;
  for (u32 i = 0; i < T5CS_RECORDS; ++i) {
    const T5CSSlot& sl = s->slots[i];
    if (sl.flags != 0 && !TcpClient(sl)) continue;
    record[n] = static_cast<int>(i);
    if (sl.flags == 0) {
      slot[n++] = ConnSlot();
      continue;
    }
    const bool work = (sl.flags & (T5CSF_COMPLETE | T5CSF_ANSWER | T5CSF_PARTIAL)) ||
                      Conn_BytesUnread(static_cast<int>(sl.socket));
    slot[n++] = ConnSlot::Held(s->hold[i], work ? ConnHolds::Work : HalfHeld(sl) ? ConnHolds::HalfARequest : ConnHolds::Nothing);
  }
  const int at = Conn_PlaceForWaiting(slot, n, s->clock, Conn_ListenPort(static_cast<int>(s->listenSocket)), replace);
  return at < 0 ? -1 : record[at];
}

}  // namespace

void T5CSSock_Accept(T5CSServer* s) {
  if (s->listenSocket == T5_INVSOCKET) return;
  int at = -1;
  bool replace = false;
  if (s->stamp) {
    at = PlaceForWaiting(s, &replace);
    if (at < 0) return;  // the client waits in the backlog until a place frees or is given up
  } else {
    for (u16 i = 0; i < T5CS_NSLOTS && at < 0; ++i)
      if (s->slots[i].flags == 0) at = i;
  }
  const u32 h = T5Socket_Accept(s->listenSocket, s->callback);
  if (h == T5_INVSOCKET) return;
  if (at < 0) {
    T5Socket_CloseSocket(h);
    return;
  }
  T5CSSlot& sl = s->slots[at];
  if (replace) DropTcp(sl);
  ZeroSlot(sl);
  sl.number = static_cast<u16>(at + 1);
  sl.flags = kTcpStart;
  sl.socket = h;
  const int fd = static_cast<int>(h);
  ConnHold_Accept(s->hold[at], s->clock, Conn_PeerQuietMs(fd), Conn_PeerAgeMs(fd), Conn_PeerAddress(fd));
}

bool T5CS_FeedTcp(T5CSServer* s, T5CSSlot& sl, const u8* data, u32 n) {
  if (!(sl.flags & T5CSF_INUSE)) return false;  // dropped: nothing more is read
  while (n && !(sl.flags & T5CSF_COMPLETE)) {
    const u32 take = TcpWant(sl) < n ? TcpWant(sl) : n;
    std::memcpy(sl.request + sl.received, data, take);
    char why[64];
    if (!TcpGot(sl, take, why)) {
      NotARequest(s, sl, why);
      return false;
    }
    data += take;
    n -= take;
  }
  return true;
}

void T5CSSock_ActivateAllSockets(T5CSServer* s) {
  for (T5CSSlot& sl : s->slots) {
    if (!(sl.flags & T5CSF_TCP) || sl.socket == T5_INVSOCKET) continue;
    if (sl.flags & (T5CSF_ANSWER | T5CSF_PARTIAL)) {
      SendAnswerTcp(sl);
      if (!(sl.flags & T5CSF_TCP)) continue;
    }
    // A request already in the socket is taken whole in one pass (header, the
    // MBAP length of a Modbus frame, the rest): its bytes do not sit in the slot
    // as half a request, which a waiting client could take the place of.
    for (int step = 0; step < 3 && !(sl.flags & T5CSF_COMPLETE); ++step) {
      const u32 want = TcpWant(sl);
      u32 closed = 0;
      u32 n = T5Socket_Receive(sl.socket, want, sl.request + sl.received, &closed);
      if (closed) {
        DropTcp(sl);
        break;
      }
      if (n && s->isLink && sl.received == 0) n = T5Socket_CheckMarker(sl.request, n);
      if (!n) break;
      char why[64];
      if (!TcpGot(sl, n, why)) {
        NotARequest(s, sl, why);
        break;
      }
      if (n < want) break;
    }
  }
}

u32 T5CSSer_Open(T5CSServer* s, const void* settings) {
  T5CSSlot& sl = s->slots[0];
  if (sl.flags & T5CSF_TCP) return 1;
  T5Serial_Open(&sl.serial, settings);
  if (!T5Serial_IsValid(sl.serial)) return 1;
  sl.number = 1;
  sl.flags = kSerialStart;
  sl.received = sl.expected = 0;
  return 0;
}

void T5CSSer_Close(T5CSServer* s) {
  T5CSSlot& sl = s->slots[0];
  if (!(sl.flags & T5CSF_SERIAL)) return;
  T5Serial_Close(&sl.serial);
  sl.number = 1;
  sl.flags = 0;
  sl.received = sl.expected = 0;
}

void T5CS_FeedSerial(T5CSServer*, T5CSSlot& sl, const u8* data, u32 n) {
  while (n && !(sl.flags & T5CSF_COMPLETE)) {
    const u32 take = SerialWant(sl) < n ? SerialWant(sl) : n;
    std::memcpy(sl.request + sl.received, data, take);
    SerialGot(sl, take, -1);
    data += take;
    n -= take;
  }
}

void T5CSSer_Activate(T5CSServer* s) {
  T5CSSlot& sl = s->slots[0];
  if (!(sl.flags & T5CSF_SERIAL) || !T5Serial_IsValid(sl.serial)) return;
  if (sl.flags & (T5CSF_ANSWER | T5CSF_PARTIAL)) {
    if (sl.toSend == sl.answerLength && !(sl.flags & T5CSF_CRC) && sl.answerLength + 2u <= T5CS_FRAME) {
      const u16 crc = T5CS_Crc16(sl.answer, sl.answerLength);
      if (sl.answer[0] == 'T' && sl.answer[1] == '5') PutBe16(sl.answer + sl.answerLength, crc);
      else sl.answer[sl.answerLength] = static_cast<u8>(crc), sl.answer[sl.answerLength + 1] = static_cast<u8>(crc >> 8);
      sl.answerLength = static_cast<u16>(sl.answerLength + 2);
      sl.toSend = static_cast<u16>(sl.toSend + 2);
      sl.flags |= T5CSF_CRC;
    }
    const u32 n = T5Serial_Send(sl.serial, sl.toSend, sl.answer + sl.answerLength - sl.toSend);
    sl.toSend = static_cast<u16>(sl.toSend - n);
    if (sl.toSend == 0) {
      sl.answerLength = 0;
      sl.flags &= static_cast<u16>(~(T5CSF_ANSWER | T5CSF_PARTIAL | T5CSF_CRC));
    } else {
      sl.flags |= T5CSF_PARTIAL;
    }
  }
  if (s->stamp && sl.received && !(sl.flags & T5CSF_COMPLETE) &&
      T5_DayElapsed(sl.silence, s->stamp) > 500) {
    sl.received = sl.expected = 0;
    sl.flags = kSerialStart;
  }
  if (sl.flags & T5CSF_COMPLETE) return;
  if (sl.received == 0 && sl.expected == 0) new_serial_packet = 1;
  u32 n = T5Serial_Receive(&sl.serial, SerialWant(sl), sl.request + sl.received);
  if (n && s->isLink && sl.received == 0) {
    n = T5Serial_CheckMarker(&sl.serial, sl.request, n);
    if (!T5Serial_IsValid(sl.serial)) {
      sl.flags = 0;
      sl.received = sl.expected = 0;
      return;
    }
  }
  if (!n) return;
  sl.silence = s->stamp;
  SerialGot(sl, n, sl.serial);
}

void T5CS_Activate(T5CSServer* s) {
  if (s->discSocket != T5_INVSOCKET) _T5CS_Discovery(s);
  T5CSSock_Accept(s);
  T5CSSock_ActivateAllSockets(s);
  if (s->sp5) T5CSSp5_Activate(s);
  else T5CSSer_Activate(s);
}

void T5CSSp5_Activate(T5CSServer* s) {
  T5CSSlot& sl = s->slots[0];
  T5CSSp5* sp = s->sp5;
  if (!sp || !(sl.flags & T5CSF_SP5)) return;
  if ((sl.flags & T5CSF_ANSWER) && T5SP5Ftls_Send(&sp->tl, &sp->rec, sl.answerLength, sl.answer)) {
    sl.answerLength = 0;
    sl.flags &= static_cast<u16>(~(T5CSF_ANSWER | T5CSF_PARTIAL));
  }
  if (sl.flags & (T5CSF_COMPLETE | T5CSF_ANSWER)) return;
  // A request the host released without an answer gets none.
  if (sp->tl.dl.state == 1) T5SP5Ftls_DontSend(&sp->tl);
  u16 from = 0;
  const u32 n = T5SP5Ftls_Listen(&sp->tl, &sp->rec, T5CS_MAXLEN, sl.request, &from);
  if (!n) return;
  sl.received = sl.expected = static_cast<u16>(n);
  sl.flags = static_cast<u16>((sl.flags & ~T5CSF_RECV) | T5CSF_COMPLETE);
}

void T5CS_SetSP5Password(T5CSServer* s, const char* password) {
  if (s->sp5) T5SP5Ftls_SetPassword(&s->sp5->rec, password);
}

void T5CS_ActivateStamp(T5CSServer* s, u32 now) {
  // The accounts' clock: the time of day's steps, across midnight too.
  s->clock += s->stamp ? T5_DayElapsed(s->stamp, now) : 1;
  s->stamp = now;
  T5CS_Activate(s);
  for (u32 i = 0; i < T5CS_RECORDS; ++i) {
    T5CSSlot& sl = s->slots[i];
    if (!TcpClient(sl)) continue;
    // A TCP client's silence starts at the first pass that finds it quiet.
    if (sl.silence == 0) sl.silence = now ? now : 1;
    // A whole request waiting for the host is one taken.
    if (ConnHold_PassCloses(s->hold[i], HalfHeld(sl), (sl.flags & T5CSF_COMPLETE) != 0, s->clock)) DropTcp(sl);
  }
}

u16 T5CS_GetQuestion(T5CSServer* s, u16* slot) {
  for (;;) {
    T5CSSlot* found = nullptr;
    for (T5CSSlot& sl : s->slots)
      if ((sl.flags & T5CSF_INUSE) && (sl.flags & T5CSF_COMPLETE)) {
        found = &sl;
        break;
      }
    if (!found) return 0;
    const u16 n = static_cast<u16>(found - s->slots + 1);
    *slot = n;
    const u8* f = found->request;
    const u16 kind = IsT5(f) ? f[4] : (found->flags & T5CSF_TCP) ? 17 : 16;
    if (kind == 19) {
      T5CSFT_Serve(s, n);
      T5CS_ReleaseQuestion(s, n);
      continue;
    }
    if (kind == 21) {
      T5CS_SendRC(s, n, found->received >= 7 && Be16(f + 5) == 1 ? 0 : 1);
      T5CS_ReleaseQuestion(s, n);
      continue;
    }
    if (kind == 0) {
      // 0 tells the caller that nothing waits: handed out, the frame would stay in
      // its slot for good and hide every request behind it. It is refused here.
      T5CS_SendRC(s, n, 1);
      T5CS_ReleaseQuestion(s, n);
      continue;
    }
    return kind;
  }
}

void T5CS_ReleaseQuestion(T5CSServer* s, u16 slot) {
  T5CSSlot* sl = Slot(s, slot);
  if (!sl || !(sl->flags & T5CSF_INUSE)) return;
  sl->received = sl->expected = 0;
  sl->flags &= static_cast<u16>(~(T5CSF_COMPLETE | T5CSF_RECV));
}

u8* T5CS_GetRequestFrame(T5CSServer* s, u16 slot) {
  T5CSSlot* sl = Slot(s, slot);
  return sl && (sl->flags & T5CSF_INUSE) && (sl->flags & T5CSF_COMPLETE) ? sl->request : nullptr;
}

u16 T5CS_GetRequestLength(T5CSServer* s, u16 slot) {
  T5CSSlot* sl = Slot(s, slot);
  return T5CS_GetRequestFrame(s, slot) ? sl->received : 0;
}

u8* T5CS_GetVMRequest(T5CSServer* s, u16 slot) {
  u8* f = T5CS_GetRequestFrame(s, slot);
  return f && IsT5(f) && f[4] == 1 ? f + 5 : nullptr;
}

u32 T5CS_GetLoadInfo(T5CSServer* s, u16 slot, T5CSLoadInfo* info) {
  u8* f = T5CS_GetRequestFrame(s, slot);
  if (!f || !IsT5(f) || f[4] < 2 || f[4] > 4) return 0;
  const u32 end = 4u + Be16(f + 2);  // bytes of the frame (the CRC of a serial one excluded)
  if (end < 11) return 0;
  info->kind = f[5];
  const u32 value = Be32(f + 6);
  info->name = reinterpret_cast<const char*>(f + 10);
  u32 i = 10;
  while (i < end && i < 10 + 256 && f[i]) ++i;
  if (i >= end || f[i]) return 0;
  info->data = f + i + 1;
  // The chunk is what the frame carries, whatever its value field says.
  const u32 inFrame = end - (i + 1);
  info->length = value < inFrame ? value : inFrame;
  if (f[4] != T5CSRQ_LOADCHUNK) info->length = inFrame;
  return 1;
}

u32 T5CS_GetStartInfo(T5CSServer* s, u16 slot, T5CSStartInfo* info) {
  u8* f = T5CS_GetRequestFrame(s, slot);
  if (!f || !IsT5(f) || f[4] < 5 || f[4] > 8) return 0;
  const u32 end = 4u + Be16(f + 2);
  if (end < 7) return 0;  // a start record holds its two options at least
  info->flag1 = f[5] ? 1 : 0;
  info->flag2 = f[6] ? 1 : 0;
  // The name ends inside the frame: the byte behind the frame is kept zero.
  info->name = end > 7 ? reinterpret_cast<const char*>(f + 7) : "";
  if (end < T5CS_FRAME) f[end] = 0;
  return 1;
}

void T5CS_SendRC(T5CSServer* s, u16 slot, u16 code) {
  T5CSSlot* sl = Slot(s, slot);
  if (!CanAnswer(sl) || !(sl->request[0] == 'T' && sl->request[1] == '5')) return;
  QueueRC(sl, sl->request[4], code);
}

u8* T5CS_GetVMAnswerBuffer(T5CSServer* s, u16 slot) {
  T5CSSlot* sl = Slot(s, slot);
  return CanAnswer(sl) ? sl->answer + 5 : nullptr;
}

void T5CS_SendVMAnswer(T5CSServer* s, u16 slot, u16 n) {
  T5CSSlot* sl = Slot(s, slot);
  if (!CanAnswer(sl) || n > T5CS_FRAME - 7) return;
  u8* a = sl->answer;
  a[0] = 'T', a[1] = '5';
  PutBe16(a + 2, static_cast<u16>(n + 1));
  a[4] = 1;
  sl->toSend = sl->answerLength = static_cast<u16>(n + 5);
  sl->flags |= T5CSF_ANSWER;
}

u8* T5CS_GetAnswerFrameBuffer(T5CSServer* s, u16 slot) {
  T5CSSlot* sl = Slot(s, slot);
  return CanAnswer(sl) ? sl->answer : nullptr;
}

void T5CS_SendAnswerFrame(T5CSServer* s, u16 slot, u16 length) {
  T5CSSlot* sl = Slot(s, slot);
  if (!CanAnswer(sl) || length == 0 || length > T5CS_FRAME - 2) return;
  sl->toSend = sl->answerLength = length;
  sl->flags |= T5CSF_ANSWER;
}

u32 T5CS_GetNbHostTCP(T5CSServer* s) {
  u32 n = 0;
  for (const T5CSSlot& sl : s->slots) n += (sl.flags & T5CSF_TCP) && sl.socket != T5_INVSOCKET;
  // A newcomer on probation is served beside them, not counted past what the port serves.
  return Conn_Counted(n, T5CS_NSLOTS);
}

u32 T5CS_GetTaskNo() { return 1; }

void T5CS_CheckSilentSockets(T5CSServer* s, u32 now, u32 timeout) {
  for (T5CSSlot& sl : s->slots) {
    if (!(sl.flags & T5CSF_TCP) || sl.socket == T5_INVSOCKET) continue;
    if (sl.silence == 0) {
      sl.silence = now ? now : 1;
    } else if (T5_DayElapsed(sl.silence, now) > timeout) {
      DropTcp(sl);
    }
  }
}

void T5CSSock_CheckSilentSockets(T5CSServer* s, u32 now) { T5CS_CheckSilentSockets(s, now, 10000); }

void T5CSFT_Serve(T5CSServer* s, u16 slot) {
  T5CSSlot* sl = Slot(s, slot);
  if (!CanAnswer(sl)) return;
  const u8* f = sl->request;
  const u32 end = 4u + Be16(f + 2);
  const u8 sub = end > 5 ? f[5] : 0;
  u8* a = sl->answer;
  u16 status = 0;
  u32 data = 0;  // answer data bytes from a + 8
  // A name must end inside the frame.
  auto name = [&](u32 at) -> const char* {
    for (u32 i = at; i < end; ++i)
      if (f[i] == 0) return reinterpret_cast<const char*>(f + at);
    return nullptr;
  };
  auto closeFile = [&] {
    if (s->ftFile) T5FT_Close(s->ftFile);
    s->ftFile = 0;
  };
  switch (sub) {
    case 1: {
      closeFile();
      s->ftCrc = 0xFFFFFFFFu;
      const char* n = end >= 10 ? name(10) : nullptr;
      // A kept file is refused with why, past the open's own failure code.
      const u16 refused = n ? T5FT_WhyNoWrite(n) : 0;
      s->ftFile = n && !refused ? T5FT_OpenWrite(0, n) : 0;
      if (!s->ftFile) status = refused ? refused : 2;
      break;
    }
    case 2: {
      const u32 count = end >= 8 ? Be16(f + 6) : 0;
      // A count past the frame, or a short write, fails.
      if (!s->ftFile || end < 8 || 8 + count > end) {
        status = 3;
      } else if (count && !T5FT_Write(s->ftFile, count, f + 8)) {  // 1 when all went
        status = 3;
      } else {
        s->ftCrc = T5CS_Crc32Step(s->ftCrc, f + 8, count);
      }
      break;
    }
    case 3: case 6:
      if (!s->ftFile) {
        status = 4;
      } else {
        closeFile();
        PutBe32(a + 8, s->ftCrc);
        data = 4;
      }
      break;
    case 4: {
      closeFile();
      s->ftCrc = 0xFFFFFFFFu;
      const char* n = name(6);
      u32 size = 0;
      s->ftFile = n ? T5FT_OpenRead(n, &size) : 0;
      if (!s->ftFile) {
        status = 5;
      } else {
        PutBe32(a + 8, size);
        data = 4;
      }
      break;
    }
    case 5:
      if (!s->ftFile) {
        status = 6;
      } else {
        const u32 n = T5FT_Read(s->ftFile, 800, a + 10);
        s->ftCrc = T5CS_Crc32Step(s->ftCrc, a + 10, n);
        PutBe16(a + 8, static_cast<u16>(n));
        data = 2 + n;
      }
      break;
    case 7:
      if (s->ftDir) T5FT_CloseDir(s->ftDir);
      s->ftDir = T5FT_OpenDir("");
      if (!s->ftDir) status = 8;
      break;
    case 8:
      if (!s->ftDir) {
        status = 10;
      } else {
        char entry[256] = {};
        u32 size = 0;
        if (!T5FT_GetDirEntry(s->ftDir, entry, &size)) entry[0] = 0;
        const u32 n = static_cast<u32>(::strnlen(entry, 255));
        std::memcpy(a + 8, entry, n);
        a[8 + n] = 0;
        data = n + 1;
      }
      break;
    case 9:
      if (!s->ftDir) {
        status = 9;
      } else {
        T5FT_CloseDir(s->ftDir);
        s->ftDir = 0;
      }
      break;
    case 10: {
      closeFile();
      const char* n = name(6);
      const u16 refused = n ? T5FT_WhyNoWrite(n) : 0;
      if (refused) status = refused;
      else if (!n || !T5FT_Delete(n)) status = 7;
      break;
    }
    default: status = 1; break;
  }
  a[0] = 'T', a[1] = '5';
  PutBe16(a + 2, static_cast<u16>(4 + data));
  a[4] = 19;
  PutBe16(a + 5, status);
  a[7] = sub;
  sl->toSend = sl->answerLength = static_cast<u16>(8 + data);
  sl->flags |= T5CSF_ANSWER;
}
