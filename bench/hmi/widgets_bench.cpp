// One screen cycle of the example's widgets page (page 3: switches, lamps, bars,
// meters, pointers, sliders, selectors, a notepad and pictures) with every one of
// its registers changing each cycle; the cycle's own measure, %SR207 (0.1 ms),
// is reported beside the benchmark's time.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/crc16.h"
#include "core/main.h"
#include "core/nvram.h"
#include "core/pgm.h"
#include "core/plc_regs.h"
#include "graphics/gdi.h"
#include "graphics/vidmgr.h"
#include "hmi/objm.h"
#include "platform/touch.h"
#include "tests/support/temp_root.h"

namespace {

std::vector<u8> Item(int n) {
  std::ifstream in(std::string(EXAMPLE_DIR) + "/item-" + std::to_string(n) + ".bin", std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void Block(u8* block, const std::vector<u8>& payload) {
  std::memcpy(block + BLK_HDR, payload.data(), payload.size());
  Blk_SetHeader(block, crc16(payload.data(), static_cast<u32>(payload.size())), static_cast<u32>(payload.size()));
}

// The bitmap item: the 520-byte directory, then each listed slot's bytes in slot order.
bool Bitmaps(const std::vector<u8>& item) {
  if (item.size() < BMP_MAP_SIZE) return false;
  std::memcpy(ram_map_tbl, item.data(), BMP_MAP_SIZE);
  std::memcpy(rom_map_tbl, item.data(), BMP_MAP_SIZE);
  size_t at = BMP_MAP_SIZE;
  for (u32 k = 0; k < BMP_SLOTS; ++k) {
    const u32 len = LE_Get32(item.data() + 8 * k + 4);
    if (len == 0) continue;
    if (len > BMP_SLOT_SIZE || at + len > item.size()) return false;
    std::memcpy(bmp_table + k * BMP_SLOT_SIZE, item.data() + at, len);
    at += len;
  }
  return true;
}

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
  static const bool ok = [] {
    static TempRoot root;
    std::filesystem::create_directories(root.path("/sim"));
    if (GDI_Init() != 1) return false;
    pDC = GDI_GetDisplayDC();
    std::memset(plc_reg, 0, PLC_REG_SIZE);
    const std::vector<u8> screens = Item(7), strings = Item(8), bitmaps = Item(9);
    if (screens.empty() || strings.empty() || !Bitmaps(bitmaps)) return false;
    Block(vex_pgm_bl, screens);
    Block(string_table_bl, strings);
    PGM_Create(1);
    PGM_TheLoop();
    SR_Put(1, 4);
    for (int i = 0; i < 10 && PAGE_current != 4; ++i) PGM_TheLoop();
    return PAGE_current == 4;
  }();
  if (!ok) std::abort();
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
