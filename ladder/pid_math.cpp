/*
 * Computes in 64 bits or with overflow checks, then clamps the result or reports that it did not
 * fit.
 */
#include "ladder/pid_math.h"

namespace {
int Store(i32* r, i64 t) {
  *r = Sat32(t);
  // Widened back for the comparison, so this is 1 exactly when Sat32 changed the value.
  return *r != t;
}
}  // namespace

int adds32_limited(i32* r, i32 a, i32 b) { return Store(r, static_cast<i64>(a) + b); }
int subs32_limited(i32* r, i32 a, i32 b) { return Store(r, static_cast<i64>(a) - b); }
int muls32_limited(i32* r, i32 a, i32 b) { return Store(r, static_cast<i64>(a) * b); }

u32 addu32(u32* r, u32 a, u32 b) {
  *r = a + b;
  // A wrapped sum is below either operand: 0xFFFFFFFF + 2 gives 1, so the carry is 1.
  return *r < a ? 1 : 0;
}

i64 MULSQ(i32 a, i32 b) { return static_cast<i64>(a) * b; }
u64 MULUQ(u32 a, u32 b) { return static_cast<u64>(a) * b; }

int mulu64(u64* r, u64 a, u64 b) {
  u64 p;
  if (__builtin_mul_overflow(a, b, &p)) {
    *r = ~0ull;
    return 1;
  }
  *r = p;
  return 0;
}

i64 mul_int64_by_int16(i64 a, i16 gain) {
  i64 p;
  if (!__builtin_mul_overflow(a, static_cast<i64>(gain), &p)) return p;
  // Past the range: the bound on the product's side.
  return (a < 0) != (gain < 0) ? -0x7FFFFFFFFFFFFFFFll - 1 : 0x7FFFFFFFFFFFFFFFll;
}
