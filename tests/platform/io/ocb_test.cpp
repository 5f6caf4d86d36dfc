// The option board's default programming port, and programming over an external
// GSM/GPRS modem on the board's slot 2 (against sim/fake_enfora.py).
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "comm/serial/talk.h"
#include "core/command.h"
#include "core/nvram.h"
#include "datalog/gsm.h"
#include "platform/board/board_fixture.h"
#include "platform/ioapi.h"
#include "platform/ocb.h"
#include "platform/sci.h"
#include "sim/serial.h"
#include "support/gsm_peer.h"
#include "support/wait_until.h"

namespace {

TEST(OptionBoardPort, TheMenuOptionChoosesTheNibbleAndTheProgrammingPort) {
  const struct {
    u16 board, option;
    u8 nibble;
    u32 port;
  } cases[] = {
      {0x700F, 2, 0x20, 2},  // modem board under set-up
      {0x720F, 2, 0x00, 0},  // option 2 needs the modem board
      {0x720F, 3, 0x30, 2},  // Ethernet module
      {0x700F, 3, 0x00, 0},
      {0xAF0F, 7, 0x70, 2},  // programming over the modem
      {0x255, 11, 0x70, 2},
      {0x720F, 13, 0x70, 2},
      {0x720F, 1, 0x10, 2},
      {0x720F, 0, 0x00, 0},
  };
  for (const auto& c : cases) {
    OCB_Reset();
    IoIdentity[1] = c.board;
    OCB_DfltPortChange(c.option);
    EXPECT_EQ(OCB_Nibble(), c.nibble) << std::hex << c.board << " " << c.option;
    EXPECT_EQ(ProgrammingPort, c.port) << std::hex << c.board << " " << c.option;
  }
  OCB_Reset();
  IoIdentity[1] = 255;
  ProgrammingPort = 0;
}

SerialOpenMode g_mode{};

// The chosen port is asked of the user serial I/O, not kept from it: the link
// request, a driver and the logic still get it; a port a driver holds stays held.
TEST(OptionBoardPort, TheChosenPortIsNotKeptFromTheUserSerialIo) {
  const SerialDriver saved = Vcomm_Drv[0];
  SerialDriver d{};
  g_mode = SerialOpenMode{5, 0, 3, 0, 0, 1};
  d.mode = &g_mode;
  Vcomm_Drv[0] = d;
  OCB_Reset();
  IoIdentity[1] = 255;
  Talk_Release(0);
  OCB_DfltPortChange(0);
  EXPECT_EQ(ProgrammingPort, 0u);
  EXPECT_EQ(Talk_Override(0), 1);  // it was free
  OCB_DfltPortChange(0);            // held now (as a driver holds it)
  EXPECT_EQ(Talk_Override(0), 0);  // still held
  Talk_Release(0);
  Vcomm_Drv[0] = saved;
  OCB_Reset();
}

// --- programming over an external modem -------------------------------------------

// The board's and the modem driver's clock: 10 ms a pass, the power waits faster,
// and still while a command waits for the modem's answer (a late answer on a loaded
// machine must not miss its time-out and be read as the next command's).
u32 g_ticks = 0;
u32 Tick() { return g_ticks; }
void Step() {
  const u8 st = GSMGPRSInfo_St.state;
  if (GSM_Disconnecting() || st == 24 || st == 25 || st == 31) return;
  g_ticks += st == 0 || st == 23 ? 20000 : 100;
}

constexpr u16 kOtherBoard = 0x255;
constexpr u32 kSms = 3, kEmail = 4, kLink = 2;

class ModemLink : public BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    saved_ = Vcomm_Drv[2];
    savedPort_ = ProgrammingPort;
    GSM_Reset();
    OCB_Reset();
    g_ticks = 1000000;
    GSM_SetTickSource(Tick);
    OCB_SetClock(Tick);
    Cmd_Override = 0;
    Cmd_Downloading = 0;
    ASSERT_EQ(SCI3_Init(2), 1);
    ASSERT_EQ(Vcomm_Drv[2].Open(2, &zelan_mode), 1);
    IoIdentity[1] = kOtherBoard;
    log_ = root.path("/enfora.log");
  }
  void TearDown() override {
    OCB_Reset();
    GSM_Reset();
    GSM_SetTickSource(nullptr);
    OCB_SetClock(nullptr);
    std::memset(sms_table_bl, 0, SMS_BL_SIZE);
    Cmd_Override = 0;
    Vcomm_Drv[2] = saved_;
    ProgrammingPort = savedPort_;
    IoIdentity[1] = 255;
    BoardTest::TearDown();
  }
  // The GSM configuration with the modem on slot 2, dialling out to the loopback.
  static void LoadConfig() {
    GsmConfig c{};
    c.enable = 1;
    c.flagsA = 0x40 | 0x02;  // dial out with ATDT and the destination
    c.port = 2;
    std::strcpy(c.destination, "127.0.0.1/5000");
    std::strcpy(c.apn, "internet");
    c.padBlk = 256;
    c.padTo = 5;
    LoadGsmConfig(c);
  }
  void StartFake() {
    ASSERT_TRUE(fake_.Start(SOURCE_DIR, Sim_SerialHostPath("/dev/ttySP2"), log_)) << "the fake modem did not start";
  }
  // Passes of the option board until `done`.
  bool RunUntil(const std::function<bool()>& done) {
    return WaitUntil([&] {
      for (int i = 0; i < 20; ++i) {
        Step();
        OCB_Update();
        if (done()) return true;
      }
      return false;
    });
  }
  void Passes(int n) {
    for (int i = 0; i < n; ++i) {
      Step();
      OCB_Update();
    }
  }
  std::string Commands() {
    std::ifstream in(log_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static u8 Baud() { return Vcomm_Drv[2].mode->baud; }

  SerialDriver saved_{};
  u32 savedPort_ = 0;
  FakeEnfora fake_;
  std::string log_;
};

// The link takes a free modem at once; while SMS or e-mail owns it the link waits
// with its request queued and the port left to the command processor at 9600, and
// gets the modem once the other lets it go.
TEST_F(ModemLink, TheLinkTakesAFreeModemAndWaitsWhileSmsOrEmailOwnsIt) {
  for (const u32 other : {0u, kSms, kEmail}) {
    SCOPED_TRACE(other);
    GSM_Reset();
    OCB_Reset();
    Cmd_Override = 0;
    LoadConfig();
    OCB_DfltPortChange(7);
    ASSERT_EQ(OCB_Nibble(), 0x70);
    if (other) {
      ASSERT_EQ(GSMGPRSRsrcMngr(other, 2), 1u);
      ASSERT_EQ(GSMGPRSRsrcMngr(other, 3), 1u);
      Passes(50);
      EXPECT_EQ(GSMGPRSInfo_St.owner, other);
      EXPECT_EQ(GSMGPRSInfo_St.pending, kLink);
      EXPECT_EQ(Cmd_Override, 0);
      EXPECT_EQ(Baud(), zelan_mode.baud);
      EXPECT_EQ(GSMGPRSRsrcMngr(other, 6), 1u);  // (SMS and e-mail let go without hanging up)
    }
    Passes(3);
    EXPECT_EQ(GSMGPRSInfo_St.owner, kLink);
    EXPECT_EQ(Cmd_Override, 1);  // AT commands on the port: the command processor keeps off
    EXPECT_EQ(Baud(), 9);        // the modem's 115200
    EXPECT_EQ(OCB_State(), 2);
  }
}

// Against the fake modem: the link brings the modem up and dials the far side's
// programming port, hands the port back to the command processor once connected,
// and gives the modem back (hung up) when the menu option leaves the modem.
TEST_F(ModemLink, TheLinkConnectsAndGivesTheModemBackWhenTheModeChanges) {
  StartFake();
  LoadConfig();
  OCB_DfltPortChange(13);
  ASSERT_TRUE(RunUntil([] { return OCB_State() == 4 && (GSMGPRSInfo_St.flagsA & 0x20); }))
      << Commands() << " gsm state " << int(GSMGPRSInfo_St.state) << " board state " << int(OCB_State());
  EXPECT_EQ(GSMGPRSInfo_St.owner, kLink);
  Passes(1);
  EXPECT_EQ(Cmd_Override, 0);  // connected: the programming frames run over the modem
  EXPECT_EQ(Baud(), 9);
  std::string cmds = Commands();
  EXPECT_NE(cmds.find("AT$PADDST=\"127.0.0.1/18501\",1\n"), std::string::npos) << cmds;  // the far side's programming port
  EXPECT_EQ(cmds.find("ATHS0=0\n"), std::string::npos) << cmds;

  OCB_DfltPortChange(0);
  ASSERT_TRUE(RunUntil([] { return GSMGPRSInfo_St.owner == 0; })) << Commands();
  Passes(1);
  cmds = Commands();
  EXPECT_NE(cmds.find("ATHS0=0\n"), std::string::npos) << cmds;  // hung up first
  EXPECT_EQ(GSMGPRSInfo_St.flagsA & 0x20, 0);
  EXPECT_EQ(Cmd_Override, 0);
  EXPECT_EQ(Baud(), zelan_mode.baud);
  EXPECT_EQ(Vcomm_Drv[2].mode->proto, 0x01);  // the controller's own protocol, no modem nibble
  EXPECT_EQ(OCB_State(), 0);
  Passes(50);
  EXPECT_EQ(GSMGPRSInfo_St.owner, 0);  // not asked for again

  // Back to the modem: taken again, with a hold time of its own (not the one that
  // ran before the release).
  OCB_DfltPortChange(7);
  ASSERT_TRUE(RunUntil([] { return OCB_State() == 4 && (GSMGPRSInfo_St.flagsA & 0x20); })) << Commands();
  Passes(50);
  EXPECT_EQ(GSMGPRSInfo_St.owner, kLink);
  EXPECT_TRUE(GSMGPRSInfo_St.flagsA & 0x20);
  cmds = Commands();
  EXPECT_EQ(cmds.find("ATHS0=0\n", cmds.find("ATHS0=0\n") + 1), std::string::npos) << cmds;
}

// The link checks its hold every pass once the modem is up: a running download
// keeps the modem past the hold time, an idle line is hung up after it and the
// modem goes to the SMS that waited for it.
TEST_F(ModemLink, AnIdleLinkGivesTheModemToAWaitingUserAfterTheHoldTime) {
  StartFake();
  LoadConfig();
  OCB_DfltPortChange(7);
  ASSERT_TRUE(RunUntil([] { return OCB_State() == 4 && (GSMGPRSInfo_St.flagsA & 0x20); })) << Commands();
  ASSERT_EQ(GSMGPRSRsrcMngr(kSms, 2), 1u);  // SMS queues behind the link
  Cmd_Downloading = 1;
  const u32 from = g_ticks;
  Passes(2000);
  ASSERT_GT(g_ticks - from, 100000u);  // more than the 10 s hold time
  EXPECT_EQ(GSMGPRSInfo_St.owner, kLink);
  EXPECT_EQ(Commands().find("ATHS0=0\n"), std::string::npos);
  Cmd_Downloading = 0;
  ASSERT_TRUE(RunUntil([] { return GSMGPRSInfo_St.owner == 0; })) << Commands();
  EXPECT_NE(Commands().find("ATHS0=0\n"), std::string::npos);
  EXPECT_EQ(GSMGPRSRsrcMngr(kSms, 3), 1u);
  Passes(50);
  EXPECT_EQ(GSMGPRSInfo_St.owner, kSms);
  EXPECT_EQ(GSMGPRSInfo_St.pending, kLink);  // the link asks again and waits
  EXPECT_EQ(Cmd_Override, 0);
  EXPECT_EQ(Baud(), zelan_mode.baud);
}

}  // namespace
