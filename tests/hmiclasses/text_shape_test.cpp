// TEXT and SHAPE: boxes, captions, lines and shapes; the control register's
// visibility, flashing and alternative colours.
#include "core/nvram.h"
#include "graphics/fonts.h"
#include "hmi/classes.h"
#include "hmi/strmgr.h"
#include "platform/touch.h"
#include "tests/hmiclasses/cls_fixture.h"

// Declared by hand: the parameter types must stay those of the definition, or the test no longer
// links.
i16 SHAPE_CornerRadius(i16 width, i16 height);

namespace {

// kWhite is deliberately distinct from 0xFFFF, which as an i16 is -1, the fill that stands for
// transparent.
constexpr u16 kBlue = 0x001F, kWhite = 0xFFDF, kRed = 0xF800, kGreen = 0x07E0, kYellow = 0xFFE0;

// A TEXT box (10,10)-(109,49) with a centred caption in font 32.
Rec TextRec(u32 caption, u32 flags, i16 fill = static_cast<i16>(kBlue)) {
  Rec r(CLS_TEXT);
  // The fill is signed so that callers can pass -1; it is stored as 0xFFFF. The colour at 20
  // serves both the border and the caption.
  r.Flags(flags).Rect(10, 10, 109, 49).Put16(18, static_cast<u16>(fill)).Put16(20, kWhite).Put32(22, caption);
  r.Put8(26, 36).Put8(27, 32);
  return r;
}

}  // namespace

TEST_F(ClsTest, TextDrawsItsBoxBorderAndCaption) {
  const auto at = Strings({"HI"});
  Clear(dc_, 200, 100, 0);
  const Rec r = TextRec(at[0], 0x0805);
  ObjInstance* in = Inst();
  EXPECT_GE(TEXT_Create(r.data(), in), sizeof(ObjInstance));
  EXPECT_EQ(in->state & OST_VISIBLE, OST_VISIBLE);
  // The border costs one pixel on each side.
  EXPECT_EQ(in->rect.left, 11);
  EXPECT_EQ(in->rect.bottom, 48);
  EXPECT_EQ(TEXT_Signal(r.data(), in, OM_UPDATE, 1) & OS_REPAINT, OS_REPAINT);
  // The two paint passes run one at a time here; where a test passes 3, both bits are set in one
  // call.
  TEXT_Paint(r.data(), in, 1);
  TEXT_Paint(r.data(), in, 2);
  EXPECT_EQ(Px(10, 10), kWhite);
  EXPECT_EQ(Px(109, 49), kWhite);
  EXPECT_EQ(Px(14, 14), kBlue);
  EXPECT_EQ(Px(110, 50), 0);
  // "HI" in the middle of the box, nothing of it near the edges.
  EXPECT_GT(Count({45, 15, 75, 44}, kWhite), 20);
  // Two characters of 13 pixels centred between 10 and 109 start near x 47, so columns 12 to 40
  // may hold nothing but the fill.
  EXPECT_EQ(Count({12, 12, 40, 47}, kWhite), 0);
}

TEST_F(ClsTest, TextShadingShrinksTheRepaintArea) {
  const Rec r = TextRec(0, 0x0045);
  ObjInstance* in = Inst();
  TEXT_Create(r.data(), in);
  // Three pixels go on each side: one for the border, as in the test before, and two more for the
  // shading. 10 + 3 = 13 and 109 - 3 = 106.
  EXPECT_EQ(in->rect.left, 13);
  EXPECT_EQ(in->rect.top, 13);
  EXPECT_EQ(in->rect.right, 106);
  EXPECT_EQ(in->rect.bottom, 46);
}

TEST_F(ClsTest, ControlRegisterShowsAndHides) {
  Rec r = TextRec(0, 0x0001);
  // Only bit 0 is linked, so the register decides visibility and nothing else.
  r.Put16(OR_CTLMASK, 0x0001).Put16(OR_CTLREG, RegR(1));
  PutR(1, 1);
  ObjInstance* in = Inst();
  TEXT_Create(r.data(), in);
  // A linked visibility bit starts the object inactive.
  EXPECT_EQ(in->state & OST_INACTIVE, OST_INACTIVE);
  // A status is reported only when the linked bit changes, so a repeated value gives 0. The last
  // step sets bit 1 too; it is outside the mask and must not start flashing.
  struct Step {
    u16 reg;
    u16 status;
    u16 state;
  } const steps[] = {
      {1, OS_SHOW | OS_REPAINT, OST_VISIBLE},
      {1, 0, OST_VISIBLE},
      {0, OS_HIDE | OS_REPAINT, OST_INACTIVE},
      {0, 0, OST_INACTIVE},
      {3, OS_SHOW | OS_REPAINT, OST_VISIBLE},
  };
  // The first scan finds it shown already (flag 0x1) but inactive: make it hidden first.
  PutR(1, 0);
  EXPECT_EQ(TEXT_Signal(r.data(), in, OM_UPDATE, 0), OS_HIDE | OS_REPAINT);
  for (const Step& s : steps) {
    PutR(1, s.reg);
    EXPECT_EQ(TEXT_Signal(r.data(), in, OM_UPDATE, 0), s.status) << s.reg;
    // The mask 3 covers both the visible and the inactive bit, so a step also fails if the two are
    // set together.
    EXPECT_EQ(in->state & 3, s.state) << s.reg;
  }
}

TEST_F(ClsTest, ControlRegisterChoosesTheLowestAlternativeColour) {
  const auto at = Strings({"HI"});
  // 40 bytes instead of the plain record, to hold four alternative colours from offset 32 on.
  Rec r(CLS_TEXT, 40);
  r.Flags(0x0801).Rect(10, 10, 109, 49).Put16(18, kBlue).Put16(20, kWhite).Put32(22, at[0]).Put8(26, 36).Put8(27, 32);
  // Bits 4 to 7 are linked, and each has its colour at 32 + 2 x (bit - 4): bit 5 takes the one at
  // 34, green.
  r.Put16(OR_CTLMASK, 0x00F0).Put16(OR_CTLREG, RegR(2)).Put16(32, kRed).Put16(34, kGreen).Put16(36, kYellow).Put16(38, 0);
  r.OwnLength();
  ObjInstance* in = Inst();
  TEXT_Create(r.data(), in);
  // In the last step 0x0F40 has bits 8 to 11 set as well; they are not linked, so bit 6 decides
  // and yellow at 36 is used.
  struct Step {
    u16 reg;
    u16 status;
    u16 colour;
  } const steps[] = {
      {0x0060, OS_REPAINT, kGreen},  // bits 5 and 6: bit 5 wins
      {0x0060, 0, kGreen},
      {0x0010, OS_REPAINT, kRed},
      {0x0000, OS_REPAINT, kWhite},  // none: the colour at 20
      {0x0F40, OS_REPAINT, kYellow},
  };
  for (const Step& s : steps) {
    PutR(2, s.reg);
    EXPECT_EQ(TEXT_Signal(r.data(), in, OM_UPDATE, 0), s.status) << s.reg;
    Clear(dc_, 200, 100, 0);
    TEXT_Paint(r.data(), in, 3);
    EXPECT_GT(Count({45, 15, 75, 44}, s.colour), 20) << s.reg;
  }
}

TEST_F(ClsTest, FlashingTransparentTextHidesOpaqueRepaints) {
  const auto at = Strings({"HI"});
  // The two records differ only in the fill, and that alone decides how the flash is carried out:
  // without a fill the whole object hides, with one it stays visible and repaints without its
  // text.
  const Rec clear = TextRec(at[0], 0x0803, -1);
  const Rec solid = TextRec(at[0], 0x0803);
  ObjInstance* in = Inst();
  TEXT_Create(clear.data(), in);
  EXPECT_EQ(in->state & OST_INACTIVE, OST_INACTIVE);  // transparent: touches pass through
  sysFlash = 1;
  EXPECT_EQ(TEXT_Signal(clear.data(), in, OM_UPDATE, 0), OS_HIDE | OS_REPAINT);
  EXPECT_EQ(in->state & OST_VISIBLE, 0);
  // A second scan in the same phase reports nothing; only the change of sysFlash does.
  EXPECT_EQ(TEXT_Signal(clear.data(), in, OM_UPDATE, 0), 0);
  sysFlash = 0;
  EXPECT_EQ(TEXT_Signal(clear.data(), in, OM_UPDATE, 0), OS_SHOW | OS_REPAINT);
  EXPECT_EQ(in->state & OST_VISIBLE, OST_VISIBLE);

  // The second object gets a zeroed block of its own, aligned for ObjInstance and with room behind
  // it for what the class adds. Its dc has to be set by hand.
  alignas(8) u8 other[256] = {};
  auto* op = reinterpret_cast<ObjInstance*>(other);
  op->dc = dc_;
  TEXT_Create(solid.data(), op);
  sysFlash = 1;
  EXPECT_EQ(TEXT_Signal(solid.data(), op, OM_UPDATE, 0), OS_REPAINT);
  EXPECT_EQ(op->state & OST_VISIBLE, OST_VISIBLE);
  // The on phase shows the box without its text.
  Clear(dc_, 200, 100, 0);
  TEXT_Paint(solid.data(), op, 3);
  EXPECT_EQ(Count({45, 15, 75, 44}, kWhite), 0);
  sysFlash = 0;
  EXPECT_EQ(TEXT_Signal(solid.data(), op, OM_UPDATE, 0), OS_REPAINT);
  // Pass 2 alone is enough here, as the box is still on the screen from the paint before.
  TEXT_Paint(solid.data(), op, 2);
  EXPECT_GT(Count({45, 15, 75, 44}, kWhite), 20);
}

TEST_F(ClsTest, FlashingStoppedInTheOnPhaseShowsTheTextAgain) {
  Rec r = TextRec(0, 0x0003, -1);
  // Bit 1 is linked this time, so register 3 switches the flashing while visibility stays with the
  // flags.
  r.Put16(OR_CTLMASK, 0x0002).Put16(OR_CTLREG, RegR(3));
  PutR(3, 2);
  ObjInstance* in = Inst();
  TEXT_Create(r.data(), in);
  sysFlash = 1;
  EXPECT_EQ(TEXT_Signal(r.data(), in, OM_UPDATE, 0), OS_HIDE | OS_REPAINT);
  // sysFlash stays 1 while the flashing is switched off. No further phase change would bring the
  // object back, so this scan itself has to show it.
  PutR(3, 0);
  EXPECT_EQ(TEXT_Signal(r.data(), in, OM_UPDATE, 0), OS_SHOW | OS_REPAINT);
  EXPECT_EQ(in->state & OST_VISIBLE, OST_VISIBLE);
}

TEST_F(ClsTest, TextCaptionThatRunsOutOfItsSetIsNotDrawn) {
  const auto at = Strings({"HI"});
  Clear(dc_, 200, 100, 0);
  // Offsets past the set, and a count of lines the set cannot hold.
  for (u32 offset : {at[0] + 4000u, 0xFFFFFFF0u, 0u}) {
    // 0xFFFFFFF0 is in the list because adding 16 or more to it wraps round to a small 32-bit
    // number, which a test of the sum alone would let through.
    const Rec r = TextRec(offset, 0x0801);
    ObjInstance* in = Inst();
    TEXT_Create(r.data(), in);
    TEXT_Paint(r.data(), in, 3);
    EXPECT_EQ(Count({12, 12, 107, 47}, kWhite), 0) << offset;
  }
  // The set begins after the block header and a 4-byte count. A caption's offset points at its
  // first character, so the byte before it is the line count.
  string_table_bl[BLK_HDR + 4 + at[0] - 1] = 9;  // "HI" claims nine lines
  const Rec r = TextRec(at[0], 0x0801);
  ObjInstance* in = Inst();
  TEXT_Create(r.data(), in);
  TEXT_Paint(r.data(), in, 3);
  EXPECT_EQ(Count({12, 12, 107, 47}, kWhite), 0);
}

TEST(Shape, RoundRectangleCornerIsAThirdOfTheShorterSideAtMost25) {
  // Whole-number division: 74 / 3 gives 24, 75 / 3 is exactly the limit of 25, and 90 / 3 = 30 is
  // cut to it. The shorter side is tried as width and as height.
  struct Case {
    i16 w, h, radius;
  } const cases[] = {{60, 200, 20}, {90, 200, 25}, {200, 74, 24}, {75, 75, 25}, {3, 3, 1}};
  for (const Case& c : cases) EXPECT_EQ(SHAPE_CornerRadius(c.w, c.h), c.radius) << c.w << "x" << c.h;
}

TEST_F(ClsTest, ShapeLinesRunBetweenTheirInsets) {
  // The insets leave x 12 to 96 and y 13 to 95, so the falling line has its middle at (54,54). For
  // the rising line left and right insets change places: it starts at x 10 + 4 = 14 and passes x
  // 56 halfway up. Flags 0x10 and 0x20 turn kind 0 into a vertical or a horizontal line.
  struct Case {
    const char* what;
    u8 kind;
    u32 flags;
    int start[2];  // first pixel of the line
    int mid[2];    // the line passes within a pixel of here
    int off[2];    // a pixel off it
  } const cases[] = {
      {"falling", 0, 0x01, {12, 13}, {54, 54}, {54, 20}},
      {"rising", 1, 0x01, {14, 95}, {56, 54}, {56, 80}},
      {"vertical", 0, 0x11, {12, 13}, {12, 54}, {40, 40}},
      {"horizontal", 0, 0x21, {12, 13}, {54, 13}, {40, 40}},
  };
  for (const Case& c : cases) {
    Clear(dc_, 200, 120, 0);
    Rec r(CLS_SHAPE);
    // Insets left 2, top 3, right 4, bottom 5 in (10,10)-(100,100).
    r.Flags(c.flags).Rect(10, 10, 100, 100).Put16(18, 0xFFFF).Put16(20, kRed).Put8(22, 2).Put8(23, 3).Put8(24, 4);
    r.Put8(25, 5).Put8(26, 1).Put8(27, 1).Put8(29, c.kind);
    ObjInstance* in = Inst();
    SHAPE_Create(r.data(), in);
    SHAPE_Paint(r.data(), in, 3);
    EXPECT_EQ(Px(c.start[0], c.start[1]), kRed) << c.what;
    EXPECT_GT(Count({static_cast<i16>(c.mid[0] - 1), static_cast<i16>(c.mid[1] - 1), static_cast<i16>(c.mid[0] + 1),
                     static_cast<i16>(c.mid[1] + 1)},
                    kRed),
              0)
        << c.what;
    EXPECT_EQ(Px(c.off[0], c.off[1]), 0) << c.what;
  }
}

TEST_F(ClsTest, FilledShapeTakesTheAlternativeColourAsFillAndHidesInTheFlash) {
  Rec r(CLS_SHAPE, 40);
  r.Flags(0x0003).Rect(10, 10, 59, 39).Put16(18, kBlue).Put16(20, kWhite).Put8(26, 1).Put8(27, 1).Put8(29, 2);
  // One linked bit, 4, with its colour at 32. For a shape it replaces the fill and leaves the
  // outline at 20 alone, whereas a text changes its caption colour.
  r.Put16(OR_CTLMASK, 0x0010).Put16(OR_CTLREG, RegR(4)).Put16(32, kGreen).OwnLength();
  ObjInstance* in = Inst();
  SHAPE_Create(r.data(), in);
  Clear(dc_, 100, 60, 0);
  SHAPE_Paint(r.data(), in, 3);
  EXPECT_EQ(Px(30, 20), kBlue);
  EXPECT_EQ(Px(10, 10), kWhite);
  PutR(4, 0x0010);
  EXPECT_EQ(SHAPE_Signal(r.data(), in, OM_UPDATE, 0), OS_REPAINT);
  SHAPE_Paint(r.data(), in, 3);
  EXPECT_EQ(Px(30, 20), kGreen);
  EXPECT_EQ(Px(10, 10), kWhite);
  // Flash on phase: nothing is painted.
  sysFlash = 1;
  EXPECT_EQ(SHAPE_Signal(r.data(), in, OM_UPDATE, 0), OS_REPAINT);
  Clear(dc_, 100, 60, 0);
  SHAPE_Paint(r.data(), in, 3);
  // Both corners count, so the box has 50 x 30 pixels, and each must still be background, outline
  // included.
  EXPECT_EQ(Count({10, 10, 59, 39}, 0), 50 * 30);
}

TEST_F(ClsTest, ShapeEllipseAndRoundRectangleStayInsideTheirBox) {
  for (u8 kind : {3, 4}) {
    Clear(dc_, 200, 120, 0);
    Rec r(CLS_SHAPE);
    r.Flags(0x0001).Rect(20, 20, 79, 99).Put16(18, kBlue).Put16(20, kWhite).Put8(26, 1).Put8(27, 2).Put8(29, kind);
    ObjInstance* in = Inst();
    SHAPE_Create(r.data(), in);
    SHAPE_Paint(r.data(), in, 3);
    EXPECT_EQ(Px(50, 60), kBlue) << int(kind);
    EXPECT_EQ(Px(20, 20), 0) << int(kind);  // a rounded corner
    // The limits 80 and 100 allow one pixel beyond the box's right edge 79 and bottom edge 99; on
    // the left and at the top there is no such margin.
    int outside = 0;
    for (int y = 0; y < 120; ++y)
      for (int x = 0; x < 200; ++x)
        if (Px(x, y) && (x < 20 || x > 80 || y < 20 || y > 100)) ++outside;
    EXPECT_EQ(outside, 0) << int(kind);
  }
}

TEST_F(ClsTest, TextCaptionIn16BitTextMode) {
  // Set: u16 line count 1, "HI" as 16-bit characters, 0.
  const u16 set[] = {1, 'H', 'I', 0};
  // The length at offset 4 takes in the 4-byte set count as well as the set: 4 + 8 = 12 here.
  // STR_Init is called again after each rewrite of the block.
  const u32 len = 4 + sizeof set;
  LE_Put32(string_table_bl + 4, len);
  LE_Put32(string_table_bl + BLK_HDR, 1);
  std::memcpy(string_table_bl + BLK_HDR + 4, set, sizeof set);
  STR_Init(0, 1);
  PGM_UnicodePresent = 1;
  Clear(dc_, 200, 100, 0);
  // Offsets count bytes, not characters: 2 skips the 16-bit line count and lands on the first
  // character.
  const Rec r = TextRec(2, 0x0801);
  ObjInstance* in = Inst();
  TEXT_Create(r.data(), in);
  TEXT_Paint(r.data(), in, 3);
  EXPECT_GT(Count({45, 15, 75, 44}, kWhite), 20);
  // Offset 1 would put the count word half before the set.
  const Rec bad = TextRec(1, 0x0801);
  Clear(dc_, 200, 100, 0);
  TEXT_Paint(bad.data(), in, 3);
  EXPECT_EQ(Count({12, 12, 107, 47}, kWhite), 0);
  // A well-formed 16-bit text at an odd offset: its characters would be read
  // from odd addresses, so it is not taken.
  const u8 odd[] = {0, 1, 0, 'O', 0, 'K', 0, 0, 0, 0};
  LE_Put32(string_table_bl + 4, 4 + sizeof odd);
  std::memcpy(string_table_bl + BLK_HDR + 4, odd, sizeof odd);
  STR_Init(0, 1);
  // Offset 3 lies behind a complete count word at 1, so only the odd address is left as a reason
  // to refuse the text.
  const Rec oddRec = TextRec(3, 0x0801);
  Clear(dc_, 200, 100, 0);
  TEXT_Create(oddRec.data(), in);
  TEXT_Paint(oddRec.data(), in, 3);
  EXPECT_EQ(Count({12, 12, 107, 47}, kWhite), 0);
}
