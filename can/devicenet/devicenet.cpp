/*
 * Runs a DeviceNet master that polls its configured nodes and copies their I/O to and from PLC
 * registers. After DeviceNet2Init, the receive and transmit steps must both be called cyclically:
 * the receive step ends each wait of the duplicate-MAC check that the transmit step starts. Each
 * node has a state machine; sending and timeouts move it on in NodeStep, received frames in
 * Classify and its handlers. One node has the turn at a time, and a single explicit request taken
 * from registers is slipped in after a poll response. Status, node bits and faults go back to the
 * PLC after each step.
 */
#include "can/devicenet/devicenet.h"

#include <cstdio>
#include <cstring>

#include "core/nvram.h"
#include "core/plc_regs.h"
#include "platform/candrv.h"
#include "platform/fpga.h"

namespace {

constexpr int kPort = 1;
constexpr u16 kVendorId = 0x0321;
constexpr u32 kRegLast = 0x10030FFF;
// These turn one-based PLC numbers into bit addresses: I_BIT(1) is 8192 and AI_W(2) is 16400.
constexpr u32 I_BIT(u32 n) { return 8192 + n - 1; }
constexpr u32 Q_BIT(u32 n) { return 10240 + n - 1; }
constexpr u32 AI_W(u32 n) { return 16384 + 16 * (n - 1); }
constexpr u32 AQ_W(u32 n) { return 24576 + 16 * (n - 1); }
constexpr u32 R_W(u32 n) { return 32768 + 16 * (n - 1); }

// States 0 to 24 are the path over the node's unconnected port, 25 to 49 the path for nodes that
// did not answer there. In the I/O part the two run in parallel 25 apart, such as 13 and 38.
struct Node {
  u32 stateTime, keepAlive, lastPoll;
  u8 state, inScan, inSize, outSize;
  // Shared by both directions: FillOutputs loads it before a poll and the poll response overwrites
  // it.
  u8 image[256];
  u16 inGot, outIdx;
  u8 fragCount, fragType;
  u8 format, msgId;
  u8 inst[2];
  // 0 means nothing to report. 1 is no failure but marks the average poll interval in the two
  // bytes below; higher codes are failures.
  u8 fault, faultHi, faultLo;
  u32 lastFrag;
};

// There is one such transaction for the whole network, so a second request waits until this one
// has ended.
struct Explicit {
  // Request register, request length, response register and response length, as read from four
  // analog output words.
  u16 aq[4];
  u8 req[256];
  u16 reqLen;
  u8 out[260];
  u16 outLen;
  u16 idx;
  u8 fragType, fragCount, finalFrag;
  // inProgress means the request has been read from the registers, valid that it has been built
  // for the node and may be sent.
  u8 valid, mac, inProgress;
  u8 rx[260];
  u16 rxLen;
  u8 ack0, ack1, lastFragSent;
  u8 waitingNode;  // request built for this node, waiting for its I/O state
};

struct State {
  const u8* cfg;
  u32 len;
  u8 configured, mac, count;
  u16 crc;
  bool crcSeen;
  u8 dupErr, online, dupActive, dupCnt;
  u32 msgTimeout;
  u8 scan[64];
  u16 maxScan;
  u8 scanIdx;
  u16 txNode;
  Node n[64];
  u16 iWord;
  u8 qByte, qLast;
  // The first four hold one bit per node for working I/O; the last two show the selected fault.
  u16 words[6];
  u8 stop;
  u8 faultPtr;
  u8 msgFragment;
  Explicit x;
  u8 init[12];
};

State S;
u32 (*g_tick)() = FPGA_GetFrt;
const u8* g_srcData = nullptr;
u32 g_srcLen = 0;
u16 g_srcCrc = 0;
bool g_srcSet = false;

u16 Get16(const u8* p) { return static_cast<u16>(p[0] | p[1] << 8); }
u32 Get32(const u8* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<u32>(p[3]) << 24; }
// The furthest the slave table may start.
constexpr u32 kSlaveTableMax = 79640 - 8;

// A 44-byte record starts with the bit and word offsets for inputs and outputs. Rate, poll
// interval, poll timeout and step timeout follow at 16 to 22, the I/O types and counts at 24 to
// 39, and the fragment gap at 40.
const u8* Slave(u32 mac) { return S.cfg + Get32(S.cfg + 24) + 44 * mac; }
u32 Now() { return g_tick(); }

// Bytes at any bit address: a byte-aligned one at once, else bit by bit.
bool PutByteAt(u32 bit, u8 v) {
  if ((bit - 1024) % 8 == 0) return DeviceNetSetData(&v, 8, bit) != 0;
  for (u32 i = 0; i < 8; ++i) {
    const u8 b = (v >> i) & 1;
    if (!DeviceNetSetData(&b, 1, bit + i)) return false;
  }
  return true;
}
u8 GetByteAt(u32 bit) {
  u8 v = 0;
  if ((bit - 1024) % 8 == 0) {
    PlcReg_Get(&v, bit, 8);
    return v;
  }
  for (u32 i = 0; i < 8; ++i) {
    u8 b = 0;
    PlcReg_Get(&b, bit + i, 1);
    v = static_cast<u8>(v | (b & 1) << i);
  }
  return v;
}

// The states in which I/O counts as working, including those that carry a keep-alive or explicit
// exchange between two polls.
bool IoState(u8 st) {
  return st == 13 || st == 14 || (st >= 19 && st <= 24) || st == 38 || st == 39 || (st >= 44 && st <= 49);
}
bool Ucmm(u8 st) { return st < 25; }

// All state changes go through here because TimedOut measures from stateTime.
void Enter(Node& n, u8 state) {
  n.state = state;
  n.stateTime = Now();
}

void Fault(Node& n, u8 code, u16 value = 0) {
  // A fault replaces one of the same or a lower code: 8 overwrites 5, but 5 does not overwrite 8.
  // The same code again refreshes the value.
  if (n.fault < code + 1) {
    n.fault = code;
    n.faultHi = static_cast<u8>(value >> 8);
    n.faultLo = static_cast<u8>(value);
  }
}

u32 StepTimeout(u32 mac) { return Get16(Slave(mac) + 22) * 10u; }
bool TimedOut(u32 mac, u32 ticks) { return Now() - S.n[mac].stateTime > ticks; }

// False means no transmit buffer was free. Most callers then stay in their state and try again at
// their next turn.
bool Send(u32 id, const u8* d, u8 len) {
  CanFrame* f = _Can_CheckTx(kPort) ? _Can_NextTx(kPort) : nullptr;
  if (!f) return false;
  std::memset(f, 0, sizeof *f);
  f->identifier = id;
  f->length = len;
  std::memcpy(f->data, d, len > 8 ? 8 : len);
  _Can_PutTx(kPort, f);
  return true;
}

// The explicit identifier of a node's connection and the first byte of a request.
u32 ExplicitId(u32 mac, bool unconnected = false) {
  const Node& n = S.n[mac];
  // On the first path the identifier is built from the message ID the node gave and this master's
  // MAC: ID 2 with MAC 1 gives 0x681. On the second it holds the node's MAC, so node 5 gives
  // 0x42C, or 0x42E unconnected.
  if (Ucmm(n.state)) return 0x600u + (static_cast<u32>(n.msgId & 0x0F) << 6) + S.mac;
  return (unconnected ? 0x406u : 0x404u) + (mac << 3);
}
// The first byte names the other end: the node when the identifier holds the master's MAC, the
// master when it holds the node's.
u8 FirstByte(u32 mac) { return Ucmm(S.n[mac].state) ? static_cast<u8>(mac) : S.mac; }

// Class and instance in the node's body format; returns bytes written.
u32 PutPath(u8* p, u8 format, u16 cls, u16 inst) {
  // The format decides the widths: 0 uses one byte each, 1 widens the instance, 2 both, 3 the
  // class. Class 5 instance 2 in format 1 becomes 05 02 00.
  u32 k = 0;
  p[k++] = static_cast<u8>(cls);
  if (format == 2 || format == 3) p[k++] = static_cast<u8>(cls >> 8);
  p[k++] = static_cast<u8>(inst);
  if (format == 1 || format == 2) p[k++] = static_cast<u8>(inst >> 8);
  return k;
}

bool Request(u32 mac, u8 service, u16 cls, u16 inst, const u8* tail, u32 tailLen, bool unconnected = false) {
  u8 d[16];
  u32 k = 0;
  d[k++] = FirstByte(mac);
  d[k++] = service;
  k += PutPath(d + k, S.n[mac].format, cls, inst);
  std::memcpy(d + k, tail, tailLen);
  k += tailLen;
  // Requests that do not fit one frame are refused, not split.
  if (k > 8) return false;
  return Send(ExplicitId(mac, unconnected), d, static_cast<u8>(k));
}

// Entries of a node: 4 types and counts at `typeOfs` and `typeOfs + 4`.
void MoveInputs(u32 mac) {
  const u8* s = Slave(mac);
  // Byte entries and word entries each have their own running offset, while at runs through the
  // image for both. An entry of another type ends the list.
  u32 ib = Get32(s), aw = Get32(s + 8), at = 0;
  const Node& n = S.n[mac];
  for (u32 e = 0; e < 4; ++e) {
    const u8 type = s[24 + e], cnt = s[28 + e];
    if (type == 1) {
      for (u32 i = 0; i < cnt && at < n.inSize; ++i, ++at, ib += 8) PutByteAt(8192 + ib, n.image[at]);
    } else if (type == 2) {
      for (u32 i = 0; i < cnt && at + 1 < n.inSize + 1u; ++i, at += 2, ++aw)
        DeviceNetSetData(&n.image[at], 16, 16384 + 16 * aw);
    } else {
      break;
    }
  }
}

// Reads the output registers into the image in the order of the node's entries, the counterpart of
// MoveInputs.
void FillOutputs(u32 mac) {
  const u8* s = Slave(mac);
  u32 qb = Get32(s + 4), aw = Get32(s + 12), at = 0;
  Node& n = S.n[mac];
  for (u32 e = 0; e < 4; ++e) {
    const u8 type = s[32 + e], cnt = s[36 + e];
    if (type == 1) {
      for (u32 i = 0; i < cnt && at < 256; ++i, ++at, qb += 8) n.image[at] = GetByteAt(10240 + qb);
    } else if (type == 2) {
      for (u32 i = 0; i < cnt && at + 2 <= 256; ++i, at += 2, ++aw) PlcReg_Get(&n.image[at], 24576 + 16 * aw, 16);
    } else {
      break;
    }
  }
}

void ClearExplicit() {
  S.x.valid = 0;
  S.x.inProgress = 0;
  S.x.idx = 0;
  S.x.fragType = S.x.fragCount = S.x.finalFrag = 0;
  S.x.rxLen = 0;
}

// Returns to the waiting-for-poll state of the node's own path.
void BackToIo(u32 mac) {
  Node& n = S.n[mac];
  Enter(n, Ucmm(n.state) ? 13 : 38);
}

// Writes the answer to the response register with three bytes in front: length, 0 and the node's
// MAC. rxLen includes these three, so the room given by the program must too. Bit 2 reports the
// end in each case, with bit 10 for an answer that is too long or bit 11 for a failed write.
void EndTransaction(u32 mac) {
  Explicit& x = S.x;
  x.rx[0] = static_cast<u8>(x.rxLen);
  x.rx[1] = 0;
  x.rx[2] = static_cast<u8>(mac);
  if (x.rxLen > x.aq[3]) {
    S.iWord |= 1u << 10;
  } else if (!DeviceNetSetData(x.rx, x.rxLen * 8u, R_W(x.aq[2]))) {
    S.iWord |= 1u << 11;
  }
  S.iWord |= 1u << 2;
  ClearExplicit();
  BackToIo(mac);
}

// ---- the explicit response and acknowledges (receive side) ----
void ExplicitRx(u32 mac, const CanFrame& f) {
  Node& n = S.n[mac];
  Explicit& x = S.x;
  const u8 len = f.length > 8 ? 8 : f.length;
  if (len < 2 || (f.data[0] & 0x3F) != S.mac) return;
  const bool ucmm = Ucmm(n.state);
  const u8 st = n.state;
  // These states wait for the acknowledge of a request fragment. It must repeat the count of the
  // fragment just sent; otherwise the transaction ends with bit 9.
  if (st == (ucmm ? 24 : 49)) {
    if (f.data[1] != static_cast<u8>(0xC0 + x.fragCount)) {
      S.iWord |= (1u << 2) | (1u << 9);
      ClearExplicit();
      BackToIo(mac);
      return;
    }
    if (x.lastFragSent) {
      // The response comes next, with its own fragment count.
      x.fragCount = 0;
      x.fragType = 0;
      Enter(n, ucmm ? 22 : 47);
    } else {
      ++x.fragCount;
      x.fragType = 0x40;
      Enter(n, ucmm ? 21 : 46);
    }
    return;
  }
  if (st != (ucmm ? 22 : 47)) return;
  if (!(f.data[0] & 0x80)) {
    const u32 body = len - 1u;
    // The body starts at 3 to leave room for the length and node bytes that EndTransaction fills
    // in.
    x.rxLen = 3;
    if (3 + body > sizeof x.rx) return;
    std::memcpy(x.rx + 3, f.data + 1, body);
    x.rxLen = static_cast<u16>(3 + body);
    EndTransaction(mac);
    return;
  }
  // Kept so that ExplicitAck can answer with the same fragment count.
  x.ack0 = f.data[0];
  x.ack1 = f.data[1];
  const u8 type = f.data[1] & 0xC0, cnt = f.data[1] & 0x3F;
  const u32 bytes = len > 2 ? len - 2u : 0;
  // A first fragment restarts the collection at any time. From then on fragType 0x40 means that a
  // middle or last fragment with the next count is expected.
  if (type == 0) {
    x.rxLen = 3;
    x.fragCount = 0;
    x.finalFrag = 0;
    std::memcpy(x.rx + 3, f.data + 2, bytes);
    x.rxLen = static_cast<u16>(3 + bytes);
    x.fragType = 0x40;
    ++x.fragCount;
  } else if (cnt == x.fragCount && (type == 0x40 || type == 0x80) && x.fragType == 0x40) {
    // The image holds at most what the buffer does.
    if (x.rxLen + bytes > sizeof x.rx) {
      S.iWord |= 1u << 10;
      x.fragType = 0;
      x.fragCount = 0;
    } else {
      std::memcpy(x.rx + x.rxLen, f.data + 2, bytes);
      x.rxLen = static_cast<u16>(x.rxLen + bytes);
      ++x.fragCount;
      if (type == 0x80) x.finalFrag = 1;
    }
  } else {
    // After a wrong fragment the later ones are not stored until a new first fragment arrives.
    x.fragType = 0;
    x.fragCount = 0;
  }
  Enter(n, ucmm ? 23 : 48);
}

// ---- poll response ----
void PollRx(u32 mac, const CanFrame& f) {
  Node& n = S.n[mac];
  const u8 len = f.length;
  // A poll response nobody waits for means that master and node disagree, so the connection is
  // closed and set up again.
  if (n.state != 14 && n.state != 39) {
    n.inGot = 0;
    n.fragCount = 0;
    if (S.x.valid && S.x.mac == mac) ClearExplicit();
    Enter(n, 17);
    return;
  }
  const u8 failState = n.state == 14 ? 17 : 42;
  // Up to 8 input bytes come in one frame without a header; larger inputs come in fragments with a
  // header byte and up to 7 data bytes.
  if (n.inSize <= 8) {
    if (len > 8) {
      n.inGot = 0;
      if (S.x.valid && S.x.mac == mac) ClearExplicit();
      Enter(n, failState);
      return;
    }
    std::memcpy(n.image, f.data, len);
    n.inGot = len;
  } else {
    if (len < 1 || len > 8) return;
    const u8 hdr = f.data[0];
    if ((hdr & 0xC0) == 0) {
      n.inGot = 0;
      n.fragCount = 0;
    }
    // A lost or repeated fragment shows up as a wrong count, and the half-filled image is never
    // moved to the inputs.
    if ((hdr & 0x3F) != n.fragCount) {
      n.inGot = 0;
      n.fragCount = 0;
      if (S.x.valid && S.x.mac == mac) ClearExplicit();
      Enter(n, failState);
      return;
    }
    const u32 bytes = len - 1u;
    if (n.inGot + bytes > sizeof n.image) {
      n.inGot = 0;
      n.fragCount = 0;
      Enter(n, failState);
      return;
    }
    std::memcpy(n.image + n.inGot, f.data + 1, bytes);
    n.inGot = static_cast<u16>(n.inGot + bytes);
    ++n.fragCount;
  }
  // Inputs are moved only when exactly the configured number of bytes has arrived. Until then the
  // node keeps waiting, and the poll timeout ends it.
  if (n.inGot != n.inSize) return;
  MoveInputs(mac);
  n.inGot = 0;
  n.fragCount = 0;
  const bool ucmm = n.state == 14;
  // A built explicit request goes first. Otherwise a keep-alive is sent once 10000 ticks have
  // passed since the last, and in the remaining case the node waits for its next poll.
  const bool expl = S.x.valid && S.x.mac == mac;
  if (expl) Enter(n, ucmm ? 21 : 46);
  else if (Now() - n.keepAlive < 10000) Enter(n, ucmm ? 13 : 38);
  else Enter(n, ucmm ? 19 : 44);
}

// Moves a node on when the answer its state waits for arrives. Odd answers lead to the releasing
// states, so the node starts afresh.
void ResponseRx(u32 mac, const CanFrame& f) {
  Node& n = S.n[mac];
  const u8 len = f.length > 8 ? 8 : f.length;
  if (len < 2) return;
  if ((n.state >= 22 && n.state <= 24) || (n.state >= 47 && n.state <= 49)) {
    ExplicitRx(mac, f);
    return;
  }
  if ((f.data[0] & 0x3F) != S.mac) return;
  const u8 svc = f.data[1];
  // A short frame gives 0xFFFF, which no configured size can equal as sizes stop at 255.
  auto size16 = [&]() -> u16 { return len >= 4 ? Get16(f.data + 2) : 0xFFFF; };
  switch (n.state) {
    case 1:
      // The answer to the open request tells how paths must be written for this node, the message
      // ID for its identifier, and the instance needed later to close it.
      if (svc == 0xCB && len >= 6) {
        n.format = f.data[2] & 0x0F;
        n.msgId = f.data[3] >> 4;
        n.inst[0] = f.data[4];
        n.inst[1] = f.data[5];
        Enter(n, 2);
      } else {
        Fault(n, 11);
        Enter(n, 17);
      }
      break;
    case 3:
      if (svc == 0xCB) Enter(n, 4);
      else Fault(n, 12), Enter(n, 15);
      break;
    case 5:
    case 30:
      // The node's own size must match the configuration. If it reports 6 and 8 is configured, the
      // fault value is 0x0608.
      if (svc == 0x8E && size16() == n.outSize) Enter(n, n.state == 5 ? 6 : 31);
      else Fault(n, 13, static_cast<u16>((size16() & 0xFF) << 8 | n.outSize)), Enter(n, n.state == 5 ? 15 : 42);
      break;
    case 7:
    case 32:
      if (svc == 0x8E && size16() == n.inSize) Enter(n, n.state == 7 ? 8 : 38);
      else Fault(n, 14, static_cast<u16>((size16() & 0xFF) << 8 | n.inSize)), Enter(n, n.state == 7 ? 15 : 42);
      break;
    case 9:
    case 34:
      if (f.data[1] == 0xC0 && len >= 3 && f.data[2] == 0) Enter(n, n.state == 9 ? 10 : 35);
      else Enter(n, n.state == 9 ? 15 : 40);
      break;
    case 11:
    case 36:
      if (f.data[1] == 0xC1 && len >= 3 && f.data[2] == 0) Enter(n, n.state == 11 ? 12 : 37);
      else Enter(n, n.state == 11 ? 15 : 40);
      break;
    case 12: Enter(n, svc == 0x90 ? 13 : 14); break;
    // This path sets the packet rate before it checks the two sizes, while the first path checks
    // the sizes first; hence the step back to 29.
    case 37: Enter(n, svc == 0x90 ? 29 : 40); break;
    case 16: Enter(n, 17); break;
    case 18: Enter(n, 25); break;
    case 20:
      n.keepAlive = Now();
      Enter(n, 13);
      break;
    case 26:
      if (svc == 0xCB && len >= 3) {
        n.format = f.data[2] & 0x0F;
        Enter(n, 27);
      } else {
        Fault(n, 11);
        Enter(n, 42);
      }
      break;
    case 28:
      if (svc == 0xCB) Enter(n, 33);
      else Fault(n, 12), Enter(n, 40);
      break;
    case 41: Enter(n, 42); break;
    // Once the second path has been released, the node is tried over its unconnected port again.
    case 43: Enter(n, 0); break;
    case 45:
      n.keepAlive = Now();
      Enter(n, 38);
      break;
    default: break;
  }
}

void DupMacRx(const CanFrame& f) {
  const u32 mac = (f.identifier >> 3) & 0x3F;
  if (mac != S.mac) return;
  // A response to our own MAC, or a request for it before this master has sent its own, means the
  // address is taken. dupErr then stops the scanner until the next initialisation.
  if ((f.length && (f.data[0] & 0x80)) || !S.online) {
    S.dupErr = 1;
    return;
  }
  DeviceNetTxDuMAC(0x80);
}

void Classify(const CanFrame& f) {
  const u32 id = f.identifier & 0x7FF;
  // The identifier alone tells the kind of frame and its sender. 0x3C5 is a poll response of node
  // 5, while 0x42B is its explicit response, with the MAC in bits 3 to 8.
  if ((id & 0x607) == 0x407) {
    DupMacRx(f);
    return;
  }
  if (S.dupCnt < 3) return;  // nothing else while the check runs
  if ((id & 0x7C0) == 0x740) {
    ResponseRx(id & 0x3F, f);
  } else if ((id & 0x7C0) >= 0x600 && (id & 0x7C0) <= 0x700) {
    ResponseRx(id & 0x3F, f);
  } else if ((id & 0x607) == 0x403) {
    ResponseRx((id >> 3) & 0x3F, f);
  } else if ((id & 0x7C0) == 0x3C0) {
    PollRx(id & 0x3F, f);
  }
}

// Sends the packet rate in two fragments for nodes with 16-bit class and instance. The first holds
// the path and attribute, the second the rate itself.
void SetEprFragment(u32 mac, int which) {
  const Node& n = S.n[mac];
  const u16 rate = Get16(Slave(mac) + 16);
  const u8 first = static_cast<u8>(FirstByte(mac) | 0x80);
  if (which == 0) {
    const u8 d[8] = {first, 0x00, 0x10, 0x05, 0x00, 0x02, 0x00, 0x09};
    Send(ExplicitId(mac), d, 8);
  } else {
    const u8 d[4] = {first, 0x81, static_cast<u8>(rate), static_cast<u8>(rate >> 8)};
    Send(ExplicitId(mac), d, 4);
  }
  (void)n;
}

// ---- explicit request sending (21 / 46) ----
void ExplicitTx(u32 mac) {
  Node& n = S.n[mac];
  Explicit& x = S.x;
  const bool ucmm = Ucmm(n.state);
  const u32 id = ExplicitId(mac);
  // A request of up to 7 bytes goes in one frame; anything longer is split.
  if (x.outLen <= 7) {
    if (!Send(id, x.out, static_cast<u8>(x.outLen))) return;
    x.rxLen = 3;
    Enter(n, ucmm ? 22 : 47);
    return;
  }
  // Fragments: the request bytes after the first byte, six a frame.
  const u32 body = x.outLen - 1u;
  const u32 done = x.idx;
  const u32 rem = body - done;
  const u32 take = rem > 6 ? 6 : rem;
  // With 15 bytes in x.out, 14 follow the first byte and go as 6, 6 and 2 with the headers 0x00,
  // 0x41 and 0x82. Each fragment waits for its acknowledge in 24 or 49.
  const bool last = done + take >= body;
  u8 d[8] = {static_cast<u8>(x.out[0] | 0x80),
             static_cast<u8>((x.fragCount == 0 ? 0x00 : last ? 0x80 : 0x40) + x.fragCount)};
  std::memcpy(d + 2, x.out + 1 + done, take);
  if (!Send(id, d, static_cast<u8>(2 + take))) return;
  x.idx = static_cast<u16>(done + take);
  x.lastFragSent = last ? 1 : 0;
  if (last) x.rxLen = 3;
  Enter(n, ucmm ? 24 : 49);
}

// Acknowledges a response fragment. After the final one the answer is handed to the program;
// otherwise the node waits for more.
void ExplicitAck(u32 mac) {
  Node& n = S.n[mac];
  Explicit& x = S.x;
  const bool ucmm = Ucmm(n.state);
  const u8 d[3] = {static_cast<u8>(FirstByte(mac) | 0x80 | (x.ack0 & 0x40)), static_cast<u8>(0xC0 + (x.ack1 & 0x3F)),
                   0};
  if (!Send(ExplicitId(mac), d, 3)) return;
  if (x.finalFrag) {
    EndTransaction(mac);
    return;
  }
  Enter(n, ucmm ? 22 : 47);
}

// Does one step for the node whose turn it is. Even a state that only waits is visited, as this is
// where its timeout is noticed. A request that could not be sent leaves the state unchanged.
void NodeStep(u32 mac) {
  Node& n = S.n[mac];
  const u32 to = StepTimeout(mac);
  const u8* s = Slave(mac);
  const u8 own = S.mac;
  switch (n.state) {
    case 0: {
      const u8 d[4] = {static_cast<u8>(mac), 0x4B, 0x02, 0x30};
      if (Send(0x780u + own, d, 4)) Enter(n, 1);
      break;
    }
    // No answer on the unconnected port closes what may be open and then tries the second path
    // from state 25.
    case 1: if (TimedOut(mac, to)) Fault(n, 3), Enter(n, 17); break;
    case 2: {
      const u8 t[2] = {0x02, own};
      if (Request(mac, 0x4B, 3, 1, t, 2)) Enter(n, 3);
      break;
    }
    case 3: if (TimedOut(mac, to)) Fault(n, 4), Enter(n, 15); break;
    case 4:
    case 29: {
      const u8 t[1] = {8};
      if (Request(mac, 0x0E, 5, 2, t, 1)) Enter(n, n.state + 1);
      break;
    }
    case 5: if (TimedOut(mac, to)) Fault(n, 5), Enter(n, 15); break;
    case 30: if (TimedOut(mac, to)) Fault(n, 5), Enter(n, 40); break;
    case 6:
    case 31: {
      const u8 t[1] = {7};
      if (Request(mac, 0x0E, 5, 2, t, 1)) Enter(n, n.state + 1);
      break;
    }
    case 7: if (TimedOut(mac, to)) Fault(n, 6), Enter(n, 15); break;
    case 32: if (TimedOut(mac, to)) Fault(n, 6), Enter(n, 40); break;
    case 8:
    case 33: {
      // With 16-bit class and instance the request would take 9 bytes, one more than a frame
      // holds, so it goes in two fragments.
      if (n.format == 2) {
        SetEprFragment(mac, 0);
        Enter(n, n.state == 8 ? 9 : 34);
        break;
      }
      const u16 rate = Get16(s + 16);
      const u8 t[3] = {9, static_cast<u8>(rate), static_cast<u8>(rate >> 8)};
      if (Request(mac, 0x10, 5, 2, t, 3)) Enter(n, n.state == 8 ? 12 : 37);
      break;
    }
    case 10:
    case 35:
      SetEprFragment(mac, 1);
      Enter(n, n.state + 1);
      break;
    case 9:
    case 11:
    case 12: if (TimedOut(mac, to)) Fault(n, 9), Enter(n, 15); break;
    case 34:
    case 36:
    case 37: if (TimedOut(mac, to)) Fault(n, 9), Enter(n, 40); break;
    case 13:
    case 38:
      if (Now() - n.lastPoll >= Get16(s + 18) * 10u) {
        const u32 now = Now();
        // While no failure is recorded, the poll interval is averaged with the previous value: 200
        // stored and 240 measured give 220.
        if (n.fault <= 1) {
          const u16 v = static_cast<u16>(n.faultHi << 8 | n.faultLo);
          const u32 avg = (v + (now - n.lastPoll)) / 2;
          n.fault = 1;
          n.faultHi = static_cast<u8>(avg >> 8);
          n.faultLo = static_cast<u8>(avg);
        }
        n.lastPoll = now;
        // DeviceNetPollSnd works on S.txNode, which is the node this step was called for.
        DeviceNetPollSnd();
        Enter(n, n.state + 1);
      }
      break;
    case 14: if (TimedOut(mac, Get16(s + 20) * 10u)) Fault(n, 8), Enter(n, 15); break;
    case 39: if (TimedOut(mac, Get16(s + 20) * 10u)) Fault(n, 8), Enter(n, 40); break;
    case 15:
    case 40: {
      const u8 t[1] = {0x02};
      if (Request(mac, 0x4C, 3, 1, t, 1, n.state == 40)) Enter(n, n.state + 1);
      break;
    }
    case 16: if (TimedOut(mac, to)) Enter(n, 17); break;
    case 41: if (TimedOut(mac, to)) Enter(n, 42); break;
    case 17: {
      const u8 d[4] = {static_cast<u8>(mac), 0x4C, n.inst[0], n.inst[1]};
      if (Send(0x780u + own, d, 4)) Enter(n, 18);
      break;
    }
    case 18: if (TimedOut(mac, to)) Enter(n, 25); break;
    case 19:
    case 44: {
      const u8 d[3] = {FirstByte(mac), 0x17, 0x05};
      if (Send(ExplicitId(mac), d, 3)) {
        n.keepAlive = Now();
        Enter(n, n.state + 1);
      }
      break;
    }
    case 20: if (TimedOut(mac, to)) Fault(n, 7), Enter(n, 17); break;
    // A missing keep-alive answer is only noted on this path and polling goes on; in state 20 it
    // closes the connection.
    case 45: if (TimedOut(mac, to)) Fault(n, 7), n.keepAlive = Now(), Enter(n, 38); break;
    case 21:
    case 46: ExplicitTx(mac); break;
    case 22:
    case 47:
      if (TimedOut(mac, to)) {
        // The same request goes again while the enable stays set.
        Fault(n, 10);
        // inProgress stays set, so Intake builds the request again from x.req without reading the
        // registers.
        S.x.valid = 0;
        BackToIo(mac);
      }
      break;
    case 23:
    case 48: ExplicitAck(mac); break;
    case 24:
    case 49:
      if (TimedOut(mac, to)) {
        S.iWord |= (1u << 2) | (1u << 8);
        Fault(n, 2);
        ClearExplicit();
        BackToIo(mac);
      }
      break;
    case 25: {
      const u8 d[6] = {own, 0x4B, 0x03, 0x01, 0x01, own};
      // The second path opens the explicit connection first and the polled one in state 27, both
      // with the same service but a different choice byte.
      if (Send(0x406u + (mac << 3), d, 6)) Enter(n, 26);
      break;
    }
    case 26: if (TimedOut(mac, to)) Fault(n, 3), Enter(n, 42); break;
    case 27: {
      const u8 d[6] = {own, 0x4B, 0x03, 0x01, 0x02, own};
      if (Send(0x406u + (mac << 3), d, 6)) Enter(n, 28);
      break;
    }
    case 28: if (TimedOut(mac, to)) Fault(n, 4), Enter(n, 40); break;
    case 42: {
      const u8 d[5] = {own, 0x4C, 0x03, 0x01, 0x01};
      if (Send(0x406u + (mac << 3), d, 5)) Enter(n, 43);
      break;
    }
    case 43: if (TimedOut(mac, to)) Enter(n, 0); break;
    default: break;
  }
}

// ---- explicit intake (end of each transmit step) ----
void Intake() {
  Explicit& x = S.x;
  // Command bit 1 is the enable. Taking it away drops the transaction and its result bits, and
  // bits 0 and 1 stay because they describe the scanner.
  if (!(S.qByte & 2)) {
    S.iWord &= 3;
    ClearExplicit();
    return;
  }
  // After an end or a refusal bit 2 blocks further requests until the program has removed the
  // enable.
  if ((S.iWord & 4) || x.valid) return;
  auto reject = [&](u32 bit) {
    S.iWord |= (1u << 2) | (1u << bit);
    ClearExplicit();
  };
  if (!x.inProgress) {
    const u32 aq = Get32(S.cfg + 20);
    for (u32 i = 0; i < 4; ++i) PlcReg_Get(&x.aq[i], AQ_W(aq + i), 16);
    // Registers hold two bytes, so odd lengths are rounded up: 7 bytes take 4. A request needs at
    // least 6 bytes for node, service, class and instance.
    const u32 reqReg = x.aq[0], reqLen = x.aq[1], rspReg = x.aq[2], rspLen = x.aq[3];
    // The request image holds 256 bytes: longer requests are refused with the rest.
    if (reqReg + (reqLen + 1) / 2 > 9999 || rspReg + (rspLen + 1) / 2 > 9999 || !reqReg || !rspReg || !reqLen ||
        !rspLen || reqLen > 1000 || rspLen > 1000 || reqLen < 6 || reqLen > 256) {
      reject(3);
      return;
    }
    PlcReg_Get(x.req, R_W(reqReg), reqLen * 8);
    x.reqLen = static_cast<u16>(reqLen);
    x.inProgress = 1;
  }
  const u8 mac = x.req[0];
  if (mac > 63 || mac == S.mac) return reject(5);
  if (!S.n[mac].inScan || mac == S.mac) return reject(6);
  // The node must be in an I/O state with no explicit step running, or the request is refused with
  // bit 7.
  const u8 st = S.n[mac].state;
  if (!(st == 13 || st == 14 || st == 19 || st == 20 || st == 38 || st == 39 || st == 44 || st == 45)) return reject(7);
  const u8 format = S.n[mac].format;
  u32 k = 0;
  x.out[k++] = Ucmm(st) ? mac : S.mac;
  x.out[k++] = x.req[1];
  // The program gives class and instance as 16 bits each; here they are rewritten to the widths
  // the node asked for.
  k += PutPath(x.out + k, format, Get16(x.req + 2), Get16(x.req + 4));
  std::memcpy(x.out + k, x.req + 6, x.reqLen - 6u);
  k += x.reqLen - 6u;
  x.outLen = static_cast<u16>(k);  // with the first byte
  // From here PollRx sends the node into 21 or 46 after its next complete poll response.
  x.valid = 1;
  x.mac = mac;
  x.idx = 0;
  x.fragType = x.fragCount = x.finalFrag = 0;
}

void Config(const u8** d, u32* len, u16* crc) {
  if (g_srcSet) {
    *d = g_srcData;
    *len = g_srcLen;
    *crc = g_srcCrc;
    return;
  }
  *d = can2port_tbl + BLK_HDR;
  *len = Get32(can2port_tbl + 4);
  // An impossible length becomes 0, which DeviceNet_ConfigWhole refuses.
  if (*len > CAN2PORT_BL_SIZE - BLK_HDR) *len = 0;
  *crc = Get16(can2port_tbl);
}

bool Stopped() { return S.stop != 0; }

void WriteStatusWord() {
  // A number of 0 in the configuration means that area is not wanted; without the status bits the
  // words are not written either.
  const u32 iBit = Get32(S.cfg + 8);
  if (!iBit || !PutByteAt(I_BIT(iBit), static_cast<u8>(S.iWord)) || !PutByteAt(I_BIT(iBit) + 8, static_cast<u8>(S.iWord >> 8)))
    return;
  const u32 ai = Get32(S.cfg + 16);
  if (!ai) return;
  for (u32 i = 0; i < 6; ++i) {
    u8 w[2] = {static_cast<u8>(S.words[i]), static_cast<u8>(S.words[i] >> 8)};
    DeviceNetSetData(w, 16, AI_W(ai + i));
  }
}

void CanBits() {
  const u8 st = _Can_Status(kPort);
  auto flag = [&](bool on, u16 bit) { S.iWord = static_cast<u16>(on ? S.iWord | bit : S.iWord & ~bit); };
  flag(st & 0x0C, 1u << 14);
  flag(st & 0x80, 1u << 13);
  flag(st & 0x30, 1u << 12);
}

// Returns true until the duplicate-MAC check is complete, which keeps the receive step from normal
// traffic. It also ends each wait after 10000 ticks so that the transmit step can go on.
bool DupCheckRx() {
  // While a request is outstanding only duplicate-MAC frames are taken.
  if (S.dupActive && Now() - S.msgTimeout >= 10000) S.dupActive = 0;
  if (S.dupCnt >= 3) return false;
  if (!S.dupActive) return true;
  while (_Can_CheckRx(kPort)) {
    const CanFrame f = *_Can_GetRx(kPort);
    _Can_NextRx(kPort);
    if (((f.identifier & 0x7FF) & 0x607) == 0x407) DupMacRx(f);
  }
  return true;
}

}  // namespace

int DeviceNetSetData(const u8* src, u32 bits, u32 address) {
  if (address < 1024 || address > kRegLast) return 0;
  return PlcReg_Set(address, src, bits) != 0;
}

void DeviceNetTxDuMAC(u8 first) {
  const u8 d[7] = {first, static_cast<u8>(kVendorId), static_cast<u8>(kVendorId >> 8), 0, 0, 0, 0};
  Send(0x407u + (static_cast<u32>(S.mac) << 3), d, 7);
}

// Sends the next part of a large output image, up to 7 bytes after the header: 20 bytes go as 7, 7
// and 6 with 0x00, 0x41 and 0x82. msgFragment stays set until the last part is out.
void DeviceNetSendFrgm() {
  const u32 mac = S.txNode;
  Node& n = S.n[mac];
  const u32 rem = n.outSize - n.outIdx;
  const u32 take = rem > 7 ? 7 : rem;
  const bool last = n.outIdx + take >= n.outSize;
  u8 d[8];
  d[0] = static_cast<u8>((n.outIdx == 0 ? 0x00 : last ? 0x80 : 0x40) + n.fragCount);
  std::memcpy(d + 1, n.image + n.outIdx, take);
  if (!Send(0x405u + (mac << 3), d, static_cast<u8>(1 + take))) return;
  n.outIdx = static_cast<u16>(n.outIdx + take);
  ++n.fragCount;
  n.lastFrag = Now();
  S.msgFragment = last ? 0 : 1;
}

// Reads the outputs right before sending, so a fragmented poll carries one consistent set taken at
// its start.
void DeviceNetPollSnd() {
  const u32 mac = S.txNode;
  Node& n = S.n[mac];
  FillOutputs(mac);
  n.inGot = 0;
  if (n.outSize <= 8) {
    Send(0x405u + (mac << 3), n.image, n.outSize);
    return;
  }
  n.outIdx = 0;
  n.fragCount = 0;
  DeviceNetSendFrgm();
}

void DeviceNetGetSts() {
  if (!S.configured) {
    S.stop = 1;
    return;
  }
  u8 q = 0;
  const u32 qb = Get32(S.cfg + 12);
  for (u32 i = 0; i < 8 && qb; ++i) {
    u8 b = 0;
    PlcReg_Get(&b, Q_BIT(qb + i), 1);
    if (b & 1) q = static_cast<u8>(q | 1u << i);
  }
  S.qByte = q;
  const bool run = SR_Get(5) == 2 && !(q & 1) && !S.dupErr;
  S.stop = run ? 0 : 1;
  S.iWord = static_cast<u16>(run ? S.iWord & ~2u : S.iWord | 2u);
  // The fault commands act on a rising edge. This runs in both the receive and the transmit step,
  // and storing qLast makes each edge count once.
  const u8 rise = static_cast<u8>(q & ~S.qLast);
  if (rise & 4) {
    S.faultPtr = 64;
    for (u32 i = 0; i < 64; ++i)
      if (S.n[i].fault) {
        S.faultPtr = static_cast<u8>(i);
        break;
      }
  }
  if (rise & 8) {
    u32 p = S.faultPtr;
    for (u32 k = 0; k < 64; ++k) {
      p = (p + 1) % 64;
      if (S.n[p].fault) {
        S.faultPtr = static_cast<u8>(p);
        break;
      }
    }
  }
  if (rise & 16)
    for (Node& n : S.n) n.fault = 0;
  S.qLast = q;
}

void DeviceNetUpdtSts() {
  const u32 mac = S.txNode;
  const bool on = IoState(S.n[mac].state);
  // Node 18 is bit 2 of word 1.
  if (on) S.words[mac / 16] = static_cast<u16>(S.words[mac / 16] | 1u << (mac % 16));
  else S.words[mac / 16] = static_cast<u16>(S.words[mac / 16] & ~(1u << (mac % 16)));
  // Bit 0 speaks for the node that has the turn, not for the network as a whole.
  S.iWord = static_cast<u16>(on ? S.iWord & ~1u : S.iWord | 1u);
  // With no fault to show (the pointer past the last node) both words read 0.
  if (S.faultPtr < 64) {
    const Node& f = S.n[S.faultPtr];
    // The low byte is the node and the high byte its fault code.
    S.words[4] = static_cast<u16>(S.faultPtr | f.fault << 8);
    S.words[5] = static_cast<u16>(f.faultHi << 8 | f.faultLo);
  } else {
    S.words[4] = S.words[5] = 0;
  }
  CanBits();
  WriteStatusWord();
}

bool DeviceNet_ConfigWhole(const u8* d, u32 len, char* why, u32 whySize) {
  const u32 table = len >= 28 ? Get32(d + 24) : 0;
  // The 64 records take 2816 bytes after the table offset and must lie within the data. The sum is
  // made in 64 bits so that it cannot wrap.
  if (len > 28 && table >= 28 && table <= kSlaveTableMax && static_cast<u64>(table) + 64 * 44 <= len) return true;
  if (len <= 28)
    std::snprintf(why, whySize, "read as DeviceNet, its %u bytes hold no more than its 28-byte header (cut short)",
                  len);
  else
    std::snprintf(why, whySize,
                  "read as DeviceNet, its 64 slave records of 44 bytes at byte %u lie outside its %u bytes (cut "
                  "short or damaged)",
                  table, len);
  return false;
}

// Clears all state, then reads the configuration. Each early return leaves configured at 0, so the
// scanner stays stopped. The last bit rate and checksum survive the clearing.
void DeviceNet2Init(const NetSetup* setup) {
  const u16 keepCrc = S.crc;
  const bool crcSeen = S.crcSeen;
  const u8 keepRate = S.init[6];
  S = State{};
  S.crc = keepCrc;
  S.crcSeen = crcSeen;
  S.faultPtr = 64;
  const u8* d = nullptr;
  u32 len = 0;
  u16 crc = 0;
  Config(&d, &len, &crc);
  S.cfg = d;
  S.len = len;
  if (!DeviceNet_ConfigWhole(d, len, nullptr, 0)) return;
  S.mac = d[4];
  S.count = d[2];
  if (S.mac > 63 || S.count > 63 || S.count == 0) {
    S.mac = static_cast<u8>(SR_Get(29));
    return;
  }
  // The configured bit rate applies at every start, a repeated one too.
  S.init[4] = static_cast<u8>(setup->hundred);
  S.init[5] = static_cast<u8>(setup->hundred >> 8);
  // A rate code above 4 keeps the one from the previous start.
  S.init[6] = d[5] <= 4 ? d[5] : keepRate;
  S.init[7] = setup->two;
  S.init[8] = setup->third;
  S.init[9] = 4;
  S.crc = crc;
  S.crcSeen = true;
  _Can_Init(kPort, S.init);
  const u32 now = Now();
  for (u32 mac = 0; mac < 64; ++mac) {
    Node& n = S.n[mac];
    const u8* s = Slave(mac);
    u32 in = 0, out = 0;
    for (u32 e = 0; e < 4; ++e) {
      for (int dir = 0; dir < 2; ++dir) {
        const u8 type = s[(dir ? 32 : 24) + e], cnt = s[(dir ? 36 : 28) + e];
        if (type > 2) return;
        u32& sum = dir ? out : in;
        sum += type == 1 ? cnt : type == 2 ? 2u * cnt : 0u;
        // The sizes are stored in one byte, so a node with more than 255 bytes in either direction
        // rejects the whole configuration.
        if (sum > 255) return;
      }
    }
    n.inSize = static_cast<u8>(in);
    n.outSize = static_cast<u8>(out);
    n.inScan = (in || out) ? 1 : 0;
    if (n.inScan && mac != S.mac) S.scan[S.maxScan++] = static_cast<u8>(mac);
    n.stateTime = now;
    n.lastPoll = now;
    n.keepAlive = now;
  }
  if (!S.maxScan) return;
  S.txNode = S.scan[0];
  // With a single node the remainder is 0, which keeps the index inside the list.
  S.scanIdx = 1 % S.maxScan;
  S.configured = 1;
}

void DeviceNet2RxMsg() {
  DeviceNetGetSts();
  if (Stopped()) {
    // While stopped, the program can still read the stop bit.
    if (S.configured && SR_Get(5) == 2) {
      S.iWord |= 2;
      WriteStatusWord();
    }
    return;
  }
  if (DupCheckRx()) return;
  if (S.dupErr) return;
  while (_Can_CheckRx(kPort)) {
    const CanFrame f = *_Can_GetRx(kPort);
    _Can_NextRx(kPort);
    Classify(f);
  }
  DeviceNetUpdtSts();
}

void DeviceNet2TxMsg() {
  DeviceNetGetSts();
  if (Stopped()) return;
  if (S.dupCnt < 3) {
    if (!S.dupActive) {
      // Two requests go out, each followed by a wait of 10000 ticks. If neither was answered by a
      // device with the same MAC, the count becomes 3 and scanning begins.
      if (S.dupCnt == 2) {
        S.dupCnt = 3;
        // Scanning starts now: the nodes' timers too.
        for (Node& n : S.n) n.stateTime = Now();
      } else {
        DeviceNetTxDuMAC(0x00);
        S.msgTimeout = Now();
        ++S.dupCnt;
        S.online = 1;
        S.dupActive = 1;
      }
    }
    return;
  }
  const u32 mac = S.txNode;
  if (S.msgFragment) {
    // The gap between output fragments comes from the node's record, in units of 100 ticks.
    if (Now() - S.n[mac].lastFrag >= Slave(mac)[40] * 100u) DeviceNetSendFrgm();
    return;
  }
  // The status must be updated before the turn passes on, as it reports the state of S.txNode.
  NodeStep(mac);
  Intake();
  DeviceNetUpdtSts();
  if (S.msgFragment) return;  // the node keeps the turn until its fragments are out
  for (u32 k = 0; k < S.maxScan; ++k) {
    const u8 next = S.scan[S.scanIdx];
    S.scanIdx = static_cast<u8>((S.scanIdx + 1) % S.maxScan);
    if (S.n[next].inScan) {
      S.txNode = next;
      break;
    }
  }
}

int DeviceNet_Configured() { return S.configured; }
u8 DeviceNet_NodeState(u32 node) { return node < 64 ? S.n[node].state : 0; }
u8 DeviceNet_FaultCode(u32 node) { return node < 64 ? S.n[node].fault : 0; }
u16 DeviceNet_StatusWord() { return S.iWord; }
// The data is not copied: it must stay in place while in use, and it takes effect at the next
// DeviceNet2Init. A null pointer returns to the built-in table.
void DeviceNet_SetConfigSource(const u8* data, u32 length, u16 crc) {
  g_srcSet = data != nullptr;
  g_srcData = data;
  g_srcLen = length;
  g_srcCrc = crc;
}
void DeviceNet_SetTickSource(u32 (*tick)()) { g_tick = tick ? tick : FPGA_GetFrt; }
void DeviceNet_ResetForTest() { S = State{}; }
