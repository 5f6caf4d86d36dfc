/*
 * Checks the polled timers and the callback-driven capture timers against a fake clock whose tick
 * is 100 microseconds. Time moves only through FakeClock::Advance, and capture callbacks fire when
 * a test then calls RctISR. Each test starts from freshly initialized timers.
 */
#include <unistd.h>

#include "board_fixture.h"
#include "platform/timers.h"

class TimersTest : public BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    Timer_Init(&fpga_port, 100);
    RCT_Init();
  }
};

TEST_F(TimersTest, AllocateFindsTheFirstFreeRun) {
  ASSERT_EQ(Timer_Allocate(1), 0);
  ASSERT_EQ(Timer_Allocate(1), 1);
  ASSERT_EQ(Timer_Allocate(1), 2);
  Timer_Release(1);
  // Slot 1 is free but slot 2 is taken, so a run of two first fits at 3 and 4.
  EXPECT_EQ(Timer_Allocate(2), 3);
  EXPECT_EQ(Timer_Status(3), 2u);
  EXPECT_EQ(Timer_Status(4), 2u);
  EXPECT_EQ(Timer_Status(1), 1u);
  EXPECT_EQ(Timer_Allocate(0), TIMER_NONE);
  EXPECT_EQ(Timer_Allocate(9), TIMER_NONE);
  // Index 8 reports 0, unlike a free timer, which reports 1.
  EXPECT_EQ(Timer_Status(8), 0u);
}

TEST_F(TimersTest, FiftyMillisecondsIsFiveHundredTicksAndExpiryIsReportedOnce) {
  const u8 t = Timer_Allocate(1);
  EXPECT_EQ(Timer_Start(t, 0), 0u);  // never started: no period
  EXPECT_EQ(Timer_Status(t), 2u);
  FPGA_GetFrt();
  EXPECT_EQ(Timer_Start(t, 50), 500u);
  FakeClock::Advance(499);
  EXPECT_EQ(Timer_Status(t), 3u);
  FakeClock::Advance(1);
  // Reading the expired status 4 consumes it: the next read gives 2, allocated but not running.
  EXPECT_EQ(Timer_Status(t), 4u);
  EXPECT_EQ(Timer_Status(t), 2u);
}

namespace {
// Shared by the tests, so those that check it reset it first.
int g_fired = 0;
void Count(int, u32, u32) { ++g_fired; }
}  // namespace

TEST_F(TimersTest, OneShotOf266TicksFiresOnTheThirdServiceEvery100Ticks) {
  g_fired = 0;
  const u8 h = RCT_Allocate(Count);
  ASSERT_NE(h, 0);
  RCT_Set(h, 26600, 3);  // microseconds: 266 ticks
  RCT_Start(h);
  for (int service = 1; service <= 3; ++service) {
    // After 100 and 200 ticks, 166 and 66 remain; the third service passes 266 and fires.
    FakeClock::Advance(100);
    RctISR(0);
    EXPECT_EQ(g_fired, service == 3 ? 1 : 0) << service;
  }
  EXPECT_EQ(RCT_State(h), 1);
}

TEST_F(TimersTest, ASixthCaptureTimerIsRefused) {
  for (int i = 0; i < 5; ++i) EXPECT_NE(RCT_Allocate(Count), 0);
  EXPECT_EQ(RCT_Allocate(Count), 0);
}

TEST_F(TimersTest, CaptureTimersCountOnTheMonotonicTickOnly) {
  g_fired = 0;
  const u8 h = RCT_Allocate(Count);
  RCT_Set(h, 1000, 3);  // 10 ticks
  RCT_Start(h);
  ::usleep(5000);  // wall time passes, the tick does not
  RctISR(0);
  EXPECT_EQ(g_fired, 0);
  FakeClock::Advance(11);
  RctISR(0);
  EXPECT_EQ(g_fired, 1);
}

TEST_F(TimersTest, StartingASecondTimerDoesNotTakeTheElapsedTimeTwice) {
  const u8 a = RCT_Allocate(Count), b = RCT_Allocate(Count);
  RCT_Set(a, 100000, 3);  // 1000 ticks
  RCT_Set(b, 50000, 3);
  RCT_Start(a);
  FakeClock::Advance(300);
  // By now a has used 300 of its 1000 ticks. Charging them again at the next service would leave
  // 300 instead of 600.
  RCT_Start(b);
  EXPECT_EQ(RCT_Remaining(a), 700u);
  FakeClock::Advance(100);
  RctISR(0);
  EXPECT_EQ(RCT_Remaining(a), 600u);
  EXPECT_EQ(RCT_Remaining(b), 400u);
}

TEST_F(TimersTest, SerialSilenceTableByBaudIndex) {
  const u8 h = RCT_Allocate(Count);
  // With a last argument of 1 the value is a baud index, not a time: 0 gives 1500 ticks and 5
  // gives 266.
  RCT_Set(h, 0, 1);
  RCT_Start(h);
  EXPECT_EQ(RCT_Remaining(h), 1500u);
  RCT_Set(h, 5, 1);
  RCT_Start(h);
  EXPECT_EQ(RCT_Remaining(h), 266u);
  // Here the value is microseconds, and 58333 / 100 is cut to 583 ticks.
  RCT_Set(h, 58333, 2);
  RCT_Start(h);
  EXPECT_EQ(RCT_Remaining(h), 583u);
}
