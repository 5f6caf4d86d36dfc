// Behaviour of the device contexts, the driver, the text layer and the console.
#include <fstream>
#include <string>
#include <vector>

#include "core/plc_regs.h"
#include "graphics/fonts.h"
#include "graphics/tty.h"
#include "graphics/vdr.h"
#include "platform/rootpath.h"
#include "tests/graphics/gfx_fixture.h"

namespace {

// Checks the drawing stack from device contexts and clipping through lines, bitmaps and fonts up
// to the text console. Tests draw through a context and then read its page with Px, or compare
// return values and context fields. Px indexes the page as rows of scr_wdt 16-bit pixels without a
// bounds or null check, so it needs a context that has a page. Selected font, pen, raster
// operation and clip stay in the context between calls, so the order of calls within a test
// matters.
u16 Px(GDI_DC* dc, int x, int y) { return reinterpret_cast<u16*>(dc->page)[y * scr_wdt + x]; }

// Replaces the whole file, so keys from an earlier call do not survive. The stream closes within
// the statement, before any later GDI_Init.
void WriteConf(const std::string& root, const std::string& text) {
  std::ofstream(root + "/sim/board.conf") << text;
}

}  // namespace

TEST_F(GfxTest, DisplayOpensWithDefaults) {
  GDI_DC* dc = GDI_GetDisplayDC();
  EXPECT_EQ(scr_wdt, 800);
  EXPECT_EQ(scr_hgt, 480);
  // The extent is inclusive: 800 columns end at 799.
  EXPECT_EQ(dc->extent.right, 799);
  EXPECT_EQ(dc->extent.bottom, 479);
  EXPECT_EQ(dc->fillColor, static_cast<i16>(0xFFDF));
  EXPECT_EQ(dc->penStyle, 1);
  EXPECT_EQ(dc->font, GDI_BuiltinFont(0));
  // Builds 21..31 draw the display context straight into the mapped device.
  EXPECT_EQ(kernel_build, 25);
  GDI_SetPixel(dc, 3, 2, 0x1234);
  std::ifstream fb(root_ + "/dev/fb0", std::ios::binary);
  // Reading through the file rather than the page shows that the pixel reached the device. Pixel
  // (3, 2) lies at byte (2 * 800 + 3) * 2 = 3206, low byte first.
  fb.seekg((2 * 800 + 3) * 2);
  unsigned char b[2] = {};
  fb.read(reinterpret_cast<char*>(b), 2);
  EXPECT_EQ(b[0] | (b[1] << 8), 0x1234);
}

// One row too many (481) is enough for a refusal. Being smaller is not enough to be accepted:
// width 799 is refused while 640 x 480 opens.
TEST_F(GfxTest, ScreenLargerThanStaticPagesIsRefused) {
  struct Case {
    const char* conf;
    i32 opened;
  } cases[] = {
      {"fb_width=1024\nfb_height=600\n", 0}, {"fb_width=800\nfb_height=481\n", 0}, {"fb_width=799\n", 0},
      {"fb_bpp=32\n", 0},                    {"fb_visual=3\n", 0},                  {"fb_width=640\nfb_height=480\n", 1},
  };
  for (const Case& c : cases) {
    WriteConf(root_, c.conf);
    EXPECT_EQ(GDI_Init(), c.opened) << c.conf;
  }
}

TEST_F(GfxTest, OldKernelBuildsMapAWholeFrame) {
  // Build 20: (0x3100 >> 8) * 10 + 58 - 528.
  LE_Put16(&plc_reg[2 * 54283], 0x3100);
  // 0x3100 >> 8 is 49, so the build is 49 * 10 + 58 - 528 = 20. Registers are two bytes each,
  // hence the doubled index.
  LE_Put16(&plc_reg[2 * 54284], 58);
  ASSERT_EQ(GDI_Init(), 1);
  EXPECT_EQ(kernel_build, 20);
  // The drawn page reaches the display through the page copy.
  GDI_DC* dc = GDI_GetDisplayDC();
  GDI_DC* mem = GDI_CreateDC(0, 1);
  // The last pixel of the page shows that the copy covers the whole frame.
  GDI_SetPixel(mem, 799, 479, 0x0F0F);
  VDR_SetActiveFrame(mem);
  EXPECT_EQ(Px(dc, 799, 479), 0x0F0F);
}

TEST_F(GfxTest, ClipRectangleConventions) {
  GDI_DC* dc = GDI_GetDisplayDC();
  GDI_Rect saved;
  const GDI_Rect full = {0, 0, 800, 480};
  // Callers give exclusive right and bottom edges, while the context stores inclusive ones: 800
  // becomes 799.
  EXPECT_EQ(GDI_SetClipRect(dc, &full, &saved), 1);
  EXPECT_EQ(dc->clip.right, 799);
  EXPECT_EQ(dc->clip.bottom, 479);
  EXPECT_EQ(GDI_SetClipRect(dc, &full, &saved), 1);
  // The saved rectangle is converted back to exclusive edges, so it can be passed to
  // GDI_SetClipRect again to restore the clip.
  EXPECT_EQ(saved.right, 800);
  EXPECT_EQ(saved.bottom, 480);
  const GDI_Rect outside = {900, 500, 1000, 600};
  EXPECT_EQ(GDI_SetClipRect(dc, &outside, nullptr), 0);
  // A rectangle off the screen leaves an all-zero clip, which shuts out drawing at (1, 0) as the
  // next check shows.
  EXPECT_EQ(dc->clip.left | dc->clip.top | dc->clip.right | dc->clip.bottom, 0);
  EXPECT_EQ(GDI_SetPixel(dc, 1, 0, 5), -1);
  // A one-pixel-wide clip is a clip, not an empty one.
  const GDI_Rect column = {10, 0, 11, 480};
  // Columns 10 to 11 exclusive are stored as left 10 and right 10. Equal edges must therefore not
  // be taken for an empty clip.
  EXPECT_EQ(GDI_SetClipRect(dc, &column, nullptr), 1);
  EXPECT_EQ(dc->clip.left, 10);
  EXPECT_EQ(dc->clip.right, 10);
  EXPECT_NE(GDI_SetPixel(dc, 10, 5, 5), -1);
  EXPECT_EQ(GDI_SetPixel(dc, 11, 5, 5), -1);
}

TEST_F(GfxTest, RectangleHelpers) {
  GDI_Rect r = {0, 0, 10, 10};
  EXPECT_EQ(GDI_PtInRect(&r, 0, 0), 1);
  // Right and bottom edges lie outside the rectangle, while left and top lie inside.
  EXPECT_EQ(GDI_PtInRect(&r, 10, 5), 0);
  EXPECT_EQ(GDI_PtInRect(&r, 5, 10), 0);
  GDI_Rect n = {10, 8, 2, 1};
  // Swaps reversed edges in place: left 10 and right 2 become 2 and 10, top 8 and bottom 1 become
  // 1 and 8.
  GDI_NormalizeRect(&n);
  EXPECT_EQ(n.left, 2);
  EXPECT_EQ(n.bottom, 8);
  GDI_Rect a = {0, 0, 9, 9}, b = {5, 5, 20, 20}, out;
  EXPECT_EQ(GDI_IntersectRect(&a, &a, &b), 1);  // out may be the first input
  EXPECT_EQ(a.left, 5);
  EXPECT_EQ(a.right, 9);
  const GDI_Rect c = {0, 0, 4, 4}, d = {5, 0, 9, 4};
  // The two rectangles leave a gap between 4 and 5, so the result is 0 and the output is cleared
  // rather than left unset.
  EXPECT_EQ(GDI_IntersectRect(&out, &c, &d), 0);
  EXPECT_EQ(out.left | out.right | out.top | out.bottom, 0);
}

TEST_F(GfxTest, PenPatternsAndRopCodes) {
  GDI_DC* dc = GDI_GetDisplayDC();
  const struct {
    i16 style;
    // Each pattern is eight bits of dash, 0xFF being solid. Unknown style 9 is drawn solid, yet
    // the context keeps the number it was given.
    u8 pattern;
  } pens[] = {{0, 0xFF}, {1, 0xFF}, {2, 0xAA}, {3, 0xC7}, {4, 0xAA}, {9, 0xFF}};
  for (auto p : pens) {
    GDI_SetPen(dc, p.style, 1, 0);
    EXPECT_EQ(dc->linePattern, p.pattern) << p.style;
    EXPECT_EQ(dc->penStyle, p.style);
    // Setting a pen restarts the dash at the top bit of the pattern.
    EXPECT_EQ(dc->patternBit, 0x80);
  }
  // The previous code is returned, here the default 4. A code outside the range gives -1 and
  // leaves the current one in place.
  EXPECT_EQ(GDI_SetROP(dc, 2), 4);
  EXPECT_EQ(GDI_SetROP(dc, 8), -1);
  EXPECT_EQ(dc->ropCode, 2);
  EXPECT_EQ(GDI_CreateDC(0, 6), nullptr);
  EXPECT_EQ(GDI_CreateDC(1, 1), nullptr);
  EXPECT_EQ(GDI_CreateDC(0, 0), dc);
  EXPECT_EQ(VDR_Ioctl(GDI_CreateDC(0, 1), 4, 3), -1);
}

TEST_F(GfxTest, LayerFiveHasNoPageAndDrawsNothing) {
  GDI_DC* dc = GDI_CreateDC(0, 5);
  ASSERT_NE(dc, nullptr);
  EXPECT_EQ(dc->page, nullptr);
  EXPECT_EQ(GDI_SetPixel(dc, 1, 1, 0), -1);
  EXPECT_EQ(GDI_Rectangle(dc, 0, 0, 100, 100), 0);
  EXPECT_EQ(GDI_ByteTextOut(dc, 0, 0, "AB"), 2);  // counted, not drawn
  // The console must also accept a context without a page and take text without touching pixels.
  TTY_Allocate(dc);
  TTY_Puts("no page");
  const GDI_Rect r = {0, 0, 10, 10};
  // The byte before the text holds its line count, so the pointer passed is to the second byte.
  // The literal is split because the escape would otherwise take in the A as a hex digit.
  EXPECT_EQ(GDI_RectByteTextOut(dc, 0x11, &r, &("\x01" "A")[1]), 1);
}

TEST_F(GfxTest, ScanLineHalfWordsAndRops) {
  GDI_DC* dc = GDI_GetDisplayDC();
  u32* w = dc->page;
  w[0] = w[1] = 0;
  // The page is written as 32-bit words holding two pixels each. A single pixel must leave the
  // other half of its word unchanged.
  VDR_ScanLine(dc, 1, 0, 1, 0x00AB);  // odd x: high half only
  EXPECT_EQ(w[0], 0x00AB0000u);
  VDR_ScanLine(dc, 2, 0, 1, 0x00CD);  // even x: low half only
  EXPECT_EQ(w[1], 0x000000CDu);
  struct {
    i16 rop;
    // With destination 0x00FF, code 1 inverts the destination, 2 is exclusive or, 3 is and, 4
    // copies the source, 5 copies it inverted, and 6 is or.
    u16 dst, src, want;
  } rops[] = {{1, 0x00FF, 0x1234, 0xFF00}, {2, 0x00FF, 0x0F0F, 0x0FF0}, {3, 0x00FF, 0x0F0F, 0x000F},
              {4, 0x00FF, 0x0F0F, 0x0F0F}, {5, 0x00FF, 0x0F0F, 0xF0F0}, {6, 0x00FF, 0x0F00, 0x0FFF},
              {7, 0x00FF, 0xFF0F, 0x00FF}};
  for (auto r : rops) {
    GDI_SetROP(dc, r.rop);
    reinterpret_cast<u16*>(w)[10] = r.dst;
    // Pixel 11 shares a 32-bit word with pixel 10, so this value shows whether the operation
    // spills into the neighbour.
    reinterpret_cast<u16*>(w)[11] = 0x5555;
    GDI_SetPixel(dc, 10, 0, static_cast<i16>(r.src));
    EXPECT_EQ(reinterpret_cast<u16*>(w)[10], r.want) << r.rop;
    EXPECT_EQ(reinterpret_cast<u16*>(w)[11], 0x5555) << r.rop;
  }
}

TEST_F(GfxTest, RunLengthDecoders) {
  u8 out[16];
  // The pair 0x81 0x07 gives four bytes of 7, and 0xFF ends the data.
  const u8 b[] = {0x81, 0x07, 0xFF};
  ASSERT_EQ(VDR_DecodeByteRLE(b, sizeof b, out, sizeof out), 4u);
  EXPECT_EQ(out[0], 7);
  EXPECT_EQ(out[3], 7);
  const u8 wd[] = {0x00, 0x34, 0x12, 0xFF};
  ASSERT_EQ(VDR_DecodeWordRLE(wd, sizeof wd, out, sizeof out), 2u);
  EXPECT_EQ(LE_Get16(out), 0x1234);
  // A zero byte is an escape. Followed by 0x83 it gives three bytes of 0xFF, and followed by 0x02
  // it gives two zeros. The 5 between them is copied as it stands, making six bytes.
  const u8 z[] = {0x00, 0x83, 0x05, 0x00, 0x02};
  ASSERT_EQ(VDR_DecodeZeroEscape(z, sizeof z, out, sizeof out), 6u);
  EXPECT_EQ(out[0], 0xFF);
  EXPECT_EQ(out[2], 0xFF);
  EXPECT_EQ(out[3], 5);
  EXPECT_EQ(out[5], 0);
  // Output is bounded by the destination, input by its length.
  const u8 big[] = {0xFE, 0x01, 0x7F};
  EXPECT_EQ(VDR_DecodeByteRLE(big, sizeof big, out, 5), 5u);
  // Only whole words are written, so a 7-byte destination receives 6 bytes.
  EXPECT_EQ(VDR_DecodeWordRLE(big, sizeof big, out, 7), 6u);
  EXPECT_EQ(VDR_DecodeByteRLE(big + 2, 1, out, sizeof out), 0u);
}

TEST_F(GfxTest, BitmapPoolAndPalettes) {
  VDR_BmpClrMem();
  u8* a = VDR_BmpGetMem(5);
  u8* b = VDR_BmpGetMem(1);
  // A request for 5 bytes takes up 8, so the next block starts aligned.
  EXPECT_EQ(b - a, 8);
  EXPECT_EQ(VDR_BmpGetMem(VDR_POOL_BYTES), nullptr);
  VDR_BmpClrMem();
  // Clearing hands out the pool from its start again, so pointers obtained earlier then overlap
  // new blocks.
  EXPECT_EQ(VDR_BmpGetMem(VDR_POOL_BYTES), a);
  EXPECT_EQ(VDR_Palette256(0xDB), 0xC618);
  EXPECT_EQ(VDR_Palette256(0xFF), 0xFFFF);
  // 0x24 has red 1 and green 1 in three bits each. Shifted to 4 and 8 in the 5- and 6-bit fields,
  // they give 0x2100. The same shifts on 0xFF would give 0xE718, so full white is a separate
  // result.
  EXPECT_EQ(VDR_Palette256(0x24), 0x2100);
  EXPECT_EQ(VDR_Palette16(12), 0xF800);
}

TEST_F(GfxTest, UnpackRefusesWhatDoesNotFit) {
  static u8 buf[64 * 64 * 3];
  const u8 rle[] = {0xFE, 0x33, 0xFE, 0x33, 0xFE, 0x33};
  DIB d {};
  d.width = 64;
  d.height = 64;
  d.bytesPerRow = 128;
  d.bpp = 16;
  d.compression = 2;
  d.data = rle;
  d.dataLen = sizeof rle;
  // The picture takes 128 bytes x 64 rows = 8192 bytes unpacked, so a limit of 100 is refused and
  // 12288 is accepted.
  EXPECT_EQ(VDR_BmpUnpack(&d, buf, 100, nullptr), nullptr);
  EXPECT_NE(VDR_BmpUnpack(&d, buf, sizeof buf, nullptr), nullptr);
  // Alternating transparent pixels need more than width x height x 3 in span
  // form: refused instead of overrunning.
  static u8 px[64 * 64 * 3];
  for (int i = 0; i < 64 * 64; ++i) LE_Put16(px + 2 * i, (i & 1) ? 0x1111 : 0xFFFF);
  DIB t {};
  t.width = 64;
  t.height = 64;
  t.bytesPerRow = 128;
  t.bpp = 16;
  t.dataLen = 64 * 64 * 2;
  t.flags = 1;
  t.transColor = 0xFFDF;
  t.data = px;
  // Source and destination are the same buffer here, and its 12288 bytes are exactly width x
  // height x 3.
  EXPECT_EQ(VDR_BmpUnpack(&t, px, sizeof px, nullptr), nullptr);
}

TEST_F(GfxTest, BuiltinFontMetrics) {
  GDI_DC* dc = GDI_GetDisplayDC();
  struct {
    i32 number, width, height;
    const char* name;
  } fonts[] = {{0, 6, 10, "5x7 Font"},      {1, 14, 16, "San Seirf 10"},  {2, 21, 24, "Unnamed"},
               {3, 30, 33, "Unnamed"},      {4, 43, 47, "San Serif 30"},  {5, 59, 66, "San Serif 40"},
               {6, 59, 66, "San Serif 40"}, {7, 59, 66, "San Serif 40"},  {32, 13, 25, "sysFont"}};
  for (auto f : fonts) {
    i32 w = 0, h = 0;
    ASSERT_EQ(GDI_SelectFont(dc, f.number, &w, &h), 1) << f.number;
    EXPECT_EQ(w, f.width) << f.number;
    EXPECT_EQ(h, f.height) << f.number;
    // The font data begins with its name as a zero-terminated string.
    EXPECT_STREQ(reinterpret_cast<const char*>(dc->font->bytes), f.name);
  }
  i32 w = 0, h = 0;
  // Numbers from 8 upwards belong to downloaded fonts, and none is installed here.
  EXPECT_EQ(GDI_SelectFont(dc, 8, &w, &h), 0);
  EXPECT_EQ(GDI_SelectFont(dc, -1, &w, &h), 0);
  EXPECT_EQ(GDI_SelectFont(dc, 33, &w, &h), 0);
  EXPECT_EQ(dc->font, GDI_BuiltinFont(32));  // the last font selected stays
  GDI_SelectFont(dc, 0, &w, &h);
  GDI_ByteTextExtent(dc, "AB", &w, &h);
  // Two characters of 6 pixels each.
  EXPECT_EQ(w, 12);
  EXPECT_EQ(h, 10);
  u16 tm[7];
  EXPECT_EQ(GDI_GetTextMetrics(dc, tm), 8);
  EXPECT_EQ(tm[0], 10);
  EXPECT_EQ(tm[3], 1);
}

TEST_F(GfxTest, TextEndsAtLowCodesAndAlignsRight) {
  GDI_DC* dc = GDI_GetDisplayDC();
  i32 w, h;
  GDI_SelectFont(dc, 0, &w, &h);
  // Code 1 ends the text, so two characters are counted. The literal is split to keep C and D out
  // of the hex escape.
  EXPECT_EQ(GDI_ByteTextOut(dc, 0, 0, "AB\x01" "CD"), 2);
  GDI_SetTextAlign(dc, 1);
  EXPECT_EQ(GDI_ByteTextOut(dc, 0, 0, ""), 0);
  // Right alignment of 30 pixels ending at x = 100: first glyph at 71.
  Clear(dc, 120, 12, static_cast<i16>(0xFFDF));
  GDI_SetFillColor(dc, 0x001F);
  // Spaces paint only background, so any pixel of the text box can be tested. Five of them cover 5
  // * 6 = 30 pixels, from 100 - 30 + 1 = 71 to 100 inclusive.
  GDI_ByteTextOut(dc, 100, 0, "     ");
  EXPECT_EQ(Px(dc, 70, 0), 0xFFDF);
  EXPECT_EQ(Px(dc, 71, 0), 0x001F);
  EXPECT_EQ(Px(dc, 100, 0), 0x001F);
  EXPECT_EQ(Px(dc, 101, 0), 0xFFDF);
  GDI_SetTextAlign(dc, 7);
  // An alignment value that is not known draws nothing and counts nothing.
  EXPECT_EQ(GDI_ByteTextOut(dc, 0, 0, "A"), 0);
}

TEST_F(GfxTest, CombiningMarkAddsNoWidth) {
  // A block without tables: 16-bit codes are their own Unicode values.
  std::string block(80, '\0');
  SetFontBlock(&block);
  GDI_DC* dc = GDI_GetDisplayDC();
  i32 w, h;
  GDI_SelectFont(dc, 0, &w, &h);
  const u16 e_acute[] = {'e', 0x0301, 0};
  const u16 e[] = {'e', 0};
  i32 w1 = 0, w2 = 0;
  GDI_WordTextExtent(dc, e_acute, &w1, &h);
  GDI_WordTextExtent(dc, e, &w2, &h);
  EXPECT_EQ(w1, w2);
  // These pairs sit at the two ends of the accepted codes tested. The upper one needs an argument
  // wider than 16 bits.
  EXPECT_EQ(GDI_IsCombiningCharacter(0x0300), 0);
  EXPECT_EQ(GDI_IsCombiningCharacter(0x0301), 1);
  EXPECT_EQ(GDI_IsCombiningCharacter(0x1E94A), 1);
  EXPECT_EQ(GDI_IsCombiningCharacter(0x1E94B), 0);
}

TEST_F(GfxTest, DownloadedFontsAndTablesAreBounded) {
  // Two fonts; font 1's offset points past the block; tables for font 0 only.
  std::string block(64 + 112 + 2 * 10 + 8, '\0');
  auto put32 = [&](size_t at, u32 v) { LE_Put32(block.data() + at, v); };
  // The header holds the font count at 0, the font offsets from 16 and the table offsets from 48.
  // Font 0 starts at 64, its header takes 112 bytes and its glyphs 20, so its table starts at 196.
  put32(0, 2);
  put32(16, 64);
  put32(20, 100000);
  put32(48, 64 + 112 + 20);
  put32(52, 64 + 112 + 20 + 4);
  // Font 0: 1 x 10 fixed, characters 'A'..'B'.
  put32(64 + FNT_ASCENT, 8);
  put32(64 + FNT_DESCENT, 2);
  put32(64 + FNT_MAX_WIDTH, 8);
  put32(64 + FNT_AVG_WIDTH, 8);
  put32(64 + FNT_FIRST, 'A');
  put32(64 + FNT_LAST, 'B');
  put32(64 + FNT_ROW_BYTES, 1);
  // Translation codes start at 256, so the first table entry is the character for 256.
  LE_Put16(block.data() + 64 + 112 + 20, 0x0301);  // compressed 256 -> U+0301
  SetFontBlock(&block);
  GDI_DC* dc = GDI_GetDisplayDC();
  i32 w, h;
  // Downloaded font 0 is selected as number 8, after the built-in numbers.
  ASSERT_EQ(GDI_SelectFont(dc, 8, &w, &h), 1);
  EXPECT_EQ(w, 8);
  // The height is ascent 8 plus descent 2.
  EXPECT_EQ(h, 10);
  EXPECT_EQ(UnicodeTranslateCompressedCharacter(256), 0x0301u);
  EXPECT_EQ(UnicodeTranslateCompressedCharacter(0xFFFF), 0u);  // beyond the block
  EXPECT_EQ(UnicodeTranslateCompressedCharacter(65), 65u);
  EXPECT_EQ(GDI_SelectFont(dc, 9, &w, &h), 0);   // offset outside the block
  EXPECT_EQ(GDI_SelectFont(dc, 10, &w, &h), 0);  // not in the block
  // Font 0's glyph data would run past the block when it claims more characters.
  LE_Put32(block.data() + 8 + 64 + FNT_LAST, 'A' + 100);
  // The field was changed in the string after it was installed, and the next selection already
  // refuses the font. The bounds are therefore checked on each selection, not only at
  // installation.
  EXPECT_EQ(GDI_SelectFont(dc, 8, &w, &h), 0);
  // The system font has no table: no translation is read for it.
  GDI_SelectFont(dc, 32, &w, &h);
  EXPECT_EQ(UnicodeTranslateCompressedCharacter(256), 0u);
}

TEST_F(GfxTest, TallLinesStayInsideTheirTables) {
  GDI_DC* dc = GDI_GetDisplayDC();
  GDI_SetPen(dc, 1, 1, 0x07E0);
  GDI_MoveTo(dc, 10, -30000);
  EXPECT_EQ(GDI_LineTo(dc, 20, 30000), 1);
  // The line spans 60000 rows, more than a signed 16-bit value holds. At y = 240 it has covered
  // 30240 of them, so x is 10 + 10 * 30240 / 60000, which is 15.
  EXPECT_EQ(Px(dc, 15, 240), 0x07E0);
  GDI_SetPen(dc, 1, 7, 0x001F);
  GDI_MoveTo(dc, 700, 0);
  // A wide pen takes a different slope far past the bottom edge and must still finish normally.
  EXPECT_EQ(GDI_LineTo(dc, 600, 2000), 1);
  EXPECT_EQ(GDI_Ellipse(dc, 0, 0, 100, 1000), 0);  // vertical radius of 480 or more
}

TEST_F(GfxTest, LineAndRectangleEdges) {
  GDI_DC* dc = GDI_GetDisplayDC();
  Clear(dc, 40, 40, 0);
  GDI_SetPen(dc, 1, 1, 0x07E0);
  GDI_MoveTo(dc, 10, 10);
  GDI_LineTo(dc, 20, 10);
  EXPECT_EQ(Px(dc, 9, 10), 0);
  EXPECT_EQ(Px(dc, 10, 10), 0x07E0);
  // The start point is drawn and the end point is not, so a line from 10 to 20 covers columns 10
  // to 19.
  EXPECT_EQ(Px(dc, 19, 10), 0x07E0);
  EXPECT_EQ(Px(dc, 20, 10), 0);
  Clear(dc, 40, 40, 0);
  GDI_SetFillColor(dc, -1);
  GDI_Rectangle(dc, 0, 0, 10, 10);
  EXPECT_EQ(Px(dc, 9, 9), 0x07E0);
  EXPECT_EQ(Px(dc, 10, 9), 0);
  // Fill colour -1 means no fill: only the outline is drawn and the inside keeps its old pixels.
  EXPECT_EQ(Px(dc, 5, 5), 0);
  // Equal left and right edges leave no width, so nothing is drawn and 0 is returned.
  EXPECT_EQ(GDI_Rectangle(dc, 10, 10, 10, 20), 0);
}

// --- console ---

TEST_F(GfxTest, ConsoleGridBehaviour) {
  GDI_DC* dc = GDI_GetDisplayDC();
  TTY_Allocate(dc);
  EXPECT_EQ(TTY_GetMode(), 0x31);
  // The grid has 80 columns, so the 80th character wraps the cursor to the start of the next row.
  for (int i = 0; i < 80; ++i) TTY_PutChar('x');
  i32 r, c;
  TTY_GetPos(&r, &c);
  EXPECT_EQ(r, 1);
  EXPECT_EQ(c, 0);

  // The first argument selects the bits to change and the second gives their values, so this
  // clears 0x20 and turns wrapping off.
  TTY_SetMode(0x20, 0);
  TTY_SetPos(2, 0);
  for (int i = 0; i < 81; ++i) TTY_PutChar(i == 80 ? 'Z' : 'y');
  // Without wrapping the cursor stays in column 79, and the 81st character replaces the one
  // already there.
  EXPECT_EQ(TTY_CellChar(2, 79), 'Z');
  TTY_SetMode(0x20, 0x20);

  struct {
    i32 col, after;
  } tabs[] = {{5, 8}, {8, 16}, {0, 8}};
  // A tab goes to the next multiple of 8, and from a stop it goes on to the following one: 8
  // becomes 16.
  for (auto t : tabs) {
    TTY_SetPos(3, t.col);
    TTY_PutChar(9);
    TTY_GetPos(&r, &c);
    EXPECT_EQ(c, t.after) << t.col;
  }

  TTY_SetPos(4, 0);
  TTY_PutChar(8);
  TTY_GetPos(&r, &c);
  EXPECT_EQ(c, 0);
  TTY_Puts("abc");
  TTY_PutChar(8);
  TTY_GetPos(&r, &c);
  EXPECT_EQ(c, 2);
  // Backspace erases the cell it moves back to, while at column 0 it stays put.
  EXPECT_EQ(TTY_CellChar(4, 2), ' ');
  EXPECT_EQ(TTY_CellChar(4, 1), 'b');

  EXPECT_EQ(TTY_SetCaret(3), -1);
  // A successful call returns the previous caret, and a refused one gives -1 and changes nothing.
  EXPECT_EQ(TTY_SetCaret(17), 0);
  EXPECT_EQ(TTY_SetCaret(0), 17);
  EXPECT_EQ(TTY_SetMode(0x02, 0x02), 0x31);
  EXPECT_EQ(TTY_GetMode(), 0x33);
  EXPECT_EQ(dc->fillColor, static_cast<i16>(0xFFDF));  // bit 0 wins
  TTY_SetPos(100, -4);
  TTY_GetPos(&r, &c);
  // Positions are clamped to the grid: row 100 becomes 29 and column -4 becomes 0.
  EXPECT_EQ(r, 29);
  EXPECT_EQ(c, 0);
}

TEST_F(GfxTest, ConsoleScrollsBothWays) {
  GDI_DC* dc = GDI_GetDisplayDC();
  TTY_Allocate(dc);
  TTY_SetPos(0, 0);
  TTY_Puts("top");
  TTY_SetPos(29, 0);
  TTY_Puts("last");
  // Code 13 acts as a new line. On the last row it scrolls the grid up, so "last" moves to row 28
  // and the cursor stays on row 29.
  TTY_PutChar(13);
  i32 r, c;
  TTY_GetPos(&r, &c);
  EXPECT_EQ(r, 29);
  EXPECT_EQ(c, 0);
  EXPECT_EQ(TTY_CellChar(28, 0), 'l');
  EXPECT_EQ(TTY_CellAttr(29, 0), 0x20);
  // Scrolling down moves each row one cell lower unchanged, which needs the
  // overlapping copy to run bottom row first (rows below 480 are clipped).
  TTY_SetPos(5, 0);
  TTY_Puts("moving");
  std::vector<u16> before;
  // Cells are 13 x 25 pixels, so row 5 starts at y = 125 and the six letters of "moving" span 78
  // columns.
  for (int y = 0; y < 25; ++y)
    for (int x = 0; x < 13 * 6; ++x) before.push_back(Px(dc, x, 5 * 25 + y));
  TTY_Scroll(0);
  // Argument 0 scrolls down: "last" returns from row 28 to 29, "moving" goes from 5 to 6, and row
  // 0 becomes blank.
  EXPECT_EQ(TTY_CellChar(29, 0), 'l');
  EXPECT_EQ(TTY_CellChar(6, 0), 'm');
  EXPECT_EQ(TTY_CellChar(0, 0), ' ');
  size_t i = 0, diffs = 0;
  for (int y = 0; y < 25; ++y)
    for (int x = 0; x < 13 * 6; ++x) diffs += before[i++] != Px(dc, x, 6 * 25 + y);
  EXPECT_EQ(diffs, 0u);
  EXPECT_EQ(Px(dc, 5, 5), 0xFFDF);
}

TEST_F(GfxTest, ConsoleCopiesEachPutsToTheLog) {
  TTY_Allocate(GDI_GetDisplayDC());
  TTY_Puts("Self-test Running...");
  TTY_Puts("second");
  std::ifstream log(root_ + "/sim/console.log");
  std::string a, b;
  std::getline(log, a);
  // Neither string contains a line break, so reading them as separate lines shows that each
  // TTY_Puts call ends its own log line.
  std::getline(log, b);
  EXPECT_EQ(a, "Self-test Running...");
  EXPECT_EQ(b, "second");
}
