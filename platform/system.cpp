#include "platform/system.h"

#include <cstring>

#include "core/plc_regs.h"
#include "platform/board.h"
#include "platform/fpga.h"

u8 tinyImage[124];
int wdog = -1;

void SYS_WriteSys(u32 n, u16 value) {
  u8 v[2];
  LE_Put16(v, value);
  PlcReg_Set(SR_Addr(n), v, 16);
}

u16 SYS_ReadSys(u32 n) { return SR_Get(n); }

void SYS_Wait(u32 n) {
  const u32 start = FPGA_GetFrt();
  while (FPGA_GetFrt() - start < 100 * n) {
  }
}

void SYS_Contrast(u16) {}
void SYS_LoadRCBs() {}

// STAND-IN: SYS_HardwareCheck; the system services read the factory identity, tune
// Linux and take the kernel revision text. Here: the board is brought up and a fixed
// revision text is published in %SR201..%SR205.
void SYS_HardwareCheck() {
  Board_Init();
  static const char kRev[10] = {'2', '.', '6', '.', '3', '5', '.', '4', '5', 0};
  std::memcpy(&plc_reg[SR_Ofs(201)], kRev, sizeof kRev);
}

// STAND-IN: SYS_Init(const char** signon); also installs the fatal-signal screen.
int SYS_Init(const char** signon) {
  static char text[32];
  std::memcpy(text, "Controller: ", 12);
  std::memcpy(text + 12, kFirmwareVersion, 5);
  text[17] = 0;
  *signon = text;
  SR_Put(37, 57);
  return 0;
}

// STAND-IN: SYS_MenuOption, SYS_MenuOption2 drive GPIO lines and the option board's port.
void SYS_MenuOption(u32, u16) {}
void SYS_MenuOption2(u16) {}
// STAND-IN: SYS_BattTest checks the register load and the battery voltage %SR198.
int SYS_BattTest() { return 1; }
// STAND-IN: SYS_ResetRCBs, the register links of the screens.
void SYS_ResetRCBs(int) {}
// STAND-IN: StartWatchdog / TickleWatchdogReal open and kick "/dev/watchdog".
void StartWatchdog() {}
void TickleWatchdogReal() {}
