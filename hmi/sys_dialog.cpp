/*
 * Supplies the sizes and centring of the built-in dialogs and draws their frames, panels and
 * buttons. The drawing functions take inclusive rectangles and pass them through Cls_DrawRect
 * before any GDI call, except SysDlg_Panel, which expects a rectangle already converted. The last
 * sizes chosen stay in g_sizes between calls.
 */
#include "hmi/sys_dialog.h"

#include "graphics/util.h"

namespace {
SysDlgSizes g_sizes = {640, 470, 100, 35, 10, 25};
}  // namespace

SysDlgSizes SysDlg_Sizes(i32 w) {
  if (w <= 800) g_sizes = {640, 470, 100, 35, 10, 25};
  else if (w <= 1024) g_sizes = {836, 700, 131, 41, 26, 39};
  else if (w <= 1920) g_sizes = {896, 666, 131, 41, 26, 39};
  return g_sizes;
}

GDI_Rect SysDlg_Centred(i32 w, i32 h) {
  const i32 sw = scr_wdt ? scr_wdt : 800, sh = scr_hgt ? scr_hgt : 480;
  // A 640 x 470 dialog on an 800 x 480 screen runs from (80, 5) to (719, 474). A screen size of 0
  // has been replaced by 800 or 480 before this.
  const i32 l = (sw - w) / 2, t = (sh - h) / 2;
  return SysDlg_Rect(l, t, l + w - 1, t + h - 1);
}

void SysDlg_Fill(GDI_DC* dc, const GDI_Rect& r, u16 colour) {
  const GDI_Rect d = Cls_DrawRect(r);
  GDI_SetPen(dc, 0, 1, -1);
  GDI_SetFillColor(dc, static_cast<i16>(colour));
  GDI_Rectangle(dc, d.left, d.top, d.right, d.bottom);
}

void SysDlg_Panel(GDI_DC* dc, const GDI_Rect& d, bool pressed) {
  GDI_SetPen(dc, 1, 1, 0);
  GDI_SetFillColor(dc, static_cast<i16>(UTIL_SILVER));
  GDI_Rectangle(dc, d.left, d.top, d.right, d.bottom);
  UTIL_ShadeRect(dc, &d, pressed ? UTIL_DARK : UTIL_LIGHT, pressed ? UTIL_LIGHT : UTIL_DARK, 1);
}

GDI_Rect SysDlg_Frame(GDI_DC* dc, const GDI_Rect& r, u16 bar, const char* title) {
  SysDlg_Panel(dc, Cls_DrawRect(r));
  const GDI_Rect t = SysDlg_Rect(r.left + 4, r.top + 4, r.right - 4, r.top + 38);
  SysDlg_Fill(dc, t, bar);
  GDI_SelectFont(dc, 32, nullptr, nullptr);
  if (title) Cls_DrawText(dc, title, UTIL_LIGHT, 36, Cls_DrawRect(t));
  return t;
}

void SysDlg_Button(GDI_DC* dc, const GDI_Rect& r, const char* label, int state) {
  // Converted once here; SysDlg_Panel and the text below share the result and must not convert it
  // again.
  GDI_Rect d = Cls_DrawRect(r);
  u16 ink = 0;
  if (state) {
    SysDlg_Panel(dc, d, state == 2);
  } else {
    // The disabled button stays flat: its outline and label both take the dark shade and no raised
    // edge is drawn.
    ink = UTIL_DARK;
    GDI_SetPen(dc, 1, 1, static_cast<i16>(ink));
    GDI_SetFillColor(dc, static_cast<i16>(UTIL_SILVER));
    GDI_Rectangle(dc, d.left, d.top, d.right, d.bottom);
  }
  if (!label) return;
  GDI_SelectFont(dc, 32, nullptr, nullptr);
  Cls_DrawText(dc, label, ink, 36, d);
}

void SysDlg_ShadedButton(GDI_DC* dc, const GDI_Rect& r, const char* label) {
  const GDI_Rect d = Cls_DrawRect(r);
  GDI_SetPen(dc, 1, 1, 0);
  GDI_SetFillColor(dc, static_cast<i16>(UTIL_SILVER));
  UTIL_Button(dc, &d, 0);
  GDI_SelectFont(dc, 32, nullptr, nullptr);
  Cls_DrawText(dc, label, 0, 36, d);
}
