// Function-block routines of the ladder engine that live in their own modules.
// Each reads its operands through the scan's LadderVm (bounds and operand forms
// included) and returns the new power flow (or the new fetch position).
#pragma once
#include "ladder/logic.h"

// Timers and counters (ltmrcnt). The position is at the opcode word itself.
u8 LogicTimers(LadderVm& vm, u8 top, u16 frt);
u8 Logic32bTimers(LadderVm& vm, u8 top, u16 frt);
u8 LogicCounters(LadderVm& vm, u8 top);
u8 Logic32bCounters(LadderVm& vm, u8 top);  // position after the opcode

// PID loops (pid): position after the opcode; writes the rung through `top`,
// returns the new fetch position.
const u16* IEC_NON_IEC_PidParser(LadderVm& vm, u16 opcode, u32 frt, u8* top, int by_reference);

// Schedules (schedule).
u8 Schedule_TimeOfDay(LadderVm& vm, u8 top);
u8 Schedule_DayOfWeekImm(LadderVm& vm, u8 top);
u8 Schedule_DayOfWeekReg(LadderVm& vm, u8 top);
u8 Schedule_DayOfMonthImm(LadderVm& vm, u8 top);
u8 Schedule_DayOfMonthReg(LadderVm& vm, u8 top);
u8 Schedule_MonthOfYearImm(LadderVm& vm, u8 top);
u8 Schedule_MonthOfYearReg(LadderVm& vm, u8 top);
u8 Schedule_YearImm(LadderVm& vm, u8 top);
u8 Schedule_YearReg(LadderVm& vm, u8 top);

// Flow calculation (flow_fun).
u8 Flow_Funs(LadderVm& vm, u8 top);

// File access functions (file): position at the opcode word.
void File_Init();
u8 File_Access(LadderVm& vm, u8 top);

// Multi-register shift and rotate (multi_sr).
u8 Multi_Shift(LadderVm& vm);
u8 Multi_Rotate(LadderVm& vm);
u8 IEC_Multi_Shift(LadderVm& vm);
u8 IEC_Multi_Rotate(LadderVm& vm);

// Routines of other subsystems, declared in their own headers.
#include "can/zelan.h"
#include "comm/enet.h"
#include "datalog/recipe.h"
#include "hmi/keys.h"

// Instructions with operands of their own (logic_blocks). Each needs a rung condition
// on the stack except the sun position and the pointer moves.
extern u16 alarm_status;
void LogicAlarmList(LadderVm& vm, u16& selector);  // 41
void LogicRtcSet(LadderVm& vm);                    // 230
void LogicSunPos(LadderVm& vm);                    // 244
void LogicBitArray(LadderVm& vm);                  // 384
void LogicPointerMove(LadderVm& vm, u16 op);       // 505..509
void LogicPointerRtc(LadderVm& vm);                // 520
