// ROT: where the pointer points over its arc, its length from a percentage,
// its report of every change, flashing, the pointer shapes and the dial
// picture with its readout.
#include <cmath>
#include <cstring>

#include "hmi/classes.h"
#include "platform/touch.h"
#include "tests/hmiclasses/cls_fixture.h"
#include "tests/hmiclasses/pictures.h"

namespace {

constexpr u16 kRed = 0xF800, kGrey = 0x8410, kGreen = 0x07E0;

u32 FloatBits(float f) {
  u32 b;
  std::memcpy(&b, &f, sizeof b);
  return b;
}

// A pointer (0,0)-(100,100) on %R1 from 0 to 100, red, pen width 1: centre
// (50,50), radius and length 50. Extension (56 bytes) when `ext` is set.
Rec PointerRec(float start, float end, u16 pflags = 0, bool ext = false) {
  Rec r(CLS_ROT, ext ? 132 : 76);
  r.OwnLength();
  r.Flags(0x1 | OF_LENGTH).Rect(0, 0, 100, 100).Put16(20, kRed).Put8(26, 1).Put8(27, 1);
  r.Put16(34, RegR(1)).Put8(36, 16).Put16(38, pflags).Put32(40, 0).Put32(44, 100);
  r.Put32(56, FloatBits(start)).Put32(60, FloatBits(end));
  return r;
}

}  // namespace

class RotTest : public ClsTest {
 protected:
  void TearDown() override {
    Pictures_Reset();
    pPGM_Bitmaps = nullptr;
    ClsTest::TearDown();
  }
  // Draws the pointer at value v on a grey square.
  void Show(const Rec& r, u16 v) {
    Clear(dc_, 110, 110, static_cast<i16>(kGrey));
    in_ = Inst();
    PutR(1, v);
    ROT_Create(r.data(), in_);
    ROT_Signal(r.data(), in_, OM_UPDATE, 1);
    ROT_Paint(r.data(), in_, 3);
  }
  // Whether a pixel at angle a (radians, 0 up, clockwise) and radius d from the
  // centre, or one next to it, is red (the tip's coordinates are truncated).
  bool RedAt(double a, double d) const {
    const int x = 50 + static_cast<int>(std::lround(d * std::sin(a))), y = 50 - static_cast<int>(std::lround(d * std::cos(a)));
    for (int dy = -1; dy <= 1; ++dy)
      for (int dx = -1; dx <= 1; ++dx)
        if (Px(x + dx, y + dy) == kRed) return true;
    return false;
  }
  ObjInstance* in_ = nullptr;
};

TEST_F(RotTest, PointerFollowsTheValueOverItsArc) {
  const float pi = static_cast<float>(M_PI);
  struct Case {
    const char* what;
    float start, end;
    u16 pflags;
    u16 value;
    double angle;
  } const cases[] = {
      {"minimum at the start", 0, pi, 0, 0, 0},
      {"half way", 0, pi, 0, 50, M_PI / 2},
      {"maximum at the end", 0, pi, 0, 100, M_PI},
      {"beyond the maximum stops there", 0, pi, 0, 400, M_PI},
      {"counter-clockwise minimum at the end", 0, pi, 1, 0, M_PI},
      {"counter-clockwise maximum at the start", 0, pi, 1, 100, 0},
      {"equal angles: a full turn", pi / 2, pi / 2, 0, 50, 3 * M_PI / 2},
      {"an arc through twelve o'clock", 3 * pi / 2, pi / 2, 0, 50, 0},
      {"quarter values", 3 * pi / 2, pi / 2, 0, 25, 7 * M_PI / 4},
  };
  for (const Case& c : cases) {
    const Rec r = PointerRec(c.start, c.end, c.pflags);
    Show(r, c.value);
    EXPECT_TRUE(RedAt(c.angle, 40)) << c.what;
    EXPECT_TRUE(RedAt(c.angle, 20)) << c.what;
    EXPECT_FALSE(RedAt(c.angle + M_PI, 20)) << c.what;
    EXPECT_FALSE(RedAt(c.angle + M_PI / 2, 20)) << c.what;
  }
  // Two-ended: the line goes on through the centre.
  Show(PointerRec(0, pi, 2), 50);
  EXPECT_TRUE(RedAt(M_PI / 2, 40));
  EXPECT_TRUE(RedAt(3 * M_PI / 2, 40));
}

TEST_F(RotTest, LengthFromAPercentage) {
  struct Case {
    const char* what;
    u32 source;
    u16 reg;  // %R2, when the source names it
    int length;
  } const cases[] = {
      {"constant 50", 50, 0, 25},       {"constant 100", 100, 0, 50},   {"source 0 keeps the full length", 0, 0, 50},
      {"register at 40", RegR(2), 40, 20}, {"register at 0", RegR(2), 0, 0}, {"register at 150", RegR(2), 150, 50},
      {"101..1024: full length", 500, 0, 50},
  };
  for (const Case& c : cases) {
    Rec r = PointerRec(0, static_cast<float>(M_PI), 0x10);
    r.Put32(64, c.source);
    PutR(2, c.reg);
    Show(r, 50);  // pointing right
    int red = 0;
    for (int x = 51; x <= 100; ++x) red += Px(x, 50) == kRed;
    // The tip is truncated and the line stops before it.
    if (c.length == 0) {
      EXPECT_EQ(red, 0) << c.what;
    } else {
      EXPECT_NEAR(red, c.length, 2) << c.what;
    }
  }
}

TEST_F(RotTest, EveryChangeRestoresAndRepaints) {
  const Rec r = PointerRec(0, static_cast<float>(M_PI), 0x10);
  Rec l = r;
  l.Put32(64, RegR(2));
  in_ = Inst();
  PutR(1, 10);
  PutR(2, 100);
  ROT_Create(l.data(), in_);
  EXPECT_EQ(ROT_Signal(l.data(), in_, OM_UPDATE, 0), OS_RESTORE | OS_REPAINT);
  EXPECT_EQ(ROT_Signal(l.data(), in_, OM_UPDATE, 0), 0);
  PutR(1, 11);
  EXPECT_EQ(ROT_Signal(l.data(), in_, OM_UPDATE, 0), OS_RESTORE | OS_REPAINT);
  PutR(2, 60);
  EXPECT_EQ(ROT_Signal(l.data(), in_, OM_UPDATE, 0), OS_RESTORE | OS_REPAINT) << "a new length";
  EXPECT_EQ(ROT_Signal(l.data(), in_, OM_UPDATE, 1), OS_RESTORE | OS_REPAINT) << "forced";
  // Flashing: the on phase hides it, the off phase shows it again.
  Rec f = PointerRec(0, static_cast<float>(M_PI));
  f.Flags(0x3 | OF_LENGTH);
  in_ = Inst();
  sysFlash = 0;
  ROT_Create(f.data(), in_);
  ROT_Signal(f.data(), in_, OM_UPDATE, 1);
  sysFlash = 1;
  EXPECT_EQ(ROT_Signal(f.data(), in_, OM_UPDATE, 0), OS_HIDE | OS_REPAINT);
  EXPECT_EQ(ROT_Signal(f.data(), in_, OM_UPDATE, 0), 0);
  EXPECT_EQ(in_->state & OST_VISIBLE, 0);
  sysFlash = 0;
  EXPECT_EQ(ROT_Signal(f.data(), in_, OM_UPDATE, 0) & (OS_SHOW | OS_REPAINT), OS_SHOW | OS_REPAINT);
  EXPECT_EQ(in_->state & OST_VISIBLE, OST_VISIBLE);
  // Hidden by its control register, whatever the value does.
  Rec c = PointerRec(0, static_cast<float>(M_PI));
  c.Put16(OR_CTLMASK, 0x11).Put16(OR_CTLREG, RegR(3)).Put16(68, kGreen);
  in_ = Inst();
  PutR(1, 0);
  PutR(3, 0x11);
  ROT_Create(c.data(), in_);
  ROT_Signal(c.data(), in_, OM_UPDATE, 1);
  ROT_Paint(c.data(), in_, 2);
  EXPECT_EQ(Px(50, 20), kGreen) << "control bit 4 picks the first alternative colour";
  PutR(3, 0);
  EXPECT_EQ(ROT_Signal(c.data(), in_, OM_UPDATE, 0), OS_HIDE | OS_REPAINT);
  PutR(1, 70);
  EXPECT_EQ(ROT_Signal(c.data(), in_, OM_UPDATE, 0), 0);
}

TEST_F(RotTest, ShapesAndTheDialWithItsReadout) {
  Pictures_Reset();
  // A green dial picture as large as the object (100 x 100, 16 bits, plain).
  const u32 dial = Pictures_Put(64, 0, Pictures_Flat(100, 100, kGreen));
  auto withExt = [&](u8 style, u16 kind, bool readout) {
    Rec r = PointerRec(static_cast<float>(3 * M_PI / 2), static_cast<float>(M_PI / 2), 0x60, true);
    const u32 e = 132 - 56;
    r.Put16(e + 4, kind).Put16(e + 6, readout ? 1 : 0).Put8(e + 34, 16).Put32(e + 36, dial).Put16(e + 40, 0x001F);
    r.Put8(e + 48, style);
    return r;
  };
  int previous = 0;
  for (const u8 style : {u8{0}, u8{1}, u8{2}}) {
    Show(withExt(style, 1, false), 50);  // straight up
    int red = 0;
    for (int y = 0; y <= 100; ++y)
      for (int x = 0; x <= 100; ++x) red += Px(x, y) == kRed;
    EXPECT_GT(red, previous) << "line, triangle, kite: each broader; style " << int(style);
    previous = red;
    EXPECT_EQ(Px(2, 98), kGreen) << "the dial is drawn";
  }
  // The readout below the centre: 7 segments of "8" light more than "1".
  auto lit = [&](u16 v) {
    Show(withExt(0, 3, true), v);
    return Count({20, 55, 100, 100}, 0x001F);
  };
  const int eights = lit(888), ones = lit(111);
  EXPECT_GT(ones, 0);
  EXPECT_GT(eights, ones + 20);
  EXPECT_GT(lit(12345), 0);
  // A dial that does not lie inside its slot is not drawn.
  Rec bad = withExt(0, 1, false);
  bad.Put32(132 - 56 + 36, 64 + 100);  // its rows would run past the slot's end
  Show(bad, 50);
  EXPECT_NE(Px(2, 98), kGreen);
}
