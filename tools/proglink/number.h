// The numbers a command line gives: whole, decimal or 0x, in a range.
#pragma once
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

namespace proglink {

inline bool Number(const std::string& text, long long lo, long long hi, long long* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(text.c_str(), &end, 0);
  if (*end || errno || v < lo || v > hi) return false;
  *out = v;
  return true;
}

}  // namespace proglink
