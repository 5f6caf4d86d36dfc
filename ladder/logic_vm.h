// Inside the ladder engine: register and stack access shared by its source files.
// Callers check stack depths and operand ranges before using these.
#pragma once
#include <bit>
#include <cmath>
#include <cstring>

#include "ladder/logic.h"

namespace ladder {

inline u16 RegW(u32 w) { return LE_Get16(plc_reg + 2 * w); }
inline void RegWPut(u32 w, u16 v) { LE_Put16(plc_reg + 2 * w, v); }
inline u32 RegD(u32 w) { return LE_Get32(plc_reg + 2 * w); }
inline void RegDPut(u32 w, u32 v) { LE_Put32(plc_reg + 2 * w, v); }
inline u64 RegQ(u32 w) { return static_cast<u64>(RegD(w)) | (static_cast<u64>(RegD(w + 2)) << 32); }
inline void RegQPut(u32 w, u64 v) {
  RegDPut(w, static_cast<u32>(v));
  RegDPut(w + 2, static_cast<u32>(v >> 32));
}

// Bit address a (>= 0x400, inside plc_reg) read and written in place.
inline bool RegBit(u32 a) { return (plc_reg[(a - 0x400u) >> 3] >> ((a - 0x400u) & 7)) & 1; }
inline void RegBitPut(u32 a, bool v) {
  u8& b = plc_reg[(a - 0x400u) >> 3];
  const u8 m = static_cast<u8>(1u << ((a - 0x400u) & 7));
  b = v ? static_cast<u8>(b | m) : static_cast<u8>(b & ~m);
}

inline float AsFloat(u32 v) { return std::bit_cast<float>(v); }
inline u32 FloatBits(float f) { return std::bit_cast<u32>(f); }
inline double AsDouble(u64 v) { return std::bit_cast<double>(v); }
inline u64 DoubleBits(double d) { return std::bit_cast<u64>(d); }
inline bool FloatFinite(u32 bits) { return (bits & 0x7F800000u) != 0x7F800000u; }
inline bool DoubleFinite(u64 bits) { return (bits & 0x7FF0000000000000ull) != 0x7FF0000000000000ull; }

// Stack room: `need` entries present, room for `grow` more.
inline bool LNeed(LadderVm& vm, u32 need, u32 grow = 0) {
  if (vm.ls < need || vm.ls + grow > L_STACK_SIZE) {
    vm.bad = true;
    return false;
  }
  return true;
}
inline bool WNeed(LadderVm& vm, u32 need, u32 grow = 0) {
  if (vm.ws < need || vm.ws + grow > W_STACK_SIZE) {
    vm.bad = true;
    return false;
  }
  return true;
}

inline void LPush(LadderVm& vm, u8 v) { l_stack[vm.ls++] = v; }
inline u8 LPop(LadderVm& vm) { return l_stack[--vm.ls]; }
inline u8& LTop(LadderVm& vm) { return l_stack[vm.ls - 1]; }
// Arithmetic faults turn the rung off; with no rung on the stack there is nothing to turn off.
inline void Flag(LadderVm& vm) {
  if (vm.ls) l_stack[vm.ls - 1] = 0;
}

inline void WPush16(LadderVm& vm, u16 v) { w_stack[vm.ws++] = v; }
inline void WPush32(LadderVm& vm, u32 v) {
  w_stack[vm.ws++] = static_cast<u16>(v);
  w_stack[vm.ws++] = static_cast<u16>(v >> 16);
}
inline void WPush64(LadderVm& vm, u64 v) {
  WPush32(vm, static_cast<u32>(v));
  WPush32(vm, static_cast<u32>(v >> 32));
}
inline u16 WPop16(LadderVm& vm) { return w_stack[--vm.ws]; }
inline u32 WPop32(LadderVm& vm) {
  vm.ws -= 2;
  return static_cast<u32>(w_stack[vm.ws]) | (static_cast<u32>(w_stack[vm.ws + 1]) << 16);
}
inline u64 WPop64(LadderVm& vm) {
  u64 hi = 0, lo = 0;
  hi = WPop32(vm);
  lo = WPop32(vm);
  return lo | (hi << 32);
}
inline u16& WTop16(LadderVm& vm) { return w_stack[vm.ws - 1]; }
inline u32 WTop32(LadderVm& vm) {
  return static_cast<u32>(w_stack[vm.ws - 2]) | (static_cast<u32>(w_stack[vm.ws - 1]) << 16);
}
inline void WSetTop32(LadderVm& vm, u32 v) {
  w_stack[vm.ws - 2] = static_cast<u16>(v);
  w_stack[vm.ws - 1] = static_cast<u16>(v >> 16);
}
inline u64 WTop64(LadderVm& vm) {
  u64 v = 0;
  for (u32 i = 0; i < 4; ++i) v |= static_cast<u64>(w_stack[vm.ws - 4 + i]) << (16 * i);
  return v;
}
inline void WSetTop64(LadderVm& vm, u64 v) {
  for (u32 i = 0; i < 4; ++i) w_stack[vm.ws - 4 + i] = static_cast<u16>(v >> (16 * i));
}

// Float to a 32-bit integer, truncated toward zero, saturating as the target's
// conversion does (NaN gives 0): never undefined behaviour on the host.
inline i32 TruncSat32(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483647.0) return 0x7FFFFFFF;
  if (v <= -2147483648.0) return static_cast<i32>(0x80000000u);
  return static_cast<i32>(v);
}
inline u32 TruncSatU32(double v) {
  if (std::isnan(v) || v <= 0.0) return 0;
  if (v >= 4294967295.0) return 0xFFFFFFFFu;
  return static_cast<u32>(v);
}

// Float + - * / on register bits (out of line: see logic.cpp).
[[gnu::noinline]] u32 FloatAdd(u32 a, u32 b);
[[gnu::noinline]] u32 FloatSub(u32 a, u32 b);
[[gnu::noinline]] u32 FloatMul(u32 a, u32 b);
[[gnu::noinline]] u32 FloatDiv(u32 a, u32 b);

// Values one scan keeps beside the stacks.
struct ScanLocals {
  u16 selector = 0xFFFF;
  u16 screen = 0;
};

// StepRun's answer when the scan goes on at vm.pc.
constexpr i32 kStepOn = -0x7FFFFFFF - 1;
// Runs instructions from vm.pc on the checked path, decoding their operands and
// checking the stacks as it goes: at least one, then on while `enter` (a byte per
// word position; null: none) is 0 where the scan stands. kStepOn when it stops
// there, else what the scan returns (-1 after END, else the fault position).
i32 StepRun(LadderVm& vm, ScanLocals& locals, u32 words, const u8* enter);
// Runs the scan from vm.pc over the program's translated form (logic_fast.cpp),
// handing every instruction it did not translate to StepRun.
i32 RunTranslated(LadderVm& vm, ScanLocals& locals, u32 words);

// Byte range [ofs, ofs + n) inside plc_reg.
inline bool RegSpan(u64 ofs, u64 n) { return ofs <= PLC_REG_SIZE && n <= PLC_REG_SIZE - ofs; }

// Text helpers over the register file, bounded by its end.
u32 RegTextLen(u32 ofs);
// Copies the NUL-terminated text at `ofs` (at most cap - 1 characters) into out.
void RegTextCopy(char* out, u32 cap, u32 ofs);
// Decimal text to a number as the 32-bit target's strtol gives it (clamped to 32 bits).
i32 TextToLong(const char* text);

}  // namespace ladder
