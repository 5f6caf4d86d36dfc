// MENU: item rows on pages with a page stack, for user menus and the system menu.
#include "hmi/cls_menu.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/pgm.h"
#include "core/plc_regs.h"
#include "graphics/fonts.h"
#include "graphics/util.h"
#include "graphics/vidmgr.h"
#include "hmi/classes.h"
#include "hmi/cls_common.h"
#include "hmi/keys.h"
#include "hmi/neighbours.h"
#include "hmi/field_edit.h"
#include "hmi/keypad_common.h"
#include "hmi/objm.h"
#include "hmi/strmgr.h"
#include "platform/system.h"
#include "platform/touch.h"

// Shows one page of item rows at a time, lets the operator select, edit, follow links or jump to a
// screen, and keeps the way back on a stack. MENU_Create fixes the geometry; CreateMenuTemplate
// then decodes the current page into the item list, links registers and formats values. It runs
// again on page changes and resets selection and scrolling, so callers restore those afterwards.
// MENU_Signal passes touches and keys to Key, which serves an open edit first and otherwise
// navigates, enters or escapes. Its update branch polls registers and marks rows dirty for
// MENU_Paint.
u16 MENU_SysFirstPage();
u16 MENU_AskedPage();

namespace {

// Record fields after the common head.
enum : u32 {
  // Byte offsets into the record. The colours from 38 on exist only in longer records, so
  // MR_LENGTH is tested before they are used.
  MR_FILL = 18, MR_PEN = 20, MR_TITLE = 22, MR_TITLEPOS = 26, MR_TITLEFONT = 27, MR_PAGES = 28,
  MR_ROWFONT = 29, MR_LENGTH = 30, MR_PAGEREG = 32, MR_PAGEBITS = 34, MR_SYSTEM = 35, MR_FIRST = 36,
  MR_COLOURS = 38,
};
// Bits of the record's flag word as read by Obj_Flags; the flag word of a decoded page is separate
// and has its own bits.
enum : u32 { MF_BORDER = 0x4, MF_ENTER = 0x8, MF_ICONS = 0x10, MF_BACKTOP = 0x400, MF_TITLE = 0x800 };

// K_FIRST to K_DOWN must stay consecutive: range tests and the arrow table in DrawButton index by
// code - K_FIRST.
constexpr u16 K_ENTER = 13, K_ESC = 27, K_FIRST = 28, K_LAST = 29, K_UP = 30, K_DOWN = 31;

// The system menu's keypad buttons, relative to the rows' top-left corner.
struct Button {
  i16 x, y, w;
  u16 code;
  const char* label;
};
// Digit buttons send 16 plus the digit, so "7" sends 23. These codes lie between K_ENTER and
// K_FIRST and do nothing unless an edit is open.
constexpr Button kSysButtons[] = {
    {402, 4, 53, K_UP, "\x1E"},    {343, 31, 53, K_FIRST, "<"}, {461, 31, 53, K_LAST, ">"},
    {402, 58, 53, K_DOWN, "\x1F"}, {343, 112, 53, K_ESC, "Esc"}, {402, 112, 112, K_ENTER, "Enter"},
    {343, 166, 53, 17, "1"},       {402, 166, 53, 18, "2"},     {461, 166, 53, 19, "3"},
    {343, 220, 53, 20, "4"},       {402, 220, 53, 21, "5"},     {461, 220, 53, 22, "6"},
    {343, 274, 53, 23, "7"},       {402, 274, 53, 24, "8"},     {461, 274, 53, 25, "9"},
    {402, 328, 53, 16, "0"},
};
constexpr i16 SYS_BTN_H = 48;

// Lets MENU_GetPage find the system menu without being given an instance. MENU_Create sets it.
MenuInstance* g_sysMenu = nullptr;  // the live system-menu instance

MenuInstance* In(ObjInstance* i) { return reinterpret_cast<MenuInstance*>(i); }
const MenuInstance* In(const ObjInstance* i) { return reinterpret_cast<const MenuInstance*>(i); }

GDI_Rect SysButtonRect(const MenuInstance* m, u32 b) {
  const Button& k = kSysButtons[b];
  const i16 x = static_cast<i16>(m->rows.left + k.x), y = static_cast<i16>(m->rows.top + k.y);
  // Corners are inclusive, hence the - 1: a 53-pixel button starting at x ends at x + 52.
  return {x, y, static_cast<i16>(x + k.w - 1), static_cast<i16>(y + SYS_BTN_H - 1)};
}
// Four buttons of 53 pixels at a pitch of 55, so 2 pixels lie between them. Button 0 starts 220
// above the menu's bottom edge and button 3 ends 3 above it. The column begins 5 pixels right of
// the rows, inside the strip that MENU_Create sets aside.
GDI_Rect SideButtonRect(const MenuInstance* m, u32 b) {
  const i16 x = static_cast<i16>(m->rows.right + 5);
  const i16 y = static_cast<i16>(m->ed.head.rect.bottom - 220 + 55 * static_cast<i16>(b));
  return {x, y, static_cast<i16>(x + 52), static_cast<i16>(y + 52)};
}
// Same order as kSideLabels. OM_FOCUS names the Esc button by its index 2, so reordering this
// table means changing that test too.
constexpr u16 kSideCodes[4] = {K_UP, K_DOWN, K_ESC, K_ENTER};
constexpr const char* kSideLabels[4] = {"\x1E", "\x1F", "Esc", "Enter"};

// ---------------------------------------------------------------------------
// Page decoding. System pages are native tables; user pages are bytes of the
// screen program, every offset checked against its block.

const u8* UserPage(u16 page, u32* avail) {
  // Returns the start of a page, or null when there is no menu block, the table is too short or
  // the page lies outside the program. avail is set only on success.
  if (!pPGM_Menus || !vex_pgm) return nullptr;
  const u32 table = LE_Get32(pPGM_Menus);
  // The table must be long enough for this entry: page 2 needs 12 bytes, and its offset is read at
  // byte 8.
  const u8* t = PGM_BlockAt(table, 4u * (page + 1u));
  if (!t) return nullptr;
  const u32 off = LE_Get32(t + 4u * page);
  // Four bytes are the smallest page: the flags and the item count or class.
  const u8* p = PGM_BlockAt(off, 4);
  if (!p) return nullptr;
  *avail = vex_pgm_len - off;
  return p;
}

// Copies a program text as bytes. A character below 4 ends it, as does a full buffer, and a null
// text gives an empty label. The result is terminated in every case.
void CopyLabel(char* out, const void* text) {
  out[0] = 0;
  if (!text) return;
  const u8* s = static_cast<const u8*>(text);
  u32 n = 0;
  if (PGM_UnicodePresent) {
    for (; n + 1 < MENU_TEXT && LE_Get16(s + 2 * n) >= 4; ++n) out[n] = static_cast<char>(LE_Get16(s + 2 * n));
  } else {
    for (; n + 1 < MENU_TEXT && s[n] >= 4; ++n) out[n] = static_cast<char>(s[n]);
  }
  out[n] = 0;
}

// Widths are kept to what an item's text buffer holds: text reads at most the
// 63 bytes a link's length code can carry, 16-bit table texts are narrowed in
// place (two bytes a character), the rest leave room for point, sign and exponent.
void ClampWidths(MenuValue* v) {
  if (v->kind == FK_TEXT) v->width = std::min<u8>(v->width, 63);
  v->width = std::min<u8>(v->width, 120);
  v->decimals = v->kind == FK_TIME || v->kind == FK_SECTIME ? v->decimals : std::min<u8>(v->decimals, 120);
}

// Unpacks a 36-byte value descriptor. Only the low five bits of the first byte are the kind.
// Widths are clamped before anyone uses them, because they come from the program and later size
// reads into fixed buffers. On false, neither output has been written.
bool DecodeValue(u32 off, MenuValue* v, u32* label16) {
  const u8* d = PGM_BlockAt(off, 36);
  if (!d) return false;
  auto f64 = [](const u8* p) {
    const u64 b = static_cast<u64>(LE_Get32(p)) | static_cast<u64>(LE_Get32(p + 4)) << 32;
    double x;
    // The bits are assembled byte by byte and copied over, which avoids an unaligned read of a
    // double.
    std::memcpy(&x, &b, 8);
    return x;
  };
  *v = {static_cast<u8>(d[0] & 0x1F), d[1], d[2], d[3], static_cast<i32>(LE_Get32(d + 4)),
        static_cast<i32>(LE_Get32(d + 8)), d[12], d[13], LE_Get16(d + 14), f64(d + 20), f64(d + 28)};
  ClampWidths(v);
  *label16 = LE_Get32(d + 16);
  return true;
}

// A 16-bit text of the string set as bytes (characters above 255 become '?'),
// read no further than the set goes.
void CopyLabel16(char* out, u32 offset) {
  out[0] = 0;
  const u8* s = STR_Text(offset);
  const u32 room = STR_Room(offset);
  if (!s) return;
  u32 n = 0;
  // Tests that both bytes of the next character lie within the room: a room of 5 allows two
  // characters.
  for (; n + 1 < MENU_TEXT && 2 * n + 2 <= room; ++n) {
    const u16 c = LE_Get16(s + 2 * n);
    if (c < 4) break;
    out[n] = c > 255 ? '?' : static_cast<char>(c);
  }
  out[n] = 0;
}

// Fills the instance's item list from the current page; the special class or 0.
u16 DecodePage(MenuInstance* m, u16* flags, u16* visReg) {
  // Cleared up front, so that a page that cannot be decoded ends up as an empty menu instead of
  // showing the previous page's rows.
  m->nItems = 0;
  *visReg = 0;
  *flags = 0;
  if (m->system) {
    // An unknown system page number falls back to page 0.
    const MenuPage* p = m->page < pBasicMenu.size() ? pBasicMenu[m->page] : pBasicMenu[0];
    *flags = p->flags;
    // Bit 0 marks a special page, which names a class to open instead of items. 0xFFFF has that
    // bit set too but is treated as an ordinary page, so it is excluded first.
    if (p->flags != 0xFFFF && (p->flags & 1)) return p->classId;
    // Pages of more than 25 items show the first 25.
    const u32 n = std::min<u32>(static_cast<u32>(p->items.size()), MENU_ITEMS);
    for (u32 i = 0; i < n; ++i) {
      MenuRowItem& it = m->item[i];
      it.item = p->items[i];
      std::snprintf(it.label, sizeof it.label, "%s", it.item.label ? it.item.label : "");
      it.hasValue = it.item.value != nullptr;
      if (it.hasValue) it.value = *it.item.value;
    }
    m->nItems = static_cast<u8>(n);
    return 0;
  }
  u32 avail = 0;
  const u8* p = UserPage(m->page, &avail);
  if (!p) return 0;
  *flags = LE_Get16(p);
  if (*flags & 1) return LE_Get16(p + 2);
  const u32 count = LE_Get16(p + 2);
  // Only whole items inside the program are taken, and no more than 25.
  const u32 fit = (avail - 4) / 12;
  // The count in the program is not relied on by itself. With 100 bytes available, (100 - 4) / 12
  // = 8 items fit, even if the page claims 20.
  const u32 n = std::min<u32>({count, fit, MENU_ITEMS});
  for (u32 i = 0; i < n; ++i) {
    // An item takes 12 bytes: kind at 0, target at 2, label offset at 4 and value offset at 8.
    const u8* r = p + 4 + 12 * i;
    MenuRowItem& it = m->item[i];
    it.item = {LE_Get16(r), LE_Get16(r + 2), nullptr, nullptr};
    CopyLabel(it.label, LE_Get32(r + 4) ? Cls_ProgramText(LE_Get32(r + 4)) : nullptr);
    const u32 voff = LE_Get32(r + 8);
    u32 label16 = 0;
    // An offset of 0 or a descriptor outside the program leaves the item as a plain label without
    // a value.
    it.hasValue = voff && DecodeValue(voff, &it.value, &label16);
    // A 16-bit label given in the value descriptor replaces the label copied above.
    if (it.hasValue && (it.item.kind & MI_LABEL16) && label16) CopyLabel16(it.label, label16);
  }
  m->nItems = static_cast<u8>(n);
  // The visibility register follows the last item counted by the page, not the last one kept, so
  // the position uses count. With 3 items it is read at byte 40 and 44 bytes must be available.
  if ((*flags & 2) && count <= fit && avail >= 4 + 12 * count + 4) *visReg = LE_Get16(p + 4 + 12 * count);
  return 0;
}

// ---------------------------------------------------------------------------
// Values: each item's descriptor fills a field record, and the field
// formatters and editors do the rest.

// Menus call the bar kind 13.
constexpr u8 MK_BAR = 13;

// `LoadLitBuf`: the text register into the item's buffer; 0x20 when a
// character changed from what the register holds (control characters).
u8 LoadLitBuf(MenuRowItem& it, u32 width, int mode) {
  u8 buf[MENU_TEXT] = {};
  // One byte is kept for the terminator, whatever width is asked for.
  const u32 n = std::min<u32>(width, MENU_TEXT - 1);
  SYS_ReadReg(buf, it.link, n);
  u8 changed = 0;
  u32 len = n;
  for (u32 i = 0; i < n; ++i) {
    // A zero byte ends the text except at the first position, where it becomes a space. The bytes
    // 0, 'A', 0 therefore give " A" and not an empty text.
    if (buf[i] == 0 && i > 0) {
      len = i;
      break;
    }
    if (buf[i] < 0x20) {
      buf[i] = ' ';
      changed = 0x20;
    }
  }
  // Mode 1 drops trailing blanks. StartEdit uses it, so that typing continues after the last
  // visible character; for display the blanks are kept.
  if (mode == 1)
    while (len > 0 && buf[len - 1] == ' ') --len;
  std::memcpy(it.text, buf, len);
  it.text[len] = 0;
  return changed;
}

// The field record of an item: kind, flags, width, decimals, limits, table.
void FillFcb(const MenuInstance* m, MenuRowItem& it, FCB* f) {
  const MenuValue& v = it.value;
  *f = FCB{};
  f->kind = v.kind;
  f->flags = v.flags;
  f->width = v.width;
  f->format = v.decimals;
  f->minimum = v.minimum;
  f->maximum = v.maximum;
  f->lmin = v.lmin;
  f->lmax = v.lmax;
  // The record points into the item's own buffer. Formatters and editors write there directly,
  // which means item and record must be used together.
  f->text = reinterpret_cast<u8*>(it.text);
  f->keyState[1] = 255;
  f->font = m->rowFont;
  // For a text-table kind the minimum is no limit but the number of the table: a native one in the
  // system menu, otherwise one from the screen program.
  if (v.kind == FK_ENUM) {
    if (m->system) {
      const auto t = MENU_SysTextTable(static_cast<u32>(v.minimum));
      f->entries = t.data();
      f->entryCount = static_cast<u32>(t.size());
    } else {
      FLD_ProgramTextTable(f, static_cast<u32>(v.minimum));
    }
  }
}

// Texts of 16-bit tables are kept as bytes: the rows are drawn byte-wise.
void Narrow(FCB* f) {
  // Works in place without a second buffer, since the write position n never passes the read
  // position 2n.
  if (!f->wide) return;
  u32 n = 0;
  for (; n < f->length; ++n) {
    const u16 c = LE_Get16(f->text + 2 * n);
    if (c == 0) break;
    f->text[n] = c > 255 ? '?' : static_cast<u8>(c);
  }
  f->text[n] = 0;
  f->length = static_cast<u8>(n);
}

// Formats the item's raw value into its text (reset 1: for an edit).
void FormatValue(MenuRowItem& it, FCB* f, int reset) {
  // Picks the formatter by kind. A kind replaced below changes only the field record, so the item
  // keeps its configured kind.
  const u32 raw = LE_Get32(it.raw);
  switch (f->kind) {
    case FK_TEXT:
      // The text is loaded by the caller; the editor types one past the width.
      ++f->width;
      FLD_LitUpdate(f, reset);
      --f->width;
      // The length is counted from the text as it now stands, because the caller loaded it.
      f->length = static_cast<u8>(std::strlen(it.text));
      break;
    case FK_FLOAT:
    case FK_FLOATEXP: FLD_FloatUpdate(f, raw, reset); break;
    case FK_ENUM:
      FLD_EnumUpdate(f, raw, reset);
      Narrow(f);
      break;
    case FK_TIME: FLD_TimeUpdate(f, it.raw, reset); break;
    case FK_IP: FLD_IPUpdate(f, raw, reset); break;
    case FK_SECTIME: FLD_SecTimeUpdate(f, raw, reset); break;
    case FK_LREAL: FLD_LrealUpdate(f, raw, LE_Get32(it.raw + 4), reset); break;
    case MK_BAR: FLD_BarUpdate(f, raw, reset); break;
    case FK_NOEDIT:
    case FK_RECIPE:
      // No field of their own in a menu: shown as plain decimal.
      f->kind = FK_UDEC_NOCHECK;
      FLD_NumUpdate(f, raw, reset);
      break;
    default:
      // Kinds above the last known one are shown as unchecked decimal. The bar kind has its own
      // case above and does not get here.
      if (f->kind > FK_LREAL) f->kind = FK_UDEC_NOCHECK;
      FLD_NumUpdate(f, raw, reset);
      break;
  }
}

// Sizes must agree with the byte counts EditKey passes to Store, so that the comparison there
// covers exactly what was read.
u32 ReadBytes(const MenuValue& v) { return v.kind == FK_LREAL ? 8 : v.kind == FK_TIME ? 6 : 4; }

// Reads the item's value and formats it when it changed; true then.
bool ReadItem(MenuInstance* m, MenuRowItem& it, bool force) {
  // Items without a value or link never report a change, even when forced.
  if (!it.hasValue || !it.link) return false;
  if (it.value.kind == FK_TEXT) {
    // Text has no raw copy to compare, so the old characters are kept aside and compared with the
    // newly loaded ones.
    char before[MENU_TEXT];
    std::memcpy(before, it.text, sizeof before);
    LoadLitBuf(it, it.value.width, 0);
    return force || std::strcmp(before, it.text) != 0;
  }
  // Cleared to the full 8 bytes. Kinds that read only 4 or 6 leave zeros in the rest, so comparing
  // all 8 gives no false change.
  u8 raw[8] = {};
  SYS_ReadReg(raw, it.link, ReadBytes(it.value));
  const bool changed = force || std::memcmp(raw, it.raw, sizeof raw) != 0;
  std::memcpy(it.raw, raw, sizeof raw);
  it.last = LE_Get32(raw);
  if (changed) {
    // A temporary record is used, because the one in the instance may belong to an edit in
    // progress on another row.
    FCB f;
    FillFcb(m, it, &f);
    FormatValue(it, &f, 0);
  }
  return changed;
}

// Length code of an item's link. Only the signed decimal kind is widened with
// its sign: a 16-bit table value, bit pattern or address of 0x8000 and up must
// not turn into a 32-bit negative.
u16 LengthCode(const MenuValue& v) {
  // For text the upper two bits are set and the low six hold the byte count: a width of 10 gives
  // 202, and a width above 63 would spill into the upper bits.
  if (v.kind == FK_TEXT) return static_cast<u16>(192 | std::min<u32>(v.width, 63));
  if (v.kind == FK_LREAL) return 192 | 8;
  // A size of 0 stands for 16 bits. A 16-bit value then gets code 16 when signed decimal and 16 +
  // 64 = 80 otherwise.
  const u16 bits = std::min<u16>(v.bits ? v.bits : 16, 63);
  return static_cast<u16>(bits | (v.kind == FK_SDEC ? 0 : 64));
}

// n counts shown rows, not items. A row can be selected if it can be edited, followed or jumped
// from; plain labels and display-only values are skipped.
bool Selectable(const MenuInstance* m, i32 n) {
  return n >= 0 && n < m->nShown && (m->item[m->shown[n]].item.kind & (MI_EDIT | MI_LINK | MI_JUMP));
}

u32 ReadVisWord(const MenuInstance* m, u16 reg) {
  // No register configured means that all items are visible.
  if (!reg) return 0xFFFFFFFFu;
  u8 b[4] = {};
  PlcReg_Get(b, reg, 32);
  (void)m;
  return LE_Get32(b);
}

void CreateMenuTemplate(const u8* rec, MenuInstance* m);

// Bit i of the word shows item i. With three items and the word 5, shown becomes 0, 2 and nShown
// is 2. Row numbers elsewhere are positions in this list and have to go through shown[] to reach
// an item.
void update_visible_attr(MenuInstance* m, u16 visReg) {
  m->visWord = ReadVisWord(m, visReg);
  m->nShown = 0;
  for (u32 i = 0; i < m->nItems && m->nShown < MENU_ITEMS; ++i)
    if (m->visWord & (1u << i)) m->shown[m->nShown++] = static_cast<u8>(i);
}

// Rebuilds the item list, links, texts and first selection for m->page. Set the page before
// calling it, and restore any selection or scroll position after it. An open edit is dropped,
// since its row may no longer exist.
void CreateMenuTemplate(const u8* rec, MenuInstance* m) {
  (void)rec;
  m->firstRow = 0;
  m->repaintAll = 1;
  m->editing = 0;
  u16 flags = 0, visReg = 0;
  const u16 special = DecodePage(m, &flags, &visReg);
  m->special = special ? 1 : 0;
  m->visWord = 0xFFFFFFFFu;
  if (special) {
    m->nItems = 0;
    m->nShown = 0;
    m->selected = -1;
    m->lastValid = -1;
    // The class to open is parked in the first item's target; the next periodic update picks it up
    // from there.
    m->item[0].item.target = special;
    return;
  }
  if (!m->system && flags != 0xFFFF && (flags & 2)) {
    update_visible_attr(m, visReg);
  } else {
    m->nShown = m->nItems;
    for (u32 i = 0; i < m->nItems; ++i) m->shown[i] = static_cast<u8>(i);
  }
  m->visReg = visReg;
  for (u32 i = 0; i < m->nItems; ++i) {
    MenuRowItem& it = m->item[i];
    it.dirty = 1;
    it.text[0] = 0;
    std::memset(it.raw, 0, sizeof it.raw);
    // A jump target above 1024 is a register that holds the screen number, so it needs a link.
    // Smaller targets are screen numbers themselves.
    const bool jumpReg = (it.item.kind & MI_JUMP) && it.item.target > 1024;
    // Links are kept per item slot and re-aimed, so page changes use no pool room.
    if (it.hasValue) {
      if (it.link)
        SYS_ChgLink(it.link, it.value.reg, LengthCode(it.value));
      else
        it.link = SYS_LinkReg(it.value.reg, LengthCode(it.value));
    } else if (jumpReg) {
      if (it.link)
        SYS_ChgLink(it.link, it.item.target, 16);
      else
        it.link = SYS_LinkReg(it.item.target, 16);
    }
  }
  for (u32 s = 0; s < m->nShown; ++s) {
    MenuRowItem& it = m->item[m->shown[s]];
    // Forced, because raw was just cleared: a register holding 0 would otherwise compare equal and
    // leave its text empty.
    if (it.hasValue) ReadItem(m, it, true);
  }
  m->selected = -1;
  for (i32 s = 0; s < m->nShown; ++s) {
    if (Selectable(m, s)) {
      // The search ends at the first selectable row. If that lies below the visible part, nothing
      // is selected: with 8 visible rows and the first candidate at row 12, selected stays -1.
      if (s < m->visRows) m->selected = static_cast<i16>(s);
      break;
    }
  }
  m->lastValid = m->selected;
}

void WritePageReg(MenuInstance* m) {
  if (m->system || !m->pageLink) return;
  // The register holds the page relative to the menu's first page: with first page 5, page 7 is
  // written as 2. OM_UPDATE compares in the same way, so it does not take this write for a request
  // to change page.
  const u16 v = static_cast<u16>(m->page - m->firstPage);
  u8 b[2];
  LE_Put16(b, v);
  SYS_WriteReg(m->pageLink, b, 2);
}

// Keypads and special pages push too; a full stack keeps the top entry's place.
bool Push(MenuInstance* m) {
  if (m->depth >= MENU_STACK) return false;
  m->stack[m->depth++] = {m->page, m->selected, m->firstRow};
  return true;
}

// Goes back one step, or leaves the menu when the stack is empty. It also serves closing keypads
// and special pages, since both have a stack entry of their own.
u16 Escape(const u8* rec, MenuInstance* m) {
  m->editing = 0;
  if (m->depth > 0) {
    const MenuStackEntry e = m->stack[--m->depth];
    m->page = e.page;
    // Must run before the restores below, as it resets selection and first row and determines
    // nShown.
    CreateMenuTemplate(rec, m);
    // The page may show fewer rows than when it was left, so both saved positions are checked
    // against the new count.
    if (e.selected < m->nShown) m->selected = e.selected;
    if (e.first >= 0 && e.first < std::max<i16>(m->nShown, 1)) m->firstRow = e.first;
    m->lastValid = m->selected;
    WritePageReg(m);
    return OS_REPAINT;
  }
  if (m->system) {
    // At the system menu's first level Escape clears system register 3 and leaves the rest to
    // whoever watches it.
    SYS_WriteSys(3, 0);
    return 0;
  }
  // At a user menu's first level the record decides between going back a screen and giving up the
  // focus.
  return (Obj_Flags(rec) & MF_BACKTOP) ? OS_BACK | OS_REPAINT : OS_REPAINT | OS_REFUSE;
}

// Moves the window just far enough to contain the selected row. With 8 visible rows and the first
// at 0, selecting row 9 makes row 2 the first. Any movement shifts all rows, hence the full
// repaint.
void Scroll(MenuInstance* m) {
  if (m->selected < 0) return;
  if (m->selected < m->firstRow) {
    m->firstRow = m->selected;
    m->repaintAll = 1;
  } else if (m->selected >= m->firstRow + m->visRows) {
    m->firstRow = static_cast<i16>(m->selected - m->visRows + 1);
    m->repaintAll = 1;
  }
}

// Moves the selection over rows that can be selected. The code must be one of the four arrow
// codes; others return 0 without a change.
u16 Navigate(MenuInstance* m, u16 key) {
  const i16 before = m->selected;
  switch (key) {
    case K_FIRST: {
      m->firstRow = 0;
      m->selected = -1;
      for (i32 s = 0; s < std::min<i32>(m->nShown, m->visRows); ++s)
        if (Selectable(m, s)) {
          m->selected = static_cast<i16>(s);
          break;
        }
      m->repaintAll = 1;
      break;
    }
    case K_LAST: {
      // Shows the last full window: with 20 rows and 8 visible it starts at 12. The search then
      // runs upwards but stays inside that window.
      m->firstRow = static_cast<i16>(std::max<i32>(0, m->nShown - m->visRows));
      m->selected = -1;
      for (i32 s = m->nShown - 1; s >= m->firstRow; --s)
        if (Selectable(m, s)) {
          m->selected = static_cast<i16>(s);
          break;
        }
      m->repaintAll = 1;
      break;
    }
    case K_UP:
    case K_DOWN: {
      const i32 step = key == K_UP ? -1 : 1;
      // Without a selection, Up starts past the last row and Down before the first, so the first
      // step lands on a real row.
      i32 s = m->selected < 0 ? (key == K_UP ? m->nShown : -1) : m->selected;
      for (s += step; s >= 0 && s < m->nShown; s += step)
        if (Selectable(m, s)) break;
      if (s >= 0 && s < m->nShown) {
        m->selected = static_cast<i16>(s);
        Scroll(m);
      } else {
        // No selectable row in that direction: the selection stays on the last valid one and does
        // not wrap round.
        m->selected = m->lastValid;
      }
      break;
    }
    default: return 0;
  }
  if (m->selected >= 0) m->lastValid = m->selected;
  // The old and the new row both change colour, so both are marked. Without scrolling, no other
  // row needs redrawing.
  if (before >= 0 && before < m->nShown) m->item[m->shown[before]].dirty = 1;
  if (m->selected >= 0) m->item[m->shown[m->selected]].dirty = 1;
  return OS_REPAINT;
}

// The item of the selected row.
MenuRowItem* SelectedItem(MenuInstance* m) {
  return m->selected >= 0 && m->selected < m->nShown ? &m->item[m->shown[m->selected]] : nullptr;
}

// The comparison relies on the integer kinds being numbered up to and including FK_HEX.
bool IsIntKind(u8 k) { return k <= FK_HEX || k == FK_PASSWORD || k == FK_SECTIME; }

bool SmallScreen() { return scr_hgt <= 480 && scr_wdt >= 160 && scr_wdt <= 640; }

// Characters of the edit cursor: an octet, a time element, else one.
u16 CursorRun(const FCB* f) {
  if (f->kind == FK_IP) return f->editing == FE_PARTS ? 3 : 1;
  if (f->kind == FK_TIME) return f->partWidth ? f->partWidth : 1;
  return 1;
}

// Writes the edited value when the editor changed it; then the register is
// read back, so the row shows what the register took.
void Store(MenuInstance* m, MenuRowItem& it, const u8* value, u32 bytes) {
  if (it.value.kind == FK_TEXT) {
    // Text is written on Enter without comparing it first. Other kinds are written only if they
    // differ from the bytes last read.
    SYS_WriteReg(it.link, it.text, it.value.width);
  } else if (std::memcmp(value, it.raw, bytes) != 0) {
    SYS_WriteReg(it.link, value, bytes);
  }
  ReadItem(m, it, true);
}

// A key for the item being edited. *navigate is set when the editor did not
// take it and it moves on the page instead.
u16 EditKey(MenuInstance* m, u16 key, bool* navigate) {
  *navigate = false;
  MenuRowItem* it = SelectedItem(m);
  FCB* f = &m->ed.fcb;
  // The row or its link is gone, so the edit ends here; with a keypad open the refusal tells it to
  // close.
  if (!it || !it->link) {
    m->editing = 0;
    return m->kpOpen ? OS_REPAINT | OS_REFUSE : 0;
  }
  const u8 k8 = static_cast<u8>(key);
  u8 value[8];
  // The editors start from the bytes last read, and v is a working copy of the first four. For the
  // kinds edited through v it is put back into value after the switch.
  std::memcpy(value, it->raw, sizeof value);
  u32 v = LE_Get32(value);
  u32 r = FED_IGNORED;
  u32 bytes = 4;
  switch (it->value.kind) {
    case FK_TEXT:
      ++f->width;
      r = FLD_LitEdit(f, k8);
      --f->width;
      break;
    case FK_ENUM:
      r = FLD_EnumEdit(f, &v, k8);
      // An editor step may have written a 16-bit table text, which must be bytes again before the
      // row is drawn.
      Narrow(f);
      break;
    case FK_TIME:
      r = FLD_TimeEdit(f, value, k8);
      bytes = 6;
      break;
    case FK_IP: r = FLD_IPEdit(f, &v, k8); break;
    case FK_SECTIME: r = FLD_SecTimeEdit(f, &v, k8); break;
    case FK_FLOAT:
    case FK_FLOATEXP: r = FLD_FloatEdit(f, &v, k8); break;
    case FK_LREAL: {
      double d;
      std::memcpy(&d, value, 8);
      r = FLD_LrealEdit(f, &d, k8);
      std::memcpy(value, &d, 8);
      bytes = 8;
      break;
    }
    case MK_BAR:
      r = FLD_BarEdit(f, &v, k8);
      // A bar writes its register on every step; Escape writes the value it started with.
      if (r == FED_CHANGED || r == FED_ESCAPE) {
        u8 b[4];
        LE_Put32(b, v);
        SYS_WriteReg(it->link, b, 4);
        // Keeping raw in step with the register means that Store finds no difference on Enter and
        // does not write the value a second time.
        std::memcpy(it->raw, b, 4);
        it->last = v;
      }
      break;
    default: r = FLD_NumEdit(f, &v, k8); break;
  }
  if (bytes == 4) LE_Put32(value, v);
  m->ed.hlLength = CursorRun(f);
  const u16 done = m->kpOpen ? OS_REPAINT | OS_REFUSE : OS_REPAINT;
  switch (r) {
    case FED_ENTER:
      m->editing = 0;
      f->editing = FE_IDLE;
      Store(m, *it, value, bytes);
      it->dirty = 1;
      return done;
    case FED_ESCAPE:
      m->editing = 0;
      f->editing = FE_IDLE;
      // The forced read replaces the typed text with what the register holds.
      ReadItem(m, *it, true);
      it->dirty = 1;
      return done;
    case FED_CHANGED:
      // Keeps the cursor visible right after a key, until the flash phase next changes.
      m->blinkHeld = 1;
      it->dirty = 1;
      return OS_REPAINT;
    case FED_FULL:
      TCH_Beep(50);
      *navigate = true;
      return 0;
    default: return 0;
  }
}

// Enter on an editable row: the item's field is prepared for the edit, then
// edited in place or on a keypad over the menu.
u16 StartEdit(MenuInstance* m, MenuRowItem& it) {
  const u8 k = it.value.kind;
  // Kinds that have no editor in a menu are refused with a beep, and the edit state is left
  // untouched.
  if (k == FK_NOEDIT || k == FK_RECIPE || (k > FK_LREAL && k != MK_BAR)) {
    TCH_Beep(50);
    return 0;
  }
  FCB* f = &m->ed.fcb;
  // The text is loaded before the record is filled and formatted, as FormatValue takes its length
  // from the buffer for this kind.
  if (k == FK_TEXT) LoadLitBuf(it, it.value.width, 1);
  FillFcb(m, it, f);
  FormatValue(it, f, 1);
  m->ed.kpText = reinterpret_cast<const u8*>(it.text);
  m->ed.kpTitle = nullptr;
  m->ed.hlCount = 0;
  m->ed.hlLength = CursorRun(f);
  m->editing = 1;
  m->blinkHeld = 1;
  it.dirty = 1;
  // The system menu has digit buttons of its own and opens a keypad only for number, time and
  // address kinds on small screens. User menus use a keypad for everything but bars, which are
  // edited in place.
  const bool keypad = m->system ? (IsIntKind(k) || k == FK_TIME || k == FK_IP) && SmallScreen() : k != MK_BAR;
  if (!keypad) return OS_REPAINT;
  // The keypad closes through signal 2, which pops this entry and rebuilds the page.
  m->kpPushed = Push(m) ? 1 : 0;
  m->kpOpen = 1;
  OBJM_MorfObj(k == FK_TEXT ? CLS_ASCKPD : CLS_KPAD, nullptr);
  return OS_REPAINT | OS_MORPH;
}

// An item can carry several kind bits; they are tried in the order edit, link, jump, and the first
// usable one wins.
u16 Enter(const u8* rec, MenuInstance* m) {
  MenuRowItem* it = SelectedItem(m);
  if (!it) return 0;
  const u16 kind = it->item.kind;
  if ((kind & MI_EDIT) && it->hasValue && it->link) return StartEdit(m, *it);
  if (kind & MI_LINK) {
    // With a full stack there would be no way back, so the link is not followed.
    if (m->depth >= MENU_STACK) return 0;
    // The title goes into the slot at the current depth, before Push raises it. Afterwards it is
    // found at depth - 1, which is where PaintFrame looks.
    char* t = m->stackTitle[m->depth];
    const size_t n = strnlen(it->label, sizeof m->stackTitle[0] - 1);
    std::memcpy(t, it->label, n);
    t[n] = 0;
    Push(m);
    m->page = it->item.target;
    CreateMenuTemplate(rec, m);
    WritePageReg(m);
    return OS_REPAINT;
  }
  if (kind & MI_JUMP) {
    // A target of 12 is screen 12; a target of 2000 is a register whose low 16 bits give the
    // screen.
    u16 screen = it->item.target;
    if (screen > 1024) {
      u8 b[4] = {};
      SYS_ReadReg(b, it->link, 2);
      screen = LE_Get16(b);
    }
    // The jump is made only in page mode 1; otherwise Enter on such a row does nothing.
    if (PAGE_mode == 1) OBJM_SwitchUserScreen(screen, (kind & MI_PUSH) ? 1 : 0);
    return 0;
  }
  return 0;
}

u16 Key(const u8* rec, MenuInstance* m, u16 key) {
  // An open edit sees the key first. Only if the editor asks for navigation does the key go on to
  // the page below.
  if (m->editing) {
    bool navigate = false;
    const u16 r = EditKey(m, key, &navigate);
    if (!navigate) return r;
  }
  if (key < K_ENTER || key > K_DOWN) return 0;
  // In a user menu Enter works only while enterOn is set, which control bit 3 can change at run
  // time.
  if (key == K_ENTER) return (m->system || m->enterOn) ? Enter(rec, m) : 0;
  if (key == K_ESC) return Escape(rec, m);
  if (key >= K_FIRST && key <= K_DOWN) return Navigate(m, key);
  return 0;
}

// A keypad or a special page's popup over the menu closed.
u16 Restored(const u8* rec, MenuInstance* m) {
  // The button press that led to the popup is over; left set, it would start repeating in
  // OM_UPDATE.
  m->btnTouched = 0;
  const bool keypad = m->kpOpen;
  m->kpOpen = 0;
  m->editing = 0;
  m->ed.fcb.editing = FE_IDLE;
  if (keypad && !m->kpPushed) {
    // The stack was full when the keypad opened: nothing of ours to pop.
    const i16 sel = m->selected, first = m->firstRow;
    CreateMenuTemplate(rec, m);
    m->selected = m->lastValid = sel < m->nShown ? sel : -1;
    // The template resets the first row to 0, so the scroll position is put back as the stack
    // entry would have done.
    m->firstRow = first;
    return OS_WANTFOCUS | OS_REPAINT;
  }
  // The entry pushed for the popup is popped here, which rebuilds the page and restores its
  // selection.
  return static_cast<u16>(OS_WANTFOCUS | Escape(rec, m));
}

// ---------------------------------------------------------------------------
// Painting.

// Long records with a control register whose mask has any of bits 4-7 carry a
// colour table at 38 and the title colours at 46 and 48.
bool ColourTable(const u8* rec) {
  const u32 len = Cls_RecLength(rec);
  return Cls_Rec16(rec, len, MR_LENGTH) > 38 && Obj_CtlReg(rec) && (Obj_CtlMask(rec) & 0xF0);
}

void Box(GDI_DC* dc, const GDI_Rect& r, u16 fill, i16 pen) {
  const GDI_Rect d = Cls_DrawRect(r);
  // A negative pen means no outline: it selects pen style 0.
  GDI_SetPen(dc, pen < 0 ? 0 : 1, 1, pen);
  GDI_SetFillColor(dc, static_cast<i16>(fill));
  GDI_Rectangle(dc, d.left, d.top, d.right, d.bottom);
}

// A button with its label, or for the four arrow codes an arrow as on the keypad.
void DrawButton(GDI_DC* dc, const GDI_Rect& r, const char* label, u16 code, bool pressed) {
  Box(dc, r, 0xC638, 0);
  const GDI_Rect d = Cls_DrawRect(r);
  // A pressed button swaps the light and dark edge, which makes it look pushed in.
  UTIL_ShadeRect(dc, &d, pressed ? 0x7BEF : 0xFFDF, pressed ? 0xFFDF : 0x7BEF, 1);
  if (code >= K_FIRST && code <= K_DOWN) {
    static constexpr int kDir[4] = {2, 3, 0, 1};  // left, right, up, down
    GDI_SetPen(dc, 1, 2, 0);
    GDI_SetFillColor(dc, GDI_NOFILL);
    Kpd_Arrow(dc, r.left, r.top, static_cast<i16>(r.right - r.left), static_cast<i16>(r.bottom - r.top),
              kDir[code - K_FIRST]);
    return;
  }
  GDI_SelectFont(dc, 1, nullptr, nullptr);
  Cls_DrawText(dc, label, 0, 36, d);
}

void DrawLamp(GDI_DC* dc, const GDI_Rect& box, u8 state) {
  const i16 d = static_cast<i16>(box.bottom - box.top - 8);
  // State 1 is steadily lit, state 2 follows the flash phase, anything else is dark.
  const bool lit = state == 1 || (state == 2 && sysFlash);
  const bool narrow = scr_wdt < 250;
  GDI_SetPen(dc, 1, 1, 0);
  GDI_SetFillColor(dc, static_cast<i16>(lit ? (narrow ? 0 : 0x07E0) : (narrow ? 0xFFDF : 0x7BEF)));
  GDI_Ellipse(dc, static_cast<i16>(box.left + 4), static_cast<i16>(box.top + 4), static_cast<i16>(box.left + 4 + d),
              static_cast<i16>(box.bottom - 4));
}

// Draws the n-th visible row, wiping its background first. It expects the row font to be selected
// already, and it clears the item's dirty mark.
void DrawRow(const u8* rec, MenuInstance* m, i32 n) {
  GDI_DC* dc = m->ed.head.dc;
  const i32 s = m->firstRow + n;
  const i16 y = static_cast<i16>(m->rowY + n * m->rowHeight);
  const GDI_Rect row = {m->rows.left, y, m->rows.right, static_cast<i16>(y + m->rowHeight - 1)};
  const bool sel = s == m->selected && s < m->nShown;
  // A selected row has text and background colours exchanged.
  const u16 back = sel ? m->pen : m->fill, fore = sel ? m->fill : m->pen;
  Box(dc, row, back, -1);
  // Rows past the end of the list are only wiped, which removes what a longer page left there.
  if (s >= m->nShown) return;
  MenuRowItem& it = m->item[m->shown[s]];
  it.dirty = 0;
  GDI_SetFillColor(dc, GDI_NOFILL);
  GDI_SetTextColor(dc, static_cast<i16>(fore));
  GDI_SetTextAlign(dc, 0);
  i32 w = 0, h = 0;
  GDI_ByteTextExtent(dc, it.label, &w, &h);
  i16 lx = static_cast<i16>(m->rows.left + 2);
  if (it.item.kind & MI_RIGHT) lx = static_cast<i16>(m->rows.right - w);
  else if (it.item.kind & MI_CENTRE) lx = static_cast<i16>((m->rows.left + m->rows.right - w) / 2);
  if (it.label[0]) GDI_ByteTextOut(dc, lx, y, it.label);
  if (it.hasValue) {
    i32 vw = 0;
    GDI_ByteTextExtent(dc, it.text, &vw, &h);
    // The low two flag bits place the value: 0 at the right edge, 1 centred, 2 and 3 at its
    // column, counted in widths of the character "0". With 8-pixel digits, column 10 starts 83
    // pixels right of rowX.
    const u8 align = it.value.flags & 3;
    i16 vx = static_cast<i16>(m->rows.right - vw);
    if (align >= 2) {
      i32 cw = 0;
      GDI_ByteTextExtent(dc, "0", &cw, &h);
      vx = static_cast<i16>(m->rowX + 3 + it.value.column * cw);
    } else if (align == 1) {
      vx = static_cast<i16>((m->rows.left + m->rows.right - vw) / 2);
    }
    const FCB& f = m->ed.fcb;
    // In the other flash phase the same text is drawn without inversion, so the cursor blinks and
    // the value stays readable. With a keypad open the keypad shows the edit instead.
    if (m->editing && !m->kpOpen && s == m->selected && (m->blinkHeld || !sysFlash)) {
      // The value being edited: its cursor run inverted, or all of it until
      // the first key or while digits are typed.
      const i32 len = static_cast<i32>(std::strlen(it.text));
      const bool run = f.editing == FE_CURSOR || f.editing == FE_PARTS;
      Kpd_HighlightText(dc, vx, y, it.text, run ? std::max<i32>(f.cursor - 1, 0) : 0, run ? m->ed.hlLength : len,
                        fore, back);
    } else {
      GDI_ByteTextOut(dc, vx, y, it.text);
    }
  }
  if (!m->system && (Obj_Flags(rec) & MF_ICONS) && (it.item.kind & (MI_LINK | MI_JUMP))) {
    // The icon stands at the edge away from a right-aligned label; otherwise it is at the right.
    const i16 x = (it.item.kind & MI_RIGHT) ? static_cast<i16>(m->rows.left + 8) : m->rows.right;
    const i16 y0 = static_cast<i16>(y + (m->rowHeight - 8) / 2);
    GDI_SetPen(dc, 1, 1, static_cast<i16>(fore));
    if (it.item.kind & MI_LINK) {
      GDI_MoveTo(dc, static_cast<i16>(x - 5), y0);
      GDI_LineTo(dc, static_cast<i16>(x - 2), static_cast<i16>(y0 + 3));
      GDI_LineTo(dc, static_cast<i16>(x - 6), static_cast<i16>(y0 + 7));
    } else {
      GDI_MoveTo(dc, static_cast<i16>(x - 1), y0);
      GDI_LineTo(dc, static_cast<i16>(x - 8), static_cast<i16>(y0 + 7));
      GDI_MoveTo(dc, static_cast<i16>(x - 4), y0);
      GDI_LineTo(dc, static_cast<i16>(x - 1), y0);
      GDI_LineTo(dc, static_cast<i16>(x - 1), static_cast<i16>(y0 + 4));
    }
  }
}

// Draws everything but the rows and leaves the row font selected in the device context at the end.
void PaintFrame(const u8* rec, MenuInstance* m) {
  GDI_DC* dc = m->ed.head.dc;
  if (m->system) {
    Box(dc, m->ed.head.rect, 0xC638, 0);
    const GDI_Rect d = Cls_DrawRect(m->ed.head.rect);
    UTIL_ShadeRect(dc, &d, 0xFFDF, 0x7BEF, 1);
    Box(dc, m->title, 63, -1);
    GDI_SelectFont(dc, 32, nullptr, nullptr);
    Cls_DrawText(dc, "System Menu", 0xFFDF, 36, Cls_DrawRect(m->title));
    const GDI_Rect ok = Cls_DrawRect(m->okBox), run = Cls_DrawRect(m->runBox);
    UTIL_3DEtch(dc, &ok, 0xFFDF, 0x7BEF);
    UTIL_3DEtch(dc, &run, 0xFFDF, 0x7BEF);
    GDI_SelectFont(dc, 1, nullptr, nullptr);
    Cls_DrawText(dc, "OK", 0, 18, {ok.left, static_cast<i16>(ok.top + 4), static_cast<i16>(ok.right - 6), ok.bottom});
    Cls_DrawText(dc, "RUN", 0, 18,
                 {run.left, static_cast<i16>(run.top + 4), static_cast<i16>(run.right - 6), run.bottom});
    DrawLamp(dc, m->okBox, m->okState);
    DrawLamp(dc, m->runBox, m->runState);
    for (u32 b = 0; b < std::size(kSysButtons); ++b)
      DrawButton(dc, SysButtonRect(m, b), kSysButtons[b].label, kSysButtons[b].code,
                 m->btnTouched && m->btnIndex == static_cast<i8>(b));
    GDI_SelectFont(dc, rec[MR_TITLEFONT], nullptr, nullptr);
    return;
  }
  for (u32 b = 0; b < 4; ++b)
    DrawButton(dc, SideButtonRect(m, b), kSideLabels[b], kSideCodes[b], m->btnTouched && m->btnIndex == static_cast<i8>(b));
  const GDI_Rect area = {m->ed.head.rect.left, m->ed.head.rect.top, m->rows.right, m->ed.head.rect.bottom};
  Box(dc, area, m->fill, (Obj_Flags(rec) & MF_BORDER) ? static_cast<i16>(m->pen) : -1);
  if (Obj_Flags(rec) & MF_TITLE) {
    const u32 len = Cls_RecLength(rec);
    const bool longSet = Cls_Rec16(rec, len, MR_LENGTH) > 38;
    const bool table = ColourTable(rec);
    // Title colours come from one of three places: 46 and 48 when the record has a colour table,
    // 38 and 40 in long records without one, and the menu's own pen and fill in short records.
    const u16 tFill = table ? Cls_Rec16(rec, len, 48) : longSet ? Cls_Rec16(rec, len, 40) : m->fill;
    u16 tText = table ? Cls_Rec16(rec, len, 46) : longSet ? Cls_Rec16(rec, len, 38) : m->pen;
    // The blink is done by drawing the text in its background colour during one phase.
    if (m->titleBlink && !sysFlash) tText = tFill;
    Box(dc, m->title, tFill, -1);
    char title[MENU_TEXT] = {};
    // A stacked page is titled with the label of the item that led to it.
    if (m->depth > 0)
      std::snprintf(title, sizeof title, "%s", m->stackTitle[m->depth - 1]);
    else
      CopyLabel(title, Cls_ProgramText(LE_Get32(rec + MR_TITLE)));
    GDI_SelectFont(dc, rec[MR_TITLEFONT], nullptr, nullptr);
    Cls_DrawText(dc, title, tText, 36, Cls_DrawRect(m->title));
    if (Obj_Flags(rec) & MF_ICONS) {
      // The back icon: a "<" at the title's left, or its right with placement bit 0.
      const i16 x = (rec[MR_TITLEPOS] & 1) ? static_cast<i16>(m->title.right - 10) : static_cast<i16>(m->title.left + 2);
      const i16 h = static_cast<i16>(m->title.bottom - m->title.top + 1);
      const i16 y0 = static_cast<i16>(m->title.top + (h - 8) / 2);
      GDI_SetPen(dc, 1, 1, static_cast<i16>(tText));
      GDI_MoveTo(dc, static_cast<i16>(x + 4), y0);
      GDI_LineTo(dc, static_cast<i16>(x + 1), static_cast<i16>(y0 + 3));
      GDI_LineTo(dc, static_cast<i16>(x + 5), static_cast<i16>(y0 + 7));
    }
  }
  GDI_SelectFont(dc, rec[MR_ROWFONT], nullptr, nullptr);
}

}  // namespace

// ---------------------------------------------------------------------------

u16 MENU_Create(const u8* rec, ObjInstance* inst) {
  auto* m = In(inst);
  GDI_DC* dc = inst->dc;
  const u16 state = inst->state;
  // Clears all but the head, so links, stack depth and marks start at zero. CreateMenuTemplate
  // depends on this: a non-null link is re-aimed, not created.
  std::memset(reinterpret_cast<u8*>(m) + sizeof(ObjInstance), 0, sizeof(MenuInstance) - sizeof(ObjInstance));
  inst->state = state;
  const u32 len = Cls_RecLength(rec);
  m->system = Cls_Rec8(rec, len, MR_SYSTEM) == 255;
  m->fill = Cls_Rec16(rec, len, MR_FILL);
  m->pen = Cls_Rec16(rec, len, MR_PEN);
  const u32 flags = Obj_Flags(rec);
  i32 fh = 0;
  if (m->system) {
    // The panel is centred with a fixed size. On a 640 by 480 screen it spans 45 to 595 across and
    // 17 to 463 down.
    const i16 cx = static_cast<i16>(scr_wdt / 2), cy = static_cast<i16>(scr_hgt / 2);
    m->ed.head.rect = {static_cast<i16>(cx - 275), static_cast<i16>(cy - 223), static_cast<i16>(cx + 275),
                    static_cast<i16>(cy + 223)};
    const GDI_Rect& r = m->ed.head.rect;
    m->rows = {static_cast<i16>(r.left + 5), static_cast<i16>(r.top + 44), static_cast<i16>(r.left + 5 + 322),
               static_cast<i16>(r.bottom - 5)};
    m->title = {static_cast<i16>(r.left + 4), static_cast<i16>(r.top + 4), static_cast<i16>(r.right - 4),
                static_cast<i16>(r.top + 39)};
    m->okBox = {static_cast<i16>(r.left + 336), static_cast<i16>(r.top + 44), static_cast<i16>(r.left + 400),
                static_cast<i16>(r.top + 69)};
    m->runBox = {static_cast<i16>(r.left + 467), static_cast<i16>(r.top + 44), static_cast<i16>(r.left + 531),
                 static_cast<i16>(r.top + 69)};
    // The system menu's rows are white on black when selected.
    m->fill = 0xFFDF;
    m->pen = 0;
    GDI_SelectFont(dc, rec[MR_TITLEFONT], nullptr, &fh);
    m->firstPage = MENU_SysFirstPage();
    m->enterOn = 1;
    g_sysMenu = m;
    MENU_LoadDrvInfo();
  } else {
    const GDI_Rect r = Obj_Rect(rec);
    m->ed.head.rect = r;
    // 61 pixels at the right stay free for the side buttons, which reach from 5 to 57 pixels past
    // the rows.
    m->rows = {r.left, r.top, static_cast<i16>(r.right - 61), r.bottom};
    if (flags & MF_TITLE) {
      i32 th = 0;
      GDI_SelectFont(dc, rec[MR_TITLEFONT], nullptr, &th);
      m->title = {r.left, static_cast<i16>(r.top + 4), m->rows.right, static_cast<i16>(r.top + 4 + th - 1)};
      // The rows begin below the title, so the height used for visRows further down already
      // excludes it.
      m->rows.top = static_cast<i16>(m->title.bottom + 3);
    }
    GDI_SelectFont(dc, rec[MR_ROWFONT], nullptr, &fh);
    m->firstPage = Cls_Rec16(rec, len, MR_FIRST);
    m->pageCount = Cls_Rec8(rec, len, MR_PAGES);
    m->enterOn = (flags & MF_ENTER) ? 1 : 0;
    const u8 bits = Cls_Rec8(rec, len, MR_PAGEBITS);
    // With a bit count of 0 there is no page register; pageLink stays null and the page is changed
    // by the operator alone.
    if (bits) m->pageLink = SYS_LinkReg(Cls_Rec16(rec, len, MR_PAGEREG), 16);
  }
  // At least 1, because the row height is a divisor here and in the touch handling.
  m->rowHeight = static_cast<i16>(std::max<i32>(fh, 1));
  const i32 height = m->rows.bottom - m->rows.top + 1;
  m->visRows = static_cast<i16>(std::max<i32>(height / m->rowHeight, 0));
  // A height of 200 with 16-pixel rows gives 12 rows and 8 spare pixels, of which half go above
  // the first row.
  const i32 spare = height - m->visRows * m->rowHeight;
  m->rowX = m->rows.left;
  m->rowY = static_cast<i16>(m->rows.top + spare / 2);
  if (flags & MF_BORDER) {
    m->rowX = static_cast<i16>(m->rowX + 1);
    m->rowY = static_cast<i16>(m->rowY + 1);
    // The border moves the rows down by one pixel. With 2 spare pixels or fewer the last row could
    // touch the border, so it is given up.
    if (spare <= 2 && m->visRows > 0) m->visRows = static_cast<i16>(m->visRows - 1);
  }
  // shown[] and the items hold MENU_ITEMS entries, so more rows than that could never be filled.
  m->visRows = static_cast<i16>(std::min<i32>(m->visRows, MENU_ITEMS));
  const u16 ctl = Obj_CtlReg(rec);
  if (ctl) {
    m->ctlLink = SYS_LinkReg(ctl, 16);
    // With mask bit 0 the menu starts hidden until OM_UPDATE finds the control bit set.
    if (Obj_CtlMask(rec) & 1) m->hidden = 1;
  }
  m->rowFont = m->system ? rec[MR_TITLEFONT] : rec[MR_ROWFONT];
  m->ed.hlLength = 1;
  m->page = m->firstPage;
  m->selected = -1;
  m->visible = 1;
  // Comes after the geometry and fonts are known: the first selection uses visRows and the
  // formatted values use rowFont.
  CreateMenuTemplate(rec, m);
  m->ed.head.state = static_cast<u16>((m->ed.head.state & ~OST_INACTIVE) | (m->hidden ? 0 : OST_VISIBLE));
  return static_cast<u16>(MENU_INST_SIZE);
}
static_assert(MENU_INST_SIZE < 65536);

void MENU_Paint(const u8* rec, ObjInstance* inst, u16 mode) {
  auto* m = In(inst);
  if (m->hidden) return;
  // A rebuilt or scrolled page needs all rows, including empty ones; otherwise only rows marked
  // dirty are drawn.
  const bool all = (mode & 1) || m->repaintAll;
  if ((mode & 1) || m->repaintAll || m->titleDirty) PaintFrame(rec, m);
  m->titleDirty = 0;
  GDI_SelectFont(inst->dc, m->system ? rec[MR_TITLEFONT] : rec[MR_ROWFONT], nullptr, nullptr);
  // The lamps can change without a full repaint, so they are drawn on each partial one.
  if (m->system && !(mode & 1)) {
    DrawLamp(inst->dc, m->okBox, m->okState);
    DrawLamp(inst->dc, m->runBox, m->runState);
  }
  for (i32 n = 0; n < m->visRows; ++n) {
    const i32 s = m->firstRow + n;
    if (all || (s < m->nShown && m->item[m->shown[s]].dirty)) DrawRow(rec, m, n);
  }
  m->repaintAll = 0;
}

u16 MENU_Signal(const u8* rec, ObjInstance* inst, u16 msg, u32 arg) {
  auto* m = In(inst);
  switch (msg) {
    case OM_FOCUS:
      // For the system menu a focus message works as Escape: one page back, or out of the menu at
      // the first level.
      if (m->system) return static_cast<u16>(OS_WANTFOCUS | Escape(rec, m));
      if (!Cls_TouchGranted(rec)) return OS_DENIED | OS_REFUSE;
      if (arg) {
        const i16 x = Cls_ArgX(arg), y = Cls_ArgY(arg);
        // A touch on the Esc side button must not give the menu the focus.
        if (Cls_PtIn(SideButtonRect(m, 2), x, y)) return OS_REFUSE;
      }
      if ((arg >> 16) == K_ESC && (arg & 0xFFFF) == 0) return OS_REFUSE;
      return OS_REPAINT;
    case OM_RESTORED: return Restored(rec, m);
    case OM_KEY: {
      // A keypad over the menu hands its keys on as the bare code.
      u16 key = static_cast<u16>(m->kpOpen || PressKeyON ? arg & 0xFFFF : (arg >> 16));
      if (PressKeyON) {
        TCH_Beep(3);
        PressKeyON = 0;
      }
      // Outside an edit only the codes from Enter to Down mean anything; an edit gets every code,
      // so the editor can judge it.
      if (!m->editing && (key < K_ENTER || key > K_DOWN)) return 0;
      return Key(rec, m, key);
    }
    case OM_TOUCH: {
      const i16 x = Cls_ArgX(arg), y = Cls_ArgY(arg);
      const u32 nb = m->system ? std::size(kSysButtons) : 4;
      for (u32 b = 0; b < nb; ++b) {
        const GDI_Rect r = m->system ? SysButtonRect(m, b) : SideButtonRect(m, b);
        if (!Cls_PtIn(r, x, y)) continue;
        TCH_Beep(3);
        m->btnTouched = 1;
        m->btnIndex = static_cast<i8>(b);
        // The first repeat waits 100 ticks and later ones 10. Repeating is done by OM_UPDATE while
        // btnTouched stays set.
        m->btnDelay = 100;
        m->btnTick = sysTic;
        return static_cast<u16>(OS_REPAINT | Key(rec, m, m->system ? kSysButtons[b].code : kSideCodes[b]));
      }
      if (x >= m->rows.left && x <= m->rows.right && y >= m->rowY && m->rowHeight > 0) {
        const i32 s = m->firstRow + (y - m->rowY) / m->rowHeight;
        // A touch only selects the row; it takes Enter to act on it. Points below the last visible
        // row are ruled out even if the list goes on there.
        if ((y - m->rowY) / m->rowHeight < m->visRows && Selectable(m, s)) {
          TCH_Beep(3);
          if (m->selected >= 0) m->item[m->shown[m->selected]].dirty = 1;
          m->selected = m->lastValid = static_cast<i16>(s);
          m->item[m->shown[s]].dirty = 1;
          return OS_REPAINT;
        }
      }
      return 0;
    }
    case OM_RELEASE:
      if (m->btnTouched) {
        m->btnTouched = 0;
        // The released button has to lose its pressed look, and buttons are drawn only together
        // with the frame.
        m->repaintAll = 1;
        return OS_REPAINT;
      }
      return 0;
    case OM_UPDATE: {
      u16 r = 0;
      if (m->ctlLink) {
        u8 b[2] = {};
        SYS_ReadReg(b, m->ctlLink, 2);
        // Bits outside the record's mask are dropped, so a register shared with other uses has no
        // effect through them.
        const u16 v = static_cast<u16>(LE_Get16(b) & Obj_CtlMask(rec));
        const u16 mask = Obj_CtlMask(rec);
        if (mask & 1) {
          // The control bit means shown: a cleared bit hides the menu. The status is sent only
          // when the state changes.
          const u8 hide = (v & 1) ? 0 : 1;
          if (hide != m->hidden) {
            m->hidden = hide;
            m->ed.head.state = static_cast<u16>(hide ? m->ed.head.state & ~OST_VISIBLE : m->ed.head.state | OST_VISIBLE);
            r |= hide ? OS_HIDE | OS_REPAINT : OS_SHOW | OS_REPAINT;
          }
        }
        if (mask & 8) m->enterOn = (v & 8) ? 1 : 0;
        if (!m->system && ColourTable(rec)) {
          // The lowest of control bits 4-7 picks the text colour; none: the pen colour.
          u16 pen = Cls_Rec16(rec, Cls_RecLength(rec), MR_PEN);
          for (u32 k = 0; k < 4; ++k)
            if (v & (0x10u << k)) {
              pen = Cls_Rec16(rec, Cls_RecLength(rec), MR_COLOURS + 2 * k);
              break;
            }
          if (pen != m->pen) {
            m->pen = pen;
            m->repaintAll = 1;
            r |= OS_REPAINT;
          }
        }
        const u8 blink = (mask & 2) && (v & 2) ? 1 : 0;
        // Repaints when blinking starts or stops, and at each change of phase while it is on.
        if (blink != m->titleBlink || (blink && (sysFlash ? 1 : 0) != m->flashPhase)) {
          m->titleBlink = blink;
          m->flashPhase = sysFlash ? 1 : 0;
          m->titleDirty = 1;
          r |= OS_REPAINT;
        }
      }
      if (!m->system && m->visReg) {
        const u32 w = ReadVisWord(m, m->visReg);
        if (w != m->visWord) {
          const i16 sel = m->selected, first = m->firstRow;
          const u32 stored = m->visWord;
          m->editing = 0;
          CreateMenuTemplate(rec, m);
          if (w == stored && sel < m->nShown) {
            m->selected = sel;
            m->firstRow = first;
          }
          r |= OS_REPAINT;
        }
      }
      if (m->pageLink) {
        u8 b[2] = {};
        SYS_ReadReg(b, m->pageLink, 2);
        const u16 v = LE_Get16(b);
        // A request for a page beyond the menu's count is ignored. A valid one also empties the
        // stack, since the path that led here no longer applies.
        if (v != m->page - m->firstPage && v < m->pageCount) {
          m->depth = 0;
          m->page = static_cast<u16>(m->firstPage + v);
          CreateMenuTemplate(rec, m);
          r |= OS_REPAINT;
        }
      }
      // The special page's popup closes through the Escape path, back to the
      // page that linked to it. It opens on a periodic update: the page's first
      // paint (argument 1) does not open morphs.
      if (m->special && !arg) {
        // Cleared before opening, so that the popup is asked for once and not at every update.
        m->special = 0;
        // A class whose instance does not fit the morph area is not opened.
        const u16 cls = m->item[0].item.target;
        if (cls >= OBJ_CLASS_COUNT || oDefTbl[cls].instSize > OBJ_INST_DEFAULT) return r;
        OBJM_MorfObj(cls, nullptr);
        TCH_Beep(3);
        return OS_REPAINT | OS_MORPH;
      }
      if (m->btnTouched && sysTic - m->btnTick >= m->btnDelay) {
        m->btnDelay = 10;
        m->btnTick = sysTic;
        const u16 code = m->system ? kSysButtons[m->btnIndex].code : kSideCodes[m->btnIndex];
        // Only the arrow buttons repeat; holding Enter, Esc or a digit acts once.
        if (code >= K_FIRST && code <= K_DOWN) r |= Key(rec, m, code);
      }
      if (m->system) {
        const u8 ok = static_cast<u8>(SYS_GetOkLed()), run = static_cast<u8>(SYS_GetRunLed());
        const u8 phase = sysFlash ? 1 : 0;
        // A lamp in state 2 flashes, so a change of phase alone is reason enough to repaint.
        if (ok != m->okState || run != m->runState || ((ok == 2 || run == 2) && phase != m->flashPhase)) {
          m->okState = ok;
          m->runState = run;
          r |= OS_REPAINT;
        }
        m->flashPhase = phase;
      }
      if (m->editing && !m->kpOpen) {
        // The edited value blinks with the flash phase; a key holds it on for one phase.
        const u8 phase = sysFlash ? 1 : 0;
        if (phase != m->editPhase) {
          m->editPhase = phase;
          m->blinkHeld = 0;
          if (MenuRowItem* it = SelectedItem(m)) it->dirty = 1;
          r |= OS_REPAINT;
        }
      }
      const bool force = arg == 1;
      // Values are read again at most every 150 ms.
      if (force || sysTic - m->lastRefresh >= 15 || !m->ticks) {
        m->ticks = 1;
        m->lastRefresh = sysTic;
        for (u32 s = 0; s < m->nShown; ++s) {
          MenuRowItem& it = m->item[m->shown[s]];
          // The row being edited is left out, or the register's value would overwrite what has
          // been typed.
          if (m->editing && &it == SelectedItem(m)) continue;
          if (ReadItem(m, it, force)) {
            it.dirty = 1;
            r |= OS_REPAINT;
          }
        }
      }
      return r;
    }
    default: return 0;
  }
}

void MENU_Destroy(const u8*, ObjInstance* inst) {
  auto* m = In(inst);
  // Guards against clearing the pointer when another system menu has already taken it over.
  if (g_sysMenu == m) g_sysMenu = nullptr;
}

// Without a live system menu the page asked for stands, so a refused page keeps
// its fault panel while %SR3 holds it.
// The manager does not call Destroy for menus: the instance counts only while
// the open page still holds it.
u16 MENU_GetPage() {
  for (i16 i = 0; g_sysMenu && i < num_dobjs; ++i)
    if (doTbl[i].instance == &g_sysMenu->ed.head && Obj_ClassId(doTbl[i].record) == CLS_MENU) return g_sysMenu->page;
  return MENU_AskedPage();
}

const char* MENU_RowLabel(const ObjInstance* inst, u32 n) {
  const MenuInstance* m = In(inst);
  // n is a row of the shown list, so hidden items are not counted. Rows past the end give null.
  return n < m->nShown ? m->item[m->shown[n]].label : nullptr;
}
const char* MENU_RowValue(const ObjInstance* inst, u32 n) {
  const MenuInstance* m = In(inst);
  // Null also for rows that have no value, which sets them apart from a value with an empty text.
  return n < m->nShown && m->item[m->shown[n]].hasValue ? m->item[m->shown[n]].text : nullptr;
}
i16 MENU_Selected(const ObjInstance* inst) { return In(inst)->selected; }
u16 MENU_CurrentPage(const ObjInstance* inst) { return In(inst)->page; }
