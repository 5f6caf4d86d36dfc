/*
 * Helpers that widgets call on each scan and when laying out a status button; what must last
 * between calls stays with the caller. For a scan, Wgt_Flags overlays the register on the record's
 * flags, then Wgt_AltColour and Wgt_Visibility turn the result into a colour and state bits, a
 * chain Wgt_GaugeControl runs in one call. For a button, the face from Wgt_TabFace can go to
 * Wgt_PlaceTitle, whose remaining area and side feed Wgt_SymbolSquare.
 */
#include "hmi/cls_widget.h"

#include "graphics/util.h"

#include "platform/syslink.h"
#include "platform/touch.h"

u32 Wgt_Flags(const u8* rec, const RCB* ctl, u16* value) {
  u32 flags = Obj_Flags(rec);
  *value = 0;
  if (!ctl) return flags;
  u16 v = 0;
  SYS_ReadReg(&v, ctl, 2);
  const u16 mask = Obj_CtlMask(rec);
  *value = v & mask;
  // With mask 0x13 and register 0x12, `value` becomes 0x12, but just bits 0 and 1 replace flags;
  // bit 4 stays a colour choice.
  const u16 flagMask = mask & static_cast<u16>(~0x00F0);
  return (flags & ~static_cast<u32>(flagMask)) | (v & flagMask);
}

u16 Wgt_Visibility(ObjInstance* head, u32 flags) {
  // Compares with the state bit, so an unchanged flag returns 0 and causes no repaint.
  const bool shown = (head->state & OST_VISIBLE) != 0;
  if ((flags & OF_VISIBLE) && !shown) {
    head->state = static_cast<u16>((head->state | OST_VISIBLE) & ~OST_INACTIVE);
    return OS_SHOW | OS_REPAINT;
  }
  if (!(flags & OF_VISIBLE) && shown) {
    head->state = static_cast<u16>((head->state | OST_INACTIVE) & ~OST_VISIBLE);
    return OS_HIDE | OS_REPAINT;
  }
  return 0;
}

u16 Wgt_AltColour(const u8* rec, u16 value, u16 base) {
  const u32 len = Cls_RecLength(rec);
  for (u32 bit = 4; bit < 8; ++bit)
    if (value & (1u << bit)) {
      // Bit 5 reads offset 58, so the record must be at least 60 bytes long; a shorter one gives
      // `base`.
      const u32 at = 56 + 2 * (bit - 4);
      return at + 2 <= len ? LE_Get16(rec + at) : base;
    }
  return base;
}

u16 Wgt_Flash(u32 flags, u8* phase) {
  if (flags & OF_FLASH) {
    const u8 p = sysFlash ? 1 : 0;
    if (p == *phase) return 0;
    *phase = p;
    return OS_REPAINT;
  }
  // Flashing stopped in the on phase needs one last repaint to draw the object normally.
  if (!*phase) return 0;
  *phase = 0;
  return OS_REPAINT;
}

bool Wgt_GaugeControl(const u8* rec, const RCB* ctl, ObjInstance* head, u16 base, u16* colour, u16* status) {
  u16 value = 0;
  const u32 flags = Wgt_Flags(rec, ctl, &value);
  if (Obj_CtlMask(rec) & 0x00F0) {
    const u16 chosen = Wgt_AltColour(rec, value, base);
    if (chosen != *colour) {
      *colour = chosen;
      *status |= OS_REPAINT;
    }
  }
  // Runs after the colour step, so a hidden object's colour is up to date when it is shown again.
  // False comes on the scan that hides the object; later scans find nothing changed and return
  // true. `status` is otherwise ORed into, so the caller must initialise it.
  const u16 vis = Wgt_Visibility(head, flags);
  if (vis & OS_HIDE) {
    *status = vis;
    return false;
  }
  *status |= vis;
  return true;
}

GDI_Rect Wgt_TabFace(const GDI_Rect& r, i32 screenWidth, u8* tabLeft) {
  GDI_Rect face = r;
  *tabLeft = 0;
  // Compares centres: a face from 100 to 180 on an 800-pixel screen has its centre at 140, so its
  // left edge moves to 108.
  if ((r.left + r.right) / 2 < screenWidth / 2) {
    face.left = static_cast<i16>(r.left + 8);
    *tabLeft = 1;
  } else {
    face.right = static_cast<i16>(r.right - 8);
  }
  return face;
}

u8 Wgt_PlaceTitle(GDI_DC* dc, const void* title, u8 font, u8 align, const GDI_Rect& r, GDI_Rect* titleRect,
                  GDI_Rect* rest) {
  i32 cw = 0, th = 0;
  GDI_SelectFont(dc, font, &cw, &th);
  // A null title still takes one line of height but no width. Each case moves one edge of
  // `titleRect` and `rest`, so the caller must fill both beforehand.
  const i32 n = title ? UTIL_StringLines(title) : 1;
  const i32 w = title ? UTIL_StringWidth(dc, title) : 0;
  switch (align) {
    case 17: case 18: case 20:
      titleRect->bottom = static_cast<i16>(r.top + 4 + n * th);
      rest->top = static_cast<i16>(r.top + 1 + n * th);
      return WGT_TOP;
    case 33:
      titleRect->right = static_cast<i16>(r.left + 4 + w);
      rest->left = titleRect->right;
      return WGT_LEFT;
    case 34:
      titleRect->left = static_cast<i16>(r.right - 5 - w);
      rest->right = titleRect->left;
      return WGT_RIGHT;
    case 36: {
      // Centred: the symbol keeps a square of the face's height at the left, or half a narrow face.
      const i32 width = r.right - r.left, height = r.bottom - r.top;
      // A face 100 wide and 40 high starts its title 40 in; one 60 wide and 40 high starts it 30
      // in.
      titleRect->left = static_cast<i16>(width / 2 > height ? r.left + height : r.left + width / 2);
      rest->right = titleRect->left;
      return WGT_RIGHT;
    }
    case 65: case 66: case 68:
      titleRect->top = static_cast<i16>(r.bottom - 5 - n * th);
      rest->bottom = static_cast<i16>(r.bottom - 1 - n * th);
      return WGT_BOTTOM;
    default: return WGT_NONE;
  }
}

GDI_Rect Wgt_SymbolSquare(const GDI_Rect& rest, u8 side, const GDI_Rect& whole) {
  GDI_Rect q = rest;
  const i16 w = static_cast<i16>(q.right - q.left), h = static_cast<i16>(q.bottom - q.top);
  // The margin is a twelfth of the shorter side, at least 4. A 100 by 60 area loses 5 on each
  // side, leaving 90 by 50, then is cut to 50 by 50.
  const i16 d = static_cast<i16>(std::max(std::min(w, h) / 12, 4));
  GDI_DeflateRect(&q, d, d);
  const i16 qw = static_cast<i16>(q.right - q.left), qh = static_cast<i16>(q.bottom - q.top);
  if (qw > qh) {
    if (side == WGT_RIGHT) q.right = static_cast<i16>(q.left + qh);
    else if (side == WGT_LEFT) q.left = static_cast<i16>(q.right - qh);
    else { q.left = static_cast<i16>(q.left + (qw - qh) / 2); q.right = static_cast<i16>(q.left + qh); }
  } else {
    if (side == WGT_BOTTOM) q.bottom = static_cast<i16>(q.top + qw);
    else if (side == WGT_TOP) q.top = static_cast<i16>(q.bottom - qw);
    else { q.top = static_cast<i16>(q.top + (qh - qw) / 2); q.bottom = static_cast<i16>(q.top + qw); }
  }
  GDI_Rect out{};
  GDI_IntersectRect(&out, &q, &whole);
  return out;
}

void Wgt_DrawTabOrFrame(GDI_DC* dc, const GDI_Rect& face, bool tab, bool tabLeft, bool framed) {
  if (tab) {
    // The tab covers at most the top 32 pixels of the face, its point halfway down and 8 pixels
    // outside, in the strip Wgt_TabFace cut off.
    const i16 d = static_cast<i16>(std::min(face.bottom - face.top, 32) / 2);
    const i16 edge = tabLeft ? static_cast<i16>(face.left - 8) : static_cast<i16>(face.right + 8);
    const i16 own = tabLeft ? face.left : face.right;
    GDI_MoveTo(dc, edge, static_cast<i16>(face.top + d));
    GDI_LineTo(dc, own, face.top);
    GDI_MoveTo(dc, edge, static_cast<i16>(face.top + d));
    GDI_LineTo(dc, own, static_cast<i16>(face.top + 2 * d));
  } else if (framed) {
    const GDI_Rect d = Cls_DrawRect(face);
    GDI_Rectangle(dc, d.left, d.top, d.right, d.bottom);
  }
}
