// The bit-banged shift-register port on the SSP2 pins: board inputs (keys, board
// identity) and the port-mode outputs.
#pragma once
#include "core/types.h"

extern u32 Ssp2OutData[3];  // output shadow words, one per channel

// Channel 0 or 1: the 16 input bits clocked in; channel 2: 0; above 2: 0, nothing done.
u32 Ssp2_Xch(u32 set, u32 clear, int channel);
// 1 while any latch line is active.
int Ssp2_Busy();
