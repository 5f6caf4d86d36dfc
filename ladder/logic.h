// The ladder engine: runs the downloaded ladder program once per PLC scan over
// the register file, with its power-flow, word and call stacks.
#pragma once
#include <bit>

#include "core/plc_regs.h"
#include "core/types.h"

static_assert(std::endian::native == std::endian::little, "program words are read in place as little-endian");

constexpr u32 L_STACK_SIZE = 20;     // power-flow entries
constexpr u32 W_STACK_SIZE = 40;     // 16-bit word-stack entries
constexpr u32 CALL_STACK_SIZE = 8;   // nested calls
constexpr u32 PLC_REG_WORDS = PLC_REG_SIZE / 2;

// Work a scan may do beyond one pass over the program: words travelled backwards by
// jumps, calls and returns, plus words and bytes moved by block instructions. A
// program that exceeds it loops or churns without end and gets a program fault.
constexpr i64 LADDER_WORK_BUDGET = 1ll << 25;

extern u8 l_stack[L_STACK_SIZE];
extern u16 w_stack[W_STACK_SIZE];
extern u32 call_stack[CALL_STACK_SIZE];  // word offsets from the program start
extern u8 call_stack_index;
// Entries in use after the last scan (the stacks start empty every scan).
extern u32 l_stack_depth;
extern u32 w_stack_depth;

extern u32 local_frt_100us;     // tick at the start of the current scan
extern u32 local_scan_time;     // last scan time, ms
extern u32 local_scan_time_rm;  // remainder carried to the next scan, 100 us units
extern u16 time_frt_100us;      // tick & 0x3FFF, for the timers
extern u16 old_change_screen;   // screen requested by the previous scan
extern u8 RegTokLen_16b;        // 1: compact 16-bit operands (latched at the first scan)

// Fetch state of one scan, handed to the instruction routines of other modules so
// that they read their operands with the same bounds and operand forms.
struct LadderVm {
  const u16* base = nullptr;  // first program word
  const u16* pc = nullptr;    // next word to fetch
  const u16* end = nullptr;   // one past the last program word
  const u16* fault_at = nullptr;  // fault position when not just past the opcode
  bool bad = false;               // the instruction faulted: the scan stops
  u32 ls = 0;                     // power-flow entries in use
  u32 ws = 0;                     // word-stack entries in use
  i64 budget = LADDER_WORK_BUDGET;

  // Immediate words; past the end of the program the instruction faults.
  u16 Fetch() {
    if (pc >= end) {
      bad = true;
      return 0;
    }
    return *pc++;
  }
  u32 Fetch32() {
    u32 lo = Fetch();
    u32 hi = Fetch();
    return lo | (hi << 16);
  }
  // Skips n words (literals, format fields).
  const u16* Take(u32 n) {
    if (static_cast<u64>(end - pc) < n) {
      bad = true;
      pc = end;
      return nullptr;
    }
    const u16* at = pc;
    pc += n;
    return at;
  }
  // Register operands (compact or full form), checked so that `count` units from
  // the result lie inside plc_reg; a bad one faults the instruction. The compact
  // form's plain address is taken here; escapes, the full form and faults in the
  // out-of-line routines, which read the same word again.
  u32 WordOperand(u32 words) {
    if (RegTokLen_16b && pc < end) {
      const u32 e = *pc;
      const u32 idx = (e - 0x400u) >> 4;
      if (e >= 0x400u && e != 0x06F0u && e != 0x06F1u && static_cast<u64>(idx) + words <= PLC_REG_WORDS) {
        ++pc;
        return idx;
      }
    }
    return WordOperandSlow(words);
  }
  u32 ByteOperand(u32 bytes);
  // Bit operand of contacts and coils: the bit address (>= 0x400, inside plc_reg).
  u32 BitOperand() {
    if (RegTokLen_16b && pc < end) {
      const u32 a = *pc;
      if (a >= 0x400u && ((a - 0x400u) >> 3) < PLC_REG_SIZE) {
        ++pc;
        return a;
      }
    }
    return BitOperandSlow();
  }
  u32 WordOperandSlow(u32 words);
  u32 BitOperandSlow();
  // Bit address of an operand as the program gives it (windows applied), unchecked.
  u32 RawReference();
  // Moves the fetch position by `distance` words from the current position.
  bool Jump(i64 distance);
  // Charges work to the scan's budget; false (and a fault) once it is spent.
  bool Charge(u64 amount) {
    budget -= static_cast<i64>(amount > (1ull << 40) ? (1ull << 40) : amount);
    if (budget < 0) {
      bad = true;
      return false;
    }
    return true;
  }
  void Fault() { bad = true; }
};

// Runs one scan of the program whose first word is `program`. The program must sit
// in a block behind its 8-byte header (u16 CRC-16, u16 0, u32 payload length in
// bytes), as the ladder block and "ladder.pgm" hold it; nothing past that length is
// read. Returns -1 after END (or when the IEC runtime ran the scan), otherwise the
// word offset just past the instruction that stopped the program (a program fault).
i32 LogicUpdate(const u16* program);
// The same over an explicit program length in words.
i32 LogicRun(const u16* program, u32 words);
// The same scan with every instruction decoded and checked as it runs instead of
// over the translated form: the reference the translated form is tested against.
i32 LogicRunChecked(const u16* program, u32 words);

// 32-bit arithmetic helpers: store the wrapped result, return 1 when the true result
// does not fit.
int LH_AddInt32(i32* r, i32 a, i32 b);
int LH_AddUInt32(u32* r, u32 a, u32 b);
int LH_SubInt32(i32* r, i32 a, i32 b);
int LH_SubUInt32(u32* r, u32 a, u32 b);
int LH_MulInt32(i32* r, i32 a, i32 b);
int LH_MulUInt32(u32* r, u32 a, u32 b);
// Integer square roots: isqrt of the low 16 bits (0..255), lsqrt of 32 bits (0..65535).
u32 isqrt(u32 x);
u32 lsqrt(u32 x);

// Alarm instruction (528): nine plain words follow the opcode; no effect on the
// registers or the power flow. Returns the position after the nine words.
const u16* Alarm_Handler(LadderVm& vm, u8* top);

// Double-precision operations of opcode 543 (sub-operation word first). Returns the
// new power flow.
u8 LogicLreal(LadderVm& vm, u8 power);

// Number-to-text formatting shared by the text opcodes: a printf-style format of at
// most `fmt_len` bytes taken from the program, checked to hold at most one
// conversion fitting the value kind (0 unsigned 16-bit, 1 32-bit, 2 double).
// Returns the formatted length (the text in `out` is cut to `cap` - 1 characters),
// or -1 when the format is not acceptable.
int Ladder_Format(char* out, u32 cap, const u8* fmt, u32 fmt_len, int kind, u32 ivalue, double dvalue);
