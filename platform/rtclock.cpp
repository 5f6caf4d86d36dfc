/*
 * Keeps a local and a UTC clock running by adding one second whenever 10000 ticks of the
 * free-running counter have passed. The local record is seeded from the clock device and lives in
 * RTCTime; the UTC record lives in system registers. Each clock has its own tick mark for the
 * start of its current second, and the sync functions copy that mark along with the shifted time
 * so that both turn over together. Daylight saving changes go through the same conversion and set
 * path as any other change of the local clock.
 */
#include "platform/rtclock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "core/plc_regs.h"
#include "core/storedfile.h"
#include "platform/devctl.h"
#include "platform/fpga.h"
#include "platform/rootpath.h"

int RTCfile = -1;
u16 RTCTime[7] = {0, 0, 0, 1, 1, 1996, 2};
u32 LastTickRTC = 0;
u32 LastTickUTC = 0;
u32 utcTicksDiff = 0;
u8 dstActive = 0;
u8 UtcUpdated = 0, RtcUpdated = 0, DstUpdated = 0;
u8 NTP_UserModifiedTime = 0;
u8 TimeZoneSign = 1;

namespace {

constexpr u16 kDays[2][12] = {{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
                              {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31}};
constexpr u16 kDowOffset[12] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};

enum { SEC, MIN, HOUR, DAY, MON, YEAR, DOW };

// The two rules differ at centuries such as 1900, which has a 29 February only under the plain
// four-year rule.
u16 MonthDays(u32 year, u32 month, bool gregorian) {
  const bool leap = gregorian ? CheckLeap(year) : (year % 4 == 0);
  return kDays[leap ? 1 : 0][(month - 1) % 12];
}

// One second forward with carries.
void AddSecond(u16* r, bool gregorian) {
  if (++r[SEC] < 60) return;
  r[SEC] = 0;
  if (++r[MIN] < 60) return;
  r[MIN] = 0;
  if (++r[HOUR] < 24) return;
  r[HOUR] = 0;
  // A month outside 1..12 skips the day count and goes straight to the month carry, so midnight
  // turns month 0 into 1 January.
  if (r[MON] >= 1 && r[MON] <= 12 && ++r[DAY] <= MonthDays(r[YEAR], r[MON], gregorian)) return;
  r[DAY] = 1;
  if (++r[MON] <= 12) return;
  r[MON] = 1;
  ++r[YEAR];
}

// Shifts a record by a number of minutes with carries through the calendar.
void ShiftMinutes(u16* r, i32 offset) {
  i32 minutes = r[MIN] + offset;
  i32 hours = r[HOUR];
  // Negative minutes must round down, not towards zero: minute 10 shifted by -60 gives -50, which
  // takes (59 + 50) / 60 = 1 hour off and leaves minute 10.
  hours += minutes >= 0 ? minutes / 60 : -((59 - minutes) / 60);
  minutes = ((minutes % 60) + 60) % 60;
  i32 days = 0;
  if (hours >= 24) {
    days = hours / 24;
    hours %= 24;
  } else if (hours < 0) {
    days = -((23 - hours) / 24);
    hours = ((hours % 24) + 24) % 24;
  }
  r[MIN] = static_cast<u16>(minutes);
  r[HOUR] = static_cast<u16>(hours);
  i32 day = r[DAY], month = r[MON], year = r[YEAR];
  for (; days > 0; --days) {
    if (++day > MonthDays(static_cast<u32>(year), static_cast<u32>(month), true)) {
      day = 1;
      if (++month > 12) {
        month = 1;
        ++year;
      }
    }
  }
  for (; days < 0; ++days) {
    if (--day < 1) {
      if (--month < 1) {
        month = 12;
        --year;
      }
      // The month has already stepped back, so this is the last day of the earlier month: 1 March
      // 2023 becomes 28 February.
      day = MonthDays(static_cast<u32>(year), static_cast<u32>(month), true);
    }
  }
  r[DAY] = static_cast<u16>(day);
  r[MON] = static_cast<u16>(month);
  r[YEAR] = static_cast<u16>(year);
}

void SetDow(u16* r) { r[DOW] = static_cast<u16>(DayOfWeek(r[YEAR], r[MON], r[DAY]) + 1); }

bool ValidFields(const u16* r, u16 monthDays, u32 maxYear) {
  return r[SEC] < 60 && r[MIN] < 60 && r[HOUR] < 24 && r[MON] >= 1 && r[MON] <= 12 && r[DAY] >= 1 &&
         r[DAY] <= monthDays && r[YEAR] >= 1 && r[YEAR] <= maxYear;
}

}  // namespace

int CheckLeap(u32 year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// January and February count with the year before, so that a leap day comes last. For 1 January
// 1996, y is 1995 and the sum is 1995 + 498 - 19 + 4 + 0 + 1 = 2479, which leaves 1, a Monday;
// SetDow stores it as 2. A month out of range yields 0, the same value as Sunday.
int DayOfWeek(u32 year, u32 month, u32 day) {
  if (month < 1 || month > 12) return 0;
  const u32 y = month < 3 ? year - 1 : year;
  return static_cast<int>((y + y / 4 - y / 100 + y / 400 + kDowOffset[month - 1] + day) % 7);
}

int RtcCheck(const u16* r) {
  if (r[MON] < 1 || r[MON] > 12) return 0;
  return ValidFields(r, MonthDays(r[YEAR], r[MON], false), 2099) ? 1 : 0;
}

int UtcCheck(const u16* r, int leap) {
  // The month has to be tested here because it indexes the table before ValidFields gets to look
  // at it.
  if (r[MON] < 1 || r[MON] > 12) return 0;
  return ValidFields(r, kDays[leap ? 1 : 0][r[MON] - 1], 2036) ? 1 : 0;
}

int RTCOpen() {
  const std::string p = Root_Path("/dev/rtc0");
#ifdef CONTROLLER_HOST
  // The simulated board keeps the clock in a small file: anything else there would hold the start.
  int fd = Stored_OpenRead(p, kStoredRecordMax);
  if (fd == 0) fd = Stored_OpenRead(p, kStoredRecordMax);
#else
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  // A second open while descriptor 0 is still held returns a higher number.
  if (fd == 0) fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
#endif
  if (fd < 0) return 0;
  RTCfile = fd;
  RtcTime t{};
  if (Dev_RtcRead(fd, &t) == 0) {
    RTCTime[SEC] = static_cast<u16>(t.sec);
    RTCTime[MIN] = static_cast<u16>(t.min);
    RTCTime[HOUR] = static_cast<u16>(t.hour);
    RTCTime[DAY] = static_cast<u16>(t.mday);
    RTCTime[MON] = static_cast<u16>(t.mon + 1);
    // The device counts years from 1900, and anything before 1996 is raised to 1996: 70 becomes
    // 1996, 124 becomes 2024.
    RTCTime[YEAR] = static_cast<u16>(t.year <= 95 ? 1996 : 1900 + t.year);
    SetDow(RTCTime);
  }
  // The second read began t.ageUs ago: the next one comes that much sooner.
  const i64 ageTicks = t.ageUs > 0 ? t.ageUs / 100 : 0;
  // Ages are turned into 100-us ticks and capped just below one second. An age of 250000 us puts
  // the mark 2500 ticks back, so the next second is due in 7500.
  LastTickRTC = FPGA_GetFrt() - static_cast<u32>(ageTicks < 10000 ? ageTicks : 9999);
  return 1;
}

void RTCClose() {
  if (RTCfile >= 0) ::close(RTCfile);
  RTCfile = -1;
}

int RTCRead(u16* rec) {
  if (RTCfile < 0 && !RTCOpen()) return 0;
  const u32 now = FPGA_GetFrt();
  // The unsigned difference stays right when the counter wraps.
  if (now - LastTickRTC >= 10000) {
    // One second per call: a late call keeps the phase and catches up.
    LastTickRTC += 10000;
    AddSecond(RTCTime, false);
  }
  // Runs before the copy so that the caller receives the time already shifted.
  DstUpdate(RTCTime);
  std::memcpy(rec, RTCTime, sizeof RTCTime);
  return 1;
}

int RtcGet(u16* rec) {
  if (!RTCRead(rec)) return 0;
  // AddSecond never touches the weekday, so it is worked out afresh for the caller's copy. An
  // invalid record is still returned with success, its weekday as it was.
  if (RtcCheck(rec)) SetDow(rec);
  return 1;
}

int RtcSet(const u16* rec) {
  if (!RtcCheck(rec)) return 0;
  if (RTCfile < 0 && !RTCOpen()) return 0;
  // The record's second runs from LastTickRTC, whether it is the running clock
  // written back or a new time (the clock keeps its phase): the hardware is told so.
  const RtcTime t{rec[SEC], rec[MIN], rec[HOUR], rec[DAY], rec[MON] - 1, rec[YEAR] - 1900,
                  static_cast<i64>(FPGA_GetFrt() - LastTickRTC) * 100};
  // The hardware is written first: if that fails, the running clock and the flags stay as they
  // were.
  if (Dev_RtcWrite(RTCfile, &t) != 0) return 0;
  // Six fields only; the caller's weekday is ignored and derived from the date.
  std::memcpy(RTCTime, rec, 6 * sizeof(u16));
  SetDow(RTCTime);
  SR_Put(4, SR_Get(4) & static_cast<u16>(~0x200));
  // Raised only when the set does not stem from a UTC or daylight saving change, whose flags are
  // up during the call.
  if (!UtcUpdated && !DstUpdated) RtcUpdated = 1;
  NTP_UserModifiedTime = 1;
  return 1;
}

// Merges the new date into the running time of day, and RtcSet then checks the whole record, so an
// impossible date changes nothing.
int RtcDateSet(const u16* rec) {
  u16 now[7];
  if (!RTCRead(now)) return 0;
  now[DAY] = rec[0];
  now[MON] = rec[1];
  now[YEAR] = rec[2];
  return RtcSet(now);
}

int RtcTimeSet(const u16* rec) {
  u16 now[7];
  if (!RTCRead(now)) return 0;
  now[SEC] = rec[0];
  now[MIN] = rec[1];
  now[HOUR] = rec[2];
  return RtcSet(now);
}

int UtcGet(const u16* utc, UtcSeconds* out) {
  if (!utc || !out) return 0;
  u32 yday = utc[DAY] - 1u;
  for (u32 m = 1; m < utc[MON] && m <= 12; ++m) yday += MonthDays(utc[YEAR], m, true);
  const i64 y1 = utc[YEAR] - 1;
  // Leap days between 1970 and the start of the year; 477 is the count up to the end of 1969. For
  // 1 March 2000 this gives 499 - 19 + 4 - 477 = 7, and days becomes 23 * 365 + 7 * 366 + 60 =
  // 11017.
  const i64 leaps = y1 / 4 - y1 / 100 + y1 / 400 - 477;
  const i64 days = (utc[YEAR] - 1970 - leaps) * 365 + leaps * 366 + yday;
  out->seconds = static_cast<u32>(utc[SEC] + 60 * utc[MIN] + 3600 * utc[HOUR] + 86400 * days);
  out->milliseconds = 0;
  return 1;
}

int UtcFromSeconds(const UtcSeconds* in, u16* utc) {
  if (!in || !utc) return 0;
  u64 secs = static_cast<u64>(in->seconds) + in->milliseconds / 1000;
  u16 r[6];
  r[SEC] = static_cast<u16>(secs % 60);
  r[MIN] = static_cast<u16>(secs / 60 % 60);
  r[HOUR] = static_cast<u16>(secs / 3600 % 24);
  u64 days = secs / 86400;
  // Four-year blocks of 1461 days (126,230,400 s), then single years.
  u32 year = 1970 + static_cast<u32>(days / 1461) * 4;
  days %= 1461;
  // Day 11017 gives 7 blocks, so 1998 with 790 days left; two years of 365 lead to 2000 with 60
  // left, and the month loop ends at 1 March.
  for (;;) {
    const u32 len = CheckLeap(year) ? 366 : 365;
    if (days < len) break;
    days -= len;
    ++year;
  }
  u32 month = 1;
  while (days >= MonthDays(year, month, true)) days -= MonthDays(year, month++, true);
  r[DAY] = static_cast<u16>(days + 1);
  r[MON] = static_cast<u16>(month);
  r[YEAR] = static_cast<u16>(year > 65535 ? 65535 : year);
  // The result is built in r, so a year past 2036 fails without touching the caller's record.
  if (!UtcCheck(r, CheckLeap(year))) return 0;
  std::memcpy(utc, r, sizeof r);
  return 1;
}

int UtcSet(const UtcSeconds* in, u16* utc) {
  if (!UtcFromSeconds(in, utc)) return 0;
  UtcUpdated = 1;
  return 1;
}

void UtcUpdate(u16* utc) {
  const u32 now = FPGA_GetFrt();
  utcTicksDiff = now - LastTickUTC;
  // At most one second is added per call, so a late caller catches up over several calls. The
  // registers themselves are the clock: a value written there is run on from the next step.
  if (utcTicksDiff > 9999) {
    LastTickUTC += 10000;
    u16 r[6];
    for (u32 i = 0; i < 6; ++i) r[i] = SR_Get(212 + i);
    AddSecond(r, true);
    for (u32 i = 0; i < 6; ++i) SR_Put(212 + i, r[i]);
  }
  if (utc) {
    for (u32 i = 0; i < 6; ++i) utc[i] = SR_Get(212 + i);
  }
}

// Subtracts the zone offset and the daylight hour. With offset 120 and daylight set, local 01:30
// moves back 180 minutes to 22:30 on the previous day.
void SyncUtcWithRtc(const u16* local, u16* utc, i16 offsetMinutes, u8 daylight) {
  u16 r[7];
  std::memcpy(r, local, 6 * sizeof(u16));
  ShiftMinutes(r, -static_cast<i32>(offsetMinutes) - (daylight ? 60 : 0));
  std::memcpy(utc, r, 6 * sizeof(u16));
  LastTickUTC = LastTickRTC;
}

void SyncRtcWithUtc(u16* local, const u16* utc, i16 offsetMinutes, u8 daylight) {
  u16 r[7];
  std::memcpy(r, utc, 6 * sizeof(u16));
  ShiftMinutes(r, static_cast<i32>(offsetMinutes) + (daylight ? 60 : 0));
  SetDow(r);
  std::memcpy(local, r, sizeof r);
  RtcSet(r);
  LastTickRTC = LastTickUTC;
}

// Acts only when the low byte of register 211 disagrees with dstActive, so the hour is shifted
// once per change and not on each read. DstUpdated stays up during the shift to keep RtcSet from
// reporting it as a newly set clock.
void DstUpdate(u16* local) {
  const bool wanted = (SR_Get(211) & 0xFF) != 0;
  if (wanted == (dstActive != 0)) return;
  DstUpdated = 1;
  const u32 keep = LastTickUTC;
  LastTickUTC = LastTickRTC;  // a local shift keeps the local clock's phase
  u16 shifted[7];
  SyncRtcWithUtc(shifted, local, wanted ? 60 : -60, 0);
  std::memcpy(local, shifted, sizeof shifted);
  // The UTC mark was only borrowed to carry the local phase through the conversion.
  LastTickUTC = keep;
  DstUpdated = 0;
  dstActive = wanted ? 1 : 0;
}
