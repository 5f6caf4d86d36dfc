/*
 * Exchanges program variables with CAN messages whose definition lies in the code image. Layout
 * turns that definition into port, message and variable records in three database sections, and
 * OpenPorts then attaches each port to its interface. In each T5VMCan_Exchange received frames are
 * first stored in the message records, then variables are copied in or out, due messages are
 * queued, the received marks are cleared and the queues are written out. Application messages
 * bypass the variables and use spare slots that every port gets in both directions. The steps
 * communicate through flags in the message records, so their order matters.
 */
#include "iec/runtime/t5vmcan.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "iec/runtime/t5host.h"
#include "iec/runtime/t5day.h"
#include "iec/runtime/t5tools.h"
#include "iec/runtime/t5types.h"
#include "iec/runtime/t5vm.h"
#include "iec/runtime/t5vmcnv.h"
#include "sim/canbus.h"

namespace {

// kPortFirst lasts until the end of the first exchange after a layout and makes cyclic and
// on-change messages go out at once.
enum : u16 { kPortDefFlag = 0x01, kPortFirst = 0x02, kPortReceived = 0x04 };

// The element count is the 16-bit word at byte 14 of the section record; T5VMCan_GetDBSize writes
// it there.
u32 Count(u8* db, u32 s) { return T5_Get16(T5VM_Rec(db, s) + 14); }
u8* Rec(u8* db, u32 s, u32 size, u32 i) { return i < Count(db, s) ? T5VM_Section(db, s) + size * i : nullptr; }
u8* Port(u8* db, u32 i) { return Rec(db, T5CAN_SEC_PORT, T5CAN_PORT, i); }
u8* Msg(u8* db, u32 i) { return Rec(db, T5CAN_SEC_MSG, T5CAN_MSG, i); }

u16 Flags(const u8* m) { return T5_Get16(m + T5CANM_FLAGS); }
void SetFlags(u8* m, u16 f) { T5_Set16(m + T5CANM_FLAGS, f); }
u16 PFlags(const u8* p) { return T5_Get16(p + T5CANP_FLAGS); }
void SetPFlags(u8* p, u16 f) { T5_Set16(p + T5CANP_FLAGS, f); }
// The socket is kept as handle + 1, so that a record never laid out (all zero) is closed.
int Socket(const u8* p) { return static_cast<i32>(T5_Get32(p + T5CANP_SOCKET)) - 1; }
// A handle of -1 is stored as 0, the closed state.
void SetSocket(u8* p, int h) { T5_Set32(p + T5CANP_SOCKET, static_cast<u32>(h + 1)); }

// The definition's head and its message records (16 bytes, 24 with initial data).
struct Def {
  const T5CodeImage* c = nullptr;
  u32 at = 0;
  // Offsets count from the definition's head. After the counts come five image offsets: ports at
  // 12, receive messages at 16, send messages at 20, variables at 24 and scaling at 28.
  u32 U16(u32 off) const { return T5VMCode_U16(*c, at + off); }
  u32 U32(u32 off) const { return T5VMCode_U32(*c, at + off); }
  u32 ports() const { return U16(2); }
  u32 nRcv() const { return U16(4); }
  u32 nSnd() const { return U16(6); }
  u32 nVar() const { return U16(8); }
  u32 slots() const { return U16(10); }
};
Def DefOf(const T5CodeImage& c) { return Def{&c, T5VMCode_GetCanDef(c)}; }
u32 MsgRecLen(const T5CodeImage& c, u32 at) { return (T5VMCode_U16(c, at + 14) & 0x8000) ? 24 : 16; }

// Offset 0 means no record, so null comes back for it as well as for an offset beyond the image.
const u8* Img(u8* db, u32 off) {
  const T5CodeImage* c = T5VM_Code(db);
  return c && off && off < c->size ? c->data + off : nullptr;
}

u32 Elapsed(u32 then, u32 now) { return T5_DayElapsed(then, now); }

// A port by name: empty is the first; a name; else a number from 1.
u8* FindPort(u8* db, const char* name) {
  const u32 n = Count(db, T5CAN_SEC_PORT);
  if (!n) return nullptr;
  // Names are tried before numbers, so a port actually named "2" is preferred to the second port.
  // Otherwise "2" selects index 1.
  if (!name || !name[0]) return Port(db, 0);
  for (u32 i = 0; i < n; ++i)
    if (std::strncmp(reinterpret_cast<char*>(Port(db, i) + T5CANP_NAME), name, 15) == 0 && std::strlen(name) <= 15)
      return Port(db, i);
  if (name[0] >= '1' && name[0] <= '9') {
    const long k = std::strtol(name, nullptr, 10);
    if (k >= 1 && static_cast<u32>(k) <= n) return Port(db, static_cast<u32>(k - 1));
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Values between frame bytes and variables.

struct Bind {
  const u8* def;      // variable record
  const u8* scale;    // (scale, offset) or null
  u8* msg;
  u8* data;           // the variable
  u8* lock;           // its lock byte or null
  u8 lockBit;
};

// Needs an index below the variable count, since the record is read without a null test. Offsets
// are resolved afresh on each call, and 0 becomes a null pointer.
Bind BindOf(u8* db, u32 i) {
  u8* v = Rec(db, T5CAN_SEC_VAR, T5CAN_VAR, i);
  Bind b{};
  b.def = Img(db, T5_Get32(v));
  b.scale = Img(db, T5_Get32(v + 4));
  b.msg = Msg(db, T5_Get16(v + 8));
  b.lockBit = static_cast<u8>(T5_Get16(v + 10));
  b.data = T5_Get32(v + 12) ? db + T5_Get32(v + 12) : nullptr;
  b.lock = T5_Get32(v + 16) ? db + T5_Get32(v + 16) : nullptr;
  return b;
}
// A set lock bit keeps the exchange from writing the variable; sending its value is not held back.
bool Locked(const Bind& b) { return b.lock && (*b.lock & b.lockBit); }

float F32(const u8* p) {
  float f;
  std::memcpy(&f, p, 4);
  return f;
}

// A frame value (type `ft`, 8 bytes) into the variable: converted, scaled through REAL.
void ToVar(const Bind& b, const u8 raw[8], u16 ft) {
  const u16 vt = b.def[9];
  if (!b.scale) return T5VMCnv_ConvBin(b.data, raw, vt, ft);
  float v = 0;
  T5VMCnv_ConvBin(&v, raw, T5C_REAL, ft);
  // The inverse of FromVar: with scale 0.5 and offset 10 a variable of 40 is sent as 30, and 30
  // comes back as (30 - 10) / 0.5 = 40. A float holds 24 significant bits, so large integers can
  // be rounded on the way.
  v = (v - F32(b.scale + 4)) / F32(b.scale);
  T5VMCnv_ConvBin(b.data, &v, vt, T5C_REAL);
}
// The variable as a frame value of type `ft` (8 bytes, zeroed first).
void FromVar(const Bind& b, u8 raw[8], u16 ft) {
  std::memset(raw, 0, 8);
  const u16 vt = b.def[9];
  if (!b.scale) return T5VMCnv_ConvBin(raw, b.data, ft, vt);
  float v = 0;
  T5VMCnv_ConvBin(&v, b.data, T5C_REAL, vt);
  v = v * F32(b.scale) + F32(b.scale + 4);
  T5VMCnv_ConvBin(raw, &v, ft, T5C_REAL);
}
void PutU32(const Bind& b, u32 v) {
  if (!Locked(b)) T5VMCnv_ConvBin(b.data, &v, b.def[9], T5C_UDINT);
}

// Bit k of a bit field: its byte and bit in the data, or false beyond the 8 bytes
// (a field that runs past them is cut there rather than read outside the message).
bool BitPlace(u32 offset, u32 start, u32 k, bool motorola, u32* byte, u32* bit) {
  // With offset 1, start 6 and k 3 the position is 9, which is byte 2, bit 1.
  if (!motorola) {
    const u32 pos = start + k;
    *byte = offset + pos / 8;
    *bit = pos % 8;
  } else {
    // Downwards from just below the start bit (bit 7 of the same byte for start
    // bit 0), then on at bit 7 of the next byte after bit 0.
    const i64 p = (start == 0 ? 7 : static_cast<i64>(start) - 1) - static_cast<i64>(k);
    // With start 3 the first three bits are 2, 1 and 0 of the byte at the offset. The fourth has p
    // = -1, so q = 0 and it lands on bit 7 of the next byte.
    if (p >= 0) {
      *byte = offset;
      *bit = static_cast<u32>(p);
    } else {
      const u32 q = static_cast<u32>(-p - 1);
      *byte = offset + 1 + q / 8;
      *bit = 7 - q % 8;
    }
  }
  return *byte < 8;
}
// Layout uses the width to check that a variable placed directly in the CT segment ends inside it.
u32 TypeWidth(u16 type) {
  switch (type) {
    case T5C_BOOL: case T5C_SINT: case T5C_USINT: return 1;
    case T5C_INT: case T5C_UINT: return 2;
    case T5C_LINT: case T5C_LREAL: case T5C_ULINT: return 8;
    default: return 4;
  }
}

// The lowest set bit of the mask, so 0x18 gives 3; an empty mask starts at bit 0.
u32 StartBit(u8 mask) {
  for (u32 b = 0; b < 8; ++b)
    if (mask & (1u << b)) return b;
  return 0;
}

// Byte 3 of the variable record selects the action: 1, 17 and 33 read a received frame, 2, 18 and
// 34 fill a message to send, and 129 to 136 carry status and commands. A variable without a
// definition, message or data address is passed over.
void ExchangeVar(u8* db, const Bind& b) {
  const u8* d = b.def;
  if (!d || !b.msg || !b.data) return;
  u8* data = b.msg + T5CANM_DATA;
  const u32 offset = d[2], kind = d[3], mask = d[4], len = d[5];
  const u16 ft = d[6];
  const bool motorola = d[7] != 0;
  // The flag covers the current exchange only, so without a new frame the variable keeps its last
  // value.
  const bool received = Flags(b.msg) & T5CANF_RECEIVED;
  u8 raw[8] = {};
  switch (kind) {
    case 1:
      if (offset + len > 8 || !received || Locked(b)) return;
      if (mask) {
        raw[0] = (data[offset] & mask) ? 1 : 0;
      } else {
        // Raw values are held low byte first. Motorola bytes 12 34 (hex) are therefore reversed to
        // 34 12, which reads as 0x1234.
        for (u32 i = 0; i < len; ++i) raw[i] = data[offset + (motorola && len > 1 ? len - 1 - i : i)];
      }
      return ToVar(b, raw, ft);
    case 2: {
      if (offset + len > 8) return;
      FromVar(b, raw, ft);
      // Only a real difference sets T5CANF_CHANGED, because Schedule sends on-change messages by
      // that flag.
      bool changed = false;
      if (mask) {
        const bool on = raw[0] != 0, was = (data[offset] & mask) != 0;
        if (on != was) data[offset] = static_cast<u8>(on ? data[offset] | mask : data[offset] & ~mask), changed = true;
      } else {
        for (u32 i = 0; i < len; ++i) {
          const u8 v = raw[motorola && len > 1 ? len - 1 - i : i];
          if (data[offset + i] != v) data[offset + i] = v, changed = true;
        }
      }
      if (changed) SetFlags(b.msg, Flags(b.msg) | T5CANF_CHANGED);
      return;
    }
    case 17: case 18: {
      const u32 bits = len > 64 ? 64 : len;
      // The length is rounded up to whole bytes: 12 bits need two, so the offset may be at most 6.
      // A start bit can still push the field further, and BitPlace cuts it there.
      if (offset + (len + 7) / 8 > 8) return;
      const u32 start = StartBit(static_cast<u8>(mask));
      if (kind == 17) {
        if (!received || Locked(b)) return;
        u64 v = 0;
        for (u32 k = 0; k < bits; ++k) {
          u32 byte, bit;
          if (!BitPlace(offset, start, k, motorola, &byte, &bit)) break;
          const u64 one = (data[byte] >> bit) & 1;
          // A Motorola field is walked from its most significant bit: in a 4-bit field k = 0 goes
          // to bit 3 of the value. Otherwise the walk starts at the least significant bit.
          v |= one << (motorola ? bits - 1 - k : k);
        }
        for (u32 i = 0; i < 8; ++i) raw[i] = static_cast<u8>(v >> (8 * i));
        return ToVar(b, raw, ft);
      }
      FromVar(b, raw, ft);
      u64 v = 0;
      for (u32 i = 0; i < 8; ++i) v |= static_cast<u64>(raw[i]) << (8 * i);
      bool changed = false;
      for (u32 k = 0; k < bits; ++k) {
        u32 byte, bit;
        if (!BitPlace(offset, start, k, motorola, &byte, &bit)) break;
        const bool on = (v >> (motorola ? bits - 1 - k : k)) & 1, was = (data[byte] >> bit) & 1;
        // Flipping just the differing bit leaves the neighbours alone, which may belong to other
        // variables of the same message.
        if (on != was) data[byte] = static_cast<u8>(data[byte] ^ (1u << bit)), changed = true;
      }
      if (changed) SetFlags(b.msg, Flags(b.msg) | T5CANF_CHANGED);
      return;
    }
    case 33: {
      if (offset + 3 > 8 || !received || Locked(b)) return;
      // A 19-bit value: 16 bits low byte first, then its top three bits in bits 5 to 7 of the
      // third byte. Bytes 34 12 A0 (hex) give 0x51234.
      const u32 v = data[offset] | data[offset + 1] << 8 | static_cast<u32>(data[offset + 2] >> 5) << 16;
      std::memcpy(raw, &v, 4);
      return ToVar(b, raw, T5C_UDINT);
    }
    case 34: {
      if (offset + 3 > 8) return;
      u32 v = 0;
      if (b.scale) {
        FromVar(b, raw, ft);
        T5VMCnv_ConvBin(&v, raw, T5C_UDINT, ft);
      } else {
        T5VMCnv_ConvBin(&v, b.data, T5C_UDINT, d[9]);
      }
      // The low five bits of the third byte lie outside the value and are kept as they are.
      const u8 b0 = static_cast<u8>(v), b1 = static_cast<u8>(v >> 8),
               b2 = static_cast<u8>((data[offset + 2] & 0x1F) | ((v >> 16) & 7) << 5);
      if (data[offset] != b0 || data[offset + 1] != b1 || data[offset + 2] != b2) {
        data[offset] = b0, data[offset + 1] = b1, data[offset + 2] = b2;
        SetFlags(b.msg, Flags(b.msg) | T5CANF_CHANGED);
      }
      return;
    }
    default: break;
  }
  // Status and commands: the port named in the message's definition.
  const u8* mdef = Img(db, T5_Get32(b.msg + T5CANM_DEF));
  // An application slot has no definition, so its port comes from the message record.
  u8* port = Port(db, mdef ? T5_Get16(mdef + 12) : T5_Get16(b.msg + T5CANM_PORT));
  switch (kind) {
    case 129: PutU32(b, port ? T5Can_GetErrors(port) : 0); break;
    case 130: PutU32(b, port ? T5Can_GetBusOffFlag(port) : 0); break;
    case 131: PutU32(b, received ? 1 : 0); break;
    case 132: PutU32(b, port && (PFlags(port) & kPortReceived) ? 1 : 0); break;
    case 134: PutU32(b, T5_Get32(b.msg + T5CANM_AUX1)); break;
    case 133: {
      u8 on = 0;
      T5VMCnv_ConvBin(&on, b.data, T5C_BOOL, d[9]);
      // The command is one-shot: the request is noted for Schedule and the variable is reset to
      // zero. While the variable is locked the request is not taken, as it could not be reset.
      if (on && !Locked(b)) {
        SetFlags(b.msg, Flags(b.msg) | T5CANF_REQUEST);
        const u32 zero = 0;
        T5VMCnv_ConvBin(b.data, &zero, d[9], T5C_UDINT);
      }
      break;
    }
    case 135: {
      u32 v = 0;
      T5VMCnv_ConvBin(&v, b.data, T5C_UDINT, d[9]);
      // The last value is remembered in the message, so the hook runs on a change and not in every
      // exchange.
      if (v != T5_Get32(b.msg + T5CANM_AUX2)) {
        T5_Set32(b.msg + T5CANM_AUX2, v);
        if (port) T5CAN_OnSpcOut(port, b.msg);
      }
      break;
    }
    case 136: {
      u32 v = 0;
      T5VMCnv_ConvBin(&v, b.data, T5C_UDINT, d[9]);
      // Lengths above 8 are ignored, and a message received in this exchange keeps the length it
      // has.
      if (v <= 8 && !received) b.msg[T5CANM_LEN] = static_cast<u8>(v);
      break;
    }
    default: break;
  }
}

// Due send messages join their port's queue.
void Schedule(u8* db, u8* port, u32 now) {
  const bool first = PFlags(port) & kPortFirst;
  const u32 from = T5_Get16(port + T5CANP_SND), n = T5_Get16(port + T5CANP_NSND);
  for (u32 i = from; i < from + n; ++i) {
    u8* m = Msg(db, i);
    const u8* def = m ? Img(db, T5_Get32(m + T5CANM_DEF)) : nullptr;
    // A message already waiting must not be linked a second time, since it has a single next field
    // and the chain would break.
    if (!def || (Flags(m) & T5CANF_QUEUED)) continue;
    // The first pass starts the interval at the present tick; the zero left by Layout would give a
    // meaningless elapsed time.
    if (!m[T5CANM_TIMED]) {
      T5_Set32(m + T5CANM_LAST, now);
      m[T5CANM_TIMED] = 1;
    }
    const u32 since = Elapsed(T5_Get32(m + T5CANM_LAST), now);
    const u32 period = T5_Get32(def + 4), longest = T5_Get32(def + 8);
    bool due = false;
    // Mode 1 sends by period, mode 2 on request, mode 3 on change. In mode 3 with a period of 100
    // and a longest time of 1000, a change 40 after the last send waits until 100, and unchanged
    // data is repeated at 1000.
    switch (def[15] & 0x0F) {
      case 1: due = first || since >= period; break;
      case 2:
        if (Flags(m) & T5CANF_REQUEST) due = true, SetFlags(m, Flags(m) & ~T5CANF_REQUEST);
        break;
      case 3:
        due = first || (longest && since >= longest) || ((Flags(m) & T5CANF_CHANGED) && since >= period);
        break;
      default: break;
    }
    if (!due) continue;
    SetFlags(m, Flags(m) | T5CANF_QUEUED);
    T5_Set16(m + T5CANM_NEXT, 0);
    // Queue links hold the message index plus 1, so message 5 is written as 6 and 0 ends the
    // chain.
    const u32 tail = T5_Get16(port + T5CANP_TAIL);
    if (tail) T5_Set16(Msg(db, tail - 1) + T5CANM_NEXT, static_cast<u16>(i + 1));
    else T5_Set16(port + T5CANP_HEAD, static_cast<u16>(i + 1));
    T5_Set16(port + T5CANP_TAIL, static_cast<u16>(i + 1));
    T5_Set32(m + T5CANM_LAST, now);
  }
}

// Lays out the records of the definition into a database sized for it.
u32 Layout(u8* db, const T5CodeImage& c) {
  const Def d = DefOf(c);
  const u32 ports = Count(db, T5CAN_SEC_PORT);
  // Without a definition or ports there is nothing to lay out, and that counts as success.
  if (!d.at || !ports) return 0;
  std::memset(T5VM_Section(db, T5CAN_SEC_PORT), 0, T5VM_SectionSize(T5VM_Rec(db, T5CAN_SEC_PORT)));
  std::memset(T5VM_Section(db, T5CAN_SEC_MSG), 0, T5VM_SectionSize(T5VM_Rec(db, T5CAN_SEC_MSG)));
  std::memset(T5VM_Section(db, T5CAN_SEC_VAR), 0, T5VM_SectionSize(T5VM_Rec(db, T5CAN_SEC_VAR)));
  // Messages: receive list, send list, then each port's receive and send slots.
  u32 at[2] = {d.U32(16), d.U32(20)};
  const u32 total[2] = {d.nRcv(), d.nSnd()};
  for (u32 list = 0; list < 2; ++list) {
    for (u32 k = 0; k < total[list]; ++k) {
      u8* m = Msg(db, list * d.nRcv() + k);
      if (!m) return 1;
      const u32 rec = at[list];
      T5_Set32(m + T5CANM_DEF, rec);
      T5_Set32(m + T5CANM_ID, T5VMCode_U32(c, rec));
      const u32 len = c.data[rec + 14];
      m[T5CANM_LEN] = static_cast<u8>(len > 8 ? 8 : len);
      T5_Set16(m + T5CANM_PORT, static_cast<u16>(T5VMCode_U16(c, rec + 12)));
      if (c.data[rec + 15] & 0x80) std::memcpy(m + T5CANM_DATA, c.data + rec + 16, 8);
      u16 f = list ? T5CANF_SEND : 0;
      if (list && (c.data[rec + 15] & 0x40)) f |= T5CANF_APPFLAG;
      SetFlags(m, f);
      // Records with initial data are longer, so the next one is found by stepping and not by
      // multiplying.
      at[list] += MsgRecLen(c, rec);
    }
  }
  // Each port takes the next run of both lists, so the definition must list messages in port
  // order. With 10 receive messages, 6 send messages and 2 slots, port 0 receives application
  // messages in 16-17 and sends them from 18-19, and port 1 starts at 20.
  u32 rcv = 0, snd = d.nRcv(), app = d.nRcv() + d.nSnd();
  for (u32 i = 0; i < ports; ++i) {
    u8* p = Port(db, i);
    const u32 def = d.U32(12) + 80 * i;
    const u32 nr = T5VMCode_U16(c, def + 2), ns = T5VMCode_U16(c, def + 4);
    T5_Set32(p + T5CANP_DEF, def);
    T5_Set16(p + T5CANP_RCV, static_cast<u16>(rcv));
    T5_Set16(p + T5CANP_NRCV, static_cast<u16>(nr));
    T5_Set16(p + T5CANP_SND, static_cast<u16>(snd));
    T5_Set16(p + T5CANP_NSND, static_cast<u16>(ns));
    T5_Set16(p + T5CANP_APPRCV, static_cast<u16>(app));
    T5_Set16(p + T5CANP_APPSND, static_cast<u16>(app + d.slots()));
    T5_Set16(p + T5CANP_NAPP, static_cast<u16>(d.slots()));
    for (u32 s = 0; s < 2 * d.slots(); ++s) T5_Set16(Msg(db, app + s) + T5CANM_PORT, static_cast<u16>(i));
    app += 2 * d.slots();
    rcv += nr;
    snd += ns;
    SetPFlags(p, static_cast<u16>(kPortFirst | (T5VMCode_U16(c, def + 10) == 1 ? kPortDefFlag : 0)));
    T5_Set16(p + T5CANP_KEEP, static_cast<u16>(T5VMCode_U16(c, def + 12)));
    SetSocket(p, -1);
    // Fifteen characters are copied, the same length that FindPort compares.
    std::memcpy(p + T5CANP_NAME, c.data + def + 16, 15);
  }
  const bool scaled = d.U16(0) > 1 && d.U32(28);
  for (u32 i = 0; i < d.nVar(); ++i) {
    u8* v = Rec(db, T5CAN_SEC_VAR, T5CAN_VAR, i);
    if (!v) return 1;
    const u32 def = d.U32(24) + 16 * i;
    const u8* r = c.data + def;
    T5_Set32(v, def);
    if (scaled) {
      const u32 s = d.U32(28) + 8 * i;
      // A scale of 1 with offset 0 is left out, so such values are converted directly without the
      // detour through REAL.
      if (!(F32(c.data + s) == 1.0f && F32(c.data + s + 4) == 0.0f)) T5_Set32(v + 4, s);
    }
    // Send messages follow the receive messages in the section: with 10 receive messages, send
    // index 2 becomes record 12.
    const u32 msg = r[8] ? d.nRcv() + T5_Get16(r) : T5_Get16(r);
    T5_Set16(v + 8, static_cast<u16>(msg));
    const u16 type = r[9], index = T5_Get16(r + 10);
    u8* data = nullptr;
    u8 lockBit = 0;
    u8* lock = nullptr;
    // A nonzero index names an entry of the variable tables; index 0 means that the record holds a
    // byte offset into the CT segment instead.
    if (index) {
      u8 locked = 0;
      data = T5Tools_GetAnyParam(db, type, index, &locked, nullptr);
      if (type != T5C_STRING && index < Count(db, T5S_LOCK)) lock = T5VM_Section(db, T5S_LOCK) + index;
      // The lock byte is addressed by index alone, so each group of types has its own bit in it.
      lockBit = type == T5C_BOOL || type == T5C_SINT || type == T5C_USINT ? 1
                : type == T5C_INT || type == T5C_UINT                     ? 2
                : type == T5C_LINT || type == T5C_LREAL || type == T5C_ULINT ? 8
                : type == T5C_TIME                                          ? 16
                                                                            : 4;
    } else {
      const u32 ct = T5_Get32(r + 12);
      // The sum is formed in 64 bits so that a huge offset cannot wrap round and pass. An offset
      // that fails leaves the address at 0, and ExchangeVar skips the variable.
      if (static_cast<u64>(ct) + TypeWidth(type) <= T5VM_SectionSize(T5VM_Rec(db, T5S_CT)))
        data = T5VM_Section(db, T5S_CT) + ct;
    }
    // STRING variables are not carried in frames.
    if (type == T5C_STRING) data = nullptr;
    T5_Set16(v + 10, lockBit);
    T5_Set32(v + 12, data ? static_cast<u32>(data - db) : 0);
    T5_Set32(v + 16, lock ? static_cast<u32>(lock - db) : 0);
  }
  return 0;
}

u32 OpenPorts(u8* db) {
  T5Can_PreOpen();
  u32 r = 0;
  // One failing port does not keep the others from being opened; the result is 1 if any of them
  // failed.
  for (u32 i = 0; i < Count(db, T5CAN_SEC_PORT); ++i) {
    u8* p = Port(db, i);
    r |= T5Can_Open(p, reinterpret_cast<char*>(p + T5CANP_NAME));
  }
  return r ? 1 : 0;
}

}  // namespace

// ---------------------------------------------------------------------------

void T5VMCan_GetDBSize(u8* sz, const T5CodeImage& c) {
  const Def d = DefOf(c);
  const u32 ports = d.at ? d.ports() : 0;
  // Every port has its own application slots, one set to receive and one to send.
  const u32 msgs = d.at ? d.nRcv() + d.nSnd() + 2 * ports * d.slots() : 0;
  auto set = [sz](u32 s, u32 elem, u32 count) {
    T5_Set32(sz + 16 * s + 4, 0);
    T5_Set16(sz + 16 * s + 8, static_cast<u16>(count ? elem : 0));
    T5_Set16(sz + 16 * s + 14, static_cast<u16>(count));
  };
  set(T5CAN_SEC_PORT, T5CAN_PORT, ports);
  set(T5CAN_SEC_MSG, T5CAN_MSG, msgs > 0xFFFF ? 0 : msgs);
  set(T5CAN_SEC_VAR, T5CAN_VAR, d.at ? d.nVar() : 0);
}

u32 T5VMCan_Build(u8* db, const T5CodeImage& c) {
  if (Layout(db, c)) return 1;
  return Count(db, T5CAN_SEC_PORT) ? OpenPorts(db) : 0;
}

// Returns 1 when the new definition does not fit and 0 when it does. An on-line change cannot
// enlarge the sections, so the present counts are the limit.
u32 T5VMCan_CanBuildHot(u8* db, const T5CodeImage& c) {
  const Def d = DefOf(c);
  if (!d.at) return 0;
  const u32 msgs = d.nRcv() + d.nSnd() + 2 * d.ports() * d.slots();
  return d.ports() > Count(db, T5CAN_SEC_PORT) || msgs > Count(db, T5CAN_SEC_MSG) ||
                 d.nVar() > Count(db, T5CAN_SEC_VAR)
             ? 1
             : 0;
}

u32 T5VMCan_BuildHot(u8* db, const T5CodeImage& c) {
  if (T5VMCan_CanBuildHot(db, c)) return 1;
  // The sockets must be closed first, because Layout clears the port records that hold their
  // handles.
  T5VMCan_Close(db);
  // The sections keep their counts; the new definition may use fewer of them.
  const Def d = DefOf(c);
  const u16 keep[3] = {static_cast<u16>(Count(db, T5CAN_SEC_PORT)), static_cast<u16>(Count(db, T5CAN_SEC_MSG)),
                       static_cast<u16>(Count(db, T5CAN_SEC_VAR))};
  const u32 want[3] = {d.at ? d.ports() : 0, d.at ? d.nRcv() + d.nSnd() + 2 * d.ports() * d.slots() : 0,
                       d.at ? d.nVar() : 0};
  // Relies on the port, message and variable sections having consecutive numbers in this order.
  // After success the counts stay at the new definition's values, and the next change is measured
  // against them.
  for (u32 k = 0; k < 3; ++k) T5_Set16(T5VM_Rec(db, T5CAN_SEC_PORT + k) + 14, static_cast<u16>(want[k]));
  const u32 r = T5VMCan_Build(db, c);
  if (r) {
    T5VMCan_Close(db);
    for (u32 k = 0; k < 3; ++k) T5_Set16(T5VM_Rec(db, T5CAN_SEC_PORT + k) + 14, keep[k]);
  }
  return r;
}

void T5VMCan_Close(u8* db) {
  for (u32 i = 0; i < Count(db, T5CAN_SEC_PORT); ++i) T5Can_Close(Port(db, i));
  T5Can_PostClose();
}

void T5VMCan_Exchange(u8* db, u32 now) {
  const u32 ports = Count(db, T5CAN_SEC_PORT);
  if (!ports) return;
  // Frames are read before the variables are exchanged, so a value received now reaches the
  // program in this exchange, and a value changed by the program can be sent in it too.
  for (u32 i = 0; i < ports; ++i) T5Can_OnPreExchange(db, Port(db, i));
  for (u32 i = 0; i < Count(db, T5CAN_SEC_VAR); ++i) ExchangeVar(db, BindOf(db, i));
  for (u32 i = 0; i < ports; ++i) Schedule(db, Port(db, i), now);
  for (u32 i = 0; i < ports; ++i) {
    u8* p = Port(db, i);
    // These marks may go only after ExchangeVar and Schedule have used them. Application slots are
    // left alone here, as they wait for T5VMCan_RcvAppMsg.
    SetPFlags(p, static_cast<u16>(PFlags(p) & ~(kPortReceived | kPortFirst)));
    const u32 declared = T5_Get16(p + T5CANP_RCV) + T5_Get16(p + T5CANP_NRCV);
    for (u32 k = T5_Get16(p + T5CANP_RCV); k < declared; ++k) SetFlags(Msg(db, k), Flags(Msg(db, k)) & ~T5CANF_RECEIVED);
    for (u32 k = T5_Get16(p + T5CANP_SND); k < T5_Get16(p + T5CANP_SND) + T5_Get16(p + T5CANP_NSND); ++k)
      SetFlags(Msg(db, k), Flags(Msg(db, k)) & ~T5CANF_RECEIVED);
  }
  for (u32 i = 0; i < ports; ++i) T5Can_OnPostExchange(db, Port(db, i));
}

// ---------------------------------------------------------------------------
// Messages of a port.

u8* T5VMCan_GetRcvMsgList(u8* db, u8* port, u32* count) {
  // A port's messages lie next to each other, so the first record and the count describe the whole
  // list.
  if (count) *count = T5_Get16(port + T5CANP_NRCV);
  return Msg(db, T5_Get16(port + T5CANP_RCV));
}
u8* T5VMCan_GetSndMsgList(u8* db, u8* port, u32* count) {
  if (count) *count = T5_Get16(port + T5CANP_NSND);
  return Msg(db, T5_Get16(port + T5CANP_SND));
}

u8* T5VMCan_FindRcvMsg(u8* db, u8* port, u32 id) {
  // Declared messages stand in ascending order of identifier.
  u32 lo = T5_Get16(port + T5CANP_RCV), hi = lo + T5_Get16(port + T5CANP_NRCV);
  while (lo < hi) {
    const u32 mid = (lo + hi) / 2;
    const u32 at = T5_Get32(Msg(db, mid) + T5CANM_ID);
    if (at == id) return Msg(db, mid);
    if (at < id) lo = mid + 1;
    else hi = mid;
  }
  // An undeclared identifier claims a free application slot, so this search changes the database.
  // Two such frames with the same identifier take two slots, and with none free the result is null
  // and the caller drops the frame.
  const u32 first = T5_Get16(port + T5CANP_APPRCV), n = T5_Get16(port + T5CANP_NAPP);
  for (u32 k = first; k < first + n; ++k) {
    u8* m = Msg(db, k);
    if (Flags(m) & T5CANF_APPSLOT) continue;
    T5_Set32(m + T5CANM_ID, id);
    m[T5CANM_LEN] = 8;
    SetFlags(m, T5CANF_RECEIVED | T5CANF_APPSLOT);
    // The slot is claimed but not yet readable; T5VMCan_MarkRcvMsg sets the mark once the data is
    // in.
    m[T5CANM_MARK] = 0;
    return m;
  }
  return nullptr;
}

void T5VMCan_MarkRcvMsg(u8* db, u8* port, u8* msg) {
  (void)db;
  SetFlags(msg, Flags(msg) | T5CANF_RECEIVED);
  // Unlike T5CANF_RECEIVED, this mark outlives the exchange and tells T5VMCan_RcvAppMsg that the
  // slot is filled.
  msg[T5CANM_MARK] |= 0x80;
  SetPFlags(port, PFlags(port) | kPortReceived);
  const u32 id = T5_Get32(msg + T5CANM_ID);
  // If the port definition asks for it, bit 7 of the first byte is dropped for identifiers 0x700
  // to 0x77F, so 0x85 is stored as 0x05.
  if ((T5_Get16(Img(db, T5_Get32(port + T5CANP_DEF)) + 14) & 1) && id >= 0x700 && id <= 0x77F)
    msg[T5CANM_DATA] &= 0x7F;
}

u8* T5VMCan_PeekNextSndMsg(u8* db, u8* port) {
  // Declared messages go before application messages; the latter are taken in slot order, not in
  // the order they were handed in.
  if (const u32 head = T5_Get16(port + T5CANP_HEAD)) return Msg(db, head - 1);
  const u32 first = T5_Get16(port + T5CANP_APPSND), n = T5_Get16(port + T5CANP_NAPP);
  for (u32 k = first; k < first + n; ++k)
    if (Flags(Msg(db, k)) & T5CANF_QUEUED) return Msg(db, k);
  return nullptr;
}

u8* T5VMCan_PopNextSndMsg(u8* db, u8* port) {
  u8* m = T5VMCan_PeekNextSndMsg(db, port);
  if (!m) return nullptr;
  if (const u32 head = T5_Get16(port + T5CANP_HEAD); head && Msg(db, head - 1) == m) {
    const u32 next = T5_Get16(m + T5CANM_NEXT);
    T5_Set16(port + T5CANP_HEAD, static_cast<u16>(next));
    // An emptied queue must lose its tail too, or Schedule would append to a message that is no
    // longer linked.
    if (!next) T5_Set16(port + T5CANP_TAIL, 0);
    T5_Set16(m + T5CANM_NEXT, 0);
    // The data about to leave already includes pending changes and answers a pending request, so
    // both flags go with it.
    SetFlags(m, Flags(m) & ~(T5CANF_QUEUED | T5CANF_CHANGED | T5CANF_REQUEST));
  } else {
    // This frees the slot for T5VMCan_SendAppMsg, so the caller must use the message before
    // another one is handed in.
    SetFlags(m, Flags(m) & ~T5CANF_QUEUED);
  }
  return m;
}

u8* T5VMCan_CB(u32 command, u8* db, u8* port, u8* msg, u32 id) {
  switch (command) {
    case T5CANCB_PEEK: return T5VMCan_PeekNextSndMsg(db, port);
    case T5CANCB_POP: return T5VMCan_PopNextSndMsg(db, port);
    case T5CANCB_FIND: return T5VMCan_FindRcvMsg(db, port, id);
    case T5CANCB_MARK: T5VMCan_MarkRcvMsg(db, port, msg); return nullptr;
    default: return nullptr;
  }
}

u32 T5VMCan_SendAppMsg(u8* db, const char* name, u32 id, u32 length, const u8* data, u32 flag) {
  u8* port = FindPort(db, name);
  // The result 0 stands for an unknown port, too long a message, a port without slots or no free
  // slot; 1 means queued, not yet sent.
  if (!port || length > 8 || !T5_Get16(port + T5CANP_NAPP)) return 0;
  const u32 first = T5_Get16(port + T5CANP_APPSND), n = T5_Get16(port + T5CANP_NAPP);
  for (u32 k = first; k < first + n; ++k) {
    u8* m = Msg(db, k);
    if (Flags(m) & T5CANF_QUEUED) continue;
    // Only Layout writes the slot's port index, so it has to survive the clearing.
    const u16 portIndex = T5_Get16(m + T5CANM_PORT);
    std::memset(m, 0, T5CAN_MSG);
    T5_Set16(m + T5CANM_PORT, portIndex);
    T5_Set32(m + T5CANM_ID, id);
    m[T5CANM_LEN] = static_cast<u8>(length);
    if (length && data) std::memcpy(m + T5CANM_DATA, data, length);
    SetFlags(m, static_cast<u16>(T5CANF_QUEUED | T5CANF_APPSLOT | (flag ? T5CANF_APPFLAG : 0)));
    return 1;
  }
  return 0;
}

u32 T5VMCan_RcvAppMsg(u8* db, const char* name, u32* id, u32* length, u8* data) {
  u8* port = FindPort(db, name);
  if (!port) return 0;
  const u32 first = T5_Get16(port + T5CANP_APPRCV), n = T5_Get16(port + T5CANP_NAPP);
  for (u32 k = first; k < first + n; ++k) {
    u8* m = Msg(db, k);
    // A slot must be both claimed and filled; slots are emptied in index order.
    if (!(Flags(m) & T5CANF_APPSLOT) || !(m[T5CANM_MARK] & 0x80)) continue;
    if (id) *id = T5_Get32(m + T5CANM_ID);
    if (length) *length = m[T5CANM_LEN];
    // Eight bytes are copied whatever the length, so the caller's buffer needs room for all of
    // them.
    if (data) std::memcpy(data, m + T5CANM_DATA, 8);
    const u16 portIndex = T5_Get16(m + T5CANM_PORT);
    std::memset(m, 0, T5CAN_MSG);
    T5_Set16(m + T5CANM_PORT, portIndex);
    return 1;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Port layer: each port is a node on its interface's simulated bus.

u32 T5Can_Open(u8* port, const char* name) {
  SetSocket(port, -1);
  char lower[16] = {};
  for (u32 i = 0; i < 15 && name[i]; ++i) lower[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[i])));
  // A port with another kind of name stays closed without failing the build.
  if (std::strncmp(lower, "can", 3) != 0) return 0;
  // The board has can0 and can1: any other interface is unknown to the stack.
  if (std::strcmp(lower, "can0") != 0 && std::strcmp(lower, "can1") != 0) {
    T5EVSTRACE("IOCTL error\n");
    return 1;
  }
  const int h = SimCanIf_Open(lower);
  if (h < 0) {
    T5EVSTRACE("Cannot create CAN socket %d\n", errno);
    return 1;
  }
  SetSocket(port, h);
  return 0;
}

void T5Can_Close(u8* port) {
  if (Socket(port) >= 0) SimCan_Close(Socket(port));
  SetSocket(port, -1);
}

void T5Can_OnPreExchange(u8* db, u8* port) {
  const int h = Socket(port);
  if (h < 0) return;
  u8 wire[SIMCAN_FRAME_SIZE];
  // All waiting frames are taken, so when a declared message arrives several times the last one is
  // kept.
  while (SimCan_Read(h, wire, sizeof wire) == static_cast<ssize_t>(sizeof wire)) {
    SimCanFrame f;
    if (!SimCan_Decode(wire, sizeof wire, &f)) continue;
    u8* m = T5VMCan_FindRcvMsg(db, port, f.id);
    if (!m) continue;
    const u32 flen = f.len > 8 ? 8 : f.len;
    // The declared length limits the copy: a message of 4 bytes takes the first 4 of an 8-byte
    // frame. A shorter frame leaves the remaining bytes as they were.
    const u32 n = m[T5CANM_LEN] < flen ? m[T5CANM_LEN] : flen;
    std::memcpy(m + T5CANM_DATA, f.data.data(), n);
    // An application slot hands on the frame's own length, not the slot's room.
    if (Flags(m) & T5CANF_APPSLOT) m[T5CANM_LEN] = static_cast<u8>(flen);
    T5VMCan_MarkRcvMsg(db, port, m);
  }
}

void T5Can_OnPostExchange(u8* db, u8* port) {
  const int h = Socket(port);
  // On a closed port queued messages stay queued, and Schedule passes over them.
  if (h < 0) return;
  while (u8* m = T5VMCan_PopNextSndMsg(db, port)) {
    SimCanFrame f;
    f.id = T5_Get32(m + T5CANM_ID);
    f.len = m[T5CANM_LEN];
    // All 8 bytes are copied; the length field says how many of them count.
    std::memcpy(f.data.data(), m + T5CANM_DATA, 8);
    u8 wire[SIMCAN_FRAME_SIZE];
    SimCan_Encode(f, wire);
    SimCan_Write(h, wire, sizeof wire);
  }
}

void T5Can_PreOpen() {}
void T5Can_PostClose() {}
void T5CAN_OnSpcOut(u8*, u8*) {}
// With these two returning 0, variables of kinds 130 and 129 are set to 0 unless locked.
u32 T5Can_GetBusOffFlag(u8*) { return 0; }
u32 T5Can_GetErrors(u8*) { return 0; }

