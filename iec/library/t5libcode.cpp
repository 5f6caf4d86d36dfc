/*
 * Finds numbered entries in the code image and evaluates signals stored as eight-byte pairs of
 * time and value. Offset 0 stands for "no entry" throughout. T5LibCode_Signal comes first: the
 * count and offset it hands out are what the evaluating functions index with.
 */
#include "iec/library/t5libcode.h"

#include <cstring>

u32 T5LibCode_Count(const T5CodeImage& c, u32 slot) {
  const u32 list = T5VMCode_ExtSlot(c, slot, 0);
  return list ? T5VMCode_U16(c, list + 2) : 0;
}

u32 T5LibCode_Numbered(const T5CodeImage& c, u32 slot, u32 n) {
  const u32 list = T5VMCode_ExtSlot(c, slot, 0);
  if (!list || n == 0 || n > T5VMCode_U16(c, list + 2)) return 0;
  // The offsets follow the count: entry 1 is read at list + 4, entry 3 at list + 12.
  const u32 off = T5VMCode_U32(c, list + 4 * n);
  return off < c.size ? off : 0;
}

bool T5LibCode_Signal(const T5CodeImage& c, u32 n, u32* points, u32* first) {
  const u32 sig = T5LibCode_Numbered(c, 16, n);
  if (!sig) return false;
  const u64 count = T5VMCode_U32(c, sig);
  // Summed in 64 bits: with 0x20000000 points, 8 * count would wrap to 0 in 32 bits and pass.
  if (u64{sig} + 4 + 8 * count > c.size) return false;
  *points = static_cast<u32>(count);
  *first = sig + 4;
  return true;
}

namespace {
u32 Time(const T5CodeImage& c, u32 first, u32 k) { return T5VMCode_U32(c, first + 8 * k); }
float Value(const T5CodeImage& c, u32 first, u32 k) {
  const u32 bits = T5VMCode_U32(c, first + 8 * k + 4);
  float v;
  std::memcpy(&v, &bits, 4);
  return v;
}
}  // namespace

u32 T5LibCode_SignalEnd(const T5CodeImage& c, u32 points, u32 first) {
  return points ? Time(c, first, points - 1) : 0;
}

float T5LibCode_SignalAt(const T5CodeImage& c, u32 points, u32 first, u32 t) {
  if (points == 0) return 0.0f;
  if (points == 1 || t <= Time(c, first, 0)) return Value(c, first, 0);
  // The last point whose successor lies beyond t (or the last point).
  u32 k = 0;
  while (k + 1 < points && Time(c, first, k + 1) <= t) ++k;
  if (Time(c, first, k) == t) {
    while (k + 1 < points && Time(c, first, k + 1) == t) ++k;
    return Value(c, first, k);
  }
  if (k + 1 >= points) return Value(c, first, points - 1);
  const i64 span = static_cast<i64>(Time(c, first, k + 1)) - Time(c, first, k);
  if (span <= 0) return Value(c, first, k);
  const float a = Value(c, first, k), b = Value(c, first, k + 1);
  // Between (100, 2.0) and (200, 4.0), t = 150 gives 2 + 50 * 2 / 100 = 3.0.
  return a + static_cast<float>(t - Time(c, first, k)) * (b - a) / static_cast<float>(span);
}
