// Double-precision values: 64-bit registers (four words, least significant first)
// and 8-byte word-stack entries; opcode 543's sub-operations.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "ladder/logic.h"
#include "ladder/logic_vm.h"

using namespace ladder;

namespace {

// The program's degree/radian constant (slightly off 2 pi; kept for identical results).
const double kTwoPiLreal = std::bit_cast<double>(0x401921FB54442491ull);
// Stored as the square root when the operand's sign bit is set, where std::sqrt would give NaN for
// a negative number. The pattern is a finite double, so a later operation on it still passes its
// finite check.
constexpr u64 kNegativeSqrt = 0x43DFFC0000000000ull;

}  // namespace

// Returns the new rung state; 0 also when the program or stack check has set vm.bad. Arithmetic
// results go on the word stack even when the rung goes off, so the stack depth does not depend on
// the values.
u8 LogicLreal(LadderVm& vm, u8 power) {
  const u16 sub = vm.Fetch();
  if (vm.bad) return 0;
  switch (sub) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 4:
    case 5: {
      if (!WNeed(vm, 8)) return 0;
      // The right operand was pushed last and comes off first: with 5 and then 3 pushed, sub 2
      // tests 5 > 3. A NaN on either side makes every comparison false except !=.
      const double b = AsDouble(WPop64(vm));
      const double a = AsDouble(WPop64(vm));
      bool r;
      switch (sub) {
        case 0: r = a == b; break;
        case 1: r = a != b; break;
        case 2: r = a > b; break;
        case 3: r = a < b; break;
        case 4: r = a >= b; break;
        default: r = a <= b; break;
      }
      return r ? power : 0;
    }
    case 6: {
      if (!WNeed(vm, 12)) return 0;
      const double x = AsDouble(WPop64(vm));
      const double hi = AsDouble(WPop64(vm));
      const double lo = AsDouble(WPop64(vm));
      // Limits in rising order give an inclusive window. Otherwise the test wraps around: with lo
      // 10 and hi 2, both 11 and 1 pass but 5 does not.
      const bool r = lo < hi ? (lo <= x && x <= hi) : (x >= lo || x <= hi);
      return r ? 1 : 0;
    }
    case 16:
    case 17:
    case 18:
    case 19:
    case 20:
    case 64: {
      if (!WNeed(vm, 8)) return 0;
      const u64 bb = WPop64(vm);
      // The left operand stays on the stack and is overwritten by the result, so two values become
      // one.
      const u64 ab = WTop64(vm);
      const double a = AsDouble(ab), b = AsDouble(bb);
      double r;
      switch (sub) {
        case 16: r = a + b; break;
        case 17: r = a - b; break;
        case 18: r = a * b; break;
        case 19: r = a / b; break;
        case 20: r = std::fmod(a, b); break;
        default: r = std::pow(a, b); break;
      }
      WSetTop64(vm, DoubleBits(r));
      // Power depends on the operands' bits, not on the result, which has already been stored.
      if (!DoubleFinite(ab) || !DoubleFinite(bb)) return 0;
      // The remainder by zero is NaN though both operands are finite, so it needs its own test;
      // -0.0 matches too.
      if (sub == 20 && b == 0.0) return 0;
      return power;
    }
    case 21:
    case 22:
    case 65:
    case 66:
    case 67:
    case 68:
    case 69:
    case 70:
    case 71:
    case 72:
    case 73:
    case 74:
    case 75: {
      if (!WNeed(vm, 4)) return 0;
      const u64 xb = WTop64(vm);
      const double x = AsDouble(xb);
      const bool finite = DoubleFinite(xb);
      double r;
      // Starts from the operand's finiteness; the cases below can clear it but never set it.
      u8 result = finite ? power : 0;
      switch (sub) {
        case 21:
          // Tests the sign bit rather than x < 0, so -0.0 and a NaN with the sign set also end
          // here.
          if (xb >> 63) {
            WSetTop64(vm, kNegativeSqrt);
            return 0;
          }
          r = std::sqrt(x);
          break;
        // Clears the sign bit, which gives the absolute value without any rounding.
        case 22: r = AsDouble(xb & 0x7FFFFFFFFFFFFFFFull); break;
        case 65:
          r = std::log10(x);
          if (x == 0.0) result = 0;
          break;
        case 66:
          r = std::exp(x);
          // The rung goes off above 88 although a double exponential overflows only near 709; the
          // computed value is still stored.
          if (x > 88.0) result = 0;
          break;
        case 67:
          r = std::log(x);
          if (x <= 0.0) result = 0;
          break;
        case 68: r = std::sin(x); break;
        case 69: r = std::cos(x); break;
        case 70: r = std::tan(x); break;
        case 71:
        case 72:
          // Outside -1 to 1 the functions give NaN. A NaN operand passes this test, but the finite
          // check has already cleared the result.
          if (x < -1.0 || x > 1.0) result = 0;
          r = sub == 71 ? std::asin(x) : std::acos(x);
          break;
        case 73: r = std::atan(x); break;
        // Degrees to radians, so 180 gives about 3.14159. Multiplying before dividing fixes the
        // rounding; regrouping could change the last bits.
        case 74: r = x * kTwoPiLreal / 360.0; break;
        default: r = x * 360.0 / kTwoPiLreal; break;
      }
      WSetTop64(vm, DoubleBits(r));
      return result;
    }
    case 32:
    case 33:
    case 34: {
      // All three conversions push a double, so four free words are checked before the operand is
      // read.
      if (!WNeed(vm, 0, 4)) return 0;
      const u32 r = vm.WordOperand(sub == 32 ? 1 : 2);
      if (vm.bad) return 0;
      if (sub == 32) {
        // The signed cast makes 0xFFFF into -1.0. A double holds every 16-bit and 32-bit integer
        // exactly, so these two conversions cannot lose a value.
        WPush64(vm, DoubleBits(static_cast<i16>(RegW(r))));
        return power;
      }
      if (sub == 33) {
        WPush64(vm, DoubleBits(static_cast<i32>(RegD(r))));
        return power;
      }
      const double f = AsFloat(RegD(r));
      WPush64(vm, DoubleBits(f));
      // A NaN is taken as out of range, like an infinity.
      return (std::isnan(f) || f > 3.4e38 || f < -3.4e38) ? 0 : power;
    }
    case 35:
    case 36:
    case 37: {
      if (!WNeed(vm, 0, sub == 35 ? 1 : 2)) return 0;
      const u32 r = vm.WordOperand(4);
      if (vm.bad) return 0;
      const u64 bits = RegQ(r);
      const double v = AsDouble(bits);
      const bool finite = DoubleFinite(bits);
      if (sub == 35) {
        // Saturates to 32 bits first and then keeps the low word: 70000.0 pushes 4464 and turns
        // the rung off.
        WPush16(vm, static_cast<u16>(TruncSat32(v)));
        // The limits apply before truncation, so 32767.5 pushes 32767 yet returns 0.
        return (finite && v >= -32768.0 && v <= 32767.0) ? power : 0;
      }
      if (sub == 36) {
        WPush32(vm, static_cast<u32>(TruncSat32(v)));
        return (finite && v >= -2147483648.0 && v <= 2147483647.0) ? power : 0;
      }
      WPush32(vm, FloatBits(static_cast<float>(v)));
      return (finite && v <= 3.4e38 && v >= -3.4e38) ? power : 0;
    }
    case 38: {
      const u32 d = vm.WordOperand(4);
      const u32 s = vm.ByteOperand(1);
      if (vm.bad) return 0;
      char text[256];
      RegTextCopy(text, sizeof text, s);
      // strtod stops at the first character that does not fit: "12.5abc" gives 12.5, and text
      // without a number gives 0.0 with power still passed.
      RegQPut(d, DoubleBits(std::strtod(text, nullptr)));
      return power;
    }
    case 39: {
      const u32 d = vm.ByteOperand(1);
      const u32 s = vm.WordOperand(4);
      vm.Fetch();  // reserved
      const u16 maxLen = vm.Fetch();
      // Ten program words hold the 20 format bytes handed to the formatter below.
      const u16* fmt = vm.Take(10);
      if (vm.bad) return 0;
      const u64 bits = RegQ(s);
      // Leaves the destination text untouched.
      if (!DoubleFinite(bits)) return 0;
      char buf[21];
      const int reported = Ladder_Format(buf, sizeof buf, reinterpret_cast<const u8*>(fmt), 20, 2, 0, AsDouble(bits));
      if (reported < 0) return 0;
      u32 n = static_cast<u32>(reported);
      // Only what the 21-byte buffer holds may be copied, whatever length was reported.
      u32 held = n < sizeof buf - 1 ? n : sizeof buf - 1;
      const char* t = buf;
      // A text one character too long gives up its leading zero: with maxLen 4, "0.125" becomes
      // ".125" and still passes power. held shrinks too, because it counts from t.
      if (n == static_cast<u32>(maxLen) + 1 && buf[0] == '0') {
        ++t;
        n = maxLen;
        if (held) --held;
      }
      // A text the buffer could not hold is cut: that is reported like a too-narrow field.
      const u8 result = (maxLen < n || n > held) ? 0 : power;
      u32 c = maxLen < n ? maxLen : n;
      if (c > 32) c = 32;
      if (c > held) c = held;
      // The extra byte is the terminating NUL. Checking before the copy means a text that would
      // cross the end of the register file writes nothing.
      if (!RegSpan(d, c + 1ull)) {
        vm.Fault();
        return 0;
      }
      std::memcpy(plc_reg + d, t, c);
      plc_reg[d + c] = 0;
      return result;
    }
    case 48: {
      const u32 d = vm.WordOperand(4);
      const u32 s = vm.WordOperand(4);
      if (vm.bad) return 0;
      // The source is read completely before the write, so overlapping registers copy correctly,
      // and the raw bits are kept even for a NaN.
      RegQPut(d, RegQ(s));
      return power;
    }
    case 49: {
      const u32 d = vm.WordOperand(4);
      const u16* k = vm.Take(4);
      if (vm.bad) return 0;
      u64 v = 0;
      // The constant's least significant word comes first: 1.0 is stored as 0, 0, 0, 0x3FF0.
      for (int i = 0; i < 4; ++i) v |= static_cast<u64>(k[i]) << (16 * i);
      RegQPut(d, v);
      return power;
    }
    default:
      return 0;  // unknown sub-operation: only its word is consumed
  }
}
