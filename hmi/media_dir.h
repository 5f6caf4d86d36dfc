// What the media directory (CFD), the clone dialog (Clone) and the media status
// button share: the file-name buffers, the working record of the one browser
// that is open, the listing and its drawing, the key row and result box, the
// password keypad and the error texts.
#pragma once
#include <cstddef>

#include "core/cfmgr.h"
#include "hmi/cls_common.h"
#include "hmi/edit_inst.h"

constexpr u32 MD_PATH = 512;   // path buffers, terminator included
constexpr u32 MD_ROWS = 40;    // list rows the record keeps
constexpr u32 MD_MARQUEE = 36; // characters the marquee shows

// File-name buffers.
extern char filespec[MD_PATH];  // the built path of the pending operation
extern char cwdname[MD_PATH];   // start folder
extern char pathname[MD_PATH];  // folder below the start folder
extern CfmListRequest dirParm;  // listing request (entry count out, pattern, ".." wanted)
extern u8 SIFile[80];           // security record of a program (bit 0: protected)
extern u32 password;            // scrambled password entered
extern u8 fLogin;               // a password was entered
extern u8 fBadPswd;             // the password was refused
extern u8 fCurrent;             // the prompt is for the program in the controller
extern char tbuf[128];          // text of the result shown
// The file handed to the card manager's file-select function: a full path,
// blank-padded to 128 characters when shorter.
extern char fileselectfn[MD_PATH];
extern u8 RmSlot;               // drive of the browser: 0 A:, 1 B:, 2 Z:

// One on-screen key: offset from the window's top-left, size, code and face
// (one or two lines, or a symbol).
enum : u8 { MK_TEXT, MK_UP, MK_DOWN, MK_ENTER };
struct MediaKey {
  i16 x, y, w, h;
  u16 code;
  u8 symbol;
  const char* face1;
  const char* face2;
};
// Key states.
enum : u16 { MKS_DISABLED = 0, MKS_UP = 1, MKS_PRESSED = 2, MKS_HIDDEN = 3 };

// Browser states.
enum : u16 {
  MS_START = 0, MS_IDLE = 1, MS_CONFIRM = 2, MS_RESULT = 3, MS_POST = 4, MS_POLL = 5, MS_IMAGE = 6,
  MS_PWD_CURRENT = 7, MS_PWD_NEW = 8,
};

// Operations both browsers post: the listing and the program load (header,
// password check, load, and the release of a load the password refused).
enum : u16 { MOP_LIST = 1, MOP_HEADER = 250, MOP_CHECK = 251, MOP_LOAD = 252, MOP_RELEASE = 253 };

// The working record of the open browser (one at a time).
struct MediaData {
  GDI_Rect window, title, list, marquee, dialog, errOk, cfmOk, cfmCancel, space;
  const MediaKey* keys;
  u8 nKeys;
  u16 state;
  u32 freeKb, totalKb;
  i32 driveStatus;
  i32 error;       // code of the result shown
  i32 listError;   // listing failure, 0 none
  u32 reqTick;     // sysTic of the last request or listing
  u16 wait;        // ticks before the busy indicator shows
  i16 keyIndex;    // key held down, -1 none
  u16 pendingKey;  // key code for the next step, 0 none
  u16 savedFlags;  // the object's state bits at create
  u16 count, top, row, rows, rowHeight, charWidth;
  u8 scroll;       // the scroll bar is shown
  u16 op;          // pending operation
  u8 keyDrawn, listEmpty, listRepaint, autoRefresh, busy, busyDrawn, staticDrawn, noticeDrawn;
  u8 autoLoad;     // the running sequence is the automatic load
  u8 confirmDrawn;
  u16 keyState[8], keyStateDrawn[8];
  u16 repeatDelay;
  u32 repeatTick;
  u8 hand;         // busy hand position 0..7
  u32 refreshTick;
  u8 rowDirty[MD_ROWS];
  u8 spaceDrawn, marqueeDirty;
};
extern MediaData This_Data;

// A 650 x 480 window centred on the screen, the list, marquee and free/total
// line inside it, the 390 x 160 dialog with its buttons; rows of the system
// font's height.
void Media_Layout(GDI_DC* dc, const MediaKey* keys, u8 nKeys);
// Inclusive rectangle of key k.
GDI_Rect Media_KeyRect(u32 k);
// The key under (x, y), -1 none.
i32 Media_KeyAt(i32 x, i32 y);

// Reads the drive's free and total kilobytes and its status into the record.
void Media_ReadDrive();
// "X:\" + cwdname + "\" + pathname [+ "\" + name[.ext]] into `out` (MD_PATH bytes);
// false when it does not fit.
bool Media_BuildPath(char* out, const char* name, const char* ext);
// Listing request of filespec's folder (card request 10) on the directory block.
void Media_PostListing();
// Takes a listing result: entry count and list error (0, the card code, 1000
// or 1002), selection kept on its entry when the count changes.
void Media_TakeListing(u32 result);
// The selected entry, null when none.
const CfmEntry* Media_Selected();
// Moves the selection one row (dir -1 up, +1 down), scrolling at the ends.
void Media_Move(int dir);

// Touch and keys of the open browser.
// A touch on the list selects the row under it; false when (x, y) is off the
// list, else `result` is the signal's result.
bool Media_TouchList(i32 x, i32 y, u16* result);
// Key k goes down: beep, pressed face, its code pending, repeat after 1 s.
u16 Media_PressKey(i32 k);
// The key held down comes up (OM_RELEASE).
u16 Media_ReleaseKey();
// The listing is being read (the browser's once-a-second refresh, a folder just
// entered, a dialog just opened). Keys stay live meanwhile: a key taken now waits
// as the pending key and acts on the listing once it is in, so that a tap is not
// lost to a read the operator cannot see.
bool Media_Listing();
// A held Up or Down key repeats every 0.1 s by setting its code pending again.
void Media_RepeatHeldKey();

// The program load.
// Posts the card request of `op` (MOP_HEADER to MOP_RELEASE) on RmSlot's drive.
void Media_PostLoad(u16 op);
// The header (MOP_HEADER) or check (MOP_CHECK) came back without error: the
// password keypad for a protected program without a valid password, else the
// next step posted. Returns the signal's result.
u16 Media_LoadNext(ObjInstance* browser);
// The password keypad closed (OM_RESTORED): a valid password goes on with the
// check or the load, anything else releases the load; `escapeRefused` marks
// the password refused also when the keypad was escaped.
u16 Media_PasswordRestored(ObjInstance* browser, bool escapeRefused);

// The text of a result code (the fixed table, "Internal Error - %d" with the
// program-load error number, or "Media Error - Unknown: %d").
const char* Media_ErrorText(i32 code, char* buf, size_t n);

// Drawing.
// Up and down arrows and the return arrow, centred in a key (exclusive rectangle).
void SymUp(GDI_DC* dc, const GDI_Rect& r, u16 ink);
void SymDn(GDI_DC* dc, const GDI_Rect& r, u16 ink);
void SymCR(GDI_DC* dc, const GDI_Rect& r, u16 ink);
void Media_PaintWindow(GDI_DC* dc, const char* title, const void* programTitle);
// The key row: every key (all) or those whose state changed; `shown` (null:
// the record's key states) is what each key looks like now.
void DrawKeyClone(GDI_DC* dc, bool all, const u16* shown = nullptr);
// The result box: headline bar 0xF820 ("Cloning Status" for 3300, else
// "Cloning Error"), the code's text and "Ok"; marks the box as shown.
void DrawNotifyClone(GDI_DC* dc, i32 code);
// A result box with its own headline (the media directory's "Media Error").
void Media_DrawNotice(GDI_DC* dc, const char* headline, const char* text);
// The confirmation dialog: title, "Are You Sure?", Ok and Cancel.
void Media_DrawConfirm(GDI_DC* dc, const char* title);
void Media_PaintList(GDI_DC* dc, bool all);
void Media_PaintSpace(GDI_DC* dc);
void Media_PaintBusy(GDI_DC* dc);
// The marquee line: the selected entry's name, scrolled when longer than 36
// characters (3 s still, one character each 0.3 s, 3 s at the end); or `text`.
void Media_PaintMarquee(GDI_DC* dc, const char* text = nullptr);
// One marquee step on the free-running clock; true when the line changed.
bool Media_MarqueeStep();
// What the marquee shows now.
const char* Media_MarqueeText();

// The password keypad over the browser (`fCurrent` picks the prompt). The
// signal that opens it returns OS_MORPH.
void MorfKeypad(ObjInstance* browser);
// A key from the password keypad: the editor's result (1 entered: password
// scrambled and fLogin set; 2 escaped: fLogin cleared).
u32 Media_PasswordKey(u8 key);
// The keypad closed: drops the loaned field.
void Media_PasswordClosed();
