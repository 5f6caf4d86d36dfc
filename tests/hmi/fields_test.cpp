// Formatters: a value in, the field's text out.
#include <gtest/gtest.h>

#include <cstring>

#include "core/pgm.h"
#include "hmi/fields.h"

namespace {

// Puts raw values through the display formatters and compares the text they leave in a buffer.
// Each test builds a control block over its own buffer, calls an update function that writes
// through f.text, and reads the result back from buf. The final update argument selects the form:
// 0 for display, 1 for the start of an edit, which shows leading zeros. The timer test also runs
// the other way, from text to value.
struct Field {
  FCB f{};
  u8 buf[600]{};
  // The default maximum of -1 is 0xFFFFFFFF when read as unsigned, so a UDEC field without limits
  // takes 4294967295. f.text points into this object's own buf, so a copied Field would still
  // write to the original.
  Field(u8 kind, u8 width, u8 format, i32 mn = 0, i32 mx = -1, u8 flags = 0) {
    f.kind = kind;
    f.width = width;
    f.format = format;
    f.minimum = mn;
    f.maximum = mx;
    f.flags = flags;
    f.text = buf;
  }
  std::string Text() const { return reinterpret_cast<const char*>(buf); }
};

// Copies the bit pattern, because a cast would convert the number: 1.5f must arrive as 0x3FC00000,
// not as 1.
u32 FloatBits(float v) {
  u32 b;
  std::memcpy(&b, &v, 4);
  return b;
}

struct NumCase {
  u8 kind, width, decimals, flags;
  i32 mn, mx;
  u32 value;
  int reset;
  const char* text;
};

TEST(Fields, IntegerTable) {
  // Width counts digits without the point: 999 with one decimal fits three digits as 99.9, while
  // 1000 needs four and fills with plus signs. Flag 0x80 keeps leading zeros.
  const NumCase cases[] = {
      {FK_UDEC, 3, 0, 0, 0, -1, 1000, 0, "+++"},
      {FK_UDEC, 3, 1, 0, 0, -1, 999, 0, "99.9"},
      {FK_UDEC, 3, 1, 0, 0, -1, 5, 0, "0.5"},
      {FK_UDEC, 4, 0, 0x80, 0, -1, 42, 0, "0042"},
      {FK_UDEC, 4, 0, 0, 0, -1, 42, 1, "0042"},  // editing shows every digit
      {FK_SDEC, 3, 0, 0, -100, 100, static_cast<u32>(-5), 0, "-5"},
      {FK_SDEC, 3, 0, 0, -100, 100, static_cast<u32>(-101), 0, "<<<"},
      {FK_SDEC, 3, 0, 0, -100, 100, 101, 0, ">>>"},
      {FK_UDEC, 3, 0, 0, 10, 20, 5, 0, "<<<"},
      {FK_UDEC, 3, 0, 0, 10, 20, 5, 1, "005"},  // editing skips the limits
      {FK_UDEC_NOCHECK, 3, 0, 0, 10, 20, 5, 0, "5"},
      {FK_HEX, 4, 0, 0, 0, -1, 0xBEEF, 0, "BEEF"},
      {FK_HEX, 3, 0, 0, 0, -1, 0xBEEF, 0, "+++"},
      {FK_BIN, 4, 0, 0, 0, -1, 5, 0, "101"},
      {FK_PASSWORD, 4, 0, 0, 0, -1, 1234, 0, "****"},
      {FK_UDEC, 10, 0, 0, 0, -1, 4294967295u, 0, "4294967295"},
  };
  for (const auto& c : cases) {
    Field fl(c.kind, c.width, c.decimals, c.mn, c.mx, c.flags);
    FLD_NumUpdate(&fl.f, c.value, c.reset);
    EXPECT_EQ(fl.Text(), c.text) << int(c.kind) << " " << c.value;
    EXPECT_EQ(fl.f.length, std::strlen(c.text));
  }
}

TEST(Fields, NoDataFillsOnlyWhenShown) {
  Field fl(FK_UDEC, 3, 0);
  fl.f.status = 1;
  PGM_bShowAsterixForNodata = 1;
  FLD_NumUpdate(&fl.f, 7, 0);
  EXPECT_EQ(fl.Text(), "***");
  // Status stays 1, so the return to "7" comes from the switch alone. Clearing it also keeps this
  // global from affecting later tests.
  PGM_bShowAsterixForNodata = 0;
  FLD_NumUpdate(&fl.f, 7, 0);
  EXPECT_EQ(fl.Text(), "7");
}

TEST(Fields, FloatTable) {
  struct C {
    u8 kind, width, decimals, flags;
    float v;
    const char* text;
  } cases[] = {
      {FK_FLOAT, 0, 2, 0, 0.25f, ".25"},
      {FK_FLOAT, 3, 2, 0, 1.5f, "1.50"},
      {FK_FLOAT, 3, 1, 0, -12.5f, "-12.5"},
      {FK_FLOAT, 2, 1, 0, 1234.f, "++++"},
      {FK_FLOAT, 3, 1, 0x80, 2.5f, "002.5"},
      {FK_FLOATEXP, 1, 2, 0, 1500.f, "1.50E+03"},
  };
  for (const auto& c : cases) {
    // Float limits travel as bit patterns in the integer fields. The default maximum of -1 would
    // be a NaN here, so wide limits are given explicitly.
    Field fl(c.kind, c.width, c.decimals, static_cast<i32>(FloatBits(-1e30f)), static_cast<i32>(FloatBits(1e30f)),
             c.flags);
    FLD_FloatUpdate(&fl.f, FloatBits(c.v), 0);
    EXPECT_EQ(fl.Text(), c.text) << c.v;
  }
  Field nan(FK_FLOAT, 2, 1, 0, 0);
  FLD_FloatUpdate(&nan.f, 0x7FC00000u, 0);
  EXPECT_EQ(nan.Text(), "eeee");
  Field lim(FK_FLOAT, 2, 1, static_cast<i32>(FloatBits(0.f)), static_cast<i32>(FloatBits(10.f)));
  FLD_FloatUpdate(&lim.f, FloatBits(11.f), 0);
  EXPECT_EQ(lim.Text(), ">>>>");
}

TEST(Fields, LrealShowsAndFillsLimits) {
  Field fl(FK_LREAL, 4, 3);
  fl.f.lmin = -10;
  fl.f.lmax = 1000;
  const double v = 3.14159;
  u64 b;
  std::memcpy(&b, &v, 8);
  // The double goes in as two words, low half first. Its limits are the doubles lmin and lmax, not
  // minimum and maximum.
  FLD_LrealUpdate(&fl.f, static_cast<u32>(b), static_cast<u32>(b >> 32), 0);
  EXPECT_EQ(fl.Text(), "3.142");
  const double big = 2000;
  std::memcpy(&b, &big, 8);
  FLD_LrealUpdate(&fl.f, static_cast<u32>(b), static_cast<u32>(b >> 32), 0);
  EXPECT_EQ(fl.Text(), ">>>>>>>");
}

TEST(Fields, TimeAndDate) {
  // The three words mean seconds, minutes, hours for clock formats and day, month, year for dates.
  // A year out of range fills only its own part.
  auto run = [](u8 format, u16 a, u16 b, u16 c, int reset = 0) {
    Field fl(FK_TIME, 0, format);
    u8 t[6];
    LE_Put16(t, a);
    LE_Put16(t + 2, b);
    LE_Put16(t + 4, c);
    FLD_TimeUpdate(&fl.f, t, reset);
    return fl.Text();
  };
  EXPECT_EQ(run(2, 5, 7, 13), "13:07:05");
  EXPECT_EQ(run(4, 5, 7, 13), "01:07:05 P");
  EXPECT_EQ(run(4, 5, 7, 0), "12:07:05 A");
  EXPECT_EQ(run(0x20, 3, 4, 2026), "04/03/2026");
  EXPECT_EQ(run(0x20, 3, 4, 2196), "04/03/>>>>");
  EXPECT_EQ(run(0x20, 3, 4, 1995), "04/03/<<<<");
  EXPECT_EQ(run(0x30, 9, 12, 2026), "09-Dec-26");
  EXPECT_EQ(run(0x80, 9, 12, 2026), "2026-12-09");
}

TEST(Fields, IPAddress) {
  Field fl(FK_IP, 15, 0);
  FLD_IPUpdate(&fl.f, 0x0A000001, 0);
  EXPECT_EQ(fl.Text(), "10.0.0.1");
  FLD_IPUpdate(&fl.f, 0x0A000001, 1);
  EXPECT_EQ(fl.Text(), "010.000.000.001");
  EXPECT_EQ(fl.f.editing, FE_PARTS);
  EXPECT_EQ(fl.f.part, 3);
  EXPECT_EQ(fl.f.cursor, 1);
}

TEST(Fields, SecondsTimer) {
  Field hms(FK_SECTIME, 0, 0x01, 0, 1000000);  // H:M:S, 1 s
  FLD_SecTimeUpdate(&hms.f, 99 * 3600 + 59 * 60 + 59, 0);
  EXPECT_EQ(hms.Text(), "99:59:59");
  FLD_SecTimeUpdate(&hms.f, 3725, 0);
  EXPECT_EQ(hms.Text(), "1:02:05");
  FLD_SecTimeUpdate(&hms.f, 3725, 1);
  EXPECT_EQ(hms.Text(), "001:02:05");  // maximum 1000000 s needs 3 hour digits
  Field ms(FK_SECTIME, 0, 0x14, 0, 6000);  // M:S.s, 0.1 s
  FLD_SecTimeUpdate(&ms.f, 1234, 0);       // 123.4 s
  EXPECT_EQ(ms.Text(), "2:03.4");
  u32 v = 0;
  ASSERT_TRUE(FLD_TimeConvert(&ms.f, "2:03.4", &v));
  EXPECT_EQ(v, 1234u);
  ASSERT_TRUE(FLD_TimeConvert(&hms.f, "99:59:59", &v));
  EXPECT_EQ(v, 99u * 3600 + 59 * 60 + 59);
  // 1193047 hours are 4294969200 s, past the u32 maximum of 4294967295; one hour less still fits.
  // Likewise 71583 minutes in thousandths of a second come to 4294980000.
  EXPECT_FALSE(FLD_TimeConvert(&hms.f, "1193047:00:00", &v));
  EXPECT_TRUE(SecTimerFits('H', 1193046, 0));
  EXPECT_FALSE(SecTimerFits('M', 71583, 3));
  // Out of the limits keeps the value the edit started with.
  hms.f.curValue = 5;
  // 999 hours are 3596400 s, above this field's maximum of 1000000.
  std::strcpy(reinterpret_cast<char*>(hms.buf), "999:00:00");
  Update_Register(&hms.f);
  EXPECT_EQ(hms.f.editValue, 5u);
}

TEST(Fields, BarCells) {
  // Four cells of five steps make 20 steps for 0 to 100. A value of 60 gives 12 steps: two full
  // cells (code 14) and two steps in the third (code 11).
  Field fl(FK_UDEC, 4, 0, 0, 100);
  FLD_BarUpdate(&fl.f, 50, 0);  // 10 steps of 20
  EXPECT_EQ(fl.buf[0], 14);
  EXPECT_EQ(fl.buf[1], 14);
  EXPECT_EQ(fl.buf[2], ' ');
  FLD_BarUpdate(&fl.f, 60, 0);  // 12 steps
  EXPECT_EQ(fl.buf[2], 11);
  FLD_BarUpdate(&fl.f, 100, 0);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(fl.buf[i], 14);
}

}  // namespace
