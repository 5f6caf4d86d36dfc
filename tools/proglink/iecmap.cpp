#include "tools/proglink/iecmap.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

namespace proglink {

namespace {

uint32_t Get16(const Bytes& b, size_t at) { return at + 2 <= b.size() ? b[at] | (b[at + 1] << 8) : 0; }
uint32_t Get32(const Bytes& b, size_t at) { return at + 4 <= b.size() ? Get16(b, at) | Get16(b, at + 2) << 16 : 0; }

constexpr size_t kItemHead = 16;      // kind, "XTI", code length, 0
constexpr size_t kMapOffsetWord = 16; // header word of the variable map's offset
constexpr uint16_t kHasSymbol = 0x1;

}  // namespace

bool IecMap_Parse(const Bytes& item0, std::vector<IecVar>* vars) {
  vars->clear();
  if (item0.size() < kItemHead || Get16(item0, 0) != 74 || std::memcmp(&item0[4], "XTI", 4) != 0) return false;
  const uint32_t codeLen = Get32(item0, 8);
  if (codeLen > item0.size() - kItemHead) return false;
  const Bytes code(item0.begin() + kItemHead, item0.begin() + static_cast<long>(kItemHead + codeLen));
  const uint32_t map = Get32(code, 4 * kMapOffsetWord);
  if (map == 0 || map + 16 > code.size()) return false;
  const uint32_t count = Get16(code, map + 4);
  size_t p = map + Get16(code, map);
  for (uint32_t n = 0; n < count; ++n) {
    const uint32_t size = Get16(code, p);
    if (size == 0) break;
    if (size < 16 || p + size > code.size()) return false;
    IecVar v;
    v.type = static_cast<uint16_t>(Get16(code, p + 2));
    v.index = static_cast<uint16_t>(Get16(code, p + 4));
    v.maxLen = static_cast<uint16_t>(Get16(code, p + 8));
    if (Get16(code, p + 14) & kHasSymbol) {
      const char* s = reinterpret_cast<const char*>(&code[p + 16]);
      v.name.assign(s, strnlen(s, size - 16));
      vars->push_back(v);
    }
    p += size;
  }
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
      std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(v << (64 - bits)) >> (64 - bits));
      return buf;
    default:
      std::snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(v));
      return buf;
  }
}

}  // namespace proglink
