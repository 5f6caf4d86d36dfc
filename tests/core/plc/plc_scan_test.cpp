#include <filesystem>
#include <vector>

#include "../../platform/board/board_fixture.h"
#include "core/command.h"
#include "core/crc16.h"
#include "core/nvram.h"
#include "core/plc.h"
#include "iec/runtime/gravlin.h"
#include "platform/rtclock.h"

namespace {

std::vector<int> g_steps;
void Record(int step) { g_steps.push_back(step); }

class PlcTest : public BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    Plc_ResetState();
    RTCClose();
    // A program of one END.
    std::memset(ladder_bl, 0, 64);
    LE_Put32(ladder_bl + 4, 2);
    LE_Put16(ladder_bl + BLK_HDR, 9);
    PlcScan_StepHook = nullptr;
  }
  void TearDown() override {
    PlcScan_StepHook = nullptr;
    RTCClose();
    BoardTest::TearDown();
  }
};

}  // namespace

TEST_F(PlcTest, ScanRunsItsStepsInOrderAndSkipsInputsToServicesInStop) {
  struct Case {
    u16 mode;
    std::vector<int> steps;
  };
  for (const Case& c : {Case{0, {1, 2, 3, 4, 5, 6, 14, 15, 16, 17}},
                        Case{1, {1, 2, 3, 4, 5, 6, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17}}}) {
    SR_Put(5, c.mode);
    g_steps.clear();
    PlcScan_StepHook = Record;
    PlcScan();
    EXPECT_EQ(g_steps, c.steps) << "mode " << c.mode;
  }
}

TEST_F(PlcTest, ScanStartTickIsPublished) {
  FakeClock::Advance(12345);
  const u32 before = FPGA_GetFrt();
  PlcScan();
  EXPECT_EQ(SR_Get32(149), before);
}

TEST_F(PlcTest, ClockBitsToggleAtTheirPeriods) {
  // 10 ticks (1 ms) per scan over 10,000 ticks (1 s).
  int toggles[3] = {0, 0, 0};
  PlcScan();
  bool last[3] = {S_Get(3), S_Get(4), S_Get(5)};
  for (int i = 0; i < 1000; ++i) {
    FakeClock::Advance(10);
    PlcScan();
    for (int k = 0; k < 3; ++k) {
      if (S_Get(3 + k) != last[k]) ++toggles[k];
      last[k] = S_Get(3 + k);
    }
  }
  EXPECT_NEAR(toggles[0], 200, 1);  // every 5 ms
  EXPECT_NEAR(toggles[1], 20, 1);   // every 50 ms
  EXPECT_NEAR(toggles[2], 2, 1);    // every 500 ms
}

TEST_F(PlcTest, ModeChangesFollowTheFaultBitsAndLimits) {
  SetPlcMode(0);
  SR_Put(4, 0x0004);  // user program bad
  SetPlcMode(2);
  EXPECT_EQ(SR_Get(5), 0);
  SetPlcMode(3);
  EXPECT_EQ(SR_Get(5), 3);
  SR_Put(4, 0);
  SetPlcMode(7);
  EXPECT_EQ(SR_Get(5), 3);
  SetPlcMode(0);
  EXPECT_EQ(SR_Get(5), 0);
}

TEST_F(PlcTest, FromHeldRunToRunKeepsTheIoAndOnlyResetsTheStatistics) {
  SR_Put(5, 4);
  S_Put(1, false);
  S_Put(10, false);
  SR_Put(6, 77);
  SetPlcMode(2);
  EXPECT_EQ(SR_Get(5), 2);
  EXPECT_TRUE(S_Get(10));
  EXPECT_FALSE(S_Get(1));  // no I/O restart
  EXPECT_EQ(SR_Get(7), 65535);
  EXPECT_EQ(SR_Get(6), 0);
  SetPlcMode(0);
  SetPlcMode(2);
  EXPECT_TRUE(S_Get(1));  // from stop the I/O starts: first scan
}

TEST_F(PlcTest, ScanStatisticsInRun) {
  SetPlcMode(0);
  SetPlcMode(2);
  S_Put(1, false);
  S_Put(10, false);
  PlcScan();
  for (int i = 0; i < 20; ++i) {
    FakeClock::Advance(20);
    PlcScan();
  }
  EXPECT_EQ(SR_Get(6), 20);
  EXPECT_EQ(SR_Get(8), 20);
  EXPECT_LE(SR_Get(7), 20);
}

TEST_F(PlcTest, NetworkBlockWithNoNodeCountGivesOneNodeId) {
  LE_Put32(net_config_bl + 4, 12);
  net_config_bl[8] = 0x02;
  net_config_bl[9] = 0;
  SR_Put32(19, 12);
  NetConfig();
  EXPECT_EQ(SR_Get(61), 1);
  EXPECT_EQ(SR_Get(31), 2);
  EXPECT_EQ(LE_Get16(net_cfg + 6), 1);
  SR_Put32(19, 0);
  NetConfig();
  EXPECT_EQ(SR_Get(31), 0);
}

TEST_F(PlcTest, ClockIsKeptInTheSystemRegistersWithUtc) {
  const u16 set[7] = {0, 0, 12, 1, 6, 2025, 0};
  ASSERT_EQ(RtcSet(set), 1);
  SR_Put(210, 60);  // one hour east
  PlcScan();
  EXPECT_EQ(SR_Get(46), 12);
  EXPECT_EQ(SR_Get(214), 11);  // UTC hour
  EXPECT_EQ(SR_Get(49), 2025);
}

TEST_F(PlcTest, ALadderFaultStopsTheControllerWithItsCode) {
  LE_Put32(ladder_bl + 4, 2);
  LE_Put16(ladder_bl + BLK_HDR, 0x03FF);  // not an instruction
  SetPlcMode(0);
  SetPlcMode(2);
  PlcScan();
  EXPECT_EQ(SR_Get(5), 0);
  EXPECT_EQ(SR_Get(4) & 0x0100, 0x0100);
  EXPECT_NE(SR_Get32(53), 0xFFFFFFFFu);
}

namespace {

// In run with on-line programming mode opened as a tool opens it (set mode 3).
class OnlineModeTest : public PlcTest {
 protected:
  void SetUp() override {
    PlcTest::SetUp();
    std::filesystem::create_directories(root.path("/mnt/cfg"));
    SetPlcMode(0);
    SetPlcMode(2);
    SR_Put(193, 0);
    OLPMode = 1;
  }
  void TearDown() override {
    OLPMode = 0;
    PlcTest::TearDown();
  }
  // Scans once a second up to `seconds` after the start.
  void ScanUntil(u32 seconds) {
    for (; elapsed_ < seconds; ++elapsed_) {
      FakeClock::Advance(10000);
      PlcScan();
    }
  }
  u32 elapsed_ = 0;
};

}  // namespace

TEST_F(OnlineModeTest, OnLineModeEndsWhenNothingMovesForThirtySecondsAndSaysSo) {
  // A tool that died right after opening the mode, and one whose download of the
  // on-line block goes on until 20 s: the time-out counts from the last movement.
  struct Case {
    const char* what;
    u32 lastMove;  // seconds
  };
  for (const Case c : {Case{"nothing moves", 0}, Case{"a download moves until 20 s", 20}}) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(root.path("/sim/console.log"));
    OLPMode = 1;
    SR_Put(193, 0);
    elapsed_ = 0;
    PlcScan();
    for (u32 t = 1; t <= c.lastMove; ++t) {
      ScanUntil(t);
      Cmd_OlpBytes += 1024;
    }
    ScanUntil(c.lastMove + 29);
    EXPECT_EQ(OLPMode, 1) << "29 s after the last movement";
    EXPECT_EQ(root.read("/sim/console.log").find("on-line programming mode ended"), std::string::npos);
    ScanUntil(c.lastMove + 31);
    EXPECT_EQ(OLPMode, 0);
    EXPECT_EQ(SR_Get(5), 2) << "the running program goes on";
    const std::string console = root.read("/sim/console.log");
    EXPECT_NE(console.find("on-line programming mode ended: its handshake (%SR193 = 0x0000) did not move for 30 s; "
                           "the running program is unchanged"),
              std::string::npos)
        << console;
  }
}

TEST_F(OnlineModeTest, AnInstalledChangeLeftOpenIsStoredWhenTheModeTimesOut) {
  // The new program was installed (it runs) when the tool died: ending the mode stores
  // what runs, as the tool's own mode change would have, and the line says what the
  // store did, after it was tried.
  struct Case {
    const char* what;
    bool writable;
    u16 ends;
    const char* told;
  };
  for (const Case c : {Case{"stored", true, 0x0000, "did not move for 30 s; the new program runs and is stored"},
                       Case{"the file cannot be written", false, 0x0200,
                            "did not move for 30 s; the new program runs but is not stored (writing ladder.pgm "
                            "failed)"}}) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(root.path("/mnt/cfg/ladder.pgm"));
    std::filesystem::remove_all(root.path("/mnt/cfg/ladder.pgm.tmp"));
    if (!c.writable) std::filesystem::create_directories(root.path("/mnt/cfg/ladder.pgm.tmp"));
    std::filesystem::remove(root.path("/sim/console.log"));
    LE_Put32(ladder_bl + 4, 4);
    LE_Put16(ladder_bl + BLK_HDR, 9);
    LE_Put16(ladder_bl + BLK_HDR + 2, 9);
    LE_Put16(ladder_bl, crc16(ladder_bl + BLK_HDR, 4));
    OLPMode = 1;
    SR_Put(193, 0x0005);
    elapsed_ = 0;
    ScanUntil(32);
    EXPECT_EQ(OLPMode, 0);
    EXPECT_EQ(SR_Get(193), c.ends);
    const std::string stored = root.read("/mnt/cfg/ladder.pgm");
    if (c.writable) {
      ASSERT_GE(stored.size(), BLK_HDR + 4u);
      EXPECT_EQ(std::string(stored.data(), BLK_HDR + 4), std::string(reinterpret_cast<char*>(ladder_bl), BLK_HDR + 4));
    } else {
      EXPECT_EQ(stored, "");
    }
    const std::string console = root.read("/sim/console.log");
    EXPECT_NE(console.find(c.told), std::string::npos) << console;
    EXPECT_EQ(console.find("the new program runs and is stored") != std::string::npos, c.writable) << console;
  }
}

TEST_F(OnlineModeTest, TheHandshakeEndsSayingWhetherTheChangedProgramWasStored) {
  // Once the tool left the mode with the change installed, the scan stores it and ends
  // the handshake; a write that failed ends it with the not-stored bit.
  struct Case {
    const char* what;
    bool writable;
    u16 ends;
  };
  for (const Case c : {Case{"stored", true, 0x0000}, Case{"the file cannot be written", false, 0x0200}}) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(root.path("/mnt/cfg/ladder.pgm.tmp"));
    if (!c.writable) std::filesystem::create_directories(root.path("/mnt/cfg/ladder.pgm.tmp"));
    std::filesystem::remove(root.path("/sim/console.log"));
    OLPMode = 0;
    SR_Put(193, 0x0005);
    PlcScan();
    EXPECT_EQ(SR_Get(193), c.ends);
    EXPECT_EQ(root.read("/sim/console.log").find("it is not stored") != std::string::npos, !c.writable);
  }
}
