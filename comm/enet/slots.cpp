// The choice of the connection a waiting client replaces when a server's
// records are all taken.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstdio>

#include "comm/enet/enet.h"

int Enet_SlotToReplace(const EnetSlot* slots, u32 n, u32 served, u32 now, u32 keepMs) {
  u32 open = 0;
  for (u32 i = 0; i < n; ++i) open += slots[i].Connected() ? 1 : 0;
  if (open <= served) return -1;
  // Lower goes first: never heard from and silent, never heard from with half a
  // request, half a request after whole ones, a working client silent past its keep.
  auto rank = [](const EnetSlot& s) {
    if (!s.Hold().Heard()) return s.What() == EnetHolds::Nothing ? 0 : 1;
    return s.What() == EnetHolds::HalfARequest ? 2 : 3;
  };
  // Within a rank the one held longest: the never heard from by their handshake,
  // half a request by its first bytes, a working client by its last request.
  auto held = [now](const EnetSlot& s) {
    const EnetHold& h = s.Hold();
    if (!h.Heard()) return Enet_Since(now, h.Handshake());
    return Enet_Since(now, s.What() == EnetHolds::HalfARequest ? h.HalfSince() : h.Stamp());
  };
  int best = -1;
  bool silentLooking = false, looking = false;
  for (u32 i = 0; i < n; ++i) {
    const EnetSlot& s = slots[i];
    if (!s.Connected() || s.What() == EnetHolds::Work) continue;
    const EnetHold& h = s.Hold();
    if (!h.Heard()) {
      if (Enet_Since(now, h.Handshake()) < ENET_LOOK_MS) {
        looking = true;
        silentLooking = silentLooking || s.What() == EnetHolds::Nothing;
        continue;
      }
    } else if (s.What() == EnetHolds::HalfARequest) {
      if (Enet_Since(now, h.HalfSince()) < ENET_LOOK_MS) continue;
    } else if (Enet_Since(now, h.Stamp()) < (keepMs > ENET_KEEP_MS ? keepMs : ENET_KEEP_MS)) {
      continue;  // a working client between two polls: never closed for another
    }
    if (best < 0 || rank(s) < rank(slots[best]) || (rank(s) == rank(slots[best]) && held(s) > held(slots[best])))
      best = static_cast<int>(i);
  }
  if (best < 0) return -1;
  // A newcomer that has said nothing yet may bring its request: half a first
  // request (a client on a slow path finishing it) does not go for it yet, and
  // a working client goes for no newcomer still in its look.
  if (rank(slots[best]) == 1 && silentLooking) return -1;
  if (rank(slots[best]) >= 2 && looking) return -1;
  return best;
}

bool Enet_AnswersUnread(int fd) {
  int queued = 0;
  return fd >= 0 && ::ioctl(fd, SIOCOUTQ, &queued) == 0 && queued >= static_cast<int>(ENET_SEND_QUEUE_MAX);
}

bool Enet_BytesUnread(int fd) {
  int n = 0;
  return fd >= 0 && ::ioctl(fd, FIONREAD, &n) == 0 && n > 0;
}

void Enet_NotARequest(EnetJunkCount& c, const char* server, const char* ifname, u32 now) {
  ++c.count;
  if (c.said && Enet_Since(now, c.saidAt) < 1000) return;
  c.said = 1;
  c.saidAt = now;
  std::fprintf(stderr, "%s on %s: a connection closed, its bytes are not a request (%u so far)\n", server,
               ifname && *ifname ? ifname : "?", c.count);
}

bool Enet_ClientWaiting(int fd) {
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

namespace {
// The kernel's account of an accepted connection; false when it cannot tell.
bool TcpInfo(int fd, tcp_info* info) {
  socklen_t n = sizeof *info;
  return fd >= 0 && ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, info, &n) == 0;
}
u32 KernelQuietMs(int fd) {
  tcp_info info{};
  return TcpInfo(fd, &info) ? info.tcpi_last_data_recv : 0;
}
// The kernel stamps a connection's last data sent when it makes the connection,
// and the server sends nothing before it has read a request: until then this is
// the time since the handshake.
u32 KernelAgeMs(int fd) {
  tcp_info info{};
  return TcpInfo(fd, &info) ? info.tcpi_last_data_sent : 0;
}
u32 (*g_quiet)(int) = KernelQuietMs;
u32 (*g_age)(int) = KernelAgeMs;
}  // namespace

u32 Enet_PeerQuietMs(int fd) { return g_quiet(fd); }
void Enet_SetPeerQuiet(u32 (*quietMs)(int fd)) { g_quiet = quietMs ? quietMs : KernelQuietMs; }
u32 Enet_PeerAgeMs(int fd) { return g_age(fd); }
void Enet_SetPeerAge(u32 (*ageMs)(int fd)) { g_age = ageMs ? ageMs : KernelAgeMs; }
