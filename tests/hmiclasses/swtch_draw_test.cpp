// The button helpers: gradient blocks, tab marker and caption placement.
#include <gtest/gtest.h>

#include <cstring>

#include "hmi/swtch_draw.h"
#include "tests/graphics/gfx_fixture.h"

namespace {

// Rows of scr_wdt 16-bit pixels follow each other without a gap. Nothing checks the range, so x
// and y must lie on the screen.
u16 Px(GDI_DC* dc, int x, int y) { return reinterpret_cast<u16*>(dc->page)[y * scr_wdt + x]; }

// A one-line byte text with its line count in front.
struct Text {
  // Room for 62 characters: one of the 64 bytes holds the count, one the closing zero, and strcpy
  // does not check.
  explicit Text(const char* s) {
    buf[0] = 1;
    std::strcpy(buf + 1, s);
  }
  const char* str() const { return buf + 1; }
  char buf[64];
};

}  // namespace

TEST(SwtchDraw, GradientBlockIsReadInsideTheRecordOnly) {
  u8 rec[64] = {};
  const u8 block[12] = {2, 0, 0, 0, 3, 0, 4, 0, 0x1F, 0x00, 0x00, 0xF8};
  std::memcpy(rec + 40, block, sizeof block);
  SwdGradient g{};
  // Twelve bytes from offset 40 end at 52, exactly the length given, so the block just fits. One
  // byte less, or an offset far past the record, must be refused.
  ASSERT_TRUE(SWD_ReadGradient(rec, 52, 40, &g));
  EXPECT_EQ(g.mode, 2);
  EXPECT_EQ(g.topBand, 3);
  EXPECT_EQ(g.bottomBand, 4);
  EXPECT_EQ(g.end, 0x001F);
  EXPECT_EQ(g.start, 0xF800);
  EXPECT_FALSE(SWD_ReadGradient(rec, 51, 40, &g));
  EXPECT_FALSE(SWD_ReadGradient(rec, 52, 0xFFFF, &g));
}

TEST_F(GfxTest, GradientRectRampsTopToBottomAndEqualColoursFillFlat) {
  GDI_DC* dc = GDI_GetDisplayDC();
  Clear(dc, 100, 100, 0);
  GDI_SetPen(dc, 0, 1, -1);
  // The fourth value is the colour reached at the bottom, the fifth the one at the top. With the
  // edges at 10 and 21 the full bottom colour is due in row 20.
  SWD_GradientRect(dc, SwdGradient{2, 0, 0, 0xF800, 0x0000}, GDI_Rect{10, 10, 30, 21});
  EXPECT_EQ(Px(dc, 15, 10), 0x0000);
  EXPECT_EQ(Px(dc, 15, 20), 0xF800);
  SWD_GradientRect(dc, SwdGradient{2, 0, 0, 0x07E0, 0x07E0}, GDI_Rect{40, 10, 60, 21});
  for (int y = 10; y <= 20; ++y) EXPECT_EQ(Px(dc, 45, y), 0x07E0) << y;
}

TEST_F(GfxTest, TabMarkerPointsOutOfTheNearerEdge) {
  GDI_DC* dc = GDI_GetDisplayDC();
  Clear(dc, 800, 100, 0);
  const GDI_Rect left{20, 10, 120, 70}, right{600, 10, 700, 70};
  // The side, 1 for left and 0 for right, is what SWD_TabInset and SWD_DrawTab take below.
  ASSERT_EQ(SWD_TabSide(dc, left), 1);
  ASSERT_EQ(SWD_TabSide(dc, right), 0);
  GDI_Rect pic = left;
  SWD_TabInset(&pic, 1);
  EXPECT_EQ(pic.left, 28);
  pic = right;
  SWD_TabInset(&pic, 0);
  EXPECT_EQ(pic.right, 692);
  GDI_SetPen(dc, 1, 1, 0x07E0);
  SWD_DrawTab(dc, left, 1);
  SWD_DrawTab(dc, right, 0);
  // h = min(60, 32) / 2 = 16: the tip on the edge at top + 16, the ends 8 inwards.
  EXPECT_EQ(Px(dc, 20, 26), 0x07E0);
  // Halfway from the tip (20,26) to the upper end (28,10). The right tab is probed on its lower
  // half, between (700,26) and (692,42).
  EXPECT_EQ(Px(dc, 24, 18), 0x07E0);
  EXPECT_EQ(Px(dc, 700, 26), 0x07E0);
  EXPECT_EQ(Px(dc, 696, 34), 0x07E0);
  EXPECT_EQ(Px(dc, 60, 26), 0);
}

TEST_F(GfxTest, CaptionPlacementTable) {
  GDI_DC* dc = GDI_GetDisplayDC();
  i32 w = 0, h = 0;
  ASSERT_EQ(GDI_SelectFont(dc, 32, &w, &h), 1);  // 13 x 25, fixed
  const Text two("AB");
  // "AB" is 26 wide and 25 high, which gives the cut edges: 100 - 26 = 74 on the right, 60 - 25 =
  // 35 at the bottom. With align 36 all three centre modes meet at 50 in this box, so only the
  // wide object after the loop tells square and lever apart.
  struct Case {
    u8 align;
    SwdCentre centre;
    u8 pos;
    GDI_Rect picture, caption;
  } const cases[] = {
      {17, SWD_CENTRE_SQUARE, SWD_CAP_TOP, {0, 26, 100, 60}, {0, 0, 100, 25}},
      {68, SWD_CENTRE_SQUARE, SWD_CAP_BOTTOM, {0, 0, 100, 34}, {0, 35, 100, 60}},
      {33, SWD_CENTRE_SQUARE, SWD_CAP_LEFT, {26, 0, 100, 60}, {0, 0, 100, 60}},
      {34, SWD_CENTRE_SQUARE, SWD_CAP_RIGHT, {0, 0, 74, 60}, {0, 0, 100, 60}},
      {36, SWD_CENTRE_SQUARE, SWD_CAP_RIGHT, {0, 0, 50, 60}, {50, 0, 100, 60}},
      {36, SWD_CENTRE_HALF, SWD_CAP_RIGHT, {0, 0, 50, 60}, {50, 0, 100, 60}},
      {36, SWD_CENTRE_LEVER, SWD_CAP_RIGHT, {0, 0, 50, 60}, {50, 0, 100, 60}},
      {0, SWD_CENTRE_SQUARE, SWD_CAP_NONE, {0, 0, 100, 60}, {0, 0, 100, 60}},
  };
  for (const Case& c : cases) {
    GDI_Rect pic{0, 0, 100, 60}, cap{0, 0, 100, 60};
    EXPECT_EQ(SWD_PlaceCaption(dc, two.str(), c.align, c.centre, &pic, &cap), c.pos) << int(c.align);
    EXPECT_EQ(std::memcmp(&pic, &c.picture, sizeof pic), 0)
        << int(c.align) << ": " << pic.left << "," << pic.top << "," << pic.right << "," << pic.bottom;
    EXPECT_EQ(std::memcmp(&cap, &c.caption, sizeof cap), 0)
        << int(c.align) << ": " << cap.left << "," << cap.top << "," << cap.right << "," << cap.bottom;
  }
  // A wide, low object: the square picture is as wide as the object is high.
  GDI_Rect pic{0, 0, 200, 40}, cap{0, 0, 200, 40};
  SWD_PlaceCaption(dc, two.str(), 36, SWD_CENTRE_SQUARE, &pic, &cap);
  EXPECT_EQ(pic.right, 40);
  pic = {0, 0, 200, 40};
  SWD_PlaceCaption(dc, two.str(), 36, SWD_CENTRE_LEVER, &pic, &cap);
  EXPECT_EQ(pic.right, 33);  // (40 x 5 + 3) / 6
}
