// CANopen error control: this node's heartbeat or guarding answers, heartbeat
// consumption and guarding of slaves, the TIME object, EMCY production and
// the capture of one emergency message for the blocks.
#include <cstring>

#include "can/canopen/co_int.h"
#include "core/plc_regs.h"
#include "platform/rtclock.h"

namespace co {

namespace {

// Bit 25 lies clear of the 24-bit period below it: the longest heartbeat time, 65535 ms, is 655350
// ticks and fits.
constexpr u32 HB_ON = 1u << 25;
// The guard word packs the guard time in ticks in bits 0..19, the life factor in bits 20..27 and
// these flags above them.
constexpr u32 G_ON = 1u << 28, G_TOGGLE = 1u << 29, G_PEND = 1u << 30, G_EVENT = 1u << 31;
// Status bits outside this mask neither set the error register nor cause an emergency frame.
constexpr u32 kEmcyMask = 0x1EBFFB;

// With bit 29 set the identifier is extended and passes; otherwise it must lie in 1..0x7FF. Bits
// 30 and 31 are not looked at.
bool BadCob(u32 cob) { return !(cob & 0x20000000u) && ((cob & 0x1FFFFFFF) == 0 || (cob & 0x1FFFFFFF) >= 0x800); }

// Days from 1 January 1984 (day 0, as the TIME object counts them) to a date.
u32 DaysFrom1984(u32 y, u32 m, u32 d) {
  static const u16 kBefore[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  u32 days = 0;
  // For 1 March 1984 this adds nothing, the month gives 59 + 1 for the leap day, and the day adds
  // 1 - 1: day 60.
  for (u32 yy = 1984; yy < y; ++yy) days += CheckLeap(yy) ? 366 : 365;
  days += kBefore[(m - 1) % 12] + (m > 2 && CheckLeap(y) ? 1 : 0);
  return days + d - 1;
}

// The inverse of DaysFrom1984. Day 60 is below 366, so the year stays 1984; January takes 31, the
// leap February 29, and the 0 left over is 1 March.
void DateOf(u32 days, u16* y, u16* m, u16* d) {
  u32 yy = 1984;
  while (days >= (CheckLeap(yy) ? 366u : 365u)) days -= CheckLeap(yy++) ? 366 : 365;
  static const u8 kLen[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  u32 mm = 0;
  for (; mm < 12; ++mm) {
    const u32 len = kLen[mm] + (mm == 1 && CheckLeap(yy) ? 1 : 0);
    if (days < len) break;
    days -= len;
  }
  *y = static_cast<u16>(yy);
  *m = static_cast<u16>(mm + 1);
  *d = static_cast<u16>(days + 1);
}

// Milliseconds since midnight, moving in whole seconds: 01:02:03 gives 3723000.
u32 ClockMs() { return (SR_Get(46) * 3600u + SR_Get(45) * 60u + SR_Get(44)) * 1000u; }

}  // namespace

// A single frame outside the periodic schedule: S.hb.last is not touched, so the next regular
// heartbeat keeps its time.
void SendHeartbeat(u8 state) { Send(0x700u + S.nodeId, &state, 1); }

// Ticks of Now() are 0.1 ms, so millisecond settings are multiplied by 10. A heartbeat time takes
// precedence over guarding, and a master does not set itself up to be guarded.
void ErrCtlInit() {
  const u8* c = CfgAt(0, 116);
  const u32 now = Now();
  const u32 hbMs = Get16(c + 30);
  S.hb.last = now;
  if (hbMs) {
    S.hb.word = ((hbMs * 10) & 0xFFFFFF) | HB_ON;
  } else if (!S.master && Get16(c + 16) && c[18]) {
    const u32 gt = Get16(c + 16) * 10u;
    // Guard time 100 ms with factor 3 gives 1000 ticks and a life time of 3000 ticks, that is 300
    // ms. If either is zero, guarding is not switched on.
    S.guard.word = (gt & 0xFFFFF) | static_cast<u32>(c[18]) << 20 | G_ON;
    S.guard.life = gt * c[18];
  }
  S.guard.last = now;
  // SYNC.
  S.sync.cobId = Get32(c + 4);
  // Microseconds to ticks: 10000 becomes 100 ticks. A period under 100 becomes 0, which leaves
  // SYNC off below.
  S.sync.period = Get32(c + 8) / 100;
  S.sync.window = Get32(c + 12) / 100;
  S.sync.last = now;
  S.sync.flags = static_cast<u8>((S.sync.period ? 4 : 0) | ((S.sync.cobId & 0x40000000u) ? 8 : 0));
  // The identifier matters only while a period is set, so an unused SYNC entry raises no
  // configuration error.
  if (S.sync.period && BadCob(S.sync.cobId)) S.status |= CO_ST_CONFIG;
  // TIME.
  S.time.cobId = Get32(c + 104);
  S.timeOn = Get16(c + 2) && (S.time.cobId & 0xC0000000u);
  // No valid time of day gives this value, so the first TIME object is not held back as a repeat.
  S.time.last = 0xFFFFFFFF;
  // A received day count has 16 bits and cannot equal this, so the first TIME frame is not
  // mistaken for a repeat.
  S.timeDays = 0xFFFFFFFF;
  // EMCY.
  S.emcy.cobId = Get32(c + 24);
  S.emcy.inhibit = Get16(c + 28);
  // Backdated by one inhibit time, so that the first emergency may go out at once. The inhibit
  // time is already in ticks.
  S.emcy.last = now - S.emcy.inhibit;
  if (!(S.emcy.cobId & 0x80000000u) && BadCob(S.emcy.cobId)) S.status |= CO_ST_CONFIG;
}

// ---------------------------------------------------------------------------
// This node.

void GuardRequest() { S.guard.word |= G_PEND; }

// Heartbeat and guarding exclude each other: with the heartbeat on, the guard word is not looked
// at. The unsigned differences stay right when the tick counter wraps.
void OwnErrCtl() {
  const u32 now = Now();
  if (S.hb.word & HB_ON) {
    S.status &= ~CO_ST_NO_ERRCTL;
    if (now - S.hb.last >= (S.hb.word & 0xFFFFFF)) {
      const u8 st = static_cast<u8>(S.nmtState);
      // The time moves on only when the frame was accepted; with a full ring the heartbeat is
      // tried again on the next call.
      if (Send(0x700u + S.nodeId, &st, 1)) S.hb.last = now;
    }
    return;
  }
  if (S.guard.word & G_ON) {
    S.status &= ~CO_ST_NO_ERRCTL;
    if (S.guard.life && now - S.guard.last > S.guard.life) S.guard.word |= G_EVENT;
    // A pending request is served before the life-time event is reported, so a late request still
    // clears the event in the same pass.
    if (S.guard.word & G_PEND) {
      // Bit 7 alternates between answers: in state 5 the bytes are 0x05, 0x85, 0x05.
      const u8 b = static_cast<u8>((S.nmtState & 0x7F) | ((S.guard.word & G_TOGGLE) ? 0x80 : 0));
      if (Send(0x700u + S.nodeId, &b, 1)) {
        // The toggle flips only once the answer is queued, so a retry after a full ring carries
        // the same toggle value.
        S.guard.word ^= G_TOGGLE;
        S.guard.word &= ~(G_PEND | G_EVENT);
        S.guard.last = now;
        S.status &= ~CO_ST_LIFEGUARD;
      }
    } else if (S.guard.word & G_EVENT) {
      S.status |= CO_ST_LIFEGUARD;
    }
    return;
  }
  if (!S.master) S.status |= CO_ST_NO_ERRCTL;
}

// ---------------------------------------------------------------------------
// Supervision of other nodes.

void HbConsumer() {
  const u32 now = Now();
  for (u32 i = 0; i < S.nodeCount && i < 127; ++i) {
    Entry& e = S.entries[i];
    // The low half is the time in ms; in a consumed 0x1016 entry the bits above hold the node.
    const u32 ms = e.time & 0xFFFF;
    if (!ms || now - e.stamp <= ms * 10) continue;
    e.status = 11;
    e.lastState = 0xFE;
    // Restarting the window makes a node that stays silent raise the loss again once per period,
    // not on each pass.
    e.stamp = now;
    S.status |= CO_ST_HB_LOST;
  }
}

namespace {
// The status of a slave heard again after it was lost: a running slave is fine,
// one in its boot still has to finish it.
u8 HeardAgain(const Entry& e) { return !S.master || e.step > 15 ? 0 : 0xFF; }
}  // namespace

void HbFrame(u32 node, u8 data) {
  // Clears the mark CANOpenNMTSend sets after a command; a heartbeat from a node outside the list
  // does so too.
  S.entries[0].flags &= static_cast<u8>(~8);
  for (u32 i = 0; i < S.nodeCount && i < 127; ++i) {
    Entry& e = S.entries[i];
    if (e.node != node) continue;
    if (e.status == 11) e.status = HeardAgain(e);
    S.status &= ~CO_ST_HB_LOST;
    const u8 state = data & 0x7F;
    e.lastState = state;
    e.stamp = Now();
    // A slave past its boot must follow the master's state. State 0 is the boot-up message and is
    // let through, as is a slave kept running (status 12). CANOpen_ErrChk takes 0xFD as a failure.
    if (S.master && state != 0 && state != S.nmtState && e.status != 12 && e.step > 16) e.status = 0xFD;
    return;
  }
}

// Polls each guarded slave once per guard time. e.stamp is the time of the last request, not of
// the last answer, and NgFrame resets the count of unanswered ones.
void NgConsumer() {
  const u32 now = Now();
  for (u32 i = 0; i < S.nodeCount && i < 127; ++i) {
    Entry& e = S.entries[i];
    const u32 ms = e.time & 0xFFFF;
    if (!ms || now - e.stamp <= ms * 10) continue;
    const u32 ofs = SlaveCfgOfs(i);
    if (!ofs || !(S.cfg[ofs] & 1)) continue;
    const u8 factor = S.cfg[ofs + 1];
    // With factor 3, expiries 1 to 3 after an answer send another request and the fourth fails the
    // slave.
    if (++e.retries > factor) {
      e.retries = 0;
      e.lastState = 0xFE;
      e.status = 6;
      e.stamp = now;
      continue;
    }
    if (Send(0x700u + e.node, nullptr, 1, true)) {
      e.stamp = now;
      // Flag 1 means a request is out, flag 2 that it was answered; step 15 of the boot waits for
      // flag 2.
      e.flags = static_cast<u8>((e.flags | 1) & ~2);
    }
  }
}

void NgFrame(u32 node, u8 data) {
  for (u32 i = 0; i < S.nodeCount && i < 127; ++i) {
    Entry& e = S.entries[i];
    if (e.node != node) continue;
    if (e.status == 6) e.status = HeardAgain(e);
    // Bit 7 is the guard toggle, not part of the state.
    const u8 state = data & 0x7F;
    e.lastState = state;
    e.flags = static_cast<u8>((e.flags & ~1) | 2);
    e.retries = 0;
    if (state != 0 && state != S.nmtState && e.status != 12 && e.step > 16) e.status = 0xFD;
    return;
  }
}

// ---------------------------------------------------------------------------
// TIME.

void TimeTx() {
  if (!S.timeOn || !(S.time.cobId & 0x80000000u) || (S.time.cobId & 0x40000000u)) return;
  const u32 ms = ClockMs();
  // ClockMs changes once a second, so at most one TIME object goes out per second.
  if (ms == S.time.last) return;
  const u32 y = SR_Get(49), m = SR_Get(48), d = SR_Get(47);
  // Keeps DaysFrom1984 within its month table and its day count from going below zero.
  if (y < 1984 || m < 1 || m > 12 || d < 1 || d > 31) return;
  u8 b[6];
  Put32(b, ms & 0x0FFFFFFF);
  Put16(b + 4, static_cast<u16>(DaysFrom1984(y, m, d)));
  if (Send(S.time.cobId & 0x1FFFFFFF, b, 6)) S.time.last = ms;
}

void TimeRx(const CanFrame& f) {
  if (!(S.time.cobId & 0x40000000u) || f.length < 6) return;
  if (S.nmtState != CO_OPERATIONAL && S.nmtState != CO_PREOP) return;
  const u32 ms = Get32(f.data) & 0x0FFFFFFF;
  const u32 days = Get16(f.data + 4);
  // A frame that matches the clock to the second and repeats the last day leaves the clock alone.
  if (ms / 1000 == ClockMs() / 1000 && days == S.timeDays) return;
  S.timeDays = days;
  S.time.last = ms;
  u16 rec[7];
  const u32 s = ms / 1000;
  rec[0] = static_cast<u16>(s % 60);
  rec[1] = static_cast<u16>(s / 60 % 60);
  rec[2] = static_cast<u16>(s / 3600 % 24);
  DateOf(days, &rec[5], &rec[4], &rec[3]);
  rec[6] = static_cast<u16>(DayOfWeek(rec[5], rec[4], rec[3]));
  // The record runs second, minute, hour, day, month, year, weekday into registers 44..50, the
  // ones ClockMs and TimeTx read.
  for (u32 i = 0; i < 7; ++i) SR_Put(44 + i, rec[i]);
  RtcSet(rec);
}

// ---------------------------------------------------------------------------
// EMCY.

void EmcyTx() {
  // The error register follows the status even where no frame may be sent, hence its place before
  // the returns.
  const u32 masked = S.status & kEmcyMask;
  S.errReg = masked ? 1 : 0;
  if (S.emcy.cobId & 0x80000000u) return;
  if (S.nmtState != CO_OPERATIONAL && S.nmtState != CO_PREOP) return;
  if (masked == S.emcy.reported) return;
  const u32 now = Now();
  // A change within the inhibit time is not lost: it still differs from the reported value on a
  // later call, unless it has reverted by then.
  if (now - S.emcy.last < S.emcy.inhibit) return;
  const u32 changed = masked ^ S.emcy.reported;
  // One bit raised outweighs others cleared: from 1 to 2 the changed bits are 3, of which 2 is now
  // set, so it counts as raised.
  const bool raised = (changed & masked) != 0;
  u8 b[8] = {};
  Put16(b, raised ? 0x1000 : 0);
  b[2] = raised ? 1 : 0;
  Put32(b + 3, masked);
  if (!Send(S.emcy.cobId & 0x1FFFFFFF, b, 8)) return;
  S.emcy.last = now;
  // The frame that just went out may have cleared the ring-full bit: that is the
  // next change to report.
  S.emcy.reported = masked;
}

// Takes one frame per arming: flag 1 arms, flag 2 says a message is held. Filter 0 accepts any
// node and is then overwritten with the sender's number.
bool EmcyCapture(const CanFrame& f) {
  if (!(S.emcyRec.flags & 1)) return false;
  const u16 node = static_cast<u16>(f.identifier & 0x7F);
  if (S.emcyRec.filter && S.emcyRec.filter != node) return false;
  S.emcyRec.filter = node;
  std::memcpy(S.emcyRec.data, f.data, 8);
  S.emcyRec.flags = static_cast<u8>((S.emcyRec.flags | 2) & ~1);
  return true;
}

}  // namespace co
