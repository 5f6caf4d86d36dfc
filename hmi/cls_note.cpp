// NOTE: the notepad. The operator draws with a finger in its area; a toolbar
// offers "Save", "Delete" and four pen colours. "Save" keeps one picture of the
// area for the whole system, drawn again when a notepad opens; a register says
// whether a saved note exists.
#include <algorithm>
#include <array>
#include <cstring>

#include "graphics/util.h"
#include "graphics/vdr.h"
#include "hmi/classes.h"
#include "hmi/cls_widget.h"
#include "hmi/keys.h"
#include "platform/syslink.h"
#include "platform/touch.h"

namespace {

// Byte offsets into the object's record; F_NO_TOOLBAR is a bit of its flags.
constexpr u32 NT_BACK = 18, NT_FRAME = 20, NT_REG = 36, NT_REG_LEN = 38;
constexpr u32 F_NO_TOOLBAR = 0x10;

// A pen button's horizontal place and colour. left is the larger number because both are distances
// measured leftwards.
struct PenButton {
  i32 left, right;  // from the object's right edge
  u16 colour;
};
// Each button is 50 pixels wide with 6 between neighbours; the first starts 10 to the left of
// "Delete". The colours must differ, since the chosen pen is recognised by its colour.
constexpr std::array<PenButton, 4> kPens = {{{280, 230, 0x0000}, {336, 286, 0xF800}, {392, 342, 0x07E0}, {448, 398, 0x003F}}};

// State of one open notepad. NOTE_Signal sets request flags such as stroke, clear, restore and the
// repaint ones; NOTE_Paint carries them out and resets them. head must stay first because the
// methods cast from ObjInstance*.
struct NoteInstance {
  ObjInstance head;  // rect: the object
  GDI_Rect area;     // the drawing area
  GDI_Rect toolbar;
  RCB* status;
  GDI_Rect save, del;
  GDI_Rect pens[4];
  u16 pen;
  i16 endX, endY, startX, startY;
  // ended asks the next update to copy the area with Hold; held says that such a copy exists.
  // first is set until the first forced update.
  u8 value, saveHeld, delHeld, saveRepaint, delRepaint, restore, paletteRepaint, stroke, hasToolbar, capturing,
      clear, ended, held, first;
};
static_assert(sizeof(NoteInstance) <= OBJ_INST_DEFAULT);

// The saved note: one picture of a drawing area for the whole system.
DIB g_saved{};
alignas(4) std::array<u8, VDR_MAX_W * VDR_MAX_H * 2> g_savedPixels;
// Drawing areas kept at their screen position to repaint them after the page
// was drawn over.
alignas(4) std::array<u16, VDR_MAX_W * VDR_MAX_H> g_held;

// The drawing area clipped to the screen: x, y, width, height.
bool AreaOnScreen(const GDI_Rect& a, i32* x, i32* y, i32* w, i32* h) {
  *x = std::max<i32>(a.left, 0);
  *y = std::max<i32>(a.top, 0);
  *w = std::min<i32>(a.right + 1, std::min<i32>(scr_wdt, VDR_MAX_W)) - *x;
  *h = std::min<i32>(a.bottom + 1, std::min<i32>(scr_hgt, VDR_MAX_H)) - *y;
  // An area wholly off the screen gives a width or height of zero or less, and the callers then do
  // nothing.
  return *w > 0 && *h > 0;
}

// The drawing area from the screen into the kept copy.
void Hold(NoteInstance* in) {
  i32 x, y, w, h;
  if (!AreaOnScreen(in->area, &x, &y, &w, &h)) return;
  DIB d{};
  VDR_CreateDIB(in->head.dc, static_cast<i16>(x), static_cast<i16>(y), static_cast<i16>(w), static_cast<i16>(h), &d);
  // The rows are packed d.width apart in the capture but VDR_MAX_W apart in g_held. An area at x
  // 10, y 20 starts at index 20 * VDR_MAX_W + 10. Notepads that do not overlap can therefore share
  // the buffer.
  const u16* px = reinterpret_cast<const u16*>(d.data);
  for (i32 r = 0; r < d.height; ++r)
    std::memcpy(&g_held[static_cast<size_t>(y + r) * VDR_MAX_W + x], px + static_cast<size_t>(r) * d.width, d.width * 2u);
  in->held = 1;
}

void Unhold(NoteInstance* in) {
  i32 x, y, w, h;
  if (!AreaOnScreen(in->area, &x, &y, &w, &h)) return;
  DIB d{};
  // Describes the whole buffer as one screen-sized picture, so that source and destination use the
  // same x and y.
  d.width = VDR_MAX_W;
  d.height = VDR_MAX_H;
  d.bytesPerRow = VDR_MAX_W * 2;
  d.bpp = 16;
  d.bgColor = -1;
  d.data = reinterpret_cast<const u8*>(g_held.data());
  GDI_WriteDIB(in->head.dc, static_cast<i16>(x), static_cast<i16>(y), static_cast<i16>(w), static_cast<i16>(h), &d,
               static_cast<i16>(x), static_cast<i16>(y));
}

// Keeps the drawing area as the saved note: only the area's pixels are copied.
void Save(NoteInstance* in) {
  i32 x, y, w, h;
  if (!AreaOnScreen(in->area, &x, &y, &w, &h)) return;
  DIB d{};
  VDR_CreateDIB(in->head.dc, static_cast<i16>(x), static_cast<i16>(y), static_cast<i16>(w), static_cast<i16>(h), &d);
  // The copy is limited to the buffer, whatever length the capture reports.
  const u32 bytes = std::min<u32>(d.dataLen, static_cast<u32>(g_savedPixels.size()));
  std::memcpy(g_savedPixels.data(), d.data, bytes);
  // Takes over the capture's header, then points it at the global pixels, so the note does not
  // depend on the capture's memory. A non-null data pointer is what marks a note as saved.
  g_saved = d;
  g_saved.data = g_savedPixels.data();
}

// Gives back the touch capture taken at the start of the stroke. The pixels are not copied here;
// ended leaves that to the next OM_UPDATE.
void EndCapture(NoteInstance* in) {
  in->ended = 1;
  in->capturing = 0;
  TCH_Ctrl(0, 0);
}

void Button(const u8* rec, GDI_DC* dc, const GDI_Rect& inclusive, const char* text, bool pressed) {
  const GDI_Rect r = Cls_DrawRect(inclusive);
  GDI_SetPen(dc, 1, 1, 0);
  GDI_SetFillColor(dc, static_cast<i16>(UTIL_SILVER));
  if (Obj_HasGradient(rec)) {
    GDI_SetEndColor(dc, static_cast<i16>(UTIL_DARK));
    GDI_SetGradient(dc, 1);
    UTIL_GradButton(dc, 0, 0, &r, 0);
    // The gradient is a setting of dc, so it is switched off again before anything else is drawn.
    GDI_SetGradient(dc, 0);
  } else {
    UTIL_Button(dc, &r, pressed ? 1 : 0);
  }
  GDI_SelectFont(dc, 2, nullptr, nullptr);
  Cls_DrawText(dc, text, 0, 36, r);
}

void Palette(NoteInstance* in) {
  // A grey-scale screen has no pen buttons. NOTE_Signal ignores them there too, and the pen keeps
  // its first colour, 0.
  if (SYS_fGrayScale) return;
  GDI_DC* dc = in->head.dc;
  for (size_t i = 0; i < kPens.size(); ++i) {
    const GDI_Rect r = Cls_DrawRect(in->pens[i]);
    GDI_SetPen(dc, 1, 1, 0);
    GDI_SetFillColor(dc, static_cast<i16>(kPens[i].colour));
    // The button of the current pen is drawn pressed.
    UTIL_Button(dc, &r, in->pen == kPens[i].colour ? 1 : 0);
  }
}

}  // namespace

u16 NOTE_Create(const u8* rec, ObjInstance* inst) {
  auto* in = reinterpret_cast<NoteInstance*>(inst);
  const u32 len = Cls_RecLength(rec);
  const GDI_Rect obj = Obj_Rect(rec);
  in->head.rect = obj;
  // Leaves one pixel around the area for the frame.
  in->area = Wgt_Inset(obj, 1);
  in->hasToolbar = (Obj_Flags(rec) & F_NO_TOOLBAR) ? 0 : 1;
  if (in->hasToolbar) {
    const i32 bottom = in->area.bottom;
    i32 top = obj.top;
    // A tall notepad gives its lowest 50 rows to the toolbar: an area ending at 199 is cut to end
    // at 149, and the buttons span 149 to 189. At a height of 62 or less the area stays whole and
    // the buttons lie on top of it.
    if (Wgt_H(in->area) > 62) {
      top = bottom - 50;
      in->area.bottom = static_cast<i16>(top);
    }
    in->toolbar = {in->area.left, static_cast<i16>(top), in->area.right, static_cast<i16>(bottom)};
    const i32 R = obj.right;
    auto button = [&](i32 left, i32 right) {
      return GDI_Rect{static_cast<i16>(R - left), static_cast<i16>(top), static_cast<i16>(R - right),
                      static_cast<i16>(bottom - 10)};
    };
    in->save = button(110, 10);
    in->del = button(220, 120);
    for (size_t i = 0; i < kPens.size(); ++i) in->pens[i] = button(kPens[i].left, kPens[i].right);
  }
  in->pen = 0;
  in->value = in->saveHeld = in->delHeld = in->saveRepaint = in->delRepaint = in->restore = in->paletteRepaint = 0;
  in->stroke = in->capturing = in->clear = in->ended = in->held = 0;
  // Lets the first forced update bring back the saved note.
  in->first = 1;
  if (Obj_Flags(rec) & OF_VISIBLE) in->head.state |= OST_VISIBLE;
  in->status = nullptr;
  if (const u16 ref = Cls_Rec16(rec, len, NT_REG)) in->status = SYS_LinkReg(ref, Cls_Rec8(rec, len, NT_REG_LEN));
  return sizeof(NoteInstance);
}

// Mode bit 0 draws the whole object, bit 1 carries out the pending requests. The requests run in a
// fixed order: buttons, clear, restore, stroke.
void NOTE_Paint(const u8* rec, ObjInstance* inst, u16 mode) {
  auto* in = reinterpret_cast<NoteInstance*>(inst);
  GDI_DC* dc = in->head.dc;
  const u32 len = Cls_RecLength(rec);
  const u16 back = Cls_Rec16(rec, len, NT_BACK);
  const GDI_Rect obj = Obj_Rect(rec);
  if (mode & 1) {
    const GDI_Rect o = Cls_DrawRect(obj);
    GDI_SetPen(dc, (Obj_Flags(rec) & OF_BORDER) ? 1 : 0, 1, static_cast<i16>(Cls_Rec16(rec, len, NT_FRAME)));
    GDI_SetFillColor(dc, static_cast<i16>(back));
    GDI_Rectangle(dc, o.left, o.top, o.right, o.bottom);
    // After the background, which would wipe it, and before the buttons, which may lie over the
    // area.
    if (in->held) Unhold(in);
    if (in->hasToolbar) {
      Button(rec, dc, in->save, "Save", false);
      Button(rec, dc, in->del, "Delete", false);
      Palette(in);
    }
  }
  if (!(mode & 2)) return;
  if (in->hasToolbar && (in->paletteRepaint || in->saveRepaint || in->delRepaint)) {
    GDI_Rect saved{};
    const GDI_Rect clip = Cls_DrawRect(obj);
    GDI_SetClipRect(dc, &clip, &saved);
    if (in->paletteRepaint) Palette(in);
    if (in->saveRepaint) Button(rec, dc, in->save, "Save", in->saveHeld);
    if (in->delRepaint) Button(rec, dc, in->del, "Delete", in->delHeld);
    in->paletteRepaint = in->saveRepaint = in->delRepaint = 0;
    GDI_SetClipRect(dc, &saved, nullptr);
  }
  const GDI_Rect a = Cls_DrawRect(in->area);
  // Clearing comes before restore and stroke so that it cannot wipe what they draw in the same
  // pass.
  if (in->clear) {
    in->clear = 0;
    GDI_SetPen(dc, 0, 1, -1);
    GDI_SetFillColor(dc, static_cast<i16>(back));
    GDI_Rectangle(dc, a.left, a.top, a.right, a.bottom);
  }
  if (in->restore) {
    in->restore = 0;
    // Tested again because the note may have been deleted between the request and this paint.
    if (g_saved.data) {
      GDI_Rect saved{};
      GDI_SetClipRect(dc, &a, &saved);
      GDI_WriteDIB(dc, a.left, a.top, static_cast<i16>(a.right - a.left), static_cast<i16>(a.bottom - a.top), &g_saved, 0, 0);
      GDI_SetClipRect(dc, &saved, nullptr);
      // The restored picture is new content on the screen, so the next update must copy it for
      // later page redraws.
      in->ended = 1;
    }
  }
  if (in->stroke) {
    in->stroke = 0;
    GDI_Rect saved{};
    // A segment may run under a button or past the edge; the clip keeps it inside the area.
    GDI_SetClipRect(dc, &a, &saved);
    GDI_SetPen(dc, 1, 1, static_cast<i16>(in->pen));
    GDI_MoveTo(dc, in->startX, in->startY);
    GDI_LineTo(dc, in->endX, in->endY);
    // Sets the end point itself, so a segment without length still leaves a dot.
    if (Cls_PtIn(in->area, in->endX, in->endY)) GDI_SetPixel(dc, in->endX, in->endY, static_cast<i16>(in->pen));
    GDI_SetClipRect(dc, &saved, nullptr);
    // The next segment goes on from here.
    in->startX = in->endX;
    in->startY = in->endY;
  }
}

// Handles touch, release and update. Drawing is left to NOTE_Paint through the flags and
// OS_REPAINT, but saving reads the screen at once.
u16 NOTE_Signal(const u8* rec, ObjInstance* inst, u16 msg, u32 arg) {
  auto* in = reinterpret_cast<NoteInstance*>(inst);
  const i16 x = Cls_ArgX(arg), y = Cls_ArgY(arg);
  if (msg == OM_TOUCH) {
    if (!Cls_TouchGranted(rec)) return OS_DENIED | OS_REFUSE;
    const bool inside = Cls_PtIn(in->area, x, y);
    // A short notepad's buttons lie over its drawing area: there only they are the toolbar.
    bool onButton = in->hasToolbar && (Cls_PtIn(in->save, x, y) || Cls_PtIn(in->del, x, y));
    if (in->hasToolbar && !SYS_fGrayScale)
      for (const GDI_Rect& p : in->pens) onButton = onButton || Cls_PtIn(p, x, y);
    // Buttons win over the drawing area. The rest of the toolbar counts only where it does not
    // overlap the area.
    if (onButton || (in->hasToolbar && Cls_PtIn(in->toolbar, x, y) && !inside)) {
      // A stroke that runs into the toolbar ends, and the focus it took goes.
      const u16 leave = in->capturing ? OS_REFUSE : 0;
      if (in->capturing) EndCapture(in);
      if (Cls_PtIn(in->save, x, y)) {
        in->saveHeld = in->saveRepaint = 1;
        Save(in);
        // The status register gets 1 when a note is saved and 0 when it is deleted.
        in->value = 1;
        SYS_WriteReg(in->status, &in->value, 1);
        TCH_Beep(3);
        return OS_REPAINT | leave;
      }
      if (Cls_PtIn(in->del, x, y)) {
        in->delHeld = in->delRepaint = 1;
        // Three things must go together: the pixels on the screen, the held copy, which would
        // return at the next full paint, and the saved note shared by the whole system.
        in->clear = 1;
        in->held = 0;
        g_saved.data = nullptr;
        in->value = 0;
        SYS_WriteReg(in->status, &in->value, 1);
        TCH_Beep(3);
        return OS_REPAINT | leave;
      }
      if (!SYS_fGrayScale)
        for (size_t i = 0; i < kPens.size(); ++i)
          if (Cls_PtIn(in->pens[i], x, y)) {
            in->pen = kPens[i].colour;
            in->paletteRepaint = 1;
            TCH_Beep(3);
            return OS_REPAINT | leave;
          }
      // A touch between the buttons changes nothing, but it does end a running stroke.
      return leave;
    }
    // The first touch only sets the start point and asks for the focus; drawing begins with the
    // next one.
    if (!in->capturing) {
      if (!inside) return 0;
      in->capturing = 1;
      TCH_Ctrl(1, 0);
      in->startX = in->endX = x;
      in->startY = in->endY = y;
      return OS_WANTFOCUS;
    }
    if (inside) {
      // Only the end point moves here. If several touches arrive before a paint, they become one
      // straight segment from the last drawn point.
      in->stroke = 1;
      in->endX = x;
      in->endY = y;
      return OS_REPAINT;
    }
    // A finger that leaves the area ends the stroke, and the outside point is not joined to it.
    EndCapture(in);
    return OS_REFUSE;
  }
  if (msg == OM_RELEASE) {
    if (!UserGotAccess(static_cast<u8>(Obj_AccessLevel(rec)))) return OS_REFUSE;
    // A button stays pressed until the release, which draws it raised again. The action itself was
    // done on touch.
    if (in->saveHeld) {
      in->saveHeld = 0;
      in->saveRepaint = 1;
      return OS_REPAINT;
    }
    if (in->delHeld) {
      in->delHeld = 0;
      in->delRepaint = 1;
      return OS_REPAINT;
    }
    if (in->capturing) {
      EndCapture(in);
      return OS_REFUSE;
    }
    return 0;
  }
  if (msg != OM_UPDATE) return 0;
  // first is cleared even when there is nothing to restore, so a note saved later does not appear
  // in a notepad that is already open.
  if (in->first && arg) {
    in->first = 0;
    if (g_saved.data && in->hasToolbar) {
      in->restore = 1;
      return OS_REPAINT;
    }
  }
  // Runs after the stroke or restore has ended, and copies the finished pixels from the screen.
  if (in->ended) {
    in->ended = 0;
    Hold(in);
  }
  return 0;
}

void NOTE_Destroy(const u8*, ObjInstance* inst) {
  auto* in = reinterpret_cast<NoteInstance*>(inst);
  // The touch capture outlives the instance, so a notepad closed in the middle of a stroke must
  // give it back. EndCapture would also set ended, which no later update would handle. The saved
  // note is kept.
  if (in->capturing) {
    in->capturing = 0;
    TCH_Ctrl(0, 0);
    KEY_FlushTouch();
  }
}

// Forgets the saved note (tests start without one).
void NOTE_ForgetSaved() { g_saved = DIB{}; }
