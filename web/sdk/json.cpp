// JSON tokens written in two passes: with no buffer a writer only counts, so that
// a caller grows its buffer once and then writes. Nothing is NUL-terminated.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "web/sdk/tovia_sdk.h"

namespace {

// Copies `n` bytes of `text` when there is a buffer; logs when it does not fit.
u32 Emit(u8* buf, u32 size, const char* text, u32 n, const char* fn) {
  if (!buf) return n;
  // All or nothing: a short buffer is left untouched instead of receiving a cut token.
  if (size < n) {
    tovia_log("Internal JSON builder error: Buffer is too small! %i bytes needed! Please verify function: \"%s\"!",
              static_cast<int>(n), fn);
    return n;
  }
  std::memcpy(buf, text, n);
  return n;
}

// The 0 it returns adds nothing to a caller's running length.
u32 ParamError(const char* fn) {
  tovia_log("Internal JSON builder error: Parameter of function are invalid! Please verify parameters for function: "
            "\"%s\"!",
            fn);
  return 0;
}

// Length of a well-formed UTF-8 sequence at p (at most `left` bytes), 0 when it is not one.
u32 Utf8Length(const u8* p, u32 left) {
  const u8 c = p[0];
  u32 n;
  u32 min;
  // C0 and C1 are left out because they could only start overlong forms of ASCII.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    min = 0x10000;
  } else {
    return 0;
  }
  // Checked before the continuation bytes are read, so a sequence cut off at the end of the text
  // is not read past.
  if (left < n) return 0;
  // The mask keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07 for
  // four.
  u32 cp = c & (0x7F >> n);
  for (u32 i = 1; i < n; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (p[i] & 0x3F);
  }
  // Refuses overlong forms (E0 80 80 decodes to 0, below 0x800), values past the Unicode range and
  // the surrogates.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

}  // namespace

u32 tovia_json_put_delimiter(u8* buf, u32 size, int code) {
  static const char kDelims[] = "{:,}[]";
  // The upper bound also keeps the array's terminating NUL, at index 6, from being emitted. Code
  // 2, for example, gives a comma.
  if (code < 0 || code > 5) return ParamError("tovia_json_put_delimiter");
  return Emit(buf, size, &kDelims[code], 1, "tovia_json_put_delimiter");
}

namespace {

// The escaped text with its quotes: counted (kWrite false) or written to `out`. No
// allocation and no printf: every read answer writes a few of these an item.
template <bool kWrite>
u32 Escape(const u8* p, u32 n, u8* out) {
  static const char kHex[] = "0123456789abcdef";
  u32 k = 0;
  auto put = [&](const char* s, u32 m) {
    if constexpr (kWrite) std::memcpy(out + k, s, m);
    k += m;
  };
  auto code = [&](u8 c) {  // \u00XX
    const char e[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
    put(e, 6);
  };
  put("\"", 1);
  for (u32 i = 0; i < n; ++i) {
    const u8 c = p[i];
    switch (c) {
      // `continue` belongs to the for loop, so a handled character skips the tests below the
      // switch.
      case '\b': put("\\b", 2); continue;
      case '\t': put("\\t", 2); continue;
      case '\n': put("\\n", 2); continue;
      case '\r': put("\\r", 2); continue;
      case '"': put("\\\"", 2); continue;
      case '/': put("\\/", 2); continue;
      case '\\': put("\\\\", 2); continue;
      default: break;
    }
    if (c < 32) {
      code(c);
    } else if (c < 0x80) {
      if constexpr (kWrite) out[k] = c;
      ++k;
    } else if (const u32 m = Utf8Length(p + i, n - i)) {
      put(reinterpret_cast<const char*>(p + i), m);
      // The loop's own ++i accounts for the last byte of the sequence.
      i += m - 1;
    } else {
      // A byte that starts no UTF-8 character (a Latin-1 text): its code point, so
      // that the answer stays valid JSON a browser can parse.
      code(c);
    }
  }
  put("\"", 1);
  return k;
}

// Decimal digits of v ending at `end`; the first digit.
char* Digits(char* end, unsigned long long v) {
  do {
    *--end = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  return end;
}

}  // namespace

u32 tovia_json_put_string(u8* buf, u32 size, const char* text, i32 length) {
  if (!text) return ParamError("tovia_json_put_string");
  const u32 n = length < 0 ? static_cast<u32>(std::strlen(text)) : static_cast<u32>(length);
  const u8* p = reinterpret_cast<const u8*>(text);
  // Counted first, so that a buffer that is too small gets nothing.
  const u32 need = Escape<false>(p, n, nullptr);
  if (!buf) return need;
  // Reached only when `size` is below `need`, so Emit logs and returns the count without copying
  // the raw, unescaped text.
  if (size < need) return Emit(buf, size, text, need, "tovia_json_put_string");
  return Escape<true>(p, n, buf);
}

u32 tovia_json_put_hex_data(u8* buf, u32 size, const u8* data, i32 length, int upper) {
  if (!data) return ParamError("tovia_json_put_hex_data");
  u32 n = 0;
  // With a negative length the data ends at its first zero byte, so binary data that may hold
  // zeros needs an explicit length.
  if (length < 0) {
    while (data[n]) ++n;
  } else {
    n = static_cast<u32>(length);
  }
  // Two digits a byte plus the quotes: 0A FF with `upper` set becomes "0AFF", six bytes.
  std::string out = "\"";
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  for (u32 i = 0; i < n; ++i) {
    out.push_back(digits[data[i] >> 4]);
    out.push_back(digits[data[i] & 15]);
  }
  out.push_back('"');
  return Emit(buf, size, out.data(), static_cast<u32>(out.size()), "tovia_json_put_hex_data");
}

u32 tovia_json_put_integer(u8* buf, u32 size, i64 value, int isUnsigned) {
  char t[24];
  char* const end = t + sizeof t;
  // With `isUnsigned` the same 64 bits are read as unsigned, so -1 prints as 18446744073709551615.
  const bool minus = !isUnsigned && value < 0;
  // Negating in unsigned arithmetic keeps the smallest i64 defined: its magnitude,
  // 9223372036854775808, has no signed counterpart.
  const unsigned long long magnitude =
      minus ? 0ull - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
  char* p = Digits(end, magnitude);
  if (minus) *--p = '-';
  return Emit(buf, size, p, static_cast<u32>(end - p), "tovia_json_put_integer");
}

u32 tovia_json_put_real(u8* buf, u32 size, double value) {
  // JSON has no notation for NaN or infinity.
  if (std::isnan(value) || std::isinf(value)) return tovia_json_put_null(buf, size);
  char t[40];
  const int n = std::snprintf(t, sizeof t, "%.16g", value);
  // snprintf follows the C locale's decimal separator, which may be a comma; in JSON that would
  // split the number in two.
  for (int i = 0; i < n; ++i)
    if (t[i] == ',') t[i] = '.';
  return Emit(buf, size, t, static_cast<u32>(n), "tovia_json_put_real");
}

u32 tovia_json_put_boolean(u8* buf, u32 size, int flag) {
  return flag ? Emit(buf, size, "true", 4, "tovia_json_put_boolean") : Emit(buf, size, "false", 5, "tovia_json_put_boolean");
}

u32 tovia_json_put_null(u8* buf, u32 size) { return Emit(buf, size, "null", 4, "tovia_json_put_null"); }

u32 tovia_json_put_timestamp(u8* buf, u32 size, u32 seconds, u32 microseconds) {
  // Milliseconds since 1970, with the microseconds left over as a fraction.
  char t[40];
  char* const end = t + sizeof t;
  // The ull factor widens the product to 64 bits; in 32 bits it would wrap after about 50 days'
  // worth of seconds.
  const unsigned long long ms = seconds * 1000ull + microseconds / 1000;
  const u32 rest = microseconds % 1000;
  char* p = end;
  // The fraction always has three digits, zeros included: 1 s and 234005 us give ms = 1234 and
  // rest = 5, printed as 1234.005. Without a remainder there is no point at all.
  if (rest) {
    p -= 4;
    p[0] = '.';
    p[1] = static_cast<char>('0' + rest / 100);
    p[2] = static_cast<char>('0' + rest / 10 % 10);
    p[3] = static_cast<char>('0' + rest % 10);
  }
  // The whole part is written leftwards from the point, so the fraction has to be in place first.
  p = Digits(p, ms);
  return Emit(buf, size, p, static_cast<u32>(end - p), "tovia_json_put_timestamp");
}

u32 tovia_json_put_data_value(u8* buf, u32 size, const tovia_data_value* v) {
  if (!v) return ParamError("tovia_json_put_data_value");
  switch (v->type) {
    case TV_BOOL: return tovia_json_put_boolean(buf, size, v->v.b);
    case TV_INT32: return tovia_json_put_integer(buf, size, v->v.i32v, 0);
    case TV_UINT32: return tovia_json_put_integer(buf, size, v->v.u32v, 1);
    // 64-bit integers take the double path: they are exact up to 2^53, and from 1e16 on they
    // appear in exponent form.
    case TV_INT64: return tovia_json_put_real(buf, size, static_cast<double>(v->v.i64v));
    case TV_UINT64: return tovia_json_put_real(buf, size, static_cast<double>(v->v.u64v));
    case TV_FLOAT: return tovia_json_put_real(buf, size, v->v.f);
    case TV_DOUBLE: return tovia_json_put_real(buf, size, v->v.d);
    case TV_STRING: return v->v.s ? tovia_json_put_string(buf, size, v->v.s, -1) : tovia_json_put_null(buf, size);
    default: return tovia_json_put_null(buf, size);
  }
}

u32 tovia_json_put_key(u8* buf, u32 size, const char* key) {
  const u32 n = tovia_json_put_string(buf, size, key, -1);
  // Stops here because `size - n` would wrap around; the full length is still returned, colon
  // included.
  if (buf && size < n) return n + 1;
  return n + tovia_json_put_delimiter(buf ? buf + n : nullptr, buf ? size - n : 0, TJ_COLON);
}

u32 tovia_json_put_value(u8* buf, u32 size, const tovia_data_value* v) {
  const u32 k = tovia_json_put_key(buf, size, "value");
  // Counted before writing, so the value is written whole or not at all. For the integer 42, k is
  // 8 and n is 2, and ten bytes are needed. The key may already be in the buffer when the value
  // does not fit.
  const u32 n = tovia_json_put_data_value(nullptr, 0, v);
  if (buf && size >= k + n) tovia_json_put_data_value(buf + k, size - k, v);
  else if (buf) return ParamError("tovia_json_put_value"), k + n;
  return k + n;
}

u32 tovia_json_put_localized_strings(u8* buf, u32 size, const tovia_localized* list) {
  if (!list) return ParamError("tovia_json_put_localized_strings");
  std::string out;
  // Runs the count and write passes on a temporary of exactly the counted size, so the second pass
  // fits.
  auto str = [&](const char* s) {
    const u32 n = tovia_json_put_string(nullptr, 0, s, -1);
    std::string t(n, ' ');
    tovia_json_put_string(reinterpret_cast<u8*>(t.data()), n, s, -1);
    out += t;
  };
  // A lone text without a language becomes a plain string; otherwise the result is an object such
  // as {"en":"Hi","de":"Hallo"}. An entry with a null text ends the list, and list[1] is read only
  // once list[0] is known not to be that end.
  if (list[0].text && (!list[0].lang || !*list[0].lang) && !list[1].text) {
    str(list[0].text);
  } else {
    out = "{";
    for (const tovia_localized* p = list; p->text; ++p) {
      if (p != list) out += ",";
      str(p->lang ? p->lang : "");
      out += ":";
      str(p->text);
    }
    out += "}";
  }
  return Emit(buf, size, out.data(), static_cast<u32>(out.size()), "tovia_json_put_localized_strings");
}
