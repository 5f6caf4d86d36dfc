// For the server fuzz targets: the Ethernet step on loopback, in run mode,
// with port 0's configuration cleared for the target to fill in.
#pragma once
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "comm/enet/dpr.h"
#include "comm/enet/enet.h"
#include "comm/enet_server.h"

namespace live {

// The target's clock: a millisecond a poll pass (Tick), so that the time-outs
// run as they do on the board.
inline u32 g_ms = 1000;
inline u32 Clock() { return g_ms; }
inline void Tick() { ++g_ms; }

// The packet pool the servers are started with.
inline NX_PACKET_POOL* Pool() { return enet_server::Pool(); }

// Moves the controller's ports by an offset under which the server's `ports` are free
// now (returned) and brings up 127.0.0.1 on Clock. The caller sets the rest of
// Dpr_Configuration[0] and starts its server on Pool().
inline int EnetOnLoopback(std::initializer_list<int> ports) {
  // Every port plus the offset stays a port number (EtherNet/IP's 44818 the highest).
  const int offset = enet_server::MovePorts(ports, 1500, 19000);
  Enet_SetClock(Clock);
  enet_server::OnLoopback(0, 0);
  return offset;
}

}  // namespace live
