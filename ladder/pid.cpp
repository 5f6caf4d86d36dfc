// PID loops: the ladder instruction decoder and the loop computation.
#include "ladder/pid.h"

#include "ladder/ladder_blocks.h"
#include "ladder/logic_vm.h"
#include "ladder/pid_math.h"

using namespace ladder;

// Indexed by the instruction's loop number, so two instructions that give the same number share
// one history and one tuning state.
PidState pid_st[PID_LOOPS];
PidTune pid_at[PID_LOOPS];

namespace {

// Control word bits.
constexpr u16 kHold = 0x0001, kManual = 0x0002, kRan = 0x0004, kRaise = 0x0008, kLower = 0x0010,
              kDependent = 0x0080, kErrPvSp = 0x0100, kNegate = 0x0200, kDerivPv = 0x0400,
              kBandOffset = 0x0800, kFreeze = 0x1000, kFineKd = 0x2000, kTimeProp = 0x4000, kFirst = 0x8000;

// Word offsets in the block, kSample = 0 to kCycle = 15. The order is the register layout the
// parser loads and stores, so an entry cannot move without changing what ladder programs see.
enum Word { kSample, kBandHi, kBandLo, kKp, kKd, kKi, kBias, kOutHi, kOutLo, kSlew, kCtl, kOutput, kSp, kPv, kOutReg, kCycle };

// Auto-tune gains by 4 x type + rule: Kp num, den; Ki denominator factor, Ki numerator;
// Kd num, den.
constexpr i32 rule[12][6] = {
    {10, 17, 1, 20000000, 1, 800}, {1, 3, 1, 20000000, 1, 800},  {1, 5, 1, 20000000, 1, 800},
    {10, 85, 1, 20000000, 1, 800}, {10, 22, 1, 12000000, 0, 1},  {10, 37, 1, 12000000, 0, 1},
    {10, 62, 1, 12000000, 0, 1},   {1, 10, 1, 12000000, 0, 1},   {1, 2, 1, 0, 0, 1},
    {10, 34, 1, 0, 0, 1},          {10, 57, 1, 0, 0, 1},         {10, 95, 1, 0, 0, 1},
};

i32 Clamp16(i32 v) { return v > 32767 ? 32767 : v < -32768 ? -32768 : v; }

// Integral term for one computation; advances the remainder and the sum.
i32 IntegralStep(PidState& st, const i16* b, i32 e, u32 dt) {
  const u32 ki = static_cast<u16>(b[kKi]);
  if (ki == 0) {
    st.int_remainder = 0;
    st.int_sum = 0;
    return 0;
  }
  // |e x Ki/2| < 2^30 and dt < 2^32: the product fits in 64 bits.
  i64 p = MULSQ(e, static_cast<i32>(ki > 1 ? ki / 2 : 1)) * static_cast<i64>(dt);
  // In the dependent form Kp is multiplied into the sum itself, so fbk_pid adds this term after
  // its own multiplication by Kp.
  if (b[kCtl] & kDependent) p = mul_int64_by_int16(p, b[kKp]);
  const i32 q = Sat32(p / 100);
  const i32 t = SatAdd(q, st.int_remainder);
  // What the division by 100 drops is carried to the next computation, so a small error still adds
  // up instead of being truncated away each time.
  st.int_remainder = static_cast<i16>(t % 100);
  const i32 sum = SatAdd(static_cast<i32>(st.int_sum), t / 100);
  st.int_sum = static_cast<u32>(sum);
  // Undoes the gain scaling above, where Ki above 1 was halved. With e = 100, Ki = 1000 and dt =
  // 10000, the product is 100 x 500 x 10000, the sum grows by 50000 and the term by 100. An odd Ki
  // such as 3 acts like 2.
  return ki > 1 ? sum / 500 : sum / 1000;
}

// Back-calculates the integral sum so that the integral explains `out`.
void adjust_int_term(PidState& st, const i16* b, i32 out, i32 e, i32 d) {
  const u32 ki = static_cast<u16>(b[kKi]);
  if (ki == 0) {
    st.int_sum = 0;
    st.int_remainder = 0;
    return;
  }
  // Solves fbk_pid's output formula for the integral term. In the independent form, out = 2000,
  // bias = 0, d = 0, e = 100 and Kp = 200 leave x = 2000 - 200 = 1800; the sum becomes 900000 with
  // Ki above 1, which IntegralStep turns back into 1800.
  i32 x;
  if (b[kCtl] & kDependent)
    x = SatSub(SatMul(100, SatSub(out, b[kBias])), SatMul(SatAdd(e, d), b[kKp]));
  else
    x = SatSub(SatSub(SatSub(out, b[kBias]), d), SatMul(b[kKp], e) / 100);
  st.int_sum = static_cast<u32>(SatMul(x, ki > 1 ? 500 : 1000));
  st.int_remainder = 0;
}

// One relay auto-tune step.
void TuneStep(PidTune& at, const PidCall& call, i16* b) {
  const i32 hi = b[kOutHi], lo = b[kOutLo];
  const i32 pv = b[kPv];
  auto err = [&] { return (b[kCtl] & kErrPvSp) ? pv - at.target : at.target - pv; };
  // Steps 1 and 2 swing the output between its limits until the oscillation has settled, 3 waits
  // for the start of a cycle, 4 and 5 record its error peaks and length, 6 computes the gains and
  // 7 rests until the request is dropped.
  switch (at.step) {
    case 0:
      at.repeat = 1;
      // The shift of 0 to 7 gives 25 to 3200 counts; a shift of 2 gives 100.
      at.hysteresis = static_cast<i16>(25 << ((call.tune >> 5) & 7));
      at.target = static_cast<i16>((call.flags & 4) ? b[kSp] * 2 / 3 : b[kSp]);
      // Makes fbk_pid pass b[kOutput] straight through, so the relay drives the output; raise and
      // lower are cleared so that nothing nudges it.
      at.manual = 1;
      at.raise = at.lower = 0;
      at.saved_output = static_cast<u16>(b[kOutput]);
      b[kOutput] = static_cast<i16>(lo);
      at.step = 1;
      break;
    case 1:
      if (err() > at.hysteresis) {
        b[kOutput] = static_cast<i16>(hi);
        at.step = 2;
      }
      break;
    case 2:
      if (err() < -at.hysteresis) {
        b[kOutput] = static_cast<i16>(lo);
        // repeat starts at 1, so the first pass returns to step 1 and the second goes on to the
        // measured cycle.
        at.step = at.repeat-- != 0 ? 1 : 3;
      }
      break;
    case 3:
      if (err() > at.hysteresis) {
        b[kOutput] = static_cast<i16>(hi);
        at.t1 = call.tick;
        at.err_max = 0;
        at.step = 4;
      }
      break;
    case 4: {
      const i32 e = err();
      if (e > at.err_max) at.err_max = static_cast<i16>(Clamp16(e));
      if (e < -at.hysteresis) {
        b[kOutput] = static_cast<i16>(lo);
        at.err_min = 0;
        at.step = 5;
      }
      break;
    }
    case 5: {
      const i32 e = err();
      if (e < at.err_min) at.err_min = static_cast<i16>(Clamp16(e));
      if (e > at.hysteresis) {
        // Puts the output back before any restart from step 6, so step 0 then saves the original
        // value again and not a relay level.
        b[kOutput] = static_cast<i16>(at.saved_output);
        at.t2 = call.tick;
        at.step = 6;
      }
      break;
    }
    case 6: {
      const i64 a = 2 * (static_cast<i64>(at.err_max) - at.err_min);
      const i64 tu = 2 * static_cast<i64>(static_cast<u32>(at.t2 - at.t1));
      if (a <= 0 || tu <= 0 || tu > 0x7FFFFFFF) {
        at.step = 0;  // nothing measured: start again
        break;
      }
      at.manual = (b[kCtl] & kManual) != 0;
      at.raise = (b[kCtl] & kRaise) != 0;
      at.lower = (b[kCtl] & kLower) != 0;
      u32 type = (call.tune >> 1) & 3;
      // Type 3 shares the P rows; unclamped it would index past the table's twelve rows.
      if (type > 2) type = 2;
      const i32* r = rule[4 * type + ((call.tune >> 3) & 3)];
      const bool dep = b[kCtl] & kDependent;
      // Example for PID, rule 0: an output span of 32000 and error peaks of +500 and -500 give a =
      // 2000, ku = 2037 and kp = 1198. A cycle of 100000 ticks gives tu = 200000, so ki = 100 and
      // kd = 250; in the independent form these become 1198 and 2995.
      const i64 ku = (9040ll * (hi - lo) / 71) / a;
      i64 kp = ku * r[0] / r[1];
      if (kp > 32767) kp = 32767;
      i64 ki = r[3] / (tu * r[2]);
      // The independent form does not multiply the integral and derivative by Kp later, so Kp, in
      // hundredths, is folded into their gains here.
      if (!dep) ki = kp * ki / 100;
      if (ki > 65535) ki = 65535;
      i64 kd = tu * r[4] / r[5];
      if (!dep) kd = kp * kd / 100;
      if (b[kCtl] & kFineKd) kd *= 100;
      if (kd > 32767) kd = 32767;
      if (b[kCtl] & kDerivPv) kd = -kd;
      b[kKp] = static_cast<i16>(kp);
      b[kKi] = static_cast<i16>(static_cast<u16>(ki));
      b[kKd] = static_cast<i16>(kd);
      // fbk_pid copies saved_ki back into the block after this step; without this line the old Ki
      // would replace the new one.
      at.saved_ki = static_cast<u16>(ki);
      at.step = 7;
      break;
    }
    default:
      break;
  }
  // Without Ki the integral stays cleared while the relay runs. From step 6 on Ki is back in
  // place, so the integral is worked out afresh from the restored output.
  if (at.step >= 1 && at.step <= 5) b[kKi] = 0;
}

// Advances the time-proportioned output's phase and its off flag.
void TimeProportion(PidState& st, const i16* b, i32 out, u32 now) {
  const i32 cycle = b[kCycle];
  const i32 hi = b[kOutHi], lo = b[kOutLo];
  // Without a cycle time the output is plain on/off around the middle of its range, and changes
  // are held at least 5000 ticks apart.
  if (cycle <= 0) {
    if (now - st.phase_start >= 5000) {
      const u8 off = out < (hi + lo) / 2 ? 1 : 0;
      if (off != st.phase) {
        st.phase = off;
        st.phase_start = now;
      }
    }
    st.output_off = st.phase;
    return;
  }
  const u32 t_cycle = static_cast<u32>(cycle) * 10000u;
  switch (st.phase) {
    case 0:
      st.phase_start = now;
      [[fallthrough]];
    case 1:
      if (out == lo) {
        st.phase = 0;
        st.output_off = 1;
      } else {
        st.phase = 2;
        st.output_off = 0;
      }
      break;
    case 2: {
      // t / cycle is the elapsed part of the cycle in ten-thousandths. With cycle = 10, limits 0
      // to 32000 and out = 8000, the share is 2500, so the output stays on for about 25000 of the
      // 100000 ticks.
      const u32 t = now - st.phase_start;
      if (t >= t_cycle) {
        st.phase = 0;
        st.output_off = 0;
      } else if (out == hi || hi <= lo) {
        st.output_off = 0;
      } else if (static_cast<i64>(t / static_cast<u32>(cycle)) <= static_cast<i64>(out - lo) * 10000 / (hi - lo)) {
        st.output_off = 0;
      } else {
        st.output_off = 1;
        st.phase = 3;
      }
      break;
    }
    // Once off, the output stays off to the end of the cycle even if the demand rises, which gives
    // at most one pulse per cycle.
    case 3:
      if (now - st.phase_start >= t_cycle) {
        st.phase = 0;
        st.output_off = 0;
      } else {
        st.output_off = 1;
      }
      break;
    default:
      st.phase = 0;
      break;
  }
}

}  // namespace

u32 fbk_pid(PidCall& call, i16* b) {
  if (call.loop >= PID_LOOPS) return 4;
  PidState& st = pid_st[call.loop];
  PidTune& at = pid_at[call.loop];
  const u32 now = call.tick;
  const u16 ctl = static_cast<u16>(b[kCtl]);
  const bool tp = ctl & kTimeProp;
  // Restarts the clocks without computing, so the first real dt is counted from this scan; the
  // integral and previous output are kept.
  if (ctl & kFirst) {
    st.last_tick = st.phase_start = now;
    st.phase = 0;
    st.output_off = 1;
    return 1;
  }
  // Done is reported from the call after step 7 was reached. Dropping the request resets the tuner
  // to step 0, so a new request starts over.
  if (call.flags & 2) {
    if (at.step == 7) call.flags |= 1;
  } else {
    call.flags &= static_cast<u8>(~1u);
    at.step = 0;
  }
  if (b[kBandHi] < b[kBandLo]) return tp ? 1 : 2;
  if (b[kOutHi] < b[kOutLo]) return tp ? 1 : 3;

  const u32 dt = now - st.last_tick;
  // kSample counts units of 100 ticks, and 100 ticks is the floor even for 0, which also keeps dt
  // from being zero in the derivative's division. The unsigned difference survives a wrap of the
  // tick.
  if (!(dt < 100u * static_cast<u16>(b[kSample]) || dt <= 99)) {
    st.last_tick = now;
    const bool tuning = call.flags & 2;
    if (tuning) {
      at.saved_ki = static_cast<u16>(b[kKi]);
      TuneStep(at, call, b);
    } else {
      at.manual = (ctl & kManual) != 0;
      at.raise = (ctl & kRaise) != 0;
      at.lower = (ctl & kLower) != 0;
    }
    const u16 c = static_cast<u16>(b[kCtl]);
    // Error with its dead band.
    i32 e = (c & kErrPvSp) ? b[kPv] - b[kSp] : b[kSp] - b[kPv];
    // With a band of -50 to 50, an error of 80 stays 80, or becomes 30 with kBandOffset; -80
    // becomes -30.
    if (b[kBandLo] < e && e < b[kBandHi])
      e = 0;
    else if (c & kBandOffset)
      e -= e >= b[kBandHi] ? b[kBandHi] : b[kBandLo];
    e = Clamp16(e);
    // Derivative.
    i32 d = 0;
    if (b[kKd] != 0) {
      const i32 x = (c & kDerivPv) ? b[kPv] : e;
      const i32 delta = x - st.prev_d_input;
      st.prev_d_input = static_cast<i16>(x);
      const i64 num = (c & kFineKd) ? static_cast<i64>(b[kKd]) * delta : SatMul(delta, b[kKd] * 100);
      d = Sat32(num / static_cast<i64>(dt));
    }
    // Kept so that kFreeze can undo this computation's integration if the output hits a limit.
    const i16 rem0 = st.int_remainder;
    const u32 sum0 = st.int_sum;
    i32 out;
    if (at.manual) {
      if (at.raise && b[kOutput] < 32767) ++b[kOutput];
      if (at.lower && b[kOutput] > -32768) --b[kOutput];
      out = b[kOutput];
    } else {
      const i32 i = IntegralStep(st, b, e, dt);
      const i32 p = (c & kDependent) ? e : SatMul(b[kKp], e) / 100;
      if (c & kDependent)
        out = SatAdd(SatMul(SatAdd(d, p), b[kKp]), i) / 100;
      else
        out = SatAdd(SatAdd(d, p), i);
      out = SatAdd(out, b[kBias]);
    }
    // Slew limit.
    const u16 slew = static_cast<u16>(b[kSlew]);
    // Allows 32000 / slew counts per 10000 ticks: with slew = 10 and dt = 1000, 320 counts. The
    // division's remainder is carried, so short intervals do not slow the ramp.
    if (slew != 0) {
      const u64 room = static_cast<u64>(dt) * 320u + st.slew_remainder;
      const u64 unit = static_cast<u64>(slew) * 100u;
      const u64 allowed64 = room / unit;
      st.slew_remainder = static_cast<u32>(room % unit);
      const i64 allowed = allowed64 > 0xFFFFFFFFull ? 0xFFFFFFFFll : static_cast<i64>(allowed64);
      const i64 change = static_cast<i64>(out) - st.prev_output;
      if (change > allowed || -change > allowed) {
        out = static_cast<i32>(change > 0 ? st.prev_output + allowed : st.prev_output - allowed);
        if (!at.manual) {
          out = Clamp16(out);
          adjust_int_term(st, b, out, e, d);
        }
      }
    }
    // Limits.
    bool limited = false;
    if (out >= b[kOutHi]) {
      out = b[kOutHi];
      limited = true;
    } else if (out <= b[kOutLo]) {
      out = b[kOutLo];
      limited = true;
    }
    // The integral tracks the manual output, so a switch to automatic continues from it without a
    // jump.
    if (at.manual) {
      adjust_int_term(st, b, out, e, d);
    } else {
      if (limited) {
        if (c & kFreeze) {
          st.int_remainder = rem0;
          st.int_sum = sum0;
        } else {
          adjust_int_term(st, b, out, e, d);
        }
      }
      b[kOutput] = static_cast<i16>(out);
    }
    st.last_output = static_cast<u16>(out);
    st.prev_output = static_cast<i16>(out);
    if (c & kTimeProp) TimeProportion(st, b, out, now);
    // -(-32768) does not fit in 16 bits, so it becomes 32767.
    b[kOutReg] = static_cast<i16>((c & kNegate) ? (out == -32768 ? 32767 : -out) : out);
    if (tuning) b[kKi] = static_cast<i16>(at.saved_ki);
  }
  if (!(static_cast<u16>(b[kCtl]) & kTimeProp)) return 0;
  // Between computations the last on/off state is repeated, so the rung holds steady from scan to
  // scan.
  const u8 off = st.output_off;
  return (static_cast<u16>(b[kCtl]) & kNegate) ? !off : off;
}

const u16* IEC_NON_IEC_PidParser(LadderVm& vm, u16 opcode, u32 frt, u8* top, int by_reference) {
  const bool tune = opcode == 242 || opcode == 243 || opcode == 525 || opcode == 526;
  const u16 loop = vm.Fetch();
  const u32 blockReg = vm.WordOperand(by_reference ? 2 : 16);
  const u32 spReg = vm.WordOperand(1);
  const u32 pvReg = vm.WordOperand(1);
  const u32 manBit = vm.BitOperand();
  const u32 raiseBit = vm.BitOperand();
  const u32 lowerBit = vm.BitOperand();
  u32 tuneBit = 0;
  u16 tuneWord = 0;
  if (tune) {
    tuneBit = vm.BitOperand();
    tuneWord = vm.Fetch();
  }
  const u32 outReg = vm.WordOperand(1);
  const u32 doneBit = tune ? vm.BitOperand() : 0;
  // Tested after the operands have been fetched, so pc is already past the instruction when the
  // rung is off.
  if (vm.bad || !*top) return vm.pc;
  // A loop number beyond the state tables, or a block pointer outside the register
  // file, turns the rung off and writes nothing.
  u32 ofs = blockReg * 2;
  // The register pair holds a byte offset, used as it is, whereas a direct operand is a word
  // number and is doubled.
  if (by_reference) ofs = RegD(blockReg);
  if (loop >= PID_LOOPS || !RegSpan(ofs, 32)) {
    *top = 0;
    return vm.pc;
  }
  i16 b[16];
  for (u32 k = 0; k < 16; ++k) b[k] = static_cast<i16>(LE_Get16(plc_reg + ofs + 2 * k));
  u16 c = static_cast<u16>(b[kCtl]);
  const bool dependent = opcode == 241 || opcode == 243 || opcode == 524 || opcode == 526;
  c = dependent ? static_cast<u16>(c | kDependent) : static_cast<u16>(c & ~kDependent);
  c |= kRan;
  c = S_Get(1) ? static_cast<u16>(c | kFirst) : static_cast<u16>(c & ~kFirst);
  b[kPv] = static_cast<i16>(RegW(pvReg));
  // On hold the set point and mode bits already in the block stay in force; the process value is
  // refreshed either way.
  if (!(c & kHold)) {
    b[kSp] = static_cast<i16>(RegW(spReg));
    c = static_cast<u16>(c & ~(kManual | kRaise | kLower));
    if (RegBit(manBit)) c |= kManual;
    if (RegBit(raiseBit)) c |= kRaise;
    if (RegBit(lowerBit)) c |= kLower;
  }
  b[kCtl] = static_cast<i16>(c);
  PidCall call{frt, loop, 0, 0};
  if (tune) {
    if (RegBit(tuneBit)) call.flags |= 2;
    // Tune word 0x4A04 gives flags 4 (target at 2/3 of the set point) and tune 0x4A: type 1, rule
    // 1, hysteresis shift 2.
    call.flags |= static_cast<u8>(tuneWord);
    call.tune |= static_cast<u8>(tuneWord >> 8);
  }
  if (fbk_pid(call, b) != 0) *top = 0;
  RegWPut(outReg, static_cast<u16>(b[kOutReg]));
  if (tune) RegBitPut(doneBit, call.flags & 1);
  for (u32 k = 0; k < 16; ++k) LE_Put16(plc_reg + ofs + 2 * k, static_cast<u16>(b[k]));
  return vm.pc;
}
