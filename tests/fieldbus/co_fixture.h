// The CANopen service in process: the CAN driver's rings of port 2 stand for
// the bus, a stepped clock for time, and the configuration comes from port2cfg.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "can/canopen/canopen.h"
#include "can/talkthrough.h"
#include "core/plc_regs.h"
#include "platform/candrv.h"
#include "tools/port2cfg/port2cfg.h"

namespace cotest {

inline u32 g_now = 1000;
inline u32 Tick() { return g_now; }
inline int g_resets = 0;
inline void CountReset() { ++g_resets; }

struct Frame {
  u32 id;
  u8 len, remote;
  std::vector<u8> data;
};

constexpr u32 R(u32 n) { return 32768 + 16 * (n - 1); }

class CoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Talkthru_ResetForTest();
    CANOpen_ResetForTest();
    g_now = 1000;
    g_resets = 0;
    CANOpen_SetTickSource(Tick);
    Can_SetTickSource(Tick);
    CANOpen_SetResetHook(CountReset);
    for (u32 n = 1; n <= 2000; ++n) SetRegW(n, 0);
  }
  void TearDown() override {
    CANOpen_SetConfigSource(nullptr, 0, 0);
    CANOpen_SetTickSource(nullptr);
    Can_SetTickSource(nullptr);
    CANOpen_SetResetHook(nullptr);
    CANOpen_ResetForTest();
  }
  // Starts the service from configuration text; the boot-up is left in the ring.
  void Start(const std::string& text) {
    const port2cfg::Result r = port2cfg::Build(text);
    ASSERT_TRUE(r.ok) << r.error;
    cfg_ = r.item27;
    CANOpen_SetConfigSource(cfg_.data(), static_cast<u32>(cfg_.size()), 0x1234);
    NetSetup s{};
    s.hundred = 100;
    s.baud = 1;
    s.two = 2;
    s.protocol = 3;
    CANOpen2Init(&s);
  }
  void Inject(u32 id, std::vector<u8> data, bool remote = false, int len = -1) {
    CanInfo& c = can_info[1];
    CanFrame& f = c.rx[c.rxWrite];
    std::memset(&f, 0, sizeof f);
    f.identifier = id;
    f.remote = remote ? 1 : 0;
    f.length = static_cast<u8>(len >= 0 ? len : static_cast<int>(data.size()));
    if (!data.empty()) std::memcpy(f.data, data.data(), std::min<size_t>(8, data.size()));
    c.rxWrite = static_cast<u16>((c.rxWrite + 1) % CAN_RING);
    c.rxCount++;
  }
  std::vector<Frame> Drain() {
    std::vector<Frame> out;
    CanInfo& c = can_info[1];
    while (c.txCount) {
      const CanFrame& f = c.tx[c.txRead];
      out.push_back({f.identifier, f.length, f.remote, std::vector<u8>(f.data, f.data + std::min<u8>(f.length, 8))});
      c.txRead = static_cast<u16>((c.txRead + 1) % CAN_RING);
      c.txCount--;
    }
    return out;
  }
  // One scan: receive pass, transmit pass.
  void Scan() {
    CANOpen2RxMsg();
    CANOpen2TxMsg();
  }
  // Scans for `ms` milliseconds in steps of `stepMs`, collecting what was sent.
  std::vector<Frame> Run(u32 ms, u32 stepMs = 1) {
    std::vector<Frame> all;
    for (u32 t = 0; t < ms; t += stepMs) {
      g_now += stepMs * 10;
      Scan();
      for (Frame& f : Drain()) all.push_back(f);
    }
    return all;
  }
  // An SDO request to node `node` and its answer (empty when none).
  std::vector<u8> Sdo(u8 node, std::vector<u8> req) {
    Drain();
    Inject(0x600u + node, req);
    Scan();
    for (const Frame& f : Drain())
      if (f.id == 0x580u + node) return f.data;
    return {};
  }
  static u32 U32(const std::vector<u8>& d, size_t at) {
    return d[at] | d[at + 1] << 8 | d[at + 2] << 16 | static_cast<u32>(d[at + 3]) << 24;
  }
  static u16 RegW(u32 n) {
    u16 v = 0;
    PlcReg_Get(&v, R(n), 16);
    return v;
  }
  static void SetRegW(u32 n, u16 v) { PlcReg_Set(R(n), &v, 16); }
  std::vector<u8> cfg_;
};

}  // namespace cotest
