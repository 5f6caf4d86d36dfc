// The example's trend chart playing back on the real controller: python3 writes an
// hour file on the SD card, "Pause" shows the hour's last rows, "Open" and "Esc"
// read the hour so far averaged, and a range that ends before it starts is refused.
// The cursor readout and the message are compared with the same texts drawn by
// this process's copy of the drawing code.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "core/progstore/controller_proc.h"
#include "graphics/gdi.h"
#include "platform/rootpath.h"
#include "support/temp_root.h"
#include "support/wait_until.h"
#include "tools/screenshot/frame.h"
#include "tools/screenshot/pngio.h"
#include "tools/tool_run.h"

namespace {

// Writes the hour file of 14 March 2026, 09:00 (one row a second, two pens), or
// prints the readout of one chart point: `point FIRST ROWS COLUMN`, the point at
// COLUMN when each point averages ROWS rows from row FIRST of the file.
constexpr const char* kScript = R"PY(
import csv, datetime as dt, math, os, sys
name = "TRENDS/26/031409.CSV"
if sys.argv[1] == "write":
    os.makedirs("TRENDS/26", exist_ok=True)
    with open(name, "w", newline="") as f:
        f.write("Date,Time,Pen1,Pen2\n")
        for s in range(3600):
            a, b = round(900 * math.sin(s / 7.0)) + (s * 13) % 101, (s * 7) % 1200 - 100
            f.write("14-03-2026,09:%02d:%02d AM,%06d,%06d\n" % (s // 60, s % 60, a, b))
    sys.exit(0)
rows = list(csv.reader(open(name)))[1:]
first, n, col = map(int, sys.argv[2:])
group = rows[first + col * n:first + (col + 1) * n]
for pen in (1, 2):
    v = sum(int(r[pen + 1]) for r in group)
    print("Pen%d %d" % (pen, -(-v // n) if v < 0 else v // n))
mid = group[n // 2]
print(dt.datetime.strptime(mid[0] + " " + mid[1], "%d-%m-%Y %I:%M:%S %p").strftime("%d-%b-%Y %H:%M:%S"))
)PY";

// The chart (record 10,10 .. 789,409): its plot starts at x 66 past the scale and
// its ticks; 600 samples, one column each; the toolbar's keys under it.
constexpr int kPlotLeft = 66, kPlotRight = 783, kSamples = 600;
constexpr int kKeyY = 382, kPauseX = 590, kOpenX = 356;
// The range popup (548 x 458, centred): Esc, Enter, the down key, the end hour.
constexpr int kEscX = 450, kEnterX = 572, kPopKeyY = 406, kDownX = 531, kDownY = 284, kEndHourX = 563,
              kEndHourY = 146;
constexpr u16 kRed = 0xF800, kBlue = 0x001F, kBlack = 0x0000, kBack = 0xFFDF, kPopupTitle = 0x003F;

// Pixels a drawing sets, by offset from the point it was drawn for.
struct Pixel {
  int dx, dy;
  u16 colour;
};
using Mask = std::vector<Pixel>;

// Draws with this process's copy of the controller's drawing code on a display of
// a root of its own, then gives the process back to `back`. The pixels are taken
// relative to (ox, oy).
Mask Draw(const TempRoot& back, int ox, int oy, const std::function<void(GDI_DC*)>& draw) {
  constexpr u16 kClear = 0x0821;  // a colour neither text uses
  Mask mask;
  {
    TempRoot scratch;
    ::mkdir(scratch.path("/sim").c_str(), 0755);
    if (GDI_Init() == 1) {
      GDI_DC* dc = GDI_GetDisplayDC();
      GDI_SetROP(dc, 4);
      GDI_SetTextAlign(dc, 0);
      GDI_SetTextCallBk(dc, nullptr, 0);
      GDI_SetPen(dc, 0, 1, -1);
      GDI_SetFillColor(dc, static_cast<i16>(kClear));
      GDI_Rectangle(dc, 0, 0, 800, 480);
      draw(dc);
      for (i16 y = 0; y < 480; ++y)
        for (i16 x = 0; x < 800; ++x)
          if (const u16 c = static_cast<u16>(GDI_GetPixel(dc, x, y)); c != kClear) mask.push_back({x - ox, y - oy, c});
      GDI_Close();
    }
  }
  ::setenv("CONTROLLER_ROOT", back.dir().c_str(), 1);
  Root_Reset();
  return mask;
}

// A text of one line as the text output takes it: its line count in front.
std::string Line(const std::string& text) { return '\x01' + text; }

// The cursor readout of a cursor at (x, y = the plot's top): one line a pen in its
// colour, then the point's time, left-aligned from x + 2, a line of the scale
// font each.
Mask Readout(const TempRoot& back, const std::vector<std::string>& lines) {
  return Draw(back, 200, 100, [&](GDI_DC* dc) {
    i32 cw = 0, ch = 0;
    GDI_SelectFont(dc, 0, &cw, &ch);
    GDI_SetFillColor(dc, GDI_NOFILL);
    const u16 colours[] = {kRed, kBlue, kBlack};
    GDI_Rect box{202, 100, 262, 400};
    for (size_t i = 0; i < lines.size() && i < 3; ++i) {
      GDI_SetTextColor(dc, static_cast<i16>(colours[i]));
      GDI_RectByteTextOut(dc, 0x11, &box, Line(lines[i]).c_str() + 1);
      box.top = static_cast<i16>(box.top + ch);
    }
  });
}

// A message of the chart in the scale font, taken from its top-left pixel.
Mask Message(const TempRoot& back, const char* text) {
  Mask m = Draw(back, 0, 0, [&](GDI_DC* dc) {
    GDI_SelectFont(dc, 0, nullptr, nullptr);
    GDI_SetTextColor(dc, static_cast<i16>(kBlack));
    GDI_SetFillColor(dc, GDI_NOFILL);
    const GDI_Rect r{100, 100, 700, 300};
    GDI_RectByteTextOut(dc, 0x24, &r, Line(text).c_str() + 1);
  });
  int left = 800, top = 480;
  for (const Pixel& p : m) left = std::min(left, p.dx), top = std::min(top, p.dy);
  for (Pixel& p : m) p.dx -= left, p.dy -= top;
  return m;
}

u16 At(const Rgb565Image& img, int x, int y) { return img.px[static_cast<size_t>(y) * img.width + x]; }

// The top of the cursor line at column x (a black run down the plot), -1 without one.
int CursorTop(const Rgb565Image& img, int x) {
  for (int y = 12, run = 0; y < 400; ++y) {
    run = At(img, x, y) == kBlack ? run + 1 : 0;
    if (run == 200) return y - 199;
  }
  return -1;
}

// The rightmost column of the plot that holds a pen's colour, below the readout.
int LastTraceColumn(const Rgb565Image& img, int top) {
  for (int x = kPlotRight; x >= kPlotLeft; --x)
    for (int y = top + 40; y < top + 290; ++y)
      if (At(img, x, y) == kRed || At(img, x, y) == kBlue) return x;
  return -1;
}

// Pixels where `shown` differs from `before` with the readout drawn over it for a
// cursor at (x, top), in the readout's rows right of the cursor's own column.
int ReadoutDifferences(const Rgb565Image& shown, const Rgb565Image& before, int x, int top, const Mask& readout) {
  std::vector<int> want(before.px.begin(), before.px.end());
  const int w = static_cast<int>(before.width), h = static_cast<int>(before.height);
  int right = x, bottom = top, outside = 0;
  for (const Pixel& p : readout) {
    const int px = x + p.dx, py = top + p.dy;
    if (px <= x || px + 2 >= w || py < top || py + 2 >= h) {
      ++outside;
      continue;
    }
    want[static_cast<size_t>(py * w + px)] = p.colour;
    right = std::max(right, px);
    bottom = std::max(bottom, py);
  }
  int diff = outside;
  for (int yy = top; yy <= bottom + 2; ++yy)
    for (int xx = x + 1; xx <= right + 2; ++xx)
      diff += At(shown, xx, yy) != want[static_cast<size_t>(yy * w + xx)];
  return diff;
}

// Whether the plot's inside holds nothing but the message (no trace, no grid).
bool ShowsOnly(const Rgb565Image& img, int top, const Mask& message) {
  std::vector<Pixel> seen;
  int left = 800, up = 480;
  for (int y = top + 2; y < top + 290; ++y)
    for (int x = kPlotLeft + 2; x < kPlotRight - 2; ++x)
      if (const u16 c = At(img, x, y); c != kBack) {
        seen.push_back({x, y, c});
        left = std::min(left, x), up = std::min(up, y);
      }
  if (seen.size() != message.size()) return false;
  for (size_t i = 0; i < seen.size(); ++i)
    if (seen[i].dx - left != message[i].dx || seen[i].dy - up != message[i].dy || seen[i].colour != message[i].colour)
      return false;
  return true;
}

class TrendPlayback : public ::testing::Test {
 protected:
  void SetUp() override {
    ::mkdir(root.path("/sim").c_str(), 0755);
    // The clock stands 35 minutes into the hour of the file.
    std::ofstream(root.path("/sim/board.conf")) << "rtc=2026-03-14 09:35:00\n";
    std::ofstream(root.path("/play.py")) << kScript;
    std::filesystem::create_directories(card);
    ASSERT_EQ(Python("write"), "");
  }
  void TearDown() override {
    const std::string err = ctl.Stderr();
    for (const char* report : {"ERROR: AddressSanitizer", "runtime error:"})
      EXPECT_EQ(err.find(report), std::string::npos) << "the controller reported: " << err;
  }
  std::string Python(const std::string& args) {
    const std::string out = root.path("/python.out");
    const std::string cmd = "cd '" + card + "' && /usr/bin/python3 ../../../play.py " + args + " > '" + out + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << args;
    std::ifstream in(out);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::vector<std::string> Point(int first, int rows, int column) {
    std::istringstream in(Python("point " + std::to_string(first) + " " + std::to_string(rows) + " " +
                                 std::to_string(column)));
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  ToolResult Tool(const std::vector<std::string>& argv) { return RunTool(argv, root.dir()); }
  // The display file as board-screenshot reads it (waits look at it many times).
  bool Shot(Rgb565Image* img) {
    std::string err;
    return Frame_Read(root.dir(), img, &err);
  }
  // Waits until two screenshots in a row agree: the screen has taken every event.
  void Settle() {
    Rgb565Image a, b;
    WaitUntil([&] { return Shot(&a) && Shot(&b) && a.px == b.px; });
  }
  int Beeps() {
    std::ifstream log(root.path("/sim/beeper.log"));
    int n = 0;
    for (std::string line; std::getline(log, line);) n += line.rfind("beep at ", 0) == 0;
    return n;
  }
  // A touch at display (x, y) on the settled screen (the panel's first raw axis
  // is the vertical one); a key's release follows its click, so that it acts.
  void Tap(int x, int y, bool clicks = true) {
    Settle();
    const std::string xs = std::to_string(x), ys = std::to_string(y);
    const int before = Beeps();
    EXPECT_EQ(Tool({BOARD_BINARY, "touch", ys, xs}).code, 0);
    if (clicks) {
      EXPECT_TRUE(WaitUntil([&] { return Beeps() > before; })) << "no click at " << x << "," << y;
    }
    EXPECT_EQ(Tool({BOARD_BINARY, "touch", ys, xs, "up"}).code, 0);
  }
  // Moves the cursor to x and waits for the readout beside it; the screen then.
  Rgb565Image CursorAt(int x) {
    Tap(x, 200, false);
    Rgb565Image img;
    EXPECT_TRUE(WaitUntil([&] { return Shot(&img) && CursorTop(img, x) >= 0; })) << "no cursor at " << x;
    Settle();
    EXPECT_TRUE(Shot(&img));
    return img;
  }
  // The readout of a cursor at x (drawn `readout`), over the plot as it shows
  // with the cursor far to the right.
  void ExpectReadout(int x, const Mask& readout, const std::string& what) {
    const Rgb565Image before = CursorAt(kPlotLeft + 550);
    const Rgb565Image shown = CursorAt(x);
    top_ = CursorTop(shown, x);
    ASSERT_GT(top_, 0);
    EXPECT_EQ(ReadoutDifferences(shown, before, x, top_, readout), 0) << "the readout at " << x << " is not " << what;
  }

  TempRoot root;
  const std::string card = root.path("/sim/cards/sd");
  ControllerProc ctl{root};
  int top_ = -1;  // the plot's top row
};

TEST_F(TrendPlayback, PauseOpenAndARefusedRange) {
  // What python reads from the file, drawn before the controller starts (the
  // drawing takes a root of its own): row 3040 (09:50:40) at column 40 after
  // "Pause", rows 800..803 averaged at column 200 of the range.
  const std::vector<std::string> paused = Point(3000, 1, 40), averaged = Point(0, 4, 200);
  ASSERT_EQ(paused.size(), 3u);
  ASSERT_EQ(averaged.size(), 3u);
  const Mask pausedReadout = Readout(root, paused), averagedReadout = Readout(root, averaged);
  const Mask invalid = Message(root, "Invalid Entry");
  ASSERT_FALSE(pausedReadout.empty() || averagedReadout.empty() || invalid.empty());
  ASSERT_TRUE(ctl.Start());
  ASSERT_EQ(Tool({BOARD_BINARY, "card", "insert", "sd"}).code, 0);
  // Stopped, the chart samples nothing: the hour file stays python's.
  ASSERT_EQ(Tool({PROGLINK_BINARY, "--port", ctl.Port(), "--timeout", "30000", "--quiet", "download", EXAMPLE_DIR}).code, 0);
  ASSERT_EQ(Tool({PROGLINK_BINARY, "--port", ctl.Port(), "--timeout", "30000", "--quiet", "set", "%SR1", "5"}).code, 0);

  // "Pause": the hour's last 600 rows (09:50:00 on), one a column, the cursor at the left.
  Tap(kPauseX, kKeyY);
  Rgb565Image img;
  ASSERT_TRUE(WaitUntil([&] {
    if (!Shot(&img)) return false;
    const int top = CursorTop(img, kPlotLeft);
    return top > 0 && LastTraceColumn(img, top) == kPlotLeft + kSamples - 1;
  })) << "no 600 points with the cursor at the left";
  ExpectReadout(kPlotLeft + 40, pausedReadout, paused[0] + " / " + paused[1] + " / " + paused[2]);

  // "Open", "Esc": the range offered, 09:00:00 to the pause (35 minutes and some
  // seconds, where 600 points of 4 rows hold 40 minutes), 4 rows a point averaged.
  Tap(kOpenX, kKeyY);
  Tap(kEscX, kPopKeyY);
  ASSERT_TRUE(WaitUntil([&] {
    if (!Shot(&img) || At(img, 400, 30) == kPopupTitle) return false;
    const int top = CursorTop(img, kPlotLeft + 40), last = top > 0 ? LastTraceColumn(img, top) : -1;
    return last > kPlotLeft && last < kPlotLeft + kSamples - 20;
  })) << "the range is not shown";
  ExpectReadout(kPlotLeft + 200, averagedReadout, averaged[0] + " / " + averaged[1] + " / " + averaged[2]);

  // The end an hour earlier than the start: "Invalid Entry" in place of the plot.
  Tap(kOpenX, kKeyY);
  Tap(kEndHourX, kEndHourY);
  Tap(kEnterX, kPopKeyY);
  Tap(kDownX, kDownY);
  Tap(kEnterX, kPopKeyY);
  Tap(kEscX, kPopKeyY);
  EXPECT_TRUE(WaitUntil([&] { return Shot(&img) && ShowsOnly(img, top_, invalid); })) << "no \"Invalid Entry\"";
}

}  // namespace
