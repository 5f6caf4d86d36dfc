// Class-1 production of the EtherNet/IP adapter: datagrams per second a
// producing I/O connection delivers at RPIs of 2, 4, 8 and 10 ms, as a share of
// 1/RPI. The adapter runs in a thread of its own as the main loop runs it: one
// scan and one socket poll a pass, then the simulated board's wait between passes
// (--pass-wait-us, default 500 as board.conf's default). This process is the
// scanner: it opens the connection over TCP with a Forward Open naming its own
// UDP socket and counts what arrives (st-ethernet-ip takes no RPI below 8 ms).
//   bench_eip [--rounds N] [--seconds S] [--pass-wait-us U]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "comm/enet/dpr.h"
#include "comm/enet/eip.h"
#include "core/plc_regs.h"

namespace {

using Bytes = std::vector<u8>;
// Set by main and checked by the adapter once a pass, so stopping can take as long as one pass and
// its wait.
std::atomic<bool> g_stop{false};
// A plain variable is enough: main changes it only while parsing arguments, before the adapter
// thread starts. The option is in microseconds, so 500 becomes 500000; zero or less makes the loop
// spin without waiting.
i64 g_waitNs = 500000;

// Low byte first, as the encapsulation and CIP fields expect: 0x1337 goes out as 37 13.
void Add16(Bytes& b, u16 v) {
  b.push_back(static_cast<u8>(v));
  b.push_back(static_cast<u8>(v >> 8));
}
void Add32(Bytes& b, u32 v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<u8>(v >> (8 * i)));
}

void Adapter() {
  // 640,000 bytes, static to keep them off the thread's stack.
  static u8 memory[400 * 1600];
  static NX_PACKET_POOL pool;
  _nx_packet_pool_create(&pool, "eip bench pool", 1520, memory, sizeof memory);
  Dpr_Init();
  Identity_Class_Init();
  Message_Router_Class_Init();
  Assembly_Class_Init();
  Conn_Manager_Class_Init();
  Connection_Class_Init();
  Conn_Cfg_Class_Init();
  TcpIp_Class_Init();
  Enet_Lnk_Class_Init();
  _nx_ip_create(&Enet_IpInstance[0], "lo", 0x7F000001, 0xFF000000, &pool);
  PortConfig& c = Dpr_Configuration[0];
  // Clears the whole port configuration first, so EtherNet/IP is the only service enabled.
  c = PortConfig{};
  c.ServiceFlags = SVC_EIP;
  c.EipSlot[0][0] = ADDR_R;  // produced: %R1.., 32 bytes, as the example's
  c.EipSlot[0][1] = 32;
  // Register addresses count bits, 16 to a register, so this area begins 700 registers after the
  // produced one and cannot overlap its 32 bytes.
  c.EipSlot[1][0] = ADDR_R + 16 * 700;
  c.EipSlot[1][1] = 32;
  LE_Put16(&DprMap[DPR_PARSED_RUN], 1);
  Eip_Init(0, &pool);
  while (!g_stop) {
    Eip_Scan(0);
    EnetThread();
    if (g_waitNs > 0) Enet_WaitInput(g_waitNs);
  }
  Eip_DeInit(0);
}

// Wraps a CIP request for unconnected sending: interface handle, timeout, item count, an empty
// address item, the 0xB2 data item holding the request, then the caller's extra items. itemCount
// must equal the number of items packed in `items`, since it is only added to the two built here.
Bytes SendRR(const Bytes& cip, const Bytes& items, u16 itemCount) {
  Bytes d;
  Add32(d, 0);
  Add16(d, 0);
  Add16(d, static_cast<u16>(2 + itemCount));
  Add16(d, 0);
  Add16(d, 0);
  Add16(d, 0xB2);
  Add16(d, static_cast<u16>(cip.size()));
  d.insert(d.end(), cip.begin(), cip.end());
  d.insert(d.end(), items.begin(), items.end());
  Bytes b;
  Add16(b, 0x6F);
  // The length covers what follows the 24-byte header only. For ForwardClose's 18 bytes d is 34
  // long and the whole message 58.
  Add16(b, static_cast<u16>(d.size()));
  // Session handle, status, sender context and options, all left at zero.
  for (int i = 0; i < 20; ++i) b.push_back(0);
  b.insert(b.end(), d.begin(), d.end());
  return b;
}

Bytes ForwardOpen(u32 rpiUs, u16 serial) {
  // Service 0x54 with a path of two words: class 6, instance 1, the Connection Manager. The last
  // two bytes are the request's own timing.
  Bytes b = {0x54, 2, 0x20, 0x06, 0x24, 0x01, 0x0A, 0x0E};
  Add32(b, 0);
  // The serial makes the connection ID differ from one measurement to the next.
  Add32(b, 0x10000000u + serial);
  // Connection serial, vendor and originator serial together identify the connection; ForwardClose
  // has to repeat the same three values to end it.
  Add16(b, serial);
  Add16(b, 0x1337);
  Add32(b, 0xCAFE0001);
  b.push_back(2);  // time-out multiplier
  b.insert(b.end(), {0, 0, 0});
  Add32(b, rpiUs);
  Add16(b, 0);  // no O-to-T half: production alone
  Add32(b, rpiUs);
  // Point-to-point, with a size of 34: the 32 data bytes of EipSlot[0] plus the 2-byte sequence
  // count that class 1 puts before them.
  Add16(b, 0x4000 | (32 + 2));
  b.push_back(0x01);
  const Bytes path = {0x20, 0x04, 0x2C, 0x65};
  // Path length in 16-bit words: 4 bytes give 2.
  b.push_back(static_cast<u8>(path.size() / 2));
  b.insert(b.end(), path.begin(), path.end());
  return b;
}

Bytes ForwardClose(u16 serial) {
  Bytes b = {0x4E, 2, 0x20, 0x06, 0x24, 0x01, 0x0A, 0x0E};
  Add16(b, serial);
  Add16(b, 0x1337);
  Add32(b, 0xCAFE0001);
  b.push_back(0);
  b.push_back(0);
  return b;
}

// Sends an encapsulated request and reads its whole reply; the CIP general status.
int Request(int fd, const Bytes& req) {
  // MSG_NOSIGNAL turns a connection closed by the adapter into an error return instead of a
  // SIGPIPE that would end the process.
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return -1;
  Bytes got;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) != 1) continue;
    u8 buf[1500];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return -1;
    got.insert(got.end(), buf, buf + n);
    // TCP may deliver the reply in pieces, so they are collected until the 24-byte header and the
    // length stored at offset 2 are covered. The CIP reply starts at byte 40 (24 for the header,
    // 16 for the handle, timeout, count and item headers), which puts the general status at 42,
    // after the service and a reserved byte.
    if (got.size() >= 24 && got.size() >= 24u + LE_Get16(&got[2])) return got.size() >= 44 ? got[42] : -1;
  }
  return -1;
}

// Datagrams per second one producing connection at `rpiMs` delivers.
double Measure(int tcp, int udp, u16 udpPort, u32 rpiMs, double seconds, u16 serial) {
  Bytes item;
  Add16(item, 0x8001);
  Add16(item, 16);
  item.insert(item.end(), {0, 2, static_cast<u8>(udpPort >> 8), static_cast<u8>(udpPort), 127, 0, 0, 1, 0, 0, 0, 0, 0,
                           0, 0, 0});
  if (Request(tcp, SendRR(ForwardOpen(rpiMs * 1000, serial), item, 1)) != 0) return -1;
  u8 buf[600];
  // From the first datagram on.
  pollfd p{udp, POLLIN, 0};
  if (::poll(&p, 1, 2000) != 1) return -1;
  // Throws away what has already queued, so the count starts from an empty socket.
  while (::recv(udp, buf, sizeof buf, MSG_DONTWAIT) > 0) {
  }
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  u64 count = 0;
  while (std::chrono::steady_clock::now() < end) {
    // The 50 ms limit lets the loop see its deadline even when no datagrams arrive.
    if (::poll(&p, 1, 50) == 1)
      while (::recv(udp, buf, sizeof buf, MSG_DONTWAIT) > 0) ++count;
  }
  // Divides by the time that really passed, since the last poll can overrun the deadline.
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  Request(tcp, SendRR(ForwardClose(serial), {}, 0));
  // Empties the socket after the close, so leftovers are not counted for the next RPI.
  while (::recv(udp, buf, sizeof buf, MSG_DONTWAIT) > 0) {
  }
  return static_cast<double>(count) / s;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  double seconds = 3;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--rounds" && i + 1 < argc) rounds = std::atoi(argv[++i]);
    else if (a == "--seconds" && i + 1 < argc) seconds = std::atof(argv[++i]);
    else if (a == "--pass-wait-us" && i + 1 < argc) g_waitNs = std::atol(argv[++i]) * 1000;
    else {
      std::fprintf(stderr, "usage: %s [--rounds N] [--seconds S] [--pass-wait-us U]\n", argv[0]);
      return 2;
    }
  }
  // Between 10000 and 14999 depending on the process, which makes clashes with another run
  // unlikely. The variable is set before the thread starts, because setenv must not race with
  // readers of the environment.
  const int offset = 10000 + ::getpid() % 5000;
  ::setenv("CONTROLLER_PORT_OFFSET", std::to_string(offset).c_str(), 1);
  std::thread adapter(Adapter);
  const int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in me{};
  me.sin_family = AF_INET;
  me.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(udp, reinterpret_cast<sockaddr*>(&me), sizeof me);
  // The bind asked for port 0, so the kernel chose one; getsockname reads it back for the Forward
  // Open.
  socklen_t ml = sizeof me;
  ::getsockname(udp, reinterpret_cast<sockaddr*>(&me), &ml);
  const int rcv = 4 << 20;
  ::setsockopt(udp, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
  int tcp = -1;
  // The adapter may not be listening yet: up to 200 tries, 10 ms apart, each with a new socket.
  for (int i = 0; i < 200 && tcp < 0; ++i) {
    tcp = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<u16>(EIP_TCP_PORT + offset));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(tcp, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(tcp);
      tcp = -1;
      ::usleep(10000);
    }
  }
  if (tcp < 0) {
    std::fprintf(stderr, "the adapter does not listen\n");
    g_stop = true;
    // A std::thread still joinable when destroyed terminates the program, so this exit joins too.
    adapter.join();
    return 1;
  }
  const u32 rpis[] = {2, 4, 8, 10};
  std::vector<std::vector<double>> rate(std::size(rpis));
  u16 serial = 1;
  // Each round visits all the RPIs in turn, so a slow drift of the machine touches them alike
  // instead of falling on one.
  for (int r = 0; r < rounds; ++r) {
    for (size_t k = 0; k < std::size(rpis); ++k) rate[k].push_back(Measure(tcp, udp, ntohs(me.sin_port), rpis[k], seconds, serial++));
  }
  std::printf("class-1 datagrams/s, median [min..max] over %d rounds of %.1f s, pass wait %lld us\n", rounds, seconds,
              static_cast<long long>(g_waitNs / 1000));
  std::printf("%-8s %28s %26s\n", "RPI", "datagrams/s", "share of 1/RPI");
  for (size_t k = 0; k < std::size(rpis); ++k) {
    std::vector<double> v = rate[k];
    std::sort(v.begin(), v.end());
    // Expected datagrams per second: 125 at 8 ms, so a measured 120 prints as a share of 0.960.
    const double want = 1000.0 / rpis[k];
    char a[64], b[64];
    // Middle element of the sorted rates: index 2 of 5 rounds. With an even number of rounds it is
    // the upper of the two middle ones.
    std::snprintf(a, sizeof a, "%.1f [%.1f..%.1f]", v[v.size() / 2], v.front(), v.back());
    std::snprintf(b, sizeof b, "%.3f [%.3f..%.3f]", v[v.size() / 2] / want, v.front() / want, v.back() / want);
    std::printf("%-8s %28s %26s\n", (std::to_string(rpis[k]) + " ms").c_str(), a, b);
  }
  ::close(tcp);
  g_stop = true;
  adapter.join();
  return 0;
}
