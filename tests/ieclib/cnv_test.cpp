// Type conversions between variables, memory and text.
#include <cmath>
#include <cstring>

#include "iec/runtime/t5vmcnv.h"
#include "iec/runtime/t5vmstr.h"
#include "ieclib_fixture.h"

namespace {

// Checks conversions at three levels: raw bytes through T5VMCnv_ConvBin, database variables
// through T5VMCnv_Convert, and text through the SZToNum and NumToSZ calls. Expected values are
// mostly given as raw bits, so that truncation, clamping and sign extension can be told apart.
// Type arguments run destination first, then source, in the case tables as in the calls. Variable
// tests set a typed cell in LibDB, convert, and read the cell of the target type back.
struct Bin {
  u16 dt, st;
  u64 src;     // raw source bytes (little-endian)
  u64 expect;  // raw destination bytes, compared over the destination width
  u32 width;
};

// Returns the float's bit pattern in the low 32 bits with the upper half zero; on a little-endian
// machine the address of the u64 then serves as the address of the float.
u64 FBits(float f) {
  u32 v;
  std::memcpy(&v, &f, 4);
  return v;
}
u64 DBits(double d) {
  u64 v;
  std::memcpy(&v, &d, 8);
  return v;
}

TEST(Cnv, NumericRules) {
  // REAL to DINT drops the fraction and clamps: 3.9 gives 3, 1e10 gives 2147483647, NaN gives 0.
  // Narrower targets keep the low bytes instead: 70000 becomes 4464 in an INT. SINT widens without
  // sign (0xFF to 255), INT with it. BOOL tests the whole source, so a LINT with just bit 32 set
  // is still 1.
  const Bin cases[] = {
      {T5C_DINT, T5C_REAL, FBits(3.9f), 3, 4},
      {T5C_DINT, T5C_REAL, FBits(-3.9f), static_cast<u32>(-3), 4},
      {T5C_DINT, T5C_REAL, FBits(1e10f), 2147483647, 4},
      {T5C_DINT, T5C_REAL, FBits(NAN), 0, 4},
      {T5C_UDINT, T5C_REAL, FBits(-5.0f), 0, 4},
      {T5C_UDINT, T5C_LREAL, DBits(5e9), 0xFFFFFFFFu, 4},
      {T5C_INT, T5C_REAL, FBits(70000.0f), 70000 & 0xFFFF, 2},
      {T5C_USINT, T5C_REAL, FBits(300.0f), 300 & 0xFF, 1},
      {T5C_DINT, T5C_SINT, 0xFF, 255, 4},
      {T5C_DINT, T5C_INT, 0xFFFF, 0xFFFFFFFFu, 4},
      {T5C_DINT, T5C_UINT, 0xFFFF, 0xFFFF, 4},
      {T5C_UINT, T5C_LINT, 0xFFFFFFFFFFFFFFFFull, 65535, 2},
      {T5C_LINT, T5C_DINT, 0xFFFFFFFF, 0xFFFFFFFFFFFFFFFFull, 8},
      {T5C_LINT, T5C_UDINT, 0xFFFFFFFF, 0xFFFFFFFFull, 8},
      {T5C_LINT, T5C_LREAL, DBits(1e30), 0x7FFFFFFFFFFFFC00ull, 8},
      {T5C_ULINT, T5C_REAL, FBits(-1.0f), 0, 8},
      {T5C_BOOL, T5C_LINT, 0x100000000ull, 1, 1},
      {T5C_BOOL, T5C_REAL, FBits(-0.0f), 0, 1},
      {T5C_BOOL, T5C_BOOL, 7, 7, 1},
      {T5C_REAL, T5C_DINT, static_cast<u32>(-2), FBits(-2.0f), 4},
      {T5C_LREAL, T5C_ULINT, 0xFFFFFFFFFFFFFFFFull, DBits(18446744073709551615.0), 8},
      {T5C_LREAL, T5C_LINT, static_cast<u64>(-7), DBits(-7.0), 8},
      {T5C_TIME, T5C_DINT, static_cast<u32>(-1), 0xFFFFFFFFu, 4},
  };
  for (const Bin& c : cases) {
    // The pattern makes a conversion that writes nothing, or too few bytes, fail the comparison.
    u64 dst = 0xAAAAAAAAAAAAAAAAull;
    T5VMCnv_ConvBin(&dst, &c.src, c.dt, c.st);
    // Width 8 needs its own branch because shifting a 64-bit value by 64 is undefined. Width 2
    // gives 0xFFFF, so bytes beyond the destination are not compared.
    const u64 mask = c.width == 8 ? ~0ull : (1ull << (8 * c.width)) - 1;
    EXPECT_EQ(dst & mask, c.expect & mask) << "to " << c.dt << " from " << c.st;
  }
  u64 dst = 5;
  T5VMCnv_ConvBin(&dst, &dst, 99, T5C_DINT);  // unknown: unchanged
  EXPECT_EQ(dst, 5u);
  T5VMCnv_ConvBin(&dst, &dst, T5C_STRING, T5C_DINT);
  EXPECT_EQ(dst, 5u);
}

TEST(Cnv, VariablesAndStrings) {
  LibDB db;
  // Each type has its own table, so conv(1, 1, ...) from STRING to DINT reads string 1 and writes
  // DINT 1, two different variables.
  auto conv = [&db](u16 d, u16 s, u16 dt, u16 st) {
    const u16 ops[4] = {d, s, dt, st};
    T5VMCnv_Convert(db.p(), ops);
  };
  T5VMStr_AscForceC(db.p(), 1, "");
  conv(1, 1, T5C_BOOL, T5C_STRING);
  EXPECT_EQ(db.B(1), 0);
  T5VMStr_AscForceC(db.p(), 1, "0");
  conv(1, 1, T5C_BOOL, T5C_STRING);
  // Text to BOOL does not go by the number in the text: "0" gives TRUE.
  EXPECT_EQ(db.B(1), 1);
  T5VMStr_AscForceC(db.p(), 1, "-42");
  conv(1, 1, T5C_DINT, T5C_STRING);
  EXPECT_EQ(db.D(1), -42);
  conv(1, 1, T5C_INT, T5C_STRING);
  EXPECT_EQ(db.W(1), static_cast<u16>(-42));
  T5VMStr_AscForceC(db.p(), 1, "99999999999");
  conv(1, 1, T5C_DINT, T5C_STRING);
  // The text exceeds the DINT range and is clamped to 2^31 - 1; the LINT below takes the same text
  // in full.
  EXPECT_EQ(db.D(1), 2147483647);
  conv(1, 1, T5C_LINT, T5C_STRING);
  EXPECT_EQ(db.L(1), 99999999999ull);
  T5VMStr_AscForceC(db.p(), 1, "2.5");
  conv(1, 1, T5C_REAL, T5C_STRING);
  EXPECT_FLOAT_EQ(db.F(1), 2.5f);

  db.L(2, 0x8000000000000000ull);
  conv(2, 2, T5C_STRING, T5C_ULINT);
  // ULINT is printed as a signed 64-bit number, so 2^63 comes out negative.
  EXPECT_STREQ(T5VMStr_GetText(db.p(), 2), "-9223372036854775808");
  db.B(2, 0xFF);
  conv(2, 2, T5C_STRING, T5C_SINT);
  EXPECT_STREQ(T5VMStr_GetText(db.p(), 2), "255");
  db.B(2, 1);
  conv(2, 2, T5C_STRING, T5C_BOOL);
  EXPECT_STREQ(T5VMStr_GetText(db.p(), 2), "1");
  db.W(2, 0xFFFF);
  conv(2, 2, T5C_STRING, T5C_INT);
  EXPECT_STREQ(T5VMStr_GetText(db.p(), 2), "-1");
  // The same word 0xFFFF is read again under another type: -1 as INT, 65535 as UINT.
  conv(2, 2, T5C_STRING, T5C_UINT);
  EXPECT_STREQ(T5VMStr_GetText(db.p(), 2), "65535");
  db.F(2, 0.25f);
  conv(2, 2, T5C_STRING, T5C_REAL);
  EXPECT_STREQ(T5VMStr_GetText(db.p(), 2), "0.25");
  db.T(2, 1500);
  conv(2, 2, T5C_STRING, T5C_TIME);
  EXPECT_STREQ(T5VMStr_GetText(db.p(), 2), "1500");
  // LINT -1 to UINT.
  db.L(3, ~0ull);
  conv(3, 3, T5C_UINT, T5C_LINT);
  EXPECT_EQ(db.W(3), 65535);
  // Indexes outside their table change nothing.
  conv(60000, 3, T5C_DINT, T5C_LINT);
  conv(3, 60000, T5C_DINT, T5C_LINT);
}

TEST(Cnv, TextForms) {
  struct {
    u16 type;
    const char* text;
    u64 raw;
    const char* back;
  } cases[] = {
      {T5C_BOOL, "5", 1, "1"},       {T5C_SINT, "-1", 0xFF, "255"},  {T5C_DINT, "-7", 0xFFFFFFF9u, "-7"},
      {T5C_INT, "-2", 0xFFFE, "-2"}, {T5C_UINT, "70000", 70000 & 0xFFFF, "4464"},
      {T5C_UDINT, "4000000000", 0x7FFFFFFF /* strtol of a 32-bit runtime */, "2147483647"},
      {T5C_LINT, "-5", ~0ull - 4, "-5"}, {T5C_TIME, "250", 250, "250"},
  };
  for (const auto& c : cases) {
    // Cleared first and compared over all eight bytes, so a write wider than the type shows: "-2"
    // as INT must leave 0xFFFE and nothing above it.
    u64 v = 0;
    T5VMCnv_SZToNumPtr(&v, c.type, c.text);
    // Parsing and printing need not return the original text: "70000" as UINT is stored as 4464
    // and printed so.
    EXPECT_EQ(v, c.raw) << c.text;
    char buf[T5CNV_TEXT];
    T5VMCnv_NumToSZPtr(&v, c.type, buf);
    EXPECT_STREQ(buf, c.back) << c.text;
  }
  char buf[T5CNV_TEXT] = "x";
  u64 v = 0;
  T5VMCnv_NumToSZPtr(&v, T5C_STRING, buf);
  EXPECT_STREQ(buf, "");
  double d = 0;
  T5VMCnv_SZToNumPtr(&d, T5C_LREAL, "1e300");
  EXPECT_EQ(d, 1e300);
  T5VMCnv_NumToSZPtr(&d, T5C_LREAL, buf);
  EXPECT_STREQ(buf, "1e+300");

  LibDB db;
  T5VMCnv_SZToNum(db.p(), T5C_DINT, 5, "123");
  EXPECT_EQ(db.D(5), 123);
  T5VMCnv_NumToSZ(db.p(), T5C_DINT, 5, buf);
  EXPECT_STREQ(buf, "123");
  T5VMCnv_NumToSZ(db.p(), T5C_DINT, 60000, buf);
  EXPECT_STREQ(buf, "");
}

}  // namespace
