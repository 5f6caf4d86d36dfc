// Moves the process into a network namespace of its own with its loopback up, so
// that a controller's servers bind their real ports without touching the host's.
// Done once per process: later calls answer the first one's result (needs root).
#pragma once
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

inline bool OwnNetworkNamespace() {
  static const bool up = [] {
    if (::unshare(CLONE_NEWNET) != 0) return false;
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ifreq r{};
    std::snprintf(r.ifr_name, IFNAMSIZ, "lo");
    bool ok = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &r) == 0;
    r.ifr_flags = static_cast<short>(r.ifr_flags | IFF_UP);
    ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &r) == 0;
    if (fd >= 0) ::close(fd);
    return ok;
  }();
  return up;
}
