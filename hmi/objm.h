// Object manager: pages and popups.
#pragma once
#include "core/types.h"

void OBJM_DestroyPage();
extern u8 openPageExec;
extern u32 ISRCountOnOpenPage;
