// PID loops of the controller block table: an IEC array of 16 INT words is the
// ladder engine's PID block, and the execute blocks run the ladder's loop step on it.
#include <cstring>

#include "iec/library/t5pfb.h"
#include "iec/library/t5vars.h"
#include "iec/runtime/t5vmfbl.h"
#include "ladder/pid.h"
#include "platform/fpga.h"

using namespace t5v;

u8 pid_Instance = 0;

namespace {

constexpr u32 kWords = 16;
enum Word : u32 { kSample = 0, kBandHi = 1, kBandLo = 2, kOutHi = 7, kOutLo = 8, kSlew = 9, kCtl = 10, kManual = 11,
                  kSp = 12, kPv = 13, kOut = 14 };
constexpr u16 kHold = 0x0001, kModeA = 0x0002, kRan = 0x0004, kModeB = 0x0008, kModeC = 0x0010,
              kDependent = 0x0080, kTimeProp = 0x4000, kFirst = 0x8000;

// The block's 16 words, or null when the array is shorter or does not fit its table:
// such a block is never touched.
u8* Block(u8* db, const u16* o) {
  const i32 count = I(db, Op(o, 1));
  return count >= static_cast<i32>(kWords) ? ArrayOf(db, 2, Op(o, 0), kWords) : nullptr;
}
i16 Get(const u8* b, u32 w) { return static_cast<i16>(T5_Get16(b + 2 * w)); }
void Put(u8* b, u32 w, i32 v) { T5_Set16(b + 2 * w, static_cast<u16>(v)); }

i16 IntIn(u8* db, const u16* o, u32 k) { return static_cast<i16>(W(db, Op(o, k))); }
// A scale that is not above 0 (or not a number) is taken as 1.
float Scale(u8* db, const u16* o, u32 k) {
  const float s = F(db, Op(o, k));
  return s > 0.0f ? s : 1.0f;
}

u32 NoInstance(u32 cmd) { return cmd == T5FBCMD_ACCEPTCT ? 1 : 0; }

// The four option inputs in the order the blocks take them.
constexpr u16 kOptions[4] = {0x0100, 0x0400, 0x0200, 0x2000};

// Whether an INT input is taken into word k of SETPID.
bool InRange(u32 k, i32 v) {
  switch (k) {
    case 0: return v >= 0 && v < 32768;
    case 1: case 2: case 9: return v <= 32000;
    case 6: case 7: case 8: return v >= -32000 && v <= 32000;
    default: return true;
  }
}

// Words 0..9 as given, word 10 the options alone: every other control bit is cleared.
void SetWords(u8* b, const i32 w[10], u16 options) {
  for (u32 k = 0; k < 10; ++k) Put(b, k, w[k]);
  Put(b, kCtl, options);
}

u16 Options(u8* db, const u16* o, u32 first) {
  u16 c = 0;
  for (u32 k = 0; k < 4; ++k)
    if (B(db, Op(o, first + k))) c |= kOptions[k];
  return c;
}

// Instance of the execute blocks: u8 stop flag, u8 loop number; PID_IND keeps the
// block's copy (16 words) and its reference after them.
enum : u32 { I_STOP = 0, I_LOOP = 1, I_COPY = 2, I_REF = 34 };

u32 LoopAnswer(u32 cmd, u8* inst, u32 size) {
  switch (cmd) {
    case T5FBCMD_SIZEOFINSTANCE: return size;
    case T5FBCMD_INITINSTANCE: {
      inst[I_STOP] = 0;
      inst[I_LOOP] = pid_Instance++;
      // A fresh loop: no integral or derivative history, its first period from now.
      if (inst[I_LOOP] < PID_LOOPS) {
        pid_st[inst[I_LOOP]] = PidState{};
        pid_at[inst[I_LOOP]] = PidTune{};
        pid_st[inst[I_LOOP]].last_tick = pid_st[inst[I_LOOP]].phase_start = FPGA_GetFrt();
      }
      return 0;
    }
    case T5FBCMD_ACCEPTCT: return 1;
    default: return 0;
  }
}

// One execution of an execute block with its inputs already read.
struct LoopIn {
  bool dependent, keepCopy, tune;
  i32 sp, pv;
  u8 modes[3];
  u8 start, second;  // auto-tune inputs
  u32 typeBits, ruleBits, hystBits;
};
struct LoopOut {
  i16 output;
  u8 tuned;
};

bool RunLoop(u8* db, u8* inst, u8* blk, const LoopIn& in, LoopOut* out) {
  PidCall call{FPGA_GetFrt(), inst[I_LOOP], 0, 0};
  i16 b[kWords];
  for (u32 k = 0; k < kWords; ++k) b[k] = Get(blk, k);
  if (in.keepCopy) {
    std::memcpy(inst + I_COPY, blk, 2 * kWords);
    T5_Set32(inst + I_REF, RefOf(db, blk));
  }
  if (inst[I_STOP]) return false;
  u16 c = static_cast<u16>(b[kCtl]);
  c = in.dependent ? static_cast<u16>(c | kDependent) : static_cast<u16>(c & ~kDependent);
  c |= kRan;
  b[kPv] = static_cast<i16>(in.pv);
  Put(blk, kPv, in.pv);
  if (!(c & kHold)) {
    b[kSp] = static_cast<i16>(in.sp);
    const u16 bits[3] = {kModeA, kModeB, kModeC};
    for (u32 k = 0; k < 3; ++k) c = in.modes[k] ? static_cast<u16>(c | bits[k]) : static_cast<u16>(c & ~bits[k]);
  }
  b[kCtl] = static_cast<i16>(c);
  if (in.tune) {
    call.flags = static_cast<u8>((in.start ? 0x02 : 0) | (in.second ? 0x04 : 0));
    call.tune = static_cast<u8>(((in.typeBits & 3) << 1) | ((in.ruleBits & 3) << 3) | ((in.hystBits & 7) << 5));
  }
  const u32 r = fbk_pid(call, b);
  // A time-proportioned loop answers its output phase; only the block's faults stop it.
  const u16 now = static_cast<u16>(b[kCtl]);
  const bool fault = (now & kFirst) || b[kBandHi] < b[kBandLo] || b[kOutHi] < b[kOutLo] || r == 4;
  if ((r & 0xFFFF) && (!(now & kTimeProp) || fault)) inst[I_STOP] = 1;
  out->output = b[kOut];
  out->tuned = call.flags & 1;
  for (u32 k = 0; k < kWords; ++k) Put(blk, k, b[k]);
  if (in.keepCopy) std::memcpy(inst + I_COPY, blk, 2 * kWords);
  return true;
}

// The execute blocks' operands: block, count, setpoint, process value, three modes,
// then by kind the scale, the auto-tune inputs and the outputs.
enum Kind { kInt, kReal, kAutoInt, kAutoReal };

u32 Execute(u32 cmd, u8* db, u8* inst, const u16* o, bool dependent, Kind kind) {
  const bool keep = !dependent && (kind == kInt || kind == kReal);
  if (cmd != T5FBCMD_EXECUTE) return LoopAnswer(cmd, inst, keep ? 72 : 34);
  u8* blk = Block(db, o);
  if (!blk) return 0;
  const bool real = kind == kReal || kind == kAutoReal, tune = kind == kAutoInt || kind == kAutoReal;
  LoopIn in{};
  in.dependent = dependent;
  in.keepCopy = keep;
  in.tune = tune;
  float scale = 1.0f;
  if (real) {
    scale = Scale(db, o, tune ? 12 : 7);
    in.sp = ToI32(F(db, Op(o, 2)) / scale);
    in.pv = ToI32(F(db, Op(o, 3)) / scale);
  } else {
    in.sp = IntIn(db, o, 2);
    in.pv = IntIn(db, o, 3);
  }
  for (u32 k = 0; k < 3; ++k) in.modes[k] = B(db, Op(o, 4 + k));
  if (tune) {
    in.start = B(db, Op(o, 7));
    in.hystBits = D(db, Op(o, 8));
    in.ruleBits = D(db, Op(o, 9));
    in.typeBits = D(db, Op(o, 10));
    in.second = B(db, Op(o, 11));
  }
  LoopOut out{};
  if (!RunLoop(db, inst, blk, in, &out)) return 0;
  const u32 outAt = kind == kInt ? 7 : kind == kReal ? 8 : kind == kAutoInt ? 12 : 13;
  if (real) SetF(db, Op(o, outAt), static_cast<float>(out.output * static_cast<double>(scale)));
  else SetW(db, Op(o, outAt), static_cast<u16>(out.output));
  if (tune) SetB(db, Op(o, outAt + 1), out.tuned);
  return 0;
}

}  // namespace

u32 SETPID(u32 cmd, u8* db, u8*, u8*, const u16* o) {
  if (cmd != T5FBCMD_EXECUTE) return NoInstance(cmd);
  u8* b = Block(db, o);
  if (!b) return 0;
  i32 w[10];
  for (u32 k = 0; k < 10; ++k) {
    const i32 v = IntIn(db, o, 2 + k);
    w[k] = InRange(k, v) ? v : 0;
  }
  SetWords(b, w, Options(db, o, 12));
  return 0;
}

u32 SETPID_R(u32 cmd, u8* db, u8*, u8*, const u16* o) {
  if (cmd != T5FBCMD_EXECUTE) return NoInstance(cmd);
  u8* b = Block(db, o);
  if (!b) return 0;
  const float scale = Scale(db, o, 16);
  i32 w[10];
  for (u32 k : {0u, 1u, 2u, 9u}) {
    const i32 v = IntIn(db, o, 2 + k);
    w[k] = InRange(k, v) ? v : 0;
  }
  w[3] = ToI32(F(db, Op(o, 5)) * 1000.0);
  w[4] = ToI32(F(db, Op(o, 6)) * 1000.0);
  const double ki = F(db, Op(o, 7)) * 1000.0;
  w[5] = ki > 0 ? static_cast<i32>(ki >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<u32>(ki)) : 0;
  for (u32 k : {6u, 7u, 8u}) {
    const float v = F(db, Op(o, 2 + k));
    w[k] = v >= -32000.0f && v <= 32000.0f ? ToI32(v / scale) : 0;
  }
  SetWords(b, w, Options(db, o, 12));
  return 0;
}

u32 SETPIDMAN(u32 cmd, u8* db, u8*, u8*, const u16* o) {
  if (cmd != T5FBCMD_EXECUTE) return NoInstance(cmd);
  u8* b = Block(db, o);
  if (!b) return 0;
  Put(b, kManual, IntIn(db, o, 2));
  SetB(db, Op(o, 3), 1);
  return 0;
}

u32 SETPIDMAN_R(u32 cmd, u8* db, u8*, u8*, const u16* o) {
  if (cmd != T5FBCMD_EXECUTE) return NoInstance(cmd);
  u8* b = Block(db, o);
  if (!b) return 0;
  Put(b, kManual, ToI32(static_cast<double>(F(db, Op(o, 2))) * F(db, Op(o, 3))));
  SetB(db, Op(o, 4), 1);
  return 0;
}

u32 GETPIDMAN(u32 cmd, u8* db, u8*, u8*, const u16* o) {
  if (cmd != T5FBCMD_EXECUTE) return NoInstance(cmd);
  if (const u8* b = Block(db, o)) SetW(db, Op(o, 2), static_cast<u16>(Get(b, kOut)));
  return 0;
}

u32 PID_IND(u32 cmd, u8* db, u8*, u8* inst, const u16* o) { return Execute(cmd, db, inst, o, false, kInt); }
u32 PID_ISA(u32 cmd, u8* db, u8*, u8* inst, const u16* o) { return Execute(cmd, db, inst, o, true, kInt); }
u32 PID_IND_R(u32 cmd, u8* db, u8*, u8* inst, const u16* o) { return Execute(cmd, db, inst, o, false, kReal); }
u32 PID_ISA_R(u32 cmd, u8* db, u8*, u8* inst, const u16* o) { return Execute(cmd, db, inst, o, true, kReal); }
u32 PID_IND_AUTO(u32 cmd, u8* db, u8*, u8* inst, const u16* o) { return Execute(cmd, db, inst, o, false, kAutoInt); }
u32 PID_ISA_AUTO(u32 cmd, u8* db, u8*, u8* inst, const u16* o) { return Execute(cmd, db, inst, o, true, kAutoInt); }
u32 PID_IND_AUTO_R(u32 cmd, u8* db, u8*, u8* inst, const u16* o) { return Execute(cmd, db, inst, o, false, kAutoReal); }
u32 PID_ISA_AUTO_R(u32 cmd, u8* db, u8*, u8* inst, const u16* o) { return Execute(cmd, db, inst, o, true, kAutoReal); }
