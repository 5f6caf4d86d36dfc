// ALOG: the "Alarm Viewer" popup an ALM object morphs into: a scrolling list of
// the alarms, a selection, a scroll bar and keys to acknowledge, clear, move
// and close. Only one viewer exists at a time, so its state is static.
#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "graphics/fonts.h"
#include "graphics/util.h"
#include "hmi/classes.h"
#include "hmi/cls_alarm.h"
#include "hmi/keys.h"
#include "hmi/objm.h"
#include "hmi/sys_dialog.h"
#include "platform/touch.h"

namespace {

// Runs a popup over the alarm list in which one alarm stays selected while alarms come and go.
// Touches and keys mostly just leave a command code in thisData.pending; the next Update carries
// it out, finds the selected alarm again, chooses the top entry and refills the row cache.
// ALOG_Paint then draws what is marked dirty and notes what it has drawn, which later updates
// compare against. ALOG_Create must run first, since it resets the static state and computes the
// geometry that the other functions use.
constexpr u16 kMaxRows = 39;
constexpr u16 kSelFill = 0xFFEC;

// The code does double duty: it names the key and is the command Update switches on. x counts from
// the window's left edge.
struct Key {
  i16 x, y, w, h;
  u16 code;
  u8 kind;  // 0 one label, 1 two lines, 2 up arrow, 3 down arrow
  const char* first;   // each with its line count in front
  const char* second;
};
// The order must match thisData.enabled, which ALOG_Create fills by position; both are indexed
// with the same key number.
constexpr std::array<Key, 7> kKeys{{
    {25, 467, 77, 64, 3, 0, "\x01" "Ack", nullptr},
    {108, 467, 77, 64, 4, 0, "\x01" "Clr", nullptr},
    {191, 467, 77, 64, 30, 2, nullptr, nullptr},
    {274, 467, 77, 64, 31, 3, nullptr, nullptr},
    {357, 467, 77, 64, 1, 1, "\x01" "Ack", "\x01" "All"},
    {440, 467, 77, 64, 2, 1, "\x01" "Clr", "\x01" "All"},
    {523, 467, 77, 64, 27, 0, "\x01" "Esc", nullptr},
}};

struct Window {
  i16 left, top, right, bottom;
  // Distance of the key row from the window's top; it differs between the two window sizes.
  i16 keyY;
} thisObj{};

// What a row showed when it was last filled. The copies of state and seq let Refill and Valid
// notice that the Acb behind the pointer has changed.
struct Row {
  u16 number, state;
  u32 seq;
  u8 dirty;
  Acb* acb;
};

// The fields ending in Drawn hold what is on the screen, their partners what should be there. A
// difference between them is what asks for a redraw.
struct ViewerState {
  GDI_Rect list;
  u16 pressTick, repeat, pressedKey, pending;
  u16 count, countDrawn;
  u16 selIndex, selIndexDrawn;
  u16 selRow, selRowDrawn;
  u16 visible, rowHeight, scrollShown;
  // The object's state from before the viewer opened, given back when it closes.
  u16 savedState;
  u8 keyDown, keyDownDrawn, atBottom, barRedraw;
  std::array<u16, 7> enabled;
  // The alarm in row 0, from which Refill walks on; it can be null when there are no alarms.
  Acb* top;
} thisData{};

std::array<Row, kMaxRows> display{};
std::array<std::string, kMaxRows> g_rowText;
std::string g_title;

bool Active(const u8* rec) { return Obj_U16(rec, ALM_SOURCE) != 0; }
Acb* Head(const u8* rec) { return Active(rec) ? ALRM_GetActPtr() : ALRM_GetLogPtr(); }
u16 Groups(const u8* rec) { return Obj_U16(rec, ALM_GROUPS); }
bool Columns(const u8* rec) {
  return Obj_U16(rec, ALM_DATEFMT) || Obj_U16(rec, ALM_TIMEFMT) || Obj_U16(rec, ALM_STATECOL);
}

// In the 640 by 480 window on an 800 by 600 screen, left is 80 and top is 60, so key 0 covers 105
// to 182 across and 455 to 519 down.
GDI_Rect KeyRect(u16 k) {
  const Key& key = kKeys[k];
  const i16 l = static_cast<i16>(thisObj.left + key.x), t = static_cast<i16>(thisObj.top + thisObj.keyY);
  return {l, t, static_cast<i16>(l + key.w), static_cast<i16>(t + key.h)};
}

// Narrow boxes get a small arrow built from four lines, wider ones an outlined triangle scaled to
// the height. A key 64 high gives s = 16: the tip lies 8 from the centre, the base 8 on the other
// side, and the base is 32 wide.
void DrawArrow(GDI_DC* dc, const GDI_Rect& r, bool up, u16 colour) {
  const i16 w = static_cast<i16>(r.right - r.left), h = static_cast<i16>(r.bottom - r.top);
  const i16 cx = static_cast<i16>((r.left + r.right) / 2), cy = static_cast<i16>((r.top + r.bottom) / 2);
  if (w < 15) {
    GDI_SetPen(dc, 1, 1, static_cast<i16>(colour));
    for (i16 k = 0; k < 4; ++k) {
      const i16 y = static_cast<i16>(up ? cy - 2 + k : cy + 1 - k);
      GDI_MoveTo(dc, static_cast<i16>(cx - k), y);
      GDI_LineTo(dc, static_cast<i16>(cx + k + 1), y);
    }
    return;
  }
  const i16 s = static_cast<i16>(std::max(h / 4, 2));
  const i16 tipY = static_cast<i16>(up ? cy - s / 2 : cy + s / 2);
  const i16 baseY = static_cast<i16>(up ? cy + s / 2 : cy - s / 2);
  GDI_SetPen(dc, 1, 2, static_cast<i16>(colour));
  GDI_MoveTo(dc, cx, tipY);
  GDI_LineTo(dc, static_cast<i16>(cx - s), baseY);
  GDI_LineTo(dc, static_cast<i16>(cx + s), baseY);
  GDI_LineTo(dc, cx, tipY);
}

// state 0 disabled, 1 up, 2 pressed.
void DrawKey(GDI_DC* dc, u16 k, int state) {
  GDI_Rect r = KeyRect(k);
  const Key& key = kKeys[k];
  u16 ink = 0;
  if (state) {
    GDI_SetPen(dc, 1, 2, 0);
    GDI_SetFillColor(dc, static_cast<i16>(UTIL_SILVER));
    GDI_Rectangle(dc, r.left, r.top, r.right, r.bottom);
    UTIL_ShadeRect(dc, &r, state == 1 ? UTIL_LIGHT : UTIL_DARK, state == 1 ? UTIL_DARK : UTIL_LIGHT, 1);
  } else {
    GDI_DeflateRect(&r, 1, 1);
    ink = UTIL_DARK;
    GDI_SetPen(dc, 1, 1, static_cast<i16>(ink));
    GDI_SetFillColor(dc, static_cast<i16>(UTIL_SILVER));
    GDI_Rectangle(dc, r.left, r.top, r.right, r.bottom);
  }
  GDI_SelectFont(dc, 32, nullptr, nullptr);
  GDI_SetTextColor(dc, static_cast<i16>(ink));
  GDI_SetFillColor(dc, GDI_NOFILL);
  if (key.kind == 0) {
    // The + 1 steps over the line count, which the text routine reads from the byte in front of
    // the pointer.
    GDI_RectByteTextOut(dc, 36, &r, key.first + 1);
  } else if (key.kind == 1) {
    // Two overlapping boxes, each two thirds high, place the lines: with a height of 64 the first
    // covers 0 to 42 and the second 21 to 64.
    const i16 third = static_cast<i16>((r.bottom - r.top) / 3);
    GDI_Rect a = r, b = r;
    a.bottom = static_cast<i16>(r.top + 2 * third);
    a.top = static_cast<i16>(r.top);
    b.top = static_cast<i16>(r.top + third);
    GDI_RectByteTextOut(dc, 36, &a, key.first + 1);
    GDI_RectByteTextOut(dc, 36, &b, key.second + 1);
  } else {
    DrawArrow(dc, r, key.kind == 2, ink);
  }
}

// True while the Acb still holds the alarm this row was filled from; state 0 marks an entry that
// is no longer in use.
bool Valid(const Row& row) { return row.acb && row.acb->seq == row.seq && row.acb->state != 0; }

// Refills the row cache from the top entry; true when a row changed.
bool Refill(const u8* rec) {
  // Rows past the visible ones or past the last alarm are emptied and marked dirty once, so old
  // text gets erased. thisData.top must be settled before this runs.
  bool changed = false;
  Acb* a = thisData.top;
  for (u16 k = 0; k < kMaxRows; ++k) {
    Row& row = display[k];
    if (k < thisData.visible && a) {
      if (row.acb != a || row.state != a->state || row.seq != a->seq) {
        row = Row{static_cast<u16>(a->index), a->state, a->seq, 1, a};
        changed = true;
      }
      a = ALRM_GetNextAcb(a->next, Groups(rec), 7);
    } else if (row.acb) {
      row = Row{0, 0, 0, 1, nullptr};
      changed = true;
    }
  }
  return changed;
}

// The steps build on each other: key repeat, finding the selected alarm, the pending command, then
// row and top entry, and last the cache and the scroll bar. Commands act on the alarm, not on the
// row number, so the selection follows its alarm when the list shifts.
u16 Update(const u8* rec) {
  u16 result = 0;
  const u16 groups = Groups(rec);
  // A held arrow key repeats after 100 ticks and then every 10. Nothing is added while a command
  // still waits, so slow updates do not pile up steps.
  if (thisData.keyDown && (thisData.pending == 0) &&
      (kKeys[thisData.pressedKey].code == 30 || kKeys[thisData.pressedKey].code == 31) &&
      static_cast<u16>(static_cast<u16>(sysTic) - thisData.pressTick) >= thisData.repeat) {
    thisData.pending = kKeys[thisData.pressedKey].code;
    thisData.repeat = 10;
    thisData.pressTick = static_cast<u16>(sysTic);
    TCH_Beep(3);
  }
  // The count of the previous pass; it is 0 on the first pass after ALOG_Create, which selects the
  // first alarm.
  const u16 before = thisData.count;
  thisData.count = ALRM_GetGrpLen(Head(rec), groups);
  Acb* sel = nullptr;
  if (before == 0 || thisData.count == 0) {
    thisData.selRow = 0;
    thisData.top = ALRM_GetNextAcb(Head(rec), groups, 7);
    sel = thisData.top;
  } else {
    const u16 vis = std::min<u16>(thisData.visible, kMaxRows);
    if (thisData.selRow < vis && Valid(display[thisData.selRow])) {
      sel = display[thisData.selRow].acb;
    } else {
      // The selected alarm is gone. Dropping the command keeps it from acknowledging or clearing a
      // neighbour the user did not choose.
      thisData.pending = 0;
      // The nearest surviving alarm below is preferred, then the nearest above; the first of the
      // list is the last resort.
      for (u16 k = static_cast<u16>(thisData.selRow + 1); !sel && k < vis; ++k)
        if (Valid(display[k])) sel = display[k].acb;
      for (i32 k = std::min<i32>(thisData.selRow, vis) - 1; !sel && k >= 0; --k)
        if (Valid(display[k])) sel = display[k].acb;
      if (!sel) {
        thisData.selRow = 0;
        sel = ALRM_GetNextAcb(Head(rec), groups, 7);
      }
    }
  }
  if (sel) {
    switch (thisData.pending) {
      case 1: ALRM_AckActAll(groups); break;
      case 2: Active(rec) ? ALRM_ClrActAll(groups) : ALRM_ClrLogAll(groups); break;
      case 3: ALRM_AckActAcb(sel); break;
      case 4: Active(rec) ? ALRM_ClrActAcb(sel) : ALRM_ClrLogAcb(sel); break;
      case 30:
        // In the top row the selection stays in place and the list scrolls under it; at the very
        // first alarm nothing moves.
        if (thisData.selRow == 0) {
          if (Acb* p = ALRM_GetPrevAcb(sel->prev, groups, 7)) sel = p;
        } else {
          --thisData.selRow;
          sel = ALRM_GetPrevAcb(sel->prev, groups, 7);
        }
        break;
      case 31: {
        Acb* n = ALRM_GetNextAcb(sel->next, groups, 7);
        if (n) {
          sel = n;
          // In the last visible row selRow stays, so the later choice of top scrolls the list by
          // one.
          if (thisData.selRow + 1 < thisData.visible) ++thisData.selRow;
        }
        break;
      }
      default: break;
    }
    thisData.pending = 0;
    // The key may have removed alarms; the next pass finds the selection again.
    if (sel && sel->state == 0) sel = ALRM_GetNextAcb(Head(rec), groups, 7);
  }
  // Counted again because the command may have removed alarms, and the row limits below depend on
  // the number.
  thisData.count = ALRM_GetGrpLen(Head(rec), groups);
  // Compared with the painted row rather than the last computed one, since several updates can
  // pass between two paints.
  const u16 oldRow = thisData.selRowDrawn;
  if (sel && thisData.visible) {
    const u16 index = ALRM_GetAcbOff(sel, groups);
    thisData.selIndex = index;
    // On the first page the row equals the index. Once the index passes that page, atBottom keeps
    // the list scrolled: with 10 rows, moving down to index 10 stays in row 9, and moving back to
    // index 9 goes to row 8 with index 1 still on top. When the index falls to the row number, the
    // list is back at its start and atBottom is cleared.
    if (index < thisData.selRow || (index < thisData.visible && !thisData.atBottom) || index <= thisData.selRow) {
      thisData.selRow = std::min<u16>(index, static_cast<u16>(thisData.visible - 1));
      thisData.atBottom = 0;
    } else if (index >= thisData.visible) {
      thisData.atBottom = 1;
    }
    const i32 below = thisData.count - index;  // the selected one and those below
    // Keeps blank rows from appearing under the last alarm. With 10 rows and 12 alarms, index 11
    // has below = 1 and must sit in row 9. In a list of 3, index 1 would ask for row 8, so the
    // index limits it to row 1.
    const i32 minRow = thisData.visible - below;
    if (thisData.selRow < minRow) thisData.selRow = static_cast<u16>(std::min<i32>(minRow, index));
    // The top entry lies selRow alarms before the selected one, hence the negative step.
    thisData.top = thisData.selRow ? ALRM_GetAcbPtr(sel, -static_cast<i32>(thisData.selRow), groups) : sel;
    if (!thisData.top) thisData.top = ALRM_GetNextAcb(Head(rec), groups, 7);
  } else {
    thisData.selIndex = 0;
    thisData.selRow = 0;
    thisData.top = ALRM_GetNextAcb(Head(rec), groups, 7);
  }
  if (thisData.selRow != oldRow) {
    // Both the row losing the highlight and the one gaining it need a redraw, though their alarms
    // may be unchanged.
    if (oldRow < kMaxRows) display[oldRow].dirty = 1;
    display[thisData.selRow].dirty = 1;
    result |= OS_REPAINT;
  }
  if (Refill(rec)) result |= OS_REPAINT;
  if (thisData.count > thisData.visible) {
    // PaintScrollBar records the count and index it drew, so the bar is redrawn only when its
    // thumb could have moved or it was hidden.
    if (thisData.count != thisData.countDrawn || thisData.selIndex != thisData.selIndexDrawn || !thisData.scrollShown) {
      thisData.barRedraw = 1;
      thisData.scrollShown = 1;
      result |= OS_REPAINT;
    }
  } else if (thisData.scrollShown) {
    thisData.scrollShown = 0;
    thisData.barRedraw = 1;
    result |= OS_REPAINT;
  }
  return result;
}

// The font is selected here, but the row height comes from ALOG_Create, so both must use the same
// font field of the record.
void PaintRows(const u8* rec, GDI_DC* dc) {
  const i32 h = thisData.rowHeight;
  if (h <= 0) return;
  GDI_SelectFont(dc, rec[ALM_FONT], nullptr, nullptr);
  i32 gap = 0, gh = 0;
  GDI_GetTextExtent(dc, "X", &gap, &gh);
  // With columns configured an alarm takes two text lines: date, time and state above, its name
  // below.
  const i32 lineH = Columns(rec) ? h / 2 : h;
  GDI_SetTextAlign(dc, 6);
  GDI_Rect clip = thisData.list;
  // Leaves 18 pixels to the scroll bar while it is shown, otherwise one for the frame.
  clip.right = static_cast<i16>(clip.right - (thisData.scrollShown ? 18 : 1));
  GDI_Rect saved{};
  GDI_SetClipRect(dc, &clip, &saved);
  i32 y = thisData.list.top + 2;
  for (u16 k = 0; k < thisData.visible && k < kMaxRows; ++k, y += h) {
    Row& row = display[k];
    if (!row.dirty) continue;
    row.dirty = 0;
    GDI_SetPen(dc, 0, 1, 0);
    GDI_SetFillColor(dc, static_cast<i16>(k == thisData.selRow ? kSelFill : UTIL_LIGHT));
    GDI_Rectangle(dc, thisData.list.left + 1, static_cast<i16>(y), clip.right + 1, static_cast<i16>(y + h));
    std::string text;
    if (row.acb) {
      GDI_SetTextColor(dc, static_cast<i16>(Alm_StateColour(row.state)));
      GDI_SetFillColor(dc, GDI_NOFILL);
      const i32 x0 = thisData.list.left + 2;
      const i32 x = Alm_DrawColumns(dc, rec, row.acb, x0, y, gap, &text);
      const char* name = ALRM_Text(row.acb);
      // x has moved only if a column was really drawn. If all of them failed to format, the name
      // takes the first line instead of standing under an empty one.
      if (x != x0)
        Alm_TextAt(dc, static_cast<i16>(thisData.list.left + 20), static_cast<i16>(y + lineH), name);
      else
        Alm_TextAt(dc, static_cast<i16>(x0), static_cast<i16>(y), name);
      text += name;
    }
    g_rowText[k] = text;
  }
  GDI_SetClipRect(dc, &saved, nullptr);
}

void PaintScrollBar(GDI_DC* dc) {
  GDI_Rect s{static_cast<i16>(thisData.list.right - 18), static_cast<i16>(thisData.list.top + 1),
             static_cast<i16>(thisData.list.right), static_cast<i16>(thisData.list.bottom)};
  GDI_SetFillColor(dc, static_cast<i16>(UTIL_LIGHT));
  if (!thisData.scrollShown) {
    GDI_SetPen(dc, 0, 1, 0);
    GDI_Rectangle(dc, s.left, s.top, s.right, s.bottom);
    // The rows may now reach into the strip the bar has left, so all of them are redrawn;
    // ALOG_Paint therefore calls this before PaintRows.
    for (Row& r : display) r.dirty = 1;
    return;
  }
  GDI_SetPen(dc, 1, 1, 0);
  GDI_Rectangle(dc, s.left, s.top, s.right, s.bottom);
  GDI_MoveTo(dc, s.left, static_cast<i16>(s.top + 17));
  GDI_LineTo(dc, s.right, static_cast<i16>(s.top + 17));
  GDI_MoveTo(dc, s.left, static_cast<i16>(s.bottom - 18));
  GDI_LineTo(dc, s.right, static_cast<i16>(s.bottom - 18));
  DrawArrow(dc, {s.left, s.top, s.right, static_cast<i16>(s.top + 17)}, true, 0);
  DrawArrow(dc, {s.left, static_cast<i16>(s.bottom - 18), s.right, s.bottom}, false, 0);
  // The thumb's range, 19 pixels in from both ends to clear the arrow boxes.
  const i32 track = (s.bottom - 19) - (s.top + 19);
  const i32 count = std::max<i32>(thisData.count, 1);
  const i32 thumb = thisData.visible * track / count;
  const i32 spare = std::max<i32>(thisData.count - thisData.visible, 1);
  // The selected index minus its row is the index of the top row. With 10 rows, 40 alarms and a
  // track of 200 the thumb is 50 long; top index 15 gives 15 * 150 / 30 = 75, and the largest, 30,
  // gives 150, so the thumb ends exactly at the track's end.
  const i32 off = (thisData.selIndex - thisData.selRow) * (track - thumb) / spare;
  GDI_SetPen(dc, 0, 1, 0);
  GDI_SetFillColor(dc, 0);
  GDI_Rectangle(dc, static_cast<i16>(s.left + 2), static_cast<i16>(s.top + 19 + off), static_cast<i16>(s.right - 2),
                static_cast<i16>(s.top + 19 + off + thumb));
  thisData.countDrawn = thisData.count;
  thisData.selIndexDrawn = thisData.selIndex;
}

}  // namespace

const char* ALOG_RowText(u16 row) { return row < kMaxRows ? g_rowText[row].c_str() : ""; }
bool ALOG_KeyEnabled(u16 key) { return key < 7 && thisData.enabled[key]; }
u16 ALOG_SelectedRow() { return thisData.selRow; }
u16 ALOG_SelectedIndex() { return thisData.selIndex; }
u16 ALOG_VisibleRows() { return thisData.visible; }
const char* ALOG_Title() { return g_title.c_str(); }

// Returns the plain instance size because the viewer keeps its own data in the statics, which are
// reset here so that nothing of an earlier viewer remains.
u16 ALOG_Create(const u8* rec, ObjInstance* inst) {
  GDI_DC* dc = inst->dc;
  const i32 width = dc->extent.right - dc->extent.left + 1, height = dc->extent.bottom - dc->extent.top + 1;
  thisObj = Window{};
  i32 w = 0, h = 0;
  if (width >= 1024) {
    w = 720;
    h = 552;
    thisObj.keyY = 467;
  } else if (width <= 800) {
    w = 640;
    h = 480;
    thisObj.keyY = 395;
  }
  if (w) {
    thisObj.left = static_cast<i16>((width - w) / 2);
    thisObj.top = static_cast<i16>((height - h) / 2);
    thisObj.right = static_cast<i16>(thisObj.left + w - 1);
    thisObj.bottom = static_cast<i16>(thisObj.top + h - 1);
  }
  thisData = ViewerState{};
  display = {};
  for (auto& t : g_rowText) t.clear();
  // Must be read before the two lines below change the state.
  thisData.savedState = inst->state;
  inst->state |= OST_VISIBLE;
  inst->state &= static_cast<u16>(~OST_INACTIVE);
  inst->rect = {thisObj.left, thisObj.top, thisObj.right, thisObj.bottom};
  thisData.list = {static_cast<i16>(thisObj.left + 25), static_cast<i16>(thisObj.top + 59),
                   static_cast<i16>(thisObj.right - 25), static_cast<i16>(thisObj.bottom - 104)};
  i32 fw = 0, fh = 0;
  GDI_SelectFont(dc, rec[ALM_FONT], &fw, &fh);
  // A font 16 high gives rows of 32 when a column is configured; the 640 by 480 window has 314
  // usable pixels, so 9 alarms fit.
  thisData.rowHeight = static_cast<u16>(std::max<i32>(fh, 0) * (Columns(rec) ? 2 : 1));
  // A font without height shows no rows rather than dividing by zero.
  if (thisData.rowHeight)
    thisData.visible = static_cast<u16>(
        std::clamp<i32>((thisData.list.bottom - thisData.list.top - 2) / thisData.rowHeight, 0, kMaxRows));
  // The acknowledge keys work only on the active list; the clear keys need bit 0x80 of the form
  // byte, whichever list is shown.
  const bool active = Active(rec), clear = (rec[ALM_FORM] & 0x80) != 0;
  thisData.enabled = {active, clear, 1, 1, active, clear, 1};
  thisData.count = 0;
  return sizeof(ObjInstance);
}

// A full draw paints panel, title and keys and marks the rest as changed; the second half then
// draws whatever is marked, also for partial paints.
void ALOG_Paint(const u8* rec, ObjInstance* inst, u16 mode) {
  GDI_DC* dc = inst->dc;
  if (mode & 1) {
    const GDI_Rect w{thisObj.left, thisObj.top, static_cast<i16>(thisObj.right + 1),
                     static_cast<i16>(thisObj.bottom + 1)};
    SysDlg_Panel(dc, w);
    if (!PGM_UnicodePresent) {
      GDI_Rect bar{static_cast<i16>(thisObj.left + 4), static_cast<i16>(thisObj.top + 4),
                   static_cast<i16>(thisObj.right - 4), static_cast<i16>(thisObj.top + 39)};
      GDI_SetPen(dc, 0, 1, 0);
      GDI_SetFillColor(dc, static_cast<i16>(SYS_fGrayScale ? 2 : 63));
      GDI_Rectangle(dc, bar.left, bar.top, bar.right, bar.bottom);
      i32 cw = 0, ch = 0;
      GDI_SelectFont(dc, 32, &cw, &ch);
      g_title = "Alarm Viewer";
      if (Obj_Flags(rec) & 0x0800) {
        const void* t = Cls_ProgramText(Obj_U32(rec, ALM_TITLE));
        char cut[256] = {};
        // Two characters are held back as a margin: a bar 631 wide with 16-pixel characters gives
        // 39 - 2 = 37. The limit of 200 keeps the cut text within its buffer.
        const i32 chars = cw > 0 ? (bar.right - bar.left) / cw - 2 : 0;
        if (t && chars > 0) {
          // The cut text starts after its line count.
          const char* first = static_cast<const char*>(UTIL_LimitMultiStr(cut, t, 1, std::min<i32>(chars, 200)));
          if (first[0]) g_title = first;
        }
      }
      GDI_SetTextColor(dc, static_cast<i16>(UTIL_LIGHT));
      GDI_SetFillColor(dc, GDI_NOFILL);
      // The text routines read the line count in front of the first character.
      const std::string counted = '\x01' + g_title;
      GDI_RectByteTextOut(dc, 36, &bar, counted.c_str() + 1);
    }
    GDI_SetPen(dc, 1, 1, 0);
    GDI_SetFillColor(dc, static_cast<i16>(UTIL_LIGHT));
    GDI_Rectangle(dc, thisData.list.left, thisData.list.top, static_cast<i16>(thisData.list.right + 1),
                  static_cast<i16>(thisData.list.bottom + 1));
    for (u16 k = 0; k < 7; ++k) DrawKey(dc, k, thisData.enabled[k] ? 1 : 0);
    // The panel has covered everything, so the whole list and the bar must follow.
    for (Row& r : display) r.dirty = 1;
    thisData.barRedraw = 1;
  }
  if (!(mode & 3)) return;
  // pressedKey keeps its value after the release, so the same key is drawn up again.
  if (thisData.keyDown != thisData.keyDownDrawn) {
    thisData.keyDownDrawn = thisData.keyDown;
    DrawKey(dc, thisData.pressedKey, thisData.keyDown ? 2 : 1);
  }
  if (thisData.barRedraw) {
    thisData.barRedraw = 0;
    PaintScrollBar(dc);
  }
  PaintRows(rec, dc);
  thisData.selRowDrawn = thisData.selRow;
}

// Moves and commands wait for the next Update, while closing happens at once: the saved state is
// put back and OS_REFUSE is returned.
u16 ALOG_Signal(const u8* rec, ObjInstance* inst, u16 msg, u32 arg) {
  switch (msg) {
    case OM_KEY: {
      if (!PressKeyON) return Update(rec);
      // Cleared so that one press is handled once; a key message without a press is treated as an
      // ordinary update.
      PressKeyON = 0;
      const u16 code = static_cast<u16>(arg);
      if (code == 27) {
        TCH_Beep(3);
        inst->state = thisData.savedState;
        return OS_REFUSE;
      }
      if (code == 30 || code == 31) {
        TCH_Beep(3);
        thisData.pending = code;
        return OS_REPAINT;
      }
      return Update(rec);
    }
    case OM_UPDATE:
      return Update(rec);
    case OM_TOUCH: {
      const i16 x = Cls_ArgX(arg), y = Cls_ArgY(arg);
      if (Cls_PtIn(thisData.list, x, y)) {
        if (!thisData.rowHeight) return 0;
        const u16 row = static_cast<u16>((y - thisData.list.top) / thisData.rowHeight);
        // Blank rows below the last alarm cannot be selected.
        if (row < thisData.count && row < thisData.visible) {
          display[std::min<u16>(thisData.selRow, kMaxRows - 1)].dirty = 1;
          display[row].dirty = 1;
          // Setting the row is enough: the next Update takes the alarm cached in that row as the
          // selected one.
          thisData.selRow = row;
          TCH_Beep(3);
          return OS_REPAINT;
        }
        return 0;
      }
      if (thisData.keyDown) return 0;  // a held key; moves do not press another
      for (u16 k = 0; k < 7; ++k) {
        if (!Cls_PtIn(KeyRect(k), x, y)) continue;
        // A disabled key swallows the touch without a beep or a command.
        if (!thisData.enabled[k]) return 0;
        TCH_Beep(3);
        thisData.pending = kKeys[k].code;
        thisData.pressedKey = k;
        thisData.keyDown = 1;
        if (kKeys[k].code == 27) {
          inst->state = thisData.savedState;
          return OS_REFUSE;
        }
        thisData.pressTick = static_cast<u16>(sysTic);
        // The first repeat waits 100 ticks; Update then shortens the wait.
        thisData.repeat = 100;
        return OS_REPAINT;
      }
      return 0;
    }
    case OM_RELEASE:
      if (thisData.keyDown) {
        // Ends the repeat but leaves pending alone, so a short tap is still carried out by the
        // next Update.
        thisData.keyDown = 0;
        return OS_REPAINT;
      }
      return 0;
    default:
      return 0;
  }
}

void ALOG_Destroy(const u8*, ObjInstance*) {}
