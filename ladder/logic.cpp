// The ladder interpreter: fetch and dispatch, operand forms, stacks, END and the
// opcodes the interpreter carries out itself.
#include "ladder/logic.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "comm/enet.h"
#include "core/nvram.h"
#include "iec/library/gravlin_bind.h"
#include "iec/runtime/gravlin.h"
#include "ladder/ladder_blocks.h"
#include "ladder/logic_net.h"
#include "ladder/logic_vm.h"
#include "platform/fpga.h"

using namespace ladder;

// Power-flow stack, one byte per level. Zero is off and any other value is on; instructions leave
// either 0xFF or 1 for on, so test against zero and do not compare two levels with each other.
u8 l_stack[L_STACK_SIZE];
// Value stack in 16-bit cells. A 32-bit value takes two cells and a 64-bit value four, which is
// why the NEED counts for this stack are in cells and not in values.
u16 w_stack[W_STACK_SIZE];
// Return positions of open calls, kept as word offsets from vm.base rather than as pointers.
u32 call_stack[CALL_STACK_SIZE];
// Next free slot of call_stack; zero means no call is open. Scan clears it at entry, so a
// subroutine left without its return does not carry over into the next scan.
u8 call_stack_index = 0;
// Stack depths as the last run left them. While a program runs the live depths are vm.ls and
// vm.ws; StepOne copies them here at END, on a fault and when the program runs off its end.
u32 l_stack_depth = 0;
u32 w_stack_depth = 0;

// Timer tick at which the current scan began. Scan subtracts it from a fresh reading to get the
// time since the previous scan's start.
u32 local_frt_100us = 0;
// Time between scan starts in units of ten ticks. The remainder in local_scan_time_rm goes into
// the next scan, so nothing is lost to rounding: 25 ticks give 2 with 5 left, and another 25 then
// count as 30 and give 3.
u32 local_scan_time = 0;
u32 local_scan_time_rm = 0;
// Low 14 bits of the scan's tick, so it runs from 0 to 16383 and wraps. The timer blocks get this
// value.
u16 time_frt_100us = 0;
// Screen last handled by EndBookkeeping. System register 1 is written on a change against this
// value, so a screen that stays selected does not overwrite the register on every scan.
u16 old_change_screen = 0;
// Nonzero when a register reference takes one program word, zero when it takes two. Scan sets it
// on a first scan; a wrong value would make the decoder misplace the operands that follow a
// reference.
u8 RegTokLen_16b = 0;

// ---------------------------------------------------------------------------
// Operands.

u32 LadderVm::RawReference() {
  // A reference is a bit address with 0x400 as the first register bit, so byte = (a - 0x400) >> 3
  // and word = (a - 0x400) >> 4. The result is not range checked here; the operand methods that
  // call this do that.
  if (RegTokLen_16b) {
    const u16 e = Fetch();
    // The two escapes reach the %T/%M/upper system-register part of the file.
    if (e == 0x06F0) return Fetch() + 0xFC00u + 0x400u;
    // The first escape covers bit addresses 0x10000 to 0x1FFFF and this one 0x20000 to 0x2FFFF,
    // which one word cannot express. In this form the words 0x06F0 and 0x06F1 therefore cannot
    // stand for themselves.
    if (e == 0x06F1) return Fetch() + 0x1FC00u + 0x400u;
    return e;
  }
  // Three windows of the two-word form lie outside the register file's own numbering and are moved
  // onto it.
  const u32 r = Fetch32();
  // Offset 5 in this window becomes 0xCC405. Less the bias, 0xCC000 bits are byte 104448, the
  // place where kNormalEnd puts the end of the normal registers.
  if (r >= WIN_T && r < WIN_T_END) return r - WIN_T + 0xCC000u + 0x400u;
  if (r >= WIN_M && r < WIN_M_END) return r - WIN_M + 0xD0000u + 0x400u;
  if (r >= WIN_SR && r < WIN_SR_END) return r - WIN_SR + 0xD4000u + 0x400u;
  return r;
}

// Gives the word index of a reference after checking that `words` words from it lie in the file:
// 0x420 gives index 2. With `words` 0 the length is not checked, so a caller that learns its count
// later must test the whole run itself.
u32 LadderVm::WordOperandSlow(u32 words) {
  const u32 a = RawReference();
  // Addresses below the bias would wrap in the unsigned subtraction and come out as huge indexes.
  if (a < 0x400u) {
    bad = true;
    return 0;
  }
  // The low four bits are dropped, so a reference to a bit inside a word selects that word.
  const u32 idx = (a - 0x400u) >> 4;
  // The sum is made in 64 bits so that a large index cannot wrap past the limit.
  if (static_cast<u64>(idx) + words > PLC_REG_WORDS) {
    bad = true;
    return 0;
  }
  return idx;
}

// The byte counterpart of WordOperandSlow: 0x418 gives offset 3. The same rule holds for a length
// of 0, where the caller has to check the run once it knows the size.
u32 LadderVm::ByteOperand(u32 bytes) {
  const u32 a = RawReference();
  if (a < 0x400u) {
    bad = true;
    return 0;
  }
  const u32 ofs = (a - 0x400u) >> 3;
  if (static_cast<u64>(ofs) + bytes > PLC_REG_SIZE) {
    bad = true;
    return 0;
  }
  return ofs;
}

// Returns the bit address with its 0x400 bias still on, the form that Bit, BitPut and OldBit
// expect.
u32 LadderVm::BitOperandSlow() {
  u32 a;
  // In the one-word form the word is taken as it stands: 0x06F0 and 0x06F1 are ordinary bit
  // addresses here and not escapes, unlike in RawReference.
  if (RegTokLen_16b) {
    a = Fetch();
  } else {
    a = RawReference();
  }
  if (a < 0x400u || ((a - 0x400u) >> 3) >= PLC_REG_SIZE) {
    bad = true;
    // The first register bit is handed back on a fault, so the value is still an address inside
    // the file even though vm.bad tells the caller to stop.
    return 0x400u;
  }
  return a;
}

// Moves the fetch position by `distance` words counted from the current position, which callers
// have already moved past the operands. On false the position is unchanged and fault_at marks
// where the jump stood.
bool LadderVm::Jump(i64 distance) {
  const i64 at = pc - base;
  const i64 to = at + distance;
  // Landing exactly on the end is refused too, since there is no instruction to fetch there.
  if (to < 0 || to >= end - base) {
    bad = true;
    fault_at = pc;
    return false;
  }
  // A backward jump is charged its own distance, so each turn of a loop draws on the scan's
  // allowance. A forward jump costs nothing here because it only moves nearer to the end.
  if (distance < 0 && !Charge(static_cast<u64>(-distance))) {
    fault_at = pc;
    return false;
  }
  pc = base + to;
  return true;
}

// ---------------------------------------------------------------------------
// Float arithmetic on register bits, out of line: the checked path and the
// translated form share the machine code, so that even a NaN result (whose sign
// and payload follow the operand order the compiler picks) has the same bits.

u32 ladder::FloatAdd(u32 a, u32 b) { return FloatBits(AsFloat(a) + AsFloat(b)); }
u32 ladder::FloatSub(u32 a, u32 b) { return FloatBits(AsFloat(a) - AsFloat(b)); }
u32 ladder::FloatMul(u32 a, u32 b) { return FloatBits(AsFloat(a) * AsFloat(b)); }
u32 ladder::FloatDiv(u32 a, u32 b) { return FloatBits(AsFloat(a) / AsFloat(b)); }

// ---------------------------------------------------------------------------
// 32-bit helpers and square roots.

int LH_AddInt32(i32* r, i32 a, i32 b) {
  // The exact sum is formed in 64 bits and compared with the wrapped one. 2147483647 + 1 stores
  // -2147483648 and returns 1; the wrap goes through u32 because signed overflow is undefined.
  const i64 t = static_cast<i64>(a) + b;
  *r = static_cast<i32>(static_cast<u32>(t));
  return t != *r;
}
int LH_AddUInt32(u32* r, u32 a, u32 b) {
  *r = a + b;
  // A wrapped unsigned sum is smaller than either operand: 0xFFFFFFFF + 2 stores 1, which is below
  // a, and so reports the carry.
  return *r < a;
}
// Returns nonzero on overflow with the wrapped difference stored, by the same 64-bit comparison as
// LH_AddInt32.
int LH_SubInt32(i32* r, i32 a, i32 b) {
  const i64 t = static_cast<i64>(a) - b;
  *r = static_cast<i32>(static_cast<u32>(t));
  return t != *r;
}
// Stores the wrapped difference and reports a borrow: 3 - 5 stores 0xFFFFFFFE and returns 1.
int LH_SubUInt32(u32* r, u32 a, u32 b) {
  *r = a - b;
  return a < b;
}
// Stores the low 32 bits and returns nonzero when the product did not fit: 65536 * 32768 stores
// -2147483648 and returns 1.
int LH_MulInt32(i32* r, i32 a, i32 b) {
  // The exact product decides; dividing the wrapped one back would trap on INT_MIN / -1.
  const i64 t = static_cast<i64>(a) * b;
  *r = static_cast<i32>(static_cast<u32>(t));
  return t != *r;
}
int LH_MulUInt32(u32* r, u32 a, u32 b) {
  const u64 t = static_cast<u64>(a) * b;
  *r = static_cast<u32>(t);
  // The product fits exactly when its upper half is zero.
  return (t >> 32) != 0;
}

// Square root rounded down, of the low 16 bits of x. The result is built from bit 7 downwards,
// keeping each bit whose square still fits: for 10 the bits 2 and 1 stay (4, then 9) and the
// result is 3.
u32 isqrt(u32 x) {
  x &= 0xFFFF;
  u32 r = 0;
  for (u32 bit = 0x80; bit; bit >>= 1) {
    const u32 t = r | bit;
    if (t * t <= x) r = t;
  }
  return r;
}

// The same search over all 32 bits. The root is at most 65535, so it starts at bit 15.
u32 lsqrt(u32 x) {
  u32 r = 0;
  for (u32 bit = 0x8000; bit; bit >>= 1) {
    const u32 t = r | bit;
    if (static_cast<u64>(t) * t <= x) r = t;
  }
  return r;
}

const u16* Alarm_Handler(LadderVm& vm, u8*) {
  // The nine operand words have to be consumed so that the next fetch lands on an opcode.
  vm.Take(9);
  return vm.pc;
}

// ---------------------------------------------------------------------------
// Text helpers.

namespace ladder {

// Length of the text at a byte offset, up to its NUL. Text without a NUL counts to the end of the
// register file, and an offset outside the file gives 0.
u32 RegTextLen(u32 ofs) {
  if (ofs >= PLC_REG_SIZE) return 0;
  const void* nul = std::memchr(plc_reg + ofs, 0, PLC_REG_SIZE - ofs);
  return nul ? static_cast<u32>(static_cast<const u8*>(nul) - (plc_reg + ofs)) : PLC_REG_SIZE - ofs;
}

// Copies register text and terminates it. `cap` counts the NUL and must be at least 1, because cap
// - 1 would wrap at 0; a cap of 256 keeps at most 255 characters.
void RegTextCopy(char* out, u32 cap, u32 ofs) {
  u32 n = RegTextLen(ofs);
  if (n > cap - 1) n = cap - 1;
  if (n) std::memcpy(out, plc_reg + ofs, n);
  out[n] = 0;
}

// Reads a leading decimal number and ignores what follows it: "12abc" gives 12 and text without a
// number gives 0. "3000000000" is clamped to 2147483647.
i32 TextToLong(const char* text) {
  // The target's long is 32 bits: out-of-range text clamps there.
  const long long v = std::strtoll(text, nullptr, 10);
  if (v > 0x7FFFFFFFll) return 0x7FFFFFFF;
  if (v < -0x80000000ll) return static_cast<i32>(0x80000000u);
  return static_cast<i32>(v);
}

}  // namespace ladder

// A format from the program is hostile input: only flags, a width and a precision
// of at most three digits, the length modifiers that do not change the argument
// size on the target, and one conversion that fits the value are let through.
int Ladder_Format(char* out, u32 cap, const u8* fmt, u32 fmt_len, int kind, u32 ivalue, double dvalue) {
  // The checked format is rebuilt here and only this copy reaches snprintf. The result is the
  // length snprintf wanted, which can be larger than the buffer, or -1 for a refused format, so
  // callers must clip it before using it as a text length.
  char clean[64];
  u32 c = 0;
  int conversions = 0;
  char conv = 0;
  u32 i = 0;
  // Positions past the format's bytes read as NUL, so a format that fills its whole field without
  // a terminator still ends.
  auto at = [&](u32 k) -> char { return k < fmt_len ? static_cast<char>(fmt[k]) : 0; };
  while (at(i)) {
    char ch = at(i);
    if (ch != '%') {
      // Keeps room for this character and the closing NUL.
      if (c + 2 >= sizeof clean) return -1;
      clean[c++] = ch;
      ++i;
      continue;
    }
    // A doubled percent sign is literal text. It is copied as a pair and does not count as the
    // conversion.
    if (at(i + 1) == '%') {
      if (c + 3 >= sizeof clean) return -1;
      clean[c++] = '%';
      clean[c++] = '%';
      i += 2;
      continue;
    }
    // One value is passed to snprintf, so a second conversion would read an argument that is not
    // there.
    if (++conversions > 1) return -1;
    if (c + 2 >= sizeof clean) return -1;
    clean[c++] = '%';
    ++i;
    // strchr also finds the terminating NUL of its list, hence the extra test that the character
    // is not NUL.
    while (std::strchr("-+ #0", at(i)) && at(i)) {
      if (c + 2 >= sizeof clean) return -1;
      clean[c++] = at(i++);
    }
    // Pass 0 takes the width and pass 1 the precision, entered only at a point. A star is not
    // accepted in either place; it falls through to the conversion test and is refused there.
    for (int part = 0; part < 2; ++part) {
      if (part == 1) {
        if (at(i) != '.') break;
        if (c + 2 >= sizeof clean) return -1;
        clean[c++] = at(i++);
      }
      int digits = 0;
      while (at(i) >= '0' && at(i) <= '9') {
        // The three-digit limit caps a single field at 999 characters.
        if (++digits > 3 || c + 2 >= sizeof clean) return -1;
        clean[c++] = at(i++);
      }
    }
    // Length modifiers: h and hh keep their meaning; l is the target's 32-bit long.
    if (at(i) == 'h') {
      clean[c++] = at(i++);
      if (at(i) == 'h') clean[c++] = at(i++);
    } else if (at(i) == 'l') {
      // The l is dropped because the value is passed as a 32-bit int: "%ld" is rebuilt as "%d",
      // which stays right where the host's long is wider.
      ++i;
    }
    conv = at(i++);
    // The test on conv itself catches a format that ends right after its percent sign, since
    // strchr would match the NUL.
    const bool integer = std::strchr("diouxXc", conv) && conv;
    const bool floating = std::strchr("fFeEgGaA", conv) && conv;
    // Kind 2 takes a floating conversion and the other kinds an integer one. A mismatch would make
    // snprintf read an argument of the wrong type.
    if (kind == 2 ? !floating : !integer) return -1;
    if (c + 2 >= sizeof clean) return -1;
    clean[c++] = conv;
  }
  clean[c] = 0;
  int n;
  // Without a conversion the format is plain text, and the 0 passed along is ignored.
  if (conversions == 0) {
    n = std::snprintf(out, cap, clean, 0);
  } else if (kind == 2) {
    n = std::snprintf(out, cap, clean, dvalue);
  } else if (conv == 'd' || conv == 'i' || conv == 'c') {
    // The argument's signedness follows the conversion: 0xFFFFFFFF prints as -1 with d and as
    // 4294967295 with u.
    n = std::snprintf(out, cap, clean, static_cast<int>(ivalue));
  } else {
    n = std::snprintf(out, cap, clean, static_cast<unsigned>(ivalue));
  }
  return n < 0 ? -1 : n;
}

// ---------------------------------------------------------------------------
// The interpreter.

namespace {

constexpr double kTwoPi = 6.283185307179586;

// Work done when a scan completes. System register 2 gets the selector plus one, so the selector
// value 0xFFFF wraps to 0. System bit 1 is the one Scan reads as the first-scan mark; a scan that
// stops on a fault does not come through here.
void EndBookkeeping(const ScanLocals& s) {
  SR_Put(2, static_cast<u16>(s.selector + 1));
  S_Put(1, false);
  S_Put(10, false);
  if (s.screen != old_change_screen) {
    old_change_screen = s.screen;
    // Screen 0 is remembered as the last one but not written to the register.
    if (s.screen) SR_Put(1, s.screen);
  }
}

// Reads one register bit without a range check; the address must come from BitOperand or be
// checked by the caller. 0x40B is byte 1, bit 3.
bool Bit(u32 a) { return (plc_reg[(a - 0x400u) >> 3] >> ((a - 0x400u) & 7)) & 1; }
// Writes one bit and leaves the other seven of its byte. The file is plc_reg or old_reg, which
// share the same addressing.
void BitPut(u8* file, u32 a, bool v) {
  u8& b = file[(a - 0x400u) >> 3];
  const u32 n = (a - 0x400u) & 7;
  b = v ? static_cast<u8>(b | on_mask[n]) : static_cast<u8>(b & off_mask[n]);
}
// Reads the bit's partner in old_reg, the memory that the edge coils 50 and 51 keep from scan to
// scan.
bool OldBit(u32 a) { return (old_reg[(a - 0x400u) >> 3] >> ((a - 0x400u) & 7)) & 1; }

// 16-bit signed result check.
bool Fits16(i32 v) { return v >= -32768 && v <= 32767; }

// With l below h this is an ordinary closed range. Otherwise the range wraps and holds the values
// outside: l = 20, h = 10 accepts 25 and 5 but not 15, and equal limits accept every number. A NaN
// fails both forms.
bool FloatRangeTest(float l, float h, float v) { return l < h ? (l <= v && v <= h) : (v >= l || v <= h); }

// Words copied one at a time in ascending order (an overlapping copy to a higher
// address repeats the first words, as the instruction is defined).
void CopyWordsUp(u32 dst, u32 src, u32 n) {
  // Copying three words from 0 to 1 turns a,b,c,d into a,a,a,a. memmove would give a,a,b,c, so it
  // cannot replace this loop.
  for (u32 k = 0; k < n; ++k) RegWPut(dst + k, RegW(src + k));
}

constexpr u32 kRWords = 50240;   // %R registers
// Word index of the first %R register. Register numbers start at 1, so number v is word 1984 + v -
// 1.
constexpr u32 kRFirstWord = 1984;
// Equals (1984 + 50240) * 2, the first byte after the %R registers.
constexpr u32 kNormalEnd = 104448;  // end of the normal register area (byte offset)

// Block and indirect moves (91, 97, 98, 99).
void BlockMove(LadderVm& vm, u16 op) {
  // The typed encoding starts with a zero reference; a plain operand never is zero.
  const u16* at = vm.pc;
  // The form is found by peeking at the next words, so the bounds are tested by hand here; a
  // program cut right after the opcode faults.
  bool typed;
  if (RegTokLen_16b) {
    if (vm.pc >= vm.end) return vm.Fault();
    typed = *vm.pc == 0;
  } else {
    if (vm.end - vm.pc < 2) return vm.Fault();
    typed = vm.pc[0] == 0 && vm.pc[1] == 0;
  }
  if (typed) {
    vm.pc = at;
    // The typed header has four words in both operand widths. With one-word references the peek
    // saw just the first of them, so the second is checked below.
    const u16 w0 = vm.Fetch(), w1 = vm.Fetch(), kind = vm.Fetch(), flags = vm.Fetch();
    if (vm.bad) return;
    if (w0 || w1) return vm.Fault();  // a typed header with a reference: not a known encoding
    if (op == 91) {
      // These kinds have no copy to do, and the instruction ends after its header.
      if (kind == 0 || kind > 4) return;
      if (kind == 1) return vm.Fault();  // operand list not known: stop rather than misread
      // kinds 2..4: the plain copy follows
    } else if (op == 97 && (flags & 0x04) && kind >= 2 && kind <= 4) {
      // Words per index step: 4 for kind 4, otherwise 2. The index counts from 0 here, so index 3
      // with kind 4 starts 12 words after the base. The plain form below uses register numbers
      // from 1 instead.
      const u32 s = kind == 4 ? 4 : 2;
      // Operands follow as destination, base, count and index register. The first two are decoded
      // with length 0 because the count is not yet known.
      const u32 dst0 = vm.WordOperand(0);
      const u32 base = vm.WordOperand(0);
      const u32 n = vm.Fetch();
      const u32 idx = vm.WordOperand(1);
      if (vm.bad) return;
      // A fixed operand that does not fit is an error in the program and faults. An index that
      // leads outside comes from run-time data, so the check on the source raises Flag and lets
      // the scan go on.
      if (static_cast<u64>(dst0) + n > PLC_REG_WORDS) return vm.Fault();
      const u64 src = base + static_cast<u64>(RegW(idx)) * s;
      if (src + n > PLC_REG_WORDS) return Flag(vm);  // element outside the register file
      if (!vm.Charge(n)) return;
      CopyWordsUp(dst0, static_cast<u32>(src), n);
      return;
    } else if (op == 98 && (flags & 0x08) && kind >= 1 && kind <= 4) {
      // Kind 1 moves bytes: the base, the count and the index are all in bytes.
      if (kind == 1) {
        const u32 base = vm.ByteOperand(0);
        const u32 src = vm.ByteOperand(0);
        const u32 n = vm.Fetch();
        const u32 idx = vm.WordOperand(1);
        if (vm.bad) return;
        if (static_cast<u64>(src) + n > PLC_REG_SIZE) return vm.Fault();
        const u64 dst = base + static_cast<u64>(RegW(idx));
        if (dst + n > PLC_REG_SIZE) return Flag(vm);
        if (!vm.Charge(n)) return;
        // Ascending byte copy, with the same overlap behaviour as CopyWordsUp.
        for (u32 k = 0; k < n; ++k) plc_reg[dst + k] = plc_reg[src + k];
        return;
      }
      const u32 s = kind == 4 ? 4 : 2;
      const u32 base = vm.WordOperand(0);
      const u32 src = vm.WordOperand(0);
      const u32 n = vm.Fetch();
      const u32 idx = vm.WordOperand(1);
      if (vm.bad) return;
      if (static_cast<u64>(src) + n > PLC_REG_WORDS) return vm.Fault();
      const u64 dst = base + static_cast<u64>(RegW(idx)) * s;
      if (dst + n > PLC_REG_WORDS) return Flag(vm);
      if (!vm.Charge(n)) return;
      CopyWordsUp(static_cast<u32>(dst), src, n);
      return;
    } else {
      return vm.Fault();  // typed forms whose operands are not known
    }
  }
  // The roles depend on the opcode: 91 has destination and source, 97 destination and index
  // register, 98 index register and source, 99 an index register for each side.
  const u32 a = vm.WordOperand(0);
  const u32 b = vm.WordOperand(op == 91 ? 0 : 1);
  const u32 n = vm.Fetch();
  if (vm.bad) return;
  // The copy is charged by its word count before it starts, so a long block draws on the scan's
  // allowance like other work.
  if (!vm.Charge(n)) return;
  switch (op) {
    case 91:
      if (static_cast<u64>(a) + n > PLC_REG_WORDS || static_cast<u64>(b) + n > PLC_REG_WORDS) return vm.Fault();
      CopyWordsUp(a, b, n);
      return;
    case 97: {  // dst, idx
      const u32 v = RegW(b);
      // The zero test is needed on its own: with v = 0 and n = 1 the sum v - 1 + n wraps to 0 and
      // would pass. Register 50240 with n = 1 gives 50240 and is the last one accepted.
      if (v == 0 || v - 1 + n > kRWords) return Flag(vm);
      if (static_cast<u64>(a) + n > PLC_REG_WORDS) return vm.Fault();
      CopyWordsUp(a, kRFirstWord + v - 1, n);
      return;
    }
    case 98: {  // idx, src
      const u32 v = RegW(a);
      if (static_cast<u64>(b) + n > PLC_REG_WORDS) return vm.Fault();
      if (v == 0 || v - 1 + n > kRWords) return Flag(vm);
      CopyWordsUp(kRFirstWord + v - 1, b, n);
      return;
    }
    default: {  // 99: didx, sidx
      const u32 d = RegW(a), s = RegW(b);
      // Both register numbers have to lie in the %R range with their whole run before a word is
      // moved.
      if (d == 0 || s == 0 || s - 1 + n > kRWords || d - 1 + n > kRWords) return Flag(vm);
      CopyWordsUp(kRFirstWord + d - 1, kRFirstWord + s - 1, n);
      return;
    }
  }
}

// Static scratch for number-to-text: a decimal-point shift can make the text as long
// as the 16-bit place count.
char g_text[65536 + 600];

// Inserts a decimal point D places from the right (opcodes 187 and 517); returns the new length.
u32 PlaceDecimalPoint(char* t, u32 len, u32 d) {
  // The text's NUL is not kept in place, so callers must go by the returned length.
  if (d == 0) return len;
  // "1234" with d = 2 becomes "12.34": the last two characters move up by one and the point fills
  // the gap.
  if (d < len) {
    std::memmove(t + len - d + 1, t + len - d, d);
    t[len - d] = '.';
    return len + 1;
  }
  // Zeros are added in front when there are not enough digits. "5" with d = 3 moves up by 4 and,
  // once the zeros and the point are in, reads "0.005", which has d + 2 = 5 characters.
  const u32 shift = d - len + 2;
  std::memmove(t + shift, t, len);
  std::memset(t, '0', shift);
  t[1] = '.';
  return d + 2;
}

// 187: S dst, R src, K kind, K D, K W, format of 20 bytes.
void NumberToText187(LadderVm& vm) {
  // Only the start of the destination is checked here; the length is known after formatting and is
  // checked before the first byte is written.
  const u32 dstOfs = vm.ByteOperand(0);
  // The source's width depends on the kind word behind it, so the raw reference is kept and
  // checked once the kind is known.
  const u32 a = vm.RawReference();
  const u16 kind = vm.Fetch(), d = vm.Fetch(), w = vm.Fetch();
  // Ten words hold the 20 format bytes. They are consumed before any early return, so the position
  // after the instruction does not depend on the value.
  const u16* fmt = vm.Take(10);
  if (vm.bad) return;
  if (a < 0x400u) return vm.Fault();
  const u32 src = (a - 0x400u) >> 4;
  if (src + (kind == 0 ? 1u : 2u) > PLC_REG_WORDS) return vm.Fault();
  // The text buffer holds 39 characters and the NUL: a wider field cannot be served.
  if (w > 39) return Flag(vm);
  int len = 0;
  // Kinds above 2 format nothing and end up storing an empty text.
  if (kind <= 2) {
    u32 iv = kind == 0 ? RegW(src) : RegD(src);
    double dv = 0;
    if (kind == 2) {
      if (!FloatFinite(iv)) return Flag(vm);
      dv = AsFloat(iv);
    }
    len = Ladder_Format(g_text, 600, reinterpret_cast<const u8*>(fmt), 20, kind, iv, dv);
    if (len < 0) return Flag(vm);
    // Ladder_Format reports the wanted length; the buffer it was given holds at most 599
    // characters.
    if (len > 599) len = 599;
  }
  u32 l = static_cast<u32>(len);
  // The point is placed for the two integer kinds. A float brings its decimals from the format.
  if (kind <= 1) l = PlaceDecimalPoint(g_text, l, d);
  const char* t = g_text;
  // A text one character too wide gives up its leading zero: 25 with two places is "0.25", and in
  // a width of 3 it is stored as ".25".
  if (l == static_cast<u32>(w) + 1 && t[0] == '0') {
    ++t;
    --l;
  }
  // A text that is still too wide raises Flag, yet its first w characters are stored.
  if (w < l) Flag(vm);
  const u32 n = w < l ? w : l;
  if (!RegSpan(dstOfs, n + 1)) return vm.Fault();
  std::memcpy(plc_reg + dstOfs, t, n);
  plc_reg[dstOfs + n] = 0;
}

// 189: string-pointer functions.
void StringPointer189(LadderVm& vm) {
  // The pointers are register pairs whose 32-bit value is a byte offset into plc_reg. Sub 1
  // compares two register areas, sub 2 an area with a literal in the program, sub 3 copies and
  // terminates, and sub 5 stores a text length.
  const u16 sub = vm.Fetch();
  if (vm.bad) return;
  switch (sub) {
    case 1:
    case 2: {
      const u16 n = vm.Fetch();
      const u32 pa = vm.WordOperand(2);
      const u8* other = nullptr;
      u32 pbv = 0;
      if (sub == 1) {
        const u32 pb = vm.WordOperand(2);
        if (vm.bad) return;
        pbv = RegD(pb);
      } else {
        // A literal fills whole words, so 5 bytes take 3 words.
        other = reinterpret_cast<const u8*>(vm.Take((n + 1u) / 2u));
      }
      if (vm.bad) return;
      const u32 a = RegD(pa);
      // Pointer values are run-time data; one that leads outside the file raises Flag where a bad
      // operand would fault.
      if (!RegSpan(a, n) || (sub == 1 && !RegSpan(pbv, n))) return Flag(vm);
      if (!vm.Charge(n / 2u)) return;
      // The address is formed after the range check has passed.
      if (sub == 1) other = plc_reg + pbv;
      if (std::memcmp(plc_reg + a, other, n) != 0) Flag(vm);
      return;
    }
    case 3: {
      const u16 n = vm.Fetch();
      const u32 pd = vm.WordOperand(2);
      const u32 ps = vm.WordOperand(2);
      if (vm.bad) return;
      // The source pointer stands at a counted string, so the characters start behind its capacity
      // and length bytes. The sum is 64 bits wide so that a pointer near the top cannot wrap.
      const u64 d = RegD(pd), s = static_cast<u64>(RegD(ps)) + 2;
      if (!RegSpan(d, n + 1ull) || !RegSpan(s, n)) return Flag(vm);
      if (!vm.Charge(n / 2u)) return;
      // The areas may overlap, hence memmove. The destination was checked for n + 1 bytes because
      // a NUL is added.
      std::memmove(plc_reg + d, plc_reg + s, n);
      plc_reg[d + n] = 0;
      return;
    }
    case 4:
      return;
    case 5: {
      const u32 dst = vm.WordOperand(1);
      const u32 ps = vm.WordOperand(2);
      if (vm.bad) return;
      const u32 s = RegD(ps);
      if (s >= PLC_REG_SIZE) return Flag(vm);
      RegWPut(dst, static_cast<u16>(RegTextLen(s)));
      return;
    }
    default:
      return;
  }
}

// 184: text to number.
void TextToNumber184(LadderVm& vm) {
  // As in NumberToText187, the reference is kept raw until the kind word tells whether one or two
  // words are written.
  const u32 a = vm.RawReference();
  const u32 src = vm.ByteOperand(1);
  const u16 kind = vm.Fetch();
  if (vm.bad) return;
  if (a < 0x400u) return vm.Fault();
  const u32 dst = (a - 0x400u) >> 4;
  if (kind > 2) return;
  if (dst + (kind == 0 ? 1u : 2u) > PLC_REG_WORDS) return vm.Fault();
  // At most 255 characters of the source text are looked at.
  char text[256];
  RegTextCopy(text, sizeof text, src);
  if (kind == 0) {
    // A 16-bit result keeps the low half of the number: "70000" stores 4464.
    RegWPut(dst, static_cast<u16>(TextToLong(text)));
  } else if (kind == 1) {
    RegDPut(dst, static_cast<u32>(TextToLong(text)));
  } else {
    RegDPut(dst, FloatBits(static_cast<float>(std::strtod(text, nullptr))));
  }
}

// Pointer register + displacement: byte address when `n` bytes from it lie in plc_reg.
bool PointerAddress(LadderVm& vm, u32& addr, u32 n) {
  // False has two causes: an operand that failed to decode, with vm.bad set, or an address outside
  // the file. Callers must test vm.bad before acting on the second. A pointer of 1000 with
  // displacement 24 gives address 1024.
  const u32 p = vm.WordOperand(2);
  const u16 disp = vm.Fetch();
  if (vm.bad) return false;
  const u64 a = static_cast<u64>(RegD(p)) + disp;
  if (!RegSpan(a, n)) return false;
  addr = static_cast<u32>(a);
  return true;
}

// Counted string behind a pointer register: capacity byte, length byte, characters.
struct CountedString {
  // Offset of the capacity byte; the length byte is at ofs + 1 and the characters start at ofs +
  // 2.
  u32 ofs;
  u8 cap;
  u8 len;
};
// Loads the two header bytes and checks the string's extent. The length byte is plain register
// data and may exceed the capacity, so the larger of the two has to fit: capacity 10 with length
// 12 needs 12 characters in range.
bool CountedAt(u32 ptr, CountedString& s) {
  if (!RegSpan(ptr, 2)) return false;
  s.ofs = ptr;
  s.cap = plc_reg[ptr];
  s.len = plc_reg[ptr + 1];
  return RegSpan(ptr + 2ull, s.len > s.cap ? s.len : s.cap);
}

// 511..519: register strings through pointers.
void RegisterString(LadderVm& vm, u16 op) {
  const u32 pd = vm.WordOperand(2);
  const u32 ps = vm.WordOperand(2);
  if (op == 516 || op == 519 || op == 517 || op == 518) {
    // typed: handled below
  }
  if (vm.bad) return;
  const u32 d = RegD(pd), s = RegD(ps);
  switch (op) {
    case 511:
    case 512: {
      CountedString D, S;
      if (!CountedAt(d, D) || !CountedAt(s, S)) return Flag(vm);
      if (op == 511) {
        // Assignment: the copy stops at the destination's capacity, and the length byte tells how
        // much was taken.
        const u32 n = S.len < D.cap ? S.len : D.cap;
        std::memmove(plc_reg + D.ofs + 2, plc_reg + S.ofs + 2, n);
        plc_reg[D.ofs + 1] = static_cast<u8>(n);
      } else {
        // A length byte above the capacity leaves no room; a plain subtraction would wrap there.
        // Capacity 10 and length 7 leave room for 3, so appending 5 characters takes 3 and sets
        // the length to 10.
        const u32 room = D.cap > D.len ? D.cap - D.len : 0;
        const u32 n = S.len < room ? S.len : room;
        std::memmove(plc_reg + D.ofs + 2 + D.len, plc_reg + S.ofs + 2, n);
        plc_reg[D.ofs + 1] = static_cast<u8>(D.len + n);
      }
      return;
    }
    case 513:
    case 514:
    case 515: {
      CountedString A, B;
      if (!CountedAt(d, A) || !CountedAt(s, B)) return Flag(vm);
      // Only the length both strings share is compared byte by byte; the lengths come in
      // afterwards.
      const u32 n = A.len < B.len ? A.len : B.len;
      const int c = std::memcmp(plc_reg + A.ofs + 2, plc_reg + B.ofs + 2, n);
      u8 r;
      if (op == 513)
        r = (c == 0 && A.len == B.len) ? 1 : 0;
      else if (op == 514)
        r = c != 0 ? 0xFF : (A.len > B.len ? 1 : 0);
      else
        r = c < 0 ? 0 : (A.len >= B.len ? 1 : 0);
      LTop(vm) = r;
      return;
    }
    default:
      break;
  }
  // A type word follows the two pointers for 516 to 519: 0 is a 16-bit integer, 1 a 32-bit integer
  // and 2 a float.
  const u16 type = vm.Fetch();
  if (vm.bad) return;
  if (op == 516 || op == 519) {
    char text[260];
    if (op == 516) {
      CountedString S;
      if (!CountedAt(s, S)) return Flag(vm);
      // The length byte is at most 255, so the text and its NUL fit the 260-byte buffer.
      std::memcpy(text, plc_reg + S.ofs + 2, S.len);
      text[S.len] = 0;
    } else {
      if (s >= PLC_REG_SIZE) return Flag(vm);
      RegTextCopy(text, sizeof text, s);
    }
    if (type > 2) return;
    // The number is stored through a byte pointer, so its size in bytes is what has to fit, and
    // the address need not be even.
    const u32 size = type == 0 ? 2 : 4;
    if (!RegSpan(d, size)) return Flag(vm);
    if (type == 0)
      LE_Put16(plc_reg + d, static_cast<u16>(TextToLong(text)));
    else if (type == 1)
      LE_Put32(plc_reg + d, static_cast<u32>(TextToLong(text)));
    else
      LE_Put32(plc_reg + d, FloatBits(static_cast<float>(std::strtod(text, nullptr))));
    return;
  }
  // 517: K places, W width, format; 518: M capacity, format.
  u16 k = 0, w = 0, m = 0;
  // 517 has two words before its format and 518 has one; reading the wrong number would shift the
  // format and all that follows.
  if (op == 517) {
    k = vm.Fetch();
    w = vm.Fetch();
  } else {
    m = vm.Fetch();
  }
  const u16* fmt = vm.Take(10);
  if (vm.bad) return;
  const u32 vsize = type == 0 ? 2 : 4;
  if (!RegSpan(s, vsize)) return Flag(vm);
  const u32 iv = type == 0 ? LE_Get16(plc_reg + s) : LE_Get32(plc_reg + s);
  double dv = 0;
  if (type == 2) {
    if (!FloatFinite(iv)) return Flag(vm);
    dv = AsFloat(iv);
  }
  int len = type <= 2 ? Ladder_Format(g_text, op == 517 ? 30 : 258, reinterpret_cast<const u8*>(fmt), 20,
                                     type, iv, dv)
                      : 0;
  if (len < 0) return Flag(vm);
  const u32 bufChars = op == 517 ? 29 : 257;
  // The wanted length is clipped to what the format call could leave in the buffer: 29 characters
  // for 517 and 257 for 518.
  u32 l = static_cast<u32>(len) < bufChars ? static_cast<u32>(len) : bufChars;
  const char* t = g_text;
  if (op == 517) {
    if (k > 0) l = PlaceDecimalPoint(g_text, l, k);
    if (l == static_cast<u32>(w) + 1 && t[0] == '0') {
      ++t;
      --l;
    }
    const u32 n = w < l ? w : l;
    // The destination is checked before anything is stored. A cut text still goes out with its
    // NUL, and Flag reports the cut.
    if (!RegSpan(d, n + 1ull)) return Flag(vm);
    if (w < l) Flag(vm);
    std::memcpy(plc_reg + d, t, n);
    plc_reg[d + n] = 0;
    return;
  }
  // A capacity byte holds at most 255: larger requests keep the string consistent at 255.
  if (m > 255) m = 255;
  if (l == static_cast<u32>(m) + 1 && t[0] == '0') {
    ++t;
    --l;
  }
  const u32 n = m < l ? m : l;
  // The stored string is the capacity byte, the length byte and n characters, with no NUL.
  if (!RegSpan(d, n + 2ull)) return Flag(vm);
  plc_reg[d] = static_cast<u8>(m);
  plc_reg[d + 1] = static_cast<u8>(n);
  std::memcpy(plc_reg + d + 2, t, n);
}

// 400: unsigned 64-bit value to decimal text.
void U64ToText(LadderVm& vm) {
  const u32 dst = vm.ByteOperand(1);
  const u32 src = vm.WordOperand(4);
  if (vm.bad) return;
  // The largest 64-bit value has 20 digits, so 24 bytes hold it with its NUL.
  char text[24];
  const int n = std::snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(RegQ(src)));
  if (!RegSpan(dst, n + 1ull)) return vm.Fault();
  std::memcpy(plc_reg + dst, text, static_cast<size_t>(n) + 1);
}

}  // namespace

// Runs a program that sits in its ladder block: `program` must point just behind the block's
// 8-byte header, whose second 32-bit word is the length in bytes.
i32 LogicUpdate(const u16* program) {
  const u8* header = reinterpret_cast<const u8*>(program) - 8;
  u32 bytes = LE_Get32(header + 4);
  constexpr u32 kCapacity = (4u << 20) - 8u;  // payload room of the ladder block
  // The length is data from the block, so it is cut to the block's room before it sets the
  // program's end.
  if (bytes > kCapacity) bytes = kCapacity;
  return LogicRun(program, bytes / 2);
}

// Checks both stacks before an instruction touches them: for each, the entries that must be there
// and the room its pushes take, in cells for the value stack. The break leaves the instruction's
// case, so use this directly in a case and not inside a nested loop or switch.
#define NEED(l, lg, w, wg)                            \
  if (!LNeed(vm, (l), (lg)) || !WNeed(vm, (w), (wg))) \
    break;

namespace {

// One instruction at vm.pc with every operand decoded and every stack checked as
// it runs: kStepOn to go on at vm.pc, else what the scan returns.
[[gnu::always_inline]] inline i32 StepOne(LadderVm& vm, ScanLocals& locals, u32 words) {
  // The result words + 1 is one more than the position reported for a fault at the last word, so
  // the caller can tell the two apart.
  if (vm.pc >= vm.end) {
    l_stack_depth = vm.ls;
    w_stack_depth = vm.ws;
    return static_cast<i32>(words) + 1;  // ran off the end without END
  }
  // Kept for the blocks that want the position at the opcode word, and for the fault position when
  // an instruction names none.
  const u16* const op_at = vm.pc;
  const u16 w = *vm.pc++;
  if (w >= 0x400) {
    // Contact: the most frequent word.
    if (vm.ls >= L_STACK_SIZE) {
      vm.bad = true;
    } else {
      // No range check is needed: the highest word, 0xFFFF, gives bit 0xFBFF, which is in byte
      // 8063.
      const u32 b = w - 0x400u;
      l_stack[vm.ls++] = (plc_reg[b >> 3] & on_mask[b & 7]) ? 0xFF : 0x00;
      return kStepOn;
    }
  } else {
    switch (w) {
      // ---- group 0: conditions, coils, screens
      case 9:
        l_stack_depth = vm.ls;
        w_stack_depth = vm.ws;
        // While GravlinRuntime is set, END returns without the bookkeeping. The result -1 is the
        // normal end of a scan.
        if (GravlinRuntime) return -1;
        EndBookkeeping(locals);
        return -1;
      case 31: {
        NEED(0, 1, 0, 0);
        // A contact with an operand, which in the two-word form reaches bits that do not fit a
        // contact word.
        const u32 a = vm.BitOperand();
        if (vm.bad) break;
        LPush(vm, Bit(a) ? 0xFF : 0);
        break;
      }
      case 32:
        NEED(1, 0, 0, 0);
        // The inverted rung is 1 and not 0xFF; both count as on.
        LTop(vm) = LTop(vm) ? 0 : 1;
        break;
      case 33:
        NEED(1, 0, 0, 0);
        LTop(vm) = 0xFF;
        break;
      case 34:
        NEED(1, 0, 0, 0);
        LTop(vm) = 0;
        break;
      case 35: {
        NEED(2, 0, 0, 0);
        // Parallel: the popped condition turns the one below on or leaves it as it was.
        if (LPop(vm)) LTop(vm) = 0xFF;
        break;
      }
      case 36: {
        NEED(2, 0, 0, 0);
        // Series: an off condition turns the one below off.
        if (!LPop(vm)) LTop(vm) = 0;
        break;
      }
      case 38:
      case 52:
      case 53:
      case 54: {
        NEED(1, 0, 0, 0);
        const u32 a = vm.BitOperand();
        if (vm.bad) break;
        // The condition is popped once the operand is known to be good. 38 copies it to the bit,
        // 52 sets and 53 clears when it is on, and 54 stores its inverse.
        const bool x = LPop(vm) != 0;
        if (w == 38)
          BitPut(plc_reg, a, x);
        else if (w == 52) {
          if (x) BitPut(plc_reg, a, true);
        } else if (w == 53) {
          if (x) BitPut(plc_reg, a, false);
        } else {
          BitPut(plc_reg, a, !x);
        }
        break;
      }
      case 50:
      case 51: {
        NEED(1, 0, 0, 0);
        const u32 a = vm.BitOperand();
        if (vm.bad) break;
        const bool x = LPop(vm) != 0;
        // One-scan pulse on the rising edge: the first scan with the rung on finds the old bit 0,
        // sets the bit and remembers it; the next finds 1 and clears the bit. The old bit must be
        // read before it is written.
        if (w == 50) {
          if (x) {
            BitPut(plc_reg, a, !OldBit(a));
            BitPut(old_reg, a, true);
          } else {
            BitPut(plc_reg, a, false);
            BitPut(old_reg, a, false);
          }
        } else {
          // The same for the falling edge: the old bit set while the rung was on gives one scan of
          // 1 after it goes off, then 0.
          if (!x) {
            BitPut(plc_reg, a, OldBit(a));
            BitPut(old_reg, a, false);
          } else {
            BitPut(plc_reg, a, false);
            BitPut(old_reg, a, true);
          }
        }
        break;
      }
      case 39:
      case 48: {
        NEED(1, 0, 0, 0);
        const u16 k = vm.Fetch();
        if (vm.bad) break;
        // The constant is taken over when the rung is on, so the last such instruction in a scan
        // decides. It is kept in the scan's locals until END, where EndBookkeeping publishes it.
        if (LPop(vm)) (w == 39 ? locals.selector : locals.screen) = k;
        break;
      }
      case 40: {
        NEED(0, 1, 0, 0);
        const u16 k = vm.Fetch();
        if (vm.bad) break;
        bool r;
        // A nonzero system register 3 turns every one of these tests off. With the selector at
        // 0xFFFF the test uses system registers 2 and 1 less one, so k = 4 matches a register
        // holding 5; otherwise it compares with the selector itself.
        if (SR_Get(3) != 0)
          r = false;
        else if (locals.selector == 0xFFFF)
          r = static_cast<u16>(SR_Get(2) - 1) == k || static_cast<u16>(SR_Get(1) - 1) == k;
        else
          r = locals.selector == k;
        LPush(vm, r ? 0xFF : 0);
        break;
      }
      case 41:
        LogicAlarmList(vm, locals.selector);
        break;
      case 55:
        NEED(1, 0, 0, 0);
        --vm.ls;
        break;
      case 56:
        NEED(0, 1, 0, 0);
        // Raises the depth without writing, so the level just above the top becomes visible again.
        // Opcodes 60, 61, 64 and 65 put a value in that place for it.
        ++vm.ls;
        break;
      case 60: {
        NEED(2, 0, 0, 0);
        const u8 x = LPop(vm);
        // NOT x goes into the slot just above the new top, where a following 56 picks it up. The
        // rung itself becomes rung AND NOT x.
        l_stack[vm.ls] = x ? 0 : 1;
        if (x) LTop(vm) = 0;
        break;
      }
      case 61: {
        NEED(2, 0, 0, 0);
        const u8 x = LPop(vm);
        // The slot above the top gets NOT x as in 60, and the rung becomes rung OR NOT x.
        l_stack[vm.ls] = x ? 0 : 1;
        if (!x) LTop(vm) = 1;
        break;
      }
      case 62: {
        NEED(2, 0, 0, 0);
        // AND of the two levels, then inverted.
        if (!LPop(vm)) LTop(vm) = 0;
        LTop(vm) = LTop(vm) ? 0 : 1;
        break;
      }
      case 63: {
        NEED(2, 0, 0, 0);
        // OR of the two levels, then inverted.
        if (LPop(vm)) LTop(vm) = 1;
        LTop(vm) = LTop(vm) ? 0 : 1;
        break;
      }
      // ---- group 1: series/parallel blocks and program flow
      case 64:
      case 65: {
        // Three levels go in: a on top, b below it and the rung c. Opcode 64 makes c = c OR (a AND
        // b) and 65 makes c = c AND (a OR b). The combined a and b stay in the slot above the top
        // for a following 56, so do not clear popped slots.
        NEED(3, 0, 0, 0);
        const u8 a = LPop(vm);
        const u8 b = LPop(vm);
        if (w == 64) {
          if (a && b) LTop(vm) = 1;
          if (!a) l_stack[vm.ls] = 0;
        } else {
          if (!a && !b) LTop(vm) = 0;
          if (a) l_stack[vm.ls] = 1;
        }
        break;
      }
      case 66:
      case 67:
      case 72:
        break;  // skipped words
      case 68:
      case 69:
      case 71:
      case 73: {
        NEED(1, 0, 0, 0);
        // 68 and 69 carry a signed 32-bit distance, 71 and 73 a signed 16-bit one. The distance is
        // fetched before the rung is looked at, so the position is past the operand when no jump
        // is taken.
        const bool wide = w == 68 || w == 69;
        const i64 dist = wide ? static_cast<i32>(vm.Fetch32()) : static_cast<i16>(vm.Fetch());
        if (vm.bad) break;
        if (!LPop(vm)) break;
        // 69 and 73 are calls. The return position is pushed before Jump moves vm.pc, and a full
        // call stack faults instead of overwriting an entry.
        if (w == 69 || w == 73) {
          if (call_stack_index >= CALL_STACK_SIZE) {
            vm.bad = true;
            vm.fault_at = vm.pc;
            break;
          }
          call_stack[call_stack_index++] = static_cast<u32>(vm.pc - vm.base);
        }
        vm.Jump(dist);
        break;
      }
      case 70: {
        NEED(1, 0, 0, 0);
        const u16 k = vm.Fetch();
        if (vm.bad) break;
        // Skips k words ahead when the rung is off. The rung stays on the stack, and the count is
        // unsigned, so this cannot go backwards.
        if (!LTop(vm)) vm.Jump(k);
        break;
      }
      case 74: {
        NEED(1, 0, 0, 0);
        if (!LPop(vm)) break;
        // A return with no open call has nowhere to go and faults.
        if (call_stack_index == 0) {
          vm.bad = true;
          vm.fault_at = vm.pc;
          break;
        }
        // The stored position is turned into a distance so that the return passes the checks in
        // Jump. Going back to an earlier position is charged like any other backward jump.
        const u32 back = call_stack[--call_stack_index];
        vm.Jump(static_cast<i64>(back) - (vm.pc - vm.base));
        break;
      }
      // ---- loads and stores
      case 75: {
        NEED(0, 0, 0, 1);
        const u32 r = vm.WordOperand(2);
        if (vm.bad) break;
        const i32 v = static_cast<i32>(RegD(r));
        // A value outside 16 bits pushes 0 with Flag raised. Something is pushed in both cases
        // because the instructions that follow expect the cell.
        if (!Fits16(v)) {
          Flag(vm);
          WPush16(vm, 0);
        } else {
          WPush16(vm, static_cast<u16>(v));
        }
        break;
      }
      case 76:
      case 77: {
        const bool wide = w == 76;
        NEED(0, 0, 0, wide ? 2 : 1);
        const u32 r = vm.WordOperand(2);
        if (vm.bad) break;
        const u32 bits = RegD(r);
        const double f = AsFloat(bits);
        const double hi = wide ? 2147483647.0 : 32767.0, lo = wide ? -2147483648.0 : -32768.0;
        i32 v = 0;
        // The range is tested before rounding, so 32767.4 is already too large for 16 bits.
        // Accepted values round to nearest with halves away from zero: 2.5 gives 3 and -2.5 gives
        // -3.
        if (!FloatFinite(bits) || f > hi || f < lo)
          Flag(vm);
        else
          v = static_cast<i32>(std::round(f));
        if (wide)
          WPush32(vm, static_cast<u32>(v));
        else
          WPush16(vm, static_cast<u16>(v));
        break;
      }
      case 78:
      case 79:
      case 80:
      case 83:
      case 87: {
        // 78 and 83 read a register pair; the others read one word and widen it where two cells
        // are pushed.
        const bool pair = w == 78 || w == 83;
        NEED(0, 0, 0, w == 80 ? 1 : 2);
        const u32 r = vm.WordOperand(pair ? 2 : 1);
        if (vm.bad) break;
        switch (w) {
          case 78:
            WPush32(vm, FloatBits(static_cast<float>(static_cast<i32>(RegD(r)))));
            break;
          case 79:
            WPush32(vm, FloatBits(static_cast<float>(static_cast<i16>(RegW(r)))));
            break;
          case 80:
            WPush16(vm, RegW(r));
            break;
          case 83:
            WPush32(vm, RegD(r));
            break;
          default:
            // Sign extension: 0xFFFF becomes 0xFFFFFFFF.
            WPush32(vm, static_cast<u32>(static_cast<i32>(static_cast<i16>(RegW(r)))));
            break;
        }
        break;
      }
      case 81: {
        NEED(0, 0, 0, 1);
        const u16 k = vm.Fetch();
        if (vm.bad) break;
        WPush16(vm, k);
        break;
      }
      case 86: {
        NEED(0, 0, 0, 2);
        const u16 k = vm.Fetch();
        if (vm.bad) break;
        WPush32(vm, static_cast<u32>(static_cast<i32>(static_cast<i16>(k))));
        break;
      }
      case 84: {
        NEED(0, 0, 0, 2);
        const u32 k = vm.Fetch32();
        if (vm.bad) break;
        WPush32(vm, k);
        break;
      }
      case 82: {
        NEED(0, 0, 1, 0);
        const u32 r = vm.WordOperand(1);
        if (vm.bad) break;
        RegWPut(r, WPop16(vm));
        break;
      }
      case 85: {
        NEED(0, 0, 2, 0);
        const u32 r = vm.WordOperand(2);
        if (vm.bad) break;
        RegDPut(r, WPop32(vm));
        break;
      }
      case 195: {
        NEED(0, 0, 0, 1);
        const u32 b = vm.ByteOperand(1);
        if (vm.bad) break;
        // The byte is pushed with a zero upper half; 196 below stores the low byte and drops the
        // rest.
        WPush16(vm, plc_reg[b]);
        break;
      }
      case 196: {
        NEED(0, 0, 1, 0);
        const u32 b = vm.ByteOperand(1);
        if (vm.bad) break;
        plc_reg[b] = static_cast<u8>(WPop16(vm));
        break;
      }
      case 88:
      case 89:
        NEED(1, 0, 0, 0);
        LogicGlobalData(vm, w);
        break;
      // ---- moves and fills
      case 90:
      case 95: {
        const u32 n = w == 90 ? 1 : 2;
        const u32 d = vm.WordOperand(n);
        const u32 s = vm.WordOperand(n);
        if (vm.bad) break;
        if (n == 1)
          RegWPut(d, RegW(s));
        else
          RegDPut(d, RegD(s));
        break;
      }
      case 92: {
        const u32 d = vm.WordOperand(1);
        const u16 k = vm.Fetch();
        if (vm.bad) break;
        RegWPut(d, k);
        break;
      }
      case 96: {
        const u32 d = vm.WordOperand(2);
        const u32 k = vm.Fetch32();
        if (vm.bad) break;
        RegDPut(d, k);
        break;
      }
      case 93:
      case 94: {
        const u32 d = vm.WordOperand(0);
        u16 value;
        if (w == 93) {
          const u32 s = vm.WordOperand(1);
          // The source is read once before the fill, so a run that covers its own source still
          // gets the original value throughout.
          value = vm.bad ? 0 : RegW(s);
        } else {
          value = vm.Fetch();
        }
        const u16 n = vm.Fetch();
        if (vm.bad) break;
        // The count comes from the program: the whole run must lie in the register file.
        if (static_cast<u32>(d) + n > PLC_REG_WORDS) {
          vm.Fault();
          break;
        }
        if (!vm.Charge(n)) break;
        for (u32 k = 0; k < n; ++k) RegWPut(d + k, value);
        break;
      }
      case 91:
      case 97:
      case 98:
      case 99:
        BlockMove(vm, w);
        break;
      // ---- bitwise
      case 100:
      case 101:
      case 102: {
        NEED(0, 0, 2, 0);
        // The operand pushed last is popped, and the result replaces the one below it in place.
        const u16 b = WPop16(vm);
        u16& a = WTop16(vm);
        a = w == 100 ? (a & b) : w == 101 ? (a | b) : (a ^ b);
        break;
      }
      case 103:
        NEED(0, 0, 1, 0);
        WTop16(vm) = static_cast<u16>(~WTop16(vm));
        break;
      case 104:
      case 105:
      case 106: {
        NEED(0, 0, 4, 0);
        const u32 b = WPop32(vm);
        const u32 a = WTop32(vm);
        WSetTop32(vm, w == 104 ? (a & b) : w == 105 ? (a | b) : (a ^ b));
        break;
      }
      case 107:
        NEED(0, 0, 2, 0);
        WSetTop32(vm, ~WTop32(vm));
        break;
      // ---- shifts and rotates (counts outside the width give 0 for shifts)
      case 110:
      case 111:
      case 112:
      case 113: {
        NEED(0, 0, 2, 0);
        // The count is signed: a negative one gives 0 for the shifts and turns the other way for
        // the rotates.
        const i16 c = static_cast<i16>(WPop16(vm));
        u16& a = WTop16(vm);
        const u32 v = a;
        if (w == 110)
          a = (c >= 0 && c < 16) ? static_cast<u16>(v << c) : 0;
        else if (w == 111)
          a = (c >= 0 && c < 16) ? static_cast<u16>(v >> c) : 0;
        else {
          // A right rotate is done as a left rotate by the negated count, modulo 16: right by 4 is
          // left by 12. Left by 4 turns 0x1234 into 0x2341.
          const u32 r = static_cast<u32>(w == 112 ? c : -c) & 15;
          a = static_cast<u16>((v << r) | (v >> ((16 - r) & 15)));
        }
        break;
      }
      case 114:
      case 115:
      case 116:
      case 117: {
        NEED(0, 0, 4, 0);
        // The count takes a 32-bit entry on the stack, but its low 16 bits alone are used, as a
        // signed number.
        const i16 c = static_cast<i16>(WPop32(vm) & 0xFFFF);
        const u32 v = WTop32(vm);
        u32 r;
        if (w == 114)
          r = (c >= 0 && c < 32) ? v << c : 0;
        else if (w == 115)
          r = (c >= 0 && c < 32) ? v >> c : 0;
        else
          r = w == 116 ? std::rotl(v, c & 31) : std::rotr(v, c & 31);
        WSetTop32(vm, r);
        break;
      }
      case 118:
      case 119: {
        NEED(1, 0, 0, 0);
        const u8 r = w == 118 ? Multi_Shift(vm) : Multi_Rotate(vm);
        if (vm.bad) break;
        LTop(vm) = r;
        break;
      }
      // ---- 16- and 32-bit arithmetic
      case 120:
      case 121:
      case 122: {
        NEED(0, 0, 2, 0);
        const i32 b = static_cast<i16>(WPop16(vm));
        u16& ar = WTop16(vm);
        const i32 a = static_cast<i16>(ar);
        const i32 r = w == 120 ? a + b : w == 121 ? a - b : a * b;
        // The work is done in 32 bits, where no 16-bit sum or product overflows. 300 * 200 = 60000
        // does not fit, so Flag is raised and the wrapped -5536 is stored.
        if (!Fits16(r)) Flag(vm);
        ar = static_cast<u16>(r);
        break;
      }
      case 123:
      case 141: {
        NEED(0, 0, 2, 0);
        const i32 b = static_cast<i16>(WPop16(vm));
        u16& ar = WTop16(vm);
        // Dividing by zero raises Flag and leaves the dividend on the stack as the result.
        if (b == 0) {
          Flag(vm);
          break;
        }
        const i32 a = static_cast<i16>(ar);
        ar = static_cast<u16>(w == 123 ? a / b : a % b);  // int division: -32768 / -1 cannot trap
        break;
      }
      case 124:
      case 125:
      case 126: {
        NEED(0, 0, 4, 0);
        const i32 b = static_cast<i32>(WPop32(vm));
        const i32 a = static_cast<i32>(WTop32(vm));
        i32 r;
        const int ov = w == 124 ? LH_AddInt32(&r, a, b) : w == 125 ? LH_SubInt32(&r, a, b) : LH_MulInt32(&r, a, b);
        // The wrapped result is stored even on overflow; Flag is the sign that it is not exact.
        if (ov) Flag(vm);
        WSetTop32(vm, static_cast<u32>(r));
        break;
      }
      case 127:
      case 144: {
        NEED(0, 0, 4, 0);
        const i32 b = static_cast<i32>(WPop32(vm));
        const i32 a = static_cast<i32>(WTop32(vm));
        if (b == 0) {
          Flag(vm);
          break;
        }
        i32 r;
        if (b == -1)  // INT_MIN / -1 and INT_MIN rem -1 trap on x86
          r = w == 127 ? static_cast<i32>(0u - static_cast<u32>(a)) : 0;
        else
          r = w == 127 ? a / b : a % b;
        WSetTop32(vm, static_cast<u32>(r));
        break;
      }
      case 140: {
        NEED(0, 0, 1, 0);
        u16& a = WTop16(vm);
        // Negation is done unsigned: 0xFFFB becomes 5, while 0x8000 has no positive partner and
        // stays as it is, without Flag.
        if (a & 0x8000) a = static_cast<u16>(0u - a);
        break;
      }
      case 143: {
        NEED(0, 0, 2, 0);
        const u32 a = WTop32(vm);
        if (a & 0x80000000u) WSetTop32(vm, 0u - a);
        break;
      }
      case 142: {
        NEED(0, 0, 1, 0);
        u16& a = WTop16(vm);
        // A negative operand raises Flag, but the root is still taken from the same bits read as
        // unsigned: 0x8000 gives 181, the root of 32768 rounded down.
        if (a & 0x8000) Flag(vm);
        a = static_cast<u16>(isqrt(a));
        break;
      }
      case 145: {
        NEED(0, 0, 2, 0);
        const u32 a = WTop32(vm);
        if (a & 0x80000000u) Flag(vm);
        WSetTop32(vm, lsqrt(a));
        break;
      }
      // ---- comparisons and range tests
      case 160:
      case 161:
      case 162:
      case 163:
      case 164:
      case 165: {
        NEED(1, 0, 2, 0);
        // The operand pushed last comes off first, so a is the earlier one and the tests read in
        // program order. The result replaces the rung, whatever it was before.
        const i16 b = static_cast<i16>(WPop16(vm));
        const i16 a = static_cast<i16>(WPop16(vm));
        bool r;
        switch (w) {
          case 160: r = a == b; break;
          case 161: r = a != b; break;
          case 162: r = a < b; break;
          case 163: r = a > b; break;
          case 164: r = a <= b; break;
          default: r = a >= b; break;
        }
        LTop(vm) = r ? 1 : 0;
        break;
      }
      case 166:
      case 167:
      case 168:
      case 169:
      case 170:
      case 171: {
        // Unlike the 16-bit comparisons above, these do not write the rung: a false result raises
        // Flag and a true one leaves things alone. No rung entry is asked for.
        NEED(0, 0, 4, 0);
        const i32 b = static_cast<i32>(WPop32(vm));
        const i32 a = static_cast<i32>(WPop32(vm));
        bool r;
        switch (w) {
          case 166: r = a == b; break;
          case 167: r = a != b; break;
          case 168: r = a < b; break;
          case 169: r = a > b; break;
          case 170: r = a <= b; break;
          default: r = a >= b; break;
        }
        if (!r) Flag(vm);
        break;
      }
      case 192: {
        NEED(1, 0, 3, 0);
        // The program pushes the low limit, the high limit and then the value. When the low limit
        // is not below the high one the range wraps, as in FloatRangeTest.
        const i16 v = static_cast<i16>(WPop16(vm));
        const i16 h = static_cast<i16>(WPop16(vm));
        const i16 l = static_cast<i16>(WPop16(vm));
        LTop(vm) = (l < h ? (l <= v && v <= h) : (v >= l || v <= h)) ? 1 : 0;
        break;
      }
      case 193: {
        NEED(1, 0, 6, 0);
        const i32 v = static_cast<i32>(WPop32(vm));
        const i32 h = static_cast<i32>(WPop32(vm));
        const i32 l = static_cast<i32>(WPop32(vm));
        LTop(vm) = (l < h ? (l <= v && v <= h) : (v >= l || v <= h)) ? 1 : 0;
        break;
      }
      case 194: {
        NEED(1, 0, 6, 0);
        const float v = AsFloat(WPop32(vm));
        const float h = AsFloat(WPop32(vm));
        const float l = AsFloat(WPop32(vm));
        LTop(vm) = FloatRangeTest(l, h, v) ? 1 : 0;
        break;
      }
      // ---- floats
      case 108:
      case 109: {
        NEED(0, 0, 2, 0);
        const u32 bits = WTop32(vm);
        // A NaN or infinity raises Flag and is converted all the same. The factor is applied in
        // double and rounded to float once: 180 degrees give about 3.14159.
        if (!FloatFinite(bits)) Flag(vm);
        const double x = AsFloat(bits);
        WSetTop32(vm, FloatBits(static_cast<float>(w == 108 ? x * kTwoPi / 360.0 : x * 360.0 / kTwoPi)));
        break;
      }
      case 128:
      case 129:
      case 130:
      case 131: {
        NEED(0, 0, 4, 0);
        const u32 bb = WPop32(vm);
        const u32 ab = WTop32(vm);
        if (!FloatFinite(ab) || !FloatFinite(bb)) Flag(vm);
        // Zero of either sign is caught before the division, and the dividend stays on the stack.
        if (w == 131 && AsFloat(bb) == 0.0f) {
          Flag(vm);
          break;
        }
        const u32 rb = w == 128   ? FloatAdd(ab, bb)
                       : w == 129 ? FloatSub(ab, bb)
                       : w == 130 ? FloatMul(ab, bb)
                                  : FloatDiv(ab, bb);
        // Two finite operands can still overflow to infinity, so the result is tested as well. It
        // is stored in either case.
        if (!FloatFinite(rb)) Flag(vm);
        WSetTop32(vm, rb);
        break;
      }
      case 147:
      case 149: {
        NEED(0, 0, 4, 0);
        const u32 bb = WPop32(vm);
        const u32 ab = WTop32(vm);
        if (!FloatFinite(ab) || !FloatFinite(bb)) Flag(vm);
        const double a = AsFloat(ab), b = AsFloat(bb);
        // Unlike 131 there is no early exit here: fmod by zero gives a NaN, which is stored with
        // Flag raised.
        if (w == 147 && b == 0.0) Flag(vm);
        // Calculated in double and then narrowed; a power too large for a float becomes infinity,
        // which the next test catches.
        const u32 rb = FloatBits(static_cast<float>(w == 147 ? std::fmod(a, b) : std::pow(a, b)));
        if (!FloatFinite(rb)) Flag(vm);
        WSetTop32(vm, rb);
        break;
      }
      case 146:
      case 148:
      case 150:
      case 151:
      case 152:
      case 153:
      case 154:
      case 155:
      case 156:
      case 157:
      case 158: {
        NEED(0, 0, 2, 0);
        const u32 xb = WTop32(vm);
        if (!FloatFinite(xb)) Flag(vm);
        const float x = AsFloat(xb);
        const double xd = x;
        float r;
        switch (w) {
          // The magnitude is taken by clearing the sign bit.
          case 146: r = AsFloat(xb & 0x7FFFFFFFu); break;
          case 148:
            if (xb & 0x80000000u) {
              Flag(vm);
              r = 2139095040.0f;  // what the stack held on the original path; the flag is what counts
            } else {
              r = std::sqrt(x);
            }
            break;
          case 150:
            // Zero gives minus infinity and a negative number a NaN. Either one is stored, with
            // Flag raised.
            if (x <= 0.0f) Flag(vm);
            r = static_cast<float>(std::log10(xd));
            break;
          case 151:
            // The limit lies a little below the point near 88.7 where the result leaves the float
            // range, so a value just above 88 raises Flag although its result is finite.
            if (x > 88.0f) Flag(vm);
            r = static_cast<float>(std::exp(xd));
            break;
          case 152:
            if (x <= 0.0f) Flag(vm);
            r = static_cast<float>(std::log(xd));
            break;
          case 153: r = static_cast<float>(std::sin(xd)); break;
          case 154: r = static_cast<float>(std::cos(xd)); break;
          case 155: r = static_cast<float>(std::tan(xd)); break;
          case 156:
          case 157:
            if (x < -1.0f || x > 1.0f) Flag(vm);
            r = static_cast<float>(w == 156 ? std::asin(xd) : std::acos(xd));
            break;
          default: r = static_cast<float>(std::atan(xd)); break;
        }
        const u32 rb = FloatBits(r);
        if (!FloatFinite(rb)) Flag(vm);
        WSetTop32(vm, rb);
        break;
      }
      case 172:
      case 173:
      case 174:
      case 175:
      case 176:
      case 177: {
        // As with 166 to 171, a false result raises Flag and the rung is not written. Against a
        // NaN only the inequality holds.
        NEED(0, 0, 4, 0);
        const float b = AsFloat(WPop32(vm));
        const float a = AsFloat(WPop32(vm));
        bool r;
        switch (w) {
          case 172: r = a == b; break;
          case 173: r = a != b; break;
          case 174: r = a < b; break;
          case 175: r = a > b; break;
          case 176: r = a <= b; break;
          default: r = a >= b; break;
        }
        if (!r) Flag(vm);
        break;
      }
      // ---- talk functions
      case 132:
      case 133:
      case 134:
      case 135:
      case 136:
      case 137: {
        NEED(1, 0, 0, 0);
        // The rung is handed in by value and written back after the call, and only when the call
        // did not fault.
        const u8 top = LTop(vm);
        u8 r;
        switch (w) {
          case 132: r = TalkOpen(vm, top); break;
          case 133: r = IEC_TalkSend(vm, top, 0); break;
          case 134: r = IEC_TalkReceive(vm, top, 0); break;
          case 135: r = TalkClose(vm, top); break;
          case 136:
            r = TalkModem(vm, top);
            if (r == 0xFF) {  // an instruction the modem refuses stops the scan where it left
              vm.bad = true;
              vm.fault_at = vm.pc;
            }
            break;
          default: r = TalkModbus(vm, top); break;
        }
        if (vm.bad) break;
        LTop(vm) = r;
        break;
      }
      case 138:
      case 139:
      case 159:
      case 180:
      case 181:
      case 185:
      case 186:
      case 190:
      case 191:
        break;  // skipped words
      // ---- strings
      case 178:
      case 179:
      case 182:
      case 183: {
        // The length comes first because it sets how much of each operand must lie in the file.
        // 178 and 182 take a second register area, 179 and 183 a literal packed two bytes to a
        // word.
        const u16 n = vm.Fetch();
        const u32 a = vm.ByteOperand(n);
        const u8* other;
        if (w == 178 || w == 182) {
          const u32 b = vm.ByteOperand(n);
          other = plc_reg + b;
        } else {
          other = reinterpret_cast<const u8*>(vm.Take((n + 1u) / 2u));
        }
        if (vm.bad) break;
        if (!vm.Charge(n / 2u)) break;
        if (w == 178 || w == 179) {
          // A difference raises Flag; equal texts leave the rung alone. The copying pair uses
          // memmove because the two areas may overlap.
          if (std::memcmp(plc_reg + a, other, n) != 0) Flag(vm);
        } else {
          std::memmove(plc_reg + a, other, n);
        }
        break;
      }
      case 184:
        TextToNumber184(vm);
        break;
      case 187:
        NumberToText187(vm);
        break;
      case 188: {
        const u32 d = vm.WordOperand(1);
        const u32 s = vm.ByteOperand(1);
        if (vm.bad) break;
        RegWPut(d, static_cast<u16>(RegTextLen(s)));
        break;
      }
      case 189:
        StringPointer189(vm);
        break;
      // ---- group 3 function blocks
      case 199:
      case 200:
      case 201:
      case 202:
      case 203:
      case 204:
      case 205:
      case 206:
      case 207:
      case 208:
      case 209:
      case 210:
      case 211:
      case 212:
      case 213:
      case 214:
      case 215: {
        NEED(1, 0, 0, 0);
        const u8 top = LTop(vm);
        u8 r;
        if (w == 199) {
          r = Logic32bCounters(vm, top);
        } else {
          // These routines read the opcode word themselves, so the position goes back to it.
          // Opcode 199 goes to a routine that expects the position after the opcode.
          vm.pc = op_at;
          r = w <= 203 ? LogicCounters(vm, top) : LogicTimers(vm, top, time_frt_100us);
        }
        if (vm.bad) break;
        LTop(vm) = r;
        break;
      }
      case 216:
      case 217:
        NEED(1, 0, 0, 0);
        LogicHeartbeat(vm, w);
        break;
      case 230:
        NEED(1, 0, 0, 0);
        LogicRtcSet(vm);
        break;
      case 240:
      case 241:
      case 242:
      case 243: {
        NEED(1, 0, 0, 0);
        // The block writes the rung through the pointer and returns the new fetch position. The
        // last argument is 0 here and 1 for 523 to 526, which share the routine.
        vm.pc = IEC_NON_IEC_PidParser(vm, w, local_frt_100us, &LTop(vm), 0);
        break;
      }
      case 244:
        LogicSunPos(vm);
        break;
      case 248:
      case 249:
      case 250:
      case 251:
      case 252:
      case 253:
      case 254: {
        NEED(1, 0, 0, 0);
        const u8 top = LTop(vm);
        vm.pc = op_at;
        const u8 r = File_Access(vm, top);
        if (vm.bad) break;
        LTop(vm) = r;
        break;
      }
      // ---- group 4: stack arithmetic on 8, 16 and 32 bits
      case 260:
      case 261:
      case 262:
      case 263: {
        NEED(0, 0, 2, 0);
        const u16 bw = WPop16(vm);
        u16& a = WTop16(vm);
        if (w <= 261) {
          const u32 av = a & 0xFF, bv = bw & 0xFF;
          if (w == 260) {
            const u32 p = av * bv;
            if (p > 255) Flag(vm);
            // The byte product replaces the whole cell: 20 * 13 = 260 raises Flag and leaves 4.
            // The byte division below keeps the cell's upper byte instead.
            a = static_cast<u16>(p & 0xFF);
          } else if (bv == 0) {
            Flag(vm);
          } else {
            a = static_cast<u16>((a & 0xFF00) | (av / bv));
          }
        } else if (w == 262) {
          // Two 16-bit factors cannot overflow 32 unsigned bits, so the size test on the product
          // is exact.
          const u32 p = static_cast<u32>(a) * bw;
          if (p >= 0x10000) Flag(vm);
          a = static_cast<u16>(p);
        } else if (bw == 0) {
          Flag(vm);
        } else {
          a = static_cast<u16>(a / bw);
        }
        break;
      }
      case 264:
      case 265: {
        NEED(0, 0, 4, 0);
        const u32 b = WPop32(vm);
        const u32 a = WTop32(vm);
        if (w == 264) {
          u32 r;
          if (LH_MulUInt32(&r, a, b)) Flag(vm);
          WSetTop32(vm, r);
        } else if (b == 0) {
          Flag(vm);
        } else {
          WSetTop32(vm, a / b);
        }
        break;
      }
      case 266:
      case 267:
      case 268:
      case 269: {
        NEED(0, 0, 2, 0);
        const i32 b = static_cast<i8>(WPop16(vm) & 0xFF);
        u16& ar = WTop16(vm);
        const i32 a = static_cast<i8>(ar & 0xFF);
        if (w == 269) {
          if (b == 0) {
            Flag(vm);
          } else {
            // The quotient goes into the low byte and the upper byte is kept. The division is done
            // in int, so -128 / -1 gives 128 and is stored as 0x80.
            ar = static_cast<u16>((ar & 0xFF00) | ((a / b) & 0xFF));
          }
          break;
        }
        const i32 r = w == 266 ? a + b : w == 267 ? a - b : a * b;
        if (r < -128 || r > 127) Flag(vm);
        // The result is sign-extended over the whole cell: 100 + 50 = 150 raises Flag and stores
        // -106, which is 0xFF96.
        ar = static_cast<u16>(static_cast<i16>(static_cast<i8>(r & 0xFF)));
        break;
      }
      case 270:
      case 271:
      case 272:
      case 273: {
        // The two shifts need a rung entry because they set the rung on at the end; the rotates
        // leave it alone.
        NEED(w <= 271 ? 1 : 0, 0, 2, 0);
        const u32 b = WPop16(vm) & 0xFF;
        u16& ar = WTop16(vm);
        const u32 a = ar & 0xFF;
        u32 r;
        if (w == 270)
          r = b >= 8 ? 0 : (a << b) & 0xFF;
        else if (w == 271)
          r = b >= 8 ? 0 : a >> b;
        else {
          const u32 c = b & 7;
          // Rotation within eight bits, with the count taken modulo 8: 0x81 left by 1 gives 0x03.
          // The upper byte of the cell is kept.
          r = w == 272 ? ((a << c) | (a >> ((8 - c) & 7))) & 0xFF : ((a >> c) | (a << ((8 - c) & 7))) & 0xFF;
        }
        ar = static_cast<u16>((ar & 0xFF00) | r);
        if (w <= 271) LTop(vm) = 1;
        break;
      }
      case 280:
      case 281:
      case 282:
      case 283:
      case 286:
      case 287:
      case 288: {
        NEED(1, 0, 2, 0);
        const u16 b = WPop16(vm);
        const u16 a = WPop16(vm);
        bool r;
        switch (w) {
          case 280: r = (a & 0xFF) > (b & 0xFF); break;
          case 281: r = (a & 0xFF) >= (b & 0xFF); break;
          case 282: r = a > b; break;
          case 283: r = a >= b; break;
          case 286: r = static_cast<i8>(a & 0xFF) == static_cast<i8>(b & 0xFF); break;
          case 287: r = static_cast<i8>(a & 0xFF) > static_cast<i8>(b & 0xFF); break;
          default: r = static_cast<i8>(a & 0xFF) >= static_cast<i8>(b & 0xFF); break;
        }
        LTop(vm) = r ? 1 : 0;
        break;
      }
      case 284:
      case 285: {
        NEED(0, 0, 4, 0);
        const u32 b = WPop32(vm);
        const u32 a = WPop32(vm);
        if (!(w == 284 ? a > b : a >= b)) Flag(vm);
        break;
      }
      case 289:
      case 290:
      case 291:
      case 292: {
        const u16 type = vm.Fetch();
        if (vm.bad) break;
        // Type 0x20 works on one cell and 0xA0 on two. With another type the instruction does
        // nothing beyond consuming the type word.
        if (type != 0x20 && type != 0xA0) break;
        const bool wide = type == 0xA0;
        const u32 e = wide ? 2 : 1;
        // The need depends on the type word, so it is checked here and not at the top of the case.
        // 291 has one operand, the others two.
        if (!WNeed(vm, w == 291 ? e : 2 * e)) break;
        if (w == 291) {
          if (wide)
            WSetTop32(vm, lsqrt(WTop32(vm)));
          else
            WTop16(vm) = static_cast<u16>(isqrt(WTop16(vm)));
          break;
        }
        const u32 b = wide ? WPop32(vm) : WPop16(vm);
        const u32 a = wide ? WTop32(vm) : WTop16(vm);
        const u32 mask = wide ? 0xFFFFFFFFu : 0xFFFFu;
        // The first operand is the default result, so a remainder by zero raises Flag and leaves
        // it on the stack.
        u32 r = a;
        if (w == 289) {
          const u64 s = static_cast<u64>(a) + b;
          if (s > mask) Flag(vm);
          r = static_cast<u32>(s) & mask;
        } else if (w == 290) {
          // A borrow raises Flag and the wrapped difference is stored: 3 - 5 gives 0xFFFE in the
          // 16-bit form.
          if (b > a) Flag(vm);
          r = (a - b) & mask;
        } else if (b == 0) {
          Flag(vm);
        } else {
          r = a % b;
        }
        if (wide)
          WSetTop32(vm, r);
        else
          WTop16(vm) = static_cast<u16>(r);
        break;
      }
      // ---- groups 4 and 5: typed register loads
      case 300:
      case 301:
      case 302:
      case 303:
      case 304:
      case 324:
      case 325:
      case 326:
      case 327:
      case 328: {
        const bool to32 = w == 301 || w == 302 || w == 304 || w == 325 || w == 326 || w == 328;
        NEED(0, 0, 0, to32 ? 2 : 1);
        const u32 b = vm.ByteOperand(1);
        if (vm.bad) break;
        const u8 u = plc_reg[b];
        const i8 s = static_cast<i8>(u);
        switch (w) {
          case 300:
          case 303: WPush16(vm, u); break;
          case 301:
          case 304: WPush32(vm, u); break;
          case 302: WPush32(vm, FloatBits(static_cast<float>(u))); break;
          case 324: WPush16(vm, static_cast<u16>(static_cast<i16>(s))); break;
          case 325: WPush32(vm, static_cast<u32>(static_cast<i32>(s))); break;
          case 326: WPush32(vm, FloatBits(static_cast<float>(s))); break;
          case 327:
            // A negative byte has no unsigned value: 0 is pushed with Flag raised.
            if (s < 0) Flag(vm);
            WPush16(vm, s < 0 ? 0 : static_cast<u16>(s));
            break;
          default:
            if (s < 0) Flag(vm);
            WPush32(vm, s < 0 ? 0 : static_cast<u32>(s));
            break;
        }
        break;
      }
      case 305:
      case 306:
      case 307:
      case 308:
      case 309:
      case 315:
      case 316:
      case 329: {
        const bool to32 = w == 306 || w == 307 || w == 309 || w == 316;
        NEED(0, 0, 0, to32 ? 2 : 1);
        const u32 r = vm.WordOperand(1);
        if (vm.bad) break;
        const u16 u = RegW(r);
        const i16 s = static_cast<i16>(u);
        // Pushes the value when it fits, else 0 with Flag raised, so the stack grows by one cell
        // either way.
        auto narrow = [&](bool ok, u16 v) {
          if (!ok) Flag(vm);
          WPush16(vm, ok ? v : 0);
        };
        switch (w) {
          case 305: narrow(u <= 127, u); break;
          case 306:
          case 309: WPush32(vm, u); break;
          case 307: WPush32(vm, FloatBits(static_cast<float>(u))); break;
          case 308: narrow(u <= 255, u); break;
          case 315: narrow(s >= 0 && s <= 255, u); break;
          case 316:
            if (s < 0) Flag(vm);
            WPush32(vm, s < 0 ? 0 : static_cast<u32>(s));
            break;
          default: narrow(s >= -128 && s <= 127, u); break;
        }
        break;
      }
      case 310:
      case 311:
      case 312:
      case 313:
      case 314:
      case 317:
      case 318:
      case 330: {
        NEED(0, 0, 0, w == 312 ? 2 : 1);
        const u32 r = vm.WordOperand(2);
        if (vm.bad) break;
        const u32 u = RegD(r);
        const i32 s = static_cast<i32>(u);
        // As for the word loads above, from a register pair. A value that passed its range test
        // keeps its meaning in the low 16 bits: -5 is pushed as 0xFFFB.
        auto narrow = [&](bool ok, u32 v) {
          if (!ok) Flag(vm);
          WPush16(vm, ok ? static_cast<u16>(v) : 0);
        };
        switch (w) {
          case 310: narrow(u <= 127, u); break;
          case 311: narrow(s >= -32768 && s <= 32767, u); break;
          case 312: WPush32(vm, FloatBits(static_cast<float>(u))); break;
          case 313:
          case 317: narrow(u <= 255, u); break;
          case 314:
          case 318: narrow(u <= 65535, u); break;
          default: narrow(s >= -128 && s <= 127, u); break;
        }
        break;
      }
      case 319:
      case 320:
      case 321:
      case 331: {
        NEED(0, 0, 0, w == 321 ? 2 : 1);
        const u32 r = vm.WordOperand(2);
        if (vm.bad) break;
        const u32 bits = RegD(r);
        const double f = AsFloat(bits);
        const bool finite = FloatFinite(bits);
        if (w == 321) {
          // The range is tested before the fraction is dropped, so -0.5 raises Flag here. The
          // converted value is pushed even then, while the integer conversions above push 0.
          const bool ok = finite && f >= 0.0 && f <= 4294967295.0;
          if (!ok) Flag(vm);
          WPush32(vm, TruncSatU32(f));
          break;
        }
        // Here the fraction is dropped first: 255.9 counts as 255 and -0.5 as zero, and both pass
        // the unsigned tests.
        const double t = std::trunc(f);
        bool ok;
        if (w == 319)
          ok = finite && t >= 0.0 && t <= 255.0;
        else if (w == 320)
          ok = finite && t >= 0.0 && t <= 65535.0;
        else
          ok = t >= -128.0 && t <= 127.0;  // a NaN fails the range test too
        if (!ok) Flag(vm);
        WPush16(vm, static_cast<u16>(TruncSat32(f)));
        break;
      }
      // ---- group 5: indexed access
      case 340:
      case 341: {
        NEED(w == 341 ? 1 : 0, w == 340 ? 1 : 0, 0, 0);
        const u32 base = RegTokLen_16b ? vm.Fetch() : vm.RawReference();
        const u32 ir = vm.WordOperand(1);
        if (vm.bad) break;
        const u32 idx = RegW(ir);
        // Indexes count from 1, so index 1 is the base bit itself. The sum is 64 bits wide so that
        // it cannot wrap back into the file.
        const u64 bitAddr = static_cast<u64>(base) + idx - 1;
        if (w == 340) {
          // The tests run before Bit reads anything, since Bit has no check of its own. A bad
          // index pushes FALSE and does not raise Flag.
          const bool ok = idx >= 1 && base >= 0x400u && ((bitAddr - 0x400u) >> 3) <= kNormalEnd;
          LPush(vm, ok && Bit(static_cast<u32>(bitAddr)) ? 0xFF : 0);
        } else {
          // The rung is popped before the index is judged, so the stack depth after the
          // instruction does not depend on the index. An index of 0 drops the write without Flag.
          const u8 x = LPop(vm);
          if (idx >= 1 && bitAddr <= 0xFFFFFFFFull) {
            if (!PlcReg_Set(static_cast<u32>(bitAddr), &x, 1)) Flag(vm);
          }
        }
        break;
      }
      case 342:
      case 344:
      case 346: {
        const u32 size = w == 342 ? 1 : w == 344 ? 2 : 4;
        NEED(0, 0, 0, size == 4 ? 2 : 1);
        const u32 base = size == 1 ? vm.ByteOperand(0) : vm.WordOperand(0);
        const u32 ir = vm.WordOperand(1);
        if (vm.bad) break;
        const u32 idx = RegW(ir);
        const u32 limit = size == 1 ? 100481 : size == 2 ? 50240 : 25120;
        // The base is a word index for the wider sizes and is doubled to bytes: base 100, size 4
        // and index 3 give 200 + 8 = 208. With index 0 the value is meaningless, and ok keeps it
        // from being used.
        const u64 ofs = size == 1 ? static_cast<u64>(base) + idx - 1 : 2ull * base + static_cast<u64>(size) * (idx - 1ull);
        const bool ok = idx >= 1 && idx <= limit && ofs <= kNormalEnd;
        if (!ok) Flag(vm);
        if (size == 1)
          WPush16(vm, ok ? plc_reg[ofs] : 0);
        else if (size == 2)
          WPush16(vm, ok ? LE_Get16(plc_reg + ofs) : 0);
        else
          WPush32(vm, ok ? LE_Get32(plc_reg + ofs) : 0);
        break;
      }
      case 343:
      case 345:
      case 347: {
        const u32 size = w == 343 ? 1 : w == 345 ? 2 : 4;
        NEED(0, 0, size == 4 ? 2 : 1, 0);
        const u32 base = size == 1 ? vm.ByteOperand(0) : vm.WordOperand(0);
        const u32 ir = vm.WordOperand(1);
        if (vm.bad) break;
        // The value is popped before the index is checked, so a refused write still leaves the
        // stack as the program expects.
        const u32 v = size == 4 ? WPop32(vm) : WPop16(vm);
        const u32 idx = RegW(ir);
        const u32 limit = size == 1 ? 100481 : size == 2 ? 50240 : 25120;
        if (idx < 1 || idx > limit) {
          Flag(vm);
          break;
        }
        const u64 ofs = size == 1 ? static_cast<u64>(base) + idx - 1 : 2ull * base + static_cast<u64>(size) * (idx - 1ull);
        // The low byte comes first, so the leading `size` bytes hold the value in its own width.
        u8 bytes[4];
        LE_Put32(bytes, v);
        // PlcReg_Set takes a biased bit address and a length in bits: byte 208 becomes 208 * 8 +
        // 0x400 = 2688. Addresses past 32 bits are refused before the cast could cut them.
        if (ofs * 8 + 0x400 > 0xFFFFFFFFull || !PlcReg_Set(static_cast<u32>(ofs * 8 + 0x400), bytes, size * 8))
          Flag(vm);
        break;
      }
      // ---- register pointers
      case 350:
      case 359: {
        const u32 d = vm.WordOperand(2);
        const u32 r = vm.ByteOperand(0);
        u32 add;
        if (w == 350) {
          add = vm.Fetch();
        } else {
          const u32 o = vm.WordOperand(2);
          add = vm.bad ? 0 : RegD(o);
        }
        if (vm.bad) break;
        // Stores a byte offset: a register at byte 500 plus 12 gives 512. The sum is not range
        // checked here, so instructions that follow a pointer must check it each time.
        RegDPut(d, r + add);
        break;
      }
      case 351:
      case 352:
      case 353:
      case 354: {
        const u32 size = w == 352 ? 2 : w == 353 ? 4 : 1;
        if (w == 354) {
          NEED(0, 1, 0, 0);
        } else {
          NEED(0, 0, 0, size == 4 ? 2 : 1);
        }
        u32 a = 0;
        // A false result can also mean a failed decode, so vm.bad is tested before ok is used.
        const bool ok = PointerAddress(vm, a, size);
        if (vm.bad) break;
        // An address outside the register file reads as 0 and turns the rung off; 354
        // pushes its own FALSE and leaves the condition below it alone, as 340 does.
        if (!ok && w != 354) Flag(vm);
        if (w == 351)
          WPush16(vm, ok ? plc_reg[a] : 0);
        else if (w == 352)
          WPush16(vm, ok ? LE_Get16(plc_reg + a) : 0);
        else if (w == 353)
          WPush32(vm, ok ? LE_Get32(plc_reg + a) : 0);
        else
          LPush(vm, ok && (plc_reg[a] & 1) ? 0xFF : 0);
        break;
      }
      case 355:
      case 356:
      case 357:
      case 358: {
        const u32 size = w == 356 ? 2 : w == 357 ? 4 : 1;
        if (w == 358) {
          NEED(1, 0, 0, 0);
        } else {
          NEED(0, 0, size == 4 ? 2 : 1, 0);
        }
        u32 a = 0;
        const bool ok = PointerAddress(vm, a, size);
        if (vm.bad) break;
        // The value is popped even when the address turns out to be bad, which keeps the stack
        // even. For 358 the whole byte is written as 0xFF or 0, while 354 reads back bit 0.
        u32 v;
        if (w == 358)
          v = LPop(vm) ? 0xFF : 0;
        else
          v = size == 4 ? WPop32(vm) : WPop16(vm);
        if (!ok) {
          Flag(vm);
          break;
        }
        if (size == 1)
          plc_reg[a] = static_cast<u8>(v);
        else if (size == 2)
          LE_Put16(plc_reg + a, static_cast<u16>(v));
        else
          LE_Put32(plc_reg + a, v);
        break;
      }
      case 360: {
        NEED(0, 1, 0, 0);
        const u32 r = vm.WordOperand(1);
        if (vm.bad) break;
        // On only while the register holds 1, the value that 361 gives a step while it is running.
        LPush(vm, RegW(r) == 1 ? 1 : 0);
        break;
      }
      case 361: {
        // Three words of state: the step's number, then its running time as a register pair.
        // Behind the operand come four 32-bit jump distances, one for each branch below.
        const u32 s = vm.WordOperand(3);
        const u16* j = vm.Take(8);
        if (vm.bad) break;
        const u16 step = RegW(s);
        u32 which;
        // 2 starts the step: it becomes 1 with its time at zero. 1 adds this scan's time, 3 ends
        // the step and sets it to 0, and other values change nothing. Each case takes its own
        // jump.
        if (step == 2) {
          RegWPut(s, 1);
          RegDPut(s + 1, 0);
          which = 0;
        } else if (step == 1) {
          RegDPut(s + 1, RegD(s + 1) + local_scan_time);
          which = 1;
        } else if (step == 3) {
          RegWPut(s, 0);
          which = 2;
        } else {
          which = 3;
        }
        // Each distance counts from the word after its own entry, while vm.pc already stands
        // behind all eight words. For entry 1 that is four words further, so a distance d becomes
        // a jump of d - 4.
        const u16* after = j + 2 * which + 2;
        const i32 dist = static_cast<i32>(static_cast<u32>(j[2 * which]) | (static_cast<u32>(j[2 * which + 1]) << 16));
        const i64 from = vm.pc - vm.base;
        vm.Jump(static_cast<i64>(after - vm.base) + dist - from);
        break;
      }
      case 362:
      case 363: {
        NEED(0, 1, 0, 0);
        const u32 n = w == 362 ? 1 : 2;
        const u32 a = vm.WordOperand(n);
        const u32 b = vm.WordOperand(n);
        if (vm.bad) break;
        // True when the two registers share at least one set bit.
        const u32 r = n == 1 ? (RegW(a) & RegW(b)) : (RegD(a) & RegD(b));
        LPush(vm, r ? 0xFF : 0);
        break;
      }
      case 364:
      case 365: {
        NEED(1, 0, 0, 0);
        const u32 n = w == 364 ? 1 : 2;
        const u32 t = vm.WordOperand(n);
        const u32 m = vm.WordOperand(n);
        if (vm.bad) break;
        const bool on = LPop(vm) != 0;
        // On sets the mask's bits and off clears them, leaving the rest: 0x0C with mask 0x05
        // becomes 0x0D or 0x08.
        if (n == 1)
          RegWPut(t, static_cast<u16>(on ? (RegW(t) | RegW(m)) : (RegW(t) & ~RegW(m))));
        else
          RegDPut(t, on ? (RegD(t) | RegD(m)) : (RegD(t) & ~RegD(m)));
        break;
      }
      // ---- function blocks of groups 5 to 8
      case 367:
      case 368:
      case 370:
      case 372:
      case 373:
      case 374:
      case 375:
      case 376:
      case 377:
      case 378:
      case 379:
      case 381:
      case 391:
      case 531: {
        NEED(1, 0, 0, 0);
        const u8 top = LTop(vm);
        u8 r;
        switch (w) {
          case 367: r = CANOpen2LadrBlock(vm, top); break;
          case 368: r = RecipeLadderBlock(vm, top); break;
          case 370: r = Schedule_TimeOfDay(vm, top); break;
          case 372: r = Schedule_DayOfWeekImm(vm, top); break;
          case 373: r = Schedule_DayOfWeekReg(vm, top); break;
          case 374: r = Schedule_DayOfMonthImm(vm, top); break;
          case 375: r = Schedule_DayOfMonthReg(vm, top); break;
          case 376: r = Schedule_MonthOfYearImm(vm, top); break;
          case 377: r = Schedule_MonthOfYearReg(vm, top); break;
          case 378: r = Schedule_YearImm(vm, top); break;
          case 379: r = Schedule_YearReg(vm, top); break;
          case 381: r = Flow_Funs(vm, top); break;
          case 391: r = PressKeyProcess(vm, top); break;
          default: r = IEC_TalkModbus(vm, top); break;
        }
        if (vm.bad) break;
        LTop(vm) = r;
        break;
      }
      case 384:
        NEED(1, 0, 0, 0);
        LogicBitArray(vm);
        break;
      case 394: {
        NEED(1, 0, 0, 0);
        const u16 mode = vm.Fetch();
        if (vm.bad || mode > 3) break;
        const u8 top = LTop(vm);
        // Modes 0 and 1 send, 2 and 3 receive, and 3 passes a 1 to the receiver. A higher mode is
        // consumed and the rung left as it is.
        const u8 r = mode <= 1 ? IEC_TalkSend(vm, top, 0) : IEC_TalkReceive(vm, top, mode == 3 ? 1 : 0);
        if (vm.bad) break;
        LTop(vm) = r;
        break;
      }
      case 400:
        U64ToText(vm);
        break;
      case 450: case 451: case 452: case 453: case 454: case 455:
      case 458: case 459: case 460: case 461: case 462: case 463:
      case 466: case 467: case 468: case 469: case 470: case 471:
      case 474: case 475: case 476: case 477: case 478: case 479:
      case 482: case 483: case 484: case 485: case 486: case 487:
      case 498: case 499: case 500: case 501: case 502: case 503: {
        NEED(1, 0, 0, 0);
        const u8 top = LTop(vm);
        vm.pc = op_at;
        // The opcodes split into 16-bit and 32-bit timers by range. Both routines start from the
        // opcode word, hence the position set back above.
        const bool t16 = (w >= 458 && w <= 463) || (w >= 474 && w <= 479);
        const u8 r = t16 ? LogicTimers(vm, top, time_frt_100us) : Logic32bTimers(vm, top, time_frt_100us);
        if (vm.bad) break;
        LTop(vm) = r;
        break;
      }
      case 505:
      case 506:
      case 507:
      case 508:
      case 509:
        LogicPointerMove(vm, w);
        break;
      case 511:
      case 512:
      case 513:
      case 514:
      case 515:
      case 516:
      case 517:
      case 518:
      case 519:
        // Only the three comparisons write the rung, so the other string instructions do not ask
        // for an entry.
        if (w >= 513 && w <= 515) {
          NEED(1, 0, 0, 0);
        }
        RegisterString(vm, w);
        break;
      case 520:
        NEED(1, 0, 0, 0);
        LogicPointerRtc(vm);
        break;
      case 521:
      case 522:
        NEED(1, 0, 0, 0);
        LogicPointerGlobalData(vm, w);
        break;
      case 544:
        NEED(1, 0, 0, 0);
        LogicNodeIdChange(vm);
        break;
      case 523:
      case 524:
      case 525:
      case 526: {
        NEED(1, 0, 0, 0);
        vm.pc = IEC_NON_IEC_PidParser(vm, w, local_frt_100us, &LTop(vm), 1);
        break;
      }
      case 528:
        // This instruction may run with an empty power-flow stack, so the rung pointer can be
        // null.
        vm.pc = Alarm_Handler(vm, vm.ls ? &LTop(vm) : nullptr);
        break;
      case 529:
      case 530: {
        NEED(1, 0, 0, 0);
        const u8 r = w == 529 ? IEC_Multi_Shift(vm) : IEC_Multi_Rotate(vm);
        if (vm.bad) break;
        LTop(vm) = r;
        break;
      }
      case 540: {
        NEED(0, 0, 0, 4);
        const u32 r = vm.WordOperand(4);
        if (vm.bad) break;
        WPush64(vm, RegQ(r));
        break;
      }
      case 541: {
        NEED(0, 0, 0, 4);
        const u16* k = vm.Take(4);
        if (vm.bad) break;
        for (int i = 0; i < 4; ++i) WPush16(vm, k[i]);
        break;
      }
      case 542: {
        NEED(0, 0, 4, 0);
        const u32 r = vm.WordOperand(4);
        if (vm.bad) break;
        RegQPut(r, WPop64(vm));
        break;
      }
      case 543: {
        NEED(1, 0, 0, 0);
        const u8 r = LogicLreal(vm, LTop(vm));
        if (vm.bad) break;
        LTop(vm) = r;
        break;
      }
      default:
        // Words 0..8, holes that stop and groups 9..15: the program stops here.
        vm.bad = true;
        break;
    }
  }
  // The one exit for faults: cases set vm.bad and break, and the position is built here. Where
  // fault_at is unset the result is the position just after the opcode word, counted in words from
  // the program's start.
  if (vm.bad) {
    l_stack_depth = vm.ls;
    w_stack_depth = vm.ws;
    const u16* at = vm.fault_at ? vm.fault_at : op_at + 1;
    return static_cast<i32>(at - vm.base);
  }
  return kStepOn;
}

}  // namespace

// Interprets until the program ends or faults. With `enter` given it also returns kStepOn on
// reaching a marked position; the test follows the step, so at least one instruction runs. The map
// is read at vm.pc after each step, so it needs an entry for the position just past the last word
// too.
i32 ladder::StepRun(LadderVm& vm, ScanLocals& locals, u32 words, const u8* enter) {
  for (;;) {
    const i32 r = StepOne(vm, locals, words);
    if (r != kStepOn) return r;
    if (enter && enter[vm.pc - vm.base] != 0) return kStepOn;
  }
}

namespace {

i32 Scan(const u16* program, u32 words, bool translated) {
  // Entry: scan time, scan tick, first-scan set-up.
  const bool first = S_Get(1);
  // On a first scan there is no earlier start to measure from, so the elapsed time counts as zero.
  if (first) {
    local_scan_time = 0;
    local_scan_time_rm = 0;
  } else {
    // The unsigned difference stays right when the timer wraps: from 0xFFFFFFF0 to 0x10 it gives
    // 32.
    const u32 elapsed = FPGA_GetFrt() - local_frt_100us + local_scan_time_rm;
    local_scan_time = elapsed / 10;
    local_scan_time_rm = elapsed % 10;
  }
  const u32 tick = FPGA_GetFrt();
  time_frt_100us = static_cast<u16>(tick & 0x3FFF);
  // The scan's tick is also placed in the register file, at bytes 552 to 555, where a program can
  // read it.
  LE_Put32(plc_reg + 552, tick);
  local_frt_100us = tick;
  if (first) {
    // The operand width has to be set before the first instruction is decoded. It is read on a
    // first scan only, so a later change of NV_EditorFeatures waits for the next one.
    RegTokLen_16b = (NV_EditorFeatures >> 15) & 1;
    TalkInit();
    File_Init();
  }
  call_stack_index = 0;
  ScanLocals locals;
  LadderVm vm;
  vm.base = program;
  vm.pc = program;
  vm.end = program + words;
  l_stack_depth = 0;
  w_stack_depth = 0;

  // With this set the whole scan belongs to _VMThread and the ladder words are not interpreted. If
  // the flag has gone by the time it returns, the work END would have done is done here.
  if (GravlinRuntime) {
    _VMThread();
    if (!GravlinRuntime) EndBookkeeping(locals);
    return -1;
  }

  // Both paths share the entry work above and the same vm and locals, so they start from the same
  // state.
  if (translated) return RunTranslated(vm, locals, words);
  return StepRun(vm, locals, words, nullptr);
}

}  // namespace

// Returns -1 when the scan reached its end, words + 1 when it ran past the program without END, or
// else the word position of a fault.
i32 LogicRun(const u16* program, u32 words) { return Scan(program, words, true); }

// The same scan with each instruction carried out by StepOne and its checks, without the
// translated form. The results mean the same as for LogicRun.
i32 LogicRunChecked(const u16* program, u32 words) { return Scan(program, words, false); }
