// Fuzz target: BOOTP requests through `BootPScan` on loopback (a known and an
// unknown hardware address in the table), the input sent as one datagram.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "comm/enet/bootp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static int fd = -1;
  static sockaddr_in server{};
  static bool init = [] {
    static u8 memory[32 * 1600];
    static NX_PACKET_POOL pool;
    _nx_packet_pool_create(&pool, "bootp fuzz pool", 1520, memory, sizeof memory);
    const int offset = 11000 + ::getpid() % 20000;
    ::setenv("CONTROLLER_PORT_OFFSET", std::to_string(offset).c_str(), 1);
    _nx_ip_create(&Enet_IpInstance[1], "lo", 0x7F000001, 0xFF000000, &pool);
    BootPInit(1, &pool);
    const u8 mac[6] = {0x00, 0x0C, 0xB1, 0x01, 0x02, 0x03};
    BootPConfig(mac, 0x7F000001, 1, 1);
    fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<u16>(BOOTP_SERVER_PORT + offset));
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return true;
  }();
  (void)init;
  if (size > 1400) size = 1400;
  ::sendto(fd, data, size, 0, reinterpret_cast<sockaddr*>(&server), sizeof server);
  for (int i = 0; i < 3; ++i) BootPScan(1);
  // Whatever it parses, the reply is built within its 300 bytes.
  u8 out[BOOTP_SIZE];
  u32 to = 0;
  BootP_Reply(1, data, static_cast<u32>(size), out, &to);
  return 0;
}
