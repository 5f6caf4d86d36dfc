// libFuzzer target: a Modbus TCP byte stream cut into segments, through the
// per-connection receive buffer and the request handling of each frame it cuts.
// The first byte sets the segment size; the rest is the stream.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "comm/enet/dpr.h"
#include "comm/enet/enet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool init = [] {
    Dpr_Init();
    Dpr_Configuration[0] = PortConfig{};
    return true;
  }();
  (void)init;
  if (size < 1) return 0;
  const size_t segment = 1 + (data[0] & 0x3F) * 7;
  static ModbusRxStream s;
  s.len = 0;
  size_t appended = 0, cut = 0, at = 1;
  while (at < size) {
    const size_t n = size - at < segment ? size - at : segment;
    // The server receives only while a whole segment fits behind what it holds.
    if (sizeof s.buf - s.len < n) __builtin_trap();
    if (!ModbusStream_Append(s, data + at, static_cast<u32>(n))) __builtin_trap();
    appended += n;
    at += n;
    for (;;) {
      const int frame = ModbusStream_Frame(s);
      if (frame < 0) return 0;  // the server closes such a connection
      if (frame == 0) break;
      if (frame < 6 || frame > static_cast<int>(MODBUS_ADU_MAX) || frame > static_cast<int>(s.len) ||
          frame != 6 + (s.buf[4] << 8 | s.buf[5])) {
        __builtin_trap();
      }
      u8 req[MODBUS_ADU_MAX];
      std::memcpy(req, s.buf, static_cast<size_t>(frame));
      ModbusStream_Consume(s, static_cast<u32>(frame));
      cut += static_cast<size_t>(frame);
      u8 out[266];
      ModbusPending pend{};
      if (Modbus_Handle(0, req, static_cast<u32>(frame), out, &pend) > sizeof out) __builtin_trap();
      if (pend.pending && Modbus_BuildRead(pend, out) > sizeof out) __builtin_trap();
    }
    if (cut + s.len != appended || s.len >= MODBUS_ADU_MAX) __builtin_trap();
  }
  return 0;
}
