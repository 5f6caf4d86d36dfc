// Exchange of the bound IEC variables with the registers once per scan.
#pragma once
#include "core/types.h"

extern u8 GravlinBound;      // variables of the loaded application are bound to registers

void GravlinUpdateWordSRRegs();
void GravlinUpdateBitSysRegs();
void GravlinUpdateBitInputRegs();
void GravlinUpdateWordInputRegs();
void GravlinUpdateBitOutputRegs();
void GravlinUpdateWordOutputRegs();
