#include "iec/library/gravlin_bind.h"

u8 GravlinRuntime = 0;
u8 gravlin_variables_enumerateded = 0;

// STAND-IN: GravlinCalculateVmDbAddress, GravlinReg_Get, GravlinReg_Set; the IEC
// runtime's variable tables. No application is loaded yet, so no variable exists.
u8* GravlinCalculateVmDbAddress(u32, u32, u32, u32) { return nullptr; }
int GravlinReg_Get(void*, u32, u32) { return 0; }
int GravlinReg_Set(u32, const void*, u32) { return 0; }
