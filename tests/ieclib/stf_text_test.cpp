// String, byte-array and date-time standard functions through the dispatcher.
#include <cstdlib>
#include <ctime>

#include "iec/library/t5libclock.h"
#include "iec/library/t5vmstf.h"
#include "iec/runtime/t5vmstr.h"
#include "ieclib_fixture.h"

namespace {

enum : u16 {
  ASCII = 40, CHAR = 41, DELETE = 42, FIND = 43, INSERT = 44, LEFT = 45, MID = 46, MLEN = 47, REPLACE = 48,
  RIGHT = 49, DAY_TIME = 63, ATOH = 89, HTOA = 90, CRC16 = 93, DTCURTIME = 118, DTCURDATE = 119, DTDAY = 120,
  DTMONTH = 121, DTYEAR = 122, DTSEC = 123, DTMIN = 124, DTHOUR = 125, DTMS = 126, STRINGTOARRAY = 137,
  ARRAYTOSTRING = 138, SRINGTOARRAY32 = 139, ARRAYTOSTRING16 = 142, DTFORMAT = 171, NUMTOSTRING = 196,
};

struct StfText : ::testing::Test {
  LibDB db;
  // Lays out the instruction as function number, operand count, operands; the result's index comes
  // first among the operands.
  u32 Call(u16 fn, std::vector<u16> ops) {
    std::vector<u16> ins{fn, static_cast<u16>(ops.size())};
    ins.insert(ins.end(), ops.begin(), ops.end());
    return T5VMStf_Execute(db.p(), ins.data());
  }
  void Str(u32 i, const char* t) { T5VMStr_AscForceC(db.p(), i, t); }
  // Reads string i back as text; the overload with a text argument sets it.
  std::string Str(u32 i) { return T5VMStr_GetText(db.p(), i); }
};

// Strings S1 = IN1, S2 = IN2, result S3; DINT D1 = n, D2 = P.
struct StrCase {
  u16 fn;
  const char* in1;
  const char* in2;
  i32 n, p;
  const char* out;
};

TEST_F(StfText, StringFunctionsTakeOneBasedPositions) {
  // Counts that run past the end are cut to what is there, and negative counts give an empty text.
  // For REPLACE and INSERT a position past the end appends: REPLACE of 0 characters at 7 in a
  // 6-character text gives "ABCDEFxy". INSERT puts the text before position P, so P = 2 turns
  // "ABC" into "AxBC".
  const StrCase cases[] = {
      {MID, "ABCDEF", "", 2, 3, "CD"},
      {MID, "ABCDEF", "", 10, 5, "EF"},
      {MID, "ABCDEF", "", 2, 0, "AB"},  // P = 0 reaches the operation as -1: from the start
      {MID, "ABCDEF", "", -1, 1, ""},
      {DELETE, "ABCDEF", "", 2, 3, "ABEF"},
      {DELETE, "ABCDEF", "", 9, 5, "ABCD"},
      {REPLACE, "ABCDEF", "xy", 2, 3, "ABxyEF"},
      {REPLACE, "ABCDEF", "xy", 0, 7, "ABCDEFxy"},
      {INSERT, "ABC", "x", 0, 2, "AxBC"},
      {INSERT, "ABC", "x", 0, 1, "xABC"},
      {INSERT, "ABC", "x", 0, 9, "ABCx"},
      {LEFT, "ABCDEF", "", 2, 0, "AB"},
      {LEFT, "ABCDEF", "", -3, 0, ""},
      {RIGHT, "ABCDEF", "", 2, 0, "EF"},
      {RIGHT, "ABCDEF", "", 99, 0, "ABCDEF"},
  };
  for (const StrCase& c : cases) {
    Str(1, c.in1);
    Str(2, c.in2);
    // No case expects "old", so the cases with an empty result also show that the result was
    // written.
    Str(3, "old");
    db.D(1, c.n);
    db.D(2, c.p);
    std::vector<u16> ops;
    // The operand lists differ: the result S3 and the input strings come first, then the count D1
    // and the position D2. INSERT has no count, and LEFT and RIGHT have no position.
    switch (c.fn) {
      case MID: case DELETE: ops = {3, 1, 1, 2}; break;
      case REPLACE: ops = {3, 1, 2, 1, 2}; break;
      case INSERT: ops = {3, 1, 2, 2}; break;
      default: ops = {3, 1, 1}; break;
    }
    ASSERT_EQ(Call(c.fn, ops), 1u);
    EXPECT_EQ(Str(3), c.out) << c.fn << " " << c.in1 << " n " << c.n << " p " << c.p;
  }
}

TEST_F(StfText, StringResultsCutAtTheResultsRoom) {
  // S4 is the result here; a 40-character room holds 40 of the 45 characters.
  Str(1, "0123456789012345678901234567890123456789");
  Str(2, "ABCDE");
  db.D(2, 1);
  // P = 1 asks for "ABCDE" in front, but IN1 alone fills the 40 characters, so the inserted text
  // is dropped and not the end of IN1.
  ASSERT_EQ(Call(INSERT, {4, 1, 2, 2}), 1u);
  EXPECT_EQ(Str(4).size(), 40u);
  EXPECT_EQ(Str(4), "0123456789012345678901234567890123456789");  // no room left in IN1
  // The characters start 2 bytes into the stored string, so the closing NUL after 40 of them is at
  // byte 42.
  EXPECT_EQ(T5VMStr_Get(db.p(), 4)[2 + 40], 0);
}

TEST_F(StfText, NumericResultsOfStrings) {
  Str(1, "ABCA");
  Str(2, "CA");
  // The position found counts from 1: "CA" starts at the third character of "ABCA". A text not
  // found gives 0.
  ASSERT_EQ(Call(FIND, {5, 1, 2}), 1u);
  EXPECT_EQ(db.D(5), 3);
  Str(2, "Z");
  Call(FIND, {5, 1, 2});
  EXPECT_EQ(db.D(5), 0);
  Str(1, "A");
  // Position 1 is the only one in a one-character text; past the end, zero and negative positions
  // all give 0.
  for (auto [p, want] : {std::pair{1, 65}, {2, 0}, {0, 0}, {-5, 0}}) {
    db.D(2, p);
    Call(ASCII, {5, 1, 2});
    EXPECT_EQ(db.D(5), want) << p;
  }
  Str(1, "hello");
  Call(MLEN, {5, 1});
  EXPECT_EQ(db.D(5), 5);
  // Hex digits count in either case, and the "!" adds nothing to the number.
  Str(1, "1aF!");
  Call(ATOH, {5, 1});
  EXPECT_EQ(db.D(5), 0x1AF);
  db.D(1, 0xBEEF);
  Call(HTOA, {3, 1});
  EXPECT_EQ(Str(3), "BEEF");
  db.D(1, 0x41);
  Call(CHAR, {3, 1});
  EXPECT_EQ(Str(3), "A");
  Str(1, "123456789");
  Call(CRC16, {1, 1});
  EXPECT_EQ(db.W(1), 0x4B37);  // CRC-16/MODBUS check value
}

TEST_F(StfText, LockedStringResultIsLeftAlone) {
  Str(1, "ABCDEF");
  Str(3, "keep");
  db.Lock(3, T5LOCK_STRING);
  // Count 2 and position 1 are valid, so without the lock LEFT would write "AB" and RIGHT "EF";
  // the unchanged text comes from the lock alone.
  db.D(1, 2);
  db.D(2, 1);
  for (u16 fn : {LEFT, RIGHT}) Call(fn, {3, 1, 1});
  Call(MID, {3, 1, 1, 2});
  Call(REPLACE, {3, 1, 1, 1, 2});
  Call(DAY_TIME, {3, 1});
  Call(DTFORMAT, {3, 1});
  EXPECT_EQ(Str(3), "keep");
  // A locked DINT result keeps its value too.
  db.D(5, 77);
  db.Lock(5, T5LOCK_32);
  Call(MLEN, {5, 1});
  EXPECT_EQ(db.D(5), 77);
}

TEST_F(StfText, TimePartsAreSignedAndTheHourIsNotReduced) {
  // Times are in milliseconds, and division and remainder round toward zero: -61000 ms is -61 s,
  // and -61 rem 60 gives -1. A date is packed as year << 16, month << 8 and day.
  struct { u16 fn; i32 in, out; } cases[] = {
      {DTHOUR, 25 * 3600000, 25}, {DTMIN, 25 * 3600000, 0}, {DTSEC, 25 * 3600000, 0},
      {DTHOUR, 13 * 3600000 + 45 * 60000 + 30 * 1000 + 250, 13}, {DTMIN, 13 * 3600000 + 45 * 60000 + 30 * 1000 + 250, 45},
      {DTSEC, 13 * 3600000 + 45 * 60000 + 30 * 1000 + 250, 30}, {DTMS, 13 * 3600000 + 45 * 60000 + 30 * 1000 + 250, 250},
      {DTMS, -1500, -500}, {DTSEC, -61000, -1}, {DTMIN, -3660000, -1}, {DTHOUR, -3600000, -1},
      {DTYEAR, (2026 << 16) | (12 << 8) | 13, 2026}, {DTMONTH, (2026 << 16) | (12 << 8) | 13, 12},
      {DTDAY, (2026 << 16) | (12 << 8) | 13, 13},
  };
  for (auto& c : cases) {
    db.D(1, c.in);
    Call(c.fn, {2, 1});
    EXPECT_EQ(db.D(2), c.out) << c.fn << " " << c.in;
  }
}

// 2026-12-13 (a Sunday) 01:02:03.456 UTC.
void FixedClock(time_t* s, u32* ms) {
  *s = 1797123723;
  *ms = 456;
}

// Fixes both the clock and the time zone, since the local texts and times depend on the two
// together.
struct StfClock : StfText {
  std::string oldTz;
  void SetUp() override {
    // TZ belongs to the whole process, so its old value is kept for TearDown to put back for later
    // tests.
    if (const char* tz = std::getenv("TZ")) oldTz = tz;
    setenv("TZ", "UTC", 1);
    // The C library takes up a changed TZ for certain only after tzset, so each change of TZ here
    // is followed by it.
    tzset();
    T5LibClock_SetSource(FixedClock);
  }
  void TearDown() override {
    T5LibClock_SetSource(nullptr);
    if (oldTz.empty()) unsetenv("TZ");
    else setenv("TZ", oldTz.c_str(), 1);
    tzset();
  }
};

TEST_F(StfClock, CurrentDateTimeAndTexts) {
  Call(DTCURDATE, {1});
  EXPECT_EQ(db.D(1), (2026 << 16) | (12 << 8) | 13);
  Call(DTCURTIME, {2});
  // 1 h 2 min 3 s 456 ms is 3600000 + 120000 + 3000 + 456 = 3723456.
  EXPECT_EQ(db.D(2), 3723456);
  // The selector picks the text: 1 the time, 2 the weekday, and both 7 and 0 the date.
  for (auto [sel, want] : {std::pair{1, "01:02:03"}, {2, "Sunday"}, {7, "2026/12/13"}, {0, "2026/12/13"}}) {
    db.D(3, sel);
    Call(DAY_TIME, {1, 3});
    EXPECT_EQ(Str(1), want) << sel;
  }
  // The last specifier is not a known one and must come out as it stands.
  Str(2, "%Y-%m-%d %H:%M:%S %q");
  Call(DTFORMAT, {1, 2});
  EXPECT_EQ(Str(1), "2026-12-13 01:02:03 %q");
  // The format may be the result variable itself.
  Str(1, "%d/%m");
  Call(DTFORMAT, {1, 1});
  EXPECT_EQ(Str(1), "13/12");
  // Another zone moves the local date.
  setenv("TZ", "Asia/Tokyo", 1);
  tzset();
  // Tokyo is 9 hours ahead of UTC, so the same instant now reads 10:02:03.456.
  Call(DTCURTIME, {2});
  EXPECT_EQ(db.D(2), 3723456 + 9 * 3600000);
}

TEST_F(StfText, ByteArraysAndStrings) {
  // B1..B6 are a 6-byte array at index 1.
  const u8 bytes[] = {'H', 'e', 'l', 'l', 'o', '!'};
  for (u32 i = 0; i < 6; ++i) db.B(1 + i, bytes[i]);
  db.D(1, 4);
  // The operands are the copied count D2, the text S3, the array's first index, its declared size
  // 6 and the wanted count D1. The size is a plain number, not an index.
  Call(ARRAYTOSTRING, {2, 3, 1, 6, 1});
  EXPECT_EQ(db.D(2), 4);
  EXPECT_EQ(Str(3), "Hell");
  db.D(1, -1);  // a negative count copies the declared size
  Call(ARRAYTOSTRING, {2, 3, 1, 6, 1});
  EXPECT_EQ(Str(3), "Hello!");
  // Back into 3 elements: only 3 are written, the 4th is untouched.
  db.B(20, 0x55);
  Str(1, "xyzw");
  // The array is B17..B19, so the "w" of "xyzw" finds no place and the 0x55 in B20 must survive.
  Call(STRINGTOARRAY, {2, 1, 17, 3});
  EXPECT_EQ(db.D(2), 3);
  EXPECT_EQ(db.B(17), 'x');
  EXPECT_EQ(db.B(19), 'z');
  EXPECT_EQ(db.B(20), 0x55);
  // An array whose declared size runs past its table is refused: nothing copied.
  Call(STRINGTOARRAY, {2, 1, 39, 5});
  EXPECT_EQ(db.D(2), 0);
  // 16-bit elements: W1..W2 = "AB" "CD".
  db.W(1, 'A' | ('B' << 8));
  db.W(2, 'C' | ('D' << 8));
  // The count is in elements, not characters: 2 words give 4 characters, the low byte of each
  // first.
  db.D(1, 2);
  Call(ARRAYTOSTRING16, {2, 3, 1, 2, 1});
  EXPECT_EQ(Str(3), "ABCD");
  Str(1, "abcdefgh");
  Call(SRINGTOARRAY32, {2, 1, 30, 2});
  EXPECT_EQ(db.D(2), 2);
  // The first character goes to the lowest byte: "abcd" is 0x61 to 0x64 upward, which reads as
  // 0x64636261.
  EXPECT_EQ(static_cast<u32>(db.D(30)), 0x64636261u);
}

TEST_F(StfText, NumToStringByTypeCode) {
  db.F(1, 3.14159f);
  // D2 is the width and D3 the number of decimals: "3.14" is padded on the left to 8 characters.
  // Width 0, as used below, adds no padding.
  db.D(2, 8);
  db.D(3, 2);
  Call(NUMTOSTRING, {3, T5C_REAL, 1, 2, 3});
  EXPECT_EQ(Str(3), "    3.14");
  db.D(4, -42);
  db.D(2, 0);
  db.D(3, 0);
  Call(NUMTOSTRING, {3, T5C_DINT, 4, 2, 3});
  EXPECT_EQ(Str(3), "-42");
}

}  // namespace
