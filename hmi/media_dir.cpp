/*
 * Supplies the common parts of the media browsers: window layout, file list, keys, dialogs, file
 * name marquee and the steps of loading a clone. Nearly all of it works on This_Data, whose
 * geometry Media_Layout must set before anything is drawn or touched. A listing is requested by
 * Media_PostListing and taken over by Media_TakeListing, which marks what has to be repainted; the
 * paint functions clear those marks. A load goes from header to check to load, with Media_LoadNext
 * choosing the step and detouring to the numeric keypad when a password is needed. A refused
 * password leads to the release request instead.
 */
#include "hmi/media_dir.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/bkuprstr.h"
#include "core/cf_api.h"
#include "graphics/fonts.h"
#include "graphics/util.h"
#include "hmi/field_edit.h"
#include "hmi/keypad_common.h"
#include "hmi/objm.h"
#include "hmi/sys_dialog.h"
#include "platform/fpga.h"
#include "platform/touch.h"

char filespec[MD_PATH];
char cwdname[MD_PATH];
char pathname[MD_PATH];
CfmListRequest dirParm;
u8 SIFile[80];
// The result of Encrypt on the number typed, not the number itself; meaningful only while fLogin
// is set.
u32 password = 0;
// fLogin: a password was confirmed with Enter. fBadPswd: the password step was refused. fCurrent:
// the keypad asks for the current program's password, not the new one's.
u8 fLogin = 0, fBadPswd = 0, fCurrent = 0;
char tbuf[128];
char fileselectfn[MD_PATH];
u8 RmSlot = 0;
MediaData This_Data;

namespace {

// The marquee.
char CursorFilename[256 + 16];
// Entry the marquee text belongs to, -1 for none; compared with the selection on each step.
i32 CursorIndex = -1;
u8 PermitMarquee = 0;
u32 Tick = 0, MarqueeTick = 0, MarqueestopTick = 0;
u32 FilenameIndex = 0;
u8 g_phase = 0;  // 0 still at the start, 1 scrolling, 2 still at the end
char FbarContent[MD_MARQUEE + 1];

// The password field the keypad edits for the browser.
EditInstance g_pwField;
u8 g_pwText[32];
alignas(2) u8 g_pwTitle[2 + 2 * 40];

// The prompt in the program's text form, its line count in front.
const void* Prompt(const char* text) {
  // The cleared buffer supplies the terminator. At most 38 characters fit: in 16-bit form that is
  // 2 bytes of count, 76 of text and 2 of terminator, within the 82 bytes.
  std::memset(g_pwTitle, 0, sizeof g_pwTitle);
  const size_t n = std::min<size_t>(std::strlen(text), 38);
  if (PGM_UnicodePresent) {
    LE_Put16(g_pwTitle, 1);
    for (size_t i = 0; i < n; ++i) LE_Put16(g_pwTitle + 2 + 2 * i, static_cast<u8>(text[i]));
    return g_pwTitle + 2;
  }
  g_pwTitle[0] = 1;
  std::memcpy(g_pwTitle + 1, text, n);
  return g_pwTitle + 1;
}

constexpr u16 kSelected = 0xFFEC;

// A status code and its wording. Media_ErrorText lets these entries override the card manager's
// text for the same code.
struct CodeText {
  i32 code;
  const char* text;
};
// The browsers' own.
constexpr CodeText kErrors[] = {
    {1, "Bad Format"},
    {82, "Formatting...please wait"},
    {83, "Busy with another operation"},
    {1000, "Directory path does not exist"},
    {1001, "Path exceeds buffer space"},
    {1002, "Directory Empty"},
    {1003, "Access Denied"},
    {1050, "Incompatible File"},
    {2001, "Invalid Password."},
    {2002, "Program does not match model"},
    {2004, "Program Port Busy"},
    {2005, "Program Port Owned by Ladder"},
    {2007, "Incompatible program version"},
    {2500, "No File Select Configuration"},
    {3200, "Clone.dat doesn't exist. in RM"},
    {3201, "CLONING FAILED:Less free space"},
    {3300, "SUCCESS: MAKE CLONE operation"},
};

// Entries the card manager's table holds now (the table is bounded).
u32 Entries() { return std::min<u32>(CfmEntryCount, CFM_MAX_ENTRIES); }
// Null for an index past the table's present end, so a selection left over from a longer listing
// is not followed.
const CfmEntry* Entry(u32 i) { return i < Entries() ? pEntryTbl[i] : nullptr; }

// Name and extension of an entry, each ended inside its field.
std::string FieldText(const char* p, size_t cap) { return std::string(p, strnlen(p, cap)); }
// The dot is added only when there is an extension.
std::string FullName(const CfmEntry& e) {
  std::string n = FieldText(e.name, sizeof e.name);
  const std::string x = FieldText(e.ext, sizeof e.ext);
  if (!x.empty()) n += "." + x;
  return n;
}

// Arrow and enter symbols centred in a key.
void Arrow(GDI_DC* dc, const GDI_Rect& r, bool up, u16 ink) {
  const i16 cx = static_cast<i16>((r.left + r.right) / 2), cy = static_cast<i16>((r.top + r.bottom) / 2);
  // A fifth of the key's height, at least 3 pixels. A height of 40 gives 8: the tip lies 8 pixels
  // from the centre and the base 8 on the other side.
  const i16 s = static_cast<i16>(std::max((r.bottom - r.top) / 5, 3));
  const i16 p[6] = {cx, static_cast<i16>(up ? cy - s : cy + s), static_cast<i16>(cx - s),
                    static_cast<i16>(up ? cy + s : cy - s), static_cast<i16>(cx + s),
                    static_cast<i16>(up ? cy + s : cy - s)};
  GDI_SetPen(dc, 1, 1, static_cast<i16>(ink));
  GDI_SetFillColor(dc, static_cast<i16>(ink));
  GDI_FillPolygon(dc, p, 3);
}

}  // namespace

void SymUp(GDI_DC* dc, const GDI_Rect& r, u16 ink) { Arrow(dc, r, true, ink); }
void SymDn(GDI_DC* dc, const GDI_Rect& r, u16 ink) { Arrow(dc, r, false, ink); }

void SymCR(GDI_DC* dc, const GDI_Rect& r, u16 ink) {
  const i16 cx = static_cast<i16>((r.left + r.right) / 2), cy = static_cast<i16>((r.top + r.bottom) / 2);
  // With s = 8 the stroke runs from 8 right and 8 above the centre down to the middle, then left
  // to 8 left of it. The arrow head spans 12 to 4 pixels left of the centre.
  const i16 s = static_cast<i16>(std::max((r.bottom - r.top) / 5, 3));
  GDI_SetPen(dc, 1, 3, static_cast<i16>(ink));
  GDI_MoveTo(dc, static_cast<i16>(cx + s), static_cast<i16>(cy - s));
  GDI_LineTo(dc, static_cast<i16>(cx + s), cy);
  GDI_LineTo(dc, static_cast<i16>(cx - s), cy);
  const i16 p[6] = {static_cast<i16>(cx - s - s / 2), cy, static_cast<i16>(cx - s / 2), static_cast<i16>(cy - s / 2),
                    static_cast<i16>(cx - s / 2), static_cast<i16>(cy + s / 2)};
  GDI_SetPen(dc, 1, 1, static_cast<i16>(ink));
  GDI_SetFillColor(dc, static_cast<i16>(ink));
  GDI_FillPolygon(dc, p, 3);
}

namespace {

void DrawKey(GDI_DC* dc, u32 k, u16 st) {
  const MediaKey& key = This_Data.keys[k];
  const GDI_Rect r = Media_KeyRect(k);
  // Recorded before the hidden case returns, so DrawKeyClone does not redraw a hidden key until
  // its state changes.
  This_Data.keyStateDrawn[k] = st;
  if (st == MKS_HIDDEN) {
    SysDlg_Fill(dc, r, UTIL_SILVER);
    return;
  }
  SysDlg_Button(dc, r, nullptr, st == MKS_DISABLED ? 0 : st == MKS_PRESSED ? 2 : 1);
  const u16 ink = st == MKS_DISABLED ? UTIL_DARK : 0;
  const GDI_Rect d = Cls_DrawRect(r);
  switch (key.symbol) {
    case MK_UP: SymUp(dc, d, ink); break;
    case MK_DOWN: SymDn(dc, d, ink); break;
    case MK_ENTER: SymCR(dc, d, ink); break;
    default: {
      GDI_SelectFont(dc, 32, nullptr, nullptr);
      // A second face splits the key at mid-height, one line in each half.
      if (!key.face2) {
        Cls_DrawText(dc, key.face1, ink, 36, d);
      } else {
        const i16 mid = static_cast<i16>((d.top + d.bottom) / 2);
        Cls_DrawText(dc, key.face1, ink, 36, SysDlg_Rect(d.left, d.top + 4, d.right, mid));
        Cls_DrawText(dc, key.face2, ink, 36, SysDlg_Rect(d.left, mid, d.right, d.bottom - 4));
      }
      break;
    }
  }
}

// The system font, or a narrower one when a line of the text would not fit.
void FitFont(GDI_DC* dc, const char* text, i32 room) {
  // Tries the fonts in this order and stops at the first whose widest line fits. If none does,
  // font 1 stays selected and the text may overrun.
  for (i32 font : {32, 2, 1}) {
    GDI_SelectFont(dc, font, nullptr, nullptr);
    i32 widest = 0;
    const char* p = text;
    // Bytes below 4 end a line here, so each line is measured on its own.
    while (*p) {
      const char* end = p;
      while (*end && static_cast<u8>(*end) >= 4) ++end;
      i32 w = 0;
      GDI_GetTextnWidth(dc, p, &w, static_cast<i32>(end - p));
      widest = std::max(widest, w);
      p = *end ? end + 1 : end;
    }
    if (widest <= room) return;
  }
}

void DrawDialogBox(GDI_DC* dc, u16 bar, const char* headline) {
  SysDlg_Frame(dc, This_Data.dialog, bar, headline);
}

}  // namespace

void Media_Layout(GDI_DC* dc, const MediaKey* keys, u8 nKeys) {
  MediaData& d = This_Data;
  d.keys = keys;
  d.nKeys = std::min<u8>(nKeys, 8);
  d.window = SysDlg_Centred(650, 480);
  i32 cw = 0, h = 0;
  if (dc) GDI_SelectFont(dc, 32, &cw, &h);
  if (h <= 0) h = 24;
  if (cw <= 0) cw = 12;
  d.charWidth = static_cast<u16>(cw);
  d.rowHeight = static_cast<u16>(h);
  const GDI_Rect& w = d.window;
  d.title = SysDlg_Rect(w.left + 4, w.top + 4, w.right - 4, w.top + 39);
  // The areas below the list are stacked from its bottom edge. With 24-pixel rows the list ends
  // 138 pixels above the window's bottom, the marquee covers 10 to 34 pixels below the list and
  // the space boxes 44 to 71, which leaves 67 pixels beneath them.
  d.list = SysDlg_Rect(w.left + 15, w.top + 49, w.right - 15, w.bottom - 90 - 2 * h);
  d.marquee = SysDlg_Rect(w.left + 15, d.list.bottom + 10, w.right - 15, d.list.bottom + 10 + h);
  const i32 y = d.list.bottom + 20 + h;
  d.space = SysDlg_Rect(w.left + 15, y, w.right - 15, y + h + 3);
  // Whole rows between the border lines. At least one remains with a very tall font, and MD_ROWS
  // is the upper limit.
  d.rows = static_cast<u16>(std::clamp<i32>((d.list.bottom - d.list.top + 1 - 2) / h, 1, MD_ROWS));
  d.dialog = SysDlg_Centred(390, 160);
  const GDI_Rect& g = d.dialog;
  const i32 cx = (g.left + g.right) / 2;
  d.errOk = SysDlg_Rect(cx - 65, g.bottom - 67, cx + 66, g.bottom - 26);
  d.cfmOk = SysDlg_Rect(g.left + 39, g.bottom - 67, g.left + 39 + 131, g.bottom - 26);
  d.cfmCancel = SysDlg_Rect(g.right - 39 - 131, g.bottom - 67, g.right - 39, g.bottom - 26);
}

GDI_Rect Media_KeyRect(u32 k) {
  if (k >= This_Data.nKeys) return {};
  const MediaKey& key = This_Data.keys[k];
  const GDI_Rect& w = This_Data.window;
  // Key positions are relative to the window. Right and bottom are the last pixels inside, hence -
  // 1.
  return SysDlg_Rect(w.left + key.x, w.top + key.y, w.left + key.x + key.w - 1, w.top + key.y + key.h - 1);
}

// Returns the first key hit, or -1. Callers must filter out the -1 before Media_PressKey, which
// indexes with the value unchecked.
i32 Media_KeyAt(i32 x, i32 y) {
  for (u32 k = 0; k < This_Data.nKeys; ++k)
    if (Cls_PtIn(Media_KeyRect(k), x, y)) return static_cast<i32>(k);
  return -1;
}

void Media_ReadDrive() {
  u32 parm[6] = {};
  // Slot 5 carries the drive in; slots 0, 1 and 2 bring back free space, total space and status.
  parm[5] = RmSlot;
  if (!CFM_GetParm(parm)) parm[2] = static_cast<u32>(CF_INVALID);
  MediaData& d = This_Data;
  // The boxes are repainted only when a figure has changed.
  if (d.freeKb != parm[0] || d.totalKb != parm[1]) d.spaceDrawn = 0;
  d.freeKb = parm[0];
  d.totalKb = parm[1];
  d.driveStatus = static_cast<i32>(parm[2]);
}

bool Media_BuildPath(char* out, const char* name, const char* ext) {
  // Slots 0, 1 and 2 give A, B and Z; a larger number falls back to A.
  std::string p = std::string(1, "ABZ"[RmSlot < 3 ? RmSlot : 0]) + ":";
  auto add = [&](const std::string& part) {
    if (part.empty()) return;
    if (p.back() != '\\') p += '\\';
    p += part;
  };
  add(FieldText(cwdname, sizeof cwdname));
  add(FieldText(pathname, sizeof pathname));
  // Trailing spaces of padded names are dropped: slot 0, cwdname "DIR", pathname "SUB", name "PGM
  // " and ext "BIN" give A:\DIR\SUB\PGM.BIN. A null name yields just the directory.
  if (name) {
    std::string n = name;
    while (!n.empty() && n.back() == ' ') n.pop_back();
    std::string x = ext ? ext : "";
    while (!x.empty() && x.back() == ' ') x.pop_back();
    if (!x.empty()) n += "." + x;
    if (p.back() != '\\') p += '\\';
    p += n;
  }
  // Equality is refused too, since the terminator needs a byte. On false `out` is left as it was;
  // on true it must have room for MD_PATH bytes.
  if (p.size() >= MD_PATH) return false;
  std::memcpy(out, p.c_str(), p.size() + 1);
  return true;
}

void Media_PostListing() {
  // The pattern without the letter: the request names the drive.
  const char* pat = std::strchr(filespec, ':') ? std::strchr(filespec, ':') + 1 : filespec;
  std::snprintf(dirParm.path, sizeof dirParm.path, "%s", pat);
  // The parent entry is asked for only inside a subdirectory, as at the start there is nothing to
  // go up to.
  dirParm.keepDotDot = pathname[0] ? 1 : 0;
  dirParm.count = 0;
  // The request carries the address of dirParm, which is why that is a global and not a local.
  CFM_LoadReq(pDirCFCB, RmSlot, 10, reinterpret_cast<uintptr_t>(&dirParm), 0);
}

namespace {
// A fingerprint of the listing: a refresh that finds the same entries repaints nothing.
u64 Fingerprint(i32 result) {
  // A multiply-and-xor hash seeded with the result code, so an error and a good listing of the
  // same entries start from different values. Equal hashes are taken as equal listings.
  u64 h = 1469598103934665603ull ^ static_cast<u32>(result);
  auto mix = [&h](const void* p, size_t n) {
    for (size_t i = 0; i < n; ++i) h = (h ^ static_cast<const u8*>(p)[i]) * 1099511628211ull;
  };
  for (u32 i = 0; i < Entries(); ++i) {
    const CfmEntry& e = *pEntryTbl[i];
    mix(e.name, strnlen(e.name, sizeof e.name));
    mix(e.ext, strnlen(e.ext, sizeof e.ext));
    mix(&e.attributes, 1);
    mix(&e.time, 2);
    mix(&e.date, 2);
    mix(&e.size, 4);
  }
  return h;
}
// Fingerprint of the listing last marked for painting.
u64 g_listed = 0;
}  // namespace

void Media_TakeListing(u32 result) {
  MediaData& d = This_Data;
  const u16 before = d.count;
  const i32 r = static_cast<i32>(result);
  const u64 print = Fingerprint(r == 0 ? 0 : r);
  const i32 errorBefore = d.listError;
  if (r == 0) {
    d.count = static_cast<u16>(std::min<u32>(Entries(), 0xFFFF));
    d.listError = 0;
  } else {
    d.count = 0;
    // Without a subdirectory a missing path is reported as an empty directory.
    d.listError = (r == 1000 && !pathname[0]) ? 1002 : r;
  }
  if (d.count == 0) {
    d.top = d.row = 0;
  } else if (d.count != before && before != 0) {
    // The selection stays on its entry when entries come or go above it.
    const i32 sel = d.top + d.row + (static_cast<i32>(d.count) - before);
    const i32 s = std::clamp<i32>(sel, 0, d.count - 1);
    if (s < d.top) d.top = static_cast<u16>(s);
    if (s >= d.top + d.rows) d.top = static_cast<u16>(s - d.rows + 1);
    d.row = static_cast<u16>(s - d.top);
  }
  // Catches a selection still past the end, whatever led to it, and shows the last page: 20
  // entries in 8 rows give top 12, row 7.
  if (d.top + d.row >= d.count && d.count) {
    d.top = static_cast<u16>(d.count > d.rows ? d.count - d.rows : 0);
    d.row = static_cast<u16>(d.count - 1 - d.top);
  }
  d.listEmpty = d.count == 0;
  // Nothing is marked if entries, count and error are the same. An undrawn window has to go on,
  // because its list must be painted anyway.
  if (print == g_listed && d.count == before && d.listError == errorBefore && d.staticDrawn) return;
  g_listed = print;
  d.listRepaint = 1;
  std::memset(d.rowDirty, 1, sizeof d.rowDirty);
}

// Null when the list is empty or the card manager's table has become shorter than the selection.
const CfmEntry* Media_Selected() {
  const MediaData& d = This_Data;
  return d.count ? Entry(static_cast<u32>(d.top) + d.row) : nullptr;
}

void Media_Move(int dir) {
  MediaData& d = This_Data;
  if (d.count == 0) return;
  if (dir < 0) {
    if (d.row > 0) {
      // A move within the page dirties just the old and the new row; at the page's edge the list
      // scrolls by one and all rows are redrawn.
      d.rowDirty[d.row] = d.rowDirty[d.row - 1] = 1;
      --d.row;
    } else if (d.top > 0) {
      --d.top;
      std::memset(d.rowDirty, 1, sizeof d.rowDirty);
    }
  } else {
    // The selection stops at the last entry without wrapping. With 8 rows, row 7 of 20 entries at
    // top 0 becomes top 1, row 7.
    if (d.row + 1 < d.rows && d.top + d.row + 1 < d.count) {
      d.rowDirty[d.row] = d.rowDirty[d.row + 1] = 1;
      ++d.row;
    } else if (d.top + d.row + 1 < d.count) {
      ++d.top;
      std::memset(d.rowDirty, 1, sizeof d.rowDirty);
    }
  }
  d.listRepaint = 1;
}

bool Media_TouchList(i32 x, i32 y, u16* result) {
  MediaData& d = This_Data;
  if (!Cls_PtIn(d.list, x, y) || !d.rowHeight) return false;
  *result = 0;
  // The 1 skips the border line. With 24-pixel rows a touch 50 pixels below the list's top is 49 /
  // 24 = row 2.
  const i32 row = (y - d.list.top - 1) / d.rowHeight;
  if (row >= 0 && row < d.rows && d.top + row < d.count) {
    d.rowDirty[d.row] = d.rowDirty[row] = 1;
    d.row = static_cast<u16>(row);
    d.listRepaint = 1;
    TCH_Beep(3);
    *result = OS_REPAINT;
  }
  // True even when no entry lies under the touch: the touch belongs to the list, and the result of
  // 0 says nothing changed.
  return true;
}

u16 Media_PressKey(i32 k) {
  MediaData& d = This_Data;
  TCH_Beep(3);
  // `k` must be a valid key index. The key's code is left in pendingKey, which Media_ReleaseKey
  // does not clear, so a short tap is not lost when the key is let go.
  d.keyIndex = static_cast<i16>(k);
  d.keyState[k] = MKS_PRESSED;
  d.pendingKey = d.keys[k].code;
  d.repeatTick = sysTic;
  // 100 ticks before the first repeat; Media_RepeatHeldKey then shortens the wait to 10.
  d.repeatDelay = 100;
  return OS_REPAINT;
}

bool Media_Listing() {
  const MediaData& d = This_Data;
  return d.op == MOP_LIST && (d.state == MS_POST || d.state == MS_POLL);
}

u16 Media_ReleaseKey() {
  MediaData& d = This_Data;
  // A negative index means that no key is held, so a second release has no effect.
  if (d.keyIndex < 0) return 0;
  d.keyState[d.keyIndex] = MKS_UP;
  d.keyIndex = -1;
  return OS_REPAINT;
}

void Media_RepeatHeldKey() {
  MediaData& d = This_Data;
  if (d.keyIndex < 0) return;
  const MediaKey& key = d.keys[d.keyIndex];
  // Only the up and down keys repeat; others act once per press.
  if ((key.symbol != MK_UP && key.symbol != MK_DOWN) || sysTic - d.repeatTick < d.repeatDelay) return;
  d.repeatTick = sysTic;
  d.repeatDelay = 10;
  TCH_Beep(3);
  d.pendingKey = key.code;
}

void Media_PostLoad(u16 op) {
  switch (op) {
    case MOP_HEADER:
      // A new load starts logged out, so a password typed for an earlier one does not count.
      fLogin = 0;
      CFM_LoadReq(pDirCFCB, RmSlot, 16, reinterpret_cast<uintptr_t>(SIFile), 0);
      break;
    case MOP_CHECK:
      // The addresses of the globals are passed: filespec names the file, and Media_LoadNext reads
      // SIFile after this step as it does after the header step.
      CFM_LoadReq(pDirCFCB, RmSlot, 17, reinterpret_cast<uintptr_t>(filespec), reinterpret_cast<uintptr_t>(SIFile));
      break;
    case MOP_LOAD: CFM_LoadReq(pDirCFCB, RmSlot, 18, 0, 0); break;
    case MOP_RELEASE: CFM_LoadReq(pDirCFCB, RmSlot, 19, 0, 0); break;
    default: break;
  }
}

// Called when a step has finished, with its program data in SIFile; bit 0 there means password
// protected. After the header step that data concerns the current program, after the check step
// the new one. A protected program opens the keypad, and Media_PasswordRestored then carries on.
u16 Media_LoadNext(ObjInstance* browser) {
  MediaData& d = This_Data;
  const bool protectedPgm = SIFile[0] & 1;
  if (d.op == MOP_HEADER) {
    if (protectedPgm) {
      fCurrent = 1;
      d.state = MS_PWD_CURRENT;
      MorfKeypad(browser);
      return OS_MORPH | OS_REPAINT;
    }
    d.op = MOP_CHECK;
    d.state = MS_POST;
    return OS_REPAINT;
  }
  // The password given for the current program is tried on the new one first, so a shared password
  // is asked for once.
  if (protectedPgm && (!fLogin || !ValidatePassword(SIFile, password))) {
    fCurrent = 0;
    d.state = MS_PWD_NEW;
    MorfKeypad(browser);
    return OS_MORPH | OS_REPAINT;
  }
  Clon_LoadClone_SetData(1);
  d.op = MOP_LOAD;
  d.state = MS_POST;
  return OS_REPAINT;
}

u16 Media_PasswordRestored(ObjInstance* browser, bool escapeRefused) {
  MediaData& d = This_Data;
  // The loan ends first, so that the browser's instance is no longer answered with the password
  // field.
  Media_PasswordClosed();
  // The browser takes its full window back, and clearing staticDrawn forces a complete repaint
  // over the area the keypad covered.
  browser->rect = d.window;
  d.staticDrawn = 0;
  if (fLogin && ValidatePassword(SIFile, password)) {
    // The state still tells which password was asked for: the current program's leads to the
    // check, the new one's straight to the load.
    if (d.state == MS_PWD_CURRENT) {
      d.op = MOP_CHECK;
    } else {
      Clon_LoadClone_SetData(1);
      d.op = MOP_LOAD;
    }
  } else {
    // A wrong password counts as refused; Escape does so only when the caller passes
    // escapeRefused. In both cases the load is given up through the release request.
    if (fLogin || escapeRefused) fBadPswd = 1;
    d.op = MOP_RELEASE;
  }
  d.state = MS_POST;
  return OS_WANTFOCUS | OS_REPAINT;
}

const char* Media_ErrorText(i32 code, char* buf, size_t n) {
  if (code == 2006) {
    std::snprintf(buf, n, "Internal Error - %d", static_cast<int>(MCMD_Errno));
    return buf;
  }
  const char* text = CF_StatusText(code);
  // A match here replaces the card manager's text; a code known to neither gets the "Unknown"
  // wording with its number.
  for (const CodeText& e : kErrors)
    if (e.code == code) text = e.text;
  if (text) {
    std::snprintf(buf, n, "%s", text);
    return buf;
  }
  std::snprintf(buf, n, "Media Error - Unknown: %d", static_cast<int>(code));
  return buf;
}

// ---------------------------------------------------------------- drawing

void Media_PaintWindow(GDI_DC* dc, const char* title, const void* programTitle) {
  MediaData& d = This_Data;
  SysDlg_Panel(dc, Cls_DrawRect(d.window));
  SysDlg_Fill(dc, d.title, 63);
  GDI_SelectFont(dc, 32, nullptr, nullptr);
  const GDI_Rect t = Cls_DrawRect(d.title);
  // The program's title is in the program's own text form and needs the multi-line text call; the
  // fixed title is plain bytes.
  if (programTitle) {
    GDI_SetTextColor(dc, static_cast<i16>(UTIL_LIGHT));
    GDI_SetFillColor(dc, GDI_NOFILL);
    GDI_RectTextOut(dc, 36, &t, programTitle);
  } else {
    Cls_DrawText(dc, title, UTIL_LIGHT, 36, t);
  }
  const GDI_Rect l = Cls_DrawRect(d.list);
  GDI_SetPen(dc, 1, 1, 0);
  GDI_SetFillColor(dc, static_cast<i16>(UTIL_LIGHT));
  GDI_Rectangle(dc, l.left, l.top, l.right, l.bottom);
  const i32 x0 = d.space.left;
  const GDI_Rect s = d.space;
  Cls_DrawText(dc, "Free Kbytes:", 0, 33, SysDlg_Rect(x0, s.top, x0 + 155, s.bottom + 1));
  Cls_DrawText(dc, "Total Kbytes:", 0, 33, SysDlg_Rect(x0 + 310, s.top, x0 + 479, s.bottom + 1));
  // The panel has just covered the whole window, so everything on it is marked as undrawn. 0xFFFF
  // stands for a key not yet drawn, which makes DrawKeyClone paint it.
  d.staticDrawn = 1;
  d.spaceDrawn = 0;
  d.listRepaint = 1;
  d.marqueeDirty = 1;
  std::memset(d.rowDirty, 1, sizeof d.rowDirty);
  for (u32 k = 0; k < d.nKeys; ++k) d.keyStateDrawn[k] = 0xFFFF;
}

void Media_PaintSpace(GDI_DC* dc) {
  MediaData& d = This_Data;
  const i32 x0 = d.space.left;
  // The boxes start one pixel after the label areas drawn by Media_PaintWindow, at 156 and 480.
  const GDI_Rect boxes[2] = {SysDlg_Rect(x0 + 156, d.space.top, x0 + 290, d.space.bottom),
                             SysDlg_Rect(x0 + 480, d.space.top, x0 + 614, d.space.bottom)};
  const u32 values[2] = {d.freeKb, d.totalKb};
  GDI_SelectFont(dc, 32, nullptr, nullptr);
  for (int i = 0; i < 2; ++i) {
    const GDI_Rect b = Cls_DrawRect(boxes[i]);
    SysDlg_Fill(dc, boxes[i], UTIL_LIGHT);
    UTIL_ShadeRect(dc, &b, UTIL_DARK, UTIL_LIGHT, 1);
    char text[24];
    std::snprintf(text, sizeof text, "%10lu", static_cast<unsigned long>(values[i]));
    Cls_DrawText(dc, text, 0, 34, SysDlg_Rect(b.left, b.top, b.right - 4, b.bottom));
  }
  d.spaceDrawn = 1;
}

void DrawKeyClone(GDI_DC* dc, bool all, const u16* shown) {
  for (u32 k = 0; k < This_Data.nKeys; ++k) {
    // `shown` lets a caller display states other than the stored ones; they are still compared
    // with what was last drawn.
    const u16 st = shown ? shown[k] : This_Data.keyState[k];
    if (all || st != This_Data.keyStateDrawn[k]) DrawKey(dc, k, st);
  }
}

void Media_DrawNotice(GDI_DC* dc, const char* headline, const char* text) {
  MediaData& d = This_Data;
  DrawDialogBox(dc, 0xF820, headline);
  const GDI_Rect& g = d.dialog;
  // The font is fitted to the longest line before drawing, with 8 pixels kept free on either side.
  FitFont(dc, text, g.right - g.left - 16);
  Cls_DrawText(dc, text, 0, 36, SysDlg_Rect(g.left + 8, g.top + 40, g.right - 7, d.errOk.top - 2));
  SysDlg_Button(dc, d.errOk, "Ok");
  d.noticeDrawn = 1;
}

void DrawNotifyClone(GDI_DC* dc, i32 code) {
  char text[64];
  Media_ErrorText(code, text, sizeof text);
  // tbuf keeps a copy of the last notice's text.
  std::snprintf(tbuf, sizeof tbuf, "%s", text);
  // 3300 is the success code, so it gets the neutral headline.
  Media_DrawNotice(dc, code == 3300 ? "Cloning Status" : "Cloning Error", text);
}

void Media_DrawConfirm(GDI_DC* dc, const char* title) {
  MediaData& d = This_Data;
  DrawDialogBox(dc, 63, title);
  const GDI_Rect& g = d.dialog;
  GDI_SelectFont(dc, 32, nullptr, nullptr);
  Cls_DrawText(dc, "Are You Sure?", 0, 36, SysDlg_Rect(g.left + 8, g.top + 40, g.right - 7, d.cfmOk.top - 2));
  SysDlg_Button(dc, d.cfmOk, "Ok");
  SysDlg_Button(dc, d.cfmCancel, "Cancel");
  d.confirmDrawn = 1;
}

void Media_PaintBusy(GDI_DC* dc) {
  MediaData& d = This_Data;
  const i32 cx = (d.list.left + d.list.right) / 2, cy = (d.list.top + d.list.bottom) / 2;
  // Clears the whole dial, which also removes the hand from its previous position.
  SysDlg_Fill(dc, SysDlg_Rect(cx - 40, cy - 40, cx + 39, cy + 39), UTIL_LIGHT);
  GDI_SetPen(dc, 1, 2, 0);
  GDI_SetFillColor(dc, GDI_NOFILL);
  GDI_Ellipse(dc, static_cast<i16>(cx - 34), static_cast<i16>(cy - 34), static_cast<i16>(cx + 35), static_cast<i16>(cy + 35));
  GDI_Ellipse(dc, static_cast<i16>(cx - 4), static_cast<i16>(cy - 4), static_cast<i16>(cx + 5), static_cast<i16>(cy + 5));
  // The hand's end walks round the dial's square in 17-pixel steps.
  static constexpr i8 kEnd[8][2] = {{0, -2}, {1, -1}, {2, 0}, {1, 1}, {0, 2}, {-1, 1}, {-2, 0}, {-1, -1}};
  // The mask keeps the index within the 8 positions however far the counter runs: hand 10 gives
  // position 2, an end 34 pixels right of the centre.
  const u8 h = static_cast<u8>(d.hand & 7);
  GDI_MoveTo(dc, static_cast<i16>(cx), static_cast<i16>(cy));
  GDI_LineTo(dc, static_cast<i16>(cx + kEnd[h][0] * 17), static_cast<i16>(cy + kEnd[h][1] * 17));
  d.busyDrawn = 1;
}

void Media_PaintList(GDI_DC* dc, bool all) {
  MediaData& d = This_Data;
  const GDI_Rect inner = SysDlg_Rect(d.list.left + 1, d.list.top + 1, d.list.right - 1, d.list.bottom - 1);
  GDI_Rect saved{};
  const GDI_Rect clip = Cls_DrawRect(inner);
  // The previous clip is kept in `saved`; both ways out of this function must put it back.
  GDI_SetClipRect(dc, &clip, &saved);
  GDI_SelectFont(dc, 32, nullptr, nullptr);
  const bool scroll = d.count > d.rows;
  // The scroll bar takes 18 pixels from the rows, so its coming or going changes their width and
  // forces a full repaint.
  if (scroll != (d.scroll != 0)) all = true;
  d.scroll = scroll ? 1 : 0;
  // An error text or the busy dial lies across several rows, so repainting single rows would leave
  // parts of it standing.
  if (all || d.listError || d.busyDrawn) {
    SysDlg_Fill(dc, inner, UTIL_LIGHT);
    std::memset(d.rowDirty, 1, sizeof d.rowDirty);
    d.busyDrawn = 0;
  }
  if (d.listError) {
    char text[64];
    Media_ErrorText(d.listError, text, sizeof text);
    Cls_DrawText(dc, text, 0, 36, Cls_DrawRect(inner));
    GDI_SetClipRect(dc, &saved, nullptr);
    d.listRepaint = 0;
    return;
  }
  const i32 right = inner.right - (scroll ? 18 : 0);
  const i32 cw = d.charWidth, h = d.rowHeight;
  for (u16 r = 0; r < d.rows; ++r) {
    if (!d.rowDirty[r]) continue;
    d.rowDirty[r] = 0;
    const i32 y = inner.top + 1 + r * h;
    const bool sel = r == d.row && d.count;
    // The background goes first and for empty rows too, which wipes an entry that is no longer in
    // the list.
    SysDlg_Fill(dc, SysDlg_Rect(inner.left, y, right, y + h - 1), sel ? kSelected : UTIL_LIGHT);
    const CfmEntry* e = Entry(static_cast<u32>(d.top) + r);
    if (!e || static_cast<u32>(d.top) + r >= d.count) continue;
    GDI_SetTextColor(dc, 0);
    GDI_SetFillColor(dc, GDI_NOFILL);
    GDI_SetTextAlign(dc, 0);
    const i16 x = static_cast<i16>(inner.left + 2);
    if (e->attributes & 0x80) {
      GDI_ByteTextOut(dc, x, static_cast<i16>(y), "<Unable to display remaining - out of memory>");
      continue;
    }
    char text[64];
    std::snprintf(text, sizeof text, "%.8s", FieldText(e->name, sizeof e->name).c_str());
    GDI_ByteTextOut(dc, x, static_cast<i16>(y), text);
    const std::string ext = FieldText(e->ext, sizeof e->ext);
    if (!ext.empty()) {
      std::snprintf(text, sizeof text, ".%.3s", ext.c_str());
      GDI_ByteTextOut(dc, static_cast<i16>(x + 8 * cw), static_cast<i16>(y), text);
    }
    if (e->attributes & 0x10)
      std::snprintf(text, sizeof text, "<DIR>");
    else
      std::snprintf(text, sizeof text, "%10u", static_cast<unsigned>(e->size));
    // Columns are counted in character widths: name 0, extension 8, size or <DIR> 16, date 28,
    // time 38.
    GDI_ByteTextOut(dc, static_cast<i16>(x + 16 * cw), static_cast<i16>(y), text);
    // FAT date and time words. Date 0x5A2F has year 45 (1980 + 45), month 1 and day 15 and prints
    // 01-15-25; time 0x68A0 is 13:05 and prints " 1:05p".
    const u16 dt = e->date, tm = e->time;
    std::snprintf(text, sizeof text, "%02d-%02d-%02d", (dt >> 5) & 15, dt & 31, (1980 + (dt >> 9)) % 100);
    GDI_ByteTextOut(dc, static_cast<i16>(x + 28 * cw), static_cast<i16>(y), text);
    const int hour = tm >> 11;
    // Hours 0 and 12 both show as 12, told apart by the letter a or p.
    std::snprintf(text, sizeof text, "% 2d:%02d%c", hour % 12 == 0 ? 12 : hour % 12, (tm >> 5) & 63,
                  hour < 12 ? 'a' : 'p');
    GDI_ByteTextOut(dc, static_cast<i16>(x + 38 * cw), static_cast<i16>(y), text);
  }
  if (scroll) {
    const GDI_Rect s = SysDlg_Rect(right + 1, inner.top, inner.right, inner.bottom);
    const GDI_Rect sd = Cls_DrawRect(s);
    GDI_SetPen(dc, 1, 1, 0);
    GDI_SetFillColor(dc, static_cast<i16>(UTIL_LIGHT));
    GDI_Rectangle(dc, sd.left, sd.top, sd.right, sd.bottom);
    SymUp(dc, SysDlg_Rect(s.left, s.top, s.right, s.top + 17), 0);
    SymDn(dc, SysDlg_Rect(s.left, s.bottom - 17, s.right, s.bottom), 0);
    const i32 track = (s.bottom - 19) - (s.top + 19);
    // The thumb's share of the track is the visible share of the entries, at least 4 pixels. Track
    // 200, 8 rows and 20 entries give a thumb of 80; top 6 of 12 spare places puts it 60 down, and
    // top 12 puts it at the track's end.
    const i32 thumb = std::max<i32>(d.rows * track / std::max<i32>(d.count, 1), 4);
    const i32 spare = std::max<i32>(d.count - d.rows, 1);
    const i32 off = std::min<i32>(d.top, spare) * (track - thumb) / spare;
    SysDlg_Fill(dc, SysDlg_Rect(s.left + 2, s.top + 19 + off, s.right - 2, s.top + 19 + off + thumb), 0);
  }
  GDI_SetClipRect(dc, &saved, nullptr);
  d.listRepaint = 0;
}

// Advances the file name display and returns whether the text changed. A long name waits at its
// start, moves on by one character at a time, waits at its end and begins again. The caller has to
// call it regularly, since time is read from the counter here.
bool Media_MarqueeStep() {
  const CfmEntry* e = This_Data.listError ? nullptr : Media_Selected();
  const i32 index = e ? This_Data.top + This_Data.row : -1;
  const u32 now = FPGA_GetFrt();
  bool changed = false;
  // The name is compared as well as the index, because a new listing can put another file at the
  // same place.
  if (index != CursorIndex || (e && FullName(*e) != CursorFilename)) {
    CursorIndex = index;
    std::snprintf(CursorFilename, sizeof CursorFilename, "%s", e ? FullName(*e).c_str() : "");
    PermitMarquee = std::strlen(CursorFilename) > MD_MARQUEE;
    FilenameIndex = 0;
    g_phase = 0;
    Tick = now;
    changed = true;
  } else if (PermitMarquee) {
    const u32 len = static_cast<u32>(std::strlen(CursorFilename));
    switch (g_phase) {
      case 0:
        // The unsigned difference stays right when the 32-bit counter wraps.
        if (now - Tick >= 30000) {
          g_phase = 1;
          MarqueeTick = now;
          ++FilenameIndex;
          changed = true;
        }
        break;
      case 1:
        if (now - MarqueeTick >= 3000) {
          MarqueeTick = now;
          ++FilenameIndex;
          changed = true;
        }
        // The end is reached when the last MD_MARQUEE characters show: a name 3 longer than that
        // stops at index 3.
        if (FilenameIndex + MD_MARQUEE >= len) {
          g_phase = 2;
          MarqueestopTick = now;
        }
        break;
      default:
        if (now - MarqueestopTick >= 30000) {
          g_phase = 0;
          FilenameIndex = 0;
          Tick = now;
          changed = true;
        }
        break;
    }
  }
  const size_t len = std::strlen(CursorFilename);
  // Keeps the start inside the name, so the text is at worst empty.
  const size_t from = std::min<size_t>(FilenameIndex, len);
  std::snprintf(FbarContent, sizeof FbarContent, "%.*s", static_cast<int>(MD_MARQUEE), CursorFilename + from);
  if (changed) This_Data.marqueeDirty = 1;
  return changed;
}

const char* Media_MarqueeText() { return FbarContent; }

void Media_PaintMarquee(GDI_DC* dc, const char* text) {
  MediaData& d = This_Data;
  const GDI_Rect m = Cls_DrawRect(d.marquee);
  SysDlg_Fill(dc, d.marquee, UTIL_LIGHT);
  UTIL_ShadeRect(dc, &m, UTIL_DARK, UTIL_LIGHT, 1);
  GDI_SelectFont(dc, 32, nullptr, nullptr);
  // A text given by the caller takes the place of the marquee content for this painting.
  Cls_DrawText(dc, text ? text : FbarContent, 0, 33, SysDlg_Rect(m.left + 4, m.top, m.right, m.bottom));
  d.marqueeDirty = 0;
}

// ---------------------------------------------------------------- password keypad

void MorfKeypad(ObjInstance* browser) {
  EditInstance& e = g_pwField;
  // Clearing the field and its text each time removes the digits of an earlier password.
  std::memset(&e, 0, sizeof e);
  std::memset(g_pwText, 0, sizeof g_pwText);
  // The keypad sees the lent field as the requesting object, so its head takes the browser's
  // context, state and rectangle.
  e.head.dc = browser->dc;
  e.head.state = browser->state;
  e.head.rect = browser->rect;
  FCB& f = e.fcb;
  f.kind = FK_PASSWORD;
  // Eight digits, matching the maximum of 99999999.
  f.width = 8;
  f.minimum = 0;
  f.maximum = 99999999;
  f.text = g_pwText;
  f.textCap = sizeof g_pwText;
  // Runs once kind, limits and text buffer are set, as it formats the starting value 0 into that
  // buffer.
  FLD_NumUpdate(&f, 0, 1);
  e.kpText = g_pwText;
  e.kpTitle = Prompt(fCurrent ? "Enter Password for Current PGM" : "Enter Password for New PGM");
  e.editable = 1;
  // Must come before the morph, so that the keypad finds this field through Kpd_Requester when it
  // opens.
  Kpd_LendField(browser, &e);
  OBJM_MorfObj(CLS_KPAD, nullptr);
}

u32 Media_PasswordKey(u8 key) {
  FCB& f = g_pwField.fcb;
  u32 v = 0;
  // Other keys just edit the digits; the result is returned so the caller can tell Enter and
  // Escape from them.
  const u32 r = FLD_NumEdit(&f, &v, key);
  if (r == FED_ENTER) {
    password = Encrypt(v);
    fLogin = 1;
  } else if (r == FED_ESCAPE) {
    fLogin = 0;
  }
  return r;
}

// Without this, Kpd_Requester would go on returning the password field while the browser is the
// root object.
void Media_PasswordClosed() { Kpd_LendField(nullptr, nullptr); }
