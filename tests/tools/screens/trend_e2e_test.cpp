// The example's trend page on the real controller: the two-pen battery-backed chart
// samples, keeps its trace over a board power cut with a dashed gap line after it,
// and over a download that leaves the stored program in force, and its hour files on
// the SD card hold rows python3 reads.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "core/plc_regs.h"
#include "core/progstore/controller_proc.h"
#include "support/temp_root.h"
#include "support/wait_until.h"
#include "tools/proglink/link.h"
#include "tools/screenshot/frame.h"
#include "tools/screenshot/pngio.h"
#include "tools/tool_run.h"

namespace {

// The chart's plot lies inside these columns and rows (record 10,10 .. 789,409).
constexpr int kLeft = 80, kRight = 780, kTop = 60, kBottom = 330;

struct Trace {
  int redColumns = 0;     // columns holding pen 1's red
  std::vector<int> gaps;  // columns whose pixels, bar the pens', are mostly the gap line's black
};

Trace Look(const Rgb565Image& img) {
  Trace t;
  for (int x = kLeft; x < kRight; ++x) {
    int red = 0, blue = 0, black = 0;
    for (int y = kTop; y < kBottom; ++y) {
      const u16 p = img.px[static_cast<size_t>(y) * img.width + x];
      red += p == 0xF800;
      blue += p == 0x001F;
      black += p == 0x0000;
    }
    if (red) ++t.redColumns;
    // The pens' joins across a gap start in its column and may cover much of it.
    if (black >= 10 && black * 3 > kBottom - kTop - red - blue) t.gaps.push_back(x);
  }
  return t;
}

class TrendPage : public ::testing::Test {
 protected:
  void SetUp() override {
    ::mkdir(root.path("/sim").c_str(), 0755);
    std::ofstream(root.path("/sim/board.conf")) << "io_slot0=0xA20F\n";
  }
  // Whatever the test did, the controller reported no undefined behaviour.
  void TearDown() override {
    EXPECT_EQ(ctl.Stderr().find("runtime error"), std::string::npos) << ctl.Stderr();
    EXPECT_EQ(ctl.Stderr().find("Sanitizer"), std::string::npos) << ctl.Stderr();
  }
  ToolResult Tool(std::vector<std::string> argv) { return RunTool(argv, root.dir()); }
  ToolResult Proglink(std::vector<std::string> args) {
    std::vector<std::string> argv = {PROGLINK_BINARY, "--port", ctl.Port(), "--timeout", "30000", "--quiet"};
    argv.insert(argv.end(), args.begin(), args.end());
    return Tool(argv);
  }
  // The display file as board-screenshot reads it (waits look at it many times).
  bool Shot(Rgb565Image* img) {
    std::string err;
    return Frame_Read(root.dir(), img, &err);
  }
  // Shows the trend page (screen 5) and waits until the chart has drawn `columns`.
  bool TrendShows(int columns, Trace* seen) {
    Proglink({"set", "%SR1", "5"});
    return WaitUntil([&] {
      Rgb565Image img;
      if (!Shot(&img)) return false;
      *seen = Look(img);
      return seen->redColumns >= columns;
    });
  }
  std::string Console() const { return root.read("/sim/console.log"); }
  TempRoot root;
  ControllerProc ctl{root};
};

proglink::Bytes ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return proglink::Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string WriteBytes(const std::string& path, const proglink::Bytes& b) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  return path;
}

TEST_F(TrendPage, HistoryOverAPowerCutAndFilesPythonReads) {
  ASSERT_TRUE(ctl.Start());
  ASSERT_EQ(Tool({BOARD_BINARY, "card", "insert", "sd"}).code, 0);
  ASSERT_EQ(Proglink({"download", EXAMPLE_DIR}).code, 0);
  ASSERT_EQ(Proglink({"mode", "run"}).code, 0);
  Trace before;
  ASSERT_TRUE(TrendShows(6, &before)) << before.redColumns;
  // The ring's first column is the start's gap, left of the columns looked at.
  EXPECT_TRUE(before.gaps.empty()) << before.gaps.front();

  ASSERT_EQ(Tool({BOARD_BINARY, "power-cut"}).code, 0);
  ctl.Stop(0);
  ASSERT_TRUE(ctl.Start());
  Trace after;
  ASSERT_TRUE(TrendShows(before.redColumns + 4, &after)) << after.redColumns;
  // The old trace, one dashed gap line, then new samples to its right.
  ASSERT_EQ(after.gaps.size(), 1u);
  const int gap = after.gaps[0];
  Rgb565Image img;
  ASSERT_TRUE(Shot(&img));
  int left = 0, right = 0;
  for (int x = kLeft; x < kRight; ++x)
    for (int y = kTop; y < kBottom; ++y)
      if (img.px[static_cast<size_t>(y) * img.width + x] == 0xF800) (x < gap ? left : right) += 1;
  EXPECT_GT(left, 0);
  EXPECT_GT(right, 0);
  // Its dashes: every other pixel, so no two black ones touch down the gap's column.
  int black = 0, touching = 0;
  for (int y = kTop; y < kBottom; ++y) {
    const bool b = img.px[static_cast<size_t>(y) * img.width + gap] == 0;
    black += b;
    touching += b && img.px[static_cast<size_t>(y - 1) * img.width + gap] == 0;
  }
  EXPECT_GE(black, 10);
  EXPECT_EQ(touching, 0);

  // A stop of the run mode: the samples after it follow a second gap line.
  ASSERT_EQ(Proglink({"mode", "stop"}).code, 0);
  ASSERT_EQ(Proglink({"mode", "run"}).code, 0);
  Trace resumed;
  ASSERT_TRUE(TrendShows(after.redColumns + 3, &resumed)) << resumed.redColumns;
  ASSERT_EQ(resumed.gaps.size(), 2u);
  EXPECT_EQ(resumed.gaps[0], gap);

  // Every sample is a row of 7 x 2 + 23 bytes in the hour's file under TRENDS.
  const std::string card = root.path("/sim/cards/sd");
  const std::string check =
      "cd '" + card + "' && /usr/bin/python3 -c '\n"
      "import csv, glob\n"
      "files = [f for f in glob.glob(\"*/*/*\") if f.upper().startswith(\"TRENDS/\")]\n"
      "assert files, files\n"
      "n = 0\n"
      "for f in files:\n"
      "    raw = open(f, \"rb\").read()\n"
      "    assert raw.startswith(b\"Date,Time,Pen1,Pen2\\n\"), raw[:30]\n"
      "    lines = raw[20:].split(b\"\\n\")[:-1]\n"
      "    assert all(len(l) + 1 == 37 for l in lines), lines[:3]\n"
      "    rows = list(csv.reader(open(f)))[1:]\n"
      "    assert all(len(r) == 4 and r[1][-2:] in (\"AM\", \"PM\") for r in rows)\n"
      "    [int(r[2]) + int(r[3]) for r in rows]\n"
      "    n += len(rows)\n"
      "assert n >= 8, n\n'";
  EXPECT_TRUE(WaitUntil([&] { return std::system((check + " 2>/dev/null").c_str()) == 0; }));
  EXPECT_EQ(std::system(check.c_str()), 0);
}

// A download that stores nothing (cut by the tool's going, an item refused, the items
// refused against one another at its end) leaves the stored program in force, and the
// chart's ring with it: the trace goes on after a gap. A completed download starts the
// ring empty.
TEST_F(TrendPage, ADownloadThatStoresNothingKeepsTheRingAndACompletedOneEmptiesIt) {
  ASSERT_TRUE(ctl.Start());
  ASSERT_EQ(Proglink({"download", EXAMPLE_DIR}).code, 0);
  ASSERT_EQ(Proglink({"mode", "run"}).code, 0);
  Trace seen;
  ASSERT_TRUE(TrendShows(6, &seen)) << seen.redColumns;
  ASSERT_TRUE(seen.gaps.empty()) << seen.gaps.front();

  const std::string dir = EXAMPLE_DIR;
  const proglink::Bytes screens = ReadBytes(dir + "/item-7.bin"), strings = ReadBytes(dir + "/item-8.bin");
  ASSERT_GT(screens.size(), 64u);
  ASSERT_GT(strings.size(), 1u);
  ASSERT_EQ(screens[28], 2) << "the example's screens count two sets";
  ASSERT_EQ(strings[0], 2) << "and its strings say two";
  const std::string cutScreens =
      WriteBytes(root.path("/cut-item-7.bin"), proglink::Bytes(screens.begin(), screens.begin() + screens.size() / 2));
  proglink::Bytes oneSet = strings;  // whole by itself, a set short of the screens'
  oneSet[0] = 1;
  oneSet.push_back(0);
  const std::string oneSetStrings = WriteBytes(root.path("/strings-one-set.bin"), oneSet);

  struct Case {
    const char* what;
    std::function<void()> cut;
  } cases[] = {
      {"the screens item cut short, refused",
       [&] { EXPECT_NE(Proglink({"download", "7:" + cutScreens}).code, 0); }},
      {"strings refused against the screens at the download's end",
       [&] { EXPECT_NE(Proglink({"download", "8:" + oneSetStrings}).code, 0); }},
      {"the tool gone inside the screens item",
       [&] {
         proglink::Link link;
         ASSERT_TRUE(ctl.Connect(link));
         ASSERT_EQ(link.SetMode(0), proglink::Status::Ok);
         ASSERT_EQ(link.CommLock(true, 10000), proglink::Status::Ok);
         ASSERT_EQ(link.Command(4, {7}), proglink::Status::Ok);
         link.Send(0xFF, proglink::Bytes(screens.begin(), screens.begin() + 64));
         ASSERT_EQ(link.ReadByte(20000), 0xA0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t before = Console().size();
    c.cut();
    ASSERT_TRUE(WaitUntil([&] { return Console().find("the stored program is in force again", before) != std::string::npos; }))
        << Console().substr(before);
    ASSERT_EQ(Proglink({"mode", "run"}).code, 0);
    // The page draws the ring whole when it opens: the trace before the download is
    // there at once, where an emptied ring would grow from one column a sample. Two
    // looks in a row that agree: one look can catch a paint half done.
    Trace after;
    int last = -1;
    ASSERT_TRUE(TrendShows(1, &after));
    ASSERT_TRUE(WaitUntil([&] {
      const int previous = last;
      Rgb565Image img;
      if (!Shot(&img)) return false;
      after = Look(img);
      last = after.redColumns;
      return last >= 1 && last == previous;
    }));
    EXPECT_GE(after.redColumns, seen.redColumns) << ctl.Stderr();
    ASSERT_TRUE(TrendShows(seen.redColumns + 2, &seen)) << seen.redColumns;
  }

  ASSERT_EQ(Proglink({"download", EXAMPLE_DIR}).code, 0);
  ASSERT_EQ(Proglink({"mode", "run"}).code, 0);
  Trace fresh;
  ASSERT_TRUE(TrendShows(3, &fresh)) << fresh.redColumns;
  EXPECT_TRUE(fresh.gaps.empty()) << fresh.gaps.size();
  EXPECT_LT(fresh.redColumns, seen.redColumns);
}

// The example's screens rebuilt with a third pen on its trend chart and downloaded
// (the screens' items alone) while the hour's file holds the two pens' rows: that
// file is kept as it is, and the three pens' rows go to the hour's next name, with
// their own header, said once on the console.
TEST_F(TrendPage, AChartGivenAnotherPenWritesTheHourToTheNextName) {
  std::ofstream(root.path("/sim/board.conf")) << "io_slot0=0xA20F\nrtc=2026-03-14 09:26:00\n";
  ASSERT_TRUE(ctl.Start());
  ASSERT_EQ(Tool({BOARD_BINARY, "card", "insert", "sd"}).code, 0);
  ASSERT_EQ(Proglink({"download", EXAMPLE_DIR}).code, 0);
  ASSERT_EQ(Proglink({"mode", "run"}).code, 0);
  const std::string hour = root.path("/sim/cards/sd/TRENDS/26"), old = hour + "/031409.CSV", next = hour + "/031409_1.CSV";
  // The rows of a file: its header, then each line with its line feed.
  auto lines = [](const std::string& path) {
    std::vector<std::string> v;
    std::ifstream in(path, std::ios::binary);
    for (std::string l; std::getline(in, l);) v.push_back(l + "\n");
    return v;
  };
  Trace seen;
  ASSERT_TRUE(TrendShows(1, &seen));
  ASSERT_TRUE(WaitUntil([&] { return lines(old).size() >= 4; })) << Console();

  // The chart's record with a third pen (%R52): eight bytes more.
  std::ifstream src(std::string(SOURCE_DIR) + "/tools/example/screens.scr");
  std::string scr((std::istreambuf_iterator<char>(src)), std::istreambuf_iterator<char>());
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"    length 100 ", "    length 108 "},
           {"    pens 2\n", "    pens 3\n"},
           {"    pen2-length 16\n", "    pen2-length 16\n    pen3-colour 0x07E0\n    pen3-style 1\n    pen3 %R52\n"
                                   "    pen3-length 16\n"}}) {
    const size_t at = scr.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    scr.replace(at, from.size(), to);
  }
  const std::string dir = root.path("/screens3"), items = dir + "/items";
  std::filesystem::create_directories(items);
  std::filesystem::create_directory_symlink(std::string(SOURCE_DIR) + "/tools/example/pictures", dir + "/pictures");
  std::ofstream(dir + "/screens.scr") << scr;
  const ToolResult built = Tool({SCRGEN_BINARY, "build", dir + "/screens.scr", items});
  ASSERT_EQ(built.code, 0) << built.err;
  ASSERT_EQ(Proglink({"download", items}).code, 0);
  ASSERT_EQ(Proglink({"mode", "run"}).code, 0);
  Proglink({"set", "%SR1", "5"});
  ASSERT_TRUE(WaitUntil([&] { return lines(next).size() >= 4; })) << Console();

  const std::vector<std::string> before = lines(old), after = lines(next);
  ASSERT_FALSE(before.empty());
  EXPECT_EQ(before[0], "Date,Time,Pen1,Pen2\n");
  for (size_t i = 1; i < before.size(); ++i) EXPECT_EQ(before[i].size(), 37u) << i << ": " << before[i];
  EXPECT_EQ(after[0], "Date,Time,Pen1,Pen2,Pen3\n");
  for (size_t i = 1; i < after.size(); ++i) EXPECT_EQ(after[i].size(), 44u) << i << ": " << after[i];
  const std::string told = "trend rows of \\TRENDS: TRENDS\\26\\031409.csv holds other columns and is kept as it is; "
                           "the rows of these columns go to TRENDS\\26\\031409_1.csv";
  const std::string console = Console();
  EXPECT_NE(console.find(told), std::string::npos) << console;
  EXPECT_EQ(console.find(told), console.rfind(told)) << "told once";
}

// The chart's rows wait in its buffer while the card is out; a power cut loses
// them with it, and the console says how many.
TEST_F(TrendPage, RowsTheCardHasNotTakenAtAPowerCutAreTold) {
  ASSERT_TRUE(ctl.Start());
  ASSERT_EQ(Proglink({"download", EXAMPLE_DIR}).code, 0);
  ASSERT_EQ(Proglink({"mode", "run"}).code, 0);
  // No card: a sample a second stays in the buffer.
  Trace seen;
  ASSERT_TRUE(TrendShows(4, &seen)) << seen.redColumns;
  ASSERT_EQ(Tool({BOARD_BINARY, "power-cut"}).code, 0);
  ctl.Stop(0);
  const std::string console = Console();
  const size_t told = console.find(" rows not yet written are lost: the buffer is not kept over a power-down");
  ASSERT_NE(told, std::string::npos) << console;
  const std::string who = "trend rows of \\TRENDS: ";
  const size_t line = console.rfind(who, told);
  ASSERT_NE(line, std::string::npos) << console;
  EXPECT_GE(std::atoi(console.c_str() + line + who.size()), 3) << console.substr(line);
}

}  // namespace
