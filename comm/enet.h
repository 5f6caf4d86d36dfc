// Communication protocols as the core sees them.
#pragma once
#include "core/types.h"

extern u8* promgr_table;  // data of the stored Protocols block, null when none

void EnetMain(u8 sliced);
void mqttStateLoop();
void PMGR_TheLoop(int entry);
void watchdogStModeStatus();

// Ladder talk functions (serial and Modbus master blocks): each reads its operands
// through the scan's LadderVm and returns the new power flow; TalkModem returns
// 0xFF for an instruction it cannot run (the scan then stops).
struct LadderVm;
void TalkInit();
u8 TalkOpen(LadderVm& vm, u8 top);
u8 IEC_TalkSend(LadderVm& vm, u8 top, int mode);
u8 IEC_TalkReceive(LadderVm& vm, u8 top, int mode);
u8 TalkClose(LadderVm& vm, u8 top);
u8 TalkModem(LadderVm& vm, u8 top);
u8 TalkModbus(LadderVm& vm, u8 top);
u8 IEC_TalkModbus(LadderVm& vm, u8 top);
