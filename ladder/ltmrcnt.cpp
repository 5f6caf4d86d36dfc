// Timers and counters. Every timer keeps a 14-bit copy of the scan tick in its own
// status word, so timing needs no storage outside the register file.
#include "ladder/ladder_blocks.h"
#include "ladder/logic_vm.h"

using namespace ladder;

namespace {

// Runs timers and counters on records in the register file: a value of one or two words, then a
// status word. Each entry function decodes its operands, loads the record, advances it by one
// scan, writes it back and returns the new rung state. Bit 15 of the status is the output. Bit 14
// marks an on-delay or accumulating timer that is timing, while counters keep their last input
// there to find rising edges.
constexpr u16 kTiming = 0x4000;
constexpr u16 kOut = 0x8000;
constexpr u16 kRefMask = 0x3FFF;

// Acc keeps its value when power drops and has a reset bit; OnDelay times while powered and clears
// when power drops; OffDelay times while unpowered and holds its output on until the preset is
// reached.
enum class Kind { Acc, OnDelay, OffDelay };

struct TimerOp {
  Kind kind;
  u32 ticks;  // 100-us ticks per unit of the time base
};

// Opcode to kind and base; the even opcode of each pair takes its preset from a register.
bool TimerKind(u16 op, TimerOp& t) {
  // Clearing the low bit lets both opcodes of a pair share a case: 204 and 205 are on-delay timers
  // with a 100-tick, or 10 ms, unit. Record width is not decided here but by the entry function.
  switch (op & ~1u) {
    case 204: t = {Kind::OnDelay, 100}; return true;
    case 206: t = {Kind::OffDelay, 100}; return true;
    case 208: t = {Kind::OnDelay, 1000}; return true;
    case 210: t = {Kind::OffDelay, 1000}; return true;
    case 212: t = {Kind::Acc, 100}; return true;
    case 214: t = {Kind::Acc, 1000}; return true;
    case 458: t = {Kind::Acc, 10000}; return true;
    case 460: t = {Kind::OnDelay, 10000}; return true;
    case 462: t = {Kind::OffDelay, 10000}; return true;
    case 474: t = {Kind::Acc, 10}; return true;
    case 476: t = {Kind::OnDelay, 10}; return true;
    case 478: t = {Kind::OffDelay, 10}; return true;
    case 450: t = {Kind::Acc, 10000}; return true;
    case 452: t = {Kind::OnDelay, 10000}; return true;
    case 454: t = {Kind::OffDelay, 10000}; return true;
    case 466: t = {Kind::Acc, 10}; return true;
    case 468: t = {Kind::OnDelay, 10}; return true;
    case 470: t = {Kind::OffDelay, 10}; return true;
    case 482: t = {Kind::Acc, 100}; return true;
    case 484: t = {Kind::OnDelay, 100}; return true;
    case 486: t = {Kind::OffDelay, 100}; return true;
    case 498: t = {Kind::Acc, 1000}; return true;
    case 500: t = {Kind::OnDelay, 1000}; return true;
    case 502: t = {Kind::OffDelay, 1000}; return true;
    default: return false;
  }
}

// One timer step over an accumulated value held as a signed 64-bit number; `wide`
// selects the 32-bit record (wrapping at 32 bits instead of 16).
struct TimerState {
  // Wide enough for both records: the 16-bit value is loaded unsigned, the 32-bit one signed.
  i64 acc;
  u16 status;
};

// Elapsed time is known only modulo 16384 ticks, about 1.6 s, so a running timer must be stepped
// more often than that or it loses time.
u8 TimerStep(TimerState& s, const TimerOp& t, i64 preset, bool power, u16 frt, bool wide) {
  const bool first = S_Get(1);
  const bool timing = t.kind == Kind::OffDelay ? !power : power;
  if (!timing) {
    if (t.kind != Kind::Acc) s.acc = 0;
    const u8 out = t.kind == Kind::OffDelay ? 1 : 0;
    // The reference follows the tick while the timer is idle, so timing starts from the last idle
    // scan.
    s.status = static_cast<u16>((out ? kOut : 0) | (frt & kRefMask));
    return out;
  }
  u32 units = 0, rem = 0;
  bool renew = true;
  // A finished timer, or the first scan, adds no time; the reference is just renewed.
  if (!(s.acc >= preset || first)) {
    // The mask handles the tick's wrap: tick 100 against reference 16300 gives 184 elapsed ticks,
    // which is 1 unit of 100 with 84 left over.
    const u32 e = static_cast<u32>(frt - (s.status & kRefMask)) & kRefMask;
    units = e / t.ticks;
    rem = e % t.ticks;
    if (wide)
      s.acc = static_cast<i32>(static_cast<u32>(s.acc) + units);
    else
      s.acc = static_cast<u16>(static_cast<u32>(s.acc) + units);
    // Without a full unit the old reference must stay, or scans shorter than the time base would
    // never add up.
    renew = units != 0;
  }
  u8 out;
  if (preset <= s.acc) {
    // Holds the value at the preset. A zero or negative preset is reached at once.
    s.acc = preset;
    out = t.kind == Kind::OffDelay ? 0 : 1;
    renew = true;
  } else {
    out = t.kind == Kind::OffDelay ? 1 : 0;
  }
  const u16 bits = static_cast<u16>((t.kind == Kind::OffDelay ? 0 : kTiming) | (out ? kOut : 0));
  // Moves the reference back by the leftover ticks so they count next time: tick 100 with 84 left
  // stores 16.
  const u16 ref = renew ? static_cast<u16>((frt + 16384u - rem) & kRefMask) : static_cast<u16>(s.status & kRefMask);
  s.status = static_cast<u16>(bits | ref);
  return out;
}

}  // namespace

u8 LogicTimers(LadderVm& vm, u8 top, u16 frt) {
  const u16 op = vm.Fetch();
  TimerOp t{};
  if (vm.bad || !TimerKind(op, t)) {
    vm.Fault();
    return 0;
  }
  // Only accumulating timers have a reset operand in the program; fetching it for the others would
  // shift all later operands.
  const u32 reset = t.kind == Kind::Acc ? vm.BitOperand() : 0;
  const u32 rec = vm.WordOperand(2);
  i32 preset;
  if (op & 1) {
    preset = vm.Fetch();
  } else {
    const u32 p = vm.WordOperand(1);
    // After a bad operand the register number must not be used, hence the test before the read. A
    // register preset is signed, while the immediate one above is 0 to 65535.
    preset = vm.bad ? 0 : static_cast<i16>(RegW(p));
  }
  if (vm.bad) return 0;
  TimerState s{RegW(rec), RegW(rec + 1)};
  // Reset wins over power: the value and output clear, and the current tick becomes the reference.
  if (t.kind == Kind::Acc && RegBit(reset)) {
    RegWPut(rec, 0);
    RegWPut(rec + 1, frt & kRefMask);
    return 0;
  }
  // An off-delay timer starts expired.
  if (t.kind == Kind::OffDelay && S_Get(1)) s.acc = static_cast<u16>(preset);
  const u8 out = TimerStep(s, t, preset, top != 0, frt, false);
  RegWPut(rec, static_cast<u16>(s.acc));
  RegWPut(rec + 1, s.status);
  return out;
}

// Same sequence as LogicTimers, but the record takes three words, with the status in the third,
// and presets are signed 32-bit values.
u8 Logic32bTimers(LadderVm& vm, u8 top, u16 frt) {
  const u16 op = vm.Fetch();
  TimerOp t{};
  if (vm.bad || !TimerKind(op, t)) {
    vm.Fault();
    return 0;
  }
  const u32 reset = t.kind == Kind::Acc ? vm.BitOperand() : 0;
  const u32 rec = vm.WordOperand(3);
  i32 preset;
  if (op & 1) {
    preset = static_cast<i32>(vm.Fetch32());
  } else {
    const u32 p = vm.WordOperand(2);
    preset = vm.bad ? 0 : static_cast<i32>(RegD(p));
  }
  if (vm.bad) return 0;
  TimerState s{static_cast<i32>(RegD(rec)), RegW(rec + 2)};
  if (t.kind == Kind::Acc && RegBit(reset)) {
    RegDPut(rec, 0);
    RegWPut(rec + 2, frt & kRefMask);
    return 0;
  }
  const u8 out = TimerStep(s, t, preset, top != 0, frt, true);
  RegDPut(rec, static_cast<u32>(static_cast<i32>(s.acc)));
  RegWPut(rec + 2, s.status);
  return out;
}

// Opcodes 200 and 201 count up, 202 and 203 count down; the odd ones carry the preset in the
// program.
u8 LogicCounters(LadderVm& vm, u8 top) {
  const u16 op = vm.Fetch();
  if (vm.bad || op < 200 || op > 203) {
    vm.Fault();
    return 0;
  }
  const bool up = op <= 201;
  const u32 reset = vm.BitOperand();
  const u32 rec = vm.WordOperand(2);
  i32 preset;
  if (op & 1) {
    preset = vm.Fetch();
  } else {
    const u32 p = vm.WordOperand(1);
    preset = vm.bad ? 0 : static_cast<i16>(RegW(p));
  }
  if (vm.bad) return 0;
  i32 count = static_cast<i16>(RegW(rec));
  u16 st = RegW(rec + 1);
  if (top) {
    // Counts only when the input was off on the previous scan, so a steady input counts once. The
    // count stops at the 16-bit limits instead of wrapping.
    if (!(st & kTiming)) {
      if (up && count != 32767) ++count;
      if (!up && count != -32768) --count;
    }
    st |= kTiming;
  } else {
    st &= static_cast<u16>(~kTiming);
  }
  // Applied after counting, so reset wins over an edge in the same scan. The edge is still
  // remembered, so an input held on does not count when reset is released.
  if (RegBit(reset)) count = up ? 0 : static_cast<i16>(static_cast<u16>(preset));
  // With preset 3, an up counter starting at 0 turns on at the third edge; a down counter reset to
  // 3 turns on when its third edge brings it to 0.
  const bool done = up ? count >= preset : count <= 0;
  st = done ? static_cast<u16>(st | kOut) : static_cast<u16>(st & ~kOut);
  RegWPut(rec, static_cast<u16>(count));
  RegWPut(rec + 1, st);
  return done ? 1 : 0;
}

u8 Logic32bCounters(LadderVm& vm, u8 top) {
  const u16 sub = vm.Fetch();
  if (vm.bad || sub > 3) {
    vm.Fault();  // no operand list is known for another sub-function
    return 0;
  }
  const bool up = sub <= 1;
  const u32 reset = vm.BitOperand();
  const u32 rec = vm.WordOperand(3);
  // Preset and count are 64-bit, so the steps and comparisons below cannot overflow.
  i64 preset;
  if (sub & 1) {
    preset = static_cast<i32>(vm.Fetch32());
  } else {
    const u32 p = vm.WordOperand(2);
    preset = vm.bad ? 0 : static_cast<i32>(RegD(p));
  }
  if (vm.bad) return 0;
  i64 count = static_cast<i32>(RegD(rec));
  u16 st = RegW(rec + 2);
  if (top) {
    if (!(st & kTiming)) {
      if (up && count != 2147483647) ++count;
      if (!up && count > -2147483647) --count;
    }
    st |= kTiming;
  } else {
    st &= static_cast<u16>(~kTiming);
  }
  if (RegBit(reset)) count = up ? 0 : preset;
  const bool done = up ? count >= preset : count <= 0;
  st = done ? static_cast<u16>(st | kOut) : static_cast<u16>(st & ~kOut);
  RegDPut(rec, static_cast<u32>(static_cast<i32>(count)));
  RegWPut(rec + 2, st);
  return done ? 1 : 0;
}
