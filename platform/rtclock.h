// Real-time clock. Records are u16 {seconds, minutes, hours, day, month, year, day of week}.
#pragma once
#include "core/types.h"

extern u8 dstActive;
extern u8 TimeZoneSign;

int RtcGet(u16* rec);
int RtcCheck(const u16* rec);
int RtcSet(const u16* rec);
int RtcTimeSet(const u16* rec);
int RtcDateSet(const u16* rec);
void SyncUtcWithRtc(const u16* local, u16* utc, i16 offsetMinutes, u8 daylight);
