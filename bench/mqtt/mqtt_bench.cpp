// The MQTT client's publish rate against a plain libmosquitto client, both
// publishing to the same mosquitto (started here on the loopback of a network
// namespace of the bench's own; run as root).
//
//   bench_mqtt [--rounds N] [--ms M]     the table (default 7 rounds of 500 ms)
//   bench_mqtt --only client|plain QOS [--ms M]
//                                        one side alone for M ms (for perf record)
//   bench_mqtt --gbench [benchmark flags]
//                                        BM_IdleClientPass8 (one client pass, 8
//       brokers up, nothing to send) and BM_IdleMainPass (one idle main-loop pass)
//
// Our side: %R1 changes every pass and the example add-on has it published
// (one publish entry), passes run back to back; at QoS 0 no pass starts while
// 1024 messages handed to the library are not yet written (it naps), at QoS 1
// a pass that could not take the value (the client keeps all it may) yields the
// processor. The plain side: a loop of mosquitto_publish with a decimal counter
// as payload, keeping no more than 1024 outstanding, napping while it is full;
// its library sends 20 QoS 1 messages before the first is acknowledged, as the
// controller's client has its own do. So at QoS 0 both sides hold the library's queue
// to the same bound: a side that ran ahead of the library's thread would grow
// it without end and take the processors from that thread and the broker.
// A round publishes for M ms and then waits until the library has reported
// every message done (written for QoS 0, acknowledged for QoS 1) and the broker
// has read every byte of every connection: a QoS 0 message counts as written
// once it is in the kernel's send buffer, which holds megabytes the broker reads
// long after, and the next round would share the broker with that backlog. Its
// rate is messages over the whole time. The time a side spends waiting is not in
// its CPU time a message.
// Rounds alternate which side goes first; figures are medians with min..max,
// the ratio is taken per round.
#include <benchmark/benchmark.h>
#include <mosquitto.h>
#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "comm/bg_proc.h"
#include "comm/mqtt/mqtt.h"
#include "core/command.h"
#include "core/main.h"
#include "core/nvram.h"
#include "core/plc_regs.h"
#include "platform/board.h"
#include "support/own_netns.h"
#include "support/temp_root.h"
#include "support/wait_until.h"
#include "tools/mqttcfg/mqttcfg.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// CPU time of the calling thread, in microseconds.
double ThreadCpuUs() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

// Waits while the window is full, in short naps: the library's thread and the
// broker, which empty it, get the processors (a yield loop kept one busy and,
// beside one of them, took half of its processor). Returns the CPU time spent.
template <typename F>
double WaitWhile(F full) {
  const double w0 = ThreadCpuUs();
  const timespec nap{0, 20'000};
  while (full()) ::nanosleep(&nap, nullptr);
  return ThreadCpuUs() - w0;
}

// Every TCP connection to or from the broker's port (all the bench's: the
// namespace is its own) has nothing queued on either end: the broker has read
// everything each client wrote.
bool BrokerDrained() {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    unsigned local = 0, remote = 0, state = 0, tx = 0, rx = 0;
    if (std::sscanf(line.c_str(), " %*u: %*x:%x %*x:%x %x %x:%x", &local, &remote, &state, &tx, &rx) != 5) continue;
    if (state == 1 && (local == 1883 || remote == 1883) && (tx || rx)) return false;
  }
  return true;
}

// One round of one side: messages a second, and the publishing thread's CPU
// time a message.
struct Result {
  double rate, cpuUs;
};

void SetR1(u16 v) {
  u8 b[2] = {static_cast<u8>(v), static_cast<u8>(v >> 8)};
  PlcReg_Set(32768, b, 16);
}

bool Load(const std::string& text) {
  mqttcfg_tool::Bytes item;
  std::string error;
  if (!mqttcfg_tool::Build(text, ".", TRELK_LIB, &item, &error)) return false;
  std::memcpy(mqtt_tbl + BLK_HDR, item.data(), item.size());
  Blk_SetHeader(mqtt_tbl, 0, static_cast<u32>(item.size()));
  return true;
}

void Fresh() {
  Mqtt_Reset();
  std::memset(plc_reg, 0, PLC_REG_SIZE);
  SR_Put(5, 2);
  const u8 on = 1;
  PlcReg_Set(1536 + 6, &on, 1);
  Cmd_Downloading = 0;
}

// Our client, connected to the broker with one publish entry of the QoS.
class OurSide {
 public:
  bool Start(int qos) {
    Fresh();
    qos_ = qos;
    if (!Load("enable %S7\nbroker b\n  host 127.0.0.1\n  addon x\n  publish %R1 bench/c qos " +
              std::to_string(qos) + "\n"))
      return false;
    return WaitUntil([] {
      mqttStateLoop();
      return Mqtt_Conn(0).connected && Mqtt_Conn(0).state == 10;
    });
  }
  void Stop() { Mqtt_Reset(); }
  // Messages a second over a round of `ms` and the wait for the library and the broker.
  Result Round(int ms) {
    const u32 before = Mqtt_Conn(0).published;
    const double cpu0 = ThreadCpuUs();
    const auto t0 = Clock::now(), end = t0 + std::chrono::milliseconds(ms);
    double waited = 0;  // CPU spent waiting for the broker
    do {
      for (int i = 0; i < 64; ++i) {
        // QoS 0: no more outstanding (handed over, not yet written) than the
        // plain side lets itself have, waiting for the library's thread alike.
        if (qos_ == 0 && Outstanding() >= kWindow) waited += WaitWhile([] { return Outstanding() >= kWindow; });
        SetR1(++v_);
        const u32 was = qos_ > 0 ? Mqtt_Conn(0).published : 0;
        mqttStateLoop();
        // QoS 1 and 2: a pass that handed nothing over and left the row's value
        // pending found every message it may keep waiting for the broker. Like the
        // plain side at a full window, give the processor to the threads that move
        // them. (QoS 0 has no such bound: nothing to wait for.)
        if (qos_ > 0 && Mqtt_Conn(0).published == was && Mqtt_Conn(0).publish[0].state == mqtt::kPubPending) {
          const double w0 = ThreadCpuUs();
          sched_yield();
          waited += ThreadCpuUs() - w0;
        }
      }
    } while (Clock::now() < end);
    const u32 sent = Mqtt_Conn(0).published - before;
    const double cpu = ThreadCpuUs() - cpu0 - waited;
    // Done: every message handed over is reported (the library counts from the connect).
    WaitUntil([] { return Mqtt_Conn(0).confirmed >= Mqtt_Conn(0).published && BrokerDrained(); });
    return {sent / Seconds(t0, Clock::now()), cpu / sent};
  }

 private:
  static constexpr u32 kWindow = 1024;  // as the plain side's
  static u32 Outstanding() {
    const MqttConnView c = Mqtt_Conn(0);
    return c.published - c.confirmed;
  }
  u16 v_ = 0;
  int qos_ = 0;
};

// A plain libmosquitto client, as an application would write it.
class PlainSide {
 public:
  bool Start(int qos) {
    qos_ = qos;
    mosquitto_lib_init();
    m_ = mosquitto_new("plain", true, this);
    mosquitto_max_inflight_messages_set(m_, kInFlight);
    mosquitto_publish_callback_set(m_, [](mosquitto*, void* self, int) {
      static_cast<PlainSide*>(self)->done_.fetch_add(1, std::memory_order_relaxed);
    });
    return mosquitto_connect(m_, "127.0.0.1", 1883, 30) == 0 && mosquitto_loop_start(m_) == 0;
  }
  void Stop() {
    mosquitto_disconnect(m_);
    mosquitto_loop_stop(m_, false);
    mosquitto_destroy(m_);
    m_ = nullptr;
  }
  Result Round(int ms) {
    const double cpu0 = ThreadCpuUs();
    const auto t0 = Clock::now(), end = t0 + std::chrono::milliseconds(ms);
    u32 sent = 0;
    double waited = 0;  // CPU spent waiting for the window, not publishing
    char payload[16];
    do {
      for (int i = 0; i < 64; ++i) {
        // A well-behaved client: no more outstanding than the in-flight window.
        const auto full = [&] { return total_ + sent - done_.load(std::memory_order_relaxed) >= kWindow; };
        if (full()) waited += WaitWhile(full);
        const int len = std::snprintf(payload, sizeof payload, "%u", ++n_);
        if (mosquitto_publish(m_, nullptr, "bench/p", len, payload, qos_, false) == 0) ++sent;
      }
    } while (Clock::now() < end);
    const double cpu = ThreadCpuUs() - cpu0 - waited;
    total_ += sent;
    WaitUntil([&] { return done_.load() >= total_ && BrokerDrained(); });
    return {sent / Seconds(t0, Clock::now()), cpu / sent};
  }

 private:
  static constexpr u32 kWindow = 1024;   // handed to the library and not yet reported, as the controller's side
  static constexpr u32 kInFlight = 20;   // sent and not yet acknowledged, as the controller's client sets it
  mosquitto* m_ = nullptr;
  int qos_ = 0;
  u32 n_ = 0, total_ = 0;
  std::atomic<u32> done_{0};
};

struct Spread {
  double median, min, max;
};
Spread Of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  const double med = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  return {med, v.front(), v.back()};
}

int Table(int rounds, int ms) {
  std::printf("MQTT publishes/s, %d alternating rounds of %d ms (+ the wait for the library and the broker), median (min..max)\n",
              rounds, ms);
  std::printf("%-5s %-26s %-26s %-20s %s\n", "QoS", "controller client", "plain libmosquitto", "ratio",
              "publishing thread's CPU us/msg, ours : plain");
  for (int qos : {0, 1}) {
    OurSide ours;
    PlainSide plain;
    if (!ours.Start(qos)) {
      std::fprintf(stderr, "bench_mqtt: the controller's client did not connect (state %u)\n", Mqtt_Conn(0).state);
      return 1;
    }
    if (!plain.Start(qos)) {
      std::fprintf(stderr, "bench_mqtt: the plain client did not connect\n");
      return 1;
    }
    ours.Round(ms / 4);  // warm-up
    plain.Round(ms / 4);
    std::vector<double> a, b, r, ca, cb;
    for (int i = 0; i < rounds; ++i) {
      Result x, y;
      if (i % 2 == 0) {
        x = ours.Round(ms);
        y = plain.Round(ms);
      } else {
        y = plain.Round(ms);
        x = ours.Round(ms);
      }
      a.push_back(x.rate);
      b.push_back(y.rate);
      r.push_back(x.rate / y.rate);
      ca.push_back(x.cpuUs);
      cb.push_back(y.cpuUs);
    }
    ours.Stop();
    plain.Stop();
    const Spread sa = Of(a), sb = Of(b), sr = Of(r);
    char ta[64], tb[64], tr[64];
    std::snprintf(ta, sizeof ta, "%.0f (%.0f..%.0f)", sa.median, sa.min, sa.max);
    std::snprintf(tb, sizeof tb, "%.0f (%.0f..%.0f)", sb.median, sb.min, sb.max);
    std::snprintf(tr, sizeof tr, "%.2fx (%.2f..%.2f)", sr.median, sr.min, sr.max);
    std::printf("%-5d %-26s %-26s %-20s %.2f : %.2f\n", qos, ta, tb, tr, Of(ca).median, Of(cb).median);
    std::fflush(stdout);
  }
  return 0;
}

int Only(const std::string& side, int qos, int ms) {
  if (side == "client") {
    OurSide s;
    if (!s.Start(qos)) return 1;
    std::printf("client QoS %d: %.0f/s\n", qos, s.Round(ms).rate);
    s.Stop();
  } else {
    PlainSide s;
    if (!s.Start(qos)) return 1;
    std::printf("plain QoS %d: %.0f/s\n", qos, s.Round(ms).rate);
    s.Stop();
  }
  return 0;
}

void BM_IdleClientPass8(benchmark::State& state) {
  Fresh();
  std::string text = "enable %S7\n";
  for (int k = 0; k < 8; ++k)
    text += "broker b" + std::to_string(k) + "\n  host 127.0.0.1\n  addon x\n  publish %R1 bench/i\n"
            "  subscribe bench/s %R5\n";
  if (!Load(text)) {
    state.SkipWithError("configuration");
    return;
  }
  // Idle: every connection up and subscribed, nothing changing.
  if (!WaitUntil([] {
        mqttStateLoop();
        for (int k = 0; k < 8; ++k)
          if (!Mqtt_Conn(k).connected || Mqtt_Conn(k).receive[0].messageId == 0) return false;
        return true;
      })) {
    state.SkipWithError("no connections");
    return;
  }
  for (auto _ : state) mqttStateLoop();
  Mqtt_Reset();
}
BENCHMARK(BM_IdleClientPass8);

void BM_IdleMainPass(benchmark::State& state) {
  std::memset(plc_reg, 0, PLC_REG_SIZE);
  SR_Put(167, 10);
  for (auto _ : state) The_Loop();
}
BENCHMARK(BM_IdleMainPass);

}  // namespace

int main(int argc, char** argv) {
  if (!OwnNetworkNamespace()) {
    std::fprintf(stderr, "bench_mqtt: run as root (it needs a network namespace of its own)\n");
    return 1;
  }
  int rounds = 7, ms = 500, qos = 0;
  std::string only;
  bool gbench = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--ms" && i + 1 < argc) {
      ms = std::max(10, std::atoi(argv[++i]));
    } else if (a == "--only" && i + 2 < argc) {
      only = argv[++i];
      qos = std::atoi(argv[++i]);
    } else if (a == "--gbench") {
      gbench = true;
    }
  }
  TempRoot root;
  ::mkdir(root.path("/mnt").c_str(), 0755);
  ::mkdir(root.path("/mnt/USB0").c_str(), 0755);
  ::mkdir(root.path("/dev").c_str(), 0755);
  ::mkdir(root.path("/usr").c_str(), 0755);
  Board_Init();
  BgProc broker({"/usr/sbin/mosquitto", "-p", "1883"});
  if (!WaitUntil([] {
        mosquitto_lib_init();
        mosquitto* m = mosquitto_new(nullptr, true, nullptr);
        const bool ok = mosquitto_connect(m, "127.0.0.1", 1883, 5) == 0;
        mosquitto_destroy(m);
        return ok;
      })) {
    std::fprintf(stderr, "bench_mqtt: mosquitto did not start\n%s", broker.Output().c_str());
    return 1;
  }
  if (gbench) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
  }
  if (!only.empty()) return Only(only, qos, ms);
  return Table(rounds, ms);
}
