// String and character-array blocks of the controller table. A character array
// is a USINT array followed by its element count; no access leaves it.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "iec/library/t5pfbargs.h"
#include "iec/library/t5vars.h"
#include "iec/runtime/t5vmstr.h"

using namespace t5v;
using namespace t5pfb;

namespace {

// Cuts, joins, searches, compares and converts text, held either in counted STRING variables or in
// byte arrays whose count is the next operand. A nonzero `cmd` is answered by NoData; otherwise a
// block reads its operands through `o`, does its work in one call and keeps nothing for the next.
// STRING edits such as STRINGLEFT and STRINGCONCAT ask StrLocked first and leave a locked output
// alone. Numbers become text through IntToAscii or REALTOASCII, which both end in FinishNumber.
bool StrLocked(u8* db, u32 i) { return Locked(db, i, T5LOCK_STRING); }

// The array at operand k (its count at k + 1), or null.
u8* Chars(u8* db, const u16* o, u32 k, u32* count) {
  *count = Op(o, k + 1);
  // The count is stored before the lookup, so it is set even when the result is null; callers test
  // the pointer, not the count.
  return ArrayOf(db, 1, Op(o, k), *count);
}
// Its zero-ended text, never past the count.
std::string ZText(u8* db, const u16* o, u32 k) {
  u32 n;
  const u8* a = Chars(db, o, k, &n);
  if (!a) return {};
  // An array filled to its last element has no zero; memchr then gives null and all `n` bytes are
  // the text.
  const u8* end = static_cast<const u8*>(std::memchr(a, 0, n));
  return std::string(reinterpret_cast<const char*>(a), end ? static_cast<u32>(end - a) : n);
}

}  // namespace

u32 UARRAYTOSTRING(u32 cmd, u8* db, u8*, u8*, const u16* o) {
  if (cmd) return NoData(cmd);
  u32 n;
  const u8* a = Chars(db, o, 0, &n);
  SetD(db, Op(o, 4), T5VMStr_FromD8(db, a, n, Op(o, 2), D(db, Op(o, 3))));
  return 0;
}
u32 STRINGTOUARRAY(u32 cmd, u8* db, u8*, u8*, const u16* o) {
  if (cmd) return NoData(cmd);
  u32 n;
  u8* a = Chars(db, o, 1, &n);
  SetD(db, Op(o, 3), T5VMStr_ToD8(db, Op(o, 0), a, n));
  return 0;
}
u32 DELETECHARS(u32 cmd, u8* db, u8*, u8*, const u16* o) {
  if (cmd) return NoData(cmd);
  if (!StrLocked(db, Op(o, 3))) T5VMStr_Delete(db, Op(o, 3), Op(o, 0), I(db, Op(o, 1)), I(db, Op(o, 2)));
  return 0;
}
u32 INSERTCHARS(u32 cmd, u8* db, u8*, u8*, const u16* o) {
  if (cmd) return NoData(cmd);
  if (!StrLocked(db, Op(o, 3))) T5VMStr_Insert(db, Op(o, 3), Op(o, 0), Op(o, 1), I(db, Op(o, 2)));
  return 0;
}
u32 STRINGREPLACE(u32 cmd, u8* db, u8*, u8*, const u16* o) {
  if (cmd) return NoData(cmd);
  const u32 out = Op(o, 4);
  // A locked output ends the call here, since the output doubles as the work area for the deletion
  // below.
  if (StrLocked(db, out)) return 0;
  const i32 pos = I(db, Op(o, 3));
  // The new text is read before the output is written: they may be one variable.
  const std::string repl = T5VMStr_GetText(db, Op(o, 1));
  T5VMStr_Delete(db, out, Op(o, 0), pos, I(db, Op(o, 2)));
  const std::string cut = T5VMStr_GetText(db, out);
  // Clamping keeps substr in range: a negative position inserts at the front, one past the end
  // appends. With `cut` "ADE", position 1 and new text "xy" the result is "AxyDE".
  const u32 at = pos < 0 ? 0 : std::min<u32>(static_cast<u32>(pos), static_cast<u32>(cut.size()));
  const std::string r = cut.substr(0, at) + repl + cut.substr(at);
  T5VMStr_Force(db, out, reinterpret_cast<const u8*>(r.data()), static_cast<u32>(r.size()));
  return 0;
}
u32 STRINGLEFT(u32 cmd, u8* db, u8*, u8*, const u16* o) {
  if (cmd) return NoData(cmd);
  if (!StrLocked(db, Op(o, 2))) T5VMStr_Left(db, Op(o, 2), Op(o, 0), I(db, Op(o, 1)));
  return 0;
}
u32 STRINGRIGHT(u32 cmd, u8* db, u8*, u8*, const u16* o) {
  if (cmd) return NoData(cmd);
  if (!StrLocked(db, Op(o, 2))) T5VMStr_Right(db, Op(o, 2), Op(o, 0), I(db, Op(o, 1)));
  return 0;
}
u32 STRINGMID(u32 cmd, u8* db, u8*, u8*, const u16* o) {
  if (cmd) return NoData(cmd);
  if (!StrLocked(db, Op(o, 3))) T5VMStr_Mid(db, Op(o, 3), Op(o, 0), I(db, Op(o, 2)), I(db, Op(o, 1)));
  return 0;
}
u32 STRINGFIND(u32 cmd, u8* db, u8*, u8*, const u16* o) {
  if (cmd) return NoData(cmd);
  SetD(db, Op(o, 2), T5VMStr_Find(db, Op(o, 0), Op(o, 1)));
  return 0;
}
u32 CRC16(u32 cmd, u8* db, u8*, u8*, const u16* o) {
  if (cmd) return NoData(cmd);
  SetD(db, Op(o, 1), T5VMStr_Crc16(db, Op(o, 0)));
  return 0;
}
u32 HEXTOASCII(u32 cmd, u8* db, u8*, u8*, const u16* o) {
  if (cmd) return NoData(cmd);
  if (!StrLocked(db, Op(o, 1))) T5VMStr_HtoA(db, Op(o, 1), D(db, Op(o, 0)));
  return 0;
}
u32 ASCIITOHEX(u32 cmd, u8* db, u8*, u8*, const u16* o) {
  if (cmd) return NoData(cmd);
  SetD(db, Op(o, 1), T5VMStr_AtoH(db, Op(o, 0)));
  return 0;
}
u32 CHARASCIICODE(u32 cmd, u8* db, u8*, u8*, const u16* o) {
  if (cmd) return NoData(cmd);
  SetD(db, Op(o, 2), T5VMStr_Ascii(db, Op(o, 0), I(db, Op(o, 1))));
  return 0;
}
u32 STRINGCONCAT(u32 cmd, u8* db, u8*, u8*, const u16* o) {
  if (cmd) return NoData(cmd);
  if (!StrLocked(db, Op(o, 2))) T5VMStr_Cat(db, Op(o, 2), Op(o, 0), Op(o, 1));
  return 0;
}
u32 STRINGLENA(u32 cmd, u8* db, u8*, u8*, const u16* o) {
  if (cmd) return NoData(cmd);
  SetW(db, Op(o, 2), static_cast<u16>(ZText(db, o, 0).size()));
  return 0;
}
u32 STRINGLEN(u32 cmd, u8* db, u8*, u8*, const u16* o) {
  if (cmd) return NoData(cmd);
  const u8* s = T5VMStr_Get(db, Op(o, 0));
  // Byte 0 is the room, byte 1 the current length, and the text starts at byte 2. Taking the
  // smaller keeps the scan inside the variable when the length byte exceeds the room.
  const u32 len = s ? std::min(s[1], s[0]) : 0;
  const u8* end = s ? static_cast<const u8*>(std::memchr(s + 2, 0, len)) : nullptr;
  SetW(db, Op(o, 1), static_cast<u16>(end ? end - (s + 2) : len));
  return 0;
}
u32 SETSTRING(u32 cmd, u8* db, u8*, u8*, const u16* o) {
  if (cmd) return NoData(cmd);
  u32 n;
  u8* a = Chars(db, o, 1, &n);
  u8 done = 0;
  if (a && n != 0) {
    const std::string t = T5VMStr_GetText(db, Op(o, 0));
    const u32 len = std::min<u32>(T5VMStr_GetLength(db, Op(o, 0)), n);
    // The copy is bounded by the array count and by the text really read. Elements beyond it keep
    // their old values: "ABC" into five elements changes the first three.
    std::memcpy(a, t.data(), std::min<u32>(len, static_cast<u32>(t.size())));
    done = 1;
  }
  SetB(db, Op(o, 3), done);
  return 0;
}
u32 CMPSTRINGVAR(u32 cmd, u8* db, u8*, u8*, const u16* o) {
  if (cmd) return NoData(cmd);
  u32 na, nb;
  const u8* a = Chars(db, o, 0, &na);
  const u8* b = Chars(db, o, 2, &nb);
  // The i16 cast keeps a negative INT negative, so the test below rejects it; a length of 0 makes
  // two reachable arrays equal.
  const i32 n = static_cast<i16>(W(db, Op(o, 4)));
  // A length beyond either array cannot be compared: not equal.
  const bool eq = a && b && n >= 0 && static_cast<u32>(n) <= na && static_cast<u32>(n) <= nb &&
                  std::memcmp(a, b, static_cast<u32>(n)) == 0;
  SetB(db, Op(o, 5), eq);
  return 0;
}
// The constant counts by its current length.
u32 CMPSTRINGCONST(u32 cmd, u8* db, u8*, u8*, const u16* o) {
  if (cmd) return NoData(cmd);
  const std::string a = ZText(db, o, 0);
  const u8* s = T5VMStr_Get(db, Op(o, 2));
  const std::string c = s ? std::string(reinterpret_cast<const char*>(s + 2), std::min(s[1], s[0])) : std::string();
  SetB(db, Op(o, 3), a == c);
  return 0;
}
u32 ASCIITOINT(u32 cmd, u8* db, u8*, u8*, const u16* o) {
  if (cmd) return NoData(cmd);
  // strtol skips leading blanks and stops at the first character that cannot belong to the number,
  // so "12ab" gives 12 and text without a number gives 0. The cast keeps the low 16 bits: "70000"
  // becomes 4464.
  SetW(db, Op(o, 2), static_cast<u16>(std::strtol(ZText(db, o, 0).c_str(), nullptr, 10)));
  return 0;
}
u32 ASCIITODINT(u32 cmd, u8* db, u8*, u8*, const u16* o) {
  if (cmd) return NoData(cmd);
  SetD(db, Op(o, 2), static_cast<u32>(std::strtol(ZText(db, o, 0).c_str(), nullptr, 10)));
  return 0;
}
u32 ASCIITOREAL(u32 cmd, u8* db, u8*, u8*, const u16* o) {
  if (cmd) return NoData(cmd);
  SetF(db, Op(o, 2), static_cast<float>(std::strtod(ZText(db, o, 0).c_str(), nullptr)));
  return 0;
}

namespace {

// Width and decimals of the number blocks; the text is built at any length and
// stored within the array.
constexpr i32 kMaxField = 255;

std::string Printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Printf(const char* fmt, ...) {
  va_list ap, aq;
  va_start(ap, fmt);
  // The measuring pass uses up `ap`, so the writing pass needs its own copy.
  va_copy(aq, ap);
  const int n = std::vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  std::string s(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) std::vsnprintf(s.data(), s.size() + 1, fmt, aq);
  va_end(aq);
  return s;
}

// Steps after the digits: pad with zeros, drop a leading "0" that is one too many,
// then store (zero-fill: `width` characters; else at most `width`) and an ending zero.
void FinishNumber(u8* db, const u16* o, std::string text, i32 width, bool zeroFill) {
  if (zeroFill && static_cast<i32>(text.size()) <= width) text.insert(0, static_cast<size_t>(width) - text.size(), '0');
  // "0.25" at width 3 is one character too long and becomes ".25".
  if (static_cast<i32>(text.size()) == width + 1 && text[0] == '0') text.erase(0, 1);
  // Taken before the cut below, so the flag tells whether the number fitted `width`; the size of
  // the array plays no part in it.
  const bool fits = static_cast<i32>(text.size()) <= width;
  std::string stored = text.substr(0, static_cast<size_t>(std::max(width, 0)));
  if (zeroFill) stored.resize(static_cast<size_t>(std::max(width, 0)), '0');
  u32 n;
  if (u8* a = Chars(db, o, 1, &n)) {
    const u32 k = std::min<u32>(static_cast<u32>(stored.size()), n);
    std::memcpy(a, stored.data(), k);
    // A text that fills the array gets no ending zero; ZText reads such an array by its count.
    if (k < n) a[k] = 0;
  }
  SetB(db, Op(o, 6), fits);
}

// Reads operand k as a signed INT and limits it to 0..255, so -1 becomes 0 and 300 becomes 255.
i32 Field(u8* db, const u16* o, u32 k) {
  const i32 v = static_cast<i16>(W(db, Op(o, k)));
  return std::clamp(v, 0, kMaxField);
}

u32 IntToAscii(u8* db, const u16* o, i32 value) {
  const i32 d = Field(db, o, 3), width = Field(db, o, 4);
  std::string t = std::to_string(value);
  const i32 k = static_cast<i32>(t.size());
  if (d != 0) {
    // With d = 2, 1234 becomes "12.34". When there are no more digits than decimals, zeros fill
    // the gap: 5 with d = 3 becomes "0.005".
    if (d < k) t.insert(t.size() - static_cast<size_t>(d), ".");
    else t = "0." + std::string(static_cast<size_t>(d - k), '0') + t;
  }
  FinishNumber(db, o, t, width, B(db, Op(o, 5)) != 0);
  return 0;
}

}  // namespace

u32 INTTOASCII(u32 cmd, u8* db, u8*, u8*, const u16* o) {
  return cmd ? NoData(cmd) : IntToAscii(db, o, static_cast<i16>(W(db, Op(o, 0))));
}
u32 DINTTOASCII(u32 cmd, u8* db, u8*, u8*, const u16* o) { return cmd ? NoData(cmd) : IntToAscii(db, o, I(db, Op(o, 0))); }
u32 REALTOASCII(u32 cmd, u8* db, u8*, u8*, const u16* o) {
  if (cmd) return NoData(cmd);
  const i32 d = Field(db, o, 3), width = Field(db, o, 4);
  const bool zf = B(db, Op(o, 5)) != 0;
  const double v = F(db, Op(o, 0));
  // Without zero fill, printf pads with blanks on the left: 3.14159 with two decimals at width 6
  // gets two blanks before "3.14". With it the text stays bare, because FinishNumber puts the
  // zeros where blanks would stand.
  FinishNumber(db, o, zf ? Printf("%.*f", d, v) : Printf("%*.*f", width, d, v), width, zf);
  return 0;
}
