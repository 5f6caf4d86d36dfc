// A server of the Ethernet step on loopback, as the SRTP, EtherNet/IP and Modbus tests
// (and the servers' fuzz targets) start theirs, and a client's side of talking to it:
// the packet pool, 127.0.0.1 on one Ethernet instance in run mode, the controller's
// ports moved where they are free, the test's stepped clock, and the poll of the
// server's scan with the Ethernet thread.
#pragma once
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "comm/enet/dpr.h"
#include "comm/enet/enet.h"
#include "core/plc_regs.h"
#include "support/free_port.h"
#include "support/wait_until.h"

namespace enet_server {

// The packet pool every server of a program is started with, made at the first call:
// made again, it would take back the packets of a server still running on it.
inline NX_PACKET_POOL* Pool() {
  static NX_PACKET_POOL pool;
  static const bool made = [] {
    static u8 memory[200 * 1600];
    return _nx_packet_pool_create(&pool, "test pool", 1520, memory, sizeof memory) == 0;
  }();
  (void)made;
  return &pool;
}

// 127.0.0.1 on Ethernet instance `idx`, in run mode, with the register image cleared
// and the instance's port configuration cleared but for `services`: the caller fills
// in the rest and starts its server on Pool().
inline PortConfig& OnLoopback(u32 idx, u16 services) {
  std::memset(plc_reg, 0, PLC_REG_SIZE);
  Dpr_Init();
  LE_Put16(&DprMap[DPR_PARSED_RUN], 1);
  _nx_ip_create(&Enet_IpInstance[idx], "lo", 0x7F000001, 0xFF000000, Pool());
  Dpr_Configuration[idx] = PortConfig{};
  Dpr_Configuration[idx].ServiceFlags = services;
  return Dpr_Configuration[idx];
}

// Moves the controller's ports (CONTROLLER_PORT_OFFSET) by an offset under which each
// of `ports` is free now: the offset.
inline int MovePorts(std::initializer_list<int> ports, int first = 10000, int span = 30000) {
  const int offset = FreePortOffset(ports, first, span);
  ::setenv("CONTROLLER_PORT_OFFSET", std::to_string(offset).c_str(), 1);
  return offset;
}

// The test's clock in milliseconds, which the test steps.
inline u32 g_ms = 1000;
// The servers run on g_ms from `from`. It stands still while connections are made: a
// connection has been quiet no time at all when accepted (the kernel's account of a
// peer is in real milliseconds).
inline void UseSteppedClock(u32 from = 1000) {
  g_ms = from;
  Enet_SetClock([] { return g_ms; });
  Enet_SetPeerQuiet([](int) { return 0u; });
  Enet_SetPeerAge([](int) { return 0u; });
}
// The servers' own clock again.
inline void UseRealClock() {
  Enet_SetClock(nullptr);
  Enet_SetPeerQuiet(nullptr);
  Enet_SetPeerAge(nullptr);
}

// One pass of the server of `scan` on `instance` and of the Ethernet thread.
inline auto Poll(void (*scan)(u32), u32 instance) {
  return [scan, instance] {
    scan(instance);
    EnetThread();
  };
}

// What came on `fd` while `poll` ran, until `whole(got)` holds or the connection ended
// (closed by the server or failed): then fewer bytes.
template <typename PollFn, typename Whole>
std::vector<u8> CollectUntil(int fd, PollFn poll, Whole whole) {
  std::vector<u8> got;
  WaitUntil([&] {
    poll();
    u8 buf[2048];
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) got.insert(got.end(), buf, buf + n);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) || whole(got);
  });
  return got;
}
// Up to `want` bytes.
template <typename PollFn>
std::vector<u8> Collect(int fd, size_t want, PollFn poll) {
  return CollectUntil(fd, poll, [want](const std::vector<u8>& got) { return got.size() >= want; });
}
// `request` sent on `fd` (when any), then CollectUntil or Collect.
template <typename PollFn, typename Whole>
std::vector<u8> ExchangeUntil(int fd, const std::vector<u8>& request, PollFn poll, Whole whole) {
  if (!request.empty()) ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  return CollectUntil(fd, poll, whole);
}
template <typename PollFn>
std::vector<u8> Exchange(int fd, const std::vector<u8>& request, size_t want, PollFn poll) {
  if (!request.empty()) ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  return Collect(fd, want, poll);
}

}  // namespace enet_server
