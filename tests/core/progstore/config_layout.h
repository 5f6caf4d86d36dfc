// Where each block of a "config.pgm" image lies: the test's own reading of the
// stored layout, so that tests can cut or damage one block of a real file.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace config_layout {

struct Span {
  std::string name;  // as the console names the block
  size_t at;         // first byte of the block (its header)
  size_t end;        // one past its last byte
  size_t payload;    // first payload byte
};

inline uint32_t Le32(const std::vector<uint8_t>& f, size_t at) {
  return f[at] | f[at + 1] << 8 | f[at + 2] << 16 | static_cast<uint32_t>(f[at + 3]) << 24;
}

// The blocks of a whole file in file order; empty when the file is not whole.
inline std::vector<Span> Blocks(const std::vector<uint8_t>& f) {
  std::vector<Span> out;
  size_t at = 0;
  auto block = [&](const char* name) {
    if (at + 8 > f.size()) return false;
    const size_t end = at + 8 + Le32(f, at + 4);
    out.push_back({name, at, end, at + 8});
    at = end;
    return end <= f.size();
  };
  if (!block("I/O configuration") || !block("network configuration")) return {};
  if (at + 4 > f.size()) return {};
  const size_t security = at + 4 + (f[at] | f[at + 1] << 8);
  out.push_back({"security", at, security, at + 4});
  at = security;
  if (!block("screens")) return {};
  if (at + 520 > f.size()) return {};
  const size_t bitmaps = at + 520 + Le32(f, at + 516);
  out.push_back({"bitmaps", at, bitmaps, at});
  at = bitmaps;
  for (const char* name : {"strings", "text tables", "fonts", "protocol drivers", "SMS", "data log",
                           "flash parameters", "report", "recipe", "second CAN port", "audio", "login", "MQTT",
                           "retain variables"})
    if (!block(name)) return {};
  if (at != f.size()) return {};
  return out;
}

inline const Span* Find(const std::vector<Span>& blocks, const std::string& name) {
  for (const Span& s : blocks)
    if (s.name == name) return &s;
  return nullptr;
}

}  // namespace config_layout
