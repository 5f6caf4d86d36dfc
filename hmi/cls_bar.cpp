// BAR: the bar graph. A 16-bit register between a minimum and a maximum as a
// filled bar, vertical or horizontal by its shape, reversed when the minimum
// lies above the maximum, with ticks, end labels and a colour the control
// register can switch.
#include <cstdio>
#include <cstring>

#include "graphics/util.h"
#include "hmi/classes.h"
#include "hmi/cls_widget.h"
#include "platform/syslink.h"

namespace {

// Splits the work between geometry fixed at creation, a length computed on update and a paint that
// draws it. BAR_Create divides the object's rectangle into bar, tick strip and caption area and
// links the registers. BAR_Signal turns a new reading into a pixel length and asks for a repaint
// when that differs from what was last drawn; BAR_Paint draws the fixed parts and the fill
// separately, by mode bit, and records the drawn length for that comparison.
constexpr u32 BR_BACK = 18, BR_LINE = 20, BR_CAPTION = 22, BR_ALIGN = 26, BR_FONT = 27, BR_TICKS = 29, BR_COLOUR = 32,
              BR_REG = 34, BR_REG_LEN = 36, BR_LFONT = 37, BR_MIN = 40, BR_MAX = 44;

// Laid over the generic ObjInstance, so head must stay first and the whole must fit the default
// instance size, which the assertion below checks.
struct BarInstance {
  ObjInstance head;  // rect: the bar
  GDI_Rect caption;
  u16 colour;
  RCB* value;
  RCB* ctl;
  // Last reading, kept so that an unchanged register ends the update early.
  u32 raw;
  u8 reversed, vertical;
  // In pixels along the bar: the length on the screen, the length wanted, and the full extent.
  u16 drawn, length, span;
  u16 tickStart, axis;
};
static_assert(sizeof(BarInstance) <= OBJ_INST_DEFAULT);

// The low half is stored first: 0x5678 followed by 0x1234 gives 0x12345678.
u32 Rec32(const u8* rec, u32 len, u32 at) { return Cls_Rec16(rec, len, at) | (u32{Cls_Rec16(rec, len, at + 2)} << 16); }
// Keeps the low 16 bits as a signed number, so a stored 65535 reads as -1.
i16 Min16(const u8* rec) { return static_cast<i16>(Rec32(rec, Cls_RecLength(rec), BR_MIN)); }
i16 Max16(const u8* rec) { return static_cast<i16>(Rec32(rec, Cls_RecLength(rec), BR_MAX)); }

// The right and bottom edges are exclusive, and an empty area draws nothing, so callers need not
// check for a zero length.
void Fill(GDI_DC* dc, i32 l, i32 t, i32 r, i32 b, u16 colour) {
  if (r <= l || b <= t) return;
  GDI_SetFillColor(dc, static_cast<i16>(colour));
  GDI_Rectangle(dc, static_cast<i16>(l), static_cast<i16>(t), static_cast<i16>(r), static_cast<i16>(b));
}

void Line(GDI_DC* dc, i32 x0, i32 y0, i32 x1, i32 y1) {
  GDI_MoveTo(dc, static_cast<i16>(x0), static_cast<i16>(y0));
  GDI_LineTo(dc, static_cast<i16>(x1), static_cast<i16>(y1));
}

}  // namespace

u16 BAR_Create(const u8* rec, ObjInstance* inst) {
  auto* in = reinterpret_cast<BarInstance*>(inst);
  const u32 len = Cls_RecLength(rec);
  const u32 flags = Obj_Flags(rec);
  const GDI_Rect o = Obj_Rect(rec);
  const i32 w = Wgt_W(o), h = Wgt_H(o);
  const bool ticks = Cls_Rec8(rec, len, BR_TICKS) != 0;
  // Bit 0x800 is the caption and 0x10 the end labels; either one reserves the caption area.
  const bool room = (flags & 0x0810) != 0;
  // A square object counts as vertical.
  in->vertical = w <= h ? 1 : 0;
  GDI_Rect bar;
  if (in->vertical) {
    const i32 t = ticks ? w / 6 : 0;
    const i32 c = room ? w / 2 - t : 0;
    // Ticks and text together take half the width. For w = 60 with both, t is 10 and c is 20, so
    // the bar ends 30 before the right edge; the axis lies at x1 + 4, the ticks start at x1 + 8
    // and the caption at x1 + 10.
    const i32 x1 = o.right - t - c;
    in->axis = static_cast<u16>(x1 + w / 12 - 1);
    in->tickStart = static_cast<u16>(x1 + t - 2);
    in->caption = {static_cast<i16>(x1 + t), o.top, o.right, o.bottom};
    bar = Wgt_Inset(GDI_Rect{o.left, o.top, static_cast<i16>(x1), o.bottom}, 1);
    // The bar's edges are inclusive, hence the 1: from 10 to 109 are 100 pixels.
    in->span = static_cast<u16>(bar.bottom + 1 - bar.top);
  } else {
    const i32 t = ticks ? h / 6 : 0;
    const i32 d = ticks ? 1 - h / 6 : 1;
    const i32 c = room ? h / 2 - t : 0;
    // The same division turned on its side, with text and ticks above the bar. For h = 60 with
    // both, y0 is top + 30, the axis y0 - 5 and the tick start y0 - 9.
    const i32 y0 = o.top + t + c;
    in->axis = static_cast<u16>(y0 - h / 12);
    in->tickStart = static_cast<u16>(y0 + d);
    in->caption = {o.left, o.top, o.right, static_cast<i16>(y0 + d)};
    bar = Wgt_Inset(GDI_Rect{o.left, static_cast<i16>(y0), o.right, o.bottom}, 1);
    in->span = static_cast<u16>(bar.right + 1 - bar.left);
  }
  in->head.rect = bar;
  in->reversed = Min16(rec) > Max16(rec) ? 1 : 0;
  in->colour = Cls_Rec16(rec, len, BR_COLOUR);
  in->raw = 0;
  in->drawn = in->length = 0;
  if (flags & OF_VISIBLE) in->head.state |= OST_VISIBLE;
  in->value = in->ctl = nullptr;
  // A reference of 0 means no register, and the pointer stays null.
  if (const u16 ref = Cls_Rec16(rec, len, BR_REG)) in->value = SYS_LinkReg(ref, Cls_Rec8(rec, len, BR_REG_LEN));
  if (const u16 ref = Obj_CtlReg(rec)) in->ctl = SYS_LinkReg(ref, 16);
  return sizeof(BarInstance);
}

void BAR_Paint(const u8* rec, ObjInstance* inst, u16 mode) {
  auto* in = reinterpret_cast<BarInstance*>(inst);
  GDI_DC* dc = in->head.dc;
  const u32 len = Cls_RecLength(rec);
  const u32 flags = Obj_Flags(rec);
  const u16 back = Cls_Rec16(rec, len, BR_BACK), line = Cls_Rec16(rec, len, BR_LINE);
  const GDI_Rect& b = in->head.rect;
  if (mode & 1) {
    const GDI_Rect o = Cls_DrawRect(Obj_Rect(rec));
    GDI_SetPen(dc, 0, 1, -1);
    // A background of 0xFFFF means none: whatever lies behind the bar shows through.
    if (back != 0xFFFF) Fill(dc, o.left, o.top, o.right, o.bottom, back);
    GDI_SetPen(dc, 1, 1, static_cast<i16>(line));
    GDI_SetFillColor(dc, GDI_NOFILL);
    // One pixel outside the bar on each side, in the room left by the inset, so the fill never
    // overwrites the frame.
    GDI_Rectangle(dc, static_cast<i16>(b.left - 1), static_cast<i16>(b.top - 1), static_cast<i16>(b.right + 2),
                  static_cast<i16>(b.bottom + 2));
    if (flags & 0x800)
      if (const void* text = Cls_ProgramText(Rec32(rec, len, BR_CAPTION))) {
        GDI_SelectFont(dc, Cls_Rec8(rec, len, BR_FONT), nullptr, nullptr);
        GDI_SetTextColor(dc, static_cast<i16>(line));
        const GDI_Rect c = Cls_DrawRect(in->caption);
        GDI_RectTextOut(dc, Cls_Rec8(rec, len, BR_ALIGN), &c, text);
      }
    if (flags & 0x10) {
      i32 cw = 0, ch = 0;
      GDI_SelectFont(dc, Cls_Rec8(rec, len, BR_LFONT), &cw, &ch);
      GDI_SetTextColor(dc, static_cast<i16>(line));
      // The longest text, -32768, needs 7 bytes with its terminator.
      char lo[8], hi[8];
      std::snprintf(lo, sizeof lo, "%d", Min16(rec));
      std::snprintf(hi, sizeof hi, "%d", Max16(rec));
      const GDI_Rect& c = in->caption;
      if (in->vertical) {
        GDI_SetTextAlign(dc, 3);
        GDI_ByteTextOut(dc, c.left, c.top, hi);
        // Stacked downwards: the minimum takes a character height per character.
        GDI_ByteTextOut(dc, c.left, static_cast<i16>(c.bottom - 1 - ch * static_cast<i32>(std::strlen(lo))), lo);
      } else {
        const i16 y = static_cast<i16>(c.bottom - 1 - ch);
        GDI_SetTextAlign(dc, 0);
        GDI_ByteTextOut(dc, c.left, y, lo);
        GDI_SetTextAlign(dc, 1);
        GDI_ByteTextOut(dc, static_cast<i16>(c.right - 1), y, hi);
      }
      GDI_SetTextAlign(dc, 0);
    }
    const u8 n = Cls_Rec8(rec, len, BR_TICKS);
    if (n > 0) {
      GDI_SetPen(dc, 1, 1, static_cast<i16>(line));
      if (in->vertical) {
        Line(dc, in->axis, b.bottom + 1, in->axis, b.top - 2);
        const i32 zero = in->reversed ? b.top : b.bottom;
        Line(dc, in->tickStart, zero, in->axis, zero);
        // The tick at the zero end is already drawn, so n - 1 remain. With 5 ticks on a span of
        // 100 they stand at 25, 50, 75 and 100. A single tick skips the loop.
        for (i32 i = 1; i < n; ++i) {
          const i32 off = n > 1 ? in->span * i / (n - 1) : 0;
          const i32 y = in->reversed ? b.top + off : b.bottom - off;
          Line(dc, in->tickStart, y, in->axis, y);
        }
      } else {
        Line(dc, b.left - 1, in->axis, b.right + 1, in->axis);
        const i32 zero = in->reversed ? b.right : b.left;
        Line(dc, zero, in->tickStart, zero, in->axis);
        for (i32 i = 1; i < n; ++i) {
          const i32 off = n > 1 ? in->span * i / (n - 1) : 0;
          const i32 x = in->reversed ? b.right - off : b.left + off;
          Line(dc, x, in->tickStart, x, in->axis);
        }
      }
    }
  }
  if (!(mode & 2)) return;
  // BAR_Signal compares against this to leave out repaints that would change nothing.
  in->drawn = in->length;
  const i32 n = in->length;
  const u16 fill = in->colour;
  GDI_SetPen(dc, 0, 1, -1);
  const i32 l = b.left, t = b.top, r = b.right + 1, bt = b.bottom + 1;
  const bool clear = back != 0xFFFF;
  if (in->vertical && !in->reversed) {
    // Limits an overlong bar to its area. With t = 10, bt = 110 and n = 25, the background covers
    // 10 to 85 and the colour 85 to 110; the two meet without overlapping, so no pixel is painted
    // twice. The other three cases mirror this.
    const i32 y = std::max(bt - n, t);
    if (clear) Fill(dc, l, t, r, y, back);
    Fill(dc, l, y, r, bt, fill);
  } else if (in->vertical) {
    const i32 y = std::min(t + n, bt);
    Fill(dc, l, t, r, y, fill);
    if (clear) Fill(dc, l, y, r, bt, back);
  } else if (!in->reversed) {
    const i32 x = std::min(l + n, r);
    Fill(dc, l, t, x, bt, fill);
    if (clear) Fill(dc, x, t, r, bt, back);
  } else {
    const i32 x = std::max(r - n, l);
    if (clear) Fill(dc, l, t, x, bt, back);
    Fill(dc, x, t, r, bt, fill);
  }
}

u16 BAR_Signal(const u8* rec, ObjInstance* inst, u16 msg, u32 arg) {
  auto* in = reinterpret_cast<BarInstance*>(inst);
  if (msg != OM_UPDATE) return 0;
  const u32 len = Cls_RecLength(rec);
  u16 status = 0;
  // When the control check returns false, its status is passed on and the value is not read. It
  // may also change the colour used by the next paint.
  if (in->ctl && !Wgt_GaugeControl(rec, in->ctl, &in->head, Cls_Rec16(rec, len, BR_COLOUR), &in->colour, &status))
    return status;
  u32 raw = 0;
  SYS_ReadReg(&raw, in->value, 4);
  // A nonzero argument forces the update even if the reading is unchanged.
  if (!arg && raw == in->raw) return status;
  in->raw = raw;
  u16 hi = static_cast<u16>(Max16(rec)), lo = static_cast<u16>(Min16(rec));
  // The scale gets its limits in ascending order. With a minimum of 100 and a maximum of 0, hi
  // becomes 100 and lo 0, and the paint fills from the opposite end instead.
  if (in->reversed) std::swap(hi, lo);
  in->length = UTIL_U16Scale(static_cast<u16>(raw), in->value ? Cls_Rec8(rec, len, BR_REG_LEN) : 0, hi, lo, in->span);
  // A change too small to move the bar by a pixel needs no repaint.
  if (in->length == in->drawn && !arg) return status;
  status |= OS_REPAINT;
  // Without a background colour the paint cannot erase the old part of the bar, so what lies
  // behind must be restored first.
  if (Cls_Rec16(rec, len, BR_BACK) == 0xFFFF) status |= OS_RESTORE;
  return status;
}

void BAR_Destroy(const u8*, ObjInstance*) {}
