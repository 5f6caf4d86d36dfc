/*
 * Reads gradient blocks out of record bytes, fills rectangles with them, draws the tab marker and
 * divides a button's area between its picture and its caption. The functions keep no state of
 * their own: rectangles come in by pointer and go back adjusted, so the order of inset, caption
 * and clipping lies with the caller.
 */
#include "hmi/swtch_draw.h"

#include <algorithm>

#include "graphics/util.h"

bool SWD_ReadGradient(const u8* rec, u32 length, u32 offset, SwdGradient* out) {
  // Testing offset first keeps length - offset from wrapping; offset + 12 could wrap in u32 and
  // pass by mistake.
  if (!rec || !out || offset > length || length - offset < SWD_GRADIENT_SIZE) return false;
  const u8* g = rec + offset;
  out->mode = static_cast<i16>(LE_Get16(g));
  out->topBand = LE_Get16(g + 4);
  out->bottomBand = LE_Get16(g + 6);
  out->end = LE_Get16(g + 8);
  out->start = LE_Get16(g + 10);
  return true;
}

void SWD_GradientRect(GDI_DC* dc, const SwdGradient& g, const GDI_Rect& r) {
  GDI_SetFillColor(dc, static_cast<i16>(g.start));
  GDI_SetEndColor(dc, static_cast<i16>(g.end));
  // Equal colours need no ramp.
  GDI_SetGradient(dc, g.start == g.end ? 0 : static_cast<u8>(g.mode));
  GDI_GradientRect(dc, g.topBand, g.bottomBand, r.left, r.top, r.right, r.bottom);
}

u8 SWD_TabSide(const GDI_DC* dc, const GDI_Rect& obj) {
  const i32 centre = (obj.left + obj.right) / 2;
  // For an extent of 0 to 799 half is 400: an object from 100 to 200 has centre 150 and gives 1,
  // one centred on 400 gives 0.
  const i32 half = (dc->extent.right - dc->extent.left + 1) / 2;
  return centre < half ? 1 : 0;
}

void SWD_TabInset(GDI_Rect* picture, u8 side) {
  if (side)
    picture->left = static_cast<i16>(picture->left + 8);
  else
    picture->right = static_cast<i16>(picture->right - 8);
}

void SWD_DrawTab(GDI_DC* dc, const GDI_Rect& obj, u8 side) {
  // An object 50 high is cut to 32, so h is 16; a height of 25 gives 12 and the lower line ends at
  // top + 24.
  const i16 h = static_cast<i16>(std::min<i32>(obj.bottom - obj.top, 32) / 2);
  const i16 edge = side ? obj.left : obj.right;
  const i16 inner = side ? static_cast<i16>(obj.left + 8) : static_cast<i16>(obj.right - 8);
  const i16 tip = static_cast<i16>(obj.top + h);
  GDI_MoveTo(dc, edge, tip);
  GDI_LineTo(dc, inner, obj.top);
  GDI_MoveTo(dc, edge, tip);
  GDI_LineTo(dc, inner, static_cast<i16>(obj.top + 2 * h));
}

u8 SWD_PlaceCaption(GDI_DC* dc, const void* text, u8 align, SwdCentre centre, GDI_Rect* picture, GDI_Rect* caption) {
  if (!text) return SWD_CAP_NONE;
  u16 metrics[7] = {};
  GDI_GetTextMetrics(dc, metrics);
  const i32 block = static_cast<i32>(UTIL_StringLines(text)) * metrics[0];
  switch (align) {
    case 17:
    case 18:
    case 20:
      picture->top = static_cast<i16>(picture->top + block + 1);
      caption->bottom = static_cast<i16>(caption->top + block);
      return SWD_CAP_TOP;
    case 65:
    case 66:
    case 68:
      picture->bottom = static_cast<i16>(picture->bottom - block - 1);
      caption->top = static_cast<i16>(caption->bottom - block);
      return SWD_CAP_BOTTOM;
    case 33:
      // The new left edge is measured from the caption's left edge, not the picture's own, and the
      // caption rectangle stays as it was.
      picture->left = static_cast<i16>(caption->left + UTIL_StringWidth(dc, text));
      return SWD_CAP_LEFT;
    case 34:
      picture->right = static_cast<i16>(caption->right - UTIL_StringWidth(dc, text));
      return SWD_CAP_RIGHT;
    case 36: {
      const i32 w = picture->right - picture->left, h = picture->bottom - picture->top;
      if (centre == SWD_CENTRE_HALF) {
        picture->right = static_cast<i16>(picture->left + w / 2);
      } else {
        // With width 100 and height 40 the lever picture is min(203 / 6, 50) = 33 wide and the
        // square one min(50, 40) = 40.
        const i32 pw = centre == SWD_CENTRE_LEVER ? std::min((h * 5 + 3) / 6, w / 2) : std::min(w / 2, h);
        picture->right = static_cast<i16>(picture->left + pw);
      }
      caption->left = picture->right;
      return SWD_CAP_RIGHT;
    }
    default:
      return SWD_CAP_NONE;
  }
}

void SWD_ClipTo(GDI_Rect* r, const GDI_Rect& bound) {
  // Rectangles that do not meet come out with left beyond right or top beyond bottom.
  r->left = std::max(r->left, bound.left);
  r->top = std::max(r->top, bound.top);
  r->right = std::min(r->right, bound.right);
  r->bottom = std::min(r->bottom, bound.bottom);
}
