// Stamps of the runtime read from the controller's clock, not the host's.
#include "iec/runtime/t5rtclk.h"

#include "platform/rtclock.h"

u32 T5RtClk_GetCurDateStamp() {
  u16 r[7] = {};
  if (!RtcGet(r)) return 0;
  return static_cast<u32>(r[5]) << 16 | static_cast<u32>(r[4]) << 8 | r[3];
}

u32 T5RtClk_GetCurTimeStamp() {
  u16 r[7] = {};
  if (!RtcGet(r)) return 0;
  return (static_cast<u32>(r[2]) * 3600u + r[1] * 60u + r[0]) * 1000u;
}
