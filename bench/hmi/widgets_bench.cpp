// One screen cycle of the example's widgets page (page 3: switches, lamps, bars,
// meters, pointers, sliders, selectors, a notepad and pictures) with every one of
// its registers changing each cycle; the cycle's own measure, %SR207 (0.1 ms),
// is reported beside the benchmark's time.
#include <benchmark/benchmark.h>
#include <cstdlib>

#include "bench/hmi/widgets_page.h"
#include "core/main.h"
#include "core/plc_regs.h"
#include "graphics/gdi.h"
#include "graphics/vidmgr.h"
#include "hmi/objm.h"
#include "platform/touch.h"

namespace {

// Registers of the page: {register, first value, count of values it steps through}.
struct Reg {
  u32 n;
  i32 base, count;
};
constexpr Reg kRegs[] = {{300, 0, 2}, {301, 0, 2}, {302, 0, 2},   {303, 0, 2},    {304, 0, 2},   {305, 0, 2},
                         {310, 0, 2}, {320, 0, 101}, {321, 0, 101}, {322, 0, 101}, {323, 0, 201}, {330, 0, 101},
                         {331, 0, 101}, {332, 0, 101}, {333, 0, 101}, {334, 0, 2001}, {340, 0, 101}, {341, -50, 101},
                         {342, 0, 11},  {343, 0, 11},  {350, 0, 3},   {351, 0, 3},    {352, 0, 4},   {370, 0, 3},
                         {371, 0, 2},   {372, 0, 2},   {373, 0, 3}};

void Setup() {
  if (!WidgetsPage_Open()) std::abort();
}

void BM_WidgetsPageCycle(benchmark::State& st) {
  Setup();
  u32 cycle = 0;
  u64 sr207 = 0;
  for (auto _ : st) {
    ++cycle;
    for (const Reg& r : kRegs)
      LE_Put16(&plc_reg[(32768 + 16 * (r.n - 1) - 1024) / 8], static_cast<u16>(r.base + static_cast<i32>(cycle % r.count)));
    // The slider reads its register at most every 150 ms: a cycle of that length.
    sysTic += 15;
    benchmark::DoNotOptimize(OBJM_Update(pDC));
    sr207 += SR_Get(207);
  }
  st.counters["SR207_ms"] = benchmark::Counter(static_cast<double>(sr207) / 10.0 / static_cast<double>(st.iterations()));
  st.counters["objects"] = num_dobjs;
}
BENCHMARK(BM_WidgetsPageCycle)->Unit(benchmark::kMicrosecond);

void BM_WidgetsPageIdle(benchmark::State& st) {
  Setup();
  for (auto _ : st) benchmark::DoNotOptimize(OBJM_Update(pDC));
  st.counters["SR207_ms"] = benchmark::Counter(SR_Get(207) / 10.0);
}
BENCHMARK(BM_WidgetsPageIdle)->Unit(benchmark::kMicrosecond);

}  // namespace
