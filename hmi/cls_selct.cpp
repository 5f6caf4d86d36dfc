// SELCT: the selector switch. N position buttons of which one is selected
// (the position, 0 .. N - 1, goes to a 16-bit register), or one button that
// steps round a number of positions. Remote-input bits select by rising edge.
#include "graphics/util.h"
#include "hmi/classes.h"
#include "hmi/cls_widget.h"
#include "hmi/swtch_draw.h"
#include "platform/syslink.h"
#include "platform/touch.h"

namespace {

// Byte offsets into the object's record. SL_TEXTS is where the position texts begin, one four-byte
// reference per position.
constexpr u32 SL_BACK = 18, SL_LINE = 20, SL_CAPTION = 22, SL_ALIGN = 26, SL_FONT = 27, SL_COUNT = 28, SL_ON = 32,
              SL_OFF = 34, SL_REMOTE = 36, SL_REMOTE_LEN = 38, SL_CYCLE = 39, SL_LAYOUT = 40, SL_POS = 42,
              SL_POS_LEN = 44, SL_TALIGN = 46, SL_TFONT = 47, SL_TEXTS = 48;

// Laid over the ObjInstance the caller hands in, so head must stay the first member. Create fills
// in the geometry and links the registers; Signal then changes position, pressed, enabled and
// flash, and Paint only reads them.
struct SelctInstance {
  ObjInstance head;  // rect: the button area
  // `first` is button 0 with inclusive edges; the other buttons are not stored but worked out from
  // it by Button.
  GDI_Rect caption, first;
  RCB* remote;
  RCB* pos;
  RCB* ctl;
  u16 position, gap;
  // lastRemote holds the remote bits seen at the previous update, which is what the edge detection
  // compares against.
  u8 lastRemote, tabSide, cyclic, pressed, enabled, flash, dead;
};
static_assert(sizeof(SelctInstance) <= OBJ_INST_DEFAULT);

// The low half is stored first: halves 0x1234 and 0x0001 give 0x00011234.
u32 Rec32(const u8* rec, u32 len, u32 at) { return Cls_Rec16(rec, len, at) | (u32{Cls_Rec16(rec, len, at + 2)} << 16); }
u8 Count(const u8* rec) { return Cls_Rec8(rec, Cls_RecLength(rec), SL_COUNT); }
bool SideBySide(const u8* rec) { return Cls_Rec16(rec, Cls_RecLength(rec), SL_LAYOUT) == 1; }
// Positions the register can hold: N, or the cyclic button's count.
u16 Positions(const u8* rec, const SelctInstance* in) {
  // A cyclic selector has a button count of 1, so its number of positions has to come from a field
  // of its own.
  return in->cyclic ? Cls_Rec8(rec, Cls_RecLength(rec), SL_CYCLE) : Count(rec);
}

// Painting and hit testing both go through here, so what is drawn and what can be pressed stay the
// same. Each step is a button's length plus the gap: with buttons of 60 pixels and a gap of 5,
// button 2 starts 130 pixels after button 0.
GDI_Rect Button(const u8* rec, const SelctInstance* in, u32 i) {
  GDI_Rect b = in->first;
  if (SideBySide(rec)) {
    const i32 step = static_cast<i32>(i) * (Wgt_W(in->first) + 1 + in->gap);
    b.left = static_cast<i16>(b.left + step);
    b.right = static_cast<i16>(b.right + step);
  } else {
    const i32 step = static_cast<i32>(i) * (Wgt_H(in->first) + 1 + in->gap);
    b.top = static_cast<i16>(b.top + step);
    b.bottom = static_cast<i16>(b.bottom + step);
  }
  return b;
}

// Colour field or its gradient block.
bool Colour(const u8* rec, u32 at, u16* plain, SwdGradient* g) {
  const u32 len = Cls_RecLength(rec);
  *plain = Cls_Rec16(rec, len, at);
  // With a gradient, the field is passed on to SWD_ReadGradient. If that succeeds, `plain` becomes
  // the start colour, from which the text contrast is later judged; if it fails, the button is
  // flat silver.
  if (!Obj_HasGradient(rec)) return false;
  if (SWD_ReadGradient(rec, len, *plain, g)) {
    *plain = g->start;
    return true;
  }
  *plain = UTIL_SILVER;
  return false;
}

// Touch and remote input both end here. The returned repaint status lets a caller hand the result
// straight back.
u16 Write(SelctInstance* in) {
  SYS_WriteReg(in->pos, &in->position, 2);
  return OS_REPAINT;
}

}  // namespace

// Works inwards from the object's rectangle: the tab and the caption take their share, the rest is
// inset and then divided among the buttons. Returns the size of the instance.
u16 SELCT_Create(const u8* rec, ObjInstance* inst) {
  auto* in = reinterpret_cast<SelctInstance*>(inst);
  GDI_DC* dc = in->head.dc;
  const u32 len = Cls_RecLength(rec);
  const u32 flags = Obj_Flags(rec);
  const u8 n = Count(rec);
  const GDI_Rect obj = Obj_Rect(rec);
  in->remote = in->pos = in->ctl = nullptr;
  in->position = 0;
  in->pressed = in->flash = 0;
  // All bits count as already set, so a remote bit that is on at the first update is not taken for
  // a rising edge.
  in->lastRemote = 0xFF;
  in->cyclic = n == 1 ? 1 : 0;
  in->enabled = (flags & 0x8) ? 1 : 0;
  // Without buttons there is nothing to show or select: the object stays inert.
  in->dead = n == 0 ? 1 : 0;
  // Leaves before the layout divides by n. Paint and Signal test `dead` first for the same reason.
  if (in->dead) {
    in->head.rect = obj;
    in->head.state = OST_INACTIVE;
    return sizeof(SelctInstance);
  }
  GDI_Rect area = obj;
  in->tabSide = 0;
  if (flags & 0x200) {
    in->tabSide = SWD_TabSide(dc, obj);
    SWD_TabInset(&area, in->tabSide);
  }
  in->caption = {static_cast<i16>(obj.left + 4), static_cast<i16>(obj.top + 4), static_cast<i16>(obj.right - 5),
                 static_cast<i16>(obj.bottom - 5)};
  if (flags & 0x800) {
    i32 cw = 0, ch = 0;
    GDI_SelectFont(dc, Cls_Rec8(rec, len, SL_FONT), &cw, &ch);
    // Without a text the caption takes no room and the buttons keep the whole area.
    if (const void* text = Cls_ProgramText(Rec32(rec, len, SL_CAPTION))) {
      const i32 lines = UTIL_StringLines(text), width = UTIL_StringWidth(dc, text);
      // A caption at the top or bottom is as high as its lines. With obj.top at 100 and one line
      // of 16 pixels it spans 104 to 120, and the button area starts at 118 before the inset.
      switch (Cls_Rec8(rec, len, SL_ALIGN) & 0x70) {
        case 16:
          in->caption.bottom = static_cast<i16>(in->caption.top + lines * ch);
          area.top = static_cast<i16>(in->caption.bottom - 2);
          break;
        case 64:
          in->caption.top = static_cast<i16>(in->caption.bottom - lines * ch);
          area.bottom = static_cast<i16>(in->caption.top + 2);
          break;
        default:
          // Captions beside the buttons take the width of the text. Any other alignment reserves
          // no room.
          if (Cls_Rec8(rec, len, SL_ALIGN) == 33) {
            in->caption.right = static_cast<i16>(in->caption.left + width);
            area.left = static_cast<i16>(in->caption.right - 1);
          } else if (Cls_Rec8(rec, len, SL_ALIGN) == 34) {
            in->caption.left = static_cast<i16>(in->caption.right - width);
            area.right = static_cast<i16>(in->caption.left + 1);
          }
          break;
      }
    }
  }
  const bool side = SideBySide(rec);
  // The inset is larger along the row than across it. Paint grows the result by 8 and 5 to get the
  // round frame, so the frame still lies inside this area.
  area = side ? Wgt_Inset(area, 14, 10) : Wgt_Inset(area, 10, 14);
  in->head.rect = area;
  const i32 extent = (side ? Wgt_W(area) : Wgt_H(area)) + 1;
  // Each button gets an equal share of what n - 1 gaps of 5 leave, but at least one pixel. An
  // extent of 192 with 3 buttons gives 182 / 3 = 60.
  const i32 size = std::max((extent - (n - 1) * 5) / n, 1);
  const i32 leftover = extent - (n - 1) * 5 - n * size;
  // Pixels lost in the division widen the gaps if there is one for each. In the example 2 are left
  // over for 2 gaps, so the gap is 6 and 3 * 60 + 2 * 6 fills the 192 exactly.
  in->gap = leftover >= n - 1 && n > 1 ? 6 : 5;
  in->first = area;
  if (side)
    in->first.right = static_cast<i16>(area.left + size - 1);
  else
    in->first.bottom = static_cast<i16>(area.top + size - 1);
  if (flags & OF_VISIBLE) in->head.state |= OST_VISIBLE;
  // A reference of 0 means no register; `pos` then stays null and the update skips the read.
  if (const u16 ref = Cls_Rec16(rec, len, SL_POS)) in->pos = SYS_LinkReg(ref, Cls_Rec8(rec, len, SL_POS_LEN));
  if (!(flags & 0x4200))
    if (const u16 ref = Cls_Rec16(rec, len, SL_REMOTE))
      in->remote = SYS_LinkReg(ref, Cls_Rec8(rec, len, SL_REMOTE_LEN));
  if (const u16 ref = Obj_CtlReg(rec)) {
    in->ctl = SYS_LinkReg(ref, 16);
    if (Obj_CtlMask(rec) & 1) in->head.state |= OST_INACTIVE;
  }
  return sizeof(SelctInstance);
}

// Bit 0 of mode draws the background, tabs, frame and caption, bit 1 the buttons, so the buttons
// can be redrawn without the rest.
void SELCT_Paint(const u8* rec, ObjInstance* inst, u16 mode) {
  auto* in = reinterpret_cast<SelctInstance*>(inst);
  if (in->dead) return;
  GDI_DC* dc = in->head.dc;
  const u32 len = Cls_RecLength(rec);
  const u32 flags = Obj_Flags(rec);
  const u8 n = Count(rec);
  const u16 line = Cls_Rec16(rec, len, SL_LINE);
  const GDI_Rect obj = Obj_Rect(rec);
  if (mode & 1) {
    const GDI_Rect o = Cls_DrawRect(obj);
    GDI_SetPen(dc, 0, 1, -1);
    GDI_SetFillColor(dc, static_cast<i16>(Cls_Rec16(rec, len, SL_BACK)));
    GDI_Rectangle(dc, o.left, o.top, o.right, o.bottom);
    GDI_SetPen(dc, 1, 1, static_cast<i16>(line));
    GDI_SetFillColor(dc, GDI_NOFILL);
    if (flags & 0x200) {
      // One tab per button, at most 32 pixels high: a height of 90 with 3 buttons gives 30 each, a
      // height of 240 gives 32. An object lower than n pixels gets p = 0 and no tabs.
      const i32 p = std::min(Wgt_H(obj) / n, 32);
      for (i32 i = 0; i < n && p > 0; ++i) {
        const GDI_Rect one{obj.left, static_cast<i16>(obj.top + i * p), obj.right,
                           static_cast<i16>(obj.top + i * p + p - 1)};
        SWD_DrawTab(dc, one, in->tabSide);
      }
    }
    if (flags & 0x4) GDI_Rectangle(dc, o.left, o.top, o.right, o.bottom);
    const GDI_Rect g = Cls_DrawRect(SideBySide(rec) ? Wgt_Inset(in->head.rect, -8, -5) : Wgt_Inset(in->head.rect, -5, -8));
    const i16 c = static_cast<i16>(std::min(Wgt_Min(g) / 4, 21));
    GDI_RoundRect(dc, g.left, g.top, g.right, g.bottom, c, c);
    if (flags & 0x800)
      if (const void* text = Cls_ProgramText(Rec32(rec, len, SL_CAPTION))) {
        GDI_SelectFont(dc, Cls_Rec8(rec, len, SL_FONT), nullptr, nullptr);
        GDI_SetTextColor(dc, static_cast<i16>(line));
        const u8 align = Cls_Rec8(rec, len, SL_ALIGN);
        // Create has already fitted the rectangle to a top or bottom caption, so only the low
        // three bits of its alignment are kept: 17 becomes 33 and 66 becomes 34. The others are
        // drawn with 36.
        const i32 a = (align & 0x50) ? ((align & 7) | 32) : 36;
        const GDI_Rect cr = Cls_DrawRect(in->caption);
        GDI_RectTextOut(dc, a, &cr, text);
      }
  }
  if (!(mode & 2)) return;
  const u32 count = in->cyclic ? 1 : n;
  for (u32 i = 0; i < count; ++i) {
    // The single cyclic button looks selected only while it is held; in a row it is the button at
    // the current position.
    const bool selected = in->cyclic ? in->pressed != 0 : i == in->position;
    u16 fill;
    SwdGradient g{};
    const bool grad = Colour(rec, selected ? SL_ON : SL_OFF, &fill, &g);
    const GDI_Rect b = Cls_DrawRect(Button(rec, in, i));
    GDI_SetPen(dc, 1, 1, static_cast<i16>(line));
    GDI_SetFillColor(dc, static_cast<i16>(fill));
    if (grad) {
      GDI_SetEndColor(dc, static_cast<i16>(g.end));
      GDI_SetGradient(dc, g.start == g.end ? 0 : static_cast<u8>(g.mode));
    }
    if (in->enabled) {
      if (grad)
        UTIL_GradButton(dc, g.topBand, g.bottomBand, &b, selected ? 1 : 0);
      else
        UTIL_Button(dc, &b, selected ? 1 : 0);
    } else if (grad) {
      GDI_GradientRect(dc, g.topBand, g.bottomBand, b.left, b.top, b.right, b.bottom);
    } else {
      GDI_Rectangle(dc, b.left, b.top, b.right, b.bottom);
    }
    // Flashing blanks just the text of the selected button; its face has been drawn by now.
    if (selected && in->flash) continue;
    // The cyclic button shows the text of its current position: position 3 reads the reference at
    // 48 + 12 = 60.
    const u32 entry = in->cyclic ? in->position : i;
    const u32 at = SL_TEXTS + 4 * entry;
    // LE_Get32 is given no length, so a reference that would reach past the end of the record is
    // skipped here.
    if (at + 4 > len) continue;
    if (const void* text = Cls_ProgramText(LE_Get32(rec + at))) {
      GDI_SelectFont(dc, Cls_Rec8(rec, len, SL_TFONT), nullptr, nullptr);
      GDI_SetTextColor(dc, static_cast<i16>(UTIL_IsBright(fill) ? 0 : UTIL_LIGHT));
      GDI_SetFillColor(dc, GDI_NOFILL);
      const GDI_Rect t{static_cast<i16>(b.left + 3), static_cast<i16>(b.top + 3), static_cast<i16>(b.right - 3),
                       static_cast<i16>(b.bottom - 3)};
      GDI_Rect saved{};
      const GDI_Rect clip = Wgt_Inset(Button(rec, in, i), 3);
      // The old clip rectangle is put back after each text; otherwise the next button's face would
      // be cut to this one.
      GDI_SetClipRect(dc, &clip, &saved);
      GDI_RectTextOut(dc, Cls_Rec8(rec, len, SL_TALIGN), &t, text);
      GDI_SetClipRect(dc, &saved, nullptr);
    }
  }
}

// Touch and remote input set the position and write it to the register, while an update takes over
// whatever the register holds.
u16 SELCT_Signal(const u8* rec, ObjInstance* inst, u16 msg, u32 arg) {
  auto* in = reinterpret_cast<SelctInstance*>(inst);
  if (in->dead) return 0;
  const i16 x = Cls_ArgX(arg), y = Cls_ArgY(arg);
  if (msg == OM_TOUCH) {
    if (!Cls_TouchGranted(rec)) return OS_DENIED | OS_REFUSE;
    if (!in->enabled) {
      TCH_Beep(50);
      return 0;
    }
    if (in->cyclic) {
      if (!Cls_PtIn(in->first, x, y)) return 0;
      const u16 cycle = Positions(rec, in);
      // Wraps after the last position: with a cycle of 3, position 2 goes to 0.
      in->position = static_cast<u16>(in->position + 1 >= cycle ? 0 : in->position + 1);
      in->pressed = 1;
      TCH_Beep(3);
      return Write(in);
    }
    for (u32 i = 0; i < Count(rec); ++i) {
      if (!Cls_PtIn(Button(rec, in, i), x, y)) continue;
      // Pressing the button that is already selected neither beeps nor writes.
      if (i == in->position) return 0;
      in->position = static_cast<u16>(i);
      TCH_Beep(3);
      return Write(in);
    }
    return 0;
  }
  if (msg == OM_RELEASE) {
    if (!UserGotAccess(static_cast<u8>(Obj_AccessLevel(rec)))) return OS_REFUSE;
    if (in->pressed && Cls_PtIn(in->first, x, y)) {
      in->pressed = 0;
      return OS_REPAINT;
    }
    return 0;
  }
  if (msg != OM_UPDATE) return 0;
  u16 value = 0;
  const u32 flags = Wgt_Flags(rec, in->ctl, &value);
  u16 status = Wgt_Visibility(&in->head, flags);
  const u8 enabled = (flags & 0x8) ? 1 : 0;
  if (enabled != in->enabled) {
    in->enabled = enabled;
    status |= OS_REPAINT;
  }
  status |= Wgt_Flash(flags, &in->flash);
  const u16 count = Positions(rec, in);
  // A count of 0 must not get past this test, because count - 1 would become 65535.
  if (in->pos && count > 0) {
    u16 v = 0;
    SYS_ReadReg(&v, in->pos, 2);
    // A value past the end shows the last position, so 7 with 4 positions selects 3. The register
    // itself is not corrected.
    const u16 p = std::min<u16>(static_cast<u16>(count - 1), v);
    // A non-zero arg forces the repaint even when nothing has changed.
    if (p != in->position || arg) {
      in->position = p;
      status |= OS_REPAINT;
    }
  }
  // This comes after the register read, so an edge overrides the position just read. The bits are
  // not sampled while the selector is disabled.
  if (in->remote && !(flags & 0x4200) && in->enabled && count > 0) {
    u8 bits = 0;
    SYS_ReadReg(&bits, in->remote, 1);
    const u8 n = Count(rec);
    // Only bits that have a button count, four at most: n = 2 keeps 0x03, and a cyclic selector
    // keeps bit 0.
    bits &= static_cast<u8>(n >= 4 ? 0x0F : (1u << n) - 1);
    if (bits == in->lastRemote) return status;
    const u8 rising = static_cast<u8>(bits & ~in->lastRemote);
    // Stored before the test for rising bits so that falling bits are recorded too; a bit could
    // not trigger a second time otherwise.
    in->lastRemote = bits;
    if (!rising) return status;
    if (in->cyclic) {
      in->position = static_cast<u16>(in->position + 1 >= count ? 0 : in->position + 1);
    } else {
      // The lowest rising bit wins: going from 0001 to 0111 gives rising bits 0110 and selects
      // position 1.
      for (u32 i = 0; i < 4 && i < n; ++i)
        if (rising & (1u << i)) {
          in->position = static_cast<u16>(i);
          break;
        }
    }
    return static_cast<u16>(status | Write(in));
  }
  return status;
}

void SELCT_Destroy(const u8*, ObjInstance*) {}
