// SCI3: "/dev/ttySP2", slot 2 at start-up; the modem port (DTR, carrier detect).
#include <poll.h>
#include <sys/ioctl.h>

#include "platform/ioapi.h"
#include "platform/sci_port.h"

namespace {
SciPort sci3{"/dev/ttySP2"};

bool Lines(SciPort& p, const SerialOpenMode& m, termios& tio) {
  if (m.flow == 2) tio.c_cflag |= CRTSCTS;
  const u8 flags = m.proto >> 4;
  p.modem_mode = (flags >= 2 && flags <= 9) ? 3 : 0;
  if (p.modem_mode == 3 && flags != 5) SciPort_Modem(p, TIOCM_RTS, 0);
  return m.flow <= 5;
}
const SciTraits kTraits{0, 0, 1, 0, Lines};
}  // namespace

// Poll record of the port for the IEC runtime's serial functions.
pollfd Sci3PollRecord{-1, POLLIN, 0};

SCI_DEFINE_OPS(SCI3, sci3, kTraits)
void SCI3_FlushRx(int) { SciPort_FlushRx(sci3, false); }
void SCI3_RtuTx(int) { SciPort_RtuTx(sci3); }
int SCI3_GetRts(int) { return 0; }
void SCI3_SetCts(int, int) {}
// The modem port's DTR and carrier detect are lines of the slot-1 module.
int SCI3_GetDCD(int) { return sci3.modem_mode == 3 ? IoGetDCD() : 0; }
void SCI3_Enable(int, int on) {
  if (sci3.modem_mode == 3) IoPutDTR(0, on);
}

int SCI3_Init(int slot) {
  const int r = Sci_InitSlot(sci3, slot, SCI_TABLE_ROW(SCI3, sci3));
  Sci3PollRecord.fd = sci3.FileDes;
  return r;
}
