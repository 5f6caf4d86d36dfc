// Network instructions of the ladder over the own CAN network in process: the
// driver's rings stand for the bus.
#include <cstring>
#include <ctime>
#include <functional>

#include "can/net_data.h"
#include "can/scan.h"
#include "can/zelan.h"
#include "core/vcomm.h"
#include "ladder/logic_net.h"
#include "ladder_fixture.h"
#include "platform/candrv.h"
#include "platform/fpga.h"

namespace {

u32 g_now = 1000;
u32 Tick() { return g_now++; }
// The ladder's own clock (the free-running tick), moved by the tests.
timespec g_clock{100, 0};
void Clock(timespec* t) { *t = g_clock; }

struct Frame {
  u32 id;
  u8 len, remote;
  u16 w0;
};

class LadderNet : public LadderTest {
 protected:
  void SetUp() override {
    LadderTest::SetUp();
    Net_ResetForTest();
    LogicNodeIdReset();
    FPGA_SetClockSource(Clock);
    FPGA_ResetTickBase();
    Net_SetTickSource(Tick);
    Can_SetTickSource(Tick);
    Vcomm_LockSet(0);
    SR_Put(29, 5);
    SR_Put(30, 2);
    SR_Put(61, 1);
    u32 counter = 0;
    NetSetup s{&counter, 100, 2, 2, 3, 1, 5, 1, 1};
    Net_Init(&s);
    LinkUp();
    Net_Test(6);
  }
  void TearDown() override {
    Net_SetTickSource(nullptr);
    Can_SetTickSource(nullptr);
    FPGA_SetClockSource(nullptr);
  }
  // The port's link up without a bus: frames stay in the rings.
  static void LinkUp() {
    _Can_SetEvent(0, 0, nullptr);
    CanInfo& c = can_info[0];
    c.linkStep = 0;
    c.socketOpen = 1;
    c.socket = 0;
  }
  static void Inject(u32 node, u32 type, std::vector<u8> data) {
    CanInfo& c = can_info[0];
    CanFrame& f = c.rx[c.rxWrite];
    std::memset(&f, 0, sizeof f);
    f.identifier = node << 3 | type;
    f.length = static_cast<u8>(data.size());
    if (!data.empty()) std::memcpy(f.data, data.data(), data.size());
    c.rxWrite = static_cast<u16>((c.rxWrite + 1) % CAN_RING);
    c.rxCount++;
    Net_RxHandler();
  }
  static std::vector<Frame> Drain() {
    std::vector<Frame> out;
    CanInfo& c = can_info[0];
    while (c.txCount) {
      const CanFrame& f = c.tx[c.txRead];
      out.push_back({f.identifier, f.length, f.remote, LE_Get16(f.data)});
      c.txRead = static_cast<u16>((c.txRead + 1) % CAN_RING);
      c.txCount--;
    }
    return out;
  }
  static u16 Qg(u32 node, u32 i) { return LE_Get16(&Net_Data[node][ND_QG + 2 * i]); }
  static u16 Aqg(u32 node, u32 i) { return LE_Get16(&Net_Data[node][ND_AQG + 2 * i]); }
  static u32 RegOfs(u32 n) { return 2 * (1984 + n - 1); }  // byte offset of %R n
};

// 88 by kind code: the own digital / analog global data is queued, data for
// another node goes out as frames, and refused cases end the rung FALSE.
TEST_F(LadderNet, SendSelectsTheFunctionByKindCode) {
  struct Case {
    const char* what;
    const char* kind;
    const char* node;
    int count;
    bool on;
    std::function<void(const std::vector<Frame>&)> check;
  };
  const Case cases[] = {
      {"own digital words from 0", "%QG1", "%SR29", 2, true,
       [](auto&) {
         EXPECT_EQ(Qg(5, 0), 0x1111);
         EXPECT_EQ(Qg(5, 1), 0x2222);
       }},
      {"own digital words from 2", "%QG33", "5", 2, true,
       [](auto&) {
         EXPECT_EQ(Qg(5, 2), 0x1111);
         EXPECT_EQ(Qg(5, 3), 0x2222);
       }},
      {"own analog words from 2", "%AQG3", "5", 3, true, [](auto&) { EXPECT_EQ(Aqg(5, 4), 0x3333); }},
      {"digital outputs to node 7", "%IG1", "7", 2, true,
       [](const std::vector<Frame>& f) {
         ASSERT_EQ(f.size(), 1u);
         EXPECT_EQ(f[0].id, 7u << 3 | 4);
         EXPECT_EQ(f[0].w0, 0x1111);
       }},
      {"analog outputs to node 7", "%AIG2", "7", 1, true,
       [](const std::vector<Frame>& f) {
         ASSERT_EQ(f.size(), 1u);
         EXPECT_EQ(f[0].id, 7u << 3 | 7);
       }},
      {"kind code beyond the areas", "@0xC00", "5", 1, false, [](auto& f) { EXPECT_TRUE(f.empty()); }},
      {"another node's global data", "%QG1", "9", 1, false, [](auto&) { EXPECT_EQ(Qg(9, 0), 0); }},
      {"more words than the digital area", "%QG1", "5", 5, false, [](auto&) { EXPECT_EQ(Qg(5, 0), 0); }},
      {"node above 253", "%IG1", "254", 1, false, [](auto& f) { EXPECT_TRUE(f.empty()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    SetWord("%R1", 0x1111);
    SetWord("%R2", 0x2222);
    SetWord("%R3", 0x3333);
    Drain();
    Run(std::string("C %I1\nGSEND %R1, ") + c.node + ", " + c.kind + ", " + std::to_string(c.count) +
        "\nOUT %Q1\nEND\n");
    EXPECT_EQ(GetBit("%Q1"), c.on);
    c.check(Drain());
  }
}

TEST_F(LadderNet, SendInChangeModeSendsOnlyNewOrTriggeredData) {
  SetWord("%R1", 10);
  // A FALSE rung does not stop the send.
  Load("C %I2\nGSENDC %R1, 7, %AIG1, 0x8001, %Q15\nOUT %Q1\nEND\n");
  Scan();  // first scan: sent
  EXPECT_EQ(Drain().size(), 1u);
  SetBit("%I2", true);
  Scan();  // unchanged: nothing, and still a success
  EXPECT_TRUE(Drain().empty());
  EXPECT_TRUE(GetBit("%Q1"));
  SetWord("%R1", 11);
  Scan();
  ASSERT_EQ(Drain().size(), 1u);
  SetBit("%Q15", true);
  Scan();  // the trigger bit sends unchanged data
  EXPECT_EQ(Drain().size(), 1u);
}

TEST_F(LadderNet, ReceiveRequestsThenFetchesAndRequestsAgainAfterAFalseRung) {
  SetBit("%I2", true);
  Load("C %I2\nGRECV %R10, 9, %QG1, 2\nOUT %Q1\nEND\n");
  Scan();
  auto f = Drain();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].id, 9u << 3);
  EXPECT_EQ(f[0].remote, 1);
  EXPECT_FALSE(GetBit("%Q1")) << "the request scan ends FALSE";
  Scan();
  EXPECT_FALSE(GetBit("%Q1")) << "nothing received yet";
  EXPECT_TRUE(Drain().empty()) << "the request is outstanding";
  Inject(9, 0, {0x34, 0x12, 0x78, 0x56, 0, 0, 0, 0});
  Scan();
  EXPECT_TRUE(GetBit("%Q1"));
  EXPECT_EQ(Word("%R10"), 0x1234);
  EXPECT_EQ(Word("%R11"), 0x5678);
  SetBit("%I2", false);
  Scan();
  EXPECT_TRUE(Drain().empty());
  SetBit("%I2", true);
  Scan();
  EXPECT_EQ(Drain().size(), 1u) << "asked again";
  // Analog data by the analog kind code.
  Load("C %I2\nGRECV %R20, 9, %AQG3, 1\nOUT %Q2\nEND\n");
  Scan();
  f = Drain();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].id, 9u << 3 | 3);
  Inject(9, 3, {0xCD, 0xAB, 2});  // one word at index 2
  Scan();
  EXPECT_TRUE(GetBit("%Q2"));
  EXPECT_EQ(Word("%R20"), 0xABCD);
}

TEST_F(LadderNet, HeartbeatSendAndCheck) {
  SetBit("%I2", true);
  // Own heartbeat: the first scan sends with period 0, the next one waits for the period.
  Load("C %I2\nHBSEND %R20, 5, 1000\nOUT %Q1\nEND\n");
  Scan();
  auto f = Drain();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].id, 5u << 3);
  EXPECT_EQ(f[0].len, 0);
  EXPECT_TRUE(GetBit("%Q1"));
  EXPECT_EQ(Word("%R20") & 1, 1);
  Scan();
  EXPECT_TRUE(Drain().empty());
  EXPECT_FALSE(GetBit("%Q1"));
  SetBit("%I2", false);
  Scan();
  EXPECT_EQ(Word("%R20") & 1, 0);
  // A node outside the own range sends nothing.
  SetBit("%I2", true);
  Load("C %I2\nHBSEND %R20, 6, 0\nOUT %Q1\nEND\n");
  Scan();
  EXPECT_TRUE(Drain().empty());
  EXPECT_FALSE(GetBit("%Q1"));
  // Odd P: a heartbeat addressed to node 9, without the range test.
  Load("C %I2\nHBSEND %R20, 9, 1\nOUT %Q1\nEND\n");
  Scan();
  f = Drain();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].id, 9u << 3 | 4);
  EXPECT_TRUE(GetBit("%Q1"));
  // Check: period 0 on the first scan (FALSE) but bit 1 set; a heartbeat of node 9 then counts.
  Load("C %I2\nHBCHK %R21, 9, 1000\nOUT %Q2\nEND\n");
  Scan();
  EXPECT_FALSE(GetBit("%Q2"));
  EXPECT_EQ(Word("%R21") & 2, 2);
  Inject(9, 0, {});
  Scan();
  EXPECT_TRUE(GetBit("%Q2"));
}

TEST_F(LadderNet, PointerSendAndReceive) {
  SetDword("%R40", RegOfs(50));
  SetWord("%R50", 0x0A0B);
  SetWord("%R51", 0x0C0D);
  Run("C %I1\nPGSEND %R40, @5, %QG1, 2\nOUT %Q1\nEND\n");
  EXPECT_TRUE(GetBit("%Q1"));
  EXPECT_EQ(Qg(5, 0), 0x0A0B);
  EXPECT_EQ(Qg(5, 1), 0x0C0D);
  // The node from a register.
  SetWord("%R60", 9);
  SetBit("%I2", true);
  SetDword("%R42", RegOfs(70));
  Load("C %I2\nPGRECV %R42, %R60, %QG1, 1\nOUT %Q2\nEND\n");
  Scan();
  ASSERT_EQ(Drain().size(), 1u);
  EXPECT_EQ(old_reg[RegOfs(70)], 1) << "request mark";
  Inject(9, 0, {0x22, 0x11});
  Scan();
  EXPECT_TRUE(GetBit("%Q2"));
  EXPECT_EQ(Word("%R70"), 0x1122);
  // A pointer whose data leaves the register file is refused.
  SetDword("%R40", PLC_REG_SIZE - 1);
  Run("C %I1\nPGSEND %R40, @5, %QG1, 1\nOUT %Q3\nEND\n");
  EXPECT_FALSE(GetBit("%Q3"));
  EXPECT_EQ(Qg(5, 0), 0x0A0B);
}

TEST_F(LadderNet, NodeIdChange) {
  // The same id: TRUE, nothing restarted.
  Run("C %I1\nNODEID @5\nOUT %Q1\nEND\n");
  EXPECT_TRUE(GetBit("%Q1"));
  EXPECT_EQ(SR_Get(29), 5);
  EXPECT_TRUE(Drain().empty());
  // 0 and an id beyond 254 - %SR61 are refused.
  Run("C %I1\nNODEID @0\nOUT %Q1\nEND\n");
  EXPECT_FALSE(GetBit("%Q1"));
  Run("C %I1\nNODEID @254\nOUT %Q1\nEND\n");
  EXPECT_FALSE(GetBit("%Q1"));
  EXPECT_EQ(SR_Get(29), 5);
  // A new id from a register; another node answers for it: duplicate.
  SetWord("%R1", 6);
  Load("C %I1\nNODEID %R1\nOUT %Q1\nEND\n");
  Scan();  // state 0: the id is written and the network restarted
  EXPECT_EQ(SR_Get(29), 6);
  EXPECT_TRUE(GetBit("%Q1"));
  LinkUp();
  Scan();  // state 1: the request for the new id
  auto f = Drain();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].id, 6u << 3);
  EXPECT_EQ(f[0].remote, 1);
  Inject(6, 0, {1, 0});  // (the receive handler is stopped; the instruction reads)
  Scan();                // state 2: the answer is seen
  Scan();                // state 3
  EXPECT_EQ(Net_Status() & NST_DUPLICATE, NST_DUPLICATE);
  // Nobody answers: two waits of 0.5 s, then the network is usable.
  LogicNodeIdReset();
  SetWord("%R1", 7);
  Scan();
  LinkUp();
  for (int i = 0; i < 8; ++i) {
    g_clock.tv_nsec += 300'000'000;
    if (g_clock.tv_nsec >= 1'000'000'000) {
      g_clock.tv_nsec -= 1'000'000'000;
      ++g_clock.tv_sec;
    }
    Scan();
  }
  EXPECT_EQ(SR_Get(29), 7);
  EXPECT_EQ(Net_Status(), 0);
  EXPECT_EQ(Drain().size(), 2u) << "one request and one retry";
}

}  // namespace
