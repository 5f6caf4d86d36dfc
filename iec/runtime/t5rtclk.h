// The runtime's clock: date and time stamps from the controller's clock.
#pragma once
#include "core/types.h"

// (year << 16) | (month << 8) | day; 0 when the clock cannot be read.
u32 T5RtClk_GetCurDateStamp();
// Milliseconds since local midnight.
u32 T5RtClk_GetCurTimeStamp();
