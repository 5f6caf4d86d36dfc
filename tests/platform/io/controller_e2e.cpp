// The running controller with a module fitted on the simulated board: the
// board tool drives the pins and inputs, the programming link reads and writes
// the registers, proglink calibrates the module.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>

#include "core/progstore/controller_proc.h"
#include "support/wait_until.h"
#include "core/types.h"
#include "tools/iocfg/iocfg_text.h"

namespace {

using proglink::Bytes;
using proglink::Link;
using proglink::Status;

std::string Shell(const std::string& cmd, int* status = nullptr) {
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  std::string out;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  const int st = ::pclose(p);
  if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

class Controller : public ::testing::Test {
 protected:
  void SetUp() override {
    ::mkdir(root.path("/sim").c_str(), 0755);
    std::ofstream(root.path("/sim/board.conf")) << "io_slot0=0xA20F\n";
  }
  std::string Board(const std::string& args) { return Shell(std::string(BOARD_TOOL) + " " + args); }
  std::string Proglink(const std::string& args, int* status = nullptr) {
    return Shell(std::string(PROGLINK_BINARY) + " --timeout 30000 --port " + ctl.Port() + " " + args, status);
  }
  u32 Get(Link& link, const char* reg, u8 bits = 16) {
    u32 addr = 0;
    EXPECT_TRUE(proglink::ParseRegister(reg, &addr));
    Bytes v;
    if (link.ReadRegister(addr, bits, &v) != Status::Ok) return 0xFFFFFFFF;
    u32 r = 0;
    for (size_t i = 0; i < v.size() && i < 4; ++i) r |= static_cast<u32>(v[i]) << (8 * i);
    return r;
  }
  void Set(Link& link, const char* reg, u32 value, u8 bits = 16) {
    u32 addr = 0;
    ASSERT_TRUE(proglink::ParseRegister(reg, &addr));
    Bytes b;
    for (u32 i = 0; i < (bits + 7u) / 8; ++i) b.push_back(static_cast<u8>(value >> (8 * i)));
    ASSERT_EQ(link.WriteRegister(addr, bits, b), Status::Ok);
  }
  // Waits until the condition holds; the scans run on their own. The bound only
  // ends a hanging test: a loaded machine may take many times longer.
  template <class F>
  bool Eventually(F f) {
    return WaitUntil(f);
  }
  void DownloadExample(Link& link) {
    const std::string dir = EXAMPLE_DIR;
    ASSERT_EQ(DownloadWhole(link, {{0, ReadFileBytes(dir + "/item-0.bin")},
                                   {5, ReadFileBytes(dir + "/item-5.bin")},
                                   {6, ReadFileBytes(dir + "/item-6.bin")}}),
              Status::Ok);
    ASSERT_EQ(link.SetMode(2), Status::Ok);
  }
  TempRoot root;
  ControllerProc ctl{root};
};

TEST_F(Controller, ModulePointsFollowTheScanAndCalibrationIsStored) {
  ASSERT_TRUE(ctl.Start());
  {
    Link link;
    ASSERT_TRUE(ctl.Connect(link));
    DownloadExample(link);
    // A configured, fitted module: no configuration error.
    EXPECT_TRUE(Eventually([&] { return (Get(link, "%SR4") & 0x40) == 0; }));
    Board("io 0 pin 1 on");
    EXPECT_TRUE(Eventually([&] { return Get(link, "%I1", 1) == 1; }));
    Set(link, "%Q3", 1, 1);
    // %Q1 is on in the example; its tank program drives other outputs of its own.
    EXPECT_TRUE(Eventually([&] { return (std::strtoul(Board("io 0 read outputs").c_str(), nullptr, 16) & 0x5) == 0x5; }))
        << Board("io 0 read outputs");
    Set(link, "%AQ1", 16000);
    EXPECT_TRUE(Eventually([&] { return Board("io 0 read dac0") == std::to_string(16000 * 32801 >> 18) + "\n"; }));
    Board("io 0 ma 0 12");
    EXPECT_TRUE(Eventually([&] { const u32 v = Get(link, "%AI1"); return v >= 15998 && v <= 16002; }))
        << Get(link, "%AI1");
    Board("io 0 junction 25");
    Board("io 0 mv 1 0");
    EXPECT_TRUE(Eventually([&] { const u32 v = Get(link, "%AI2"); return v == 499 || v == 500; })) << Get(link, "%AI2");
    // PWM 1 kHz at a quarter duty.
    Set(link, "%R140", 8000, 32);
    Set(link, "%R142", 1000, 32);
    EXPECT_TRUE(Eventually([&] { return Board("io 0 read pwm1_period") == "9999\n"; }));
    EXPECT_EQ(Board("io 0 read pwm1_on"), "2499\n");
    // Pulses counted by the FPGA reach the counter values.
    Board("io 0 pulses 1 1234");
    EXPECT_TRUE(Eventually([&] { return Get(link, "%R1002", 32) == 1234; }));
  }
  int st = -1;
  EXPECT_NE(Proglink("cal 0 identify", &st).find("id 0xA20F model VQ250"), std::string::npos);
  Proglink("cal 0 enter 2 25 0 0 0 0", &st);
  ASSERT_EQ(st, 0);
  Proglink("cal 0 set 2 0x1234 -2", &st);
  ASSERT_EQ(st, 0);
  Proglink("cal 0 store", &st);
  ASSERT_EQ(st, 0);
  Proglink("cal 0 leave", &st);
  // The board's device thread writes the module's EEPROM file a moment after the store.
  Bytes ee;
  WaitUntil([&] {
    ee = ReadFileBytes(root.path("/sim/io/slot0.eeprom"));
    return ee.size() >= 66u && (ee[64] | ee[65] << 8) == 0xF19E;
  });
  ASSERT_GE(ee.size(), 66u);
  EXPECT_EQ(ee[64] | ee[65] << 8, 0xF19E);
  EXPECT_EQ(ee[4] | ee[5] << 8, 0x1234);
}

TEST_F(Controller, CalibrationSurvivesARestart) {
  ASSERT_TRUE(ctl.Start());
  {
    Link link;
    ASSERT_TRUE(ctl.Connect(link));
    DownloadExample(link);
  }
  int st = -1;
  Proglink("cal 0 enter 2 25 0 0 0 0", &st);
  ASSERT_EQ(st, 0);
  Proglink("cal 0 set 2 0x1234 -2", &st);
  ASSERT_EQ(st, 0);
  Proglink("cal 0 store", &st);
  ASSERT_EQ(st, 0);
  Proglink("cal 0 leave", &st);
  ctl.Stop(SIGTERM);
  ASSERT_TRUE(ctl.Start());
  const std::string gains = Proglink("cal 0 gains", &st);
  ASSERT_EQ(st, 0) << gains;
  // Reply: status, 0, then the 16 gains (gain 2 at bytes 6..7).
  ASSERT_GE(gains.size(), 24u);
  EXPECT_EQ(gains.substr(18, 5), "34 12") << gains;
}

// The first scan after a start sees the analog inputs as the module reads them:
// a first-scan rung keeps %AI1 in %R980, and every scan keeps the lowest %AI1
// seen since the start in %R982. After a stop and a start, a power cut and a
// start, and a stop and run with the input changed while stopped, both are the
// module's reading. The channel's filter is on: one that started from 0 (or from
// the reading before the stop) would read low for scans.
TEST_F(Controller, TheFirstScansAfterAStartReadTheAnalogInputsAsTheModuleDoes) {
  std::ifstream in(std::string(SOURCE_DIR) + "/tools/example/io.txt");
  const std::string io((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string text = io;
  text.replace(text.find("range 1 25"), 10, "filter 3\nrange 1 25");
  const iocfg::Result filtered = iocfg::Build(text);
  ASSERT_TRUE(filtered.ok) << filtered.error;
  std::ofstream(root.path("/item5.bin"), std::ios::binary)
      .write(reinterpret_cast<const char*>(filtered.bytes.data()), static_cast<std::streamsize>(filtered.bytes.size()));
  std::ofstream(root.path("/first.lad")) << ".compact\n"
                                            "C %S1\nSKIP later\nMOV %R980, %AI1\nMOV %R982, %AI1\nlater: DROP\n"
                                            "C %S7\nLD %AI1\nLD %R982\nLT\nSKIP high\nMOV %R982, %AI1\nhigh: DROP\n"
                                            "END\n";
  Board("io 0 ma 0 10.4");
  ASSERT_TRUE(ctl.Start());
  int st = -1;
  for (const std::string& item : {"5:" + root.path("/item5.bin"), root.path("/first.lad")}) {
    const std::string got = Proglink("--quiet download " + item, &st);
    ASSERT_EQ(st, 0) << item << ": " << got;
  }
  Proglink("mode run", &st);
  ASSERT_EQ(st, 0);
  auto link = std::make_unique<Link>();
  ASSERT_TRUE(ctl.Connect(*link));
  u32 settled = 0;
  ASSERT_TRUE(Eventually([&] { settled = Get(*link, "%AI1"); return settled > 12000 && settled < 13600; })) << settled;
  struct Case {
    const char* what;
    int how;  // 0 SIGINT and a start, 1 power cut and a start, 2 stop and run
    const char* ma;
  } cases[] = {{"Ctrl-C and a start", 0, "10.4"}, {"power cut and a start", 1, "10.4"}, {"stop and run", 2, "15"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Set(*link, "%R980", 1);
    Set(*link, "%R982", 1);
    if (c.how == 2) {
      ASSERT_EQ(link->SetMode(0), Status::Ok);
      Board(std::string("io 0 ma 0 ") + c.ma);
      ASSERT_EQ(link->SetMode(2), Status::Ok);
    } else {
      if (c.how == 1) Board("power-cut");
      ctl.Stop(c.how == 1 ? 0 : SIGINT);
      ASSERT_TRUE(ctl.Start());
      link = std::make_unique<Link>();
      ASSERT_TRUE(ctl.Connect(*link));
    }
    ASSERT_TRUE(Eventually([&] { return Get(*link, "%SR5") == 2 && Get(*link, "%R980") != 1; }));
    const u32 now = Get(*link, "%AI1");
    if (c.how == 2) {
      EXPECT_GT(now, settled + 5000) << "the new current";
    }
    EXPECT_NEAR(static_cast<int>(Get(*link, "%R980")), static_cast<int>(now), 3) << "the first scan's %AI1";
    EXPECT_NEAR(static_cast<int>(Get(*link, "%R982")), static_cast<int>(now), 3) << "the lowest %AI1 since the start";
    EXPECT_EQ(Get(*link, "%SR4") & 0x40, 0u) << "the module answered; the controller said:\n" << ctl.Stderr();
  }
}

// The first scan after a start sees each kind of module's inputs as the module
// reads them at that start, not as they read before it: a first-scan rung keeps
// the module's input word in %R980, and the input changes while the controller
// is down. The analog module converts before the start lets the scan run; the
// generic module is read by the scan only after its outputs, so the start reads
// it first.
TEST_F(Controller, TheFirstScanAfterAStartSeesEveryModuleKindsInputs) {
  // Generic module header: speed 0xE7, 8 input bits, 1 input word, name "GEN01 ";
  // its input bits at 16, its input word at 32.
  auto generic = [](u16 word) {
    u8 mem[34] = {0, 0xE7, 0, 0, 8, 1, 0, 0, 'G', 'E', 'N', '0', '1', ' '};
    mem[16] = 0xA5;
    LE_Put16(mem + 32, word);
    std::string conf = "io_slot0=255\nio_slot1=0xAE0F\nio_slot1_header=";
    for (u8 b : mem) {
      char t[3];
      std::snprintf(t, sizeof t, "%02X", b);
      conf += t;
    }
    return conf + "\n";
  };
  std::ifstream in(std::string(SOURCE_DIR) + "/tools/example/io.txt");
  const std::string example((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  struct Case {
    const char* what;
    std::string io;          // item 5's text
    const char* input;       // the module's first input word
    std::string fitted[2];   // sim/board.conf before the stop, and at the start
    const char* board[2];    // board tool arguments then
    int value[2], within;    // the input word then
  } cases[] = {
      {"analog module (4-20 mA)", example, "%AI1", {"io_slot0=0xA20F\n", "io_slot0=0xA20F\n"},
       {"io 0 ma 0 10.4", "io 0 ma 0 15"}, {12800, 22000}, 800},
      {"generic module", "slot 0 none\nslot 1 0xAE0F\nslot 2 none\n", "%AI257", {generic(0x1234), generic(0x2345)},
       {nullptr, nullptr}, {0x1234, 0x2345}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(root.path("/sim/board.conf")) << c.fitted[0];
    const iocfg::Result item5 = iocfg::Build(c.io);
    ASSERT_TRUE(item5.ok) << item5.error;
    std::ofstream(root.path("/item5.bin"), std::ios::binary)
        .write(reinterpret_cast<const char*>(item5.bytes.data()), static_cast<std::streamsize>(item5.bytes.size()));
    std::ofstream(root.path("/first.lad")) << ".compact\nC %S1\nSKIP later\nMOV %R980, " << c.input
                                           << "\nlater: DROP\nEND\n";
    ASSERT_TRUE(ctl.Start());
    if (c.board[0]) Board(c.board[0]);
    int st = -1;
    for (const std::string& item : {"5:" + root.path("/item5.bin"), root.path("/first.lad")}) {
      const std::string got = Proglink("--quiet download " + item, &st);
      ASSERT_EQ(st, 0) << item << ": " << got;
    }
    Proglink("mode run", &st);
    ASSERT_EQ(st, 0);
    auto link = std::make_unique<Link>();
    ASSERT_TRUE(ctl.Connect(*link));
    ASSERT_TRUE(Eventually([&] { return std::abs(static_cast<int>(Get(*link, c.input)) - c.value[0]) <= c.within; }))
        << Get(*link, c.input);
    Set(*link, "%R980", 1);
    link.reset();
    ctl.Stop(SIGINT);
    std::ofstream(root.path("/sim/board.conf")) << c.fitted[1];
    if (c.board[1]) Board(c.board[1]);
    ASSERT_TRUE(ctl.Start());
    link = std::make_unique<Link>();
    ASSERT_TRUE(ctl.Connect(*link));
    ASSERT_TRUE(Eventually([&] { return Get(*link, "%SR5") == 2 && Get(*link, "%R980") != 1; }));
    EXPECT_NEAR(static_cast<int>(Get(*link, c.input)), c.value[1], c.within) << "the module's reading now";
    EXPECT_NEAR(static_cast<int>(Get(*link, "%R980")), c.value[1], c.within) << "the first scan's " << c.input;
    EXPECT_EQ(Get(*link, "%SR4") & 0x40, 0u) << "the module answered; the controller said:\n" << ctl.Stderr();
    link.reset();
    ctl.Stop(SIGINT);
  }
}

// A start that waits for a remote module's first reading (a Quib module that
// never answers: the wait runs to its bound) hands the first scan the analog
// inputs as they read when the logic starts, not as they read when the wait
// began: the current rises from 4 to 20 mA during the wait, and the channel's
// filter is on.
TEST_F(Controller, TheFirstScanAfterARemoteModulesWaitReadsTheAnalogInputsThen) {
  std::ifstream in(std::string(SOURCE_DIR) + "/tools/example/io.txt");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  text.replace(text.find("range 1 25"), 10, "filter 3\nrange 1 25");
  text += "quib 1 5 2 in=%R30 out=%Q1 status=%R10 inbytes=2 outbytes=2 intime=200 hb=500 outtime=400\n";
  const iocfg::Result item5 = iocfg::Build(text);
  ASSERT_TRUE(item5.ok) << item5.error;
  std::ofstream(root.path("/item5.bin"), std::ios::binary)
      .write(reinterpret_cast<const char*>(item5.bytes.data()), static_cast<std::streamsize>(item5.bytes.size()));
  std::ofstream(root.path("/first.lad")) << ".compact\nC %S1\nSKIP later\nMOV %R980, %AI1\nlater: DROP\nEND\n";
  Board("io 0 ma 0 4");
  ASSERT_TRUE(ctl.Start());
  int st = -1;
  for (const std::string& item : {"5:" + root.path("/item5.bin"), root.path("/first.lad")}) {
    const std::string got = Proglink("--quiet download " + item, &st);
    ASSERT_EQ(st, 0) << item << ": " << got;
  }
  auto link = std::make_unique<Link>();
  ASSERT_TRUE(ctl.Connect(*link));
  Set(*link, "%R980", 1);
  ASSERT_EQ(link->SetMode(2), Status::Ok);
  // Answered after the controller's next pass: the wait has begun.
  ASSERT_EQ(Get(*link, "%SR5"), 2u);
  ASSERT_EQ(Get(*link, "%R980"), 1u) << "the logic ran before its remote module's reading";
  Board("io 0 ma 0 20");
  ASSERT_TRUE(Eventually([&] { return Get(*link, "%R980") != 1; }));
  // 20 mA reads 32000; one that started from the 4 mA reading reads an eighth of it.
  EXPECT_NEAR(static_cast<int>(Get(*link, "%R980")), 32000, 800) << "the first scan's %AI1";
  EXPECT_NEAR(static_cast<int>(Get(*link, "%AI1")), 32000, 800) << "the module's reading now";
  const std::string console = root.read("/sim/console.log");
  EXPECT_NE(console.find("Quib module node 5 on CAN port 1"), std::string::npos) << console;
}

TEST_F(Controller, AMissingModuleReportsTheConfigurationError) {
  std::ofstream(root.path("/sim/board.conf")) << "io_slot0=255\n";
  ASSERT_TRUE(ctl.Start());
  Link link;
  ASSERT_TRUE(ctl.Connect(link));
  DownloadExample(link);
  EXPECT_TRUE(Eventually([&] { return (Get(link, "%SR4") & 0x40) != 0; }));
  // The status record carries the slot label.
  Bytes rec;
  u32 addr = 0;
  ASSERT_TRUE(proglink::ParseRegister("%SR65", &addr));
  ASSERT_EQ(link.ReadRegister(addr, 16, &rec), Status::Ok);
  EXPECT_EQ(rec[0], '-');
}

// The field-bus slave module in slot 1 beside the example's module: its master's
// bytes reach the registers its block names, and the controller's outputs reach
// the master, while the example's own points keep their places.
TEST_F(Controller, FieldbusSlaveModuleExchangesItsProcessData) {
  std::ofstream(root.path("/sim/board.conf"), std::ios::app) << "io_slot1=0x9F0F\n";
  const iocfg::Result io = iocfg::Build(
      "slot 0 VQ250\nslot 1 VQ9SL\nu32 0 9\nu32 8 16\nu32 12 %R300\nu32 16 16\nu32 20 %R310\n"
      "u32 36 %R320\nu32 40 %R321\nslot 2 none\n");
  ASSERT_TRUE(io.ok) << io.error;
  ASSERT_TRUE(ctl.Start());
  Link link;
  ASSERT_TRUE(ctl.Connect(link));
  const std::string dir = EXAMPLE_DIR;
  ASSERT_EQ(DownloadWhole(link, {{0, ReadFileBytes(dir + "/item-0.bin")},
                                 {5, Bytes(io.bytes.begin(), io.bytes.end())},
                                 {6, ReadFileBytes(dir + "/item-6.bin")}}),
            Status::Ok);
  ASSERT_EQ(link.SetMode(2), Status::Ok);
  EXPECT_TRUE(Eventually([&] { return (Get(link, "%SR4") & 0x40) == 0; })) << Get(link, "%SR4");
  EXPECT_EQ(Board("fieldbus 1 read"), "run=1\nstation=9\nsizes=2,0,2,0\nout=0000\n");
  EXPECT_EQ(Get(link, "%R321"), 0x0105u);
  Board("fieldbus 1 send C33C");
  EXPECT_TRUE(Eventually([&] { return Get(link, "%R300") == 0x3CC3; })) << Get(link, "%R300");
  Set(link, "%R310", 0xBEEF);
  EXPECT_TRUE(Eventually([&] { return Board("fieldbus 1 read out") == "EFBE\n"; })) << Board("fieldbus 1 read out");
  Board("io 0 pin 1 on");
  EXPECT_TRUE(Eventually([&] { return Get(link, "%I1", 1) == 1; })) << "slot 0 keeps %I1";
  Board("fieldbus 1 online off");
  EXPECT_TRUE(Eventually([&] { return Get(link, "%R320") == 1; }));
  ASSERT_EQ(link.SetMode(0), Status::Ok);
  EXPECT_TRUE(Eventually([&] { return Board("fieldbus 1 read run") == "0\n"; }));
}

}  // namespace
