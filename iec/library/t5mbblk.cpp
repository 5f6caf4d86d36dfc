// The Modbus client blocks: MBMASTERTCP over a TCP connection and MBMASTERRTU on
// a serial port. One request per rising edge of SEND; every failure is a status
// code on the block's output, never a stop of the program.
#include <cstring>

#include "iec/library/t5builtin.h"
#include "iec/library/t5vars.h"
#include "iec/runtime/t5mb.h"
#include "iec/runtime/t5socket.h"
#include "iec/runtime/t5tools.h"
#include "iec/runtime/t5vmfbl.h"
#include "iec/runtime/t5vmstr.h"

using namespace t5v;

namespace {

// The order carries meaning: the block's first output is state > kConnecting, so a state with a
// usable port must keep a value of 2 or more.
enum : u8 { kClosed = 0, kConnecting = 1, kReady = 2, kSending = 3, kWaiting = 4 };
constexpr u32 kFrame = 260;  // 6-byte header and 254 bytes

// Lives in the instance memory and carries a request across calls. While sending, length is the
// frame's size and bytesDone what has gone; while waiting, length is the answer's size, 0 until
// its first bytes tell it, and bytesDone what has come.
struct Client {
  u32 sendTime;
  u8 state, status, done, prevEnable, prevSend, pad[3];
  u16 length, bytesDone, readCount, trans;
  u32 socket;
  i32 serial;
  u8 frame[kFrame];
};
// The handler reports a fixed 512 bytes, so a larger Client would write past the end of its
// instance.
static_assert(sizeof(Client) <= 512, "the instance size of an application stays 512");

u16 Be16(const u8* p) { return static_cast<u16>((p[0] << 8) | p[1]); }
void PutBe16(u8* p, u32 v) {
  p[0] = static_cast<u8>(v >> 8);
  p[1] = static_cast<u8>(v);
}

// Read afresh from the operands on every call, so the values may differ between sending a request
// and parsing its answer.
struct Args {
  u16 type;
  u32 slave, fn, raddr, rcount, waddr, wcount, size, timeout;
  u8* data;  // null when the array does not hold its declared size
};

bool IsBool(u16 t) { return t == T5C_BOOL; }
bool IsInt(u16 t) { return t == T5C_INT || t == T5C_UINT; }
bool IsByte(u16 t) { return t == T5C_SINT || t == T5C_USINT; }

// The type and the array size are the operand words themselves; the other values are looked up in
// variables the operands point to. A type that is neither bit, byte nor 16-bit integer has width 0
// and leaves data null.
Args Read(u8* db, const u16* o) {
  Args a{};
  a.type = Op(o, 0);
  a.slave = D(db, Op(o, 3));
  a.fn = D(db, Op(o, 4));
  a.raddr = D(db, Op(o, 5));
  a.rcount = D(db, Op(o, 6));
  a.waddr = D(db, Op(o, 7));
  a.wcount = D(db, Op(o, 8));
  a.size = Op(o, 10);
  a.timeout = T(db, Op(o, 11));
  const u32 width = IsInt(a.type) ? 2 : (IsBool(a.type) || IsByte(a.type)) ? 1 : 0;
  a.data = width ? ArrayOf(db, width, Op(o, 9), a.size) : nullptr;
  return a;
}

// Addresses count from 1 in the application and from 0 on the wire: 1 is sent as 0, 65536 as
// 65535.
bool AddrOk(u32 addr) { return addr >= 1 && addr - 1 <= 65535; }

// The argument check: 0 or the status that refuses the request.
u8 Check(const Args& a) {
  if (a.slave > 255) return 200;
  switch (a.fn) {
    case 1: case 2: case 3: case 4: {
      if (!AddrOk(a.raddr)) return 201;
      const bool bits = a.fn <= 2;
      if (bits ? !IsBool(a.type) : !IsInt(a.type)) return 203;
      // The count is held to the array's size as well as the function's limit, so that the answer
      // has room.
      if (a.rcount < 1 || a.rcount > a.size || a.rcount > (bits ? 2000u : 125u)) return 204;
      return 0;
    }
    case 5: case 6:
      if (!AddrOk(a.waddr)) return 201;
      if (a.fn == 5 ? !IsBool(a.type) : !IsInt(a.type)) return 203;
      return a.wcount == 1 && a.size >= 1 ? 0 : 204;
    case 7: case 17:
      return IsByte(a.type) ? 0 : 203;
    case 15: case 16:
      if (!AddrOk(a.waddr)) return 201;
      if (a.fn == 15 ? !IsBool(a.type) : !IsInt(a.type)) return 203;
      // At most 1968 bits or 120 registers. 1968 bits take 246 bytes, and with the 13 bytes before
      // them a TCP frame is 259 long, within kFrame.
      if (a.wcount < 1 || a.wcount > a.size || a.wcount >= (a.fn == 15 ? 1969u : 121u)) return 204;
      return 0;
    // One array supplies the registers to write and takes those read, so both counts are held to
    // its size and the answer overwrites what was sent. 121 written registers make a TCP frame of
    // 17 + 242 = 259 bytes.
    case 23:
      if (!AddrOk(a.raddr) || !AddrOk(a.waddr)) return 201;
      if (!IsInt(a.type)) return 203;
      if (a.wcount < 1 || a.wcount > a.size || a.wcount > 121) return 204;
      if (a.rcount < 1 || a.rcount > a.size || a.rcount > 125) return 204;
      return 0;
    default:
      return 1;
  }
}

// Registers lie low byte first in the array: bytes 34 12 are 0x1234, which PutBe16 then sends as
// 12 34.
u16 Reg(const Args& a, u32 i) { return static_cast<u16>(a.data[2 * i] | (a.data[2 * i + 1] << 8)); }

// Relies on Check having bounded the counts, as the room in the frame is not tested again. For TCP
// the first six bytes are left free and filled last, once the length is known.
void Build(Client* c, const Args& a, bool tcp) {
  u8* f = c->frame;
  u32 n = tcp ? 6 : 0;
  f[n++] = static_cast<u8>(a.slave);
  f[n++] = static_cast<u8>(a.fn);
  switch (a.fn) {
    case 1: case 2: case 3: case 4:
      PutBe16(f + n, a.raddr - 1);
      PutBe16(f + n + 2, a.rcount);
      n += 4;
      break;
    case 5:
      PutBe16(f + n, a.waddr - 1);
      PutBe16(f + n + 2, a.data[0] ? 0xFF00 : 0);
      n += 4;
      break;
    case 6:
      PutBe16(f + n, a.waddr - 1);
      PutBe16(f + n + 2, Reg(a, 0));
      n += 4;
      break;
    case 15: {
      PutBe16(f + n, a.waddr - 1);
      PutBe16(f + n + 2, a.wcount);
      const u32 bc = (a.wcount + 7) / 8;
      f[n + 4] = static_cast<u8>(bc);
      n += 5;
      // The bits are only ORed in, and the buffer still holds the previous frame, so it must be
      // cleared first. With 10 coils, bc is 2; coils 0 and 9 set give the bytes 01 02.
      std::memset(f + n, 0, bc);
      for (u32 i = 0; i < a.wcount; ++i)
        if (a.data[i]) f[n + i / 8] = static_cast<u8>(f[n + i / 8] | (1u << (i % 8)));
      n += bc;
      break;
    }
    case 16: case 23: {
      if (a.fn == 23) {
        PutBe16(f + n, a.raddr - 1);
        PutBe16(f + n + 2, a.rcount);
        n += 4;
      }
      PutBe16(f + n, a.waddr - 1);
      PutBe16(f + n + 2, a.wcount);
      f[n + 4] = static_cast<u8>(2 * a.wcount);
      n += 5;
      for (u32 i = 0; i < a.wcount; ++i, n += 2) PutBe16(f + n, Reg(a, i));
      break;
    }
    default:
      break;
  }
  if (tcp) {
    // 0x5435 reads "T5", the communication server's own frames; 0 is no number.
    c->trans = static_cast<u16>(c->trans + 1);
    if (c->trans == 0x5435 || c->trans == 0) c->trans = 1;
    PutBe16(f, c->trans);
    PutBe16(f + 2, 0);
    // The length counts what follows the header: a request for function 3 is 12 bytes in all and
    // announces 6.
    PutBe16(f + 4, n - 6);
  } else {
    const u16 crc = T5Tools_Crc16(f, n);
    f[n++] = static_cast<u8>(crc);
    f[n++] = static_cast<u8>(crc >> 8);
  }
  c->length = static_cast<u16>(n);
  c->bytesDone = 0;
  // Kept for Parse, because the count operand may change before the answer arrives.
  c->readCount = static_cast<u16>(a.rcount);
}

// The answer in the frame (length bytes): its status.
u8 Parse(Client* c, const Args& a, bool tcp) {
  u32 len = c->length;
  const u8* f = c->frame;
  if (!tcp) {
    if (len < 4 || T5Tools_Crc16(f, len - 2) != static_cast<u16>(f[len - 2] | (f[len - 1] << 8))) return 129;
    len -= 2;
  }
  const u32 at = tcp ? 6 : 0;
  if (len < at + 2) return 202;
  const u8* p = f + at + 1;  // the PDU after the unit byte
  const u32 avail = len - at - 1;
  if (p[0] & 0x80) return static_cast<u8>(p[0] & 0x7F);
  // Every byte the answer announces must be there: a short answer stores nothing.
  const u32 bc = avail >= 2 ? p[1] : 0;
  const bool counted = p[0] <= 4 || p[0] == 17 || p[0] == 23;
  if (counted && (avail < 2 || bc > avail - 2)) return 202;
  switch (p[0]) {
    case 1: case 2:
      if (!IsBool(a.type) || !a.data) return 203;
      // Only the exact byte count passes: 10 bits need bc = 2, since 1 byte is too few and 3 too
      // many. The array size is tested again because the operands are re-read on each call.
      if (bc > (c->readCount + 7u) / 8u || c->readCount > a.size || bc * 8u < c->readCount) return 202;
      for (u32 i = 0; i < c->readCount; ++i) a.data[i] = (p[2 + i / 8] >> (i % 8)) & 1;
      return 0;
    case 3: case 4: case 23:
      if (!IsInt(a.type) || !a.data) return 203;
      // The answer's byte count, bounded by the array, decides how many registers are stored: bc =
      // 6 stores three.
      if (bc < 2 || bc > 2 * a.size) return 202;
      for (u32 i = 0; i < bc / 2; ++i) {
        const u16 v = Be16(p + 2 + 2 * i);
        a.data[2 * i] = static_cast<u8>(v);
        a.data[2 * i + 1] = static_cast<u8>(v >> 8);
      }
      return 0;
    case 5: case 6: case 15: case 16:
      return 0;
    case 7:
      if (!IsByte(a.type) || !a.data) return 203;
      if (avail < 2) return 202;
      a.data[0] = p[1];
      return 0;
    case 17:
      if (!IsByte(a.type) || !a.data) return 203;
      if (bc < 2 || bc > a.size) return 202;
      std::memcpy(a.data, p + 2, bc);
      return 0;
    default:
      return 1;
  }
}

void CloseTcp(Client* c) {
  if (c->socket != T5_INVSOCKET) T5Socket_CloseSocket(c->socket);
  c->socket = T5_INVSOCKET;
}

// Ends the request, well or badly, with the port still open, so the next rising edge of SEND can
// start another one.
void Finish(Client* c, u8 status) {
  c->status = status;
  c->done = 1;
  c->state = kReady;
}

// Sends what is left; true when the whole frame has gone. A TCP error closes the port.
bool SendRest(Client* c, bool tcp) {
  if (tcp) {
    u32 closed = 0;
    c->bytesDone = static_cast<u16>(c->bytesDone + T5Socket_Send(c->socket, c->length - c->bytesDone,
                                                                 c->frame + c->bytesDone, &closed));
    if (closed) {
      CloseTcp(c);
      c->status = 130;
      c->state = kClosed;
      return false;
    }
  } else {
    c->bytesDone = static_cast<u16>(c->bytesDone + T5Serial_Send(c->serial, c->length - c->bytesDone,
                                                                 c->frame + c->bytesDone));
  }
  return c->bytesDone >= c->length;
}

void Sent(Client* c, const Args& a, bool tcp, u32 now) {
  if (!tcp) {
    // Bytes already received belong to an earlier exchange; left there, they would be taken for
    // the start of this answer.
    u8 junk[256];
    while (T5Serial_Receive(&c->serial, sizeof junk, junk) > 0) {
    }
  }
  // The timeout runs from here, when the whole frame has gone, not from the edge of SEND. The
  // frame buffer is then reused for the answer, and length 0 marks its size as unknown.
  c->sendTime = now;
  c->bytesDone = 0;
  c->length = 0;
  if (!tcp && a.slave == 0) return Finish(c, 0);  // a broadcast has no answer
  c->state = kWaiting;
}

// Takes what has arrived and returns when more is needed; the partial answer stays in the frame
// until the next call. Each loop reads in two steps, first the few bytes that tell the length,
// then the rest.
void Receive(Client* c, const Args& a, bool tcp) {
  u8* f = c->frame;
  if (!tcp) {
    for (;;) {
      const u32 want = c->bytesDone < 3 ? 3 : c->length;
      if (c->bytesDone < want)
        c->bytesDone = static_cast<u16>(c->bytesDone + T5Serial_Receive(&c->serial, want - c->bytesDone, f + c->bytesDone));
      if (c->bytesDone < want) return;
      if (c->length == 0) {
        const u8 fn = f[1];
        // Address, function, count byte and two CRC bytes surround the data: a count of 4 makes 9
        // bytes. The largest count, 255, makes 260 and just fills the frame.
        if (fn <= 4 && fn >= 1) c->length = static_cast<u16>(f[2] + 5);
        else if (fn == 17 || fn == 23) c->length = static_cast<u16>(f[2] + 5);
        else if (fn == 5 || fn == 6 || fn == 15 || fn == 16) c->length = 8;
        else if (fn == 7 || (fn & 0x80)) c->length = 5;
        else return Finish(c, 1);
        continue;
      }
      return Finish(c, Parse(c, a, false));
    }
  }
  u32 closed = 0;
  for (;;) {
    const u32 want = c->bytesDone < 6 ? 6 : c->length;
    if (c->bytesDone < want) {
      c->bytesDone = static_cast<u16>(c->bytesDone + T5Socket_Receive(c->socket, want - c->bytesDone, f + c->bytesDone,
                                                                      &closed));
      if (closed) {
        CloseTcp(c);
        c->status = 130;
        c->state = kClosed;
        return;
      }
    }
    if (c->bytesDone < want) return;
    if (c->length == 0) {
      // The length field leaves out the six header bytes. The sum is therefore at least 6, so
      // length cannot stay 0 and the loop moves on.
      const u32 len = Be16(f + 4) + 6u;
      if (len > kFrame) {
        // Larger than the room: read and drop it whole, then answer 202.
        u8 junk[64];
        u32 left = len - 6;
        while (left > 0) {
          const u32 got = T5Socket_Receive(c->socket, left < sizeof junk ? left : sizeof junk, junk, &closed);
          if (got == 0) break;
          left -= got;
        }
        c->bytesDone = 0;
        if (closed) {
          CloseTcp(c);
          c->status = 130;
          c->state = kClosed;
          return;
        }
        return Finish(c, 202);
      }
      c->length = static_cast<u16>(len);
      continue;
    }
    if (Be16(f) != c->trans) {
      c->bytesDone = 0;  // an old answer: wait for ours
      c->length = 0;
      continue;
    }
    return Finish(c, Parse(c, a, true));
  }
}

// On failure the state is left as it was and the caller sets the status. A TCP connection may
// still be pending on success; Execute then polls it in kConnecting.
bool OpenPort(Client* c, u8* db, const u16* o, bool tcp) {
  const char* text = T5VMStr_GetText(db, Op(o, 12));
  if (!tcp) {
    T5Serial_Initialize(&c->serial);
    if (T5Serial_Open(&c->serial, text) == 0 || !T5Serial_IsValid(c->serial)) return false;
    c->state = kReady;
    return true;
  }
  u32 pending = 0;
  if (T5Socket_CreateConnectedSocket(text, static_cast<u16>(D(db, Op(o, 13))), &c->socket, &pending, 0) != 0 ||
      c->socket == T5_INVSOCKET) {
    c->socket = T5_INVSOCKET;
    return false;
  }
  c->state = pending ? kConnecting : kReady;
  return true;
}

void ClosePort(Client* c, bool tcp) {
  if (tcp) CloseTcp(c);
  else T5Serial_Close(&c->serial);
}

// Advances the state machine by one step per call and then writes the outputs. Dropping enable
// closes the port from any state and clears the status.
void Execute(Client* c, u8* db, const u16* o, bool tcp) {
  const bool enable = B(db, Op(o, 1)) != 0;
  const bool send = B(db, Op(o, 2)) != 0;
  const u32 now = T5_Get32(T5VM_Status(db) + T5ST_TICK);
  const Args a = Read(db, o);
  if (!enable) {
    if (c->state != kClosed) ClosePort(c, tcp);
    c->state = kClosed;
    c->status = 0;
    c->done = 0;
  } else {
    switch (c->state) {
      case kClosed:
        // Opening needs a rising edge of enable: after a failed open or a lost connection, enable
        // must go off and on again.
        if (!c->prevEnable) {
          c->status = 0;
          if (!OpenPort(c, db, o, tcp)) c->status = 130;
        }
        break;
      case kConnecting: {
        u32 failed = 0;
        if (T5Socket_CheckPendingConnect(c->socket, &failed) == 0) {
          c->state = kReady;
        } else if (failed) {
          CloseTcp(c);
          c->status = 130;
          c->state = kClosed;
        }
        break;
      }
      case kReady:
        // prevSend is updated in every state, so an edge of SEND during a running request is not
        // remembered.
        if (send && !c->prevSend) {
          c->done = 0;
          if (const u8 s = Check(a)) {
            // A refused request stays in kReady with done at 0: the success output is off and the
            // status gives the reason.
            c->status = s;
            break;
          }
          c->status = 0;
          Build(c, a, tcp);
          // SendRest returns false both for a partial send and for a connection it has closed;
          // only the state tells them apart, so a closed one must not be moved to kSending.
          if (SendRest(c, tcp)) Sent(c, a, tcp, now);
          else if (c->state == kReady) c->state = kSending;
        }
        break;
      case kSending:
        if (SendRest(c, tcp)) Sent(c, a, tcp, now);
        break;
      case kWaiting:
        // The port stays open after a timeout. A late TCP answer is skipped by its transaction
        // number, and late serial bytes are emptied by Sent before the next wait.
        if (T5MB_Elapsed(c->sendTime, now) > a.timeout) Finish(c, 128);
        else Receive(c, a, tcp);
        break;
      default:
        c->state = kClosed;
        break;
    }
  }
  c->prevEnable = enable;
  c->prevSend = send;
  const u32 out = tcp ? 14 : 13;
  SetB(db, Op(o, out), c->state > kConnecting ? 1 : 0);
  SetB(db, Op(o, out + 1), c->done && c->status == 0 ? 1 : 0);
  SetD(db, Op(o, out + 2), c->status);
}

}  // namespace

// Runs Parse on a given frame without a port or an instance. Bytes beyond kFrame are cut off, and
// data must have room for size elements of the given type.
u8 T5MBBlk_CheckAnswer(const u8* frame, u32 length, bool tcp, u16 type, u32 readCount, u8* data, u32 size) {
  Client c{};
  c.length = static_cast<u16>(length < kFrame ? length : kFrame);
  std::memcpy(c.frame, frame, c.length);
  c.readCount = static_cast<u16>(readCount);
  Args a{};
  a.type = type;
  a.size = size;
  a.data = data;
  return Parse(&c, a, tcp);
}

namespace {

u32 Handler(u32 cmd, u8* db, u8* inst, const u16* o, bool tcp) {
  Client* c = reinterpret_cast<Client*>(inst);
  switch (cmd) {
    case T5FBCMD_EXECUTE:
      if (c) Execute(c, db, o, tcp);
      return 0;
    case T5FBCMD_GETID: return tcp ? 50 : 51;
    case T5FBCMD_SIZEOFINSTANCE: return 512;
    case T5FBCMD_ACCEPTCT: return 1;
    case T5FBCMD_INITINSTANCE:
      if (!c) return 0;
      // Zero is kClosed for the state, but the socket needs its own mark, since CloseTcp closes
      // whatever differs from T5_INVSOCKET.
      std::memset(c, 0, sizeof *c);
      c->socket = T5_INVSOCKET;
      T5Serial_Initialize(&c->serial);
      return 0;
    case T5FBCMD_EXITINSTANCE:
      if (c) ClosePort(c, tcp);
      return 0;
    case T5FBCMD_HOTRESTART:
      // With option bit 0x10 set the instance is kept as it is. Otherwise the old handles are
      // forgotten, not closed, and a serial port that was in use is opened again at once.
      if (!c || (T5_Get32(T5VM_Status(db) + T5ST_OPTIONS) & 0x10)) return 0;
      if (tcp) {
        c->socket = T5_INVSOCKET;
        c->state = kClosed;
      } else {
        T5Serial_Initialize(&c->serial);
        if (c->state != kClosed) {
          c->state = kClosed;
          c->status = 0;
          if (!OpenPort(c, db, o, false)) c->status = 130;
        }
      }
      return 0;
    default:
      return 0;
  }
}

}  // namespace

u32 T5stfb_MBMASTERTCP(u32 cmd, u8* db, u8*, u8* inst, const u16* o) { return Handler(cmd, db, inst, o, true); }
u32 T5stfb_MBMASTERRTU(u32 cmd, u8* db, u8*, u8* inst, const u16* o) { return Handler(cmd, db, inst, o, false); }
