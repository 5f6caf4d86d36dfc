// Touch screen, beeper, keys and the 10-ms board tick.
#pragma once
#include "core/types.h"

void TimerISR();
void TCH_Beep(u32 ticks);
void TCH_BeepEnable(u16 on);
void TCH_ScreenSaver(u16 minutes);
