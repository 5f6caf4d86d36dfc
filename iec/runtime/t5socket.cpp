// Socket and serial layers of the runtime: every call returns at once.
#include "iec/runtime/t5socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cstdio>

#include "comm/serial/modbus.h"
#include "core/command.h"
#include "core/plc_regs.h"
#include "core/vcomm.h"
#include "iec/runtime/t5host.h"
#include "platform/sci.h"
#include "platform/sci_port.h"

u8 new_serial_packet = 0;

namespace {

int Fd(u32 h) { return static_cast<int>(h); }
// Handles are descriptors kept in a u32, so a negative descriptor shows up as a value with the top
// bit set.
bool Valid(u32 h) { return h != T5_INVSOCKET && static_cast<i32>(h) >= 0; }

bool NonBlocking(int fd) {
  int on = 1;
  return ::ioctl(fd, FIONBIO, &on) == 0;
}

void SetOpt(int fd, int level, int name) {
  int on = 1;
  ::setsockopt(fd, level, name, &on, sizeof on);
}

// Zero-time-out readiness of one descriptor (any number: poll has no 1024 limit).
// A signal of the time slice may break the test off: asked again, it is not an error.
int Ready(int fd, short events, short* revents) {
  pollfd p{fd, events, 0};
  int r;
  do r = ::poll(&p, 1, 0);
  while (r < 0 && errno == EINTR);
  *revents = p.revents;
  return r;
}

// Returns 0 with the descriptor in *handle, or 1 with T5_INVSOCKET there; each failing step closes
// what was opened. A null address listens on all interfaces.
u32 Listen(u16 port, u32 backlog, const char* address, u32* handle) {
  *handle = T5_INVSOCKET;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 1;
  if (!NonBlocking(fd)) {
    ::close(fd);
    return 1;
  }
  // Has to precede bind: it lets the port be taken again while connections of an earlier run are
  // still in TIME_WAIT.
  SetOpt(fd, SOL_SOCKET, SO_REUSEADDR);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  if (address && ::inet_pton(AF_INET, address, &a.sin_addr) != 1) {
    ::close(fd);
    return 1;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, static_cast<int>(backlog)) != 0) {
    ::close(fd);
    return 1;
  }
  *handle = static_cast<u32>(fd);
  return 0;
}

u32 Udp(u16 port, const char* address, u32* handle) {
  *handle = T5_INVSOCKET;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 1;
  if (!NonBlocking(fd)) {
    ::close(fd);
    return 1;
  }
  // With port 0 the socket stays unbound and the system picks a port at the first send.
  if (port) {
    SetOpt(fd, SOL_SOCKET, SO_REUSEADDR);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if ((address && ::inet_pton(AF_INET, address, &a.sin_addr) != 1) ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return 1;
    }
  }
  *handle = static_cast<u32>(fd);
  return 0;
}

}  // namespace

u32 T5Socket_Initialize(u32) { return 0; }
void T5Socket_Terminate() {}

u32 T5Socket_CreateListeningSocket(u16 port, u32 backlog, u32* handle, u32) {
  return Listen(port, backlog, nullptr, handle);
}

u32 T5Socket_CreateListeningSocketOn(u16 port, u32 backlog, const char* address, u32* handle) {
  return Listen(port, backlog, address ? address : "0.0.0.0", handle);
}

// T5_INVSOCKET also means that nobody is waiting, since the listening socket does not block. On
// Linux the accepted descriptor does not inherit the non-blocking mode, so it is set again here.
u32 T5Socket_Accept(u32 listening, void* (*)(void*)) {
  if (!Valid(listening)) return T5_INVSOCKET;
  const int fd = ::accept4(Fd(listening), nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return T5_INVSOCKET;
  if (!NonBlocking(fd)) {
    ::close(fd);
    return T5_INVSOCKET;
  }
  SetOpt(fd, SOL_SOCKET, SO_KEEPALIVE);
  // Without this, Nagle's algorithm could hold back small messages until earlier ones are
  // acknowledged.
  SetOpt(fd, IPPROTO_TCP, TCP_NODELAY);
  return static_cast<u32>(fd);
}

// Result 0 with *pending 0 is connected, 0 with *pending 1 is still connecting, and 1 is failed
// with no handle. The address must be a numeric IPv4 one, because no name is looked up.
u32 T5Socket_CreateConnectedSocket(const char* address, u16 port, u32* handle, u32* pending, u32) {
  *handle = T5_INVSOCKET;
  *pending = 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (!address || ::inet_pton(AF_INET, address, &a.sin_addr) != 1) return 1;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 1;
  if (!NonBlocking(fd)) {
    ::close(fd);
    return 1;
  }
  SetOpt(fd, SOL_SOCKET, SO_KEEPALIVE);
  SetOpt(fd, IPPROTO_TCP, TCP_NODELAY);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    *handle = static_cast<u32>(fd);
    return 0;
  }
  // The usual outcome for a non-blocking connect. The descriptor is kept, and
  // T5Socket_CheckPendingConnect tells how the attempt ended.
  if (errno == EINPROGRESS || errno == EWOULDBLOCK) {
    *handle = static_cast<u32>(fd);
    *pending = 1;
    return 0;
  }
  ::close(fd);
  return 1;
}

// Returns 0 once the connection can be written. A result of 1 needs *failed to tell the cases
// apart: 0 is not yet, 1 is lost.
u32 T5Socket_CheckPendingConnect(u32 handle, u32* failed) {
  *failed = 0;
  if (!Valid(handle)) {
    *failed = 1;
    return 1;
  }
  short re = 0;
  const int r = Ready(Fd(handle), POLLOUT, &re);
  if (r < 0 || (re & (POLLERR | POLLNVAL))) {
    *failed = 1;
    return 1;
  }
  if (re & POLLHUP) {
    *failed = 1;
    return 1;
  }
  if (re & POLLOUT) {
    int err = 0;
    socklen_t len = sizeof err;
    // Being writable tells that connecting has ended, not how it ended; SO_ERROR holds the
    // outcome.
    if (::getsockopt(Fd(handle), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      *failed = 1;
      return 1;
    }
    return 0;
  }
  return 1;
}

// Returns the bytes the system took, which may be fewer than length, so the caller must offer the
// rest again. Zero with *closed 0 means try later.
u32 T5Socket_Send(u32 handle, u32 length, const void* buffer, u32* closed) {
  *closed = 0;
  u32 failed = 0;
  if (T5Socket_CheckPendingConnect(handle, &failed) != 0) {
    *closed = failed;
    return 0;
  }
  if (length == 0) return 0;
  // MSG_NOSIGNAL turns a write to a broken connection into an EPIPE error instead of a SIGPIPE,
  // which by default ends the process.
  const ssize_t n = ::send(Fd(handle), buffer, length, MSG_NOSIGNAL);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
    *closed = 1;
    return 0;
  }
  return static_cast<u32>(n);
}

u32 T5Socket_Receive(u32 handle, u32 maximum, void* buffer, u32* closed) {
  *closed = 0;
  if (!Valid(handle)) {
    *closed = 1;
    return 0;
  }
  short re = 0;
  const int r = Ready(Fd(handle), POLLIN, &re);
  if (r < 0 || (re & POLLNVAL)) {
    *closed = 1;
    return 0;
  }
  // A hang-up or error still goes on to recv, so data that arrived before the end is read first.
  if (r == 0 || !(re & (POLLIN | POLLHUP | POLLERR))) return 0;
  // Must come before recv: a zero-length recv returns 0, which the test below would take for the
  // peer's close.
  if (maximum == 0) return 0;
  const ssize_t n = ::recv(Fd(handle), buffer, maximum, 0);
  if (n == 0) {
    *closed = 1;
    return 0;
  }
  if (n < 0) {
    // A reset peer is gone; a passing error is tried again on the next pass.
    if (errno == ECONNRESET || errno == ENOTCONN || errno == EPIPE) *closed = 1;
    return 0;
  }
  return static_cast<u32>(n);
}

// A marker block is swallowed (result 0) and raises IsCommMode_Zelan. Any other block is kept
// whole, and t5_rcv then tells whether it starts with "T5"; fewer than two bytes count as neither.
u32 T5Socket_CheckMarker(const u8* buffer, u32 count) {
  if (count >= 2 && buffer[0] == 0x48 && buffer[1] == 0x52) {
    IsCommMode_Zelan = 1;
    t5_rcv = 1;
    return 0;
  }
  t5_rcv = count >= 2 && buffer[0] == 'T' && buffer[1] == '5' ? 1 : 0;
  return count;
}

void T5Socket_CloseSocket(u32 handle) {
  // Zero is refused too, so closing a handle that was merely zeroed does not close descriptor 0.
  if (handle == 0 || !Valid(handle)) return;
  // Lingering switched on with zero time makes close drop unsent data and reset a TCP connection
  // at once, leaving no TIME_WAIT behind.
  linger l{1, 0};
  ::setsockopt(Fd(handle), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(Fd(handle));
}

u32 T5Socket_UdpCreate(u16 port, u32* handle) { return Udp(port, nullptr, handle); }
u32 T5Socket_UdpCreateOn(u16 port, const char* address, u32* handle) {
  return Udp(port, address ? address : "0.0.0.0", handle);
}

u32 T5Socket_AcceptBroadcast(u32 handle) {
  int on = 1;
  return Valid(handle) && ::setsockopt(Fd(handle), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) == 0 ? 0 : 1;
}

// Zero stands for nothing waiting, an error or an empty datagram alike. A datagram longer than
// size is cut and its tail is lost.
u32 T5Socket_UdpRecvFrom(u32 handle, void* buffer, u32 size, sockaddr_in* from) {
  if (!Valid(handle) || size == 0) return 0;
  sockaddr_in a{};
  socklen_t len = sizeof a;
  const ssize_t n = ::recvfrom(Fd(handle), buffer, size, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&a), &len);
  if (n <= 0) return 0;
  if (from) *from = a;
  return static_cast<u32>(n);
}

// Returns 0 when the whole datagram was taken and 1 otherwise, unlike T5Socket_UdpRecvFrom, which
// returns a count.
u32 T5Socket_UdpSendTo(u32 handle, const sockaddr_in* to, const void* buffer, u32 length) {
  if (!Valid(handle) || !to) return 1;
  const ssize_t n =
      ::sendto(Fd(handle), buffer, length, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(to), sizeof *to);
  return n == static_cast<ssize_t>(length) ? 0 : 1;
}

// Accepts "host" or "host:port" with a numeric IPv4 host; with default 502, a text ending in
// ":1200" gives port 1200. Null text, or text of 64 characters or more, leaves the zero address
// with the default port. The result is in network byte order.
sockaddr_in* T5Socket_UdpAddrMake(sockaddr_in* out, const char* text, u16 defaultPort) {
  std::memset(out, 0, sizeof *out);
  out->sin_family = AF_INET;
  out->sin_port = htons(defaultPort);
  if (!text) return out;
  char host[64] = {};
  const size_t n = ::strnlen(text, sizeof host);
  if (n >= sizeof host) return out;
  std::memcpy(host, text, n);
  if (char* colon = std::strchr(host, ':')) {
    *colon = 0;
    out->sin_port = htons(static_cast<u16>(std::strtoul(colon + 1, nullptr, 10)));
  }
  ::inet_pton(AF_INET, host, &out->sin_addr);
  return out;
}

void T5Serial_Initialize(i32* handle) { *handle = -1; }
bool T5Serial_IsValid(i32 handle) { return handle != -1; }

// The result is 1 on both paths, so it does not tell success: callers must ask T5Serial_IsValid. A
// handle already held is left as it is.
u32 T5Serial_Open(i32* handle, const void*) {
  if (*handle != -1) return 1;
  const u16 port = SR_Get(163);
  if (port == 10) *handle = FileDesForMJ3;
  else if (port == 0) *handle = FileDesForMJ1;
  if (Vcomm_Host == HOST_USB && FileDesForUSB) {
    *handle = *FileDesForUSB;
    // Input queued in the device and bytes the driver read ahead are both thrown away, so the
    // runtime does not start on stale data from USB.
    if (*handle >= 0) {
      ::tcflush(*handle, TCIFLUSH);
      u8 dropped[256];
      while (SciPort_TakeAhead(*handle, dropped, sizeof dropped) > 0) {
      }
    }
  }
  // The other calls compare with -1 exactly, so any negative descriptor is brought to that value.
  if (*handle < 0) *handle = -1;
  return 1;
}

u32 T5Serial_Receive(i32* handle, u32 maximum, void* buffer) {
  if (*handle == -1 || maximum == 0) return 0;
  // The port's driver may have read bytes ahead before the runtime took the port:
  // they come first.
  const u32 ahead = SciPort_AheadCount(*handle);
  int inDevice = 0;
  if (::ioctl(*handle, FIONREAD, &inDevice) != 0 || inDevice < 0) inDevice = 0;
  // Example: 3 bytes read ahead and 5 in the device make 8 waiting. With maximum 4, three come
  // from the read-ahead store and one from the device.
  const u32 waiting = ahead + static_cast<u32>(inDevice);
  if (waiting == 0) return 0;
  // Fewer than four bytes are left where they are and the flag stays set, so the next call tests
  // again. Once the header is delivered, reads may be partial.
  if (maximum == 4 && new_serial_packet) {
    if (waiting < 4) return 0;
    new_serial_packet = 0;
  }
  const u32 want = waiting < maximum ? waiting : maximum;
  auto* out = static_cast<u8*>(buffer);
  u32 n = SciPort_TakeAhead(*handle, out, want);
  // Asks for no more than FIONREAD has just reported, so the read does not wait even if the lent
  // port is in blocking mode.
  if (n < want) {
    const ssize_t r = ::read(*handle, out + n, want - n);
    if (r > 0) n += static_cast<u32>(r);
  }
  return n;
}

// On the marker the port is set up again for the controller, and the handle is dropped without
// closing the descriptor.
u32 T5Serial_CheckMarker(i32* handle, const u8* buffer, u32 count) {
  if (count >= 2 && buffer[0] == 0x48 && buffer[1] == 0x52) {
    t5_rcv = 0;
    IsCommMode_Zelan = 1;
    if (Vcomm_Host == HOST_SERIAL && ProgrammingPort < 4) {
      SerialDriver& d = Vcomm_Drv[ProgrammingPort];
      if (d.mode && d.Open) {
        // The low four bits of proto become 1 and the high four stay (0x32 becomes 0x31). This
        // change is stored in the port's mode, while the baud setting goes into a copy used for
        // this opening alone.
        d.mode->proto = static_cast<u8>((d.mode->proto & 0xF0) | 1);
        SerialOpenMode m = *d.mode;
        m.baud = 5;
        d.Open(static_cast<int>(ProgrammingPort), &m);
      }
      // The port's next Modbus set-up takes the application's protocol.
      T5Set_Runtime_modbusinit(1);
    }
    *handle = -1;
    is_t5protocol = 0;
    return 0;
  }
  t5_rcv = count >= 2 && buffer[0] == 'T' && buffer[1] == '5' ? 1 : 0;
  return count;
}

// Writes byte by byte and makes at most length attempts; a refused byte uses one up and is offered
// again. The result can therefore be short, and T5SP5Frm_Send resumes from it.
u32 T5Serial_Send(i32 handle, u32 length, const void* buffer) {
  if (handle == -1 || length == 0) return 0;
  const u8* p = static_cast<const u8*>(buffer);
  u32 done = 0;
  for (u32 i = 0; i < length && done < length; ++i)
    if (::write(handle, p + done, 1) == 1) ++done;
  return done;
}

// The descriptor is the controller's own port, lent: it stays open for it.
void T5Serial_Close(i32* handle) { *handle = -1; }
