// Array, block-operation and string blocks of the controller table, called
// through the table by name with their operand words.
#include <climits>
#include <cmath>
#include <cstring>

#include "iec/library/t5pfb.h"
#include "iec/runtime/t5vmstr.h"
#include "ieclib_fixture.h"
#include "pfb_by_name.h"

namespace {

// Calls controller-table blocks one at a time against a database of spare variables and checks
// what they leave in it. A test puts inputs into the typed tables, passes operand words (type
// codes, variable indexes, array lengths) through Run, then reads the result variables back. The
// same index in B, W and D names different variables, but D and F share cells, as do L and LF.
// Each test gets a fresh database, while steps inside one test often build on values left by the
// step before, so their order matters.
struct PfbOps : ::testing::Test {
  LibDB db;
  // The name must be in the controller table, because the handler found is called straight away
  // with command 0. Blocks that keep no data get a null instance; the CTU and CTD tests pass their
  // own two bytes.
  u32 Run(const char* name, std::vector<u16> ops, u8* inst = nullptr) {
    return Pfb(name)(0, db.p(), nullptr, inst, ops.data());
  }
  void Str(u32 i, const char* t) { T5VMStr_AscForceC(db.p(), i, t); }
  std::string Str(u32 i) { return T5VMStr_GetText(db.p(), i); }
  // The bytes of B1.. as text up to the first zero (at most n).
  std::string Bytes(u32 first, u32 n) {
    std::string s;
    // The limit n matters when an array is filled to its last element and has no closing zero:
    // reading then stops at n instead of running into the next variables.
    for (u32 k = 0; k < n && db.B(first + k); ++k) s += static_cast<char>(db.B(first + k));
    return s;
  }
  // Writes one byte more than the text, the closing zero, so "70000" at B1 occupies B1 to B6.
  void SetBytes(u32 first, const std::string& s) {
    for (u32 k = 0; k < s.size(); ++k) db.B(first + k, static_cast<u8>(s[k]));
    db.B(first + static_cast<u32>(s.size()), 0);
  }
};

TEST_F(PfbOps, BlocksWithoutDataAnswerTheCommonCommands) {
  // Operands and instance are null here, so a block has to answer these commands before it looks
  // at either.
  for (const char* n : {"ARSORT", "ARCOUNT", "LIM", "MVB", "STRINGMID", "REALTOASCII", "TIMEOFDAY"}) {
    EXPECT_EQ(Pfb(n)(9, db.p(), nullptr, nullptr, nullptr), 1u) << n;
    EXPECT_EQ(Pfb(n)(3, db.p(), nullptr, nullptr, nullptr), 0u) << n;
    EXPECT_EQ(Pfb(n)(6, db.p(), nullptr, nullptr, nullptr), 0u) << n;
  }
  // The answer 2 to command 3 matches the two instance bytes that the counter test hands to CTU
  // and CTD.
  for (const char* n : {"CTU", "CTD", "R_CTU", "R_CTD"}) EXPECT_EQ(Pfb(n)(3, db.p(), nullptr, nullptr, nullptr), 2u) << n;
}

TEST_F(PfbOps, SortOrdersByTypeWithSintAsBytes) {
  // SINT in B1..B3, INT in W1..W3, DINT in D1..D3.
  const i8 s[] = {3, -1, 2};
  for (int k = 0; k < 3; ++k) {
    db.B(1 + k, static_cast<u8>(s[k]));
    db.W(1 + k, static_cast<u16>(s[k]));
    db.D(1 + k, s[k]);
  }
  // SINT is compared as unsigned bytes: -1 is 0xFF and sorts last, so {3, -1, 2} becomes {2, 3,
  // -1}. The INT sort below honours the sign and puts -1 first.
  Run("ARSORT", {T5C_SINT, 1, 3, 10});
  EXPECT_EQ(db.B(10), 1);
  EXPECT_EQ(static_cast<i8>(db.B(1)), 2);
  EXPECT_EQ(static_cast<i8>(db.B(2)), 3);
  EXPECT_EQ(static_cast<i8>(db.B(3)), -1);
  Run("ARSORT", {T5C_INT, 1, 3, 10});
  EXPECT_EQ(static_cast<i16>(db.W(1)), -1);
  EXPECT_EQ(static_cast<i16>(db.W(3)), 3);
  Run("ARSORT", {T5C_UINT, 1, 3, 10});  // 0xFFFF is the largest UINT
  EXPECT_EQ(db.W(3), 0xFFFF);
  // Cleared first, since the earlier sorts left 1 here and the next check must see a value written
  // by its own call.
  db.B(10, 0);
  Run("ARSORT", {T5C_DINT, 1, 1, 10});  // one element: TRUE and unchanged
  EXPECT_EQ(db.B(10), 1);
  EXPECT_EQ(db.D(1), 3);
  // D39 with 5 elements would reach D43, but the table has 40 DINTs. B10 still holds 1 from the
  // call before, so the 0 was written by this one.
  Run("ARSORT", {T5C_DINT, 39, 5, 10});  // runs past the table: absent
  EXPECT_EQ(db.B(10), 0);
}

TEST_F(PfbOps, MinMaxFindCount) {
  // NaN compares false with every number, so it must neither become the extreme nor hide the
  // values after it: the minimum is still -1 and the maximum 7.
  const float v[] = {2.5f, NAN, -1.0f, 7.0f};
  for (int k = 0; k < 4; ++k) db.F(1 + k, v[k]);
  Run("ARMIN", {T5C_REAL, 1, 4, 10});
  EXPECT_FLOAT_EQ(db.F(10), -1.0f);
  Run("ARMAX", {T5C_REAL, 1, 4, 10});
  EXPECT_FLOAT_EQ(db.F(10), 7.0f);
  // LREAL 0.0 and -0.0 count as equal; LINT -1 is found.
  db.LF(1, 0.0);
  db.LF(2, -0.0);
  db.LF(3, 1.0);
  db.LF(10, 0.0);
  db.D(20, 0);
  Run("ARCOUNT", {T5C_LREAL, 1, 3, 10, 20, 21});
  EXPECT_EQ(db.D(21), 2);
  db.L(5, static_cast<u64>(-1));
  db.L(11, static_cast<u64>(-1));
  // The array starts at L3, so the -1 in L5 is its third element and the answer is 2: positions
  // count from 0 within the array, not from the table start.
  Run("ARFIND", {T5C_LINT, 3, 3, 11, 20, 21});
  EXPECT_EQ(db.D(21), 2);
  // DINT {5, 5, 5}: start 2 finds 2, start 3 (= count) finds nothing, a negative start nothing.
  for (int k = 0; k < 3; ++k) db.D(1 + k, 5);
  db.D(10, 5);
  for (auto [start, want] : {std::pair{2, 2}, {3, -1}, {-1, -1}, {0, 0}}) {
    db.D(20, start);
    Run("ARFIND", {T5C_DINT, 1, 3, 10, 20, 21});
    EXPECT_EQ(db.D(21), want) << start;
  }
  // Counting from start 1 skips the first of the three fives and gives 2.
  db.D(20, 1);
  Run("ARCOUNT", {T5C_DINT, 1, 3, 10, 20, 21});
  EXPECT_EQ(db.D(21), 2);
}

TEST_F(PfbOps, StringArraysFillSortAndExtremes) {
  // Index follows declaration order: 1 to 3 form the array, 4 is the fill value and 5 the result.
  // The array strings hold 4 characters, so filling with "ABCDEFG" leaves "ABCD" in each.
  LibDB sdb(Assemble("app S\nvar A1 STRING cap 4\nvar A2 STRING cap 4\nvar A3 STRING cap 4\nvar V STRING cap 10\n"
                     "var R STRING cap 10\nvar Ok BOOL\ntask Main P\nprogram P\nend\n"));
  ASSERT_EQ(sdb.result, 0u);
  T5VMStr_AscForceC(sdb.p(), 4, "ABCDEFG");
  std::vector<u16> ops{T5C_STRING, 1, 3, 4, 0};
  Pfb("ARFILL")(0, sdb.p(), nullptr, nullptr, ops.data());
  for (u32 k = 1; k <= 3; ++k) EXPECT_STREQ(T5VMStr_GetText(sdb.p(), k), "ABCD");
  T5VMStr_AscForceC(sdb.p(), 1, "b");
  T5VMStr_AscForceC(sdb.p(), 2, "");
  T5VMStr_AscForceC(sdb.p(), 3, "ab");
  ops = {T5C_STRING, 1, 3, 0};
  Pfb("ARSORT")(0, sdb.p(), nullptr, nullptr, ops.data());
  EXPECT_STREQ(T5VMStr_GetText(sdb.p(), 1), "");
  EXPECT_STREQ(T5VMStr_GetText(sdb.p(), 2), "ab");
  EXPECT_STREQ(T5VMStr_GetText(sdb.p(), 3), "b");
  ops = {T5C_STRING, 1, 3, 5};
  Pfb("ARMAX")(0, sdb.p(), nullptr, nullptr, ops.data());
  EXPECT_STREQ(T5VMStr_GetText(sdb.p(), 5), "b");
  // With a count of 0 the answer is the first element, not a fixed empty string: A1 is "" after
  // the sort, so "" replaces the earlier "b".
  ops = {T5C_STRING, 1, 0, 5};
  Pfb("ARMAX")(0, sdb.p(), nullptr, nullptr, ops.data());
  EXPECT_STREQ(T5VMStr_GetText(sdb.p(), 5), "");
  // ops still carries the count of 0, so ARMIN now returns the new first element, "zz".
  T5VMStr_AscForceC(sdb.p(), 1, "zz");
  Pfb("ARMIN")(0, sdb.p(), nullptr, nullptr, ops.data());
  EXPECT_STREQ(T5VMStr_GetText(sdb.p(), 5), "zz");
}

TEST_F(PfbOps, BitsOfAnIntArray) {
  // W1..W2 an INT array of 2; size W10 bytes, bit W11, result B1.
  db.W(10, 4);
  // Bits are numbered from 1: 17 - 1 = 16 is bit 0 of the second word, hence W2 = 1. The size of 4
  // bytes allows bits 1 to 32.
  db.W(11, 17);
  Run("BITSET", {1, 2, 10, 11, 1});
  EXPECT_EQ(db.B(1), 1);
  EXPECT_EQ(db.W(2), 1);
  Run("BITTEST", {1, 2, 10, 11, 1});
  EXPECT_EQ(db.B(1), 1);
  Run("BITCLEAR", {1, 2, 10, 11, 1});
  EXPECT_EQ(db.W(2), 0);
  db.W(11, 33);  // beyond size x 8
  Run("BITSET", {1, 2, 10, 11, 1});
  EXPECT_EQ(db.B(1), 0);
  db.W(10, 8);  // within the size, but the word lies beyond the 2 elements
  Run("BITSET", {1, 2, 10, 11, 1});
  EXPECT_EQ(db.B(1), 0);
  EXPECT_EQ(db.W(3), 0);
}

TEST_F(PfbOps, MasksShiftsAndArithmetic) {
  // SHR on signed types keeps the sign bit but fills zeros below it: 0x80000000 by 4 gives
  // 0x88000000, not 0xF8000000. A shift by 32 clears the value while 0x104 acts as 4, so shift
  // counts are not taken modulo 32; rotations are, and ROR by 33 turns once. MOD keeps the sign of
  // the dividend and gives 0 for a zero divisor and for INT_MIN by -1. The BOOL row of XOR_MASK
  // expects 1 for two ones, where a bitwise exclusive-or would give 0.
  struct { const char* name; u16 type; i64 a, b, out; } cases[] = {
      {"AND_MASK", T5C_DINT, 0xF0F0, 0xFF00, 0xF000}, {"XOR_MASK", T5C_INT, 0x0F0F, 0x00FF, 0x0FF0},
      {"AND_MASK", T5C_BOOL, 1, 1, 1}, {"OR_MASK", T5C_BOOL, 0, 1, 1}, {"XOR_MASK", T5C_BOOL, 1, 1, 1},
      {"SHL", T5C_DINT, 1, 32, 0}, {"SHL", T5C_DINT, 1, 4, 16}, {"SHL", T5C_DINT, 1, 0x104, 16},
      {"SHR", T5C_DINT, INT_MIN, 4, static_cast<i32>(0x88000000u)}, {"SHR", T5C_DINT, 0x100, 4, 0x10},
      {"SHR", T5C_INT, 0x8000, 1, static_cast<i16>(0xC000)}, {"ROL", T5C_INT, 0x8001, 1, 3},
      {"ROR", T5C_DINT, 1, 33, INT_MIN}, {"MOD", T5C_DINT, -7, 2, -1}, {"MOD", T5C_DINT, -7, 0, 0},
      {"MOD", T5C_DINT, INT_MIN, -1, 0}, {"MOD", T5C_INT, 7, 3, 1},
  };
  for (auto& c : cases) {
    const bool b8 = c.type == T5C_BOOL;
    auto set = [&](u32 i, i64 v) {
      if (b8) db.B(i, static_cast<u8>(v));
      else if (c.type == T5C_INT) db.W(i, static_cast<u16>(v));
      else db.D(i, static_cast<i32>(v));
    };
    // INT results are sign-extended, so 0xC000 is compared as a negative number, the same way the
    // table stores it.
    auto get = [&](u32 i) -> i64 {
      if (b8) return db.B(i);
      if (c.type == T5C_INT) return static_cast<i16>(db.W(i));
      return db.D(i);
    };
    set(1, c.a);
    set(2, c.b);
    Run(c.name, {c.type, 1, 2, 3});
    EXPECT_EQ(get(3), c.out) << c.name << " " << c.a << " " << c.b;
  }
  // The bit is added to the options already set and stays for the rest of the test. INT_MIN by 4
  // now loses its sign bit and gives 0x08000000.
  db.SetOptions(db.Options() | 0x200);  // unsigned shift: zeros come in
  db.D(1, INT_MIN);
  db.D(2, 4);
  Run("SHR", {T5C_DINT, 1, 2, 3});
  EXPECT_EQ(db.D(3), 0x08000000);
  db.D(1, -5);
  Run("ABS", {T5C_DINT, 1, 3});
  EXPECT_EQ(db.D(3), 5);
  db.F(1, -2.5f);
  Run("ABS", {T5C_REAL, 1, 3});
  EXPECT_FLOAT_EQ(db.F(3), 2.5f);
  db.D(1, 17);
  // Integer roots are cut to the whole number, 17 giving 4, and a negative input gives 0.
  Run("SQRT", {T5C_DINT, 1, 3});
  EXPECT_EQ(db.D(3), 4);
  db.D(1, -4);
  Run("SQRT", {T5C_DINT, 1, 3});
  EXPECT_EQ(db.D(3), 0);
  Str(1, "a");
  Str(2, "b");
  db.B(1, 1);
  // The selector B1 is 1 and picks the second input string; 0 would stand for the first.
  Run("SEL", {T5C_STRING, 1, 1, 2, 3});
  EXPECT_EQ(Str(3), "b");
}

TEST_F(PfbOps, LimitOnRealsMovesByOne) {
  db.F(1, 0);
  db.F(3, 10);
  // With limits 0 and 10 the accepted range is ]-1, 11[, both ends excluded: 10.5 and -0.5 pass,
  // 11 and -1 do not.
  for (auto [x, want] : {std::pair{10.5f, 1}, {11.0f, 0}, {-0.5f, 1}, {-1.0f, 0}}) {
    db.F(2, x);
    Run("LIM", {T5C_REAL, 1, 2, 3, 1});
    EXPECT_EQ(db.B(1), want) << x;
  }
  db.D(1, 10);  // A > B: outside ]5, 10[
  db.D(3, 5);
  // With the limits reversed, 11 and 4 lie outside and give 1, while 7 and the limit 10 itself
  // give 0.
  for (auto [x, want] : {std::pair{11, 1}, {4, 1}, {7, 0}, {10, 0}}) {
    db.D(2, x);
    Run("LIM", {T5C_DINT, 1, 2, 3, 1});
    EXPECT_EQ(db.B(1), want) << x;
  }
}

// An operand past the end of its table reads 0, as for the integer types; it used
// to be read through a null pointer, which stopped the controller.
TEST_F(PfbOps, RealOperandsOutsideTheirTableReadZero) {
  // Far beyond the 40 REAL and 16 LREAL places. The outputs are set to 7 beforehand, so a 0 shows
  // that the block really wrote its result.
  constexpr u16 kPast = 0xFFFF;
  for (u16 type : {T5C_REAL, T5C_LREAL}) {
    auto set = [&](u32 i, double v) {
      if (type == T5C_REAL) db.F(i, static_cast<float>(v));
      else db.LF(i, v);
    };
    auto get = [&](u32 i) { return type == T5C_REAL ? static_cast<double>(db.F(i)) : db.LF(i); };
    set(3, 7);
    Run("SQRT", {type, kPast, 3});
    EXPECT_EQ(get(3), 0.0) << type;
    set(1, 5);
    set(3, 7);
    // The missing divisor reads 0, and the result is then 0 rather than the NaN a floating
    // remainder by zero would give.
    Run("MOD", {type, 1, kPast, 3});
    EXPECT_EQ(get(3), 0.0) << type;
    set(2, 0.5);
    db.B(1, 0);
    Run("LIM", {type, kPast, 2, kPast, 1});  // inside ]-1, 1[
    EXPECT_EQ(db.B(1), 1) << type;
  }
}

TEST_F(PfbOps, CountersCountEachExecution) {
  u8 inst[2] = {};
  db.B(1, 1);  // CU
  db.W(1, 3);  // PV
  // CU stays at 1 throughout, yes the count reaches 3: each execution counts, not each rising
  // edge.
  for (int k = 0; k < 3; ++k) Run("CTU", {1, 2, 1, 3, 2}, inst);
  EXPECT_EQ(db.W(2), 3);
  EXPECT_EQ(db.B(3), 1);
  // The count is kept low byte first, so FE 7F is 0x7FFE. Four more executions go to 32767, then
  // wrap to -32768, and the last two leave it there.
  inst[0] = 0xFE;  // 32766
  inst[1] = 0x7F;
  for (int k = 0; k < 4; ++k) Run("CTU", {1, 2, 1, 3, 2}, inst);
  EXPECT_EQ(static_cast<i16>(db.W(2)), -32768);  // and stays there
  u8 d[2] = {};
  db.B(2, 1);  // LD
  // CD is 1 as well, but the load wins: the count is the full preset 3, not 2. Three executions
  // without LD then bring it to 0 and set Q.
  Run("CTD", {1, 2, 1, 3, 2}, d);
  EXPECT_EQ(db.W(2), 3);
  db.B(2, 0);
  for (int k = 0; k < 3; ++k) Run("CTD", {1, 2, 1, 3, 2}, d);
  EXPECT_EQ(db.W(2), 0);
  EXPECT_EQ(db.B(3), 1);
  // R_CTU on W5..W6 {preset 2, count}.
  db.W(5, 2);
  db.W(6, 0);
  // No instance is passed: the running count lives in W6 beside its preset, and two executions
  // bring it to 2.
  Run("R_CTU", {1, 4, 5, 2, 3, 7});
  Run("R_CTU", {1, 4, 5, 2, 3, 7});
  EXPECT_EQ(db.W(7), 2);
  EXPECT_EQ(db.B(3), 1);
  db.W(6, 9);
  Run("R_CTU", {1, 4, 15, 2, 3, 7});  // past the table: nothing
  EXPECT_EQ(db.W(6), 9);
}

TEST_F(PfbOps, ScalingAndAngles) {
  const u16 v[] = {50, 0, 100, 0, 1000};
  for (int k = 0; k < 5; ++k) db.W(1 + k, v[k]);
  // (50 - 0) * (1000 - 0) / (100 - 0) + 0 = 500. The product 50000 exceeds an INT, so it has to be
  // formed in a wider type; with the zero span below, it is the result that wraps to 16 bits.
  Run("SCALEINT", {1, 2, 3, 4, 5, 6});
  EXPECT_EQ(db.W(6), 500);
  db.W(3, 0);  // zero span divides by 1
  Run("SCALEINT", {1, 2, 3, 4, 5, 6});
  EXPECT_EQ(static_cast<i16>(db.W(6)), static_cast<i16>(1000 * 50));
  db.F(1, 180.0f);
  Run("DEGTORAD", {1, 2});
  EXPECT_FLOAT_EQ(db.F(2), static_cast<float>(180.0 * 6.2831853 / 360.0));
}

TEST_F(PfbOps, MovesStayInsideTheirArrays) {
  // FILL of a DINT array D1..D3 with 1: 65537 each; a count of 10 stops at 3.
  db.W(1, 1);
  db.W(2, 10);
  db.D(4, 99);
  // The INT value 1 fills both 16-bit halves of each DINT: 0x00010001 is 65537. D4 is a guard just
  // past the array.
  Run("FILL", {T5C_DINT, 1, 1, 3, 2});
  for (int k = 1; k <= 3; ++k) EXPECT_EQ(db.D(k), 65537);
  EXPECT_EQ(db.D(4), 99);
  // MVB within one array, overlapping: D1..D5 = 1..5, move 4 from D1 to D2 (declared 4 each).
  for (int k = 1; k <= 5; ++k) db.D(k, k);
  db.W(3, 100);
  // The request for 100 is cut to the declared 4. Source and target overlap, so a plain copy from
  // the front would spread the 1 into D5; D5 = 4 shows that the old values were moved.
  Run("MVB", {T5C_DINT, 1, 4, 2, 4, 3});
  EXPECT_EQ(db.D(2), 1);
  EXPECT_EQ(db.D(5), 4);
  EXPECT_EQ(db.D(6), 0);
  // MULTISHIFT toward the end by 2 in D1..D5, fill D10 = -1, out D11.
  for (int k = 1; k <= 5; ++k) db.D(k, k);
  db.W(4, 2);
  db.D(20, 5);
  db.B(1, 1);
  db.D(10, -1);
  // Shifting by 2 pushes out 5, then 4, and D11 keeps the last one to leave. The reverse call then
  // pushes out the two -1 fills and brings 1 back to the front.
  Run("MULTISHIFT", {T5C_DINT, 4, 1, 5, 20, 1, 10, 11});
  EXPECT_EQ(db.D(11), 4);
  const i32 want[] = {-1, -1, 1, 2, 3};
  for (int k = 0; k < 5; ++k) EXPECT_EQ(db.D(1 + k), want[k]);
  db.B(1, 0);
  Run("MULTISHIFT", {T5C_DINT, 4, 1, 5, 20, 1, 10, 11});
  EXPECT_EQ(db.D(11), -1);
  EXPECT_EQ(db.D(1), 1);
  // MULTIROT with a length of 1000 on a 5-element array: only the 5 rotate.
  for (int k = 1; k <= 6; ++k) db.D(k, k);
  db.W(4, 1);
  db.D(20, 1000);
  Run("MULTIROT", {T5C_DINT, 4, 1, 5, 20, 1});
  const i32 rot[] = {2, 3, 4, 5, 1, 6};  // direction FALSE: element 0 to the end
  for (int k = 0; k < 6; ++k) EXPECT_EQ(db.D(1 + k), rot[k]);
  db.B(1, 1);  // TRUE: the last to the front, twice
  db.W(4, 2);
  // Starts from the rotated 2 3 4 5 1: one turn gives 1 2 3 4 5, the second 5 1 2 3 4. D6 lies
  // past the array and keeps its 6.
  Run("MULTIROT", {T5C_DINT, 4, 1, 5, 20, 1});
  const i32 back[] = {5, 1, 2, 3, 4, 6};
  for (int k = 0; k < 6; ++k) EXPECT_EQ(db.D(1 + k), back[k]);
}

TEST_F(PfbOps, CalendarTestsFollowTheClockRegisters) {
  // The schedule reads the clock fields of the system registers; a 0 mask never matches.
  db.W(1, 0);
  // A mask without any bit gives 0 on every date, so this check does not depend on when the test
  // runs.
  Run("DAYSOFWEEK", {1, 1});
  EXPECT_EQ(db.B(1), 0);
  db.W(1, 0x7F);
  db.B(1, 0);
  Run("DAYSOFWEEK", {1, 1});
  db.D(1, static_cast<i32>(0x80000000u));  // bit 31: never
  Run("DAYSOFMONTH", {1, 2});
  EXPECT_EQ(db.B(2), 0);
}

// Character arrays B1.. (count 8) and B20.. (count 8).
TEST_F(PfbOps, NumberFormatting) {
  // Decimals only place a point in the digits: 123 with 2 becomes 1.23, padded to "001.23".
  // Without the zero flag, "0.005" is not padded to its width of 6, and at width 4 it drops the
  // leading zero and still fits. A number that is too long keeps its first digits and reports 0.
  // Zero padding goes in front of the sign, as in "00-42".
  struct { const char* name; i32 value; i16 decimals, width; u8 zero; const char* text; u8 fits; } cases[] = {
      {"INTTOASCII", 123, 2, 6, 1, "001.23", 1},
      {"INTTOASCII", 5, 3, 6, 0, "0.005", 1},
      {"INTTOASCII", 12345, 0, 4, 0, "1234", 0},
      {"INTTOASCII", 5, 3, 4, 0, ".005", 1},
      {"DINTTOASCII", 1234567, 0, 7, 0, "1234567", 1},
      {"DINTTOASCII", -42, 0, 5, 1, "00-42", 1},
  };
  for (auto& c : cases) {
    // The 0x55 filler covers the 8 array bytes and B9 behind them, so old text cannot pass as a
    // result and a write past the end shows up.
    for (u32 k = 1; k <= 9; ++k) db.B(k, 0x55);
    if (c.name[0] == 'I') db.W(1, static_cast<u16>(c.value));
    else db.D(1, c.value);
    db.W(2, static_cast<u16>(c.decimals));
    db.W(3, static_cast<u16>(c.width));
    db.B(30, c.zero);
    Run(c.name, {1, 1, 8, 2, 3, 30, 31});
    EXPECT_EQ(Bytes(1, 8), c.text) << c.name << " " << c.value;
    EXPECT_EQ(db.B(31), c.fits) << c.name << " " << c.value;
    EXPECT_EQ(db.B(9), 0x55);  // never past the array
  }
}

TEST_F(PfbOps, RealFormattingIsBoundedWhateverTheValue) {
  for (u32 k = 1; k <= 9; ++k) db.B(k, 0x55);
  // 1e38 has 39 digits before the point, far more than the 8 bytes available, so the call must
  // report 0 and leave B9 alone.
  db.F(1, 1e38f);
  db.W(2, 30);
  db.W(3, 30);
  db.B(30, 0);
  Run("REALTOASCII", {1, 1, 8, 2, 3, 30, 31});
  EXPECT_EQ(db.B(31), 0);
  EXPECT_EQ(db.B(9), 0x55);
  db.F(1, 2.5f);
  db.W(2, 2);
  db.W(3, 6);
  Run("REALTOASCII", {1, 1, 8, 2, 3, 30, 31});
  EXPECT_EQ(Bytes(1, 8), "  2.50");
  db.B(30, 1);
  Run("REALTOASCII", {1, 1, 8, 2, 3, 30, 31});
  EXPECT_EQ(Bytes(1, 8), "002.50");
  db.W(3, static_cast<u16>(-5));  // a negative width is none
  db.W(2, 2000);
  Run("REALTOASCII", {1, 1, 8, 2, 3, 30, 31});
  EXPECT_EQ(db.B(9), 0x55);
}

TEST_F(PfbOps, ParsingAndComparingCharacterArrays) {
  SetBytes(1, "70000");
  Run("ASCIITOINT", {1, 8, 1});
  // The number wraps to 16 bits: 70000 - 65536 = 4464. The DINT version below keeps it whole.
  EXPECT_EQ(db.W(1), 4464);
  Run("ASCIITODINT", {1, 8, 1});
  EXPECT_EQ(db.D(1), 70000);
  SetBytes(1, "2.5e1");
  Run("ASCIITOREAL", {1, 8, 1});
  EXPECT_FLOAT_EQ(db.F(1), 25.0f);
  // An array without a zero is read up to its count only.
  for (u32 k = 1; k <= 8; ++k) db.B(k, '7');
  // Were this ninth byte read too, the number would be 777777779.
  db.B(9, '9');
  Run("ASCIITODINT", {1, 8, 1});
  EXPECT_EQ(db.D(1), 77777777);
  Run("STRINGLENA", {1, 8, 1});
  EXPECT_EQ(db.W(1), 8);
  SetBytes(1, "AB");
  Str(1, "ABC");
  // An equal beginning is not enough: "AB" against "ABC" gives 0.
  Run("CMPSTRINGCONST", {1, 8, 1, 20});
  EXPECT_EQ(db.B(20), 0);
  Str(1, "AB");
  Run("CMPSTRINGCONST", {1, 8, 1, 20});
  EXPECT_EQ(db.B(20), 1);
  SetBytes(10, "AB");
  db.W(1, 2);
  Run("CMPSTRINGVAR", {1, 8, 10, 8, 1, 20});
  EXPECT_EQ(db.B(20), 1);
  // A length beyond the 8 elements gives 0 even though both texts match; it is not cut to fit.
  db.W(1, 9);  // longer than the arrays
  Run("CMPSTRINGVAR", {1, 8, 10, 8, 1, 20});
  EXPECT_EQ(db.B(20), 0);
  Str(1, "hello world");
  for (u32 k = 1; k <= 6; ++k) db.B(k, 0);
  // The text is cut to the 4 elements and the flag is still 1. The zeros written to B1 to B6
  // beforehand end the text after "hell" and would reveal a fifth character.
  Run("SETSTRING", {1, 1, 4, 20});
  EXPECT_EQ(db.B(20), 1);
  EXPECT_EQ(Bytes(1, 6), "hell");
}

TEST_F(PfbOps, StringBlocksTakePositionsAsCharactersBefore) {
  Str(1, "ABCDEF");
  Str(2, "xy");
  db.D(1, 2);  // position
  db.D(2, 3);  // n
  // Position 2 means two characters come before, so the piece starts at C. STRINGMID and
  // STRINGREPLACE take the length before the position, DELETECHARS the position first.
  Run("STRINGMID", {1, 2, 1, 3});
  EXPECT_EQ(Str(3), "CDE");
  Run("DELETECHARS", {1, 1, 2, 3});
  EXPECT_EQ(Str(3), "ABF");
  Run("INSERTCHARS", {1, 2, 1, 3});
  EXPECT_EQ(Str(3), "ABxyCDEF");
  Run("STRINGREPLACE", {1, 2, 2, 1, 3});
  EXPECT_EQ(Str(3), "ABxyF");
  Run("STRINGLEFT", {1, 2, 3});
  EXPECT_EQ(Str(3), "ABC");
  Run("STRINGRIGHT", {1, 2, 3});
  EXPECT_EQ(Str(3), "DEF");
  Run("STRINGCONCAT", {1, 2, 3});
  EXPECT_EQ(Str(3), "ABCDEFxy");
  // The found position counts from 1, unlike the position inputs: "xy" follows six characters and
  // gives 7.
  Run("STRINGFIND", {3, 2, 5});
  EXPECT_EQ(db.D(5), 7);
  Run("CHARASCIICODE", {1, 1, 5});
  EXPECT_EQ(db.D(5), 'C');
  Str(4, "123456789");
  // 0x4B37 is the well-known check value of the Modbus CRC-16 for the text "123456789".
  Run("CRC16", {4, 5});
  EXPECT_EQ(db.D(5), 0x4B37);
  db.D(6, 0x1F);
  Run("HEXTOASCII", {6, 3});
  EXPECT_EQ(Str(3), "1F");
  // Reads back the string HEXTOASCII just wrote, so the pair is checked as a round trip.
  Run("ASCIITOHEX", {3, 5});
  EXPECT_EQ(db.D(5), 0x1F);
  Run("STRINGLEN", {1, 1});
  EXPECT_EQ(db.W(1), 6);
  // Arrays and strings.
  SetBytes(1, "hey");
  db.D(7, 99);
  // The requested length of 99 is limited to the array's 3 elements, and D8 reports the number
  // taken.
  Run("UARRAYTOSTRING", {1, 3, 3, 7, 8});
  EXPECT_EQ(Str(3), "hey");
  EXPECT_EQ(db.D(8), 3);
  Run("STRINGTOUARRAY", {1, 10, 4, 8});
  // Only 4 of the 6 characters fit, and D8 reports 4. The array has no room for a closing zero, so
  // the check reads exactly 4 bytes.
  EXPECT_EQ(db.D(8), 4);
  EXPECT_EQ(Bytes(10, 4), "ABCD");
}

}  // namespace
