// CANopen process data: TPDO packing and RPDO unpacking through the register
// bridge, transmission types, SYNC, and re-mapping over the dictionary.
#include <cstring>

#include "can/canopen/co_int.h"

namespace co {

namespace {

// T_INH means the inhibit time has passed and sending is allowed, T_EVT that the event timer ran
// out. T_INIT set means no initial transmission is owed, either because it went out or because it
// was never wanted.
constexpr u8 T_DYN = 1, T_RTR = 4, T_INH = 8, T_EVT = 0x10, T_INIT = 0x20;
// Bits 3 to 6 of an RPDO's flags hold the length of its last frame, so a new flag must stay out of
// 0x78.
constexpr u8 R_SYNC = 1, R_NEW = 2, R_DYN = 4;

u32 EntrySize() { return S.iec ? 8 : 4; }

// Mapping entry j of a PDO: from its dynamic block or the stored table.
MapSlot MapAt(bool tx, u32 pdo, u32 j) {
  // The zero slot is also the answer when an entry cannot be read. It adds no bits in MapBits, so
  // a missing entry never lengthens a PDO.
  MapSlot m{0, 0};
  const bool dyn = tx ? (S.tpdo[pdo].flags & T_DYN) : (S.rpdo[pdo].flags & R_DYN);
  const u32 first = tx ? S.tpdo[pdo].first : S.rpdo[pdo].first;
  if (dyn) {
    // The meaning of first depends on the flag: here it is a slot number in S.dyn, below it is an
    // entry number in the stored table shared by all PDOs of that direction.
    if (first + j < kDynSlots) m = S.dyn[first + j];
    return m;
  }
  const u8* t = CfgAt(tx ? 76 : 80, 4);
  if (!t) return m;
  // With first 5, j 2 and 8-byte entries, this reads the 8 bytes at offset 56 of the table.
  const u8* e = CfgAt(Get32(t) + (first + j) * EntrySize(), EntrySize());
  if (!e) return m;
  m.word = Get32(e);
  if (S.iec) m.var = Get32(e + 4);
  return m;
}

bool IecRef(u32 r) { return (r & 0xC0000000u) == 0xC0000000u; }

// Reference and width of a mapped object, or false.
bool MapRef(const MapSlot& m, u32* ref, u8* width) {
  // A mapping word holds the index in its upper 16 bits, then 8 bits of subindex, and the length
  // in bits in its low 6. 0x60000108 is index 0x6000, subindex 1, 8 bits.
  const u16 index = static_cast<u16>(m.word >> 16);
  const u8 sub = static_cast<u8>(m.word >> 8);
  *width = static_cast<u8>(m.word & 0x3F);
  if (!S.iec) {
    u8 w = 0;
    return CANOpenGetODEntry(index, sub, ref, &w) != 0;
  }
  // In this form the reference is calculated and m.var is ignored. Each index owns 254 consecutive
  // references for subindexes 1 to 254, so 0xA581 subindex 3 gives iecBase + 254 + 2.
  if (S.iecFlags & 1) {
    // The register-block form covers the 40 Unsigned16 output indexes from the base variable on.
    if (index < 0xA580 || index >= 0xA580 + 40 || sub == 0 || sub == 255) return false;
    *ref = S.iecBase + 254u * (index - 0xA580u) + (sub - 1u);
    return true;
  }
  if (!IecRef(m.var)) return false;
  *ref = m.var;
  return true;
}

// Adds up the mapped lengths of the first count entries. With pending set, the entries come
// straight from S.dyn at base, before the PDO points to them; otherwise base is ignored and MapAt
// finds them.
u32 MapBits(bool tx, u32 pdo, u32 count, u32 base, bool pending) {
  u32 bits = 0;
  for (u32 j = 0; j < count; ++j) {
    const MapSlot m = pending ? (base + j < kDynSlots ? S.dyn[base + j] : MapSlot{0, 0}) : MapAt(tx, pdo, j);
    bits += m.word & 0x3F;
  }
  return bits;
}

// Relinks all TPDOs into two lists through next, in ascending order and ended by 0xFFFF. Types up
// to 252 go to the SYNC list, 253 and above to the asynchronous one: types 1, 254, 0 give 0 then
// 2, and 1 alone. It must run again whenever a type or the number of TPDOs changes, as the senders
// walk these lists only.
void BuildChains() {
  S.syncCnt = S.asyncCnt = 0;
  S.syncFirst = S.asyncFirst = 0xFFFF;
  u16 lastSync = 0xFFFF, lastAsync = 0xFFFF;
  for (u16 i = 0; i < S.tpdoCount; ++i) {
    Tpdo& t = S.tpdo[i];
    t.next = 0xFFFF;
    u16& first = t.type <= 252 ? S.syncFirst : S.asyncFirst;
    u16& last = t.type <= 252 ? lastSync : lastAsync;
    if (last == 0xFFFF) first = i;
    else S.tpdo[last].next = i;
    last = i;
    ++(t.type <= 252 ? S.syncCnt : S.asyncCnt);
  }
}

// An identifier without bit 29 must lie in 1 to 0x7FF. Bit 31, which disables a PDO, plays no
// part, so a disabled PDO still needs a valid identifier here.
bool BadCob(u32 cob) { return !(cob & 0x20000000u) && ((cob & 0x1FFFFFFF) == 0 || (cob & 0x1FFFFFFF) > 0x7FF); }

bool Send(const Tpdo& t, const u8* d, u8 len) { return co::Send(t.cobId & 0x1FFFFFFF, d, len); }

}  // namespace

// Finds the reference of an object by searching the current mappings, TPDOs before RPDOs. The
// first entry with the same index and subindex decides, even if its reference is unusable and the
// answer is false.
bool IecLookup(u16 index, u8 sub, u32* ref, u8* width) {
  if (S.iecFlags & 1) {
    // A made-up 16-bit entry lets MapRef do the range check and the calculation for the
    // register-block form.
    MapSlot m{static_cast<u32>(index) << 16 | static_cast<u32>(sub) << 8 | 16, 0};
    return MapRef(m, ref, width);
  }
  for (int tx = 1; tx >= 0; --tx) {
    const u32 n = tx ? S.tpdoCount : S.rpdoCount;
    for (u32 p = 0; p < n; ++p) {
      const u32 count = tx ? S.tpdo[p].count : S.rpdo[p].count;
      for (u32 j = 0; j < count && j < 64; ++j) {
        const MapSlot m = MapAt(tx, p, j);
        if ((m.word >> 16) != index || ((m.word >> 8) & 0xFF) != sub) continue;
        if (!IecRef(m.var)) return false;
        *ref = m.var;
        *width = static_cast<u8>(m.word & 0x3F);
        return true;
      }
    }
  }
  return false;
}

// Fills the PDO tables from parallel configuration tables and links the TPDOs last. Both counters
// are raised one PDO at a time, so they must be zero on entry, and after a failure they cover just
// the PDOs read so far.
bool PdoInit() {
  const u8* c = CfgAt(0, 116);
  const u32 nt = Get16(c + 48), nr = Get16(c + 50);
  if (nt > kMaxPdo || nr > kMaxPdo) {
    S.status |= CO_ST_CONFIG;
    return false;
  }
  const u32 now = Now();
  const u32 commSize = S.iec ? 12 : 8;
  u32 first = 0;
  for (u32 i = 0; i < nt; ++i) {
    const u8* cnt = CfgAt(Get32(c + 52) + i, 1);
    const u8* cob = CfgAt(Get32(c + 60) + 4 * i, 4);
    const u8* comm = CfgAt(Get32(c + 68) + commSize * i, commSize);
    if (!cnt || !cob || !comm || BadCob(Get32(cob)) || *cnt > 64) {
      S.status |= CO_ST_CONFIG;
      return false;
    }
    Tpdo& t = S.tpdo[i];
    t.cobId = Get32(cob);
    t.lastTx = t.lastEvent = now;
    t.type = comm[0];
    if (S.iec) {
      t.inhibit = Get16(comm + 4);
      // The event time is kept at ten times the configured number, 500 becoming 5000; the
      // dictionary read in Comm divides it again. The inhibit time is kept unscaled.
      t.event = Get16(comm + 6) * 10u;
      t.trigger = Get32(comm + 8);
    } else {
      // The type is the lowest byte of this word and the trigger reference the upper 24 bits, so
      // 0x000123FF gives type 0xFF and trigger 0x123.
      t.trigger = Get32(comm) >> 8;
      t.inhibit = Get16(comm + 4);
      t.event = Get16(comm + 6) * 10u;
    }
    t.count = *cnt;
    // The stored mapping table has no per-PDO offsets, so the start is the sum of the counts
    // before it: counts 3, 5, 2 start at 0, 3 and 8.
    t.first = static_cast<u16>(first);
    first += t.count;
    // Only a master with rtrTrigger set starts with the flag clear, which makes RtrOrInitial send
    // each of its TPDOs once.
    t.flags = S.master && S.rtrTrigger ? 0 : T_INIT;
    ++S.tpdoCount;
  }
  first = 0;
  for (u32 i = 0; i < nr; ++i) {
    const u8* cnt = CfgAt(Get32(c + 56) + i, 1);
    const u8* cob = CfgAt(Get32(c + 64) + 4 * i, 4);
    const u8* comm = CfgAt(Get32(c + 72) + 8 * i, 8);
    if (!cnt || !cob || !comm || BadCob(Get32(cob)) || *cnt > 64) {
      S.status |= CO_ST_CONFIG;
      return false;
    }
    Rpdo& r = S.rpdo[i];
    r.cobId = Get32(cob);
    r.count = *cnt;
    r.first = static_cast<u16>(first);
    first += r.count;
    // Types 0 to 251 hold received data until the next SYNC; higher types write it on arrival.
    r.flags = comm[0] <= 251 ? R_SYNC : 0;
    ++S.rpdoCount;
  }
  BuildChains();
  return true;
}

}  // namespace co

using namespace co;

// Packs the mapped objects one after another, lowest bit first, and returns the length in bytes,
// or 0 after noting the reason in status and errPdo. The whole 8-byte buffer is cleared first, so
// unused bytes are 0 and callers can compare all 8 with the last image.
u8 CANOpenTPDOCompose(u32 n, u8* out) {
  std::memset(out, 0, 8);
  Tpdo& t = S.tpdo[n];
  if (t.count == 0) {
    S.status |= CO_ST_TPDO_EMPTY;
    S.errPdo = n;
    return 0;
  }
  u32 pos = 0;
  for (u32 j = 0; j < t.count; ++j) {
    const MapSlot m = MapAt(true, n, j);
    u32 ref = 0;
    u8 width = 0;
    if (!MapRef(m, &ref, &width)) {
      S.status |= CO_ST_TPDO_MAP;
      S.errPdo = n;
      return 0;
    }
    const u32 bits = m.word & 0x3F;
    if (pos + bits > 64) {
      S.status |= CO_ST_TPDO_LONG;
      S.errPdo = n;
      return 0;
    }
    u8 b[4] = {};
    if (bits && !CANOpenGetData(b, 0xA000, bits > 32 ? 32 : bits, ref)) {
      S.status |= CO_ST_TPDO_READ;
      S.errPdo = n;
      return 0;
    }
    if (pos % 8 == 0 && bits % 8 == 0 && bits <= 32) {
      // Whole bytes at a byte boundary: the common case goes without the bit loop.
      std::memcpy(out + pos / 8, b, bits / 8);
      pos += bits;
    } else {
      for (u32 i = 0; i < bits && i < 32; ++i, ++pos) {
        // With pos at 3, a 2-bit object lands in bits 3 and 4 of the first byte.
        if ((b[i / 8] >> (i % 8)) & 1) out[pos / 8] = static_cast<u8>(out[pos / 8] | 1u << (pos % 8));
      }
    }
    // The status bits are dropped only when errPdo equals this PDO's number, so success with one
    // number leaves an error noted under another in place.
    if (S.errPdo == n) S.status &= ~0x3E00u;
  }
  // A partly filled last byte counts as whole: 12 bits give 2 bytes.
  return static_cast<u8>((pos + 7) / 8);
}

// Unpacks a frame into the mapped objects in order. The frame length is taken from the PDO's
// flags, so PdoRxFrame must store it first. On an error the objects already written keep their new
// values and the rest are skipped.
void CANOpenRPDOExtract(u32 n, u32 count, u32 first, const u8* data) {
  (void)first;
  Rpdo& r = S.rpdo[n];
  const u32 len = (r.flags >> 3) & 0xF;
  if (count == 0) {
    S.status |= CO_ST_RPDO_EMPTY;
    S.errPdo = n;
    return;
  }
  u32 pos = 0;
  for (u32 j = 0; j < count; ++j) {
    const MapSlot m = MapAt(false, n, j);
    u32 ref = 0;
    u8 width = 0;
    if (!MapRef(m, &ref, &width)) {
      S.status |= CO_ST_RPDO_MAP;
      S.errPdo = n;
      return;
    }
    const u32 bits = m.word & 0x3F;
    // An object the frame covers only in part is not written.
    if (pos + bits > len * 8) {
      S.status |= CO_ST_RPDO_SHORT;
      S.errPdo = n;
      return;
    }
    u8 b[4];
    Put32(b, CANOpenGetMsgData(data, pos, bits));
    pos += bits;
    if (bits && !CANOpenSetData(b, 0xA480, bits > 32 ? 32 : bits, ref)) {
      S.status |= CO_ST_RPDO_WRITE;
      S.errPdo = n;
      return;
    }
    if (S.errPdo == n) S.status &= ~0x1F0u;
  }
}

namespace co {

// Hands a frame to the first enabled RPDO with its identifier; a later RPDO with the same
// identifier does not see it.
void PdoRxFrame(const CanFrame& f) {
  for (u32 i = 0; i < S.rpdoCount; ++i) {
    Rpdo& r = S.rpdo[i];
    if ((r.cobId & 0x80000000u) || (r.cobId & 0x1FFFFFFF) != f.identifier) continue;
    const u8 len = f.length > 8 ? 8 : f.length;
    if (len == 0) {
      S.status |= CO_ST_RPDO_SHORT;
      S.errPdo = i;
      return;
    }
    // The length goes into bits 3 to 6, so 5 bytes are stored as 0x28 and the low flags stay
    // untouched.
    r.flags = static_cast<u8>((r.flags & ~0x78) | len << 3);
    if (r.flags & R_SYNC) {
      // A second frame before the SYNC overwrites the first, so the SYNC applies the newest data.
      std::memcpy(r.buf, f.data, 8);
      r.flags |= R_NEW;
    } else {
      CANOpenRPDOExtract(i, r.count, r.first, f.data);
    }
    return;
  }
}

// Just marks the request; the frame leaves from PdoTx. A TPDO in the SYNC list therefore answers
// after the next SYNC, and one with bit 30 set in its COB-ID takes no request.
void PdoRtr(u32 id) {
  for (u32 i = 0; i < S.tpdoCount; ++i) {
    Tpdo& t = S.tpdo[i];
    if ((t.cobId & 0x1FFFFFFF) == id && !(t.cobId & 0x40000000u)) {
      t.flags |= T_RTR;
      return;
    }
  }
}

void SyncTimer() {
  if (!(S.sync.flags & 4)) return;
  const u32 el = Now() - S.sync.last;
  // Flag 2 marks the SYNC window as over and keeps SyncChain from sending. Flag 1 marks the next
  // SYNC as due, and the period running out sets both.
  if (S.sync.window && el > S.sync.window) S.sync.flags |= 2;
  if (el > S.sync.period) S.sync.flags |= 3;
}

void SyncProduce() {
  // All of 8, 4 and 1 must be set. If the frame cannot be sent, CANOpenSyncHdl returns early with
  // flag 1 still set, so the next call tries again.
  if ((S.sync.flags & 0xD) != 0xD) return;
  if (S.nmtState != CO_OPERATIONAL && S.nmtState != CO_PREOP) return;
  CANOpenSyncHdl(1);
}

namespace {

// Remote request or the one initial transmission; true when one was sent.
bool RtrOrInitial(Tpdo& t, u32 n) {
  u8 d[8];
  if (!(t.cobId & 0x40000000u) && (t.flags & T_RTR)) {
    // The request is used up even if composing fails. True is returned then as well, and the
    // asynchronous caller restarts the inhibit time.
    t.flags &= ~T_RTR;
    const u8 len = CANOpenTPDOCompose(n, d);
    if (len) Send(t, d, len);
    return true;
  }
  if (!(t.flags & T_INIT)) {
    const u8 len = CANOpenTPDOCompose(n, d);
    t.flags |= T_INIT;
    if (len) Send(t, d, len);
    return true;
  }
  return false;
}

// Runs once through the SYNC list after each SYNC. If the transmitter fills up, flag 0x10 stays
// set and the next pass starts from the head again; TPDOs already served are passed over because
// their counter was reset or their image equals the last one.
void SyncChain() {
  if (!(S.sync.flags & 4) || (S.sync.flags & 2) || !(S.sync.flags & 0x10)) return;
  for (u16 i = S.syncFirst; i != 0xFFFF && i < 64; i = S.tpdo[i].next) {
    Tpdo& t = S.tpdo[i];
    if (t.cobId & 0x80000000u) continue;
    if (!_Can_CheckTx(kPort)) {
      S.status |= CO_ST_TX_FULL;
      return;  // the rest waits for the next pass
    }
    u8 d[8];
    // Type 0 sends after a SYNC only if the image has changed; unchanged data still leaves room
    // for a remote or initial transmission below.
    if (t.type == 0) {
      const u8 len = CANOpenTPDOCompose(i, d);
      if (len && std::memcmp(d, t.last, 8) != 0) {
        std::memcpy(t.last, d, 8);
        Send(t, d, len);
        continue;
      }
    } else if (t.type <= 251 && t.syncCount >= t.type) {
      // CANOpenSyncHdl counts the SYNCs, so type 3 reaches 3 on every third one, sends and starts
      // over.
      t.syncCount = 0;
      const u8 len = CANOpenTPDOCompose(i, d);
      if (len) Send(t, d, len);
      continue;
    }
    RtrOrInitial(t, i);
  }
  S.sync.flags &= ~0x10;
}

void AsyncChain() {
  const u32 now = Now();
  for (u16 i = S.asyncFirst; i != 0xFFFF && i < 64; i = S.tpdo[i].next) {
    Tpdo& t = S.tpdo[i];
    if (t.cobId & 0x80000000u) continue;
    // The unsigned difference stays right when the tick counter wraps. An inhibit time of 0 allows
    // a transmission on each pass.
    if (t.inhibit == 0 || now - t.lastTx >= t.inhibit) t.flags |= T_INH;
    if (!(t.flags & T_INH)) continue;
    if (t.event && now - t.lastEvent >= t.event) t.flags |= T_EVT;
    else if (!t.event) t.flags &= ~T_EVT;
    if (!_Can_CheckTx(kPort)) {
      S.status |= CO_ST_TX_FULL;
      return;
    }
    u8 d[8];
    bool sent = false;
    if (t.type == 253) {
      sent = RtrOrInitial(t, i);
    } else if (t.flags & T_EVT) {
      const u8 len = CANOpenTPDOCompose(i, d);
      // The event frame also becomes the reference for type 254, or the next pass would send the
      // same data again as a change.
      if (t.type == 254) std::memcpy(t.last, d, 8);
      t.flags &= ~T_EVT;
      t.lastEvent = now;
      if (len) Send(t, d, len);
      sent = true;
    } else if (t.type == 254) {
      const u8 len = CANOpenTPDOCompose(i, d);
      if (len && std::memcmp(d, t.last, 8) != 0) {
        std::memcpy(t.last, d, 8);
        Send(t, d, len);
        sent = true;
      } else {
        sent = RtrOrInitial(t, i);
      }
    } else {
      u8 bit = 0;
      if (CANOpenGetData(&bit, 0xA000, 1, t.trigger) && (bit & 1)) {
        const u8 zero = 0;
        // The trigger is cleared before the data is read, so each setting of the bit causes one
        // transmission.
        CANOpenSetData(&zero, 0xA480, 1, t.trigger);
        const u8 len = CANOpenTPDOCompose(i, d);
        if (len) Send(t, d, len);
        sent = true;
      } else {
        sent = RtrOrInitial(t, i);
      }
    }
    if (sent) {
      t.flags &= ~T_INH;
      t.lastTx = now;
    }
  }
}

}  // namespace

void PdoTx() {
  SyncChain();
  AsyncChain();
}

// ---------------------------------------------------------------------------
// Dictionary entries 0x1400..0x1BFF.

namespace {

// Checks the length of a dictionary write; the result is the SDO abort code for too long or too
// short, or 0.
u32 Need(u32 n) {
  if (S.sdo.len > n) return 0x06070012;
  if (S.sdo.len < n) return 0x06070013;
  return 0;
}
u32 Ans(u32 v, u16 len) {
  Put32(S.sdo.data, v);
  S.sdo.len = len;
  return 0;
}

// Appends a PDO that is disabled through bit 31, has no mapped objects and, for a TPDO, owes no
// initial transmission. It comes alive once a usable COB-ID and a mapping are written.
u32 AddPdo(bool tx) {
  u16& count = tx ? S.tpdoCount : S.rpdoCount;
  if (count >= kMaxPdo) return 0x06010000;
  u32 first = 0;
  for (u32 i = 0; i < count; ++i) first += tx ? S.tpdo[i].count : S.rpdo[i].count;
  if (tx) {
    Tpdo& t = S.tpdo[count];
    std::memset(&t, 0, sizeof t);
    t.cobId = 0x80000000u;
    t.first = static_cast<u16>(first);
    t.flags = T_INIT;
    t.lastTx = t.lastEvent = Now();
    t.type = 254;
  } else {
    Rpdo& r = S.rpdo[count];
    std::memset(&r, 0, sizeof r);
    r.cobId = 0x80000000u;
    r.first = static_cast<u16>(first);
  }
  ++count;
  if (tx) BuildChains();
  return 0;
}

u32 Comm(bool tx, bool read, u32 n, u8 sub) {
  if (tx) {
    Tpdo& t = S.tpdo[n];
    switch (sub) {
      case 0: return read ? Ans(5, 1) : 0x06010002;
      case 1:
        if (read) return Ans(t.cobId, 4);
        if (const u32 e = Need(4)) return e;
        if ((Get32(S.sdo.data) & 0x1FFFFFFF) == 0) return 0x06040043;
        t.cobId = Get32(S.sdo.data);
        return 0;
      case 2:
        if (read) return Ans(t.type, 1);
        if (const u32 e = Need(1)) return e;
        t.type = S.sdo.data[0];
        // The type decides which list the TPDO belongs to, so the lists are rebuilt at once.
        BuildChains();
        return 0;
      case 3:
        if (read) return Ans(t.inhibit, 2);
        if (const u32 e = Need(2)) return e;
        t.inhibit = Get16(S.sdo.data);
        return 0;
      case 4: return read ? Ans(0, 1) : 0x06010002;
      case 5:
        if (read) return Ans(t.event / 10, 2);
        if (const u32 e = Need(2)) return e;
        t.event = Get16(S.sdo.data) * 10u;
        t.lastEvent = Now();
        return 0;
      default: return 0x06090011;
    }
  }
  Rpdo& r = S.rpdo[n];
  switch (sub) {
    case 0: return read ? Ans(2, 1) : 0x06010002;
    case 1:
      if (read) return Ans(r.cobId, 4);
      if (const u32 e = Need(4)) return e;
      if ((Get32(S.sdo.data) & 0x1FFFFFFF) == 0) return 0x06040043;
      r.cobId = Get32(S.sdo.data);
      return 0;
    case 2:
      // Only the choice between SYNC and immediate is stored, so a written type 5 reads back as 0
      // and 255 as 254.
      if (read) return Ans((r.flags & R_SYNC) ? 0 : 254, 1);
      if (const u32 e = Need(1)) return e;
      r.flags = static_cast<u8>(S.sdo.data[0] > 251 ? r.flags & ~R_SYNC : r.flags | R_SYNC);
      return 0;
    default: return 0x06090011;
  }
}

// Serves the re-mapping sequence: writing 0 to subindex 0 empties the PDO and opens a pending
// block, the entries then fill it, and writing the new count puts it in force.
u32 Mapping(bool tx, bool read, u32 n, u8 sub) {
  u8& count = tx ? S.tpdo[n].count : S.rpdo[n].count;
  u8& flags = tx ? S.tpdo[n].flags : S.rpdo[n].flags;
  u16& first = tx ? S.tpdo[n].first : S.rpdo[n].first;
  u16& pend = tx ? S.tpdo[n].pend : S.rpdo[n].pend;
  u8& pendOn = tx ? S.tpdo[n].pendOn : S.rpdo[n].pendOn;
  const u8 dynFlag = tx ? T_DYN : R_DYN;
  if (sub > 64) return 0x06090011;
  if (sub == 0) {
    if (read) return Ans(count, 1);
    if (const u32 e = Need(1)) return e;
    const u8 v = S.sdo.data[0];
    if (v > 64) return 0x06040041;
    if (v == 0) {
      count = 0;
      // A second re-mapping refills the PDO's own block.
      if (flags & dynFlag) {
        pend = first;
      } else {
        // The 64 slots are checked here but dynIndex moves only when the count is accepted, so an
        // abandoned re-mapping uses up no block.
        if (S.dynIndex + 64 > kDynSlots) return 0x06040041;
        pend = static_cast<u16>(S.dynIndex);
      }
      pendOn = 1;
      return 0;
    }
    if (pendOn) {
      // The entries must total 1 to 64 bits before they take effect: four of 16 bits pass, a
      // further 8 bits do not.
      const u32 bits = MapBits(tx, n, v, pend, true);
      if (bits < 1 || bits > 64) return 0x06040041;
      if (!(flags & dynFlag)) {
        first = pend;
        flags |= dynFlag;
        S.dynIndex += 64;
      }
      pendOn = 0;
      count = v;
      return 0;
    }
    // Without an open re-mapping the count can shrink or stay but not grow, as the entries beyond
    // it were not written.
    if (v > count) return 0x06040041;
    const u32 bits = MapBits(tx, n, v, 0, false);
    if (bits < 1 || bits > 64) return 0x06040041;
    count = v;
    return 0;
  }
  if (read) {
    if (sub > count) return 0x06090011;
    return Ans(MapAt(tx, n, sub - 1u).word, 4);
  }
  if (const u32 e = Need(4)) return e;
  const u32 word = Get32(S.sdo.data);
  u32 var = 0;
  if (S.iec) {
    u32 ref = 0;
    u8 w = 0;
    // If the object is not found var stays 0, which MapRef later refuses unless the register-block
    // form is in use.
    if (IecLookup(static_cast<u16>(word >> 16), static_cast<u8>(word >> 8), &ref, &w)) var = ref;
  }
  return CANOpenMapPDO(tx, n, sub, word, var);
}

}  // namespace

// Splits the index into direction, kind and number: 0x1A03 is the mapping of TPDO 3, 0x1400 the
// communication record of RPDO 0.
u32 PdoOD(bool read, u16 index, u8 sub) {
  const bool tx = index >= 0x1800;
  const bool map = (index & 0x200) != 0;
  const u32 n = static_cast<u32>(index & 0x1FF);
  const u16 count = tx ? S.tpdoCount : S.rpdoCount;
  if (n >= count) {
    // Writing the communication record just past the last PDO creates it. If that first write is
    // refused the new PDO is taken away again.
    if (read || map || n != count) return 0x06010000;
    if (const u32 e = AddPdo(tx)) return e;
    const u32 e = Comm(tx, false, n, sub);
    if (e) --(tx ? S.tpdoCount : S.rpdoCount);
    if (e && tx) BuildChains();
    return e;
  }
  return map ? Mapping(tx, read, n, sub) : Comm(tx, read, n, sub);
}

}  // namespace co

u32 CANOpenMapPDO(int transmit, u32 n, u8 sub, u32 word, u32 var) {
  const bool tx = transmit != 0;
  u8& count = tx ? S.tpdo[n].count : S.rpdo[n].count;
  u8& flags = tx ? S.tpdo[n].flags : S.rpdo[n].flags;
  u16& first = tx ? S.tpdo[n].first : S.rpdo[n].first;
  const u16 pend = tx ? S.tpdo[n].pend : S.rpdo[n].pend;
  const u8 pendOn = tx ? S.tpdo[n].pendOn : S.rpdo[n].pendOn;
  const u8 dynFlag = tx ? T_DYN : R_DYN;
  if (sub < 1 || sub > 64) return 0x06090011;
  if (count == 0) {
    if (!pendOn) return 0x06040041;
    if (pend + sub - 1u >= kDynSlots) return 0x06040041;
    S.dyn[pend + sub - 1] = MapSlot{word, var};
    return 0;
  }
  if (!(flags & dynFlag)) {
    // A stored map becomes a dynamic copy.
    if (S.dynIndex + 64 > kDynSlots) return 0x06040041;
    const u32 base = S.dynIndex;
    // The copy must finish before first and flags change, because MapAt uses both to find the
    // stored entries.
    for (u32 j = 0; j < count; ++j) S.dyn[base + j] = MapAt(tx, n, j);
    S.dyn[base + sub - 1] = MapSlot{word, var};
    first = static_cast<u16>(base);
    flags |= dynFlag;
    S.dynIndex += 64;
  } else {
    S.dyn[first + sub - 1] = MapSlot{word, var};
  }
  const u32 bits = MapBits(tx, n, count, 0, false);
  // A total outside 1 to 64 bits empties the PDO although the write itself reports success.
  if (bits < 1 || bits > 64) count = 0;
  return 0;
}

// Does the work of a SYNC, whether produced here or received. When producing, nothing is counted
// or applied unless the frame was accepted for sending.
void CANOpenSyncHdl(int produce) {
  if (produce == 1) {
    if (!Send(S.sync.cobId & 0x1FFFFFFF, nullptr, 0)) return;
  }
  for (u16 i = S.syncFirst; i != 0xFFFF && i < 64; i = S.tpdo[i].next) {
    // Stops at 255 so the counter cannot wrap to 0 while the TPDO is not being sent.
    if (S.tpdo[i].type != 0 && S.tpdo[i].syncCount < 255) ++S.tpdo[i].syncCount;
  }
  S.sync.last = Now();
  S.sync.flags = static_cast<u8>((S.sync.flags & ~3) | 0x10);
  for (u32 i = 0; i < S.rpdoCount; ++i) {
    Rpdo& r = S.rpdo[i];
    // Clearing R_NEW makes each buffered frame count for one SYNC; without new data the outputs
    // are left alone.
    if ((r.flags & R_SYNC) && (r.flags & R_NEW)) {
      r.flags &= ~R_NEW;
      CANOpenRPDOExtract(i, r.count, r.first, r.buf);
    }
  }
}
