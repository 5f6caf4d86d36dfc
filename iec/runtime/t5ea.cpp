// Variable exchange between runtimes: publisher (change events) and consumer (links).
#include "iec/runtime/t5ea.h"

#include <cstring>
#include <type_traits>

#include "iec/library/t5vars.h"
#include "iec/runtime/t5evs.h"
#include "iec/runtime/t5rtclk.h"
#include "iec/runtime/t5socket.h"
#include "iec/runtime/t5tools.h"
#include "iec/runtime/t5types.h"
#include "iec/runtime/t5vm.h"
#include "iec/runtime/t5vmcnv.h"
#include "iec/runtime/t5vmmap.h"
#include "iec/runtime/t5vmstr.h"

namespace {

// Database sections: references for indirect locations, connection records, and bound variable
// records.
constexpr u32 kSecXv = 26, kSecCnx = 33, kSecVar = 34;
// Marks both "no socket" in a connection record and "no second connection" in a pair.
constexpr u32 kInv = 0xFFFFFFFFu;
constexpr u32 kFrame = 1024;
// From this length on a string travels in a text event of its own, and the value event carries
// just the length byte. Publisher and consumer both use the limit.
constexpr u32 kLongString = 223;

// Connection record fields.
enum : u32 {
  // C_ACK takes 14 bytes, 16 to 29, which is why C_ACKSENT sits at 30. The receive buffer starts
  // at C_FRAME, behind the other fields.
  C_DEF = 0, C_SOCKET = 4, C_FIRST = 8, C_PARTNER = 10, C_RECEIVED = 12, C_EXPECTED = 14, C_ACK = 16,
  C_ACKSENT = 30, C_STATE = 32, C_TRIED = 34, C_STAMP = 36, C_FLAGS = 40, C_VERSION = 44, C_COUNT = 48,
  C_DEFFLAGS = 50, C_PORT = 52, C_FRAME = 56,
};
// CF_RUNNING is set by a frame with values and cleared by a stop event; CF_OPEN is set by the
// opening events. Both are dropped when the link falls back below state 2.
enum : u16 { CF_RUNNING = 1, CF_OPEN = 4 };
// Bound variable record fields.
enum : u32 {
  // The low four bits of V_KIND are the kind below; bits 4 to 6 hold a bit number plus one for
  // K_BIT.
  V_DATA = 0, V_LOCK = 4, V_LOCKBIT = 8, V_KIND = 9, V_TYPE = 10, V_DATE = 12, V_TIME = 16, V_INDEX = 20,
  V_REMOTE = 24, V_VSI = 28,
};
// K_VALUE variables take values from the publisher. The others are filled locally from the link:
// its status code, which link of a pair has trouble, the time and date of the last value, or one
// status bit.
enum : u8 { K_VALUE = 1, K_STATUS = 2, K_NUMBER = 3, K_RTIME = 4, K_RDATE = 5, K_BIT = 6 };

u16 Be16(const u8* p) { return static_cast<u16>(p[0] << 8 | p[1]); }
u32 Be32(const u8* p) { return static_cast<u32>(Be16(p)) << 16 | Be16(p + 2); }
void PutBe16(u8* p, u16 v) { p[0] = static_cast<u8>(v >> 8), p[1] = static_cast<u8>(v); }
void PutBe32(u8* p, u32 v) { PutBe16(p, static_cast<u16>(v >> 16)), PutBe16(p + 2, static_cast<u16>(v)); }

// Host-order value of `size` bytes to big-endian and back (the same swap).
void Swap(u8* dst, const u8* src, u32 size) {
  for (u32 i = 0; i < size; ++i) dst[i] = src[size - 1 - i];
}

u8* Rec(u8* db, u32 s) { return T5VM_Rec(db, s); }
// Offset 14 is the number of slots a section has and offset 12 the number in use.
u16 Count(u8* db, u32 s) { return T5_Get16(Rec(db, s) + 14); }
u16 Used(u8* db, u32 s) { return T5_Get16(Rec(db, s) + 12); }
void SetUsed(u8* db, u32 s, u16 n) { T5_Set16(Rec(db, s) + 12, n); }
u8* Event(u8* db, u32 i) { return T5VM_Section(db, T5S_EVENTS) + T5EA_RECORD * i; }
u8* Cnx(u8* db, u32 i) { return T5VM_Section(db, kSecCnx) + T5EAX_CNX * i; }
u8* Var(u8* db, u32 i) { return T5VM_Section(db, kSecVar) + T5EAX_VAR * i; }

// Bit 7 marks an indirect location; without stripping it the type would match none of the type
// constants.
u8 BaseType(u8 type) { return type & 0x7F; }

// Address of a variable: through the table of indirect locations (type bit 7), in
// the CT segment (a non-zero offset) or by index in its type's table. Strings: their
// buffer {capacity, length, characters}. Null when it is outside its table.
u8* DataOf(u8* db, u8 type, u32 index, u32 offset) {
  if (type & 0x80) {
    // Entry 0 of the indirect table is refused, like an index past its end.
    if (index == 0 || index >= Count(db, kSecXv)) return nullptr;
    return T5VM_Ref(db, T5_Get32(T5VM_Section(db, kSecXv) + 4 * index));
  }
  if (offset) {
    const u32 size = T5EA_SizeOf(type);
    // T5EA_SizeOf gives 1 for a string, which says nothing about its buffer, so strings cannot be
    // addressed by CT offset.
    if (!size || type == T5C_STRING || static_cast<u64>(offset) + size > T5VM_SectionSize(Rec(db, T5S_CT))) return nullptr;
    return T5VM_Section(db, T5S_CT) + offset;
  }
  if (type == T5C_STRING) return T5VMStr_Get(db, index);
  t5v::Cls c;
  return t5v::ClassOf(type, &c) ? t5v::At(db, c.section, c.width, index) : nullptr;
}

// Lock byte and bit of a variable held in a type table (none for the others).
u8* LockOf(u8* db, u8 type, u32 index, u32 offset, u8* bit) {
  *bit = 0;
  if ((type & 0x80) || offset) return nullptr;
  if (type == T5C_STRING) {
    *bit = T5LOCK_STRING;
  } else {
    t5v::Cls c;
    if (!t5v::ClassOf(type, &c)) return nullptr;
    *bit = c.lock;
  }
  // One lock section serves the type tables: the byte is chosen by the variable's index and the
  // bit tells which table is meant.
  return t5v::At(db, T5S_LOCK, 1, index);
}

// Numbers of a type for the hysteresis comparisons.
enum class Num { Signed, Unsigned, Float, None };
// Types without a numeric order, such as BOOL and strings, give None and are compared as bytes.
Num NumOf(u8 type) {
  switch (BaseType(type)) {
    case T5C_SINT: case T5C_INT: case T5C_DINT: case T5C_LINT: case T5C_TIME: return Num::Signed;
    case T5C_USINT: case T5C_UINT: case T5C_UDINT: case T5C_ULINT: return Num::Unsigned;
    case T5C_REAL: case T5C_LREAL: return Num::Float;
    default: return Num::None;
  }
}
// Values are copied out with memcpy because variables need not be aligned for their type. Any size
// other than 1, 2 or 4 reads 8 bytes.
i64 AsSigned(const u8* p, u32 size) {
  switch (size) {
    case 1: { u8 v = *p; return static_cast<i8>(v); }
    case 2: { u16 v; std::memcpy(&v, p, 2); return static_cast<i16>(v); }
    case 4: { u32 v; std::memcpy(&v, p, 4); return static_cast<i32>(v); }
    default: { u64 v; std::memcpy(&v, p, 8); return static_cast<i64>(v); }
  }
}
u64 AsUnsigned(const u8* p, u32 size) {
  switch (size) {
    case 1: return *p;
    case 2: { u16 v; std::memcpy(&v, p, 2); return v; }
    case 4: { u32 v; std::memcpy(&v, p, 4); return v; }
    default: { u64 v; std::memcpy(&v, p, 8); return v; }
  }
}
template <typename T>
int CompareInt(T x, T y) { return x < y ? -1 : x > y ? 1 : 0; }
// `n` at least `up` above or `down` below `l`: a bound past the type's range (l + up
// above its largest value, say) is reached only when it lies on the side of `n`.
template <typename T>
bool BeyondInt(T n, T l, T up, T down) {
  T hi, lo;
  bool above, below;
  // On overflow hi is unusable. A signed sum with a negative step overflowed downwards, so any n
  // lies above that bound; with a positive step the bound is out of reach.
  if (__builtin_add_overflow(l, up, &hi)) {
    if constexpr (std::is_signed_v<T>) above = up < 0;  // below the smallest value
    else above = false;
  } else {
    above = n >= hi;
  }
  // For example, an unsigned last value of 5 with a down step of 10 would give -5, which no
  // unsigned value can reach, so below is false.
  if (__builtin_sub_overflow(l, down, &lo)) {
    if constexpr (std::is_signed_v<T>) below = down < 0;  // above the largest value
    else below = false;
  } else {
    below = n <= lo;
  }
  return above || below;
}
double AsFloat(const u8* p, u32 size) {
  if (size == 4) {
    float f;
    std::memcpy(&f, p, 4);
    return f;
  }
  double d;
  std::memcpy(&d, p, 8);
  return d;
}
// -1, 0, 1 as a < b, ==, > in the type.
int Compare(u8 type, u32 size, const u8* a, const u8* b) {
  switch (NumOf(type)) {
    case Num::Float: {
      const double x = AsFloat(a, size), y = AsFloat(b, size);
      return x < y ? -1 : x > y ? 1 : 0;
    }
    case Num::None: return std::memcmp(a, b, size);
    default: {
      if (NumOf(type) == Num::Signed) return CompareInt(AsSigned(a, size), AsSigned(b, size));
      return CompareInt(AsUnsigned(a, size), AsUnsigned(b, size));
    }
  }
}
// Whether `now` is at least `up` above or `down` below `last`.
bool Beyond(u8 type, u32 size, const u8* now, const u8* last, const u8* up, const u8* down) {
  if (NumOf(type) == Num::Float) {
    const double n = AsFloat(now, size), l = AsFloat(last, size);
    // With last 20.0, up 0.5 and down 1.0, a value of 20.5 or more, or 19.0 or less, counts as a
    // change.
    return n >= l + AsFloat(up, size) || n <= l - AsFloat(down, size);
  }
  if (NumOf(type) == Num::None) return std::memcmp(now, last, size) != 0;
  if (NumOf(type) == Num::Signed)
    return BeyondInt(AsSigned(now, size), AsSigned(last, size), AsSigned(up, size), AsSigned(down, size));
  return BeyondInt(AsUnsigned(now, size), AsUnsigned(last, size), AsUnsigned(up, size), AsUnsigned(down, size));
}

// A record's data reference within a database of `total` bytes (the pass resolves
// a thousand of them: the size is taken once).
const u8* DataIn(u8* db, u32 total, u32 ref) {
  // References marked as code or native are resolved by the VM. A plain one is a byte offset into
  // the database, where 0 means none.
  if (ref & (T5REF_CODE | T5REF_NATIVE)) return T5VM_Ref(db, ref);
  return ref && ref < total ? db + ref : nullptr;
}

// The value as it is compared: strings by length and CRC-16 of their text.
void Snapshot(const u8* rec, u8* db, u32 total, u8* out) {
  // The full 16 bytes are cleared because the caller copies all of them into the record. A missing
  // variable therefore compares as zeros.
  std::memset(out, 0, 16);
  const u8* data = DataIn(db, total, T5_Get32(rec + T5EA_DATA));
  if (!data) return;
  if (BaseType(rec[T5EA_TYPE]) == T5C_STRING) {
    // A string does not fit the 16 bytes, so one length byte and two CRC bytes stand for it;
    // Changed compares exactly these three.
    out[0] = data[1];
    const u16 crc = T5Tools_Crc16(data + 2, data[1]);
    std::memcpy(out + 1, &crc, 2);
    return;
  }
  std::memcpy(out, data, rec[T5EA_SIZE]);
}

bool Changed(const u8* rec, const u8* now) {
  const u8 type = BaseType(rec[T5EA_TYPE]);
  const u32 size = rec[T5EA_SIZE];
  if (type == T5C_STRING) return std::memcmp(now, rec + T5EA_LAST, 3) != 0;
  if (type == T5C_BOOL || !(T5_Get16(rec + T5EA_FLAGS) & T5EAF_HYST)) return std::memcmp(now, rec + T5EA_LAST, size) != 0;
  // The base is the value last processed, not the one seen in the previous pass, so small moves
  // add up. With a step of 5 from 100, values 102 and 104 stay quiet, and 105 goes out and becomes
  // the new base.
  return Beyond(type, size, now, rec + T5EA_LAST, rec + T5EA_HUP, rec + T5EA_HDOWN);
}

void SetFlags(u8* rec, u16 set, u16 clear) {
  // Clearing is applied after setting, so a bit named in both ends up cleared.
  T5_Set16(rec + T5EA_FLAGS, static_cast<u16>((T5_Get16(rec + T5EA_FLAGS) | set) & ~clear));
}

void Mark(u8* rec) {
  // A client byte is 0 for not subscribed, 1 for nothing waiting and 2 for a value still to be
  // sent. Clients at 0 stay out.
  SetFlags(rec, T5EAF_CHANGED, 0);
  for (u32 k = 0; k < 8; ++k)
    if (rec[T5EA_CLIENTS + k]) rec[T5EA_CLIENTS + k] = 2;
}

// The class-4 event of a record: identifier, type, index, value, offset, status.
// Returns its length; a long string also yields its class-132 text event.
u32 BuildEvent(u8* db, const u8* rec, u16 id, bool vsi, u8* ev, u8* text, u32* textLen) {
  *textLen = 0;
  const u8 type = rec[T5EA_TYPE];
  const u32 index = T5_Get32(rec + T5EA_INDEX);
  const u8* data = T5VM_Ref(db, T5_Get32(rec + T5EA_DATA));
  u32 n = 0;
  PutBe16(ev, id);
  ev[2] = BaseType(type);
  // Only the low 16 bits of the index travel; when they are 0, the 32-bit offset is added after
  // the value so the variable can still be identified.
  PutBe16(ev + 3, static_cast<u16>(index));
  n = 5;
  if (BaseType(type) == T5C_STRING) {
    const u32 len = data ? data[1] : 0;
    // The longest inline case is 5 + 1 + 222 characters + 4 offset + 8 status = 240 bytes, which
    // fits an event's one-byte length.
    if (len < kLongString) {
      ev[n++] = static_cast<u8>(len);
      if (len) std::memcpy(ev + n, data + 2, len);
      n += len;
    } else {
      // Too long for one event: the text goes first on its own.
      const u32 k = len < 254 ? len : 254;
      text[0] = static_cast<u8>(k);
      std::memcpy(text + 1, data + 2, k);
      *textLen = k + 1;
      ev[n++] = static_cast<u8>(len);
    }
  } else {
    // Without data a zero value of the right size is sent, so the receiver can still find the
    // fields behind it. A DINT with a non-zero index gives 5 + 4 = 9 bytes, or 17 with the status.
    u8 zero[8] = {};
    Swap(ev + n, data ? data : zero, rec[T5EA_SIZE]);
    n += rec[T5EA_SIZE];
  }
  if (static_cast<u16>(index) == 0) PutBe32(ev + n, T5_Get32(rec + T5EA_OFFSET)), n += 4;
  if (vsi) {
    const u8* s = T5VM_Ref(db, T5_Get32(rec + T5EA_VSI));
    PutBe32(ev + n, s ? T5_Get32(s) : 0);
    PutBe32(ev + n + 4, s ? T5_Get32(s + 4) : 0);
    n += 8;
  }
  return n;
}

// One pass over the event table for private records, broadcast records or both. A changed record
// is marked, built and offered to each waiting client, and then its snapshot is renewed. Without a
// server nothing is sent, but snapshots and flags still move on.
void ManageEvents(u8* db, T5EvsServer* evs, bool privates, bool broadcasts) {
  // The clock is read once, and only when something goes.
  u32 date = 0, time = 0;
  bool stamped = false;
  const u32 total = T5VM_GetTotalDBSize(db);
  u8 vsi[8] = {};
  if (evs) {
    T5Evs_GetCnxVsiPrefs(evs, vsi);
    // A new connection has not seen earlier values, so each live broadcast record is marked for
    // all eight clients again.
    if (broadcasts && T5Evs_HasNewConections(evs)) {
      for (u32 i = 0; i < Used(db, T5S_EVENTS); ++i) {
        u8* rec = Event(db, i);
        if (rec[T5EA_TYPE] && (T5_Get16(rec + T5EA_FLAGS) & T5EAF_BROADCAST)) {
          SetFlags(rec, T5EAF_CHANGED, 0);
          std::memset(rec + T5EA_CLIENTS, 2, 8);
        }
      }
    }
  }
  u8* const table = T5VM_Section(db, T5S_EVENTS);
  for (u32 i = Used(db, T5S_EVENTS); i-- > 0;) {
    u8* rec = table + T5EA_RECORD * i;
    // Type 0 is a free slot left by T5EA_UnregisterAllBroadcastEvents.
    if (!rec[T5EA_TYPE]) continue;
    const u16 flags = T5_Get16(rec + T5EA_FLAGS);
    const bool bc = flags & T5EAF_BROADCAST;
    if (bc ? !broadcasts : !privates) continue;
    // The common case first: a plain value taken before, not marked, the same bytes.
    if ((flags & (T5EAF_TAKEN | T5EAF_CHANGED | T5EAF_HYST)) == T5EAF_TAKEN && BaseType(rec[T5EA_TYPE]) != T5C_STRING) {
      const u8* data = DataIn(db, total, T5_Get32(rec + T5EA_DATA));
      if (data && std::memcmp(data, rec + T5EA_LAST, rec[T5EA_SIZE]) == 0) continue;
    }
    u8 now[16];
    Snapshot(rec, db, total, now);
    bool send = (T5_Get16(rec + T5EA_FLAGS) & T5EAF_CHANGED) != 0;
    // A record without a snapshot is sent whatever its value is. T5EA_ForceGeneralUpdate clears
    // this flag to get the same effect.
    if (!(T5_Get16(rec + T5EA_FLAGS) & T5EAF_TAKEN)) {
      SetFlags(rec, T5EAF_TAKEN, 0);
      send = true;
    } else if (Changed(rec, now)) {
      send = true;
    }
    if (!send) continue;
    // If the record was already marked, the per-client states stand as they are: after a send that
    // has to be repeated they tell which clients still wait.
    if (!(T5_Get16(rec + T5EA_FLAGS) & T5EAF_CHANGED)) Mark(rec);
    bool pending = false;
    if (evs) {
      if (!stamped) T5RtClk_GetCurDateTimeStamp(1, &date, &time, nullptr), stamped = true;
      // A broadcast carries the identifier from its definition; a private event carries its table
      // position plus one, the number T5EA_RegisterChangeEvent returns.
      const u16 id = bc ? T5_Get16(rec + T5EA_BCID) : static_cast<u16>(i + 1);
      const u8 code = bc ? 255 : 2;
      u8 ev[2][256], text[256];
      u32 textLen = 0;
      // Both forms are prepared because each client chooses whether it wants the status; the
      // second differs by the 8 status bytes at its end.
      const u32 n0 = BuildEvent(db, rec, id, false, ev[0], text, &textLen);
      const u32 n1 = BuildEvent(db, rec, id, true, ev[1], text, &textLen);
      for (u32 k = 0; k < 8; ++k) {
        if (rec[T5EA_CLIENTS + k] != 2) continue;
        u32 failed = 0, r = 0;
        if (textLen) r = T5Evs_EventTo(evs, 132, code, static_cast<u8>(textLen), text, k, &failed, date, time);
        // The value event follows only if the long text, when there is one, was accepted first,
        // since the value alone carries no text.
        if (!failed && !r)
          r = T5Evs_EventTo(evs, 4, code, static_cast<u8>(vsi[k] ? n1 : n0), ev[vsi[k] ? 1 : 0], k, &failed, date,
                            time);
        // A client that is not connected gets the value when it connects (new connections mark every record).
        if (failed || !r) rec[T5EA_CLIENTS + k] = 1;
        else pending = true;
      }
    }
    // A client whose event could not be taken yet stays at 2, and the record keeps its changed
    // flag so the next pass tries again.
    if (!pending) SetFlags(rec, 0, T5EAF_CHANGED);
    std::memcpy(rec + T5EA_LAST, now, 16);
  }
}

void ClearTable(u8* db) {
  std::memset(T5VM_Section(db, T5S_EVENTS), 0, T5VM_SectionSize(Rec(db, T5S_EVENTS)));
  SetUsed(db, T5S_EVENTS, 0);
}

void RemoveAt(u8* db, u32 i) {
  const u16 n = Used(db, T5S_EVENTS);
  // The last record fills the hole, so the used part stays dense but the order is not kept. The
  // vacated slot is cleared.
  if (i + 1 < n) std::memcpy(Event(db, i), Event(db, n - 1u), T5EA_RECORD);
  std::memset(Event(db, n - 1u), 0, T5EA_RECORD);
  SetUsed(db, T5S_EVENTS, static_cast<u16>(n - 1));
}

// ---- consumer ----


// Both tables, or 0 when the image has none.
bool Tables(const T5CodeImage& c, u32* cnx, u32* vars) {
  *cnx = T5VMCode_ExtSlot(c, 5, 4);
  *vars = T5VMCode_ExtSlot(c, 6, 4);
  // Both tables have to start inside the image; with one missing, the walkers below count nothing.
  return *cnx && *vars && *cnx < c.size && *vars < c.size;
}

// Walks the connection definitions: f(offset) per record; returns the count.
template <typename F>
u32 ForEachCnx(const T5CodeImage& c, F f) {
  u32 cnx, vars;
  if (!Tables(c, &cnx, &vars)) return 0;
  u32 n = 0;
  // A record has ten fixed bytes (size, port, flags, first variable, count) and then the address
  // text, so less than 11 is malformed. Stopping there also keeps a size of 0 from looping
  // forever.
  for (u32 p = cnx; static_cast<u64>(p) + 11 <= c.size && n < 0xFFFF;) {
    const u16 size = T5VMCode_U16(c, p);
    if (size < 11 || static_cast<u64>(p) + size > c.size) break;
    f(p);
    ++n;
    p += size;
  }
  return n;
}

template <typename F>
u32 ForEachVar(const T5CodeImage& c, F f) {
  u32 cnx, vars;
  if (!Tables(c, &cnx, &vars)) return 0;
  u32 n = 0;
  // Entries carry no length. The high bit of the second byte adds a 4-byte CT offset, making 10
  // bytes instead of 6, and a type of 0 ends the list.
  for (u32 p = vars; static_cast<u64>(p) + 6 <= c.size && c.data[p] && n < 0xFFFF;) {
    const u32 len = (c.data[p + 1] & 0x80) ? 10 : 6;
    if (static_cast<u64>(p) + len > c.size) break;
    f(p);
    ++n;
    p += len;
  }
  return n;
}

void CloseSocket(u8* cx) {
  const u32 s = T5_Get32(cx + C_SOCKET);
  if (s != kInv) T5Socket_CloseSocket(s);
  T5_Set32(cx + C_SOCKET, kInv);
  // The receive counters belong to the old stream; left in place, the next connection would start
  // in the middle of a frame.
  T5_Set16(cx + C_RECEIVED, 0);
  T5_Set16(cx + C_EXPECTED, 0);
}

// 0 is a healthy link. Otherwise 1 is connecting, 2 not connected, 3 timed out, 4 connected but
// without values or stopped, and 5 receiving values without an opening event seen.
u32 CodeOf(u8* cx) {
  switch (T5_Get16(cx + C_STATE)) {
    case 0: return 2;
    case 1: return 1;
    case 4: return 3;
    default: {
      const u16 f = T5_Get16(cx + C_FLAGS);
      if (!(f & CF_RUNNING)) return 4;
      if (!(f & CF_OPEN)) return 5;
      return 0;
    }
  }
}

void WriteStatus(u8* db, u8* var, u32 value) {
  const u8* lock = T5VM_Ref(db, T5_Get32(var + V_LOCK));
  // A locked variable keeps its value; link information does not override a lock.
  if (lock && (*lock & var[V_LOCKBIT])) return;
  u8* data = T5VM_Ref(db, T5_Get32(var + V_DATA));
  const u8 type = BaseType(var[V_TYPE]);
  if (!data || type == T5C_STRING) return;
  const u32 size = T5EA_SizeOf(type);
  u8 cur[8] = {};
  std::memcpy(cur, data, size);
  if ((var[V_KIND] & 0x0F) == K_BIT) {
    // A kind byte of 0x36 gives 3 - 1 = bit 2. A field of 0 wraps to a huge number, which the next
    // test refuses.
    const u32 bit = ((var[V_KIND] >> 4) & 7u) - 1u;
    if (bit >= 8 * size) return;
    u64 v = 0;
    std::memcpy(&v, cur, size);
    // The other bits of the variable are kept, so several link states can share one integer.
    v = value ? v | (u64{1} << bit) : v & ~(u64{1} << bit);
    std::memcpy(data, &v, size);
    return;
  }
  if (NumOf(type) == Num::Float) {
    const u32 src = value;
    T5VMCnv_ConvBin(data, &src, type, T5C_UDINT);
  } else {
    // Copies the low bytes of the number, so a status of 0x20 fits a one-byte variable on a
    // little-endian host, while larger stamps are cut.
    const u64 v = value;
    std::memcpy(data, &v, size);
  }
}

// The pair of a paired connection (first, second), or (i, none).
void Pair(u8* db, u32 i, u32* first, u32* second) {
  // Flag 0x10 marks the first link of a pair, with the second right behind it; 0x20 marks the
  // second, with the first right before it. Either index therefore yields the same pair.
  const u16 f = T5_Get16(Cnx(db, i) + C_DEFFLAGS);
  const u32 n = Used(db, kSecCnx);
  *first = i, *second = kInv;
  if ((f & 0x10) && i + 1 < n) *second = i + 1;
  else if ((f & 0x20) && i > 0) *first = i - 1, *second = i;
}

void RefreshStatus(u8* db, u32 i) {
  u32 a, b;
  Pair(db, i, &a, &b);
  const u32 ca = CodeOf(Cnx(db, a)), cb = b != kInv ? CodeOf(Cnx(db, b)) : 0;
  // The first link's code goes in the low half byte and the second's in the high one: codes 0 and
  // 2 give 0x20, and number becomes 2.
  const u32 code = b != kInv ? (ca & 0x0F) | (cb & 0x0F) << 4 : ca;
  const u32 number = (ca ? 1u : 0u) | (b != kInv && cb ? 2u : 0u);
  // Variables of both links are rewritten, because a change on either side alters the combined
  // code.
  for (u32 k : {a, b}) {
    if (k == kInv) continue;
    u8* cx = Cnx(db, k);
    const u32 first = T5_Get16(cx + C_FIRST), count = T5_Get16(cx + C_COUNT);
    for (u32 v = first; v < first + count && v < Used(db, kSecVar); ++v) {
      u8* var = Var(db, v);
      switch (var[V_KIND] & 0x0F) {
        case K_STATUS: WriteStatus(db, var, code); break;
        case K_BIT: WriteStatus(db, var, code != 0); break;
        case K_NUMBER: WriteStatus(db, var, number); break;
        default: break;
      }
    }
  }
}

void SetState(u8* db, u32 i, u16 state) {
  u8* cx = Cnx(db, i);
  if (T5_Get16(cx + C_STATE) == state) return;
  T5_Set16(cx + C_STATE, state);
  // Below state 2 there is no connection, so what the publisher last reported no longer holds.
  // This has to precede the refresh, which reads the flags.
  if (state < 2) T5_Set16(cx + C_FLAGS, 0);
  RefreshStatus(db, i);
}

void Fail(u8* db, u32 i, u32 now) {
  u8* cx = Cnx(db, i);
  CloseSocket(cx);
  // The stamp starts the waiting time that state 0 checks before it connects again.
  T5_Set32(cx + C_STAMP, now);
  SetState(db, i, 0);
}

// Stores one received value in its bound variable, converting the type where needed. Stamps are
// recorded just for values that were really taken, as the comparison between paired links depends
// on them.
void TakeValue(u8* db, u32 ci, u32 vi, const u8* value, u8 rtype, u32 rsize, const u8* status, u32 date, u32 time) {
  u8* var = Var(db, vi);
  u8* cx = Cnx(db, ci);
  const u16 partner = T5_Get16(cx + C_PARTNER);
  const u16 dflags = T5_Get16(cx + C_DEFFLAGS);
  if (partner != 0xFFFF && !(dflags & 0x40)) {
    // The partner's variable has the same position in its own range: with ranges starting at 10
    // and 20, variable 12 is checked against 22.
    const u32 pv = partner + (vi - T5_Get16(cx + C_FIRST));
    if (pv < Used(db, kSecVar)) {
      const u8* other = Var(db, pv);
      const u32 od = T5_Get32(other + V_DATE), ot = T5_Get32(other + V_TIME);
      // An older value than the one the partner link delivered is dropped; equal stamps pass. Flag
      // 0x40 in the definition switches this check off.
      if (date < od || (date == od && time < ot)) return;
    }
  }
  const u8* lock = T5VM_Ref(db, T5_Get32(var + V_LOCK));
  if (lock && (*lock & var[V_LOCKBIT])) return;
  u8* data = T5VM_Ref(db, T5_Get32(var + V_DATA));
  if (!data) return;
  const u8 ltype = BaseType(var[V_TYPE]);
  if (ltype == T5C_STRING || rtype == T5C_STRING) {
    // Strings go only into strings; there is no conversion between text and numbers here.
    if (ltype != T5C_STRING || rtype != T5C_STRING) return;
    // Text longer than the variable's capacity is cut to fit.
    const u32 len = value[0] <= data[0] ? value[0] : data[0];
    T5VMStr_AscForce(data, reinterpret_cast<const char*>(value + 1), len);
  } else {
    u8 host[8] = {};
    // Values arrive big-endian in the publisher's type, so the bytes are swapped before the
    // conversion to the local type.
    Swap(host, value, rsize);
    T5VMCnv_ConvBin(data, host, ltype, rtype);
  }
  T5_Set32(var + V_DATE, date);
  T5_Set32(var + V_TIME, time);
  if (u8* vsi = T5VM_Ref(db, T5_Get32(var + V_VSI))) {
    // Without a status in the event the first two status words keep their former content, while
    // date and time are still renewed.
    if (status) T5_Set32(vsi, Be32(status)), T5_Set32(vsi + 4, Be32(status + 4));
    T5_Set32(vsi + 8, date);
    T5_Set32(vsi + 12, time);
  }
}

// One class-4 value event: identifier, type, index, value[, offset][, status].
void OnValue(u8* db, u32 ci, const u8* d, u32 n, u32 date, u32 time) {
  // Two bytes of identifier, one of type and two of index are the least an event can hold.
  if (n < 5) return;
  const u16 id = Be16(d);
  const u8 type = d[2];
  const u16 index = Be16(d + 3);
  u32 at = 5, vsize;
  if (type == T5C_STRING) {
    if (at + 1 > n) return;
    // From 223 on the byte is a length without text behind it, so just that byte is stepped over.
    vsize = d[at] < kLongString ? 1u + d[at] : 1u;
  } else {
    vsize = T5EA_SizeOf(type);
    if (!vsize) return;
  }
  if (at + vsize > n) return;
  const u8* value = d + at;
  at += vsize;
  // Index 0 means that a 4-byte offset follows. It is skipped, since variables are matched by
  // identifier.
  if (index == 0) at += 4;
  if (at > n) return;
  const u8* status = n >= at + 8 ? d + at : nullptr;
  // A long string's text came in its own event: this one carries no text to take.
  if (type == T5C_STRING && value[0] >= kLongString) return;
  u8* cx = Cnx(db, ci);
  const u32 first = T5_Get16(cx + C_FIRST), count = T5_Get16(cx + C_COUNT);
  for (u32 v = first; v < first + count && v < Used(db, kSecVar); ++v) {
    u8* var = Var(db, v);
    const u16 remote = T5_Get16(var + V_REMOTE);
    if ((var[V_KIND] & 0x0F) != K_VALUE) continue;
    // Stopping early relies on the value variables of a link being listed in rising order of
    // remote identifier. Several may share one identifier, so a match does not end the loop.
    if (remote > id) break;
    if (remote == id) TakeValue(db, ci, v, value, type, vsize, status, date, time);
  }
}

void StampVars(u8* db, u32 ci, u32 date, u32 time) {
  u8* cx = Cnx(db, ci);
  const u32 first = T5_Get16(cx + C_FIRST), count = T5_Get16(cx + C_COUNT);
  for (u32 v = first; v < first + count && v < Used(db, kSecVar); ++v) {
    u8* var = Var(db, v);
    const u8 kind = var[V_KIND] & 0x0F;
    if (kind == K_RTIME) WriteStatus(db, var, time);
    else if (kind == K_RDATE) WriteStatus(db, var, date);
  }
}

// Moves one link a step further per call. State 0 is unconnected, 1 connecting, 2 receiving a
// frame, 3 sending the acknowledgement and 4 timed out; a complete frame leads from 2 to 3, and
// the sent acknowledgement back to 2.
void Activate(u8* db, u32 i, u32 now) {
  u8* cx = Cnx(db, i);
  const u32 sock = T5_Get32(cx + C_SOCKET);
  switch (T5_Get16(cx + C_STATE)) {
    case 0: {
      if (!T5_Get16(cx + C_COUNT)) return;
      // The first attempt goes out at once; later ones wait until the timeout has passed since the
      // last stamp.
      if (T5_Get16(cx + C_TRIED) && t5v::Elapsed(T5_Get32(cx + C_STAMP), now) < T5EAX_TIMEOUT) return;
      T5_Set16(cx + C_TRIED, 1);
      T5_Set32(cx + C_STAMP, now);
      const T5CodeImage* c = T5VM_Code(db);
      const u32 at = (T5_Get32(cx + C_DEF) & ~T5REF_CODE) + 10;
      if (!c) return;
      char address[64] = {};
      // Bounded by the buffer and the image; the zeroed buffer leaves a terminator after at most
      // 63 characters.
      for (u32 k = 0; k + 1 < sizeof address && at + k < c->size && c->data[at + k]; ++k) address[k] = c->data[at + k];
      u32 h = kInv, pending = 0;
      // A refused attempt stays in state 0 with its stamp set, so it is repeated after the
      // timeout.
      if (T5Socket_CreateConnectedSocket(address, T5_Get16(cx + C_PORT), &h, &pending, 0) != 0) return;
      T5_Set32(cx + C_SOCKET, h);
      SetState(db, i, pending ? 1 : 2);
      return;
    }
    case 1: {
      u32 failed = 0;
      if (T5Socket_CheckPendingConnect(sock, &failed) == 0) {
        T5_Set32(cx + C_STAMP, now);
        SetState(db, i, 2);
      } else if (failed || t5v::Elapsed(T5_Get32(cx + C_STAMP), now) > T5EAX_TIMEOUT) {
        Fail(db, i, now);
      }
      return;
    }
    case 3: {
      u8 junk[kFrame];
      u32 closed = 0;
      // What arrives during the acknowledgement is dropped; the read also tells whether the other
      // side has closed.
      T5Socket_Receive(sock, sizeof junk, junk, &closed);
      if (closed) return Fail(db, i, now);
      u32 sent = T5_Get16(cx + C_ACKSENT);
      // A send may take just part of the 14 bytes. If 5 went out, the next call continues at byte
      // 5.
      sent += T5Socket_Send(sock, 14 - sent, cx + C_ACK + sent, &closed);
      if (closed) return Fail(db, i, now);
      T5_Set16(cx + C_ACKSENT, static_cast<u16>(sent));
      if (sent >= 14) {
        T5_Set32(cx + C_STAMP, now);
        SetState(db, i, 2);
      }
      return;
    }
    case 4:
      CloseSocket(cx);
      // State 4 lasts until the next call, so the timeout shows in the status. Clearing the mark
      // then lets the call after that reconnect without waiting.
      T5_Set16(cx + C_TRIED, 0);
      SetState(db, i, 0);
      return;
    default: break;
  }
  // Receiving: a header, then the rest of the frame.
  u8* frame = cx + C_FRAME;
  u32 closed = 0;
  u32 got = T5_Get16(cx + C_RECEIVED);
  // The first pass completes the 4-byte header and the second the rest of the frame. Partial
  // counts are kept in the record, so a frame may arrive over many calls.
  for (int pass = 0; pass < 2; ++pass) {
    const u32 want = got < 4 ? 4 : T5_Get16(cx + C_EXPECTED);
    if (got < want) {
      got += T5Socket_Receive(sock, want - got, frame + got, &closed);
      if (closed) return Fail(db, i, now);
      T5_Set16(cx + C_RECEIVED, static_cast<u16>(got));
    }
    if (got < want) break;
    if (want == 4) {
      // The length field leaves out the header itself: a field of 23 means a frame of 27 bytes.
      const u32 total = Be16(frame + 2) + 4u;
      // Not an event frame, or longer than the receive frame: the link starts again.
      if (frame[0] != 'T' || frame[1] != '5' || total > kFrame) {
        u8 junk[kFrame];
        T5Socket_Receive(sock, sizeof junk, junk, &closed);
        return Fail(db, i, now);
      }
      T5_Set16(cx + C_EXPECTED, static_cast<u16>(total));
      continue;
    }
    // The counters are reset before the frame is handed on, so the next one starts at its header
    // whatever happens.
    T5_Set16(cx + C_RECEIVED, 0);
    T5_Set16(cx + C_EXPECTED, 0);
    if (!T5EAX_OnFrame(db, i, frame, want)) return Fail(db, i, now);
    T5_Set16(cx + C_ACKSENT, 0);
    SetState(db, i, 3);
    return;
  }
  // Measured from the connection or the last complete acknowledgement, so bytes of an unfinished
  // frame do not extend the wait.
  if (t5v::Elapsed(T5_Get32(cx + C_STAMP), now) > T5EAX_TIMEOUT) SetState(db, i, 4);
}

void FillCnx(const T5CodeImage& c, u8* db, u32 i, u32 def, u32 nbVar) {
  u8* cx = Cnx(db, i);
  std::memset(cx, 0, T5EAX_CNX);
  T5_Set32(cx + C_DEF, T5REF_CODE | def);
  T5_Set32(cx + C_SOCKET, kInv);
  const u16 flags = T5VMCode_U16(c, def + 4);
  const u32 first = T5VMCode_U16(c, def + 6), count = T5VMCode_U16(c, def + 8);
  // Variables outside the table are not bound: the link keeps only what exists.
  const u32 f = first < nbVar ? first : nbVar;
  T5_Set16(cx + C_FIRST, static_cast<u16>(f));
  // With 10 variables, a link naming 5 from number 8 keeps 2; one starting at 12 is moved to 10
  // and keeps none.
  T5_Set16(cx + C_COUNT, static_cast<u16>(count < nbVar - f ? count : nbVar - f));
  T5_Set16(cx + C_PARTNER, 0xFFFF);
  T5_Set16(cx + C_DEFFLAGS, flags);
  T5_Set16(cx + C_PORT, T5VMCode_U16(c, def + 2));
  u8* ack = cx + C_ACK;
  // The acknowledgement is built once and sent unchanged after each accepted frame. Its length
  // field of 10 plus the 4-byte header gives the 14 bytes that Activate sends.
  ack[0] = 'T', ack[1] = '5';
  PutBe16(ack + 2, 10);
  ack[4] = 18, ack[5] = 0x45;
  PutBe32(ack + 6, 0);
  PutBe32(ack + 10, kFrame);
}

void BuildTables(const T5CodeImage& c, u8* db) {
  const u32 capC = Count(db, kSecCnx), capV = Count(db, kSecVar);
  u32 nv = 0;
  ForEachVar(c, [&](u32 p) {
    // Definitions beyond the section's slots are passed over, so nothing is written behind it.
    if (nv >= capV) return;
    u8* var = Var(db, nv++);
    std::memset(var, 0, T5EAX_VAR);
    var[V_TYPE] = c.data[p];
    var[V_KIND] = c.data[p + 1] & 0x7F;
    T5_Set32(var + V_INDEX, T5VMCode_U16(c, p + 2));
    T5_Set16(var + V_REMOTE, T5VMCode_U16(c, p + 4));
    // The offset of a CT variable rides in the lock field until the link.
    T5_Set32(var + V_LOCK, (c.data[p + 1] & 0x80) ? T5VMCode_U32(c, p + 6) : 0);
    // 0xFF is a marker for T5EAX_Link, telling it that the lock field holds an offset; the link
    // then puts the real lock bit here.
    var[V_LOCKBIT] = (c.data[p + 1] & 0x80) ? 0xFF : 0;
  });
  SetUsed(db, kSecVar, static_cast<u16>(nv));
  u32 nc = 0;
  // Connections come after the variables because FillCnx limits their ranges to the number of
  // variables bound.
  ForEachCnx(c, [&](u32 p) {
    if (nc < capC) FillCnx(c, db, nc++, p, nv);
  });
  SetUsed(db, kSecCnx, static_cast<u16>(nc));
  for (u32 i = 0; i < nc; ++i) {
    u8* cx = Cnx(db, i);
    const u16 f = T5_Get16(cx + C_DEFFLAGS);
    // Needs a loop of its own: the first link of a pair looks ahead to a record that must already
    // be filled.
    const u32 j = (f & 0x10) ? i + 1 : (f & 0x20) && i > 0 ? i - 1 : kInv;
    // Partners are matched position by position, so links with different variable counts are not
    // joined.
    if (j < nc && T5_Get16(Cnx(db, j) + C_COUNT) == T5_Get16(cx + C_COUNT))
      T5_Set16(cx + C_PARTNER, T5_Get16(Cnx(db, j) + C_FIRST));
  }
}

}  // namespace

u32 T5EA_SizeOf(u8 type) {
  switch (BaseType(type)) {
    // A string counts 1 only to pass as a known type; code that handles its text takes the length
    // from the buffer. Unknown types give 0.
    case T5C_BOOL: case T5C_SINT: case T5C_USINT: case T5C_STRING: return 1;
    case T5C_INT: case T5C_UINT: return 2;
    case T5C_DINT: case T5C_REAL: case T5C_TIME: case T5C_UDINT: return 4;
    case T5C_LINT: case T5C_LREAL: case T5C_ULINT: return 8;
    default: return 0;
  }
}

// Client 0 registers a broadcast and 1 to 8 a private event. Returns the table position plus one,
// or 0 when the variable is unknown or the table is full.
u16 T5EA_RegisterChangeEvent(u8* db, u16 client, u8 type, u32 index, u16 bcid, const u8* hup, const u8* hdown,
                             u32 offset) {
  if (!db || client > 8) return 0;
  const u32 size = T5EA_SizeOf(type);
  if (!size) return 0;
  u8* data = DataOf(db, type, index, offset);
  if (!data) return 0;
  const u16 n = Used(db, T5S_EVENTS);
  u8* rec = nullptr;
  u32 at = n;
  // Private registrations of the same variable share one record. A broadcast gets its own, because
  // it carries its own identifier.
  if (client) {
    for (u32 i = 0; i < n; ++i) {
      u8* r = Event(db, i);
      if (r[T5EA_TYPE] == type && T5_Get32(r + T5EA_INDEX) == index && T5_Get32(r + T5EA_OFFSET) == offset &&
          !(T5_Get16(r + T5EA_FLAGS) & T5EAF_BROADCAST)) {
        rec = r, at = i;
        break;
      }
    }
  }
  if (!rec) {
    // A broadcast record left free by an unregistration is taken again first.
    for (u32 i = 0; i < n && !rec; ++i)
      if (!Event(db, i)[T5EA_TYPE]) rec = Event(db, i), at = i;
    if (!rec) {
      if (n >= Count(db, T5S_EVENTS)) return 0;
      rec = Event(db, n);
      SetUsed(db, T5S_EVENTS, static_cast<u16>(n + 1));
    }
    std::memset(rec, 0, T5EA_RECORD);
    rec[T5EA_SIZE] = static_cast<u8>(size);
    rec[T5EA_TYPE] = type;
    T5_Set32(rec + T5EA_INDEX, index);
    T5_Set32(rec + T5EA_OFFSET, offset);
    // Stored as references, not pointers, and resolved on each use through the VM.
    T5_Set32(rec + T5EA_DATA, t5v::RefOf(db, data));
    T5_Set32(rec + T5EA_VSI, t5v::RefOf(db, T5Map_GetVSIByData(db, data)));
  }
  if (hup && hdown && BaseType(type) != T5C_STRING && BaseType(type) != T5C_BOOL) {
    if (!(T5_Get16(rec + T5EA_FLAGS) & T5EAF_HYST)) {
      std::memcpy(rec + T5EA_HUP, hup, size);
      std::memcpy(rec + T5EA_HDOWN, hdown, size);
    } else {
      // A shared record keeps the smallest steps asked for, so the most demanding client is
      // served: 5 followed by 2 gives 2, and a later 8 changes nothing.
      if (Compare(type, size, hup, rec + T5EA_HUP) < 0) std::memcpy(rec + T5EA_HUP, hup, size);
      if (Compare(type, size, hdown, rec + T5EA_HDOWN) < 0) std::memcpy(rec + T5EA_HDOWN, hdown, size);
    }
    SetFlags(rec, T5EAF_HYST, 0);
  }
  if (client) {
    T5_Set16(rec + T5EA_SUBS, static_cast<u16>(T5_Get16(rec + T5EA_SUBS) + 1));
    // The new client is put in the waiting state, so it gets the current value in the next pass
    // without waiting for a change.
    rec[T5EA_CLIENTS + client - 1] = 2;
    SetFlags(rec, T5EAF_CHANGED, 0);
  } else {
    T5_Set16(rec + T5EA_SUBS, 1);
    T5_Set16(rec + T5EA_BCID, bcid);
    SetFlags(rec, T5EAF_CHANGED | T5EAF_BROADCAST, 0);
    std::memset(rec + T5EA_CLIENTS, 2, 8);
  }
  return static_cast<u16>(at + 1);
}

u32 T5EA_UnregisterChangeEvent(u8* db, u16 client, u8 type, u32 index, u32 offset) {
  if (!db || client > 8) return 1;
  const u16 n = Used(db, T5S_EVENTS);
  for (u32 i = 0; i < n; ++i) {
    u8* r = Event(db, i);
    const bool bc = T5_Get16(r + T5EA_FLAGS) & T5EAF_BROADCAST;
    if (r[T5EA_TYPE] != type || T5_Get32(r + T5EA_INDEX) != index || T5_Get32(r + T5EA_OFFSET) != offset ||
        bc != (client == 0))
      continue;
    if (client) {
      // The record exists but this client does not hold it, so the search goes on and may end with
      // 1.
      if (!r[T5EA_CLIENTS + client - 1]) continue;
      r[T5EA_CLIENTS + client - 1] = 0;
      const u16 subs = T5_Get16(r + T5EA_SUBS);
      T5_Set16(r + T5EA_SUBS, static_cast<u16>(subs ? subs - 1 : 0));
      // Other registrations remain, so the record stays; it is removed with the last one.
      if (subs > 1) return 0;
    }
    RemoveAt(db, i);
    return 0;
  }
  return 1;
}

void T5EA_UnregisterAllBroadcastEvents(u8* db) {
  for (u32 i = 0; i < Used(db, T5S_EVENTS); ++i) {
    u8* r = Event(db, i);
    if (T5_Get16(r + T5EA_FLAGS) & T5EAF_BROADCAST) {
      // Slots are freed without closing the gaps, so private records keep the positions their
      // identifiers are made of.
      r[T5EA_TYPE] = 0;
      T5_Set16(r + T5EA_SUBS, 0);
    }
  }
}

void T5EA_ForceGeneralUpdate(u8* db) {
  for (u32 i = 0; i < Used(db, T5S_EVENTS); ++i) {
    u8* r = Event(db, i);
    // Without the taken flag the next pass sends each of these records, changed or not.
    if (r[T5EA_TYPE] && (T5_Get16(r + T5EA_FLAGS) & T5EAF_BROADCAST)) SetFlags(r, 0, T5EAF_TAKEN);
  }
}

u32 T5EA_RegisterStaticEvents(const T5CodeImage& c, u8* db) {
  T5EA_UnregisterAllBroadcastEvents(db);
  const u32 list = T5VMCode_ExtSlot(c, 4, 4);
  if (!list) return 0;
  u32 failed = 0;
  for (u64 p = list; p + 8 <= c.size && c.data[p];) {
    const u8 type = c.data[p], flags = c.data[p + 1];
    const u16 index = T5VMCode_U16(c, static_cast<u32>(p + 2)), bcid = T5VMCode_U16(c, static_cast<u32>(p + 4));
    const u16 n = T5VMCode_U16(c, static_cast<u32>(p + 6));
    // An entry has 8 fixed bytes, n bytes for each of the two steps and an optional offset: a DINT
    // with steps and offset takes 8 + 2 * 4 + 4 = 20.
    const u64 next = p + 8 + 2ull * n + ((flags & 0x80) ? 4 : 0);
    if (next > c.size) return 1;
    const u32 offset = (flags & 0x80) ? T5VMCode_U32(c, static_cast<u32>(p + 8 + 2ull * n)) : 0;
    const u32 size = T5EA_SizeOf(type);
    // Steps are used only when their size equals that of the type; otherwise their bytes are just
    // stepped over.
    const bool hyst = n && n == size;
    if (!T5EA_RegisterChangeEvent(db, 0, type, index, bcid, hyst ? c.data + p + 8 : nullptr,
                                  hyst ? c.data + p + 8 + n : nullptr, offset))
      failed = 1;
    p = next;
  }
  return failed;
}

u32 T5EA_Open(const T5CodeImage& c, u8* db, T5EvsServer* evs) {
  if (!db) return 1;
  // Drops private registrations too, so clients have to subscribe again after an open.
  ClearTable(db);
  if (evs) T5Evs_EAOpen(evs);
  return T5EA_RegisterStaticEvents(c, db);
}

void T5EA_Close(u8* db, T5EvsServer* evs) {
  if (evs) {
    T5Evs_FlushEAEvents(evs);
    // The consumer side reads class 1 code 9 as "publisher stopped". Waiting change events are
    // flushed before it.
    T5Evs_Event(evs, 1, 9, 0, nullptr);
    evs->flags &= static_cast<u16>(~2u);
  }
  if (db) ClearTable(db);
}

void T5EA_ManageChangeEvents(u8* db, T5EvsServer* evs) {
  if (!db) return;
  // This state bit holds back broadcasts while private events go on; the server's flag 2 is kept
  // as its opposite.
  const bool suspended = T5_Get16(T5VM_Status(db) + T5ST_STATE) & 0x0200;
  if (evs) evs->flags = static_cast<u16>(suspended ? evs->flags & ~2u : evs->flags | 2u);
  ManageEvents(db, evs, true, !suspended);
}

void T5EA_ManagePrivateEvents(u8* db, T5EvsServer* evs) {
  if (db) ManageEvents(db, evs, true, false);
}

void T5EA_ManageBroadcastEvents(u8* db, T5EvsServer* evs) {
  if (db && !(T5_Get16(T5VM_Status(db) + T5ST_STATE) & 0x0200)) ManageEvents(db, evs, false, true);
}

u32 T5EA_CanHotRestart(u8* db, const T5CodeImage& next) { return T5EAX_CanBuildHOT(next, db); }

u32 T5EAX_GetNbCnx(const T5CodeImage& c) { return ForEachCnx(c, [](u32) {}); }
u32 T5EAX_GetNbVar(const T5CodeImage& c) { return ForEachVar(c, [](u32) {}); }

void T5EAX_Build(const T5CodeImage& c, u8* db) { BuildTables(c, db); }

u32 T5EAX_CanBuildHOT(const T5CodeImage& c, u8* db) {
  // 1 means that one of the tables lacks slots for the new image. The counts come from the same
  // walkers the build uses.
  return T5EAX_GetNbCnx(c) > Count(db, kSecCnx) || T5EAX_GetNbVar(c) > Count(db, kSecVar) ? 1 : 0;
}

u32 T5EAX_BuildHOT(const T5CodeImage& c, u8* db) {
  // Checked before anything is written, so a refusal leaves the present tables as they were.
  if (T5EAX_CanBuildHOT(c, db)) return 1;
  BuildTables(c, db);
  return 0;
}

// Turns indexes and CT offsets into references to data, lock byte and status. It overwrites the
// marker and the offset that the build left, so it runs once after each build and before the links
// are opened.
void T5EAX_Link(u8* db) {
  for (u32 v = 0; v < Used(db, kSecVar); ++v) {
    u8* var = Var(db, v);
    const bool ct = var[V_LOCKBIT] == 0xFF;
    const u32 offset = ct ? T5_Get32(var + V_LOCK) : 0;
    const u8 type = var[V_TYPE];
    const u32 index = T5_Get32(var + V_INDEX);
    u8* data = DataOf(db, type, index, offset);
    u8 bit = 0;
    u8* lock = LockOf(db, type, index, offset, &bit);
    T5_Set32(var + V_DATA, t5v::RefOf(db, data));
    T5_Set32(var + V_LOCK, t5v::RefOf(db, lock));
    var[V_LOCKBIT] = bit;
    T5_Set32(var + V_VSI, t5v::RefOf(db, data ? T5Map_GetVSIByData(db, data) : nullptr));
  }
}

void T5EAX_Open(u8* db, u32 now) {
  for (u32 i = 0; i < Used(db, kSecCnx); ++i) {
    u8* cx = Cnx(db, i);
    CloseSocket(cx);
    T5_Set16(cx + C_STATE, 0);
    T5_Set16(cx + C_FLAGS, 0);
    // Cleared so that Activate below tries to connect at once instead of waiting for the timeout.
    T5_Set16(cx + C_TRIED, 0);
    T5_Set32(cx + C_STAMP, now);
    RefreshStatus(db, i);
    Activate(db, i, now);
  }
}

void T5EAX_Close(u8* db) {
  for (u32 i = 0; i < Used(db, kSecCnx); ++i) {
    u8* cx = Cnx(db, i);
    CloseSocket(cx);
    T5_Set16(cx + C_STATE, 0);
    T5_Set16(cx + C_FLAGS, 0);
    T5_Set16(cx + C_TRIED, 0);
  }
}

void T5EAX_Activate(u8* db, u32 now) {
  for (u32 i = 0; i < Used(db, kSecCnx); ++i) Activate(db, i, now);
}

// A number outside the table answers like a link that is not connected.
u32 T5EAX_GetStatus(u8* db, u32 i) { return i < Used(db, kSecCnx) ? CodeOf(Cnx(db, i)) : 2; }

// Returning false makes Activate drop the connection; true lets the frame be acknowledged.
bool T5EAX_OnFrame(u8* db, u32 i, const u8* f, u32 length) {
  if (i >= Used(db, kSecCnx) || length < 6 || f[0] != 'T' || f[1] != '5' || Be16(f + 2) + 4u != length) return false;
  // Other message types are accepted without effect, so they are acknowledged and the link stays
  // up.
  if (f[4] != 18) return true;
  u8* cx = Cnx(db, i);
  const u16 before = T5_Get16(cx + C_FLAGS);
  u16 flags = before;
  bool values = false;
  u32 lastDate = 0, lastTime = 0;
  // The whole frame is checked first: a garbled one takes nothing.
  u32 at = 6;
  for (u32 k = 0; k < f[5]; ++k) {
    // Each event has a 12-byte head with its data length in the third byte. One event of 9 bytes
    // makes a frame of 6 + 12 + 9 = 27.
    if (at + 12 > length || at + 12 + f[at + 2] > length) return false;
    at += 12u + f[at + 2];
  }
  at = 6;
  for (u32 k = 0; k < f[5]; ++k) {
    if (at + 12 > length) return false;
    const u8 cls = f[at], code = f[at + 1], n = f[at + 2];
    const u32 date = Be32(f + at + 4), time = Be32(f + at + 8);
    if (at + 12 + n > length) return false;
    const u8* d = f + at + 12;
    if (cls == 1 && code == 9) {
      flags = static_cast<u16>(flags & ~CF_RUNNING);
    } else if ((cls == 1 && code == 8) || (cls == 8 && code == 0 && n >= 3)) {
      // Opening events set the flag without touching CF_RUNNING, which waits for values.
      flags |= CF_OPEN;
    } else if (cls == 4 && code == 255) {
      // Code 255 marks broadcast values; the publisher's private events carry code 2 and are not
      // taken here.
      OnValue(db, i, d, n, date, time);
      values = true;
      lastDate = date, lastTime = time;
    }
    at += 12u + n;
  }
  if (values) {
    // Received values prove that the publisher runs, even if a stop event stood in the same frame.
    flags |= CF_RUNNING;
    StampVars(db, i, lastDate, lastTime);
  }
  T5_Set16(cx + C_FLAGS, flags);
  if (flags != before) RefreshStatus(db, i);
  return true;
}
