// EGD in process: the exchange records as the configuration stores them, the
// frame a producer builds, what a consumer does with ranges, time stamps, skips
// and short datagrams, and one instance on loopback producing %R1..%R8 to itself
// and consuming them into %R101..%R108 on a stepped clock.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "cfg_builder.h"
#include "comm/enet/egd.h"
#include "core/plc_regs.h"
#include "platform/rtclock.h"
#include "reg_r.h"
#include "support/wait_until.h"

namespace {

using Bytes = std::vector<u8>;

struct Exchange {
  u32 type, id, address, word3, timeout;
  std::vector<std::pair<u32, u32>> ranges;
};
Bytes Block(const std::vector<Exchange>& xs) {
  CfgBlock b(0x7F000001, 0xFF000000);
  for (const Exchange& x : xs) {
    b.Word(0x80000000u | x.type).Word(x.id).Word(x.address).Word(x.word3).Word(x.timeout);
    for (auto& r : x.ranges) b.Word(r.first).Word(r.second);
    b.Word(0).Word(0);  // end of the list, the word after the record
  }
  return b.Bytes();
}

u32 g_ms = 1000;
u32 Clock() { return g_ms; }
bool g_ticking = false;  // each read of the clock moves it 1 ms on
u32 TickingClock() { return g_ticking ? g_ms++ : g_ms; }
u32 Seconds() { return 1700000000u; }  // 2023-11-14 22:13:20 UTC

class Egd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static u8 memory[200 * 1600];
    _nx_packet_pool_create(&pool_, "egd test pool", 1520, memory, sizeof memory);
    ::setenv("CONTROLLER_PORT_OFFSET", std::to_string(6000 + ::getpid() % 20000).c_str(), 1);
  }
  void SetUp() override {
    std::memset(plc_reg, 0, PLC_REG_SIZE);
    Dpr_Init();
    LE_Put16(&DprMap[DPR_PARSED_RUN], 1);
    g_ms = 1000;
    Enet_SetClock(Clock);
    Egd_SetSeconds(Seconds);
    _nx_ip_create(&Enet_IpInstance[3], "lo", 0x7F000001, 0xFF000000, &pool_);
    Enet_LinkUp[3] = 1;
  }
  void TearDown() override {
    Enet_SetClock(nullptr);
    Egd_SetSeconds(nullptr);
  }
  void Configure(const std::vector<Exchange>& xs) {
    const Bytes b = Block(xs);
    ASSERT_EQ(DprParseBlock(b.data(), static_cast<u32>(b.size()), 3, &Dpr_Configuration[3]), 0u);
    Dpr_Configuration[3].ServiceFlags |= SVC_EGD;
  }
  static NX_PACKET_POOL pool_;
};
NX_PACKET_POOL Egd::pool_;

TEST_F(Egd, ExchangeRecordsAreStoredWithTheirRangesAndStatusRegister) {
  Configure({{3, 7, 5, 20, 0, {{R(1), 16}, {R(50), 0x8001}}},
             {1, 9, 0x7F000001, 5, 100, {{R(101), 16}, {R(120), 0x2000}, {R(1), 0xC004}}}});
  const EgdPortTable& t = Dpr_EgdTable[3];
  ASSERT_EQ(t.count, 2u);
  EXPECT_EQ(t.x[0].header[0], 0x80000003u);
  EXPECT_EQ(t.x[0].header[3], 20u);
  EXPECT_EQ(t.x[0].rangeCount, 2);
  EXPECT_EQ(t.x[1].firstRange, 2);
  EXPECT_EQ(t.x[1].rangeCount, 3);
  EXPECT_EQ(t.ranges[3][1], 0x2000u);
  EXPECT_EQ(Dpr_EgdStatusReg[3 * 128 + 0], R(50));
  EXPECT_EQ(Dpr_EgdStatusReg[3 * 128 + 1], 0u);
}

TEST_F(Egd, FrameAndRangeKinds) {
  Configure({{3, 7, 5, 20, 0, {{R(1), 16}, {R(120), 0x2000}, {R(1), 0xC004}, {R(3), 4}}},
             {1, 7, 0x7F000001, 5, 100, {{R(101), 4}, {R(120), 0x2000}, {R(130), 0x4000}, {R(1), 0xC004}, {R(110), 4}}}});
  for (u32 n = 1; n <= 8; ++n) SetR(n, static_cast<u16>(100 + n));
  u8 frame[EGD_HEADER + EGD_DATA_MAX];
  const u32 n = Egd_BuildFrame(3, 0, 0x7F000001, 42, Seconds(), frame);
  ASSERT_EQ(n, 32u + 16u + 4u);  // time stamp and skip add nothing on a producer
  EXPECT_EQ(frame[0], 13);
  EXPECT_EQ(frame[1], 1);
  EXPECT_EQ(LE_Get16(frame + 2), 42);
  EXPECT_EQ(Bytes(frame + 4, frame + 8), Bytes({127, 0, 0, 1}));
  EXPECT_EQ(LE_Get32(frame + 8), 7u);
  EXPECT_EQ(LE_Get32(frame + 12), Seconds());
  EXPECT_EQ(LE_Get16(frame + 32), 101);
  EXPECT_EQ(LE_Get16(frame + 48), 103);
  // The consumer: 4 bytes, a stamp, the raw stamp, a skip of 4, then 4 more.
  UtcUpdated = 0;
  ASSERT_EQ(Egd_Consume(3, frame, n), 1);
  EXPECT_EQ(UtcUpdated, 0) << "a peer's stamp sets the controller's clock";
  EXPECT_EQ(RegR(101), 101);
  EXPECT_EQ(RegR(102), 102);
  const u16 stamp[7] = {20, 13, 22, 14, 11, 2023, 0};
  for (u32 i = 0; i < 7; ++i) EXPECT_EQ(RegR(120 + i), stamp[i]) << i;
  EXPECT_EQ(RegR(130) | RegR(131) << 16, static_cast<int>(Seconds()));
  EXPECT_EQ(RegR(110), 105);  // 4 bytes after the skip: %R5, %R6
  EXPECT_EQ(RegR(111), 106);
  // A datagram shorter than its ranges: nothing read past it.
  SetR(110, 0);
  ASSERT_EQ(Egd_Consume(3, frame, 32 + 6), 1);
  EXPECT_EQ(RegR(110), 0);
  EXPECT_EQ(Egd_Consume(3, frame, 20), -1);
  frame[8] = 8;  // another exchange id
  EXPECT_EQ(Egd_Consume(3, frame, n), -1);
}

TEST_F(Egd, AnInstanceProducesToItselfAndReportsTimeouts) {
  // Producer: %R1..%R8 every 20 ms to 127.0.0.1; consumer: into %R101..%R108,
  // time-out 100 ms; status registers %R200 and %R201.
  Configure({{3, 5, 0x7F000001, 20, 0, {{R(1), 16}, {R(200), 0x8001}}},
             {1, 5, 0x7F000001, 0, 100, {{R(101), 16}, {R(201), 0x8001}}}});
  ASSERT_EQ(Egd_Init(3, &pool_), 0u);
  for (u32 n = 1; n <= 8; ++n) SetR(n, static_cast<u16>(n * 11));
  auto poll = [] {
    g_ms += 21;
    Egd_Scan(3);
    EnetThread();
  };
  poll();
  EXPECT_EQ(RegR(200), 0);  // the first poll in run mode
  ASSERT_TRUE(WaitUntil([&] {
    poll();
    return RegR(108) == 88;
  }));
  EXPECT_EQ(RegR(101), 11);
  EXPECT_EQ(RegR(200), 1);
  EXPECT_EQ(RegR(201), 1);
  // The producer stops (its exchange id leaves the range through a register):
  // the consumer times out, then takes data again.
  Dpr_EgdTable[3].x[0].header[0] |= 1u << 16;
  Dpr_EgdTable[3].x[0].header[1] = R(300);
  SetR(300, 0);
  for (int i = 0; i < 8; ++i) poll();
  EXPECT_EQ(RegR(200) & 8, 8);  // id outside 1..16383
  EXPECT_EQ(RegR(201), 6);
  SetR(300, 5);
  ASSERT_TRUE(WaitUntil([&] {
    poll();
    return RegR(201) == 7;
  }));
  EXPECT_EQ(RegR(200), 1);
  // Out of run mode every exchange reports 0.
  LE_Put16(&DprMap[DPR_PARSED_RUN], 0);
  poll();
  EXPECT_EQ(RegR(200), 0);
  EXPECT_EQ(RegR(201), 0);
  Egd_DeInit(3);
}

// A consumer stamps its data with a clock read after the scan read `now`: the next
// look at that exchange must not take the later stamp for a time-out.
TEST_F(Egd, AStampTakenAfterThePassReadTheClockIsNoTimeout) {
  Configure({{3, 5, 0x7F000001, 20, 0, {{R(1), 16}, {R(200), 0x8001}}},
             {1, 5, 0x7F000001, 0, 100, {{R(101), 16}, {R(201), 0x8001}}}});
  ASSERT_EQ(Egd_Init(3, &pool_), 0u);
  Enet_SetClock(TickingClock);
  g_ticking = true;
  SetR(8, 88);
  auto poll = [] {
    g_ms += 5;
    Egd_Scan(3);
    EnetThread();
  };
  ASSERT_TRUE(WaitUntil([&] {
    poll();
    return RegR(108) == 88;
  }));
  int timeouts = 0;
  for (int i = 0; i < 200; ++i) {
    poll();
    if (RegR(201) == 6) ++timeouts;
  }
  g_ticking = false;
  EXPECT_EQ(timeouts, 0) << "the consumer reported a time-out while its data came every 20 ms";
  Egd_DeInit(3);
}

}  // namespace
