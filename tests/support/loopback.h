// A TCP client on loopback, for tests that talk to a server on this machine.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

// A blocking connect to 127.0.0.1:port; -1 when refused. A signal (a fuzzer's
// timer) may end the call early: the connection goes on being made by the
// kernel, and is waited for here rather than taken for a refusal.
inline int LoopbackConnect(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    bool made = false;
    if (errno == EINTR) {
      pollfd p{fd, POLLOUT, 0};
      int r;
      while ((r = ::poll(&p, 1, -1)) < 0 && errno == EINTR) {
      }
      int err = 0;
      socklen_t len = sizeof err;
      made = r == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
    if (!made) {
      ::close(fd);
      return -1;
    }
  }
  return fd;
}

// A socket of `type` bound to 127.0.0.1 at `*port` (0: a port the system picks,
// written to *port); a TCP one does not listen yet: a peer dialling it is refused
// until it listens. -1 on failure. `reuseAddr`: the port may be bound again while a
// connection accepted on it winds down; `sharePort`: others may bind the same port
// too (SO_REUSEPORT), as a second server asking to share it would expect.
inline int LoopbackBind(uint16_t* port, int type = SOCK_STREAM, bool reuseAddr = false, bool sharePort = false) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  int yes = 1;
  if (reuseAddr || sharePort) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  if (sharePort) ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(*port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
    ::close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

// A listener on 127.0.0.1 at a port the system picks, written to *port; -1 on
// failure. `sharePort` as for LoopbackBind.
inline int LoopbackListen(uint16_t* port, int backlog, bool sharePort = false) {
  *port = 0;
  const int fd = LoopbackBind(port, SOCK_STREAM, false, sharePort);
  if (fd >= 0 && ::listen(fd, backlog) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}
