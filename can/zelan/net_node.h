// A node of the own CAN network on one port, and what every such node does alike:
// global data in and out, heartbeats, the receive filter, the status byte and the
// waits of a self-test. Port 1's node (several own IDs, the programming link, the
// periodic sender) and port 2's reduced node are each one record of this.
#pragma once
#include "can/net_data.h"
#include "can/scan.h"
#include "can/zelan.h"
#include "core/types.h"
#include "platform/candrv.h"

namespace zelan {

struct NetNode {
  int port = 0;
  u8 (*data)[NET_DATA_REC] = nullptr;  // the node table this port fills
  u8 takes = 0;                        // the frame types (bit per type) this node handles at all
  // Frame types the shared receive leaves to the port (QG and AQG it handles itself).
  void (*other)(NetNode& n, u32 node, u32 type, const CanFrame& f, u32 now) = nullptr;
  void (*rxHandler)() = nullptr;  // the port's receive event, which a wait polls
  u32 (*tick)() = nullptr;        // the 100-us tick
  u8 setup[16] = {};              // the stored NetInit record
  u8 primed = 0;
  u8 status = 0;
  struct FilterPair {
    u32 mask, value;
  } filter[8] = {};
  u32 filterMax = 0;
};

// Frame types.
constexpr u32 T_QG = 0, T_LINKREQ = 1, T_LINKREP = 2, T_AQG = 3, T_IG = 4, T_AIG = 7;
constexpr u32 kNodes = 254;

inline u8 NodeId(const NetNode& n) { return n.setup[12]; }
inline u8 OwnCount(const NetNode& n) { return n.setup[13] ? n.setup[13] : 1; }
inline bool Optimized(const NetNode& n) { return n.setup[14] != 0; }
u32 TickUs(const NetNode& n);
inline bool IsOwn(const NetNode& n, u32 node) {
  return node >= NodeId(n) && node < static_cast<u32>(NodeId(n)) + OwnCount(n);
}
inline bool Refused(const NetNode& n) { return (n.status & NST_DUPLICATE) != 0; }
inline bool Testing(const NetNode& n) { return (n.status & NST_UNTESTED) != 0; }
u32 Now(const NetNode& n);
u32 Get32(const NetNode& n, u32 node, u32 ofs);
void Put32(NetNode& n, u32 node, u32 ofs, u32 v);
// True while a stamp is younger than `periodMs`.
bool Recent(const NetNode& n, u32 stamp, u32 periodMs);

// Forgets every state, as before the first init.
void Reset(NetNode& n);
// The setup record of `s`, with the own ID count and the packing option given.
void SetupRecord(const NetSetup& s, u8 count, u8 option, u8 rec[16]);
// The first init of a port clears its table and hooks its events.
void Prime(NetNode& n, void (*tx)(), void (*error)());

bool CheckFilter(const NetNode& n, u32 identifier);
void Receive(NetNode& n);
void TxDone(NetNode& n);
u16 Status(NetNode& n);
// Waits `ms` on the node's tick, serving the port's receive meanwhile.
void Wait(NetNode& n, u32 ms);

u32 ReqQG(NetNode& n, u32 node);
u32 ReqAQG(NetNode& n, u32 node);
u32 GetWords(const NetNode& n, u32 node, u32 start, u16* words, u32 count, u32 limit, u32 base, u32 maskOfs);
u32 PutWords(NetNode& n, u32 id, u32 node, u32 start, const u16* words, u32 count, u32 limit, bool addressed,
             u32 maskOfs);
u32 GetQHB(NetNode& n, u32 node, u32 periodMs);
u32 PutIHB(NetNode& n, u32 node, u32 periodMs);

}  // namespace zelan
