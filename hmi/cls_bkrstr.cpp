// BkRstr: the "Backup/Restore Data" system dialog. Backup copies the register
// file into the battery-backed backup area, Restore copies it back (the core
// then resets the controller), Clear Backup erases it; each after a
// confirmation. One dialog exists at a time, so its state is static.
#include <array>
#include <string>

#include "core/bkuprstr.h"
#include "core/hdisk.h"
#include "graphics/util.h"
#include "hmi/classes.h"
#include "hmi/cls_bkrstr.h"
#include "hmi/keys.h"
#include "hmi/sys_dialog.h"
#include "platform/touch.h"

namespace {

enum Button { kOk, kCancel, kBackup, kRestore, kClear, kExit, kButtons };
enum Action : u16 { kNone = 0, kDoBackup = 1, kDoRestore = 2, kDoClear = 3 };

GDI_Rect thisObj{};
struct {
  GDI_Rect box, message, statusRect;
  std::array<GDI_Rect, kButtons> button;
  u16 state;   // 0 main choice, 1 confirmation
  u16 action;
  u16 savedState;
  u8 fullRepaint;
  // What the volume refused of the last action (the console says it in full): said on the
  // page too, where the operator who asked for it looks.
  std::string status[2];
} thisData{};
u8 Ok_only_flag = 0;

constexpr const char* kLabels[kButtons] = {"Ok", "Cancel", "Backup", "Restore", "Clear Backup", "Exit"};
// The register file's size: a backup of it exists.
constexpr u32 kBackupSize = 109176;

bool BackupExists() { return LE_Get32(crcsize_tbl + 4) == kBackupSize; }

void Layout() {
  const SysDlgSizes s = SysDlg_Sizes(scr_wdt ? scr_wdt : 800);
  thisObj = SysDlg_Centred(s.OBJECT_WIDTH, s.OBJECT_HEIGHT);
  const GDI_Rect& d = thisObj;
  // The main buttons in a column in the middle of the area below the title.
  const i32 bw = 2 * s.BUTTON_WID, bh = s.BUTTON_HGT + 10, gap = bh / 2;
  const i32 column = 4 * bh + 3 * gap;
  const i32 inner = d.top + 43;
  i32 y = inner + (d.bottom - inner - column) / 2;
  const i32 cx = (d.left + d.right) / 2;
  for (int b = kBackup; b <= kExit; ++b, y += bh + gap)
    thisData.button[b] = SysDlg_Rect(cx - bw / 2, y, cx + bw / 2 - 1, y + bh - 1);
  // The status line: two lines between the last button and the dialog's edge.
  thisData.statusRect = SysDlg_Rect(d.left + 8, y - gap + 4, d.right - 8, d.bottom - 6);
  // The confirmation box over the middle of the dialog.
  const i32 w = s.OBJECT_WIDTH * 5 / 8, h = s.OBJECT_HEIGHT / 2;
  const i32 cy = (inner + d.bottom) / 2;
  thisData.box = SysDlg_Rect(cx - w / 2, cy - h / 2, cx - w / 2 + w - 1, cy - h / 2 + h - 1);
  const GDI_Rect& b = thisData.box;
  const i32 by = b.bottom - s.BUTTON_VOFF - s.BUTTON_HGT + 1;
  thisData.button[kCancel] =
      SysDlg_Rect(b.left + s.BUTTON_HOFF, by, b.left + s.BUTTON_HOFF + s.BUTTON_WID - 1, b.bottom - s.BUTTON_VOFF);
  thisData.button[kOk] =
      SysDlg_Rect(b.right - s.BUTTON_HOFF - s.BUTTON_WID + 1, by, b.right - s.BUTTON_HOFF, b.bottom - s.BUTTON_VOFF);
  thisData.message = SysDlg_Rect(b.left + 8, b.top + 44, b.right - 8, by - 6);
}

const char* Headline(u16 action) {
  switch (action) {
    case kDoBackup: return "Backup Register Data";
    case kDoRestore: return "Restore Register Data";
    default: return "Clear Backup";
  }
}

// Up to three lines of the message, at the top, middle and bottom of its area.
void Message(GDI_DC* dc, const char* top, const char* middle, const char* bottom) {
  const GDI_Rect& m = thisData.message;
  const i32 third = (m.bottom - m.top + 1) / 3;
  const char* lines[3] = {top, middle, bottom};
  GDI_SelectFont(dc, 32, nullptr, nullptr);
  for (int i = 0; i < 3; ++i) {
    if (!lines[i]) continue;
    const GDI_Rect r = SysDlg_Rect(m.left, m.top + i * third, m.right + 1, m.top + (i + 1) * third);
    Cls_DrawText(dc, lines[i], 0, 36, r);
  }
}

void PaintConfirmation(GDI_DC* dc) {
  Ok_only_flag = 0;
  SysDlg_Frame(dc, thisData.box, 0x003F, Headline(thisData.action));
  const bool exists = BackupExists();
  switch (thisData.action) {
    case kDoBackup: Message(dc, nullptr, exists ? "Overwrite Backup?" : "Create New Backup?", nullptr); break;
    case kDoRestore:
      if (exists) {
        Message(dc, "Are You Sure?", "This will cause", "System Reset!");
      } else {
        Message(dc, "No Backup", "to Restore!", nullptr);
        Ok_only_flag = 1;
      }
      break;
    default:
      if (exists) {
        Message(dc, nullptr, "Are You Sure?", nullptr);
      } else {
        Message(dc, nullptr, "No Backup to Clear!", nullptr);
        Ok_only_flag = 1;
      }
      break;
  }
  SysDlg_Button(dc, thisData.button[kOk], kLabels[kOk]);
  if (!Ok_only_flag) SysDlg_Button(dc, thisData.button[kCancel], kLabels[kCancel]);
}

// Why the volume refused, short enough for the page: the last clause of the console's words.
std::string Why() {
  const std::string why = Hdisk_LastRefusal();
  const size_t clause = why.rfind(", "), name = why.find(": ");
  if (clause != std::string::npos) return "(" + why.substr(clause + 2) + ")";
  return name != std::string::npos ? "(" + why.substr(name + 2) + ")" : "(see the console)";
}

u16 Run(u16 action) {
  const u32 refused = Hdisk_RefusedSaves();
  bool done = true;
  switch (action) {
    case kDoBackup: done = StoreBBRAM() != 0; break;
    // A valid backup ends in the warm reset once its registers are stored; else it runs on.
    case kDoRestore: RestoreBBRAM(0); break;
    case kDoClear: done = EraseBackupData() != 0; break;
    default: break;
  }
  thisData.status[0] = thisData.status[1] = "";
  if (!done || Hdisk_RefusedSaves() != refused) {
    thisData.status[0] = action == kDoBackup    ? "Backup not stored: a restart has the one before"
                         : action == kDoRestore ? "Restore not finished: registers not stored"
                                                : "Backup not cleared: a restart has it back";
    thisData.status[1] = Hdisk_RefusedSaves() != refused ? Why() : "(the flash volume kept bkpreg.dta)";
  }
  thisData.fullRepaint = 1;
  thisData.action = kNone;
  thisData.state = 0;
  return OS_REPAINT;
}

u16 KeyOf(i16 x, i16 y) {
  auto hit = [&](int b) { return Cls_PtIn(thisData.button[b], x, y); };
  if (thisData.state == 0) {
    if (hit(kBackup)) return 1;
    if (hit(kRestore)) return 2;
    if (hit(kClear)) return 3;
    if (hit(kExit)) return 27;
    return 0;
  }
  if (hit(kCancel) && !Ok_only_flag) return 27;
  if (hit(kOk)) return 13;
  return 0;
}

}  // namespace

u16 BkRstr_Create(const u8*, ObjInstance* inst) {
  Layout();
  thisData.savedState = inst->state;
  inst->state |= OST_VISIBLE;
  inst->rect = thisObj;
  thisData.state = 0;
  thisData.action = kNone;
  thisData.fullRepaint = 1;
  thisData.status[0] = thisData.status[1] = "";
  Ok_only_flag = 0;
  if (inst->dc) GDI_SelectFont(inst->dc, 32, nullptr, nullptr);
  return sizeof(ObjInstance);
}

void BkRstr_Paint(const u8*, ObjInstance* inst, u16 mode) {
  GDI_DC* dc = inst->dc;
  if (thisData.fullRepaint || (mode & 1)) {
    SysDlg_Frame(dc, thisObj, 0x003F, "Backup/Restore Data");
    SysDlg_Fill(dc, SysDlg_Rect(thisObj.left + 4, thisObj.top + 39, thisObj.right - 4, thisObj.bottom - 4), UTIL_LIGHT);
    for (int b = kBackup; b <= kExit; ++b) SysDlg_Button(dc, thisData.button[b], kLabels[b]);
    const GDI_Rect& st = thisData.statusRect;
    const i32 half = (st.bottom - st.top + 1) / 2;
    GDI_SelectFont(dc, 32, nullptr, nullptr);
    for (int i = 0; i < 2; ++i) {
      if (thisData.status[i].empty()) continue;
      Cls_DrawText(dc, thisData.status[i].c_str(), 0xF800, 36,
                   SysDlg_Rect(st.left, st.top + i * half, st.right + 1, st.top + (i + 1) * half));
    }
  }
  if ((mode & 2) && thisData.state == 1) PaintConfirmation(dc);
}

u16 BkRstr_Signal(const u8*, ObjInstance* inst, u16 msg, u32 arg) {
  u16 key = 0;
  if (msg == OM_TOUCH) {
    key = KeyOf(Cls_ArgX(arg), Cls_ArgY(arg));
  } else if (msg == OM_KEY) {
    key = static_cast<u16>(PressKeyON ? arg : arg >> 16);
    PressKeyON = 0;
  } else {
    return 0;
  }
  if (thisData.state == 0) {
    if (key >= 1 && key <= 3) {
      TCH_Beep(3);
      thisData.action = key;
      thisData.state = 1;
      thisData.fullRepaint = 0;
      return OS_REPAINT;
    }
    if (key == 27) {
      TCH_Beep(3);
      TCH_Beep(3);
      inst->state = thisData.savedState;
      return OS_REFUSE;
    }
    return 0;
  }
  if (key == 27) {
    TCH_Beep(3);
    if (Ok_only_flag) return OS_REPAINT;
    thisData.fullRepaint = 1;
    thisData.state = 0;
    return OS_REPAINT;
  }
  if (key == 13) {
    TCH_Beep(3);
    return Run(thisData.action);
  }
  return 0;
}

void BkRstr_Destroy(const u8*, ObjInstance*) {}

GDI_Rect BkRstr_ButtonRect(u32 button) { return button < kButtons ? thisData.button[button] : GDI_Rect{}; }
u16 BkRstr_State() { return thisData.state; }
bool BkRstr_OkOnly() { return Ok_only_flag != 0; }
std::string BkRstr_Status() {
  return thisData.status[0].empty() ? "" : thisData.status[0] + "\n" + thisData.status[1];
}
