// The SoC clock block's reset-surviving registers and the power block's
// power-off, as the core's stored-file code needs them.
#pragma once
#include "core/types.h"

u32 Persist_Read(u32 n);
void Persist_Write(u32 n, u32 value);
// Supply field of the power block and its reset register.
u32 Power_SupplyField();
void Power_SetReset(u32 value);
// Writes the power-down request (with its unlock key) until power is gone.
[[noreturn]] void Power_Off();
