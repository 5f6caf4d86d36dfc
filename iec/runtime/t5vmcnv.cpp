// Type conversions: one numeric rule set for the interpreter, binary copies and text forms.
#include "iec/runtime/t5vmcnv.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "iec/library/t5vars.h"
#include "iec/runtime/t5vmstr.h"

namespace {

// A source value as read by its type.
struct Val {
  // Tells which one of s, u and f holds the value; Read fills just that member, so test kind
  // before using any of them.
  enum Kind { S, U, F } kind = U;
  i64 s = 0;
  u64 u = 0;
  double f = 0;
};

// Widens the stored value to 64 bits or double. The memcpy calls allow any alignment of p. SINT
// shares the unsigned byte path, so 0xFF reads as 255. Types without a case, STRING among them,
// return false and leave v untouched.
bool Read(const void* p, u16 type, Val* v) {
  switch (type) {
    case T5C_BOOL: case T5C_SINT: case T5C_USINT: { u8 x; std::memcpy(&x, p, 1); v->kind = Val::U; v->u = x; return true; }
    case T5C_INT: { i16 x; std::memcpy(&x, p, 2); v->kind = Val::S; v->s = x; return true; }
    case T5C_UINT: { u16 x; std::memcpy(&x, p, 2); v->kind = Val::U; v->u = x; return true; }
    case T5C_DINT: { i32 x; std::memcpy(&x, p, 4); v->kind = Val::S; v->s = x; return true; }
    case T5C_TIME: case T5C_UDINT: { u32 x; std::memcpy(&x, p, 4); v->kind = Val::U; v->u = x; return true; }
    case T5C_LINT: { i64 x; std::memcpy(&x, p, 8); v->kind = Val::S; v->s = x; return true; }
    case T5C_ULINT: { u64 x; std::memcpy(&x, p, 8); v->kind = Val::U; v->u = x; return true; }
    case T5C_REAL: { float x; std::memcpy(&x, p, 4); v->kind = Val::F; v->f = x; return true; }
    case T5C_LREAL: { double x; std::memcpy(&x, p, 8); v->kind = Val::F; v->f = x; return true; }
    default: return false;
  }
}

// Gives the integer as a 64-bit pattern: -1 becomes all ones, so a later narrowing cast keeps the
// right low bytes. It has no meaning for kind F, where u stays 0; callers handle reals first.
u64 Bits(const Val& v) { return v.kind == Val::S ? static_cast<u64>(v.s) : v.u; }

// Truncation toward zero, clamped to [lo, hi]; NaN gives 0.
double Clamp(double x, double lo, double hi) {
  // NaN must go first: it fails both comparisons below and would reach the caller's integer cast,
  // which is undefined for it.
  if (std::isnan(x)) return 0;
  x = std::trunc(x);
  return x < lo ? lo : (x > hi ? hi : x);
}

// Integers wrap to the target width while reals are truncated and clamped first. A DINT of -5
// written to UINT gives 65531, but a REAL of -5.0 gives 0.
bool Write(void* p, u16 type, const Val& v) {
  auto put = [p](auto x) { std::memcpy(p, &x, sizeof x); };
  const bool real = v.kind == Val::F;
  switch (type) {
    // Reals are compared before any truncation, so 0.5 gives 1.
    case T5C_BOOL: put(static_cast<u8>(real ? v.f != 0 : Bits(v) != 0)); return true;
    case T5C_DINT: case T5C_INT: {
      // INT shares the 32-bit clamp and then keeps the low 16 bits, so 70000.0 is stored as 4464,
      // not 32767.
      const i64 x = real ? static_cast<i64>(Clamp(v.f, -2147483648.0, 2147483647.0)) : static_cast<i64>(Bits(v));
      if (type == T5C_DINT) put(static_cast<u32>(x));
      else put(static_cast<u16>(x));
      return true;
    }
    case T5C_TIME: case T5C_UDINT: case T5C_SINT: case T5C_USINT: case T5C_UINT: {
      const u64 x = real ? static_cast<u64>(Clamp(v.f, 0.0, 4294967295.0)) : Bits(v);
      if (type == T5C_UINT) put(static_cast<u16>(x));
      else if (type == T5C_SINT || type == T5C_USINT) put(static_cast<u8>(x));
      else put(static_cast<u32>(x));
      return true;
    }
    // The 64-bit clamps keep the conversion defined for values beyond the range.
    case T5C_LINT: put(real ? static_cast<i64>(Clamp(v.f, -9223372036854775808.0, 9223372036854774784.0))
                            : static_cast<i64>(Bits(v))); return true;
    // The upper bound is 2^64 - 2048, the largest double below 2^64. The exact integer maximum
    // would round up to 2^64 and overflow the cast.
    case T5C_ULINT: put(real ? static_cast<u64>(Clamp(v.f, 0.0, 18446744073709549568.0)) : Bits(v)); return true;
    case T5C_REAL: put(static_cast<float>(real ? v.f : v.kind == Val::S ? static_cast<double>(v.s) : static_cast<double>(v.u))); return true;
    case T5C_LREAL: put(real ? v.f : v.kind == Val::S ? static_cast<double>(v.s) : static_cast<double>(v.u)); return true;
    default: return false;
  }
}

// strtol of a 32-bit runtime: saturated at the 32-bit range.
i32 Atoi(const char* t) {
  // Parsing stops at the first character that is not a digit, so "12ab" gives 12 and text without
  // a leading number gives 0.
  const long long v = std::strtoll(t, nullptr, 10);
  return static_cast<i32>(v < INT32_MIN ? INT32_MIN : v > INT32_MAX ? INT32_MAX : v);
}
u32 Atoul(const char* t) {
  const long long v = std::strtoll(t, nullptr, 10);
  // Negative text keeps its 32-bit pattern: "-1" gives 4294967295.
  if (v < 0) return static_cast<u32>(Atoi(t));
  return static_cast<u32>(v > static_cast<long long>(UINT32_MAX) ? UINT32_MAX : v);
}

// Address of a variable of `type` at `index`, null outside its table or for STRING.
u8* VarAt(u8* db, u16 type, u32 index) {
  t5v::Cls c;
  return t5v::ClassOf(type, &c) ? t5v::At(db, c.section, c.width, index) : nullptr;
}

void ToString(u8* db, u32 dst, u16 type, const void* p) {
  char buf[T5CNV_TEXT];
  buf[0] = 0;
  Val v;
  if (!Read(p, type, &v)) return;
  switch (type) {
    case T5C_BOOL: std::snprintf(buf, sizeof buf, "%d", v.u ? 1 : 0); break;
    // %g keeps six significant digits, so 1234567.0 becomes 1.23457e+06.
    case T5C_REAL: case T5C_LREAL: std::snprintf(buf, sizeof buf, "%g", v.f); break;
    case T5C_LINT: case T5C_ULINT: std::snprintf(buf, sizeof buf, "%" PRId64, static_cast<i64>(Bits(v))); break;
    default:
      if (v.kind == Val::S) std::snprintf(buf, sizeof buf, "%" PRId64, v.s);
      else std::snprintf(buf, sizeof buf, "%" PRIu64, v.u);
      break;
  }
  T5VMStr_AscForceC(db, dst, buf);
}

}  // namespace

// Null pointers are accepted, which lets T5VMCnv_Convert pass the result of VarAt for the
// destination unchecked.
void T5VMCnv_ConvBin(void* dst, const void* src, u16 dt, u16 st) {
  Val v;
  if (!dst || !src || !Read(src, st, &v)) return;
  // Copies the byte as it is; going through Write would turn a stored 2 into 1.
  if (dt == T5C_BOOL && st == T5C_BOOL) {
    std::memcpy(dst, src, 1);
    return;
  }
  Write(dst, dt, v);
}

// The operands are destination index, source index, destination type and source type. Text sources
// are parsed here, text destinations go to ToString, and the rest goes through T5VMCnv_ConvBin.
void T5VMCnv_Convert(u8* db, const u16* o) {
  const u16 d = t5v::Op(o, 0), s = t5v::Op(o, 1), dt = t5v::Op(o, 2), st = t5v::Op(o, 3);
  if (st == T5C_STRING) {
    const char* t = T5VMStr_GetText(db, s);
    // Must precede the VarAt lookup, which returns null for STRING and would end the conversion.
    if (dt == T5C_STRING) return T5VMStr_Copy(db, d, s);
    u8* p = VarAt(db, dt, d);
    if (!p) return;
    switch (dt) {
      // The length decides, not the content: the text "0" gives 1 here, while T5VMCnv_SZToNumPtr
      // parses it and gives 0.
      case T5C_BOOL: *p = T5VMStr_GetLength(db, s) ? 1 : 0; break;
      // Atoul reaches the upper half of the range; TIME takes the default branch and stops at
      // 2147483647.
      case T5C_UDINT: { const u32 x = Atoul(t); std::memcpy(p, &x, 4); break; }
      case T5C_LINT: case T5C_ULINT: { const i64 x = std::strtoll(t, nullptr, 10); std::memcpy(p, &x, 8); break; }
      case T5C_REAL: { const float x = std::strtof(t, nullptr); std::memcpy(p, &x, 4); break; }
      case T5C_LREAL: { const double x = std::strtod(t, nullptr); std::memcpy(p, &x, 8); break; }
      // Saturates at 32 bits, then wraps to the target width: "70000" into INT gives 4464.
      default: {
        Val v;
        v.kind = Val::S;
        v.s = Atoi(t);
        Write(p, dt, v);
        break;
      }
    }
    return;
  }
  const u8* p = VarAt(db, st, s);
  if (!p) return;
  if (dt == T5C_STRING) return ToString(db, d, st, p);
  T5VMCnv_ConvBin(VarAt(db, dt, d), p, dt, st);
}

// Integers up to 32 bits all parse through Atoi and keep the low bytes, so "300" into USINT gives
// 44.
void T5VMCnv_SZToNumPtr(void* dst, u16 type, const char* text) {
  if (!dst || !text) return;
  auto put = [dst](auto x) { std::memcpy(dst, &x, sizeof x); };
  switch (type) {
    case T5C_BOOL: put(static_cast<u8>(Atoi(text) != 0)); break;
    case T5C_DINT: case T5C_TIME: case T5C_UDINT: put(static_cast<u32>(Atoi(text))); break;
    case T5C_SINT: case T5C_USINT: put(static_cast<u8>(Atoi(text))); break;
    case T5C_INT: case T5C_UINT: put(static_cast<u16>(Atoi(text))); break;
    case T5C_REAL: put(static_cast<float>(std::strtod(text, nullptr))); break;
    case T5C_LREAL: put(std::strtod(text, nullptr)); break;
    case T5C_LINT: case T5C_ULINT: put(static_cast<i64>(std::strtoll(text, nullptr, 10))); break;
    default: break;
  }
}

void T5VMCnv_SZToNum(u8* db, u16 type, u32 index, const char* text) {
  // STRING has no address from VarAt, so it is handled first; an index outside the table yields
  // null, which T5VMCnv_SZToNumPtr ignores.
  if (type == T5C_STRING) return T5VMStr_AscForceC(db, index, text);
  T5VMCnv_SZToNumPtr(VarAt(db, type, index), type, text);
}

// buf must hold at least T5CNV_TEXT bytes. It is emptied first, so a null value or unreadable type
// leaves an empty text.
void T5VMCnv_NumToSZPtr(const void* value, u16 type, char* buf) {
  buf[0] = 0;
  Val v;
  if (!value || !Read(value, type, &v)) return;
  switch (type) {
    case T5C_REAL: case T5C_LREAL: std::snprintf(buf, T5CNV_TEXT, "%g", v.f); break;
    case T5C_LINT: case T5C_ULINT: std::snprintf(buf, T5CNV_TEXT, "%" PRId64, static_cast<i64>(Bits(v))); break;
    default:
      if (v.kind == Val::S) std::snprintf(buf, T5CNV_TEXT, "%" PRId64, v.s);
      else std::snprintf(buf, T5CNV_TEXT, "%" PRIu64, v.u);
      break;
  }
}

void T5VMCnv_NumToSZ(u8* db, u16 type, u32 index, char* buf) {
  if (type == T5C_STRING) {
    buf[0] = 0;
    return;
  }
  const u8* p = VarAt(db, type, index);
  if (!p) {
    buf[0] = 0;
    return;
  }
  T5VMCnv_NumToSZPtr(p, type, buf);
}
