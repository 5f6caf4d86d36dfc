// Both CAN ports of this process and remote I/O emulators on one simulated bus
// folder, with a stepped clock: each Pass() is 10 ms of the controller's scan
// followed by the emulators' turn.
#pragma once
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "can/net2.h"
#include "can/quib.h"
#include "can/scan.h"
#include "can/sr.h"
#include "can/vexio.h"
#include "can/zelan.h"
#include "core/main.h"
#include "core/nvram.h"
#include "core/plc_regs.h"
#include "platform/candrv.h"
#include "platform/pollset.h"
#include "sim/canbus.h"
#include "support/temp_root.h"
#include "tools/iocfg/iocfg_text.h"

namespace canfx {

inline u32 g_now = 50000;
inline u32 Tick() { return g_now; }

// Loads the I/O configuration from iocfg text.
inline ::testing::AssertionResult LoadIo(const std::string& text) {
  const iocfg::Result r = iocfg::Build(text);
  if (!r.ok) return ::testing::AssertionFailure() << r.error;
  std::memset(io_config_bl, 0, BLK_HDR + r.bytes.size() + 64);
  std::memcpy(io_config_bl + BLK_HDR, r.bytes.data(), r.bytes.size());
  LE_Put32(io_config_bl + 4, static_cast<u32>(r.bytes.size()));
  // Every scanner takes the new configuration, as the I/O configuration loader does.
  InitQuibScanner();
  InitQuibScanner2();
  Sr_ZelanInit();
  Sr2_ZelanInit();
  Vexio_ZelanInit(io_config_bl + BLK_HDR);
  return ::testing::AssertionSuccess();
}

class CanBusFixture : public ::testing::Test {
 protected:
  TempRoot root;
  std::string bus;
  int pipeFds[2] = {-1, -1};
  std::vector<std::function<void(u64)>> peers;  // emulators' turns

  void SetUp() override {
    PollSet_Forget();
    bus = root.dir() + "/bus";
    ::mkdir(root.path("/sim").c_str(), 0755);
    std::ofstream(root.path("/sim/board.conf").c_str()) << "can0_bus=" << bus << "\ncan1_bus=" << bus << "\n";
    SimCanIf_Init();
    ASSERT_EQ(::pipe2(pipeFds, O_NONBLOCK | O_CLOEXEC), 0);
    MasterScriptPipefd[1] = pipeFds[1];
    g_now = 50000;
    Can_SetTickSource(Tick);
    Net_SetTickSource(Tick);
    Net2_SetTickSource(Tick);
    Quib_SetTickSource(Tick);
    Vexio_SetTickSource(Tick);
    Sr_SetTickSource(Tick);
    Vexio_ResetForTest();
    std::memset(plc_reg, 0, sizeof plc_reg);
    std::memset(old_reg, 0, sizeof old_reg);
    SR_Put(5, 2);
  }
  void TearDown() override {
    peers.clear();
    for (int p = 0; p < CAN_PORTS; ++p) {
      if (can_info[p].socket > 0) SimCan_Close(can_info[p].socket);
      std::memset(&can_info[p], 0, sizeof can_info[p]);
    }
    SimCanIf_IpLink("can0", false);
    SimCanIf_IpLink("can1", false);
    MasterScriptPipefd[1] = -1;
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    Can_SetTickSource(nullptr);
    Net_SetTickSource(nullptr);
    Net2_SetTickSource(nullptr);
    Quib_SetTickSource(nullptr);
    Vexio_SetTickSource(nullptr);
    Sr_SetTickSource(nullptr);
    Vexio_ResetForTest();
    Net_ResetForTest();
    Net2_ResetForTest();
    std::memset(io_config_bl, 0, 4096);
    InitQuibScanner();
    InitQuibScanner2();
    Sr_ZelanInit();
    Sr2_ZelanInit();
  }

  // Starts the own network on the ports (250 kbit/s, node `id`) and waits for their links.
  void StartPorts(bool port1, bool port2, u8 id = 1) {
    u32 counter = 0;
    if (port1) {
      Net_ResetForTest();
      NetSetup s{&counter, 100, CAN_RATE_250K, 2, 3, 1, id, 1, 1};
      Net_Init(&s);
      _Can_SetEvent(0, 0, nullptr);
    }
    if (port2) {
      Net2_ResetForTest();
      NetSetup s{&counter, 100, CAN_RATE_250K, 2, 0, 1, id, 1, 1};
      Net2_Init(&s);
      _Can_SetEvent(1, 0, nullptr);
    }
    for (int i = 0; i < 100; ++i) {
      if ((!port1 || Can_IsInitDone(0)) && (!port2 || Can_IsInitDone(1))) break;
      g_now += 1000;
      Can_Isr();
    }
    ASSERT_TRUE(!port1 || Can_IsInitDone(0));
    ASSERT_TRUE(!port2 || Can_IsInitDone(1));
    if (port1) Net_Test(6);
  }

  // One 10-ms pass: receive, scanners, send, then the peers.
  void Pass() {
    g_now += 100;
    Can_Isr();
    if (Can_IsInitDone(0)) {
      Net_RxHandler();
      QuibScanner();
      Vexio_ZelanIo();
      Sr_ZelanIo();
    }
    if (Can_IsInitDone(1)) {
      Net2_RxHandler();
      QuibScanner2();
      Sr2_ZelanIo();
    }
    Can_Isr();
    for (auto& p : peers) p(g_now / 10);
    Can_Isr();
    if (Can_IsInitDone(0)) Net_RxHandler();
    Vexio_Rsp_Check();  // the main loop's turn
    plc_reg[64] &= static_cast<u8>(~1);  // %S1 only on the first scan
  }
  // Passes until `done` (at most `limit` passes); true when it came.
  bool PassUntil(const std::function<bool()>& done, int limit = 2000) {
    for (int i = 0; i < limit; ++i) {
      if (done()) return true;
      Pass();
    }
    return done();
  }
  void Passes(int n) {
    for (int i = 0; i < n; ++i) Pass();
  }
  static u16 Reg16(u32 address) { return LE_Get16(PlcReg_Ptr(address, 16)); }
  static void SetReg16(u32 address, u16 v) { LE_Put16(PlcReg_Ptr(address, 16), v); }
  static u8 Byte(u32 address) { return *PlcReg_Ptr(address, 8); }
  static void SetByte(u32 address, u8 v) { *PlcReg_Ptr(address, 8) = v; }
};

constexpr u32 R(u32 n) { return 32768 + 16 * (n - 1); }
constexpr u32 I(u32 n) { return 8192 + n - 1; }
constexpr u32 Q(u32 n) { return 10240 + n - 1; }
constexpr u32 AI(u32 n) { return 16384 + 16 * (n - 1); }
constexpr u32 AQ(u32 n) { return 24576 + 16 * (n - 1); }

}  // namespace canfx
