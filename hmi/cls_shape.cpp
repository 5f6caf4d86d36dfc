// SHAPE: a line, rectangle, ellipse or round rectangle, shown, hidden,
// flashed and recoloured by its control register.
#include <algorithm>

#include "hmi/classes.h"
#include "hmi/cls_visual.h"

namespace {

constexpr u32 SHP_INSETS = 22, SHP_PEN_STYLE = 26, SHP_PEN_WIDTH = 27, SHP_KIND = 29;

// Kinds 0 and 1 are lines and have no inside to fill.
bool Filled(const u8* rec) { return rec[SHP_KIND] >= 2 && !Visual_Transparent(rec); }

// The colour the control register's choice replaces: the fill of a filled
// shape, else the pen.
u16 BaseColour(const u8* rec) { return LE_Get16(rec + (Filled(rec) ? VIS_FILL : VIS_COLOUR)); }

}  // namespace

// A third of the shorter side, at most 25: 60 by 30 gives 10, 200 by 120 gives 25.
i16 SHAPE_CornerRadius(i16 width, i16 height) { return static_cast<i16>(std::min(std::min(width, height) / 3, 25)); }

u16 SHAPE_Create(const u8* rec, ObjInstance* inst) {
  auto* in = reinterpret_cast<VisualInstance*>(inst);
  const u16 size = Visual_Create(rec, in, BaseColour(rec));
  // Paint uses the gradient only while the current colour equals its start colour, so the two have
  // to agree from the beginning.
  if (in->v.hasGradient) in->v.colour = in->v.gradStart;
  return size;
}

// In the flash phase nothing is drawn at all, so whatever lies behind has to be restored by the
// caller.
void SHAPE_Paint(const u8* rec, ObjInstance* inst, u16) {
  auto* in = reinterpret_cast<VisualInstance*>(inst);
  if (in->v.flash) return;
  GDI_DC* dc = in->head.dc;
  const u8 kind = rec[SHP_KIND];
  const u8 width = rec[SHP_PEN_WIDTH];
  const bool filled = Filled(rec);
  // A filled shape keeps its pen colour and takes the current colour as fill;
  // lines and outlines are drawn in the current colour.
  GDI_SetPen(dc, rec[SHP_PEN_STYLE], width,
             static_cast<i16>(filled ? LE_Get16(rec + VIS_COLOUR) : in->v.colour));
  GDI_Rect r = Obj_Rect(rec);
  if (kind < 2) {
    const u8* ins = rec + SHP_INSETS;
    const u32 flags = Obj_Flags(rec);
    i16 x0, y0, x1, y1;
    // Kind 0 runs from top left to bottom right, and flag 0x10 or 0x20 straightens it to a
    // vertical or horizontal line. Kind 1 runs from bottom left to top right, with the left and
    // right insets swapped.
    if (kind == 0) {
      x0 = static_cast<i16>(r.left + ins[0]);
      y0 = static_cast<i16>(r.top + ins[1]);
      x1 = static_cast<i16>(r.right - ins[2]);
      y1 = static_cast<i16>(r.bottom - ins[3]);
      if (flags & 0x10)
        x1 = x0;
      else if (flags & 0x20)
        y1 = y0;
    } else {
      x0 = static_cast<i16>(r.left + ins[2]);
      y0 = static_cast<i16>(r.bottom - ins[3]);
      x1 = static_cast<i16>(r.right - ins[0]);
      y1 = static_cast<i16>(r.top + ins[1]);
    }
    GDI_MoveTo(dc, x0, y0);
    GDI_LineTo(dc, x1, y1);
    return;
  }
  // The outline is moved inwards by half the pen width to keep a thick pen inside the object.
  const i16 half = static_cast<i16>(width / 2);
  GDI_DeflateRect(&r, half, half);
  r = Cls_DrawRect(r);
  // A width of 4 deflates by 2 and then moves right and bottom out by 1; a width of 3 deflates by
  // 1 and stays as it is.
  if (width % 2 == 0) {
    r.right = static_cast<i16>(r.right + 1);
    r.bottom = static_cast<i16>(r.bottom + 1);
  }
  bool gradient = false;
  // Any other colour picked by the control register replaces the gradient with a flat fill.
  if (in->v.hasGradient && in->v.colour == in->v.gradStart) {
    gradient = Visual_SetFill(dc, rec, in);
  } else {
    GDI_SetFillColor(dc, filled || in->v.hasGradient ? static_cast<i16>(in->v.colour) : GDI_NOFILL);
  }
  switch (kind) {
    case 2:
      if (gradient)
        GDI_GradientRect(dc, 0, 0, r.left, r.top, r.right, r.bottom);
      else
        GDI_Rectangle(dc, r.left, r.top, r.right, r.bottom);
      break;
    case 3:
      if (gradient)
        GDI_GradEllipse(dc, 0, 0, r.left, r.top, r.right, r.bottom);
      else
        GDI_Ellipse(dc, r.left, r.top, r.right, r.bottom);
      break;
    case 4: {
      // The radius is doubled for the drawing calls: 90 by 60 has a radius of 20 and passes 40.
      const i16 c = static_cast<i16>(2 * SHAPE_CornerRadius(static_cast<i16>(r.right - r.left),
                                                            static_cast<i16>(r.bottom - r.top)));
      if (gradient)
        GDI_GradRoundRect(dc, 0, 0, r.left, r.top, r.right, r.bottom, c, c);
      else
        GDI_RoundRect(dc, r.left, r.top, r.right, r.bottom, c, c);
      break;
    }
    default:
      break;
  }
}

u16 SHAPE_Signal(const u8* rec, ObjInstance* inst, u16 msg, u32 arg) {
  if (msg != 64) return 0;
  auto* in = reinterpret_cast<VisualInstance*>(inst);
  // The base has to match what Create started with, so that dropping the register's choice brings
  // the gradient back.
  return Visual_Scan(rec, in, arg, in->v.hasGradient ? in->v.gradStart : BaseColour(rec));
}

void SHAPE_Destroy(const u8*, ObjInstance*) {}
