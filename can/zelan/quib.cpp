// Quib remote I/O module scanner, one per CAN port, each over its port's node
// of the own network.
#include <cstring>
#include <string>

#include "can/iocfg_blocks.h"
#include "can/net2.h"
#include "can/quib.h"
#include "can/scan.h"
#include "can/zelan/net_ops.h"
#include "can/zelan.h"
#include "core/plc_regs.h"
#include "core/remote_first.h"
#include "iec/library/gravlin_bind.h"
#include "platform/fpga.h"

namespace {

constexpr u32 kHeader = 40;        // record bytes up to the type-specific words
constexpr u16 kTimeout = 20000;    // 2 s in 100-us counts
constexpr u32 kShadow = 64;        // the largest output image: 32 words

u32 (*g_tick)() = FPGA_GetFrt;

using zelan::NetOps;
const NetOps* const kNet = zelan::kNetOps;

// rec points into the configuration list instead of copying it, so the list has to stay in place
// while the scanner runs. state is the step of the handshake in Step, and 11 or higher counts as
// up.
struct Entry {
  const u8* rec;
  u32 recLen;   // bytes of the record inside its block
  u16 stamp;
  u8 state;
  u8 flags;     // bit 0 communication was lost, bit 1 the module reports a fault
  bool read;    // its inputs were read since the last RemoteIo_ForgetReadings
  // Copies of the last outputs sent in IEC-variable mode.
  u8 outReg[kShadow];
  u8 outReg2[kShadow];
};

struct Scanner {
  Entry table[QUIB_MAX];
  u32 count = 0;
  u8 configGood = 0;
  // The all-up verdict of this port: 1 up, 0 not, 2 no say (no usable list).
  u8 verdict = 2;
};

Scanner g_scan[2];

u16 Stamp() { return static_cast<u16>(g_tick()); }

// ---- the module record ----

u32 R32(const Entry& e, u32 ofs) { return ofs + 4 <= e.recLen ? LE_Get32(e.rec + ofs) : 0; }
// A read past the record's end yields 0, so a record that holds only the fixed part still gives
// defined configuration words.
u16 R16(const Entry& e, u32 ofs) { return ofs + 2 <= e.recLen ? LE_Get16(e.rec + ofs) : 0; }
u16 Word(const Entry& e, u32 n) { return R16(e, 2 * n); }
u8 Type(const Entry& e) { return e.rec[4]; }
u8 Options(const Entry& e) { return e.rec[5]; }
u8 Node(const Entry& e) { return e.rec[8]; }
u32 InReg(const Entry& e) { return R32(e, 12); }
u32 OutReg(const Entry& e) { return R32(e, 16); }
u32 StatusReg(const Entry& e) { return R32(e, 20); }
u16 InBytes(const Entry& e) { return R16(e, 24); }
u16 OutBytes(const Entry& e) { return R16(e, 26); }
u32 InTime(const Entry& e) { return R32(e, 28); }
u32 HbTime(const Entry& e) { return R32(e, 32); }
u32 OutTime(const Entry& e) { return R32(e, 36); }
// These types carry a second image pair in bytes 40 to 51, so their own configuration words start
// at word 26 instead of 20.
bool Mixed(const Entry& e) { return Type(e) == 60 || Type(e) == 61 || Type(e) == 72; }
// The mixed types count as analog too: their first pair travels as AQG and AIG, their second as QG
// and IG.
bool Analog(const Entry& e) { return Type(e) >= 8; }
u32 In2Reg(const Entry& e) { return Mixed(e) ? R32(e, 40) : 0; }
u32 Out2Reg(const Entry& e) { return Mixed(e) ? R32(e, 44) : 0; }
u16 In2Bytes(const Entry& e) { return Mixed(e) ? R16(e, 48) : 0; }
u16 Out2Bytes(const Entry& e) { return Mixed(e) ? R16(e, 50) : 0; }
bool EndRecord(const Entry& e) { return LE_Get32(e.rec) == 0xFFFFFFFFu || InBytes(e) == 0xFFFF; }

// ---- images ----

bool IecRef(u32 address) { return (address & 0xC0000000u) == 0xC0000000u; }

// The image's storage: `bytes` bytes in the register file, or one byte per
// bit for the digital images bound to IEC variables.
struct Image {
  u8* p = nullptr;
  u32 n = 0;      // bytes of the storage
  bool bits = false;  // storage holds one byte per bit
};

Image Resolve(u32 address, u32 bytes, bool digital) {
  Image im;
  // An empty image returns with p null, which callers test before they touch it. Sizes above
  // kShadow are refused because the shadows and packing buffers hold 64 bytes.
  if (!address || !bytes || bytes > kShadow) return im;
  im.bits = digital && IecRef(address);
  // Two bytes bound to IEC variables take 16 bytes of storage, one per bit, and PlcReg_Ptr is then
  // asked for 128 bits.
  im.n = im.bits ? 8 * bytes : bytes;
  im.p = PlcReg_Ptr(address, 8 * im.n);
  return im;
}

u16* StatusPtr(const Entry& e) { return reinterpret_cast<u16*>(PlcReg_Ptr(StatusReg(e), 16)); }
u16 Status(const Entry& e) {
  const u16* p = StatusPtr(e);
  return p ? LE_Get16(reinterpret_cast<const u8*>(p)) : 0;
}
void SetStatus(const Entry& e, u16 v) {
  u16* p = StatusPtr(e);
  if (p) LE_Put16(reinterpret_cast<u8*>(p), v);
}
void StatusOn(const Entry& e, u16 bits) { SetStatus(e, Status(e) | bits); }
void StatusOff(const Entry& e, u16 bits) { SetStatus(e, static_cast<u16>(Status(e) & ~bits)); }

void ZeroInputs(const Entry& e) {
  Image a = Resolve(InReg(e), InBytes(e), !Analog(e));
  if (a.p) std::memset(a.p, 0, a.n);
  Image b = Resolve(In2Reg(e), In2Bytes(e), Type(e) != 72);
  if (b.p) std::memset(b.p, 0, b.n);
}

// Packs an output image into bytes.
void Pack(const Image& im, u8* out, u32 bytes) {
  if (im.bits)
    Gravlin_Byte_To_Bit(im.p, out, static_cast<u16>(8 * bytes));
  else
    std::memcpy(out, im.p, bytes);
}

void Unpack(const Image& im, const u16* words, u32 bytes) {
  u8 raw[kShadow];
  for (u32 i = 0; i < bytes / 2; ++i) LE_Put16(raw + 2 * i, words[i]);
  // Only whole words arrive: with 3 bytes, one word fills the first two and the last is set to 0
  // rather than left undefined.
  if (bytes & 1) raw[bytes - 1] = 0;
  if (im.bits)
    Gravlin_Bit_To_Byte(raw, im.p, static_cast<u16>(8 * bytes));
  else
    std::memcpy(im.p, raw, bytes);
}

void ToWords(const u8* bytes, u32 n, u16* words) {
  for (u32 i = 0; i < n / 2; ++i) words[i] = LE_Get16(bytes + 2 * i);
}

// ---- handshake ----

void Goto(Entry& e, u8 state) {
  e.state = state;
  e.stamp = Stamp();
}

// The 16-bit difference holds across a wrap: stamp 60000 and now 10000 give 15536 counts, still
// below the limit.
bool TimedOut(const Entry& e) { return static_cast<u16>(Stamp() - e.stamp) >= kTimeout; }

// A time in ms as the module's (code, count) pair: below `lo` in units of
// `step` (code bit 8), below `mid` in 10 x `step`, else in 100 x `step` (bit 9).
void TimeCode(u32 t, u16 code, u16* a, u16* b, u32 lo, u32 mid, u32 step) {
  // A time of 1000 with lo 100, mid 25501 and step 10 takes the middle branch and gives the plain
  // code and count 10.
  if (t < lo) {
    *a = static_cast<u16>(0x0100 | code);
    *b = static_cast<u16>(t / step);
  } else if (t < mid) {
    *a = code;
    *b = static_cast<u16>(t / (step * 10));
  } else {
    *a = static_cast<u16>(0x0200 | code);
    *b = static_cast<u16>(t / (step * 100));
  }
}

// Words 2 and 3 of the module's IG carry the handshake; Step reads the answer from words 2 and 3
// of the module's QG.
bool Send2(const NetOps& net, const Entry& e, u16 a, u16 b) {
  const u16 w[2] = {a, b};
  return net.putIG(Node(e), 2, w, 2) != 0;
}

bool IG(const NetOps& net, const Entry& e, u32 start, std::initializer_list<u16> words) {
  u16 w[8];
  u32 n = 0;
  for (u16 v : words) w[n++] = v;
  return net.putIG(Node(e), start, w, n) != 0;
}

// `count` words of the record from word `first`, within the record.
bool AIGFromRecord(const NetOps& net, const Entry& e, u32 start, u32 first, u32 count) {
  // A record of 56 bytes read from word 23 has (56 - 46) / 2 = 5 words left; a larger count is cut
  // to that, not refused.
  const u32 have = e.recLen > 2 * first ? (e.recLen - 2 * first) / 2 : 0;
  if (count > have) count = have;
  if (count > 32) count = 32;
  u16 w[32];
  for (u32 i = 0; i < count; ++i) w[i] = Word(e, first + i);
  return net.putAIG(Node(e), start, w, count) != 0;
}

// Stops at the first frame that cannot be queued and returns false. State 11 then sends the whole
// set again on a later scan, so a module may get the earlier words twice.
bool SendConfig(const NetOps& net, const Entry& e) {
  const u8 t = Type(e);
  const u32 outWords = OutBytes(e) / 2u;
  switch (t) {
    case 8:
    case 70:
    case 71:
      if (!IG(net, e, 0, {Word(e, 20), Word(e, 21)})) return false;
      return t == 8 || IG(net, e, 4, {Word(e, 22)});
    case 9:
    case 10:
    case 69:
    case 11: {
      const u32 at = t == 9 ? 4 : (t == 11 ? 2 : 8);
      return IG(net, e, 0, {Word(e, 20), Word(e, 21)}) && AIGFromRecord(net, e, at, 23, outWords) &&
             IG(net, e, 4, {Word(e, 22)});
    }
    case 60:
    case 61:
      if (!IG(net, e, 0, {Word(e, 26), Word(e, 27)}) || !IG(net, e, 6, {Word(e, 28), Word(e, 30)})) return false;
      if (t == 61) {
        const u16 w[2] = {Word(e, 31), Word(e, 32)};
        return IG(net, e, 4, {Word(e, 29)}) && net.putAIG(Node(e), 2, w, 2) != 0;
      }
      return true;
    case 62:
    case 63:
      if (!IG(net, e, 0, {Word(e, 20), Word(e, 21)})) return false;
      return t == 62 || IG(net, e, 4, {Word(e, 24)});
    case 64:
    case 65:
      if (t == 65 && !IG(net, e, 4, {Word(e, 24)})) return false;
      return IG(net, e, 0, {Word(e, 20), Word(e, 21)});
    case 72:
      return IG(net, e, 0, {Word(e, 26)}) && AIGFromRecord(net, e, 0, 30, 28);
    default:
      break;
  }
  if (t >= 8) return true;
  // With two output bytes the second record word goes to IG word 6, not 5, with zeros in words 5
  // and 7; four bytes fill words 4 to 7 from the record.
  if (OutBytes(e) == 2) return IG(net, e, 4, {Word(e, 20), 0, Word(e, 21), 0});
  if (OutBytes(e) == 4) return IG(net, e, 4, {Word(e, 20), Word(e, 21), Word(e, 22), Word(e, 23)});
  return true;
}

bool TimesInRange(const Entry& e) {
  const u32 hb = HbTime(e), out = OutTime(e), in = InTime(e);
  // The upper limits keep the count from TimeCode within a byte: 25500 / 100 and 51000 / 200 are
  // both 255.
  if (hb < 100 || hb > 25500) return false;
  if (out < 200 || out > 51000) return false;
  return InBytes(e) == 0 || (Options(e) & 1) || (in >= 100 && in <= 25500);
}

// State 0 clears the inputs and runs the handshake anew. Bit 0 of flags, set only for a module
// that dropped its handshake bit, forces output sends until state 13 clears it.
void Lost(Entry& e, bool restarted) {
  StatusOn(e, QST_NO_ANSWER | QST_UNCONFIGURED | QST_LOST);
  if (restarted) e.flags |= 1;
  Goto(e, 0);
}

// ---- running ----

bool SendOutputs(const NetOps& net, Entry& e) {
  const u32 ob = OutBytes(e), ob2 = Out2Bytes(e);
  const Image a = Resolve(OutReg(e), ob, !Analog(e));
  const Image b = Resolve(Out2Reg(e), ob2, true);
  if (!a.p && !b.p) return true;
  u8 now1[kShadow] = {}, now2[kShadow] = {};
  if (a.p) Pack(a, now1, ob);
  if (b.p) Pack(b, now2, ob2);
  // The copies of the last send: old_reg in register mode, the shadows in IEC mode.
  u8* old1 = a.p ? (a.bits || IecRef(OutReg(e)) ? e.outReg : OldReg_Ptr(OutReg(e), 8 * ob)) : nullptr;
  u8* old2 = b.p ? (b.bits || IecRef(Out2Reg(e)) ? e.outReg2 : OldReg_Ptr(Out2Reg(e), 8 * ob2)) : nullptr;
  // A forced send goes out although the image matches its copy: while a send is pending, while bit
  // 0 of plc_reg[64] is set, or after a restart or fault.
  const bool forced = (Status(e) & QST_OUT_PENDING) || (plc_reg[64] & 1) || (e.flags & 3);
  const bool same1 = !a.p || (old1 && std::memcmp(old1, now1, ob) == 0);
  const bool same2 = !b.p || (old2 && std::memcmp(old2, now2, ob2) == 0);
  if (!forced && same1 && same2) return true;
  if (old1) std::memcpy(old1, now1, ob);
  if (old2) std::memcpy(old2, now2, ob2);
  u16 w[32];
  if (a.p) {
    ToWords(now1, ob, w);
    const u32 ok = Analog(e) ? net.putAIG(Node(e), 0, w, ob / 2) : net.putIG(Node(e), 0, w, ob / 2);
    if (ok) StatusOff(e, QST_OUT_PENDING);
  }
  if (b.p) {
    ToWords(now2, ob2, w);
    const u32 start = Type(e) == 72 ? 1 : 5;
    // The copy already equals the image here, so after a failure the pending bit is what makes the
    // next scan send again.
    if (net.putIG(Node(e), start, w, ob2 / 2))
      StatusOff(e, QST_OUT_PENDING);
    else
      StatusOn(e, QST_OUT_PENDING);
  }
  return true;
}

bool HasInputs(const Entry& e) { return InBytes(e) != 0 || (Mixed(e) && In2Reg(e)); }

void ReadInputs(const NetOps& net, Entry& e) {
  u16 w[32];
  bool whole = true;
  const u32 ib = InBytes(e);
  if (ib) {
    const Image a = Resolve(InReg(e), ib, !Analog(e));
    const u32 ok = Analog(e) ? net.getAQG(Node(e), 0, w, ib / 2) : net.getQG(Node(e), 0, w, ib / 2);
    if (a.p && ok) Unpack(a, w, ib);
    whole = ok != 0;
  }
  if (Mixed(e) && In2Reg(e)) {
    const u32 ib2 = In2Bytes(e);
    const Image b = Resolve(In2Reg(e), ib2, Type(e) != 72);
    const u32 ok = net.getQG(Node(e), 0, w, ib2 / 2);
    if (b.p && ok) Unpack(b, w, ib2);
    whole = whole && ok != 0;
  }
  // Both images must be complete before the module counts as read and its no-answer bit goes off.
  if (whole) {
    e.read = true;
    StatusOff(e, QST_NO_ANSWER);
  }
}

// One module; false when the scanner stops.
bool Step(const NetOps& net, Entry& e) {
  if (EndRecord(e)) return false;
  const u8 node = Node(e);
  u16 hs[2];
  switch (e.state) {
    case 0:
      ZeroInputs(e);
      // ReqQG clears the node's received mask, so state 1 waits for words that arrive after the
      // request. If the request cannot be queued, the module stays here for another scan.
      if (net.reqQG(node)) Goto(e, 1);
      break;
    case 1:
      StatusOn(e, QST_NO_ANSWER | QST_UNCONFIGURED);
      if (!net.getQG(node, 2, hs, 2)) {
        if (TimedOut(e)) Goto(e, 0);
        break;
      }
      StatusOff(e, QST_NO_ANSWER);
      // The low byte of word 3 is the module's type. A mismatch keeps the module in this state and
      // is compared again each scan, so a matching answer arriving later lets it go on.
      if ((hs[1] & 0xFF) != Type(e)) {
        StatusOn(e, QST_WRONG_TYPE);
        break;
      }
      StatusOff(e, QST_WRONG_TYPE);
      if ((hs[1] >> 8) < 15 && !TimesInRange(e)) {
        StatusOn(e, QST_BAD_TIME);
        break;
      }
      StatusOff(e, QST_BAD_TIME);
      Goto(e, 3);
      break;
    case 3:
      // State 4 waits until the low byte of the answer is 0, so the bits seen from state 6 on
      // belong to this handshake.
      if (Send2(net, e, 0, 0)) Goto(e, 4);
      break;
    case 4:
      if (net.getQG(node, 2, hs, 2) && (hs[0] & 0xFF) == 0)
        Goto(e, 5);
      else if (TimedOut(e))
        Goto(e, 0);
      break;
    // States 5, 7 and 9 hand over the heartbeat, output and input times. Each extends the code,
    // and the state after it waits for the added bit: 1, then 3, then 7 for digital or 0xB for
    // analog modules.
    case 5: {
      u16 a, b;
      TimeCode(HbTime(e), 0x0001, &a, &b, 100, 25501, 10);
      if (Type(e) == 8) b = 0;
      if (Send2(net, e, a, b)) Goto(e, 6);
      break;
    }
    case 6:
      if (net.getQG(node, 2, hs, 2) && (hs[0] & 1))
        Goto(e, 7);
      else if (TimedOut(e))
        Goto(e, 0);
      break;
    case 7: {
      u16 a, b;
      TimeCode(OutTime(e), 0x0003, &a, &b, 200, 51001, 20);
      // The count travels in the high byte: 1000 ms gives 1000 / 200 = 5, sent as 0x0500.
      if (Send2(net, e, a, static_cast<u16>(b << 8))) Goto(e, 8);
      break;
    }
    case 8:
      if (net.getQG(node, 2, hs, 2) && (hs[0] & 3) == 3)
        Goto(e, 9);
      else if (TimedOut(e))
        Goto(e, 0);
      break;
    case 9: {
      // A digital module with option bit 0 set gets no input time: the code stays 3 and state 10
      // expects bit 2 to be clear.
      u16 a = 0x0003, b = 0;
      if (Analog(e) || !(Options(e) & 1)) {
        TimeCode(InTime(e), Analog(e) ? 0x000B : 0x0007, &a, &b, 100, 25501, 10);
        b = static_cast<u16>(b << 8);
      }
      if (Send2(net, e, a, b)) Goto(e, 10);
      break;
    }
    case 10: {
      if (!net.getQG(node, 2, hs, 2)) {
        if (TimedOut(e)) Goto(e, 0);
        break;
      }
      // Losing either earlier bit restarts at once instead of waiting for the timeout.
      if ((hs[0] & 3) != 3) {
        Goto(e, 0);
        break;
      }
      bool ok;
      if (Analog(e))
        ok = (hs[0] & 8) != 0;
      else if (Options(e) & 1)
        ok = (hs[0] & 4) == 0;
      else
        ok = (hs[0] & 4) != 0;
      if (ok)
        Goto(e, 11);
      else if (TimedOut(e))
        Goto(e, 0);
      break;
    }
    case 11:
    case 13: {
      const bool live = net.getQHB(node, HbTime(e)) != 0;
      const bool have = net.getQG(node, 2, hs, 2) != 0;
      // A silent module and one that lost its handshake bit both start over, but only the second
      // sets the restart flag. Words not yet received are no reason to drop the module.
      if (!live) {
        Lost(e, false);
        break;
      }
      if (have && !(hs[0] & 1)) {
        Lost(e, true);
        break;
      }
      // While SR 5 is 0 the module is still watched for loss, but gets no configuration and
      // exchanges no data.
      if (SR_Get(5) == 0) break;
      if (e.state == 11) {
        if (have && SendConfig(net, e)) {
          StatusOff(e, QST_UNCONFIGURED);
          Goto(e, 12);
        }
        break;
      }
      // An output time of 1000 gives a heartbeat at most every 500 ms, so one can go out before
      // the time set in state 7 runs out.
      net.putIHB(node, OutTime(e) / 2);
      // Before the logic's first pass the outputs are not yet the program's.
      if (!RemoteIo_InputsOnly()) SendOutputs(net, e);
      ReadInputs(net, e);
      if (have) {
        SetStatus(e, static_cast<u16>((Status(e) & ~0x3000) | (hs[0] & 0x3000)));
        if (hs[0] & 0x0800) {
          StatusOn(e, QST_FAULT);
          e.flags |= 2;
        } else {
          // A fault-free answer ends the sends forced by a restart or fault, as it clears both
          // flag bits.
          e.flags &= static_cast<u8>(~3);
        }
      }
      break;
    }
    case 12:
      if (Analog(e) && !net.reqAQG(node)) break;
      // Period 0 makes no earlier stamp count as recent, so a heartbeat is queued here before the
      // outputs begin.
      if (!net.putIHB(node, 0)) break;
      // The pending bit forces the first output send even if the image equals its copy.
      if (OutBytes(e) || Out2Bytes(e)) StatusOn(e, QST_OUT_PENDING);
      Goto(e, 13);
      break;
    default:
      Goto(e, 0);
      break;
  }
  return true;
}

void SetAllUpBit() {
  const u8 v1 = g_scan[0].verdict, v2 = g_scan[1].verdict;
  // A port without a usable list has no say; port 1 without one clears the bit.
  const bool up = v1 == 1 && v2 != 0;
  plc_reg[65] = up ? static_cast<u8>(plc_reg[65] | 0x10) : static_cast<u8>(plc_reg[65] & ~0x10);
}

int Run(int port) {
  // An IEC reference names no storage until the application's variables are
  // enumerated: until then it would read as an external register.
  if (GravlinRuntime && !gravlin_variables_enumerateded) return 0;
  Scanner& s = g_scan[port];
  const NetOps& net = kNet[port];
  if (!s.configGood) {
    s.verdict = port == 0 ? 0 : 2;
    SetAllUpBit();
    return 1;
  }
  bool up = true;
  for (u32 i = 0; i < s.count; ++i) {
    Entry& e = s.table[i];
    if (!Step(net, e)) {
      s.configGood = 0;
      s.verdict = port == 0 ? 0 : 2;
      SetAllUpBit();
      return 1;
    }
    // State 11 already counts as up, although the configuration is sent only there.
    if (e.state < 11) up = false;
  }
  s.verdict = up ? 1 : 0;
  SetAllUpBit();
  return 0;
}

int Init(int port, u32 maxBlocks, u32 onlyAt) {
  Scanner& s = g_scan[port];
  s.count = 0;
  s.configGood = 0;
  s.verdict = port == 0 ? 0 : 2;
  u32 size = 0;
  const u8* list = IoCfg_List(&size);
  IoBlockRef blk;
  const IoBlockWalk w = IoCfg_FindBlock(list, size, QUIB_BLOCK_ID, maxBlocks, onlyAt, &blk);
  // NoEnd leaves a good but empty table: Run then finds no module down and keeps the port's
  // verdict at up.
  if (w == IoBlockWalk::NoEnd) {
    s.configGood = 1;
    s.verdict = 1;
    SetAllUpBit();
    return 1;
  }
  if (w == IoBlockWalk::End) {
    SetAllUpBit();
    return 1;
  }
  u32 off = 0;
  // Because an accepted len never exceeds left, off stays within the block and the unsigned
  // difference cannot wrap. Records past QUIB_MAX are left out without an error.
  while (blk.length - off >= 4 && s.count < QUIB_MAX) {
    const u32 len = LE_Get32(blk.data + off);
    const u32 left = blk.length - off;
    Entry& e = s.table[s.count];
    std::memset(&e, 0, sizeof e);
    e.rec = blk.data + off;
    if (len == 0xFFFFFFFFu) {
      e.recLen = 4;
      ++s.count;
      break;
    }
    // A record past 10000 bytes, shorter than its fixed part or past its block is a damaged list.
    if (len > 10000 || len < kHeader || len > left) {
      // One damaged record discards the records before it too, and configGood is still 0, so Run
      // steps no module.
      s.count = 0;
      SetAllUpBit();
      return 1;
    }
    e.recLen = len;
    Goto(e, 0);
    ++s.count;
    off += len;
  }
  s.configGood = 1;
  return 0;
}

}  // namespace

int InitQuibScannerOn(int port) { return port == 0 ? Init(0, 33, 0) : Init(1, 36, 36); }
int InitQuibScanner() { return InitQuibScannerOn(0); }
int InitQuibScanner2() { return InitQuibScannerOn(1); }
int QuibScanner() { return Run(0); }
int QuibScanner2() { return Run(1); }

// 255 marks a port or index outside the table; the states of Step end at 13.
u8 Quib_State(int port, u32 i) {
  if (port < 0 || port > 1 || i >= g_scan[port].count) return 255;
  return g_scan[port].table[i].state;
}
u32 Quib_Unread(int port, bool mark, std::string* names) {
  if (port < 0 || port > 1 || !g_scan[port].configGood) return 0;
  Scanner& s = g_scan[port];
  u32 n = 0;
  for (u32 i = 0; i < s.count; ++i) {
    Entry& e = s.table[i];
    if (EndRecord(e)) break;
    if (e.read || !HasInputs(e)) continue;
    ++n;
    if (mark) StatusOn(e, QST_NO_ANSWER);
    if (names) {
      if (!names->empty()) *names += ", ";
      *names += "Quib module node " + std::to_string(Node(e)) + " on CAN port " + std::to_string(port + 1);
    }
  }
  return n;
}
void Quib_ForgetReadings() {
  for (Scanner& s : g_scan)
    for (u32 i = 0; i < s.count; ++i) s.table[i].read = false;
}
u32 Quib_Count(int port) { return port == 0 || port == 1 ? g_scan[port].count : 0; }
// Changes only the handshake timeouts; heartbeats are measured on each node's own tick. A null
// argument restores FPGA_GetFrt.
void Quib_SetTickSource(u32 (*tick)()) { g_tick = tick ? tick : FPGA_GetFrt; }

namespace {
// The first reading's wait counts each port's modules while the port runs the own network.
[[maybe_unused]] const bool kFirstReading = RemoteFirst_Register({0, Quib_Unread, Quib_ForgetReadings}) &&
                                            RemoteFirst_Register({1, Quib_Unread, Quib_ForgetReadings});
}  // namespace
