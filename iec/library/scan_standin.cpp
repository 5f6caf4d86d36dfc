#include "iec/library/scan.h"

// STAND-IN: GravlinBound and the six
// GravlinUpdate*Regs() exchanges come with the IEC function library.
u8 GravlinBound = 0;
void GravlinUpdateWordSRRegs() {}
void GravlinUpdateBitSysRegs() {}
void GravlinUpdateBitInputRegs() {}
void GravlinUpdateWordInputRegs() {}
void GravlinUpdateBitOutputRegs() {}
void GravlinUpdateWordOutputRegs() {}
