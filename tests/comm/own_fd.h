// The server's own descriptors, for tests that run a server in process: what
// waits unread on them shows whether a poll has taken what a client sent.
#pragma once
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

// The datagram descriptor bound to `port`, -1 none.
inline int OwnUdpFd(u16 port) {
  for (int fd = 3; fd < 1024; ++fd) {
    sockaddr_in a{};
    socklen_t n = sizeof a;
    int type = 0;
    socklen_t tn = sizeof type;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0 && a.sin_family == AF_INET &&
        ntohs(a.sin_port) == port && ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tn) == 0 && type == SOCK_DGRAM)
      return fd;
  }
  return -1;
}

// The server's end of the connection the client `client` holds, -1 none.
inline int ServerEndOf(int client) {
  sockaddr_in me{}, peer{};
  socklen_t n = sizeof me, m = sizeof peer;
  if (::getsockname(client, reinterpret_cast<sockaddr*>(&me), &n) != 0 ||
      ::getpeername(client, reinterpret_cast<sockaddr*>(&peer), &m) != 0)
    return -1;
  for (int fd = 3; fd < 1024; ++fd) {
    if (fd == client) continue;
    sockaddr_in a{}, b{};
    socklen_t an = sizeof a, bn = sizeof b;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &an) == 0 &&
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&b), &bn) == 0 && a.sin_port == peer.sin_port &&
        b.sin_port == me.sin_port && a.sin_addr.s_addr == peer.sin_addr.s_addr)
      return fd;
  }
  return -1;
}

// Something waits unread on `fd`.
inline bool Unread(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}
