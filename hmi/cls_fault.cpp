// FAULT: the panel shown in place of a page that cannot be shown, with a button
// that tries to recover. The record is a template of the screen program and is
// read-only: the panel's place and the grey-scale fill live in the instance.
#include <cstdio>

#include "graphics/util.h"
#include "graphics/vidmgr.h"
#include "hmi/classes.h"
#include "hmi/cls_common.h"
#include "platform/system.h"
#include "platform/touch.h"

namespace {

constexpr u32 FLT_FILL = 18, FLT_COLOUR = 20, FLT_ALIGN = 26, FLT_FONT = 27;

struct FaultInstance {
  ObjInstance head;  // rect: the panel
  GDI_Rect button, title, message;
  u16 fill;
};

// Takes a rectangle as stored in the instance and converts it here, so callers must not pass one
// that has already been through Cls_DrawRect. The filled box comes first because UTIL_ShadeRect
// then draws over it with two shades derived from the fill.
void ShadedBox(GDI_DC* dc, const GDI_Rect& r, u16 fill, u16 pen) {
  const GDI_Rect d = Cls_DrawRect(r);
  GDI_SetPen(dc, 1, 1, static_cast<i16>(pen));
  GDI_SetFillColor(dc, static_cast<i16>(fill));
  GDI_Rectangle(dc, d.left, d.top, d.right, d.bottom);
  u16 light = 0, dark = 0;
  UTIL_3DShades(0, fill, &light, &dark);
  UTIL_ShadeRect(dc, &d, light, dark, 1);
}

}  // namespace

u16 FAULT_Create(const u8* rec, ObjInstance* inst) {
  auto* in = reinterpret_cast<FaultInstance*>(inst);
  const i16 cx = static_cast<i16>(scr_wdt / 2), cy = static_cast<i16>(scr_hgt / 2);
  // The panel is 380 by 190 around the screen centre: on a 640 by 480 screen it runs from 130, 145
  // to 510, 335.
  in->head.rect = {static_cast<i16>(cx - 190), static_cast<i16>(cy - 95), static_cast<i16>(cx + 190),
                   static_cast<i16>(cy + 95)};
  in->title = {static_cast<i16>(cx - 186), static_cast<i16>(cy - 91), static_cast<i16>(cx + 186),
               static_cast<i16>(cy - 56)};
  in->message = {static_cast<i16>(cx - 186), static_cast<i16>(cy - 56), static_cast<i16>(cx + 186),
                 static_cast<i16>(cy + 19)};
  // The three areas stack without gaps: the message starts where the title ends, at cy - 56, and
  // the button starts where the message ends, at cy + 19.
  in->button = {static_cast<i16>(cx - 170), static_cast<i16>(cy + 19), static_cast<i16>(cx + 170),
                static_cast<i16>(cy + 75)};
  in->fill = SYS_fGrayScale ? 11 : LE_Get16(rec + FLT_FILL);
  in->head.state |= 1;
  return sizeof(FaultInstance);
}
// FAULT_Create lays this struct over the caller's instance area, so a struct grown past the
// default size has to stop the build.
static_assert(sizeof(FaultInstance) <= OBJ_INST_DEFAULT);

// "User screen 7 undefined", or "... value invalid" when no page is current.
void FAULT_MessageText(char* out, size_t size) {
  const char* what = PAGE_mode == 1 ? "User screen " : PAGE_mode == 2 ? "Alarm screen " : "System screen ";
  if (PAGE_current == 0)
    std::snprintf(out, size, "%svalue invalid", what);
  else
    std::snprintf(out, size, "%s%u undefined", what, static_cast<unsigned>(PAGE_current));
}

void FAULT_Paint(const u8* rec, ObjInstance* inst, u16 mode) {
  if (!(mode & 1)) return;
  auto* in = reinterpret_cast<FaultInstance*>(inst);
  GDI_DC* dc = in->head.dc;
  const u16 pen = LE_Get16(rec + FLT_COLOUR);
  ShadedBox(dc, in->head.rect, in->fill, pen);
  const GDI_Rect title = Cls_DrawRect(in->title);
  GDI_SetPen(dc, 0, 1, -1);
  GDI_SetFillColor(dc, static_cast<i16>(SYS_fGrayScale ? 5 : 0xF820));
  GDI_Rectangle(dc, title.left, title.top, title.right, title.bottom);
  GDI_SelectFont(dc, 32, nullptr, nullptr);
  Cls_DrawText(dc, "Display Error", UTIL_LIGHT, 36, title);
  // The longest text, a system screen with a ten-digit number, takes 34 characters and the
  // terminator.
  char text[64];
  FAULT_MessageText(text, sizeof text);
  GDI_SelectFont(dc, rec[FLT_FONT], nullptr, nullptr);
  Cls_DrawText(dc, text, pen, rec[FLT_ALIGN], Cls_DrawRect(in->message));
  ShadedBox(dc, in->button, in->fill, pen);
  Cls_DrawText(dc, "Attempt to recover", pen, 36, Cls_DrawRect(in->button));
}

u16 FAULT_Signal(const u8*, ObjInstance* inst, u16 msg, u32 arg) {
  auto* in = reinterpret_cast<FaultInstance*>(inst);
  // The touch point is tested against the stored rectangle, not the converted one that FAULT_Paint
  // draws.
  if (msg != 256 || !GDI_PtInRect(&in->button, Cls_ArgX(arg), Cls_ArgY(arg))) return 0;
  TCH_Beep(3);
  // Mode 1 answers with a status for the caller to act on. Otherwise a zero is written to system
  // item 2 in mode 2, or to item 3 in any other mode.
  if (PAGE_mode == 1) return 0x80;
  SYS_WriteSys(PAGE_mode == 2 ? 2 : 3, 0);
  return 0;
}

void FAULT_Destroy(const u8*, ObjInstance*) {}
