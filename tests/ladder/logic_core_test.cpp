// Interpreter core: dispatch, END, stops, operand forms, bit logic and program flow.
#include "tests/ladder/ladder_fixture.h"

using Core = LadderTest;

// END does the closing work even when nothing else ran: %SR2 holds the selection of this scan
// only, so 77 is replaced by 0 when no SELECT was executed, and bits 1 and 10 of %S end up
// cleared.
TEST_F(Core, EndAloneReturnsMinusOneAndPublishesSelector) {
  SetWord("%SR2", 77);
  S_Put(10, true);
  EXPECT_EQ(Run("END"), -1);
  EXPECT_EQ(SR_Get(2), 0);
  EXPECT_FALSE(S_Get(1));
  EXPECT_FALSE(S_Get(10));
}

// A fault is reported as the count of words from the program start to just past the bad word. A
// contact takes one word, so 274 alone gives 1 and 274 after C %I1 gives 2.
TEST_F(Core, InvalidWordsStopWithTheOffsetPastThem) {
  struct Case {
    const char* program;
    i32 offset;
  } cases[] = {
      {".word 0", 1},        {".word 8", 1},        {".word 0x255", 1},  // group 9
      {"TRUE; .word 274", 1}, {"C %I1; .word 274", 2},                   // a hole of group 4
      {"C %I1; .word 545", 2}, {"C %I1; .word 255", 2}, {"C %I1; .word 10", 2},
      {"C %I1; .word 448", 2}, {"C %I1; .word 0x3FF", 2},
  };
  for (const auto& c : cases) {
    S_Put(1, false);
    EXPECT_EQ(Run(c.program), c.offset) << c.program;
  }
}

// The scan stops at 274, so END is never reached and its clearing of bit 1 does not happen.
TEST_F(Core, FaultLeavesFirstScanBitSet) {
  EXPECT_EQ(Run("C %I1; .word 274; END"), 2);
  EXPECT_TRUE(S_Get(1));
}

// The contact and LDK 5 put one known entry on each stack first. Were one of the twelve words to
// push, pop or fault, 0xFF, 5 or the -1 would change.
TEST_F(Core, SkippedWordsTouchNoStack) {
  EXPECT_EQ(Run("C %I1; LDK 5; .word 66, 67, 72, 138, 139, 159, 180, 181, 185, 186, 190, 191; END"), -1);
  EXPECT_EQ(LogicStack(), std::vector<u8>{0xFF});
  EXPECT_EQ(WordStack(), std::vector<u16>{5});
}

// Without END the scan must not report success. Only the sign is checked, so the exact stopping
// word is left open.
TEST_F(Core, RunningOffTheEndIsAFault) { EXPECT_GT(Run("C %I1; OUT %Q1"), 0); }

// The stack is listed bottom first and compared as raw bytes, because true has two forms: contacts
// and TRUE give 0xFF, while NOT, ORN, NAND and NOR of false inputs give 1. RESTORE brings a popped
// entry back as it was left, so what an opcode leaves in the slot it pops counts as behaviour too.
TEST_F(Core, ConditionOpcodes) {
  struct Case {
    const char* program;
    std::vector<u8> stack;
  } cases[] = {
      {"C %I1; NOT", {0}},
      {"C %I2; NOT", {1}},
      {"C %I2; TRUE", {0xFF}},
      {"C %I1; FALSE", {0}},
      {"C %I1; C %I2; OR", {0xFF}},
      {"C %I2; C %I1; OR", {0xFF}},
      {"C %I2; C %I2; OR", {0}},
      {"C %I1; C %I2; AND", {0}},
      {"C %I1; C %I1; AND", {0xFF}},
      {"C %I1; C %I1; ANDN", {0}},
      {"C %I1; C %I2; ANDN", {0xFF}},
      {"C %I2; C %I2; ORN", {1}},
      {"C %I1; C %I1; NAND", {0}},
      {"C %I1; C %I2; NAND", {1}},
      {"C %I2; C %I2; NOR", {1}},
      {"C %I2; C %I1; NOR", {0}},
      {"C %I2; C %I1; C %I1; SERPAR", {1}},
      {"C %I2; C %I1; C %I2; SERPAR", {0}},
      {"C %I1; C %I2; C %I2; PARSER", {0}},
      {"C %I1; C %I2; C %I1; PARSER", {0xFF}},
      {"C %I1; C %I2; DROP", {0xFF}},
      {"C %I1; C %I2; DROP; RESTORE", {0xFF, 0}},
      {"C %I2; C %I1; C %I1; ANDN; RESTORE", {0, 0, 0}},  // the popped entry holds NOT x
      {"CONT %I1; CONT %I2", {0xFF, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Run(std::string(c.program) + "; END"), -1) << c.program;
    EXPECT_EQ(LogicStack(), c.stack) << c.program;
  }
}

// %Q2 and %Q3 start on so that RST shows both outcomes: a true rung clears %Q2, a false one leaves
// %Q3 alone. OUTN writes the inverse in both directions. The empty stack at the end proves that
// each coil popped its own contact.
TEST_F(Core, Coils) {
  SetBit("%Q2", true);
  SetBit("%Q3", true);
  EXPECT_EQ(Run("C %I1; OUT %Q1; C %I1; RST %Q2; C %I2; RST %Q3; C %I1; SET %Q4; C %I1; OUTN %Q5; C %I2; OUTN %Q6; END"), -1);
  EXPECT_TRUE(GetBit("%Q1"));
  EXPECT_FALSE(GetBit("%Q2"));
  EXPECT_TRUE(GetBit("%Q3"));
  EXPECT_TRUE(GetBit("%Q4"));
  EXPECT_FALSE(GetBit("%Q5"));
  EXPECT_TRUE(GetBit("%Q6"));
  EXPECT_TRUE(LogicStack().empty());
}

// Load is done once and Scan repeated, since a pulse depends on the rung of the scan before. PTC
// fires on the first scan with %I2 on, NTC on the first scan after it drops, and holding the input
// gives no further pulse.
TEST_F(Core, TransitionCoilsPulseOneScan) {
  Load("C %I2; PTC %Q1; C %I2; NTC %Q2; END");
  SetBit("%I2", true);
  std::vector<int> pos, neg;
  for (int s = 0; s < 3; ++s) {
    ASSERT_EQ(Scan(), -1);
    pos.push_back(GetBit("%Q1"));
  }
  SetBit("%I2", false);
  for (int s = 0; s < 3; ++s) {
    ASSERT_EQ(Scan(), -1);
    neg.push_back(GetBit("%Q2"));
  }
  EXPECT_EQ(pos, (std::vector<int>{1, 0, 0}));
  EXPECT_EQ(neg, (std::vector<int>{1, 0, 0}));
}

// SELECT n publishes n + 1 in %SR2, which leaves 0 to mean no selection: SELECT 4 reads back as 5.
// SCREEN writes its number unchanged.
TEST_F(Core, SelectorAndScreenRequests) {
  Load("C %I1; SELECT 4; C %I1; SCREEN 12; END");
  ASSERT_EQ(Scan(), -1);
  EXPECT_EQ(SR_Get(2), 5);
  EXPECT_EQ(SR_Get(1), 12);
  SR_Put(1, 3);  // the screen program moved on: a repeated request writes nothing
  ASSERT_EQ(Scan(), -1);
  EXPECT_EQ(SR_Get(1), 3);

  // SELTEST n looks for n + 1, matching SELECT: with 8 in %SR2, SELTEST 7 pushes 0xFF and SELTEST
  // 6 pushes 0.
  SR_Put(2, 8);
  SR_Put(1, 0);
  EXPECT_EQ(Run("SELTEST 7; SELTEST 6; END"), -1);
  EXPECT_EQ(LogicStack(), (std::vector<u8>{0xFF, 0}));
  SR_Put(3, 1);
  EXPECT_EQ(Run("SELTEST 7; END"), -1);
  EXPECT_EQ(LogicStack(), std::vector<u8>{0});
}

// %R1 tells whether the code between jump and label ran. JMP and JMPL go on a true rung, SKIP on a
// false one. SKIP also leaves the rung on the stack, hence the DROP at its label. Subroutines
// stand behind an END so that the main program cannot fall into them, and RET needs a contact
// before it because it takes a condition.
TEST_F(Core, JumpsSkipsAndCalls) {
  struct Case {
    const char* program;
    u16 r1;
  } cases[] = {
      {"C %I1; JMP over; MOVK %R1, 1; over: MOVK %R2, 2", 0},
      {"C %I2; JMP over; MOVK %R1, 1; over: MOVK %R2, 2", 1},
      {"C %I1; JMPL over; MOVK %R1, 1; over: MOVK %R2, 2", 0},
      {"C %I2; SKIP over; MOVK %R1, 1; over: DROP", 0},
      {"C %I1; SKIP over; MOVK %R1, 1; over: DROP", 1},
      {"C %I1; CALL sub; MOVK %R3, 3; END; sub: MOVK %R1, 7; C %I1; RET", 7},
      {"C %I1; CALLL sub; END; sub: MOVK %R1, 9; C %I1; RET", 9},
      {"C %I2; CALL sub; END; sub: MOVK %R1, 7; C %I1; RET", 0},
  };
  for (const auto& c : cases) {
    SetWord("%R1", 0);
    EXPECT_EQ(Run(std::string(c.program) + "; END"), -1) << c.program;
    EXPECT_EQ(Word("%R1"), c.r1) << c.program;
  }
}

// 0xFFFE is -2 counted from word 3, which gives word 1, the 71 itself. The first pass popped the
// only contact, so the second finds no condition and stops at offset 2.
TEST_F(Core, BackwardJumpCountsFromTheWordAfterItsOperand) {
  // 71 with 0xFFFE goes back to the jump itself: the loop runs until the input drops.
  // 71 with 0xFFFE lands on itself; with the stack now empty it stops there.
  EXPECT_EQ(Run("C %I1; .word 71, 0xFFFE; END"), 2);
  // A false rung does not jump: the operand is stepped over and END at word 3 is reached.
  EXPECT_EQ(Run("C %I2; .word 71, 0xFFFE; END"), -1);
}

// The first loop is a contact at word 0, JMP at 1 and its operand at 2, so the fault lands on 3.
// In the second, JMP is word 7 with its operand at 8, giving 9, and RET is word 11, giving 12.
TEST_F(Core, EndlessLoopIsAFaultNotAHang) {
  EXPECT_EQ(Run("loop: C %I1; JMP loop; END"), 3);
  const i32 r = Run("loop: MOVK %R1, 1; C %I1; CALL sub; C %I1; JMP loop; END; sub: C %I1; RET");
  EXPECT_TRUE(r == 9 || r == 12) << r;  // stopped at the jump or the return that spent the budget
}

TEST_F(Core, CallDepthAndReturnFaults) {
  // Nine nested calls: the ninth stops the scan just past its operand.
  std::string p;
  // Each round is three words, contact, CALL and operand, and its label is the very next word. No
  // call returns, so the depth grows by one per round and eight levels are accepted.
  for (int i = 0; i < 9; ++i) p += "C %I1; CALL n" + std::to_string(i) + "; n" + std::to_string(i) + ": ";
  p += "END";
  EXPECT_EQ(Run(p), 9 * 3);
  EXPECT_EQ(Run("C %I1; RET; END"), 2);
}

// The limits are 20 conditions and 40 words. An overflowing LDK stops past its opcode, before its
// operand: 40 x 2 + 1 = 81. ADDD needs two 32-bit values, so a single word is an underflow,
// reported at 3.
TEST_F(Core, StackBoundsAreProgramFaults) {
  std::string p;
  for (int i = 0; i < 20; ++i) p += "C %I1; ";
  EXPECT_EQ(Run(p + "END"), -1);
  EXPECT_EQ(Run(p + "C %I1; END"), 21);
  EXPECT_EQ(Run("OUT %Q1; END"), 1);
  EXPECT_EQ(Run("AND; END"), 1);
  EXPECT_EQ(Run("ST %R1; END"), 1);
  EXPECT_EQ(Run("LDK 1; ADDD; END"), 3);
  std::string w;
  for (int i = 0; i < 40; ++i) w += "LDK 1; ";
  EXPECT_EQ(Run(w + "END"), -1);
  EXPECT_EQ(Run(w + "LDK 1; END"), 81);
}

// A one-word compact operand cannot hold a bit address above 0xFFFF, so an escape word carries the
// high part: 0x06F0 stands for 0x10000 and 0x06F1 for 0x20000, and the next word is added. Address
// 0x10010 less the base 0x400 is 0xFC10, and divided by 16 bits it is word 0x0FC1.
TEST_F(Core, CompactEscapesAndFullWindows) {
  // Compact: 0x06F0 0x0010 is word 0x0FC1; 0x06F1 0x0000 is word 0x1FC0.
  EXPECT_EQ(Run(".compact; MOVK @0x10010, 0x1234; MOVK @0x20000, 0x5678; END"), -1);
  EXPECT_EQ(LE_Get16(plc_reg + 2 * 0x0FC1), 0x1234);
  EXPECT_EQ(LE_Get16(plc_reg + 2 * 0x1FC0), 0x5678);
  // Byte 10 is the low byte of the operand, after the 8-byte block header and the 2-byte opcode.
  // This has to be read before the next Run replaces the block.
  EXPECT_EQ(block_[8 + 2], 0xF0);  // the assembler chose the escape
  // Full: 0x10008010 is bit 0xCC010 + 0x400, word 0xCC01.
  EXPECT_EQ(Run(".full; MOVK @0x10008010, 0x4321; MOVK %M17, 7; MOVK %SR200, 9; END"), -1);
  EXPECT_EQ(LE_Get16(plc_reg + 2 * 0xCC01), 0x4321);
  EXPECT_EQ(Word("%M17"), 7);
  EXPECT_EQ(SR_Get(200), 9);
}

// An address written in the program is part of the program, so a bad one stops the scan just past
// the opcode, whatever operands follow. Pointers read from registers, as in PMOVN, only turn the
// rung off. Block operations are judged by their whole extent, not just their first word.
TEST_F(Core, OutOfFileOperandsAreProgramFaults) {
  struct Case {
    const char* program;
    i32 offset;
  } cases[] = {
      {".full; MOVK @0x20000000, 1; END", 1},     // far outside plc_reg
      {".full; MOVK @0x3FF, 1; END", 1},          // below the first register
      {".full; MOVKD @0xD57B0, 1; END", 1},       // the pair's second word is past the end
      {".full; OUT @0xFFFFFFFF; END", 1},
      {".compact; MOVK @0x100, 1; END", 1},       // a compact word below 0x400
      {".full; FILL %R50000, 1, 3000; END", 1},  // a fill that runs past the file
      {".full; FILLR %R1, %R2, 60000; END", 1},
      {".full; BLKMOV %R1, %R50000, 5000; END", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(Run(c.program), c.offset) << c.program;
}

// The first scan has no predecessor to measure from, so its scan time is 0. The tick is also kept
// in the register file at byte 552, and its low 14 bits in time_frt_100us.
TEST_F(Core, ScanTimeAndTickAreKept) {
  Load("END");
  ASSERT_EQ(Scan(), -1);
  EXPECT_EQ(local_scan_time, 0u);
  EXPECT_EQ(LE_Get32(plc_reg + 552), local_frt_100us);
  EXPECT_EQ(time_frt_100us, local_frt_100us & 0x3FFF);
  const u32 before = local_frt_100us;
  ASSERT_EQ(Scan(), -1);
  // One unit of scan time covers ten ticks. The comparison is >= because a remainder below ten
  // ticks may be left over.
  EXPECT_GE(local_frt_100us - before, local_scan_time * 10);
}
