// The numbers a command line gives: whole, decimal (a sign allowed) or 0x, in a range.
// A leading 0 is decimal, never octal: "010" is ten, as a user typing it means.
#pragma once
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

namespace proglink {

inline bool Number(const std::string& text, long long lo, long long hi, long long* out) {
  size_t at = text.size() > 0 && text[0] == '-' ? 1 : 0;
  const bool hex = text.compare(at, 2, "0x") == 0 || text.compare(at, 2, "0X") == 0;
  if (hex) at += 2;
  if (at >= text.size()) return false;
  for (size_t i = at; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (!(hex ? std::isxdigit(c) : std::isdigit(c))) return false;
  }
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(text.c_str(), &end, hex ? 16 : 10);
  if (*end || errno || v < lo || v > hi) return false;
  *out = v;
  return true;
}

}  // namespace proglink
