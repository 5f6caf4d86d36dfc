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
