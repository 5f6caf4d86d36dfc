// The ladder assembler: encodings, errors and the round trip through the listing.
#include <gtest/gtest.h>

#include "tools/ladasm/ladasm.h"

TEST(Ladasm, EncodesOperandFormsAndLabels) {
  LadAsmResult r = LadAsm_Assemble(".compact\nstart: C %I1  # contact\nMOVK %R1, 5; JMP start\nEND");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.words, (std::vector<uint16_t>{0x2000, 92, 0x8000, 5, 71, static_cast<uint16_t>(-6), 9}));
  r = LadAsm_Assemble(".full\nMOVK %T1, 1\nMOVKD %R2, f:1.0");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.words, (std::vector<uint16_t>{92, 0x8000, 0x1000, 1, 96, 0x8010, 0, 0, 0x3F80}));
}

TEST(Ladasm, ReportsErrorsWithTheLine) {
  struct Case {
    const char* text;
    const char* what;
  } cases[] = {
      {"END\nFOO 1", "line 2: unknown mnemonic"},
      {"MOVK %R1", "line 1: MOVK takes 2"},
      {"JMP nowhere", "unknown label"},
      {"MOVK %X1, 2", "bad register"},
      {"C %R50240", "contact bit outside"},
      {"N2S %R1, %R2, 0, 0, 5, \"12345678901234567890\"", "format longer"},
  };
  for (const auto& c : cases) {
    const LadAsmResult r = LadAsm_Assemble(c.text);
    EXPECT_FALSE(r.ok) << c.text;
    EXPECT_NE(r.error.find(c.what), std::string::npos) << r.error;
  }
}

TEST(Ladasm, ListingAssemblesBackToTheSameWords) {
  const char* programs[] = {
      ".compact\nC %I1; MOVK @0x10010, 1; SCMPK %R1, \"ab#;c\"; N2S %R1, %R2, 0, 2, 9, \"%05d\"; LRADD; "
      "LRD2S %R1, %R2, 0, 4, \"%f\"; STEP %R1, 1, 2, 3, -4; .word 274; END",
      ".full\nC %I1; OUT %M3; MOVKD %SR300, 7; CALLL 10; LDKQ d:2.5; END",
  };
  for (const char* p : programs) {
    const LadAsmResult a = LadAsm_Assemble(p);
    ASSERT_TRUE(a.ok) << a.error;
    const std::string listing = LadAsm_Disassemble(a.words.data(), a.words.size(), a.compact);
    const LadAsmResult b = LadAsm_Assemble(listing);
    ASSERT_TRUE(b.ok) << b.error << "\n" << listing;
    EXPECT_EQ(a.words, b.words) << listing;
  }
}

TEST(Ladasm, BlockCarriesLengthCrcAndFeatureWord) {
  const auto block = LadAsm_Block({9}, true);
  ASSERT_EQ(block.size(), 8u + 2 + 10);
  EXPECT_EQ(block[4], 12);
  EXPECT_EQ(LadAsm_Crc16(block.data() + 8, 12), block[0] | (block[1] << 8));
  const uint8_t* payload = block.data() + 8;
  EXPECT_LT(payload[11], 254);
  EXPECT_EQ(payload[12 - 9] | (payload[12 - 8] << 8), 0x8000);
  EXPECT_EQ(LadAsm_Crc16(reinterpret_cast<const uint8_t*>("123456789"), 9), 0x4B37);
}

// A contact on a bit beyond the contact word's reach: the full form's CONT carries it,
// the compact form cannot and says what to write.
TEST(Ladasm, ContactBeyondTheContactWordTakesTheFullForm) {
  LadAsmResult r = LadAsm_Assemble(".full\nC %M1\nOUT %Q1\nEND");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.words, (std::vector<uint16_t>{31, 0xC000, 0x1001, 38, 0x2800, 0, 9}));
  r = LadAsm_Assemble(".compact\nC %M1\nEND");
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error.find("line 2: contact bit outside 0x400..0xFFFF: C %M1 cannot be encoded in a .compact program"),
            std::string::npos)
      << r.error;
  EXPECT_NE(r.error.find("write .full as the first line"), std::string::npos) << r.error;
  r = LadAsm_Assemble(".compact\nOUT %M1\nEND");
  EXPECT_NE(r.error.find("not %M or %T"), std::string::npos) << r.error;
}

// Global data with a bit operand: the engine reads the bit only when the count carries
// its mark, so the bit never runs as contacts; the listing gives the same text back.
TEST(Ladasm, GlobalDataWithABitMarksItsCount) {
  const LadAsmResult r = LadAsm_Assemble(".compact\nC %S7\nGSENDC %R1, 0, %R90, 4, %Q1\nDROP\nEND");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.words, (std::vector<uint16_t>{0x0606, 88, 0x8000, 0, 0x8590, 0x8004, 0x2800, 55, 9}));
  const std::string listing = LadAsm_Disassemble(r.words.data(), r.words.size(), true);
  EXPECT_NE(listing.find("GSENDC %R1, 0, %R90, 4, %Q1\n"), std::string::npos) << listing;
  EXPECT_FALSE(LadAsm_Assemble("GSENDC %R1, 0, %R90, 70000, %Q1").ok);
  // A count written with its mark already set keeps it.
  EXPECT_EQ(LadAsm_Assemble("GSENDC %R1, 0, %R90, 0x8004, %Q1").words, LadAsm_Assemble("GSENDC %R1, 0, %R90, 4, %Q1").words);
}

TEST(Ladasm, AWholeProgramNeedsEnd) {
  EXPECT_TRUE(LadAsm_AssembleProgram(".compact\nEND\nsub: C %S7\nRET").ok);
  const LadAsmResult r = LadAsm_AssembleProgram(".compact\nC %I1\nOUT %Q1\nMOVK %R1, 9");  // a 9 only as an operand
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error.find("the program has no END"), std::string::npos) << r.error;
}
