// Field editors: keys in, text and stored value out.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "hmi/field_edit.h"

// The source compiles in one batch with others of its program: its helpers
// keep to its own namespace.
namespace field_edit_test {

namespace {

// An FCB together with the text buffer it edits. f.text points into the same object, so a copied
// Field would still write to the buffer of the one it was copied from.
struct Field {
  FCB f{};
  u8 buf[600]{};
  // The default maximum of -1 is 0xFFFFFFFF when read as unsigned, which leaves an unsigned field
  // the full 32-bit range.
  Field(u8 kind, u8 width, u8 format = 0, i32 mn = 0, i32 mx = -1) {
    f.kind = kind;
    f.width = width;
    f.format = format;
    f.minimum = mn;
    f.maximum = mx;
    f.text = buf;
  }
  std::string Text() const { return reinterpret_cast<const char*>(buf); }
};

// Relies on the codes of the ten digit keys being consecutive from FKEY_0.
u8 Digit(int d) { return static_cast<u8>(FKEY_0 + d); }

// Types the digits of s; returns the result of the last key.
u32 TypeNum(FCB* f, u32* v, const char* s) {
  u32 r = 0;
  for (; *s; ++s) r = FLD_NumEdit(f, v, Digit(*s - '0'));
  return r;
}

TEST(FieldEdit, UnsignedDecimalTakesTheLargestValueOnly) {
  Field fl(FK_UDEC, 10);
  u32 v = 7;
  // Loads the shown value before any key. The first digit typed replaces it, so the 7 does not
  // stay in front of the typed text.
  FLD_NumUpdate(&fl.f, v, 1);
  EXPECT_EQ(TypeNum(&fl.f, &v, "4294967295"), FED_CHANGED);
  EXPECT_EQ(fl.Text(), "4294967295");
  Field f2(FK_UDEC, 10);
  FLD_NumUpdate(&f2.f, 0, 1);
  EXPECT_EQ(TypeNum(&f2.f, &v, "429496729"), FED_CHANGED);
  // The tenth digit would make 4294967296, one more than 32 bits hold. Only nine of the ten places
  // are in use, so it is the overflow and not the width that refuses it.
  EXPECT_EQ(FLD_NumEdit(&f2.f, &v, Digit(6)), FED_IGNORED);
  EXPECT_EQ(FLD_NumEdit(&fl.f, &v, FKEY_ENTER), FED_ENTER);
  EXPECT_EQ(v, 4294967295u);
}

// Limits are checked at Enter, not while typing: with 10 to 100, both "5" and "500" can be typed.
// Enter still returns FED_ENTER and ends the edit, so the result code does not tell a caller that
// the value was dropped; v simply keeps its 7.
TEST(FieldEdit, EnterOutsideLimitsEndsWithoutStoring) {
  struct C {
    const char* typed;
    u32 stored;
  } cases[] = {{"50", 50}, {"5", 7}, {"500", 7}};
  for (const auto& c : cases) {
    Field fl(FK_UDEC, 3, 0, 10, 100);
    u32 v = 7;
    FLD_NumUpdate(&fl.f, v, 1);
    TypeNum(&fl.f, &v, c.typed);
    EXPECT_EQ(FLD_NumEdit(&fl.f, &v, FKEY_ENTER), FED_ENTER);
    EXPECT_EQ(fl.f.editing, FE_IDLE);
    EXPECT_EQ(v, c.stored) << c.typed;
  }
}

TEST(FieldEdit, WidthBoundsTyping) {
  Field fl(FK_UDEC, 3);
  u32 v = 0;
  FLD_NumUpdate(&fl.f, 0, 1);
  TypeNum(&fl.f, &v, "123");
  EXPECT_EQ(FLD_NumEdit(&fl.f, &v, Digit(4)), FED_IGNORED);
  EXPECT_EQ(fl.Text(), "123");
}

// The sign key negates what is typed so far, and later digits extend the magnitude: -12 followed
// by 3 gives -123, not -117.
TEST(FieldEdit, SignedSignAndNegativeDigits) {
  Field fl(FK_SDEC, 5, 0, -99999, 99999);
  u32 v = 0;
  FLD_NumUpdate(&fl.f, 0, 1);
  TypeNum(&fl.f, &v, "12");
  EXPECT_EQ(FLD_NumEdit(&fl.f, &v, FKEY_SIGN), FED_CHANGED);
  EXPECT_EQ(fl.Text(), "-12");
  TypeNum(&fl.f, &v, "3");
  EXPECT_EQ(fl.Text(), "-123");
  FLD_NumEdit(&fl.f, &v, FKEY_ENTER);
  EXPECT_EQ(static_cast<i32>(v), -123);
}

// An arrow key instead of a digit starts cursor mode, where the text is padded with zeros to the
// full width and step holds the place value under the cursor. Up on the tens turns 125 into 135;
// typing 9 there overwrites that one digit and gives 195.
TEST(FieldEdit, CursorModeArrowsChangeTheDigitUnderTheCursor) {
  Field fl(FK_UDEC, 4, 0, 0, 9999);
  u32 v = 0;
  FLD_NumUpdate(&fl.f, 125, 1);
  EXPECT_EQ(FLD_NumEdit(&fl.f, &v, FKEY_LEFT), FED_CHANGED);  // cursor mode at the units
  EXPECT_EQ(fl.f.step, 1u);
  FLD_NumEdit(&fl.f, &v, FKEY_LEFT);  // tens
  EXPECT_EQ(fl.f.step, 10u);
  FLD_NumEdit(&fl.f, &v, FKEY_UP);
  EXPECT_EQ(fl.Text(), "0135");
  FLD_NumEdit(&fl.f, &v, Digit(9));
  EXPECT_EQ(fl.Text(), "0195");
  FLD_NumEdit(&fl.f, &v, FKEY_ENTER);
  EXPECT_EQ(v, 195u);
  // Below the minimum the arrow is refused.
  Field lo(FK_UDEC, 4, 0, 100, 9999);
  FLD_NumUpdate(&lo.f, 100, 1);
  FLD_NumEdit(&lo.f, &v, FKEY_LEFT);
  // One step down at the units would give 99, under the minimum of 100. Here the limit is applied
  // at the key, unlike typed digits, which wait for Enter.
  EXPECT_EQ(FLD_NumEdit(&lo.f, &v, FKEY_DOWN), FED_IGNORED);
}

// Repeating a key cycles the last digit through 2, A, B and C in place. A different key leaves
// that digit as it is and appends, so 1 after C gives "C1".
TEST(FieldEdit, HexMultiTapReplacesTheLastDigit) {
  Field fl(FK_HEX, 4);
  u32 v = 0;
  FLD_NumUpdate(&fl.f, 0, 1);
  const char* seen[] = {"2", "A", "B", "C"};
  for (const char* s : seen) {
    EXPECT_EQ(FLD_NumEdit(&fl.f, &v, Digit(2)), FED_CHANGED);
    EXPECT_EQ(fl.Text(), s);
  }
  FLD_NumEdit(&fl.f, &v, Digit(1));
  EXPECT_EQ(fl.Text(), "C1");
}

TEST(FieldEdit, FloatTyping) {
  float lo = -1000, hi = 1000;
  Field fl(FK_FLOAT, 3, 2);
  // Float limits travel as raw bits in the integer members; a plain assignment would convert the
  // number and store the wrong pattern.
  std::memcpy(&fl.f.minimum, &lo, 4);
  std::memcpy(&fl.f.maximum, &hi, 4);
  u32 v = 0;
  FLD_FloatUpdate(&fl.f, 0, 1);
  for (u8 k : std::initializer_list<u8>{Digit(1), Digit(2), FKEY_POINT, Digit(5), Digit(0), Digit(7)}) FLD_FloatEdit(&fl.f, &v, k);
  EXPECT_EQ(fl.Text(), "12.50");  // a third decimal is refused
  FLD_FloatEdit(&fl.f, &v, FKEY_SIGN);
  EXPECT_EQ(fl.Text(), "-12.50");
  EXPECT_EQ(FLD_FloatEdit(&fl.f, &v, FKEY_ENTER), FED_ENTER);
  float got;
  std::memcpy(&got, &v, 4);
  EXPECT_FLOAT_EQ(got, -12.5f);
  // Exponent form.
  Field ex(FK_FLOATEXP, 2, 1);
  std::memcpy(&ex.f.minimum, &lo, 4);
  float big = 1e30f;
  std::memcpy(&ex.f.maximum, &big, 4);
  FLD_FloatUpdate(&ex.f, 0, 1);
  // The first point starts the decimals and the second moves on to the exponent. Its two places
  // take 0 and 3, and the 9 leaves the text unchanged: 1.5E+03 is 1500.
  for (u8 k : std::initializer_list<u8>{Digit(1), FKEY_POINT, Digit(5), FKEY_POINT, Digit(0), Digit(3), Digit(9)}) FLD_FloatEdit(&ex.f, &v, k);
  EXPECT_EQ(ex.Text(), "1.5E+03");
  FLD_FloatEdit(&ex.f, &v, FKEY_ENTER);
  std::memcpy(&got, &v, 4);
  EXPECT_FLOAT_EQ(got, 1500.f);
}

TEST(FieldEdit, LrealStoresDouble) {
  Field fl(FK_LREAL, 4, 3);
  // Double limits have members of their own, since minimum and maximum are too narrow for them.
  fl.f.lmin = -1e9;
  fl.f.lmax = 1e9;
  FLD_LrealUpdate(&fl.f, 0, 0, 1);
  double v = 0;
  for (u8 k : std::initializer_list<u8>{Digit(4), Digit(2), FKEY_POINT, Digit(1), Digit(2), Digit(5)}) FLD_LrealEdit(&fl.f, &v, k);
  EXPECT_EQ(FLD_LrealEdit(&fl.f, &v, FKEY_ENTER), FED_ENTER);
  // 42.125 is exact in binary, so the stored double can be compared closely.
  EXPECT_DOUBLE_EQ(v, 42.125);
}

TEST(FieldEdit, TextWidthFiveTakesFour) {
  Field fl(FK_TEXT, 5);
  FLD_LitUpdate(&fl.f, 1);
  // The shift and caps states are globals shared between tests, so each test that depends on them
  // sets them first.
  sft_key = caps_key = 0;
  caps_key = 1;  // upper case as typed
  for (char c : std::string("ABCD")) EXPECT_EQ(FLD_LitEdit(&fl.f, static_cast<u8>(c)), FED_CHANGED);
  EXPECT_EQ(FLD_LitEdit(&fl.f, 'E'), FED_FULL);
  EXPECT_EQ(fl.Text(), "ABCD");
  EXPECT_EQ(FLD_LitEdit(&fl.f, FKEY_BACKSPACE), FED_CHANGED);
  EXPECT_EQ(fl.Text(), "ABC");
  // The cursor now stands before C, and the next character is inserted there rather than typed
  // over it.
  EXPECT_EQ(FLD_LitEdit(&fl.f, FKEY_LEFT), FED_CHANGED);
  EXPECT_EQ(FLD_LitEdit(&fl.f, 'X'), FED_CHANGED);
  EXPECT_EQ(fl.Text(), "ABXC");
  EXPECT_EQ(FLD_LitEdit(&fl.f, FKEY_ENTER), FED_ENTER);
  // Enter also drops the caps state, so it does not carry over to the next field.
  EXPECT_EQ(caps_key, 0);
}

// KeyFilter rewrites the key in place, so k is loaded again before each call. Without shift a
// letter becomes lower case; after a shift key the next key alone is shifted, which turns 1 into
// an exclamation mark.
TEST(FieldEdit, ShiftAndCapsOnTheAlphanumericKeypad) {
  sft_key = caps_key = 0;
  u8 st[2] = {0, 255};
  u8 k = 'A';
  KeyFilter(st, &k, FK_TEXT);
  EXPECT_EQ(k, 'a');
  k = FKEY_SHIFT;
  KeyFilter(st, &k, FK_TEXT);
  k = '1';
  KeyFilter(st, &k, FK_TEXT);
  EXPECT_EQ(k, '!');
  k = FKEY_SHIFT;
  KeyFilter(st, &k, FK_TEXT);
  k = 'A';
  KeyFilter(st, &k, FK_TEXT);
  EXPECT_EQ(k, 'A');
  k = 'A';
  KeyFilter(st, &k, FK_TEXT);
  EXPECT_EQ(k, 'a');  // shift is one-shot
  sft_key = caps_key = 0;
}

TEST(FieldEdit, MultiTapLettersFromTheNumericKeypad) {
  Field fl(FK_TEXT, 8);
  FLD_LitUpdate(&fl.f, 1);
  EXPECT_EQ(FLD_LitEdit(&fl.f, Digit(2)), FED_CHANGED);
  EXPECT_EQ(fl.Text(), "A");
  EXPECT_EQ(FLD_LitEdit(&fl.f, Digit(2)), FED_CHANGED);
  EXPECT_EQ(fl.Text(), "B");
  EXPECT_EQ(FLD_LitEdit(&fl.f, Digit(3)), FED_CHANGED);
  // A different key keeps the B and starts a new letter after it.
  EXPECT_EQ(fl.Text(), "BD");
  EXPECT_EQ(FLD_LitEdit(&fl.f, Digit(0)), FED_IGNORED);
}

// Octets are numbered from 3 at the left down to 0, and the cursor counts columns from 1. Typing
// 300 is cut to 255 and the cursor returns to the start of the same octet, so the following 192
// replaces it and moves on to part 2.
TEST(FieldEdit, IPOctets) {
  Field fl(FK_IP, 15);
  u32 v = 0;
  FLD_IPUpdate(&fl.f, 0x0A000001, 1);
  for (int d : {3, 0, 0}) EXPECT_EQ(FLD_IPEdit(&fl.f, &v, Digit(d)), FED_CHANGED);
  EXPECT_EQ(fl.Text(), "255.000.000.001");
  EXPECT_EQ(fl.f.cursor, 1);
  EXPECT_EQ(fl.f.editing, FE_PARTS);
  for (int d : {1, 9, 2}) FLD_IPEdit(&fl.f, &v, Digit(d));
  EXPECT_EQ(fl.f.part, 2);
  FLD_IPEdit(&fl.f, &v, Digit(1));
  FLD_IPEdit(&fl.f, &v, Digit(6));
  FLD_IPEdit(&fl.f, &v, FKEY_POINT);  // ends the octet early
  EXPECT_EQ(fl.f.part, 1);
  EXPECT_EQ(fl.f.cursor, 9);
  // Stepping down from 0 wraps the octet to 255 without borrowing from its neighbour.
  FLD_IPEdit(&fl.f, &v, FKEY_DOWN);
  EXPECT_EQ(fl.Text(), "192.016.255.001");
  EXPECT_EQ(FLD_IPEdit(&fl.f, &v, FKEY_ENTER), FED_ENTER);
  // The leftmost octet is the highest byte: 192, 16, 255 and 1 are C0, 10, FF and 01.
  EXPECT_EQ(v, 0xC010FF01u);
}

TEST(FieldEdit, TimeElements) {
  Field fl(FK_TIME, 0, 4);  // H:M:S X
  // Three little-endian words: seconds, minutes, then hours.
  u8 t[6];
  LE_Put16(t, 0);
  LE_Put16(t + 2, 59);
  LE_Put16(t + 4, 11);
  FLD_TimeUpdate(&fl.f, t, 1);
  EXPECT_EQ(fl.Text(), "11:59:00 A");
  EXPECT_EQ(FLD_TimeEdit(&fl.f, t, FKEY_UP), FED_CHANGED);  // hour 11 -> 12, still AM
  EXPECT_EQ(fl.Text(), "12:59:00 A");
  FLD_TimeEdit(&fl.f, t, FKEY_RIGHT);
  // Minutes go from 59 to 0 with no carry into the hour.
  FLD_TimeEdit(&fl.f, t, FKEY_UP);  // minutes wrap
  EXPECT_EQ(fl.Text(), "12:00:00 A");
  FLD_TimeEdit(&fl.f, t, FKEY_LEFT);
  FLD_TimeEdit(&fl.f, t, FKEY_LEFT);  // wraps to X
  EXPECT_EQ(fl.f.cursor, 10);
  FLD_TimeEdit(&fl.f, t, FKEY_UP);
  EXPECT_EQ(fl.Text(), "12:00:00 P");
  EXPECT_EQ(FLD_TimeEdit(&fl.f, t, Digit(1)), FED_IGNORED);
  EXPECT_EQ(FLD_TimeEdit(&fl.f, t, FKEY_ENTER), FED_ENTER);
  // Hours are stored on the 24-hour clock, where 12 P is 12.
  EXPECT_EQ(LE_Get16(t + 4), 12);
  EXPECT_EQ(LE_Get16(t + 2), 0);
}

TEST(FieldEdit, TimeZoneSign) {
  Field fl(FK_TIME, 0, 5);  // sA:M
  u8 t[6];
  LE_Put16(t, 0);
  // Hours and minutes both carry the sign, so turning it over must change both words: -5 and -30
  // become 5 and 30.
  LE_Put16(t + 2, static_cast<u16>(-30));
  LE_Put16(t + 4, static_cast<u16>(-5));
  FLD_TimeUpdate(&fl.f, t, 1);
  EXPECT_EQ(fl.Text(), "-05:30");
  FLD_TimeEdit(&fl.f, t, FKEY_UP);  // sign
  EXPECT_EQ(fl.Text(), "+05:30");
  FLD_TimeEdit(&fl.f, t, FKEY_ENTER);
  EXPECT_EQ(static_cast<i16>(LE_Get16(t + 4)), 5);
  EXPECT_EQ(static_cast<i16>(LE_Get16(t + 2)), 30);
}

TEST(FieldEdit, SecondsTimerTypedOver) {
  Field fl(FK_SECTIME, 0, 0x01, 0, 360000);  // H:M:S, maximum 100 h: 3 hour digits
  u32 v = 0;
  FLD_SecTimeUpdate(&fl.f, 0, 1);
  EXPECT_EQ(fl.Text(), "000:00:00");
  // Seven digits fill the field from left to right, the colons being skipped. The total, 359999
  // seconds, is one below the maximum.
  for (int d : {0, 9, 9, 5, 9, 5, 9}) EXPECT_EQ(FLD_SecTimeEdit(&fl.f, &v, Digit(d)), FED_CHANGED);
  EXPECT_EQ(fl.Text(), "099:59:59");
  EXPECT_EQ(fl.f.cursor, 1);  // wrapped to the first position
  EXPECT_EQ(FLD_SecTimeEdit(&fl.f, &v, FKEY_ENTER), FED_ENTER);
  EXPECT_EQ(v, 99u * 3600 + 59 * 60 + 59);
}

TEST(FieldEdit, BarAndGraphModes) {
  Field fl(FK_UDEC, 2, 0, 0, 100);
  u32 v = 0;
  FLD_BarUpdate(&fl.f, 0, 1);
  // Each key moves the bar by 10 in a range of 100 and writes v at once, without waiting for
  // Enter. Escape therefore has to put the starting value back.
  for (int i = 0; i < 6; ++i) FLD_BarEdit(&fl.f, &v, FKEY_RIGHT);
  EXPECT_EQ(v, 60u);
  EXPECT_EQ(fl.buf[0], 14);
  EXPECT_EQ(fl.buf[1], 10);
  EXPECT_EQ(FLD_BarEdit(&fl.f, &v, FKEY_ESCAPE), FED_ESCAPE);
  EXPECT_EQ(v, 0u);
  Field g(FK_UDEC, 11);
  // Selects the entry to start from; Up and then Down return to it, so Enter stores 3 again.
  g.f.editValue = 3;
  EXPECT_EQ(FLD_GrafEdit(&g.f, &v, FKEY_UP), FED_CHANGED);
  EXPECT_EQ(g.Text(), "Average");
  FLD_GrafEdit(&g.f, &v, FKEY_DOWN);
  EXPECT_EQ(g.Text(), "Maximum");
  EXPECT_EQ(FLD_GrafEdit(&g.f, &v, FKEY_ENTER), FED_ENTER);
  EXPECT_EQ(v, 3u);
}

}  // namespace

}  // namespace field_edit_test
