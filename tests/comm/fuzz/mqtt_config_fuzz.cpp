// libFuzzer target: the stored MQTT block's data, read as every cycle reads it
// (no files written), into the connection records.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "comm/mqtt/mqtt.h"
#include "core/nvram.h"
#include "support/fuzz_reset.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  std::memcpy(mqtt_tbl + BLK_HDR, data, size);
  Blk_SetHeader(mqtt_tbl, 0, static_cast<u32>(size));
  Fuzz_UntilReset([] { readConfigNvram(2); });
  std::memset(mqtt_tbl + BLK_HDR, 0, size);
  return 0;
}
