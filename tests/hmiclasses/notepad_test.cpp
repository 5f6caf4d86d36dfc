// NOTE: strokes in the drawing area, the toolbar's pens, "Save" and "Delete",
// the one saved note shown again when a notepad opens.
#include "hmi/classes.h"
#include "hmi/cls_common.h"
#include "platform/touch.h"
#include "tests/hmiclasses/cls_fixture.h"

void NOTE_ForgetSaved();

// The source compiles in one batch with others of its program: its helpers
// keep to its own namespace.
namespace notepad_test {

namespace {

constexpr u16 kPaper = 0xFFDF, kRed = 0xF800;

u32 Pt(i32 x, i32 y) { return (static_cast<u32>(static_cast<u16>(x)) << 16) | static_cast<u16>(y); }

// A notepad (0,0)-(499,199) with its status on %R3: drawing area (1,1)-(498,148),
// toolbar below it; Save x 389..489, Delete 279..379, pens black 219..269,
// red 163..213, green 107..157, blue 51..101, all at y 148..188.
Rec NoteRec(i16 bottom = 199, u32 flags = 0x5) {
  Rec r(CLS_NOTE, 40);
  r.Flags(flags).Rect(0, 0, 499, bottom).Put16(18, kPaper).Put16(20, 0).Put16(36, RegR(3)).Put8(38, 16);
  return r;
}

}  // namespace

class NoteTest : public ClsTest {
 protected:
  void SetUp() override {
    ClsTest::SetUp();
    NOTE_ForgetSaved();
  }
  void TearDown() override {
    NOTE_ForgetSaved();
    TCH_Ctrl(0, 0);
    ClsTest::TearDown();
  }
  u16 Sig(const Rec& r, u16 msg, i32 x = 0, i32 y = 0) { return NOTE_Signal(r.data(), in_, msg, Pt(x, y)); }
  // Opens the notepad on a clear screen, as the page open does.
  void Open(const Rec& r) {
    Clear(dc_, 520, 220, 0);
    in_ = Inst();
    NOTE_Create(r.data(), in_);
    NOTE_Paint(r.data(), in_, 1);
    if (NOTE_Signal(r.data(), in_, OM_UPDATE, 1) & OS_REPAINT) NOTE_Paint(r.data(), in_, 2);
    NOTE_Paint(r.data(), in_, 2);
  }
  // A stroke from (x0, y) to (x1, y) in steps of 10 pixels.
  void Stroke(const Rec& r, i32 x0, i32 x1, i32 y) {
    EXPECT_EQ(Sig(r, OM_TOUCH, x0, y), OS_WANTFOCUS);
    EXPECT_EQ(TCH_ReleaseDelta(), 1) << "fine tracking while drawing";
    for (i32 x = x0 + 10; x <= x1; x += 10) {
      EXPECT_EQ(Sig(r, OM_TOUCH, x, y), OS_REPAINT);
      NOTE_Paint(r.data(), in_, 2);
    }
    EXPECT_EQ(Sig(r, OM_RELEASE, x1, y), OS_REFUSE);
    EXPECT_EQ(TCH_ReleaseDelta(), 25);
    NOTE_Signal(r.data(), in_, OM_UPDATE, 0);
  }
  ObjInstance* in_ = nullptr;
};

TEST_F(NoteTest, StrokesInThePenColour) {
  const Rec r = NoteRec();
  Open(r);
  EXPECT_EQ(Px(100, 50), kPaper);
  Stroke(r, 50, 150, 50);
  EXPECT_EQ(Count({50, 50, 150, 50}, 0), 101);
  // The red pen, then a stroke that leaves the area: it ends there.
  EXPECT_EQ(Sig(r, OM_TOUCH, 190, 170), OS_REPAINT);
  EXPECT_EQ(BeepLength(), 3u);
  NOTE_Paint(r.data(), in_, 2);
  Sig(r, OM_RELEASE, 190, 170);
  EXPECT_EQ(Sig(r, OM_TOUCH, 50, 100), OS_WANTFOCUS);
  EXPECT_EQ(Sig(r, OM_TOUCH, 60, 100), OS_REPAINT);
  NOTE_Paint(r.data(), in_, 2);
  EXPECT_EQ(Sig(r, OM_TOUCH, 30, 160), OS_REFUSE) << "into the toolbar, left of the pens";
  EXPECT_EQ(TCH_ReleaseDelta(), 25);
  EXPECT_EQ(Count({50, 100, 60, 100}, kRed), 11);
}

TEST_F(NoteTest, SavedNoteOpensAgainUntilDeleted) {
  const Rec r = NoteRec();
  Open(r);
  Stroke(r, 20, 220, 80);
  PutR(3, 0);
  EXPECT_EQ(Sig(r, OM_TOUCH, 400, 170), OS_REPAINT);
  EXPECT_EQ(GetR(3), 1) << "Save sets the status";
  EXPECT_EQ(Sig(r, OM_RELEASE, 400, 170), OS_REPAINT);
  NOTE_Destroy(r.data(), in_);
  // Reopened (another notepad, the same place): the drawing is back.
  Open(r);
  EXPECT_EQ(Count({20, 80, 220, 80}, 0), 201);
  EXPECT_EQ(Px(100, 40), kPaper);
  // Drawn over by something else, the static part brings the area back.
  NOTE_Signal(r.data(), in_, OM_UPDATE, 0);
  Clear(dc_, 520, 220, static_cast<i16>(0x001F));
  NOTE_Paint(r.data(), in_, 3);
  EXPECT_EQ(Count({20, 80, 220, 80}, 0), 201);
  // Delete: cleared, the status 0, and the next notepad opens empty.
  EXPECT_EQ(Sig(r, OM_TOUCH, 300, 170), OS_REPAINT);
  EXPECT_EQ(GetR(3), 0);
  NOTE_Paint(r.data(), in_, 2);
  EXPECT_EQ(Count({20, 80, 220, 80}, 0), 0);
  Sig(r, OM_RELEASE, 300, 170);
  NOTE_Destroy(r.data(), in_);
  Open(r);
  EXPECT_EQ(Count({1, 1, 498, 147}, kPaper), 498 * 147);
}

TEST_F(NoteTest, ShortNotepadKeepsItsAreaAndAWholeScreenSaves) {
  // 62 pixels or less: the buttons run from the top to 10 above the bottom, the area stays whole.
  const Rec s = NoteRec(59);
  Open(s);
  PutR(3, 0);
  EXPECT_EQ(Sig(s, OM_TOUCH, 400, 2), OS_REPAINT);
  EXPECT_EQ(GetR(3), 1);
  Sig(s, OM_RELEASE, 400, 2);
  EXPECT_EQ(Sig(s, OM_TOUCH, 400, 52), OS_WANTFOCUS) << "below the buttons: the drawing area";
  Sig(s, OM_RELEASE, 400, 52);
  NOTE_Destroy(s.data(), in_);
  // The whole screen: "Save" copies just the drawing area (1,1)-(798,428).
  Rec w(CLS_NOTE, 40);
  w.Flags(0x1).Rect(0, 0, 799, 479).Put16(18, kPaper).Put16(36, RegR(3)).Put8(38, 16);
  Clear(dc_, 800, 480, 0);
  in_ = Inst();
  NOTE_Create(w.data(), in_);
  NOTE_Paint(w.data(), in_, 3);
  Stroke(w, 10, 790, 420);
  EXPECT_EQ(Sig(w, OM_TOUCH, 700, 440), OS_REPAINT);
  Sig(w, OM_RELEASE, 700, 440);
  NOTE_Destroy(w.data(), in_);
  Clear(dc_, 800, 480, 0);
  in_ = Inst();
  NOTE_Create(w.data(), in_);
  NOTE_Paint(w.data(), in_, 1);
  EXPECT_EQ(NOTE_Signal(w.data(), in_, OM_UPDATE, 1), OS_REPAINT);
  NOTE_Paint(w.data(), in_, 2);
  EXPECT_EQ(Count({10, 420, 790, 420}, 0), 781);
  EXPECT_EQ(Count({1, 1, 798, 419}, kPaper), 798 * 419);
  NOTE_Destroy(w.data(), in_);
  // Grey-scale panels have no pens.
  SYS_fGrayScale = 1;
  const Rec g = NoteRec();
  Open(g);
  EXPECT_EQ(Sig(g, OM_TOUCH, 190, 170), 0);
  EXPECT_EQ(Count({163, 148, 213, 188}, kRed), 0);
}

}  // namespace notepad_test
