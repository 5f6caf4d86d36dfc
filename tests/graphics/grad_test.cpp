// Gradient fills, drawing utilities and icons: row colours, restored state,
// the pixel-pipeline path and reviewed golden images.
#include <cstring>
#include <vector>

#include "graphics/icons.h"
#include "graphics/mxs_pxp.h"
#include "graphics/util.h"
#include "graphics/vdr.h"
#include "tests/graphics/gfx_fixture.h"

// The source compiles in one batch with others of its program: its helpers
// keep to its own namespace.
namespace grad_test {

namespace {

constexpr i16 kWhite = static_cast<i16>(0xFFDF);
constexpr i16 kBlack = 0x0000;

GDI_DC* Mem() {
  GDI_DC* dc = GDI_CreateCompDC(GDI_GetDisplayDC());
  const GDI_Rect all = {0, 0, 800, 480};
  GDI_SetClipRect(dc, &all, nullptr);
  GDI_SetROP(dc, 4);
  return dc;
}

u16 Px(GDI_DC* dc, int x, int y) { return reinterpret_cast<u16*>(dc->page)[y * scr_wdt + x]; }

void Grad(GDI_DC* dc, i16 from, i16 to, u8 mode) {
  GDI_SetFillColor(dc, from);
  GDI_SetEndColor(dc, to);
  GDI_SetGradient(dc, mode);
}

std::vector<int> RedColumn(GDI_DC* dc, int x, int y0, int n) {
  std::vector<int> v;
  for (int y = y0; y < y0 + n; ++y) v.push_back(Px(dc, x, y) >> 11);
  return v;
}

class GradTest : public GfxTest {
 protected:
  void TearDown() override {
    fPxpEnable = 0;
    GfxTest::TearDown();
  }
};

TEST_F(GradTest, RectangleRowsPerMode) {
  GDI_DC* dc = Mem();
  GDI_SetPen(dc, 0, 1, 0);
  struct {
    u8 mode;
    int rows;
    u16 top, bottom;
    std::vector<int> red;
  } const cases[] = {
      {2, 11, 0, 0, {0, 3, 6, 9, 12, 15, 18, 21, 24, 27, 31}},
      // Edges to centre: start colour at both edges, row y0 + h - 1 exactly the end colour.
      {1, 7, 0, 0, {0, 10, 31, 23, 15, 7, 0}},
      // Two rows: the bottom row the start colour, the top row halfway.
      {1, 2, 0, 0, {15, 0}},
      // Banded without bands: a ramp that stops one step short of the end.
      {3, 4, 0, 0, {0, 7, 15, 23}},
      {3, 6, 2, 1, {0, 0, 0, 10, 20, 31}},
      // Bands that cover the whole rectangle stay inside it.
      {3, 4, 3, 5, {0, 0, 0, 31}},
      {0, 3, 0, 0, {0, 0, 0}},
  };
  for (const auto& c : cases) {
    Clear(dc, 40, 40, kWhite);
    Grad(dc, 0, static_cast<i16>(0xF800), c.mode);
    EXPECT_EQ(GDI_GradientRect(dc, c.top, c.bottom, 5, 5, 15, static_cast<i16>(5 + c.rows)), 1);
    EXPECT_EQ(RedColumn(dc, 8, 5, c.rows), c.red) << "mode " << int(c.mode) << " rows " << c.rows;
    EXPECT_EQ(Px(dc, 8, 5 + c.rows), static_cast<u16>(kWhite)) << "below the shape";
    EXPECT_EQ(dc->fillColor, 0) << "fill colour restored";
  }
}

TEST_F(GradTest, NothingFilledWhenEmptyOneRowOrUnknownMode) {
  GDI_DC* dc = Mem();
  Clear(dc, 40, 40, kWhite);
  Grad(dc, static_cast<i16>(0xF800), 0x001F, 2);
  GDI_SetPen(dc, 0, 1, 0);
  EXPECT_EQ(GDI_GradientRect(dc, 0, 0, 5, 5, 5, 15), 0);
  EXPECT_EQ(GDI_GradientRect(dc, 0, 0, 5, 5, 15, 6), 1);  // one row: no fill
  EXPECT_EQ(Px(dc, 8, 5), static_cast<u16>(kWhite));
  GDI_SetPen(dc, 1, 1, kBlack);
  EXPECT_EQ(GDI_GradientRect(dc, 0, 0, 5, 5, 15, 6), 1);  // but the outline is drawn
  EXPECT_EQ(Px(dc, 8, 5), 0);
  GDI_SetGradient(dc, 4);
  EXPECT_EQ(GDI_GradientRect(dc, 0, 0, 5, 10, 15, 20), 1);
  EXPECT_EQ(Px(dc, 8, 14), static_cast<u16>(kWhite));
  EXPECT_EQ(Px(dc, 5, 14), 0);
}

TEST_F(GradTest, RoundRectWithCornerOneIsTheRectangle) {
  GDI_DC* dc = Mem();
  GDI_SetPen(dc, 1, 1, kBlack);
  Grad(dc, 0, static_cast<i16>(0xF800), 2);
  Clear(dc, 60, 40, kWhite);
  GDI_GradientRect(dc, 0, 0, 2, 2, 22, 22);
  std::vector<u16> plain;
  for (int y = 0; y < 24; ++y)
    for (int x = 0; x < 24; ++x) plain.push_back(Px(dc, x, y));
  Clear(dc, 60, 40, kWhite);
  EXPECT_EQ(GDI_GradRoundRect(dc, 0, 0, 2, 2, 22, 22, 1, 1), 1);
  for (int y = 0; y < 24; ++y)
    for (int x = 0; x < 24; ++x) ASSERT_EQ(Px(dc, x, y), plain[y * 24 + x]) << x << "," << y;
}

TEST_F(GradTest, Grad3DDefaultsAndRestoredState) {
  GDI_DC* dc = Mem();
  Clear(dc, 100, 60, kWhite);
  GDI_SetPen(dc, 1, 1, kBlack);
  Grad(dc, 0, 0x1234, 1);
  EXPECT_EQ(GDI_Grad3DRoundRect(dc, 4, 4, 0, 0, 80, 50, 12, 12), 1);
  EXPECT_EQ(dc->penStyle, 0);
  EXPECT_EQ(dc->penWidth, 0);
  EXPECT_EQ(dc->penColor, -1);
  EXPECT_EQ(dc->fillColor, 0);
  EXPECT_EQ(dc->endColor, 0x1234);
  EXPECT_EQ(dc->gradMode, 1);
  // The outer top row starts in the default silver; the inset's first row is black.
  EXPECT_EQ(Px(dc, 40, 1), 0xC638);
  EXPECT_EQ(Px(dc, 40, 4), 0x0000);
}

TEST_F(GradTest, Grad3DTailColourIsClamped) {
  GDI_DC* dc = Mem();
  Clear(dc, 100, 110, kWhite);
  GDI_SetPen(dc, 0, 1, 0);
  // End channels above the fill's: the tail would pass 31 / 63 unclamped.
  Grad(dc, 0x0841, static_cast<i16>(0xF7DE), 0);
  GDI_Grad3DRoundRect(dc, 200, 200, 0, 0, 60, 100, 4, 4);
  const u16 last = Px(dc, 30, 98);
  EXPECT_GE(last >> 11, 29);
  EXPECT_GE((last >> 5) & 63, 58);
}

TEST_F(GradTest, TallShapesFillEveryRow) {
  GDI_DC* dc = Mem();
  const GDI_Rect tall = {0, -300, 800, 800};
  GDI_SetPen(dc, 0, 1, 0);
  Grad(dc, 0, static_cast<i16>(0xF800), 2);
  Clear(dc, 40, 480, kWhite);
  EXPECT_EQ(GDI_GradRoundRect(dc, 0, 0, 0, -300, 30, 700, 20, 20), 1);
  EXPECT_NE(Px(dc, 15, 0), static_cast<u16>(kWhite));
  EXPECT_NE(Px(dc, 15, 479), static_cast<u16>(kWhite));
  EXPECT_LT(Px(dc, 15, 0) >> 11, Px(dc, 15, 479) >> 11);
  (void)tall;
}

// With the pixel pipeline the page holds the key 1 and the background the
// widened colours, on the same rows as the normal path.
TEST_F(GradTest, PipelinePathMatchesNormalRows) {
  GDI_DC* dc = Mem();
  const struct {
    int shape;
    u8 mode;
  } cases[] = {{0, 0}, {0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 1}, {2, 2}};
  for (const auto& c : cases) {
    auto draw = [&] {
      GDI_SetPen(dc, 0, 1, 0);
      Grad(dc, 0, -1, c.mode);
      if (c.shape == 0) GDI_GradientRect(dc, 2, 3, 10, 10, 60, 50);
      if (c.shape == 1) GDI_GradRoundRect(dc, 2, 3, 10, 10, 60, 50, 16, 16);
      if (c.shape == 2) GDI_GradEllipse(dc, 2, 3, 10, 10, 60, 50);
    };
    fPxpEnable = 0;
    Clear(dc, 80, 60, kWhite);
    draw();
    std::vector<u16> normal;
    for (int y = 0; y < 60; ++y)
      for (int x = 0; x < 80; ++x) normal.push_back(Px(dc, x, y));
    fPxpEnable = 1;
    Clear(dc, 80, 60, kWhite);
    draw();
    const u32* bg = PXP_GradientEnabled(1);
    for (int y = 0; y < 60; ++y)
      for (int x = 0; x < 80; ++x) {
        const u16 n = normal[y * 80 + x];
        if (n == static_cast<u16>(kWhite)) {
          ASSERT_EQ(Px(dc, x, y), static_cast<u16>(kWhite)) << x << "," << y;
          continue;
        }
        ASSERT_EQ(Px(dc, x, y), 1) << x << "," << y;
        const u32 p = bg[y * scr_wdt + x];
        ASSERT_EQ(p >> 24, 0xFFu);
        // Channels within one 5/6-bit step of the normal path's.
        EXPECT_LE(std::abs(int((p >> 19) & 31) - int(n >> 11)), 1) << x << "," << y;
        EXPECT_LE(std::abs(int((p >> 10) & 63) - int((n >> 5) & 63)), 1) << x << "," << y;
        EXPECT_LE(std::abs(int((p >> 3) & 31) - int(n & 31)), 1) << x << "," << y;
      }
  }
  // A ramp from black to white runs the red channel from 0 to 0xFF.
  fPxpEnable = 1;
  Grad(dc, 0, -1, 2);
  GDI_GradientRect(dc, 0, 0, 100, 100, 110, 120);
  const u32* bg = PXP_GradientEnabled(1);
  EXPECT_EQ((bg[100 * scr_wdt + 105] >> 16) & 255, 0u);
  EXPECT_EQ((bg[119 * scr_wdt + 105] >> 16) & 255, 0xFFu);
}

// --- golden images ---------------------------------------------------------------

TEST_F(GradTest, GoldenGradientModesShapesAndPens) {
  GDI_DC* dc = Mem();
  Clear(dc, 580, 170, kWhite);
  struct Pen {
    i16 style;
    u16 width;
  } const pens[] = {{0, 1}, {1, 1}, {1, 3}, {2, 1}};
  for (int mode = 0; mode < 4; ++mode)
    for (int shape = 0; shape < 3; ++shape)
      for (int p = 0; p < 4; ++p) {
        const int x = 4 + (shape * 4 + p) * 48, y = 4 + mode * 42;
        GDI_SetPen(dc, pens[p].style, pens[p].width, kBlack);
        Grad(dc, static_cast<i16>(0x001F), static_cast<i16>(0xFFE0), static_cast<u8>(mode));
        const i16 l = static_cast<i16>(x), t = static_cast<i16>(y), r = static_cast<i16>(x + 44),
                  b = static_cast<i16>(y + 38);
        if (shape == 0) GDI_GradientRect(dc, 6, 8, l, t, r, b);
        if (shape == 1) GDI_GradRoundRect(dc, 6, 8, l, t, r, b, 16, 16);
        if (shape == 2) GDI_GradEllipse(dc, 6, 8, l, t, r, b);
      }
  ExpectGolden("gradients", dc, 580, 170);
}

TEST_F(GradTest, Golden3DMetallicAndUtilities) {
  GDI_DC* dc = Mem();
  Clear(dc, 520, 130, static_cast<i16>(0xC638));
  GDI_SetPen(dc, 1, 1, kBlack);
  Grad(dc, 0, 0, 0);
  GDI_Grad3DRoundRect(dc, 5, 5, 4, 4, 104, 60, 16, 16);  // default colour set
  GDI_SetPen(dc, 1, 2, kBlack);
  Grad(dc, 0x0010, static_cast<i16>(0x03FF), 0);
  GDI_Grad3DRoundRect(dc, 5, 5, 110, 4, 210, 60, 16, 16);  // own colours
  GDI_SetPen(dc, 1, 1, kBlack);
  GDI_MetallicEllipse(dc, 216, 4, 272, 60);
  GDI_SetPen(dc, 1, 1, kBlack);
  GDI_SetFillColor(dc, static_cast<i16>(0x8410));
  const GDI_Rect btn = {280, 4, 340, 34}, sunk = {280, 38, 340, 68};
  UTIL_Button(dc, &btn, 0);
  UTIL_Button(dc, &sunk, 1);
  const GDI_Rect shade = {346, 4, 400, 40};
  UTIL_ShadeRect(dc, &shade, 0xFFDF, 0x0000, 0);
  const GDI_Rect etch = {406, 4, 460, 40};
  UTIL_3DEtch(dc, &etch, 0xFFDF, 0x7BEF);
  const GDI_Rect bezel = {4, 66, 84, 126}, nut = {90, 66, 170, 126};
  UTIL_Bezel(dc, &bezel);
  UTIL_HexNut(dc, &nut);
  GDI_SetFillColor(dc, static_cast<i16>(0xF800));
  const GDI_Rect round = {176, 66, 236, 126}, round2 = {242, 66, 302, 126};
  UTIL_RoundButton(dc, &round, 0);
  GDI_SetFillColor(dc, 0x0410);
  UTIL_RoundButton(dc, &round2, 1);
  GDI_SetPen(dc, 1, 1, kBlack);
  Grad(dc, static_cast<i16>(0xFFDF), 0x39E7, 3);
  const GDI_Rect gb = {308, 72, 420, 110};
  UTIL_GradButton(dc, 4, 4, &gb, 0);
  ExpectGolden("grad3d_util", dc, 520, 130);
}

TEST_F(GradTest, GoldenIcons) {
  GDI_DC* dc = Mem();
  Clear(dc, 800, 250, 0x0210);
  using Icon = void (*)(GDI_DC*, u32, u32);
  const Icon icons[] = {Draw_startIcon, Draw_stopIcon,   Draw_homeIcon,         Draw_alarmIcon,
                        Draw_trendsIcon, Draw_printIcon, Draw_MaintenanceIcon,   Draw_helpIcon,
                        Draw_nextIcon,   Draw_previousIcon, Draw_arrowleftIcon, Draw_arrowrightIcon};
  for (int i = 0; i < 12; ++i) {
    for (int big = 0; big < 2; ++big) {
      const int w = big ? 120 : 30, h = big ? 90 : 30;
      const int x = big ? 4 + (i % 6) * 130 : 4 + i * 40, y = big ? (i < 6 ? 50 : 150) : 10;
      GDI_SetPen(dc, 1, 1, kBlack);
      GDI_SetFillColor(dc, static_cast<i16>(0xFD20));
      icons[i](dc, IconWord(static_cast<i16>(x), static_cast<i16>(y)),
                     IconWord(static_cast<i16>(x + w), static_cast<i16>(y + h)));
    }
  }
  ExpectGolden("icons", dc, 800, 250);
}

TEST_F(GradTest, IconUnitStrokeAndAlarmOverhang) {
  GDI_DC* dc = Mem();
  Clear(dc, 100, 100, kBlack);
  // A 30x30 rectangle gives a unit stroke of 1: the stop ring is 2 pixels wide
  // and unfilled; fill and pen are restored.
  GDI_SetFillColor(dc, 0x1234);
  GDI_SetPen(dc, 2, 3, 0x0F0F);
  Draw_stopIcon(dc, IconWord(10, 10), IconWord(40, 40));
  EXPECT_EQ(dc->fillColor, 0x1234);
  EXPECT_EQ(dc->penStyle, 2);
  EXPECT_EQ(dc->penWidth, 3);
  EXPECT_EQ(dc->penColor, 0x0F0F);
  int ring = 0;
  for (int x = 5; x < 20; ++x) ring += Px(dc, x, 25) == 0xFFDF;
  EXPECT_GE(ring, 1);
  EXPECT_EQ(Px(dc, 25, 25), 0);
  // The alarm triangle's apex lies 5 pixels above the rectangle (H / 50 = 0).
  Clear(dc, 100, 100, 0);
  Draw_alarmIcon(dc, IconWord(50, 20), IconWord(80, 50));
  bool above = false;
  for (int x = 60; x < 70; ++x) above |= Px(dc, x, 16) != 0;
  EXPECT_TRUE(above);
}

}  // namespace

}  // namespace grad_test
