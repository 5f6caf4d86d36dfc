// CANopen start, receive and transmit passes, status block, object dictionary
// and the bridge between dictionary entries and registers or IEC variables.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "can/canopen/co_int.h"
#include "can/talkthrough.h"
#include "core/main.h"
#include "core/nvram.h"
#include "core/plc_regs.h"
#include "iec/library/gravlin_bind.h"
#include "ladder/logic.h"
#include "platform/fpga.h"
#include "platform/system.h"
#include "platform/touch.h"

u8 CANOpen2_dwnld = 0;

namespace co {

// Shared by the receive, transmit and object dictionary code. CANOpen2Init and
// CANOpen_ResetForTest clear it with memset, so it must stay plain data, without constructors or
// virtual functions.
State S;

namespace {
// The tick source and the reset action are pointers so that CANOpen_SetTickSource and
// CANOpen_SetResetHook can swap them. Passing null there puts these defaults back.
u32 (*g_tick)() = FPGA_GetFrt;
void WarmReset() { SYS_WarmReset("asked by a CANopen node reset"); }
void (*g_reset)() = WarmReset;
const u8* g_srcData = nullptr;
u32 g_srcLen = 0;
u16 g_srcCrc = 0;
bool g_srcSet = false;

constexpr u32 kVendorId = 0x00000321;
constexpr char kVersion[] = "15.76 08-Jan-2026";

// The configuration block as it stands: data, length, checksum word.
void ConfigSource(const u8** data, u32* len, u16* crc) {
  // An override set through CANOpen_SetConfigSource is handed over as given; the length limit
  // below applies only to can2port_tbl. Either way the caller gets a pointer, not a copy, so the
  // bytes must stay in place while S.cfg refers to them.
  if (g_srcSet) {
    *data = g_srcData;
    *len = g_srcLen;
    *crc = g_srcCrc;
    return;
  }
  *data = can2port_tbl + BLK_HDR;
  *len = Get32(can2port_tbl + 4);
  if (*len > CAN2PORT_BL_SIZE - BLK_HDR) *len = 0;  // erased or damaged header
  *crc = Get16(can2port_tbl);
}

bool IsIecRef(u32 ref) { return (ref & 0xC0000000u) == 0xC0000000u; }

}  // namespace

u32 Now() { return g_tick(); }


// Fetches the stored checksum word afresh and computes nothing. S.cfgCrc holds the word seen at
// the last start, so the two can differ once the block has been replaced.
u16 CurrentCrc() {
  const u8* d = nullptr;
  u32 len = 0;
  u16 crc = 0;
  ConfigSource(&d, &len, &crc);
  return crc;
}

// Gives a pointer only if the whole span lies inside the block. Subtracting instead of adding ofs
// and len keeps a huge value from wrapping: with cfgLen 116, offset 96 and length 8 pass because 8
// <= 20, while offset 0xFFFFFFF0 fails the second test.
const u8* CfgAt(u32 ofs, u32 len) {
  if (!S.cfg || ofs > S.cfgLen || len > S.cfgLen - ofs) return nullptr;
  return S.cfg + ofs;
}

// `n` records of `size` bytes at the offset in the u32 at `field`: inside `len`.
static bool TableInside(const u8* d, u32 len, u32 field, u64 n, u32 size) {
  // The sum is done in 64 bits, so a damaged offset cannot wrap back into range. An empty table
  // passes whatever its offset says. The caller must already know that the four bytes at `field`
  // exist.
  return n == 0 || static_cast<u64>(Get32(d + field)) + n * size <= len;
}

// Finds the 56-byte record of network list entry i, with 0 meaning there is none. For a list at
// 200, entry 2 starts at 312 and needs a block of at least 368 bytes.
u32 SlaveCfgOfs(u32 i) {
  const u8* p = CfgAt(20, 4);
  if (!p) return 0;
  const u32 ofs = Get32(p) + 56 * i;
  return CfgAt(ofs, 56) ? ofs : 0;
}

// Queues one frame without waiting. On false nothing was queued and CO_ST_TX_FULL stays set until
// a later send succeeds, so the caller has to try again itself.
bool Send(u32 id, const u8* data, u8 len, bool remote) {
  if (!_Can_CheckTx(kPort)) {
    S.status |= CO_ST_TX_FULL;
    return false;
  }
  CanFrame* f = _Can_NextTx(kPort);
  if (!f) {
    S.status |= CO_ST_TX_FULL;
    return false;
  }
  // Clears the whole slot first, so unused data bytes and fields not set here go out as zero. With
  // null `data` the frame still carries `len` as its length.
  std::memset(f, 0, sizeof *f);
  f->identifier = id;
  f->remote = remote ? 1 : 0;
  f->length = len;
  if (data && len) std::memcpy(f->data, data, len > 8 ? 8 : len);
  _Can_PutTx(kPort, f);
  S.status &= ~CO_ST_TX_FULL;
  return true;
}

// Writes two 32-bit words, S.status and then S.errPdo. Register references count bits, so the
// second word is 32 further on; in IEC form it is 2 further on. A zero statusReg means no block is
// wanted.
void StatusBlock() {
  if (!S.statusReg) return;
  u8 b[4];
  Put32(b, S.status);
  bool ok = PlcReg_Set(S.statusReg, b, 32) != 0;
  Put32(b, S.errPdo);
  // The call stands before `&& ok` so that the second word is written even when the first failed.
  // CO_ST_STATUS_WRITE changes after both writes, so the registers show it from the next pass on.
  ok = PlcReg_Set(S.iec ? S.statusReg + 2 : S.statusReg + 32, b, 32) != 0 && ok;
  if (ok) S.status &= ~CO_ST_STATUS_WRITE;
  else S.status |= CO_ST_STATUS_WRITE;
}

// Each entry takes 16 bits behind the two words of StatusBlock, status byte first and node second.
// In register form entry 3 lies 64 + 48 = 112 bits past statusReg.
void WriteEntryStatus(u32 i) {
  if (!S.statusReg || i >= 127) return;
  u8 b[2] = {S.entries[i].status, S.entries[i].node};
  PlcReg_Set(S.iec ? S.statusReg + 4 + i : S.statusReg + 64 + 16 * i, b, 16);
}

// Rebuilds the port setting from S.init into a local, because CANOpen2Init wipes S before it uses
// its argument. S.nodeIdFlag survives that wipe, so the baud code already in force is kept and not
// taken from the block again.
void Restart() {
  NetSetup s{};
  s.hundred = Get16(S.init + 4);
  s.baud = S.init[6];
  s.two = S.init[7];
  s.third = S.init[8];
  s.protocol = S.init[9];
  CANOpen2Init(&s);
}

}  // namespace co

using namespace co;

bool CANOpen_ConfigWhole(const u8* d, u32 len, char* why, u32 whySize) {
  auto fail = [&](const char* what) {
    std::snprintf(why, whySize, "read as CANopen, %s lies outside its %u bytes (cut short or damaged)", what, len);
    return false;
  };
  // Has to come first: the checks below read header fields at fixed offsets without testing each
  // one.
  if (len < 116) {
    std::snprintf(why, whySize, "read as CANopen, its %u bytes are fewer than the 116 of its record (cut short)", len);
    return false;
  }
  // A count of 128 or more is taken as an empty list, as CANOpen2Init does, so both judge the same
  // block alike.
  const u32 nodes = d[19] >= 128 ? 0 : d[19];
  const bool master = d[35] & 1;
  if (!TableInside(d, len, 20, nodes, master ? 56 : 4)) return fail("its network list");
  // The client-SDO records are 12 bytes apart; the last is read for its first 8.
  if (master && nodes && static_cast<u64>(Get32(d + 44)) + 12ull * (nodes - 1) + 8 > len)
    return fail("its client-SDO table");
  const u32 servers = d[33] >= 128 ? 0 : d[33];
  if (!TableInside(d, len, 40, servers, 12)) return fail("its server-SDO table");
  const u32 nt = Get16(d + 48), nr = Get16(d + 50);
  // Checked before the tables because these counts bound the loops over the count bytes below.
  if (nt > kMaxPdo || nr > kMaxPdo) {
    std::snprintf(why, whySize, "read as CANopen, it counts %u TPDOs and %u RPDOs, more than the %u each takes", nt,
                  nr, kMaxPdo);
    return false;
  }
  // A status register naming an IEC variable lays the TPDO records and mapping entries
  // out in their IEC form.
  const bool iec = IsIecRef(Get32(d + 84));
  if (!TableInside(d, len, 52, nt, 1) || !TableInside(d, len, 60, nt, 4) || !TableInside(d, len, 68, nt, iec ? 12 : 8))
    return fail("a TPDO's count, COB-ID or communication record");
  if (!TableInside(d, len, 56, nr, 1) || !TableInside(d, len, 64, nr, 4) || !TableInside(d, len, 72, nr, 8))
    return fail("an RPDO's count, COB-ID or communication record");
  // Each PDO has one count byte, and their sum is the number of mapping entries. Counts of 2, 0
  // and 3 make 5 entries, 20 bytes in register form or 40 in IEC form. Reading d[counts + i]
  // relies on the count tables having passed the checks above.
  for (int tx = 1; tx >= 0; --tx) {
    u64 mapped = 0;
    const u32 n = tx ? nt : nr, counts = Get32(d + (tx ? 52 : 56));
    for (u32 i = 0; i < n; ++i) mapped += d[counts + i];
    if (!TableInside(d, len, tx ? 76 : 80, mapped, iec ? 8 : 4))
      return fail(tx ? "a TPDO's mapping entries" : "an RPDO's mapping entries");
  }
  return true;
}

// ---------------------------------------------------------------------------
// Start.

void CANOpen2Init(const NetSetup* setup) {
  // These two flags must outlive the memset. Losing nodeIdFlag would make every restart take the
  // baud code from the block again.
  const u8 nodeIdFlag = S.nodeIdFlag;
  const u8 dl = S.downloadSeen;
  // Keep the host queue across a restart: the programming link may be reading it.
  u8 que[kHostQue];
  std::memcpy(que, S.hostQue, sizeof que);
  const u16 wr = S.hostWr, rd = S.hostRd;
  std::memset(&S, 0, sizeof S);
  std::memcpy(S.hostQue, que, sizeof que);
  S.hostWr = wr;
  S.hostRd = rd;
  S.nodeIdFlag = nodeIdFlag;
  S.downloadSeen = dl;
  S.running = true;
  ConfigSource(&S.cfg, &S.cfgLen, &S.cfgCrc);
  // Null when the block is shorter than 116 bytes. Past the check below, `c` is known to cover
  // each header offset read here.
  const u8* c = CfgAt(0, 116);
  // 1. Node ID.
  S.nodeId = c ? c[1] : 0;
  // 2. Port setting.
  S.init[4] = static_cast<u8>(setup->hundred);
  // Low byte first, high byte second: Restart reads the pair back with Get16.
  S.init[5] = static_cast<u8>(setup->hundred >> 8);
  S.init[6] = setup->baud;
  S.init[7] = setup->two;
  S.init[8] = setup->third;
  S.init[9] = static_cast<u8>(setup->protocol ? setup->protocol : 3);
  // The first start that finds a configuration block takes its baud code from there; later starts
  // use what the caller passes in.
  if (!S.nodeIdFlag && c) {
    S.init[6] = c[0];
    S.nodeIdFlag = 1;
  }
  S.crcVal = S.cfgCrc;
  // Set ahead of the node ID check so that a refused configuration can still be reported through
  // StatusBlock. Without a block it stays 0 and nothing is written.
  if (c) S.statusReg = Get32(c + 84);
  if (!c || S.nodeId < 1 || S.nodeId > 127) {
    // S.cfg keeps its value here, so with a block present CANOpen2TxMsg still calls DownloadHold
    // and a new configuration can bring the service back.
    S.status = CO_ST_CONFIG;
    S.running = false;
    StatusBlock();
    return;
  }
  // 3. Address form, status and start registers.
  S.statusReg = Get32(c + 84);
  S.startReg = Get32(c + 36);
  // IEC form needs the runtime, its enumerated variables and a reference with both top bits set.
  // Failing one of them, the references are treated as register bit addresses.
  S.iec = GravlinRuntime && gravlin_variables_enumerateded && IsIecRef(S.statusReg);
  if (S.iec) {
    S.iecFlags = Get32(c + 112);
    S.iecBase = Get32(c + 108);
  }
  S.startup = c[35];
  // 4. The main loop's time-slice timer is disarmed (the loop arms it again when due).
  Main_DisarmSliceTimer();
  // 5. The port.
  _Can_Init(kPort, S.init);
  // Drops frames received before this start, so that they are not handled under the new
  // configuration.
  _Can_FlushRx(kPort);
  // 6. Role.
  S.master = S.startup & 1;
  // The condition groups as (master or bit 2) ? pre-operational : operational. A startup byte of 0
  // therefore goes straight to operational without waiting for an NMT command.
  S.nmtState = S.master || (S.startup & 4) ? CO_PREOP : CO_OPERATIONAL;
  // 7. Network list.
  S.nodeCount = c[19] >= 128 ? 0 : c[19];
  // A node that is not master consumes heartbeats whenever its list has entries. A master does so
  // only with startup bit 0x80, and otherwise uses node guarding.
  S.hbConsumer = S.nodeCount && (!S.master || (S.startup & 0x80));
  MasterInit();
  // 8, 9. Error control, SYNC, TIME, EMCY.
  ErrCtlInit();
  // 10. PDOs.
  if (!(S.status & CO_ST_CONFIG)) PdoInit();
  // 11. Server SDOs.
  SdoInit();
  // 12. Status block, boot-up.
  if (S.status & CO_ST_CONFIG) {
    S.running = false;
    StatusBlock();
    return;
  }
  StatusBlock();
  SendHeartbeat(0);
}

// ---------------------------------------------------------------------------
// Receive pass.

namespace {

void Nmt(const CanFrame& f) {
  if (f.length < 2) {
    S.status |= CO_ST_NMT_SHORT;
    return;
  }
  S.status &= ~CO_ST_NMT_SHORT;
  // Byte 0 is the command and byte 1 the addressed node, where 0 means all nodes.
  if (f.data[1] != S.nodeId && f.data[1] != 0) return;
  switch (f.data[0]) {
    case 0x01: S.nmtState = CO_OPERATIONAL; break;
    case 0x02: S.nmtState = CO_STOPPED; break;
    case 0x80: S.nmtState = CO_PREOP; break;
    case 0x81:
      TCH_BeepEnable(1);
      TCH_Beep(3);
      g_reset();
      break;
    case 0x82:
      // Lasts only until Restart clears S, after which CANOpen2Init chooses the state anew.
      S.nmtState = CO_INIT;
      Restart();
      break;
    default: break;
  }
}

// Routes one frame to the first handler that claims it, so the order of the tests is a priority.
// Moving the SDO call up would hide PDOs, for instance, since it takes whatever is left over.
void Dispatch(const CanFrame& f) {
  const u32 id = f.identifier;
  if (id == 0 && !f.remote) {
    Nmt(f);
    return;
  }
  if (id >= 0x701 && id <= 0x77F && !f.remote) {
    // Heartbeat consuming wins over guarding when a master has both. An empty frame counts as
    // state 0. If neither role applies, the frame falls through to the later tests.
    if (S.hbConsumer) {
      HbFrame(id - 0x700, f.length ? f.data[0] : 0);
      return;
    }
    if (S.master) {
      NgFrame(id - 0x700, f.length ? f.data[0] : 0);
      return;
    }
  }
  // Flag 4 means a nonzero SYNC period. Flag 8 mirrors bit 30 of object 0x1005, which makes this
  // node the producer, so it then ignores SYNC frames from the bus.
  if ((S.sync.flags & 4) && !(S.sync.flags & 8) && id == (S.sync.cobId & 0x1FFFFFFF) && !f.remote) {
    CANOpenSyncHdl(0);
    return;
  }
  if (f.remote) {
    // Guard requests are answered in any NMT state as long as bit 28 marks guarding as on; remote
    // requests for PDOs only when operational.
    if (id == 0x700u + S.nodeId && (S.guard.word & (1u << 28))) {
      GuardRequest();
    } else if (S.nmtState == CO_OPERATIONAL) {
      PdoRtr(id);
    }
    return;
  }
  if (S.timeOn && id == (S.time.cobId & 0x1FFFFFFF)) {
    TimeRx(f);
    return;
  }
  // A stopped node handles nothing beyond this point. SDOs work in both remaining states, RPDOs
  // only in operational.
  if (S.nmtState != CO_OPERATIONAL && S.nmtState != CO_PREOP) return;
  if (S.nmtState == CO_OPERATIONAL) {
    for (u32 i = 0; i < S.rpdoCount; ++i) {
      // Bit 31 of a COB-ID marks the PDO as disabled. The loop only finds out whether the ID is in
      // use: PdoRxFrame is called once per frame, even if several RPDOs share that ID.
      if (!(S.rpdo[i].cobId & 0x80000000u) && (S.rpdo[i].cobId & 0x1FFFFFFF) == id) {
        PdoRxFrame(f);
        return;
      }
    }
  }
  if (S.master && WatchedId(id)) return;
  // Emergency IDs of nodes 1 to 127. A frame that EmcyCapture declines still goes on to the SDO
  // code.
  if (id >= 0x81 && id <= 0xFF && EmcyCapture(f)) return;
  SdoRxFrame(f);
}

}  // namespace

void CANOpen2RxMsg() {
  if (CAN2_Talkthrough()) return;
  if (!S.running) {
    // Rewrites the status block on each pass, so the configuration error stays visible even if the
    // program overwrites the registers.
    if (S.status & CO_ST_CONFIG) StatusBlock();
    return;
  }
  if (S.hbConsumer) HbConsumer();
  else if (S.master) NgConsumer();
  // S.running is tested per frame because an NMT command may run Restart, which can leave the
  // service stopped.
  while (S.running && _Can_CheckRx(kPort)) {
    const CanFrame* p = _Can_GetRx(kPort);
    if (!p) break;
    // Copied before _Can_NextRx gives the slot up, and because Dispatch may re-initialise the port
    // while the frame is still in use.
    const CanFrame f = *p;
    _Can_NextRx(kPort);
    Dispatch(f);
    // SYNC is served after each frame, so a long receive queue does not hold it back until the
    // transmit pass.
    SyncTimer();
    SyncProduce();
  }
  const u8 st = _Can_Status(kPort);
  auto flag = [&](bool on, u32 bit) { S.status = on ? S.status | bit : S.status & ~bit; };
  // Folds three groups of port status bits into one status bit each, set or cleared anew on every
  // pass. A port status of 0x84 gives 0x800000 and 0x400000 and clears 0x200000.
  flag(st & 0x0C, 0x800000);
  flag(st & 0x80, 0x400000);
  flag(st & 0x30, 0x200000);
  // The top byte of the status word belongs to the NMT state, so flags must stay within the low 24
  // bits or they are lost here.
  S.status = (S.status & 0x00FFFFFF) | (S.nmtState & 0xFF) << 24;
  StatusBlock();
}

// ---------------------------------------------------------------------------
// Transmit pass.

void CANOpen2TxMsg() {
  if (CAN2_Talkthrough()) return;
  // A service stopped by a bad configuration still goes on while a block is present, so that
  // DownloadHold can pick up a replacement.
  if (!S.running && !S.cfg) return;
  bool skip = false;
  DownloadHold(&skip);  // may restart the service after a new configuration
  if (skip || !S.running) return;
  SdoTx();
  if (S.master) MasterPass();
  // Tested again because MasterPass may have stopped the service.
  if (!S.running) return;
  OwnErrCtl();
  SyncTimer();
  SyncProduce();
  TimeTx();
  EmcyTx();
  if (S.nmtState == CO_OPERATIONAL) PdoTx();
}

// ---------------------------------------------------------------------------
// Register bridge.

void CANOpenDWProcess(u8* bytes, u32* value, int direction) {
  // Direction 1 goes from bytes to value; any other number goes from value to bytes.
  if (direction == 1) *value = Get32(bytes);
  else Put32(bytes, *value);
}

// Collects bits lowest first, so a field may start anywhere and cross bytes. With bytes[1] = 0xA5,
// position 8 and 4 bits give 5. Bits beyond the 64 of a frame or past the 32nd are left out and
// read as 0.
u32 CANOpenGetMsgData(const u8* bytes, u32 bitPos, u32 bits) {
  u32 v = 0;
  for (u32 i = 0; i < bits && i < 32; ++i) {
    const u32 b = bitPos + i;
    if (b >= 64) break;
    if ((bytes[b / 8] >> (b % 8)) & 1) v |= 1u << i;
  }
  return v;
}

// Turns an application index and sub-index into a register reference and a width in bits.
// References count bits, so a 16-bit register sits at 16 times its number. On 0 the outputs are
// not written.
int CANOpenGetODEntry(u16 index, u8 sub, u32* ref, u8* width) {
  if (sub == 0 || sub == 255) return 0;
  const u32 s = sub;
  if (index >= 0x2000 && index <= 0x203E) {
    struct Area {
      u16 first, last;
      u8 width;
      u32 base;
      u32 step;
    };
    // The bases of two bit areas depend on the register token length in use.
    const u32 tBase = RegTokLen_16b ? 12288 : 0x10008000u, mBase = RegTokLen_16b ? 14336 : 0x1001C000u;
    const Area areas[] = {
        {0x2000, 0x2008, 1, 8192, 254},       {0x2009, 0x2011, 1, 10240, 254}, {0x2012, 0x201A, 1, tBase, 254},
        {0x201B, 0x2023, 1, mBase, 254},      {0x2024, 0x202C, 16, 1024 * 16, 254 * 16},
        {0x202D, 0x2035, 16, 1536 * 16, 254 * 16}, {0x2036, 0x2037, 1, 1536, 254},
        {0x2038, 0x2038, 1, 1792, 0},         {0x2039, 0x203D, 1, 6144, 254}, {0x203E, 0x203E, 16, 192 * 16, 0},
    };
    for (const Area& a : areas) {
      if (index < a.first || index > a.last) continue;
      // Each index covers 254 sub-indexes, so the next index continues where the last one ended.
      // For 0x2025 sub 3, k is 1 and the reference is 16 * (1024 + 254 + 2) = 20480.
      const u32 k = index - a.first;
      *width = a.width;
      *ref = a.base + a.step * k + (a.width == 1 ? s - 1 : 16 * (s - 1));
      return 1;
    }
    return 0;
  }
  static const struct {
    u16 base;
    u8 width;
  } kTypes[] = {{0xA000, 8},  {0xA040, 8},  {0xA080, 1},  {0xA0C0, 16}, {0xA100, 16}, {0xA1C0, 32},
                {0xA200, 32}, {0xA240, 32}, {0xA480, 8},  {0xA4C0, 8},  {0xA500, 1},  {0xA540, 16},
                {0xA580, 16}, {0xA640, 32}, {0xA680, 32}, {0xA6C0, 32}};
  for (const auto& t : kTypes) {
    if (index < t.base || index >= t.base + 40) continue;
    u32 k = index - t.base;
    // From 0xA480 up, offsets 1 and 3 share the registers of offsets 0 and 2: 0xA481 sub 1 gives
    // 1024, whereas 0xA001 sub 1 gives 1280.
    if (t.base >= 0xA480 && (k == 1 || k == 3)) --k;
    *width = t.width;
    switch (k) {
      case 0: *ref = 1024 + (s - 1); break;
      case 1: *ref = 1280 + (s - 1); break;
      case 2: *ref = 16 * (128 + s - 1); break;
      case 3: *ref = 16 * (160 + s - 1); break;
      // Offsets from 4 up run on from register 2048: k = 4 with sub 1 gives 1031 + 1016 + 1 =
      // 2048, and k = 5 starts at 2302.
      default: *ref = 16 * (1031 + 254 * k + s); break;
    }
    return 1;
  }
  return 0;
}

namespace {

// Limits what the bus can reach. Register references must lie from 1024 up to, but not including,
// 0x10031000. Indexes 0x2000 to 0x5FFF go both ways, 0xA480 to 0xA6FF too, and 0xA000 to 0xA47F
// can only be read. IEC references pass whatever the index.
bool BridgeAllowed(u16 index, bool write, u32 ref) {
  if (S.iec && IsIecRef(ref)) return true;
  if (ref < 1024 || ref - 1024 >= 0x10030C00u) return false;
  if (index >= 0x2000 && index <= 0x5FFF) return true;
  if (write) return index >= 0xA480 && index <= 0xA6FF;
  return index >= 0xA000 && index <= 0xA6FF;
}

u32 Bytes(u32 bits) { return bits <= 1 ? 1 : (bits + 7) / 8; }

}  // namespace

int CANOpenGetData(u8* buffer, u16 index, u32 bits, u32 ref) {
  if (bits == 0 || bits > 32 || !BridgeAllowed(index, false, ref)) return 0;
  u8 tmp[4] = {};
  // Registers are read in whole bytes, except for a single bit. 12 bits become a 16-bit read, and
  // 24 bits a 32-bit read of which 3 bytes are copied.
  const u32 n = bits == 1 ? 1 : Bytes(bits) * 8;
  if (!PlcReg_Get(tmp, ref, n == 24 ? 32 : n)) return 0;
  std::memcpy(buffer, tmp, Bytes(bits));
  return 1;
}

int CANOpenSetData(const u8* buffer, u16 index, u32 bits, u32 ref) {
  if (bits == 0 || bits > 32 || !BridgeAllowed(index, true, ref)) return 0;
  if (bits == 1) {
    const u8 v = buffer[0] & 1;
    return PlcReg_Set(ref, &v, 1) != 0;
  }
  u8 tmp[4] = {};
  const u32 n = Bytes(bits);
  if (bits % 8) {  // keep the bits of the register the object does not cover
    if (!PlcReg_Get(tmp, ref, n * 8)) return 0;
    // Replaces only the low `bits` bits of what was just read. For a 12-bit object the upper 4
    // bits of the 16-bit register go back unchanged.
    for (u32 i = 0; i < bits; ++i) {
      const u8 m = static_cast<u8>(1u << (i % 8));
      tmp[i / 8] = static_cast<u8>((buffer[i / 8] & m) ? tmp[i / 8] | m : tmp[i / 8] & ~m);
    }
  } else {
    std::memcpy(tmp, buffer, n);
  }
  return PlcReg_Set(ref, tmp, n * 8) != 0;
}

// ---------------------------------------------------------------------------
// Object dictionary.

namespace {

// Demands an exact length. The SDO abort codes tell the client whether its data was too long
// (0x06070012) or too short (0x06070013); 0 means accepted.
u32 Need(u32 n) {
  if (S.sdo.len > n) return 0x06070012;
  if (S.sdo.len < n) return 0x06070013;
  return 0;
}
// Answers share S.sdo.data with the data a client writes, so a handler must finish with W32 before
// it calls one of these.
void Answer32(u32 v) {
  Put32(S.sdo.data, v);
  S.sdo.len = 4;
}
void Answer16(u16 v) {
  Put16(S.sdo.data, v);
  S.sdo.len = 2;
}
void Answer8(u8 v) {
  S.sdo.data[0] = v;
  S.sdo.len = 1;
}
u32 W32() { return Get32(S.sdo.data); }

// Resolution of an application-area entry: register form or IEC variables.
bool Resolve(u16 index, u8 sub, u32* ref, u8* width) {
  if (!S.iec) return CANOpenGetODEntry(index, sub, ref, width) != 0;
  return IecLookup(index, sub, ref, width);
}

// The bases must match those in CANOpenGetODEntry. A type added only there is never reached, since
// CANOpenODAccess asks here first.
bool AppArea(u16 index) {
  if (index >= 0x2000 && index <= 0x203E) return true;
  static const u16 kBases[] = {0xA000, 0xA040, 0xA080, 0xA0C0, 0xA100, 0xA1C0, 0xA200, 0xA240,
                               0xA480, 0xA4C0, 0xA500, 0xA540, 0xA580, 0xA640, 0xA680, 0xA6C0};
  for (u16 b : kBases)
    if (index >= b && index < b + 40) return true;
  return false;
}

u32 AppAccess(bool read, u16 index, u8 sub) {
  if (sub == 0) {
    if (!read) return 0x06010002;
    Answer8(254);
    return 0;
  }
  // Refusals depend on direction here: 0x06010000 (unsupported access) for a read, 0x06010002
  // (read-only object) for a write.
  if (sub == 255) return read ? 0x06010000 : 0x06010002;
  u32 ref = 0;
  u8 width = 0;
  if (!Resolve(index, sub, &ref, &width)) return read ? 0x06010000 : 0x06010002;
  // A one-bit object travels as a full byte, so a client has to write exactly one byte to it.
  const u32 n = Bytes(width);
  if (read) {
    u8 b[4] = {};
    if (!CANOpenGetData(b, index, width, ref)) return 0x06010000;
    std::memcpy(S.sdo.data, b, n);
    S.sdo.len = static_cast<u16>(n);
    return 0;
  }
  if (const u32 e = Need(n)) return e;
  if (!CANOpenSetData(S.sdo.data, index, width, ref)) return 0x06010002;
  return 0;
}

u32 HbEntry(bool read, u8 sub) {
  if (sub == 0) {
    if (!read) return 0x06010002;
    Answer8(S.nodeCount);
    return 0;
  }
  if (sub >= 128) return 0x06010000;
  // Sub-indexes 1 to 127 map to entries 0 to 126.
  Entry& e = S.entries[sub - 1];
  // A read gives the time only (the low half); the node is known from the write.
  if (read) {
    Answer16(static_cast<u16>(e.time));
    return 0;
  }
  if (const u32 err = Need(4)) return err;
  const u32 v = W32();
  // nodeCount counts entries with a nonzero value, so it moves only when an entry turns from zero
  // to nonzero or back. A new entry is stamped with the present tick, so that its time does not
  // run from an old stamp.
  if (v && !e.time) {
    if (S.nodeCount < 127) ++S.nodeCount;
    e.stamp = Now();
    e.status = 0;
    e.lastState = 0xFE;
  } else if (!v && e.time && S.nodeCount) {
    --S.nodeCount;
  }
  // The whole word is stored, node included: 0x000503E8 is node 5 with 1000 ms, and a later read
  // returns just the 1000.
  e.time = v;
  e.node = static_cast<u8>(v >> 16);
  S.hbConsumer = S.nodeCount != 0;
  return 0;
}

u32 ServerSdo(bool read, u16 index, u8 sub) {
  const u32 n = index - 0x1200u;
  if (sub == 0) {
    if (!read) return 0x06010002;
    Answer8(2);
    return 0;
  }
  if (sub > 2) return 0x06090011;
  if (n >= S.sdo.srvCount) {
    // A write to the first free index adds a server, so the list grows without gaps. With srvCount
    // 1, 0x1201 can be written but 0x1202 is refused until 0x1201 exists. Reads never go past the
    // count.
    if (read || n != S.sdo.srvCount || n >= 127) return 0x06010000;
  }
  u32& slot = sub == 1 ? S.sdo.srvReq[n] : S.sdo.srvRsp[n];
  if (read) {
    Answer32(slot);
    return 0;
  }
  if (const u32 e = Need(4)) return e;
  // Tested before the slot is touched, so a refused ID neither changes a server nor adds one.
  if ((W32() & 0x1FFFFFFF) == 0) return 0x06040043;
  slot = W32() & 0x1FFFFFFF;
  if (n == S.sdo.srvCount) ++S.sdo.srvCount;
  return 0;
}

}  // namespace

// Serves the request held in S.sdo, with flag 2 meaning read, and returns 0 or an SDO abort code.
// Written values live in S alone, so the next CANOpen2Init replaces them with those of the
// configuration.
u32 CANOpenODAccess() {
  const bool read = S.sdo.flags & 2;
  const u16 index = S.sdo.index;
  const u8 sub = S.sdo.sub;
  auto ro8 = [&](u8 v) -> u32 {
    if (!read) return 0x06010002;
    Answer8(v);
    return 0;
  };
  auto ro32 = [&](u32 v) -> u32 {
    if (!read) return 0x06010002;
    Answer32(v);
    return 0;
  };
  switch (index) {
    case 0x1000: return ro32(0x00000195);
    case 0x1001: return ro8(S.errReg);
    case 0x1002: return ro32(S.status);
    case 0x1005:
      if (read) return Answer32(S.sync.cobId), 0u;
      if (const u32 e = Need(4)) return e;
      if ((W32() & 0x1FFFFFFF) == 0) return 0x06040043;
      S.sync.cobId = W32();
      S.sync.flags = static_cast<u8>((W32() & 0x40000000u) ? S.sync.flags | 8 : S.sync.flags & ~8);
      return 0;
    case 0x1006:
      if (read) return Answer32(S.sync.period * 100), 0u;
      if (const u32 e = Need(4)) return e;
      // The object is in microseconds and the period in steps of 100, so 10050 is kept as 100 and
      // reads back as 10000. Anything below 100 becomes 0 and clears flag 4.
      S.sync.period = W32() / 100;
      S.sync.flags = static_cast<u8>(S.sync.period ? S.sync.flags | 4 : S.sync.flags & ~4);
      S.sync.last = Now();
      return 0;
    case 0x1007:
      if (read) return Answer32(S.sync.window * 100), 0u;
      if (const u32 e = Need(4)) return e;
      S.sync.window = W32() / 100;
      return 0;
    case 0x1008: {
      if (!read) return 0x06010002;
      for (u32 i = 0; i < 3; ++i) Put16(S.sdo.data + 2 * i, SR_Get(131 + i));
      S.sdo.len = 6;
      return 0;
    }
    case 0x1009: return read ? 0x06010000 : 0x06010002;
    case 0x100A:
      if (!read) return 0x06010002;
      std::memcpy(S.sdo.data, kVersion, 5);
      S.sdo.len = 5;
      return 0;
    case 0x100C: {
      // The guard word packs the guard time into bits 0 to 19, the life factor into bits 20 to 27
      // and the enable into bit 28.
      const u32 gt = S.guard.word & 0xFFFFF;
      const u32 factor = (S.guard.word >> 20) & 0xFF;
      if (read) return Answer16(static_cast<u16>(gt / 10)), 0u;
      if (const u32 e = Need(2)) return e;
      // Milliseconds become ticks of 0.1 ms. The largest value, 65535 ms, makes 655350 ticks and
      // still fits 20 bits. A time of 100 ms with factor 3 gives 1000 ticks and a life time of
      // 3000.
      const u32 ticks = Get16(S.sdo.data) * 10u;
      S.guard.word = (S.guard.word & ~0xFFFFFu) | (ticks & 0xFFFFF);
      if (ticks) S.guard.word |= 1u << 28;
      else S.guard.word &= ~(1u << 28);
      S.guard.life = ticks * factor;
      S.guard.last = Now();
      return 0;
    }
    case 0x100D: {
      if (read) return Answer8(static_cast<u8>(S.guard.word >> 20)), 0u;
      if (const u32 e = Need(1)) return e;
      S.guard.word = (S.guard.word & ~(0xFFu << 20)) | static_cast<u32>(S.sdo.data[0]) << 20;
      // Life time is a product of both objects, so each write recomputes it and the client may set
      // them in either order.
      S.guard.life = (S.guard.word & 0xFFFFF) * S.sdo.data[0];
      return 0;
    }
    case 0x1012:
      if (read) return Answer32(S.time.cobId), 0u;
      if (const u32 e = Need(4)) return e;
      if ((W32() & 0x1FFFFFFF) == 0) return 0x06040043;
      S.time.cobId = W32();
      S.timeOn = (W32() & 0xC0000000u) != 0;
      return 0;
    case 0x1014:
      if (read) return Answer32(S.emcy.cobId), 0u;
      if (const u32 e = Need(4)) return e;
      if ((W32() & 0x1FFFFFFF) == 0) return 0x06040043;
      S.emcy.cobId = W32();
      return 0;
    case 0x1015:
      if (read) return Answer16(S.emcy.inhibit), 0u;
      if (const u32 e = Need(2)) return e;
      S.emcy.inhibit = Get16(S.sdo.data);
      return 0;
    case 0x1016: return HbEntry(read, sub);
    case 0x1017: {
      if (read) return Answer16(static_cast<u16>((S.hb.word & 0xFFFFFF) / 10)), 0u;
      if (const u32 e = Need(2)) return e;
      const u32 ticks = Get16(S.sdo.data) * 10u;
      // The low 24 bits hold the period in 0.1 ms ticks and bit 25 the enable; 1000 ms is stored
      // as 10000. Writing 0 clears the word and so turns the heartbeat off.
      S.hb.word = ticks ? (ticks & 0xFFFFFF) | (1u << 25) : 0;
      S.hb.last = Now();
      return 0;
    }
    case 0x1018:
      if (sub == 0) return ro8(2);
      if (sub == 1) return ro32(kVendorId);
      if (sub == 3) return ro32(0x00010000);
      return 0x06090011;
    case 0x1020: {
      const u8* c = CfgAt(96, 8);
      if (sub == 0) return ro8(2);
      if (sub == 1) return ro32(c ? Get32(c) : 0);
      if (sub == 2) return ro32(c ? Get32(c + 4) : 0);
      return 0x06090011;
    }
    case 0x1F52: {
      const u8* c = CfgAt(88, 8);
      if (sub == 0) return ro8(2);
      if (sub == 1) return ro32(c ? Get32(c) : 0);
      if (sub == 2) return ro32(c ? Get32(c + 4) : 0);
      return 0x06090011;
    }
    case 0x1F80: return ro8(S.startup);
    default: break;
  }
  if (index >= 0x1200 && index <= 0x127F) return ServerSdo(read, index, sub);
  if (index >= 0x1400 && index <= 0x1BFF) return PdoOD(read, index, sub);
  if (AppArea(index)) return AppAccess(read, index, sub);
  return 0x06010000;
}

// ---------------------------------------------------------------------------
// Read-outs and seams.

u32 CANOpen_Status() { return S.status; }
u8 CANOpen_State() { return static_cast<u8>(S.nmtState); }
u16 CANOpen_NodeId() { return S.nodeId; }
u8 CANOpen_EntryStatus(u32 i) { return i < 127 ? S.entries[i].status : 0; }
u8 CANOpen_EntryStep(u32 i) { return i < 127 ? S.entries[i].step : 0; }
u8 CANOpen_EntryState(u32 i) { return i < 127 ? S.entries[i].lastState : 0; }

void CANOpen_SetConfigSource(const u8* data, u32 length, u16 crc) {
  // Null data goes back to can2port_tbl. Only the pointer is kept, so the buffer must outlive its
  // use, and S.cfg follows at the next CANOpen2Init.
  g_srcSet = data != nullptr;
  g_srcData = data;
  g_srcLen = length;
  g_srcCrc = crc;
}
void CANOpen_SetTickSource(u32 (*tick)()) { g_tick = tick ? tick : FPGA_GetFrt; }
void CANOpen_SetResetHook(void (*reset)()) { g_reset = reset ? reset : WarmReset; }
void CANOpen_ResetForTest() {
  // Unlike CANOpen2Init this also drops the host queue and nodeIdFlag. The tick source, reset hook
  // and configuration override stay as they were set.
  std::memset(&S, 0, sizeof S);
  std::fill(std::begin(SDO_KernelStatus), std::end(SDO_KernelStatus), u16{0xFF});  // idle, as at power-on
  CANOpen2_dwnld = 0;
}

u32 CANOpen_HostQueueRead(u8* out, u32 room) {
  u32 n = 0;
  // Equal indexes mean an empty ring. Bytes that do not fit into `room` stay queued for the next
  // call, and the return value is the number copied.
  while (n < room && S.hostRd != S.hostWr) {
    out[n++] = S.hostQue[S.hostRd];
    S.hostRd = static_cast<u16>((S.hostRd + 1) % kHostQue);
  }
  return n;
}
