/*
 * Receives and sends J1939 parameter groups from a downloaded block. J1939_2Init parses its header
 * and has to run first; CopyTables lays the entries out in registers or an IEC variable. Both scan
 * steps, J1939_2Rx and J1939_2Tx, begin with J1939_Trigger, which loads those tables into the
 * shared state S once enabled and marks entries due. The receive step then sends one request and
 * drains the received frames, while the transmit step sends the due entries.
 */
#include "can/j1939/j1939.h"

#include <cstdio>
#include <cstring>

#include "core/nvram.h"
#include "core/plc_regs.h"
#include "iec/library/gravlin_bind.h"
#include "platform/candrv.h"
#include "platform/fpga.h"

namespace {

constexpr int kPort = 1;
constexpr u32 kRequestTimeout = 200000;  // 20 s in 100-us ticks
constexpr u32 kRegLast = 0x10030FFF;

// One loaded table entry. state is 0 idle, 1 due (for a receive entry, its request), 2 request
// sent and answer awaited; transmit entries never reach 2. last and period count 100-us ticks, and
// data is the reference of the first data word.
struct Pdu {
  u8 addr, state, len16;  // len16 unused
  u16 len;
  u16 reg;
  u16 pgn;
  u32 period, id, last, data;
  u8 flags;
  u8 prio;
};

// The one broadcast transfer being assembled. While it is active, got equals 7 * seq, since only
// the last packet may carry fewer than 7 bytes.
struct Bam {
  bool active;
  u8 entry, packets, seq, source;
  u16 size, got;
  u8 buf[255];
};

// cfg points into the configuration source instead of copying it, so the source has to stay in
// place until CopyTables has run, which may be as late as a scan.
struct State {
  const u8* cfg;
  u32 cfgLen;
  bool configured, started;
  u32 version, start;
  u16 rxCountCfg, txCountCfg;
  u32 tableOfs;
  u32 rxTable, txTable;
  u32 rxTok[32], txTok[32];
  Pdu rx[32], tx[32];
  u8 rxCount, txCount;
  u64 status;
  Bam bam;
  u8 init[12];
  bool pending;  // the tables wait for the IEC variables to be bound
};

State S;
u32 (*g_tick)() = FPGA_GetFrt;
const u8* g_srcData = nullptr;
u32 g_srcLen = 0;
bool g_srcSet = false;

u16 Get16(const u8* p) { return static_cast<u16>(p[0] | p[1] << 8); }
u32 Get32(const u8* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<u32>(p[3]) << 24; }

bool IecRef(u32 r) { return (r & 0xC0000000u) == 0xC0000000u; }
bool IecUsable() { return GravlinRuntime && gravlin_variables_enumerateded; }
bool RegRef(u32 r) { return r >= 1024 && r <= kRegLast; }

bool V01() { return S.version <= 1; }

// Word w counted from a base: 16 bits a word in the register file; in an IEC
// variable one 16-bit element, or two byte elements, a word.
u32 Ref(u32 base, u32 w) {
  if (!IecRef(base)) return base + 16 * w;
  const u32 kind = (base >> 26) & 7;
  return base + (kind == 0 ? 2 * w : w);
}

// Words of the items laid out from the start reference.
u32 RxTrigAt() { return Ref(S.start, 1); }
// Versions 0-1 use one word for each trigger set and two for the status; later ones use two and
// three, so the entries begin at word 7 or word 10.
u32 TxTrigAt() { return Ref(S.start, V01() ? 2 : 3); }
u32 StatusAt() { return Ref(S.start, V01() ? 3 : 5); }
u32 RxCountAt() { return Ref(S.start, V01() ? 5 : 8); }
u32 TxCountAt() { return Ref(S.start, V01() ? 6 : 9); }
u32 EntrySize() { return S.version >= 3 ? 6 : (S.version == 2 ? 10 : 6); }  // words
// Word w of entry i (receive entries first).
u32 EntryWord(bool tx, u32 i, u32 w) {
  if (S.version >= 3) return Ref(tx ? S.txTable : S.rxTable, 6 * i + w);
  // Transmit entries are placed by the configured receive count, not the one in the register, so a
  // program changing that register does not shift them. In version 2 with 3 receive entries, word
  // 4 of transmit entry 1 is word 10 + 10 * 4 + 4 = 54.
  const u32 index = tx ? S.rxCountCfg + i : i;
  return Ref(S.start, (V01() ? 7 : 10) + EntrySize() * index + w);
}
// The word after `at` (the next word of a multi-word item).
u32 NextWord(u32 at) { return IecRef(at) ? at + (((at >> 26) & 7) == 0 ? 2 : 1) : at + 16; }

u16 RegW(u32 at) {
  u8 b[2] = {};
  J1939GetData(b, 16, at);
  return Get16(b);
}
void PutW(u32 at, u16 v) {
  const u8 b[2] = {static_cast<u8>(v), static_cast<u8>(v >> 8)};
  J1939SetData(b, 16, at);
}

void WriteStatus() {
  u32 at = StatusAt();
  for (u32 w = 0; w < (V01() ? 2u : 3u); ++w, at = NextWord(at)) PutW(at, static_cast<u16>(S.status >> (16 * w)));
}

void CanBits() {
  const u8 st = _Can_Status(kPort);
  auto flag = [&](bool on, u64 bit) { S.status = on ? S.status | bit : S.status & ~bit; };
  flag(st & 0x0C, 1u << 10);
  flag(st & 0x80, 1u << 9);
  flag(st & 0x30, 1u << 8);
}

bool DataRangeOk(u32 addr, u32 len) {
  if (IecRef(addr)) return IecUsable();
  return RegRef(addr) && addr + 16ull * len <= kRegLast + 1ull;
}

// Loads the scan tables from the registers; false when they are not valid.
bool Load() {
  S.status &= ~u64{0xE};
  u32 nr = RegW(RxCountAt()), nt = RegW(TxCountAt());
  const u32 limit = V01() ? 15 : 32;
  // Too many entries of either kind empties both tables but still counts as loaded: the function
  // runs with nothing to do and the status shows why.
  if (nr > limit || nt > limit) {
    S.status |= J1939_ST_COUNT;
    nr = nt = 0;
  }
  const u32 now = g_tick();
  for (u32 k = 0; k < 2; ++k) {
    const bool tx = k == 1;
    const u32 n = tx ? nt : nr;
    for (u32 i = 0; i < n; ++i) {
      Pdu& p = tx ? S.tx[i] : S.rx[i];
      std::memset(&p, 0, sizeof p);
      const u16 w0 = RegW(EntryWord(tx, i, 0));
      p.pgn = RegW(EntryWord(tx, i, 1));
      p.prio = static_cast<u8>(RegW(EntryWord(tx, i, 2)));
      // The whole word is kept for the range check, because p.prio is cut to a byte, where 263
      // would pass as 7.
      const u16 prio = RegW(EntryWord(tx, i, 2));
      p.len = RegW(EntryWord(tx, i, 3));
      p.period = RegW(EntryWord(tx, i, 4)) * 10u;
      if (V01()) {
        p.reg = RegW(EntryWord(tx, i, 5));
        // Versions 0-1 name a 1-based register: 101 gives 32768 + 16 * 100 = 34368. Number 0 is
        // refused below.
        p.data = 32768u + 16u * (p.reg ? p.reg - 1u : 0u);
      } else if (S.version == 2) {
        p.data = RegW(EntryWord(tx, i, 6)) | static_cast<u32>(RegW(EntryWord(tx, i, 7))) << 16;
        p.flags = static_cast<u8>(RegW(EntryWord(tx, i, 8)));
      } else {
        // From version 3 the data reference comes from the token CopyTables kept. An entry beyond
        // the configured count has token 0, which DataRangeOk refuses.
        p.data = tx ? S.txTok[i] : S.rxTok[i];
        p.flags = static_cast<u8>(RegW(EntryWord(tx, i, 5)));
      }
      // A receive entry's word 0 holds the sender to accept in its high byte (0xFF takes any) and
      // the own address in its low byte; a transmit entry holds just the own address.
      p.addr = static_cast<u8>(tx ? w0 : w0 >> 8);
      const u8 own = static_cast<u8>(w0);
      bool ok = prio <= 7 && DataRangeOk(p.data, (p.len + 1) / 2);
      if (tx) ok = ok && w0 <= 255 && p.len <= 8;
      // A receive entry holds at most what one transfer can carry.
      else ok = ok && p.len <= 255;
      if (V01() && !p.reg) ok = false;
      if (!ok) {
        S.status |= tx ? J1939_ST_TX_ENTRY : J1939_ST_RX_ENTRY;
        return false;
      }
      // Priority 6, group 0xFECA and own address 0x21 give 0x18FECA21. A receive entry uses only
      // the low byte, as the source of its request.
      p.id = static_cast<u32>(prio) << 26 | static_cast<u32>(p.pgn) << 8 | own;
      p.last = now;
      p.state = 0;
    }
  }
  S.rxCount = static_cast<u8>(nr);
  S.txCount = static_cast<u8>(nt);
  return true;
}

u32 TrigBits(u32 at) {
  const u32 lo = RegW(at);
  return V01() ? lo : lo | static_cast<u32>(RegW(NextWord(at))) << 16;
}
void ClearTrig(u32 at) {
  PutW(at, 0);
  if (!V01()) PutW(NextWord(at), 0);
}

void ConfigSource(const u8** d, u32* len) {
  if (g_srcSet) {
    *d = g_srcData;
    *len = g_srcLen;
    return;
  }
  *d = can2port_tbl + BLK_HDR;
  *len = Get32(can2port_tbl + 4);
  if (*len > CAN2PORT_BL_SIZE - BLK_HDR) *len = 0;
}

void WriteData(const Pdu& p, const u8* bytes, u32 n) {
  if (n) J1939SetData(bytes, n * 8, p.data);
}

void RxFrame(const CanFrame& f) {
  const u32 id = f.identifier & 0x1FFFFFFF;
  const u8 pf = static_cast<u8>(id >> 16);
  const u8 sa = static_cast<u8>(id);
  const u8 len = f.length > 8 ? 8 : f.length;
  if (pf == 0xEC) {
    if (len < 8 || f.data[0] != 0x20) return;
    const u16 pgn = Get16(f.data + 5);
    const u16 size = Get16(f.data + 1);
    for (u32 i = 0; i < S.rxCount; ++i) {
      const Pdu& p = S.rx[i];
      if (p.pgn != pgn || (p.addr != 0xFF && p.addr != sa)) continue;
      // The announcement must fit the entry, the buffer and its own packet count.
      const u8 packets = f.data[3];
      if (size >= 1 && size <= p.len && size <= sizeof S.bam.buf && packets == (size + 6) / 7) {
        // With one buffer, a fitting announcement replaces a transfer still running.
        S.bam = Bam{};
        S.bam.active = true;
        S.bam.entry = static_cast<u8>(i);
        S.bam.packets = packets;
        S.bam.size = size;
        S.bam.source = sa;
      }
      return;
    }
    return;
  }
  if (pf == 0xEB) {
    Bam& b = S.bam;
    if (!b.active || sa != b.source || len < 2) return;
    const u8 seq = f.data[0];
    // Packets count from 1 and have to come in order. A gap or a repeat drops the whole transfer,
    // and none of it reaches the registers, because data is written only after the last packet.
    if (seq != static_cast<u8>(b.seq + 1) || seq > b.packets) {
      S.status |= J1939_ST_BAM;
      b.active = false;
      return;
    }
    b.seq = seq;
    // Packets before the last carry 7 bytes and the last the rest: 20 bytes in 3 packets leave 20
    // - 14 = 6.
    const u32 n = seq < b.packets ? 7u : static_cast<u32>(b.size - 7u * (b.packets - 1u));
    if (b.got + n > b.size || n > 7) {
      S.status |= J1939_ST_BAM;
      b.active = false;
      return;
    }
    std::memcpy(b.buf + b.got, f.data + 1, n);
    b.got = static_cast<u16>(b.got + n);
    if (seq == b.packets) {
      WriteData(S.rx[b.entry], b.buf, b.size);
      S.status &= ~J1939_ST_BAM;
      b.active = false;
    }
    return;
  }
  const u16 pgn = static_cast<u16>(id >> 8);
  for (u32 i = 0; i < S.rxCount; ++i) {
    Pdu& p = S.rx[i];
    if (p.pgn != pgn || (p.addr != 0xFF && p.addr != sa)) continue;
    const u32 want = p.len & 0x1F;
    if (len < want) {
      S.status |= J1939_ST_SHORT;
      return;
    }
    WriteData(p, f.data, want > 8 ? 8 : want);
    if (p.state == 2) S.status &= ~J1939_ST_NO_ANSWER;
    p.state = 0;
    // Receive bits start at bit 16, so entry 3 sets bit 19; the program clears them through
    // J1939_Trigger.
    S.status |= u64{1} << (16 + i);
    S.status &= ~J1939_ST_SHORT;
    return;
  }
}

// Checks the tables of the block and copies them into their registers; false
// (and unconfigured) when they do not hold together.
bool CopyTables() {
  const u8* d = S.cfg;
  const u32 len = S.cfgLen;
  // Cleared before the checks, so a block refused here is not tried again each scan.
  S.pending = false;
  const bool iecStart = IecRef(S.start) && IecUsable() && ((S.start >> 26) & 7) <= 1;
  if (!(RegRef(S.start) || iecStart) || S.tableOfs >= len) {
    S.configured = false;
    return false;
  }
  const u32 limit = V01() ? 15 : 32;
  if (S.rxCountCfg > limit || S.txCountCfg > limit) {
    S.configured = false;
    return false;
  }
  const u32 entryBytes = V01() ? 12 : 20;
  const u32 total = S.rxCountCfg + S.txCountCfg;
  if (static_cast<u64>(S.tableOfs) + static_cast<u64>(entryBytes) * total > len) {
    S.configured = false;  // the tables must lie inside the block
    return false;
  }
  PutW(RxCountAt(), S.rxCountCfg);
  PutW(TxCountAt(), S.txCountCfg);
  for (u32 k = 0; k < total; ++k) {
    const bool tx = k >= S.rxCountCfg;
    const u32 i = tx ? k - S.rxCountCfg : k;
    const u8* e = d + S.tableOfs + entryBytes * k;
    if (S.version >= 3) {
      // A version 3 entry takes 20 bytes in the block but 6 words in the registers: bytes 0-9,
      // then the flags from byte 16. The data reference at byte 12 goes to the tokens.
      for (u32 w = 0; w < 5; ++w) PutW(EntryWord(tx, i, w), Get16(e + 2 * w));
      PutW(EntryWord(tx, i, 5), Get16(e + 16));
      (tx ? S.txTok : S.rxTok)[i] = Get32(e + 12);
    } else {
      for (u32 w = 0; w < entryBytes / 2; ++w) PutW(EntryWord(tx, i, w), Get16(e + 2 * w));
      if (S.version == 2) {
        const u32 addr = Get32(e + 12);
        // Word 5 gets the address as a 1-based register number, 34368 giving 101, or 0 below
        // 32768. Load uses the address in words 6-7 instead.
        PutW(EntryWord(tx, i, 5), static_cast<u16>(addr >= 32768 ? (addr - 32768) / 16 + 1 : 0));
      }
    }
  }
  S.status = 0;
  WriteStatus();
  return true;
}

}  // namespace

int J1939GetData(u8* dest, u32 bits, u32 ref) {
  if (IecRef(ref)) return IecUsable() ? PlcReg_Get(dest, ref, bits) : 0;
  if (!RegRef(ref)) return 0;
  return PlcReg_Get(dest, ref, bits);
}

int J1939SetData(const u8* src, u32 bits, u32 ref) {
  if (IecRef(ref)) return IecUsable() ? PlcReg_Set(ref, src, bits) : 0;
  if (!RegRef(ref)) return 0;
  return PlcReg_Set(ref, src, bits);
}

bool J1939_ConfigWhole(const u8* d, u32 len, char* why, u32 whySize) {
  if (len <= 36) {
    std::snprintf(why, whySize, "read as J1939, its %u bytes are fewer than the 37 of its header (cut short)", len);
    return false;
  }
  const bool classic = Get32(d) <= 1;
  // These limits and entry sizes repeat those in CopyTables, so a change has to be made in both.
  const u32 limit = classic ? 15 : 32, entryBytes = classic ? 12 : 20;
  const u32 rx = Get16(d + 8), tx = Get16(d + 10), table = Get32(d + 12);
  if (rx > limit || tx > limit) {
    std::snprintf(why, whySize, "read as J1939, it counts %u receive and %u transmit entries, more than the %u its layout takes",
                  rx, tx, limit);
    return false;
  }
  // Three entries of 12 bytes at byte 37 need 37 + 36 = 73 bytes. An offset at the very end is
  // refused even with no entries, as in CopyTables.
  if (table < len && static_cast<u64>(table) + static_cast<u64>(entryBytes) * (rx + tx) <= len) return true;
  std::snprintf(why, whySize,
                "read as J1939, its %u entries of %u bytes at byte %u lie outside its %u bytes (cut short or damaged)",
                rx + tx, entryBytes, table, len);
  return false;
}

void J1939_2Init(const NetSetup* setup) {
  S = State{};
  const u8* d = nullptr;
  u32 len = 0;
  ConfigSource(&d, &len);
  S.cfg = d;
  S.cfgLen = len;
  if (len <= 36) return;
  S.version = Get32(d);
  S.start = Get32(d + 4);
  S.rxCountCfg = Get16(d + 8);
  S.txCountCfg = Get16(d + 10);
  S.tableOfs = Get32(d + 12);
  S.rxTable = Get32(d + 28);
  S.txTable = Get32(d + 32);
  S.configured = true;
  u8 rate = S.version >= 1 ? d[24] : 1;
  if (rate > 4) rate = 1;
  S.init[4] = static_cast<u8>(setup->hundred);
  S.init[5] = static_cast<u8>(setup->hundred >> 8);
  S.init[6] = rate;
  S.init[7] = setup->two;
  S.init[8] = setup->third;
  S.init[9] = 5;  // 29-bit identifiers
  // A start reference naming an IEC variable lays the words out in its 16-bit (or
  // byte) elements. Before the application's variables are bound the tables wait:
  // the first scan that finds them bound copies them.
  if (IecRef(S.start) && ((S.start >> 26) & 7) <= 1 && !IecUsable()) {
    S.pending = true;
    _Can_Init(kPort, S.init);
    return;
  }
  if (!CopyTables()) return;
  _Can_Init(kPort, S.init);
}

// Returns 1 when the caller may go on. Whichever step runs first reads and clears both trigger
// sets, so a transmit trigger found by J1939_2Rx waits as state 1 for J1939_2Tx. A trigger for an
// entry that is not idle is dropped.
int J1939_Trigger() {
  if (!S.configured) return 0;
  if (S.pending && (!IecUsable() || !CopyTables())) return 0;
  if (SR_Get(5) != 2) {
    // Forgetting the start makes the next enabled pass load the tables again, which is also how
    // edited registers take effect.
    S.started = false;
    return 0;
  }
  const u16 word0 = RegW(Ref(S.start, 0));
  if (!(word0 & 1)) {
    S.status |= J1939_ST_STOPPED;
    S.started = false;
    CanBits();
    WriteStatus();
    return 0;
  }
  if (!S.started) {
    // A failed load leaves started false, so it is tried again on each enabled call until the
    // registers are valid.
    if (!Load()) {
      S.status |= J1939_ST_STOPPED;
      CanBits();
      WriteStatus();
      return 0;
    }
    S.started = true;
  }
  const u32 rxTrig = TrigBits(RxTrigAt());
  for (u32 i = 0; i < S.rxCount; ++i)
    if ((rxTrig >> i & 1) && S.rx[i].state == 0) S.rx[i].state = 1;
  // Versions 0-1 have at most 15 entries, so trigger bit 15 is free to clear the receive bits.
  // Later versions use bit 1 of word 0, which is then reset.
  if (V01() ? (rxTrig & 0x8000) : false) S.status &= ~u64{0xFFFF0000};
  if (!V01() && (word0 & 2)) {
    S.status &= ~(u64{0xFFFFFFFF} << 16);
    PutW(Ref(S.start, 0), static_cast<u16>(RegW(Ref(S.start, 0)) & ~2u));
  }
  ClearTrig(RxTrigAt());
  const u32 txTrig = TrigBits(TxTrigAt());
  for (u32 i = 0; i < S.txCount; ++i)
    if ((txTrig >> i & 1) && S.tx[i].state == 0) S.tx[i].state = 1;
  ClearTrig(TxTrigAt());
  const u32 now = g_tick();
  for (u32 k = 0; k < 2; ++k) {
    Pdu* t = k ? S.tx : S.rx;
    const u32 n = k ? S.txCount : S.rxCount;
    for (u32 i = 0; i < n; ++i) {
      Pdu& p = t[i];
      if (p.state != 0 || !p.period) continue;
      if (!V01() && !(p.flags & 2)) continue;
      if (now - p.last >= p.period) p.state = 1;
    }
  }
  CanBits();
  S.status &= ~J1939_ST_STOPPED;
  WriteStatus();
  return 1;
}

void J1939_2Rx() {
  if (!J1939_Trigger()) return;
  const u32 now = g_tick();
  for (u32 i = 0; i < S.rxCount; ++i) {
    Pdu& p = S.rx[i];
    if (p.state == 2 && now - p.last >= kRequestTimeout) {
      p.state = 1;
      S.status |= J1939_ST_NO_ANSWER;
    }
  }
  for (u32 i = 0; i < S.rxCount; ++i) {
    Pdu& p = S.rx[i];
    if (p.state != 1) continue;
    CanFrame* f = _Can_CheckTx(kPort) ? _Can_NextTx(kPort) : nullptr;
    if (!f) {
      S.status |= J1939_ST_NO_SLOT;
      break;
    }
    std::memset(f, 0, sizeof *f);
    // Own address 0x21 asking all nodes (0xFF) gives 0x00EAFF21; the wanted group goes in the
    // data, low byte first.
    f->identifier = 0xEAu << 16 | static_cast<u32>(p.addr) << 8 | (p.id & 0xFF);
    f->length = 3;
    f->data[0] = static_cast<u8>(p.pgn);
    f->data[1] = static_cast<u8>(p.pgn >> 8);
    _Can_PutTx(kPort, f);
    p.state = 2;
    p.last = now;
    S.status &= ~J1939_ST_NO_SLOT;
    // One request a call, so several due entries go out over successive scans.
    break;
  }
  while (_Can_CheckRx(kPort)) {
    const CanFrame* f = _Can_GetRx(kPort);
    if (!f) break;
    const CanFrame copy = *f;
    _Can_NextRx(kPort);
    RxFrame(copy);
  }
  WriteStatus();
}

void J1939_2Tx() {
  if (!J1939_Trigger()) return;
  const u32 now = g_tick();
  for (u32 i = 0; i < S.txCount; ++i) {
    Pdu& p = S.tx[i];
    if (p.state != 1) continue;
    CanFrame* f = _Can_CheckTx(kPort) ? _Can_NextTx(kPort) : nullptr;
    if (!f) {
      S.status |= J1939_ST_NO_SLOT;
      continue;
    }
    std::memset(f, 0, sizeof *f);
    f->identifier = p.id;
    f->length = static_cast<u8>(p.len);
    if (p.len) J1939GetData(f->data, p.len * 8u, p.data);
    _Can_PutTx(kPort, f);
    // The period runs from the actual send, so waiting for a free slot delays later sends too.
    p.last = now;
    p.state = 0;
    S.status &= ~J1939_ST_NO_SLOT;
  }
  WriteStatus();
}

u64 J1939_Status() { return S.status; }
int J1939_Configured() { return S.configured ? 1 : 0; }
void J1939_SetConfigSource(const u8* data, u32 length) {
  g_srcSet = data != nullptr;
  g_srcData = data;
  g_srcLen = length;
}
void J1939_SetTickSource(u32 (*tick)()) { g_tick = tick ? tick : FPGA_GetFrt; }
void J1939_ResetForTest() { S = State{}; }
