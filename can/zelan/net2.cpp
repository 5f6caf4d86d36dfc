// The own CAN network on port 2: one own ID, frame types 0 and 3 received, no
// global data of its own, no programming link.
#include <unistd.h>

#include <cstring>

#include "can/net2.h"
#include "can/zelan.h"
#include "can/zelan/net_frames.h"
#include "platform/candrv.h"
#include "platform/fpga.h"
#include "platform/system.h"

u8 Net2_Data[NET_DATA_NODES][NET_DATA_REC];

namespace {

constexpr int kPort = 1;
constexpr u32 kNodes = 254;
constexpr u32 T_QG = 0, T_AQG = 3, T_IG = 4, T_AIG = 7;

u32 (*g_tick)() = FPGA_GetFrt;
u8 g_setup[16];
u8 g_primed = 0;
u8 NetStatus = 0;

struct FilterPair {
  u32 mask, value;
};
FilterPair CanFilter[8];
u32 CanFilterMax = 0;

u8 NodeId() { return g_setup[12]; }
u32 TickUs() { return g_setup[4] | (g_setup[5] << 8) ? static_cast<u32>(g_setup[4] | (g_setup[5] << 8)) : 100; }
u32 Now() {
  const u32 t = g_tick();
  return t ? t : 0xFFFFFFFFu;
}
u32 Get32(u32 node, u32 ofs) { return LE_Get32(&Net2_Data[node][ofs]); }
void Put32(u32 node, u32 ofs, u32 v) { LE_Put32(&Net2_Data[node][ofs], v); }
bool Recent(u32 stamp, u32 periodMs) {
  const u32 due = static_cast<u32>(static_cast<u64>(periodMs) * 1000u / TickUs());
  return stamp != 0 && Now() - stamp < due;
}
bool Refused() { return (NetStatus & NST_DUPLICATE) != 0; }
bool Testing() { return (NetStatus & NST_UNTESTED) != 0; }

void FilterInit() {
  for (u32 i = 2; i < 8; ++i) CanFilter[i] = {0xFFFFFFFFu, 0xFFFFFFFFu};
  CanFilter[0] = {7, T_QG};
  CanFilter[1] = {7, T_AQG};
  CanFilterMax = 1;
  _Can_SetSWFilter(kPort, Net2_CanChkFilter);
}

u32 Get(u32 node, u32 start, u16* words, u32 count, u32 limit, u32 base, u32 maskOfs) {
  const u32 n = count & 0x7FFF;
  if (node >= kNodes || start > limit || n > limit - start) return 0;
  if (count & 0x8000) return 1;
  const u32 want = zelan::WordMask(n) << start;
  if (n && (Get32(node, maskOfs) & want) != want) return 0;
  for (u32 i = 0; i < n; ++i) words[i] = LE_Get16(&Net2_Data[node][base + 2 * (start + i)]);
  return 1;
}

u32 Put(u32 id, u32 node, u32 start, const u16* words, u32 count, u32 limit, bool addressed, u32 maskOfs) {
  const u32 n = count & (addressed ? 0x3FFF : 0x7FFF);
  if (node >= kNodes || start > limit || n > limit - start) return 0;
  if (NetStatus & (NST_DUPLICATE | NST_UNTESTED)) return 0;
  if (count & 0x8000) return 1;
  const bool fixed = addressed && (count & 0x4000);
  return zelan::SendWords(kPort, id, start, words, n, fixed, true, addressed ? nullptr : Net2_Data[node], maskOfs)
             ? 1
             : 0;
}

}  // namespace

void Net2_SetTickSource(u32 (*tick)()) { g_tick = tick ? tick : FPGA_GetFrt; }

void Net2_ResetForTest() {
  std::memset(g_setup, 0, sizeof g_setup);
  g_primed = 0;
  NetStatus = 0;
  std::memset(Net2_Data, 0, sizeof Net2_Data);
  CanFilterMax = 0;
}

int Net2_CanChkFilter(u32 identifier) {
  for (u32 i = 0; i <= CanFilterMax && i < 8; ++i) {
    if ((identifier & CanFilter[i].mask) == CanFilter[i].value) return 1;
  }
  return 0;
}

void Net2_Init(const NetSetup* s) {
  u8 rec[16] = {};
  LE_Put16(rec + 4, s->hundred);
  rec[6] = s->baud;
  rec[7] = s->two;
  rec[8] = s->third;
  rec[9] = static_cast<u8>(s->protocol);
  rec[12] = s->nodeId;
  rec[13] = 1;
  rec[14] = 1;
  if (!g_primed) {
    NetStatus = 0;
    std::memset(g_setup, 0, sizeof g_setup);
  }
  if (std::memcmp(rec, g_setup, 12) != 0) {
    _Can_Init(kPort, rec);
    FilterInit();
  }
  std::memcpy(g_setup, rec, sizeof rec);
  if (!g_primed) {
    std::memset(Net2_Data, 0, sizeof Net2_Data);
    _Can_SetEvent(kPort, 0, Net2_RxHandler);
    _Can_SetEvent(kPort, 1, Net2_TxHandler);
    _Can_SetEvent(kPort, 2, Net2_ErrorHandler);
    g_primed = 1;
  }
}

void Net2_Restart() {
  static NetSetup copy;
  copy = NetSetup{nullptr, LE_Get16(g_setup + 4), g_setup[6], g_setup[7], g_setup[8], g_setup[9], g_setup[12], 1, 1};
  NetStatus = 0;
  std::memset(g_setup, 0, sizeof g_setup);
  Net2_Init(&copy);
}

void Net2_RxHandler() {
  while (_Can_CheckRx(kPort)) {
    CanFrame* p = _Can_GetRx(kPort);
    if (!p) return;
    const CanFrame f = *p;
    NetStatus &= static_cast<u8>(~(NST_PASSIVE | NST_SENDFAIL));
    const u32 node = (f.identifier >> 3) & 255, type = f.identifier & 7;
    if (!Net2_CanChkFilter(f.identifier) || (type != T_QG && type != T_AQG)) {
      _Can_NextRx(kPort);
      continue;
    }
    if (node == NodeId() && !f.remote) {
      if (!Testing()) {
        _Can_NextRx(kPort);
        continue;
      }
      NetStatus |= NST_DUPLICATE;
    }
    if (Refused()) {
      _Can_NextRx(kPort);
      return;
    }
    if (node < kNodes) {
      const bool qg = type == T_QG;
      if (f.remote) {
        if (node == NodeId()) Put32(node, qg ? ND_QGMASK : ND_AQGMASK, qg ? 0xFu : 0xFFFFFFFFu);
      } else {
        Put32(node, ND_QHB, Now());
        zelan::StoreWords(Net2_Data[node], qg ? ND_QG : ND_AQG, qg ? ND_QGMASK : ND_AQGMASK, qg ? 4 : 32, f);
      }
    }
    _Can_NextRx(kPort);
  }
}

void Net2_TxHandler() { NetStatus &= static_cast<u8>(~(NST_PASSIVE | NST_SENDFAIL)); }

void Net2_ErrorHandler() {
  zelan::ErrorStatus(kPort, &NetStatus);
}

u16 Net2_Status() {
  const u8 s = _Can_Status(kPort);
  NetStatus = static_cast<u8>((NetStatus & ~(NST_PASSIVE | NST_BUSOFF)) | ((s & 0x40) ? NST_PASSIVE : 0) |
                              ((s & 0x80) ? NST_BUSOFF : 0));
  return NetStatus;
}

u32 Net2_ReqQG(u32 node) {
  if (node >= kNodes || Refused() || (Testing() && node != NodeId())) return 0;
  if (!zelan::SendEmpty(kPort, node << 3 | T_QG, 1)) return 0;
  if (node != NodeId()) Put32(node, ND_QGMASK, 0);
  return 1;
}

u32 Net2_ReqAQG(u32 node) {
  if (node >= kNodes || Refused() || Testing()) return 0;
  if (!zelan::SendEmpty(kPort, node << 3 | T_AQG, 1)) return 0;
  Put32(node, ND_AQGMASK, 0);
  return 1;
}

u32 Net2_GetQG(u32 node, u32 start, u16* w, u32 count) { return Get(node, start, w, count, 4, ND_QG, ND_QGMASK); }
u32 Net2_GetAQG(u32 node, u32 start, u16* w, u32 count) {
  return Get(node, start, w, count, 32, ND_AQG, ND_AQGMASK);
}
u32 Net2_PutQG(u32 node, u32 start, const u16* w, u32 count) {
  return Put(node << 3 | T_QG, node, start, w, count, 4, false, ND_QGMASK);
}
u32 Net2_PutIG(u32 node, u32 start, const u16* w, u32 count) {
  return Put(node << 3 | T_IG, node, start, w, count, 32, true, 0);
}
u32 Net2_PutAIG(u32 node, u32 start, const u16* w, u32 count) {
  return Put(node << 3 | T_AIG, node, start, w, count, 32, true, 0);
}

u32 Net2_GetQHB(u32 node, u32 periodMs) {
  if (node >= kNodes) return 0;
  if (Recent(Get32(node, ND_QHB), periodMs)) return 1;
  Put32(node, ND_QHB, 0);
  return 0;
}

u32 Net2_PutIHB(u32 node, u32 periodMs) {
  if (node >= kNodes || Refused() || Testing()) return 0;
  if (Recent(Get32(node, ND_IHB), periodMs)) return 1;
  if (!zelan::SendEmpty(kPort, node << 3 | T_IG, 0)) return 0;
  Put32(node, ND_IHB, Now());
  return 1;
}

void Net2_Wait(u32 ms) {
  const u16 counts = static_cast<u16>(ms * 1000u / TickUs());
  const u16 start = static_cast<u16>(g_tick());
  for (;;) {
    TickleWatchdogReal();
    Can_Isr();
    if (!_Can_GetEvent(kPort, 0)) Net2_RxHandler();
    if (static_cast<u16>(static_cast<u16>(g_tick()) - start) >= counts) return;
    if (g_tick == FPGA_GetFrt) ::usleep(200);
  }
}

u16 Net2_Test() {
  NetStatus = NST_UNTESTED;
  for (int round = 0; round < 2; ++round) {
    Net2_ReqQG(NodeId());
    Net2_Wait(500);
    if (NetStatus & NST_SENDFAIL) return NetStatus = NST_SENDFAIL;
    if (NetStatus & NST_DUPLICATE) return NetStatus = NST_DUPLICATE;
  }
  NetStatus = 0;
  return 0;
}
