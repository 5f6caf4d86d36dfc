// libFuzzer target: a frame as the DHCP client receives it (its checks), and a
// message's options as it reads an OFFER or ACK.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "comm/netcfg/dhcp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 2048) return 0;
  const std::vector<u8> frame(data, data + size);
  Dhcp_AcceptFrame(0, frame.data(), static_cast<u32>(frame.size()), size && (data[0] & 0x10));
  Dhcp_TakeMessage(1, frame.data(), static_cast<u32>(frame.size()));
  return 0;
}
