// Key and touch events: two rings that the touch driver fills through one
// callback (KEY_Press, in the board tick) and the screen pass drains, and the
// program-driven key presses of the ladder and IEC programs.
#pragma once
#include <atomic>

#include "core/types.h"

// Ring sizes: a ring is full when the write position + 1 meets the read
// position, so the key ring holds 7 events and the touch ring 31.
constexpr u16 KEY_RING = 8;
constexpr u16 TCH_RING = 32;

// Key ring: key code and its second value (for the system key: which action).
extern u16 KEY_key[KEY_RING];
extern u16 KEY_sys[KEY_RING];
extern std::atomic<u16> KEY_index, KEY_outdex;
// 1: the system key register refused the last key; it is offered again.
extern u16 KEY_state;
// Touch ring: event code, x, y.
extern u16 TCH_action[TCH_RING];
extern u16 TCH_x[TCH_RING];
extern u16 TCH_y[TCH_RING];
extern std::atomic<u16> TCH_index, TCH_outdex;
// 1: function keys are taken (cleared while a page opens).
extern u16 KEY_state_function_keys;
// Bit images of the program-driven keys held down and released.
extern u32 PressKeyimageON;
extern u32 PressKeyimageOFF;
// Auto-repeat delay and countdown of a program-driven key, in calls.
extern u16 PressKeyDelay, PressKeyDelayCounter;
// 1: a program-driven press was queued and no class has consumed it yet.
extern u8 PressKeyON;

// Event codes of the touch driver.
constexpr u32 KEY_CODE_PROGRAM = 16;   // program-driven key press, x = key number
constexpr u32 KEY_CODE_RELEASE = 255;  // all keys released
constexpr u32 KEY_CODE_SYSTEM = 26;    // system key; x = 0 or the function key held with it
constexpr u32 TCH_CODE_UP = 256;       // touch released (last x, y)
constexpr u32 TCH_CODE_DOWN = 512;     // touch down or a new position while down

// Clears both rings and the refused-key state; registers KEY_Press with the
// touch driver and returns what TCH_Open returned.
int KEY_Init();
// The touch driver's callback (board tick context).
void KEY_Press(u32 code, i32 x, i32 y);
// Takes one key (into the system key register) and one touch event (to the
// callback). Returns what the callback returned for the touch, or 0.
using KeyCallback = u32 (*)(u32 code, i32 x, i32 y);
u32 KEY_Check(KeyCallback callback);
void KEY_Flush();
void KEY_FlushTouch();
// Skips a run of touch-downs at the front of the touch ring, keeping the newest event.
void KEY_FlushDowns();
void KEY_EnableFunctionKeys();
void KEY_DisableFunctionKeys();
// Events waiting in each ring.
u16 KEY_Pending();
u16 TCH_Pending();

// Ladder press-key instruction (opcode 391): reads its operands from the
// program and returns the new power flow.
struct LadderVm;
u8 PressKeyProcess(LadderVm& vm, u8 enabled);
// The IEC runtime's press-key block: 1 when the key press or release was handled.
u8 T5_PressKeyProcess(u16 key, u8 pressed);
