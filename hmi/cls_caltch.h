// The touch calibration screen's state, for tests and the screens that follow it.
#pragma once
#include "hmi/objdef.h"

struct CaltchView {
  i16 step;  // 4 capture the extreme, 1 offsets, 2 scales, 3 save?
  u16 flags;  // 0x0001 Next pressed, 0x0100 adjusting, 0x0200 busy
  i16 x, y;   // calculated touch point
  i16 maxDev;
  i32 xOffset, yOffset, xScale, yScale, xMax, yMax;
};
CaltchView CALTCH_View(const ObjInstance* instance);
