// Requests and registers per second of one libmodbus client (function 3) against
// the Modbus server module alone (polled by a thread in a tight loop, without the
// rest of a pass) and against a minimal libmodbus server, on loopback. The
// closing line gives the module's rate as a share of libmodbus's. What the
// running controller serves, end to end, is measured by bench/scan.
#include <benchmark/benchmark.h>
#include <modbus.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>

#include "comm/enet/dpr.h"
#include "comm/enet/enet.h"
#include "core/plc_regs.h"

namespace {

u16 g_ctlPort = 0, g_refPort = 0;
std::atomic<bool> g_stop{false};
std::atomic<u64> g_passes{0};  // Ethernet polls run by the controller's thread

void ControllerServer() {
  static u8 pool[400 * 1600];
  static NX_PACKET_POOL p;
  _nx_packet_pool_create(&p, "bench pool", 1520, pool, sizeof pool);
  Dpr_Init();
  _nx_ip_create(&Enet_IpInstance[3], "lo", 0x7F000001, 0xFF000000, &p);
  Dpr_Configuration[3] = PortConfig{};
  Dpr_Configuration[3].ServiceFlags = SVC_MODBUS;
  Dpr_Configuration[3].MbPort = g_ctlPort;
  LE_Put16(&DprMap[DPR_PARSED_RUN], 1);
  for (u32 i = 0; i < 125; ++i) LE_Put16(&plc_reg[(ADDR_R - 1024) / 8 + 2 * i], static_cast<u16>(i));
  Modbus_Init(3, &p);
  while (!g_stop) {
    Modbus_Scan(3);
    EnetThread();
    g_passes.fetch_add(1, std::memory_order_relaxed);
  }
  Modbus_Stop(3);
}

// The minimal libmodbus server: one client at a time, the listening socket kept.
void LibmodbusServer() {
  modbus_t* ctx = modbus_new_tcp("127.0.0.1", g_refPort);
  modbus_mapping_t* map = modbus_mapping_new(0, 0, 20240, 0);
  int s = modbus_tcp_listen(ctx, 4);
  u8 q[MODBUS_TCP_MAX_ADU_LENGTH];
  while (!g_stop && s >= 0) {
    int listener = s;
    if (modbus_tcp_accept(ctx, &listener) < 0) break;
    while (!g_stop) {
      const int rc = modbus_receive(ctx, q);
      if (rc > 0) modbus_reply(ctx, q, rc, map);
      else if (rc < 0) break;
    }
    modbus_close(ctx);  // the client's socket; the listener stays
  }
  modbus_mapping_free(map);
  modbus_free(ctx);
  if (s >= 0) ::close(s);
}

void Read(benchmark::State& state, u16 port) {
  const int count = static_cast<int>(state.range(0));
  modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
  for (int i = 0; i < 100 && modbus_connect(ctx) != 0; ++i) ::usleep(10000);
  u16 regs[125];
  const u64 passes = g_passes.load();
  for (auto _ : state) {
    if (modbus_read_registers(ctx, 3000, count, regs) != count) {
      state.SkipWithError("read failed");
      break;
    }
  }
  state.counters["requests/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  if (port == g_ctlPort && state.iterations() > 0) {
    state.counters["polls/request"] = static_cast<double>(g_passes.load() - passes) / static_cast<double>(state.iterations());
  }
  state.counters["registers/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * count, benchmark::Counter::kIsRate);
  modbus_close(ctx);
  modbus_free(ctx);
}

void BM_Controller(benchmark::State& state) { Read(state, g_ctlPort); }
void BM_Libmodbus(benchmark::State& state) { Read(state, g_refPort); }
BENCHMARK(BM_Controller)->Arg(1)->Arg(125)->UseRealTime();
BENCHMARK(BM_Libmodbus)->Arg(1)->Arg(125)->UseRealTime();

// Remembers each run's request rate for the closing comparison.
class Ratio : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      auto it = r.counters.find("requests/s");
      if (it != r.counters.end()) rate_[r.benchmark_name()] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const char* arg : {"1", "125"}) {
      const double c = rate_[std::string("BM_Controller/") + arg + "/real_time"];
      const double l = rate_[std::string("BM_Libmodbus/") + arg + "/real_time"];
      if (l > 0) std::printf("controller / libmodbus, %s register(s) a request: %.2f\n", arg, c / l);
    }
  }

 private:
  std::map<std::string, double> rate_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  g_ctlPort = static_cast<u16>(21000 + ::getpid() % 10000);
  g_refPort = static_cast<u16>(g_ctlPort + 1);
  std::thread ctl(ControllerServer);
  // libmodbus's minimal server takes one client at a time: one per benchmark run.
  std::thread ref(LibmodbusServer);
  Ratio reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  g_stop = true;
  ctl.join();
  // Wake the libmodbus server out of its accept / receive.
  modbus_t* poke = modbus_new_tcp("127.0.0.1", g_refPort);
  modbus_connect(poke);
  modbus_close(poke);
  modbus_free(poke);
  ref.detach();
  return 0;
}
