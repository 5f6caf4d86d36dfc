// SCI2: "/dev/ttySP0", slot 0 at start-up; RTS/CTS lines, RS-485 turnaround.
#include <sys/ioctl.h>

#include "platform/regio.h"
#include "platform/sci_port.h"
#include "platform/timers.h"

int FileDesForMJ1 = -1;
SciPort sci2{"/dev/ttySP0"};

namespace {

// UART status register of this port; bit 27: transmit FIFO empty.
constexpr u32 kUartStat = 0xA070, kTxFifoEmpty = 1u << 27;
constexpr u32 kTurnaroundUs = 58333;

bool RS485(const SciPort& p) { return p.mode.flow == 5 && (p.mode.proto & 15) == 3 && !p.VirtualCmd; }

// A line without modem control (a pseudo-terminal) never holds the sender off.
bool CtsHigh() {
  int bits = 0;
  if (sci2.FileDes < 0 || ::ioctl(sci2.FileDes, TIOCMGET, &bits) != 0) return true;
  return (bits & TIOCM_CTS) != 0;
}

void Receiver(bool on) {
  if (sci2.FileDes < 0) return;
  termios tio = sci2.NewTio;
  if (!on) tio.c_cflag &= ~static_cast<tcflag_t>(CREAD);
  ::tcsetattr(sci2.FileDes, TCSANOW, &tio);
}

void Turnaround(SciPort& p);

bool Lines(SciPort& p, const SerialOpenMode& m, termios& tio) {
  if (m.flow == 2) tio.c_cflag |= CRTSCTS;
  if (m.flow == 5) SciPort_Modem(p, TIOCM_RTS, 0);
  return m.flow <= 5;
}
void Opened(SciPort& p) {
  if (RS485(p)) p.hdEnd = SciPort_AllocTimer(p, Turnaround);
}
const SciTraits kTraits{1, 1, 0, 0, Lines, Opened};
}  // namespace

SCI_DEFINE_OPS(SCI2, sci2, kTraits)
void SCI2_FlushRx(int) { SciPort_FlushRx(sci2, true); }
// RS-485 turnaround: the transmitter is switched on and the receiver off for the
// frame; a periodic timer switches back once the line has drained, so the
// caller never waits for the frame to leave.
void SCI2_RtuTx(int) {
  if (!RS485(sci2)) {
    SciPort_RtuTx(sci2);
    return;
  }
  SciPort_Modem(sci2, TIOCM_RTS, 0);
  Receiver(false);
  sci2.tx_off_local = CtsHigh() ? 0 : 1;
  if (!sci2.tx_off_local && !sci2.tx_busy) {
    sci2.tx_busy = 1;
    SciPort_RtuTx(sci2);
  }
  if (!sci2.hdEnd) sci2.hdEnd = SciPort_AllocTimer(sci2, Turnaround);
  RCT_Set(sci2.hdEnd, kTurnaroundUs, 2);
  RCT_Start(sci2.hdEnd);
}

namespace {
void Turnaround(SciPort& p) {
  if (p.tx_off_local) {
    SCI2_RtuTx(p.SerialPort);
    return;
  }
  // Drained: nothing left in the kernel's queue, and the UART's FIFO empty.
  if (!(RegIO_Read(RegBlock::Uart, kUartStat) & kTxFifoEmpty) || SciPort_CountTx(p) > 0) return;
  Receiver(true);
  RCT_Stop(p.hdEnd);
  SciPort_Modem(p, 0, TIOCM_RTS);
  p.tx_busy = 0;
}
}  // namespace

int SCI2_GetRts(int) { return (SciPort_GetModem(sci2) & TIOCM_CTS) ? 1 : 0; }
void SCI2_SetCts(int, int on) { SciPort_Modem(sci2, on ? TIOCM_RTS : 0, on ? 0 : TIOCM_RTS); }
int SCI2_GetDCD(int) { return 0; }
void SCI2_Enable(int, int) {}

int SCI2_Init(int slot) {
  const int r = Sci_InitSlot(sci2, slot, SCI_TABLE_ROW(SCI2, sci2));
  FileDesForMJ1 = sci2.FileDes;
  return r;
}
