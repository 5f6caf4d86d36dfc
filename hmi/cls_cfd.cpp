// CFD: the "Media Directory" popup, a file browser of the SD card, the USB
// stick or the flash volume. It lists a folder, moves through folders and,
// after a confirmation, loads a program (with its passwords), saves the
// running one, shows a picture full screen, deletes a file, a folder or all
// files of a folder, formats the drive or hands a file to the file-select
// function. It also runs the automatic load of A:\AUTOLOAD.PGM. Listings and
// program work go to the card manager; deletes and format run on the ladder's
// removable-media workers.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/bkuprstr.h"
#include "core/cf_api.h"
#include "core/main.h"
#include "graphics/fonts.h"
#include "graphics/util.h"
#include "graphics/vidmgr.h"
#include "hmi/classes.h"
#include "hmi/cls_cfd.h"
#include "hmi/field_edit.h"
#include "hmi/keys.h"
#include "hmi/media_dir.h"
#include "hmi/objm.h"
#include "hmi/sys_dialog.h"
#include "ladder/file.h"
#include "platform/system.h"
#include "platform/touch.h"

// Works as a state machine on This_Data. CFD_Signal advances its state on update messages from
// start to idle, then through post and poll, while touches end the confirmation, result and
// picture states. A key reaches KeyProcess in the idle state, where Confirm builds filespec and
// sets op; after Ok the request goes out once the directory block is ready, and Finished picks the
// next step from op. CFD_Paint draws whatever the state and the drawn flags call for. CFD_Create
// has to run first, because it resets the shared data and sets the permissions and the start
// folder.
extern u8 Sys_ALstmcInited;

namespace {

// Values of MediaData.op. Codes 4 and 5 also go unchanged into a worker's block, while format is 6
// here and 254 there.
enum : u16 {
  kOpList = MOP_LIST, kOpDelete = 4, kOpDelAll = 5, kOpFormat = 6, kOpSelect = 248, kOpView = 249,
  kOpHeader = MOP_HEADER, kOpCheck = MOP_CHECK, kOpLoad = MOP_LOAD, kOpRelease = MOP_RELEASE, kOpSave = 254,
};
// Codes that arrive in pendingKey. Enter is 1, so CFD_Signal turns a keyboard's 13 into 1 before
// storing it; 27 closes the popup without reaching KeyProcess.
enum : u16 { kKeyEnter = 1, kKeyUp = 30, kKeyDown = 31, kKeyDel = 4, kKeyDelAll = 5, kKeyFormat = 6, kKeySave = 254, kKeyEsc = 27 };
enum : u8 { kPermFolders = 0x01, kPermDelete = 0x02, kPermDelAll = 0x04, kPermFormat = 0x08, kPermSelect = 0x20,
            kPermLoad = 0x40, kPermView = 0x80 };
// Class-21 record fields the browser reads.
constexpr u32 kCfTitle = 22, kCfPath = 32, kCfPerm = 39;

// Position, size, code, face and two caption lines. The index is the key number used by
// Media_KeyAt, Effective and the states array in CFD_Create, so all of them must keep this order.
constexpr MediaKey kKeys[8] = {
    {15, 415, 74, 60, kKeyEnter, MK_ENTER, nullptr, nullptr},
    {93, 415, 74, 60, kKeyUp, MK_UP, nullptr, nullptr},
    {171, 415, 74, 60, kKeyDown, MK_DOWN, nullptr, nullptr},
    {249, 415, 74, 60, kKeyDel, MK_TEXT, "Del", nullptr},
    {327, 415, 74, 60, kKeyDelAll, MK_TEXT, "Del", "All"},
    {405, 415, 74, 60, kKeyFormat, MK_TEXT, "For", "mat"},
    {483, 415, 74, 60, kKeySave, MK_TEXT, "Save", "Pgm"},
    {561, 415, 74, 60, kKeyEsc, MK_TEXT, "Esc", nullptr},
};
// Indexes into kKeys, not key codes: Save is index 6 but code 254.
constexpr u32 kSaveKey = 6, kFormatKey = 5, kEscKey = 7;

u8 g_perm = 0;
bool g_cls21 = false;
// Lives outside Post because the request gets its address and Finished reads the width, height and
// format from it after the request has ended.
CfmImageRequest g_image{};
const CfmEntry* g_target = nullptr;  // the entry the confirmation is about

MediaData& D() { return This_Data; }

bool IsFolder(const CfmEntry& e) { return (e.attributes & 0x10) != 0; }
bool IsMarker(const CfmEntry& e) { return (e.attributes & 0x80) != 0; }
// Comparing three characters includes the closing zero, so a name that merely starts with two dots
// does not match.
bool IsDotDot(const CfmEntry& e) { return std::strncmp(e.name, "..", 3) == 0; }
// The length is bounded because a full field may have no closing zero. Upper case lets "pgm" and
// "PGM" compare equal.
std::string Ext(const CfmEntry& e) {
  std::string x(e.ext, strnlen(e.ext, sizeof e.ext));
  for (char& c : x) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return x;
}
std::string Name(const CfmEntry& e) { return std::string(e.name, strnlen(e.name, sizeof e.name)); }

// Start folder and drive from the record's path text: the first letter picks
// the drive (A, B, Z; others A), a leading backslash is skipped, "/" reads "\".
void StartFolder(const u8* rec) {
  RmSlot = 0;
  cwdname[0] = 0;
  if (!g_cls21) return;
  const u32 off = LE_Get32(rec + kCfPath);
  if (off >= 0x7F000) return;
  const void* text = Cls_ProgramText(off);
  if (!text) return;
  std::string s;
  for (u32 i = 0; i < MD_PATH - 1; ++i) {
    const u32 c = PGM_UnicodePresent ? LE_Get16(static_cast<const u8*>(text) + 2 * i) : static_cast<const u8*>(text)[i];
    // A code below 4 ends a line in program texts, so only the first line is taken as the path.
    if (c < 4) break;
    s += static_cast<char>(c == '/' ? '\\' : c > 0xFF ? '?' : c);
  }
  if (s.empty()) return;
  const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
  RmSlot = letter == 'B' ? 1 : letter == 'Z' ? 2 : 0;
  if (s.size() >= 2 && s[1] == ':') s.erase(0, 2);
  while (!s.empty() && s[0] == '\\') s.erase(0, 1);
  while (!s.empty() && s.back() == '\\') s.pop_back();
  std::snprintf(cwdname, sizeof cwdname, "%s", s.c_str());
}

// Ends the automatic load for good: CheckAutoLoad needs Sys_AutoLoad, and nothing here resets
// Sys_ALstmcInited. CFD_Paint also tests Sys_AutoLoad and would otherwise close the page.
void ClearAutoLoad() {
  SYS_WriteSys(3, 0);
  Sys_AutoLoad = 0;
  Sys_ManualLoadKey = 0;
  Sys_AppLoad = 0;
}

// Clearing noticeDrawn makes CFD_Paint draw the box; the state then holds until Ok is touched. The
// caller has to ask for the repaint.
void Fail(i32 code) {
  D().error = code;
  D().noticeDrawn = 0;
  D().state = MS_RESULT;
}

// Prepares a listing of the current folder; MS_POST sends it later. When the path cannot be built
// or the drive reports a status, no request is made, the list is emptied and the state stays as
// the caller left it.
void Refresh() {
  MediaData& d = D();
  // Stamped before the early returns, so a failing drive is also tried again only after 100 ticks.
  d.refreshTick = sysTic;
  if (!Media_BuildPath(filespec, "*", "*")) {
    d.count = 0;
    d.listError = 1001;
    d.listRepaint = 1;
    return;
  }
  if (d.driveStatus != 0) {
    d.count = 0;
    d.listEmpty = 1;
    d.listError = d.driveStatus;
    d.listRepaint = 1;
    return;
  }
  d.op = kOpList;
  d.state = MS_POST;
  // Ticks to wait before the busy sign appears, so that a quick listing does not flash it.
  d.wait = 30;
  d.busy = 0;
  d.reqTick = sysTic;
}

// Sets the confirmation of `op` on the path built for `e` (null: the folder).
bool Confirm(u16 op, const CfmEntry* e) {
  MediaData& d = D();
  // A folder gets an empty extension. Delete all turns into the pattern "*" and "*" in the current
  // folder, and format passes no name at all.
  const bool ok = e ? Media_BuildPath(filespec, Name(*e).c_str(), IsFolder(*e) ? "" : e->ext)
                    : Media_BuildPath(filespec, op == kOpDelAll ? "*" : nullptr, op == kOpDelAll ? "*" : nullptr);
  if (!ok) {
    Fail(1001);
    return false;
  }
  g_target = e;
  d.op = op;
  d.state = MS_CONFIRM;
  d.confirmDrawn = 0;
  return true;
}

// One key; bit 1 of the result closes the popup.
u16 KeyProcess(u16 key) {
  MediaData& d = D();
  const CfmEntry* e = Media_Selected();
  switch (key) {
    case kKeyEnter: {
      if (!e || IsMarker(*e)) return 0;
      if (!IsFolder(*e)) {
        const std::string x = Ext(*e);
        // Type and permission are tested together, so a picture without 0x80 or a program without
        // 0x40 can still go to file select. The beep comes only when 0x20 is missing as well.
        if ((x == "BMP" || x == "JPG") && (g_perm & kPermView)) {
          Confirm(kOpView, e);
        } else if (x == "PGM" && (g_perm & kPermLoad)) {
          Confirm(kOpHeader, e);
        } else if (g_perm & kPermSelect) {
          // Copied only when the path could be built. After Ok, CFM_LoadSelect takes this text and
          // no card request follows.
          if (Confirm(kOpSelect, e)) {
            // A full path, padded with blanks to the 128 characters a shorter one always had.
            std::snprintf(fileselectfn, sizeof fileselectfn, "%-128s", filespec);
          }
        } else {
          TCH_Beep(50);
        }
        return 0;
      }
      if (!(g_perm & kPermFolders)) {
        TCH_Beep(50);
        return 0;
      }
      // The new folder is put together in a copy, so a path that is too long leaves pathname as it
      // was.
      std::string p(pathname, strnlen(pathname, sizeof pathname));
      if (IsDotDot(*e)) {
        // Example: ".." in "LOG\OLD" cuts at index 3 and leaves "LOG"; a second ".." finds no
        // backslash and gives "", the folder the browser started in.
        const size_t cut = p.find_last_of('\\');
        p = cut == std::string::npos ? "" : p.substr(0, cut);
      } else {
        p = p.empty() ? Name(*e) : p + "\\" + Name(*e);
      }
      if (p.size() >= MD_PATH) {
        Fail(1001);
        return 0;
      }
      std::snprintf(pathname, sizeof pathname, "%s", p.c_str());
      // The old position and entries belong to the folder just left, so they go before the new
      // listing is requested.
      d.top = d.row = 0;
      d.count = 0;
      Refresh();
      return 0;
    }
    case kKeyDel:
      if (e && !IsMarker(*e) && !IsDotDot(*e)) Confirm(kOpDelete, e);
      return 0;
    case kKeyDelAll: Confirm(kOpDelAll, nullptr); return 0;
    case kKeyFormat: Confirm(kOpFormat, nullptr); return 0;
    case kKeySave: {
      // Save has no list entry to take its name from, so a fixed one yields DEFAULT.PGM in the
      // current folder. g_target is cleared afterwards because no listed entry is meant.
      static const CfmEntry kDefault = [] {
        CfmEntry x{};
        std::snprintf(x.name, sizeof x.name, "DEFAULT");
        std::snprintf(x.ext, sizeof x.ext, "PGM");
        return x;
      }();
      Confirm(kOpSave, &kDefault);
      g_target = nullptr;
      return 0;
    }
    case kKeyUp: Media_Move(-1); return 0;
    case kKeyDown: Media_Move(1); return 0;
    default: return 0;
  }
}

// Deletes and format on the removable-media workers: refused with 83 while a
// job holds the drive or this kind of worker still runs.
void StartWorker(u16 op) {
  MediaData& d = D();
  // Set first, because Fail below replaces it with MS_RESULT. A started worker leaves the browser
  // idle and is not polled.
  d.state = MS_IDLE;
  if (RmSlot > 1) {
    Fail(86);  // the workers serve the removable drives only
    return;
  }
  // Each kind of job has its own block and thread id, so a running delete all does not by itself
  // count as a running delete.
  RmBlockData& block = op == kOpDelete ? RmBlockDataDelFromObj : op == kOpDelAll ? RmBlockDataDelAll : RmBlockDataFormat;
  const bool running = op == kOpDelete   ? RmDelFromObjOpsThreadId != 0
                       : op == kOpDelAll ? RmDelAllOpsThreadId != 0
                                         : RmFormatOpsThreadId != 0;
  // Format is refused only by another format; other jobs on the drive are stopped instead of
  // making it wait.
  if (op == kOpFormat) {
    if (running) {
      Fail(83);
      return;
    }
    File_StopDriveJobs(RmSlot);
  } else if (running || File_DriveBusy(RmSlot)) {
    Fail(83);
    return;
  }
  // Must come after the running test, since a running worker of this kind owns the block. Clearing
  // it keeps values of the last job out of the new one.
  block = RmBlockData{};
  block.operation = op == kOpFormat ? 254 : op;
  // Format needs no path: the drive alone tells the worker what to do.
  if (op != kOpFormat) std::snprintf(block.source, sizeof block.source, "%s", filespec);
  block.drive = RmSlot;
  block.driveMask = RmSlot == 1 ? 0x04 : 0x10;
  if (!RMBlock_StartWorker(&block)) {
    Fail(83);
    return;
  }
  d.top = d.row = 0;
  d.refreshTick = sysTic - 100;  // the listing follows at the next refresh
}

// Sends the request for op and moves on to polling. Deletes and format never get here, as
// CFD_Signal gives them to StartWorker.
void Post(u16 op) {
  MediaData& d = D();
  switch (op) {
    case kOpList: Media_PostListing(); break;
    case kOpView:
      // Asks for the display's size, or 800 x 480 while that is 0. g_target cannot be null here,
      // because kOpView is set only by Confirm with a selected entry.
      g_image = CfmImageRequest{scr_wdt ? scr_wdt : 800u, scr_hgt ? scr_hgt : 480u, ViewBuf, 0,
                                static_cast<u16>(Ext(*g_target) == "JPG" ? 1 : 0)};
      CFM_LoadReq(pDirCFCB, RmSlot, 22, reinterpret_cast<uintptr_t>(filespec), reinterpret_cast<uintptr_t>(&g_image));
      break;
    case kOpHeader:
    case kOpCheck:
    case kOpLoad:
    case kOpRelease: Media_PostLoad(op); break;
    case kOpSave: CFM_LoadReq(pDirCFCB, RmSlot, 20, reinterpret_cast<uintptr_t>(filespec), 0); break;
    default: break;
  }
  d.state = MS_POLL;
  d.wait = 30;
  d.busy = 0;
  d.reqTick = sysTic;
}

// Runs when the poll reports the end. The idle state set first is the default outcome; a case that
// breaks out of the switch ends in Fail with the request's code.
u16 Finished(ObjInstance* inst, u32 result) {
  MediaData& d = D();
  d.state = MS_IDLE;
  const bool wasBusy = d.busy;
  d.busy = 0;
  if (wasBusy) d.listRepaint = 1;
  const i32 code = static_cast<i32>(result);
  switch (d.op) {
    case kOpList:
      // Only a periodic refresh falls back to the root. With autoRefresh and both names cleared, a
      // second 1000 is shown as a list error instead of starting another round.
      if (code == 1000 && d.autoRefresh && (pathname[0] || cwdname[0])) {
        // The folder went away: back to the drive's root.
        pathname[0] = cwdname[0] = 0;
        d.autoRefresh = 0;
        Refresh();
        return OS_REPAINT;
      }
      d.autoRefresh = 0;
      Media_TakeListing(result);
      return OS_REPAINT;
    case kOpView:
      if (code) break;
      // ViewBMP has to be complete before command 12 puts it on the display. MS_IMAGE then keeps
      // CFD_Paint from drawing over it.
      ViewBMP.width = g_image.width;
      ViewBMP.height = g_image.height;
      ViewBMP.pixels = ViewBuf;
      ViewBMP.form = g_image.format;
      VIDM_Cmd(12, 0, 0);
      d.state = MS_IMAGE;
      return 0;
    case kOpHeader:
    case kOpCheck:
      if (code) break;
      return Media_LoadNext(inst);
    case kOpLoad:
      if (code) break;
      return OS_REPAINT;  // the program load takes over
    case kOpRelease:
      // A wrong password takes precedence over the request's own result. The flag is cleared so
      // that the next release does not report it again.
      if (fBadPswd) {
        fBadPswd = 0;
        Fail(2001);
        return OS_REPAINT;
      }
      if (code) break;
      if (d.autoLoad) ClearAutoLoad();
      return OS_REPAINT;
    case kOpSave:
      if (code) break;
      Refresh();
      return OS_REPAINT;
    default: return OS_REPAINT;
  }
  Fail(code);
  return OS_REPAINT;
}

// Cancels the pending request before the popup goes away, then gives back the flags saved before
// CFD_Create set OST_VISIBLE. CFD_Signal passes the returned OS_REFUSE on.
u16 Close(ObjInstance* inst) {
  CFM_CancelReq(pDirCFCB);
  Media_PasswordClosed();
  inst->state = D().savedFlags;
  return OS_REFUSE;
}

// The key as the operator sees it: with an empty list only Esc, Format (not
// without a usable card) and Save (on an empty folder of a ready card) act.
u16 Effective(u32 k) {
  const MediaData& d = D();
  const u16 s = d.keyState[k];
  if (s == MKS_HIDDEN || !d.listEmpty || k == kEscKey) return s;
  if (k == kFormatKey && !(d.driveStatus >= 2 && d.driveStatus <= 7)) return s;
  if (k == kSaveKey && d.listError == 1002 && d.driveStatus == 0) return s;
  return MKS_DISABLED;
}

const char* ConfirmTitle(u16 op) {
  switch (op) {
    case kOpSelect: return "Select File";
    case kOpView: return "View Bitmap";
    case kOpHeader: return "Load Application";
    case kOpSave: return "Save Application";
    case kOpFormat: return "Format Flash Card";
    case kOpDelete: return g_target && IsFolder(*g_target) ? "Delete Directory" : "Delete File";
    case kOpDelAll: return "Delete ALL Files";
    default: return "";
  }
}

// Called on every signal, but Sys_ALstmcInited lets it through once. It replaces the current
// state, and the normal start is skipped if that has not run yet. With Sys_ManualLoadKey at 1 the
// operator must confirm first.
void CheckAutoLoad() {
  MediaData& d = D();
  if (!Sys_AutoLoad || Sys_CFinitTime <= 5 || Sys_ALstmcInited) return;
  Sys_ALstmcInited = 1;
  RmSlot = 0;
  std::snprintf(filespec, sizeof filespec, "%s", "A:\\AUTOLOAD.PGM");
  d.op = kOpHeader;
  d.autoLoad = 1;
  g_target = nullptr;
  d.confirmDrawn = 0;
  d.state = Sys_ManualLoadKey == 1 ? MS_CONFIRM : MS_POST;
}

}  // namespace

u16 CFD_Create(const u8* rec, ObjInstance* inst) {
  MediaData& d = D();
  d = MediaData{};
  g_cls21 = Obj_ClassId(rec) == CLS_CF;
  // An object of another class has no permission byte and gets 0xCF, which is everything except
  // file select (0x20).
  g_perm = g_cls21 ? Cls_Rec8(rec, Cls_RecLength(rec), kCfPerm) : 0xCF;
  Media_Layout(inst->dc, kKeys, 8);
  // Saved before OST_VISIBLE is added, so Close can restore the original flags.
  d.savedFlags = inst->state;
  inst->state |= OST_VISIBLE;
  inst->rect = d.window;
  d.keyIndex = -1;
  d.state = MS_START;
  // Enter serves folders, file select, loading and viewing, so one of these permissions is enough
  // to enable it.
  const bool enter = g_perm & (kPermFolders | kPermSelect | kPermLoad | kPermView);
  auto on = [](bool b) -> u16 { return b ? MKS_UP : MKS_DISABLED; };
  const u16 states[8] = {on(enter), MKS_UP, MKS_UP, on(g_perm & kPermDelete), on(g_perm & kPermDelAll),
                         on(g_perm & kPermFormat), g_cls21 ? u16{MKS_HIDDEN} : u16{MKS_UP}, MKS_UP};
  std::copy(states, states + 8, d.keyState);
  pathname[0] = 0;
  // Needs g_cls21 set above; for another class it leaves slot 0 and the root folder.
  StartFolder(rec);
  fLogin = fBadPswd = fCurrent = 0;
  g_target = nullptr;
  return sizeof(ObjInstance);
}

// Bit 0 of mode redraws everything, and without bits 0 and 1 nothing after the window is drawn.
// Boxes and the busy sign return early, so the list is not painted over them.
void CFD_Paint(const u8* rec, ObjInstance* inst, u16 mode) {
  MediaData& d = D();
  GDI_DC* dc = inst->dc;
  if (Sys_AutoLoad && d.listRepaint && d.state == MS_IDLE) {
    // The automatic load has ended: back to the user screens.
    OBJM_DestroyPage();
    ClearAutoLoad();
    return;
  }
  if (d.state == MS_IMAGE) return;  // the picture owns the display
  if ((mode & 1) || !d.staticDrawn) {
    const void* title = nullptr;
    if (g_cls21 && (Obj_Flags(rec) & 0x0800)) title = Cls_ProgramText(LE_Get32(rec + kCfTitle));
    Media_PaintWindow(dc, "Media Directory", title);
  }
  if (!(mode & 3)) return;
  u16 shown[8];
  for (u32 k = 0; k < d.nKeys; ++k) shown[k] = Effective(k);
  DrawKeyClone(dc, false, shown);
  if (!d.spaceDrawn) Media_PaintSpace(dc);
  if (d.state == MS_CONFIRM) {
    if (!d.confirmDrawn) Media_DrawConfirm(dc, ConfirmTitle(d.op));
    return;
  }
  if (d.state == MS_RESULT) {
    if (d.noticeDrawn) return;
    char text[64];
    Media_ErrorText(d.error, text, sizeof text);
    if (d.autoLoad) {
      char two[160];
      // Code 1 starts a new line in the box. The literal is split because the A of AUTO would
      // otherwise be read as another hex digit.
      std::snprintf(two, sizeof two, "%s\x01" "AUTO-LOAD-RUN SEQUENCE FAILED", text);
      Media_DrawNotice(dc, "Media Error", two);
    } else {
      Media_DrawNotice(dc, "Media Error", text);
    }
    return;
  }
  // A box has just closed and left its picture on the window, so the window, the space display and
  // all keys are drawn again before the list.
  if (d.noticeDrawn || d.confirmDrawn) {
    d.noticeDrawn = d.confirmDrawn = 0;
    Media_PaintWindow(dc, "Media Directory",
                      g_cls21 && (Obj_Flags(rec) & 0x0800) ? Cls_ProgramText(LE_Get32(rec + kCfTitle)) : nullptr);
    Media_PaintSpace(dc);
    DrawKeyClone(dc, true, shown);
  }
  if (d.busy && (d.state == MS_POST || d.state == MS_POLL)) {
    Media_PaintBusy(dc);
    return;
  }
  if (d.listRepaint || d.busyDrawn) Media_PaintList(dc, d.busyDrawn != 0);
  if (d.marqueeDirty) Media_PaintMarquee(dc);
}

u16 CFD_Signal(const u8*, ObjInstance* inst, u16 msg, u32 arg) {
  MediaData& d = D();
  CheckAutoLoad();
  switch (msg) {
    case OM_UPDATE: {
      u16 r = arg ? OS_REPAINT : 0;
      switch (d.state) {
        case MS_START:
          Media_ReadDrive();
          d.state = MS_IDLE;
          Refresh();
          return OS_REPAINT;
        case MS_IDLE: {
          Media_RepeatHeldKey();
          if (d.pendingKey) {
            const u16 key = d.pendingKey;
            // Emptied before the key runs, so each stored key acts once.
            d.pendingKey = 0;
            if (KeyProcess(key) & 2) return Close(inst);
            r |= OS_REPAINT;
          } else if (sysTic - d.refreshTick >= 100) {
            // The open browser follows the drive once a second.
            Media_ReadDrive();
            // Tells Finished that the operator did not ask for this listing, which allows the
            // fallback to the root.
            d.autoRefresh = 1;
            Refresh();
            if (d.spaceDrawn == 0 || d.listRepaint) r |= OS_REPAINT;
          }
          if (Media_MarqueeStep()) r |= OS_REPAINT;
          return r;
        }
        case MS_POST:
          // While removeSafe is set the waiting request is dropped, not kept; idle refreshes start
          // a new listing later.
          if (removeSafe) {
            d.state = MS_IDLE;
            return r;
          }
          if (CFM_IsBlkReady(pDirCFCB)) {
            if (d.op == kOpDelete || d.op == kOpDelAll || d.op == kOpFormat) {
              StartWorker(d.op);
            } else {
              Post(d.op);
            }
            return static_cast<u16>(r | OS_REPAINT);
          }
          // A block that is not ready shares the busy timing below. The state test there prevents
          // polling for a request not yet sent.
          [[fallthrough]];
        case MS_POLL: {
          if (d.state == MS_POLL) {
            u32 result = 0;
            if (CFM_PollReq(pDirCFCB, &result) == 4) return static_cast<u16>(r | Finished(inst, result));
          }
          // Example: a request stamped at tick 1000 with wait 30 shows the busy sign at 1030; from
          // then on the hand moves every 100 ticks, and "& 7" takes it from 7 back to 0.
          if (!d.busy && sysTic - d.reqTick >= d.wait) {
            d.busy = 1;
            d.wait = 100;
            d.reqTick = sysTic;
            return OS_REPAINT;
          }
          if (d.busy && sysTic - d.reqTick >= d.wait) {
            d.reqTick = sysTic;
            d.hand = static_cast<u8>((d.hand + 1) & 7);
            return OS_REPAINT;
          }
          return r;
        }
        default: return r;
      }
    }
    case OM_KEY: {
      // With PressKeyON set the key is meant for the browser; otherwise it goes to the password
      // entry.
      if (PressKeyON) {
        PressKeyON = 0;
        const u16 key = static_cast<u16>(arg);
        if (key == 27) return Close(inst);
        // Keys are also taken during a listing and wait in pendingKey until the state is idle.
        // There is one slot, so a later key replaces an earlier one.
        if ((d.state == MS_IDLE || Media_Listing()) && (key == 13 || key == kKeyUp || key == kKeyDown)) {
          d.pendingKey = key == 13 ? u16{kKeyEnter} : key;
        }
        return 0;
      }
      const u32 res = Media_PasswordKey(static_cast<u8>(arg));
      if (res == FED_ESCAPE && d.autoLoad) ClearAutoLoad();
      if (res == FED_ENTER || res == FED_ESCAPE) return OS_REPAINT | OS_REFUSE;
      return res == FED_CHANGED ? OS_REPAINT : 0;
    }
    case OM_RESTORED: return Media_PasswordRestored(inst, false);
    case OM_TOUCH: {
      const i16 x = Cls_ArgX(arg), y = Cls_ArgY(arg);
      switch (d.state) {
        case MS_RESULT:
          // While a box is open, touches beside its buttons end here and cannot reach the list or
          // keys beneath it.
          if (!Cls_PtIn(d.errOk, x, y)) return 0;
          TCH_Beep(3);
          d.state = MS_IDLE;
          d.listRepaint = 1;
          Refresh();
          return OS_REPAINT;
        case MS_CONFIRM:
          if (Cls_PtIn(d.cfmOk, x, y)) {
            TCH_Beep(3);
            if (d.op == kOpSelect) {
              if (CFM_LoadSelect(fileselectfn)) return Close(inst);
              Fail(2500);
              return OS_REPAINT;
            }
            d.state = MS_POST;
            d.reqTick = sysTic;
            return OS_REPAINT;
          }
          if (Cls_PtIn(d.cfmCancel, x, y)) {
            TCH_Beep(3);
            d.state = MS_IDLE;
            d.listRepaint = 1;
            return OS_REPAINT;
          }
          return 0;
        // A touch anywhere ends the picture. It covered the whole display, so staticDrawn is
        // cleared to have the window painted anew.
        case MS_IMAGE:
          VIDM_Cmd(13, 0, 0);
          d.state = MS_IDLE;
          d.staticDrawn = 0;
          return OS_REPAINT;
        default: break;
      }
      u16 r = 0;
      if (Media_TouchList(x, y, &r)) return r;
      const i32 k = Media_KeyAt(x, y);
      if (k < 0 || (d.state != MS_IDLE && d.state != MS_CONFIRM && !Media_Listing())) return 0;
      const u16 s = Effective(static_cast<u32>(k));
      if (s == MKS_DISABLED || s == MKS_HIDDEN) return 0;
      // Esc closes at the touch itself, even during a listing; other keys are handed to
      // Media_PressKey.
      if (kKeys[k].code == kKeyEsc) {
        TCH_Beep(3);
        return Close(inst);
      }
      if (d.state != MS_IDLE && !Media_Listing()) return 0;
      return Media_PressKey(k);
    }
    case OM_RELEASE: return Media_ReleaseKey();
    default: return 0;
  }
}

// Frees nothing: the state sits in This_Data and globals, and Close is what cancels a request.
void CFD_Destroy(const u8*, ObjInstance*) {}

// Holds the value of the last CFD_Create and is 0 before the first.
u8 CFD_Permissions() { return g_perm; }
