// TRDPop: the "Historic Trends" popup a chart in playback opens over itself to
// choose the range (start and end date and hour) and the reduction. It has no
// instance area of its own: it edits the range fields of the chart under it and
// keeps its own state in static records (one popup at a time).
#include <cstdio>
#include <cstring>

#include "graphics/util.h"
#include "hmi/classes.h"
#include "hmi/cls_graph.h"
#include "hmi/field_edit.h"
#include "hmi/objm.h"
#include "platform/fpga.h"
#include "platform/touch.h"

namespace {

constexpr i16 kW = 548, kH = 458;
constexpr u16 kFrame = 0x0000, kFieldBack = 0xC638;

struct Key {
  i16 x, y, w, h;
  u8 code;
};
// Offsets are from the popup's top-left corner. The six rectangles do not overlap, so a touch
// matches at most one key and the order of the table does not affect the hit test.
constexpr Key key[6] = {
    {368, 155, 75, 75, 30}, {287, 196, 75, 75, 28}, {449, 196, 75, 75, 29},
    {368, 236, 75, 75, 31}, {287, 358, 75, 75, 27}, {368, 358, 156, 75, 13},
};

// Field indexes: 1 start date, 2 start hour, 3 end date, 4 end hour, 5 graph type.
enum : u32 { F_SDATE = 1, F_STIME = 2, F_EDATE = 3, F_ETIME = 4, F_TYPE = 5 };

// The arrays have six elements because they are indexed directly by the F_ constants, which start
// at 1; element 0 stays unused. The FCBs hold pointers into text, so they are valid only after
// TRDPop_Create has set them.
struct Popup {
  GDI_Rect rect;  // exclusive right and bottom
  u16 colours[3];
  FCB fld[6];
  u8 text[6][64];
  // The field's text as it stood when Enter opened it for editing; Esc copies it back.
  char saved[6][64];
  GDI_Rect fieldRect[6];
  GDI_Rect labelRect[6];
  u32 cursorIndex;
  // Zero while the keys move the cursor between fields, one while they go to the editor of the
  // field at cursorIndex.
  u8 fldMode;
  // Set only by the Esc key, so that is the only key PaintKey gets to draw as pressed.
  u8 fTouchDn;
  i32 touchX, touchY;
  // Index into key of the last key touched, or -1. A partial paint redraws just this key.
  i32 keyIndex;
  u32 lTic;
  u32 timeout;
  // The chart's state word from before the popup set its visible bit; put back when the chart
  // answers Esc with OS_REFUSE.
  u16 lastState;
  u32 typeValue;
  u32 cbCount;    // characters drawn so far by a text callback
  // Half-open range of character positions to invert: from 3 to 5 means the fourth and fifth
  // characters.
  u32 cbFrom, cbTo;
};
Popup S{};

// The root object's instance is cast without a type check, so the popup may only be opened over a
// chart. Callers must handle null, which means there is no root object.
GraphInstance* Graph() {
  ObjCtlBlock* root = OBJM_GetRootOCB();
  return root ? reinterpret_cast<GraphInstance*>(root->instance) : nullptr;
}

// Packs three little-endian words with the smallest unit first, the layout the field editor
// exchanges. 5 March 2024 becomes 05 00 03 00 E8 07. Store unpacks the same order, so the two must
// change together.
void DateBytes(const TrendDate& d, u8 out[6]) {
  LE_Put16(out, d.day);
  LE_Put16(out + 2, d.month);
  LE_Put16(out + 4, d.year);
}
void TimeBytes(const TrendTime& t, u8 out[6]) {
  LE_Put16(out, t.second);
  LE_Put16(out + 2, t.minute);
  LE_Put16(out + 4, t.hour);
}

// Reloads a field from what is in force: the type field from graphselected, the others from the
// chart's range. With reset non-zero the field is opened for editing. Without a chart the date and
// time fields are loaded from six zero bytes.
void ResetField(u32 i, int reset) {
  GraphInstance* g = Graph();
  FCB& f = S.fld[i];
  if (i == F_TYPE) {
    // The mask keeps the type in 0 to 3, as does the one applied when an edited type is accepted.
    f.editValue = graphselected & 3;
    ModGraphField(&f);
    f.editing = reset ? FE_CURSOR : FE_IDLE;
    return;
  }
  u8 b[6] = {};
  if (g) {
    if (i == F_SDATE) DateBytes(g->rangeStart, b);
    if (i == F_STIME) TimeBytes(g->rangeStartT, b);
    if (i == F_EDATE) DateBytes(g->rangeEnd, b);
    if (i == F_ETIME) TimeBytes(g->rangeEndT, b);
  }
  FLD_TimeUpdate(&f, b, reset);
}

// The inverse of DateBytes and TimeBytes: the first word is the day or second and the last the
// year or hour, hence the reversed order in the initialisers. Only the year keeps 16 bits. Without
// a chart the edit is dropped.
void Store(u32 i, const u8 b[6]) {
  GraphInstance* g = Graph();
  if (!g) return;
  const u16 a = LE_Get16(b), m = LE_Get16(b + 2), c = LE_Get16(b + 4);
  if (i == F_SDATE) g->rangeStart = TrendDate{c, static_cast<u8>(m), static_cast<u8>(a)};
  if (i == F_EDATE) g->rangeEnd = TrendDate{c, static_cast<u8>(m), static_cast<u8>(a)};
  if (i == F_STIME) g->rangeStartT = TrendTime{static_cast<u8>(c), static_cast<u8>(m), static_cast<u8>(a)};
  if (i == F_ETIME) g->rangeEndT = TrendTime{static_cast<u8>(c), static_cast<u8>(m), static_cast<u8>(a)};
}

// Turns a table entry into screen coordinates with exclusive right and bottom. With the popup at
// 100, 50, key 0 covers x 468 up to 543 and y 205 up to 280.
GDI_Rect KeyRect(u32 k) {
  return {static_cast<i16>(S.rect.left + key[k].x), static_cast<i16>(S.rect.top + key[k].y),
          static_cast<i16>(S.rect.left + key[k].x + key[k].w), static_cast<i16>(S.rect.top + key[k].y + key[k].h)};
}
// Right and bottom are outside, matching KeyRect and the field rectangles, so neighbours that
// share an edge would not both be hit.
bool In(const GDI_Rect& r, i32 x, i32 y) { return x >= r.left && x < r.right && y >= r.top && y < r.bottom; }

// Builds the text one byte into the buffer so that the byte in front of it can hold the line
// count: one plus the number of characters below 4, which act as line breaks. "Graph:\x01Type"
// gives 2. Text beyond 78 characters is cut.
void Text(GDI_DC* dc, const GDI_Rect& r, const char* s, i32 align) {
  char t[80];
  std::snprintf(t + 1, sizeof t - 1, "%s", s);
  t[0] = 1;
  for (const char* p = t + 1; *p; ++p) t[0] = static_cast<char>(t[0] + (static_cast<u8>(*p) < 4));
  GDI_RectByteTextOut(dc, align, &r, t + 1);
}

// The characters of the digit group under edit in a time field.
void GroupRange(const FCB& f, u32* from, u32* to) {
  // f.part counts letters of the format, not characters on screen, so the widths of the letters
  // before it are added up. A letter of width zero stands for itself and takes one place. With
  // widths 2, 0, 2 and part 2 the range is 3 to 5. A part beyond the format leaves an empty range,
  // and nothing is inverted.
  const char* fmt = FLD_TimeFormatString(&f);
  u32 at = 0;
  for (u32 i = 0; fmt[i]; ++i) {
    const u32 w = FLD_TimeLetterWidth(fmt[i]);
    const u32 n = w ? w : 1;
    if (i == f.part) {
      *from = at;
      *to = at + n;
      return;
    }
    at += n;
  }
  *from = *to = 0;
}

// Runs once per character drawn and finds its position by counting calls, so PaintField must zero
// cbCount before the text goes out. The position is tested before the count moves on.
void Invert(i32, DIB* dib, u32) {
  const bool in = S.cbCount >= S.cbFrom && S.cbCount < S.cbTo;
  dib->fgColor = static_cast<i16>(in ? kFieldBack : kFrame);
  dib->bgColor = static_cast<i16>(in ? kFrame : kFieldBack);
  ++S.cbCount;
}

void DrawArrow(GDI_DC* dc, const GDI_Rect& r, u8 code) {
  // The arrow is an open line through three points, kept a quarter of the key's size from the
  // edges. A 75 by 75 key at the origin gives a margin of 18, and its right arrow runs 18,18 to
  // 57,37 to 18,57.
  const i16 qx = static_cast<i16>((r.right - r.left) / 4), qy = static_cast<i16>((r.bottom - r.top) / 4);
  const i16 cx = static_cast<i16>((r.left + r.right) / 2), cy = static_cast<i16>((r.top + r.bottom) / 2);
  i16 p[6];
  switch (code) {
    case 30: p[0] = static_cast<i16>(r.left + qx), p[1] = static_cast<i16>(r.bottom - qy), p[2] = cx, p[3] = static_cast<i16>(r.top + qy), p[4] = static_cast<i16>(r.right - qx), p[5] = static_cast<i16>(r.bottom - qy); break;
    case 31: p[0] = static_cast<i16>(r.left + qx), p[1] = static_cast<i16>(r.top + qy), p[2] = cx, p[3] = static_cast<i16>(r.bottom - qy), p[4] = static_cast<i16>(r.right - qx), p[5] = static_cast<i16>(r.top + qy); break;
    case 28: p[0] = static_cast<i16>(r.right - qx), p[1] = static_cast<i16>(r.top + qy), p[2] = static_cast<i16>(r.left + qx), p[3] = cy, p[4] = static_cast<i16>(r.right - qx), p[5] = static_cast<i16>(r.bottom - qy); break;
    default: p[0] = static_cast<i16>(r.left + qx), p[1] = static_cast<i16>(r.top + qy), p[2] = static_cast<i16>(r.right - qx), p[3] = cy, p[4] = static_cast<i16>(r.left + qx), p[5] = static_cast<i16>(r.bottom - qy); break;
  }
  GDI_SetPen(dc, 1, 3, static_cast<i16>(kFrame));
  GDI_MoveTo(dc, p[0], p[1]);
  GDI_LineTo(dc, p[2], p[3]);
  GDI_LineTo(dc, p[4], p[5]);
}

}  // namespace

// The arrow symbols of the popup's keys.
void SymUp1(GDI_DC* dc, const GDI_Rect* r) { DrawArrow(dc, *r, 30); }
void SymDn1(GDI_DC* dc, const GDI_Rect* r) { DrawArrow(dc, *r, 31); }
void SymLf1(GDI_DC* dc, const GDI_Rect* r) { DrawArrow(dc, *r, 28); }
void SymRt1(GDI_DC* dc, const GDI_Rect* r) { DrawArrow(dc, *r, 29); }

// Text callbacks of the four date and time fields: the digit group under edit inverted.
void CallbackDate(i32 c, DIB* d, u32 a) { Invert(c, d, a); }
void CallbackTime(i32 c, DIB* d, u32 a) { Invert(c, d, a); }
void CallbackDate1(i32 c, DIB* d, u32 a) { Invert(c, d, a); }
void CallbackTime1(i32 c, DIB* d, u32 a) { Invert(c, d, a); }

namespace {

// The pressed look comes only from swapping the light and dark edges; the shading lies one pixel
// inside the outline so that it does not cover it.
void PaintKey(GDI_DC* dc, u32 k, bool pressed) {
  const GDI_Rect r = KeyRect(k);
  GDI_SetPen(dc, 1, 2, static_cast<i16>(kFrame));
  GDI_SetFillColor(dc, static_cast<i16>(kFieldBack));
  GDI_Rectangle(dc, r.left, r.top, r.right, r.bottom);
  const GDI_Rect in{static_cast<i16>(r.left + 1), static_cast<i16>(r.top + 1), static_cast<i16>(r.right - 1),
                    static_cast<i16>(r.bottom - 1)};
  UTIL_ShadeRect(dc, &in, pressed ? UTIL_DARK : UTIL_LIGHT, pressed ? UTIL_LIGHT : UTIL_DARK, 1);
  GDI_SetFillColor(dc, GDI_NOFILL);
  GDI_SetTextColor(dc, static_cast<i16>(kFrame));
  switch (key[k].code) {
    case 27:
    case 13: {
      const char* label = key[k].code == 27 ? "Esc" : "Enter";
      GDI_SelectFont(dc, label[0] == 'E' ? 3 : 4, nullptr, nullptr);
      Text(dc, r, label, 0x24);
      break;
    }
    case 30: SymUp1(dc, &r); break;
    case 31: SymDn1(dc, &r); break;
    case 28: SymLf1(dc, &r); break;
    default: SymRt1(dc, &r); break;
  }
  // Text leaves its alignment set in the device context, so it is put back for whatever is drawn
  // next.
  GDI_SetTextAlign(dc, 0);
}

// A field's text: selected, editing (group inverted) or plain.
void PaintField(GDI_DC* dc, u32 i) {
  const FCB& f = S.fld[i];
  const GDI_Rect& r = S.fieldRect[i];
  // A selected date or time field is inverted as a whole until it is opened; then it returns to
  // plain colours and the callback inverts just the group under edit. The type field has no
  // groups, so it changes colour as a whole in both cases.
  const bool selected = S.cursorIndex == i;
  const bool editing = selected && S.fldMode;
  u16 fg = kFrame, bg = kFieldBack;
  if (i == F_TYPE) {
    if (selected && !editing) fg = kFieldBack, bg = 0x07E0;
    else if (editing) fg = kFieldBack, bg = kFrame;
  } else if (selected && !editing) {
    fg = kFieldBack, bg = kFrame;
  }
  GDI_SetPen(dc, 1, 1, static_cast<i16>(kFrame));
  GDI_SetFillColor(dc, static_cast<i16>(bg));
  GDI_Rectangle(dc, r.left, r.top, r.right, r.bottom);
  GDI_SelectFont(dc, 2, nullptr, nullptr);
  GDI_SetTextColor(dc, static_cast<i16>(fg));
  GDI_SetFillColor(dc, static_cast<i16>(bg));
  // The type field must stay out of this branch: its index, 5, is past the end of kCb.
  if (editing && i != F_TYPE) {
    static constexpr GDI_TextCallBk kCb[5] = {nullptr, CallbackDate, CallbackTime, CallbackDate1, CallbackTime1};
    GroupRange(f, &S.cbFrom, &S.cbTo);
    S.cbCount = 0;
    GDI_SetTextCallBk(dc, kCb[i], i);
  }
  const GDI_Rect t{static_cast<i16>(r.left + 4), r.top, r.right, r.bottom};
  Text(dc, t, reinterpret_cast<const char*>(f.text), 0x21);
  // The callback would otherwise stay in the device context and recolour the labels and fields
  // drawn afterwards.
  GDI_SetTextCallBk(dc, nullptr, 0);
  GDI_SetTextAlign(dc, 0);
}

void PaintLabel(GDI_DC* dc, u32 i, const char* text) {
  // The label is highlighted only while the cursor is moving; once the field is open the highlight
  // is left to the field. The background is filled in both cases, which wipes an earlier
  // highlight.
  const bool inv = S.cursorIndex == i && !S.fldMode;
  const GDI_Rect& r = S.labelRect[i];
  GDI_SelectFont(dc, 2, nullptr, nullptr);
  if (inv) {
    GDI_SetPen(dc, 0, 1, -1);
    GDI_SetFillColor(dc, static_cast<i16>(kFrame));
    GDI_Rectangle(dc, r.left, r.top, r.right, r.bottom);
  } else {
    GDI_SetPen(dc, 0, 1, -1);
    GDI_SetFillColor(dc, static_cast<i16>(kFieldBack));
    GDI_Rectangle(dc, r.left, r.top, r.right, r.bottom);
  }
  GDI_SetFillColor(dc, GDI_NOFILL);
  GDI_SetTextColor(dc, static_cast<i16>(inv ? kFieldBack : kFrame));
  Text(dc, r, text, 0x21);
  GDI_SetTextAlign(dc, 0);
}

}  // namespace

u16 TRDPop_Create(const u8*, ObjInstance* instance) {
  GraphInstance* g = Graph();
  // Clears the leftovers of the previous popup. This has to come before the chart's state is saved
  // and the fields are set up, since both live in S.
  S = Popup{};
  if (g) {
    // Saved before the visible bit is set, otherwise restoring it later would not undo that
    // change.
    S.lastState = g->head.state;
    g->head.state |= OST_VISIBLE;
  }
  const i16 cx = static_cast<i16>(scr_wdt / 2), cy = static_cast<i16>(scr_hgt / 2);
  // Centred on the screen. On 800 by 600 this gives left 126, top 71, right 674 and bottom 529.
  S.rect = {static_cast<i16>(cx - kW / 2), static_cast<i16>(cy - kH / 2), static_cast<i16>(cx + kW / 2),
            static_cast<i16>(cy + kH / 2)};
  const bool grey = SYS_fGrayScale != 0;
  S.colours[0] = grey ? 13 : kFrame;
  S.colours[1] = grey ? 2 : kFieldBack;
  S.colours[2] = grey ? 1 : kFieldBack;
  if (instance) instance->state |= OST_VISIBLE;
  // The instance rectangle has inclusive corners while S.rect excludes its right and bottom, hence
  // the minus one.
  if (instance) instance->rect = {S.rect.left, S.rect.top, static_cast<i16>(S.rect.right - 1), static_cast<i16>(S.rect.bottom - 1)};
  // Two columns under their headings; rows 31.25 and 62.5 pixels down.
  const i32 headY = S.rect.top + 60;
  const i32 col[2] = {S.rect.left + 16, S.rect.left + kW / 2 + 25};
  for (u32 i = F_SDATE; i <= F_ETIME; ++i) {
    // Fields 1 and 2 fall in the first column, 3 and 4 in the second. Within a column the
    // remainder picks the row, 31 or 62 pixels down after truncation.
    const i32 c = col[(i - 1) / 2];
    const i32 y = headY + static_cast<i32>(31.25 * (1 + (i - 1) % 2));
    S.labelRect[i] = {static_cast<i16>(c), static_cast<i16>(y), static_cast<i16>(c + 64), static_cast<i16>(y + 26)};
    S.fieldRect[i] = {static_cast<i16>(c + 68), static_cast<i16>(y), static_cast<i16>(c + 210), static_cast<i16>(y + 26)};
  }
  {
    const i32 y = headY + static_cast<i32>(62.5 * 2);
    // The label is twice as high as the field beside it because its text has two lines.
    S.labelRect[F_TYPE] = {static_cast<i16>(col[0]), static_cast<i16>(y), static_cast<i16>(col[0] + 64),
                           static_cast<i16>(y + 52)};
    S.fieldRect[F_TYPE] = {static_cast<i16>(col[0] + 68), static_cast<i16>(y), static_cast<i16>(col[0] + 210),
                           static_cast<i16>(y + 26)};
  }
  for (u32 i = F_SDATE; i <= F_TYPE; ++i) {
    FCB& f = S.fld[i];
    f.kind = FK_TIME;
    // The text buffer must be attached before ResetField runs, as that call produces the text
    // which is then copied to saved.
    f.text = S.text[i];
    f.textCap = sizeof S.text[i];
    f.width = 12;
    f.format = (i == F_SDATE || i == F_EDATE) ? 0x60 : 0x02;
    ResetField(i, 0);
    std::snprintf(S.saved[i], sizeof S.saved[i], "%s", reinterpret_cast<const char*>(f.text));
  }
  S.fld[F_TYPE].editValue = 0;
  ModGraphField(&S.fld[F_TYPE]);
  S.cursorIndex = F_SDATE;
  S.fldMode = 0;
  S.keyIndex = -1;
  return 0;
}

void TRDPop_Paint(const u8*, ObjInstance* instance, u16 mode) {
  GDI_DC* dc = instance->dc;
  if (!dc) return;
  GDI_SetClipRect(dc, &S.rect, nullptr);
  GDI_SetGradient(dc, 0);
  // Bit 0 draws the fixed parts, bit 1 the labels and fields. A full paint draws all keys
  // released, so a key still marked as pressed is forgotten first.
  if (mode & 1) {
    S.fTouchDn = 0;
    S.keyIndex = -1;
    GDI_SetPen(dc, 1, 1, static_cast<i16>(S.colours[0]));
    GDI_SetFillColor(dc, static_cast<i16>(S.colours[1]));
    GDI_Rectangle(dc, S.rect.left, S.rect.top, S.rect.right, S.rect.bottom);
    UTIL_ShadeRect(dc, &S.rect, UTIL_LIGHT, UTIL_DARK, 1);
    const GDI_Rect title{static_cast<i16>(S.rect.left + 6), static_cast<i16>(S.rect.top + 6),
                         static_cast<i16>(S.rect.right - 6), static_cast<i16>(S.rect.top + 44)};
    GDI_SetPen(dc, 0, 1, -1);
    GDI_SetFillColor(dc, 0x003F);
    GDI_RoundRect(dc, title.left, title.top, title.right, title.bottom, 16, 16);
    GDI_SelectFont(dc, 32, nullptr, nullptr);
    GDI_SetFillColor(dc, GDI_NOFILL);
    GDI_SetTextColor(dc, static_cast<i16>(UTIL_LIGHT));
    Text(dc, title, "Historic Trends", 0x24);
    GDI_SelectFont(dc, 2, nullptr, nullptr);
    GDI_SetTextColor(dc, static_cast<i16>(kFrame));
    const i16 hy = static_cast<i16>(S.rect.top + 56);
    Text(dc, GDI_Rect{static_cast<i16>(S.rect.left + 16), hy, static_cast<i16>(S.rect.left + kW / 2), static_cast<i16>(hy + 30)},
         "Start Date and Time", 0x21);
    Text(dc, GDI_Rect{static_cast<i16>(S.rect.left + kW / 2 + 25), hy, static_cast<i16>(S.rect.right - 8), static_cast<i16>(hy + 30)},
         "End Date and Time", 0x21);
    for (u32 k = 0; k < 6; ++k) PaintKey(dc, k, false);
  }
  if (!(mode & 2)) return;
  if (S.keyIndex >= 0) PaintKey(dc, static_cast<u32>(S.keyIndex), S.fTouchDn != 0);
  PaintLabel(dc, F_SDATE, "Date:");
  PaintLabel(dc, F_STIME, "Hour:");
  PaintLabel(dc, F_EDATE, "Date:");
  PaintLabel(dc, F_ETIME, "Hour:");
  PaintLabel(dc, F_TYPE, "Graph:\x01Type");
  for (u32 i = F_SDATE; i <= F_TYPE; ++i) PaintField(dc, i);
}

u16 TRDPop_Signal(const u8*, ObjInstance*, u16 msg, u32 arg) {
  const i32 x = Cls_ArgX(arg), y = Cls_ArgY(arg);
  ObjCtlBlock* root = OBJM_GetRootOCB();
  if (msg == OM_TOUCH) {
    // While a field is open the cursor must not move, because the edit is applied to the field at
    // cursorIndex. Touches on fields are therefore ignored until Enter or Esc ends the edit.
    if (!S.fldMode)
      for (u32 i = F_SDATE; i <= F_TYPE; ++i)
        if (In(S.fieldRect[i], x, y)) {
          S.cursorIndex = i;
          TCH_Beep(3);
          return OS_REPAINT;
        }
    for (u32 k = 0; k < 6; ++k) {
      if (!In(KeyRect(k), x, y)) continue;
      const u8 code = key[k].code;
      S.keyIndex = static_cast<i32>(k);
      if (S.fldMode) {
        TCH_Beep(3);
        const u32 i = S.cursorIndex;
        FCB& f = S.fld[i];
        u32 r;
        u8 b[6] = {};
        if (i == F_TYPE) r = FLD_GrafEdit(&f, &S.typeValue, code);
        else r = FLD_TimeEdit(&f, b, code);
        // The order matters: the new value is stored first and ResetField then rebuilds the text
        // from it. The other way round the field would show the old range.
        if (r == FED_ENTER) {
          S.fldMode = 0;
          if (i == F_TYPE) graphselected = S.typeValue & 3;
          else Store(i, b);
          ResetField(i, 0);
          return OS_REPAINT;
        }
        if (r == FED_ESCAPE) {
          // Only the text needs restoring, since nothing has been stored; the editor's own state
          // is reloaded by ResetField when the field is opened again.
          std::snprintf(reinterpret_cast<char*>(f.text), sizeof S.text[i], "%s", S.saved[i]);
          S.fldMode = 0;
          return OS_REPAINT;
        }
        return r == FED_CHANGED ? OS_REPAINT : 0;
      }
      switch (code) {
        case 30:
          TCH_Beep(3);
          // The cursor stops at the first and last field instead of wrapping round.
          if (S.cursorIndex > F_SDATE) --S.cursorIndex;
          return OS_REPAINT;
        case 31:
          TCH_Beep(3);
          if (S.cursorIndex < F_TYPE) ++S.cursorIndex;
          return OS_REPAINT;
        case 13:
          TCH_Beep(3);
          // Loads the current value and opens the field. The copy for Esc is taken afterwards, so
          // it holds the value in force and not an older text.
          ResetField(S.cursorIndex, 1);
          std::snprintf(S.saved[S.cursorIndex], sizeof S.saved[0], "%s",
                        reinterpret_cast<const char*>(S.fld[S.cursorIndex].text));
          S.fldMode = 1;
          return OS_REPAINT;
        case 27: {
          S.fTouchDn = 1;
          S.touchX = x;
          S.touchY = y;
          S.lTic = sysTic;
          S.timeout = 100;
          TCH_Beep(3);
          if (!root) return OS_REFUSE;
          // The chart decides whether the popup closes: it receives Esc as a key and its answer is
          // passed on unchanged. Its saved state is put back only when the answer contains
          // OS_REFUSE.
          const u16 r = root->Signal(root->record, root->instance, OM_KEY, 27);
          if ((r & OS_REFUSE)) {
            if (GraphInstance* g = Graph()) g->head.state = S.lastState;
          }
          return r;
        }
        default: TCH_Beep(3); return 0;
      }
    }
    return 0;
  }
  // A release on exactly the point of the Esc touch ends the pressed look at once. Any other
  // release, or an update, ends it only after the timeout.
  if (msg == OM_RELEASE && S.fTouchDn && x == S.touchX && y == S.touchY) {
    S.fTouchDn = 0;
    return OS_REPAINT;
  }
  if (msg == OM_RELEASE || msg == OM_UPDATE) {
    if (S.fTouchDn && static_cast<u32>(sysTic - S.lTic) >= S.timeout) S.fTouchDn = 0;
    // The chart lies under the popup and gets its updates from here, so it keeps being served
    // while covered. Its answer is not used.
    if (root) root->Signal(root->record, root->instance, OM_UPDATE, 0);
  }
  return 0;
}

// Nothing to release: the state is static and TRDPop_Create clears it for the next popup.
void TRDPop_Destroy(const u8*, ObjInstance*) {}
