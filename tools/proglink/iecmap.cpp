/*
 * Turns the bytes of item 0 into a list of variables, and variable values into bytes and back into
 * text. IecMap_Parse walks the map and yields type codes; IecType_Kind turns a code into a storage
 * width, on which IecVar_Bytes bases its range check and byte count. IecVar_Text goes the other
 * way and takes its width from the bytes it is given. Functions given a type code look only at its
 * low seven bits.
 */
#include "tools/proglink/iecmap.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdint>

namespace proglink {

namespace {

// A read past the end gives 0 instead of failing, so the parser meets a cut-off map as a zero
// count or a zero record size and stops there.
uint32_t Get16(const Bytes& b, size_t at) { return at + 2 <= b.size() ? b[at] | (b[at + 1] << 8) : 0; }
uint32_t Get32(const Bytes& b, size_t at) { return at + 4 <= b.size() ? Get16(b, at) | Get16(b, at + 2) << 16 : 0; }

constexpr size_t kItemHead = 16;      // kind, "XTI", code length, 0
constexpr size_t kMapOffsetWord = 16; // header word of the variable map's offset
constexpr uint16_t kHasSymbol = 0x1;

}  // namespace

bool IecMap_Parse(const Bytes& item0, std::vector<IecVar>* vars, size_t* used) {
  vars->clear();
  size_t scratch = 0;
  // The caller's *used is set even when the result is false: first to the 16-byte head, then to
  // the whole code image, and on success to the part the map was read from.
  size_t& end = used ? *used : scratch;
  end = std::min<size_t>(item0.size(), kItemHead);
  if (item0.size() < kItemHead || Get16(item0, 0) != 74 || std::memcmp(&item0[4], "XTI", 4) != 0) return false;
  const uint32_t codeLen = Get32(item0, 8);
  if (codeLen > item0.size() - kItemHead) return false;
  const Bytes code(item0.begin() + kItemHead, item0.begin() + static_cast<long>(kItemHead + codeLen));
  // A map that cannot be read depends on the whole code image.
  end = kItemHead + codeLen;
  const uint32_t map = Get32(code, 4 * kMapOffsetWord);
  if (map == 0 || map + 16 > code.size()) return false;
  const uint32_t count = Get16(code, map + 4);
  size_t p = map + Get16(code, map);
  for (uint32_t n = 0; n < count; ++n) {
    const uint32_t size = Get16(code, p);
    if (size == 0) break;
    // A record has at least its 16 fixed bytes, which also keeps p moving forward. Variables
    // gathered before a bad record stay in *vars, so check the result first.
    if (size < 16 || p + size > code.size()) return false;
    IecVar v;
    v.type = static_cast<uint16_t>(Get16(code, p + 2));
    v.index = static_cast<uint16_t>(Get16(code, p + 4));
    v.maxLen = static_cast<uint16_t>(Get16(code, p + 8));
    if (Get16(code, p + 14) & kHasSymbol) {
      const char* s = reinterpret_cast<const char*>(&code[p + 16]);
      // The name may fill the record without a terminating zero, so the record bounds it: size 24
      // leaves at most 8 characters.
      v.name.assign(s, strnlen(s, size - 16));
      vars->push_back(v);
    }
    p += size;
  }
  // A kept map is verified against the controller by this head alone, so it must cover all that
  // the walk looked at, including the size word at p that may have ended it. With the map at 200
  // and p ending at 300 in a 1000-byte image, it is 16 + max(68, 216, 302) = 318.
  end = kItemHead + std::max<size_t>({4 * kMapOffsetWord + 4, map + 16, std::min<size_t>(p + 2, code.size())});
  return true;
}

const char* IecType_Name(uint16_t type) {
  switch (type & 0x7F) {
    case 1: return "BOOL"; case 2: return "DINT"; case 3: return "REAL"; case 4: return "TIME";
    case 5: return "STRING"; case 10: return "SINT"; case 11: return "INT"; case 12: return "LINT";
    case 13: return "LREAL"; case 14: return "USINT"; case 15: return "UINT"; case 16: return "UDINT";
    case 17: return "ULINT"; default: return "";
  }
}

uint16_t IecType_Code(const std::string& upperName) {
  for (uint16_t t : {1, 2, 3, 4, 5, 10, 11, 12, 13, 14, 15, 16, 17})
    if (upperName == IecType_Name(t)) return t;
  // The names that share a type's storage and print like it.
  if (upperName == "BYTE") return 14;
  if (upperName == "WORD") return 15;
  if (upperName == "DWORD") return 16;
  if (upperName == "LWORD") return 17;
  return 0;
}

// Kinds 0 to 3 are the base-2 logarithm of the width in bytes, so 1 << kind gives the size; STRING
// and TIME fall outside that rule.
int IecType_Kind(uint16_t type) {
  switch (type & 0x7F) {
    case 1: case 10: case 14: return 0;
    case 11: case 15: return 1;
    case 2: case 3: case 16: return 2;
    case 12: case 13: case 17: return 3;
    case 5: return 4;
    case 4: return 5;
    default: return -1;
  }
}

bool IecVar_NameRef(const std::string& ref, std::string* name) {
  if (ref.size() <= 4 || strncasecmp(ref.c_str(), "IEC:", 4) != 0) return false;
  const std::string tail = ref.substr(4);
  std::string upper = tail;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  if (tail.find(':') != std::string::npos || !(std::isalpha(static_cast<unsigned char>(tail[0])) || tail[0] == '_') ||
      IecType_Code(upper) || upper == "BOOL")
    return false;
  *name = tail;
  return true;
}

bool IecVar_Bytes(uint16_t type, const std::string& text, Bytes* out, std::string* error) {
  const int kind = IecType_Kind(type);
  out->clear();
  if (kind < 0 || kind == 4) {
    *error = std::string("a ") + (kind == 4 ? "STRING" : "variable of an unknown type") + " takes no number";
    return false;
  }
  char* end = nullptr;
  // The strto functions report overflow through errno but do not reset it, so an older error would
  // make a good number fail.
  errno = 0;
  uint64_t raw = 0;
  const uint16_t t = type & 0x7F;
  if (t == 3 || t == 13) {
    const double d = std::strtod(text.c_str(), &end);
    if (text.empty() || *end || errno) return *error = "\"" + text + "\" is not a number", false;
    if (t == 3) {
      const float f = static_cast<float>(d);
      uint32_t b;
      std::memcpy(&b, &f, 4);
      raw = b;
    } else {
      std::memcpy(&raw, &d, 8);
    }
  } else {
    const bool isSigned = t == 2 || t == 4 || t == 10 || t == 11 || t == 12;
    // BOOL is checked as one bit though it is stored in a byte. INT has kind 1, so 8 << 1 gives 16
    // bits.
    const int bits = t == 1 ? 1 : (kind == 5 ? 32 : 8 << kind);
    if (isSigned) {
      const long long v = std::strtoll(text.c_str(), &end, 0);
      const long long lo = bits == 64 ? INT64_MIN : -(1ll << (bits - 1)), hi = bits == 64 ? INT64_MAX : (1ll << (bits - 1)) - 1;
      if (text.empty() || *end || errno || v < lo || v > hi)
        return *error = "\"" + text + "\" is not a whole number " + std::to_string(lo) + ".." + std::to_string(hi), false;
      raw = static_cast<uint64_t>(v);
    } else if (t == 1 && (text == "TRUE" || text == "FALSE")) {
      raw = text == "TRUE";  // a BOOL is printed so: it is taken so
    } else {
      const uint64_t hi = bits == 64 ? UINT64_MAX : (1ull << bits) - 1;
      const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
      if (text.empty() || text[0] == '-' || *end || errno || v > hi)
        return *error = "\"" + text + "\" is not " + (t == 1 ? "TRUE, FALSE, 1 or 0" : "a whole number 0.." + std::to_string(hi)), false;
      raw = v;
    }
  }
  const int bytes = kind == 5 ? 4 : 1 << kind;
  // Low byte first: 300 as an INT becomes 2C 01 in hex, and -2 becomes FE FF.
  for (int i = 0; i < bytes; ++i) out->push_back(static_cast<uint8_t>(raw >> (8 * i)));
  return true;
}

std::string IecVar_Text(uint16_t type, const Bytes& value) {
  uint64_t v = 0;
  for (size_t i = 0; i < value.size() && i < 8; ++i) v |= static_cast<uint64_t>(value[i]) << (8 * i);
  const int bits = 8 * static_cast<int>(value.size() < 8 ? value.size() : 8);
  char buf[64];
  switch (type & 0x7F) {
    case 5: {
      std::string s;
      for (uint8_t c : value) {
        if (c == 0) break;
        s += static_cast<char>(c);
      }
      return s;
    }
    case 3: {
      if (value.size() < 4) return "?";
      float f;
      const uint32_t b = static_cast<uint32_t>(v);
      std::memcpy(&f, &b, 4);
      std::snprintf(buf, sizeof buf, "%.9g", static_cast<double>(f));
      return buf;
    }
    case 13: {
      if (value.size() < 8) return "?";
      double d;
      std::memcpy(&d, &v, 8);
      std::snprintf(buf, sizeof buf, "%.17g", d);
      return buf;
    }
    case 1: return (v & 1) ? "1" : "0";
    case 2: case 4: case 10: case 11: case 12:
      if (bits == 0) return "?";
      // Shifting the value's top bit up to bit 63 and back spreads the sign: INT bytes FE FF move
      // 48 bits each way and print as -2. Without bytes the shift would be 64, which is undefined,
      // hence the check before it.
      std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(v << (64 - bits)) >> (64 - bits));
      return buf;
    default:
      std::snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(v));
      return buf;
  }
}

}  // namespace proglink
