// Real-time clock: local time from "/dev/rtc0" run on by the free-running tick,
// a software UTC clock in %SR212..%SR217, time zone and daylight saving.
// Records are u16 {seconds, minutes, hours, day, month, year, day of week 1..7 (1 = Sunday)};
// the UTC form has the first six.
#pragma once
#include "core/types.h"

extern int RTCfile;
extern u16 RTCTime[7];
extern u32 LastTickRTC;
extern u32 LastTickUTC;
extern u32 utcTicksDiff;
extern u8 dstActive;
extern u8 UtcUpdated, RtcUpdated, DstUpdated;
extern u8 NTP_UserModifiedTime;
extern u8 TimeZoneSign;

struct UtcSeconds {
  u32 seconds;
  u32 milliseconds;
};

int RTCOpen();
void RTCClose();
int RTCRead(u16* rec);
int RtcGet(u16* rec);
int RtcSet(const u16* rec);
int RtcDateSet(const u16* rec);  // day, month, year
int RtcTimeSet(const u16* rec);  // seconds, minutes, hours
int RtcCheck(const u16* rec);
int UtcCheck(const u16* rec, int leap);
int CheckLeap(u32 year);
int DayOfWeek(u32 year, u32 month, u32 day);  // 0 = Sunday
int UtcGet(const u16* utc, UtcSeconds* out);
// Converts only; UtcSet also tells the clock step that the controller's UTC was set.
int UtcFromSeconds(const UtcSeconds* in, u16* utc);
int UtcSet(const UtcSeconds* in, u16* utc);
void UtcUpdate(u16* utc);
void SyncUtcWithRtc(const u16* local, u16* utc, i16 offsetMinutes, u8 daylight);
void SyncRtcWithUtc(u16* local, const u16* utc, i16 offsetMinutes, u8 daylight);
void DstUpdate(u16* local);
