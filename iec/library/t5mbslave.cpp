// The Modbus server blocks: the application's server tables (its Modbus
// configuration) answered on a serial line (RTU), over UDP, or on a TCP port of
// their own. No call waits; each takes what has come and sends what it can.
#include <cstring>

#include "iec/library/t5builtin.h"
#include "iec/library/t5mbslave.h"
#include "iec/library/t5vars.h"
#include "iec/runtime/t5cs.h"
#include "iec/runtime/t5mb.h"
#include "iec/runtime/t5socket.h"
#include "iec/runtime/t5tools.h"
#include "iec/runtime/t5vmfbl.h"
#include "iec/runtime/t5vmmb.h"
#include "iec/runtime/t5vmstr.h"

using namespace t5v;

namespace {

// --- RTU slave on the serial port ----------------------------------------------

enum : u32 { kForMe = 0, kGoodCrc = 1, kExceptions = 2, kAnswers = 3, kBroadcasts = 4, kCrcErrors = 5 };

// The start of rx may be a master's request or another slave's answer, so reqLen and ansLen hold
// the length it would have as each, 0 when it cannot be one. held is the number of bytes in rx,
// pos how many of them Parse has already looked at. A nonzero txLen means an answer is still going
// out.
struct RtuSlave {
  u8 rx[256];
  u8 tx[256];
  u16 held, reqLen, ansLen, pos, txLen, txSent;
  u32 counters[6];
  i32 serial;
  u32 open;
};
// 512 bytes of buffers, 12 of lengths, 24 of counters and 8 for the port and flag make 556.
static_assert(sizeof(RtuSlave) == 556, "the instance size of an application stays 556");

u16 Le16(const u8* p) { return static_cast<u16>(p[0] | (p[1] << 8)); }

// Four bytes are the shortest frame: address, function and CRC. The test also keeps n - 2 from
// wrapping.
bool CrcOk(const u8* f, u32 n) { return n >= 4 && T5Tools_Crc16(f, n - 2) == Le16(f + n - 2); }

// Moves the remaining bytes to the front and clears pos and both lengths, so that Parse classifies
// the next frame from scratch.
void Drop(RtuSlave* s, u32 n) {
  if (n > s->held) n = s->held;
  std::memmove(s->rx, s->rx + n, s->held - n);
  s->held = static_cast<u16>(s->held - n);
  s->pos = 0;
  s->reqLen = s->ansLen = 0;
}

bool KnownFunction(u8 fn) {
  switch (fn) {
    case 1: case 2: case 3: case 4: case 5: case 6: case 7: case 8: case 15: case 16: case 17: case 23: case 43:
      return true;
    default:
      return false;
  }
}

// Past both lengths without a frame: start again at the next address byte of this
// slave or of a broadcast that a known function follows.
void Resync(RtuSlave* s, u8 address) {
  // Starting at 1 guarantees that at least one byte goes, so Parse cannot loop on the same start.
  u32 k = 1;
  for (; k < s->held; ++k) {
    if (s->rx[k] != address && s->rx[k] != 0) continue;
    // A fitting address in the last byte is kept, as its function has not come yet. If nothing
    // fits, k reaches held and the buffer is emptied.
    if (k + 1 >= s->held || KnownFunction(s->rx[k + 1])) break;
  }
  Drop(s, k);
}

void SendRest(RtuSlave* s) {
  if (s->txSent < s->txLen)
    s->txSent = static_cast<u16>(s->txSent + T5Serial_Send(s->serial, s->txLen - s->txSent, s->tx + s->txSent));
  // Clearing txLen is what lets the handler receive and Parse go on.
  if (s->txSent >= s->txLen) s->txLen = s->txSent = 0;
}

void Serve(RtuSlave* s, u8* area, u32 address, const char* name) {
  const u32 len = s->reqLen;
  if (!CrcOk(s->rx, len)) return;  // counted by the caller
  ++s->counters[kGoodCrc];
  const u8 unit = s->rx[0];
  if (unit == 0) {
    ++s->counters[kBroadcasts];
  } else if (unit == static_cast<u8>(address)) {
    ++s->counters[kForMe];
  } else {
    // A request to another slave is dropped whole, so that slave's answer then stands at the start
    // of the buffer.
    return Drop(s, len);
  }
  u8 answer[300];
  // The request is passed without its CRC. It is read straight from rx, so Drop must come after
  // this call.
  const u32 n = T5MB_ServeExID(area, s->rx, len - 2, answer, false, static_cast<u16>(address), name);
  Drop(s, len);
  // Without an answer, or with one that has no room for its CRC in tx, nothing is sent.
  if (n == 0 || n + 2 > sizeof s->tx) return;
  ++s->counters[(answer[1] & 0x80) ? kExceptions : kAnswers];
  std::memcpy(s->tx, answer, n);
  const u16 crc = T5Tools_Crc16(s->tx, n);
  s->tx[n] = static_cast<u8>(crc);
  s->tx[n + 1] = static_cast<u8>(crc >> 8);
  s->txLen = static_cast<u16>(n + 2);
  s->txSent = 0;
  SendRest(s);
}

// Parses what the buffer holds; returns when it needs more bytes or an answer is going out.
void Parse(RtuSlave* s, u8* area, u32 address, const char* name) {
  // Stops as soon as an answer is pending, since tx holds only one; later requests wait in rx. The
  // guard bounds the work of one call.
  for (int guard = 0; guard < 1024 && s->txLen == 0; ++guard) {
    if (s->held < 2) return;
    const u8 fn = s->rx[1];
    // A new frame: sets the lengths known from the function alone. Those that depend on a count
    // byte are provisional and corrected below once that byte is there.
    if (s->pos < 2) {
      switch (fn) {
        case 1: case 2: case 3: case 4: s->reqLen = 8, s->ansLen = 3; break;
        case 5: case 6: case 8: s->reqLen = 8, s->ansLen = 8; break;
        case 15: case 16: s->reqLen = 7, s->ansLen = 8; break;
        case 17: s->reqLen = 4, s->ansLen = 3; break;
        case 43: s->reqLen = 7, s->ansLen = 10; break;
        default:
          if (fn & 0x80) {
            // The high bit marks an exception, which is only ever an answer, so no request length
            // is set.
            s->reqLen = 0, s->ansLen = 5;
            break;
          }
          Drop(s, 1);
          continue;
      }
      s->pos = 2;
    }
    const u16 before = s->pos;
    // A read answer with count byte 4 is 4 + 5 = 9 bytes long. A length above 255 becomes 0,
    // ruling this reading out.
    if (before < 3 && s->held >= 3 && ((fn >= 1 && fn <= 4) || fn == 17))
      s->ansLen = static_cast<u16>(s->rx[2] + 5u > 255 ? 0 : s->rx[2] + 5u);
    // A write of two registers has count byte 4 and is 4 + 9 = 13 bytes long. The test on before
    // makes this correction once, when byte 6 arrives.
    if (before < 7 && s->held >= 7 && (fn == 15 || fn == 16))
      s->reqLen = static_cast<u16>(s->rx[6] + 9u > 255 ? 0 : s->rx[6] + 9u);
    s->pos = s->held;
    // Tried only once, when the bytes first reach the request's length; otherwise a bad CRC would
    // be counted again on each call. The bytes stay in the buffer, as they may still be an answer.
    if (s->reqLen && before < s->reqLen && s->held >= s->reqLen) {
      if (!CrcOk(s->rx, s->reqLen)) {
        ++s->counters[kCrcErrors];
      } else {
        Serve(s, area, address, name);
        continue;
      }
    }
    if (s->ansLen && s->held >= s->ansLen && CrcOk(s->rx, s->ansLen)) {
      Drop(s, s->ansLen);  // another slave's answer
      continue;
    }
    // Neither reading fitted, or the buffer is full and could take no further byte.
    if ((s->held > s->reqLen && s->held > s->ansLen) || s->held >= sizeof s->rx) {
      Resync(s, static_cast<u8>(address));
      continue;
    }
    return;
  }
}

// Serves all three RTU blocks: ex adds the server name at operand 3 and moves the outputs up by
// one, counters adds the frame counters after OK.
u32 RtuSlaveHandler(u32 cmd, u8* db, u8* inst, const u16* o, u32 id, bool ex, bool counters) {
  auto* s = reinterpret_cast<RtuSlave*>(inst);
  switch (cmd) {
    case T5FBCMD_GETID: return id;
    case T5FBCMD_SIZEOFINSTANCE: return sizeof(RtuSlave);
    case T5FBCMD_INITINSTANCE:
      if (!s) return 0;
      std::memset(s, 0, sizeof *s);
      T5Serial_Initialize(&s->serial);
      return 0;
    case T5FBCMD_EXITINSTANCE:
      if (s && T5Serial_IsValid(s->serial)) T5Serial_Close(&s->serial);
      return 0;
    case T5FBCMD_HOTRESTART:
      if (s) s->open = T5Serial_IsValid(s->serial) ? 1 : 0;
      return 0;
    case T5FBCMD_EXECUTE:
      break;
    default:
      return 0;
  }
  if (!s || !o) return 0;
  const bool run = B(db, Op(o, 0)) != 0;
  const u32 address = D(db, Op(o, 2));
  const char* name = ex ? T5VMStr_GetText(db, Op(o, 3)) : nullptr;
  if (!run) {
    if (T5Serial_IsValid(s->serial)) T5Serial_Close(&s->serial);
    s->open = 0;
  } else if (!T5Serial_IsValid(s->serial)) {
    if (T5MB_FindServer(T5VM_ModbusArea(db), name)) {
      // Opening clears the buffers and the counters too, so the counts start again with each
      // opening. While the port fails to open, this is tried on every call.
      std::memset(s, 0, sizeof *s);
      T5Serial_Initialize(&s->serial);
      s->open = T5Serial_Open(&s->serial, T5VMStr_GetText(db, Op(o, 1))) && T5Serial_IsValid(s->serial) ? 1 : 0;
    }
  }
  if (run && T5Serial_IsValid(s->serial)) {
    // Nothing is read while an answer is still going out.
    if (s->txLen) {
      SendRest(s);
    } else {
      if (s->held < sizeof s->rx)
        s->held = static_cast<u16>(s->held + T5Serial_Receive(&s->serial, sizeof s->rx - s->held, s->rx + s->held));
      Parse(s, T5VM_ModbusArea(db), address, name);
    }
  }
  const u32 ok = ex ? 4 : 3;
  SetB(db, Op(o, ok), s->open ? 1 : 0);
  if (counters) {
    // The last counter is there only when the call gives all eleven operands.
    const u32 count = Op(o - 1, 0) >= 11 ? 6 : 5;
    for (u32 k = 0; k < count; ++k) SetD(db, Op(o, ok + 1 + k), s->counters[k]);
  }
  return 0;
}

// --- UDP slave -----------------------------------------------------------------

u32 UdpSlaveHandler(u32 cmd, u8* db, u8* inst, const u16* o, u32 id, bool ex) {
  u32* sock = reinterpret_cast<u32*>(inst);
  switch (cmd) {
    case T5FBCMD_GETID: return id;
    case T5FBCMD_SIZEOFINSTANCE: return 4;
    case T5FBCMD_INITINSTANCE:
      if (sock) *sock = T5_INVSOCKET;
      return 0;
    case T5FBCMD_EXITINSTANCE:
    case T5FBCMD_HOTRESTART:
      if (!sock) return 0;
      // A hot restart closes the socket as well; the next execute call with run set opens it
      // again.
      T5MBSrv_UdpClose(*sock);
      *sock = T5_INVSOCKET;
      return 0;
    case T5FBCMD_EXECUTE:
      break;
    default:
      return 0;
  }
  if (!sock || !o) return 0;
  const bool run = B(db, Op(o, 0)) != 0;
  const char* name = ex ? T5VMStr_GetText(db, Op(o, 4)) : nullptr;
  const bool server = T5MB_FindServer(T5VM_ModbusArea(db), name) != nullptr;
  // Opening and serving are separate branches, so one call does one or the other. A missing server
  // table prevents opening, but an open socket stays open.
  if (run && *sock == T5_INVSOCKET && server) {
    if (T5MBSrv_UdpOpen(static_cast<u16>(D(db, Op(o, 1))), sock) != 0) *sock = T5_INVSOCKET;
  } else if (run && *sock != T5_INVSOCKET) {
    T5MBSrv_UdpActivate(db, *sock, B(db, Op(o, 3)), static_cast<u16>(D(db, Op(o, 2))), name);
  } else if (!run || !server) {
    T5MBSrv_UdpClose(*sock);
    *sock = T5_INVSOCKET;
  }
  SetB(db, Op(o, ex ? 5 : 4), *sock != T5_INVSOCKET ? 1 : 0);
  return 0;
}

// --- TCP slave: a communication server of its own ------------------------------

struct TcpSlave {
  T5CSServer cs;
  // Set while cs has a listening socket; it decides whether cs must be closed.
  u32 open;
};

u32 TcpSlaveHandler(u32 cmd, u8* db, u8* inst, const u16* o, u32 id, bool ex) {
  auto* s = reinterpret_cast<TcpSlave*>(inst);
  switch (cmd) {
    case T5FBCMD_GETID: return id;
    case T5FBCMD_SIZEOFINSTANCE: return sizeof(TcpSlave);
    case T5FBCMD_ACCEPTCT: return 1;
    case T5FBCMD_INITINSTANCE:
      if (s) std::memset(s, 0, sizeof *s);
      return 0;
    case T5FBCMD_EXITINSTANCE:
      if (s && s->open) T5CS_Close(&s->cs);
      if (s) s->open = 0;
      return 0;
    case T5FBCMD_HOTRESTART:
      // The server is forgotten without being closed, unless option bit 0x10 keeps the instance.
      if (s && !(T5_Get32(T5VM_Status(db) + T5ST_OPTIONS) & 0x10)) std::memset(s, 0, sizeof *s);
      return 0;
    case T5FBCMD_EXECUTE:
      break;
    default:
      return 0;
  }
  if (!s || !o) return 0;
  if (B(db, Op(o, 0))) {
    if (!s->open) {
      T5CSSettings settings;
      settings.tcpPort = static_cast<u16>(D(db, Op(o, 1)));
      T5CS_Open(&s->cs, settings, 0);
      // The listening socket tells whether opening worked. If not, cs is closed and the next call
      // with enable set tries again.
      s->open = s->cs.listenSocket != T5_INVSOCKET ? 1 : 0;
      if (!s->open) T5CS_Close(&s->cs);
    }
    if (s->open) {
      T5CS_Activate(&s->cs);
      u16 slot = 0;
      const u16 kind = T5CS_GetQuestion(&s->cs, &slot);
      // Only questions of this kind are answered here; those of other kinds are just released
      // below.
      if (kind == 17) {
        const u8* rq = T5CS_GetRequestFrame(&s->cs, slot);
        u8* an = T5CS_GetAnswerFrameBuffer(&s->cs, slot);
        u8* area = T5VM_ModbusArea(db);
        const u32 len = T5CS_GetRequestLength(&s->cs, slot);
        u32 n = 0;
        if (rq && an)
          n = ex ? T5MB_ServeExID(area, rq, len, an, true, static_cast<u16>(D(db, Op(o, 2))), T5VMStr_GetText(db, Op(o, 3)))
                 : T5MB_ServeEx(area, rq, len, an, true, 0);
        if (n) T5CS_SendAnswerFrame(&s->cs, slot, static_cast<u16>(n));
      }
      // Comes after the answer is sent, because the request and answer frames belong to the slot.
      if (kind) T5CS_ReleaseQuestion(&s->cs, slot);
    }
  } else if (s->open) {
    T5CS_Close(&s->cs);
    s->open = 0;
  }
  SetB(db, Op(o, ex ? 4 : 2), s->open ? 1 : 0);
  return 0;
}

}  // namespace

// Feeds bytes to the RTU parser as if they had come from the port. The instance must have been
// initialised, and length may exceed the buffer, as the bytes go in piece by piece.
void T5MBSlaveRtu_Take(u8* inst, u8* area, const u8* bytes, u32 length, u32 address, const char* name) {
  auto* s = reinterpret_cast<RtuSlave*>(inst);
  if (!s || !bytes) return;
  while (length) {
    const u32 room = sizeof s->rx - s->held;
    const u32 n = length < room ? length : room;
    std::memcpy(s->rx + s->held, bytes, n);
    s->held = static_cast<u16>(s->held + n);
    bytes += n;
    length -= n;
    Parse(s, area, address, name);
    // Without a port the answer has nowhere to go.
    if (!T5Serial_IsValid(s->serial)) s->txLen = s->txSent = 0;
    // A full buffer leaves no room and n is 0; without this the loop might never end.
    if (n == 0) break;
  }
}

// run, settings, slave address; OK.
u32 T5stfb_MBSLAVERTU(u32 c, u8* db, u8*, u8* inst, const u16* o) {
  return RtuSlaveHandler(c, db, inst, o, 39, false, false);
}
// run, settings, slave address, server name; OK.
u32 T5stfb_MBSLAVERTUEX(u32 c, u8* db, u8*, u8* inst, const u16* o) {
  return RtuSlaveHandler(c, db, inst, o, 48, true, false);
}
// as MBSLAVERTUEX, then the frame counters.
u32 T5stfb_MBSLAVERTUEXD(u32 c, u8* db, u8*, u8* inst, const u16* o) {
  return RtuSlaveHandler(c, db, inst, o, 56, true, true);
}
// run, UDP port, slave address, mode; OK.
u32 T5stfb_MBSLAVEUDP(u32 c, u8* db, u8*, u8* inst, const u16* o) { return UdpSlaveHandler(c, db, inst, o, 38, false); }
// run, UDP port, slave address, mode, server name; OK.
u32 T5stfb_MBSLAVEUDPEX(u32 c, u8* db, u8*, u8* inst, const u16* o) { return UdpSlaveHandler(c, db, inst, o, 47, true); }
// enable, TCP port; open.
u32 T5stfb_MBSLAVETCP(u32 c, u8* db, u8*, u8* inst, const u16* o) { return TcpSlaveHandler(c, db, inst, o, 53, false); }
// enable, TCP port, unit, server name; open.
u32 T5stfb_MBSLAVETCPEX(u32 c, u8* db, u8*, u8* inst, const u16* o) { return TcpSlaveHandler(c, db, inst, o, 57, true); }
