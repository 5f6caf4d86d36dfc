// Multi-register shift and rotate.
#include "tests/ladder/ladder_fixture.h"

class MultiShift : public LadderTest {
 protected:
  static std::vector<u8> BytesAt(const char* reg, size_t n) {
    const u8* p = reinterpret_cast<const u8*>(Bytes(reg));
    return std::vector<u8>(p, p + n);
  }
  static void PutBytes(const char* reg, const std::vector<u8>& v) { std::memcpy(Bytes(reg), v.data(), v.size()); }
};

TEST_F(MultiShift, ShiftsAndRotatesEveryElementSize) {
  struct Case {
    const char* block;  // %I3 is the direction bit
    bool up;
    std::vector<u8> before, after;  // bytes from %R10
    u8 top;
    u8 out;  // low byte of %R20 afterwards (0xEE untouched)
  } cases[] = {
      {"MSHIFT 1, %R10, 3, 1, %I3, %R20, %R21", true, {1, 2, 3}, {0xAA, 1, 2}, 1, 3},
      {"MSHIFT 1, %R10, 3, 1, %I3, %R20, %R21", false, {1, 2, 3}, {2, 3, 0xAA}, 1, 1},
      {"MSHIFT 1, %R10, 3, 3, %I3, %R20, %R21", true, {1, 2, 3}, {0xAA, 0xAA, 0xAA}, 1, 1},
      {"MSHIFT 1, %R10, 3, 0, %I3, %R20, %R21", true, {1, 2, 3}, {1, 2, 3}, 1, 0xEE},  // count 0: output kept
      {"MSHIFT 1, %R10, 3, 4, %I3, %R20, %R21", true, {1, 2, 3}, {1, 2, 3}, 0, 0xEE},
      {"MSHIFT 2, %R10, 3, 2, %I3, %R20, %R21", true, {1, 0, 2, 0, 3, 0}, {0xAA, 0, 0xAA, 0, 1, 0}, 1, 2},
      {"MSHIFT 3, %R10, 2, 1, %I3, %R20, %R21", false, {1, 2, 3, 4, 5, 6, 7, 8}, {5, 6, 7, 8, 0xAA, 0, 0, 0}, 1, 1},
      {"MROT 1, %R10, 4, 1, %I3", true, {1, 2, 3, 4}, {4, 1, 2, 3}, 1, 0xEE},
      {"MROT 1, %R10, 4, 3, %I3", false, {1, 2, 3, 4}, {4, 1, 2, 3}, 1, 0xEE},
      {"MROT 2, %R10, 3, 1, %I3", false, {1, 0, 2, 0, 3, 0}, {2, 0, 3, 0, 1, 0}, 1, 0xEE},
      {"MROT 3, %R10, 2, 1, %I3", true, {1, 2, 3, 4, 5, 6, 7, 8}, {5, 6, 7, 8, 1, 2, 3, 4}, 1, 0xEE},
      // Bits across a word boundary: bit 14 of %R10 on, shifted up by 3, filled with %Q2 (on).
      {"MSHIFT 0, %R10, 20, 3, %I3, %Q1, %Q2", true, {0, 0x40, 0}, {7, 0, 2}, 1, 0xEE},
      {"MROT 0, %R10, 16, 16, %I3", true, {0x34, 0x12}, {0x34, 0x12}, 1, 0xEE},
      {"MROT 0, %R10, 16, 17, %I3", true, {0x34, 0x12}, {0x34, 0x12}, 0, 0xEE},
      {"MROT 0, %R10, 16, 4, %I3", true, {0x34, 0x12}, {0x41, 0x23}, 1, 0xEE},
      {"MROT 4, %R10, 2, 1, %I3", true, {1, 2}, {1, 2}, 1, 0xEE},  // an unknown size moves nothing
      {"MSHIFT 1, %R10, 4, %R30, %I3, %R20, %R21", true, {1, 2, 3, 4}, {0xAA, 0xAA, 1, 2}, 1, 3},
  };
  for (const auto& c : cases) {
    SetUp();
    PutBytes("%R10", c.before);
    SetWord("%R20", 0xEE);
    SetWord("%R21", 0xAA);
    SetWord("%R30", 2);  // a count from a register
    SetBit("%I3", c.up);
    SetBit("%Q2", true);  // the fill bit
    ASSERT_EQ(Run(std::string("C %I1; ") + c.block + "; END"), -1) << c.block;
    EXPECT_EQ(BytesAt("%R10", c.after.size()), c.after) << c.block << (c.up ? " up" : " down");
    EXPECT_EQ(Top(), c.top) << c.block;
    EXPECT_EQ(Word("%R20") & 0xFF, c.out) << c.block;
  }
  // The bit shift's output is the last bit to leave: bit 17 -> index 17 of 20 moved by 3.
  SetUp();
  PutBytes("%R10", {0, 0, 2});
  SetBit("%I3", true);
  ASSERT_EQ(Run("C %I1; MSHIFT 0, %R10, 20, 3, %I3, %Q1, %Q2; END"), -1);
  EXPECT_TRUE(GetBit("%Q1"));
}

TEST_F(MultiShift, PointerFormAndTheFilesEnd) {
  // 529/530: the start register holds a byte offset.
  PutBytes("%R10", {1, 2, 3, 4});
  SetDword("%R40", (Addr("%R10") - 0x400) / 8);
  SetBit("%I3", true);
  ASSERT_EQ(Run("C %I1; IMROT 1, %R40, 4, 1, %I3; END"), -1);
  EXPECT_EQ(BytesAt("%R10", 4), (std::vector<u8>{4, 1, 2, 3}));
  SetWord("%R21", 9);
  ASSERT_EQ(Run("C %I1; IMSHIFT 2, %R40, 2, 1, %I3, %R20, %R21; END"), -1);
  EXPECT_EQ(Word("%R10"), 9);
  EXPECT_EQ(Word("%R20"), 0x0302);
  // A run that would pass the end of the register file moves nothing.
  SetDword("%R40", PLC_REG_SIZE - 2);
  LE_Put16(plc_reg + PLC_REG_SIZE - 2, 0x0102);
  ASSERT_EQ(Run("C %I1; IMROT 1, %R40, 3, 1, %I3; END"), -1);
  EXPECT_EQ(Top(), 0);
  EXPECT_EQ(LE_Get16(plc_reg + PLC_REG_SIZE - 2), 0x0102);
  ASSERT_EQ(Run("C %I1; IMROT 1, %R40, 2, 1, %I3; END"), -1);
  EXPECT_EQ(Top(), 1);
  EXPECT_EQ(LE_Get16(plc_reg + PLC_REG_SIZE - 2), 0x0201);
}
