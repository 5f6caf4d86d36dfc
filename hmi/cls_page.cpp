// PAGE: the page button. Touched, or when its remote input turns on, it opens
// another user screen (fixed or from a register) or goes back to the previous one.
#include <algorithm>

#include "graphics/icons.h"
#include "graphics/util.h"
#include "graphics/vidmgr.h"
#include "hmi/classes.h"
#include "hmi/cls_common.h"
#include "hmi/objm.h"
#include "hmi/swtch_draw.h"
#include "platform/syslink.h"
#include "platform/touch.h"

namespace {

constexpr u32 PG_COLOUR = 18, PG_LINE = 20, PG_CAPTION = 22, PG_ALIGN = 26, PG_FONT = 27, PG_REMOTE = 32,
              PG_REMOTE_LEN = 34, PG_TARGET = 36, PG_TARGET_LEN = 38, PG_ALT = 40;

// State kept between calls: PAGE_Create fills in the geometry and the register links, PAGE_Signal
// updates colour, enable and flash state, and PAGE_Paint draws from them. PAGE_Create sets each
// field explicitly, apart from parts of the head.
struct PageInstance {
  ObjInstance head;       // rect: the object rectangle
  GDI_Rect caption, icon;
  u16 iconColour;
  // The three links stay null when the record names no usable reference, so PAGE_Signal tests
  // remote and ctl before it reads through them.
  RCB* remote;
  RCB* target;
  RCB* ctl;
  u16 gradStart, gradEnd;
  // lastRemote holds the last remote value acted on; fullRepaint asks the next paint to draw the
  // face even if its mode does not.
  u8 tabSide, enabled, flash, lastRemote, fullRepaint;
  GDI_Rect inner;         // the face of the rounded style
};

bool Rounded(u32 flags) { return (flags & 0x10000) != 0; }
i32 MinSide(const GDI_Rect& r) { return std::min(r.right - r.left, r.bottom - r.top); }

GDI_Rect Inset(const GDI_Rect& r, i32 d) {
  return {static_cast<i16>(r.left + d), static_cast<i16>(r.top + d), static_cast<i16>(r.right - d),
          static_cast<i16>(r.bottom - d)};
}

// The icon descriptor follows the alternative colours and the gradient block.
u8 IconKind(const u8* rec, u32 len) {
  // The descriptor has no fixed offset. With a colour mask but no gradient, the four 16-bit
  // alternative colours move it from 40 to 48, and the kind byte is then at 52.
  u32 at = PG_ALT;
  if (LE_Get16(rec + OR_CTLMASK) & 0x00F0) at += 8;
  if (Obj_HasGradient(rec)) at += SWD_GRADIENT_SIZE;
  return Cls_Rec8(rec, len, at + 4);
}

// False both when the record announces no gradient and when its block cannot be read; the face is
// then painted in the plain colour.
bool Gradient(const u8* rec, SwdGradient* g) {
  return Obj_HasGradient(rec) && SWD_ReadGradient(rec, Cls_RecLength(rec), LE_Get16(rec + PG_COLOUR), g);
}

// The button face in rectangle `r` (inclusive), flat, gradient or rounded.
void PaintFace(const u8* rec, PageInstance* in, const GDI_Rect& r) {
  GDI_DC* dc = in->head.dc;
  const u32 flags = Obj_Flags(rec);
  const u16 colour = LE_Get16(rec + PG_COLOUR);
  SwdGradient g{};
  const bool gradient = Gradient(rec, &g);
  GDI_SetPen(dc, 0, 1, -1);
  if (Rounded(flags)) {
    const GDI_Rect o = Cls_DrawRect(in->head.rect);
    // Integer steps: an object whose shorter side is 100 gives 100 * 15 / 200 = 7, hence a corner
    // of 14. PAGE_Create uses the same 15 / 200 for its first inset, so the two should change
    // together.
    const i16 corner = static_cast<i16>(2 * (MinSide(in->head.rect) * 15 / 200));
    GDI_SetFillColor(dc, static_cast<i16>(gradient ? g.start : colour));
    GDI_SetEndColor(dc, static_cast<i16>(UTIL_LIGHT));
    GDI_SetGradient(dc, 2);
    // The rim width is the gap between object and inner face, taken from the rectangles that
    // PAGE_Create made, so the rim ends where the face starts.
    GDI_Grad3DRoundRect(dc, static_cast<i16>(in->inner.left - in->head.rect.left),
                        static_cast<i16>(in->inner.top - in->head.rect.top), o.left, o.top, o.right, o.bottom, corner,
                        corner);
    const GDI_Rect f = Cls_DrawRect(in->inner);
    const i16 c = static_cast<i16>(2 * (MinSide(in->inner) / 3));
    GDI_SetPen(dc, 0, 1, -1);
    if (gradient) {
      GDI_SetFillColor(dc, static_cast<i16>(g.start));
      GDI_SetEndColor(dc, static_cast<i16>(g.end));
      GDI_SetGradient(dc, 3);
      GDI_GradRoundRect(dc, g.topBand, g.bottomBand, f.left, f.top, f.right, f.bottom, c, c);
    } else {
      GDI_SetFillColor(dc, static_cast<i16>(colour));
      GDI_RoundRect(dc, f.left, f.top, f.right, f.bottom, c, c);
    }
    // The rounded style takes its geometry from the instance and ignores `r`, so a smaller
    // rectangle from the caller has no effect on it.
    return;
  }
  const GDI_Rect d = Cls_DrawRect(r);
  if (gradient) {
    SWD_GradientRect(dc, g, d);
  } else {
    GDI_SetFillColor(dc, static_cast<i16>(colour));
    GDI_Rectangle(dc, d.left, d.top, d.right, d.bottom);
  }
}

// A sheet of paper with a folded corner and three lines of text.
void PageSymbol(GDI_DC* dc, const GDI_Rect& a) {
  const i16 w = static_cast<i16>(a.right - a.left), h = static_cast<i16>(a.bottom - a.top);
  // The fold is a quarter of the shorter side. For a sheet 40 wide and 60 high it is 10, and the
  // text lines fall 22, 35 and 47 below the top, all under the fold.
  const i16 fold = static_cast<i16>(std::min(w, h) / 4);
  const i16 pts[] = {a.left,
                     a.top,
                     static_cast<i16>(a.right - fold),
                     a.top,
                     a.right,
                     static_cast<i16>(a.top + fold),
                     a.right,
                     a.bottom,
                     a.left,
                     a.bottom};
  GDI_Polygon(dc, pts, 5);
  GDI_MoveTo(dc, static_cast<i16>(a.right - fold), a.top);
  GDI_LineTo(dc, static_cast<i16>(a.right - fold), static_cast<i16>(a.top + fold));
  GDI_LineTo(dc, a.right, static_cast<i16>(a.top + fold));
  for (int i = 1; i <= 3; ++i) {
    const i16 y = static_cast<i16>(a.top + fold + i * (h - fold) / 4);
    GDI_MoveTo(dc, static_cast<i16>(a.left + w / 5), y);
    GDI_LineTo(dc, static_cast<i16>(a.right - w / 5), y);
  }
}

void PaintIcon(const u8* rec, PageInstance* in) {
  GDI_DC* dc = in->head.dc;
  const GDI_Rect& r = in->icon;
  const i16 w = static_cast<i16>(r.right - r.left), h = static_cast<i16>(r.bottom - r.top);
  // The symbol takes 70% of each side, centred. A width of 50 gives 35 with a margin of 7, so it
  // runs from left + 7 to left + 42.
  const GDI_Rect a{static_cast<i16>(r.left + (w - w * 7 / 10) / 2), static_cast<i16>(r.top + (h - h * 7 / 10) / 2),
                   static_cast<i16>(r.left + (w - w * 7 / 10) / 2 + w * 7 / 10),
                   static_cast<i16>(r.top + (h - h * 7 / 10) / 2 + h * 7 / 10)};
  GDI_SetPen(dc, 1, 1, static_cast<i16>(in->iconColour));
  GDI_SetFillColor(dc, GDI_NOFILL);
  const u32 flags = Obj_Flags(rec);
  // Without either of these two flags the button shows the page symbol, and the kind byte in the
  // record is not looked at.
  if (!(flags & 0x22000)) {
    PageSymbol(dc, a);
    return;
  }
  using IconFn = void (*)(GDI_DC*, u32, u32);
  static constexpr IconFn kIcons[12] = {Draw_startIcon,    Draw_stopIcon,       Draw_homeIcon,
                                        Draw_alarmIcon,    Draw_trendsIcon,     Draw_printIcon,
                                        Draw_MaintenanceIcon, Draw_helpIcon,    Draw_nextIcon,
                                        Draw_previousIcon, Draw_arrowleftIcon,  Draw_arrowrightIcon};
  const u8 kind = IconKind(rec, Cls_RecLength(rec));
  // Kinds count from 1 while the table counts from 0; a kind outside 1 to 12 draws no icon.
  if (kind >= 1 && kind <= 12) kIcons[kind - 1](dc, IconWord(a.left, a.top), IconWord(a.right, a.bottom));
}

// Shared by touch and remote input. `status` carries the bits PAGE_Signal has gathered so far and
// comes back with them intact, so a repaint request is not lost when the button acts.
u16 Activate(const u8* rec, PageInstance* in, u16 status) {
  if (PAGE_mode != 1) {
    TCH_Beep(50);
    return status;
  }
  TCH_Beep(3);
  const u32 flags = Obj_Flags(rec);
  // Going back is not done here: bit 0x80 in the result hands it to the caller, and the target
  // field is ignored.
  if (flags & 0x80) return static_cast<u16>(status | 0x80);
  u16 target = LE_Get16(rec + PG_TARGET);
  // Below 1024 the field is the screen number itself, unless flag 0x20 makes it a register
  // reference as well. The variable is cleared before the read so that the reference cannot be
  // taken for a screen number.
  if (target >= 1024 || (flags & 0x20)) {
    target = 0;
    SYS_ReadReg(&target, in->target, 2);
  }
  OBJM_SwitchUserScreen(target, (flags & 0x40) ? 1 : 0);
  return status;
}

}  // namespace

// Lays out the parts from the outside in: tab, rounded rim, caption, then icon. Each step shrinks
// what the one before it left, so the order matters. Returns the size of the instance.
u16 PAGE_Create(const u8* rec, ObjInstance* inst) {
  auto* in = reinterpret_cast<PageInstance*>(inst);
  GDI_DC* dc = in->head.dc;
  const u32 flags = Obj_Flags(rec);
  const GDI_Rect obj = Obj_Rect(rec);
  in->head.rect = obj;
  in->icon = obj;
  in->tabSide = 0;
  if (flags & 0x200) {
    in->tabSide = SWD_TabSide(dc, obj);
    SWD_TabInset(&in->icon, in->tabSide);
  }
  in->caption = {static_cast<i16>(obj.left + 4), static_cast<i16>(obj.top + 4), static_cast<i16>(obj.right - 5),
                 static_cast<i16>(obj.bottom - 5)};
  in->inner = obj;
  if (Rounded(flags)) {
    const i32 m = MinSide(obj);
    in->inner = Inset(obj, m * 15 / 200);
    // Measured on the already reduced face: a shorter side of 100 is inset by 7, leaving 86, and
    // then by 4 (86 * 10.2 / 200 = 4.39), leaving 78. The caption inset below is 14, which keeps
    // the text within that face.
    in->inner = Inset(in->inner, static_cast<i32>(MinSide(in->inner) * 10.2 / 200));
    const i32 d = m * 29 / 200;
    in->caption = Inset(obj, d);
    in->icon = Inset(in->icon, d);
  }
  u8 capPos = SWD_CAP_NONE;
  // Only a button with both a caption and an icon has to divide its area; with just one of them,
  // the rectangles set above stand.
  if ((flags & 0x0810) == 0x0810) {
    GDI_SelectFont(dc, rec[PG_FONT], nullptr, nullptr);
    capPos = SWD_PlaceCaption(dc, Cls_ProgramText(LE_Get32(rec + PG_CAPTION)), rec[PG_ALIGN], SWD_CENTRE_SQUARE,
                              &in->icon, &in->caption);
  }
  if (flags & 0x10) {
    GDI_Rect& r = in->icon;
    const i32 w = r.right - r.left, h = r.bottom - r.top;
    // Kind 5 keeps the proportions of its area with a tenth off each side; the other kinds are
    // fitted into a square.
    if (IconKind(rec, Cls_RecLength(rec)) == 5) {
      r = {static_cast<i16>(r.left + w / 10), static_cast<i16>(r.top + h / 10), static_cast<i16>(r.right - w / 10),
           static_cast<i16>(r.bottom - h / 10)};
    } else if (h > w) {
      // An area 60 by 100 loses 10 on each side and becomes 40 by 80, so the square has side 40.
      // It is pushed away from a caption above or below, or else centred by moving the top down
      // 20. The bottom is derived from the new top, so that order must stay.
      r = Inset(r, std::max(w / 6, 4));
      const i32 side = r.right - r.left;
      if (capPos == SWD_CAP_BOTTOM)
        r.bottom = static_cast<i16>(r.top + side);
      else if (capPos == SWD_CAP_TOP)
        r.top = static_cast<i16>(r.bottom - side);
      else {
        r.top = static_cast<i16>(r.top + (r.bottom - r.top - side) / 2);
        r.bottom = static_cast<i16>(r.top + side);
      }
    } else {
      r = Inset(r, std::max(h / 6, 4));
      const i32 side = r.bottom - r.top;
      if (capPos == SWD_CAP_RIGHT)
        r.right = static_cast<i16>(r.left + side);
      else if (capPos == SWD_CAP_LEFT)
        r.left = static_cast<i16>(r.right - side);
      else {
        r.left = static_cast<i16>(r.left + (r.right - r.left - side) / 2);
        r.right = static_cast<i16>(r.left + side);
      }
    }
    SWD_ClipTo(&r, obj);
  }
  in->enabled = (flags & 0x8) ? 1 : 0;
  in->iconColour = LE_Get16(rec + PG_LINE);
  // Makes the first paint draw the face whatever mode it is given.
  in->fullRepaint = 1;
  in->flash = 0;
  // Starting from 0 means that a remote input already on when the object is created counts as
  // turning on at the first update, if the button is enabled.
  in->lastRemote = 0;
  in->remote = in->target = in->ctl = nullptr;
  if (flags & 0x1) in->head.state |= 1;
  // Reference 0 is no register: such a link would read nothing meaningful.
  if (!(flags & 0x4300) && LE_Get16(rec + PG_REMOTE))
    in->remote = SYS_LinkReg(LE_Get16(rec + PG_REMOTE), rec[PG_REMOTE_LEN]);
  if (const u16 ref = LE_Get16(rec + OR_CTLREG)) {
    in->ctl = SYS_LinkReg(ref, 16);
    if (LE_Get16(rec + OR_CTLMASK) & 1) in->head.state |= 2;
  }
  // Mirrors the test in Activate, which reads through this link; a change to either condition has
  // to be made in both. Going back needs no target.
  if (!(flags & 0x80) && LE_Get16(rec + PG_TARGET) && (LE_Get16(rec + PG_TARGET) >= 1024 || (flags & 0x20)))
    in->target = SYS_LinkReg(LE_Get16(rec + PG_TARGET), rec[PG_TARGET_LEN]);
  in->gradStart = in->gradEnd = 0;
  SwdGradient g{};
  if (Gradient(rec, &g)) {
    in->gradStart = g.start;
    in->gradEnd = g.end;
  }
  return sizeof(PageInstance);
}
// The instance is laid over the storage the caller passes in, so it must not outgrow the default
// size.
static_assert(sizeof(PageInstance) <= OBJ_INST_DEFAULT);

// Mode bit 0 asks for the whole button, bit 1 for its contents. With neither bit set and no
// pending full repaint, nothing is drawn.
void PAGE_Paint(const u8* rec, ObjInstance* inst, u16 mode) {
  auto* in = reinterpret_cast<PageInstance*>(inst);
  GDI_DC* dc = in->head.dc;
  const u32 flags = Obj_Flags(rec);
  const u16 line = LE_Get16(rec + PG_LINE);
  const GDI_Rect obj = in->head.rect;
  if ((mode & 1) || in->fullRepaint) {
    in->fullRepaint = 0;
    PaintFace(rec, in, obj);
    GDI_SetPen(dc, 1, 1, static_cast<i16>(line));
    GDI_SetFillColor(dc, GDI_NOFILL);
    if (flags & 0x200) SWD_DrawTab(dc, obj, in->tabSide);
    if (flags & 0x4) {
      const GDI_Rect d = Cls_DrawRect(obj);
      if (flags & 0x10) {
        const i16 c = static_cast<i16>(2 * (MinSide(obj) / 3));
        GDI_RoundRect(dc, d.left, d.top, d.right, d.bottom, c, c);
      } else {
        GDI_Rectangle(dc, d.left, d.top, d.right, d.bottom);
      }
    }
    // The fresh face has just covered icon and caption, so they must be drawn again even if the
    // caller asked only for the face.
    mode |= 2;
  }
  if (!(mode & 2)) return;
  if (!Rounded(flags) && !Obj_HasGradient(rec)) {
    const u16 colour = LE_Get16(rec + PG_COLOUR);
    // A disabled button gets both edges in the face colour, which makes the raised look disappear.
    u16 light = colour, dark = colour;
    if (in->enabled) UTIL_3DShades(0, colour, &light, &dark);
    const GDI_Rect d = Cls_DrawRect(obj);
    UTIL_ShadeRect(dc, &d, light, dark, (flags & 0x4) ? 1 : 0);
  }
  // In the flash phase the face is painted over icon and caption. On the unrounded styles an edge
  // of 4 stays uncovered, so frame and shading remain.
  if (in->flash) {
    PaintFace(rec, in, Inset(obj, 4));
    return;
  }
  // The margin of at least 4 can use up a small area: a width of 6 becomes -2, and the icon is
  // then left out.
  if ((flags & 0x10) && in->icon.right > in->icon.left && in->icon.bottom > in->icon.top) PaintIcon(rec, in);
  if (flags & 0x800) {
    if (const void* text = Cls_ProgramText(LE_Get32(rec + PG_CAPTION))) {
      GDI_SelectFont(dc, rec[PG_FONT], nullptr, nullptr);
      GDI_SetTextColor(dc, static_cast<i16>(line));
      GDI_SetFillColor(dc, GDI_NOFILL);
      const u8 align = rec[PG_ALIGN];
      const GDI_Rect c = Cls_DrawRect(in->caption);
      GDI_RectTextOut(dc, align == 36 && (flags & 0x10) ? 33 : align, &c, text);
    }
  }
}

// Message 256 is a touch and 64 the cyclic update; others return 0. A touch relies on the enable
// state that the last update, or PAGE_Create, left behind.
u16 PAGE_Signal(const u8* rec, ObjInstance* inst, u16 msg, u32 arg) {
  auto* in = reinterpret_cast<PageInstance*>(inst);
  if (msg == 256) {
    if (!Cls_TouchGranted(rec)) return 0x8002;
    if (!in->enabled) {
      TCH_Beep(50);
      return 0;
    }
    return Activate(rec, in, 0);
  }
  if (msg != 64) return 0;
  u16 status = arg ? 0x20 : 0;
  const u32 len = Cls_RecLength(rec);
  u32 flags = Obj_Flags(rec);
  if (in->ctl) {
    u16 value = 0;
    SYS_ReadReg(&value, in->ctl, 2);
    const u16 mask = LE_Get16(rec + OR_CTLMASK);
    // Masked register bits replace the record's flags, except bits 4 to 7, which select a colour.
    // Flags 0x09 with mask 0x01 and value 0 become 0x08: hidden but still enabled.
    const u16 flagMask = mask & static_cast<u16>(~0x00F0);
    flags = (flags & ~static_cast<u32>(flagMask)) | (value & flagMask);
    if (mask & 0x00F0) {
      u16 colour = LE_Get16(rec + PG_LINE);
      const u16 chosen = value & mask & 0x00F0;
      // The lowest set bit wins: a masked value of 0x60 takes bit 5, the colour at offset 42. With
      // no bit set, or an entry beyond the record's end, the line colour is used.
      for (u32 bit = 4; bit < 8; ++bit)
        if (chosen & (1u << bit)) {
          const u32 at = PG_ALT + 2 * (bit - 4);
          if (at + 2 <= len) colour = LE_Get16(rec + at);
          break;
        }
      if (colour != in->iconColour) {
        in->iconColour = colour;
        status |= 0x20;
      }
    }
  }
  const bool shown = (in->head.state & 1) != 0;
  // Only a change of visibility is reported; comparing with the state bit keeps show and hide from
  // being sent again at each update.
  if ((flags & 1) && !shown) {
    in->head.state = static_cast<u16>((in->head.state | 1u) & ~2u);
    status |= 0x1020;
  } else if (!(flags & 1) && shown) {
    in->head.state = static_cast<u16>((in->head.state | 2u) & ~1u);
    status |= 0x2020;
  }
  const u8 enabled = (flags & 0x8) ? 1 : 0;
  if (enabled != in->enabled) {
    in->enabled = enabled;
    in->fullRepaint = 1;
    status |= 0x20;
  }
  if (flags & 2) {
    const u8 phase = sysFlash ? 1 : 0;
    if (phase != in->flash) {
      in->flash = phase;
      status |= 0x20;
    }
  } else if (in->flash) {
    // Flashing may be switched off in the middle of a covered phase; without this reset the icon
    // and caption would stay hidden.
    in->flash = 0;
    status |= 0x20;
  }
  // While the button is disabled the input is not read and lastRemote stays as it was, so an input
  // that came on meanwhile acts as soon as the button is enabled.
  if (in->remote && in->enabled) {
    u8 value = 0;
    SYS_ReadReg(&value, in->remote, 1);
    if (value == in->lastRemote) return status;
    in->lastRemote = value;
    // A return to 0 is only remembered, whereas a change from one non-zero value to another acts
    // again.
    if (value) return Activate(rec, in, status);
  }
  return status;
}

void PAGE_Destroy(const u8*, ObjInstance*) {}
