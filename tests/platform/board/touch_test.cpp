#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <fstream>
#include <vector>

#include "board_fixture.h"
#include "platform/system.h"
#include "platform/touch.h"

namespace {

struct Ev {
  u32 code;
  i32 a, b;
};
std::vector<Ev> g_events;
void Collect(u32 code, i32 a, i32 b) { g_events.push_back({code, a, b}); }

class TouchTest : public BoardTest {
 protected:
  void Start(const char* uname = "Linux board 2.6.35.3-3550 #1 PREEMPT") {
    Configure(std::string("uname=") + uname);
    SYS_HardwareCheck();
    g_events.clear();
    ASSERT_EQ(TCH_Open(Collect), 1);
    writer_ = ::open(root.path("/dev/input/ts0").c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(writer_, 0);
    TimerISR();
  }
  void TearDown() override {
    if (writer_ >= 0) ::close(writer_);
    TCH_Close();
    TCH_ScreenSaver(0);
    BoardTest::TearDown();
  }
  void Send(std::initializer_list<TouchEvent> events) {
    for (const TouchEvent& e : events) {
      u8 raw[TOUCH_EVENT_SIZE];
      TouchEvent_Encode(e, raw);
      ASSERT_EQ(::write(writer_, raw, sizeof raw), static_cast<ssize_t>(sizeof raw));
    }
  }
  // One board tick 10 ms later.
  void Tick(int n = 1) {
    for (int i = 0; i < n; ++i) {
      FakeClock::Advance(100);
      TimerISR();
    }
  }
  // What the board tool does per touch: opens the device, writes, closes it again.
  void SendAlone(std::initializer_list<TouchEvent> events) {
    const int fd = ::open(root.path("/dev/input/ts0").c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    for (const TouchEvent& e : events) {
      u8 raw[TOUCH_EVENT_SIZE];
      TouchEvent_Encode(e, raw);
      ASSERT_EQ(::write(fd, raw, sizeof raw), static_cast<ssize_t>(sizeof raw));
    }
    ::close(fd);
  }
  // The Ethernet step's zero-wait poll of a main-loop pass.
  void Poll() {
    pollfd fds[1];
    const int n = PollSet_Fill(fds, 1);
    ASSERT_EQ(n, 1);
    ASSERT_GE(::poll(fds, static_cast<nfds_t>(n), 0), 0);
    PollSet_Take(fds, n);
  }
  void Keys(unsigned raw) { std::ofstream(root.path("/sim/keys"), std::ios::trunc) << raw << "\n"; }
  int writer_ = -1;
};

}  // namespace

TEST_F(TouchTest, EventRecordIsSixteenBytesLittleEndian) {
  u8 raw[TOUCH_EVENT_SIZE];
  TouchEvent_Encode({1, 2, 3, 24, -5}, raw);
  EXPECT_EQ(raw[8], 3);
  EXPECT_EQ(raw[10], 24);
  EXPECT_EQ(raw[15], 0xFF);
  const TouchEvent e = TouchEvent_Decode(raw);
  EXPECT_EQ(e.value, -5);
  EXPECT_EQ(e.code, 24);
}

TEST_F(TouchTest, APressureOf30AtRawX150IsAPress) {
  Start();
  Send({{0, 0, 3, 0, 150}, {0, 0, 3, 1, 200}, {0, 0, 3, 24, 30}});
  TimerISR();
  EXPECT_EQ(SR_Get(9), 300);
  ASSERT_FALSE(g_events.empty());
  EXPECT_EQ(g_events.back().code, 512u);
  EXPECT_EQ(g_events.back().a, 150);
  EXPECT_EQ(g_events.back().b, 200);
  EXPECT_EQ(SR_Get(171), 150);
  Send({{0, 0, 3, 24, 5}});  // 50: below the threshold, a release
  TimerISR();
  EXPECT_EQ(g_events.back().code, 256u);
  EXPECT_EQ(SR_Get(171), 0);
}

// A short tap whose press and release arrive in one read is a press and a release.
TEST_F(TouchTest, APressAndItsReleaseInOneReadAreBothReported) {
  Start();
  Send({{0, 0, 3, 0, 150}, {0, 0, 3, 1, 200}, {0, 0, 3, 24, 30}, {0, 0, 3, 24, 0}});
  TimerISR();
  ASSERT_EQ(g_events.size(), 2u);
  EXPECT_EQ(g_events[0].code, 512u);
  EXPECT_EQ(g_events[0].a, 150);
  EXPECT_EQ(g_events[0].b, 200);
  EXPECT_EQ(g_events[1].code, 256u);
}

// The press and the release of a tap, each written by a writer of its own, both
// between two polled passes: the pass after them sees the tap once, and the one
// after that nothing more.
TEST_F(TouchTest, ATapWrittenWhollyBetweenTwoPolledPassesIsSeenOnce) {
  Start();
  ::close(writer_);
  writer_ = -1;
  Poll();
  TimerISR();
  ASSERT_TRUE(g_events.empty());
  SendAlone({{0, 0, 3, 0, 150}, {0, 0, 3, 1, 200}, {0, 0, 3, 24, 1000}, {0, 0, 0, 0, 0}});
  SendAlone({{0, 0, 3, 0, 150}, {0, 0, 3, 1, 200}, {0, 0, 3, 24, 0}, {0, 0, 0, 0, 0}});
  Poll();
  TimerISR();
  ASSERT_EQ(g_events.size(), 2u);
  EXPECT_EQ(g_events[0].code, 512u);
  EXPECT_EQ(g_events[0].a, 150);
  EXPECT_EQ(g_events[0].b, 200);
  EXPECT_EQ(g_events[1].code, 256u);
  Tick();
  Poll();
  TimerISR();
  EXPECT_EQ(g_events.size(), 2u);
}

// Opening the touch device again (the screen layer starting anew) keeps a tap
// whose writer has already gone: its bytes wait in the device as in a touch
// controller's queue.
TEST_F(TouchTest, OpeningTheDeviceAgainKeepsATapAlreadyWritten) {
  Start();
  ::close(writer_);
  writer_ = -1;
  SendAlone({{0, 0, 3, 0, 150}, {0, 0, 3, 1, 200}, {0, 0, 3, 24, 1000}, {0, 0, 3, 24, 0}});
  ASSERT_EQ(TCH_Open(Collect), 1);
  TimerISR();
  ASSERT_EQ(g_events.size(), 2u);
  EXPECT_EQ(g_events[0].code, 512u);
  EXPECT_EQ(g_events[1].code, 256u);
}

TEST_F(TouchTest, TwoCallsWithinAMillisecondKeepTheCounterButStillReadTheDevice) {
  Start();
  const u32 before = tchTic;
  FakeClock::Advance(5);
  Send({{0, 0, 3, 0, 100}, {0, 0, 3, 1, 100}, {0, 0, 3, 24, 100}});
  TimerISR();
  EXPECT_EQ(tchTic, before);
  EXPECT_FALSE(g_events.empty());
}

TEST_F(TouchTest, TouchSensitivitySetsTheReleaseDelta) {
  struct Case {
    i32 value;
    u16 delta;
  };
  for (const Case& c : {Case{0, 25}, Case{2, 50}, Case{9, 125}}) {
    TCH_Ctrl(16, c.value);
    EXPECT_EQ(TCH_ReleaseDelta(), c.delta) << c.value;
  }
}

TEST_F(TouchTest, AFunctionKeyFromTheBoardReachesTheCallbackWhenStable) {
  Start();
  Keys(1);  // F1
  Tick(3);
  EXPECT_TRUE(g_events.empty());
  Tick(1);
  ASSERT_EQ(g_events.size(), 1u);
  EXPECT_EQ(g_events[0].code, 1u);
  Keys(0);
  Tick(4);
  ASSERT_EQ(g_events.size(), 2u);
  EXPECT_EQ(g_events[1].code, 255u);
}

TEST_F(TouchTest, SystemKeyWithF3IsTheManualLoadCombination) {
  Start();
  Sys_ManualLoadKey = 0;
  Keys(32 | 16);
  Tick(4 + 125);
  ASSERT_FALSE(g_events.empty());
  EXPECT_EQ(g_events.back().code, 26u);
  EXPECT_EQ(g_events.back().a, 3);
  EXPECT_EQ(Sys_ManualLoadKey, 1);
}

TEST_F(TouchTest, ScreenSaverDarkensAfterFiveMinutesAndTheWakingKeyIsNotPassedOn) {
  Start();
  TCH_ScreenSaver(5);
  EXPECT_EQ(TCH_SaverTimer(), 30000u);  // 6000 ticks of 10 ms a minute
  Tick(29999);
  EXPECT_FALSE(TCH_ScreenDark());
  Tick(1);
  EXPECT_TRUE(TCH_ScreenDark());
  EXPECT_EQ(Device("/sys/class/backlight/mxs-bl/brightness"), "0");
  Keys(1);
  Tick(6);
  EXPECT_TRUE(g_events.empty());
  Keys(0);
  Tick(130);
  EXPECT_FALSE(TCH_ScreenDark());
  EXPECT_TRUE(g_events.empty());
}

TEST_F(TouchTest, ABeepSwitchesTheBuzzerOffAfterItsCount) {
  Start();
  TCH_BeepEnable(1);
  TCH_Beep(3);
  EXPECT_TRUE(TCH_BuzzerOn());
  Tick(2);
  EXPECT_TRUE(TCH_BuzzerOn());
  Tick(1);
  EXPECT_FALSE(TCH_BuzzerOn());
  TCH_BeepOvrd(1);
  Tick(5);
  EXPECT_TRUE(TCH_BuzzerOn());
  TCH_BeepOvrd(0);
  EXPECT_FALSE(TCH_BuzzerOn());
}

TEST_F(TouchTest, ThePowerDownRecordReachesTheSystemRegisters) {
  Start();
  u8 rec[10] = {};
  LE_Put16(rec + 8, 3456);
  std::ofstream(root.path("/proc/powerdown"), std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(rec), sizeof rec);
  Tick(11);
  EXPECT_EQ(SR_Get(198), 3456);
}

// A calibration stored by the calibration page is applied at the next open:
// the stored record, read back, carries its length and check word again.
TEST_F(TouchTest, AStoredCalibrationIsAppliedAtTheNextOpen) {
  u8 record[28] = {};
  const i32 values[6] = {10, 20, 780, 460, 4096, 4096};  // x/y offset, x/y scale, raw maxima
  for (int i = 0; i < 6; ++i) LE_Put32(record + 4 + 4 * i, static_cast<u32>(values[i]));
  ASSERT_EQ(SYS_SaveParmTbl(record), 1);
  EXPECT_EQ(SYS_ValidateParmTbl(), 1);
  const i32* table = SYS_GetParmTbl();
  for (int i = 0; i < 6; ++i) EXPECT_EQ(table[1 + i], values[i]) << i;

  Start();
  EXPECT_EQ(TCH_Ctrl(8, 0), 10);
  EXPECT_EQ(TCH_Ctrl(9, 0), 20);
  EXPECT_EQ(TCH_Ctrl(10, 0), 780);
  EXPECT_EQ(TCH_Ctrl(11, 0), 460);
  // Raw 2048/2048 of 4096 is screen (400, 240) before calibration.
  Send({{0, 0, 3, 0, 2048}, {0, 0, 3, 1, 2048}, {0, 0, 3, 24, 300}});
  TimerISR();
  ASSERT_FALSE(g_events.empty());
  EXPECT_EQ(g_events.back().code, 512u);
  EXPECT_EQ(g_events.back().a, (400 - 10) * 800 / 780);
  EXPECT_EQ(g_events.back().b, (240 - 20) * 480 / 460);
}

TEST_F(TouchTest, ADamagedCalibrationFileIsNotApplied) {
  u8 record[28] = {};
  LE_Put32(record + 4, 10);
  LE_Put32(record + 20, 4096);
  LE_Put32(record + 24, 4096);
  ASSERT_EQ(SYS_SaveParmTbl(record), 1);
  std::ofstream(root.path("/mnt/cfg/cal.dta"), std::ios::binary | std::ios::trunc).write("short", 5);
  EXPECT_EQ(SYS_ValidateParmTbl(), 0);
  Start();
  EXPECT_EQ(TCH_Ctrl(8, 0), 0);
}

// Calibration captures the panel's raw extreme past the screen: raw reporting
// without extremes reports it; once extremes are set, or in normal reporting,
// a point past the screen releases the touch.
TEST_F(TouchTest, RawReportingWithoutExtremesReportsPointsPastTheScreen) {
  Start();
  TCH_Ctrl(2, 0);
  Send({{0, 0, 3, 0, 4000}, {0, 0, 3, 1, 3900}, {0, 0, 3, 24, 300}});
  TimerISR();
  ASSERT_FALSE(g_events.empty());
  EXPECT_EQ(g_events.back().code, 512u);
  EXPECT_EQ(g_events.back().a, 4000);
  EXPECT_EQ(g_events.back().b, 3900);
  Send({{0, 0, 3, 24, 0}});
  TimerISR();
  EXPECT_EQ(g_events.back().code, 256u);

  struct Case {
    const char* what;
    void (*setup)();
  };
  const Case cases[] = {
      {"extremes set", [] {
         TCH_Ctrl(17, 4000);
         TCH_Ctrl(18, 4000);
       }},
      {"normal reporting", [] { TCH_Ctrl(0, 0); }},
  };
  for (const Case& c : cases) {
    TCH_Ctrl(2, 0);
    c.setup();
    g_events.clear();
    // x 900 of a 800-pixel screen once the extremes scale it: still past the edge.
    Send({{0, 0, 3, 0, 4500}, {0, 0, 3, 1, 100}, {0, 0, 3, 24, 300}});
    TimerISR();
    for (const Ev& e : g_events) EXPECT_NE(e.code, 512u) << c.what;
    Send({{0, 0, 3, 24, 0}});
    TimerISR();
  }
}
