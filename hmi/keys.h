// Key and touch event queues.
#pragma once

void KEY_Init();
void KEY_Flush();

// Ladder simulated key press block (opcode 391): returns the new power flow.
#include "core/types.h"
struct LadderVm;
u8 PressKeyProcess(LadderVm& vm, u8 top);
