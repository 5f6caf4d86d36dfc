// The protocol manager's per-scan step with 10 drivers of 512 idle scan entries
// each (the test RTU master on virtual ports that never connect), and the serial
// Modbus CRC-16 per byte against a plain bitwise CRC in the same run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "comm/serial/pmgr.h"
#include "core/crc16.h"
#include "core/nvram.h"
#include "core/plc_regs.h"
#include "platform/touch.h"
#include "support/temp_root.h"
#include "tools/blocks/protocols_block.h"

namespace {

void Scan(benchmark::State& state) {
  TempRoot root;
  std::string text;
  for (int d = 0; d < 10; ++d) {
    text += "driver file=" DRIVER_SO " port=" + std::to_string(0x20 + d) + " version=3.13 interval=100000\n";
    text += "device status=%R" + std::to_string(800 + 2 * d) + " peer=127.0.0.1:1\n";
    for (int e = 0; e < 512; ++e)
      text += "scan read reg=%R" + std::to_string(1000 + 4 * e) + " count=4 station=1 type=3 address=0\n";
  }
  blocks::Bytes item;
  std::string error;
  if (!blocks::ProtocolsFromText(text, "", &item, &error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  std::memcpy(promgr_table_bl + 8, item.data(), item.size());
  LE_Put32(promgr_table_bl + 4, static_cast<u32>(item.size()));
  NV_EditorFeatures = 1;
  SR_Put(5, 2);
  PMGR_Start();
  u32 loaded = 0;
  for (const PmgrPort& p : pmgr_ports) loaded += p.loaded;
  if (loaded != 10) {
    state.SkipWithError("not every driver started");
    return;
  }
  // A first pass leaves every entry idle and every port waiting for its interval.
  for (int i = 0; i < 4; ++i) {
    PMGR_Scan();
    for (int d = 0; d < 10; ++d) PMGR_TheLoop(d);
  }
  for (auto _ : state) PMGR_Scan();
  state.counters["entries"] = 10 * 512;
  PMGR_Stop();
}
BENCHMARK(Scan)->Unit(benchmark::kMicrosecond);

u16 BitwiseCrc(const u8* p, size_t n) {
  u16 c = 0xFFFF;
  for (size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = (c & 1) ? static_cast<u16>((c >> 1) ^ 0xA001) : static_cast<u16>(c >> 1);
  }
  return c;
}
std::vector<u8> Frame() {
  std::vector<u8> f(256);
  for (size_t i = 0; i < f.size(); ++i) f[i] = static_cast<u8>(i * 37 + 11);
  return f;
}
void Crc16Table(benchmark::State& state) {
  const std::vector<u8> f = Frame();
  for (auto _ : state) benchmark::DoNotOptimize(crc16(f.data(), static_cast<u32>(f.size())));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.size()));
}
void Crc16Bitwise(benchmark::State& state) {
  const std::vector<u8> f = Frame();
  for (auto _ : state) benchmark::DoNotOptimize(BitwiseCrc(f.data(), f.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.size()));
}
BENCHMARK(Crc16Table);
BENCHMARK(Crc16Bitwise);

}  // namespace

BENCHMARK_MAIN();
