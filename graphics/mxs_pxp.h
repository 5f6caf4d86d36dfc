// 2-D pixel pipeline of the i.MX28 (boards with kernel builds from 32).
#pragma once
#include "core/types.h"

void PXP_Init(u32* const frames[8], u32 frameSize);
i32 PXP_buf_next();
void PXP_WaitUpdate();
void PXP_Exit();
// Marks the gradient background as in use (on != 0) or not; returns the
// background frame (32-bit pixels, rows of scr_wdt).
u32* PXP_GradientEnabled(i32 on);
