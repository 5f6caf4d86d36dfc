// The playback's calendar: day and hour differences (the real calendar's leap
// days and month lengths), seconds since 1970 against python3, file-name codes.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "hmi/trend_dates.h"

namespace {

// Checks the calendar functions row by row against fixed tables and, for the seconds since 1970,
// against Python's calendar.timegm. Dates and times go in as plain values; results come back as a
// return value, through an out-parameter or by rewriting the caller's text. The tests share no
// state, so they can run in any order.
TEST(TrendDates, DateDiffTable) {
  struct Case {
    TrendDate a;
    TrendTime at;
    TrendDate b;
    TrendTime bt;
    i32 days;
  } const cases[] = {
      {{2026, 3, 14}, {9, 0, 0}, {2026, 3, 14}, {10, 0, 0}, 0},
      {{2026, 3, 14}, {9, 0, 0}, {2026, 3, 15}, {9, 0, 0}, 1},
      {{2026, 3, 14}, {9, 0, 0}, {2026, 3, 15}, {8, 0, 0}, 0},   // a day not yet full
      {{2026, 3, 14}, {9, 0, 0}, {2026, 3, 13}, {9, 0, 0}, -1},  // end before start
      {{2026, 13, 1}, {0, 0, 0}, {2026, 12, 1}, {0, 0, 0}, -1},  // no month 13
      {{2025, 3, 14}, {0, 0, 0}, {2026, 3, 15}, {0, 0, 0}, 366},
      {{2025, 3, 14}, {0, 0, 0}, {2026, 3, 16}, {0, 0, 0}, 367},
      // Leap days counted where they fall: 2024-02-29 lies before March 2024.
      {{2024, 3, 1}, {0, 0, 0}, {2025, 3, 1}, {0, 0, 0}, 365},
      {{2023, 3, 1}, {0, 0, 0}, {2024, 3, 1}, {0, 0, 0}, 366},
      {{2024, 2, 28}, {0, 0, 0}, {2024, 3, 1}, {0, 0, 0}, 2},
      {{2100, 2, 28}, {0, 0, 0}, {2100, 3, 1}, {0, 0, 0}, 1},    // 2100 is no leap year
      {{1999, 12, 31}, {0, 0, 0}, {2000, 3, 1}, {0, 0, 0}, 61},
  };
  for (const Case& c : cases) {
    // Only full days count, so the time of day matters: 14 March 09:00 to 15 March 08:00 is 0. An
    // end before the start gives -1.
    EXPECT_EQ(DateDiff(c.a, c.at, c.b, c.bt), c.days)
        << c.a.year << "-" << +c.a.month << "-" << +c.a.day << " .. " << c.b.year << "-" << +c.b.month << "-" << +c.b.day;
  }
}

// The returned hours are not the full hours elapsed: 09:30:10 to 11:10:05 returns 2 while the out
// time holds the exact 1:39:55. Whole days drop out of both, so the same time two days later gives
// 0 and 0:00:00.
TEST(TrendDates, TimeDiffTable) {
  struct Case {
    TrendDate a;
    TrendTime at;
    TrendDate b;
    TrendTime bt;
    i32 hours;
    TrendTime out;
  } const cases[] = {
      {{2026, 3, 14}, {9, 30, 10}, {2026, 3, 14}, {11, 10, 5}, 2, {1, 39, 55}},
      {{2026, 3, 14}, {9, 30, 0}, {2026, 3, 14}, {9, 29, 59}, -1, {0, 0, 0}},
      {{2026, 3, 14}, {23, 30, 0}, {2026, 3, 15}, {0, 10, 0}, 1, {0, 40, 0}},
      {{2026, 3, 14}, {10, 0, 0}, {2026, 3, 16}, {10, 0, 0}, 0, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    // Starts at 9:09:09 so that a row expecting zeros, the -1 row included, fails if TimeDiff
    // leaves the out time untouched.
    TrendTime out{9, 9, 9};
    EXPECT_EQ(TimeDiff(c.a, c.at, c.b, c.bt, &out), c.hours);
    EXPECT_EQ(out.hour, c.out.hour);
    EXPECT_EQ(out.minute, c.out.minute);
    EXPECT_EQ(out.second, c.out.second);
  }
}

TEST(TrendDates, SecondsSince1970AgreeWithPython) {
  const TrendDate dates[] = {{1970, 1, 1}, {2000, 2, 29}, {2024, 12, 31}, {2026, 3, 14}, {2099, 12, 31}, {2100, 3, 1}};
  for (const TrendDate& d : dates) {
    // Must stay equal to the 13,45,7 written into the python command below.
    const TrendTime t{13, 45, 7};
    char cmd[256];
    std::snprintf(cmd, sizeof cmd,
                  "/usr/bin/python3 -c 'import calendar;print(calendar.timegm((%u,%u,%u,13,45,7)))'", d.year, d.month,
                  d.day);
    FILE* p = ::popen(cmd, "r");
    ASSERT_NE(p, nullptr);
    unsigned long want = 0;
    // popen succeeds once the shell starts, so a python that cannot run shows up here, as no
    // number read.
    ASSERT_EQ(std::fscanf(p, "%lu", &want), 1);
    ::pclose(p);
    // The last two dates lie past 2038, where a signed 32-bit count overflows; 2100-03-01 still
    // fits in 32 unsigned bits.
    const u32 s = Conversion_to_UTC_Time_func(d, t);
    EXPECT_EQ(s, want) << d.year << "-" << +d.month << "-" << +d.day;
    TrendDate back;
    TrendTime bt;
    Trend_FromUtc(s, &back, &bt);
    EXPECT_EQ(back.year, d.year);
    EXPECT_EQ(back.month, d.month);
    EXPECT_EQ(back.day, d.day);
    EXPECT_EQ(bt.hour, 13);
  }
}

TEST(TrendDates, MonthLengths) {
  EXPECT_EQ(Trend_MonthDays(2024, 2), 29u);
  EXPECT_EQ(Trend_MonthDays(2026, 2), 28u);
  EXPECT_EQ(Trend_MonthDays(2000, 2), 29u);
  EXPECT_EQ(Trend_MonthDays(2100, 2), 28u);
  EXPECT_EQ(Trend_MonthDays(2026, 4), 30u);
  // Month 0 gives 0 days.
  EXPECT_EQ(Trend_MonthDays(2026, 0), 0u);
}

TEST(TrendDates, FileNameCodes) {
  struct Case {
    const char* in;
    const char* out;
    bool replaced;
  } const cases[] = {
      {"$Y\\$M$D$h.csv", "26\\031409.csv", true},
      {"$Y\\$Y$M$D.csv", "26\\260314.csv", true},
      {"T$m$s", "T0705", true},
      {"W$W", "W12", true},  // 14 March 2026: day 73, 1 January a Thursday: (73 + 4) / 7 + 1
      {"C$2u5", "C00000", true},
      {"$5u1$x$", "$5u1$x$", false},  // other codes stay as they are
      {"plain", "plain", false},
  };
  for (const Case& c : cases) {
    char text[512];
    std::snprintf(text, sizeof text, "%s", c.in);
    // The text is rewritten in place and can grow: "$2u5" is four characters and becomes five
    // digits. The call passes no size.
    EXPECT_EQ(ConvertMetaTrend(text, {2026, 3, 14}, {9, 7, 5}), c.replaced) << c.in;
    EXPECT_STREQ(text, c.out) << c.in;
  }
  // The result stops at 511 characters.
  std::string many;
  // 127 codes of 4 characters make 508, which fits the buffer. At eight zeros each they would need
  // 1016, so the output is cut inside the 64th code, after 63 * 8 + 7 = 511 digits.
  for (int i = 0; i < 127; ++i) many += "$2u8";
  char text[512];
  std::snprintf(text, sizeof text, "%s", many.c_str());
  ASSERT_TRUE(ConvertMetaTrend(text, {2026, 3, 14}, {9, 7, 5}));
  EXPECT_EQ(std::string(text), std::string(511, '0'));
}

}  // namespace
