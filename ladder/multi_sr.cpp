// Multi-register shift and rotate over runs of bits, bytes, words or double words.
// Every move is done in one pass over the run (a shift by count copies each element
// once; a rotate reverses three times), so the cost is the run's length whatever
// the count.
#include "ladder/ladder_blocks.h"
#include "ladder/logic_vm.h"

using namespace ladder;

struct MultiParams {
  u32 start;   // bit address of the first element (bits) or its byte offset
  u32 length;  // elements
  u32 count;   // positions to move
  u8 direction;  // 1 toward higher addresses, 0 toward lower
  u32 output;  // reference of the shifted-out element (shift only)
  u32 input;   // reference of the fill value (shift only)
};
MultiParams MultiPar;

namespace {

constexpr u32 kSizeBytes[4] = {0, 1, 2, 4};

// One element of the run at the current size.
struct Run {
  u32 size;  // 0 bits, 1 bytes, 2 words, 3 double words
  u32 base;  // bit address - 0x400 for bits, else byte offset
  u64 Get(u32 i) const {
    switch (size) {
      case 0: {
        const u32 b = base + i;
        return (plc_reg[b >> 3] >> (b & 7)) & 1;
      }
      case 1: return plc_reg[base + i];
      case 2: return LE_Get16(plc_reg + base + 2 * i);
      default: return LE_Get32(plc_reg + base + 4 * i);
    }
  }
  void Put(u32 i, u64 v) const {
    switch (size) {
      case 0: {
        const u32 b = base + i;
        const u8 m = static_cast<u8>(1u << (b & 7));
        plc_reg[b >> 3] = v ? static_cast<u8>(plc_reg[b >> 3] | m) : static_cast<u8>(plc_reg[b >> 3] & ~m);
        break;
      }
      case 1: plc_reg[base + i] = static_cast<u8>(v); break;
      case 2: LE_Put16(plc_reg + base + 2 * i, static_cast<u16>(v)); break;
      default: LE_Put32(plc_reg + base + 4 * i, static_cast<u32>(v)); break;
    }
  }
  void Reverse(u32 from, u32 to) const {  // [from, to)
    while (from + 1 < to) {
      const u64 a = Get(from), b = Get(to - 1);
      Put(from++, b);
      Put(--to, a);
    }
  }
};

// Byte offset (or bit offset for bits) of a reference holding one element, inside the file.
bool ElementAt(u32 size, u32 ref, u32& at) {
  if (ref < 0x400u) return false;
  const u32 bit = ref - 0x400u;
  if (size == 0) {
    at = bit;
    return (bit >> 3) < PLC_REG_SIZE;
  }
  at = size == 1 ? bit >> 3 : (bit >> 4) * 2;
  return RegSpan(at, kSizeBytes[size]);
}

u32 NumberOperand(LadderVm& vm) { return RegTokLen_16b ? vm.Fetch() : vm.Fetch32(); }

// Count: below 1024 the number itself, else a register's value.
u32 CountOperand(LadderVm& vm) {
  const u32 a = vm.RawReference();
  if (vm.bad || a < 1024) return a;
  const u32 w = (a - 0x400u) >> 4;
  if (w >= PLC_REG_WORDS) {
    vm.Fault();
    return 0;
  }
  return RegW(w);
}

u8 MultiMove(LadderVm& vm, bool shift, bool pointer) {
  const u16 size = vm.Fetch();
  u32 startRef = vm.RawReference();
  if (pointer && !vm.bad) {
    // The register holds a byte offset B: the run starts at bit address (B + 128) x 8.
    const u32 w = (startRef - 0x400u) >> 4;
    if (startRef < 0x400u || static_cast<u64>(w) + 2 > PLC_REG_WORDS) {
      vm.Fault();
      return 0;
    }
    const u64 bit = (static_cast<u64>(RegD(w)) + 128) * 8;
    startRef = bit > 0xFFFFFFFFull ? 0 : static_cast<u32>(bit);
  }
  MultiPar.length = NumberOperand(vm);
  MultiPar.count = CountOperand(vm);
  const u32 dirRef = vm.RawReference();
  if (shift) {
    MultiPar.output = vm.RawReference();
    MultiPar.input = vm.RawReference();
  }
  if (vm.bad) return 0;
  if (dirRef < 0x400u || ((dirRef - 0x400u) >> 3) >= PLC_REG_SIZE) {
    vm.Fault();
    return 0;
  }
  MultiPar.direction = RegBit(dirRef) ? 1 : 0;
  if (MultiPar.count > MultiPar.length) return 0;
  if (size > 3) return 1;
  // The run, its output and its fill must lie inside the register file.
  u32 base = 0, out = 0, in = 0;
  if (startRef < 0x400u) return 0;
  const u32 len = MultiPar.length, count = MultiPar.count;
  if (size == 0) {
    base = startRef - 0x400u;
    if ((static_cast<u64>(base) + len + 7) / 8 > PLC_REG_SIZE) return 0;
  } else {
    base = size == 1 ? (startRef - 0x400u) >> 3 : ((startRef - 0x400u) >> 4) * 2;
    if (!RegSpan(base, static_cast<u64>(len) * kSizeBytes[size])) return 0;
  }
  if (shift && (!ElementAt(size, MultiPar.output, out) || !ElementAt(size, MultiPar.input, in))) return 0;
  MultiPar.start = startRef;
  if (!vm.Charge(len)) return 0;
  const Run run{size, base};
  if (len == 0 || count == 0) return 1;  // nothing leaves the run: the output is left as it is
  if (!shift) {
    // Rotate by count: three reversals.
    if (MultiPar.direction) {
      run.Reverse(0, len - count);
      run.Reverse(len - count, len);
    } else {
      run.Reverse(0, count);
      run.Reverse(count, len);
    }
    run.Reverse(0, len);
    return 1;
  }
  const Run outEl{size, out}, inEl{size, in};
  const u64 fill = inEl.Get(0);
  const u64 leaving = run.Get(MultiPar.direction ? len - count : count - 1);
  if (MultiPar.direction) {
    for (u32 i = len; i-- > count;) run.Put(i, run.Get(i - count));
    for (u32 i = 0; i < count; ++i) run.Put(i, fill);
  } else {
    for (u32 i = 0; i + count < len; ++i) run.Put(i, run.Get(i + count));
    for (u32 i = len - count; i < len; ++i) run.Put(i, fill);
  }
  outEl.Put(0, leaving);
  return 1;
}

}  // namespace

u8 Multi_Shift(LadderVm& vm) { return MultiMove(vm, true, false); }
u8 Multi_Rotate(LadderVm& vm) { return MultiMove(vm, false, false); }
u8 IEC_Multi_Shift(LadderVm& vm) { return MultiMove(vm, true, true); }
u8 IEC_Multi_Rotate(LadderVm& vm) { return MultiMove(vm, false, true); }
