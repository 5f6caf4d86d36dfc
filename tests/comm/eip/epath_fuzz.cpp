// Fuzz target: `Epath_Parse` over a path of the input's length, and the same
// bytes as a connected explicit request through `Conn_Put_Data`.
#include <cstdint>
#include <cstring>

#include "comm/enet/cip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  EpathResult r;
  if (Epath_Parse(data, &r, static_cast<u32>(size)) == 0 && r.appCount > 3) __builtin_trap();
  static ConnectionInst c;
  c = ConnectionInst{};
  c.state = 3;
  static u8 reply[CIP_REPLY_MAX];
  const u32 n = Conn_Put_Data(&c, nullptr, 0, data, static_cast<u32>(size), reply);
  if (n < 4 || n > CIP_REPLY_MAX) __builtin_trap();
  return 0;
}
