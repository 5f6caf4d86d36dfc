// The TIC interpreter: one table per instruction family, programs from the builder.
#include <gtest/gtest.h>

#include "iec/runtime/t5tools.h"
#include "iec/runtime/t5vmfbl.h"
#include "iec/runtime/t5vmtic.h"
#include "iec/runtime/t5vmtmr.h"
#include "tic_fixture.h"

namespace {

// One instruction on two sources: R = A op B (or R = op A), one cycle.
struct Arith {
  const char* type;  // type of A and B
  const char* a;
  const char* b;
  u16 op;
  const char* rtype;  // type of R
  const char* expect;
  u16 log;  // expected log code (0: none), argument the divisor
  // Unary rows leave B out of the instruction, yet B is still declared, so every row can use the
  // same program text.
  bool unary = false;
};

// Turns a row into a program with one instruction. An empty value leaves out the initialiser, so
// such a variable keeps its default. The row with 7, 5 and opcode 8 becomes "op 8 R A B" with A =
// 7 and B = 5.
std::string ArithApp(const Arith& r) {
  auto init = [&](const char* v) { return std::string(v[0] ? std::string(" = ") + v : ""); };
  std::string t = "app T\nvar A " + std::string(r.type) + init(r.a) + "\nvar B " + r.type + init(r.b) + "\nvar R " +
                  r.rtype + "\nprogram P\n  op " + std::to_string(r.op) + " R A" + (r.unary ? "" : " B") + "\nend\n";
  return t;
}

void RunArith(const Arith* rows, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const Arith& r = rows[i];
    // A new machine per row keeps the log and the variables of one row out of the next.
    TicVm vm(ArithApp(r));
    ASSERT_EQ(vm.Cycle(), 0u);
    EXPECT_EQ(vm.Val("R"), r.expect) << "opcode " << r.op << " " << r.a << " " << r.b;
    const auto log = vm.Log();
    if (r.log) {
      ASSERT_EQ(log.size(), 1u) << "opcode " << r.op;
      EXPECT_EQ(log[0].first, r.log);
      // The log argument names the divisor by its variable index, so the entry points to B and not
      // to the result.
      EXPECT_EQ(log[0].second, vm.Index("B"));
    } else {
      EXPECT_TRUE(log.empty()) << "opcode " << r.op;
    }
    // Division by zero goes on: the program ran to its end and the VM still runs.
    EXPECT_FALSE(vm.Stopped()) << "opcode " << r.op;
  }
}

TEST(TicArith, ThirtyTwoBitIntegers) {
  // Overflow wraps: 2147483647 + 1 gives -2147483648, and 65536 * 65536 gives 0. Division cuts
  // towards zero, so -7 / 2 is -3. A zero divisor yields 2147483647 with entry 12, for UDINT as
  // well. The smallest value divided by -1 has to wrap too, as the plain machine division would
  // trap on some processors. Opcodes 19 and 498 compare the same bits of -1 as signed and as
  // unsigned.
  const Arith rows[] = {
      {"DINT", "7", "5", 8, "DINT", "12", 0},
      {"DINT", "2147483647", "1", 8, "DINT", "-2147483648", 0},
      {"DINT", "7", "5", 12, "DINT", "2", 0},
      {"DINT", "7", "-3", 4, "DINT", "-21", 0},
      {"DINT", "7", "2", 6, "DINT", "3", 0},
      {"DINT", "-7", "2", 6, "DINT", "-3", 0},
      {"DINT", "7", "0", 6, "DINT", "2147483647", 12},
      {"DINT", "-2147483648", "-1", 6, "DINT", "-2147483648", 0},
      {"DINT", "5", "", 1, "DINT", "-5", 0, true},
      {"DINT", "-2147483648", "", 1, "DINT", "-2147483648", 0, true},
      {"DINT", "-1", "1", 19, "BOOL", "0", 0},
      {"DINT", "1", "1", 27, "BOOL", "1", 0},
      {"DINT", "1", "1", 31, "BOOL", "1", 0},
      {"DINT", "1", "2", 36, "BOOL", "1", 0},
      {"UDINT", "4294967295", "1", 498, "BOOL", "1", 0},
      {"UDINT", "1", "1", 499, "BOOL", "1", 0},
      {"UDINT", "4294967295", "2", 501, "UDINT", "2147483647", 0},
      {"UDINT", "9", "0", 501, "UDINT", "2147483647", 12},
      {"UDINT", "65536", "65536", 500, "UDINT", "0", 0},
      // Guarded twins of the same operations store when nothing is locked.
      {"DINT", "7", "5", 117, "DINT", "12", 0},
      {"DINT", "7", "0", 115, "DINT", "2147483647", 12},
      {"DINT", "6", "2", 126, "BOOL", "1", 0},
  };
  RunArith(rows, std::size(rows));
}

TEST(TicArith, Reals) {
  // Division by zero gives a large finite number instead of infinity: 1e+37 for REAL with entry 12
  // and 1e+307 for LREAL with entry 18, even for 0 / 0. The LREAL sum 0.1 + 0.2 compares equal to
  // "0.3" because Val prints six significant digits.
  const Arith rows[] = {
      {"REAL", "1.5", "2.25", 9, "REAL", "3.75", 0},
      {"REAL", "1.5", "2.25", 13, "REAL", "-0.75", 0},
      {"REAL", "1.5", "4", 5, "REAL", "6", 0},
      {"REAL", "1", "4", 7, "REAL", "0.25", 0},
      {"REAL", "1", "0", 7, "REAL", "1e+37", 12},
      {"REAL", "2.5", "", 2, "REAL", "-2.5", 0, true},
      {"REAL", "2.5", "1", 20, "BOOL", "1", 0},
      {"REAL", "1", "1", 28, "BOOL", "1", 0},
      {"REAL", "1", "1.5", 32, "BOOL", "0", 0},
      {"REAL", "1", "1.5", 37, "BOOL", "1", 0},
      {"LREAL", "0.1", "0.2", 327, "LREAL", "0.3", 0},
      {"LREAL", "0.5", "0.25", 329, "LREAL", "0.25", 0},
      {"LREAL", "3", "0.5", 323, "LREAL", "1.5", 0},
      {"LREAL", "1", "8", 325, "LREAL", "0.125", 0},
      {"LREAL", "0", "0", 325, "LREAL", "1e+307", 18},
      {"LREAL", "2", "", 321, "LREAL", "-2", 0, true},
      {"LREAL", "2", "1", 333, "BOOL", "1", 0},
      {"LREAL", "1", "2", 337, "BOOL", "0", 0},
      {"LREAL", "2", "2", 339, "BOOL", "1", 0},
      {"LREAL", "2", "2", 341, "BOOL", "0", 0},
  };
  RunArith(rows, std::size(rows));
}

TEST(TicArith, SixtyFourBitIntegers) {
  // The same wrapping and cutting rules hold at 64 bits: 4294967296 squared is 2 to the power 64
  // and leaves 0. The zero divisor is logged as 18 for LINT but as 12 for ULINT, and each gives
  // the largest value of its own type.
  const Arith rows[] = {
      {"LINT", "9000000000", "1", 295, "LINT", "9000000001", 0},
      {"LINT", "5", "7", 297, "LINT", "-2", 0},
      {"LINT", "3000000000", "3", 291, "LINT", "9000000000", 0},
      {"LINT", "-9", "2", 293, "LINT", "-4", 0},
      {"LINT", "1", "0", 293, "LINT", "9223372036854775807", 18},
      {"LINT", "-9223372036854775808", "-1", 293, "LINT", "-9223372036854775808", 0},
      {"LINT", "-9223372036854775808", "", 289, "LINT", "-9223372036854775808", 0, true},
      {"LINT", "-1", "1", 301, "BOOL", "0", 0},
      {"LINT", "1", "1", 305, "BOOL", "1", 0},
      {"LINT", "1", "1", 307, "BOOL", "1", 0},
      {"LINT", "1", "1", 309, "BOOL", "0", 0},
      {"ULINT", "18446744073709551615", "1", 556, "BOOL", "1", 0},
      {"ULINT", "2", "2", 557, "BOOL", "1", 0},
      {"ULINT", "18446744073709551615", "2", 559, "ULINT", "9223372036854775807", 0},
      {"ULINT", "3", "0", 559, "ULINT", "18446744073709551615", 12},
      {"ULINT", "4294967296", "4294967296", 558, "ULINT", "0", 0},
      {"LINT", "4", "3", 290, "LINT", "12", 0},
  };
  RunArith(rows, std::size(rows));
}

TEST(TicArith, SixteenAndEightBitIntegers) {
  // Results are cut to the width of the type: 300 * 300 = 90000 leaves 24464 in 16 bits, 200 + 100
  // leaves 44 in a byte, and 5 - 7 leaves 254. A zero divisor gives the signed maximum even for
  // the unsigned types, 32767 with entry 22 and 127 with entry 21. Opcode 3 is a logical NOT, so 5
  // becomes 0, not the inverted bits.
  const Arith rows[] = {
      {"INT", "300", "-400", 355, "INT", "-100", 0},
      {"INT", "32767", "1", 355, "INT", "-32768", 0},
      {"INT", "3", "5", 357, "INT", "-2", 0},
      {"INT", "300", "300", 351, "INT", "24464", 0},
      {"INT", "-7", "2", 353, "INT", "-3", 0},
      {"INT", "7", "0", 353, "INT", "32767", 22},
      {"INT", "-32768", "-1", 353, "INT", "-32768", 0},
      {"INT", "5", "", 349, "INT", "-5", 0, true},
      {"INT", "-1", "1", 361, "BOOL", "0", 0},
      {"INT", "1", "1", 365, "BOOL", "1", 0},
      {"INT", "1", "1", 367, "BOOL", "1", 0},
      {"INT", "1", "1", 369, "BOOL", "0", 0},
      {"UINT", "65535", "1", 490, "BOOL", "1", 0},
      {"UINT", "65535", "2", 493, "UINT", "32767", 0},
      {"UINT", "1", "0", 493, "UINT", "32767", 22},
      {"UINT", "300", "300", 492, "UINT", "24464", 0},
      {"USINT", "200", "100", 383, "USINT", "44", 0},
      {"USINT", "5", "7", 385, "USINT", "254", 0},
      {"USINT", "16", "17", 379, "USINT", "16", 0},
      {"USINT", "255", "2", 381, "USINT", "127", 0},
      {"USINT", "9", "0", 381, "USINT", "127", 21},
      {"USINT", "1", "", 377, "USINT", "255", 0, true},
      // Bytes compare unsigned: 0xFF > 0x01.
      {"USINT", "255", "1", 389, "BOOL", "1", 0},
      {"USINT", "255", "255", 393, "BOOL", "1", 0},
      {"USINT", "1", "1", 395, "BOOL", "1", 0},
      {"USINT", "1", "1", 397, "BOOL", "0", 0},
      {"USINT", "255", "1", 482, "BOOL", "1", 0},
      {"USINT", "20", "20", 484, "USINT", "144", 0},
      {"USINT", "20", "0", 485, "USINT", "127", 21},
      {"BOOL", "0", "", 3, "BOOL", "1", 0, true},
      {"BOOL", "1", "", 3, "BOOL", "0", 0, true},
      {"USINT", "5", "", 3, "USINT", "0", 0, true},
      {"USINT", "12", "10", 41, "USINT", "14", 0},
      {"USINT", "12", "10", 42, "USINT", "8", 0},
      {"USINT", "12", "10", 43, "USINT", "6", 0},
      {"USINT", "255", "1", 35, "BOOL", "0", 0},
      {"USINT", "255", "1", 40, "BOOL", "1", 0},
  };
  RunArith(rows, std::size(rows));
}

TEST(TicArith, TimesAndStrings) {
  // Adding times wraps at 32 bits, so 4294967295 + 2 is 1, but subtracting stops at zero: 5 - 7 is
  // 0. Times compare as unsigned numbers, and strings by their text.
  const Arith rows[] = {
      {"TIME", "4294967295", "2", 10, "TIME", "1", 0},
      {"TIME", "5", "7", 14, "TIME", "0", 0},
      {"TIME", "7", "5", 14, "TIME", "2", 0},
      {"TIME", "4294967295", "1", 21, "BOOL", "1", 0},
      {"TIME", "5", "5", 29, "BOOL", "1", 0},
      {"TIME", "5", "5", 33, "BOOL", "1", 0},
      {"TIME", "5", "5", 38, "BOOL", "0", 0},
      {"STRING", "\"ab\"", "\"cd\"", 11, "STRING", "abcd", 0},
      {"STRING", "\"b\"", "\"a\"", 22, "BOOL", "1", 0},
      {"STRING", "\"a\"", "\"a\"", 30, "BOOL", "1", 0},
      {"STRING", "\"a\"", "\"a\"", 34, "BOOL", "1", 0},
      {"STRING", "\"a\"", "\"b\"", 39, "BOOL", "1", 0},
  };
  RunArith(rows, std::size(rows));
}

// Copies, bit tests and masked writes: the program text and the expected values.
struct Prog {
  const char* text;
  std::vector<std::pair<const char*, const char*>> expect;
};

// Runs each program on its own machine and then compares the named variables. It also demands an
// empty log and a machine that still runs, so programs meant to fail need a test of their own.
void RunProgs(const std::vector<Prog>& rows, u32 cycles = 1) {
  for (const Prog& r : rows) {
    TicVm vm(std::string("app T\n") + r.text);
    for (u32 c = 0; c < cycles; ++c) vm.Cycle();
    for (auto [name, value] : r.expect) EXPECT_EQ(vm.Val(name), value) << r.text << " " << name;
    EXPECT_TRUE(vm.Log().empty()) << r.text;
    EXPECT_FALSE(vm.Stopped()) << r.text;
  }
}

TEST(TicCopies, EachClassCopiesAndEachImmediateStores) {
  // Immediates that span several words are given with the high word first: 0x1234 0x5678 is
  // 305419896, 1 2 is 65538, and 0 1 0 0 is 4294967296. A byte immediate keeps the low eight bits,
  // so 0x1FF stores 255, and a string is cut to the capacity of its target, so "hello" becomes
  // "hell" in four characters.
  RunProgs({
      {"var A BOOL = 1\nvar R BOOL\nprogram P\n op 44 R A\nend\n", {{"R", "1"}}},
      {"var A DINT = -9\nvar R DINT\nprogram P\n op 45 R A\n op 46 R A\nend\n", {{"R", "-9"}}},
      {"var A TIME = 77\nvar R TIME\nprogram P\n op 47 R A\nend\n", {{"R", "77"}}},
      {"var A STRING = \"xyz\"\nvar R STRING\nprogram P\n op 48 R A\nend\n", {{"R", "xyz"}}},
      {"var A LINT = -5\nvar R LINT\nprogram P\n op 311 R A\nend\n", {{"R", "-5"}}},
      {"var A LREAL = 2.5\nvar R LREAL\nprogram P\n op 343 R A\nend\n", {{"R", "2.5"}}},
      {"var A INT = -3\nvar R INT\nprogram P\n op 371 R A\nend\n", {{"R", "-3"}}},
      {"var A USINT = 200\nvar R USINT\nprogram P\n op 399 R A\nend\n", {{"R", "200"}}},
      {"var R DINT\nprogram P\n op 271 R 0x1234 0x5678\nend\n", {{"R", "305419896"}}},
      {"var R TIME\nprogram P\n op 279 R 1 2\nend\n", {{"R", "65538"}}},
      {"var R INT\nprogram P\n op 267 R -2\nend\n", {{"R", "-2"}}},
      {"var R LINT\nprogram P\n op 316 R 0 1 0 0\nend\n", {{"R", "4294967296"}}},
      {"var R USINT\nprogram P\n op 404 R 0x1FF\nend\n", {{"R", "255"}}},
      {"var R STRING cap 4\nprogram P\n op 408 R \"hello\"\nend\n", {{"R", "hell"}}},
      {"var R BOOL\nvar S BOOL = 1\nprogram P\n op 261 R\n op 262 S\nend\n", {{"R", "1"}, {"S", "0"}}},
  });
}

TEST(TicBits, TestsAndMaskedWrites) {
  // Opcodes 509 to 511 tell whether A and B share a bit: 1 and 2 do not, 6 and 2 do. The first row
  // starts with R = 1 so that the written 0 can be seen. Opcodes 513 to 515 set the mask bits when
  // C is TRUE, 1 with mask 6 giving 7, and clear them when it is FALSE, 7 giving 1.
  RunProgs({
      {"var A USINT = 1\nvar B USINT = 2\nvar R BOOL = 1\nprogram P\n op 509 R A B\nend\n", {{"R", "0"}}},
      {"var A INT = 6\nvar B INT = 2\nvar R BOOL\nprogram P\n op 510 R A B\nend\n", {{"R", "1"}}},
      {"var A DINT = 6\nvar B DINT = 2\nvar R BOOL\nprogram P\n op 511 R A B\nend\n", {{"R", "1"}}},
      {"var D USINT = 1\nvar M USINT = 6\nvar C BOOL = 1\nprogram P\n op 513 D M C\nend\n", {{"D", "7"}}},
      {"var D INT = 7\nvar M INT = 6\nvar C BOOL = 0\nprogram P\n op 514 D M C\nend\n", {{"D", "1"}}},
      {"var D DINT = 1\nvar M DINT = 6\nvar C BOOL = 1\nprogram P\n op 515 D M C\nend\n", {{"D", "7"}}},
  });
}

// Arrays are consecutive variables of one class; I selects the element.
TEST(TicIndexed, ReadsAndWritesWithinTheArray) {
  // The order of the declarations matters: an element is found by adding the index variable to the
  // index of the first element, so A0 with I = 2 reads A2, which is 12.
  const char* arrays =
      "var A0 DINT = 10\nvar A1 DINT = 11\nvar A2 DINT = 12\nvar I DINT = 2\nvar R DINT\n"
      "var B0 USINT = 1\nvar B1 USINT = 2\nvar C USINT\n"
      "var T0 TIME = 5\nvar T1 TIME = 6\nvar U TIME\n"
      "var S0 STRING = \"s0\"\nvar S1 STRING = \"s1\"\nvar SR STRING\n"
      "var L0 LINT = 7\nvar L1 LINT = 8\nvar LR LINT\n"
      "var W0 INT = 3\nvar W1 INT = 4\nvar WR INT\nvar One DINT = 1\n";
  // The c_str() pointers refer to temporary strings, which live until the end of this whole
  // statement and so outlast the call. In the second program the sources were never set, so each
  // selected element is overwritten with zero or an empty string.
  RunProgs({
      {(std::string(arrays) + "program P\n op 57 R A0 I\n op 55 C B0 One\n op 58 U T0 One\n op 59 SR S0 One\n"
                              " op 313 LR L0 One\n op 373 WR W0 One\nend\n").c_str(),
       {{"R", "12"}, {"C", "2"}, {"U", "6"}, {"SR", "s1"}, {"LR", "8"}, {"WR", "4"}}},
      {(std::string(arrays) + "program P\n op 62 A0 I R\n op 60 B0 One C\n op 63 T0 One U\n op 64 S0 One SR\n"
                              " op 315 L0 One LR\n op 375 W0 One WR\n op 403 B0 One C\nend\n").c_str(),
       {{"A2", "0"}, {"B1", "0"}, {"T1", "0"}, {"S1", ""}, {"L1", "0"}, {"W1", "0"}}},
  });
}

TEST(TicIndexed, AnIndexOutsideItsClassLogs32AndStops) {
  // The index 40000 is far past the few variables of any class here. Reads and writes are both
  // covered, for 8, 32 and 64 bits, and the entry names I, the variable that held the index, not
  // the array.
  for (const char* op : {"op 57 R A0 I", "op 62 A0 I R", "op 55 C A0 I", "op 313 L A0 I"}) {
    TicVm vm(std::string("app T\nvar A0 DINT\nvar I DINT = 40000\nvar R DINT\nvar C BOOL\nvar L LINT\n"
                         "var After DINT\nprogram P\n ") + op + "\n op 271 After 0 1\nend\n");
    vm.Cycle();
    const auto log = vm.Log();
    ASSERT_EQ(log.size(), 1u) << op;
    EXPECT_EQ(log[0], std::make_pair(u16{32}, vm.Index("I"))) << op;
    EXPECT_TRUE(vm.Stopped()) << op;
    // The store after the access never runs: the machine stops inside the program, not at the end
    // of the cycle.
    EXPECT_EQ(vm.Val("After"), "0") << op;
    // A stopped VM runs nothing more.
    EXPECT_EQ(vm.Cycle(), 1u);
  }
  // A negative sum is outside too.
  TicVm vm("app T\nvar A0 DINT\nvar I DINT = -2\nvar R DINT\nprogram P\n op 57 R A0 I\nend\n");
  vm.Cycle();
  EXPECT_TRUE(vm.Stopped());
}

TEST(TicBounds, CheckInstructionLogs32WithItsIndexVariable) {
  // The limits are inclusive, so 5 passes the check for 1 to 5 and fails the one for 1 to 4. R
  // therefore keeps the 1 stored between the checks and never gets the 2.
  TicVm vm("app T\nvar I DINT = 5\nvar R DINT\nprogram P\n op 422 I 1 5\n op 271 R 0 1\n op 422 I 1 4\n op 271 R 0 2\nend\n");
  vm.Cycle();
  EXPECT_EQ(vm.Val("R"), "1");
  const auto log = vm.Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0], std::make_pair(u16{32}, vm.Index("I")));
  EXPECT_TRUE(vm.Stopped());
}

// Guarded twins leave a locked destination alone and go on; plain forms write it.
TEST(TicGuarded, LockedDestinationsKeepTheirValues) {
  struct Row {
    const char* decl;   // R is the destination
    const char* lock;   // lock instruction
    const char* guarded;
    const char* plain;
    const char* before;
    const char* after;  // after the plain form
  };
  // Each guarded form is paired with the plain opcode of the same operation. With R = 1 locked and
  // A = 5, opcode 117 leaves 1 where opcode 8 stores 10. The lock instruction has to match the
  // class of R: 273 serves DINT, REAL and UDINT, while 265 serves BOOL.
  const Row rows[] = {
      {"var R DINT = 1\nvar A DINT = 5", "op 273 R", "op 117 R A A", "op 8 R A A", "1", "10"},
      {"var R REAL = 1\nvar A REAL = 5", "op 273 R", "op 118 R A A", "op 9 R A A", "1", "10"},
      {"var R BOOL = 0\nvar A BOOL = 1", "op 265 R", "op 151 R A", "op 44 R A", "0", "1"},
      {"var R BOOL = 0\nvar A DINT = 1", "op 406 R", "op 138 R A A", "op 31 R A A", "0", "1"},
      {"var R INT = 1\nvar A INT = 5", "op 269 R", "op 354 R A A", "op 355 R A A", "1", "10"},
      {"var R LINT = 1\nvar A LINT = 5", "op 318 R", "op 294 R A A", "op 295 R A A", "1", "10"},
      {"var R TIME = 1\nvar A TIME = 5", "op 281 R", "op 283 R A A", "op 10 R A A", "1", "10"},
      {"var R STRING = \"x\"\nvar A STRING = \"y\"", "op 410 R", "op 154 R A", "op 48 R A", "x", "y"},
      {"var R DINT = 1\nvar A DINT", "op 273 R", "op 272 R 0 9", "op 271 R 0 9", "1", "9"},
      {"var R USINT = 1\nvar A USINT", "op 406 R", "op 405 R 9", "op 404 R 9", "1", "9"},
      {"var R STRING = \"x\"\nvar A STRING", "op 410 R", "op 409 R \"abc\"", "op 408 R \"abc\"", "x", "abc"},
      {"var R BOOL = 0\nvar A BOOL", "op 265 R", "op 263 R", "op 261 R", "0", "1"},
      {"var R UDINT = 1\nvar A UDINT = 4", "op 273 R", "op 504 R A A", "op 500 R A A", "1", "16"},
  };
  for (const Row& r : rows) {
    // Went is set after the guarded write, so a 1 shows that a refused write is skipped quietly
    // and does not end the program.
    TicVm vm(std::string("app T\n") + r.decl + "\nvar Went BOOL\nprogram P\n " + r.lock + "\n " + r.guarded +
             "\n op 261 Went\nend\n");
    vm.Cycle();
    EXPECT_EQ(vm.Val("R"), r.before) << r.guarded;
    EXPECT_EQ(vm.Val("Went"), "1") << r.guarded;
    EXPECT_TRUE(vm.State() & T5STATE_LOCKS);
    // A second machine is needed because the plain form changes R; it keeps the same lock to show
    // that plain writes ignore it.
    TicVm plain(std::string("app T\n") + r.decl + "\nprogram P\n " + r.lock + "\n " + r.plain + "\nend\n");
    plain.Cycle();
    EXPECT_EQ(plain.Val("R"), r.after) << r.plain;
  }
}

TEST(TicGuarded, LockCountingAndUnlocking) {
  TicVm vm("app T\nvar R DINT\nvar S DINT\nprogram P\n op 273 R\n op 273 R\n op 273 S\nend\n");
  vm.Cycle();
  // Three lock instructions ran, but R was locked twice, and only the change from unlocked to
  // locked is counted: one for R and one for S.
  EXPECT_EQ(T5_Get32(vm.d.st() + T5ST_NBLOCKS), 2u);
  T5VMTic_UnlockVar(vm.db(), vm.Index("R"), 0x04, 0);
  EXPECT_TRUE(vm.State() & T5STATE_LOCKS);
  T5VMTic_UnlockVar(vm.db(), vm.Index("R"), 0x04, 0);  // already clear: nothing
  // Unlocking a variable that is already free must not lower the count. If it did, the count would
  // be 0 here while S is still locked.
  EXPECT_EQ(T5_Get32(vm.d.st() + T5ST_NBLOCKS), 1u);
  T5VMTic_UnlockVar(vm.db(), vm.Index("S"), 0x04, 0);
  EXPECT_FALSE(vm.State() & T5STATE_LOCKS);
  T5VMTic_LockVar(vm.db(), vm.Index("S"), 0x04);
  // Unlocking everything has to clear the lock bytes as well as the count, so both are checked.
  T5VMTic_UnlockAllVars(vm.db());
  EXPECT_EQ(T5_Get32(vm.d.st() + T5ST_NBLOCKS), 0u);
  EXPECT_EQ(T5VM_Section(vm.db(), T5S_LOCK)[vm.Index("S")], 0);
}

TEST(TicEdges, RisingAndFallingOnceEachAndNotOnTheFirstCycleFlag) {
  TicVm vm("app T\nvar X BOOL\nvar M1 BOOL\nvar M2 BOOL\nvar Up BOOL\nvar Down BOOL\nvar Ups DINT\nvar One DINT = 1\n"
           "program P\n op 196 Up M1 X\n op 197 Down M2 X\n op 66 Up ~skip\n op 8 Ups Ups One\nskip:\nend\n");
  // Each edge lasts for one cycle: the second 1 in a row gives no Up, and the second 0 no Down. X
  // rises in the second and in the last step, so Ups ends at 2; the jump on Up skips the count in
  // the other cycles.
  const struct { u8 x; const char* up; const char* down; } steps[] = {
      {0, "0", "0"}, {1, "1", "0"}, {1, "0", "0"}, {0, "0", "1"}, {0, "0", "0"}, {1, "1", "0"}};
  for (const auto& s : steps) {
    vm.SetBool("X", s.x);
    vm.Cycle();
    EXPECT_EQ(vm.Val("Up"), s.up);
    EXPECT_EQ(vm.Val("Down"), s.down);
  }
  EXPECT_EQ(vm.Val("Ups"), "2");
  // A changed-on-line cycle sees no edge, but the memory follows.
  vm.SetBool("X", 0);
  // X was left at 1, so this cycle first brings the memory M1 back to 0. Without it the next write
  // of 1 would be no edge in any case, and the option bit would prove nothing.
  vm.Cycle();
  T5_Set16(vm.d.st() + T5ST_OPTIONS, T5_Get16(vm.d.st() + T5ST_OPTIONS) | 0x10);
  vm.SetBool("X", 1);
  vm.Cycle();
  EXPECT_EQ(vm.Val("Up"), "0");
  EXPECT_EQ(vm.Val("M1"), "1");
  // The option bit lasts for one cycle; left set, it would hide the edges of later cycles too.
  EXPECT_FALSE(T5_Get16(vm.d.st() + T5ST_OPTIONS) & 0x10);
}

TEST(TicJumps, ConditionalRelativeAndAbsolute) {
  // The loop adds 10 down to 1 and ends when N equals Z, which leaves 55. In the third program C
  // is TRUE: 529 jumps over the store of 1, 530 needs FALSE and falls through to the store of 3,
  // and 528 always jumps, so the 2 is never written. Opcode 544 jumps when its two operands are
  // equal.
  RunProgs({
      // Sum 1..10 with a backward conditional jump.
      {"var N DINT = 10\nvar S DINT\nvar One DINT = 1\nvar Z DINT\nvar C BOOL\nprogram P\nloop:\n op 8 S S N\n"
       " op 12 N N One\n op 36 C N Z\n op 65 C ~loop\nend\n",
       {{"S", "55"}, {"N", "0"}}},
      {"var C BOOL\nvar R DINT\nprogram P\n op 66 C ~x\n op 271 R 0 1\nx:\n op 67 ~y\n op 271 R 0 2\ny:\nend\n", {{"R", "0"}}},
      {"var C BOOL = 1\nvar R DINT\nprogram P\n op 529 C &x\n op 271 R 0 1\nx:\n op 530 C &y\n op 271 R 0 3\ny:\n"
       " op 528 &z\n op 271 R 0 2\nz:\nend\n",
       {{"R", "3"}}},
      {"var A DINT = 4\nvar B DINT = 4\nvar R DINT\nprogram P\n op 544 &x A B\n op 271 R 0 1\nx:\nend\n", {{"R", "0"}}},
  });
}

// A comparison followed by a jump on its result: both run, the flag is written,
// and a jump straight to the second instruction tests the flag as it stands.
TEST(TicJumps, ComparisonThenJumpOnItsResult) {
  struct Row {
    u16 cmp;
    const char *type, *a, *b;
    bool result;
  };
  const Row rows[] = {{19, "DINT", "5", "-3", true},      {19, "DINT", "-3", "5", false}, {27, "DINT", "4", "4", true},
                      {27, "DINT", "3", "4", false},      {31, "DINT", "7", "7", true},   {31, "DINT", "7", "8", false},
                      {36, "DINT", "7", "8", true},       {36, "DINT", "7", "7", false},  {20, "REAL", "1.5", "1.25", true},
                      {20, "REAL", "1.25", "1.5", false}, {28, "REAL", "2.5", "2.5", true}, {28, "REAL", "2", "2.5", false}};
  for (const Row& r : rows) {
    for (u16 jump : {65, 66}) {
      // After a DINT add or subtract whose result is compared; or jumped over.
      for (u16 arith : {8, 12}) {
        if (std::string(r.type) != "DINT") continue;
        // The starting value is chosen so that the arithmetic ends exactly on r.a: for 5 it is 2
        // with the addition of 3 and 8 with the subtraction of 3. The comparison then sees the
        // operands of the table row.
        const i64 a = std::stoll(r.a), before = arith == 8 ? a - 3 : a + 3;
        const std::string head = "app T\nvar A DINT = " + std::to_string(before) + "\nvar B DINT = " + r.b +
                                 "\nvar D DINT = 3\nvar C BOOL\nvar R DINT\nprogram P\n";
        const std::string body = " op " + std::to_string(arith) + " A A D\nk:\n op " + std::to_string(r.cmp) +
                                 " C A B\n op " + std::to_string(jump) +
                                 " C ~t\n op 271 R 0 1\n op 67 ~e\nt:\n op 271 R 0 2\ne:\nend\n";
        // Opcode 65 jumps when the flag is TRUE and 66 when it is FALSE, so the branch is taken
        // when the two agree. Taking it leaves 2 in R, falling through leaves 1.
        const bool taken = (jump == 65) == r.result;
        TicVm vm(head + body);
        vm.Cycle();
        EXPECT_EQ(vm.Val("A"), r.a) << arith << " " << r.cmp;
        EXPECT_EQ(vm.Val("C"), r.result ? "1" : "0") << arith << " " << r.cmp << " " << r.a << " " << r.b;
        EXPECT_EQ(vm.Val("R"), taken ? "2" : "1") << arith << " " << r.cmp << " " << jump;
        // Jumping to k skips the arithmetic and enters at the comparison. A must keep its starting
        // value, which shows that the addition or subtraction is not carried out along with what
        // follows it.
        TicVm over(head + " op 67 ~k\n" + body);
        over.Cycle();
        EXPECT_EQ(over.Val("A"), std::to_string(before)) << arith << " " << r.cmp;
      }
      const std::string head = "app T\nvar A " + std::string(r.type) + " = " + r.a + "\nvar B " + r.type + " = " + r.b +
                               "\nvar C BOOL\nvar R DINT\nprogram P\n";
      const std::string tail = " op " + std::to_string(jump) + " C ~t\n op 271 R 0 1\n op 67 ~e\nt:\n op 271 R 0 2\ne:\nend\n";
      const bool taken = (jump == 65) == r.result;
      TicVm vm(head + " op " + std::to_string(r.cmp) + " C A B\n" + tail);
      vm.Cycle();
      EXPECT_EQ(vm.Val("C"), r.result ? "1" : "0") << r.cmp << " " << r.a << " " << r.b;
      EXPECT_EQ(vm.Val("R"), taken ? "2" : "1") << r.cmp << " " << jump << " " << r.a << " " << r.b;
      // Jumping over the comparison: the flag keeps its value, here the opposite.
      TicVm over(head + " op 67 ~j\n op " + std::to_string(r.cmp) + " C A B\nj:\n" + tail);
      // The flag is set to the opposite of what the comparison would give. If the skipped
      // comparison ran after all, both C and the branch would come out the other way, so the
      // expected R is swapped as well.
      over.SetBool("C", r.result ? 0 : 1);
      over.Cycle();
      EXPECT_EQ(over.Val("C"), r.result ? "0" : "1");
      EXPECT_EQ(over.Val("R"), taken ? "1" : "2") << r.cmp << " " << jump;
    }
  }
}

// REAL arithmetic on the result of the REAL arithmetic before it, for each pair of
// multiply, add and subtract; also reached by a jump to the second alone.
TEST(TicArith, RealOperationOnThePreviousResult) {
  const std::pair<u16, float (*)(float, float)> ops[] = {{5, [](float a, float b) { return a * b; }},
                                                         {9, [](float a, float b) { return a + b; }},
                                                         {13, [](float a, float b) { return a - b; }}};
  // Uses the same %g format as Val, so the expected number and the one read back are cut to the
  // same digits before they are compared.
  auto text = [](float v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", v);
    return std::string(buf);
  };
  const std::string vars = "app T\nvar A REAL = 1.5\nvar B REAL = 2.25\nvar C REAL = -0.75\nvar T REAL\nvar R REAL\nprogram P\n";
  // The two loops give all nine ordered pairs. With 5 followed by 9, T is 1.5 * 2.25 = 3.375 and R
  // is 3.375 - 0.75 = 2.625.
  for (const auto& [p, f] : ops) {
    for (const auto& [q, g] : ops) {
      const std::string first = " op " + std::to_string(p) + " T A B\n";
      TicVm vm(vars + first + " op " + std::to_string(q) + " R T C\nend\n");
      vm.Cycle();
      EXPECT_EQ(vm.Val("T"), text(f(1.5f, 2.25f))) << p << " " << q;
      EXPECT_EQ(vm.Val("R"), text(g(f(1.5f, 2.25f), -0.75f))) << p << " " << q;
      // The first one's result as the second operand.
      TicVm second(vars + first + " op " + std::to_string(q) + " R C T\nend\n");
      second.Cycle();
      EXPECT_EQ(second.Val("R"), text(g(-0.75f, f(1.5f, 2.25f)))) << p << " " << q;
      // The second on the first one's result twice over.
      TicVm both(vars + first + " op " + std::to_string(q) + " T T T\nend\n");
      // T is both operands and the target here, so both reads must see the first result before the
      // second one is stored.
      both.Cycle();
      EXPECT_EQ(both.Val("T"), text(g(f(1.5f, 2.25f), f(1.5f, 2.25f)))) << p << " " << q;
      TicVm over(vars + " op 67 ~j\n" + first + "j:\n op " + std::to_string(q) + " R T C\nend\n");
      const float t = 4.0f;
      // The first operation is jumped over, so T must still hold this 4 afterwards and the second
      // one must read it from the variable; for 9 that gives 3.25.
      std::memcpy(over.Addr("T"), &t, 4);
      over.Cycle();
      EXPECT_EQ(over.Val("T"), "4") << p << " " << q;
      EXPECT_EQ(over.Val("R"), text(g(4.0f, -0.75f))) << p << " " << q;
    }
  }
}

// NaN operands with different payloads give the same bits whether the two operations
// run as a pair or apart.
TEST(TicArith, RealPairKeepsTheNaNOfTheSingleOperations) {
  const u32 nans[][3] = {{0x7FC00001u, 0x7FC00002u, 0x7FC00003u}, {0xFF800005u, 0x7F800006u, 0x7FA00007u},
                         {0x3F800000u, 0x7F800009u, 0xFFC0000Au}};
  for (const char* ops : {"5 9", "9 5", "13 13", "5 13", "9 9"}) {
    // Splits the pair at its blank, so "5 13" becomes the opcodes 5 and 13.
    const std::string p(ops, std::strchr(ops, ' ')), q(std::strchr(ops, ' ') + 1);
    const std::string head = "app T\nvar A REAL\nvar B REAL\nvar C REAL\nvar T REAL\nvar R REAL\nprogram P\n op " + p + " T A B\n";
    for (const auto& n : nans) {
      for (const char* operands : {" R T C", " R C T"}) {
        TicVm pair(head + " op " + q + operands + "\nend\n");
        // The jump to the very next instruction changes nothing in the result, but it separates
        // the two operations, so this machine serves as the reference for the pair.
        TicVm apart(head + " op 67 ~n\nn:\n op " + q + operands + "\nend\n");
        for (TicVm* vm : {&pair, &apart}) {
          // The bits are copied directly into the variables, since passing them through a float
          // could change a signalling NaN on some processors.
          std::memcpy(vm->Addr("A"), &n[0], 4), std::memcpy(vm->Addr("B"), &n[1], 4), std::memcpy(vm->Addr("C"), &n[2], 4);
          vm->Cycle();
        }
        // The raw bits are compared because a NaN is not equal even to itself, and printed text
        // would hide the payload.
        EXPECT_EQ(T5_Get32(pair.Addr("T")), T5_Get32(apart.Addr("T"))) << ops << operands << " " << n[0];
        EXPECT_EQ(T5_Get32(pair.Addr("R")), T5_Get32(apart.Addr("R"))) << ops << operands << " " << n[0];
      }
    }
  }
}

TEST(TicCase, EachCaseAndPastTheTable) {
  // The table has two targets, so 2 falls through to the instruction after the CASE and stores 99.
  // The value 65536 takes the first target because its low 16 bits, which select the case, are 0.
  for (const auto& [k, expect] : std::vector<std::pair<i64, const char*>>{{0, "10"}, {1, "11"}, {2, "99"}, {65536, "10"}}) {
    TicVm vm("app T\nvar K DINT\nvar R DINT\nprogram P\n op 543 K 2 &c0 &c1\n op 271 R 0 99\n op 528 &end\n"
             "c0:\n op 271 R 0 10\n op 528 &end\nc1:\n op 271 R 0 11\nend:\nend\n");
    vm.SetInt("K", k);
    vm.Cycle();
    EXPECT_EQ(vm.Val("R"), expect) << k;
  }
}

TEST(TicCalls, SubProgramReturnsAndDeepRecursionLogs38) {
  // Main calls Sub once: two additions there and one after the return give 3. A lost return would
  // leave 2.
  TicVm vm("app T\nvar R DINT\nvar One DINT = 1\nprogram Main\n op 423 2\n op 8 R R One\nend\n"
           "program Sub mode 2\n op 8 R R One\n op 8 R R One\n op 68\nend\n");
  vm.Cycle();
  EXPECT_EQ(vm.Val("R"), "3");
  // The depth in the stack record must be back at zero after the cycle, or later calls would start
  // with less room.
  EXPECT_EQ(T5_Get16(T5VM_Rec(vm.db(), T5S_STACK) + 12), 0u);
  EXPECT_EQ(vm.PrgState(2), 0u);  // a sub-program does not run by itself

  TicVm deep("app T\nvar R DINT\nvar One DINT = 1\nstack 4\nprogram Main\n op 423 2\nend\n"
             "program Rec mode 2\n op 8 R R One\n op 423 2\nend\n");
  deep.Cycle();
  const auto log = deep.Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0], std::make_pair(u16{38}, u16{2}));
  EXPECT_TRUE(deep.Stopped());
  EXPECT_EQ(deep.Val("R"), "4");  // the depth reaches the maximum of four; the fifth call is refused
}

TEST(TicCalls, ReturnOutsideACallEndsTheProgram) {
  TicVm vm("app T\nvar R DINT\nprogram P\n op 68\n op 271 R 0 1\nend\nprogram Q\n op 271 R 0 2\nend\n");
  vm.Cycle();
  // A 2 shows that Q still ran after the 68 in P: a return with no caller ends its own program,
  // not the cycle.
  EXPECT_EQ(vm.Val("R"), "2");
}

// Block instances and custom functions call their handler with the operand words.
u32 g_calls = 0;
u32 TestBlock(u32 cmd, u8* db, u8*, u8* inst, const u16* args) {
  // Commands other than 0 must return before the operands are touched, as they come without any.
  // Command 9 is answered with 1, the rest with 0.
  if (cmd != 0) return cmd == 9;  // the linker also sends shutdown commands, without operands
  ++g_calls;
  // Doubles D32[args[0]] into D32[args[1]] and counts in its instance data.
  u8* d32 = T5VM_Section(db, T5S_D32);
  T5_Set32(d32 + 4 * args[1], 2 * T5_Get32(d32 + 4 * args[0]));
  // Custom functions have no instance data, so the pointer is tested before the count.
  if (inst) inst[0]++;
  return 0;
}

TEST(TicCalls, BlocksAndCustomFunctionsThroughTheirHandlers) {
  TicVm vm("app T\nclass DBL\ninstance I1 DBL\nfunction TWICE\nvar A DINT = 21\nvar R DINT\nvar Q DINT\nvar O DINT\nct 16\n"
           "program P\n op 287 I1 2 A R\n op 286 TWICE 2 R Q 2\n op 535 O 2 A R\n op 537 O\n op 536 TWICE\nend\n");
  const u32 h = T5VMFbl_HandleOf(&TestBlock);
  // Instance records are 20 bytes long, so I1, the first one, begins at byte 20. Its handler goes
  // at byte 4 and the offset of its data, counted from the start of the database, at byte 12.
  u8* inst = T5VM_Section(vm.db(), 13) + 20;
  T5_Set32(inst + 4, h);
  T5_Set32(inst + 12, T5_Get32(T5VM_Rec(vm.db(), T5S_CT)) + 8);  // instance data in the CT segment
  T5_Set32(T5VM_Section(vm.db(), 16) + 24 + 16, h);
  u8* ct = T5VM_Section(vm.db(), T5S_CT);
  T5_Set16(ct, 1);  // instance number at CT offset 0, O = 0
  // DBL and TWICE were unresolved at the link, which holds the VM; they are bound now.
  T5VM_SetState(vm.db(), static_cast<u16>(T5VM_State(vm.db()) & ~0x4000));
  // The counter is global and earlier commands may have raised it, so it is set to zero just
  // before the cycle that is measured.
  g_calls = 0;
  vm.Cycle();
  EXPECT_EQ(vm.Val("R"), "42");
  EXPECT_EQ(vm.Val("Q"), "84");
  // Three calls reach the handler, and the two made for the instance raise its byte at CT offset 8
  // to 2. A = 21 is doubled into R as 42, which TWICE doubles into Q as 84.
  EXPECT_EQ(g_calls, 3u);
  EXPECT_EQ(ct[8], 2);
  EXPECT_FALSE(vm.Stopped());
  // A null instance number stops with a trace.
  T5_Set16(ct, 0);
  T5_Set16(ct + 8, 0);
  vm.Cycle();
  EXPECT_TRUE(vm.Stopped());
}

// Answers 0 to every command, including command 9, which TestBlock answers with 1.
u32 NoArgumentTypes(u32, u8*, u8*, u8*, const u16*) { return 0; }

TEST(TicCalls, UnsupportedArgumentTypeLogs8AndStops) {
  // A function that claims no argument type (bound by hand, as the link left it unresolved).
  TicVm vm("app T\nfunction NOTYPES\nvar R DINT\nprogram P\n op 536 NOTYPES\n op 271 R 0 1\nend\n");
  T5_Set32(T5VM_Section(vm.db(), 16) + 24 + 16, T5VMFbl_HandleOf(&NoArgumentTypes));
  T5VM_SetState(vm.db(), static_cast<u16>(T5VM_State(vm.db()) & ~0x4000));
  vm.Cycle();
  const auto log = vm.Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0], std::make_pair(u16{8}, u16{0}));
  EXPECT_TRUE(vm.Stopped());
  // R stays 0 because the machine stops at the refused instruction, ahead of the store that
  // follows it.
  EXPECT_EQ(vm.Val("R"), "0");
}

TEST(TicFaults, BadOpcodeInAProgramLogs8AndStops) {
  TicVm vm("app T\nvar R DINT\nprogram A\nend\nprogram B\nend\nprogram C\n op 570\n op 271 R 0 1\nend\n");
  vm.Cycle();
  const auto log = vm.Log();
  ASSERT_EQ(log.size(), 1u);
  // The entry carries the unknown opcode itself as its argument. C comes after two empty programs,
  // so the fault is met in a program other than the first.
  EXPECT_EQ(log[0], std::make_pair(u16{8}, u16{570}));
  EXPECT_TRUE(vm.Stopped());
  EXPECT_EQ(vm.Val("R"), "0");
}

TEST(TicFaults, BadOpcodeInTheExecutionBufferLeavesTheStateAlone) {
  TicVm vm("app T\nvar R DINT\nprogram P\nend\n");
  // The store of 5 is valid and comes before the unknown opcode 15, so the test can tell how far
  // the buffer ran.
  const u16 words[] = {271, vm.Index("R"), 0, 5, 15, 68};
  ASSERT_TRUE(T5VMPrg_PostExecBuffer(vm.db(), words, 6));
  const u16 before = vm.State();
  // The buffer is run directly, as program 0. Unlike the same fault inside a program, this one
  // does not stop the machine: the run returns 0, the store already made stands, and the log gets
  // the opcode.
  EXPECT_EQ(T5VMTic_Run(vm.db(), vm.d.st(), T5VM_Section(vm.db(), T5S_WORK), 0, 0), 0u);
  EXPECT_EQ(vm.State(), before | T5STATE_ERROR);  // only the log's own mark
  EXPECT_EQ(vm.Val("R"), "5");
  const auto log = vm.Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0], std::make_pair(u16{8}, u16{15}));
}

TEST(TicFaults, RefusedOperandsStopBeforeTheInstruction) {
  // Index 9 of a class of two, a jump into an operand, a CASE target past the code,
  // a call to a program that does not exist: each program runs up to that instruction.
  for (const char* bad : {"op 8 R R 9", "op 67 2", "op 543 R 1 400", "op 423 7", "op 287 5 0"}) {
    TicVm vm(std::string("app T\nvar R DINT\nvar Done DINT\nprogram P\n op 271 Done 0 1\n ") + bad + "\n op 271 Done 0 2\nend\n");
    vm.Cycle();
    // Done is set to 1 before the refused instruction and to 2 after it, so 1 shows that earlier
    // code still ran and that nothing past the bad operand did.
    EXPECT_EQ(vm.Val("Done"), "1") << bad;
    const auto log = vm.Log();
    ASSERT_EQ(log.size(), 1u) << bad;
    EXPECT_EQ(log[0].first, 32u) << bad;
    EXPECT_TRUE(vm.Stopped()) << bad;
  }
}

TEST(TicFaults, RunawayLoopStopsWithAnError) {
  // The only instruction jumps to itself, so the cycle can return only because the interpreter
  // limits how long a program may run.
  TicVm vm("app T\nprogram P\nloop:\n op 67 ~loop\nend\n");
  vm.Cycle();
  const auto log = vm.Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].first, T5ERR_RUNAWAY);
  EXPECT_TRUE(vm.Stopped());
}

TEST(TicFaults, RepeatMarkerCountsAMillionThenGoesOn) {
  TicVm vm("app T\nvar N DINT\nvar One DINT = 1\nvar D DINT = 5\nprogram P\n op 564\n op 8 N N One\n op 565 D\nend\n");
  vm.Cycle();
  // The instructions between 564 and 565 run a million times within one cycle, and D then ends at
  // 0. That much repetition must not trip the stop for endless loops, which is why the machine is
  // checked to be running.
  EXPECT_EQ(vm.Val("N"), "1000000");
  EXPECT_EQ(vm.Val("D"), "0");
  EXPECT_FALSE(vm.Stopped());
}

// Indirect access through address-table entries that name variables.
TEST(TicIndirect, ReadsWritesAndLockedEntries) {
  TicVm vm("app T\nxv 4\nvar X DINT = 7\nvar Y DINT\nvar S STRING = \"abc\"\nvar T STRING\nvar K DINT = 1\n"
           "var B USINT = 3\nvar C USINT\nprogram P\n op 426 1 Y\n op 432 2 X\n op 429 3 T\n op 438 1 0 42\n"
           " op 436 4 9\n op 441 3 \"zz\"\nend\n");
  // Table entries are 4 bytes wide and start at number 1, so entry 1 lies at byte 4. Each holds
  // the offset of a variable from the start of the database, which is what ref works out.
  u8* xv = T5VM_Section(vm.db(), 26);
  auto ref = [&](const char* n) { return static_cast<u32>(vm.Addr(n) - vm.db()); };
  T5_Set32(xv + 4, ref("X"));
  T5_Set32(xv + 8, ref("Y"));
  T5_Set32(xv + 12, ref("S"));
  T5_Set32(xv + 16, ref("C"));
  // The order of the instructions decides the values: Y and T are read through entries 1 and 3
  // before the immediates 42 and "zz" overwrite X and S. Had the writes come first, Y and T would
  // hold those instead.
  vm.Cycle();
  EXPECT_EQ(vm.Val("Y"), "7");   // read X, then X written back to Y's entry
  EXPECT_EQ(vm.Val("X"), "42");  // immediate through entry 1
  EXPECT_EQ(vm.Val("T"), "abc");
  EXPECT_EQ(vm.Val("S"), "zz");
  EXPECT_EQ(vm.Val("C"), "9");
  EXPECT_FALSE(vm.Stopped());
}

TEST(TicIndirect, GuardedWriteThroughALockedEntryLeavesTheTarget) {
  TicVm vm("app T\nxv 2\nvar X DINT = 7\nvar Y DINT = 1\nvar K DINT = 1\nprogram P\n op 454 1\n op 450 1 Y\n"
           " op 476 0 Y K\n op 455 1\n op 444 1 Y\nend\n");
  T5_Set32(T5VM_Section(vm.db(), 26) + 4, static_cast<u32>(vm.Addr("X") - vm.db()));
  vm.Cycle();
  // Entry 1 refers to X, and both guarded writes aim at it, the second as entry 0 plus K = 1. If
  // either had got through, X would be 1. The last instruction reads X through the unlocked entry,
  // which brings Y to 7.
  EXPECT_EQ(vm.Val("X"), "7");
  EXPECT_EQ(vm.Val("Y"), "7");
  EXPECT_FALSE(vm.Stopped());
}

TEST(TicIndirect, AnEntryOutsideTheVariablesLogs32AndStops) {
  // The middle value is just a marker: where the program table lies depends on the built database,
  // so its real offset is looked up inside the loop. The other two try the very start of the
  // database and an offset near the end of the 32-bit range.
  for (u32 target : {0u, 16u * T5S_PRG, 0xFFFFFFF0u}) {
    TicVm vm("app T\nxv 2\nvar Y DINT = 1\nprogram P\n op 432 1 Y\nend\n");
    // Program table or section records: never reachable through the table.
    T5_Set32(T5VM_Section(vm.db(), 26) + 4, target == 16u * T5S_PRG ? T5_Get32(T5VM_Rec(vm.db(), T5S_PRG)) : target);
    vm.Cycle();
    const auto log = vm.Log();
    ASSERT_EQ(log.size(), 1u) << target;
    EXPECT_EQ(log[0], std::make_pair(u16{32}, u16{1}));
    EXPECT_TRUE(vm.Stopped());
  }
  // An indexed entry past the table.
  TicVm vm("app T\nxv 2\nvar Y DINT\nvar K DINT = 5\nprogram P\n op 458 0 Y K\nend\n");
  vm.Cycle();
  // K = 5 added to entry 0 lies past a table of two entries, so the access is refused before any
  // offset is read.
  EXPECT_TRUE(vm.Stopped());
}

TEST(TicIndirect, AddressesOfParametersAndTheCTSegment) {
  TicVm vm("app T\nct 32\nvar A DINT\nvar O DINT = 8\nvar X INT = 5\nvar I DINT = 1\nprogram P\n op 552 A 11 0 I\n"
           " op 553 O O\nend\n");
  vm.Cycle();
  // Type code 11 means INT, and 0 plus I = 1 selects the first INT variable, X. The result is an
  // offset from the start of the database, not a machine address.
  EXPECT_EQ(T5_Get32(vm.Addr("A")), static_cast<u32>(vm.Addr("X") - vm.db()));
  // O is both source and target: the 8 it held is read as an offset into the CT segment and then
  // replaced by that place counted from the start of the database.
  EXPECT_EQ(T5_Get32(vm.Addr("O")), T5_Get32(T5VM_Rec(vm.db(), T5S_CT)) + 8);
}

TEST(TicCT, PendingTargetImmediatesAndItemCopies) {
  TicVm vm("app T\nct 64\nvar O DINT = 8\nvar P DINT = 16\nvar N DINT = 4\nvar X DINT = 77\nvar Y DINT\n"
           "var S STRING = \"hey\"\nvar T STRING\nvar Q DINT = 40\nprogram P\n op 271 0 0 5\n op 533 0 4\n op 271 0 0 9\n"
           " op 532 2 X O\n op 555 P O N\n op 531 2 Y P\n op 533 0 24\n op 267 0 3\nend\n");
  u8* ct = T5VM_Section(vm.db(), T5S_CT);
  ct[40] = 10;  // a string slot of capacity 10
  // Target 0 in a store means the place last named by 533. The first store has none and is
  // dropped, the second puts 9 at byte 4, and the INT at the end goes to byte 24. In between, X
  // goes to byte 8, four bytes are copied from there to byte 16, and Y reads them back as 77.
  vm.Cycle();
  EXPECT_EQ(T5_Get32(ct), 0u);  // no pending target: nothing stored
  EXPECT_EQ(T5_Get32(ct + 4), 9u);
  EXPECT_EQ(T5_Get32(ct + 8), 77u);
  EXPECT_EQ(vm.Val("Y"), "77");
  EXPECT_EQ(T5_Get16(ct + 24), 3u);
  EXPECT_FALSE(vm.Stopped());
  EXPECT_EQ(T5VMTic_SetCTSegItem(vm.db(), 5, vm.Index("S"), vm.Index("Q")), 0u);
  EXPECT_EQ(ct[41], 3);
  // A string slot holds the capacity, the length and then the text. Comparing four bytes takes in
  // the zero that closes the three letters.
  EXPECT_EQ(std::memcmp(ct + 42, "hey", 4), 0);
}

TEST(TicCT, OffsetsAndLengthsOutsideTheSegmentLog32AndStop) {
  // The offset 14 lies inside the 16 bytes, but the item does not: a DINT would end at 18. The
  // start and the length therefore have to be checked together.
  for (const char* op : {"op 532 2 X O", "op 555 O Z N", "op 531 2 X O", "op 538 O"}) {
    TicVm vm(std::string("app T\nct 16\nvar O DINT = 14\nvar Z DINT\nvar N DINT = 8\nvar X DINT\nprogram P\n ") + op +
             "\nend\n");
    vm.Cycle();
    const auto log = vm.Log();
    ASSERT_EQ(log.size(), 1u) << op;
    EXPECT_EQ(log[0].first, 32u) << op;
    EXPECT_TRUE(vm.Stopped()) << op;
  }
  // The place 14 is accepted when it is named; it is the four-byte store that follows which runs
  // past the segment and stops the machine.
  TicVm vm("app T\nct 16\nprogram P\n op 533 0 14\n op 271 0 0 1\nend\n");
  vm.Cycle();
  EXPECT_TRUE(vm.Stopped());
}

TEST(TicTimers, RunningTimeFollowsTheCycleClockAcrossMidnight) {
  TicVm vm("app T\ntimers 8\nvar T1 TIME\nvar Go BOOL = 1\nprogram P\n op 529 Go &run\n op 276 T1\n op 528 &out\n"
           "run:\n op 275 T1\n op 275 T1\nout:\nend\n");
  // The tick is set to one second before the end of the day, which has 86,400,000 ms, so the later
  // jump to 10 crosses midnight.
  vm.tick = 86399000;
  vm.Cycle(0);
  EXPECT_EQ(T5_Get16(vm.d.st() + T5ST_NBTIMERS), 1u);  // started twice, one entry
  vm.Cycle(500);
  EXPECT_EQ(vm.Val("T1"), "500");
  vm.tick = 86399990;
  vm.Cycle(0);
  EXPECT_EQ(vm.Val("T1"), "990");
  vm.tick = 10;  // past midnight: 20 ms more
  vm.Cycle(0);
  EXPECT_EQ(vm.Val("T1"), "1010");
  vm.SetBool("Go", 0);
  vm.Cycle(100);  // the update runs before the program stops it
  // The first of these cycles still adds 100 ms, as timers are updated before the program stops
  // this one. The second adds nothing, so the time stays at 1110.
  vm.Cycle(100);
  EXPECT_EQ(vm.Val("T1"), "1110");
  EXPECT_EQ(T5_Get16(vm.d.st() + T5ST_NBTIMERS), 0u);
}

TEST(TicTimers, AFullListRefusesTheEighthOfSeven) {
  TicVm vm("app T\ntimers 7\nvar T0 TIME\nprogram P\nend\n");
  // Timers are known by the offset of their variable from the start of the database, so the test
  // can make up eight of them from one base, four bytes apart.
  const u32 base = static_cast<u32>(T5VM_Section(vm.db(), T5S_TIME) - vm.db());
  for (u32 i = 0; i < 7; ++i) EXPECT_EQ(T5VMTmr_StartTimer(vm.db(), base + 4 * i), 1u) << i;
  EXPECT_EQ(T5VMTmr_StartTimer(vm.db(), base + 4 * 7), 0u);
  T5VMTmr_StopTimer(vm.db(), base + 4 * 2);
  T5VMTmr_StopTimer(vm.db(), base + 4 * 2);  // not in the list: nothing
  EXPECT_EQ(T5_Get16(vm.d.st() + T5ST_NBTIMERS), 6u);
  // Stopping the third timer closes the gap: the entry behind it moves down from place 3 to place
  // 2, and the freed last place is cleared. The entries are 8 bytes long and begin with the
  // offset.
  EXPECT_EQ(T5_Get32(T5VM_Section(vm.db(), T5S_TIMERS) + 8 * 2), base + 4 * 3);
  EXPECT_EQ(T5_Get32(T5VM_Section(vm.db(), T5S_TIMERS) + 8 * 6), 0u);
}

TEST(TicTools, ParametersSizesAndCrc) {
  TicVm vm("app T\nvar S STRING cap 20\nvar X INT\nprogram P\n op 269 X\nend\n");
  vm.Cycle();
  // Starts at a value that is neither 0 nor 1, so the check can tell that the call really wrote
  // the flag.
  u8 locked = 9;
  u32 size = 0;
  EXPECT_EQ(T5Tools_GetAnyParam(vm.db(), 5, vm.Index("S"), &locked, &size), vm.Addr("S"));
  // The size of a string counts the whole slot: 20 characters plus the capacity byte, the length
  // byte and the closing zero make 23.
  EXPECT_EQ(size, 23u);
  EXPECT_EQ(locked, 0);
  EXPECT_EQ(T5Tools_GetAnyParam(vm.db(), 11, vm.Index("X"), &locked, &size), vm.Addr("X"));
  EXPECT_EQ(locked, 1);
  EXPECT_EQ(size, 2u);
  // An unsupported type code and an index past the class both give a null pointer. These calls
  // also pass null for the two results, which may be left out.
  EXPECT_EQ(T5Tools_GetAnyParam(vm.db(), 6, 1, nullptr, nullptr), nullptr);
  EXPECT_EQ(T5Tools_GetAnyParam(vm.db(), 11, 999, nullptr, nullptr), nullptr);
  EXPECT_EQ(T5Tools_GetCTParam(vm.db(), 1), nullptr);
  EXPECT_EQ(T5Tools_Crc16(reinterpret_cast<const u8*>("abc"), 3), 0x5749);
  // With no bytes to read the start value 0xFFFF comes back, and the null pointer is never
  // followed.
  EXPECT_EQ(T5Tools_Crc16(nullptr, 0), 0xFFFF);
}

}  // namespace

namespace {

// One master; entries: input BOOL at slave 3 bit 1, output DINT nibble at slave 4,
// status bit of slave 2 into a BOOL, inverted output BOOL at slave 5 bit 0.
std::vector<u8> AsiConfig(u16 in, u16 out, u16 st, u16 inv) {
  // The layout is a 20-byte head, one master of 24 bytes and four variable entries of 8 bytes
  // each, so the entries begin at byte 44.
  std::vector<u8> c(20 + 24 + 4 * 8, 0);
  T5_Set16(c.data(), 1);
  T5_Set16(c.data() + 2, 4);
  const u8 e[4][4] = {{1, 3, 0x00, 1}, {1, 4, 0x02, 4}, {1, 2, 0x08, 0}, {1, 5, 0x12, 0}};
  const u16 cls[4] = {1, 2, 1, 1}, idx[4] = {in, out, st, inv};
  for (u32 v = 0; v < 4; ++v) {
    u8* p = c.data() + 44 + 8 * v;
    std::memcpy(p, e[v], 4);
    T5_Set16(p + 4, cls[v]);
    T5_Set16(p + 6, idx[v]);
  }
  return c;
}

TEST(TicAsi, ExchangeMovesBitsAndNibblesAndHonoursLocks) {
  TicVm vm("app A\nvar In BOOL\nvar Out DINT = 0x2A\nvar St BOOL\nvar Inv BOOL\nprogram P\nend\n");
  const auto cfg = AsiConfig(vm.Index("In"), vm.Index("Out"), vm.Index("St"), vm.Index("Inv"));
  // The record needs a head of 20 bytes, 412 for each master and 20 for each variable: 20 + 412 +
  // 80 = 512.
  EXPECT_EQ(T5VMAsi_GetSizingOf(cfg.data(), static_cast<u32>(cfg.size())), 20u + 412 + 4 * 20);
  EXPECT_EQ(T5VMAsi_GetSizingOf(cfg.data(), 30), 20u);  // cut short: nothing bound
  // The record is sized by the function and zeroed before it is opened; the image bytes that the
  // test writes later lie inside the 412 bytes of the master, which begin at byte 20.
  std::vector<u8> rec(T5VMAsi_GetSizingOf(cfg.data(), static_cast<u32>(cfg.size())), 0);
  ASSERT_EQ(T5VMAsi_Open(cfg.data(), static_cast<u32>(cfg.size()), rec.data(), vm.db()), 0u);
  u8* master = rec.data() + 20;
  EXPECT_EQ(T5_Get16(master + 404), 2u);  // inputs: the input and the status bit
  EXPECT_EQ(T5_Get16(master + 408), 2u);
  master[264 + 1] = 0x20;  // slave 3 (high nibble of byte 1), bit 1
  master[400] = 0x02;      // status of slave 2
  T5VMAsi_Exchange(rec.data(), vm.db());
  EXPECT_EQ(vm.Val("In"), "1");
  EXPECT_EQ(vm.Val("St"), "1");
  // Two slaves share a byte, the even one in the low half: slaves 4 and 5 are both in byte 2. Of
  // 0x2A only 0x0A fits the nibble, and writing it must leave the half of slave 5 alone.
  EXPECT_EQ(master[296 + 2] & 0x0F, 0x0A);  // low four bits of 0x2A into slave 4's nibble
  EXPECT_EQ(master[296 + 2] & 0x10, 0x10);  // inverted output of a FALSE sets slave 5 bit 0
  // A locked input keeps its value.
  T5VMTic_LockVar(vm.db(), vm.Index("In"), 0x01);
  // The input bit goes to 0 while In is locked, so the exchange would clear In if it ignored the
  // lock.
  master[264 + 1] = 0;
  T5VMAsi_Exchange(rec.data(), vm.db());
  EXPECT_EQ(vm.Val("In"), "1");
  u8 prof[256];
  T5VMAsi_GetMasterProfiles(rec.data(), 2, prof);
  EXPECT_EQ(prof[0], 0xFF);
  EXPECT_EQ(T5VMAsi_CanHotStart(cfg.data(), static_cast<u32>(cfg.size()), rec.data()), 0u);
  auto more = cfg;
  T5_Set16(more.data(), 2);
  // A second master needs its own 24 bytes between the first master and the variables. The open
  // record was built for one master, so this configuration is refused with 39, while the unchanged
  // one gives 0.
  more.insert(more.begin() + 44, 24, 0);
  EXPECT_EQ(T5VMAsi_CanHotStart(more.data(), static_cast<u32>(more.size()), rec.data()), 39u);
  T5VMAsi_Close(rec.data(), vm.db());
  // Closing clears the output byte, so the values of slaves 4 and 5 do not stay behind.
  EXPECT_EQ(master[296 + 2], 0);
}

}  // namespace

namespace {

TEST(TicBuilder, ProgramsOfEveryDirectiveDisassembleToTheSameBytes) {
  const std::string texts[] = {
      std::string("app B\n") + "steps 3\ntransitions 2\nxv 4\ntimers 5\nstack 8\nct 128 100\nclass TON required\n"
                               "class CTU\nfunction F1\nfunction F2\ninstance T1 TON\ninstance C1 CTU builtin value 7\n"
                               "var A DINT\nvar S STRING\nprogram P mode 1\nl:\n op 412 1 ~l ~m ~m\nm:\n op 528 &l\n"
                               " op 408 S \"odd\"\n op 287 T1 1 A\n op 286 F2 1 A 2\n op 68\nend\nprogram Q mode 3\nend\n",
  };
  for (const std::string& text : texts) {
    // The image is turned back into text and assembled again. The bytes of the two images are
    // compared, not the texts, since the same program may be written in more than one way.
    const T5ImgResult a = T5Img_Assemble(text);
    ASSERT_EQ(a.error, "") << text;
    std::string error;
    const std::string back = T5Img_Disassemble(a.image, a.slots, &error);
    ASSERT_EQ(error, "");
    const T5ImgResult b = T5Img_Assemble(back);
    ASSERT_EQ(b.error, "") << back;
    EXPECT_EQ(b.image, a.image) << back;
    BuiltDB d(a.image);
    ASSERT_EQ(d.result, 0u);
    // The record counts are one more than the text declares, because numbering starts at 1 and
    // entry 0 takes up room too: 3 steps give 4, 2 transitions give 3, 4 table entries give 5, and
    // 5 timers give 6.
    EXPECT_EQ(T5_Get16(T5VM_Rec(d.p(), 20) + 14), 4u);
    EXPECT_EQ(T5_Get16(T5VM_Rec(d.p(), 21) + 14), 3u);
    EXPECT_EQ(T5_Get16(T5VM_Rec(d.p(), 26) + 14), 5u);
    EXPECT_EQ(T5_Get16(T5VM_Rec(d.p(), 11) + 14), 6u);
    EXPECT_EQ(T5_Get16(T5VM_Rec(d.p(), 13) + 14), 3u);
    EXPECT_EQ(T5_Get16(T5VM_Rec(d.p(), 16) + 14), 3u);
    EXPECT_EQ(T5VM_SectionSize(T5VM_Rec(d.p(), T5S_CT)), 128u);
    EXPECT_EQ(T5_Get16(d.st() + T5ST_STACK), 8u);
    // Mode 1 leaves the first program waiting for its start, while mode 3 leaves the second one
    // inactive.
    EXPECT_EQ(T5_Get16(T5VMPrg_Entry(d.p(), 1) + T5PRG_STATE), T5PRGST_START);
    EXPECT_EQ(T5_Get16(T5VMPrg_Entry(d.p(), 2) + T5PRG_STATE), 0u);
    // Both programs verified whole: the checked length covers the code and its closing return.
    EXPECT_GT(T5_Get16(T5VMPrg_Entry(d.p(), 1) + T5PRG_CHECKED), 20u);
  }
}

}  // namespace
