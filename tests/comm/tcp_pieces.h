// A client that sends a request in pieces to a server of the running
// controller, each piece reaching the server as a segment of its own: the next
// goes once the server took the last from its socket.
#pragma once
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "support/loopback.h"
#include "support/wait_until.h"

namespace tcp_pieces {

using Bytes = std::vector<uint8_t>;

// Bytes waiting unread at the server's end of the connection `client` holds, as
// this namespace's /proc/net/tcp lists it; -1 once that end is gone.
inline long ServerUnread(int client) {
  sockaddr_in me{}, peer{};
  socklen_t n = sizeof me, m = sizeof peer;
  if (::getsockname(client, reinterpret_cast<sockaddr*>(&me), &n) != 0 ||
      ::getpeername(client, reinterpret_cast<sockaddr*>(&peer), &m) != 0)
    return -1;
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    unsigned localAddr, localPort, remoteAddr, remotePort, state;
    unsigned long tx, rx;
    if (std::sscanf(line.c_str(), " %*u: %8X:%4X %8X:%4X %2X %lX:%lX", &localAddr, &localPort, &remoteAddr,
                    &remotePort, &state, &tx, &rx) != 7)
      continue;
    if (localPort == ntohs(peer.sin_port) && remotePort == ntohs(me.sin_port)) return static_cast<long>(rx);
  }
  return -1;
}

// Sends bytes [from, to) of `b` and waits until the server took them from its
// socket: the next piece then reaches it as a segment of its own.
inline ::testing::AssertionResult SendPiece(int fd, const Bytes& b, size_t from, size_t to) {
  const ssize_t n = ::send(fd, b.data() + from, to - from, MSG_NOSIGNAL);
  if (n != static_cast<ssize_t>(to - from)) return ::testing::AssertionFailure() << "send: " << n;
  if (!WaitUntil([&] { return ServerUnread(fd) <= 0; }, std::chrono::seconds(60)))
    return ::testing::AssertionFailure() << "the server did not take bytes " << from << ".." << to;
  return ::testing::AssertionSuccess();
}

// `want` bytes of answer (0: until the server closes).
inline std::string Answer(int fd, size_t want) {
  timeval tv{60, 0};  // a bound only: a loaded machine answers late
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string got;
  char buf[4096];
  while (want == 0 || got.size() < want) {
    const ssize_t k = ::recv(fd, buf, want ? std::min(sizeof buf, want - got.size()) : sizeof buf, 0);
    if (k <= 0) break;
    got.append(buf, static_cast<size_t>(k));
  }
  return got;
}

inline int Client(uint16_t port) {
  int fd = -1;
  // A port opens once the configuration is taken.
  if (!WaitUntil([&] { return (fd = LoopbackConnect(port)) >= 0; })) return -1;
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // each piece goes out at once
  return fd;
}

}  // namespace tcp_pieces
