#include "core/pgm.h"

#include <string>

#include "core/bkuprstr.h"
#include "core/cfmgr.h"
#include "core/main.h"
#include "core/plc_regs.h"
#include "platform/system.h"

u8 PGM_state = 0;
u8 Sys_ALstmcInited = 0;

namespace {

// The idle screen shows the mode it was drawn for; a mode change draws it again.
int g_idleShown = -1;

const char* ModeText(u16 mode) {
  switch (mode) {
    case 0: return "STOP";
    case 1: return "I/O SCAN";
    case 2:
    case 3: return "RUN";
    case 4: return "RUN HELD";
    default: return "?";
  }
}

void ShowIdle() {
  if (!pDC) return;
  const u16 mode = SR_Get(5);
  const u16 sr4 = SR_Get(4);
  const int key = mode | ((sr4 & 0x0100) ? 0x100 : 0) | (SR_Get(55) ? 0x200 : 0);
  if (key == g_idleShown) return;
  g_idleShown = key;
  std::string text = std::string("Mode: ") + ModeText(mode);
  if (sr4 & 0x0100) text += " - Ladder Fault";
  else if (SR_Get(55)) text += " - Self-Test FAILED";
  SystemMsg(pDC, "No User Screens to Display", text.c_str());
}

}  // namespace

// STAND-IN: PGM_SetPopupMode, PGM_InitRunCtrl of the screen program driver.
void PGM_SetPopupMode(u16) {}
void PGM_InitRunCtrl() {}

// STAND-IN: void PGM_Create(int fromStart) of the screen program driver (LED memory,
// pending exception popup); the state change is the final one.
void PGM_Create(int) {
  PGM_state = 3;
  g_idleShown = -1;
}

// STAND-IN: void PGM_TheLoop() of the screen program driver. A pass runs the system
// update, the card manager's media cycle and the menu requests of %SR164. Until user screens can
// be loaded, every state that would load them ends on the no-screens fault page,
// which here also names the controller mode, so that the screen after a start or a
// download never keeps the loading message.
void PGM_TheLoop() {
  SYS_Update();
  CFM_Update();
  // An automatic program load from the card shows its page once the card has served a few requests.
  if (Sys_AutoLoad == 1 && Sys_CFinitTime >= 6) SR_Put(3, 13);
  Bkup_MenuRequests();
  if (PGM_state == 3 || PGM_state == 4 || PGM_state == 6) {
    PGM_state = 1;
    g_idleShown = -1;
  }
  if (PGM_state == 1) ShowIdle();
}

// STAND-IN: void PGM_Destroy() also closes the open page, lights the backlight and
// stops the screen saver; the halted state keeps the driver off the screen during a download.
void PGM_Destroy() { PGM_state = 2; }
