// SLIDE: dragging the thumb, the arrows' repeat on the test clock, register
// reads and writes, and the tracks too short to move a thumb.
#include "hmi/classes.h"
#include "platform/touch.h"
#include "tests/hmiclasses/cls_fixture.h"

// The source compiles in one batch with others of its program: its helpers
// keep to its own namespace.
namespace slider_test {

namespace {

constexpr u16 kGrey = 0x8410, kBlue = 0x001F;

u32 Pt(i32 x, i32 y) { return (static_cast<u32>(static_cast<u16>(x)) << 16) | static_cast<u16>(y); }

// A horizontal slider (0,0)-(209,49) on %R1 from `min` to `max`: track (5,5)-(204,44),
// thumb 39 wide, span 160 without arrows; with arrows (flag 0x40) they take
// x 5..44 and 165..204 and the thumb runs from x 47 over a span of 76.
Rec SliderRec(u32 flags, i16 min = 0, i16 max = 100) {
  Rec r(CLS_SLIDE, 64);
  r.OwnLength();
  r.Flags(flags | OF_LENGTH).Rect(0, 0, 209, 49).Put16(18, kGrey).Put16(20, 0).Put16(32, kBlue);
  r.Put16(34, RegR(1)).Put8(36, 16);
  r.Put32(40, static_cast<u32>(static_cast<i32>(min))).Put32(44, static_cast<u32>(static_cast<i32>(max)));
  return r;
}

}  // namespace

class SlideTest : public ClsTest {
 protected:
  // One periodic scan after the read interval: a pending drag write lands.
  u16 Scan(const Rec& r, u32 arg = 0) {
    sysTic += 15;
    return SLIDE_Signal(r.data(), in_, OM_UPDATE, arg);
  }
  u16 Touch(const Rec& r, i32 x, i32 y) { return SLIDE_Signal(r.data(), in_, OM_TOUCH, Pt(x, y)); }
  ObjInstance* in_ = nullptr;
};

TEST_F(SlideTest, DragIgnoresJitterAndClampsAtTheEnds) {
  const Rec r = SliderRec(0x29);
  in_ = Inst();
  PutR(1, 0);
  SLIDE_Create(r.data(), in_);
  Scan(r, 1);
  // Thumb at x 5..43: take it near its right edge; fine tracking while held.
  EXPECT_EQ(Touch(r, 40, 25), OS_WANTFOCUS);
  EXPECT_EQ(TCH_ReleaseDelta(), 1);
  struct Step {
    i32 x;
    u16 status;
    u16 reg;  // after the next scan; 0xBEEF: nothing written
  } const steps[] = {
      {41, 0, 0xBEEF},        // one pixel: ignored
      {40, 0, 0xBEEF},        // and back: still nothing
      {41, 0, 0xBEEF},        // jitter never moves the thumb
      {40, 0, 0xBEEF},
      {30, OS_REPAINT, 0},    // past the start: clamped at 0 (the last point stays at 40)
      {50, OS_REPAINT, 7},    // position 10 of 160 -> 6.25, scaled back short -> 7
      {130, OS_REPAINT, 57},  // position 90
      {204, OS_REPAINT, 100}, // 164 clamps at the span
      {200, OS_REPAINT, 100}, // still past the end
      {120, OS_REPAINT, 94},  // 10 back from the last free point (130): 150
  };
  for (const Step& s : steps) {
    PutR(1, 0xBEEF);
    EXPECT_EQ(Touch(r, s.x, 25), s.status) << s.x;
    Scan(r);
    EXPECT_EQ(GetR(1), s.reg) << s.x;
  }
  // Out of the band: the drag ends, focus goes and normal tracking is back.
  EXPECT_EQ(Touch(r, 100, 47), OS_REPAINT | OS_REFUSE);
  EXPECT_EQ(TCH_ReleaseDelta(), 25);
  PutR(1, 0xBEEF);
  Scan(r);
  EXPECT_EQ(GetR(1), 0xBEEF) << "no write after the drag";
}

TEST_F(SlideTest, VerticalTrackRunsUpwards) {
  // (0,0)-(49,209): track (5,5)-(44,204), thumb min(199/6, 71) = 33, span 166, start at y 204.
  Rec r = SliderRec(0x29);
  r.Rect(0, 0, 49, 209);
  in_ = Inst();
  PutR(1, 100);
  SLIDE_Create(r.data(), in_);
  Scan(r, 1);
  // At the maximum the thumb sits at the top: y 5..37.
  EXPECT_EQ(Touch(r, 25, 140), 0) << "the thumb is not down here";
  EXPECT_EQ(Touch(r, 25, 20), OS_WANTFOCUS);
  EXPECT_EQ(Touch(r, 25, 103), OS_REPAINT);  // 83 pixels down: position 83 of 166
  Scan(r);
  EXPECT_EQ(GetR(1), 50);
  EXPECT_EQ(SLIDE_Signal(r.data(), in_, OM_RELEASE, Pt(25, 103)), OS_REPAINT | OS_REFUSE);
}

TEST_F(SlideTest, HeldArrowStepsAtOnceAfterASecondThenEveryTenthOfASecond) {
  const Rec r = SliderRec(0x69, 0, 6);
  in_ = Inst();
  PutR(1, 0);
  SLIDE_Create(r.data(), in_);
  Scan(r, 1);
  EXPECT_EQ(Touch(r, 185, 25), OS_REPAINT);
  EXPECT_EQ(GetR(1), 1) << "a step at once";
  const u32 now = sysTic;  // the beeper's ticks run the clock on
  EXPECT_EQ(BeepLength(), 3u);
  sysTic = now;
  struct Wait {
    u32 ticks;
    u16 reg;
  } const waits[] = {{99, 1}, {1, 2}, {9, 2}, {1, 3}, {10, 4}, {10, 5}, {10, 6}, {10, 6}};
  for (const Wait& w : waits) {
    sysTic += w.ticks;
    SLIDE_Signal(r.data(), in_, OM_UPDATE, 0);
    EXPECT_EQ(GetR(1), w.reg) << "after " << w.ticks;
  }
  EXPECT_EQ(SLIDE_Signal(r.data(), in_, OM_RELEASE, Pt(185, 25)), OS_REPAINT);
  sysTic += 1000;
  SLIDE_Signal(r.data(), in_, OM_UPDATE, 0);
  EXPECT_EQ(GetR(1), 6);
  // The decrease arrow goes down, never below the minimum.
  PutR(1, 1);
  Scan(r, 1);
  EXPECT_EQ(Touch(r, 20, 25), OS_REPAINT);
  EXPECT_EQ(GetR(1), 0);
  sysTic += 100;
  SLIDE_Signal(r.data(), in_, OM_UPDATE, 0);
  EXPECT_EQ(GetR(1), 0);
  // A press that hits nothing lets go.
  EXPECT_EQ(Touch(r, 100, 47), OS_REPAINT);
}

TEST_F(SlideTest, RegisterIsReadAtMostEveryHundredAndFiftyMilliseconds) {
  const Rec r = SliderRec(0x29);
  in_ = Inst();
  PutR(1, 10);
  SLIDE_Create(r.data(), in_);
  EXPECT_EQ(SLIDE_Signal(r.data(), in_, OM_UPDATE, 0), OS_REPAINT);
  PutR(1, 20);
  sysTic += 14;
  EXPECT_EQ(SLIDE_Signal(r.data(), in_, OM_UPDATE, 0), 0) << "too soon";
  EXPECT_EQ(SLIDE_Signal(r.data(), in_, OM_UPDATE, 1), OS_REPAINT) << "a forced scan reads";
  PutR(1, 30);
  sysTic += 15;
  EXPECT_EQ(SLIDE_Signal(r.data(), in_, OM_UPDATE, 0), OS_REPAINT);
  sysTic += 15;
  EXPECT_EQ(SLIDE_Signal(r.data(), in_, OM_UPDATE, 0), 0) << "unchanged";
}

TEST_F(SlideTest, TrackWithoutRoomForTheThumbWritesNothing) {
  // Track 9 and 8 pixels long: thumb 1, arrows 4 each: span 0 and -1.
  for (const i16 right : {i16{19}, i16{18}}) {
    Rec r = SliderRec(0x69);
    r.Rect(0, 0, right, 12);
    in_ = Inst();
    PutR(1, 50);
    SLIDE_Create(r.data(), in_);
    Scan(r, 1);
    for (i32 x = 0; x <= right; ++x) {
      PutR(1, 0xBEEF);
      EXPECT_EQ(Touch(r, x, 6), 0) << right << " at " << x;
      EXPECT_EQ(SLIDE_Signal(r.data(), in_, OM_RELEASE, Pt(x, 6)), 0);
      sysTic += 200;
      SLIDE_Signal(r.data(), in_, OM_UPDATE, 0);
      EXPECT_EQ(GetR(1), 0xBEEF) << right << " at " << x;
    }
    EXPECT_EQ(BeepLength(), 0u);
    Clear(dc_, 40, 20, 0);
    SLIDE_Paint(r.data(), in_, 3);
  }
}

TEST_F(SlideTest, ArrowsAloneSplitTheTrack) {
  // No thumb track: the halves are the arrows.
  const Rec r = SliderRec(0x49, 0, 10);
  in_ = Inst();
  PutR(1, 5);
  SLIDE_Create(r.data(), in_);
  Scan(r, 1);
  EXPECT_EQ(Touch(r, 150, 25), OS_REPAINT);
  EXPECT_EQ(GetR(1), 6);
  SLIDE_Signal(r.data(), in_, OM_RELEASE, Pt(150, 25));
  EXPECT_EQ(Touch(r, 50, 25), OS_REPAINT);
  EXPECT_EQ(GetR(1), 5);
  SLIDE_Signal(r.data(), in_, OM_RELEASE, Pt(50, 25));
  EXPECT_EQ(Touch(r, 104, 25), 0) << "the centre line is neither";
}

TEST_F(SlideTest, DisabledOrRefusedTouchesBeep) {
  const Rec r = SliderRec(0x21);  // not enabled
  in_ = Inst();
  PutR(1, 0);
  SLIDE_Create(r.data(), in_);
  Scan(r, 1);
  EXPECT_EQ(Touch(r, 24, 25), 0);
  EXPECT_EQ(BeepLength(), 50u);
  Rec l = SliderRec(0x29);
  l.Put16(OR_CLASS, static_cast<u16>(CLS_SLIDE | 3 << 12));
  NobodyLoggedIn();
  in_ = Inst();
  SLIDE_Create(l.data(), in_);
  Scan(l, 1);
  EXPECT_EQ(Touch(l, 24, 25), OS_DENIED | OS_REFUSE);
  EXPECT_EQ(BeepLength(), 125u);
}

TEST_F(SlideTest, ThumbIsDrawnWhereTheValueIsAndClosingLetsGo) {
  const Rec r = SliderRec(0x29);
  for (const u16 v : {u16{0}, u16{50}, u16{100}}) {
    Clear(dc_, 220, 60, 0);
    in_ = Inst();
    PutR(1, v);
    SLIDE_Create(r.data(), in_);
    Scan(r, 1);
    SLIDE_Paint(r.data(), in_, 3);
    // Thumb left edge at 5 + 160 v / 100; count thumb pixels left and right of it.
    const int left = 5 + 160 * v / 100;
    EXPECT_GT(Count({static_cast<i16>(left + 4), 10, static_cast<i16>(left + 15), 40}, kBlue), 200) << v;
    EXPECT_EQ(Count({0, 0, static_cast<i16>(left - 1), 49}, kBlue), 0) << v;
    EXPECT_EQ(Count({static_cast<i16>(left + 40), 0, 209, 49}, kBlue), 0) << v;
  }
  // Held while the page closes: normal tracking comes back.
  EXPECT_EQ(Touch(r, 184, 25), OS_WANTFOCUS);
  EXPECT_EQ(TCH_ReleaseDelta(), 1);
  SLIDE_Destroy(r.data(), in_);
  EXPECT_EQ(TCH_ReleaseDelta(), 25);
}

}  // namespace slider_test
