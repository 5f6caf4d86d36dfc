// The numeric keypad: a morph over a data field or menu item that shows the
// value being edited and 18 keys, and hands each key to the field's editor.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "graphics/util.h"
#include "hmi/classes.h"
#include "hmi/keypad_common.h"
#include "hmi/keys.h"
#include "platform/fpga.h"
#include "platform/touch.h"

namespace {

// One key of the pad. Position is relative to the pad's top left corner, code is what gets
// forwarded to the editor, and a null small or label text is simply not drawn.
struct KeyDef {
  i16 x, y, w, h;
  u8 code;
  const char* small;
  const char* label;
  i8 arrow;  // -1 none, else Kpd_Arrow direction
};

// The index in this table is the key number used by Bit, kMask and lastKey, so reordering entries
// means changing the masks too. A digit key sends 16 plus its digit: "7" sends 23 and "0" sends
// 16.
constexpr KeyDef kKeys[18] = {
    {25, 115, 75, 75, 17, "_QZ", "1", -1},  {106, 115, 75, 75, 18, "ABC", "2", -1},
    {187, 115, 75, 75, 19, "DEF", "3", -1}, {25, 196, 75, 75, 20, "GHI", "4", -1},
    {106, 196, 75, 75, 21, "JKL", "5", -1}, {187, 196, 75, 75, 22, "MNO", "6", -1},
    {25, 277, 75, 75, 23, "PRS", "7", -1},  {106, 277, 75, 75, 24, "TUV", "8", -1},
    {187, 277, 75, 75, 25, "WXY", "9", -1}, {25, 358, 75, 75, 14, nullptr, "+/-", -1},
    {106, 358, 75, 75, 16, nullptr, "0", -1}, {187, 358, 75, 75, 15, nullptr, ".", -1},
    {368, 155, 75, 75, 30, nullptr, nullptr, 0}, {287, 196, 75, 75, 28, nullptr, nullptr, 2},
    {449, 196, 75, 75, 29, nullptr, nullptr, 3}, {368, 236, 75, 75, 31, nullptr, nullptr, 1},
    {287, 358, 75, 75, 27, nullptr, "Esc", -1}, {368, 358, 156, 75, 13, nullptr, "Enter", -1},
};

// Key 0 sits in the top bit, so key 9 is 1 << 22 and key 17 is 1 << 14, the lowest bit set in
// kAll.
constexpr u32 Bit(int key) { return 1u << (31 - key); }
constexpr u32 kAll = 0xFFFFC000u;  // keys 0-17
constexpr u32 kDigits2to9 = Bit(1) | Bit(2) | Bit(3) | Bit(4) | Bit(5) | Bit(6) | Bit(7) | Bit(8);
// Key numbers are not digit values: "1" is key 0 and "0" is key 10, hence the two extra bits.
constexpr u32 kDigits = kDigits2to9 | Bit(0) | Bit(10);
constexpr u32 kSign = Bit(9), kPoint = Bit(11);
constexpr u32 kUp = Bit(12), kLeft = Bit(13), kRight = Bit(14), kDown = Bit(15);
constexpr u32 kArrows = kUp | kLeft | kRight | kDown;

// Enabled keys by field kind 0-15.
constexpr u32 kMask[16] = {
    kAll & ~(kDigits2to9 | kSign | kPoint),                     // 0 binary
    kAll & ~(kSign | kPoint),                                   // 1
    kAll & ~kPoint,                                             // 2
    kAll & ~(kSign | kPoint),                                   // 3
    kAll & ~kArrows,                                            // 4
    kAll & ~kArrows,                                            // 5
    kAll & ~(kUp | kDown),                                      // 6 text
    kAll & ~(kDigits | kSign | kPoint | kLeft | kRight),        // 7 text table
    kAll & ~(kSign | kPoint | kArrows),                         // 8 password
    kAll & ~(kDigits | kSign | kPoint),                         // 9 time/date
    kAll & ~kSign,                                              // 10 IP
    kAll & ~(kSign | kPoint),                                   // 11 timer
    kAll, kAll, kAll,                                           // 12-14
    kAll & ~kArrows,                                            // 15
};

// Kinds 12-14 have no title of their own and give null.
const char* KindTitle(u8 kind) {
  switch (kind) {
    case 0: case 1: case 2: case 3: case 4: case 5: case 15: return "Numeric Data";
    case 6: return "ASCII Data";
    case 7: return "Text Table Data";
    case 8: return "Password Data";
    case 9: return "Time/Date Data";
    case 10: return "IP Address";
    case 11: return "Timer Data";
    default: return nullptr;
  }
}

// One keypad at a time.
struct KpadState {
  GDI_Rect rect;
  u16 keyText, keyFace, spare;
  // Set by PaintWhole and read by the touch handling, so what can be pressed matches what was last
  // drawn in full.
  u32 mask;
  u8 touched;
  // Packed position of the press; a release must bring the same value to end it.
  u32 pressPos;
  // Key drawn last as pressed or released, or -1. It outlives the release so that the next display
  // paint can draw the key raised again.
  int lastKey;
  // Tick of the last press or repeat, and the ticks to wait before the next one. Only the low 16
  // bits of sysTic are kept.
  u16 repeatTick, repeatDelay;
  u16 savedState;
  u32 stepFrt;
  u8 secondsLeft;
} g;

// Without a requester the kind is 12, which enables all 18 keys and has no title. The mask with 15
// keeps the result a valid index into kMask.
u8 KindOf(const EditInstance* e) { return e ? static_cast<u8>(e->fcb.kind & 15) : 12; }

// Turns a key's pad-relative position into screen coordinates. Drawing and touch testing both use
// it, so they cannot drift apart.
GDI_Rect KeyRect(int k) {
  const KeyDef& d = kKeys[k];
  return {static_cast<i16>(g.rect.left + d.x), static_cast<i16>(g.rect.top + d.y),
          static_cast<i16>(g.rect.left + d.x + d.w), static_cast<i16>(g.rect.top + d.y + d.h)};
}

// Draws one key from its table entry. A disabled key is flat, thinly outlined and dark; an enabled
// one gets a bevel whose light and dark sides swap when it is sunken.
void DrawKey(GDI_DC* dc, int k, bool disabled, bool sunken) {
  const KeyDef& d = kKeys[k];
  GDI_Rect r = KeyRect(k);
  u16 ink = g.keyText;
  if (disabled) {
    GDI_DeflateRect(&r, 1, 1);
    GDI_SetPen(dc, 1, 1, static_cast<i16>(UTIL_DARK));
    ink = UTIL_DARK;
    GDI_SetFillColor(dc, static_cast<i16>(g.keyFace));
    GDI_Rectangle(dc, r.left, r.top, r.right, r.bottom);
  } else {
    GDI_SetPen(dc, 2, 1, static_cast<i16>(g.keyText));
    GDI_SetFillColor(dc, static_cast<i16>(g.keyFace));
    GDI_Rectangle(dc, r.left, r.top, r.right, r.bottom);
    if (sunken)
      UTIL_ShadeRect(dc, &r, UTIL_DARK, UTIL_LIGHT, 1);
    else
      UTIL_ShadeRect(dc, &r, UTIL_LIGHT, UTIL_DARK, 1);
  }
  GDI_SetTextColor(dc, static_cast<i16>(ink));
  GDI_SetFillColor(dc, GDI_NOFILL);
  const i16 cx = static_cast<i16>(r.left + d.w / 2 - 1);
  GDI_Rect labelBox = r;
  if (d.small) {
    GDI_SelectFont(dc, 2, nullptr, nullptr);
    GDI_SetTextAlign(dc, 2);
    i32 h = 0;
    GDI_ByteTextOut(dc, cx, static_cast<i16>(r.top + 6), d.small);
    GDI_ByteTextExtent(dc, d.small, nullptr, &h);
    // The large label is centred in the space left below the small letters, not in the whole key.
    labelBox.top = static_cast<i16>(r.top + 6 + h);
  }
  if (d.label) {
    // "Esc" and "Enter" are picked out by their first letter and get font 3; the one-figure labels
    // and "+/-" get font 4.
    GDI_SelectFont(dc, d.label[0] == 'E' ? 3 : 4, nullptr, nullptr);
    i32 h = 0;
    GDI_ByteTextExtent(dc, d.label, nullptr, &h);
    GDI_SetTextAlign(dc, 2);
    GDI_ByteTextOut(dc, cx, static_cast<i16>(labelBox.top + (labelBox.bottom - labelBox.top - h) / 2), d.label);
  }
  GDI_SetTextAlign(dc, 0);
  if (d.arrow >= 0) {
    GDI_SetPen(dc, 1, 3, static_cast<i16>(ink));
    Kpd_Arrow(dc, r.left, r.top, static_cast<i16>(d.w - 1), static_cast<i16>(d.h - 1), d.arrow);
  }
}

bool Enabled(int k) { return (g.mask & Bit(k)) != 0; }

// Draws frame, title and all keys raised, and fixes the key mask for the field's kind. It also
// drops any held key, so a full repaint stops a running repeat.
void PaintWhole(GDI_DC* dc, const EditInstance* e) {
  const u8 kind = KindOf(e);
  g.mask = kMask[kind];
  g.lastKey = -1;
  g.touched = 0;
  g.pressPos = 0;
  const GDI_Rect& b = g.rect;
  const GDI_Rect bar = Kpd_DrawFrame(dc, b);
  Kpd_DrawTitle(dc, bar, e ? e->kpTitle : nullptr, KindTitle(kind));
  for (int k = 0; k < 18; ++k) DrawKey(dc, k, !Enabled(k), false);
}

// A value text of 16-bit characters (little-endian, as the field stores them),
// copied out so that it is read as aligned words and always ends.
struct Words {
  // The extra element holds the terminating zero when the text fills the whole buffer.
  u16 c[EDIT_TEXT_MAX / 2 + 1];
  i32 n;
};
// Stops at the first zero word or at the buffer limit, whichever comes first; a null text gives an
// empty one.
void LoadWords(const u8* text, Words* w) {
  w->n = 0;
  while (text && w->n < static_cast<i32>(EDIT_TEXT_MAX / 2) && LE_Get16(text + 2 * w->n)) {
    w->c[w->n] = LE_Get16(text + 2 * w->n);
    ++w->n;
  }
  w->c[w->n] = 0;
}

// The word form of Kpd_HighlightText: the text in ink on paper, then n characters
// from `from` reversed.
void HighlightWords(GDI_DC* dc, i16 x, i16 y, const Words& t, i32 from, i32 n, u16 ink, u16 paper) {
  GDI_SetTextColor(dc, static_cast<i16>(ink));
  GDI_SetFillColor(dc, static_cast<i16>(paper));
  GDI_WordTextOut(dc, x, y, t.c);
  // An empty or out-of-range selection leaves just the plain text drawn above.
  if (n <= 0 || from < 0 || from >= t.n) return;
  n = std::min(n, t.n - from);
  // The buffer serves twice: first for the text before the selection, whose width gives the x
  // offset, then for the selection itself. With "12345", from 2 and n 2, the width of "12" is
  // measured and "34" is drawn over the plain text at that offset.
  Words part{};
  std::copy(t.c, t.c + from, part.c);
  part.c[from] = 0;
  i32 before = 0;
  GDI_WordTextExtent(dc, part.c, &before, nullptr);
  std::copy(t.c + from, t.c + from + n, part.c);
  part.c[n] = 0;
  GDI_SetTextColor(dc, static_cast<i16>(paper));
  GDI_SetFillColor(dc, static_cast<i16>(ink));
  GDI_WordTextOut(dc, static_cast<i16>(x + before), y, part.c);
}

// Redraws the parts that change while editing: the last key, the value box and the countdown.
void PaintDisplay(GDI_DC* dc, const EditInstance* e) {
  // lastKey is set just for enabled keys, so disabled can be passed as false.
  if (g.lastKey >= 0) DrawKey(dc, g.lastKey, false, g.touched != 0);
  if (!e) return;
  const u8 kind = KindOf(e);
  if (kind == FK_ENUM && e->fcb.wide)
    GDI_SelectFont(dc, e->fcb.font, nullptr, nullptr);
  else
    GDI_SelectFont(dc, e->fcb.width < 14 ? 3 : 2, nullptr, nullptr);
  const GDI_Rect box{static_cast<i16>(g.rect.left + 25), static_cast<i16>(g.rect.top + 50),
                     static_cast<i16>(g.rect.right - 25), static_cast<i16>(g.rect.top + 100)};
  GDI_SetPen(dc, 0, 1, -1);
  GDI_SetFillColor(dc, static_cast<i16>(UTIL_SILVER));
  GDI_Rectangle(dc, box.left, box.top, box.right, box.bottom);
  UTIL_ShadeRect(dc, &box, UTIL_DARK, UTIL_LIGHT, 1);
  const char* text = e->kpText ? reinterpret_cast<const char*>(e->kpText) : "";
  // A text table of 16-bit characters gives its entries as words.
  const bool words = kind == FK_ENUM && e->fcb.wide;
  Words wide{};
  i32 tw = 0, th = 0;
  if (words) {
    LoadWords(e->kpText, &wide);
    GDI_WordTextExtent(dc, wide.c, &tw, &th);
  } else {
    GDI_ByteTextExtent(dc, text, &tw, &th);
  }
  // Text starts at the left, a text table entry is centred, and other kinds end 5 pixels from the
  // right edge.
  i16 x;
  if (kind == FK_TEXT)
    x = static_cast<i16>(box.left + 4);
  else if (kind == FK_ENUM)
    x = static_cast<i16>(box.left + (box.right - box.left - tw) / 2);
  else
    x = static_cast<i16>(box.right - 5 - tw);
  const i16 y = static_cast<i16>(box.top + (box.bottom - box.top - th) / 2);
  GDI_SetTextAlign(dc, 0);
  auto draw = [&](i32 from, i32 n, u16 ink, u16 paper) {
    if (words)
      HighlightWords(dc, x, y, wide, from, n, ink, paper);
    else
      Kpd_HighlightText(dc, x, y, text, from, n, ink, paper);
  };
  // A field that was just opened shows its whole value reversed, by swapping ink and paper with an
  // empty selection.
  if (e->fcb.editing == FE_OPENED) {
    draw(0, 0, UTIL_SILVER, 0);
  } else if (e->fcb.editing == FE_CURSOR || e->fcb.editing == FE_PARTS) {
    // The cursor counts from 1, so cursor 3 highlights from index 2; cursor 0 is treated as 1. At
    // least one character is highlighted even if hlLength is 0.
    const i32 from = std::max<i32>(0, e->fcb.cursor - 1);
    draw(from, std::max<i32>(1, e->hlLength), 0, UTIL_SILVER);
  } else {
    draw(0, 0, 0, UTIL_SILVER);
  }
  if (e->fcb.flags & 0x40) {
    char line[24];
    // Two digits keep the text at the same number of characters from 30 down to 00, and the filled
    // text background covers the previous value.
    std::snprintf(line, sizeof line, "Timeout:%02ds", g.secondsLeft);
    GDI_SelectFont(dc, 3, nullptr, nullptr);
    i32 w = 0;
    GDI_ByteTextExtent(dc, line, &w, nullptr);
    GDI_SetTextColor(dc, 0);
    GDI_SetFillColor(dc, static_cast<i16>(UTIL_SILVER));
    GDI_ByteTextOut(dc, static_cast<i16>(g.rect.right - 25 - w), static_cast<i16>(g.rect.top + 115), line);
  }
}

}  // namespace

u16 KPAD_Create(const u8*, ObjInstance* instance) {
  EditInstance* e = Kpd_Requester();
  ObjInstance* head = e ? &e->head : instance;
  // Taken before the visible flag is set, because this earlier state is handed to Kpd_Forward with
  // each key. Without a requester the pad's own state is saved instead.
  g.savedState = head->state;
  head->state |= OST_VISIBLE;
  // The size must hold the layout in kKeys: Enter reaches x 524 and the bottom row y 433.
  g.rect = Kpd_Place(instance->dc, 548, 458);
  instance->rect = g.rect;
  instance->state |= OST_VISIBLE;
  if (SYS_fGrayScale) {
    g.keyText = 13, g.keyFace = 2, g.spare = 1;
  } else {
    g.keyText = 0, g.keyFace = UTIL_SILVER, g.spare = 0;
  }
  g.lastKey = -1;
  g.touched = 0;
  g.stepFrt = FPGA_GetFrt();
  g.secondsLeft = 30;
  return 0;
}

void KPAD_Paint(const u8*, ObjInstance* instance, u16 mode) {
  GDI_DC* dc = instance->dc;
  const EditInstance* e = Kpd_Requester();
  // The whole pad goes first when both bits are set, since the display box is drawn on top of the
  // frame.
  if (mode & 1) PaintWhole(dc, e);
  if (mode & 2) PaintDisplay(dc, e);
}

// Handles touch, release, periodic update and hardware keys. Accepted keys leave through
// Kpd_Forward, whose result becomes the return value.
u16 KPAD_Signal(const u8*, ObjInstance*, u16 message, u32 argument) {
  const EditInstance* e = Kpd_Requester();
  switch (message) {
    case OM_TOUCH: {
      const i16 x = Cls_ArgX(argument), y = Cls_ArgY(argument);
      for (int k = 0; k < 18; ++k) {
        if (!Enabled(k) || !Cls_PtIn(KeyRect(k), x, y)) continue;
        g.lastKey = k;
        g.pressPos = argument;
        g.touched = 1;
        g.repeatTick = static_cast<u16>(sysTic);
        // The first repeat waits 100 ticks; OM_UPDATE then shortens the wait to 10.
        g.repeatDelay = 100;
        TCH_Beep(3);
        return Kpd_Forward(kKeys[k].code, g.savedState);
      }
      return 0;
    }
    case OM_RELEASE:
      if (g.touched && argument == g.pressPos) {
        g.touched = 0;
        return OS_REPAINT;
      }
      return 0;
    case OM_UPDATE: {
      if (e && (e->fcb.flags & 0x40) && FPGA_GetFrt() - g.stepFrt > 10000) {
        // The countdown shows 0 for a full step before code 27, the same as the Esc key, is sent.
        if (g.secondsLeft == 0) return Kpd_Forward(27, g.savedState);
        // A late pass takes one second off, not the seconds it missed.
        g.stepFrt = FPGA_GetFrt();
        --g.secondsLeft;
        return OS_REPAINT;
      }
      if (g.touched && g.lastKey >= 0) {
        const u16 now = static_cast<u16>(sysTic);
        // The cast makes the difference wrap with the 16-bit tick: from 65530 to 94 gives 100,
        // where plain int arithmetic would give a negative number.
        if (static_cast<u16>(now - g.repeatTick) >= g.repeatDelay) {
          g.repeatDelay = 10;
          g.repeatTick = now;
          // Text fields do not repeat; the tick is still advanced for them.
          if (KindOf(e) != FK_TEXT) {
            TCH_Beep(3);
            return Kpd_Forward(kKeys[g.lastKey].code, g.savedState);
          }
        }
      }
      return 0;
    }
    case OM_KEY:
      if (!PressKeyON) return 0;
      // Cleared before the code is checked, so a key the pad does not accept is consumed as well.
      PressKeyON = 0;
      // Lets through Enter (13), Esc (27) and the four arrows (28-31), the same codes the drawn
      // keys send.
      if (argument != 13 && argument != 27 && (argument < 28 || argument > 31)) return 0;
      TCH_Beep(3);
      return Kpd_Forward(static_cast<u16>(argument), g.savedState);
    default:
      return 0;
  }
}

// Nothing to release: the pad's state lives in the static g, which KPAD_Create and the next full
// paint set up again.
void KPAD_Destroy(const u8*, ObjInstance*) {}

// Enabled-key mask of a field kind (bit 31 - i enables key i).
u32 KPAD_KeyMask(u8 kind) { return kMask[kind & 15]; }
