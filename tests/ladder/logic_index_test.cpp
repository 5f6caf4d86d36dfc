// Indexed access, register pointers, step branch and masks.
#include "tests/ladder/ladder_fixture.h"

using Index = LadderTest;

// The index in %R1 counts from 1 in units of the access size, so index 2 from %R10 is %R11 for a
// word. Index 0 or one past the register file turns the rung off; the loads still push a zero of
// their full width, while IXCONT pushes no word. IXCONT index 1 tests bit 0 of 0x1111 (set) and
// index 2 tests bit 1 (clear).
TEST_F(Index, IndexedLoadsAndStores) {
  SetWord("%R10", 0x1111);
  SetWord("%R11", 0x2222);
  struct Case {
    const char* program;
    u16 index;
    std::vector<u16> words;
    u8 top;
  } cases[] = {
      {"IXLD %R10, %R1", 2, {0x2222}, 0xFF},
      {"IXLD %R10, %R1", 0, {0}, 0},
      {"IXLD %R10, %R1", 50241, {0}, 0},
      {"IXLDB %R10, %R1", 1, {0x11}, 0xFF},
      {"IXLDB %R10, %R1", 0, {0}, 0},
      {"IXLDD %R10, %R1", 1, W32(0x22221111), 0xFF},
      {"IXLDD %R10, %R1", 25121, W32(0), 0},
      {"IXCONT %R10, %R1", 1, {}, 0xFF},
      {"IXCONT %R10, %R1", 2, {}, 0},
      {"IXCONT %R10, %R1", 0, {}, 0},
  };
  for (const auto& c : cases) {
    SetWord("%R1", c.index);
    ASSERT_EQ(Run(std::string("C %I1; ") + c.program + "; END"), -1) << c.program;
    EXPECT_EQ(WordStack(), c.words) << c.program << " " << c.index;
    EXPECT_EQ(Top(), c.top) << c.program << " " << c.index;
  }
  // Index 3 means two elements past the base: %R12 for words, %R24 for double words, the low byte
  // of %R31 for bytes and %Q3 for bits.
  SetWord("%R1", 3);
  ASSERT_EQ(Run("C %I1; LDK 0xABCD; IXST %R10, %R1; C %I1; LDKD 0x01020304; IXSTD %R20, %R1; "
                "C %I1; LDK 0x77; IXSTB %R30, %R1; C %I1; C %I1; IXOUT %Q1, %R1; END"),
            -1);
  EXPECT_EQ(Word("%R12"), 0xABCD);
  EXPECT_EQ(Dword("%R24"), 0x01020304u);
  EXPECT_EQ(static_cast<u8>(Bytes("%R31")[0]), 0x77);
  EXPECT_TRUE(GetBit("%Q3"));
  SetWord("%R1", 50241);
  ASSERT_EQ(Run("C %I1; LDK 5; IXST %R10, %R1; END"), -1);
  EXPECT_TRUE(WordStack().empty());  // popped even though refused
  EXPECT_EQ(Top(), 0);
}

TEST_F(Index, PointersReadAndWriteDirectly) {
  SetWord("%R5", 0x1234);
  ASSERT_EQ(Run("PTR %R100, %R5, 0; PLD %R100, 0; PLDB %R100, 1; END"), -1);
  EXPECT_EQ(WordStack(), (std::vector<u16>{0x1234, 0x12}));
  // Offsets are in bytes: the double word at offset 1 covers the high byte of %R5, all of %R6 and
  // the low byte of %R7. Offset 6 is the low byte of %R8.
  ASSERT_EQ(Run("LDKD 0xCAFEBABE; PSTD %R100, 1; C %I1; POUT %R100, 6; PTR %R102, %Q1, 0; C %I1; PCONT %R102, 0; END"),
            -1);
  EXPECT_EQ(LE_Get32(reinterpret_cast<u8*>(Bytes("%R5")) + 1), 0xCAFEBABEu);
  EXPECT_EQ(static_cast<u8>(Bytes("%R8")[0]), 0xFF);
  SetDword("%R104", 2);
  ASSERT_EQ(Run("PTRO %R106, %R5, %R104; PLD %R106, 0; END"), -1);
  EXPECT_EQ(Dword("%R106"), (Addr("%R6") - 0x400) / 8);
  // A pointer outside the register file reads 0, writes nothing and turns the rung off.
  SetDword("%R100", PLC_REG_SIZE - 1);
  ASSERT_EQ(Run("C %I1; PLD %R100, 0; END"), -1);
  EXPECT_EQ(WordStack(), std::vector<u16>{0});
  EXPECT_EQ(Top(), 0);
  // Added in 32 bits, this pointer and 0xFFFF would wrap to 0xFFFE, which lies inside the register
  // file; the refusal shows the wrap is not accepted.
  SetDword("%R100", 0xFFFFFFFF);
  ASSERT_EQ(Run("C %I1; LDK 1; PST %R100, 0xFFFF; END"), -1);
  EXPECT_TRUE(WordStack().empty());
  EXPECT_EQ(Top(), 0);
}

TEST_F(Index, StepBranch) {
  // S = 2: S := 1, accumulator := 0, branch 1; S = 1: accumulate the scan time, branch 2.
  const char* p =
      "STEP %R1, b1, b2, b3, b4; b4: MOVK %R10, 4; END; b1: MOVK %R10, 1; END; b2: MOVK %R10, 2; END; "
      "b3: MOVK %R10, 3; END";
  SetWord("%R1", 2);
  SetDword("%R2", 99);
  Load(p);
  ASSERT_EQ(Scan(), -1);
  EXPECT_EQ(Word("%R10"), 1);
  EXPECT_EQ(Word("%R1"), 1);
  EXPECT_EQ(Dword("%R2"), 0u);
  ASSERT_EQ(Scan(), -1);
  EXPECT_EQ(Word("%R10"), 2);
  EXPECT_EQ(Dword("%R2"), local_scan_time);
  // State 3 takes b3 and sets S to 0; the scan after that finds 0 and takes b4.
  SetWord("%R1", 3);
  ASSERT_EQ(Scan(), -1);
  EXPECT_EQ(Word("%R10"), 3);
  EXPECT_EQ(Word("%R1"), 0);
  ASSERT_EQ(Scan(), -1);
  EXPECT_EQ(Word("%R10"), 4);
}

TEST_F(Index, BitTestsAndMasks) {
  SetWord("%R1", 0x0F0F);
  SetWord("%R2", 0x00F0);
  SetWord("%R3", 0xFFFF);
  SetDword("%R5", 0x00010000);
  SetDword("%R7", 0x00010000);
  // MASK with the rung off clears the mask bits (0xFFFF becomes 0xFF0F) and with it on sets them
  // (0x0F0F becomes 0x0FFF). Each MASK uses up its contact, so just the three test results stay on
  // the stack.
  ASSERT_EQ(Run("EQ1 %R1; TEST %R1, %R2; TESTD %R5, %R7; C %I2; MASK %R3, %R2; C %I1; MASK %R1, %R2; END"), -1);
  EXPECT_EQ(LogicStack(), (std::vector<u8>{0, 0, 0xFF}));
  EXPECT_EQ(Word("%R3"), 0xFF0F);
  EXPECT_EQ(Word("%R1"), 0x0FFF);
}
