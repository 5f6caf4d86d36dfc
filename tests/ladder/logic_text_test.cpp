// Strings in registers, number/text conversions and register strings.
#include "tests/ladder/ladder_fixture.h"

using Text = LadderTest;

TEST_F(Text, CompareCopyAndLength) {
  std::strcpy(Bytes("%R1"), "ABCDE");
  std::strcpy(Bytes("%R10"), "ABCxx");
  ASSERT_EQ(Run("C %I1; SCMP 3, %R1, %R10; C %I1; SCMP 4, %R1, %R10; C %I1; SCMPK %R1, \"ABC\"; "
                "C %I1; SCMPK %R1, \"ABD\"; SCPY 2, %R20, %R10; SCPYK %R30, \"xyz\"; SLEN %R40, %R1; END"),
            -1);
  EXPECT_EQ(LogicStack(), (std::vector<u8>{0xFF, 0, 0xFF, 0}));
  EXPECT_EQ(std::string(Bytes("%R20"), 2), "AB");
  EXPECT_EQ(std::string(Bytes("%R30"), 3), "xyz");
  EXPECT_EQ(Word("%R40"), 5);
  // An odd literal takes (n + 1) bytes of the program: the next instruction follows.
  ASSERT_EQ(Run("C %I1; SCMPK %R1, \"ABCDE\"; LDK 9; END"), -1);
  EXPECT_EQ(WordStack(), std::vector<u16>{9});
}

TEST_F(Text, TextToNumber) {
  struct Case {
    const char* text;
    int kind;
    u32 value;
  } cases[] = {
      {"70000", 0, 4464},       {"abc", 0, 0},         {"-12", 0, 0xFFF4},
      {"123456789", 1, 123456789}, {"99999999999", 1, 0x7FFFFFFF}, {"2.5", 2, F(2.5f)},
  };
  for (const auto& c : cases) {
    SetUp();
    std::strcpy(Bytes("%R1"), c.text);
    ASSERT_EQ(Run("S2N %R10, %R1, " + std::to_string(c.kind) + "; END"), -1);
    EXPECT_EQ(c.kind == 0 ? Word("%R10") : Dword("%R10"), c.value) << c.text;
  }
}

TEST_F(Text, NumberToText187) {
  struct Case {
    u32 value;
    int kind, d, w;
    const char* format;
    const char* text;
    u8 top;
  } cases[] = {
      {5, 0, 2, 10, "%d", "0.05", 0xFF},
      {1234, 0, 2, 10, "%d", "12.34", 0xFF},
      {123456, 1, 0, 3, "%d", "123", 0},
      {65535, 0, 0, 10, "%d", "65535", 0xFF},  // the 16-bit value is unsigned
      {0xFFFFFFFF, 1, 0, 20, "%d", "-1", 0xFF},
      {F(2.5f), 2, 0, 10, "%.2f", "2.50", 0xFF},
      {7, 0, 0, 3, "%04d", "007", 0xFF},  // W + 1 characters with a leading zero
      {7, 0, 0, 60, "%d", "keep", 0},     // W above 39 cannot be served
      {7, 0, 0, 10, "%s", "keep", 0},     // formats that would read memory are refused
      {7, 0, 0, 10, "%d%d", "keep", 0},
      {7, 0, 0, 10, "%n", "keep", 0},
      {7, 0, 0, 10, "%9999d", "keep", 0},
      {7, 0, 0, 10, "%f", "keep", 0},  // a float conversion for an integer
      {0x7F800000, 2, 0, 10, "%f", "keep", 0},
  };
  for (const auto& c : cases) {
    SetUp();
    std::strcpy(Bytes("%R50"), "keep");
    SetDword("%R1", c.value);
    const std::string p = "C %I1; N2S %R50, %R1, " + std::to_string(c.kind) + ", " + std::to_string(c.d) + ", " +
                          std::to_string(c.w) + ", \"" + c.format + "\"; LDK 1; END";
    ASSERT_EQ(Run(p), -1) << p;
    EXPECT_STREQ(Bytes("%R50"), c.text) << p;
    EXPECT_EQ(Top(), c.top) << p;
    EXPECT_EQ(WordStack(), std::vector<u16>{1}) << p;  // the format field was skipped
  }
}

TEST_F(Text, StringPointers189) {
  std::strcpy(Bytes("%R1") + 2, "HELLO");
  SetDword("%R100", (Addr("%R1") - 0x400) / 8);
  SetDword("%R102", (Addr("%R20") - 0x400) / 8);
  // sub 3: copy n bytes from src + 2, with a NUL; sub 5: length; sub 4: nothing.
  // (%R100 = 0x8630, %R102 = 0x8650, %R65 = 0x8400)
  ASSERT_EQ(Run(".word 189, 3, 4, 0x8650, 0x8630; .word 189, 5, 0x8400, 0x8650; .word 189, 4; END"), -1);
  EXPECT_STREQ(Bytes("%R20"), "HELL");
  EXPECT_EQ(Word("%R65"), 4);
  SetDword("%R102", 0xFFFFFF00);  // a pointer outside the register file is refused
  ASSERT_EQ(Run("C %I1; .word 189, 3, 4, 0x8650, 0x8630; END"), -1);
  EXPECT_EQ(Top(), 0);
}

TEST_F(Text, RegisterStrings) {
  auto counted = [](const char* reg, u8 cap, const std::string& s) {
    u8* p = reinterpret_cast<u8*>(Bytes(reg));
    p[0] = cap;
    p[1] = static_cast<u8>(s.size());
    std::memcpy(p + 2, s.data(), s.size());
  };
  auto text = [](const char* reg) {
    const u8* p = reinterpret_cast<const u8*>(Bytes(reg));
    return std::string(reinterpret_cast<const char*>(p + 2), p[1]);
  };
  auto ptr = [](const char* preg, const char* target) { SetDword(preg, (Addr(target) - 0x400) / 8); };
  ptr("%R200", "%R1");
  ptr("%R202", "%R20");
  ptr("%R204", "%R40");
  counted("%R1", 4, "");
  counted("%R20", 10, "0123456789");
  ASSERT_EQ(Run("SCOPY %R200, %R202; END"), -1);
  EXPECT_EQ(text("%R1"), "0123");
  ASSERT_EQ(Run("SAPP %R200, %R202; END"), -1);  // full: nothing more
  EXPECT_EQ(text("%R1"), "0123");
  counted("%R1", 10, "AB");
  counted("%R20", 10, "ABC");
  ASSERT_EQ(Run("C %I1; SEQ %R200, %R202; C %I1; SCMPA %R202, %R200; C %I1; SCMPB %R200, %R202; END"), -1);
  EXPECT_EQ(LogicStack(), (std::vector<u8>{0, 1, 0}));
  counted("%R1", 10, "");
  counted("%R20", 10, "");
  ASSERT_EQ(Run("C %I1; SEQ %R200, %R202; END"), -1);
  EXPECT_EQ(Top(), 1);
  // Text to number from a counted string and from plain text.
  counted("%R20", 10, "70000");
  std::strcpy(Bytes("%R60"), "-2.5");
  ptr("%R206", "%R60");
  ASSERT_EQ(Run("STON %R204, %R202, 0; END"), -1);
  EXPECT_EQ(Word("%R40"), 4464);
  ASSERT_EQ(Run("TTON %R204, %R206, 2; END"), -1);
  EXPECT_EQ(Dword("%R40"), F(-2.5f));
  // Number to text (517) and into a counted string (518).
  SetWord("%R80", 5);
  ptr("%R208", "%R80");
  ASSERT_EQ(Run("C %I1; NTOT %R204, %R208, 0, 2, 10, \"%d\"; END"), -1);
  EXPECT_STREQ(Bytes("%R40"), "0.05");
  SetWord("%R80", 1234);
  ASSERT_EQ(Run("C %I1; NTOT %R204, %R208, 0, 2, 3, \"%d\"; END"), -1);
  EXPECT_STREQ(Bytes("%R40"), "12.");
  EXPECT_EQ(Top(), 0);
  ASSERT_EQ(Run("C %I1; NTOS %R204, %R208, 0, 300, \"%d\"; END"), -1);
  EXPECT_EQ(text("%R40"), "1234");
  EXPECT_EQ(static_cast<u8>(Bytes("%R40")[0]), 255);  // a capacity of 256 and above is held as 255
  // A counted string whose capacity runs past the file is refused.
  SetDword("%R200", PLC_REG_SIZE - 3);
  plc_reg[PLC_REG_SIZE - 3] = 200;
  ASSERT_EQ(Run("C %I1; SCOPY %R200, %R202; END"), -1);
  EXPECT_EQ(Top(), 0);
}

TEST_F(Text, SixtyFourBitToText) {
  struct Case {
    u64 v;
    const char* text;
  } cases[] = {{0, "0"}, {1ull << 32, "4294967296"}, {~0ull, "18446744073709551615"}, {12345, "12345"}};
  for (const auto& c : cases) {
    SetDword("%R1", static_cast<u32>(c.v));
    SetDword("%R3", static_cast<u32>(c.v >> 32));
    ASSERT_EQ(Run("U64TXT %R10, %R1; END"), -1);
    EXPECT_STREQ(Bytes("%R10"), c.text);
  }
}
