// Programs of one VM cycle: activation, tasks, call-stack saves for waits,
// breakpoints and the debugger's execution buffer.
#pragma once
#include "core/types.h"

// Program table entry fields (24 bytes, entries 1..count).
enum : u32 { T5PRG_CODE = 0, T5PRG_WORD = 4, T5PRG_RESUME = 8, T5PRG_STATE = 12, T5PRG_MODE = 14,
             T5PRG_SAVED = 16, T5PRG_SAVEAREA = 18, T5PRG_DIVIDER = 20, T5PRG_CHECKED = 22 };
enum : u16 { T5PRGST_ACTIVE = 0x01, T5PRGST_SUSPENDED = 0x02, T5PRGST_CALLED = 0x08, T5PRGST_START = 0x10,
             T5PRGST_KILL = 0x20 };
// Status fields of the scheduler and debugger.
enum : u32 { T5ST_CYCLES = 36, T5ST_BRKPRG = 62, T5ST_BRKPOS = 64, T5ST_EXECPEND = 72, T5ST_NBTIMERS = 74,
             T5ST_BREAKS = 76, T5ST_NBLOCKS = 216 };
enum : u16 { T5STATE_STEP = 0x0008, T5STATE_LOCKS = 0x0040, T5STATE_ONECYCLE = 0x0100, T5STATE_BREAKS = 0x2000 };
enum : u16 { T5BRK_FREE = 0, T5BRK_PERMANENT = 1, T5BRK_ONESHOT = 2, T5BRK_TRACE = 3 };

u16 T5VMPrg_Count(u8* db);        // programs + 1 (entry 0 is none)
u8* T5VMPrg_Entry(u8* db, u32 p);  // null outside 0..count-1

void T5VMPrg_Execute(u8* db);
// Runs the program list of task `task` (0 the main task); `check` as from the cycle.
void T5VMPrg_Task(u8* db, u32 task, u32 check);
void T5VMPrg_ProcessExecBuffer(u8* db);
// Posts debugger code into the execution buffer (false when longer than the buffer).
bool T5VMPrg_PostExecBuffer(u8* db, const u16* words, u32 count);
u32 T5VMPrg_Call(u8* db, u32 prog);
void T5VMPrg_ActivateAllPrograms(u8* db);
void T5VMPrg_ActivateNewPrograms(u8* db);
u32 T5VMPrg_HasBreapointOrStep(u8* db);
void T5VMPrg_SaveCallStack(u8* db, u32 prog);
void T5VMPrg_RestoreCallStack(u8* db, u32 prog);
u32 T5VMPrg_IsBreakpoint(u8* db, u32 prog, u32 pos, u32 marker);
void T5VMPrg_SetBreakpoint(u8* db, u32 prog, u32 pos, u32 kind);
