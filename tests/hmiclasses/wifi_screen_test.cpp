// WIFI, the Wi-Fi settings pop-up, over the Wi-Fi control: its rows follow the
// menu record, its edits come back as change requests the control applies, and
// "Join Network" lists what a scan found.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

#include "comm/netcfg/wifi.h"
#include "core/main.h"
#include "core/nvram.h"
#include "hmi/classes.h"
#include "hmi/cls_wifi.h"
#include "hmi/field_edit.h"
#include "hmi/objm.h"
#include "platform/touch.h"
#include "sim/wifi.h"
#include "tests/hmiclasses/cls_fixture.h"

int MENU_SetPage(u16 page);

// The source compiles in one batch with others of its program: its helpers
// keep to its own namespace.
namespace wifi_screen_test {

namespace {

enum : u16 { kHw = 0, kMode = 1, kMac = 2, kApSsid = 5, kApPass = 6, kJoin = 12, kStPass = 13, kStatus = 15, kSignal = 17 };
enum : u8 { kUp = 30, kDown = 31, kEsc = 27, kEnter = 13 };

class WifiScreen : public ClsTest {
 protected:
  void SetUp() override {
    ClsTest::SetUp();
    ASSERT_EQ(::pipe(fds_), 0);
    ::fcntl(fds_[0], F_SETFL, O_NONBLOCK);
    MasterFilePresent = 0;
    MasterScriptPipefd[1] = fds_[1];
    // No downloaded Wi-Fi settings: the screen alone configures the module.
    std::memset(io_config_bl, 0, 64);
    SimWifi_Setup();
    WiFi_Init(&wifiCntFlw);
    Control(4);  // the first disable
    inst_ = Inst();
    WIFI_Create(rec_, inst_);
  }
  void TearDown() override {
    MasterFilePresent = -1;
    MasterScriptPipefd[1] = -1;
    ::close(fds_[0]);
    ::close(fds_[1]);
    SimWifi_SetPresent(false);
    WiFi_Init(&wifiCntFlw);
    ClsTest::TearDown();
  }
  // The Wi-Fi control's steps over `seconds`, 0.1 s apart.
  void Control(u32 seconds) {
    for (u32 k = 0; k < seconds * 10; ++k) {
      Advance(1000);
      WiFi_Scan(&wifiCntFlw);
      char b[512];
      ssize_t n;
      while ((n = ::read(fds_[0], b, sizeof b)) > 0) {
        sent_.append(b, static_cast<size_t>(n));
        // The script's answer: the access point is up.
        if (std::string(b, static_cast<size_t>(n)).find("apMode") != std::string::npos)
          std::ofstream(root_ + "/opt/varnel/wifi/wifi_ap.sts") << "0\n";
      }
    }
  }
  u16 Key(u8 code) { return WIFI_Signal(rec_, inst_, OM_KEY, static_cast<u32>(code) << 16); }
  u16 Typed(u8 code) { return WIFI_Signal(rec_, inst_, OM_KEY, code); }  // from the keypad
  u16 Update() { return WIFI_Signal(rec_, inst_, OM_UPDATE, 0); }
  void FocusRow(u16 row) {
    while (WIFI_Focus() < row) Key(kDown);
    while (WIFI_Focus() > row) Key(kUp);
  }
  // Picks the list value `steps` down from the current one.
  void Choose(u16 row, int steps) {
    FocusRow(row);
    Key(kEnter);
    for (int i = 0; i < steps; ++i) Key(kDown);
    Key(kEnter);
  }
  u16 TypeText(const std::string& text) {
    for (char c : text) Typed(static_cast<u8>(c));
    return Typed(FKEY_ENTER);
  }

  int fds_[2] = {-1, -1};
  std::string sent_;
  ObjInstance* inst_ = nullptr;
  const u8 rec_[32] = {};
};

TEST_F(WifiScreen, RowsFollowTheMenuRecord) {
  EXPECT_STREQ(WIFI_Title(), "Wi-Fi Settings");
  EXPECT_STREQ(WIFI_RowValue(kHw), "Yes");
  EXPECT_STREQ(WIFI_RowValue(kMac), "00:50:43:21:0A:0B");
  EXPECT_STREQ(WIFI_RowValue(kMode), "Disable");
  EXPECT_STREQ(WIFI_RowValue(kJoin), "Scan");
  EXPECT_STREQ(WIFI_RowValue(kStatus), "None");
  EXPECT_EQ(Update(), 0) << "nothing changed";
  SimWifi_SetPresent(false);
  Control(2);
  EXPECT_EQ(Update(), OS_REPAINT);
  EXPECT_STREQ(WIFI_RowValue(kHw), "No");
  EXPECT_STREQ(WIFI_RowValue(kMac), "00:00:00:00:00:00");
}

// An SSID typed on the keyboard reaches the next "apMode" line.
TEST_F(WifiScreen, AccessPointTypedOnTheKeypadReachesTheScript) {
  FocusRow(kApSsid);
  EXPECT_EQ(Key(kEnter), 0) << "access-point rows edit only in access-point mode";
  Choose(kMode, 1);
  EXPECT_TRUE(wifiMenuCntInfo.change & WCH_MODE);
  Control(1);
  Update();
  EXPECT_STREQ(WIFI_RowValue(kMode), "Access Point");
  FocusRow(kApSsid);
  // Enter pressed by touch: its finger lifts over the keyboard, not over the pop-up.
  ASSERT_EQ(WIFI_Signal(rec_, inst_, OM_TOUCH, (75u + 520 + 37) << 16 | (352 + 30)), OS_MORPH | OS_REPAINT)
      << "the keyboard opens over the pop-up";
  EXPECT_EQ(TypeText("line4ap"), OS_REFUSE | OS_REPAINT);
  FocusRow(kApPass);
  ASSERT_EQ(Key(kEnter), OS_MORPH | OS_REPAINT);
  EXPECT_EQ(TypeText("pump5678"), OS_REFUSE | OS_REPAINT);
  EXPECT_STREQ(wifiMenuCntInfo.s.apSsid, "line4ap");
  WIFI_Signal(rec_, inst_, OM_RESTORED, 0);
  EXPECT_EQ(WIFI_Signal(rec_, inst_, OM_TOUCH, (75u + 520 + 37) << 16 | (224 + 30)), OS_REPAINT)
      << "back from the keyboard, the next touch on a key counts";
  WIFI_Signal(rec_, inst_, OM_RELEASE, 0);
  sent_.clear();
  Control(6);
  EXPECT_NE(sent_.find("/opt/varnel/wifi/wifi.sh apMode line4ap pump5678 192.168.254.128 32 0 1 US\n"),
            std::string::npos)
      << sent_;
  // An abandoned edit leaves the text as it was.
  FocusRow(kApSsid);
  Key(kEnter);
  Typed('X');
  EXPECT_EQ(Typed(FKEY_ESCAPE), OS_REFUSE | OS_REPAINT);
  EXPECT_STREQ(wifiMenuCntInfo.s.apSsid, "line4ap");
}

// "Join Network" asks for a scan at once; the chosen network becomes the station's.
TEST_F(WifiScreen, JoinNetworkScansAndPicksANetwork) {
  Choose(kMode, 2);
  Control(1);
  Update();
  ASSERT_STREQ(WIFI_RowValue(kMode), "Client");
  wifiMenuCntInfo.change = 0;
  FocusRow(kJoin);
  Key(kEnter);
  EXPECT_TRUE(wifiMenuCntInfo.change & WCH_SCAN);
  EXPECT_TRUE(WIFI_ScanPage());
  EXPECT_STREQ(WIFI_Title(), "  Scanning..");
  Control(12);  // the control scans; the script model is the test's file
  std::snprintf(wifiMenuCntInfo.list[0].ssid, sizeof wifiMenuCntInfo.list[0].ssid, "PlantNet");
  std::snprintf(wifiMenuCntInfo.list[1].ssid, sizeof wifiMenuCntInfo.list[1].ssid, "Office");
  wifiMenuCntInfo.list[1].signal = -71;
  wifiMenuCntInfo.lastIndex = 1;
  Advance(30001);
  EXPECT_EQ(Update(), OS_REPAINT);
  EXPECT_STREQ(WIFI_Title(), "Available Networks");
  Key(kDown);
  Key(kDown);
  EXPECT_EQ(WIFI_Selected(), 1) << "the list ends at the last network";
  Key(kEnter);
  EXPECT_FALSE(WIFI_ScanPage());
  EXPECT_STREQ(wifiMenuCntInfo.s.stSsid, "Office");
  EXPECT_TRUE(wifiMenuCntInfo.change & WCH_ST_SSID);
  EXPECT_FALSE(wifiMenuCntInfo.change & WCH_SCAN);
  // Esc on the list only leaves it.
  Key(kEnter);
  ASSERT_TRUE(WIFI_ScanPage());
  EXPECT_EQ(Key(kEsc), OS_REPAINT);
  EXPECT_FALSE(wifiMenuCntInfo.change & WCH_SCAN);
  EXPECT_EQ(Key(kEsc), OS_REFUSE) << "Esc on the settings page closes";
}

// The pop-up as drawn: a station joined to a network, scrolled to its rows, with
// the signal bars of its level.
TEST_F(WifiScreen, LooksAsReviewed) {
  Choose(kMode, 2);
  Control(1);
  WifiShared& s = wifiMenuCntInfo.s;
  std::snprintf(s.stSsid, sizeof s.stSsid, "PlantNet");
  std::snprintf(s.stPass, sizeof s.stPass, "plant1234");
  s.stState = 1;
  s.level = static_cast<u8>(-48);
  s.stAddr = 0x0A4D0032;
  FocusRow(14);
  for (int k = 0; k < 4; ++k) Key(kDown);  // the rows below the last field scroll into view
  EXPECT_EQ(WIFI_Focus(), 14);
  Update();
  Clear(dc_, 800, 480, static_cast<i16>(0xC638));
  WIFI_Paint(rec_, inst_, 1);
  EXPECT_STREQ(WIFI_RowValue(kStatus), "Connected");
  EXPECT_STREQ(WIFI_RowValue(kSignal), "80%");
  ExpectGolden("wifi_station", dc_, 800, 480);
}

TEST_F(WifiScreen, SignalBars) {
  struct Case {
    int level, bars;
  } cases[] = {{-20, 5}, {-29, 5}, {-30, 4}, {-66, 4}, {-67, 0}, {-68, 3}, {-79, 3}, {-80, 0}, {-81, 2}, {-128, 2}, {0, 1}};
  for (const Case& c : cases) EXPECT_EQ(WIFI_Bars(c.level), c.bars) << c.level;
  Clear(dc_, 100, 100, static_cast<i16>(0xFFFF));
  WIFI_PaintSignal(dc_, 10, 60, -20);
  EXPECT_EQ(Count({10, 30, 40, 60}, 0), 2 * (4 + 8 + 12 + 16 + 20)) << "2 px wide, each 4 px taller";
  EXPECT_EQ(Px(12, 59), 0xFFFF) << "4 px apart";
  EXPECT_EQ(Px(14, 59), 0);
}

// The system menu's "WiFi Settings" page opens the pop-up over the menu; Esc
// closes it again.
TEST_F(WifiScreen, TheSystemMenuOpensIt) {
  ScreensUp();
  ASSERT_EQ(MENU_SetPage(25), 1);
  Rec r(CLS_MENU, 44);
  r.Flags(OF_VISIBLE | OF_BORDER | OF_FOCUS | OF_INITFOCUS).Rect(0, 0, 799, 479).Put16(18, 0xFFDF).Put16(20, 0);
  r.Put8(26, 2).Put8(27, 32).Put16(30, 38).Put16(32, 3104).Put8(35, 255).Put16(36, 1);
  OpenPage({r}, 0, 0xC638);
  for (int k = 0; k < 5; ++k) {
    sysTic += 10;
    Advance(1000);
    OBJM_Update(dc_);
  }
  EXPECT_EQ(morfIndex, 1);
  EXPECT_EQ(Px(75 + 100, 20), 63) << "the title bar of the 650 x 480 panel";
  Tap(75 + 520 + 37, 288 + 30);  // Esc
  OBJM_Update(dc_);
  EXPECT_EQ(morfIndex, 0);
  ScreensDown();
  MENU_SetPage(1);
}

}  // namespace

}  // namespace wifi_screen_test
