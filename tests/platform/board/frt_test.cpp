/*
 * Checks the free-running tick, a 32-bit count of 100-us units derived from the clock, from its
 * base through its wrap.
 */
#include "board_fixture.h"

using FrtTest = BoardTest;

TEST_F(FrtTest, OneSecondIsTenThousandTicksAndTheFirstCallIsBelowOneSecond) {
  FakeClock::now = {5000, 123400000};
  FPGA_ResetTickBase();
  const u32 first = FPGA_GetFrt();
  EXPECT_EQ(first, 1234u);
  FakeClock::now.tv_nsec += 50000;  // within the same 100 us
  EXPECT_EQ(FPGA_GetFrt(), first);
  FakeClock::now.tv_sec += 1;
  EXPECT_EQ(FPGA_GetFrt() - first, 10000u);
  EXPECT_EQ(fpga_port, first + 10000);
}

TEST_F(FrtTest, WrapsAfter429496Point7296SecondsAndIntervalsAcrossTheWrapStayRight) {
  FakeClock::now = {100, 0};
  FPGA_ResetTickBase();
  EXPECT_EQ(FPGA_GetFrt(), 0u);
  FakeClock::now = {100 + 429496, 729600000};
  EXPECT_EQ(FPGA_GetFrt(), 0u);  // 2^32 units exactly
  FakeClock::now = {100 + 429496, 0};
  const u32 before = FPGA_GetFrt();
  EXPECT_EQ(before, 4294960000u);
  // 4294970000 units less 2^32 leaves 2704, yet the unsigned difference from 4294960000 is still
  // 10000, one second.
  FakeClock::now = {100 + 429497, 0};
  const u32 after = FPGA_GetFrt();
  EXPECT_LT(after, before);
  EXPECT_EQ(after - before, 10000u);
}
