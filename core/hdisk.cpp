#include "core/hdisk.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "core/main.h"
#include "core/plc_regs.h"

// STAND-IN: LoadProgram, AutoLoadRegisters, AutoSaveRegisters, SaveProgram of the
// stored program and register files; nothing is stored yet.
int LoadProgram() { return 1; }
int AutoLoadRegisters() { return 1; }
void AutoSaveRegisters() {}
void SaveProgram() {}

// STAND-IN: PowerDown saves the registers and the program state before power is lost.
void PowerDown() {
  std::printf("Power down\n");
  std::fflush(stdout);
  std::_Exit(0);
}

// STAND-IN: GravlinStart / GravlinStop load and stop the IEC application.
void GravlinStart() {}
void GravlinStop() {}

namespace {
void PowerDownSignaled(int) { PowerdownSignal = 1; }
}  // namespace

// STAND-IN: GPIOInit maps the SoC registers; here only the power-fail signal
// (44, registered through "/proc/powerdown") is installed.
void GPIOInit() {
  struct sigaction sa {};
  sa.sa_handler = PowerDownSignaled;
  sigemptyset(&sa.sa_mask);
  sigaction(44, &sa, nullptr);
}

// STAND-IN: nvram_init checks the stored program blocks; here only the system
// registers are checked (cold when the battery marker is missing).
int nvram_init(int defaults, int, int) {
  const int cold = defaults || !PlcBatCheck();
  SysReg_StartChecks(cold);
  return cold;
}
