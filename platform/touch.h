// Touch screen, beeper, keys, screen saver and the board tick.
#pragma once
#include "core/types.h"

// Key and touch events: 512 press/move (x, y), 256 release (last x, y), 1..7
// function key, 255 key release, 26 system key (a = 0) or system + function key a.
using TouchCallback = void (*)(u32 code, i32 a, i32 b);

extern u32 tchTic;   // milliseconds
extern u32 sysTic;   // 10-ms units
extern u32 sysDTic;  // 10-ms units
extern u8 sysFlash;  // toggles about every 500 ms
extern u32 BoardID;
extern u8 Sys_ManualLoadKey;
extern i32 PrmTbl[7];

// One 16-byte input event as the target's 32-bit kernel writes it.
struct TouchEvent {
  i32 sec, usec;
  u16 type, code;
  i32 value;
};
constexpr u32 TOUCH_EVENT_SIZE = 16;
void TouchEvent_Encode(const TouchEvent& e, u8* out);
TouchEvent TouchEvent_Decode(const u8* in);

int TCH_Open(TouchCallback callback);
void TCH_Close();
// Replaces the event callback; returns the previous one.
TouchCallback TCH_SetCallback(TouchCallback callback);
i32 TCH_Ctrl(u32 code, i32 argument);
void TCH_BeepEnable(u16 on);
void TCH_Beep(u32 ticks);
void TCH_BeepOvrd(u16 on);
// Switches the beeper output off now, cutting a running beep short.
void TCH_BeepStop();
void TCH_ScreenSaver(u16 minutes);
void TCH_TickleSaver();
void TimerISR();
// Reads the board's power record ("/proc/powerdown") into %SR194..%SR198.
void TCH_ReadPowerdown();

// Observers for tests and the system services.
bool TCH_BuzzerOn();
bool TCH_ScreenDark();
u32 TCH_SaverTimer();
u16 TCH_ReleaseDelta();
