// Key and touch event queues.
#pragma once

void KEY_Init();
void KEY_Flush();

#include "core/types.h"
// Key and touch events from the touch driver (code, a, b).
void KEY_Press(u32 code, i32 a, i32 b);
struct KeyEvent {
  u32 code;
  i32 a, b;
};
extern KeyEvent KEY_Ring[32];
extern u32 KEY_RingCount;
// Program-driven keys held down and released (bit images).
extern u32 PressKeyimageON;
extern u32 PressKeyimageOFF;

// Ladder simulated key press block (opcode 391): returns the new power flow.
#include "core/types.h"
struct LadderVm;
u8 PressKeyProcess(LadderVm& vm, u8 top);

// STAND-IN: the key handling replaces these: u32 KEY_Check(KeyCallback callback)
// takes one key and one touch event and returns the callback's result for the
// touch; KEY_FlushTouch, KEY_EnableFunctionKeys, KEY_DisableFunctionKeys, PressKeyON.
using KeyCallback = u32 (*)(u32 code, i32 x, i32 y);
u32 KEY_Check(KeyCallback callback);
void KEY_FlushTouch();
void KEY_EnableFunctionKeys();
void KEY_DisableFunctionKeys();
extern u8 PressKeyON;
