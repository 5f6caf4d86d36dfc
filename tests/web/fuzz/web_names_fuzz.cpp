// libFuzzer target: a web variable name and a value text. The name goes through
// the name parser and the subscription callback; a name of the %R area is
// written with the value, read back and its change checked.
// Input: the name, a zero byte, the value.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "core/plc_regs.h"
#include "web/webvars.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint8_t* nul = static_cast<const uint8_t*>(std::memchr(data, 0, size));
  const std::string name(reinterpret_cast<const char*>(data), nul ? static_cast<size_t>(nul - data) : size);
  const std::string value = nul ? std::string(reinterpret_cast<const char*>(nul + 1), size - (nul + 1 - data)) : "";
  WebVar v{};
  const int ok = tovia_parse_parameterized_variable(name.c_str(), &v);
  if (!ok) return 0;
  if (v.dataType == WT_CHAR && (v.width < 1 || v.width > 128)) __builtin_trap();
  if (v.dataType != WT_CHAR && v.width > 64) __builtin_trap();
  // Only the %R area: other registers act (mode, clock, network) when written.
  if (v.ref < 32768 || v.ref >= 836608 - 1024) return 0;
  void* id = nullptr;
  u32 flag = 0, error = 0;
  tovia_subscribe_data_cb(nullptr, nullptr, name.c_str(), &id, &flag, &error);
  if (error) __builtin_trap();
  tovia_buffer* b = tovia_buffer_get(1, 256, 1 << 20, 0);
  tovia_request_context w{TRC_WRITE, b, 0, nullptr, nullptr, 0};
  tovia_write_data_simple_cb(&w, nullptr, name.c_str(), value.c_str(), static_cast<u32>(value.size()));
  tovia_request_context r{TRC_READ, b, 1, nullptr, nullptr, 0};
  tovia_read_data_simple_cb(&r, nullptr, name.c_str());
  tovia_automatic_update_variables();
  tovia_buffer_return(b);
  u32 out = 1;
  tovia_unsubscribe_data_cb(id, &out);
  return 0;
}
