// Fonts and text output: built-in and downloaded bitmap fonts, byte and
// 16-bit strings, alignment modes, combining characters, rectangle text.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "graphics/fonts.h"
#include "graphics/gdi.h"

namespace {

// Finds bitmap fonts, built in or inside a downloaded block, and draws or measures byte and 16-bit
// strings with them. GDI_SelectFont puts the font in the context and its index in a global that
// the character translation reads, so a font has to be selected before text is measured or drawn.
// The drawing calls all lead to one routine that walks a line, fetches each glyph, wraps it as a
// one-bit image and hands it to the image calls. Codes below 4 end a line, and multi-line strings
// hold their line count in the unit just before the first character.
i32 g_fontIndex = 0;  // built-in number or downloaded number - 8

inline u32 F32(const GDI_Font* f, u32 off) { return LE_Get32(f->bytes + off); }
inline i32 FontHeight(const GDI_Font* f) { return static_cast<i32>(F32(f, FNT_ASCENT) + F32(f, FNT_DESCENT)); }

// Byte length of the downloaded font block (from its stored-block header).
u32 BlockLength() { return pPGM_Fonts ? LE_Get32(pPGM_Fonts - 4) : 0; }

// Eight font offsets start at byte 16 and eight table offsets at byte 48, so the head ends at 48 +
// 32 = 80.
constexpr u32 kFontBlockHead = 80;  // count, ids, font offsets, code tables
constexpr u32 kFontsNamed = 8;

// Font `n` of a font block of `len` bytes, used only when its header is sane and
// every glyph lies inside the block.
const GDI_Font* FontIn(const u8* block, u32 len, u32 n, bool unicode) {
  if (!block || len < kFontBlockHead) return nullptr;
  const u32 count = LE_Get32(block);
  // A block may claim more than eight fonts, but the head has room for eight offsets only; a ninth
  // would be read from the code tables' offsets.
  if (n >= count || n >= kFontsNamed) return nullptr;
  // Held in 64 bits so that the additions below cannot wrap and slip past the length tests.
  u64 off = LE_Get32(block + 16 + 4 * n);
  // In the 16-bit layout the font header lies 64 bytes beyond the stored offset.
  if (unicode) off += 64;
  if (off + sizeof(GDI_Font) > len) return nullptr;
  const GDI_Font* f = reinterpret_cast<const GDI_Font*>(block + off);
  const u64 ascent = F32(f, FNT_ASCENT), descent = F32(f, FNT_DESCENT);
  const u64 rowBytes = F32(f, FNT_ROW_BYTES), first = F32(f, FNT_FIRST), last = F32(f, FNT_LAST);
  const u64 height = ascent + descent;
  // These limits also bound the size sum below: a glyph takes at most 256 * 480 = 122880 bytes,
  // plus a width byte, which times the largest code range still fits 64 bits.
  if (height == 0 || height > 480 || rowBytes == 0 || rowBytes > 256 || last < first || last - first > 0x10FFFF)
    return nullptr;
  // Glyph widths wider than a glyph row would draw bits that do not exist.
  if (F32(f, FNT_MAX_WIDTH) > rowBytes * 8 || F32(f, FNT_AVG_WIDTH) > rowBytes * 8) return nullptr;
  // Equal average and maximum widths mark a fixed-width font. Other fonts store one width byte
  // ahead of each bitmap, and GDI_GetFontChar steps through them by the same rule.
  const bool fixed = F32(f, FNT_AVG_WIDTH) == F32(f, FNT_MAX_WIDTH);
  const u64 glyph = rowBytes * height + (fixed ? 0 : 1);
  // With 2 bytes a row, 16 rows and codes 32 to 126, a proportional font needs 95 * 33 = 3135
  // bytes after the header.
  if (off + FNT_GLYPHS + (last - first + 1) * glyph > len) return nullptr;
  return f;
}

const GDI_Font* DownloadedFont(u32 n) { return FontIn(pPGM_Fonts, BlockLength(), n, PGM_UnicodePresent != 0); }

u32 CodeAt(const void* text, bool wide, i32 i) {
  return wide ? static_cast<const u16*>(text)[i] : static_cast<const u8*>(text)[i];
}

// Counts characters up to the first code below 4, so "AB", 1, "CD" gives 2. Byte strings have no
// upper limit and must contain such a code.
i32 LineLength(const void* text, bool wide) {
  // 16-bit strings are never searched beyond 1024 characters.
  i32 n = 0;
  while ((!wide || n < 1024) && CodeAt(text, wide, n) >= 4) ++n;
  return n;
}

// Bytes never combine. A 16-bit code is first translated, because the ranges tested are Unicode
// ones while the string may hold the font's own codes.
bool Combining(u32 code, bool wide) {
  return wide && GDI_IsCombiningCharacter(UnicodeTranslateCompressedCharacter(code));
}

void GlyphDib(GDI_DC* dc, const u8* bits, DIB* dib) {
  const GDI_Font* f = dc->font;
  *dib = DIB {};
  dib->bytesPerRow = static_cast<u16>(F32(f, FNT_ROW_BYTES));
  // The image is as wide as the whole row, padding bits included: 3 bytes a row make 24 pixels.
  // The glyph's own width is passed separately when it is drawn.
  dib->width = static_cast<u16>(dib->bytesPerRow * 8);
  dib->height = static_cast<u16>(FontHeight(f));
  dib->bpp = 1;
  dib->fgColor = static_cast<i16>(dc->textColor);
  dib->bgColor = dc->fillColor;
  dib->data = bits;
}

// Draws one glyph at (x, y) in the given mode; returns its width.
i32 DrawGlyph(GDI_DC* dc, u32 code, i32 x, i32 y, i32 mode, bool overlay) {
  i32 gw = 0;
  const u8* bits = GDI_GetFontChar(dc->font, code, &gw);
  DIB dib;
  GlyphDib(dc, bits, &dib);
  // A mark shares the cell of its base character, so it is given -1 in place of the fill colour as
  // background.
  if (overlay) dib.bgColor = -1;
  // Runs for each glyph once the image is filled in and before it is drawn. The advance was
  // fetched earlier, so the callback does not alter it.
  if (dc->textCallBk) dc->textCallBk(static_cast<i32>(code), &dib, dc->textCallBkArg);
  // Modes 4 and 5 rotate the glyph. Mode 3 draws it upright like the rest and differs only in how
  // TextOut moves on.
  if (mode == 4)
    GDI_RotateC2DIB(dc, &dib, static_cast<i16>(x), static_cast<i16>(y), 16);
  else if (mode == 5)
    GDI_RotateC2DIB(dc, &dib, static_cast<i16>(x), static_cast<i16>(y), 32);
  else
    GDI_WriteDIB(dc, static_cast<i16>(x), static_cast<i16>(y), static_cast<i16>(gw), dib.height, &dib, 0, 0);
  return gw;
}

i32 GlyphWidth(GDI_DC* dc, u32 code) {
  i32 w = 0;
  GDI_GetFontChar(dc->font, code, &w);
  return w;
}

i32 LineWidth(GDI_DC* dc, const void* text, bool wide, i32 n) {
  i32 sum = 0;
  for (i32 i = 0; i < n; ++i) {
    const u32 c = CodeAt(text, wide, i);
    // Marks are drawn over their base and so add no width.
    if (!Combining(c, wide)) sum += GlyphWidth(dc, c);
  }
  return sum;
}

// Returns the number of characters in the line, marks included, or 0 when the context, text or
// font is missing or the mode is outside 0 to 6.
i32 TextOut(GDI_DC* dc, i32 x, i32 y, const void* text, bool wide) {
  if (!dc || !text || !dc->font) return 0;
  const i32 mode = dc->textAlign;
  if (mode < 0 || mode > 6) return 0;
  const i32 n = LineLength(text, wide);
  const i32 h = FontHeight(dc->font);
  // Mode 6 ignores the given point and continues at the context's current position. Its x is
  // written back at the end, so three 8-pixel glyphs from 10 leave it at 34 for the next call.
  if (mode == 6) {
    x = dc->curX;
    y = dc->curY;
  }
  if (mode == 1) {
    if (n == 0) return 0;
    // In mode 1, x is the last pixel the text may cover, hence the extra one: with x = 99 and two
    // 8-pixel glyphs, the last starts at 92 and the first at 84.
    i32 cur = x + 1;
    i32 pending = -1;  // combining character waiting for its base
    for (i32 i = n - 1; i >= 0; --i) {
      const u32 c = CodeAt(text, wide, i);
      // Going backwards, a mark turns up before its base, so its index is held until the base has
      // been drawn. At index 0 there is no base left, and the mark is drawn as a character of its
      // own.
      if (Combining(c, wide) && i > 0) {
        pending = i;
        continue;
      }
      cur -= GlyphWidth(dc, c);
      DrawGlyph(dc, c, cur, y, 0, false);
      if (pending >= 0) DrawGlyph(dc, CodeAt(text, wide, pending), cur, y, 0, true);
      pending = -1;
    }
    return n;
  }
  if (mode == 2) x -= LineWidth(dc, text, wide, n) / 2;
  i32 prevX = x, prevY = y;
  bool havePrev = false;
  for (i32 i = 0; i < n; ++i) {
    const u32 c = CodeAt(text, wide, i);
    // Marks are laid over the previous glyph only when the text runs left to right. In modes 3 to
    // 5, or at the start of a line, they are drawn as ordinary glyphs.
    if (havePrev && (mode == 0 || mode == 2 || mode == 6) && Combining(c, wide)) {
      const i32 gw = DrawGlyph(dc, c, prevX, prevY, 0, true);
      x = prevX + gw;
      continue;
    }
    prevX = x;
    prevY = y;
    havePrev = true;
    const i32 gw = DrawGlyph(dc, c, x, y, mode == 6 ? 0 : mode, false);
    // Mode 3 stacks glyphs downwards by the font height. Modes 4 and 5 go up and down by the
    // glyph's width, since the rotated glyph's width lies along y.
    switch (mode) {
      case 3: y += h; break;
      case 4: y -= gw; break;
      case 5: y += gw; break;
      default: x += gw; break;
    }
  }
  if (mode == 6) dc->curX = static_cast<i16>(x);
  return n;
}

// Flags 0x10 and 0x20 choose top and middle, otherwise the text sits at the bottom; 0x01 and 0x02
// choose left and right, otherwise x is the centre. The text pointer must have the line count in
// the unit before it.
i32 RectTextOut(GDI_DC* dc, i32 flags, const GDI_Rect* rect, const void* text, bool wide) {
  if (!dc || !rect || !text || !dc->font) return 1;
  const i32 lines = wide ? static_cast<const u16*>(text)[-1] : static_cast<const u8*>(text)[-1];
  const i32 h = FontHeight(dc->font);
  i32 y;
  if (flags & 0x10) {
    y = rect->top;
  } else if (flags & 0x20) {
    i32 span = rect->bottom - rect->top;
    // An odd leftover puts its spare pixel above the text: 21 rows with two 8-pixel lines give (22
    // - 16) / 2 = 3. An even leftover is unaffected by the rounding.
    if (span > lines * h) span += 1;
    y = rect->top + (span - lines * h) / 2;
  } else {
    y = rect->bottom - lines * h;
  }
  i32 x;
  if (flags & 0x01)
    x = rect->left;
  else if (flags & 0x02)
    x = rect->right - 1;
  else
    x = rect->left + (rect->right - rect->left) / 2;
  // Turns flag 1, 2 or 4 into mode 0, 1 or 2, matching the x chosen above. The mode stays set in
  // the context after the call.
  dc->textAlign = static_cast<i16>((flags & 7) / 2);
  i32 pos = 0;
  for (i32 line = 0; line < lines; ++line) {
    const void* p = wide ? static_cast<const void*>(static_cast<const u16*>(text) + pos)
                         : static_cast<const void*>(static_cast<const u8*>(text) + pos);
    TextOut(dc, x, y, p, wide);
    // Every line, the last too, ends with a code below 4 (0 included): the count says how many follow.
    pos += LineLength(p, wide) + 1;
    y += h;
  }
  return 1;
}

}  // namespace

const GDI_Font* GDI_BuiltinFont(i32 number) {
  // Numbers 5 to 7 share one font, and 32 is the system font that the console uses.
  switch (number) {
    case 0: case 1: case 2: case 3: case 4:
      return reinterpret_cast<const GDI_Font*>(FontGen_Data(number));
    case 5: case 6: case 7:
      return reinterpret_cast<const GDI_Font*>(FontGen_Data(5));
    case 32:
      return reinterpret_cast<const GDI_Font*>(FontGen_Data(6));
    default:
      return nullptr;
  }
}

// Numbers from 8 up, except 32, mean downloaded fonts, so 10 is the third one; FontIn turns down
// anything past 15. On failure it returns 0 and leaves the context, the index and both outputs as
// they were.
i32 GDI_SelectFont(GDI_DC* dc, i32 number, i32* width, i32* height) {
  const GDI_Font* f = nullptr;
  i32 index = number;
  if (number >= 8 && number != 32) {
    f = DownloadedFont(static_cast<u32>(number - 8));
    index = number - 8;
  } else {
    f = GDI_BuiltinFont(number);
  }
  if (!f) return 0;
  dc->font = f;
  g_fontIndex = index;
  if (width) *width = static_cast<i32>(F32(f, FNT_MAX_WIDTH));
  if (height) *height = FontHeight(f);
  return 1;
}

const u8* GDI_GetFontChar(const GDI_Font* font, u32 code, i32* width) {
  const u32 first = F32(font, FNT_FIRST), last = F32(font, FNT_LAST);
  const u32 rowBytes = F32(font, FNT_ROW_BYTES);
  const u32 size = rowBytes * static_cast<u32>(FontHeight(font));
  // A code the font lacks gets its first glyph, so callers always receive a bitmap.
  const u32 i = (code < first || code > last) ? 0 : code - first;
  const u8* base = font->bytes + FNT_GLYPHS;
  if (F32(font, FNT_AVG_WIDTH) == F32(font, FNT_MAX_WIDTH)) {
    if (width) *width = static_cast<i32>(F32(font, FNT_AVG_WIDTH));
    return base + static_cast<size_t>(i) * size;
  }
  // With 32-byte bitmaps, glyph 3 starts at 3 * 33 = 99 with its width, and the bitmap follows at
  // 100.
  const u8* entry = base + static_cast<size_t>(i) * (1 + size);
  // A width byte beyond the bitmap's row would draw bits that do not exist.
  if (width) *width = entry[0] > rowBytes * 8 ? static_cast<i32>(rowBytes * 8) : entry[0];
  return entry + 1;
}

i32 GDI_GetTextMetrics(GDI_DC* dc, u16 out[7]) {
  const GDI_Font* f = dc->font;
  out[0] = static_cast<u16>(FontHeight(f));
  out[1] = static_cast<u16>(F32(f, FNT_ASCENT));
  out[2] = static_cast<u16>(F32(f, FNT_DESCENT));
  out[3] = static_cast<u16>(F32(f, FNT_INT_LEAD));
  out[4] = static_cast<u16>(F32(f, FNT_EXT_LEAD));
  out[5] = static_cast<u16>(F32(f, FNT_AVG_WIDTH));
  out[6] = static_cast<u16>(F32(f, FNT_MAX_WIDTH));
  return static_cast<i32>(F32(f, FNT_ASCENT));
}

i16 GDI_SetTextAlign(GDI_DC* dc, i16 mode) {
  const i16 prev = dc->textAlign;
  dc->textAlign = mode;
  return prev;
}

// Returns the context itself, not the previous callback.
GDI_DC* GDI_SetTextCallBk(GDI_DC* dc, GDI_TextCallBk fn, u32 arg) {
  dc->textCallBk = fn;
  dc->textCallBkArg = arg;
  return dc;
}

u32 UnicodeTranslateCompressedCharacter(u32 code) {
  if (!pPGM_Fonts) return 0;
  if (code <= 255) return code;
  const u32 len = BlockLength();
  if (len < 80) return 0;
  const u32 t0 = LE_Get32(pPGM_Fonts + 48), t1 = LE_Get32(pPGM_Fonts + 52);
  // Equal first and second table offsets are taken to mean that there are no tables, and the code
  // stands for itself.
  if (t0 == t1) return code;
  // Only the eight downloaded fonts have tables.
  if (g_fontIndex < 0 || g_fontIndex >= 8) return 0;
  // Tables hold 16-bit entries from code 256 on, so code 300 is read 88 bytes into the table. A
  // place beyond the block gives 0, which is not a combining character.
  const u64 at = static_cast<u64>(LE_Get32(pPGM_Fonts + 48 + 4 * g_fontIndex)) + (static_cast<u64>(code) - 256) * 2;
  if (at + 2 > len) return 0;
  return LE_Get16(pPGM_Fonts + at);
}

// Binary search over inclusive ranges. They must stay sorted and must not overlap, or codes will
// be missed; an added range also needs the count in the assertion raised.
i32 GDI_IsCombiningCharacter(u32 code) {
  struct R {
    u32 lo, hi;
  };
  static constexpr R kRanges[] = {
      {0x0301, 0x0301}, {0x07EB, 0x07F3}, {0x0816, 0x0819}, {0x081B, 0x0823}, {0x0825, 0x0827}, {0x0829, 0x082D},
      {0x0859, 0x085B}, {0x08D4, 0x08E1}, {0x08E3, 0x08FF}, {0x093C, 0x093C}, {0x094D, 0x094D}, {0x0951, 0x0954},
      {0x09BC, 0x09BC}, {0x09CD, 0x09CD}, {0x0A3C, 0x0A3C}, {0x0A4D, 0x0A4D}, {0x0ABC, 0x0ABC}, {0x0ACD, 0x0ACD},
      {0x0B3C, 0x0B3C}, {0x0B4D, 0x0B4D}, {0x0BCD, 0x0BCD}, {0x0C4D, 0x0C4D}, {0x0C55, 0x0C56}, {0x0CBC, 0x0CBC},
      {0x0CCD, 0x0CCD}, {0x0D4D, 0x0D4D}, {0x0DCA, 0x0DCA}, {0x0E31, 0x0E31}, {0x0E33, 0x0E3A}, {0x0E47, 0x0E4E},
      {0x0EB8, 0x0EB9}, {0x0EC8, 0x0ECB}, {0x0F18, 0x0F19}, {0x0F35, 0x0F35}, {0x0F37, 0x0F37}, {0x0F39, 0x0F39},
      {0x0F71, 0x0F72}, {0x0F74, 0x0F74}, {0x0F7A, 0x0F7D}, {0x0F80, 0x0F80}, {0x0F82, 0x0F84}, {0x0F86, 0x0F87},
      {0x0FC6, 0x0FC6}, {0x1037, 0x1037}, {0x1039, 0x103A}, {0x108D, 0x108D}, {0x135D, 0x135F}, {0x1714, 0x1714},
      {0x1734, 0x1734}, {0x17D2, 0x17D2}, {0x17DD, 0x17DD}, {0x18A9, 0x18A9}, {0x1939, 0x193B}, {0x1A17, 0x1A18},
      {0x1A60, 0x1A60}, {0x1A75, 0x1A7C}, {0x1A7F, 0x1A7F}, {0x1AB0, 0x1ABD}, {0x1B34, 0x1B34}, {0x1B44, 0x1B44},
      {0x1B6B, 0x1B73}, {0x1BAA, 0x1BAB}, {0x1BE6, 0x1BE6}, {0x1BF2, 0x1BF3}, {0x1C37, 0x1C37}, {0x1CD0, 0x1CD2},
      {0x1CD4, 0x1CE0}, {0x1CE2, 0x1CE8}, {0x1CED, 0x1CED}, {0x1CF4, 0x1CF4}, {0x1CF8, 0x1CF9}, {0x1DC0, 0x1DF5},
      {0x1DFB, 0x1DFF}, {0x20D0, 0x20DC}, {0x20E1, 0x20E1}, {0x20E5, 0x20F0}, {0x2CEF, 0x2CF1}, {0x2D7F, 0x2D7F},
      {0x2DE0, 0x2DFF}, {0x302A, 0x302F}, {0x3099, 0x309A}, {0xA66F, 0xA66F}, {0xA674, 0xA67D}, {0xA69E, 0xA69F},
      {0xA6F0, 0xA6F1}, {0xA806, 0xA806}, {0xA8C4, 0xA8C4}, {0xA8E0, 0xA8F1}, {0xA92B, 0xA92D}, {0xA953, 0xA953},
      {0xA9B3, 0xA9B3}, {0xA9C0, 0xA9C0}, {0xAAB0, 0xAAB0}, {0xAAB2, 0xAAB4}, {0xAAB7, 0xAAB8}, {0xAABE, 0xAABF},
      {0xAAC1, 0xAAC1}, {0xAAF6, 0xAAF6}, {0xABED, 0xABED}, {0xFB1E, 0xFB1E}, {0xFE20, 0xFE2F}, {0x101FD, 0x101FD},
      {0x102E0, 0x102E0}, {0x10376, 0x1037A}, {0x10A0D, 0x10A0D}, {0x10A0F, 0x10A0F}, {0x10A38, 0x10A3A},
      {0x10A3F, 0x10A3F}, {0x10AE5, 0x10AE6}, {0x11046, 0x11046}, {0x1107F, 0x1107F}, {0x110B9, 0x110BA},
      {0x11100, 0x11102}, {0x11133, 0x11134}, {0x11173, 0x11173}, {0x111C0, 0x111C0}, {0x111CA, 0x111CA},
      {0x11235, 0x11236}, {0x112E9, 0x112EA}, {0x1133C, 0x1133C}, {0x1134D, 0x1134D}, {0x11366, 0x1136C},
      {0x11370, 0x11374}, {0x11442, 0x11442}, {0x11446, 0x11446}, {0x114C2, 0x114C3}, {0x115BF, 0x115C0},
      {0x1163F, 0x1163F}, {0x116B6, 0x116B7}, {0x1172B, 0x1172B}, {0x11C3F, 0x11C3F}, {0x16AF0, 0x16AF4},
      {0x16B30, 0x16B36}, {0x1BC9E, 0x1BC9E}, {0x1D165, 0x1D169}, {0x1D16D, 0x1D172}, {0x1D17B, 0x1D182},
      {0x1D185, 0x1D18B}, {0x1D1AA, 0x1D1AD}, {0x1D242, 0x1D244}, {0x1E000, 0x1E006}, {0x1E008, 0x1E018},
      {0x1E01B, 0x1E021}, {0x1E023, 0x1E024}, {0x1E026, 0x1E02A}, {0x1E8D0, 0x1E8D6}, {0x1E944, 0x1E94A},
  };
  static_assert(sizeof kRanges / sizeof kRanges[0] == 147);
  // The search covers lo up to but not including hi, starting at entry 73. A code in a gap between
  // ranges ends with lo equal to hi and gives 0.
  u32 lo = 0, hi = sizeof kRanges / sizeof kRanges[0];
  while (lo < hi) {
    const u32 mid = (lo + hi) / 2;
    if (code < kRanges[mid].lo)
      hi = mid;
    else if (code > kRanges[mid].hi)
      lo = mid + 1;
    else
      return 1;
  }
  return 0;
}

// Stops only at 0, so the codes 1 to 3 that end a line when drawing are measured here as glyphs.
void GDI_ByteTextExtent(GDI_DC* dc, const char* text, i32* width, i32* height) {
  i32 w = 0;
  for (const u8* p = reinterpret_cast<const u8*>(text); *p; ++p) w += GlyphWidth(dc, *p);
  if (width) *width = w;
  if (height) *height = FontHeight(dc->font);
}

void GDI_GetTextExtent(GDI_DC* dc, const char* text, i32* width, i32* height) {
  i32 w = 0;
  // A byte is never translated and never combining: every character counts.
  for (const u8* p = reinterpret_cast<const u8*>(text); *p; ++p) w += GlyphWidth(dc, *p);
  if (width) *width = w;
  if (height) *height = FontHeight(dc->font);
}

void GDI_GetTextnWidth(GDI_DC* dc, const char* text, i32* width, i32 n) {
  i32 w = 0;
  const u8* p = reinterpret_cast<const u8*>(text);
  // Stops at n characters or at the zero, whichever comes first; an n of 0 or less gives width 0.
  for (i32 i = 0; i < n && p[i]; ++i) w += GlyphWidth(dc, p[i]);
  if (width) *width = w;
}

void GDI_WordTextExtent(GDI_DC* dc, const u16* text, i32* width, i32* height) {
  i32 w = 0;
  // 16-bit strings are never searched beyond 1024 characters.
  for (i32 i = 0; i < 1024 && text[i]; ++i)
    if (!Combining(text[i], true)) w += GlyphWidth(dc, text[i]);
  if (width) *width = w;
  if (height) *height = FontHeight(dc->font);
}

i32 GDI_ByteTextOut(GDI_DC* dc, i16 x, i16 y, const char* text) { return TextOut(dc, x, y, text, false); }
i32 GDI_WordTextOut(GDI_DC* dc, i16 x, i16 y, const u16* text) { return TextOut(dc, x, y, text, true); }
// The global flag decides whether the string is read as bytes or as 16-bit units, so the caller's
// string must match it.
i32 GDI_TextOut(GDI_DC* dc, i16 x, i16 y, const void* text) { return TextOut(dc, x, y, text, PGM_UnicodePresent != 0); }

i32 GDI_RectByteTextOut(GDI_DC* dc, i32 flags, const GDI_Rect* rect, const char* text) {
  return RectTextOut(dc, flags, rect, text, false);
}
i32 GDI_RectWordTextOut(GDI_DC* dc, i32 flags, const GDI_Rect* rect, const u16* text) {
  return RectTextOut(dc, flags, rect, text, true);
}
i32 GDI_RectTextOut(GDI_DC* dc, i32 flags, const GDI_Rect* rect, const void* text) {
  return RectTextOut(dc, flags, rect, text, PGM_UnicodePresent != 0);
}

bool GDI_FontBlockWhole(const u8* block, u32 len, char* why, u32 whySize) {
  // An empty block, or up to eight zero bytes, counts as whole.
  if (len <= 8 && std::all_of(block, block + len, [](u8 b) { return b == 0; })) return true;
  if (len < kFontBlockHead) {
    std::snprintf(why, whySize, "its %u bytes are fewer than the %u of its head (cut short)", len, kFontBlockHead);
    return false;
  }
  const u32 count = LE_Get32(block);
  for (u32 n = 0; n < count && n < kFontsNamed; ++n) {
    // Either header position is accepted, since this check does not consult the Unicode flag. The
    // reason text is written only when the result is false, and it numbers fonts from 1.
    if (FontIn(block, len, n, false) || FontIn(block, len, n, true)) continue;
    std::snprintf(why, whySize, "font %u of its %u is no font the screens can draw whole inside its %u bytes (cut short or damaged)",
                  n + 1, count, len);
    return false;
  }
  return true;
}
