#include "platform/touch.h"

// STAND-IN: TimerISR, TCH_Beep, TCH_BeepEnable, TCH_ScreenSaver; the touch and
// beeper driver with the board tick.
void TimerISR() {}
void TCH_Beep(u32) {}
void TCH_BeepEnable(u16) {}
void TCH_ScreenSaver(u16) {}
