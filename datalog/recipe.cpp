/*
 * Moves rows between recipe files (a header line, then one comma-separated row per line, name
 * first) and PLC registers, guided by the offsets in recipe_tbl. Screen, ladder and IEC callers
 * post a request through one pair of toggle bytes in dpram; RecipeBlockPosted looks it up and
 * RecipeBlock steps a read or write machine until it stops answering -2. Reads pass through a
 * character parser, writes copy the file into a temporary one that then replaces it. Both machines
 * keep their state in globals and share one file handle and buffer, so one must finish before the
 * other starts.
 */
#include "datalog/recipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/cf_api.h"
#include "core/dpram.h"
#include "core/hdisk.h"
#include "core/nvram.h"
#include "core/pgm.h"
#include "core/plc_regs.h"
#include "graphics/fonts.h"
#include "hmi/field_edit.h"
#include "hmi/keypad_common.h"
#include "iec/library/gravlin_bind.h"
#include "ladder/logic_vm.h"
#include "platform/fatname.h"
#include "platform/keptfile.h"

namespace {

// ---------------------------------------------------------------- table access

std::span<const u8> Payload() { return {recipe_tbl + 8, RECIPE_BL_SIZE - 8}; }

// The offset is 64 bits wide so that a 32-bit table offset plus four times an index cannot wrap
// round and pass the bounds test.
bool Get32(std::span<const u8> p, u64 ofs, u32* v) {
  if (ofs + 4 > p.size()) return false;
  *v = LE_Get32(p.data() + ofs);
  return true;
}

// The text at `ofs` of the payload, bounded by its end ("" outside).
std::string TextAt(std::span<const u8> p, u32 ofs, size_t max = 512) {
  if (ofs >= p.size()) return "";
  const char* s = reinterpret_cast<const char*>(p.data() + ofs);
  return std::string(s, strnlen(s, std::min(max, p.size() - ofs)));
}

constexpr u32 kRecBytes = 36, kIngBytes = 52;

// Follows the table to a record: the count is at byte 2, the offset of the record list at byte 4,
// and each list entry is the offset of a 36-byte record. With the list at 8, recipe 2 has its
// entry at 16. Anything outside the payload gives -1; any other result lets the caller read the
// whole record without further checks.
i64 RecordIn(std::span<const u8> p, u32 recipe) {
  if (p.size() < 8) return -1;
  const u16 count = LE_Get16(p.data() + 2);
  if (recipe >= count) return -1;
  u32 list = 0, rec = 0;
  if (!Get32(p, 4, &list) || !Get32(p, static_cast<u64>(list) + 4ull * recipe, &rec)) return -1;
  if (static_cast<u64>(rec) + kRecBytes > p.size()) return -1;
  return rec;
}

// One column's description, copied out of its 52-byte ingredient. The low two bits of flags are
// the kind, 0x10 hides the value and 0x40 says there is a unit text. For an enumerated column lim2
// is no limit but the offset of its texts.
struct Col {
  u8 flags, fmt, width, digits, bits;
  u32 lim1, lim2, reg, unit;
  double d1, d2;
};

// The count includes column 0, the row's name, so a recipe of three ingredients has four columns.
// `rec` must be a result of RecordIn that is not negative.
u16 Columns(std::span<const u8> p, i64 rec) { return LE_Get16(p.data() + rec + 4); }

bool IecBound() { return GravlinRuntime && gravlin_variables_enumerateded; }
// The numeric range holds for plain registers; while IEC variables are bound, any reference but 0
// is accepted.
bool Usable(u32 r) { return (r >= 1024 && r <= 0x10030FFF) || (IecBound() && r != 0); }

// Fills `c` for one column, or returns false when the recipe, the column or its ingredient lies
// outside the table.
bool ColumnOf(u32 recipe, u32 column, Col* c) {
  const auto p = Payload();
  const i64 rec = RecordIn(p, recipe);
  if (rec < 0 || column >= Columns(p, rec)) return false;
  *c = Col{};
  // Column 0 has no ingredient: it is made up here as a text of 32 characters in the record's
  // selector register. Entry 0 of the ingredient list is therefore not looked at.
  if (column == 0) {
    c->flags = 0xA1;
    c->width = 32;
    c->reg = LE_Get32(p.data() + rec + 16);
    c->bits = 8;
    return true;
  }
  u32 list = 0, ing = 0;
  if (!Get32(p, static_cast<u64>(LE_Get32(p.data() + rec + 8)) + 4ull * column, &ing)) return false;
  (void)list;
  if (static_cast<u64>(ing) + kIngBytes > p.size()) return false;
  const u8* I = p.data() + ing;
  c->flags = I[0];
  c->fmt = I[1];
  c->width = I[2];
  c->digits = I[3];
  c->bits = I[4];
  c->lim1 = LE_Get32(I + 8);
  c->lim2 = LE_Get32(I + 12);
  c->reg = LE_Get32(I + 16);
  c->unit = LE_Get32(I + 24);
  std::memcpy(&c->d1, I + 36, 8);
  std::memcpy(&c->d2, I + 44, 8);
  return true;
}

// ---------------------------------------------------------------- registers

// The text in a register, up to `max` characters; stops where the registers end.
std::string RegText(u32 reg, size_t max) {
  std::string s;
  for (size_t k = 0; k < max; ++k) {
    // Characters lie 8 apart in the register numbering, so each is looked up on its own and the
    // text ends at the first one that has no register behind it.
    const u8* b = PlcReg_Ptr(reg + 8 * static_cast<u32>(k), 8);
    if (!b || *b == 0) break;
    s += static_cast<char>(*b);
  }
  return s;
}

// Writes a terminated text only when the register holds it whole.
bool RegTextPut(u32 reg, const std::string& s) {
  u8* p = PlcReg_Ptr(reg, 8 * static_cast<u32>(s.size() + 1));
  if (!p) return false;
  std::memcpy(p, s.c_str(), s.size() + 1);
  return true;
}

// Widths other than 1, 16 and 64 are handled as 32 bits. Reading, writing and formatting all ask
// here, so that they agree on the width.
u32 RegBits(const Col& c) { return c.bits == 1 || c.bits == 16 || c.bits == 64 ? c.bits : 32; }

// The bytes are joined lowest first. The buffer starts at zero because a narrow register fills
// just a part of it, and a single bit is masked so that the value is 0 or 1.
bool RegRead(const Col& c, u64* v) {
  u8 b[8] = {};
  if (!PlcReg_Get(b, c.reg, RegBits(c))) return false;
  *v = 0;
  for (int k = 7; k >= 0; --k) *v = (*v << 8) | b[k];
  if (RegBits(c) == 1) *v &= 1;
  return true;
}

bool RegWrite(const Col& c, u64 v) {
  u8 b[8];
  for (int k = 0; k < 8; ++k) b[k] = static_cast<u8>(v >> (8 * k));
  if (RegBits(c) == 1) b[0] &= 1;
  return PlcReg_Set(c.reg, b, RegBits(c)) != 0;
}

// 0 is a number laid out by fmt, 1 text, 2 a time, 3 an enumerated value.
int Kind(const Col& c) { return c.flags & 3; }

// The characters RsLoadIngValue leaves in a field before converting it. The kind is tested before
// fmt, because the fmt of a time column is its layout and not a number format.
const char* Keep(const Col& c) {
  if (Kind(c) == 2) return "0123456789.";
  if (Kind(c) == 3) return "0123456789";
  switch (c.fmt) {
    case 0: return "01";
    case 1: return "0123456789";
    case 2: return "0123456789-";
    case 3: return "0123456789ABCDEFabcdef";
    case 4: return "0123456789-.";
    case 5: return "0123456789eE-.";
    case 6: return "0123456789.";
    case 15: return "0123456789-.";
    default: return "0123456789";
  }
}

// ---------------------------------------------------------------- working storage

FX_FILE RecipeFile{-1, 0, 0, 0, 0}, TempFile{-1, 0, 0, 0, 0};
// Filled by both the read and the write machine, as is RecipeFile, so the two must not be stepped
// in turns.
char CfRsBuffer[512];
// Kept between steps: the name chosen in state 2 of a save is deleted or renamed in state 5.
char TempFileName[512];
const char* FullPathRecipe = nullptr;

void CloseIfOpen(FX_FILE* f) {
  if (f->open) CF_Close(f);
}

bool NameIs(const std::string& a, const char* b) { return a == b; }

// Identity of the row to find: the request's, or for modes 3 and 4 the selector register's.
RsSelector SelectorFromRegister(u32 recipe) {
  RsSelector s{};
  const auto p = Payload();
  const i64 rec = RecordIn(p, recipe);
  if (rec < 0) return s;
  const u32 reg = LE_Get32(p.data() + rec + 16);
  // The first byte of the record says what the selector register holds: nonzero for a row name,
  // zero for a 16-bit row number.
  if (p[rec] != 0) {
    std::string t;
    for (char ch : RegText(reg, 64))
      if (ch >= 32 && ch <= 126 && t.size() < 31) t += ch;
    std::snprintf(s.name, sizeof s.name, "%s", t.c_str());
  } else {
    u8 w[2] = {};
    PlcReg_Get(w, reg, 16);
    s.byNumber = 1;
    // Registers count rows from 1 and the parsers from 0: a register of 5 selects row 4, and 0
    // wraps to 65535.
    s.row = static_cast<u16>(LE_Get16(w) - 1);
  }
  return s;
}

// ---------------------------------------------------------------- reading

struct ReadParser {
  int phase;  // 0 header, 1 name, 2 skip, 3 fields, 9 done
  // The collected text outlives a call of ReadFeed, so a name or field cut by the end of one
  // 512-byte buffer goes on in the next.
  std::string name, field;
  u32 row, col;
  bool found;
  u32 hcol;            // header column (names of a window)
  std::string hfield;
  std::string foundName;
  u32 foundRow;
};

struct {
  // 0 idle, 2 reading, 3 closing and handing back the results. The selector and window pointers
  // below belong to the caller and must stay valid until the state is 0 again.
  int state = 0;
  i16 status = 0;
  bool eof = false;
  ReadParser ps;
  u32 recipe = 0;
  u16 mode = 0;
  RsSelector sel{};
  RsSelector* selOut = nullptr;
  RsWindow* window = nullptr;
} g_rd;

// A row chosen by number is taken whatever its name is; otherwise the name must be equal in every
// character, case included.
bool Matches(const std::string& name, u32 row, const RsSelector& sel) {
  return sel.byNumber ? row == sel.row : NameIs(name, sel.name);
}

// Appends one terminated text to the window's buffer when it fits.
void WindowAppend(const std::string& text) {
  RsWindow* w = g_rd.window;
  if (!w || !w->text) return;
  u32 used = 0;
  // The texts lie one behind the other, each with its terminator, so the free place is found by
  // walking the ones already there. After "AB" and "C" it is at 5, and "DE" then needs a buffer of
  // at least 8 bytes.
  for (u16 k = 0; k < w->read; ++k) used += static_cast<u32>(strnlen(w->text + used, w->cap - used)) + 1;
  if (used + text.size() + 1 > w->cap) return;
  std::memcpy(w->text + used, text.c_str(), text.size() + 1);
  ++w->read;
}

// The sum is taken in 32 bits, so a window reaching past column 65535 does not wrap round to low
// numbers.
bool InWindow(u32 n) {
  const RsWindow* w = g_rd.window;
  return w && n >= w->first && n < static_cast<u32>(w->first) + w->count;
}

void WindowPut(u32 col, const std::string& text) {
  if (InWindow(col)) WindowAppend(text);
}

// A page of row names (mode 3 with a window) and the row count (mode 4) read the
// whole file.
bool NameWindow() { return g_rd.mode == 3 && g_rd.window && g_rd.window->text; }
bool WholeFile() { return NameWindow() || g_rd.mode == 4; }
// The header's names are appended before the row's values, so a window that asks for names
// receives both in one buffer, names first.
bool HeaderNames() { return g_rd.mode == 2 && g_rd.window && g_rd.window->names; }

// A field of the matching row: 0 ok, 4 not convertible.
int TakeField(u32 col, const std::string& text) {
  if (g_rd.mode == 1) {
    // The name column selects the row and is not loaded as a value.
    if (col == 0) return 0;
    // RsLoadIngValue writes the filtered text back into the buffer it is given, so it gets a copy.
    // Each field goes to its register as soon as it is read: when one fails, the columns before it
    // already hold their new values.
    char buf[513];
    std::snprintf(buf, sizeof buf, "%s", text.c_str());
    RsColumn c{static_cast<u16>(g_rd.recipe), static_cast<u16>(col), buf, 1};
    return RsLoadIngValue(c) ? 0 : 4;
  }
  if (g_rd.mode == 2) WindowPut(col, text);
  return 0;
}

// The row of modes 3 and 4 (and of a load that applies) goes back into the selector register.
void FoundWriteBack(const std::string& name, u32 row) {
  const auto p = Payload();
  const i64 rec = RecordIn(p, g_rd.recipe);
  if (rec < 0) return;
  const u32 reg = LE_Get32(p.data() + rec + 16);
  if (!Usable(reg)) return;
  // Mirrors SelectorFromRegister: a name goes back as text, a row as a number counted from 1, so
  // row 4 is stored as 5.
  if (p[rec] != 0) {
    RegTextPut(reg, name.substr(0, 32));
  } else {
    u8 w[2];
    LE_Put16(w, static_cast<u16>(row + 1));
    PlcReg_Set(reg, w, 16);
  }
}

// 0 done, 1 bad row, 2 need more, 4 bad field.
int ReadFeed(const char* data, u32 n) {
  ReadParser& s = g_rd.ps;
  // The name counts as a column too. With three ingredients cols is 4, the fields taken are 1 to
  // 3, and whatever the line holds after them is not read.
  const u16 cols = RecipeUpdateIngCount(g_rd.recipe) + 1;
  for (u32 i = 0; i < n; ++i) {
    const char ch = data[i];
    switch (s.phase) {
      case 0:
        if (HeaderNames()) {
          if (ch == ',' || ch == '\n') {
            WindowPut(s.hcol++, s.hfield);
            s.hfield.clear();
            // With a header of three names and a window of two columns from 4 on, the loop passes
            // column 3 without storing it and adds empty texts for 4 and 5. The row's values that
            // follow in the buffer thus keep their place.
            if (ch == '\n') {
              // Columns the header does not name get empty names.
              for (; InWindow(s.hcol) || (g_rd.window->count && s.hcol < g_rd.window->first); ++s.hcol)
                WindowPut(s.hcol, "");
            }
          } else if (s.hfield.size() < 512) {
            s.hfield += ch;
          }
        }
        // The header is not counted: row 0 is the line after it.
        if (ch == '\n') s.phase = 1;
        break;
      case 1:
        if (ch == ',' || ch == '\n') {
          if (ch == '\n' && !s.name.empty() && s.name.back() == '\r') s.name.pop_back();  // a "\r\n" line
          // A page of names matches nothing and stops nowhere: each name inside the window is
          // stored and the rest of its line skipped, so that the rows are counted to the end.
          if (NameWindow()) {
            if (InWindow(s.row)) WindowAppend(s.name);
            s.phase = ch == ',' ? 2 : 1;
            if (ch == '\n') ++s.row;
          } else if (!s.found && Matches(s.name, s.row, g_rd.sel)) {
            s.found = true;
            s.foundName = s.name;
            s.foundRow = s.row;
            if (g_rd.mode == 3) {
              FoundWriteBack(s.name, s.row);
              s.phase = 9;
              return 0;
            }
            // Mode 4 also needs the number of rows, so it reads on after the match. `found` keeps
            // a later row of the same name from taking the place of the first.
            if (g_rd.mode == 4) {
              FoundWriteBack(s.name, s.row);
              s.phase = ch == ',' ? 2 : 1;
              if (ch == '\n') ++s.row;
              s.name.clear();
              break;
            }
            TakeField(0, s.name);
            s.col = 1;
            // A row that ends with its name, or a recipe without ingredients, is complete here and
            // counts as success.
            if (ch == '\n' || s.col >= cols) {
              s.phase = 9;
              return 0;
            }
            s.field.clear();
            s.phase = 3;
          } else {
            s.phase = ch == ',' ? 2 : 1;
            if (ch == '\n') ++s.row;
          }
          s.name.clear();
        } else {
          // The 33rd character of a name ends the read with status 10. This holds for every row
          // passed on the way to the wanted one, not just for the match.
          if (s.name.size() >= 32) return 1;
          s.name += ch;
        }
        break;
      case 2:
        if (ch == '\n') {
          ++s.row;
          s.phase = 1;
        }
        break;
      case 3:
        if (ch == ',' || ch == '\n') {
          if (ch == '\n' && !s.field.empty() && s.field.back() == '\r') s.field.pop_back();
          if (TakeField(s.col, s.field)) return 4;
          s.field.clear();
          ++s.col;
          // A line with fewer fields than the recipe has columns ends the row without an error; in
          // a load the registers of the missing columns keep their values.
          if (ch == '\n' || s.col >= cols) {
            s.phase = 9;
            return 0;
          }
        } else {
          if (s.field.size() >= 512) return 4;
          s.field += ch;
        }
        break;
      default: return 0;
    }
  }
  return 2;
}

// The end of the file: a last line without its newline still counts. The parser's
// result (0 done, 5 not found, or what the last line gave).
int ReadEnd() {
  ReadParser& s = g_rd.ps;
  int r = 2;
  // A newline is fed in to finish the open line, which also counts it as a row. An empty name in
  // phase 1 means that the file ended with a newline, and feeding another would count a row that
  // is not there.
  if ((s.phase == 1 && !s.name.empty()) || s.phase == 2 || s.phase == 3) r = ReadFeed("\n", 1);
  if (r != 2) return r;
  if (WholeFile()) return 0;
  return s.found ? 0 : 5;
}

// What a finished read hands back: the rows, the current row, a load's selector.
void ReadDone(i16 status) {
  const ReadParser& s = g_rd.ps;
  // Each finished line has raised s.row by one, so at the end of the file it is the number of
  // rows. It is held at 65535 to fit the 16-bit field.
  if (WholeFile() && g_rd.window) g_rd.window->rows = static_cast<u16>(std::min<u32>(s.row, 0xFFFF));
  if (g_rd.mode == 4 && g_rd.selOut) g_rd.selOut->row = s.found ? static_cast<u16>(s.foundRow) : 0xFFFF;
  // A load changes the selector register after all its fields have been taken, so a failed load
  // leaves the old selection standing.
  if (g_rd.mode == 1 && status == 0 && s.found && g_rd.sel.apply) FoundWriteBack(s.foundName, s.foundRow);
}

// Turns the results of both parsers into the status callers see: 10 bad row, 11 bad field, 8 row
// not found.
i16 ReadStatus(int r) { return r == 1 ? 10 : r == 4 ? 11 : r == 5 ? 8 : 0; }

// ---------------------------------------------------------------- writing

struct {
  // 0 idle, 2 choosing the temporary file, 3 copying, 5 closing and replacing. RsRewriteFile uses
  // the same fields without stepping through the states.
  int state = 0;
  i16 error = 0;
  int attempt = 1;
  bool eof = false;
  u32 recipe = 0;
  u16 mode = 0;
  RsSelector sel{};
  // The caller's own text, not a copy: it is read when the matching row is reached and must stay
  // valid until then.
  const char* row = nullptr;
  u16 first = 0, count = 0;  // modes 6, 7: the columns the text replaces (count 0: the row)
  int phase = 0;  // 0 header, 1 name, 2 copy, 3 drop, 4 the matching row's fields
  std::string name;
  u32 rowNo = 0;
  u32 col = 0;
  bool found = false;
  // The file's lines end in "\r\n" (as its header line does): rows written end so too.
  bool crlf = false;
  bool cr = false;  // phase 4: a "\r" held back, the line's end if "\n" follows
  char out[512];
  u32 outLen = 0;
} g_wr;

std::string* g_sink = nullptr;  // the rewrite's output when it goes to memory

bool Flush() {
  if (g_wr.outLen == 0) return true;
  if (g_sink) {
    g_sink->append(g_wr.out, g_wr.outLen);
    g_wr.outLen = 0;
    return true;
  }
  u32 actual = 0;
  const i16 st = CF_Write(&TempFile, g_wr.out, g_wr.outLen, &actual);
  g_wr.outLen = 0;
  // The failure is kept in g_wr.error because many callers ignore what Emit returns. WriteFeed
  // tests it after each character, and the write machine before it looks at the parser's result.
  if (st != CF_OK) {
    g_wr.error = st;
    return false;
  }
  return true;
}

// A full buffer goes out when the next character arrives, so the last bytes stay in the buffer
// until a closing Flush.
bool Emit(const char* s, size_t n) {
  for (size_t k = 0; k < n; ++k) {
    if (g_wr.outLen == sizeof g_wr.out && !Flush()) return false;
    g_wr.out[g_wr.outLen++] = s[k];
  }
  return true;
}
bool Emit(const std::string& s) { return Emit(s.data(), s.size()); }
bool EmitEol() { return g_wr.crlf ? Emit("\r\n", 2) : Emit("\n", 1); }

// The caller's text, at most 512 characters, on one line; a text for one column
// keeps to that column.
std::string CallerText() {
  std::string t(g_wr.row ? g_wr.row : "", g_wr.row ? strnlen(g_wr.row, 512) : 0);
  // For one column "12,5" becomes "12 5", since the comma would add a column to the row. With more
  // columns, or a whole row, the commas are the separators and stay.
  for (char& ch : t)
    if (ch == '\n' || ch == '\r' || (ch == ',' && g_wr.count == 1)) ch = ' ';
  return t;
}

bool Replacing(u32 col) { return col >= g_wr.first && col < static_cast<u32>(g_wr.first) + g_wr.count; }

// The matching row, rebuilt: 0 ok, 4 a column could not be formatted.
int EmitRow(const std::string& name) {
  // A save from the registers keeps the name found in the file and writes every ingredient anew. A
  // column that cannot be formatted ends the save with 4, and the recipe file stays as it was.
  if (g_wr.mode == 5) {
    if (!Emit(name)) return 0;
    const u16 ings = RecipeUpdateIngCount(g_wr.recipe);
    for (u16 c = 1; c <= ings; ++c) {
      char text[513];
      RsColumn col{static_cast<u16>(g_wr.recipe), c, text, 0};
      if (!RsSaveOneIngValue(col)) return 4;
      // The staging buffer goes out whenever it fills, so a long row never
      // overruns it.
      if (!Emit(",", 1) || !Emit(text, std::strlen(text))) return 0;
    }
    EmitEol();
    return 0;
  }
  // Modes 6 and 7 without a column range: the caller's text is the complete row, name included.
  Emit(CallerText());
  EmitEol();
  return 0;
}

// Field `col` of the matching row has ended with `ch` (',', '\n', or 0 at the end
// of the file): the separators the replaced columns held are dropped, the text goes
// where the first of them starts, and a row too short for them is padded.
void FieldEnd(char ch) {
  if (ch != ',') {
    // The line ended before the first replaced column, so empty fields are added up to it. For
    // first 3, the row "A,1" ends in column 1 and comes out as "A,1,," followed by the text.
    for (; g_wr.col + 1 <= g_wr.first; ++g_wr.col) {
      Emit(",", 1);
      if (g_wr.col + 1 == g_wr.first) Emit(CallerText());
    }
    if (ch == '\n') {
      EmitEol();
      ++g_wr.rowNo;
      g_wr.phase = 1;
    }
    return;
  }
  ++g_wr.col;
  // Commas between two replaced columns are dropped because the text brings its own. Replacing
  // columns 1 and 2 of "A,1,2,3" with "7,8": the comma after A is written, then the text, the one
  // between 1 and 2 is dropped, the one before 3 is written, giving "A,7,8,3".
  if (!(Replacing(g_wr.col - 1) && Replacing(g_wr.col))) Emit(",", 1);
  if (g_wr.col == g_wr.first) Emit(CallerText());
}

// The name of the matching row has ended with `ch` (0 at the end of the file).
int MatchingRow(char ch) {
  if ((g_wr.mode != 6 && g_wr.mode != 7) || g_wr.count == 0) {
    if (EmitRow(g_wr.name)) return 4;
    // EmitRow has already written the line's end, so phase 3 drops the rest of the old line
    // together with its newline.
    g_wr.phase = ch == ',' ? 3 : 1;
    if (ch == '\n') ++g_wr.rowNo;
    return 0;
  }
  g_wr.col = 0;
  // With first 0 the text takes the place of the name here; FieldEnd raises col before comparing
  // it with first, so it does not write the text a second time.
  Emit(g_wr.first == 0 ? CallerText() : g_wr.name);
  g_wr.phase = 4;
  FieldEnd(ch);
  return 0;
}

// 1 bad row, 4 bad field, 2 need more (errors of the card are in g_wr.error).
int WriteFeed(const char* data, u32 n) {
  for (u32 i = 0; i < n; ++i) {
    const char ch = data[i];
    switch (g_wr.phase) {
      case 0:
        Emit(&ch, 1);
        // Every header character before the newline sets crlf afresh, so at the newline it tells
        // whether the last of them was "\r".
        if (ch == '\n') g_wr.phase = 1;
        else g_wr.crlf = ch == '\r';
        break;
      case 1:
        if (ch == ',' || ch == '\n') {
          // A row of a name alone: its "\r" belongs to the line's end.
          const bool cr = ch == '\n' && g_wr.crlf && !g_wr.name.empty() && g_wr.name.back() == '\r';
          if (cr) g_wr.name.pop_back();
          if (!g_wr.found && Matches(g_wr.name, g_wr.rowNo, g_wr.sel)) {
            g_wr.found = true;
            if (MatchingRow(ch)) return 4;
          } else {
            Emit(g_wr.name);
            // The "\r" taken off for the comparison is put back, so a row that does not match
            // comes out unchanged.
            if (cr) Emit("\r", 1);
            Emit(&ch, 1);
            g_wr.phase = ch == ',' ? 2 : 1;
            if (ch == '\n') ++g_wr.rowNo;
          }
          g_wr.name.clear();
        } else {
          if (g_wr.name.size() >= 32) return 1;
          g_wr.name += ch;
        }
        break;
      case 2:
      case 3:
        // Phase 2 copies the rest of a line, phase 3 drops it; both watch for the newline that
        // starts the next row.
        if (g_wr.phase == 2) Emit(&ch, 1);
        if (ch == '\n') {
          ++g_wr.rowNo;
          g_wr.phase = 1;
        }
        break;
      case 4:
        // A "\r" was held back by the character before. If no "\n" follows it belonged to the
        // field and is written now, unless its column is being replaced; otherwise FieldEnd writes
        // the whole line end.
        if (g_wr.cr) {
          g_wr.cr = false;
          if (ch != '\n' && !Replacing(g_wr.col)) Emit("\r", 1);
        }
        if (ch == '\r' && g_wr.crlf) g_wr.cr = true;
        else if (ch == ',' || ch == '\n') FieldEnd(ch);
        else if (!Replacing(g_wr.col)) Emit(&ch, 1);
        break;
    }
    // A card error also returns 2, so callers must look at g_wr.error before they take 2 as a call
    // for more data.
    if (g_wr.error) return 2;
  }
  return 2;
}

// A last line without its newline.
int WriteEnd() {
  // A line cut off in phase 2 has already been copied and in phase 3 already replaced, so just a
  // pending name and an unfinished phase 4 row are left to handle. 5 means that no row matched.
  if (g_wr.phase == 1 && !g_wr.name.empty()) {
    if (!g_wr.found && Matches(g_wr.name, g_wr.rowNo, g_wr.sel)) {
      g_wr.found = true;
      if (MatchingRow(0)) return 4;
    } else {
      Emit(g_wr.name);
    }
  } else if (g_wr.phase == 4) {
    if (g_wr.cr && !Replacing(g_wr.col)) Emit("\r", 1);
    g_wr.cr = false;
    FieldEnd(0);
  }
  return g_wr.found ? 0 : 5;
}

// A new name (the text for column 0) must fit the name column.
bool NameFits(u16 mode, const char* row, const RsWindow* cols) {
  if ((mode != 6 && mode != 7) || !cols || cols->count == 0 || cols->first != 0 || !row) return true;
  // Counting stops at 33, which is enough to refuse. A longer name must not get into the file,
  // because ReadFeed would stop at that row with status 10.
  size_t n = 0;
  while (row[n] && row[n] != ',' && n <= 32) ++n;
  return n <= 32;
}

// Resets everything but the state, which the callers set themselves. The selector and the column
// range are copied; the row text is kept as a pointer.
void WriterStart(u32 recipe, u16 mode, const RsSelector* sel, const char* row, const RsWindow* cols) {
  auto& m = g_wr;
  m.error = 0;
  m.attempt = 1;
  m.eof = false;
  m.recipe = recipe;
  m.mode = mode;
  m.sel = sel ? *sel : RsSelector{};
  m.row = row;
  m.first = cols ? cols->first : 0;
  m.count = cols ? cols->count : 0;
  m.phase = 0;
  m.name.clear();
  m.rowNo = 0;
  m.col = 0;
  m.found = false;
  m.crlf = false;
  m.cr = false;
  m.outLen = 0;
}

// Puts the synced temporary file in place of the recipe file in one rename, so a
// power cut leaves the old or the new file, never neither.
i16 ReplaceFile(const char* temp, const char* target) {
  const std::string from = CF_HostPath(temp), to = CF_HostPath(target);
  if (from.empty() || to.empty()) return CF_INVALID;
  if (Stored_KeptBy(to) != StoredOwner::None) return CF_PROTECTED;
  if (!Fat_TakesHostPath(to)) return CF_INVALID;  // made under the name asked for, or not at all
  if (::rename(from.c_str(), to.c_str()) != 0) return CF_WRITE_FAILED;
  // The directory part with its slash, or "" for a bare name, which is then opened as ".". Syncing
  // the directory makes the rename itself last through a power cut; the rename has succeeded by
  // then, so failing to open the directory is not reported.
  const std::string dir = to.substr(0, to.find_last_of('/') + 1);
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    Save_Fsync(fd);
    ::close(fd);
  }
  return CF_OK;
}

// ---------------------------------------------------------------- posting

// One request address per user: 1 screen, 2 ladder, 3 IEC.
RecipeRequest* g_posted[4];

u8* Area(u32 ofs) { return dpram.area + ofs; }
// The mailbox is free while the two toggle bytes are equal; a request is outstanding while they
// differ.
u8& ReqToggle() { return *Area(DPRAM_KIND_RECIPE - 2); }
u8& AckToggle() { return *Area(DPRAM_KIND_RECIPE - 1); }

// Answers -3 when another request is outstanding, else -2. The toggle is flipped last, because
// that flip is what makes the request count as posted and the handle must be in place by then. The
// request is kept by address and must stay valid until it is done.
i16 Post(u32 handle, RecipeRequest* r) {
  if (ReqToggle() != AckToggle()) return -3;
  g_posted[handle] = r;
  LE_Put32(Area(DPRAM_KIND_RECIPE + 6), handle);
  LE_Put16(Area(DPRAM_KIND_RECIPE), 0);
  ReqToggle() = static_cast<u8>(AckToggle() ^ 1);
  return -2;
}

// While the request is outstanding a nonzero SR 175 is returned in place of -2. The callers take
// any status other than -2 as the end of their request.
i16 Poll() {
  if (ReqToggle() != AckToggle()) {
    const u16 media = SR_Get(175);
    return media == 0 ? -2 : static_cast<i16>(media);
  }
  return static_cast<i16>(LE_Get16(Area(DPRAM_KIND_RECIPE + 2)));
}

// The state of one user of the recipe client (ladder or IEC).
struct User {
  RecipeRequest req{};
  bool posted = false;
  // Serves as an identity to compare and is not dereferenced: for a ladder block it is a number
  // made from its status register.
  const void* owner = nullptr;
  bool ownerEnabled = false;
};
User g_ladder, g_iec;

// -4 is not enabled, -3 mailbox busy, -2 under way. Anything else is a result.
bool IsFinal(i16 st) { return st != -4 && st != -3 && st != -2; }

// One call of a ladder or IEC block. `build` fills the request, returning 0 or a
// status that ends the call without posting.
i16 UserStep(User& u, u32 handle, const void* me, bool enable, i16 status, i16 (*build)(RecipeRequest*, const void*),
             const void* ctx) {
  if (u.posted && u.owner != me) {
    // Another block's request: it sees its own status only; a request whose owner
    // was disabled is forgotten once it is done.
    if (!u.ownerEnabled && IsFinal(Poll())) u.posted = false;
    else return !enable ? -4 : IsFinal(status) ? status : -3;
  }
  if (!enable) {
    // The request stays marked as posted, since u.req must not be refilled while it is
    // outstanding. If the same block is enabled again it picks up this request instead of posting
    // another.
    if (u.posted) u.ownerEnabled = false;
    return -4;
  }
  if (u.posted) {
    u.ownerEnabled = true;
    const i16 st = Poll();
    if (st != -2) u.posted = false;
    return st;
  }
  // A result stands for as long as the block stays enabled, so one enabling runs one request. A
  // disabled call returns -4, which is not final and lets the next enabled call post; -3 likewise
  // tries again.
  if (IsFinal(status)) return status;
  const i16 bad = build(&u.req, ctx);
  if (bad) return bad;
  const i16 st = Post(handle, &u.req);
  if (st == -2) {
    u.posted = true;
    u.owner = me;
    u.ownerEnabled = true;
  }
  return st;
}

std::string Printable(const std::string& s, size_t max) {
  std::string t;
  for (char ch : s)
    if (ch >= 32 && ch <= 126 && t.size() < max) t += ch;
  return t;
}

struct LadderOperands {
  u16 op, flags, recipe;
  u32 selector;
};

i16 BuildLadder(RecipeRequest* r, const void* ctx) {
  const auto& o = *static_cast<const LadderOperands*>(ctx);
  if (o.op > 1) return 86;
  *r = RecipeRequest{};
  // Operation 0 is a load of a row into the registers (command 1), operation 1 a save of the
  // registers into the row (command 5).
  r->command = o.op == 0 ? 1 : 5;
  r->recipe = o.recipe;
  if (!Usable(o.selector)) return 12;
  // With bit 0 set the selector register holds a row number from 1 to 1023, and 7 becomes row 6;
  // otherwise it holds the row's name.
  if (o.flags & 1) {
    u8 w[2] = {};
    if (!PlcReg_Get(w, o.selector, 16)) return 12;
    const u16 n = LE_Get16(w);
    if (n < 1 || n > 1023) return 12;
    r->selector.byNumber = 1;
    r->selector.row = static_cast<u16>(n - 1);
  } else {
    std::snprintf(r->selector.name, sizeof r->selector.name, "%s", Printable(RegText(o.selector, 64), 32).c_str());
  }
  return 0;
}

// The counterpart of BuildLadder for an IEC call: the row number or name arrives as a value, so no
// selector register is read. A null name is taken as an empty one.
i16 BuildIec(RecipeRequest* r, const void* ctx) {
  const auto& p = *static_cast<const T5RecipeParams*>(ctx);
  if (p.operation > 1) return 86;
  *r = RecipeRequest{};
  r->command = p.operation == 0 ? 1 : 5;
  r->recipe = p.recipe;
  if (p.byNumber) {
    if (p.row < 1 || p.row > 1023) return 12;
    r->selector.byNumber = 1;
    r->selector.row = static_cast<u16>(p.row - 1);
  } else {
    const char* n = p.name ? p.name : "";
    std::snprintf(r->selector.name, sizeof r->selector.name, "%s",
                  Printable(std::string(n, strnlen(n, 256)), 32).c_str());
  }
  return 0;
}

}  // namespace

// ---------------------------------------------------------------- the table

i64 RecipeRecord(u32 recipe) { return RecordIn(Payload(), recipe); }

namespace {
// A text of at most `max` characters read at `ofs` ends inside the table.
bool TextWhole(std::span<const u8> p, u32 ofs, size_t max) {
  if (ofs >= p.size()) return false;
  const size_t room = p.size() - ofs;
  // Either more than `max` bytes follow, so that the reader stops at its own limit, or the
  // terminator must lie in what is left. With 33 bytes left, a text of at most 32 needs no
  // terminator.
  return room > max || std::memchr(p.data() + ofs, 0, room) != nullptr;
}
}  // namespace

bool RecipeTable_Whole(std::span<const u8> p) {
  // Must come first: it proves that the records and ingredients lie inside the payload, so the
  // loops below can read their fields directly. What they add is the check of the texts.
  if (!RecipeTable_Check(p)) return false;
  const u16 count = LE_Get16(p.data() + 2);
  for (u32 r = 0; r < count; ++r) {
    const i64 rec = RecordIn(p, r);
    if (!TextWhole(p, LE_Get32(p.data() + rec + 24), 32) || !TextWhole(p, LE_Get32(p.data() + rec + 32), 511))
      return false;
    const u16 cols = Columns(p, rec);
    for (u32 c = 1; c < cols; ++c) {
      u32 ing = 0;
      if (!Get32(p, static_cast<u64>(LE_Get32(p.data() + rec + 8)) + 4ull * c, &ing)) return false;
      const u32 unit = LE_Get32(p.data() + ing + 24);
      if (unit && !TextWhole(p, unit, 64)) return false;
    }
  }
  return true;
}

bool RecipeTable_Check(std::span<const u8> p) {
  if (p.size() < 8) return false;
  const u16 count = LE_Get16(p.data() + 2);
  // Records may share an ingredient list, so walking each record's columns could
  // take count x columns steps (billions). Each list entry is looked at once
  // instead, over the span the records' lists cover: run[o - lo] is how many
  // entries from offset o on, 4 bytes apart, each point at a whole ingredient.
  struct Need {
    u64 first;  // column 0 has no ingredient
    u32 entries;
  };
  std::vector<Need> needs;
  u64 lo = p.size(), hi = 0;
  for (u32 r = 0; r < count; ++r) {
    const i64 rec = RecordIn(p, r);
    if (rec < 0) return false;
    const u16 cols = Columns(p, rec);
    if (cols <= 1) continue;
    const Need n{static_cast<u64>(LE_Get32(p.data() + rec + 8)) + 4, cols - 1u};
    if (n.first + 4ull * n.entries > p.size()) return false;
    needs.push_back(n);
    lo = std::min<u64>(lo, n.first);
    hi = std::max<u64>(hi, n.first + 4ull * n.entries);
  }
  if (needs.empty()) return true;
  // Four spare entries let the last offsets look at run[o - lo + 4] without leaving the vector.
  std::vector<u32> run(hi - lo + 4, 0);
  // Runs backwards because each entry builds on the one 4 bytes later. Three good entries from lo
  // give 3 at lo, 2 at lo + 4 and 1 at lo + 8. If the middle one is bad it stays 0, lo gets 1, and
  // a record needing 3 is refused.
  for (u64 o = hi; o-- > lo;) {
    u32 ing = 0;
    if (Get32(p, o, &ing) && static_cast<u64>(ing) + kIngBytes <= p.size()) run[o - lo] = 1 + run[o - lo + 4];
  }
  for (const Need& n : needs) {
    if (run[n.first - lo] < n.entries) return false;
  }
  return true;
}

int GetRecipeNamePath(u32 recipe, char* name, const char** path, int mode) {
  // Holds the path handed out, which is valid until the next call that asks for a path.
  static std::string s_path;
  const auto p = Payload();
  const i64 rec = RecordIn(p, recipe);
  if (rec < 0) {
    if (name) name[0] = 0;
    return 0;
  }
  if (path) {
    s_path = TextAt(p, LE_Get32(p.data() + rec + 32), 511);
    *path = s_path.c_str();
  }
  if (!name) return 1;
  // Mode 1 gives the recipe's own name from the table, other modes the row now selected in its
  // register, "None" for an empty text or a 0. The name buffer must hold 33 bytes.
  if (mode == 1) {
    std::snprintf(name, 33, "%s", TextAt(p, LE_Get32(p.data() + rec + 24), 32).c_str());
    return 1;
  }
  const u32 reg = LE_Get32(p.data() + rec + 16);
  if (!Usable(reg)) {
    name[0] = 0;
    return 0;
  }
  if (p[rec] != 0) {
    const std::string t = RegText(reg, 32);
    std::snprintf(name, 33, "%s", t.empty() ? "None" : t.c_str());
  } else {
    u8 w[2] = {};
    PlcReg_Get(w, reg, 16);
    const u16 v = LE_Get16(w);
    if (v == 0) std::snprintf(name, 33, "None");
    else std::snprintf(name, 33, "%d", v);
  }
  return 1;
}

u16 RecipeUpdateIngCount(u32 recipe) {
  const auto p = Payload();
  const i64 rec = RecordIn(p, recipe);
  if (rec < 0) return 0;
  const u16 cols = Columns(p, rec);
  return cols ? static_cast<u16>(cols - 1) : 0;
}

int RsLoadEngUnitString(const RsColumn& req, char* out, u32 cap) {
  Col c;
  if (!ColumnOf(req.recipe, req.column, &c) || !(c.flags & 0x40) || cap == 0) return 0;
  std::snprintf(out, cap, "%s", TextAt(Payload(), c.unit, 64).c_str());
  return 1;
}

// ---------------------------------------------------------------- fields

namespace {

// The field kind of a column: numeric formats 0..3 as they are, 4 and 5 reals, 6 IP,
// 15 double real (7..14 shown as they are); text 6, time 11, enumerated 7.
u8 FieldKind(const Col& c) {
  switch (Kind(c)) {
    case 1: return FK_TEXT;
    case 2: return FK_SECTIME;
    case 3: return FK_ENUM;
    default: return c.fmt == 6 ? static_cast<u8>(FK_IP) : c.fmt;
  }
}

// A value of the column as file text: "" when its format has none.
std::string FormatValue(const Col& c, u64 v) {
  char t[128] = {};
  const u32 bits = RegBits(c);
  // A shift by 64 is undefined, so a value of the full width is left as it is.
  if (bits < 64) v &= (1ull << bits) - 1;
  const int dig = std::min(c.digits, c.width);
  if (Kind(c) == 2 || Kind(c) == 3) {
    std::snprintf(t, sizeof t, "%llu", static_cast<unsigned long long>(v));
    return t;
  }
  switch (c.fmt) {
    case 0: {
      // Leading zeros are left out, but the last digit is always written: 5 gives "101" and 0
      // gives "0".
      std::string b;
      for (int k = static_cast<int>(bits) - 1; k >= 0; --k)
        if (!b.empty() || ((v >> k) & 1) || k == 0) b += ((v >> k) & 1) ? '1' : '0';
      return b;
    }
    case 2: {
      i64 s = static_cast<i64>(v);
      // Moves the register's sign bit to the top and back down, filling with its copies: 0xFFFE of
      // 16 bits becomes -2.
      if (bits < 64) s = static_cast<i64>(v << (64 - bits)) >> (64 - bits);
      std::snprintf(t, sizeof t, "%lld", static_cast<long long>(s));
      break;
    }
    case 3: std::snprintf(t, sizeof t, "%llX", static_cast<unsigned long long>(v)); break;
    case 4:
    case 5: {
      const u32 b = static_cast<u32>(v);
      float f;
      std::memcpy(&f, &b, 4);
      std::snprintf(t, sizeof t, c.fmt == 4 ? "%.*f" : "%.*e", dig, static_cast<double>(f));
      break;
    }
    case 6:
      std::snprintf(t, sizeof t, "%u.%u.%u.%u", static_cast<unsigned>((v >> 24) & 255),
                    static_cast<unsigned>((v >> 16) & 255), static_cast<unsigned>((v >> 8) & 255),
                    static_cast<unsigned>(v & 255));
      break;
    case 15: {
      double d;
      std::memcpy(&d, &v, 8);
      std::snprintf(t, sizeof t, "%.*f", dig, d);
      break;
    }
    default: std::snprintf(t, sizeof t, "%llu", static_cast<unsigned long long>(v)); break;
  }
  return t;
}

}  // namespace

int RsLoadFCB(FCB* f, const RsColumn& req, u8* text, u32 cap) {
  Col c;
  if (!f || !text || cap < 2 || !ColumnOf(req.recipe, req.column, &c) || !Usable(c.reg)) return 0;
  // A width of 255 on entry is the caller's wish for one more than the column's width in a text
  // field. It has to be read before the block is cleared.
  const bool preset255 = f->width == 255;
  *f = FCB{};
  f->kind = FieldKind(c);
  f->width = c.width;
  f->format = std::min(c.digits, c.width);
  // The first limit is the low one, the second the high one; two zero limits
  // leave the value unchecked.
  const bool limits = c.lim1 || c.lim2;
  f->minimum = static_cast<i32>(c.lim1);
  f->maximum = static_cast<i32>(c.lim2);
  if (!limits) {
    // Unsigned kinds get 0 and -1, whose bits are the largest 32-bit number. Real kinds keep the
    // bits of a float in these integer fields, hence the copies below.
    f->minimum = f->kind == FK_SDEC ? INT32_MIN : 0;
    f->maximum = f->kind == FK_SDEC ? INT32_MAX : -1;
    if (f->kind == FK_FLOAT || f->kind == FK_FLOATEXP) {
      const float lo = -FLT_MAX, hi = FLT_MAX;
      std::memcpy(&f->minimum, &lo, 4);
      std::memcpy(&f->maximum, &hi, 4);
    }
  }
  f->word4 = (c.flags & 0x10) ? 128 : 0;
  f->text = text;
  f->textCap = static_cast<u8>(std::min<u32>(cap, 255));
  f->keyState[1] = 255;
  switch (f->kind) {
    case FK_TEXT:
      if (preset255) f->width = static_cast<u8>(std::min<u32>(c.width + 1u, 255));
      break;
    case FK_FLOAT:
    case FK_FLOATEXP:
    case FK_LREAL:
      // The digits before the point: a width of 8 with 3 decimals leaves 5.
      f->width = static_cast<u8>(c.width - f->format);
      f->lmin = c.d1;
      f->lmax = c.d2;
      if (c.d1 == 0 && c.d2 == 0) {
        f->lmin = -DBL_MAX;
        f->lmax = DBL_MAX;
      }
      break;
    case FK_SECTIME:
      // A time column's format byte is the timer's layout and resolution; without
      // limits it shows up to 99 hours.
      f->format = c.fmt;
      // 99 hours, 59 minutes and 59 seconds: 356400 + 3540 + 59 seconds.
      if (!limits) f->maximum = 359999;
      break;
    case FK_ENUM: {
      f->word3 = c.lim2;
      f->wide = PGM_UnicodePresent ? 1 : 0;
      const u32 blk = Blk_Len(text_table_bl);
      const u32 room = std::min<u32>(blk, TEXT_TABLE_BL_SIZE - BLK_HDR);
      // An offset outside the loaded text table sets neither table nor length. The maximum is
      // replaced below because lim2, stored there earlier, is that offset.
      if (pPGM_TextTables && c.lim2 < room) {
        f->table = pPGM_TextTables + c.lim2;
        f->tableLen = room - c.lim2;
      }
      f->maximum = static_cast<i32>(0x7FFFFFFF);
      break;
    }
    default: break;
  }
  u64 v = 0;
  // A value given by the caller comes before the register. A text field reads neither, as its
  // characters are already in `text`.
  if (req.value) v = *req.value;
  else if (f->kind != FK_TEXT && !RegRead(c, &v)) return 0;
  f->curValue = static_cast<u32>(v);
  std::memcpy(&f->lCur, &v, 8);
  f->length = static_cast<u8>(strnlen(reinterpret_cast<const char*>(text), cap - 1));
  return 1;
}

int RsCallFLDUpdate(FCB* f, u64 value, const RsColumn& req, int edit) {
  Col c;
  if (!f || !f->text || !ColumnOf(req.recipe, req.column, &c)) return 0;
  const u32 lo = static_cast<u32>(value), hi = static_cast<u32>(value >> 32);
  switch (f->kind) {
    case FK_TEXT:
      // The text routines are lent one more than the field's width for the call. It is taken back
      // at once, or the field would grow with each update.
      ++f->width;
      FLD_LitUpdate(f, edit);
      --f->width;
      break;
    case FK_FLOAT:
    case FK_FLOATEXP: FLD_FloatUpdate(f, lo, edit); break;
    case FK_LREAL: FLD_LrealUpdate(f, lo, hi, edit); break;
    case FK_ENUM: FLD_EnumUpdate(f, lo, edit); break;
    case FK_IP: FLD_IPUpdate(f, lo, edit); break;
    case FK_SECTIME: FLD_SecTimeUpdate(f, lo, edit); break;
    default:
      if (f->kind > FK_HEX) {
        // Formats 7..14 are shown as they are: the plain decimal.
        const u8 k = f->kind;
        f->kind = FK_UDEC_NOCHECK;
        FLD_NumUpdate(f, lo, edit);
        f->kind = k;
      } else {
        FLD_NumUpdate(f, lo, edit);
      }
      break;
  }
  // The stars replace the displayed text; while the field is being edited the characters stay, as
  // `text` is what the editor works on.
  if (!edit && f->word4 == 128) {
    // A hidden column shows stars for its characters.
    for (u8* p = f->text; *p; ++p) *p = '*';
  }
  return 1;
}

int RsCallFLDEdit(FCB* f, u64* value, const RsColumn& req, u8 key) {
  Col c;
  if (!f || !f->text || !value || !ColumnOf(req.recipe, req.column, &c)) return 0;
  if (f->kind == FK_TEXT) {
    // A comma would split the field in the file: only with shift held.
    if (key == ',' && ASCKPD_SftDetect() == 0) return FED_FULL;
    ++f->width;
    const u32 r = FLD_LitEdit(f, key);
    --f->width;
    return static_cast<int>(r);
  }
  if (f->kind == FK_LREAL) {
    double d;
    std::memcpy(&d, value, 8);
    const u32 r = FLD_LrealEdit(f, &d, key);
    std::memcpy(value, &d, 8);
    return static_cast<int>(r);
  }
  // Kinds other than text and double real are edited as 32 bits, and the result goes back with its
  // upper half zero.
  u32 v = static_cast<u32>(*value);
  u32 r;
  switch (f->kind) {
    case FK_FLOAT:
    case FK_FLOATEXP: r = FLD_FloatEdit(f, &v, key); break;
    case FK_ENUM: r = FLD_EnumEdit(f, &v, key); break;
    case FK_IP: r = FLD_IPEdit(f, &v, key); break;
    case FK_SECTIME: r = FLD_SecTimeEdit(f, &v, key); break;
    default: {
      const u8 k = f->kind;
      // Formats above hexadecimal are edited as plain decimals, and the kind is put back
      // afterwards, as RsCallFLDUpdate does.
      if (k > FK_HEX) f->kind = FK_UDEC_NOCHECK;
      r = FLD_NumEdit(f, &v, key);
      f->kind = k;
      break;
    }
  }
  *value = v;
  return static_cast<int>(r);
}

int RsLoadIngValue(const RsColumn& req) {
  Col c;
  if (!req.text || !ColumnOf(req.recipe, req.column, &c) || !Usable(c.reg)) return 0;
  // The flags are delivered before the test for a destination, so a caller that wants nothing else
  // still gets them along with the result 0.
  if (req.flags) *req.flags = c.flags;
  if (!req.toRegister && !req.value) return 0;
  if (Kind(c) == 1) {
    // Text: at most 33 characters, and only when the register holds them.
    std::string t(req.text, strnlen(req.text, 33));
    if (!req.toRegister) return 1;
    return RegTextPut(c.reg, t) ? 1 : 0;
  }
  const char* keep = Keep(c);
  std::string t;
  // Drops what the column's format cannot hold, so "12 kg" in a decimal column is read as 12. The
  // filtered text goes back to the caller, whose buffer must hold 33 bytes.
  for (const char* p = req.text; *p && t.size() < 32; ++p)
    if (std::strchr(keep, *p)) t += *p;
  std::snprintf(req.text, 33, "%s", t.c_str());
  if (t.empty()) return 0;
  u64 v = 0;
  char* end = nullptr;
  errno = 0;
  if (Kind(c) == 2 || Kind(c) == 3) {
    // A time may carry a fraction, which is rounded to the nearest whole: 12.6 gives 13.
    const double d = std::strtod(t.c_str(), &end);
    if (*end || !std::isfinite(d) || d < 0 || d > 1.8e19) return 0;
    v = static_cast<u64>(std::llround(d));
  } else {
    switch (c.fmt) {
      case 0:
        for (char ch : t) v = (v << 1) | static_cast<u64>(ch - '0');
        break;
      case 2: v = static_cast<u64>(std::strtoll(t.c_str(), &end, 10)); break;
      case 3: v = std::strtoull(t.c_str(), &end, 16); break;
      case 4:
      case 5: {
        const float f = std::strtof(t.c_str(), &end);
        u32 bits;
        std::memcpy(&bits, &f, 4);
        v = bits;
        break;
      }
      case 6: {
        unsigned a[4] = {};
        int used = 0;
        // The count from %n must reach the end of the text, so a fifth number or trailing
        // characters are refused.
        if (std::sscanf(t.c_str(), "%3u.%3u.%3u.%3u%n", &a[0], &a[1], &a[2], &a[3], &used) != 4 ||
            static_cast<size_t>(used) != t.size())
          return 0;
        for (unsigned x : a)
          if (x > 255) return 0;
        v = (a[0] << 24) | (a[1] << 16) | (a[2] << 8) | a[3];
        break;
      }
      case 15: {
        const double d = std::strtod(t.c_str(), &end);
        std::memcpy(&v, &d, 8);
        break;
      }
      default: v = std::strtoull(t.c_str(), &end, 10); break;
    }
    // The filter passes characters one by one, so "1-2" gets this far in a signed column; the
    // conversion stops at the "-" and the field is refused. Binary and IP values leave `end` null.
    if (end && *end) return 0;
  }
  if (!req.toRegister) {
    *req.value = v;
    return 1;
  }
  return RegWrite(c, v) ? 1 : 0;
}

int RsSaveOneIngValue(const RsColumn& req) {
  Col c;
  if (!req.text || !ColumnOf(req.recipe, req.column, &c) || !Usable(c.reg)) return 0;
  std::string out;
  if (Kind(c) == 1) {
    // With a value given, req.text is the input as well as the output. Up to 513 characters are
    // taken so that a text over the limit is noticed below and not cut. The caller's buffer must
    // hold 513 bytes.
    out = req.value ? std::string(req.text, strnlen(req.text, 513)) : RegText(c.reg, 512);
    std::replace(out.begin(), out.end(), ',', ' ');
  } else {
    u64 v = 0;
    if (req.value) v = *req.value;
    else if (!RegRead(c, &v)) return 0;
    out = FormatValue(c, v);
  }
  // A line break would start a row of its own.
  std::replace(out.begin(), out.end(), '\n', ' ');
  std::replace(out.begin(), out.end(), '\r', ' ');
  // The same limit as in ReadFeed, which refuses a longer field when the row is read back.
  if (out.size() > 512) return 0;
  std::memcpy(req.text, out.c_str(), out.size() + 1);
  return 1;
}

// ---------------------------------------------------------------- the step machines

i16 RsReadFileCmd(u32 recipe, const char* path, u16 mode, RsSelector* sel, RsWindow* window) {
  // Does one step for each call and returns -2 while there is more to do. The arguments are taken
  // in state 0; later calls go by what was stored then.
  auto& m = g_rd;
  switch (m.state) {
    case 0: {
      if (mode < 1 || mode > 4 || !path) return 86;
      m = {};
      m.recipe = recipe;
      m.mode = mode;
      m.window = window;
      if (window) window->read = 0;
      m.sel = mode >= 3 ? SelectorFromRegister(recipe) : (sel ? *sel : RsSelector{});
      m.selOut = sel;
      const i16 st = CF_Open(&RecipeFile, path, CF_MODE_READ);
      if (st != CF_OK) {
        m.state = 0;
        return st;
      }
      m.state = 2;
      return -2;
    }
    case 2: {
      u32 got = 0;
      const i16 st = CF_Read(&RecipeFile, CfRsBuffer, sizeof CfRsBuffer, &got);
      if (st != CF_OK && st != CF_EOF) {
        m.status = st;
        m.state = 3;
        return -2;
      }
      int r = got ? ReadFeed(CfRsBuffer, got) : 2;
      // A read shorter than the buffer counts as the end of the file too. A file that ends exactly
      // on a buffer's edge is finished by the next, empty read.
      if (r == 2 && (st == CF_EOF || got < sizeof CfRsBuffer)) r = ReadEnd();
      if (r == 2) return -2;
      m.status = ReadStatus(r);
      m.state = 3;
      return -2;
    }
    // Errors come here as well as results, so the file is closed on either path before the status
    // is returned.
    case 3:
      CloseIfOpen(&RecipeFile);
      ReadDone(m.status);
      m.state = 0;
      return m.status;
    default: m.state = 0; return -2;
  }
}

i16 RsWriteFileCmd(u32 recipe, const char* path, u16 mode, const RsSelector* sel, const char* row,
                   const RsWindow* columns) {
  // Steps like RsReadFileCmd, but `path` is used again in states 2 and 5, so each call of one save
  // must pass the same one.
  auto& m = g_wr;
  switch (m.state) {
    case 0: {
      if (mode < 5 || mode > 7 || !path) return 86;
      if (!NameFits(mode, row, columns)) return 10;
      m.state = 0;
      WriterStart(recipe, mode, sel, row, columns);
      const i16 st = CF_Open(&RecipeFile, path, CF_MODE_READ);
      if (st != CF_OK) return st;
      m.state = 2;
      return -2;
    }
    case 2: {
      const size_t n = strnlen(path, 512);
      if (n > 511 || n < 3) {
        m.error = -5;
        m.state = 5;
        return -2;
      }
      // Only one save runs at a time, so a temporary file found here is what an
      // interrupted save left behind: it is removed, and the first name that is
      // free then is used. Left in place, nine of them would refuse every save.
      std::memcpy(TempFileName, path, n + 1);
      // The last three characters of the path give way to "t1p" up to "t9p": "/r.csv" is rewritten
      // through "/r.t1p".
      TempFileName[n - 3] = 't';
      TempFileName[n - 1] = 'p';
      int use = 0;
      for (int k = 1; k <= 9; ++k) {
        TempFileName[n - 2] = static_cast<char>('0' + k);
        FX_FILE probe{-1, 0, 0, 0, 0};
        bool free = true;
        if (CF_Open(&probe, TempFileName, CF_MODE_READ) == CF_OK) {
          CF_Close(&probe);
          free = CF_DeleteFile(-1, TempFileName) == CF_OK;
        }
        if (free && !use) use = k;
      }
      m.attempt = use;
      if (!use) {
        m.error = -5;
        m.state = 5;
        return -2;
      }
      TempFileName[n - 2] = static_cast<char>('0' + use);
      const i16 st = CF_Open(&TempFile, TempFileName, CF_MODE_CREATE);
      if (st != CF_OK) {
        m.error = st;
        m.state = 5;
        return -2;
      }
      m.state = 3;
      return -2;
    }
    case 3: {
      u32 got = 0;
      const i16 st = CF_Read(&RecipeFile, CfRsBuffer, sizeof CfRsBuffer, &got);
      if (st != CF_OK && st != CF_EOF) {
        m.error = st;
        m.state = 5;
        return -2;
      }
      int r = got ? WriteFeed(CfRsBuffer, got) : 2;
      // Tested before r, since WriteFeed answers 2 both for a card error and when it wants more
      // data.
      if (m.error) {
        m.state = 5;
        return -2;
      }
      if (r == 2 && (st == CF_EOF || got < sizeof CfRsBuffer)) r = WriteEnd();
      if (r != 2) {
        // The last part of the output is still in the buffer; if writing it fails, the error is
        // set and state 5 drops the temporary file.
        if (r == 0) Flush();
        else m.error = ReadStatus(r);
        m.state = 5;
      }
      return -2;
    }
    case 5: {
      CloseIfOpen(&RecipeFile);
      if (TempFile.open) {
        // A failing close counts as a failed save. The recipe file is replaced after both files
        // are closed and no error is known; on any other path the temporary file is deleted and
        // the old recipe stays.
        const i16 st = CF_Close(&TempFile);
        if (st != CF_OK && !m.error) m.error = st;
        if (m.error) CF_DeleteFile(-1, TempFileName);
        else {
          const i16 rn = ReplaceFile(TempFileName, path);
          if (rn != CF_OK) {
            m.error = rn;
            CF_DeleteFile(-1, TempFileName);
          }
        }
      }
      m.state = 0;
      return m.error;
    }
    default: m.state = 0; return -2;
  }
}

// ---------------------------------------------------------------- the blocks

i16 RecipeBlock(RecipeRequest* req) {
  if (!req || req->command < 1 || req->command > 7) return 86;
  const char* path = nullptr;
  if (!GetRecipeNamePath(req->recipe, nullptr, &path, 1)) return 86;
  FullPathRecipe = path;
  i16 st;
  do {
    st = req->command <= 4
             ? RsReadFileCmd(req->recipe, FullPathRecipe, req->command, &req->selector, &req->window)
             : RsWriteFileCmd(req->recipe, FullPathRecipe, req->command, &req->selector, req->row, &req->window);
  } while (st == -2);
  // Success is reported as 1, so a status 1 from the machines is turned into 13 to keep the two
  // apart.
  if (st == 0) return 1;
  if (st == 1) return 13;
  return st;
}

i16 RecipeBlockPosted(const u8* slot) {
  const u32 handle = slot ? LE_Get32(slot) : 0;
  if (handle < 1 || handle > 3) return 86;
  // A handle under which nothing is posted gives a null request, which RecipeBlock answers with
  // 86.
  return RecipeBlock(g_posted[handle]);
}

i16 RecipeGraphicsBlock(RecipeRequest* req, int poll) {
  static bool posted = false;
  if (!poll) {
    const i16 st = Post(1, req);
    posted = st == -2;
    return st;
  }
  // A finished status is handed out once; polling after that, or after a refused post, gives -4.
  if (!posted) return -4;
  const i16 st = Poll();
  if (st != -2) posted = false;
  return st;
}

u8 RecipeLadderBlock(LadderVm& vm, u8 top) {
  LadderOperands o{};
  o.op = vm.Fetch();
  o.flags = vm.Fetch();
  o.recipe = vm.Fetch();
  o.selector = vm.RawReference();
  const u32 status = vm.WordOperand(1);
  if (vm.bad) return 0;
  // The status register tells one ladder block from another. Adding 1 keeps the identity from
  // being null for register 0.
  const void* me = reinterpret_cast<const void*>(static_cast<uintptr_t>(status + 1));
  const i16 now = static_cast<i16>(ladder::RegW(status));
  const i16 st = UserStep(g_ladder, 2, me, top != 0, now, BuildLadder, &o);
  ladder::RegWPut(status, static_cast<u16>(st));
  return top && st == 1 ? 1 : 0;
}

u8 T5RecipeLadderBlock(const T5RecipeParams& p, bool enable) {
  if (!p.status) return 0;
  const i16 st = UserStep(g_iec, 3, p.identity ? p.identity : p.status, enable, *p.status, BuildIec, &p);
  *p.status = st;
  return enable && st == 1 ? 1 : 0;
}

i16 RsParseFile(u32 recipe, u16 mode, RsSelector& sel, std::span<const u8> file, RsWindow* window) {
  // Runs the card reader's parser over a file in memory and clears its state afterwards, so it
  // must not be called between two steps of RsReadFileCmd. In modes 3 and 4 the row comes from
  // `sel`, not from the selector register.
  auto& m = g_rd;
  m = {};
  m.recipe = recipe;
  m.mode = mode;
  m.window = window;
  m.sel = sel;
  m.selOut = &sel;
  if (window) window->read = 0;
  int r = 2;
  for (size_t at = 0; at < file.size() && r == 2; at += 512) {
    const u32 n = static_cast<u32>(std::min<size_t>(512, file.size() - at));
    r = ReadFeed(reinterpret_cast<const char*>(file.data() + at), n);
  }
  if (r == 2) r = ReadEnd();
  const i16 st = ReadStatus(r);
  ReadDone(st);
  m = {};
  return st;
}

i16 RsRewriteFile(u32 recipe, u16 mode, const RsSelector& sel, const char* row, std::span<const u8> file,
                  std::string* out, const RsWindow* columns) {
  auto& m = g_wr;
  if (!NameFits(mode, row, columns)) return 10;
  WriterStart(recipe, mode, &sel, row, columns);
  // Sends the output to `out`, which is appended to and not cleared first. It must be set back to
  // null below, or the next save to the card would write there.
  g_sink = out;
  int r = 2;
  for (size_t at = 0; at < file.size() && r == 2 && !m.error; at += 512) {
    const u32 n = static_cast<u32>(std::min<size_t>(512, file.size() - at));
    r = WriteFeed(reinterpret_cast<const char*>(file.data() + at), n);
  }
  if (r == 2) r = WriteEnd();
  if (r == 0) Flush();
  g_sink = nullptr;
  m.state = 0;
  return r == 0 ? 0 : ReadStatus(r);
}

// Forgets requests and half-done files alike. A temporary file of a broken-off save stays on the
// card until the next save of the same path removes it.
void Recipe_Reset() {
  g_ladder = User{};
  g_iec = User{};
  g_rd.state = 0;
  g_wr.state = 0;
  CloseIfOpen(&RecipeFile);
  CloseIfOpen(&TempFile);
  for (auto& r : g_posted) r = nullptr;
}
