// The network blocks against the network in process: the CAN driver's rings
// stand for the bus.
#include <gtest/gtest.h>

#include <vector>

#include "can/net_data.h"
#include "can/scan.h"
#include "can/zelan.h"
#include "core/plc.h"
#include "core/plc_regs.h"
#include "core/vcomm.h"
#include "platform/candrv.h"
#include "platform/fpga.h"
#include "tic_fixture.h"

// Runs the network blocks against the network layer and checks what they leave in the transmit
// ring, in Net_Data and in the system words. NetBlocks starts the network as node 5 with an open
// port, and Drain empties the ring so that the next check sees only newer frames. CanId adds
// SETCANID, which changes the node ID over several calls; its tests follow the step number through
// 1, 2 and 3 back to 0. Network time comes from g_now, and the waits of SETCANID from g_clock.
u32 NETPUTHB(u32, u8*, u8*, u8*, const u16*);
u32 NETGETHB(u32, u8*, u8*, u8*, const u16*);
u32 NETGETWORD(u32, u8*, u8*, u8*, const u16*);
u32 NETPUTWORD(u32, u8*, u8*, u8*, const u16*);
u32 NETPUTWORDEX(u32, u8*, u8*, u8*, const u16*);
void T5PfbNet_ResetForTest();
u32 SETCANID(u32, u8*, u8*, u8*, const u16*);
void T5PfbCanId_ResetForTest();
u8 T5PfbCanId_Step();

namespace {

u32 g_now = 1000;
// Each read moves the time on by one tick, so network time advances even when a test does not
// touch g_now.
u32 Tick() { return g_now++; }
timespec g_clock{1000, 0};
void ReadClock(timespec* t) { *t = g_clock; }

using Handler = u32 (*)(u32, u8*, u8*, u8*, const u16*);
constexpr u16 kInt = 11;

struct NetBlocks : ::testing::Test {
  // AQ, AQG and Other name the class of the words; W0..W3 the data.
  TicVm vm{
      "app T\nvar En BOOL\nvar Res BOOL\nvar Trig BOOL\nvar Node INT\nvar Period INT\nvar Out INT\n"
      "var AQ INT\nvar AQG INT\nvar Other INT\nvar One INT\nvar Four INT\nvar Offset INT\nvar Count INT\n"
      "var W0 INT\nvar W1 INT\nvar W2 INT\nvar W3 INT\nprogram P\nend\n"};
  void SetUp() override {
    Net_ResetForTest();
    T5PfbNet_ResetForTest();
    g_now = 1000;
    Net_SetTickSource(Tick);
    Can_SetTickSource(Tick);
    Vcomm_LockSet(0);
    u32 counter = 0;
    NetSetup s{&counter, 100, 2, 2, 3, 1, 5, 1, 1};
    Net_Init(&s);
    _Can_SetEvent(0, 0, nullptr);
    CanInfo& c = can_info[0];
    // Port 0 is marked open by hand so that frames can be queued in its ring. The flushes drop
    // whatever the start left in both rings.
    c.linkStep = 0;
    c.socketOpen = 1;
    c.socket = 0;
    _Can_FlushTx(0);
    _Can_FlushRx(0);
    Net_Test(6);
    // Counts used as operands: W0 with Four describes the array W0 to W3, and One goes with the
    // variable that names the class.
    vm.SetInt("One", 1);
    vm.SetInt("Four", 4);
    vm.SetInt("Node", 5);
  }
  void TearDown() override {
    Net_SetTickSource(nullptr);
    Can_SetTickSource(nullptr);
  }
  std::vector<u16> Ops(std::initializer_list<const char*> names, u16 type = 0) {
    std::vector<u16> ops;
    if (type) ops.push_back(type);
    for (const char* n : names) ops.push_back(vm.Index(n));
    return ops;
  }
  u32 Call(Handler h, const std::vector<u16>& ops, u8* inst = nullptr) { return h(0, vm.db(), nullptr, inst, ops.data()); }
  // Takes the waiting frames off the ring, oldest first, and returns their identifiers. Read index
  // and count move together, wrapping at CAN_RING, so the ring stays usable for later calls.
  std::vector<u32> Drain() {
    std::vector<u32> ids;
    CanInfo& c = can_info[0];
    while (c.txCount) {
      ids.push_back(c.tx[c.txRead].identifier);
      c.txRead = static_cast<u16>((c.txRead + 1) % CAN_RING);
      c.txCount--;
    }
    return ids;
  }
};

TEST_F(NetBlocks, OddPeriodSendsAnInputHeartbeatEvenAnOutputOne) {
  vm.SetBool("En", 1);
  vm.SetInt("Period", 1001);
  vm.SetInt("Out", 7);
  Call(NETPUTHB, Ops({"En", "Node", "Period", "Res", "Out"}));
  EXPECT_EQ(vm.Val("Res"), "1");
  EXPECT_EQ(vm.Val("Out"), "0");
  // An identifier is the node number shifted left by 3 with a code in the low three bits: 5 << 3 |
  // 4 is 44, and the even period below gives 40.
  EXPECT_EQ(Drain(), std::vector<u32>{5u << 3 | 4});
  vm.SetInt("Period", 1000);
  Call(NETPUTHB, Ops({"En", "Node", "Period", "Res", "Out"}));
  EXPECT_EQ(Drain(), std::vector<u32>{5u << 3 | 0});
  vm.SetBool("En", 0);
  Call(NETPUTHB, Ops({"En", "Node", "Period", "Res", "Out"}));
  EXPECT_EQ(vm.Val("Res"), "0");
  EXPECT_TRUE(Drain().empty());
}

TEST_F(NetBlocks, GetHeartbeatSeesTheOwnRecentOne) {
  vm.SetBool("En", 1);
  vm.SetInt("Period", 1000);
  Call(NETPUTHB, Ops({"En", "Node", "Period", "Res", "Out"}));
  u8 inst[1] = {};
  Call(NETGETHB, Ops({"En", "Node", "Period", "Res", "Out"}), inst);
  EXPECT_EQ(vm.Val("Res"), "1");
  // With 20000 ticks for two seconds, one tick is 0.1 ms.
  g_now += 20000;  // two seconds without one
  Call(NETGETHB, Ops({"En", "Node", "Period", "Res", "Out"}), inst);
  EXPECT_EQ(vm.Val("Res"), "0");
}

TEST_F(NetBlocks, WordsGoByTheClassOfTheirName) {
  vm.SetInt("W0", 0x1234);
  vm.SetInt("W1", 0x5678);
  vm.SetInt("Count", 2);
  vm.SetInt("Offset", 3);
  // AQG: queued into the own node's analog output words.
  u8 inst[4] = {};
  NETPUTWORD(6, nullptr, nullptr, inst, nullptr);
  Call(NETPUTWORD, Ops({"Node", "W0", "Four", "AQG", "One", "Offset", "Count"}, kInt), inst);
  // Offset counts words, so 3 puts W0 at byte 6 of the area and W1 at byte 8.
  EXPECT_EQ(LE_Get16(&Net_Data[5][ND_AQG + 2 * 3]), 0x1234);
  EXPECT_EQ(LE_Get16(&Net_Data[5][ND_AQG + 2 * 4]), 0x5678);
  EXPECT_TRUE(Drain().empty());
  // AQ: published as analog inputs, like AIG.
  u8 aq[4] = {};
  NETPUTWORD(6, nullptr, nullptr, aq, nullptr);
  Call(NETPUTWORD, Ops({"Node", "W0", "Four", "AQ", "One", "Offset", "Count"}, kInt), aq);
  EXPECT_EQ(Drain(), std::vector<u32>{5u << 3 | 7});
  // Any other name: nothing.
  u8 other[4] = {};
  NETPUTWORD(6, nullptr, nullptr, other, nullptr);
  Call(NETPUTWORD, Ops({"Node", "W0", "Four", "Other", "One", "Offset", "Count"}, kInt), other);
  EXPECT_TRUE(Drain().empty());
  // The queued words read back: the first call asks for them.
  u8 get[4] = {};
  NETGETWORD(6, nullptr, nullptr, get, nullptr);
  // Count serves twice, as the length of the array starting at W2 and as the number of words to
  // read.
  auto getOps = Ops({"Node", "AQG", "One", "Offset", "W2", "Count", "Count"}, kInt);
  Call(NETGETWORD, getOps, get);
  // Discards the request frames. The mask is then filled by hand as if the words had arrived, so
  // the second call returns 1 and delivers them to W2 and W3.
  Drain();
  std::memcpy(&Net_Data[5][ND_AQGMASK], "\xFF\xFF\xFF\xFF", 4);
  EXPECT_EQ(Call(NETGETWORD, getOps, get), 1u);
  EXPECT_EQ(vm.Val("W2"), std::to_string(0x1234));
  EXPECT_EQ(vm.Val("W3"), std::to_string(0x5678));
}

TEST_F(NetBlocks, PutWordExSendsUnchangedDataOnlyOnTheTrigger) {
  vm.SetInt("W0", 9);
  vm.SetInt("Count", 1);
  u8 inst[4] = {};
  NETPUTWORDEX(6, nullptr, nullptr, inst, nullptr);
  const auto ops = Ops({"Node", "W0", "Four", "AQ", "One", "Offset", "Count", "Trig"}, kInt);
  EXPECT_EQ(Call(NETPUTWORDEX, ops, inst), 1u);
  EXPECT_EQ(Drain().size(), 1u);
  // The result is 1 for unchanged words too, so it does not tell whether a frame went out.
  EXPECT_EQ(Call(NETPUTWORDEX, ops, inst), 1u);
  EXPECT_TRUE(Drain().empty()) << "unchanged: passed with bit 15, checked only";
  vm.SetBool("Trig", 1);
  Call(NETPUTWORDEX, ops, inst);
  EXPECT_EQ(Drain().size(), 1u);
  vm.SetBool("Trig", 0);
  vm.SetInt("W0", 10);
  Call(NETPUTWORDEX, ops, inst);
  EXPECT_EQ(Drain().size(), 1u);
}

struct CanId : NetBlocks {
  void SetUp() override {
    // The base comes first because it starts the network as node 5; system word 29, the node ID,
    // is then set to match.
    NetBlocks::SetUp();
    T5PfbCanId_ResetForTest();
    g_clock = {1000, 0};
    FPGA_SetClockSource(&ReadClock);
    FPGA_ResetTickBase();
    SR_Put(29, 5);
    SR_Put(61, 1);
  }
  void TearDown() override {
    FPGA_SetClockSource(nullptr);
    FPGA_ResetTickBase();
    Plc_ResumeRxHandler();
    NetBlocks::TearDown();
  }
  void SetId(int id) {
    vm.SetInt("Node", id);
    Call(SETCANID, Ops({"Node"}));
  }
  // The port as the fixture had it, after the block started the network again.
  void LinkUp() {
    CanInfo& c = can_info[0];
    c.linkStep = 0;
    c.socketOpen = 1;
    c.socket = 0;
    _Can_FlushTx(0);
  }
  void Inject(u32 node) {
    CanInfo& c = can_info[0];
    // The frame goes in at the write position and is then counted. Node 9 gives identifier 72,
    // with code 0 in the low bits.
    CanFrame& f = c.rx[c.rxWrite];
    std::memset(&f, 0, sizeof f);
    f.identifier = node << 3;
    f.length = 2;
    c.rxWrite = static_cast<u16>((c.rxWrite + 1) % CAN_RING);
    c.rxCount++;
  }
};

TEST_F(CanId, OutOfRangeOrTheCurrentIdDoesNothing) {
  // 5 is the current ID and the others lie outside the range, with 254 already too high. The
  // change does not start, so the step stays 0.
  for (int id : {5, 0, -1, 254, 300}) {
    SetId(id);
    EXPECT_EQ(SR_Get(29), 5) << id;
    EXPECT_EQ(T5PfbCanId_Step(), 0) << id;
  }
}

TEST_F(CanId, AFreeIdIsTakenAfterTheChecksRetries) {
  SetId(9);
  ASSERT_EQ(T5PfbCanId_Step(), 1);
  EXPECT_EQ(SR_Get(29), 9);
  LinkUp();
  // In each round the first call asks, the second comes too early and stays in step 2, and the
  // third, one second later, ends the wait. After two unanswered rounds the ID counts as free and
  // step 3 follows.
  for (int round = 0; round < 2; ++round) {
    Call(SETCANID, Ops({"Node"}));  // asks for the new ID's data
    EXPECT_EQ(T5PfbCanId_Step(), 2);
    Call(SETCANID, Ops({"Node"}));
    EXPECT_EQ(T5PfbCanId_Step(), 2) << "waits for an answer";
    g_clock.tv_sec += 1;
    Call(SETCANID, Ops({"Node"}));
  }
  EXPECT_EQ(T5PfbCanId_Step(), 3);
  Call(SETCANID, Ops({"Node"}));
  EXPECT_EQ(T5PfbCanId_Step(), 0);
  EXPECT_EQ(Net_Status(), 0) << "the network works under the new ID";
}

TEST_F(CanId, ATakenIdIsRefused) {
  SetId(9);
  LinkUp();
  Call(SETCANID, Ops({"Node"}));
  // The frame arrives after the request while the clock stands still, so the move to step 3 comes
  // from the answer and not from a timeout.
  Inject(9);  // another node sends under the new ID
  Call(SETCANID, Ops({"Node"}));
  EXPECT_EQ(T5PfbCanId_Step(), 3);
  Call(SETCANID, Ops({"Node"}));
  EXPECT_EQ(T5PfbCanId_Step(), 0);
  EXPECT_EQ(Net_Status() & NST_DUPLICATE, NST_DUPLICATE) << "the network stays refused";
  // Data offered under the refused ID is not accepted either, which the result 0 shows.
  const u16 w[1] = {1};
  EXPECT_EQ(T5Net_PutAIG(9, 0, w, 1), 0u);
}

}  // namespace
