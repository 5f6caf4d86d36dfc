// The industrial Ethernet services: SRTP register reads over 16 connections (the
// Modbus TCP server over 16 connections in the same run, as the yardstick), and
// the cost of one idle pass of the protocol scans with every service of an
// instance on (EtherNet/IP, SRTP, EGD, ASCII, Ethernet I/O, ping) against none.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "comm/enet/dpr.h"
#include "comm/enet/eip.h"
#include "comm/enet/srtp.h"
#include "core/plc_regs.h"

namespace {

NX_PACKET_POOL g_pool;
// Added to a service's port number when the clients connect; Setup fills it in, so it must run
// first.
int g_offset = 0;

void Setup() {
  // The initialiser of a static runs once, so every benchmark can call Setup and they all share
  // one pool and one instance.
  static bool done = [] {
    static u8 memory[400 * 1600];
    _nx_packet_pool_create(&g_pool, "bench pool", 1520, memory, sizeof memory);
    g_offset = 15000 + ::getpid() % 20000;
    ::setenv("CONTROLLER_PORT_OFFSET", std::to_string(g_offset).c_str(), 1);
    std::memset(plc_reg, 0, PLC_REG_SIZE);
    Dpr_Init();
    LE_Put16(&DprMap[DPR_PARSED_RUN], 1);
    _nx_ip_create(&Enet_IpInstance[3], "lo", 0x7F000001, 0xFF000000, &g_pool);
    Enet_LinkUp[3] = 1;
    return true;
  }();
  (void)done;
}

std::vector<int> Clients(u16 port, int n) {
  std::vector<int> fds;
  for (int i = 0; i < n; ++i) {
    // The server is polled by this same thread, so it cannot accept during this loop. connect
    // still returns, because the kernel completes the handshake for a listening socket by itself.
    // A client that fails is left out, which is why callers count fds.size() rather than n.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      continue;
    }
    fds.push_back(fd);
  }
  return fds;
}

// Every client sends one request; the server is polled until every answer of
// `answer` bytes is back.
template <typename Poll>
void Round(const std::vector<int>& fds, const std::vector<u8>& req, size_t answer, Poll poll) {
  // One thread plays both sides, so all requests are sent before the first poll.
  for (int fd : fds) ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::vector<size_t> got(fds.size(), 0);
  size_t done = 0;
  u8 buf[4096];
  // The cap on spins keeps an unanswered request from hanging the run.
  for (int spins = 0; done < fds.size() && spins < 200000; ++spins) {
    poll();
    for (size_t i = 0; i < fds.size(); ++i) {
      if (got[i] >= answer) continue;
      const ssize_t n = ::recv(fds[i], buf, sizeof buf, MSG_DONTWAIT);
      // An answer may come in pieces. The client is counted on the piece that completes it, and
      // the check above skips it from then on, so it cannot be counted twice.
      if (n > 0 && (got[i] += static_cast<size_t>(n)) >= answer) ++done;
    }
  }
}

void BM_SrtpReads16(benchmark::State& state) {
  Setup();
  Dpr_Configuration[3] = PortConfig{};
  Dpr_Configuration[3].ServiceFlags = SVC_SRTP;
  Srtp_Init(3, &g_pool);
  auto poll = [] {
    Srtp_Scan(3);
    EnetThread();
  };
  std::vector<int> fds = Clients(static_cast<u16>(SRTP_PORT + g_offset), 16);
  // Lets the server accept the connections before timing begins.
  for (int i = 0; i < 200; ++i) poll();
  std::vector<u8> req(SRTP_HEADER, 0);
  req[0] = 2;
  req[9] = 1;
  req[31] = 0xC0;
  req[42] = 4;
  req[43] = 8;
  LE_Put16(&req[46], static_cast<u16>(state.range(0)));
  // Up to 6 bytes of data travel inside the reply header, so 3 registers need the header alone,
  // while 100 registers add 200 bytes after it.
  const size_t answer = state.range(0) * 2 <= 6 ? SRTP_HEADER : SRTP_HEADER + 2 * state.range(0);
  for (auto _ : state) Round(fds, req, answer, poll);
  // An item is one request, so an iteration counts one for each connected client.
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(fds.size()));
  for (int fd : fds) ::close(fd);
  Srtp_DeInit(3);
}

void BM_ModbusReads16(benchmark::State& state) {
  Setup();
  // All benchmarks here reuse instance 3; starting from an empty configuration drops the services
  // an earlier one enabled.
  Dpr_Configuration[3] = PortConfig{};
  Dpr_Configuration[3].ServiceFlags = SVC_MODBUS;
  Dpr_Configuration[3].MbPort = 502;
  Modbus_Init(3, &g_pool);
  auto poll = [] {
    Modbus_Scan(3);
    EnetThread();
  };
  std::vector<int> fds = Clients(static_cast<u16>(502 + g_offset), 16);
  for (int i = 0; i < 200; ++i) poll();
  const u16 q = static_cast<u16>(state.range(0));
  // Transaction 1, protocol 0, 6 bytes to follow, unit 1, function 3, address 0x0BB8 (3000), then
  // the register count with its high byte first.
  const std::vector<u8> req = {0, 1, 0, 0, 0, 6, 1, 3, 0x0B, 0xB8, static_cast<u8>(q >> 8), static_cast<u8>(q)};
  // Seven bytes of header, the function code and the byte count, then two bytes a register: 15 for
  // 3 registers, 209 for 100.
  const size_t answer = 9 + 2 * state.range(0);
  for (auto _ : state) Round(fds, req, answer, poll);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(fds.size()));
  for (int fd : fds) ::close(fd);
  Modbus_Stop(3);
}

// One idle pass of the scans of instance 3, with every service on (arg 1) or none (0).
void BM_IdlePass(benchmark::State& state) {
  Setup();
  PortConfig& c = Dpr_Configuration[3];
  // With argument 0 the configuration stays empty. The same init and scan calls follow in both
  // cases, so the difference in time comes from the configuration alone.
  c = PortConfig{};
  if (state.range(0)) {
    c.ServiceFlags = SVC_SRTP | SVC_EIP | SVC_EGD | SVC_PING;
    c.AddressFlags = AF_ASCII;
    c.AsciiEnable = 2102;
    for (u32& r : c.AsciiReg) r = ADDR_R + 16 * 900;
    c.EipSlot[0][0] = ADDR_R;
    c.EipSlot[0][1] = 8;
    c.EipSlot[1][0] = ADDR_R + 16 * 100;
    c.EipSlot[1][1] = 8;
  }
  Eip_Init(3, &g_pool);
  Srtp_Init(3, &g_pool);
  Egd_Init(3, &g_pool);
  Ascii_Init(3, &g_pool);
  EtnIo_Init(3, &g_pool);
  Ping_Init(3, &g_pool);
  auto pass = [] {
    Ping_Scan(0, 0, 3);
    Egd_Scan(3);
    Srtp_Scan(3);
    Eip_Scan(3);
    Ascii_Scan(3);
    EtnIo_Scan(3);
    EnetThread();
  };
  // Passes run before timing, so work done only on the first scans stays out of the result.
  for (int i = 0; i < 100; ++i) pass();
  for (auto _ : state) pass();
  Eip_DeInit(3);
  Srtp_DeInit(3);
  Ascii_DeInit(3);
  Egd_DeInit(3);
}

}  // namespace

// Rates use elapsed time rather than this thread's CPU time.
BENCHMARK(BM_SrtpReads16)->Arg(3)->Arg(100)->UseRealTime();
BENCHMARK(BM_ModbusReads16)->Arg(3)->Arg(100)->UseRealTime();
BENCHMARK(BM_IdlePass)->Arg(0)->Arg(1);
BENCHMARK_MAIN();
