// Communication protocols as the core sees them.
#pragma once
#include "core/types.h"

extern u8* promgr_table;  // data of the stored Protocols block, null when none

void EnetMain(u8 sliced);
void mqttStateLoop();
void PMGR_TheLoop(int entry);
void watchdogStModeStatus();
