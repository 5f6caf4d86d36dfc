// Start-up, the main loop with its time-slice re-entry, and the system messages.
#pragma once
#include <csignal>

#include "core/types.h"
#include "graphics/gdi.h"

extern volatile u8 Sliced;        // 1 while passes run nested in a time slice
extern volatile u8 Vint;          // 1 while the foreground pass has the slice timer armed
extern u8 Sys_AutoLoad;           // auto-load-run active: no PLC scan
extern u8 Sys_AppLoad;            // auto-load-run wanted: stored program missing or bad
extern u8 DntTmeSlc;              // while set, the foreground pass arms no slice timer
extern volatile u32 PowerdownSignal;
extern u32 BIS;                   // argc
extern u8 BootMode;
extern u32 WatchDogDisable;
extern i32 MasterFilePresent;
extern i32 MasterScriptPipefd[2];
extern i32 WDmainPid;
extern const char* pProduct;
extern GDI_DC* pDC;
extern GDI_DC* pMemDC;
extern GDI_DC* pMem2DC;
extern GDI_DC* pMem3DC;

// The program entry (main calls it with its arguments).
int Controller_Main(int argc, char** argv);

void The_Loop();
void ExecuteSubLoop_Wait();
// Stops the time slice's interval timer (the CANopen start does; the loop arms it again).
void Main_DisarmSliceTimer();
void TimerIRQ(int signal);
void Enable_Interrupt(int on);
void ExecutePMGR_Loop();
void* WatchdogScan(void* arg);
void Delay(u32 ms);
void SystemMsg(GDI_DC* dc, const char* title, const char* text);
void DebugMsg(const char* text);
int VID_Update();
int VID_WaitUpdate();
void VID_DnldMsg(u32 item);
void VID_DnldUpdate();
void VID_DnldHalted();

// The self-test result screens of the start-up (from %SR4 and %SR55).
void SelfTest_Show();
// One pass of the main thread's endless loop (the main loop pass and the web steps).
void MainThread_Pass();
// When set, the main thread leaves its loop after the pass (start-up tests).
extern volatile sig_atomic_t Main_StopRequested;
// Test seam: called with 0 before the long jobs of the foreground pass and with 1
// at the start of every nested pass (lets tests make the long jobs slow).
extern void (*Main_TestHook)(int nested);
