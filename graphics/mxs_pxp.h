// 2-D pixel pipeline of the i.MX28 (boards with kernel builds from 32).
#pragma once
#include "core/types.h"

void PXP_Init(u32* const frames[8], u32 frameSize);
i32 PXP_buf_next();
void PXP_WaitUpdate();
void PXP_Exit();
