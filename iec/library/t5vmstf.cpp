// The standard function table and the arithmetic, mathematical, selection, bit
// and packing families. Every handler stores its result only when the result
// variable is not locked, unless said otherwise.
#include "iec/library/t5vmstf.h"

#include <cmath>
#include <cstdlib>

#include "iec/library/t5vars.h"
#include "iec/runtime/t5vmlog.h"
#include "iec/runtime/t5vmstr.h"

using namespace t5v;

namespace {

// Degrees per radian in single precision, used where the whole calculation stays in float (SIN and
// COS).
constexpr float kDegF = 57.29578f;
// TAN and the inverse REAL functions compute in double but use this value, so they convert with
// the same factor as kDegF.
constexpr double kDegD = 57.295780181884766;  // the single constant widened
constexpr double kDegL = 57.29577951308;

// The angle unit is one bit of the VM state. USEDEGREES sets or clears it, and the trigonometric
// handlers test it on each call, so a change affects all later calls.
bool Degrees(u8* db) { return T5VM_State(db) & 0x0020; }
// This option bit makes SHR fill with zeros; when it is clear, SHR repeats the sign bit.
bool UnsignedShift(u8* db) { return T5_Get32(T5VM_Status(db) + T5ST_OPTIONS) & 0x200; }

// REAL handlers compute in double and round to single on store.
void PutF(u8* db, const u16* o, double v) { SetF(db, Op(o, 0), static_cast<float>(v)); }
// `k` is a position in the operand list: 0 is the result and inputs start at 1. Widening a float
// to double is exact.
double InF(u8* db, const u16* o, u32 k) { return F(db, Op(o, k)); }
double InL(u8* db, const u16* o, u32 k) { return LF(db, Op(o, k)); }
void PutL(u8* db, const u16* o, double v) { SetLF(db, Op(o, 0), v); }

double Trunc(double x) { return x >= 0 ? std::floor(x) : std::ceil(x); }
// A negative input gives 0 instead of the NaN of std::sqrt; a NaN input fails the comparison and
// stays NaN.
double Sqrt(double x) { return x <= 0 ? 0.0 : std::sqrt(x); }
// 0 to the power 0 gives 0 here, where std::pow gives 1.
double Pow(double b, double e) { return b == 0 && e == 0 ? 0.0 : std::pow(b, e); }

// Rotates left, with the count taken modulo the width. For a u8, 0x81 rotated by 9 is a rotation
// by 1: 0x102 | 0x01, cut to 0x03.
template <typename U>
U Rol(U x, u32 n) {
  constexpr u32 w = sizeof(U) * 8;
  n &= w - 1;
  // A count of 0 must return early, because `x >> (w - n)` would then shift by the full width,
  // which is undefined for 32 and 64 bits.
  return n ? static_cast<U>((x << n) | (x >> (w - n))) : x;
}
template <typename U>
U Ror(U x, u32 n) {
  constexpr u32 w = sizeof(U) * 8;
  n &= w - 1;
  return n ? static_cast<U>((x >> n) | (x << (w - n))) : x;
}
// The count wraps at the width instead of clearing the value: shifting a u32 by 32 returns it
// unchanged, and by 33 shifts it by 1.
template <typename U>
U Shl(U x, u32 n) {
  return static_cast<U>(x << (n & (sizeof(U) * 8 - 1)));
}
// Shifts right, either filling with zeros or, when `logical` is false, copying the top bit into
// the vacated places. The types are unsigned, so the sign fill is done by hand.
template <typename U>
U Shr(U x, u32 n, bool logical) {
  constexpr u32 w = sizeof(U) * 8;
  n &= w - 1;
  const U top = static_cast<U>(U{1} << (w - 1));
  U r = static_cast<U>(x >> n);
  // For a u8 of 0x80 and n = 3, the plain shift gives 0x10 and the fill mask is 0xE0, so the
  // result is 0xF0 (-128 / 8 = -16). The test of n avoids a shift by the full width.
  if (!logical && (x & top) && n) r = static_cast<U>(r | static_cast<U>(~U{0} << (w - n)));
  return r;
}

}  // namespace

// ---- Arithmetic and mathematics ----
u32 _STFS_ABS(u8* db, const u16* o, u32) {
  // Works on the bit pattern and flips the sign bit only when the value does not compare as >= 0.
  // -0.0 does compare so and is stored unchanged.
  u32 v = D(db, Op(o, 1));
  float x;
  std::memcpy(&x, &v, 4);
  if (!(x >= 0)) v ^= 0x80000000u;
  SetD(db, Op(o, 0), v);
  return 1;
}
u32 _STFS_ABSL(u8* db, const u16* o, u32) {
  u64 v = L(db, Op(o, 1));
  double x;
  std::memcpy(&x, &v, 8);
  if (!(x >= 0)) v ^= 0x8000000000000000ull;
  SetL(db, Op(o, 0), v);
  return 1;
}
u32 _STFS_TRUNC(u8* db, const u16* o, u32) { return PutF(db, o, Trunc(InF(db, o, 1))), 1; }
u32 _STFS_TRUNCL(u8* db, const u16* o, u32) { return PutL(db, o, Trunc(InL(db, o, 1))), 1; }
u32 _STFS_SQRT(u8* db, const u16* o, u32) { return PutF(db, o, Sqrt(InF(db, o, 1))), 1; }
u32 _STFS_SQRTL(u8* db, const u16* o, u32) { return PutL(db, o, Sqrt(InL(db, o, 1))), 1; }
u32 _STFS_LOG(u8* db, const u16* o, u32) {
  // Zero and negative inputs have no logarithm and give a large negative number that still fits a
  // REAL, so no infinity or NaN is stored for them. LN follows the same rule, and the LREAL
  // versions use -1.0E307.
  const double x = InF(db, o, 1);
  return PutF(db, o, x <= 0 ? -1.0E37 : std::log10(x)), 1;
}
u32 _STFS_LOGL(u8* db, const u16* o, u32) {
  const double x = InL(db, o, 1);
  return PutL(db, o, x <= 0 ? -1.0E307 : std::log10(x)), 1;
}
u32 _STFS_LN(u8* db, const u16* o, u32) {
  const double x = InF(db, o, 1);
  return PutF(db, o, x <= 0 ? -1.0E37 : std::log(x)), 1;
}
u32 _STFS_LNL(u8* db, const u16* o, u32) {
  const double x = InL(db, o, 1);
  return PutL(db, o, x <= 0 ? -1.0E307 : std::log(x)), 1;
}
u32 _STFS_EXP(u8* db, const u16* o, u32) { return PutF(db, o, std::exp(InF(db, o, 1))), 1; }
u32 _STFS_EXPL(u8* db, const u16* o, u32) { return PutL(db, o, std::exp(InL(db, o, 1))), 1; }
u32 _STFS_POW(u8* db, const u16* o, u32) { return PutF(db, o, Pow(InF(db, o, 1), InF(db, o, 2))), 1; }
u32 _STFS_POWL(u8* db, const u16* o, u32) { return PutL(db, o, Pow(InL(db, o, 1), InL(db, o, 2))), 1; }
// Raises a REAL to a DINT exponent by repeated multiplication or division. An exponent of 0 gives
// 1 for any base, even 0, unlike POW.
u32 _STFS_EXPT(u8* db, const u16* o, u32) {
  const double b = InF(db, o, 1);
  const i32 e = I(db, Op(o, 2));
  double r = 1.0;
  if (e > 0) {
    // The loop ends early once the product leaves the range. A REAL base can be near 3.4E38, so
    // one step may overflow to infinity; the clamps below bring that back to 1.0E307 with its
    // sign.
    for (i32 k = 0; k < e && r > -1.0E307 && r < 1.0E307; ++k) r *= b;
    if (r > 1.0E307) r = 1.0E307;
    if (r < -1.0E307) r = -1.0E307;
  } else if (e < 0) {
    // Dividing by a zero base is avoided by giving the upper bound directly.
    if (b == 0) {
      r = 1.0E307;
    } else {
      // |e| of INT_MIN does not fit an i32: count in 64 bits.
      const i64 n = -static_cast<i64>(e);
      // Divides once per unit of the exponent: 2 to the power -3 goes 1, 0.5, 0.25, 0.125. The
      // loop stops when the value is almost zero, and the clamps keep its sign and a minimum size.
      for (i64 k = 0; k < n && std::fabs(r) > 1.0E-307; ++k) r /= b;
      if (r > 0 && r < 1.0E-307) r = 1.0E-307;
      if (r < 0 && r > -1.0E-307) r = -1.0E-307;
    }
  }
  return PutF(db, o, r), 1;
}
u32 _STFS_MOD(u8* db, const u16* o, u32) {
  // A divisor below 1 gives -1. The remainder takes the sign of the dividend, so -7 MOD 3 is also
  // -1, and that result alone does not prove a bad divisor.
  const i32 a = I(db, Op(o, 1)), b = I(db, Op(o, 2));
  // b >= 1 here, so INT_MIN rem b cannot trap.
  SetD(db, Op(o, 0), static_cast<u32>(b < 1 ? -1 : a % b));
  return 1;
}
u32 _STFS_MODR(u8* db, const u16* o, u32) {
  // As in MOD, a divisor of zero or less gives -1, and fmod keeps the sign of x: -7.5 with 2 gives
  // -1.5.
  const double x = InF(db, o, 1), y = InF(db, o, 2);
  return PutF(db, o, y <= 0 ? -1.0 : std::fmod(x, y)), 1;
}
u32 _STFS_MODLR(u8* db, const u16* o, u32) {
  const double x = InL(db, o, 1), y = InL(db, o, 2);
  return PutL(db, o, y <= 0 ? -1.0 : std::fmod(x, y)), 1;
}
u32 _STFS_RAND(u8* db, const u16* o, u32) {
  // For n = 10 the result lies in 0 to 9. A negative n gives the same range as its magnitude,
  // since the remainder follows the sign of rand().
  const i32 n = I(db, Op(o, 1));
  // rand() is never negative, so n = -1 with INT_MIN cannot arise; -1 divides any value.
  SetD(db, Op(o, 0), static_cast<u32>(n == 0 ? 0 : (n == -1 ? 0 : std::rand() % n)));
  return 1;
}
// Maps x linearly from the input range to the output range, holding the output at its end values
// outside the input range. With 4..20 mapped to 0..100, x = 12 gives -400 / 16 + 1200 / 16 = 50.
u32 _STFS_SCALELIN(u8* db, const u16* o, u32) {
  const double x = InF(db, o, 1), imin = InF(db, o, 2), imax = InF(db, o, 3), omin = InF(db, o, 4),
               omax = InF(db, o, 5);
  double r;
  // An empty or reversed input range returns x unscaled; this also keeps the divisor below from
  // being zero.
  if (imin >= imax) r = x;
  else if (x < imin) r = omin;
  else if (x > imax) r = omax;
  else r = (omin * imax - omax * imin) / (imax - imin) + (omax - omin) * x / (imax - imin);
  return PutF(db, o, r), 1;
}

// ---- Trigonometry ----
u32 _STFS_SIN(u8* db, const u16* o, u32) {
  // SIN and COS use the float overloads throughout, unlike the other REAL handlers, so switching
  // to InF could change the last digits of results.
  float x = F(db, Op(o, 1));
  if (Degrees(db)) x /= kDegF;
  return SetF(db, Op(o, 0), std::sin(x)), 1;
}
u32 _STFS_COS(u8* db, const u16* o, u32) {
  float x = F(db, Op(o, 1));
  if (Degrees(db)) x /= kDegF;
  return SetF(db, Op(o, 0), std::cos(x)), 1;
}
u32 _STFS_TAN(u8* db, const u16* o, u32) {
  double x = InF(db, o, 1);
  if (Degrees(db)) x /= kDegD;
  // Where the cosine is practically zero, the tangent is replaced by a large finite value that
  // fits a REAL.
  const double c = std::cos(x);
  return PutF(db, o, c > -1.0E-307 && c < 1.0E-307 ? 1.0E37 : std::tan(x)), 1;
}
u32 _STFS_SINL(u8* db, const u16* o, u32) {
  double x = InL(db, o, 1);
  if (Degrees(db)) x /= kDegL;
  return PutL(db, o, std::sin(x)), 1;
}
u32 _STFS_COSL(u8* db, const u16* o, u32) {
  double x = InL(db, o, 1);
  if (Degrees(db)) x /= kDegL;
  return PutL(db, o, std::cos(x)), 1;
}
u32 _STFS_TANL(u8* db, const u16* o, u32) {
  double x = InL(db, o, 1);
  if (Degrees(db)) x /= kDegL;
  const double c = std::cos(x);
  return PutL(db, o, c > -1.0E-307 && c < 1.0E-307 ? 1.0E307 : std::tan(x)), 1;
}
namespace {
// InvF and InvL store the results of the inverse functions, which arrive in radians and are
// multiplied up in degree mode: ASIN of 1 is stored as about 90.
void InvF(u8* db, const u16* o, double r) { PutF(db, o, Degrees(db) ? r * kDegD : r); }
void InvL(u8* db, const u16* o, double r) { PutL(db, o, Degrees(db) ? r * kDegL : r); }
// An input outside -1..1 gives 0 instead of the NaN of std::asin; AcosOr0 does the same.
double AsinOr0(double x) { return x < -1 || x > 1 ? 0.0 : std::asin(x); }
double AcosOr0(double x) { return x < -1 || x > 1 ? 0.0 : std::acos(x); }
}  // namespace
u32 _STFS_ASIN(u8* db, const u16* o, u32) { return InvF(db, o, AsinOr0(InF(db, o, 1))), 1; }
u32 _STFS_ACOS(u8* db, const u16* o, u32) { return InvF(db, o, AcosOr0(InF(db, o, 1))), 1; }
u32 _STFS_ASINL(u8* db, const u16* o, u32) { return InvL(db, o, AsinOr0(InL(db, o, 1))), 1; }
u32 _STFS_ACOSL(u8* db, const u16* o, u32) { return InvL(db, o, AcosOr0(InL(db, o, 1))), 1; }
u32 _STFS_ATAN(u8* db, const u16* o, u32) { return InvF(db, o, std::atan(F(db, Op(o, 1)))), 1; }
u32 _STFS_ATANL(u8* db, const u16* o, u32) { return InvL(db, o, std::atan(InL(db, o, 1))), 1; }
u32 _STFS_ATAN2(u8* db, const u16* o, u32) {
  const double y = InF(db, o, 1), x = InF(db, o, 2);
  // The operands come as y, then x. The zero test also covers negative zeros, where atan2(0, -0.0)
  // would give pi. The angle is rounded to single before InvF converts it.
  const double r = y == 0 && x == 0 ? 0.0 : static_cast<double>(static_cast<float>(std::atan2(y, x)));
  return InvF(db, o, r), 1;
}
u32 _STFS_ATAN2L(u8* db, const u16* o, u32) {
  const double y = InL(db, o, 1), x = InL(db, o, 2);
  return InvL(db, o, y == 0 && x == 0 ? 0.0 : std::atan2(y, x)), 1;
}
u32 _STFS_USEDEGREES(u8* db, const u16* o, u32) {
  // The result receives the mode in force before the call, so it must be taken before
  // T5VM_SetState. A locked result suppresses only this store; the mode still changes.
  SetB(db, Op(o, 0), Degrees(db) ? 1 : 0);
  const u16 s = T5VM_State(db);
  T5VM_SetState(db, static_cast<u16>(B(db, Op(o, 1)) ? s | 0x0020 : s & ~0x0020));
  return 1;
}

// ---- Selection and comparison ----
u32 _STFS_MAX(u8* db, const u16* o, u32) {
  // Both inputs are compared as signed 32-bit integers, so 0xFFFFFFFF counts as -1.
  const i32 a = I(db, Op(o, 1)), b = I(db, Op(o, 2));
  return SetD(db, Op(o, 0), static_cast<u32>(a > b ? a : b)), 1;
}
u32 _STFS_MIN(u8* db, const u16* o, u32) {
  const i32 a = I(db, Op(o, 1)), b = I(db, Op(o, 2));
  return SetD(db, Op(o, 0), static_cast<u32>(a < b ? a : b)), 1;
}
u32 _STFS_LIMIT(u8* db, const u16* o, u32) {
  // The operands are minimum, input, maximum. The minimum is tested first and wins when the bounds
  // cross: 10, 5, 3 gives 10.
  const i32 mn = I(db, Op(o, 1)), in = I(db, Op(o, 2)), mx = I(db, Op(o, 3));
  return SetD(db, Op(o, 0), static_cast<u32>(mn > in ? mn : (in <= mx ? in : mx))), 1;
}
u32 _STFS_SEL(u8* db, const u16* o, u32) {
  // FALSE takes operand 2 and TRUE operand 3. The 32 bits are copied untouched, so a REAL passes
  // through as well.
  return SetD(db, Op(o, 0), D(db, Op(o, B(db, Op(o, 1)) ? 3 : 2))), 1;
}
namespace {
// Selector 0 picks operand 2, the first choice. The selector is compared unsigned, so a negative
// one is also out of range and gives 0. The test must come before Op, which does not check its
// position.
u32 Mux(u8* db, const u16* o, u32 n) {
  const u32 k = D(db, Op(o, 1));
  return SetD(db, Op(o, 0), k < n ? D(db, Op(o, 2 + k)) : 0), 1;
}
}  // namespace
u32 _STFS_MUX4(u8* db, const u16* o, u32) { return Mux(db, o, 4); }
u32 _STFS_MUX8(u8* db, const u16* o, u32) { return Mux(db, o, 8); }
u32 _STFS_ODD(u8* db, const u16* o, u32) { return SetB(db, Op(o, 0), D(db, Op(o, 1)) & 1), 1; }

// ---- Bit families ----
#define T5_BITFAM(SUF, TY, GET, SET)                                                               \
  u32 _STFS_NOT##SUF(u8* db, const u16* o, u32) {                                                   \
    return SET(db, Op(o, 0), static_cast<TY>(~GET(db, Op(o, 1)))), 1;                              \
  }                                                                                                 \
  u32 _STFS_AND##SUF(u8* db, const u16* o, u32) {                                                   \
    return SET(db, Op(o, 0), static_cast<TY>(GET(db, Op(o, 1)) & GET(db, Op(o, 2)))), 1;           \
  }                                                                                                 \
  u32 _STFS_OR##SUF(u8* db, const u16* o, u32) {                                                    \
    return SET(db, Op(o, 0), static_cast<TY>(GET(db, Op(o, 1)) | GET(db, Op(o, 2)))), 1;           \
  }                                                                                                 \
  u32 _STFS_XOR##SUF(u8* db, const u16* o, u32) {                                                   \
    return SET(db, Op(o, 0), static_cast<TY>(GET(db, Op(o, 1)) ^ GET(db, Op(o, 2)))), 1;           \
  }
// Each use defines the NOT, AND, OR and XOR handlers for one width. The cast matters for narrow
// types, which C++ promotes to int: ~0x0F on a u8 is 0xFFFFFFF0 until cut to 0xF0.
T5_BITFAM(MASK, u32, D, SetD)
T5_BITFAM(WORD, u16, W, SetW)
T5_BITFAM(BYTE, u8, B, SetB)
T5_BITFAM(64, u64, L, SetL)
#undef T5_BITFAM

#define T5_SHIFTFAM(SUF, TY, GET, SET)                                                             \
  u32 _STFS_ROL##SUF(u8* db, const u16* o, u32) {                                                   \
    return SET(db, Op(o, 0), Rol<TY>(GET(db, Op(o, 1)), D(db, Op(o, 2)))), 1;                      \
  }                                                                                                 \
  u32 _STFS_ROR##SUF(u8* db, const u16* o, u32) {                                                   \
    return SET(db, Op(o, 0), Ror<TY>(GET(db, Op(o, 1)), D(db, Op(o, 2)))), 1;                      \
  }                                                                                                 \
  u32 _STFS_SHL##SUF(u8* db, const u16* o, u32) {                                                   \
    return SET(db, Op(o, 0), Shl<TY>(GET(db, Op(o, 1)), D(db, Op(o, 2)))), 1;                      \
  }                                                                                                 \
  u32 _STFS_SHR##SUF(u8* db, const u16* o, u32) {                                                   \
    return SET(db, Op(o, 0), Shr<TY>(GET(db, Op(o, 1)), D(db, Op(o, 2)), UnsignedShift(db))), 1;   \
  }
T5_SHIFTFAM(, u32, D, SetD)
T5_SHIFTFAM(W, u16, W, SetW)
T5_SHIFTFAM(B, u8, B, SetB)
T5_SHIFTFAM(64, u64, L, SetL)
#undef T5_SHIFTFAM

// ---- Packing and conversion ----
u32 _STFS_LOBYTE(u8* db, const u16* o, u32) { return SetB(db, Op(o, 0), static_cast<u8>(W(db, Op(o, 1)))), 1; }
u32 _STFS_HIBYTE(u8* db, const u16* o, u32) { return SetB(db, Op(o, 0), static_cast<u8>(W(db, Op(o, 1)) >> 8)), 1; }
// The first input becomes the high byte: 0x12 and 0x34 give 0x1234.
u32 _STFS_MAKEWORD(u8* db, const u16* o, u32) {
  return SetW(db, Op(o, 0), static_cast<u16>(B(db, Op(o, 1)) * 256 + B(db, Op(o, 2)))), 1;
}
u32 _STFS_LOWORD(u8* db, const u16* o, u32) { return SetW(db, Op(o, 0), static_cast<u16>(D(db, Op(o, 1)))), 1; }
u32 _STFS_HIWORD(u8* db, const u16* o, u32) { return SetW(db, Op(o, 0), static_cast<u16>(D(db, Op(o, 1)) >> 16)), 1; }
u32 _STFS_MAKEDWORD(u8* db, const u16* o, u32) {
  // The first input becomes the high word. The product is formed unsigned, because 0xFFFF * 65536
  // does not fit a signed int.
  return SetD(db, Op(o, 0), static_cast<u32>(W(db, Op(o, 1))) * 65536u + W(db, Op(o, 2))), 1;
}
// Input 1 goes to bit 0 and input 8 to bit 7, and any nonzero byte counts as TRUE. Inputs 1 and 3
// set give 0x05.
u32 _STFS_PACK8(u8* db, const u16* o, u32) {
  u8 r = 0;
  for (u32 i = 0; i < 8; ++i)
    if (B(db, Op(o, 1 + i))) r = static_cast<u8>(r | (1u << i));
  return SetB(db, Op(o, 0), r), 1;
}
u32 _STFS_BIN_TO_BCD(u8* db, const u16* o, u32) {
  i32 x = I(db, Op(o, 1));
  u32 r = 0;
  // Peels off decimal digits from the lowest up, one per nibble: 1234 becomes 0x1234. Zero and
  // negative inputs give 0, and only the lowest eight digits fit, so 123456789 becomes 0x23456789.
  for (u32 shift = 0; x > 0 && shift < 32; shift += 4, x /= 10) r |= static_cast<u32>(x % 10) << shift;
  return SetD(db, Op(o, 0), r), 1;
}
u32 _STFS_BCD_TO_BIN(u8* db, const u16* o, u32) {
  const i32 x = I(db, Op(o, 1));
  u32 r = 0;
  if (x >= 1) {
    // Reads nibbles from the top, so 0x1234 builds 1, 12, 123, 1234. One nibble above 9 voids the
    // whole number: 0x12A4 gives 0, not a partial value.
    for (i32 shift = 28; shift >= 0; shift -= 4) {
      const u32 nib = (static_cast<u32>(x) >> shift) & 0xF;
      if (nib > 9) {
        r = 0;
        break;
      }
      r = r * 10 + nib;
    }
  }
  return SetD(db, Op(o, 0), r), 1;
}
// Operand 3 is itself the number to store, not the index of a variable, so no table is read.
u32 _STFS_COUNTOF(u8* db, const u16* o, u32) { return SetD(db, Op(o, 0), Op(o, 3)), 1; }

namespace {
// Bit count of the integer types that TESTBIT and SETBIT work on; 0 for the others.
u32 BitWidth(u16 type) {
  switch (type) {
    case T5C_BOOL: case T5C_SINT: case T5C_USINT: return 8;
    case T5C_INT: case T5C_UINT: return 16;
    case T5C_DINT: case T5C_UDINT: return 32;
    default: return 0;
  }
}
// Any width other than 8 or 16 reads the 32-bit table, so callers must rule out a BitWidth of 0
// first.
u32 GetAs(u8* db, u32 width, u32 i) { return width == 8 ? B(db, i) : width == 16 ? W(db, i) : D(db, i); }
}  // namespace

// Operands are result, type code, variable and bit number. The lock is checked up front, which is
// why PutRaw can store the result directly.
u32 _STFS_TESTBIT(u8* db, const u16* o, u32) {
  const u16 type = Op(o, 1);
  if (Locked(db, Op(o, 0), T5LOCK_8)) return 1;
  const u32 w = BitWidth(type), bit = D(db, Op(o, 3));
  // The range test comes before the shift, since shifting by the width or more is undefined. A bit
  // number out of range, or a type without bits, gives FALSE.
  const bool v = w && bit < w && ((GetAs(db, w, Op(o, 2)) >> bit) & 1);
  PutRaw<u8>(db, T5S_D8, Op(o, 0), v ? 1 : 0);
  return 1;
}
u32 _STFS_SETBIT(u8* db, const u16* o, u32) {
  const u16 type = Op(o, 1);
  const u32 res = Op(o, 0), in = Op(o, 2), bit = D(db, Op(o, 3));
  const bool on = B(db, Op(o, 4));
  const u32 w = BitWidth(type);
  if (w) {
    u32 v = GetAs(db, w, in);
    // A bit number outside the type changes nothing, so the result is then a plain copy of the
    // input.
    if (bit < w) v = on ? v | (1u << bit) : v & ~(1u << bit);
    if (w == 8) PutRaw<u8>(db, T5S_D8, res, static_cast<u8>(v));
    else if (w == 16) PutRaw<u16>(db, T5S_D16, res, static_cast<u16>(v));
    else PutRaw<u32>(db, T5S_D32, res, v);
    return 1;
  }
  // Types that are not bit-addressable, such as REAL or TIME, are copied whole. The buffer starts
  // at zero and holds the widest class of 8 bytes, so an input index outside its table stores
  // zeros.
  Cls c;
  if (ClassOf(type, &c)) {
    u8 buf[8] = {};
    if (const u8* p = At(db, c.section, c.width, in)) std::memcpy(buf, p, c.width);
    if (u8* q = At(db, c.section, c.width, res)) std::memcpy(q, buf, c.width);
  } else if (type == T5C_STRING) {
    T5VMStr_Copy(db, res, in);
  }
  return 1;
}
// Reverses the byte order of 16- and 32-bit integers: 0x1234 becomes 0x3412 and 0x12345678 becomes
// 0x78563412. The other known types are copied unchanged.
u32 _STFS_SWAB(u8* db, const u16* o, u32) {
  const u16 type = Op(o, 1);
  const u32 res = Op(o, 0), in = Op(o, 2);
  switch (type) {
    case T5C_INT: case T5C_UINT: {
      const u16 v = W(db, in);
      SetW(db, res, static_cast<u16>((v >> 8) | (v << 8)));
      break;
    }
    case T5C_DINT: case T5C_UDINT: SetD(db, res, __builtin_bswap32(D(db, in))); break;
    case T5C_BOOL: case T5C_SINT: case T5C_USINT: SetB(db, res, B(db, in)); break;
    // A REAL is moved as its raw 32 bits, so no floating-point conversion can alter it.
    case T5C_REAL: SetD(db, res, D(db, in)); break;
    case T5C_TIME: PutRaw<u32>(db, T5S_TIME, res, T(db, in)); break;
    case T5C_LINT: case T5C_LREAL: case T5C_ULINT: SetL(db, res, L(db, in)); break;
    case T5C_STRING:
      if (!Locked(db, res, T5LOCK_STRING)) T5VMStr_Copy(db, res, in);
      break;
    default: break;
  }
  return 1;
}

// Board register parameters do not exist here: every call fails and stops the VM.
u32 _STFS_REGPARGET(u8*, const u16*, u32) { return 0; }
u32 _STFS_REGPARPUT(u8*, const u16*, u32) { return 0; }

// Every handler of the table, wherever its family is built.
#define S(n, name) u32 _STFS_##name(u8*, const u16*, u32);
#include "iec/library/t5vmstf_table.inc"
#undef S

// The table starts with null entries, so a number absent from the list stays null, which
// T5VMStf_Execute treats as a failed call.
const std::array<T5StfHandler, T5STF_SLOTS> _STFS = [] {
  std::array<T5StfHandler, T5STF_SLOTS> t{};
// The list is expanded a second time, now to fill the slots, so one entry both declares a handler
// and places it. Its number must be below T5STF_SLOTS, because t[n] is not range-checked.
#define S(n, name) t[n] = _STFS_##name;
#include "iec/library/t5vmstf_table.inc"
#undef S
  return t;
}();

u32 T5VMStf_Execute(u8* db, const u16* fn) {
  const u16 n = Op(fn, 0);
  // The number comes from the code image, so it is checked against the table size before it is
  // used as an index.
  const T5StfHandler h = n < T5STF_SLOTS ? _STFS[n] : nullptr;
  if (h) {
    // `fn + 2` steps over the function number and the operand count, so the handler sees the
    // result index as operand 0.
    if (const u32 r = h(db, fn + 2, n)) return r;
    if (n == 135) return 0;  // FATALSTOP stops the VM by itself, without error 17
  }
  // Reached for an unknown number and for a handler that returned 0, such as REGPARGET; the log
  // entry carries the function number.
  T5VMLog_Push(db, 17, n, 0);
  return 0;
}
