// MENU: pages of item rows (labels, live values, page links, screen jumps) for
// downloaded user menus and the built-in system menu.
#pragma once
#include <array>
#include <span>

#include "core/types.h"
#include "hmi/edit_inst.h"
#include "hmi/objdef.h"
#include "platform/syslink.h"

// Value descriptor of an item (the 36-byte downloaded form, decoded).
struct MenuValue {
  u8 kind;      // field kind; 13 = bar
  u8 flags;     // bits 0-1 alignment: right, centre, left, left
  u8 width;
  u8 decimals;  // time kinds: format
  i32 minimum;  // kind 7: text-table index (system) or offset (user)
  i32 maximum;
  u8 column;    // value column in characters (left-aligned values)
  u8 bits;      // register size
  u16 reg;      // register reference
  double lmin, lmax;  // kind 15 limits (user menus: bytes 20-35 of the descriptor)
};

// An entry of a text table: value -> text, in ascending value order.
using MenuTextEntry = FLD_TextEntry;

// Item kind bits.
enum : u16 {
  MI_EDIT = 0x0001,
  MI_LINK = 0x0002,
  MI_JUMP = 0x0004,
  MI_RIGHT = 0x0100,
  MI_CENTRE = 0x0200,
  MI_LABEL16 = 0x4000,  // the label is the descriptor's 16-bit text
  MI_PUSH = 0x8000,
};

struct MenuItem {
  u16 kind;
  u16 target;          // page (link), screen or register above 1024 (jump)
  const char* label;   // null: none
  const MenuValue* value;  // null: none
};

// A page: flags 0xFFFF system page, bit 0 special page (classId opened as a popup),
// bit 1 visibility register, 0x2000 selection bar.
struct MenuPage {
  u16 flags;
  u16 classId;
  std::span<const MenuItem> items;
};

constexpr u32 MENU_ITEMS = 25;      // items of a page that are shown
constexpr u32 MENU_STACK = 24;      // stacked pages
constexpr u32 MENU_TEXT = 258;      // text buffer per item
constexpr u16 MENU_SYSPAGES = 29;   // nSystemMenus

// The system menu's pages and text tables (index 0-28 and 0-17).
extern const std::array<const MenuPage*, MENU_SYSPAGES> pBasicMenu;
std::span<const MenuTextEntry> MENU_SysTextTable(u32 index);
// The protocol lines of page 14 (8 lines of up to 25 characters), filled from the
// protocol manager when the graphics start.
void MENU_LoadDrvInfo();
// The protocol manager's driver list (comm/serial/pmgr.h): two lines per port, the
// driver's name and "Version %2d.%02d.%04d", or "(None Loaded)".
void PMGR_GetDrvInfo(char (*lines)[26], u32 ports);

struct MenuRowItem {
  MenuItem item;       // decoded item (labels and descriptors resolved)
  MenuValue value;     // copy of the descriptor (valid when item.value)
  char label[MENU_TEXT];
  RCB* link;
  u32 last;            // last raw value seen
  u8 raw[8];
  char text[MENU_TEXT];
  u8 dirty;
  u8 hasValue;
};

struct MenuStackEntry {
  u16 page;
  i16 selected;
  i16 first;
};

struct MenuInstance {
  // The field layout first: its FCB is the item being edited, its keypad text
  // the item's text buffer, so the keypads run over the menu as over a field.
  EditInstance ed;
  GDI_Rect title;
  GDI_Rect rows;
  GDI_Rect okBox, runBox;
  i16 rowHeight;
  i16 firstRow;   // first visible row (item index into the shown list)
  i16 visRows;    // rows that fit
  i16 rowX, rowY;
  i16 selected;   // shown-list index, -1 none
  i16 lastValid;
  u8 system;
  u8 editing;
  u8 repaintAll;
  u8 enterOn;
  u8 visible;
  u8 hidden;
  u8 okState, runState;  // indicator lamp states (system menu)
  u8 flashPhase;
  u8 titleBlink;         // control bit 1: the title blinks
  u8 titleDirty;
  u8 special;            // special page class requested once
  u16 fill, pen;
  u8 rowFont;            // font of the rows (the title font in the system menu)
  u16 page;
  u16 firstPage;
  u16 pageCount;         // user menus
  RCB* ctlLink;
  RCB* pageLink;
  u32 visWord;
  u16 visReg;            // visibility register of the page (user menus)
  u16 ticks;             // 0 until the first refresh
  u32 lastRefresh;       // sysTic of the last value refresh
  // Button repeat.
  u8 btnTouched;
  i8 btnIndex;
  u16 btnDelay;
  u32 btnTick;
  // Item being edited.
  u8 kpOpen;     // a keypad runs over the menu for it
  u8 kpPushed;   // the page state was stacked when the keypad opened
  u8 blinkHeld;  // a key changed the value: the cursor shows until the next phase
  u8 editPhase;  // flash phase the edited row was drawn in
  u8 nShown;
  u8 shown[MENU_ITEMS];  // shown-list -> item index
  u8 nItems;
  MenuRowItem item[MENU_ITEMS];
  MenuStackEntry stack[MENU_STACK];
  char stackTitle[MENU_STACK][32];  // label of the link that opened each stacked page
  u8 depth;
};
constexpr u32 MENU_INST_SIZE = (sizeof(MenuInstance) + 7) & ~7u;

// The label and value text of shown row n (null when out of range), for tests.
const char* MENU_RowLabel(const ObjInstance* instance, u32 n);
const char* MENU_RowValue(const ObjInstance* instance, u32 n);
i16 MENU_Selected(const ObjInstance* instance);
u16 MENU_CurrentPage(const ObjInstance* instance);
