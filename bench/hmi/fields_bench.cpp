// One screen cycle on a page of 100 data fields (EDIT) whose registers all
// change between cycles, against the same page idle: the wall time of
// OBJM_Update and the cycle time the object manager writes to %SR207 (units of
// the 100 us free-running tick).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/main.h"
#include "core/plc_regs.h"
#include "graphics/gdi.h"
#include "hmi/objm.h"
#include "platform/touch.h"
#include "tests/support/temp_root.h"

namespace {

constexpr int kFields = 100;
constexpr u32 kRecord = 66;
constexpr u16 RegR(u32 n) { return static_cast<u16>(32768 + 16 * (n - 1)); }

// Kinds the fields cycle through: unsigned, signed, hex, float, IP address, seconds timer.
struct Kind {
  u16 kind;
  u8 width, decimals, bits;
  u32 min, max;
};
constexpr Kind kKinds[] = {{1, 6, 0, 32, 0, 999999},           {2, 6, 1, 32, 0x80000000u, 0x7FFFFFFF},
                           {3, 8, 0, 32, 0, 0xFFFFFFFF},       {4, 6, 2, 32, 0xFF7FFFFFu, 0x7F7FFFFF},
                           {10, 15, 0, 32, 0, 0xFFFFFFFF},     {11, 0, 1, 32, 0, 0xFFFFFFFF}};

std::vector<u8> g_page;

void Setup() {
  static bool done = [] {
    static TempRoot root;
    std::filesystem::create_directories(root.path("/sim"));
    std::memset(plc_reg, 0, PLC_REG_SIZE);
    GDI_Init();
    pDC = GDI_GetDisplayDC();
    // A 10 x 10 grid of 78 x 46 fields, each on two registers of its own.
    g_page.assign(14 + kFields * kRecord, 0);
    LE_Put16(&g_page[PR_COUNT], kFields);
    for (int i = 0; i < kFields; ++i) {
      u8* r = &g_page[14 + kRecord * i];
      const Kind& k = kKinds[i % std::size(kKinds)];
      const i16 x = static_cast<i16>((i % 10) * 80), y = static_cast<i16>((i / 10) * 48);
      LE_Put16(r + OR_CLASS, CLS_EDIT);
      LE_Put32(r + OR_FLAGS, OF_VISIBLE | OF_BORDER);
      LE_Put16(r + OR_LEFT, static_cast<u16>(x));
      LE_Put16(r + OR_TOP, static_cast<u16>(y));
      LE_Put16(r + OR_RIGHT, static_cast<u16>(x + 77));
      LE_Put16(r + OR_BOTTOM, static_cast<u16>(y + 45));
      LE_Put16(r + 18, 0xFFDF);  // fill
      LE_Put16(r + 20, 0x0000);  // border
      LE_Put16(r + 32, 0x001F);  // text colour
      LE_Put16(r + 34, RegR(2 * i + 1));
      r[36] = k.bits;
      LE_Put32(r + 40, k.min);
      LE_Put32(r + 44, k.max);
      LE_Put16(r + 56, k.kind);
      r[59] = k.width;
      r[60] = k.decimals;
      r[61] = 1;  // font
    }
    OBJM_SetProgram(g_page.data(), static_cast<u32>(g_page.size()));
    OBJM_UseClassTable(nullptr);
    OBJM_Init();
    return OBJM_OpenPage(pDC, g_page.data()) == 1;
  }();
  if (!done) ::abort();
}

// Every field's register gets a new value (small enough for every kind to show it).
void ChangeAll(u32 n) {
  for (int i = 0; i < kFields; ++i) {
    u8* p = &plc_reg[(RegR(2 * i + 1) - 1024) / 8];
    const Kind& k = kKinds[i % std::size(kKinds)];
    if (k.kind == 4) {
      const float f = static_cast<float>(n % 10000) / 100.0f;
      std::memcpy(p, &f, 4);
    } else {
      LE_Put32(p, (n * 7 + static_cast<u32>(i)) % 99999);
    }
  }
}

void BM_FieldsCycle(benchmark::State& st) {
  Setup();
  const bool changing = st.range(0) != 0;
  u32 n = 0;
  double sr207 = 0;
  for (auto _ : st) {
    if (changing) ChangeAll(++n);
    sysTic += 15;  // past the fields' 150 ms refresh
    benchmark::DoNotOptimize(OBJM_Update(pDC));
    sr207 += SR_Get(207);
  }
  st.counters["fields"] = kFields;
  st.counters["SR207_us"] = benchmark::Counter(sr207 * 100.0, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_FieldsCycle)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
