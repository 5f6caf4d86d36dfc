// WIFI: the operator's Wi-Fi settings pop-up (the system menu's "WiFi Settings"
// page opens it). Rows show the Wi-Fi control's menu record; an edit writes the
// value back into that record with its change bit, and the Wi-Fi control applies
// it on its next step. A second page lists the networks a scan found. One pop-up
// exists at a time, so its state is static; the keypads edit a field it lends them.
#include "hmi/cls_wifi.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "comm/netcfg/wifi.h"
#include "graphics/util.h"
#include "hmi/classes.h"
#include "hmi/cls_common.h"
#include "hmi/edit_inst.h"
#include "hmi/field_edit.h"
#include "hmi/keypad_common.h"
#include "hmi/keys.h"
#include "hmi/objm.h"
#include "hmi/sys_dialog.h"
#include "platform/fpga.h"
#include "platform/touch.h"

namespace {

// Row numbers appear as literals in ValueOf, CurrentChoice, StoreChoice, TextOf, KeypadKey and
// PaintRows, so inserting or moving a row means renumbering them all.
constexpr u32 kRows = 18;
constexpr u16 kTitleFill = 63;
// The kind decides what Enter does: a list is stepped in place, text and IP rows open a keypad,
// and the join row starts a scan. The other kinds cannot take the focus.
enum : u8 { R_DISPLAY, R_LIST, R_TEXT, R_IP, R_JOIN, R_TITLE, R_EMPTY };

// `value` is what the menu record stores, `text` what the row shows. The first entry of a table
// also stands in for a stored value the table lacks.
struct Choice {
  u8 value;
  const char* text;
};
constexpr Choice wifiMode_enum[] = {{0, "Disable"}, {1, "Access Point"}, {2, "Client"}};
constexpr Choice apModeEncryption_enum[] = {{32, "WPA2"}, {2, "WEP"}};
constexpr Choice apModeChannel_enum[] = {{0, "Auto"}, {1, "CHA 1"}, {6, "CHA 6"}, {11, "CHA 11"}};
constexpr Choice stAutoCon_enum[] = {{0, "No"}, {1, "Yes"}};

// `mode` limits editing, not focus: a row of the other mode can still be reached, but Enter
// ignores it. `change` is ORed into the menu's change word when an edit is stored. `listLen` is
// written by hand and must match the table it goes with.
struct RowDef {
  const char* label;
  const char* initial;
  u8 kind;
  u8 mode;    // 0 any, 1 access point, 2 client
  u16 change;
  u8 width;   // text rows
  const Choice* list;
  u8 listLen;
};
constexpr RowDef kRowDefs[kRows] = {
    {"Wi-Fi HW?", "No", R_DISPLAY, 0, 0, 0, nullptr, 0},
    {"Wi-Fi Mode", "Disable", R_LIST, 0, WCH_MODE, 0, wifiMode_enum, 3},
    {"MAC ID", "00:00:00:00:00:00", R_DISPLAY, 0, 0, 0, nullptr, 0},
    {"", "", R_EMPTY, 0, 0, 0, nullptr, 0},
    {"::Access Point::", "", R_TITLE, 0, 0, 0, nullptr, 0},
    {"Network Name", "Enter SSID", R_TEXT, 1, WCH_AP_SSID, 16, nullptr, 0},
    {"Password", "Enter Password", R_TEXT, 1, WCH_AP_PASS, 16, nullptr, 0},
    {"Encryption", "WPA2", R_LIST, 1, WCH_AP_ENC, 0, apModeEncryption_enum, 2},
    {"Network IP", "0.0.0.0", R_IP, 1, WCH_AP_ADDR, 0, nullptr, 0},
    {"Channel", "Auto", R_LIST, 1, WCH_AP_CHANNEL, 0, apModeChannel_enum, 4},
    {"", "", R_EMPTY, 0, 0, 0, nullptr, 0},
    {"::Client::", "", R_TITLE, 0, 0, 0, nullptr, 0},
    {"Join Network", "Scan", R_JOIN, 2, WCH_SCAN, 0, nullptr, 0},
    {"Password", "Enter Password", R_TEXT, 2, WCH_ST_PASS, 32, nullptr, 0},
    {"Connect Auto", "No", R_LIST, 2, WCH_ST_FLAG, 0, stAutoCon_enum, 2},
    {"Status", "None", R_DISPLAY, 0, 0, 0, nullptr, 0},
    {"Client IP", "0.0.0.0", R_DISPLAY, 0, 0, 0, nullptr, 0},
    {"Signal Health", "0%", R_DISPLAY, 0, 0, 0, nullptr, 0},
};

// The side keys: code and position relative to the panel's origin (74 x 60 each).
struct SideKey {
  u8 code;
  i16 x, y;
};
// The order matters: WIFI_Signal repeats a held key by index, with 0 as Up and 1 as Down, while
// DoKey acts on the code.
constexpr SideKey kKeys[4] = {{30, 520, 160}, {31, 520, 224}, {27, 520, 288}, {13, 520, 352}};

struct Row {
  std::string value;
  u8 flags;  // bit 0 redraw value, 1 redraw row, 2-3 = 3 selectable, 4 focused, 5 editing
};

// State of the one pop-up, reset by WIFI_Create. `editRow` has meaning only while `editing` is
// nonzero, and `heldKey` is -1 when no side key is down. `holdTick` is taken from sysTic but
// `listTick` from FPGA_GetFrt, so the two must not be compared.
struct ThisData {
  i16 L, T, R, B;  // panel, exclusive right and bottom
  i16 listL, listT, listR, listB;
  u16 rowH, visible, first, focus;
  u8 editing;      // 1 a list row stepped in place, 2 a keypad open
  u8 scanPage, gotList;
  u16 selected;
  i8 heldKey;
  u32 holdTick;
  u8 repeating;
  u16 savedState;
  u32 listTick;
  u8 dirty;
  u8 listPos;      // the list row being stepped: index into its table
  u16 editRow;
  Row rows[kRows];
};
ThisData thisData{};
EditInstance g_field{};
// Must hold the widest text row, 32 characters, and its terminator.
char g_editText[40];

ThisData& g = thisData;
WifiShared& M() { return wifiMenuCntInfo.s; }

// This is the mode the Wi-Fi control reports, not the one requested: StoreChoice writes `reqMode`,
// so the row shows the old mode until `confMode` follows. A value above 2 counts as disabled.
u8 ModeNow() { return static_cast<u8>(wifiCntFlw.confMode <= 2 ? wifiCntFlw.confMode : 0); }
bool Selectable(u16 r) { return (g.rows[r].flags & 0x0C) == 0x0C; }

// The highest byte comes first: 0xC0A80001 gives 192.168.0.1.
std::string Dotted(u32 a) {
  char t[20];
  std::snprintf(t, sizeof t, "%u.%u.%u.%u", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
  return t;
}

// A value missing from the table shows the first entry, so a channel of 3 reads "Auto".
const char* ChoiceText(const Choice* list, u8 n, u32 v) {
  for (u8 i = 0; i < n; ++i)
    if (list[i].value == v) return list[i].text;
  return list[0].text;
}

// Turns a signal level into 0 to 5 bars. The test for 0 and above must stay first, or such levels
// would pass the -29 test and show full strength. A level of -50 gives 4 bars.
int Bars(int level) {
  if (level >= 0) return 1;
  if (level >= -29) return 5;
  if (level >= -66 && level <= -30) return 4;
  if (level >= -79 && level <= -68) return 3;
  if (level <= -81) return 2;
  return 0;  // -67 and -80
}

// The value each row shows now.
std::string ValueOf(u16 r) {
  const WifiShared& s = M();
  // The access point's and client's names and passwords are shown only with the hardware present
  // and their own mode active; otherwise these rows are blank, or "Scan" for the join row.
  const bool hw = s.hwPresent != 0;
  const u8 mode = ModeNow();
  switch (r) {
    case 0: return hw ? "Yes" : "No";
    case 1: return ChoiceText(wifiMode_enum, 3, mode);
    case 2: return s.mac[0] ? s.mac : kRowDefs[2].initial;
    case 5: return hw && mode == 1 ? s.apSsid : "";
    case 6: return hw && mode == 1 ? s.apPass : "";
    case 7: return ChoiceText(apModeEncryption_enum, 2, s.apEnc);
    case 8: return Dotted(hw && mode == 1 ? s.apAddr : 0);
    case 9: return ChoiceText(apModeChannel_enum, 4, s.apChannel);
    case 12: return hw && mode == 2 && s.stSsid[0] ? s.stSsid : "Scan";
    case 13: return hw && mode == 2 ? s.stPass : "";
    case 14: return ChoiceText(stAutoCon_enum, 2, s.stFlag);
    case 15:
      if (!hw || mode != 2) return "None";
      switch (s.stState) {
        case 1: return "Connected";
        case 2: return "Connecting";
        case 3: return "Not Connected";
        default: return "None";
      }
    case 16: return Dotted(s.stAddr);
    case 17: {
      char t[8];
      // The level's low byte is read as signed, so 0xCE is -50, which makes 4 bars and "80%".
      // Without a connection the row shows 0%.
      std::snprintf(t, sizeof t, "%d%%", s.stState == 1 ? Bars(static_cast<i8>(s.level)) * 20 : 0);
      return t;
    }
    default: return kRowDefs[r].initial;
  }
}

// Rows whose value changed since the last look: 0x20 when any did.
u16 Refresh() {
  u16 r = 0;
  for (u16 k = 0; k < kRows; ++k) {
    // The row being edited keeps its stepped text; refreshing it would put the stored value back
    // under the operator's hands.
    if (g.editing && k == g.editRow) continue;
    const std::string v = ValueOf(k);
    if (v != g.rows[k].value) {
      g.rows[k].value = v;
      g.rows[k].flags |= 1;
      r = OS_REPAINT;
    }
  }
  if (r) g.dirty = 1;
  return r;
}

// Right and bottom are exclusive here and in RowRect, as Hit expects.
GDI_Rect KeyRect(u16 i) {
  const i16 x = static_cast<i16>(g.L + kKeys[i].x), y = static_cast<i16>(g.T + kKeys[i].y);
  return {x, y, static_cast<i16>(x + 74), static_cast<i16>(y + 60)};
}
// Counts from the top of the list window, so the row definition shown there is `g.first +
// visibleRow`.
GDI_Rect RowRect(u16 visibleRow) {
  const i16 y = static_cast<i16>(g.listT + visibleRow * g.rowH);
  return {g.listL, y, g.listR, static_cast<i16>(y + g.rowH)};
}
// Half-open, so a touch on the line between two rows belongs to the lower one alone.
bool Hit(const GDI_Rect& r, i32 x, i32 y) { return x >= r.left && x < r.right && y >= r.top && y < r.bottom; }

// Leaves the fill colour at GDI_NOFILL, so a caller that fills a shape afterwards must set the
// colour again. The alignment goes back to 0.
void Text(GDI_DC* dc, i16 x, i16 y, const std::string& s, u16 colour, i16 align) {
  GDI_SetTextColor(dc, static_cast<i16>(colour));
  GDI_SetFillColor(dc, GDI_NOFILL);
  GDI_SetTextAlign(dc, align);
  GDI_ByteTextOut(dc, x, y, s.c_str());
  GDI_SetTextAlign(dc, 0);
}

// A `lastIndex` of -1 means an empty list and gives 0.
u16 Networks() { return static_cast<u16>(wifiMenuCntInfo.lastIndex + 1); }

// ---------------------------------------------------------------- focus and editing

void Focus(u16 row) {
  g.rows[g.focus].flags = static_cast<u8>((g.rows[g.focus].flags & ~0x10) | 2);
  g.focus = row;
  g.rows[row].flags |= 0x12;
  // Scrolls just far enough to bring the row into view: with 13 visible rows from row 0, focusing
  // row 14 makes row 2 the first.
  if (row < g.first) g.first = row;
  if (row >= g.first + g.visible) g.first = static_cast<u16>(row - g.visible + 1);
  g.dirty = 1;
}

// Up and Down act on whatever is active: the selected network, the list value being stepped, or
// else the focus.
void Move(int dir) {
  if (g.scanPage) {
    const u16 n = Networks();
    if (!n) return;
    // The selection stops at both ends. The empty list has already returned, so `n - 1` cannot
    // wrap.
    g.selected = static_cast<u16>(dir < 0 ? (g.selected ? g.selected - 1 : 0) : std::min<u16>(g.selected + 1, n - 1));
    g.dirty = 1;
    return;
  }
  if (g.editing == 1) {
    const RowDef& d = kRowDefs[g.editRow];
    // Adding the length first keeps the sum from going negative: up from entry 0 of 3 gives (0 + 3
    // - 1) % 3 = 2, the last entry.
    g.listPos = static_cast<u8>((g.listPos + d.listLen + (dir < 0 ? -1 : 1)) % d.listLen);
    g.rows[g.editRow].value = d.list[g.listPos].text;
    g.rows[g.editRow].flags |= 1;
    g.dirty = 1;
    return;
  }
  // Skips rows that cannot take the focus: down from row 1 lands on row 5. A signed counter lets
  // the upward search end below row 0.
  for (int r = g.focus + dir; r >= 0 && r < static_cast<int>(kRows); r += dir) {
    if (Selectable(static_cast<u16>(r))) {
      Focus(static_cast<u16>(r));
      return;
    }
  }
  // Past the first or last selectable row the window still scrolls, so that the
  // rows that only show (the hardware above, the station's state below) come into view.
  if (dir < 0 && g.first > 0) --g.first;
  else if (dir > 0 && g.first + g.visible < kRows) ++g.first;
  g.dirty = 1;
}

// The stored value from which Enter finds the starting entry. Row 1 takes the reported mode,
// matching what ValueOf shows.
u32 CurrentChoice(u16 row) {
  const WifiShared& s = M();
  switch (row) {
    case 1: return ModeNow();
    case 7: return s.apEnc;
    case 9: return s.apChannel;
    case 14: return s.stFlag;
    default: return 0;
  }
}

void StoreChoice(u16 row, u8 v) {
  WifiShared& s = M();
  switch (row) {
    case 1: s.reqMode = v; break;
    case 7: s.apEnc = v; break;
    case 9: s.apChannel = v; break;
    case 14: s.stFlag = v; break;
    default: break;
  }
  // The value is stored before the bit that announces it.
  wifiMenuCntInfo.change |= kRowDefs[row].change;
}

// Returns the menu record's own buffer, so writing through it changes the setting. Every row but 5
// and 6 gives the client password, so call it for text rows only.
char* TextOf(u16 row) {
  WifiShared& s = M();
  switch (row) {
    case 5: return s.apSsid;
    case 6: return s.apPass;
    default: return s.stPass;
  }
}

u16 OpenKeypad(ObjInstance* inst, u16 row) {
  const RowDef& d = kRowDefs[row];
  // Starts from a cleared field, so nothing of the previous edit carries over. The keypad works on
  // this copy, and KeypadKey writes it back on Enter.
  g_field = EditInstance{};
  FCB& f = g_field.fcb;
  std::memset(g_editText, 0, sizeof g_editText);
  if (d.kind == R_TEXT) {
    // The precision stops the read after `width` characters, even if the stored text has no
    // terminator.
    std::snprintf(g_editText, sizeof g_editText, "%.*s", d.width, TextOf(row));
    f.kind = FK_TEXT;
    f.width = d.width;
  } else {
    f.kind = FK_IP;
    // Fifteen characters fit the longest address, 255.255.255.255.
    f.width = 15;
  }
  f.text = g_field.text;
  f.textCap = 0;  // room for the width and more
  std::memcpy(g_field.text, g_editText, sizeof g_editText);
  if (d.kind == R_TEXT) {
    // The width is one larger just during the call. KeypadKey does the same around FLD_LitEdit, so
    // change the two together.
    ++f.width;
    FLD_LitUpdate(&f, 1);
    --f.width;
  } else {
    FLD_IPUpdate(&f, M().apAddr, 1);
  }
  g_field.kpText = g_field.text;
  g_field.kpTitle = nullptr;
  g_field.hlLength = d.kind == R_IP ? 3 : 1;
  Kpd_LendField(inst, &g_field);
  // The finger that pressed Enter lifts over the keypad: the key is up again.
  g.heldKey = -1;
  // From here WIFI_Signal sends keys to KeypadKey and ignores touches until `editing` is 0 again.
  g.editing = 2;
  g.editRow = row;
  OBJM_MorfObj(d.kind == R_TEXT ? CLS_ASCKPD : CLS_KPAD, nullptr);
  return OS_MORPH | OS_REPAINT;
}

// A key from the keypad over the pop-up.
u16 KeypadKey(u8 key) {
  FCB& f = g_field.fcb;
  const RowDef& d = kRowDefs[g.editRow];
  u32 r;
  // An address edit works on this local copy, so the record keeps its old address until Enter.
  u32 v = M().apAddr;
  if (d.kind == R_TEXT) {
    ++f.width;
    r = FLD_LitEdit(&f, key);
    --f.width;
  } else {
    r = FLD_IPEdit(&f, &v, key);
  }
  switch (r) {
    case FED_ENTER:
      if (d.kind == R_TEXT) {
        char* dst = TextOf(g.editRow);
        const size_t cap = g.editRow == 13 ? sizeof M().stPass : sizeof M().apSsid;
        std::snprintf(dst, cap, "%.*s", d.width, reinterpret_cast<const char*>(f.text));
      } else {
        M().apAddr = v;
      }
      wifiMenuCntInfo.change |= d.change;
      [[fallthrough]];
    case FED_ESCAPE:
      // An abandoned edit leaves the menu record's text as it was.
      g.editing = 0;
      Kpd_LendField(nullptr, nullptr);
      g.rows[g.editRow].value.clear();
      Refresh();
      g.dirty = 1;
      return OS_REFUSE | OS_REPAINT;
    case FED_CHANGED:
      // Three characters are highlighted while the address is edited part by part, otherwise one.
      if (d.kind == R_IP) g_field.hlLength = f.editing == FE_PARTS ? 3 : 1;
      return OS_REPAINT;
    case FED_FULL: TCH_Beep(50); return 0;
    default: return 0;
  }
}

u16 Close(ObjInstance* inst) {
  // Puts back the state bits WIFI_Create saved. Settings already stored stay in the menu record.
  inst->state = g.savedState;
  g.editing = 0;
  Kpd_LendField(nullptr, nullptr);
  return OS_REFUSE;
}

u16 Enter(ObjInstance* inst) {
  if (g.scanPage) {
    // An empty list leaves the page open, since there is nothing to take.
    if (Networks() && g.selected < Networks()) {
      std::snprintf(M().stSsid, sizeof M().stSsid, "%s", wifiMenuCntInfo.list[g.selected].ssid);
      // One assignment reports the new network name and ends the scan request.
      wifiMenuCntInfo.change = static_cast<u16>((wifiMenuCntInfo.change | WCH_ST_SSID) & ~WCH_SCAN);
      g.scanPage = 0;
      g.dirty = 1;
      Refresh();
    }
    return OS_REPAINT;
  }
  const u16 row = g.focus;
  const RowDef& d = kRowDefs[row];
  if (g.editing == 1) {
    g.editing = 0;
    // `row` is the focus, which equals `editRow` here: while a list is stepped, Move changes the
    // value and WIFI_Signal ignores touches on rows, so the focus cannot move.
    StoreChoice(row, d.list[g.listPos].value);
    g.rows[row].flags &= static_cast<u8>(~0x20);
    g.dirty = 1;
    return OS_REPAINT;
  }
  // A row edits only in the mode it belongs to.
  if (d.mode && d.mode != ModeNow()) return 0;
  switch (d.kind) {
    case R_LIST: {
      const u32 cur = CurrentChoice(row);
      // Stepping starts at the stored value's entry, or at the first when the table lacks it, as
      // ChoiceText displays it.
      g.listPos = 0;
      for (u8 i = 0; i < d.listLen; ++i)
        if (d.list[i].value == cur) g.listPos = i;
      g.editing = 1;
      g.editRow = row;
      g.rows[row].flags |= 0x20;
      g.dirty = 1;
      return OS_REPAINT;
    }
    case R_TEXT:
    case R_IP: return OpenKeypad(inst, row);
    case R_JOIN:
      // The scan starts at once and runs while the list is shown.
      wifiMenuCntInfo.change |= WCH_SCAN;
      // Empties the list, so networks from an earlier scan are neither shown nor selectable.
      wifiMenuCntInfo.lastIndex = -1;
      g.scanPage = 1;
      g.gotList = 0;
      g.selected = 0;
      g.listTick = FPGA_GetFrt();
      g.dirty = 1;
      return OS_REPAINT;
    default: return 0;
  }
}

// Backs out one level at a time: the scan page returns to the rows without changing the network, a
// stepped value is dropped, and only then does the pop-up close.
u16 Escape(ObjInstance* inst) {
  if (g.scanPage) {
    wifiMenuCntInfo.change &= static_cast<u16>(~WCH_SCAN);
    g.scanPage = 0;
    g.dirty = 1;
    return OS_REPAINT;
  }
  if (g.editing == 1) {
    g.editing = 0;
    g.rows[g.editRow].flags &= static_cast<u8>(~0x20);
    g.rows[g.editRow].value.clear();
    Refresh();
    g.dirty = 1;
    return OS_REPAINT;
  }
  return Close(inst);
}

// Shared by the touched side keys and by key messages, so both behave alike.
u16 DoKey(ObjInstance* inst, u8 code) {
  switch (code) {
    case 30: Move(-1); return OS_REPAINT;
    case 31: Move(1); return OS_REPAINT;
    case 27: return Escape(inst);
    case 13: return Enter(inst);
    default: return 0;
  }
}

// ---------------------------------------------------------------- painting

void PaintKey(GDI_DC* dc, u16 i) {
  const GDI_Rect r = KeyRect(i);
  // The held key is drawn pressed, so a change of `heldKey` needs `g.dirty` set to become visible.
  SysDlg_Panel(dc, r, g.heldKey == static_cast<i8>(i));
  const i16 cx = static_cast<i16>((r.left + r.right) / 2), cy = static_cast<i16>((r.top + r.bottom) / 2);
  GDI_SetPen(dc, 0, 1, -1);
  GDI_SetFillColor(dc, 0);
  switch (kKeys[i].code) {
    case 30: {
      const i16 p[6] = {cx, static_cast<i16>(cy - 12), static_cast<i16>(cx - 14), static_cast<i16>(cy + 10),
                        static_cast<i16>(cx + 14), static_cast<i16>(cy + 10)};
      GDI_FillPolygon(dc, p, 3);
      break;
    }
    case 31: {
      const i16 p[6] = {cx, static_cast<i16>(cy + 12), static_cast<i16>(cx - 14), static_cast<i16>(cy - 10),
                        static_cast<i16>(cx + 14), static_cast<i16>(cy - 10)};
      GDI_FillPolygon(dc, p, 3);
      break;
    }
    case 27: {
      GDI_SelectFont(dc, 32, nullptr, nullptr);
      i32 h = 0;
      GDI_ByteTextExtent(dc, "Esc", nullptr, &h);
      Text(dc, cx, static_cast<i16>(cy - h / 2), "Esc", 0, 2);
      break;
    }
    default: {
      // The enter arrow: down from the right, then left to the head.
      GDI_SetPen(dc, 0, 3, 0);
      GDI_MoveTo(dc, static_cast<i16>(cx + 16), static_cast<i16>(cy - 12));
      GDI_LineTo(dc, static_cast<i16>(cx + 16), static_cast<i16>(cy + 4));
      GDI_LineTo(dc, static_cast<i16>(cx - 10), static_cast<i16>(cy + 4));
      const i16 p[6] = {static_cast<i16>(cx - 18), static_cast<i16>(cy + 4), static_cast<i16>(cx - 8),
                        static_cast<i16>(cy - 4), static_cast<i16>(cx - 8), static_cast<i16>(cy + 12)};
      GDI_SetPen(dc, 0, 1, -1);
      GDI_FillPolygon(dc, p, 3);
      break;
    }
  }
}

void PaintTitle(GDI_DC* dc) {
  // Each title starts with an extra byte that `title + 1` skips when drawing; a new title without
  // it would lose its first letter. WIFI_Title repeats these texts without that byte, so keep the
  // two in step.
  const char* title = g.scanPage ? (g.gotList ? "\x01" "Available Networks" : "\x01" "  Scanning..")
                                 : "\x01" "Wi-Fi Settings";
  GDI_SetPen(dc, 0, 1, -1);
  GDI_SetFillColor(dc, kTitleFill);
  GDI_Rectangle(dc, static_cast<i16>(g.L + 6), static_cast<i16>(g.T + 6), static_cast<i16>(g.R - 6),
                static_cast<i16>(g.T + 42));
  GDI_SelectFont(dc, 32, nullptr, nullptr);
  Text(dc, static_cast<i16>((g.L + g.R) / 2), static_cast<i16>(g.T + 12), title + 1, UTIL_LIGHT, 2);
}

void PaintRows(GDI_DC* dc) {
  GDI_SelectFont(dc, 32, nullptr, nullptr);
  for (u16 v = 0; v < g.visible && g.first + v < kRows; ++v) {
    const u16 r = static_cast<u16>(g.first + v);
    const RowDef& d = kRowDefs[r];
    const GDI_Rect rr = RowRect(v);
    const bool focused = r == g.focus;
    const bool editing = g.editing == 1 && r == g.editRow;
    u16 ink = 0;
    if (focused) {
      GDI_SetPen(dc, 0, 1, -1);
      // The focused row is drawn with fill 0 and light ink; while its list is stepped the two
      // swap, which marks the edit.
      GDI_SetFillColor(dc, editing ? static_cast<i16>(UTIL_LIGHT) : 0);
      GDI_Rectangle(dc, rr.left, rr.top, rr.right, rr.bottom);
      ink = editing ? 0 : UTIL_LIGHT;
    }
    const i16 y = static_cast<i16>(rr.top + 2);
    if (d.kind == R_TITLE) {
      Text(dc, static_cast<i16>((rr.left + rr.right) / 2), y, d.label, 0, 2);
    } else if (d.kind != R_EMPTY) {
      Text(dc, static_cast<i16>(rr.left + 4), y, d.label, ink, 0);
      Text(dc, static_cast<i16>(rr.right - 4), y, g.rows[r].value, ink, 1);
      // The bars appear only when connected, the same condition under which ValueOf gives a
      // percentage.
      if (r == 17 && M().stState == 1)
        WIFI_PaintSignal(dc, static_cast<i16>(rr.left + 220), static_cast<i16>(rr.bottom - 4), static_cast<i8>(M().level));
    }
    g.rows[r].flags &= static_cast<u8>(~3);
  }
}

void PaintList(GDI_DC* dc) {
  GDI_SelectFont(dc, 32, nullptr, nullptr);
  const u16 n = Networks();
  // Screen row k is network k, which is why WIFI_Signal can take the touched row number directly
  // as the selection.
  for (u16 k = 0; k < n && k < g.visible; ++k) {
    const GDI_Rect rr = RowRect(k);
    const i16 cy = static_cast<i16>((rr.top + rr.bottom) / 2);
    GDI_SetPen(dc, 0, 1, 0);
    GDI_SetFillColor(dc, k == g.selected ? 0 : static_cast<i16>(UTIL_LIGHT));
    GDI_Ellipse(dc, static_cast<i16>(rr.left + 6), static_cast<i16>(cy - 7), static_cast<i16>(rr.left + 20),
                static_cast<i16>(cy + 7));
    Text(dc, static_cast<i16>(rr.left + 30), static_cast<i16>(rr.top + 2), wifiMenuCntInfo.list[k].ssid, 0, 0);
    WIFI_PaintSignal(dc, static_cast<i16>(rr.right - 40), static_cast<i16>(rr.bottom - 4), wifiMenuCntInfo.list[k].signal);
  }
}

void PaintBody(GDI_DC* dc) {
  // Fills the list area first, which removes old text and the previous focus bar before anything
  // is drawn over it.
  GDI_SetPen(dc, 0, 1, -1);
  GDI_SetFillColor(dc, static_cast<i16>(UTIL_SILVER));
  GDI_Rectangle(dc, g.listL, g.listT, g.listR, g.listB);
  PaintTitle(dc);
  if (g.scanPage) PaintList(dc);
  else PaintRows(dc);
}

}  // namespace

void WIFI_PaintSignal(GDI_DC* dc, i16 x, i16 bottom, int level) {
  const int n = Bars(level);
  GDI_SetPen(dc, 0, 1, -1);
  GDI_SetFillColor(dc, 0);
  for (int i = 0; i < n; ++i) {
    // Each bar is 4 pixels further right and 4 taller than the last: three bars stand at x, x + 4
    // and x + 8 with heights 4, 8 and 12.
    const i16 l = static_cast<i16>(x + 4 * i);
    GDI_Rectangle(dc, l, static_cast<i16>(bottom - 4 * (i + 1)), static_cast<i16>(l + 2), bottom);
  }
}

int WIFI_Bars(int level) { return Bars(level); }
// The pointer refers to the row's own string and holds only until that row's value next changes. A
// row past the last gives "".
const char* WIFI_RowValue(u16 row) { return row < kRows ? thisData.rows[row].value.c_str() : ""; }
u16 WIFI_Focus() { return thisData.focus; }
bool WIFI_ScanPage() { return thisData.scanPage != 0; }
u16 WIFI_Selected() { return thisData.selected; }
const char* WIFI_Title() {
  return thisData.scanPage ? (thisData.gotList ? "Available Networks" : "  Scanning..") : "Wi-Fi Settings";
}

u16 WIFI_Create(const u8*, ObjInstance* inst) {
  GDI_DC* dc = inst->dc;
  // Without a drawing context an 800 by 480 screen is assumed, so the layout can still be worked
  // out.
  const i32 width = dc ? dc->extent.right - dc->extent.left + 1 : 800;
  const i32 height = dc ? dc->extent.bottom - dc->extent.top + 1 : 480;
  g = ThisData{};
  // Taken after the reset, which would clear it, and before the next line changes the state that
  // Close must restore.
  g.savedState = inst->state;
  inst->state = static_cast<u16>((inst->state | OST_VISIBLE | 1) & ~OST_INACTIVE);
  // The panel is 650 by 480 and centred: on an 800 by 480 screen it runs from 75 to 725 and from 0
  // to 480.
  g.L = static_cast<i16>(width / 2 - 325);
  g.R = static_cast<i16>(width / 2 + 325);
  g.T = static_cast<i16>(height / 2 - 240);
  g.B = static_cast<i16>(height / 2 + 240);
  g.listL = static_cast<i16>(g.L + 8);
  g.listT = static_cast<i16>(g.T + 48);
  g.listR = static_cast<i16>(g.L + 510);
  g.listB = static_cast<i16>(g.B - 8);
  i32 fh = 0;
  if (dc) GDI_SelectFont(dc, 32, nullptr, &fh);
  // The minimum of 8 also covers a font height of 0 and keeps the division below from dividing by
  // zero. A height of 24 gives rows of 30, and 14 of them fit the 424-pixel list.
  g.rowH = static_cast<u16>(std::max<i32>(fh + 6, 8));
  g.visible = static_cast<u16>((g.listB - g.listT) / g.rowH);
  g.heldKey = -1;
  for (u16 r = 0; r < kRows; ++r) {
    const RowDef& d = kRowDefs[r];
    g.rows[r].value = d.initial;
    g.rows[r].flags = static_cast<u8>(3 | (d.kind == R_LIST || d.kind == R_TEXT || d.kind == R_IP || d.kind == R_JOIN ? 0x0C : 0));
  }
  // Row 1 is the first that can take the focus; row 0 only displays.
  g.focus = 1;
  g.rows[1].flags |= 0x10;
  Refresh();
  g.dirty = 1;
  g.holdTick = sysTic;
  g.listTick = FPGA_GetFrt();
  // The object's rectangle is inclusive while the panel's right and bottom are exclusive, hence
  // the - 1.
  inst->rect = {g.L, g.T, static_cast<i16>(g.R - 1), static_cast<i16>(g.B - 1)};
  return sizeof(ObjInstance);
}

void WIFI_Paint(const u8*, ObjInstance* inst, u16 mode) {
  GDI_DC* dc = inst->dc;
  if (!dc) return;
  if (mode & 1) {
    SysDlg_Panel(dc, {g.L, g.T, g.R, g.B});
    for (u16 i = 0; i < 4; ++i) PaintKey(dc, i);
    g.dirty = 1;
  }
  if (!(mode & 3)) return;
  // A repaint request alone draws nothing here: code that changes what the pop-up shows must also
  // set `g.dirty`.
  if (g.dirty) {
    g.dirty = 0;
    PaintBody(dc);
    for (u16 i = 0; i < 4; ++i) PaintKey(dc, i);
  }
}

u16 WIFI_Signal(const u8* rec, ObjInstance* inst, u16 msg, u32 arg) {
  switch (msg) {
    case OM_UPDATE: {
      u16 r = 0;
      if (g.scanPage) {
        const u32 now = FPGA_GetFrt();
        // The unsigned difference stays right when the counter wraps. Each time it expires the
        // list is redrawn, and the title leaves "Scanning" once a network has been found.
        if (now - g.listTick >= 30001) {
          g.listTick = now;
          if (Networks()) g.gotList = 1;
          g.dirty = 1;
          r = OS_REPAINT;
        }
      } else {
        r = Refresh();
      }
      // A held Up or Down repeats: first after a second, then every 100 ms.
      if (g.heldKey == 0 || g.heldKey == 1) {
        // sysTic counts in 10 ms steps, so these are 100 ms and one second. Enter and Escape do
        // not repeat.
        const u32 wait = g.repeating ? 10 : 100;
        if (sysTic - g.holdTick >= wait) {
          g.holdTick = sysTic;
          g.repeating = 1;
          Move(g.heldKey == 0 ? -1 : 1);
          r |= OS_REPAINT;
        }
      }
      return r;
    }
    case OM_RESTORED:
      // The finger may have lifted while another object had the touch; a key still marked as held
      // would go on repeating.
      g.heldKey = -1;
      g.dirty = 1;
      return OS_REPAINT;
    case OM_KEY: {
      if (g.editing == 2) return KeypadKey(static_cast<u8>(arg));
      // With PressKeyON set the code is in `arg` itself, and the flag is used up. Otherwise it is
      // in the upper half, or in the low byte if that half is 0: 0x001E0000 gives 30, and
      // 0x0000000D gives 13.
      u16 key = static_cast<u16>(PressKeyON ? arg : (arg >> 16));
      if (PressKeyON) PressKeyON = 0;
      else if (key == 0) key = static_cast<u16>(arg & 0xFF);
      return DoKey(inst, static_cast<u8>(key));
    }
    case OM_TOUCH: {
      if (!Cls_TouchGranted(rec)) return OS_DENIED | OS_REFUSE;
      if (g.editing == 2) return 0;
      const i16 x = Cls_ArgX(arg), y = Cls_ArgY(arg);
      for (u16 i = 0; i < 4; ++i) {
        if (!Hit(KeyRect(i), x, y)) continue;
        TCH_Beep(3);
        // Set before DoKey, because opening a keypad resets it to -1; the other order would leave
        // Enter marked as held.
        g.heldKey = static_cast<i8>(i);
        g.holdTick = sysTic;
        g.repeating = 0;
        g.dirty = 1;
        return static_cast<u16>(DoKey(inst, kKeys[i].code) | OS_REPAINT);
      }
      for (u16 v = 0; v < g.visible; ++v) {
        if (!Hit(RowRect(v), x, y)) continue;
        if (g.scanPage) {
          if (v < Networks()) {
            TCH_Beep(3);
            // A touch only selects the network; Enter then takes it.
            g.selected = v;
            g.dirty = 1;
            return OS_REPAINT;
          }
          return 0;
        }
        const u16 r = static_cast<u16>(g.first + v);
        // Rows ignore touches while a list value is being stepped, so the focus stays on the row
        // being edited.
        if (r < kRows && Selectable(r) && g.editing == 0) {
          TCH_Beep(3);
          Focus(r);
          return OS_REPAINT;
        }
        return 0;
      }
      return 0;
    }
    case OM_RELEASE:
      if (g.heldKey >= 0) {
        g.heldKey = -1;
        g.dirty = 1;
        return OS_REPAINT;
      }
      return 0;
    default:
      return 0;
  }
}

// Nothing is allocated per object. The static state lasts until the next WIFI_Create, so the read
// functions still answer after the pop-up closes.
void WIFI_Destroy(const u8*, ObjInstance*) {}
