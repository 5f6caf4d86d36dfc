// Text console: a character terminal drawn with the system font. On the host
// every TTY_Puts is also appended to <root>/sim/console.log, one line each.
#include "graphics/tty.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "core/savewatch.h"
#include "platform/rootpath.h"

namespace {

// Keeps an 80 by 30 grid of characters and attribute bytes in one global state and paints each
// write to a drawing context at once. Output calls hide the caret, pass every code through one
// routine that stores, draws and advances, then show the caret again. A periodic service call
// flips a phase that blinks the caret and marked cells. TTY_Allocate must come first, since it
// supplies the context and cell size; before that nothing is drawn, though strings still reach the
// host's log.
constexpr i32 kCols = 80;
constexpr i32 kRows = 30;

// The two arrays are parallel and row-major: row 2, column 5 is index 165 in both. The position is
// zero-based and kept inside the grid by everything that moves it, so cell accesses at the caret
// do no range check.
struct TTY_Console {
  GDI_DC* dc;
  i16 row, col;
  char chars[kCols * kRows];
  i16 cols, rows;
  u8 attrs[kCols * kRows];
  // Bits 1, 2 and 4 choose the colours, 0x10 advances after a character, and 0x20 allows wrapping
  // and scrolling.
  u16 mode;
  u16 cellW, cellH;
  u16 fill, text;
  u16 caretOn;
  u16 caretStyle;
  u16 phase;
  // Record which strip outside the caret's cell has to be erased when the caret leaves, since
  // repainting the cell does not reach it.
  u16 underExt, sideExt;
};
TTY_Console g_tty;

bool Ready() { return g_tty.dc != nullptr; }

// Borrows the context's colours and alignment and puts them back, so other drawing is not
// disturbed. Codes below 4 end a line in the text routines, so they are stored but draw nothing.
void DrawCell(i32 row, i32 col, char ch, u16 fill, u16 text) {
  GDI_DC* dc = g_tty.dc;
  const i16 savedFill = dc->fillColor;
  const u16 savedText = dc->textColor;
  const i16 savedAlign = dc->textAlign;
  dc->fillColor = static_cast<i16>(fill);
  dc->textColor = text;
  dc->textAlign = 0;
  const char s[2] = {ch, 0};
  if (static_cast<u8>(ch) >= 4) GDI_ByteTextOut(dc, static_cast<i16>(col * g_tty.cellW), static_cast<i16>(row * g_tty.cellH), s);
  dc->fillColor = savedFill;
  dc->textColor = savedText;
  dc->textAlign = savedAlign;
}

void HLine(i32 x1, i32 x2, i32 y, u16 colour) { GDI_ScanLine(g_tty.dc, static_cast<i16>(y), static_cast<i16>(x1), static_cast<i16>(x2), static_cast<i16>(colour)); }

void DrawCaret() {
  const i32 x = g_tty.col * g_tty.cellW, y = g_tty.row * g_tty.cellH;
  // The low four bits give the shape; 16 only asks for blinking. Shape 1 draws on the first pixel
  // row below the cell, shape 2 inside its left edge, and shape 4 swaps fill and text.
  switch (g_tty.caretStyle & 15) {
    case 1: HLine(x + 1, x + g_tty.cellW - 1, y + g_tty.cellH, g_tty.text); break;
    case 2: ScanVLine(g_tty.dc, static_cast<i16>(x), static_cast<i16>(y), static_cast<i16>(y + g_tty.cellH - 1), static_cast<i16>(g_tty.text)); break;
    case 4: {
      DrawCell(g_tty.row, g_tty.col, g_tty.chars[g_tty.row * kCols + g_tty.col], g_tty.text, g_tty.fill);
      if (g_tty.underExt) HLine(x, x + g_tty.cellW - 1, y + g_tty.cellH, g_tty.text);
      if (g_tty.sideExt) ScanVLine(g_tty.dc, static_cast<i16>(x + g_tty.cellW), static_cast<i16>(y), static_cast<i16>(y + g_tty.cellH - 1), static_cast<i16>(g_tty.text));
      break;
    }
    default: break;
  }
}

// The cell is repainted in the colours it was written with, so that moving
// the caret after a mode change does not recolour the cell it leaves.
void CellColours(u8 attr, u16* fill, u16* text) {
  *fill = g_tty.fill;
  *text = g_tty.text;
  // Bit 1 beats bit 2, which beats bit 4: attribute 6 gives fill 0 with text 0xFFDF. With none
  // set, the current colours stay.
  if (attr & 1 || (!(attr & 2) && attr & 4)) {
    *fill = 0xFFDF;
    *text = 0x0000;
  } else if (attr & 2) {
    *fill = 0x0000;
    *text = 0xFFDF;
  }
}

void RestoreCaretCell() {
  const i32 x = g_tty.col * g_tty.cellW, y = g_tty.row * g_tty.cellH;
  u16 fill, text;
  CellColours(g_tty.attrs[g_tty.row * kCols + g_tty.col], &fill, &text);
  DrawCell(g_tty.row, g_tty.col, g_tty.chars[g_tty.row * kCols + g_tty.col], fill, text);
  if (g_tty.underExt || (g_tty.caretStyle & 15) == 1) HLine(x, x + g_tty.cellW - 1, y + g_tty.cellH, g_tty.fill);
  if (g_tty.sideExt) ScanVLine(g_tty.dc, static_cast<i16>(x + g_tty.cellW), static_cast<i16>(y), static_cast<i16>(y + g_tty.cellH - 1), static_cast<i16>(g_tty.fill));
}

// 1 shows, 0 hides, and any other value is a blink tick. A tick leaves caretOn alone, so blinking
// continues on the next one.
void UpdateCaret(i32 on) {
  if (!Ready()) return;
  if (on == 1) {
    g_tty.caretOn = 1;
    DrawCaret();
  } else if (on == 0) {
    g_tty.caretOn = 0;
    RestoreCaretCell();
  } else if (g_tty.caretOn && (g_tty.caretStyle & 16)) {
    if (g_tty.phase == 1)
      DrawCaret();
    else
      RestoreCaretCell();
  }
}

// On the last row without 0x20 the row stays put, and later text overwrites that line.
void NewLine() {
  g_tty.col = 0;
  if (g_tty.row < kRows - 1) {
    ++g_tty.row;
  } else if (g_tty.mode & 0x20) {
    TTY_Scroll(1);
  }
}

void PutVisible(char ch) {
  const i32 at = g_tty.row * kCols + g_tty.col;
  g_tty.chars[at] = ch;
  // Only the colour bits are kept, so that TTY_Service can look for exactly 4.
  g_tty.attrs[at] = static_cast<u8>(g_tty.mode & 7);
  DrawCell(g_tty.row, g_tty.col, ch, g_tty.fill, g_tty.text);
  if (g_tty.mode & 0x10) {
    if (g_tty.col < kCols - 1)
      ++g_tty.col;
    else if (g_tty.mode & 0x20)
      NewLine();
  }
}

void PutRaw(i32 code) {
  switch (code) {
    // From column 5 this writes three spaces and stops at 8; from column 8 it writes eight, as the
    // test follows the first write.
    case 9:
      // Without advancing (or at the last column without wrap) one space only.
      do PutVisible(' ');
      while ((g_tty.mode & 0x10) && g_tty.col % 8 != 0 && !(g_tty.col == kCols - 1 && !(g_tty.mode & 0x20)));
      break;
    case 13: NewLine(); break;
    case 8:
      if (g_tty.col == 0) break;
      // After the decrement the column is at most 78, so PutVisible steps on by one and the second
      // decrement undoes it.
      if (g_tty.mode & 0x10) {
        --g_tty.col;
        PutVisible(' ');
        --g_tty.col;
      } else {
        PutVisible(' ');
      }
      break;
    default: PutVisible(static_cast<char>(code)); break;
  }
}

void ConsoleCopy(const char* text) {
#ifdef CONTROLLER_HOST
  // The simulated console is a file on the host's disk; a pass may print many lines.
  const SaveUnderWay storage{SaveUnderWay::OneOfMany{}};
  const int fd = ::open(Root_Path("/sim/console.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  // Text and newline go out in one write, so they reach the file together.
  const std::string line = std::string(text) + "\n";
  const ssize_t n = ::write(fd, line.data(), line.size());
  (void)n;
  ::close(fd);
#else
  (void)text;
#endif
}

}  // namespace

void TTY_Allocate(GDI_DC* dc) {
  if (!dc) return;
  g_tty.dc = dc;
  // These sizes stand if the font cannot be selected, because GDI_SelectFont writes them only on
  // success.
  i32 w = 13, h = 25;
  GDI_SelectFont(dc, 32, &w, &h);
  g_tty.cellW = static_cast<u16>(w);
  g_tty.cellH = static_cast<u16>(h);
  g_tty.cols = kCols;
  g_tty.rows = kRows;
  const GDI_Rect all = {0, 0, 32767, 32767};
  GDI_SetClipRect(dc, &all, nullptr);
  GDI_SetPen(dc, 0, 1, 0);
  GDI_SetTextAlign(dc, 0);
  g_tty.mode = 0;
  TTY_SetMode(0x37, 0x31);
  g_tty.caretStyle = 0;
  g_tty.underExt = g_tty.sideExt = 0;
  g_tty.caretOn = 0;
  // Comes last: it paints with the fill TTY_SetMode chose.
  TTY_ClrScreen();
}

u16 TTY_SetMode(u16 mask, u16 value) {
  const u16 prev = g_tty.mode;
  // Only bits in the mask change: from 0x31, mask 7 with value 2 gives 0x32. The old mode is
  // returned so that a caller can restore it.
  g_tty.mode = static_cast<u16>((value & mask) | (prev & ~mask));
  if (g_tty.mode & 1) {
    g_tty.fill = 0xFFDF;
    g_tty.text = 0x0000;
  } else if (g_tty.mode & 2) {
    g_tty.fill = 0x0000;
    g_tty.text = 0xFFDF;
  } else if (g_tty.mode & 4) {
    g_tty.fill = 0xFFDF;
    g_tty.text = 0x0000;
  }
  if (Ready()) {
    g_tty.dc->fillColor = static_cast<i16>(g_tty.fill);
    g_tty.dc->textColor = g_tty.text;
  }
  return prev;
}

u16 TTY_GetMode() { return g_tty.mode; }

void TTY_ClrScreen() {
  if (!Ready()) return;
  GDI_DC* dc = g_tty.dc;
  dc->fillColor = static_cast<i16>(g_tty.fill);
  GDI_Rectangle(dc, dc->extent.left, dc->extent.top, static_cast<i16>(dc->extent.right + 1), static_cast<i16>(dc->extent.bottom + 1));
  g_tty.row = g_tty.col = 0;
  std::memset(g_tty.chars, ' ', sizeof g_tty.chars);
  std::memset(g_tty.attrs, static_cast<u8>(g_tty.mode), sizeof g_tty.attrs);
}

void TTY_Scroll(i32 up) {
  if (!Ready()) return;
  GDI_DC* dc = g_tty.dc;
  const i16 width = static_cast<i16>(kCols * g_tty.cellW), ch = static_cast<i16>(g_tty.cellH);
  if (up) {
    GDI_BitBlt(dc, 0, 0, width, static_cast<i16>(ch * (kRows - 1)), dc, 0, ch);
    std::memmove(g_tty.chars, g_tty.chars + kCols, kCols * (kRows - 1));
    std::memmove(g_tty.attrs, g_tty.attrs + kCols, kCols * (kRows - 1));
    std::memset(g_tty.chars + kCols * (kRows - 1), ' ', kCols);
    // 0x20 holds no colour bit, so these cells later repaint in the current colours.
    std::memset(g_tty.attrs + kCols * (kRows - 1), 0x20, kCols);
    for (i32 y = ch * (kRows - 1); y < ch * kRows; ++y) HLine(0, width - 1, y, g_tty.fill);
  } else {
    // The driver copies overlapping blocks bottom row first.
    GDI_BitBlt(dc, 0, ch, width, static_cast<i16>(ch * (kRows - 1)), dc, 0, 0);
    std::memmove(g_tty.chars + kCols, g_tty.chars, kCols * (kRows - 1));
    std::memmove(g_tty.attrs + kCols, g_tty.attrs, kCols * (kRows - 1));
    std::memset(g_tty.chars, ' ', kCols);
    std::memset(g_tty.attrs, 0x20, kCols);
    for (i32 y = 0; y < ch; ++y) HLine(0, width - 1, y, g_tty.fill);
  }
}

i32 TTY_SetPos(i32 row, i32 column) {
  // The caret must be erased before the position changes, because the erase works on the current
  // row and column.
  UpdateCaret(0);
  g_tty.col = static_cast<i16>(column < 0 ? 0 : column > kCols - 1 ? kCols - 1 : column);
  g_tty.row = static_cast<i16>(row < 0 ? 0 : row > kRows - 1 ? kRows - 1 : row);
  UpdateCaret(1);
  return 1;
}

i32 TTY_GetPos(i32* row, i32* column) {
  if (row) *row = g_tty.row;
  if (column) *column = g_tty.col;
  return 1;
}

i32 TTY_SetCaret(i32 style) {
  u16 under = 0, side = 0;
  switch (style) {
    case 0: case 2: case 16: case 18: break;
    case 1: case 17: under = 1; break;
    case 4: case 20: side = 1; break;
    default: return -1;
  }
  const i32 prev = g_tty.caretStyle;
  // Hidden while the old style and strips are still set, as they tell what to erase.
  UpdateCaret(0);
  g_tty.caretStyle = static_cast<u16>(style);
  g_tty.underExt = under;
  g_tty.sideExt = side;
  UpdateCaret(1);
  return prev;
}

i32 TTY_PutChar(i32 code) {
  if (!Ready()) return 1;
  UpdateCaret(0);
  PutRaw(code & 0xFF);
  UpdateCaret(1);
  return 1;
}

i32 TTY_Puts(const char* text) {
  if (!text) return 1;
  // Logged before the readiness test, so the host file gets text even without a context.
  ConsoleCopy(text);
  if (!Ready()) return 1;
  UpdateCaret(0);
  for (const u8* p = reinterpret_cast<const u8*>(text); *p; ++p) PutRaw(*p);
  UpdateCaret(1);
  return 1;
}

void TTY_Service() {
  if (!Ready()) return;
  g_tty.phase = g_tty.phase == 0 ? 1 : 0;
  UpdateCaret(-1);
  // Cells whose attribute is exactly 4 alternate between their character and a space; the stored
  // character is not touched.
  for (i32 r = 0; r < kRows; ++r)
    for (i32 c = 0; c < kCols; ++c)
      if (g_tty.attrs[r * kCols + c] == 4) DrawCell(r, c, g_tty.phase ? g_tty.chars[r * kCols + c] : ' ', 0xFFDF, 0x0000);
  g_tty.dc->fillColor = static_cast<i16>(g_tty.fill);
  g_tty.dc->textColor = g_tty.text;
}

char TTY_CellChar(i32 row, i32 column) {
  if (row < 0 || row >= kRows || column < 0 || column >= kCols) return 0;
  return g_tty.chars[row * kCols + column];
}

u8 TTY_CellAttr(i32 row, i32 column) {
  if (row < 0 || row >= kRows || column < 0 || column >= kCols) return 0;
  return g_tty.attrs[row * kCols + column];
}
