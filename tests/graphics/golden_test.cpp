// Golden images: each scene is drawn into the memory context and compared,
// pixel for pixel, with a reviewed PNG in tests/graphics/golden/.
// GOLDEN_UPDATE=1 rewrites the PNGs (look at every one before committing).
#include <cstring>
#include <string>
#include <vector>

#include "graphics/fonts.h"
#include "graphics/tty.h"
#include "graphics/vdr.h"
#include "tests/graphics/gfx_fixture.h"

namespace {

// The lowest green bit is clear. With it set the value would be 0xFFFF, which is -1 as an i16, and
// these scenes pass -1 as the fill or background colour that leaves the page showing.
constexpr i16 kWhite = static_cast<i16>(0xFFDF);
constexpr i16 kBlack = 0x0000;
constexpr i16 kRed = static_cast<i16>(0xF800);
constexpr i16 kGreen = 0x07E0;
constexpr i16 kBlue = 0x001F;
constexpr i16 kGrey = static_cast<i16>(0xC618);
constexpr i16 kYellow = static_cast<i16>(0xFFE0);

// Sets the clip and raster operation explicitly, so a scene does not depend on what an earlier one
// left; GoldenTextCallbackAndClip, for one, never widens its clip again.
GDI_DC* Mem() {
  GDI_DC* dc = GDI_CreateCompDC(GDI_GetDisplayDC());
  const GDI_Rect all = {0, 0, 800, 480};
  GDI_SetClipRect(dc, &all, nullptr);
  GDI_SetROP(dc, 4);
  return dc;
}

// Leaves the font, text colour, alignment and a fill of -1 behind, so a caller has to set its own
// fill again before the next filled shape.
void Label(GDI_DC* dc, int x, int y, const char* text) {
  i32 w, h;
  GDI_SelectFont(dc, 0, &w, &h);
  GDI_SetTextColor(dc, kBlack);
  GDI_SetFillColor(dc, -1);
  GDI_SetTextAlign(dc, 0);
  GDI_ByteTextOut(dc, static_cast<i16>(x), static_cast<i16>(y), text);
}

}  // namespace

TEST_F(GfxTest, GoldenRasterOperations) {
  GDI_DC* dc = Mem();
  Clear(dc, 280, 60, kWhite);
  const char* names[] = {"", "Not", "Xor", "And", "Copy", "NCpy", "Or", "NOr"};
  for (int rop = 1; rop <= 7; ++rop) {
    // Columns are 39 apart and 36 wide: operation 1 starts at x = 4, operation 7 at 238 and ends
    // at 274, inside the 280 compared.
    const int x = 4 + (rop - 1) * 39;
    GDI_SetPen(dc, 0, 1, 0);
    GDI_SetROP(dc, 4);
    for (int k = 0; k < 4; ++k) {  // background stripes
      GDI_SetFillColor(dc, k & 1 ? kBlue : kYellow);
      GDI_Rectangle(dc, static_cast<i16>(x), static_cast<i16>(14 + 10 * k), static_cast<i16>(x + 36),
                    static_cast<i16>(24 + 10 * k));
    }
    // Only the red rectangle uses the operation under test. It is smaller than the striped field,
    // so the untouched stripes beside it show what it was combined with. For an exclusive or, red
    // on yellow is 0xF800 ^ 0xFFE0 = 0x07E0, green.
    GDI_SetROP(dc, static_cast<i16>(rop));
    GDI_SetFillColor(dc, kRed);
    GDI_Rectangle(dc, static_cast<i16>(x + 6), static_cast<i16>(18), static_cast<i16>(x + 30), static_cast<i16>(50));
    GDI_SetROP(dc, 4);
    Label(dc, x, 2, names[rop]);
  }
  ExpectGolden("rops", dc, 280, 60);
}

TEST_F(GfxTest, GoldenPens) {
  GDI_DC* dc = Mem();
  Clear(dc, 320, 200, kWhite);
  // Styles 0..4 with a thin pen, on a fill of -1 and of grey (dotted gaps).
  for (int style = 0; style <= 4; ++style) {
    // Each style gets its own row, 10 apart. The left line is level with no fill; the right one
    // has a green fill and drops 4 rows over 96 columns, so the pattern is also tested on a slope.
    const int y = 8 + style * 10;
    GDI_SetFillColor(dc, -1);
    GDI_SetPen(dc, static_cast<i16>(style), 1, kBlack);
    GDI_MoveTo(dc, 4, static_cast<i16>(y));
    GDI_LineTo(dc, 100, static_cast<i16>(y));
    GDI_SetFillColor(dc, kGreen);
    GDI_SetPen(dc, static_cast<i16>(style), 1, kBlack);
    GDI_MoveTo(dc, 110, static_cast<i16>(y));
    GDI_LineTo(dc, 206, static_cast<i16>(y + 4));
  }
  // Masked pen: only where the page holds the fill colour.
  GDI_SetPen(dc, 0, 1, 0);
  GDI_SetFillColor(dc, kYellow);
  GDI_Rectangle(dc, 220, 4, 250, 50);
  GDI_SetPen(dc, 4, 1, kRed);
  GDI_SetFillColor(dc, kYellow);
  // The lines start left of the yellow block (220 to 250) and end well right of it, so a pen that
  // ignored the mask would leave red on the white page.
  for (int k = 0; k < 6; ++k) {
    GDI_MoveTo(dc, 214, static_cast<i16>(6 + 8 * k));
    GDI_LineTo(dc, 300, static_cast<i16>(10 + 8 * k));
  }
  // Widths 1..9 in several directions (square pens up to 5, round above).
  const int widths[] = {1, 2, 3, 4, 5, 6, 7, 9};
  for (int i = 0; i < 8; ++i) {
    // Each width gets four strokes: level, upright and two slopes, one of them drawn right to
    // left. The last column starts at 278 and reaches 306, which leaves room for the 9-pixel pen
    // within 320.
    const int x0 = 12 + i * 38, y0 = 80;
    GDI_SetPen(dc, 1, static_cast<u16>(widths[i]), i & 1 ? kBlue : kRed);
    GDI_MoveTo(dc, static_cast<i16>(x0), static_cast<i16>(y0));
    GDI_LineTo(dc, static_cast<i16>(x0 + 24), static_cast<i16>(y0));
    GDI_MoveTo(dc, static_cast<i16>(x0), static_cast<i16>(y0 + 12));
    GDI_LineTo(dc, static_cast<i16>(x0), static_cast<i16>(y0 + 60));
    GDI_MoveTo(dc, static_cast<i16>(x0 + 8), static_cast<i16>(y0 + 12));
    GDI_LineTo(dc, static_cast<i16>(x0 + 28), static_cast<i16>(y0 + 40));
    GDI_MoveTo(dc, static_cast<i16>(x0 + 28), static_cast<i16>(y0 + 50));
    GDI_LineTo(dc, static_cast<i16>(x0 + 8), static_cast<i16>(y0 + 100));
  }
  ExpectGolden("pens", dc, 320, 200);
}

TEST_F(GfxTest, GoldenShapes) {
  GDI_DC* dc = Mem();
  Clear(dc, 400, 220, kWhite);
  struct Pen {
    i16 style;
    u16 width;
    i16 colour, fill;
  } pens[] = {{1, 1, kBlack, -1}, {1, 1, kBlack, kYellow}, {3, 1, kBlue, -1}, {1, 4, kRed, kGrey}, {0, 1, 0, kGreen}};
  for (int row = 0; row < 5; ++row) {
    const Pen& p = pens[row];
    const int y = 4 + row * 43;
    // Run before every shape, so a shape that changed the pen or fill could not alter the look of
    // the next one.
    auto set = [&] {
      GDI_SetPen(dc, p.style, p.width, p.colour);
      GDI_SetFillColor(dc, p.fill);
    };
    set();
    GDI_Rectangle(dc, 4, static_cast<i16>(y), 48, static_cast<i16>(y + 38));
    set();
    GDI_RoundRect(dc, 54, static_cast<i16>(y), 100, static_cast<i16>(y + 38), 16, 12);
    set();
    GDI_Ellipse(dc, 106, static_cast<i16>(y), 160, static_cast<i16>(y + 38));
    set();
    // Equal sides of 39 make this a circle of odd size, next to the 54 x 38 ellipse.
    GDI_Ellipse(dc, 166, static_cast<i16>(y), 205, static_cast<i16>(y + 39));
    set();
    GDI_Arc(dc, 210, static_cast<i16>(y), 254, static_cast<i16>(y + 38), 254, static_cast<i16>(y), 210,
            static_cast<i16>(y + 38));
    set();
    // The two points after the box are the middles of its right and top edges. Seen from the
    // centre (279, y + 19) they are a quarter turn apart, so swapping them would turn a quarter
    // into three quarters.
    GDI_Pie(dc, 258, static_cast<i16>(y), 300, static_cast<i16>(y + 38), 300, static_cast<i16>(y + 19), 279,
            static_cast<i16>(y));
    set();
    // Here the points are the middles of the left and right edges, half a turn apart, so only the
    // drawing direction decides which half appears.
    GDI_PieNS(dc, 304, static_cast<i16>(y), 346, static_cast<i16>(y + 38), 304, static_cast<i16>(y + 19), 346,
              static_cast<i16>(y + 19));
    set();
    GDI_Chord(dc, 350, static_cast<i16>(y), 396, static_cast<i16>(y + 38), 396, static_cast<i16>(y), 350,
              static_cast<i16>(y + 30));
  }
  ExpectGolden("shapes", dc, 400, 220);
}

TEST_F(GfxTest, GoldenPolygons) {
  GDI_DC* dc = Mem();
  Clear(dc, 240, 90, kWhite);
  const i16 tri[] = {10, 10, 70, 10, 40, 80};
  const i16 star[] = {120, 5, 135, 75, 85, 30, 155, 30, 105, 75};
  const i16 quad[] = {170, 10, 230, 20, 220, 80, 180, 60};
  GDI_SetPen(dc, 1, 1, kBlue);
  GDI_FillPolygon(dc, tri, 3);
  GDI_SetPen(dc, 1, 1, kRed);
  // The count is in points, not array elements: ten numbers make five points. Their order makes
  // the edges cross, so the golden image also fixes how the overlapping middle is filled.
  GDI_FillPolygon(dc, star, 5);
  GDI_SetPen(dc, 1, 1, kBlack);
  GDI_Polygon(dc, star, 5);
  GDI_SetPen(dc, 3, 1, kBlack);
  GDI_SetFillColor(dc, -1);
  GDI_Polygon(dc, quad, 4);
  ExpectGolden("polygons", dc, 240, 90);
}

TEST_F(GfxTest, GoldenBitmaps) {
  GDI_DC* dc = Mem();
  Clear(dc, 320, 120, kGrey);
  // 1 bit: an arrow, opaque and with a transparent background, and rotated.
  static const u8 arrow[16] = {0x18, 0x00, 0x3C, 0x00, 0x7E, 0x00, 0xFF, 0x00,
                               0x18, 0x00, 0x18, 0x00, 0x18, 0x00, 0x18, 0x00};
  DIB a {};
  a.width = 8;
  a.height = 8;
  // Eight pixels need one byte; the second byte of each row is padding that the row stride has to
  // skip.
  a.bytesPerRow = 2;
  a.bpp = 1;
  a.fgColor = kRed;
  a.bgColor = kWhite;
  a.data = arrow;
  GDI_WriteDIB(dc, 4, 4, 8, 8, &a, 0, 0);
  a.bgColor = -1;
  GDI_WriteDIB(dc, 16, 4, 8, 8, &a, 0, 0);
  GDI_SetROP(dc, 2);
  GDI_WriteDIB(dc, 28, 4, 8, 8, &a, 0, 0);
  GDI_SetROP(dc, 4);
  GDI_RotateC2DIB(dc, &a, 40, 12, 16);
  GDI_RotateC2DIB(dc, &a, 60, 4, 32);
  // 4 bit: the 16-colour palette as a strip; 8 bit: the 256-colour table.
  static u8 pal4[16 * 8];
  // Each byte packs two neighbouring palette indexes, the lower one in the high nibble: i = 3
  // gives 0x67. Every row therefore runs from 0 to 15.
  for (int y = 0; y < 8; ++y)
    for (int i = 0; i < 8; ++i) pal4[y * 8 + i] = static_cast<u8>(((2 * i) << 4) | (2 * i + 1));
  DIB p4 {};
  p4.width = 16;
  p4.height = 8;
  p4.bytesPerRow = 8;
  p4.bpp = 4;
  p4.data = pal4;
  GDI_WriteDIB(dc, 4, 20, 16, 8, &p4, 0, 0);
  static u8 pal8[32 * 8];
  // Every index from 0 to 255 occurs exactly once, ending with 7 * 32 + 31 = 255.
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 32; ++x) pal8[y * 32 + x] = static_cast<u8>(y * 32 + x);
  DIB p8 {};
  p8.width = 32;
  p8.height = 8;
  p8.bytesPerRow = 32;
  p8.bpp = 8;
  p8.data = pal8;
  GDI_WriteDIB(dc, 24, 20, 32, 8, &p8, 0, 0);
  // 8 bit with a transparent colour (0x00 entries left out).
  p8.flags = 1;
  p8.transColor = 0x0000;
  GDI_WriteDIB(dc, 60, 20, 32, 8, &p8, 0, 0);
  // 16 bit: a gradient, opaque, partly clipped on the left and through the
  // column offset of a strip.
  static u8 g16[40 * 20 * 2];
  // Red grows with x and green with y, both reaching full scale: the last pixel is 31 << 11 | 63
  // << 5 = 0xFFE0. A shifted row or column thus changes the colours.
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 40; ++x) LE_Put16(g16 + 2 * (y * 40 + x), static_cast<u16>((x * 31 / 39) << 11 | (y * 63 / 19) << 5));
  DIB d16 {};
  d16.width = 40;
  d16.height = 20;
  d16.bytesPerRow = 80;
  d16.bpp = 16;
  d16.data = g16;
  GDI_WriteDIB(dc, 4, 34, 40, 20, &d16, 0, 0);
  const GDI_Rect clip = {60, 34, 80, 60};
  GDI_Rect saved;
  GDI_SetClipRect(dc, &clip, &saved);
  // The picture spans x 50 to 90 but the clip starts at 60, so drawing has to begin 10 pixels into
  // each source row. The clip also cuts the right end.
  GDI_WriteDIB(dc, 50, 34, 40, 20, &d16, 0, 0);
  GDI_SetClipRect(dc, &saved, nullptr);
  // Starts 20 pixels into each row, so the right half of the gradient is drawn; the row stride
  // stays that of the full 40-pixel picture.
  d16.colOffset = 20;
  GDI_WriteDIB(dc, 90, 34, 20, 20, &d16, 0, 0);
  d16.colOffset = 0;
  // Compressions of the same 16-bit picture: word RLE opaque and transparent.
  std::vector<u8> wr;
  // A control byte with the top bit set repeats the next pixel, low seven bits plus 3 times: 17
  // gives 20. Otherwise that many plus 1 literal pixels follow: 9 gives 10. Together they fill one
  // row of 30, and the 0xFF after the loop ends the stream.
  for (int y = 0; y < 20; ++y) {
    wr.push_back(0x80 + 17);  // 20 pixels of one colour
    wr.push_back(static_cast<u8>(y * 12));
    wr.push_back(static_cast<u8>(0xF8));
    wr.push_back(0x09);  // 10 literal pixels: every other transparent white
    for (int k = 0; k < 10; ++k) {
      const u16 c = k & 1 ? 0xFFFF : static_cast<u16>(0x001F + k * 0x0400);
      wr.push_back(static_cast<u8>(c));
      wr.push_back(static_cast<u8>(c >> 8));
    }
  }
  wr.push_back(0xFF);
  DIB w3 {};
  w3.width = 30;
  w3.height = 20;
  w3.bytesPerRow = 60;
  w3.bpp = 16;
  w3.compression = 3;
  w3.data = wr.data();
  w3.dataLen = static_cast<u32>(wr.size());
  GDI_WriteDIB(dc, 4, 60, 30, 20, &w3, 0, 0);
  w3.flags = 1;
  w3.transColor = 0xFFDF;
  GDI_WriteDIB(dc, 40, 60, 30, 20, &w3, 0, 0);
  // Byte RLE and zero-escape RLE of 8-bit data.
  const u8 br[] = {0x80 + 13, 0xE0, 0x80 + 13, 0x1C, 0x03, 0x03, 0x1F, 0xE3, 0xFF, 0x80 + 5, 0x00, 0xFF};
  // Counted the same way, br holds 16 pixels of 0xE0, 16 of 0x1C, then 4 literals and 8 zeros. The
  // first 0xFF is a literal and the last one the end mark, so the third row stops 4 pixels short
  // of 16.
  DIB b2 {};
  b2.width = 16;
  b2.height = 3;
  b2.bytesPerRow = 16;
  b2.bpp = 8;
  b2.compression = 2;
  b2.data = br;
  b2.dataLen = sizeof br;
  GDI_WriteDIB(dc, 76, 60, 16, 3, &b2, 0, 0);
  const u8 ze[] = {0x00, 0x88, 0x0F, 0xF0, 0x00, 0x06, 0x00, 0x88, 0x00, 0x88};
  DIB z1 {};
  z1.width = 16;
  z1.height = 4;
  z1.bytesPerRow = 4;
  z1.bpp = 4;
  z1.compression = 1;
  z1.data = ze;
  z1.dataLen = sizeof ze;
  GDI_WriteDIB(dc, 76, 66, 16, 4, &z1, 0, 0);
  // Stored bitmaps converted once: 4-bit with transparency into span form,
  // drawn transparent and clipped per pixel at the right edge of a clip.
  static u8 work[40 * 20 * 3];
  DIB s4 = p4;
  s4.flags = 1;
  // Makes palette entry 8 the transparent one, which leaves a hole inside each row, so a row has
  // visible pixels on both sides of it.
  s4.transColor = VDR_Palette16(8);
  // p4 left the length at zero; the unpacker gets the real size of the data.
  s4.dataLen = sizeof pal4;
  u32 len = 0;
  const u8* spans = VDR_BmpUnpack(&s4, work, sizeof work, &len);
  ASSERT_NE(spans, nullptr);
  DIB sp {};
  sp.width = 16;
  sp.height = 8;
  sp.bytesPerRow = 32;
  sp.bpp = 16;
  sp.flags = 1;
  sp.data = spans;
  sp.dataLen = len;
  GDI_WriteDIB(dc, 100, 20, 16, 8, &sp, 0, 0);
  // The clip ends at x = 126, inside the second copy drawn at 120 to 136, so a visible span has to
  // be cut part of the way through.
  const GDI_Rect clip2 = {0, 0, 126, 120};
  GDI_SetClipRect(dc, &clip2, &saved);
  GDI_WriteDIB(dc, 120, 20, 16, 8, &sp, 0, 0);
  GDI_SetClipRect(dc, &saved, nullptr);
  // 1-bit stored bitmap with a transparent background, unpacked then drawn.
  static u8 work1[8 * 8 * 3];
  DIB s1 = a;
  s1.dataLen = sizeof arrow;
  s1.bgColor = -1;
  const u8* sp1 = VDR_BmpUnpack(&s1, work1, sizeof work1, &len);
  ASSERT_NE(sp1, nullptr);
  DIB d1 {};
  d1.width = 8;
  d1.height = 8;
  d1.bytesPerRow = 16;
  d1.bpp = 16;
  d1.flags = 1;
  d1.data = sp1;
  d1.dataLen = len;
  GDI_WriteDIB(dc, 140, 4, 8, 8, &d1, 0, 0);
  // A block copied back from the page.
  DIB back {};
  VDR_CreateDIB(dc, 4, 34, 40, 20, &back);
  GDI_WriteDIB(dc, 160, 34, 40, 20, &back, 0, 0);
  // Source and destination are the same page but do not overlap (x 4 to 44 and 210 to 250). This
  // block, the one read back through VDR_CreateDIB and the original gradient should look alike.
  GDI_BitBlt(dc, 210, 34, 40, 20, dc, 4, 34);
  // Only 260 x 90 of the cleared area is compared. The drawings end at x = 250 and y = 80;
  // anything added beyond the limit would go unchecked.
  ExpectGolden("bitmaps", dc, 260, 90);
}

TEST_F(GfxTest, GoldenBuiltinFonts) {
  GDI_DC* dc = Mem();
  Clear(dc, 640, 300, kWhite);
  const int numbers[] = {0, 1, 2, 3, 4, 5, 32};
  int y = 2;
  GDI_SetTextColor(dc, kBlack);
  GDI_SetFillColor(dc, -1);
  GDI_SetTextAlign(dc, 0);
  for (int n : numbers) {
    i32 w, h;
    GDI_SelectFont(dc, n, &w, &h);
    // The bytes from 0x80 up are single character codes, not UTF-8.
    GDI_ByteTextOut(dc, 2, static_cast<i16>(y), n >= 4 && n != 32 ? "Ag 30\xB0\xE9\x80" : "Font Ag 0123 \xC4\xF6\xFC\xDF\xE9\x80");
    // Line spacing follows the height that GDI_SelectFont reports, so a changed font height also
    // moves every line below it.
    y += h;
  }
  ExpectGolden("fonts_builtin", dc, 640, 300);
}

TEST_F(GfxTest, GoldenTextAlignment) {
  GDI_DC* dc = Mem();
  Clear(dc, 300, 200, kWhite);
  GDI_SetPen(dc, 1, 1, kRed);
  // The red line marks x = 150, the anchor passed for modes 0 to 2, so the image shows on which
  // side of it each text falls.
  GDI_MoveTo(dc, 150, 0);
  GDI_LineTo(dc, 150, 200);
  i32 w, h;
  GDI_SelectFont(dc, 1, &w, &h);
  GDI_SetTextColor(dc, kBlack);
  GDI_SetFillColor(dc, kYellow);
  const char* text = "Align me";
  for (int mode = 0; mode <= 2; ++mode) {
    GDI_SetTextAlign(dc, static_cast<i16>(mode));
    GDI_ByteTextOut(dc, 150, static_cast<i16>(4 + mode * 18), text);
  }
  GDI_SetFillColor(dc, -1);
  GDI_SetTextAlign(dc, 3);
  GDI_ByteTextOut(dc, 4, 4, "VERT");
  GDI_SetTextAlign(dc, 4);
  GDI_ByteTextOut(dc, 30, 180, "Up");
  GDI_SetTextAlign(dc, 5);
  GDI_ByteTextOut(dc, 70, 60, "Down");
  GDI_SetTextAlign(dc, 6);
  GDI_MoveTo(dc, 160, 70);
  // Mode 6 writes at the current position set by GDI_MoveTo, not at the 0, 0 passed here. The
  // second string follows the first only if the first call moves that position on.
  GDI_ByteTextOut(dc, 0, 0, "at pos,");
  GDI_ByteTextOut(dc, 0, 0, "then on");
  // Rectangle text: three lines, every corner and the middle.
  GDI_SelectFont(dc, 0, &w, &h);
  static const char lines[] = "\x03" "one\x01" "two two\x01" "three";
  const GDI_Rect r = {90, 100, 290, 196};
  GDI_SetPen(dc, 3, 1, kBlue);
  GDI_Rectangle(dc, r.left, r.top, r.right, r.bottom);
  const int flags[] = {0x11, 0x12, 0x14, 0x21, 0x24, 0x01, 0x02};
  // The first byte of lines holds the line count, 3, and is skipped; the text passed on has its
  // lines separated by 0x01.
  for (int f : flags) GDI_RectByteTextOut(dc, f, &r, lines + 1);
  ExpectGolden("text_align", dc, 300, 200);
}

TEST_F(GfxTest, GoldenUnicodeText) {
  // A downloaded font block built from the generated "San Seirf 10" glyphs:
  // compressed codes 256..258 stand for U+0301 (acute), U+20AC and U+00A9;
  // the glyphs of 256.. are copied from the Latin-1 acute accent, euro and copyright.
  const u8* src = FontGen_Data(1);
  const u32 first = LE_Get32(src + FNT_FIRST), rowBytes = LE_Get32(src + FNT_ROW_BYTES);
  const u32 height = LE_Get32(src + FNT_ASCENT) + LE_Get32(src + FNT_DESCENT);
  // A glyph is one leading byte followed by its bitmap rows. Code c lies at 112 + (c - first) *
  // entry in the font, which the copies below rely on.
  const u32 entry = 1 + rowBytes * height;
  const u32 glyphs = 259 - first;
  const u32 fontOff = 80, fontLen = 112 + glyphs * entry;
  std::string block(fontOff + 64 + fontLen + 3 * 2, '\0');
  LE_Put32(block.data(), 1);
  LE_Put32(block.data() + 16, fontOff);
  const u32 table = fontOff + 64 + fontLen;
  // Eight offsets fill bytes 48 to 79, right up to the font at 80. Slot 0 points at the entry for
  // U+0301, the other seven one 16-bit entry further.
  for (int i = 0; i < 8; ++i) LE_Put32(block.data() + 48 + 4 * i, table + (i ? 2 : 0));
  u8* font = reinterpret_cast<u8*>(block.data()) + fontOff + 64;
  std::memcpy(font, src, 112 + (256 - first) * entry);
  // Must come after the memcpy, which brought in the source font's own last code; without it the
  // three added glyphs would lie outside the stated range.
  LE_Put32(font + FNT_LAST, 258);
  const u32 copyFrom[3] = {0xB4, 0x80, 0xA9};
  for (u32 k = 0; k < 3; ++k) std::memcpy(font + 112 + (256 + k - first) * entry, src + 112 + (copyFrom[k] - first) * entry, entry);
  LE_Put16(block.data() + table, 0x0301);
  LE_Put16(block.data() + table + 2, 0x20AC);
  LE_Put16(block.data() + table + 4, 0x00A9);
  // Done last, because inserting the header may move the string and leave the font pointer
  // dangling. The offsets stay valid, since they count from the block and not from the header.
  SetFontBlock(&block);
  PGM_UnicodePresent = 1;

  GDI_DC* dc = Mem();
  Clear(dc, 260, 80, kWhite);
  i32 w, h;
  ASSERT_EQ(GDI_SelectFont(dc, 8, &w, &h), 1);
  GDI_SetTextColor(dc, kBlue);
  GDI_SetFillColor(dc, kYellow);
  // Code 256 stands for U+0301, a combining accent, and follows the e it belongs to. Drawing the
  // string in three alignments thus also tests how the accent counts towards the text width.
  const u16 t1[] = {'C', 'a', 'f', 'e', 256, ' ', 257, '5', ' ', 258, 0};
  for (int mode = 0; mode <= 2; ++mode) {
    GDI_SetTextAlign(dc, static_cast<i16>(mode));
    GDI_TextOut(dc, 130, static_cast<i16>(4 + 20 * mode), t1);
  }
  GDI_SetPen(dc, 1, 1, kRed);
  GDI_MoveTo(dc, 130, 0);
  GDI_LineTo(dc, 130, 64);
  PGM_UnicodePresent = 0;
  ExpectGolden("text_unicode", dc, 260, 80);
}

// The callback chooses by character code, not by position: C (0x43) is odd and turns red, l (0x6C)
// is even and stays black.
TEST_F(GfxTest, GoldenTextCallbackAndClip) {
  GDI_DC* dc = Mem();
  Clear(dc, 200, 40, kWhite);
  i32 w, h;
  GDI_SelectFont(dc, 2, &w, &h);
  GDI_SetTextAlign(dc, 0);
  GDI_SetFillColor(dc, -1);
  GDI_SetTextColor(dc, kBlack);
  // Every other character in red, through the per-character callback.
  GDI_SetTextCallBk(
      dc, [](i32 code, DIB* dib, u32 arg) { dib->fgColor = (code & 1) ? static_cast<i16>(arg) : 0; }, 0xF800);
  const GDI_Rect clip = {0, 0, 150, 18};
  GDI_SetClipRect(dc, &clip, nullptr);
  GDI_ByteTextOut(dc, 2, 4, "Clipped callback text");
  // SetUp clears the callback of the display context only, so this scene takes its own off the
  // memory context.
  GDI_SetTextCallBk(dc, nullptr, 0);
  ExpectGolden("text_callback_clip", dc, 200, 40);
}

// Clear is not called here, so the compared background is whatever TTY_Allocate and the new
// context leave on the page.
TEST_F(GfxTest, GoldenConsole) {
  GDI_DC* dc = Mem();
  TTY_Allocate(dc);
  TTY_SetPos(1, 1);
  TTY_Puts("Controller: 15.76");
  TTY_SetPos(2, 5);
  TTY_Puts("Self-test Running...");
  TTY_SetPos(3, 0);
  // The 0x08 is a backspace: by the usual terminal rules the exclamation mark lands on the p of
  // stop.
  TTY_Puts("tab\tstop\x08!");
  TTY_SetMode(0x07, 0x02);
  TTY_SetPos(4, 2);
  TTY_Puts(" reverse ");
  TTY_SetMode(0x07, 0x01);
  TTY_SetCaret(4);
  // Nothing is written after this move, so the caret alone marks the position in the image.
  TTY_SetPos(5, 3);
  ExpectGolden("console", dc, 400, 160);
}
