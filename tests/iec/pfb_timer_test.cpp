// The controller's timer blocks against a test-set scan tick (byte 552 of the
// register file, 100 us units).
#include <gtest/gtest.h>

#include "core/plc_regs.h"
#include "tic_fixture.h"

u32 TON100MS(u32, u8*, u8*, u8*, const u16*);
u32 TON1MS32(u32, u8*, u8*, u8*, const u16*);
u32 TOF100MS(u32, u8*, u8*, u8*, const u16*);
u32 TONR100MS(u32, u8*, u8*, u8*, const u16*);
u32 TONR100MSEC(u32, u8*, u8*, u8*, const u16*);

namespace {

using Handler = u32 (*)(u32, u8*, u8*, u8*, const u16*);

struct Timers : ::testing::Test {
  // TONR100MSEC counts in the INT after the one it is given, so A1 must directly follow A0 and no
  // INT may be declared after Spare.
  TicVm vm{
      "app T\nvar In BOOL\nvar Rst BOOL\nvar Q BOOL\nvar PT INT\nvar ET INT\nvar PT32 DINT\nvar ET32 DINT\n"
      "var A0 INT\nvar A1 INT\nvar Spare INT\nprogram P\nend\n"};
  u8 inst[8] = {};
  u32 ms = 1000000;  // the tick's time in ms; not near its origin
  void Tick() { LE_Put32(&plc_reg[552], ms * 10); }
  // Runs one scan of a block, command 0, with the tick written first so that the block sees the
  // current ms. Names go in the block's own operand order; an empty name passes operand 0.
  void Call(Handler h, std::initializer_list<const char*> names) {
    std::vector<u16> ops;
    for (const char* n : names) ops.push_back(*n ? vm.Index(n) : 0);
    Tick();
    h(0, vm.db(), nullptr, inst, ops.data());
  }
  std::string V(const char* n) { return vm.Val(n); }
};

TEST_F(Timers, EveryMemberAnswersSizeEightAndAcceptsCT) {
  for (Handler h : {TON100MS, TON1MS32, TOF100MS, TONR100MS, TONR100MSEC}) {
    // These commands come with null pointers, so a block has to answer them without touching its
    // instance or operands.
    EXPECT_EQ(h(3, nullptr, nullptr, nullptr, nullptr), 8u);
    EXPECT_EQ(h(9, nullptr, nullptr, nullptr, nullptr), 1u);
    EXPECT_EQ(h(6, nullptr, nullptr, nullptr, nullptr), 0u);
  }
}

TEST_F(Timers, OnDelayCarriesTheFractionAndSetsQOneCallAfterReachingThePreset) {
  vm.SetInt("PT", 5);
  vm.SetBool("In", 1);
  // A fresh instance counts from its first call, not from the tick's origin.
  Call(TON100MS, {"In", "PT", "Q", "ET"});
  EXPECT_EQ(V("ET"), "0");
  // Times are ms since the first call, and a unit is 100 ms. At 120 one unit is taken and 20 ms
  // stay over; at 480 that makes 20 + 360 = 380, so three more units and 80 ms; at 500 the 80 + 20
  // fill the fifth. Dropping the rest at each call would still show 0 at 120.
  const std::pair<u32, const char*> steps[] = {{30, "0"}, {60, "0"}, {90, "0"}, {120, "1"}, {480, "4"}, {500, "5"}};
  const u32 start = ms;
  for (auto [at, et] : steps) {
    ms = start + at;
    Call(TON100MS, {"In", "PT", "Q", "ET"});
    EXPECT_EQ(V("ET"), et) << at;
    EXPECT_EQ(V("Q"), "0") << at;
  }
  // 10 ms add no unit: Q rises because this call finds ET already at the preset.
  ms += 10;
  Call(TON100MS, {"In", "PT", "Q", "ET"});
  EXPECT_EQ(V("Q"), "1");
  EXPECT_EQ(V("ET"), "5");
  // IN of another value than 0 or 1 freezes the timer; 0 clears it.
  vm.SetBool("In", 2);
  ms += 1000;
  Call(TON100MS, {"In", "PT", "Q", "ET"});
  EXPECT_EQ(V("Q"), "1");
  vm.SetBool("In", 0);
  Call(TON100MS, {"In", "PT", "Q", "ET"});
  EXPECT_EQ(V("Q"), "0");
  EXPECT_EQ(V("ET"), "0");
}

TEST_F(Timers, ZeroOrNegativePresetIsReachedAtOnce) {
  // Time stands still in this test. TOF100MS takes over the instance and the Q that TON100MS has
  // just set, so its 0 is a real change.
  for (i64 pt : {0, -3}) {
    vm.SetInt("PT", pt);
    vm.SetBool("In", 1);
    Call(TON100MS, {"In", "PT", "Q", "ET"});
    EXPECT_EQ(V("Q"), "1") << pt;
    vm.SetBool("In", 0);
    Call(TOF100MS, {"In", "PT", "Q", "ET"});
    EXPECT_EQ(V("Q"), "0") << pt;
  }
}

TEST_F(Timers, OffDelayHoldsQForThePresetAfterInFalls) {
  vm.SetInt("PT", 3);
  vm.SetBool("In", 1);
  Call(TOF100MS, {"In", "PT", "Q", "ET"});
  EXPECT_EQ(V("Q"), "1");
  vm.SetBool("In", 0);
  // The gap since the last call with In at 1 counts in full: two units, with 50 ms over.
  ms += 250;
  Call(TOF100MS, {"In", "PT", "Q", "ET"});
  EXPECT_EQ(V("Q"), "1");
  EXPECT_EQ(V("ET"), "2");
  // 50 + 100 ms give the third unit; the call 1 ms later finds ET at the preset and drops Q.
  ms += 100;
  Call(TOF100MS, {"In", "PT", "Q", "ET"});
  EXPECT_EQ(V("ET"), "3");
  ms += 1;
  Call(TOF100MS, {"In", "PT", "Q", "ET"});
  EXPECT_EQ(V("Q"), "0");
}

TEST_F(Timers, ThirtyTwoBitOnDelayCountsPastSixteenBits) {
  vm.SetInt("PT32", 100000);
  vm.SetBool("In", 1);
  Call(TON1MS32, {"In", "PT32", "Q", "ET32"});
  // A 16-bit count would wrap to 70000 - 65536 = 4464.
  ms += 70000;
  Call(TON1MS32, {"In", "PT32", "Q", "ET32"});
  EXPECT_EQ(V("ET32"), "70000");
  EXPECT_EQ(V("Q"), "0");
}

TEST_F(Timers, RetentiveKeepsItsCountOverAPauseAndClearsOnReset) {
  vm.SetInt("PT", 50);
  vm.SetBool("In", 1);
  Call(TONR100MS, {"In", "Rst", "PT", "Q", "ET"});
  ms += 300;
  Call(TONR100MS, {"In", "Rst", "PT", "Q", "ET"});
  EXPECT_EQ(V("ET"), "3");
  vm.SetBool("In", 0);
  Call(TONR100MS, {"In", "Rst", "PT", "Q", "ET"});
  ms += 10000;  // paused 10 s: resumes from 3, not 103
  vm.SetBool("In", 1);
  Call(TONR100MS, {"In", "Rst", "PT", "Q", "ET"});
  ms += 100;
  Call(TONR100MS, {"In", "Rst", "PT", "Q", "ET"});
  EXPECT_EQ(V("ET"), "4");
  vm.SetBool("Rst", 1);
  Call(TONR100MS, {"In", "Rst", "PT", "Q", "ET"});
  EXPECT_EQ(V("ET"), "0");
  EXPECT_EQ(V("Q"), "0");
}

TEST_F(Timers, ArrayFormCountsInElementOneAndCopiesItToET) {
  vm.SetInt("A0", 2);
  vm.SetBool("In", 1);
  Call(TONR100MSEC, {"In", "Rst", "A0", "", "Q", "ET"});
  ms += 200;
  Call(TONR100MSEC, {"In", "Rst", "A0", "", "Q", "ET"});
  EXPECT_EQ(V("A1"), "2");
  EXPECT_EQ(V("ET"), "2");
  EXPECT_EQ(V("Q"), "0");
  // No time has passed since the last call: Q follows from the count of 2 already reached.
  Call(TONR100MSEC, {"In", "Rst", "A0", "", "Q", "ET"});
  EXPECT_EQ(V("Q"), "1");
  // The last INT has no second element: the block does nothing.
  vm.SetInt("ET", 9);
  Call(TONR100MSEC, {"In", "Rst", "Spare", "", "Q", "ET"});
  EXPECT_EQ(V("ET"), "9");
}

}  // namespace

namespace {

// The interpreter finds the block by its name in the controller's table and
// calls it with its operands each cycle.
TEST(TimerBlocks, RunFromAProgramThroughTheBlockTable) {
  TicVm vm("app T\nclass TON100MS\ninstance T1 TON100MS\nvar In BOOL\nvar Q BOOL\nvar PT INT = 2\nvar ET INT\n"
           "program P\n op 287 T1 4 In PT Q ET\nend\n");
  ASSERT_FALSE(vm.Stopped());
  vm.SetBool("In", 1);
  u32 tick = 50000;
  // Each scan adds 1000 ticks, or 100 ms. The first only starts the timer, the next two bring ET
  // to 1 and 2, and the fourth sets Q, so three scans would not be enough.
  for (int scan = 0; scan < 4; ++scan, tick += 1000) {
    LE_Put32(&plc_reg[552], tick);
    vm.Cycle();
  }
  EXPECT_FALSE(vm.Stopped());
  EXPECT_EQ(vm.Val("ET"), "2");
  EXPECT_EQ(vm.Val("Q"), "1");
}

}  // namespace
