// The GSM/GPRS modem driver against the fake Enfora modem (sim/fake_enfora.py) on
// the simulated board's serial port 1, its reply lines and its resource manager.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/gsm_peer.h"
#include "support/free_port.h"
#include "core/nvram.h"
#include "datalog/card_pump.h"
#include "datalog/gsm.h"
#include "platform/sci.h"
#include "sim/serial.h"
#include "support/wait_until.h"

// The source compiles in one batch with others of its program: its helpers
// keep to its own namespace.
namespace gsm_test {

namespace {

// The driver's clock is the test's: it moves 10 ms a pass, so the power waits pass
// in a moment, and stands still while a command waits for the fake modem's answer.
// The fake answers in real time; a clock that ran on meanwhile let a loaded
// machine's late answer miss the command's time-out, and the driver then read it as
// the next command's answer.
u32 g_ticks = 0;
u32 Tick() { return g_ticks; }
void Step() {
  const u8 st = GSMGPRSInfo_St.state;
  if (st == 24 || st == 25 || st == 31) return;  // a command (the dial) waits for its answer
  g_ticks += st == 0 || st == 23 ? 20000 : 100;
}

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The fake binds the PAD's source port, and tests run side by side.
u16 FreeUdpPort() { return FreeLoopbackPort(SOCK_DGRAM); }

GsmConfig Config() {
  GsmConfig c{};
  c.enable = 1;
  c.flagsA = 0x40 | 0x02;  // dial out with ATDT and the destination
  c.port = 1;
  std::strcpy(c.destination, "10.0.0.9/5000");
  std::strcpy(c.apn, "internet");
  std::strcpy(c.user, "gprs");
  std::strcpy(c.password, "secret");
  c.padBlk = 256;
  c.padTo = 5;
  c.padSrc = FreeUdpPort();
  return c;
}


class Gsm : public CardPump {
 protected:
  void SetUp() override {
    CardPump::SetUp();
    GSM_Reset();
    GSM_SetTickSource(Tick);
    g_ticks = 1000000;
    ASSERT_EQ(SCI0_Init(1), 1);
    const SerialOpenMode mode{6, 0, 3, 0, 0, 0};
    ASSERT_EQ(Vcomm_Drv[1].Open(1, &mode), 1);
    log_ = root.path("/enfora.log");
  }
  void TearDown() override {
    GSM_Reset();
    GSM_SetTickSource(nullptr);
  }
  void Start(const std::vector<std::string>& extra = {}) {
    ASSERT_TRUE(fake_.Start(SOURCE_DIR, Sim_SerialHostPath("/dev/ttySP3"), log_, extra)) << "the fake modem did not start";
  }
  // Passes of the driver.
  bool RunUntil(const std::function<bool()>& done) {
    return WaitUntil([&] {
      for (int i = 0; i < 20; ++i) {
        Step();
        GSMModemInit(1);
        if (done()) return true;
      }
      return false;
    });
  }
  std::string Commands() { return Read(log_); }
  static size_t At(const std::string& s, const std::string& what) { return s.find(what + "\n"); }

  FakeEnfora fake_;
  std::string log_;
};

TEST_F(Gsm, TheEnablerIIIGetsItsNetworkMonitorAndTheDialReachesConnected) {
  struct Case {
    const char* model;
    bool netmon;
  };
  for (const Case& c : {Case{"Enabler-IIIG", true}, Case{"Enabler-II", false}}) {
    SCOPED_TRACE(c.model);
    GSM_Reset();
    std::filesystem::remove(log_);
    fake_.Stop();
    Start({"--model", c.model});
    LoadGsmConfig(Config());
    GSMGPRSParmInit();
    ASSERT_TRUE(RunUntil([] { return GSMGPRSInfo_St.state == 32; })) << Commands() << " state "
                                                                      << int(GSMGPRSInfo_St.state);
    EXPECT_EQ(GSMGPRSInfo_St.status, 1);
    const std::string cmds = Commands();
    EXPECT_EQ(At(cmds, "AT$NETMON=5,2,2,3") != std::string::npos, c.netmon) << cmds;
    EXPECT_EQ((GSMGPRSInfo_St.flagsC & 0x40) != 0, c.netmon);
    if (c.netmon) {
      EXPECT_LT(At(cmds, "AT$NETMON=5,2,2,3"), At(cmds, "AT+CFUN=1"));
    }
    EXPECT_NE(At(cmds, "AT+CGDCONT=1,\"IP\",\"internet\""), std::string::npos) << cmds;
    EXPECT_NE(At(cmds, "AT$PADBLK=256"), std::string::npos) << cmds;
    EXPECT_NE(At(cmds, "AT$PADTO=5"), std::string::npos) << cmds;
    EXPECT_NE(At(cmds, "AT$PADDST=\"10.0.0.9/5000\",1"), std::string::npos) << cmds;
    EXPECT_NE(At(cmds, "ATDT10.0.0.9/5000"), std::string::npos) << cmds;
  }
}

TEST_F(Gsm, ACarrierLossReportsThreeAndRedials) {
  Start({"--drop-after", "0.3"});
  LoadGsmConfig(Config());
  GSMGPRSParmInit();
  ASSERT_TRUE(RunUntil([] { return GSMGPRSInfo_St.status == 1; })) << Commands();
  ASSERT_TRUE(RunUntil([] { return GSMGPRSInfo_St.status == 3; })) << Commands();
  ASSERT_TRUE(RunUntil([] { return GSMGPRSInfo_St.status == 1 && GSMGPRSInfo_St.state == 32; })) << Commands();
  const std::string cmds = Commands();
  const size_t first = At(cmds, "ATDT10.0.0.9/5000");
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(cmds.find("ATDT10.0.0.9/5000\n", first + 1), std::string::npos) << cmds;
}

TEST_F(Gsm, WithEmailOwningTheModemThePadValuesAre512And1) {
  Start();
  GsmConfig c = Config();
  c.flagsA = 0;  // command mode: idle after the set-up
  LoadGsmConfig(c);
  GSMGPRSParmInit();
  ASSERT_EQ(GSMGPRSRsrcMngr(4, 2), 1u);
  ASSERT_EQ(GSMGPRSRsrcMngr(4, 3), 1u);
  ASSERT_TRUE(RunUntil([] { return GSMGPRSInfo_St.state == 26; })) << Commands();
  const std::string cmds = Commands();
  EXPECT_NE(At(cmds, "AT$PADBLK=512"), std::string::npos) << cmds;
  EXPECT_NE(At(cmds, "AT$PADTO=1"), std::string::npos) << cmds;
  EXPECT_NE(At(cmds, "AT$PADCMD=01"), std::string::npos) << cmds;
  EXPECT_NE(At(cmds, "AT$PADDST=\"0.0.0.0\""), std::string::npos) << cmds;
  EXPECT_EQ(GSMGPRSRsrcMngr(4, 1), 7u);
}

// A line counts by the first result text it contains as a word of its own; the
// Enfora's model line answers as OK.
TEST(GsmLines, ALineCountsByTheResultTextItContainsAndLongLinesAreCut) {
  struct Case {
    std::string line;
    u16 code;
    bool enablerIII;
  };
  const Case cases[] = {
      {"OK", GSM_OK, false},
      {"TOKYO", GSM_BUSY, false},
      {"+COPS: (2,\"TOKYO\",\"TOKYO\",\"44010\")", GSM_BUSY, false},
      {"+COPS: (2,\"TERROR NET\")", GSM_BUSY, false},
      {"+COPS: 0,0,\"NET\" OK", GSM_OK, false},
      {"DIAL CONNECTED", GSM_BUSY, false},
      {"BUSY: ERROR", GSM_ERROR, false},
      {"+CSQ: 17,99", GSM_BUSY, false},
      {"Enabler-II", GSM_OK, false},
      {"Enfora Enabler-IIIG", GSM_OK, true},
      {"CONNECT 9600", GSM_CONNECT, false},
      {"NO CARRIER", GSM_NO_CARRIER, false},
      {"RING", GSM_RING, false},
      {"ERROR", GSM_ERROR, false},
      {"+CME ERROR: 10", GSM_ERROR, false},
      {"LISTEN", GSM_LISTEN, false},
      {"AT-Command Interpreter ready", GSM_ERROR, false},
      {"ERROR: " + std::string(515, 'x'), GSM_ERROR, false},
      {std::string(520, 'y'), GSM_BUSY, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 30));
    GSM_Reset();
    GsmLine_Reset();
    u16 r = GSM_BUSY;
    for (u8 b : std::string("\r\n" + c.line + "\r\n")) {
      const u16 x = GsmLine_Feed(b);
      if (x != GSM_BUSY) r = x;
    }
    EXPECT_EQ(r, c.code);
    EXPECT_EQ((GSMGPRSInfo_St.flagsC & 0x40) != 0, c.enablerIII);
  }
  // The cut line keeps 510 bytes and the next line still counts.
  GsmLine_Reset();
  for (u8 b : std::string(520, 'z')) GsmLine_Feed(b);
  EXPECT_EQ(std::strlen(GsmLine_Text()), 510u);
  u16 last = GSM_BUSY;
  for (u8 b : std::string("\r\nOK\r\n")) {
    const u16 x = GsmLine_Feed(b);
    if (x != GSM_BUSY) last = x;
  }
  EXPECT_EQ(last, GSM_OK);
}

TEST(GsmResources, TheManagerSharesTheModemByItsRules) {
  GSM_Reset();
  struct Step {
    u32 owner, op, want;
  };
  // Owners: 1 dialler, 2 programming link, 3 SMS, 4 e-mail.
  const Step steps[] = {
      {0, 9, 0},                                  // (a fresh manager)
      {1, 0, 1}, {1, 1, 0},                       // free: anyone may; nobody owns it
      {3, 2, 1}, {3, 3, 1}, {3, 1, 5},            // SMS asks and takes; reported as 5
      {1, 0, 0}, {3, 0, 1}, {3, 3, 2},            // others may not; SMS again: already mine
      {1, 2, 1}, {4, 2, 0},                       // the dialler queues; e-mail cannot replace it
      {4, 3, 0},                                  // nor take the modem
      {3, 6, 1}, {4, 3, 0}, {1, 3, 1}, {1, 1, 1}, // SMS releases; the pending dialler takes it
      {0, 9, 0},
      {3, 2, 1}, {3, 3, 1}, {3, 2, 1}, {4, 2, 1}, // e-mail replaces SMS's own pending request
      {4, 3, 0}, {3, 6, 1}, {4, 3, 1}, {4, 1, 7}, // SMS lets go, e-mail takes it: reported as 7
      {2, 2, 1}, {3, 2, 0},                       // the link queues behind e-mail; SMS cannot
      {4, 4, 1}, {4, 1, 0}, {2, 3, 1}, {2, 1, 2}, // e-mail's hold check frees at once; the link takes it
  };
  for (const Step& s : steps) {
    // (A release or hold check of owners 1 and 2 hangs up a modem: none runs here.)
    if (s.op == 9) {
      GSM_Reset();
      continue;
    }
    EXPECT_EQ(GSMGPRSRsrcMngr(s.owner, s.op), s.want) << "owner " << s.owner << " op " << s.op;
  }
}

TEST(GsmTimer, ADurationRestartsAndZeroAsksWhetherItRanOut) {
  GSM_Reset();
  GSM_SetTickSource(Tick);
  g_ticks = 1000000;
  EXPECT_EQ(GSMTimer(0), 0u);  // never started: never runs out
  EXPECT_EQ(GSMTimer(1000), 0u);
  EXPECT_EQ(GSMTimer(0), 0u);
  g_ticks += 999;
  EXPECT_EQ(GSMTimer(0), 0u);
  g_ticks += 1;
  EXPECT_EQ(GSMTimer(0), 1u);
  GSM_SetTickSource(nullptr);
}

}  // namespace

}  // namespace gsm_test
