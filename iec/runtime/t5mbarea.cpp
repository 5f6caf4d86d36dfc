// The runtime's Modbus area: the application's declared devices, requests, unit
// records and variables laid out in the database, the client schedule run once a
// cycle, the copy between request buffers and IEC variables, and the server entry.
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "iec/runtime/t5mb.h"
#include "iec/runtime/t5day.h"
#include "iec/runtime/t5socket.h"
#include "iec/runtime/t5tools.h"
#include "iec/runtime/t5types.h"
#include "iec/runtime/t5vm.h"
#include "iec/runtime/t5vmcnv.h"
#include "iec/runtime/t5vmmap.h"
#include "iec/runtime/t5vmstr.h"

namespace {

constexpr u16 kFlagReconnect = 0x0001, kFlagSerial = 0x0010, kFlagServer = 0x0100;
constexpr u32 kVsiError = 0x40000;

// Reading byte by byte makes the result independent of the host's byte order and of the alignment
// of the record.
u16 Le16(const u8* p) { return static_cast<u16>(p[0] | (p[1] << 8)); }
u32 Le32(const u8* p) { return Le16(p) | static_cast<u32>(Le16(p + 2)) << 16; }
float LeF32(const u8* p) {
  const u32 v = Le32(p);
  float f;
  std::memcpy(&f, &v, 4);
  return f;
}
// Rounds up to a multiple of 8: 13 gives 16, and 16 stays 16.
constexpr u32 Round8(u64 n) { return static_cast<u32>((n + 7) & ~u64{7}); }

constexpr u32 kHead = Round8(sizeof(T5MbArea));
constexpr u32 kDev = Round8(sizeof(T5MbDevice));
constexpr u32 kReq = Round8(sizeof(T5MbRequest));
constexpr u32 kLink = Round8(sizeof(T5MbVarLink));
constexpr u32 kUnit = Round8(sizeof(T5MbUnitStat));

// One record of the section, checked against the section's end.
struct Rec {
  const u8* p;
  u16 len, kind;
};

// Calls f(rec) for each record long enough for its kind, in order; stops at a
// length of 0 or at a record that leaves the section.
template <typename F>
void Walk(const T5MbSection& s, F f) {
  if (!s.data || s.size < 8) return;
  for (u64 at = 8; at + 4 <= s.size;) {
    const u16 len = Le16(s.data + at);
    if (len == 0 || len < 4 || at + len > s.size) return;
    const u16 kind = Le16(s.data + at + 2);
    const u16 least = T5MB_RecordLeast(kind);
    if (least && len >= least) f(Rec{s.data + at, len, kind});
    at += len;
  }
}

// A server table of function 1 or 3 gets a second half of the same size for the change marks. With
// a size of 10 it takes 20, rounded to 24; another request of that size takes 16. Sizing and
// building both call this, which keeps their totals in step.
u32 BufBytes(const Rec& r, bool serverTable) {
  const u16 size = Le16(r.p + 24);
  const u16 fn = Le16(r.p + 14);
  return Round8(serverTable && (fn == 1 || fn == 3) ? 2u * size : size);
}

// An area that is null, or zeroed because there was no configuration, has no valid size and yields
// null, so the public calls then do nothing.
T5MbArea* AreaOf(u8* area) {
  if (!area) return nullptr;
  auto* a = reinterpret_cast<T5MbArea*>(area);
  return a->size >= kHead ? a : nullptr;
}

bool IsServer(const T5MbDevice& d) { return (d.flags & kFlagServer) != 0; }
// Mode 1 repeats by period and mode 3 sends when an output changed the buffer; in other modes a
// send has to be requested by a trigger.
u16 ReqMode(const T5MbRequest& r) { return Le16(r.cfg + 10); }
u16 ReqPeriod(const T5MbRequest& r) { return Le16(r.cfg + 12); }
u16 ReqTries(const T5MbRequest& r) { return Le16(r.cfg + 20); }
u16 ReqLength(const T5MbRequest& r) { return Le16(r.cfg); }
// Retry period of a request in error; the field is there from 27 bytes on.
u16 ReqRetryPeriod(const T5MbRequest& r) {
  const u16 len = ReqLength(r);
  // A 27-byte record has room for just the low byte of the period; from 28 bytes the full word is
  // there.
  return len >= 28 ? Le16(r.cfg + 26) : len == 27 ? r.cfg[26] : 0;
}

void CountUp(u32* c) { ++*c; }
// The 16-bit counters go from 65535 to 1, so a counter that has counted never shows 0 again until
// it is reset.
void CountUp(u16* c) {
  if (++*c == 0) *c = 1;
}

// Copies the device's state and error to its requests, where the exchange with the variables reads
// them. It has to be called after a state change that concerns the whole device, such as a lost or
// restored connection.
void Publish(T5MbDevice* d) {
  u32 date = 0, time = 0;
  if (d->error) T5MB_Now(&date, &time);
  for (u16 i = 0; i < d->nbReq; ++i) {
    T5MbRequest& r = d->requests[i];
    r.state = d->state;
    r.error = d->error;
    if (d->error) {
      r.noData = 0;
      // 255 ends a pending acknowledged trigger, so the application's variable is released
      // although no answer came.
      r.latch = 255;
    }
  }
  if (!d->error) return;
  for (u16 i = 0; i < d->nbUnit; ++i) {
    d->units[i].lastError = d->error;
    d->units[i].errorDate = date;
    d->units[i].errorTime = time;
  }
}

// A good exchange raises just the exchange count; the last error and its stamps stay until another
// error or a reset.
void UnitUpdate(T5MbRequest* r) {
  if (!r->unit) return;
  CountUp(&r->unit->exchanges);
  if (r->error) {
    r->unit->lastError = r->error;
    CountUp(&r->unit->errors);
    T5MB_Now(&r->unit->errorDate, &r->unit->errorTime);
  }
}

void NextRequest(T5MbDevice* d) {
  d->curReq = static_cast<u16>(d->curReq + 1 >= d->nbReq ? 0 : d->curReq + 1);
  // The retry count belongs to one turn, so the request whose turn comes starts from 0.
  if (d->nbReq) d->requests[d->curReq].retry = 0;
}

// The port layer leaves the device sent, failed or still sending. In the last case nothing changes
// here and Step calls this again in the next cycle to go on with the same frame.
void Send(T5MbDevice* d, u32 now) {
  T5MBComm_Send(d);
  if (d->state == T5MB_SENT) {
    T5MbRequest* r = d->curReq < d->nbReq ? &d->requests[d->curReq] : nullptr;
    if (r && d->transport == 1 && T5MBReq_Unit(*r) == 0) {
      // A serial broadcast has no answer: it counts as done well.
      CountUp(&r->good);
      r->latch = 255;
      r->state = 0;
      r->error = 0;
      r->retry = 0;
      r->noData = 0;
      UnitUpdate(r);
      T5MB_Now(&r->date, &r->time);
      NextRequest(d);
      d->state = T5MB_IDLE;
      return;
    }
    // The receive counters are cleared before waiting, so bytes counted for the previous answer do
    // not mix with the new one.
    d->done = 0;
    d->expected = 0;
    d->sendTime = now;
    d->state = T5MB_WAITING;
  } else if (d->state == T5MB_ERROR) {
    Publish(d);
  }
}

// Round robin from the current request: the first that is due and whose period allows.
void Choose(T5MbDevice* d, u32 now) {
  const u16 n = d->nbReq;
  if (n == 0) return;
  const u16 start = d->curReq < n ? d->curReq : 0;
  for (u16 k = 0; k < n; ++k) {
    const u16 i = static_cast<u16>((start + k) % n);
    T5MbRequest& r = d->requests[i];
    const u16 mode = ReqMode(r);
    u32 period = ReqPeriod(r);
    bool due = false;
    if (r.error == 0 && r.retry == 0) {
      // A request in good order is sent only when something has marked it: its mode at start, a
      // changed output or a trigger.
      due = r.pendingSend != 0;
    } else {
      const bool hasRetry = ReqLength(r) >= 27;
      // After an error or during retries a mode 3 request sends again by itself, since its output
      // may not change again and the value would otherwise never reach the device. Without a retry
      // field it goes at once; with one it waits that period, even if a change has marked it
      // meanwhile.
      if (mode != 3) {
        due = r.pendingSend != 0;
      } else if (!hasRetry) {
        r.pendingSend = 1;
        due = true;
      } else if (T5MB_Elapsed(r.lastSend, now) >= ReqRetryPeriod(r)) {
        r.pendingSend = 1;
        r.lastSend = now;
        due = true;
      }
      // A request in error that has a retry field uses that period in place of its normal one in
      // the test below.
      if (r.error && hasRetry) period = ReqRetryPeriod(r);
    }
    if (!due) continue;
    if (mode == 1 && r.sentOnce && T5MB_Elapsed(r.lastSend, now) < period) continue;
    r.lastSend = now;
    r.sentOnce = 1;
    // A periodic request stays marked and is held back by its period alone; the others are used up
    // by one send and need a new mark.
    if (mode != 1) r.pendingSend = 0;
    d->curReq = i;
    // The frame is built from the request's buffer at this moment; outputs copied later go into
    // the next frame.
    T5MBFram_Build(d, d->transport, T5MBReq_Unit(r), &r);
    r.state = T5MB_SENDING;
    d->state = T5MB_SENDING;
    Send(d, now);
    return;
  }
}

// The port is closed first so that the old handle is released. The separate reconnecting state is
// set only when the new connection is still pending; otherwise the state left by the open stands.
void Reopen(T5MbDevice* d) {
  T5MBComm_Close(d);
  if (T5MBComm_Open(d) == T5MB_CONNECTING) d->state = T5MB_RECONNECTING;
}

void Receive(T5MbDevice* d, u32 now) {
  T5MBComm_Receive(d, now);
  if (d->state == T5MB_ERROR) return Publish(d);
  if (d->state != T5MB_ANSWERED) return;
  if (d->curReq >= d->nbReq) {
    d->state = T5MB_IDLE;
    return;
  }
  T5MbRequest& r = d->requests[d->curReq];
  // With 3 tries, retry goes 0, 1, 2 and the third failure is reported; with 0 or 1 the first
  // failure is. The signed comparison keeps 0 tries from wrapping to a huge limit.
  if (d->error != 0 && static_cast<i32>(r.retry) < static_cast<i32>(ReqTries(r)) - 1) {
    ++r.retry;
    if (r.latch) r.pendingSend = 1;
    // The error is cleared so that the failed attempt is not seen as a device error; the request
    // stays the current one, so Choose looks at it first.
    d->error = 0;
    d->state = T5MB_IDLE;
    return;
  }
  T5MBFram_Extract(d, d->transport, T5MBReq_Unit(r), &r);
  r.latch = 255;
  r.noData = 0;
  r.retry = 0;
  UnitUpdate(&r);
  NextRequest(d);
  // The pause between an answer and the next request is a word of the device record; 0 allows the
  // next request in the following cycle.
  const u16 pause = Le16(d->cfg + 8);
  if (pause) {
    d->pauseTime = now;
    d->state = T5MB_PAUSE;
  } else {
    d->state = T5MB_IDLE;
  }
}

// Advances one device by one step a cycle without waiting: each state does its work, and the next
// state is mostly taken up in the next call.
void Step(T5MbDevice* d, u32 now) {
  switch (d->state) {
    case T5MB_IDLE:
      Choose(d, now);
      break;
    case T5MB_CONNECTING:
    case T5MB_RECONNECTING:
      T5MBComm_CheckPendingConnect(d);
      if (d->state == T5MB_IDLE) {
        Publish(d);
        // A connection that has just been made sends its first due request in the same cycle.
        Choose(d, now);
      } else if (d->state == T5MB_ERROR) {
        Publish(d);
      }
      break;
    case T5MB_SENDING:
      Send(d, now);
      break;
    case T5MB_WAITING:
      Receive(d, now);
      break;
    case T5MB_ERROR:
      // Without the reconnect flag the device stays in error until it is closed and opened again.
      if (!(d->flags & kFlagReconnect)) break;
      // A delay of 0 or 1 reopens at once; a longer one is waited for in its own state.
      if (Le16(d->cfg + 12) > 1) {
        d->openTime = now;
        d->state = T5MB_WAITRECONNECT;
      } else {
        Reopen(d);
      }
      Publish(d);
      break;
    case T5MB_PAUSE:
      if (T5MB_Elapsed(d->pauseTime, now) >= Le16(d->cfg + 8)) d->state = T5MB_IDLE;
      break;
    case T5MB_WAITRECONNECT:
      if (T5MB_Elapsed(d->openTime, now) >= Le16(d->cfg + 12)) {
        Reopen(d);
        if (d->state == T5MB_RECONNECTING || d->state == T5MB_IDLE) Publish(d);
        else d->openTime = now;
      }
      break;
    default:
      break;
  }
}

// --- values between buffers and variables -------------------------------------

u32 Width(u16 type) {
  switch (type) {
    case T5C_BOOL: case T5C_SINT: case T5C_USINT: return 1;
    case T5C_INT: case T5C_UINT: return 2;
    case T5C_LINT: case T5C_LREAL: case T5C_ULINT: return 8;
    default: return 4;
  }
}

// One lock byte serves variables of several types with the same index, hence the bit per type; a
// variable without a lock byte is never locked.
bool Locked(const T5MbVarLink& l) { return l.lock && (*l.lock & l.lockBit); }
u16 Format(const T5MbVarLink& l) { return Le16(l.cfg + 8); }
// The low four bits of the format tell the size, so 0x8002 is 32-bit as well; its high bit asks
// for the low word first.
bool Is32(const T5MbVarLink& l) { return (Format(l) & 0x0F) == 2; }
bool Scaled(const T5MbVarLink& l) { return Le16(l.cfg + 2) >= T5MB_REC_VARSCALED; }
u16 Kind(const T5MbVarLink& l) { return Le16(l.cfg + 2); }
u16 BufSize(const T5MbVarLink& l) { return T5MBReq_BufSize(*l.req); }

// Buffers hold registers low byte first, whatever the order on the wire.
u16 GetReg(const u8* b, u32 off) { return Le16(b + off); }
void PutReg(u8* b, u32 off, u16 v) {
  b[off] = static_cast<u8>(v);
  b[off + 1] = static_cast<u8>(v >> 8);
}

// Registers 0x1234 and 0x5678 give 0x12345678, or 0x56781234 with format 0x8002. Put32 is the
// exact inverse.
u32 Get32(const T5MbVarLink& l, const u8* b) {
  const u16 a = GetReg(b, l.offset), c = GetReg(b, l.offset + 2u);
  return Format(l) == 0x8002 ? (static_cast<u32>(c) << 16 | a) : (static_cast<u32>(a) << 16 | c);
}
void Put32(const T5MbVarLink& l, u8* b, u32 v) {
  const u16 hi = static_cast<u16>(v >> 16), lo = static_cast<u16>(v);
  if (Format(l) == 0x8002) {
    PutReg(b, l.offset, lo);
    PutReg(b, l.offset + 2u, hi);
  } else {
    PutReg(b, l.offset, hi);
    PutReg(b, l.offset + 2u, lo);
  }
}

// Status values and raw integers into the variable (unless locked).
void SetU32(const T5MbVarLink& l, u32 v) {
  if (Locked(l)) return;
  T5VMCnv_ConvBin(l.data, &v, l.type, T5C_UDINT);
}
void Zero(const T5MbVarLink& l) {
  const u32 z = 0;
  T5VMCnv_ConvBin(l.data, &z, l.type, T5C_UDINT);
}
// Tests the stored bytes, not the value, so a REAL of -0.0 counts as non-zero.
bool NonZero(const T5MbVarLink& l) {
  for (u32 i = 0; i < Width(l.type); ++i)
    if (l.data[i]) return true;
  return false;
}

// The variable as a signed 64-bit integer (REAL and LREAL truncated).
i64 VarInt(const T5MbVarLink& l) {
  const u8* p = l.data;
  switch (l.type) {
    case T5C_BOOL: return p[0] ? 1 : 0;
    case T5C_SINT: return static_cast<i8>(p[0]);
    case T5C_USINT: return p[0];
    case T5C_INT: return static_cast<i16>(Le16(p));
    case T5C_UINT: return Le16(p);
    case T5C_DINT: return static_cast<i32>(T5_Get32(p));
    case T5C_REAL: {
      float f;
      std::memcpy(&f, p, 4);
      // A value that does not fit 64 bits, or is not a number, gives 0, because the C++ conversion
      // would be undefined for it.
      return std::isfinite(f) && std::fabs(f) < 9.2e18f ? static_cast<i64>(f) : 0;
    }
    case T5C_LREAL: {
      double f;
      std::memcpy(&f, p, 8);
      return std::isfinite(f) && std::fabs(f) < 9.2e18 ? static_cast<i64>(f) : 0;
    }
    case T5C_LINT: case T5C_ULINT: {
      i64 v;
      std::memcpy(&v, p, 8);
      return v;
    }
    default: return T5_Get32(p);
  }
}
float VarReal(const T5MbVarLink& l) {
  float f = 0;
  T5VMCnv_ConvBin(&f, l.data, T5C_REAL, l.type);
  return f;
}
// The value is cut toward zero and goes through 64 bits so that negatives keep their two's
// complement form: -5.7 gives 0xFFFFFFFB. Limits keep large values in range: 5e9 becomes
// 4200000000.
u32 Truncate(float f) {
  if (!std::isfinite(f)) return 0;
  return static_cast<u32>(static_cast<i64>(f < -2.1e9f ? -2.1e9f : f > 4.2e9f ? 4.2e9f : f));
}

// Output: the variable into the buffer; true when the buffer changed.
bool Output(const T5MbVarLink& l) {
  u8* b = l.req->data;
  const float scale = Scaled(l) ? LeF32(l.cfg + 22) : 1.0f, shift = Scaled(l) ? LeF32(l.cfg + 26) : 0.0f;
  if (!l.bit && Is32(l)) {
    const u32 old = Get32(l, b);
    u32 v;
    if (l.type == T5C_REAL || l.type == T5C_LREAL) {
      float f = VarReal(l);
      if (Scaled(l)) f = f * scale + shift;
      std::memcpy(&v, &f, 4);
    } else {
      // Without scaling the value avoids float, which holds only 24 significant bits and would
      // alter large integers.
      v = Scaled(l) ? Truncate(VarReal(l) * scale + shift) : static_cast<u32>(VarInt(l));
    }
    Put32(l, b, v);
    return v != old;
  }
  const u32 v = Scaled(l) ? Truncate(VarReal(l) * scale + shift) : static_cast<u32>(VarInt(l));
  if (l.bit) {
    const u8 old = b[l.offset];
    b[l.offset] = static_cast<u8>(v ? (old | l.mask) : (old & ~l.mask));
    return b[l.offset] != old;
  }
  const u16 old = GetReg(b, l.offset);
  u16 nv;
  // Only the masked bits change and the value is not shifted: mask 0x00F0, old 0x1234 and value
  // 0x0050 give 0x1254. A true BOOL sets the whole mask.
  if (l.mask < 0xFFFF) {
    const u16 part = l.type == T5C_BOOL ? (v ? l.mask : 0) : static_cast<u16>(v & l.mask);
    nv = static_cast<u16>(part | (old & ~l.mask));
  } else {
    nv = static_cast<u16>(v);
  }
  PutReg(b, l.offset, nv);
  return nv != old;
}

void OutputRole(const T5MbVarLink& l) {
  // Only a changed buffer marks a mode 3 request, so a steady value causes no traffic.
  if (Output(l) && ReqMode(*l.req) == 3) l.req->pendingSend = 1;
}

// Whether a remote client wrote the place since the last exchange.
bool ClientChanged(const T5MbVarLink& l, const u8* ch) {
  if (l.bit) return (ch[l.offset] & l.mask) != 0;
  if (GetReg(ch, l.offset)) return true;
  return Is32(l) && GetReg(ch, l.offset + 2u) != 0;
}

// Input: the buffer into the variable; true when the variable was written.
bool Input(const T5MbVarLink& l) {
  const T5MbRequest& r = *l.req;
  // Until the first answer the buffer of a client request holds only zeros, which must not
  // overwrite the variable's initial value.
  if (Locked(l) || r.noData) return false;
  const u8* b = r.data;
  // In a server table the application owns the value until a remote client writes it. Without a
  // client write the variable goes into the table, so the client reads the current value and no
  // stale one comes back.
  if (const u8* ch = T5MBReq_ChangeArea(r); ch && !ClientChanged(l, ch)) {
    OutputRole(l);
    return false;
  }
  const u16 fn = T5MBReq_Function(r);
  if (fn == 101) {
    u64 v = 0;
    // Six bytes, low byte first, make a 48-bit number, which the 64-bit form holds without loss.
    for (u32 i = 0; i < 6; ++i) v |= static_cast<u64>(b[l.offset + i]) << (8 * i);
    T5VMCnv_ConvBin(l.data, &v, l.type, T5C_LINT);
    return true;
  }
  const bool wide = !l.bit && Is32(l);
  u32 raw;
  if (l.bit) raw = (b[l.offset] & l.mask) ? 1 : 0;
  else if (wide) raw = Get32(l, b);
  else raw = GetReg(b, l.offset) & l.mask;
  const bool realVar = l.type == T5C_REAL || l.type == T5C_LREAL;
  if (Scaled(l)) {
    float f;
    if (wide && realVar) std::memcpy(&f, &raw, 4);
    else f = static_cast<float>(raw);
    const float scale = LeF32(l.cfg + 22), shift = LeF32(l.cfg + 26);
    // The inverse of Output: 30 with shift 5 and scale 10 returns 2.5. A scale of 0 cannot be
    // undone, so the raw value is kept.
    if (scale != 0.0f) f = (f - shift) / scale;
    T5VMCnv_ConvBin(l.data, &f, l.type, T5C_REAL);
    return true;
  }
  u8* p = l.data;
  switch (l.type) {
    case T5C_BOOL: p[0] = raw ? 1 : 0; break;
    case T5C_SINT: case T5C_USINT: p[0] = static_cast<u8>(raw); break;
    case T5C_INT: case T5C_UINT: T5_Set16(p, static_cast<u16>(raw)); break;
    case T5C_REAL: {
      float f;
      if (wide) std::memcpy(&f, &raw, 4);
      else f = static_cast<float>(raw);
      std::memcpy(p, &f, 4);
      break;
    }
    case T5C_LREAL: {
      double f;
      if (wide) {
        float g;
        // The two registers carry a single-precision number even for an LREAL, so the bits are
        // read as float and then widened.
        std::memcpy(&g, &raw, 4);
        f = g;
      } else {
        f = raw;
      }
      std::memcpy(p, &f, 8);
      break;
    }
    case T5C_LINT: case T5C_ULINT: {
      const u64 v = raw;
      std::memcpy(p, &v, 8);
      break;
    }
    default: T5_Set32(p, raw); break;
  }
  return true;
}

// Registers a string takes from its position: the request's count from there, at
// most 127, within the buffer.
u32 StringRegs(const T5MbVarLink& l) {
  const u32 pos = l.offset / 2u;
  const u32 count = T5MBReq_Count(*l.req);
  u32 regs = count > pos ? count - pos : 0;
  if (regs > 127) regs = 127;
  const u32 room = (BufSize(l) - l.offset) / 2u;
  return regs < room ? regs : room;
}

bool StringOut(const T5MbVarLink& l) {
  u8* b = l.req->data + l.offset;
  const u32 regs = StringRegs(l);
  const u8* s = l.data;
  // A string variable has its capacity at 0, its current length at 1 and its characters from 2;
  // taking the smaller of the two bounds the reading.
  const u32 len = s[1] < s[0] ? s[1] : s[0];
  bool changed = false;
  for (u32 i = 0; i < regs; ++i) {
    // The first character goes into the high byte: "ABC" gives 0x4142 and 0x4300. Registers past
    // the text are zeroed, so a shorter text leaves nothing of the longer one before it.
    const u8 hi = 2 * i < len ? s[2 + 2 * i] : 0, lo = 2 * i + 1 < len ? s[3 + 2 * i] : 0;
    if (b[2 * i] != lo || b[2 * i + 1] != hi) changed = true;
    b[2 * i] = lo;
    b[2 * i + 1] = hi;
  }
  if (changed && ReqMode(*l.req) == 3) l.req->pendingSend = 1;
  return changed;
}

bool StringIn(const T5MbVarLink& l) {
  const T5MbRequest& r = *l.req;
  if (Locked(l) || r.noData) return false;
  if (const u8* ch = T5MBReq_ChangeArea(r)) {
    bool any = false;
    // One written register is enough to take the whole string from the client.
    for (u32 i = 0; i < StringRegs(l); ++i) any = any || GetReg(ch, l.offset + 2 * i) != 0;
    if (!any) {
      StringOut(l);
      return false;
    }
  }
  const u8* b = r.data + l.offset;
  // Room for the 127 registers StringRegs allows at most, two characters each.
  u8 text[254];
  u32 n = 0;
  for (u32 i = 0; i < StringRegs(l) && n < sizeof text; ++i) {
    const u8 hi = b[2 * i + 1], lo = b[2 * i];
    if (!hi) break;
    text[n++] = hi;
    if (!lo) break;
    text[n++] = lo;
  }
  u8* s = l.data;
  const u32 cap = s[0];
  const u32 len = n < cap ? n : cap;
  std::memcpy(s + 2, text, len);
  s[1] = static_cast<u8>(len);
  // The closing zero lies behind the characters, so a full string uses capacity + 3 bytes of the
  // variable.
  s[2 + len] = 0;
  return true;
}

void Quality(const T5MbVarLink& l) {
  if (!l.vsi || T5MBReq_Function(*l.req) == 101) return;
  u32 bits = T5_Get32(l.vsi + 4);
  // Only the error bit changes; the other status bits of the variable are kept.
  bits = l.req->error ? (bits | kVsiError) : (bits & ~kVsiError);
  T5_Set32(l.vsi + 4, bits);
  T5_Set32(l.vsi + 8, l.req->date);
  T5_Set32(l.vsi + 12, l.req->time);
}

enum class Side { All, Client, Server };

// Carries out one link's role for this pass. Request states decide when a buffer may be touched:
// while a request is being sent or answered, its data is in use.
void ExchangeLink(const T5MbVarLink& l, Side side) {
  T5MbRequest& r = *l.req;
  const bool srv = r.server != 0;
  if ((side == Side::Client && srv) || (side == Side::Server && !srv)) return;
  const bool idle = r.state == 0;
  // The application writes while the request rests or failed; the one-side forms only while it rests.
  const bool writable = side == Side::All ? (idle || r.state == T5MB_ERROR) : idle;
  switch (l.role) {
    case T5MBR_IN:
    case T5MBR_STRIN: {
      if (l.role == T5MBR_STRIN && l.type != T5C_STRING) return;
      bool wrote = false;
      if (idle) wrote = l.role == T5MBR_IN ? Input(l) : StringIn(l);
      // A client variable gets its status in every pass, so an error shows although no new value
      // came; a server variable gets it only when a value was taken from the table.
      if (srv ? wrote : side != Side::Server) Quality(l);
      return;
    }
    case T5MBR_OUT:
      // In the full exchange outputs are also copied before the first answer, even while the
      // device is connecting, so the first request can carry current values.
      if (writable || (side == Side::All && r.noData)) OutputRole(l);
      return;
    case T5MBR_STROUT:
      if (l.type == T5C_STRING && writable) StringOut(l);
      return;
    case T5MBR_ERROR: return SetU32(l, r.error);
    case T5MBR_RETRY: return SetU32(l, r.retry);
    case T5MBR_GOOD: return SetU32(l, r.good);
    case T5MBR_FAILED: return SetU32(l, r.failed);
    case T5MBR_BUSY: return SetU32(l, r.state == T5MB_SENDING || r.state == T5MB_WAITING ? 1 : 0);
    case T5MBR_LASTERROR:
      // Unlike the error role, this one keeps the last error after the request recovers.
      if (r.error) SetU32(l, r.error);
      return;
    case T5MBR_TRIGGER:
      // The variable is not reset here, so the request repeats as long as the application leaves
      // it set.
      if ((idle || r.state == T5MB_ERROR) && NonZero(l)) r.pendingSend = 1;
      return;
    case T5MBR_TRIGACK:
      if (!(idle || r.state == T5MB_ERROR)) return;
      // A handshake: a set variable starts one send and latch becomes 1, which blocks a second
      // one. When the request ends, latch becomes 255; the next pass then zeroes the variable,
      // which tells the application it is done, and latch returns to 0.
      if (r.latch == 0 && NonZero(l)) {
        r.pendingSend = 1;
        r.latch = 1;
      } else if (r.latch == 255) {
        r.latch = 0;
        Zero(l);
      }
      return;
    case T5MBR_RESET:
      if ((idle || r.state == T5MB_ERROR) && NonZero(l)) {
        r.good = r.failed = 0;
        Zero(l);
      }
      return;
    default:
      break;
  }
  // The remaining roles show the record of the remote unit, which is used for client requests
  // only.
  if (srv || side == Side::Server || !r.unit || l.role > T5MBR_URESET) return;
  T5MbUnitStat& u = *r.unit;
  switch (l.role) {
    case T5MBR_UERROR: return SetU32(l, u.lastError);
    case T5MBR_UERRDATE: return SetU32(l, u.errorDate);
    case T5MBR_UERRTIME: return SetU32(l, u.errorTime);
    case T5MBR_URESETDATE: return SetU32(l, u.resetDate);
    case T5MBR_URESETTIME: return SetU32(l, u.resetTime);
    case T5MBR_UEXCHANGES: return SetU32(l, u.exchanges);
    case T5MBR_UERRORS: return SetU32(l, u.errors);
    case T5MBR_URESET: {
      u8 v = 0;
      T5VMCnv_ConvBin(&v, l.data, T5C_USINT, l.type);
      if (!v) return;
      // The unit number identifies the record and has to survive the reset of its counters.
      const u16 unit = u.unit;
      u = T5MbUnitStat{};
      u.unit = unit;
      T5MB_Now(&u.resetDate, &u.resetTime);
      Zero(l);
      return;
    }
    default:
      return;
  }
}

void ClearChanges(T5MbArea* a) {
  for (u16 i = 0; i < a->nbReq; ++i)
    if (u8* ch = T5MBReq_ChangeArea(a->requests[i])) std::memset(ch, 0, T5MBReq_BufSize(a->requests[i]));
}

void ExchangeAll(u8* area, Side side) {
  T5MbArea* a = AreaOf(area);
  if (!a) return;
  for (u16 i = 0; i < a->nbLink; ++i) {
    const T5MbVarLink& l = a->links[i];
    if (l.req && l.data) ExchangeLink(l, side);
  }
  // Marks are cleared after the whole loop because several variables can share one register, and
  // an early clear would hide the change from the later ones. A client-only pass handles no server
  // table and so must keep them.
  if (side != Side::Client) ClearChanges(a);
}

}  // namespace

// These lengths cover the fields read without a further check: a request's buffer size ends at
// byte 26, a scaled variable's shift at byte 30. Reading a field beyond them needs a length test,
// as in ReqRetryPeriod.
u16 T5MB_RecordLeast(u16 kind) {
  switch (kind) {
    case T5MB_REC_DEVICE: return 14;
    case T5MB_REC_REQUEST: return 26;
    case T5MB_REC_VAR: return 18;
    case T5MB_REC_VARAT: return 22;
    case T5MB_REC_VARSCALED: case T5MB_REC_VARSCALEDAT: return 30;
    case T5MB_REC_UNIT: return 8;
    default: return 0;
  }
}

T5MbSection T5MB_Section(const u8* image, u32 imageSize, u32 offset) {
  // An offset of 0 means that the image has no such section.
  if (!image || offset == 0 || offset >= imageSize) return {};
  return {image + offset, imageSize - offset};
}

// Must count at least what T5MB_Build lays out, as that function refuses a smaller area. Requests
// without a device are counted too, though the build leaves them out.
u32 T5MB_SectionSizing(const T5MbSection& s) {
  if (!s.data || s.size < 8) return kHead;
  u64 total = kHead;
  std::vector<std::pair<u16, bool>> devs;  // number, server
  Walk(s, [&](const Rec& r) {
    switch (r.kind) {
      case T5MB_REC_DEVICE:
        total += kDev;
        devs.push_back({Le16(r.p + 4), (Le16(r.p + 10) & kFlagServer) != 0});
        break;
      case T5MB_REC_REQUEST: {
        bool server = false;
        // The first device with the number decides, and only devices earlier in the section are
        // known, the same rule as in the build.
        for (const auto& [num, srv] : devs)
          if (num == Le16(r.p + 6)) {
            server = srv;
            break;
          }
        total += kReq + BufBytes(r, server);
        break;
      }
      case T5MB_REC_UNIT: total += kUnit; break;
      default: total += kLink; break;
    }
  });
  const u32 least = Le32(s.data);
  // The section can ask for more than its records need, which leaves room for a later
  // configuration to be built in place.
  if (total < least) total = least;
  return total > 0x7FFFFFF8u ? 0x7FFFFFF8u : Round8(total);
}

// Works in three passes: it binds records to each other by number, fixes the place of each array,
// then constructs the objects there. The cfg pointers refer into the section, so the section must
// outlive the area. Variables are bound later, by T5MB_Link.
u32 T5MB_Build(const T5MbSection& s, u8* area, u32 size) {
  if (!area) return 0;
  if (!s.data || s.size < 8) {
    std::memset(area, 0, size);
    return 0;
  }
  if (size < kHead) return 0;
  std::memset(area, 0, size);
  auto* a = new (area) T5MbArea();
  a->size = size;
  // The head is already valid at this point with all counts 0, so later calls find an area without
  // devices.
  if (T5MB_SectionSizing(s) > size) return 0;  // never lays records past the area
  // The walk in configuration order: what binds to what.
  struct Dev { const Rec* r; std::vector<u32> reqs, units; };
  std::vector<Rec> recs;
  // The records are gathered first because the structures below keep pointers to them, and a
  // vector that still grows could move them.
  Walk(s, [&](const Rec& r) { recs.push_back(r); });
  std::vector<Dev> devs;
  struct Unit { const Rec* r; i32 dev; };
  std::vector<Unit> units;
  struct Req { const Rec* r; u32 dev; i32 unit; };
  std::vector<Req> reqs;
  struct Var { const Rec* r; i32 req; };
  std::vector<Var> vars;
  for (const Rec& r : recs) {
    switch (r.kind) {
      case T5MB_REC_DEVICE:
        devs.push_back({&r, {}, {}});
        break;
      case T5MB_REC_UNIT: {
        i32 dev = -1;
        // Records refer back: a unit must follow its device, a request its device and unit, a
        // variable its request. With duplicate numbers the first one wins.
        for (u32 d = 0; d < devs.size() && dev < 0; ++d)
          if (Le16(devs[d].r->p + 4) == Le16(r.p + 4)) dev = static_cast<i32>(d);
        if (dev >= 0) devs[dev].units.push_back(static_cast<u32>(units.size()));
        units.push_back({&r, dev});
        break;
      }
      case T5MB_REC_REQUEST: {
        i32 dev = -1;
        for (u32 d = 0; d < devs.size() && dev < 0; ++d)
          if (Le16(devs[d].r->p + 4) == Le16(r.p + 6)) dev = static_cast<i32>(d);
        // A request without a device is left out, and the variables naming it stay unbound.
        if (dev < 0) break;
        i32 unit = -1;
        for (u32 u : devs[dev].units)
          if (unit < 0 && Le16(units[u].r->p + 6) == Le16(r.p + 8)) unit = static_cast<i32>(u);
        devs[dev].reqs.push_back(static_cast<u32>(reqs.size()));
        reqs.push_back({&r, static_cast<u32>(dev), unit});
        break;
      }
      default: {
        i32 req = -1;
        for (u32 q = 0; q < reqs.size() && req < 0; ++q)
          if (Le16(reqs[q].r->p + 4) == Le16(r.p + 4)) req = static_cast<i32>(q);
        vars.push_back({&r, req});
        break;
      }
    }
  }
  // Layout: devices, units and requests grouped by device, links, buffers.
  u8* at = area + kHead;
  a->devices = reinterpret_cast<T5MbDevice*>(at);
  a->nbDev = static_cast<u16>(devs.size());
  at += kDev * devs.size();
  a->units = reinterpret_cast<T5MbUnitStat*>(at);
  a->nbUnit = static_cast<u16>(units.size());
  at += kUnit * units.size();
  a->requests = reinterpret_cast<T5MbRequest*>(at);
  a->nbReq = static_cast<u16>(reqs.size());
  at += kReq * reqs.size();
  a->links = reinterpret_cast<T5MbVarLink*>(at);
  a->nbLink = static_cast<u16>(vars.size());
  at += kLink * vars.size();
  a->end = at;
  auto devAt = [&](u32 i) { return reinterpret_cast<T5MbDevice*>(area + kHead + kDev * i); };
  auto unitAt = [&](u32 i) { return reinterpret_cast<T5MbUnitStat*>(reinterpret_cast<u8*>(a->units) + kUnit * i); };
  auto reqAt = [&](u32 i) { return reinterpret_cast<T5MbRequest*>(reinterpret_cast<u8*>(a->requests) + kReq * i); };
  // A device stores just a pointer and a count, so its units and requests must be neighbours even
  // if the configuration mixes them. Units listed for devices A, B, A go to places 0, 2, 1, and
  // these tables keep where each one went.
  std::vector<T5MbUnitStat*> unitPlace(units.size(), nullptr);
  std::vector<T5MbRequest*> reqPlace(reqs.size(), nullptr);
  u32 nu = 0, nr = 0;
  for (u32 d = 0; d < devs.size(); ++d) {
    T5MbDevice* dev = new (devAt(d)) T5MbDevice();
    const Rec& r = *devs[d].r;
    dev->cfg = r.p;
    dev->cfgLength = r.len;
    dev->flags = Le16(r.p + 10);
    dev->transport = (dev->flags & kFlagSerial) ? 1 : 0;
    if (!a->firstServer && IsServer(*dev)) a->firstServer = dev;
    dev->units = unitAt(nu);
    dev->nbUnit = static_cast<u16>(devs[d].units.size());
    for (u32 u : devs[d].units) unitPlace[u] = unitAt(nu++);
    dev->requests = reqAt(nr);
    dev->nbReq = static_cast<u16>(devs[d].reqs.size());
    for (u32 q : devs[d].reqs) reqPlace[q] = reqAt(nr++);
  }
  // Units that name no known device still have space counted for them and come after the grouped
  // ones.
  for (u32 u = 0; u < units.size(); ++u)
    if (!unitPlace[u]) unitPlace[u] = unitAt(nu++);
  for (u32 u = 0; u < units.size(); ++u) {
    T5MbUnitStat* us = new (unitPlace[u]) T5MbUnitStat();
    us->unit = Le16(units[u].r->p + 6);
  }
  u8* buf = a->end;
  for (u32 d = 0; d < devs.size(); ++d) {
    const bool server = IsServer(*devAt(d));
    for (u32 q : devs[d].reqs) {
      T5MbRequest* r = new (reqPlace[q]) T5MbRequest();
      const Rec& rec = *reqs[q].r;
      r->cfg = rec.p;
      r->unit = reqs[q].unit >= 0 ? unitPlace[reqs[q].unit] : nullptr;
      r->server = server ? 1 : 0;
      // A server table is valid from the start; a client's buffer counts as empty until an answer
      // has filled it.
      r->noData = server ? 0 : 1;
      const u16 mode = Le16(rec.p + 10);
      // Periodic and on-change requests go out once after the start without waiting for a trigger.
      r->pendingSend = mode == 1 || mode == 3 ? 1 : 0;
      r->data = buf;
      buf += BufBytes(rec, server);
    }
  }
  for (u32 v = 0; v < vars.size(); ++v) {
    T5MbVarLink* l = new (reinterpret_cast<u8*>(a->links) + kLink * v) T5MbVarLink();
    l->cfg = vars[v].r->p;
    l->req = vars[v].req >= 0 ? reqPlace[vars[v].req] : nullptr;
  }
  return 0;
}

u32 T5MB_BuildHOT(const T5MbSection& s, u8* area) {
  if (!area) return 1;
  u32 size;
  // The size is the first field of the area's head, so it can be read before the area is rebuilt.
  // The build then resets the devices, socket and serial handles included, so ports must be closed
  // before.
  std::memcpy(&size, area, 4);
  return T5MB_Build(s, area, size);
}

// Answers 0 when the new configuration fits the existing area and 1 when it does not.
u32 T5MB_CanBuildHOT(const T5MbSection& s, const u8* area) {
  if (!s.data) return 0;
  if (!area) return 1;
  u32 size;
  std::memcpy(&size, area, 4);
  return size < T5MB_SectionSizing(s) ? 1 : 0;
}

u32 T5MB_Link(u8* area, u8* db) {
  T5MbArea* a = AreaOf(area);
  if (!a || !db) return 0;
  for (u16 i = 0; i < a->nbLink; ++i) {
    T5MbVarLink& l = a->links[i];
    // Pointers are cleared first, so that a link left by one of the checks below stays unbound and
    // the exchange skips it, even when an earlier call had bound it.
    l.data = nullptr;
    l.vsi = nullptr;
    l.lock = nullptr;
    if (!l.req) continue;
    const u8* c = l.cfg;
    const u16 fn = T5MBReq_Function(*l.req);
    const u16 pos = Le16(c + 6);
    const u16 kind = Kind(l);
    l.role = Le16(c + 16);
    const u8 typeByte = c[12];
    l.type = typeByte & 0x7F;
    const u16 index = Le16(c + 14);
    // The place in the buffer; a place the buffer does not hold stays unbound.
    u32 need;
    if (fn == 1 || fn == 2 || fn == 5 || fn == 15) {
      l.bit = 1;
      // Coils are packed eight to a byte, lowest bit first: position 10 is byte 1 with mask 0x04.
      l.offset = static_cast<u16>(pos / 8);
      l.mask = static_cast<u16>(1u << (pos % 8));
      need = l.offset + 1u;
    } else if (fn == 101) {
      // Values of this function start at byte 2 and are 6 bytes apart, counted from 1: position 1
      // is byte 2, position 2 is byte 8. Position 0 therefore holds no value and serves only roles
      // such as status or trigger.
      if (pos == 0 && (l.role == T5MBR_IN || l.role == T5MBR_OUT)) continue;
      l.offset = static_cast<u16>(pos ? 6u * pos - 4u : 0);
      l.mask = 0xFFFF;
      need = l.offset + 6u;
    } else {
      l.offset = static_cast<u16>(2u * pos);
      l.mask = Le16(c + 10);
      need = l.offset + ((Le16(c + 8) & 0x0F) == 2 ? 4u : 2u);
    }
    const bool dataRole = l.role == T5MBR_IN || l.role == T5MBR_OUT || l.role == T5MBR_STRIN || l.role == T5MBR_STROUT;
    // The first test catches register positions whose doubled value no longer fits the 16-bit
    // offset and would wrap to a wrong place. Roles that use no buffer place are not tested.
    if (dataRole && (2u * pos > 0xFFFF || need > T5MBReq_BufSize(*l.req))) continue;
    if (fn == 101 && l.role == T5MBR_OUT) continue;  // those values are only read
    // A string takes only the string roles, and those only a string.
    const bool known = (l.type >= T5C_BOOL && l.type <= T5C_STRING) || (l.type >= T5C_SINT && l.type <= T5C_ULINT);
    const bool stringRole = l.role == T5MBR_STRIN || l.role == T5MBR_STROUT;
    if (!known || (l.type == T5C_STRING) != stringRole) continue;
    u8* data = nullptr;
    if (kind == T5MB_REC_VARAT || kind == T5MB_REC_VARSCALEDAT) {
      const u32 off = Le32(c + 18);
      // Three bytes are the least a string takes: capacity, length and closing zero. That makes
      // its capacity byte readable, and the next test then asks for the full capacity to fit as
      // well.
      const u64 width = l.type == T5C_STRING ? 3 : Width(l.type);
      if (off + width <= T5VM_SectionSize(T5VM_Rec(db, T5S_CT))) data = T5VM_Section(db, T5S_CT) + off;
      if (data && l.type == T5C_STRING && off + 3u + data[0] > T5VM_SectionSize(T5VM_Rec(db, T5S_CT))) data = nullptr;
    } else if (typeByte & 0x80) {
      // The high bit of the type byte selects a variable reached through a table of references; a
      // reference of 0 leaves the link unbound.
      constexpr u32 kSecXv = 26;
      if (index < T5_Get16(T5VM_Rec(db, kSecXv) + 14)) {
        const u32 ref = T5_Get32(T5VM_Section(db, kSecXv) + 4 * index);
        if (ref) data = T5VM_Ref(db, ref);
      }
      l.lockBit = 128;
    } else {
      switch (l.type) {
        case T5C_BOOL: case T5C_SINT: case T5C_USINT: l.lockBit = 1; break;
        case T5C_DINT: case T5C_REAL: case T5C_UDINT: l.lockBit = 4; break;
        case T5C_TIME: l.lockBit = 16; break;
        case T5C_STRING: l.lockBit = 32; break;
        case T5C_INT: case T5C_UINT: l.lockBit = 2; break;
        case T5C_LINT: case T5C_LREAL: case T5C_ULINT: l.lockBit = 8; break;
        default: break;
      }
      // A type that got no lock bit above has no variable store here and stays unbound.
      if (l.lockBit) data = T5Tools_GetAnyParam(db, l.type, index, nullptr, nullptr);
    }
    // Variables addressed by offset have no index of their own and therefore no lock byte.
    if (!(kind == T5MB_REC_VARAT || kind == T5MB_REC_VARSCALEDAT) && index < T5_Get16(T5VM_Rec(db, T5S_LOCK) + 14))
      l.lock = T5VM_Section(db, T5S_LOCK) + index;
    l.data = data;
    if (data) l.vsi = T5Map_GetVSIByData(db, data);
  }
  return 0;
}

u32 T5MB_Open(u8* area) {
  if (T5MbArea* a = AreaOf(area)) {
    for (u16 i = 0; i < a->nbDev; ++i) {
      T5MbDevice* d = &a->devices[i];
      // A server has no port of its own here; its requests are handed in through the serve
      // functions.
      if (IsServer(*d)) continue;
      T5MBComm_Open(d);
      Publish(d);
    }
  }
  T5MBSrv_SetDevIdent("", "", "", nullptr, 0);
  return 0;
}

void T5MB_Close(u8* area) {
  if (T5MbArea* a = AreaOf(area)) {
    for (u16 i = 0; i < a->nbDev; ++i) {
      T5MbDevice* d = &a->devices[i];
      if (IsServer(*d)) continue;
      T5MBComm_Close(d);
      d->state = T5MB_IDLE;
    }
  }
  T5MBSrv_SetDevIdent("", "", "", nullptr, 0);
}

void T5MB_Activate(u8* area, u32 now) {
  T5MbArea* a = AreaOf(area);
  if (!a) return;
  for (u16 i = 0; i < a->nbDev; ++i)
    if (!IsServer(a->devices[i])) Step(&a->devices[i], now % T5_DAY_MS);
}

void T5MB_Exchange(u8* area, u8*) { ExchangeAll(area, Side::All); }
void T5MB_ExchangeClientOnly(u8* area, u8*) { ExchangeAll(area, Side::Client); }
void T5MB_ExchangeServerOnly(u8* area, u8*) { ExchangeAll(area, Side::Server); }

T5MbDevice* T5MB_FindServer(u8* area, const char* name) {
  T5MbArea* a = AreaOf(area);
  if (!a) return nullptr;
  // Without a name the first server of the configuration answers, or null when there is none.
  if (!name || !name[0]) return a->firstServer;
  for (u16 i = 0; i < a->nbDev; ++i) {
    T5MbDevice& d = a->devices[i];
    char text[128];
    if (IsServer(d) && std::strcmp(T5MBDev_Address(d, text, sizeof text), name) == 0) return &d;
  }
  return nullptr;
}

u32 T5MB_ServeExID(u8* area, const u8* rq, u32 length, u8* an, bool header, u16 unit, const char* name) {
  T5MbDevice* srv = T5MB_FindServer(area, name);
  if (!srv || !rq || !an) return 0;
  // A TCP frame has six bytes before the unit number; without the header the frame begins with the
  // unit. At least the unit and the function code must be present.
  const u32 at = header ? 6 : 0;
  if (length < at + 2) return 0;
  // A unit of 0 from the caller means the server's own number, the low byte of the port field in
  // its record.
  const u8 expected = static_cast<u8>(unit ? unit : srv->cfg[6]);
  const u8 u = rq[at];
  if (u != 0 && u != expected) return 0;
  if (!header && u == 0) {
    u8 scratch[300];
    // The answer goes to a scratch buffer, so the caller's buffer stays untouched and the result 0
    // tells it to send nothing.
    T5MBSrv_Serve(srv, rq, length, scratch);  // a broadcast is done, not answered
    return 0;
  }
  const u32 n = T5MBSrv_Serve(srv, rq + at, length - at, an + at);
  if (!header || n == 0) return n;
  // The transaction number is echoed so that the client can match the answer, and the length
  // counts from the unit on: with n = 5, bytes 4 and 5 are 0 and 5 and 11 bytes are sent.
  an[0] = rq[0];
  an[1] = rq[1];
  an[2] = 0;
  an[3] = 0;
  an[4] = static_cast<u8>(n >> 8);
  an[5] = static_cast<u8>(n);
  return n + 6;
}

u32 T5MB_ServeEx(u8* area, const u8* rq, u32 length, u8* an, bool header, u16 unit) {
  return T5MB_ServeExID(area, rq, length, an, header, unit, nullptr);
}

u32 T5MB_Serve(u8* area, const u8* rq, u32 length, u8* an, bool header) {
  return T5MB_ServeExID(area, rq, length, an, header, 0, nullptr);
}

u32 T5MBSrv_UdpOpen(u16 port, u32* socket) {
  if (!socket) return 1;
  *socket = T5_INVSOCKET;
  return T5Socket_UdpCreate(port, socket);
}

void T5MBSrv_UdpClose(u32 socket) {
  if (socket != T5_INVSOCKET) T5Socket_CloseSocket(socket);
}

void T5MBSrv_UdpActivate(u8* db, u32 socket, u32 mode, u16 unit, const char* name) {
  if (!db || socket == T5_INVSOCKET) return;
  u8 rq[300];
  sockaddr_in from{};
  // One call takes at most one datagram, so the time spent per cycle stays bounded; further ones
  // wait for later calls.
  const u32 n = T5Socket_UdpRecvFrom(socket, rq, sizeof rq, &from);
  if (n == 0) return;
  u8 an[300 + 8];
  u32 len = T5MB_ServeExID(T5VM_Section(db, 30), rq, n, an, mode == 0, unit, name);
  if (len == 0) return;
  if (mode != 0) {
    // Modes other than 0 use frames without the TCP header, whose answer ends with a CRC, low byte
    // first.
    const u16 crc = T5Tools_Crc16(an, len);
    an[len++] = static_cast<u8>(crc);
    an[len++] = static_cast<u8>(crc >> 8);
  }
  T5Socket_UdpSendTo(socket, &from, an, len);
}
