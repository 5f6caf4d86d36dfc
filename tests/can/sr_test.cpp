// SR remote I/O nodes on both CAN ports against node emulators on a simulated bus.
#include <memory>

#include "can_bus_fixture.h"
#include "sim/srnode.h"

namespace {

using namespace canfx;

// Adds emulated SR nodes to the bus fixture. The fixture owns the nodes, while the callbacks in
// peers only point at them.
class Sr : public CanBusFixture {
 protected:
  std::vector<std::unique_ptr<SimSrNode>> nodes;
  // Each node is allocated on its own, so the reference returned and the pointer in the callback
  // stay valid when the vector grows.
  SimSrNode& Node(u8 id) {
    nodes.push_back(std::make_unique<SimSrNode>(bus, 250000, id));
    SimSrNode* n = nodes.back().get();
    EXPECT_TRUE(n->ok());
    peers.push_back([n](u64 ms) { n->Poll(ms); });
    return *n;
  }
  void TearDown() override {
    // The callbacks hold plain pointers to the nodes, so they go first.
    peers.clear();
    nodes.clear();
    CanBusFixture::TearDown();
  }
};

TEST(SrTime, EncodesInTensHundredsAndSeconds) {
  struct Case {
    // The unit is the finest whose count fits in a byte, rounded to nearest: 2550 ms is 255 tens,
    // 2551 ms is 25.51 hundreds and becomes 26, and 25501 ms passes 255 hundreds and becomes 26
    // seconds. 4 ms rounds down to 0 and 5 ms up to 1.
    u32 ms;
    u8 value, scale;
  } cases[] = {{2550, 255, 0}, {2551, 26, 1}, {255001, 255, 2}, {25501, 26, 2}, {4, 0, 0}, {5, 1, 0}};
  for (const Case& c : cases) {
    u8 v = 0;
    EXPECT_EQ(SrTimeEncode(c.ms, &v), c.scale) << c.ms;
    EXPECT_EQ(v, c.value) << c.ms;
  }
}

constexpr const char* kNode =
    "srnode 1 40 status=%R1 ai=%AI1 aq=%AQ1 di=%I1 dq=%Q1 hb=1000 channels=4\n"
    "srchan 0 3 config=0x11223344 time=2551\n"
    "srchan 1 5\n"
    "srchan 2 20\n"  // a type beyond the table: unused
    "srchan 3 14 time=100\n";

TEST_F(Sr, ANodeIsConfiguredAndExchangesItsChannels) {
  StartPorts(true, false);
  ASSERT_TRUE(LoadIo(kNode));
  // The result is 1 for the single node configured on this port; a port without one gives 0, as
  // the port 2 test shows.
  ASSERT_EQ(Sr_ZelanInitOn(0), 1);
  SimSrNode& n = Node(40);
  n.SetInputs(0, {0x0101, 0x0202});
  n.SetInputs(3, {1234, 5678});
  ASSERT_TRUE(PassUntil([] { return Sr_State(0, 0) == 5; })) << int(Sr_State(0, 0));
  Passes(10);
  // Channel 0: configuration word, type, time 26 x 100 ms (scale 1), heartbeat 100 x 10 ms (scale 0).
  EXPECT_EQ(n.settings(0)[0], 0x3344);
  EXPECT_EQ(n.settings(0)[1], 0x1122);
  EXPECT_EQ(n.settings(0)[2], 3 | 26 << 8);
  EXPECT_EQ(n.settings(0)[3], 1 | 100 << 8);
  EXPECT_EQ(n.settings(2)[2], 0) << "an unknown type goes as an unused channel";
  // 100 ms is 10 tens, so the high byte is 10 and the low byte is type 14.
  EXPECT_EQ(n.settings(3)[2], 14 | 10 << 8);
  EXPECT_EQ(Reg16(R(1)) & 0x000F, 0) << "answering and configured";
  // Digital inputs of channel 0 (2 words), analog inputs of channel 3 (2 words).
  EXPECT_EQ(Reg16(I(1)), 0x0101);
  EXPECT_EQ(Reg16(I(17)), 0x0202);
  EXPECT_EQ(Reg16(AI(1)), 1234);
  EXPECT_EQ(Reg16(AI(2)), 5678);
  // Channel 1 takes %Q1..16; channel 3 %AQ1..2 as analog words 12..13 in a frame of length 11.
  SetReg16(Q(1), 0x00F0);
  SetReg16(AQ(1), 111);
  SetReg16(AQ(2), 222);
  Passes(5);
  // Output words are counted four to a channel: channel 1 starts at word 4 and channel 3 at word
  // 12.
  EXPECT_EQ(n.output(4), 0x00F0);
  EXPECT_EQ(n.output(12), 111);
  EXPECT_EQ(n.output(13), 222);
  bool seen = false;
  for (const SimCanFrame& f : n.outputFrames())
    if (f.len == 11 && (f.data[0] | f.data[1] << 8) == 111) seen = true;
  EXPECT_TRUE(seen);
  EXPECT_GT(n.heartbeats(), 0u);
}

TEST_F(Sr, AWrongTypeWaitsTenSecondsBeforeItIsAskedAgain) {
  StartPorts(true, false);
  ASSERT_TRUE(LoadIo(kNode));
  ASSERT_EQ(Sr_ZelanInitOn(0), 1);
  SimSrNode& n = Node(40);
  n.SetType(11);
  ASSERT_TRUE(PassUntil([] { return Sr_State(0, 0) == 6; }));
  EXPECT_EQ(Reg16(R(1)) & SRST_WRONG_TYPE, SRST_WRONG_TYPE);
  Passes(990);  // 9.9 s
  EXPECT_EQ(Sr_State(0, 0), 6);
  // The right type is set before the ten seconds are over. A pass is 10 ms, so the 20 passes below
  // go from 9.9 s to 10.1 s and cross the limit.
  n.SetType(12);
  Passes(20);
  EXPECT_LT(Sr_State(0, 0), 6) << "asked again after 10 s";
  ASSERT_TRUE(PassUntil([] { return Sr_State(0, 0) == 5; }));
  EXPECT_EQ(Reg16(R(1)) & SRST_WRONG_TYPE, 0);
}

TEST_F(Sr, ALostOrRestartedNodeIsConfiguredAgain) {
  StartPorts(true, false);
  ASSERT_TRUE(LoadIo(kNode));
  ASSERT_EQ(Sr_ZelanInitOn(0), 1);
  SimSrNode& n = Node(40);
  ASSERT_TRUE(PassUntil([] { return Sr_State(0, 0) == 5; }));
  n.SetSilent(true);
  // At most 200 passes, or 2 s, are allowed for noticing the loss, with a configured heartbeat
  // time of 1000 ms.
  ASSERT_TRUE(PassUntil([] { return Sr_State(0, 0) != 5; }, 200));
  n.SetSilent(false);
  ASSERT_TRUE(PassUntil([] { return Sr_State(0, 0) == 5; }));
  n.Restart();
  ASSERT_TRUE(PassUntil([] { return (Reg16(R(1)) & SRST_RESET) != 0; }, 50));
  // The controller's state alone could still be the one from before the restart, so the node must
  // also report that it has been configured.
  ASSERT_TRUE(PassUntil([&] { return Sr_State(0, 0) == 5 && n.configured(); }));
  n.SetFault(true);
  Passes(10);
  EXPECT_EQ(Reg16(R(1)) & SRST_FAULT, SRST_FAULT);
}

TEST_F(Sr, PortTwoTakesItsBlockAtPosition37) {
  StartPorts(false, true, 2);
  ASSERT_TRUE(LoadIo("srnode 2 41 status=%R5 ai=%AI10 aq=%AQ10 hb=1000 channels=1\nsrchan 0 11\n"));
  EXPECT_EQ(Sr_ZelanInitOn(0), 0) << "port 1 walks 35 blocks and finds none";
  ASSERT_EQ(Sr_ZelanInitOn(1), 1);
  SimSrNode& n = Node(41);
  n.SetInputs(0, {9, 8, 7, 6});
  ASSERT_TRUE(PassUntil([] { return Sr_State(1, 0) == 5; }));
  Passes(10);
  // One channel fills four words from %AI10 on, so 9, 8, 7, 6 end with 6 in %AI13.
  EXPECT_EQ(Reg16(AI(10)), 9);
  EXPECT_EQ(Reg16(AI(13)), 6);
}

}  // namespace
