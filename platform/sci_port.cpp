#include "platform/sci_port.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/command.h"
#include "core/console_note.h"
#include "core/main.h"
#include "core/plc_regs.h"
#include "platform/fpga.h"
#include "platform/monoclock.h"
#include "platform/pollset.h"
#include "platform/rootpath.h"
#include "platform/timers.h"
#if CONTROLLER_HOST
#include "sim/serial.h"
#endif

SerialDriver Vcomm_Drv[4];
const SerialOpenMode rism_mode = {5, 0, 3, 0, 0, 0x30};
const u8 serial_open_check[5][5] = {
    {1, 1, 1, 1, 1}, {0, 1, 1, 1, 1}, {0, 1, 1, 0, 0}, {0, 1, 0, 1, 0}, {0, 1, 0, 0, 1},
};

namespace {

constexpr speed_t kBaud[10] = {B300, B600, B1200, B2400, B4800, B9600, B19200, B38400, B57600, B115200};
// 3.5 character times of 10 bits, by baud index.
constexpr u32 cnt_tbl[10] = {116666, 58333, 29166, 14583, 7291, 3645, 1822, 911, 607, 303};

constexpr u32 kBaudRate[10] = {300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};

// How long a write may wait for the line to take `n` bytes: their time on the line
// at the port's baud rate (12 bits each, the longest frame) and a margin for the
// scheduler. A peer that takes the bytes at the line's own rate is waited out, a
// frame of a kilobyte at 9600 baud too; only the watchdog bounds it: the pass waits
// here, and a pass held five seconds resets the board.
constexpr i64 kWriteMarginNs = 50'000'000, kWriteCapNs = 2'000'000'000;
// A peer that takes a little now and then starts a run of dropped writes each time:
// a run is said only when none was said this last minute.
constexpr i64 kSayEveryNs = 60'000'000'000;
i64 WriteBoundNs(const SciPort& p, u32 n) {
  const i64 baud = kBaudRate[p.mode.baud < 10 ? p.mode.baud : 5];
  const i64 line = static_cast<i64>(n < 65536 ? n : 65536) * 12 * 1'000'000'000 / baud;
  return line + kWriteMarginNs < kWriteCapNs ? line + kWriteMarginNs : kWriteCapNs;
}

// The line did not take the last `n` bytes of a write in time: they are counted, and
// said once for a run of such writes (a line of the console and standard error), at
// most once a minute.
void DropTx(SciPort& p, u32 n, i64 waitedNs) {
  p.tx_dropped += n;
  if (p.tx_held) return;
  p.tx_held = 1;
  const i64 now = Mono_Ns();
  if (p.tx_said_ns && now - p.tx_said_ns < kSayEveryNs) return;
  p.tx_said_ns = now;
  char line[256];
  std::snprintf(line, sizeof line,
                "serial %s: the line did not take %u bytes within %lld ms: dropped (%u so far); until it takes a "
                "write whole, what it does not take at once is dropped",
                p.device, n, static_cast<long long>(waitedNs / 1'000'000), p.tx_dropped);
  std::fprintf(stderr, "%s\n", line);
  Console_Note(line);
}

u16 RingCount(u16 in, u16 out) { return static_cast<u16>((in - out) & (SCI_RING - 1)); }

// A capture timer's callback names no timer: each gets its own entry here.
struct TimerOwner {
  SciPort* port;
  void (*expired)(SciPort&);
};
TimerOwner g_owner[5];
void Fired(int n) {
  if (g_owner[n].port && g_owner[n].expired) g_owner[n].expired(*g_owner[n].port);
}
constexpr RctCallback kFired[5] = {
    [](int, u32, u32) { Fired(0); }, [](int, u32, u32) { Fired(1); }, [](int, u32, u32) { Fired(2); },
    [](int, u32, u32) { Fired(3); }, [](int, u32, u32) { Fired(4); }};

void SilenceElapsed(SciPort& p) {
  if (p.rtu_index == 2) p.rtu_index = 1;
}

// Releases the port's timer unless the handle has since gone to another user
// (the timers are cleared once at start-up).
void ReleaseTimer(SciPort& p, u8& h) {
  if (h >= 1 && h <= 5 && g_owner[h - 1].port == &p) {
    RCT_Release(h);
    g_owner[h - 1] = {};
  }
  h = 0;
}

// (Re)starts the port's timer: the frame silence of the port's baud rate, or a
// one-shot of `us` microseconds.
void StartSilence(SciPort& p) {
  if (!p.hdRtu) p.hdRtu = SciPort_AllocTimer(p, SilenceElapsed);
  RCT_Stop(p.hdRtu);
  RCT_Set(p.hdRtu, p.mode.baud < 10 ? p.mode.baud : 5, 1);
  RCT_Start(p.hdRtu);
}
void StartTimer(SciPort& p, u32 us) {
  if (!p.hdRtu) p.hdRtu = SciPort_AllocTimer(p, SilenceElapsed);
  RCT_Stop(p.hdRtu);
  RCT_Set(p.hdRtu, us < 100 ? 100 : us, 3);
  RCT_Start(p.hdRtu);
}

void SetupRtu(SciPort& p) {
  p.KernelBuild = Sci_KernelBuild();
  p.rtu_check_kernel = 0;
  const u8 baud = p.mode.baud < 10 ? p.mode.baud : 5;
  if (p.KernelBuild >= 3545) {
    u32 silence = cnt_tbl[baud];
    if ((p.mode.proto >> 4) == 0 || p.mode.flow == 3) silence = 90 * (silence / 35);
    unsigned long arg = silence;
    // A kernel without the frame-end service refuses the request: time the
    // silence here instead, as on older builds.
    if (p.FileDes >= 0 && ::ioctl(p.FileDes, TIOC_RTU_SILENCE, arg) == 0 &&
        ::ioctl(p.FileDes, TIOC_RTU_RESET, 0) == 0) {
      p.rtu_check_kernel = 1;
      p.timerMode = 1;
      return;
    }
  }
  if (p.FileDes >= 0) ::ioctl(p.FileDes, TIOC_RTU_SILENCE, 0UL);
  p.timerMode = 1;
  p.hdRtu = SciPort_AllocTimer(p, SilenceElapsed);
}

u16 AheadCount(const SciPort& p) { return static_cast<u16>(p.ahead_len - p.ahead_at); }
// What was read ahead goes with the device's own input (a flush, an open, a close).
void DropAhead(SciPort& p) { p.ahead_at = p.ahead_len = 0; }

// Reads what has come in when nothing is left ahead, each byte with the tick it
// reached the port: the board's own receive time where it gives one, else the read's.
// False when nothing came (or on an error).
bool ReadAhead(SciPort& p) {
  if (AheadCount(p) > 0) return true;
  if (p.FileDes < 0) return false;
  errno = 0;
  const ssize_t r = ::read(p.FileDes, p.ahead, sizeof p.ahead);
  if (r <= 0) return false;
  const u32 n = static_cast<u32>(r);
  u32 stamped = 0;
#if CONTROLLER_HOST
  stamped = Sim_SerialArrivals(p.device, n, p.ahead_tick);
#endif
  const u32 now = FPGA_GetFrt();
  for (u32 i = stamped; i < n; ++i) p.ahead_tick[i] = now;
  p.ahead_at = 0;
  p.ahead_len = static_cast<u16>(n);
  return true;
}

// Discards the device's unread input (with its receive times).
void FlushDeviceRx(SciPort& p) {
  if (p.FileDes < 0) return;
#if CONTROLLER_HOST
  Sim_SerialFlushRx(p.device, p.FileDes);
#else
  ::tcflush(p.FileDes, TCIFLUSH);
#endif
}

// Signed: a receive time taken on the board's wire may be a hair after `now`.
bool Within(u32 later, u32 earlier, u32 ticks) { return static_cast<i32>(later - earlier) < static_cast<i32>(ticks); }

// The frame end of a Modbus RTU port is timed here, by the line's own silence (no
// kernel service): not by when the protocol took the bytes, which a read ahead hands
// out back to back whatever time lay between them on the line.
bool LineTimed(const SciPort& p) { return p.timerMode == 1 && !p.rtu_check_kernel && (p.mode.proto & 15) == 3; }

// The ports that opened a device, for those that read the descriptor themselves.
SciPort* g_ports[5] = {};
SciPort* PortOf(int fd) {
  if (fd < 0) return nullptr;
  for (SciPort* p : g_ports)
    if (p && p->FileDes == fd) return p;
  return nullptr;
}

int DeviceCount(const SciPort& p) {
  int n = 0;
  // Nothing came in since the pass's poll: no question to the device.
  if (p.FileDes < 0 || PollSet_Input(p.FileDes) == PollSeen::Idle) return 0;
  if (::ioctl(p.FileDes, FIONREAD, &n) != 0) return 0;
  if (n <= 0) PollSet_Drained(p.FileDes);
  return n;
}

}  // namespace

u8 SciPort_AllocTimer(SciPort& p, void (*expired)(SciPort&)) {
  // The callback goes with the handle, and an allocation takes the first free
  // handle: learn it, then take it with its own callback.
  u8 h = RCT_Allocate(nullptr);
  if (!h) return 0;
  RCT_Release(h);
  h = RCT_Allocate(kFired[h - 1]);
  if (h) g_owner[h - 1] = {&p, expired};
  return h;
}

u32 Sci_KernelBuild() {
  return 1000 * (SR_Get(203) & 15) + 100 * ((SR_Get(203) >> 8) & 15) + 10 * ((SR_Get(204) >> 8) & 15) +
         (SR_Get(205) & 15);
}

void SciPort_CloseDevice(SciPort& p) {
  if (p.FileDes >= 0) {
    PollSet_Remove(p.FileDes);
    ::close(p.FileDes);
  }
  // The closed number is dropped: the next open() may hand it to another file.
  p.FileDes = -1;
  DropAhead(p);
}

bool SciPort_OpenDevice(SciPort& p) {
#if CONTROLLER_HOST
  Sim_SerialEnsure(p.device);
#endif
  SciPort_CloseDevice(p);
  p.FileDes = ::open(Root_Path(p.device).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  PollSet_Add(p.FileDes);
  for (SciPort*& slot : g_ports) {
    if (slot == &p) break;
    if (!slot) {
      slot = &p;
      break;
    }
  }
  return p.FileDes >= 0;
}

int Sci_InitSlot(SciPort& p, int slot, const SerialDriver& row) {
  if (slot >= 0 && slot < 4) Vcomm_Drv[slot] = row;
  p.SerialPort = slot;
  const bool opened = SciPort_OpenDevice(p);
  p.mode = rism_mode;
  const SerialOpenMode m = rism_mode;
  const int r = row.Open(slot, &m);
  return opened && r == 1 ? 1 : 0;
}

int SciPort_Open(SciPort& p, const SciTraits& t, int slot, const SerialOpenMode* req) {
  const u8 now = p.mode.proto & 15, want = req->proto & 15;
  if (now > 4 || want > 4 || !serial_open_check[now][want]) return 0;
  int result = 1;
  const SerialOpenMode m = *req;
  if (p.FileDes >= 0 && (m.proto >> 4) == 1) {
    termios tio{};
    if (::tcgetattr(p.FileDes, &tio) != 0) {
      result = 0;
    } else {
      tio.c_cflag &= ~static_cast<tcflag_t>(CREAD);
      if (::tcsetattr(p.FileDes, TCSANOW, &tio) != 0) result = 0;
    }
  }
  p.mode = m;
  if (t.usb ? ProgrammingPort == 0 : static_cast<u32>(slot) == ProgrammingPort) SR_Put(34, m.proto & 15);

  termios tio{};
  bool valid = true;
  if (m.baud < 10) {
    ::cfsetispeed(&tio, kBaud[m.baud]);
    ::cfsetospeed(&tio, kBaud[m.baud]);
  } else {
    valid = false;
  }
  if (m.data == 2)
    tio.c_cflag |= CS7;
  else if (m.data == 3)
    tio.c_cflag |= CS8;
  else
    valid = false;
  if (m.parity == 1)
    tio.c_cflag |= PARENB | PARODD;
  else if (m.parity == 2)
    tio.c_cflag |= PARENB;
  else if (m.parity == 0)
    tio.c_iflag |= IGNPAR;
  else
    valid = false;
  if (m.stop == 1)
    tio.c_cflag |= CSTOPB;
  else if (m.stop != 0)
    valid = false;
  tio.c_cflag |= CREAD | CLOCAL;
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 0;
  if (m.flow == 1) {
    tio.c_iflag |= IXON | IXOFF;
    if (t.xonChars) {
      tio.c_cc[VSTART] = 17;
      tio.c_cc[VSTOP] = 19;
    }
  }
  if (t.lines ? !t.lines(p, m, tio) : m.flow > 5) valid = false;
  p.NewTio = tio;
  if (p.FileDes >= 0) {
    if (t.drainFirst) ::tcdrain(p.FileDes);
    ::tcflush(p.FileDes, TCOFLUSH);
    FlushDeviceRx(p);
    if (::tcsetattr(p.FileDes, TCSANOW, &tio) != 0) result = 0;
#if CONTROLLER_HOST
    Sim_SerialFrame(p.device, tio);  // the board's wire times characters of this frame
#endif
    if (t.usb) {
      ::tcflush(p.FileDes, TCOFLUSH);
      FlushDeviceRx(p);
    }
  } else {
    result = 0;
  }
  p.rx_in = p.rx_out = p.tx_in = p.tx_out = 0;
  DropAhead(p);
  p.rtu_index = 0;
  p.SerialStatus = 0;
  ReleaseTimer(p, p.hdRtu);
  ReleaseTimer(p, p.hdEnd);
  if ((m.proto & 15) == 3)
    SetupRtu(p);
  else
    p.timerMode = 0;
  const int r = valid ? result : 0;
  if (r == 1 && t.opened) t.opened(p);
  return r;
}

void SciPort_TimerService(SciPort&) { RctISR(0); }

u32 SciPort_SilenceTicks(const SciPort& p) {
  u32 us = cnt_tbl[p.mode.baud < 10 ? p.mode.baud : 5];
  if ((p.mode.proto >> 4) == 0 || p.mode.flow == 3) us = 90 * (us / 35);
  return (us + 99) / 100 + 1;
}

u32 SciPort_TakeAhead(int fd, u8* buf, u32 max) {
  SciPort* p = PortOf(fd);
  if (!p) return 0;
  u32 n = 0;
  while (n < max && AheadCount(*p) > 0) buf[n++] = p->ahead[p->ahead_at++];
  return n;
}

u32 SciPort_AheadCount(int fd) {
  const SciPort* p = PortOf(fd);
  return p ? AheadCount(*p) : 0;
}

int SciPort_CheckRx(SciPort& p) {
  if (p.VirtualCmd) return p.rx_in != p.rx_out ? 1 : 0;
  if (LineTimed(p) && p.rtu_index == 2) {
    // A frame is under way: it ends at a silence on the line after its last byte,
    // whether the next byte is already read (it came that much later) or not yet here.
    const u32 silence = SciPort_SilenceTicks(p);
    if (ReadAhead(p)) {
      if (Within(p.ahead_tick[p.ahead_at], p.rx_tick, silence)) return 1;
    } else if (Within(FPGA_GetFrt(), p.rx_tick, silence)) {
      return 0;
    }
    p.rtu_index = 0;
    return 255;
  }
  if (AheadCount(p) > 0) return 1;
  if (DeviceCount(p) > 0) return 1;
  if (p.rtu_check_kernel && p.FileDes >= 0) {
    int seen = 0;
    if (::ioctl(p.FileDes, TIOC_RTU_END, &seen) == 0 && seen > 0) return 255;
    return 0;
  }
  if (p.timerMode) {
    SciPort_TimerService(p);
    if (p.rtu_index == 1) {
      p.rtu_index = 0;
      return 255;
    }
  }
  return 0;
}

int SciPort_CountRx(SciPort& p) {
  if (p.VirtualCmd) return RingCount(p.rx_in, p.rx_out);
  return AheadCount(p) + DeviceCount(p);
}

void SciPort_FlushRx(SciPort& p, bool kernelReset) {
  if (p.VirtualCmd) {
    p.rx_out = p.rx_in;
    return;
  }
  DropAhead(p);
  if (p.FileDes < 0) return;
  FlushDeviceRx(p);
  if (kernelReset && p.rtu_check_kernel) ::ioctl(p.FileDes, TIOC_RTU_RESET, 0);
}

u8 SciPort_GetRx(SciPort& p) {
  if (p.VirtualCmd) {
    if (p.rx_in == p.rx_out) return 0;
    const u8 b = p.rx_buf[p.rx_out];
    p.rx_out = static_cast<u16>((p.rx_out + 1) & (SCI_RING - 1));
    return b;
  }
  // Nothing come is 0 at once, as an error is: the pass never waits here for input.
  while (!ReadAhead(p)) {
    if (p.FileDes < 0 || errno != EINTR) return 0;
  }
  const u32 tick = p.ahead_tick[p.ahead_at];
  const u8 b = p.ahead[p.ahead_at++];
  if (LineTimed(p)) {
    p.rtu_index = 2;
    p.rx_tick = tick;
  } else if (p.timerMode == 1 && !p.rtu_check_kernel) {
    p.rtu_index = 2;
    StartSilence(p);
  }
  return b;
}

int SciPort_CountTx(SciPort& p) {
  if (p.VirtualCmd) return RingCount(p.tx_in, p.tx_out);
  int n = 0;
  if (p.FileDes < 0 || ::ioctl(p.FileDes, TIOCOUTQ, &n) != 0) return 0;
  return n;
}

int SciPort_EmptyTx(SciPort& p) { return SciPort_CountTx(p) == 0 ? 1 : 0; }

void SciPort_FlushTx(SciPort& p) {
  if (p.VirtualCmd) {
    p.tx_out = p.tx_in;
    return;
  }
  if (p.FileDes >= 0) ::tcflush(p.FileDes, TCOFLUSH);
}

bool SciPort_Write(SciPort& p, const u8* buf, u32 n) {
  if (p.FileDes < 0) return false;
  if (!n) return true;
  // The device never blocks: a full buffer is waited out with poll(), for no longer
  // than the line needs for the bytes, and not at all while the line holds them back.
  const i64 start = Mono_Ns();
  const i64 end = start + (p.tx_held ? 0 : WriteBoundNs(p, n));
  for (;;) {
    const ssize_t w = ::write(p.FileDes, buf, n);
    if (w > 0) {
      buf += w;
      n -= static_cast<u32>(w);
      if (!n) break;
      continue;
    }
    if (w < 0 && errno != EAGAIN && errno != EINTR) return false;
    const i64 now = Mono_Ns();
    if (now >= end) {
      DropTx(p, n, now - start);
      return false;
    }
    pollfd pf{p.FileDes, POLLOUT, 0};
    ::poll(&pf, 1, static_cast<int>((end - now + 999'999) / 1'000'000));
  }
  p.tx_held = 0;
  return true;
}

u8 SciPort_PutTx(SciPort& p, const SciTraits& t, u8 byte) {
  if (p.VirtualCmd) {
    p.tx_buf[p.tx_in] = byte;
    p.tx_in = static_cast<u16>((p.tx_in + 1) & (SCI_RING - 1));
    return byte;
  }
  if (!t.usb && (p.mode.proto & 15) == 3) {
    if (p.tx_in < SCI_RING) p.tx_buf[p.tx_in++] = byte;
    return byte;
  }
  SciPort_Write(p, &byte, 1);
  return byte;
}

void SciPort_PutnTx(SciPort& p, const SciTraits& t, const u8* buf, u32 n) {
  if (p.VirtualCmd || (t.rtuCollectAll && (p.mode.proto & 15) == 3)) {
    for (u32 i = 0; i < n; ++i) SciPort_PutTx(p, t, buf[i]);
    return;
  }
  SciPort_Write(p, buf, n);
}

int SciPort_PutsTx(SciPort& p, const SciTraits& t, const char* s) {
  const u32 n = static_cast<u32>(std::strlen(s));
  if (t.usb || t.rtuCollectAll) {
    for (u32 i = 0; i < n; ++i) SciPort_PutTx(p, t, static_cast<u8>(s[i]));
  } else {
    SciPort_Write(p, reinterpret_cast<const u8*>(s), n);
  }
  return static_cast<int>(n);
}

void SciPort_RtuTx(SciPort& p) {
  if (p.VirtualCmd) return;
  SciPort_Write(p, p.tx_buf, p.tx_in);
  p.tx_in = 0;
}

void SciPort_InitWait(SciPort& p, u32 us, u8 flag) {
  RCT_Stop(p.hdRtu);
  p.rtu_index = 2;
  p.timerMode = 2;
  p.shortDelay = flag;
  StartTimer(p, us);
  SciPort_TimerService(p);
}

int SciPort_WaitRx(SciPort& p, u8* byte) {
  for (;;) {
    const int c = SciPort_CheckRx(p);
    if (c == 1) {
      *byte = SciPort_GetRx(p);
      p.timerMode = 1;
      return 1;
    }
    if (c == 255 || SR_Get(5) != 2) {
      RCT_Stop(p.hdRtu);
      p.passCnt = 0;
      return 0;
    }
    if (p.passCnt == 0 && p.timerMode == 1) {
      p.passCnt = 1;
      StartSilence(p);
      p.rtu_index = 2;
    }
    if (*byte == 0xAA) return 2;
    ExecuteSubLoop_Wait();
  }
}

int SciPort_IoCtl(SciPort& p, u32 code, u32* arg) {
  if (code == 1 || code == 2) {
    SciPort_InitWait(p, arg ? *arg : 0, 0);
    return 1;
  }
  if (code == 3) return SciPort_EmptyTx(p);
  return 0;
}

void SciPort_SetIntrcpt(SciPort& p, int on) {
  if (on) {
    p.rx_in = p.rx_out = p.tx_in = p.tx_out = 0;
    p.VirtualCmd = 1;
  } else {
    p.VirtualCmd = 0;
    SciPort_FlushRx(p, true);
    SciPort_FlushTx(p);
  }
}

void SciPort_StuffRx(SciPort& p, u8 byte) {
  if (RingCount(p.rx_in, p.rx_out) >= SCI_RING - 1) return;
  p.rx_buf[p.rx_in] = byte;
  p.rx_in = static_cast<u16>((p.rx_in + 1) & (SCI_RING - 1));
}

int SciPort_DrainTx(SciPort& p, u8* byte) {
  if (p.tx_in == p.tx_out) return 0;
  *byte = p.tx_buf[p.tx_out];
  p.tx_out = static_cast<u16>((p.tx_out + 1) & (SCI_RING - 1));
  return 1;
}

bool SciPort_Modem(SciPort& p, int set, int clear) {
  int bits = 0;
  if (p.FileDes < 0 || ::ioctl(p.FileDes, TIOCMGET, &bits) != 0) return false;
  bits = (bits | set) & ~clear;
  return ::ioctl(p.FileDes, TIOCMSET, &bits) == 0;
}

int SciPort_GetModem(SciPort& p) {
  int bits = 0;
  if (p.FileDes < 0 || ::ioctl(p.FileDes, TIOCMGET, &bits) != 0) return 0;
  return bits;
}
