// SR remote I/O node scanner, one per CAN port.
#include <cstring>
#include <string>

#include "can/io_area.h"
#include "can/iocfg_blocks.h"
#include "can/scan.h"
#include "can/sr.h"
#include "can/zelan/net_ops.h"
#include "core/nvram.h"
#include "core/plc_regs.h"
#include "core/remote_first.h"
#include "iec/library/gravlin_bind.h"
#include "platform/fpga.h"

namespace {

using remote_io::Area;

// Brings the SR nodes of each CAN port into operation and then moves their inputs and outputs
// between the bus and PLC memory. Init checks the configuration block and keeps a pointer to it;
// Run then passes each node through StepNode once a call. A node is asked for its identity, sent
// its channel settings and checked, and in state 5 Exchange or ReadInputsOnly moves the data.
// Progress lives in g_sr, while the node records are read in place from the block, so a null block
// pointer stops a port. Sends may be refused, so each step keeps enough state to resume on a later
// scan.
constexpr u32 kRecord = 192;

// Words a channel moves: digital in, analog in, digital out, analog out.
struct IoInfo {
  u8 di, ai, dq, aq;
};
// Indexed by channel type, 0 to 16; TypeOf turns larger values into 0, which keeps the index in
// range. Type 10, for example, has one digital input word and one digital output word.
constexpr IoInfo SrIoInfo[17] = {{0, 0, 0, 0}, {1, 0, 0, 0}, {1, 0, 0, 0}, {2, 0, 0, 0}, {0, 0, 2, 0}, {0, 0, 1, 0},
                                 {0, 0, 1, 0}, {0, 0, 2, 0}, {0, 0, 1, 0}, {0, 0, 1, 0}, {1, 0, 1, 0}, {0, 4, 0, 0},
                                 {0, 4, 0, 0}, {0, 4, 0, 0}, {0, 2, 0, 2}, {0, 0, 0, 4}, {0, 0, 0, 4}};

u32 (*g_tick)() = FPGA_GetFrt;

struct NodeMode {
  // `cursor` is the channel to go on with after a refused send. `force` makes a whole cycle send
  // its outputs even when they are unchanged.
  u8 state, cursor, force;
  bool read;  // its inputs were read since the last RemoteIo_ForgetReadings
  u32 stamp;
  // Word positions of the cursor's channel within the four areas. Channels are packed one after
  // another, so these are running sums of the earlier channels' words.
  u16 di, ai, dq, aq;
};

struct Scanner {
  u8* block = nullptr;  // data of the 0xCF02 block
  u32 length = 0;
  NodeMode node[SR_NODES];
  u16 plcMode = 0;
  // Outputs last sent in IEC-variable mode.
  u8 outQ[SR_NODES][32];
  // Eight channels of at most 4 analog words make 32 words, or 64 bytes; at most 2 digital words a
  // channel make the 32 bytes above.
  u8 outAQ[SR_NODES][64];
};
Scanner g_sr[2];

// A tick of 0 is returned as 0xFFFFFFFF, so a stamp taken here is never 0.
u32 Now() {
  const u32 t = g_tick();
  return t ? t : 0xFFFFFFFFu;
}

// Without a block the count is 0, which ends node loops and makes the node checks in Sr_State
// fail.
u32 Count(const Scanner& s) { return s.block ? LE_Get16(s.block + 4) : 0; }
u8* Rec(const Scanner& s, u32 n) { return s.block + 16 + n * kRecord; }
u8 NodeId(const u8* r) { return r[0]; }
u32 StatusAddr(const u8* r) { return LE_Get32(r + 4); }
// Capped at 8 because the channel entries start at byte 64 and 8 of 16 bytes fill the 192-byte
// record exactly.
u32 Channels(const u8* r) {
  const u32 n = LE_Get16(r + 52);
  return n > 8 ? 8 : n;
}
u32 HbMs(const u8* r) { return LE_Get32(r + 60); }
const u8* Channel(const u8* r, u32 c) { return r + 64 + 16 * c; }
// A type beyond the table is an unused channel.
u8 TypeOf(const u8* r, u32 c) {
  const u8 t = Channel(r, c)[4];
  return t <= 16 ? t : 0;
}

// An address that does not resolve reads as 0, and SetStatus drops the write, so such a node still
// runs without a visible status.
u16 Status(const u8* r) {
  const u8* p = PlcReg_Ptr(StatusAddr(r), 16);
  return p ? LE_Get16(p) : 0;
}
void SetStatus(const u8* r, u16 v) {
  u8* p = PlcReg_Ptr(StatusAddr(r), 16);
  if (p) LE_Put16(p, v);
}
// On and Off change just the given bits, so a refresh request set from outside survives other
// status updates.
void On(const u8* r, u16 bits) { SetStatus(r, Status(r) | bits); }
void Off(const u8* r, u16 bits) { SetStatus(r, static_cast<u16>(Status(r) & ~bits)); }
void NodeWord(const u8* r, u16 v) {
  u8* p = PlcReg_Ptr(StatusAddr(r) + 16, 16);
  if (p) LE_Put16(p, v);
}

// States 1, 3 and 6 measure their time limits from this stamp, so they must be entered through
// here.
void Go(NodeMode& m, u8 state) {
  m.state = state;
  m.stamp = Now();
}

// The channel's frame of 4 words.
void ChannelWords(const u8* r, u32 c, u16* w) {
  u8 b[8] = {};
  const u8 t = TypeOf(r, c);
  // An unused channel is still sent, as four zero words.
  if (t) {
    const u8* ch = Channel(r, c);
    std::memcpy(b, ch, 4);
    b[4] = t;
    const u8 scale = SrTimeEncode(LE_Get32(ch + 8), &b[5]);
    b[6] = scale & 0x0F;
    if (c == 0) {
      const u8 hbScale = SrTimeEncode(HbMs(r), &b[7]);
      // Channel 0 also carries the heartbeat time, its scale in the high half of byte 6. With 3000
      // ms, byte 7 becomes 30 and the high half 1.
      b[6] = static_cast<u8>(b[6] | hbScale << 4);
    }
  }
  for (u32 i = 0; i < 4; ++i) w[i] = LE_Get16(b + 2 * i);
}

void StartPositions(NodeMode& m) { m.di = m.ai = m.dq = m.aq = 0; }

// False when a send was refused (the next scan resumes at this channel).
bool Outputs(const zelan::NetOps& net, Scanner& s, u32 n, const u8* r, const Area& area, u16& pos, u32 words,
             u32 start, u8* shadow, u32 shadowWords) {
  if (!words) return true;
  NodeMode& m = s.node[n];
  u16 w[4] = {};
  bool changed = m.force != 0;
  for (u32 i = 0; i < words; ++i) {
    remote_io::ReadWord(area, pos + i, &w[i]);
    const u8* old = remote_io::OldWord(area, pos + i);
    const u16 prev = old ? LE_Get16(old) : LE_Get16(shadow + 2 * ((pos + i) % shadowWords));
    if (prev != w[i]) changed = true;
  }
  if (changed) {
    if (!net.putAIG(NodeId(r), start, w, words | 0x4000)) return false;
    for (u32 i = 0; i < words; ++i) {
      u8* old = remote_io::OldWord(area, pos + i);
      LE_Put16(old ? old : shadow + 2 * ((pos + i) % shadowWords), w[i]);
    }
  }
  pos = static_cast<u16>(pos + words);
  return true;
}

// A call first closes a finished cycle with the heartbeat exchange, then works through the
// channels from the cursor. A refused output send ends the call with the cursor still on that
// channel.
void Exchange(const zelan::NetOps& net, Scanner& s, u32 n) {
  NodeMode& m = s.node[n];
  const u8* r = Rec(s, n);
  const u32 chans = Channels(r);
  if (m.cursor >= chans) {
    const u32 hb = HbMs(r);
    // The time goes out in units of 4 ms, rounded: 250 ms gives 63. A forced cycle ends with 0
    // instead.
    net.putIHB(NodeId(r), m.force ? 0 : (hb + 2) / 4);
    if (!net.getQHB(NodeId(r), hb)) {
      // A failed heartbeat check sends the node back to state 0, so it is identified and
      // configured again.
      Go(m, 0);
      return;
    }
    // The refresh bit is cleared only after a complete forced cycle. A bit found after an ordinary
    // cycle makes the next one forced.
    if (m.force) {
      m.force = 0;
      Off(r, SRST_REFRESH);
    } else if (Status(r) & SRST_REFRESH) {
      m.force = 1;
    }
    m.cursor = 0;
    StartPositions(m);
  }
  const Area di = remote_io::AreaAt(LE_Get32(r + 40), true), ai = remote_io::AreaAt(LE_Get32(r + 32), false);
  const Area dq = remote_io::AreaAt(LE_Get32(r + 44), true), aq = remote_io::AreaAt(LE_Get32(r + 36), false);
  for (; m.cursor < chans; ++m.cursor) {
    if (SR_Get(5) == 0) {
      // State 4 waits until SR_Get(5) is non-zero and then starts a fresh forced cycle, so the
      // cursor and positions need no reset here.
      m.state = 4;
      return;
    }
    const IoInfo& io = SrIoInfo[TypeOf(r, m.cursor)];
    const u32 start = 4u * m.cursor;
    u16 w[4];
    // A failed read leaves the area's last values. The positions advance all the same, so later
    // channels keep their places.
    if (io.di && net.getAQG(NodeId(r), start, w, io.di))
      for (u32 i = 0; i < io.di; ++i) remote_io::WriteWord(di, m.di + i, w[i]);
    if (io.ai && net.getAQG(NodeId(r), start, w, io.ai))
      for (u32 i = 0; i < io.ai; ++i) remote_io::WriteWord(ai, m.ai + i, w[i]);
    // After a refusal the whole channel is repeated, so the positions already moved on must go
    // back. `aq` needs no restoring: it is handled last and moves only on success.
    const NodeMode keep = m;
    m.di = static_cast<u16>(m.di + io.di);
    m.ai = static_cast<u16>(m.ai + io.ai);
    if (!Outputs(net, s, n, r, dq, m.dq, io.dq, start, s.outQ[n], 16) ||
        !Outputs(net, s, n, r, aq, m.aq, io.aq, start, s.outAQ[n], 32)) {
      m.di = keep.di;
      m.ai = keep.ai;
      m.dq = keep.dq;
      return;
    }
  }
}

bool HasInputs(const u8* r) {
  for (u32 c = 0; c < Channels(r); ++c)
    if (SrIoInfo[TypeOf(r, c)].di || SrIoInfo[TypeOf(r, c)].ai) return true;
  return false;
}

// Before the logic's first pass: every channel's inputs, no outputs sent, the
// exchange's own cycle left where it is.
void ReadInputsOnly(const zelan::NetOps& net, Scanner& s, u32 n) {
  NodeMode& m = s.node[n];
  const u8* r = Rec(s, n);
  // Heartbeats go on: a wait for another module may outlast the node's bound.
  net.putIHB(NodeId(r), (HbMs(r) + 2) / 4);
  const Area di = remote_io::AreaAt(LE_Get32(r + 40), true), ai = remote_io::AreaAt(LE_Get32(r + 32), false);
  u16 dpos = 0, apos = 0;
  // The node counts as read only if every input channel answered in this same call; one failure
  // leaves `read` as it was.
  bool whole = true;
  for (u32 c = 0; c < Channels(r); ++c) {
    const IoInfo& io = SrIoInfo[TypeOf(r, c)];
    const u32 start = 4u * c;
    u16 w[4];
    if (io.di) {
      if (net.getAQG(NodeId(r), start, w, io.di))
        for (u32 i = 0; i < io.di; ++i) remote_io::WriteWord(di, dpos + i, w[i]);
      else
        whole = false;
    }
    if (io.ai) {
      if (net.getAQG(NodeId(r), start, w, io.ai))
        for (u32 i = 0; i < io.ai; ++i) remote_io::WriteWord(ai, apos + i, w[i]);
      else
        whole = false;
    }
    dpos = static_cast<u16>(dpos + io.di);
    apos = static_cast<u16>(apos + io.ai);
  }
  if (whole) {
    m.read = true;
    Off(r, SRST_NO_ANSWER);
  }
}

void StepNode(const zelan::NetOps& net, Scanner& s, u32 n) {
  NodeMode& m = s.node[n];
  const u8* r = Rec(s, n);
  const u8 id = NodeId(r);
  u16 q[4];
  // The answer is fetched before the switch, so the fault and reset bits are handled in every
  // state.
  const bool have = net.getQG(id, 0, q, 4) != 0;
  if (have) {
    if (q[2] & 0x0800) On(r, SRST_FAULT);
    // Acted on only while the status lacks SRST_RESET, so a node that goes on reporting the bit is
    // not restarted on each scan.
    if ((q[2] & 0x8000) && !(Status(r) & SRST_RESET)) {
      On(r, SRST_RESET);
      m.state = 0;
    }
    NodeWord(r, q[0]);
  }
  switch (m.state) {
    case 0:
      if (net.reqQG(id)) {
        On(r, SRST_NO_ANSWER | SRST_UNCONFIGURED);
        Go(m, 1);
      }
      break;
    case 1:
      if (!have) {
        // Ticks are 0.1 ms, so the request is repeated after one second.
        if (Now() - m.stamp > 10000) Go(m, 0);
        break;
      }
      Off(r, SRST_NO_ANSWER);
      // The low byte must be 12 and the high byte at least 3: 0x030C passes, 0x020C is reported as
      // old firmware.
      if ((q[3] & 0xFF) != 12) {
        On(r, SRST_WRONG_TYPE);
        Go(m, 6);
      } else if ((q[3] >> 8) < 3) {
        On(r, SRST_OLD_FIRMWARE);
        Go(m, 6);
      } else {
        Off(r, SRST_WRONG_TYPE | SRST_OLD_FIRMWARE);
        m.cursor = 0;
        Go(m, 2);
      }
      break;
    case 2:
      // All 8 channels are sent whatever the record's channel count. If only the request after the
      // loop is refused, the cursor stays at 8 and the next scan repeats just the request.
      for (; m.cursor < 8; ++m.cursor) {
        u16 w[4];
        ChannelWords(r, m.cursor, w);
        if (!net.putIG(id, 4u * m.cursor, w, 4 | 0x4000)) return;
      }
      if (net.reqQG(id)) Go(m, 3);
      break;
    case 3:
      // Bit 0 of q[2] must clear before the result counts. A zero low byte in q[0] accepts the
      // configuration; another value leads to the pause in state 6.
      if (have && !(q[2] & 1)) {
        NodeWord(r, q[0]);
        if ((q[0] & 0xFF) == 0) {
          Off(r, SRST_UNCONFIGURED);
          m.state = 4;
        } else {
          Go(m, 6);
        }
      } else if (Now() - m.stamp > 50000) {
        Go(m, 0);
      }
      break;
    case 4:
      if (SR_Get(5) != 0 && net.reqAQG(id)) {
        // The first cycle sends every output, since what the node holds need not match the words
        // remembered as sent.
        m.force = 1;
        m.cursor = 0;
        StartPositions(m);
        m.state = 5;
      }
      break;
    case 5:
      if (RemoteIo_InputsOnly())
        ReadInputsOnly(net, s, n);
      else
        Exchange(net, s, n);
      break;
    case 6:
      // A rejected node rests for ten seconds before it is tried again from state 0.
      if (Now() - m.stamp > 100000) Go(m, 0);
      break;
    default:
      Go(m, 0);
      break;
  }
}

int Init(int port, u32 maxBlocks, u32 onlyAt) {
  Scanner& s = g_sr[port];
  s.block = nullptr;
  s.length = 0;
  s.plcMode = 0;
  std::memset(s.node, 0, sizeof s.node);
  u32 size = 0;
  const u8* list = IoCfg_List(&size);
  IoBlockRef blk;
  if (IoCfg_FindBlock(list, size, SR_BLOCK_ID, maxBlocks, onlyAt, &blk) != IoBlockWalk::Found) return 0;
  // The count is read from the 16-byte header, so the header must be complete first.
  if (blk.length < 16) return 0;
  u8* data = io_config_bl + (blk.data - io_config_bl);
  const u32 count = LE_Get16(data + 4);
  // No nodes, more than 16, or node records past the block: not used.
  if (count == 0 || count > SR_NODES || 16 + count * kRecord > blk.length) return 0;
  s.block = data;
  s.length = blk.length;
  return 1;
}

void Run(int port) {
  Scanner& s = g_sr[port];
  if (GravlinRuntime && !gravlin_variables_enumerateded) return;
  if (!s.block) return;
  // Once this word reads 0xFFFF the block is given up, and the port stays idle until the next
  // Init.
  if (LE_Get16(s.block + 2) == 0xFFFF) {
    s.block = nullptr;
    return;
  }
  const u16 mode = SR_Get(5);
  // On the change to mode 2, running nodes pass through state 4 again, which resends all their
  // outputs.
  if (mode == 2 && s.plcMode != 2) {
    for (u32 n = 0; n < Count(s); ++n)
      if (s.node[n].state == 5) s.node[n].state = 4;
  }
  s.plcMode = mode;
  for (u32 n = 0; n < Count(s); ++n) StepNode(zelan::kNetOps[port], s, n);
}

}  // namespace

// Picks the finest unit whose rounded value fits a byte: 10 ms, 100 ms or 1 s for scale 0, 1 or 2.
// 2550 ms gives 255 at scale 0, 2551 ms gives 26 at scale 1, and times above 255 s are held at 255
// s.
u8 SrTimeEncode(u32 ms, u8* value) {
  if (ms > 255000) {
    *value = 255;
    return 2;
  }
  if (ms > 25500) {
    *value = static_cast<u8>((ms + 500) / 1000);
    return 2;
  }
  if (ms > 2550) {
    *value = static_cast<u8>((ms + 50) / 100);
    return 1;
  }
  *value = static_cast<u8>((ms + 5) / 10);
  return 0;
}

int Sr_ZelanInitOn(int port) { return port == 0 ? Init(0, 35, 0) : Init(1, 37, 37); }
void Sr_ZelanInit() { Sr_ZelanInitOn(0); }
void Sr2_ZelanInit() { Sr_ZelanInitOn(1); }
void Sr_ZelanIo() { Run(0); }
void Sr2_ZelanIo() { Run(1); }
u8 Sr_State(int port, u32 node) {
  if (port < 0 || port > 1 || node >= Count(g_sr[port])) return 255;
  return g_sr[port].node[node].state;
}
// Counts nodes that have input channels but no complete reading yet; output-only nodes never
// count.
u32 Sr_Unread(int port, bool mark, std::string* names) {
  if (port < 0 || port > 1) return 0;
  Scanner& s = g_sr[port];
  if (!s.block || LE_Get16(s.block + 2) == 0xFFFF) return 0;
  u32 count = 0;
  for (u32 n = 0; n < Count(s); ++n) {
    const u8* r = Rec(s, n);
    if (s.node[n].read || !HasInputs(r)) continue;
    ++count;
    if (mark) On(r, SRST_NO_ANSWER);
    if (names) {
      // Testing the string itself also puts the separator after names that an earlier call for the
      // other port added.
      if (!names->empty()) *names += ", ";
      *names += "SR node " + std::to_string(NodeId(r)) + " on CAN port " + std::to_string(port + 1);
    }
  }
  return count;
}
// Clears both ports at once, whichever port's registration calls it.
void Sr_ForgetReadings() {
  for (Scanner& s : g_sr)
    for (NodeMode& m : s.node) m.read = false;
}
u32 Sr_Count(int port) { return port == 0 || port == 1 ? Count(g_sr[port]) : 0; }
void Sr_SetTickSource(u32 (*tick)()) { g_tick = tick ? tick : FPGA_GetFrt; }

namespace {
// The first reading's wait counts each port's nodes while the port runs the own network.
[[maybe_unused]] const bool kFirstReading = RemoteFirst_Register({0, Sr_Unread, Sr_ForgetReadings}) &&
                                            RemoteFirst_Register({1, Sr_Unread, Sr_ForgetReadings});
}  // namespace
