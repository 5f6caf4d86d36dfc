// A 4,096-value register file written as CSV (replacing the file each time) and read
// back by row, on the simulated SD card.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <array>
#include <string>

#include "core/cf_api.h"
#include "core/cf_datafile.h"
#include "platform/board.h"
#include "platform/fx_api.h"
#include "platform/rootpath.h"
#include "sim/volumes.h"

namespace {

std::array<u8, 8192> g_data;

void Setup() {
  // Both benchmarks call Setup, and the library may enter each of them several times; the flag
  // keeps the card and the data from being set up again.
  static bool done = false;
  if (done) return;
  done = true;
  // mkdtemp replaces the X's in place, so this has to be a writable array.
  char tmpl[] = "/tmp/csvbench.XXXXXX";
  ::setenv("CONTROLLER_ROOT", ::mkdtemp(tmpl), 1);
  Root_Reset();
  Board_Init();
  std::string err;
  SimVolume_Insert(0, true, &err);
  Cf_Check(0);
  // The cast keeps the low 16 bits, which spreads the values over the range: i = 0 stores the
  // pattern of -20000, i = 4095 gives 131515 and stores 443.
  for (u32 i = 0; i < 4096; ++i) LE_Put16(g_data.data() + 2 * i, static_cast<u16>(i * 37 - 20000));
}

CfDataFileRecord Record(u32* out) {
  CfDataFileRecord r;
  r.format = 1;
  r.path = "A:\\BENCH.CSV";
  r.data = g_data.data();
  // 8192 bytes, exactly 4096 values of two bytes.
  r.capacity = static_cast<u32>(g_data.size());
  r.type = 5;
  r.count = 4096;
  r.outCount = out;
  return r;
}

void BM_CsvWrite4096(benchmark::State& state) {
  Setup();
  u32 out = 0;
  for (auto _ : state) {
    // A fresh record for each call, so nothing carries over from the previous one.
    CfDataFileRecord r = Record(&out);
    r.selector = 16;
    r.fileMode = 3;
    r.endRow = 1;
    if (CF_WriteFile(0, &r) != CF_OK) state.SkipWithError("write failed");
  }
  state.SetItemsProcessed(state.iterations() * 4096);
}
BENCHMARK(BM_CsvWrite4096)->Unit(benchmark::kMillisecond);

void BM_CsvRead4096(benchmark::State& state) {
  Setup();
  u32 out = 0;
  // Writes its own input first, so the read benchmark also works when a filter runs it alone.
  CfDataFileRecord w = Record(&out);
  w.selector = 16;
  w.fileMode = 3;
  w.endRow = 1;
  CF_WriteFile(0, &w);
  for (auto _ : state) {
    CfDataFileRecord r = Record(&out);
    if (CF_ReadFile(0, &r) != CF_OK || out != 4096) state.SkipWithError("read failed");
  }
  state.SetItemsProcessed(state.iterations() * 4096);
}
BENCHMARK(BM_CsvRead4096)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
