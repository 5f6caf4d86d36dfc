// Pieces the operator widgets (switch, lamp, bar, meter, selector) share: the
// control register's overlay of the object flags and small rectangle helpers;
// and the status buttons' (media status, alarm summary) tab, title and symbol.
#pragma once
#include <algorithm>

#include "hmi/cls_common.h"

struct RCB;

// Reads the control register (when linked) and lays its bits under the mask
// over the flags; bits 4-7 of the mask are colour choices and never flags.
// `value` gets the register's masked bits (0 without a register).
u32 Wgt_Flags(const u8* rec, const RCB* ctl, u16* value);
// Visibility from the overlaid flags against the state bits: shows (0x1020)
// or hides (0x2020) and returns the status bits.
u16 Wgt_Visibility(ObjInstance* head, u32 flags);
// The alternative colour chosen by the lowest of value bits 4-7 (fields at
// 56, 58, 60, 62), else `base`.
u16 Wgt_AltColour(const u8* rec, u16 value, u16 base);
// A gauge's control register step: the colour chosen by bits 4-7 (when the mask
// asks for them, `base` otherwise kept) and the visibility. False when the object
// is hidden; `status` gets the repaint and visibility bits to return.
bool Wgt_GaugeControl(const u8* rec, const RCB* ctl, ObjInstance* head, u16 base, u16* colour, u16* status);
// Flash phase following the global blink; 0x20 when it changed.
u16 Wgt_Flash(u32 flags, u8* phase);

inline GDI_Rect Wgt_Inset(const GDI_Rect& r, i32 dx, i32 dy) {
  return {static_cast<i16>(r.left + dx), static_cast<i16>(r.top + dy), static_cast<i16>(r.right - dx),
          static_cast<i16>(r.bottom - dy)};
}
inline GDI_Rect Wgt_Inset(const GDI_Rect& r, i32 d) { return Wgt_Inset(r, d, d); }
inline i32 Wgt_W(const GDI_Rect& r) { return r.right - r.left; }
inline i32 Wgt_H(const GDI_Rect& r) { return r.bottom - r.top; }
inline i32 Wgt_Min(const GDI_Rect& r) { return std::min(Wgt_W(r), Wgt_H(r)); }

// Status buttons. A tab moves the face 8 pixels in from the side of the screen
// half it sits in; `tabLeft` says whether the tab points left.
GDI_Rect Wgt_TabFace(const GDI_Rect& r, i32 screenWidth, u8* tabLeft);
// Side the title takes beside the symbol.
enum : u8 { WGT_NONE, WGT_TOP, WGT_LEFT, WGT_RIGHT, WGT_BOTTOM };
// Places a title of `font` by its alignment code against the face `r`: narrows
// `title` to it and leaves the rest of the face in `rest`. Returns the side.
u8 Wgt_PlaceTitle(GDI_DC* dc, const void* title, u8 font, u8 align, const GDI_Rect& r, GDI_Rect* titleRect,
                  GDI_Rect* rest);
// The symbol's square inside `rest`, pushed away from the title's side and
// clipped to the object (empty when nothing is left).
GDI_Rect Wgt_SymbolSquare(const GDI_Rect& rest, u8 side, const GDI_Rect& whole);
// The tab's two lines from the face toward the screen edge, or else the frame
// when `framed`, in the current pen.
void Wgt_DrawTabOrFrame(GDI_DC* dc, const GDI_Rect& face, bool tab, bool tabLeft, bool framed);
