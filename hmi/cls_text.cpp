// TEXT: a caption in a box, shown, hidden, flashed and recoloured by its
// control register.
#include "graphics/util.h"
#include "hmi/classes.h"
#include "hmi/cls_visual.h"

namespace {

// Paints a box and its text from the record, leaving setup, fill and the control register scan to
// the shared Visual_ helpers. TEXT_Paint draws the box for bit 0 of mode and the text for bit 1,
// using the colour and flash state held in the VisualInstance. The box is drawn by PaintBox, which
// also serves to wipe the text while it flashes.
constexpr u32 TXT_STRING = 22, TXT_ALIGN = 26, TXT_FONT = 27;

// The box: fill (plain or gradient), border and shading.
void PaintBox(const u8* rec, VisualInstance* in) {
  GDI_DC* dc = in->head.dc;
  const u32 flags = Obj_Flags(rec);
  const GDI_Rect r = Cls_DrawRect(Obj_Rect(rec));
  GDI_SetPen(dc, (flags & 0x4) ? 1 : 0, 1, static_cast<i16>(LE_Get16(rec + VIS_COLOUR)));
  if (Visual_SetFill(dc, rec, in))
    GDI_GradientRect(dc, 0, 0, r.left, r.top, r.right, r.bottom);
  else
    GDI_Rectangle(dc, r.left, r.top, r.right, r.bottom);
  if (flags & 0xC0) {
    const i16 fill = static_cast<i16>(LE_Get16(rec + VIS_FILL));
    // The shades derive from the colour in view: the gradient's start, else the fill. A fill of -1
    // is no colour, so silver stands in for it.
    const u16 base = in->v.hasGradient ? in->v.gradStart : (fill == -1 ? UTIL_SILVER : static_cast<u16>(fill));
    u16 light = 0, dark = 0;
    UTIL_3DShades((flags & 0x80) ? 0 : 1, base, &light, &dark);
    UTIL_ShadeRect(dc, &r, light, dark, (flags & 0x4) ? 1 : 0);
  }
}

}  // namespace

u16 TEXT_Create(const u8* rec, ObjInstance* inst) {
  auto* in = reinterpret_cast<VisualInstance*>(inst);
  const u16 size = Visual_Create(rec, in, LE_Get16(rec + VIS_COLOUR));
  const u32 flags = Obj_Flags(rec);
  // Shading takes precedence over the border: with both set the rectangle shrinks by 3, not by 4.
  const i16 shrink = (flags & 0xC0) ? 3 : ((flags & 0x4) ? 1 : 0);
  GDI_DeflateRect(&in->head.rect, shrink, shrink);
  return size;
}

void TEXT_Paint(const u8* rec, ObjInstance* inst, u16 mode) {
  auto* in = reinterpret_cast<VisualInstance*>(inst);
  GDI_DC* dc = in->head.dc;
  const u32 flags = Obj_Flags(rec);
  if (mode & 1) PaintBox(rec, in);
  if (!(mode & 2) || !(flags & 0x800)) return;
  // Without a box of its own, a transparent text has nothing to paint over itself here.
  if (in->v.flash) {
    // The flash's on phase shows the box without its text.
    if (!Visual_Transparent(rec)) PaintBox(rec, in);
    return;
  }
  const GDI_Rect rr = Obj_Rect(rec);
  const GDI_Rect tr{static_cast<i16>(rr.left + 4), static_cast<i16>(rr.top + 4), static_cast<i16>(rr.right - 5),
                    static_cast<i16>(rr.bottom - 5)};
  const void* text = Cls_ProgramText(LE_Get32(rec + TXT_STRING));
  if (!text) return;
  GDI_SelectFont(dc, rec[TXT_FONT], nullptr, nullptr);
  // The text uses the instance's current colour, while the border keeps the record's.
  GDI_SetTextColor(dc, static_cast<i16>(in->v.colour));
  GDI_SetFillColor(dc, GDI_NOFILL);
  GDI_RectTextOut(dc, rec[TXT_ALIGN], &tr, text);
}

u16 TEXT_Signal(const u8* rec, ObjInstance* inst, u16 msg, u32 arg) {
  if (msg != 64) return 0;
  return Visual_Scan(rec, reinterpret_cast<VisualInstance*>(inst), arg, LE_Get16(rec + VIS_COLOUR));
}

void TEXT_Destroy(const u8*, ObjInstance*) {}
