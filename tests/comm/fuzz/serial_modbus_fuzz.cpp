// libFuzzer target: bytes from a serial line through the Modbus RTU or ASCII
// receive machine, with the end-of-frame silence every `segment` bytes, and every
// frame it accepts through the slave's request or the master's response
// processing and the transmit encoder.
// Input: flags (bit 0 ASCII, bit 1 master, bit 2 transaction header), segment
// size, then the line's bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "comm/enet/dpr.h"
#include "comm/serial/modbus.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool init = [] {
    Dpr_Init();
    return true;
  }();
  (void)init;
  if (size < 2) return 0;
  const u8 flags = data[0];
  const size_t segment = 1 + data[1];
  ModbusPortBlock& b = mb_pcb[0];
  b = ModbusPortBlock{};
  static u16 status, control, request[128];
  static u16 forward[2] = {0x0205, 0x0703};
  std::memset(request, 0, sizeof request);
  b.params.own = (flags & 2) ? 0 : 1;
  b.params.status = &status;
  b.params.control = &control;
  b.params.request = request;
  b.params.forward = forward;
  b.params.forwardCount = 2;
  MOD_Init(b.st, 0, b.params.own, (flags & 1) ? 7 : 8, 5);
  b.active = 1;
  b.tcpMode = (flags & 4) ? 1 : 0;
  if (flags & 2) {
    const u16 q[6] = {1, static_cast<u16>(flags >> 3), 0, 10, 8, 0};
    std::memcpy(b.st.request, q, sizeof q);
  }
  const u32 max = b.tcpMode ? MB_FRAME_MAX_TCP : MB_FRAME_MAX;
  for (size_t i = 2; i < size; ++i) {
    u32 n = MOD_RxMachine(b, data[i]);
    if ((i - 1) % segment == 0 || i + 1 == size) {
      if (n == 0) n = MOD_RxMachine(b, 0x8000);
    }
    if (b.st.rxIndex > max) __builtin_trap();
    if (!n) continue;
    if (n > max) __builtin_trap();
    u32 answer = 0;
    if (flags & 2) {
      MOD_RspProcess(b, n);
    } else {
      answer = MOD_ReqProcess(b, n);
    }
    if (answer > 256) __builtin_trap();
    if (answer) {
      u8 out[2 * MB_BUF + 8];
      if (!MOD_TxEncode(b, answer, out, sizeof out)) __builtin_trap();
    }
  }
  return 0;
}
