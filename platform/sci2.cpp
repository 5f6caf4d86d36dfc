// SCI2: "/dev/ttySP0", slot 0 at start-up; RTS/CTS lines, RS-485 turnaround.
#include <sys/ioctl.h>
#include <unistd.h>

#include "platform/sci_port.h"

int FileDesForMJ1 = -1;

namespace {
SciPort sci2{"/dev/ttySP0"};

bool Lines(SciPort& p, const SerialOpenMode& m, termios& tio) {
  if (m.flow == 2) tio.c_cflag |= CRTSCTS;
  if (m.flow == 5) SciPort_Modem(p, TIOCM_RTS, 0);
  return m.flow <= 5;
}
const SciTraits kTraits{1, 1, 0, 0, Lines};
}  // namespace

SCI_DEFINE_OPS(SCI2, sci2, kTraits)
void SCI2_FlushRx(int) { SciPort_FlushRx(sci2, true); }
void SCI2_RtuTx(int) {
  if (sci2.mode.flow != 5 || (sci2.mode.proto & 15) != 3 || sci2.VirtualCmd) {
    SciPort_RtuTx(sci2);
    return;
  }
  // RS-485 turnaround: transmitter on for the frame, receiver back on once the
  // line has drained.
  sci2.tx_busy = 1;
  SciPort_Modem(sci2, TIOCM_RTS, 0);
  SciPort_RtuTx(sci2);
  if (sci2.FileDes >= 0) ::tcdrain(sci2.FileDes);
  SciPort_Modem(sci2, 0, TIOCM_RTS);
  sci2.tx_busy = 0;
}
int SCI2_GetRts(int) { return (SciPort_GetModem(sci2) & TIOCM_CTS) ? 1 : 0; }
void SCI2_SetCts(int, int on) { SciPort_Modem(sci2, on ? TIOCM_RTS : 0, on ? 0 : TIOCM_RTS); }
int SCI2_GetDCD(int) { return 0; }
void SCI2_Enable(int, int) {}

int SCI2_Init(int slot) {
  const int r = Sci_InitSlot(sci2, slot, SCI_TABLE_ROW(SCI2, sci2));
  FileDesForMJ1 = sci2.FileDes;
  return r;
}
