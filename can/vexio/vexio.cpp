// VEXIO base scanner: one step of each configured base's state machine per PLC
// scan (ID assignment by UUID, status, module list, slot configuration, I/O
// exchange with heartbeats, the service dialogue).
#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>

#include "can/io_area.h"
#include "can/iocfg_blocks.h"
#include "can/scan.h"
#include "can/vexio.h"
#include "can/zelan.h"
#include "core/command.h"
#include "core/nvram.h"
#include "core/plc_regs.h"
#include "core/remote_first.h"
#include "iec/library/gravlin_bind.h"
#include "platform/fpga.h"

// One bit per base. VexioProcessRsp sets them when an answer arrives and Run waits on them. The
// status bit lasts one pass, since Vexio_ZelanIo_Step clears it after Run.
u16 VexioAckFlag = 0, VexioStatusFlag = 0, VexioFwVerFlag = 0;
// One bit per slot: the slot's inputs must be written to their areas.
u8 VexioInputFlag[VEXIO_BASES];

namespace {

// Words of one module: digital in, analog in, digital out, analog out.
struct IoInfo {
  u8 di, ai, dq, aq;
};
// Indexed by module type. Type 13, for example, has 1 digital and 4 analog input words, 1 digital
// and 2 analog output words, so its input data takes 10 bytes.
constexpr IoInfo VexioIoInfo[17] = {{0, 0, 0, 0}, {1, 3, 1, 1}, {1, 0, 0, 0}, {0, 0, 1, 0}, {1, 0, 1, 0}, {1, 0, 1, 0},
                                    {0, 4, 0, 0}, {0, 0, 0, 4}, {1, 0, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 0}, {0, 8, 0, 0},
                                    {0, 8, 0, 0}, {1, 4, 1, 2}, {0, 0, 1, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}};

u32 (*g_tick)() = FPGA_GetFrt;

// Where a base stands between scans. The slot and the word indexes belong together: after a
// refused send the next scan resumes at that slot with the same indexes.
struct NodeMode {
  u8 state, slot, refresh;
  u32 stamp;
  u16 di, ai, dq, aq;  // running word indexes
};

// What was received from a base and when. A zero in hbSent or rxStamp means nothing sent or heard
// yet, which is why Now() avoids 0.
struct NetData {
  u8 status[16];
  u8 input[VEXIO_SLOTS][32];
  u8 modules[8];
  u16 info;
  u8 netId;
  // 0 sends to the shared ID, 1 to the base's own number.
  u8 useAssigned;
  u32 hbSent;
  u32 rxStamp;
  u8 heard;  // slots whose inputs came since the inputs were last asked for
};

NodeMode VexioNodeMode[VEXIO_BASES];
bool g_read[VEXIO_BASES];  // inputs read since the last RemoteIo_ForgetReadings
NetData Vexio_Net_Data[VEXIO_BASES];
u8* VexioZelanCfg = nullptr;
u32 VexioZelanSize = 0;
// Failed assignments of a single base. At 3, state 0 uses the UUID found by the search instead of
// the configured one.
u8 cfgNetIdRetryCnt = 0;
u8 status_retry_cnt[VEXIO_BASES];
u16 VexioPlcMode = 0;
// Outputs last sent, used for words whose area has no old image to compare with.
u8 OutRegQ[VEXIO_BASES][16];
u8 OutRegAQ[VEXIO_BASES][32];
// Module-settings values last sent in IEC mode, per base, slot and code.
u8 g_paramSent[VEXIO_BASES][VEXIO_SLOTS][10][10];
u16 g_servicePrev[10];  // %SR88..%SR97 as last seen by the dialogue

u16 FlagMask(u32 b) { return static_cast<u16>(1u << b); }

u16 Version() { return VexioZelanCfg ? LE_Get16(VexioZelanCfg) : 0; }
// Returns 0 while no block is in use, so loops up to Count() don't reach Rec(), which needs a
// valid pointer.
u32 Count() { return VexioZelanSize && VexioZelanCfg ? LE_Get16(VexioZelanCfg + 2) : 0; }
// A record is a 68-byte head and 8 slots: 68 + 8 * 80 = 708 from version 2 on, 68 + 8 * 64 = 580
// before.
u32 RecordSize() { return Version() >= 2 ? 708 : 580; }
u32 SlotSize() { return Version() >= 2 ? 80 : 64; }
u8* Rec(u32 b) { return VexioZelanCfg + 4 + b * RecordSize(); }
u8* Slot(u32 b, u32 s) { return Rec(b) + 68 + s * SlotSize(); }
u8 NetIdOf(u32 b) { return Rec(b)[12]; }
u32 SlotCount(u32 b) {
  const u32 n = LE_Get16(Rec(b) + 14);
  return n > VEXIO_SLOTS ? VEXIO_SLOTS : n;
}
u32 HbMs(u32 b) { return LE_Get32(Rec(b) + 60); }
bool Enabled(u32 b) { return Rec(b)[64] & 1; }
// A type beyond the table counts as an empty slot.
u8 TypeOf(u32 b, u32 s) {
  const u8 t = Slot(b, s)[28];
  return t <= 16 ? t : 0;
}
const IoInfo& Info(u32 b, u32 s) { return VexioIoInfo[TypeOf(b, s)]; }
bool Single() { return Count() == 1; }

using remote_io::Area;
using remote_io::IecRef;
using remote_io::OldWord;
using remote_io::ReadWord;
using remote_io::WriteWord;

Area AreaOf(u32 b, u32 ofs, bool digital) { return remote_io::AreaAt(LE_Get32(Rec(b) + ofs), digital); }

// ---- the status block ----

u8* StatusBlock(u32 b) { return PlcReg_Ptr(LE_Get32(Rec(b) + 16), 16 * 15); }
u16 SWord(u32 b, u32 w) {
  const u8* p = StatusBlock(b);
  return p ? LE_Get16(p + 2 * w) : 0;
}
void SetSWord(u32 b, u32 w, u16 v) {
  u8* p = StatusBlock(b);
  if (p) LE_Put16(p + 2 * w, v);
}
void Word2On(u32 b, u16 bits) { SetSWord(b, 2, SWord(b, 2) | bits); }
void Word2Off(u32 b, u16 bits) { SetSWord(b, 2, static_cast<u16>(SWord(b, 2) & ~bits)); }

u32 Now() {
  const u32 t = g_tick();
  // 0 is kept free to mean "no time stored", so a tick of 0 is reported as the value just before
  // it.
  return t ? t : 0xFFFFFFFFu;
}
void Stamp(u32 b) { VexioNodeMode[b].stamp = Now(); }
// Unsigned subtraction survives the counter's wrap: stamp 0xFFFFFFF0 and now 0x10 give 32 ticks.
u32 Since(u32 b) { return Now() - VexioNodeMode[b].stamp; }

// ---- commands ----

u8 Destination(u32 b) {
  const NetData& nd = Vexio_Net_Data[b];
  // An acknowledged assignment sets useAssigned; one that times out toggles it.
  if (!nd.useAssigned) return VEXIO_DEFAULT_ID;
  // With several bases, one that has reported its status since power-up is addressed by the number
  // the UUID table holds, which the programming tool may have changed. Until then the configured
  // number is used.
  if (!(vexPowerCycled & FlagMask(b)) && Count() > 1) {
    u8 e[13];
    std::memcpy(e, Rec(b), 12);
    Vexio_GetUuidInfo(e, 0);
    return e[12];
  }
  return nd.netId;
}

void SlotConfig(u32 b, u32 s, u8* out) {
  // Builds the 32 bytes of command 103: type, encoded time, scales, encoded heartbeat, then 28
  // bytes of the slot record. An empty slot is sent as zeros.
  std::memset(out, 0, 32);
  const u8 t = TypeOf(b, s);
  if (t == 0) return;
  const u8* sr = Slot(b, s);
  out[0] = t;
  const u8 scale = VexioTimeEncode(LE_Get32(sr + 32), &out[1]);
  out[2] = scale;
  if (t == 13 && (sr[31] & 1)) out[2] |= 4;
  // Slot 0 also carries the heartbeat bound, its scale from bit 4 up. 3000 ms becomes value 30
  // with scale 1, so out[2] gains 0x10.
  if (s == 0) {
    const u8 hbScale = VexioTimeEncode(HbMs(b), &out[3]);
    out[2] = static_cast<u8>(out[2] | hbScale << 4);
  }
  std::memcpy(out + 4, sr, 28);
  // Byte 7 is record byte 3, and its top bit is replaced by the base's enable bit. This must
  // follow the copy, which would overwrite it.
  if (s == 0) {
    out[7] = static_cast<u8>((out[7] & 0x7F) | (Enabled(b) ? 0x80 : 0));
  }
}

bool Send(u32 b, const u8* msg, u32 n) { return Net_PutVexio(Destination(b), msg, n) != 0; }

// ---- module settings (command 111) ----

struct Param {
  u8 type, code, bytes;
  u8 enableByte, enableBit;  // slot-record byte and bit of the enable
  u8 binding;                // slot-record offset of the bound address
};
// The first row reads: type 1, code 3, 8 bytes of value, enabled by bit 5 of record byte 0,
// register address at record offset 10.
constexpr Param kParams[] = {
    {1, 3, 8, 0, 5, 10},   {1, 4, 6, 18, 0, 36},  {1, 5, 10, 18, 1, 44}, {1, 6, 10, 18, 2, 48}, {1, 7, 6, 18, 3, 40},
    {6, 1, 2, 18, 0, 36},  {6, 2, 4, 18, 1, 40},  {6, 3, 4, 18, 2, 44},  {6, 4, 4, 18, 3, 48},  {6, 5, 4, 18, 4, 52},
    {7, 1, 6, 18, 0, 36},  {7, 2, 6, 18, 1, 40},  {7, 3, 6, 18, 2, 44},  {7, 4, 6, 18, 3, 48},  {11, 1, 2, 18, 0, 36},
    {11, 2, 4, 18, 1, 40}, {11, 3, 4, 18, 2, 44}, {11, 4, 4, 18, 3, 48}, {11, 5, 4, 18, 4, 52}, {11, 6, 4, 18, 5, 56},
    {11, 7, 4, 18, 6, 60}, {11, 8, 4, 18, 7, 64}, {11, 9, 4, 18, 8, 68}, {13, 1, 2, 18, 1, 36}, {13, 2, 2, 18, 1, 40},
    {13, 3, 4, 18, 2, 44}, {13, 4, 4, 18, 3, 48}, {13, 5, 4, 18, 4, 52}, {13, 6, 4, 18, 5, 56}, {13, 7, 6, 18, 6, 60},
    {13, 8, 6, 18, 7, 64},
};

// False when a send was refused.
bool SendSettings(u32 b, u32 s, bool refresh) {
  u8 t = TypeOf(b, s);
  if (t == 12) t = 11;  // types 11 and 12 share their parameters
  // Before version 2 just type 1 has settings to send; for other types there is nothing to do,
  // which counts as success.
  if (t != 1 && Version() < 2) return true;
  const u8* sr = Slot(b, s);
  for (const Param& p : kParams) {
    if (p.type != t) continue;
    if (static_cast<u32>(p.binding) + 4 > SlotSize()) continue;
    // Apart from byte 0, the enables are read as a 16-bit word, because type 11 uses bit 8.
    const u16 en = p.enableByte == 0 ? sr[0] : LE_Get16(sr + p.enableByte);
    if (!((en >> p.enableBit) & 1)) continue;
    const u32 addr = LE_Get32(sr + p.binding);
    u8* cur = PlcReg_Ptr(addr, 8u * p.bytes);
    if (!cur) continue;
    // The last sent value is kept here for IEC references and in the old register image otherwise.
    // Without such a copy the setting is sent on each pass.
    u8* prev = IecRef(addr) ? g_paramSent[b][s][p.code] : OldReg_Ptr(addr, 8u * p.bytes);
    if (!refresh && prev && std::memcmp(prev, cur, p.bytes) == 0) continue;
    // The length byte counts the code, the slot and the value. The longest value, 10 bytes, fills
    // the 14-byte message.
    u8 msg[14] = {111, static_cast<u8>(2 + p.bytes), p.code, static_cast<u8>(s)};
    std::memcpy(msg + 4, cur, p.bytes);
    if (!Send(b, msg, 4u + p.bytes)) return false;
    // Updated after the send was accepted, so a refused setting still differs and is sent again.
    if (prev) std::memcpy(prev, cur, p.bytes);
  }
  return true;
}

// ---- state steps ----

void StartIndexes(u32 b) {
  NodeMode& m = VexioNodeMode[b];
  m.di = m.ai = m.dq = m.aq = 0;
}

// Stop means a send was refused; Vexio_ZelanIo_Step then ends the whole scan, not just this base's
// turn.
enum class Step { Ok, Stop };

// Inputs of slot `s` into the areas at the running indexes; the indexes advance.
void SlotInputs(u32 b, u32 s) {
  NodeMode& m = VexioNodeMode[b];
  NetData& nd = Vexio_Net_Data[b];
  const IoInfo& io = Info(b, s);
  const Area di = AreaOf(b, 44, true), ai = AreaOf(b, 36, false);
  const u8* in = nd.input[s];
  for (u32 i = 0; i < io.di; ++i) {
    u16 v;
    // The area is compared with the received data, so a word that something else has overwritten
    // is restored even without a new frame.
    if (ReadWord(di, m.di + i, &v) && v != LE_Get16(in + 2 * i)) VexioInputFlag[b] |= static_cast<u8>(1u << s);
  }
  for (u32 i = 0; i < io.ai; ++i) {
    u16 v;
    // Analog words follow the digital ones in the frame: for type 13 they start at byte 2.
    if (ReadWord(ai, m.ai + i, &v) && v != LE_Get16(in + 2 * (io.di + i)))
      VexioInputFlag[b] |= static_cast<u8>(1u << s);
  }
  // Raised by a new frame or by a difference found above; either way the slot's words are written
  // as a whole.
  if (VexioInputFlag[b] & (1u << s)) {
    VexioInputFlag[b] &= static_cast<u8>(~(1u << s));
    for (u32 i = 0; i < io.di; ++i) WriteWord(di, m.di + i, LE_Get16(in + 2 * i));
    for (u32 i = 0; i < io.ai; ++i) WriteWord(ai, m.ai + i, LE_Get16(in + 2 * (io.di + i)));
  }
  // The indexes advance even when nothing was written, or the next slot would use this slot's
  // words.
  m.di = static_cast<u16>(m.di + io.di);
  m.ai = static_cast<u16>(m.ai + io.ai);
}

// False when the send was refused (indexes kept).
bool SlotOutputs(u32 b, u32 s) {
  NodeMode& m = VexioNodeMode[b];
  const IoInfo& io = Info(b, s);
  if (io.dq + io.aq == 0) return true;
  const Area dq = AreaOf(b, 48, true), aq = AreaOf(b, 40, false);
  u16 w[8] = {};
  // A refresh sends the outputs even if they are unchanged.
  bool changed = m.refresh != 0;
  for (u32 i = 0; i < io.dq; ++i) {
    ReadWord(dq, m.dq + i, &w[i]);
    const u8* old = OldWord(dq, m.dq + i);
    const u32 k = (m.dq + i) % 8;
    const u16 prev = old ? LE_Get16(old) : LE_Get16(OutRegQ[b] + 2 * k);
    if (prev != w[i]) changed = true;
  }
  for (u32 i = 0; i < io.aq; ++i) {
    ReadWord(aq, m.aq + i, &w[io.dq + i]);
    const u8* old = OldWord(aq, m.aq + i);
    const u32 k = (m.aq + i) % 16;
    const u16 prev = old ? LE_Get16(old) : LE_Get16(OutRegAQ[b] + 2 * k);
    if (prev != w[io.dq + i]) changed = true;
  }
  if (changed) {
    // The length counts the slot byte and the words: for type 13, with 3 output words, it is 7 and
    // the message 9 bytes.
    u8 msg[3 + 16] = {105, static_cast<u8>(1 + 2 * (io.dq + io.aq)), static_cast<u8>(s)};
    for (u32 i = 0; i < io.dq + io.aq; ++i) LE_Put16(msg + 3 + 2 * i, w[i]);
    if (!Send(b, msg, 3u + 2u * (io.dq + io.aq))) return false;
    // The copies change after the accepted send, so a refused message is still seen as a change
    // next time.
    for (u32 i = 0; i < io.dq; ++i) {
      u8* old = OldWord(dq, m.dq + i);
      LE_Put16(old ? old : OutRegQ[b] + 2 * ((m.dq + i) % 8), w[i]);
    }
    for (u32 i = 0; i < io.aq; ++i) {
      u8* old = OldWord(aq, m.aq + i);
      LE_Put16(old ? old : OutRegAQ[b] + 2 * ((m.aq + i) % 16), w[io.dq + i]);
    }
  }
  m.dq = static_cast<u16>(m.dq + io.dq);
  m.aq = static_cast<u16>(m.aq + io.aq);
  return true;
}

void Lose(u32 b) {
  // With no receive time, state 0 can't skip the assignment. A single base goes to the search in
  // state 15, others start over at state 0.
  Vexio_Net_Data[b].rxStamp = 0;
  Word2On(b, 2);
  if (Single()) {
    VexioSingleScanFlag = 1;
    VexioNodeMode[b].state = 15;
  } else {
    VexioNodeMode[b].state = 0;
  }
}

Step Exchange(u32 b) {
  NodeMode& m = VexioNodeMode[b];
  NetData& nd = Vexio_Net_Data[b];
  // The program asks for the service dialogue with 47302 in %SR88 and the base's number in %SR89.
  // The refresh set here makes the exchange resend everything when it resumes.
  if (SR_Get(88) == 47302 && SR_Get(89) == nd.netId) {
    m.refresh = 1;
    m.state = 11;
    return Step::Ok;
  }
  const u32 n = SlotCount(b);
  for (; m.slot < n; ++m.slot) {
    // With %SR5 at 0 the base goes back to state 8, which waits for a nonzero value and then
    // starts the exchange afresh.
    if (SR_Get(5) == 0) {
      m.state = 8;
      return Step::Ok;
    }
    // m.slot stays on a refusal, so the next scan goes on with this slot.
    if (!SendSettings(b, m.slot, m.refresh)) return Step::Stop;
    // Inputs advance their indexes once per slot; a refused output send repeats the slot.
    const NodeMode keep = m;
    SlotInputs(b, m.slot);
    if (!SlotOutputs(b, m.slot)) {
      // Just the input indexes need putting back, since SlotOutputs leaves its own alone when
      // refused.
      m.di = keep.di;
      m.ai = keep.ai;
      return Step::Stop;
    }
  }
  const u32 hb = HbMs(b);
  // Heartbeats go out at a quarter of the bound, rounded: 1000 ms gives 250 ms. A refresh pass
  // passes 0, which sends one at once.
  SendHb(static_cast<u8>(b), m.refresh ? 0 : (hb + 2) / 4);
  // If nothing was heard yet, the bound starts now, so the base isn't declared lost on the first
  // pass.
  if (nd.rxStamp == 0) nd.rxStamp = Now();
  if (GetHb(static_cast<u8>(b), hb)) {
    // Bit 0x8000 of status word 2 requests a refresh: one pass notices it and sets refresh, the
    // next sends everything and clears both.
    if (m.refresh) {
      m.refresh = 0;
      Word2Off(b, 0x8000);
    } else if (SWord(b, 2) & 0x8000) {
      m.refresh = 1;
    }
    m.slot = 0;
    StartIndexes(b);
  } else {
    Lose(b);
  }
  return Step::Ok;
}

// %SR value pairs the service dialogue sends (sub-command, first register, words).
bool ServiceSend(u32 b, u8 sub) {
  // The sub-command sits at byte 2 and the values are appended behind it; the length at byte 1 is
  // filled in last, e.g. 5 for two words.
  u8 msg[8] = {110, 0, sub};
  u32 n = 3;
  auto word = [&](u32 sr) {
    LE_Put16(msg + n, SR_Get(sr));
    n += 2;
  };
  switch (sub) {
    case 1: word(88); word(89); break;
    case 2: msg[n++] = static_cast<u8>(SR_Get(90)); break;
    case 3: msg[n++] = static_cast<u8>(SR_Get(91)); break;
    case 4: msg[n++] = static_cast<u8>(SR_Get(92)); break;
    case 5: word(93); word(94); break;
    case 6: word(95); break;
    case 7: word(96); break;
    case 8: word(97); break;
    default: break;
  }
  msg[1] = static_cast<u8>(n - 2);
  return Send(b, msg, n);
}

// A type 10 module in slot 0 has no I/O words, so the exchange starts behind it.
u32 FirstSlot(u32 b) { return TypeOf(b, 0) == 10 ? 1 : 0; }

// The slots whose inputs the base sends.
u8 InputSlots(u32 b) {
  u8 want = 0;
  for (u32 s = FirstSlot(b); s < SlotCount(b); ++s)
    if (Info(b, s).di + Info(b, s).ai) want = static_cast<u8>(want | 1u << s);
  return want;
}

// Before the logic's first pass: the inputs once every slot's have come, no
// settings or outputs sent, the exchange's own indexes left where they are.
void ReadInputsOnly(u32 b) {
  // Heartbeats go on: a wait for another module may outlast the base's bound.
  SendHb(static_cast<u8>(b), (HbMs(b) + 2) / 4);
  const u8 want = InputSlots(b);
  // Partial readings aren't written. With inputs in slots 1 and 3, want is 0x0A, and a heard of
  // 0x02 keeps waiting.
  if ((Vexio_Net_Data[b].heard & want) != want) return;
  NodeMode& m = VexioNodeMode[b];
  // SlotInputs moves the indexes, so the whole state is saved and put back, and the later exchange
  // starts as state 8 prepared it.
  const NodeMode keep = m;
  StartIndexes(b);
  for (u32 s = FirstSlot(b); s < SlotCount(b); ++s) SlotInputs(b, s);
  m = keep;
  g_read[b] = true;
  // The base now counts as read, so the bit Vexio_Unread may have set is taken back.
  Word2Off(b, 2);
}

void SrBoth(u32 n, u16 v) {
  // Register and old image get the same value, so a comparison of the two sees no change.
  SR_Put(n, v);
  LE_Put16(old_reg + SR_Ofs(n), v);
}

// One state per call: 0-1 assign the number, 2-3 ask the status, 4-5 the module list, 6-7 send the
// slot configuration, 8 starts and 9 runs the exchange, 10 pauses after a reported error, 11-14
// hold the service dialogue, 15 searches for a single base. Even states mostly send and odd ones
// wait for a flag or a timeout in 0.1 ms ticks. A refused send returns Stop with the state
// unchanged, so it is repeated next scan.
Step Run(u32 b) {
  NodeMode& m = VexioNodeMode[b];
  NetData& nd = Vexio_Net_Data[b];
  const u16 bit = FlagMask(b);
  switch (m.state) {
    case 0: {
      Word2On(b, 0x0102);
      u8 e[13];
      // With several bases, one already heard and listed under its number needs no new assignment,
      // unless its status queries have run out.
      if (Count() > 1 && nd.rxStamp != 0 && status_retry_cnt[b] != 5 && Vexio_GetNetIdInfo(b) == nd.netId) {
        m.state = 2;
        break;
      }
      u8 msg[15] = {101, 13};
      std::memcpy(e, (Single() && cfgNetIdRetryCnt == 3) ? Vexio_Single_Node_Uuid : Rec(b), 12);
      std::memcpy(msg + 2, e, 12);
      msg[14] = nd.netId;
      if (!Send(b, msg, 15)) return Step::Stop;
      nd.rxStamp = 0;
      Stamp(b);
      m.state = 1;
      break;
    }
    case 1:
      if (VexioAckFlag & bit) {
        status_retry_cnt[b] = 0;
        u8 e[13];
        if (Single() && cfgNetIdRetryCnt == 3) {
          // The found UUID goes into the configuration record first, because the table entry below
          // is built from that record.
          std::memcpy(Rec(b), Vexio_Single_Node_Uuid, 12);
          cfgNetIdRetryCnt = 0;
          updateIoConfig();
        }
        std::memcpy(e, Rec(b), 12);
        e[12] = nd.netId;
        Vexio_UpdateUuidInfo(e);
        VexioAckFlag &= static_cast<u16>(~bit);
        nd.useAssigned = 1;
        m.state = 2;
      } else if (Since(b) > 30000) {
        // After 3 s without an answer the next try uses the other destination, so the base is
        // reached whether it listens under its number or the shared ID.
        nd.useAssigned ^= 1;
        m.state = 0;
        if (b == 0 && Single()) {
          if (cfgNetIdRetryCnt < 3) ++cfgNetIdRetryCnt;
          // Three failed tries, about 9 s, start the search for a single base. If the count is
          // already 3, a failure with the found UUID goes straight back to it.
          if (cfgNetIdRetryCnt >= 3) {
            VexioSingleScanFlag = 1;
            m.state = 15;
          }
        }
      }
      break;
    case 2: {
      const u8 msg[2] = {102, 0};
      if (!Send(b, msg, 2)) return Step::Stop;
      Stamp(b);
      m.state = 3;
      break;
    }
    case 3:
      if (VexioStatusFlag & bit) {
        Word2Off(b, 2);
        // From here on Destination() takes the number from the UUID table when there are several
        // bases.
        vexPowerCycled &= static_cast<u16>(~bit);
        m.state = 4;
      } else if (Since(b) > 10000) {
        // Once the count reaches 5, state 0 must assign the number anew, since its shortcut
        // rejects that count. The acknowledgement resets it.
        m.state = ++status_retry_cnt[b] >= 5 ? 0 : 2;
      }
      break;
    case 4: {
      const u8 msg[3] = {107, 1, 1};
      if (!Send(b, msg, 3)) return Step::Stop;
      Stamp(b);
      m.state = 5;
      break;
    }
    case 5:
      if (VexioFwVerFlag & bit) {
        VexioFwVerFlag &= static_cast<u16>(~bit);
        for (u32 s = 0; s < 8; ++s) SetSWord(b, 7 + s, nd.modules[s]);
        m.slot = 0;
        m.state = 6;
      } else if (Since(b) > 10000) {
        m.state = 2;
      }
      break;
    case 6: {
      // m.slot survives a refused send. If the status query below is refused, m.slot is already at
      // the end and just the query is repeated.
      for (; m.slot < VEXIO_SLOTS; ++m.slot) {
        u8 msg[35] = {103, 33, m.slot};
        SlotConfig(b, m.slot, msg + 3);
        if (!Send(b, msg, 35)) return Step::Stop;
      }
      const u8 st[2] = {102, 0};
      if (!Send(b, st, 2)) return Step::Stop;
      Stamp(b);
      m.state = 7;
      break;
    }
    case 7:
      if (VexioStatusFlag & bit) {
        // While bit 0 of byte 3 is set, the result isn't taken; the state waits for a later
        // status.
        if (nd.status[3] & 1) break;
        SetSWord(b, 0, static_cast<u16>(nd.status[4] | nd.status[6] << 8));
        SetSWord(b, 1, static_cast<u16>(nd.status[8] | nd.status[10] << 8));
        // A nonzero byte 4 means the configuration wasn't accepted as it stands: state 10 waits 10
        // s and then begins again.
        if (nd.status[4]) {
          Stamp(b);
          m.state = 10;
        } else {
          Word2Off(b, 0x0100);
          m.state = 8;
        }
      } else if (Since(b) > 50000) {
        m.state = 2;
      }
      break;
    case 8: {
      if (SR_Get(5) == 0) break;
      const u8 msg[2] = {104, 0};
      if (!Send(b, msg, 2)) return Step::Stop;
      // Cleared after the start command, so slots heard earlier don't count as read.
      nd.heard = 0;
      m.refresh = 1;
      m.slot = static_cast<u8>(FirstSlot(b));
      StartIndexes(b);
      m.state = 9;
      break;
    }
    case 9:
      // Until the first reading is over, inputs are collected but no outputs or settings go out.
      if (RemoteIo_InputsOnly()) {
        ReadInputsOnly(b);
        break;
      }
      return Exchange(b);
    case 10:
      // A base heard from is asked for its status again; otherwise it starts over with the
      // assignment.
      if (Since(b) > 100000) m.state = nd.rxStamp ? 2 : 0;
      break;
    case 11:
      // The base's answer to sub-command 1 is stored in %SR88 by VexioProcessRsp; state 12 waits
      // for 50681 there.
      if (SR_Get(88) != 50681) {
        if (!ServiceSend(b, 1)) return Step::Stop;
        Stamp(b);
      }
      m.state = 12;
      break;
    case 12:
      if (SR_Get(88) == 50681) {
        // The registers are cleared before the snapshot, so the clearing itself isn't taken for a
        // request.
        for (u32 n = 90; n <= 99; ++n) SrBoth(n, 0);
        for (u32 i = 0; i < 10; ++i) g_servicePrev[i] = SR_Get(88 + i);
        m.state = 13;
      } else if (Since(b) > 10000) {
        m.state = 9;
      }
      break;
    case 13: {
      auto changed = [](u32 n) { return SR_Get(n) != g_servicePrev[n - 88]; };
      // New values in both %SR88 and %SR89 start the dialogue again from its opening message.
      if (changed(88) && changed(89)) {
        Stamp(b);
        m.state = 11;
        break;
      }
      struct Item {
        u32 sr;
        u8 sub;
        bool lowByte;
      };
      static const Item items[] = {{90, 2, true}, {91, 3, true}, {92, 4, true}, {95, 6, false}, {96, 7, false}, {97, 8, false}};
      // One changed register is sent per pass, in table order, and state 14 waits for its
      // acknowledgement before the next. The snapshot follows the accepted send, so a refusal
      // repeats it.
      for (const Item& it : items) {
        // For %SR90 to %SR92 just the low byte is sent, so a change in the high byte is ignored.
        const bool diff = it.lowByte ? (SR_Get(it.sr) & 0xFF) != (g_servicePrev[it.sr - 88] & 0xFF) : changed(it.sr);
        if (!diff) continue;
        if (!ServiceSend(b, it.sub)) return Step::Stop;
        g_servicePrev[it.sr - 88] = SR_Get(it.sr);
        Stamp(b);
        m.state = 14;
        return Step::Ok;
      }
      // %SR93 and %SR94 are sent for low bytes of %SR91 from 21 up; below 20, VexioProcessRsp
      // writes the base's answer into %SR93.
      if ((SR_Get(91) & 0xFF) >= 21 && (changed(93) || changed(94))) {
        if (!ServiceSend(b, 5)) return Step::Stop;
        g_servicePrev[5] = SR_Get(93);
        g_servicePrev[6] = SR_Get(94);
        Stamp(b);
        m.state = 14;
      }
      break;
    }
    case 14:
      if (VexioAckFlag & bit) {
        VexioAckFlag &= static_cast<u16>(~bit);
        status_retry_cnt[b] = 0;
        m.state = 13;
      } else if (Since(b) > 10000) {
        m.state = 9;
      }
      break;
    case 15:
      // The search pauses while the programming tool's discovery is running, since both talk to
      // bases without a number.
      if (VexioSingleScanFlag && VexioAutoPopDoneFlag) Vexio_SingleScanStep(Now());
      if (!VexioSingleScanFlag) m.state = 0;
      nd.rxStamp = 0;
      break;
    default:
      m.state = 0;
      break;
  }
  return Step::Ok;
}

}  // namespace

// ---- interfaces ----

u8 VexioTimeEncode(u32 ms, u8* value) {
  // Encodes a time in one byte with the unit as the result: 0 for 10 ms, 1 for 100 ms, 2 for 1 s,
  // rounded to the nearest. 2550 ms gives 255 with unit 0, 2600 ms gives 26 with unit 1. Times
  // over 255 s are held at 255.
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

u32 PutCmd(u8 base, u8 code, const u8* payload, u32 arg) {
  // Returns 1 when the message was accepted and 0 when it was refused or the base isn't
  // configured. An unknown code sends nothing and returns 1.
  if (base >= Count()) return 0;
  u8 msg[40];
  switch (code) {
    case 101:
      msg[0] = 101;
      msg[1] = 13;
      std::memcpy(msg + 2, payload, 12);
      msg[14] = static_cast<u8>(arg);
      return Send(base, msg, 15) ? 1 : 0;
    case 102:
    case 104:
    case 108:
      msg[0] = code;
      msg[1] = 0;
      return Send(base, msg, 2) ? 1 : 0;
    case 103:
      msg[0] = 103;
      msg[1] = 33;
      msg[2] = static_cast<u8>(arg & 7);
      SlotConfig(base, arg & 7, msg + 3);
      return Send(base, msg, 35) ? 1 : 0;
    case 107:
      msg[0] = 107;
      msg[1] = 1;
      msg[2] = static_cast<u8>(arg);
      return Send(base, msg, 3) ? 1 : 0;
    case 109:
      msg[0] = 109;
      msg[1] = 2;
      msg[2] = 2;
      msg[3] = 1;
      return Send(base, msg, 4) ? 1 : 0;
    case 105:
    case 110:
    case 111:
      // The payload must fit behind the two header bytes, so at most 38 bytes are taken.
      if (arg > sizeof msg - 2) return 0;
      msg[0] = code;
      msg[1] = static_cast<u8>(arg);
      if (arg) std::memcpy(msg + 2, payload, arg);
      return Send(base, msg, 2 + arg) ? 1 : 0;
    default:
      return 1;
  }
}

u32 SendHb(u8 base, u32 periodMs) {
  NetData& nd = Vexio_Net_Data[base];
  // Returns 1 without sending while the period hasn't passed; a period of 0 sends at once.
  // Milliseconds times 10 give ticks. The time is stored after an accepted send, so a refused
  // heartbeat stays due.
  if (periodMs && nd.hbSent && Now() - nd.hbSent < periodMs * 10u) return 1;
  const u8 msg[2] = {108, 0};
  if (!Send(base, msg, 2)) return 0;
  nd.hbSent = Now();
  return 1;
}

u32 GetHb(u8 base, u32 hbMs) {
  NetData& nd = Vexio_Net_Data[base];
  // Once the bound has passed, the stamp is cleared, and the base stays lost until
  // Vexio_Update_HB_Timer or a new exchange pass sets it again.
  if (nd.rxStamp && Now() - nd.rxStamp < hbMs * 10u) return 1;
  nd.rxStamp = 0;
  return 0;
}

u32 GetStatus(u8 base, u8* out16) {
  // Gives a status just while its flag is up. The flag is left for Run, which needs it in the same
  // pass.
  if (base >= VEXIO_BASES || !(VexioStatusFlag & FlagMask(base))) return 0;
  std::memcpy(out16, Vexio_Net_Data[base].status, 16);
  return 1;
}

void Vexio_Set_NodeMode_CfgSend_State(u8 base) {
  if (base < VEXIO_BASES) {
    VexioNodeMode[base].state = 6;
    VexioNodeMode[base].slot = 0;
  }
}

void Vexio_SetState(u8 base, u8 state) {
  if (base < VEXIO_BASES) VexioNodeMode[base].state = state;
}

int Vexio_CheckNetId(u8 id) {
  for (u32 b = 0; b < Count(); ++b)
    if (NetIdOf(b) == id) return 1;
  return 0;
}

u8 Vexio_GetNode(u8 id) {
  // 255 stands for no such base.
  const u32 n = Count();
  if (n == 0 || n > VEXIO_BASES) return 255;
  for (u32 b = 0; b < n; ++b)
    if (NetIdOf(b) == id) return static_cast<u8>(b);
  // Bases not yet assigned answer under the shared ID; with one base it is that one.
  return id == VEXIO_DEFAULT_ID && n == 1 ? 0 : 255;
}

void Vexio_Update_HB_Timer(u8 base) {
  if (base < VEXIO_BASES) Vexio_Net_Data[base].rxStamp = Now();
}

void VexioProcessRsp(u8 base, const VexioCmdBuf& r) {
  // Answers are stored here and flagged; the states themselves change in Run, on the next scan.
  if (base >= VEXIO_BASES) return;
  NetData& nd = Vexio_Net_Data[base];
  const u16 bit = FlagMask(base);
  const u8* p = r.payload;
  switch (r.code) {
    case 101:
      if (r.length >= 1 && p[0] == VEXIO_ACK) VexioAckFlag |= bit;
      break;
    case 102:
      if (r.length >= 16) {
        std::memcpy(nd.status, p, 16);
        VexioStatusFlag |= bit;
      }
      break;
    case 104:
      // Slots 0..7 only, at most 31 input bytes.
      if (r.length >= 1 && r.length <= 32 && p[0] < VEXIO_SLOTS) {
        // Cleared first, so a frame shorter than the last one leaves zeros and no old bytes.
        std::memset(nd.input[p[0]], 0, 32);
        std::memcpy(nd.input[p[0]], p + 1, r.length - 1u);
        VexioInputFlag[base] |= static_cast<u8>(1u << p[0]);
        nd.heard |= static_cast<u8>(1u << p[0]);
      }
      break;
    case 107:
      if (r.length >= 9 && p[0] == 1) {
        std::memcpy(nd.modules, p + 1, 8);
        VexioFwVerFlag |= bit;
      } else if (r.length >= 4 && p[0] == 2) {
        nd.info = LE_Get16(p + 2);
      }
      break;
    case 110: {
      if (r.length < 2) break;
      const u8 sub = p[0];
      if (sub == 1 && r.length >= 3) {
        SR_Put(88, LE_Get16(p + 1));
      } else if (sub == 5 && (SR_Get(91) & 0xFF) < 20 && r.length >= 3) {
        SR_Put(93, LE_Get16(p + 1));
        SrBoth(95, 0);
      } else if (sub >= 6 && sub <= 8) {
        // These sub-commands bring either an acknowledgement or a value. The value goes to
        // register 89 + sub, so 6 lands in %SR95 and 8 in %SR97.
        if (p[1] == VEXIO_ACK) {
          VexioAckFlag |= bit;
        } else if (r.length >= 3) {
          SrBoth(89 + sub, LE_Get16(p + 1));
        }
      } else if (sub == 9 && r.length >= 5) {
        SR_Put(98, LE_Get16(p + 1));
        SR_Put(99, LE_Get16(p + 3));
      } else if (p[1] == VEXIO_ACK) {
        VexioAckFlag |= bit;
      }
      break;
    }
    default:
      break;
  }
}

void Vexio_ZelanInit(const u8*) {
  std::memset(Vexio_Net_Data, 0, sizeof Vexio_Net_Data);
  std::memset(VexioNodeMode, 0, sizeof VexioNodeMode);
  std::memset(VexioInputFlag, 0, sizeof VexioInputFlag);
  VexioAckFlag = VexioStatusFlag = VexioFwVerFlag = 0;
  VexioZelanCfg = nullptr;
  VexioZelanSize = 0;
  VexioPlcMode = 0;
  u32 size = 0;
  const u8* list = IoCfg_List(&size);
  IoBlockRef blk;
  if (IoCfg_FindBlock(list, size, VEXIO_BLOCK_ID, 45, 0, &blk) != IoBlockWalk::Found || blk.length < 4) return;
  // The block lives in the stored configuration, which the scanner updates (found UUIDs).
  u8* data = io_config_bl + (blk.data - io_config_bl);
  const u16 version = LE_Get16(data), count = LE_Get16(data + 2);
  if (version == 0xFFFF) return;
  // Set before the size check, because RecordSize() reads the version through this pointer. A size
  // of 0 then keeps the block out of use, as Count() returns 0.
  VexioZelanCfg = data;
  VexioZelanSize = blk.length;
  // More than 16 bases, or records past the block, and the block is not used.
  if (count > VEXIO_BASES || 4u + count * RecordSize() > blk.length) {
    VexioZelanSize = 0;
    return;
  }
  Vexio_ResetDiscovery();
  VexioSingleScanFlag = count == 1 ? 1 : 0;
  for (u32 b = 0; b < count; ++b) {
    // A single base whose UUID starts with 0 counts as not identified: it begins with the search,
    // and the count of 3 makes the assignment use the UUID found.
    if (count == 1 && Rec(b)[0] == 0) {
      VexioNodeMode[b].state = 15;
      cfgNetIdRetryCnt = 3;
    } else {
      cfgNetIdRetryCnt = 0;
      VexioNodeMode[b].state = 0;
    }
    Vexio_Net_Data[b].netId = NetIdOf(b);
  }
  if (count == 1 && Rec(0)[0] != 0) VexioSingleScanFlag = 0;
}

// One pass over the enabled bases. Returns 1 when the loop reached its end, 0 when there was
// nothing to run or it stopped early.
int Vexio_ZelanIo_Step() {
  if (GravlinRuntime && !gravlin_variables_enumerateded) return 0;
  if (!VexioZelanSize || !VexioZelanCfg) return 0;
  const u16 mode = SR_Get(5);
  // On the change to mode 2, exchanging bases go back to state 8, which sends the start command
  // again and refreshes everything.
  if (mode == 2 && VexioPlcMode != 2) {
    for (u32 b = 0; b < Count(); ++b)
      if (VexioNodeMode[b].state == 9) VexioNodeMode[b].state = 8;
  }
  VexioPlcMode = mode;
  const u32 n = Count();
  for (u32 b = 0; b < n; ++b) {
    if (!Enabled(b)) continue;
    u8 s[16];
    if (GetStatus(static_cast<u8>(b), s)) {
      u16 w2 = SWord(b, 2);
      w2 = static_cast<u16>((w2 & ~0x017C) | (s[2] & 0x7C) | ((s[2] & 0x80) ? 0x80 : 0) | ((s[6] & 1) ? 0x100 : 0));
      // Bit 0 in word 2 remembers that this report was handled, so the jump back to the status
      // query isn't repeated on each status.
      if ((s[2] & 1) && !(w2 & 1)) {
        w2 |= 1;
        VexioNodeMode[b].state = 2;
      }
      SetSWord(b, 2, w2);
      SetSWord(b, 0, static_cast<u16>(s[4] | s[6] << 8));
      SetSWord(b, 1, static_cast<u16>(s[8] | s[10] << 8));
      SetSWord(b, 3, Vexio_Net_Data[b].netId);
      SetSWord(b, 4, s[0]);
      SetSWord(b, 5, s[1]);
    }
    // While the collecting step reports work, no base gets its turn in this scan.
    if (Vexio_CollectStep(Now())) return 0;
    const Step st = Run(b);
    // Cleared after Run has had its chance to use it, so one answer serves one pass.
    VexioStatusFlag &= static_cast<u16>(~FlagMask(b));
    if (st == Step::Stop) return 0;
  }
  return 1;
}

void Vexio_ZelanIo() { Vexio_ZelanIo_Step(); }

u32 Vexio_Unread(bool mark, std::string* names) {
  u32 count = 0;
  for (u32 b = 0; b < Count(); ++b) {
    // Disabled bases and those without input slots have nothing to wait for.
    if (!Enabled(b) || g_read[b] || !InputSlots(b)) continue;
    ++count;
    if (mark) Word2On(b, 2);
    if (names) {
      if (!names->empty()) *names += ", ";
      *names += "VEXIO base " + std::to_string(NetIdOf(b));
    }
  }
  return count;
}
void Vexio_ForgetReadings() { std::fill(std::begin(g_read), std::end(g_read), false); }
u32 Vexio_BaseCount() { return Count(); }
u8 Vexio_State(u8 base) { return base < Count() ? VexioNodeMode[base].state : 255; }
u8* Vexio_BaseRecord(u8 base) { return base < Count() ? Rec(base) : nullptr; }
u16 Vexio_Version() { return Version(); }
u8* Vexio_SlotRecord(u8 base, u8 slot) { return base < Count() && slot < VEXIO_SLOTS ? Slot(base, slot) : nullptr; }
bool Vexio_View(u8 base, VexioBaseView* out) {
  if (base >= Count()) return false;
  const NetData& nd = Vexio_Net_Data[base];
  std::memcpy(out->status, nd.status, sizeof out->status);
  std::memcpy(out->modules, nd.modules, sizeof out->modules);
  out->rxStamp = nd.rxStamp;
  return true;
}
u32 Vexio_Now() { return Now(); }
// A null source goes back to the hardware counter.
void Vexio_SetTickSource(u32 (*tick)()) { g_tick = tick ? tick : FPGA_GetFrt; }
void Vexio_ResetForTest() {
  VexioZelanCfg = nullptr;
  VexioZelanSize = 0;
  std::memset(Vexio_Net_Data, 0, sizeof Vexio_Net_Data);
  std::memset(VexioNodeMode, 0, sizeof VexioNodeMode);
  std::memset(status_retry_cnt, 0, sizeof status_retry_cnt);
  std::memset(OutRegQ, 0, sizeof OutRegQ);
  std::memset(OutRegAQ, 0, sizeof OutRegAQ);
  std::memset(g_paramSent, 0, sizeof g_paramSent);
  cfgNetIdRetryCnt = 0;
  // Marks all bases as power-cycled, so Destination() uses the configured numbers until a status
  // arrives.
  vexPowerCycled = 0xFFFF;
  Vexio_ResetRxForTest();
}

namespace {
// The first reading's wait counts the bases while CAN port 1 runs the own network.
[[maybe_unused]] const bool kFirstReading = RemoteFirst_Register(
    {0, [](int, bool mark, std::string* names) { return Vexio_Unread(mark, names); }, Vexio_ForgetReadings});
}  // namespace
