// The Wi-Fi control in process: the lines it sends the Wi-Fi script, the status
// word it keeps, and its answers to the script's files and the simulated module.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "comm/enet/dpr.h"
#include "comm/enet/enet.h"
#include "comm/netcfg/wifi.h"
#include "core/command.h"
#include "core/main.h"
#include "core/nvram.h"
#include "core/plc_regs.h"
#include "platform/devctl.h"
#include "sim/wifi.h"
#include "tests/tools/tool_run.h"
#include "support/held_disk.h"
#include "support/temp_root.h"

void LoadIoConfig(const std::vector<std::vector<u8>>& blocks);

// Whole-machine syncs of the program under test, counted instead of made: the main
// pass must not wait on every dirty page of the host.
namespace {
int g_machineSyncs = 0;
}
extern "C" void sync() noexcept { ++g_machineSyncs; }

namespace {

constexpr u32 R(u32 n) { return 32768 + 16 * (n - 1); }
constexpr u32 kStatusReg = R(100), kModeReg = R(101), kSsidReg = R(110), kPassReg = R(120), kApplyBit = R(130);

// The stored settings item (tag 0xEF02).
struct Settings {
  u16 flags = 0;
  u8 mode = 1, enc = 0, option = 0;
  u16 channel = 0;
  std::string apSsid = "Plant_AP1", apPass = "secret123", stSsid = "PlantNet", stPass = "plant1234";
  u32 regs[9] = {kModeReg, kSsidReg, kPassReg, 0, 0, kSsidReg, kPassReg, 0, kStatusReg};
  std::vector<u8> Bytes() const {
    std::vector<u8> b(4 + 209 + 12, 0);
    LE_Put16(&b[0], WIFI_SETTINGS_ID);
    LE_Put16(&b[2], 209 + 12);
    u8* p = &b[4];
    LE_Put16(p, flags);
    p[4] = mode;
    p[5] = enc;
    p[6] = option;
    LE_Put16(p + 7, channel);
    for (int i = 0; i < 9; ++i) LE_Put32(p + 9 + 4 * i, regs[i]);
    std::memcpy(p + 45, apSsid.data(), std::min<size_t>(apSsid.size(), 32));
    std::memcpy(p + 77, apPass.data(), std::min<size_t>(apPass.size(), 32));
    std::memcpy(p + 109, stSsid.data(), std::min<size_t>(stSsid.size(), 32));
    std::memcpy(p + 141, stPass.data(), std::min<size_t>(stPass.size(), 32));
    LE_Put32(p + 205, kApplyBit);
    return b;
  }
};

u32 g_now = 1;
u32 Now() { return g_now; }

u16 Reg16(u32 ref) {
  u8 b[2] = {};
  PlcReg_Get(b, ref, 16);
  return LE_Get16(b);
}
void SetReg16(u32 ref, u16 v) {
  u8 b[2];
  LE_Put16(b, v);
  PlcReg_Set(ref, b, 16);
}

class Wifi : public ::testing::Test {
 protected:
  void SetUp() override {
    g_now = 1;
    Wifi_SetTickSource(Now);
    ASSERT_EQ(::pipe(fds_), 0);
    ::fcntl(fds_[0], F_SETFL, O_NONBLOCK);
    MasterFilePresent = 0;
    MasterScriptPipefd[1] = fds_[1];
    Cmd_Downloading = 0;
    SimWifi_Setup();
    std::filesystem::create_directories(root_.path("/opt/varnel/wifi"));
    std::memset(&Dpr_Configuration[3], 0, sizeof Dpr_Configuration[3]);
    for (u32 r : {kStatusReg, kModeReg}) SetReg16(r, 0);
  }
  void TearDown() override {
    MasterFilePresent = -1;
    MasterScriptPipefd[1] = -1;
    ::close(fds_[0]);
    ::close(fds_[1]);
    Wifi_SetTickSource(nullptr);
    // Later tests of the Ethernet step find no Wi-Fi: no settings, no module.
    LoadIoConfig({});
    SimWifi_SetPresent(false);
    WiFi_Init(&wifiCntFlw);
  }
  void Start(const Settings& s) {
    LoadIoConfig({s.Bytes()});
    WiFi_Init(&wifiCntFlw);
    sent_.clear();
    fresh_.clear();
  }
  // Steps of 0.1 s; `script` plays the Wi-Fi script after each.
  void Run(u32 seconds, const std::function<void()>& script = {}) {
    for (u32 k = 0; k < seconds * 10; ++k) {
      g_now += 1000;
      WiFi_Scan(&wifiCntFlw);
      Drain();
      if (script) script();
    }
  }
  void Drain() {
    char b[512];
    ssize_t n;
    while ((n = ::read(fds_[0], b, sizeof b)) > 0) {
      sent_.append(b, static_cast<size_t>(n));
      fresh_.append(b, static_cast<size_t>(n));
    }
  }
  std::string Take() {
    std::string s;
    s.swap(fresh_);
    return s;
  }
  size_t Count(const std::string& what) const {
    size_t n = 0;
    for (size_t at = sent_.find(what); at != std::string::npos; at = sent_.find(what, at + 1)) ++n;
    return n;
  }
  // The script's access-point result, written after each "apMode" line.
  std::function<void()> ApResult(char digit) {
    return [this, digit] {
      if (!std::filesystem::exists(root_.path("/opt/varnel/wifi/wifi_ap.sts")) && fresh_.find("apMode") != std::string::npos) {
        std::ofstream(root_.path("/opt/varnel/wifi/wifi_ap.sts")) << digit << "\n";
        fresh_.clear();
      }
    };
  }
  void Join(const char* ssid) {
    std::ofstream(root_.path("/sim/wifi/link")) << ssid << "\n";
  }
  void Networks(const std::string& text) { std::ofstream(root_.path("/sim/wifi/networks")) << text; }

  TempRoot root_;
  int fds_[2] = {-1, -1};
  std::string sent_, fresh_;
};

// The access point's line: channel selectors, encryption and the texts the script
// can take; texts it cannot take are replaced by the default word, never sent.
TEST_F(Wifi, AccessPointLineAndTextChecks) {
  struct Case {
    const char* what;
    std::string ssid, pass;
    u16 channel;
    u8 enc;
    const char* line;
    u16 flagged;  // status bits 4-6
  } cases[] = {
      {"selector 2 is channel 6", "Plant_AP1", "secret123", 2, 0,
       "/opt/varnel/wifi/wifi.sh apMode Plant_AP1 secret123 192.168.254.128 32 6 1 US\n", 0},
      {"selector 7 is automatic; WEP is 2", "Plant_AP1", "secret123", 7, 1,
       "/opt/varnel/wifi/wifi.sh apMode Plant_AP1 secret123 192.168.254.128 2 0 1 US\n", 0},
      {"8 and 16 characters pass", "ABCDEFGHIJKLMNOP", "12345678", 3, 0,
       "/opt/varnel/wifi/wifi.sh apMode ABCDEFGHIJKLMNOP 12345678 192.168.254.128 32 11 1 US\n", 0},
      {"a 3-letter SSID", "abc", "secret123", 1, 0,
       "/opt/varnel/wifi/wifi.sh apMode PelvarQZT PelvarQZT 192.168.254.128 32 1 1 US\n", 0x50},
      {"an SSID with a space", "my net", "secret123", 1, 0,
       "/opt/varnel/wifi/wifi.sh apMode PelvarQZT PelvarQZT 192.168.254.128 32 1 1 US\n", 0x50},
      {"a 17-letter passphrase", "Plant_AP1", "12345678901234567", 1, 0,
       "/opt/varnel/wifi/wifi.sh apMode PelvarQZT PelvarQZT 192.168.254.128 32 1 1 US\n", 0x60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Settings s;
    s.apSsid = c.ssid;
    s.apPass = c.pass;
    s.channel = c.channel;
    s.enc = c.enc;
    Start(s);
    sent_.clear();
    Run(4, ApResult('0'));
    EXPECT_NE(sent_.find(c.line), std::string::npos) << sent_;
    EXPECT_EQ(Count("apMode"), 1u);
    const u16 st = Reg16(kStatusReg);
    EXPECT_EQ(st & 0x70, c.flagged);
    EXPECT_EQ(st & 3, 3) << "module present, access point up";
    EXPECT_EQ(wifiCntFlw.mode, 1);
    EXPECT_EQ(wifiMenuCntInfo.s.apSsid, std::string(c.flagged ? "PelvarQZT" : c.ssid.c_str()));
  }
}

// Register-sourced texts come from their registers and the default word goes back there.
TEST_F(Wifi, RegisterTextsAreCheckedAndRestored) {
  Settings s;
  s.flags = 0x7;  // mode, SSID and passphrase from registers
  PlcReg_Set(kSsidReg, "ab\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 128);
  PlcReg_Set(kPassReg, "goodpass\0\0\0\0\0\0\0\0", 128);
  SetReg16(kModeReg, 1);
  Start(s);
  Run(4, ApResult('0'));
  char t[17] = {};
  PlcReg_Get(t, kSsidReg, 128);
  EXPECT_STREQ(t, "PelvarQZT");
  PlcReg_Get(t, kPassReg, 128);
  EXPECT_STREQ(t, "PelvarQZT");
  EXPECT_EQ(Reg16(kStatusReg) & 0x70, 0x50);
}

// Failures of the access point are retried by restart until the fifth.
TEST_F(Wifi, FiveAccessPointFailuresStopTheRetries) {
  Start(Settings{});
  Run(120, ApResult('2'));
  EXPECT_EQ(Count("apMode"), 5u) << sent_;
  EXPECT_EQ(Reg16(kStatusReg) >> 12, 5);
  EXPECT_EQ(Reg16(kStatusReg) & 2, 0);
  EXPECT_EQ(wifiCntFlw.mode, 0);
  // A new mode from the screen clears the count and tries again.
  wifiMenuCntInfo.s.reqMode = 1;
  wifiMenuCntInfo.change = WCH_MODE;
  Run(10, ApResult('0'));
  EXPECT_EQ(Count("apMode"), 6u);
  EXPECT_EQ(Reg16(kStatusReg) >> 12, 0);
  EXPECT_EQ(Reg16(kStatusReg) & 2, 2);
}

// No result file within 20 s counts as a failure.
TEST_F(Wifi, SilentScriptIsAFailure) {
  Start(Settings{});
  Run(25);
  EXPECT_EQ(Reg16(kStatusReg) >> 12, 1);
  EXPECT_EQ(Count("apMode"), 2u) << "retried after the disable";
}

// The station: connection and signal class from the statistics; a loss and a
// reconnect ask the DHCP client to renew.
TEST_F(Wifi, StationFollowsTheLinkAndRenewsAfterALoss) {
  static u8 pool[8 * 1600];
  static NX_PACKET_POOL p;
  _nx_packet_pool_create(&p, "wifi pool", 1520, pool, sizeof pool);
  _nx_ip_create(&Enet_IpInstance[2], "lo", 0x7F000001, 0xFF000000, &p);
  Settings s;
  s.mode = 2;
  Start(s);
  Run(1);
  EXPECT_NE(sent_.find("/opt/varnel/wifi/wifi.sh stMode PlantNet plant1234\n"), std::string::npos) << sent_;
  EXPECT_EQ(wifiCntFlw.s.stState, 2) << "connecting";
  Run(10);
  struct Case {
    int level;
    u16 cls;
  } levels[] = {{-29, 0x400}, {-50, 0x300}, {-67, 0x300}, {-70, 0x200}, {-80, 0x200}, {-90, 0x100}, {-30, 0x300}};
  Join("PlantNet");
  for (const Case& c : levels) {
    Networks("PlantNet " + std::to_string(c.level) + " plant1234\n");
    watchdogStModeStatus();
    Run(6);
    EXPECT_EQ(Reg16(kStatusReg) & 0x0704, 0x04 | c.cls) << c.level;
    EXPECT_EQ(wifiMenuCntInfo.s.stState, 1);
    EXPECT_EQ(static_cast<i8>(wifiMenuCntInfo.s.level), c.level);
  }
  EXPECT_EQ(wifiCntFlw.mode, 2);
  EXPECT_EQ(wifiCntFlw.noWiredGateway, 1) << "the station owns the default route";
  EXPECT_EQ(wifiMenuCntInfo.s.stAddr, 0x7F000001u);
  Networks("Office -70\n");  // the network went away
  watchdogStModeStatus();
  Run(6);
  EXPECT_EQ(wifiMenuCntInfo.s.stState, 3);
  EXPECT_EQ(wifiMenuCntInfo.s.level, 128);
  EXPECT_EQ(Reg16(kStatusReg) & 0x0704, 0x100);
  EXPECT_EQ(Count("renew_udhcpc"), 0u);
  Networks("PlantNet -40 plant1234\n");
  watchdogStModeStatus();
  Run(6);
  EXPECT_EQ(Count("/root/bin/renew_udhcpc.sh\n"), 1u);
}

// Station texts go into a blank-separated line: one that would split it or add
// a command is refused and nothing reaches the script.
TEST_F(Wifi, StationTextsThatWouldSplitTheLineAreRefused) {
  const char* bad[][2] = {{"My Net", "plant1234"}, {"PlantNet", "pw;reboot"}, {"Plant\nNet", "x"}, {"Net", "a$(id)"}};
  for (const auto& b : bad) {
    Settings s;
    s.mode = 2;
    s.stSsid = b[0];
    s.stPass = b[1];
    Start(s);
    sent_.clear();
    Run(2);
    EXPECT_EQ(Count("stMode"), 0u) << b[0] << " " << b[1];
  }
}

// "Join Network" asks for a scan: the list file is read (16 networks at most),
// deleted, and the scan sent again while the screen keeps the request.
TEST_F(Wifi, ScanFillsTheListWhileRequested) {
  Settings s;
  s.mode = 2;
  Start(s);
  Run(11);
  wifiMenuCntInfo.change = WCH_SCAN;
  Run(1);
  EXPECT_NE(sent_.find("/opt/varnel/wifi/wifi.sh scan\n"), std::string::npos) << sent_;
  EXPECT_EQ(Reg16(kStatusReg) & 8, 8);
  {
    std::ofstream f(root_.path("/tmp/wifilist.txt"));
    for (int i = 0; i < 20; ++i) f << "net:" << i << ":" << -40 - i << "\n";  // the last colon separates
  }
  const int syncs = g_machineSyncs;
  Run(11);
  EXPECT_EQ(g_machineSyncs, syncs) << "the scratch list is dropped without a sync of the machine";
  EXPECT_EQ(wifiMenuCntInfo.lastIndex, 15);
  EXPECT_STREQ(wifiMenuCntInfo.list[3].ssid, "net:3");
  EXPECT_EQ(wifiMenuCntInfo.list[3].signal, -43);
  EXPECT_FALSE(std::filesystem::exists(root_.path("/tmp/wifilist.txt")));
  EXPECT_GE(Count("scan\n"), 2u);
  wifiMenuCntInfo.change = 0;
  const size_t before = Count("stMode");
  Run(2);
  EXPECT_EQ(Reg16(kStatusReg) & 8, 0);
  EXPECT_EQ(Count("stMode"), before + 1) << "back to the station";
}

// The scratch files the step drops on the main pass (the scan list once read, the access
// point's last result before a start) wait on the storage as a save does: watched alike,
// so a busy disk holding the removal is no watchdog reset.
TEST_F(Wifi, AFileTheStepDropsBehindABusyDiskIsWatchedAsASaveIs) {
  struct Case {
    const char* name;
    const char* file;
    const char* text;
    std::function<void()> drop;
  };
  const Case cases[] = {
      {"the scan list read", "/tmp/wifilist.txt", "net:1:-40\n", [] { updateScanResult(); }},
      {"the access point's last result", "/opt/varnel/wifi/wifi_ap.sts", "2\n",
       [this] {
         Start(Settings{});
         Run(1);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = root_.path(c.file);
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    std::ofstream(file) << c.text;
    {
      DiskHeldUntilWatched disk(root_.path("/held-ms"), file);
      c.drop();
      EXPECT_EQ(disk.Reported(), 1) << "the held removal was not watched";
    }
    EXPECT_EQ(root_.read("/held-ms.held"), file + "\n") << "the removal alone is held";
    EXPECT_FALSE(std::filesystem::exists(file));
    std::filesystem::remove(root_.path("/held-ms.held"));
  }
}

// A setting changed on the screen is stored and restarts the module with it.
TEST_F(Wifi, ScreenChangeRestartsWithTheNewValue) {
  Start(Settings{});
  Run(4, ApResult('0'));
  std::snprintf(wifiMenuCntInfo.s.apSsid, sizeof wifiMenuCntInfo.s.apSsid, "NewName1");
  wifiMenuCntInfo.s.apChannel = 11;
  wifiMenuCntInfo.change = WCH_AP_SSID | WCH_AP_CHANNEL;
  sent_.clear();
  Run(8, ApResult('0'));
  EXPECT_EQ(wifiMenuCntInfo.change, 0);
  EXPECT_LT(sent_.find("disable"), sent_.find("apMode")) << sent_;
  EXPECT_NE(sent_.find("apMode NewName1 secret123 192.168.254.128 32 11 1 US\n"), std::string::npos) << sent_;
}

// The apply bit re-reads register-sourced settings; the mode register switches modes.
TEST_F(Wifi, ApplyBitRereadsTheRegisters) {
  Settings s;
  s.flags = 1;
  SetReg16(kModeReg, 1);
  Start(s);
  Run(4, ApResult('0'));
  SetReg16(kModeReg, 2);
  Run(2);
  EXPECT_EQ(Count("stMode"), 0u) << "nothing before the apply bit";
  PlcReg_Set(kApplyBit, "\1", 1);
  Run(5);
  EXPECT_NE(sent_.find("stMode PlantNet plant1234"), std::string::npos) << sent_;
  u8 bit = 1;
  PlcReg_Get(&bit, kApplyBit, 1);
  EXPECT_EQ(bit & 1, 0) << "the bit is cleared";
}

// Without the module: no MAC, status bit 0 clear, nothing but the disable line.
TEST_F(Wifi, NoModule) {
  SimWifi_SetPresent(false);
  Start(Settings{});
  Run(5);
  EXPECT_STREQ(wifiMenuCntInfo.s.mac, "00:00:00:00:00:00");
  EXPECT_EQ(Reg16(kStatusReg) & 1, 0);
  EXPECT_EQ(Count("apMode"), 0u);
  EXPECT_EQ(wifiCntFlw.configured, 0);
  SimWifi_SetPresent(true);
  Run(2);
  EXPECT_STREQ(wifiMenuCntInfo.s.mac, "00:50:43:21:0A:0B");
  EXPECT_EQ(Reg16(kStatusReg) & 1, 1);
}

// The board tool and the Wi-Fi script model as the README shows them: the networks
// in reach, a station joining one (its passphrase must match), its level in the
// statistics, the access point's result and the module pulled out.
TEST(WifiBoard, NetworksScriptAndStatistics) {
  TempRoot root;
  SimWifi_Setup();
  const std::string scratch = root.dir();
  auto board = [&](std::vector<std::string> args) {
    args.insert(args.begin(), BOARD_BINARY);
    return RunTool(args, scratch);
  };
  auto script = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"/bin/sh", root.path("/opt/varnel/wifi/wifi.sh")});
    return RunTool(args, scratch).code;
  };
  ASSERT_EQ(board({"wifi", "networks", "PlantNet:-48:plant1234", "Office:-71"}).code, 0);
  EXPECT_EQ(root.read("/sim/wifi/networks"), "PlantNet -48 plant1234\nOffice -71\n");
  EXPECT_EQ(board({"wifi", "networks", "Bad Name:-40"}).code, 1) << "a blank would split the script's line";
  EXPECT_EQ(board({"wifi", "networks", "Loud:5"}).code, 1) << "levels are negative dBm";
  ASSERT_EQ(script({"scan"}), 0);
  EXPECT_EQ(root.read("/tmp/wifilist.txt"), "PlantNet:-48\nOffice:-71\n");
  int quality = -1, level = -1;
  ASSERT_EQ(script({"stMode", "PlantNet", "wrong"}), 0);
  ASSERT_EQ(Dev_WirelessStats(-1, "mlan0", &quality, &level), 0);
  EXPECT_EQ(quality, 0) << "a wrong passphrase joins nothing";
  ASSERT_EQ(script({"stMode", "PlantNet", "plant1234"}), 0);
  ASSERT_EQ(Dev_WirelessStats(-1, "mlan0", &quality, &level), 0);
  EXPECT_GT(quality, 0);
  EXPECT_EQ(level, -48);
  ASSERT_EQ(board({"wifi", "networks", "Office:-71"}).code, 0);
  ASSERT_EQ(Dev_WirelessStats(-1, "mlan0", &quality, &level), 0);
  EXPECT_EQ(quality, 0) << "out of reach: the link is lost";
  ASSERT_EQ(board({"wifi", "ap-fail", "2"}).code, 0);
  ASSERT_EQ(script({"apMode", "MyAP", "secret123", "192.168.254.128", "32", "6", "1", "US"}), 0);
  EXPECT_EQ(root.read("/opt/varnel/wifi/wifi_ap.sts"), "2\n");
  ASSERT_EQ(board({"wifi", "ap-fail", "0"}).code, 0);
  ASSERT_EQ(script({"apMode", "MyAP", "secret123", "192.168.254.128", "32", "6", "1", "US"}), 0);
  EXPECT_EQ(root.read("/opt/varnel/wifi/wifi_ap.sts"), "0\n");
  EXPECT_NE(board({"wifi", "show"}).out.find("access point: up (MyAP 192.168.254.128)"), std::string::npos);
  u8 mac[6];
  EXPECT_EQ(Dev_HwAddress(-1, "mlan0", mac), 0);
  ASSERT_EQ(board({"wifi", "present", "off"}).code, 0);
  EXPECT_NE(Dev_HwAddress(-1, "mlan0", mac), 0);
  EXPECT_NE(board({"wifi", "show"}).out.find("module: absent"), std::string::npos);
}

}  // namespace
