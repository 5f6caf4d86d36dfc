// Free ports for tests that run side by side: a loopback port nobody holds,
// and a CONTROLLER_PORT_OFFSET under which given base ports are all free.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <initializer_list>

// A loopback port of `type` (SOCK_STREAM or SOCK_DGRAM) that nobody holds now; 0
// when none could be had. It is taken below the range the system hands out by itself
// (to every connect and every bind to port 0): a port the system handed out and let go
// may go to another test's connection before this one binds it. Processes side by side
// start at different places and each moves on at every call.
inline uint16_t FreeLoopbackPort(int type = SOCK_STREAM) {
  auto bindable = [type](uint16_t port) {
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    socklen_t len = sizeof a;
    const bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    if (fd >= 0) ::close(fd);
    return ok ? ntohs(a.sin_port) : uint16_t{0};
  };
  unsigned low = 32768;
  if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (std::fscanf(f, "%u", &low) != 1) low = 32768;
    std::fclose(f);
  }
  constexpr unsigned kSpan = 12000;
  static std::atomic<unsigned> calls{0};
  if (low > kSpan + 1024) {
    for (int k = 0; k < 200; ++k) {
      const unsigned n = calls.fetch_add(1);
      const auto port = static_cast<uint16_t>(low - kSpan + (static_cast<unsigned>(::getpid()) * 997u + n * 13u) % kSpan);
      if (bindable(port) == port) return port;
    }
  }
  return bindable(0);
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
