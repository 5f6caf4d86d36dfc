// Fuzz target: arbitrary bytes from a host into the frame receiver and the
// command dispatch (download, upload, verify, registers, datagrams, ...).
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "core/command.h"
#include "core/main.h"
#include "core/nvram.h"
#include "core/plc_regs.h"
#include "core/vcomm.h"
#include "graphics/gdi.h"
#include "platform/board.h"
#include "platform/sci.h"
#include "platform/system.h"
#include "core/rootpath.h"

namespace {
// A warm reset (command 20, %SR34 = 0) ends the input instead of the process.
struct BoardReset {};
[[noreturn]] void LeaveOnReset() { throw BoardReset{}; }

void Once() {
  static bool done = false;
  if (done) return;
  done = true;
  char tmpl[] = "/tmp/cmdfuzz.XXXXXX";
  ::setenv("CONTROLLER_ROOT", ::mkdtemp(tmpl), 1);
  Root_Reset();
  Board_Init();
  GDI_Init();
  pDC = GDI_GetDisplayDC();
  SYS_SetWarmResetHook(LeaveOnReset);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Once();
  std::memset(plc_reg, 0, PLC_REG_SIZE);
  std::memcpy(plc_reg + OFS_WATCHBAT, "WATCHBAT", 8);
  SR_Put(29, 1);
  SR_Put(137, 500);
  Vcomm_Lock = 0;
  Vcomm_Host = 0;
  Vcomm_Mode = 0;
  is_t5protocol = 0;
  SCI4_SetIntrcpt(3, 1);
  Cmd_Init(0);
  // The first byte picks the OEM seed; the rest arrives in bursts the ring can hold.
  OemCode = size ? data[0] : 0;
  size_t pos = size ? 1 : 0;
  int idle = 0;
  while ((pos < size || idle < 8) && idle < 64) {
    const size_t n = size - pos < 512 ? size - pos : 512;
    for (size_t i = 0; i < n; ++i) SCI4_StuffRx(3, data[pos + i]);
    pos += n;
    try {
      Cmd_Check();
    } catch (const BoardReset&) {
      break;
    }
    u8 b;
    while (SCI4_DrainTx(3, &b)) {
    }
    ++idle;
  }
  SCI4_SetIntrcpt(3, 0);
  return 0;
}
