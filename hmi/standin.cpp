// STAND-IN: the HMI screen objects replace these (OBJM_DestroyPage).
#include "hmi/objm.h"

u8 openPageExec = 0;
u32 ISRCountOnOpenPage = 0;

void OBJM_DestroyPage() {}
