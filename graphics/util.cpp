// Drawing utilities shared by the screen classes, the ladder engine and the system code.
#include "graphics/util.h"

#include <cstring>
#include <initializer_list>

#include "graphics/fonts.h"
#include "graphics/gdi_shape.h"

namespace {

// Supplies the string, number, scaling, colour and edge-drawing helpers that screens build on.
// String calls without Byte or Word in their name choose 8-bit or 16-bit units by the global
// Unicode flag, and multi-line strings keep their line count in the unit before the text. The
// scalers turn 16-bit readings into lengths within a span and back. The drawing helpers derive a
// light and a dark shade from the fill colour and build three-pixel edges out of lines and runs.
// No state is kept here beyond what is left in the context passed in.
constexpr u32 kMaxWord = 1024;

i32 Max3(i32 a, i32 b, i32 c) { return a > b ? (a > c ? a : c) : (b > c ? b : c); }

// Shared by the byte and the 16-bit variant (T = u8 or u16).
template <typename T>
T* LimitMulti(T* dst, const T* src, i32 maxLines, i32 maxChars) {
  // The line count goes into dst[0] and the text after it, so the returned pointer can be given
  // straight to UTIL_StringLines. The buffer needs room for that extra unit.
  T* const first = dst + 1;
  if (maxLines <= 0) {
    dst[1] = 0;
    dst[0] = 0;
    return first;
  }
  i32 n = src[-1];
  const T* s = src;
  const T* const srcEnd = src + kMaxWord;  // never read past 1024 characters
  T* out = first;
  T* lineStart = out;
  const T* srcLine = s;
  i32 k = 1, col = 0;
  bool skipCount = false;
  while (s < srcEnd) {
    // Counts the column a character would take before it is copied, so the overflow shows while
    // that character is still unread.
    if (!skipCount) ++col;
    skipCount = false;
    if (col > maxChars) {
      if (k < maxLines) {
        // Wrap at the last space (or line end) of this line.
        i32 back = 0;
        // Keeps the search for a space from running back past the start of this source line.
        const i32 chars = static_cast<i32>(s - srcLine);
        for (i32 j = 1; j <= maxChars && j <= chars; ++j) {
          if (s[-j] <= 3 || s[-j] == ' ') {
            back = j;
            break;
          }
        }
        // With no space to break at, the current line is left empty and the text ends here.
        if (back == 0 || out - back < lineStart) {
          out = lineStart;
          break;
        }
        out -= back;
        *out++ = 0;
        // Resumes just after the space. "HELLO WORLD" with 8 columns overflows at index 8, finds
        // the space 3 back, ends the line as "HELLO" and goes on at index 6 with "WORLD".
        s = s - back + 1;
        lineStart = out;
        srcLine = s;
        ++k;
        col = 0;
        continue;
      }
      // Last line: drop three characters, cut after the last kept space, add "...".
      const i32 written = static_cast<i32>(out - lineStart);
      // Three dots would not fit or could not replace three characters, so the line is left empty.
      if (maxChars <= 2 || written < 3) {
        out = lineStart;
        break;
      }
      // "HELLO WORLD" in one line of 10 columns has "HELLO WORL" copied, shrinks to "HELLO W", is
      // cut after the space and becomes "HELLO ...". Without a space only the dots remain.
      out -= 3;
      T* cut = lineStart;
      for (T* p = out; p > lineStart; --p) {
        if (p[-1] == ' ') {
          cut = p;
          break;
        }
      }
      out = cut;
      for (int i = 0; i < 3; ++i) *out++ = '.';
      break;
    }
    const T c = *s++;
    if (c > 3) {
      *out++ = c;
      continue;
    }
    --n;
    // On the last permitted line the remaining source lines are joined on: "AB" and "CD" become
    // "AB CD". Code 1 joins without writing a space.
    if (k >= maxLines) {
      if (n <= 0) break;
      if (c != 1) *out++ = ' ';
      ++col;  // the joining space's column; the next character adds none
      skipCount = true;
      continue;
    }
    // A line end on an earlier line takes the unit after it along.
    if (s < srcEnd) ++s;
    if (n <= 0) break;
    *out++ = 0;
    srcLine = s;
  }
  *out = 0;
  dst[0] = static_cast<T>(k);
  return first;
}

}  // namespace

// ------------------------------------------------------------------ strings

u16 UTIL_WordStrLen(const u16* s) {
  // An unterminated string counts as 1024 characters, so the callers here cannot run on without
  // end.
  u32 n = 0;
  while (n < kMaxWord && s[n]) ++n;
  return static_cast<u16>(n);
}

// Copies at most 1024 characters and then adds the zero, so the target may need 1025 units.
void UTIL_WordStrCpy(u16* dst, const u16* src) {
  u32 n = 0;
  for (; n < kMaxWord && src[n]; ++n) dst[n] = src[n];
  dst[n] = 0;
}

// The limit covers the appended characters only; the target needs its present length plus n plus
// one for the zero.
void UTIL_WordStrNCat(u16* dst, const u16* src, u16 n) {
  const u32 end = UTIL_WordStrLen(dst);
  u32 i = 0;
  if (n != 0)
    for (; i < n && src[i]; ++i) dst[end + i] = src[i];
  dst[end + i] = 0;
}

u16 UTIL_StrLen(const void* s) {
  if (PGM_UnicodePresent) return UTIL_WordStrLen(static_cast<const u16*>(s));
  return static_cast<u16>(std::strlen(static_cast<const char*>(s)));
}

void* UTIL_StrCpy(void* dst, const void* src) {
  if (PGM_UnicodePresent)
    UTIL_WordStrCpy(static_cast<u16*>(dst), static_cast<const u16*>(src));
  else
    std::strcpy(static_cast<char*>(dst), static_cast<const char*>(src));
  return dst;
}

void* UTIL_StrNCat(void* dst, const void* src, u16 n) {
  if (PGM_UnicodePresent)
    UTIL_WordStrNCat(static_cast<u16*>(dst), static_cast<const u16*>(src), n);
  else
    std::strncat(static_cast<char*>(dst), static_cast<const char*>(src), n);
  return dst;
}

// Works in place on codes outside 32 to 254, which includes the line ends 1 to 3, so a multi-line
// string loses those breaks.
void ConvertToWord(u16* s) {
  for (u32 i = 0; i < kMaxWord && s[i]; ++i)
    if (s[i] < 32 || s[i] > 254) s[i] = 32;
}

u16 UTIL_StringLines(const void* s) {
  if (PGM_UnicodePresent) return static_cast<const u16*>(s)[-1];
  return static_cast<const u8*>(s)[-1];
}

// Returns the widest line in pixels, or 0 without a font. The 1024 limit applies to all lines
// together, not to each one.
i16 UTIL_StringWidth(GDI_DC* dc, const void* s) {
  const u32 lines = UTIL_StringLines(s);
  const bool wide = PGM_UnicodePresent != 0;
  auto at = [&](u32 i) -> u32 { return wide ? static_cast<const u16*>(s)[i] : static_cast<const u8*>(s)[i]; };
  i16 best = 0;
  u32 i = 0;
  for (u32 line = 0; line < lines && i < kMaxWord; ++line) {
    i32 width = 0;
    for (; i < kMaxWord && at(i) > 3; ++i) {
      i32 w = 0;
      if (dc->font) GDI_GetFontChar(dc->font, at(i), &w);
      width += w;
    }
    // Steps over the code that ended the line, so the next line starts at its first character.
    ++i;
    if (static_cast<i16>(width) > best) best = static_cast<i16>(width);
  }
  return best;
}

u8* UTIL_ByteLimitMultiStr(u8* dst, const u8* src, i32 maxLines, i32 maxChars) {
  return LimitMulti<u8>(dst, src, maxLines, maxChars);
}

u16* UTIL_WordLimitMultiStr(u16* dst, const u16* src, i32 maxLines, i32 maxChars) {
  return LimitMulti<u16>(dst, src, maxLines, maxChars);
}

void* UTIL_LimitMultiStr(void* dst, const void* src, i32 maxLines, i32 maxChars) {
  if (PGM_UnicodePresent)
    return UTIL_WordLimitMultiStr(static_cast<u16*>(dst), static_cast<const u16*>(src), maxLines, maxChars);
  return UTIL_ByteLimitMultiStr(static_cast<u8*>(dst), static_cast<const u8*>(src), maxLines, maxChars);
}

// ------------------------------------------------------------------ words

u32 UTIL_GetDword(const u16* p) { return static_cast<u32>(p[0]) | static_cast<u32>(p[1]) << 16; }

// The low word goes first: 0x12345678 is stored as 0x5678, 0x1234.
void UTIL_PutDword(u16* p, u32 value) {
  p[0] = static_cast<u16>(value);
  p[1] = static_cast<u16>(value >> 16);
}

float UTIL_GetFloat(const u16* p) {
  const u32 bits = UTIL_GetDword(p);
  float f;
  // Copies the bit pattern rather than converting the number: the words 0x0000, 0x3F80 read as
  // 1.0.
  std::memcpy(&f, &bits, 4);
  return f;
}

double UTIL_GetDouble(const u16* p) {
  // The low half comes first here too, so 1.0 is stored as 0, 0, 0, 0x3FF0.
  const u64 bits = static_cast<u64>(UTIL_GetDword(p)) | static_cast<u64>(UTIL_GetDword(p + 2)) << 32;
  double d;
  std::memcpy(&d, &bits, 8);
  return d;
}

void UTIL_PutDouble(u16* p, double value) {
  u64 bits;
  std::memcpy(&bits, &value, 8);
  UTIL_PutDword(p, static_cast<u32>(bits));
  UTIL_PutDword(p + 2, static_cast<u32>(bits >> 32));
}

// ------------------------------------------------------------------ scaling

u16 UTIL_U16Scale(u16 value, u16 size, u16 max, u16 min, u16 span) {
  if (size != 16 || max == min) return 0;
  // The comparisons are signed in spite of the name: 0x8000 counts as -32768. Values above the
  // maximum are clipped to it, and values below the minimum give 0.
  i16 c = static_cast<i16>(value) < static_cast<i16>(max) ? static_cast<i16>(value) : static_cast<i16>(max);
  if (c < static_cast<i16>(min)) return 0;
  // The difference is taken as unsigned 16-bit, so ranges wider than 32767 work, and the product
  // of two 16-bit numbers fits 32 bits. A value of 50 in 0 to 100 with span 200 gives 100.
  const u32 num = static_cast<u32>(span) * static_cast<u16>(c - min);
  return static_cast<u16>(num / static_cast<u16>(max - min));
}

u16 UTIL_S16Scale(u16 value, u16 size, u16 max, u16 min, u16 span) {
  if (size != 16) return 0;
  const u16 range = static_cast<u16>(max - min);
  if (range == 0) return 0;
  const i32 mn = static_cast<i16>(min), mx = static_cast<i16>(max);
  i32 c = static_cast<i16>(value);
  if (c > mx) c = mx;
  if (c < mn) c = mn;
  const i32 sp = span;
  // A range on one side of zero is measured from its minimum.
  if (mn >= 0) return static_cast<u16>(sp * (c - mn) / static_cast<i32>(range));
  if (mx < 0) return static_cast<u16>(sp * (mn - c) / (mn - mx));
  // A range across zero is measured from zero and may be negative: -50 in -100 to 100 with span
  // 200 gives -50, returned as 0xFFCE, so the caller has to read it as signed.
  return static_cast<u16>(sp * c / (mx - mn));
}

// The reverse of scaling, with positions past the span clipped to it: position 50 of 200 in the
// range -100 to 100 gives -50.
u16 UTIL_U16Unscale(u16 position, u16 size, u16 max, u16 min, u16 span) {
  if (size != 16 || max == min || span == 0) return 0;
  const u16 p = position < span ? position : span;
  const i32 range = static_cast<i16>(max) - static_cast<i16>(min);
  return static_cast<u16>(range * p / static_cast<i32>(span) + static_cast<i16>(min));
}

// Keeps the fraction that the integer scalers drop: 1 in 0 to 3 with span 100 gives about 33.3.
float UTIL_F32Scale(u16 value, u16 size, u16 max, u16 min, float span) {
  if (size != 16) return 0.0f;
  const float range = static_cast<float>(static_cast<i16>(max)) - static_cast<float>(static_cast<i16>(min));
  if (range == 0.0f) return 0.0f;
  i16 c = static_cast<i16>(value) < static_cast<i16>(max) ? static_cast<i16>(value) : static_cast<i16>(max);
  if (c < static_cast<i16>(min)) return 0.0f;
  return static_cast<float>(c - static_cast<i16>(min)) / range * span;
}

// ------------------------------------------------------------------ colours

u16 UTIL_IsBright(u16 colour) {
  // Splits the colour into 5, 6 and 5 bits. Green is compared on its own scale to 63, so it counts
  // as bright at about a third of full strength, and blue is not considered.
  const i32 r = colour >> 11, g = (colour >> 5) & 63;
  return (r > g ? r : g) > 21 ? 1 : 0;
}

i32 UTIL_InvertIntensity(u16 colour) {
  const i32 r = colour >> 11, g = (colour >> 5) & 63, b = colour & 31;
  const i32 m = Max3(r, g, b);
  u16 out;
  if (m < 9) {
    out = UTIL_SILVER;
  } else if (m < 22) {
    // The cap keeps red and blue from spilling into the neighbouring field. Green gets the same
    // limit of 31, though its field reaches 63.
    auto dbl = [](i32 v) { return v * 2 > 31 ? 31 : v * 2; };
    out = static_cast<u16>(dbl(r) << 11 | dbl(g) << 5 | dbl(b));
  } else {
    out = static_cast<u16>((r >> 1) << 11 | (g >> 1) << 5 | (b >> 1));
  }
  return static_cast<i16>(out);
}

// Sorts the colour into near white (0), bright (1), medium (2) or dark (3) and picks the edge
// shades from that. A non-zero mode swaps the two, so that the edge looks pressed in.
u32 UTIL_3DShades(u32 mode, u16 colour, u16* light, u16* dark) {
  const i32 r = colour >> 11, g5 = (colour >> 6) & 31, b = colour & 31;
  i32 cls;
  if (r + g5 + b >= 84) {
    cls = 0;
  } else {
    const i32 m = Max3(r, g5, b);
    cls = m <= 8 ? 3 : (m <= 21 ? 2 : 1);
  }
  // Green was cut to 5 bits above, so doubling it within its 6-bit field takes a factor of 4: 10
  // becomes 40.
  const u16 doubled = static_cast<u16>((r * 2 > 31 ? 31 : r * 2) << 11 | (2 * g5 < 32 ? g5 * 4 : 63) << 5 |
                                       (b * 2 > 31 ? 31 : b * 2));
  // Five-bit green placed unshifted in the six-bit field is already half strength.
  const u16 halved = static_cast<u16>((r >> 1) << 11 | g5 << 5 | (b >> 1));
  // The zeros for classes 1 and 2 are placeholders, replaced by the halved and the doubled colour
  // below.
  static constexpr u16 kFixed[4][2] = {{UTIL_SILVER, UTIL_DARK}, {UTIL_LIGHT, 0}, {0, UTIL_BLACK}, {UTIL_LIGHT, UTIL_DARK}};
  u16 l = kFixed[cls][0], d = kFixed[cls][1];
  if (cls == 1) d = halved;
  if (cls == 2) l = doubled;
  if (mode != 0) {
    const u16 t = l;
    l = d;
    d = t;
  }
  *light = l;
  *dark = d;
  if (mode == 0) return cls == 3 ? 1 : 0;
  return cls == 2 ? 0 : mode;
}

// ------------------------------------------------------------------ drawing

i32 UTIL_ShadeRect(GDI_DC* dc, const GDI_Rect* rect, u16 a, u16 b, i32 inset) {
  // The rectangle's right and bottom lie one past its last pixel, while the lines below use the
  // corner pixels themselves.
  i32 x0 = rect->left, y0 = rect->top, x1 = rect->right - 1, y1 = rect->bottom - 1;
  // Moves in by one pixel to leave the outline that UTIL_Button has just drawn.
  if (inset) {
    ++x0;
    ++y0;
    --x1;
    --y1;
  }
  // The pen is saved because the edges are drawn with it, and it is put back before returning.
  const u16 width = dc->penWidth;
  const i16 style = dc->penStyle, colour = dc->penColor;
  const u8 pattern = dc->linePattern;
  GDI_SetPen(dc, 1, 1, static_cast<i16>(a));
  auto P = [](i32 v) { return static_cast<i16>(v); };
  i32 result = 1;
  // The lines are drawn only when GdiBevel returns zero.
  if (!GdiBevel(dc, x0, y0, x1, y1, static_cast<i16>(a), static_cast<i16>(b))) {
    for (i32 i = 0; i < 3; ++i) {
      GDI_MoveTo(dc, P(x1 - i), P(y0 + i));
      GDI_LineTo(dc, P(x0 + i), P(y0 + i));
      result = GDI_LineTo(dc, P(x0 + i), P(y1 - i));
    }
    dc->penColor = static_cast<i16>(b);
    // Each pass starts one pixel below the matching top line, so the corner pixels on the upper
    // right keep the first colour and the two shades meet on a diagonal.
    for (i32 i = 0; i < 3; ++i) {
      GDI_MoveTo(dc, P(x1 - i), P(y0 + 1 + i));
      GDI_LineTo(dc, P(x1 - i), P(y1 - i));
      result = GDI_LineTo(dc, P(x0 - 1 + i), P(y1 - i));
    }
  }
  dc->penStyle = style;
  dc->penColor = colour;
  dc->penWidth = width;
  dc->linePattern = pattern;
  return result;
}

void UTIL_Button(GDI_DC* dc, const GDI_Rect* rect, u32 mode) {
  GDI_Rectangle(dc, rect->left, rect->top, rect->right, rect->bottom);
  u16 light, dark;
  UTIL_3DShades(mode, static_cast<u16>(dc->fillColor), &light, &dark);
  UTIL_ShadeRect(dc, rect, light, dark, 1);
}

// The last parameter is not used, so a mode given here makes no difference.
i32 UTIL_GradButton(GDI_DC* dc, u16 topBand, u16 bottomBand, const GDI_Rect* rect, u32) {
  return GDI_GradientRect(dc, topBand, bottomBand, rect->left, rect->top, rect->right, rect->bottom);
}

// Draws two frames one pixel apart in the two colours, which gives a grooved look. The order
// counts, since later lines cover earlier ones where they cross. Unlike UTIL_ShadeRect, it leaves
// the pen changed.
void UTIL_3DEtch(GDI_DC* dc, const GDI_Rect* rect, u16 a, u16 b) {
  const i16 l = rect->left, t = rect->top, r = rect->right, btm = rect->bottom;
  auto P = [](i32 v) { return static_cast<i16>(v); };
  GDI_SetPen(dc, 1, 1, static_cast<i16>(b));
  GDI_MoveTo(dc, l, P(btm - 2));
  GDI_LineTo(dc, l, t);
  GDI_LineTo(dc, P(r - 2), t);
  GDI_SetPen(dc, 1, 1, static_cast<i16>(a));
  GDI_MoveTo(dc, P(l + 1), P(btm - 1));
  GDI_LineTo(dc, P(l + 1), P(t + 1));
  GDI_LineTo(dc, P(r - 2), P(t + 1));
  GDI_SetPen(dc, 1, 1, static_cast<i16>(b));
  GDI_MoveTo(dc, P(r - 2), t);
  GDI_LineTo(dc, P(r - 2), P(btm - 2));
  GDI_LineTo(dc, l, P(btm - 2));
  GDI_SetPen(dc, 1, 1, static_cast<i16>(a));
  GDI_MoveTo(dc, P(r - 1), t);
  GDI_LineTo(dc, P(r - 1), P(btm - 1));
  GDI_LineTo(dc, P(l - 1), P(btm - 1));
}

namespace {
void HRun(GDI_DC* dc, i32 y, i32 x1, i32 x2, u16 colour) {
  // Both ends are inclusive. Reversed ends draw nothing, so callers can subtract margins from
  // narrow shapes without testing first.
  if (x2 < x1) return;
  GDI_ScanLine(dc, static_cast<i16>(y), static_cast<i16>(x1), static_cast<i16>(x2), static_cast<i16>(colour));
}
void Dot(GDI_DC* dc, i32 x, i32 y, u16 colour) {
  GDI_SetPixel(dc, static_cast<i16>(x), static_cast<i16>(y), static_cast<i16>(colour));
}
}  // namespace

void UTIL_Bezel(GDI_DC* dc, const GDI_Rect* rect) {
  const i32 x0 = rect->left, x1 = rect->right - 1;
  HRun(dc, rect->top, x0, x1, UTIL_BLACK);
  HRun(dc, rect->bottom - 1, x0, x1, UTIL_BLACK);
  i32 i = 0;
  // Works inwards from both edges at once: a rectangle from 0 to 20 has rows 0 and 19 done above,
  // then pairs 1 and 18 down to 9 and 10. With an odd height the last pair is the same row.
  for (i32 t = rect->top + 1, b = rect->bottom - 2; b >= t; ++t, --b, ++i) {
    if (i < 3) {
      for (i32 y : {t, b}) {
        Dot(dc, x0, y, UTIL_BLACK);
        Dot(dc, x1, y, UTIL_BLACK);
      }
      HRun(dc, t, x0 + 1, x1 - 1, UTIL_LIGHT);
      HRun(dc, b, x0 + 1, x1 - 1, UTIL_DARK);
      // Mitres the corners: on the third pair, two light pixels start the bottom row and two dark
      // ones end the top row.
      if (i >= 1) {
        HRun(dc, b, x0 + 1, x0 + i, UTIL_LIGHT);
        HRun(dc, t, x1 - i, x1 - 1, UTIL_DARK);
      }
      continue;
    }
    for (i32 y : {t, b}) {
      Dot(dc, x0, y, UTIL_BLACK);
      HRun(dc, y, x0 + 1, x0 + 3, UTIL_LIGHT);
      HRun(dc, y, x0 + 4, x1 - 4, UTIL_SILVER);
      HRun(dc, y, x1 - 3, x1 - 1, UTIL_DARK);
      Dot(dc, x1, y, UTIL_BLACK);
    }
  }
}

void UTIL_HexNut(GDI_DC* dc, const GDI_Rect* rect) {
  const i32 w = rect->right - rect->left;
  // The sloping corners take 29 percent of the width on each side: at width 100 the top edge runs
  // from 29 to 70.
  i32 c = w * 29 / 100;
  i32 p = rect->left + c, q = rect->right - 1 - c;
  HRun(dc, rect->top, p, q, UTIL_BLACK);
  HRun(dc, rect->bottom - 1, p, q, UTIL_BLACK);
  i32 i = 0;
  bool mitred = false;
  for (i32 t = rect->top + 1, b = rect->bottom - 2; b >= t; ++t, --b, ++i) {
    const bool slanted = c > 0;
    // One pixel outwards per row gives a 45-degree slope until the full width is reached.
    if (slanted) {
      --p;
      ++q;
      --c;
    }
    for (i32 y : {t, b}) {
      Dot(dc, p, y, UTIL_BLACK);
      Dot(dc, q, y, UTIL_BLACK);
    }
    if (i < 3) {
      HRun(dc, t, p + 1, q - 1, UTIL_LIGHT);
      HRun(dc, b, p + 1, q - 1, UTIL_DARK);
    } else if (slanted && c > 0) {
      // Silver goes first because the edge runs share the pixels at p + 4 and q - 4 with it and
      // must end up on top.
      HRun(dc, t, p + 4, q - 4, UTIL_SILVER);
      HRun(dc, b, p + 4, q - 4, UTIL_SILVER);
      HRun(dc, t, p + 1, p + 4, UTIL_LIGHT);
      HRun(dc, t, q - 4, q - 1, UTIL_LIGHT);
      HRun(dc, b, p + 1, p + 4, UTIL_DARK);
      HRun(dc, b, q - 4, q - 1, UTIL_DARK);
    } else if (!mitred) {
      // The first pair with upright sides is drawn once with mixed shades, to join the slope's
      // edges to the sides below.
      mitred = true;
      HRun(dc, t, p + 4, q - 4, UTIL_SILVER);
      HRun(dc, b, p + 4, q - 4, UTIL_SILVER);
      HRun(dc, t, p + 1, p + 4, UTIL_LIGHT);
      HRun(dc, t, q - 3, q - 1, UTIL_DARK);
      HRun(dc, t, q - 4, q - 3, UTIL_LIGHT);
      HRun(dc, b, p + 1, p + 3, UTIL_LIGHT);
      HRun(dc, b, q - 4, q - 1, UTIL_DARK);
      HRun(dc, b, p + 3, p + 4, UTIL_DARK);
    } else {
      for (i32 y : {t, b}) {
        HRun(dc, y, p + 4, q - 4, UTIL_SILVER);
        HRun(dc, y, p + 1, p + 3, UTIL_LIGHT);
        HRun(dc, y, q - 3, q - 1, UTIL_DARK);
      }
    }
  }
}

void UTIL_RoundButton(GDI_DC* dc, const GDI_Rect* rect, u32 mode) {
  const GDI_Rect clip = dc->clip;
  const i16 fill = dc->fillColor;
  const i16 l = rect->left, t = rect->top, r = rect->right, b = rect->bottom;
  GDI_SetPen(dc, 1, 1, 0);
  GDI_Ellipse(dc, l, t, r, b);
  // The two squares are 70 percent of the width, so they overlap in the middle: 70 pixels at width
  // 100.
  const i32 k = (r - l) * 7 / 10;
  // Squares as inclusive rectangles for the clip.
  auto meet = [&](i32 x0, i32 y0, i32 x1, i32 y1, GDI_Rect* out) {
    // Clip rectangles include their last pixel, hence the minus one. The result is false when the
    // square is empty or lies outside the caller's clip.
    const GDI_Rect sq = {static_cast<i16>(x0), static_cast<i16>(y0), static_cast<i16>(x1 - 1), static_cast<i16>(y1 - 1)};
    return GDI_IntersectRect(out, &sq, &clip) != 0 && x1 > x0 && y1 > y0;
  };
  GDI_Rect part;
  if (meet(l, t, l + k, t + k, &part)) {
    // Within the upper left square the ellipse is painted in the light shade and then covered by
    // one in the fill colour, set 3 pixels down and right, which leaves a light crescent.
    dc->clip = part;
    u16 light, dark;
    UTIL_3DShades(mode, static_cast<u16>(fill), &light, &dark);
    dc->fillColor = static_cast<i16>(light);
    GDI_SetPen(dc, 1, 1, 0);
    GDI_Ellipse(dc, l, t, r, b);
    dc->fillColor = fill;
    GDI_SetPen(dc, 0, 1, 0);
    GDI_Ellipse(dc, static_cast<i16>(l + 3), static_cast<i16>(t + 3), static_cast<i16>(r + 4), static_cast<i16>(b + 4));
  }
  if (meet(r - k, b - k, r, b, &part)) {
    dc->clip = clip;
    GDI_SetPen(dc, 1, 1, 0);
    // A fill of -1 draws the outline alone; a real fill would cover the crescent.
    dc->fillColor = -1;
    GDI_Ellipse(dc, l, t, r, b);
  }
  // Puts back the caller's fill and clip, both of which were changed above; the pen is left as
  // last set.
  dc->fillColor = fill;
  dc->clip = clip;
}
