// Model of the i.MX28 pixel pipeline on the simulated board: its registers, a
// busy bit and a compositor over the frames of the display device, addressed
// by fake physical addresses (0x40000000 + offset in "<ROOT>/dev/fb0").
#pragma once
#include "core/types.h"

constexpr u32 SIM_PXP_PHYS_BASE = 0x40000000;

u32 SimPxp_Read(u32 offset);
void SimPxp_Write(u32 offset, u32 value);
void SimPxp_Reset();
// The fake physical address of a mapped display byte, 0xFFFFFFFF elsewhere.
u32 SimPxp_VirtToPhys(const void* p);
// Test seam: a started composition stays busy until released.
void SimPxp_HoldBusy(bool hold);
// Compositions started since the reset.
u32 SimPxp_Compositions();
