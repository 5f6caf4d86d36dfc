// Trend charts: one sample of a full four-pen chart scrolling over 800 columns
// (the plot shifted by a pixel, the new column drawn, the plot copied), and the
// playback of a 100,000-row range from hour files on the simulated card (read
// through the card manager, parsed and reduced into 800 points).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/cf_api.h"
#include "core/cfmgr.h"
#include "core/dpram.h"
#include "core/hdisk.h"
#include "core/main.h"
#include "core/plc_regs.h"
#include "graphics/gdi.h"
#include "hmi/classes.h"
#include "hmi/cls_graph.h"
#include "hmi/strmgr.h"
#include "platform/board.h"
#include "platform/syslink.h"
#include "platform/system.h"
#include "platform/touch.h"
#include "sim/volumes.h"
#include "tests/support/string_set.h"
#include "tests/support/temp_root.h"

namespace {

std::string g_root;
// Storage for a single chart instance. Make clears and reuses it, so an earlier GraphInstance
// pointer refers to the new chart afterwards.
alignas(8) u8 g_area[GRAPH_INST_MAX];

void Setup() {
  static bool done = [] {
    static TempRoot root;
    g_root = root.dir();
    std::filesystem::create_directories(g_root + "/sim");
    std::filesystem::create_directories(g_root + "/mnt/cfg");
    std::memset(plc_reg, 0, PLC_REG_SIZE);
    Board_Init();
    GDI_Init();
    pMemDC = GDI_CreateDC(0, 1);
    pMem2DC = GDI_CreateDC(0, 4);
    CF_Init();
    std::string err;
    SimVolume_Insert(0, true, &err);
    Cf_Check(0);
    CFM_CreateQueues();
    Dpram_Init();
    CFM_Open();
    StringSet_Install({"\\TRENDS"});
    SR_Put(5, 2);
    return true;
  }();
  (void)done;
}

// Builds a chart record by hand: 68 fixed bytes, 8 bytes for each pen, then a 16-byte extension.
// Four pens put the extension at 100 and make the record 116 bytes long; two pens give 84 and 100.
std::vector<u8> Record(u8 pens, u16 samples, u8 gflags, u32 ext) {
  const u32 extAt = 68 + 8u * pens;
  std::vector<u8> r(extAt + 16, 0);
  LE_Put16(&r[0], CLS_GRAPH);
  LE_Put32(&r[2], 0x1005);
  LE_Put16(&r[14], 799), LE_Put16(&r[16], 479);
  LE_Put16(&r[30], static_cast<u16>(r.size()));
  r[28] = pens;
  r[40] = 2;
  LE_Put16(&r[44], 1);
  LE_Put16(&r[46], samples);
  // Registers are given as bit addresses of 16 bits each, counted from 32768 for %R1, so %R20 is
  // 32768 + 16 * 19 = 33072.
  LE_Put16(&r[48], 32768 + 16 * 19);  // %R20
  r[50] = 16;
  r[51] = gflags;
  LE_Put32(&r[56], 1000);
  for (u32 p = 0; p < pens; ++p) {
    LE_Put16(&r[68 + 8 * p], static_cast<u16>(0xF800 >> (4 * p)));
    LE_Put16(&r[70 + 8 * p], 1);
    // Pen p reads register p + 1, the same address that SetPens writes; the two formulas have to
    // change together.
    LE_Put16(&r[72 + 8 * p], static_cast<u16>(32768 + 16 * p));
    r[74 + 8 * p] = 16;
  }
  LE_Put32(&r[extAt + 4], ext);
  LE_Put32(&r[extAt + 12], 1);
  return r;
}

GraphInstance* Make(const std::vector<u8>& rec) {
  SYS_ResetRCBs(0);
  SYS_InitBBR();
  // The instance starts from zeroed memory, so nothing of the previous chart is left when
  // GRAPH_Create runs. The first update and the full paint follow in that order, before a caller
  // sends its own messages.
  std::memset(g_area, 0, sizeof g_area);
  auto* g = reinterpret_cast<GraphInstance*>(g_area);
  g->head.dc = GDI_GetDisplayDC();
  GRAPH_Create(rec.data(), &g->head);
  GRAPH_Signal(rec.data(), &g->head, OM_UPDATE, 1);
  GRAPH_Paint(rec.data(), &g->head, 3);
  return g;
}

// Moves the four pens along sine curves of different periods, with values between 50 and 950. A
// bit address becomes a byte offset into plc_reg by taking off 1024 and dividing by 8: pen 0 lands
// at byte 3968, pen 1 at 3970.
void SetPens(int k) {
  for (u32 p = 0; p < 4; ++p)
    LE_Put16(&plc_reg[(32768 + 16 * p - 1024) / 8], static_cast<u16>(500 + 450 * std::sin(k / (10.0 + 7 * p))));
}

// One sample of a full chart: four pens, 800 samples, scrolling.
void BM_GraphScroll4Pens(benchmark::State& state) {
  Setup();
  // Sets %R20, the register named at offset 48 of the record. The playback benchmark writes 0
  // there to hold its chart still.
  LE_Put16(&plc_reg[(32768 + 16 * 19 - 1024) / 8], 1);
  const std::vector<u8> rec = Record(4, 800, GF_SCROLL | GF_BATTERY, 0);
  GraphInstance* g = Make(rec);
  int k = 0;
  // Fill the plot first: every sample from here on scrolls it.
  while (g->drawn < g->width || k < 900) {
    SetPens(k++);
    // The clock moves 100 ticks before each update, here and in the measured loop, so both run the
    // same steps per sample.
    sysTic += 100;
    GRAPH_Signal(rec.data(), &g->head, OM_UPDATE, 0);
    GRAPH_Paint(rec.data(), &g->head, 2);
  }
  for (auto _ : state) {
    SetPens(k++);
    sysTic += 100;
    GRAPH_Signal(rec.data(), &g->head, OM_UPDATE, 0);
    GRAPH_Paint(rec.data(), &g->head, 2);
  }
  state.counters["plot_columns"] = g->width;
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GraphScroll4Pens);

// Hour files of two pens, one row a second, from 00:00 on 14 March 2026.
void WriteFiles(u32 rows) {
  std::filesystem::create_directories(g_root + "/sim/cards/sd/TRENDS/26");
  // Whole hours are written, so 100,000 rows take 28 files holding 100,800 rows, and the last file
  // runs past the range played back. Hour 27 falls on day 15 at 03:00 and goes to 031503.CSV.
  for (u32 h = 0; h * 3600 < rows; ++h) {
    const u32 day = 14 + h / 24, hour = h % 24;
    char name[64];
    std::snprintf(name, sizeof name, "/sim/cards/sd/TRENDS/26/03%02u%02u.CSV", day, hour);
    std::ofstream f(g_root + name, std::ios::binary);
    f << "Date,Time,Pen1,Pen2\n";
    for (u32 s = 0; s < 3600; ++s) {
      char row[64];
      // The time is on a 12-hour clock: hour 0 is written as 12 AM and hour 13 as 01 PM. Pen1
      // climbs from -1000 to 1000 and starts over, while Pen2 is the second within the hour.
      std::snprintf(row, sizeof row, "%02u-03-2026,%02u:%02u:%02u %s,%06d,%06d\n", day, hour % 12 ? hour % 12 : 12,
                    s / 60, s % 60, hour < 12 ? "AM" : "PM", static_cast<int>((h * 3600 + s) % 2001) - 1000,
                    static_cast<int>(s));
      f << row;
    }
  }
}

// Steps the chart and the card manager in turn on this one thread. The chart's update goes first,
// so a request it makes can be taken up in the same pass, and the mailbox is serviced again after
// the manager's loop has run.
void Pass(GraphInstance* g, const std::vector<u8>& rec) {
  ++sysTic;
  GRAPH_Signal(rec.data(), &g->head, OM_UPDATE, 0);
  CFM_ServiceMailbox();
  CFM_TheLoop();
  CFM_ServiceMailbox();
}

// The playback of 100,000 rows (27 h 46 min 40 s) into 800 points of 125 rows.
void BM_Reduce100kRows(benchmark::State& state) {
  Setup();
  constexpr u32 kRows = 100000;
  WriteFiles(kRows);
  LE_Put16(&plc_reg[(32768 + 16 * 19 - 1024) / 8], 0);  // the chart itself stands still
  const std::vector<u8> rec = Record(2, 800, GF_BATTERY | GF_EXT, GX_TOOLBAR);
  const u16 clock[6] = {0, 0, 12, 14, 3, 2026};
  // %SR44 to %SR49 receive the clock fields in the array's order, setting noon on 14 March 2026, a
  // time inside the written files.
  for (u32 k = 0; k < 6; ++k) SR_Put(44 + k, clock[k]);
  u32 passes = 0;
  u16 points = 0;
  for (auto _ : state) {
    GraphInstance* g = Make(rec);
    const GraphKey& key = g->bar.keys[GK_PAUSE];
    // A touch position is packed with x in the high 16 bits and y in the low 16. Two pixels in
    // from the corner lands inside the key.
    const u32 at = (static_cast<u32>(key.rect.left + 2) << 16) | static_cast<u16>(key.rect.top + 2);
    GRAPH_Signal(rec.data(), &g->head, OM_TOUCH, at);
    GRAPH_Signal(rec.data(), &g->head, OM_RELEASE, at);
    while (g->bar.flags & PF_READING) Pass(g, rec);
    // The range is set once the reading started by the pause key has ended, and before the key
    // message that starts the next one. Both ends count: 00:00:00 on the 14th to 03:46:39 on the
    // 15th is 27 * 3600 + 46 * 60 + 40 = 100,000 rows.
    g->rangeStart = {2026, 3, 14};
    g->rangeStartT = {0, 0, 0};
    g->rangeEnd = {2026, 3, 15};
    g->rangeEndT = {3, 46, 39};
    GRAPH_Signal(rec.data(), &g->head, OM_KEY, 27);
    // Cleared here, so the counter reports the passes of the last iteration's range alone, without
    // those of the reading before it.
    passes = 0;
    while (g->bar.flags & PF_READING) {
      Pass(g, rec);
      ++passes;
    }
    points = GraphPlay_Loaded();
    GRAPH_Destroy(rec.data(), &g->head);
  }
  state.counters["passes"] = passes;
  state.counters["points"] = points;
  state.counters["rows_per_point"] = GraphPlay_RowsPerPoint();
  // A rate counter is divided by the elapsed time, so the rows of all iterations are added up
  // first.
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(kRows) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Reduce100kRows)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
