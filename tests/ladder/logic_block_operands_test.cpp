// The operand lists of function-block instructions (talk, Modbus, modem, key press,
// timers), fixes around them, and the function-block mnemonics of the assembler.
#include "tests/ladder/ladder_fixture.h"

using Blocks = LadderTest;

// A block never runs its operands as instructions: it steps past its operand list, or
// stops the scan with a fault naming the word after its opcode when the list runs past
// the program.
TEST_F(Blocks, BlocksNeverRunTheirOperandsAsInstructions) {
  struct Case {
    std::vector<u16> program;
    i32 result;  // -1 when the scan reaches END
  } cases[] = {
      // talk open and close step past their operands (port 3 is no serial port here)
      {{0x2000, 132, 3, 0x0006, 0x0003, 0x0200, 9}, -1},
      {{0x2000, 135, 3, 9}, -1},
      // send, receive, Modbus whose operands run past the program: a fault, END unread
      {{0x2000, 133, 0x8000, 9}, 2},
      {{0x2000, 134, 0x8000, 9}, 2},
      // modem: a fault at the opcode
      {{0x2000, 136, 0x8000, 9}, 2},
      {{0x2000, 137, 0x8000, 9}, 2},
      {{0x2000, 394, 0, 0x8000, 9}, 2},
      {{0x2000, 394, 7, 9}, -1},  // another mode word: consumed, nothing else
      {{0x2000, 367, 0x8000, 9}, 2},
      {{0x2000, 531, 0x8000, 9}, 2},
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

// The function-block mnemonics assemble and list back to the same words in both forms.
TEST(LadasmBlocks, EveryBlockMnemonicRoundTrips) {
  const char* body =
      "TONCS %R1, 5; TONCSR %R1, %R3; TOFDS %R1, 5; RTOCS %I1, %R1, 5; RTOSR %I1, %R1, %R3; TONMS %R1, 5; "
      "TOFS %R1, 5; RTOMS %I1, %R1, 5; TONDS %R1, 2; TOFCS %R1, 2; RTODS %I1, %R1, 2; TONS %R1, 1; "
      "TOFMS %R1, 1; RTOS %I1, %R1, 2; "
      "RTOSD %I1, %R1, 70000; TONSD %R1, 7; TOFSD %R1, 7; RTOMSD %I1, %R1, 7; TONMSD %R1, 7; TOFMSD %R1, 7; "
      "RTOCSD %I1, %R1, 7; TONCSD %R1, 7; TOFCSD %R1, 7; RTODSD %I1, %R1, 7; TONDSD %R1, 7; TOFDSDR %R1, %R4; "
      "CTU %I1, %R1, 3; CTUR %I1, %R1, %R3; CTD %I1, %R1, 3; CTDR %I1, %R1, %R3; CTUD %I1, %R1, 100000; "
      "CTUDR %I1, %R1, %R3; CTDD %I1, %R1, 5; CTDDR %I1, %R1, %R3; "
      "PID 1, %R100, %R1, %R2, %I1, %I2, %I3, %R4; PIDD 1, %R100, %R1, %R2, %I1, %I2, %I3, %R4; "
      "PIDAT 1, %R100, %R1, %R2, %I1, %I2, %I3, %I4, 0x0104, %R4, %Q1; "
      "PIDATD 1, %R100, %R1, %R2, %I1, %I2, %I3, %I4, 0, %R4, %Q1; PIDP 2, %R5, %R1, %R2, %I1, %I2, %I3, %R4; "
      "PIDPD 2, %R5, %R1, %R2, %I1, %I2, %I3, %R4; PIDPAT 2, %R5, %R1, %R2, %I1, %I2, %I3, %I4, 0, %R4, %Q1; "
      "PIDPATD 2, %R5, %R1, %R2, %I1, %I2, %I3, %I4, 0, %R4, %Q1; "
      "SCHTOD 8, %R1, 17, 30; SCHDOW 62; SCHDOWR %R1; SCHDOM 0x7FFFFFFF; SCHDOMR %R1; SCHMOY 4095; "
      "SCHMOYR %R1; SCHYEAR 2020, 2030; SCHYEARR %R1; "
      "CLKSET %R1; SUNPOS %R1, %R10, %R12, %R14, %R16; BITARR 0x201, 32768, 5, 4; PMOVN %R1, %R3, 4; "
      "PFILLR %R1, %R3, 4; PFILLK %R1, 9, 4; PMOVD %R1, %R3; PMOVKD %R1, 0x12345678; PCLKSET %R1; "
      "MSHIFT 1, %R10, 300, %R2, %I1, %R20, %R21; MROT 2, %R10, 4, 1, %I1; IMSHIFT 0, %R40, 9, 2, %I1, %Q1, %Q2; "
      "IMROT 3, %R40, 2, 1, %I1; "
      "FLTEMP %R100, 1, 0, %R200; FLCTPL 0, %R100, 1, 0, %R200; FLD2F %R100, %R200; FLF2D %R100, %R200; "
      "FLDIV 0, %R100, %R104, %R200; FLMUL 1, %R100, %R104, %R200; FLRHO60 1, 3, %R100, 0, %R200; "
      "FLROUND %R100, 2, 0, %R200; ALARMLIST 2, 1, 1, %R1, %R100, %I1, %I2, %I3, %I4; END";
  for (const char* form : {".compact\n", ".full\n"}) {
    const LadAsmResult a = LadAsm_Assemble(std::string(form) + body);
    ASSERT_TRUE(a.ok) << a.error;
    const std::string listing = LadAsm_Disassemble(a.words.data(), a.words.size(), a.compact);
    EXPECT_EQ(listing.find(".word"), std::string::npos) << listing;
    const LadAsmResult b = LadAsm_Assemble(listing);
    ASSERT_TRUE(b.ok) << b.error << "\n" << listing;
    EXPECT_EQ(a.words, b.words) << listing;
  }
}
