// METER: the analog gauge. A needle shows a register between a minimum and a
// maximum, over a drawn dial (integer sine, arc, ticks, labels, hub) or over a
// downloaded dial picture (needle computed over a half circle).
#include <cmath>
#include <cstdio>

#include "graphics/util.h"
#include "hmi/classes.h"
#include "hmi/cls_picture.h"
#include "hmi/cls_widget.h"
#include "hmi/objm.h"
#include "platform/syslink.h"

namespace {

// Byte offsets into the object's record. MT_MIN and MT_MAX are 32-bit values, which Rec32 reads as
// two 16-bit halves.
constexpr u32 MT_BACK = 18, MT_LINE = 20, MT_CAPTION = 22, MT_ALIGN = 26, MT_FONT = 27, MT_TICKS = 29,
              MT_NEEDLE = 32, MT_REG = 34, MT_REG_LEN = 36, MT_LFONT = 37, MT_FLAGS = 38, MT_MIN = 40, MT_MAX = 44;
// Length of the extension at the end of a record; DialBitmap finds it by counting back from the
// record's length.
constexpr u32 MT_EXT = 20;

// Runtime state laid over the generic object instance: the methods cast ObjInstance* to this type,
// so head must stay the first member. Signal turns the register value into a needle tip, and Paint
// draws that tip and notes it as drawn.
struct MeterInstance {
  ObjInstance head;
  GDI_Rect caption;
  u16 colour;
  RCB* value;
  RCB* ctl;
  // Register value of the last accepted update; an unforced update with the same value ends early.
  u32 raw;
  // Sizes of the drawn dial; METER_Create leaves them unset when a dial picture is used.
  u16 radius, needle, tick, baseline, hub;
  // cx, cy is the needle's pivot. tipX, tipY is where the needle should end, drawnX, drawnY where
  // the one on the screen ends; Paint needs the latter to erase it.
  u16 cx, cy, tipX, tipY, drawnX, drawnY;
  u8 bitmap, shown;
  DIB dib;
  GDI_Rect circle;
  PicUnpacked unpacked;
};
// The instance is built in storage the caller provides, so a new field that breaks this limit must
// fail at compile time.
static_assert(sizeof(MeterInstance) <= OBJ_INST_DEFAULT);

u32 Rec32(const u8* rec, u32 len, u32 at) { return Cls_Rec16(rec, len, at) | (u32{Cls_Rec16(rec, len, at + 2)} << 16); }

// Uses the pen set in dc, so callers choose the pen first.
void Line(GDI_DC* dc, i32 x0, i32 y0, i32 x1, i32 y1) {
  GDI_MoveTo(dc, static_cast<i16>(x0), static_cast<i16>(y0));
  GDI_LineTo(dc, static_cast<i16>(x1), static_cast<i16>(y1));
}

// Fits the dial into `o` below `top`: centre, and the dial's top.
void FitDial(const GDI_Rect& o, i32 top, i32* cx, i32* cy, i32* t) {
  // The pivot starts one sixth of the free height above the bottom: with top 0, bottom 120 and w
  // 200 it is at y 100, and the dial's top stays at 0.
  const i32 w = Wgt_W(o);
  *cy = o.bottom - (o.bottom - top) / 6;
  *cx = o.left + w / 2;
  *t = top;
  // In a narrow area the width limits the radius to w / 2. With w 100, top 0 and bottom 120, t2 is
  // 50 and d is -31, so the dial's top is 19 and the pivot 69. Both move by d, which keeps their
  // distance at 50.
  if (*cy - top > w / 2) {
    const i32 t2 = *cy - w / 2;
    const i32 d = (o.bottom - t2 - 3 * (w / 2) + 1) * 2 / 5;
    *t = t2 + d;
    *cy += d;
  }
}

// The dial picture: a bitmap of the program's bitmap set.
bool DialBitmap(const u8* rec, u32 len, const GDI_Rect& o, DIB* dib) {
  // The length test keeps the extension clear of the record's fixed part. Any failed condition
  // here returns false, and METER_Create then uses the drawn dial.
  if (!(Cls_Rec16(rec, len, MT_FLAGS) & 0x20) || !(Obj_Flags(rec) & OF_LENGTH) || len < OBJ_REC_MIN + MT_EXT)
    return false;
  const u8* ext = rec + len - MT_EXT;
  if (!(LE_Get16(ext + 4) & 1)) return false;
  return Pic_Dial(LE_Get32(ext + 12), Wgt_W(o), Wgt_H(o), ext[10], dib);
}

}  // namespace

// Integer sine of the drawn dial: length l at angle x (1 unit = 0.2721 degrees).
i32 METER_Sine(i32 l, i32 x) {
  // A cubic approximation in 64-bit integers: p is the sine times 65536, and both shifts round to
  // nearest. For x = 325, close to a right angle, p is 65524, so l = 100 gives 100; for x = 75, p
  // is 22903 and the result is 35. The cosine of a is taken as METER_Sine(l, 325 - a).
  const i64 p = (static_cast<i64>(x) * (10197665 - 34 * static_cast<i64>(x) * x) + 16384) >> 15;
  return static_cast<i32>((l * p + 32768) >> 16);
}

// Works out the geometry once, so that Paint and Signal only read it, then links the registers.
// The picture and the drawn dial share FitDial but fill different fields.
u16 METER_Create(const u8* rec, ObjInstance* inst) {
  auto* in = reinterpret_cast<MeterInstance*>(inst);
  GDI_DC* dc = in->head.dc;
  const u32 len = Cls_RecLength(rec);
  const u32 flags = Obj_Flags(rec);
  const GDI_Rect o = Obj_Rect(rec);
  in->caption = {static_cast<i16>(o.left + 4), static_cast<i16>(o.top + 4), static_cast<i16>(o.right - 5),
                 static_cast<i16>(o.bottom - 5)};
  i32 top = o.top;
  // A caption pushes the dial down by its number of lines times the character height. A missing
  // text counts as no lines.
  if (flags & 0x800) {
    i32 cw = 0, ch = 0;
    GDI_SelectFont(dc, Cls_Rec8(rec, len, MT_FONT), &cw, &ch);
    const void* text = Cls_ProgramText(Rec32(rec, len, MT_CAPTION));
    top = in->caption.top + (text ? UTIL_StringLines(text) : 0) * ch;
  }
  i32 cx, cy, t;
  FitDial(o, top, &cx, &cy, &t);
  in->bitmap = DialBitmap(rec, len, o, &in->dib) ? 1 : 0;
  in->unpacked = PicUnpacked{};
  if (in->bitmap) {
    Pic_Unpack(in->dib, (flags & OF_STATIC) != 0, &in->unpacked);
    // The circle: the dial's square fit, inset by 5 and by 1/25 of its height.
    const i32 r = cy - t;
    // A square around the pivot with the dial's radius, so the circle's lower half may lie below
    // the object. After the insets the pivot is taken again from the circle's middle.
    GDI_Rect c{static_cast<i16>(cx - r), static_cast<i16>(t), static_cast<i16>(cx + r), static_cast<i16>(cy + r)};
    c = Wgt_Inset(c, 5);
    c = Wgt_Inset(c, Wgt_H(c) / 25);
    in->circle = c;
    in->cx = static_cast<u16>((c.left + c.right) / 2);
    in->cy = static_cast<u16>((c.top + c.bottom) / 2);
    in->head.rect = o;
  } else {
    // With cy - t = 100 the radius is 93, the needle 90 and the ticks 6 pixels. From a radius of 9
    // up the needle stays shorter than the dial, so erasing it does not touch the arc. The max
    // keeps a tiny object from wrapping to a huge unsigned size.
    const i32 rad = (cy - t) - 1 - (cy - t) / 16;
    in->radius = static_cast<u16>(std::max(rad, 0));
    in->needle = static_cast<u16>(rad > 40 ? rad - 3 : rad >= 9 ? rad - 2 : std::max(rad, 0));
    in->tick = static_cast<u16>(1 + in->radius / 16);
    // The baseline lies a little above the pivot: with bottom 120 and cy 100, b is 20 and b2 is
    // 30, which gives baseline 89 and a hub radius of 7.
    const i32 b = o.bottom - cy, b2 = b + b / 2;
    in->baseline = static_cast<u16>(o.bottom - 1 - b2);
    in->hub = static_cast<u16>(std::max(b2 / 4, 1));
    in->cx = static_cast<u16>(cx);
    in->cy = static_cast<u16>(cy);
    // Only the box the needle can sweep above the baseline, not the whole object as with a dial
    // picture.
    in->head.rect = {static_cast<i16>(cx - in->needle), static_cast<i16>(cy - in->needle),
                     static_cast<i16>(cx + in->needle + 1), static_cast<i16>(in->baseline)};
  }
  // Both needles start with zero length at the pivot, so the first erase in Paint has no old line
  // to remove.
  in->tipX = in->drawnX = in->cx;
  in->tipY = in->drawnY = in->cy;
  in->colour = Cls_Rec16(rec, len, MT_NEEDLE);
  in->raw = 0;
  in->shown = 0;
  if (flags & OF_VISIBLE) in->head.state |= OST_VISIBLE;
  in->value = in->ctl = nullptr;
  // A reference of 0 means no register, and the link stays null.
  if (const u16 ref = Cls_Rec16(rec, len, MT_REG)) in->value = SYS_LinkReg(ref, Cls_Rec8(rec, len, MT_REG_LEN));
  if (const u16 ref = Obj_CtlReg(rec)) in->ctl = SYS_LinkReg(ref, 16);
  return sizeof(MeterInstance);
}

// Mode bit 0 draws the dial, bit 1 the needle. A dial picture is handled completely in the first
// block, which returns; the code after it serves the drawn dial.
void METER_Paint(const u8* rec, ObjInstance* inst, u16 mode) {
  auto* in = reinterpret_cast<MeterInstance*>(inst);
  GDI_DC* dc = in->head.dc;
  const u32 len = Cls_RecLength(rec);
  const u32 flags = Obj_Flags(rec);
  const u16 back = Cls_Rec16(rec, len, MT_BACK), line = Cls_Rec16(rec, len, MT_LINE);
  const GDI_Rect o = Obj_Rect(rec);
  const i32 cx = in->cx, cy = in->cy, R = in->radius;
  GDI_Rect saved{};
  if (in->bitmap && (mode & 3)) {
    // The picture clears the old needle; right after the first paint, which
    // drew it under the same clip, there is none.
    if ((mode & 1) || !OBJM_OverFirstPaint()) {
      const GDI_Rect clip = o;
      GDI_SetClipRect(dc, &clip, &saved);
      Pic_Draw(dc, o.left, o.top, in->dib, &in->unpacked);
      GDI_SetClipRect(dc, &saved, nullptr);
    }
    if (!(mode & 2)) return;
    // The needle is a thin triangle: two points beside the pivot and the tip.
    const i16 pts[] = {static_cast<i16>(cx + 1), static_cast<i16>(cy + 1), static_cast<i16>(cx - 1),
                       static_cast<i16>(cy - 1), static_cast<i16>(in->tipX), static_cast<i16>(in->tipY)};
    GDI_SetPen(dc, 1, 2, static_cast<i16>(in->colour));
    GDI_SetFillColor(dc, static_cast<i16>(in->colour));
    GDI_Polygon(dc, pts, 3);
    GDI_FillPolygon(dc, pts, 3);
    // The hub is drawn after the needle so that it covers the needle's root.
    const i32 hr = Wgt_W(in->circle) / 20;
    GDI_SetPen(dc, 0, 1, -1);
    GDI_SetFillColor(dc, static_cast<i16>(line));
    GDI_Ellipse(dc, static_cast<i16>(cx - hr), static_cast<i16>(cy - hr), static_cast<i16>(cx + hr + 1),
                static_cast<i16>(cy + hr + 1));
    in->drawnX = in->tipX;
    in->drawnY = in->tipY;
    return;
  }
  if (mode & 1) {
    const GDI_Rect d = Cls_DrawRect(o);
    // Objects less than 24 pixels wide get a corner of 1 or less and therefore a plain rectangle.
    const i32 corner = Wgt_W(o) / 12;
    GDI_SetPen(dc, 1, 1, static_cast<i16>(line));
    GDI_SetFillColor(dc, back == 0xFFFF ? GDI_NOFILL : static_cast<i16>(back));
    if (corner <= 1)
      GDI_Rectangle(dc, d.left, d.top, d.right, d.bottom);
    else
      GDI_RoundRect(dc, d.left, d.top, d.right, d.bottom, static_cast<i16>(corner), static_cast<i16>(corner));
    if (flags & 0x800)
      if (const void* text = Cls_ProgramText(Rec32(rec, len, MT_CAPTION))) {
        GDI_SelectFont(dc, Cls_Rec8(rec, len, MT_FONT), nullptr, nullptr);
        GDI_SetTextColor(dc, static_cast<i16>(line));
        GDI_SetFillColor(dc, GDI_NOFILL);
        const GDI_Rect c = Cls_DrawRect(in->caption);
        GDI_RectTextOut(dc, Cls_Rec8(rec, len, MT_ALIGN), &c, text);
      }
    if (flags & 0x10) {
      GDI_SelectFont(dc, Cls_Rec8(rec, len, MT_LFONT), nullptr, nullptr);
      char lo[8], hi[8];
      // The cast to i16 limits the text to "-32768", seven bytes with its terminator, so it fits
      // the buffer.
      std::snprintf(lo, sizeof lo, "%d", static_cast<i16>(Rec32(rec, len, MT_MIN)));
      std::snprintf(hi, sizeof hi, "%d", static_cast<i16>(Rec32(rec, len, MT_MAX)));
      // 0.9398 is METER_Sine's factor for 250, which is 325 - 75: the labels' outer edges stand
      // where the scale ends sideways.
      const i32 reach = static_cast<i32>(0.9398 * R);
      const GDI_Rect l{static_cast<i16>(cx - reach), static_cast<i16>(in->baseline), static_cast<i16>(cx), d.bottom};
      const GDI_Rect r{static_cast<i16>(cx), static_cast<i16>(in->baseline), static_cast<i16>(cx + reach), d.bottom};
      Cls_DrawText(dc, lo, line, 33, l);
      Cls_DrawText(dc, hi, line, 34, r);
    }
    GDI_SetPen(dc, 1, 1, static_cast<i16>(line));
    GDI_SetFillColor(dc, GDI_NOFILL);
    // The arc runs one pixel outside the radius. 0.3495 is the sine factor for 75, the scale's
    // first angle, so the arc ends level with the outer ticks. For R = 93 its ends lie 32 pixels
    // above the pivot and 88 to either side.
    const i32 ar = R + 1, ay = cy - static_cast<i32>(0.3495 * R);
    const i32 ax = static_cast<i32>(std::sqrt(std::max(0.0, static_cast<double>(ar) * ar - static_cast<double>(cy - ay) * (cy - ay))));
    // Counter-clockwise from the right end to the left end: the arc over the top.
    GDI_Arc(dc, static_cast<i16>(cx - ar), static_cast<i16>(cy - ar), static_cast<i16>(cx + ar + 1),
            static_cast<i16>(cy + ar + 1), static_cast<i16>(cx + ax), static_cast<i16>(ay), static_cast<i16>(cx - ax),
            static_cast<i16>(ay));
    const u8 n = Cls_Rec8(rec, len, MT_TICKS);
    if (n >= 2) {
      const i32 T = in->tick;
      // Each pass draws a tick and its mirror image. For n = 5 the angles are 75, 200 and 325; at
      // 325 dx is 0 and both lines fall together at the top. For n = 4 they are 75 and 241, which
      // makes two pairs.
      for (i32 k = 1; k <= (n + 1) / 2; ++k) {
        const i32 a = k == 1 ? 75 : (k - 1) * 500 / (n - 1) + 75;
        i32 dy = METER_Sine(R, a), dx = METER_Sine(R, 325 - a);
        if (k == 1) {
          // The first pair starts one pixel nearer the centre.
          dx = std::max(dx - 1, 0);
        }
        i32 ox, oy;
        // The tick grows by T along the longer axis and in proportion along the shorter one, which
        // avoids a square root. With R 93, T 6 and angle 200 it runs from (52, 77) to (56, 83). A
        // slanted tick keeps at least one pixel of slant.
        if (dy >= dx) {
          i32 e = dy ? T * dx / dy : 0;
          if (dx && e < 1) e = 1;
          ox = dx + e;
          oy = dy + T;
        } else {
          // Here dx is greater than dy, so it is at least 1 and the division is defined.
          ox = dx + T;
          oy = dy + T * dy / dx;
        }
        Line(dc, cx - dx, cy - dy, cx - ox, cy - oy);
        Line(dc, cx + dx, cy - dy, cx + ox, cy - oy);
      }
    }
    Line(dc, o.left, in->baseline, o.right, in->baseline);
    if (in->hub <= 1) {
      GDI_SetPixel(dc, static_cast<i16>(cx), static_cast<i16>(cy), static_cast<i16>(line));
    } else {
      const i32 h = in->hub;
      GDI_SetPen(dc, 0, 1, -1);
      GDI_SetFillColor(dc, static_cast<i16>(line));
      GDI_Ellipse(dc, static_cast<i16>(cx - h), static_cast<i16>(cy - h), static_cast<i16>(cx + h + 1),
                  static_cast<i16>(cy + h + 1));
    }
  }
  if (!(mode & 2)) return;
  // The old needle is erased by drawing over it in the background colour. Without a background
  // there is no such colour, and METER_Signal asks for OS_RESTORE instead.
  if (back != 0xFFFF) {
    GDI_SetPen(dc, 1, 1, static_cast<i16>(back));
    Line(dc, cx, cy, in->drawnX, in->drawnY);
  }
  GDI_SetPen(dc, 1, 1, static_cast<i16>(in->colour));
  Line(dc, cx, cy, in->tipX, in->tipY);
  in->drawnX = in->tipX;
  in->drawnY = in->tipY;
}

u16 METER_Signal(const u8* rec, ObjInstance* inst, u16 msg, u32 arg) {
  auto* in = reinterpret_cast<MeterInstance*>(inst);
  if (msg != OM_UPDATE) return 0;
  const u32 len = Cls_RecLength(rec);
  u16 status = 0;
  // The control register is handled first: it may change the needle colour or end the update with
  // its own status.
  if (in->ctl && !Wgt_GaugeControl(rec, in->ctl, &in->head, Cls_Rec16(rec, len, MT_NEEDLE), &in->colour, &status))
    return status;
  u32 raw = 0;
  SYS_ReadReg(&raw, in->value, 4);
  // An unchanged value needs no work unless the update is forced by arg or the gauge is just being
  // shown.
  if (!arg && raw == in->raw && !(status & OS_SHOW)) return status;
  in->raw = raw;
  const i32 mn = static_cast<i32>(Rec32(rec, len, MT_MIN)), mx = static_cast<i32>(Rec32(rec, len, MT_MAX));
  i32 x, y;
  if (in->bitmap) {
    const double r = (in->circle.right - in->circle.left) / 2 * 0.88;
    const double range = static_cast<double>(mx) - mn;
    double angle = 180.0;
    // Equal limits would divide by zero, so the needle then rests at the left end.
    if (range != 0) {
      const i32 v = static_cast<i32>(raw);
      // Values outside the limits stop at the ends. For limits 0 to 200, v = 50 gives 25 percent
      // and an angle of 225 degrees; with y growing downwards that points up and to the left, 270
      // straight up.
      const double f = v > mx ? range * 100 : v < mn ? 0.0 : (static_cast<double>(v) - mn) * 100;
      angle = f / range * 180 / 100 + 180;
    }
    const double rad = angle * M_PI / 180;
    x = static_cast<i32>(in->cx + r * std::cos(rad));
    y = static_cast<i32>(in->cy + r * std::sin(rad));
  } else {
    const u16 s = UTIL_U16Scale(static_cast<u16>(raw), in->value ? Cls_Rec8(rec, len, MT_REG_LEN) : 0,
                                static_cast<u16>(mx), static_cast<u16>(mn), 500);
    // Folds the scale of 0 to 500 onto one quarter circle: s = 0 gives 75, 250 gives 325, 251
    // gives 324 and 500 gives 75 again. The side is then chosen by s > 250.
    const i32 a = s >= 251 ? 650 - (s + 75) : s + 75;
    const i32 dx = METER_Sine(in->needle, 325 - a), dy = METER_Sine(in->needle, a);
    x = s > 250 ? in->cx + dx : in->cx - dx;
    y = in->cy - dy;
  }
  in->tipX = static_cast<u16>(x);
  in->tipY = static_cast<u16>(y);
  // Small value changes often land on the same pixel and need no repaint.
  if (in->tipX == in->drawnX && in->tipY == in->drawnY && !arg) return status;
  status |= OS_REPAINT;
  if (Cls_Rec16(rec, len, MT_BACK) == 0xFFFF) status |= OS_RESTORE;
  return status;
}

void METER_Destroy(const u8*, ObjInstance*) {}
