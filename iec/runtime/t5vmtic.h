// The TIC interpreter: runs the compiled code of one program (or of the
// debugger's execution buffer) against the VM database.
#pragma once
#include "core/types.h"

// Run-time limits of the interpreter.
constexpr u32 T5TIC_OPCODES = 569;
constexpr u64 T5TIC_BUDGET = 20'000'000;  // backward jumps and calls per run before a run-away stop
// Fuzzing and tests shorten the budget; 0 restores the default.
void T5VMTic_SetBudget(u64 budget);

// Runs program `prog` (1..count) or, with 0, the code at `code` (the execution
// buffer, at most its section's length). 1 ended or yielded; 0 stop for this cycle.
u32 T5VMTic_Run(u8* db, u8* status, const u8* code, u32 unused, u16 prog);
// Verifies every program of the database once (operands, jump targets, CASE
// tables, lists); a program is then run only up to its first faulty instruction.
u32 T5VMTic_Init(u8* db);
void T5VMTic_Exit(u8* db);
// 1 (traced) when a program calls, as a custom function (opcode 286), a block that
// keeps instance data: it would run without any. Refused at build.
u32 T5VMTic_CheckFunctionCalls(u8* db);
void T5VMTic_ExeCtrl(u8* db);
// Verifies `words` words of code: the number of leading words that form
// sound instructions (the rest is treated as a bad opcode when reached).
u32 T5VMTic_Verify(u8* db, const u8* code, u32 words);

void T5VMTic_LockVar(u8* db, u32 index, u8 bit);
void T5VMTic_UnlockVar(u8* db, u32 index, u8 bit, u32 pendingCT);
void T5VMTic_UnlockAllVars(u8* db);
void T5VMTic_SetSfcBreakS(u8* db, u32 step, u16 flag);
void T5VMTic_SetSfcBreakT(u8* db, u32 trans, u16 flag);
// CT-segment copies; 0 done, 1 an offset or length outside the segment (nothing copied).
u32 T5VMTic_CTMemcpy(u8* db, u32 d, u32 a, u32 n);
u32 T5VMTic_SetCTSegItem(u8* db, u32 type, u32 src, u32 offVar);
u32 T5VMTic_GetCTSegItem(u8* db, u32 type, u32 dst, u32 offVar);

// Run-time error codes of the interpreter.
enum : u16 { T5ERR_BADOPCODE = 8, T5ERR_DIVZERO = 12, T5ERR_DIVZERO64 = 18, T5ERR_DIVZERO8 = 21,
             T5ERR_DIVZERO16 = 22, T5ERR_BOUNDS = 32, T5ERR_REENTER = 33, T5ERR_STACK = 38,
             T5ERR_RUNAWAY = 69, T5ERR_TRACE = 68 };
