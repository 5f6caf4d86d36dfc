// Clone: the "Clone Unit" system dialog. Make Clone saves the controller's
// program as AUTOLOAD.PGM on the SD card with its registers in clone.dat; Load
// Clone checks A:\AUTOLOAD.PGM, asks for the passwords of protected programs
// and loads it. The card manager does the file work on the directory block.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/bkuprstr.h"
#include "core/clone.h"
#include "core/plc_regs.h"
#include "graphics/util.h"
#include "hmi/classes.h"
#include "hmi/field_edit.h"
#include "hmi/keys.h"
#include "hmi/media_dir.h"
#include "hmi/objm.h"
#include "hmi/sys_dialog.h"
#include "platform/touch.h"

namespace {

// Drives both clone directions with one state machine on This_Data: Clone_Signal lists the card
// first, then RunKey sets filespec and op, the request is posted when the directory block is free,
// and Finished handles its result. Making a clone takes two steps, the program file through the
// card manager and then the register file written directly by MakeDat. A failed clone operation
// sets a system bit, and a result box appears only if the user program did not start the
// operation. Clone_Paint draws from the state and the drawn flags.
enum : u16 {
  kOpList = MOP_LIST, kOpHeader = MOP_HEADER, kOpCheck = MOP_CHECK, kOpLoad = MOP_LOAD, kOpRelease = MOP_RELEASE,
  kOpMake = 254,
};
constexpr u16 kKeyLoad = 1, kKeyMake = 254, kKeyUp = 30, kKeyDown = 31, kKeyEsc = 27;
// Status bits of the system registers (bit addresses).
constexpr u32 kMakeCloneError = 5690, kLoadCloneError = 5691;
// The register image needs more than this on the card.
constexpr u64 kDatBytes = 109177;

// The order here is not the order on the screen, where Load is leftmost. Media_KeyAt's index
// selects the entry and its keyState.
constexpr MediaKey kKeys[5] = {
    {390, 415, 115, 60, kKeyUp, MK_UP, nullptr, nullptr},
    {265, 415, 115, 60, kKeyDown, MK_DOWN, nullptr, nullptr},
    {140, 415, 115, 60, kKeyMake, MK_TEXT, "Make", "Clone"},
    {15, 415, 115, 60, kKeyLoad, MK_TEXT, "Load", "Clone"},
    {515, 415, 115, 60, kKeyEsc, MK_TEXT, "Esc", nullptr},
};

MediaData& D() { return This_Data; }

// Only raises a status bit; nothing in this dialog clears it again.
void SetBit(u32 address) {
  const u8 one = 1;
  PlcReg_Set(address, &one, 1);
}

// Shows a result unless the operation was started by the user program.
void Show(i32 code, bool byProgram) {
  if (byProgram) return;
  D().error = code;
  D().noticeDrawn = 0;
  D().state = MS_RESULT;
}

// Prepares a listing for MS_POST to send. With a drive status set it makes no request and leaves
// listError alone, which is why MS_START stores that status beforehand.
void UpdateDir() {
  if (!Media_BuildPath(filespec, "*", "*")) {
    D().listError = 1001;
    D().count = 0;
    D().state = MS_IDLE;
    D().staticDrawn = 0;
    return;
  }
  if (D().driveStatus == 0) {
    D().op = kOpList;
    D().state = MS_POST;
    D().wait = 30;
  } else {
    D().state = MS_IDLE;
  }
}

void Post() {
  // The clone works on A: only (RmSlot stays 0).
  switch (D().op) {
    case kOpList: Media_PostListing(); break;
    case kOpHeader:
    case kOpCheck:
    case kOpLoad:
    case kOpRelease: Media_PostLoad(D().op); break;
    // Here op is kOpMake: the same request 20 with which the media browser saves a program.
    default: CFM_LoadReq(pDirCFCB, 0, 20, reinterpret_cast<uintptr_t>(filespec), 0); break;
  }
}

// A finished request; returns the signal result (0x400 when the keypad opens).
u16 Finished(ObjInstance* inst, u32 result) {
  MediaData& d = D();
  // Idle is the default outcome; Show, UpdateDir and Media_LoadNext may replace it, so it has to
  // be set before them.
  d.state = MS_IDLE;
  d.busy = 0;
  const i32 code = static_cast<i32>(result);
  // Load and make have separate flags for a start by the user program, and each silences only its
  // own result box.
  const bool loadByProgram = Clon_McLinited_GetData() != 0;
  switch (d.op) {
    case kOpHeader:
    case kOpCheck: {
      if (code) {
        SetBit(kLoadCloneError);
        Show(code, loadByProgram);
        return OS_REPAINT;
      }
      return Media_LoadNext(inst);
    }
    case kOpLoad:
    case kOpRelease: {
      i32 c = code;
      // A wrong password replaces the release's own result. The flag is then cleared in either
      // case, so it cannot spoil a later load.
      if (d.op == kOpRelease && fBadPswd) c = 2001;
      fBadPswd = 0;
      if (c) {
        SetBit(kLoadCloneError);
        Show(c, loadByProgram);
      }
      return OS_REPAINT;
    }
    case kOpMake: {
      const bool byProgram = Clon_McInited_GetData() != 0;
      if (code) {
        SetBit(kMakeCloneError);
        Show(code, byProgram);
        return OS_REPAINT;
      }
      // The program file has just used up space, so the free size is read again before it is
      // tested.
      Media_ReadDrive();
      // Example: 106 KB is 108544 bytes and fails, 107 KB is 109568 and passes. The product is 64
      // bits wide because 4194304 KB would wrap to 0 in 32 bits.
      if (static_cast<u64>(d.freeKb) * 1024 <= kDatBytes) {
        SetBit(kMakeCloneError);
        Show(3201, byProgram);
        return OS_REPAINT;
      }
      // Written at once, without a request, and only after the program file is complete. A result
      // other than 0 is the code to show; 3300 below reports success through the same box.
      const i16 dat = MakeDat("A:\\clone.dat");
      if (dat) {
        SetBit(kMakeCloneError);
        Show(dat, byProgram);
      } else {
        Show(3300, byProgram);
      }
      Media_ReadDrive();
      d.spaceDrawn = 0;
      // UpdateDir overwrites the state, so it is remembered here to tell whether a box is open.
      const u16 shown = d.state;
      UpdateDir();
      // The result box stays until "Ok"; the listing follows it.
      if (shown == MS_RESULT) d.state = MS_RESULT;
      return OS_REPAINT;
    }
    default: {
      // Falls back to the root once: with pathname empty, a second 1000 goes to Media_TakeListing
      // as an ordinary list error.
      if (code == 1000 && pathname[0]) {
        pathname[0] = 0;
        UpdateDir();
        return OS_REPAINT;
      }
      Media_TakeListing(result);
      return OS_REPAINT;
    }
  }
}

// After a failed listing only Make Clone on an empty card acts.
bool KeyAllowed(u16 code) {
  const MediaData& d = D();
  return !d.listError || (code == kKeyMake && d.listError == 1002 && d.driveStatus == 0);
}

void RunKey(u16 key) {
  MediaData& d = D();
  switch (key) {
    case kKeyUp: Media_Move(-1); break;
    case kKeyDown: Media_Move(1); break;
    case kKeyMake:
      std::snprintf(filespec, sizeof filespec, "%s", "AUTOLOAD.PGM");
      d.op = kOpMake;
      // A clone started by the user program skips the question, which would otherwise wait for a
      // touch.
      d.state = Clon_McInited_GetData() ? MS_POST : MS_CONFIRM;
      d.confirmDrawn = 0;
      break;
    case kKeyLoad: {
      const CfmEntry* e = Media_Selected();
      // A selected folder blocks the key. Otherwise the selected row does not matter, as the file
      // is always A:\AUTOLOAD.PGM.
      if (e && (e->attributes & 0x10)) break;
      std::snprintf(filespec, sizeof filespec, "%s", "A:\\AUTOLOAD.PGM");
      d.op = kOpHeader;
      d.state = MS_POST;
      break;
    }
    default: break;
  }
}

// Cancels the request before the dialog goes and restores the flags from before Clone_Create. The
// caller returns OS_REFUSE itself.
void Close(ObjInstance* inst) {
  CFM_CancelReq(pDirCFCB);
  Media_PasswordClosed();
  inst->state = D().savedFlags;
}

}  // namespace

u16 Clone_Create(const u8*, ObjInstance* inst) {
  MediaData& d = D();
  // Comes first, because Media_Layout and the lines below fill in the fresh data. The drive is not
  // read until the first update in MS_START.
  d = MediaData{};
  RmSlot = 0;
  Media_Layout(inst->dc, kKeys, 5);
  d.savedFlags = inst->state;
  inst->state |= OST_VISIBLE;
  inst->rect = d.window;
  for (u16& s : d.keyState) s = MKS_UP;
  d.keyIndex = -1;
  d.state = MS_START;
  // These names are shared with the media browser, so they are emptied to start at the root of A:
  // and not in a folder left from there.
  std::memset(filespec, 0, sizeof filespec);
  std::memset(cwdname, 0, sizeof cwdname);
  std::memset(pathname, 0, sizeof pathname);
  std::memset(SIFile, 0, sizeof SIFile);
  std::memset(tbuf, 0, sizeof tbuf);
  fLogin = fBadPswd = fCurrent = 0;
  password = 0;
  if (inst->dc) GDI_SelectFont(inst->dc, 32, nullptr, nullptr);
  return sizeof(ObjInstance);
}

void Clone_Paint(const u8*, ObjInstance* inst, u16 mode) {
  MediaData& d = D();
  GDI_DC* dc = inst->dc;
  const bool all = (mode & 1) || !d.staticDrawn;
  if (all) {
    Media_PaintWindow(dc, "Clone Unit", nullptr);
    DrawKeyClone(dc, true);
  }
  if (!(mode & 3)) return;
  if (!d.spaceDrawn) Media_PaintSpace(dc);
  DrawKeyClone(dc, false);
  if (d.state == MS_RESULT) {
    if (!d.noticeDrawn) DrawNotifyClone(dc, d.error);
    return;
  }
  if (d.state == MS_CONFIRM) {
    if (!d.confirmDrawn) Media_DrawConfirm(dc, "Make Clone");
    return;
  }
  if (d.noticeDrawn || d.confirmDrawn) {
    // The box is gone: the window under it again.
    d.noticeDrawn = d.confirmDrawn = 0;
    Media_PaintWindow(dc, "Clone Unit", nullptr);
    Media_PaintSpace(dc);
    DrawKeyClone(dc, true);
  }
  if (d.busy && (d.state == MS_POST || d.state == MS_POLL)) {
    Media_PaintBusy(dc);
    return;
  }
  // The list is also drawn when only the busy sign has gone, since that sign covered it.
  if (d.listRepaint || d.busyDrawn) Media_PaintList(dc, d.busyDrawn != 0);
  if (d.marqueeDirty) {
    // The line under the list shows the folder listed.
    char folder[MD_PATH + 16];
    char path[MD_PATH];
    if (!Media_BuildPath(path, nullptr, nullptr)) std::snprintf(path, sizeof path, "A:");
    // Example: "A:" has no backslash and becomes "Folder: A:\", while "A:\LOG" stays as it is. The
    // 16 spare bytes hold the 8 characters of "Folder: ", the added backslash and the closing
    // zero.
    std::snprintf(folder, sizeof folder, "Folder: %s%s", path, std::strchr(path, '\\') ? "" : "\\");
    Media_PaintMarquee(dc, folder);
  }
}

u16 Clone_Signal(const u8*, ObjInstance* inst, u16 msg, u32 arg) {
  MediaData& d = D();
  switch (msg) {
    case OM_UPDATE: {
      u16 r = arg ? OS_REPAINT : 0;
      switch (d.state) {
        case MS_START:
          d.marqueeDirty = 1;
          Media_ReadDrive();
          // Stored here because UpdateDir sends no listing for a drive with a status, and
          // KeyAllowed would otherwise let the keys act.
          d.listError = d.driveStatus ? d.driveStatus : 0;
          d.state = MS_IDLE;
          UpdateDir();
          return OS_REPAINT;
        case MS_IDLE: {
          Media_RepeatHeldKey();
          if (d.pendingKey) {
            const u16 key = d.pendingKey;
            d.pendingKey = 0;
            if (KeyAllowed(key)) RunKey(key);
            r |= OS_REPAINT;
          }
          return r;
        }
        case MS_POST:
          // While removeSafe is set the request stays in MS_POST and goes out once it clears; the
          // media browser drops it instead.
          if (!removeSafe && CFM_IsBlkReady(pDirCFCB)) {
            Post();
            d.error = 0;
            d.state = MS_POLL;
            d.reqTick = sysTic;
          } else if (sysTic - d.reqTick >= d.wait) {
            d.reqTick = sysTic;
          }
          return r;
        case MS_POLL: {
          u32 result = 0;
          if (CFM_PollReq(pDirCFCB, &result) == 4) return static_cast<u16>(r | Finished(inst, result));
          if (!d.busy && sysTic - d.reqTick >= d.wait) {
            d.busy = 1;
            d.reqTick = sysTic;
            return OS_REPAINT;
          }
          // After the busy sign appears, the hand takes one of its 8 positions every 100 ticks.
          if (d.busy && sysTic - d.reqTick >= 100) {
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
      // A key meant for the page is consumed without effect; only password entry uses keys here.
      if (PressKeyON) {
        PressKeyON = 0;
        return 0;
      }
      const u32 res = Media_PasswordKey(static_cast<u8>(arg));
      if (res == FED_ENTER || res == FED_ESCAPE) return OS_REPAINT | OS_REFUSE;
      return res == FED_CHANGED ? OS_REPAINT : 0;
    }
    case OM_RESTORED: return Media_PasswordRestored(inst, true);
    case OM_TOUCH: {
      const i16 x = Cls_ArgX(arg), y = Cls_ArgY(arg);
      if (d.state == MS_RESULT) {
        if (!Cls_PtIn(d.errOk, x, y)) return 0;
        TCH_Beep(3);
        d.state = MS_IDLE;
        UpdateDir();
        return OS_REPAINT;
      }
      if (d.state == MS_CONFIRM) {
        if (Cls_PtIn(d.cfmOk, x, y)) {
          TCH_Beep(3);
          d.state = MS_POST;
          return OS_REPAINT;
        }
        if (Cls_PtIn(d.cfmCancel, x, y)) {
          TCH_Beep(3);
          d.state = MS_IDLE;
          return OS_REPAINT;
        }
        return 0;
      }
      u16 r = 0;
      if (Media_TouchList(x, y, &r)) return r;
      const i32 k = Media_KeyAt(x, y);
      if (k < 0 || d.keyState[k] == MKS_DISABLED || d.keyState[k] == MKS_HIDDEN) return 0;
      const u16 code = kKeys[k].code;
      // Tested before the state and KeyAllowed, so the dialog can be left after a failed listing
      // or during a request, which Close cancels.
      if (code == kKeyEsc) {
        TCH_Beep(3);
        Close(inst);
        return OS_REFUSE;
      }
      // A key tapped while the card is listed waits for the listing; whether it may
      // act is known once the listing is in.
      if (Media_Listing()) return Media_PressKey(k);
      if (d.state != MS_IDLE || !KeyAllowed(code)) return 0;
      return Media_PressKey(k);
    }
    case OM_RELEASE: return Media_ReleaseKey();
    default: return 0;
  }
}

// Has nothing to free: the data is shared and static, and Close ends a pending request.
void Clone_Destroy(const u8*, ObjInstance*) {}
