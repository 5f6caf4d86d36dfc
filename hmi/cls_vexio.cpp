// VEXIO: the "VEXIO Settings" pop-up. Lists every configured VEXIO base with its
// status, opens a base's detail page, switches the base on or off and gives it a
// UUID, chosen from the unassigned bases the scanner collects or typed on the
// keyboard. Changes go into the base's record of the I/O configuration, which is
// stored again. One pop-up exists at a time, so its state is static.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "can/vexio.h"
#include "core/command.h"
#include "graphics/util.h"
#include "hmi/classes.h"
#include "hmi/cls_vexio.h"
#include "hmi/field_edit.h"
#include "hmi/keypad_common.h"
#include "hmi/keys.h"
#include "hmi/media_dir.h"
#include "hmi/objm.h"
#include "hmi/sys_dialog.h"
#include "platform/fpga.h"
#include "platform/touch.h"

namespace {

constexpr i16 kWidth = 650, kHeight = 480;
constexpr u16 kTitleBar = 0x003F, kSelected = 0xFFEC;

// Soft keys: offset from the pop-up's top-left corner, size, key code.
struct SoftKey {
  // Width and height count pixels; VEXIO_KeyRect subtracts one to get inclusive corners.
  i16 x, y, w, h;
  u16 code;
};
// Enter is 1 inside this class, not the usual 13; VEXIO_Signal translates a 13 from the key ring.
enum : u16 { kEnter = 1, kUp = 30, kDown = 31, kEsc = 27 };
constexpr SoftKey key[4] = {
    {15, 415, 74, 60, kEnter}, {93, 415, 74, 60, kUp}, {171, 415, 74, 60, kDown}, {249, 415, 74, 60, kEsc}};

constexpr u32 kRows = VEXIO_BASES;
// Four rows for the base itself, eight for its slots starting at kRowBaseType, and an empty one at
// the end.
constexpr u32 kDetailRows = 13;
constexpr u32 kChoiceRows = 7;
enum : u32 { kRowNetId = 0, kRowEnabled = 1, kRowUuid = 2, kRowUuidText = 3, kRowBaseType = 4 };

// Indexed by the type byte of a slot record. Zero and types above 16 both show as "Unknown".
constexpr const char* kModel[17] = {"Unknown", "RXB110", "RXB120", "RXD130", "RXD140", "RXD150",
                                    "RXA160",  "RXQ170", "RXD180", "RXQ190", "RXB200", "RXA210",
                                    "RXT220",  "RXM230", "RXQ240", "RXQ250", "RXH260"};
constexpr const char* kDetailLabel[kDetailRows] = {"NetId",   "Enabled", "UUID",    ":",       "BaseType",
                                                   "Module1", "Module2", "Module3", "Module4", "Module5",
                                                   "Module6", "Module7", ""};
constexpr const char* enable_enum[2] = {"No", "Yes"};
constexpr const char* uuid_enum[2] = {"Assign", "Manual Entry"};

// Working copy of one base for display, in list order. Edits go to the configuration record, and
// UpdateVexioStruct builds these copies again from it.
struct RackInfo {
  u16 rack, spare;
  char description[13];
  u16 netId;
  u32 enable;
  u8 uuid[12];
  u8 slots;
  char enableText[4];
  char modules[8][13];
};
struct ListEntry {
  u16 rack, spare;
  char description[13];
  char status[14];
  u8 repaint;
};
struct DetailRow {
  const char* label;
  char value[32];
  u8 flags;  // bit 1 repaint, bit 4 selected, bit 5 disabled
};

RackInfo Vexio_RackInfo[kRows];
ListEntry VexioEntry[kRows];
ListEntry* VexioList[kRows];
DetailRow menuFcb[kDetailRows];

GDI_Rect thisObj{};
struct {
  GDI_Rect title, list, scroll, detail;
  i32 rowHeight, charWidth;
  u32 listRows;  // rows the list area shows under its header
  u32 count;     // racks
  u8 page;
  u32 top, sel;  // rack list
  u8 detailSel;  // 0 "Enabled", 1 "UUID"
  u8 editing;
  // The value being toggled. It reaches the configuration only on Enter, so Esc just has to leave
  // edit mode.
  u32 editValue;
  u32 uuidChoice;  // uuid_enum value shown
  u32 choiceTop, choiceSel, choiceCount;
  u32 choiceTick;
  u16 savedState;
  // Zero until the first OM_UPDATE, which reads the configuration once more.
  u8 built;
  i32 heldKey;  // soft key held down, -1 none
  // A touched soft key waits here until the next OM_UPDATE runs it; zero means none.
  u16 pendingKey;
  u32 repeatTick, repeatDelay;
  u8 fullRepaint;
} Vx{};
u32 IoRackNo = 0;
// The texts as last reported by RefreshStatus, compared there to detect a change.
char shownStatus[kRows][16];
char manualText[32];
u8 manualBytes[12];
// The field lent to the keyboard. It is static, like manualText, because the keyboard goes on
// using both after OpenKeypad has returned.
EditInstance g_field;

// ---- the configuration ----

u32 BaseCount() {
  // A count above the maximum is taken as no bases at all rather than cut down, so loops over the
  // count stay within the arrays.
  const u32 n = Vexio_BaseCount();
  return n <= VEXIO_BASES ? n : 0;
}

u32 get_index(u16 netId) {
  // Looks for the network ID in bytes 12 and 13 of the base records. Of two bases with the same ID
  // the first is found. VEXIO_BASES is the answer for none, so callers compare with it before
  // using the index.
  for (u32 b = 0; b < BaseCount(); ++b) {
    const u8* r = Vexio_BaseRecord(static_cast<u8>(b));
    if (r && LE_Get16(r + 12) == netId) return b;
  }
  return VEXIO_BASES;
}

// Ascending; a zero ID is never moved in front of another.
void sort_id(u16* ids, u32 n) {
  // Bubble sort that swaps only when the right-hand ID is not zero: 7, 3, 0 becomes 3, 7, 0.
  // Writing the bounds as i + 1 < n avoids an unsigned wrap when n is zero.
  for (u32 i = 0; i + 1 < n; ++i)
    for (u32 j = 0; j + 1 < n - i; ++j)
      if (ids[j + 1] != 0 && ids[j] > ids[j + 1]) std::swap(ids[j], ids[j + 1]);
}

void CopyText(char* out, size_t cap, const u8* src, size_t n) {
  // Copies up to n bytes, stops at a zero byte or when the buffer is full, and ends the text
  // itself. Unprintable bytes become question marks. The capacity must be at least one.
  size_t i = 0;
  for (; i < n && i + 1 < cap && src[i]; ++i) out[i] = std::isprint(src[i]) ? static_cast<char>(src[i]) : '?';
  out[i] = 0;
}

// Builds the list from the configuration, sorted by network ID. Row numbers therefore differ from
// base numbers, and whoever needs the record has to go back through get_index. The status texts
// are left empty; RefreshStatus fills them.
void UpdateVexioStruct() {
  std::memset(Vexio_RackInfo, 0, sizeof Vexio_RackInfo);
  std::memset(VexioEntry, 0, sizeof VexioEntry);
  const u32 n = BaseCount();
  Vx.count = n;
  u16 ids[kRows] = {};
  for (u32 b = 0; b < n; ++b) ids[b] = LE_Get16(Vexio_BaseRecord(static_cast<u8>(b)) + 12);
  sort_id(ids, n);
  for (u32 i = 0; i < n; ++i) {
    const u32 b = get_index(ids[i]);
    const u8* r = b < n ? Vexio_BaseRecord(static_cast<u8>(b)) : nullptr;
    RackInfo& ri = Vexio_RackInfo[i];
    ListEntry& e = VexioEntry[i];
    VexioList[i] = &e;
    ri.rack = e.rack = static_cast<u16>(i + 1);
    e.repaint = 1;
    // A row without a record keeps its rack number and is otherwise blank.
    if (!r) continue;
    CopyText(ri.description, sizeof ri.description, r + 20, 12);
    std::memcpy(e.description, ri.description, sizeof e.description);
    ri.netId = ids[i];
    // Bit 0 of byte 64 is the enable switch. The other bits of that byte are not used here, and
    // StoreEnable preserves them.
    ri.enable = r[64] & 1;
    std::memcpy(ri.uuid, r, 12);
    ri.slots = static_cast<u8>(std::min<u16>(LE_Get16(r + 14), VEXIO_SLOTS));
    std::snprintf(ri.enableText, sizeof ri.enableText, "%s", ri.enable ? "Yes" : "No");
    for (u8 s = 0; s < VEXIO_SLOTS; ++s) {
      const u8* sr = Vexio_SlotRecord(static_cast<u8>(b), s);
      const u8 t = sr ? sr[28] : 0;
      std::snprintf(ri.modules[s], sizeof ri.modules[s], "%s", kModel[t <= 16 ? t : 0]);
    }
  }
  // Rows past the count point at cleared entries, so no pointer in VexioList is null.
  for (u32 i = n; i < kRows; ++i) VexioList[i] = &VexioEntry[i];
  // With the shown texts cleared, the next RefreshStatus reports any row that has a status as
  // changed.
  std::memset(shownStatus, 0, sizeof shownStatus);
}

// The status text of rack row `row`, the base found by its network ID.
void Vexio_RackStatusUpdate(u16 netId, u32 row) {
  char* out = VexioEntry[row].status;
  const u32 b = get_index(netId);
  const u8* r = b < VEXIO_BASES ? Vexio_BaseRecord(static_cast<u8>(b)) : nullptr;
  VexioBaseView v{};
  // Without a record or a live view there is nothing to judge, so the status is left empty instead
  // of showing a fault.
  if (!r || !Vexio_View(static_cast<u8>(b), &v)) {
    out[0] = 0;
    return;
  }
  const char* text = "OK";
  // The tests run from strongest to weakest: a disabled base is reported as such whatever else is
  // wrong, and the modules are compared only when nothing before has matched.
  if (!(r[64] & 1)) {
    text = "Disabled";
  } else if ((v.status[3] & 1) || v.status[4]) {
    text = "Cfg MisMatch";
  } else if (v.modules[0] == 0 || v.rxStamp == 0 || v.status[6]) {
    text = "Fault";
  } else {
    // Both counts stop at the first empty slot, so only the number of leading modules is compared,
    // not their types. Three reported against four configured gives "Cfg MisMatch".
    u32 reported = 0, configured = 0;
    while (reported < 8 && v.modules[reported]) ++reported;
    while (configured < 8) {
      const u8* sr = Vexio_SlotRecord(static_cast<u8>(b), static_cast<u8>(configured));
      if (!sr || !sr[28]) break;
      ++configured;
    }
    if (reported != configured) text = "Cfg MisMatch";
  }
  std::snprintf(out, sizeof VexioEntry[row].status, "%s", text);
}

// Every row's status again; true when a text changed since it was last shown.
bool RefreshStatus() {
  // The loop does not stop at the first change, because each row's text has to be brought up to
  // date.
  bool changed = false;
  for (u32 i = 0; i < Vx.count; ++i) {
    Vexio_RackStatusUpdate(Vexio_RackInfo[i].netId, i);
    if (std::strcmp(VexioEntry[i].status, shownStatus[i]) != 0) {
      std::snprintf(shownStatus[i], sizeof shownStatus[i], "%s", VexioEntry[i].status);
      VexioEntry[i].repaint = 1;
      changed = true;
    }
  }
  // Single-base discovery stores the UUID it found: the row follows.
  if (Vx.count == 1) {
    const u8* r = Vexio_BaseRecord(0);
    if (r && std::memcmp(r, Vexio_RackInfo[0].uuid, 12) != 0) {
      std::memcpy(Vexio_RackInfo[0].uuid, r, 12);
      changed = true;
    }
  }
  return changed;
}

// ---- detail rows ----

void BuildDetail() {
  // Fills all rows anew from the rack copy, so nothing written to menuFcb survives the next call.
  // An index out of range falls back to the first rack.
  const RackInfo& ri = Vexio_RackInfo[IoRackNo < kRows ? IoRackNo : 0];
  for (u32 i = 0; i < kDetailRows; ++i) {
    DetailRow& d = menuFcb[i];
    d.label = kDetailLabel[i];
    d.value[0] = 0;
    // Only "Enabled" and "UUID" can be selected; the other rows carry the disabled bit.
    d.flags = 2 | (i == kRowEnabled || i == kRowUuid ? 0 : 0x20);
  }
  std::snprintf(menuFcb[kRowNetId].value, sizeof menuFcb[0].value, "%u", static_cast<unsigned>(ri.netId));
  // While a field is edited its row shows the value being toggled, otherwise the stored one. That
  // is why leaving edit mode is enough to undo a change on screen.
  const bool editEnable = Vx.editing && Vx.detailSel == 0;
  const bool editUuid = Vx.editing && Vx.detailSel == 1;
  std::snprintf(menuFcb[kRowEnabled].value, sizeof menuFcb[0].value, "%s",
                enable_enum[(editEnable ? Vx.editValue : ri.enable) & 1]);
  std::snprintf(menuFcb[kRowUuid].value, sizeof menuFcb[0].value, "%s",
                uuid_enum[(editUuid ? Vx.editValue : Vx.uuidChoice) & 1]);
  Vexio_UuidText(ri.uuid, menuFcb[kRowUuidText].value);
  for (u32 s = 0; s < 8; ++s)
    std::snprintf(menuFcb[kRowBaseType + s].value, sizeof menuFcb[0].value, "%s", ri.modules[s]);
  menuFcb[Vx.detailSel == 0 ? kRowEnabled : kRowUuid].flags |= 0x10;
}

// ---- layout and drawing ----

void Layout(GDI_DC* dc) {
  thisObj = SysDlg_Centred(kWidth, kHeight);
  i32 cw = 0, h = 0;
  if (dc) GDI_SelectFont(dc, 32, &cw, &h);
  // The row height follows the font with 4 pixels to spare. Without a device context, or when the
  // font reports no size, 28 and 12 are used.
  Vx.rowHeight = h > 0 ? h + 4 : 28;
  Vx.charWidth = cw > 0 ? cw : 12;
  const GDI_Rect& w = thisObj;
  Vx.title = SysDlg_Rect(w.left + 4, w.top + 4, w.right - 4, w.top + 38);
  Vx.list = SysDlg_Rect(w.left + 15, w.top + 47, w.right - 15, w.top + 405);
  Vx.scroll = SysDlg_Rect(Vx.list.right - 24, Vx.list.top + Vx.rowHeight + 1,
                                 Vx.list.right - 1, Vx.list.bottom - 1);
  // What remains of the list area below its top edge and header. With 28-pixel rows that is 358 -
  // 1 - 28 = 329 pixels, or 11 rows, limited to between 1 and kRows.
  const i32 inner = Vx.list.bottom - Vx.list.top - 1 - Vx.rowHeight;
  Vx.listRows = static_cast<u32>(std::clamp<i32>(inner / Vx.rowHeight, 1, kRows));
}

// Takes the position on screen, not the list index. The extra one skips the header line, and 25
// pixels are left free on the right when a scroll bar is drawn.
GDI_Rect RowRect(u32 visibleRow, bool scroll) {
  const GDI_Rect& l = Vx.list;
  const i32 y = l.top + 1 + Vx.rowHeight * static_cast<i32>(visibleRow + 1);
  return SysDlg_Rect(l.left + 1, y, l.right - 1 - (scroll ? 25 : 0), y + Vx.rowHeight - 1);
}

void Text(GDI_DC* dc, const char* t, i32 x, const GDI_Rect& row, u16 ink = 0) {
  const GDI_Rect r = SysDlg_Rect(x, row.top, row.right, row.bottom);
  Cls_DrawText(dc, t, ink, 33, Cls_DrawRect(r));
}

// Callers draw the bar only when total exceeds shown, so the unsigned difference below cannot
// wrap.
void DrawScroll(GDI_DC* dc, u32 first, u32 shown, u32 total) {
  const GDI_Rect& s = Vx.scroll;
  const i32 box = 24;
  SysDlg_Fill(dc, s, UTIL_SILVER);
  const GDI_Rect up = SysDlg_Rect(s.left, s.top, s.right, s.top + box - 1);
  const GDI_Rect dn = SysDlg_Rect(s.left, s.bottom - box + 1, s.right, s.bottom);
  SysDlg_Button(dc, up, nullptr);
  SysDlg_Button(dc, dn, nullptr);
  SymUp(dc, Cls_DrawRect(up), 0);
  SymDn(dc, Cls_DrawRect(dn), 0);
  const i32 track = s.bottom - s.top + 1 - 2 * box;
  if (track <= 0 || total == 0) return;
  // The thumb's length is the visible share of the track, at least 8 pixels, and its position
  // spreads the rest over the possible first rows. With a track of 200, 7 of 14 rows shown and
  // first at 7, both length and position are 100, which puts it at the very bottom.
  const i32 len = std::max<i32>(8, track * static_cast<i32>(shown) / static_cast<i32>(total));
  const i32 pos = (track - len) * static_cast<i32>(first) / static_cast<i32>(std::max<u32>(1, total - shown));
  SysDlg_Fill(dc, SysDlg_Rect(s.left + 2, s.top + box + pos, s.right - 2, s.top + box + pos + len - 1), UTIL_DARK);
}

// The columns start 0, 10 and 26 characters in, matching the offsets PaintList uses for its rows.
// A null heading leaves its column empty.
void PaintHeader(GDI_DC* dc, const char* a, const char* b, const char* c) {
  const GDI_Rect& l = Vx.list;
  const GDI_Rect hdr = SysDlg_Rect(l.left + 1, l.top + 1, l.right - 1, l.top + Vx.rowHeight);
  SysDlg_Fill(dc, hdr, UTIL_SILVER);
  const i32 cw = Vx.charWidth;
  if (a) Text(dc, a, hdr.left + 4, hdr);
  if (b) Text(dc, b, hdr.left + 4 + 10 * cw, hdr);
  if (c) Text(dc, c, hdr.left + 4 + 26 * cw, hdr);
}

void PaintList(GDI_DC* dc) {
  const u32 n = Vx.count;
  if (n == 0) {
    Cls_DrawText(dc, "NO VEXIO BASES CONFIGURED", 0, 36, Cls_DrawRect(Vx.list));
    return;
  }
  PaintHeader(dc, "Rack No", "Description", "Status");
  const bool scroll = n > Vx.listRows;
  const i32 cw = Vx.charWidth;
  for (u32 r = 0; r < Vx.listRows && Vx.top + r < n; ++r) {
    const u32 i = Vx.top + r;
    const ListEntry& e = *VexioList[i];
    const GDI_Rect row = RowRect(r, scroll);
    if (i == Vx.sel) SysDlg_Fill(dc, row, kSelected);
    // The rack number is the position in the sorted list counted from one, not the network ID.
    char no[8];
    std::snprintf(no, sizeof no, "%u", static_cast<unsigned>(e.rack));
    Text(dc, no, row.left + 3 + 2 * cw, row);
    Text(dc, e.description, row.left + 3 + 10 * cw, row);
    // Any text other than exactly "OK" gets the other ink, including an empty one.
    const bool bad = std::strcmp(e.status, "OK") != 0;
    Text(dc, e.status, row.left + 3 + 26 * cw, row, bad ? 0xF800 : 0x03E0);
    VexioList[i]->repaint = 0;
  }
  if (scroll) DrawScroll(dc, Vx.top, Vx.listRows, n);
}

void PaintDetail(GDI_DC* dc) {
  // The rows are rebuilt at each paint, so the page needs no notice when a value or the edit mode
  // changes.
  BuildDetail();
  const RackInfo& ri = Vexio_RackInfo[IoRackNo];
  PaintHeader(dc, ri.description, nullptr, "Value/Action");
  const bool scroll = kDetailRows > Vx.listRows;
  const i32 cw = Vx.charWidth;
  for (u32 r = 0; r < Vx.listRows && r < kDetailRows; ++r) {
    DetailRow& d = menuFcb[r];
    const GDI_Rect row = RowRect(r, scroll);
    const i32 vx = row.left + 3 + 12 * cw;
    if (d.flags & 0x10) {
      // The selected field: its value inverted while it is edited.
      const GDI_Rect v = SysDlg_Rect(vx - 2, row.top, row.right, row.bottom);
      SysDlg_Fill(dc, Vx.editing ? v : row, Vx.editing ? 0x001F : kSelected);
    }
    Text(dc, d.label, row.left + 3, row);
    Text(dc, d.value, vx, row, (d.flags & 0x10) && Vx.editing ? UTIL_LIGHT : 0);
    d.flags &= static_cast<u8>(~2);
  }
  if (scroll) DrawScroll(dc, 0, Vx.listRows, kDetailRows);
}

void PaintChoice(GDI_DC* dc) {
  const u32 n = Vx.choiceCount;
  PaintHeader(dc, n ? "Available UUID" : "No Available UUID", nullptr, nullptr);
  const u8* list = nullptr;
  // The list belongs to the scanner, so its address is fetched at each paint and not kept. Entries
  // follow one another at 12 bytes each: entry 3 starts at byte 36.
  Vexio_AvailableUuids(&list);
  const bool scroll = n > kChoiceRows;
  for (u32 r = 0; r < kChoiceRows && Vx.choiceTop + r < n; ++r) {
    const u32 i = Vx.choiceTop + r;
    const GDI_Rect row = RowRect(r, scroll);
    if (i == Vx.choiceSel) SysDlg_Fill(dc, row, kSelected);
    char t[25];
    Vexio_UuidText(list + 12 * i, t);
    Text(dc, t, row.left + 3 + 2 * Vx.charWidth, row);
  }
  if (scroll) DrawScroll(dc, Vx.choiceTop, kChoiceRows, n);
}

void DrawKey(GDI_DC* dc, u32 k, bool pressed) {
  const GDI_Rect r = VEXIO_KeyRect(k);
  SysDlg_Button(dc, r, nullptr, pressed ? 2 : 1);
  const GDI_Rect d = Cls_DrawRect(r);
  switch (key[k].code) {
    case kEnter: SymCR(dc, d, 0); break;
    case kUp: SymUp(dc, d, 0); break;
    case kDown: SymDn(dc, d, 0); break;
    default:
      GDI_SelectFont(dc, 32, nullptr, nullptr);
      Cls_DrawText(dc, "Esc", 0, 36, d);
      break;
  }
}

// ---- actions ----

u8* BaseOfRow() {
  // Goes from row to network ID to base, because the rows are sorted and the records are not. The
  // result points into the configuration itself, so writing through it changes the record; null
  // means the ID was not found.
  const u32 b = get_index(Vexio_RackInfo[IoRackNo].netId);
  return b < VEXIO_BASES ? Vexio_BaseRecord(static_cast<u8>(b)) : nullptr;
}

// UpdateVexioStruct wipes the status texts, so they are worked out again at once; otherwise the
// rows would stay without a status until the next message.
void Rebuild() {
  UpdateVexioStruct();
  RefreshStatus();
}

void StoreEnable(u32 value) {
  RackInfo& ri = Vexio_RackInfo[IoRackNo];
  // An unchanged value ends here, so confirming a field without toggling it neither sends nor
  // stores anything.
  if ((value & 1) == (ri.enable & 1)) return;
  const u32 b = get_index(ri.netId);
  u8* r = BaseOfRow();
  if (!r) return;
  // Only bit 0 is replaced: 0x85 with a value of 0 becomes 0x84. The record has to be changed
  // before the next two calls, which act on the configuration.
  r[64] = static_cast<u8>((r[64] & ~1) | (value & 1));
  Vexio_Set_NodeMode_CfgSend_State(static_cast<u8>(b));
  updateIoConfig();
  Rebuild();
}

// Expects 12 bytes in record order, as they come from the scanner's list or from
// Vexio_UuidFromText. If the row has no record, nothing is changed.
void StoreUuid(const u8* uuid) {
  u8* r = BaseOfRow();
  if (!r) return;
  std::memcpy(Vexio_RackInfo[IoRackNo].uuid, uuid, 12);
  std::memcpy(r, uuid, 12);
  updateIoConfig();
  Rebuild();
}

void OpenChoice() {
  const u8* list = nullptr;
  // The count is held here for painting and key handling; OM_UPDATE adjusts it while the page is
  // open. Collecting itself is switched on by VEXIO_Paint once the page has changed.
  Vx.choiceCount = std::min<u32>(Vexio_AvailableUuids(&list), VEXIO_BASES);
  Vx.choiceTop = Vx.choiceSel = 0;
  Vx.choiceTick = FPGA_GetFrt();
  Vx.page = VEXIO_PAGE_CHOICE;
}

// The keyboard over the pop-up, on a 24-character field holding the UUID text.
u16 OpenKeypad(ObjInstance* inst) {
  std::memset(&g_field, 0, sizeof g_field);
  // The present UUID is the starting text, so the user can correct it instead of typing all 24
  // digits.
  Vexio_UuidText(Vexio_RackInfo[IoRackNo].uuid, manualText);
  g_field.head.dc = inst->dc;
  g_field.head.state = inst->state;
  g_field.head.rect = inst->rect;
  FCB& f = g_field.fcb;
  f.kind = FK_TEXT;
  f.width = 24;
  f.text = reinterpret_cast<u8*>(manualText);
  f.textCap = sizeof manualText;
  f.keyState[1] = 255;
  g_field.kpText = f.text;
  g_field.editable = 1;
  // The editor sees a width of 25 during the call and the field keeps 24 outside it. KeypadKey
  // does the same around FLD_LitEdit, so both calls work with the same width.
  ++f.width;
  FLD_LitUpdate(&f, 1);
  --f.width;
  // The field has to be lent before the morph, so that the keyboard finds it when it opens.
  Kpd_LendField(inst, &g_field);
  Vx.page = VEXIO_PAGE_KEYPAD;
  OBJM_MorfObj(CLS_ASCKPD, nullptr);
  return OS_MORPH | OS_REPAINT;
}

// A key from the keyboard: the text editor's, then on Enter the UUID stored.
u16 KeypadKey(u8 k) {
  FCB& f = g_field.fcb;
  ++f.width;
  const u32 res = FLD_LitEdit(&f, k);
  --f.width;
  switch (res) {
    case FED_ENTER:
      if (!Vexio_UuidFromText(manualText, manualBytes)) {
        // Only 24 hexadecimal digits make a UUID: the field stays open.
        TCH_Beep(50);
        f.editing = FE_OPENED;
        return OS_REPAINT;
      }
      StoreUuid(manualBytes);
      // The close bit is meant for the keyboard. VEXIO_Signal returns it from the keypad page
      // without calling Close, and the pop-up carries on with OM_RESTORED.
      return OS_REFUSE | OS_REPAINT;
    case FED_ESCAPE: return OS_REFUSE | OS_REPAINT;
    case FED_CHANGED: return OS_REPAINT;
    default: return 0;
  }
}

void ListMove(int dir) {
  // Moves the selection by one without wrapping, then shifts the window just far enough to show
  // it. With 11 rows visible from 0, moving to row 11 sets the top to 1.
  const u32 n = Vx.count;
  if (n == 0) return;
  if (dir < 0 && Vx.sel > 0) --Vx.sel;
  if (dir > 0 && Vx.sel + 1 < n) ++Vx.sel;
  if (Vx.sel < Vx.top) Vx.top = Vx.sel;
  if (Vx.sel >= Vx.top + Vx.listRows) Vx.top = Vx.sel - Vx.listRows + 1;
}

// One key; result bits: 2 close, 0x20 repaint, 0x400 a morph opened.
u16 VEXIO_ProcessKeys(ObjInstance* inst, u16 k) {
  switch (Vx.page) {
    case VEXIO_PAGE_LIST:
      // This is the only page where Esc closes the pop-up; on the others it goes back one step.
      if (k == kEsc) return OS_REFUSE;
      if (k == kUp || k == kDown) {
        ListMove(k == kUp ? -1 : 1);
      } else if (k == kEnter && Vx.count) {
        IoRackNo = Vx.sel;
        Vx.page = VEXIO_PAGE_DETAIL;
        Vx.detailSel = 0;
        Vx.editing = 0;
        Vx.uuidChoice = 0;
      }
      return OS_REPAINT;
    case VEXIO_PAGE_DETAIL:
      if (!Vx.editing) {
        if (k == kEsc) {
          Vx.page = VEXIO_PAGE_LIST;
        } else if (k == kUp || k == kDown) {
          // There are just two fields to select, so up and down both switch to the other one.
          Vx.detailSel ^= 1;
        } else if (k == kEnter) {
          Vx.editing = 1;
          Vx.editValue = Vx.detailSel == 0 ? Vexio_RackInfo[IoRackNo].enable : Vx.uuidChoice;
        }
        return OS_REPAINT;
      }
      if (k == kUp || k == kDown) {
        Vx.editValue ^= 1;  // two values: a step either way is the other one
      } else if (k == kEsc) {
        Vx.editing = 0;
      } else if (k == kEnter) {
        // Edit mode ends before the value is stored, so the next paint shows what the record
        // holds.
        Vx.editing = 0;
        if (Vx.detailSel == 0) {
          StoreEnable(Vx.editValue);
        } else {
          Vx.uuidChoice = Vx.editValue & 1;
          if (Vx.uuidChoice == 0) {
            OpenChoice();
          } else {
            // Returned directly because the morph bit must reach the caller; the common return
            // below would lose it.
            return OpenKeypad(inst);
          }
        }
      }
      return OS_REPAINT;
    case VEXIO_PAGE_CHOICE: {
      const u32 n = Vx.choiceCount;
      if (k == kEsc) {
        Vx.page = VEXIO_PAGE_DETAIL;
      } else if (k == kUp && Vx.choiceSel > 0) {
        if (--Vx.choiceSel < Vx.choiceTop) Vx.choiceTop = Vx.choiceSel;
      } else if (k == kDown && Vx.choiceSel + 1 < n) {
        if (++Vx.choiceSel >= Vx.choiceTop + kChoiceRows)
          Vx.choiceTop = Vx.choiceSel - kChoiceRows + 1;
      } else if (k == kEnter) {
        const u8* list = nullptr;
        // The scanner's list may have become shorter since the count was last taken, so the
        // selection is checked against the list as it is now. If it no longer exists, nothing is
        // stored and the detail page returns.
        if (n && Vx.choiceSel < std::min<u32>(Vexio_AvailableUuids(&list), VEXIO_BASES))
          StoreUuid(list + 12 * Vx.choiceSel);
        Vx.page = VEXIO_PAGE_DETAIL;
      }
      return OS_REPAINT;
    }
    default: return 0;
  }
}

// Undoes what the pop-up changed outside itself: the instance state, the collecting flag and the
// field lent to the keyboard. The flag is cleared here because otherwise only a paint does it.
u16 Close(ObjInstance* inst) {
  inst->state = Vx.savedState;
  VexioStartCollectingUuid = 0;
  Kpd_LendField(nullptr, nullptr);
  return OS_REFUSE;
}

i32 KeyAt(i32 x, i32 y) {
  for (u32 k = 0; k < 4; ++k)
    if (Cls_PtIn(VEXIO_KeyRect(k), x, y)) return static_cast<i32>(k);
  return -1;
}

}  // namespace

// ---- class operations ----

u16 VEXIO_Create(const u8*, ObjInstance* inst) {
  // Layout computes thisObj and the row metrics, so it must run before the rectangle is handed to
  // the instance.
  Layout(inst->dc);
  Vx.savedState = inst->state;
  inst->state |= OST_VISIBLE;
  inst->rect = thisObj;
  Vx.page = VEXIO_PAGE_LIST;
  Vx.top = Vx.sel = 0;
  Vx.editing = 0;
  Vx.detailSel = 0;
  Vx.uuidChoice = 0;
  Vx.heldKey = -1;
  Vx.pendingKey = 0;
  Vx.built = 0;
  Vx.fullRepaint = 1;
  IoRackNo = 0;
  UpdateVexioStruct();
  return sizeof(ObjInstance);
}

void VEXIO_Paint(const u8*, ObjInstance* inst, u16 mode) {
  GDI_DC* dc = inst->dc;
  if (!dc) return;
  // Collecting follows the page shown, so a change of page takes effect only with the repaint it
  // asks for. The key handler therefore returns OS_REPAINT whenever it switches pages.
  VexioStartCollectingUuid = Vx.page == VEXIO_PAGE_CHOICE ? 1 : 0;
  if (mode & 1) {
    SysDlg_Frame(dc, thisObj, kTitleBar, "VEXIO Settings");
    for (u32 k = 0; k < 4; ++k) DrawKey(dc, k, static_cast<i32>(k) == Vx.heldKey);
  }
  if (!(mode & 3)) return;
  const GDI_Rect& l = Vx.list;
  // The list area is filled first, which removes the rows of the page shown before.
  GDI_SetPen(dc, 1, 1, 0);
  GDI_SetFillColor(dc, static_cast<i16>(UTIL_LIGHT));
  const GDI_Rect d = Cls_DrawRect(l);
  GDI_Rectangle(dc, d.left, d.top, d.right, d.bottom);
  GDI_SelectFont(dc, 32, nullptr, nullptr);
  switch (Vx.page) {
    case VEXIO_PAGE_LIST: PaintList(dc); break;
    case VEXIO_PAGE_CHOICE: PaintChoice(dc); break;
    // Also covers the keypad page, so the details are what is drawn for it.
    default: PaintDetail(dc); break;
  }
  if (mode & 2)
    for (u32 k = 0; k < 4; ++k) DrawKey(dc, k, static_cast<i32>(k) == Vx.heldKey);
}

u16 VEXIO_Signal(const u8*, ObjInstance* inst, u16 msg, u32 arg) {
  // A changed status repaints, and the message is still served: a touch that
  // comes with the change is not lost.
  u16 r = RefreshStatus() ? OS_REPAINT : 0;
  switch (msg) {
    case OM_UPDATE: {
      if (!Vx.built) {
        Vx.built = 1;
        UpdateVexioStruct();
        RefreshStatus();
        return OS_REPAINT;
      }
      if (Vx.page == VEXIO_PAGE_CHOICE) {
        const u8* list = nullptr;
        const u32 n = std::min<u32>(Vexio_AvailableUuids(&list), VEXIO_BASES);
        if (n != Vx.choiceCount) {
          Vx.choiceCount = n;
          // The list may shrink under the selection: it then moves to the last entry, or to 0 when
          // the list is empty, and the window follows if it starts below.
          if (Vx.choiceSel >= n) Vx.choiceSel = n ? n - 1 : 0;
          if (Vx.choiceTop > Vx.choiceSel) Vx.choiceTop = Vx.choiceSel;
          r |= OS_REPAINT;
        }
        // An ID can be replaced by another without the count changing, so the page is also
        // repainted at intervals.
        if (FPGA_GetFrt() - Vx.choiceTick >= 30000) {
          Vx.choiceTick = FPGA_GetFrt();
          r |= OS_REPAINT;
        }
      }
      if (Vx.page == VEXIO_PAGE_KEYPAD) return r;
      // A held Up or Down soft key repeats: after 1 s, then every 0.1 s.
      if (Vx.heldKey >= 0 && !Vx.pendingKey && sysTic - Vx.repeatTick >= Vx.repeatDelay) {
        const u16 code = key[Vx.heldKey].code;
        if (code == kUp || code == kDown) {
          Vx.pendingKey = code;
          Vx.repeatDelay = 10;
          Vx.repeatTick = sysTic;
        }
      }
      // The key is taken out before it is run, so it acts once. A touch only queues its key and
      // asks for a repaint, which lets the button appear pressed before the action.
      if (Vx.pendingKey) {
        const u16 k = Vx.pendingKey;
        Vx.pendingKey = 0;
        const u16 res = VEXIO_ProcessKeys(inst, k);
        if (res & OS_REFUSE) return Close(inst);
        r |= res;
      }
      return r;
    }
    case OM_TOUCH: {
      if (Vx.page == VEXIO_PAGE_KEYPAD) return r;
      const i16 x = Cls_ArgX(arg), y = Cls_ArgY(arg);
      const i32 k = KeyAt(x, y);
      if (k >= 0) {
        TCH_Beep(3);
        Vx.heldKey = k;
        Vx.pendingKey = key[k].code;
        Vx.repeatTick = sysTic;
        Vx.repeatDelay = 100;
        return r | OS_REPAINT;
      }
      if (Vx.page == VEXIO_PAGE_LIST && Vx.count) {
        const GDI_Rect first = RowRect(0, false);
        if (y >= first.top && x >= Vx.list.left && x <= Vx.list.right) {
          // Division by the row height gives the visible row: 60 pixels below the first row's top
          // with 28-pixel rows is row 2. The checks that follow reject positions past the window
          // or the last rack.
          const u32 row = static_cast<u32>((y - first.top) / Vx.rowHeight);
          if (row < Vx.listRows && Vx.top + row < Vx.count) {
            TCH_Beep(3);
            // A touch only selects; opening the rack takes the Enter key.
            Vx.sel = Vx.top + row;
            return r | OS_REPAINT;
          }
        }
      }
      return r;
    }
    case OM_RELEASE:
      if (Vx.heldKey < 0) return r;
      // Letting go stops the repeat but leaves pendingKey alone, so a short tap still takes effect
      // at the next update.
      Vx.heldKey = -1;
      return r | OS_REPAINT;
    case OM_KEY: {
      // The keyboard forwards its keys as they are; the key ring gives the
      // code in the high half, a program key in the low one.
      if (Vx.page == VEXIO_PAGE_KEYPAD && !PressKeyON) return r | KeypadKey(static_cast<u8>(arg));
      // For example, 0x001E0000 from the key ring is 30, up. With PressKeyON set the code is taken
      // from the low half instead, and the flag is cleared so that it applies to one message only.
      u16 k = static_cast<u16>(PressKeyON ? arg : arg >> 16);
      PressKeyON = 0;
      if (k == 13) k = kEnter;
      if (k != kEnter && k != kUp && k != kDown && k != kEsc) return r;
      TCH_Beep(3);
      const u16 res = VEXIO_ProcessKeys(inst, k);
      if (res & OS_REFUSE) return Close(inst);
      return r | res;
    }
    case OM_RESTORED:
      // The keyboard closed: back on the detail page.
      Kpd_LendField(nullptr, nullptr);
      // The keyboard ran on this same instance, so the pop-up's own rectangle is put back before
      // it is painted.
      inst->rect = thisObj;
      Vx.page = VEXIO_PAGE_DETAIL;
      return OS_WANTFOCUS | OS_REPAINT;
    default: return r;
  }
}

void VEXIO_Destroy(const u8*, ObjInstance*) {}

// ---- what tests read ----

u8 VEXIO_Page() { return Vx.page; }
u32 VEXIO_Rows() { return Vx.count; }
const char* VEXIO_StatusText(u32 row) { return row < Vx.count ? VexioEntry[row].status : ""; }
// The result points into menuFcb and is overwritten by the next BuildDetail, so a caller that
// needs it longer must copy it.
const char* VEXIO_DetailText(u32 row) {
  if (row >= kDetailRows) return "";
  BuildDetail();
  return menuFcb[row].value;
}
// The corners are inclusive and relative to thisObj, so the result is meaningful only after Layout
// has run. An index beyond the four keys gives an empty rectangle.
GDI_Rect VEXIO_KeyRect(u32 k) {
  if (k >= 4) return {};
  const SoftKey& s = key[k];
  return SysDlg_Rect(thisObj.left + s.x, thisObj.top + s.y, thisObj.left + s.x + s.w - 1,
                     thisObj.top + s.y + s.h - 1);
}
GDI_Rect VEXIO_ListRowRect(u32 row) { return RowRect(row, Vx.count > Vx.listRows); }

void Vexio_UuidText(const u8* u, char out[25]) {
  // The 12 bytes are read as six little-endian words, so bytes 34 12 print as "1234". The text
  // always fills the 25 bytes: 24 digits and the closing zero.
  std::snprintf(out, 25, "%04X%04X%04X%04X%04X%04X", u[0] | u[1] << 8, u[2] | u[3] << 8, u[4] | u[5] << 8,
                u[6] | u[7] << 8, u[8] | u[9] << 8, u[10] | u[11] << 8);
}

bool Vexio_UuidFromText(const char* text, u8 out[12]) {
  // All checks come before the first write, so out is untouched when the text is refused. Both
  // letter cases are accepted.
  if (std::strlen(text) != 24) return false;
  for (u32 i = 0; i < 24; ++i)
    if (!std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  // The low four bits of a digit are its value; letters need 9 added first. 'A' is 65, and 74 & 15
  // is 10; 'a' is 97, and 106 & 15 is 10 as well.
  auto nibble = [](char c) { return static_cast<u8>(c > '9' ? (c + 9) & 15 : c & 15); };
  for (u32 i = 0; i < 12; ++i) out[i] = static_cast<u8>(nibble(text[2 * i]) << 4 | nibble(text[2 * i + 1]));
  // The text reads as six 16-bit words: each word's bytes are swapped.
  for (u32 k = 0; k < 6; ++k) std::swap(out[2 * k], out[2 * k + 1]);
  return true;
}
