// Fuzz target: CAN frames from other nodes into the own network's receive
// handler (global data, heartbeats, programming-link frames), then the global
// data read back.
//
// Input: byte 0 the own node ID, byte 1 bit 0 the optimised packet set and
// bit 1 the network under test; then frames of 13 bytes: u32 identifier (low
// first), u8 flags (bit 7 remote, low nibble the data length code 0..15), 8 data bytes.
#include <cstdint>
#include <cstring>

#include "can/net_data.h"
#include "can/scan.h"
#include "can/zelan.h"
#include "core/vcomm.h"
#include "platform/candrv.h"

namespace {
u32 g_now = 1000;
u32 Tick() { return g_now += 7; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  Net_ResetForTest();
  g_now = 1000;
  Net_SetTickSource(Tick);
  Can_SetTickSource(Tick);
  Vcomm_LockSet(0);
  u32 counter = 0;
  NetSetup s{&counter, 100, 2, 2, 3, 1, data[0], 4, static_cast<u8>(data[1] & 1)};
  Net_Init(&s);
  _Can_SetEvent(0, 0, nullptr);
  CanInfo& c = can_info[0];
  c.linkStep = 0;
  c.socketOpen = 1;  // link up without a bus: frames stay in the rings
  c.socket = 0;
  _Can_FlushTx(0);
  _Can_FlushRx(0);
  Net_Test((data[1] & 2) ? 1 : 6);
  for (size_t off = 2; off + 13 <= size; off += 13) {
    if (c.rxCount >= CAN_RING) {
      Net_RxHandler();
      _Can_FlushTx(0);
    }
    CanFrame& f = c.rx[c.rxWrite];
    std::memset(&f, 0, sizeof f);
    f.identifier = LE_Get32(data + off);
    f.remote = (data[off + 4] & 0x80) ? 1 : 0;
    f.length = data[off + 4] & 15;
    std::memcpy(f.data, data + off + 5, 8);
    c.rxWrite = static_cast<u16>((c.rxWrite + 1) % CAN_RING);
    c.rxCount++;
  }
  Net_RxHandler();
  u16 words[32];
  for (u32 node = 0; node < 256; node += 17) {
    Net_GetQG(node, 0, words, 4);
    Net_GetAQG(node, 0, words, 32);
  }
  Net_Test(2);
  _Can_FlushTx(0);
  Net_SetTickSource(nullptr);
  Can_SetTickSource(nullptr);
  return 0;
}
