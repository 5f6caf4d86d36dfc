// Standard functions through the dispatcher, by tables of cases.
#include <cmath>
#include <climits>

#include "iec/library/t5vmstf.h"
#include "iec/runtime/t5vmlog.h"
#include "ieclib_fixture.h"

namespace {

// Function numbers used below.
enum : u16 {
  // With u16 as its base, a name here goes into the instruction's first word without a cast.
  ABS = 1, ASIN = 3, ATAN = 4, COS = 5, EXPT = 6, LOG = 7, SIN = 8, SQRT = 9, TAN = 10, TRUNC = 11, POW = 12,
  LIMIT = 21, MAX = 22, MIN = 23, MOD = 24, MUX4 = 25, MUX8 = 26, RAND = 29, ROL = 30, ROR = 31, SEL = 32,
  SHL = 33, SHR = 34, ODD = 36, BIN_TO_BCD = 78, BCD_TO_BIN = 79, ROLW = 81, SHRW = 84, ROLB = 85, SHRB = 88,
  USEDEGREES = 91, ATAN2 = 92, NOTWORD = 99, ANDBYTE = 100, ATANL = 111, SINL = 107, ABSL = 116,
  MODR = 132, FATALSTOP = 135, SCALELIN = 157, COUNTOF = 161, LOBYTE = 162, HIBYTE = 163, LOWORD = 164,
  HIWORD = 165, MAKEWORD = 166, MAKEDWORD = 167, PACK8 = 168, SETBIT = 169, TESTBIT = 170, LN = 200,
  LOGL = 204, ROL64 = 206, SHR64 = 209, XOR64 = 212, SWAB = 219,
};

// gtest builds a new fixture for each test, so variables, locks and options set through db in one
// test do not reach the next.
struct Stf : ::testing::Test {
  LibDB db;
  // Builds the instruction the dispatcher reads: function number, operand count, then the
  // operands. Call(MAX, {1, 2, 3}) sends 22, 3, 1, 2, 3, where operand 1 is the result's index and
  // the rest are inputs.
  u32 Call(u16 fn, std::vector<u16> ops) {
    std::vector<u16> ins{fn, static_cast<u16>(ops.size())};
    ins.insert(ins.end(), ops.begin(), ops.end());
    return T5VMStf_Execute(db.p(), ins.data());
  }
  // Pops the log; true when its next entry is (code, arg).
  bool Logged(u16 code, u16 arg) {
    u16 c = 0, a = 0;
    u32 d = 0;
    // The pop takes the entry out even when it does not match, so a second check sees the next
    // one. The third value, d, is not compared.
    if (!T5VMLog_Pop(db.p(), &c, &a, &d)) return false;
    return c == code && a == arg;
  }
};

TEST_F(Stf, TableHolds201HandlersAndItsEmptySlots) {
  u32 used = 0;
  for (u32 i = 0; i < T5STF_SLOTS; ++i) used += _STFS[i] != nullptr;
  EXPECT_EQ(used, 201u);
  for (u32 i : {0u, 37u, 38u, 39u, 50u, 59u, 64u, 69u, 221u}) EXPECT_EQ(_STFS[i], nullptr) << i;
}

TEST_F(Stf, UnknownEmptyAndFailingFunctionsLog17) {
  // 0, 37, 50 and 221 are slots the test above finds empty. The other three are not in its list
  // but must end the same way: 0 returned and code 17 logged with the function number.
  for (u16 fn : {0, 37, 50, 221, 222, 194, 195}) {
    EXPECT_EQ(Call(fn, {1, 2}), 0u) << fn;
    EXPECT_TRUE(Logged(17, fn)) << fn;
  }
  // FATALSTOP's 0 stops without an entry.
  db.B(2, 1);
  EXPECT_EQ(Call(FATALSTOP, {1, 2}), 0u);
  u16 c, a;
  u32 d;
  // A return of 0 alone looks like a failed function; only the empty log tells the two apart. That
  // needs the loop above to have popped its own entries first.
  EXPECT_EQ(T5VMLog_Pop(db.p(), &c, &a, &d), 0u);
}

// Inputs go to D2 and upward in the order given, and the result is read from D1.
struct DintCase {
  u16 fn;
  std::vector<i32> in;
  i32 out;
};

TEST_F(Stf, IntegerFunctions) {
  // MOD's -1 comes about in two ways: a divisor of 0 or below gives it as a fixed answer, while -7
  // rem 2 is -1 because the remainder takes the dividend's sign. LIMIT takes low, value, high.
  // Shift and rotate counts work modulo 32, so SHL of 1 by 33 gives 2. A MUX selector counts from
  // 0, and one out of range gives 0. A BCD input with a digit above 9, such as 0x1A, gives 0.
  const DintCase cases[] = {
      {MOD, {7, 0}, -1}, {MOD, {7, -2}, -1}, {MOD, {-7, 2}, -1}, {MOD, {7, 3}, 1},
      {MOD, {INT_MIN, -1}, -1}, {MOD, {INT_MIN, 3}, INT_MIN % 3},
      {MAX, {2, 5}, 5}, {MAX, {-2, -5}, -2}, {MIN, {2, 5}, 2}, {MIN, {3, 3}, 3},
      {LIMIT, {0, 5, 10}, 5}, {LIMIT, {0, -5, 10}, 0}, {LIMIT, {0, 15, 10}, 10}, {LIMIT, {10, 5, 0}, 10},
      {MUX4, {2, 10, 11, 12, 13}, 12}, {MUX4, {4, 10, 11, 12, 13}, 0}, {MUX4, {-1, 10, 11, 12, 13}, 0},
      {MUX8, {7, 0, 1, 2, 3, 4, 5, 6, 77}, 77},
      {ROL, {0x40000001, 33}, static_cast<i32>(0x80000002u)}, {ROL, {0x40000001, 1}, static_cast<i32>(0x80000002u)},
      {ROR, {1, 1}, INT_MIN}, {ROR, {1, 32}, 1}, {SHL, {1, 33}, 2}, {SHR, {-8, 1}, -4}, {SHR, {8, 1}, 4},
      {BIN_TO_BCD, {1234}, 0x1234}, {BIN_TO_BCD, {-5}, 0}, {BIN_TO_BCD, {0}, 0},
      {BCD_TO_BIN, {0x1A}, 0}, {BCD_TO_BIN, {0x1234}, 1234}, {BCD_TO_BIN, {-1}, 0},
      {RAND, {0}, 0}, {RAND, {1}, 0}, {RAND, {-1}, 0}, {RAND, {INT_MIN}, -1 /* checked below */},
  };
  for (const DintCase& c : cases) {
    for (u32 i = 0; i < c.in.size(); ++i) db.D(2 + i, c.in[i]);
    std::vector<u16> ops{1};
    for (u32 i = 0; i < c.in.size(); ++i) ops.push_back(static_cast<u16>(2 + i));
    // No case expects 12345, so a handler that leaves D1 unwritten cannot pass on the value of the
    // case before.
    db.D(1, 12345);
    EXPECT_EQ(Call(c.fn, ops), 1u) << c.fn;
    // The random value cannot be foretold, so this case checks only its sign and the -1 in the
    // table is not compared.
    if (c.fn == RAND && c.in[0] == INT_MIN) {
      EXPECT_GE(db.D(1), 0);  // rand() rem INT_MIN: no trap
      continue;
    }
    EXPECT_EQ(db.D(1), c.out) << "function " << c.fn << " first input " << c.in[0];
  }
}

TEST_F(Stf, SelAndOdd) {
  // B1 is the selector and D1 the result: one index names a different variable in each type's
  // table.
  db.B(1, 1);
  db.D(2, 10);
  db.D(3, 20);
  // Selector 1 takes the second input, D3; selector 0 takes the first, D2.
  Call(SEL, {1, 1, 2, 3});
  EXPECT_EQ(db.D(1), 20);
  db.B(1, 0);
  Call(SEL, {1, 1, 2, 3});
  EXPECT_EQ(db.D(1), 10);
  db.D(2, 7);
  Call(ODD, {5, 2});
  EXPECT_EQ(db.B(5), 1);
}

TEST_F(Stf, UnsignedShiftOption) {
  db.D(2, -8);
  db.D(3, 1);
  // With option 0x200 a right shift fills with zeros: -8 is 0xFFFFFFF8 and becomes 0x7FFFFFFC.
  // Without it the sign bit is repeated, so 0x8000 becomes 0xC000 below. The other option bits are
  // kept.
  db.SetOptions(db.Options() | 0x200);
  Call(SHR, {1, 2, 3});
  EXPECT_EQ(static_cast<u32>(db.D(1)), 0x7FFFFFFCu);
  db.W(2, 0x8000);
  Call(SHRW, {1, 2, 3});
  EXPECT_EQ(db.W(1), 0x4000);
  db.SetOptions(db.Options() & ~0x200u);
  Call(SHRW, {1, 2, 3});
  EXPECT_EQ(db.W(1), 0xC000);
  db.B(2, 0x80);
  Call(SHRB, {1, 2, 3});
  EXPECT_EQ(db.B(1), 0xC0);
  db.L(2, 0x8000000000000000ull);
  Call(SHR64, {1, 2, 3});
  EXPECT_EQ(db.L(1), 0xC000000000000000ull);
}

TEST_F(Stf, WidthTwins) {
  db.W(2, 0x8001);
  db.D(3, 17);  // 17 mod 16 = 1
  Call(ROLW, {1, 2, 3});
  EXPECT_EQ(db.W(1), 0x0003);
  db.B(2, 0x81);
  // The count is reduced by the operand's own width: 9 mod 8 = 1 here, and 65 mod 64 = 1 for
  // ROL64. The top bit comes back in at bit 0, so 0x81 gives 0x03.
  db.D(3, 9);
  Call(ROLB, {1, 2, 3});
  EXPECT_EQ(db.B(1), 0x03);
  db.L(2, 0x8000000000000001ull);
  db.D(3, 65);
  Call(ROL64, {1, 2, 3});
  EXPECT_EQ(db.L(1), 3u);
  db.L(2, 0xF0F0);
  db.L(3, 0xFF00);
  Call(XOR64, {1, 2, 3});
  EXPECT_EQ(db.L(1), 0x0FF0u);
  db.W(2, 0x00FF);
  Call(NOTWORD, {1, 2});
  EXPECT_EQ(db.W(1), 0xFF00);
  db.B(2, 0x3C);
  db.B(3, 0x0F);
  Call(ANDBYTE, {1, 2, 3});
  EXPECT_EQ(db.B(1), 0x0C);
}

struct RealCase {
  u16 fn;
  std::vector<float> in;
  float out;
};

TEST_F(Stf, RealFunctions) {
  // Inputs outside a function's domain give fixed values instead of NaN or infinity: -1.0E37 for
  // logarithms, 0 for SQRT and ASIN, -1 for MODR with a divisor of 0 or below. SCALELIN takes the
  // value, the input range and the output range: 5 in 0..10 maps to 50 in 0..100, and -1 and 11
  // are held at the ends. A reversed input range, 10..0, returns the value 7 unchanged.
  const RealCase cases[] = {
      {LOG, {0.0f}, -1.0E37f}, {LOG, {100.0f}, 2.0f}, {LN, {-1.0f}, -1.0E37f}, {SQRT, {-4.0f}, 0.0f},
      {SQRT, {9.0f}, 3.0f}, {POW, {0.0f, 0.0f}, 0.0f}, {POW, {2.0f, 3.0f}, 8.0f}, {ASIN, {1.5f}, 0.0f},
      {ATAN2, {0.0f, 0.0f}, 0.0f}, {ABS, {-2.5f}, 2.5f}, {TRUNC, {-3.7f}, -3.0f}, {TRUNC, {3.7f}, 3.0f},
      {MODR, {7.5f, 2.0f}, 1.5f}, {MODR, {7.5f, 0.0f}, -1.0f}, {MODR, {7.5f, -2.0f}, -1.0f},
      {SCALELIN, {5.0f, 0.0f, 10.0f, 0.0f, 100.0f}, 50.0f}, {SCALELIN, {-1.0f, 0.0f, 10.0f, 0.0f, 100.0f}, 0.0f},
      {SCALELIN, {11.0f, 0.0f, 10.0f, 0.0f, 100.0f}, 100.0f}, {SCALELIN, {7.0f, 10.0f, 0.0f, 0.0f, 100.0f}, 7.0f},
  };
  for (const RealCase& c : cases) {
    for (u32 i = 0; i < c.in.size(); ++i) db.F(2 + i, c.in[i]);
    std::vector<u16> ops{1};
    for (u32 i = 0; i < c.in.size(); ++i) ops.push_back(static_cast<u16>(2 + i));
    EXPECT_EQ(Call(c.fn, ops), 1u);
    EXPECT_FLOAT_EQ(db.F(1), c.out) << "function " << c.fn << " input " << c.in[0];
  }
}

TEST_F(Stf, AbsFlipsTheSignOfNaN) {
  // A NaN compares false with everything, so a test for "below zero" would miss its sign. The sign
  // bit itself has to be checked.
  db.F(2, -std::nanf(""));
  Call(ABS, {1, 2});
  EXPECT_TRUE(std::isnan(db.F(1)));
  EXPECT_FALSE(std::signbit(db.F(1)));
  db.LF(2, -0.5);
  Call(ABSL, {1, 2});
  EXPECT_DOUBLE_EQ(db.LF(1), 0.5);
}

TEST_F(Stf, ExptByRepeatedMultiplication) {
  // The negation of INT_MIN does not fit an i32, so that exponent needs a case of its own.
  struct {
    float b;
    i32 e;
    float out;
  } cases[] = {{2.0f, 10, 1024.0f}, {2.0f, 0, 1.0f}, {2.0f, -2, 0.25f}, {0.0f, -1, INFINITY /* 1e307 as REAL */},
               {2.0f, INT_MIN, 0.0f /* 1e-307 as REAL */}, {10.0f, INT_MAX, INFINITY}};
  for (const auto& c : cases) {
    db.F(2, c.b);
    db.D(3, c.e);
    Call(EXPT, {1, 2, 3});
    EXPECT_EQ(db.F(1), c.out) << c.b << "^" << c.e;
  }
}

TEST_F(Stf, DegreesMode) {
  db.B(2, 1);
  // The 7 is neither mode value, so the 0 read back shows that the call wrote the result.
  db.B(1, 7);
  Call(USEDEGREES, {1, 2});
  EXPECT_EQ(db.B(1), 0);  // the previous mode
  db.F(2, 90.0f);
  Call(SIN, {1, 2});
  EXPECT_NEAR(db.F(1), 1.0f, 1e-6);
  db.F(2, 60.0f);
  Call(COS, {1, 2});
  EXPECT_NEAR(db.F(1), 0.5f, 1e-6);
  db.F(2, 1.0f);
  Call(ATAN, {1, 2});
  EXPECT_NEAR(db.F(1), 45.0f, 1e-4);
  // The domain check holds in degrees mode too: an input above 1 still gives 0.
  db.F(2, 1.5f);
  Call(ASIN, {1, 2});
  EXPECT_EQ(db.F(1), 0.0f);
  db.F(2, 45.0f);
  Call(TAN, {1, 2});
  EXPECT_NEAR(db.F(1), 1.0f, 1e-5);
  db.LF(2, 30.0);
  Call(SINL, {1, 2});
  EXPECT_NEAR(db.LF(1), 0.5, 1e-9);
  db.LF(2, 1.0);
  Call(ATANL, {1, 2});
  EXPECT_NEAR(db.LF(1), 45.0, 1e-9);
  // Back to radians: the result is now 1, the mode just left, and ATAN of 1 gives pi/4 instead of
  // 45.
  db.B(2, 0);
  Call(USEDEGREES, {1, 2});
  EXPECT_EQ(db.B(1), 1);
  db.F(2, 1.0f);
  Call(ATAN, {1, 2});
  EXPECT_NEAR(db.F(1), 0.785398f, 1e-5);
}

TEST_F(Stf, LockedResultKeepsItsValue) {
  db.D(1, 99);
  db.D(2, 3);
  db.D(3, 4);
  db.Lock(1, T5LOCK_32);
  // A locked result is no failure: the call still returns 1, but D1 keeps 99 instead of taking 4.
  EXPECT_EQ(Call(MAX, {1, 2, 3}), 1u);
  EXPECT_EQ(db.D(1), 99);
  // Degrees mode still changes when its result is locked.
  db.Lock(1, T5LOCK_8);
  db.B(1, 0);
  db.B(2, 1);
  Call(USEDEGREES, {1, 2});
  EXPECT_EQ(db.B(1), 0);
  // The locked result cannot show the change, so the mode is read from bit 0x20 of the state.
  EXPECT_TRUE(T5VM_State(db.p()) & 0x20);
}

TEST_F(Stf, Packing) {
  db.W(2, 0x1234);
  Call(LOBYTE, {1, 2});
  EXPECT_EQ(db.B(1), 0x34);
  Call(HIBYTE, {1, 2});
  EXPECT_EQ(db.B(1), 0x12);
  db.B(2, 0xAB);
  db.B(3, 0xCD);
  // The first input becomes the high half, here and in MAKEDWORD.
  Call(MAKEWORD, {1, 2, 3});
  EXPECT_EQ(db.W(1), 0xABCD);
  db.D(2, 0x12345678);
  Call(LOWORD, {1, 2});
  EXPECT_EQ(db.W(1), 0x5678);
  Call(HIWORD, {1, 2});
  EXPECT_EQ(db.W(1), 0x1234);
  db.W(2, 0xDEAD);
  db.W(3, 0xBEEF);
  Call(MAKEDWORD, {1, 2, 3});
  EXPECT_EQ(static_cast<u32>(db.D(1)), 0xDEADBEEFu);
  // Only B2 and B9, the first and last inputs, are 1, which gives 0x01 + 0x80 = 0x81.
  for (u32 i = 0; i < 8; ++i) db.B(2 + i, i == 0 || i == 7);
  Call(PACK8, {1, 2, 3, 4, 5, 6, 7, 8, 9});
  EXPECT_EQ(db.B(1), 0x81);
  // The last operand is the count itself, not the index of a variable.
  Call(COUNTOF, {1, 2, 0, 42});
  EXPECT_EQ(db.D(1), 42);
}

TEST_F(Stf, TestBitAndSetBit) {
  db.D(2, 0x10);
  db.D(3, 4);
  // The type code tells which table the tested operand is in. Bit 4 of 0x10 is set, so DINT gives
  // 1; a REAL gives 0, as does bit 40, past a DINT's 31.
  Call(TESTBIT, {1, T5C_DINT, 2, 3});
  EXPECT_EQ(db.B(1), 1);
  Call(TESTBIT, {1, T5C_REAL, 2, 3});
  EXPECT_EQ(db.B(1), 0);
  db.D(3, 40);
  Call(TESTBIT, {1, T5C_DINT, 2, 3});
  EXPECT_EQ(db.B(1), 0);
  db.B(1, 1);
  db.D(3, 4);
  // With D2 at 0 an unlocked call would write 0, so the 1 kept in B1 shows the lock at work.
  db.D(2, 0);
  db.Lock(1, T5LOCK_8);
  Call(TESTBIT, {1, T5C_DINT, 2, 3});
  EXPECT_EQ(db.B(1), 1);  // locked: no effect
  db.Unlock(1, T5LOCK_8);
  // SETBIT writes a locked result all the same.
  db.W(2, 0x0001);
  db.D(3, 15);
  db.B(4, 1);
  db.Lock(1, T5LOCK_16);
  Call(SETBIT, {1, T5C_INT, 2, 3, 4});
  EXPECT_EQ(db.W(1), 0x8001);
  db.D(3, 16);  // out of range: copied unchanged
  Call(SETBIT, {1, T5C_INT, 2, 3, 4});
  EXPECT_EQ(db.W(1), 0x0001);
  db.B(2, 0xFF);
  db.D(3, 0);
  db.B(4, 0);
  Call(SETBIT, {1, T5C_USINT, 2, 3, 4});
  EXPECT_EQ(db.B(1), 0xFE);
}

TEST_F(Stf, Swab) {
  db.W(2, 0x1234);
  Call(SWAB, {1, T5C_UINT, 2});
  EXPECT_EQ(db.W(1), 0x3412);
  db.D(2, 0x11223344);
  Call(SWAB, {1, T5C_DINT, 2});
  EXPECT_EQ(static_cast<u32>(db.D(1)), 0x44332211u);
  db.F(2, 1.5f);
  Call(SWAB, {1, T5C_REAL, 2});
  EXPECT_EQ(db.F(1), 1.5f);
  // Type code 0 names no type to swap, so D1 must keep this 5.
  db.D(1, 5);
  Call(SWAB, {1, 0, 2});
  EXPECT_EQ(db.D(1), 5);
}

TEST_F(Stf, LrealLogOfZero) {
  db.LF(2, 0.0);
  Call(LOGL, {1, 2});
  EXPECT_DOUBLE_EQ(db.LF(1), -1.0E307);
}

TEST_F(Stf, OperandIndexesOutsideTheirTableReachNothing) {
  // A bad index does not make the function fail: the call still returns 1.
  EXPECT_EQ(Call(MAX, {60000, 60001, 2}), 1u);
  EXPECT_EQ(Call(ABSL, {60000, 60001}), 1u);
}

}  // namespace
