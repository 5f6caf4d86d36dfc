#include "core/pgm.h"

#include "core/bkuprstr.h"
#include "core/cfmgr.h"
#include "core/main.h"
#include "core/plc_regs.h"
#include "platform/system.h"

u8 PGM_state = 0;
u8 Sys_ALstmcInited = 0;

// STAND-IN: PGM_SetPopupMode, PGM_InitRunCtrl, PGM_Create and PGM_TheLoop of the
// screen program driver. Until the screens come, a pass runs the system update, the
// card manager's media cycle and the menu requests of %SR164.
void PGM_SetPopupMode(u16) {}
void PGM_InitRunCtrl() {}
void PGM_Create(int) {}
void PGM_TheLoop() {
  SYS_Update();
  CFM_Update();
  // An automatic program load from the card shows its page once the card has served a few requests.
  if (Sys_AutoLoad == 1 && Sys_CFinitTime >= 6) SR_Put(3, 13);
  Bkup_MenuRequests();
}
// STAND-IN: PGM_Destroy() tears the screens down before a download.
void PGM_Destroy() {}
