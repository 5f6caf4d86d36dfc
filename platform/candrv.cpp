/*
 * Brings CAN ports up and moves frames between their sockets and two rings per port, all from
 * repeated Can_Isr calls. _Can_Init only resets a port's record and starts the link sequence;
 * Can_Isr then works through it and, once it has ended, receives and sends. A reader looks at the
 * oldest frame with _Can_GetRx and releases it with _Can_NextRx; a sender fills the slot from
 * _Can_NextTx and queues it with _Can_PutTx. The state is shared through can_info without a lock,
 * so these calls and Can_Isr must not overlap.
 */
#include "platform/candrv.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/main.h"
#include "platform/devctl.h"
#include "platform/fpga.h"

#ifdef CONTROLLER_HOST
#include "sim/canbus.h"
#else
#include <linux/can.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <sys/ioctl.h>
#endif

CanInfo can_info[CAN_PORTS];

namespace {

u32 (*g_tick)() = FPGA_GetFrt;

// Bits per millisecond by bit-rate code; code 4 is 50 kbit/s.
constexpr u32 kBitsPerMs[] = {125, 250, 500, 1000, 50};
// Indexed by the same code as kBitsPerMs; a new rate needs an entry in both at the same position.
constexpr const char* kRateText[] = {"125000", "250000", "500000", "1000000", "50000"};
constexpr u32 kRateCodes = sizeof kBitsPerMs / sizeof kBitsPerMs[0];
constexpr const char* kDevice[] = {"FlexCAN.0", "FlexCAN.1"};
constexpr const char* kIfName[] = {"can0", "can1"};

constexpr u32 kEffFlag = 0x80000000u;
constexpr u32 kRtrFlag = 0x40000000u;
constexpr u32 kErrFlag = 0x20000000u;
constexpr u32 kErrCrtl = 0x04u;
constexpr u32 kErrBusOff = 0x40u;
constexpr u32 kErrMask = kErrCrtl | kErrBusOff;
// Compared with "greater than", so a step lasts at least 10000 ticks, one second at the ten ticks
// per millisecond that CanUsageStats assumes.
constexpr u32 kStepTicks = 9999;

bool ValidPort(int port) { return port >= 0 && port < CAN_PORTS; }
u8 RateCode(const CanInfo& c) { return c.setting[6]; }
u8 Protocol(const CanInfo& c) { return c.setting[9]; }

// Sticks at 65535 rather than wrapping to a small count.
void Saturating(u16& counter) {
  if (counter != 0xFFFF) ++counter;
}

// ---- the socket seam: SocketCAN on the board, the simulated bus on the host ----

#ifdef CONTROLLER_HOST
int SockOpen(int port) {
  int fd = SimCanIf_Open(kIfName[port]);
  // The second open comes before 0 is closed: while 0 is taken the new socket must get another
  // number.
  if (fd == 0) {  // 0 means "no socket" in the port record
    const int again = SimCanIf_Open(kIfName[port]);
    SimCan_Close(0);
    fd = again;
  }
  if (fd < 0) {
    std::perror("socket");
    return 0;
  }
  SimCan_SetErrorMask(fd, kErrMask);
  return fd;
}
void SockClose(int fd) { SimCan_Close(fd); }
ssize_t SockRead(int fd, u8* wire) { return SimCan_Read(fd, wire, 16); }
ssize_t SockWrite(int fd, const u8* wire) { return SimCan_Write(fd, wire, 16); }
#else
int SockOpen(int port) {
  int fd = ::socket(PF_CAN, SOCK_RAW | SOCK_CLOEXEC, CAN_RAW);
  // The system hands out the lowest free descriptor, so 0 is closed only after the second socket
  // exists; closed first, it would be handed out again.
  if (fd == 0) {
    const int again = ::socket(PF_CAN, SOCK_RAW | SOCK_CLOEXEC, CAN_RAW);
    if (::close(0) != 0) std::perror("close");
    fd = again;
  }
  if (fd < 0) {
    std::perror("socket");
    return 0;
  }
  // ServicePort reads until a read brings no frame; a blocking socket would stall it there.
  if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) std::perror("fcntl");
  can_err_mask_t mask = kErrMask;
  if (::setsockopt(fd, SOL_CAN_RAW, CAN_RAW_ERR_FILTER, &mask, sizeof mask) != 0) std::perror("setsockopt");
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, kIfName[port], IFNAMSIZ - 1);
  sockaddr_can addr{};
  addr.can_family = AF_CAN;
  // Index 0 would be every CAN interface: without its own, the port keeps no socket
  // rather than take the other port's frames.
  bool bound = ::ioctl(fd, SIOCGIFINDEX, &ifr) == 0 && ifr.ifr_ifindex != 0;
  if (bound) {
    addr.can_ifindex = ifr.ifr_ifindex;
    bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  if (!bound) {
    std::perror(kIfName[port]);
    ::close(fd);
    return 0;
  }
  return fd;
}
void SockClose(int fd) {
  if (::close(fd) != 0) std::perror("close");
}
ssize_t SockRead(int fd, u8* wire) { return ::read(fd, wire, 16); }
ssize_t SockWrite(int fd, const u8* wire) { return ::write(fd, wire, 16); }
#endif

// Writes to the master script's pipe without letting a dead script's SIGPIPE end the controller.
void PipeWrite(const std::string& line) {
  const int fd = MasterScriptPipefd[1];
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  // Preset so that the message below has a meaningful error when no write is tried; a write that
  // fails sets its own.
  errno = EBADF;  // no script running
  const ssize_t n = fd >= 0 ? ::write(fd, line.data(), line.size()) : -1;
  if (n != static_cast<ssize_t>(line.size())) {
    std::perror("write errno candrv");
    timespec zero{};
    // With SIGPIPE blocked, a broken pipe leaves the signal pending. It is taken off here with a
    // zero timeout, before the old mask returns and would let it through.
    sigtimedwait(&block, nullptr, &zero);  // drop our own pending SIGPIPE
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// "ip link set canN up|down" through the master script.
void CanLink(int port, bool up) {
  // Only queues the command for the script. Nothing here waits for it to finish, so the spacing of
  // the link steps is what gives it time.
  PipeWrite(std::string("ip link set ") + kIfName[port] + (up ? " up" : " down") + "\n");
#ifdef CONTROLLER_HOST
  SimCanIf_IpLink(kIfName[port], up);
#endif
}

// Writes a CAN controller attribute: the driver takes the value whole, whatever it held.
void CanParSet(int port, const char* attr, const char* value) {
  const std::string target = std::string("/sys/devices/platform/") + kDevice[port] + "/" + attr;
  Dev_FileWrite(target.c_str(), value, std::strlen(value));
}

void ClearRings(CanInfo& c) {
  c.rxWrite = c.rxRead = c.rxCount = 0;
  c.txWrite = c.txRead = c.txCount = 0;
}

void Can_Linkup_State(int port) {
  CanInfo& c = can_info[port];
  const u32 now = g_tick();
  // Step 1 runs at once and each later step at least 10000 ticks after the one before, so the
  // socket opens no sooner than 40000 ticks after step 1.
  if (c.linkStep > 1 && now - c.linkStepTick <= kStepTicks) return;
  switch (c.linkStep) {
    case 1:
      CanLink(port, false);
      break;
    case 2:
      if (RateCode(c) < kRateCodes) {
        CanParSet(port, "bitrate", kRateText[RateCode(c)]);
      } else {
        // An unknown code leaves the bit rate unset; the link then stays down.
        std::fprintf(stderr, "candrv: %s: bit-rate code %u unknown\n", kIfName[port], RateCode(c));
      }
      break;
    case 3:
      CanParSet(port, "abort", "1");
      break;
    case 4:
      CanLink(port, true);
      break;
    case 5: {
      c.socket = SockOpen(port);
#ifndef CONTROLLER_HOST
      if (c.socket > 0 && Protocol(c) == CAN_PROTO_CANOPEN) {
        int zero = 0;
        // The kernel raises 0 to its minimum buffer, so few frames wait in the socket and the rest
        // stay in the transmit ring.
        if (::setsockopt(c.socket, SOL_SOCKET, SO_SNDBUF, &zero, sizeof zero) != 0) std::perror("setsockopt");
      }
#endif
      // Marks the end of the sequence, not a working socket: if opening failed, socket is 0 and
      // ServicePort neither reads nor writes.
      c.socketOpen = 1;
      // A filter set or a frame queued before this point is lost, so callers should wait for
      // Can_IsInitDone first.
      c.filter = CanIdFilterDefault;
      ClearRings(c);
      c.linkStep = 0;
      return;
    }
    default:
      c.linkStep = 0;
      return;
  }
  c.linkStep++;
  c.linkStepTick = now;
}

// Bus load of one frame received or sent.
void CanUsageStats(CanInfo& c, u8 length, bool transmit) {
  const u32 overhead = Protocol(c) == CAN_PROTO_J1939 ? 72 : 52;
  // An 8-byte J1939 frame counts as 72 + 64 = 136 bits. Lengths from 9 to 15, which the 4-bit
  // field can hold, count as 8 bytes.
  const u32 bits = overhead + (length < 9 ? 8u * length : 64u);
  const u32 now = g_tick();
  c.lastFrameTick = static_cast<u16>(now);
  // The first frame only opens the measuring window and is not counted itself.
  if (c.statsStarted) {
    (transmit ? c.txBits : c.rxBits) += bits;
    const u32 elapsedMs = static_cast<u16>(static_cast<u16>(now) - c.statsStartTick) / 10u;
    if (elapsedMs < 1000) return;
    const u64 possible = static_cast<u64>(RateCode(c) < kRateCodes ? kBitsPerMs[RateCode(c)] : 0) * elapsedMs;
    if (possible != 0) {
      // The load is in tenths of a percent: 25000 bits in 1000 ms at 250 kbit/s give 100, that is
      // 10.0 %. It is worked out on the first frame after the window has lasted a second.
      c.stats.txLoad = static_cast<u16>(1000u * static_cast<u64>(c.txBits) / possible);
      c.stats.rxLoad = static_cast<u16>(1000u * static_cast<u64>(c.rxBits) / possible);
    }
  }
  c.statsStarted = 1;
  c.txBits = c.rxBits = 0;
  c.statsStartTick = static_cast<u16>(now);
}

void HandleError(CanInfo& c, u32 id, const u8* data) {
  if (id & kErrCrtl) {
    if (data[1] & 0x01) c.status |= CAN_ST_CTRL_OVERFLOW;
    // 0x14 joins the receive warning and receive error-passive bits of a SocketCAN error frame;
    // 0x28 joins the same two for transmit.
    if (data[1] & 0x14) c.status |= CAN_ST_RX_WARN;
    if (data[1] & 0x28) c.status |= CAN_ST_TX_WARN;
  }
  if (id & kErrBusOff) c.status |= CAN_ST_BUS_OFF;
  const u8 s = static_cast<u8>(c.status | (c.rxOverflow ? CAN_ST_RX_RING_OVERFLOW : 0));
  if (s & CAN_ST_TX_WARN) Saturating(c.stats.txWarnCount);
  if (s & CAN_ST_RX_WARN) Saturating(c.stats.rxWarnCount);
  if (s & CAN_ST_CTRL_OVERFLOW) Saturating(c.stats.ctrlOverflowCount);
  if (s & CAN_ST_SPARE) Saturating(c.stats.spareCount);
  if (s & CAN_ST_BUS_OFF) Saturating(c.stats.busOffCount);
  if (c.events[2]) c.events[2]();
  // Cleared right after the callback, so _Can_Status shows these bits only when called from inside
  // it. The ring overflow flag is kept separately and outlasts this.
  c.status = 0;
}

// Stores one received data or remote frame; true when it went into the ring.
bool StoreRx(CanInfo& c, u32 id, u8 len, const u8* data) {
  const u8 length = len & 15;
  const u32 identifier = id & (Protocol(c) == CAN_PROTO_J1939 ? 0x1FFFFFFFu : 0x7FFu);
  // Counted before the filter and the ring check, since a refused frame has used the bus too.
  CanUsageStats(c, length, false);
  if (c.filter && !c.filter(identifier)) return false;
  // A full ring drops the new frame and keeps the older ones. The overflow flag stays up until a
  // frame is stored again.
  if (c.rxCount >= CAN_RING) {
    Saturating(c.stats.rxRingOverflowCount);
    c.rxOverflow = 1;
    if (c.events[2]) c.events[2]();
    return false;
  }
  CanFrame& f = c.rx[c.rxWrite];
  f.length = length;
  f.remote = (id & kRtrFlag) ? 1 : 0;
  f.identifier = identifier;
  std::memcpy(f.data, data, 8);
  c.rxWrite = static_cast<u16>((c.rxWrite + 1) % CAN_RING);
  c.rxCount++;
  c.rxOverflow = 0;
  return true;
}

void ServicePort(int port) {
  CanInfo& c = can_info[port];
  if (!c.socketOpen) {
    Can_Linkup_State(port);
    return;
  }
  bool stored = false;
  u8 wire[16];
  while (c.socket > 0 && SockRead(c.socket, wire) == 16) {
    const u32 id = LE_Get32(wire);
    if (id & kErrFlag) HandleError(c, id, wire + 8);
    else stored = StoreRx(c, id, wire[4], wire + 8) || stored;
  }
  // Raised once per pass after the socket is drained, not per frame, so the callback has to empty
  // the ring itself.
  if (stored && c.events[0]) c.events[0]();

  while (c.txCount > 0 && c.socket > 0) {
    const CanFrame& f = c.tx[c.txRead];
    std::memset(wire, 0, sizeof wire);
    u32 id = f.identifier;
    if (f.remote) id |= kRtrFlag;
    if (Protocol(c) == CAN_PROTO_J1939) id |= kEffFlag;
    LE_Put32(wire, id);
    wire[4] = f.length;
    std::memcpy(wire + 8, f.data, 8);
    if (SockWrite(c.socket, wire) != 16) break;  // stays queued for the next pass
    CanUsageStats(c, f.length, true);
    // Raised for each frame sent, while the frame still occupies its slot and is counted in
    // txCount.
    if (c.events[1]) c.events[1]();
    c.txRead = static_cast<u16>((c.txRead + 1) % CAN_RING);
    c.txCount--;
  }
}

CanStats g_statsCopy;

}  // namespace

void Can_SetTickSource(u32 (*tick)()) { g_tick = tick ? tick : FPGA_GetFrt; }

int CanIdFilterDefault(u32) { return 1; }

void _Can_Init(int port, const u8* setting) {
  if (!ValidPort(port)) return;
  CanInfo& c = can_info[port];
  if (c.socket > 0) SockClose(c.socket);
  c.socketOpen = 0;
  c.socket = 0;
  std::memcpy(c.setting, setting, sizeof c.setting);
  c.filter = CanIdFilterDefault;
  c.status = 0;
  // Callbacks are dropped here, so they have to be set again after each _Can_Init.
  c.events[0] = c.events[1] = c.events[2] = nullptr;
  ClearRings(c);
  c.rxOverflow = 0;
  c.stats = CanStats{};
  c.statsStarted = 0;
  c.statsStartTick = 0;
  c.txBits = c.rxBits = 0;
  c.lastFrameTick = static_cast<u16>(g_tick());
  c.linkStep = 1;
  c.linkStepTick = g_tick();
}

int Can_IsInitDone(int port) { return ValidPort(port) ? can_info[port].socketOpen : 0; }

int _Can_CheckRx(int port) { return ValidPort(port) && can_info[port].rxCount != 0; }
u16 _Can_CountRx(int port) { return ValidPort(port) ? can_info[port].rxCount : 0; }

CanFrame* _Can_GetRx(int port) {
  if (!ValidPort(port) || can_info[port].rxCount == 0) return nullptr;
  // Points into the ring itself; the frame may be overwritten once _Can_NextRx has released it.
  return &can_info[port].rx[can_info[port].rxRead];
}

void _Can_NextRx(int port) {
  if (!ValidPort(port)) return;
  CanInfo& c = can_info[port];
  if (c.rxCount == 0) return;
  c.rxRead = static_cast<u16>((c.rxRead + 1) % CAN_RING);
  c.rxCount--;
}

void _Can_FlushRx(int port) {
  if (!ValidPort(port)) return;
  can_info[port].rxWrite = can_info[port].rxRead = can_info[port].rxCount = 0;
}

int _Can_CheckTx(int port) { return ValidPort(port) && can_info[port].txCount < CAN_RING; }
u16 _Can_CountTx(int port) { return ValidPort(port) ? can_info[port].txCount : 0; }

CanFrame* _Can_NextTx(int port) {
  if (!ValidPort(port) || can_info[port].txCount >= CAN_RING) return nullptr;
  // Does not claim the slot: a second call before _Can_PutTx returns the same one.
  return &can_info[port].tx[can_info[port].txWrite];
}

// The frame argument is ignored; what gets queued is the slot at txWrite, so the frame must have
// been built in the one _Can_NextTx returned.
void _Can_PutTx(int port, CanFrame*) {
  if (!ValidPort(port)) return;
  CanInfo& c = can_info[port];
  if (c.txCount >= CAN_RING) return;  // a full ring would overwrite the oldest frame
  c.txWrite = static_cast<u16>((c.txWrite + 1) % CAN_RING);
  c.txCount++;
}

void _Can_FlushTx(int port) {
  if (!ValidPort(port)) return;
  can_info[port].txWrite = can_info[port].txRead = can_info[port].txCount = 0;
}

void _Can_SetEvent(int port, u32 index, CanEvent callback) {
  if (ValidPort(port) && index <= 2) can_info[port].events[index] = callback;
}

CanEvent _Can_GetEvent(int port, u32 index) {
  return ValidPort(port) && index <= 2 ? can_info[port].events[index] : nullptr;
}

void _Can_SetSWFilter(int port, CanIdFilter filter) {
  if (ValidPort(port)) can_info[port].filter = filter ? filter : CanIdFilterDefault;
}

u8 _Can_Status(int port) {
  if (!ValidPort(port)) return 0;
  const CanInfo& c = can_info[port];
  return static_cast<u8>(c.status | (c.rxOverflow ? CAN_ST_RX_RING_OVERFLOW : 0));
}

const CanStats* _Can_Data(int port, int clear) {
  if (!ValidPort(port)) {
    g_statsCopy = CanStats{};
    return &g_statsCopy;
  }
  CanInfo& c = can_info[port];
  // Loads are recomputed only when a frame passes, so on a silent bus the last figures would
  // stand; they are zeroed here after more than 9999 ticks without one.
  if ((c.stats.txLoad || c.stats.rxLoad) && static_cast<u16>(static_cast<u16>(g_tick()) - c.lastFrameTick) > kStepTicks) {
    c.stats.txLoad = c.stats.rxLoad = 0;
  }
  g_statsCopy = c.stats;
  // Clears after the copy, so the caller still gets the counts. The loads are left alone, and the
  // next call for either port overwrites the returned record.
  if (clear) {
    c.stats.txWarnCount = c.stats.rxWarnCount = c.stats.rxRingOverflowCount = 0;
    c.stats.ctrlOverflowCount = c.stats.spareCount = c.stats.busOffCount = 0;
  }
  return &g_statsCopy;
}

void _Can_AbortTx(int) {}
void _Can_BusOn(int) {}
void _Can_BusOff(int) {}
int _Can_Lockup(int) { return 0; }
int _Can_SentTx(int) { return 0; }

void Can_Isr() {
  for (int port = 0; port < CAN_PORTS; ++port) ServicePort(port);
}
