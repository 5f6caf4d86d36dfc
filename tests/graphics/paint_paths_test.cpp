// The copy raster operation's direct paths (block fills, solid lines as runs,
// bitmap rows written straight into the page) against the word-by-word
// raster-operation and masked-pen paths, and bitmaps against a per-pixel model.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

#include "graphics/util.h"
#include "graphics/vdr.h"
#include "tests/graphics/gfx_fixture.h"

namespace {

constexpr i16 kInk = static_cast<i16>(0x7BE5);
constexpr u16 kTrans = 0xF81F;

u16* Page(GDI_DC* dc) { return reinterpret_cast<u16*>(dc->page); }

// Two contexts on different pages, both cleared to `ground`.
struct Pair {
  GDI_DC* a;
  GDI_DC* b;
};
Pair TwoPages(u16 ground) {
  Pair p {GDI_GetDisplayDC(), GDI_CreateCompDC(GDI_GetDisplayDC())};
  for (GDI_DC* dc : {p.a, p.b}) {
    GDI_SetROP(dc, 4);
    for (u32 i = 0; i < 800u * 480u; ++i) Page(dc)[i] = ground;
  }
  return p;
}

u32 Differences(GDI_DC* a, GDI_DC* b) {
  u32 n = 0;
  for (u32 i = 0; i < 800u * 480u; ++i) n += Page(a)[i] != Page(b)[i];
  return n;
}

u32 Inked(GDI_DC* dc, u16 ground) {
  u32 n = 0;
  for (u32 i = 0; i < 800u * 480u; ++i) n += Page(dc)[i] != ground;
  return n;
}

// One-colour drawings: lines of every direction and pen width, rectangles,
// rounded shapes, ellipses and arcs, partly outside the clip.
struct Drawing {
  const char* what;
  u16 width;
  bool filled;  // filled in the pen colour
  std::function<void(GDI_DC*)> draw;
};
std::vector<Drawing> Drawings() {
  std::vector<Drawing> d;
  const i16 ends[][2] = {{300, 60}, {300, 300}, {120, 300}, {40, 250}, {40, 160}, {60, 40}, {160, 20}, {230, 170}};
  for (u16 w : {1, 2, 3, 6}) {
    d.push_back({"lines", w, false, [ends](GDI_DC* dc) {
                   for (const auto& e : ends) {
                     GDI_MoveTo(dc, 160, 160);
                     GDI_LineTo(dc, e[0], e[1]);
                   }
                 }});
    d.push_back({"rectangle", w, false, [](GDI_DC* dc) { GDI_Rectangle(dc, 20, 30, 250, 200); }});
    d.push_back({"thin rectangle", w, true, [](GDI_DC* dc) { GDI_Rectangle(dc, 30, 30, 33, 200); }});
    d.push_back({"round rect", w, false, [](GDI_DC* dc) { GDI_RoundRect(dc, 30, 40, 270, 210, 40, 30); }});
    d.push_back({"round rect", w, true, [](GDI_DC* dc) { GDI_RoundRect(dc, 30, 40, 270, 210, 40, 30); }});
    d.push_back({"ellipse", w, false, [](GDI_DC* dc) { GDI_Ellipse(dc, 10, 20, 311, 151); }});
    d.push_back({"arc", w, false, [](GDI_DC* dc) { GDI_Arc(dc, 10, 20, 311, 151, 300, 20, 10, 150); }});
  }
  d.push_back({"filled rectangle", 1, true, [](GDI_DC* dc) { GDI_Rectangle(dc, 5, 7, 290, 233); }});
  d.push_back({"whole page", 1, true, [](GDI_DC* dc) { GDI_Rectangle(dc, 0, 0, 800, 480); }});
  return d;
}

void Prepare(GDI_DC* dc, const Drawing& d, i16 style) {
  const GDI_Rect clip = {25, 35, 260, 190};
  GDI_SetClipRect(dc, &clip, nullptr);
  GDI_SetPen(dc, style, d.width, kInk);
  GDI_SetFillColor(dc, d.filled ? kInk : -1);
}

}  // namespace

// A one-colour drawing onto a clear page comes out the same through the copy
// operation and through OR, which writes word by word with masks.
TEST_F(GfxTest, CopyPathsDrawWhatTheRasterOperationPathDraws) {
  for (const Drawing& d : Drawings()) {
    const Pair p = TwoPages(0);
    Prepare(p.a, d, 1);
    Prepare(p.b, d, 1);
    GDI_SetROP(p.b, 6);
    d.draw(p.a);
    d.draw(p.b);
    EXPECT_GT(Inked(p.a, 0), 0u) << d.what << " width " << d.width;
    EXPECT_EQ(Differences(p.a, p.b), 0u) << d.what << " width " << d.width << (d.filled ? " filled" : "");
  }
}

// A solid pen draws what a masked pen with a solid pattern draws pixel by
// pixel over a page of its mask colour.
TEST_F(GfxTest, SolidRunsDrawWhatPixelByPixelDraws) {
  for (const Drawing& d : Drawings()) {
    if (d.filled) continue;
    const Pair p = TwoPages(0xFFFF);
    Prepare(p.a, d, 1);
    Prepare(p.b, d, 4);
    p.b->linePattern = 0xFF;
    d.draw(p.a);
    d.draw(p.b);
    EXPECT_GT(Inked(p.a, 0xFFFF), 0u) << d.what << " width " << d.width;
    EXPECT_EQ(Differences(p.a, p.b), 0u) << d.what << " width " << d.width;
  }
}

// The pattern bit moves on one place per pixel of a solid line that is not
// horizontal, as it does for patterned pens; a horizontal one is a single run.
TEST_F(GfxTest, SolidLinesMoveThePatternBitOn) {
  GDI_DC* dc = GDI_GetDisplayDC();
  GDI_SetPen(dc, 1, 1, kInk);
  struct Case {
    i16 x, y;
    u8 bit;
  } cases[] = {{10, 20, 0x20}, {10, 30, 0x08}, {30, 30, 0x08}, {32, 26, 0x02}, {40, 10, 0x80}};
  for (const Case& c : cases) {
    GDI_MoveTo(dc, 10, 10);
    GDI_LineTo(dc, c.x, c.y);  // 10, 20 or 22 pixels, or a horizontal line
    EXPECT_EQ(dc->patternBit, c.bit) << c.x << "," << c.y;
  }
}

// Transparent bitmaps of every form, drawn from an offset into a clip that
// cuts them, against a model that decides each pixel on its own.
TEST_F(GfxTest, TransparentBitmapsClipPixelByPixel) {
  constexpr u32 W = 37, H = 23;
  // Source pixels as palette indices (the 16-bit form: bands of transparent pixels).
  auto index = [](u32 x, u32 y) { return static_cast<u8>((x * 7 + y * 3) % 16); };
  auto bit = [](u32 x, u32 y) { return (x + 2 * y) % 3 != 0; };
  std::vector<u8> mono(((W + 7) / 8) * H), p4(((W + 1) / 2) * H), p8(W * H), p16(W * H * 2), rle;
  for (u32 y = 0; y < H; ++y)
    for (u32 x = 0; x < W; ++x) {
      if (bit(x, y)) mono[y * ((W + 7) / 8) + x / 8] |= static_cast<u8>(0x80 >> (x % 8));
      p4[y * ((W + 1) / 2) + x / 2] |= static_cast<u8>(x % 2 ? index(x, y) : index(x, y) << 4);
      p8[y * W + x] = static_cast<u8>(index(x, y) * 16 + 5);
      LE_Put16(&p16[2 * (y * W + x)], (x + y) % 9 < 2 ? kTrans : static_cast<u16>(index(x, y) * 0x0841 + 1));
    }
  // Word run-length: literal runs of at most 128 pixels.
  for (u32 at = 0; at < W * H; at += 128) {
    const u32 n = std::min<u32>(128, W * H - at);
    rle.push_back(static_cast<u8>(n - 1));
    rle.insert(rle.end(), p16.begin() + 2 * at, p16.begin() + 2 * (at + n));
  }
  rle.push_back(0xFF);

  struct Form {
    const char* what;
    DIB dib;
    std::function<bool(u32, u32, u16*)> model;  // colour of source pixel (x, y); false: left out
  };
  auto dib = [&](u8 bpp, u16 rowBytes, const std::vector<u8>& data, u8 compression) {
    DIB d = TestDib(W, H, bpp, rowBytes, data, compression);
    d.flags = 1;
    d.transColor = kTrans;
    return d;
  };
  std::vector<Form> forms;
  DIB m = dib(1, (W + 7) / 8, mono, 0);
  m.fgColor = static_cast<i16>(0x1234);
  m.bgColor = -1;  // clear bits left out; no transparent colour: the block is clipped before the driver
  m.flags = 0;
  forms.push_back({"1-bit, clear bits transparent", m, [&](u32 x, u32 y, u16* c) {
                     *c = 0x1234;
                     return bit(x, y);
                   }});
  DIB m2 = dib(1, (W + 7) / 8, mono, 0);
  m2.fgColor = static_cast<i16>(kTrans);
  m2.bgColor = 0x0400;
  forms.push_back({"1-bit, set bits transparent", m2, [&](u32 x, u32 y, u16* c) {
                     *c = 0x0400;
                     return !bit(x, y);
                   }});
  DIB m3 = dib(1, (W + 7) / 8, mono, 0);
  m3.fgColor = static_cast<i16>(0x1234);
  m3.bgColor = 0x0400;
  m3.flags = 0;
  forms.push_back({"1-bit, both colours drawn", m3, [&](u32 x, u32 y, u16* c) {
                     *c = bit(x, y) ? 0x1234 : 0x0400;
                     return true;
                   }});
  DIB d4 = dib(4, (W + 1) / 2, p4, 0);
  d4.transColor = VDR_Palette16(3);
  forms.push_back({"4-bit", d4, [&](u32 x, u32 y, u16* c) {
                     *c = VDR_Palette16(index(x, y));
                     return index(x, y) != 3;
                   }});
  DIB d8 = dib(8, W, p8, 0);
  d8.transColor = VDR_Palette256(7 * 16 + 5);
  forms.push_back({"8-bit", d8, [&](u32 x, u32 y, u16* c) {
                     *c = VDR_Palette256(index(x, y) * 16 + 5);
                     return index(x, y) != 7;
                   }});
  auto model16 = [&](u32 x, u32 y, u16* c) {
    *c = LE_Get16(&p16[2 * (y * W + x)]);
    return *c != kTrans;
  };
  forms.push_back({"16-bit word run-length", dib(16, 2 * W, rle, 3), model16});
  static u8 work[W * H * 3];
  DIB s16 = dib(16, 2 * W, p16, 0);
  u32 len = 0;
  const u8* spans = VDR_BmpUnpack(&s16, work, sizeof work, &len);
  ASSERT_NE(spans, nullptr);
  s16.data = spans;
  s16.dataLen = len;
  forms.push_back({"16-bit spans", s16, model16});

  const GDI_Rect clips[] = {{0, 0, 800, 480}, {107, 54, 120, 70}, {90, 40, 131, 61}, {112, 0, 113, 480}};
  const i16 x0 = 100, y0 = 50, sx = 3, sy = 2, w = 30, h = 19;
  for (const Form& f : forms)
    for (const GDI_Rect& clip : clips)
      for (i16 rop : {4, 6}) {
        GDI_DC* dc = GDI_GetDisplayDC();
        for (u32 i = 0; i < 800u * 480u; ++i) Page(dc)[i] = 0;
        GDI_SetROP(dc, rop);
        GDI_SetClipRect(dc, &clip, nullptr);
        EXPECT_EQ(GDI_WriteDIB(dc, x0, y0, w, h, &f.dib, sx, sy), 1) << f.what;
        GDI_SetROP(dc, 4);
        u32 bad = 0, drawn = 0;
        for (i32 y = 0; y < 480; ++y)
          for (i32 x = 0; x < 800; ++x) {
            u16 want = 0;
            const bool inside = x >= x0 && x < x0 + w && y >= y0 && y < y0 + h && x >= clip.left &&
                                x < clip.right && y >= clip.top && y < clip.bottom;
            if (inside && !f.model(static_cast<u32>(x - x0 + sx), static_cast<u32>(y - y0 + sy), &want)) want = 0;
            if (!inside) want = 0;
            bad += Page(dc)[y * 800 + x] != want;
            drawn += want != 0;
          }
        EXPECT_GT(drawn, 0u) << f.what;
        EXPECT_EQ(bad, 0u) << f.what << " clip " << clip.left << "," << clip.top << " rop " << rop;
      }
}

// Filled blocks of every narrow width, at odd and even columns, cover exactly
// their pixels: short rows are written with wide stores that may overlap.
TEST_F(GfxTest, BlocksOfEveryWidthCoverExactlyTheirPixels) {
  GDI_DC* dc = GDI_GetDisplayDC();
  GDI_SetROP(dc, 4);
  for (i16 x : {100, 101, 102, 103})
    for (i16 width = 1; width <= 140; ++width) {
      for (u32 i = 0; i < 800u * 480u; ++i) Page(dc)[i] = 0;
      VDR_FillRect(dc, x, 50, width, 3, kInk);
      VDR_ScanLine(dc, x, 60, width, kInk);
      u32 bad = 0;
      for (i32 y = 45; y < 65; ++y)
        for (i32 px = 90; px < 260; ++px) {
          const bool in = px >= x && px < x + width && ((y >= 50 && y < 53) || y == 60);
          bad += Page(dc)[y * 800 + px] != (in ? static_cast<u16>(kInk) : 0);
        }
      EXPECT_EQ(bad, 0u) << "x " << x << " width " << width;
    }
}

// The pattern bit after a solid line is where stepping it pixel by pixel
// leaves it, from every single-bit start, from none and from a mixed byte.
TEST_F(GfxTest, SolidLinesMoveThePatternBitAsPixelByPixel) {
  GDI_DC* dc = GDI_GetDisplayDC();
  GDI_SetPen(dc, 1, 1, kInk);
  for (u8 start : {0x80, 0x40, 0x20, 0x10, 0x08, 0x04, 0x02, 0x01, 0x00, 0xA5})
    for (i16 len = 2; len <= 40; ++len) {
      GDI_MoveTo(dc, 100, 100);
      dc->patternBit = start;
      // len pixels (the end is not drawn); a single pixel would be a horizontal run
      GDI_LineTo(dc, 100, static_cast<i16>(100 + len));
      u8 want = start;
      for (i16 i = 0; i < len; ++i) want = want == 0x01 ? 0x80 : static_cast<u8>(want >> 1);
      EXPECT_EQ(dc->patternBit, want) << "start " << int {start} << " length " << len;
    }
}

// A filled polygon is the same picture whichever vertex its list starts at and
// in either direction, with few edges and with many (the edges are sorted by
// their first row, then x, on every row).
TEST_F(GfxTest, FilledPolygonsDoNotDependOnTheOrderOfTheirEdges) {
  for (int points : {5, 7, 48}) {
    // A star: inner and outer points by turns, some rows sharing several edges.
    std::vector<i16> star;
    for (int i = 0; i < points; ++i) {
      const double a = 6.283185307179586 * i / points;
      const double r = i % 2 ? 60 : 150;
      star.push_back(static_cast<i16>(200 + r * std::cos(a)));
      star.push_back(static_cast<i16>(200 + r * std::sin(a)));
    }
    const Pair p = TwoPages(0);
    for (GDI_DC* dc : {p.a, p.b}) {
      const GDI_Rect clip = {0, 0, 800, 480};
      GDI_SetClipRect(dc, &clip, nullptr);
      GDI_SetPen(dc, 1, 1, kInk);
      GDI_SetFillColor(dc, kInk);
    }
    GDI_FillPolygon(p.a, star.data(), points);
    ASSERT_GT(Inked(p.a, 0), 10000u) << points;
    for (int from = 1; from < points; from += 3)
      for (bool reversed : {false, true}) {
        std::vector<i16> other;
        for (int i = 0; i < points; ++i) {
          const int k = reversed ? (from - i + points) % points : (from + i) % points;
          other.push_back(star[2 * k]);
          other.push_back(star[2 * k + 1]);
        }
        for (u32 i = 0; i < 800u * 480u; ++i) Page(p.b)[i] = 0;
        GDI_FillPolygon(p.b, other.data(), points);
        EXPECT_EQ(Differences(p.a, p.b), 0u) << points << " points from " << from << (reversed ? " reversed" : "");
      }
  }
}

// A shaded rectangle draws what its twelve one-pixel lines draw (light over
// the top and down the left, dark down the right and along the bottom, three
// each), and leaves the pen position and pattern bit where they leave them:
// rectangles too small for three lines a side, ones cut by the clip, at and
// over the page's edges, at negative coordinates, inset or not, and through
// XOR, which shows a pixel drawn twice.
TEST_F(GfxTest, ShadedRectanglesDrawTheirTwelveLines) {
  constexpr u16 kLight = 0xFFDF, kDark = 0x4208;
  struct Case {
    const char* what;
    GDI_Rect rect;
    GDI_Rect clip;  // exclusive right and bottom, as GDI_SetClipRect takes it
    i32 inset;
    i16 rop;
  } cases[] = {
      {"button", {100, 80, 160, 120}, {0, 0, 800, 480}, 1, 4},
      {"not inset", {100, 80, 160, 120}, {0, 0, 800, 480}, 0, 4},
      {"lines of 6 and 7 pixels", {10, 10, 19, 20}, {0, 0, 800, 480}, 1, 4},
      {"one row fewer", {10, 10, 19, 19}, {0, 0, 800, 480}, 1, 4},
      {"one column fewer", {10, 10, 18, 20}, {0, 0, 800, 480}, 1, 4},
      {"lines of one pixel", {10, 10, 13, 13}, {0, 0, 800, 480}, 0, 4},
      {"lines the other way", {40, 40, 34, 33}, {0, 0, 800, 480}, 0, 4},
      {"empty", {20, 20, 20, 20}, {0, 0, 800, 480}, 1, 4},
      {"clip through it", {100, 80, 160, 120}, {103, 82, 158, 119}, 1, 4},
      {"clip inside it", {100, 80, 160, 120}, {110, 90, 150, 110}, 1, 4},
      {"over the top left corner", {-20, -30, 40, 30}, {0, 0, 800, 480}, 0, 4},
      {"over the bottom right corner", {770, 450, 830, 510}, {0, 0, 800, 480}, 1, 4},
      {"the whole page", {0, 0, 800, 480}, {0, 0, 800, 480}, 0, 4},
      {"wholly off the page", {-100, -100, -20, -20}, {0, 0, 800, 480}, 0, 4},
      {"XOR", {100, 80, 160, 120}, {0, 0, 800, 480}, 1, 2},
      {"XOR, lines crossing", {10, 10, 16, 17}, {0, 0, 800, 480}, 0, 2},
  };
  for (const Case& c : cases) {
    const Pair p = TwoPages(0x1234);
    for (GDI_DC* dc : {p.a, p.b}) {
      GDI_SetClipRect(dc, &c.clip, nullptr);
      GDI_SetROP(dc, c.rop);
      GDI_SetPen(dc, 0, 3, kInk);
    }
    UTIL_ShadeRect(p.a, &c.rect, kLight, kDark, c.inset);
    // The lines, as the shading is specified.
    i32 x0 = c.rect.left, y0 = c.rect.top, x1 = c.rect.right - 1, y1 = c.rect.bottom - 1;
    if (c.inset) {
      ++x0;
      ++y0;
      --x1;
      --y1;
    }
    auto P = [](i32 v) { return static_cast<i16>(v); };
    GDI_SetPen(p.b, 1, 1, static_cast<i16>(kLight));
    for (i32 i = 0; i < 3; ++i) {
      GDI_MoveTo(p.b, P(x1 - i), P(y0 + i));
      GDI_LineTo(p.b, P(x0 + i), P(y0 + i));
      GDI_LineTo(p.b, P(x0 + i), P(y1 - i));
    }
    p.b->penColor = static_cast<i16>(kDark);
    for (i32 i = 0; i < 3; ++i) {
      GDI_MoveTo(p.b, P(x1 - i), P(y0 + 1 + i));
      GDI_LineTo(p.b, P(x1 - i), P(y1 - i));
      GDI_LineTo(p.b, P(x0 - 1 + i), P(y1 - i));
    }
    p.b->penStyle = 0;
    p.b->penWidth = 3;
    p.b->penColor = kInk;
    p.b->linePattern = 0xFF;
    EXPECT_EQ(Differences(p.a, p.b), 0u) << c.what;
    EXPECT_EQ(p.a->curX, p.b->curX) << c.what;
    EXPECT_EQ(p.a->curY, p.b->curY) << c.what;
    EXPECT_EQ(p.a->patternBit, p.b->patternBit) << c.what;
    EXPECT_EQ(p.a->penStyle, 0) << c.what;
    EXPECT_EQ(p.a->penWidth, 3) << c.what;
    EXPECT_EQ(p.a->penColor, kInk) << c.what;
    EXPECT_EQ(p.a->linePattern, 0xFF) << c.what;
    for (GDI_DC* dc : {p.a, p.b}) GDI_SetROP(dc, 4);
  }
}
