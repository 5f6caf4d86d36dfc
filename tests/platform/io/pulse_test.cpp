// High-speed counters, PWM and stepper outputs through the FPGA registers.
#include "io_fixture.h"
#include "platform/ioapi.h"

namespace {

using Pulses = IoTest;

TEST(PulseMath, PwmPeriodAndOnTime) {
  const struct {
    u32 freq, duty, on, period;
  } cases[] = {{1000, 8000, 2500, 10000}, {1000, 32000, 10000, 10000}, {0, 8000, 0, 0}, {3, 16000, 1666666, 3333333}};
  for (const auto& c : cases) {
    u32 on = 1, period = 1;
    Pwm_Compute(c.freq, c.duty, &on, &period);
    EXPECT_EQ(on, c.on) << c.freq << " " << c.duty;
    EXPECT_EQ(period, c.period) << c.freq << " " << c.duty;
  }
}

TEST(PulseMath, StepperRampPrescaleStepsAndFractions) {
  const struct {
    u32 start, run, accel;
    u32 pre;
    u16 frac;
  } cases[] = {
      {1000, 2000, 100, 49, 0xFFFF},     // d = 5000 a multiple of A
      {1000, 2000, 300, 15, 0x8018},     // d / (d mod A) - 1 = 24, flagged
      {1000, 2000, 7000, 0, 2},          // d < A: A / (A mod d) - 1
      {1000, 2000, 10000, 1, 0x7FFF},    // A a multiple of d
      {1000, 2000, 0, 0, 0},
      {2000, 1000, 100, 0, 0},           // start at or above run: flat
      {0, 1000, 100, 0, 0},
  };
  for (const auto& c : cases) {
    const StepProfile p = Stepper_Compute(c.start, c.run, c.accel, c.accel);
    EXPECT_EQ(p.accelPre, c.pre) << c.start << " " << c.run << " " << c.accel;
    EXPECT_EQ(p.accelFrac, c.frac) << c.start << " " << c.run << " " << c.accel;
    EXPECT_EQ(p.decelFrac, p.accelFrac);
  }
  EXPECT_EQ(Stepper_Compute(2000, 1000, 5, 5).prescaleStart, 0u);
}

class PulseModule : public IoTest {
 protected:
  void Start(const std::string& extra) {
    Fit("io_slot0=0xA20F");
    Configure("slot 0 VQ250\nref status %R100\nref presets %R101\nref values %R102\nref match %R120\n"
              "ref pulse %R140\nref outstatus %R160\n" + extra);
    ASSERT_EQ(IoConfig_Modules(), 0);
    IoCommand(14, 0);
  }
  void Scan() {
    IoGetIs(&plc_reg[kI1], 0, 0, 32);
    IoGetAIs(&plc_reg[kAI1], 0, 0, 12);
    IoPutQs(&plc_reg[kQ1], 0, 0, 24);
    IoPutAQs(&plc_reg[kAQ1], 0, 0, 14);
    IoClock::Advance(100);
  }
};

TEST_F(PulseModule, PwmRegistersAreWrittenOnlyWhenTheyChangeAndAgainAfterAStop) {
  Start("options 0x0010");
  EXPECT_EQ(SimIoFpga_Reg(0x41), 0x11u);
  SetR32(140, 8000);
  SetR32(142, 1000);
  Scan();
  EXPECT_EQ(SimIoFpga_Reg(0x48), 9999u);
  EXPECT_EQ(SimIoFpga_Reg(0x44), 2499u);
  const u32 writes = SimIoFpga_Writes();
  Scan();
  Scan();
  EXPECT_EQ(SimIoFpga_Writes(), writes);  // unchanged values: nothing on the bus
  SetR32(140, 16000);
  Scan();
  EXPECT_EQ(SimIoFpga_Writes(), writes + 1);
  EXPECT_EQ(SimIoFpga_Reg(0x44), 4999u);
  IoStop();
  const u32 afterStop = SimIoFpga_Writes();
  Scan();
  EXPECT_GE(SimIoFpga_Writes(), afterStop + 2);  // the next run writes them all
  EXPECT_EQ(SimIoFpga_Reg(0x48), 9999u);
  EXPECT_EQ(SimIoFpga_Reg(0x44), 4999u);
}

TEST_F(PulseModule, StopValuesReplaceTheRegistersWhileStopped) {
  // Selection mask: duty and frequency of output 1 from the stop values.
  Start("options 0x0010\nu8 36 0x05\npulsestop 0 16000\npulsestop 1 2000");
  SetR32(140, 8000);
  SetR32(142, 1000);
  Scan();
  IoStop();
  EXPECT_EQ(SimIoFpga_Reg(0x48), 4999u);  // 2 kHz
  EXPECT_EQ(SimIoFpga_Reg(0x44), 2499u);  // half duty
}

TEST_F(PulseModule, CountersAreEnabledOnTheFirstAnalogScanAndTheirPulsesReachTheBlock) {
  Start("options 0x0003\ncounter 0 0x21 7\ncounter 1 0x22 9");
  EXPECT_EQ(SimIoFpga_Reg(0xC2), 0xFFu);  // configure: first parameter OR 0xFF
  EXPECT_EQ(SimIoFpga_Reg(0xC6), 7u);
  EXPECT_EQ(SimIoFpga_Reg(3), 0u);
  ASSERT_EQ(Tool("io 0 pulses 1 1234"), 0);
  ASSERT_EQ(Tool("io 0 pulses 2 99"), 0);
  Scan();
  EXPECT_EQ(SimIoFpga_Reg(3), 1u);
  EXPECT_EQ(SimIoFpga_Reg(0xC2), 0x21u);  // the mode byte on the run
  EXPECT_EQ(LE_Get32(&plc_reg[kR1 + 2 * 101]), 1234u);  // counter 1's value at %R102
  EXPECT_EQ(LE_Get32(&plc_reg[kR1 + 2 * 105]), 99u);    // counter 2's value at %R106
  // Preset and match values go out once.
  SetR32(120, 500);
  SetR32(122, 600);
  Scan();
  EXPECT_EQ(SimIoFpga_Reg(0xCC), 500u);
  EXPECT_EQ(SimIoFpga_Reg(0xD0), 600u);
  const u32 writes = SimIoFpga_Writes();
  Scan();
  // Only the per-scan presets of the two counters (0xC0, 0xE0) are written again.
  EXPECT_EQ(SimIoFpga_Writes(), writes + 2);
  IoStop();
  EXPECT_EQ(SimIoFpga_Reg(3), 0u);
  EXPECT_EQ(SimIoFpga_Reg(0xC2), 0u);
}

TEST_F(PulseModule, StepperOutputGetsItsProfileRegisters) {
  Start("options 0x0040");
  EXPECT_EQ(SimIoFpga_Reg(0x41), 0x12u);
  SetR32(140, 1000);   // start frequency
  SetR32(142, 2000);   // run frequency
  SetR32(144, 300);    // acceleration steps
  SetR32(146, 5000);   // run steps
  SetR32(148, 100);    // deceleration steps
  Scan();
  EXPECT_EQ(SimIoFpga_Reg(0x44), 9999u);
  EXPECT_EQ(SimIoFpga_Reg(0x48), 4999u);
  EXPECT_EQ(SimIoFpga_Reg(0x4C), 300u);
  EXPECT_EQ(SimIoFpga_Reg(0x50), 5000u);
  EXPECT_EQ(SimIoFpga_Reg(0x58), 0x8018u);
  EXPECT_EQ(SimIoFpga_Reg(0x5A), 0xFFFFu);
  EXPECT_EQ(SimIoFpga_Reg(0x5C), 15u);
  EXPECT_EQ(SimIoFpga_Reg(0x60), 49u);
}

}  // namespace
