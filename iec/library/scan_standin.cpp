#include "iec/library/scan.h"

// STAND-IN: GravlinBound, GravlinFirstScan, GravlinState and the six
// GravlinUpdate*Regs() exchanges come with the IEC function library.
u8 GravlinBound = 0;
u8 GravlinFirstScan = 0;
u8 GravlinState = 0;
void GravlinUpdateWordSRRegs() {}
void GravlinUpdateBitSysRegs() {}
void GravlinUpdateBitInputRegs() {}
void GravlinUpdateWordInputRegs() {}
void GravlinUpdateBitOutputRegs() {}
void GravlinUpdateWordOutputRegs() {}
