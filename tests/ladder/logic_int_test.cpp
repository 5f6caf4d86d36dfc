// Word stack, loads and stores, integer arithmetic with its flags, comparisons,
// shifts, 8-bit stack arithmetic and typed loads.
#include "tests/ladder/ladder_fixture.h"

namespace {

// One row of a table run by StackTable::Check. Words are listed bottom first, a 32-bit value as
// its low word and then its high word. In top, 0xFF is the contact's value left in place, 1 is a
// true result written by the instruction, and 0 is off.
struct StackCase {
  const char* program;       // runs after a TRUE contact
  std::vector<u16> words;    // word stack after END
  u8 top;                    // top of the power-flow stack
};

class StackTable : public LadderTest {
 protected:
  // SetUp runs again before each row, so a row must load the registers it needs in its own
  // program. The ASSERT leaves just this helper: a failed run skips the remaining rows, but the
  // calling test goes on.
  void Check(const std::vector<StackCase>& cases) {
    for (const auto& c : cases) {
      SetUp();
      ASSERT_EQ(Run(std::string("C %I1; ") + c.program + "; END"), -1) << c.program;
      EXPECT_EQ(WordStack(), c.words) << c.program;
      EXPECT_EQ(Top(), c.top) << c.program;
    }
  }
};

}  // namespace

TEST_F(StackTable, LoadsAndStores) {
  SetDword("%R10", 40000);
  // LDX extends the sign (0x8001 becomes 0xFFFF8001) and LDB fills with zeros (0xA1B2 gives 0xB2).
  // LDD16 narrows to a signed word: -5 fits, but 40000 exceeds 32767, so it pushes 0 and turns the
  // rung off.
  Check({
      {"LDK 7", {7}, 0xFF},
      {"LDKX -2", W32(0xFFFFFFFE), 0xFF},
      {"LDKD 0x12345678", W32(0x12345678), 0xFF},
      {"MOVK %R1, 0x8001; LDX %R1", W32(0xFFFF8001), 0xFF},
      {"MOVK %R1, 0x7001; LDX %R1", W32(0x7001), 0xFF},
      {"MOVKD %R1, 40000; LDD16 %R1", {0}, 0},
      {"MOVKD %R1, -5; LDD16 %R1", {0xFFFB}, 0xFF},
      {"MOVKD %R1, 0x11223344; LDD %R1", W32(0x11223344), 0xFF},
      {"MOVK %R1, 0xA1B2; LDB %R1; LDK 0xC3; STB %R2; LDB %R2", {0xB2, 0xC3}, 0xFF},
      {"LDK 5; ST %R3; LD %R3", {5}, 0xFF},
      {"LDKD 0x55667788; STD %R3; LD %R4", {0x5566}, 0xFF},
  });
}

TEST_F(StackTable, IntegerArithmetic) {
  // Overflow keeps the wrapped low bits and turns the rung off: 30000 + 10000 = 40000 is left as
  // -25536. A zero divisor leaves the dividend and turns it off too. Division truncates toward
  // zero, so -7 / 2 is -3, remainder -1. The exceptions are the lowest value divided by -1 and its
  // ABS, which come back unchanged with the rung still on. SQRT of a negative word takes the root
  // of its unsigned reading (0x8000 gives 181) but turns the rung off.
  Check({
      {"LDK 30000; LDK 10000; ADD", {static_cast<u16>(-25536)}, 0},
      {"LDK 30000; LDK -3000; ADD", {27000}, 0xFF},
      {"LDK -30000; LDK 10000; SUB", {static_cast<u16>(25536)}, 0},
      {"LDK 300; LDK 300; MUL", {static_cast<u16>(90000)}, 0},
      {"LDK -300; LDK 100; MUL", {static_cast<u16>(-30000)}, 0xFF},
      {"LDK 7; LDK 0; DIV", {7}, 0},
      {"LDK -7; LDK 2; DIV", {static_cast<u16>(-3)}, 0xFF},
      {"LDK -32768; LDK -1; DIV", {0x8000}, 0xFF},
      {"LDK -7; LDK 2; REM", {static_cast<u16>(-1)}, 0xFF},
      {"LDK -32768; LDK -1; REM", {0}, 0xFF},
      {"LDK 9; LDK 0; REM", {9}, 0},
      {"LDKD 0x7FFFFFFF; LDKD 1; ADDD", W32(0x80000000), 0},
      {"LDKD 0x80000000; LDKD 1; SUBD", W32(0x7FFFFFFF), 0},
      {"LDKD 100000; LDKD 3; SUBD", W32(99997), 0xFF},
      {"LDKD -1; LDKD 0x80000000; MULD", W32(0x80000000), 0},
      {"LDKD 65536; LDKD 65536; MULD", W32(0), 0},
      {"LDKD -70000; LDKD 3; MULD", W32(static_cast<u32>(-210000)), 0xFF},
      {"LDKD 0x80000000; LDKD -1; DIVD", W32(0x80000000), 0xFF},
      {"LDKD 0x80000000; LDKD -1; REMD", W32(0), 0xFF},
      {"LDKD 5; LDKD 0; DIVD", W32(5), 0},
      {"LDKD -100001; LDKD 10; REMD", W32(static_cast<u32>(-1)), 0xFF},
      {"LDKD 5; LDKD 0; REMD", W32(5), 0},
      {"LDK -5; ABS", {5}, 0xFF},
      {"LDK -32768; ABS", {0x8000}, 0xFF},
      {"LDKD 0x80000000; ABSD", W32(0x80000000), 0xFF},
      {"LDKD -9; ABSD", W32(9), 0xFF},
      {"LDK 0x8000; SQRT", {181}, 0},
      {"LDK 10000; SQRT", {100}, 0xFF},
      {"LDKD 0xFFFFFFFF; SQRTD", W32(65535), 0},
      {"LDKD 1000000; SQRTD", W32(1000), 0xFF},
  });
}

TEST_F(StackTable, BitwiseShiftsAndRotates) {
  // A shift count at or above the width gives 0, and -1 counts as such a large number. Rotates
  // reduce the count by the width instead: ROL by 17 equals ROL by 1, so 0x8001 becomes 0x0003.
  // SHR brings in zeros, so 0x8000 by 15 is 1. None of these touches the rung.
  Check({
      {"LDK 0xF0F0; LDK 0x3C3C; BAND", {0x3030}, 0xFF},
      {"LDK 0xF0F0; LDK 0x3C3C; BOR", {0xFCFC}, 0xFF},
      {"LDK 0xF0F0; LDK 0x3C3C; BXOR", {0xCCCC}, 0xFF},
      {"LDK 0x00FF; BNOT", {0xFF00}, 0xFF},
      {"LDKD 0xF0F00000; LDKD 0x3C3C0001; BANDD", W32(0x30300000), 0xFF},
      {"LDKD 0x0000FFFF; BNOTD", W32(0xFFFF0000), 0xFF},
      {"LDK 1; LDK 15; SHL", {0x8000}, 0xFF},
      {"LDK 1; LDK 16; SHL", {0}, 0xFF},
      {"LDK 1; LDK -1; SHL", {0}, 0xFF},
      {"LDK 0x8000; LDK 15; SHR", {1}, 0xFF},
      {"LDK 0x8001; LDK 17; ROL", {0x0003}, 0xFF},
      {"LDK 0x8001; LDK 1; ROR", {0xC000}, 0xFF},
      {"LDKD 1; LDKD 31; SHLD", W32(0x80000000), 0xFF},
      {"LDKD 1; LDKD 32; SHLD", W32(0), 0xFF},
      {"LDKD 0x80000000; LDKD 31; SHRD", W32(1), 0xFF},
      {"LDKD 0x80000001; LDKD 33; ROLD", W32(3), 0xFF},
      {"LDKD 0x80000001; LDKD 1; RORD", W32(0xC0000000), 0xFF},
  });
}

TEST_F(StackTable, ComparisonsAndRangeTests) {
  // The 16-bit forms write 1 or 0 over the top, while the signed 32-bit ones keep it or clear it.
  // RANGE takes first limit, second limit, value, with both ends included. When the first limit is
  // larger the test is inverted: with 20 and 10, the value 15 fails while 25 and 5 pass.
  Check({
      {"LDK -1; LDK 1; LT", {}, 1},
      {"LDK -1; LDK 1; GT", {}, 0},
      {"LDK 4; LDK 4; EQ", {}, 1},
      {"LDK 4; LDK 4; NE", {}, 0},
      {"LDK 4; LDK 4; LE", {}, 1},
      {"LDK 3; LDK 4; GE", {}, 0},
      {"LDKD -5; LDKD 3; LTD", {}, 0xFF},  // 32-bit: the top is kept when true
      {"LDKD -5; LDKD 3; GTD", {}, 0},
      {"LDKD 7; LDKD 7; NED", {}, 0},
      {"LDK 10; LDK 20; LDK 10; RANGE", {}, 1},
      {"LDK 10; LDK 20; LDK 20; RANGE", {}, 1},
      {"LDK 10; LDK 20; LDK 21; RANGE", {}, 0},
      {"LDK 20; LDK 10; LDK 15; RANGE", {}, 0},
      {"LDK 20; LDK 10; LDK 25; RANGE", {}, 1},
      {"LDK 20; LDK 10; LDK 5; RANGE", {}, 1},
      {"LDKD -100000; LDKD 100000; LDKD 0; RANGED", {}, 1},
      {"LDKD 100000; LDKD -100000; LDKD 0; RANGED", {}, 0},
  });
  // A false 32-bit comparison leaves an off rung off and a 16-bit one replaces it.
  SetUp();
  // 5 > 3 holds in both halves: GTD leaves the 0 loaded from %I2, while GT writes 1 over it.
  ASSERT_EQ(Run("C %I2; LDKD 5; LDKD 3; GTD; C %I2; LDK 5; LDK 3; GT; END"), -1);
  EXPECT_EQ(LogicStack(), (std::vector<u8>{0, 1}));
}

TEST_F(StackTable, EightBitAndUnsignedStackArithmetic) {
  // The 8-bit forms read the low bytes, but differ in what they leave above them: MULU8 replaces
  // the whole word (0x1203 times 5 gives 15), while DIVU8 and DIVS8 keep the high byte (0x1209 / 2
  // gives 0x1204). ADDS8 wraps and extends the sign, so 100 + 100 is left as -56 with the rung
  // off. For the T forms the operand selects the type: 0x20 works on unsigned words, 0xA0 on
  // unsigned double words, and 0x21 leaves both stack and rung alone.
  Check({
      {"LDK 16; LDK 16; MULU8", {0}, 0},
      {"LDK 0x1203; LDK 5; MULU8", {15}, 0xFF},
      {"LDK 0x1209; LDK 2; DIVU8", {0x1204}, 0xFF},
      {"LDK 9; LDK 0; DIVU8", {9}, 0},
      {"LDK 300; LDK 300; MULU16", {static_cast<u16>(90000)}, 0},
      {"LDK 9; LDK 0; DIVU16", {9}, 0},
      {"LDK 60000; LDK 7; DIVU16", {8571}, 0xFF},
      {"LDKD 0x10000; LDKD 0x10000; MULU32", W32(0), 0},
      {"LDKD 0xFFFFFFFF; LDKD 16; DIVU32", W32(0x0FFFFFFF), 0xFF},
      {"LDK 100; LDK 100; ADDS8", {static_cast<u16>(-56)}, 0},
      {"LDK -100; LDK 27; ADDS8", {static_cast<u16>(-73)}, 0xFF},
      {"LDK -100; LDK 100; SUBS8", {56}, 0},
      {"LDK 12; LDK -10; MULS8", {static_cast<u16>(-120)}, 0xFF},
      {"LDK 0x1280; LDK -1; DIVS8", {0x1280}, 0xFF},  // -128 / -1: low byte 0x80, no trap
      {"LDK 9; LDK 0; DIVS8", {9}, 0},
      {"LDK 0x81; LDK 1; SHL8", {0x02}, 1},
      {"LDK 0x81; LDK 8; SHR8", {0}, 1},
      {"LDK 0x81; LDK 9; ROL8", {0x03}, 0xFF},
      {"LDK 0x81; LDK 1; ROR8", {0xC0}, 0xFF},
      {"LDK 0x1FF; LDK 0x2FE; GTU8", {}, 1},
      {"LDK 5; LDK 5; GEU8", {}, 1},
      {"LDK 0x8000; LDK 1; GTU16", {}, 1},
      {"LDKD 7; LDKD 7; GTU32", {}, 0},
      {"LDKD 0xFFFFFFFF; LDKD 1; GEU32", {}, 0xFF},
      {"LDK 0xFF; LDK 0x1FF; EQS8", {}, 1},
      {"LDK 0xFF; LDK 1; GTS8", {}, 0},
      {"LDK 0xFFFF; LDK 1; TADD 0x20", {0}, 0},
      {"LDKD 0xFFFFFFFF; LDKD 2; TADD 0xA0", W32(1), 0},
      {"LDK 3; LDK 5; TSUB 0x20", {0xFFFE}, 0},
      {"LDKD 0xFFFFFFFF; TSQRT 0xA0", W32(65535), 0xFF},
      {"LDK 15; TSQRT 0x20", {3}, 0xFF},
      {"LDK 0; TSQRT 0x20", {0}, 0xFF},
      {"LDK 17; LDK 5; TMOD 0x20", {2}, 0xFF},
      {"LDK 17; LDK 0; TMOD 0x20", {17}, 0},
      {"LDK 1; LDK 2; TADD 0x21", {1, 2}, 0xFF},
  });
  SetUp();
  // The rung starts off here, so a final 1 can't be a leftover of the contact as in the table.
  ASSERT_EQ(Run("C %I2; LDK 1; LDK 1; SHL8; END"), -1);
  EXPECT_EQ(Top(), 1);  // 270 turns the power flow on
}

TEST_F(StackTable, TypedRegisterLoads) {
  // An integer source out of range pushes 0 at the full result width and turns the rung off. Float
  // sources are truncated, so 255.9 passes as 255 and -128.9 as -128. Out of range they leave a
  // value behind: 256.0 leaves 256, -129.0 leaves 0xFF7F and 1e10 stops at 0xFFFFFFFF, all with
  // the rung off. For LT321 the sign is judged before truncation: -0.5 leaves 0 but is refused.
  // 0x7FC00000 is a NaN and leaves 0.
  Check({
      {"MOVK %R1, 0x80FE; LT300 %R1", {0xFE}, 0xFF},
      {"MOVK %R1, 0x80FE; LT303 %R1", {0xFE}, 0xFF},
      {"MOVK %R1, 0x80FE; LT301 %R1", W32(0xFE), 0xFF},
      {"MOVK %R1, 0x80FE; LT302 %R1", W32(F(254.0f)), 0xFF},
      {"MOVK %R1, 128; LT305 %R1", {0}, 0},
      {"MOVK %R1, 127; LT305 %R1", {127}, 0xFF},
      {"MOVK %R1, 0xFFFF; LT306 %R1", W32(0xFFFF), 0xFF},
      {"MOVK %R1, 0xFFFF; LT309 %R1", W32(0xFFFF), 0xFF},
      {"MOVK %R1, 0xFFFF; LT307 %R1", W32(F(65535.0f)), 0xFF},
      {"MOVK %R1, 256; LT308 %R1", {0}, 0},
      {"MOVKD %R1, 127; LT310 %R1", {127}, 0xFF},
      {"MOVKD %R1, -1; LT310 %R1", {0}, 0},
      {"MOVKD %R1, -32768; LT311 %R1", {0x8000}, 0xFF},
      {"MOVKD %R1, 32768; LT311 %R1", {0}, 0},
      {"MOVKD %R1, 0xFFFFFFFF; LT312 %R1", W32(F(4294967295.0f)), 0xFF},
      {"MOVKD %R1, 255; LT313 %R1", {255}, 0xFF},
      {"MOVKD %R1, 256; LT317 %R1", {0}, 0},
      {"MOVKD %R1, 65535; LT314 %R1", {65535}, 0xFF},
      {"MOVKD %R1, 65536; LT318 %R1", {0}, 0},
      {"MOVK %R1, -1; LT315 %R1", {0}, 0},
      {"MOVK %R1, -1; LT316 %R1", W32(0), 0},
      {"MOVK %R1, 32767; LT316 %R1", W32(32767), 0xFF},
      {"MOVKD %R1, f:255.9; LT319 %R1", {255}, 0xFF},
      {"MOVKD %R1, f:256.0; LT319 %R1", {256}, 0},
      {"MOVKD %R1, 0x7FC00000; LT319 %R1", {0}, 0},
      {"MOVKD %R1, f:65535.5; LT320 %R1", {65535}, 0xFF},
      {"MOVKD %R1, f:-0.5; LT321 %R1", W32(0), 0},
      {"MOVKD %R1, f:1e10; LT321 %R1", W32(0xFFFFFFFF), 0},
      {"MOVKD %R1, f:3000000000.0; LT321 %R1", W32(3000000000u), 0xFF},
      {"MOVK %R1, 0x80; LT324 %R1", {0xFF80}, 0xFF},
      {"MOVK %R1, 0x80; LT325 %R1", W32(0xFFFFFF80), 0xFF},
      {"MOVK %R1, 0x80; LT326 %R1", W32(F(-128.0f)), 0xFF},
      {"MOVK %R1, 0x80; LT327 %R1", {0}, 0},
      {"MOVK %R1, 0x7F; LT328 %R1", W32(127), 0xFF},
      {"MOVK %R1, -128; LT329 %R1", {0xFF80}, 0xFF},
      {"MOVK %R1, -129; LT329 %R1", {0}, 0},
      {"MOVKD %R1, -128; LT330 %R1", {0xFF80}, 0xFF},
      {"MOVKD %R1, f:-128.9; LT331 %R1", {0xFF80}, 0xFF},
      {"MOVKD %R1, f:-129.0; LT331 %R1", {0xFF7F}, 0},
  });
}

TEST_F(LadderTest, OpcodesSharingAHandlerGiveTheSameResults) {
  for (const char* pair : {"LT300|LT303", "LT301|LT304", "LT306|LT309", "LT313|LT317", "LT314|LT318"}) {
    const std::string s(pair);
    // Each name is five characters long, with the separator at position 5, so the second name
    // starts at 6.
    const std::string a = s.substr(0, 5), b = s.substr(6);
    // The values sit on both sides of the 8-bit and 16-bit limits. 70000 is 0x11170, so a handler
    // that read one register instead of two would see 0x1170 and give itself away.
    for (u32 v : {0u, 1u, 127u, 255u, 256u, 65535u, 70000u, 0xFFFFFFFFu}) {
      SetDword("%R1", v);
      ASSERT_EQ(Run("C %I1; " + a + " %R1; END"), -1);
      // Saved now because the second run replaces both stacks.
      const auto ws = WordStack();
      const u8 top = Top();
      ASSERT_EQ(Run("C %I1; " + b + " %R1; END"), -1);
      EXPECT_EQ(WordStack(), ws) << pair << " " << v;
      EXPECT_EQ(Top(), top) << pair << " " << v;
    }
  }
}

TEST_F(LadderTest, MovesAndFills) {
  SetWord("%R5", 0xBEEF);
  // The instructions run in order within one scan, so MOVD already sees what MOVKD stored. FILL
  // takes a constant, FILLR a register's content; %R13 and %R30 check that a fill stops at its
  // count and that a count of 0 writes nothing.
  ASSERT_EQ(Run("MOV %R1, %R5; MOVKD %R2, 0x12345678; MOVD %R6, %R2; FILL %R10, 7, 3; FILLR %R20, %R5, 2; "
                "FILL %R30, 9, 0; END"),
            -1);
  EXPECT_EQ(Word("%R1"), 0xBEEF);
  EXPECT_EQ(Dword("%R6"), 0x12345678u);
  EXPECT_EQ(Word("%R10"), 7);
  EXPECT_EQ(Word("%R12"), 7);
  EXPECT_EQ(Word("%R13"), 0);
  EXPECT_EQ(Word("%R21"), 0xBEEF);
  EXPECT_EQ(Word("%R30"), 0);
}

TEST_F(LadderTest, BlockAndIndirectMoves) {
  for (int i = 1; i <= 4; ++i) SetWord(("%R" + std::to_string(i)).c_str(), static_cast<u16>(i));
  // Ascending word-by-word copy: an overlap upward repeats the first words.
  ASSERT_EQ(Run("BLKMOV %R2, %R1, 3; END"), -1);
  // Word 1 goes to %R2, from there to %R3 and then to %R4. A copy that allowed for the overlap
  // would leave 3 here.
  EXPECT_EQ(Word("%R4"), 1);
  ASSERT_EQ(Run("BLKMOV %R9, %R1, 0; END"), -1);
  EXPECT_EQ(Word("%R9"), 0);
  // Typed header (two zero words, kind, flags): kind 2 copies, kind 0 only skips the header.
  SetWord("%R1", 0x55);
  // The raw operands are destination, source and count. Register operands step by 16 per register
  // from 0x8000 for %R1, so 0x8100 is %R17. END directly follows the kind 0 header, so the scan
  // would go astray if that kind took operands.
  ASSERT_EQ(Run(".word 91, 0, 0, 2, 0; .word 0x8100, 0x8000, 1; .word 91, 0, 0, 0, 0; END"), -1);
  EXPECT_EQ(Word("%R17"), 0x55);

  // For the RMOV forms the register holds a register number, not data: 3 in %R100 means %R3.
  // Numbers start at 1, so the 0 tried below is refused without writing.
  SetWord("%R100", 3);
  SetWord("%R3", 0x33);
  ASSERT_EQ(Run("C %I1; RMOVIN %R200, %R100, 2; END"), -1);
  EXPECT_EQ(Word("%R200"), 0x33);
  SetWord("%R100", 0);
  ASSERT_EQ(Run("C %I1; RMOVIN %R300, %R100, 1; END"), -1);
  EXPECT_EQ(Top(), 0);
  EXPECT_EQ(Word("%R300"), 0);
  // 50240 is the last register: one word fits, and a count of 2 would run past the end and turns
  // the rung off.
  SetWord("%R100", 50240);
  SetWord("%R7", 0x77);
  ASSERT_EQ(Run("C %I1; RMOVOUT %R100, %R7, 1; END"), -1);
  EXPECT_EQ(Word("%R50240"), 0x77);
  EXPECT_EQ(Top(), 0xFF);
  ASSERT_EQ(Run("C %I1; RMOVOUT %R100, %R7, 2; END"), -1);
  EXPECT_EQ(Top(), 0);
  // RMOVRR takes both ends indirectly: %R100 names the destination %R10 and %R101 the source %R3.
  SetWord("%R100", 10);
  SetWord("%R101", 3);
  ASSERT_EQ(Run("C %I1; RMOVRR %R100, %R101, 1; END"), -1);
  EXPECT_EQ(Word("%R10"), 0x33);

  // Typed indexed forms with the range test they lacked.
  SetWord("%R101", 2);
  SetWord("%R25", 0x4444);
  // 0x8500 is %R81, 0x8140 is %R21 and 0x8640 is %R101, which holds the index. The index 2 leads
  // to %R25, where 0x4444 was placed.
  ASSERT_EQ(Run(".word 97, 0, 0, 2, 4; .word 0x8500, 0x8140, 1, 0x8640; END"), -1);  // %R81 := word %R21 + 2*2
  EXPECT_EQ(Word("%R81"), 0x4444);
  SetWord("%R101", 60000);
  ASSERT_EQ(Run("C %I1; .word 97, 0, 0, 4, 4; .word 0x8500, 0x8140, 1, 0x8640; END"), -1);
  EXPECT_EQ(Top(), 0);
  // Encodings with no known operand list stop the scan instead of misreading words.
  EXPECT_EQ(Run(".word 91, 0, 0, 1, 0; END"), 1);
  // Kind 2 ran above with 4 as the last header word; with 0 there Run returns 1 instead of the -1
  // of a scan that reaches END.
  EXPECT_EQ(Run(".word 97, 0, 0, 2, 0; END"), 1);
}
