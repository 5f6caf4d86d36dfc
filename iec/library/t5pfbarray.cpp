// Array blocks of the controller table: sort, smallest, largest, fill, find and
// count over an array of any elementary type. Results are written whatever the
// lock flags; the declared element count bounds every access.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "iec/library/t5libarr.h"
#include "iec/library/t5pfbargs.h"
#include "iec/library/t5vars.h"

using namespace t5v;
using namespace t5pfb;

namespace {

// Copies the value out byte by byte, so an element may lie at an address that is not aligned for
// T.
template <typename T>
T Ld(const u8* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Order of two elements: <0, 0, >0. SINT orders as bytes 0..255.
int CmpNum(u16 type, const u8* a, const u8* b) {
  // Built on < alone, so a REAL or LREAL NaN gives 0 against every value and counts as equal in
  // order.
  auto c = [](auto x, auto y) { return x < y ? -1 : y < x ? 1 : 0; };
  switch (type) {
    case T5C_BOOL: case T5C_SINT: case T5C_USINT: return c(a[0], b[0]);
    case T5C_DINT: return c(Ld<i32>(a), Ld<i32>(b));
    case T5C_REAL: return c(Ld<float>(a), Ld<float>(b));
    case T5C_TIME: case T5C_UDINT: return c(Ld<u32>(a), Ld<u32>(b));
    case T5C_INT: return c(Ld<i16>(a), Ld<i16>(b));
    case T5C_LINT: return c(Ld<i64>(a), Ld<i64>(b));
    case T5C_LREAL: return c(Ld<double>(a), Ld<double>(b));
    case T5C_UINT: return c(Ld<u16>(a), Ld<u16>(b));
    case T5C_ULINT: return c(Ld<u64>(a), Ld<u64>(b));
    default: return 0;
  }
}
// String order: bytes over the shorter length, then the shorter first.
int CmpStr(const u8* a, const u8* b) {
  // Byte 0 is a string's room and byte 1 its length; the smaller bounds the read if the length
  // byte is too large. "AB" against "ABC" ties over two bytes, then 2 < 3 gives -1.
  const u32 la = std::min(a[1], a[0]), lb = std::min(b[1], b[0]);
  const int r = std::memcmp(a + 2, b + 2, std::min(la, lb));
  if (r) return r < 0 ? -1 : 1;
  return la < lb ? -1 : la > lb ? 1 : 0;
}
// LREAL compares by value, so 0.0 equals -0.0 and NaN matches nothing. The other types, REAL
// included, compare bit by bit.
bool EqNum(u16 type, const u8* a, const u8* b, u32 width) {
  if (type == T5C_LREAL) return Ld<double>(a) == Ld<double>(b);
  return std::memcmp(a, b, width) == 0;
}
bool EqStr(const u8* a, const u8* b) { return a[1] == b[1] && std::memcmp(a + 2, b + 2, std::min(a[1], a[0])) == 0; }
// A string assigned into an element: clipped to its maximum, ended after it.
void PutStr(u8* dst, const u8* src) {
  // With 12 characters and a room of 10, n is 10 and the ending zero goes to dst[12]; a buffer
  // therefore needs its room plus 3 bytes. dst[0] is never changed.
  const u32 n = std::min<u32>(std::min(src[1], src[0]), dst[0]);
  std::memmove(dst + 2, src + 2, n);
  dst[1] = static_cast<u8>(n);
  dst[2 + n] = 0;
}
void SetResult(u8* db, u32 index, u8 v) { PutRaw<u8>(db, T5S_D8, index, v); }
void SetIndex(u8* db, u32 index, i32 v) { PutRaw<u32>(db, T5S_D32, index, static_cast<u32>(v)); }

// Value or result variable of the array's type (string buffer for STRING).
u8* Param(u8* db, u16 type, u32 index) {
  // May return null, which callers must test before use.
  if (type == T5C_STRING) return T5VMStr_Get(db, index);
  Cls c;
  return ClassOf(type, &c) ? At(db, c.section, c.width, index) : nullptr;
}
bool KnownType(u16 type) {
  Cls c;
  return type == T5C_STRING || ClassOf(type, &c);
}

}  // namespace

// Sorts ascending in place by exchange, within one execution: n*(n-1)/2 comparisons, so 100
// elements take 4950. Type and count are the operand words themselves, not variables.
u32 ARSORT(u32 cmd, u8* db, u8*, u8*, const u16* o) {
  if (cmd != 0) return NoData(cmd);
  const u16 type = Op(o, 0);
  const u32 n = Op(o, 2);
  if (type == T5C_STRING) {
    const StrArray a = StringArray(db, Op(o, 1), n);
    SetResult(db, Op(o, 3), a.ok ? 1 : 0);
    if (!a.ok) return 0;
    // Each element moves its length, characters and ending zero; the maxima stay.
    u8 tx[260], ty[260];
    // Written as i + 1 < n because n is unsigned: n - 1 would wrap for an empty array.
    for (u32 i = 0; i + 1 < n; ++i)
      for (u32 j = i + 1; j < n; ++j) {
        u8 *x = a.At(i), *y = a.At(j);
        if (CmpStr(x, y) > 0) {
          // The 3 extra bytes are room, length and ending zero; at most 255 + 3 = 258, which fits
          // the 260-byte buffers. x must be saved before PutStr overwrites it.
          std::memcpy(tx, x, std::min(x[1], x[0]) + 3u);
          std::memcpy(ty, y, std::min(y[1], y[0]) + 3u);
          PutStr(x, ty);
          PutStr(y, tx);
        }
      }
    return 0;
  }
  const u32 w = WidthOf(type);
  u8* arr = TypedArray(db, type, Op(o, 1), n);
  // Only a type with a width can fail here; one without gets result 1 below and leaves without
  // touching data.
  if (!arr && w) {
    SetResult(db, Op(o, 3), 0);
    return 0;
  }
  SetResult(db, Op(o, 3), 1);
  if (!w || n < 2) return 0;
  // Eight bytes hold the widest elements, LINT, ULINT and LREAL.
  u8 tmp[8];
  for (u32 i = 0; i + 1 < n; ++i)
    for (u32 j = i + 1; j < n; ++j)
      if (CmpNum(type, arr + w * i, arr + w * j) > 0) {
        std::memcpy(tmp, arr + w * i, w);
        std::memcpy(arr + w * i, arr + w * j, w);
        std::memcpy(arr + w * j, tmp, w);
      }
  return 0;
}

namespace {
// Keeps the first of equal elements. There is no status operand: on failure the result variable
// just keeps its old value. A count of 0 is resolved as 1, so element 0 must still be accessible.
u32 MinMax(u8* db, const u16* o, bool max) {
  const u16 type = Op(o, 0);
  const u32 n = Op(o, 2);
  u8* res = Param(db, type, Op(o, 3));
  if (!res) return 0;
  if (type == T5C_STRING) {
    // ARMAX starts from the empty string, ARMIN from element 0.
    const StrArray a = StringArray(db, Op(o, 1), n ? n : 1);
    if (!a.ok) return 0;
    static const u8 kEmpty[3] = {0, 0, 0};
    // With a count of 0 the loop does not run: ARMAX gives the empty string, ARMIN element 0.
    const u8* best = max ? kEmpty : a.At(0);
    for (u32 k = max ? 0 : 1; k < n; ++k)
      if (max ? CmpStr(a.At(k), best) > 0 : CmpStr(a.At(k), best) < 0) best = a.At(k);
    u8 copy[260];
    std::memcpy(copy, best, std::min(best[1], best[0]) + 3u);
    PutStr(res, copy);
    return 0;
  }
  const u32 w = WidthOf(type);
  const u8* arr = TypedArray(db, type, Op(o, 1), n ? n : 1);
  if (!arr || !w) return 0;
  const u8* best = arr;
  for (u32 k = 1; k < n; ++k) {
    const int c = CmpNum(type, arr + w * k, best);
    // A NaN in element 0 therefore stays the result, while a later one is passed over.
    if (max ? c > 0 : c < 0) best = arr + w * k;  // NaN compares neither way
  }
  // memmove, as the result variable may itself be an element of the array.
  std::memmove(res, best, w);
  return 0;
}
}  // namespace

u32 ARMIN(u32 cmd, u8* db, u8*, u8*, const u16* o) { return cmd ? NoData(cmd) : MinMax(db, o, false); }
u32 ARMAX(u32 cmd, u8* db, u8*, u8*, const u16* o) { return cmd ? NoData(cmd) : MinMax(db, o, true); }

u32 ARFILL(u32 cmd, u8* db, u8*, u8*, const u16* o) {
  if (cmd != 0) return NoData(cmd);
  const u16 type = Op(o, 0);
  const u32 n = Op(o, 2);
  const u8* v = Param(db, type, Op(o, 3));
  if (type == T5C_STRING) {
    const StrArray a = StringArray(db, Op(o, 1), n);
    SetResult(db, Op(o, 4), a.ok && v ? 1 : 0);
    if (!a.ok || !v) return 0;
    // The value may be an element of the array being filled, so it is copied before the first
    // write.
    u8 copy[260];
    std::memcpy(copy, v, std::min(v[1], v[0]) + 3u);
    for (u32 k = 0; k < n; ++k) PutStr(a.At(k), copy);
    return 0;
  }
  const u32 w = WidthOf(type);
  u8* arr = w ? TypedArray(db, type, Op(o, 1), n) : nullptr;
  // An unknown type reports 1 with nothing written, as in ARSORT; this must precede the null test,
  // which would report 0.
  if (!KnownType(type)) {
    SetResult(db, Op(o, 4), 1);
    return 0;
  }
  SetResult(db, Op(o, 4), arr && v ? 1 : 0);
  if (!arr || !v) return 0;
  u8 val[8];
  std::memcpy(val, v, w);
  for (u32 k = 0; k < n; ++k) std::memcpy(arr + w * k, val, w);
  return 0;
}

namespace {
// Calls f(k) for every element from the start index equal to the value; f answers false to stop.
template <typename F>
void Matches(u8* db, const u16* o, F f) {
  const u16 type = Op(o, 0);
  const u32 n = Op(o, 2);
  const i32 start = I(db, Op(o, 4));
  const u8* v = Param(db, type, Op(o, 3));
  // The sign is tested before the cast, which would turn -1 into a huge index. On any early return
  // f is never called, so the callers keep their initial -1 or 0.
  if (!v || start < 0 || static_cast<u32>(start) >= n || !KnownType(type)) return;
  if (type == T5C_STRING) {
    const StrArray a = StringArray(db, Op(o, 1), n);
    if (!a.ok) return;
    for (u32 k = static_cast<u32>(start); k < n; ++k)
      if (EqStr(a.At(k), v) && !f(k)) return;
    return;
  }
  const u32 w = WidthOf(type);
  const u8* arr = TypedArray(db, type, Op(o, 1), n);
  if (!arr) return;
  for (u32 k = static_cast<u32>(start); k < n; ++k)
    if (EqNum(type, arr + w * k, v, w) && !f(k)) return;
}
}  // namespace

u32 ARFIND(u32 cmd, u8* db, u8*, u8*, const u16* o) {
  if (cmd != 0) return NoData(cmd);
  i32 found = -1;
  // Stops at the first match. The index counts from the array's beginning, not from the start
  // operand: 5 in {5, 7, 5} from start 1 gives 2.
  Matches(db, o, [&](u32 k) {
    found = static_cast<i32>(k);
    return false;
  });
  SetIndex(db, Op(o, 5), found);
  return 0;
}

u32 ARCOUNT(u32 cmd, u8* db, u8*, u8*, const u16* o) {
  if (cmd != 0) return NoData(cmd);
  i32 count = 0;
  // Answers true to visit every match up to the end: 5 in {5, 7, 5} counts 2 from start 0 and 1
  // from start 1.
  Matches(db, o, [&](u32) {
    ++count;
    return true;
  });
  SetIndex(db, Op(o, 5), count);
  return 0;
}
