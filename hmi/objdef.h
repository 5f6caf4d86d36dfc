// Screen objects: the class table, the downloaded object and page records, the
// run-time instance head and the control block the object manager keeps per object.
#pragma once
#include "core/types.h"
#include "graphics/gdi.h"

// ---------------------------------------------------------------------------
// Class ids (low 12 bits of the class word). 37 and above is not a class.
enum : u16 {
  CLS_SHAPE = 0,
  CLS_TEXT = 1,
  CLS_EDIT = 2,
  CLS_MENU = 3,
  CLS_BAR = 4,
  CLS_PAGE = 5,
  CLS_SWTCH = 6,
  CLS_LITE = 7,
  CLS_BMP = 8,
  CLS_METER = 9,
  CLS_GRAPH = 10,
  CLS_SELCT = 11,
  CLS_FAULT = 12,
  CLS_KPAD = 13,
  CLS_SLIDE = 14,
  CLS_NOTE = 15,
  CLS_ALOG = 16,
  CLS_ALM = 17,
  CLS_DIALOG = 18,
  CLS_CALTCH = 19,
  CLS_CFD = 20,
  CLS_CF = 21,
  CLS_NULL22 = 22,
  CLS_NULL23 = 23,
  CLS_ROT = 24,
  CLS_BKRSTR = 25,
  CLS_CLONE = 26,
  CLS_RSPOP = 27,
  CLS_ASCKPD = 28,
  CLS_BOOT = 29,
  CLS_NULL30 = 30,
  CLS_TRDPOP = 31,
  CLS_NULL32 = 32,
  CLS_VIDPS = 33,
  CLS_LOGIN = 34,
  CLS_WIFI = 35,
  CLS_VEXIO = 36,
};
constexpr u16 OBJ_CLASS_COUNT = 37;

// Table sizes of the object manager.
constexpr u32 OBJ_MAX_OBJS = 1024;   // page table and static table
constexpr u32 OBJ_MAX_MORPH = 16;    // nested morphs
constexpr u32 OBJ_BACK_DEPTH = 16;   // user-screen back stack

// ---------------------------------------------------------------------------
// Object record: read-only bytes of the downloaded screen program, little-endian,
// unaligned. Common head offsets:
enum : u32 {
  OR_CLASS = 0,     // u16 class word: bits 0-11 id, 12-14 access level, 15 gradient block
  OR_FLAGS = 2,     // u32 object flags
  OR_CTLMASK = 6,   // u16 control mask
  OR_CTLREG = 8,    // u16 control-register reference, 0 none
  OR_LEFT = 10,     // i16 rectangle, inclusive
  OR_TOP = 12,
  OR_RIGHT = 14,
  OR_BOTTOM = 16,
  OR_CLASSDATA = 18,  // class fields follow
  OR_LENGTH = 30,   // u16 own length (flag OF_LENGTH)
};
// The shortest record the manager accepts: the common head and the length word.
constexpr u32 OBJ_REC_MIN = 32;

// Object flags (u32 at OR_FLAGS).
enum : u32 {
  OF_VISIBLE = 0x0001,
  OF_FLASH = 0x0002,
  OF_BORDER = 0x0004,
  OF_SHADE = 0x0040,
  OF_SHADE_ORDER = 0x0080,
  OF_FOCUS = 0x0100,      // focus candidate
  OF_INITFOCUS = 0x0400,  // takes the focus on page open (MENU only)
  OF_CAPTION = 0x0800,
  OF_LENGTH = 0x1000,     // own length at OR_LENGTH
  OF_STATIC = 0x2000,     // created once at load, signalled every cycle (not PAGE)
  OF_DIRECT = 0x4000,     // takes touches without the focus
  OF_OVERLAP = 0x8000,    // repaint later intersecting objects with it
};

// Record readers. The manager hands a class only records that lie whole inside
// their block: at least max(class default size, own length) bytes are readable.
inline u16 Obj_ClassWord(const u8* r) { return LE_Get16(r + OR_CLASS); }
inline u16 Obj_ClassId(const u8* r) { return Obj_ClassWord(r) & 0x0FFF; }
inline u16 Obj_AccessLevel(const u8* r) { return (Obj_ClassWord(r) >> 12) & 7; }
inline bool Obj_HasGradient(const u8* r) { return (Obj_ClassWord(r) & 0x8000) != 0; }
inline u32 Obj_Flags(const u8* r) { return LE_Get32(r + OR_FLAGS); }
inline u16 Obj_CtlMask(const u8* r) { return LE_Get16(r + OR_CTLMASK); }
inline u16 Obj_CtlReg(const u8* r) { return LE_Get16(r + OR_CTLREG); }
inline i16 Obj_I16(const u8* r, u32 off) { return static_cast<i16>(LE_Get16(r + off)); }
inline u16 Obj_U16(const u8* r, u32 off) { return LE_Get16(r + off); }
inline u32 Obj_U32(const u8* r, u32 off) { return LE_Get32(r + off); }
// Record rectangle (inclusive).
inline GDI_Rect Obj_Rect(const u8* r) {
  return {Obj_I16(r, OR_LEFT), Obj_I16(r, OR_TOP), Obj_I16(r, OR_RIGHT), Obj_I16(r, OR_BOTTOM)};
}

// ---------------------------------------------------------------------------
// Page record (PageRecord): header in front of each page's object records.
enum : u32 {
  PR_NUMBER = 0,    // u16 page number
  PR_STATUS = 2,    // i16 negative: fault page (the fault display replaces the background)
  PR_COUNT = 4,     // i16 number of object records
  PR_BKCOLOR = 6,   // i16 background colour
  PR_KIND = 8,      // u16 header kind 0, 1, 2+
  PR_EXTREF = 10,   // u32 offset (from program start) of the external-reference block
  PR_SCANLIST = 14, // u32 kinds 1+: offset of the dynamic scan list, 0 none
  PR_OPTIONS = 22,  // u16 kinds 2+: bit 0 gradient background
  PR_GRADSTART = 24,
  PR_GRADEND = 26,
  PR_LEADIN = 28,
  PR_LEADOUT = 30,
};
// Decoded page header. first = offset of the first object record from the page start.
struct PageHeader {
  u16 number;
  i16 status;
  i16 count;
  i16 bkColor;
  u16 kind;
  u32 extRef;
  u32 scanList;
  u16 options;
  u16 gradStart, gradEnd, leadIn, leadOut;
  u32 first;
  bool gradient;
};
// Decodes the header at page (avail readable bytes); false when it does not fit.
bool Page_Decode(const u8* page, u32 avail, PageHeader* out);
// The screens program (item 7's payload) holds its header and, one after the other,
// every page it counts with every object record whole. False, and why in `why`
// (at least 96 bytes), for one cut short or damaged. The empty block of a program
// without screens is whole.
bool Pgm_ScreensWhole(const u8* vex, u32 len, char* why, u32 whySize);

// ---------------------------------------------------------------------------
// Instance area: run-time state of a live object in one of the manager's pools.
// Every class's instance struct starts with this head. Areas start 8-aligned.
struct ObjInstance {
  GDI_DC* dc;      // written by the manager before Create
  u16 state;       // written 0 before Create; bit 0 visible, bit 1 inactive
  GDI_Rect rect;   // update-paint rectangle (inclusive), set by Create
};
enum : u16 { OST_VISIBLE = 0x0001, OST_INACTIVE = 0x0002 };
constexpr u32 OBJ_INST_ALIGN = 8;
// Room a class row grants Create unless it says more; class instance structs
// static_assert against it.
constexpr u32 OBJ_INST_DEFAULT = 256;

// Answer callback of a popup (dialogs, prompts).
using PopupCallback = void (*)(int answer);
// A popup's instance head: the argument and the callback follow the common head.
struct PopupInstance {
  ObjInstance head;
  u16 argument;
  PopupCallback callback;
};

// ---------------------------------------------------------------------------
// Class operations.
// Create fills the instance from the record; returns the bytes of the area used
// (head included), never more than the row's instSize. The managers lay the next
// object's area where this one ends, so the size covers everything the object
// writes later (its texts at their longest); it is the size of these structs, with
// 8-byte pointers, and 0 for the classes that keep no area of their own (the
// keypads, the range popup, NULL). Popups and morphs do not read it.
using ObjCreateFn = u16 (*)(const u8* record, ObjInstance* instance);
// Paint mode bit 0 static part, bit 1 dynamic part; the clip is set by the manager.
using ObjPaintFn = void (*)(const u8* record, ObjInstance* instance, u16 mode);
// Signal delivers a message and returns ObjSignalStatus bits.
using ObjSignalFn = u16 (*)(const u8* record, ObjInstance* instance, u16 message, u32 argument);
using ObjDestroyFn = void (*)(const u8* record, ObjInstance* instance);

// Class table row. instSize bounds what Create may write: the manager checks the
// pool has that much room before it calls Create.
struct ObjClassOps {
  u32 size;  // default record size (step when the record carries no length)
  ObjCreateFn Create;
  ObjPaintFn Paint;
  ObjSignalFn Signal;
  ObjDestroyFn Destroy;  // may be null (classes 25-27)
  u32 instSize;          // largest instance area Create writes (bytes)
};
extern const ObjClassOps oDefTbl[OBJ_CLASS_COUNT];

// Messages to Signal.
enum : u16 {
  OM_FOCUS = 1,      // focus granted; argument x<<16|y or 0
  OM_RESTORED = 2,   // the morph over this object closed
  OM_KEY = 16,       // program key press
  OM_UPDATE = 64,    // periodic update; argument 1 before the first full paint
  OM_TOUCH = 256,    // touch down or move; x<<16|y
  OM_RELEASE = 512,  // touch released; x<<16|y
};
// Status bits returned by Signal (ObjSignalStatus).
using ObjSignalStatus = u16;
enum : u16 {
  OS_WANTFOCUS = 0x0001,
  OS_REFUSE = 0x0002,   // refuse focus / give it up / close the morph
  OS_REPAINT = 0x0020,
  OS_BACK = 0x0080,     // back to the previous user screen
  OS_MORPH = 0x0400,    // open the morph requested with OBJM_MorfObj
  OS_SHOW = 0x1000,     // with REPAINT: became visible
  OS_HIDE = 0x2000,     // with REPAINT: became invisible, restore background
  OS_RESTORE = 0x4000,  // with REPAINT: restore background, then paint whole
  OS_DENIED = 0x8000,   // access denied
};

// Control block the manager keeps per live object.
struct ObjCtlBlock {
  ObjCreateFn Create;
  ObjPaintFn Paint;
  ObjSignalFn Signal;
  ObjDestroyFn Destroy;
  const u8* record;
  ObjInstance* instance;
  u8 dirty;
  u16 pageTag;  // static: page number + 1; page table: 0xFF when copied from the static table
};

// Step from a record to the next: the own length (flag OF_LENGTH) or the class's
// default size. 0 when the class id is 37 or more or the own length is below
// OBJ_REC_MIN.
u32 Obj_RecordStep(const u8* record);
// Bytes a record must have readable: max(step, class default size); 0 when invalid.
u32 Obj_RecordSpan(const u8* record);
