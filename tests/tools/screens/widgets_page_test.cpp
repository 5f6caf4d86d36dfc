// The example's widgets page (page 3, screen 4) on the running controller: its
// picture at every register's minimum, middle and maximum against reviewed
// goldens (ImageMagick `compare -metric AE`), the pictures by register with the
// JPEG as djpeg decodes it, and the operator's touches through `board touch`.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/progstore/controller_proc.h"
#include "support/djpeg.h"
#include "support/on_controller.h"
#include "support/temp_root.h"
#include "bench/hmi/widgets_page.h"
#include "support/wait_until.h"
#include "tools/ladasm/ladasm.h"
#include "tools/screenshot/pngio.h"
#include "tools/tool_run.h"
#include "support/read_text.h"

// The source compiles in one batch with others of its program: its helpers
// keep to its own namespace.
namespace widgets_page_test {

namespace {


class WidgetsPage : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string dir = root_.dir() + "/screens";
    ASSERT_EQ(RunTool({SCRGEN_BINARY, "build", SOURCE_DIR "/tools/example/screens.scr", dir}, root_.dir()).code, 0);
    // A calibrated panel: raw x as it is, raw y counted from the bottom. Without a
    // calibration a touch held for three readings asks for one.
    std::vector<uint8_t> cal;
    for (uint32_t v : {800u, 480u, 0u, 0u, 800u, 480u})
      for (int i = 0; i < 4; ++i) cal.push_back(static_cast<uint8_t>(v >> (8 * i)));
    std::string error;
    ::mkdir(root_.path("/mnt").c_str(), 0755);
    ::mkdir(root_.path("/mnt/cfg").c_str(), 0755);
    ASSERT_TRUE(LadAsm_WriteFile(root_.path("/mnt/cfg/cal.dta"), cal, &error)) << error;
    ASSERT_TRUE(ctl_.Start());
    // A controller still busy with its start on a loaded machine may refuse (4) or
    // miss (3) the first download; the second is answered.
    const std::vector<std::string> download = {PROGLINK_BINARY, "--port", ctl_.Port(), "--timeout", "30000", "--quiet",
                                               "download", dir};
    ToolResult r = RunTool(download, root_.dir());
    if (r.code == 3 || r.code == 4) r = RunTool(download, root_.dir());
    ASSERT_EQ(r.code, 0) << r.err;
    ASSERT_TRUE(WaitUntil([&] { return Get("%SR1") == 2; }));
  }
  void TearDown() override {
    // A sanitizer report in the controller fails the test.
    const std::string err = ReadText(ctl_.StderrPath());
    EXPECT_EQ(err.find("ERROR: "), std::string::npos) << err;
    EXPECT_EQ(err.find("runtime error"), std::string::npos) << err;
  }

  int Get(const std::string& reg) {
    const ToolResult r = RunTool({PROGLINK_BINARY, "--port", ctl_.Port(), "--timeout", "30000", "--quiet", "get", reg}, root_.dir());
    return r.code == 0 ? std::atoi(r.out.c_str()) : -100000;
  }
  void Set(const std::string& reg, int value) {
    const ToolResult r =
        RunTool({PROGLINK_BINARY, "--port", ctl_.Port(), "--timeout", "30000", "--quiet", "set", reg, std::to_string(value)}, root_.dir());
    EXPECT_EQ(r.code, 0) << reg << ": " << r.err;
  }
  void R(int n, int value) { Set("%R" + std::to_string(n), value); }
  int R(int n) { return Get("%R" + std::to_string(n)); }
  // Shows a screen and waits until it is drawn (the display no longer shows the last one).
  void Show(int screen) {
    Shot(&before_);
    Set("%SR1", screen);
    ASSERT_TRUE(WaitUntil([&] { return Get("%SR1") == screen; }));
    ASSERT_TRUE(WaitUntil([&] { return Shot(&shot_) && shot_.px != before_.px; }));
  }
  bool Shot(Rgb565Image* img) { return OnCtl_Shot(root_, img); }
  uint16_t Px(const Rgb565Image& img, int x, int y) const { return img.px[static_cast<size_t>(y) * img.width + x]; }
  // Waits until the display shows `colour` at (x, y): the object there has read its register.
  bool Shows(int x, int y, uint16_t colour) {
    return WaitUntil([&] { return Shot(&shot_) && Px(shot_, x, y) == colour; });
  }
  // Touches at a screen point: the panel's first raw axis is the display's vertical
  // one, counted from the bottom (the calibration above).
  void Touch(int x, int y, bool up = false) {
    std::vector<std::string> argv = {BOARD_BINARY, "touch", std::to_string(480 - y), std::to_string(x)};
    if (up) argv.push_back("up");
    ASSERT_EQ(RunTool(argv, root_.dir()).code, 0);
  }
  // A touch the panel has reported (%SR171/172 hold its position): events that
  // reach the driver in one read count as one, so a press and its release, or
  // the steps of a drag, must not meet there.
  void Reported(int x, int y) {
    Touch(x, y);
    EXPECT_TRUE(WaitUntil([&] { return Get("%SR171") == x && Get("%SR172") == y; })) << x << "," << y;
  }
  void Tap(int x, int y) {
    Reported(x, y);
    Touch(x, y, true);
  }
  // Beeps the beeper log lists, as their lengths in milliseconds.
  std::vector<unsigned> Beeps() { return OnCtl_Beeps(root_); }

  TempRoot root_;
  ControllerProc ctl_{root_};
  Rgb565Image shot_, before_;
};

}  // namespace

// With every register at its minimum, middle and maximum the page equals its
// reviewed picture (GOLDEN_UPDATE=1 writes them anew; look at them before committing).
TEST_F(WidgetsPage, GoldensAtMinimumMiddleAndMaximum) {
  Show(4);
  for (const char* state : {"min", "mid", "max"}) {
    for (const WidgetsPageReg& p : kWidgetsPageRegs) {
      const int v = std::string(state) == "min" ? p.min : std::string(state) == "mid" ? p.mid : p.max;
      R(p.reg, v);
    }
    const std::string golden = std::string(GOLDEN_DIR) + "/widgets_" + state + ".png";
    const std::string shot = root_.dir() + "/widgets_" + state + ".png";
    auto same = [&] {
      if (RunTool({SCREENSHOT_BINARY, root_.dir(), shot}, root_.dir()).code != 0) return false;
      const ToolResult c = RunTool({"/usr/bin/compare", "-metric", "AE", golden, shot, "null:"}, root_.dir());
      return c.code == 0 && c.err.rfind("0", 0) == 0;
    };
    if (const char* upd = std::getenv("GOLDEN_UPDATE"); upd && *upd == '1') {
      // Every register read back as set, then the picture after the slowest reader (150 ms) has run.
      for (const WidgetsPageReg& p : kWidgetsPageRegs) {
        const int v = std::string(state) == "min" ? p.min : std::string(state) == "mid" ? p.mid : p.max;
        ASSERT_TRUE(WaitUntil([&] { return (R(p.reg) & 0xFFFF) == (v & 0xFFFF); }));
      }
      Rgb565Image a, b;
      ASSERT_TRUE(WaitUntil([&] { return Shot(&a) && Shot(&b) && a.px == b.px; }));
      ASSERT_EQ(RunTool({SCREENSHOT_BINARY, root_.dir(), golden}, root_.dir()).code, 0);
      continue;
    }
    EXPECT_TRUE(WaitUntil(same)) << state << ": the display differs from " << golden << "; this run drew " << shot;
  }
}

// The picture register chooses each picture, the last above the count; the JPEG
// shows as djpeg decodes it, one step per channel.
TEST_F(WidgetsPage, PicturesByRegisterAndTheJpegAsDjpegDecodesIt) {
  Show(4);
  const std::string pics = SOURCE_DIR "/tools/example/pictures/";
  Rgb565Image high, low, jpeg;
  std::string error;
  ASSERT_TRUE(Png_Read565(pics + "tank_high.png", &high, &error)) << error;
  ASSERT_TRUE(Png_Read565(pics + "tank_low.png", &low, &error)) << error;
  const std::string ppm = root_.path("/landscape.ppm");
  ASSERT_EQ(RunTool({"/usr/bin/djpeg", "-pnm", "-outfile", ppm, pics + "landscape.jpg"}, root_.dir()).code, 0);
  {
    // djpeg's RGB, truncated to RGB565.
    std::ifstream f(ppm, std::ios::binary);
    std::string magic;
    int maxval = 0;
    f >> magic >> jpeg.width >> jpeg.height >> maxval;
    f.get();
    std::vector<uint8_t> rgb(static_cast<size_t>(jpeg.width) * jpeg.height * 3);
    f.read(reinterpret_cast<char*>(rgb.data()), static_cast<std::streamsize>(rgb.size()));
    ASSERT_TRUE(f && magic == "P6") << "djpeg's output";
    for (size_t i = 0; i < rgb.size(); i += 3)
      jpeg.px.push_back(static_cast<uint16_t>((rgb[i] >> 3) << 11 | (rgb[i + 1] >> 2) << 5 | (rgb[i + 2] >> 3)));
  }
  // The object (470,355)-(570,430) shows a 100 x 75 picture at its top-left.
  auto shows = [&](const Rgb565Image& want, bool exact) {
    if (!Shot(&shot_)) return false;
    for (uint32_t y = 0; y < want.height; ++y)
      for (uint32_t x = 0; x < want.width; ++x) {
        const uint16_t got = Px(shot_, 470 + static_cast<int>(x), 355 + static_cast<int>(y));
        uint16_t w = want.px[y * want.width + x];
        if (w == 0x0001) w = 0x0002;  // the video key is never decoded
        if (exact ? got != w : !Rgb565_OneStep(got, w)) return false;
      }
    return true;
  };
  const struct {
    int value;
    const Rgb565Image* picture;
    bool exact;
  } steps[] = {{0, &high, true}, {1, &low, true}, {2, &jpeg, false}, {0, &high, true}, {7, &jpeg, false}};
  for (const auto& s : steps) {
    R(370, s.value);
    EXPECT_TRUE(WaitUntil([&] { return shows(*s.picture, s.exact); })) << "%R370 = " << s.value;
  }
}

// Switches, selectors and the remote input, touched as the operator does.
TEST_F(WidgetsPage, SwitchesAndSelectorsTouched) {
  // The lever's remote input %R306 is on before the page opens: it must fall first.
  R(305, 0);
  R(306, 1);
  Show(4);
  const size_t clicks = Beeps().size();
  // A change of another register shows: the page has run its scans since.
  R(320, 77);
  ASSERT_TRUE(WaitUntil([&] { return Shot(&shot_) && Px(shot_, 20, 140) == 0x001F; }));
  EXPECT_EQ(R(305), 0) << "an input on at page open does not act";
  R(306, 0);
  R(306, 1);
  EXPECT_TRUE(WaitUntil([&] { return R(305) == 1; })) << "after reading 0, the rising input acts";
  R(306, 0);
  EXPECT_TRUE(WaitUntil([&] { return R(305) == 0; })) << "momentary: falls with the input";

  // Each switch's face (at x, y) shows its output: green on, grey (the rocker red) off.
  struct Step {
    const char* what;
    int x, y, reg, before, afterPress, afterRelease;
    uint16_t off;
  } const steps[] = {
      {"momentary", 40, 50, 300, 0, 1, 0, 0x7BEF},
      {"set", 115, 50, 301, 0, 1, 1, 0x7BEF},
      {"set again", 115, 50, 301, 1, 1, 1, 0x7BEF},
      {"reset", 190, 50, 302, 1, 0, 0, 0x7BEF},
      {"toggle of 5", 265, 75, 303, 5, 0, 0, 0xF800},
      {"toggle", 265, 75, 303, 0, 1, 1, 0xF800},
      {"toggle back", 265, 75, 303, 1, 0, 0, 0xF800},
  };
  for (const Step& s : steps) {
    R(s.reg, s.before);
    ASSERT_TRUE(Shows(s.x, s.y, s.before ? 0x07E0 : s.off)) << s.what << ": the switch has read %R" << s.reg;
    const size_t n = Beeps().size();
    Reported(s.x, s.y);
    // Each accepted touch clicks.
    ASSERT_TRUE(WaitUntil([&] { return Beeps().size() > n; })) << s.what;
    EXPECT_TRUE(WaitUntil([&] { return R(s.reg) == s.afterPress; })) << s.what << ": %R" << s.reg << " = " << R(s.reg);
    Touch(s.x, s.y, true);
    EXPECT_TRUE(WaitUntil([&] { return R(s.reg) == s.afterRelease; })) << s.what;
  }
  // The disabled switch beeps 50 ticks, not a click's 3, and writes nothing. A tick
  // ends at the first pass at least 1 ms after the last, so 50 of them last 49 ms
  // or more however busy the host is, while a click lasts 3 ms plus the passes'
  // delays (the exact lengths are checked in process).
  R(304, 0);
  const size_t heard = Beeps().size();
  Tap(340, 50);
  EXPECT_TRUE(WaitUntil([&] {
    const std::vector<unsigned> b = Beeps();
    return b.size() > heard && b.back() >= 45;
  })) << ReadText(root_.path("/sim/beeper.log"));
  EXPECT_EQ(R(304), 0);
  EXPECT_GT(Beeps().size(), clicks);

  // Selector buttons side by side write their position; the cyclic one wraps.
  const struct {
    int x, y, reg, want;
  } taps[] = {{640, 260, 350, 2}, {520, 260, 350, 0}, {580, 260, 350, 1},
              {740, 318, 351, 2}, {740, 260, 351, 0},
              {530, 317, 352, 1}, {530, 317, 352, 2}, {530, 317, 352, 3}, {530, 317, 352, 0}};
  for (const auto& t : taps) {
    Tap(t.x, t.y);
    EXPECT_TRUE(WaitUntil([&] { return R(t.reg) == t.want; })) << "%R" << t.reg << " at " << t.x << "," << t.y;
  }
}

// The slider dragged in steps under the panel's 44-pixel jump limit: jitter of a
// pixel moves nothing, a steady move does, and past either end it clamps.
TEST_F(WidgetsPage, SliderDragged) {
  R(340, 0);
  Show(4);
  // Slider (170,235)-(419,294): its thumb runs over a span of 92 from x 225, 47 wide.
  Reported(268, 275);
  // Held: the thumb shows inverted (fine tracking is on from then).
  EXPECT_TRUE(Shows(240, 278, 0x000F));
  for (int x : {269, 268, 269, 268}) Reported(x, 275);
  Reported(298, 275);
  // 30 to the right: position 30 of 92 -> 32.6 -> 33; the jitter added nothing.
  EXPECT_TRUE(WaitUntil([&] { return R(340) == 33; })) << R(340);
  Reported(338, 275);
  Reported(363, 275);
  EXPECT_TRUE(WaitUntil([&] { return R(340) == 100; })) << "past the end: " << R(340);
  Touch(363, 275, true);
  // Let go (the drag's end drops touches queued behind it): the thumb shows plain again.
  EXPECT_TRUE(Shows(330, 278, 0x001F));
  // Now at the far end (x 317..363): take it at its right and drag past the start.
  Reported(360, 275);
  EXPECT_TRUE(Shows(330, 278, 0x000F));
  for (int x : {320, 280, 240, 226}) Reported(x, 275);
  EXPECT_TRUE(WaitUntil([&] { return R(340) == 0; })) << "past the start: " << R(340);
  Touch(226, 275, true);
  // The release is taken before the arrow is pressed (a drag's end drops what queued behind it).
  EXPECT_TRUE(Shows(240, 278, 0x001F));
  // A held arrow steps at once and goes on stepping.
  Reported(390, 275);
  EXPECT_TRUE(WaitUntil([&] { return R(340) >= 1; }));
  EXPECT_TRUE(WaitUntil([&] { return R(340) >= 5; }));
  Touch(390, 275, true);
}

// The momentary picture button writes 1 and 0, and 0 when its page closes while
// pressed; the notepad's "Save" sets its register and the drawing comes back.
TEST_F(WidgetsPage, PictureButtonAndNotepad) {
  R(371, 0);
  Show(4);
  Reported(610, 385);
  EXPECT_TRUE(WaitUntil([&] { return R(371) == 1; }));
  Touch(610, 385, true);
  EXPECT_TRUE(WaitUntil([&] { return R(371) == 0; }));
  Reported(610, 385);
  EXPECT_TRUE(WaitUntil([&] { return R(371) == 1; }));
  // Off the button, where nothing is on either page, and the page closes.
  Reported(605, 418);
  Reported(600, 450);
  Show(3);
  EXPECT_TRUE(WaitUntil([&] { return R(371) == 0; })) << "released when its page closed";
  Touch(600, 450, true);

  R(360, 0);
  Show(4);
  // A stroke in steps of 20 pixels across the drawing area, then Save.
  for (int x = 50; x <= 250; x += 20) Reported(x, 390);
  Touch(250, 390, true);
  EXPECT_TRUE(WaitUntil([&] {
    if (!Shot(&shot_)) return false;
    for (int x = 50; x <= 250; ++x)
      if (Px(shot_, x, 390) != 0) return false;
    return true;
  })) << "the stroke shows";
  Tap(404, 448);
  EXPECT_TRUE(WaitUntil([&] { return R(360) == 1; })) << "Save sets the status";
  Show(3);
  Show(4);
  EXPECT_TRUE(WaitUntil([&] {
    if (!Shot(&shot_)) return false;
    for (int x = 50; x <= 250; ++x)
      if (Px(shot_, x, 390) != 0) return false;
    return Px(shot_, 150, 370) == 0xFFDF;
  })) << "reopened, the notepad shows the saved drawing";
}

}  // namespace widgets_page_test
