// PID loops run from ladder programs on an injected tick, around simulated plants.
#include <array>
#include <cmath>
#include <ctime>
#include <deque>

#include "ladder/pid.h"
#include "platform/fpga.h"
#include "tests/ladder/ladder_fixture.h"

// The source compiles in one batch with others of its program: its helpers
// keep to its own namespace.
namespace logic_pid_test {

namespace {

timespec g_now{100, 0};
void Clock(timespec* t) { *t = g_now; }

// Block words.
enum { kSample, kBandHi, kBandLo, kKp, kKd, kKi, kBias, kOutHi, kOutLo, kSlew, kCtl, kOutput, kSp, kPv, kOutReg, kCycle };

// First-order plant with a dead time, stepped every 100 ms: gain 1, time constant tau_s.
struct Plant {
  double y = 0, tau_s = 2.0;
  std::deque<double> pipe;
  Plant(double tau, int dead_steps) : tau_s(tau), pipe(static_cast<size_t>(dead_steps), 0.0) {}
  i16 Step(i16 u) {
    pipe.push_back(u);
    const double in = pipe.front();
    pipe.pop_front();
    y += (in - y) * (0.1 / tau_s);
    return static_cast<i16>(std::lround(y));
  }
};

class Pid : public LadderTest {
 protected:
  void SetUp() override {
    LadderTest::SetUp();
    g_now = {100, 0};
    FPGA_SetClockSource(Clock);
    FPGA_ResetTickBase();
    for (auto& s : pid_st) s = PidState{};
    for (auto& a : pid_at) a = PidTune{};
  }
  void TearDown() override { FPGA_SetClockSource(nullptr); }
  static void Advance(u64 ticks) {
    const u64 ns = static_cast<u64>(g_now.tv_nsec) + ticks * 100000ull;
    g_now.tv_sec += static_cast<time_t>(ns / 1000000000ull);
    g_now.tv_nsec = static_cast<long>(ns % 1000000000ull);
  }
  static i16 B(int k) { return static_cast<i16>(LE_Get16(plc_reg + (Addr("%R100") - 0x400) / 8 + 2 * k)); }
  static void SetB(int k, i16 v) { LE_Put16(plc_reg + (Addr("%R100") - 0x400) / 8 + 2 * k, static_cast<u16>(v)); }
  static void Block(std::array<i16, 16> b) {
    for (int k = 0; k < 16; ++k) SetB(k, b[k]);
  }
  static i16 Out() { return static_cast<i16>(Word("%R122")); }
  // One scan 100 ms after the last; %R120 holds SP, %R121 PV, %R122 the output.
  i32 Step() {
    Advance(1000);
    return Scan();
  }
};

// P-only loop on block %R100 with limits -1000..1000; the output equals the error.
std::array<i16, 16> POnly() { return {10, 0, 0, 100, 0, 0, 0, 1000, -1000, 0, 0, 0, 0, 0, 0, 0}; }

constexpr const char* kLoop = "C %I2; PID 3, %R100, %R120, %R121, %I10, %I11, %I12, %R122; OUT %Q1; END";

}  // namespace

TEST_F(Pid, ClosesAFirstOrderPlantWithDeadTime) {
  Block({10, 0, 0, 150, 0, 800, 0, 1000, 0, 0, 0, 0, 0, 0, 0, 0});
  SetWord("%R120", 500);
  SetBit("%I2", true);
  Load(kLoop);
  Plant plant(2.0, 3);
  int settled = 0;
  for (int k = 0; k < 900; ++k) {  // 90 s
    ASSERT_EQ(Step(), -1);
    SetWord("%R121", static_cast<u16>(plant.Step(Out())));
    settled = std::abs(static_cast<i16>(Word("%R121")) - 500) <= 2 ? settled + 1 : 0;
  }
  EXPECT_GE(settled, 100) << "PV " << static_cast<i16>(Word("%R121"));
  EXPECT_EQ(static_cast<u16>(B(kCtl)) & 0x0084, 0x0004);  // ran; independent gains for 240
}

TEST_F(Pid, ErrorBandLimitsAndControlBits) {
  struct Case {
    const char* what;
    u16 ctl;
    i16 band_hi, band_lo, sp, pv;
    i16 out;  // the output register after the second computation
    bool rung;
  } cases[] = {
      {"inside the dead band", 0, 10, -10, 5, 0, 0, true},
      {"above the band", 0, 10, -10, 15, 0, 15, true},
      {"above the band, offset", 0x0800, 10, -10, 15, 0, 5, true},
      {"below the band, offset", 0x0800, 10, -10, -15, 0, -5, true},
      {"error PV - SP", 0x0100, 0, 0, 100, 40, -60, true},
      {"negated output", 0x0200, 0, 0, 100, 40, -60, true},
      {"high limit", 0, 0, 0, 3000, 0, 1000, true},
      {"low limit", 0, 0, 0, -3000, 0, -1000, true},
      {"band upper below lower", 0, -10, 10, 0, 0, 0, false},
  };
  for (const auto& c : cases) {
    SetUp();
    auto b = POnly();
    b[kCtl] = static_cast<i16>(c.ctl);
    b[kBandHi] = c.band_hi;
    b[kBandLo] = c.band_lo;
    Block(b);
    SetWord("%R120", static_cast<u16>(c.sp));
    SetWord("%R121", static_cast<u16>(c.pv));
    SetBit("%I2", true);
    Load(kLoop);
    ASSERT_EQ(Step(), -1);  // first scan: the loop starts, the rung is off
    EXPECT_FALSE(GetBit("%Q1")) << c.what;
    ASSERT_EQ(Step(), -1);
    EXPECT_EQ(Out(), c.out) << c.what;
    EXPECT_EQ(GetBit("%Q1"), c.rung) << c.what;
  }
  // Output limits the wrong way round turn the rung off.
  SetUp();
  auto b = POnly();
  b[kOutHi] = -2000;
  Block(b);
  SetBit("%I2", true);
  Load(kLoop);
  ASSERT_EQ(Step(), -1);
  ASSERT_EQ(Step(), -1);
  EXPECT_FALSE(GetBit("%Q1"));
}

TEST_F(Pid, SampleTimeSlewAndManualOutput) {
  // Sample time 0 still waits 10 ms; a 10 s slew allows 320 counts per 100 ms.
  auto b = POnly();
  b[kSample] = 0;
  b[kOutHi] = 5000;
  b[kSlew] = 10;
  Block(b);
  SetWord("%R120", 2000);
  SetBit("%I2", true);
  Load(kLoop);
  ASSERT_EQ(Scan(), -1);
  Advance(99);  // 99 ticks after the first scan: too early
  ASSERT_EQ(Scan(), -1);
  EXPECT_EQ(Out(), 0);
  Advance(901);
  ASSERT_EQ(Scan(), -1);
  EXPECT_EQ(Out(), 320);
  ASSERT_EQ(Step(), -1);
  EXPECT_EQ(Out(), 640);
  // Manual: the held output moves by one per computation with raise, then with lower.
  SetBit("%I10", true);
  SetBit("%I11", true);
  SetB(kOutput, 700);
  ASSERT_EQ(Step(), -1);
  ASSERT_EQ(Step(), -1);
  EXPECT_EQ(B(kOutput), 702);
  EXPECT_EQ(Out(), 702);
  SetBit("%I11", false);
  SetBit("%I12", true);
  ASSERT_EQ(Step(), -1);
  EXPECT_EQ(Out(), 701);
  // Bit 0 holds SP and the mode bits in the block: the operands no longer count.
  SetB(kCtl, static_cast<i16>(B(kCtl) | 1));
  SetBit("%I10", false);
  ASSERT_EQ(Step(), -1);
  EXPECT_EQ(Out(), 700);
}

TEST_F(Pid, IntegralAtALimitFrozenOrBackCalculated) {
  for (const u16 ctl : {u16{0}, u16{0x1000}}) {
    SetUp();
    Block({10, 0, 0, 100, 0, 1000, 0, 100, -100, 0, static_cast<i16>(ctl), 0, 50, 0, 0, 0});
    SetWord("%R120", 50);
    SetBit("%I2", true);
    Load(kLoop);
    ASSERT_EQ(Step(), -1);
    ASSERT_EQ(Step(), -1);  // P 50 + I: below the limit
    const u32 before = pid_st[3].int_sum;
    EXPECT_NE(before, 0u);
    SetWord("%R120", 500);  // error 500: at the high limit
    ASSERT_EQ(Step(), -1);
    EXPECT_EQ(Out(), 100);
    if (ctl)
      EXPECT_EQ(pid_st[3].int_sum, before);  // frozen
    else
      EXPECT_EQ(static_cast<i32>(pid_st[3].int_sum), (100 - 500) * 500);  // x = out - P
  }
}

TEST_F(Pid, TimeProportionedOutputTenSecondCycle) {
  // Manual output 250 in 0..1000: the rung is on for the first 2.5 s of the cycle.
  Block({10, 0, 0, 100, 0, 0, 0, 1000, 0, 0, 0x4000, 250, 0, 0, 0, 10});
  SetBit("%I2", true);
  SetBit("%I10", true);
  Load(kLoop);
  ASSERT_EQ(Step(), -1);
  EXPECT_FALSE(GetBit("%Q1"));
  std::string trace;
  for (int k = 0; k < 100; ++k) {
    ASSERT_EQ(Step(), -1);
    trace += GetBit("%Q1") ? '1' : '0';
  }
  EXPECT_EQ(trace.substr(0, 26), std::string(26, '1'));  // 0 .. 2.5 s into the cycle
  EXPECT_EQ(trace.substr(26, 74), std::string(74, '0'));
  // On/off mode (cycle 0): on while the output is in the upper half.
  SetUp();
  Block({10, 0, 0, 100, 0, 0, 0, 1000, 0, 0, 0x4000, 600, 0, 0, 0, 0});
  SetBit("%I2", true);
  SetBit("%I10", true);
  Load(kLoop);
  ASSERT_EQ(Step(), -1);
  for (int k = 0; k < 6; ++k) ASSERT_EQ(Step(), -1);
  EXPECT_TRUE(GetBit("%Q1"));
}

TEST_F(Pid, AutoTuneReachesStepSevenWithTheRuleGains) {
  Block({10, 0, 0, 100, 0, 0, 0, 1000, 0, 0, 0, 0, 0, 0, 0, 0});
  SetWord("%R120", 500);
  SetBit("%I2", true);
  SetBit("%I13", true);  // tune request
  // Tune word: PID type 0, rule 0, hysteresis shift 0.
  Load("C %I2; PIDAT 5, %R100, %R120, %R121, %I10, %I11, %I12, %I13, 0, %R122, %Q2; OUT %Q1; END");
  Plant plant(2.0, 3);
  int k = 0;
  for (; k < 3000 && !GetBit("%Q2"); ++k) {
    ASSERT_EQ(Step(), -1);
    SetWord("%R121", static_cast<u16>(plant.Step(Out())));
  }
  ASSERT_TRUE(GetBit("%Q2")) << "step " << pid_at[5].step;
  const PidTune& at = pid_at[5];
  EXPECT_EQ(at.step, 7);
  // Ku = (9040 (high - low) / 71) / a, a = 2 (max - min); Tu = 2 (t2 - t1).
  const i64 a = 2 * (static_cast<i64>(at.err_max) - at.err_min);
  const i64 tu = 2 * static_cast<i64>(at.t2 - at.t1);
  ASSERT_GT(a, 0);
  ASSERT_GT(tu, 0);
  const i64 ku = (9040 * 1000 / 71) / a;
  const i64 kp = std::min<i64>(ku * 10 / 17, 32767);
  const i64 ki = std::min<i64>(kp * (20000000 / tu) / 100, 65535);
  const i64 kd = std::min<i64>(kp * (tu / 800) / 100, 32767);
  EXPECT_EQ(B(kKp), kp);
  EXPECT_EQ(static_cast<u16>(B(kKi)), ki);
  EXPECT_EQ(B(kKd), kd);
  // The tuned loop settles once the request drops.
  SetBit("%I13", false);
  int settled = 0;
  for (int n = 0; n < 1200; ++n) {
    ASSERT_EQ(Step(), -1);
    SetWord("%R121", static_cast<u16>(plant.Step(Out())));
    settled = std::abs(static_cast<i16>(Word("%R121")) - 500) <= 3 ? settled + 1 : 0;
  }
  EXPECT_GE(settled, 100) << "PV " << static_cast<i16>(Word("%R121"));
  EXPECT_FALSE(GetBit("%Q2"));
  EXPECT_EQ(pid_at[5].step, 0);
}

TEST_F(Pid, AutoTuneWithoutAMeasuredSwingStartsAgain) {
  // A PV that jumps across the band every computation leaves no amplitude to measure.
  Block({10, 0, 0, 100, 0, 0, 0, 1000, 0, 0, 0, 0, 0, 0, 0, 0});
  SetWord("%R120", 500);
  SetBit("%I2", true);
  SetBit("%I13", true);
  Load("C %I2; PIDAT 5, %R100, %R120, %R121, %I10, %I11, %I12, %I13, 0, %R122, %Q2; OUT %Q1; END");
  bool reached6 = false, restarted = false;
  for (int k = 0; k < 40; ++k) {
    SetWord("%R121", static_cast<u16>(k % 2 ? 400 : 600));
    ASSERT_EQ(Step(), -1);
    if (pid_at[5].step == 6) reached6 = true;
    if (reached6 && pid_at[5].step == 0) restarted = true;
    EXPECT_FALSE(GetBit("%Q2"));
  }
  EXPECT_TRUE(reached6);
  EXPECT_TRUE(restarted);
}

TEST_F(Pid, UncheckedLoopNumberAndBlockPointerAreRefused) {
  // Loop 64 is beyond the state tables: rung off, nothing written.
  Block(POnly());
  SetWord("%R120", 100);
  SetWord("%R122", 0x5555);
  SetBit("%I2", true);
  ASSERT_EQ(Run("C %I2; PID 64, %R100, %R120, %R121, %I10, %I11, %I12, %R122; OUT %Q1; END"), -1);
  EXPECT_FALSE(GetBit("%Q1"));
  EXPECT_EQ(Word("%R122"), 0x5555);
  EXPECT_EQ(B(kCtl), 0);
  // A block pointer whose 16 words pass the end of the register file.
  SetDword("%R130", PLC_REG_SIZE - 30);
  ASSERT_EQ(Run("C %I2; PIDP 1, %R130, %R120, %R121, %I10, %I11, %I12, %R122; OUT %Q1; END"), -1);
  EXPECT_FALSE(GetBit("%Q1"));
  EXPECT_EQ(Word("%R122"), 0x5555);
  // Through a good pointer the block is used where it points.
  SetDword("%R130", (Addr("%R100") - 0x400) / 8);
  Load("C %I2; PIDP 1, %R130, %R120, %R121, %I10, %I11, %I12, %R122; OUT %Q1; END");
  ASSERT_EQ(Step(), -1);
  ASSERT_EQ(Step(), -1);
  EXPECT_EQ(Out(), 100);
  EXPECT_TRUE(GetBit("%Q1"));
}

}  // namespace logic_pid_test
