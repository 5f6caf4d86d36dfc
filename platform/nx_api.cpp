#include "platform/nx_api.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/ethtool.h>
#include <linux/filter.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <net/route.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <atomic>
#include <iterator>
#include <random>

#include "platform/fpga.h"
#include "platform/monoclock.h"
#include "platform/pollset.h"
#include "platform/iobatch.h"
#include "platform/system.h"

NX_TCP_SOCKET* ConnSock[NX_MAX_CONN] = {};

namespace {

u32 (*g_tick)() = FPGA_GetFrt;

constexpr u32 kMss = 1536;
constexpr u32 kListenMarker = 16;

// Changes to interfaces are made only inside a network namespace of our own on
// the host: the development machine's interfaces are never touched. The run
// says so with CONTROLLER_NETNS=1, or the namespace differs from init's.
bool MayConfigure() {
#ifdef CONTROLLER_HOST
  if (const char* e = std::getenv("CONTROLLER_NETNS"); e && std::strcmp(e, "1") == 0) return true;
  struct stat self {}, init {};
  return ::stat("/proc/self/ns/net", &self) == 0 && ::stat("/proc/1/ns/net", &init) == 0 && self.st_ino != init.st_ino;
#else
  return true;
#endif
}

// RAII datagram socket for interface requests.
struct CtlSock {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ~CtlSock() {
    if (fd >= 0) ::close(fd);
  }
  CtlSock() = default;
  CtlSock(const CtlSock&) = delete;
  CtlSock& operator=(const CtlSock&) = delete;
};

// The datagram socket the interface state is read through on every step, kept
// open instead of opened and closed per query. A forked child (which may move to
// a network namespace of its own) opens its own.
int g_stateFd = -1;

void DropStateFd() {
  if (g_stateFd >= 0) ::close(g_stateFd);
  g_stateFd = -1;
}

int StateFd() {
  static const bool hooked = ::pthread_atfork(nullptr, nullptr, DropStateFd) == 0;
  (void)hooked;
  if (g_stateFd < 0) g_stateFd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  return g_stateFd;
}

ifreq Req(const char* ifname) {
  ifreq r{};
  std::snprintf(r.ifr_name, IFNAMSIZ, "%s", ifname);
  return r;
}

void PutAddr(sockaddr* sa, u32 hostOrder) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(hostOrder);
  std::memcpy(sa, &in, sizeof in);
}

u32 GetAddr(const sockaddr* sa) {
  sockaddr_in in{};
  std::memcpy(&in, sa, sizeof in);
  return ntohl(in.sin_addr.s_addr);
}

// On the simulated board the controller's network namespace is its first wired port:
// the tools reach its servers on 127.0.0.1, peers on eth0's address, and eth0 may be
// added while it runs. A socket tied to eth0 would shut 127.0.0.1 out, and only when
// eth0 existed before the socket did, so those sockets take every address of the
// namespace and only their group traffic is sent out of eth0. Every other port's
// sockets, and every socket of the board, are tied to their interface.
bool TakesTheNamespace(const NX_IP* ip) {
#ifdef CONTROLLER_HOST
  return ip->instance == 0;
#else
  (void)ip;
  return false;
#endif
}

// What was last told of each instance's ties (the errno), so that a socket opened
// again every second does not repeat it; 0 once a tie succeeds again.
int g_tieTold[4];

void TellTie(const NX_IP* ip, int err) {
  int& told = g_tieTold[ip->instance & 3];
  if (told == err) return;
  told = err;
  if (err == 0) return;
#ifdef CONTROLLER_HOST
  std::fprintf(stderr,
               "%s: a socket cannot be tied to the interface (%s): its UDP ports wait for it, its TCP servers answer "
               "on every address of the namespace\n",
               ip->ifname, std::strerror(err));
#else
  std::fprintf(stderr, "%s: a socket cannot be tied to the interface (%s): it is not opened\n", ip->ifname,
               std::strerror(err));
#endif
}

// Ties a socket to its instance's interface: true when it is tied (or takes the
// namespace and, for a datagram socket, sends its groups out of the interface).
// A tie the controller needs and cannot make is told on stderr; a datagram socket
// of the namespace whose interface does not exist yet is tied at a later send.
bool BindToDevice(int fd, const NX_IP* ip, bool datagram) {
  if (!ip || !ip->ifname[0]) return false;
  if (TakesTheNamespace(ip)) {
    if (!datagram) return true;
    ip_mreqn out{};
    out.imr_ifindex = static_cast<int>(::if_nametoindex(ip->ifname));
    return out.imr_ifindex != 0 && ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &out, sizeof out) == 0;
  }
  const bool tied = ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, ip->ifname, std::strlen(ip->ifname)) == 0;
  TellTie(ip, tied ? 0 : errno);
  return tied;
}

// A tie the board needs and cannot make fails the socket; the simulated board keeps
// it open untied, as its second ports are seldom there.
bool MustFailUntied(bool tied) {
#ifdef CONTROLLER_HOST
  (void)tied;
  return false;
#else
  return !tied;
#endif
}

// The poller's epoll set (see EnetThread): what each descriptor is registered
// for, by descriptor number. A descriptor leaves the set before it is closed, as
// a forked child holding a copy would otherwise keep it there.
constexpr int kWatchMax = 4096;  // the open-file limit the controller sets
int g_ep = -1;
// The pass-end wait is the look of the pass after it: what it found is kept here
// (g_look events, -1 when no wait ran since the last look). That pass asks the
// kernel again only when its slots changed the set. Input that came in since the
// wait ended ends the next wait at once, and the pass after that reads it.
constexpr int kLookMax = 2 * NX_MAX_CONN + 64;
epoll_event g_lookEv[kLookMax];
int g_look = -1;
struct Watch {
  u32 events;  // registered epoll events
  u32 pass;    // the last pass that wanted it
  bool on;
};
Watch g_watch[kWatchMax];
int g_watchList[kWatchMax];  // the registered descriptors
int g_watchCount = 0;

void Unwatch(int fd) {
  if (fd < 0 || fd >= kWatchMax || !g_watch[fd].on) return;
  ::epoll_ctl(g_ep, EPOLL_CTL_DEL, fd, nullptr);
  g_watch[fd].on = false;
  for (int i = 0; i < g_watchCount; ++i) {
    if (g_watchList[i] == fd) {
      g_watchList[i] = g_watchList[--g_watchCount];
      break;
    }
  }
}

void CloseFd(int& fd) {
  IoBatch_Flush(fd);  // its answers still queued leave before the close
  Unwatch(fd);
  PollSet_Remove(fd);
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The descriptor that carries a TCP socket's data.
int DataFd(const NX_TCP_SOCKET* s) { return s->role == 0 ? s->acceptedFd : s->fd; }

u32 ReadMss(int fd) {
  int mss = 0;
  socklen_t len = sizeof mss;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &mss, &len) == 0 && mss > 0) return static_cast<u32>(mss);
  return kMss;
}

// Entries at and above this index have never been used: the poller stops there.
int g_connHigh = 0;

bool Register(NX_TCP_SOCKET* s) {
  for (auto& e : ConnSock) {
    if (e == s) return true;
  }
  for (int i = 0; i < NX_MAX_CONN; ++i) {
    if (!ConnSock[i]) {
      ConnSock[i] = s;
      g_connHigh = std::max(g_connHigh, i + 1);
      return true;
    }
  }
  return false;
}

void Unregister(NX_TCP_SOCKET* s) {
  for (auto& e : ConnSock) {
    if (e == s) e = nullptr;
  }
}

u32 OpenTcp(NX_TCP_SOCKET* s) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return NX_NOT_SUCCESSFUL;
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (MustFailUntied(BindToDevice(fd, s->ip, false))) {
    ::close(fd);
    return NX_NOT_SUCCESSFUL;
  }
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (s->tos) ::setsockopt(fd, IPPROTO_IP, IP_TOS, &s->tos, sizeof s->tos);
  if (s->ttl) ::setsockopt(fd, IPPROTO_IP, IP_TTL, &s->ttl, sizeof s->ttl);
  s->fd = fd;
  return NX_SUCCESS;
}

u32 OpenUdp(NX_UDP_SOCKET* s) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return NX_NOT_SUCCESSFUL;
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  s->deviceBound = BindToDevice(fd, s->ip, true);
  if (MustFailUntied(s->deviceBound)) {
    ::close(fd);
    return NX_NOT_SUCCESSFUL;
  }
  if (s->ttl) ::setsockopt(fd, IPPROTO_IP, IP_TTL, &s->ttl, sizeof s->ttl);
  s->fd = fd;
  return NX_SUCCESS;
}

bool BindPort(int fd, u32 port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(static_cast<u16>(port));
  return ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

// Sends what is left of a partly sent packet; true when nothing is left.
bool FlushUnsent(NX_TCP_SOCKET* s) {
  NX_PACKET* p = s->unsent;
  if (!p) return true;
  const int fd = DataFd(s);
  if (fd < 0) {
    _nx_packet_release(p);
    s->unsent = nullptr;
    return true;
  }
  IoBatch_Flush(fd);
  const ssize_t n = ::send(fd, p->nx_packet_prepend_ptr, p->nx_packet_length, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n > 0) {
    p->nx_packet_prepend_ptr += n;
    p->nx_packet_length -= static_cast<u32>(n);
  } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
    p->nx_packet_length = 0;  // the connection failed: the poller reports it
  }
  if (p->nx_packet_length != 0) return false;
  _nx_packet_release(p);
  s->unsent = nullptr;
  return true;
}

// What a socket holds of its stream goes with its connection: the rest of a send
// and what the poller received for it.
void DropHeld(NX_TCP_SOCKET* s) {
  if (s->unsent) _nx_packet_release(s->unsent);
  s->unsent = nullptr;
  if (s->held) _nx_packet_release(s->held);
  s->held = nullptr;
}

u16 Checksum(const u8* p, size_t n) {
  u32 sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<u32>(p[i] << 8 | p[i + 1]);
  if (n & 1) sum += static_cast<u32>(p[n - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<u16>(~sum);
}

void PutBE16(u8* p, u16 v) {
  p[0] = static_cast<u8>(v >> 8);
  p[1] = static_cast<u8>(v);
}

}  // namespace

bool Nx_PingAllowed(const NX_IP* ip, u32 address) {
  if (address == 0) return true;
  if (address == 0xFFFFFFFFu || (address >> 28) == 0xE) return false;  // broadcast, multicast
  // On our own subnet, the network and broadcast addresses are no hosts (a /31 and /32 have none).
  if (ip->netmask != 0 && ip->netmask < 0xFFFFFFFEu && (address & ip->netmask) == ip->network) {
    const u32 host = address & ~ip->netmask;
    if (host == 0 || host == ~ip->netmask) return false;
  }
  return true;
}

namespace {

void LinkSettings(NX_IP* ip, int fd) {
  ethtool_cmd cmd{};
  cmd.cmd = ETHTOOL_GSET;
  ifreq r = Req(ip->ifname);
  r.ifr_data = reinterpret_cast<char*>(&cmd);
  if (::ioctl(fd, SIOCETHTOOL, &r) != 0) return;
  const u32 speed = ethtool_cmd_speed(&cmd);
  const u32 code = speed >= 1000 ? 2 : speed >= 100 ? 1 : 0;
  ip->linkStatus = code | (cmd.duplex == DUPLEX_FULL ? 0x100 : 0);
}

}  // namespace

void Nx_SetTickSource(u32 (*tick)()) { g_tick = tick ? tick : FPGA_GetFrt; }

// ---------------------------------------------------------------- packets

u32 _nx_packet_pool_create(NX_PACKET_POOL* pool, const char* name, u32 payloadSize, void* memory, u32 memorySize) {
  std::memset(pool, 0, sizeof *pool);
  pool->nx_packet_pool_name = name;
  pool->nx_packet_pool_start = static_cast<u8*>(memory);
  pool->nx_packet_pool_size = memorySize;
  pool->nx_packet_pool_payload_size = payloadSize;
  // Each packet: its header, then the payload, kept aligned for the next header.
  const size_t stride = (sizeof(NX_PACKET) + payloadSize + alignof(NX_PACKET) - 1) / alignof(NX_PACKET) * alignof(NX_PACKET);
  const u8* base = static_cast<u8*>(memory);
  const size_t skew = (alignof(NX_PACKET) - reinterpret_cast<uintptr_t>(base) % alignof(NX_PACKET)) % alignof(NX_PACKET);
  const u32 count = memorySize > skew ? static_cast<u32>((memorySize - skew) / stride) : 0;
  pool->nx_packet_pool_start += skew;
  NX_PACKET* prev = nullptr;
  for (u32 i = 0; i < count; ++i) {
    auto* p = reinterpret_cast<NX_PACKET*>(pool->nx_packet_pool_start + i * stride);
    std::memset(p, 0, sizeof *p);
    p->nx_packet_pool_owner = pool;
    p->nx_packet_state = NX_PACKET_FREE;
    p->nx_packet_data_start = reinterpret_cast<u8*>(p) + sizeof(NX_PACKET);
    p->nx_packet_data_end = p->nx_packet_data_start + payloadSize;
    p->nx_packet_prepend_ptr = p->nx_packet_append_ptr = p->nx_packet_data_start;
    if (prev) prev->nx_packet_pool_next = p;
    prev = p;
  }
  pool->nx_packet_pool_total = pool->nx_packet_pool_available = count;
  pool->nx_packet_pool_search = count ? reinterpret_cast<NX_PACKET*>(pool->nx_packet_pool_start) : nullptr;
  return NX_SUCCESS;
}

u32 _nx_packet_allocate(NX_PACKET_POOL* pool, NX_PACKET** packet, u32, u32 wait) {
  *packet = nullptr;
  if (!pool || pool->nx_packet_pool_total == 0) return NX_NOT_SUCCESSFUL;
  // First fit in memory order, searched from the lowest packet that may be free
  // rather than from the start of the pool on every allocation.
  NX_PACKET* p = pool->nx_packet_pool_search;  // none: every packet is taken
  while (p && p->nx_packet_state != NX_PACKET_FREE) p = p->nx_packet_pool_next;
  if (!p) {
    pool->nx_packet_pool_available = 0;
    pool->nx_packet_pool_search = nullptr;
    ++pool->nx_packet_pool_empty_requests;
    if (wait) ++pool->nx_packet_pool_empty_suspensions;
    return NX_NOT_SUCCESSFUL;
  }
  p->nx_packet_state = NX_PACKET_ALLOCATED;
  p->nx_packet_prepend_ptr = p->nx_packet_append_ptr = p->nx_packet_data_start;
  p->nx_packet_length = 0;
  if (pool->nx_packet_pool_available) pool->nx_packet_pool_available--;
  pool->nx_packet_pool_search = p->nx_packet_pool_next;
  *packet = p;
  return NX_SUCCESS;
}

u32 _nx_packet_release(NX_PACKET* packet) {
  // Releasing twice is harmless: callers release after a failed send that released already.
  if (!packet) return NX_INVALID_PACKET;
  if (packet->nx_packet_state == NX_PACKET_ALLOCATED) {
    NX_PACKET_POOL* pool = packet->nx_packet_pool_owner;
    if (pool) {
      pool->nx_packet_pool_available++;
      const auto at = reinterpret_cast<uintptr_t>(packet);
      if (!pool->nx_packet_pool_search || at < reinterpret_cast<uintptr_t>(pool->nx_packet_pool_search)) {
        pool->nx_packet_pool_search = packet;
      }
    }
  } else if (packet->nx_packet_pool_owner) {
    ++packet->nx_packet_pool_owner->nx_packet_pool_invalid_releases;
  }
  packet->nx_packet_state = NX_PACKET_FREE;
  packet->nx_packet_prepend_ptr = packet->nx_packet_append_ptr = packet->nx_packet_data_start;
  packet->nx_packet_length = 0;
  packet->nx_packet_queue_next = nullptr;
  packet->nx_packet_next = nullptr;
  return NX_SUCCESS;
}

u32 _nx_packet_data_append(NX_PACKET* packet, const void* data, u32 size, NX_PACKET_POOL*, u32) {
  if (!packet || packet->nx_packet_state != NX_PACKET_ALLOCATED) return NX_NOT_SUCCESSFUL;
  // What does not fit the payload is refused rather than written past the packet.
  if (size > static_cast<size_t>(packet->nx_packet_data_end - packet->nx_packet_append_ptr)) return NX_NOT_SUCCESSFUL;
  std::memcpy(packet->nx_packet_append_ptr, data, size);
  packet->nx_packet_append_ptr += size;
  packet->nx_packet_length += size;
  return NX_SUCCESS;
}

u32 _nx_packet_copy(NX_PACKET* packet, NX_PACKET** out, NX_PACKET_POOL* pool, u32 wait) {
  *out = nullptr;
  if (!packet || packet->nx_packet_state != NX_PACKET_ALLOCATED || packet->nx_packet_length == 0) return NX_INVALID_PACKET;
  NX_PACKET* copy = nullptr;
  if (_nx_packet_allocate(pool, &copy, 0, wait) != NX_SUCCESS) return NX_NOT_SUCCESSFUL;
  if (_nx_packet_data_append(copy, packet->nx_packet_prepend_ptr, packet->nx_packet_length, pool, wait) != NX_SUCCESS) {
    _nx_packet_release(copy);
    return NX_NOT_SUCCESSFUL;
  }
  *out = copy;
  return NX_SUCCESS;
}

// ---------------------------------------------------------------- IP instances

void PortDisable(const char* ifname) {
  if (!MayConfigure()) return;
  CtlSock s;
  if (s.fd < 0) return;
  ifreq r = Req(ifname);
  PutAddr(&r.ifr_addr, 0);
  ::ioctl(s.fd, SIOCSIFADDR, &r);
  r = Req(ifname);
  if (::ioctl(s.fd, SIOCGIFFLAGS, &r) == 0) {
    r.ifr_flags = static_cast<short>(r.ifr_flags & ~IFF_UP);
    ::ioctl(s.fd, SIOCSIFFLAGS, &r);
  }
}

u32 _nx_system_initialize() {
  PortDisable("eth1");
  return NX_SUCCESS;
}

u32 _nx_ip_create(NX_IP* ip, const char* ifname, u32 address, u32 netmask, NX_PACKET_POOL* pool, void*, void*, u32,
                  u32) {
  std::memset(ip, 0, sizeof *ip);
  std::snprintf(ip->ifname, sizeof ip->ifname, "%s", ifname);
  ip->address = address;
  ip->netmask = netmask;
  ip->network = address & netmask;
  ip->defaultPool = pool;
  ip->pingFd = -1;
  if (std::strcmp(ifname, "mlan0") == 0) {
    ip->instance = 2;
    return NX_SUCCESS;
  }
  if (std::strcmp(ifname, "uap0") == 0) {
    ip->instance = 3;
    return NX_SUCCESS;
  }
  if (std::strncmp(ifname, "eth", 3) != 0 || ifname[3] < '0' || ifname[3] > '9') {
    ip->instance = 0xFF;  // another interface (loopback in tests): used as it is
    return NX_SUCCESS;
  }
  ip->instance = static_cast<u32>(ifname[3] - '0');
  return _nx_ip_address_set(ip, address, netmask) == NX_SUCCESS ? NX_SUCCESS : NX_NOT_SUCCESSFUL;
}

u32 _nx_ip_address_set(NX_IP* ip, u32 address, u32 netmask) {
  ip->addressRead = 0;  // whatever comes of it is read afresh
  if (address == 0 && ip->clearFlag1) {
    ip->clearFlag1 = 0;
  } else if (address == 0 && ip->clearFlag2) {
    ip->clearFlag2 = 0;
    PortDisable(ip->ifname);
    ip->flagsRead = 0;
    ip->address = 0;
    ip->netmask = 0;
    ip->network = 0;
    return NX_SUCCESS;
  }
  if (!MayConfigure()) return NX_NOT_SUCCESSFUL;
  CtlSock s;
  if (s.fd < 0) return NX_NOT_SUCCESSFUL;
  ifreq r = Req(ip->ifname);
  ip->wantPending = 0;
  if (::ioctl(s.fd, SIOCGIFINDEX, &r) != 0) {
    // No such interface yet: the address waits for it.
    if (address != 0) {
      ip->wantPending = 1;
      ip->wantAddress = address;
      ip->wantNetmask = netmask;
      ip->wantStamp = g_tick();
    }
    return NX_NOT_SUCCESSFUL;
  }
  r = Req(ip->ifname);
  if (::ioctl(s.fd, SIOCGIFADDR, &r) == 0) {
    // Setting 0.0.0.0 removes the address the interface had.
    ifreq d = Req(ip->ifname);
    PutAddr(&d.ifr_addr, 0);
    ::ioctl(s.fd, SIOCSIFADDR, &d);
  }
  r = Req(ip->ifname);
  PutAddr(&r.ifr_addr, address);
  if (::ioctl(s.fd, SIOCSIFADDR, &r) != 0) return NX_NOT_SUCCESSFUL;
  r = Req(ip->ifname);
  PutAddr(&r.ifr_netmask, netmask);
  if (::ioctl(s.fd, SIOCSIFNETMASK, &r) != 0) {
    if (errno == EINVAL) {
      ip->netmaskError = 1;
      return NX_IP_ADDRESS_ERROR;
    }
    return NX_NOT_SUCCESSFUL;
  }
  ip->netmaskError = 0;
  r = Req(ip->ifname);
  if (::ioctl(s.fd, SIOCGIFFLAGS, &r) != 0) return NX_NOT_SUCCESSFUL;
  r.ifr_flags = static_cast<short>(r.ifr_flags | IFF_UP | IFF_RUNNING);
  if (::ioctl(s.fd, SIOCSIFFLAGS, &r) != 0) return NX_NOT_SUCCESSFUL;
  ip->address = address;
  ip->netmask = netmask;
  ip->network = address & netmask;
  ip->flagsRead = 0;  // the interface was just brought up: read its state afresh
  if (ip->gateway) _nx_ip_gateway_address_set(ip, ip->gateway);
  return NX_SUCCESS;
}

u32 _nx_ip_address_get(NX_IP* ip, u32* address, u32* netmask) {
  // Asked on every Ethernet step: while passes run the kernel is asked at most once
  // a second (an address changed outside the controller is seen within it), through
  // the kept socket.
  const u32 now = g_tick();
  if (ip->addressRead && now - ip->addressStamp < 10000 && PollSet_Polling()) {
    if (address) *address = ip->address;
    if (netmask) *netmask = ip->netmask;
    return NX_SUCCESS;
  }
  ip->addressRead = 0;
  const int fd = StateFd();
  if (fd < 0) return NX_NOT_SUCCESSFUL;
  ifreq r = Req(ip->ifname);
  if (::ioctl(fd, SIOCGIFADDR, &r) != 0) return NX_NOT_SUCCESSFUL;
  ip->address = GetAddr(&r.ifr_addr);
  r = Req(ip->ifname);
  if (::ioctl(fd, SIOCGIFNETMASK, &r) != 0) return NX_NOT_SUCCESSFUL;
  ip->netmask = GetAddr(&r.ifr_netmask);
  ip->network = ip->address & ip->netmask;
  ip->addressRead = 1;
  ip->addressStamp = now;
  if (address) *address = ip->address;
  if (netmask) *netmask = ip->netmask;
  return NX_SUCCESS;
}

u32 _nx_ip_gateway_address_set(NX_IP* ip, u32 gateway) {
  if (!MayConfigure()) return NX_NOT_SUCCESSFUL;
  CtlSock s;
  if (s.fd < 0) return NX_NOT_SUCCESSFUL;
  rtentry rt{};
  PutAddr(&rt.rt_dst, 0);
  PutAddr(&rt.rt_genmask, 0);
  char dev[IFNAMSIZ];
  std::snprintf(dev, sizeof dev, "%s", ip->ifname);
  rt.rt_dev = dev;
  ::ioctl(s.fd, SIOCDELRT, &rt);  // the old default route, when there is one
  rt.rt_flags = RTF_UP | RTF_GATEWAY;
  PutAddr(&rt.rt_gateway, gateway);
  if (::ioctl(s.fd, SIOCADDRT, &rt) != 0) return NX_NOT_SUCCESSFUL;
  ip->gateway = gateway;
  return NX_SUCCESS;
}

u32 _nx_ip_driver_direct_command(NX_IP* ip, u32 command, u32* out) {
  u32 value = 0;
  if (ip->address == 0 && ip->wantPending && g_tick() - ip->wantStamp >= 10000) {
    ip->wantStamp = g_tick();
    CtlSock s;
    ifreq r = Req(ip->ifname);
    if (s.fd >= 0 && ::ioctl(s.fd, SIOCGIFINDEX, &r) == 0) _nx_ip_address_set(ip, ip->wantAddress, ip->wantNetmask);
  }
  if (ip->address != 0) {
    const int fd = StateFd();
    const u32 now = g_tick();
    // Asked several times a pass: while passes run, the kernel is asked at most
    // once a second (the link debounce is two seconds); otherwise every time.
    if (!ip->flagsRead || now - ip->flagsStamp >= 10000 || !PollSet_Polling()) {
      ifreq r = Req(ip->ifname);
      // An interface that does not exist reads as down.
      ip->flagsRunning = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &r) == 0 && (r.ifr_flags & IFF_UP) &&
                         (r.ifr_flags & IFF_RUNNING);
      ip->flagsRead = 1;
      ip->flagsStamp = now;
    }
    const bool running = ip->flagsRunning != 0;
    if (running) {
      if (!ip->linkUp) {
        ip->linkUp = 1;
        ip->linkStamp = now;
        ip->linkRereadDone = 0;
        LinkSettings(ip, fd);
      } else if (!ip->linkRereadDone && now - ip->linkStamp >= 100000) {
        ip->linkRereadDone = 1;
        LinkSettings(ip, fd);
      }
    } else {
      ip->linkUp = 0;
    }
    switch (command) {
      case NX_LINK_GET_SPEED: value = ip->linkStatus & 0xFF; break;
      case NX_LINK_GET_DUPLEX_TYPE: value = (ip->linkStatus & 0x100) ? 1 : 0; break;
      case NX_LINK_GET_RX_COUNT: value = ip->linkUp ? ip->packetsReceived : 0; break;
      case NX_LINK_GET_TX_COUNT: value = ip->linkUp ? ip->packetsSent : 0; break;
      default: break;
    }
  }
  if (out) *out = value;
  return NX_SUCCESS;
}

u32 _nx_arp_dynamic_entry_set(NX_IP* ip, u32 address, u32 macHigh, u32 macLow) {
  if (!MayConfigure()) return NX_NOT_SUCCESSFUL;
  CtlSock s;
  if (s.fd < 0) return NX_NOT_SUCCESSFUL;
  arpreq req{};
  PutAddr(&req.arp_pa, address);
  req.arp_ha.sa_family = ARPHRD_ETHER;
  const u8 mac[6] = {static_cast<u8>(macHigh >> 8), static_cast<u8>(macHigh), static_cast<u8>(macLow >> 24),
                     static_cast<u8>(macLow >> 16), static_cast<u8>(macLow >> 8), static_cast<u8>(macLow)};
  std::memcpy(req.arp_ha.sa_data, mac, 6);
  req.arp_flags = ATF_PERM | ATF_COM;
  std::snprintf(req.arp_dev, sizeof req.arp_dev, "%s", ip->ifname);
  return ::ioctl(s.fd, SIOCSARP, &req) == 0 ? NX_SUCCESS : NX_NOT_SUCCESSFUL;
}

namespace {

// Only echo replies reach the ping socket (it sees each packet from its IPv4
// header): it is read only while a ping waits, and every other ICMP packet of
// the interface would otherwise fill its queue until the reply found no room.
const sock_filter kOnlyEchoReplies[] = {
    BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, 0),
    BPF_STMT(BPF_LD | BPF_B | BPF_IND, 0),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 1),
    BPF_STMT(BPF_RET | BPF_K, 0xFFFF),
    BPF_STMT(BPF_RET | BPF_K, 0),
};

}  // namespace

u32 _nx_icmp_enable(NX_IP* ip) {
  CloseFd(ip->pingFd);
  const int fd = ::socket(AF_INET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd < 0) return NX_NOT_SUCCESSFUL;
  const int one = 1;
  const sock_fprog prog{static_cast<unsigned short>(std::size(kOnlyEchoReplies)),
                        const_cast<sock_filter*>(kOnlyEchoReplies)};
  if (MustFailUntied(BindToDevice(fd, ip, true)) || ::setsockopt(fd, IPPROTO_IP, IP_HDRINCL, &one, sizeof one) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog) != 0) {
    ::close(fd);
    return NX_NOT_SUCCESSFUL;
  }
  // What came before the filter was attached is of no use.
  u8 old[128];
  while (::recv(fd, old, sizeof old, MSG_DONTWAIT) >= 0) {
  }
  ip->pingFd = fd;
  return NX_SUCCESS;
}

bool Nx_IsEchoReply(const u8* d, size_t size, u32 from, u16 id) {
  if (size < 20) return false;
  const size_t ihl = static_cast<size_t>(d[0] & 0x0F) * 4;
  if ((d[0] >> 4) != 4 || ihl < 20 || size < ihl + 8 || d[9] != IPPROTO_ICMP) return false;
  const u32 src = static_cast<u32>(d[12]) << 24 | static_cast<u32>(d[13]) << 16 | static_cast<u32>(d[14]) << 8 | d[15];
  const u8* icmp = d + ihl;
  const u16 replyId = static_cast<u16>(icmp[4] << 8 | icmp[5]);
  return src == from && icmp[0] == 0 && icmp[1] == 0 && replyId == id;
}

u32 _nx_icmp_ping(NX_IP* ip, u32 address, const void*, u32, NX_PACKET** reply, u32 waitMs) {
  if (reply) *reply = nullptr;
  const u32 now = g_tick();
  if (ip->pingPending && now - ip->pingSent >= waitMs * 10u) {
    ip->pingPending = 0;
    return NX_NO_RESPONSE;
  }
  if (ip->pingPending && ip->pingTarget == address) {
    NX_PACKET* p = nullptr;
    if (_nx_packet_allocate(ip->defaultPool, &p, 0, 0) != NX_SUCCESS) return NX_NOT_SUCCESSFUL;
    u32 status = NX_NOT_SUCCESSFUL;
    // Other ICMP traffic (our own request on loopback, other replies) is read past.
    for (int i = 0; i < 16; ++i) {
      u8 buf[128];
      const ssize_t n = ::recv(ip->pingFd, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) break;
      if (Nx_IsEchoReply(buf, static_cast<size_t>(n), address, ip->pingId)) {
        ip->pingReplies++;
        ip->pingElapsed = now - ip->pingSent;
        status = NX_SUCCESS;
        break;
      }
    }
    _nx_packet_release(p);
    return status;
  }
  if (ip->pingFd < 0 || !Nx_PingAllowed(ip, address)) return NX_NOT_SUCCESSFUL;
  // Replies that came too late for earlier pings are dropped before a new one goes out.
  for (int i = 0; i < 64; ++i) {
    u8 late[128];
    if (::recv(ip->pingFd, late, sizeof late, MSG_DONTWAIT) < 0) break;
  }
  static std::mt19937 rng{std::random_device{}()};
  ip->pingId = static_cast<u16>(rng());
  u8 d[28] = {};
  d[0] = 0x45;
  PutBE16(d + 2, 28);
  d[8] = 64;
  d[9] = IPPROTO_ICMP;
  const u32 src = ip->address;
  const u8 s4[4] = {static_cast<u8>(src >> 24), static_cast<u8>(src >> 16), static_cast<u8>(src >> 8), static_cast<u8>(src)};
  const u8 t4[4] = {static_cast<u8>(address >> 24), static_cast<u8>(address >> 16), static_cast<u8>(address >> 8),
                    static_cast<u8>(address)};
  std::memcpy(d + 12, s4, 4);
  std::memcpy(d + 16, t4, 4);
  PutBE16(d + 10, Checksum(d, 20));
  d[20] = 8;
  PutBE16(d + 24, ip->pingId);
  PutBE16(d + 22, Checksum(d + 20, 8));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(address);
  if (::sendto(ip->pingFd, d, sizeof d, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&to), sizeof to) != sizeof d) {
    return NX_NOT_SUCCESSFUL;
  }
  ip->pingTarget = address;
  ip->pingPending = 1;
  ip->pingSent = now;
  ip->pingRequests++;
  return NX_IN_PROGRESS;
}

u32 _nx_igmp_multicast_join(NX_IP* ip, u32 group, int descriptor) {
  for (u32 i = 0; i < ip->multicastCount; ++i) {
    if (ip->multicastGroups[i] == group) return NX_SUCCESS;
  }
  if (ip->multicastCount >= NX_MAX_MULTICAST || descriptor < 0) return NX_NOT_SUCCESSFUL;
  ip_mreq m{};
  m.imr_multiaddr.s_addr = htonl(group);
  m.imr_interface.s_addr = htonl(ip->address);
  if (::setsockopt(descriptor, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0) return NX_NOT_SUCCESSFUL;
  ip->multicastGroups[ip->multicastCount++] = group;
  return NX_SUCCESS;
}

u32 _nx_igmp_multicast_leave(NX_IP* ip, u32 group, int descriptor) {
  ip_mreq m{};
  m.imr_multiaddr.s_addr = htonl(group);
  m.imr_interface.s_addr = htonl(ip->address);
  if (::setsockopt(descriptor, IPPROTO_IP, IP_DROP_MEMBERSHIP, &m, sizeof m) != 0) return NX_NOT_SUCCESSFUL;
  for (u32 i = 0; i < ip->multicastCount; ++i) {
    if (ip->multicastGroups[i] == group) {
      ip->multicastGroups[i] = ip->multicastGroups[--ip->multicastCount];
      break;
    }
  }
  return NX_SUCCESS;
}

u32 _nx_arp_enable(NX_IP*, void*, u32) { return NX_SUCCESS; }
u32 _nx_igmp_enable(NX_IP*) { return NX_SUCCESS; }
u32 _nx_udp_enable(NX_IP*) { return NX_SUCCESS; }
u32 _nx_tcp_enable(NX_IP*) { return NX_SUCCESS; }
u32 _nx_tcp_socket_transmit_configure(NX_TCP_SOCKET*, u32, u32, u32, u32) { return NX_SUCCESS; }
void Etn_IrqInit() {}
void* Etn_Driver(void* arg) { return arg; }

void Etn_GetMacId() {
  CtlSock s;
  const char* names[] = {"eth0", "eth1"};
  for (int port = 0; port < 2; ++port) {
    ifreq r = Req(names[port]);
    if (s.fd < 0 || ::ioctl(s.fd, SIOCGIFHWADDR, &r) != 0) continue;
    u8* mac = tinyImage + 8 + 6 * port;
    std::memcpy(mac, r.ifr_hwaddr.sa_data, 6);
    std::snprintf(reinterpret_cast<char*>(tinyImage + (port ? 50 : 32)), 18, "%02X:%02X:%02X:%02X:%02X:%02X", mac[0],
                  mac[1], mac[2], mac[3], mac[4], mac[5]);
  }
}

void Etn_SetMacId(const u8* mac, int port) {
  const char* ifname = port ? "eth1" : "eth0";
  CtlSock s;
  ifreq r = Req(ifname);
  r.ifr_hwaddr.sa_family = ARPHRD_ETHER;
  std::memcpy(r.ifr_hwaddr.sa_data, mac, 6);
  if (!MayConfigure()) {
    errno = EPERM;
    std::perror("SIOCSIFHWADDR");
  } else if (s.fd < 0 || ::ioctl(s.fd, SIOCSIFHWADDR, &r) != 0) {
    std::perror("SIOCSIFHWADDR");
  }
  const u8* stored = tinyImage + 8 + 6 * (port ? 1 : 0);
  std::snprintf(reinterpret_cast<char*>(tinyImage + (port ? 50 : 32)), 18, "%02X:%02X:%02X:%02X:%02X:%02X", stored[0],
                stored[1], stored[2], stored[3], stored[4], stored[5]);
}

// ---------------------------------------------------------------- TCP

u32 _nx_tcp_socket_create(NX_IP* ip, NX_TCP_SOCKET* socket, const char* name, u32 tos, u32 fragment, u32 ttl,
                          u32 window, NxTcpCallback urgent, NxTcpCallback disconnect) {
  if (socket->name && socket->fd >= 0) {
    Unwatch(socket->fd);
    ::close(socket->fd);
  }
  std::memset(socket, 0, sizeof *socket);
  socket->fd = -1;
  socket->acceptedFd = -1;
  socket->ip = ip;
  socket->name = name;
  socket->tos = tos;
  socket->ttl = ttl;
  socket->fragment = fragment & 0x4000;
  socket->window = window;
  socket->urgentCallback = urgent;
  socket->disconnectCallback = disconnect;
  socket->mss = kMss;
  socket->writable = 1;
  socket->state = NX_TCP_CLOSED;
  socket->role = 1;
  return OpenTcp(socket);
}

u32 _nx_tcp_client_socket_bind(NX_TCP_SOCKET* socket, u32 port, u32) {
  if (socket->bound) return NX_ALREADY_BOUND;
  if (socket->fd < 0 && OpenTcp(socket) != NX_SUCCESS) return NX_NOT_SUCCESSFUL;
  if (port != NX_ANY_PORT && !BindPort(socket->fd, port)) return NX_NOT_BOUND;
  socket->port = port;
  socket->bound = 1;
  return NX_SUCCESS;
}

u32 _nx_tcp_client_socket_unbind(NX_TCP_SOCKET* socket) {
  if (socket->state != NX_TCP_CLOSED) return NX_NOT_CLOSED;
  if (!socket->bound) return NX_NOT_BOUND;
  socket->bound = 0;
  return NX_SUCCESS;
}

u32 _nx_tcp_client_socket_connect(NX_TCP_SOCKET* socket, u32 address, u32 port, u32 wait) {
  if (!socket->bound) return NX_NOT_BOUND;
  if (socket->state == NX_TCP_ESTABLISHED) return NX_SUCCESS;
  if (socket->state == NX_TCP_SYN_SENT) return NX_IN_PROGRESS;
  if (socket->state != NX_TCP_CLOSED) return NX_NOT_CLOSED;
  if (socket->fd < 0 && OpenTcp(socket) != NX_SUCCESS) return NX_NOT_SUCCESSFUL;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(address);
  a.sin_port = htons(static_cast<u16>(port));
  const int rc = ::connect(socket->fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  if (rc != 0 && errno != EINPROGRESS && errno != EALREADY && errno != EISCONN) return NX_NOT_CONNECTED;
  socket->peerAddress = address;
  socket->peerPort = port;
  socket->role = 1;
  if (rc == 0 || errno == EISCONN) {
    socket->state = NX_TCP_ESTABLISHED;
    socket->mss = ReadMss(socket->fd);
    return NX_SUCCESS;
  }
  socket->state = NX_TCP_SYN_SENT;
  Register(socket);
  if (wait == NX_NO_WAIT) return NX_IN_PROGRESS;
  // With a wait the connection is reported only once it is really there; it is
  // looked at once, without waiting, and otherwise the poller completes it.
  pollfd p{socket->fd, POLLOUT, 0};
  int err = 0;
  socklen_t len = sizeof err;
  if (::poll(&p, 1, 0) == 1 && ::getsockopt(socket->fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0 &&
      (p.revents & POLLOUT)) {
    socket->state = NX_TCP_ESTABLISHED;
    socket->mss = ReadMss(socket->fd);
    return NX_SUCCESS;
  }
  return NX_IN_PROGRESS;
}

u32 _nx_tcp_server_socket_listen(NX_IP*, u32 port, NX_TCP_SOCKET* socket, u32, NxListenCallback listen) {
  if (socket->state != NX_TCP_CLOSED) return NX_NOT_CLOSED;
  if (socket->bound) return NX_ALREADY_BOUND;
  if (socket->fd < 0 && OpenTcp(socket) != NX_SUCCESS) return NX_NOT_SUCCESSFUL;
  if (!BindPort(socket->fd, port)) return NX_NOT_BOUND;
  if (::listen(socket->fd, NX_LISTEN_QUEUE) != 0) return NX_NOT_SUCCESSFUL;
  socket->port = port;
  socket->bound = 1;
  socket->state = NX_TCP_LISTEN_STATE;
  socket->role = 0;
  socket->listenMarker = kListenMarker;
  socket->listenCallback = listen;
  if (!Register(socket)) return NX_NOT_SUCCESSFUL;
  return NX_SUCCESS;
}

u32 _nx_tcp_server_socket_relisten(NX_IP* ip, u32 port, NX_TCP_SOCKET* socket) {
  if (socket->state != NX_TCP_CLOSED) return NX_NOT_CLOSED;
  for (NX_TCP_SOCKET* other : ConnSock) {
    if (!other || other == socket || other->ip != ip || other->port != port || other->role != 0 ||
        other->listenMarker != kListenMarker || other->fd < 0) {
      continue;
    }
    if (!socket->listenCallback) socket->listenCallback = other->listenCallback;
    if (socket->fd >= 0 && socket->fd != other->fd) {
      Unwatch(socket->fd);
      ::close(socket->fd);
    }
    socket->fd = other->fd;
    socket->port = port;
    socket->bound = 1;
    socket->state = NX_TCP_LISTEN_STATE;
    socket->role = 0;
    socket->listenMarker = kListenMarker;
    return Register(socket) ? NX_SUCCESS : NX_NOT_SUCCESSFUL;
  }
  if (!socket->listenCallback) return NX_NOT_SUCCESSFUL;
  socket->bound = 0;
  return _nx_tcp_server_socket_listen(ip, port, socket, 16, socket->listenCallback) == NX_SUCCESS ? NX_SUCCESS
                                                                                                  : NX_NOT_SUCCESSFUL;
}

u32 _nx_tcp_server_socket_accept(NX_TCP_SOCKET* socket, u32 wait) {
  if (socket->state != NX_TCP_LISTEN_STATE) return NX_NOT_LISTEN_STATE;
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  const int fd = ::accept4(socket->fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return NX_NOT_SUCCESSFUL;
  socket->acceptedFd = fd;
  socket->mss = ReadMss(fd);
  socket->peerAddress = ntohl(peer.sin_addr.s_addr);
  socket->peerPort = ntohs(peer.sin_port);
  socket->state = NX_TCP_ESTABLISHED;
  socket->writable = 1;
  socket->transmitStatus = 0;
  return wait != NX_NO_WAIT ? NX_SUCCESS : NX_IN_PROGRESS;
}

u32 _nx_tcp_server_socket_unaccept(NX_TCP_SOCKET* socket) {
  if (socket->acceptedFd < 0) return NX_NOT_SUCCESSFUL;
  DropHeld(socket);
  CloseFd(socket->acceptedFd);
  if (socket->state != NX_TCP_CLOSED) socket->state = NX_TCP_LISTEN_STATE;
  return NX_SUCCESS;
}

u32 _nx_tcp_server_socket_unlisten(NX_IP* ip, u32 port) {
  for (NX_TCP_SOCKET* s : ConnSock) {
    if (s && s->ip == ip && s->port == port && s->role == 0) {
      s->listenMarker = 0;  // let the delete free the entry and the descriptor
      if (s->acceptedFd >= 0) CloseFd(s->acceptedFd);
      _nx_tcp_socket_delete(s);
    }
  }
  return NX_SUCCESS;
}

u32 _nx_tcp_socket_delete(NX_TCP_SOCKET* socket) {
  if (socket->fd < 0 && socket->acceptedFd < 0) return NX_SUCCESS;
  DropHeld(socket);
  if (socket->listenMarker != kListenMarker) Unregister(socket);
  if (socket->role == 1) {
    CloseFd(socket->fd);
  } else if (socket->acceptedFd >= 0) {
    CloseFd(socket->acceptedFd);
    socket->state = NX_TCP_LISTEN_STATE;
  } else {
    // A listening descriptor shared with other sockets stays open while one of them still uses it.
    bool shared = false;
    for (NX_TCP_SOCKET* o : ConnSock) shared = shared || (o && o != socket && o->fd == socket->fd);
    if (!shared) {
      Unwatch(socket->fd);
      ::close(socket->fd);
    }
    socket->fd = -1;
    Unregister(socket);
    socket->listenMarker = 0;
  }
  if (socket->listenMarker != kListenMarker) {
    socket->state = NX_TCP_CLOSED;
    socket->fd = -1;
    socket->bound = 0;
  }
  return NX_SUCCESS;
}

u32 _nx_tcp_socket_disconnect(NX_TCP_SOCKET* socket, u32) { return _nx_tcp_socket_delete(socket); }

namespace {
u32 TcpSend(NX_TCP_SOCKET* socket, NX_PACKET* packet, bool queue) {
  if (!packet || packet->nx_packet_state != NX_PACKET_ALLOCATED) return NX_INVALID_PACKET;
  u32 status = NX_SUCCESS;
  if (!socket->bound) status = NX_NOT_BOUND;
  else if (socket->state != NX_TCP_ESTABLISHED) status = NX_NOT_CONNECTED;
  else if (!socket->writable || !FlushUnsent(socket)) status = NX_TX_QUEUE_DEPTH;
  if (status != NX_SUCCESS) {
    _nx_packet_release(packet);
    return status;
  }
  const int fd = DataFd(socket);
  if (queue && IoBatch_Send(fd, packet->nx_packet_prepend_ptr, packet->nx_packet_length)) {
    _nx_packet_release(packet);
    socket->ip->packetsSent++;
    return NX_SUCCESS;
  }
  IoBatch_Flush(fd);  // after what is queued before it
  const ssize_t n = ::send(fd, packet->nx_packet_prepend_ptr, packet->nx_packet_length, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
    _nx_packet_release(packet);
    return NX_NOT_SUCCESSFUL;
  }
  socket->ip->packetsSent++;
  const u32 taken = n > 0 ? static_cast<u32>(n) : 0;
  if (taken < packet->nx_packet_length) {
    // The rest goes out from the poller; until then the socket reads as not writable.
    packet->nx_packet_prepend_ptr += taken;
    packet->nx_packet_length -= taken;
    socket->unsent = packet;
    socket->writable = 0;
    socket->transmitStatus = 2;
    return NX_SUCCESS;
  }
  _nx_packet_release(packet);
  return NX_SUCCESS;
}
}  // namespace

u32 _nx_tcp_socket_send(NX_TCP_SOCKET* socket, NX_PACKET* packet, u32) { return TcpSend(socket, packet, false); }

u32 Nx_TcpSendQueued(NX_TCP_SOCKET* socket, NX_PACKET* packet) { return TcpSend(socket, packet, true); }

u32 _nx_tcp_socket_receive(NX_TCP_SOCKET* socket, NX_PACKET** packet, u32) {
  *packet = nullptr;
  if (!socket->bound) return NX_NOT_BOUND;
  if (NX_PACKET* held = socket->held) {
    // What the poller received for it comes first; the kernel's is read after it.
    socket->held = nullptr;
    socket->dataWaiting = 0;
    socket->ip->packetsReceived++;
    *packet = held;
    return NX_SUCCESS;
  }
  NX_PACKET* p = nullptr;
  if (_nx_packet_allocate(socket->ip->defaultPool, &p, 0, 0) != NX_SUCCESS) return NX_NO_PACKET;
  const int fd = DataFd(socket);
  const u32 room = std::min<u32>(NX_RECEIVE_MAX, socket->ip->defaultPool->nx_packet_pool_payload_size);
  const ssize_t n = fd >= 0 ? ::recv(fd, p->nx_packet_append_ptr, room, MSG_DONTWAIT) : -1;
  socket->dataWaiting = 0;
  if (n <= 0) {
    _nx_packet_release(p);
    return NX_NO_PACKET;
  }
  p->nx_packet_append_ptr += n;
  p->nx_packet_length = static_cast<u32>(n);
  socket->ip->packetsReceived++;
  *packet = p;
  return NX_SUCCESS;
}

u32 _nx_tcp_socket_receive_notify(NX_TCP_SOCKET* socket, NxTcpCallback callback) {
  socket->receiveNotify = callback;
  return NX_SUCCESS;
}

// ---------------------------------------------------------------- UDP

u32 _nx_udp_socket_create(NX_IP* ip, NX_UDP_SOCKET* socket, const char* name, u32 tos, u32 fragment, u32 ttl,
                          u32 queueMax) {
  std::memset(socket, 0, sizeof *socket);
  socket->fd = -1;
  socket->ip = ip;
  socket->name = name;
  socket->tos = tos;
  socket->fragment = fragment;
  socket->ttl = ttl;
  socket->queueMax = queueMax;
  return OpenUdp(socket);
}

namespace {

// A port's socket kept untied while its interface is missing (the simulated
// board's second port) is not bound to its port meanwhile: bound on every
// address, it would take the datagrams of the namespace's own port (the socket
// bound last to a shared port gets them) and, never read, fill its queue. The
// tie and the port are tried again at most once a second.
bool PortReady(NX_UDP_SOCKET* s) {
  if (!s->portPending) return true;
  const u32 now = g_tick();
  if (now - s->tieStamp < 10000) return false;
  s->tieStamp = now;
  s->deviceBound = BindToDevice(s->fd, s->ip, true);
  if (!s->deviceBound || !BindPort(s->fd, s->port)) return false;
  s->portPending = 0;
  PollSet_Add(s->fd);
  return true;
}

}  // namespace

u32 _nx_udp_socket_bind(NX_UDP_SOCKET* socket, u32 port, u32) {
  if (socket->bound) return NX_ALREADY_BOUND;
  if (socket->fd < 0 && OpenUdp(socket) != NX_SUCCESS) return NX_NOT_SUCCESSFUL;
  if (port != NX_ANY_PORT && !socket->deviceBound && socket->ip->ifname[0] && !TakesTheNamespace(socket->ip)) {
    socket->port = port;
    socket->bound = 1;
    socket->portPending = 1;
    socket->tieStamp = g_tick();
    return NX_SUCCESS;
  }
  if (port != NX_ANY_PORT && !BindPort(socket->fd, port)) return NX_NOT_BOUND;
  socket->port = port;
  socket->bound = 1;
  // The passes' look tells when datagrams came: a receive then asks the kernel
  // only when one may be there (see _nx_udp_socket_receive_port_detail).
  PollSet_Add(socket->fd);
  return NX_SUCCESS;
}

u32 _nx_udp_socket_unbind(NX_UDP_SOCKET* socket) {
  if (!socket->bound) return NX_NOT_BOUND;
  socket->bound = 0;
  return NX_SUCCESS;
}

u32 _nx_udp_socket_delete(NX_UDP_SOCKET* socket) {
  CloseFd(socket->fd);
  socket->bound = 0;
  return NX_SUCCESS;
}

namespace {
// A datagram this process sent may have reached one of its own sockets at once
// (loopback, its own address, a broadcast, a group it joined), after the pass's
// look: until the next look every receive asks the kernel.
std::atomic<bool> g_udpSentSinceLook{false};

bool MayComeBack(const NX_IP* ip, u32 address) {
  if ((address >> 28) == 0xE) {
    for (u32 i = 0; i < ip->multicastCount; ++i) {
      if (ip->multicastGroups[i] == address) return true;
    }
    return false;
  }
  if ((address >> 24) == 127 || address == 0xFFFFFFFFu || address == ip->address) return true;
  return ip->netmask != 0 && address == (ip->network | ~ip->netmask);
}
}  // namespace

u32 _nx_udp_socket_send(NX_UDP_SOCKET* socket, NX_PACKET* packet, u32 address, u32 port) {
  if (!packet || packet->nx_packet_state != NX_PACKET_ALLOCATED) return NX_INVALID_PACKET;
  if (!socket->bound) {
    _nx_packet_release(packet);
    return NX_NOT_BOUND;
  }
  // Nothing goes out for a port whose interface is missing: a send would also give
  // the socket a port of the kernel's choosing in place of its own.
  if (!PortReady(socket)) {
    _nx_packet_release(packet);
    return NX_NOT_SUCCESSFUL;
  }
  // A socket made before its interface existed (a cable or adapter that came later)
  // is tied to it at a send: a group address then needs no route.
  if (!socket->deviceBound) socket->deviceBound = BindToDevice(socket->fd, socket->ip, true);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(address);
  to.sin_port = htons(static_cast<u16>(port));
  const ssize_t n = ::sendto(socket->fd, packet->nx_packet_prepend_ptr, packet->nx_packet_length, MSG_DONTWAIT,
                             reinterpret_cast<sockaddr*>(&to), sizeof to);
  _nx_packet_release(packet);
  if (n < 0) return NX_NOT_SUCCESSFUL;
  if (MayComeBack(socket->ip, address)) g_udpSentSinceLook.store(true, std::memory_order_relaxed);
  socket->ip->packetsSent++;
  return NX_SUCCESS;
}

u32 _nx_udp_socket_receive_port_detail(NX_UDP_SOCKET* socket, NX_PACKET** packet, u32* address, u32* port) {
  *packet = nullptr;
  if (!socket->bound) return NX_NOT_BOUND;
  // Services ask on every pass: once a read found the queue empty, the kernel is
  // asked again only after the passes' look saw a datagram come (edge-triggered,
  // so one that came after that read is reported). A socket outside the look, or
  // no passes running, reads as before.
  if (socket->fd < 0 || !PortReady(socket)) return NX_NO_PACKET;
  if (!g_udpSentSinceLook.load(std::memory_order_relaxed) && PollSet_Input(socket->fd) == PollSeen::Idle) {
    return NX_NO_PACKET;
  }
  NX_PACKET* p = nullptr;
  if (_nx_packet_allocate(socket->ip->defaultPool, &p, 0, 0) != NX_SUCCESS) return NX_NO_PACKET;
  sockaddr_in from{};
  socklen_t len = sizeof from;
  const u32 room = std::min<u32>(NX_RECEIVE_MAX, socket->ip->defaultPool->nx_packet_pool_payload_size);
  const ssize_t n =
      ::recvfrom(socket->fd, p->nx_packet_append_ptr, room, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) PollSet_Drained(socket->fd);
  if (n <= 0) {
    _nx_packet_release(p);
    return NX_NO_PACKET;
  }
  p->nx_packet_append_ptr += n;
  p->nx_packet_length = static_cast<u32>(n);
  socket->ip->packetsReceived++;
  if (address) *address = ntohl(from.sin_addr.s_addr);
  if (port) *port = ntohs(from.sin_port);
  *packet = p;
  return NX_SUCCESS;
}

u32 _nx_udp_socket_receive(NX_UDP_SOCKET* socket, NX_PACKET** packet, u32) {
  return _nx_udp_socket_receive_port_detail(socket, packet, nullptr, nullptr);
}

// ---------------------------------------------------------------- poller

namespace {

// One socket looked at on its own, with probes of its own: the way for a socket
// that a callback earlier in the same pass changed, or that shares a descriptor
// whose readiness a callback already used.
void ProbeOne(NX_TCP_SOCKET*& entry) {
  NX_TCP_SOCKET* s = entry;
  if (s->fd < 0 || ::fcntl(s->fd, F_GETFL) < 0) {
    entry = nullptr;
    return;
  }
  if (s->state == NX_TCP_SYN_SENT) {
    int err = -1;
    socklen_t len = sizeof err;
    sockaddr_in peer{};
    socklen_t plen = sizeof peer;
    if (::getsockopt(s->fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0 &&
        ::getpeername(s->fd, reinterpret_cast<sockaddr*>(&peer), &plen) == 0) {
      s->state = NX_TCP_ESTABLISHED;
      s->mss = ReadMss(s->fd);
    }
  }
  if (s->state == NX_TCP_ESTABLISHED) {
    const int fd = DataFd(s);
    if (fd < 0) return;
    if (s->receiveNotify) {
      pollfd p{fd, POLLIN, 0};
      int avail = 0;
      if (s->held ||
          (::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) && ::ioctl(fd, FIONREAD, &avail) == 0 && avail > 0)) {
        s->dataWaiting = 1;
        s->receiveNotify(s);
        return;
      }
    }
    if (s->unsent) FlushUnsent(s);
    pollfd w{fd, POLLOUT, 0};
    const bool writable = !s->unsent && ::poll(&w, 1, 0) == 1 && (w.revents & POLLOUT);
    s->writable = writable ? 1 : 0;
    s->transmitStatus = writable ? 0 : 2;
    pollfd h{fd, POLLIN | POLLRDHUP | POLLPRI, 0};
    if (::poll(&h, 1, 0) == 1 && (h.revents & POLLIN)) s->dataWaiting = 1;
    if (h.revents & (POLLRDHUP | POLLHUP)) {
      s->state = NX_TCP_CLOSE_WAIT;
      if (s->disconnectCallback) s->disconnectCallback(s);
    }
  } else if (s->state == NX_TCP_LISTEN_STATE && !s->listenHeld) {
    pollfd p{s->fd, POLLIN, 0};
    if (::poll(&p, 1, 0) == 1 && (p.revents & POLLIN)) {
      s->peerAddress = 1;  // a connection waits
      if (s->listenCallback) s->listenCallback(s, s->port);
    }
  }
}

// What one pass saw of a registered socket: its descriptors' slots in the poll set.
struct Seen {
  NX_TCP_SOCKET* socket;
  int fd, data;
  u32 state;
  int fdSlot, dataSlot;  // -1 none
};

// Descriptor -> slot of this pass (stamped with the pass, so nothing is cleared).
struct SlotOf {
  u32 pass;
  int slot;
};

constexpr int kOtherFds = 64;  // the poll set's descriptors (ports, devices) in the same poll
pollfd g_fds[2 * NX_MAX_CONN + kOtherFds];
u8 g_used[2 * NX_MAX_CONN];  // a callback acted on what the slot reported
Seen g_seen[NX_MAX_CONN];
SlotOf g_slotOf[4096];
u32 g_pass = 0;

int Slot(int fd, short events, int& count) {
  if (fd < 0) return -1;
  if (fd < static_cast<int>(std::size(g_slotOf)) && g_slotOf[fd].pass == g_pass) {
    g_fds[g_slotOf[fd].slot].events = static_cast<short>(g_fds[g_slotOf[fd].slot].events | events);
    return g_slotOf[fd].slot;
  }
  if (fd >= static_cast<int>(std::size(g_slotOf))) {
    for (int i = 0; i < count; ++i) {
      if (g_fds[i].fd == fd) {
        g_fds[i].events = static_cast<short>(g_fds[i].events | events);
        return i;
      }
    }
  }
  const int slot = count++;
  g_fds[slot] = pollfd{fd, events, 0};
  g_used[slot] = 0;
  if (fd < static_cast<int>(std::size(g_slotOf))) g_slotOf[fd] = SlotOf{g_pass, slot};
  return slot;
}

void ForgetWatchesInChild() {
  if (g_ep >= 0) ::close(g_ep);  // the parent's set: this process keeps its own
  g_ep = -1;
  g_look = -1;
  for (int i = 0; i < g_watchCount; ++i) g_watch[g_watchList[i]].on = false;
  g_watchCount = 0;
}

// The pass's zero-wait look at its slots through the epoll set instead of one
// poll() over all of them, so a pass costs the same with 16 silent connections as
// with none: a slot is registered (level-triggered) when what it asks changed,
// descriptors no slot wants any more leave the set, and revents come out as
// poll() gives them, except a connection's writability. That is not asked of
// the kernel on every pass (a writable connection would be reported on every
// pass): a connection reads as writable, and one whose last send did not go out
// whole keeps the rest (`unsent`), which the pass flushes and asks about on its
// own. `look`: events the pass-end wait found (-1: none kept). False when the
// set cannot be used: the caller polls as before.
bool EpollPass(int count, int others, int look) {
  static const bool hooked = ::pthread_atfork(nullptr, nullptr, ForgetWatchesInChild) == 0;
  (void)hooked;
  if (g_ep < 0) g_ep = ::epoll_create1(EPOLL_CLOEXEC);
  if (g_ep < 0) return false;
  const int total = count + others;
  bool added = false;  // a descriptor the kept look did not cover
  for (int i = 0; i < total; ++i) {
    const int fd = g_fds[i].fd;
    if (fd < 0 || fd >= kWatchMax) return false;
    if (i >= count) g_slotOf[fd] = SlotOf{g_pass, i};
    const short asked = g_fds[i].events;
    const bool data = (asked & POLLRDHUP) != 0;  // only a connection's data slot asks about hang-ups
    const u32 want = ((asked & POLLIN) ? EPOLLIN : 0u) | ((asked & POLLPRI) ? EPOLLPRI : 0u) |
                     ((asked & POLLRDHUP) ? EPOLLRDHUP : 0u) | ((asked & POLLOUT) && !data ? EPOLLOUT : 0u);
    g_fds[i].revents = 0;
    Watch& w = g_watch[fd];
    if (!w.on || w.events != want) {
      epoll_event e{};
      e.events = want;
      e.data.fd = fd;
      int rc = ::epoll_ctl(g_ep, w.on ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &e);
      // The set and the table disagree (a descriptor closed behind the API's back and its number reused).
      if (rc != 0 && errno == ENOENT) rc = ::epoll_ctl(g_ep, EPOLL_CTL_ADD, fd, &e);
      else if (rc != 0 && errno == EEXIST) rc = ::epoll_ctl(g_ep, EPOLL_CTL_MOD, fd, &e);
      if (rc != 0) {
        if (errno != EBADF) return false;
        g_fds[i].revents = POLLNVAL;
        continue;
      }
      if (!w.on) g_watchList[g_watchCount++] = fd;
      added = true;
      w.on = true;
      w.events = want;
    }
    w.pass = g_pass;
  }
  for (int i = 0; i < g_watchCount;) {
    const int fd = g_watchList[i];
    if (g_watch[fd].pass == g_pass) {
      ++i;
      continue;
    }
    ::epoll_ctl(g_ep, EPOLL_CTL_DEL, fd, nullptr);
    g_watch[fd].on = false;
    g_watchList[i] = g_watchList[--g_watchCount];
  }
  static_assert(kLookMax >= 2 * NX_MAX_CONN + kOtherFds);
  epoll_event* ev = g_lookEv;
  const int n = look >= 0 && !added ? look : ::epoll_wait(g_ep, ev, kLookMax, 0);
  for (int k = 0; k < n; ++k) {
    const int fd = ev[k].data.fd;
    if (fd < 0 || fd >= kWatchMax || g_slotOf[fd].pass != g_pass) continue;
    const u32 e = ev[k].events;
    g_fds[g_slotOf[fd].slot].revents = static_cast<short>(
        ((e & EPOLLIN) ? POLLIN : 0) | ((e & EPOLLOUT) ? POLLOUT : 0) | ((e & EPOLLPRI) ? POLLPRI : 0) |
        ((e & EPOLLRDHUP) ? POLLRDHUP : 0) | ((e & EPOLLHUP) ? POLLHUP : 0) | ((e & EPOLLERR) ? POLLERR : 0));
  }
  for (int i = 0; i < count; ++i) {
    if ((g_fds[i].events & POLLRDHUP) && !(g_fds[i].revents & (POLLERR | POLLNVAL))) g_fds[i].revents |= POLLOUT;
  }
  if (n >= 0) PollSet_Take(g_fds + count, others);
  return true;
}

}  // namespace

namespace {

// The receives of the connections whose owner takes data as the poller reports it
// (receiveNotify) and that the look found with data and no end: made in one
// submit with the answers queued since the last, each into a packet the socket
// holds until its owner receives. A connection still holding one, or a pool
// short of packets, is left to its owner's own receive.
struct Prefetched {
  NX_TCP_SOCKET* socket;
  NX_PACKET* packet;
  int k;
};
Prefetched g_prefetch[NX_MAX_CONN];

void Prefetch(int high) {
  int n = 0;
  const int batched = IoBatch_On() ? high : 0;
  for (int i = 0; i < batched; ++i) {
    const Seen& v = g_seen[i];
    NX_TCP_SOCKET* s = v.socket;
    if (!s || v.dataSlot < 0 || s != ConnSock[i] || !s->receiveNotify || s->unsent || s->held) continue;
    const short rv = g_fds[v.dataSlot].revents;
    if (!(rv & POLLIN) || (rv & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL))) continue;
    NX_PACKET_POOL* pool = s->ip ? s->ip->defaultPool : nullptr;
    NX_PACKET* p = nullptr;
    if (!pool || _nx_packet_allocate(pool, &p, 0, 0) != NX_SUCCESS) break;
    const int k = IoBatch_Receive(v.data, std::min<u32>(NX_RECEIVE_MAX, pool->nx_packet_pool_payload_size));
    if (k < 0) {
      _nx_packet_release(p);
      break;
    }
    g_prefetch[n++] = Prefetched{s, p, k};
  }
  IoBatch_Submit();
  for (int i = 0; i < n; ++i) {
    const Prefetched& f = g_prefetch[i];
    NX_PACKET* p = f.packet;
    const u32 room = static_cast<u32>(p->nx_packet_data_end - p->nx_packet_append_ptr);
    const int got = IoBatch_Take(f.k, p->nx_packet_append_ptr, room);
    // Nothing (the end or an error came since the look): the next look reports it.
    if (got <= 0) {
      _nx_packet_release(p);
      continue;
    }
    p->nx_packet_append_ptr += got;
    p->nx_packet_length = static_cast<u32>(got);
    f.socket->held = p;
  }
}

bool g_answerDue = false;
i64 g_dueNs = -1;  // the nearest due time asked for since the last wait, -1 none
// A client that just got its answer mostly asks again within a few passes: for
// this long after an answer went out the pass-end wait is not made, so the next
// request finds the passes running rather than the board asleep (waking costs
// more than the passes in between).
constexpr i64 kAnsweredRunNs = 300'000;
i64 g_answeredNs = -1;  // when the last answer went out (monotonic), -1 none
// An answer went out in this pass: the pass-end wait stamps it, so a pass that
// sends reads no clock for it.
bool g_answered = false;
}  // namespace

void Enet_AnswerDue() { g_answerDue = true; }

void Enet_Answered() { g_answered = true; }

void Enet_DueIn(u32 ms) {
  const i64 ns = static_cast<i64>(ms) * 1'000'000;
  if (g_dueNs < 0 || ns < g_dueNs) g_dueNs = ns;
}

i64 Enet_WaitBound(i64 ns) {
  if (g_answerDue) return 0;
  return g_dueNs >= 0 && g_dueNs < ns ? g_dueNs : ns;
}

void Enet_WaitInput(i64 ns) {
  // An answer queued in this pass would otherwise wait the next one out.
  IoBatch_Submit();
  ns = Enet_WaitBound(ns);
  g_answerDue = false;
  g_dueNs = -1;
  g_look = -1;
  if (g_answered) {
    g_answered = false;
    g_answeredNs = Mono_Ns();
    return;
  }
  if (ns <= 0) return;
  if (g_answeredNs >= 0) {
    const i64 since = Mono_Ns() - g_answeredNs;
    if (since >= 0 && since < kAnsweredRunNs) return;
    g_answeredNs = -1;
  }
  const timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  if (g_ep < 0) {
    ::nanosleep(&ts, nullptr);
    return;
  }
  static bool noPwait2 = false;  // a kernel before 5.11
  if (!noPwait2) {
    // Cut short by a signal, it found nothing to keep: the pass looks for itself.
    const int n = ::epoll_pwait2(g_ep, g_lookEv, kLookMax, &ts, nullptr);
    if (n >= 0) g_look = n;
    if (n >= 0 || errno != ENOSYS) return;
    noPwait2 = true;
  }
  pollfd p{g_ep, POLLIN, 0};
  ::ppoll(&p, 1, &ts, nullptr);
}

// One pass: a single zero-wait look at every registered descriptor, then each
// socket's state and callbacks from what it reported. Sockets a callback of this
// pass touched are looked at again on their own, so the outcome is the same as
// probing them one by one.
void EnetThread() {
  if (++g_pass == 0) g_pass = 1;
  const int look = g_look;
  g_look = -1;
  int count = 0;
  const int high = g_connHigh;
  for (int i = 0; i < high; ++i) {
    NX_TCP_SOCKET* s = ConnSock[i];
    Seen& v = g_seen[i];
    v = Seen{s, -1, -1, 0, -1, -1};
    if (!s || s->fd < 0) continue;
    v.fd = s->fd;
    v.state = s->state;
    v.data = s->state == NX_TCP_ESTABLISHED ? DataFd(s) : -1;
    short own = 0;  // an invalid descriptor reads POLLNVAL whatever is asked
    if (s->state == NX_TCP_LISTEN_STATE) own = s->listenHeld ? 0 : POLLIN;
    else if (s->state == NX_TCP_SYN_SENT) own = POLLOUT;
    v.fdSlot = Slot(s->fd, own, count);
    if (v.data >= 0) v.dataSlot = Slot(v.data, POLLIN | POLLOUT | POLLRDHUP | POLLPRI, count);
  }
  const int others = PollSet_Fill(g_fds + count, kOtherFds);
  if (count + others == 0) return;
  g_udpSentSinceLook.store(false, std::memory_order_relaxed);  // what was sent is in this look
  if (!EpollPass(count, others, look)) {
    if (::poll(g_fds, static_cast<nfds_t>(count + others), 0) < 0) {
      for (int i = 0; i < count; ++i) g_fds[i].revents = 0;
    } else {
      PollSet_Take(g_fds + count, others);
    }
  }
  // The answers queued since the last submit and the receives of the connections
  // found with data go to the kernel together.
  Prefetch(high);
  if (count == 0) return;
  // A callback may register sockets (above `high` too): they are probed on their own.
  for (int i = 0; i < g_connHigh; ++i) {
    NX_TCP_SOCKET*& entry = ConnSock[i];
    NX_TCP_SOCKET* s = entry;
    if (!s) continue;
    if (i >= high) {
      ProbeOne(entry);
      continue;
    }
    const Seen& v = g_seen[i];
    // Registered, changed or touched since the poll: probed on its own.
    if (s != v.socket || s->fd < 0 || s->fd != v.fd || s->state != v.state ||
        (s->state == NX_TCP_ESTABLISHED && DataFd(s) != v.data) ||
        (v.dataSlot >= 0 ? g_used[v.dataSlot] : g_used[v.fdSlot])) {
      ProbeOne(entry);
      continue;
    }
    const short own = g_fds[v.fdSlot].revents;
    if (own & POLLNVAL) {
      entry = nullptr;
      continue;
    }
    if (s->state == NX_TCP_SYN_SENT) {
      // Not yet connected while the descriptor reports nothing.
      if (own & (POLLOUT | POLLERR | POLLHUP)) {
        ProbeOne(entry);
      }
      continue;
    }
    if (s->state == NX_TCP_ESTABLISHED) {
      if (v.dataSlot < 0) continue;
      const int fd = v.data;
      const short rv = g_fds[v.dataSlot].revents;
      const bool in = (rv & POLLIN) || s->held;
      if (in) s->dataWaiting = 1;  // data (or the peer's end) is there to receive
      if (s->receiveNotify && !s->unsent && in && !(rv & (POLLRDHUP | POLLHUP | POLLERR))) {
        // Data and no end of stream: no need to ask how much.
        g_used[v.dataSlot] = 1;
        s->receiveNotify(s);
        continue;
      }
      if (s->receiveNotify && in) {
        int avail = 0;
        if (s->held || (::ioctl(fd, FIONREAD, &avail) == 0 && avail > 0)) {
          s->dataWaiting = 1;
          g_used[v.dataSlot] = 1;
          s->receiveNotify(s);
          continue;
        }
      }
      bool writable;
      if (s->unsent) {
        // What the poll said was before this send: asked again.
        FlushUnsent(s);
        pollfd w{fd, POLLOUT, 0};
        writable = !s->unsent && ::poll(&w, 1, 0) == 1 && (w.revents & POLLOUT);
      } else {
        writable = (rv & POLLOUT) != 0;
      }
      s->writable = writable ? 1 : 0;
      s->transmitStatus = writable ? 0 : 2;
      if (rv & (POLLRDHUP | POLLHUP)) {
        s->state = NX_TCP_CLOSE_WAIT;
        g_used[v.dataSlot] = 1;
        if (s->disconnectCallback) s->disconnectCallback(s);
      }
    } else if (s->state == NX_TCP_LISTEN_STATE) {
      if ((own & POLLIN) && !s->listenHeld) {
        s->peerAddress = 1;  // a connection waits
        g_used[v.fdSlot] = 1;
        if (s->listenCallback) s->listenCallback(s, s->port);
      }
    }
  }
}

bool Nx_MayConfigure() { return MayConfigure(); }
