// Data fields, keypads, login, menus and the system menu on the real controller:
// screens built by scrgen and downloaded with proglink, driven with board touches
// and keys, checked with proglink and board-screenshot.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/plc_regs.h"
#include "core/progstore/controller_proc.h"
#include "support/on_controller.h"
#include "support/temp_root.h"
#include "support/wait_until.h"
#include "tools/screenshot/pngio.h"
#include "tools/tool_run.h"

namespace {

// A page with a data field of every kind the fields show (0-11, 13, 15), field i
// on %R(10 i + 1), in a grid of four columns; a text table for kind 7.
const char kFieldsPage[] = R"(
strings
set
  text cap "Value"
  text off "Off"
  text on "On"
texttables
texttable onoff
  entry 0 off
  entry 1 on
screens
  home 0
page 0 background 0xC638
)";

struct FieldKind {
  int kind, width, decimals, bits;
  long long min, max;
};
constexpr FieldKind kKinds[] = {
    {0, 8, 0, 0x50, 0, 255},          {1, 5, 0, 0x50, 0, 99999},       {2, 5, 0, 16, 0xFFFFD8F1, 9999},
    {3, 4, 0, 0x50, 0, 0xFFFF},       {4, 4, 1, 32, 0xC61C4000, 0x461C4000},  // -10000.0 .. 10000.0
    {5, 3, 1, 32, 0xC61C4000, 0x461C4000}, {6, 8, 0, 0, 0, 0},         {7, 3, 0, 0x50, 0, 0},
    {8, 4, 0, 0x50, 0, 9999},         {9, 8, 2, 48, 0, 0},             {10, 15, 0, 32, 0, 0xFFFFFFFF},
    {11, 0, 1, 32, 0, 359999},        {13, 5, 0, 0x50, 0, 0},          {15, 4, 2, 64, 0, 0},
};
constexpr int kCount = static_cast<int>(std::size(kKinds));

std::string FieldsSource() {
  std::string s = kFieldsPage;
  for (int i = 0; i < kCount; ++i) {
    const FieldKind& k = kKinds[i];
    const int x = 10 + 197 * (i % 4), y = 10 + 115 * (i / 4);
    char buf[512];
    std::snprintf(buf, sizeof buf,
                  "  object EDIT %d %d %d %d\n    flags 0x905\n    fill 0xFFDF\n    border 0x0000\n    caption cap\n"
                  "    align 17\n    caption-font 1\n    colour 0x001F\n    register %%R%d\n    bits %d\n    min %lld\n"
                  "    max %lld\n    kind %d\n    width %d\n    decimals %d\n    font 2\n%s",
                  x, y, x + 189, y + 104, 10 * i + 1, k.bits, k.min, k.max, k.kind, k.width, k.decimals,
                  k.kind == 7 ? "    table onoff\n" : "");
    s += buf;
    // 64-bit floats carry their limits after the record's 66 bytes: -100 .. 100.
    if (k.kind == 15) s += "    length 82\n    u32 70 0xC0590000\n    u32 78 0x40590000\n";
  }
  return s;
}

// Key centres of the numeric keypad (548 x 458, centred on 800 x 480).
struct Pt {
  int x, y;
};
Pt Kpad(char k) {
  const char* keys = "123456789-0.";
  if (const char* at = std::strchr(keys, k)) {
    const int i = static_cast<int>(at - keys);
    return {126 + 25 + 81 * (i % 3) + 37, 11 + 115 + 81 * (i / 3) + 37};
  }
  switch (k) {
    case 'E': return {126 + 368 + 78, 11 + 358 + 37};  // Enter
    case 'X': return {126 + 287 + 37, 11 + 358 + 37};  // Escape
    case 'U': return {126 + 368 + 37, 11 + 155 + 37};  // up
    default: return {0, 0};
  }
}
// The keyboard (640 x 480 at 80, 0): the letter and digit rows, caps lock, Enter.
Pt Keyboard(char k) {
  static const char* rows[] = {"1234567890", "QWERTYUIOP", "ASDFGHJKL", "ZXCVBNM"};
  static const Pt origin[] = {{28, 179}, {28, 238}, {55, 297}, {87, 356}};
  for (int r = 0; r < 4; ++r)
    if (const char* at = std::strchr(rows[r], k))
      return {80 + origin[r].x + 59 * static_cast<int>(at - rows[r]) + 27, origin[r].y + 27};
  if (k == '^') return {80 + 28 + 27, 356 + 27};     // caps lock
  if (k == '\n') return {80 + 500 + 57, 415 + 27};   // Enter
  return {0, 0};
}

class OnTheController : public ::testing::Test {
 protected:
  // Builds the source, starts the controller and downloads.
  void StartWith(const std::string& source) {
    {
      std::ofstream(root_.path("/screens.scr")) << source;
    }
    StartWithFile(root_.path("/screens.scr"));
  }
  // The same from a source file where it lies (its pictures are read next to it).
  void StartWithFile(const std::string& file) {
    const std::string dir = root_.dir() + "/screens";
    const ToolResult b = RunTool({SCRGEN_BINARY, "build", file, dir}, root_.dir());
    ASSERT_EQ(b.code, 0) << b.err;
    ctl_ = std::make_unique<ControllerProc>(root_);
    ASSERT_TRUE(ctl_->Start());
    const ToolResult r = RunTool({PROGLINK_BINARY, "--port", ctl_->Port(), "--timeout", "30000", "--quiet", "download", dir}, root_.dir());
    ASSERT_EQ(r.code, 0) << r.err;
    ASSERT_TRUE(ctl_->Connect(link_));
  }
  // proglink get / set, as an operator would.
  long Get(const std::string& reg, int bits = 16) {
    const ToolResult r = RunTool({PROGLINK_BINARY, "--port", ctl_->Port(), "--timeout", "30000", "get", reg, std::to_string(bits)}, root_.dir());
    return r.code == 0 ? std::strtol(r.out.c_str(), nullptr, 0) : -1;
  }
  void Set(const std::string& reg, long long value, int bits = 16) {
    const ToolResult r =
        RunTool({PROGLINK_BINARY, "--port", ctl_->Port(), "--timeout", "30000", "set", reg, std::to_string(value), std::to_string(bits)}, root_.dir());
    EXPECT_EQ(r.code, 0) << reg << ": " << r.err;
  }
  // A system register through the link (for polling).
  int Sr(u32 n) { return OnCtl_Sr(link_, n); }
  // A touch at display (x, y), pressed and let go in one write to the panel, as a
  // quick finger does: two board runs (press, then release) can lie more than a
  // second apart on a loaded machine, and a key held that long repeats. The next
  // touch waits until the screen took this one (its click sounds), so each touch
  // reaches the object it is meant for.
  void TapAt(int x, int y, bool clicks = true) {
    const int before = Beeps(0);
    EXPECT_EQ(RunTool({BOARD_BINARY, "tap", std::to_string(x), std::to_string(y)}, root_.dir()).code, 0);
    if (clicks) {
      EXPECT_TRUE(WaitUntil([&] { return Beeps(0) > before; })) << "no click for the touch at " << x << "," << y;
    }
  }
  // The numeric keypad (548 x 458 at 126, 11) or the keyboard (640 x 480 at 80, 0)
  // is open: its black outline left and right, its blue title bar.
  bool Popup(int left, int right) {
    Rgb565Image img;
    if (!Shot(&img) || img.width != 800) return false;
    auto px = [&](int x, int y) { return img.px[static_cast<size_t>(y) * img.width + x]; };
    return px(left, 200) == 0x0000 && px(left + 1, 200) == 0xFFDF && px(right, 200) == 0x0000 &&
           px(400, 20) == 0x003F;
  }
  bool KeypadOpen() { return Popup(126, 673); }
  bool KeyboardOpen() { return Popup(80, 719); }
  // A key of the numeric keypad or of the keyboard, once it is on the screen: a
  // tap before the keypad opens would land on the page below it.
  void TapKpad(char k) {
    EXPECT_TRUE(WaitFor([&] { return KeypadOpen(); }, "no_keypad")) << "the keypad for " << k;
    TapAt(Kpad(k).x, Kpad(k).y);
  }
  void TapKeyboard(char k) {
    EXPECT_TRUE(WaitFor([&] { return KeyboardOpen(); }, "no_keyboard")) << "the keyboard for " << k;
    TapAt(Keyboard(k).x, Keyboard(k).y);
  }
  // A tap on the page, once no keypad covers it any more.
  void Tap(int x, int y, bool clicks = true) {
    EXPECT_TRUE(WaitFor([&] { return !KeypadOpen() && !KeyboardOpen(); }, "keypad_left_open"))
        << "the page at " << x << "," << y;
    TapAt(x, y, clicks);
  }
  // Waits for a screen; when it does not come, keeps the display as it was for the
  // failure report (GOLDEN_OUT/NAME.png).
  bool WaitFor(const std::function<bool()>& shown, const char* name) {
    if (WaitUntil(shown)) return true;
    std::filesystem::create_directories(GOLDEN_OUT);
    RunTool({SCREENSHOT_BINARY, root_.dir(), std::string(GOLDEN_OUT) + "/" + name + ".png"}, root_.dir());
    ADD_FAILURE() << "the display is in " << GOLDEN_OUT << "/" << name << ".png";
    return false;
  }
  // Waits until two screenshots in a row agree: the screen has taken every event.
  void Settle() {
    Rgb565Image a, b;
    WaitUntil([&] { return Shot(&a) && Shot(&b) && a.px == b.px; });
  }
  // A key held until `taken` (the board's keys are sampled, not queued), then released.
  void Key(const char* key, const std::function<bool()>& taken) {
    EXPECT_EQ(RunTool({BOARD_BINARY, "key", "press", key}, root_.dir()).code, 0);
    EXPECT_TRUE(WaitUntil(taken)) << key;
    EXPECT_EQ(RunTool({BOARD_BINARY, "key", "release", key}, root_.dir()).code, 0);
  }
  bool Shot(Rgb565Image* img) { return OnCtl_Shot(root_, img); }
  // The display against a reviewed picture (GOLDEN_UPDATE=1 writes it anew: look at it before committing).
  void ExpectPicture(const char* name) {
    const std::string golden = std::string(GOLDEN_DIR) + "/" + name + ".png";
    if (const char* upd = std::getenv("GOLDEN_UPDATE"); upd && *upd == '1') {
      // The picture once it has held for a second (values refresh every 150 ms).
      Rgb565Image last, now;
      auto since = std::chrono::steady_clock::now();
      WaitUntil([&] {
        if (!Shot(&now)) return false;
        if (now.px != last.px) {
          last = now;
          since = std::chrono::steady_clock::now();
        }
        return std::chrono::steady_clock::now() - since > std::chrono::seconds(1);
      });
      ASSERT_EQ(RunTool({SCREENSHOT_BINARY, root_.dir(), golden}, root_.dir()).code, 0);
      return;
    }
    Rgb565Image want, got;
    std::string error;
    ASSERT_TRUE(Png_Read565(golden, &want, &error)) << error;
    std::filesystem::create_directories(GOLDEN_OUT);
    const bool same = WaitUntil([&] { return Shot(&got) && got.width == want.width && got.px == want.px; });
    const std::string drawn = std::string(GOLDEN_OUT) + "/" + name + ".png";
    if (!same) RunTool({SCREENSHOT_BINARY, root_.dir(), drawn}, root_.dir());
    EXPECT_TRUE(same) << "the display differs from " << golden << "; this run drew " << drawn;
  }
  // Beeps of at least `ms` so far (a click lasts 30 ms, the refusal of an access level 125 ms).
  int Beeps(unsigned ms) {
    int n = 0;
    for (unsigned len : OnCtl_Beeps(root_)) n += len >= ms;
    return n;
  }
  // Pixels of one colour inside a rectangle of the display.
  struct Box {
    int left, top, right, bottom;
  };
  int Count(const Box& r, u16 colour) {
    Rgb565Image img;
    if (!Shot(&img)) return -1;
    int n = 0;
    for (int y = r.top; y <= r.bottom; ++y)
      for (int x = r.left; x <= r.right; ++x) n += img.px[static_cast<size_t>(y) * img.width + x] == colour;
    return n;
  }

  void TearDown() override {
    if (!ctl_) return;
    const std::string err = ctl_->Stderr();
    for (const char* report : {"ERROR: AddressSanitizer", "runtime error:"})
      EXPECT_EQ(err.find(report), std::string::npos) << "the controller reported: " << err;
    if (HasFailure()) std::fprintf(stderr, "controller's standard error:\n%s\n", err.c_str());
  }
  TempRoot root_;
  std::unique_ptr<ControllerProc> ctl_;
  proglink::Link link_;
};


// A part of the display (the inclusive rectangle) against a reviewed picture;
// GOLDEN_UPDATE=1 writes it anew once it has held for a second (look at it before committing).
void ExpectPart(const TempRoot& root, const char* name, int l, int t, int r, int b) {
  const std::string golden = std::string(GOLDEN_DIR) + "/" + name + ".png";
  Rgb565Image got;
  if (const char* upd = std::getenv("GOLDEN_UPDATE"); upd && *upd == '1') {
    Rgb565Image last;
    auto since = std::chrono::steady_clock::now();
    WaitUntil([&] {
      Rgb565Image now;
      if (!OnCtl_Shot(root, &now)) return false;
      now = OnCtl_Crop(now, l, t, r, b);
      if (now.px != last.px) {
        last = now;
        since = std::chrono::steady_clock::now();
      }
      return std::chrono::steady_clock::now() - since > std::chrono::seconds(1);
    });
    std::string error;
    ASSERT_TRUE(Png_Write565(golden, last, &error)) << error;
    return;
  }
  Rgb565Image want;
  std::string error;
  ASSERT_TRUE(Png_Read565(golden, &want, &error)) << error;
  const bool same = WaitUntil([&] {
    Rgb565Image shot;
    if (!OnCtl_Shot(root, &shot)) return false;
    got = OnCtl_Crop(shot, l, t, r, b);
    return got.width == want.width && got.px == want.px;
  });
  if (!same) {
    std::filesystem::create_directories(GOLDEN_OUT);
    Png_Write565(std::string(GOLDEN_OUT) + "/" + name + ".png", got, &error);
  }
  EXPECT_TRUE(same) << "the display differs from " << golden << "; this run drew " << GOLDEN_OUT << "/" << name << ".png";
}

// The system menu's I/O slots page shows each slot's whole label, "I/O: " and the module.
TEST_F(OnTheController, SystemMenuSlotsPageShowsWholeLabels) {
  ASSERT_NO_FATAL_FAILURE(StartWithFile(SOURCE_DIR "/tools/example/screens.scr"));
  ASSERT_TRUE(WaitUntil([&] { return Sr(1) == 2; }));
  Set("%SR3", 7);
  ASSERT_TRUE(WaitUntil([&] { return Sr(3) == 7; }));
  ExpectPart(root_, "sysmenu_page7_slots", 130, 70, 455, 175);
}

// The trend page's static parts: the value scale stacked a digit a line beside the
// axis (as the chart draws its scale labels), the axis caption, and the time labels
// clear of the frame.
TEST_F(OnTheController, TrendScaleAndTimeLabels) {
  ASSERT_NO_FATAL_FAILURE(StartWithFile(SOURCE_DIR "/tools/example/screens.scr"));
  Set("%SR1", 5);
  ASSERT_TRUE(WaitUntil([&] { return Sr(1) == 5; }));
  ExpectPart(root_, "trend_scale_labels", 0, 30, 100, 365);
}

// A vertical bar's end labels stack a character a line; the minimum ends one pixel
// above the label column's bottom whatever its length ("-100" takes four lines).
TEST_F(OnTheController, VerticalBarLabelsStackAndTheMinimumEndsAtTheBottom) {
  ASSERT_NO_FATAL_FAILURE(StartWith("screens\n  home 1\npage 1 background 0xFFDF\n"
                                    "  object BAR 20 20 79 299\n    flags 0x0011\n    background 0xFFDF\n"
                                    "    ticks 5\n    colour 0x001F\n    value %R320\n    value-length 16\n"
                                    "    label-font 1\n    min 65436\n    max 100\n"));  // -100 in the low 16 bits
  Set("%R320", 50);
  ExpectPart(root_, "bar_vertical_labels", 15, 15, 85, 305);
}

}  // namespace

// Every kind shows its register (reviewed picture); a value written with
// proglink shows; the numeric field opens the keypad, the text field the keyboard.
TEST_F(OnTheController, FieldsOfEveryKindShowTheirRegisters) {
  ASSERT_NO_FATAL_FAILURE(StartWith(FieldsSource()));
  EXPECT_TRUE(WaitUntil([&] { return Sr(1) == 1; })) << "%SR1 = " << Sr(1);
  auto reg = [](int i, int word = 0) { return "%R" + std::to_string(10 * i + 1 + word); };
  Set(reg(0), 5);                           // binary: 101
  Set(reg(1), 4242);
  Set(reg(2), -5 & 0xFFFF);
  Set(reg(3), 0xBEEF);
  Set(reg(4), 0x40200000, 32);              // 2.5f
  Set(reg(5), 0x449A5000, 32);              // 1234.5f
  Set(reg(6), 'H' | 'i' << 8);
  Set(reg(7), 1);                           // "On"
  Set(reg(8), 1234);                        // stars
  Set(reg(9), 56), Set(reg(9, 1), 34), Set(reg(9, 2), 12);
  Set(reg(10), 0xC0A8000A, 32);             // 192.168.0.10
  Set(reg(11), 3723, 32);                   // 1:02:03
  Set(reg(12), 60000);
  Set(reg(13, 3), 0x4004);                  // 2.5 as a 64-bit float
  ExpectPicture("fields_every_kind");

  // A value written with proglink shows (the in-process tests time its 150 ms).
  Rgb565Image before, after;
  ASSERT_TRUE(Shot(&before));
  Set(reg(1), 7);
  EXPECT_TRUE(WaitUntil([&] { return Shot(&after) && after.px != before.px; }));

  // The unsigned field: 4, 2, Enter writes 42; 9 then Escape writes nothing.
  Tap(10 + 197 * 1 + 95, 10 + 60);
  for (char k : std::string("42E")) TapKpad(k);
  EXPECT_TRUE(WaitUntil([&] { return Get(reg(1)) == 42; })) << Get(reg(1));
  Rgb565Image shown;
  ASSERT_TRUE(Shot(&shown));
  Tap(10 + 197 * 1 + 95, 10 + 60);
  for (char k : std::string("9X")) TapKpad(k);
  EXPECT_EQ(Get(reg(1)), 42);
  EXPECT_TRUE(WaitUntil([&] { return Shot(&after) && after.px == shown.px; }))
      << "Escape shows the register's value again";
  // The text field opens the keyboard: caps lock, O, K, Enter.
  Tap(10 + 197 * 2 + 95, 10 + 115 + 60);
  for (char k : std::string("^OK")) TapKeyboard(k);
  TapKeyboard('\n');
  EXPECT_TRUE(WaitUntil([&] { return Get(reg(6)) == ('O' | 'K' << 8); })) << Get(reg(6));
}

// The example: a wrong password logs nobody in; OPER / 1234 does, and the
// level-3 button then opens the settings menu, whose links, Escape and jump
// move its page register and the screen.
TEST_F(OnTheController, ExampleLoginAndSettingsMenu) {
  ASSERT_NO_FATAL_FAILURE(StartWithFile(SOURCE_DIR "/tools/example/screens.scr"));
  ASSERT_TRUE(WaitUntil([&] { return Sr(1) == 2; }));
  auto login = [&](const char* name, const char* password) {
    Tap(216, 140);
    TapKeyboard('^');
    for (const char* c = name; *c; ++c) TapKeyboard(*c);
    TapKeyboard('\n');
    Tap(216, 196);
    for (const char* c = password; *c; ++c) TapKeyboard(*c);
    TapKeyboard('\n');
    Settle();       // the keyboard has closed and the panel shows both boxes
    Tap(168, 254);  // LOGIN
  };
  Tap(160, 400);
  ASSERT_TRUE(WaitUntil([&] { return Sr(1) == 3; }));
  login("OPER", "9999");
  Tap(160, 400);  // Back
  ASSERT_TRUE(WaitUntil([&] { return Sr(1) == 2; }));
  const int beeps = Beeps(100);
  Tap(640, 400);  // Settings: level 3, nobody logged in
  EXPECT_TRUE(WaitUntil([&] { return Beeps(100) > beeps; })) << "refused with the long beep";
  EXPECT_EQ(Sr(1), 2) << "a wrong password logs nobody in";
  Tap(400, 295, false);  // OK of "ACCESS DENIED"
  Tap(160, 400);
  ASSERT_TRUE(WaitUntil([&] { return Sr(1) == 3; }));
  login("OPER", "1234");
  ExpectPicture("example_page2_oper");  // "USER : OPER"
  Tap(160, 400);
  ASSERT_TRUE(WaitUntil([&] { return Sr(1) == 2; }));
  Tap(640, 400);
  ASSERT_TRUE(WaitUntil([&] { return Sr(1) == 6; })) << "the level-3 button acts after the login";

  // The menu's side buttons: up, down, Esc, Enter at x 703..755.
  const int bx = 729, up = 265, down = 320, esc = 375, enter = 430;
  Tap(bx, enter);  // "Pump settings"
  EXPECT_TRUE(WaitUntil([&] { return Get("%R45") == 1; })) << "the page register follows the link";
  Tap(bx, enter);  // "Pump": the keypad, up, Enter
  TapKpad('U');
  TapKpad('E');
  EXPECT_TRUE(WaitUntil([&] { return Get("%R200") == 1; })) << "the pump switched on from the menu";
  Tap(bx, esc);
  EXPECT_TRUE(WaitUntil([&] { return Get("%R45") == 0; })) << "Escape goes back";
  Tap(bx, down);  // "Setpoint": 7, Enter on the keypad
  Tap(bx, enter);
  TapKpad('7');
  TapKpad('E');
  EXPECT_TRUE(WaitUntil([&] { return Get("%R5") == 7; }));
  Tap(bx, down);
  Tap(bx, down);  // "Home screen": a jump to screen 2
  Tap(bx, enter);
  EXPECT_TRUE(WaitUntil([&] { return Sr(1) == 2; })) << "the jump";
  Tap(640, 400);
  ASSERT_TRUE(WaitUntil([&] { return Sr(1) == 6; }));
  Tap(bx, up);
  Tap(bx, esc);
  EXPECT_TRUE(WaitUntil([&] { return Sr(1) == 2; })) << "Escape on the first page returns to the screen before";
}

// The system menu from the system key: its pages by its own buttons, the time
// zone and the CAN id edited in place, Escape at the top, and a page past the
// table showing the fault panel.
TEST_F(OnTheController, SystemMenu) {
  ASSERT_NO_FATAL_FAILURE(StartWithFile(SOURCE_DIR "/tools/example/screens.scr"));
  ASSERT_TRUE(WaitUntil([&] { return Sr(1) == 2; }));
  Key("sys", [&] { return Sr(3) == 1; });
  ASSERT_EQ(Sr(3), 1) << "the system key writes %SR3 = 1";
  ExpectPicture("sysmenu_page1_running");
  // Buttons relative to the rows' corner (130, 61).
  auto button = [&](int bx, int by, int w = 53) { Tap(130 + bx + w / 2, 61 + by + 24); };
  auto digit = [&](int d) {
    if (d == 0) return button(402, 328);
    button(343 + 59 * ((d - 1) % 3), 166 + 54 * ((d - 1) / 3));
  };
  button(402, 58);         // down: "View Status"
  button(402, 112, 112);   // Enter
  EXPECT_TRUE(WaitUntil([&] { return Sr(3) == 5; })) << "%SR3 follows the menu's page";
  button(343, 112);        // Esc
  EXPECT_TRUE(WaitUntil([&] { return Sr(3) == 1; }));

  // The time zone (page 10), edited in place into its special value.
  Set("%SR210", 60);
  Set("%SR3", 10);
  ASSERT_TRUE(WaitUntil([&] { return Sr(3) == 10; }));
  button(461, 31);         // last: "Daylight Saving:"
  button(402, 4);          // up: "Time Zone:"
  button(402, 112, 112);   // Enter: the sign first
  button(402, 4);          // up: the sign turns
  button(402, 112, 112);
  EXPECT_TRUE(WaitUntil([&] { return static_cast<short>(Get("%SR210")) == -60; })) << Get("%SR210");

  // "CAN1 ID:" (page 26) edited in place on the 800-wide screen. The controller
  // refuses the write while its network is not yet tested (seconds after a
  // start), so the operator types it again until it holds.
  Set("%SR3", 26);
  ASSERT_TRUE(WaitUntil([&] { return Sr(3) == 26; }));
  EXPECT_TRUE(WaitUntil([&] {
    button(402, 112, 112);
    digit(4);
    digit(2);
    button(402, 112, 112);
    Settle();
    return Get("%SR29") == 42;
  })) << Get("%SR29");
  link_.SetNode(42);  // the CAN id is the controller's node id on the programming link too
  button(343, 112);        // Esc at the top of the page opened first
  EXPECT_TRUE(WaitUntil([&] { return Sr(3) == 0; }));
  EXPECT_TRUE(WaitUntil([&] { return Sr(1) == 2; })) << "the user screen again";

  // A page past the table: the fault panel (its red title band).
  Set("%SR3", 29);
  EXPECT_TRUE(WaitUntil([&] { return Count({220, 150, 580, 180}, 0xF820) > 1000; }));
  EXPECT_EQ(Sr(3), 29);
}
