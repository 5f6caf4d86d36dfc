// Trend files from the card as a chart plays them back. Byte 0: pens (low two
// bits + 1), reduction (bits 2-3), a chosen range (bit 4); byte 1: samples per pen
// (x 8, at least 1); the rest is the hour file 14-03-2026 09, read through the
// card manager, parsed row by row and reduced into the history.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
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
#include "support/fuzz_root.h"
#include "support/string_set.h"

namespace {

std::string g_root;
// Handed to the chart as its instance memory, so it is aligned for the cast to GraphInstance and
// zeroed before each input.
alignas(8) u8 g_area[GRAPH_INST_MAX];

// Runs once per process, and aborts on a failed step so that a broken environment cannot pass for
// a quiet run.
void Setup() {
  g_root = FuzzRoot_Make("trendfuzz");
  std::filesystem::create_directories(g_root + "/sim");
  std::filesystem::create_directories(g_root + "/mnt/cfg");
  Board_Init();
  if (GDI_Init() != 1) std::abort();
  pMemDC = GDI_CreateDC(0, 1);
  pMem2DC = GDI_CreateDC(0, 4);
  CF_Init();
  std::string err;
  if (!SimVolume_Insert(0, true, &err) || Cf_Check(0) != 3) std::abort();
  std::filesystem::create_directories(g_root + "/sim/cards/sd/TRENDS/26");
  CFM_CreateQueues();
  Dpram_Init();
  CFM_Open();
  // The folder name, the string block's only text.
  StringSet_Install({"\\TRENDS"});
}

std::vector<u8> Record(u8 pens, u16 samples) {
  // The extension block follows the 8-byte pen entries: with 4 pens it starts at 68 + 32 = 100 and
  // the record is 116 bytes long.
  const u32 extAt = 68 + 8u * pens;
  std::vector<u8> r(extAt + 16, 0);
  LE_Put16(&r[0], CLS_GRAPH);
  LE_Put32(&r[2], 0x1001 | 0x4000);
  LE_Put16(&r[10], 10), LE_Put16(&r[12], 10), LE_Put16(&r[14], 789), LE_Put16(&r[16], 469);
  LE_Put16(&r[30], static_cast<u16>(r.size()));
  r[28] = pens;
  r[40] = 2;
  LE_Put16(&r[44], 1);
  LE_Put16(&r[46], samples);
  r[51] = GF_BATTERY | GF_EXT | GF_SCROLL;
  LE_Put32(&r[56], 1000);
  for (u32 p = 0; p < pens; ++p) {
    LE_Put16(&r[68 + 8 * p], 0xF800);
    LE_Put16(&r[70 + 8 * p], 1);
    LE_Put16(&r[72 + 8 * p], static_cast<u16>(32768 + 16 * p));
    r[74 + 8 * p] = 16;
  }
  LE_Put32(&r[extAt + 4], GX_TOOLBAR | GX_CURSOR);
  LE_Put32(&r[extAt + 12], 1);
  return r;
}

// Packs a point 2 pixels inside the key, x in the high half and y in the low: left 100, top 50
// gives 0x00660034. The u16 cast keeps a negative y from overwriting x.
u32 At(const GDI_Rect& k) { return (static_cast<u32>(k.left + 2) << 16) | static_cast<u16>(k.top + 2); }

// Plays the chart and the card manager in turn until the read ends. The 4000 passes bound an input
// whose read never finishes, and the final paint and the history check run either way.
void Run(GraphInstance* g, const u8* rec) {
  for (int k = 0; k < 4000 && (g->bar.flags & PF_READING); ++k) {
    ++sysTic;
    GRAPH_Signal(rec, &g->head, OM_UPDATE, 0);
    if (g->bar.flags & PF_REPAINT) GRAPH_Paint(rec, &g->head, 2);
    CFM_ServiceMailbox();
    CFM_TheLoop();
    CFM_ServiceMailbox();
  }
  GRAPH_Paint(rec, &g->head, 3);
  if (GraphPlay_Loaded() > HIS_POINTS) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = false;
  if (!ready) {
    Setup();
    ready = true;
  }
  // Both control bytes are needed, and size - 2 below would wrap around.
  if (size < 2) return 0;
  {
    // Truncation drops the rows of a longer earlier input, and the inner scope closes the file
    // before the chart reads it.
    std::ofstream out(g_root + "/sim/cards/sd/TRENDS/26/031409.CSV", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data + 2), static_cast<std::streamsize>(size - 2));
  }
  const u8 pens = static_cast<u8>((data[0] & 3) + 1);
  const std::vector<u8> rec = Record(pens, static_cast<u16>(data[1] * 8 + 1));
  SR_Put(5, 2);
  // Seconds first, year last: 09:16:39 on 14-03-2026, inside the hour the file is named for.
  const u16 clock[6] = {39, 16, 9, 14, 3, 2026};
  for (u32 k = 0; k < 6; ++k) SR_Put(44 + k, clock[k]);
  SYS_ResetRCBs(0);
  SYS_InitBBR();
  std::memset(g_area, 0, sizeof g_area);
  auto* g = reinterpret_cast<GraphInstance*>(g_area);
  g->head.dc = GDI_GetDisplayDC();
  GRAPH_Create(rec.data(), &g->head);
  GRAPH_Signal(rec.data(), &g->head, OM_UPDATE, 1);
  // "Pause": the file's last rows.
  const u32 pause = At(g->bar.keys[GK_PAUSE].rect);
  GRAPH_Signal(rec.data(), &g->head, OM_TOUCH, pause);
  GRAPH_Signal(rec.data(), &g->head, OM_RELEASE, pause);
  Run(g, rec.data());
  if (data[0] & 0x10) {
    // A chosen range over the hour, reduced as byte 0 says.
    g->rangeStartT = {9, 0, 0};
    // The remainder keeps the minute valid and the end after the start: a byte of 200 gives
    // 09:00:00 to 09:20:59.
    g->rangeEndT = {9, static_cast<u8>(data[1] % 60), 59};
    graphselected = (data[0] >> 2) & 3;
    GRAPH_Signal(rec.data(), &g->head, OM_KEY, 27);
    Run(g, rec.data());
    // The cursor over every column.
    for (i32 x = g->head.rect.left; x <= g->head.rect.right; x += 7) {
      g->bar.cursorX = static_cast<i16>(x);
      // One line for each possible pen and one more; the text is discarded, as only the formatting
      // is exercised.
      char lines[TREND_PENS + 1][40];
      Graph_ReadoutLines(rec.data(), g, lines);
    }
  }
  // The next input runs in the same process, so the chart and the trend log are both cleared away
  // here.
  GRAPH_Destroy(rec.data(), &g->head);
  TrendLog_Reset();
  return 0;
}
