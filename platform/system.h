// System services: start-up checks, watchdog, reset, backlight, LED and key
// helpers, battery-backed image, and the fatal-signal screen.
#pragma once
#include <csignal>
#include <cstdint>

#include "core/hdisk.h"
#include "core/types.h"
#include "graphics/gdi.h"


extern u8 tinyImage[124];
extern int wdog;  // watchdog descriptor, -1 when closed
extern char KernelRev[10];
extern u16 InitRdVer;
extern u8 SYS_RegisterLoadFailed;  // set when the register load at start-up failed
extern u8 SYS_fGrayScale;          // non-zero on a grey-scale display
extern uintptr_t SYS_ExcpAddr;     // where the last fatal signal struck

void SYS_HardwareCheck();
int SYS_Init(const char** signon);
void SYS_InitGFX();
void SYS_Update();
void SYS_WriteSys(u32 n, u16 value);
u16 SYS_ReadSys(u32 n);
void SYS_MenuOption(u32 option, u16 on);
void SYS_MenuOption2(u16 code);
int SYS_BattTest();
void SYS_Wait(u32 n);  // n times 10 ms
// Sleeps until `ticks` of the free-running clock (100 us each) have passed.
void SYS_WaitTicks(u32 ticks);
void SYS_ResetRCBs(int mode);
void SYS_LoadRCBs();
void SYS_Contrast(u16 value);
void SYS_SetStatusLeds();
int SYS_GetModel();
int SYS_Test();
// Restarts the board with the registers saved, the cause said first on the console
// ("warm reset: <cause>"): the end of the process reads as nothing else.
[[noreturn]] void SYS_WarmReset(const char* cause);
// Test seam: a harness that runs the command or ladder code in-process and must
// outlive a warm reset installs a hook that leaves (throws); it must not return.
void SYS_SetWarmResetHook(void (*hook)());
// The factory clear: erases the program, the registers and the register backup, then
// warm-resets as SYS_WarmReset does, saying what it erased (or what the volume kept).
[[noreturn]] void SYS_VDG(const char* cause);

// The fatal-signal panel on a display context (nothing without a page): its
// texts for the signal (0: boot failure), the Yes and No buttons and the count
// of seconds left; the count alone is redrawn each second.
void SYS_DrawExceptionPanel(GDI_DC* dc, int sig, u32 secondsLeft);
void SYS_DrawExceptionCount(GDI_DC* dc, int sig, u32 secondsLeft);
// Which of the drawn panel's buttons a touch at (x, y) hits: 1 Yes, 2 No, 0 none.
int SYS_ExceptionButton(GDI_DC* dc, int sig, i32 x, i32 y);

// Kernel revision text from "uname -a" output, and the build number in it.
void SYS_KernelRevFrom(const char* uname, char out[10]);
u32 SYS_KernelBuildNumber();

void StartWatchdog();
void TickleWatchdogReal();
void StopWatchdog();
void set_watchdog_time(int seconds);
void LogicTickleWatchdog();
// True when the hardware watchdog is about to expire: time left within the last
// fifth of the configured time-out (at least 1 s), checked by the watchdog thread.
bool Watchdog_AboutToExpire();
int Watchdog_Timeout();

void BKLT_Ctrl(int mode, u32 level);
void SYS_BacklightRaw(u32 level);  // writes the level without storing it

int SYS_GetRunLed();
int SYS_GetOkLed();
u16 SYS_RunMode();
int SYS_KeyEnabled();
int SYS_KeyPut(u16 key);
u16 SYS_GetPriority();
u8 SYS_PackRegs(u8 flag);
void SYS_GetMACID(u8* buffer);

void SYS_InitBBR();
u32 SYS_AllocBBR();
void SYS_ExpandBBR(u32 n);
// Claims n bytes at the top of the image (below any claimed before since
// SYS_InitBBR): their offset, 0 when they would reach the allocation.
u32 SYS_ReserveTopBBR(u32 n);
// The end of what SYS_AllocBBR may hand out.
u32 SYS_BBRLimit();
u32 SYS_WriteCmd(const u8* data, u32 offset, u32 n);  // bytes copied
u32 SYS_ReadCmd(u8* data, u32 offset, u32 n);
void SYS_ClearCmd();
// Zeroes the image's bytes from..to-1 (never the first 128).
void SYS_ClearBBR(u32 from, u32 to);
int SYS_FlashWrite(const u8* source, u8* destination, u32 words);
int SYS_BlockErase(u8* area, u32 n);

int SYS_SaveParmTbl(const u8* table);
i32* SYS_GetParmTbl();
int SYS_ValidateParmTbl();

// Header words of the screen program: kind 1 the u16 number i, kind 2 the u32
// number i after the first word; writes reach only the first six.
u32 SYS_ReadSeg(u32 kind, u32 i);
void SYS_WriteSeg(u32 kind, u32 i, u32 value);
// Keeps the address of a fatal signal in SYS_ExcpAddr (the signal handler's first step).
void SYS_RecordException(const siginfo_t* info, const void* context);

// The fatal-signal screen; never returns. Signal 0 shows the boot-failure panel.
[[noreturn]] void ExceptionISR(int signal);
// Test seam: seconds the fatal-signal screen counts down before the reset (59).
void SYS_SetResetCountdown(u32 seconds);
