// ROT: the rotating pointer. A line, triangle or kite turns about the centre of
// the object to an angle proportional to a register over a configured arc,
// optionally over a dial picture, with a length from a percentage and a
// seven-segment readout of the raw value. It only displays.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/plc_regs.h"
#include "graphics/util.h"
#include "hmi/classes.h"
#include "hmi/cls_picture.h"
#include "hmi/cls_widget.h"
#include "iec/library/gravlin_bind.h"
#include "platform/syslink.h"
#include "platform/touch.h"

namespace {

constexpr u32 RT_COLOUR = 20, RT_STYLE = 26, RT_WIDTH = 27, RT_REG = 34, RT_REG_LEN = 36, RT_FLAGS = 38, RT_MIN = 40,
              RT_MAX = 44, RT_START = 56, RT_END = 60, RT_PERCENT = 64, RT_ALT = 68;
constexpr u32 RT_EXT = 56;
// Pointer flags.
constexpr u16 P_CCW = 0x01, P_TWO_ENDED = 0x02, P_PERCENT = 0x10, P_DIAL = 0x20, P_EXTENDED = 0x40;
constexpr double kTwoPi = 2 * M_PI;

// ROT_Signal turns the register value into angle, length and tip; ROT_Paint only draws what is
// stored here, so a repaint needs no register read.
struct RotInstance {
  ObjInstance head;  // rect: the object
  u16 colour;
  u32 raw;
  float sweep;
  RCB* value;
  RCB* ctl;
  u16 cx, cy, tipX, tipY;
  // Current pointer length in pixels; ROT_Signal overwrites the one from ROT_Create when a
  // percentage is configured.
  u16 length;
  // valid stays 0 until the first visible update has computed a tip, which keeps that update from
  // being skipped as unchanged.
  u8 flash, shown, dial, valid;
  float angle;
  DIB dib;
  u16 radius;
  PicUnpacked unpacked;
};
static_assert(sizeof(RotInstance) <= OBJ_INST_DEFAULT);

u32 Rec32(const u8* rec, u32 len, u32 at) { return Cls_Rec16(rec, len, at) | (u32{Cls_Rec16(rec, len, at + 2)} << 16); }
float RecFloat(const u8* rec, u32 len, u32 at) {
  // The bits are copied because a pointer cast would break the aliasing rules. Infinity and NaN
  // become 0, so they cannot spread into the angle and the pixel coordinates.
  const u32 bits = Rec32(rec, len, at);
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return std::isfinite(f) ? f : 0.0f;
}
u16 PointerFlags(const u8* rec) { return Cls_Rec16(rec, Cls_RecLength(rec), RT_FLAGS); }

// The 56-byte extension at the record's end, when the flags announce it and the
// record is long enough to hold it behind its fixed fields.
const u8* Extension(const u8* rec) {
  if (!(PointerFlags(rec) & (P_DIAL | P_EXTENDED)) || !(Obj_Flags(rec) & OF_LENGTH)) return nullptr;
  const u32 len = Cls_RecLength(rec);
  // The least length is 68 + 56 = 124 bytes. Counting from the end lets the alternative colours
  // lie in between: in a record of 132 bytes they are at 68 and the extension starts at 76.
  return len >= RT_ALT + RT_EXT ? rec + len - RT_EXT : nullptr;
}
// Without an extension both kind and style read as 0, which selects the plain line pointer.
u16 Kind(const u8* ext) { return ext ? LE_Get16(ext + 4) : 0; }
u8 Style(const u8* ext) { return ext ? ext[48] : 0; }

// The point at angle a (radians, 0 up, clockwise) and radius r, each coordinate truncated.
void PointAt(i32 cx, i32 cy, double a, double r, i32* x, i32* y) {
  // Each quadrant is reduced to an angle from 0 to a quarter turn, with the signs written out for
  // a y axis that grows downwards. Centre (100, 100), radius 50 and a quarter turn give (150,
  // 100). Callers pass the angle through Wrap first.
  double fx, fy;
  if (a < M_PI / 2) {
    fx = cx + r * std::sin(a);
    fy = cy - r * std::cos(a);
  } else if (a < M_PI) {
    const double b = a - M_PI / 2;
    fx = cx + r * std::cos(b);
    fy = cy + r * std::sin(b);
  } else if (a < 3 * M_PI / 2) {
    const double b = a - M_PI;
    fx = cx - r * std::sin(b);
    fy = cy + r * std::cos(b);
  } else {
    const double b = a - 3 * M_PI / 2;
    fx = cx - r * std::cos(b);
    fy = cy - r * std::sin(b);
  }
  *x = static_cast<i32>(fx);
  *y = static_cast<i32>(fy);
}

// Corrects by one turn at most, which is enough for a start or end angle within one turn plus or
// minus a sweep of up to one turn. Exactly one full turn is left as it is.
double Wrap(double a) {
  if (a > kTwoPi) a -= kTwoPi;
  if (a < 0) a += kTwoPi;
  return a;
}

// The length percentage: a constant 1..100, a register (or a bound IEC variable)
// read as 16 bits, clamped to 100. Any other source keeps the full length.
u32 Percent(u32 source) {
  // A source of 101 to 1024 is neither a constant nor a register and gives 100.
  if (source >= 1 && source <= 100) return source;
  const bool plain = source >= 1025 && source < 0x10030FFFu;
  // References with both top bits set are bound variables, and count only once the runtime is
  // present and its variables are enumerated.
  const bool iec = GravlinRuntime && gravlin_variables_enumerateded && (source & 0xC0000000u) == 0xC0000000u;
  if (!plain && !iec) return 100;
  u16 p = 0;
  if (!PlcReg_Get(&p, source, 16)) return 100;
  // Only the upper end is clamped; a value of 0 gives a pointer of no length.
  return std::min<u32>(p, 100);
}

void Disc(GDI_DC* dc, i32 cx, i32 cy, i32 r, u16 colour, bool metallic) {
  if (r < 1) {
    GDI_SetPixel(dc, static_cast<i16>(cx), static_cast<i16>(cy), static_cast<i16>(colour));
    return;
  }
  // The extra 1 on the right and bottom keeps the centre in the middle: radius 3 at 50 gives a box
  // from 47 to 54, which is 7 wide.
  const i16 l = static_cast<i16>(cx - r), t = static_cast<i16>(cy - r), rr = static_cast<i16>(cx + r + 1),
            b = static_cast<i16>(cy + r + 1);
  if (metallic) {
    GDI_MetallicEllipse(dc, l, t, rr, b);
    return;
  }
  GDI_SetPen(dc, 0, 1, -1);
  GDI_SetFillColor(dc, static_cast<i16>(colour));
  GDI_Ellipse(dc, l, t, rr, b);
}

// One seven-segment digit in the box (x, y, w, h), exclusive edges.
void Digit(GDI_DC* dc, i32 x, i32 y, i32 w, i32 h, u32 d) {
  //                                   a     b     c     d     e     f     g
  static constexpr u8 kSegs[10] = {0x3F, 0x06, 0x5B, 0x4F, 0x66, 0x6D, 0x7D, 0x07, 0x7F, 0x6F};
  const u8 s = kSegs[d % 10];
  // Bars are an eighth of the height thick, but at least 1. A height of 16 gives 2, with the
  // middle bar 7 below the top. The upper and lower side bars both include the middle bar's rows,
  // so no gap opens between them.
  const i32 t = std::max(h / 8, 1), mid = y + (h - t) / 2;
  auto bar = [&](i32 l, i32 tp, i32 r, i32 b) {
    // In a very small box an edge can cross its opposite one; such a bar is dropped.
    if (r > l && b > tp) GDI_Rectangle(dc, static_cast<i16>(l), static_cast<i16>(tp), static_cast<i16>(r), static_cast<i16>(b));
  };
  if (s & 0x01) bar(x, y, x + w, y + t);                  // a: top
  if (s & 0x02) bar(x + w - t, y, x + w, mid + t);        // b: upper right
  if (s & 0x04) bar(x + w - t, mid, x + w, y + h);        // c: lower right
  if (s & 0x08) bar(x, y + h - t, x + w, y + h);          // d: bottom
  if (s & 0x10) bar(x, mid, x + t, y + h);                // e: lower left
  if (s & 0x20) bar(x, y, x + t, mid + t);                // f: upper left
  if (s & 0x40) bar(x, mid, x + w, mid + t);              // g: middle
}

// Draws over the dial with the pointer already in place. `ext` must not be null, since the colour
// is read from it.
void Readout(const u8* rec, RotInstance* in, const u8* ext) {
  GDI_DC* dc = in->head.dc;
  const u32 len = Cls_RecLength(rec);
  const double R = in->radius;
  const i32 cx = in->cx, cy = in->cy;
  double top, bottom;
  // The limits are about 213 and 145 degrees clockwise from the top. If the arc enters the sector
  // between them at the bottom, the readout moves up close to the centre; otherwise it sits lower,
  // in the gap the arc leaves free. With radius 100 that is 20 to 35 below the centre, against
  // about 67 to 83.
  if (RecFloat(rec, len, RT_START) < 3.7176f || RecFloat(rec, len, RT_END) > 2.5307f) {
    top = cy + 0.5 * R - 0.3 * R;
    bottom = cy + 0.5 * R - 0.15 * R;
  } else {
    const double h = Kind(ext) == 2 ? R / 2.2 : R / 2;
    top = cy + h + R / 6;
    bottom = cy + h + R / 3;
  }
  const i32 y = static_cast<i32>(top) + 2, h = static_cast<i32>(bottom) - 2 - y;
  if (h < 3) return;
  // Sizes scale with the radius: 125 gives a digit step of 16, a point step of 8 and, from the
  // line below, digits 12 wide.
  const i32 cell = static_cast<i32>(R * 32 / 250), pointCell = static_cast<i32>(R * 16 / 250);
  const i32 w = std::max(cell * 3 / 4, 2);
  char text[8];
  const u32 v = in->raw;
  // Below 1000 the value has three digits and a fixed ".00", so 42 shows as 042.00. From 1000 on
  // it has five digits without a point: 1234 shows as 01234, and of a longer number only the last
  // five digits appear.
  if (v < 1000) {
    text[0] = static_cast<char>('0' + v / 100 % 10);
    text[1] = static_cast<char>('0' + v / 10 % 10);
    text[2] = static_cast<char>('0' + v % 10);
    std::memcpy(text + 3, ".00", 4);
  } else {
    u32 rest = v;
    for (int i = 4; i >= 0; --i, rest /= 10) text[i] = static_cast<char>('0' + rest % 10);
    text[5] = 0;
  }
  const u16 colour = LE_Get16(ext + 40);
  GDI_SetPen(dc, 0, 1, -1);
  GDI_SetFillColor(dc, static_cast<i16>(colour));
  i32 x = cx - static_cast<i32>(R / 4);
  for (const char* p = text; *p; ++p) {
    if (*p == '.') {
      const i32 r = pointCell / 4;
      if (r * 2 <= 2)
        GDI_SetPixel(dc, static_cast<i16>(x), static_cast<i16>(y + h - 1), static_cast<i16>(colour));
      else
        GDI_Ellipse(dc, static_cast<i16>(x - r), static_cast<i16>(y + h - 2 * r), static_cast<i16>(x + r),
                    static_cast<i16>(y + h));
      x += pointCell;
      continue;
    }
    Digit(dc, x, y, w, h, static_cast<u32>(*p - '0'));
    x += cell;
  }
}

}  // namespace

u16 ROT_Create(const u8* rec, ObjInstance* inst) {
  auto* in = reinterpret_cast<RotInstance*>(inst);
  const u32 len = Cls_RecLength(rec);
  const GDI_Rect o = Obj_Rect(rec);
  const i32 cx = (o.left + o.right) / 2, cy = (o.top + o.bottom) / 2;
  in->cx = static_cast<u16>(cx);
  in->cy = static_cast<u16>(cy);
  // Half the shorter side, measured from the truncated centre.
  in->radius = static_cast<u16>(Wgt_H(o) > Wgt_W(o) ? std::abs(o.left - cx) : std::abs(cy - o.top));
  // Half the pen width is taken off so that a thick pointer ends within the radius: 50 with a
  // width of 6 leaves 47. A pen wider than the object gives 0 instead of a negative length.
  in->length = static_cast<u16>(std::max(in->radius - Cls_Rec8(rec, len, RT_WIDTH) / 2, 0));
  float sweep = RecFloat(rec, len, RT_END) - RecFloat(rec, len, RT_START);
  // An arc that passes the top has its end below its start: from 4.0 to 2.0 gives -2.0, corrected
  // to about 4.28. Equal angles mean a full turn, not an arc of nothing.
  if (sweep < 0) sweep += static_cast<float>(kTwoPi);
  if (sweep == 0) sweep = static_cast<float>(kTwoPi);
  in->sweep = sweep;
  in->dial = 0;
  const u8* ext = Extension(rec);
  if (ext && (PointerFlags(rec) & P_DIAL))
    in->dial = Pic_Dial(LE_Get32(ext + 36), Wgt_W(o), Wgt_H(o), ext[34], &in->dib) ? 1 : 0;
  in->unpacked = PicUnpacked{};
  // Has to follow Pic_Dial, because the descriptor is only filled in for a usable picture.
  if (in->dial) Pic_Unpack(in->dib, (Obj_Flags(rec) & OF_STATIC) != 0, &in->unpacked);
  in->flash = 0;
  in->raw = 0;
  in->valid = 0;
  in->angle = RecFloat(rec, len, RT_START);
  // Until the first update the tip lies on the centre, so a line pointer has no extent.
  in->tipX = in->cx;
  in->tipY = in->cy;
  in->colour = Cls_Rec16(rec, len, RT_COLOUR);
  in->shown = (Obj_Flags(rec) & OF_VISIBLE) ? 1 : 0;
  if (in->shown) in->head.state |= OST_VISIBLE;
  in->value = in->ctl = nullptr;
  if (const u16 ref = Cls_Rec16(rec, len, RT_REG)) in->value = SYS_LinkReg(ref, Cls_Rec8(rec, len, RT_REG_LEN));
  if (const u16 ref = Obj_CtlReg(rec)) in->ctl = SYS_LinkReg(ref, 16);
  return sizeof(RotInstance);
}

void ROT_Paint(const u8* rec, ObjInstance* inst, u16 mode) {
  auto* in = reinterpret_cast<RotInstance*>(inst);
  if (!(mode & 2)) return;
  GDI_DC* dc = in->head.dc;
  const u32 len = Cls_RecLength(rec);
  const GDI_Rect o = Obj_Rect(rec);
  const u8* ext = Extension(rec);
  if (in->dial) {
    GDI_Rect saved{};
    const GDI_Rect clip = Cls_DrawRect(o);
    // The dial is confined to the object, and the caller's clip is put back before the pointer is
    // drawn.
    GDI_SetClipRect(dc, &clip, &saved);
    Pic_Draw(dc, o.left, o.top, in->dib, &in->unpacked);
    GDI_SetClipRect(dc, &saved, nullptr);
  }
  const u16 colour = in->colour;
  const i16 style = Cls_Rec8(rec, len, RT_STYLE);
  const u16 width = Cls_Rec8(rec, len, RT_WIDTH);
  const i32 cx = in->cx, cy = in->cy, tx = in->tipX, ty = in->tipY;
  const double R = in->radius;
  const bool metallic = Kind(ext) == 2;
  // 15 degrees in radians, the angle of each shoulder to either side of the pointer.
  const double shoulder = 0.2618;
  switch (Style(ext)) {
    case 1: {
      i32 ax, ay, bx, by;
      // The base corners lie a tenth of the length from the centre. Close to the top the
      // subtraction goes below 0, and Wrap brings it back into the range PointAt divides into
      // quadrants.
      PointAt(cx, cy, Wrap(in->angle - shoulder), in->length / 10.0, &ax, &ay);
      PointAt(cx, cy, Wrap(in->angle + shoulder), in->length / 10.0, &bx, &by);
      const i16 pts[] = {static_cast<i16>(ax), static_cast<i16>(ay), static_cast<i16>(tx),
                         static_cast<i16>(ty), static_cast<i16>(bx), static_cast<i16>(by)};
      GDI_SetFillColor(dc, static_cast<i16>(colour));
      GDI_SetPen(dc, style, 1, static_cast<i16>(colour));
      GDI_Polygon(dc, pts, 3);
      GDI_SetPen(dc, style, 2, static_cast<i16>(colour));
      GDI_FillPolygon(dc, pts, 3);
      Disc(dc, cx, cy, static_cast<i32>(0.12 * R), colour, metallic);
      break;
    }
    case 2: {
      i32 ax, ay, bx, by;
      PointAt(cx, cy, Wrap(in->angle - shoulder), in->length / 4.0, &ax, &ay);
      PointAt(cx, cy, Wrap(in->angle + shoulder), in->length / 4.0, &bx, &by);
      // The corners go round the outline, from centre to one shoulder, tip and other shoulder;
      // another order would make the edges cross.
      const i16 pts[] = {static_cast<i16>(cx), static_cast<i16>(cy), static_cast<i16>(ax), static_cast<i16>(ay),
                         static_cast<i16>(tx), static_cast<i16>(ty), static_cast<i16>(bx), static_cast<i16>(by)};
      GDI_SetPen(dc, style, 3, static_cast<i16>(colour));
      GDI_SetFillColor(dc, static_cast<i16>(colour));
      GDI_FillPolygon(dc, pts, 4);
      Disc(dc, cx, cy, static_cast<i32>(R / 10), colour, metallic);
      break;
    }
    default:
      GDI_SetPen(dc, style, width, static_cast<i16>(colour));
      GDI_MoveTo(dc, static_cast<i16>(cx), static_cast<i16>(cy));
      GDI_LineTo(dc, static_cast<i16>(tx), static_cast<i16>(ty));
      if (PointerFlags(rec) & P_TWO_ENDED) {
        GDI_MoveTo(dc, static_cast<i16>(cx), static_cast<i16>(cy));
        // The second end is the tip mirrored through the centre: centre (100, 100) and tip (130,
        // 60) give (70, 140).
        GDI_LineTo(dc, static_cast<i16>(2 * cx - tx), static_cast<i16>(2 * cy - ty));
      }
      if (in->dial) Disc(dc, cx, cy, static_cast<i32>(0.1 * R), colour, metallic);
      break;
  }
  if (in->dial && ext && (LE_Get16(ext + 6) & 1)) Readout(rec, in, ext);
}

// Handles only the update message. Colour and visibility come first, then value and length; the
// tip is computed again only if one of the latter changed or `arg` forces it.
u16 ROT_Signal(const u8* rec, ObjInstance* inst, u16 msg, u32 arg) {
  auto* in = reinterpret_cast<RotInstance*>(inst);
  if (msg != OM_UPDATE) return 0;
  const u32 len = Cls_RecLength(rec);
  u16 status = 0;
  u32 flags = Obj_Flags(rec);
  if (in->ctl) {
    u16 value = 0;
    flags = Wgt_Flags(rec, in->ctl, &value);
    if (Obj_CtlMask(rec) & 0x00F0) {
      u16 chosen = Cls_Rec16(rec, len, RT_COLOUR);
      // The lowest set bit chooses the alternative colour; with none set the pointer returns to
      // the record's own colour.
      for (u32 bit = 4; bit < 8; ++bit)
        if (value & (1u << bit)) {
          chosen = Cls_Rec16(rec, len, RT_ALT + 2 * (bit - 4));
          break;
        }
      if (chosen != in->colour) {
        in->colour = chosen;
        status |= OS_REPAINT;
      }
    }
  }
  in->shown = (flags & OF_VISIBLE) ? 1 : 0;
  const u8 phase = (flags & OF_FLASH) && sysFlash ? 1 : 0;
  in->flash = phase;
  if (!in->shown || phase) {
    // Hidden by the control register or in the flash phase.
    if (!(in->head.state & OST_VISIBLE)) return status;
    // Hiding is reported once. While hidden the register is not read, so the stored value and tip
    // stay as they were until the pointer is shown again.
    in->head.state = static_cast<u16>(in->head.state & ~OST_VISIBLE);
    return OS_HIDE | OS_REPAINT;
  }
  if (!(in->head.state & OST_VISIBLE)) {
    in->head.state = static_cast<u16>((in->head.state | OST_VISIBLE) & ~OST_INACTIVE);
    status |= OS_SHOW | OS_REPAINT;
  }
  // Cleared first, so that bytes a shorter register leaves unwritten count as 0.
  u32 raw = 0;
  SYS_ReadReg(&raw, in->value, 4);
  u16 length = in->length;
  const u16 pflags = PointerFlags(rec);
  if (pflags & P_PERCENT) {
    const u32 source = Rec32(rec, len, RT_PERCENT);
    if (source != 0) {
      const GDI_Rect o = Obj_Rect(rec);
      const i32 base = Wgt_W(o) >= Wgt_H(o) ? std::abs(in->cy - o.top) : std::abs(o.left - in->cx);
      // A percentage starts from the full half side, without the pen allowance of ROT_Create. Over
      // a dial the pointer is shortened further: 50% of 100 gives 50, then 44, and 41 after
      // truncation unless the kind is 1.
      double l = static_cast<double>(base) * Percent(source) / 100;
      if (in->dial) {
        l *= 0.88;
        if (Kind(Extension(rec)) != 1) l *= 0.95;
      }
      length = static_cast<u16>(l);
    }
  }
  // Lengths are compared in whole pixels, so a small percentage change that moves nothing causes
  // no redraw. Show, hide and colour bits gathered above are still returned.
  if (in->valid && raw == in->raw && !arg && length == in->length) return status;
  in->valid = 1;
  in->raw = raw;
  in->length = length;
  const float offset = UTIL_F32Scale(static_cast<u16>(raw), Cls_Rec8(rec, len, RT_REG_LEN),
                                     static_cast<u16>(Rec32(rec, len, RT_MAX)), static_cast<u16>(Rec32(rec, len, RT_MIN)),
                                     in->sweep);
  const double start = RecFloat(rec, len, RT_START), end = RecFloat(rec, len, RT_END);
  // Counter-clockwise pointers run back from the end of the arc: with start 1, end 5 and offset 1
  // the angle is 4 instead of 2. Wrap handles arcs that cross the top.
  const double angle = Wrap((pflags & P_CCW) ? end - offset : start + offset);
  in->angle = static_cast<float>(angle);
  i32 x, y;
  // The tip is computed here once from the full-precision angle; ROT_Paint uses the stored angle
  // only for the shoulders of the triangle and kite.
  PointAt(in->cx, in->cy, angle, length, &x, &y);
  in->tipX = static_cast<u16>(x);
  in->tipY = static_cast<u16>(y);
  return status | OS_RESTORE | OS_REPAINT;
}

void ROT_Destroy(const u8*, ObjInstance*) {}
