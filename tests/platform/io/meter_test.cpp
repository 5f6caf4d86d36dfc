// Power-line metering from the simulated chip and motor protection curves.
#include <cmath>
#include <sstream>

#include "io_fixture.h"
#include "platform/ioapi.h"

namespace {

float Float(u32 word) {
  const u32 v = LE_Get32(&plc_reg[kAI1 + 2 * word]);
  float f;
  std::memcpy(&f, &v, 4);
  return f;
}

using Meter = IoTest;

TEST_F(Meter, FloatsFromTheChipAndPowerAfterAHundredMilliseconds) {
  Fit("io_slot0=0x520F");
  Configure("slot 0 VQ7AD");
  ASSERT_EQ(IoConfig_Modules(), 0);
  ASSERT_EQ(io_slots[0].ais, 28);
  for (const char* in : {"volts0 230", "amps0 5", "hz 50", "energy0 1000", "reactive0 -500", "vpeak 80"})
    ASSERT_EQ(Tool(std::string("io 0 set ") + in), 0);
  auto scan = [] { IoGetAIs(&plc_reg[kAI1], 0, 0, 28); };
  scan();  // the line frequency of this scan corrects the amplitudes of the next
  IoClock::Advance(100);
  scan();
  IoClock::Advance(400);
  EXPECT_NEAR(Float(0), 230.0 * std::sqrt(1 + (50.0 / 4160) * (50.0 / 4160)), 0.01);
  EXPECT_NEAR(Float(6), 5.0, 0.001);
  EXPECT_NEAR(Float(12), 50.0, 0.001);
  EXPECT_EQ(Float(14), 0.0f);  // no power before 100 ms of energy
  scan();
  EXPECT_EQ(Float(14), 0.0f);
  IoClock::Advance(500);
  scan();
  // Three increments of 1000 counts in 1000 ticks.
  const double watts = 3 * 1000 * 1.87729e-08 * 3.6e10 / 1000;
  EXPECT_NEAR(Float(14), watts, 0.01);
  EXPECT_NEAR(Float(20), -watts / 2, 0.01);                          // reactive
  EXPECT_NEAR(Float(18), std::hypot(watts, watts / 2), 0.01);       // apparent
  EXPECT_NEAR(Float(16), watts / std::hypot(watts, watts / 2), 1e-4);  // power factor
  EXPECT_NEAR(Float(22), 4 * 1000 * 1.87729e-08, 1e-9);              // kWh
  EXPECT_NEAR(Float(24), 80 * std::sqrt(1 + (50.0 / 4160) * (50.0 / 4160)) * 4.1947, 0.01);
}

class Protection : public IoTest {
 protected:
  void Start(const std::string& block) {
    Fit("io_slot0=0x7F0E");
    Configure("slot 0 VQ7PM\noptions 0x8000\nref prot %R200");
    ASSERT_EQ(IoConfig_Modules(), 0);
    std::istringstream in(block);
    for (u32 w, v; in >> w >> v;) SetR(200 + w, static_cast<u16>(v));
  }
  void Scan(u64 ticks) {
    IoGetAIs(&plc_reg[kAI1], 0, 0, 5);
    IoClock::Advance(ticks);
  }
};

TEST_F(Protection, DefiniteTimeAtDelayZeroTripsOnTheSecondScan) {
  Start("0 1 1 1000 2 0");
  ASSERT_EQ(Tool("io 0 v 0 5"), 0);
  Scan(100);
  ASSERT_GT(AI(1), 1000);
  EXPECT_EQ(R(205), 0);
  Scan(100);
  EXPECT_EQ(R(205), 1);
  EXPECT_EQ(R(204), 1);  // channel 1 latched
  ASSERT_EQ(Tool("io 0 v 0 0"), 0);
  Scan(100);
  EXPECT_EQ(R(205), 0);
  EXPECT_EQ(R(204), 1);
}

TEST_F(Protection, DefiniteTimeWaitsItsDelay) {
  Start("0 1 1 1000 2 50");  // 50 ms = 500 ticks
  ASSERT_EQ(Tool("io 0 v 0 5"), 0);
  Scan(100);
  for (int i = 0; i < 4; ++i) {
    Scan(100);
    EXPECT_EQ(R(205), 0) << i;
  }
  Scan(100);
  EXPECT_EQ(R(205), 1);
}

TEST_F(Protection, InverseTimeTripsAtTheCurvesTime) {
  // Curve 1 (very inverse, A 2.855), time dial 10 tenths, pickup 1000.
  Start("6 1 7 1000 8 1 9 10 10 5");
  ASSERT_EQ(Tool("io 0 v 0 1.5"), 0);
  Scan(0);
  const double m = AI(1) / 1000.0;
  ASSERT_GT(m, 1.2);
  const double t = Curve_TripTime(1, 10, m);  // in the element's time units
  EXPECT_DOUBLE_EQ(t, 10 * (2.855 / (m * m - 1) + 0.0712));
  // 100 ticks between scans: 0.1 units a scan, from the scan after this one.
  int scans = 0;
  while (R(213) == 0 && scans < 10000) {
    Scan(100);
    ++scans;
  }
  const double elapsed = (scans - 1) * 0.1;
  EXPECT_GE(elapsed + 1e-9, t);
  EXPECT_LT(elapsed, t + 0.1);
  EXPECT_EQ(R(212), 1);
  // Below pickup the accumulator runs back and the trip is released.
  ASSERT_EQ(Tool("io 0 v 0 0"), 0);
  for (int i = 0; i < 2000 && R(213); ++i) Scan(1000);
  EXPECT_EQ(R(213), 0);
}

TEST(ProtectionCurves, TableOfCurves) {
  const struct {
    u32 curve;
    double m, want;
  } cases[] = {{0, 2, 1 * (6.407 / 3 + 0.025)},  {1, 2, 2.855 / 3 + 0.0712},       {2, 2, 0.0086 / (std::pow(2, 0.02) - 1) + 0.0185},
               {3, 2, 0.05 / (std::pow(2, 0.04) - 1)}, {4, 2, 0.14 / (std::pow(2, 0.02) - 1)}, {5, 2, 13.5},
               {6, 2, 80.0 / 3},               {9, 2, 80.0 / 3}};
  for (const auto& c : cases) EXPECT_NEAR(Curve_TripTime(c.curve, 1, c.m), c.want, 1e-9) << c.curve;
}

}  // namespace
