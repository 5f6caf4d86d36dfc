// Float and double-precision operations and conversions.
#include <cmath>
#include <limits>

#include "tests/ladder/ladder_fixture.h"

namespace {

struct FloatCase {
  const char* program;  // after a TRUE contact
  float result;         // the float left on the word stack (NaN: any NaN)
  u8 top;
};

u64 D(double d) {
  u64 b;
  std::memcpy(&b, &d, 8);
  return b;
}
// Joins the first four stack words, lowest first: 1.5 arrives as 0, 0, 0, 0x3FF8. The caller must
// make sure that four words are there.
double AsD(const std::vector<u16>& w) {
  u64 b = 0;
  for (size_t i = 0; i < 4; ++i) b |= static_cast<u64>(w[i]) << (16 * i);
  double d;
  std::memcpy(&d, &b, 8);
  return d;
}

}  // namespace

using FloatOps = LadderTest;

// The contact starts the rung at 0xFF and a failed operation turns it to 0, yet a value is always
// left on the stack. Division by zero leaves the dividend, 7.0. The root of -4 leaves
// 2139095040.0, which is the bit pattern of infinity, 0x7F800000, taken as an integer and
// converted to float.
TEST_F(FloatOps, SinglePrecisionTable) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const FloatCase cases[] = {
      {"LDKD f:1.5; LDKD f:2.25; FADD", 3.75f, 0xFF},
      {"LDKD f:3.0e38; LDKD f:3.0e38; FADD", inf, 0},
      {"LDKD f:1.0; LDKD f:4.0; FSUB", -3.0f, 0xFF},
      {"LDKD f:1.5; LDKD f:-2.0; FMUL", -3.0f, 0xFF},
      {"LDKD f:7.0; LDKD f:0.0; FDIV", 7.0f, 0},
      {"LDKD f:7.0; LDKD f:2.0; FDIV", 3.5f, 0xFF},
      {"LDKD 0x7F800000; LDKD f:1.0; FADD", inf, 0},
      {"LDKD f:-2.5; FABS", 2.5f, 0xFF},
      {"LDKD f:7.5; LDKD f:2.0; FREM", 1.5f, 0xFF},
      {"LDKD f:7.5; LDKD f:0.0; FREM", nan, 0},
      {"LDKD f:16.0; FSQRT", 4.0f, 0xFF},
      {"LDKD f:-4.0; FSQRT", 2139095040.0f, 0},
      {"LDKD f:2.0; LDKD f:10.0; FPOW", 1024.0f, 0xFF},
      {"LDKD f:1000.0; FLOG10", 3.0f, 0xFF},
      {"LDKD f:0.0; FLOG10", -inf, 0},
      {"LDKD f:0.0; FEXP", 1.0f, 0xFF},
      {"LDKD f:89.0; FEXP", inf, 0},
      {"LDKD f:1.0; FLN", 0.0f, 0xFF},
      {"LDKD f:-1.0; FLN", nan, 0},
      {"LDKD f:0.0; FSIN", 0.0f, 0xFF},
      {"LDKD f:0.0; FCOS", 1.0f, 0xFF},
      {"LDKD f:0.0; FTAN", 0.0f, 0xFF},
      {"LDKD f:1.0; FASIN", static_cast<float>(std::asin(1.0)), 0xFF},
      {"LDKD f:1.5; FACOS", nan, 0},
      {"LDKD f:1.0; FATAN", static_cast<float>(std::atan(1.0)), 0xFF},
      {"LDKD f:180.0; DEG2RAD", static_cast<float>(180.0 * 6.283185307179586 / 360.0), 0xFF},
      {"LDKD 0x7FC00000; RAD2DEG", nan, 0},
      {"MOVKD %R1, -70000; LDD2F %R1", -70000.0f, 0xFF},
      {"MOVK %R1, -7; LDW2F %R1", -7.0f, 0xFF},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh fixture, so registers and stacks of the case before cannot
    // help it pass.
    SetUp();
    ASSERT_EQ(Run(std::string("C %I1; ") + c.program + "; END"), -1) << c.program;
    const auto w = WordStack();
    ASSERT_EQ(w.size(), 2u) << c.program;
    float r;
    // The low word lies deeper in the stack: 3.75 is 0x40700000 and arrives as 0x0000, 0x4070.
    const u32 bits = w[0] | (static_cast<u32>(w[1]) << 16);
    std::memcpy(&r, &bits, 4);
    // NaN is unequal even to itself, so it needs its own check. Everything else, infinities
    // included, is compared exactly.
    if (std::isnan(c.result))
      EXPECT_TRUE(std::isnan(r)) << c.program;
    else
      EXPECT_EQ(r, c.result) << c.program;
    EXPECT_EQ(Top(), c.top) << c.program;
  }
}

// Float to integer rounds halves away from zero, so 2.5 gives 3 and -2.5 gives -3. NaN or a value
// out of range gives 0 and turns the rung off: 40000 does not fit a signed word, -32768 just does.
// Comparisons consume their operands and answer only on the rung. FRANGE takes low, high, value
// and wraps when low is above high: 355 lies within 350 to 10 but not within 10 to 350.
TEST_F(FloatOps, ConversionsAndComparisons) {
  struct Case {
    const char* program;
    std::vector<u16> words;
    u8 top;
  } cases[] = {
      {"MOVKD %R1, f:2.5; LDF2D %R1", W32(3), 0xFF},
      {"MOVKD %R1, f:-2.5; LDF2D %R1", W32(static_cast<u32>(-3)), 0xFF},
      {"MOVKD %R1, f:3e9; LDF2D %R1", W32(0), 0},
      {"MOVKD %R1, f:40000.0; LDF2W %R1", {0}, 0},
      {"MOVKD %R1, f:-32768.0; LDF2W %R1", {0x8000}, 0xFF},
      {"MOVKD %R1, 0x7FC00000; LDF2W %R1", {0}, 0},
      {"LDKD 0x7FC00000; LDKD f:1.0; FNE", {}, 0xFF},
      {"LDKD 0x7FC00000; LDKD f:1.0; FEQ", {}, 0},
      {"LDKD f:1.0; LDKD f:2.0; FLT", {}, 0xFF},
      {"LDKD f:1.0; LDKD f:2.0; FGE", {}, 0},
      {"LDKD f:350.0; LDKD f:10.0; LDKD f:355.0; FRANGE", {}, 1},
      {"LDKD f:10.0; LDKD f:350.0; LDKD f:355.0; FRANGE", {}, 0},
  };
  for (const auto& c : cases) {
    SetUp();
    ASSERT_EQ(Run(std::string("C %I1; ") + c.program + "; END"), -1) << c.program;
    EXPECT_EQ(WordStack(), c.words) << c.program;
    EXPECT_EQ(Top(), c.top) << c.program;
  }
}

// Doubles do not follow the float rules throughout. An overflowing LRADD and a division by zero
// give infinity and keep the rung on, where FADD and FDIV turn it off. LREXP of 89 leaves a finite
// result but still turns the rung off. The angle cases use 6.283185307177647, which differs from
// the float table's constant in the late digits; as results are compared exactly, the two must not
// be merged.
TEST_F(FloatOps, DoublePrecisionTable) {
  struct Case {
    const char* program;
    double result;  // the double on top of the word stack
    u8 top;
  } cases[] = {
      {"LDKQ d:1e308; LDKQ d:1e308; LRADD", std::numeric_limits<double>::infinity(), 0xFF},
      {"LDKQ d:1.5; LDKQ d:0.0; LRDIV", std::numeric_limits<double>::infinity(), 0xFF},
      {"LDKQ d:1.5; LDKQ d:0.0; LRMOD", std::numeric_limits<double>::quiet_NaN(), 0},
      {"LDKQ d:7.5; LDKQ d:2.0; LRMOD", 1.5, 0xFF},
      {"LDKQ d:2.0; LDKQ d:0.5; LRPOW", std::sqrt(2.0), 0xFF},
      {"LDKQ d:-4.0; LRSQRT", 9218868437227405312.0, 0},
      {"LDKQ d:-4.0; LRABS", 4.0, 0xFF},
      {"LDKQ d:0.0; LRLOG10", -std::numeric_limits<double>::infinity(), 0},
      {"LDKQ d:89.0; LREXP", std::exp(89.0), 0},
      {"LDKQ d:2.0; LRASIN", std::asin(2.0), 0},
      {"LDKQ d:180.0; LRD2R", 180.0 * 6.283185307177647 / 360.0, 0xFF},
      {"LDKQ d:1.0; LRR2D", 360.0 / 6.283185307177647, 0xFF},
      {"MOVK %R1, -3; LRLDW %R1", -3.0, 0xFF},
      {"MOVKD %R1, -70000; LRLDD %R1", -70000.0, 0xFF},
      {"MOVKD %R1, f:0.5; LRLDF %R1", 0.5, 0xFF},
      {"MOVKD %R1, 0x7F800000; LRLDF %R1", std::numeric_limits<double>::infinity(), 0},
      {"LRMOVK %R1, d:6.25; LDQ %R1", 6.25, 0xFF},
      {"LRMOVK %R1, d:6.25; LRMOV %R5, %R1; LDQ %R5", 6.25, 0xFF},
      {"LDKQ d:-2.5; STQ %R9; LDQ %R9", -2.5, 0xFF},
  };
  for (const auto& c : cases) {
    SetUp();
    ASSERT_EQ(Run(std::string("C %I1; ") + c.program + "; END"), -1) << c.program;
    const auto w = WordStack();
    // Exactly one double may remain, so a two-operand instruction must have taken eight words and
    // put back four.
    ASSERT_EQ(w.size(), 4u) << c.program;
    const double r = AsD(w);
    if (std::isnan(c.result))
      EXPECT_TRUE(std::isnan(r)) << c.program;
    else
      EXPECT_EQ(r, c.result) << c.program;
    EXPECT_EQ(Top(), c.top) << c.program;
  }
}

// Here conversion to integers truncates, -2.9 to -2, unlike LDF2D. Out of range values are not
// zeroed either: LRTOW leaves the low 16 bits of 40000, LRTOD stops at 0x7FFFFFFF and LRTOF gives
// infinity, each with the rung off. LRWIN wraps like FRANGE.
TEST_F(FloatOps, DoubleComparisonsConversionsAndText) {
  struct Case {
    const char* program;
    std::vector<u16> words;
    u8 top;
  } cases[] = {
      {"LDKQ d:350; LDKQ d:10; LDKQ d:355; LRWIN", {}, 1},
      {"LDKQ d:1; LDKQ d:2; LRLT", {}, 0xFF},
      {"LDKQ d:1; LDKQ d:2; LRGT", {}, 0},
      {"LRMOVK %R1, d:40000.0; LRTOW %R1", {static_cast<u16>(40000)}, 0},
      {"LRMOVK %R1, d:-2.9; LRTOW %R1", {static_cast<u16>(-2)}, 0xFF},
      {"LRMOVK %R1, d:3e9; LRTOD %R1", W32(0x7FFFFFFF), 0},
      {"LRMOVK %R1, d:1e39; LRTOF %R1", W32(0x7F800000), 0},
      {".word 543, 7", {}, 0},  // an unknown sub-operation consumes only its word
  };
  for (const auto& c : cases) {
    SetUp();
    ASSERT_EQ(Run(std::string("C %I1; ") + c.program + "; END"), -1) << c.program;
    EXPECT_EQ(WordStack(), c.words) << c.program;
    EXPECT_EQ(Top(), c.top) << c.program;
  }
  // Double to text: L = 4 and "%05.1f" gives 001.5, the leading zero goes.
  ASSERT_EQ(Run("C %I1; LRMOVK %R1, d:1.5; LRD2S %R20, %R1, 0, 4, \"%05.1f\"; END"), -1);
  EXPECT_STREQ(Bytes("%R20"), "01.5");
  EXPECT_EQ(Top(), 0xFF);
  // A text longer than the 21-byte buffer is cut there, never read past it.
  ASSERT_EQ(Run("C %I1; LRMOVK %R1, d:1e30; LRD2S %R20, %R1, 0, 60, \"%f\"; END"), -1);
  // 1e30 in "%f" is 38 characters, 31 digits and ".000000". The buffer keeps 20 plus the
  // terminator even though 60 were asked for, and the cut turns the rung off.
  EXPECT_EQ(std::strlen(Bytes("%R20")), 20u);
  EXPECT_EQ(Top(), 0);
  // Not finite: nothing written, the operands are still skipped.
  std::strcpy(Bytes("%R20"), "keep");
  // LDK 3 behind the text operand shows that the refused instruction still stepped over its whole
  // operand list. Otherwise the scan would resume inside it and the stack would not hold just 3.
  ASSERT_EQ(Run("C %I1; LRMOVK %R1, 0x7FF0000000000000; LRD2S %R20, %R1, 0, 4, \"%f\"; LDK 3; END"), -1);
  EXPECT_STREQ(Bytes("%R20"), "keep");
  EXPECT_EQ(WordStack(), std::vector<u16>{3});
  // Text to double.
  std::strcpy(Bytes("%R30"), "-12.5e2");
  // The parser accepts a sign, a fraction and an exponent. -1250 has an exact double form, so
  // plain equality is enough.
  ASSERT_EQ(Run("C %I1; LRS2D %R40, %R30; LDQ %R40; END"), -1);
  EXPECT_EQ(AsD(WordStack()), -1250.0);
  (void)D;
}
