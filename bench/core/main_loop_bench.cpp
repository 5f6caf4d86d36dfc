// One idle pass of the main loop (stopped controller, nothing loaded).
#include <benchmark/benchmark.h>

#include <cstring>

#include "core/main.h"
#include "core/plc_regs.h"
#include "platform/board.h"
#include "support/temp_root.h"

static void BM_IdlePass(benchmark::State& state) {
  TempRoot root;
  Board_Init();
  std::memset(plc_reg, 0, sizeof plc_reg);
  SR_Put(167, 10);
  for (auto _ : state) The_Loop();
}
BENCHMARK(BM_IdlePass);

static void BM_RegisterWordGetSet(benchmark::State& state) {
  u8 v[2] = {1, 2};
  u32 a = ADDR_R;
  for (auto _ : state) {
    PlcReg_Set(a, v, 16);
    PlcReg_Get(v, a, 16);
    a = a + 16 < ADDR_R_END ? a + 16 : ADDR_R;
  }
}
BENCHMARK(BM_RegisterWordGetSet);

BENCHMARK_MAIN();
