#include <gtest/gtest.h>

#include <cstring>

#include "core/plc_regs.h"

namespace {

class RegFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::memset(plc_reg, 0, sizeof plc_reg);
    std::memset(ExternalRegs, 0, sizeof ExternalRegs);
    std::memset(Ext_Obj_Comm_Status, 0, sizeof Ext_Obj_Comm_Status);
    for (auto& p : ExternalRegsOffsets) p = nullptr;
  }
};

struct PtrCase {
  u32 address;
  u32 bits;
  long offset;  // expected byte offset in plc_reg, -1 for null
};

TEST_F(RegFile, AddressesMapToTheirBytes) {
  const PtrCase cases[] = {
      {0, 16, -1},
      {1023, 1, -1},
      {1024, 1, 0},                        // %IG first bit
      {1536, 1, 64},                       // %S1
      {3072, 16, 256},                     // %SR1
      {SR_Addr(192), 16, 638},             // %SR192
      {32768, 16, 3968},                   // %R1
      {836592, 16, 104446},                // %R50240
      {836608, 16, -1},                    // past %R
      {0x10007FFF, 1, -1},                 // gap before %T
      {0x10008000, 1, 104448},             // %T1
      {0x1000BFFF, 1, 106495},             // last bit of %T
      {0x1000C000, 1, -1},                 // gap after %T
      {0x1001C000, 1, 106496},             // %M1
      {0x1001FFFF, 1, 108543},             // last bit of %M
      {0x10020000, 1, -1},
      {0x10030000, 16, 108544},            // %SR193
      {0x10030FF0, 16, 109054},            // %SR448
      {0x10031000, 16, -1},
      {0x1000BFF0, 32, 106494},            // last %T word read wide: runs on into %M
  };
  for (const auto& c : cases) {
    u8* p = PlcReg_Ptr(c.address, c.bits);
    if (c.offset < 0) {
      EXPECT_EQ(p, nullptr) << std::hex << c.address;
    } else {
      ASSERT_NE(p, nullptr) << std::hex << c.address;
      EXPECT_EQ(p - plc_reg, c.offset) << std::hex << c.address;
    }
  }
}

TEST_F(RegFile, AccessesThatWouldLeaveTheArrayAreRefused) {
  // A large bit count from a low address passes the window bound but not the array's.
  EXPECT_EQ(PlcReg_Ptr(32768, 0x08000000), nullptr);
  EXPECT_EQ(PlcReg_Ptr(0x10030FF0, 64), nullptr);  // past the last window
  u8 big[64];
  EXPECT_EQ(PlcReg_Get(big, 836592, 0x0FFF0000), 0);
  EXPECT_EQ(PlcReg_Set(836592, big, 0x0FFF0000), 0);
  // Address plus bit count that wraps 32 bits.
  EXPECT_EQ(PlcReg_Ptr(0xFFFFFFF0u & 0x7FFFFFFF, 0x20), nullptr);
  // The previous-scan copy refuses the gaps instead of pointing past old_reg.
  EXPECT_EQ(OldReg_Ptr(0x10000000, 16), nullptr);
  EXPECT_EQ(OldReg_Ptr(0x10008000, 16) - old_reg, static_cast<long>(OFS_T));
}

TEST_F(RegFile, BitsAndWordsReadAndWrite) {
  const u8 one = 1, zero = 0;
  // %Q3: bit address 10240 + 2.
  EXPECT_EQ(PlcReg_Set(ADDR_Q + 2, &one, 1), 1);
  EXPECT_EQ(plc_reg[1152], 0x04);
  u8 bit = 0xFF;
  ASSERT_TRUE(PlcReg_Get(&bit, ADDR_Q + 2, 1));
  EXPECT_EQ(bit, 1);
  ASSERT_TRUE(PlcReg_Get(&bit, ADDR_Q + 3, 1));
  EXPECT_EQ(bit, 0);
  EXPECT_EQ(PlcReg_Set(ADDR_Q + 2, &zero, 1), 1);
  EXPECT_EQ(plc_reg[1152], 0);

  // %R100 as a 32-bit value, low word first.
  const u8 v[4] = {0x78, 0x56, 0x34, 0x12};
  const u32 r100 = ADDR_R + 16 * 99;
  EXPECT_EQ(PlcReg_Set(r100, v, 32), 1);
  EXPECT_EQ(LE_Get32(&plc_reg[3968 + 2 * 99]), 0x12345678u);
  u8 out[4] = {};
  ASSERT_TRUE(PlcReg_Get(out, r100, 32));
  EXPECT_EQ(0, std::memcmp(out, v, 4));

  // %M bits through the window.
  EXPECT_EQ(PlcReg_Set(WIN_M + 9, &one, 1), 1);
  EXPECT_EQ(plc_reg[OFS_M + 1], 0x02);
}

TEST_F(RegFile, ExternalRegistersOutsideRunModeReadZeroAndMarkStatus) {
  SR_Put(5, 0);
  ExternalRegs[5][0] = 0xAB;
  u8 out[2] = {0xFF, 0xFF};
  const u32 ext5 = 0x80000000u | 5;
  EXPECT_EQ(PlcReg_Get(out, ext5, 16), 1);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[1], 0);
  EXPECT_EQ(Ext_Obj_Comm_Status[5][2], 1);
  // Writes go to the local slot.
  const u8 w[2] = {0x34, 0x12};
  EXPECT_EQ(PlcReg_Set(ext5, w, 16), 1);
  EXPECT_EQ(ExternalRegs[5][0], 0x34);
  // Longer than the slot: refused rather than overrun.
  u8 big[40] = {};
  EXPECT_EQ(PlcReg_Set(ext5, big, 320), 0);
}

TEST_F(RegFile, ExternalRegistersInRunModeUseTheProtocolData) {
  u8 data[8] = {0, 0, 0x11, 0x22, 0, 0, 0, 0};
  ExternalRegsOffsets[7] = data;
  SR_Put(5, 2);
  u8 out[2] = {};
  // Bit offset 16 -> byte 2 of the protocol's data.
  EXPECT_EQ(PlcReg_Get(out, 0x80000000u | (16u << 12) | 7, 16), 1);
  EXPECT_EQ(out[0], 0x11);
  EXPECT_EQ(out[1], 0x22);
  // A bit write uses bits 12..14 of the address as the bit number.
  const u8 one = 1;
  EXPECT_EQ(PlcReg_Set(0x80000000u | (3u << 12) | 7, &one, 1), 1);
  EXPECT_EQ(data[0], 0x08);
  SR_Put(5, 0);
}

TEST_F(RegFile, ClearsKeepRetentiveAreas) {
  std::memset(plc_reg, 0x5A, sizeof plc_reg);
  PlcTmpClear();
  EXPECT_EQ(plc_reg[1152], 0);          // %Q cleared
  EXPECT_EQ(plc_reg[OFS_T + 10], 0);    // %T cleared
  EXPECT_EQ(plc_reg[3968], 0x5A);       // %R kept
  EXPECT_EQ(SR_Get(57), 255);
  EXPECT_FALSE(S_Get(9));
  EXPECT_FALSE(S_Get(10));

  std::memset(plc_reg, 0x5A, sizeof plc_reg);
  PlcRegClear();
  EXPECT_EQ(plc_reg[3968], 0);          // %R cleared
  EXPECT_EQ(plc_reg[OFS_M], 0);         // %M cleared
  EXPECT_EQ(plc_reg[896], 0);           // %I cleared
  EXPECT_EQ(plc_reg[64], 0x5A);         // %S kept
  EXPECT_EQ(plc_reg[OFS_FORCE], 0x5A);  // force table kept
  EXPECT_EQ(SR_Get(100), 0x5A5A);       // system registers kept
}

TEST_F(RegFile, ColdInitMarksBatteryAndSetsStartValues) {
  EXPECT_EQ(PlcBatCheck(), 0);
  PlcRegInit(1);
  EXPECT_EQ(PlcBatCheck(), 1);
  EXPECT_EQ(SR_Get(38), 1576);
  EXPECT_EQ(SR_Get(41), 800);
  EXPECT_EQ(SR_Get(42), 480);
  EXPECT_EQ(SR_Get(53), 65535);
  EXPECT_EQ(SR_Get(155), 1500);
  for (u32 s = 1; s <= 8; ++s) EXPECT_EQ(S_Get(s), s == 7) << s;
}

TEST_F(RegFile, PreviousScanCopy) {
  plc_reg[3968] = 9;
  PlcOldInit();
  EXPECT_EQ(old_reg[3968], 9);
  EXPECT_EQ(OldReg_Ptr(ADDR_R, 16) - old_reg, 3968);
}

}  // namespace
