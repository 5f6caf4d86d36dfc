// RSPop: the recipe popup. A window centred on the display in which the operator
// browses the products (rows) of one recipe file on the card, opens one to see its
// ingredients, edits a value or the product's name through a keypad, loads a
// product into the registers or saves the registers into it. Every card job is a
// request to the recipe service, polled once per periodic update. One popup exists
// at a time, so its state is static; the keypads read the value being edited from
// the instance area, which has the data field's layout.
#include "hmi/cls_rspop.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/cf_api.h"
#include "datalog/recipe.h"
#include "graphics/util.h"
#include "hmi/classes.h"
#include "hmi/cls_common.h"
#include "hmi/edit_inst.h"
#include "hmi/field_edit.h"
#include "hmi/keys.h"
#include "hmi/media_dir.h"
#include "hmi/objm.h"
#include "hmi/sys_dialog.h"
#include "platform/touch.h"

namespace {

constexpr u32 RS_ACTION = 38;  // u16: bits 0-2 the Enter action, bit 4 rename
constexpr u32 RS_RECIPE = 52;  // u16: the recipe
// The most rows a page can have. The row arrays have this size and the largest window asks for
// exactly this many, so a taller window needs both changed together.
constexpr u16 kMaxRows = 28;
constexpr u16 kTitleFill = 63;

// A page passes from request to idle. A command goes from idle to execute, a save by way of
// confirm, and a failed request ends in error until the operator presses Exit.
enum : u8 { ST_REQUEST = 0, ST_IDLE = 1, ST_CONFIRM = 2, ST_EXECUTE = 3, ST_ERROR = 5 };
// DoKey and EditKey only note one of these in g.cmd; the periodic update carries it out. While one
// is pending, further keys and touches are dropped, so a command can't be overwritten before it is
// done.
enum : u8 {
  CMD_NONE = 0,
  CMD_UP = 1,
  CMD_DOWN = 2,
  CMD_LOAD = 3,
  CMD_SAVE = 4,
  CMD_BACK = 5,
  CMD_OPEN = 6,
  CMD_RENAME = 7,
  CMD_PAGEUP = 8,
  CMD_PAGEDOWN = 9,
};

struct Key {
  u8 code;
  const char* label;  // null: a symbol
};
// The order is the order on the screen from top to bottom, because KeyRect places a key by its
// index. Codes 28 to 31 (page up, page down, up, down) also repeat while held; Exit and Enter
// don't.
constexpr std::array<Key, 6> kKeys{{{28, nullptr}, {29, nullptr}, {30, nullptr}, {31, nullptr}, {27, "Exit"}, {13, nullptr}}};

// One row of the ingredient view.
struct Entry {
  // The column in the file; 0 is the product's name and the ingredients start at 1.
  u16 column;
  std::string name;   // the header's name of the column
  // Kept beside the shown text because an edit starts from it and is compared with it at Enter.
  std::string raw;    // the field as the file holds it
  std::string shown;  // formatted by the column's field, with its unit
  bool ok;
};

struct Popup {
  GDI_DC* dc;
  i16 L, T, R, B;  // window; right and bottom exclusive
  // The rows of a full page, fixed by the display width, and the height of font 32.
  u16 rows, rowH;
  u16 recipe;
  u8 view;         // 1 products, 0 ingredients
  u8 state, cmd;
  // 1 saves the registers into the whole product, 0 writes only the one edited value. It must be
  // cleared whenever a save is dropped, or the next single edit would overwrite the product.
  u8 saveAll;
  // Set while the keypad has the instance: keys then go to EditKey and touches on the popup are
  // ignored.
  u8 editing;
  u8 renameEnable;
  u8 scroll;
  u8 repaint;      // list and title
  // Index into kKeys, or -1 before the first press. It stays set after the release so that the
  // paint still knows which key to draw raised again.
  i8 pressedKey;
  u8 keyState;     // 2 up, 3 pressed
  // The keyState last painted; a difference from keyState is what makes the paint redraw the key.
  u8 keyDrawn;
  u16 repeatTick;
  // 0 not timed yet, 1 in the long first delay, 2 repeating.
  u8 repeatStage;
  u16 waitTick, waitInterval;
  // busy shows the clock over the list; hand is its position, 0 to 7.
  u8 busy, hand;
  // Result of the last finished request: 1 is success, and anything but 1, -2 and -3 makes the
  // list area show the error text instead of rows.
  i16 status;
  // The instance's state as it was before the popup opened; Close puts it back.
  u16 savedState;
  // products
  u8 haveCount;
  // Set by a rename made in the ingredient view: g_names then holds the old name, so going back
  // must read the page again.
  u8 namesStale;
  // prdSel is counted from prdTop, so the selected product is prdTop + prdSel.
  u16 prdCount, prdTop, prdSel;
  // ingredients
  u16 openPrd;
  u16 ingTop, ingSel;
  // the request
  u8 reqActive, posted;
  // the value being edited
  u16 editColumn;
  u64 editValue;
};

Popup g{};
// Static because one request lives through many updates and the service is handed the same block
// each time.
RecipeRequest g_req{};
char g_list[8192];
// g_req.row points here during a rename or a single save, so the text must stay unchanged until
// that request has finished.
char g_rowText[EDIT_TEXT_MAX + 1];
std::array<std::string, kMaxRows> g_names;
std::array<Entry, kMaxRows> g_entries;
std::string g_productName;
std::string g_oldText;
// What was last painted, row by row, for RSPop_RowText.
std::array<std::string, kMaxRows> g_shown;
std::string g_title;
std::string g_error;

// ---------------------------------------------------------------- lists

bool Products() { return g.view == 1; }
u16 Ingredients() { return RecipeUpdateIngCount(g.recipe); }
// Entries of the ingredient view: the product's name first when it can be renamed.
u16 IngLength() { return static_cast<u16>(Ingredients() + (g.renameEnable ? 1 : 0)); }
u16 Count() { return Products() ? g.prdCount : IngLength(); }
u16 Top() { return Products() ? g.prdTop : g.ingTop; }
u16& TopRef() { return Products() ? g.prdTop : g.ingTop; }
u16& SelRef() { return Products() ? g.prdSel : g.ingSel; }
// Rows that really hold an entry. With 16 rows, 20 entries and top 10 it gives 10; a top at or
// past the end gives 0 instead of wrapping below zero.
u16 Shown() { return static_cast<u16>(std::min<u32>(g.rows, Count() > Top() ? Count() - Top() : 0)); }
// With the name row, entry 0 is column 0. Without it the name column is skipped, so entry 0 is
// column 1.
u16 ColumnOf(u16 entry) { return static_cast<u16>(entry + (g.renameEnable ? 0 : 1)); }
// The name row exists only while the view is scrolled fully up; at top 1 the first row is already
// an ingredient.
bool NameRow(u16 row) { return !Products() && g.renameEnable && g.ingTop + row == 0; }

// The NUL-separated texts of the last read.
std::vector<std::string> Texts(u16 n) {
  std::vector<std::string> out;
  size_t at = 0;
  // Stops at the end of the buffer as well as at n, so the result can be shorter than asked.
  // Callers therefore check the size before they index it.
  for (u16 k = 0; k < n && at < sizeof g_list; ++k) {
    const size_t len = strnlen(g_list + at, sizeof g_list - at);
    out.emplace_back(g_list + at, len);
    at += len + 1;
  }
  return out;
}

// ---------------------------------------------------------------- requests

void Start(u16 command) {
  // Clears the selector, window and row of the previous request, so callers fill theirs in after
  // Start. As used here, command 1 loads a product, 2 reads ingredients, 3 reads product names, 4
  // gets the product count and current row, 5 saves all registers, 6 saves one value and 7
  // renames.
  g_req = RecipeRequest{};
  g_req.command = command;
  g_req.recipe = g.recipe;
  g.reqActive = 1;
  g.posted = 0;
  g.waitTick = static_cast<u16>(sysTic);
  // The clock appears only after 100 ticks of waiting, so quick requests don't flash it.
  g.waitInterval = 100;
}

// Picks the product by its row in the file, counted from 0 like prdTop + prdSel.
void ByNumber(u16 product) {
  g_req.selector.byNumber = 1;
  g_req.selector.row = product;
}

// One exchange with the recipe service: 1 done, 0 still busy, -1 failed (the
// error state shows its status).
int Exchange() {
  i16 st;
  if (!g.posted) {
    // The second argument 0 posts the request and 1 asks how it is getting on. Only -2 marks it as
    // posted; after -3 the next update posts it again.
    st = RecipeGraphicsBlock(&g_req, 0);
    if (st == -2) g.posted = 1;
  } else {
    st = RecipeGraphicsBlock(&g_req, 1);
    if (st == -4) {  // the posting was lost: post again
      g.posted = 0;
      st = -3;
    } else if (st != -2) {
      // Every answer but -2 ends this posting. If the answer was -3 the request itself stays
      // active and is posted anew.
      g.posted = 0;
    }
  }
  if (st == -2 || st == -3) {
    // The 16-bit difference stays right when the tick wraps: from 65500 to 64 it gives 100. After
    // the first wait the hand moves on every 50 ticks.
    if (static_cast<u16>(static_cast<u16>(sysTic) - g.waitTick) >= g.waitInterval) {
      g.busy = 1;
      g.waitInterval = 50;
      g.waitTick = static_cast<u16>(sysTic);
      g.hand = static_cast<u8>((g.hand + 1) & 7);
      g.repaint = 1;
    }
    return 0;
  }
  // The request is over, well or badly. Clearing this lets the next caller's "not active" branch
  // start a new one.
  g.reqActive = 0;
  if (g.busy) {
    g.busy = 0;
    g.repaint = 1;
  }
  g.status = st;
  if (st == 1) return 1;
  g_error = RSPop_StatusText(st);
  g.state = ST_ERROR;
  // The command is dropped with the failure, so leaving the error state with Exit doesn't run it
  // again.
  g.cmd = CMD_NONE;
  g.saveAll = 0;
  g.repaint = 1;
  return -1;
}

// ---------------------------------------------------------------- what rows show

void FormatEntry(Entry& e) {
  e.ok = false;
  // Stands unless every step below succeeds, so a column whose field can't be set up is shown as
  // such and not left blank.
  e.shown = "Config Error";
  char text[513];
  // A copy, because the column block takes a writable text and e.raw has to stay as the file holds
  // it for a later edit.
  std::snprintf(text, sizeof text, "%s", e.raw.c_str());
  u64 v = 0;
  u8 flags = 0;
  RsColumn col{g.recipe, e.column, text, 0, &v, &flags};
  if (!RsLoadIngValue(col)) return;
  // The field's own buffer: the formatters write at most a few characters more
  // than its width.
  alignas(2) u8 shown[600] = {};
  std::snprintf(reinterpret_cast<char*>(shown), sizeof shown, "%s", text);
  FCB f{};
  // The last argument is 0 for a display; BeginEdit passes 1 for the same call when the text is to
  // be edited.
  if (!RsLoadFCB(&f, col, shown, sizeof shown) || !RsCallFLDUpdate(&f, v, col, 0)) return;
  e.ok = true;
  e.shown = reinterpret_cast<const char*>(shown);
  char unit[80] = {};
  if (RsLoadEngUnitString(col, unit, sizeof unit)) e.shown += std::string(" ") + unit;
}

void TakeProducts() {
  const std::vector<std::string> t = Texts(g_req.window.read);
  // Goes over all row slots, so a short last page blanks the names left from the page before.
  for (u16 k = 0; k < kMaxRows; ++k) g_names[k] = k < t.size() && g.prdTop + k < g.prdCount ? t[k] : "";
  g.namesStale = 0;
}

// The buffer holds all n column names first and then the n values. With n = 16, row 3 has its name
// in text 3 and its value in text 19.
void TakeIngredients() {
  const u16 n = g_req.window.count;
  const std::vector<std::string> t = Texts(g_req.window.read);
  for (u16 k = 0; k < kMaxRows; ++k) {
    Entry& e = g_entries[k];
    e = Entry{};
    // Rows past the end stay as the empty entry just assigned.
    if (k >= n || k >= Shown()) continue;
    e.column = ColumnOf(static_cast<u16>(g.ingTop + k));
    e.name = k < t.size() ? t[k] : "";
    e.raw = static_cast<size_t>(n) + k < t.size() ? t[n + k] : "";
    // The product's name has no field to format it: it is shown as it stands and also becomes the
    // title.
    if (e.column == 0) {
      e.ok = true;
      e.shown = e.raw;
      g_productName = e.raw;
    } else if (static_cast<size_t>(n) + k < t.size()) {
      FormatEntry(e);
    } else {
      e.shown = "Config Error";
    }
  }
}

// ---------------------------------------------------------------- state 0

void RequestPage() {
  if (Products()) {
    // The first pass asks only for the number of products and the current one, because the page to
    // read depends on both.
    if (!g.haveCount) {
      if (!g.reqActive) Start(4);
      if (Exchange() != 1) return;
      g.prdCount = g_req.window.rows;
      u16 cur = g_req.selector.row;
      // A current product outside the file falls back to the first one.
      if (cur >= g.prdCount) cur = 0;
      if (g.prdCount < g.rows) {
        g.prdTop = 0;
      } else {
        // Opens with the current product in view and without empty rows at the end. With 16 rows,
        // 50 products and current 40, top is min(40, 34) = 34 and the selection is row 6.
        g.prdTop = std::min<u16>(cur, static_cast<u16>(g.prdCount - g.rows));
      }
      g.prdSel = static_cast<u16>(cur - g.prdTop);
      g.haveCount = 1;
      return;  // the page itself in the next update
    }
    // The window is set only when the request starts; the following updates come back here just to
    // poll it.
    if (!g.reqActive) {
      Start(3);
      g_req.window = RsWindow{g.prdTop, g.rows, 0, g_list, sizeof g_list};
    }
    if (Exchange() != 1) return;
    // Takes over a larger row count reported with the page, but never lowers the one known.
    g.prdCount = std::max(g.prdCount, g_req.window.rows);
    TakeProducts();
  } else {
    if (!g.reqActive) {
      Start(2);
      ByNumber(g.openPrd);
      // The window starts at a file column, not at an entry: without the name row, top 0 asks from
      // column 1.
      g_req.window = RsWindow{ColumnOf(g.ingTop), g.rows, 0, g_list, sizeof g_list, 1};
    }
    if (Exchange() != 1) return;
    TakeIngredients();
  }
  // Has to be set before the repaint, since RowRect narrows the rows to make room for the scroll
  // bar.
  g.scroll = Count() > g.rows;
  g.state = ST_IDLE;
  g.repaint = 1;
}

// ---------------------------------------------------------------- closing and editing

u16 Close(ObjInstance* inst, u16 result) {
  // Undoes the visible and inactive bits that RSPop_Create changed.
  inst->state = g.savedState;
  g.state = ST_REQUEST;
  g.cmd = CMD_NONE;
  g.editing = 0;
  return result;
}

// Prepares the instance area for the selected row's value and turns the object into a keypad.
// Returns 0 and leaves the popup as it is when there is no such row or the value can't be edited.
u16 BeginEdit(ObjInstance* inst) {
  const u16 row = g.ingSel;
  if (row >= Shown()) return 0;
  const Entry& e = g_entries[row];
  EditInstance* ed = reinterpret_cast<EditInstance*>(inst);
  std::memset(ed->text, 0, sizeof ed->text);
  std::snprintf(reinterpret_cast<char*>(ed->text), sizeof ed->text, "%s", e.raw.c_str());
  u64 v = 0;
  u8 flags = 0;
  RsColumn col{g.recipe, e.column, reinterpret_cast<char*>(ed->text), 0, &v, &flags};
  const bool read = RsLoadIngValue(col) != 0;
  // Bit 0x20 has to be set for the column to be editable; otherwise the operator only hears a
  // beep.
  if (!read || !(flags & 0x20)) {
    TCH_Beep(50);
    return 0;
  }
  // For the kind edited on the letter keypad (low flag bits 1) the file's own text is put in
  // again, since the load above was handed this same buffer.
  if ((flags & 3) == 1) std::snprintf(reinterpret_cast<char*>(ed->text), sizeof ed->text, "%s", e.raw.c_str());
  if (!RsLoadFCB(&ed->fcb, col, ed->text, sizeof ed->text) || !RsCallFLDUpdate(&ed->fcb, v, col, 1)) {
    TCH_Beep(50);
    return 0;
  }
  ed->kpText = ed->text;
  ed->kpTitle = nullptr;
  // How many characters the keypad highlights: three for a part of an IP address, the part's width
  // for a seconds time that has parts, else one.
  ed->hlLength = ed->fcb.kind == FK_IP ? 3 : (ed->fcb.kind == FK_SECTIME && ed->fcb.partWidth ? ed->fcb.partWidth : 1);
  g.editColumn = e.column;
  g.editValue = v;
  g_oldText = e.raw;
  // From here on OM_KEY goes to EditKey. It is set only after every check has passed, so a refused
  // edit leaves the popup's own keys working.
  g.editing = 1;
  OBJM_MorfObj((flags & 3) == 1 ? CLS_ASCKPD : CLS_KPAD, nullptr);
  return OS_MORPH | OS_REPAINT;
}

// A key from the keypad over the popup.
u16 EditKey(ObjInstance* inst, u8 key) {
  EditInstance* ed = reinterpret_cast<EditInstance*>(inst);
  RsColumn col{g.recipe, g.editColumn, reinterpret_cast<char*>(ed->text), 0, &g.editValue};
  // The field's editor works on ed->text and g.editValue in place; its result says only what the
  // popup has to do next.
  const int r = RsCallFLDEdit(&ed->fcb, &g.editValue, col, key);
  switch (r) {
    case FED_ENTER: {
      g.editing = 0;
      g.repaint = 1;
      if (g.editColumn == 0) {
        std::string name(reinterpret_cast<const char*>(ed->text));
        // Commas become blanks and trailing blanks go: "Mix A,1 " turns into "Mix A 1". A name
        // that ends up empty or unchanged sends no request.
        std::replace(name.begin(), name.end(), ',', ' ');
        while (!name.empty() && name.back() == ' ') name.pop_back();
        if (!name.empty() && name != g_oldText) {
          std::snprintf(g_rowText, sizeof g_rowText, "%s", name.c_str());
          g.cmd = CMD_RENAME;
        }
        return OS_REFUSE | OS_REPAINT;
      }
      char text[EDIT_TEXT_MAX + 1];
      // The value is saved through a copy, which is then compared with the field from the file, so
      // Enter without a change writes nothing.
      std::snprintf(text, sizeof text, "%s", reinterpret_cast<const char*>(ed->text));
      RsColumn out{g.recipe, g.editColumn, text, 0, &g.editValue};
      if (RsSaveOneIngValue(out) && g_oldText != text) {
        std::snprintf(g_rowText, sizeof g_rowText, "%s", text);
        g.saveAll = 0;
        // Only noted here. The idle state turns it into the question whether to overwrite, while a
        // rename is carried out without asking.
        g.cmd = CMD_SAVE;
      }
      return OS_REFUSE | OS_REPAINT;
    }
    case FED_ESCAPE:
      g.editing = 0;
      g.repaint = 1;
      return OS_REFUSE | OS_REPAINT;
    case FED_CHANGED:
      // In an IP address the highlight covers three characters while whole parts are edited and
      // one otherwise.
      if (ed->fcb.kind == FK_IP) ed->hlLength = ed->fcb.editing == FE_PARTS ? 3 : 1;
      if (ed->fcb.kind == FK_SECTIME && ed->fcb.partWidth) ed->hlLength = ed->fcb.partWidth;
      return OS_REPAINT;
    case FED_FULL: TCH_Beep(50); return 0;
    default: return 0;
  }
}

// ---------------------------------------------------------------- keys

u16 DoKey(const u8* rec, ObjInstance* inst, u8 code) {
  // While the question is open, Enter means Ok and Exit means Cancel; the other keys choose
  // nothing.
  if (g.state == ST_CONFIRM) {
    if (code == 13) g.cmd = CMD_SAVE;
    else if (code == 27) g.cmd = CMD_BACK;
    return OS_REPAINT;
  }
  if (g.state == ST_ERROR) {
    if (code != 27) return 0;
    g.state = ST_IDLE;
    // Status 1 makes PaintList show the rows again instead of the error text.
    g.status = 1;
    g_error.clear();
    g.repaint = 1;
    return OS_REPAINT;
  }
  // One command at a time: keys that come before the last one is finished are lost, not queued.
  if (g.editing || g.cmd != CMD_NONE) return 0;
  switch (code) {
    case 13:
      // What Enter does is set in the popup's record: 1 loads, 2 saves all registers, 3 opens the
      // product or, in the ingredient view, edits the value. Other values do nothing.
      switch (Cls_Rec16(rec, Cls_RecLength(rec), RS_ACTION) & 7) {
        case 1: g.cmd = CMD_LOAD; break;
        case 2:
          g.cmd = CMD_SAVE;
          g.saveAll = 1;
          break;
        case 3: g.cmd = CMD_OPEN; break;
        default: break;
      }
      break;
    case 27:
      // Exit closes the popup from the product list, but in the ingredient view it only goes back
      // to the list.
      if (Products()) return Close(inst, OS_REFUSE);
      g.cmd = CMD_BACK;
      break;
    case 28: g.cmd = CMD_PAGEUP; break;
    case 29: g.cmd = CMD_PAGEDOWN; break;
    case 30: g.cmd = CMD_UP; break;
    case 31: g.cmd = CMD_DOWN; break;
    default: return 0;
  }
  return OS_REPAINT;
}

// ---------------------------------------------------------------- state 3

void NewPage() {
  // The request state reads the page at the current top; until it is done the old rows stay on the
  // screen.
  g.state = ST_REQUEST;
  g.repaint = 1;
}

// Carries out g.cmd. Moves finish in one call; commands with a request return early with g.cmd and
// the state kept, so the next update enters the same case and polls. Reaching the end of the
// function means the command is done.
u16 Execute(ObjInstance* inst) {
  u16& top = TopRef();
  u16& sel = SelRef();
  const u16 count = Count();
  switch (g.cmd) {
    case CMD_UP:
      // Moves the selection within the page first; at the top row the page itself moves by one and
      // the selection stays on that row.
      if (sel > 0) {
        --sel;
        g.state = ST_IDLE;
      } else if (top > 0) {
        --top;
        NewPage();
      } else {
        g.state = ST_IDLE;
      }
      break;
    case CMD_DOWN:
      // At the last shown row the list scrolls by one, and only while entries remain below the
      // page.
      if (sel + 1 < Shown()) {
        ++sel;
        g.state = ST_IDLE;
      } else if (top + g.rows < count) {
        ++top;
        NewPage();
      } else {
        g.state = ST_IDLE;
      }
      break;
    case CMD_PAGEUP:
      if (top > 0) {
        // With 16 rows, top 20 goes to 4 and top 10 to 0; the test keeps the unsigned value from
        // wrapping.
        top = static_cast<u16>(top > g.rows ? top - g.rows : 0);
        NewPage();
      } else {
        g.state = ST_IDLE;
      }
      break;
    case CMD_PAGEDOWN: {
      // The highest top that still fills the page. With 50 entries and 16 rows it is 34, so paging
      // down from 20 stops at 34 and not at 36. The selected row number doesn't change.
      const u16 last = static_cast<u16>(count > g.rows ? count - g.rows : 0);
      if (top < last) {
        top = std::min<u16>(static_cast<u16>(top + g.rows), last);
        NewPage();
      } else {
        g.state = ST_IDLE;
      }
      break;
    }
    case CMD_LOAD: {
      const u16 product = Products() ? static_cast<u16>(g.prdTop + g.prdSel) : g.openPrd;
      if (!g.reqActive) {
        // An empty product list has nothing to load, so no request is started.
        if (Products() && g.prdTop + g.prdSel >= g.prdCount) {
          g.state = ST_IDLE;
          break;
        }
        Start(1);
        ByNumber(product);
        g_req.selector.apply = 1;
      }
      // Still busy, or failed. After a failure Exchange has already set the error state and
      // cleared the command, so nothing more is done here.
      if (Exchange() != 1) return g.repaint ? OS_REPAINT : 0;
      return Close(inst, OS_REFUSE | OS_REPAINT);
    }
    case CMD_SAVE: {
      if (!g.reqActive) {
        const u16 product = Products() ? static_cast<u16>(g.prdTop + g.prdSel) : g.openPrd;
        if (Products() && product >= g.prdCount) {
          g.saveAll = 0;
          g.state = ST_IDLE;
          break;
        }
        Start(g.saveAll ? 5 : 6);
        ByNumber(product);
        if (!g.saveAll) {
          // A window of one column, the edited one; its new text goes along in g_req.row.
          g_req.window = RsWindow{g.editColumn, 1, 0, nullptr, 0};
          g_req.row = g_rowText;
        }
      }
      if (Exchange() != 1) return g.repaint ? OS_REPAINT : 0;
      // Saving the registers ends the popup. After a single value it stays open and reads the page
      // again, so the row shows what the file now holds.
      if (g.saveAll) return Close(inst, OS_REFUSE | OS_REPAINT);
      NewPage();
      break;
    }
    case CMD_BACK:
      if (!Products()) {
        g.view = 1;
        g.scroll = g.prdCount > g.rows;
        // The names of the product page are still in memory, so the list comes back at once unless
        // a rename has made them out of date.
        g.state = g.namesStale ? ST_REQUEST : ST_IDLE;
      } else {
        g.state = ST_IDLE;
      }
      break;
    case CMD_OPEN:
      if (Products()) {
        if (g.prdTop + g.prdSel < g.prdCount) {
          g.openPrd = static_cast<u16>(g.prdTop + g.prdSel);
          // Gives the title a name straight away; with renaming enabled, the page read next
          // replaces it with the name from the file.
          g_productName = g_names[g.prdSel];
          g.view = 0;
          g.ingTop = g.ingSel = 0;
          NewPage();
        } else {
          g.state = ST_IDLE;
        }
        break;
      }
      // Cleared here because this path returns before the common end below, and a command left
      // pending would block the keys after the edit.
      g.cmd = CMD_NONE;
      g.state = ST_IDLE;
      g.repaint = 1;
      return BeginEdit(inst);
    case CMD_RENAME: {
      if (!g.reqActive) {
        Start(7);
        ByNumber(g.openPrd);
        // Column 0, the product's name.
        g_req.window = RsWindow{0, 1, 0, nullptr, 0};
        g_req.row = g_rowText;
      }
      if (Exchange() != 1) return g.repaint ? OS_REPAINT : 0;
      // The values stay; only the name changes, here and in the product list.
      g_productName = g_rowText;
      if (g.renameEnable && g.ingTop == 0) {
        g_entries[0].raw = g_entries[0].shown = g_productName;
      }
      g.namesStale = 1;
      g.state = ST_IDLE;
      break;
    }
    default: g.state = ST_IDLE; break;
  }
  // The common end of every finished command; from here the popup accepts keys again.
  g.cmd = CMD_NONE;
  g.saveAll = 0;
  g.repaint = 1;
  return OS_REPAINT;
}

u16 Update(const u8* rec, ObjInstance* inst) {
  (void)rec;
  switch (g.state) {
    case ST_REQUEST:
      RequestPage();
      return g.repaint ? OS_REPAINT : 0;
    case ST_IDLE:
      if (g.cmd == CMD_SAVE) {
        // The command is cleared so that the confirm state can tell the operator's answer from the
        // request that led to it. g.saveAll stays set and still says which save is meant.
        g.cmd = CMD_NONE;
        g.state = ST_CONFIRM;
        g.repaint = 1;
        return OS_REPAINT;
      }
      if (g.cmd != CMD_NONE) {
        g.state = ST_EXECUTE;
        return Execute(inst);
      }
      // Repeats a held arrow key, and only when no command is pending, so a slow page read holds
      // the repeat back instead of piling up steps.
      if (g.keyState == 3 && g.pressedKey >= 0 && kKeys[g.pressedKey].code >= 28 && kKeys[g.pressedKey].code <= 31) {
        const u16 now = static_cast<u16>(sysTic);
        if (g.repeatStage == 0) {
          g.repeatStage = 1;
          g.repeatTick = now;
        } else if (g.repeatStage == 1 && static_cast<u16>(now - g.repeatTick) > 100) {
          g.repeatStage = 2;
          g.repeatTick = now;
          DoKey(rec, inst, kKeys[g.pressedKey].code);
        } else if (g.repeatStage == 2 && static_cast<u16>(now - g.repeatTick) > 2) {
          g.repeatTick = now;
          DoKey(rec, inst, kKeys[g.pressedKey].code);
        }
      }
      return g.repaint ? OS_REPAINT : 0;
    case ST_CONFIRM:
      if (g.cmd == CMD_SAVE) {
        g.state = ST_EXECUTE;
        g.repaint = 1;
        return Execute(inst);
      }
      if (g.cmd == CMD_BACK) {
        g.cmd = CMD_NONE;
        g.saveAll = 0;
        g.state = ST_IDLE;
        g.repaint = 1;
        return OS_REPAINT;
      }
      return 0;
    case ST_EXECUTE:
      // Comes here while a load, save or rename waits for the service; calling Execute again polls
      // its request.
      return Execute(inst) | (g.repaint ? OS_REPAINT : 0);
    default:
      return g.repaint ? OS_REPAINT : 0;
  }
}

// ---------------------------------------------------------------- painting

GDI_Rect KeyRect(u16 i) {
  // Keys are 62 high at a pitch of 66, counted from the bottom edge: key 0 starts at B - 400 and
  // key 5 at B - 70, which leaves 8 below it.
  const i16 x = static_cast<i16>(g.R - 73), y = static_cast<i16>(g.B - 400 + 66 * i);
  return {x, y, static_cast<i16>(x + 65), static_cast<i16>(y + 62)};
}
GDI_Rect ListRect() {
  return {static_cast<i16>(g.L + 4), static_cast<i16>(g.T + 39), static_cast<i16>(g.R - 76), static_cast<i16>(g.B - 4)};
}
GDI_Rect RowRect(u16 row) {
  const i16 y = static_cast<i16>(g.T + 42 + row * (g.rowH + 2));
  // The scroll bar begins 95 left of the window's right edge, so the rows end one pixel before it.
  // The touch test uses this same rectangle.
  return {static_cast<i16>(g.L + 6), y, static_cast<i16>(g.R - (g.scroll ? 96 : 78)), static_cast<i16>(y + g.rowH + 2)};
}
GDI_Rect DialogRect() {
  // Centred and sized from the window: 640 x 480 gives a box of 335 x 165 that starts 152 right of
  // and 157 below the window's corner.
  const i16 w = static_cast<i16>((g.R - g.L) / 2 + 15), h = static_cast<i16>((g.B - g.T) / 3 + 5);
  const i16 l = static_cast<i16>(g.L + (g.R - g.L - w) / 2), t = static_cast<i16>(g.T + (g.B - g.T - h) / 2);
  return {l, t, static_cast<i16>(l + w), static_cast<i16>(t + h)};
}
GDI_Rect OkRect() {
  const GDI_Rect d = DialogRect();
  return {static_cast<i16>(d.left + 30), static_cast<i16>(d.bottom - 56), static_cast<i16>(d.left + 151),
          static_cast<i16>(d.bottom - 15)};
}
GDI_Rect CancelRect() {
  const GDI_Rect d = DialogRect();
  return {static_cast<i16>(d.right - 151), static_cast<i16>(d.bottom - 56), static_cast<i16>(d.right - 30),
          static_cast<i16>(d.bottom - 15)};
}

// Exclusive rectangles to the inclusive ones of the touch tests.
bool Hit(const GDI_Rect& r, i32 x, i32 y) { return x >= r.left && x < r.right && y >= r.top && y < r.bottom; }

// As used here, align 0 puts the text to the right of x, 1 ends it at x and 2 centres it on x. It
// is set back to 0 so that later drawing isn't shifted.
void Text(GDI_DC* dc, i16 x, i16 y, const std::string& s, u16 colour, i16 align) {
  GDI_SetTextColor(dc, static_cast<i16>(colour));
  GDI_SetFillColor(dc, GDI_NOFILL);
  GDI_SetTextAlign(dc, align);
  GDI_ByteTextOut(dc, x, y, s.c_str());
  GDI_SetTextAlign(dc, 0);
}

// Long texts in a 4 x 6 downloaded font when the program has one.
void SmallFontFor(GDI_DC* dc, const std::string& s) {
  if (s.size() > 16) {
    // Selecting a font is also the way to learn its size, so the search leaves the match selected.
    // Texts of up to 16 characters, or a program without such a font, get font 32.
    for (i32 f = 8; f < 32; ++f) {
      i32 w = 0, h = 0;
      if (GDI_SelectFont(dc, f, &w, &h) && w == 4 && h == 6) return;
    }
  }
  GDI_SelectFont(dc, 32, nullptr, nullptr);
}

// Draws a filled triangle in the middle of r: dir 0 points up, 1 down, 2 left and 3 right. Half
// its width is a fifth of the shorter side, but at least 2, so it stays visible in the narrow ends
// of the scroll bar.
void Arrow(GDI_DC* dc, const GDI_Rect& r, int dir, u16 colour) {
  const i16 cx = static_cast<i16>((r.left + r.right) / 2), cy = static_cast<i16>((r.top + r.bottom) / 2);
  const i16 s = static_cast<i16>(std::max<i32>(std::min(r.right - r.left, r.bottom - r.top) / 5, 2));
  i16 p[6];
  switch (dir) {
    case 0: p[0] = cx, p[1] = static_cast<i16>(cy - s), p[2] = static_cast<i16>(cx - s), p[3] = static_cast<i16>(cy + s),
            p[4] = static_cast<i16>(cx + s), p[5] = static_cast<i16>(cy + s); break;
    case 1: p[0] = cx, p[1] = static_cast<i16>(cy + s), p[2] = static_cast<i16>(cx - s), p[3] = static_cast<i16>(cy - s),
            p[4] = static_cast<i16>(cx + s), p[5] = static_cast<i16>(cy - s); break;
    case 2: p[0] = static_cast<i16>(cx - s), p[1] = cy, p[2] = static_cast<i16>(cx + s), p[3] = static_cast<i16>(cy - s),
            p[4] = static_cast<i16>(cx + s), p[5] = static_cast<i16>(cy + s); break;
    default: p[0] = static_cast<i16>(cx + s), p[1] = cy, p[2] = static_cast<i16>(cx - s), p[3] = static_cast<i16>(cy - s),
             p[4] = static_cast<i16>(cx - s), p[5] = static_cast<i16>(cy + s); break;
  }
  GDI_SetPen(dc, 1, 2, static_cast<i16>(colour));
  GDI_SetFillColor(dc, static_cast<i16>(colour));
  GDI_Polygon(dc, p, 3);
}

void PaintKey(GDI_DC* dc, u16 i) {
  GDI_Rect r = KeyRect(i);
  const bool pressed = g.pressedKey == static_cast<i8>(i) && g.keyState == 3;
  GDI_SetPen(dc, 1, 2, 0);
  GDI_SetFillColor(dc, static_cast<i16>(UTIL_SILVER));
  GDI_Rectangle(dc, r.left, r.top, r.right, r.bottom);
  // Swapping the light and dark edges makes the key look pushed in.
  UTIL_ShadeRect(dc, &r, pressed ? UTIL_DARK : UTIL_LIGHT, pressed ? UTIL_LIGHT : UTIL_DARK, 1);
  const Key& k = kKeys[i];
  if (k.label) {
    GDI_SelectFont(dc, 32, nullptr, nullptr);
    i32 h = 0;
    GDI_ByteTextExtent(dc, k.label, nullptr, &h);
    Text(dc, static_cast<i16>((r.left + r.right) / 2), static_cast<i16>((r.top + r.bottom - h) / 2), k.label, 0, 2);
    return;
  }
  GDI_Rect in = r;
  GDI_DeflateRect(&in, 10, 10);
  switch (k.code) {
    case 28: Arrow(dc, in, 2, 0); break;
    case 29: Arrow(dc, in, 3, 0); break;
    case 30: Arrow(dc, in, 0, 0); break;
    case 31: Arrow(dc, in, 1, 0); break;
    default: {
      // The enter symbol: a hooked arrow.
      const i16 x1 = static_cast<i16>(in.right - 8), y0 = static_cast<i16>(in.top + 8);
      const i16 ym = static_cast<i16>((in.top + in.bottom) / 2 + 6), x0 = static_cast<i16>(in.left + 10);
      GDI_SetPen(dc, 1, 2, 0);
      GDI_MoveTo(dc, x1, y0);
      GDI_LineTo(dc, x1, ym);
      GDI_LineTo(dc, x0, ym);
      const GDI_Rect head{static_cast<i16>(in.left + 2), static_cast<i16>(ym - 8), static_cast<i16>(in.left + 14),
                          static_cast<i16>(ym + 8)};
      Arrow(dc, head, 2, 0);
      break;
    }
  }
}

void PaintTitle(GDI_DC* dc) {
  const GDI_Rect bar{static_cast<i16>(g.L + 4), static_cast<i16>(g.T + 4), static_cast<i16>(g.R - 76),
                     static_cast<i16>(g.T + 40)};
  GDI_SetPen(dc, 0, 1, -1);
  GDI_SetFillColor(dc, kTitleFill);
  GDI_Rectangle(dc, bar.left, bar.top, bar.right, bar.bottom);
  if (Products()) {
    char name[40] = {};
    GetRecipeNamePath(g.recipe, name, nullptr, 1);
    g_title = name;
  } else {
    g_title = g_productName;
  }
  GDI_SelectFont(dc, 32, nullptr, nullptr);
  i32 h = 0;
  // The height comes from a fixed letter, so the title sits at the same level whatever its text,
  // even when empty.
  GDI_ByteTextExtent(dc, "X", nullptr, &h);
  Text(dc, static_cast<i16>((bar.left + bar.right) / 2), static_cast<i16>((bar.top + bar.bottom - h) / 2), g_title,
       UTIL_LIGHT, 2);
}

void PaintScrollBar(GDI_DC* dc) {
  const GDI_Rect l = ListRect();
  const GDI_Rect s{static_cast<i16>(l.right - 19), l.top, l.right, l.bottom};
  GDI_SetPen(dc, 1, 1, 0);
  GDI_SetFillColor(dc, static_cast<i16>(UTIL_LIGHT));
  GDI_Rectangle(dc, s.left, s.top, s.right, s.bottom);
  GDI_MoveTo(dc, s.left, static_cast<i16>(s.top + 17));
  GDI_LineTo(dc, s.right, static_cast<i16>(s.top + 17));
  GDI_MoveTo(dc, s.left, static_cast<i16>(s.bottom - 17));
  GDI_LineTo(dc, s.right, static_cast<i16>(s.bottom - 17));
  Arrow(dc, {s.left, s.top, s.right, static_cast<i16>(s.top + 17)}, 0, 0);
  Arrow(dc, {s.left, static_cast<i16>(s.bottom - 16), s.right, s.bottom}, 1, 0);
  const i32 track = (s.bottom - 17) - (s.top + 18);
  // At least 1, because the thumb's length is divided by it.
  const i32 len = std::max<i32>(Count(), 1);
  const i32 thumb = std::max<i32>(g.rows * track / len, 3);
  const i32 spare = std::max<i32>(len - g.rows, 1);
  // In a 640 x 480 window the track is 402. With 16 rows of 50 entries the thumb is 128 long, and
  // top 34, the last one, puts it at 34 * 274 / 34 = 274, exactly at the end of the track.
  const i32 pos = Top() * (track - thumb) / spare;
  GDI_SetPen(dc, 0, 1, -1);
  GDI_SetFillColor(dc, 0);
  GDI_Rectangle(dc, static_cast<i16>(s.left + 2), static_cast<i16>(s.top + 18 + pos), static_cast<i16>(s.right - 2),
                static_cast<i16>(s.top + 18 + pos + thumb));
}

void PaintBusy(GDI_DC* dc) {
  const GDI_Rect l = ListRect();
  const i16 cx = static_cast<i16>((l.left + l.right) / 2), cy = static_cast<i16>((l.top + l.bottom) / 2);
  GDI_SetPen(dc, 1, 1, 0);
  GDI_SetFillColor(dc, static_cast<i16>(UTIL_SILVER));
  GDI_Rectangle(dc, static_cast<i16>(cx - 75), static_cast<i16>(cy - 75), static_cast<i16>(cx + 75),
                static_cast<i16>(cy + 75));
  GDI_SetFillColor(dc, GDI_NOFILL);
  GDI_Ellipse(dc, static_cast<i16>(cx - 60), static_cast<i16>(cy - 60), static_cast<i16>(cx + 60), static_cast<i16>(cy + 60));
  GDI_Ellipse(dc, static_cast<i16>(cx - 50), static_cast<i16>(cy - 50), static_cast<i16>(cx + 50), static_cast<i16>(cy + 50));
  // An eighth of a turn per step, clockwise from the top: hand 2 points right, to (cx + 45, cy).
  const double a = g.hand * 3.14159265358979 / 4;
  GDI_SetPen(dc, 1, 3, 0);
  GDI_MoveTo(dc, cx, cy);
  GDI_LineTo(dc, static_cast<i16>(cx + std::lround(45 * std::sin(a))), static_cast<i16>(cy - std::lround(45 * std::cos(a))));
}

void PaintButton(GDI_DC* dc, const GDI_Rect& r, const char* label) {
  SysDlg_Panel(dc, r);
  GDI_SelectFont(dc, 32, nullptr, nullptr);
  i32 h = 0;
  GDI_ByteTextExtent(dc, label, nullptr, &h);
  Text(dc, static_cast<i16>((r.left + r.right) / 2), static_cast<i16>((r.top + r.bottom - h) / 2), label, 0, 2);
}

void PaintDialog(GDI_DC* dc) {
  const GDI_Rect d = DialogRect();
  SysDlg_Panel(dc, d);
  GDI_SetPen(dc, 0, 1, -1);
  GDI_SetFillColor(dc, kTitleFill);
  GDI_Rectangle(dc, static_cast<i16>(d.left + 4), static_cast<i16>(d.top + 4), static_cast<i16>(d.right - 4),
                static_cast<i16>(d.top + 34));
  GDI_SelectFont(dc, 32, nullptr, nullptr);
  const i16 cx = static_cast<i16>((d.left + d.right) / 2);
  Text(dc, cx, static_cast<i16>(d.top + 10), "Save to File", UTIL_LIGHT, 2);
  Text(dc, cx, static_cast<i16>(d.top + 45), "Are you sure you'd like", 0, 2);
  Text(dc, cx, static_cast<i16>(d.top + 80), "to overwrite this record?", 0, 2);
  PaintButton(dc, OkRect(), "Ok");
  PaintButton(dc, CancelRect(), "Cancel");
}

void PaintRows(GDI_DC* dc) {
  GDI_SelectFont(dc, 32, nullptr, nullptr);
  // Clears all slots first, so rows past the end don't report texts of an earlier page.
  for (u16 k = 0; k < kMaxRows; ++k) g_shown[k].clear();
  const u16 n = Shown();
  for (u16 k = 0; k < n; ++k) {
    const GDI_Rect r = RowRect(k);
    // No row is highlighted while its value is being edited.
    const bool sel = k == SelRef() && !g.editing;
    u16 ink = 0;
    if (sel) {
      GDI_SetPen(dc, 0, 1, -1);
      GDI_SetFillColor(dc, 0);
      GDI_Rectangle(dc, r.left, r.top, r.right, r.bottom);
      ink = UTIL_SILVER;
    }
    const i16 y = static_cast<i16>(r.top + 1);
    if (Products()) {
      Text(dc, static_cast<i16>(r.left + 2), y, g_names[k], ink, 0);
      g_shown[k] = g_names[k];
    } else if (NameRow(k)) {
      Text(dc, static_cast<i16>((r.left + r.right) / 2), y, g_productName, ink, 2);
      g_shown[k] = g_productName;
    } else {
      const Entry& e = g_entries[k];
      GDI_SelectFont(dc, 32, nullptr, nullptr);
      Text(dc, static_cast<i16>(r.left + 2), y, e.name, ink, 0);
      SmallFontFor(dc, e.shown);
      Text(dc, static_cast<i16>(r.right - 3), y, e.shown, ink, 1);
      // SmallFontFor may have chosen the small font; the next row's name needs the normal one
      // again.
      GDI_SelectFont(dc, 32, nullptr, nullptr);
      g_shown[k] = e.name + " " + e.shown;
    }
  }
}

void PaintList(GDI_DC* dc) {
  const GDI_Rect l = ListRect();
  GDI_SetPen(dc, 0, 1, -1);
  GDI_SetFillColor(dc, static_cast<i16>(UTIL_SILVER));
  GDI_Rectangle(dc, l.left, l.top, l.right, l.bottom);
  GDI_Rect saved{};
  // The clip rectangle includes its right and bottom edges, unlike the list's, hence the minus
  // one.
  GDI_Rect clip{l.left, l.top, static_cast<i16>(l.right - 1), static_cast<i16>(l.bottom - 1)};
  GDI_SetClipRect(dc, &clip, &saved);
  if (g.status != 1 && g.status != -2 && g.status != -3) {
    for (auto& s : g_shown) s.clear();
    GDI_SelectFont(dc, 32, nullptr, nullptr);
    Text(dc, static_cast<i16>(g.L + 8), static_cast<i16>(g.T + 43), g_error, 0, 0);
  } else {
    if (g.scroll) PaintScrollBar(dc);
    PaintRows(dc);
  }
  // The question and then the clock are painted after the rows, so that they lie on top of them.
  if (g.state == ST_CONFIRM) PaintDialog(dc);
  if (g.busy) PaintBusy(dc);
  GDI_SetClipRect(dc, &saved, nullptr);
}

void PaintWindow(GDI_DC* dc) {
  GDI_Rect w{g.L, g.T, g.R, g.B};
  GDI_SetPen(dc, 0, 1, -1);
  GDI_SetFillColor(dc, static_cast<i16>(UTIL_SILVER));
  GDI_Rectangle(dc, w.left, w.top, w.right, w.bottom);
  UTIL_ShadeRect(dc, &w, UTIL_LIGHT, UTIL_DARK, 1);
  GDI_SetPen(dc, 1, 1, 0);
  GDI_SetFillColor(dc, GDI_NOFILL);
  GDI_Rectangle(dc, static_cast<i16>(g.L + 4), static_cast<i16>(g.T + 4), static_cast<i16>(g.R - 4),
                static_cast<i16>(g.B - 4));
  GDI_MoveTo(dc, static_cast<i16>(g.R - 77), static_cast<i16>(g.T + 4));
  GDI_LineTo(dc, static_cast<i16>(g.R - 77), static_cast<i16>(g.B - 4));
  for (u16 i = 0; i < kKeys.size(); ++i) PaintKey(dc, i);
}

}  // namespace

// ---------------------------------------------------------------- the class

std::string RSPop_StatusText(i16 status) {
  // Codes 8 to 13 get their texts here; any other is looked up with CF_StatusText, and one without
  // a text there is shown by its number.
  switch (status) {
    case 8: return "Product Not found";
    case 9: return "Recipe Not found";
    case 10: return "Data Error in File";
    case 11: return "Config Error";
    case 12: return "Indexing Error";
    case 13: return "Bad Format";
    default: {
      if (const char* text = CF_StatusText(status)) return text;
      char t[48];
      std::snprintf(t, sizeof t, "Media Error - Unknown: %d", status);
      return t;
    }
  }
}

u8 RSPop_State() { return g.state; }
u8 RSPop_View() { return g.view; }
const char* RSPop_RowText(u16 row) { return row < kMaxRows ? g_shown[row].c_str() : ""; }
const char* RSPop_Title() { return g_title.c_str(); }
u16 RSPop_Rows() { return g.rows; }
u16 RSPop_Top() { return Top(); }
u16 RSPop_Count() { return Count(); }
u16 RSPop_Selected() { return SelRef(); }
bool RSPop_ScrollShown() { return g.scroll != 0; }
bool RSPop_Busy() { return g.busy != 0; }
bool RSPop_Editing() { return g.editing != 0; }
const char* RSPop_ErrorText() { return g.status != 1 && g.status != -2 && g.status != -3 ? g_error.c_str() : ""; }

u16 RSPop_Create(const u8* rec, ObjInstance* inst) {
  GDI_DC* dc = inst->dc;
  // The extent includes its last pixel, so 0 to 799 is a width of 800.
  const i32 width = dc->extent.right - dc->extent.left + 1, height = dc->extent.bottom - dc->extent.top + 1;
  // Taken before g is cleared, because the widest displays reuse the last window.
  const GDI_Rect keep{g.L, g.T, g.R, g.B};
  const u16 keepRows = g.rows;
  // Clearing everything also sets the state to ST_REQUEST and haveCount to 0, so the first update
  // asks for the product count.
  g = Popup{};
  i32 w = 0, h = 0;
  if (width <= 800) {
    w = 640, h = 480, g.rows = 16;
  } else if (width <= 1024) {
    w = 714, h = 586, g.rows = 20;
  } else if (width <= 1920) {
    w = 800, h = 800, g.rows = 28;
  }
  if (w) {
    // On an 800 x 480 display the 640 x 480 window starts at 80, 0.
    g.L = static_cast<i16>(width / 2 - w / 2);
    g.T = static_cast<i16>(height / 2 - h / 2);
    g.R = static_cast<i16>(g.L + w);
    g.B = static_cast<i16>(g.T + h);
  } else {
    // Wider displays: the window of the last popup stays.
    g.L = keep.left, g.T = keep.top, g.R = keep.right, g.B = keep.bottom;
    g.rows = keepRows;
  }
  g.dc = dc;
  g.view = 1;
  g.status = 1;
  g.keyState = 2;
  g.pressedKey = -1;
  g.waitInterval = 100;
  const u32 len = Cls_RecLength(rec);
  g.recipe = Cls_Rec16(rec, len, RS_RECIPE);
  g.renameEnable = (Cls_Rec16(rec, len, RS_ACTION) & 0x10) ? 1 : 0;
  i32 fh = 0;
  GDI_SelectFont(dc, 32, nullptr, &fh);
  // At least 1, so that rows keep a height even if the font reports none.
  g.rowH = static_cast<u16>(std::max<i32>(fh, 1));
  g.repaint = 1;
  g_error.clear();
  g_title.clear();
  for (auto& s : g_shown) s.clear();
  for (auto& s : g_names) s.clear();
  // Must be saved before the next line changes it, since Close restores this value.
  g.savedState = inst->state;
  inst->state = static_cast<u16>((inst->state | OST_VISIBLE) & ~OST_INACTIVE);
  // The instance's rectangle includes its edges, while R and B lie one past them.
  inst->rect = {g.L, g.T, static_cast<i16>(g.R - 1), static_cast<i16>(g.B - 1)};
  EditInstance* ed = reinterpret_cast<EditInstance*>(inst);
  ed->fcb = FCB{};
  ed->fcb.text = ed->text;
  ed->kpText = ed->text;
  ed->kpTitle = nullptr;
  ed->hlLength = 1;
  // Placed on a page, the popup keeps the area it writes (a morph's is its own).
  return static_cast<u16>(EDIT_INST_SIZE);
}

void RSPop_Paint(const u8*, ObjInstance* inst, u16 mode) {
  GDI_DC* dc = inst->dc;
  if (mode & 1) {
    PaintWindow(dc);
    // The window's background has just covered title and list, so both must be painted again
    // below.
    g.repaint = 1;
    g.keyDrawn = g.keyState;
  }
  if (!(mode & 3)) return;
  // Only the key that changed is redrawn, so a press or release doesn't repaint the list.
  if (g.keyDrawn != g.keyState && g.pressedKey >= 0) {
    PaintKey(dc, static_cast<u16>(g.pressedKey));
    g.keyDrawn = g.keyState;
  }
  if (g.repaint) {
    g.repaint = 0;
    PaintTitle(dc);
    PaintList(dc);
  }
}

u16 RSPop_Signal(const u8* rec, ObjInstance* inst, u16 msg, u32 arg) {
  switch (msg) {
    case OM_UPDATE:
      return Update(rec, inst);
    case OM_RESTORED:
      g.repaint = 1;
      return 0;
    case OM_KEY: {
      if (g.editing) return EditKey(inst, static_cast<u8>(arg));
      // PressKeyON marks a key whose code is the whole argument and is used up by it. Otherwise
      // the code is in the upper half, or in the low byte when the upper half is 0.
      u16 key = static_cast<u16>(PressKeyON ? arg : (arg >> 16));
      if (PressKeyON) PressKeyON = 0;
      else if (key == 0) key = static_cast<u16>(arg & 0xFF);
      return DoKey(rec, inst, static_cast<u8>(key));
    }
    case OM_TOUCH: {
      if (!Cls_TouchGranted(rec)) return OS_DENIED | OS_REFUSE;
      if (g.cmd != CMD_NONE || g.editing) return 0;
      const i16 x = Cls_ArgX(arg), y = Cls_ArgY(arg);
      // Ok and Cancel act as the Enter and Exit keys, so the confirm state needs no separate
      // handling for touches.
      if (g.state == ST_CONFIRM) {
        if (Hit(OkRect(), x, y)) {
          TCH_Beep(3);
          return DoKey(rec, inst, 13);
        }
        if (Hit(CancelRect(), x, y)) {
          TCH_Beep(3);
          return DoKey(rec, inst, 27);
        }
      }
      if (g.keyState == 3) return 0;  // a held key: moves press no other
      for (u16 i = 0; i < kKeys.size(); ++i) {
        if (!Hit(KeyRect(i), x, y)) continue;
        g.pressedKey = static_cast<i8>(i);
        g.keyState = 3;
        // Starts the repeat delay afresh; the press itself already acts once through DoKey below.
        g.repeatStage = 0;
        TCH_Beep(3);
        return static_cast<u16>(DoKey(rec, inst, kKeys[i].code) | OS_REPAINT);
      }
      // Rows can be chosen only while idle. During a page read the entries on the screen may not
      // be those of the current top.
      if (g.state != ST_IDLE) return 0;
      const u16 n = Shown();
      for (u16 k = 0; k < n; ++k) {
        const GDI_Rect r = RowRect(k);
        if (Hit({r.left, r.top, r.right, static_cast<i16>(r.top + g.rowH + 2)}, x, y)) {
          // A touch only selects the row; opening, loading or editing it still takes Enter.
          SelRef() = k;
          g.repaint = 1;
          TCH_Beep(3);
          return OS_REPAINT;
        }
      }
      return 0;
    }
    case OM_RELEASE:
      if (!UserGotAccess(static_cast<u8>(Obj_AccessLevel(rec)))) return OS_REFUSE;
      // Any release lets a held key up, so its repeat never outlives the finger.
      if (g.keyState == 3) {
        g.keyState = 2;
        g.repeatStage = 0;
        return OS_REPAINT;
      }
      return 0;
    default:
      return 0;
  }
}
