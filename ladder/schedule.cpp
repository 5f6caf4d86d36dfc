#include "ladder/ladder_blocks.h"

// STAND-IN: the schedules replace these (each u8 (LadderVm&, u8 top)); until then the rung ends FALSE.
u8 Schedule_TimeOfDay(LadderVm&, u8) { return 0; }
u8 Schedule_DayOfWeekImm(LadderVm&, u8) { return 0; }
u8 Schedule_DayOfWeekReg(LadderVm&, u8) { return 0; }
u8 Schedule_DayOfMonthImm(LadderVm&, u8) { return 0; }
u8 Schedule_DayOfMonthReg(LadderVm&, u8) { return 0; }
u8 Schedule_MonthOfYearImm(LadderVm&, u8) { return 0; }
u8 Schedule_MonthOfYearReg(LadderVm&, u8) { return 0; }
u8 Schedule_YearImm(LadderVm&, u8) { return 0; }
u8 Schedule_YearReg(LadderVm&, u8) { return 0; }
