// A CONTROLLER_PORT_OFFSET under which the given base ports are free now, so that
// tests running side by side (each picking an offset) do not meet on one port.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <initializer_list>

// `first` is where the search starts; every base + offset stays below 65536 for
// bases up to 18501 (the controller's highest).
inline int FreePortOffset(std::initializer_list<int> bases, int first = 10000) {
  for (int k = 0; k < 200; ++k) {
    const int off = first + (::getpid() * 7 + k * 131) % 30000;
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
