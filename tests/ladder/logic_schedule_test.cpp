// Schedule instructions against clock values in %SR44..%SR50.
#include "tests/ladder/ladder_fixture.h"

namespace {

class Schedules : public LadderTest {
 protected:
  // Clock: second, minute, hour, day, month, year, day of week (1 = Sunday).
  static void SetClock(u16 h, u16 m, u16 day = 15, u16 month = 6, u16 year = 2026, u16 dow = 2) {
    const u16 rec[7] = {30, m, h, day, month, year, dow};
    for (u32 k = 0; k < 7; ++k) SR_Put(44 + k, rec[k]);
  }
  // Runs one instruction on a rung from %I2 and returns the rung's result.
  bool Check(const std::string& block, bool rung = true) {
    SetBit("%I2", rung);
    EXPECT_EQ(Run("C %I2; " + block + "; OUT %Q1; END"), -1) << block;
    return GetBit("%Q1");
  }
};

}  // namespace

TEST_F(Schedules, TimeOfDayWindows) {
  struct Case {
    const char* block;
    u16 h, m;
    bool on;
  } cases[] = {
      {"SCHTOD 8, 0, 8, 0", 8, 0, false},  // start = end: never
      {"SCHTOD 8, 0, 17, 30", 8, 0, true},
      {"SCHTOD 8, 0, 17, 30", 17, 29, true},
      {"SCHTOD 8, 0, 17, 30", 17, 30, false},
      {"SCHTOD 8, 0, 17, 30", 7, 59, false},
      {"SCHTOD 22, 0, 6, 0", 23, 59, true},  // across midnight
      {"SCHTOD 22, 0, 6, 0", 5, 59, true},
      {"SCHTOD 22, 0, 6, 0", 6, 0, false},
      {"SCHTOD 22, 0, 6, 0", 21, 59, false},
      {"SCHTOD 24, 0, 6, 0", 23, 0, false},  // hour above 23
      {"SCHTOD 1, 60, 6, 0", 3, 0, false},   // minute above 59
      {"SCHTOD %R1, %R2, 12, 0", 11, 0, true},  // registers: 10:30
      {"SCHTOD %R1, %R2, 12, 0", 10, 29, false},
  };
  for (const auto& c : cases) {
    SetWord("%R1", 10);
    SetWord("%R2", 30);
    SetClock(c.h, c.m);
    EXPECT_EQ(Check(c.block), c.on) << c.block << " at " << c.h << ":" << c.m;
  }
  SetClock(9, 0);
  EXPECT_FALSE(Check("SCHTOD 8, 0, 17, 30", false));  // the rung is off
  // The full operand form reads the same words as 32-bit values.
  SetClock(9, 0);
  SetBit("%I2", true);
  ASSERT_EQ(Run(".full\nC %I2; SCHTOD 8, 0, %R1, 0; OUT %Q1; END"), -1);
  EXPECT_TRUE(GetBit("%Q1"));
}

TEST_F(Schedules, DayMonthAndYearFilters) {
  struct Case {
    const char* block;
    u16 day, month, year, dow;
    bool on;
  } cases[] = {
      {"SCHDOW 127", 1, 1, 2026, 1, true},
      {"SCHDOW 127", 1, 1, 2026, 7, true},
      {"SCHDOW 128", 1, 1, 2026, 1, false},
      {"SCHDOW 0x41", 1, 1, 2026, 7, true},  // Sunday and Saturday
      {"SCHDOW 0x41", 1, 1, 2026, 2, false},
      {"SCHDOWR %R1", 1, 1, 2026, 3, true},  // %R1 = 4: Tuesday
      {"SCHDOM 0x40000001", 31, 1, 2026, 1, true},
      {"SCHDOM 0x40000001", 1, 1, 2026, 1, true},
      {"SCHDOM 0x40000001", 2, 1, 2026, 1, false},
      {"SCHDOM 0xC0000001", 1, 1, 2026, 1, false},  // bit 31: never
      {"SCHDOMR %R2", 16, 1, 2026, 1, true},        // %R2..3 = 0x8000
      {"SCHMOY 0x800", 1, 12, 2026, 1, true},
      {"SCHMOY 0x800", 1, 11, 2026, 1, false},
      {"SCHMOY 4096", 1, 12, 2026, 1, false},
      {"SCHMOYR %R1", 1, 3, 2026, 1, true},
      {"SCHYEAR 2000, 2100", 1, 1, 2000, 1, true},
      {"SCHYEAR 2000, 2100", 1, 1, 2100, 1, true},
      {"SCHYEAR 1999, 2100", 1, 1, 2026, 1, false},
      {"SCHYEAR 2000, 2101", 1, 1, 2026, 1, false},
      {"SCHYEAR 2027, 2030", 1, 1, 2026, 1, false},
      {"SCHYEARR %R4", 1, 1, 2026, 1, true},  // %R4 = 2026, %R5 = 2026
  };
  for (const auto& c : cases) {
    SetWord("%R1", 4);
    SetDword("%R2", 0x8000);
    SetWord("%R4", 2026);
    SetWord("%R5", 2026);
    SetClock(12, 0, c.day, c.month, c.year, c.dow);
    EXPECT_EQ(Check(c.block), c.on) << c.block;
    EXPECT_FALSE(Check(c.block, false)) << c.block;  // operands stepped over, rung stays off
  }
  // Filters chain on one rung.
  SetClock(12, 0, 15, 6, 2026, 2);
  EXPECT_TRUE(Check("SCHDOW 2; SCHMOY 32; SCHYEAR 2026, 2026; SCHTOD 11, 0, 13, 0"));
  EXPECT_FALSE(Check("SCHDOW 2; SCHMOY 16; SCHYEAR 2026, 2026"));
}
