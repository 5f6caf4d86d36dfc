// libFuzzer target: messages as the broker's network thread hands them on (topic,
// payload, QoS, retain), stored into a connection's receive ring. The connections
// are read from a stored MQTT block with subscriptions first.
//   byte 0: connection (low 3 bits), QoS (bits 3-4), retain (bit 5), no payload (bit 6)
//   then the topic up to a 0 byte, then the payload.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "comm/mqtt/mqtt.h"
#include "core/nvram.h"

namespace {

void LoadBlock() {
  FILE* f = std::fopen(MQTT_BLOCK_SEED, "rb");
  if (!f) return;
  std::vector<u8> d(65536);
  const size_t n = std::fread(d.data(), 1, d.size(), f);
  std::fclose(f);
  std::memcpy(mqtt_tbl + BLK_HDR, d.data(), n);
  Blk_SetHeader(mqtt_tbl, 0, static_cast<u32>(n));
  readConfigNvram(2);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool loaded = (LoadBlock(), true);
  (void)loaded;
  if (size < 1 || size > 16384) return 0;
  const u8 head = data[0];
  const u8* rest = data + 1;
  const size_t left = size - 1;
  const u8* zero = static_cast<const u8*>(std::memchr(rest, 0, left));
  const size_t topicLen = zero ? static_cast<size_t>(zero - rest) : left;
  const std::string topic(reinterpret_cast<const char*>(rest), topicLen);
  // The payload in a buffer of its own, so that a read past it is seen.
  const size_t at = zero ? topicLen + 1 : left;
  const std::vector<u8> payload(rest + at, rest + left);
  const bool none = head & 0x40;
  Mqtt_DeliverForTest(head & 7, topic.c_str(), none ? nullptr : payload.data(),
                      none ? 0 : static_cast<int>(payload.size()), (head >> 3) & 3, head & 0x20);
  return 0;
}
