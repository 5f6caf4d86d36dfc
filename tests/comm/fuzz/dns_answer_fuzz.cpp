// libFuzzer target: a DNS answer as the resolver reads it. The first byte is the
// question's length; the rest is the message (its own ID is taken as ours, so the
// records are read).
#include <cstddef>
#include <cstdint>

#include "comm/netcfg/dns.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const uint8_t* msg = data + 1;
  const size_t len = size - 1;
  uint8_t addr[4];
  Dns_ParseAnswer(msg, len, static_cast<uint16_t>(msg[0] | (msg[1] << 8)), data[0], addr);
  return 0;
}
