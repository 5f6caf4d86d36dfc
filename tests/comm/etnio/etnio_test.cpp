// The Ethernet I/O client: the block parser and request frames by table, then
// modules as pymodbus servers (unit 255) on loopback against the client polled
// by the test: configuration once, outputs by function 15, inputs by function 2,
// and the statuses of a mute module and of none at all.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "comm/enet/bootp.h"
#include "comm/enet/dpr.h"
#include "comm/enet/etnio.h"
#include "core/nvram.h"
#include "core/plc_regs.h"
#include "core/remote_first.h"
#include "peers.h"
#include "support/wait_until.h"
#include "reg_r.h"
#include "support/free_port.h"

namespace {

using Bytes = std::vector<u8>;

struct Channel {
  u32 config;
  u16 type;
};
struct Module {
  u32 ip, status;
  std::vector<Channel> channels;
};
// Block data: magic, count, records of 192 bytes. Register bases: big inputs
// %R400, big outputs %R500, small inputs %R200 (+ 20 per module), small outputs
// %R300 (+ 20 per module).
Bytes BlockData(const std::vector<Module>& ms, u16 count = 0) {
  Bytes d(16 + 192 * ms.size(), 0);
  LE_Put16(&d[0], 0xAA55);
  LE_Put16(&d[2], count ? count : static_cast<u16>(ms.size()));
  for (size_t k = 0; k < ms.size(); ++k) {
    u8* r = &d[16 + 192 * k];
    LE_Put32(r, ms[k].ip);
    LE_Put32(r + 4, ms[k].status);
    const u8 mac[6] = {0x00, 0x0C, 0xB1, 0x10, 0x00, static_cast<u8>(k + 1)};
    std::memcpy(r + 8, mac, 6);
    LE_Put32(r + 32, R(400));
    LE_Put32(r + 36, R(500));
    LE_Put32(r + 40, R(200 + 20 * static_cast<u32>(k)));
    LE_Put32(r + 44, R(300 + 20 * static_cast<u32>(k)));
    LE_Put16(r + 52, static_cast<u16>(ms[k].channels.size()));
    // A record holds eight channels; a count above that is written but not its channels.
    for (size_t c = 0; c < ms[k].channels.size() && c < 8; ++c) {
      LE_Put32(r + 64 + 16 * c, ms[k].channels[c].config);
      LE_Put16(r + 68 + 16 * c, ms[k].channels[c].type);
    }
  }
  return d;
}

void LoadBlock(const Bytes& data) {
  std::memset(io_config_bl, 0, BLK_HDR + 4096);
  u32 at = BLK_HDR;
  LE_Put16(io_config_bl + at, ETNIO_BLOCK_ID);
  LE_Put16(io_config_bl + at + 2, static_cast<u16>(data.size()));
  if (!data.empty()) std::memcpy(io_config_bl + at + 4, data.data(), data.size());
  at += 4 + static_cast<u32>((data.size() + 3) & ~size_t{3});
  LE_Put16(io_config_bl + at, 0);
  LE_Put16(io_config_bl + at + 2, 0xFFFF);
  at += 4;
  LE_Put32(io_config_bl + 4, at - BLK_HDR);
}

TEST(EtnIoBlock, ParserRefusesWhatItCannotScan) {
  EtnIoModuleCfg m[ETNIO_MODULES];
  const Module ok{0x7F000002, R(100), {{0x11223344, 1}, {0, 5}, {0, 6}, {0, 14}}};
  Bytes d = BlockData({ok});
  ASSERT_EQ(EtnIo_ParseBlock(d.data(), static_cast<u32>(d.size()), m), 1);
  EXPECT_EQ(m[0].inBytes, 1u + 4u);
  EXPECT_EQ(m[0].outBytes, 1u + 2u + 4u);
  EXPECT_EQ(m[0].ch[0].inReg, R(200));
  EXPECT_EQ(m[0].ch[1].outReg, R(300));
  EXPECT_EQ(m[0].ch[2].outReg, R(301));  // a byte channel takes a whole register
  EXPECT_EQ(m[0].ch[3].inReg, R(400));
  EXPECT_EQ(m[0].ch[3].outReg, R(500));
  struct Case {
    const char* what;
    Bytes data;
  } refused[] = {
      {"a channel of type 0", BlockData({{0x7F000002, R(100), {{0, 1}, {0, 0}}}})},
      {"a channel of type 17", BlockData({{0x7F000002, R(100), {{0, 17}}}})},
      {"17 modules", BlockData({ok}, 17)},
      {"a record past the block", BlockData({ok}, 2)},
      {"nine channels", BlockData({{0x7F000002, R(100), std::vector<Channel>(9, {0, 1})}})},
      {"no magic", Bytes(16 + 192, 0)},
  };
  for (const Case& c : refused) EXPECT_EQ(EtnIo_ParseBlock(c.data.data(), static_cast<u32>(c.data.size()), m), -1) << c.what;
}

TEST(EtnIoBlock, RequestFrames) {
  EtnIoModuleCfg m[ETNIO_MODULES];
  const Bytes d = BlockData({{0x7F000002, R(100), {{0x11223344, 1}, {0x55667788, 6}}}});
  ASSERT_EQ(EtnIo_ParseBlock(d.data(), static_cast<u32>(d.size()), m), 1);
  u8 f[300];
  const u8 outs[2] = {0xAB, 0xCD};
  u32 n = EtnIo_Frame(m[0], 16, 7, outs, f);
  EXPECT_EQ(Bytes(f, f + n), Bytes({0, 7, 0, 0, 0, 15, 255, 16, 1, 0, 0, 4, 8, 0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66,
                                    0x55}));
  n = EtnIo_Frame(m[0], 15, 8, outs, f);
  EXPECT_EQ(Bytes(f, f + n), Bytes({0, 8, 0, 0, 0, 9, 255, 15, 0, 0, 0, 16, 2, 0xAB, 0xCD}));
  n = EtnIo_Frame(m[0], 2, 9, outs, f);
  EXPECT_EQ(Bytes(f, f + n), Bytes({0, 9, 0, 0, 0, 6, 255, 2, 0, 0, 0, 8}));
}

u32 g_ms = 1000;
u32 Clock() { return g_ms; }
// The client's clock follows the real one while it talks to a real server: a
// connection or an answer takes real time, which a faster clock would time out
// on a loaded machine.
std::chrono::steady_clock::time_point g_start;
void FollowRealTime() {
  g_ms = 1000 + static_cast<u32>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - g_start).count());
}

class EtnIo : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static u8 memory[200 * 1600];
    _nx_packet_pool_create(&pool_, "etnio test pool", 1520, memory, sizeof memory);
    offset_ = FreePortOffset({502}, 13000);
    ::setenv("CONTROLLER_PORT_OFFSET", std::to_string(offset_).c_str(), 1);
    _nx_ip_create(&Enet_IpInstance[0], "lo", 0x7F000001, 0xFF000000, &pool_);
  }
  void SetUp() override {
    std::memset(plc_reg, 0, PLC_REG_SIZE);
    Dpr_Init();
    LE_Put16(&DprMap[DPR_PARSED_RUN], 1);
    Enet_LinkUp[0] = 1;
    g_ms = 1000;
    g_start = std::chrono::steady_clock::now();
    Enet_SetClock(Clock);
    // Each test takes a port free now: the last one's server connections may still linger on its own.
    offset_ = FreePortOffset({502}, 13000);
    ::setenv("CONTROLLER_PORT_OFFSET", std::to_string(offset_).c_str(), 1);
    ASSERT_EQ(EtnIo_Init(0, &pool_), 0u);
  }
  void TearDown() override {
    LE_Put16(&DprMap[DPR_PARSED_RUN], 0);
    // Out of run mode every module is disconnected; the next test starts from closed sockets.
    auto idle = [] {
      for (u32 k = 0; k < ETNIO_MODULES; ++k)
        if (EtnIo_State(0, k) != 0) return false;
      return true;
    };
    for (int i = 0; i < 4; ++i) {
      g_ms += 5;
      Poll();
    }
    WaitUntil([&] {
      if (idle()) return true;
      g_ms += 5;
      Poll();
      return false;
    });
    EXPECT_TRUE(idle()) << "a module's socket did not close: states " << int(EtnIo_State(0, 0)) << " " << int(EtnIo_State(0, 1));
    LoadBlock({});
    Enet_LinkUp[0] = 0;
    Enet_SetClock(nullptr);
  }
  static void Poll() {
    EtnIo_Scan(0);
    EnetThread();
  }
  static bool HavePymodbus() {
    return HavePeer("/usr/bin/python3") && ::system("/usr/bin/python3 -c 'import pymodbus.server' 2>/dev/null") == 0;
  }
  // `muteUntil`: a module that never answers and ends once that many connections came.
  std::vector<std::string> Server(const char* host, double seconds, int muteUntil = 0) const {
    std::vector<std::string> a = {"/usr/bin/python3", std::string(SOURCE_DIR) + "/tests/comm/etnio/module_server.py",
                                  host, std::to_string(502 + offset_), std::to_string(seconds)};
    if (muteUntil) {
      a.push_back("mute");
      a.push_back(std::to_string(muteUntil));
    }
    return a;
  }
  // A module that ends once it was configured and saw `reads` input reads and
  // `writes` coil writes (a minute at most).
  std::vector<std::string> ServerUntil(const char* host, int reads, int writes) const {
    std::vector<std::string> a = Server(host, 60);
    for (const std::string& w : {std::string("until"), std::to_string(reads), std::to_string(writes)}) a.push_back(w);
    return a;
  }
  static NX_PACKET_POOL pool_;
  static int offset_;
};
NX_PACKET_POOL EtnIo::pool_;
int EtnIo::offset_ = 0;

TEST_F(EtnIo, TwoModulesAreConfiguredWrittenAndRead) {
  if (!HavePymodbus()) GTEST_SKIP() << "pymodbus is not installed";
  // Instance 0 takes the first block. Module 1 (127.0.0.2): two input bytes, one output byte; module 2 (127.0.0.3):
  // outputs only. Status words %R100 and %R101.
  LoadBlock(BlockData({{0x7F000002, R(100), {{0x00010203, 1}, {0x0A0B0C0D, 1}, {0x01, 5}}},
                       {0x7F000003, R(101), {{0x02, 6}}}}));
  SetR(300, 0x81);   // module 1's output byte
  SetR(320, 0x1234); // module 2's two output bytes
  std::string out1, out2;
  // A second server for the outputs-only module runs beside the first.
  std::atomic<bool> secondDone{false};
  std::thread second([&] {
    RunPeer(ServerUntil("127.0.0.3", 0, 2), [] {}, &out2, 90000);
    secondDone = true;
  });
  // Module 1's status: -101 while it connects, then 0 (the server's exit at the
  // end may close the connection: what is left then is not looked at).
  bool connecting = false, running = false;
  // Module 1 ends after its second input read: the first one's answer was taken by then.
  const int rc = RunPeer(ServerUntil("127.0.0.2", 2, 1), [&] {
    FollowRealTime();
    Poll();
    const i16 st = static_cast<i16>(RegR(100));
    connecting = connecting || st == ETNIO_NOT_CONNECTED;
    running = running || (connecting && st == 0);
  }, &out1, 90000);
  // The client runs on until the outputs-only module has seen its second write.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (!secondDone && std::chrono::steady_clock::now() < end) {
    FollowRealTime();
    Poll();
    ::usleep(200);  // the same cadence as the peer runner's polls
  }
  second.join();
  ASSERT_EQ(rc, 0) << out1;
  EXPECT_NE(out1.find("config 0302 0100 0d0c 0b0a"), std::string::npos) << out1;  // LSB first, once at 256
  EXPECT_NE(out1.find("outputs 81"), std::string::npos) << out1;
  EXPECT_EQ(RegR(200), 0x5A);  // the input bytes, one channel each
  EXPECT_EQ(RegR(201), 0xC3);
  EXPECT_TRUE(running);
  EXPECT_EQ(BootP_Count(0), 2u);  // each module has its BOOTP entry
  // The outputs-only module: written on connection and again every 3000 ms.
  EXPECT_NE(out2.find("outputs 34 12"), std::string::npos) << out2;
  const size_t at = out2.find("coil writes ");
  ASSERT_NE(at, std::string::npos) << out2;
  EXPECT_GE(std::stoi(out2.substr(at + 12)), 2) << out2;
}

// Before the logic's first pass after a start the client configures a module and
// reads its inputs, but writes none of the outputs the logic has not set yet.
TEST_F(EtnIo, BeforeTheLogicsFirstPassAModuleIsReadAndWrittenNothing) {
  if (!HavePymodbus()) GTEST_SKIP() << "pymodbus is not installed";
  LoadBlock(BlockData({{0x7F000002, R(100), {{0x00010203, 1}, {0x0A0B0C0D, 1}, {0x01, 5}}}}));
  SetR(300, 0x81);
  struct InputsOnly {
    InputsOnly() { RemoteIo_SetInputsOnly(true); }
    ~InputsOnly() { RemoteIo_SetInputsOnly(false); }
  } before;
  EtnIo_ForgetReadings();
  std::string names;
  EXPECT_EQ(EtnIo_Unread(false, &names), 1u);
  EXPECT_EQ(names, "Ethernet I/O module 1 (127.0.0.2) on eth0");
  std::string out;
  // The module ends after its second input read.
  const int rc = RunPeer(ServerUntil("127.0.0.2", 2, 0), [] {
    FollowRealTime();
    Poll();
  }, &out, 90000);
  ASSERT_EQ(rc, 0) << out;
  EXPECT_EQ(EtnIo_Unread(false, nullptr), 0u);
  EXPECT_EQ(RegR(200), 0x5A);
  EXPECT_EQ(RegR(201), 0xC3);
  EXPECT_NE(out.find("coil writes 0"), std::string::npos) << out;
}

TEST_F(EtnIo, AMuteModuleTimesOutAndNoneFailsToConnect) {
  if (!HavePeer("/usr/bin/python3")) GTEST_SKIP() << "python3 is not installed: the mute module is a python3 script";
  LoadBlock(BlockData({{0x7F000002, R(100), {{0, 1}}}, {0x7F000004, R(101), {{0, 1}}}}));
  std::string out;
  bool sawTimeout = false, sawRefused = false;
  const auto poll = [&] {
    FollowRealTime();
    Poll();
    sawTimeout = sawTimeout || static_cast<i16>(RegR(100)) == ETNIO_NO_ANSWER;
    sawRefused = sawRefused || static_cast<i16>(RegR(101)) == ETNIO_CONNECT_FAILED;
  };
  // The mute module ends once the client connected a second time (a minute at most).
  const int rc = RunPeer(Server("127.0.0.2", 60, 2), poll, &out);
  ASSERT_EQ(rc, 0) << out;
  // The refused module's status does not hang on the mute one's end.
  WaitUntil([&] {
    poll();
    return sawTimeout && sawRefused;
  });
  EXPECT_TRUE(sawTimeout);
  EXPECT_TRUE(sawRefused);
  // -204 ends the connection: the module connected again.
  EXPECT_NE(out.find("connections "), std::string::npos);
  EXPECT_EQ(out.find("connections 1\n"), std::string::npos) << out;
}

}  // namespace
