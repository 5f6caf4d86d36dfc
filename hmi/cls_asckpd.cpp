// The alphanumeric keyboard: a morph over a text field, a text menu item or the
// login panel's boxes. It shows a one-line window of the text, 54 keys, and
// hands each key to the requesting object's editor; a touch in the window
// places the cursor.
#include <algorithm>
#include <cstring>

#include "graphics/util.h"
#include "hmi/classes.h"
#include "hmi/keypad_common.h"
#include "hmi/keys.h"
#include "platform/touch.h"

namespace {

// Touches and paints meet in one static state, g. ASCKPD_Signal looks up the touched key in a
// constant table, records it in g and forwards its code to the requester; ASCKPD_Paint then shows
// the key pressed or released and rebuilds the window from the requester's text. A touch in the
// window is measured against the copy left by that paint, so the window must have been painted
// before it can place a cursor. Shift advances partly in the signal and partly in the paint, which
// makes their order matter.
constexpr u8 KEY_CAPS = 253, KEY_SHIFT = 254, KEY_UNSHIFT = 255;
constexpr u8 FK_LOGIN_NAME = 16, FK_LOGIN_PASS = 17;

// Positions are relative to the keyboard's top left corner, and the height is kH throughout. The
// value is what gets forwarded, whichever label is showing.
struct AKey {
  i16 x, y, w;
  u8 value;
  const char* label;    // null: symbol
  const char* shifted;  // null: same as label
};

constexpr i16 kH = 55;
// Built once: 54 keys.
struct Layout {
  AKey k[54];
};
// A key's index is its identity elsewhere: 0 is backspace, 1 to 20 are punctuation and digits, 21
// to 47 the letter rows with Caps at 40, and 49 is Shift. Drawing and repainting rely on these
// numbers, so keys cannot be reordered here alone.
constexpr Layout MakeLayout() {
  Layout l{};
  l.k[0] = {560, 51, 55, 8, nullptr, nullptr};
  constexpr const char* r1[10] = {"-", "=", "[", "]", "\\", ";", "'", ",", ".", "/"};
  constexpr const char* r1s[10] = {"_", "+", "{", "}", "|", ":", "\"", "<", ">", "?"};
  constexpr const char* r2[10] = {"1", "2", "3", "4", "5", "6", "7", "8", "9", "0"};
  constexpr const char* r2s[10] = {"!", "@", "#", "$", "%", "^", "&", "*", "(", ")"};
  constexpr const char* r3[10] = {"q", "w", "e", "r", "t", "y", "u", "i", "o", "p"};
  constexpr const char* r3s[10] = {"Q", "W", "E", "R", "T", "Y", "U", "I", "O", "P"};
  constexpr const char* r4[9] = {"a", "s", "d", "f", "g", "h", "j", "k", "l"};
  constexpr const char* r4s[9] = {"A", "S", "D", "F", "G", "H", "J", "K", "L"};
  constexpr const char* r5[7] = {"z", "x", "c", "v", "b", "n", "m"};
  constexpr const char* r5s[7] = {"Z", "X", "C", "V", "B", "N", "M"};
  for (int i = 0; i < 10; ++i) {
    // Columns step by 59, a 55 pixel key and a 4 pixel gap: the third key starts at 28 + 2 * 59 =
    // 146.
    l.k[1 + i] = {static_cast<i16>(28 + 59 * i), 120, 55, static_cast<u8>(r1[i][0]), r1[i], r1s[i]};
    l.k[11 + i] = {static_cast<i16>(28 + 59 * i), 179, 55, static_cast<u8>(r2[i][0]), r2[i], r2s[i]};
    // Letters carry the capital's code although the plain label is small: the q key sends 81. The
    // two rows above send their unshifted character.
    l.k[21 + i] = {static_cast<i16>(28 + 59 * i), 238, 55, static_cast<u8>(r3s[i][0]), r3[i], r3s[i]};
  }
  for (int i = 0; i < 9; ++i)
    l.k[31 + i] = {static_cast<i16>(55 + 59 * i), 297, 55, static_cast<u8>(r4s[i][0]), r4[i], r4s[i]};
  l.k[40] = {28, 356, 55, KEY_CAPS, nullptr, nullptr};
  for (int i = 0; i < 7; ++i)
    l.k[41 + i] = {static_cast<i16>(87 + 59 * i), 356, 55, static_cast<u8>(r5s[i][0]), r5[i], r5s[i]};
  l.k[48] = {500, 356, 82, 27, "Esc", nullptr};
  l.k[49] = {28, 415, 114, KEY_SHIFT, "Shift", nullptr};
  l.k[50] = {146, 415, 55, 28, nullptr, nullptr};
  l.k[51] = {205, 415, 232, 32, "Space", nullptr};
  l.k[52] = {441, 415, 55, 29, nullptr, nullptr};
  l.k[53] = {500, 415, 114, 13, "Enter", nullptr};
  return l;
}
constexpr Layout kLayout = MakeLayout();

// One keyboard at a time.
struct AsckpdState {
  GDI_Rect rect;
  u16 keyText, keyFace, spare;
  u16 savedState;
  u8 shift;         // 0 off, 1 pressed, 2 armed
  // A key code, or 0xFF00 plus a text index when the touch fell in the window.
  u32 lastValue;
  char shown[256];  // the visible text (bounded: at most 255 characters)
  GDI_Rect display; // touch area of the window
  u8 touched;
  u32 pressPos;
  // Index into the layout, or -1 for none; a touch in the window also gives -1.
  int lastKey;
  u16 repeatTick, repeatDelay;
  u8 caps;
  i16 first, last;  // visible window, -1 empty
} g;

GDI_Rect KeyRect(int k) {
  const AKey& d = kLayout.k[k];
  return {static_cast<i16>(g.rect.left + d.x), static_cast<i16>(g.rect.top + d.y),
          static_cast<i16>(g.rect.left + d.x + d.w), static_cast<i16>(g.rect.top + d.y + kH)};
}

u8 KindOf(const EditInstance* e) { return e ? e->fcb.kind : 0; }

// The inequality works as an exclusive or: with Caps or Shift alone the q key shows Q, with both
// it shows q again. Caps does not count for keys 1 to 20, so 1 becomes ! through Shift alone.
bool ShowsShifted(int k) {
  const bool capsApplies = g.caps && !(k >= 1 && k <= 20);
  return (g.shift != 0) != capsApplies;
}

void DrawKey(GDI_DC* dc, int k, bool sunken) {
  const AKey& d = kLayout.k[k];
  const GDI_Rect r = KeyRect(k);
  // Caps and Shift show that they are on by swapping ink and face.
  const bool inverted = (k == 40 && g.caps) || (k == 49 && g.shift);
  const u16 ink = inverted ? g.keyFace : g.keyText;
  const u16 face = inverted ? g.keyText : g.keyFace;
  GDI_SetPen(dc, 2, 1, static_cast<i16>(ink));
  GDI_SetFillColor(dc, static_cast<i16>(face));
  GDI_Rectangle(dc, static_cast<i16>(r.left + 2), static_cast<i16>(r.top + 2), static_cast<i16>(r.right - 1),
                static_cast<i16>(r.bottom - 1));
  if (sunken)
    UTIL_ShadeRect(dc, &r, UTIL_DARK, UTIL_LIGHT, 1);
  else
    UTIL_ShadeRect(dc, &r, UTIL_LIGHT, UTIL_DARK, 1);
  const i16 x = r.left, y = r.top, w = static_cast<i16>(d.w - 1), h = kH - 1;
  if (d.label) {
    const char* label = (d.shifted && ShowsShifted(k)) ? d.shifted : d.label;
    GDI_SelectFont(dc, 4, nullptr, nullptr);
    i32 th = 0;
    GDI_ByteTextExtent(dc, label, nullptr, &th);
    GDI_SetTextColor(dc, static_cast<i16>(ink));
    GDI_SetFillColor(dc, GDI_NOFILL);
    GDI_SetTextAlign(dc, 2);
    GDI_ByteTextOut(dc, static_cast<i16>(r.left - 1 + d.w / 2), static_cast<i16>(r.top + (kH - th) / 2), label);
    GDI_SetTextAlign(dc, 0);
    return;
  }
  GDI_SetPen(dc, 1, 3, static_cast<i16>(ink));
  switch (d.value) {
    case 8:
      GDI_MoveTo(dc, static_cast<i16>(x + w - w / 4), static_cast<i16>(y + h / 2));
      GDI_LineTo(dc, static_cast<i16>(x + w / 4), static_cast<i16>(y + h / 2));
      GDI_LineTo(dc, static_cast<i16>(x + w / 2), static_cast<i16>(y + h / 4));
      GDI_MoveTo(dc, static_cast<i16>(x + w / 4), static_cast<i16>(y + h / 2));
      GDI_LineTo(dc, static_cast<i16>(x + w / 2), static_cast<i16>(y + h - h / 4));
      break;
    case KEY_CAPS:
      GDI_SetFillColor(dc, GDI_NOFILL);
      GDI_Ellipse(dc, static_cast<i16>(x + w / 4 + 2), static_cast<i16>(y + h / 4), static_cast<i16>(x + w - w / 4 - 2),
                  static_cast<i16>(y + h - h / 4));
      // This is the key's own face colour in either state, so the rectangle covers the lower half
      // of the ellipse and leaves an arch above a box.
      GDI_SetFillColor(dc, static_cast<i16>(g.caps ? g.keyText : g.keyFace));
      GDI_Rectangle(dc, static_cast<i16>(x + w / 4), static_cast<i16>(y + h / 2), static_cast<i16>(x + w - w / 4),
                    static_cast<i16>(y + h - h / 4));
      break;
    case 28: Kpd_Arrow(dc, x, y, w, h, 2); break;
    case 29: Kpd_Arrow(dc, x, y, w, h, 3); break;
    default: break;
  }
}

void RedrawRange(GDI_DC* dc, int from, int to) {
  for (int k = from; k <= to; ++k) DrawKey(dc, k, g.touched && k == g.lastKey);
}

// Drops any press, Shift and Caps before drawing, because DrawKey reads those flags for its
// colours and labels.
void PaintWhole(GDI_DC* dc, const EditInstance* e) {
  g.lastKey = -1;
  g.touched = 0;
  g.pressPos = 0;
  g.shift = 0;
  g.caps = 0;
  const GDI_Rect& b = g.rect;
  const GDI_Rect bar = Kpd_DrawFrame(dc, b);
  Kpd_DrawTitle(dc, bar, e ? e->kpTitle : nullptr, KindOf(e) == FK_TEXT ? "ASCII Data" : nullptr);
  for (int k = 0; k < 54; ++k) DrawKey(dc, k, false);
}

i32 Width(GDI_DC* dc, const char* s, i32 n) {
  i32 w = 0;
  GDI_GetTextnWidth(dc, s, &w, n);
  return w;
}

// Moves the window so that the cursor (0-based position `cur`) stays visible and
// the text from `first` fits `usable` pixels.
void FitWindow(GDI_DC* dc, const char* text, i32 len, i32 cur, i32 usable) {
  if (len == 0) {
    g.first = g.last = -1;
    return;
  }
  // Starting from the previous first character keeps the view still until the cursor leaves it.
  i32 first = std::clamp<i32>(g.first < 0 ? 0 : g.first, 0, len - 1);
  if (cur < first) first = cur;
  // Room behind the text for the cursor when it stands after the last character.
  const i32 extra = cur >= len ? Width(dc, " ", 1) : 0;
  // Characters are dropped on the left until the cursor fits, then the rest of the width is filled
  // on the right. With 10 pixel characters, 100 usable pixels, 20 characters and first at 0, a
  // cursor at 14 gives the window 5 to 14; a cursor at 20 also reserves a space and gives 11 to
  // 19. A single character too wide for the window is still kept.
  const i32 lastWanted = std::min(len - 1, std::max(cur, first));
  while (first < lastWanted && Width(dc, text + first, lastWanted - first + 1) + extra > usable) ++first;
  i32 last = first;
  while (last + 1 < len && Width(dc, text + first, last + 2 - first) <= usable) ++last;
  g.first = static_cast<i16>(first);
  g.last = static_cast<i16>(last);
}

void PaintDisplay(GDI_DC* dc, EditInstance* e) {
  if (g.lastKey >= 0) DrawKey(dc, g.lastKey, g.touched != 0);
  if (g.shift == 1) {
    // Shift is armed here, after the touch set it to 1. The release handler tests for 2, so
    // without this paint it would not send KEY_UNSHIFT.
    g.shift = 2;
    RedrawRange(dc, 1, 47);
    DrawKey(dc, 49, false);
  } else if (g.shift == 2 && !g.touched && g.lastValue != KEY_SHIFT) {
    // Shift lasts for one key: once another key has been released, the labels go back. Releasing
    // Shift itself leaves it armed, as lastValue is then still KEY_SHIFT.
    g.shift = 0;
    RedrawRange(dc, 1, 47);
    DrawKey(dc, 49, false);
  }
  // Caps changes the letter labels and the Caps key's own colours, all within 21 to 47.
  if (g.lastValue == KEY_CAPS) RedrawRange(dc, 21, 47);
  if (!e) return;
  const u8 width = e->fcb.width;
  GDI_SelectFont(dc, width <= 12 ? 4 : width <= 20 ? 3 : 2, nullptr, nullptr);
  const GDI_Rect box{static_cast<i16>(g.rect.left + 25), static_cast<i16>(g.rect.top + 50),
                     static_cast<i16>(g.rect.right - 84), static_cast<i16>(g.rect.top + 115)};
  GDI_SetPen(dc, 0, 1, -1);
  GDI_SetFillColor(dc, static_cast<i16>(UTIL_SILVER));
  GDI_Rectangle(dc, box.left, box.top, box.right, box.bottom);
  UTIL_ShadeRect(dc, &box, UTIL_DARK, UTIL_LIGHT, 1);
  i32 th = 0;
  GDI_ByteTextExtent(dc, "X", nullptr, &th);
  const i16 x = static_cast<i16>(box.left + 2);
  const i16 y = static_cast<i16>(box.top + (box.bottom - box.top - th) / 2);
  const i32 usable = box.right - box.left - 2;
  // The left edge is where the text starts, because CharAt measures a touch from there.
  g.display = {x, y, static_cast<i16>(box.right - 2), box.bottom};

  // The text, bounded to the display copy's 255 characters.
  const char* src = e->kpText ? reinterpret_cast<const char*>(e->kpText) : "";
  char text[256];
  const i32 len = static_cast<i32>(strnlen(src, sizeof text - 1));
  std::memcpy(text, src, static_cast<size_t>(len));
  text[len] = 0;
  // Masking comes before any measuring, so the window, the cursor and the later touch lookup all
  // work with the width of the stars.
  if (KindOf(e) == FK_LOGIN_PASS) std::memset(text, '*', static_cast<size_t>(len));

  const u8 state = e->fcb.editing;
  // The cursor is the insertion point: characters before it.
  const i32 cur = std::clamp<i32>(e->fcb.cursor, 0, len);
  if (state == FE_OPENED) {
    // A freshly opened field forgets the old window and shows the end of its text, highlighted as
    // a whole below.
    g.first = -1;
    FitWindow(dc, text, len, len - 1 < 0 ? 0 : len - 1, usable);
  } else {
    FitWindow(dc, text, len, cur, usable);
  }
  i32 n = g.first < 0 ? 0 : g.last - g.first + 1;
  // A password shows at most 11 stars.
  if (KindOf(e) == FK_LOGIN_PASS) n = std::min<i32>(n, 11);
  std::memset(g.shown, 0, sizeof g.shown);
  if (n > 0) std::memcpy(g.shown, text + g.first, static_cast<size_t>(n));
  GDI_SetTextAlign(dc, 0);
  if (state == FE_OPENED) {
    Kpd_HighlightText(dc, x, y, g.shown, 0, 0, UTIL_SILVER, 0);
  } else if (state == FE_TYPING || state == FE_CURSOR) {
    // Turns the text position into a position in the window; an empty window counts as starting at
    // 0.
    const i32 at = cur - std::max<i32>(g.first, 0);
    const i32 run = state == FE_TYPING ? 1 : std::max<i32>(1, e->hlLength);
    if (at >= n) {
      // Cursor after the last character: a highlighted space behind the text.
      Kpd_HighlightText(dc, x, y, g.shown, 0, 0, 0, UTIL_SILVER);
      GDI_SetTextColor(dc, static_cast<i16>(UTIL_SILVER));
      GDI_SetFillColor(dc, 0);
      GDI_ByteTextOut(dc, static_cast<i16>(x + Width(dc, g.shown, n)), y, " ");
    } else {
      Kpd_HighlightText(dc, x, y, g.shown, at, run, 0, UTIL_SILVER);
    }
  } else {
    Kpd_HighlightText(dc, x, y, g.shown, 0, 0, 0, UTIL_SILVER);
  }
}

// Index in the visible text of the character under x.
i32 CharAt(GDI_DC* dc, i16 px) {
  const i32 n = static_cast<i32>(std::strlen(g.shown));
  if (n == 0) return 0;
  const i32 total = std::max<i32>(1, Width(dc, g.shown, n));
  const i32 dx = px - g.display.left;
  // A proportional guess, corrected by measured widths since characters may differ in width. With
  // eight 10 pixel characters and dx = 34 the guess is 34 * 8 / 80 = 3, and it stands because 30
  // <= 34 < 40. A touch beyond the text yields the last character.
  i32 i = std::clamp<i32>(dx * n / total, 0, n - 1);
  while (i > 0 && Width(dc, g.shown, i) > dx) --i;
  while (i + 1 < n && Width(dc, g.shown, i + 1) <= dx) ++i;
  return i;
}

}  // namespace

// Nonzero from the touch on Shift until the display paint after the next key's release; the login
// boxes never set it.
u8 ASCKPD_SftDetect() { return g.shift; }

u16 ASCKPD_Create(const u8*, ObjInstance* instance) {
  g.rect = Kpd_Place(instance->dc, 640, 480);
  instance->rect = g.rect;
  instance->state |= OST_VISIBLE;
  EditInstance* e = Kpd_Requester();
  ObjInstance* head = e ? &e->head : instance;
  // Taken before the requester is made visible, and handed to Kpd_Forward with every key.
  g.savedState = head->state;
  head->state |= OST_VISIBLE;
  if (SYS_fGrayScale) {
    g.keyText = 13, g.keyFace = 2, g.spare = 1;
  } else {
    g.keyText = 0, g.keyFace = UTIL_SILVER, g.spare = 0;
  }
  g.lastKey = -1;
  g.touched = 0;
  g.shift = 0;
  g.caps = 0;
  g.lastValue = 0;
  g.first = g.last = -1;
  // An empty copy makes the touch handler ignore the window until the first display paint.
  std::memset(g.shown, 0, sizeof g.shown);
  return 0;
}

void ASCKPD_Paint(const u8*, ObjInstance* instance, u16 mode) {
  GDI_DC* dc = instance->dc;
  EditInstance* e = Kpd_Requester();
  if (mode & 1) PaintWhole(dc, e);
  if (mode & 2) PaintDisplay(dc, e);
}

u16 ASCKPD_Signal(const u8*, ObjInstance* instance, u16 message, u32 argument) {
  EditInstance* e = Kpd_Requester();
  switch (message) {
    case OM_TOUCH: {
      const i16 x = Cls_ArgX(argument), y = Cls_ArgY(argument);
      u32 value = 0;
      int hit = -1;
      for (int k = 0; k < 54; ++k) {
        if (Cls_PtIn(KeyRect(k), x, y)) {
          hit = k;
          value = kLayout.k[k].value;
          break;
        }
      }
      if (hit < 0) {
        // Without shown text there is no character to place the cursor on.
        if (g.shown[0] == 0 || !Cls_PtIn(g.display, x, y)) return 0;
        GDI_DC* dc = instance->dc;
        const u8 width = e ? e->fcb.width : 0;
        // Must be the same choice of font as in PaintDisplay, or CharAt would measure widths that
        // are not on the screen.
        GDI_SelectFont(dc, width <= 12 ? 4 : width <= 20 ? 3 : 2, nullptr, nullptr);
        // The high byte marks a text position, which no key code can have, as those fit in 8 bits.
        // With first at 5 and the fourth visible character touched, the value is 0xFF08.
        value = 0xFF00u | static_cast<u32>((std::max<i16>(g.first, 0) + CharAt(dc, x)) & 0xFF);
      }
      g.lastKey = hit;
      g.lastValue = value;
      g.pressPos = argument;
      g.touched = 1;
      g.repeatTick = static_cast<u16>(sysTic);
      g.repeatDelay = 100;
      // A touch in the window forwards nothing; the cursor moves on release.
      if ((value & 0xFF00) == 0xFF00) return 0;
      TCH_Beep(3);
      const u8 kind = KindOf(e);
      if (value == KEY_CAPS) g.caps ^= 1;
      // For the login boxes the code is still forwarded, but the keyboard's own Shift state and
      // labels stay as they are.
      if (value == KEY_SHIFT && kind != FK_LOGIN_NAME && kind != FK_LOGIN_PASS && g.shift < 2) ++g.shift;
      return Kpd_Forward(static_cast<u16>(value), g.savedState);
    }
    case OM_RELEASE: {
      // A release counts when it carries the same argument as the touch; otherwise the key stays
      // held.
      if (!g.touched || argument != g.pressPos) return 0;
      g.touched = 0;
      u16 r = OS_REPAINT;
      if (g.shift < 2) {
        if ((g.lastValue & 0xFF00) == 0xFF00 && e) {
          // The cursor goes behind the touched character: 0xFF08 gives 9. The text copy ends at
          // 255 characters, so the largest index is 254 and the sum still fits a byte.
          e->fcb.cursor = static_cast<u8>((g.lastValue & 0xFF) + 1);
          if (e->fcb.editing == FE_OPENED) e->fcb.editing = FE_CURSOR;
        }
      } else if (g.lastValue != KEY_SHIFT) {
        // Tells the editor that the armed Shift is used up; the repaint requested here resets the
        // keyboard's side.
        r |= Kpd_Forward(KEY_UNSHIFT, g.savedState);
      }
      if (e) e->fcb.keyState[1] = 0;
      return r;
    }
    case OM_UPDATE:
      if (g.touched && g.lastKey >= 0 && (g.lastValue & 0xFF00) != 0xFF00) {
        const u16 now = static_cast<u16>(sysTic);
        // The first repeat waits 100 ticks, later ones 10. The 16-bit difference survives a wrap
        // of the counter: from 65530 to 5 it is 11.
        if (static_cast<u16>(now - g.repeatTick) >= g.repeatDelay) {
          g.repeatDelay = 10;
          g.repeatTick = now;
          // Set for repeats and cleared on release, so the first forward of a press goes out
          // without it. A repeat does not toggle Caps again, since that happens in the touch case.
          if (e) e->fcb.keyState[1] = 254;
          return Kpd_Forward(static_cast<u16>(g.lastValue), g.savedState);
        }
      }
      return 0;
    case OM_KEY:
      if (!PressKeyON) return 0;
      // The key press is consumed even if its code is dropped below. Enter, Esc and the two arrows
      // pass, with the same codes as the keys on the screen.
      PressKeyON = 0;
      if (argument != 13 && argument != 27 && argument != 28 && argument != 29) return 0;
      TCH_Beep(3);
      return Kpd_Forward(static_cast<u16>(argument), g.savedState);
    default:
      return 0;
  }
}

void ASCKPD_Destroy(const u8*, ObjInstance*) {}
