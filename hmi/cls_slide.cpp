// SLIDE: the slider. A horizontal or vertical track with a thumb the operator
// drags, optional arrow buttons that step and repeat, ticks, end labels and a
// caption; it shows a 16-bit register and writes it.
#include <algorithm>
#include <cstdio>

#include "graphics/util.h"
#include "hmi/classes.h"
#include "hmi/cls_widget.h"
#include "hmi/keys.h"
#include "hmi/swtch_draw.h"
#include "platform/syslink.h"
#include "platform/touch.h"

namespace {

constexpr u32 SD_BACK = 18, SD_LINE = 20, SD_CAPTION = 22, SD_ALIGN = 26, SD_FONT = 27, SD_TICKS = 29, SD_THUMB = 32,
              SD_REG = 34, SD_REG_LEN = 36, SD_LFONT = 37, SD_MIN = 40, SD_MAX = 44;
constexpr u32 F_LABELS = 0x10, F_TRACK = 0x20, F_ARROWS = 0x40;
// Ticks between register reads while nothing is held; the first and later repeats of a held arrow.
constexpr u32 READ_TICKS = 15, FIRST_REPEAT = 100, NEXT_REPEAT = 10;

// The value lives twice: `raw` is the number in the register and `pos` the thumb's offset in
// pixels. A drag changes `pos` and derives `raw` from it; register reads and arrow steps change
// `raw` and let Place derive `pos`.
struct SlideInstance {
  ObjInstance head;  // rect: the track with its arrows
  GDI_Rect caption, inc, dec;
  GDI_Rect track;    // the thumb's band: across extent and the full length
  u16 thumbColour;
  RCB* value;
  RCB* ctl;
  u32 raw;
  // `start` is the minimum's end of the track. On a vertical slider it is therefore the larger
  // coordinate.
  i32 start, end;    // along the track (x, or y running upwards from the bottom)
  // `thumb` is the thumb's length along the track and `span` the distance it can travel, so start
  // and end lie span + thumb apart.
  i32 thumb, span;
  // `pos` is where the thumb belongs and `drawn` where it was last painted; Paint needs the second
  // to erase it.
  i32 pos, drawn;
  i16 last;
  i32 bandA, bandB;  // tick band across the track
  u16 gradStart, gradEnd;
  // Tick of the last register access, tick of the last arrow step, and the wait before the next
  // step.
  u32 readTic, stepTic, delay;
  // `pending` marks a dragged value that has not reached the register yet.
  u8 enabled, incHeld, decHeld, vertical, dragging, flash, pending, grad;
  i16 acc;
};
static_assert(sizeof(SlideInstance) <= OBJ_INST_DEFAULT);

u32 Rec32(const u8* rec, u32 len, u32 at) { return Cls_Rec16(rec, len, at) | (u32{Cls_Rec16(rec, len, at + 2)} << 16); }
// The limits are stored in 32 bits, but only the low half is used, as a signed number.
i16 Min16(const u8* rec) { return static_cast<i16>(Rec32(rec, Cls_RecLength(rec), SD_MIN)); }
i16 Max16(const u8* rec) { return static_cast<i16>(Rec32(rec, Cls_RecLength(rec), SD_MAX)); }

void Fill(GDI_DC* dc, i32 l, i32 t, i32 r, i32 b, u16 colour) {
  // Right and bottom are exclusive. Groove clips its stretches to the track and relies on empty or
  // reversed ones being dropped here.
  if (r <= l || b <= t) return;
  GDI_SetPen(dc, 0, 1, -1);
  GDI_SetFillColor(dc, static_cast<i16>(colour));
  GDI_Rectangle(dc, static_cast<i16>(l), static_cast<i16>(t), static_cast<i16>(r), static_cast<i16>(b));
}

void Line(GDI_DC* dc, i32 x0, i32 y0, i32 x1, i32 y1) {
  GDI_MoveTo(dc, static_cast<i16>(x0), static_cast<i16>(y0));
  GDI_LineTo(dc, static_cast<i16>(x1), static_cast<i16>(y1));
}

// A track that leaves the thumb no room to move: nothing is scaled or written.
bool Inert(const u8* rec, const SlideInstance* in) { return (Obj_Flags(rec) & F_TRACK) && in->span <= 0; }

// The thumb's rectangle (exclusive right and bottom) at position `pos`.
GDI_Rect ThumbRect(const SlideInstance* in, i32 pos) {
  const GDI_Rect& t = in->track;
  // With start 200, a thumb of 31 and pos 40, a vertical thumb covers 129 up to but not including
  // 160. A horizontal one with start 100 covers 140 up to 171.
  if (in->vertical) {
    const i32 bottom = in->start - pos;
    return {t.left, static_cast<i16>(bottom - in->thumb), static_cast<i16>(t.right + 1), static_cast<i16>(bottom)};
  }
  const i32 left = in->start + pos;
  return {static_cast<i16>(left), t.top, static_cast<i16>(left + in->thumb), static_cast<i16>(t.bottom + 1)};
}

// Thumb position of the current value.
void Place(const u8* rec, SlideInstance* in) {
  // Without travel there is nothing to scale to. That includes sliders with arrows only, whose
  // span is 0.
  if (in->span <= 0) return;
  in->pos = UTIL_U16Scale(static_cast<u16>(in->raw), 16, static_cast<u16>(Max16(rec)), static_cast<u16>(Min16(rec)),
                          static_cast<u16>(in->span));
}

// One step towards the maximum (up) or the minimum, never past either.
void Step(const u8* rec, SlideInstance* in, bool up) {
  // The minimum may be the larger number. With 100 as minimum and 0 as maximum, a step up from 50
  // gives 49. The sum is made in 32 bits so that it cannot wrap at 32767 before the clamp, which
  // also pulls a value from outside the range back to its nearer end.
  const i32 mn = Min16(rec), mx = Max16(rec);
  const i32 dir = mx >= mn ? 1 : -1;
  i32 v = static_cast<i16>(in->raw) + (up ? dir : -dir);
  v = std::clamp(v, std::min(mn, mx), std::max(mn, mx));
  in->raw = static_cast<u16>(v);
}

void WriteValue(SlideInstance* in) {
  const u16 v = static_cast<u16>(in->raw);
  SYS_WriteReg(in->value, &v, 2);
}

// Undoes the TCH_Ctrl(1, 0) made when the thumb was grabbed. `pending` is left alone on purpose:
// the last dragged value is still written by a later update.
u16 EndDrag(SlideInstance* in) {
  in->dragging = 0;
  TCH_Ctrl(0, 0);
  KEY_FlushTouch();
  return OS_REPAINT | OS_REFUSE;
}

// Returns 1 when the press must be turned down, with the answer for the caller in `status`; on 0
// `status` is untouched. Access is tested before the enabled state, so only an operator with
// access hears the beep for a disabled slider.
u16 Refused(const u8* rec, const SlideInstance* in, u16* status) {
  if (!Cls_TouchGranted(rec)) {
    *status = OS_DENIED | OS_REFUSE;
    return 1;
  }
  if (!in->enabled) {
    TCH_Beep(50);
    *status = 0;
    return 1;
  }
  return 0;
}

// Arrow head inside `r` (exclusive) pointing left, right, up or down.
void ArrowHead(GDI_DC* dc, const GDI_Rect& r, char towards) {
  const i32 cx = (r.left + r.right) / 2, cy = (r.top + r.bottom) / 2;
  // Half the arrow's size is a sixth of the shorter side and at least 2: a 30 by 40 button gets an
  // arrow 10 pixels long.
  const i32 s = std::max(std::min(Wgt_W(r), Wgt_H(r)) / 6, 2);
  i16 p[6];
  auto put = [&](int i, i32 x, i32 y) {
    p[2 * i] = static_cast<i16>(x);
    p[2 * i + 1] = static_cast<i16>(y);
  };
  switch (towards) {
    case 'l': put(0, cx - s, cy); put(1, cx + s, cy - s); put(2, cx + s, cy + s); break;
    case 'r': put(0, cx + s, cy); put(1, cx - s, cy - s); put(2, cx - s, cy + s); break;
    case 'u': put(0, cx, cy - s); put(1, cx - s, cy + s); put(2, cx + s, cy + s); break;
    default: put(0, cx, cy + s); put(1, cx - s, cy - s); put(2, cx + s, cy - s); break;
  }
  GDI_SetPen(dc, 1, 1, 0);
  GDI_SetFillColor(dc, 0);
  GDI_FillPolygon(dc, p, 3);
  GDI_Polygon(dc, p, 3);
}

void Arrow(const u8* rec, SlideInstance* in, const GDI_Rect& inclusive, bool held, char towards) {
  GDI_DC* dc = in->head.dc;
  const GDI_Rect r = Cls_DrawRect(inclusive);
  // On a very small object the arrow areas can collapse to nothing.
  if (r.right <= r.left || r.bottom <= r.top) return;
  GDI_SetPen(dc, 1, 1, 0);
  GDI_SetFillColor(dc, static_cast<i16>(UTIL_SILVER));
  if (Obj_HasGradient(rec)) {
    GDI_SetEndColor(dc, static_cast<i16>(UTIL_DARK));
    GDI_SetGradient(dc, 1);
    UTIL_GradButton(dc, 0, 0, &r, 0);
  } else if (in->enabled) {
    UTIL_Button(dc, &r, held ? 1 : 0);
  } else {
    GDI_Rectangle(dc, r.left, r.top, r.right, r.bottom);
  }
  ArrowHead(dc, r, towards);
}

// The background and groove under the thumb band between along-track positions a and b.
void Groove(const u8* rec, SlideInstance* in, i32 a, i32 b) {
  GDI_DC* dc = in->head.dc;
  const u32 len = Cls_RecLength(rec);
  const GDI_Rect& t = in->track;
  const u16 back = Cls_Rec16(rec, len, SD_BACK), line = Cls_Rec16(rec, len, SD_LINE);
  // The two ends may come in either order.
  if (b < a) std::swap(a, b);
  if (in->vertical) {
    const i32 c = (t.left + t.right) / 2;
    Fill(dc, t.left, a, t.right + 1, b, back);
    // The background covers the whole stretch, but the four-pixel groove is clipped to the track's
    // ends so that erasing a thumb never lengthens it.
    Fill(dc, c - 2, std::max(a, in->end), c + 2, std::min(b, in->start), line);
  } else {
    const i32 c = (t.top + t.bottom) / 2;
    Fill(dc, a, t.top, b, t.bottom + 1, back);
    Fill(dc, std::max(a, in->start), c - 2, std::min(b, in->end), c + 2, line);
  }
}

}  // namespace

// Takes the caption off the object's rectangle, picks the direction from what is left and then
// places the arrows, the thumb's travel and the label room. `t` shrinks on the way, so the order
// of the steps matters.
u16 SLIDE_Create(const u8* rec, ObjInstance* inst) {
  auto* in = reinterpret_cast<SlideInstance*>(inst);
  GDI_DC* dc = in->head.dc;
  const u32 len = Cls_RecLength(rec);
  const u32 flags = Obj_Flags(rec);
  const GDI_Rect obj = Obj_Rect(rec);
  GDI_Rect t = obj;
  in->caption = {static_cast<i16>(obj.left + 4), static_cast<i16>(obj.top + 4), static_cast<i16>(obj.right - 5),
                 static_cast<i16>(obj.bottom - 5)};
  if (flags & OF_CAPTION) {
    i32 cw = 0, ch = 0;
    GDI_SelectFont(dc, Cls_Rec8(rec, len, SD_FONT), &cw, &ch);
    const void* text = Cls_ProgramText(Rec32(rec, len, SD_CAPTION));
    const i32 lines = text ? UTIL_StringLines(text) : 0;
    // The caption goes to the top or the bottom and the track takes the rest. A missing text
    // counts as no lines.
    if (Cls_Rec8(rec, len, SD_ALIGN) & 0x10) {
      in->caption.bottom = static_cast<i16>(in->caption.top + lines * ch);
      t.top = static_cast<i16>(in->caption.bottom - 2);
    } else {
      in->caption.top = static_cast<i16>(in->caption.bottom - lines * ch);
      t.bottom = static_cast<i16>(in->caption.top + 2);
    }
  }
  t = Wgt_Inset(t, 5);
  in->head.rect = t;
  const i32 w = Wgt_W(t), h = Wgt_H(t);
  // A square area counts as vertical.
  in->vertical = w > h ? 0 : 1;
  in->inc = in->dec = t;
  in->thumb = in->span = 0;
  if (!(flags & F_TRACK)) {
    // The two halves of the track are the arrow areas.
    if (!in->vertical) {
      const i32 c = (t.left + t.right) / 2;
      in->inc.left = static_cast<i16>(c + 1);
      in->dec.right = static_cast<i16>(c - 1);
    } else {
      const i32 c = (t.top + t.bottom) / 2;
      in->inc.bottom = static_cast<i16>(c - 1);
      in->dec.top = static_cast<i16>(c + 1);
    }
    in->start = in->vertical ? t.bottom : t.left;
    // With start and end equal and a span of 0, Place leaves the thumb alone.
    in->end = in->start;
  } else {
    i32 thumb;
    if (!in->vertical) {
      thumb = std::min(w / 5, 71);
      // An odd length gives the thumb a true middle pixel for its line, the ticks and the labels.
      // A width of 200 gives 40, which becomes 39 and leaves a span of 161.
      if (!(thumb & 1)) --thumb;
      in->start = t.left;
      in->span = w - thumb;
      // The labels get a row above the thumb's band, or for a vertical slider a column on its
      // right as wide as the longer number.
      if (flags & F_LABELS) {
        i32 cw = 0, ch = 0;
        GDI_SelectFont(dc, Cls_Rec8(rec, len, SD_LFONT), &cw, &ch);
        t.top = static_cast<i16>(t.top + ch);
      }
    } else {
      thumb = std::min(h / 6, 71);
      if (!(thumb & 1)) --thumb;
      in->start = t.bottom;
      in->span = h - thumb;
      if (flags & F_LABELS) {
        GDI_SelectFont(dc, Cls_Rec8(rec, len, SD_LFONT), nullptr, nullptr);
        // Eight characters are enough, since the longest number, -32768, needs seven with its
        // terminator.
        char lo[8], hi[8];
        std::snprintf(lo, sizeof lo, "%d", Min16(rec));
        std::snprintf(hi, sizeof hi, "%d", Max16(rec));
        i32 wl = 0, wh = 0, th = 0;
        GDI_ByteTextExtent(dc, lo, &wl, &th);
        GDI_ByteTextExtent(dc, hi, &wh, &th);
        t.right = static_cast<i16>(t.right - std::max(wl, wh));
      }
    }
    in->thumb = thumb;
    // Each arrow takes the length of a thumb plus 3 pixels of space. In the example above, start
    // moves by 42 and the span falls from 161 to 77. On a short track the span can drop to zero or
    // below, and Inert then blocks dragging and stepping.
    if (flags & F_ARROWS) {
      if (!in->vertical) {
        in->inc = {static_cast<i16>(t.right - thumb), t.top, t.right, t.bottom};
        in->dec = {t.left, t.top, static_cast<i16>(t.left + thumb), t.bottom};
        in->start += thumb + 3;
      } else {
        in->inc = {t.left, t.top, t.right, static_cast<i16>(t.top + thumb)};
        in->dec = {t.left, static_cast<i16>(t.bottom - thumb), t.right, t.bottom};
        in->start -= thumb + 3;
      }
      in->span -= 2 * (thumb + 3);
    }
    in->end = in->vertical ? in->start - in->span - thumb : in->start + in->span + thumb;
  }
  // Taken after the label room has gone, so erasing the thumb does not wipe the labels. head.rect
  // still includes them.
  in->track = t;
  in->bandA = in->vertical ? t.right : t.top;
  in->bandB = in->vertical ? t.left : t.bottom;
  in->pos = in->drawn = 0;
  in->raw = 0;
  in->last = 0;
  in->acc = 0;
  in->incHeld = in->decHeld = in->dragging = in->flash = in->pending = 0;
  // Set back by a full interval so that the first update reads the register at once.
  in->readTic = sysTic - READ_TICKS;
  in->stepTic = sysTic;
  in->delay = FIRST_REPEAT;
  in->enabled = (flags & 0x8) ? 1 : 0;
  if (flags & OF_VISIBLE) in->head.state |= OST_VISIBLE;
  in->thumbColour = Cls_Rec16(rec, len, SD_THUMB);
  in->gradStart = in->gradEnd = 0;
  in->grad = 0;
  if (Obj_HasGradient(rec)) {
    SwdGradient g{};
    if (SWD_ReadGradient(rec, len, in->thumbColour, &g)) {
      in->gradStart = g.start;
      in->gradEnd = g.end;
      in->grad = 1;
    }
    // A block outside the record gives a flat silver thumb rather than a read past it.
    in->thumbColour = in->grad ? g.start : UTIL_SILVER;
  }
  in->value = in->ctl = nullptr;
  if (const u16 ref = Cls_Rec16(rec, len, SD_REG)) in->value = SYS_LinkReg(ref, Cls_Rec8(rec, len, SD_REG_LEN));
  if (const u16 ref = Obj_CtlReg(rec)) {
    in->ctl = SYS_LinkReg(ref, 16);
    if (Obj_CtlMask(rec) & 1) in->head.state |= OST_INACTIVE;
  }
  return sizeof(SlideInstance);
}

// Bit 0 of mode draws the fixed parts: background, border, caption, groove and labels. Bit 1 draws
// the arrows, ticks and thumb, erasing the old thumb first.
void SLIDE_Paint(const u8* rec, ObjInstance* inst, u16 mode) {
  auto* in = reinterpret_cast<SlideInstance*>(inst);
  GDI_DC* dc = in->head.dc;
  const u32 len = Cls_RecLength(rec);
  const u32 flags = Obj_Flags(rec);
  const u16 back = Cls_Rec16(rec, len, SD_BACK), line = Cls_Rec16(rec, len, SD_LINE);
  const GDI_Rect& t = in->track;
  // A track too short for a thumb is treated as none.
  const bool track = (flags & F_TRACK) && in->thumb > 0;
  if (mode & 1) {
    const GDI_Rect o = Cls_DrawRect(Obj_Rect(rec));
    // A background of 0xFFFF leaves the area as it is.
    if (back != 0xFFFF) Fill(dc, o.left, o.top, o.right, o.bottom, back);
    if (flags & OF_BORDER) {
      GDI_SetPen(dc, 1, 1, static_cast<i16>(line));
      GDI_SetFillColor(dc, GDI_NOFILL);
      GDI_Rectangle(dc, o.left, o.top, o.right, o.bottom);
    }
    if (flags & OF_CAPTION)
      if (const void* text = Cls_ProgramText(Rec32(rec, len, SD_CAPTION))) {
        GDI_SelectFont(dc, Cls_Rec8(rec, len, SD_FONT), nullptr, nullptr);
        GDI_SetTextColor(dc, static_cast<i16>(line));
        GDI_SetFillColor(dc, GDI_NOFILL);
        const GDI_Rect c = Cls_DrawRect(in->caption);
        GDI_RectTextOut(dc, Cls_Rec8(rec, len, SD_ALIGN), &c, text);
      }
    if (track) {
      Groove(rec, in, in->vertical ? in->end : in->start, in->vertical ? in->start : in->end);
      if (flags & F_LABELS) {
        i32 cw = 0, ch = 0;
        GDI_SelectFont(dc, Cls_Rec8(rec, len, SD_LFONT), &cw, &ch);
        char lo[8], hi[8];
        std::snprintf(lo, sizeof lo, "%d", Min16(rec));
        std::snprintf(hi, sizeof hi, "%d", Max16(rec));
        GDI_SetTextColor(dc, static_cast<i16>(line));
        GDI_SetFillColor(dc, GDI_NOFILL);
        // The labels are placed at the middle of the thumb in its two end positions: with start 42
        // and a thumb of 39, the minimum's label is at 61.
        const i32 half = in->thumb / 2;
        if (in->vertical) {
          GDI_SetTextAlign(dc, 0);
          GDI_ByteTextOut(dc, static_cast<i16>(t.right + 1), static_cast<i16>(in->end + half - ch / 2), hi);
          GDI_ByteTextOut(dc, static_cast<i16>(t.right + 1), static_cast<i16>(in->start - half - ch / 2), lo);
        } else {
          GDI_SetTextAlign(dc, 2);
          const i16 y = static_cast<i16>(t.top - ch);
          GDI_ByteTextOut(dc, static_cast<i16>(in->start + half), y, lo);
          GDI_ByteTextOut(dc, static_cast<i16>(in->end - 1 - half), y, hi);
        }
        // Put back to 0 so that text drawn later is not shifted.
        GDI_SetTextAlign(dc, 0);
      }
    }
  }
  if (!(mode & 2)) return;
  if (flags & F_ARROWS) {
    Arrow(rec, in, in->inc, in->incHeld, in->vertical ? 'u' : 'r');
    Arrow(rec, in, in->dec, in->decHeld, in->vertical ? 'd' : 'l');
  }
  if (!track) return;
  // The old thumb goes: background and groove back.
  const GDI_Rect old = ThumbRect(in, in->drawn);
  // Signal has already moved `pos`, so the stretch to clean is the one at `drawn`.
  if (in->vertical)
    Groove(rec, in, old.top, old.bottom);
  else
    Groove(rec, in, old.left, old.right);
  GDI_Rect th = ThumbRect(in, in->pos);
  const u8 n = Cls_Rec8(rec, len, SD_TICKS);
  if (n > 0) {
    // The thumb is narrowed across the track so that the ticks stick out on both sides. Erasing
    // cleared the full width of the band, so the ticks are drawn again each time.
    th = in->vertical ? Wgt_Inset(th, 5, 0) : Wgt_Inset(th, 0, 5);
    GDI_SetPen(dc, 1, 1, static_cast<i16>(line));
    const i32 half = in->thumb / 2;
    for (i32 i = 0; i < n; ++i) {
      i32 along;
      // Ticks mark the thumb's middle at evenly spread positions. With 5 ticks, start 42, span 77
      // and half 19, tick 1 is at 42 + 19 + 19 = 80 and the last at 158 - 1 - 19 = 138. The max in
      // the divisor covers a single tick.
      if (i == n - 1 && n > 1)
        along = in->vertical ? in->end + 1 + half : in->end - 1 - half;
      else
        along = in->vertical ? in->start - half - in->span * i / std::max(n - 1, 1) : in->start + half + in->span * i / std::max(n - 1, 1);
      if (in->vertical)
        Line(dc, in->bandB, along, in->bandA + 1, along);
      else
        Line(dc, along, in->bandA, along, in->bandB + 1);
    }
  }
  // The same inverted colour shows a thumb being dragged and the flash phase.
  const u16 colour = (in->dragging || in->flash) ? static_cast<u16>(UTIL_InvertIntensity(in->thumbColour)) : in->thumbColour;
  GDI_SetPen(dc, 1, 1, 0);
  GDI_SetFillColor(dc, static_cast<i16>(colour));
  if (in->grad) {
    GDI_SetEndColor(dc, static_cast<i16>(in->gradEnd));
    GDI_SetGradient(dc, 1);
    UTIL_GradButton(dc, 0, 0, &th, 0);
  } else if (in->enabled) {
    UTIL_Button(dc, &th, 0);
  } else {
    GDI_Rectangle(dc, th.left, th.top, th.right, th.bottom);
  }
  GDI_SetPen(dc, 1, 1, static_cast<i16>(UTIL_IsBright(colour) ? 0 : UTIL_LIGHT));
  if (in->vertical) {
    // Bottom is exclusive, hence the - 1 to reach the middle pixel.
    const i32 y = (th.top + th.bottom - 1) / 2;
    Line(dc, th.left + 3, y, th.right - 4, y);
  } else {
    const i32 x = (th.left + th.right - 1) / 2;
    Line(dc, x, th.top + 3, x, th.bottom - 4);
  }
  // The next erase depends on this; it must follow the drawing of the thumb.
  in->drawn = in->pos;
}

// A touch is tried as a drag in progress, then as a grab of the thumb, then as an arrow press, and
// otherwise treated as a release. Arrow presses write the register at once, while dragged values
// wait for the next due update.
u16 SLIDE_Signal(const u8* rec, ObjInstance* inst, u16 msg, u32 arg) {
  auto* in = reinterpret_cast<SlideInstance*>(inst);
  const u32 flags = Obj_Flags(rec);
  const i16 x = Cls_ArgX(arg), y = Cls_ArgY(arg);
  if (msg == OM_FOCUS) return OS_REPAINT;
  if (msg == OM_TOUCH) {
    // Access and the enabled state are checked when the thumb is grabbed, not again on every move.
    if ((flags & F_TRACK) && in->dragging) {
      KEY_FlushDowns();
      const GDI_Rect& t = in->track;
      const bool inBand = in->vertical ? (t.left <= x && x <= t.right && in->end <= y && y <= in->start)
                                       : (t.top <= y && y <= t.bottom && in->start <= x && x <= in->end);
      // Leaving the thumb's band ends the drag; the thumb stays where it was.
      if (!inBand) return EndDrag(in);
      const i32 c = in->vertical ? y : x;
      // Positive means towards the minimum: down on a vertical slider, left on a horizontal one.
      const i32 d = in->vertical ? c - in->last : in->last - c;
      if (d == 0) {
        in->acc = 0;
        return 0;
      }
      // `last` is not moved while a one-pixel offset is ignored, so `acc` counts how often it is
      // reported. A horizontal slider accepts it at the fourth report in the same direction, a
      // vertical one at the third. Returning to `last` starts the count again.
      if (d == 1 || d == -1) {
        // Single-pixel jitter is summed and ignored while it stays small.
        const i32 limit = in->vertical ? 2 : 3;
        in->acc = static_cast<i16>(in->acc + d);
        if (in->acc >= -limit && in->acc <= limit) return 0;
      }
      const i32 want = in->pos - d;
      in->pos = std::clamp(want, 0, in->span);
      // When the finger overshoots the end, `last` stays put. The thumb then waits at the end
      // until the finger has come back past that point.
      if (in->pos == want) in->last = static_cast<i16>(c);
      in->acc = 0;
      const u16 mx = static_cast<u16>(Max16(rec)), mn = static_cast<u16>(Min16(rec));
      const u16 span = static_cast<u16>(in->span);
      u16 v = UTIL_U16Unscale(static_cast<u16>(in->pos), 16, mx, mn, span);
      // Scaling can map the value to a pixel short of the thumb. If 12 came back as pixel 39 with
      // the thumb at 40, 13 would be taken instead, so that Place does not pull the thumb back.
      if (UTIL_U16Scale(v, 16, mx, mn, span) < in->pos) ++v;
      in->raw = v;
      // Only marked here; the update writes it, which keeps a fast drag from writing the register
      // on every move.
      in->pending = 1;
      in->flash = 0;
      return OS_REPAINT;
    }
    if ((flags & F_TRACK) && !Inert(rec, in)) {
      const GDI_Rect th = ThumbRect(in, in->pos);
      if (th.left <= x && x < th.right && th.top <= y && y < th.bottom) {
        u16 status = 0;
        if (Refused(rec, in, &status)) return status;
        in->dragging = 1;
        in->acc = 0;
        in->last = in->vertical ? y : x;
        // Every end of the drag has to undo this, which EndDrag and SLIDE_Destroy do.
        TCH_Ctrl(1, 0);
        return OS_WANTFOCUS;
      }
    }
    if ((flags & F_ARROWS) && !Inert(rec, in)) {
      const bool inc = Cls_PtIn(in->inc, x, y), dec = !inc && Cls_PtIn(in->dec, x, y);
      if (inc || dec) {
        u16 status = 0;
        if (Refused(rec, in, &status)) return status;
        (inc ? in->incHeld : in->decHeld) = 1;
        // The first step happens on the press itself. Holding the arrow repeats it after 100 ticks
        // and then every 10, timed from stepTic.
        Step(rec, in, inc);
        in->stepTic = sysTic;
        in->delay = FIRST_REPEAT;
        Place(rec, in);
        TCH_Beep(3);
        in->flash = 0;
        WriteValue(in);
        return OS_REPAINT;
      }
    }
    // A press that hit nothing lets go like a release.
  }
  if (msg == OM_TOUCH || msg == OM_RELEASE) {
    // Letting go of an arrow only stops the repeats, as each step has already been written.
    if (in->incHeld || in->decHeld) {
      in->incHeld = in->decHeld = 0;
      return OS_REPAINT;
    }
    if (in->dragging) return EndDrag(in);
    return 0;
  }
  if (msg != OM_UPDATE) return 0;

  const u32 len = Cls_RecLength(rec);
  u16 status = 0;
  if (in->ctl) {
    u16 value = 0;
    const u32 f = Wgt_Flags(rec, in->ctl, &value);
    // The colour choice falls back to the gradient's start or the record's thumb colour.
    if (Obj_CtlMask(rec) & 0x00F0) {
      const u16 base = in->grad ? in->gradStart : Cls_Rec16(rec, len, SD_THUMB);
      const u16 chosen = Wgt_AltColour(rec, value, base);
      if (chosen != in->thumbColour) {
        in->thumbColour = chosen;
        status |= OS_REPAINT;
      }
    }
    const u16 vis = Wgt_Visibility(&in->head, f);
    // A hidden slider stops here and neither reads nor writes its value.
    if (vis & OS_HIDE) return vis;
    status |= vis;
    const u8 enabled = (f & 0x8) ? 1 : 0;
    if (enabled != in->enabled) {
      in->enabled = enabled;
      status |= OS_REPAINT;
    }
  }
  // Reading the register now would make the thumb jump away from the finger.
  if (in->dragging && !in->pending) return status;
  if (!in->incHeld && !in->decHeld) {
    if (!in->dragging) status |= Wgt_Flash(flags, &in->flash);
    // The difference is cut to 16 bits, so it stays right when the low half of the counter wraps:
    // from 65530 to 65540 is still 10. A non-zero arg skips the wait.
    if (!arg && static_cast<u16>(sysTic - in->readTic) < READ_TICKS) return status;
    in->readTic = sysTic;
    // A waiting value is written instead of reading. The register is read a full interval later at
    // the earliest, unless arg forces it.
    if (in->pending) {
      in->pending = 0;
      WriteValue(in);
      return status;
    }
    u32 raw = 0;
    SYS_ReadReg(&raw, in->value, 4);
    // An unchanged value costs no repaint.
    if (!arg && raw == in->raw) return status;
    in->raw = raw;
    Place(rec, in);
    return status | OS_REPAINT;
  }
  // Reached only while an arrow is held. The register is not read then, so the steps build on the
  // slider's own `raw`.
  if (static_cast<u16>(sysTic - in->stepTic) < in->delay) return status;
  in->stepTic = sysTic;
  in->delay = NEXT_REPEAT;
  Step(rec, in, in->incHeld != 0);
  Place(rec, in);
  WriteValue(in);
  return status | OS_REPAINT;
}

void SLIDE_Destroy(const u8*, ObjInstance* inst) {
  auto* in = reinterpret_cast<SlideInstance*>(inst);
  // An object removed in the middle of a drag would otherwise leave the touch mode set at the grab
  // in force.
  if (in->dragging) {
    in->dragging = 0;
    TCH_Ctrl(0, 0);
    KEY_FlushTouch();
  }
}
