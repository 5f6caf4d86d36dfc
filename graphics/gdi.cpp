// Device contexts and drawing state, pixels, lines and shapes.
#include "graphics/gdi.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "graphics/vdr.h"

namespace {

GDI_DC g_display = [] {
  GDI_DC dc {};
  dc.bpp = 16;
  dc.penColor = 0;
  dc.penWidth = 1;
  dc.penStyle = 1;
  dc.linePattern = 0xFF;
  dc.patternBit = 0x80;
  dc.fillColor = static_cast<i16>(0xFFDF);
  dc.endColor = 0xFFDF;
  dc.ropCode = 4;
  return dc;
}();
GDI_DC g_layers[5];
GDI_DC g_memory;

constexpr GDI_DCDriver kDriver = {VDR_Init,  VDR_Ioctl,     VDR_SetPixel, VDR_GetPixel,
                                  VDR_ScanLine, VDR_CreateDIB, VDR_WriteDIB, VDR_Close};

inline i32 Min(i32 a, i32 b) { return a < b ? a : b; }
inline i32 Max(i32 a, i32 b) { return a > b ? a : b; }

u8 PatternFor(i16 style) {
  switch (style) {
    case 2: return 0xAA;
    case 3: return 0xC7;
    case 4: return 0xAA;
    default: return 0xFF;
  }
}

bool Drawable(const GDI_DC* dc) { return dc && dc->page && dc->rop; }

// One pixel of a thin patterned outline.
void PatternPixel(GDI_DC* dc, i32 x, i32 y) {
  const bool ink = dc->linePattern & dc->patternBit;
  if (ink)
    GDI_SetPixel(dc, static_cast<i16>(x), static_cast<i16>(y), dc->penColor);
  else if (dc->fillColor != -1)
    GDI_SetPixel(dc, static_cast<i16>(x), static_cast<i16>(y), dc->fillColor);
  dc->patternBit = dc->patternBit == 0x01 ? 0x80 : static_cast<u8>(dc->patternBit >> 1);
}

// What a shape's runs read of their context, taken once for the shape: the
// runs' 16-bit pixel stores could alias the context's 16-bit fields, which
// every run would otherwise read again. page is set where runs are stored
// straight into it (drawable, copy operation, no masked pen).
struct RunState {
  GDI_DC* dc;
  u16* page;
  i32 stride;
  i32 left, top, right, bottom;
};

RunState RunStateOf(GDI_DC* dc) {
  RunState s {dc, nullptr, scr_wdt, dc->clip.left, dc->clip.top, dc->clip.right, dc->clip.bottom};
  if (Drawable(dc) && dc->rop == VDR_CopyRop && dc->penStyle != 4) s.page = reinterpret_cast<u16*>(dc->page);
  return s;
}

// A run not stored straight into the page: another raster operation or a
// masked pen, through the driver.
__attribute__((noinline)) void DriverRun(GDI_DC* dc, i32 y, i32 x1, i32 x2, i16 colour) {
  if (x2 < x1 || !Drawable(dc) || y < dc->clip.top || y > dc->clip.bottom) return;
  x1 = Max(x1, dc->clip.left);
  x2 = Min(x2, dc->clip.right);
  if (x1 > x2) return;
  if (dc->penStyle == 4) {
    for (i32 x = x1; x <= x2; ++x) dc->drv.SetPixel(dc, static_cast<i16>(x), static_cast<i16>(y), colour);
    return;
  }
  dc->drv.ScanLine(dc, static_cast<i16>(x1), static_cast<i16>(y), static_cast<i16>(x2 - x1 + 1), colour);
}

// A run as GDI_ScanLine draws it, without the call: shapes draw thousands a
// paint, most a few pixels long, and short ones under the copy operation are
// stored here. The clip lies inside 16-bit coordinates, so clipping covers their range.
__attribute__((always_inline)) inline void Run(const RunState& s, i32 y, i32 x1, i32 x2, i16 colour) {
  if (!s.page) {
    DriverRun(s.dc, y, x1, x2, colour);
    return;
  }
  if (x2 < x1 || y < s.top || y > s.bottom) return;
  x1 = Max(x1, s.left);
  x2 = Min(x2, s.right);
  if (x1 > x2) return;
  if (x2 - x1 < static_cast<i32>(VDR_SHORT_RUN))
    VDR_ShortRun(s.page + y * s.stride + x1, static_cast<u32>(x2 - x1 + 1), static_cast<u16>(colour));
  else
    VDR_CopyRun(s.page + y * s.stride + x1, static_cast<u32>(x2 - x1 + 1), static_cast<u16>(colour));
}

__attribute__((always_inline)) inline void Run(GDI_DC* dc, i32 y, i32 x1, i32 x2, i16 colour) {
  Run(RunStateOf(dc), y, x1, x2, colour);
}

// Rows y1..y2 of runs x1..x2 in one colour, as Run draws them one by one:
// clipped once and filled as a block (masked pens keep their pixel test).
void FillBlock(GDI_DC* dc, i32 x1, i32 y1, i32 x2, i32 y2, i16 colour) {
  if (x2 < x1 || y2 < y1 || !Drawable(dc)) return;
  if (dc->penStyle == 4) {
    for (i32 y = y1; y <= y2; ++y) Run(dc, y, x1, x2, colour);
    return;
  }
  const i32 l = Max(x1, dc->clip.left), r = Min(x2, dc->clip.right);
  const i32 t = Max(y1, dc->clip.top), b = Min(y2, dc->clip.bottom);
  if (l > r || t > b) return;
  VDR_FillRect(dc, static_cast<i16>(l), static_cast<i16>(t), static_cast<i16>(r - l + 1), static_cast<i16>(b - t + 1), colour);
}

// The pattern bit after n more pixels of a thin outline. From any start it is
// a single bit (or 0) after 8 steps, and then repeats every 8.
u8 PatternBitAfter(u8 bit, i64 n) {
  if (n >= 16) n = 8 + n % 8;
  // A single bit (the usual case) rotates right by one a pixel.
  if ((bit & (bit - 1)) == 0) {
    const u32 r = static_cast<u32>(n % 8);
    return static_cast<u8>(((bit >> r) | (bit << (8 - r))) & 0xFF);
  }
  for (; n > 0; --n) bit = bit == 0x01 ? 0x80 : static_cast<u8>(bit >> 1);
  return bit;
}

// --- rays ----------------------------------------------------------------

// Step tables cover any line of 16-bit coordinates (a y length up to 65535).
constexpr i32 kRayRows = 65536 + 2;

struct Ray {
  u16 quadrant;
  i32 xlen, ylen;
  i32 steps[kRayRows];  // first x offset of each row; steps[ylen + 1] = xlen + 1
};
Ray g_ray[3];

u16 Quadrant(i32 dx, i32 dy) {
  if (dx >= 0 && dy < 0) return 0;
  if (dx > 0 && dy >= 0) return 1;
  if (dx <= 0 && dy > 0) return 2;
  return 3;
}

void BuildRay(Ray* ray, i32 dx, i32 dy, bool whole) {
  ray->quadrant = Quadrant(dx, dy);
  i32 xl = std::abs(dx), yl = std::abs(dy);
  if (whole) {
    if (xl >= yl) {
      xl = Max(xl - 1, 0);
      if (yl > xl) yl = xl;
    } else {
      yl = Max(yl - 1, 0);
      if (xl > yl) xl = yl;
    }
  }
  ray->xlen = xl;
  ray->ylen = yl;
  if (yl == 0) {
    ray->steps[0] = 0;
    ray->steps[1] = xl + 1;
    return;
  }
  if (xl == 0) {
    std::memset(ray->steps, 0, sizeof(i32) * (static_cast<size_t>(yl) + 1));
  } else if (yl >= xl) {
    // steps[k] = (k * xl + yl / 2) / yl, kept as quotient and remainder.
    i32 q = 0, rem = yl / 2;
    for (i32 k = 0; k <= yl; ++k) {
      ray->steps[k] = q;
      rem += xl;
      if (rem >= yl) {
        rem -= yl;
        ++q;
      }
    }
  } else {
    // x-major: row of each x is (x * yl + xl / 2) / xl; record where rows start.
    i32 row = 0, rem = xl / 2;
    ray->steps[0] = 0;
    for (i32 x = 1; x <= xl; ++x) {
      rem += yl;
      if (rem >= xl) {
        rem -= xl;
        ray->steps[++row] = x;
      }
    }
  }
  ray->steps[yl + 1] = xl + 1;
}

// Pixel extent of ray row k: [first, last] x offsets.
inline void RowExtent(const Ray& ray, i32 k, i32* first, i32* last) {
  *first = ray.steps[k];
  *last = Max(ray.steps[k], ray.steps[k + 1] - 1);
  if (*last > ray.xlen) *last = ray.xlen;
}

inline i32 XDir(u16 q) { return (q == 0 || q == 1) ? 1 : -1; }
inline i32 YDir(u16 q) { return (q == 1 || q == 2) ? 1 : -1; }

// Half-widths of an ellipse per row offset: t[0] = a, t[1..b], t[b+1] = 0.
constexpr i32 kEllRows = 480 + 2;
struct EllTable {
  i32 a, b;
  i32 t[kEllRows];
};
EllTable g_outer, g_inner, g_pen;

// Tables of the small ellipses (corners, knobs, pens, dials) are kept once
// worked out: a page draws the same few on every paint.
constexpr i32 kEllCacheRows = 96, kEllCacheSlots = 61;  // a prime: circles (a == b) spread over every slot
struct EllCached {
  i32 a = -1, b = -1;
  i32 t[kEllCacheRows + 2];
};
EllCached g_ellCache[kEllCacheSlots];

bool BuildEllipse(EllTable* e, i32 a, i32 b) {
  e->a = a;
  e->b = b;
  if (a < 0 || b < 0 || b >= 480) return false;
  EllCached* c = nullptr;
  if (b < kEllCacheRows) {
    c = &g_ellCache[static_cast<u32>(a * 37 + b * 101) % kEllCacheSlots];
    if (c->a == a && c->b == b) {
      std::memcpy(e->t, c->t, sizeof(i32) * static_cast<size_t>(b + 2));
      return true;
    }
  }
  e->t[0] = a;
  for (i32 k = 1; k <= b; ++k) {
    const double yy = (k - 0.5) / b;
    const double v = a * std::sqrt(1.0 - yy * yy);
    e->t[k] = static_cast<i32>(v + 0.5);
  }
  e->t[b + 1] = 0;
  if (c) {
    c->a = a;
    c->b = b;
    std::memcpy(c->t, e->t, sizeof(i32) * static_cast<size_t>(b + 2));
  }
  return true;
}

void DrawPoint(GDI_DC* dc, i32 x, i32 y, const EllTable* table) {
  const i32 w = dc->penWidth;
  const i32 even = (w % 2 == 0) ? 1 : 0;
  if (table) {
    const i32 r = table->b;
    for (i32 k = 0; k <= r; ++k) {
      Run(dc, y - k, x - table->t[k], x + table->t[k] + even, dc->penColor);
      Run(dc, y + k + even, x - table->t[k], x + table->t[k] + even, dc->penColor);
    }
  } else {
    const i32 r = (w - 1) / 2;
    for (i32 yy = y - r; yy <= y + r + even; ++yy) Run(dc, yy, x - r, x + r + even, dc->penColor);
  }
}

void DrawRay(GDI_DC* dc, i32 x0, i32 y0, const Ray& ray) {
  const i32 xd = XDir(ray.quadrant), yd = YDir(ray.quadrant);
  const i32 w = dc->penWidth;
  if (w <= 1) {
    if (ray.ylen == 0 && dc->linePattern == 0xFF && dc->penStyle != 4) {
      const i32 x1 = x0 + xd * ray.xlen;
      Run(dc, y0, Min(x0, x1), Max(x0, x1), dc->penColor);
      return;
    }
    if (dc->linePattern == 0xFF && dc->patternBit != 0 && dc->penStyle != 4) {
      // Solid: every pixel is ink, so each row's pixels are one run (a
      // vertical line one block); the pattern bit moves on as pixel by pixel.
      i64 n = 0;
      if (ray.xlen == 0) {
        const i32 y1 = y0 + yd * ray.ylen;
        FillBlock(dc, x0, Min(y0, y1), x0, Max(y0, y1), dc->penColor);
        n = ray.ylen + 1;
      } else {
        const RunState rs = RunStateOf(dc);
        const i16 colour = dc->penColor;
        for (i32 k = 0; k <= ray.ylen; ++k) {
          i32 f, l;
          RowExtent(ray, k, &f, &l);
          if (l < f) continue;
          const i32 a = x0 + xd * f, b = x0 + xd * l;
          Run(rs, y0 + yd * k, Min(a, b), Max(a, b), colour);
          n += l - f + 1;
        }
      }
      dc->patternBit = PatternBitAfter(dc->patternBit, n);
      return;
    }
    for (i32 k = 0; k <= ray.ylen; ++k) {
      i32 f, l;
      RowExtent(ray, k, &f, &l);
      for (i32 x = f; x <= l; ++x) PatternPixel(dc, x0 + xd * x, y0 + yd * k);
    }
    return;
  }
  const i32 r = (w - 1) / 2;
  const i32 even = (w % 2 == 0) ? 1 : 0;
  i32 xo = r, yo = r;
  const bool round = w >= 6 && BuildEllipse(&g_pen, r, r);
  if (round) {
    if (ray.ylen == 0) {
      xo = 0;
      yo = r;
    } else if (ray.xlen == 0) {
      xo = r;
      yo = 0;
    } else {
      i32 k = 0;
      while (k < r && k <= ray.ylen && g_pen.t[k] > ray.steps[k]) ++k;
      xo = k;
      yo = g_pen.t[k];
    }
  }
  const i32 rows = ray.ylen + 2 * yo + 1 + even;
  const RunState rs = RunStateOf(dc);
  const i16 colour = dc->penColor;
  for (i32 i = 0; i < rows; ++i) {
    const i32 k0 = Max(i - 2 * yo - even, 0), k1 = Min(i, ray.ylen);
    if (k0 > k1) continue;
    i32 f0, l0, f1, l1;
    RowExtent(ray, k0, &f0, &l0);
    RowExtent(ray, k1, &f1, &l1);
    const i32 lo = Min(f0, f1) - xo, hi = Max(l0, l1) + xo + even;
    const i32 y = y0 + yd * (i - yo);
    if (xd > 0)
      Run(rs, y, x0 + lo, x0 + hi, colour);
    else
      Run(rs, y, x0 - hi, x0 - lo, colour);
  }
  if (round) {
    DrawPoint(dc, x0, y0, &g_pen);
    DrawPoint(dc, x0 + xd * ray.xlen, y0 + yd * ray.ylen, &g_pen);
  }
}

// A line of any slope through the ray's steps; out of line, so that the
// straight lines below need no frame for it.
__attribute__((noinline)) void DrawSlantedRay(GDI_DC* dc, i32 x1, i32 y1, i32 x2, i32 y2, Ray* ray, bool whole) {
  BuildRay(ray, x2 - x1, y2 - y1, whole);
  DrawRay(dc, x1, y1, *ray);
}

bool DrawLineRay(GDI_DC* dc, i32 x1, i32 y1, i32 x2, i32 y2, Ray* ray, bool whole) {
  if (x1 == x2 && y1 == y2 && whole) return false;
  if (x1 == x2 && dc->penWidth <= 1 && dc->linePattern == 0xFF && dc->patternBit != 0 && dc->penStyle != 4) {
    // A thin solid vertical line (bevels, frames) is one block, as DrawRay
    // draws it, without the ray's steps.
    const i32 ylen = whole ? Max(std::abs(y2 - y1) - 1, 0) : std::abs(y2 - y1);
    if (ylen > 0) {
      const i32 yEnd = y1 + (y2 > y1 ? ylen : -ylen);
      FillBlock(dc, x1, Min(y1, yEnd), x1, Max(y1, yEnd), dc->penColor);
      dc->patternBit = PatternBitAfter(dc->patternBit, ylen + 1);
      return true;
    }
  }
  if (y1 == y2 && dc->penStyle != 4 && (dc->penWidth > 1 ? dc->penWidth < 6 : dc->linePattern == 0xFF)) {
    // A horizontal line (polygon fills, bevels) as DrawRay draws it, without
    // the ray's steps: one run, or under a square pen its rows as one block
    // (the extra row of an even width below a line drawn rightwards, above
    // one drawn leftwards).
    const i32 xl = whole ? Max(std::abs(x2 - x1) - 1, 0) : std::abs(x2 - x1);
    const bool right = x2 > x1;
    const i32 xe = right ? x1 + xl : x1 - xl;
    const i32 w = dc->penWidth;
    if (w <= 1) {
      Run(dc, y1, Min(x1, xe), Max(x1, xe), dc->penColor);
      return true;
    }
    const i32 r = (w - 1) / 2, even = w % 2 == 0 ? 1 : 0;
    const i32 lo = Min(x1, xe) - r - (right ? 0 : even), hi = Max(x1, xe) + r + (right ? even : 0);
    FillBlock(dc, lo, right ? y1 - r : y1 - r - even, hi, right ? y1 + r + even : y1 + r, dc->penColor);
    return true;
  }
  DrawSlantedRay(dc, x1, y1, x2, y2, ray, whole);
  return true;
}

// Pen bands and centres for the shape rectangle (inclusive).
void ShapeSetup(GDI_DC* dc, i32 l, i32 t, i32 r, i32 b) {
  i32 half = 0, full = 0;
  if (dc->penStyle != 0 && dc->penWidth > 0) {
    half = (dc->penWidth - 1) / 2;
    full = dc->penWidth - 1;
  }
  i16* s = dc->shape;
  s[SH_BS_LEFT] = static_cast<i16>(l + half - full);
  s[SH_BS_TOP] = static_cast<i16>(t + half - full);
  s[SH_BS_RIGHT] = static_cast<i16>(r + half - full);
  s[SH_BS_BOTTOM] = static_cast<i16>(b + half - full);
  s[SH_BE_LEFT] = static_cast<i16>(l + half);
  s[SH_BE_TOP] = static_cast<i16>(t + half);
  s[SH_BE_RIGHT] = static_cast<i16>(r + half);
  s[SH_BE_BOTTOM] = static_cast<i16>(b + half);
  const i32 wd = s[SH_BE_RIGHT] - s[SH_BS_LEFT], ht = s[SH_BE_BOTTOM] - s[SH_BS_TOP];
  s[SH_CX] = static_cast<i16>((s[SH_BE_RIGHT] + s[SH_BS_LEFT]) / 2);
  s[SH_CY] = static_cast<i16>((s[SH_BE_BOTTOM] + s[SH_BS_TOP]) / 2);
  s[SH_CX2] = static_cast<i16>(s[SH_CX] + (wd & 1));
  s[SH_CY2] = static_cast<i16>(s[SH_CY] + (ht & 1));
}

bool HasPen(const GDI_DC* dc) { return dc->penStyle != 0 && dc->penWidth > 0; }

}  // namespace

// Shared with the gradient fills (gdi_shape.h).
void GdiShapeSetup(GDI_DC* dc, i32 l, i32 t, i32 r, i32 b) { ShapeSetup(dc, l, t, r, b); }
bool GdiEllipseTable(i32 which, i32 a, i32 b, const i32** table) {
  EllTable* e = which ? &g_inner : &g_outer;
  if (!BuildEllipse(e, a, b)) return false;
  *table = e->t;
  return true;
}
void GdiRun(GDI_DC* dc, i32 y, i32 x1, i32 x2, i16 colour) { Run(dc, y, x1, x2, colour); }
bool GdiDrawable(const GDI_DC* dc) { return Drawable(dc); }

bool GdiBevel(GDI_DC* dc, i32 x0, i32 y0, i32 x1, i32 y1, i16 light, i16 dark) {
  // Lines of two pixels and more each way, all in 16-bit coordinates: each
  // line takes DrawLineRay's run or block path, with the same pixels.
  if (!Drawable(dc) || x1 - x0 < 6 || y1 - y0 < 7) return false;
  if (x0 < -32000 || y0 < -32000 || x1 > 32000 || y1 > 32000) return false;
  const RunState rs = RunStateOf(dc);
  for (i32 i = 0; i < 3; ++i) {
    Run(rs, y0 + i, x0 + i + 1, x1 - i, light);  // leftwards from x1 - i, x0 + i left out
    FillBlock(dc, x0 + i, y0 + i, x0 + i, y1 - i - 1, light);  // downwards, y1 - i left out
  }
  for (i32 i = 0; i < 3; ++i) {
    FillBlock(dc, x1 - i, y0 + 1 + i, x1 - i, y1 - i - 1, dark);
    Run(rs, y1 - i, x0 + i, x1 - i, dark);  // leftwards to x0 - 1 + i, left out
  }
  // Where the last line leaves the pen: at its end, the pattern moved on
  // over the last vertical line (a horizontal one leaves it).
  dc->curX = static_cast<i16>(x0 + 1);
  dc->curY = static_cast<i16>(y1 - 2);
  dc->patternBit = PatternBitAfter(0x80, y1 - y0 - 5);
  return true;
}

namespace {

// Ellipse or rounded shape around two centres: (cx, cy) upper-left,
// (cx2, cy2) lower-right corner centres, radii from the outer table.
void DrawRound(GDI_DC* dc, i32 cx, i32 cy, i32 cx2, i32 cy2, i32 a, i32 b) {
  BuildEllipse(&g_outer, a, b);
  const RunState rs = RunStateOf(dc);
  const i16 penColor = dc->penColor, fillColor = dc->fillColor;
  const bool pen = HasPen(dc);
  const i32 w = dc->penWidth;
  const bool wide = pen && w > 1;
  const bool penDiffers = pen && dc->penColor != dc->fillColor;
  bool haveInner = false;
  if (wide && penDiffers) haveInner = BuildEllipse(&g_inner, Max(a - (w - 1), -1), Max(b - (w - 1), -1)) && a - (w - 1) >= 0 && b - (w - 1) >= 0;

  // Fill: inside the inner table under a wide pen of another colour, inside
  // the thin outline, or the whole outer shape.
  if (dc->fillColor != -1) {
    const bool thinPen = pen && !wide && penDiffers;
    const EllTable& e = haveInner ? g_inner : g_outer;
    auto half = [&](i32 k) {
      if (!thinPen) return e.t[k];
      if (k >= e.b) return -1;
      return Min(e.t[k], e.t[k + 1] + 1) - 1;
    };
    for (i32 k = 0; k <= e.b; ++k) {
      const i32 hw = half(k);
      if (hw < 0 && !(cx2 > cx + 1 && !thinPen)) continue;
      const i32 x1 = cx - hw, x2 = cx2 + hw;
      Run(rs, cy - k, x1, x2, fillColor);
      if (cy2 + k != cy - k) Run(rs, cy2 + k, x1, x2, fillColor);
    }
    FillBlock(dc, cx - half(0), cy + 1, cx2 + half(0), cy2 - 1, dc->fillColor);
  }
  if (!pen) return;
  if (dc->fillColor != -1 && !penDiffers) return;

  if (!wide && dc->linePattern != 0xFF) {
    // Clockwise from the top, pattern running on.
    const EllTable& e = g_outer;
    auto inner = [&](i32 k) { return k >= e.b ? 0 : Min(e.t[k], e.t[k + 1] + 1); };
    for (i32 k = e.b; k >= 0; --k)
      for (i32 x = inner(k); x <= e.t[k]; ++x) PatternPixel(dc, cx2 + x, cy - k);
    for (i32 y = cy + 1; y < cy2; ++y) PatternPixel(dc, cx2 + e.t[0], y);
    for (i32 k = 0; k <= e.b; ++k)
      for (i32 x = e.t[k]; x >= inner(k); --x) PatternPixel(dc, cx2 + x, cy2 + k);
    for (i32 x = cx2 - 1; x > cx; --x) PatternPixel(dc, x, cy2 + e.b);
    for (i32 k = e.b; k >= 0; --k)
      for (i32 x = inner(k); x <= e.t[k]; ++x) PatternPixel(dc, cx - x, cy2 + k);
    for (i32 y = cy2 - 1; y > cy; --y) PatternPixel(dc, cx - e.t[0], y);
    for (i32 k = 0; k <= e.b; ++k)
      for (i32 x = e.t[k]; x >= inner(k); --x) PatternPixel(dc, cx - x, cy - k);
    for (i32 x = cx + 1; x < cx2; ++x) PatternPixel(dc, x, cy - e.b);
    return;
  }

  // Solid thin or wide pen: runs between the inner and the outer table.
  const EllTable& e = g_outer;
  i32 bi = -1;
  if (wide) {
    BuildEllipse(&g_inner, Max(a - (w - 1), 0), Max(b - (w - 1), 0));
    bi = (a - (w - 1) >= 0 && b - (w - 1) >= 0) ? g_inner.b : -1;
  }
  for (i32 k = 0; k <= e.b; ++k) {
    i32 in;
    if (wide)
      in = k <= bi ? g_inner.t[k] + 1 : -1;
    else
      in = k >= e.b ? -1 : Min(e.t[k], e.t[k + 1] + 1);
    const i32 out = e.t[k];
    const i32 rowsK = (k == 0 && cy2 == cy) ? 1 : 2;
    for (i32 j = 0; j < rowsK; ++j) {
      const i32 y = j == 0 ? cy - k : cy2 + k;
      if (in < 0) {
        Run(rs, y, cx - out, cx2 + out, penColor);
      } else {
        Run(rs, y, cx - out, cx - in, penColor);
        Run(rs, y, cx2 + in, cx2 + out, penColor);
      }
    }
  }
  const i32 in0 = wide ? (bi >= 0 ? g_inner.t[0] + 1 : -1) : e.t[0];
  if (in0 < 0) {
    FillBlock(dc, cx - e.t[0], cy + 1, cx2 + e.t[0], cy2 - 1, dc->penColor);
  } else {
    FillBlock(dc, cx - e.t[0], cy + 1, cx - in0, cy2 - 1, dc->penColor);
    FillBlock(dc, cx2 + in0, cy + 1, cx2 + e.t[0], cy2 - 1, dc->penColor);
  }
  // Straight top and bottom edges between the centres.
  if (cx2 > cx + 1) {
    const i32 rows = wide ? Max(b - bi, 1) : 1;
    for (i32 k = 0; k < rows; ++k) {
      Run(rs, cy - e.b + k, cx, cx2, penColor);
      Run(rs, cy2 + e.b - k, cx, cx2, penColor);
    }
  }
}

// --- arcs, pies and chords ---------------------------------------------------

// Counter-clockwise on the screen (y down): angle measured with y up.
double Angle(double x, double y) { return std::atan2(-y, x); }

// Angles of pixel offsets (xs * x, ys * k) from a corner centre: arcs test
// every pixel of their quadrants, the same offsets on every paint. Each is
// worked out once, on first use; offsets beyond the table go to atan2. Zero
// marks an angle not yet worked out (the few that are zero are worked out each
// time), so that a pixel reads one table, not a second of flags. The four
// quadrants' angles of an offset lie side by side: an arc visits the same
// offsets in each quadrant, and reads them from the same cache lines.
constexpr i32 kAngleSide = 128;
double g_angles[kAngleSide][kAngleSide][4];

double PixelAngle(i32 xs, i32 ys, i32 x, i32 k) {
  if (x < 0 || k < 0 || x >= kAngleSide || k >= kAngleSide) return Angle(xs * x, ys * k);
  const i32 q = (xs < 0 ? 1 : 0) | (ys < 0 ? 2 : 0);
  double& a = g_angles[k][x][q];
  if (a == 0) a = Angle(xs * x, ys * k);
  return a;
}

double NormAngle(double v) {
  constexpr double kTwoPi = 6.283185307179586;
  while (v < 0) v += kTwoPi;
  while (v >= kTwoPi) v -= kTwoPi;
  return v;
}

// The sweep from a0 to a1, its span worked out once for all the pixels tested.
struct Sweep {
  double a0, span;
  Sweep(double from, double to) : a0(from), span(NormAngle(to - from)) {}
  bool Holds(double ang) const { return span == 0 || NormAngle(ang - a0) <= span; }
};

void Project(i32 X, i32 Y, i32 a, i32 b, i32* px, i32* py) {
  if (X == 0) {
    *px = 0;
    *py = Y < 0 ? -b : b;
    return;
  }
  if (Y == 0) {
    *px = X < 0 ? -a : a;
    *py = 0;
    return;
  }
  const float k = static_cast<float>(Y) / static_cast<float>(X);
  const float fa = static_cast<float>(a), fb = static_cast<float>(b);
  const float x = fa * fb / std::sqrt(fb * fb + fa * fa * k * k);
  const float yy = fb * fb - fb * fb * x * x / (fa * fa);
  const float y = std::sqrt(yy > 0 ? yy : 0);
  const i32 ix = static_cast<i32>(x + 0.5f), iy = static_cast<i32>(y + 0.5f);
  *px = X < 0 ? -ix : ix;
  *py = Y < 0 ? -iy : iy;
}

enum : u32 { APC_FILL = 0x01, APC_THIN = 0x02, APC_WIDE = 0x04, APC_PIE = 0x10, APC_CHORD = 0x20, APC_NS = 0x40 };

// Arcs drawn again (a dial's scale on every paint) replay the pixels their
// quadrant walk drew the first time, in the same order, instead of testing
// every pixel's angle anew: which pixels pass depends only on the radii, the
// pen, the mode, the sweep and the spread of the corner centres.
struct ArcKey {
  i32 a, b, w, spreadX, spreadY;
  u32 mode;
  double a0, span;
  bool operator==(const ArcKey&) const = default;
};
constexpr i32 kArcSlots = 8, kArcPixels = 2048;
struct ArcPixels {
  ArcKey key;
  i32 n = -1;  // -1: empty slot
  i16 dx[kArcPixels], dy[kArcPixels];  // from the upper-left corner centre
  u8 fill[kArcPixels];                 // in the fill colour, else the pen's
};
ArcPixels g_arcs[kArcSlots + 1];  // the last one records the arc being drawn
i32 g_arcNext = 0;

const ArcPixels* KeptArc(const ArcKey& key) {
  for (i32 i = 0; i < kArcSlots; ++i)
    if (g_arcs[i].n >= 0 && g_arcs[i].key == key) return &g_arcs[i];
  return nullptr;
}

i32 DrawAPC(GDI_DC* dc, i32 a, i32 b, i32 X1, i32 Y1, i32 X2, i32 Y2, u32 mode) {
  if (a <= 0 || b <= 0 || b >= 480) return 0;
  const i32 w = dc->penWidth;
  const i32 ap = w > 1 ? a - (w - 1) / 2 : a, bp = w > 1 ? b - (w - 1) / 2 : b;
  i32 sx, sy, ex, ey;
  Project(X1, Y1, Max(ap, 0), Max(bp, 0), &sx, &sy);
  Project(X2, Y2, Max(ap, 0), Max(bp, 0), &ex, &ey);
  const i32 cx = dc->shape[SH_CX], cy = dc->shape[SH_CY];
  const i32 cx2 = dc->shape[SH_CX2], cy2 = dc->shape[SH_CY2];
  const Sweep sweep(Angle(sx, sy), Angle(ex, ey));
  BuildEllipse(&g_outer, a, b);
  const bool wide = mode & APC_WIDE;
  i32 bi = -1;
  if (wide && a - w + 1 >= 0 && b - w + 1 >= 0) {
    BuildEllipse(&g_inner, a - w + 1, b - w + 1);
    bi = g_inner.b;
  }
  // Visit every pixel of the quadrant shapes: centre of the quadrant is the
  // corner centre, the angle is measured from it.
  const ArcKey key {a, b, w, cx2 - cx, cy2 - cy, mode, sweep.a0, sweep.span};
  if (const ArcPixels* kept = KeptArc(key)) {
    for (i32 i = 0; i < kept->n; ++i)
      GDI_SetPixel(dc, static_cast<i16>(cx + kept->dx[i]), static_cast<i16>(cy + kept->dy[i]),
                   kept->fill[i] ? dc->fillColor : dc->penColor);
  } else {
    ArcPixels& rec = g_arcs[kArcSlots];
    rec.key = key;
    rec.n = 0;
    auto visit = [&](i32 k, i32 x, i32 qx, i32 qy, i32 xs, i32 ys, bool fill) {
      const i32 px = qx + xs * x, py = qy + ys * k;
      if (!sweep.Holds(PixelAngle(xs, ys, x, k))) return;
      GDI_SetPixel(dc, static_cast<i16>(px), static_cast<i16>(py), fill ? dc->fillColor : dc->penColor);
      if (rec.n < 0) return;
      if (rec.n == kArcPixels || px - cx != static_cast<i16>(px - cx) || py - cy != static_cast<i16>(py - cy)) {
        rec.n = -1;  // too many to keep
        return;
      }
      rec.dx[rec.n] = static_cast<i16>(px - cx);
      rec.dy[rec.n] = static_cast<i16>(py - cy);
      rec.fill[rec.n] = fill;
      ++rec.n;
    };
    struct Q {
      i32 qx, qy, xs, ys;
    };
    const Q quads[4] = {{cx2, cy, 1, -1}, {cx2, cy2, 1, 1}, {cx, cy2, -1, 1}, {cx, cy, -1, -1}};
    for (const Q& q : quads) {
      for (i32 k = 0; k <= g_outer.b; ++k) {
        if (k == 0 && q.ys > 0 && cy2 == cy) continue;
        const i32 out = g_outer.t[k];
        if (mode & APC_FILL) {
          const i32 lim = wide ? (k <= bi ? g_inner.t[k] : -1) : out;
          for (i32 x = 0; x <= lim; ++x) visit(k, x, q.qx, q.qy, q.xs, q.ys, true);
        }
        if (wide) {
          const i32 in = k <= bi ? g_inner.t[k] + 1 : 0;
          for (i32 x = in; x <= out; ++x) visit(k, x, q.qx, q.qy, q.xs, q.ys, false);
        } else if (mode & APC_THIN) {
          const i32 in = k >= g_outer.b ? 0 : Min(out, g_outer.t[k + 1] + 1);
          for (i32 x = in; x <= out; ++x) visit(k, x, q.qx, q.qy, q.xs, q.ys, false);
        }
      }
    }
    if (rec.n >= 0) {
      g_arcs[g_arcNext] = rec;
      g_arcNext = (g_arcNext + 1) % kArcSlots;
    }
  }
  const bool outline = mode & (APC_THIN | APC_WIDE);
  auto cornerOf = [&](i32 x, i32 y, i32* qx, i32* qy) {
    *qx = x > 0 ? cx2 : cx;
    *qy = y > 0 ? cy2 : cy;
  };
  i32 sqx, sqy, eqx, eqy;
  cornerOf(sx, sy, &sqx, &sqy);
  cornerOf(ex, ey, &eqx, &eqy);
  if ((mode & APC_PIE) && !(mode & APC_NS) && outline) {
    const u16 saved = dc->penWidth;
    if (saved % 2 == 0) dc->penWidth = static_cast<u16>(saved - 1);
    DrawLineRay(dc, sqx, sqy, sqx + sx, sqy + sy, &g_ray[1], false);
    DrawLineRay(dc, eqx, eqy, eqx + ex, eqy + ey, &g_ray[0], false);
    dc->penWidth = saved;
  } else if ((mode & APC_CHORD) && outline) {
    const u16 saved = dc->penWidth;
    if (saved % 2 == 0) dc->penWidth = static_cast<u16>(saved - 1);
    DrawLineRay(dc, eqx + ex, eqy + ey, sqx + sx, sqy + sy, &g_ray[2], false);
    dc->penWidth = saved;
  } else if (wide) {
    const EllTable* dot = nullptr;
    if (w > 5 && BuildEllipse(&g_pen, (w - 1) / 2, (w - 1) / 2)) dot = &g_pen;
    DrawPoint(dc, sqx + sx, sqy + sy, dot);
    DrawPoint(dc, eqx + ex, eqy + ey, dot);
  }
  return 1;
}

i32 APCShape(GDI_DC* dc, i16 l, i16 t, i16 r, i16 b, i16 x1, i16 y1, i16 x2, i16 y2, u32 mode) {
  if (!Drawable(dc)) return 0;
  if (r - 1 < l || b - 1 < t) return 0;
  ShapeSetup(dc, l, t, r - 1, b - 1);
  if (HasPen(dc)) mode |= dc->penWidth <= 1 ? APC_THIN : APC_WIDE;
  if (!(mode & (APC_FILL | APC_THIN | APC_WIDE))) return 0;
  const i16* s = dc->shape;
  const i32 a = (s[SH_BE_RIGHT] - s[SH_BS_LEFT]) / 2, bb = (s[SH_BE_BOTTOM] - s[SH_BS_TOP]) / 2;
  const i32 cx = (l + r - 1) / 2, cy = (t + b - 1) / 2;
  return DrawAPC(dc, a, bb, x1 - cx, y1 - cy, x2 - cx, y2 - cy, mode);
}

// --- polygon fill --------------------------------------------------------------

struct Edge {
  i32 x1, y1, x2, y2, x, err, dx, dy;
};
constexpr i32 kMaxEdges = 1024;
Edge g_edges[kMaxEdges];
Edge* g_active[kMaxEdges];

bool EdgeBefore(const Edge* a, const Edge* b) { return a->y1 != b->y1 ? a->y1 < b->y1 : a->x < b->x; }

// Stable sort by start row, then x. The lists are mostly a few edges long and
// nearly in order from one row to the next: insertion, without a call a compare.
void SortEdges(Edge** e, i32 n) {
  if (n > 32) {
    std::stable_sort(e, e + n, EdgeBefore);
    return;
  }
  for (i32 i = 1; i < n; ++i) {
    Edge* const v = e[i];
    i32 j = i;
    for (; j > 0 && EdgeBefore(v, e[j - 1]); --j) e[j] = e[j - 1];
    e[j] = v;
  }
}

}  // namespace

// --- contexts ----------------------------------------------------------------

i32 GDI_Init() {
  g_display.drv = kDriver;
  if (!g_display.drv.Init(&g_display)) return 0;
  g_display.clip = g_display.extent;
  g_display.linePattern = 0xFF;
  g_display.patternBit = 0x80;
  g_display.fillColor = static_cast<i16>(0xFFDF);
  g_display.penWidth = 1;
  g_display.penStyle = 1;
  g_display.penColor = 0;
  g_display.textColor = 0;
  g_display.layer = 0;
  i32 w, h;
  GDI_SelectFont(&g_display, 0, &w, &h);
  return 1;
}

GDI_DC* GDI_GetDisplayDC() { return &g_display; }

GDI_DC* GDI_CreateDC(i32 kind, i32 layer) {
  if (kind != 0) return nullptr;
  if (layer == 0) return &g_display;
  if (layer < 1 || layer > 5) return nullptr;
  GDI_DC* dc = &g_layers[layer - 1];
  *dc = g_display;
  dc->layer = static_cast<u16>(layer);
  if (dc->drv.Ioctl) dc->drv.Ioctl(dc, 4, layer);
  return dc;
}

GDI_DC* GDI_CreateCompDC(GDI_DC* source) {
  g_memory = *source;
  g_memory.layer = 255;
  if (g_memory.drv.Ioctl) g_memory.drv.Ioctl(&g_memory, 5, 0);
  return &g_memory;
}

void GDI_DeleteDC(GDI_DC*) {}

i32 GDI_Close() {
  if (g_display.drv.Close) g_display.drv.Close(&g_display);
  return 1;
}

// --- rectangles -----------------------------------------------------------------

void GDI_SetRect(GDI_Rect* r, i16 left, i16 top, i16 right, i16 bottom) { *r = {left, top, right, bottom}; }

void GDI_NormalizeRect(GDI_Rect* r) {
  if (r->right < r->left) std::swap(r->left, r->right);
  if (r->bottom < r->top) std::swap(r->top, r->bottom);
}

void GDI_InflateRect(GDI_Rect* r, i16 dx, i16 dy) {
  r->left = static_cast<i16>(r->left - dx);
  r->right = static_cast<i16>(r->right + dx);
  r->top = static_cast<i16>(r->top - dy);
  r->bottom = static_cast<i16>(r->bottom + dy);
}

void GDI_DeflateRect(GDI_Rect* r, i16 dx, i16 dy) {
  GDI_InflateRect(r, static_cast<i16>(-dx), static_cast<i16>(-dy));
}

// Works on inclusive rectangles (clips and extents): edges that meet share a
// pixel, so a one-pixel-wide or -high result is not empty.
i32 GDI_IntersectRect(GDI_Rect* out, const GDI_Rect* a, const GDI_Rect* b) {
  const i16 top = Max(a->top, b->top), bottom = Min(a->bottom, b->bottom);
  const i16 left = Max(a->left, b->left), right = Min(a->right, b->right);
  if (left <= right && top <= bottom) {
    out->left = left;
    out->right = right;
    out->top = top;
    out->bottom = bottom;
    return 1;
  }
  *out = {0, 0, 0, 0};
  return 0;
}

void GDI_UnionRect(GDI_Rect* out, const GDI_Rect* a, const GDI_Rect* b) {
  const GDI_Rect r = {static_cast<i16>(Min(a->left, b->left)), static_cast<i16>(Min(a->top, b->top)),
                      static_cast<i16>(Max(a->right, b->right)), static_cast<i16>(Max(a->bottom, b->bottom))};
  *out = r;
}

i32 GDI_PtInRect(const GDI_Rect* r, i16 x, i16 y) {
  return (r->left <= x && x < r->right && r->top <= y && y < r->bottom) ? 1 : 0;
}

// --- state ---------------------------------------------------------------------

void GDI_SetPen(GDI_DC* dc, i16 style, u16 width, i16 colour) {
  dc->penStyle = style;
  dc->penWidth = width;
  dc->penColor = colour;
  dc->linePattern = PatternFor(style);
  dc->patternBit = 0x80;
}

i16 GDI_SetFillColor(GDI_DC* dc, i16 colour) {
  const i16 prev = dc->fillColor;
  dc->fillColor = colour;
  return prev;
}

i16 GDI_SetTextColor(GDI_DC* dc, i16 colour) {
  const i16 prev = static_cast<i16>(dc->textColor);
  dc->textColor = static_cast<u16>(colour);
  return prev;
}

i16 GDI_SetEndColor(GDI_DC* dc, i16 colour) {
  const i16 prev = static_cast<i16>(dc->endColor);
  dc->endColor = static_cast<u16>(colour);
  return prev;
}

void GDI_SetGradient(GDI_DC* dc, u8 mode) { dc->gradMode = mode; }

i16 GDI_SetROP(GDI_DC* dc, i16 code) {
  if (code < 1 || code > 7 || !dc->drv.Ioctl) return -1;
  return dc->drv.Ioctl(dc, 1, code);
}

i32 GDI_SetClipRect(GDI_DC* dc, const GDI_Rect* rect, GDI_Rect* saved) {
  if (saved) {
    *saved = dc->clip;
    saved->right = static_cast<i16>(saved->right + 1);
    saved->bottom = static_cast<i16>(saved->bottom + 1);
  }
  GDI_Rect r = *rect;
  r.right = static_cast<i16>(r.right - 1);
  r.bottom = static_cast<i16>(r.bottom - 1);
  return GDI_IntersectRect(&dc->clip, &r, &dc->extent);
}

i32 GDI_MoveTo(GDI_DC* dc, i16 x, i16 y) {
  dc->curX = x;
  dc->curY = y;
  dc->patternBit = 0x80;
  return 1;
}

// --- pixels --------------------------------------------------------------------

i16 GDI_SetPixel(GDI_DC* dc, i16 x, i16 y, i16 colour) {
  if (!Drawable(dc) || x < dc->clip.left || x > dc->clip.right || y < dc->clip.top || y > dc->clip.bottom)
    return -1;
  return dc->drv.SetPixel(dc, x, y, colour);
}

i16 GDI_GetPixel(GDI_DC* dc, i16 x, i16 y) {
  if (!Drawable(dc) || x < dc->clip.left || x > dc->clip.right || y < dc->clip.top || y > dc->clip.bottom)
    return -1;
  return dc->drv.GetPixel(dc, x, y);
}

// --- lines and shapes ------------------------------------------------------------

i32 GDI_ScanLine(GDI_DC* dc, i16 y, i16 x1, i16 x2, i16 colour) {
  if (!Drawable(dc) || y < dc->clip.top || y > dc->clip.bottom) return 0;
  if (x2 < x1) std::swap(x1, x2);
  if (x2 < dc->clip.left || x1 > dc->clip.right) return 0;
  x1 = Max(x1, dc->clip.left);
  x2 = Min(x2, dc->clip.right);
  if (dc->penStyle == 4) {
    for (i32 x = x1; x <= x2; ++x) dc->drv.SetPixel(dc, static_cast<i16>(x), y, colour);
    return 1;
  }
  dc->drv.ScanLine(dc, x1, y, static_cast<i16>(x2 - x1 + 1), colour);
  return 1;
}

i32 ScanVLine(GDI_DC* dc, i16 x, i16 y1, i16 y2, i16 colour) {
  if (y2 < y1) std::swap(y1, y2);
  for (i32 y = y1; y <= y2; ++y) GDI_SetPixel(dc, x, static_cast<i16>(y), colour);
  return 1;
}

i32 GDI_LineTo(GDI_DC* dc, i16 x, i16 y) {
  if (!Drawable(dc)) return 1;
  if (DrawLineRay(dc, dc->curX, dc->curY, x, y, &g_ray[0], true)) {
    dc->curX = x;
    dc->curY = y;
  }
  return 1;
}

i32 GDI_Rectangle(GDI_DC* dc, i16 l, i16 t, i16 r, i16 b) {
  if (!Drawable(dc)) return 0;
  if (r - 1 < l || b - 1 < t) return 0;
  ShapeSetup(dc, l, t, r - 1, b - 1);
  const i16* s = dc->shape;
  const bool pen = HasPen(dc);
  if (dc->fillColor != -1) {
    if (pen && dc->penColor != dc->fillColor) {
      FillBlock(dc, s[SH_BE_LEFT] + 1, s[SH_BE_TOP] + 1, s[SH_BS_RIGHT] - 1, s[SH_BS_BOTTOM] - 1, dc->fillColor);
    } else {
      FillBlock(dc, s[SH_BS_LEFT], s[SH_BS_TOP], s[SH_BE_RIGHT], s[SH_BE_BOTTOM], dc->fillColor);
      if (!pen) return 1;
    }
  }
  if (!pen) return 1;
  if (dc->penWidth < 2 && dc->linePattern != 0xFF) {
    const i32 l0 = s[SH_BS_LEFT], t0 = s[SH_BS_TOP], r0 = s[SH_BE_RIGHT], b0 = s[SH_BE_BOTTOM];
    DrawLineRay(dc, l0, t0, r0 + 1, t0, &g_ray[0], true);
    DrawLineRay(dc, r0, t0, r0, b0 + 1, &g_ray[0], true);
    DrawLineRay(dc, r0, b0, l0 - 1, b0, &g_ray[0], true);
    DrawLineRay(dc, l0, b0, l0, t0 - 1, &g_ray[0], true);
    return 1;
  }
  // The bands in one colour: the order of their runs does not change a pixel.
  FillBlock(dc, s[SH_BS_LEFT], s[SH_BS_TOP], s[SH_BE_RIGHT], s[SH_BE_TOP], dc->penColor);
  FillBlock(dc, s[SH_BS_LEFT], s[SH_BS_BOTTOM], s[SH_BE_RIGHT], s[SH_BE_BOTTOM], dc->penColor);
  FillBlock(dc, s[SH_BS_LEFT], s[SH_BE_TOP] + 1, s[SH_BE_LEFT], s[SH_BS_BOTTOM] - 1, dc->penColor);
  FillBlock(dc, s[SH_BS_RIGHT], s[SH_BE_TOP] + 1, s[SH_BE_RIGHT], s[SH_BS_BOTTOM] - 1, dc->penColor);
  return 1;
}

i32 GDI_RoundRect(GDI_DC* dc, i16 l, i16 t, i16 r, i16 b, i16 cw, i16 ch) {
  if (!Drawable(dc)) return 0;
  if (r - 1 < l || b - 1 < t) return 0;
  i32 rx = Min(r - 1 - l, cw) / 2, ry = Min(b - 1 - t, ch) / 2;
  if (rx <= 0 || ry <= 0) return GDI_Rectangle(dc, l, t, r, b);
  ShapeSetup(dc, l, t, r - 1, b - 1);
  if (dc->penWidth > 1 && dc->penStyle != 0) {
    rx += dc->penWidth / 2;
    ry += dc->penWidth / 2;
  }
  const i16* s = dc->shape;
  const i32 cx = s[SH_BS_LEFT] + rx, cy = s[SH_BS_TOP] + ry;
  const i32 cx2 = s[SH_BE_RIGHT] - rx, cy2 = s[SH_BE_BOTTOM] - ry;
  if (ry >= 480 || cx2 < cx || cy2 < cy) return GDI_Rectangle(dc, l, t, r, b);
  DrawRound(dc, cx, cy, cx2, cy2, rx, ry);
  return 1;
}

i32 GDI_Ellipse(GDI_DC* dc, i16 l, i16 t, i16 r, i16 b) {
  if (!Drawable(dc)) return 0;
  if (r - 1 < l || b - 1 < t) return 0;
  ShapeSetup(dc, l, t, r - 1, b - 1);
  const i16* s = dc->shape;
  const i32 a = (s[SH_BE_RIGHT] - s[SH_BS_LEFT]) / 2, bb = (s[SH_BE_BOTTOM] - s[SH_BS_TOP]) / 2;
  if (a == 0 || bb == 0 || bb >= 480) return 0;
  DrawRound(dc, s[SH_CX], s[SH_CY], s[SH_CX2], s[SH_CY2], a, bb);
  return 1;
}

i32 GDI_Arc(GDI_DC* dc, i16 l, i16 t, i16 r, i16 b, i16 x1, i16 y1, i16 x2, i16 y2) {
  return APCShape(dc, l, t, r, b, x1, y1, x2, y2, 0);
}

i32 GDI_Pie(GDI_DC* dc, i16 l, i16 t, i16 r, i16 b, i16 x1, i16 y1, i16 x2, i16 y2) {
  return APCShape(dc, l, t, r, b, x1, y1, x2, y2, APC_PIE | (dc->fillColor != -1 ? u32 {APC_FILL} : 0u));
}

i32 GDI_PieNS(GDI_DC* dc, i16 l, i16 t, i16 r, i16 b, i16 x1, i16 y1, i16 x2, i16 y2) {
  return APCShape(dc, l, t, r, b, x1, y1, x2, y2, APC_PIE | APC_NS | (dc->fillColor != -1 ? u32 {APC_FILL} : 0u));
}

i32 GDI_Chord(GDI_DC* dc, i16 l, i16 t, i16 r, i16 b, i16 x1, i16 y1, i16 x2, i16 y2) {
  return APCShape(dc, l, t, r, b, x1, y1, x2, y2, APC_CHORD);
}

i32 GDI_Polygon(GDI_DC* dc, const i16* points, i32 n) {
  if (!Drawable(dc) || !points || n < 2) return 0;
  for (i32 i = 0; i < n; ++i) {
    const i32 j = (i + 1) % n;
    DrawLineRay(dc, points[2 * i], points[2 * i + 1], points[2 * j], points[2 * j + 1], &g_ray[0], true);
  }
  return 1;
}

i32 GDI_FillPolygon(GDI_DC* dc, const i16* points, i32 n) {
  if (!Drawable(dc) || !points || n < 3 || n > kMaxEdges) return 0;
  i32 ne = 0;
  for (i32 i = 0; i < n; ++i) {
    const i32 j = (i + 1) % n;
    i32 x1 = points[2 * i], y1 = points[2 * i + 1], x2 = points[2 * j], y2 = points[2 * j + 1];
    if (y1 == y2) continue;
    if (y1 > y2) {
      std::swap(x1, x2);
      std::swap(y1, y2);
    }
    g_edges[ne] = {x1, y1, x2, y2, x1, (x2 - x1) / 2, x2 - x1, y2 - y1};
    ++ne;
  }
  if (ne == 0) return 0;
  Edge* pending[kMaxEdges];
  for (i32 i = 0; i < ne; ++i) pending[i] = &g_edges[i];
  SortEdges(pending, ne);
  i32 np = 0, na = 0;
  i32 y = pending[0]->y1;
  const u16 savedWidth = dc->penWidth;
  const u8 savedBit = dc->patternBit;
  while (np < ne || na > 0) {
    while (np < ne && pending[np]->y1 == y) {
      pending[np]->y1 = 0;
      g_active[na++] = pending[np++];
    }
    SortEdges(g_active, na);
    for (i32 i = 0; i + 1 < na; i += 2) {
      if (g_active[i]->x < g_active[i + 1]->x) {
        DrawLineRay(dc, g_active[i]->x, y, g_active[i + 1]->x, y, &g_ray[0], true);
      }
    }
    ++y;
    i32 k = 0;
    for (i32 i = 0; i < na; ++i) {
      Edge* e = g_active[i];
      if (e->y2 == y) continue;
      e->err += e->dx;
      if (e->err < 0) {
        e->x += e->err / e->dy - 1;
        e->err = e->err % e->dy + e->dy;
      } else if (e->err >= e->dy) {
        e->x += e->err / e->dy;
        e->err = e->err % e->dy;
      }
      g_active[k++] = e;
    }
    na = k;
    if (na == 0 && np < ne) y = pending[np]->y1;
  }
  dc->penWidth = savedWidth;
  dc->patternBit = savedBit;
  return 1;
}

// Clips a w x h block drawn at (X, Y) from source position (SX, SY) to `clip`;
// the source position moves with the cut edges.
static void ClipBlock(const GDI_Rect& clip, i32& X, i32& Y, i32& w, i32& h, i32& SX, i32& SY) {
  if (X < clip.left) {
    SX += clip.left - X;
    w -= clip.left - X;
    X = clip.left;
  }
  if (Y < clip.top) {
    SY += clip.top - Y;
    h -= clip.top - Y;
    Y = clip.top;
  }
  if (X + w - 1 > clip.right) w = clip.right - X + 1;
  if (Y + h - 1 > clip.bottom) h = clip.bottom - Y + 1;
}

i32 GDI_WriteDIB(GDI_DC* dc, i16 x, i16 y, i16 width, i16 height, const DIB* dib, i16 sx, i16 sy) {
  if (!Drawable(dc) || !dib) return 0;
  i32 w = Min(width, dib->width), h = Min(height, dib->height);
  i32 X = x, Y = y, SX = sx, SY = sy;
  if (!(dib->flags & 1)) ClipBlock(dc->clip, X, Y, w, h, SX, SY);
  if (w < 1 || h < 1) return 0;
  return dc->drv.WriteDIB(dc, static_cast<i16>(X), static_cast<i16>(Y), static_cast<i16>(w), static_cast<i16>(h),
                          static_cast<i16>(SX), static_cast<i16>(SY), dib);
}

i32 GDI_BitBlt(GDI_DC* dc, i16 x, i16 y, i16 width, i16 height, GDI_DC* src, i16 sx, i16 sy) {
  if (!Drawable(dc) || !src || !src->page) return 0;
  i32 w = width, h = height, X = x, Y = y, SX = sx, SY = sy;
  ClipBlock(dc->clip, X, Y, w, h, SX, SY);
  // The source block must lie on its page too.
  if (SX < 0 || SY < 0) return 0;
  if (SX + w - 1 > src->extent.right) w = src->extent.right - SX + 1;
  if (SY + h - 1 > src->extent.bottom) h = src->extent.bottom - SY + 1;
  if (w < 1 || h < 1) return 0;
  return VDR_BitBlt(dc, static_cast<i16>(X), static_cast<i16>(Y), static_cast<i16>(w), static_cast<i16>(h), src,
                    static_cast<i16>(SX), static_cast<i16>(SY));
}

i32 GDI_RotateC2DIB(GDI_DC* dc, const DIB* dib, i16 x, i16 y, i32 direction) {
  if (!dib || dib->bpp != 1 || !dib->data) return 0;
  if (!Drawable(dc)) return 1;
  for (i32 r = 0; r < dib->height; ++r) {
    const u8* row = dib->data + r * dib->bytesPerRow;
    for (i32 c = 0; c < dib->width && c < dib->bytesPerRow * 8; ++c) {
      const bool set = row[c >> 3] & (0x80 >> (c & 7));
      if (!set && dib->bgColor == -1) continue;
      const i32 px = direction == 16 ? x + r : x - r;
      const i32 py = direction == 16 ? y - c : y + c;
      // The clip keeps the pixels on the page.
      if (px < dc->clip.left || px > dc->clip.right || py < dc->clip.top || py > dc->clip.bottom) continue;
      dc->drv.SetPixel(dc, static_cast<i16>(px), static_cast<i16>(py), set ? dib->fgColor : dib->bgColor);
    }
  }
  return 1;
}
