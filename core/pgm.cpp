#include "core/pgm.h"

u8 PGM_state = 0;
u8 Sys_ALstmcInited = 0;

// STAND-IN: PGM_SetPopupMode, PGM_InitRunCtrl, PGM_Create and PGM_TheLoop of the
// screen program driver.
void PGM_SetPopupMode(u16) {}
void PGM_InitRunCtrl() {}
void PGM_Create(int) {}
void PGM_TheLoop() {}
// STAND-IN: PGM_Destroy() tears the screens down before a download.
void PGM_Destroy() {}
