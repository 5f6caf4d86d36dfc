/*
 * Holds what the keypads share: finding the field under edit, passing keys to the object below and
 * drawing the frame, title, arrows and highlighted text. The field normally comes from the root
 * control block's instance, but a loan kept in two globals can replace it. Drawing state stays in
 * the context between calls, so Kpd_DrawFrame comes before Kpd_DrawTitle, whose fallback reads the
 * text colour set there.
 */
#include "hmi/keypad_common.h"

#include <algorithm>
#include <cstring>

#include "graphics/fonts.h"
#include "graphics/util.h"
#include "hmi/objm.h"
#include "hmi/sys_dialog.h"

namespace {
const ObjInstance* g_lender = nullptr;
EditInstance* g_lent = nullptr;
}  // namespace

// The pointer is stored and the field is not copied, so the field must outlive the loan. A new
// loan replaces the previous one.
void Kpd_LendField(const ObjInstance* requester, EditInstance* field) {
  g_lender = field ? requester : nullptr;
  g_lent = field;
}

// The loan counts only while its lender is the root object; over another object the instance
// itself is read as an EditInstance, so it must start with that layout.
EditInstance* Kpd_Requester() {
  ObjCtlBlock* root = OBJM_GetRootOCB();
  if (!root) return nullptr;
  if (g_lent && root->instance == g_lender) return g_lent;
  return reinterpret_cast<EditInstance*>(root->instance);
}

GDI_Rect Kpd_Place(const GDI_DC* dc, i16 w, i16 h) {
  // The extent holds the last pixel, hence + 1. A 300-wide keypad on an 800-wide screen gets left
  // 400 - 150 = 250 and right 550.
  const i32 sw = dc ? dc->extent.right + 1 : 800;
  const i32 sh = dc ? dc->extent.bottom + 1 : 480;
  const i32 left = std::max<i32>(0, sw / 2 - w / 2);
  const i32 top = std::max<i32>(0, sh / 2 - h / 2);
  return {static_cast<i16>(left), static_cast<i16>(top), static_cast<i16>(left + w), static_cast<i16>(top + h)};
}

u16 Kpd_Forward(u16 key, u16 savedState) {
  ObjCtlBlock* root = OBJM_GetRootOCB();
  if (!root || !root->Signal) return 0;
  const u16 r = root->Signal(root->record, root->instance, OM_KEY, key);
  // Restored after Signal returns, so changes the handler made to the state while taking the key
  // are undone too.
  if (r & OS_REFUSE) root->instance->state = savedState;
  return r;
}

void Kpd_Arrow(GDI_DC* dc, i16 x, i16 y, i16 w, i16 h, int dir) {
  // Three x, y pairs inset by a quarter of the box: dir 0 in a 40 x 40 box at the origin gives
  // (20,10), (10,30), (30,30).
  i16 p[6];
  switch (dir) {
    case 0:
      p[0] = x + w / 2, p[1] = y + h / 4, p[2] = x + w / 4, p[3] = y + h - h / 4;
      p[4] = x + w - w / 4, p[5] = y + h - h / 4;
      break;
    case 1:
      p[0] = x + w / 4, p[1] = y + h / 4, p[2] = x + w / 2, p[3] = y + h - h / 4;
      p[4] = x + w - w / 4, p[5] = y + h / 4;
      break;
    case 2:
      p[0] = x + w / 4, p[1] = y + h / 2, p[2] = x + w - w / 4, p[3] = y + h / 4;
      p[4] = x + w - w / 4, p[5] = y + h - h / 4;
      break;
    default:
      p[0] = x + w / 4, p[1] = y + h / 4, p[2] = x + w - w / 4, p[3] = y + h / 2;
      p[4] = x + w / 4, p[5] = y + h - h / 4;
      break;
  }
  GDI_Polygon(dc, p, 3);
}

void Kpd_HighlightText(GDI_DC* dc, i16 x, i16 y, const char* text, i32 from, i32 n, u16 ink, u16 paper) {
  GDI_SetTextColor(dc, static_cast<i16>(ink));
  GDI_SetFillColor(dc, static_cast<i16>(paper));
  GDI_ByteTextOut(dc, x, y, text);
  const i32 len = static_cast<i32>(std::strlen(text));
  if (n <= 0 || from < 0 || from >= len) return;
  // Cuts the run at the text's end: from 3, n 10 in a 5-byte text inverts 2 bytes.
  n = std::min(n, len - from);
  char run[256];
  const i32 m = std::min<i32>(n, sizeof run - 1);
  std::memcpy(run, text + from, static_cast<size_t>(m));
  run[m] = 0;
  i32 before = 0;
  GDI_GetTextnWidth(dc, text, &before, from);
  GDI_SetTextColor(dc, static_cast<i16>(paper));
  GDI_SetFillColor(dc, static_cast<i16>(ink));
  GDI_ByteTextOut(dc, static_cast<i16>(x + before), y, run);
}

void Kpd_DrawTitle(GDI_DC* dc, const GDI_Rect& bar, const void* title, const char* fallback) {
  const GDI_Rect d = Cls_DrawRect(bar);
  if (title) {
    i32 cw = 0;
    GDI_SelectFont(dc, 32, &cw, nullptr);
    // Two characters are left as margin: a bar 400 wide with 12-pixel characters allows 33 - 2 =
    // 31.
    const i32 chars = std::clamp<i32>((bar.right - bar.left) / std::max<i32>(cw, 1) - 2, 1, 255);
    // The cut text gets its line count in front of its first character, where
    // the text routines look for it; the first character is what comes back.
    alignas(2) u8 cut[2 + 2 * 256 + 2] = {};
    const void* text = UTIL_LimitMultiStr(cut, title, 1, chars);
    GDI_SetFillColor(dc, GDI_NOFILL);
    GDI_RectTextOut(dc, 36, &d, text);
  } else if (fallback) {
    Cls_DrawText(dc, fallback, static_cast<u16>(dc->textColor), 36, d);
  }
}

GDI_Rect Kpd_DrawFrame(GDI_DC* dc, const GDI_Rect& b) {
  SysDlg_Panel(dc, b);
  const GDI_Rect bar{static_cast<i16>(b.left + 4), static_cast<i16>(b.top + 4), static_cast<i16>(b.right - 4),
                     static_cast<i16>(b.top + 39)};
  GDI_SetPen(dc, 0, 1, -1);
  GDI_SetFillColor(dc, 63);
  GDI_Rectangle(dc, bar.left, bar.top, bar.right, bar.bottom);
  GDI_SelectFont(dc, 32, nullptr, nullptr);
  GDI_SetTextColor(dc, static_cast<i16>(UTIL_LIGHT));
  return bar;
}
