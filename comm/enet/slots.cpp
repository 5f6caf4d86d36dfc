// The choice of the connection a waiting client replaces when a server's
// records are all taken.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstdio>

#include "comm/enet/enet.h"

int Enet_SlotToReplace(const EnetSlotAge* slots, u32 n, u32 now, u32 minSilentMs) {
  int best = -1;
  bool halfInGrace = false;
  auto held = [now](const EnetSlotAge& s) { return Enet_Since(now, s.stamp); };
  auto before = [&](const EnetSlotAge& s, const EnetSlotAge& b) {
    if (s.heard != b.heard) return !s.heard;
    if (s.half != b.half) return s.half != 0;
    return held(s) > held(b);
  };
  for (u32 i = 0; i < n; ++i) {
    const EnetSlotAge& s = slots[i];
    if (!s.connected) return -1;  // a free record takes the client by itself
    if (s.busy) continue;
    if (s.half) {
      if (Enet_Since(now, s.heard && s.halfSince ? s.halfSince : s.handshake) < ENET_HALF_GRACE_MS) {
        halfInGrace = true;
        continue;
      }
    } else if (held(s) < minSilentMs) {
      continue;
    }
    if (best < 0 || before(s, slots[best])) best = static_cast<int>(i);
  }
  if (best >= 0 && slots[best].heard && !slots[best].half && halfInGrace) return -1;
  return best;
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
