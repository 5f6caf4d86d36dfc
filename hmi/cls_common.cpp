#include "hmi/cls_common.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "graphics/fonts.h"
#include "hmi/strmgr.h"
#include "platform/touch.h"

u8 Cls_Rec8(const u8* rec, u32 length, u32 offset) { return offset < length ? rec[offset] : 0; }
u16 Cls_Rec16(const u8* rec, u32 length, u32 offset) {
  return offset < length && length - offset >= 2 ? LE_Get16(rec + offset) : 0;
}

GDI_Rect Cls_DrawRect(const GDI_Rect& r) {
  return GDI_Rect{r.left, r.top, static_cast<i16>(r.right + 1), static_cast<i16>(r.bottom + 1)};
}

const void* Cls_ProgramText(u32 offset) {
  const u32 unit = PGM_UnicodePresent ? 2 : 1;
  if (offset < unit) return nullptr;
  // The line count sits in front of the first character.
  const u8* p = STR_Text(offset - unit);
  const u32 room = STR_Room(offset - unit);
  if (!p || room < unit) return nullptr;
  // 16-bit characters are read as such: a text at an odd address is not one.
  if (unit == 2 && (reinterpret_cast<uintptr_t>(p) & 1)) return nullptr;
  const u32 lines = unit == 2 ? LE_Get16(p) : p[0];
  // Every line must end inside the set: the text drawers walk them all.
  u32 ends = 0;
  for (u32 i = unit; ends < lines; i += unit) {
    if (room - i < unit) return nullptr;
    const u32 c = unit == 2 ? LE_Get16(p + i) : p[i];
    if (c < 4) ++ends;
  }
  return p + unit;
}

void Cls_DrawText(GDI_DC* dc, const char* text, u16 colour, i32 align, const GDI_Rect& r) {
  char buf[512];
  const size_t n = std::min(std::strlen(text), sizeof buf - 2);
  std::memcpy(buf + 1, text, n);
  buf[n + 1] = 0;
  u8 lines = 1;
  for (size_t i = 0; i < n; ++i) lines = static_cast<u8>(lines + (static_cast<u8>(text[i]) < 4));
  buf[0] = static_cast<char>(lines);
  GDI_SetTextColor(dc, static_cast<i16>(colour));
  GDI_SetFillColor(dc, GDI_NOFILL);
  GDI_RectByteTextOut(dc, align, &r, buf + 1);
}

bool Cls_TouchGranted(const u8* rec) {
  if (!UserGotAccess(static_cast<u8>(Obj_AccessLevel(rec)))) {
    TCH_Beep(125);
    return false;
  }
  USRMGR_resetTimeout();
  return true;
}
