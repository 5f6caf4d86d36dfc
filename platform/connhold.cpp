// The connection rule every server keeps: the choice of the connection a
// waiting client replaces when a server's records are all taken, and the
// kernel's account of a connection the choice reads.
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <linux/sockios.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>

#include "platform/connhold.h"

namespace {

// Records held by connections of `peer`.
u32 HeldBy(const ConnSlot* slots, u32 n, u32 peer) {
  u32 k = 0;
  for (u32 i = 0; i < n; ++i) k += slots[i].Connected() && slots[i].Hold().Peer() == peer ? 1 : 0;
  return k;
}
// The most records one address holds; 0 when a connection's address is not known.
u32 MostHeld(const ConnSlot* slots, u32 n, u32* peer) {
  u32 most = 0;
  for (u32 i = 0; i < n; ++i) {
    if (!slots[i].Connected()) continue;
    if (slots[i].Hold().Peer() == 0) return 0;
    const u32 k = HeldBy(slots, n, slots[i].Hold().Peer());
    if (k > most) {
      most = k;
      if (peer) *peer = slots[i].Hold().Peer();
    }
  }
  return most;
}

}  // namespace

int Conn_SlotToReplace(const ConnSlot* slots, u32 n, u32 served, u32 now, u32 keepMs) {
  u32 open = 0;
  for (u32 i = 0; i < n; ++i) open += slots[i].Connected() ? 1 : 0;
  if (open <= served) return -1;
  // Lower goes first: never heard from and silent, never heard from with half a
  // request, half a request after whole ones, a working client silent past its keep.
  auto rank = [](const ConnSlot& s) {
    if (!s.Hold().Heard()) return s.What() == ConnHolds::Nothing ? 0 : 1;
    return s.What() == ConnHolds::HalfARequest ? 2 : 3;
  };
  // Within a rank the one held longest: the never heard from by their handshake,
  // half a request by its first bytes, a working client by its last request.
  auto held = [now](const ConnSlot& s) {
    const ConnHold& h = s.Hold();
    if (!h.Heard()) return Conn_Since(now, h.Handshake());
    return Conn_Since(now, s.What() == ConnHolds::HalfARequest ? h.HalfSince() : h.Stamp());
  };
  int best = -1;
  bool silentLooking = false, looking = false;
  for (u32 i = 0; i < n; ++i) {
    const ConnSlot& s = slots[i];
    if (!s.Connected() || s.What() == ConnHolds::Work) continue;
    const ConnHold& h = s.Hold();
    if (!h.Heard()) {
      if (Conn_Since(now, h.Handshake()) < CONN_LOOK_MS) {
        looking = true;
        silentLooking = silentLooking || s.What() == ConnHolds::Nothing;
        continue;
      }
    } else if (s.What() == ConnHolds::HalfARequest) {
      if (Conn_Since(now, h.HalfSince()) < CONN_LOOK_MS) continue;
    } else if (Conn_Since(now, h.Stamp()) < (keepMs > CONN_KEEP_MS ? keepMs : CONN_KEEP_MS)) {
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

bool Conn_AnswersUnread(int fd) {
  int queued = 0;
  return fd >= 0 && ::ioctl(fd, SIOCOUTQ, &queued) == 0 && queued >= static_cast<int>(CONN_SEND_QUEUE_MAX);
}

bool Conn_BytesUnread(int fd) {
  int n = 0;
  return fd >= 0 && ::ioctl(fd, FIONREAD, &n) == 0 && n > 0;
}

void Conn_NotARequest(ConnJunkCount& c, const char* server, const char* ifname, u32 now) {
  ++c.count;
  if (c.said && Conn_Since(now, c.saidAt) < 1000) return;
  c.said = 1;
  c.saidAt = now;
  std::fprintf(stderr, "%s on %s: a connection closed, its bytes are not a request (%u so far)\n", server,
               ifname && *ifname ? ifname : "?", c.count);
}

bool Conn_ClientWaiting(int fd) {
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

u32 Conn_PeerQuietMs(int fd) { return g_quiet(fd); }
void Conn_SetPeerQuiet(u32 (*quietMs)(int fd)) { g_quiet = quietMs ? quietMs : KernelQuietMs; }
u32 Conn_PeerAgeMs(int fd) { return g_age(fd); }
void Conn_SetPeerAge(u32 (*ageMs)(int fd)) { g_age = ageMs ? ageMs : KernelAgeMs; }

namespace {

// The addresses of the kernel's established TCP connections on `port` that no
// descriptor holds yet (inode 0: still in the listen queue) and that have sent
// bytes: a newcomer that says nothing is not among them. At most `max`, each once.
u32 KernelPeersWaiting(u16 port, u32* peers, u32 max) {
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return 0;
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } ask{};
  ask.nlh.nlmsg_len = sizeof ask;
  ask.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  ask.req.sdiag_family = AF_INET;
  ask.req.sdiag_protocol = IPPROTO_TCP;
  ask.req.idiag_states = 1u << TCP_ESTABLISHED;
  ask.req.id.idiag_sport = htons(port);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  u32 found = 0;
  bool done = false;
  if (::sendto(fd, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) == sizeof ask) {
    alignas(nlmsghdr) char buf[16384];
    // A dump ends with NLMSG_DONE; a bound on the reads keeps a wait without end out.
    for (int reads = 0; !done && reads < 256; ++reads) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) != 1) break;
      const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
      if (got <= 0) break;
      u32 left = static_cast<u32>(got);
      for (nlmsghdr* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
        if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
          done = true;
          break;
        }
        if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
        const inet_diag_msg* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        if (m->id.idiag_sport != htons(port) || m->idiag_inode != 0 || m->idiag_state != TCP_ESTABLISHED ||
            m->idiag_rqueue == 0)
          continue;
        const u32 peer = ntohl(m->id.idiag_dst[0]);
        bool seen = false;
        for (u32 i = 0; i < found; ++i) seen = seen || peers[i] == peer;
        if (!seen && found < max) peers[found++] = peer;
      }
    }
  }
  ::close(fd);
  return found;
}

u32 (*g_waiting)(u16, u32*, u32) = nullptr;

// The last answer for a few ports, so a full server asks the kernel only so often.
struct QueueLook {
  u16 port;
  u32 at, count;
  u32 peers[CONN_PEERS_LOOKED];
};
QueueLook g_looks[8];
u32 g_nextLook = 0;

}  // namespace

u32 Conn_PeersWaiting(u16 port, u32 now, u32* peers, u32 max) {
  if (g_waiting) return g_waiting(port, peers, max);
  QueueLook* l = nullptr;
  for (QueueLook& x : g_looks)
    if (x.port == port) l = &x;
  // A look stamped after `now` (a clock set back, a test's clock) is no answer for now.
  if (!l || l->at == 0 || now - l->at >= CONN_QUEUE_LOOK_MS) {
    if (!l) l = &g_looks[g_nextLook++ % 8];
    l->port = port;
    l->at = now ? now : 1;
    l->count = KernelPeersWaiting(port, l->peers, CONN_PEERS_LOOKED);
  }
  const u32 k = l->count < max ? l->count : max;
  for (u32 i = 0; i < k; ++i) peers[i] = l->peers[i];
  return k;
}

void Conn_SetPeersWaiting(u32 (*waiting)(u16 port, u32* peers, u32 max)) { g_waiting = waiting; }

u32 Conn_Admits(const ConnSlot* slots, u32 n, u32 open, u32 served, u32 now, u16 port) {
  if (open >= n) return 0;
  if (open <= served) return n - open - 1;
  return n - open - 1 + (Conn_MayAccept(slots, n, now, port) ? 1 : 0);
}

bool Conn_MayAccept(const ConnSlot* slots, u32 n, u32 now, u16 port) {
  u32 open = 0;
  for (u32 i = 0; i < n; ++i) open += slots[i].Connected() ? 1 : 0;
  if (open + 1 < n) return true;
  if (open >= n || port == 0) return false;
  // The last record: only for a newcomer on probation, when every other holds a
  // client heard from and an address holding fewer than the one holding most,
  // less one, waits with a request.
  for (u32 i = 0; i < n; ++i)
    if (slots[i].Connected() && !slots[i].Hold().Heard()) return false;
  const u32 most = MostHeld(slots, n, nullptr);
  if (most < 2) return false;
  u32 peers[CONN_PEERS_LOOKED];
  const u32 k = Conn_PeersWaiting(port, now, peers, CONN_PEERS_LOOKED);
  for (u32 i = 0; i < k; ++i)
    if (HeldBy(slots, n, peers[i]) + 2 <= most) return true;
  return false;
}

int Conn_PlaceForWaiting(const ConnSlot* slots, u32 n, u32 now, u16 port, bool* replace) {
  *replace = false;
  u32 open = 0;
  int free = -1;
  for (u32 i = 0; i < n; ++i) {
    if (slots[i].Connected()) ++open;
    else if (free < 0) free = static_cast<int>(i);
  }
  if (free >= 0 && Conn_MayAccept(slots, n, now, port)) return free;
  if (open == 0) return -1;
  const int victim = Conn_SlotToReplace(slots, n, open - 1, now);
  *replace = victim >= 0;
  return victim;
}

u32 Conn_PeerAddress(int fd) {
  sockaddr_in6 a{};
  socklen_t len = sizeof a;
  if (fd < 0 || ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  if (a.sin6_family == AF_INET) return ntohl(reinterpret_cast<const sockaddr_in*>(&a)->sin_addr.s_addr);
  if (a.sin6_family == AF_INET6 && IN6_IS_ADDR_V4MAPPED(&a.sin6_addr)) {
    u32 v4;
    std::memcpy(&v4, a.sin6_addr.s6_addr + 12, 4);
    return ntohl(v4);
  }
  return 0;
}

u16 Conn_ListenPort(int fd) {
  sockaddr_in6 a{};
  socklen_t len = sizeof a;
  if (fd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return a.sin6_family == AF_INET || a.sin6_family == AF_INET6 ? ntohs(a.sin6_port) : 0;
}
