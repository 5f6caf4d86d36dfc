// Cost of one PLC scan with no program, and of reading the free-running tick.
#include <benchmark/benchmark.h>

#include "core/nvram.h"
#include "core/plc.h"
#include "core/plc_regs.h"
#include "platform/board.h"
#include "platform/fpga.h"
#include "support/temp_root.h"

static void BM_FpgaGetFrt(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(FPGA_GetFrt());
}
BENCHMARK(BM_FpgaGetFrt);

static void BM_PlcScanNoProgram(benchmark::State& state) {
  TempRoot root;
  Board_Init();
  // A program of one END: mode 2 runs the logic step without a fault.
  LE_Put32(ladder_bl + 4, 2);
  LE_Put16(ladder_bl + BLK_HDR, 9);
  SR_Put(5, static_cast<u16>(state.range(0)));
  for (auto _ : state) PlcScan();
}
BENCHMARK(BM_PlcScanNoProgram)->Arg(0)->Arg(2);
