// Run as root (a network namespace of its own, mosquitto on its loopback):
//   build/bench/mqtt/bench_mqtt
// BM_ClientPublish/q: messages a second through the MQTT client's passes (the
// add-on sees %R1 change every pass); BM_LibraryPublish/q: the same library
// publishing in a plain loop, the peer. BM_IdleClientPass8: one client pass with
// 8 broker connections up and nothing to send (the block is read again every
// pass); BM_IdleMainPass: one idle main-loop pass. The client pass should cost at
// most a tenth of a main-loop pass.
#include <benchmark/benchmark.h>
#include <mosquitto.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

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

TempRoot* g_root = nullptr;
BgProc* g_broker = nullptr;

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

void BM_ClientPublish(benchmark::State& state) {
  Fresh();
  const std::string qos = std::to_string(state.range(0));
  if (!Load("enable %S7\nbroker b\n  host 127.0.0.1\n  addon x\n  publish %R1 bench/c qos " + qos + "\n")) {
    state.SkipWithError("configuration");
    return;
  }
  if (!WaitUntil([] {
        mqttStateLoop();
        return Mqtt_Conn(0).connected && Mqtt_Conn(0).state == 10;
      })) {
    state.SkipWithError("no connection");
    return;
  }
  u16 v = 0;
  const u32 before = Mqtt_Conn(0).published;
  for (auto _ : state) {
    SetR1(++v);
    mqttStateLoop();
  }
  state.counters["msgs/s"] =
      benchmark::Counter(static_cast<double>(Mqtt_Conn(0).published - before), benchmark::Counter::kIsRate);
  Mqtt_Reset();
}
BENCHMARK(BM_ClientPublish)->Arg(0)->Arg(1)->UseRealTime();

void BM_LibraryPublish(benchmark::State& state) {
  mosquitto_lib_init();
  mosquitto* m = mosquitto_new("peer", true, nullptr);
  mosquitto_max_inflight_messages_set(m, 1024);
  if (mosquitto_connect(m, "127.0.0.1", 1883, 30) != 0 || mosquitto_loop_start(m) != 0) {
    state.SkipWithError("no connection");
    return;
  }
  const int qos = static_cast<int>(state.range(0));
  u32 n = 0;
  char payload[16];
  for (auto _ : state) {
    const int len = std::snprintf(payload, sizeof payload, "%u", ++n);
    mosquitto_publish(m, nullptr, "bench/p", len, payload, qos, false);
  }
  state.counters["msgs/s"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
  mosquitto_disconnect(m);
  mosquitto_loop_stop(m, false);
  mosquitto_destroy(m);
}
BENCHMARK(BM_LibraryPublish)->Arg(0)->Arg(1)->UseRealTime();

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
  TempRoot root;
  g_root = &root;
  ::mkdir(root.path("/mnt").c_str(), 0755);
  ::mkdir(root.path("/mnt/USB0").c_str(), 0755);
  ::mkdir(root.path("/dev").c_str(), 0755);
  ::mkdir(root.path("/usr").c_str(), 0755);
  Board_Init();
  BgProc broker({"/usr/sbin/mosquitto", "-p", "1883", "-v"});
  g_broker = &broker;
  if (!WaitUntil([&] { return broker.Output().find("listen socket on port 1883") != std::string::npos; })) {
    std::fprintf(stderr, "bench_mqtt: mosquitto did not start\n");
    return 1;
  }
  // Quiet broker log from here on (the verbose log was only for the start).
  broker.Stop();
  broker.Start({"/usr/sbin/mosquitto", "-p", "1883"});
  WaitUntil([] {
    mosquitto_lib_init();
    mosquitto* m = mosquitto_new(nullptr, true, nullptr);
    const bool ok = mosquitto_connect(m, "127.0.0.1", 1883, 5) == 0;
    mosquitto_destroy(m);
    return ok;
  });
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
