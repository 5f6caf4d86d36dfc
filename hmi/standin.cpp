// STAND-IN: the HMI screen objects replace these (KEY_Init, KEY_Flush, OBJM_DestroyPage).
#include "hmi/keys.h"
#include "hmi/objm.h"

u8 openPageExec = 0;
u32 ISRCountOnOpenPage = 0;

void KEY_Init() {}
void KEY_Flush() {}
void OBJM_DestroyPage() {}
