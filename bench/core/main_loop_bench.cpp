// One idle pass of the main loop (stopped controller, nothing loaded).
#include <benchmark/benchmark.h>

#include <cstring>

#include "core/main.h"
#include "core/plc_regs.h"
#include "core/savewatch.h"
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

// The watch of one storage call on the pass's thread (an IEC program's file call, a
// console line): paid at each call beside the call's own system calls.
static void BM_StorageCallWatch(benchmark::State& state) {
  for (auto _ : state) {
    const SaveUnderWay call{SaveUnderWay::OneOfMany{}};
    benchmark::DoNotOptimize(&call);
  }
}
BENCHMARK(BM_StorageCallWatch);

// The watch of one ladder file call on the pass's thread (a read, a write, a seek of a
// few bytes): paid at each call, beside a call that itself costs a system call or two.
static void BM_FileCallWatch(benchmark::State& state) {
  for (auto _ : state) {
    const SaveUnderWay call;
    benchmark::DoNotOptimize(&call);
  }
}
BENCHMARK(BM_FileCallWatch);

BENCHMARK_MAIN();
