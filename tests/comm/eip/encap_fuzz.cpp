// Fuzz target: encapsulated EtherNet/IP messages as a TCP session brings them,
// each cut from the input by its header's length field and handled by
// `EncapMsg` on an adapter with its objects (Forward Opens open real sockets on
// loopback). Every input starts from an adapter without connections.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "comm/enet/dpr.h"
#include "comm/enet/eip.h"

namespace {
u32 g_ms = 1000;
u32 Clock() { return g_ms; }
NX_PACKET_POOL g_pool;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool init = [] {
    static u8 memory[64 * 1600];
    _nx_packet_pool_create(&g_pool, "eip fuzz pool", 1520, memory, sizeof memory);
    ::setenv("CONTROLLER_PORT_OFFSET", std::to_string(4000 + ::getpid() % 16000).c_str(), 1);
    Enet_SetClock(Clock);
    Dpr_Init();
    _nx_ip_create(&Enet_IpInstance[0], "lo", 0x7F000001, 0xFF000000, &g_pool);
    PortConfig& c = Dpr_Configuration[0];
    c = PortConfig{};
    c.ServiceFlags = SVC_EIP;
    c.EipSlot[0][0] = 32768;
    c.EipSlot[0][1] = 8;
    c.EipSlot[1][0] = 32768 + 16 * 100;
    c.EipSlot[1][1] = 4;
    return true;
  }();
  (void)init;
  Eip_Init(0, &g_pool);  // closes what the last input left open
  static u8 tx[EIP_BUF];
  size_t at = 0;
  while (size - at >= 24) {
    const size_t len = 24u + (data[at + 2] | data[at + 3] << 8);
    const size_t n = len < size - at ? len : size - at;
    u32 txLen = 0;
    const u32 r = EncapMsg(0, 0x7F000001, data + at, static_cast<u32>(n), tx, &txLen);
    if (r == 1 && (txLen < 24 || txLen > EIP_BUF)) __builtin_trap();
    at += n;
    g_ms += 7;
  }
  return 0;
}
