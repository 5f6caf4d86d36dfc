// LITE: the indicator lamp. Shows a register's byte as one of six lamp
// pictures, optionally flashing; it takes no touch.
#include <algorithm>

#include "graphics/util.h"
#include "hmi/classes.h"
#include "hmi/cls_widget.h"
#include "hmi/swtch_draw.h"
#include "platform/syslink.h"
#include "platform/touch.h"

namespace {

// Draws a lamp from the record and one byte read from a register, and asks for a redraw when that
// byte changes. LITE_Create works out the lamp rectangle, bezel and caption box once and links the
// registers. LITE_Signal polls them on OM_UPDATE and stores the byte in the instance. LITE_Paint
// draws from the stored byte and reads no register itself, so it depends on the geometry left by
// Create and the value left by Signal.
constexpr u32 LT_BACK = 18, LT_LINE = 20, LT_CAPTION = 22, LT_ALIGN = 26, LT_FONT = 27, LT_ON = 32, LT_OFF = 34,
              LT_REG = 36, LT_REG_LEN = 38, LT_STYLE = 40;

// The head has to stay first, because the ObjInstance pointer handed to the class functions is
// cast straight to this type.
struct LiteInstance {
  ObjInstance head;  // rect: the lamp
  GDI_Rect caption;
  RCB* lamp;
  RCB* ctl;
  // Pixels between the lamp and the outer edge of its frame. Paint grows head.rect by this amount
  // to find the frame again.
  i16 bezel;
  // A non-zero flash means the off phase of a flashing lamp; value is the byte the lamp was last
  // asked to show.
  u8 flash, value;
};
static_assert(sizeof(LiteInstance) <= OBJ_INST_DEFAULT);

// The 32-bit text reference is read as two 16-bit halves, low half first, so it goes through the
// same length-taking reader as the other fields.
u32 Caption(const u8* rec, u32 len) {
  return Cls_Rec16(rec, len, LT_CAPTION) | (u32{Cls_Rec16(rec, len, LT_CAPTION + 2)} << 16);
}

// Unfilled highlight shapes inside the lamp, by its height.
void Highlights(GDI_DC* dc, GDI_Rect r, bool round) {
  const i32 h = Wgt_H(r);
  // Below 16 pixels there is no room for nested shapes, so the lamp stays plain.
  if (h < 16) return;
  const i32 steps = h <= 24 ? 2 : 3;
  GDI_SetFillColor(dc, GDI_NOFILL);
  for (i32 i = 0; i < steps; ++i) {
    const i32 left = Wgt_H(r);
    // The first inset is a quarter of the full height, later ones a fraction of what is left. A
    // height of 24 gives insets of 6 and then 12 / 4 = 3; a height of 48 gives 12, then 24 / 6 =
    // 4, then 16 / 3 = 5.
    const i32 d = i == 0 ? h / 4 : (steps == 2 ? left / 4 : (i == 1 ? left / 6 : left / 3));
    r = Wgt_Inset(r, d);
    // A lamp much narrower than it is high can run out of width first, so both sizes are tested
    // before drawing.
    if (Wgt_H(r) <= 0 || Wgt_W(r) <= 0) return;
    const GDI_Rect x = Cls_DrawRect(r);
    if (round)
      GDI_Ellipse(dc, x.left, x.top, x.right, x.bottom);
    else
      GDI_Rectangle(dc, x.left, x.top, x.right, x.bottom);
  }
}

}  // namespace

// Fills every field after the head by hand, as there is no clearing of the instance first. The
// return value is the instance size.
u16 LITE_Create(const u8* rec, ObjInstance* inst) {
  auto* in = reinterpret_cast<LiteInstance*>(inst);
  GDI_DC* dc = in->head.dc;
  const u32 len = Cls_RecLength(rec);
  const u32 flags = Obj_Flags(rec);
  const u16 style = Cls_Rec16(rec, len, LT_STYLE);
  const u16 pic = style & 7;
  // With this style bit the lamp takes the whole object: no caption is placed, no square is cut
  // and Paint draws no background.
  const bool fills = (style & 0x1000) != 0;
  const GDI_Rect obj = Obj_Rect(rec);
  GDI_Rect p = obj;
  in->caption = {static_cast<i16>(obj.left + 4), static_cast<i16>(obj.top + 4), static_cast<i16>(obj.right - 5),
                 static_cast<i16>(obj.bottom - 5)};
  u8 capPos = SWD_CAP_NONE;
  if ((flags & 0x800) && !fills) {
    GDI_SelectFont(dc, Cls_Rec8(rec, len, LT_FONT), nullptr, nullptr);
    // Shrinks p to what the caption leaves over and reports the side the caption took, which
    // decides below where the square lamp is pushed.
    capPos = SWD_PlaceCaption(dc, Cls_ProgramText(Caption(rec, len)), Cls_Rec8(rec, len, LT_ALIGN), SWD_CENTRE_SQUARE,
                              &p, &in->caption);
  }
  // Taken before the square is cut, so the bezel scales with the height left by the caption and
  // not with the final lamp.
  const i32 hLeft = Wgt_H(p);
  if (!fills) {
    const i32 w = Wgt_W(p), h = Wgt_H(p);
    if (w <= h) {
      // The shorter side sets the margin and the square. With 60 by 90 pixels the inset is 10,
      // leaving 40 by 70, so side is 40; without a caption above or below, the top then moves down
      // by (70 - 40) / 2 = 15.
      p = Wgt_Inset(p, std::max(w / 6, 2));
      const i32 side = Wgt_W(p);
      // The lamp stays at the edge away from the caption: a caption at the bottom keeps the lamp's
      // top, one at the top keeps its bottom.
      if (capPos == SWD_CAP_BOTTOM)
        p.bottom = static_cast<i16>(p.top + side);
      else if (capPos == SWD_CAP_TOP)
        p.top = static_cast<i16>(p.bottom - side);
      else {
        p.top = static_cast<i16>(p.top + (Wgt_H(p) - side) / 2);
        p.bottom = static_cast<i16>(p.top + side);
      }
    } else {
      p = Wgt_Inset(p, std::max(h / 6, 2));
      const i32 side = Wgt_H(p);
      if (capPos == SWD_CAP_RIGHT)
        p.right = static_cast<i16>(p.left + side);
      else if (capPos == SWD_CAP_LEFT)
        p.left = static_cast<i16>(p.right - side);
      else {
        p.left = static_cast<i16>(p.left + (Wgt_W(p) - side) / 2);
        p.right = static_cast<i16>(p.left + side);
      }
    }
  }
  in->bezel = 0;
  // Pictures 3 and 4 have a fixed 4-pixel frame; the others take a ninth of the height, at least
  // 3. A height of 45 gives 5. Without the frame style, pictures 3 to 5 still keep one pixel for
  // the plain outline drawn in Paint.
  if (style & 8)
    in->bezel = static_cast<i16>(pic == 3 || pic == 4 ? 4 : std::max(hLeft / 9, 3));
  else if (pic >= 3 && pic <= 5)
    in->bezel = 1;
  p = Wgt_Inset(p, in->bezel);
  SWD_ClipTo(&p, obj);
  // From here on the head's rectangle is the lamp alone; Paint goes back to the record for the
  // object's full rectangle.
  in->head.rect = p;
  in->lamp = in->ctl = nullptr;
  // A register reference of 0 means none is configured, and the pointer stays null.
  if (const u16 ref = Cls_Rec16(rec, len, LT_REG)) in->lamp = SYS_LinkReg(ref, Cls_Rec8(rec, len, LT_REG_LEN));
  if (const u16 ref = Obj_CtlReg(rec)) {
    in->ctl = SYS_LinkReg(ref, 16);
    if (Obj_CtlMask(rec) & 1) in->head.state |= OST_INACTIVE;
  }
  if (flags & OF_VISIBLE) in->head.state |= OST_VISIBLE;
  in->flash = 0;
  in->value = 0;
  return sizeof(LiteInstance);
}

void LITE_Paint(const u8* rec, ObjInstance* inst, u16 mode) {
  auto* in = reinterpret_cast<LiteInstance*>(inst);
  GDI_DC* dc = in->head.dc;
  const u32 len = Cls_RecLength(rec);
  const u32 flags = Obj_Flags(rec);
  const u16 style = Cls_Rec16(rec, len, LT_STYLE);
  const u16 pic = style & 7;
  const u16 line = Cls_Rec16(rec, len, LT_LINE), back = Cls_Rec16(rec, len, LT_BACK);
  const GDI_Rect& p = in->head.rect;
  // Mode bit 0 draws the parts that do not depend on the value: background, caption and frame. Bit
  // 1 draws the lamp itself.
  if (mode & 1) {
    if (!(style & 0x1000)) {
      const GDI_Rect o = Cls_DrawRect(Obj_Rect(rec));
      GDI_SetPen(dc, (flags & 4) ? 1 : 0, 1, static_cast<i16>(line));
      GDI_SetFillColor(dc, static_cast<i16>(back));
      GDI_Rectangle(dc, o.left, o.top, o.right, o.bottom);
      if (flags & 0x800)
        if (const void* text = Cls_ProgramText(Caption(rec, len))) {
          GDI_SelectFont(dc, Cls_Rec8(rec, len, LT_FONT), nullptr, nullptr);
          GDI_SetTextColor(dc, static_cast<i16>(line));
          GDI_SetFillColor(dc, GDI_NOFILL);
          const u8 align = Cls_Rec8(rec, len, LT_ALIGN);
          const GDI_Rect c = Cls_DrawRect(in->caption);
          // Placement code 36 is drawn with 33 instead; other codes pass through unchanged.
          GDI_RectTextOut(dc, align == 36 ? 33 : align, &c, text);
        }
    }
    // The negative inset undoes the bezel inset made in Create, which gives the frame's outer
    // rectangle.
    const GDI_Rect f = Cls_DrawRect(Wgt_Inset(p, -in->bezel));
    const GDI_Rect l = Cls_DrawRect(p);
    if (style & 8) {
      switch (pic) {
        case 0: UTIL_HexNut(dc, &f); break;
        case 1: UTIL_Bezel(dc, &f); break;
        case 2:
        case 5:
          UTIL_Bezel(dc, &f);
          GDI_SetPen(dc, 1, 1, static_cast<i16>(line));
          GDI_SetFillColor(dc, static_cast<i16>(back));
          GDI_Rectangle(dc, l.left, l.top, l.right, l.bottom);
          break;
        case 3: {
          // Upper-left half dark, lower-right half light: a sunken ring.
          GDI_SetPen(dc, 1, 1, static_cast<i16>(UTIL_DARK));
          GDI_SetFillColor(dc, static_cast<i16>(UTIL_BLACK));
          GDI_Pie(dc, f.left, f.top, f.right, f.bottom, f.right, f.top, f.left, f.bottom);
          GDI_SetPen(dc, 1, 1, static_cast<i16>(UTIL_LIGHT));
          GDI_SetFillColor(dc, static_cast<i16>(UTIL_SILVER));
          GDI_Pie(dc, f.left, f.top, f.right, f.bottom, f.left, f.bottom, f.right, f.top);
          break;
        }
        case 4: {
          UTIL_ShadeRect(dc, &f, UTIL_DARK, UTIL_LIGHT, 0);
          // A second shaded edge, one pixel inside the first and in the darker and lighter shades,
          // makes the frame look stepped.
          const GDI_Rect g{static_cast<i16>(f.left + 1), static_cast<i16>(f.top + 1), static_cast<i16>(f.right - 1),
                           static_cast<i16>(f.bottom - 1)};
          UTIL_ShadeRect(dc, &g, UTIL_BLACK, UTIL_SILVER, 0);
          break;
        }
        default: break;
      }
    } else if (pic >= 3 && pic <= 5) {
      GDI_SetPen(dc, 1, 1, static_cast<i16>(line));
      GDI_SetFillColor(dc, static_cast<i16>(UTIL_SILVER));
      if (pic == 3)
        GDI_Ellipse(dc, f.left, f.top, f.right, f.bottom);
      else
        GDI_Rectangle(dc, f.left, f.top, f.right, f.bottom);
    }
  }
  // The picture number has three bits, so 6 and 7 can occur; they draw no lamp.
  if (!(mode & 2) || Wgt_H(p) <= 0 || pic > 5) return;
  const bool on = in->value != 0;
  const u16 on_ = Cls_Rec16(rec, len, LT_ON), off = Cls_Rec16(rec, len, LT_OFF);
  const u16 fill = on ? on_ : off;
  const GDI_Rect d = Cls_DrawRect(p);
  u16 pen = line;
  // On a gray-scale display an outline equal to the fill would vanish, so it is moved six shades
  // away: 10 becomes 4 and 5 becomes 11. Pictures 0 and 1 use this pen.
  if (SYS_fGrayScale && fill == pen) pen = static_cast<u16>(pen > 7 ? pen - 6 : pen + 6);
  switch (pic) {
    case 0:
    case 1:
      GDI_SetPen(dc, 1, 1, static_cast<i16>(pen));
      GDI_SetFillColor(dc, static_cast<i16>(fill));
      if (pic == 0)
        GDI_Ellipse(dc, d.left, d.top, d.right, d.bottom);
      else
        GDI_Rectangle(dc, d.left, d.top, d.right, d.bottom);
      Highlights(dc, p, pic == 0);
      break;
    case 2: {
      const i32 w = Wgt_W(p), h = Wgt_H(p);
      // With w = 80 and h = 70 the glass starts 20 pixels in from the left, 10 below the top, and
      // ends 50 below the top.
      const i16 gl = static_cast<i16>(p.left + w / 4), gr = static_cast<i16>(p.right - w / 4 + 1);
      const i16 gt = static_cast<i16>(p.top + h / 7), gb = static_cast<i16>(p.top + h * 5 / 7);
      GDI_SetPen(dc, 1, 1, static_cast<i16>(line));
      GDI_SetFillColor(dc, static_cast<i16>(fill));
      GDI_Ellipse(dc, gl, gt, gr, gb);
      // Screw base below the glass.
      GDI_SetFillColor(dc, static_cast<i16>(back));
      const i16 bl = static_cast<i16>(p.left + w * 3 / 8), br = static_cast<i16>(p.right - w * 3 / 8 + 1);
      // Starts one row above the glass's lower edge so that no gap shows between glass and base.
      GDI_Rectangle(dc, bl, static_cast<i16>(gb - 1), br, d.bottom);
      // Filament: a zigzag across the middle of the glass.
      const i16 fy = static_cast<i16>((gt + gb) / 2);
      GDI_MoveTo(dc, bl, static_cast<i16>(gb - 2));
      GDI_LineTo(dc, bl, fy);
      GDI_LineTo(dc, static_cast<i16>((bl + br) / 2), static_cast<i16>(fy - h / 14));
      GDI_LineTo(dc, static_cast<i16>(br - 1), fy);
      GDI_LineTo(dc, static_cast<i16>(br - 1), static_cast<i16>(gb - 2));
      break;
    }
    case 3:
      GDI_SetPen(dc, 0, 1, -1);
      // The full disc is painted in the off colour in both states. When lit, a smaller disc goes
      // on top and leaves an off-coloured ring; when unlit, this also wipes the earlier lit disc.
      GDI_SetFillColor(dc, static_cast<i16>(off));
      GDI_Ellipse(dc, d.left, d.top, d.right, d.bottom);
      if (on) {
        const i32 k = std::max(Wgt_H(p) / 5, 1);
        GDI_SetFillColor(dc, static_cast<i16>(on_));
        GDI_Ellipse(dc, static_cast<i16>(d.left + k), static_cast<i16>(d.top + k), static_cast<i16>(d.right - k),
                    static_cast<i16>(d.bottom - k));
      }
      break;
    case 4:
      GDI_SetPen(dc, 0, 1, -1);
      GDI_SetFillColor(dc, static_cast<i16>(off));
      GDI_Rectangle(dc, d.left, d.top, d.right, d.bottom);
      if (on) {
        // The cross keeps a sixth of the height clear on all sides, at least one pixel, so its
        // two-pixel pen stays off the edge.
        const i32 k = std::max(Wgt_H(p) / 6, 1);
        GDI_SetPen(dc, 1, 2, static_cast<i16>(on_));
        GDI_MoveTo(dc, static_cast<i16>(p.left + k), static_cast<i16>(p.top + k));
        GDI_LineTo(dc, static_cast<i16>(p.right - k), static_cast<i16>(p.bottom - k));
        GDI_MoveTo(dc, static_cast<i16>(p.right - k), static_cast<i16>(p.top + k));
        GDI_LineTo(dc, static_cast<i16>(p.left + k), static_cast<i16>(p.bottom - k));
      }
      break;
    case 5:
      GDI_SetPen(dc, 1, 1, static_cast<i16>(UTIL_BLACK));
      GDI_SetFillColor(dc, static_cast<i16>(fill));
      GDI_Rectangle(dc, d.left, d.top, d.right, d.bottom);
      break;
    default: break;
  }
}

// Acts on OM_UPDATE alone. The control flags are fetched first because both the visibility status
// and the flash phase are derived from them.
u16 LITE_Signal(const u8* rec, ObjInstance* inst, u16 msg, u32 arg) {
  auto* in = reinterpret_cast<LiteInstance*>(inst);
  if (msg != OM_UPDATE) return 0;
  u16 value = 0;
  const u32 flags = Wgt_Flags(rec, in->ctl, &value);
  u16 status = Wgt_Visibility(&in->head, flags);
  Wgt_Flash(flags, &in->flash);
  u8 v = 0;
  // The off phase of a flashing lamp shows it off without reading.
  if (!in->flash) SYS_ReadReg(&v, in->lamp, 1);
  // A non-zero argument forces the repaint even when the byte is unchanged. While the lamp flashes
  // over a register holding 1, v alternates between 0 and 1, and each change passes this test.
  if (!arg && v == in->value) return status;
  in->value = v;
  return static_cast<u16>(status | OS_REPAINT);
}

void LITE_Destroy(const u8*, ObjInstance*) {}
