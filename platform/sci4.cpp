// SCI4: the USB device port "/dev/ttyGS0" (gadget serial). It fills no slot of
// the driver table; the programming command protocol calls it directly.
#include <fcntl.h>
#include <unistd.h>

#include "core/command.h"
#include "platform/devwatch.h"
#include "platform/pollset.h"
#include "platform/rootpath.h"
#include "platform/sci_port.h"
#include "platform/system.h"

SciPort sci4{"/dev/ttyGS0"};
// Points at the port's own descriptor field, so readers follow each close and reopen. Null until
// SCI4_Init has first opened the device.
int* FileDesForUSB = nullptr;
char present_state = '0', previous_state = '0';

namespace {
bool Lines(SciPort&, const SerialOpenMode& m, termios& tio) {
  if (m.flow == 2) tio.c_cflag |= CRTSCTS;
  return m.flow <= 5;
}
const SciTraits kTraits{0, 1, 0, 1, Lines};
}  // namespace

int SCI4_Open(int slot, const SerialOpenMode* m) { return SciPort_Open(sci4, kTraits, slot, m); }
int SCI4_Test(int) { return 0; }
// Returns the status as it was before clearing, so a caller can fetch and reset it in one call.
u8 SCI4_StatusRx(int, int clear) {
  const u8 s = sci4.SerialStatus;
  if (clear) sci4.SerialStatus = 0;
  return s;
}
int SCI4_CheckRx(int) { return SciPort_CheckRx(sci4); }
int SCI4_CountRx(int) { return SciPort_CountRx(sci4); }
void SCI4_FlushRx(int) { SciPort_FlushRx(sci4, true); }
u8 SCI4_GetRx(int) { return SciPort_GetRx(sci4); }
int SCI4_EmptyTx(int) { return SciPort_EmptyTx(sci4); }
int SCI4_CheckTx(int) { return 1; }
int SCI4_CountTx(int) { return SciPort_CountTx(sci4); }
void SCI4_FlushTx(int) { SciPort_FlushTx(sci4); }
u8 SCI4_PutTx(int, u8 b) { return SciPort_PutTx(sci4, kTraits, b); }
int SCI4_PutsTx(int, const char* s) { return SciPort_PutsTx(sci4, kTraits, s); }
void SCI4_RtuTx(int) {}
void SCI4_InitWait(int, u32 us, u8 f) { SciPort_InitWait(sci4, us, f); }
int SCI4_WaitRx(int, u8* b) { return SciPort_WaitRx(sci4, b); }
int SCI4_IoCtl(int, u32 c, u32* a) { return SciPort_IoCtl(sci4, c, a); }
void SCI4_SetIntrcpt(int, int on) { SciPort_SetIntrcpt(sci4, on); }
void SCI4_StuffRx(int, u8 b) { SciPort_StuffRx(sci4, b); }
int SCI4_DrainTx(int, u8* b) { return SciPort_DrainTx(sci4, b); }
void SCI4_RtuTimerISR() { SciPort_TimerService(sci4); }

void SCI4_PutnTx(int, const u8* buf, u32 n) {
  // With VirtualCmd set, the bytes go one at a time through SciPort_PutTx and the wait below is
  // skipped.
  if (sci4.VirtualCmd) {
    for (u32 i = 0; i < n; ++i) SciPort_PutTx(sci4, kTraits, buf[i]);
    return;
  }
  SciPort_Write(sci4, buf, n);
  // Two ticks of the free-running clock, slept rather than spun: every answer to
  // the programming tool comes through here.
  SYS_WaitTicks(2);
}

// Opens the device, then applies the default mode through SCI4_Open. If the device does not open,
// it returns 0 and leaves mode and FileDesForUSB alone.
int SCI4_Init(int slot) {
  if (!SciPort_OpenDevice(sci4)) return 0;
  sci4.mode = zelan_mode;
  // The current flags are read first so that adding O_NONBLOCK keeps the others.
  const int fl = ::fcntl(sci4.FileDes, F_GETFL);
  ::fcntl(sci4.FileDes, F_SETFL, fl | O_NONBLOCK);
  const SerialOpenMode m = zelan_mode;
  const int r = SCI4_Open(slot, &m);
  FileDesForUSB = &sci4.FileDes;
  return r == 1 ? 1 : 0;
}

// Closes the USB port when the gadget's suspended attribute goes from 0 to 1 and opens it again on
// the way back. It is meant to be called repeatedly, as each call handles at most one change.
void USBPortMon() {
  static std::string root, attr;
  static int watch = -1;
  // The path and its watch are kept between calls and rebuilt only when the root directory
  // changes.
  if (watch < 0 || root != Root_Dir()) {
    root = Root_Dir();
    attr = Root_Path("/sys/devices/platform/kdr-usb2-udc/gadget/suspended");
    watch = DevWatch_Handle(attr);
  }
  // An unchanged attribute reads as it did: it is read again only after a change.
  if (!DevWatch_ChangedAt(watch)) return;
  const int fd = ::open(attr.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  char c = 0;
  if (::read(fd, &c, 1) == 1) {
    // Both states move on after each successful read, so reading 1 twice closes the port only
    // once. As both start at '0', a first reading of 1 closes the port and a first 0 does nothing.
    previous_state = present_state;
    present_state = c;
    if (present_state == '1' && previous_state == '0') {
      SciPort_CloseDevice(sci4);
    } else if (present_state == '0' && previous_state == '1') {
      SCI4_Init(3);
    }
  }
  ::close(fd);
}
