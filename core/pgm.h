// Screen program driver.
#pragma once
#include "core/types.h"

extern u8 PGM_state;

void PGM_SetPopupMode(u16 mode);
void PGM_InitRunCtrl();
void PGM_Create(int first);
void PGM_TheLoop();
void PGM_Destroy();

extern u8 Sys_ALstmcInited;  // auto-load-run state machine initialised
