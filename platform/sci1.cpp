// SCI1: "/dev/ttySP4", slot 3 at start-up; RS-485 modes.
#include <sys/ioctl.h>

#include "platform/regio.h"
#include "platform/sci_port.h"
#include "platform/ssp2_xch.h"

int FileDesForMJ3 = -1;

namespace {
SciPort sci1{"/dev/ttySP4"};

// Drops RTS and switches the kernel's RS-485 mode off first, so that each open starts from the
// same state whatever the previous mode was.
bool Lines(SciPort& p, const SerialOpenMode& m, termios&) {
  SciPort_Modem(p, 0, TIOCM_RTS);
  if (p.FileDes >= 0) ::ioctl(p.FileDes, TIOC_RS485, 0UL);
  switch (m.flow) {
    case 0:
      if ((m.proto >> 4) == 1) SciPort_Modem(p, TIOCM_RTS, 0);
      return true;
    case 2:
    case 3:
      SciPort_Modem(p, TIOCM_RTS, 0);
      return true;
    case 4:
      if (p.FileDes >= 0) ::ioctl(p.FileDes, TIOC_RS485, 1UL);
      RegIO_Write(RegBlock::Uart, 0x12038, 16);
      return true;
    default:
      // Modes 1 and 5 need nothing further; anything above 5 is refused.
      return m.flow <= 5;
  }
}
// The RS-485 transceiver bit of the port-mode shift register (channel 2).
constexpr u32 kTransceiver = 4;
void Opened(SciPort& p) {
  // Mode 2 also raises RTS in Lines but does not count as RS-485 here; mode 0 counts only with 1
  // in the high nibble of proto.
  const bool rs485 = p.mode.flow == 3 || p.mode.flow == 4 || (p.mode.flow == 0 && (p.mode.proto >> 4) == 1);
  Ssp2_Xch(rs485 ? kTransceiver : 0, rs485 ? 0 : kTransceiver, 2);
}
const SciTraits kTraits{1, 0, 0, 0, Lines, Opened};
}  // namespace

SCI_DEFINE_OPS(SCI1, sci1, kTraits)
void SCI1_FlushRx(int) { SciPort_FlushRx(sci1, true); }
void SCI1_RtuTx(int) { SciPort_RtuTx(sci1); }
int SCI1_GetRts(int) { return 0; }
void SCI1_SetCts(int, int) {}
int SCI1_GetDCD(int) { return 0; }
void SCI1_Enable(int, int) {}

int SCI1_Init(int slot) {
  const int r = Sci_InitSlot(sci1, slot, SCI_TABLE_ROW(SCI1, sci1));
  // This copies the descriptor as it stands after the set-up, whatever the result; a later change
  // of sci1.FileDes does not reach it.
  FileDesForMJ3 = sci1.FileDes;
  return r;
}
