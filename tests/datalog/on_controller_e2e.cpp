// Alarms and recipes on the running controller with the example application:
// inputs set with proglink, touches from the board tool, the display read with
// board-screenshot (compared with reviewed pictures), power cuts from the board
// tool, and the recipe file written and read by python3.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <span>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/cf_api.h"
#include "core/hdisk.h"
#include "core/plc_regs.h"
#include "datalog/alarm.h"
#include "core/progstore/controller_proc.h"
#include "support/on_controller.h"
#include "support/exec_args.h"
#include "support/own_netns.h"
#include "support/temp_root.h"
#include "support/wait_until.h"
#include "tools/proglink/link.h"
#include "tools/screenshot/pngio.h"
#include "tools/blocks/datalog_block.h"
#include "tools/slow_storage.h"
#include "tools/tool_run.h"

namespace {

using proglink::Status;

struct Rect {
  int l, t, r, b;  // inclusive
};

class OnTheController : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(root_.path("/sim"));
    // The example fits a module in slot 0; the clock starts on a known day.
    std::ofstream(root_.path("/sim/board.conf")) << "io_slot0=0xA20F\nrtc=2026-03-14 09:26:00\n";
    ASSERT_TRUE(ctl_.Start());
    // A controller still busy with its start on a loaded machine may refuse (4) or
    // miss (3) the first download; the second is answered.
    const std::vector<std::string> download = {PROGLINK_BINARY, "--port", ctl_.Port(), "--timeout", "30000", "--quiet",
                                               "download", EXAMPLE_DIR};
    int code = Tool(download).code;
    if (code == 3 || code == 4) code = Tool(download).code;
    ASSERT_EQ(code, 0);
    ASSERT_EQ(Tool({PROGLINK_BINARY, "--port", ctl_.Port(), "--timeout", "30000", "mode", "run"}).code, 0);
    Reconnect();
    ASSERT_TRUE(WaitUntil([&] { return Sr(1) == 2; })) << "the home page";
  }
  void TearDown() override {
    EXPECT_EQ(ctl_.Stderr().find("runtime error"), std::string::npos) << ctl_.Stderr();
    EXPECT_EQ(ctl_.Stderr().find("Sanitizer"), std::string::npos) << ctl_.Stderr();
  }

  void Reconnect() {
    link_ = std::make_unique<proglink::Link>();
    ASSERT_TRUE(ctl_.Connect(*link_));
  }
  ToolResult Tool(const std::vector<std::string>& argv) { return RunTool(argv, root_.dir()); }
  int Sr(u32 n) { return OnCtl_Sr(*link_, n); }
  u32 Sr32(u32 n) { return static_cast<u32>(Sr(n)) | static_cast<u32>(Sr(n + 1)) << 16; }
  int Get(const char* reg) {
    const ToolResult r = Tool({PROGLINK_BINARY, "--port", ctl_.Port(), "--timeout", "30000", "get", reg});
    return r.code == 0 ? std::atoi(r.out.c_str()) : -1;
  }
  void Set(const char* reg, int value) {
    EXPECT_EQ(Tool({PROGLINK_BINARY, "--port", ctl_.Port(), "--timeout", "30000", "set", reg, std::to_string(value)}).code, 0) << reg;
  }
  void SetBit(const char* reg, int value) {
    EXPECT_EQ(Tool({PROGLINK_BINARY, "--port", ctl_.Port(), "--timeout", "30000", "set", reg, std::to_string(value), "1"}).code, 0) << reg;
  }
  // The clock to 09:26:00, so that every time stamp of the next seconds shows 09:26.
  void Clock() {
    EXPECT_EQ(link_->WriteRegister(SR_Addr(44), 48, {0, 0, 26, 0, 9, 0}), Status::Ok);
  }
  // A touch and its release in one write: sent apart, a loaded machine can hold
  // the press past the keys' repeat delay, and a held key repeats (an arrow
  // moves two rows, a keypad digit is typed twice).
  void Tap(int x, int y) { EXPECT_EQ(Tool({BOARD_BINARY, "tap", std::to_string(x), std::to_string(y)}).code, 0); }
  void TapTo(int x, int y, int screen) {
    Tap(x, y);
    EXPECT_TRUE(WaitUntil([&] { return Sr(1) == screen; })) << "screen " << screen << ", %SR1 = " << Sr(1);
  }
  bool Shot(Rgb565Image* img) { return OnCtl_Shot(root_, img); }
  static Rgb565Image Crop(const Rgb565Image& img, const Rect& r) { return OnCtl_Crop(img, r.l, r.t, r.r, r.b); }
  // Waits until the region of the display equals the reviewed picture
  // (GOLDEN_UPDATE=1 writes it anew: look at it before committing).
  bool Shows(const char* name, const Rect& r) {
    const std::string golden = std::string(GOLDEN_DIR) + "/" + name + ".png";
    std::string err;
    Rgb565Image now;
    if (const char* upd = std::getenv("GOLDEN_UPDATE"); upd && *upd == '1') {
      Settled(r);
      return Shot(&now) && Png_Write565(golden, Crop(now, r), &err);
    }
    Rgb565Image want;
    if (!Png_Read565(golden, &want, &err)) return false;
    const bool ok = WaitUntil([&] { return Shot(&now) && Crop(now, r).px == want.px; });
    if (!ok) Png_Write565(root_.path("/") + name + ".actual.png", Crop(now, r), &err);
    return ok;
  }
  // Waits until the region has not changed for 0.7 s.
  void Settled(const Rect& r) {
    Rgb565Image prev, now;
    auto since = std::chrono::steady_clock::now();
    WaitUntil([&] {
      if (!Shot(&now)) return false;
      if (Crop(now, r).px != prev.px) {
        prev = Crop(now, r);
        since = std::chrono::steady_clock::now();
      }
      return std::chrono::steady_clock::now() - since > std::chrono::milliseconds(700);
    });
  }
  Rgb565Image Region(const Rect& r) {
    Rgb565Image now;
    EXPECT_TRUE(Shot(&now));
    return now.width ? Crop(now, r) : now;
  }
  // The card's recipe folder, made.
  std::string RecipeFolder() {
    const std::string folder = root_.path("/sim/cards/sd/RECIPES");
    std::filesystem::create_directories(folder);
    return folder;
  }
  // python3 -c `code` with `file` as its argument; its exit status.
  static int Python(const std::string& code, const std::string& file) {
    return std::system(("/usr/bin/python3 -c '" + code + "' '" + file + "'").c_str());
  }
  // The start of a python program that writes rows to the CSV file argv[1] names.
  static inline const std::string kWriteRows =
      "import csv,sys\nw=csv.writer(open(sys.argv[1],\"w\",newline=\"\"),lineterminator=\"\\n\")\n";
  // The example's screens with each edit's first text replaced by its second (the
  // first place it stands), built as a program folder of the root; its path.
  std::string Screens(const std::string& name, const std::vector<std::pair<std::string, std::string>>& edits) {
    std::ifstream in(std::string(SOURCE_DIR) + "/tools/example/screens.scr");
    std::string source((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const auto& [was, now] : edits) {
      const size_t at = source.find(was);
      EXPECT_NE(at, std::string::npos) << was;
      if (at != std::string::npos) source.replace(at, was.size(), now);
    }
    // scrgen finds the pictures beside its source.
    if (!std::filesystem::exists(root_.path("/pictures")))
      std::filesystem::create_directory_symlink(std::string(SOURCE_DIR) + "/tools/example/pictures", root_.path("/pictures"));
    const std::string scr = root_.path(("/" + name + ".scr").c_str()), folder = root_.path(("/" + name).c_str());
    std::ofstream(scr) << source;
    EXPECT_EQ(Tool({SCRGEN_BINARY, "build", scr, folder}).code, 0) << name;
    return folder;
  }
  // The card in, the log's file made, then the card's room cut to what it holds:
  // the log's rows are refused and wait in its ring.
  void CardRefusesTheLogsRows() {
    ASSERT_EQ(Tool({BOARD_BINARY, "card", "insert", "sd"}).code, 0);
    ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(root_.path("/sim/cards/sd/LOGS/EXAMPLE")); }));
    ASSERT_TRUE(WaitUntil([&] { return Sr(175) == 0; })) << "the card is ready";
    unsigned long long used = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root_.path("/sim/cards/sd")))
      if (e.is_regular_file()) used += e.file_size();
    ASSERT_EQ(Tool({BOARD_BINARY, "card", "capacity", "sd", std::to_string(used + 8)}).code, 0);
    ASSERT_TRUE(WaitUntil([&] { return root_.read("/sim/console.log").find("data log EXAMPLE: the card refused") != std::string::npos; }))
        << root_.read("/sim/console.log");
  }
  // The data log (item 22) of this text downloaded alone, and the controller set running.
  void DownloadDatalog(const std::string& text) {
    blocks::Bytes item;
    std::string err;
    ASSERT_TRUE(blocks::DatalogFromText(text, &item, &err)) << err;
    const std::string file = root_.path("/datalog.bin");  // the item's payload
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(item.data()), static_cast<long>(item.size()));
    ASSERT_EQ(Tool({PROGLINK_BINARY, "--port", ctl_.Port(), "--timeout", "30000", "--quiet", "download", "22:" + file}).code, 0);
    ASSERT_EQ(Tool({PROGLINK_BINARY, "--port", ctl_.Port(), "--timeout", "30000", "mode", "run"}).code, 0);
  }
  // The rows (lines) of every file in a log's folder on a card; 0 when there is none.
  int LoggedLines(const std::string& folder) {
    int n = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(root_.path(folder.c_str()), ec)) {
      const std::string text = root_.read((folder + "/" + e.path().filename().string()).c_str());
      n += static_cast<int>(std::count(text.begin(), text.end(), '\n'));
    }
    return n;
  }
  // The events of the alarm history in bbram.dta as stored, or -1 (none there, or broken).
  int SavedAlarmEvents() {
    std::ifstream in(root_.path("/mnt/cfg/bbram.dta"), std::ios::binary);
    std::vector<u8> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t image = file.size() == BBRAM_SIZE ? 0 : 8;  // behind its header
    if (file.size() < image + 128 + ALRM_HIST_BYTES) return -1;
    return AlarmHistory_Check(std::span<const u8>(file.data() + image + 128, ALRM_HIST_BYTES));
  }
  // Where the console says the ring's rows were lost, with the log named; npos if not.
  size_t RowsLostLine(const std::string& console) {
    const size_t lost = console.find(" rows not yet written are lost: the ring is not kept over a power-down");
    if (lost == std::string::npos) return lost;
    const size_t line = console.rfind('\n', lost) + 1;
    EXPECT_EQ(console.find("] data log EXAMPLE: ", line), line + 20) << "the log is named: " << console;
    return lost;
  }
  void PowerCutAndRestart() {
    EXPECT_EQ(Tool({BOARD_BINARY, "power-cut"}).code, 0);
    const int st = ctl_.Stop(0);  // waits for the power-down to end the process
    EXPECT_TRUE(WIFEXITED(st)) << st;
    ASSERT_TRUE(ctl_.Start());
    Reconnect();
    ASSERT_TRUE(WaitUntil([&] { return Sr(1) == 2 && Sr(5) == 2; })) << "running on the home page again";
  }

  TempRoot root_;
  ControllerProc ctl_{root_};
  std::unique_ptr<proglink::Link> link_;
};

const Rect kScreen{0, 0, 799, 479};
const Rect kHistory{20, 230, 779, 349};
// Keys of the alarm viewer (640 x 480 on the 800 x 480 display).
int ViewerKeyX(int k) { return 80 + 25 + 83 * k + 38; }
constexpr int kViewerKeyY = 395 + 32;

// Alarms raised by inputs set with proglink: the active list and the history on
// page 7, %SR181 (unacknowledged groups) and %SR182 (active groups), the viewer
// a touch opens, acknowledge, return, remote acknowledge and clear on edges, and
// the history after power cuts, also after its saved image was damaged.
TEST_F(OnTheController, AlarmsTripShowAcknowledgeAndTheirHistorySurvivesAPowerCut) {
  TapTo(160, 400, 3);
  TapTo(425, 310, 8);
  EXPECT_TRUE(Shows("e2e_alarms_none", kHistory)) << "no history yet";
  Clock();
  Set("%R400", 1);  // Pump fault (group 1)
  EXPECT_TRUE(WaitUntil([&] { return Sr32(181) == 0x00010001u; })) << std::hex << Sr32(181);
  Set("%R400", 3);  // and Tank high (group 2)
  EXPECT_TRUE(WaitUntil([&] { return Sr32(181) == 0x00030003u; })) << std::hex << Sr32(181);
  EXPECT_TRUE(Shows("e2e_alarms_tripped", kScreen)) << "two ALM rows with date and time, in both lists";

  // A touch on the active list opens the viewer; Ack acknowledges the selected,
  // newest alarm: its bit of %SR181 clears, its row shows ACK.
  Tap(400, 120);
  EXPECT_TRUE(Shows("e2e_alarm_viewer", kScreen)) << "\"Alarm Viewer\"";
  Clock();
  Tap(ViewerKeyX(0), kViewerKeyY);
  EXPECT_TRUE(WaitUntil([&] { return Sr32(181) == 0x00030001u; })) << std::hex << Sr32(181);
  EXPECT_TRUE(Shows("e2e_alarm_ack", kScreen));
  Tap(ViewerKeyX(6), kViewerKeyY);  // Esc

  // The acknowledged alarm's input off removes it; the other one's makes it RTN.
  Clock();
  Set("%R400", 1);
  EXPECT_TRUE(WaitUntil([&] { return Sr32(181) == 0x00010001u; })) << std::hex << Sr32(181);
  Clock();
  Set("%R400", 0);
  EXPECT_TRUE(WaitUntil([&] { return Sr32(181) == 0x00000001u; })) << "returned, still unacknowledged";
  EXPECT_TRUE(Shows("e2e_alarms_rtn", kScreen)) << "RTN in the active list, every event in the history";

  // Remote acknowledge acts on a rising edge of its bit, not on its level.
  Set("%R410", 1);
  EXPECT_TRUE(WaitUntil([&] { return Sr32(181) == 0; }));
  Clock();
  Set("%R400", 1);
  EXPECT_TRUE(WaitUntil([&] { return Sr32(181) == 0x00010001u; }));
  Set("%R400", 1);  // a few passes with the bit still on
  EXPECT_EQ(Sr32(181), 0x00010001u) << "no edge, no acknowledge";
  Set("%R410", 0);
  Set("%R410", 1);
  EXPECT_TRUE(WaitUntil([&] { return Sr32(181) == 0x00010000u; })) << std::hex << Sr32(181);
  // Remote clear the same way: the alarm leaves the list while its input stays on.
  Set("%R420", 1);
  EXPECT_TRUE(WaitUntil([&] { return Sr32(181) == 0; })) << std::hex << Sr32(181);
  Set("%R400", 0);
  Set("%R410", 0);
  Set("%R420", 0);

  // The history as shown before a power cut is the history after it.
  ASSERT_TRUE(WaitUntil([&] { return Sr32(181) == 0; }));
  EXPECT_TRUE(Shows("e2e_alarms_history", kHistory)) << "the newest three of the eight events";
  PowerCutAndRestart();
  TapTo(160, 400, 3);
  TapTo(425, 310, 8);
  EXPECT_TRUE(Shows("e2e_alarms_history", kHistory)) << "the same history after the power cut";

  // A damaged saved image (its magic) gives an empty history; the controller runs.
  EXPECT_EQ(Tool({BOARD_BINARY, "power-cut"}).code, 0);
  ctl_.Stop(0);
  {
    std::fstream f(root_.path("/mnt/cfg/bbram.dta"), std::ios::in | std::ios::out | std::ios::binary);
    std::string image((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const std::string magic("\x79\x56\x34\x12", 4);
    const size_t at = image.find(magic);
    ASSERT_NE(at, std::string::npos);
    f.seekp(static_cast<std::streamoff>(at));
    f.put('\x78');
  }
  ASSERT_TRUE(ctl_.Start());
  Reconnect();
  ASSERT_TRUE(WaitUntil([&] { return Sr(1) == 2 && Sr(5) == 2; }));
  const int scans = Get("%R1");
  EXPECT_TRUE(WaitUntil([&] { return Get("%R1") != scans; })) << "the scan goes on";
  TapTo(160, 400, 3);
  TapTo(425, 310, 8);
  EXPECT_TRUE(Shows("e2e_alarms_none", kHistory)) << "an empty history";
}

// An alarm that returned unacknowledged stays in the operator's list over a clean
// stop, a power cut and a kill, until it is acknowledged. The kill comes after an
// alarm that the last power-down did not save: the test waits until the saved image
// holds it (a kill saves nothing), then kills.
TEST_F(OnTheController, AnUnacknowledgedAlarmStaysListedOverStopPowerCutAndKill) {
  Set("%R400", 1);  // Pump fault (group 1)
  ASSERT_TRUE(WaitUntil([&] { return Sr32(181) == 0x00010001u; })) << std::hex << Sr32(181);
  Set("%R400", 0);
  ASSERT_TRUE(WaitUntil([&] { return Sr32(181) == 0x00000001u; })) << "returned, still unacknowledged";
  auto restart = [&](int sig) {
    const int st = ctl_.Stop(sig);
    if (sig != SIGKILL) {
      EXPECT_TRUE(WIFEXITED(st)) << st;
    }
    ASSERT_TRUE(ctl_.Start());
    Reconnect();
    ASSERT_TRUE(WaitUntil([&] { return Sr(5) == 2; })) << "running again";
  };
  restart(SIGINT);
  EXPECT_TRUE(WaitUntil([&] { return Sr32(181) == 0x00000001u; })) << "after Ctrl-C and a start: " << std::hex << Sr32(181);
  PowerCutAndRestart();
  EXPECT_TRUE(WaitUntil([&] { return Sr32(181) == 0x00000001u; })) << "after a power cut: " << std::hex << Sr32(181);

  Set("%R400", 2);  // Tank high (group 2), after the last power-down
  ASSERT_TRUE(WaitUntil([&] { return Sr32(181) == 0x00020003u; })) << std::hex << Sr32(181);
  Set("%R400", 0);
  ASSERT_TRUE(WaitUntil([&] { return Sr32(181) == 0x00000003u; })) << std::hex << Sr32(181);
  // The saved image's alarm list record ("ALS2", 16 bytes, then 14 a alarm): the
  // state of the second alarm.
  auto saved = [&] {
    const std::string image = root_.read("/mnt/cfg/bbram.dta");
    const size_t at = image.find("ALS2");
    if (at == std::string::npos || at + 32 > image.size()) return -1;
    return static_cast<int>(static_cast<u8>(image[at + 30]) | static_cast<u8>(image[at + 31]) << 8);
  };
  ASSERT_TRUE(WaitUntil([&] { return saved() == 1; })) << "the saved image holds the returned alarm: " << saved();
  restart(SIGKILL);
  EXPECT_TRUE(WaitUntil([&] { return Sr32(181) == 0x00000003u; })) << "after a kill: " << std::hex << Sr32(181);
  // Live entries: a remote acknowledge of both removes them.
  Set("%R410", 3);
  EXPECT_TRUE(WaitUntil([&] { return Sr32(181) == 0; })) << std::hex << Sr32(181);
  Set("%R410", 0);
}

// A download keeps the operator's alarm list, whatever items it brings: the data
// log alone, the screens item byte for byte, the whole program. A download whose
// alarm configuration changed keeps the alarms it still has as they were (same
// input register, group and text), wherever they now stand (one added in front,
// two swapped), and names on the console each unacknowledged alarm it dropped,
// counted in %SR223..224.
TEST_F(OnTheController, ADownloadKeepsTheAlarmListAndTellsWhatAChangedConfigurationDrops) {
  Set("%R400", 3);  // Pump fault (group 1), Tank high (group 2)
  ASSERT_TRUE(WaitUntil([&] { return Sr32(181) == 0x00030003u; })) << std::hex << Sr32(181);
  Set("%R400", 0);
  ASSERT_TRUE(WaitUntil([&] { return Sr32(181) == 0x00000003u; })) << "returned, still unacknowledged";
  const std::string list = "  alarm pumpfault\n  alarm tankhigh\n";
  const std::string swapped = Screens("swapped", {{list, "  alarm tankhigh\n  alarm pumpfault\n"}});
  const std::string front = Screens("front", {{list, "  alarm active\n" + list}});  // both move one bit up
  // Tank high's text changed: another alarm; Pump fault moves back to bit 0.
  const std::string changed =
      Screens("changed", {{"text tankhigh group 2 \"Tank high\"", "text tankhigh group 2 \"Tank overflow\""}});

  const std::string program = EXAMPLE_DIR;
  struct Case {
    const char* what;
    std::string items;
    u32 unacknowledged;  // %SR181 after it
    const char* console;
    u32 droppedSinceStart;  // %SR223..224 after it
    const char* named = nullptr;  // the line that names the dropped alarm
  };
  const Case cases[] = {
      {"the data log alone", "22:" + program + "/item-22.bin", 0x3, nullptr, 0},
      {"the screens item as it is", "7:" + program + "/item-7.bin", 0x3, nullptr, 0},
      {"the whole program", program, 0x3, nullptr, 0},
      {"two alarms swapped", swapped, 0x3, nullptr, 0},
      {"swapped back", program, 0x3, nullptr, 0},
      {"an alarm added in front", front, 0x3, nullptr, 0},
      {"screens whose Tank high is another text", changed, 0x1,
       "Alarm list: 1 unacknowledged alarm dropped: the new alarm configuration does not have it as it was "
       "(input, group and text); 1 since the start (%SR223)",
       1, "Alarm list: dropped alarm 3 of the earlier configuration (input bit 2, returned, unacknowledged, since 20"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Set("%SR1", 7);  // the alarm page: the load shows the home page again
    ASSERT_TRUE(WaitUntil([&] { return Sr(1) == 7; }));
    const size_t said = root_.read("/sim/console.log").size();
    ASSERT_EQ(Tool({PROGLINK_BINARY, "--port", ctl_.Port(), "--timeout", "30000", "--quiet", "download", c.items}).code, 0);
    ASSERT_EQ(Tool({PROGLINK_BINARY, "--port", ctl_.Port(), "--timeout", "30000", "mode", "run"}).code, 0);
    Reconnect();
    ASSERT_TRUE(WaitUntil([&] { return Sr(1) == 2 && Sr(5) == 2; })) << "loaded and running";
    const int scans = Get("%R1");
    ASSERT_TRUE(WaitUntil([&] { return Get("%R1") > scans + 100; })) << "the alarms have been updated since";
    EXPECT_EQ(Sr32(181), c.unacknowledged) << std::hex << Sr32(181);
    const std::string console = root_.read("/sim/console.log").substr(said);
    if (c.console) EXPECT_NE(console.find(c.console), std::string::npos) << console;
    else EXPECT_EQ(console.find("Alarm list"), std::string::npos) << console;
    if (c.named) {
      EXPECT_NE(console.find(c.named), std::string::npos) << console;
    }
    EXPECT_EQ(Sr32(223), c.droppedSinceStart);
  }
  // The alarm kept is a live entry: a remote acknowledge removes it.
  Set("%R410", 1);
  EXPECT_TRUE(WaitUntil([&] { return Sr32(181) == 0; })) << std::hex << Sr32(181);
  Set("%R410", 0);
}

// A download that moves the alarm texts in the screen program's strings (an alarm
// with its text added in front of the others) keeps the history's texts: the history
// page and the alarm viewer show the earlier events as they showed them before.
TEST_F(OnTheController, ADownloadThatMovesTheAlarmTextsKeepsTheHistorysTexts) {
  Clock();
  Set("%R400", 3);  // Pump fault (group 1), Tank high (group 2)
  ASSERT_TRUE(WaitUntil([&] { return Sr32(181) == 0x00030003u; })) << std::hex << Sr32(181);
  Clock();
  Set("%R400", 0);
  ASSERT_TRUE(WaitUntil([&] { return Sr32(181) == 0x00000003u; })) << "returned, still unacknowledged";
  TapTo(160, 400, 3);
  TapTo(425, 310, 8);
  Settled(kScreen);
  const Rgb565Image before = Region(kHistory);
  ASSERT_GT(before.width, 0);
  Tap(400, 120);  // the viewer, over the active list: its rows are the two alarms
  ASSERT_TRUE(WaitUntil([&] { return Region(kScreen).px != before.px; }));
  Settled(kScreen);
  const Rgb565Image viewer = Region(kScreen);

  const std::string moved = Screens(
      "moved", {{"  text pumpfault group 1 \"Pump fault\"\n", "  text levellow group 1 \"Level low\"\n  text pumpfault group 1 \"Pump fault\"\n"},
                {"  text pumpfault group 1 \"Pumpenstoerung\"\n",
                 "  text levellow group 1 \"Pegel niedrig\"\n  text pumpfault group 1 \"Pumpenstoerung\"\n"},
                {"  alarm pumpfault\n", "  alarm levellow\n  alarm pumpfault\n"}});
  ASSERT_EQ(Tool({PROGLINK_BINARY, "--port", ctl_.Port(), "--timeout", "30000", "--quiet", "download", moved}).code, 0);
  ASSERT_EQ(Tool({PROGLINK_BINARY, "--port", ctl_.Port(), "--timeout", "30000", "mode", "run"}).code, 0);
  Reconnect();
  ASSERT_TRUE(WaitUntil([&] { return Sr(1) == 2 && Sr(5) == 2; })) << "loaded and running";
  EXPECT_TRUE(WaitUntil([&] { return Sr32(181) == 0x00000003u; })) << "both kept: " << std::hex << Sr32(181);
  TapTo(160, 400, 3);
  TapTo(425, 310, 8);
  Rgb565Image now;
  EXPECT_TRUE(WaitUntil([&] { return (now = Region(kHistory)).px == before.px; })) << "the history shows what it showed";
  if (now.px != before.px) {
    std::string err;
    Png_Write565(root_.path("/history.before.png"), before, &err);
    Png_Write565(root_.path("/history.after.png"), now, &err);
  }
  Tap(400, 120);
  EXPECT_TRUE(WaitUntil([&] { return Region(kScreen).px == viewer.px; })) << "the viewer shows what it showed";
}

// An alarm change is saved beside the scans, not in them: on storage whose every
// sync waits 20 s, the scans go on while the alarm's save waits, and once the
// storage lets it finish the saved image holds the alarm (a kill keeps it).
TEST_F(OnTheController, AnAlarmsSaveOnSlowStorageDoesNotHoldTheScans) {
  const std::string slow = root_.path("/slow"), syncing = slow + ".syncing";
  std::ofstream(slow) << 0;
  link_.reset();
  ASSERT_TRUE(WIFEXITED(ctl_.Stop(SIGINT)));
  ASSERT_TRUE(StartOnSlowStorage(ctl_, slow));
  Reconnect();
  ASSERT_TRUE(WaitUntil([&] { return Sr(5) == 2 && Sr(1) == 2; })) << "running, the home page";
  std::ofstream(slow) << 20000;
  Set("%R400", 1);  // Pump fault
  ASSERT_TRUE(WaitUntil([&] { return ::access(syncing.c_str(), F_OK) == 0; })) << "the alarm's save waits on the storage";
  const int scans = Get("%R1");
  EXPECT_TRUE(WaitUntil([&] { return Get("%R1") > scans + 100; })) << "scans since the save began: " << Get("%R1") - scans;
  EXPECT_EQ(::access(syncing.c_str(), F_OK), 0) << "the scans went on while the save waited";
  EXPECT_EQ(Sr32(181), 0x00010001u) << std::hex << Sr32(181);
  std::ofstream(slow) << 0;  // the storage lets the save finish
  // A save under way for an earlier change may end first: the alarm's own copy follows it.
  ASSERT_TRUE(WaitUntil([&] { return SavedAlarmEvents() >= 1; })) << "the alarm's save reaches the file";
  link_.reset();
  ctl_.Stop(SIGKILL);
  ASSERT_TRUE(ctl_.Start());
  Reconnect();
  // Listed unacknowledged (active again only if the kill kept %R400).
  EXPECT_TRUE(WaitUntil([&] { return Sr(5) == 2 && (Sr32(181) & 0xFFFF) == 1; }))
      << "the saved image holds the alarm: " << std::hex << Sr32(181);
}

// A second load of the screen program in one process (here a second download)
// keeps the trend chart's battery-backed ring apart from the alarm history: the
// chart page runs, and after a power cut the history saved in bbram.dta is the
// one the alarm raised before.
TEST_F(OnTheController, ASecondDownloadKeepsTheTrendRingOffTheAlarmHistory) {
  Set("%R400", 1);  // Pump fault
  ASSERT_TRUE(WaitUntil([&] { return Sr32(181) == 0x00010001u; })) << std::hex << Sr32(181);
  ASSERT_EQ(Tool({PROGLINK_BINARY, "--port", ctl_.Port(), "--timeout", "30000", "--quiet", "download", EXAMPLE_DIR}).code, 0);
  ASSERT_EQ(Tool({PROGLINK_BINARY, "--port", ctl_.Port(), "--timeout", "30000", "mode", "run"}).code, 0);
  Reconnect();
  ASSERT_TRUE(WaitUntil([&] { return Sr(1) == 2 && Sr(5) == 2; }));
  Set("%SR1", 5);  // the trend chart's page: its ring is read, marked and sampled
  ASSERT_TRUE(WaitUntil([&] { return Sr(1) == 5; }));
  const int scans = Get("%R1");
  ASSERT_TRUE(WaitUntil([&] { return Get("%R1") > scans + 200; })) << "the chart samples for a while";
  EXPECT_EQ(Tool({BOARD_BINARY, "power-cut"}).code, 0);
  EXPECT_TRUE(WIFEXITED(ctl_.Stop(0)));
  EXPECT_GE(SavedAlarmEvents(), 1) << "the alarm history at the start of the allocation is whole";
}

// The recipe popup from the recipe fields of page 8: it lists the products of
// the python-written file, opens one, edits a value through the keypad (python
// reads it back), loads a product into the registers, saves them after "Save to
// File", and says "Media Card Not Present" with the card out.
TEST_F(OnTheController, RecipePopupListsEditsLoadsAndSaves) {
  const std::string folder = RecipeFolder();
  auto python = [&](const std::string& code) { return Python(code, folder + "/EXAMPLE.CSV"); };
  ASSERT_EQ(python(kWriteRows +
                   "w.writerows([[\"Recipe\",\"Sugar\",\"Flour\"],[\"BREAD\",\"5\",\"700\"],[\"CAKE\",\"120\",\"450\"],"
                   "[\"PIE\",\"80\",\"300\"]])"),
            0);
  ASSERT_EQ(Tool({BOARD_BINARY, "card", "insert", "sd"}).code, 0);
  ASSERT_TRUE(WaitUntil([&] { return Sr(175) == 0; })) << "the card is ready";
  TapTo(160, 400, 3);
  TapTo(650, 310, 9);
  const Rect popup{80, 0, 719, 479};
  Settled(kScreen);
  const Rgb565Image page = Region(kScreen);
  // A touch, then the popup's answer: the picture changes and settles (a touch
  // that meets a command still pending is ignored, as the operator's would be).
  auto touch = [&](int x, int y) {
    const Rgb565Image before = Region(kScreen);
    Tap(x, y);
    EXPECT_TRUE(WaitUntil([&] { return Region(kScreen).px != before.px; })) << "a touch at " << x << "," << y;
    Settled(kScreen);
  };
  const int keyX = 720 - 73 + 30;
  auto key = [&](int i) { touch(keyX, 480 - 400 + 66 * i + 30); };
  enum { kDown = 3, kExit = 4, kEnter = 5 };

  touch(200, 150);  // "Edit:"
  EXPECT_TRUE(Shows("e2e_recipe_list", popup));
  key(kDown);
  key(kEnter);
  EXPECT_TRUE(Shows("e2e_recipe_product", popup)) << "CAKE's ingredients";
  key(kDown);
  key(kEnter);
  // The numeric keypad: 1, 3, Enter; then the question, Ok.
  const int kx = 400 - 274, ky = 240 - 229;
  touch(kx + 25 + 30, ky + 115 + 30);
  touch(kx + 187 + 30, ky + 115 + 30);
  Tap(kx + 368 + 60, ky + 358 + 30);
  EXPECT_TRUE(Shows("e2e_recipe_confirm", popup)) << "\"Save to File\"";
  Tap(80 + 152 + 60, 157 + 165 - 30);
  EXPECT_TRUE(WaitUntil([&] {
    return python("import csv,sys\nr=list(csv.reader(open(sys.argv[1])))\nsys.exit(0 if r[2]==[\"CAKE\",\"13\",\"450\"] else 1)") == 0;
  })) << "python reads the edited value";
  EXPECT_TRUE(Shows("e2e_recipe_edited", popup)) << "the new value in the list";
  key(kExit);
  key(kExit);
  EXPECT_TRUE(WaitUntil([&] { return Region(kScreen).px == page.px; })) << "the popup closed";

  // "Load:": PIE into %R510 and %R511; the popup closes and PIE is the current product.
  touch(200, 230);
  key(kDown);
  key(kDown);
  Tap(keyX, 480 - 400 + 66 * kEnter + 30);
  EXPECT_TRUE(WaitUntil([&] { return Get("%R510") == 80 && Get("%R511") == 300; }));
  EXPECT_EQ(Get("%R500"), 'P' | 'I' << 8) << "the selector names PIE";

  // "Save:": the registers into the current product, after the question.
  Set("%R510", 55);
  touch(600, 230);
  key(kEnter);
  EXPECT_TRUE(Shows("e2e_recipe_save", popup)) << "PIE selected, \"Save to File\"";
  Tap(keyX, 480 - 400 + 66 * kEnter + 30);  // Ok
  EXPECT_TRUE(WaitUntil([&] {
    return python("import csv,sys\nr=list(csv.reader(open(sys.argv[1])))\nsys.exit(0 if r[3]==[\"PIE\",\"55\",\"300\"] and "
                  "r[2]==[\"CAKE\",\"13\",\"450\"] else 1)") == 0;
  })) << "python reads the saved row";
  EXPECT_FALSE(std::filesystem::exists(folder + "/EXAMPLE.t1p"));

  // Card out.
  ASSERT_EQ(Tool({BOARD_BINARY, "card", "remove", "sd"}).code, 0);
  EXPECT_TRUE(WaitUntil([&] { return Sr(175) == 2; })) << "%SR175 = " << Sr(175);
  Tap(200, 150);
  EXPECT_TRUE(Shows("e2e_recipe_nocard", popup)) << "\"Media Card Not Present\"";
}

}  // namespace

namespace {

// The example's data log on the running controller: with the SD card in, its
// rows land in LOGS\EXAMPLE\MMDDHH.CSV, which python's csv reads.
TEST_F(OnTheController, TheExampleLogsItsCountersToTheCard) {
  ASSERT_EQ(Tool({BOARD_BINARY, "card", "insert", "sd"}).code, 0);
  const std::string file = root_.path("/sim/cards/sd/LOGS/EXAMPLE/031409.CSV");
  const std::string check =
      "import csv,sys\nr=list(csv.reader(open(sys.argv[1])))\n"
      "ok=r[0]==[\"Date\",\"Time\",\"Scans\",\"Blinks\"] and len(r)>1 and all(len(x)==4 and x[2].isdigit() and "
      "x[3].isdigit() for x in r[1:])\nsys.exit(0 if ok else 1)";
  EXPECT_TRUE(WaitUntil([&] {
    return std::filesystem::exists(file) &&
           std::system(("/usr/bin/python3 -c '" + check + "' '" + file + "'").c_str()) == 0;
  })) << root_.read("/sim/cards/sd/LOGS/EXAMPLE/031409.CSV");
}

// A download of the data log (item 22) on the running example never deletes a row
// it wrote: with other columns (a column added, the period shorter) the hour's file
// is left as it was and the rows of the new columns go to "_1" beside it, which the
// console names; the example's own table downloaded again appends to its file.
TEST_F(OnTheController, ADataLogDownloadKeepsTheHoursRows) {
  ASSERT_EQ(Tool({BOARD_BINARY, "card", "insert", "sd"}).code, 0);
  const std::string dir = root_.path("/sim/cards/sd/LOGS/EXAMPLE/");
  auto slurp = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  auto logged = [&](const std::string& name) { return slurp(dir + name); };
  auto lines = [&](const std::string& name) {
    const std::string text = logged(name);
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  };
  // The hour's file: the clock started at 09:26 and runs on.
  std::string hour;
  ASSERT_TRUE(WaitUntil([&] {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec))
      if (e.path().filename().string().size() == 10) hour = e.path().filename().string();
    return !hour.empty() && lines(hour) >= 2;
  })) << "the example's first rows";
  const std::string stem = hour.substr(0, 6);
  const std::string example = slurp(std::string(SOURCE_DIR) + "/tools/example/datalog.txt");
  std::string wider = example;
  wider.replace(wider.find("period=10"), 9, "period=2");
  wider += "var %R50 uint16 Level\n";
  const std::string before = logged(hour);
  ASSERT_NO_FATAL_FAILURE(DownloadDatalog(wider));
  const std::string other = stem + "_1.CSV";
  EXPECT_TRUE(WaitUntil([&] { return std::filesystem::exists(dir + other) && lines(other) >= 3; }))
      << root_.read("/sim/console.log");
  const std::string kept = logged(hour);
  EXPECT_EQ(kept.substr(0, before.size()), before) << "the rows logged before the download";
  EXPECT_EQ(logged(other).find("Date,Time,Scans,Blinks,Level\r\n"), 0u);
  EXPECT_NE(root_.read("/sim/console.log")
                .find("data log EXAMPLE: A:\\LOGS\\EXAMPLE\\" + hour + " holds other columns and is kept as it is; "
                      "the rows of these columns go to A:\\LOGS\\EXAMPLE\\" + other),
            std::string::npos)
      << root_.read("/sim/console.log");
  // The example's table again (as `tools/start.sh --example` brings it): its rows
  // go behind those it wrote, under the one header.
  const int had = lines(hour);
  ASSERT_EQ(Tool({PROGLINK_BINARY, "--port", ctl_.Port(), "--timeout", "30000", "--quiet", "download", EXAMPLE_DIR}).code, 0);
  ASSERT_EQ(Tool({PROGLINK_BINARY, "--port", ctl_.Port(), "--timeout", "30000", "mode", "run"}).code, 0);
  EXPECT_TRUE(WaitUntil([&] { return lines(hour) > had; }));
  const std::string after = logged(hour);
  EXPECT_EQ(after.substr(0, kept.size()), kept);
  EXPECT_EQ(after.find("Date", 1), std::string::npos) << after;
}

// A log on the USB stick and one on the SD card, each volume pulled out in turn while the
// example runs: the log whose volume is out shows the card's code (2, no card) in its
// status register and the logger's, its ring's fill in the status's high word, and the
// console says so once; the other log goes on being written; once the volume is back
// its rows are written, none lost.
TEST_F(OnTheController, ALogWhoseVolumeIsOutSaysSoAndTheOtherVolumesLogGoesOn) {
  for (const char* card : {"sd", "usb"}) ASSERT_EQ(Tool({BOARD_BINARY, "card", "insert", card}).code, 0);
  ASSERT_NO_FATAL_FAILURE(DownloadDatalog("status %R420\n"
                                          "log name=STICK folder=B:\\LOGS period=1 date=11 time=1 status=%R424\n"
                                          "var %R1 uint16 Scans\n"
                                          "log name=CARD folder=A:\\LOGS period=1 date=11 time=1 status=%R428\n"
                                          "var %R1 uint16 Scans\n"));
  const std::string stick = "/sim/cards/usb/LOGS/STICK", card = "/sim/cards/sd/LOGS/CARD";
  ASSERT_TRUE(WaitUntil([&] { return LoggedLines(stick) >= 3 && LoggedLines(card) >= 3; }))
      << root_.read("/sim/console.log");
  struct Pull {
    const char* card;    // the board's name of the volume pulled
    const char* log;     // the log on it
    const char* status;  // its status register (the fill in the next one)
    const char* fill;
    const char* volume;  // as the console names it
    std::string otherFolder;
    const char* otherStatus;
  } const pulls[] = {{"usb", "STICK", "%R424", "%R425", "the USB stick", card, "%R428"},
                     {"sd", "CARD", "%R428", "%R429", "the SD card", stick, "%R424"}};
  for (const Pull& p : pulls) {
    SCOPED_TRACE(p.card);
    const std::string out = "data log " + std::string(p.log) + ": " + p.volume + " is out (status 2)";
    const std::string back = "data log " + std::string(p.log) + ": written again after ";
    // The console's lines with these words since the volume was pulled.
    const size_t since = root_.read("/sim/console.log").size();
    auto told = [&](const std::string& words) {
      const std::string console = root_.read("/sim/console.log").substr(since);
      size_t n = 0;
      for (size_t at = console.find(words); at != std::string::npos; at = console.find(words, at + 1)) ++n;
      return n;
    };
    ASSERT_EQ(Tool({BOARD_BINARY, "card", "remove", p.card}).code, 0);
    EXPECT_TRUE(WaitUntil([&] { return Get(p.status) == 2 && Get("%R420") == 2 && Get(p.fill) >= 1; }))
        << "status " << Get(p.status) << ", fill " << Get(p.fill) << ", logger " << Get("%R420") << "\n"
        << root_.read("/sim/console.log");
    // The other volume's log is written meanwhile, for several of the out log's tries.
    const int otherHad = LoggedLines(p.otherFolder);
    EXPECT_TRUE(WaitUntil([&] { return LoggedLines(p.otherFolder) >= otherHad + 6; })) << root_.read("/sim/console.log");
    EXPECT_EQ(Get(p.otherStatus), 0);
    EXPECT_EQ(Get(p.status), 2);
    EXPECT_EQ(told(out), 1u) << root_.read("/sim/console.log");
    ASSERT_EQ(Tool({BOARD_BINARY, "card", "insert", p.card}).code, 0);
    EXPECT_TRUE(WaitUntil([&] { return Get(p.status) == 0 && Get("%R420") == 0 && told(back) == 1; }))
        << "status " << Get(p.status) << ", logger " << Get("%R420") << "\n" << root_.read("/sim/console.log");
    const std::string console = root_.read("/sim/console.log");
    const size_t again = console.rfind(back);
    ASSERT_NE(again, std::string::npos);
    EXPECT_EQ(console.substr(console.find(", ", again), 13), ", no row lost") << console.substr(again);
  }
}

// A data log's name is a name on the card's volume like any other: one the volume does
// not take is refused as the file service refuses it (status 86), nothing is made under
// it or another name, and the log's rows wait in its ring, said on the console.
TEST_F(OnTheController, ALogNamedAsTheCardsVolumeCannotBeIsRefusedAndNothingIsMade) {
  ASSERT_EQ(Tool({BOARD_BINARY, "card", "insert", "sd"}).code, 0);
  ASSERT_NO_FATAL_FAILURE(DownloadDatalog("status %R420\n"
                                          "log name=P*MP folder=A:\\LOGS period=1 date=11 time=1 status=%R424\n"
                                          "var %R1 uint16 Scans\n"));
  EXPECT_TRUE(WaitUntil([&] { return Get("%R424") == 86 && Get("%R420") == 86; }))
      << Get("%R424") << " " << Get("%R420") << "\n" << root_.read("/sim/console.log");
  EXPECT_NE(root_.read("/sim/console.log").find("data log P*MP: the card refused A:\\LOGS\\P*MP"), std::string::npos)
      << root_.read("/sim/console.log");
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root_.path("/sim/cards/sd"), ec))
    EXPECT_EQ(e.path().filename().string().find_first_of("*?"), std::string::npos) << e.path();
}

}  // namespace

namespace {

// The ladder's RECIPE instruction on the running controller: a python-written
// row loads into the registers when its rung turns on; a save python reads back,
// also with the leftovers of interrupted saves on the card.
TEST_F(OnTheController, LadderRecipeLoadsAndSavesThroughTheCard) {
  const std::string folder = RecipeFolder();
  auto python = [&](const std::string& code) { return Python(code, folder + "/EXAMPLE.CSV"); };
  ASSERT_EQ(python(kWriteRows +
                   "w.writerows([[\"Recipe\",\"Sugar\",\"Flour\"],[\"BREAD\",\"5\",\"700\"],[\"CAKE\",\"120\",\"450\"]])"),
            0);
  ASSERT_EQ(Tool({BOARD_BINARY, "card", "insert", "sd"}).code, 0);
  const std::string lad = root_.path("/recipe.lad");
  std::ofstream(lad) << ".compact\nC %Q5; RECIPE 0, 0, 0, %R500, %R530\nC %Q6; RECIPE 1, 0, 0, %R500, %R531\nEND\n";
  ASSERT_EQ(Tool({PROGLINK_BINARY, "--port", ctl_.Port(), "--timeout", "30000", "--quiet", "download", lad}).code, 0);
  ASSERT_EQ(Tool({PROGLINK_BINARY, "--port", ctl_.Port(), "--timeout", "30000", "mode", "run"}).code, 0);
  ASSERT_TRUE(WaitUntil([&] { return Sr(175) == 0; })) << "the card is ready";
  Set("%R500", 'C' | 'A' << 8);
  Set("%R501", 'K' | 'E' << 8);
  Set("%R502", 0);
  SetBit("%Q5", 1);
  EXPECT_TRUE(WaitUntil([&] { return Get("%R530") == 1; })) << "status " << Get("%R530");
  EXPECT_EQ(Get("%R510"), 120);
  EXPECT_EQ(Get("%R511"), 450);
  SetBit("%Q5", 0);
  EXPECT_TRUE(WaitUntil([&] { return static_cast<i16>(Get("%R530")) == -4; }));
  Set("%R511", 460);
  // Temporary files that interrupted saves left on the card, all nine names of them:
  // the save removes them and goes on.
  for (int k = 1; k <= 9; ++k) std::ofstream(folder + "/EXAMPLE.t" + std::to_string(k) + "p") << "cut short";
  SetBit("%Q6", 1);
  EXPECT_TRUE(WaitUntil([&] { return Get("%R531") == 1; })) << "status " << Get("%R531");
  for (int k = 2; k <= 9; ++k)
    EXPECT_FALSE(std::filesystem::exists(folder + "/EXAMPLE.t" + std::to_string(k) + "p")) << k;
  EXPECT_EQ(python("import csv,sys\nr=list(csv.reader(open(sys.argv[1])))\n"
                   "sys.exit(0 if r[2]==[\"CAKE\",\"120\",\"460\"] and r[1]==[\"BREAD\",\"5\",\"700\"] else 1)"),
            0);
  EXPECT_FALSE(std::filesystem::exists(folder + "/EXAMPLE.t1p"));
}

// A card with room for its files and little more (the example's data log fills it
// too): the ladder's recipe save answers "no room" and leaves the file byte for
// byte, the console says so once for the whole condition, and with room again the
// save goes through.
TEST_F(OnTheController, RecipeSaveOnAFullCardLeavesTheFile) {
  const std::string folder = RecipeFolder();
  auto python = [&](const std::string& code) { return Python(code, folder + "/EXAMPLE.CSV"); };
  ASSERT_EQ(python(kWriteRows +
                   "w.writerows([[\"Recipe\",\"Sugar\",\"Flour\"],[\"BREAD\",\"5\",\"700\"],[\"CAKE\",\"120\",\"450\"]])"),
            0);
  const std::string before = root_.read("/sim/cards/sd/RECIPES/EXAMPLE.CSV");
  ASSERT_EQ(Tool({BOARD_BINARY, "card", "insert", "sd"}).code, 0);
  const std::string lad = root_.path("/recipe.lad");
  std::ofstream(lad) << ".compact\nC %Q6; RECIPE 1, 0, 0, %R500, %R531\nEND\n";
  ASSERT_EQ(Tool({PROGLINK_BINARY, "--port", ctl_.Port(), "--timeout", "30000", "--quiet", "download", lad}).code, 0);
  ASSERT_EQ(Tool({PROGLINK_BINARY, "--port", ctl_.Port(), "--timeout", "30000", "mode", "run"}).code, 0);
  ASSERT_TRUE(WaitUntil([&] { return Sr(175) == 0; })) << "the card is ready";
  unsigned long long used = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root_.path("/sim/cards/sd")))
    if (e.is_regular_file()) used += e.file_size();
  ASSERT_EQ(Tool({BOARD_BINARY, "card", "capacity", "sd", std::to_string(used + 8)}).code, 0);
  // A full card is still a card that is there and ready: no room is the writes' answer.
  ASSERT_TRUE(WaitUntil([&] { return Sr32(176) == 0; })) << "free space " << Sr32(176);
  EXPECT_EQ(Sr(175), 0);
  EXPECT_NE(Sr32(178), 0u) << "the card's size";
  Set("%R500", 'C' | 'A' << 8);
  Set("%R501", 'K' | 'E' << 8);
  Set("%R502", 0);
  Set("%R510", 120);
  Set("%R511", 460);
  SetBit("%Q6", 1);
  EXPECT_TRUE(WaitUntil([&] { return Get("%R531") == CF_WRITE_FAILED; })) << "status " << Get("%R531");
  EXPECT_EQ(root_.read("/sim/cards/sd/RECIPES/EXAMPLE.CSV"), before);
  EXPECT_FALSE(std::filesystem::exists(folder + "/EXAMPLE.t1p"));
  auto fullLines = [&] {
    const std::string log = root_.read("/sim/console.log");
    size_t n = 0;
    for (size_t at = log.find("SD card full"); at != std::string::npos; at = log.find("SD card full", at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(fullLines(), 1u) << root_.read("/sim/console.log");
  SetBit("%Q6", 0);
  EXPECT_TRUE(WaitUntil([&] { return static_cast<i16>(Get("%R531")) == -4; }));
  ASSERT_EQ(Tool({BOARD_BINARY, "card", "capacity", "sd", "0"}).code, 0);
  SetBit("%Q6", 1);
  EXPECT_TRUE(WaitUntil([&] { return Get("%R531") == 1; })) << "status " << Get("%R531");
  EXPECT_EQ(python("import csv,sys\nr=list(csv.reader(open(sys.argv[1])))\n"
                   "sys.exit(0 if r[2]==[\"CAKE\",\"120\",\"460\"] and r[1]==[\"BREAD\",\"5\",\"700\"] else 1)"),
            0);
}

}  // namespace

namespace {

// The example's e-mail on the running controller: %M100 mails the tank report with
// the card's REPORT.TXT over STARTTLS to the example's mail server on
// 127.0.0.1:2525 (in a network namespace of the test's own, shared with the controller).
class MailOnTheController : public OnTheController {
 protected:
  void SetUp() override {
    if (!OwnNetworkNamespace()) GTEST_SKIP() << "needs a network namespace of the test's own (root) for port 2525";
    OnTheController::SetUp();
  }
};

TEST_F(MailOnTheController, TheExampleMailsItsTankReportOverStartTls) {
  const std::string dir = root_.path("/mail");
  std::filesystem::create_directories(dir);
  ASSERT_EQ(Tool({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                  "/CN=127.0.0.1", "-keyout", dir + "/key.pem", "-out", dir + "/cert.pem"})
                .code,
            0);
  ASSERT_EQ(Tool({BOARD_BINARY, "card", "insert", "sd"}).code, 0);
  std::ofstream(root_.path("/sim/cards/sd/REPORT.TXT"), std::ios::binary) << "report line\r\n";
  const std::string server = std::string(SOURCE_DIR) + "/tools/example/mail_server.py", log = dir + "/server.log";
  // The interpreter's full path as its argv[0] too: from a bare name python looks itself
  // up on PATH for its prefix, and another python3 first there lends its own library.
  const ExecArgs exec({"/usr/bin/python3", server, "2525", dir, dir + "/cert.pem", dir + "/key.pem", "starttls", "plc",
                       "plc-secret"});
  std::fflush(nullptr);
  const pid_t peer = ::fork();
  if (peer == 0) {
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) ::dup2(fd, 1);
    exec.Exec();
  }
  EXPECT_TRUE(WaitUntil([&] { return root_.read("/mail/server.log").find("ready") != std::string::npos; }));
  SetBit("%M100", 1);
  const bool sent = WaitUntil([&] { return std::filesystem::exists(dir + "/1.eml") && Get("%M100") == 0; });
  ::kill(peer, SIGTERM);
  ::waitpid(peer, nullptr, 0);
  ASSERT_TRUE(sent) << root_.read("/mail/server.log") << " %R920 = " << Get("%R920");
  EXPECT_EQ(root_.read("/mail/1.eml.rcpt"), "ops@example.com\ncontroller@example.com\ntls\n");
  const std::string check =
      "import email,email.policy,sys\nm=email.message_from_binary_file(open(sys.argv[1],\"rb\"),policy=email.policy.default)\n"
      "a=[p for p in m.iter_attachments() if p.get_filename()==\"REPORT.TXT\"]\n"
      "ok=m[\"Subject\"]==\"Tank report\" and \"Tank level\" in m.get_body((\"plain\",)).get_content() and "
      "len(a)==1 and a[0].get_content()==b\"report line\\r\\n\"\nsys.exit(0 if ok else 1)";
  EXPECT_EQ(Python(check, dir + "/1.eml"), 0) << root_.read("/mail/1.eml");
  EXPECT_EQ(Get("%R920"), 0);
}

}  // namespace

namespace {

// A data log's ring is RAM: rows a refusing card has not taken when the controller
// powers down are lost with it, and the console says how many (a card with room
// for its files and little more refuses the log's rows).
TEST_F(OnTheController, RowsTheCardHasNotTakenAtAPowerDownAreTold) {
  ASSERT_NO_FATAL_FAILURE(CardRefusesTheLogsRows());
  const int st = ctl_.Stop(SIGINT);
  EXPECT_TRUE(WIFEXITED(st)) << st;
  const std::string console = root_.read("/sim/console.log");
  const size_t lost = RowsLostLine(console);
  ASSERT_NE(lost, std::string::npos) << console;
  EXPECT_GT(lost, console.rfind("stop: signal 2, powering down")) << console;
  ASSERT_TRUE(ctl_.Start());  // the fixture's end reads the controller's output
}

// A firmware load that erases the program (%SR154 0x800) is a clean end too: the rows
// the refusing card has not taken are told before its reboot.
TEST_F(OnTheController, RowsTheCardHasNotTakenAtAnErasingFirmwareLoadAreTold) {
  std::filesystem::create_directories(root_.path("/sim/cards/sd"));
  std::ofstream(root_.path("/sim/cards/sd/corvoe"), std::ios::binary) << std::string(4096, '\x5a');
  ASSERT_NO_FATAL_FAILURE(CardRefusesTheLogsRows());
  ASSERT_EQ(Tool({PROGLINK_BINARY, "--port", ctl_.Port(), "--timeout", "30000", "set", "%SR154", "2304", "16"}).code, 0);
  ASSERT_TRUE(WaitUntil([&] {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(ctl_.pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
  })) << root_.read("/sim/console.log");
  const int st = ctl_.Stop(SIGKILL);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  const std::string console = root_.read("/sim/console.log");
  const size_t lost = RowsLostLine(console);
  ASSERT_NE(lost, std::string::npos) << console;
  EXPECT_LT(lost, console.find("] firmware load: A:\\corvoe staged, the program, the registers and the register backup erased")) << console;
  ASSERT_TRUE(ctl_.Start());  // the fixture's end reads the controller's output
}

// The table "What each memory keeps" of docs/files.md, row by row on the running
// example: each row's value is put, the event comes, and the value is there after
// it or not, as the table says. The values differ from event to event, so a value
// left from an earlier event is not taken for a kept one.
TEST_F(OnTheController, EachMemoryKeepsWhatTheDocsTableSaysOverEachEvent) {
  ASSERT_EQ(Tool({BOARD_BINARY, "card", "insert", "sd"}).code, 0);
  enum Event { kStopRun, kCtrlC, kPowerCut, kKill, kDownload, kEvents };
  const char* const kEventName[kEvents] = {"mode stop, mode run", "Ctrl-C and a start", "a power cut and a start",
                                           "a kill (-9) and a start", "a download of the example and mode run"};
  auto proglink = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {PROGLINK_BINARY, "--port", ctl_.Port(), "--timeout", "30000", "--quiet"});
    return Tool(args);
  };
  const std::string logDir = root_.path("/sim/cards/sd/LOGS/EXAMPLE/");
  auto hourFile = [&] {
    std::error_code ec;
    std::string newest;
    for (const auto& e : std::filesystem::directory_iterator(logDir, ec))
      newest = std::max(newest, e.path().filename().string());
    return newest.empty() ? std::string() : root_.read(("/sim/cards/sd/LOGS/EXAMPLE/" + newest).c_str());
  };
  auto seconds = [&] { return Sr(46) * 3600 + Sr(45) * 60 + Sr(44); };
  // What a row put before the event, to be looked for after it.
  std::string logged;
  int clockBefore = 0;
  struct Row {
    const char* what;
    std::function<void(int v)> put;
    std::function<bool(int v)> holds;
    bool kept[kEvents];  // mode stop/run, Ctrl-C, power cut, kill, download
  };
  const Row rows[] = {
      // First: a force change stores the register image, so the rows after it put
      // their values after the last store before the event.
      {"the force table",
       [&](int v) { EXPECT_EQ(proglink({"force", "set", "%R1501", std::to_string(v), "16"}).code, 0); },
       [&](int v) { return proglink({"force", "list"}).out.find("%R1501 = " + std::to_string(v)) != std::string::npos; },
       {true, true, true, true, true}},
      {"%R", [&](int v) { Set("%R1500", v); }, [&](int v) { return Get("%R1500") == v; },
       {true, true, true, false, true}},
      {"%M", [&](int) { SetBit("%M500", 1); }, [&](int) { return Get("%M500") == 1; }, {true, true, true, false, true}},
      {"%T", [&](int) { SetBit("%T500", 1); }, [&](int) { return Get("%T500") == 1; },
       {false, false, false, false, false}},
      {"%Q", [&](int) { SetBit("%Q500", 1); }, [&](int) { return Get("%Q500") == 1; },
       {false, false, false, false, false}},
      {"%AQ", [&](int v) { Set("%AQ100", v); }, [&](int v) { return Get("%AQ100") == v; },
       {false, false, false, false, false}},
      {"data-log rows on the card",
       [&](int) {
         ASSERT_TRUE(WaitUntil([&] {
           logged = hourFile();
           return std::count(logged.begin(), logged.end(), '\n') >= 2;
         }));
       },
       [&](int) { return hourFile().compare(0, logged.size(), logged) == 0; },
       {true, true, true, true, true}},
      {"a file on the card (as a recipe file)",
       [&](int v) { std::ofstream(root_.path("/sim/cards/sd/KEPT.CSV")) << "Recipe,Set\r\nMine," << v << "\r\n"; },
       [&](int v) { return root_.read("/sim/cards/sd/KEPT.CSV") == "Recipe,Set\r\nMine," + std::to_string(v) + "\r\n"; },
       {true, true, true, true, true}},
      // The battery-backed clock runs on: never set back.
      {"the clock", [&](int) { clockBefore = seconds(); }, [&](int) { return seconds() >= clockBefore; },
       {true, true, true, true, true}},
  };
  auto restart = [&](int sig) {
    const int st = ctl_.Stop(sig);
    if (sig != SIGKILL) {
      EXPECT_TRUE(WIFEXITED(st)) << st;
    }
    ASSERT_TRUE(ctl_.Start());
    Reconnect();
    ASSERT_TRUE(WaitUntil([&] { return Sr(5) == 2; })) << "running again";
  };
  for (int e = 0; e < kEvents; ++e) {
    SCOPED_TRACE(kEventName[e]);
    const int v = 1000 + e;
    for (const Row& r : rows) ASSERT_NO_FATAL_FAILURE(r.put(v)) << r.what;
    for (const Row& r : rows) ASSERT_TRUE(r.holds(v)) << r.what << " before the event";
    switch (e) {
      case kStopRun:
        ASSERT_EQ(proglink({"mode", "stop"}).code, 0);
        ASSERT_EQ(proglink({"mode", "run"}).code, 0);
        break;
      case kCtrlC: ASSERT_NO_FATAL_FAILURE(restart(SIGINT)); break;
      case kPowerCut: ASSERT_NO_FATAL_FAILURE(PowerCutAndRestart()); break;
      case kKill: ASSERT_NO_FATAL_FAILURE(restart(SIGKILL)); break;
      case kDownload:
        ASSERT_EQ(proglink({"download", EXAMPLE_DIR}).code, 0);
        ASSERT_EQ(proglink({"mode", "run"}).code, 0);
        break;
    }
    for (const Row& r : rows) EXPECT_EQ(r.holds(v), r.kept[e]) << r.what;
    // The bits off again: the next event's rows put them anew.
    for (const char* bit : {"%M500", "%T500", "%Q500"}) SetBit(bit, 0);
  }
  EXPECT_EQ(proglink({"force", "release", "all"}).code, 0);
}

}  // namespace
