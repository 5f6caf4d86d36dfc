// Fuzz target: the second CAN port's protocols. Bytes from the outside are the
// downloaded configuration (item 27), the frames of the bus and the
// configuration tool's text.
//
// Input: byte 0 selects: 0 CANopen, 1 the configuration text (the rest as text),
// 2 J1939 (in run mode, enabled), 3 DeviceNet (in run mode, past its duplicate-MAC check). For a protocol: bytes 1..2 (low first)
// the length L of the configuration block, then L bytes of it, then frames of
// 13 bytes: u32 identifier (low first), u8 flags (bit 7 remote, low nibble the
// data length code), 8 data bytes. Each frame is followed by one scan.
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "can/canopen/canopen.h"
#include "can/devicenet/devicenet.h"
#include "can/j1939/j1939.h"
#include "core/plc_regs.h"
#include "platform/candrv.h"
#include "platform/system.h"
#include "support/fuzz_reset.h"
#include "tools/port2cfg/port2cfg.h"

namespace {
u32 g_now = 1000;
u32 Tick() { return g_now += 37; }
void NoReset() {}

void Frames(const uint8_t* data, size_t size, void (*scan)()) {
  CanInfo& c = can_info[1];
  for (size_t off = 0; off + 13 <= size; off += 13) {
    CanFrame& f = c.rx[c.rxWrite];
    std::memset(&f, 0, sizeof f);
    f.identifier = data[off] | data[off + 1] << 8 | data[off + 2] << 16 | static_cast<u32>(data[off + 3]) << 24;
    f.remote = (data[off + 4] & 0x80) ? 1 : 0;
    f.length = data[off + 4] & 15;
    std::memcpy(f.data, data + off + 5, 8);
    c.rxWrite = static_cast<u16>((c.rxWrite + 1) % CAN_RING);
    if (c.rxCount < CAN_RING) c.rxCount++;
    scan();
    _Can_FlushTx(1);
  }
}

void DeviceNetScan() {
  DeviceNet2RxMsg();
  DeviceNet2TxMsg();
  _Can_FlushTx(1);
}

void J1939Scan() {
  J1939_2Rx();
  J1939_2Tx();
}

void CanOpenScan() {
  CANOpen2RxMsg();
  CANOpen2TxMsg();
}

}  // namespace

static int OneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  CANOpen_SetResetHook(NoReset);  // a reset-node command must not end the run
  // A configuration may point status words at system registers whose writes restart the board.
  Fuzz_UntilReset([&] { OneInput(data, size); });
  SR_Put(5, 0);
  CANOpen_SetConfigSource(nullptr, 0, 0);
  J1939_SetConfigSource(nullptr, 0);
  DeviceNet_SetConfigSource(nullptr, 0, 0);
  _Can_FlushRx(1);
  _Can_FlushTx(1);
  return 0;
}

static int OneInput(const uint8_t* data, size_t size) {
  if (data[0] == 1) {
    const port2cfg::Result r = port2cfg::Build(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
    if (r.ok && r.protocol == 3) {
      // What the tool writes, the controller takes.
      CANOpen_ResetForTest();
      CANOpen_SetTickSource(Tick);
      CANOpen_SetConfigSource(r.item27.data(), static_cast<u32>(r.item27.size()), 1);
      NetSetup s{};
      s.protocol = 3;
      CANOpen2Init(&s);
      CanOpenScan();
      _Can_FlushTx(1);
      CANOpen_SetConfigSource(nullptr, 0, 0);
    }
    return 0;
  }
  if (size < 3) return 0;
  const size_t len = data[1] | data[2] << 8;
  if (3 + len > size) return 0;
  // The block as the controller holds it: its own copy of exactly that length.
  std::vector<uint8_t> block(data + 3, data + 3 + len);
  g_now = 1000;
  Can_SetTickSource(Tick);
  _Can_FlushRx(1);
  _Can_FlushTx(1);
  if (data[0] == 0) {
    CANOpen_ResetForTest();
    CANOpen_SetTickSource(Tick);
    CANOpen_SetConfigSource(block.data(), static_cast<u32>(block.size()), 1);
    NetSetup s{};
    s.protocol = 3;
    CANOpen2Init(&s);
    _Can_FlushTx(1);
    Frames(data + 3 + len, size - 3 - len, CanOpenScan);
    CANOpen_SetConfigSource(nullptr, 0, 0);
  } else if (data[0] == 2) {
    J1939_ResetForTest();
    J1939_SetTickSource(Tick);
    J1939_SetConfigSource(block.data(), static_cast<u32>(block.size()));
    NetSetup s{};
    s.protocol = 5;
    J1939_2Init(&s);
    SR_Put(5, 2);
    if (block.size() >= 8) {
      const u32 start = block[4] | block[5] << 8 | block[6] << 16 | static_cast<u32>(block[7]) << 24;
      const u8 one = 1;
      if (start >= 1024 && start <= 0x10030FFF) PlcReg_Set(start, &one, 1);
    }
    Frames(data + 3 + len, size - 3 - len, J1939Scan);
    SR_Put(5, 0);
    J1939_SetConfigSource(nullptr, 0);
  } else if (data[0] == 3) {
    DeviceNet_ResetForTest();
    DeviceNet_SetTickSource(Tick);
    DeviceNet_SetConfigSource(block.data(), static_cast<u32>(block.size()), 1);
    NetSetup s{};
    s.protocol = 4;
    DeviceNet2Init(&s);
    SR_Put(5, 2);
    for (int i = 0; i < 300; ++i) DeviceNetScan();  // 300 scans of 37 ticks: past the 2 s check
    _Can_FlushTx(1);
    Frames(data + 3 + len, size - 3 - len, DeviceNetScan);
    SR_Put(5, 0);
    DeviceNet_SetConfigSource(nullptr, 0, 0);
  }
  _Can_FlushRx(1);
  _Can_FlushTx(1);
  return 0;
}
