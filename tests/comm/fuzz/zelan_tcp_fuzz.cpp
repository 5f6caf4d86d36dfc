// Fuzz target: the programming link over TCP, in process: a client on loopback
// sends the bytes, the link parses headers, logins and long blocks, and the
// harness serves the command channel in the command processor's place.
//
// Input: byte 0 the serving rule (bits 0..1: 0 answer 0xA0, 1 answer a block
// of byte 1's length, 2 answer busy (0x60), 3 mark the end of an answer;
// bits 2..7 the clock words' seed); then chunks {u8 length, bytes}, each sent
// as its own write so messages split and join across segments.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "comm/enet/dpr.h"
#include "comm/enet/enet.h"
#include "core/command.h"

namespace {

NX_PACKET_POOL g_pool;
u16 g_port = 0;
u32 g_ms = 1000;
u32 Clock() { return g_ms; }

void Once() {
  if (g_port) return;
  static u8 memory[200 * 1600];
  _nx_packet_pool_create(&g_pool, "zelan fuzz pool", 1520, memory, sizeof memory);
  // Below the ephemeral range: the clients' closed connections never hold it.
  const int offset = 2000 + ::getpid() % 10000;
  ::setenv("CONTROLLER_PORT_OFFSET", std::to_string(offset).c_str(), 1);
  g_port = static_cast<u16>(18501 + offset);
  Enet_SetClock(Clock);
  _nx_ip_create(&Enet_IpInstance[2], "lo", 0x7F000001, 0xFF000000, &g_pool);
  if (Zelan_Init(2, &g_pool) != 0) std::abort();
}

void Serve(u8 rule, u8 blockLen) {
  bool got = false;
  while (Etn_CheckRx()) {
    Etn_GetRx();
    got = true;
  }
  if (!got) return;
  switch (rule & 3) {
    case 0: Etn_PutTx(0xA0); break;
    case 1: {
      u8 block[DPR_TX_MAX];
      const u32 n = blockLen % DPR_TX_MAX;
      for (u32 i = 0; i < n; ++i) block[i] = static_cast<u8>(i == 0 ? 0xFF : i);
      Etn_PutnTx(block, n);
      break;
    }
    case 2: Etn_PutTx(0x60); break;
    default: Etn_PutTx(0x70); break;
  }
}

void Poll(int fd, u8 rule, u8 blockLen, int n) {
  for (int i = 0; i < n; ++i) {
    g_ms += 5;
    Zelan_Scan(2);
    EnetThread();
    Serve(rule, blockLen);
    u8 sink[4096];
    while (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  Once();
  g_ms += 100000;  // every hold-off and idle time of the last input has passed
  Dpr_Init();
  LE_Put16(&DprMap[DPR_CLOCK], data[0] >> 2);
  Zelan_Init(2, &g_pool);
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(g_port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < 4; ++i) Poll(fd, 0, 0, 1);  // listening
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::perror("connect");
    std::abort();
  }
  Poll(fd, 0, 0, 4);
  const u8 rule = data[0], blockLen = data[1];
  size_t pos = 2;
  while (pos < size) {
    size_t n = data[pos++];
    if (n > size - pos) n = size - pos;
    if (n) ::send(fd, data + pos, n, MSG_NOSIGNAL);
    pos += n;
    Poll(fd, rule, blockLen, 3);
  }
  Poll(fd, rule, blockLen, 24);
  ::close(fd);
  Poll(fd, rule, blockLen, 4);
  return 0;
}
