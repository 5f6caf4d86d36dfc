// Binding of IEC variables to the register file.
#pragma once
#include "core/types.h"

extern u8 GravlinRuntime;
extern u8 gravlin_variables_enumerateded;

u8* GravlinCalculateVmDbAddress(u32 location, u32 bits, u32 zero, u32 flag);
// Reads and writes of IEC variables named by an IEC-form bit address.
int GravlinReg_Get(void* dest, u32 address, u32 bits);
int GravlinReg_Set(u32 address, const void* src, u32 bits);
