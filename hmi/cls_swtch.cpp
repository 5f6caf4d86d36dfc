// SWTCH: the push-button and switch. Touched, or when its remote input
// changes, it writes its output register (momentary, set, reset or toggle)
// and shows the output or a lamp register as one of four pictures.
#include <algorithm>

#include "graphics/util.h"
#include "hmi/classes.h"
#include "hmi/cls_widget.h"
#include "hmi/swtch_draw.h"
#include "platform/syslink.h"
#include "platform/touch.h"

namespace {

// Lays out, draws and operates a button whose settings are read from its program record at the
// byte offsets below. SWTCH_Create fits the picture into the object's rectangle, links the
// registers and keeps the result in a SwtchInstance, so it must run before the other operations.
// SWTCH_Signal turns touches, releases and update scans into changes of the cached output and lamp
// values and reports them as status bits. SWTCH_Paint draws from those cached values and reads no
// register itself. Touch and remote input both go through Operate, so they obey the same action
// rules.
constexpr u32 SW_BACK = 18, SW_LINE = 20, SW_CAPTION = 22, SW_ALIGN = 26, SW_FONT = 27, SW_ON = 32, SW_OFF = 34,
              SW_REMOTE = 36, SW_REMOTE_LEN = 38, SW_STYLE = 40, SW_OUT = 42, SW_OUT_LEN = 44, SW_TFONT = 47,
              SW_ONTEXT = 48, SW_OFFTEXT = 52, SW_LAMP = 56;

// Apart from PIC_ROUND, which is the default, each value equals the style bit that Picture() tests
// for it.
enum : u16 { PIC_ROUND = 0, PIC_RECT = 16, PIC_LEVER = 32, PIC_RECT64 = 64, PIC_ROCKER = 0x2000 };
enum : u8 { ACT_MOMENTARY = 0, ACT_SET = 1, ACT_RESET = 2, ACT_TOGGLE = 3 };

// The operations cast the ObjInstance pointer they are given to this type, so head must stay the
// first member.
struct SwtchInstance {
  ObjInstance head;  // rect: the picture, also the touch area
  GDI_Rect caption;
  i16 bezel;
  // Each of these four links stays null when the record names no register for it or its option is
  // off.
  RCB* remote;
  RCB* out;
  RCB* lamp;
  RCB* ctl;
  u16 gradStart, gradEnd;
  // armed stays 1 until the remote input has been seen at 0; lastRemote is the last remote value
  // taken in, so that only changes act. pressed marks a touch that still waits for its release.
  u8 output, lampValue, lastRemote, tabSide, armed, enabled, flash, pressed;
  // The body of the rocker. For the other pictures it is simply the object's rectangle.
  GDI_Rect outer;
  // Makes the next SWTCH_Paint redraw the background even when mode does not ask for it.
  u8 repaint;
};
// The instance has to fit the default instance size; a new field that breaks this stops the build.
static_assert(sizeof(SwtchInstance) <= OBJ_INST_DEFAULT);

u16 Style(const u8* rec) { return Cls_Rec16(rec, Cls_RecLength(rec), SW_STYLE); }
// The highest picture bit wins when several are set: a style of 0x30 gives the lever, not the
// rectangle.
u16 Picture(u16 style) {
  const u16 p = style & 0x2070;
  if (p & 0x2000) return PIC_ROCKER;
  if (p & 0x40) return PIC_RECT64;
  if (p & 0x20) return PIC_LEVER;
  if (p & 0x10) return PIC_RECT;
  return PIC_ROUND;
}
u8 Action(u16 style) { return static_cast<u8>(style & 0x0F); }

// Colour field at `at`, or its gradient block with bit 15 of the class word.
bool Colour(const u8* rec, u32 at, u16* plain, SwdGradient* g) {
  const u32 len = Cls_RecLength(rec);
  *plain = Cls_Rec16(rec, len, at);
  // Without a gradient the field itself is the colour. With one, the field's value is handed to
  // SWD_ReadGradient to find the block, and plain receives the start colour, so callers always
  // have one usable colour.
  if (!Obj_HasGradient(rec)) return false;
  if (SWD_ReadGradient(rec, len, *plain, g)) {
    *plain = g->start;
    return true;
  }
  // A block outside the record fills flat silver rather than reading past it.
  *plain = UTIL_SILVER;
  return false;
}

// The handle leaves half of the lever's rectangle bare, so a gradient behind it must be drawn
// again when it moves. Operate and the update scan set repaint on this test.
bool LeverGradient(const u8* rec) { return Picture(Style(rec)) == PIC_LEVER && Obj_HasGradient(rec); }

// Applies the action to the cached output and writes the register only if there is something to
// change. v is the input level and matters to momentary buttons alone; status carries the bits
// gathered so far and comes back unchanged when nothing is done.
u16 Operate(const u8* rec, SwtchInstance* in, u8 v, u16 status) {
  u8 next = 0;
  switch (Action(Style(rec))) {
    case ACT_MOMENTARY:
      // Only a difference counts: output 0 with v 1 switches on, output 1 with v 0 switches off,
      // and equal levels write nothing.
      if (!in->output && v)
        next = 1;
      else if (in->output && !v)
        next = 0;
      else
        return status;
      break;
    case ACT_SET:
      if (in->output) return status;
      next = 1;
      break;
    case ACT_RESET:
      if (!in->output) return status;
      next = 0;
      break;
    case ACT_TOGGLE:
      // Any nonzero output counts as on and becomes 0.
      next = in->output == 0 ? 1 : 0;
      break;
    default:
      return status;
  }
  in->output = next;
  SYS_WriteReg(in->out, &next, 1);
  const u32 flags = Obj_Flags(rec);
  // The state is kept here at once, so the next scan finds no change: show it now.
  if (flags & 0x10) status |= OS_REPAINT;
  if (flags & 0x20) status |= OS_BACK;
  if (LeverGradient(rec)) in->repaint = 1;
  return status;
}

// Square picture of side min(width, height) after the inset, placed away from the caption.
void Square(GDI_Rect* r, u8 capPos, i32 minInset) {
  // The shorter side sets the size. The inset is a sixth of it but at least minInset: with a
  // minimum of 4, a width of 60 gives 10 and a width of 18 gives 4.
  const i32 w = Wgt_W(*r), h = Wgt_H(*r);
  if (h >= w) {
    *r = Wgt_Inset(*r, std::max(w / 6, minInset));
    // Measured after the inset, so the square fits what is left. The edge away from the caption
    // stays put and the opposite one moves.
    const i32 side = Wgt_W(*r);
    if (capPos == SWD_CAP_BOTTOM)
      r->bottom = static_cast<i16>(r->top + side);
    else if (capPos == SWD_CAP_TOP)
      r->top = static_cast<i16>(r->bottom - side);
    else {
      // No caption above or below: centre it. A height of 80 and a side of 60 move the top down by
      // 10; the bottom is derived from the new top, so the top goes first.
      r->top = static_cast<i16>(r->top + (Wgt_H(*r) - side) / 2);
      r->bottom = static_cast<i16>(r->top + side);
    }
  } else {
    *r = Wgt_Inset(*r, std::max(h / 6, minInset));
    const i32 side = Wgt_H(*r);
    if (capPos == SWD_CAP_RIGHT)
      r->right = static_cast<i16>(r->left + side);
    else if (capPos == SWD_CAP_LEFT)
      r->left = static_cast<i16>(r->right - side);
    else {
      r->left = static_cast<i16>(r->left + (Wgt_W(*r) - side) / 2);
      r->right = static_cast<i16>(r->left + side);
    }
  }
}

void Lever(GDI_DC* dc, const GDI_Rect& p, bool on, u16 fill, u16 line) {
  const i32 w = Wgt_W(p), h = Wgt_H(p);
  // For a picture 80 wide and 96 high, slant is 10, tip is 6 and mid lies 48 below the top.
  const i32 mid = p.top + h / 2, slant = w / 8, tip = h / 16;
  // Slot across the middle, then the handle towards the ON (bottom) or OFF (top) edge.
  GDI_SetPen(dc, 1, 1, static_cast<i16>(line));
  GDI_SetFillColor(dc, static_cast<i16>(UTIL_DARK));
  GDI_Rectangle(dc, p.left, static_cast<i16>(mid - 2), static_cast<i16>(p.right + 1), static_cast<i16>(mid + 3));
  const i32 far = on ? p.bottom - tip : p.top + tip;
  // A trapezoid: the edge at the slot is shortened by slant at both ends, the far edge has the
  // full width, which makes the handle seem to lean towards the viewer.
  const i16 pts[] = {static_cast<i16>(p.left + slant),  static_cast<i16>(mid), static_cast<i16>(p.right - slant),
                     static_cast<i16>(mid),             static_cast<i16>(p.right), static_cast<i16>(far),
                     static_cast<i16>(p.left),          static_cast<i16>(far)};
  GDI_SetFillColor(dc, static_cast<i16>(fill));
  GDI_FillPolygon(dc, pts, 4);
  GDI_Polygon(dc, pts, 4);
}

}  // namespace

// Works inwards from the object's rectangle: tab, caption, proportions of the picture, bezel. Each
// step uses the rectangle the one before it left, so the order matters.
u16 SWTCH_Create(const u8* rec, ObjInstance* inst) {
  auto* in = reinterpret_cast<SwtchInstance*>(inst);
  GDI_DC* dc = in->head.dc;
  const u32 len = Cls_RecLength(rec);
  const u32 flags = Obj_Flags(rec);
  const u16 style = Style(rec);
  const u16 pic = Picture(style);
  // The picture takes the whole object: no separate caption, no fixed proportions, and SWTCH_Paint
  // draws no background.
  const bool fills = (style & 0x1000) != 0;
  const GDI_Rect obj = Obj_Rect(rec);
  GDI_Rect p = obj;
  in->tabSide = 0;
  if (flags & 0x200) {
    // The side is kept so that SWTCH_Paint draws the tab where room was made for it.
    in->tabSide = SWD_TabSide(dc, obj);
    SWD_TabInset(&p, in->tabSide);
  }
  const i32 m = Wgt_Min(obj);
  in->caption = pic == PIC_ROCKER ? Wgt_Inset(obj, m * 29 / 200)
                                  : GDI_Rect{static_cast<i16>(obj.left + 4), static_cast<i16>(obj.top + 4),
                                             static_cast<i16>(obj.right - 5), static_cast<i16>(obj.bottom - 5)};
  u8 capPos = SWD_CAP_NONE;
  // Caption and picture share the space only when both are shown, so both flags must be set.
  if ((flags & 0x0810) == 0x0810 && !fills) {
    GDI_SelectFont(dc, Cls_Rec8(rec, len, SW_FONT), nullptr, nullptr);
    const SwdCentre centre = pic == PIC_RECT64 ? SWD_CENTRE_HALF : pic == PIC_LEVER ? SWD_CENTRE_LEVER : SWD_CENTRE_SQUARE;
    GDI_Rect moved = p;
    capPos = SWD_PlaceCaption(dc, Cls_ProgramText(Cls_Rec16(rec, len, SW_CAPTION) | (u32{Cls_Rec16(rec, len, SW_CAPTION + 2)} << 16)),
                              Cls_Rec8(rec, len, SW_ALIGN), centre, &moved, &in->caption);
    // The rocker carries its caption on its own body, so it gives up no room for it.
    if (pic != PIC_ROCKER) p = moved;
  }
  in->outer = obj;
  if (!fills) {
    if (pic == PIC_LEVER) {
      const i32 w = Wgt_W(p), h = Wgt_H(p);
      // The lever keeps a width to height ratio of 5 to 6. Here the width is the limit: 40 left
      // after the inset gives a height of 48.
      if (w * 6 <= h * 5) {
        p = Wgt_Inset(p, std::max(w / 10, 4));
        const i32 ph = Wgt_W(p) * 6 / 5;
        if (capPos == SWD_CAP_BOTTOM)
          p.bottom = static_cast<i16>(p.top + ph);
        else if (capPos == SWD_CAP_TOP)
          p.top = static_cast<i16>(p.bottom - ph);
        else {
          p.top = static_cast<i16>(p.top + (Wgt_H(p) - ph) / 2);
          p.bottom = static_cast<i16>(p.top + ph);
        }
      } else {
        // Here the height is the limit: 48 left after the inset gives a width of 40.
        p = Wgt_Inset(p, std::max(h / 10, 4));
        const i32 pw = Wgt_H(p) * 5 / 6;
        if (capPos == SWD_CAP_RIGHT)
          p.right = static_cast<i16>(p.left + pw);
        else if (capPos == SWD_CAP_LEFT)
          p.left = static_cast<i16>(p.right - pw);
        else {
          p.left = static_cast<i16>(p.left + (Wgt_W(p) - pw) / 2);
          p.right = static_cast<i16>(p.left + pw);
        }
      }
    } else if (pic == PIC_RECT64) {
      p = Wgt_Inset(p, std::max(Wgt_Min(p) / 6, 4));
    } else if (pic == PIC_ROCKER) {
      in->outer = Wgt_Inset(obj, m * 15 / 200);
      // The second inset is taken from the already reduced body and cut to a whole number: a
      // shorter side of 170 gives 8.
      in->outer = Wgt_Inset(in->outer, static_cast<i32>(Wgt_Min(in->outer) * 10.2 / 200));
      p = in->outer;
    } else {
      Square(&p, capPos, 4);
    }
  } else if (pic == PIC_ROCKER) {
    // SWTCH_Paint draws the rocker from outer, so it is needed here too, while p keeps the larger
    // area for touch.
    in->outer = Wgt_Inset(obj, m * 15 / 200);
    in->outer = Wgt_Inset(in->outer, static_cast<i32>(Wgt_Min(in->outer) * 10.2 / 200));
  }
  in->bezel = 0;
  if (style & 0x80) {
    if (pic == PIC_LEVER) {
      // The lever gives up an eighth of its height at the top, bottom and right, but only 2 on the
      // left: a height of 96 gives 12.
      const i32 b = Wgt_H(p) / 8;
      in->bezel = static_cast<i16>(b);
      p = {static_cast<i16>(p.left + 2), static_cast<i16>(p.top + b), static_cast<i16>(p.right - b),
           static_cast<i16>(p.bottom - b)};
    } else {
      // A ninth of the height but at least 3: 45 gives 5, 18 gives 3.
      in->bezel = static_cast<i16>(std::max(Wgt_H(p) / 9, 3));
      p = Wgt_Inset(p, in->bezel);
    }
  }
  SWD_ClipTo(&p, obj);
  // Stored after the bezel is taken off, so a touch on the bezel does not operate the button.
  in->head.rect = p;
  // The cached values start at 0; the first update scan reads the linked registers and reports any
  // that differ.
  in->output = in->lampValue = in->lastRemote = in->flash = in->pressed = 0;
  in->armed = 1;
  in->enabled = (flags & 0x8) ? 1 : 0;
  in->repaint = 0;
  if (flags & OF_VISIBLE) in->head.state |= OST_VISIBLE;
  in->remote = in->out = in->lamp = in->ctl = nullptr;
  // Reference 0 is no register: nothing is linked for it.
  if (const u16 ref = Cls_Rec16(rec, len, SW_OUT)) in->out = SYS_LinkReg(ref, Cls_Rec8(rec, len, SW_OUT_LEN));
  if (!(flags & 0x4200))
    if (const u16 ref = Cls_Rec16(rec, len, SW_REMOTE))
      in->remote = SYS_LinkReg(ref, Cls_Rec8(rec, len, SW_REMOTE_LEN));
  // The lamp register is needed only if the text (0x0200) or the picture (0x0400) follows it.
  if (style & 0x0600)
    if (const u16 ref = Cls_Rec16(rec, len, SW_LAMP)) in->lamp = SYS_LinkReg(ref, 1);
  if (const u16 ref = Obj_CtlReg(rec)) {
    in->ctl = SYS_LinkReg(ref, 16);
    if (Obj_CtlMask(rec) & 1) in->head.state |= OST_INACTIVE;
  }
  in->gradStart = in->gradEnd = 0;
  SwdGradient g{};
  if (Obj_HasGradient(rec) && SWD_ReadGradient(rec, len, Cls_Rec16(rec, len, SW_BACK), &g)) {
    in->gradStart = g.start;
    in->gradEnd = g.end;
  }
  return sizeof(SwtchInstance);
}

// Draws in two layers: bit 0 of mode asks for the background, border and caption, bit 1 for the
// picture and its on or off text.
void SWTCH_Paint(const u8* rec, ObjInstance* inst, u16 mode) {
  auto* in = reinterpret_cast<SwtchInstance*>(inst);
  GDI_DC* dc = in->head.dc;
  const u32 len = Cls_RecLength(rec);
  const u32 flags = Obj_Flags(rec);
  const u16 style = Style(rec);
  const u16 pic = Picture(style);
  const u16 line = Cls_Rec16(rec, len, SW_LINE);
  const GDI_Rect obj = Obj_Rect(rec);
  const GDI_Rect& p = in->head.rect;
  const i32 m = Wgt_Min(obj);
  if ((mode & 1) || in->repaint) {
    in->repaint = 0;
    if (!(style & 0x1000)) {
      u16 back;
      SwdGradient g{};
      const bool grad = Colour(rec, SW_BACK, &back, &g);
      const GDI_Rect d = Cls_DrawRect(obj);
      GDI_SetPen(dc, 0, 1, -1);
      if (pic == PIC_ROCKER) {
        // Rounded down before doubling, so the corner is always even: m = 100 gives 7 and then 14.
        const i16 corner = static_cast<i16>(2 * (m * 15 / 200));
        GDI_SetFillColor(dc, static_cast<i16>(back));
        GDI_SetEndColor(dc, static_cast<i16>(UTIL_LIGHT));
        GDI_SetGradient(dc, 2);
        GDI_Grad3DRoundRect(dc, static_cast<i16>(in->outer.left - obj.left), static_cast<i16>(m / 3), d.left, d.top,
                            d.right, d.bottom, corner, corner);
      } else if (grad) {
        SWD_GradientRect(dc, g, d);
      } else {
        GDI_SetFillColor(dc, static_cast<i16>(back));
        GDI_Rectangle(dc, d.left, d.top, d.right, d.bottom);
      }
    }
    GDI_SetPen(dc, 1, 1, static_cast<i16>(line));
    GDI_SetFillColor(dc, GDI_NOFILL);
    if (flags & 0x200) SWD_DrawTab(dc, obj, in->tabSide);
    if (flags & 0x4) {
      const GDI_Rect d = Cls_DrawRect(obj);
      if (pic == PIC_ROCKER) {
        const i16 c = static_cast<i16>(2 * (m / 3));
        GDI_RoundRect(dc, d.left, d.top, d.right, d.bottom, c, c);
      } else {
        GDI_Rectangle(dc, d.left, d.top, d.right, d.bottom);
      }
    }
    if ((flags & 0x800) && !(style & 0x1000)) {
      const u32 at = Cls_Rec16(rec, len, SW_CAPTION) | (u32{Cls_Rec16(rec, len, SW_CAPTION + 2)} << 16);
      if (const void* text = Cls_ProgramText(at)) {
        GDI_SelectFont(dc, Cls_Rec8(rec, len, SW_FONT), nullptr, nullptr);
        GDI_SetTextColor(dc, static_cast<i16>(line));
        const u8 align = Cls_Rec8(rec, len, SW_ALIGN);
        const GDI_Rect c = Cls_DrawRect(in->caption);
        if (pic != PIC_ROCKER) GDI_RectTextOut(dc, align == 36 && (flags & 0x10) ? 33 : align, &c, text);
      }
    }
    if ((style & 0x80) && in->bezel > 0) {
      // A negative inset goes outwards: the frame lies around the picture, in the room
      // SWTCH_Create took off.
      const GDI_Rect b = Cls_DrawRect(Wgt_Inset(p, -in->bezel));
      if (pic == PIC_ROUND)
        UTIL_HexNut(dc, &b);
      else
        UTIL_Bezel(dc, &b);
    }
    // The background has just covered the picture, so the picture has to follow.
    mode |= 2;
  }
  if (!(mode & 2) || Wgt_H(p) <= 0 || !(flags & 0x10)) return;
  // Picture and text choose their source separately, so the colour can show the lamp while the
  // text shows the output, or the other way round.
  const bool stateOn = ((style & 0x0400) ? in->lampValue : in->output) != 0;
  u16 fill;
  SwdGradient g{};
  const bool grad = Colour(rec, stateOn ? SW_ON : SW_OFF, &fill, &g);
  const GDI_Rect d = Cls_DrawRect(p);
  // A reset button does its work by going to 0, so its shading is turned round.
  const bool inverted = Action(style) == ACT_RESET;
  switch (pic) {
    case PIC_ROUND: {
      GDI_SetPen(dc, 1, 1, static_cast<i16>(line));
      GDI_SetFillColor(dc, static_cast<i16>(fill));
      if (grad) {
        GDI_SetEndColor(dc, static_cast<i16>(g.end));
        GDI_SetGradient(dc, g.start == g.end ? 0 : static_cast<u8>(g.mode));
        GDI_GradEllipse(dc, g.topBand, g.bottomBand, d.left, d.top, d.right, d.bottom);
      } else if (in->enabled) {
        UTIL_RoundButton(dc, &d, (in->output != 0) != inverted ? 1 : 0);
      } else {
        GDI_Ellipse(dc, d.left, d.top, d.right, d.bottom);
      }
      const i32 k = Wgt_H(p) / 7;
      // The inner ring appears only from a height of 35, where a seventh reaches 5; style bit
      // 0x8000 suppresses it.
      if (!(style & 0x8000) && k >= 5) {
        GDI_SetPen(dc, 1, 1, static_cast<i16>(line));
        GDI_SetFillColor(dc, GDI_NOFILL);
        const GDI_Rect r = Cls_DrawRect(Wgt_Inset(p, k));
        GDI_Ellipse(dc, r.left, r.top, r.right, r.bottom);
      }
      break;
    }
    case PIC_RECT:
    case PIC_RECT64: {
      // A picture that fills the object, with neither border nor bezel, gets an outline in its own
      // fill colour so that no edge shows.
      const bool plainEdge = !(flags & 0x4) && (style & 0x1080) == 0x1000;
      GDI_SetPen(dc, 1, 1, static_cast<i16>(plainEdge ? fill : line));
      if (grad)
        SWD_GradientRect(dc, g, d);
      else {
        GDI_SetFillColor(dc, static_cast<i16>(fill));
        GDI_Rectangle(dc, d.left, d.top, d.right, d.bottom);
      }
      // A disabled button gets no shading and looks flat.
      if (in->enabled) {
        u16 light = fill, dark = fill;
        UTIL_3DShades(0, fill, &light, &dark);
        if (inverted) std::swap(light, dark);
        UTIL_ShadeRect(dc, &d, light, dark, 1);
      }
      const i32 k = Wgt_Min(p) / 7;
      if (!(style & 0x8000) && k >= 5) {
        // A third of the shorter side, limited to 14: 41 gives 13, and from 42 on it stays at 14.
        const i16 radius = static_cast<i16>(Wgt_Min(p) <= 41 ? Wgt_Min(p) / 3 : 14);
        GDI_SetPen(dc, 1, 1, static_cast<i16>(line));
        GDI_SetFillColor(dc, GDI_NOFILL);
        const GDI_Rect r = Cls_DrawRect(Wgt_Inset(p, k));
        GDI_RoundRect(dc, r.left, r.top, r.right, r.bottom, radius, radius);
      }
      break;
    }
    case PIC_ROCKER: {
      const GDI_Rect o = Cls_DrawRect(in->outer);
      const i16 c = static_cast<i16>(Wgt_Min(in->outer) / 3);
      GDI_SetPen(dc, 1, 1, static_cast<i16>(line));
      GDI_SetFillColor(dc, static_cast<i16>(fill));
      if (grad) {
        GDI_SetEndColor(dc, static_cast<i16>(g.end));
        GDI_SetGradient(dc, 3);
        const u16 band = static_cast<u16>(0.62 * Wgt_H(in->outer));
        GDI_GradRoundRect(dc, band, band, o.left, o.top, o.right, o.bottom, c, c);
      } else {
        GDI_RoundRect(dc, o.left, o.top, o.right, o.bottom, c, c);
      }
      // The caption is drawn after the body, which would otherwise cover it; that is why the
      // background layer leaves out the rocker's caption.
      if (flags & 0x800) {
        const u32 at = Cls_Rec16(rec, len, SW_CAPTION) | (u32{Cls_Rec16(rec, len, SW_CAPTION + 2)} << 16);
        if (const void* text = Cls_ProgramText(at)) {
          GDI_SelectFont(dc, Cls_Rec8(rec, len, SW_FONT), nullptr, nullptr);
          GDI_SetTextColor(dc, static_cast<i16>(line));
          GDI_SetFillColor(dc, GDI_NOFILL);
          const u8 align = Cls_Rec8(rec, len, SW_ALIGN);
          const GDI_Rect cr = Cls_DrawRect(in->caption);
          GDI_RectTextOut(dc, align == 36 && (style & 0x100) ? 34 : align, &cr, text);
        }
      }
      break;
    }
    case PIC_LEVER:
    default: {
      // Clears the handle's former position first, since the new handle covers only the other
      // half.
      if (grad) {
        SwdGradient back{};
        u16 plain;
        if (Colour(rec, SW_BACK, &plain, &back)) SWD_GradientRect(dc, back, d);
      } else if (!(style & 0x1000)) {
        GDI_SetPen(dc, 0, 1, -1);
        GDI_SetFillColor(dc, static_cast<i16>(Cls_Rec16(rec, len, SW_BACK)));
        GDI_Rectangle(dc, d.left, d.top, d.right, d.bottom);
      }
      Lever(dc, p, stateOn, fill, line);
      break;
    }
  }
  // For a gradient, fill holds the start colour, so the text's contrast is judged by that.
  const u16 ink = UTIL_IsBright(fill) ? 0 : UTIL_LIGHT;
  if ((style & 0x100) && !in->flash) {
    const bool textOn = ((style & 0x0200) ? in->lampValue : in->output) != 0;
    const u32 at = LE_Get32(rec + (textOn ? SW_ONTEXT : SW_OFFTEXT));
    if (Cls_RecLength(rec) >= SW_OFFTEXT + 4)
      if (const void* text = Cls_ProgramText(at)) {
        GDI_SelectFont(dc, Cls_Rec8(rec, len, SW_TFONT), nullptr, nullptr);
        GDI_SetTextColor(dc, static_cast<i16>(ink));
        GDI_SetFillColor(dc, GDI_NOFILL);
        const GDI_Rect t{d.left, d.top, d.right, static_cast<i16>(d.bottom - 1)};
        GDI_RectTextOut(dc, 36, &t, text);
      }
  }
}

// arg depends on the message: the packed touch point for OM_TOUCH, and for OM_UPDATE a nonzero
// value that forces a repaint.
u16 SWTCH_Signal(const u8* rec, ObjInstance* inst, u16 msg, u32 arg) {
  auto* in = reinterpret_cast<SwtchInstance*>(inst);
  const u16 style = Style(rec);
  if (msg == OM_TOUCH) {
    // Access is checked before the position, so a refused user gets the denial even beside the
    // picture.
    if (!Cls_TouchGranted(rec)) return OS_DENIED | OS_REFUSE;
    if (!Cls_PtIn(in->head.rect, Cls_ArgX(arg), Cls_ArgY(arg))) return 0;
    if (!in->enabled) {
      TCH_Beep(50);
      return 0;
    }
    TCH_Beep(3);
    // Lets OM_RELEASE tell its own touch from one that never operated this button.
    in->pressed = 1;
    return Operate(rec, in, 1, 0);
  }
  if (msg == OM_RELEASE) {
    if (!UserGotAccess(static_cast<u8>(Obj_AccessLevel(rec)))) return OS_REFUSE;
    if (!in->pressed) return 0;
    in->pressed = 0;
    // The other actions were finished by the touch; only a momentary button has to go back to 0.
    if (Action(style) != ACT_MOMENTARY) return 0;
    TCH_Beep(3);
    return Operate(rec, in, 0, 0);
  }
  if (msg != OM_UPDATE) return 0;
  u16 value = 0;
  const u32 flags = Wgt_Flags(rec, in->ctl, &value);
  // A changed value needs a repaint only while the picture is shown.
  const u16 appearance = (flags & 0x10) ? OS_REPAINT : 0;
  u16 status = Wgt_Visibility(&in->head, flags);
  if ((status & OS_HIDE) && Action(style) == ACT_MOMENTARY) {
    // Hidden while held: let go.
    in->pressed = 0;
    in->output = 0;
    const u8 zero = 0;
    SYS_WriteReg(in->out, &zero, 1);
  }
  const u8 enabled = (flags & 0x8) ? 1 : 0;
  if (enabled != in->enabled) {
    in->enabled = enabled;
    status |= OS_REPAINT;
  }
  status |= Wgt_Flash(flags, &in->flash);
  if (arg) status |= OS_REPAINT;
  if (in->lamp) {
    u8 v = 0;
    SYS_ReadReg(&v, in->lamp, 1);
    if (v != in->lampValue) {
      in->lampValue = v;
      status |= appearance;
    }
  }
  // Others may write the output register too, so it is read back. This comes before the remote
  // input, so that Operate decides on the current output.
  if (in->out) {
    u8 v = 0;
    SYS_ReadReg(&v, in->out, 1);
    if (v != in->output) {
      in->output = v;
      status |= appearance;
      if (LeverGradient(rec)) in->repaint = 1;
    }
  }
  if (in->remote && !(flags & 0x4200) && in->enabled) {
    u8 v = 0;
    SYS_ReadReg(&v, in->remote, 1);
    // A remote input that is already on when the object is created must not operate it. It has to
    // be seen at 0 once; the next nonzero value then acts.
    if (in->armed) {
      if (v) return status;
      in->armed = 0;
    }
    if (v == in->lastRemote) return status;
    in->lastRemote = v;
    // Set, reset and toggle act when the input comes on, and a momentary button follows it both
    // ways. For a toggle, remote values 1, 0, 1 switch the output on and then off.
    if (Action(style) != ACT_MOMENTARY && !v) return status;
    return Operate(rec, in, v, status);
  }
  return status;
}

// Lets go of a momentary button that is still held by touch, so its register does not stay at 1
// after the object is gone. An output held by the remote input alone has pressed at 0 and is left
// as it is.
void SWTCH_Destroy(const u8* rec, ObjInstance* inst) {
  auto* in = reinterpret_cast<SwtchInstance*>(inst);
  if (Action(Style(rec)) == ACT_MOMENTARY && in->output && in->pressed) {
    const u8 zero = 0;
    SYS_WriteReg(in->out, &zero, 1);
    in->output = 0;
    in->pressed = 0;
  }
}
