// For the server fuzz targets: the Ethernet step on loopback, in run mode,
// with port 0's configuration cleared for the target to fill in.
#pragma once
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "comm/enet/dpr.h"
#include "comm/enet/enet.h"
#include "support/free_port.h"

namespace live {

// The target's clock: a millisecond a poll pass (Tick), so that the time-outs
// run as they do on the board.
inline u32 g_ms = 1000;
inline u32 Clock() { return g_ms; }
inline void Tick() { ++g_ms; }

// The packet pool the servers are started with.
inline NX_PACKET_POOL* Pool() {
  static NX_PACKET_POOL pool;
  return &pool;
}

// Makes Pool() (named `name`), moves the controller's ports by an offset under which
// the server's `ports` are free now (returned) and brings up 127.0.0.1 on Clock. The
// caller sets Dpr_Configuration[0] and starts its server.
inline int EnetOnLoopback(const char* name, std::initializer_list<int> ports) {
  static u8 memory[200 * 1600];
  _nx_packet_pool_create(Pool(), name, 1520, memory, sizeof memory);
  // Every port plus the offset stays a port number (EtherNet/IP's 44818 the highest).
  const int offset = FreePortOffset(ports, 1500, 19000);
  ::setenv("CONTROLLER_PORT_OFFSET", std::to_string(offset).c_str(), 1);
  Enet_SetClock(Clock);
  Dpr_Init();
  LE_Put16(&DprMap[DPR_PARSED_RUN], 1);
  _nx_ip_create(&Enet_IpInstance[0], "lo", 0x7F000001, 0xFF000000, Pool());
  Dpr_Configuration[0] = PortConfig{};
  return offset;
}

}  // namespace live
