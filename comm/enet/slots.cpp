// The choice of the connection a waiting client replaces when a server's
// records are all taken.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include "comm/enet/enet.h"

int Enet_SlotToReplace(const EnetSlotAge* slots, u32 n, u32 now, u32 minSilentMs) {
  int best = -1;
  // Rank: half a request and nothing else first, then never heard from, then the
  // longest silence.
  auto before = [now](const EnetSlotAge& s, const EnetSlotAge& b) {
    if (s.halfOnly != b.halfOnly) return s.halfOnly != 0;
    if (s.heard != b.heard) return !s.heard;
    return Enet_Since(now, s.stamp) > Enet_Since(now, b.stamp);
  };
  for (u32 i = 0; i < n; ++i) {
    const EnetSlotAge& s = slots[i];
    if (!s.connected) return -1;  // a free record takes the client by itself
    if (s.busy || (!s.halfOnly && Enet_Since(now, s.stamp) < minSilentMs)) continue;
    if (best < 0 || before(s, slots[best])) best = static_cast<int>(i);
  }
  return best;
}

bool Enet_ClientWaiting(int fd) {
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

namespace {
u32 KernelQuietMs(int fd) {
  tcp_info info{};
  socklen_t n = sizeof info;
  if (fd < 0 || ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &n) != 0) return 0;
  return info.tcpi_last_data_recv;
}
u32 (*g_quiet)(int) = KernelQuietMs;
}  // namespace

u32 Enet_PeerQuietMs(int fd) { return g_quiet(fd); }
void Enet_SetPeerQuiet(u32 (*quietMs)(int fd)) { g_quiet = quietMs ? quietMs : KernelQuietMs; }
