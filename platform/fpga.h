// FPGA loading and the free-running 100-microsecond tick.
#pragma once
#include "core/types.h"

extern u32 fpga_port;

u32 FPGA_GetFrt();
int Fpga_Init();
u8 FPGA_GetVer();
