// System services: start-up checks, watchdog, menu options, battery test.
#pragma once
#include "core/types.h"

extern u8 tinyImage[124];
extern int wdog;  // watchdog descriptor, -1 when closed

void SYS_HardwareCheck();
int SYS_Init(const char** signon);
void SYS_WriteSys(u32 n, u16 value);
u16 SYS_ReadSys(u32 n);
void SYS_MenuOption(u32 option, u16 on);
void SYS_MenuOption2(u16 code);
int SYS_BattTest();
void SYS_Wait(u32 n);
void SYS_ResetRCBs(int mode);
void SYS_LoadRCBs();
void SYS_Contrast(u16 value);
void StartWatchdog();
void TickleWatchdogReal();
