// Gradient and metallic fills: a shape filled row by row, each row in one
// colour, then outlined exactly as the plain shape.
#include <cstring>

#include "graphics/gdi.h"
#include "graphics/gdi_shape.h"
#include "graphics/mxs_pxp.h"
#include "graphics/vdr.h"

namespace {

// Channel values of one colour. They hold 5, 6 and 5 bits after Split and about 8 bits each once
// Painter::Segment has widened them; they are signed so that Ramp can form negative differences.
struct Chan {
  i32 r, g, b;
};

Chan Split(u16 c) { return {c >> 11, (c >> 5) & 63, c & 31}; }

i32 Clamp(i32 v, i32 hi) { return v < 0 ? 0 : (v > hi ? hi : v); }

// Row i of n of the ramp S -> E; a ramp over no rows stays at S.
Chan Ramp(const Chan& s, const Chan& e, i32 i, i32 n) {
  // Also keeps the divisions below from dividing by zero. They truncate toward zero, and E is
  // reached only at i == n: from 31 to 0 over 4 rows, row 1 gives 31 + (-31 / 4) = 24.
  if (n == 0) return s;
  return {s.r + i * (e.r - s.r) / n, s.g + i * (e.g - s.g) / n, s.b + i * (e.b - s.b) / n};
}

// A shape as rows: row r of `count` lies at y = top + r and spans [xl, xr];
// rows outside the fill area (under a wide pen) are skipped.
struct Rows {
  i32 top = 0, count = 0;
  bool round = false;
  // Rectangle.
  i32 xl = 0, xr = -1, fillTop = 0, fillBottom = -1;
  // Round: centres and the half-width table of the fill.
  i32 cx = 0, cy = 0, cx2 = 0, cy2 = 0, b = 0, ry = 0;
  // Borrowed from GdiEllipseTable, not copied; entry k is the half-width k rows away from the
  // nearer centre row.
  const i32* t = nullptr;
  bool Span(i32 r, i32* y, i32* l, i32* x2) const {
    *y = top + r;
    if (!round) {
      if (*y < fillTop || *y > fillBottom) return false;
      *l = xl;
      *x2 = xr;
      return true;
    }
    // Rows between the two centre rows keep k at 0 and so get the full width, which makes the
    // straight sides of a rounded rectangle.
    i32 k = 0;
    if (*y < cy) k = cy - *y;
    if (*y > cy2) k = *y - cy2;
    // With a wide pen b is the smaller inner radius, so rows under the pen are refused here
    // although they still count as ramp steps. A b of -1 refuses every row.
    if (k > b) return false;
    *l = cx - t[k];
    *x2 = cx2 + t[k];
    return true;
  }
};

// Where rows go: RGB565 runs into the page, or, with the pixel pipeline,
// opaque 32-bit pixels into its gradient background and the key 1 into the page.
struct Painter {
  GDI_DC* dc;
  u32* bg = nullptr;
  Chan s{}, e{};  // the current segment's colours (widened in pipeline mode)

  // Must run before Row or Ramp, since it loads the two end colours they use, in the channel width
  // that the chosen output needs.
  void Segment(u16 from, u16 to) {
    s = Split(from);
    e = Split(to);
    if (!bg) return;
    s = {s.r << 3, s.g << 2, s.b << 3};
    e = {e.r << 3, e.g << 2, e.b << 3};
    // Shifting alone would leave full intensity at 31 << 3 = 248. The larger end gets its low bits
    // set, giving 255, while the smaller one keeps them clear, so a ramp from 31 to 0 runs from
    // 255 to 0.
    auto lowBits = [](i32& a, i32& z, i32 bits) {
      if (a >= z)
        a |= bits;
      else
        z |= bits;
    };
    lowBits(s.r, e.r, 7);
    lowBits(s.g, e.g, 3);
    lowBits(s.b, e.b, 7);
  }

  // Draws one row and leaves its colour in dc->fillColor, which is why Fill and Segments save that
  // field and put it back. Row numbers outside the shape are ignored, so callers may overshoot.
  void Row(const Rows& rows, i32 r, const Chan& c) {
    i32 y, l, x2;
    if (r < 0 || r >= rows.count || !rows.Span(r, &y, &l, &x2)) return;
    if (!bg) {
      const i16 colour = static_cast<i16>(Clamp(c.r, 31) << 11 | Clamp(c.g, 63) << 5 | Clamp(c.b, 31));
      dc->fillColor = colour;
      GdiRun(dc, y, l, x2, colour);
      return;
    }
    // Pixels are stored straight into the background here, so the span has to be cut to the
    // inclusive clip first; an uncut x or y would index outside the intended row.
    const GDI_Rect& clip = dc->clip;
    if (y < clip.top || y > clip.bottom) return;
    const i32 a = l < clip.left ? clip.left : l, z = x2 > clip.right ? clip.right : x2;
    if (z < a) return;
    const u32 px = 0xFF000000u | static_cast<u32>(c.r & 255) << 16 | static_cast<u32>(c.g & 255) << 8 |
                   static_cast<u32>(c.b & 255);
    dc->fillColor = static_cast<i16>((c.r & 255) >> 3 << 11 | (c.g & 255) >> 2 << 5 | (c.b & 255) >> 3);
    u32* row = bg + static_cast<u32>(y) * scr_wdt;
    for (i32 x = a; x <= z; ++x) row[x] = px;
    GdiRun(dc, y, a, z, 1);
  }
  void Ramp(const Rows& rows, i32 r, i32 i, i32 n) { Row(rows, r, ::Ramp(s, e, i, n)); }
};

Painter MakePainter(GDI_DC* dc) {
  Painter p{dc};
  // A null result leaves bg null, and the painter then falls back to RGB565 runs.
  if (fPxpEnable) p.bg = PXP_GradientEnabled(1);
  return p;
}

enum class Kind { Rect, RoundRect, Ellipse };

// The banded mode shared by the round shapes: a rows of S, n ramp rows, E to the end.
void Banded(Painter& p, const Rows& rows, i32 a, i32 n) {
  // Rows a to a + n - 1 ramp from S, and E starts at row a + n. With n = 0 the colour changes from
  // S to E without a transition.
  for (i32 r = 0; r < rows.count; ++r) {
    if (r < a)
      p.Row(rows, r, p.s);
    else if (r < a + n)
      p.Ramp(rows, r, r - a, n);
    else
      p.Row(rows, r, p.e);
  }
}

void Fill(GDI_DC* dc, Kind kind, const Rows& rows, u16 topBand, u16 bottomBand) {
  // A fill colour of 0xFFFF reads as -1 in the signed field and therefore means no fill.
  if (dc->fillColor == -1 || dc->gradMode > 3 || rows.count <= 0) return;
  const i16 saved = dc->fillColor;
  Painter p = MakePainter(dc);
  p.Segment(static_cast<u16>(saved), dc->endColor);
  const i32 R = rows.count;
  switch (dc->gradMode) {
    case 0:
      for (i32 r = 0; r < R; ++r) p.Row(rows, r, p.s);
      break;
    case 1:
      if (kind == Kind::Rect) {
        // The lower loop also redraws the last row of the upper one, in full E. With R = 10, h = 4
        // and m = 6: rows 0 to 3 ramp down, then rows 9 up to 3 ramp with i = 0 to 6, and row 3
        // ends as E. With R = 2, h is 0 and the row check stops the loop before row -1.
        const i32 h = (R - 1) / 2, m = R - h;
        for (i32 i = 0; i < h; ++i) p.Ramp(rows, i, i, h);
        for (i32 i = 0; i <= m && R - 1 - i >= 0; ++i) p.Ramp(rows, R - 1 - i, i, m);
      } else if (kind == Kind::RoundRect) {
        // Both halves include step h, so they overlap in the middle and the second loop wins. With
        // R = 10, rows 0 to 5 are drawn first, then rows 9 to 4.
        const i32 h = R / 2;
        for (i32 r = 0; r <= h; ++r) p.Ramp(rows, r, r, h);
        for (i32 i = 0; i <= h; ++i) p.Ramp(rows, R - 1 - i, i, h);
      } else {
        // Each half has ry + 1 rows and divides by the same number, so its innermost row stays one
        // step short of E.
        const i32 k = rows.ry + 1;
        for (i32 j = 0; j < k; ++j) p.Ramp(rows, j, j, k);
        for (i32 j = 0; j < k; ++j) p.Ramp(rows, R - 1 - j, j, k);
      }
      break;
    case 2: {
      // The divisor decides how close the last row comes to E: a rectangle reaches it exactly, a
      // rounded rectangle stops one step short and an ellipse two.
      const i32 n = kind == Kind::Rect ? R - 1 : (kind == Kind::RoundRect ? R : R + 1);
      for (i32 r = 0; r < R; ++r) p.Ramp(rows, r, r, n);
      break;
    }
    case 3: {
      // Limited to the row count, so a top band taller than the shape fills it with S.
      const i32 a = topBand < R ? topBand : R;
      if (kind == Kind::Rect) {
        const i32 n = R - a - bottomBand;
        Banded(p, rows, a, n > 0 ? n : 0);
      } else {
        // One more ramp row than a rectangle has, taken from the bottom band. With R = 20 and both
        // bands 5, a rectangle ramps 10 rows and ends with 5 rows of E; a round shape ramps 11 and
        // ends with 4.
        const i32 n = R + 1 - a - bottomBand;
        Banded(p, rows, a, n > 0 ? n : 0);
      }
      break;
    }
    default: break;
  }
  dc->fillColor = saved;
}

// Three colour segments over the thresholds 0, 33 %, 38 % and 100 % of h.
void Segments(GDI_DC* dc, const Rows& rows, const u16 c[4], i32 h) {
  if (dc->fillColor == -1 || rows.count <= 0) return;
  const i16 saved = dc->fillColor;
  // For h = 40 the thresholds are 0, 13, 15 and 40, giving segments of 13, 2 and 25 rows.
  const i32 t[4] = {0, static_cast<u16>(h * 0.33), static_cast<u16>(h * 0.38), h};
  Painter p = MakePainter(dc);
  i32 r = 0;
  for (i32 seg = 0; seg < 3; ++seg) {
    p.Segment(c[seg], c[seg + 1]);
    const i32 n = t[seg + 1] - t[seg];
    // The row counter carries on across segments while i restarts. A segment stops one step before
    // its end colour, which the next segment's first row then shows. Filling ends when the rows or
    // the h steps run out.
    for (i32 i = 0; i < n && r < rows.count; ++i, ++r) p.Ramp(rows, r, i, n);
  }
  dc->fillColor = saved;
}

// A pen one pixel wide does not count: the round fill then extends to the outer edge and the
// outline is drawn over it.
bool WidePen(const GDI_DC* dc) { return dc->penStyle != 0 && dc->penWidth > 1; }

// Rows of a rounded shape around the centres; false when the corner table
// cannot be built (radius beyond the table).
bool RoundRows(GDI_DC* dc, i32 rx, i32 ry, Rows* rows) {
  // The centre slots must be set before this point. Top and count come from the outer radius even
  // under a wide pen, so the ramp is spread over the whole shape and not just its visible fill.
  const i16* s = dc->shape;
  const i32* outer = nullptr;
  if (ry < 0 || rx < 0 || !GdiEllipseTable(0, rx, ry, &outer)) return false;
  rows->round = true;
  rows->cx = s[SH_CX];
  rows->cy = s[SH_CY];
  rows->cx2 = s[SH_CX2];
  rows->cy2 = s[SH_CY2];
  rows->top = rows->cy - ry;
  rows->count = rows->cy2 + ry - rows->top + 1;
  rows->b = ry;
  rows->ry = ry;
  rows->t = outer;
  if (WidePen(dc)) {
    const i32 w = dc->penWidth;
    // For ry = 20 and a pen of 5, ib is 16, so the four outermost rows at each end are left to the
    // pen.
    const i32 ia = rx - (w - 1), ib = ry - (w - 1);
    const i32* inner = nullptr;
    if (ia < 0 || ib < 0 || !GdiEllipseTable(1, ia, ib, &inner)) {
      rows->b = -1;  // all pen
    } else {
      rows->b = ib;
      rows->t = inner;
    }
  }
  return true;
}

// Needs the band slots from GdiShapeSetup and overwrites the centre slots, so it belongs between
// that call and RoundRows.
void SetCentres(GDI_DC* dc, i32 rx, i32 ry) {
  i16* s = dc->shape;
  s[SH_CX] = static_cast<i16>(s[SH_BS_LEFT] + rx);
  s[SH_CY] = static_cast<i16>(s[SH_BS_TOP] + ry);
  s[SH_CX2] = static_cast<i16>(s[SH_BE_RIGHT] - rx);
  s[SH_CY2] = static_cast<i16>(s[SH_BE_BOTTOM] - ry);
}

Rows RectRows(const GDI_DC* dc) {
  const i16* s = dc->shape;
  Rows rows;
  // With a pen the fill lies between the inner limits of the pen bands, and the ramp is measured
  // over that area alone, unlike in the round shapes.
  const bool pen = dc->penStyle != 0;
  rows.xl = pen ? s[SH_BE_LEFT] : s[SH_BS_LEFT];
  rows.xr = pen ? s[SH_BS_RIGHT] : s[SH_BE_RIGHT];
  rows.fillTop = pen ? s[SH_BE_TOP] : s[SH_BS_TOP];
  rows.fillBottom = pen ? s[SH_BS_BOTTOM] : s[SH_BE_BOTTOM];
  rows.top = rows.fillTop;
  rows.count = rows.fillBottom - rows.fillTop + 1;
  if (rows.count < 2) rows.count = 0;  // a single row is not filled
  return rows;
}

// The plain shape's outline over the same rectangle.
template <typename F>
void Outline(GDI_DC* dc, F draw) {
  if (dc->penStyle == 0) return;
  const i16 fill = dc->fillColor;
  // With no fill colour the plain shape draws only its pen and leaves the gradient intact.
  dc->fillColor = -1;
  draw();
  dc->fillColor = fill;
}

// Radii of a rounded rectangle, grown for a wide pen.
void Radii(i16 l, i16 t, i16 r, i16 b, i16 cw, i16 ch, i32* rx, i32* ry) {
  *rx = (r - 1 - l < cw ? r - 1 - l : cw) / 2;
  *ry = (b - 1 - t < ch ? b - 1 - t : ch) / 2;
}

bool RoundShape(GDI_DC* dc, i16 l, i16 t, i16 r, i16 b, i16 cw, i16 ch, Rows* rows, i32* rx, i32* ry) {
  Radii(l, t, r, b, cw, ch, rx, ry);
  // Radii caps a corner at the side length: with l = 0 and r = 100, cw = 20 gives rx = 10 and cw =
  // 200 gives 99 / 2 = 49. A zero radius is refused before the shape slots are touched.
  if (*rx <= 0 || *ry <= 0) return false;
  GdiShapeSetup(dc, l, t, r - 1, b - 1);
  if (WidePen(dc)) {
    *rx += dc->penWidth / 2;
    *ry += dc->penWidth / 2;
  }
  SetCentres(dc, *rx, *ry);
  return RoundRows(dc, *rx, *ry, rows);
}

bool EllipseShape(GDI_DC* dc, i16 l, i16 t, i16 r, i16 b, Rows* rows) {
  GdiShapeSetup(dc, l, t, r - 1, b - 1);
  const i16* s = dc->shape;
  // Radii come from the outer pen bounds. The centres are not recomputed here; RoundRows takes
  // those present in the shape slots.
  const i32 a = (s[SH_BE_RIGHT] - s[SH_BS_LEFT]) / 2, bb = (s[SH_BE_BOTTOM] - s[SH_BS_TOP]) / 2;
  if (a == 0 || bb == 0) return false;
  return RoundRows(dc, a, bb, rows);
}

// Right and bottom are exclusive, so r == l or b == t already means nothing to draw.
bool Empty(const GDI_DC* dc, i16 l, i16 t, i16 r, i16 b) { return !GdiDrawable(dc) || r - 1 < l || b - 1 < t; }

}  // namespace

i32 GDI_GradientRect(GDI_DC* dc, u16 topBand, u16 bottomBand, i16 l, i16 t, i16 r, i16 b) {
  if (Empty(dc, l, t, r, b)) return 0;
  GdiShapeSetup(dc, l, t, r - 1, b - 1);
  Fill(dc, Kind::Rect, RectRows(dc), topBand, bottomBand);
  Outline(dc, [&] { GDI_Rectangle(dc, l, t, r, b); });
  return 1;
}

i32 GDI_GradRoundRect(GDI_DC* dc, u16 topBand, u16 bottomBand, i16 l, i16 t, i16 r, i16 b, i16 cw, i16 ch) {
  if (Empty(dc, l, t, r, b)) return 0;
  i32 rx, ry;
  Radii(l, t, r, b, cw, ch, &rx, &ry);
  if (rx <= 0 || ry <= 0) return GDI_GradientRect(dc, topBand, bottomBand, l, t, r, b);
  Rows rows;
  // Corners beyond the table: the rows of the plain rectangle.
  if (!RoundShape(dc, l, t, r, b, cw, ch, &rows, &rx, &ry)) return GDI_GradientRect(dc, topBand, bottomBand, l, t, r, b);
  Fill(dc, Kind::RoundRect, rows, topBand, bottomBand);
  Outline(dc, [&] { GDI_RoundRect(dc, l, t, r, b, cw, ch); });
  return 1;
}

i32 GDI_GradEllipse(GDI_DC* dc, u16 topBand, u16 bottomBand, i16 l, i16 t, i16 r, i16 b) {
  if (Empty(dc, l, t, r, b)) return 0;
  Rows rows;
  if (!EllipseShape(dc, l, t, r, b, &rows)) return 0;
  Fill(dc, Kind::Ellipse, rows, topBand, bottomBand);
  Outline(dc, [&] { GDI_Ellipse(dc, l, t, r, b); });
  return 1;
}

i32 GDI_Grad3DRoundRect(GDI_DC* dc, i16 insetX, i16 insetY, i16 l, i16 t, i16 r, i16 b, i16 cw, i16 ch) {
  if (Empty(dc, l, t, r, b)) return 0;
  const i32 h = b - t;
  // If either colour is 0, the fixed palette replaces both, for the body and for the inset.
  const bool defaults = dc->fillColor == 0 || dc->endColor == 0;
  u16 c[4] = {0xC638, 0xFFDF, 0x0000, 0x7BEF};
  if (!defaults) {
    const Chan f = Split(static_cast<u16>(dc->fillColor)), e = Split(dc->endColor);
    // Moves from the end colour upward by a share k of the channel difference, whichever colour is
    // larger. End 10 and fill 20 give 17; end 28 and fill 8 give 43, which is then limited to 31.
    auto tail = [](i32 ec, i32 fc, double k) { return static_cast<i32>(ec + (fc > ec ? fc - ec : ec - fc) * k); };
    // The tail can run past a channel's field; it is clamped, not wrapped.
    const i32 tr = Clamp(tail(e.r, f.r, 0.78), 31), tg = Clamp(tail(e.g, f.g, 0.78), 63),
              tb = Clamp(tail(e.b, f.b, 0.74), 31);
    c[0] = static_cast<u16>(dc->fillColor);
    c[1] = 0xFFDF;
    c[2] = dc->endColor;
    c[3] = static_cast<u16>(tr << 11 | tg << 5 | tb);
  }
  i32 rx, ry;
  Rows rows;
  Radii(l, t, r, b, cw, ch, &rx, &ry);
  if (rx <= 0 || ry <= 0) return 0;
  bool drew = false;
  if (RoundShape(dc, l, t, r, b, cw, ch, &rows, &rx, &ry)) {
    Segments(dc, rows, c, h);
    Outline(dc, [&] { GDI_RoundRect(dc, l, t, r, b, cw, ch); });
    drew = true;
  }
  // Inset: a top-to-bottom ramp without outline.
  const i16 il = static_cast<i16>(l + insetX), it = static_cast<i16>(t + insetY);
  // These limits are inclusive, so they go to GdiShapeSetup below without the usual subtraction of
  // 1.
  const i16 ir = static_cast<i16>(r - 2 - insetX), ib = static_cast<i16>(b - 2 - insetY);
  const i32 irx = ((ir - il) < cw ? ir - il : cw) / 2, iry = ((ib - it) < ch ? ib - it : ch) / 2;
  // An inset too small to draw is no failure if the body was drawn.
  if (ir < il || ib < it || irx <= 0 || iry <= 0) return drew ? 1 : 0;
  const u8 mode = dc->gradMode;
  const i16 fill = dc->fillColor;
  const u16 end = dc->endColor;
  dc->penColor = -1;
  dc->linePattern = 0xFF;
  dc->patternBit = 0x80;
  dc->penStyle = 0;
  dc->penWidth = 0;
  dc->gradMode = 2;
  if (defaults) {
    dc->fillColor = 0;
    dc->endColor = 0xFFDF;
  } else {
    // The two colours are swapped, so the inset runs from the end colour at the top to the fill
    // colour, against the body's direction.
    dc->fillColor = static_cast<i16>(end);
    dc->endColor = static_cast<u16>(fill);
  }
  GdiShapeSetup(dc, il, it, ir, ib);
  SetCentres(dc, irx, iry);
  Rows inset;
  if (RoundRows(dc, irx, iry, &inset)) {
    Fill(dc, Kind::RoundRect, inset, 0, 0);
    drew = true;
  }
  dc->gradMode = mode;
  dc->fillColor = fill;
  dc->endColor = end;
  return drew ? 1 : 0;
}

i32 GDI_MetallicEllipse(GDI_DC* dc, i16 l, i16 t, i16 r, i16 b) {
  if (Empty(dc, l, t, r, b)) return 0;
  Rows rows;
  if (!EllipseShape(dc, l, t, r, b, &rows)) return 0;
  static constexpr u16 kMetal[4] = {0x7BEF, 0xFFDF, 0x0000, 0xC638};
  // The colours are fixed; the context's fill colour matters only in that -1 suppresses the fill.
  Segments(dc, rows, kMetal, (b - 1) - t);
  Outline(dc, [&] { GDI_Ellipse(dc, l, t, r, b); });
  return 1;
}
