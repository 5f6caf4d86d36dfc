// Function-block instructions whose routines are not built yet, and fixes around them.
#include "tests/ladder/ladder_fixture.h"

using Blocks = LadderTest;

// An unbuilt block never runs its operands as instructions: it either steps past its
// operand list or stops the scan with a fault naming the word after its opcode.
TEST_F(Blocks, UnbuiltBlocksNeverRunTheirOperands) {
  struct Case {
    std::vector<u16> program;
    i32 result;  // -1 when the scan reaches END
  } cases[] = {
      // talk open, send, receive, close, modem, Modbus master: a fault at the opcode
      {{0x2000, 132, 0x8000, 9}, 2},
      {{0x2000, 133, 0x8000, 9}, 2},
      {{0x2000, 134, 0x8000, 9}, 2},
      {{0x2000, 135, 0x8000, 9}, 2},
      {{0x2000, 136, 0x8000, 9}, 2},
      {{0x2000, 137, 0x8000, 9}, 2},
      {{0x2000, 394, 0, 0x8000, 9}, 2},
      {{0x2000, 394, 7, 9}, -1},  // another mode word: consumed, nothing else
      {{0x2000, 367, 0x8000, 9}, 2},
      {{0x2000, 368, 0x8000, 9}, 2},
      {{0x2000, 531, 0x8000, 9}, 2},
      // file access: a fault at the opcode
      {{0x2000, 250, 0, 0x8000, 9}, 2},
      {{0x2000, 249, 0, 0x8000, 9}, 2},
      {{0x2000, 254, 0, 0x8000, 9}, 2},
      // key press: key, condition bit, optional block announced by 1023
      {{0x2000, 391, 5, 0x2001, 9}, -1},
      {{0x2000, 391, 5, 0x2001, 1023, 2, 0x0000, 0x0001, 9}, -1},
  };
  for (const auto& c : cases) {
    SetUp();
    block_ = LadAsm_Block(c.program, true);
    NV_EditorFeatures = 0x8000;
    first_ = true;
    EXPECT_EQ(Scan(), c.result) << "opcode " << c.program[1];
  }
}

// The timer of the report: 205, 0x8000, 1000 used to run 0x8000 and 1000 as words.
TEST_F(Blocks, ATimerWithItsOperandsScansToEnd) {
  block_ = LadAsm_Block({0x2000, 205, 0x8000, 1000, 9}, true);
  NV_EditorFeatures = 0x8000;
  first_ = true;
  EXPECT_EQ(Scan(), -1);
  EXPECT_EQ(Word("%R1"), 0);
  EXPECT_EQ(Word("%R2") & 0x4000, 0x4000);  // timing
}

// 354 through a pointer outside the register file pushes FALSE and leaves the rung
// below it as it was (340 refuses the same way).
TEST_F(Blocks, PointerContactOutsideTheFileKeepsTheRungBelow) {
  SetDword("%R100", PLC_REG_SIZE);
  ASSERT_EQ(Run("C %I1; PCONT %R100, 0; END"), -1);
  EXPECT_EQ(LogicStack(), (std::vector<u8>{0xFF, 0}));
  SetWord("%R1", 0);
  ASSERT_EQ(Run("C %I1; IXCONT %R10, %R1; END"), -1);
  EXPECT_EQ(LogicStack(), (std::vector<u8>{0xFF, 0}));
}

// The alarm list's register operands are plain words in the compact form: no escapes.
TEST(LadasmAlarmList, RegistersArePlainWords) {
  LadAsmResult r = LadAsm_Assemble(".compact\nALARMLIST 2, 1, 0, %R1, %R100, %I1, %I2, %I3, %I4");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.words, (std::vector<uint16_t>{41, 2, 1, 0, 0x8000, 0x8630, 0x2000, 0x2001, 0x2002, 0x2003}));
  // A register beyond one word cannot be written in this instruction's compact form.
  r = LadAsm_Assemble(".compact\nALARMLIST 1, 1, 0, %R3000, %R1, %I1, %I2, %I3, %I4");
  EXPECT_FALSE(r.ok);
}
