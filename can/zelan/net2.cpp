// The own CAN network on port 2: one own ID, frame types 0 and 3 received, no
// global data of its own, no programming link.
#include <cstring>

#include "can/net2.h"
#include "can/zelan.h"
#include "can/zelan/net_frames.h"
#include "can/zelan/net_node.h"
#include "platform/candrv.h"
#include "platform/fpga.h"

u8 Net2_Data[NET_DATA_NODES][NET_DATA_REC];

namespace {

using namespace zelan;

// Only global data (QG, AQG) is taken here.
NetNode g_node{.port = 1, .data = Net2_Data, .takes = 1u << T_QG | 1u << T_AQG, .other = nullptr,
               .rxHandler = Net2_RxHandler, .tick = FPGA_GetFrt};

// Mask 7 keeps the frame type, the low three bits of the identifier, so both types pass whichever
// node sent them. filterMax is the last index checked, not a count, so pairs 2 to 7 are not
// consulted.
void FilterInit() {
  for (u32 i = 2; i < 8; ++i) g_node.filter[i] = {0xFFFFFFFFu, 0xFFFFFFFFu};
  g_node.filter[0] = {7, T_QG};
  g_node.filter[1] = {7, T_AQG};
  g_node.filterMax = 1;
  _Can_SetSWFilter(g_node.port, Net2_CanChkFilter);
}

}  // namespace

void Net2_SetTickSource(u32 (*tick)()) { g_node.tick = tick ? tick : FPGA_GetFrt; }

void Net2_ResetForTest() { Reset(g_node); }

int Net2_CanChkFilter(u32 identifier) { return CheckFilter(g_node, identifier) ? 1 : 0; }

void Net2_Init(const NetSetup* s) {
  // One own ID; words always packed the optimized way.
  u8 rec[16];
  SetupRecord(*s, 1, 1, rec);
  if (!g_node.primed) {
    g_node.status = 0;
    std::memset(g_node.setup, 0, sizeof g_node.setup);
  }
  // The comparison stops before byte 12, so a changed node ID alone takes effect through the copy
  // below and leaves the controller and its filter running.
  if (std::memcmp(rec, g_node.setup, 12) != 0) {
    _Can_Init(g_node.port, rec);
    FilterInit();
  }
  std::memcpy(g_node.setup, rec, sizeof rec);
  if (!g_node.primed) {
    Prime(g_node, Net2_TxHandler, Net2_ErrorHandler);
    g_node.primed = 1;
  }
}

// The settings must be copied out before the stored record is cleared, because the cleared record
// is what lets Net2_Init see a difference and start the controller again. primed keeps its value,
// so a primed node does not lose its table.
void Net2_Restart() {
  static NetSetup copy;
  const u8* r = g_node.setup;
  copy = NetSetup{nullptr, LE_Get16(r + 4), r[6], r[7], r[8], r[9], r[12], 1, 1};
  g_node.status = 0;
  std::memset(g_node.setup, 0, sizeof g_node.setup);
  Net2_Init(&copy);
}

void Net2_RxHandler() { Receive(g_node); }
void Net2_TxHandler() { TxDone(g_node); }
void Net2_ErrorHandler() { ErrorStatus(g_node.port, &g_node.status); }
u16 Net2_Status() { return Status(g_node); }

u32 Net2_ReqQG(u32 node) { return ReqQG(g_node, node); }
u32 Net2_ReqAQG(u32 node) { return ReqAQG(g_node, node); }

u32 Net2_GetQG(u32 node, u32 start, u16* w, u32 count) { return GetWords(g_node, node, start, w, count, 4, ND_QG, ND_QGMASK); }
u32 Net2_GetAQG(u32 node, u32 start, u16* w, u32 count) {
  return GetWords(g_node, node, start, w, count, 32, ND_AQG, ND_AQGMASK);
}
u32 Net2_PutQG(u32 node, u32 start, const u16* w, u32 count) {
  // Node 5 sends QG under identifier 5 << 3 | 0 = 40. Passing ND_QGMASK makes each sent word clear
  // its bit in that node's record.
  return PutWords(g_node, node << 3 | T_QG, node, start, w, count, 4, false, ND_QGMASK);
}
u32 Net2_PutIG(u32 node, u32 start, const u16* w, u32 count) {
  return PutWords(g_node, node << 3 | T_IG, node, start, w, count, 32, true, 0);
}
u32 Net2_PutAIG(u32 node, u32 start, const u16* w, u32 count) {
  return PutWords(g_node, node << 3 | T_AIG, node, start, w, count, 32, true, 0);
}

u32 Net2_GetQHB(u32 node, u32 periodMs) { return GetQHB(g_node, node, periodMs); }
u32 Net2_PutIHB(u32 node, u32 periodMs) { return PutIHB(g_node, node, periodMs); }

void Net2_Wait(u32 ms) { Wait(g_node, ms); }

// The untested status makes Receive flag a data frame at the own ID as a duplicate instead of
// dropping it. A request for the own QG provokes that answer from another node with the same ID.
// Both rounds must pass before the status is cleared and PutWords accepts data.
u16 Net2_Test() {
  g_node.status = NST_UNTESTED;
  for (int round = 0; round < 2; ++round) {
    Net2_ReqQG(NodeId(g_node));
    Net2_Wait(500);
    if (g_node.status & NST_SENDFAIL) return g_node.status = NST_SENDFAIL;
    if (g_node.status & NST_DUPLICATE) return g_node.status = NST_DUPLICATE;
  }
  g_node.status = 0;
  return 0;
}
