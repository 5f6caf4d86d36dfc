// Timers and counters driven by an injected tick (no sleeps).
#include <ctime>
#include <fstream>
#include <iterator>

#include "platform/fpga.h"
#include "tests/ladder/ladder_fixture.h"

namespace {

timespec g_now{100, 0};
void Clock(timespec* t) { *t = g_now; }

class Timers : public LadderTest {
 protected:
  void SetUp() override {
    LadderTest::SetUp();
    g_now = {100, 0};
    FPGA_SetClockSource(Clock);
    FPGA_ResetTickBase();
  }
  void TearDown() override { FPGA_SetClockSource(nullptr); }
  // Moves the tick on by `ticks` (100 us each).
  static void Advance(u64 ticks) {
    const u64 ns = static_cast<u64>(g_now.tv_nsec) + ticks * 100000ull;
    g_now.tv_sec += static_cast<time_t>(ns / 1000000000ull);
    g_now.tv_nsec = static_cast<long>(ns % 1000000000ull);
  }
};

struct Step {
  u32 ticks;  // tick advance before the scan
  bool power, reset;
  i64 acc;    // expected accumulated value (or count)
  bool out;   // expected output (%Q1 and the status word's bit 15)
};

struct Case {
  const char* block;  // the instruction: %I2 is its rung, %I3 its reset, %R10 its record
  bool wide;          // 32-bit record (status in word 2)
  std::vector<Step> steps;
};

}  // namespace

TEST_F(Timers, EachKindBaseWidthAndPresetForm) {
  const Case cases[] = {
      // 1 ms on-delay: the first scan adds nothing; fractions carry into later scans.
      {"TONMS %R10, 5", false,
       {{0, true, false, 0, false}, {23, true, false, 2, false}, {9, true, false, 3, false},
        {100, true, false, 5, true}, {5, false, false, 0, false}}},
      // 1 s accumulating timer: 9,999 ticks are not a unit yet; the value is kept while off.
      {"RTOS %I3, %R10, 2", false,
       {{0, true, false, 0, false}, {9999, true, false, 0, false}, {1, true, false, 1, false},
        {5000, false, false, 1, false}, {0, true, false, 1, false}, {10000, true, false, 2, true},
        {0, true, true, 0, false}}},
      // A scan over 16,383 ticks loses whole multiples of 16,384 ticks.
      {"TONDS %R10, 100", false, {{0, true, false, 0, false}, {16384 + 2500, true, false, 2, false},
                                  {500, true, false, 3, false}}},
      // Off-delay: preloaded on the first scan so it starts expired; on shows 0 and output on.
      {"TOFCS %R10, 50", false,
       {{0, false, false, 50, false}, {10, true, false, 0, true}, {300, false, false, 3, true},
        {5000, false, false, 50, false}}},
      {"TOFS %R10, 1", false, {{0, true, false, 0, true}, {10000, false, false, 1, false}}},
      {"TONS %R10, 1", false, {{0, true, false, 0, false}, {10000, true, false, 1, true}}},
      {"TONCS %R10, 3", false, {{0, true, false, 0, false}, {299, true, false, 2, false}, {1, true, false, 3, true}}},
      {"TOFDS %R10, 2", false, {{0, true, false, 0, true}, {1999, false, false, 1, true}, {1, false, false, 2, false}}},
      {"RTOCS %I3, %R10, 2", false, {{0, true, false, 0, false}, {200, true, false, 2, true}}},
      {"RTODS %I3, %R10, 2", false, {{0, true, false, 0, false}, {1000, true, false, 1, false}}},
      {"RTOMS %I3, %R10, 60000", false, {{0, true, false, 0, false}, {16000, true, false, 1600, false}}},
      {"TOFMS %R10, 7", false, {{0, false, false, 7, false}, {0, true, false, 0, true}, {70, false, false, 7, false}}},
      // 32 bits: no off-delay preload; values past 65535.
      {"TOFSD %R10, 3", true,
       {{0, false, false, 0, true}, {10000, false, false, 1, true}, {10000, false, false, 2, true},
        {10000, false, false, 3, false}}},
      {"TONMSD %R10, 100000", true,
       {{0, true, false, 0, false}, {16000, true, false, 1600, false}, {16000, true, false, 3200, false}}},
      {"RTOSD %I3, %R10, 1", true, {{0, true, false, 0, false}, {10000, true, false, 1, true}, {0, true, true, 0, false}}},
      {"TONSD %R10, 2", true, {{0, true, false, 0, false}, {10000, true, false, 1, false}}},
      {"RTOMSD %I3, %R10, 5", true, {{0, true, false, 0, false}, {55, true, false, 5, true}}},
      {"TOFMSD %R10, 5", true, {{0, false, false, 0, true}, {49, false, false, 4, true}}},
      {"RTOCSD %I3, %R10, 5", true, {{0, true, false, 0, false}, {250, true, false, 2, false}}},
      {"TONCSD %R10, 5", true, {{0, true, false, 0, false}, {600, true, false, 5, true}}},
      {"TOFCSD %R10, 5", true, {{0, false, false, 0, true}, {100, false, false, 1, true}}},
      {"RTODSD %I3, %R10, 5", true, {{0, true, false, 0, false}, {3000, true, false, 3, false}}},
      {"TONDSD %R10, 5", true, {{0, true, false, 0, false}, {5000, true, false, 5, true}}},
      {"TOFDSD %R10, 5", true, {{0, false, false, 0, true}, {1000, false, false, 1, true}}},
      // Register presets: signed 16-bit or a 32-bit pair; a negative preset is done at once.
      {"TONCSR %R10, %R20", false, {{0, true, false, -1, true}}},
      {"RTOSR %I3, %R10, %R21", false,
       {{0, true, false, 0, false}, {10000, true, false, 1, false}, {10000, true, false, 2, true}}},
      {"TONMSDR %R10, %R22", true, {{0, true, false, 0, false}, {16000, true, false, 1600, false}}},
  };
  for (const auto& c : cases) {
    SetUp();
    SetWord("%R20", 0xFFFF);     // -1
    SetWord("%R21", 2);
    SetDword("%R22", 70000);
    Load(std::string("C %I2; ") + c.block + "; OUT %Q1; END");
    for (size_t k = 0; k < c.steps.size(); ++k) {
      const Step& s = c.steps[k];
      Advance(s.ticks);
      SetBit("%I2", s.power);
      SetBit("%I3", s.reset);
      ASSERT_EQ(Scan(), -1) << c.block;
      const i64 acc = c.wide ? static_cast<i32>(Dword("%R10")) : static_cast<i64>(static_cast<i16>(Word("%R10")));
      const u16 st = c.wide ? Word("%R12") : Word("%R11");
      EXPECT_EQ(acc, s.acc) << c.block << " step " << k;
      EXPECT_EQ(GetBit("%Q1"), s.out) << c.block << " step " << k;
      EXPECT_EQ((st >> 15) != 0, s.out) << c.block << " step " << k;
    }
  }
}

TEST_F(Timers, StatusWordKeepsTheReferenceTickAndTimingBit) {
  Load("C %I2; TONMS %R10, 100; OUT %Q1; END");
  SetBit("%I2", true);
  ASSERT_EQ(Scan(), -1);  // first scan: reference = the scan tick
  const u16 ref = Word("%R11") & 0x3FFF;
  EXPECT_EQ(Word("%R11") & 0xC000, 0x4000);  // timing, not done
  Advance(7);  // under one unit: the reference stays, the fraction carries
  ASSERT_EQ(Scan(), -1);
  EXPECT_EQ(Word("%R11") & 0x3FFF, ref);
  Advance(4);  // 11 ticks: one unit, one tick carried in the new reference
  ASSERT_EQ(Scan(), -1);
  EXPECT_EQ(Word("%R10"), 1);
  EXPECT_EQ(Word("%R11") & 0x3FFF, (ref + 10) & 0x3FFF);
  SetBit("%I2", false);
  ASSERT_EQ(Scan(), -1);
  EXPECT_EQ(Word("%R11") & 0xC000, 0);
}

TEST_F(Timers, CountersAtTheirLimitsAndResetInTheSameScan) {
  struct CCase {
    const char* block;
    bool wide;
    i64 start;
    std::vector<Step> steps;  // ticks unused
  } cases[] = {
      {"CTU %I3, %R10, 3", false, 0,
       {{0, true, false, 1, false}, {0, true, false, 1, false}, {0, false, false, 1, false},
        {0, true, false, 2, false}, {0, false, false, 2, false}, {0, true, false, 3, true},
        // a rising edge and the reset in one scan: the reset wins
        {0, false, false, 3, true}, {0, true, true, 0, false}}},
      {"CTU %I3, %R10, 65535", false, 32766,
       {{0, true, false, 32767, false}, {0, false, false, 32767, false}, {0, true, false, 32767, false}}},
      {"CTD %I3, %R10, 2", false, -32767,
       {{0, true, false, -32768, true}, {0, false, false, -32768, true}, {0, true, false, -32768, true},
        {0, false, true, 2, false}, {0, true, false, 1, false}}},
      {"CTD %I3, %R10, 0", false, 5, {{0, false, true, 0, true}}},
      {"CTUR %I3, %R10, %R20", false, 0, {{0, false, true, 0, true}}},  // preset -1: done while reset
      {"CTDR %I3, %R10, %R21", false, 0, {{0, false, true, 2, false}, {0, true, false, 1, false}}},
      {"CTUD %I3, %R10, 2147483647", true, 2147483646,
       {{0, true, false, 2147483647, true}, {0, false, false, 2147483647, true}, {0, true, false, 2147483647, true}}},
      {"CTDD %I3, %R10, 5", true, -2147483646,
       {{0, true, false, -2147483647, true}, {0, false, false, -2147483647, true},
        {0, true, false, -2147483647, true}, {0, true, true, 5, false}}},
      {"CTUDR %I3, %R10, %R22", true, 69999, {{0, true, false, 70000, true}}},
      {"CTDDR %I3, %R10, %R22", true, 0, {{0, false, true, 70000, false}, {0, true, true, 70000, false}}},
  };
  for (const auto& c : cases) {
    SetUp();
    SetWord("%R20", 0xFFFF);
    SetWord("%R21", 2);
    SetDword("%R22", 70000);
    if (c.wide)
      SetDword("%R10", static_cast<u32>(c.start));
    else
      SetWord("%R10", static_cast<u16>(c.start));
    Load(std::string("C %I2; ") + c.block + "; OUT %Q1; END");
    for (size_t k = 0; k < c.steps.size(); ++k) {
      const Step& s = c.steps[k];
      SetBit("%I2", s.power);
      SetBit("%I3", s.reset);
      ASSERT_EQ(Scan(), -1) << c.block;
      const i64 v = c.wide ? static_cast<i32>(Dword("%R10")) : static_cast<i64>(static_cast<i16>(Word("%R10")));
      const u16 st = c.wide ? Word("%R12") : Word("%R11");
      EXPECT_EQ(v, s.acc) << c.block << " step " << k;
      EXPECT_EQ(GetBit("%Q1"), s.out) << c.block << " step " << k;
      EXPECT_EQ((st >> 15) != 0, s.out) << c.block << " step " << k;
      EXPECT_EQ((st >> 14) & 1, s.power ? 1 : 0) << c.block << " step " << k;
    }
  }
}

TEST_F(Timers, SixteenAndThirtyTwoBitOpcodesReadTheirOwnRecords) {
  // Same operands, different routines: the 32-bit timer keeps its status in word 2.
  SetBit("%I2", true);
  ASSERT_EQ(Run("C %I2; TONS %R10, 1; C %I2; TONSD %R20, 1; END"), -1);
  EXPECT_EQ(Word("%R11") & 0x4000, 0x4000);
  EXPECT_EQ(Word("%R21"), 0);
  EXPECT_EQ(Word("%R22") & 0x4000, 0x4000);
}

// The example application blinks %Q1 from two timers and counts the blinks in %R2.
TEST_F(Timers, ExampleProgramBlinksAndCounts) {
  std::ifstream in(EXAMPLE_LAD);
  ASSERT_TRUE(in) << EXAMPLE_LAD;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Load(text);
  std::string trace;
  for (int k = 0; k < 45; ++k) {  // 4.5 s in scans of 100 ms
    ASSERT_EQ(Scan(), -1);
    trace += GetBit("%Q1") ? '1' : '0';
    Advance(1000);
  }
  // The first scan adds no time; then 0.5 s off and 0.5 s on, a period of 1 s.
  EXPECT_EQ(trace.substr(0, 22), "0000011111000001111100");
  EXPECT_EQ(Word("%R2"), 4);
  EXPECT_EQ(Word("%R1"), 45);
}
