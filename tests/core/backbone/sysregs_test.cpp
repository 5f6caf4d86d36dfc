#include <gtest/gtest.h>

#include <cstring>

#include "can/zelan.h"
#include "core/plc_regs.h"
#include "platform/board.h"
#include "support/temp_root.h"

namespace {

class SysRegs : public ::testing::Test {
 protected:
  void SetUp() override {
    std::memset(plc_reg, 0, sizeof plc_reg);
    Net_ResetForTest();  // a node-ID write of an earlier test leaves the own network busy testing
    Board_Init();  // the clock writes reach the simulated board's devices
  }
  TempRoot root_;
  static int Write16(u32 n, i32 value) {
    u8 v[2];
    LE_Put16(v, static_cast<u16>(value));
    return PlcReg_Set(SR_Addr(n), v, 16);
  }
};

struct LimitCase {
  u32 sr;
  i32 value;
  bool accepted;
};

TEST_F(SysRegs, WritesObeyTheLimitTable) {
  const LimitCase cases[] = {
      {167, 1, false},  {167, 2, true},    {167, 50, true},  {167, 51, false},
      {210, -1440, false}, {210, -1439, true}, {210, 1439, true}, {210, 1440, false},
      {45, 10, false},  // minutes alone: a continuation word of the clock
      {1, 1023, true},  {1, 1024, false},  {155, 134, false}, {155, 135, true},
      {63, 0, true},    {63, 1, false},    {186, 4, false},   {186, 1200, true},
      {4, 0, false},    // status bits: read only
      {38, 1, false},   // firmware version: read only
      {362, 0, false},  // beyond the table
      {448, 0, false},
  };
  for (const auto& c : cases) {
    SR_Put(c.sr, 0x7777);
    const int r = Write16(c.sr, c.value);
    EXPECT_EQ(r != 0, c.accepted) << "%SR" << c.sr << " = " << c.value;
    EXPECT_EQ(SR_Get(c.sr), c.accepted ? static_cast<u16>(c.value) : 0x7777) << "%SR" << c.sr;
  }
}

TEST_F(SysRegs, WiderThanTheRowIsRejected) {
  u8 v[4] = {1, 0, 0, 0};
  EXPECT_EQ(PlcReg_Set(SR_Addr(167), v, 32), 0);
  EXPECT_EQ(PlcReg_Set(SR_Addr(157), v, 32), 1);  // a 32-bit row
  EXPECT_EQ(SR_Get32(157), 1u);
  EXPECT_EQ(PlcReg_Set(SR_Addr(158), v, 16), 0);  // its continuation word
}

// The limit is checked on the bytes the write carries, not on bytes after them.
TEST_F(SysRegs, ValueComparedIsWhatTheWriteCarries) {
  struct Case {
    u32 sr, bits;
    u8 bytes[4];
    int result;
    u16 stored;
  } cases[] = {
      {167, 16, {0x0A, 0x00, 0xFF, 0xFF}, 1, 10},
      {167, 16, {0x33, 0x00, 0x00, 0x00}, 0, 7},  // 51: above the limit
      {157, 32, {0x0A, 0x00, 0xFF, 0xFF}, 1, 10},
  };
  for (const Case& c : cases) {
    SR_Put(c.sr, 7);
    SR_Put(c.sr + 1, 0x1234);
    EXPECT_EQ(PlcReg_Set(SR_Addr(c.sr), c.bytes, c.bits), c.result) << c.sr << "/" << c.bits;
    EXPECT_EQ(SR_Get(c.sr), c.stored) << c.sr << "/" << c.bits;
    EXPECT_EQ(SR_Get(c.sr + 1), c.bits == 32 && c.result ? 0xFFFF : 0x1234) << c.sr << "/" << c.bits;
  }
}

TEST_F(SysRegs, Sr9IsWrittenWithoutTheTable) {
  u8 v[4] = {1, 2, 3, 4};
  EXPECT_EQ(PlcReg_Set(SR_Addr(9), v, 32), 1);
  EXPECT_EQ(SR_Get(9), 0x0201);
  EXPECT_EQ(SR_Get(10), 0x0403);
}

TEST_F(SysRegs, NodeIdIsBoundedByTheNodeCount) {
  SR_Put(61, 60);
  EXPECT_EQ(Write16(29, 200), 0);  // 200 > 254 - 60
  EXPECT_EQ(Write16(29, 194), 1);
  EXPECT_EQ(SR_Get(29), 194);
}

TEST_F(SysRegs, NodeIdWriteClearsTheDefaultedBit) {
  SR_Put(61, 1);
  SR_Put(4, 0x20 | 0x01);
  EXPECT_EQ(Write16(29, 5), 1);
  EXPECT_EQ(SR_Get(4), 0x01);
}

TEST_F(SysRegs, ModeWriteGoesThroughTheModeChange) {
  // The mode word is set by the mode change, not stored by the write itself.
  EXPECT_EQ(Write16(5, 5), 0);  // outside 0..4
  EXPECT_EQ(Write16(5, 2), 1);
  EXPECT_EQ(SR_Get(5), 2);
  EXPECT_EQ(Write16(5, 0), 1);
}

TEST_F(SysRegs, PortReinitWordIsNotStored) {
  EXPECT_EQ(Write16(34, 1), 1);
  EXPECT_EQ(SR_Get(34), 0);
}

TEST_F(SysRegs, ClockWritesNeedWholeRecords) {
  const u16 time[3] = {30, 15, 10};  // seconds, minutes, hours
  u8 rec[14] = {};
  for (int i = 0; i < 3; ++i) LE_Put16(rec + 2 * i, time[i]);
  EXPECT_NE(PlcReg_Set(SR_Addr(44), rec, 48), 0);
  EXPECT_EQ(PlcReg_Set(SR_Addr(44), rec, 32), 0);
  EXPECT_EQ(PlcReg_Set(SR_Addr(47), rec, 16), 0);
}

TEST_F(SysRegs, StartChecksRepairOrDefault) {
  SR_Put(167, 60);
  SR_Put(32, 0);
  SR_Put(137, 100);
  SR_Put(61, 0);
  SR_Put(29, 0);
  SR_Put(186, 3);
  SysReg_StartChecks(0);
  EXPECT_EQ(SR_Get(167), 2);
  EXPECT_EQ(SR_Get(32), 16);
  EXPECT_EQ(SR_Get(137), 500);
  EXPECT_EQ(SR_Get(61), 1);
  EXPECT_EQ(SR_Get(29), 253);
  EXPECT_TRUE(SR_Get(4) & 0x20);
  EXPECT_EQ(SR_Get(186), 15);

  std::memset(plc_reg, 0, sizeof plc_reg);
  SR_Put(61, 1);
  SR_Put(29, 7);
  SysReg_StartChecks(1);
  EXPECT_EQ(SR_Get(29), 7);
  EXPECT_EQ(SR_Get(183), 1);
  EXPECT_EQ(SR_Get(169), 32767);
  EXPECT_EQ(SR_Get(170), 32768);
}

TEST_F(SysRegs, MinMaxForTheRuntime) {
  u16 lo = 0, hi = 0;
  VmDbWordSR_MinMax(&lo, &hi, 167);
  EXPECT_EQ(lo, 2);
  EXPECT_EQ(hi, 50);
  VmDbWordSR_MinMax(&lo, &hi, 4);
  EXPECT_GT(lo, hi);  // read only
}

}  // namespace
