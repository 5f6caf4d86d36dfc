// The own CAN network and remote I/O, as the core sees them.
#pragma once
#include "core/types.h"

extern u16 vexPowerCycled;

u16 Net_Test(int code);
u16 Net_Status();
void Vexio_Rsp_Check();

// Ladder function block of the CANopen master on the second CAN port (opcode 367).
struct LadderVm;
u8 CANOpen2LadrBlock(LadderVm& vm, u8 top);
