// The front panel in headless Chromium against a running controller: the page
// shows what board-screenshot shows, a click on the display reaches the controller
// as a touch, and the picture and the status panel follow a register change.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "cdp.h"
#include "core/progstore/controller_proc.h"
#include "support/temp_root.h"
#include "support/wait_until.h"
#include "tool_run.h"
#include "tools/fake_controller.h"
#include "tools/panel_proc.h"
#include "tools/vexio_beside.h"
#include "tools/screenshot/pngio.h"
#include "tests/tools/slow_storage.h"

namespace {

#ifdef PANEL_BINARY
using panel_proc::Panel;

// proglink on the controller's USB port, with room for a loaded machine and no progress bar.
ToolResult Proglink(const ControllerProc& ctl, const TempRoot& root, std::vector<std::string> args) {
  args.insert(args.begin(), {PROGLINK_BINARY, "--timeout", "30000", "--port", ctl.Port(), "--quiet"});
  return RunTool(args, root.dir());
}

// The panel's status record, as the page reads it.
std::string PanelStatus(const Panel& panel, const TempRoot& root) {
  return RunTool({"/usr/bin/curl", "-s", panel.url() + "status"}, root.dir()).out;
}

// Waits for the panel's status to hold `part`; *last is the last one read.
bool StatusShows(const Panel& panel, const TempRoot& root, const std::string& part, std::string* last) {
  return WaitUntil([&] { return (*last = PanelStatus(panel, root)).find(part) != std::string::npos; });
}

// A POST to the panel (a click on the page): its answer.
std::string PanelPost(const Panel& panel, const TempRoot& root, const std::string& path) {
  return RunTool({"/usr/bin/curl", "-s", "-d", "", panel.url() + path}, root.dir()).out;
}

// Waits (at most a minute) for a condition that other processes make true.
bool WaitFor(const std::function<bool()>& ok) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    if (ok()) return true;
    ::usleep(50000);
  }
  return ok();
}

// Two frames are the same picture when every RGB565 channel agrees within one step
// (the browser may round a colour on its way to the screen).
bool SamePicture(const Rgb565Image& a, const Rgb565Image& b) {
  if (a.width != b.width || a.height != b.height) return false;
  for (size_t i = 0; i < a.px.size(); ++i) {
    const int d[3] = {(a.px[i] >> 11) - (b.px[i] >> 11), ((a.px[i] >> 5) & 63) - ((b.px[i] >> 5) & 63),
                      (a.px[i] & 31) - (b.px[i] & 31)};
    for (int k : d)
      if (k > 1 || k < -1) return false;
  }
  return true;
}

// The panel's page in headless Chromium: one tab, its script evaluated in the page.
struct PanelPage {
  Chromium browser;
  std::string session;
  bool Open(const std::string& profile, const std::string& url) {
    if (!browser.Start(profile)) return false;
    const std::string target =
        Chromium::Field(browser.Call("Target.createTarget", "{\"url\":\"" + url + "\"}"), "targetId");
    if (target.empty()) return false;
    session = Chromium::Field(
        browser.Call("Target.attachToTarget", "{\"targetId\":\"" + target + "\",\"flatten\":true}"), "sessionId");
    // The page's elements are there before its script has run (a click on a button
    // whose handler is not set yet does nothing): wait for the whole page.
    return !session.empty() && WaitFor([&] {
      return Eval("location.href !== 'about:blank' && document.readyState === 'complete' ? 'ready' : ''") == "ready";
    });
  }
  std::string Eval(const std::string& js) {
    return Chromium::Field(
        browser.Call("Runtime.evaluate", "{\"expression\":\"" + js + "\",\"returnByValue\":true}", session), "value");
  }
};

TEST(FrontPanel, BrowserShowsTheDisplayTakesTouchesAndFollowsTheController) {
  if (Chromium::Binary().empty())
    GTEST_SKIP() << "chromium is not installed and could not be (bash tools/deps.sh installs Debian's chromium)";
  TempRoot root;
  ControllerProc ctl(root);
  ASSERT_TRUE(ctl.Start());
  const std::string example = std::string(SOURCE_DIR) + "/tools/example/example.lad";
  ASSERT_EQ(Proglink(ctl, root, {"download", example}).code, 0);

  Panel panel;
  ASSERT_TRUE(panel.Start(root.dir()));
  PanelPage tab;
  ASSERT_TRUE(tab.Open(root.path("/chromium-profile"), panel.url())) << "no answer from chromium";
  Chromium& browser = tab.browser;
  const std::string& session = tab.session;
  auto eval = [&](const std::string& js) { return tab.Eval(js); };
  auto text = [&](const char* id) { return eval(std::string("document.getElementById('") + id + "').textContent"); };
  // The page's view of the display, as an image.
  auto capture = [&](Rgb565Image* img) {
    const std::string shot = browser.Call(
        "Page.captureScreenshot",
        "{\"format\":\"png\",\"clip\":{\"x\":0,\"y\":0,\"width\":800,\"height\":480,\"scale\":1}}", session);
    const std::vector<uint8_t> png = Chromium::Base64(Chromium::Field(shot, "data"));
    const std::string path = root.path("/page.png");
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(png.data()),
                                                static_cast<std::streamsize>(png.size()));
    std::string error;
    return !png.empty() && Png_Read565(path, img, &error);
  };
  auto board = [&](Rgb565Image* img) {
    std::string error;
    return RunTool({SCREENSHOT_BINARY, root.dir(), root.path("/board.png")}, root.dir()).code == 0 &&
           Png_Read565(root.path("/board.png"), img, &error);
  };
  // The page and board-screenshot show the same picture (the page refreshes a few times a second).
  Rgb565Image page, direct;
  auto sameAsBoard = [&] { return capture(&page) && board(&direct) && SamePicture(page, direct); };

  // Stopped after the download: the panel says so and shows the display.
  ASSERT_TRUE(WaitFor([&] { return text("mode") == "STOP"; })) << text("mode");
  ASSERT_TRUE(WaitFor(sameAsBoard)) << "the page never showed the display as board-screenshot does";
  EXPECT_EQ(text("selftest"), "passed");
  const Rgb565Image stopped = direct;

  // A click on the display is a touch at that point (%SR171 x, %SR172 y) until released.
  proglink::Link link;
  ASSERT_TRUE(ctl.Connect(link));
  auto reg = [&](const char* name) {
    uint32_t address = 0;
    proglink::ParseRegister(name, &address);
    proglink::Bytes v;
    return link.ReadRegister(address, 16, &v) == proglink::Status::Ok && v.size() == 2 ? v[0] | v[1] << 8 : -1;
  };
  browser.Call("Input.dispatchMouseEvent",
               "{\"type\":\"mousePressed\",\"x\":200,\"y\":100,\"button\":\"left\",\"clickCount\":1}", session);
  EXPECT_TRUE(WaitFor([&] { return reg("%SR171") == 200 && reg("%SR172") == 100; }))
      << "%SR171 " << reg("%SR171") << ", %SR172 " << reg("%SR172") << "; the page: " << text("touch");
  browser.Call("Input.dispatchMouseEvent",
               "{\"type\":\"mouseReleased\",\"x\":200,\"y\":100,\"button\":\"left\",\"clickCount\":1}", session);
  EXPECT_TRUE(WaitFor([&] { return reg("%SR171") == 0 && reg("%SR172") == 0; }));

  // The mode register to run: the panel follows.
  ASSERT_EQ(Proglink(ctl, root, {"mode", "run"}).code, 0);
  EXPECT_TRUE(WaitFor([&] { return text("mode") == "RUN"; })) << text("mode");
  // A screen change asked through a register (%SR3, the system screen): the picture follows.
  ASSERT_EQ(Proglink(ctl, root, {"set", "%SR3", "1"}).code, 0);
  EXPECT_TRUE(WaitFor([&] { return sameAsBoard() && !SamePicture(page, stopped); }))
      << "the page's picture did not follow the screen change";
  // The chosen register is shown and counts.
  const std::string r1 = text("reg-R1");
  EXPECT_TRUE(WaitFor([&] { return !text("reg-R1").empty() && text("reg-R1") != r1; })) << r1;
}

#endif

// The status the page shows: %SR53..54 only while a ladder fault stands, "none" once a
// sound program runs again (the registers keep the old position).
TEST(FrontPanel, FaultPositionOnlyWhileTheFaultStands) {
  TempRoot root;
  ControllerProc ctl(root);
  ASSERT_TRUE(ctl.Start());
  Panel panel;
  ASSERT_TRUE(panel.Start(root.dir()));
  std::ofstream(root.path("/fault.lad")) << ".compact\nLD %R1\n.word 600\nEND\n";
  std::ofstream(root.path("/good.lad")) << ".compact\nC %S7\nOUT %Q1\nEND\n";
  ASSERT_EQ(Proglink(ctl, root, {"download", root.path("/fault.lad")}).code, 0);
  EXPECT_EQ(Proglink(ctl, root, {"mode", "run"}).code, 9);
  std::string s;
  EXPECT_TRUE(StatusShows(panel, root, "3 (the word before it stopped the scan)", &s)) << s;
  ASSERT_EQ(Proglink(ctl, root, {"download", root.path("/good.lad")}).code, 0);
  ASSERT_EQ(Proglink(ctl, root, {"mode", "run"}).code, 0);
  EXPECT_TRUE(WaitUntil([&] {
    s = PanelStatus(panel, root);
    return s.find("\"fault\":\"none\"") != std::string::npos || s.find("\"fault\": \"none\"") != std::string::npos;
  })) << s;
}

// The stored program's blocks found damaged at a start stay on the panel at the
// starts after it, until their item is downloaded again.
TEST(FrontPanel, ShowsTheStoredProgramsDamagedBlocksUntilDownloadedAgain) {
  TempRoot root;
  ControllerProc ctl(root);
  ASSERT_TRUE(ctl.Start());  // the first start stores the defaults
  ctl.Stop(SIGTERM);
  // A bit of the I/O configuration's payload, the first block of config.pgm.
  const std::string path = root.path("/mnt/cfg/config.pgm");
  std::string file = root.read("/mnt/cfg/config.pgm");
  ASSERT_GT(file.size(), 20u);
  file[10] = static_cast<char>(file[10] ^ 0x08);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << file;
  for (int start = 1; start <= 2; ++start) {
    ASSERT_TRUE(ctl.Start()) << start;
    if (start == 1) ctl.Stop(SIGTERM);  // stored again whole, with the default
  }
  Panel panel;
  ASSERT_TRUE(panel.Start(root.dir()));
  std::string s;
  EXPECT_TRUE(StatusShows(panel, root,
                          "\"stored\":\"damaged, running as defaults until downloaded again: I/O configuration "
                          "(item 5)\"",
                          &s))
      << s;
  std::ofstream(root.path("/io.bin"), std::ios::binary) << std::string(12, '\0');
  const auto down = Proglink(ctl, root, {"download", "5:" + root.path("/io.bin")});
  ASSERT_EQ(down.code, 0) << down.out << down.err;
  EXPECT_TRUE(StatusShows(panel, root, "\"stored\":\"whole\"", &s)) << s;
}

// The built-in digital points on the panel: a click on input 3 switches the module's pin
// through the board model, and the status shows %I3 on; %Q1 blinks in the example.
TEST(FrontPanel, ShowsTheDigitalPointsAndAClickSwitchesAnInput) {
  TempRoot root;
  ::mkdir(root.path("/sim").c_str(), 0755);
  std::ofstream(root.path("/sim/board.conf")) << "io_slot0=0xA20F\n";
  ControllerProc ctl(root);
  ASSERT_TRUE(ctl.Start());
  ASSERT_EQ(Proglink(ctl, root, {"download", EXAMPLE_DIR}).code, 0);
  ASSERT_EQ(Proglink(ctl, root, {"mode", "run"}).code, 0);
  Panel panel;
  ASSERT_TRUE(panel.Start(root.dir()));
  auto mask = [&](const char* key) {
    const std::string s = PanelStatus(panel, root);
    const size_t at = s.find(std::string("\"") + key + "\":");
    return at == std::string::npos ? -1L : std::strtol(s.c_str() + at + std::string(key).size() + 3, nullptr, 10);
  };
  const ToolResult r = RunTool({"/usr/bin/curl", "-s", "-d", "", panel.url() + "input?pin=3&on=1"}, root.dir());
  EXPECT_EQ(r.out, "ok");
  EXPECT_TRUE(WaitUntil([&]() -> bool { const long m = mask("inputs"); return m >= 0 && (m & 4); })) << mask("inputs");
  EXPECT_NE(root.read("/sim/io/slot0.in").find("pins=0x0004"), std::string::npos);
  // %Q1 blinks: the outputs shown change.
  const long first = mask("outputs");
  EXPECT_TRUE(WaitUntil([&]() -> bool { return (mask("outputs") & 1) != (first & 1); }));
  EXPECT_EQ(PanelPost(panel, root, "input?pin=13&on=1"),
            "pin 1..12 and on 0|1");
  // An input written once lasts a scan, and the answer says so; forced, the scan holds it.
  EXPECT_EQ(PanelPost(panel, root, "watch/add?ref=%25I5"), "ok");
  EXPECT_EQ(PanelPost(panel, root, "watch/write?ref=%25I5&value=1"),
            "written once: %I5 is an input: the module that drives it writes over it at the next scan (force holds "
            "it)");
  EXPECT_EQ(PanelPost(panel, root, "watch/write?ref=%25I5&value=1&hold=1"), "ok");
  std::string s;
  EXPECT_TRUE(StatusShows(panel, root, "{\"name\":\"%I5\",\"value\":\"1\",\"forced\":true}", &s)) << s;
  EXPECT_TRUE(WaitUntil([&]() -> bool { const long m = mask("inputs"); return m >= 0 && (m & 16); })) << mask("inputs");
  EXPECT_EQ(PanelPost(panel, root, "watch/write?ref=%25I5&hold=0"), "ok");
  EXPECT_TRUE(WaitUntil([&]() -> bool { const long m = mask("inputs"); return m >= 0 && !(m & 16); })) << mask("inputs");
}

// A program that takes serial port 0, the panel's link, for itself: the status says
// why it is not updated and how to read it over another port.
TEST(FrontPanel, StatusSaysWhenTheProgramTakesSerialPortZero) {
  TempRoot root;
  ControllerProc ctl(root);
  ASSERT_TRUE(ctl.Start());
  std::ofstream(root.path("/port0.lad")) << ".compact\nC %S7; TALKOPEN 0, 5, 0, 3, 0, 0, 2; OUT %Q1\nEND\n";
  ASSERT_EQ(Proglink(ctl, root, {"download", root.path("/port0.lad")}).code, 0);
  ASSERT_EQ(Proglink(ctl, root, {"mode", "run"}).code, 0);
  ASSERT_EQ(Proglink(ctl, root, {"get", "%Q1"}).out, "1\n");
  Panel panel;
  ASSERT_TRUE(panel.Start(root.dir()));
  std::string s;
  EXPECT_TRUE(WaitUntil([&] {
    s = PanelStatus(panel, root);
    return s.find("\"link\":\"status not updated: no answer (time-out) on serial port 0 (ttySP0), the panel's link: "
                  "a program that takes port 0 for a protocol driver or TALKOPEN silences it; give that port 1..3, or "
                  "start the panel with --link ROOT/sim/serial/ttyGS0\"") != std::string::npos;
  })) << s;
}

// A controller that answered the panel, then saves on a storage that never finishes:
// the status says it fell silent because it is saving, not a bare time-out, until the
// watchdog resets it.
TEST(FrontPanel, StatusSaysTheControllerIsSavingWhenItFellSilent) {
  TempRoot root;
  const std::string slow = root.dir() + "/slow-sync-ms";
  ControllerProc ctl(root);
  const bool started = StartOnSlowStorage(ctl, slow, "90");
  ASSERT_TRUE(started) << ctl.Why();
  // The first change of a start saves nothing; the ones after it save the registers.
  for (const char* mode : {"run", "stop"}) ASSERT_EQ(Proglink(ctl, root, {"mode", mode}).code, 0) << mode;
  Panel panel;
  ASSERT_TRUE(panel.Start(root.dir()));
  std::string s;
  ASSERT_TRUE(StatusShows(panel, root, "\"mode\":\"STOP\"", &s)) << s;
  std::ofstream(slow) << "600000";
  std::thread change([&] { Proglink(ctl, root, {"mode", "run"}); });
  EXPECT_TRUE(StatusShows(panel, root,
                          "\"link\":\"status not updated: the controller answered, then fell silent: it is saving",
                          &s))
      << s;
  // The storage catches up: the save ends, and the panel follows the controller again.
  std::ofstream(slow) << "0";
  change.join();
  EXPECT_TRUE(StatusShows(panel, root, "\"mode\":\"RUN\"", &s)) << s;
}

// The panel on the USB port beside proglink on that same port, as its status hint
// suggests: proglink's uploads and on-line changes are answered whole (or told the link
// is busy), the panel follows the controller again between them, and its watch row of
// a bit reads that one bit.
TEST(FrontPanel, SharesItsPortWithProglinkPassByPass) {
  TempRoot root;
  ControllerProc ctl(root);
  ASSERT_TRUE(ctl.Start());
  ASSERT_EQ(Proglink(ctl, root, {"download", EXAMPLE_DIR}).code, 0);
  ASSERT_EQ(Proglink(ctl, root, {"mode", "run"}).code, 0);
  ASSERT_EQ(Proglink(ctl, root, {"upload", "0", root.path("/alone.bin")}).code, 0);
  const std::string alone = root.read("/alone.bin");
  Panel panel;
  ASSERT_TRUE(panel.Start(root.dir(), ctl.Port()));
  std::string s;
  ASSERT_TRUE(StatusShows(panel, root, "\"mode\":\"RUN\"", &s)) << s;
  auto told = [](const ToolResult& t) { return t.code == 6 && t.err.find("link busy") != std::string::npos; };
  for (int i = 0; i < 6; ++i) {
    ::unlink(root.path("/again.bin").c_str());
    ToolResult t = Proglink(ctl, root, {"upload", "0", root.path("/again.bin")});
    if (!told(t) && (t.code != 0 || root.read("/again.bin") != alone)) {
      ADD_FAILURE() << "upload: exit " << t.code << ": " << t.err;
      break;
    }
    t = Proglink(ctl, root, {"change", std::string("0:") + EXAMPLE_DIR + "/item-0.bin"});
    if (!told(t) && t.code != 0) {
      ADD_FAILURE() << "change: exit " << t.code << ": " << t.err;
      break;
    }
  }
  // The panel did not keep the port, nor lose it: its status is up to date again.
  EXPECT_TRUE(WaitUntil([&] {
    s = PanelStatus(panel, root);
    return s.find("\"mode\":\"RUN\"") != std::string::npos && s.find("\"link\":\"\"") != std::string::npos;
  })) << s;
  // %QG1 and %QG6 on (33 as a word): the row of %QG1 shows its bit.
  EXPECT_EQ(Proglink(ctl, root, {"set", "%QG1", "33", "16"}).code, 0);
  EXPECT_EQ(PanelPost(panel, root, "watch/add?ref=%25QG1"), "ok");
  EXPECT_TRUE(StatusShows(panel, root, "{\"name\":\"%QG1\",\"value\":\"1\"", &s)) << s;
}

#ifdef PANEL_BINARY
// The watch table in the page: a row added for a register no program writes, a value
// held on it (the controller is given it back after another host changes it), released,
// and a counting register seen live in a second row.
TEST(FrontPanel, WatchTableAddsARowForcesAValueAndShowsItLive) {
  if (Chromium::Binary().empty())
    GTEST_SKIP() << "chromium is not installed and could not be (bash tools/deps.sh installs Debian's chromium)";
  TempRoot root;
  ControllerProc ctl(root);
  ASSERT_TRUE(ctl.Start());
  const std::string example = std::string(SOURCE_DIR) + "/tools/example/example.lad";
  ASSERT_EQ(Proglink(ctl, root, {"download", example}).code, 0);
  ASSERT_EQ(Proglink(ctl, root, {"mode", "run"}).code, 0);
  Panel panel;
  ASSERT_TRUE(panel.Start(root.dir()));
  PanelPage tab;
  ASSERT_TRUE(tab.Open(root.path("/chromium-profile"), panel.url())) << "no answer from chromium";
  auto eval = [&](const std::string& js) { return tab.Eval(js); };
  auto text = [&](const std::string& id) {
    return eval("(document.getElementById('" + id + "') || {textContent: ''}).textContent");
  };
  auto add = [&](const std::string& ref) {
    eval("document.getElementById('watch-ref').value = '" + ref + "'; document.getElementById('watch-add').click(); 1");
  };
  proglink::Link link;
  ASSERT_TRUE(ctl.Connect(link));
  uint32_t r7 = 0;
  ASSERT_TRUE(proglink::ParseRegister("%R7", &r7));
  auto read7 = [&] {
    proglink::Bytes v;
    return link.ReadRegister(r7, 16, &v) == proglink::Status::Ok && v.size() == 2 ? v[0] | v[1] << 8 : -1;
  };

  ASSERT_TRUE(WaitFor([&] { return !text("watch-add").empty(); }));
  add("%R7");
  ASSERT_TRUE(WaitFor([&] { return text("watch-value-_R7") == "0"; }))
      << "value '" << text("watch-value-_R7") << "', message '" << text("watch-msg") << "', the panel's status "
      << PanelStatus(panel, root);
  eval("document.getElementById('watch-new-_R7').value = '1234'; document.getElementById('watch-force-_R7').click(); 1");
  EXPECT_TRUE(WaitFor([&] { return text("watch-value-_R7") == "1234 (forced)"; })) << text("watch-value-_R7");
  EXPECT_EQ(text("forces"), "%R7 = 1234");
  // The panel's passes take the link in turns with this one: busy answers are asked again.
  EXPECT_TRUE(WaitFor([&] { return read7() == 1234; })) << read7();
  // Another host writes it: the scan puts the forced value back.
  ASSERT_TRUE(WaitFor([&] { return link.WriteRegister(r7, 16, {5, 0}) == proglink::Status::Ok; }));
  EXPECT_TRUE(WaitFor([&] { return read7() == 1234; })) << read7();
  // Released, a value written once stays as written.
  eval("document.getElementById('watch-release-_R7').click(); 1");
  EXPECT_TRUE(WaitFor([&] { return text("watch-value-_R7") == "1234"; })) << text("watch-value-_R7");
  eval("document.getElementById('watch-new-_R7').value = '-2'; document.getElementById('watch-write-_R7').click(); 1");
  EXPECT_TRUE(WaitFor([&] { return text("watch-value-_R7") == "65534 (-2)"; })) << text("watch-value-_R7");
  ASSERT_TRUE(WaitFor([&] { return link.WriteRegister(r7, 16, {5, 0}) == proglink::Status::Ok; }));
  EXPECT_TRUE(WaitFor([&] { return text("watch-value-_R7") == "5"; })) << text("watch-value-_R7");
  // %R1 counts the scans: its row follows live.
  add("%R1");
  std::string first;
  ASSERT_TRUE(WaitFor([&] { return !(first = text("watch-value-_R1")).empty() && first != "?"; }));
  EXPECT_TRUE(WaitFor([&] { return text("watch-value-_R1") != first; })) << first;
  // A name that is no register is said so.
  add("%X9");
  EXPECT_TRUE(WaitFor([&] { return text("watch-msg") == "\"%X9\" names no register"; })) << text("watch-msg");
}

// The panel's force is the controller's: a register the program writes every scan holds
// the forced value across scans, proglink lists it, a force proglink set shows on the
// page, and a force stays once the panel is gone, until released.
TEST(FrontPanel, ForceHoldsARegisterTheProgramWritesAndEveryToolSeesIt) {
  TempRoot root;
  ControllerProc ctl(root);
  ASSERT_TRUE(ctl.Start());
  std::ofstream(root.path("/count.lad")) << ".compact\nLD %R1\nLDK 1\nADD\nST %R1\nLD %R7\nLDK 1\nADD\nST %R7\n"
                                            "C %S7; OUT %Q1\nEND\n";
  ASSERT_EQ(Proglink(ctl, root, {"download", root.path("/count.lad")}).code, 0);
  ASSERT_EQ(Proglink(ctl, root, {"mode", "run"}).code, 0);
  auto get = [&](const char* reg) {
    const ToolResult t = Proglink(ctl, root, {"get", reg});
    return t.code == 0 ? std::strtol(t.out.c_str(), nullptr, 10) : -1;
  };
  std::string s;
  {
    Panel panel;
    ASSERT_TRUE(panel.Start(root.dir()));
    EXPECT_EQ(PanelPost(panel, root, "watch/add?ref=%25R7"), "ok");
    EXPECT_EQ(PanelPost(panel, root, "watch/write?ref=%25R7&value=1234&hold=1"), "ok");
    EXPECT_TRUE(StatusShows(panel, root, "{\"name\":\"%R7\",\"value\":\"1234\",\"forced\":true}", &s)) << s;
    for (int i = 0; i < 3; ++i) {
      const long scans = get("%R1");
      ASSERT_TRUE(WaitUntil([&] { return get("%R1") >= scans + 5; }));
      EXPECT_EQ(get("%R7"), 1234);
    }
    EXPECT_EQ(Proglink(ctl, root, {"force", "list"}).out, "%R7 = 1234\n");
    ASSERT_EQ(Proglink(ctl, root, {"force", "set", "%Q1", "0"}).code, 0);
    EXPECT_TRUE(StatusShows(panel, root, "\"forces\":[\"%Q1 = 0\",\"%R7 = 1234\"]", &s)) << s;
    EXPECT_EQ(PanelPost(panel, root, "watch/add?ref=%25SR5"), "ok");
    EXPECT_EQ(PanelPost(panel, root, "watch/write?ref=%25SR5&value=2&hold=1"),
              "\"%SR5\" cannot be forced: the force table holds %I, %Q, %AI, %AQ, %IG, %QG, %AIG, %AQG, %R, %M and %T "
              "registers (not %S, %SR or a plain address)");
  }
  // The panel closed: the controller still holds both.
  const long scans = get("%R1");
  ASSERT_TRUE(WaitUntil([&] { return get("%R1") >= scans + 5; }));
  EXPECT_EQ(get("%R7"), 1234);
  EXPECT_EQ(Proglink(ctl, root, {"force", "list"}).out, "%Q1 = 0\n%R7 = 1234\n");
  // Released from a new panel: the program runs it free again.
  Panel panel;
  ASSERT_TRUE(panel.Start(root.dir()));
  EXPECT_EQ(PanelPost(panel, root, "watch/add?ref=%25R7"), "ok");
  EXPECT_TRUE(StatusShows(panel, root, "\"value\":\"1234\",\"forced\":true}", &s)) << s;
  EXPECT_EQ(PanelPost(panel, root, "watch/write?ref=%25R7&hold=0"), "ok");
  EXPECT_TRUE(StatusShows(panel, root, "\"forces\":[\"%Q1 = 0\"]", &s)) << s;
  EXPECT_TRUE(WaitUntil([&] { return get("%R7") != 1234; }));
  EXPECT_EQ(Proglink(ctl, root, {"force", "list"}).out, "%Q1 = 0\n");
}
#endif

#ifdef PANEL_BINARY
// The bus view's setting: a base beside the controller, and the panel listening to their bus.
struct BusView : VexioBeside {
  Panel panel;
  std::string Status() { return PanelStatus(panel, root); }
};

// Starts it all and waits for the panel to listen; `s` is the last status read.
void StartBusView(BusView& v, std::string* s) {
  ASSERT_NO_FATAL_FAILURE(StartVexioBeside(v, "4"));
  ASSERT_TRUE(v.panel.Start(v.root.dir()));
  ASSERT_TRUE(WaitUntil([&] { return (*s = v.Status()).find("\"listening\":true") != std::string::npos; })) << *s;
}

// The bus view: with an emulated base on port 1's bus beside the controller, the panel
// lists both nodes, listens, and shows a CANopen heartbeat and the frames it heard.
TEST(FrontPanel, BusViewShowsTheNodesAHeartbeatAndTheLastFrames) {
  BusView v;
  std::string s;
  ASSERT_NO_FATAL_FAILURE(StartBusView(v, &s));
  EXPECT_NE(s.find("{\"name\":\"can0\",\"bitrate\":" + std::to_string(std::stol(v.rate)) + ",\"state\":\"the controller\"}"),
            std::string::npos) << s;
  EXPECT_NE(s.find("{\"name\":\"vexio0a21\",\"bitrate\":" + std::to_string(std::stol(v.rate)) + ",\"state\":\"on the bus\"}"),
            std::string::npos) << s;
  // A CANopen node's heartbeat (node 5, operational) on the bus.
  ASSERT_EQ(RunTool({CANBUS_BINARY, "send", v.bus, "705#05"}, v.root.dir()).code, 0);
  EXPECT_TRUE(WaitUntil([&] {
    s = v.Status();
    return s.find("{\"node\":5,\"state\":\"operational\"") != std::string::npos &&
           s.find("{\"frame\":\"705#05\"") != std::string::npos;
  })) << s;
  // Heard twice, it has a heartbeat period; silent past it, the node is shown lost.
  ASSERT_EQ(RunTool({CANBUS_BINARY, "send", v.bus, "705#05"}, v.root.dir()).code, 0);
  EXPECT_TRUE(WaitUntil([&] {
    s = v.Status();
    return s.find("{\"node\":5,\"state\":\"lost (was operational)\"") != std::string::npos;
  })) << s;
}
#endif

#ifdef PANEL_BINARY
// What the bus view heard belongs to the program of its time: once a download has
// replaced the stored program, the heartbeats and frames heard before are gone.
TEST(FrontPanel, BusViewForgetsWhatItHeardOnceANewProgramIsDownloaded) {
  BusView v;
  std::string s;
  ASSERT_NO_FATAL_FAILURE(StartBusView(v, &s));
  // Node 74 boots up, and node 5 reports stopped.
  ASSERT_EQ(RunTool({CANBUS_BINARY, "send", v.bus, "74A#00"}, v.root.dir()).code, 0);
  ASSERT_EQ(RunTool({CANBUS_BINARY, "send", v.bus, "705#04"}, v.root.dir()).code, 0);
  ASSERT_TRUE(WaitUntil([&] {
    s = v.Status();
    return s.find("{\"node\":74,\"state\":\"boot-up\"") != std::string::npos &&
           s.find("{\"node\":5,\"state\":\"stopped\"") != std::string::npos;
  })) << s;
  std::ofstream(v.root.path("/next.lad")) << ".compact\nC %S7\nOUT %Q1\nEND\n";
  const auto down = Proglink(v.ctl, v.root, {"download", v.root.path("/next.lad")});
  ASSERT_EQ(down.code, 0) << down.out << down.err;
  EXPECT_TRUE(WaitUntil([&] {
    s = v.Status();
    return s.find("\"node\":74") == std::string::npos && s.find("\"node\":5") == std::string::npos &&
           s.find("74A#00") == std::string::npos && s.find("705#04") == std::string::npos;
  })) << s;
}

// The bus view looks for a port's bus where the controller does: the last line of
// board.conf that names it wins, as for every key of that file.
TEST(FrontPanel, BusViewFindsTheBusWhereTheControllerDoes) {
  TempRoot root;
  ::mkdir(root.path("/sim").c_str(), 0755);
  std::ofstream(root.path("/sim/board.conf")) << "can0_bus=" << root.path("/first") << "\n"
                                             << "can0_bus=" << root.path("/plant") << "\n";
  Panel panel;
  ASSERT_TRUE(panel.Start(root.dir()));
  std::string s;
  EXPECT_TRUE(WaitUntil([&] {
    s = PanelStatus(panel, root);
    return s.find("{\"port\":1,\"bus\":\"" + root.path("/plant") + "\"") != std::string::npos;
  })) << s;
}
#endif

#ifdef PANEL_BINARY
// IEC variables in the watch table by name: placed from the application's map, printed by
// their type, and a name the application lacks said so.
TEST(FrontPanel, WatchTableTakesIecVariablesByName) {
  TempRoot root;
  ControllerProc ctl(root);
  ASSERT_TRUE(ctl.Start());
  std::ofstream(root.path("/app.t5")) << "app Values\ncycle 0\nvar Count DINT = 3\nvar Temp REAL = 21.5\n"
                                         "task Main P\nprogram P\nend\n";
  ASSERT_EQ(RunTool({T5IMG_BINARY, "asm", root.path("/app.t5"), root.path("/app")}, root.dir()).code, 0);
  ASSERT_EQ(Proglink(ctl, root, {"download", root.path("/app")}).code, 0);
  ASSERT_EQ(Proglink(ctl, root, {"mode", "run"}).code, 0);
  Panel panel;
  ASSERT_TRUE(panel.Start(root.dir()));
  EXPECT_EQ(PanelPost(panel, root, "watch/add?ref=IEC:Temp"), "ok");
  EXPECT_EQ(PanelPost(panel, root, "watch/add?ref=IEC:Nothing"), "ok");
  std::string s;
  EXPECT_TRUE(WaitUntil([&] {
    s = PanelStatus(panel, root);
    return s.find("{\"name\":\"IEC:Temp\",\"value\":\"21.5\"") != std::string::npos &&
           s.find("\"value\":\"no IEC application has a variable Nothing\"") != std::string::npos;
  })) << s;
  // Written once; the IEC runtime, not the force table, forces a variable.
  EXPECT_EQ(PanelPost(panel, root, "watch/write?ref=IEC:Temp&value=-4.25"), "ok");
  EXPECT_TRUE(StatusShows(panel, root, "\"value\":\"-4.25\",\"forced\":false", &s)) << s;
  EXPECT_EQ(PanelPost(panel, root, "watch/write?ref=IEC:Temp&value=1&hold=1"),
            "IEC:Temp is an IEC variable: the force table holds registers; the IEC runtime forces its variables "
            "(ieclink force NAME VALUE)");
  // The application replaced by a ladder program: its rows say it is gone, by name or by place.
  EXPECT_EQ(PanelPost(panel, root, "watch/add?ref=IEC:DINT:1"), "ok");
  EXPECT_TRUE(StatusShows(panel, root, "{\"name\":\"IEC:DINT:1\",\"value\":\"3\"", &s)) << s;
  std::ofstream(root.path("/plain.lad")) << ".compact\nC %S7\nOUT %Q1\nEND\n";
  ASSERT_EQ(Proglink(ctl, root, {"download", root.path("/plain.lad")}).code, 0);
  EXPECT_TRUE(WaitUntil([&] {
    s = PanelStatus(panel, root);
    return s.find("{\"name\":\"IEC:Temp\",\"value\":\"no IEC application is loaded\"") != std::string::npos &&
           s.find("{\"name\":\"IEC:DINT:1\",\"value\":\"no IEC application is loaded\"") != std::string::npos;
  })) << s;
  // Back again, the named row finds its variable.
  ASSERT_EQ(Proglink(ctl, root, {"download", root.path("/app")}).code, 0);
  ASSERT_EQ(Proglink(ctl, root, {"mode", "run"}).code, 0);
  EXPECT_TRUE(StatusShows(panel, root, "{\"name\":\"IEC:Temp\",\"value\":\"21.5\"", &s)) << s;
}

// Ten watch rows named by IEC variables are placed from one upload of the application's
// map, not one each.
TEST(FrontPanel, IecWatchRowsArePlacedFromOneUploadOfTheMap) {
  TempRoot root;
  ::setenv("XDG_CACHE_HOME", (root.dir() + "/cache").c_str(), 1);
  std::string vars;
  for (int v = 1; v <= 10; ++v) vars += "var V" + std::to_string(v) + " DINT\n";
  std::ofstream(root.path("/app.t5")) << "app Ten\ncycle 0\n" << vars << "task Main P\nprogram P\nend\n";
  ASSERT_EQ(RunTool({T5IMG_BINARY, "asm", root.path("/app.t5"), root.path("/app")}, root.dir()).code, 0);
  std::ifstream in(root.path("/app/item-0.bin"), std::ios::binary);
  FakeController fake;
  fake.Load(proglink::Bytes(std::istreambuf_iterator<char>(in), {}), 1);
  // The panel talks to a controller whose start lock is held: this test stands in for it.
  ::mkdir(root.path("/sim").c_str(), 0755);
  const int lock = ::open(root.path("/sim/controller.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  ASSERT_EQ(::fcntl(lock, F_SETLK, &fl), 0);
  Panel panel;
  ASSERT_TRUE(panel.Start(root.dir(), fake.port()));
  for (int v = 1; v <= 10; ++v)
    EXPECT_EQ(PanelPost(panel, root, "watch/add?ref=IEC:V" + std::to_string(v)),
              "ok");
  std::string s;
  EXPECT_TRUE(WaitUntil([&] {
    s = PanelStatus(panel, root);
    for (int v = 1; v <= 10; ++v)
      if (s.find("{\"name\":\"IEC:V" + std::to_string(v) + "\",\"value\":\"" + std::to_string(1000 + v) + "\"") ==
          std::string::npos)
        return false;
    return true;
  })) << s;
  EXPECT_EQ(fake.uploads(), 1);
  ::close(lock);
  ::unsetenv("XDG_CACHE_HOME");
}
#endif

}  // namespace
