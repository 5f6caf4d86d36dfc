// libFuzzer target: one received Modbus TCP/UDP packet through the server's
// framing check, request handling and the answer of a pending read.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "comm/enet/dpr.h"
#include "comm/enet/enet.h"
#include "core/plc_regs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool init = [] {
    Dpr_Init();
    Dpr_Configuration[0] = PortConfig{};
    return true;
  }();
  (void)init;
  if (size < 1) return 0;
  // The first byte picks the write-inhibit setting; the rest is the packet.
  Dpr_Configuration[0].MbWriteInhibit = (data[0] & 1) ? ADDR_Q + 8 * data[0] : 0;
  const uint8_t* p = data + 1;
  u32 n = static_cast<u32>(size - 1 < 1540 ? size - 1 : 1540);
  u8 req[1540];
  std::memcpy(req, p, n);
  if (n < 6 || static_cast<u32>(req[4] << 8 | req[5]) > n - 6) return 0;
  n = 6 + static_cast<u32>(req[4] << 8 | req[5]);
  u8 out[266];
  ModbusPending pend{};
  const u32 len = Modbus_Handle(0, req, n, out, &pend);
  if (len > sizeof out) __builtin_trap();
  if (pend.pending && Modbus_BuildRead(pend, out) > sizeof out) __builtin_trap();
  return 0;
}
