#include "platform/timers.h"

// STAND-IN: Timer_Init (software timer table) and RctISR / RCT_Init (capture
// timers) of the timer module.
void Timer_Init(u32*, u32) {}
void RctISR(int) {}
void RCT_Init() {}
