// CF: the status button of one removable drive. Its colour tells whether the
// drive is usable, missing or faulty, or fuller than a set percentage; a touch
// or a rising trigger register opens the media directory over the same record,
// which then takes its start folder, title and permissions from it.
#include <algorithm>
#include <cctype>

#include "core/cfmgr.h"
#include "graphics/fonts.h"
#include "graphics/util.h"
#include "hmi/classes.h"
#include "hmi/cls_cf.h"
#include "hmi/cls_common.h"
#include "hmi/cls_widget.h"
#include "hmi/objm.h"
#include "platform/syslink.h"
#include "platform/touch.h"

namespace {

// Record fields.
enum : u32 {
  // Byte offsets into the record. The three fill words belong to states 0, 1 and 2; in a gradient
  // record they hold the offset of a descriptor instead of a colour.
  CF_FILL0 = 18, CF_FRAME = 20, CF_TITLE = 22, CF_TALIGN = 26, CF_TFONT = 27, CF_PATH = 32, CF_TRIG = 36,
  CF_TRIGBITS = 38, CF_FILL1 = 40, CF_FILL2 = 42, CF_THRESHOLD = 44,
};
// A_NOTRIGGER is a group of three bits, any of which turns the trigger off. One of them is A_TAB,
// so a button drawn as a tab has no trigger.
enum : u32 { A_VISIBLE = 0x0001, A_FLASH = 0x0002, A_FRAME = 0x0004, A_TOUCH = 0x0008, A_SYMBOL = 0x0010,
             A_TAB = 0x0200, A_TITLE = 0x0800, A_NOTRIGGER = 0x4300 };

struct CfInstance {
  ObjInstance head;
  // touch mirrors A_TOUCH, and flash holds the last sysFlash phase seen; in phase 1 CF_Paint
  // leaves out the symbol and title.
  u8 tabLeft, touch, flash;
  u8 state;        // 0 ready, 1 not usable, 2 over the threshold; 3 before the first look
  u8 painted;      // state painted
  // Last value read from the trigger register, against which CF_Signal detects a change.
  u8 trigSeen;
  GDI_Rect frame, title, symbol;
  u16 lastLook;
  RCB* trig;
  RCB* ctl;
  u32 attrs;       // attribute bits after the control register
};
static_assert(sizeof(CfInstance) <= OBJ_INST_DEFAULT);

CfInstance* In(ObjInstance* inst) { return reinterpret_cast<CfInstance*>(inst); }
u16 Rec16(const u8* rec, u32 at) { return Cls_Rec16(rec, Cls_RecLength(rec), at); }
u8 Rec8(const u8* rec, u32 at) { return Cls_Rec8(rec, Cls_RecLength(rec), at); }

// The fill of a state: plain, or a gradient descriptor's start colour with its
// type and end colour (bit 15 of the class word).
struct Fill {
  u16 colour, end;
  u8 type;
  bool gradient;
};
Fill FillOf(const u8* rec, u8 state) {
  // State 3 has no field of its own, so the button is plain UTIL_LIGHT until the drive has been
  // looked at.
  const u32 at = state == 0 ? u32{CF_FILL0} : state == 1 ? u32{CF_FILL1} : state == 2 ? u32{CF_FILL2} : 0u;
  if (!at) return {UTIL_LIGHT, UTIL_LIGHT, 0, false};
  const u16 v = Rec16(rec, at);
  if (!Obj_HasGradient(rec)) return {v, v, 0, false};
  // Descriptor words: type, -, lead-in, lead-out, end colour, start colour.
  return {Rec16(rec, v + 10u), Rec16(rec, v + 8u), static_cast<u8>(Rec16(rec, v)), true};
}

void FillBody(GDI_DC* dc, const Fill& f, const GDI_Rect& r) {
  GDI_SetPen(dc, 0, 1, -1);
  GDI_SetFillColor(dc, static_cast<i16>(f.colour));
  if (f.gradient) {
    GDI_SetEndColor(dc, static_cast<i16>(f.end));
    GDI_SetGradient(dc, f.type);
    GDI_GradientRect(dc, 0, 0, r.left, r.top, r.right, r.bottom);
    // The gradient setting stays in the device context, so it is reset here to keep later fills
    // plain.
    GDI_SetGradient(dc, 0);
  } else {
    GDI_Rectangle(dc, r.left, r.top, r.right, r.bottom);
  }
}

// A drive symbol: a cylinder of height h in the symbol square.
void DrawDrive(GDI_DC* dc, const GDI_Rect& s, u16 ink) {
  const i16 h = static_cast<i16>(s.bottom - s.top + 1);
  // Below a height of 4 the quarter used for the curves would be zero.
  if (h < 4 || s.right <= s.left) return;
  GDI_SetPen(dc, 1, 1, static_cast<i16>(ink));
  GDI_SetFillColor(dc, GDI_NOFILL);
  // The bottom ellipse, of which only the lowest quarter of the symbol shows.
  GDI_Rect saved{};
  const GDI_Rect low{s.left, static_cast<i16>(s.bottom - h / 4), static_cast<i16>(s.right + 1), static_cast<i16>(s.bottom + 1)};
  GDI_SetClipRect(dc, &low, &saved);
  GDI_Ellipse(dc, s.left, static_cast<i16>(s.bottom - h / 2), static_cast<i16>(s.right + 1), static_cast<i16>(s.bottom + 1));
  GDI_SetClipRect(dc, &saved, nullptr);
  // The sides join the two ellipses at mid-height. For a symbol from 0 to 39, h is 40: the top
  // ellipse spans 0 to 20, the bottom one 19 to 40, and the sides run from 29 up to 9.
  const i16 y0 = static_cast<i16>(s.bottom - h / 4), y1 = static_cast<i16>(s.bottom - 3 * h / 4);
  GDI_MoveTo(dc, s.left, y0);
  GDI_LineTo(dc, s.left, y1);
  GDI_MoveTo(dc, s.right, y0);
  GDI_LineTo(dc, s.right, y1);
  GDI_Ellipse(dc, s.left, s.top, static_cast<i16>(s.right + 1), static_cast<i16>(s.top + h / 2));
}

// Drive of the record's path text: its first letter, in any case.
u32 DriveOf(const u8* rec) {
  const void* text = Cls_ProgramText(Obj_U32(rec, CF_PATH));
  if (!text) return 0;
  const u32 c = PGM_UnicodePresent ? LE_Get16(static_cast<const u8*>(text)) : *static_cast<const u8*>(text);
  // The mask keeps the argument in the range toupper accepts. "B" gives drive 1 and "Z" drive 2;
  // any other letter, like a missing text, gives drive 0.
  const int letter = std::toupper(static_cast<int>(c & 0xFF));
  return letter == 'B' ? 1 : letter == 'Z' ? 2 : 0;
}

// Both callers return this result at once, so the button's instance is not used again after the
// change of class.
u16 OpenBrowser() {
  OBJM_MorfObj(CLS_CFD, nullptr);
  TCH_Beep(3);
  return OS_MORPH | OS_REPAINT;
}

}  // namespace

u8 CF_DriveState(const u8* rec, u32 freeKb, u32 totalKb, i32 status) {
  // The status is tested first, so a faulty drive is reported as such whatever its sizes are.
  if (status != 0) return 1;
  // Without this, a total of 0 would give a limit of 0, and 0 KB free would count as over the
  // threshold.
  if (totalKb == 0) return 0;
  const u8 threshold = Rec8(rec, CF_THRESHOLD);
  // The threshold is the used percentage, turned into the free space that must remain. With 1000
  // KB and a threshold of 80 the limit is 200: 200 KB free gives state 2, 201 KB gives state 0.
  const double limit = static_cast<double>(totalKb) * (100.0 - threshold) / 100.0;
  return freeKb <= static_cast<u64>(limit) ? 2 : 0;
}

u16 CF_Create(const u8* rec, ObjInstance* inst) {
  CfInstance* in = In(inst);
  GDI_DC* dc = inst->dc;
  const u32 attrs = Obj_Flags(rec);
  in->attrs = attrs;
  GDI_Rect r = Obj_Rect(rec);
  in->tabLeft = 0;
  if (attrs & A_TAB) {
    const i32 width = dc ? dc->extent.right - dc->extent.left + 1 : (scr_wdt ? scr_wdt : 800);
    r = Wgt_TabFace(r, width, &in->tabLeft);
  }
  in->frame = r;
  in->title = {static_cast<i16>(r.left + 4), static_cast<i16>(r.top + 4), static_cast<i16>(r.right - 5),
               static_cast<i16>(r.bottom - 5)};
  GDI_Rect rest = r;
  u8 side = WGT_NONE;
  // Title and symbol share the face only when both are wanted; otherwise the title keeps the inset
  // frame and the symbol gets the whole face.
  if ((attrs & (A_TITLE | A_SYMBOL)) == (A_TITLE | A_SYMBOL) && dc) {
    side = Wgt_PlaceTitle(dc, Cls_ProgramText(Obj_U32(rec, CF_TITLE)), Rec8(rec, CF_TFONT), Rec8(rec, CF_TALIGN), r,
                          &in->title, &rest);
  }
  in->symbol = {};
  if (attrs & A_SYMBOL) in->symbol = Wgt_SymbolSquare(rest, side, Obj_Rect(rec));
  inst->state = static_cast<u16>((inst->state & ~OST_VISIBLE) | ((attrs & A_VISIBLE) ? OST_VISIBLE : 0));
  // The object keeps the record's full rectangle, even where the tab face drawn inside it differs.
  inst->rect = Obj_Rect(rec);
  in->touch = (attrs & A_TOUCH) ? 1 : 0;
  in->flash = 0;
  in->state = 3;
  in->painted = 3;
  // Starting at 1 keeps a one-bit trigger that is already set from opening the directory at once;
  // it must first be seen at 0.
  in->trigSeen = 1;
  in->lastLook = static_cast<u16>(sysTic);
  in->trig = nullptr;
  in->ctl = nullptr;
  const u16 trig = Obj_U16(rec, CF_TRIG);
  // A bit count of 0 in the record means one bit. The link is made only here, so a trigger barred
  // at creation stays off even if the control register later clears those bits.
  if (!(attrs & A_NOTRIGGER) && trig) in->trig = SYS_LinkReg(trig, Rec8(rec, CF_TRIGBITS) ? Rec8(rec, CF_TRIGBITS) : 1);
  if (Obj_CtlReg(rec)) in->ctl = SYS_LinkReg(Obj_CtlReg(rec), 16);
  return sizeof(CfInstance);
}

void CF_Paint(const u8* rec, ObjInstance* inst, u16 mode) {
  CfInstance* in = In(inst);
  GDI_DC* dc = inst->dc;
  const u16 frame = Obj_U16(rec, CF_FRAME);
  const Fill f = FillOf(rec, in->state);
  if (mode & 1) {
    FillBody(dc, f, Cls_DrawRect(in->frame));
    GDI_SetPen(dc, 1, 1, static_cast<i16>(frame));
    GDI_SetFillColor(dc, GDI_NOFILL);
    Wgt_DrawTabOrFrame(dc, in->frame, in->attrs & A_TAB, in->tabLeft, in->attrs & A_FRAME);
  }
  if (!(mode & 3)) return;
  GDI_Rect body = Cls_DrawRect(in->frame);
  // The body stays one pixel inside, so a repaint of the state colour leaves the outline intact.
  if (in->attrs & A_FRAME) GDI_DeflateRect(&body, 1, 1);
  FillBody(dc, f, body);
  if (!f.gradient && in->touch) {
    const GDI_Rect e = Cls_DrawRect(in->frame);
    u16 light = 0, dark = 0;
    UTIL_3DShades(1, f.colour, &light, &dark);
    UTIL_ShadeRect(dc, &e, light, dark, (in->attrs & A_FRAME) ? 1 : 0);
  }
  in->painted = in->state;
  if (in->flash == 1) return;
  const u16 ink = UTIL_IsBright(f.colour) ? 0 : UTIL_LIGHT;
  // The square is computed only in CF_Create, so if the control register turns the symbol on later
  // it is still empty and nothing is drawn.
  const bool symbol = (in->attrs & A_SYMBOL) && in->symbol.right > in->symbol.left && in->symbol.bottom > in->symbol.top;
  if (symbol) DrawDrive(dc, in->symbol, ink);
  if (in->attrs & A_TITLE) {
    if (const void* title = Cls_ProgramText(Obj_U32(rec, CF_TITLE))) {
      u8 align = Rec8(rec, CF_TALIGN);
      if (align == 36 && symbol) align = 33;
      GDI_SelectFont(dc, Rec8(rec, CF_TFONT), nullptr, nullptr);
      GDI_SetTextColor(dc, static_cast<i16>(ink));
      GDI_SetFillColor(dc, GDI_NOFILL);
      const GDI_Rect t = Cls_DrawRect(in->title);
      GDI_RectTextOut(dc, align, &t, title);
    }
  }
}

u16 CF_Signal(const u8* rec, ObjInstance* inst, u16 msg, u32 arg) {
  CfInstance* in = In(inst);
  if (msg == OM_FOCUS || msg == OM_TOUCH) {
    // Permission is checked before the touch bit, so a user without it gets the denial even on a
    // disabled button.
    if (!Cls_TouchGranted(rec)) return OS_DENIED | OS_REFUSE;
    if (!in->touch) {
      TCH_Beep(50);
      return OS_REFUSE;
    }
    return OpenBrowser();
  }
  if (msg != OM_UPDATE) return 0;
  const bool forced = arg != 0;
  u16 result = forced ? OS_REPAINT : 0;
  if (in->ctl) {
    u16 v = 0;
    SYS_ReadReg(&v, in->ctl, 2);
    const u16 mask = Obj_CtlMask(rec);
    // Only masked bits come from the register. With attributes 0x081D, mask 0x0009 and value
    // 0x0001 the result is 0x0815: still visible, touch off.
    const u32 attrs = (in->attrs & ~static_cast<u32>(mask)) | (v & mask);
    if ((attrs ^ in->attrs) & A_VISIBLE) {
      if (attrs & A_VISIBLE) {
        inst->state |= OST_VISIBLE;
        result |= OS_SHOW | OS_REPAINT;
      } else {
        inst->state &= static_cast<u16>(~OST_VISIBLE);
        result |= OS_HIDE | OS_REPAINT;
      }
    }
    const u8 touch = (attrs & A_TOUCH) ? 1 : 0;
    if (touch != in->touch) {
      in->touch = touch;
      result |= OS_REPAINT;
    }
    // Stored last, because the visibility test above compares against the previous attributes.
    in->attrs = attrs;
  }
  if (in->attrs & A_FLASH) {
    if (in->flash != sysFlash) {
      in->flash = sysFlash;
      // A repaint is asked for only when the phase changes. If flashing is switched off in phase
      // 1, the branch below brings the symbol and title back.
      result |= OS_REPAINT;
    }
  } else if (in->flash == 1) {
    in->flash = 0;
    result |= OS_REPAINT;
  }
  // The 16-bit difference survives the counter's wrap: from 65530 to 4 is 10 ticks, too early, and
  // to 9 is 15, which is due.
  if (forced || in->state == 3 || static_cast<u16>(static_cast<u16>(sysTic) - in->lastLook) >= 15) {
    in->lastLook = static_cast<u16>(sysTic);
    u32 parm[6] = {};
    // The last element passes the drive in; the first three come back as free KB, total KB and
    // status.
    parm[5] = DriveOf(rec);
    CFM_GetParm(parm);
    const u8 s = CF_DriveState(rec, parm[0], parm[1], static_cast<i32>(parm[2]));
    if (s != in->state) {
      in->state = s;
      result |= OS_REPAINT;
    }
  }
  if (!(in->attrs & A_NOTRIGGER) && in->touch && in->trig) {
    u8 v = 0;
    SYS_ReadReg(&v, in->trig, 1);
    if (v != in->trigSeen) {
      // Recorded before opening, so a held trigger opens the directory once. While touch is off
      // the register is not read, and a value that rose meanwhile acts on the first update after
      // touch returns.
      in->trigSeen = v;
      if (v) return OpenBrowser();
    }
  }
  return result;
}

void CF_Destroy(const u8*, ObjInstance*) {}

// Gives the result of the latest look without asking the drive again.
u8 CF_StateOf(const ObjInstance* inst) { return reinterpret_cast<const CfInstance*>(inst)->state; }
