#include "iec/runtime/t5vmstr.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "iec/runtime/t5standin.h"
#include "iec/runtime/t5vm.h"

namespace {

// Assigns text cut to the capacity, with its length and NUL.
void Assign(u8* s, const u8* chars, u32 len) {
  if (!s) return;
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
  return std::string(reinterpret_cast<const char*>(s + 2), std::min(s[1], s[0]));
}

u32 Clip(i32 p, u32 len) { return p < 0 ? 0 : std::min<u32>(static_cast<u32>(p), len); }

}  // namespace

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

u8 T5VMStr_Ascii(u8* db, u32 index, i32 pos) {
  const std::string t = Text(db, index);
  return pos < 0 || static_cast<u32>(pos) >= t.size() ? 0 : static_cast<u8>(t[pos]);
}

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
  const u32 room = T5VMStr_GetMaxLength(db, a) - static_cast<u32>(x.size());
  Assign(T5VMStr_Get(db, d), x.substr(0, at) + Text(db, b).substr(0, room) + x.substr(at));
}

void T5VMStr_Delete(u8* db, u32 d, u32 a, i32 p, i32 n) {
  const std::string x = Text(db, a);
  const u32 at = Clip(p, static_cast<u32>(x.size()));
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

u32 T5VMStr_Find(u8* db, u32 a, u32 b) {
  const std::string x = Text(db, a), y = Text(db, b);
  if (y.empty() || y.size() > x.size()) return 0;
  const size_t at = x.find(y);
  return at == std::string::npos ? 0 : static_cast<u32>(at + 1);
}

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
  if (T5VMStr_GetMaxLength(db, index) < 8) return T5VMStr_Empty(db, index);
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08X", value);
  std::string t = buf;
  while (t.size() > 2 && t.compare(0, 2, "00") == 0) t.erase(0, 2);
  Assign(T5VMStr_Get(db, index), t);
}

u16 T5VMStr_Crc16(u8* db, u32 index) {
  u16 crc = 0xFFFF;
  for (char c : Text(db, index)) {
    crc ^= static_cast<u8>(c);
    for (int i = 0; i < 8; ++i) crc = (crc & 1) ? static_cast<u16>((crc >> 1) ^ 0xA001) : static_cast<u16>(crc >> 1);
  }
  return crc;
}
