// Block operations of the controller table: bits of INT arrays, masks, shifts,
// ABS, MOD, SEL, SQRT, LIM, counters, scaling, angles, array moves and calendar
// tests. Array lengths and counts are limited to the arrays they name.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "iec/library/t5libarr.h"
#include "iec/library/t5pfbargs.h"
#include "iec/library/t5vars.h"
#include "iec/runtime/t5vmstr.h"
#include "ladder/schedule.h"

using namespace t5v;
using namespace t5pfb;

namespace {

// Copying the bytes lets p have any alignment and keeps clear of the aliasing rules that a pointer
// cast would break. St does the same for writes.
template <typename T>
T Ld(const u8* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <typename T>
void St(u8* p, T v) {
  std::memcpy(p, &v, sizeof v);
}

bool Signed(u16 t) { return t == T5C_SINT || t == T5C_INT || t == T5C_DINT || t == T5C_LINT; }
// BOOL counts as an integer here, so MaskOp has to test for it before calling this; ShiftOp shifts
// it like the other integers.
bool IsInt(u16 t) {
  return t == T5C_BOOL || t == T5C_SINT || t == T5C_USINT || t == T5C_INT || t == T5C_UINT || t == T5C_DINT ||
         t == T5C_UDINT || t == T5C_LINT || t == T5C_ULINT;
}

// An operand of the type code's class: its value widened (signed types sign-extended)
// and written back at the class's width under the lock rule.
struct Any {
  u8* db;
  u16 type;
  Cls c{};
  // When this is false, P returns null, so reads give 0 and Put writes nothing.
  bool ok;
  Any(u8* d, u16 t) : db(d), type(t) { ok = ClassOf(t, &c); }
  u8* P(u32 index) const { return ok ? At(db, c.section, c.width, index) : nullptr; }
  // The bytes land at the low end of a zeroed 64-bit value, which relies on a little-endian
  // machine. An INT of -1 therefore reads as 65535 here and as -1 through S.
  u64 U(u32 index) const {
    u64 v = 0;
    if (const u8* p = P(index)) std::memcpy(&v, p, c.width);
    return v;
  }
  i64 S(u32 index) const {
    const u64 v = U(index);
    switch (c.width) {
      case 1: return static_cast<i8>(v);
      case 2: return static_cast<i16>(v);
      case 4: return static_cast<i32>(v);
      default: return static_cast<i64>(v);
    }
  }
  // Every type but REAL is read as an 8-byte double, so callers must check for REAL or LREAL
  // first.
  double Fl(u32 index) const {
    const u8* p = P(index);
    if (!p) return 0;
    return type == T5C_REAL ? Ld<float>(p) : Ld<double>(p);
  }
  // Only the low width bytes are stored, so callers may pass results with stray high bits, such as
  // ~x or a negative number widened to 64 bits.
  void Put(u32 index, u64 v) const {
    if (!ok || Locked(db, index, c.lock)) return;
    if (u8* p = P(index)) std::memcpy(p, &v, c.width);
  }
  // The value goes through Put as a bit pattern so that the lock rule covers floating-point
  // results too.
  void PutFl(u32 index, double v) const {
    if (type == T5C_REAL) {
      const float f = static_cast<float>(v);
      u32 b;
      std::memcpy(&b, &f, 4);
      Put(index, b);
    } else {
      u64 b;
      std::memcpy(&b, &v, 8);
      Put(index, b);
    }
  }
  // IN copied to OUT (strings by the string copy).
  void Copy(u32 out, u32 in) const {
    if (type == T5C_STRING) {
      if (!Locked(db, out, T5LOCK_STRING)) T5VMStr_Copy(db, out, in);
      return;
    }
    Put(out, U(in));
  }
  u32 Bits() const { return c.width * 8; }
  // Shifting a 64-bit value by 64 is undefined, so the 8-byte class gets its mask without a shift.
  u64 Mask() const { return c.width == 8 ? ~u64{0} : (u64{1} << Bits()) - 1; }
  bool Valid() const { return ok || type == T5C_STRING; }
};

// Bit b (from 1) of an INT array: word (b - 1) / 16, bit (b - 1) mod 16.
u32 BitOp(u8* db, const u16* o, int op) {
  const u32 count = Op(o, 1);
  const u32 size = W(db, Op(o, 2)), bit = W(db, Op(o, 3));
  u8 result = 0;
  // size counts bytes while count is the array's length in words, and both must cover the bit. Bit
  // 17 is bit 0 of word 1, so it needs a size of at least 3 and two words. Testing bit for 0 first
  // keeps bit - 1 from wrapping.
  if (size != 0 && bit != 0 && bit <= size * 8 && (bit - 1) / 16 < count) {
    if (u8* word = ArrayOf(db, 2, Op(o, 0), (bit - 1) / 16 + 1)) {
      u8* p = word + 2 * ((bit - 1) / 16);
      const u16 m = static_cast<u16>(1u << ((bit - 1) % 16));
      const u16 v = Ld<u16>(p);
      if (op == 0) result = (v & m) ? 1 : 0;
      else {
        St<u16>(p, static_cast<u16>(op == 1 ? v | m : v & ~m));
        result = 1;
      }
    }
  }
  // Written on every path: BITSET and BITCLEAR report 1 when the bit was in range, and a bit out
  // of range gives 0 in all three blocks.
  SetB(db, Op(o, 4), result);
  return 0;
}

}  // namespace

u32 BITTEST(u32 cmd, u8* db, u8*, u8*, const u16* o) { return cmd ? NoData(cmd) : BitOp(db, o, 0); }
u32 BITSET(u32 cmd, u8* db, u8*, u8*, const u16* o) { return cmd ? NoData(cmd) : BitOp(db, o, 1); }
u32 BITCLEAR(u32 cmd, u8* db, u8*, u8*, const u16* o) { return cmd ? NoData(cmd) : BitOp(db, o, 2); }

namespace {
// op: 0 AND, 1 OR, 2 XOR, 3 NOT. BOOL works logically (XOR copies IN1); REAL,
// TIME, STRING and LREAL copy IN1.
u32 MaskOp(u8* db, const u16* o, int op) {
  const Any a(db, Op(o, 0));
  if (!a.Valid()) return 0;
  // NOT has a single input, so its output sits one operand earlier than that of the other three.
  const u32 in1 = Op(o, 1), in2 = Op(o, 2), out = op == 3 ? Op(o, 2) : Op(o, 3);
  if (a.type == T5C_BOOL) {
    // Any nonzero byte is TRUE and the result is stored as 0 or 1. A bitwise NOT would turn 1 into
    // 254, which still counts as TRUE.
    const bool x = a.U(in1) != 0, y = op == 3 ? false : a.U(in2) != 0;
    a.Put(out, op == 0 ? (x && y) : op == 1 ? (x || y) : op == 3 ? !x : x);
  } else if (IsInt(a.type)) {
    const u64 x = a.U(in1), y = op == 3 ? 0 : a.U(in2);
    a.Put(out, op == 0 ? x & y : op == 1 ? x | y : op == 2 ? x ^ y : ~x);
  } else {
    a.Copy(out, in1);
  }
  return 0;
}
}  // namespace

u32 AND_MASK(u32 cmd, u8* db, u8*, u8*, const u16* o) { return cmd ? NoData(cmd) : MaskOp(db, o, 0); }
u32 OR_MASK(u32 cmd, u8* db, u8*, u8*, const u16* o) { return cmd ? NoData(cmd) : MaskOp(db, o, 1); }
u32 XOR_MASK(u32 cmd, u8* db, u8*, u8*, const u16* o) { return cmd ? NoData(cmd) : MaskOp(db, o, 2); }
u32 NOT_MASK(u32 cmd, u8* db, u8*, u8*, const u16* o) { return cmd ? NoData(cmd) : MaskOp(db, o, 3); }

namespace {
// op: 0 SHL, 1 SHR, 2 ROL, 3 ROR; the count is the low byte of N.
u32 ShiftOp(u8* db, const u16* o, int op) {
  const Any a(db, Op(o, 0));
  if (!a.Valid()) return 0;
  const u32 in = Op(o, 1), out = Op(o, 3);
  if (!IsInt(a.type)) return a.Copy(out, in), 0;
  const u64 x = a.U(in), m = a.Mask();
  // Only the low byte of N counts, so 256 shifts by nothing. N is read with the same type code as
  // the value.
  const u32 bits = a.Bits(), n = static_cast<u32>(a.U(Op(o, 2)) & 0xFF);
  u64 r;
  switch (op) {
    // A count of 32 or more gives 0 for the 64-bit types as well, although their width would allow
    // it.
    case 0: r = n < 32 && n < bits ? (x << n) & m : 0; break;
    case 1: {
      r = n < 32 && n < bits ? x >> n : 0;
      // Without the unsigned-shift option the top bit stays set, that bit alone.
      const u64 top = u64{1} << (bits - 1);
      // This looks at the input's top bit for unsigned types too, and also when the count exceeds
      // the width. With 16 bits, 0x8000 shifted by 4 gives 0x0800 and then 0x8800, where an
      // arithmetic shift would give 0xF800.
      if (!(T5_Get32(T5VM_Status(db) + T5ST_OPTIONS) & 0x200) && (x & top)) r |= top;
      break;
    }
    default: {
      const u32 k = n % bits;
      // A right rotation by k is a left rotation by bits - k. The outer remainder turns a full
      // turn back into 0, which the next line handles apart because x >> 64 is undefined. With 16
      // bits, 0x8001 rotated right by 1 becomes a left rotation by 15 and gives 0xC000.
      const u64 left = op == 2 ? k : (bits - k) % bits;
      r = left ? ((x << left) | (x >> (bits - left))) & m : x;
      break;
    }
  }
  a.Put(out, r);
  return 0;
}
}  // namespace

u32 SHL(u32 cmd, u8* db, u8*, u8*, const u16* o) { return cmd ? NoData(cmd) : ShiftOp(db, o, 0); }
u32 SHR(u32 cmd, u8* db, u8*, u8*, const u16* o) { return cmd ? NoData(cmd) : ShiftOp(db, o, 1); }
u32 ROL(u32 cmd, u8* db, u8*, u8*, const u16* o) { return cmd ? NoData(cmd) : ShiftOp(db, o, 2); }
u32 ROR(u32 cmd, u8* db, u8*, u8*, const u16* o) { return cmd ? NoData(cmd) : ShiftOp(db, o, 3); }

u32 ABS(u32 cmd, u8* db, u8*, u8*, const u16* o) {
  if (cmd) return NoData(cmd);
  const Any a(db, Op(o, 0));
  if (!a.Valid()) return 0;
  const u32 in = Op(o, 1), out = Op(o, 2);
  if (a.type == T5C_DINT || a.type == T5C_INT || a.type == T5C_LINT) {
    const i64 v = a.S(in);
    // The negation is done unsigned because negating the lowest i64 overflows. For an INT of
    // -32768 it yields 32768, whose 16-bit pattern is -32768 again.
    a.Put(out, static_cast<u64>(v < 0 ? -static_cast<u64>(v) : static_cast<u64>(v)));  // the lowest value stays
  } else if (a.type == T5C_REAL || a.type == T5C_LREAL) {
    // Half the mask is every bit but the sign, 0x7FFFFFFF for REAL, so the magnitude is kept bit
    // for bit without any arithmetic.
    a.Put(out, a.U(in) & (a.Mask() >> 1));
  } else {
    a.Copy(out, in);
  }
  return 0;
}

u32 MOD(u32 cmd, u8* db, u8*, u8*, const u16* o) {
  if (cmd) return NoData(cmd);
  const Any a(db, Op(o, 0));
  if (!a.ok) return 0;
  const u32 x = Op(o, 1), y = Op(o, 2), out = Op(o, 3);
  if (a.type == T5C_REAL || a.type == T5C_LREAL) {
    const double d = a.Fl(y);
    // A zero divisor gives 0 instead of the NaN that fmod would return. The remainder takes the
    // sign of the dividend: -7 and 3 give -1.
    a.PutFl(out, d == 0 ? 0.0 : std::fmod(a.Fl(x), d));
  } else if (Signed(a.type)) {
    const i64 d = a.S(y);
    // Dividing by -1 leaves no remainder, and the lowest i64 % -1 would overflow, so that divisor
    // is answered together with 0.
    a.Put(out, static_cast<u64>(d == 0 || d == -1 ? 0 : a.S(x) % d));
  } else {
    const u64 d = a.U(y);
    a.Put(out, d == 0 ? 0 : a.U(x) % d);
  }
  return 0;
}

u32 SEL(u32 cmd, u8* db, u8*, u8*, const u16* o) {
  if (cmd) return NoData(cmd);
  const Any a(db, Op(o, 0));
  if (!a.Valid()) return 0;
  // TRUE picks operand 3 and FALSE operand 2; the input that is not picked is never read.
  a.Copy(Op(o, 4), B(db, Op(o, 1)) ? Op(o, 3) : Op(o, 2));
  return 0;
}

u32 SQRT(u32 cmd, u8* db, u8*, u8*, const u16* o) {
  if (cmd) return NoData(cmd);
  const Any a(db, Op(o, 0));
  if (!a.Valid()) return 0;
  const u32 in = Op(o, 1), out = Op(o, 2);
  if (a.type == T5C_REAL || a.type == T5C_LREAL) {
    const double v = a.Fl(in);
    a.PutFl(out, v < 0 ? 0.0 : std::sqrt(v));
  } else if (IsInt(a.type) || a.type == T5C_TIME) {
    // Signed types must be widened with their sign, or the test for negative input below would
    // never hold for them.
    const double v = Signed(a.type) ? static_cast<double>(a.S(in)) : static_cast<double>(a.U(in));
    // The root is cut to a whole number, so 10 gives 3, and negative input gives 0.
    a.Put(out, v < 0 ? 0 : static_cast<u64>(std::sqrt(v)));
  } else {
    a.Copy(out, in);
  }
  return 0;
}

// LIM(A, IN, B): inside [A, B], or outside ]B, A[ when A > B. REAL and LREAL limits move by 1.0.
u32 LIM(u32 cmd, u8* db, u8*, u8*, const u16* o) {
  if (cmd) return NoData(cmd);
  const Any a(db, Op(o, 0));
  if (!a.Valid()) return 0;
  const u32 ia = Op(o, 1), in = Op(o, 2), ib = Op(o, 3);
  bool r;
  if (a.type == T5C_STRING) {
    // Strings are compared by their first byte only, so texts that start with the same letter
    // count as equal.
    auto first = [&](u32 i) { return static_cast<u8>(T5VMStr_GetText(db, i)[0]); };
    const u8 A = first(ia), X = first(in), Bv = first(ib);
    r = A <= Bv ? (A <= X && X <= Bv) : (X < Bv || X > A);
  } else if (a.type == T5C_REAL || a.type == T5C_LREAL) {
    const double A = a.Fl(ia), X = a.Fl(in), Bv = a.Fl(ib);
    // With limits 10 and 20, 9.5 is inside but 9.0 is not. With 20 and 10 the result is TRUE from
    // 21 up and from 9 down.
    r = A <= Bv ? (A - 1.0 < X && X < Bv + 1.0) : (X >= A + 1.0 || X <= Bv - 1.0);
  } else if (Signed(a.type)) {
    const i64 A = a.S(ia), X = a.S(in), Bv = a.S(ib);
    // Swapped limits select the outside, without the limits themselves: for A = 20 and B = 5, 3
    // and 25 give TRUE while 5, 10 and 20 give FALSE.
    r = A <= Bv ? (A <= X && X <= Bv) : (X < Bv || X > A);
  } else {
    const u64 A = a.U(ia), X = a.U(in), Bv = a.U(ib);
    r = A <= Bv ? (A <= X && X <= Bv) : (X < Bv || X > A);
  }
  SetB(db, Op(o, 4), r);
  return 0;
}

// ---- Counters: one count per execution while the input is TRUE ----
u32 CTU(u32 cmd, u8* db, u8*, u8* inst, const u16* o) {
  if (cmd == 3) return 2;
  if (cmd) return NoData(cmd);
  u16 cv = Ld<u16>(inst);
  // Reset wins over counting. No earlier input state is kept, so an input held TRUE counts again
  // on each execution.
  if (B(db, Op(o, 1))) cv = 0;
  else if (B(db, Op(o, 0)) && cv <= 32767) cv = static_cast<u16>(cv + 1);  // 32767 steps to -32768 and stops
  St<u16>(inst, cv);
  SetB(db, Op(o, 3), static_cast<i16>(cv) >= static_cast<i16>(W(db, Op(o, 2))));
  SetW(db, Op(o, 4), cv);
  return 0;
}
u32 CTD(u32 cmd, u8* db, u8*, u8* inst, const u16* o) {
  if (cmd == 3) return 2;
  if (cmd) return NoData(cmd);
  i16 cv = Ld<i16>(inst);
  const i16 pv = static_cast<i16>(W(db, Op(o, 2)));
  // Load wins over counting. The count is not stopped at 0: from a preset of 3 it runs 3, 2, 1, 0,
  // -1, and the output is TRUE from 0 on. A count above the preset does not move until the next
  // load.
  if (B(db, Op(o, 1))) cv = pv;
  else if (B(db, Op(o, 0)) && pv >= cv) cv = static_cast<i16>(cv - 1);
  St<i16>(inst, cv);
  SetB(db, Op(o, 3), cv <= 0);
  SetW(db, Op(o, 4), static_cast<u16>(cv));
  return 0;
}
// R_CTU and R_CTD keep preset (element 0) and count (element 1) in the application's INT array.
u32 R_CTU(u32 cmd, u8* db, u8*, u8*, const u16* o) {
  if (cmd == 3) return 2;
  if (cmd) return NoData(cmd);
  // With fewer than two elements the block returns before writing anything, so its outputs keep
  // their former values.
  u8* a = Op(o, 3) >= 2 ? ArrayOf(db, 2, Op(o, 2), 2) : nullptr;
  if (!a) return 0;
  i16 cv = Ld<i16>(a + 2);
  // The test for cv >= 0 lets 32767 step to -32768 once, and from there only a reset brings the
  // count back.
  if (B(db, Op(o, 1))) cv = 0;
  else if (B(db, Op(o, 0)) && cv >= 0) cv = static_cast<i16>(cv + 1);
  St<i16>(a + 2, cv);
  SetB(db, Op(o, 4), Ld<i16>(a) <= cv);
  SetW(db, Op(o, 5), static_cast<u16>(cv));
  return 0;
}
u32 R_CTD(u32 cmd, u8* db, u8*, u8*, const u16* o) {
  if (cmd == 3) return 2;
  if (cmd) return NoData(cmd);
  u8* a = Op(o, 3) >= 2 ? ArrayOf(db, 2, Op(o, 2), 2) : nullptr;
  if (!a) return 0;
  i16 cv = Ld<i16>(a + 2);
  if (B(db, Op(o, 1))) cv = Ld<i16>(a);
  else if (B(db, Op(o, 0)) && Ld<i16>(a) >= cv) cv = static_cast<i16>(cv - 1);
  St<i16>(a + 2, cv);
  SetB(db, Op(o, 4), cv < 1);
  SetW(db, Op(o, 5), static_cast<u16>(cv));
  return 0;
}

// ---- Scaling and angles ----
u32 SCALEINT(u32 cmd, u8* db, u8*, u8*, const u16* o) {
  if (cmd) return NoData(cmd);
  auto w = [&](u32 k) { return static_cast<i16>(W(db, Op(o, k))); };
  // Differences are taken in 16-bit arithmetic and wrap. An empty input range is treated as 1 to
  // avoid dividing by zero.
  i32 span = static_cast<i16>(static_cast<u16>(w(2) - w(1)));
  if (span == 0) span = 1;
  // Both factors fit 16 bits, so the product fits 32. Input 50 scaled from 0..100 to 0..1000 gives
  // 50 * 1000 / 100 = 500; multiplying before dividing keeps the precision.
  const i32 prod = static_cast<i32>(static_cast<i16>(static_cast<u16>(w(4) - w(3)))) *
                   static_cast<i16>(static_cast<u16>(w(0) - w(1)));
  SetW(db, Op(o, 5), static_cast<u16>(w(3) + prod / span));
  return 0;
}
u32 SCALEREAL(u32 cmd, u8* db, u8*, u8*, const u16* o) {
  if (cmd) return NoData(cmd);
  auto f = [&](u32 k) { return F(db, Op(o, k)); };
  float span = f(2) - f(1);
  if (span == 0) span = 1.0f;
  SetF(db, Op(o, 5), (f(0) - f(1)) * (f(4) - f(3)) / span + f(3));
  return 0;
}
u32 DEGTORAD(u32 cmd, u8* db, u8*, u8*, const u16* o) {
  if (cmd) return NoData(cmd);
  SetF(db, Op(o, 1), static_cast<float>(static_cast<double>(F(db, Op(o, 0))) * 6.2831853 / 360.0));
  return 0;
}
u32 RADTODEG(u32 cmd, u8* db, u8*, u8*, const u16* o) {
  if (cmd) return NoData(cmd);
  SetF(db, Op(o, 1), static_cast<float>(static_cast<double>(F(db, Op(o, 0))) * 360.0 / 6.2831853));
  return 0;
}

// ---- Array moves ----
u32 MVB(u32 cmd, u8* db, u8*, u8*, const u16* o) {
  if (cmd) return NoData(cmd);
  const u16 type = Op(o, 0);
  const u32 w = WidthOf(type);
  const i32 want = static_cast<i16>(W(db, Op(o, 5)));
  if (!w || want <= 0) return 0;
  // The negative counts must be gone before this cast, or they would turn into huge ones. A
  // request for 10 elements between arrays of 8 and 6 moves 6.
  const u32 n = std::min({static_cast<u32>(want), u32{Op(o, 2)}, u32{Op(o, 4)}});
  const u8* src = TypedArray(db, type, Op(o, 1), n);
  u8* dst = TypedArray(db, type, Op(o, 3), n);
  // Source and destination may be overlapping parts of the same data, which memcpy does not allow.
  if (src && dst) std::memmove(dst, src, w * n);
  return 0;
}

// The INT value as a 16-bit pattern in every 16-bit unit of the first N elements.
u32 FILL(u32 cmd, u8* db, u8*, u8*, const u16* o) {
  if (cmd) return NoData(cmd);
  const u16 type = Op(o, 0);
  const u32 w = WidthOf(type);
  const i32 want = static_cast<i16>(W(db, Op(o, 4)));
  if (w < 2 || type == T5C_REAL || type == T5C_LREAL || type == T5C_TIME || want <= 0) return 0;
  const u32 n = std::min(static_cast<u32>(want), u32{Op(o, 3)});
  u8* dst = TypedArray(db, type, Op(o, 2), n);
  // A DINT takes the pattern twice: 1 gives 0x00010001 in each element, while -1 stays -1 at any
  // width.
  const u16 v = W(db, Op(o, 1));
  if (dst)
    for (u32 k = 0; k < n * w / 2; ++k) St<u16>(dst + 2 * k, v);
  return 0;
}

namespace {
// Elements of 1, 2 or 4 bytes that MULTISHIFT and MULTIROT move; 0 for the others.
u32 ShiftWidth(u16 t) {
  switch (t) {
    case T5C_BOOL: case T5C_SINT: case T5C_USINT: return 1;
    case T5C_INT: case T5C_UINT: return 2;
    case T5C_DINT: case T5C_UDINT: return 4;
    default: return 0;
  }
}
// The first `length` elements, limited to the array: null when none.
u8* Window(u8* db, const u16* o, u32* len, u32* w) {
  const u16 type = Op(o, 0);
  *w = ShiftWidth(type);
  const i32 length = I(db, Op(o, 4));
  if (!*w || length <= 0) return nullptr;
  *len = std::min(static_cast<u32>(length), u32{Op(o, 3)});
  return TypedArray(db, type, Op(o, 2), *len);
}
}  // namespace

u32 MULTISHIFT(u32 cmd, u8* db, u8*, u8*, const u16* o) {
  if (cmd) return NoData(cmd);
  u32 len = 0, w = 0;
  u8* a = Window(db, o, &len, &w);
  const u32 n = W(db, Op(o, 1));
  // Shifting by the whole length is allowed and leaves only fill values; a larger count changes
  // nothing.
  if (!a || n == 0 || n > len) return 0;
  const Any t(db, Op(o, 0));
  u8 fill[4] = {};
  if (const u8* p = t.P(Op(o, 6))) std::memcpy(fill, p, w);
  u8 out[4];
  if (B(db, Op(o, 5))) {
    // The outgoing element must be saved before the move overwrites it, and it is the last one
    // that n single steps would push out. For 1 2 3 4 5 and n = 2, TRUE puts out 4 and leaves
    // fill, fill, 1, 2, 3; FALSE puts out 2 and leaves 3, 4, 5, fill, fill.
    std::memcpy(out, a + w * (len - n), w);
    std::memmove(a + w * n, a, w * (len - n));
    for (u32 k = 0; k < n; ++k) std::memcpy(a + w * k, fill, w);
  } else {
    std::memcpy(out, a + w * (n - 1), w);
    std::memmove(a, a + w * n, w * (len - n));
    for (u32 k = len - n; k < len; ++k) std::memcpy(a + w * k, fill, w);
  }
  u64 v = 0;
  std::memcpy(&v, out, w);
  t.Put(Op(o, 7), v);
  return 0;
}

u32 MULTIROT(u32 cmd, u8* db, u8*, u8*, const u16* o) {
  if (cmd) return NoData(cmd);
  u32 len = 0, w = 0;
  u8* a = Window(db, o, &len, &w);
  if (!a) return 0;
  // Whole turns drop out: 7 places on 5 elements are 2. From 1 2 3 4 5, FALSE then gives 3 4 5 1 2
  // and TRUE gives 4 5 1 2 3.
  const u32 n = W(db, Op(o, 1)) % len;
  if (n == 0) return 0;
  // n single-place rotations at once: FALSE moves element 0 to the end each time.
  std::rotate(a, a + w * (B(db, Op(o, 5)) ? len - n : n), a + w * len);
  return 0;
}

// ---- Calendar tests on the controller's clock ----
u32 TIMEOFDAY(u32 cmd, u8* db, u8*, u8*, const u16* o) {
  if (cmd) return NoData(cmd);
  auto w = [&](u32 k) { return static_cast<i32>(static_cast<i16>(W(db, Op(o, k)))); };
  SetB(db, Op(o, 4), T5Schedule_TimeOfDay(w(0), w(1), w(2), w(3)));
  return 0;
}
u32 STARTENDYEAR(u32 cmd, u8* db, u8*, u8*, const u16* o) {
  if (cmd) return NoData(cmd);
  const u32 v = D(db, Op(o, 0));
  // One 32-bit operand carries both years, the first in the low half: 0x07E907E8 passes 2024 and
  // 2025.
  SetB(db, Op(o, 1), T5Schedule_Year(v & 0xFFFF, v >> 16));
  return 0;
}
u32 MONTHSOFYEAR(u32 cmd, u8* db, u8*, u8*, const u16* o) {
  if (cmd) return NoData(cmd);
  SetB(db, Op(o, 1), T5Schedule_MonthOfYear(W(db, Op(o, 0))));
  return 0;
}
u32 DAYSOFWEEK(u32 cmd, u8* db, u8*, u8*, const u16* o) {
  if (cmd) return NoData(cmd);
  SetB(db, Op(o, 1), T5Schedule_DayOfWeek(W(db, Op(o, 0))));
  return 0;
}
u32 DAYSOFMONTH(u32 cmd, u8* db, u8*, u8*, const u16* o) {
  if (cmd) return NoData(cmd);
  SetB(db, Op(o, 1), T5Schedule_DayOfMonth(D(db, Op(o, 0))));
  return 0;
}
