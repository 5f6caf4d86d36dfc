// libFuzzer target: the stored MQTT block's data, read as every cycle reads it
// (no files written), into the connection records.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "comm/mqtt/mqtt.h"
#include "core/nvram.h"
#include "core/plc_regs.h"

namespace {
// The client writes its status bits from the block's status reference on. In
// the system registers those writes are commands (a mode change, a restart
// that ends this process), which are the register file's, not this parser's.
bool StatusInSystemRegs(const uint8_t* data, size_t size) {
  if (size < mqttcfg::kStatusRef + 4) return false;
  const u32 ref = LE_Get32(data + mqttcfg::kStatusRef);
  const auto touches = [ref](u32 from, u32 to) { return ref < to && ref + 16 > from; };
  return touches(ADDR_SR, ADDR_SR + 192 * 16) || touches(WIN_SR, WIN_SR_END);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536 || StatusInSystemRegs(data, size)) return 0;
  std::memcpy(mqtt_tbl + BLK_HDR, data, size);
  Blk_SetHeader(mqtt_tbl, 0, static_cast<u32>(size));
  readConfigNvram(2);
  std::memset(mqtt_tbl + BLK_HDR, 0, size);
  return 0;
}
