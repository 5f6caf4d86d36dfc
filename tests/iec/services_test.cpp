// Strings, the VM error log and run-time resources on a built database.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <fcntl.h>

#include "iec/runtime/t5vmlog.h"
#include "iec/runtime/t5vmstr.h"
#include "iec_fixture.h"

namespace {

// Strings 1..5: A(255), B(255), D(255), S(7), T(10)
const char kStrings[] = "app S\nvar A STRING cap 255\nvar B STRING cap 255\nvar D STRING cap 255\n"
                        "var S STRING cap 7\nvar T STRING cap 10\n";
// The values are the one-based positions of the STRING lines in kStrings, so both lists must keep
// the same order. D is the roomy destination for most results, and S, with 7 places, is the one
// that shows clipping.
enum { A = 1, B = 2, D = 3, S = 4, T = 5 };

// Each test gets a newly built database, so no text carries over from one test to the next. Set
// and Get use the runtime's own store and read functions, so a fault in either would show up in
// every test here.
struct Strings : ::testing::Test {
  BuiltDB d{Assemble(kStrings)};
  // The text is cut to the capacity of string i on the way in, so a test that needs all of it must
  // pick A, B or D.
  void Set(u32 i, const char* t) { T5VMStr_AscForceC(d.p(), i, t); }
  std::string Get(u32 i) { return T5VMStr_GetText(d.p(), i); }
};

TEST_F(Strings, AssignmentCutsToTheCapacity) {
  ASSERT_EQ(d.result, 0u);
  Set(S, "0123456789");
  EXPECT_EQ(Get(S), "0123456");
  EXPECT_EQ(T5VMStr_GetLength(d.p(), S), 7u);
  // A null text empties the string; it does not leave "0123456" in place.
  T5VMStr_AscForceC(d.p(), S, nullptr);
  EXPECT_EQ(T5VMStr_IsEmpty(d.p(), S), 1u);
  T5VMStr_Char(d.p(), S, 'x');
  EXPECT_EQ(Get(S), "x");
  Set(A, "ignored");
  T5VMStr_AscForceC(d.p(), 99, "outside");  // an index outside the table changes nothing
  EXPECT_EQ(T5VMStr_GetText(d.p(), 99), std::string());
}

// 200 + 200 characters exceed the 255 places of D, so all of A goes in and only the first 55
// characters of B follow.
TEST_F(Strings, ConcatOfTwo200CharacterStringsKeeps255) {
  Set(A, std::string(200, 'a').c_str());
  Set(B, std::string(200, 'b').c_str());
  T5VMStr_Cat(d.p(), D, A, B);
  EXPECT_EQ(Get(D), std::string(200, 'a') + std::string(55, 'b'));
}

TEST_F(Strings, FunctionsAndTheirClipping) {
  Set(A, "HELLO");
  Set(B, "xy");
  struct Case {
    const char* what;
    std::function<void()> run;
    const char* want;
    // Only the cases that write to S name a destination; the others rely on this default.
    u32 dest = D;
  };
  // Positions count from 0: two characters deleted at 1 turn "HELLO" into "HLO". A negative insert
  // position acts as 0, while a negative count yields nothing for mid and left and removes nothing
  // for delete. Hex text has an even number of digits, so 0x123 becomes "0123", and a STRING(7)
  // destination ends up empty even for two digits. "HELLOxy" exactly fills the 7 places of S.
  const Case cases[] = {
      {"mid", [&] { T5VMStr_Mid(d.p(), D, A, 1, 3); }, "ELL"},
      {"mid negative count", [&] { T5VMStr_Mid(d.p(), D, A, 1, -1); }, ""},
      {"mid past end", [&] { T5VMStr_Mid(d.p(), D, A, 9, 2); }, ""},
      {"left beyond length", [&] { T5VMStr_Left(d.p(), D, A, 99); }, "HELLO"},
      {"left negative", [&] { T5VMStr_Left(d.p(), D, A, -1); }, ""},
      {"right", [&] { T5VMStr_Right(d.p(), D, A, 2); }, "LO"},
      {"insert", [&] { T5VMStr_Insert(d.p(), D, A, B, 2); }, "HExyLLO"},
      {"insert negative position", [&] { T5VMStr_Insert(d.p(), D, A, B, -4); }, "xyHELLO"},
      {"insert into a short destination", [&] { T5VMStr_Insert(d.p(), S, A, B, 5); }, "HELLOxy", S},
      {"delete", [&] { T5VMStr_Delete(d.p(), D, A, 1, 2); }, "HLO"},
      {"delete too many", [&] { T5VMStr_Delete(d.p(), D, A, 3, 50); }, "HEL"},
      {"delete negative count", [&] { T5VMStr_Delete(d.p(), D, A, 3, -1); }, "HELLO"},
      {"hex of 0", [&] { T5VMStr_HtoA(d.p(), D, 0); }, "00"},
      {"hex of 0x1F", [&] { T5VMStr_HtoA(d.p(), D, 0x1F); }, "1F"},
      {"hex of 0x123", [&] { T5VMStr_HtoA(d.p(), D, 0x123); }, "0123"},
      {"hex into STRING(7)", [&] { T5VMStr_HtoA(d.p(), S, 0x1F); }, "", S},
  };
  for (const Case& c : cases) {
    // Both destinations start with a known text, so an expected "" proves that the function
    // cleared the string and did not just return early.
    Set(D, "old");
    Set(S, "old");
    c.run();
    EXPECT_EQ(Get(c.dest), c.want) << c.what;
  }
}

TEST_F(Strings, CompareFindAsciiCrc) {
  struct Case {
    const char *a, *b;
    i32 cmp;
    u32 find;
  };
  // Compare gives the difference of the first unequal characters, 'X' - 'A' = 23 for "XABAB" and
  // "AB", but just -1 or 1 when one text is the beginning of the other. Find counts from 1, so
  // "AB" in "XABAB" is at 2; 0 means not found, which includes an empty search text.
  const Case cases[] = {{"AB", "ABC", -1, 0}, {"B", "A", 1, 0}, {"", "", 0, 0}, {"", "A", -1, 0},
                        {"ABC", "ABC", 0, 1}, {"XABAB", "AB", 'X' - 'A', 2}, {"AB", "", 1, 0}};
  for (const Case& c : cases) {
    Set(A, c.a);
    Set(B, c.b);
    EXPECT_EQ(T5VMStr_Compare(d.p(), A, B), c.cmp) << c.a << "/" << c.b;
    EXPECT_EQ(T5VMStr_Find(d.p(), A, B), c.find) << c.a << "/" << c.b;
  }
  Set(A, "abc");
  EXPECT_EQ(T5VMStr_Crc16(d.p(), A), 0x5749);
  EXPECT_EQ(T5VMStr_Ascii(d.p(), A, 2), 'c');
  // Index 3 is one past the last character of "abc"; it and a negative index both give 0.
  EXPECT_EQ(T5VMStr_Ascii(d.p(), A, 3), 0);
  EXPECT_EQ(T5VMStr_Ascii(d.p(), A, -1), 0);
  Set(A, "");
  EXPECT_EQ(T5VMStr_Crc16(d.p(), A), 0xFFFF);
  // Conversion accepts lower-case digits and stops at the first character that is not hexadecimal,
  // here 'Z'.
  Set(A, "1fZ");
  EXPECT_EQ(T5VMStr_AtoH(d.p(), A), 0x1Fu);
}

TEST(ErrorLog, SeventeenthPushIsLostAndPopsComeOldestFirst) {
  BuiltDB d(Assemble("app L\n"));
  ASSERT_EQ(d.result, 0u);
  // Code, argument and data get different multiples of i, so fields swapped in the log would be
  // noticed.
  for (u16 i = 1; i <= 17; ++i) T5VMLog_Push(d.p(), i, static_cast<u16>(i * 2), i * 3u);
  EXPECT_EQ(T5_Get16(d.st() + T5ST_LOGCOUNT), 16);
  EXPECT_TRUE(T5VM_State(d.p()) & T5STATE_ERROR);
  u16 code, arg;
  u32 data;
  ASSERT_EQ(T5VMLog_Pop(d.p(), &code, &arg, &data), 1u);
  EXPECT_EQ(code, 1);
  EXPECT_EQ(arg, 2);
  EXPECT_EQ(data, 3u);
  T5VMLog_Push(d.p(), 99, 0, 0);  // room again
  // Code 17 never appears: it was dropped when pushed, and the later 99 took the place freed by
  // the first pop.
  for (u16 want = 2; want <= 16; ++want) {
    ASSERT_EQ(T5VMLog_Pop(d.p(), &code, &arg, &data), 1u);
    EXPECT_EQ(code, want);
  }
  ASSERT_EQ(T5VMLog_Pop(d.p(), &code, &arg, &data), 1u);
  EXPECT_EQ(code, 99);
  // The error state lasts as long as entries remain and goes away with the last pop.
  EXPECT_FALSE(T5VM_State(d.p()) & T5STATE_ERROR);
  EXPECT_EQ(T5VMLog_Pop(d.p(), &code, &arg, &data), 0u);
  // code still held 99 from the pop before, so the zero shows that a failed pop clears its
  // outputs.
  EXPECT_EQ(code | arg | data, 0u);
  T5VMLog_Push(nullptr, 1, 1, 1);  // ignored
}

TEST(ErrorLog, UnresolvedNamesAndSystemCodes) {
  BuiltDB d(Assemble("app L\n"));
  T5VMLog_RegisterUnresolved(d.p(), "SHORT");
  T5VMLog_RegisterUnresolved(d.p(), "ABCDEFGHIJKLMNOPQRST");
  EXPECT_STREQ(T5VMLog_GetUnresolved(d.p(), 0), "SHORT");
  // A name of 20 characters is kept as its first 13 plus "..", 15 in all.
  EXPECT_STREQ(T5VMLog_GetUnresolved(d.p(), 1), "ABCDEFGHIJKLM..");
  EXPECT_EQ(T5VMLog_GetUnresolved(d.p(), 2), nullptr);
  u16 c;
  // This log takes no database and so is shared by the whole process. The test needs it empty at
  // the start, and its pops leave it empty again.
  for (u16 i = 1; i <= 17; ++i) T5VMLog_PushSys(i);
  for (u16 i = 1; i <= 16; ++i) {
    ASSERT_EQ(T5VMLog_PopSys(&c), 1u);
    EXPECT_EQ(c, i);
  }
  EXPECT_EQ(T5VMLog_PopSys(&c), 0u);
}

// Creation answers 1 for success, 2 for an identifier that is out of range or already in use, 3
// for a zero count and 4 for a size that cannot be had. For the last, 0x40000001 x 4 is
// 0x100000004, which would be only 4 in 32 bits.
TEST(Resources, DynamicArrays) {
  BuiltDB d(Assemble("app R\nheap 1024\n"));
  EXPECT_EQ(T5VMRsc_CreateArray(d.p(), 128, 10, 4), 2u);
  EXPECT_EQ(T5VMRsc_CreateArray(d.p(), 5, 0, 4), 3u);
  EXPECT_EQ(T5VMRsc_CreateArray(d.p(), 5, 10, 4), 1u);
  EXPECT_EQ(T5VMRsc_CreateArray(d.p(), 5, 10, 4), 2u);
  // count x size beyond 32 bits is refused instead of wrapping to a small block
  EXPECT_EQ(T5VMRsc_CreateArray(d.p(), 6, 0x40000001, 4), 4u);
  EXPECT_EQ(T5VMRsc_Exist(d.p()), 1u);
  u32 v = 77, out = 0;
  EXPECT_EQ(T5VMRsc_WriteArray(d.p(), 5, 9, 4, &v), 1u);
  EXPECT_EQ(T5VMRsc_ReadArray(d.p(), 5, 9, 4, &out), 1u);
  EXPECT_EQ(out, 77u);
  // Ten elements of 4 bytes end at byte 40, and index 10 would need 44. A refused write answers 3,
  // but a refused read answers 0.
  EXPECT_EQ(T5VMRsc_WriteArray(d.p(), 5, 10, 4, &v), 3u);
  EXPECT_EQ(T5VMRsc_ReadArray(d.p(), 5, 10, 4, &out), 0u);
  // (index + 1) x size is counted in 64 bits: index 0xFFFFFFFF does not wrap to 0
  EXPECT_EQ(T5VMRsc_WriteArray(d.p(), 5, 0xFFFFFFFFu, 4, &v), 3u);
  EXPECT_EQ(T5VMRsc_ReadArray(d.p(), 5, 0xFFFFFFFFu, 4, &out), 0u);
  EXPECT_EQ(T5VMRsc_WriteArray(d.p(), 7, 0, 4, &v), 2u);
  T5VMRsc_FreeAll(d.p());
  EXPECT_EQ(T5VMRsc_Exist(d.p()), 0u);
}

TEST(Resources, ShutdownClosesValidSocketsOnly) {
  BuiltDB d(Assemble("app R\n"));
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  for (u32 h : {static_cast<u32>(fd), 0xFFFFFFFFu}) {
    u8* e = T5VMRsc_GetFreeItem(d.p());
    ASSERT_NE(e, nullptr);
    // An entry holds the handle in its first four bytes, a 16-bit value at 8 and the kind of
    // resource at 10. The second handle is -1 as unsigned, a socket that was never opened.
    T5_Set32(e, h);
    T5_Set16(e + 8, 1);
    T5_Set16(e + 10, T5RSC_SOCKET);
  }
  // Confirms that the invalid handle really is in the table, so that FreeAll has to deal with it.
  EXPECT_NE(T5VMRsc_FindSocket(d.p(), 0xFFFFFFFFu), nullptr);
  T5VMRsc_FreeAll(d.p());
  // fcntl fails with EBADF only if the descriptor was really closed, not merely dropped from the
  // table.
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(T5VMRsc_FindSocket(d.p(), static_cast<u32>(fd)), nullptr);
}

}  // namespace
