// Graphics device interface: device contexts, drawing state, shapes and text.
#pragma once
#include "core/types.h"

struct GDI_DC;

// Left, top, right, bottom. Rectangles handed to drawing operations have
// exclusive right/bottom; the clip and extent stored in a context inclusive ones.
struct GDI_Rect {
  i16 left, top, right, bottom;
};

// Device-independent bitmap record.
struct DIB {
  u16 width;
  u16 height;
  u16 colOffset;    // added to the source x of every draw
  u16 bytesPerRow;  // of the uncompressed pixel data
  u32 dataLen;      // compressed bytes (1..4) or bytes to copy (0)
  u8 compression;   // 0 none, 1 zero-escape RLE, 2 byte RLE, 3 word RLE, 4 JPEG
  u8 bpp;           // 1, 4, 8 or 16
  i16 fgColor;      // set bits of 1-bit forms
  i16 bgColor;      // clear bits of 1-bit forms; -1 transparent
  u16 spare[2];
  u16 transColor;   // 0xFFDF stands for 0xFFFF
  u16 flags;        // bit 0: transparency on (driver clips per pixel)
  u16 spare2;
  const u8* data;
};

// A font record is a byte image (built-in or downloaded): little-endian u32
// fields at fixed offsets, glyph data from offset 112.
struct GDI_Font {
  u8 bytes[112];
};
static_assert(sizeof(GDI_Font) == 112);
enum : u32 {
  FNT_ASCENT = 64,
  FNT_DESCENT = 68,
  FNT_INT_LEAD = 72,
  FNT_EXT_LEAD = 76,
  FNT_MAX_WIDTH = 80,
  FNT_AVG_WIDTH = 84,
  FNT_FIRST = 96,
  FNT_LAST = 100,
  FNT_DEFAULT = 104,
  FNT_ROW_BYTES = 108,
  FNT_GLYPHS = 112,
};

using GDI_TextCallBk = void (*)(i32 code, DIB* dib, u32 arg);
using GDI_RopFn = void (*)();

struct GDI_DCDriver {
  i32 (*Init)(GDI_DC* dc);
  i16 (*Ioctl)(GDI_DC* dc, i32 code, i32 value);
  i16 (*SetPixel)(GDI_DC* dc, i16 x, i16 y, i16 colour);
  i16 (*GetPixel)(GDI_DC* dc, i16 x, i16 y);
  void (*ScanLine)(GDI_DC* dc, i16 x, i16 y, i16 length, i16 colour);
  void (*CreateDIB)(GDI_DC* dc, i16 x, i16 y, i16 width, i16 height, DIB* dib);
  i32 (*WriteDIB)(GDI_DC* dc, i16 x, i16 y, i16 width, i16 height, i16 sx, i16 sy, const DIB* dib);
  void (*Close)(GDI_DC* dc);
};

struct GDI_DC {
  GDI_Rect extent;  // inclusive
  GDI_Rect clip;    // inclusive, inside the extent
  u16 bpp;
  i16 penColor;
  u16 penWidth;
  i16 penStyle;    // 0 none, 1 solid, 2 dotted, 3 dashed, 4 masked
  u8 linePattern;
  u8 patternBit;
  i16 fillColor;   // -1 no fill
  u16 textColor;
  i16 textAlign;
  GDI_TextCallBk textCallBk;
  u32 textCallBkArg;
  const GDI_Font* font;
  u8 gradMode;
  u16 endColor;
  i16 curX, curY;
  i16 shape[12];  // pen bands, centres (see the shape set-up)
  GDI_DCDriver drv;
  u32* page;
  u16 layer;  // 0 display, 1..5 layers, 255 memory
  u16 ropCode;
  GDI_RopFn rop;
};

// Shape work-area slots.
enum {
  SH_BS_LEFT, SH_BS_TOP, SH_BE_RIGHT, SH_BE_BOTTOM, SH_BE_LEFT, SH_BE_TOP, SH_BS_RIGHT, SH_BS_BOTTOM,
  SH_CX, SH_CY, SH_CX2, SH_CY2,
};

constexpr i16 GDI_NOFILL = -1;

// Context management.
i32 GDI_Init();
GDI_DC* GDI_GetDisplayDC();
GDI_DC* GDI_CreateDC(i32 kind, i32 layer);
GDI_DC* GDI_CreateCompDC(GDI_DC* source);
void GDI_DeleteDC(GDI_DC* dc);
i32 GDI_Close();

// Rectangles.
void GDI_SetRect(GDI_Rect* r, i16 left, i16 top, i16 right, i16 bottom);
void GDI_NormalizeRect(GDI_Rect* r);
void GDI_InflateRect(GDI_Rect* r, i16 dx, i16 dy);
void GDI_DeflateRect(GDI_Rect* r, i16 dx, i16 dy);
i32 GDI_IntersectRect(GDI_Rect* out, const GDI_Rect* a, const GDI_Rect* b);
void GDI_UnionRect(GDI_Rect* out, const GDI_Rect* a, const GDI_Rect* b);
i32 GDI_PtInRect(const GDI_Rect* r, i16 x, i16 y);

// State.
void GDI_SetPen(GDI_DC* dc, i16 style, u16 width, i16 colour);
i16 GDI_SetFillColor(GDI_DC* dc, i16 colour);
i16 GDI_SetTextColor(GDI_DC* dc, i16 colour);
i16 GDI_SetEndColor(GDI_DC* dc, i16 colour);
void GDI_SetGradient(GDI_DC* dc, u8 mode);
i16 GDI_SetROP(GDI_DC* dc, i16 code);
i32 GDI_SetClipRect(GDI_DC* dc, const GDI_Rect* rect, GDI_Rect* saved);
i32 GDI_MoveTo(GDI_DC* dc, i16 x, i16 y);

// Pixels.
i16 GDI_SetPixel(GDI_DC* dc, i16 x, i16 y, i16 colour);
i16 GDI_GetPixel(GDI_DC* dc, i16 x, i16 y);

// Lines and shapes (exclusive right/bottom).
i32 GDI_ScanLine(GDI_DC* dc, i16 y, i16 x1, i16 x2, i16 colour);
i32 ScanVLine(GDI_DC* dc, i16 x, i16 y1, i16 y2, i16 colour);
i32 GDI_LineTo(GDI_DC* dc, i16 x, i16 y);
i32 GDI_Rectangle(GDI_DC* dc, i16 l, i16 t, i16 r, i16 b);
i32 GDI_RoundRect(GDI_DC* dc, i16 l, i16 t, i16 r, i16 b, i16 cw, i16 ch);
i32 GDI_Ellipse(GDI_DC* dc, i16 l, i16 t, i16 r, i16 b);
i32 GDI_Arc(GDI_DC* dc, i16 l, i16 t, i16 r, i16 b, i16 x1, i16 y1, i16 x2, i16 y2);
i32 GDI_Pie(GDI_DC* dc, i16 l, i16 t, i16 r, i16 b, i16 x1, i16 y1, i16 x2, i16 y2);
i32 GDI_PieNS(GDI_DC* dc, i16 l, i16 t, i16 r, i16 b, i16 x1, i16 y1, i16 x2, i16 y2);
i32 GDI_Chord(GDI_DC* dc, i16 l, i16 t, i16 r, i16 b, i16 x1, i16 y1, i16 x2, i16 y2);
i32 GDI_Polygon(GDI_DC* dc, const i16* points, i32 n);
i32 GDI_FillPolygon(GDI_DC* dc, const i16* points, i32 n);

// Gradient fills: start colour = fill colour, second colour = end colour,
// mode = gradient mode (0 solid, 1 edges to centre, 2 top to bottom, 3 banded).
i32 GDI_GradientRect(GDI_DC* dc, u16 topBand, u16 bottomBand, i16 l, i16 t, i16 r, i16 b);
i32 GDI_GradRoundRect(GDI_DC* dc, u16 topBand, u16 bottomBand, i16 l, i16 t, i16 r, i16 b, i16 cw, i16 ch);
i32 GDI_GradEllipse(GDI_DC* dc, u16 topBand, u16 bottomBand, i16 l, i16 t, i16 r, i16 b);
i32 GDI_Grad3DRoundRect(GDI_DC* dc, i16 insetX, i16 insetY, i16 l, i16 t, i16 r, i16 b, i16 cw, i16 ch);
i32 GDI_MetallicEllipse(GDI_DC* dc, i16 l, i16 t, i16 r, i16 b);
i32 GDI_WriteDIB(GDI_DC* dc, i16 x, i16 y, i16 width, i16 height, const DIB* dib, i16 sx, i16 sy);
i32 GDI_BitBlt(GDI_DC* dc, i16 x, i16 y, i16 width, i16 height, GDI_DC* src, i16 sx, i16 sy);
i32 GDI_RotateC2DIB(GDI_DC* dc, const DIB* dib, i16 x, i16 y, i32 direction);

// Fonts and text.
i32 GDI_SelectFont(GDI_DC* dc, i32 number, i32* width, i32* height);
const u8* GDI_GetFontChar(const GDI_Font* font, u32 code, i32* width);
i32 GDI_GetTextMetrics(GDI_DC* dc, u16 out[7]);
i16 GDI_SetTextAlign(GDI_DC* dc, i16 mode);
GDI_DC* GDI_SetTextCallBk(GDI_DC* dc, GDI_TextCallBk fn, u32 arg);
u32 UnicodeTranslateCompressedCharacter(u32 code);
i32 GDI_IsCombiningCharacter(u32 code);
void GDI_ByteTextExtent(GDI_DC* dc, const char* text, i32* width, i32* height);
void GDI_GetTextExtent(GDI_DC* dc, const char* text, i32* width, i32* height);
void GDI_GetTextnWidth(GDI_DC* dc, const char* text, i32* width, i32 n);
void GDI_WordTextExtent(GDI_DC* dc, const u16* text, i32* width, i32* height);
i32 GDI_ByteTextOut(GDI_DC* dc, i16 x, i16 y, const char* text);
i32 GDI_WordTextOut(GDI_DC* dc, i16 x, i16 y, const u16* text);
i32 GDI_TextOut(GDI_DC* dc, i16 x, i16 y, const void* text);
i32 GDI_RectByteTextOut(GDI_DC* dc, i32 flags, const GDI_Rect* rect, const char* text);
i32 GDI_RectWordTextOut(GDI_DC* dc, i32 flags, const GDI_Rect* rect, const u16* text);
i32 GDI_RectTextOut(GDI_DC* dc, i32 flags, const GDI_Rect* rect, const void* text);

// Built-in fonts (generated from Debian bitmap fonts at build time).
const GDI_Font* GDI_BuiltinFont(i32 number);

extern u16 scr_wdt;
extern u16 scr_hgt;
