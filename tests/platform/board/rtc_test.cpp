/*
 * Checks the real-time clock through global state that the driver functions share. A test sets a
 * date, moves the fake clock or writes a system register, then reads back u16 records ordered
 * second, minute, hour, day, month, year, with a weekday seventh in local ones. The fixture closes
 * the clock on both sides of each test.
 */
#include "board_fixture.h"
#include "platform/rtclock.h"

class RtcTest : public BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    RTCClose();
    // These globals outlive a test, so a daylight shift or update flag left by one would leak into
    // the next.
    dstActive = 0;
    UtcUpdated = RtcUpdated = DstUpdated = 0;
  }
  void TearDown() override {
    RTCClose();
    BoardTest::TearDown();
  }
};

TEST_F(RtcTest, LocalTimeAdvancesOneSecondPerTenThousandTicksAcrossMonthEnds) {
  struct Case {
    u16 year, expMonth, expDay;
  };
  for (const Case& c : {Case{2024, 2, 29}, Case{2023, 3, 1}}) {
    const u16 set[7] = {59, 59, 23, 28, 2, c.year, 0};
    ASSERT_EQ(RtcSet(set), 1);
    // Restarts the tick reference at the present count, so the 10000 ticks below make exactly one
    // second.
    LastTickRTC = FPGA_GetFrt();
    FakeClock::Advance(10000);
    u16 now[7];
    ASSERT_EQ(RtcGet(now), 1);
    EXPECT_EQ(now[0], 0);
    EXPECT_EQ(now[2], 0);
    EXPECT_EQ(now[3], c.expDay);
    EXPECT_EQ(now[4], c.expMonth);
  }
}

TEST_F(RtcTest, SecondsSince1970) {
  UtcSeconds s{};
  const u16 epoch[6] = {0, 0, 0, 1, 1, 1970};
  ASSERT_EQ(UtcGet(epoch, &s), 1);
  EXPECT_EQ(s.seconds, 0u);
  // 11017 days after the epoch: 30 * 365 + 7 leap days + 60 for January and February; times 86400
  // gives 951868800.
  const u16 y2k[6] = {0, 0, 0, 1, 3, 2000};
  UtcGet(y2k, &s);
  EXPECT_EQ(s.seconds, 951868800u);
  EXPECT_EQ(UtcGet(nullptr, &s), 0);
  u16 back[6];
  ASSERT_EQ(UtcSet(&s, back), 1);
  EXPECT_EQ(0, std::memcmp(back, y2k, sizeof back));
  const u16 y2037[6] = {0, 0, 0, 1, 1, 2037};
  UtcGet(y2037, &s);
  EXPECT_EQ(UtcSet(&s, back), 0);
}

TEST_F(RtcTest, OffsetShiftsCarryThroughDaysMonthsAndYears) {
  u16 local[7];
  const u16 utc[6] = {0, 30, 0, 1, 1, 2023};
  SyncRtcWithUtc(local, utc, -60, 0);
  EXPECT_EQ(local[1], 30);
  EXPECT_EQ(local[2], 23);
  EXPECT_EQ(local[3], 31);
  EXPECT_EQ(local[4], 12);
  EXPECT_EQ(local[5], 2022);
  const u16 loc[7] = {0, 30, 0, 1, 3, 2023, 0};
  u16 out[6];
  // The offset is subtracted in this direction: 00:30 on 1 March less 60 minutes is 23:30 on 28
  // February.
  SyncUtcWithRtc(loc, out, 60, 0);
  EXPECT_EQ(out[2], 23);
  EXPECT_EQ(out[3], 28);
  EXPECT_EQ(out[4], 2);
}

TEST_F(RtcTest, DayOfWeek) {
  EXPECT_EQ(DayOfWeek(2024, 1, 1), 1);
  const u16 set[7] = {0, 0, 12, 1, 1, 2024, 0};
  ASSERT_EQ(RtcSet(set), 1);
  u16 now[7];
  RtcGet(now);
  // The record counts weekdays one higher than DayOfWeek, so Monday reads 2, although 0 was set.
  EXPECT_EQ(now[6], 2);
}

TEST_F(RtcTest, DaylightSavingMovesLocalTimeOnceEachWay) {
  const u16 set[7] = {0, 0, 12, 10, 6, 2024, 0};
  ASSERT_EQ(RtcSet(set), 1);
  u16 now[7];
  SR_Put(211, 1);
  RtcGet(now);
  EXPECT_EQ(now[2], 13);
  // A second read with the register unchanged must not add another hour.
  RtcGet(now);
  EXPECT_EQ(now[2], 13);
  SR_Put(211, 0);
  RtcGet(now);
  EXPECT_EQ(now[2], 12);
}

TEST_F(RtcTest, SettingTheClockThroughTheSystemRegistersReachesTheHardwareClock) {
  SR_Put(4, 0x200);
  u8 rec[12];
  const u16 v[6] = {5, 30, 12, 1, 6, 2025};
  for (int i = 0; i < 6; ++i) LE_Put16(rec + 2 * i, v[i]);
  // The length is in bits: six 16-bit words make 96.
  ASSERT_EQ(PlcReg_Set(SR_Addr(44), rec, 96), 1);
  EXPECT_EQ(Device("/dev/rtc0"), "2025-06-01 12:30:05\n");
  EXPECT_EQ(SR_Get(4) & 0x200, 0);
  EXPECT_EQ(RtcUpdated, 1);
}

TEST_F(RtcTest, InvalidRecordsAreRefused) {
  const u16 bad[][7] = {{60, 0, 0, 1, 1, 2024, 0}, {0, 0, 0, 30, 2, 2024, 0}, {0, 0, 0, 1, 13, 2024, 0},
                        {0, 0, 0, 1, 1, 2100, 0}};
  for (const auto& r : bad) EXPECT_EQ(RtcSet(r), 0);
  const u16 feb29[7] = {0, 0, 0, 29, 2, 2023, 0};
  EXPECT_EQ(RtcCheck(feb29), 0);
}

TEST_F(RtcTest, AnOldHardwareYearIsTakenAs1996) {
  std::ofstream(root.path("/dev/rtc0"), std::ios::trunc) << "1990-05-05 10:00:00\n";
  ASSERT_EQ(RTCOpen(), 1);
  EXPECT_EQ(RTCTime[5], 1996);
}
