// The Zelan network on CAN port 1: frames, node table, global data, heartbeats,
// the programming link over the network, the status byte and the self-test.
#include <cstring>

#include "can/net_data.h"
#include "can/scan.h"
#include "can/zelan.h"
#include "can/vexio.h"
#include "can/zelan/net_frames.h"
#include "can/zelan/net_node.h"
#include "core/vcomm.h"
#include "platform/candrv.h"
#include "platform/fpga.h"

// Runs this controller's node on CAN port 1 on top of the shared zelan helpers, with g_node and
// the per-node records in Net_Data as common state. Link frames and addressed data from the
// receive side reach OtherFrame, which fills the host ring, routes base replies or stamps a
// heartbeat. Net_Init has to come first, since it stores the setup and installs the handlers.
// Global data is queued into Net_Data by the Que functions and sent by Net_SendPackets, which also
// advances a postponed self-test and sends nothing while the status is nonzero.
u8 Net_Data[NET_DATA_NODES][NET_DATA_REC];
u16 vexPowerCycled = 0;

namespace {

using namespace zelan;

// Declared ahead because the initialiser of g_node takes its address.
void OtherFrame(NetNode& n, u32 node, u32 type, const CanFrame& f, u32 now);

NetNode g_node{.port = 0, .data = Net_Data, .takes = 0xFF, .other = OtherFrame, .rxHandler = Net_RxHandler,
               .tick = FPGA_GetFrt};
constexpr int kPort = 0;
// An alias into g_node, so a status bit set by the shared code is seen here at once, and a status
// assigned here is seen there.
u8& NetStatus = g_node.status;
u8 g_testDeferred = 0;  // a self-test waits for the port's link

// A self-test that waited for the link runs from the scan, a step a pass: its
// waits (0.1 s, then two rounds of 20 ms a node and 0.5 s) would otherwise stop
// the scan for up to a second and a quarter. Step 0: none runs.
struct RunningTest {
  // step names the wait in progress: 1 after the empty frame, 2 after a request for an own ID, 3
  // at the end of a round. own is the offset of the ID being asked for.
  u8 step = 0, round = 0, own = 0;
  u16 start = 0, counts = 0;
} g_running;

// A mask has a bit for each word its packet carries: eight packets of four words cover all 32.
const u32 kOptimizedSet[8] = {0xF, 0xF0, 0xF00, 0xF000, 0xF0000, 0xF00000, 0xF000000, 0xF0000000};
// The legacy split has 11 packets: words 0 to 3, then nine groups of three (0x70 is words 4 to 6),
// then word 31 alone, so 4 + 27 + 1 = 32. Net_SendAQG computes the same split from the packet
// number, and the two must stay in step.
const u32 kLegacySet[11] = {0xF,      0x70,      0x380,      0x1C00,     0xE000,    0x70000,
                            0x380000, 0x1C00000, 0xE000000,  0x70000000, 0x80000000};
const u32* NetPacketSetMask = kOptimizedSet;
u32 NetQgPacketsMax = 1, NetAqgPacketsMax = 8;

// Where Net_SendPackets goes on at its next call: the own ID, then the QG and AQG packet within
// it.
u8 net_id = 0, qg_packet = 0, aqg_packet = 0;

// Programming-link receive ring: 256 bytes, holds at most 255.
struct HostRing {
  u8 data[256];
  u16 write, read;
} host_rx_que;

struct BusyStack {
  u8 node[8];
  u8 count;
} NetBusy;

u8 NodeId() { return zelan::NodeId(g_node); }
u8 OwnCount() { return zelan::OwnCount(g_node); }
bool Optimized() { return zelan::Optimized(g_node); }
u32 TickUs() { return zelan::TickUs(g_node); }
bool IsOwn(u32 node) { return zelan::IsOwn(g_node, node); }
u32 Now() { return zelan::Now(g_node); }
u32 Get32(u32 node, u32 ofs) { return zelan::Get32(g_node, node, ofs); }
void Put32(u32 node, u32 ofs, u32 v) { zelan::Put32(g_node, node, ofs, v); }
u16 Word(u32 node, u32 base, u32 i) { return LE_Get16(&Net_Data[node][base + 2 * i]); }
void SetWord(u32 node, u32 base, u32 i, u16 v) { LE_Put16(&Net_Data[node][base + 2 * i], v); }

bool Recent(u32 stamp, u32 periodMs) { return zelan::Recent(g_node, stamp, periodMs); }

CanFrame* Slot() { return _Can_NextTx(kPort); }

bool SendEmpty(u32 id, u8 remote) { return zelan::SendEmpty(kPort, id, remote); }

void RingAppend(const u8* bytes, u32 n) {
  for (u32 i = 0; i < n; ++i) {
    const u16 count = static_cast<u16>((host_rx_que.write - host_rx_que.read) & 0xFF);
    // A count of 256 would look like 0 after the & 0xFF, so the ring stops at 255 and the
    // remaining bytes are dropped.
    if (count >= 255) return;
    host_rx_que.data[host_rx_que.write & 0xFF] = bytes[i];
    host_rx_que.write = static_cast<u16>((host_rx_que.write + 1) & 0xFF);
  }
}

void LinkFrame(u32 node, u32 type, const CanFrame& f) {
  if (f.remote || f.length == 0 || f.length > 8) return;
  if (type == T_LINKREQ) {
    // A request is taken when it names our first ID or 255; further own IDs do not answer on the
    // link.
    if (f.data[0] != NodeId() && f.data[0] != 255) return;
    Vcomm_ModeSet(0, HOST_CAN, VMODE_NETHOST, static_cast<u8>(node));
    // The check comes after Vcomm_ModeSet because that call decides whether the sender gets the
    // link. If someone else holds it, the bytes are dropped and the node is noted, so that a later
    // 0x60 from Net_PutTx can be sent to it.
    if (node == Vcomm_ConnectId && Vcomm_Mode == VMODE_NETHOST)
      RingAppend(f.data + 1, f.length - 1u);
    else
      Net_PushBusy(static_cast<u8>(node));
    return;
  }
  // A reply counts as link data when it comes from the connected node and is addressed to us; its
  // first byte is the address and is not stored.
  if (node == Vcomm_ConnectId && f.data[0] == NodeId()) {
    RingAppend(f.data + 1, f.length - 1u);
    return;
  }
  // Anything else is traffic of the remote I/O bases.
  Vexio_RouteFrame(f.identifier, static_cast<u8>(node), f.data, f.length);
}

bool Refused() { return zelan::Refused(g_node); }
bool Testing() { return zelan::Testing(g_node); }

// The link's frames and the addressed heartbeats; QG and AQG the shared receive takes.
void OtherFrame(NetNode&, u32 node, u32 type, const CanFrame& f, u32 now) {
  switch (type) {
    case T_LINKREQ:
    case T_LINKREP:
      LinkFrame(node, type, f);
      break;
    case T_IG:
    case T_AIG:
      // Addressed data is not stored here, it just marks its sender as alive for Net_GetIHB.
      // Remote frames are requests and do not count.
      if (!f.remote) Put32(node, ND_IHB, now);
      break;
    default:
      break;
  }
}

}  // namespace

void Net_SetTickSource(u32 (*tick)()) { g_node.tick = tick ? tick : FPGA_GetFrt; }

void Net_ResetForTest() {
  Reset(g_node);
  g_testDeferred = 0;
  g_running = {};
  std::memset(&host_rx_que, 0, sizeof host_rx_que);
  NetBusy = {};
  net_id = qg_packet = aqg_packet = 0;
}

// ---- filter ----

int CanChkFilter(u32 identifier) { return CheckFilter(g_node, identifier) ? 1 : 0; }

void NetIdFilterInit(u32, u32) {
  static const NetNode::FilterPair pairs[4] = {{7, 0}, {7, 3}, {7, 1}, {7, 2}};
  for (u32 i = 4; i < 8; ++i) g_node.filter[i] = {0xFFFFFFFFu, 0xFFFFFFFFu};
  for (u32 i = 0; i < 4; ++i) g_node.filter[i] = pairs[i];
  if (g_node.filterMax < 3) g_node.filterMax = 3;
  _Can_SetSWFilter(kPort, CanChkFilter);
}

// ---- lifecycle ----

void Net_Init(const NetSetup* s) {
  u8 rec[16];
  SetupRecord(*s, s->nodeCount, s->option, rec);
  u8* const setup = g_node.setup;
  if (!g_node.primed) {
    NetStatus = 0;
    std::memset(setup, 0, sizeof g_node.setup);
  }
  // The first 12 bytes are compared apart from the node ID and count in bytes 12 and 13: a change
  // there needs the filter alone, without setting up the port again.
  if (std::memcmp(rec, setup, 12) != 0) {
    _Can_Init(kPort, rec);
    NetIdFilterInit(rec[12], rec[13]);
  } else if (rec[12] != setup[12] || rec[13] != setup[13]) {
    NetIdFilterInit(rec[12], rec[13]);
  }
  std::memcpy(setup, rec, sizeof rec);
  NetPacketSetMask = Optimized() ? kOptimizedSet : kLegacySet;
  NetQgPacketsMax = 1;
  NetAqgPacketsMax = Optimized() ? 8 : 11;
  // Done once: later calls with a new setup leave the link mode, the busy list and unread link
  // bytes as they are.
  if (!g_node.primed) {
    Prime(g_node, Net_TxHandler, Net_ErrorHandler);
    NetBusy.count = 0;
    Vcomm_ModeSet(0, 0, 0, rec[12]);
    Vcomm_LockSet(0);
    host_rx_que.read = host_rx_que.write;
    g_node.primed = 1;
  }
}

// Rebuilds the setup from the stored record before wiping it, since r points into that record. The
// wiped record then differs from the new one, which makes Net_Init set up the port again. primed
// stays set, so the programming link is kept.
void Net_Restart() {
  static NetSetup copy;
  const u8* r = g_node.setup;
  copy = NetSetup{nullptr, LE_Get16(r + 4), r[6], r[7], r[8], r[9], r[12], r[13], r[14]};
  NetStatus = 0;
  g_running = {};
  std::memset(g_node.setup, 0, sizeof g_node.setup);
  Net_Init(&copy);
}

void Net_ClearStats() { _Can_Data(kPort, 1); }

// ---- receive ----

void Net_RxHandler() { Receive(g_node); }

void Net_TxHandler() { TxDone(g_node); }

void Net_ErrorHandler() { zelan::ErrorStatus(kPort, &NetStatus); }

// ---- global data ----

u32 Net_ReqQG(u32 node) { return ReqQG(g_node, node); }
u32 Net_ReqAQG(u32 node) { return ReqAQG(g_node, node); }

namespace {
u32 Queue(u32 node, u32 start, const u16* words, u32 count, u32 limit, u32 base, u32 maskOfs) {
  const u32 n = count & 0x7FFF;
  // start is tested first so that limit - start cannot go below zero, and comparing n with the
  // rest avoids an overflow in start + n.
  if (!IsOwn(node) || node >= kNodes || start > limit || n > limit - start || Refused()) return 0;
  if (count & 0x8000) return 1;
  for (u32 i = 0; i < n; ++i) SetWord(node, base, start + i, words[i]);
  // The mask gathers the words queued so far, and Net_SendPackets picks packets by it: queuing
  // words 4 to 7 of AQG sets 0xF0, which selects optimized packet 1. The words are stored before
  // their bits.
  Put32(node, maskOfs, Get32(node, maskOfs) | (WordMask(n) << start));
  return 1;
}
u32 Get(u32 node, u32 start, u16* words, u32 count, u32 limit, u32 base, u32 maskOfs) {
  return GetWords(g_node, node, start, words, count, limit, base, maskOfs);
}
u32 Put(u32 id, u32 node, u32 start, const u16* words, u32 count, u32 limit, bool addressed, u32 maskOfs) {
  return PutWords(g_node, id, node, start, words, count, limit, addressed, maskOfs);
}
}  // namespace

u32 Net_QueQG(u32 node, u32 start, const u16* w, u32 count) { return Queue(node, start, w, count, 4, ND_QG, ND_QGMASK); }
u32 Net_QueAQG(u32 node, u32 start, const u16* w, u32 count) {
  return Queue(node, start, w, count, 32, ND_AQG, ND_AQGMASK);
}
u32 Net_GetQG(u32 node, u32 start, u16* w, u32 count) { return Get(node, start, w, count, 4, ND_QG, ND_QGMASK); }
u32 Net_GetAQG(u32 node, u32 start, u16* w, u32 count) { return Get(node, start, w, count, 32, ND_AQG, ND_AQGMASK); }
u32 Net_PutQG(u32 node, u32 start, const u16* w, u32 count) {
  return Put(node << 3 | T_QG, node, start, w, count, 4, false, ND_QGMASK);
}
u32 Net_PutAQG(u32 node, u32 start, const u16* w, u32 count) {
  return Put(node << 3 | T_AQG, node, start, w, count, 32, false, ND_AQGMASK);
}
u32 Net_PutIG(u32 node, u32 start, const u16* w, u32 count) {
  return Put(node << 3 | T_IG, node, start, w, count, 32, true, 0);
}
u32 Net_PutAIG(u32 node, u32 start, const u16* w, u32 count) {
  return Put(node << 3 | T_AIG, node, start, w, count, 32, true, 0);
}

// Sends words already held in Net_Data. The range test keeps the copy within w, whose size is the
// whole QG area.
u32 Net_PutQG(u32 node, u32 start, u32 count) {
  if (node >= kNodes || start >= 4 || count > 4 - start) return 0;
  u16 w[4];
  for (u32 i = 0; i < count; ++i) w[i] = Word(node, ND_QG, start + i);
  return Net_PutQG(node, start, w, count);
}
u32 Net_PutAQG(u32 node, u32 start, u32 count) {
  if (node >= kNodes || start >= 32 || count > 32 - start) return 0;
  u16 w[32];
  for (u32 i = 0; i < count; ++i) w[i] = Word(node, ND_AQG, start + i);
  return Net_PutAQG(node, start, w, count);
}

u32 Net_GetIG(u32, u32, u16*, u32) { return 0; }
u32 Net_GetAIG(u32, u32, u16*, u32) { return 0; }
u32 Net_ReqIG(u32) { return 0; }
u32 Net_ReqAIG(u32) { return 0; }

// ---- heartbeats ----

u32 Net_PutQHB(u32 node, u32 periodMs) {
  // Node 0 is let through during a test because the self-test itself sends its empty frame with
  // Net_PutQHB(0, 0).
  if (node >= kNodes || Refused() || (Testing() && node != 0)) return 0;
  if (Recent(Get32(node, ND_QHB), periodMs)) return 0;
  // The time is stored after the frame has been queued; a failed attempt leaves the old stamp, so
  // the next call may try again.
  if (!SendEmpty(node << 3 | T_QG, 0)) return 0;
  Put32(node, ND_QHB, Now());
  return 1;
}

u32 Net_GetQHB(u32 node, u32 periodMs) { return GetQHB(g_node, node, periodMs); }
u32 Net_PutIHB(u32 node, u32 periodMs) { return PutIHB(g_node, node, periodMs); }

u32 Net_GetIHB(u32 node, u32 periodMs) {
  if (node >= kNodes) return 0;
  return Recent(Get32(node, ND_IHB), periodMs) ? 1 : 0;
}

// ---- periodic sender ----

u32 Net_SendQG(u32 node, u32 k) {
  if (k >= NetQgPacketsMax || Refused()) return 0;
  return Net_PutQG(node, 0, 4);
}

u32 Net_SendAQG(u32 node, u32 k) {
  if (k >= NetAqgPacketsMax || Refused()) return 0;
  if (Optimized()) return Net_PutAQG(node, 4 * k, 4);
  if (k == 0) return Net_PutAQG(node, 0, 4);
  // Packet 1 starts at word 4 and packet 9 at word 28; packet 10 is the single word 31 below.
  if (k <= 9) return Net_PutAQG(node, 3 * k + 1, 3);
  return Net_PutAQG(node, 31, 1);
}

namespace {

void RunningWait(u32 ms) {
  // Counts are kept in 16 bits: at a tick of 100 us, 500 ms are 5000 counts. A wait longer than
  // 65535 counts would be cut short.
  g_running.counts = static_cast<u16>(ms * 1000u / TickUs());
  g_running.start = static_cast<u16>(g_node.tick());
}

bool RunningWaited() { return static_cast<u16>(static_cast<u16>(g_node.tick()) - g_running.start) >= g_running.counts; }

void RunningEnd(u8 status) {
  NetStatus = status;
  g_running.step = 0;
}

// The self-test's steps as Net_Test takes them, the receive handling of its waits
// left to the scan (Networks) and the port's service to the pass.
void RunningStep() {
  switch (g_running.step) {
    case 1:  // the empty frame went out
      if (!RunningWaited()) return;
      if ((NetStatus & NST_SENDFAIL) || (_Can_Status(kPort) & 0x01)) return RunningEnd(NST_SENDFAIL);
      g_running.round = 0;
      g_running.own = 0;
      break;
    case 2:  // a request for one of our IDs went out
      if (!RunningWaited()) return;
      if (++g_running.own < OwnCount()) break;
      RunningWait(500);
      g_running.step = 3;
      return;
    case 3:  // the round's last wait
      if (!RunningWaited()) return;
      if (NetStatus & NST_DUPLICATE) return RunningEnd(NST_DUPLICATE);
      if (++g_running.round == 2) return RunningEnd(0);
      g_running.own = 0;
      break;
    default:
      return;
  }
  Net_ReqQG(NodeId() + g_running.own);
  RunningWait(20);
  g_running.step = 2;
}

// Repeats the start of Net_Test without blocking. The status is set to untested first, which keeps
// Net_SendPackets from sending global data until RunningEnd stores the result.
void RunningBegin() {
  g_testDeferred = 0;
  NetStatus = NST_UNTESTED;
  if (_Can_Status(kPort) & 0x40) return RunningEnd(NST_PASSIVE);
  Net_PutQHB(0, 0);
  RunningWait(100);
  g_running.step = 1;
}

}  // namespace

// Sends at most n packets that have queued words and returns how many went out. The test is
// advanced before n is looked at, so a call with 0 still moves it on.
u32 Net_SendPackets(u32 n) {
  if (g_testDeferred && Can_IsInitDone(kPort)) RunningBegin();
  else if (g_running.step) RunningStep();
  if (Net_Status() != 0 || n == 0) return 0;
  // After a change of setup the remembered ID may no longer be ours, and the round then restarts
  // at the first own ID.
  if (!IsOwn(net_id)) net_id = NodeId();
  const u8 id0 = net_id, qg0 = qg_packet, aqg0 = aqg_packet;
  u32 sent = 0;
  for (;;) {
    if (qg_packet < NetQgPacketsMax) {
      if (0xFu & Get32(net_id, ND_QGMASK)) {
        // A failed send returns before the packet number moves, so the next call starts with the
        // same packet.
        if (!Net_SendQG(net_id, qg_packet)) return sent;
        ++sent;
      }
      ++qg_packet;
    } else if (aqg_packet < NetAqgPacketsMax) {
      if (NetPacketSetMask[aqg_packet] & Get32(net_id, ND_AQGMASK)) {
        if (!Net_SendAQG(net_id, aqg_packet)) return sent;
        ++sent;
      }
      ++aqg_packet;
    } else {
      net_id = static_cast<u8>(net_id + 1);
      // With own IDs 5 and 6 the step to 7 leaves the range and goes back to 5.
      if (!IsOwn(net_id)) net_id = NodeId();
      qg_packet = aqg_packet = 0;
    }
    if (sent >= n) return sent;
    // Back at the position held on entry, the call has looked at a full round; without this exit
    // it would spin when fewer than n packets are due.
    if (net_id == id0 && qg_packet == qg0 && aqg_packet == aqg0) return sent;
  }
}

// ---- programming link ----

int Net_CheckRx() { return host_rx_que.write != host_rx_que.read; }

// An empty ring also gives 0, so Net_CheckRx has to be asked first to tell that from a received 0.
u8 Net_GetRx() {
  if (!Net_CheckRx()) return 0;
  const u8 b = host_rx_que.data[host_rx_que.read & 0xFF];
  host_rx_que.read = static_cast<u16>((host_rx_que.read + 1) & 0xFF);
  return b;
}

void Net_FlushRx() { host_rx_que.write = host_rx_que.read = 0; }

int Net_ChkBusy() { return NetBusy.count != 0; }

// Refused nodes are taken back last in, first out. A ninth is not noted, and Net_PopBusy gives 255
// when none is left.
void Net_PushBusy(u8 node) {
  if (NetBusy.count < 8) NetBusy.node[NetBusy.count++] = node;
}

u8 Net_PopBusy() { return NetBusy.count ? NetBusy.node[--NetBusy.count] : 255; }

u8 Net_PutTx(u8 b) {
  if (NetStatus & (NST_DUPLICATE | NST_UNTESTED)) return 0;
  CanFrame* f = Slot();
  if (!f) return 0;
  std::memset(f, 0, sizeof *f);
  f->length = 2;
  f->data[1] = b;
  // 0x60 goes out as a reply in any mode and to a refused node from the busy list, not to the
  // connected one.
  if (Vcomm_Mode == VMODE_NETHOST || b == 0x60) {
    f->identifier = static_cast<u32>(NodeId()) << 3 | T_LINKREP;
    f->data[0] = b == 0x60 ? Net_PopBusy() : Vcomm_ConnectId;
  } else {
    f->identifier = static_cast<u32>(NodeId()) << 3 | T_LINKREQ;
    f->data[0] = Vcomm_ConnectId;
  }
  _Can_PutTx(kPort, f);
  return b;
}

// Splits the bytes into frames of one address byte and up to 7 data bytes: 20 bytes go as 7, 7 and
// 6. When no transmit slot is free the remaining bytes are dropped without notice to the caller.
void Net_PutnTx(const u8* bytes, u32 n) {
  const u32 type = Vcomm_Mode == VMODE_NETHOST ? T_LINKREP : T_LINKREQ;
  while (n > 0) {
    CanFrame* f = Slot();
    if (!f) return;
    const u32 k = n < 7 ? n : 7;
    std::memset(f, 0, sizeof *f);
    f->identifier = static_cast<u32>(NodeId()) << 3 | type;
    f->length = static_cast<u8>(1 + k);
    f->data[0] = Vcomm_ConnectId;
    std::memcpy(f->data + 1, bytes, k);
    _Can_PutTx(kPort, f);
    bytes += k;
    n -= k;
  }
}

u32 Net_PutVexio(u8 baseId, const u8* bytes, u32 n) {
  // A message goes whole or not at all: a base cannot resynchronise on a cut one.
  if (static_cast<u32>(CAN_RING - _Can_CountTx(kPort)) < (n + 6) / 7) return 0;
  while (n > 0) {
    CanFrame* f = Slot();
    if (!f) return 0;
    const u32 k = n < 7 ? n : 7;
    std::memset(f, 0, sizeof *f);
    // Requests to a base always go out as T_LINKREQ, whatever the link mode; the answers come back
    // as replies and reach Vexio_RouteFrame through LinkFrame.
    f->identifier = static_cast<u32>(NodeId()) << 3 | T_LINKREQ;
    f->length = static_cast<u8>(1 + k);
    f->data[0] = baseId;
    std::memcpy(f->data + 1, bytes, k);
    _Can_PutTx(kPort, f);
    bytes += k;
    n -= k;
  }
  return 1;
}

// ---- status and self-test ----

u16 Net_Status() { return Status(g_node); }

void Net_Wait(u32 ms) { Wait(g_node, ms); }

// Modes 2 to 6 read or force the status and return; other values run the test. With the link up
// the test blocks in Net_Wait, for two own IDs 100 + 2 * (2 * 20 + 500) = 1180 ms. Changes to its
// steps belong in RunningStep too.
u16 Net_Test(int mode) {
  if (mode != 2) g_running = {};  // a new test or a forced status ends one running from the scan
  switch (mode) {
    case 2: return NetStatus;
    case 3: return NetStatus = NST_UNTESTED;
    case 4: return NetStatus = NST_DUPLICATE;
    case 5: return NetStatus = NST_PASSIVE;
    case 6: return NetStatus = 0;
    default: break;
  }
  NetStatus = NST_UNTESTED;
  if (_Can_Status(kPort) & 0x40) return NetStatus = NST_PASSIVE;
  // The port's link-up takes seconds after a (re)start and drops what was queued
  // before it: the test then runs from the scan once the link is up, and until
  // then the network counts as not tested.
  if (!Can_IsInitDone(kPort)) {
    // Net_SendPackets sees this flag and starts the test through RunningBegin once the port
    // reports its link.
    g_testDeferred = 1;
    return NetStatus;
  }
  g_testDeferred = 0;
  Net_PutQHB(0, 0);
  Net_Wait(100);
  if ((NetStatus & NST_SENDFAIL) || (_Can_Status(kPort) & 0x01)) return NetStatus = NST_SENDFAIL;
  for (int round = 0; round < 2; ++round) {
    for (u32 i = 0; i < OwnCount(); ++i) {
      Net_ReqQG(NodeId() + i);
      Net_Wait(20);
    }
    Net_Wait(500);
    if (NetStatus & NST_DUPLICATE) return NetStatus = NST_DUPLICATE;
  }
  return NetStatus = 0;
}

// ---- IEC twins ----

u32 T5Net_ReqQG(u32 node) { return Net_ReqQG(node); }
u32 T5Net_ReqAQG(u32 node) { return Net_ReqAQG(node); }
u32 T5Net_QueQG(u32 node, u32 s, const u16* w, u32 c) { return Net_QueQG(node, s, w, c); }
u32 T5Net_QueAQG(u32 node, u32 s, const u16* w, u32 c) { return Net_QueAQG(node, s, w, c); }
u32 T5Net_GetQG(u32 node, u32 s, u16* w, u32 c) { return Net_GetQG(node, s, w, c); }
u32 T5Net_GetAQG(u32 node, u32 s, u16* w, u32 c) { return Net_GetAQG(node, s, w, c); }
u32 T5Net_PutIG(u32 node, u32 s, const u16* w, u32 c) { return Net_PutIG(node, s, w, c); }
u32 T5Net_PutAIG(u32 node, u32 s, const u16* w, u32 c) { return Net_PutAIG(node, s, w, c); }
u32 T5Net_PutQHB(u32 node, u32 p) { return Net_PutQHB(node, p); }
u32 T5Net_PutIHB(u32 node, u32 p) { return Net_PutIHB(node, p); }
u32 T5Net_GetQHB(u32 node, u32 p) {
  // The period in counts is taken modulo 65536.
  const u32 counts = static_cast<u32>(static_cast<u64>(p) * 1000u / TickUs()) & 0xFFFF;
  return Net_GetQHB(node, static_cast<u32>(static_cast<u64>(counts) * TickUs() / 1000u));
}
