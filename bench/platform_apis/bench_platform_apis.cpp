// Cost of the socket poller per Ethernet step, and CAN frames per second through
// the simulated bus and the driver.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstring>
#include <fstream>
#include <vector>

#include "core/main.h"
#include "platform/candrv.h"
#include "platform/nx_api.h"
#include "sim/canbus.h"
#include "support/temp_root.h"

namespace {

void NoteListen(NX_TCP_SOCKET*, u32) {}
void NoteData(NX_TCP_SOCKET*) {}

// EnetThread with N established connections (server side accepted, clients idle).
void BM_PollerStep(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  alignas(8) static u8 memory[16 * 1700];
  NX_PACKET_POOL pool{};
  _nx_packet_pool_create(&pool, "bench", 1536, memory, sizeof memory);
  NX_IP ip{};
  _nx_ip_create(&ip, "lo", 0x7F000001, 0xFF000000, &pool);
  // Sized once and never grown: the calls below take the address of each element, and a
  // reallocation would move the sockets.
  std::vector<NX_TCP_SOCKET> servers(static_cast<size_t>(n));
  std::vector<int> clients;
  NX_TCP_SOCKET listener{};
  u32 port = 0;
  if (n > 0) {
    _nx_tcp_socket_create(&ip, &listener, "l", 0, 0, 64, 8192, nullptr, nullptr);
    // The first port that accepts the listen is kept for the relisten, the clients' connect and
    // the unlisten; a port already taken just moves the search on by one.
    for (port = 40000; port < 40100; ++port) {
      if (_nx_tcp_server_socket_listen(&ip, port, &listener, 16, NoteListen) == NX_SUCCESS) break;
    }
  }
  for (int i = 0; i < n; ++i) {
    _nx_tcp_socket_create(&ip, &servers[static_cast<size_t>(i)], "s", 0, 0, 64, 8192, nullptr, nullptr);
    _nx_tcp_server_socket_relisten(&ip, port, &servers[static_cast<size_t>(i)]);
    const int c = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(0x7F000001);
    a.sin_port = htons(static_cast<u16>(port));
    ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
    clients.push_back(c);
    // The client must have connected first: both ends run on this thread, so a wait without limit
    // would leave nobody to make the connection.
    _nx_tcp_server_socket_accept(&servers[static_cast<size_t>(i)], NX_WAIT_FOREVER);
    _nx_tcp_socket_receive_notify(&servers[static_cast<size_t>(i)], NoteData);
  }
  for (auto _ : state) EnetThread();
  state.counters["connections"] = n;
  for (auto& s : servers) {
    s.listenMarker = 0;
    _nx_tcp_socket_delete(&s);
    s.listenMarker = 0;
    _nx_tcp_socket_delete(&s);
  }
  if (n > 0) _nx_tcp_server_socket_unlisten(&ip, port);
  for (int c : clients) ::close(c);
  // ConnSock outlives this run but servers does not, so no entry may keep pointing at a destroyed
  // socket when the next run calls EnetThread.
  for (auto& e : ConnSock) e = nullptr;
}
// With 0 the listener and all sockets are skipped, giving the base cost of a step; (time at 64 -
// time at 0) / 64 is the cost per connection.
BENCHMARK(BM_PollerStep)->Arg(0)->Arg(64);

// A hand-driven clock for the driver: it moves only in the warm-up below and stands still while
// frames are timed.
u32 g_now = 0;
u32 Tick() { return g_now; }

// Port 1 sends, port 0 receives, on one bus: frames moved per second.
void BM_CanFramesThroughBusAndDriver(benchmark::State& state) {
  TempRoot root;
  ::mkdir(root.path("/sim").c_str(), 0755);
  // Both ports name the same bus path, which is what lets port 0 receive what port 1 sends.
  std::ofstream(root.path("/sim/board.conf")) << "can0_bus=" << root.dir() << "/bus\ncan1_bus=" << root.dir() << "/bus\n";
  SimCanIf_Init();
  MasterScriptPipefd[1] = -1;
  Can_SetTickSource(Tick);
  const u8 setting[12] = {0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0};
  _Can_Init(0, setting);
  _Can_Init(1, setting);
  // Ten interrupts, each 10001 ticks after the last, advance the clock by 100010 ticks before
  // timing starts.
  for (int i = 0; i < 10; ++i) {
    g_now += 10001;
    Can_Isr();
  }
  u64 moved = 0;
  for (auto _ : state) {
    for (int i = 0; i < 8; ++i) {
      CanFrame* f = _Can_NextTx(1);
      // No transmit slot left ends the batch early; the count stays right because moved is raised
      // on reception, not here.
      if (!f) break;
      f->identifier = 0x100;
      f->length = 8;
      f->remote = 0;
      _Can_PutTx(1, f);
    }
    Can_Isr();
    while (_Can_GetRx(0)) {
      _Can_NextRx(0);
      ++moved;
    }
  }
  // kIsRate divides the count by the measured time: 8000 frames in 0.01 s show as 800000.
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(moved), benchmark::Counter::kIsRate);
  for (int p = 0; p < 2; ++p) {
    // Close first, since the memset wipes the descriptor.
    SimCan_Close(can_info[p].socket);
    std::memset(&can_info[p], 0, sizeof can_info[p]);
  }
  SimCanIf_IpLink("can0", false);
  SimCanIf_IpLink("can1", false);
  Can_SetTickSource(nullptr);
}
BENCHMARK(BM_CanFramesThroughBusAndDriver);

}  // namespace
