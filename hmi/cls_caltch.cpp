// CALTCH: the touch calibration screen. It captures the panel's raw extreme,
// lets the operator align a calculated touch point with a crosshair in the
// top-left corner (offsets) and one in the bottom-right corner (scales), and
// asks whether to keep the new calibration.
#include <algorithm>
#include <cstring>

#include "core/crc16.h"
#include "graphics/util.h"
#include "hmi/classes.h"
#include "hmi/cls_common.h"
#include "hmi/cls_caltch.h"
#include "hmi/sys_dialog.h"
#include "platform/system.h"
#include "platform/touch.h"

namespace {

// The steps run 4, 1, 2, 3: CALTCH_Create starts at 4, CALTCH_Signal moves on, and CALTCH_Paint
// draws what the step and flags say. A touch near a target records a point, and later OM_UPDATE
// messages walk it to the crosshair while correcting the offsets or scales. The adjust flag is set
// while the point still has to move; the busy flag outlasts it by one interval and blocks touches
// throughout. The next flag lasts from an accepted press of Next to the release.
constexpr u16 kFlagNext = 0x0001, kFlagAdjust = 0x0100, kFlagBusy = 0x0200;

// In() casts the object's storage to this type, so head must stay first and the struct must fit
// the size asserted below.
struct CaltchInstance {
  ObjInstance head;
  GDI_Rect object;
  // Worked out once in CALTCH_Create; the button rectangles serve both painting and hit tests.
  GDI_Rect prompt, topLeft, bottomRight, next, yes, no;
  u32 stepTick;   // sysTic of the last alignment step
  u16 stepDelay;  // ticks until the next one
  i16 step;       // 4, 1, 2, 3
  u16 flags;
  i16 x, y;       // calculated touch point
  // Zero until the first unforced update has asked for the focus, so that the request is made
  // once.
  u8 firstUpdate;
};
static_assert(sizeof(CaltchInstance) <= OBJ_INST_DEFAULT);

// The module's state: one calibration screen at a time.
i16 MaxDev = 0;
// An x_max of zero means that no extreme has been captured yet; the release in step 4 relies on
// this.
i32 x_max = 0, y_max = 0;
// Working values, changed one unit at a time by StepAxis; the driver gets them only when an
// alignment completes.
i32 x_offset = 0, y_offset = 0, x_scale = 0, y_scale = 0;
// What "No" puts back: read from the driver in CALTCH_Create, and replaced in RestoreCalibration
// when a stored record validates.
i32 save_x_offset = 0, save_y_offset = 0, save_x_scale = 0, save_y_scale = 0;
i32 default_x_offset = 0, default_y_offset = 0, default_x_scale = 0, default_y_scale = 0;

CaltchInstance* In(ObjInstance* inst) { return reinterpret_cast<CaltchInstance*>(inst); }

i32 W() { return scr_wdt ? scr_wdt : 800; }
i32 H() { return scr_hgt ? scr_hgt : 480; }

// Whether a raw press counts as the panel's extreme corner.
bool ExtremeAccepted(i32 x, i32 y) {
  const i32 w = W(), h = H();
  // At 800 by 480 a raw press must exceed 799 * 4 = 3196 across and 479 * 7 = 3353 down, which
  // already implies the comparisons with w and h.
  if (w == 800) return x >= w && y >= h && x > (w - 1) * 4 && y > (h - 1) * 7;
  if (w > 1376) return x > (w - 1) * 9 / 10 && y >= h;
  if (w < 800) return x > (w - 1) * 10 && y > (h - 1) * 10;
  return false;
}

// One step of the calculated point towards `target`; the value it corrects
// moves the other way, never further than MaxDev from the driver's default.
void StepAxis(i16* point, i16 target, i32* value, i32 deflt) {
  // The point moves even when the value has reached its limit, so an alignment always ends. With
  // MaxDev 40 and target 40, a touch at 50 takes ten steps and adds up to 10 to the value; one at
  // 120 takes eighty steps, but the value stops at its default plus 40.
  if (*point > target) {
    --*point;
    if (*value < deflt + MaxDev) ++*value;
  } else if (*point < target) {
    ++*point;
    if (*value > deflt - MaxDev) --*value;
  }
}

void StartAlignment(CaltchInstance* in, i16 x, i16 y) {
  in->flags |= kFlagAdjust | kFlagBusy;
  in->x = x;
  in->y = y;
  in->stepTick = sysTic;
  // The touched point stays where it was pressed for 60 ticks before it starts to move; later
  // steps follow at 10 ticks.
  in->stepDelay = 60;
}

void LeaveScreen() { SYS_WriteSys(3, 0); }

void StoreCalibration() {
  // The stored record: length word, CRC-16 of the first two values, then
  // x/y offset, x/y scale and the raw extremes, each as two u16 halves.
  u8 rec[28] = {};
  const i32 v[6] = {x_offset, y_offset, x_scale, y_scale, x_max, y_max};
  for (u32 i = 0; i < 6; ++i) {
    // The unsigned copy keeps the bit pattern of negative values: -3 becomes 0xFFFFFFFD and is
    // stored as 0xFFFD, then 0xFFFF.
    const u32 w = static_cast<u32>(v[i]);
    LE_Put16(rec + 4 + 4 * i, static_cast<u16>(w));
    LE_Put16(rec + 6 + 4 * i, static_cast<u16>(w >> 16));
  }
  // The length word gives the 8 bytes that the CRC covers, the two offsets, and not the size of
  // the whole record.
  LE_Put16(rec, 8);
  LE_Put16(rec + 2, crc16(rec + 4, 8));
  SYS_SaveParmTbl(rec);
}

// "No": the driver goes back to the calibration stored before, raw extremes
// included; without a stored one, to what it had when the screen opened.
void RestoreCalibration() {
  // The indexes follow the layout StoreCalibration writes: word 0 holds length and CRC, words 1 to
  // 4 the offsets and scales, words 5 and 6 the extremes.
  if (SYS_ValidateParmTbl()) {
    const i32* t = SYS_GetParmTbl();
    save_x_offset = t[1];
    save_y_offset = t[2];
    save_x_scale = t[3];
    save_y_scale = t[4];
    // The extremes are used only as a pair; if either is zero, both are set to 1, as they are
    // without a stored record.
    const bool extremes = t[5] && t[6];
    TCH_Ctrl(17, extremes ? t[5] : 1);
    TCH_Ctrl(18, extremes ? t[6] : 1);
  } else {
    TCH_Ctrl(17, 1);
    TCH_Ctrl(18, 1);
  }
  TCH_Ctrl(4, save_x_offset);
  TCH_Ctrl(5, save_y_offset);
  TCH_Ctrl(6, save_x_scale);
  TCH_Ctrl(7, save_y_scale);
}

// The crosshair of a target square at its screen corner.
void DrawTarget(GDI_DC* dc, const GDI_Rect& t, bool topLeft) {
  const u16 line = SYS_fGrayScale ? 0 : 0xF820;
  const u16 fill = SYS_fGrayScale ? 7 : 0x07E0;
  GDI_SetPen(dc, 0, 1, -1);
  GDI_SetFillColor(dc, static_cast<i16>(fill));
  const GDI_Rect d = Cls_DrawRect(t);
  GDI_Rectangle(dc, d.left, d.top, d.right, d.bottom);
  GDI_SetPen(dc, 1, 3, static_cast<i16>(line));
  // The centre is the point the alignment aims at. At 800 by 480 the top-left square spans 0 to
  // 81, centre 40, which is MaxDev; the other spans 719 to 800 across, centre 759, which is w - 1
  // - MaxDev.
  const i16 cx = static_cast<i16>((t.left + t.right) / 2), cy = static_cast<i16>((t.top + t.bottom) / 2);
  GDI_MoveTo(dc, t.left, cy);
  GDI_LineTo(dc, t.right, cy);
  GDI_MoveTo(dc, cx, t.top);
  GDI_LineTo(dc, cx, t.bottom);
  // Along the target's edges from the corner point, and 20 pixels across.
  const i16 px = topLeft ? t.left : t.right, py = topLeft ? t.top : t.bottom;
  // The signs turn the same four lines round for either corner. For the top-left square, ox is 81
  // and sx is 20, so the line along its lower edge runs from -20 to 101 and starts off the screen.
  const i16 ox = topLeft ? t.right : t.left, oy = topLeft ? t.bottom : t.top;
  const i16 sx = static_cast<i16>(topLeft ? 20 : -20), sy = sx;
  GDI_MoveTo(dc, px, py);
  GDI_LineTo(dc, static_cast<i16>(ox + sx), py);
  GDI_MoveTo(dc, px, py);
  GDI_LineTo(dc, px, static_cast<i16>(oy + sy));
  GDI_MoveTo(dc, ox, static_cast<i16>(py - sy));
  GDI_LineTo(dc, ox, static_cast<i16>(oy + sy));
  GDI_MoveTo(dc, static_cast<i16>(px - sx), oy);
  GDI_LineTo(dc, static_cast<i16>(ox + sx), oy);
}

}  // namespace

u16 CALTCH_Create(const u8*, ObjInstance* inst) {
  CaltchInstance* in = In(inst);
  const i32 w = W(), h = H();
  // A twentieth of the width sets the target size, the touch zones and the largest correction
  // together; 800 gives 40.
  MaxDev = static_cast<i16>(w / 20);
  const i32 m = MaxDev, c = w / 2, q = (h - 1) / 4;
  const i32 k = w <= 800 ? h / 2 : w <= 1024 ? 123 : w <= 1920 ? 205 : 0;
  in->object = SysDlg_Rect(0, 0, w - 1, h - 1);
  inst->rect = in->object;
  // These outlive the instance, so a capture from an earlier visit would otherwise let any release
  // skip step 4.
  x_max = y_max = 0;
  in->prompt = SysDlg_Rect(0, q, w - 1, h - 1 - q);
  in->topLeft = SysDlg_Rect(0, 0, 2 * m + 1, 2 * m + 1);
  in->bottomRight = SysDlg_Rect(w - 1 - 2 * m, h - 1 - 2 * m, w, h);
  in->next = SysDlg_Rect(c - 55, h - 50, c + 55, h - 9);
  // At 800 by 480, q is 119 and k is 240, so both answers span y 359 to 400, with "Yes" at x 270
  // to 390 and "No" at 410 to 520.
  in->yes = SysDlg_Rect(c - 130, q + k, c - 10, q + k + 41);
  in->no = SysDlg_Rect(c + 10, q + k, c + 120, q + k + 41);
  // Corrections start from the values in force, not from the defaults, so pressing Next without
  // aligning keeps the current ones.
  x_offset = save_x_offset = TCH_Ctrl(8, 0);
  y_offset = save_y_offset = TCH_Ctrl(9, 0);
  x_scale = save_x_scale = TCH_Ctrl(10, 0);
  y_scale = save_y_scale = TCH_Ctrl(11, 0);
  default_x_offset = TCH_Ctrl(12, 0);
  default_y_offset = TCH_Ctrl(13, 0);
  default_x_scale = TCH_Ctrl(14, 0);
  default_y_scale = TCH_Ctrl(15, 0);
  TCH_Ctrl(2, 0);
  inst->state |= OST_VISIBLE;
  in->step = 4;
  in->flags = 0;
  in->firstUpdate = 0;
  in->stepTick = sysTic;
  in->stepDelay = 0;
  return sizeof(CaltchInstance);
}

void CALTCH_Paint(const u8* rec, ObjInstance* inst, u16 mode) {
  if (!(mode & 2)) return;
  CaltchInstance* in = In(inst);
  GDI_DC* dc = inst->dc;
  const i32 w = W();
  const GDI_Rect all = Cls_DrawRect(in->object);
  GDI_SetPen(dc, 0, 1, -1);
  GDI_SetFillColor(dc, static_cast<i16>(UTIL_LIGHT));
  GDI_Rectangle(dc, all.left, all.top, all.right, all.bottom);
  GDI_SetPen(dc, 1, 1, static_cast<i16>(Obj_U16(rec, 20)));
  GDI_SetFillColor(dc, static_cast<i16>(Obj_U16(rec, 18)));
  GDI_SelectFont(dc, 32, nullptr, nullptr);
  const u16 ink = SYS_fGrayScale ? 0 : 0x003F;
  Cls_DrawText(dc, "Touch Calibration Screen", ink, 36, SysDlg_Rect(0, 35, w, 70));
  const GDI_Rect prompt = Cls_DrawRect(in->prompt);
  switch (in->step) {
    case 4:
      Cls_DrawText(dc,
                   w >= 1025 && w <= 1376 ? "Please touch extreme Bottom-Right corner point"
                                          : "Please touch extreme,\x01 Top-Right corner point",
                   ink, 36, prompt);
      break;
    case 1:
    case 2: {
      Cls_DrawText(dc,
                   "Touch crosshair with stylus,\x01"
                   "calculated touch point will appear\x01"
                   "and will auto align with crosshair.\x01"
                   "Repeat until touch point and crosshairs\x01"
                   "no longer need alignment to match.",
                   ink, 36, prompt);
      SysDlg_ShadedButton(dc, in->next, "Next");
      DrawTarget(dc, in->step == 1 ? in->topLeft : in->bottomRight, in->step == 1);
      // The small cross marks the calculated point, and disappears with the repaint that follows
      // the clearing of the busy flag.
      if (in->flags & kFlagBusy) {
        GDI_SetPen(dc, 1, 1, static_cast<i16>(UTIL_LIGHT));
        GDI_MoveTo(dc, static_cast<i16>(in->x - 5), in->y);
        GDI_LineTo(dc, static_cast<i16>(in->x + 6), in->y);
        GDI_MoveTo(dc, in->x, static_cast<i16>(in->y - 5));
        GDI_LineTo(dc, in->x, static_cast<i16>(in->y + 6));
      }
      break;
    }
    case 3:
      Cls_DrawText(dc, "Save new calibration?", ink, 36, prompt);
      SysDlg_ShadedButton(dc, in->yes, "Yes");
      SysDlg_ShadedButton(dc, in->no, "No");
      break;
    default: break;
  }
}

u16 CALTCH_Signal(const u8*, ObjInstance* inst, u16 msg, u32 arg) {
  CaltchInstance* in = In(inst);
  const i32 w = W(), h = H(), m = MaxDev;
  switch (msg) {
    case OM_TOUCH: {
      // A new touch during an alignment would restart it with the values half corrected.
      if (in->flags & kFlagBusy) return 0;
      const i16 x = Cls_ArgX(arg), y = Cls_ArgY(arg);
      // Raw points run up to 65535: the halves are read unsigned.
      const i32 rx = static_cast<i32>(arg >> 16), ry = static_cast<i32>(arg & 0xFFFF);
      i32 nx = x, ny = y;
      switch (in->step) {
        case 4:
          if (ExtremeAccepted(rx, ry)) {
            x_max = rx;
            y_max = ry;
            TCH_Ctrl(17, x_max);
            TCH_Ctrl(18, y_max);
          }
          return OS_REPAINT;
        case 1:
          // The zone reaches past the square: with MaxDev 40 it takes x and y up to 120, so a
          // badly offset touch still starts the alignment.
          if (x < 3 * m + 1 && y < 3 * m + 1) {
            StartAlignment(in, x, y);
            return OS_REPAINT;
          }
          // In step 1 the hit test for Next is shifted: a touch counts 10 pixels to the left of
          // the button and 30 above it.
          nx = x + 10;
          ny = y + 30;
          break;
        case 2:
          if (x > w - 1 - 3 * m && y > h - 1 - 3 * m) {
            StartAlignment(in, x, y);
            return OS_REPAINT;
          }
          break;
        case 3:
          if (Cls_PtIn(in->yes, x, y)) {
            TCH_Ctrl(0, 0);
            // The driver already has the new offsets and scales from the end of each alignment, so
            // only the stored record is left to write.
            StoreCalibration();
            TCH_Beep(3);
            LeaveScreen();
            return 0;
          }
          if (Cls_PtIn(in->no, x, y)) {
            RestoreCalibration();
            TCH_Ctrl(0, 0);
            LeaveScreen();
          }
          return 0;
        default: return 0;
      }
      if (!Cls_PtIn(in->next, nx, ny)) return 0;
      in->flags |= kFlagNext;
      in->flags &= static_cast<u16>(~kFlagAdjust);
      // Only steps 1 and 2 get here; steps 3 and 4 have returned above.
      in->step = in->step == 1 ? 2 : 3;
      return OS_REPAINT;
    }
    case OM_RELEASE:
      if (in->flags & kFlagNext) {
        in->flags &= static_cast<u16>(~kFlagNext);
        return OS_REPAINT;
      }
      // Moving on at the release rather than the press keeps the press that captured the extreme
      // from also counting as a touch in step 1.
      if (in->step == 4 && x_max != 0) {
        in->step = 1;
        return OS_REPAINT;
      }
      return 0;
    case OM_UPDATE: {
      u16 r = 0;
      if (arg) {
        r = OS_REPAINT;
      } else if (!in->firstUpdate) {
        r = OS_WANTFOCUS;
        in->firstUpdate = 1;
      }
      if (!(in->flags & kFlagBusy) || sysTic - in->stepTick < in->stepDelay) return r;
      in->stepTick = sysTic;
      in->stepDelay = 10;
      r |= OS_REPAINT;
      // The point has arrived and been shown on the crosshair for one more interval; touches are
      // accepted again from here.
      if (!(in->flags & kFlagAdjust)) {
        in->flags &= static_cast<u16>(~kFlagBusy);
        return r;
      }
      if (in->step == 1) {
        // Each axis moves one pixel per step and rests once it arrives. From a touch at (50, 37)
        // with target (40, 40), y is done after three steps and x after ten, and only then are
        // both offsets sent.
        StepAxis(&in->x, static_cast<i16>(m), &x_offset, default_x_offset);
        StepAxis(&in->y, static_cast<i16>(m), &y_offset, default_y_offset);
        if (in->x == m && in->y == m) {
          in->flags &= static_cast<u16>(~kFlagAdjust);
          TCH_Ctrl(4, x_offset);
          TCH_Ctrl(5, y_offset);
        }
      } else if (in->step == 2) {
        // The same centre that DrawTarget marks: 759 and 439 at 800 by 480.
        const i16 tx = static_cast<i16>(w - 1 - m), ty = static_cast<i16>(h - 1 - m);
        StepAxis(&in->x, tx, &x_scale, default_x_scale);
        StepAxis(&in->y, ty, &y_scale, default_y_scale);
        if (in->x == tx && in->y == ty) {
          in->flags &= static_cast<u16>(~kFlagAdjust);
          TCH_Ctrl(6, x_scale);
          TCH_Ctrl(7, y_scale);
        }
      }
      return r;
    }
    default: return 0;
  }
}

void CALTCH_Destroy(const u8*, ObjInstance*) {}

CaltchView CALTCH_View(const ObjInstance* inst) {
  const auto* in = reinterpret_cast<const CaltchInstance*>(inst);
  // Only the step, flags and point come from the instance; the rest is module state and reads the
  // same whichever instance is passed.
  return {in->step, in->flags, in->x, in->y, MaxDev, x_offset, y_offset, x_scale, y_scale, x_max, y_max};
}
