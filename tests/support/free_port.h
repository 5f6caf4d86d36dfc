// Free ports for tests that run side by side: a loopback port the system hands
// out, and a CONTROLLER_PORT_OFFSET under which given base ports are all free.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <initializer_list>

// A loopback port of `type` (SOCK_STREAM or SOCK_DGRAM) that nobody holds now; 0
// when none could be had.
inline uint16_t FreeLoopbackPort(int type = SOCK_STREAM) {
  const int fd = ::socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
  ::close(fd);
  return ok ? ntohs(a.sin_port) : 0;
}

// A CONTROLLER_PORT_OFFSET from `first` to `first + span - 1`: with the defaults every
// base + offset stays below 65536 for bases up to 18501 (the controller's highest but
// EtherNet/IP's 44818, whose tests give a span that keeps it a port number).
inline int FreePortOffset(std::initializer_list<int> bases, int first = 10000, int span = 30000) {
  for (int k = 0; k < 200; ++k) {
    const int off = first + (::getpid() * 7 + k * 131) % span;
    bool all = true;
    for (int base : bases) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_ANY);  // free on every address of the host
      a.sin_port = htons(static_cast<uint16_t>(base + off));
      all = all && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::close(fd);
    }
    if (all) return off;
  }
  return first;
}
