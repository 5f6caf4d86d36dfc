// ALM: the alarm list or the alarm summary button; a touch or the trigger
// register opens the alarm viewer over the same record.
#include <algorithm>
#include <array>
#include <cstring>

#include "graphics/util.h"
#include "hmi/classes.h"
#include "hmi/cls_alarm.h"
#include "hmi/cls_widget.h"
#include "hmi/objm.h"
#include "platform/syslink.h"
#include "platform/touch.h"

namespace {

// Shows alarms either as a list of rows or as one button whose colours tell the overall alarm
// state, and switches to the viewer on a touch or a change of the trigger register. ALM_Create
// lays out the rectangles and sizes the row cache. ALM_Signal compares the alarms with that cache
// and notes what changed as dirty rows and repaint bits, which ALM_Paint then consumes, so new
// alarms appear after an update followed by a paint. The shared Alm_ functions read the alarm
// configuration and draw the columns of one alarm.
struct AlmRow {
  Acb* acb;
  u32 seq;
  u16 state;
  u8 number;
  u8 dirty;
};

// Laid over the object's instance area: head must stay first because the ObjInstance pointer is
// cast to this type, and row must stay last because its `rows` entries run on past the struct.
struct AlmInstance {
  ObjInstance head;
  u8 tabLeft, touch;
  u16 fill, fillEnd;
  // In repaint, bit 0 asks for the face and title and bit 1 for the dirty list rows; flash is the
  // last sysFlash phase taken over.
  u8 flash, trigSeen, repaint;
  GDI_Rect frame, title, list;
  u16 rows;
  RCB* ctl;
  RCB* trig;
  u16 summary, summarySeen;
  u16 lastLook;
  u32 attrs;  // attribute bits after the control register
  AlmRow row[1];
};

// The largest list the instance area holds.
constexpr u32 kMaxRows = 200;
// Checked at compile time because ALM_Create limits the number of rows, not the bytes, when it
// fills the area.
constexpr u32 kInstBytes = offsetof(AlmInstance, row) + kMaxRows * sizeof(AlmRow);
static_assert(kInstBytes <= ALM_INST_MAX);

// Shared by all ALM objects, so ALM_Paint runs SummaryColours again right before it fills a
// button's body; otherwise the bands of another button could be used.
u16 GradientType = 0, LeadInLines = 0, LeadOutLines = 0;
std::array<std::string, kMaxRows> g_rowText;

bool ButtonForm(const u8* rec) { return rec[ALM_FORM] & 1; }
bool ActiveSource(const u8* rec) { return Obj_U16(rec, ALM_SOURCE) != 0; }
// One of the bits 0x4000, 0x0200 or 0x0100 is enough to switch the trigger off.
bool NoTrigger(const u32 attrs) { return (attrs & 0x4300) != 0; }
bool ConfigGradients() { return (ALRM_ConfigBytes().size() > 5) && (ALRM_ConfigBytes()[5] & 0x08); }

// Colour word of a summary state (0, 1, 2, 4, 5, 6); other states have none.
u32 SummarySlot(u16 s) {
  // The results are byte offsets into the alarm configuration. State 3 has no slot, so 4 follows 2
  // at the next word; 0 works as "no slot" because the real slots start at 12.
  switch (s) {
    case 0: return 12;
    case 1: return 14;
    case 2: return 16;
    case 4: return 18;
    case 5: return 20;
    case 6: return 22;
    default: return 0;
  }
}

// Fill colours of a summary state: plain, or from a gradient descriptor of the
// configuration (its type and band lines go to the statics).
void SummaryColours(u16 s, u16* fill, u16* end) {
  const u32 slot = SummarySlot(s);
  *fill = *end = UTIL_LIGHT;
  if (!slot) return;
  const u16 v = Alm_Config16(slot);
  // With gradients the word is not a colour but the offset of a descriptor: if state 2 finds 40 at
  // offset 16, the end colour comes from 48 and the fill colour from 50.
  if (!ConfigGradients()) {
    *fill = *end = v;
    return;
  }
  // Offset 0 means no descriptor; both colours stay light and the statics keep their values.
  if (!v) return;
  GradientType = Alm_Config16(v);
  LeadInLines = Alm_Config16(v + 4u);
  LeadOutLines = Alm_Config16(v + 6u);
  *end = Alm_Config16(v + 8u);
  *fill = Alm_Config16(v + 10u);
}

// Leaves the font selected, which PaintRows relies on for measuring and drawing its text.
i32 FontHeight(GDI_DC* dc, u8 font) {
  i32 w = 0, h = 0;
  GDI_SelectFont(dc, font, &w, &h);
  return h;
}

// Buttons take gradient type and bands from the statics, lists use type 2 without bands. The
// outline is drawn with whatever pen the caller has set.
void FillBody(GDI_DC* dc, const u8* rec, AlmInstance* in, const GDI_Rect& r) {
  GDI_SetFillColor(dc, static_cast<i16>(in->fill));
  const bool grad = ButtonForm(rec) ? ConfigGradients() : Obj_HasGradient(rec);
  if (grad) {
    GDI_SetEndColor(dc, static_cast<i16>(in->fillEnd));
    GDI_SetGradient(dc, static_cast<u8>(ButtonForm(rec) ? GradientType : 2));
    GDI_GradientRect(dc, ButtonForm(rec) ? LeadInLines : 0, ButtonForm(rec) ? LeadOutLines : 0, r.left, r.top,
                     r.right, r.bottom);
  } else {
    GDI_Rectangle(dc, r.left, r.top, r.right, r.bottom);
  }
}

// All parts scale with the width of the square. For a width of 32 the body spans 8 to 24 both
// ways, the dome starts at 4, the brim runs from 4 to 28 and the clapper hangs from 24 to 28.
void DrawBell(GDI_DC* dc, const GDI_Rect& sq, u16 colour) {
  const i16 s = static_cast<i16>(sq.right - sq.left + 1);
  const i16 l = sq.left, t = sq.top;
  GDI_SetPen(dc, 1, 1, static_cast<i16>(colour));
  GDI_SetFillColor(dc, static_cast<i16>(colour));
  GDI_Rectangle(dc, l + s / 4, t + s / 4, l + 3 * s / 4, t + 3 * s / 4);
  GDI_Ellipse(dc, l + s / 4, t + s / 8, l + 3 * s / 4, t + 3 * s / 8);
  GDI_Ellipse(dc, l + s / 8, t + 5 * s / 8, l + 7 * s / 8, t + 6 * s / 8);
  GDI_MoveTo(dc, l + s / 8, t + 3 * s / 4);
  GDI_LineTo(dc, l + 7 * s / 8, t + 3 * s / 4);
  GDI_Ellipse(dc, l + 7 * s / 16, t + 3 * s / 4, l + 9 * s / 16, t + 7 * s / 8);
}

// Redraws just the dirty rows; the others keep their pixels. A dirty row without an alarm is still
// filled, which erases the text it showed before.
void PaintRows(const u8* rec, AlmInstance* in) {
  GDI_DC* dc = in->head.dc;
  const i32 h = FontHeight(dc, rec[ALM_FONT]);
  if (h <= 0) return;
  i32 gap = 0, gh = 0;
  GDI_GetTextExtent(dc, "X", &gap, &gh);
  GDI_SetPen(dc, 0, 1, 0);
  GDI_SetTextAlign(dc, 6);
  // The clip lies one pixel inside the list frame and cuts off a last row that fits only in part.
  GDI_Rect clip = in->list;
  GDI_DeflateRect(&clip, 1, 1);
  GDI_Rect saved{};
  GDI_SetClipRect(dc, &clip, &saved);
  i32 y = in->list.top + 2;
  for (u16 k = 0; k < in->rows; ++k, y += h) {
    AlmRow& row = in->row[k];
    if (!row.dirty) continue;
    row.dirty = 0;
    GDI_SetFillColor(dc, static_cast<i16>(UTIL_LIGHT));
    GDI_Rectangle(dc, in->list.left + 1, static_cast<i16>(y), in->list.right, static_cast<i16>(y + h));
    std::string text;
    if (row.acb) {
      GDI_SetTextColor(dc, static_cast<i16>(Alm_StateColour(row.state)));
      GDI_SetFillColor(dc, GDI_NOFILL);
      const i32 x = Alm_DrawColumns(dc, rec, row.acb, in->list.left + 2, y, gap, &text);
      const char* name = ALRM_Text(row.acb);
      Alm_TextAt(dc, static_cast<i16>(x), static_cast<i16>(y), name);
      text += name;
    }
    if (k < kMaxRows) g_rowText[k] = text;
  }
  GDI_SetClipRect(dc, &saved, nullptr);
}

// Opens the viewer over this object's record.
u16 OpenViewer(AlmInstance* in) {
  OBJM_MorfObj(CLS_ALOG, nullptr);
  (void)in;
  TCH_Beep(3);
  return OS_MORPH | OS_REPAINT;
}

}  // namespace

const char* ALM_RowText(u16 row) { return row < kMaxRows ? g_rowText[row].c_str() : ""; }

// Works from the record alone and looks at no alarms. The title is placed first because it decides
// how much room is left for the list or the bell. Returns the bytes really used, which grow with
// the number of rows.
u16 ALM_Create(const u8* rec, ObjInstance* inst) {
  auto* in = reinterpret_cast<AlmInstance*>(inst);
  GDI_DC* dc = inst->dc;
  const u32 attrs = Obj_Flags(rec);
  in->attrs = attrs;
  GDI_Rect r = Obj_Rect(rec);
  in->tabLeft = 0;
  if (attrs & 0x0200) r = Wgt_TabFace(r, dc->extent.right - dc->extent.left + 1, &in->tabLeft);
  in->frame = r;
  in->title = {static_cast<i16>(r.left + 4), static_cast<i16>(r.top + 4), static_cast<i16>(r.right - 5),
               static_cast<i16>(r.bottom - 5)};
  in->list = r;
  const bool button = ButtonForm(rec);
  u8 side = WGT_NONE;
  // A button splits its face only when it has both a title and a bell (0x0800 and 0x0010); with a
  // title alone the inset rectangle set above stays in use.
  const bool titled = button ? (attrs & 0x0810) == 0x0810 : (attrs & 0x0800) != 0;
  if (titled) {
    side = Wgt_PlaceTitle(dc, Cls_ProgramText(Obj_U32(rec, ALM_TITLE)), rec[ALM_TFONT], rec[ALM_TALIGN], r,
                          &in->title, &in->list);
  }
  const bool hasTitleBottom = side == WGT_TOP;
  in->rows = 0;
  if (button) {
    if (attrs & 0x0010) in->list = Wgt_SymbolSquare(in->list, side, Obj_Rect(rec));
    // States 2 and 6 are the ones ALM_Signal gives when it finds no alarm in the active list or in
    // the log.
    SummaryColours(ActiveSource(rec) ? 2 : 6, &in->fill, &in->fillEnd);
  } else {
    GDI_DeflateRect(&in->list, 6, 6);
    if (hasTitleBottom) in->list.top = static_cast<i16>(in->title.bottom + 1);
    const i32 h = FontHeight(dc, rec[ALM_FONT]);
    // A font without height gives no rows rather than a division by zero.
    if (h > 0) {
      // Adding a third of a row lets a last row count when about two thirds of it fit: with h =
      // 16, a height of 107 gives (107 + 5) / 16 = 7 rows, 106 gives 6.
      const i32 n = (in->list.bottom - in->list.top + h / 3) / h;
      in->rows = static_cast<u16>(std::clamp<i32>(n, 0, kMaxRows));
    }
    // An empty cache makes the first look treat each alarm it finds as new and mark its row dirty.
    std::memset(in->row, 0, in->rows * sizeof(AlmRow));
    if (Obj_HasGradient(rec)) {
      // With a gradient, word 18 is the offset of a descriptor within the record; without one it
      // is the fill colour itself.
      const u16 g = Obj_U16(rec, 18);
      const u32 len = Cls_RecLength(rec);
      in->fill = Cls_Rec16(rec, len, g + 10u);
      in->fillEnd = Cls_Rec16(rec, len, g + 8u);
    } else {
      in->fill = in->fillEnd = Obj_U16(rec, 18);
    }
  }
  inst->state = (attrs & OF_VISIBLE) ? OST_VISIBLE : 0;
  inst->rect = Obj_Rect(rec);
  // Starting at 1 keeps a trigger that already reads 1 from opening the viewer at once; it has to
  // change first.
  in->trigSeen = 1;
  in->flash = 0;
  in->touch = (attrs & 0x0008) ? 1 : 0;
  in->summary = in->summarySeen = 0;
  in->repaint = 0;
  in->lastLook = static_cast<u16>(sysTic);
  in->trig = nullptr;
  in->ctl = nullptr;
  if (!NoTrigger(attrs) && Obj_U16(rec, ALM_TRIG))
    in->trig = SYS_LinkReg(Obj_U16(rec, ALM_TRIG), rec[ALM_TRIGBITS] ? rec[ALM_TRIGBITS] : 1);
  if (Obj_CtlReg(rec)) in->ctl = SYS_LinkReg(Obj_CtlReg(rec), 16);
  return static_cast<u16>(offsetof(AlmInstance, row) + in->rows * sizeof(AlmRow));
}

// Mode bit 0 draws the whole object and requests its parts; either of the two low bits then draws
// what the repaint bits ask for.
void ALM_Paint(const u8* rec, ObjInstance* inst, u16 mode) {
  auto* in = reinterpret_cast<AlmInstance*>(inst);
  GDI_DC* dc = inst->dc;
  const u16 frameColour = Obj_U16(rec, 20);
  const bool button = ButtonForm(rec);
  if (mode & 1) {
    GDI_SetPen(dc, 0, 1, static_cast<i16>(frameColour));
    FillBody(dc, rec, in, Cls_DrawRect(in->frame));
    GDI_SetPen(dc, 1, 1, static_cast<i16>(frameColour));
    GDI_SetFillColor(dc, GDI_NOFILL);
    Wgt_DrawTabOrFrame(dc, in->frame, in->attrs & 0x0200, in->tabLeft, in->attrs & 0x0004);
    in->repaint |= 1;
    if (!button) {
      GDI_SetPen(dc, 1, 1, 0);
      GDI_SetFillColor(dc, static_cast<i16>(UTIL_LIGHT));
      const GDI_Rect l = Cls_DrawRect(in->list);
      GDI_Rectangle(dc, l.left, l.top, l.right, l.bottom);
      // The list background has just been wiped, so rows whose alarm did not change must be drawn
      // again too.
      for (u16 k = 0; k < in->rows; ++k) in->row[k].dirty = 1;
      in->repaint |= 2;
    }
  }
  if (!(mode & 3)) return;
  if (in->repaint & 1) {
    in->repaint &= static_cast<u8>(~1);
    u16 fill = in->fill;
    if (button) {
      SummaryColours(in->summary, &in->fill, &in->fillEnd);
      fill = in->fill;
      GDI_Rect body = Cls_DrawRect(in->frame);
      GDI_DeflateRect(&body, 1, 1);
      GDI_SetPen(dc, 0, 1, 0);
      FillBody(dc, rec, in, body);
      if (!ConfigGradients()) {
        const GDI_Rect e = Cls_DrawRect(in->frame);
        if (in->touch) {
          u16 light = 0, dark = 0;
          UTIL_3DShades(1, fill, &light, &dark);
          UTIL_ShadeRect(dc, &e, light, dark, (in->attrs & 0x0004) ? 1 : 0);
        } else {
          // Edges in the fill colour make a button that cannot be touched look flat and cover a
          // relief drawn earlier.
          UTIL_ShadeRect(dc, &e, fill, fill, (in->attrs & 0x0004) ? 1 : 0);
        }
      }
    }
    // Phase 1 is the dark half of flashing: a button's body has just been refilled, so skipping
    // this step leaves it without bell and title.
    if (in->flash != 1) {
      const bool bell = button && (in->attrs & 0x0010);
      const u16 ink = UTIL_IsBright(fill) ? 0 : UTIL_LIGHT;
      if (bell) DrawBell(dc, in->list, ink);
      if (in->attrs & 0x0800) {
        const void* title = Cls_ProgramText(Obj_U32(rec, ALM_TITLE));
        if (title) {
          u8 align = rec[ALM_TALIGN];
          if (align == 36 && bell) align = 33;
          GDI_SelectFont(dc, rec[ALM_TFONT], nullptr, nullptr);
          GDI_SetTextColor(dc, static_cast<i16>(button ? ink : frameColour));
          GDI_SetFillColor(dc, GDI_NOFILL);
          const GDI_Rect t = Cls_DrawRect(in->title);
          GDI_RectTextOut(dc, align, &t, title);
        }
      }
    }
  }
  if ((in->repaint & 2) && !button) {
    in->repaint &= static_cast<u8>(~2);
    PaintRows(rec, in);
  }
}

// A touch opens the viewer or is refused. An update takes over the control register, the flash
// phase, the alarms and the trigger in that order, so the trigger check already sees the new
// attribute bits.
u16 ALM_Signal(const u8* rec, ObjInstance* inst, u16 msg, u32 arg) {
  auto* in = reinterpret_cast<AlmInstance*>(inst);
  // Touched: with the focus, or directly (a direct object gets the press itself).
  if (msg == OM_FOCUS || msg == OM_TOUCH) {
    if (!Cls_TouchGranted(rec)) return OS_DENIED | OS_REFUSE;
    if (!in->touch) {
      TCH_Beep(50);
      return OS_REFUSE;
    }
    return OpenViewer(in);
  }
  if (msg != OM_UPDATE) return 0;
  const bool forced = arg != 0;
  u16 result = forced ? OS_REPAINT : 0;
  if (in->ctl) {
    u16 v = 0;
    SYS_ReadReg(&v, in->ctl, 2);
    const u16 mask = Obj_CtlMask(rec);
    // Only bits inside the mask follow the register. With attributes 0x0808, mask 0x0008 and a
    // register of 0, the result is 0x0800: touch goes off, the title stays.
    const u32 attrs = (in->attrs & ~static_cast<u32>(mask)) | (v & mask);
    if ((attrs ^ in->attrs) & OF_VISIBLE) {
      if (attrs & OF_VISIBLE) {
        inst->state |= OST_VISIBLE;
        result |= OS_SHOW | OS_REPAINT;
      } else {
        inst->state &= static_cast<u16>(~OST_VISIBLE);
        result |= OS_HIDE | OS_REPAINT;
      }
    }
    const u8 touch = (attrs & 0x0008) ? 1 : 0;
    if (touch != in->touch) {
      in->touch = touch;
      in->repaint |= 1;
    }
    in->attrs = attrs;
  }
  if (in->attrs & OF_FLASH) {
    if (in->flash != sysFlash) {
      in->flash = sysFlash;
      in->repaint |= 1;
    }
  } else if (in->flash == 1) {
    in->flash = 0;
    in->repaint |= 1;
  }
  const u16 groups = Obj_U16(rec, ALM_GROUPS);
  // The 16-bit difference survives the wrap of the counter: after a look at 65530 the next one is
  // due at tick 9, which is 15 ticks later.
  if (forced || static_cast<u16>(static_cast<u16>(sysTic) - in->lastLook) >= 15) {
    in->lastLook = static_cast<u16>(sysTic);
    if (ButtonForm(rec)) {
      u16 s;
      if (ActiveSource(rec)) {
        Acb* head = ALRM_GetActPtr();
        s = ALRM_GetNextAcb(head, groups, 1) ? 0 : (ALRM_GetNextAcb(head, groups, 7) ? 1 : 2);
      } else {
        u16 max = 0;
        // A full log outranks the question whether it holds alarms of these groups.
        s = ALRM_GetLogLen(&max) >= ALRM_LOG_MAX ? 4 : (ALRM_GetNextAcb(ALRM_GetLogPtr(), groups, 7) ? 5 : 6);
      }
      in->summary = s;
      if (s != in->summarySeen) {
        in->summarySeen = s;
        in->repaint |= 1;
      }
    } else {
      const bool active = ActiveSource(rec);
      const u16 stateMask = (active && rec[ALM_UNACKONLY]) ? 1 : 7;
      Acb* a = ALRM_GetNextAcb(active ? ALRM_GetActPtr() : ALRM_GetLogPtr(), groups, stateMask);
      bool dirty = false;
      for (u16 k = 0; k < in->rows; ++k) {
        AlmRow& row = in->row[k];
        if (a) {
          // The pointer alone is not enough: the same Acb can come to hold another alarm, which
          // seq reveals, or change its state, which needs a new text colour.
          if (row.acb != a || row.seq != a->seq || row.state != a->state) {
            row = AlmRow{a, a->seq, a->state, static_cast<u8>(a->index), 1};
            dirty = true;
          }
          a = ALRM_GetNextAcb(a->next, groups, stateMask);
        } else if (row.acb) {
          row = AlmRow{nullptr, 0, 0, 0, 1};
          dirty = true;
        }
      }
      if (dirty) in->repaint |= 2;
    }
  }
  if (in->repaint) result |= OS_REPAINT;
  if (!NoTrigger(in->attrs) && in->touch && in->trig) {
    u8 v = 0;
    SYS_ReadReg(&v, in->trig, 1);
    if (v != in->trigSeen) {
      // Stored before opening, so a trigger that stays set opens the viewer once and must change
      // before it can do so again.
      in->trigSeen = v;
      if (v) return OpenViewer(in);
    }
  }
  return result;
}

void ALM_Destroy(const u8*, ObjInstance*) {}

void Alm_TextAt(GDI_DC* dc, i16 x, i16 y, const char* text) {
  GDI_MoveTo(dc, x, y);
  GDI_TextOut(dc, x, y, text);
}

// Both bytes must lie inside: in a configuration of 24 bytes, offset 22 is read and 23 gives 0.
u16 Alm_Config16(u32 offset) {
  const auto cfg = ALRM_ConfigBytes();
  return offset + 2 <= cfg.size() ? LE_Get16(cfg.data() + offset) : 0;
}

u16 Alm_StateColour(u16 state) {
  if (state == 3) return Alm_Config16(6);
  if (state == 2 || state == 4) return Alm_Config16(8);
  return Alm_Config16(10);
}

const char* Alm_StateText(u16 state) {
  switch (state) {
    case 3: return "ALM";
    case 2: return "ACK";
    case 4: return "CLR";
    default: return "RTN";
  }
}

// Each drawn column moves x on by its width plus the gap, while a column that is off or fails to
// format takes no room. The viewer compares the returned x with its start to see whether anything
// was drawn.
i32 Alm_DrawColumns(GDI_DC* dc, const u8* rec, const Acb* acb, i32 x, i32 y, i32 gap, std::string* text) {
  char build[30];
  auto put = [&](const char* s) {
    Alm_TextAt(dc, static_cast<i16>(x), static_cast<i16>(y), s);
    i32 w = 0, h = 0;
    GDI_GetTextExtent(dc, s, &w, &h);
    x += w + gap;
    *text += s;
    *text += ' ';
  };
  const u16 dateFmt = Obj_U16(rec, ALM_DATEFMT), timeFmt = Obj_U16(rec, ALM_TIMEFMT);
  if (dateFmt) {
    // Bytes 3 to 5 of the stamp feed the date and bytes 0 to 2 the time, in the order the
    // formatters are given.
    const u8 dmy[3] = {acb->stamp[3], acb->stamp[4], acb->stamp[5]};
    if (ALRM_FormatDate(build, dmy, static_cast<u8>(dateFmt)) > 0) put(build);
  }
  if (timeFmt) {
    const u8 smh[3] = {acb->stamp[0], acb->stamp[1], acb->stamp[2]};
    if (ALRM_FormatTime(build, smh, static_cast<u8>(timeFmt)) > 0) put(build);
  }
  if (Obj_U16(rec, ALM_STATECOL)) put(Alm_StateText(acb->state));
  return x;
}
