// The Zelan network on port 1 in process: the driver's rings stand for the bus.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "can/net_data.h"
#include "can/scan.h"
#include "can/zelan.h"
#include "core/vcomm.h"
#include "platform/candrv.h"

namespace {

u32 g_now = 1000;
u32 Tick() { return g_now++; }

// A copy of a frame taken from the transmit ring. The data holds all eight bytes whatever len
// says, because len is a length code that can be as high as 15.
struct Sent {
  u32 id;
  u8 len, remote;
  std::vector<u8> data;
};

// Received traffic goes from Inject through Net_RxHandler into Net_Data or the link's ring; sent
// traffic is queued by the Net functions and collected by Drain. The identifier is the node number
// shifted by three plus a type in the low bits.
class ZelanTest : public ::testing::Test {
 protected:
  void SetUp() override { Start(5, 1, 1); }
  void TearDown() override {
    Net_SetTickSource(nullptr);
    Can_SetTickSource(nullptr);
  }
  // Builds a fresh network with its own node number, count of own ids and packing. The link is
  // marked up by hand after the init, the rings are emptied, and Net_Test(6) sets the self-test as
  // passed, without which nothing would be sent.
  void Start(u8 node, u8 count, u8 optimized) {
    Net_ResetForTest();
    g_now = 1000;
    Net_SetTickSource(Tick);
    Can_SetTickSource(Tick);
    Vcomm_LockSet(0);
    u32 counter = 0;
    NetSetup s{&counter, 100, 2, 2, 3, 1, node, count, optimized};
    Net_Init(&s);
    _Can_SetEvent(0, 0, nullptr);  // polled, as the core does
    CanInfo& c = can_info[0];
    c.linkStep = 0;
    c.socketOpen = 1;  // link up without a bus: frames stay in the rings
    c.socket = 0;
    _Can_FlushTx(0);
    _Can_FlushRx(0);
    Net_Test(6);
  }
  // Without len the length is the data size; with it the raw code is set, so 15 can go with eight
  // data bytes.
  void Inject(u32 node, u32 type, std::vector<u8> data, bool remote = false, int len = -1) {
    CanInfo& c = can_info[0];
    CanFrame& f = c.rx[c.rxWrite];
    std::memset(&f, 0, sizeof f);
    f.identifier = node << 3 | type;
    f.remote = remote ? 1 : 0;
    f.length = static_cast<u8>(len >= 0 ? len : static_cast<int>(data.size()));
    std::memcpy(f.data, data.data(), std::min<size_t>(8, data.size()));
    c.rxWrite = static_cast<u16>((c.rxWrite + 1) % CAN_RING);
    c.rxCount++;
  }
  // Returns the frames in the order they were queued and leaves the ring empty, so a second call
  // reports just what was sent since.
  std::vector<Sent> Drain() {
    std::vector<Sent> out;
    CanInfo& c = can_info[0];
    while (c.txCount) {
      const CanFrame& f = c.tx[c.txRead];
      out.push_back({f.identifier, f.length, f.remote, std::vector<u8>(f.data, f.data + 8)});
      c.txRead = static_cast<u16>((c.txRead + 1) % CAN_RING);
      c.txCount--;
    }
    return out;
  }
  static u16 W(u32 node, u32 base, u32 i) { return LE_Get16(&Net_Data[node][base + 2 * i]); }
  static u32 Mask(u32 node, u32 ofs) { return LE_Get32(&Net_Data[node][ofs]); }
};

// The tail takes the start index behind the words: three words and a {1} make the seven bytes of a
// frame that begins at word 1.
std::vector<u8> Words(std::initializer_list<u16> w, std::initializer_list<u8> tail = {}) {
  std::vector<u8> b;
  for (u16 v : w) {
    b.push_back(static_cast<u8>(v));
    b.push_back(static_cast<u8>(v >> 8));
  }
  b.insert(b.end(), tail.begin(), tail.end());
  return b;
}

TEST_F(ZelanTest, ReceivedWordsLandByTheLengthCode) {
  struct Case {
    u32 type, len;
    std::vector<u8> data;
    u32 wantMask;  // bits of the node's mask afterwards
    u32 first;     // first word index that got 0x1111
  };
  // Codes 8 to 15 start at word 4 * (len - 8), so 15 gives word 28. With length 7 the last byte is
  // the start index; from 30 just words 30 and 31 fit, which gives the mask 0xC0000000.
  const std::vector<Case> cases = {
      {0, 7, Words({0x1111, 0x1112, 0x1113}, {1}), 0xE, 1},          // start byte 1: words 1..3
      {0, 7, Words({0x1111, 0x1112, 0x1113}, {4}), 0x0, 0},          // start 4 is past the block: dropped
      {3, 9, Words({0x1111, 0x1112, 0x1113, 0x1114}), 0xF0, 4},      // 9: words 4..7
      {3, 15, Words({0x1111, 0x1112, 0x1113, 0x1114}), 0xF0000000, 28},
      {3, 8, Words({0x1111, 0x1112, 0x1113, 0x1114}), 0xF, 0},
      {3, 7, Words({0x1111, 0x1112, 0x1113}, {30}), 0xC0000000, 30},  // third word cut off
  };
  for (const Case& k : cases) {
    // Started anew for each case, as mask bits from an earlier frame would otherwise remain.
    Start(5, 1, 1);
    Inject(9, k.type, k.data, false, static_cast<int>(k.len));
    Net_RxHandler();
    const u32 maskOfs = k.type == 0 ? ND_QGMASK : ND_AQGMASK, base = k.type == 0 ? ND_QG : ND_AQG;
    EXPECT_EQ(Mask(9, maskOfs), k.wantMask) << "type " << k.type << " len " << k.len;
    if (k.wantMask) {
      EXPECT_EQ(W(9, base, k.first), 0x1111) << k.len;
    }
    EXPECT_NE(Mask(9, ND_QHB), 0u) << "global data counts as a heartbeat";
  }
}

TEST_F(ZelanTest, GetQGWaitsForAllWordsAndRequestInvalidates) {
  u16 out[4] = {};
  Inject(9, 0, Words({1, 2}));
  Net_RxHandler();
  EXPECT_EQ(Net_GetQG(9, 0, out, 4), 0u);
  // Five bytes: two words and start index 2. They complete the block of four, where the first
  // frame had brought words 0 and 1.
  Inject(9, 0, Words({3, 4}, {2}));
  Net_RxHandler();
  ASSERT_EQ(Net_GetQG(9, 0, out, 4), 1u);
  EXPECT_EQ(out[3], 4);
  ASSERT_EQ(Net_ReqQG(9), 1u);
  auto f = Drain();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].id, 9u << 3);
  EXPECT_EQ(f[0].remote, 1);
  EXPECT_EQ(Net_GetQG(9, 0, out, 4), 0u) << "after a request the old words are not valid";
  EXPECT_EQ(Net_GetQG(254, 0, out, 1), 0u);
  // Start 3 with two words would need word 4, one past the block.
  EXPECT_EQ(Net_GetQG(9, 3, out, 2), 0u);
}

TEST_F(ZelanTest, AnalogPackingOptimizedAndLegacy) {
  u16 w[32];
  for (u16 i = 0; i < 32; ++i) w[i] = static_cast<u16>(0x100 + i);
  ASSERT_EQ(Net_PutAQG(5, 0, w, 32), 1u);
  auto f = Drain();
  // Eight frames of four words; the length code 8 + k gives the start, so no data byte is spent on
  // an index.
  ASSERT_EQ(f.size(), 8u);
  for (u32 k = 0; k < 8; ++k) {
    EXPECT_EQ(f[k].len, 8 + k);
    EXPECT_EQ(f[k].id, 5u << 3 | 3);
    EXPECT_EQ(LE_Get16(f[k].data.data()), 0x100 + 4 * k);
  }
  Start(5, 1, 0);
  ASSERT_EQ(Net_PutAQG(5, 0, w, 32), 1u);
  f = Drain();
  // Without the codes above 8, one frame takes four words, nine take three with a start byte, and
  // the last takes one: 4 + 27 + 1 = 32.
  ASSERT_EQ(f.size(), 11u);
  EXPECT_EQ(f[0].len, 8);
  for (u32 k = 1; k <= 9; ++k) {
    EXPECT_EQ(f[k].len, 7) << k;
    EXPECT_EQ(f[k].data[6], 3 * k + 1) << k;
  }
  EXPECT_EQ(f[10].len, 3);
  EXPECT_EQ(f[10].data[2], 31);
  EXPECT_EQ(LE_Get16(f[10].data.data()), 0x100 + 31);
}

TEST_F(ZelanTest, AddressedWordsAndCheckOnlyCounts) {
  const u16 w[2] = {7, 8};
  ASSERT_EQ(Net_PutIG(12, 8, w, 2 | 0x4000), 1u);
  auto f = Drain();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].id, 12u << 3 | 4);
  // Code 10 stands for words 8..11. Two words were given, so the other half of the frame must be
  // zero and not left-over data.
  EXPECT_EQ(f[0].len, 10);
  for (int i = 4; i < 8; ++i) EXPECT_EQ(f[0].data[i], 0) << i;
  const u16 five[5] = {};
  EXPECT_EQ(Net_PutQG(5, 0, five, 0x8000 | 5), 0u) << "5 words exceed the block";
  // With 0x8000 set the count below it is still checked against the four words of the block, but
  // nothing is queued.
  EXPECT_EQ(Net_PutQG(5, 0, five, 0x8000 | 3), 1u);
  EXPECT_TRUE(Drain().empty()) << "a check sends nothing";
  EXPECT_EQ(Net_PutIG(254, 0, w, 1), 0u);
}

TEST_F(ZelanTest, PeriodicSenderWalksOwnIdsOnePacketPerScan) {
  Start(5, 2, 1);
  const u16 q[4] = {1, 2, 3, 4};
  u16 a[32] = {};
  for (u32 node : {5u, 6u}) {
    ASSERT_EQ(Net_QueQG(node, 0, q, 4), 1u);
    ASSERT_EQ(Net_QueAQG(node, 0, a, 32), 1u);
  }
  EXPECT_EQ(Net_QueQG(7, 0, q, 1), 0u) << "not an own id";
  std::vector<u32> order;
  // Each own id has one digital and eight analog packets, so two ids take 18 scans; node 5
  // finishes before node 6 begins.
  for (int scan = 0; scan < 18; ++scan) {
    EXPECT_EQ(Net_SendPackets(1), scan < 18 ? 1u : 0u);
    auto f = Drain();
    ASSERT_EQ(f.size(), 1u) << scan;
    order.push_back(f[0].id);
  }
  for (int k = 0; k < 9; ++k) {
    EXPECT_EQ(order[k], 5u << 3 | (k == 0 ? 0 : 3)) << k;
    EXPECT_EQ(order[9 + k], 6u << 3 | (k == 0 ? 0 : 3)) << k;
  }
  EXPECT_EQ(Net_SendPackets(4), 0u) << "nothing pending any more";
  // Mode 3 puts the network back to untested: queueing still succeeds, but sending holds back.
  Net_Test(3);
  ASSERT_EQ(Net_QueQG(5, 0, q, 1), 1u);
  EXPECT_EQ(Net_SendPackets(4), 0u) << "nothing goes out before the self-test passed";
}

TEST_F(ZelanTest, HeartbeatsAgeOnTheTick) {
  EXPECT_EQ(Net_PutQHB(5, 1000), 1u);
  EXPECT_EQ(Net_PutQHB(5, 1000), 0u) << "not due yet";
  g_now += 10000;
  EXPECT_EQ(Net_PutQHB(5, 1000), 1u) << "a second later";
  EXPECT_EQ(Net_PutIHB(9, 1000), 1u);
  EXPECT_EQ(Net_PutIHB(9, 1000), 1u) << "between sends it still answers 1";
  // Two output heartbeats and one input heartbeat; the second Net_PutIHB answered 1 without
  // sending.
  EXPECT_EQ(Drain().size(), 3u);
  Inject(9, 3, Words({1}));
  Net_RxHandler();
  EXPECT_EQ(Net_GetQHB(9, 500), 1u);
  g_now += 5000;
  EXPECT_EQ(Net_GetQHB(9, 500), 0u) << "half a second without data";
  // The reading that finds the stamp too old also clears it, so Net_GetQHB changes state.
  EXPECT_EQ(Mask(9, ND_QHB), 0u) << "the stale stamp is cleared";
}

TEST_F(ZelanTest, LinkClaimBusyAnswerAndRing) {
  // A request of one byte claims the link for its sender, node 20. In longer requests the first
  // byte names the addressed node and the rest are link bytes.
  Inject(20, 1, {255}, false, 1);
  Net_RxHandler();
  EXPECT_EQ(Vcomm_Mode, VMODE_NETHOST);
  EXPECT_EQ(Vcomm_ConnectId, 20);
  EXPECT_FALSE(Net_CheckRx()) << "a request of length 1 stores nothing";
  Inject(20, 1, {5, 0x09, 0x00, 0xF7});
  Net_RxHandler();
  ASSERT_TRUE(Net_CheckRx());
  EXPECT_EQ(Net_GetRx(), 0x09);
  // Node 21 asks while 20 holds the link. The next byte put out is then addressed to 21, and the
  // busy state ends with it; later answers go to 20 again.
  Inject(21, 1, {5, 0x09});
  Net_RxHandler();
  ASSERT_TRUE(Net_ChkBusy());
  EXPECT_EQ(Net_PutTx(0x60), 0x60);
  auto f = Drain();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].id, 5u << 3 | 2);
  EXPECT_EQ(f[0].len, 2);
  EXPECT_EQ(f[0].data[0], 21);
  EXPECT_EQ(f[0].data[1], 0x60);
  EXPECT_FALSE(Net_ChkBusy());
  // The addressed node takes the first byte of each frame, leaving seven for data: ten bytes go as
  // 7 and 3, with lengths 8 and 4.
  u8 reply[10] = {0xFF, 8, 1, 2, 3, 4, 5, 6, 7, 8};
  Net_PutnTx(reply, 10);
  f = Drain();
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0].len, 8);
  EXPECT_EQ(f[1].len, 4);
  EXPECT_EQ(f[1].data[0], 20);
}

TEST_F(ZelanTest, RingHoldsAtMost255Bytes) {
  Inject(20, 1, {255}, false, 1);
  Net_RxHandler();
  // 40 frames of seven link bytes offer 280 bytes, 25 more than the ring keeps.
  for (int i = 0; i < 40; ++i) Inject(20, 1, {5, 1, 2, 3, 4, 5, 6, 7});
  Net_RxHandler();
  int n = 0;
  while (Net_CheckRx()) {
    Net_GetRx();
    ++n;
  }
  EXPECT_EQ(n, 255);
}

TEST_F(ZelanTest, SelfTestFindsADuplicateAndForcedCodes) {
  Net_Test(3);
  EXPECT_EQ(Net_PutTx(1), 0) << "no link bytes while untested";
  EXPECT_EQ(Net_PutQHB(5, 0), 0u);
  // Node 0 has to be exempt from the block, or the self-test could not send its own frame while
  // the state is untested.
  EXPECT_EQ(Net_PutQHB(0, 0), 1u) << "node 0 is the test's own frame";
  Drain();
  EXPECT_EQ(Net_Test(1), 0) << "alone on a quiet bus the test passes";
  // Put in the ring before the test starts; seeing its own id 5 on a received frame is what tells
  // the test of the duplicate.
  Inject(5, 0, Words({1, 2, 3, 4}));  // another node with our id sends data
  EXPECT_EQ(Net_Test(1), NST_DUPLICATE);
  EXPECT_EQ(Net_Test(2), NST_DUPLICATE) << "mode 2 only reads";
  u16 w[1] = {1};
  EXPECT_EQ(Net_PutQG(5, 0, w, 1), 0u);
  EXPECT_EQ(Net_Test(6), 0);
  Inject(5, 0, Words({9}));
  Net_RxHandler();
  // Otherwise another node's data would overwrite the words this node holds for itself.
  EXPECT_EQ(W(5, ND_QG, 0), 0) << "outside the test the conflicting frame is dropped";
}

// A test left waiting for the port's link runs from the scan once the link is up,
// a step a pass: the passes go on through its waits (the scan's receive handling
// and the packets, as PlcScan calls them), and it ends as the test run at once does.
TEST_F(ZelanTest, ASelfTestLeftForTheLinkRunsOverThePasses) {
  for (const bool other : {false, true}) {
    SCOPED_TRACE(other ? "another node uses our id" : "alone on a quiet bus");
    CanInfo& c = can_info[0];
    c.socketOpen = 0;
    EXPECT_EQ(Net_Test(1), NST_UNTESTED) << "no link yet: the test waits for it";
    c.socketOpen = 1;
    const auto pass = [] {
      g_now += 50;  // 5 ms a pass
      Net_RxHandler();
      Net_SendPackets(1);
    };
    pass();
    EXPECT_EQ(Net_Test(2), NST_UNTESTED) << "the pass that starts the test ends before it";
    const std::vector<Sent> first = Drain();
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first[0].id, 0u) << "the test's empty frame";
    // Put in after the first pass, so the frame arrives while the test is already waiting and not
    // before it began.
    if (other) Inject(5, 0, Words({1, 2, 3, 4}));
    int passes = 1;
    // The limit ends the loop if the test state never settles; the check that follows then fails.
    while ((Net_Test(2) & NST_UNTESTED) && passes < 10000) {
      pass();
      ++passes;
    }
    EXPECT_EQ(Net_Test(2), other ? NST_DUPLICATE : 0);
    // 0.1 + 2 x 0.52 s is 1.14 s, about 228 passes of 5 ms; clock reads add ticks and shorten
    // that, so the bound is lower.
    EXPECT_GT(passes, 100) << "0.1 s and two rounds of 0.52 s, at 5 ms a pass";
    // Sets the state back to passed and empties the ring, so the second round starts like the
    // first.
    Net_Test(6);
    Drain();
  }
}

}  // namespace
