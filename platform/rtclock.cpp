#include "platform/rtclock.h"

#include <ctime>

u8 dstActive = 0;
u8 TimeZoneSign = 1;

// STAND-IN: the real-time clock module ("/dev/rtc0" with its cached local and UTC
// clocks). Here the host's clock is read and writes are accepted without effect.
int RtcGet(u16* rec) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  rec[0] = static_cast<u16>(tm.tm_sec);
  rec[1] = static_cast<u16>(tm.tm_min);
  rec[2] = static_cast<u16>(tm.tm_hour);
  rec[3] = static_cast<u16>(tm.tm_mday);
  rec[4] = static_cast<u16>(tm.tm_mon + 1);
  rec[5] = static_cast<u16>(tm.tm_year + 1900);
  rec[6] = static_cast<u16>(tm.tm_wday + 1);
  return 1;
}
int RtcCheck(const u16* rec) {
  return rec[0] < 60 && rec[1] < 60 && rec[2] < 24 && rec[3] >= 1 && rec[3] <= 31 && rec[4] >= 1 && rec[4] <= 12 &&
         rec[5] >= 1 && rec[5] <= 2099;
}
int RtcSet(const u16* rec) { return RtcCheck(rec); }
int RtcTimeSet(const u16* rec) { return rec[0] < 60 && rec[1] < 60 && rec[2] < 24; }
int RtcDateSet(const u16* rec) { return rec[0] >= 1 && rec[0] <= 31 && rec[1] >= 1 && rec[1] <= 12; }
void SyncUtcWithRtc(const u16* local, u16* utc, i16, u8) {
  for (int i = 0; i < 7; ++i) utc[i] = local[i];
}
