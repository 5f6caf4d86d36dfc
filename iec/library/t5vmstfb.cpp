// Standard blocks: edge detectors, bistables, comparator, semaphore and the
// time-driven blocks, and the list of blocks built into the runtime.
#include "iec/library/t5vmstfb.h"

#include <array>

#include "iec/library/t5builtin.h"
#include "iec/library/t5vars.h"

using namespace t5v;

namespace {

// Instance fields of the timers: ET, last stamp, started (or latched), Q.
struct Tmr {
  // Points into the block's instance, so a Tmr can be passed by value while its setters still
  // change the lasting state. ET is at byte 0, the stamp at 4, and the two flags at 8 and 9.
  u8* p;
  u32 et() const { return T5_Get32(p); }
  void et(u32 v) { T5_Set32(p, v); }
  u32 last() const { return T5_Get32(p + 4); }
  void last(u32 v) { T5_Set32(p + 4, v); }
  u8& started() { return p[8]; }
  u8& q() { return p[9]; }
};

// ET never wraps past a preset near 2^32.
u32 AddSat(u32 a, u32 b) { return a + b < a ? 0xFFFFFFFFu : a + b; }

// Common answers of the blocks of this module.
u32 Answer(u32 cmd, u32 id, u32 size) {
  // EXECUTE and the other handled commands are taken before this call; a command without an answer
  // gives 0.
  if (cmd == T5FBCMD_GETID) return id;
  if (cmd == T5FBCMD_SIZEOFINSTANCE) return size;
  return 0;
}

// Sets the last stamp to now after an on-line change.
void Restamp(u8* db, u8* inst, u32 at) { T5_Set32(inst + at, Now(db)); }

}  // namespace

u32 T5stfb_R_TRIG(u32 cmd, u8* db, u8*, u8* inst, const u16* o) {
  if (cmd == T5FBCMD_INITINSTANCE) {
    // The stored level starts as TRUE when option bit 0x80 is set, so an input already TRUE on the
    // first call gives no edge. Without the bit it starts as FALSE and that first call gives one.
    inst[0] = (T5_Get32(T5VM_Status(db) + T5ST_OPTIONS) & 0x80) ? 1 : 0;
    return 0;
  }
  if (cmd != T5FBCMD_EXECUTE) return Answer(cmd, 4, 1);
  // Reduced to 0 or 1 because it is kept as the previous level for the next call.
  const u8 clk = B(db, Op(o, 0)) ? 1 : 0;
  const u8 q = clk && !inst[0];
  inst[0] = clk;
  SetB(db, Op(o, 1), q);
  return 0;
}

// Output is TRUE for the one call where the stored level is 1 and the input is FALSE. A stored
// level of 0 gives no edge, so an input that has not yet been TRUE stays silent.
u32 T5stfb_F_TRIG(u32 cmd, u8* db, u8*, u8* inst, const u16* o) {
  if (cmd != T5FBCMD_EXECUTE) return Answer(cmd, 5, 1);
  const u8 clk = B(db, Op(o, 0)) ? 1 : 0;
  const u8 q = inst[0] && !clk;
  inst[0] = clk;
  SetB(db, Op(o, 1), q);
  return 0;
}

u32 T5stfb_RS(u32 cmd, u8* db, u8*, u8* inst, const u16* o) {
  if (cmd != T5FBCMD_EXECUTE) return Answer(cmd, 2, 1);
  // Reset is tested first and wins when both inputs are TRUE.
  if (B(db, Op(o, 1))) inst[0] = 0;
  else if (B(db, Op(o, 0))) inst[0] = 1;
  SetB(db, Op(o, 2), inst[0]);
  return 0;
}

u32 T5stfb_SR(u32 cmd, u8* db, u8*, u8* inst, const u16* o) {
  if (cmd != T5FBCMD_EXECUTE) return Answer(cmd, 3, 1);
  // Set is tested first and wins when both inputs are TRUE, the reverse of RS.
  if (B(db, Op(o, 0))) inst[0] = 1;
  else if (B(db, Op(o, 1))) inst[0] = 0;
  SetB(db, Op(o, 2), inst[0]);
  return 0;
}

u32 T5stfb_FLIPFLOP(u32 cmd, u8* db, u8*, u8* inst, const u16* o) {
  if (cmd != T5FBCMD_EXECUTE) return Answer(cmd, 26, 2);
  const u8 in = B(db, Op(o, 0)) ? 1 : 0;
  if (B(db, Op(o, 1))) {
    // Byte 0 is the previous input and byte 1 the output. Reset clears both, so an input still
    // TRUE when reset ends counts as a new edge and turns the output on.
    inst[0] = 0;
    inst[1] = 0;
  } else {
    if (in && !inst[0]) inst[1] = !inst[1];
    inst[0] = in;
  }
  SetB(db, Op(o, 2), inst[1]);
  return 0;
}

u32 T5stfb_SEMA(u32 cmd, u8* db, u8*, u8* inst, const u16* o) {
  if (cmd != T5FBCMD_EXECUTE) return Answer(cmd, 12, 1);
  // Holds the state before this call. A first claim therefore reads FALSE, meaning it got the
  // semaphore, and a second claim reads TRUE. Claim wins over release when both are TRUE.
  u8 busy = inst[0];
  if (B(db, Op(o, 0))) {
    inst[0] = 1;
  } else if (B(db, Op(o, 1))) {
    inst[0] = 0;
    busy = 0;
  }
  SetB(db, Op(o, 2), busy);
  return 0;
}

u32 T5stfb_CMP(u32 cmd, u8* db, u8*, u8*, const u16* o) {
  if (cmd != T5FBCMD_EXECUTE) return Answer(cmd, 13, 4);
  // Signed comparison, so exactly one of the three outputs is TRUE. Nothing is kept in the
  // instance.
  const i32 a = I(db, Op(o, 0)), b = I(db, Op(o, 1));
  SetB(db, Op(o, 2), a < b);
  SetB(db, Op(o, 3), a == b);
  SetB(db, Op(o, 4), a > b);
  return 0;
}

namespace {

// ET grows while IN is TRUE and Q follows when it reaches PT. With PT = 100 and calls at 1000,
// 1060 and 1110, ET is 0, 60, then 110 cut to 100, and Q turns TRUE.
void Ton(u8* db, Tmr t, bool in, u32 pt) {
  const u32 now = Now(db);
  if (!in) {
    t.et(0);
    t.q() = 0;
    t.started() = 0;
    return;
  }
  if (!t.started()) {
    // Counting starts at the call that sees IN rise; an older stamp would add time from before it.
    t.last(now);
    t.started() = 1;
  }
  // Once Q is TRUE, ET stays at the PT it reached, and a later change of PT has no effect until IN
  // falls.
  if (!t.q()) {
    u32 et = AddSat(t.et(), Elapsed(t.last(), now));
    t.last(now);
    if (et >= pt) {
      et = pt;
      t.q() = 1;
    }
    t.et(et);
  }
}

// Q follows IN at once when it rises and drops only after PT has passed with IN FALSE. The started
// flag here means IN was TRUE on the last call.
void Tof(u8* db, Tmr t, bool in, u32 pt) {
  const u32 now = Now(db);
  if (in) {
    t.et(0);
    t.q() = 1;
    t.started() = 1;
    return;
  }
  // First call after IN fell: the delay is counted from this call, and clearing the flag keeps
  // later calls from stamping again.
  if (t.started()) {
    t.last(now);
    t.started() = 0;
  }
  if (t.q()) {
    u32 et = AddSat(t.et(), Elapsed(t.last(), now));
    t.last(now);
    if (et >= pt) {
      et = pt;
      t.q() = 0;
    }
    t.et(et);
  }
}

// Starts a pulse of length PT on a rising IN. IN falling during the pulse does not shorten it.
void Tp(u8* db, Tmr t, bool in, u32 pt) {
  const u32 now = Now(db);
  if (in && !t.started()) {
    t.last(now);
    t.started() = 1;
    t.q() = 1;
  }
  if (t.q()) {
    u32 et = AddSat(t.et(), Elapsed(t.last(), now));
    t.last(now);
    if (et >= pt) {
      et = pt;
      t.q() = 0;
    }
    t.et(et);
  }
  // The latch is cleared only when the pulse is over and IN is FALSE, so an IN held TRUE gives one
  // pulse, with ET resting at PT. Clearing it earlier would start a second pulse.
  if (!t.q() && !in) {
    t.started() = 0;
    t.et(0);
  }
}

// Timers with operands IN, PT, Q, ET; the resettable ones with IN, PT, reset, Q, ET.
u32 TimerBlock(u32 cmd, u8* db, u8* inst, const u16* o, u32 id, void (*run)(u8*, Tmr, bool, u32),
               bool resettable) {
  // Byte 4 is the last stamp. Setting it to now keeps the time spent in the change out of ET.
  if (cmd == T5FBCMD_HOTRESTART) return Restamp(db, inst, 4), 0;
  if (cmd != T5FBCMD_EXECUTE) return Answer(cmd, id, 12);
  Tmr t{inst};
  // The reset operand at index 2 moves Q and ET up by one place.
  const u32 out = resettable ? 3 : 2;
  // Reset wins over IN. A TPR whose IN is still TRUE when reset ends starts a new pulse, since the
  // latch was cleared too.
  if (resettable && B(db, Op(o, 2))) {
    t.et(0);
    t.last(0);
    t.started() = 0;
    t.q() = 0;
  } else {
    run(db, t, B(db, Op(o, 0)) != 0, T(db, Op(o, 1)));
  }
  SetB(db, Op(o, out), t.q());
  SetT(db, Op(o, out + 1), t.et());
  return 0;
}

}  // namespace

u32 T5stfb_TON(u32 cmd, u8* db, u8*, u8* inst, const u16* o) { return TimerBlock(cmd, db, inst, o, 9, Ton, false); }
u32 T5stfb_TOF(u32 cmd, u8* db, u8*, u8* inst, const u16* o) { return TimerBlock(cmd, db, inst, o, 10, Tof, false); }
u32 T5stfb_TP(u32 cmd, u8* db, u8*, u8* inst, const u16* o) { return TimerBlock(cmd, db, inst, o, 11, Tp, false); }
u32 T5stfb_TOFR(u32 cmd, u8* db, u8*, u8* inst, const u16* o) { return TimerBlock(cmd, db, inst, o, 23, Tof, true); }
u32 T5stfb_TPR(u32 cmd, u8* db, u8*, u8* inst, const u16* o) { return TimerBlock(cmd, db, inst, o, 24, Tp, true); }

namespace {

// Blinkers: run FALSE clears; else the stamp starts on the first call and d is added each call.
// Returns false when run is FALSE.
bool BlinkStep(u8* db, Tmr t, bool run) {
  const u32 now = Now(db);
  if (!run) {
    t.et(0);
    t.q() = 0;
    t.started() = 0;
    return false;
  }
  if (!t.started()) {
    t.last(now);
    t.started() = 1;
  }
  t.et(AddSat(t.et(), Elapsed(t.last(), now)));
  t.last(now);
  return true;
}

}  // namespace

u32 T5stfb_BLINK(u32 cmd, u8* db, u8*, u8* inst, const u16* o) {
  if (cmd == T5FBCMD_HOTRESTART) return Restamp(db, inst, 4), 0;
  if (cmd != T5FBCMD_EXECUTE) return Answer(cmd, 19, 12);
  Tmr t{inst};
  // Each half of the cycle lasts half the period: with 1000, Q toggles when ET reaches 500. ET
  // restarts at 0, so time past the limit is not carried into the next half.
  if (BlinkStep(db, t, B(db, Op(o, 0))) && t.et() >= T(db, Op(o, 1)) / 2) {
    t.et(0);
    t.q() = !t.q();
  }
  SetB(db, Op(o, 2), t.q());
  return 0;
}

u32 T5stfb_BLINKA(u32 cmd, u8* db, u8*, u8* inst, const u16* o) {
  if (cmd == T5FBCMD_HOTRESTART) return Restamp(db, inst, 4), 0;
  if (cmd != T5FBCMD_EXECUTE) return Answer(cmd, 28, 12);
  Tmr t{inst};
  if (BlinkStep(db, t, B(db, Op(o, 0)))) {
    // Operand 1 is the length of the FALSE phase, which comes first, and operand 2 that of the
    // TRUE phase.
    if (!t.q() && t.et() >= T(db, Op(o, 1))) {
      t.et(0);
      t.q() = 1;
    } else if (t.q() && t.et() >= T(db, Op(o, 2))) {
      t.et(0);
      t.q() = 0;
    }
  }
  SetB(db, Op(o, 3), t.q());
  return 0;
}

u32 T5stfb_PLS(u32 cmd, u8* db, u8*, u8* inst, const u16* o) {
  if (cmd == T5FBCMD_HOTRESTART) return Restamp(db, inst, 4), 0;
  if (cmd != T5FBCMD_EXECUTE) return Answer(cmd, 25, 12);
  Tmr t{inst};
  if (!B(db, Op(o, 0))) {
    t.et(0);
    t.q() = 0;
    t.started() = 0;
  } else if (t.q()) {
    if (!t.started()) {
      t.last(Now(db));
      t.started() = 1;
    }
    t.q() = 0;
  } else {
    BlinkStep(db, t, true);
    // The first pulse comes only after a full period, not when the input rises.
    if (t.et() >= T(db, Op(o, 1))) {
      t.et(0);
      t.q() = 1;
    }
  }
  SetB(db, Op(o, 2), t.q());
  return 0;
}

namespace {

// Retentive timers: ET, last stamp, Q at byte 8. Operands IN, reset, PT, Q, ET.
u32 Retentive(u32 cmd, u8* db, u8* inst, const u16* o, u32 id, bool down, bool seconds) {
  if (cmd == T5FBCMD_HOTRESTART) {
    T5_Set32(inst + 4, seconds ? Seconds(db) : Now(db));
    return 0;
  }
  if (cmd != T5FBCMD_EXECUTE) return Answer(cmd, id, 12);
  // With seconds set, clock, PT and ET are all in seconds and PT and ET are DINT operands;
  // otherwise they are TIME values.
  const u32 now = seconds ? Seconds(db) : Now(db);
  u32 et = T5_Get32(inst), last = T5_Get32(inst + 4);
  u8& q = inst[8];
  const u32 pt = seconds ? D(db, Op(o, 2)) : T(db, Op(o, 2));
  if (B(db, Op(o, 1))) {
    // Reset loads the count: 0 when counting up, the current PT when counting down. A down timer
    // thus picks up a changed PT only at its next reset.
    et = down ? pt : 0;
    last = 0;
    q = 0;
  } else if (B(db, Op(o, 0)) && !q) {
    // A stamp of 0 counts as not yet set; otherwise the first run of a fresh instance would add
    // the whole clock reading.
    if (last == 0) last = now;
    const u32 d = seconds ? now - last : Elapsed(last, now);
    if (down) {
      // Compared before subtracting, as the unsigned count would wrap below 0. From 500 in steps
      // of 200 it goes 300, 100, then 0 with Q TRUE.
      if (d >= et) {
        et = 0;
        q = 1;
      } else {
        et -= d;
      }
    } else {
      et = AddSat(et, d);
      if (et >= pt) {
        et = pt;
        q = 1;
      }
    }
  }
  T5_Set32(inst, et);
  // Stored on every call, also while IN is FALSE, so a pause is left out of the count while ET
  // itself is kept.
  T5_Set32(inst + 4, now);
  SetB(db, Op(o, 3), q);
  if (seconds) SetD(db, Op(o, 4), et);
  else SetT(db, Op(o, 4), et);
  return 0;
}

}  // namespace

u32 T5stfb_TMU(u32 cmd, u8* db, u8*, u8* inst, const u16* o) { return Retentive(cmd, db, inst, o, 36, false, false); }
u32 T5stfb_TMD(u32 cmd, u8* db, u8*, u8* inst, const u16* o) { return Retentive(cmd, db, inst, o, 37, true, false); }
u32 T5stfb_TMUSEC(u32 cmd, u8* db, u8*, u8* inst, const u16* o) { return Retentive(cmd, db, inst, o, 52, false, true); }

// Gives a one-call pulse at the start and then each time the days and the time of operands 1 and 2
// have passed. The instance holds days at 0, milliseconds at 4, the stamp at 8 and Q at 12.
u32 T5stfb_DTEVERY(u32 cmd, u8* db, u8*, u8* inst, const u16* o) {
  if (cmd == T5FBCMD_HOTRESTART) return Restamp(db, inst, 8), 0;
  if (cmd != T5FBCMD_EXECUTE) return Answer(cmd, 30, 16);
  const u32 now = Now(db);
  u32 days = T5_Get32(inst), ms = T5_Get32(inst + 4), last = T5_Get32(inst + 8);
  u8& q = inst[12];
  if (!B(db, Op(o, 0))) {
    days = ms = last = 0;
    q = 0;
  } else if (last == 0) {
    last = now;
    q = 1;
  } else if (q) {
    // Ends the pulse without a new stamp, so the time of this call is still counted by the next
    // one.
    q = 0;
  } else {
    ms = AddSat(ms, Elapsed(last, now));
    // Whole days are moved out of ms, which keeps it far from its 32-bit limit. A value of exactly
    // kDayMs stays in ms.
    if (ms >= kDayMs + 1)
      while (ms > kDayMs) {
        ms -= kDayMs;
        ++days;
      }
    if (D(db, Op(o, 1)) <= days && T(db, Op(o, 2)) <= ms) {
      days = 0;
      ms = 0;
      q = 1;
    }
    last = now;
  }
  T5_Set32(inst, days);
  T5_Set32(inst + 4, ms);
  T5_Set32(inst + 8, last);
  SetB(db, Op(o, 3), q);
  return 0;
}

std::span<const T5BlockEntry> T5stfb_BuiltIns() {
  // Static, so the returned span stays valid. The size must be raised with each new entry: too
  // many entries do not compile, while too few would leave empty ones at the end.
  static constexpr std::array<T5BlockEntry, 54> kList{{
      {"R_TRIG", T5stfb_R_TRIG}, {"F_TRIG", T5stfb_F_TRIG}, {"RS", T5stfb_RS}, {"SR", T5stfb_SR},
      {"CMP", T5stfb_CMP}, {"SEMA", T5stfb_SEMA}, {"TON", T5stfb_TON}, {"TOF", T5stfb_TOF},
      {"TP", T5stfb_TP}, {"BLINK", T5stfb_BLINK}, {"STACKINT", T5stfb_STACKINT}, {"SERIO", T5stfb_SERIO},
      {"SERIO_B", T5stfb_SERIO_B}, {"AVERAGE", T5stfb_AVERAGE}, {"HYSTER", T5stfb_HYSTER},
      {"LIM_ALRM", T5stfb_LIM_ALRM}, {"INTEGRAL", T5stfb_INTEGRAL}, {"DERIVATE", T5stfb_DERIVATE},
      {"SIG_GEN", T5stfb_SIG_GEN}, {"RAMP", T5stfb_RAMP}, {"CURVELIN", T5stfb_CURVELIN},
      {"SURFLIN", T5stfb_SURFLIN}, {"UNPACK8", T5stfb_UNPACK8}, {"TOFR", T5stfb_TOFR}, {"TPR", T5stfb_TPR},
      {"PLS", T5stfb_PLS}, {"FLIPFLOP", T5stfb_FLIPFLOP}, {"BLINKA", T5stfb_BLINKA}, {"DTAT", T5stfb_DTAT},
      {"DTCURDATETIME", T5stfb_DTCURDATETIME}, {"DTEVERY", T5stfb_DTEVERY}, {"FIFO", T5stfb_FIFO},
      {"LIFO", T5stfb_LIFO}, {"ALARM_M", T5stfb_ALARM_M}, {"ALARM_A", T5stfb_ALARM_A},
      {"LOGFILECSV", T5stfb_LOGFILECSV}, {"TMU", T5stfb_TMU}, {"TMUSEC", T5stfb_TMUSEC}, {"TMD", T5stfb_TMD},
      {"MBSLAVEUDP", T5stfb_MBSLAVEUDP}, {"MBSLAVEUDPEX", T5stfb_MBSLAVEUDPEX},
      {"MBSLAVERTU", T5stfb_MBSLAVERTU}, {"MBSLAVERTUEX", T5stfb_MBSLAVERTUEX},
      {"MBSLAVERTUEXD", T5stfb_MBSLAVERTUEXD}, {"SIGPLAY", T5stfb_SIGPLAY}, {"ISFCSTEP", T5stfb_ISFCSTEP},
      {"ISFCINITSTEP", T5stfb_ISFCINITSTEP}, {"AVERAGEL", T5stfb_AVERAGEL}, {"HYSTERACC", T5stfb_HYSTERACC},
      {"CANRCVMSG", T5stfb_CANRCVMSG}, {"MBMASTERTCP", T5stfb_MBMASTERTCP},
      {"MBMASTERRTU", T5stfb_MBMASTERRTU}, {"MBSLAVETCP", T5stfb_MBSLAVETCP},
      {"MBSLAVETCPEX", T5stfb_MBSLAVETCPEX},
  }};
  return kList;
}
