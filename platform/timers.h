// Software timers (Timer_, 0..7, 255 none) and capture timers (RCT_, handles 1..5, 0 none).
#pragma once
#include "core/types.h"

constexpr u8 TIMER_NONE = 255;

void Timer_Init(u32* counter, u32 tickMicroseconds);
u8 Timer_Allocate(u32 n);
u32 Timer_Start(u8 t, u32 ms);
void Timer_Stop(u8 t);
// 0 bad number, 1 free, 2 allocated, 3 running, 4 expired (once).
u32 Timer_Status(u8 t);
void Timer_Release(u8 t);

using RctCallback = void (*)(int arg, u32 elapsed, u32 remaining);
extern const u32 cnt_table[13];

void RCT_Init();
u8 RCT_Allocate(RctCallback callback);
void RCT_Release(u8 h);
void RCT_Set(u8 h, u32 value, u32 mode);
void RCT_Stop(u8 h);
void RCT_Start(u8 h);
void RCT_RegCaptureCallback(void (*f)());
void RctISR(int arg);
// State of a capture timer (0 free, 1 stopped, 2 running) and its remaining ticks.
u16 RCT_State(u8 h);
u32 RCT_Remaining(u8 h);
