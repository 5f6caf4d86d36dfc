// Saturating and widening arithmetic of the PID loops.
#pragma once
#include "core/types.h"

// Signed 32-bit a + b, a - b, a x b: on overflow *r is 0x7FFFFFFF or 0x80000000 (by
// the true result's sign) and 1 is returned, else 0.
int adds32_limited(i32* r, i32 a, i32 b);
int subs32_limited(i32* r, i32 a, i32 b);
int muls32_limited(i32* r, i32 a, i32 b);
// Unsigned a + b; returns the carry.
u32 addu32(u32* r, u32 a, u32 b);
// 32 x 32 -> 64-bit products (the leading underscores of the usual names are reserved).
i64 MULSQ(i32 a, i32 b);
u64 MULUQ(u32 a, u32 b);
// Unsigned 64-bit product; returns 1 when it does not fit in 64 bits (then *r saturates).
int mulu64(u64* r, u64 a, u64 b);
// 64-bit value times a signed 16-bit gain (saturating to 64 bits).
i64 mul_int64_by_int16(i64 a, i16 gain);

// Value forms of the signed helpers.
inline i32 SatAdd(i32 a, i32 b) {
  i32 r;
  adds32_limited(&r, a, b);
  return r;
}
inline i32 SatSub(i32 a, i32 b) {
  i32 r;
  subs32_limited(&r, a, b);
  return r;
}
inline i32 SatMul(i32 a, i32 b) {
  i32 r;
  muls32_limited(&r, a, b);
  return r;
}
inline i32 Sat32(i64 v) {
  return v > 0x7FFFFFFF ? 0x7FFFFFFF : v < -0x7FFFFFFF - 1 ? static_cast<i32>(0x80000000u) : static_cast<i32>(v);
}
