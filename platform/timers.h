// Software timers and capture timers.
#pragma once
#include "core/types.h"

void Timer_Init(u32* counter, u32 tickMicroseconds);
void RctISR(int arg);
void RCT_Init();
