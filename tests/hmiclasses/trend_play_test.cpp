// GRAPH playback on the object manager with the card manager in-process: trend
// files written by python3 (hour 10 missing), "Pause", the range popup, the four
// reductions against python's, range errors and a missing last file.
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/cf_api.h"
#include "core/cfmgr.h"
#include "core/dpram.h"
#include "core/pgm.h"
#include "hmi/keys.h"
#include "hmi/objm.h"
#include "platform/board.h"
#include "sim/volumes.h"
#include "support/card_stack.h"
#include "tests/hmiclasses/graph_fixture.h"

namespace {

// Writes hour files under TRENDS (two pens, one row a second) and prints the
// points a chart should show for a range:
//   python3 SCRIPT files YYYY-MM-DD H [H ...]
//   python3 SCRIPT points FROM TO ROWS_PER_POINT MODE FILE [FILE ...]
// with FROM and TO as "YYYY-MM-DDTHH:MM:SS" and each FILE "YYYY-MM-DDTHH".
constexpr const char* kScript = R"PY(
import datetime as dt, os, sys
import math
def val(t):
    k = int(t.timestamp()) % 86400
    return round(900 * math.sin(k / 7.0)) + (k * 13) % 101, (k * 7) % 1200 - 100
def row(t):
    a, b = val(t)
    return "%s,%02d:%02d:%02d %s,%06d,%06d\n" % (t.strftime("%d-%m-%Y"), t.hour % 12 or 12, t.minute, t.second,
                                               "AM" if t.hour < 12 else "PM", a, b)
utc = dt.timezone.utc
if sys.argv[1] == "files":
    d = dt.datetime.strptime(sys.argv[2], "%Y-%m-%d").replace(tzinfo=utc)
    os.makedirs("TRENDS/%02d" % (d.year % 100), exist_ok=True)
    for h in map(int, sys.argv[3:]):
        t0 = d + dt.timedelta(hours=h)
        with open("TRENDS/%02d/%s.CSV" % (d.year % 100, t0.strftime("%m%d%H")), "w", newline="") as f:
            f.write("Date,Time,Pen1,Pen2\n")
            for s in range(3600):
                f.write(row(t0 + dt.timedelta(seconds=s)))
    sys.exit(0)
p = lambda x: dt.datetime.fromisoformat(x).replace(tzinfo=utc)
lo, hi, g, mode = p(sys.argv[2]), p(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
files = {p(x + ":00:00") for x in sys.argv[6:]}
rows = []
t = lo
while t <= hi:
    if t.replace(minute=0, second=0) in files:
        rows.append(t)
    t += dt.timedelta(seconds=1)
def trunc(a, n):
    return -((-a) // n) if a < 0 else a // n
for i in range(0, len(rows), g):
    grp = rows[i:i + g]
    vals = [val(x) for x in grp]
    out = []
    for q in range(2):
        v = [x[q] for x in vals]
        out.append("Pen%d %d" % (q + 1, [trunc(sum(v), len(v)), v[-1], min(v), max(v)][mode]))
    m = grp[g // 2] if g // 2 < len(grp) else grp[-1]
    out.append(m.strftime("%d-%b-%Y %H:%M:%S"))
    print("|".join(out))
)PY";

class TrendPlay : public GraphTest {
 protected:
  void SetUp() override {
    GraphTest::SetUp();
    RmFormatOpsThreadId = 0;
    std::string err;
    ASSERT_TRUE(CardStack_Up(root_, &err)) << err;
    OBJM_UseClassTable(nullptr);
    ScreensUp();
    GraphPlay_ForgetMessage();
    std::ofstream(root_ + "/play.py") << kScript;
    Python("files 2026-03-14 9 11");
    folder_ = Strings({"\\TRENDS"})[0];
    Open(100);
    // The clock stands at 09:16:39: the range "Pause" offers is 09:00:00 .. now.
    Clock(2026, 3, 14, 9, 16, 39);
  }
  // A page with one chart of N samples, opened and painted.
  void Open(u16 samples) {
    OBJM_DestroyPage();
    GraphSpec s;
    s.l = 10, s.t = 10, s.r = 789, s.b = 469;
    s.gflags = GF_SCROLL | GF_BATTERY | GF_RESUME | GF_EXT;
    // No logging: the chart samples on under playback and would add rows of "now".
    s.ext = GX_TOOLBAR | GX_CURSOR;
    s.folder = folder_;
    s.min = -1000;
    s.max = 1200;
    s.samples = samples;
    rec_ = GraphRecord(s);
    rec_.Flags(OF_VISIBLE | OF_BORDER | OF_DIRECT | OF_LENGTH);
    OpenPage({rec_});
    PaintPage(dc_);
    g_ = reinterpret_cast<GraphInstance*>(doTbl[0].instance);
  }
  void TearDown() override {
    ScreensDown();
    OBJM_UseClassTable(nullptr);
    TrendLog_Reset();
    GraphTest::TearDown();
  }
  void Python(const std::string& args) {
    const std::string cmd = "cd '" + root_ + "/sim/cards/sd' && /usr/bin/python3 ../../../play.py " + args;
    ASSERT_EQ(std::system(cmd.c_str()), 0) << args;
  }
  std::vector<std::string> Expected(const std::string& args) {
    const std::string out = root_ + "/points.txt";
    const std::string cmd =
        "cd '" + root_ + "/sim/cards/sd' && /usr/bin/python3 ../../../play.py points " + args + " > '" + out + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << args;
    std::ifstream in(out);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  void Pass() {
    sysTic += 1;
    OBJM_Update(dc_);
    CFM_ServiceMailbox();
    CFM_TheLoop();
    CFM_ServiceMailbox();
  }
  void Tap(i32 x, i32 y) {
    KEY_Press(TCH_CODE_DOWN, x, y);
    Pass();
    KEY_Press(TCH_CODE_UP, x, y);
    Pass();
  }
  // Passes until the chart has read what it was asked to.
  bool Read() {
    for (int k = 0; k < 200000; ++k) {
      Pass();
      if (!(g_->bar.flags & PF_READING)) {
        Pass();
        return true;
      }
    }
    return false;
  }
  // The cursor readout of every loaded point, as python prints them.
  std::vector<std::string> Readouts() {
    std::vector<std::string> got;
    for (u16 j = 0; j < GraphPlay_Loaded(); ++j) {
      g_->bar.cursorX = static_cast<i16>(g_->head.rect.left + j);
      char lines[TREND_PENS + 1][40];
      const u32 n = Graph_ReadoutLines(rec_.data(), g_, lines);
      std::string l;
      for (u32 i = 0; i < n; ++i) l += (i ? "|" : "") + std::string(lines[i]);
      got.push_back(l);
    }
    return got;
  }
  // Key centres: the toolbar under the chart, the popup's keys and type field.
  static constexpr i32 kKeyY = 442, kPauseX = 590, kOpenX = 356;
  static constexpr i32 kEscX = 450, kEnterX = 572, kPopKeyY = 406, kUpX = 531, kUpY = 203;
  static constexpr i32 kTypeX = 280, kTypeY = 209, kDownX = 531, kDownY = 284;

  Rec rec_{CLS_GRAPH};
  GraphInstance* g_ = nullptr;
  u32 folder_ = 0;
};

TEST_F(TrendPlay, PauseShowsTheHoursLastRows) {
  Tap(kPauseX, kKeyY);
  EXPECT_EQ(g_->bar.mode, GM_PLAYBACK);
  EXPECT_EQ(fHisUsed, 1u);
  ASSERT_TRUE(Read());
  ASSERT_EQ(GraphPlay_Loaded(), 100);
  EXPECT_EQ(Readouts(), Expected("2026-03-14T09:58:20 2026-03-14T09:59:59 1 0 2026-03-14T09"));
  EXPECT_EQ(g_->bar.cursorOn, 1);  // the history was drawn with its cursor
  // "Play" returns to the live chart and frees the history.
  Tap(kPauseX, kKeyY);
  EXPECT_EQ(g_->bar.mode, GM_LIVE);
  EXPECT_EQ(fHisUsed, 0u);
}

TEST_F(TrendPlay, ChosenRangeReducesLikePython) {
  Tap(kPauseX, kKeyY);
  ASSERT_TRUE(Read());
  // Open, then the range offered (09:00:00 .. 09:16:39, 1000 rows) with each reduction.
  for (u32 mode = 0; mode < 4; ++mode) {
    Tap(kOpenX, kKeyY);
    ASSERT_EQ(morfIndex, 1) << mode;
    if (mode) {
      Tap(kTypeX, kTypeY);       // the graph type field
      Tap(kEnterX, kPopKeyY);    // edit it
      Tap(kUpX, kUpY);           // one on from the last one
      Tap(kEnterX, kPopKeyY);    // take it
    }
    Tap(kEscX, kPopKeyY);
    EXPECT_EQ(morfIndex, 0) << mode;
    EXPECT_EQ(graphselected, mode);
    ASSERT_TRUE(Read()) << mode;
    EXPECT_EQ(GraphPlay_RowsPerPoint(), 10u);
    ASSERT_EQ(GraphPlay_Loaded(), 100) << mode;
    EXPECT_EQ(Readouts(), Expected("2026-03-14T09:00:00 2026-03-14T09:16:39 10 " + std::to_string(mode) + " 2026-03-14T09")) << mode;
  }
  // A touch on the plot moves the cursor; the readout is drawn beside it.
  KEY_Press(TCH_CODE_DOWN, g_->head.rect.left + 42, 200);
  Pass();
  EXPECT_EQ(g_->bar.cursorX, g_->head.rect.left + 42);
  KEY_Press(TCH_CODE_UP, g_->head.rect.left + 42, 200);
  Pass();
  char lines[TREND_PENS + 1][40];
  ASSERT_EQ(Graph_ReadoutLines(rec_.data(), g_, lines), 3u);
  EXPECT_EQ(std::string(lines[2]), "14-Mar-2026 09:07:05");
}

// Dates and hours edited in the range popup: Enter edits the selected field, left and
// right move to another digit group, up and down change it, Enter takes it into the
// chart's range and Esc in the editor gives the old value back. "Esc" then reads the
// range edited.
TEST_F(TrendPlay, EditedDatesAndHoursSetTheRangeRead) {
  Tap(kPauseX, kKeyY);
  ASSERT_TRUE(Read());
  Tap(kOpenX, kKeyY);
  ASSERT_EQ(morfIndex, 1);
  auto show = [&] {
    char t[96];
    std::snprintf(t, sizeof t, "%04u-%02u-%02u %02u:%02u:%02u .. %04u-%02u-%02u %02u:%02u:%02u", g_->rangeStart.year,
                  g_->rangeStart.month, g_->rangeStart.day, g_->rangeStartT.hour, g_->rangeStartT.minute,
                  g_->rangeStartT.second, g_->rangeEnd.year, g_->rangeEnd.month, g_->rangeEnd.day, g_->rangeEndT.hour,
                  g_->rangeEndT.minute, g_->rangeEndT.second);
    return std::string(t);
  };
  constexpr i32 kLeftX = 450, kRightX = 612, kSideY = 244;
  ASSERT_EQ(show(), "2026-03-14 09:00:00 .. 2026-03-14 09:16:39");
  struct Step {
    std::vector<std::pair<i32, i32>> taps;
    const char* range;
  } const steps[] = {
      // The start hour (one field down): edited, its hour one up, taken.
      {{{kDownX, kDownY}, {kEnterX, kPopKeyY}, {kUpX, kUpY}, {kEnterX, kPopKeyY}},
       "2026-03-14 10:00:00 .. 2026-03-14 09:16:39"},
      // Edited again, the minutes one up, but escaped: nothing changes.
      {{{kEnterX, kPopKeyY}, {kRightX, kSideY}, {kUpX, kUpY}, {kEscX, kPopKeyY}},
       "2026-03-14 10:00:00 .. 2026-03-14 09:16:39"},
      // The end date: day up, month up, back to the day and down again, taken.
      {{{kDownX, kDownY}, {kEnterX, kPopKeyY}, {kUpX, kUpY}, {kRightX, kSideY}, {kUpX, kUpY}, {kLeftX, kSideY},
        {kDownX, kDownY}, {kEnterX, kPopKeyY}},
       "2026-03-14 10:00:00 .. 2026-04-14 09:16:39"},
      // Left of the day is the year: one up.
      {{{kEnterX, kPopKeyY}, {kLeftX, kSideY}, {kUpX, kUpY}, {kEnterX, kPopKeyY}},
       "2026-03-14 10:00:00 .. 2027-04-14 09:16:39"},
      // Year and month back.
      {{{kEnterX, kPopKeyY}, {kLeftX, kSideY}, {kDownX, kDownY}, {kLeftX, kSideY}, {kDownX, kDownY}, {kEnterX, kPopKeyY}},
       "2026-03-14 10:00:00 .. 2026-03-14 09:16:39"},
      // The end hour: two up.
      {{{kDownX, kDownY}, {kEnterX, kPopKeyY}, {kUpX, kUpY}, {kUpX, kUpY}, {kEnterX, kPopKeyY}},
       "2026-03-14 10:00:00 .. 2026-03-14 11:16:39"},
  };
  for (const Step& st : steps) {
    for (const auto& [x, y] : st.taps) Tap(x, y);
    EXPECT_EQ(morfIndex, 1) << st.range;
    EXPECT_EQ(show(), st.range);
  }
  // The range read: 4600 s over 100 points, hour 10 has no file.
  Tap(kEscX, kPopKeyY);
  EXPECT_EQ(morfIndex, 0);
  ASSERT_TRUE(Read());
  EXPECT_STREQ(GraphPlay_LastMessage(), "");
  EXPECT_EQ(GraphPlay_RowsPerPoint(), 46u);
  EXPECT_EQ(Readouts(), Expected("2026-03-14T10:00:00 2026-03-14T11:16:39 46 0 2026-03-14T11"));
}

TEST_F(TrendPlay, AMissingHourIsSkipped) {
  Tap(kPauseX, kKeyY);
  ASSERT_TRUE(Read());
  g_->rangeStart = {2026, 3, 14};
  g_->rangeStartT = {9, 50, 0};
  g_->rangeEnd = {2026, 3, 14};
  g_->rangeEndT = {11, 9, 59};
  Tap(kOpenX, kKeyY);
  Tap(kEscX, kPopKeyY);
  ASSERT_TRUE(Read());
  EXPECT_EQ(GraphPlay_RowsPerPoint(), 48u);
  EXPECT_EQ(GraphPlay_Loaded(), 25);
  EXPECT_EQ(Readouts(), Expected("2026-03-14T09:50:00 2026-03-14T11:09:59 48 0 2026-03-14T09 2026-03-14T11"));
  EXPECT_STREQ(GraphPlay_LastMessage(), "");
}

// ">" and "<" move the range by one point, ">>" and "<<" by a screen.
TEST_F(TrendPlay, KeysMoveTheRange) {
  Tap(kPauseX, kKeyY);
  ASSERT_TRUE(Read());
  Tap(kOpenX, kKeyY);
  Tap(kEscX, kPopKeyY);
  ASSERT_TRUE(Read());
  const std::string files = " 10 0 2026-03-14T09";
  ASSERT_EQ(Readouts(), Expected("2026-03-14T09:00:00 2026-03-14T09:16:39" + files));
  struct Step {
    i32 x;
    const char* from;
    const char* to;
  } const steps[] = {
      {668, "2026-03-14T09:00:10", "2026-03-14T09:16:49"},  // >
      {512, "2026-03-14T09:00:00", "2026-03-14T09:16:39"},  // <
      {746, "2026-03-14T09:16:40", "2026-03-14T09:33:19"},  // >>
      {434, "2026-03-14T09:00:00", "2026-03-14T09:16:39"},  // <<
  };
  for (const Step& st : steps) {
    Tap(st.x, kKeyY);
    ASSERT_TRUE(Read()) << st.from;
    EXPECT_EQ(GraphPlay_Loaded(), 100) << st.from;
    EXPECT_EQ(Readouts(), Expected(std::string(st.from) + " " + st.to + files)) << st.from;
  }
}

// A range over the end of February in a leap year: the hour after 23:00 on the
// 28th is on the 29th.
TEST_F(TrendPlay, LeapDayFilesFollowTheCalendar) {
  Python("files 2028-02-28 23");
  Python("files 2028-02-29 0");
  Tap(kPauseX, kKeyY);
  ASSERT_TRUE(Read());
  g_->rangeStart = {2028, 2, 28};
  g_->rangeStartT = {23, 50, 0};
  g_->rangeEnd = {2028, 2, 29};
  g_->rangeEndT = {0, 9, 59};
  Tap(kOpenX, kKeyY);
  Tap(kEscX, kPopKeyY);
  ASSERT_TRUE(Read());
  EXPECT_EQ(GraphPlay_RowsPerPoint(), 12u);
  ASSERT_EQ(GraphPlay_Loaded(), 100);
  EXPECT_EQ(Readouts(), Expected("2028-02-28T23:50:00 2028-02-29T00:09:59 12 0 2028-02-28T23 2028-02-29T00"));
  EXPECT_STREQ(GraphPlay_LastMessage(), "");
}

// The readout shows the file's values, also those past a signed 16-bit register's.
TEST_F(TrendPlay, ReadoutShowsWideValues) {
  std::ofstream(root_ + "/sim/cards/sd/TRENDS/26/031409.CSV", std::ios::trunc)
      << "Date,Time,Pen1,Pen2\n14-03-2026,09:00:00 AM,040000,-99999\n14-03-2026,09:00:01 AM,999999,065535\n";
  Tap(kPauseX, kKeyY);
  ASSERT_TRUE(Read());
  ASSERT_EQ(GraphPlay_Loaded(), 2);
  EXPECT_EQ(Readouts(), (std::vector<std::string>{"Pen1 40000|Pen2 -99999|14-Mar-2026 09:00:00",
                                                  "Pen1 999999|Pen2 65535|14-Mar-2026 09:00:01"}));
}

// A chart of more samples than the history holds plays back the history's 800.
TEST_F(TrendPlay, MoreSamplesThanTheHistoryHolds) {
  Open(1000);
  Tap(kPauseX, kKeyY);
  ASSERT_TRUE(Read());
  ASSERT_EQ(GraphPlay_Loaded(), 800);
  EXPECT_EQ(Readouts(), Expected("2026-03-14T09:46:40 2026-03-14T09:59:59 1 0 2026-03-14T09"));
}

// The screen in playback: the toolbar, the last points of the hour with the cursor
// and its readout; then the range popup over it.
TEST_F(TrendPlay, PlaybackAndPopupPictures) {
  Tap(kPauseX, kKeyY);
  ASSERT_TRUE(Read());
  const i32 x = g_->head.rect.left + 60;
  KEY_Press(TCH_CODE_DOWN, x, 200);
  Pass();
  KEY_Press(TCH_CODE_UP, x, 200);
  Pass();
  ExpectGolden("graph_playback", dc_, 800, 480);
  Tap(kOpenX, kKeyY);
  Tap(kDownX, kDownY);  // the start hour selected
  ExpectGolden("graph_range_popup", dc_, 800, 480);
}

TEST_F(TrendPlay, RangeErrorsAndAMissingLastFile) {
  Tap(kPauseX, kKeyY);
  ASSERT_TRUE(Read());
  struct Case {
    const char* what;
    TrendDate from;
    TrendTime fromT;
    TrendDate to;
    TrendTime toT;
    const char* message;
  } const cases[] = {
      {"367 days", {2025, 3, 14}, {9, 0, 0}, {2026, 3, 16}, {9, 0, 0}, "Date Difference should be < 366"},
      {"end before start", {2026, 3, 14}, {9, 0, 0}, {2026, 3, 13}, {9, 0, 0}, "Invalid Entry"},
      {"an earlier hour on the same day", {2026, 3, 14}, {10, 0, 0}, {2026, 3, 14}, {9, 0, 0}, "Invalid Entry"},
      {"the last file missing", {2026, 3, 14}, {11, 30, 0}, {2026, 3, 14}, {12, 30, 0}, "Specified file doesn't exist."},
      {"366 days are read (no file has them)", {2025, 3, 14}, {9, 0, 0}, {2026, 3, 15}, {9, 0, 0},
       "Specified file doesn't exist."},
  };
  for (const Case& c : cases) {
    GraphPlay_ForgetMessage();
    g_->rangeStart = c.from;
    g_->rangeStartT = c.fromT;
    g_->rangeEnd = c.to;
    g_->rangeEndT = c.toT;
    Tap(kOpenX, kKeyY);
    Tap(kEscX, kPopKeyY);
    EXPECT_EQ(morfIndex, 0) << c.what;
    ASSERT_TRUE(Read()) << c.what;
    EXPECT_STREQ(GraphPlay_LastMessage(), c.message) << c.what;
  }
}

TEST_F(TrendPlay, OnlyOneChartPlaysBack) {
  Tap(kPauseX, kKeyY);
  ASSERT_TRUE(Read());
  // A second chart's "Pause" is refused while the history is taken.
  GraphSpec s;
  s.gflags = GF_BATTERY | GF_EXT;
  s.ext = GX_TOOLBAR;
  const Rec other = GraphRecord(s);
  GraphInstance* h = Make(other, 1);
  const GraphKey& k = h->bar.keys[GK_PAUSE];
  const u32 at = (static_cast<u32>(k.rect.left + 5) << 16) | static_cast<u16>(k.rect.top + 5);
  EXPECT_EQ(GRAPH_Signal(other.data(), &h->head, OM_TOUCH, at), 0);
  EXPECT_EQ(GRAPH_Signal(other.data(), &h->head, OM_RELEASE, at), 0);
  EXPECT_EQ(h->bar.mode, GM_LIVE);
  // Leaving the page in playback gives the history back.
  OBJM_DestroyPage();
  EXPECT_EQ(fHisUsed, 0u);
  EXPECT_EQ(g_->bar.mode, GM_LIVE);
}

}  // namespace
