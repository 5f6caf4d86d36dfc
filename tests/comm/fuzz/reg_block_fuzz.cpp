// libFuzzer target: register names, formats and lengths of the register pages.
// Input: three texts separated by NUL bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "comm/http/http_server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  const size_t a = in.find('\0');
  const size_t b = a == std::string::npos ? std::string::npos : in.find('\0', a + 1);
  const std::string reg = in.substr(0, a);
  const std::string fmt = a == std::string::npos ? "" : in.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
  const std::string len = b == std::string::npos ? "" : in.substr(b + 1);
  const RegBlock r = MakeRegBlock(reg.c_str(), fmt.c_str(), len.c_str());
  // A valid block is whole bytes on a word boundary, or one bit.
  if (r.bits > 1 && (r.address % 16 || r.bits % 8)) __builtin_trap();
  if ((r.bits == 0) != (r.address == 0)) __builtin_trap();
  return 0;
}
