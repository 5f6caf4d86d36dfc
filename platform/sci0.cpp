// SCI0: "/dev/ttySP3", slot 1 at start-up.
#include <sys/ioctl.h>

#include "platform/regio.h"
#include "platform/sci_port.h"

namespace {
SciPort sci0{"/dev/ttySP3"};

bool Lines(SciPort& p, const SerialOpenMode& m, termios&) {
  // Every open turns the UART receive FIFO off (line-control clear register).
  RegIO_Write(RegBlock::Uart, 0x10038, 16);
  if (m.flow == 2) SciPort_Modem(p, TIOCM_RTS, 0);
  return m.flow <= 5;
}
const SciTraits kTraits{1, 0, 0, 0, Lines};
}  // namespace

SCI_DEFINE_OPS(SCI0, sci0, kTraits)
void SCI0_FlushRx(int) { SciPort_FlushRx(sci0, true); }
void SCI0_RtuTx(int) { SciPort_RtuTx(sci0); }
int SCI0_GetRts(int) { return 0; }
void SCI0_SetCts(int, int) {}
int SCI0_GetDCD(int) { return 0; }
void SCI0_Enable(int, int) {}

int SCI0_Init(int slot) { return Sci_InitSlot(sci0, slot, SCI_TABLE_ROW(SCI0, sci0)); }
