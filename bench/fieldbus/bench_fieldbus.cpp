// One SYNC on a CANopen slave with 63 synchronous TPDOs of 8 mapped 8-bit objects
// each: the receive pass takes the SYNC, the transmit pass packs and queues all 63.
// The driver's transmit ring is emptied between iterations (outside the timing).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "can/canopen/canopen.h"
#include "platform/candrv.h"
#include "tools/port2cfg/port2cfg.h"

namespace {

u32 g_now = 1000;
u32 Tick() { return g_now; }

void BM_SyncWith63TpdosOf8Objects(benchmark::State& state) {
  std::string text = "protocol canopen\nnode 5\nsync 0x80 1000000\n";
  for (int p = 0; p < 63; ++p) {
    text += "tpdo " + std::to_string(0x180 + p + 1) + " 1 map";
    for (int o = 1; o <= 8; ++o) text += " 0xA0C4:" + std::to_string(8 * p % 200 + o) + "/8";
    text += "\n";
  }
  const port2cfg::Result r = port2cfg::Build(text);
  if (!r.ok) {
    state.SkipWithError(r.error.c_str());
    return;
  }
  CANOpen_ResetForTest();
  CANOpen_SetTickSource(Tick);
  CANOpen_SetConfigSource(r.item27.data(), static_cast<u32>(r.item27.size()), 1);
  NetSetup s{};
  s.protocol = 3;
  CANOpen2Init(&s);
  CanInfo& c = can_info[1];
  size_t sent = 0;
  for (auto _ : state) {
    state.PauseTiming();
    _Can_FlushTx(1);
    CanFrame& f = c.rx[c.rxWrite];
    f = CanFrame{};
    f.identifier = 0x80;
    c.rxWrite = static_cast<u16>((c.rxWrite + 1) % CAN_RING);
    c.rxCount++;
    g_now += 10;
    state.ResumeTiming();
    CANOpen2RxMsg();
    CANOpen2TxMsg();
    state.PauseTiming();
    sent += c.txCount;
    state.ResumeTiming();
  }
  state.counters["frames_per_sync"] = static_cast<double>(sent) / static_cast<double>(state.iterations());
  CANOpen_SetConfigSource(nullptr, 0, 0);
  CANOpen_SetTickSource(nullptr);
  CANOpen_ResetForTest();
}
BENCHMARK(BM_SyncWith63TpdosOf8Objects)->Unit(benchmark::kMicrosecond);

}  // namespace
