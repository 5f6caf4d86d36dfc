/*
 * Implements the string operations of the runtime on buffers laid out as capacity, length,
 * characters and NUL. An index is resolved by T5VMStr_Get. Most operations read their sources
 * through Text, which makes a std::string copy, build the result there and store it through
 * Assign, which cuts it to the destination's capacity. Because of the copies, a destination may
 * also be one of the sources. A missing string reads as empty and swallows writes, so callers need
 * no check of their own.
 */
#include "iec/runtime/t5vmstr.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <string>

#include "iec/runtime/t5kernel.h"
#include "iec/runtime/t5vm.h"

namespace {

// Assigns text cut to the capacity, with its length and NUL.
void Assign(u8* s, const u8* chars, u32 len) {
  if (!s) return;
  // The capacity byte s[0] is only read, so a buffer must have it set beforehand and own capacity
  // + 3 bytes. With capacity 5, eight characters are cut to 5 and the NUL lands at s[7], the last
  // byte.
  const u32 n = std::min<u32>(len, s[0]);
  std::memmove(s + 2, chars, n);
  s[1] = static_cast<u8>(n);
  s[2 + n] = 0;
}
void Assign(u8* s, const std::string& t) { Assign(s, reinterpret_cast<const u8*>(t.data()), static_cast<u32>(t.size())); }

// The text of a string (empty for a missing one); the length is kept within the capacity.
std::string Text(u8* db, u32 i) {
  const u8* s = T5VMStr_Get(db, i);
  if (!s) return {};
  // Taking the smaller of the two bytes keeps a damaged length from reading past the buffer.
  return std::string(reinterpret_cast<const char*>(s + 2), std::min(s[1], s[0]));
}

// Brings a position into 0..len: with len 4, -3 gives 0 and 10 gives 4. The callers rely on it
// because std::string::substr throws for a start beyond the size.
u32 Clip(i32 p, u32 len) { return p < 0 ? 0 : std::min<u32>(static_cast<u32>(p), len); }

}  // namespace

// The entry count is at offset 14 of the section record, and each entry of the table is a 4-byte
// reference.
u8* T5VMStr_Get(u8* db, u32 index) {
  if (index >= T5_Get16(T5VM_Rec(db, T5S_STRPTR) + 14)) return nullptr;
  return T5VM_Ref(db, T5_Get32(T5VM_Section(db, T5S_STRPTR) + 4 * index));
}

void T5VMStr_Force(u8* db, u32 index, const u8* chars, u32 len) { Assign(T5VMStr_Get(db, index), chars, len); }
void T5VMStr_AscForceC(u8* db, u32 index, const char* text) { Assign(T5VMStr_Get(db, index), text ? text : ""); }
void T5VMStr_Copy(u8* db, u32 d, u32 s) { Assign(T5VMStr_Get(db, d), Text(db, s)); }
void T5VMStr_Empty(u8* db, u32 index) { Assign(T5VMStr_Get(db, index), ""); }
void T5VMStr_Char(u8* db, u32 index, u8 code) { Assign(T5VMStr_Get(db, index), &code, 1); }
u32 T5VMStr_GetLength(u8* db, u32 index) { return static_cast<u32>(Text(db, index).size()); }
u32 T5VMStr_GetMaxLength(u8* db, u32 index) {
  const u8* s = T5VMStr_Get(db, index);
  return s ? s[0] : 0;
}
const char* T5VMStr_GetText(u8* db, u32 index) {
  const u8* s = T5VMStr_Get(db, index);
  return s ? reinterpret_cast<const char*>(s + 2) : "";
}
u32 T5VMStr_IsEmpty(u8* db, u32 index) { return T5VMStr_GetLength(db, index) == 0; }

// Positions count from 0; a position outside the text gives 0.
u8 T5VMStr_Ascii(u8* db, u32 index, i32 pos) {
  const std::string t = Text(db, index);
  return pos < 0 || static_cast<u32>(pos) >= t.size() ? 0 : static_cast<u8>(t[pos]);
}

// Bytes compare as unsigned, so codes above 127 sort after ASCII. When one text begins with the
// other, the longer is greater: "AB" against "ABC" gives -1.
i32 T5VMStr_Compare(u8* db, u32 a, u32 b) {
  const std::string x = Text(db, a), y = Text(db, b);
  for (size_t i = 0; i < std::min(x.size(), y.size()); ++i)
    if (x[i] != y[i]) return static_cast<u8>(x[i]) - static_cast<u8>(y[i]);
  return x.size() > y.size() ? 1 : x.size() < y.size() ? -1 : 0;
}

void T5VMStr_Cat(u8* db, u32 d, u32 a, u32 b) { Assign(T5VMStr_Get(db, d), Text(db, a) + Text(db, b)); }

void T5VMStr_Insert(u8* db, u32 d, u32 a, u32 b, i32 p) {
  const std::string x = Text(db, a);
  const u32 at = Clip(p, static_cast<u32>(x.size()));
  // The inserted text is cut to the room left in string a, not in d, so the tail of a survives:
  // with capacity 10 and 8 characters in a, only 2 characters of b go in. Text never exceeds the
  // capacity, so the subtraction cannot wrap.
  const u32 room = T5VMStr_GetMaxLength(db, a) - static_cast<u32>(x.size());
  Assign(T5VMStr_Get(db, d), x.substr(0, at) + Text(db, b).substr(0, room) + x.substr(at));
}

void T5VMStr_Delete(u8* db, u32 d, u32 a, i32 p, i32 n) {
  const std::string x = Text(db, a);
  const u32 at = Clip(p, static_cast<u32>(x.size()));
  // The count is limited to what follows the position: "ABCDE" with p = 1 and n = 2 gives "ADE",
  // and a negative count deletes nothing.
  const u32 cut = n < 0 ? 0 : std::min<u32>(static_cast<u32>(n), static_cast<u32>(x.size()) - at);
  Assign(T5VMStr_Get(db, d), x.substr(0, at) + x.substr(at + cut));
}

void T5VMStr_Mid(u8* db, u32 d, u32 a, i32 p, i32 n) {
  const std::string x = Text(db, a);
  Assign(T5VMStr_Get(db, d), n < 0 ? std::string() : x.substr(Clip(p, static_cast<u32>(x.size())), static_cast<u32>(n)));
}

void T5VMStr_Left(u8* db, u32 d, u32 a, i32 n) {
  Assign(T5VMStr_Get(db, d), n < 0 ? std::string() : Text(db, a).substr(0, static_cast<u32>(n)));
}

void T5VMStr_Right(u8* db, u32 d, u32 a, i32 n) {
  const std::string x = Text(db, a);
  const size_t k = n < 0 ? 0 : std::min<size_t>(static_cast<u32>(n), x.size());
  Assign(T5VMStr_Get(db, d), x.substr(x.size() - k));
}

// The answer counts from 1, leaving 0 for not found: "CD" in "ABCD" gives 3. An empty search text
// also gives 0.
u32 T5VMStr_Find(u8* db, u32 a, u32 b) {
  const std::string x = Text(db, a), y = Text(db, b);
  if (y.empty() || y.size() > x.size()) return 0;
  const size_t at = x.find(y);
  return at == std::string::npos ? 0 : static_cast<u32>(at + 1);
}

// Reads up to the first character that is no hex digit, without skipping blanks. Beyond eight
// digits the upper ones are shifted out: "123456789" gives 0x23456789.
u32 T5VMStr_AtoH(u8* db, u32 index) {
  u32 v = 0;
  for (char c : Text(db, index)) {
    const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (d < 0) break;
    v = v << 4 | static_cast<u32>(d);
  }
  return v;
}

void T5VMStr_HtoA(u8* db, u32 index, u32 value) {
  // All eight digits must fit, even for a small value. Afterwards leading "00" pairs are dropped,
  // so an even number of digits stays: 0x1A2 becomes "01A2" and 0 becomes "00".
  if (T5VMStr_GetMaxLength(db, index) < 8) return T5VMStr_Empty(db, index);
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08X", value);
  std::string t = buf;
  while (t.size() > 2 && t.compare(0, 2, "00") == 0) t.erase(0, 2);
  Assign(T5VMStr_Get(db, index), t);
}

// Bitwise CRC-16, low bit first, over the characters only; the capacity and length bytes are not
// part of it.
u16 T5VMStr_Crc16(u8* db, u32 index) {
  u16 crc = 0xFFFF;
  for (char c : Text(db, index)) {
    crc ^= static_cast<u8>(c);
    for (int i = 0; i < 8; ++i) crc = (crc & 1) ? static_cast<u16>((crc >> 1) ^ 0xA001) : static_cast<u16>(crc >> 1);
  }
  return crc;
}

namespace {

u32 Literal(const u8* lit, u32 avail, u8* out) {
  if (!lit || avail < 2) return 0;
  // The length is limited to the characters that lie within avail: 8 bytes hold the length word
  // and at most 3 characters.
  u32 n = std::min<u32>(lit[0], (avail - 2) / 2);
  for (u32 i = 0; i < n; ++i) out[i] = lit[2 + 2 * i];
  return n;
}

u32 Blanks(const std::string& t) {
  u32 i = 0;
  while (i < t.size() && (t[i] == ' ' || t[i] == '\t')) ++i;
  return i;
}

// Gives the last two decimal digits with a leading zero: 7 becomes "07" and 2024 becomes "24".
std::string Two(u32 v) {
  char b[3] = {static_cast<char>('0' + v % 100 / 10), static_cast<char>('0' + v % 10), 0};
  return b;
}

std::string Stars(u32 n) { return std::string(n, '*'); }

template <typename T>
T Read(const void* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

u32 FromArray(u8* db, const u8* array, u32 size, u32 index, u32 count, u32 width) {
  u8* s = T5VMStr_Get(db, index);
  if (!s || !array) return 0;
  // Whole elements only: a capacity of 10 takes two 4-byte elements and the string's length
  // becomes 8.
  const u32 n = std::min({count, size, static_cast<u32>(s[0]) / width});
  Assign(s, array, n * width);
  return n;
}

u32 ToArray(u8* db, u32 index, u8* array, u32 count, u32 width) {
  const std::string t = Text(db, index);
  if (!array) return 0;
  // An incomplete last element is left out: 7 characters give three 2-byte elements. Array
  // elements past the answer keep their values.
  const u32 n = std::min(static_cast<u32>(t.size()) / width, count);
  std::memcpy(array, t.data(), n * width);
  return n;
}

}  // namespace

void T5VMStr_AscForce(u8* buffer, const char* chars, u32 len) {
  Assign(buffer, reinterpret_cast<const u8*>(chars ? chars : ""), chars ? len : 0);
}

void T5VMStr_CopyPtr(u8* dst, const u8* src) {
  if (!src) return Assign(dst, "");
  Assign(dst, src + 2, std::min(src[1], src[0]));
}

void T5VMStr_DBForce(u8* db, u32 index, const u8* literal, u32 avail) {
  T5VMStr_DBForcePtr(T5VMStr_Get(db, index), literal, avail);
}

void T5VMStr_DBForcePtr(u8* buffer, const u8* literal, u32 avail) {
  // The length of a literal is one byte, so 255 characters are the most that Literal can write
  // here.
  u8 chars[255];
  Assign(buffer, chars, Literal(literal, avail, chars));
}

i32 T5VMStr_NICmp(const char* a, const char* b, u32 n) {
  for (u32 i = 0; i < n; ++i) {
    const u8 x = static_cast<u8>(std::toupper(static_cast<u8>(a[i])));
    const u8 y = static_cast<u8>(std::toupper(static_cast<u8>(b[i])));
    // The mask makes the answer positive for either order, "A" against "B" giving 255, so it tells
    // equal from different but not which text comes first.
    if (x != y) return (x - y) & 0xFF;
    if (x == 0) break;
  }
  return 0;
}

i32 T5VMStr_ICmp(const char* a, const char* b) { return T5VMStr_NICmp(a, b, 0xFFFFFFFFu); }

u32 T5VMStr_AtoUL(u8* db, u32 index) {
  const std::string t = Text(db, index);
  u32 v = 0;
  for (u32 i = Blanks(t); i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) v = v * 10 + static_cast<u32>(t[i] - '0');
  return v;
}

// Takes an optional minus and digits, no blanks. The sum is unsigned so that overflow wraps
// instead of being undefined, and negating it there also yields the smallest i64 correctly.
i64 T5VMStr_SZtoLINT(const char* text) {
  if (!text) return 0;
  const bool neg = *text == '-';
  if (neg) ++text;
  u64 v = 0;
  for (; *text >= '0' && *text <= '9'; ++text) v = v * 10 + static_cast<u64>(*text - '0');
  return static_cast<i64>(neg ? 0 - v : v);
}

i64 T5VMStr_AtoLINT(u8* db, u32 index) {
  const std::string t = Text(db, index);
  return T5VMStr_SZtoLINT(t.c_str() + Blanks(t));
}

i32 T5VMStr_AtoI(u8* db, u32 index) {
  const long v = std::strtol(Text(db, index).c_str(), nullptr, 10);
  // A long may be wider than 32 bits, so the value is limited before it is narrowed: "3000000000"
  // gives 2147483647.
  return static_cast<i32>(std::clamp<long>(v, INT32_MIN, INT32_MAX));
}
float T5VMStr_AtoF(u8* db, u32 index) { return static_cast<float>(std::strtod(Text(db, index).c_str(), nullptr)); }
double T5VMStr_AtoD(u8* db, u32 index) { return std::strtod(Text(db, index).c_str(), nullptr); }

// The longest value, -9223372036854775808, takes 20 characters and the NUL.
void T5VMStr_LINTtoSZ(char* buf, i64 value) { std::snprintf(buf, 21, "%lld", static_cast<long long>(value)); }
void T5VMStr_UtoSZ(char* buf, u32 value) { std::snprintf(buf, 11, "%u", value); }

void T5VMStr_ItoA(u8* db, u32 index, i32 value) { Assign(T5VMStr_Get(db, index), std::to_string(value)); }
// The time is printed as signed, so 0xFFFFFFFF ms becomes "-1".
void T5VMStr_TmrtoA(u8* db, u32 index, u32 ms) { Assign(T5VMStr_Get(db, index), std::to_string(static_cast<i32>(ms))); }
void T5VMStr_UtoA(u8* db, u32 index, u32 value) { Assign(T5VMStr_Get(db, index), std::to_string(value)); }
void T5VMStr_LINTtoA(u8* db, u32 index, i64 value) { Assign(T5VMStr_Get(db, index), std::to_string(value)); }

void T5VMStr_FtoA(u8* db, u32 index, float value) {
  char b[64];
  std::snprintf(b, sizeof b, "%g", static_cast<double>(value));
  Assign(T5VMStr_Get(db, index), b);
}

void T5VMStr_DtoA(u8* db, u32 index, double value) {
  // The longest %g result, such as -1.23457e+100, has 13 characters, so 15 bytes suffice.
  char b[15];
  std::snprintf(b, sizeof b, "%g", value);
  Assign(T5VMStr_Get(db, index), b);
}

void T5VMStr_BootoA(u8* db, u32 index, bool value) { Assign(T5VMStr_Get(db, index), value ? "1" : "0"); }

u32 T5VMStr_FromD8(u8* db, const u8* a, u32 size, u32 index, u32 count) { return FromArray(db, a, size, index, count, 1); }
u32 T5VMStr_FromD16(u8* db, const u8* a, u32 size, u32 index, u32 count) { return FromArray(db, a, size, index, count, 2); }
u32 T5VMStr_FromD32(u8* db, const u8* a, u32 size, u32 index, u32 count) { return FromArray(db, a, size, index, count, 4); }
u32 T5VMStr_ToD8(u8* db, u32 index, u8* a, u32 count) { return ToArray(db, index, a, count, 1); }
u32 T5VMStr_ToD16(u8* db, u32 index, u8* a, u32 count) { return ToArray(db, index, a, count, 2); }
u32 T5VMStr_ToD32(u8* db, u32 index, u8* a, u32 count) { return ToArray(db, index, a, count, 4); }

void T5VMStr_DateFmt(u8* db, u32 index, const char* format, u32 date, u32 timeMs) {
  u8* s = T5VMStr_Get(db, index);
  if (!s) return;
  const u32 max = s[0];
  const u32 year = date >> 16, month = (date >> 8) & 0xFF, day = date & 0xFF;
  std::string out;
  for (const char* f = format ? format : ""; *f && out.size() < max; ++f) {
    // A code is replaced only while at least two characters still fit; otherwise its '%' is copied
    // as plain text. The capacity thus never cuts a two-digit number in half.
    const bool code = f[0] == '%' && std::isalpha(static_cast<u8>(f[1])) && out.size() + 1 < max && out.size() <= 253;
    if (!code) {
      out += *f;
      continue;
    }
    ++f;
    switch (*f) {
      case 'H': out += Two(timeMs / 3600000); break;
      case 'M': out += Two(timeMs / 60000 % 60); break;
      case 'S': out += Two(timeMs / 1000 % 60); break;
      case 'd': out += Two(day); break;
      case 'm': out += Two(month); break;
      case 'y': out += Two(year); break;
      case 'Y':
        // The four-digit year falls back to two digits when fewer than 4 characters are left.
        out += max - out.size() >= 4 ? Two(year / 100) + Two(year) : Two(year);
        break;
      default:
        out += '%';
        out += *f;
        break;
    }
  }
  Assign(s, out);
}

u32 T5VMStr_NumToStr(u8* db, u32 index, u32 type, const void* value, i32 width, i32 decimals) {
  u8* s = T5VMStr_Get(db, index);
  if (!s || !value) return 0;
  const u32 max = s[0];
  const bool left = width < 0;
  // Negated in 64 bits because the smallest i32 has no positive counterpart in 32 bits.
  const u64 w = width < 0 ? 0ull - static_cast<i64>(width) : static_cast<u64>(width);
  const u32 d = decimals > 0 ? static_cast<u32>(decimals) : 0;
  // A field wider than the string, or more than width + 2 decimals, fills the whole capacity with
  // stars. Width 0 therefore allows at most 2 decimals.
  if (w > max || d > w + 2) {
    Assign(s, Stars(max));
    return 0;
  }
  const u32 field = w ? static_cast<u32>(w) : max;
  std::string t;
  double real = 0;
  bool isReal = false, bad = false;
  switch (type) {
    case 1: t = Read<u8>(value) ? "1" : "0"; break;
    case 10: case 14: t = std::to_string(Read<u8>(value)); break;
    case 11: t = std::to_string(Read<i16>(value)); break;
    case 15: t = std::to_string(Read<u16>(value)); break;
    case 2: t = std::to_string(Read<i32>(value)); break;
    case 16: case 4: t = std::to_string(Read<u32>(value)); break;
    case 12: case 17: t = std::to_string(Read<i64>(value)); break;
    case 3: {
      const float f = Read<float>(value);
      isReal = true;
      real = f;
      // The integer part is limited to the DINT range and a NaN counts as 0. For -0.5 truncation
      // loses the sign, hence the explicit "-0" below.
      const double tr = std::isnan(f) ? 0 : std::trunc(static_cast<double>(f));
      t = std::to_string(static_cast<i32>(std::clamp(tr, -2147483648.0, 2147483647.0)));
      if (f < 0 && f > -1) t = "-0";
      break;
    }
    case 13: {
      real = Read<double>(value);
      isReal = true;
      if (!std::isfinite(real) || std::fabs(real) >= 1e255) {
        bad = true;
        break;
      }
      char b[64];
      std::snprintf(b, sizeof b, "%g", std::trunc(real));
      t = b;
      if (real < 0 && real > -1) t = "-0";
      break;
    }
    default: bad = true; break;
  }
  if (bad) {
    Assign(s, Stars(field));
    return 0;
  }
  if (d > 0) {
    t += '.';
    // Decimals are cut, not rounded: 2.75 with one decimal gives "2.7". Integer types get zeros.
    double frac = isReal && std::isfinite(real) ? std::fabs(real) - std::trunc(std::fabs(real)) : 0;
    for (u32 i = 0; i < d; ++i) {
      frac *= 10;
      const int digit = std::clamp(static_cast<int>(frac), 0, 9);
      t += static_cast<char>('0' + digit);
      frac -= digit;
    }
  }
  if (t.size() > field) {
    Assign(s, Stars(field));
    return 0;
  }
  if (w > t.size()) t = left ? t + std::string(w - t.size(), ' ') : std::string(w - t.size(), ' ') + t;
  Assign(s, t);
  return 1;
}
