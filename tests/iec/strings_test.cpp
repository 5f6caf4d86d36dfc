// String conversions, literals, array copies, date formats and NUMTOSTRING.
#include <gtest/gtest.h>

#include <functional>

#include "iec/runtime/t5vmstr.h"
#include "iec_fixture.h"

namespace {

// One-based positions in the declaration list of the fixture below, whose order must match. S has
// 7 places for the clipping cases, and L has 20 for number texts.
enum { A = 1, D = 2, S = 3, L = 4 };

// Builds a new database for each test; Set and Get access its strings by index.
struct StringConv : ::testing::Test {
  BuiltDB d{Assemble("app C\nvar A STRING cap 255\nvar D STRING cap 255\nvar S STRING cap 7\nvar L STRING cap 20\n")};
  void Set(u32 i, const char* t) { T5VMStr_AscForceC(d.p(), i, t); }
  std::string Get(u32 i) { return T5VMStr_GetText(d.p(), i); }
};

TEST_F(StringConv, TextToNumbers) {
  struct Case {
    const char* text;
    u32 ul;
    i64 lint;
    i32 i;
  };
  // Leading blanks are skipped and conversion stops at the first character that does not fit.
  // 4294967297 is 2^32 + 1: the unsigned result wraps to 1, whereas the signed 32-bit one stops at
  // its limit, 2147483647. A minus sign gives 0 in the unsigned form.
  const Case cases[] = {
      {"  42x", 42, 42, 42}, {"   ", 0, 0, 0}, {"-7", 0, -7, -7}, {"x1", 0, 0, 0},
      {"4294967297", 1, 4294967297, 2147483647}, {" -9223372036854775808", 0, INT64_MIN, -2147483647 - 1},
  };
  for (const Case& c : cases) {
    Set(A, c.text);
    EXPECT_EQ(T5VMStr_AtoUL(d.p(), A), c.ul) << c.text;
    EXPECT_EQ(T5VMStr_AtoLINT(d.p(), A), c.lint) << c.text;
    EXPECT_EQ(T5VMStr_AtoI(d.p(), A), c.i) << c.text;
  }
  EXPECT_EQ(T5VMStr_SZtoLINT(" 5"), 0);  // no blanks skipped
  Set(A, "2.5e1");
  EXPECT_EQ(T5VMStr_AtoF(d.p(), A), 25.0f);
  EXPECT_EQ(T5VMStr_AtoD(d.p(), A), 25.0);
}

TEST_F(StringConv, NumbersToText) {
  // The longest text here, INT64_MIN, needs 20 characters and a terminator.
  char buf[24];
  T5VMStr_LINTtoSZ(buf, INT64_MIN);
  EXPECT_STREQ(buf, "-9223372036854775808");
  T5VMStr_UtoSZ(buf, 0);
  EXPECT_STREQ(buf, "0");
  struct Case {
    std::function<void()> run;
    const char* want;
  };
  // Floating-point values keep six significant digits and turn to exponent form when very small:
  // -1.234567e-300 is rounded to -1.23457e-300.
  const Case cases[] = {
      {[&] { T5VMStr_ItoA(d.p(), L, -12); }, "-12"},
      {[&] { T5VMStr_UtoA(d.p(), L, 4000000000u); }, "4000000000"},
      {[&] { T5VMStr_TmrtoA(d.p(), L, 1500); }, "1500"},
      {[&] { T5VMStr_LINTtoA(d.p(), L, -5000000000); }, "-5000000000"},
      {[&] { T5VMStr_FtoA(d.p(), L, 0.5f); }, "0.5"},
      {[&] { T5VMStr_DtoA(d.p(), L, 1.0 / 3); }, "0.333333"},
      {[&] { T5VMStr_DtoA(d.p(), L, -1.234567e-300); }, "-1.23457e-300"},
      {[&] { T5VMStr_BootoA(d.p(), L, true); }, "1"},
      {[&] { T5VMStr_ItoA(d.p(), S, -1234567890); }, "-123456"},  // cut to the capacity
  };
  for (const Case& c : cases) {
    Set(L, "old");
    Set(S, "old");
    c.run();
    // If L still reads "old", the case wrote to S. This works only as long as each case writes one
    // of the two and none expects "old".
    EXPECT_EQ(Get(L) == "old" ? Get(S) : Get(L), c.want);
  }
}

TEST_F(StringConv, LiteralsBuffersAndCaseFolding) {
  // The literal starts with its length, 3, low byte first, and each character takes two bytes.
  const u8 lit[] = {3, 0, 'a', 0, 'b', 0, 'c', 0};
  T5VMStr_DBForce(d.p(), S, lit, sizeof lit);
  EXPECT_EQ(Get(S), "abc");
  // Five bytes hold the length, one whole character and half of the next, so only "a" is stored.
  T5VMStr_DBForce(d.p(), S, lit, 5);  // the literal is cut where the code ends
  EXPECT_EQ(Get(S), "a");
  // Byte 0 is the capacity, byte 1 the current length, and the text starts at byte 2. The
  // terminator makes it capacity + 3 bytes in all.
  u8 buf[3 + 4] = {4};
  T5VMStr_AscForce(buf, "xyzzy", 5);
  EXPECT_EQ(buf[1], 4);
  EXPECT_STREQ(reinterpret_cast<char*>(buf + 2), "xyzz");
  T5VMStr_CopyPtr(T5VMStr_Get(d.p(), A), buf);
  EXPECT_EQ(Get(A), "xyzz");
  EXPECT_EQ(T5VMStr_ICmp("abc", "ABC"), 0);
  EXPECT_EQ(T5VMStr_ICmp("abd", "ABC"), 1);
  // A text that ends early counts as a 0 byte against the other's folded letter: 0 - 67, kept to
  // one byte, is 189.
  EXPECT_EQ(T5VMStr_ICmp("ab", "ABC"), (0 - 'C') & 0xFF);
  EXPECT_EQ(T5VMStr_NICmp("abX", "ABY", 2), 0);
  EXPECT_EQ(T5VMStr_NICmp("x", "y", 0), 0);
}

TEST_F(StringConv, ArrayCopies) {
  const u8 src[8] = {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H'};
  // The copy takes the smallest of the array size 4, the requested 9 and the 3 whole elements that
  // fit in 7 characters.
  EXPECT_EQ(T5VMStr_FromD16(d.p(), src, 4, S, 9), 3u);  // capacity 7 holds 3 of 2 bytes
  EXPECT_EQ(Get(S), "ABCDEF");
  EXPECT_EQ(T5VMStr_FromD32(d.p(), src, 1, A, 9), 1u);  // array size
  EXPECT_EQ(Get(A), "ABCD");
  EXPECT_EQ(T5VMStr_FromD8(d.p(), src, 8, A, 2), 2u);   // count
  u8 out[8] = {};
  Set(A, "abcdefg");
  // Going back, only whole elements count: seven characters make three 2-byte elements or one of 4
  // bytes. The call gets no size for out, so the buffer must be large enough for the text.
  EXPECT_EQ(T5VMStr_ToD16(d.p(), A, out, 9), 3u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 6), "abcdef");
  EXPECT_EQ(T5VMStr_ToD32(d.p(), A, out, 9), 1u);
  EXPECT_EQ(T5VMStr_ToD8(d.p(), A, out, 2), 2u);
}

TEST_F(StringConv, DateFormats) {
  // The year is in the upper 16 bits, the month in the next 8 and the day in the lowest 8.
  const u32 date = 2024u << 16 | 3u << 8 | 9u;
  // Milliseconds since midnight: 13:05:07 is 47107 seconds, so 47107000.
  const u32 time = ((13 * 60 + 5) * 60 + 7) * 1000;
  struct Case {
    u32 dest;
    const char* format;
    const char* want;
  };
  // Unknown codes such as %Q, and also %%, are copied as they stand.
  const Case cases[] = {
      {A, "%Y-%m-%d %H:%M:%S", "2024-03-09 13:05:07"},
      {A, "%y%Q%%", "24%Q%%"},
      {S, "ab %Y", "ab 2024"},
      {S, "abcd %Y", "abcd 24"},  // four places wanted, two left
      {S, "abcdef%H", "abcdef%"},  // "%" in the last place
      {S, "abcd%H", "abcd13"},
  };
  for (const Case& c : cases) {
    T5VMStr_DateFmt(d.p(), c.dest, c.format, date, time);
    EXPECT_EQ(Get(c.dest), c.want) << c.format;
  }
  // The cases after the second write only to S, so A still holds "24%Q%%".
  EXPECT_EQ(Get(A).size(), 6u);
}

TEST_F(StringConv, NumToStr) {
  struct Case {
    u32 type;
    double value;  // converted to the type below
    i32 width, decimals;
    const char* want;
    u32 ok;
  };
  // A positive width aligns right, a negative one left, and 0 adds no padding. Failure returns 0
  // and fills the width with stars, or the whole capacity of 8 when the width is missing or
  // unusable.
  const Case cases[] = {
      {2, -42, 6, 0, "   -42", 1},
      {2, -42, -6, 0, "-42   ", 1},
      {2, -42, 0, 2, "-42.00", 1},
      {2, 123456, 3, 0, "***", 0},
      {2, 1, 8, 11, "********", 0},   // more decimals than width + 2: the whole capacity
      {2, 1, 9, 0, "********", 0},    // wider than the capacity
      {3, -0.25, 0, 2, "-0.25", 1},
      {3, -0.25, 0, 3, "********", 0},  // without a width at most 2 decimals
      {3, 2.999, 0, 2, "2.99", 1},    // digits are cut, not rounded
      {13, 1e7, 0, 0, "1e+07", 1},
      {13, 1e300, 5, 0, "*****", 0},
      {14, 200, 0, 0, "200", 1},
      {1, 1, 2, 0, " 1", 1},
      {5, 1, 3, 0, "***", 0},          // STRING is no number
  };
  for (const Case& c : cases) {
    u8 raw[8] = {};
    // The function reads raw bytes according to the type number, so the value must be stored in
    // that type's own format; the remaining types here use just the first byte.
    switch (c.type) {
      case 2: { i32 v = static_cast<i32>(c.value); std::memcpy(raw, &v, 4); break; }
      case 3: { float v = static_cast<float>(c.value); std::memcpy(raw, &v, 4); break; }
      case 13: std::memcpy(raw, &c.value, 8); break;
      default: raw[0] = static_cast<u8>(c.value); break;
    }
    T5VMStr_AscForceC(d.p(), L, "old");
    // the cases use a STRING(8) view of L: its capacity is set for the table
    T5VMStr_Get(d.p(), L)[0] = 8;
    EXPECT_EQ(T5VMStr_NumToStr(d.p(), L, c.type, raw, c.width, c.decimals), c.ok) << c.want;
    EXPECT_EQ(Get(L), c.want) << c.type << " " << c.value;
  }
}

}  // namespace
