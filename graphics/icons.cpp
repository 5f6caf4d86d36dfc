// System icons of the page buttons and the message box.
#include "graphics/icons.h"

namespace {

// Scales fixed outlines to a button: each Draw function unpacks its two words into a Box, takes
// its coordinates mostly as integer fractions of the width and height, and draws through Line,
// Fill or the GDI calls themselves. Stroke widths come from u, which grows with the shorter side.
// The device context carries pen and fill colour from call to call, so a setting stays in force
// until it is put back. Stop, start and print restore the whole pen; several others return with a
// changed width, colour or fill, so callers set these again before drawing on.
struct Box {
  i32 L, T, R, B, W, H, u, cx;
};

Box Unpack(u32 lt, u32 rb) {
  Box b;
  // Each half passes through i16 so that a negative coordinate keeps its sign: 0xFFFB becomes -5,
  // not 65531.
  b.L = static_cast<i16>(lt & 0xFFFF);
  b.T = static_cast<i16>(lt >> 16);
  b.R = static_cast<i16>(rb & 0xFFFF);
  b.B = static_cast<i16>(rb >> 16);
  b.W = b.R - b.L;
  b.H = b.B - b.T;
  // The + 1 keeps the stroke unit at one pixel or more in small boxes: 60 x 30 gives 30 / 40 + 1 =
  // 1, 80 x 100 gives 3.
  b.u = (b.W < b.H ? b.W : b.H) / 40 + 1;
  b.cx = b.L + b.W / 2;
  return b;
}

// Copies the pen when constructed. There is no destructor, so the function that makes one has to
// call Restore itself; the fill colour is not covered.
struct SavedPen {
  GDI_DC* dc;
  i16 style, colour;
  u16 width;
  explicit SavedPen(GDI_DC* d) : dc(d), style(d->penStyle), colour(d->penColor), width(d->penWidth) {}
  void Restore() const { GDI_SetPen(dc, style, width, colour); }
};

i16 S(i32 v) { return static_cast<i16>(v); }

void Line(GDI_DC* dc, i32 x1, i32 y1, i32 x2, i32 y2) {
  GDI_MoveTo(dc, S(x1), S(y1));
  GDI_LineTo(dc, S(x2), S(y2));
}

void Width(GDI_DC* dc, i32 w) { GDI_SetPen(dc, dc->penStyle, static_cast<u16>(w), dc->penColor); }

// The points are flat x, y pairs, so N numbers make N / 2 vertices. N is deduced from the array,
// so adding a vertex needs no count changed.
template <size_t N>
void Fill(GDI_DC* dc, const i32 (&pts)[N]) {
  i16 p[N];
  for (size_t i = 0; i < N; ++i) p[i] = S(pts[i]);
  GDI_FillPolygon(dc, p, static_cast<i32>(N / 2));
}

void Chevron(GDI_DC* dc, const Box& b, bool next) {
  Width(dc, b.u);
  GDI_Ellipse(dc, S(b.L), S(b.T), S(b.R), S(b.B));
  Width(dc, 1);
  // In an 80 x 80 box at 0, 0: x1 = 20, x2 = 65, d = 45, y1 = 11, y2 = 63, ym = 37, xm = 42. The
  // next chevron has its tip at (65, 37) and its notch at (42, 37); the previous one swaps x1 and
  // x2.
  const i32 x1 = b.L + b.W / 4, x2 = b.R - (b.R - x1) / 4, d = x2 - x1;
  const i32 y1 = b.T + d / 4, y2 = b.B - (b.B - y1) / 4, ym = y1 + (y2 - y1) / 2, xm = x1 + d / 2;
  if (next) {
    const i32 p[] = {x1, y1, x2, ym, x1, y2, xm, ym};
    Fill(dc, p);
  } else {
    const i32 p[] = {x2, y1, x1, ym, x2, y2, xm, ym};
    Fill(dc, p);
  }
}

void Arrow(GDI_DC* dc, const Box& b, bool right) {
  Width(dc, 2 * b.u);
  GDI_Ellipse(dc, S(b.L), S(b.T), S(b.R), S(b.B));
  Width(dc, 1);
  const i32 L = b.L, T = b.T, W = b.W, H = b.H;
  // Seven vertices run round shaft and head, multiplied before dividing to keep precision. In a 72
  // x 72 box at 0, 0 the left arrow has its tip at (8, 34), its head's base at x = 40 from y = 16
  // to 52, and its shaft out to x = 58 between y = 30 and 38.
  if (!right) {
    const i32 p[] = {L + 29 * W / 36, T + 42 * H / 100, L + 20 * W / 36, T + 42 * H / 100, L + 20 * W / 36,
                     T + 8 * H / 36,  L + 4 * W / 36,   T + 17 * H / 36, L + 20 * W / 36,  T + 26 * H / 36,
                     L + 20 * W / 36, T + 54 * H / 100, L + 29 * W / 36, T + 54 * H / 100};
    Fill(dc, p);
  } else {
    const i32 p[] = {L + 5 * W / 36,  T + 42 * H / 100, L + 16 * W / 36, T + 42 * H / 100, L + 16 * W / 36,
                     T + 8 * H / 36,  L + 32 * W / 36,  T + 17 * H / 36, L + 16 * W / 36,  T + 26 * H / 36,
                     L + 16 * W / 36, T + 54 * H / 100, L + 5 * W / 36,  T + 54 * H / 100};
    Fill(dc, p);
  }
}

}  // namespace

void Draw_stopIcon(GDI_DC* dc, u32 lt, u32 rb) {
  const Box b = Unpack(lt, rb);
  const SavedPen pen(dc);
  // The setter returns the previous fill colour, which is put back below; SavedPen holds only the
  // pen.
  const i16 fill = GDI_SetFillColor(dc, -1);
  GDI_SetPen(dc, 1, static_cast<u16>(2 * b.u), static_cast<i16>(0xFFDF));
  GDI_Ellipse(dc, S(b.L), S(b.T), S(b.R), S(b.B));
  GDI_SetFillColor(dc, fill);
  pen.Restore();
}

void Draw_startIcon(GDI_DC* dc, u32 lt, u32 rb) {
  const Box b = Unpack(lt, rb);
  const SavedPen pen(dc);
  GDI_SetPen(dc, 1, static_cast<u16>(5 * b.u), -1);
  Line(dc, b.cx, b.T + b.H / 4, b.cx, b.T + 6 * b.H / 7);
  pen.Restore();
}

void Draw_previousIcon(GDI_DC* dc, u32 lt, u32 rb) { Chevron(dc, Unpack(lt, rb), false); }
void Draw_nextIcon(GDI_DC* dc, u32 lt, u32 rb) { Chevron(dc, Unpack(lt, rb), true); }
void Draw_arrowleftIcon(GDI_DC* dc, u32 lt, u32 rb) { Arrow(dc, Unpack(lt, rb), false); }
void Draw_arrowrightIcon(GDI_DC* dc, u32 lt, u32 rb) { Arrow(dc, Unpack(lt, rb), true); }

void Draw_trendsIcon(GDI_DC* dc, u32 lt, u32 rb) {
  const Box b = Unpack(lt, rb);
  Width(dc, 2 * b.u);
  Line(dc, b.L, b.T, b.L, b.B);
  // Continues from where Line left the pen position, so the two axes join at the lower left
  // corner; the curve below chains its points the same way.
  GDI_LineTo(dc, S(b.R), S(b.B));
  GDI_MoveTo(dc, S(b.L), S(b.T + 2 * b.H / 3));
  GDI_LineTo(dc, S(b.L + b.W / 3), S(b.T + b.H / 3));
  GDI_LineTo(dc, S(b.L + 2 * b.W / 3), S(b.T + 2 * b.H / 3));
  GDI_LineTo(dc, S(b.R), S(b.T + b.H / 3));
}

void Draw_alarmIcon(GDI_DC* dc, u32 lt, u32 rb) {
  const Box b = Unpack(lt, rb);
  GDI_SetPen(dc, 1, static_cast<u16>(2 * b.u), -1);
  // The triangle and its mark sit five pixels higher than the box. With T = 0 and H = 90 the apex
  // is at -4, the stroke runs from 25 to 55 and the dot from 65 to 67.
  const i32 top = b.T - 5;
  const i16 tri[] = {S(b.cx), S(top + b.H / 50), S(b.R), S(b.B - 5), S(b.L), S(b.B - 5)};
  GDI_Polygon(dc, tri, 3);
  Line(dc, b.cx, top + b.H / 3, b.cx, top + 6 * b.H / 9);
  Line(dc, b.cx, top + 7 * b.H / 9, b.cx, top + 8 * b.H / 10);
}

void Draw_helpIcon(GDI_DC* dc, u32 lt, u32 rb) {
  const Box b = Unpack(lt, rb);
  const i16 saved = dc->penColor;
  GDI_SetPen(dc, 1, static_cast<u16>(b.u), 0x003F);
  GDI_SetFillColor(dc, 0x003F);
  GDI_Ellipse(dc, S(b.L), S(b.T), S(b.R), S(b.B));
  // The rim is the larger of 2 * u and a sixtieth of the side. An 80 x 80 box gives 6 against 1;
  // the sixtieth wins only in a very elongated box, such as 600 x 80 with 10 against 6.
  const i32 ix = b.W / 60 > 2 * b.u ? b.W / 60 : 2 * b.u, iy = b.H / 60 > 2 * b.u ? b.H / 60 : 2 * b.u;
  GDI_SetFillColor(dc, -1);
  GDI_SetPen(dc, 1, static_cast<u16>(b.u), saved);
  GDI_Ellipse(dc, S(b.L + ix), S(b.T + iy), S(b.R - ix), S(b.B - iy));
  GDI_SetPen(dc, 1, static_cast<u16>(2 * b.u), static_cast<i16>(0xFFDF));
  GDI_SetFillColor(dc, static_cast<i16>(0xFFDF));
  // The hook: the upper arc of a circle around the question mark's head.
  const i32 r = b.W / 6, hy = b.T + b.H / 3;
  GDI_Arc(dc, S(b.cx - r), S(hy - r), S(b.cx + r), S(hy + r), S(b.cx), S(hy + r), S(b.cx - r), S(hy));
  // Starts at the lowest point of the arc's circle so that stem and hook join. In an 80 x 80 box
  // at 0, 0 the stem runs from 39 to 52 and the dot from 60 to 63.
  Line(dc, b.cx, hy + r, b.cx, b.T + 13 * b.H / 20);
  Line(dc, b.cx, b.T + 3 * b.H / 4, b.cx, b.T + 3 * b.H / 4 + b.u);
}

void Draw_printIcon(GDI_DC* dc, u32 lt, u32 rb) {
  const Box b = Unpack(lt, rb);
  const SavedPen pen(dc);
  const i32 L = b.L, T = b.T, W = b.W, H = b.H;
  GDI_SetPen(dc, 1, static_cast<u16>(b.u), -1);
  const i32 body[] = {L + W / 10, T + H / 2,     L + 9 * W / 10, T + H / 2,     L + 9 * W / 10, T + 9 * H / 10,
                      L + W / 10, T + 9 * H / 10, L + W / 10,    T + H / 2,     L + W / 10,     T + H / 2};
  Fill(dc, body);
  const i32 paper[] = {L + W / 4, T + H / 10, L + 3 * W / 4, T + H / 10, L + W / 2, T + 19 * H / 20};
  Fill(dc, paper);
  // Halving after the multiplication keeps the width at 2 or more: u = 1 gives 2, u = 3 gives 7.
  GDI_SetPen(dc, 1, static_cast<u16>(5 * b.u / 2), static_cast<i16>(0xB5D4));
  Line(dc, L + 3 * W / 10, T + 2 * H / 5, L + 9 * W / 20, T + 2 * H / 5);
  Line(dc, L + W / 2, T + 2 * H / 5, L + 13 * W / 20, T + 2 * H / 5);
  Line(dc, L + 7 * W / 20, T + 3 * H / 5, L + W / 2, T + 3 * H / 5);
  Line(dc, L + 11 * W / 20, T + 3 * H / 5, L + 12 * W / 20, T + 3 * H / 5);
  Line(dc, L + 9 * W / 20, T + 4 * H / 5, L + 11 * W / 20, T + 4 * H / 5);
  Line(dc, L + W / 4, T + H / 10, L + 3 * W / 4, T + H / 10);
  pen.Restore();
}

void Draw_homeIcon(GDI_DC* dc, u32 lt, u32 rb) {
  const Box b = Unpack(lt, rb);
  const i32 L = b.L, T = b.T, W = b.W, H = b.H;
  // Roof with a chimney on its right slope, then the walls.
  const i32 house[] = {L + W / 2,       T + H / 10,      L + 13 * W / 20, T + 7 * H / 30,  L + 13 * W / 20,
                       T + H / 10,      L + 15 * W / 20, T + H / 10,      L + 15 * W / 20, T + 29 * H / 90,
                       L + 19 * W / 20, T + H / 2,       L + 4 * W / 5,   T + H / 2,       L + 4 * W / 5,
                       T + 9 * H / 10,  L + W / 5,       T + 9 * H / 10,  L + W / 5,       T + H / 2,
                       L + W / 20,      T + H / 2};
  // The colour is swapped in the context directly, which leaves pen style and width alone. It has
  // to be back before the door is filled, or the door would take the house's colour.
  const i16 pen = dc->penColor;
  dc->penColor = dc->fillColor;  // polygons fill in the pen colour
  Fill(dc, house);
  // The door in the outline colour so it shows on the house.
  dc->penColor = pen;
  const i32 door[] = {L + 2 * W / 5, T + 9 * H / 10, L + 2 * W / 5, T + 13 * H / 20, L + W / 2,
                      T + 11 * H / 20, L + 3 * W / 5, T + 13 * H / 20, L + 3 * W / 5, T + 9 * H / 10,
                      L + W / 2, T + 9 * H / 10};
  Fill(dc, door);
}

void Draw_MaintenanceIcon(GDI_DC* dc, u32 lt, u32 rb) {
  const Box b = Unpack(lt, rb);
  const i32 L = b.L, T = b.T, W = b.W, H = b.H;
  // Open-end wrench lying from lower left to upper right.
  const i32 wrench[] = {L + 5 * W / 20,  T + 19 * H / 20, L + W / 20,      T + 15 * H / 20, L + 10 * W / 20,
                        T + 8 * H / 20,  L + 11 * W / 20, T + 3 * H / 20,  L + 14 * W / 20, T + H / 20,
                        L + 13 * W / 20, T + 5 * H / 20,  L + 15 * W / 20, T + 7 * H / 20,  L + 17 * W / 20,
                        T + 6 * H / 20,  L + 19 * W / 20, T + 3 * H / 20,  L + 19 * W / 20, T + 7 * H / 20,
                        L + 16 * W / 20, T + 10 * H / 20, L + 13 * W / 20, T + 10 * H / 20, L + 12 * W / 20,
                        T + 12 * H / 20, L + 8 * W / 20,  T + 16 * H / 20, L + 5 * W / 20,  T + 19 * H / 20};
  Fill(dc, wrench);
  // From here on the context's fill colour equals its pen colour, also for the shapes drawn after
  // this icon.
  dc->fillColor = dc->penColor;
}
