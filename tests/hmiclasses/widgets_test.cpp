// Operator widgets: switches, lamps, bars, meters and selectors, driven through
// their registers and touches and drawn into the simulated display.
#include <cmath>

#include "hmi/classes.h"
#include "platform/touch.h"
#include "tests/hmiclasses/cls_fixture.h"

namespace {

constexpr u16 kRed = 0xF800, kGreen = 0x07E0, kBlue = 0x001F, kWhite = 0xFFDF, kGrey = 0x8410;

// The inside of a picture, clear of its shaded edge.
GDI_Rect Wgt_Face(const GDI_Rect& r) {
  return {static_cast<i16>(r.left + 3), static_cast<i16>(r.top + 3), static_cast<i16>(r.right - 3), static_cast<i16>(r.bottom - 3)};
}

u32 Pt(i16 x, i16 y) { return (static_cast<u32>(static_cast<u16>(x)) << 16) | static_cast<u16>(y); }

// A rectangular switch (10,10)-(89,69) writing %R1, remote input %R2, style `style`.
Rec SwitchRec(u16 style, u32 flags = 0x19) {
  Rec r(CLS_SWTCH, 60);
  r.Flags(flags).Rect(10, 10, 89, 69).Put16(18, kGrey).Put16(20, 0).Put16(32, kGreen).Put16(34, kRed);
  r.Put16(36, RegR(2)).Put8(38, 16).Put16(40, style).Put16(42, RegR(1)).Put8(44, 16);
  return r;
}

}  // namespace

TEST_F(ClsTest, SwitchActionsAsTouchTables) {
  struct Case {
    const char* what;
    u16 action;
    u16 before;
    u16 afterPress, afterRelease;
  } const cases[] = {
      {"momentary", 0, 0, 1, 0},
      {"set", 1, 0, 1, 1},
      {"set when already 1 writes nothing", 1, 1, 1, 1},
      {"reset", 2, 1, 0, 0},
      {"toggle on", 3, 0, 1, 1},
      {"toggle off", 3, 1, 0, 0},
      {"toggle of 5 gives 0", 3, 5, 0, 0},
  };
  for (const Case& c : cases) {
    const Rec r = SwitchRec(static_cast<u16>(16 | c.action));
    ObjInstance* in = Inst();
    PutR(1, c.before);
    PutR(2, 0);
    SWTCH_Create(r.data(), in);
    SWTCH_Signal(r.data(), in, OM_UPDATE, 1);
    // A marker in the high byte shows whether the switch wrote at all.
    PutR(1, static_cast<u16>(c.before | 0x100));
    SWTCH_Signal(r.data(), in, OM_TOUCH, Pt(50, 40));
    EXPECT_EQ(GetR(1) & 0xFF, c.afterPress) << c.what;
    if (c.afterPress == c.before) {
      EXPECT_EQ(GetR(1), c.before | 0x100) << c.what;
    }
    SWTCH_Signal(r.data(), in, OM_RELEASE, Pt(50, 40));
    EXPECT_EQ(GetR(1) & 0xFF, c.afterRelease) << c.what;
  }
}

TEST_F(ClsTest, SwitchDisabledBeepsAndWritesNothing) {
  const Rec r = SwitchRec(16, 0x11);  // touch not enabled
  ObjInstance* in = Inst();
  PutR(1, 0);
  SWTCH_Create(r.data(), in);
  SWTCH_Signal(r.data(), in, OM_UPDATE, 1);
  EXPECT_EQ(SWTCH_Signal(r.data(), in, OM_TOUCH, Pt(50, 40)), 0);
  EXPECT_EQ(BeepLength(), 50u);
  EXPECT_EQ(GetR(1), 0);
  // Outside the picture nothing happens, not even a beep.
  const Rec e = SwitchRec(16);
  in = Inst();
  SWTCH_Create(e.data(), in);
  EXPECT_EQ(SWTCH_Signal(e.data(), in, OM_TOUCH, Pt(5, 5)), 0);
  EXPECT_EQ(BeepLength(), 0u);
  EXPECT_EQ(GetR(1), 0);
}

TEST_F(ClsTest, SwitchRemoteInputMustFallFirst) {
  struct Step {
    u16 remote;
    u16 out;
  };
  struct Case {
    const char* what;
    u16 action;
    std::vector<Step> steps;
  } const cases[] = {
      {"momentary on at open", 0, {{1, 0}, {1, 0}, {0, 0}, {1, 1}, {0, 0}}},
      {"toggle on at open", 3, {{1, 0}, {0, 0}, {1, 1}, {0, 1}, {2, 0}}},
      {"set then reset by register", 1, {{0, 0}, {1, 1}, {1, 1}}},
  };
  for (const Case& c : cases) {
    const Rec r = SwitchRec(static_cast<u16>(16 | c.action));
    ObjInstance* in = Inst();
    PutR(1, 0);
    PutR(2, c.steps[0].remote);
    SWTCH_Create(r.data(), in);
    int i = 0;
    for (const Step& s : c.steps) {
      PutR(2, s.remote);
      SWTCH_Signal(r.data(), in, OM_UPDATE, 0);
      EXPECT_EQ(GetR(1), s.out) << c.what << " step " << i++;
    }
  }
}

TEST_F(ClsTest, SwitchHiddenOrClosedWhileHeldLetsGo) {
  Rec r = SwitchRec(16);
  r.Put16(OR_CTLMASK, 1).Put16(OR_CTLREG, RegR(3));
  PutR(3, 1);
  ObjInstance* in = Inst();
  SWTCH_Create(r.data(), in);
  SWTCH_Signal(r.data(), in, OM_UPDATE, 0);
  SWTCH_Signal(r.data(), in, OM_TOUCH, Pt(50, 40));
  EXPECT_EQ(GetR(1), 1);
  PutR(3, 0);
  EXPECT_EQ(SWTCH_Signal(r.data(), in, OM_UPDATE, 0) & (OS_HIDE | OS_REPAINT), OS_HIDE | OS_REPAINT);
  EXPECT_EQ(GetR(1), 0);

  const Rec m = SwitchRec(16);
  in = Inst();
  SWTCH_Create(m.data(), in);
  SWTCH_Signal(m.data(), in, OM_TOUCH, Pt(50, 40));
  EXPECT_EQ(GetR(1), 1);
  SWTCH_Destroy(m.data(), in);
  EXPECT_EQ(GetR(1), 0);
}

TEST_F(ClsTest, SwitchShowsOutputOrLamp) {
  // Rectangular button; the second case takes its colour from the lamp %R4.
  for (const u16 lampStyle : {u16{0}, u16{0x0400}}) {
    Rec r = SwitchRec(static_cast<u16>(16 | 0x8000 | lampStyle));
    r.Put16(56, RegR(4));
    Clear(dc_, 100, 80, 0);
    ObjInstance* in = Inst();
    PutR(1, 0);
    PutR(4, 0);
    SWTCH_Create(r.data(), in);
    SWTCH_Signal(r.data(), in, OM_UPDATE, 1);
    SWTCH_Paint(r.data(), in, 3);
    const GDI_Rect face = Wgt_Face(in->rect);
    EXPECT_GT(Count(face, kRed), 100) << lampStyle;
    EXPECT_EQ(Px(12, 12), kGrey);
    PutR(lampStyle ? 4 : 1, 1);
    EXPECT_EQ(SWTCH_Signal(r.data(), in, OM_UPDATE, 0) & OS_REPAINT, OS_REPAINT);
    SWTCH_Paint(r.data(), in, 2);
    EXPECT_GT(Count(face, kGreen), 100) << lampStyle;
    EXPECT_EQ(Count(face, kRed), 0) << lampStyle;
  }
}

namespace {
// A lamp (10,10)-(69,69) on %R1 with picture `style`.
Rec LampRec(u16 style, u32 flags = 0x1) {
  Rec r(CLS_LITE, 42);
  r.Flags(flags).Rect(10, 10, 69, 69).Put16(18, kGrey).Put16(20, 0).Put16(32, kGreen).Put16(34, kRed);
  r.Put16(36, RegR(1)).Put8(38, 16).Put16(40, style);
  return r;
}
}  // namespace

TEST_F(ClsTest, LampPicturesFollowTheRegister) {
  // Every picture shows the ON colour only while the register is set; 6 and 7 draw nothing of a lamp.
  for (u16 pic = 0; pic < 8; ++pic) {
    const Rec r = LampRec(pic);
    for (const u16 v : {u16{0}, u16{1}}) {
      Clear(dc_, 80, 80, 0);
      ObjInstance* in = Inst();
      PutR(1, v);
      LITE_Create(r.data(), in);
      EXPECT_EQ(LITE_Signal(r.data(), in, OM_UPDATE, 1) & OS_REPAINT, OS_REPAINT);
      LITE_Paint(r.data(), in, 3);
      const GDI_Rect all{10, 10, 69, 69};
      if (pic >= 6) {
        EXPECT_EQ(Count(all, kGreen) + Count(all, kRed), 0) << pic;
        EXPECT_GT(Count(all, kGrey), 3000) << pic;
        continue;
      }
      EXPECT_GT(Count(all, v ? kGreen : kRed), pic == 4 ? 20 : 200) << "picture " << pic << " value " << v;
      if (pic != 3 && pic != 4) {
        EXPECT_EQ(Count(all, v ? kRed : kGreen), 0) << pic;
      }
    }
  }
}

TEST_F(ClsTest, FlashingLampReportsEveryBlink) {
  const Rec r = LampRec(0, 0x3);
  ObjInstance* in = Inst();
  PutR(1, 1);
  LITE_Create(r.data(), in);
  EXPECT_EQ(LITE_Signal(r.data(), in, OM_UPDATE, 0), OS_REPAINT);
  EXPECT_EQ(LITE_Signal(r.data(), in, OM_UPDATE, 0), 0);
  for (int i = 0; i < 4; ++i) {
    sysFlash ^= 1;
    EXPECT_EQ(LITE_Signal(r.data(), in, OM_UPDATE, 0), OS_REPAINT) << i;
    EXPECT_EQ(LITE_Signal(r.data(), in, OM_UPDATE, 0), 0) << i;
  }
  // A lamp at 0 does not change with the blink; a forced scan always reports.
  PutR(1, 0);
  sysFlash = 0;
  LITE_Signal(r.data(), in, OM_UPDATE, 0);
  sysFlash = 1;
  EXPECT_EQ(LITE_Signal(r.data(), in, OM_UPDATE, 0), 0);
  EXPECT_EQ(LITE_Signal(r.data(), in, OM_UPDATE, 1), OS_REPAINT);
}

namespace {
// A bar on %R1: vertical (10,10)-(29,109) or horizontal (10,10)-(109,29);
// either way the bar inside is 98 pixels long and 18 wide.
Rec BarRec(bool vertical, i16 min, i16 max, u16 back = kGrey) {
  Rec r(CLS_BAR, 64);
  r.OwnLength();
  r.Flags(0x1 | OF_LENGTH).Put16(18, back).Put16(20, 0).Put16(32, kBlue).Put16(34, RegR(1)).Put8(36, 16);
  r.Put32(40, static_cast<u32>(static_cast<i32>(min))).Put32(44, static_cast<u32>(static_cast<i32>(max)));
  if (vertical)
    r.Rect(10, 10, 29, 109);
  else
    r.Rect(10, 10, 109, 29);
  return r;
}
}  // namespace

TEST_F(ClsTest, BarScalesNormalAndReversedRanges) {
  struct Case {
    bool vertical;
    i16 min, max;
    i16 value;
    int length;
  } const cases[] = {
      {true, 0, 100, 50, 49},     {true, 0, 100, 100, 98},   {true, 0, 100, 250, 98},  {true, 0, 100, -5, 0},
      {true, 100, 0, 25, 24},     {true, 100, 0, 100, 98},   {true, -50, 50, 0, 49},   {true, 20, 20, 20, 0},
      {false, 0, 1000, 500, 49},  {false, 1000, 0, 750, 73}, {false, 1000, 0, 2000, 98}, {false, -100, -200, -150, 49},
  };
  for (const Case& c : cases) {
    const Rec r = BarRec(c.vertical, c.min, c.max);
    Clear(dc_, 120, 120, 0);
    ObjInstance* in = Inst();
    PutR(1, static_cast<u16>(c.value));
    BAR_Create(r.data(), in);
    EXPECT_EQ(BAR_Signal(r.data(), in, OM_UPDATE, 1) & OS_REPAINT, OS_REPAINT);
    BAR_Paint(r.data(), in, 3);
    const GDI_Rect bar{11, 11, static_cast<i16>(c.vertical ? 28 : 108), static_cast<i16>(c.vertical ? 108 : 28)};
    std::string what = std::to_string(c.min) + ".." + std::to_string(c.max) + " at " + std::to_string(c.value);
    EXPECT_EQ(Count(bar, kBlue), c.length * 18) << what;
    EXPECT_EQ(Count(bar, kGrey), (98 - c.length) * 18) << what;
    if (c.length == 0 || c.length == 98) continue;
    // The bar grows from the minimum's end: bottom or left, top or right when reversed.
    const bool reversed = c.min > c.max;
    const int nearX = c.vertical ? 20 : (reversed ? 108 : 11), nearY = c.vertical ? (reversed ? 11 : 108) : 20;
    const int farX = c.vertical ? 20 : (reversed ? 11 : 108), farY = c.vertical ? (reversed ? 108 : 11) : 20;
    EXPECT_EQ(Px(nearX, nearY), kBlue) << what;
    EXPECT_EQ(Px(farX, farY), kGrey) << what;
  }
}

TEST_F(ClsTest, BarReportsChangesAndTransparency) {
  const Rec r = BarRec(true, 0, 100);
  ObjInstance* in = Inst();
  PutR(1, 50);
  BAR_Create(r.data(), in);
  EXPECT_EQ(BAR_Signal(r.data(), in, OM_UPDATE, 0), OS_REPAINT);
  BAR_Paint(r.data(), in, 2);
  EXPECT_EQ(BAR_Signal(r.data(), in, OM_UPDATE, 0), 0);
  // A new value that scales to the same length is no change; a non-zero parameter always is.
  PutR(1, 51);
  EXPECT_EQ(BAR_Signal(r.data(), in, OM_UPDATE, 0), 0);
  EXPECT_EQ(BAR_Signal(r.data(), in, OM_UPDATE, 1), OS_REPAINT);
  const Rec t = BarRec(true, 0, 100, 0xFFFF);
  in = Inst();
  BAR_Create(t.data(), in);
  EXPECT_EQ(BAR_Signal(t.data(), in, OM_UPDATE, 0), OS_REPAINT | OS_RESTORE);
}

TEST_F(ClsTest, BarColourFromControlBits) {
  Rec r = BarRec(true, 0, 100);
  r.Put16(OR_CTLMASK, 0x00F1).Put16(OR_CTLREG, RegR(2)).Put16(56, kRed).Put16(58, kGreen).Put16(60, kWhite);
  PutR(1, 100);
  ObjInstance* in = Inst();
  struct Step {
    u16 ctl, colour;
  } const steps[] = {{0x01, kBlue}, {0x21, kGreen}, {0x31, kRed}, {0x41, kWhite}, {0x01, kBlue}};
  PutR(2, 1);
  BAR_Create(r.data(), in);
  for (const Step& s : steps) {
    PutR(2, s.ctl);
    BAR_Signal(r.data(), in, OM_UPDATE, 0);
    BAR_Paint(r.data(), in, 3);
    EXPECT_EQ(Px(20, 50), s.colour) << s.ctl;
  }
  PutR(2, 0x20);
  EXPECT_EQ(BAR_Signal(r.data(), in, OM_UPDATE, 0), OS_HIDE | OS_REPAINT);
}

i32 METER_Sine(i32 l, i32 x);

namespace {
// A drawn-dial meter (0,0)-(199,149) on %R1, needle red on a grey face.
Rec MeterRec(i16 min, i16 max) {
  Rec r(CLS_METER, 64);
  r.Flags(0x1 | OF_LENGTH).Put16(OR_LENGTH, 64).Rect(0, 0, 199, 149).Put16(18, kGrey).Put16(20, 0);
  r.Put8(29, 5).Put16(32, kRed).Put16(34, RegR(1)).Put8(36, 16);
  r.Put32(40, static_cast<u32>(static_cast<i32>(min))).Put32(44, static_cast<u32>(static_cast<i32>(max)));
  return r;
}
}  // namespace

TEST_F(ClsTest, MeterSineTable) {
  struct Case {
    i32 l, x, expect;
  } const cases[] = {{100, 0, 0}, {100, 325, 100}, {100, 75, 35}, {100, 250, 94}, {1000, 162, 702}, {60, 325, 60}};
  // A cubic: within about 1% of the true sine (1 unit = 0.2721 degrees).
  for (const Case& c : cases) {
    EXPECT_EQ(METER_Sine(c.l, c.x), c.expect) << c.l << " " << c.x;
    EXPECT_NEAR(METER_Sine(c.l, c.x), c.l * std::sin(c.x * 0.2721 * M_PI / 180), 1.0 + c.l / 100.0) << c.x;
  }
}

TEST_F(ClsTest, MeterNeedleSweepsFromLeftOverTheTopToRight) {
  enum Side { LEFT_LOW, UP, RIGHT_LOW };
  struct Case {
    i16 min, max, value;
    Side side;
  } const cases[] = {
      {0, 100, 0, LEFT_LOW},   {0, 100, -20, LEFT_LOW}, {0, 100, 50, UP},     {0, 100, 100, RIGHT_LOW},
      {0, 100, 300, RIGHT_LOW}, {-50, 50, 0, UP},       {7, 7, 7, LEFT_LOW}, {7, 7, 99, LEFT_LOW},
  };
  for (const Case& c : cases) {
    const Rec r = MeterRec(c.min, c.max);
    Clear(dc_, 220, 160, 0);
    ObjInstance* in = Inst();
    PutR(1, static_cast<u16>(c.value));
    METER_Create(r.data(), in);
    EXPECT_EQ(METER_Signal(r.data(), in, OM_UPDATE, 1) & OS_REPAINT, OS_REPAINT);
    METER_Paint(r.data(), in, 3);
    // The centre lies halfway across; count needle pixels by region.
    int left = 0, right = 0;
    for (int y = 0; y < 150; ++y)
      for (int x = 0; x < 200; ++x)
        if (Px(x, y) == kRed) {
          if (x < 96) ++left;
          if (x > 103) ++right;
        }
    // The needle's rise above its lowest point tells its angle.
    int top = 150, bottom = -1;
    for (int y = 0; y < 150; ++y)
      for (int x = 0; x < 200; ++x)
        if (Px(x, y) == kRed) {
          top = std::min(top, y);
          bottom = std::max(bottom, y);
        }
    const int maxRise = bottom - top;
    const std::string what = std::to_string(c.min) + ".." + std::to_string(c.max) + " at " + std::to_string(c.value);
    switch (c.side) {
      case LEFT_LOW:
        EXPECT_GT(left, 40) << what;
        EXPECT_EQ(right, 0) << what;
        // About 20 degrees up: the rise is a third of the reach.
        EXPECT_GT(maxRise * 10, left * 3) << what;
        EXPECT_LT(maxRise * 10, left * 5) << what;
        break;
      case RIGHT_LOW:
        EXPECT_GT(right, 40) << what;
        EXPECT_EQ(left, 0) << what;
        break;
      case UP:
        EXPECT_EQ(left + right, 0) << what;
        EXPECT_GT(maxRise, 45) << what;
        break;
    }
  }
}

TEST_F(ClsTest, MeterRedrawsOnlyWhenTheTipMoves) {
  const Rec r = MeterRec(0, 1000);
  Clear(dc_, 220, 160, 0);
  ObjInstance* in = Inst();
  PutR(1, 0);
  METER_Create(r.data(), in);
  METER_Signal(r.data(), in, OM_UPDATE, 1);
  METER_Paint(r.data(), in, 3);
  EXPECT_EQ(METER_Signal(r.data(), in, OM_UPDATE, 0), 0);
  PutR(1, 1);  // the same tip
  EXPECT_EQ(METER_Signal(r.data(), in, OM_UPDATE, 0), 0);
  PutR(1, 1000);
  EXPECT_EQ(METER_Signal(r.data(), in, OM_UPDATE, 0), OS_REPAINT);
  METER_Paint(r.data(), in, 2);
  // The old needle is erased: nothing of it is left of the centre.
  int left = 0;
  for (int y = 0; y < 150; ++y)
    for (int x = 0; x < 96; ++x) left += Px(x, y) == kRed;
  EXPECT_EQ(left, 0);
}

namespace {
// A selector (0,0)-(199,59) of `n` buttons side by side on %R1, remote input %R2.
// With three buttons they span x 14-67, 73-126 and 132-185.
Rec SelectorRec(u8 n, u8 cycle = 0) {
  Rec r(CLS_SELCT, 64);
  r.Flags(0x9 | OF_LENGTH).Put16(OR_LENGTH, 64).Rect(0, 0, 199, 59).Put16(18, kGrey).Put16(20, 0);
  r.Put8(28, n).Put16(32, kGreen).Put16(34, kRed).Put16(36, RegR(2)).Put8(38, 16).Put8(39, cycle);
  r.Put16(40, 1).Put16(42, RegR(1)).Put8(44, 16);
  return r;
}
}  // namespace

TEST_F(ClsTest, SelectorTouchesWriteThePosition) {
  const Rec r = SelectorRec(3);
  ObjInstance* in = Inst();
  PutR(1, 0);
  PutR(2, 0);
  SELCT_Create(r.data(), in);
  SELCT_Signal(r.data(), in, OM_UPDATE, 1);
  struct Step {
    i16 x;
    u16 status, reg;
    u32 beep;
  } const steps[] = {
      {100, OS_REPAINT, 1, 3}, {100, 0, 1, 0},  // the selected button writes nothing
      {159, OS_REPAINT, 2, 3}, {40, OS_REPAINT, 0, 3},
      {70, 0, 0, 0},                             // the gap between buttons
  };
  for (const Step& s : steps) {
    PutR(1, static_cast<u16>(s.reg | 0x100));  // marker: survives only when nothing is written
    EXPECT_EQ(SELCT_Signal(r.data(), in, OM_TOUCH, Pt(s.x, 30)), s.status) << s.x;
    EXPECT_EQ(GetR(1), s.status ? s.reg : (s.reg | 0x100)) << s.x;
    EXPECT_EQ(BeepLength(), s.beep) << s.x;
    PutR(1, s.reg);
    SELCT_Signal(r.data(), in, OM_UPDATE, 0);
  }
  // A register above N - 1 shows the last button.
  PutR(1, 9);
  EXPECT_EQ(SELCT_Signal(r.data(), in, OM_UPDATE, 0), OS_REPAINT);
  Clear(dc_, 200, 60, 0);
  SELCT_Paint(r.data(), in, 3);
  EXPECT_EQ(Px(159, 30), kGreen);
  EXPECT_EQ(Px(40, 30), kRed);
  EXPECT_EQ(Px(100, 30), kRed);
}

TEST_F(ClsTest, SelectorRemoteBitsActOnRisingEdges) {
  const Rec r = SelectorRec(3);
  ObjInstance* in = Inst();
  PutR(1, 0);
  PutR(2, 0x2);  // already on when the page opens
  SELCT_Create(r.data(), in);
  struct Step {
    u16 remote, reg;
  } const steps[] = {
      {0x2, 0}, {0x2, 0}, {0x0, 0},   // must fall first
      {0x6, 1},                       // two rise together: the lower wins
      {0x4, 1}, {0x5, 0}, {0xF8, 0},  // bits above N are masked
      {0xFC, 2},
  };
  for (const Step& s : steps) {
    PutR(2, s.remote);
    SELCT_Signal(r.data(), in, OM_UPDATE, 0);
    EXPECT_EQ(GetR(1), s.reg) << s.remote;
  }
}

TEST_F(ClsTest, CyclicSelectorWrapsAndEmptySelectorIsInert) {
  const Rec r = SelectorRec(1, 3);
  ObjInstance* in = Inst();
  PutR(1, 0);
  SELCT_Create(r.data(), in);
  SELCT_Signal(r.data(), in, OM_UPDATE, 1);
  for (const u16 expect : {1, 2, 0, 1}) {
    EXPECT_EQ(SELCT_Signal(r.data(), in, OM_TOUCH, Pt(100, 30)), OS_REPAINT);
    EXPECT_EQ(SELCT_Signal(r.data(), in, OM_RELEASE, Pt(100, 30)), OS_REPAINT);
    EXPECT_EQ(GetR(1), expect);
  }
  // No buttons: nothing is drawn, selected or written, whatever arrives.
  const Rec e = SelectorRec(0);
  in = Inst();
  PutR(1, 7);
  PutR(2, 0);
  SELCT_Create(e.data(), in);
  EXPECT_EQ(in->state & OST_VISIBLE, 0);
  Clear(dc_, 200, 60, 0);
  SELCT_Paint(e.data(), in, 3);
  PutR(2, 1);
  EXPECT_EQ(SELCT_Signal(e.data(), in, OM_UPDATE, 1), 0);
  EXPECT_EQ(SELCT_Signal(e.data(), in, OM_TOUCH, Pt(100, 30)), 0);
  EXPECT_EQ(GetR(1), 7);
  EXPECT_EQ(Count({0, 0, 199, 59}, 0), 200 * 60);
}
