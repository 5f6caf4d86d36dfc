// Controller-side cost of one download data frame (1024 bytes): receive,
// check byte, store into the item's block, answer.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstring>
#include <vector>

#include "core/command.h"
#include "core/main.h"
#include "core/plc_regs.h"
#include "core/vcomm.h"
#include "graphics/gdi.h"
#include "platform/board.h"
#include "platform/rootpath.h"
#include "platform/sci.h"
#include "tools/proglink/link.h"

namespace {

void Stuff(const std::vector<uint8_t>& bytes) {
  for (uint8_t b : bytes) SCI4_StuffRx(3, b);
}
void Drain() {
  u8 b;
  while (SCI4_DrainTx(3, &b)) {
  }
}

void BM_DownloadDataFrame(benchmark::State& state) {
  char tmpl[] = "/tmp/framebench.XXXXXX";
  ::setenv("CONTROLLER_ROOT", ::mkdtemp(tmpl), 1);
  Root_Reset();
  Board_Init();
  GDI_Init();
  pDC = GDI_GetDisplayDC();
  std::memset(plc_reg, 0, PLC_REG_SIZE);
  SR_Put(29, 1);
  SR_Put(137, 60000);
  SCI4_SetIntrcpt(3, 1);
  Cmd_Init(0);
  const auto item = proglink::Link::Frame(0, 4, {1, 20});  // protocol drivers: 4 MiB block
  const auto frame = proglink::Link::Frame(0, 0xFF, std::vector<uint8_t>(1024, 0x5A));
  const size_t perItem = 3 * 1024;  // frames per item: stay inside the block
  size_t sent = perItem;
  for (auto _ : state) {
    if (sent == perItem) {
      state.PauseTiming();
      Stuff(proglink::Link::Frame(0, 0xFF, {}));  // ends any item in progress
      Cmd_Check();
      Cmd_Check();
      Drain();
      Stuff(item);
      Cmd_Check();
      Drain();
      sent = 0;
      state.ResumeTiming();
    }
    Stuff(frame);
    Cmd_Check();
    Drain();
    ++sent;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1024);
  SCI4_SetIntrcpt(3, 0);
}
BENCHMARK(BM_DownloadDataFrame);

}  // namespace

BENCHMARK_MAIN();
