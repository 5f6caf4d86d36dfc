// Kernel layers that later work builds; each keeps its final name and signature
// and answers "nothing to do" (0, size 0) so the kernel calls it unconditionally.
#pragma once
#include "core/types.h"
#include "iec/runtime/t5vmcode.h"

// STAND-IN: u32 T5VMFbl_GetClassDataSize(const T5CodeImage&): class data of the block linker.
u32 T5VMFbl_GetClassDataSize(const T5CodeImage& c);
// STAND-IN: u32 T5VMFbl_Link(const T5CodeImage&, u8* db): links and initialises the blocks.
u32 T5VMFbl_Link(const T5CodeImage& c, u8* db);
// STAND-IN: void T5VMFbl_KeepAlive(u8* db), void T5VMFbl_ShutDown(u8* db).
void T5VMFbl_KeepAlive(u8* db);
void T5VMFbl_ShutDown(u8* db);
// STAND-IN: u32 T5Ios_GetMemorySizing(const T5CodeImage&), u32 T5Ios_Open(u8* db),
// void T5Ios_Exchange(u8* db), void T5Ios_Close(u8* db): the board's I/O layer.
u32 T5Ios_GetMemorySizing(const T5CodeImage& c);
u32 T5Ios_Open(u8* db);
void T5Ios_Exchange(u8* db);
void T5Ios_Close(u8* db);
// STAND-IN: u32 T5VMMap_GetSizing(const T5CodeImage&) checks the map header only;
// u32 T5VMMap_Build(const T5CodeImage&, u8* db) builds the variable map.
u32 T5VMMap_GetSizing(const T5CodeImage& c);
u32 T5VMMap_Build(const T5CodeImage& c, u8* db);
// STAND-IN: u32 T5MB_GetMemorySizing(const T5CodeImage&): runtime Modbus state.
u32 T5MB_GetMemorySizing(const T5CodeImage& c);
// STAND-IN: u32 T5VMAsi_GetSizing(const T5CodeImage&): AS-i state.
u32 T5VMAsi_GetSizing(const T5CodeImage& c);
// STAND-IN: u32 T5DDKC_GetSize(const T5CodeImage&), u32 T5DDKC_Build(u8* db),
// void T5DDKC_Exchange(u8* db, u32 tick), void T5DDKC_Close(u8* db): driver kit.
u32 T5DDKC_GetSize(const T5CodeImage& c);
u32 T5DDKC_Build(u8* db);
void T5DDKC_Exchange(u8* db, u32 tick);
void T5DDKC_Close(u8* db);
// STAND-IN: void T5VMCan_Exchange(u8* db, u32 tick): CAN binding.
void T5VMCan_Exchange(u8* db, u32 tick);
// STAND-IN: u32 T5VMTic_Init(u8* db), void T5VMTic_Exit(u8* db): the TIC interpreter.
u32 T5VMTic_Init(u8* db);
void T5VMTic_Exit(u8* db);
// STAND-IN: void T5VMTmr_Update(u8* db, u32 tick): active timers.
void T5VMTmr_Update(u8* db, u32 tick);
// STAND-IN: u32 T5VMPrg_Task(u8* db, u32 task, bool asMain), void
// T5VMPrg_ProcessExecBuffer(u8* db), u32 T5VMPrg_Execute(u8* db): programs.
u32 T5VMPrg_Task(u8* db, u32 task, bool asMain);
void T5VMPrg_ProcessExecBuffer(u8* db);
u32 T5VMPrg_Execute(u8* db);
// The handle heap (built in t5heap.cpp).
#include "iec/runtime/t5heap.h"
// Error log and run-time resources (built in t5vmlog.cpp).
void T5VMRsc_FreeAll(u8* db);
void T5VMRsc_HotRestart(u8* db);
void T5VMLog_Push(u8* db, u16 code, u16 arg, u32 data);
// Retain (built in t5vmwarm.cpp).
u32 T5VMWarm_PrepareData(const T5CodeImage& c, u8* db);
void T5VMWarm_ShutDown(u8* db, const char* file);
u32 T5VMWarm_Load(u8* db, const char* file);
// Strings (built in t5vmstr.cpp).
void T5VMStr_Force(u8* db, u32 index, const u8* chars, u32 len);
