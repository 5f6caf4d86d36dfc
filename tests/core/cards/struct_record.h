// Opcode 248 instructions for the tests: a structured record written or read.
#pragma once
#include <string>
#include <vector>

#include "core/types.h"

namespace structrec {

// Text as instruction words, two characters a word, low byte first, with its end.
inline std::vector<u16> Words(const std::string& s) {
  std::vector<u16> w((s.size() + 2) / 2, 0);
  for (size_t i = 0; i < s.size(); ++i) w[i / 2] |= static_cast<u16>(static_cast<u8>(s[i]) << (8 * (i % 2)));
  return w;
}

// 248: sub-code (76 read, 77 write), channel 0, mode; read: data, status, restart
// bit; write: values per line, file mode, data, status; then the field count, the
// name (inline behind the fields), the length, the record size and the fields
// (name offset, element count, name length and type), their names behind them.
struct Field {
  std::string name;
  u16 count;
  u8 type;
};
inline std::vector<u16> Record(u16 sub, u8 mode, u32 data, u32 status, u32 third, const std::vector<Field>& fields,
                        u16 bytes, const std::string& file) {
  std::vector<u16> w(20 + 4 * fields.size(), 0);
  w[0] = 248;
  w[1] = sub;
  w[5] = mode;
  auto put32 = [&](size_t i, u32 v) {
    w[i] = static_cast<u16>(v);
    w[i + 1] = static_cast<u16>(v >> 16);
  };
  if (sub == 76) {
    put32(6, data);
    put32(8, status);
    put32(10, third);
  } else {
    w[6] = 0;
    w[7] = static_cast<u16>(third);  // file mode
    put32(8, data);
    put32(10, status);
  }
  put32(12, static_cast<u32>(fields.size()));
  for (size_t k = 0; k < fields.size(); ++k) {
    const std::vector<u16> n = Words(fields[k].name);
    put32(20 + 4 * k, fields[k].name.empty() ? 0 : static_cast<u32>(2 * w.size()));
    w[22 + 4 * k] = fields[k].count;
    w[23 + 4 * k] = static_cast<u16>(fields[k].name.size() | fields[k].type << 8);
    if (!fields[k].name.empty()) w.insert(w.end(), n.begin(), n.end());
  }
  const std::vector<u16> n = Words(file);
  put32(14, static_cast<u32>(n.size()));
  put32(16, static_cast<u32>(2 * w.size()));
  w.insert(w.end(), n.begin(), n.end());
  w[18] = static_cast<u16>(2 * w.size());
  w[19] = bytes;
  return w;
}

}  // namespace structrec
