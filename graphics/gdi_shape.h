// Shape internals shared by the plain and the gradient shapes.
#pragma once
#include "graphics/gdi.h"

// Pen bands and centres of an inclusive shape rectangle (dc->shape).
void GdiShapeSetup(GDI_DC* dc, i32 l, i32 t, i32 r, i32 b);
// Half-widths per row offset from the centre: t[0] = a, t[1..b], t[b+1] = 0.
// which: 0 the outer, 1 the inner table. False when b is out of the table's range.
bool GdiEllipseTable(i32 which, i32 a, i32 b, const i32** table);
// One clipped run of inclusive columns.
void GdiRun(GDI_DC* dc, i32 y, i32 x1, i32 x2, i16 colour);
bool GdiDrawable(const GDI_DC* dc);
// The bevel of UTIL_ShadeRect: its twelve one-pixel lines (MoveTo and LineTo
// under a solid pen of width 1) in their order, light along the top and down
// the left, dark down the right and along the bottom, three each, inside the
// inclusive corners (x0, y0) and (x1, y1), stored as runs and blocks. The pen
// position and pattern bit are left as the lines leave them. False, with
// nothing drawn, for a bevel of lines shorter than two pixels or a context
// that cannot be drawn on: the lines themselves draw those.
bool GdiBevel(GDI_DC* dc, i32 x0, i32 y0, i32 x1, i32 y1, i16 light, i16 dark);
