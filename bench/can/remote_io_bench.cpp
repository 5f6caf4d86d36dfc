// The remote I/O scanners of port 1 once everything runs and nothing changes:
// 99 Quib modules and 16 VEXIO bases of 8 slots, brought up against their
// emulators on a bus folder, then scanned with the clock held (heartbeats stay
// fresh, none is due). The reference compares the same output images with
// their previous copies by memcmp, the least a change detection can do.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "can/quib.h"
#include "can/scan.h"
#include "can/vexio.h"
#include "can/zelan.h"
#include "core/main.h"
#include "core/nvram.h"
#include "core/plc_regs.h"
#include "platform/candrv.h"
#include "platform/pollset.h"
#include "sim/canbus.h"
#include "sim/quibmod.h"
#include "sim/vexiobase.h"
#include "support/temp_root.h"
#include "tools/iocfg/iocfg_text.h"

namespace {

// Only Plant's constructor advances this clock, so it is frozen by the time a benchmark's timed
// loop runs.
u32 g_now = 50000;
u32 Tick() { return g_now; }

// The constructor does the whole bring-up, and up reports whether it succeeded. root comes first
// because members are destroyed in reverse order, so it outlives the simulators whose bus folder
// lies inside it.
struct Plant {
  TempRoot root;
  std::vector<std::unique_ptr<SimQuibModule>> mods;
  std::vector<std::unique_ptr<SimVexioBase>> bases;
  int fds[2];
  // Stays false after any early return in the constructor, and BM_RemoteIoScan then reports an
  // error instead of timing a half-started plant.
  bool up = false;

  Plant() {
    const std::string bus = root.dir() + "/bus";
    ::mkdir(root.path("/sim").c_str(), 0755);
    // The board file names the same bus folder that the simulators get further down, so both ends
    // meet on one bus.
    std::ofstream(root.path("/sim/board.conf").c_str()) << "can0_bus=" << bus << "\n";
    PollSet_Forget();
    SimCanIf_Init();
    // Nothing here drains the read end. O_NONBLOCK makes a write to a full pipe fail at once
    // instead of hanging the benchmark.
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return;
    MasterScriptPipefd[1] = fds[1];
    // All four layers read the same g_now, so holding that one variable still holds all their
    // clocks.
    Can_SetTickSource(Tick);
    Net_SetTickSource(Tick);
    Quib_SetTickSource(Tick);
    Vexio_SetTickSource(Tick);
    Vexio_ResetForTest();
    SR_Put(5, 2);
    std::string text;
    // 99 modules: digital (2 in, 2 out bytes) and analog (8 in, 8 out bytes) in turns.
    for (int n = 0; n < 99; ++n) {
      const bool analog = n % 2;
      // Both kinds space their addresses by the overall index n, so ranges never overlap and the
      // unused places stay as gaps. Module 2 (digital) starts at %I33, 16 bits per index; module 3
      // (analog) starts at %AI13, 4 words per index.
      const int in = analog ? 1 + 4 * n : 1 + 16 * n, st = 1000 + n;
      text += "quib 1 " + std::to_string(20 + n) + (analog ? " 9" : " 2") + " in=" +
              (analog ? "%AI" : "%I") + std::to_string(in) + " out=" + (analog ? "%AQ" : "%Q") + std::to_string(in) +
              " status=%R" + std::to_string(st) + (analog ? " inbytes=8 outbytes=8" : " inbytes=2 outbytes=2") +
              " intime=200 hb=2000 outtime=1000\n";
    }
    for (int b = 0; b < 16; ++b) {
      char uuid[32];
      // The text gives 11 fixed bytes and b as the twelfth, 24 hex digits in all. It must spell
      // the same id as the array given to SimVexioBase below, or the configured base has no
      // matching emulator.
      std::snprintf(uuid, sizeof uuid, "A0A1A2A3A4A5A6A7A8A9AA%02X", b);
      text += std::string("vexbase ") + uuid + " " + std::to_string(130 + b) + " status=%R" + std::to_string(2000 + 20 * b) +
              " di=%I" + std::to_string(3000 + 128 * b) + " dq=%Q" + std::to_string(3000 + 128 * b) + " ai=%AI" +
              std::to_string(1000 + 32 * b) + " aq=%AQ" + std::to_string(1000 + 32 * b) + " hb=2000 slots=8\n";
      // Even slots are type 4 and odd slots type 13, the same order as the emulator's slot array.
      for (int s = 0; s < 8; ++s) text += "vexslot " + std::to_string(s) + (s % 2 ? " 13\n" : " 4\n");
    }
    const iocfg::Result r = iocfg::Build(text);
    if (!r.ok) {
      std::fprintf(stderr, "%s\n", r.error.c_str());
      return;
    }
    std::memcpy(io_config_bl + BLK_HDR, r.bytes.data(), r.bytes.size());
    // The block carries its payload length at offset 4 and the payload itself after BLK_HDR bytes.
    LE_Put32(io_config_bl + 4, static_cast<u32>(r.bytes.size()));
    u32 counter = 0;
    NetSetup s{&counter, 100, CAN_RATE_1M, 2, 3, 1, 1, 1, 1};
    Net_Init(&s);
    _Can_SetEvent(0, 0, nullptr);
    // Gives the interface up to 100 steps of 1000 ticks to finish its initialisation, and leaves
    // as soon as it has.
    for (int i = 0; i < 100 && !Can_IsInitDone(0); ++i) {
      g_now += 1000;
      Can_Isr();
    }
    Net_Test(6);
    InitQuibScanner();
    Vexio_ZelanInit(io_config_bl + BLK_HDR);
    for (int n = 0; n < 99; ++n)
      mods.push_back(std::make_unique<SimQuibModule>(bus, 1000000, static_cast<u8>(20 + n), n % 2 ? 9 : 2, 15));
    for (auto& m : mods) m->SetPublishPeriod(500);
    for (int b = 0; b < 16; ++b) {
      std::array<u8, 12> id = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, static_cast<u8>(b)};
      bases.push_back(std::make_unique<SimVexioBase>(bus, 1000000, id, std::array<u8, 8>{4, 13, 4, 13, 4, 13, 4, 13}));
    }
    for (int pass = 0; pass < 3000 && !up; ++pass) {
      g_now += 100;
      Can_Isr();
      Net_RxHandler();
      QuibScanner();
      Vexio_ZelanIo();
      // Every node's socket holds a few frames only: the bus moves as fast as all read.
      for (int k = 0; k < 8; ++k) {
        // g_now does not move during these eight exchanges, so a scan's frames and their answers
        // can travel without time running towards a timeout.
        Can_Isr();
        Net_RxHandler();
        for (auto& m : mods) m->Poll(g_now / 10);
        for (auto& b : bases) b->Poll(g_now / 10);
      }
      Can_Isr();
      Net_RxHandler();
      Vexio_Rsp_Check();
      // Starts true and is ANDed down, so a single module not in state 13 or base not in state 9
      // costs another pass. The bring-up gives up after 3000 passes of 100 ticks.
      up = true;
      for (u32 i = 0; i < 99; ++i) up = up && Quib_State(0, i) == 13;
      for (u8 b = 0; b < 16; ++b) up = up && Vexio_State(b) == 9;
    }
    if (!up) {
      u32 q = 0, v = 0;
      for (u32 i = 0; i < 99; ++i) q += Quib_State(0, i) == 13;
      for (u8 b = 0; b < 16; ++b) v += Vexio_State(b) == 9;
      std::fprintf(stderr, "running: %u of 99 modules, %u of 16 bases (base 0 in state %d, module 0 in %d), link %d, tx %u, status %u\n", q, v, Vexio_State(0), Quib_State(0, 0), Can_IsInitDone(0), can_info[0].txCount, Net_Status());
    }
    // Settle: the first full refreshes go out, then nothing changes.
    for (int pass = 0; pass < 50; ++pass) {
      // Another 5000 ticks in total; the value reached at the end is the one the timed scans see.
      g_now += 100;
      Can_Isr();
      Net_RxHandler();
      QuibScanner();
      Vexio_ZelanIo();
      Can_Isr();
      for (auto& m : mods) m->Poll(g_now / 10);
      for (auto& b : bases) b->Poll(g_now / 10);
      Can_Isr();
      Net_RxHandler();
      Vexio_Rsp_Check();
    }
  }
};

Plant& ThePlant() {
  // Built on the first call and then shared, so the bring-up happens once, outside the timed loop,
  // even when the library calls the benchmark again with more iterations.
  static Plant p;
  return p;
}

void BM_RemoteIoScan(benchmark::State& state) {
  Plant& p = ThePlant();
  if (!p.up) {
    state.SkipWithError("the modules and bases did not all come up");
    return;
  }
  for (auto _ : state) {
    QuibScanner();
    Vexio_ZelanIo();
    // Flushing belongs to the timed work; the emulators are not polled in this loop.
    _Can_FlushTx(0);
  }
}
BENCHMARK(BM_RemoteIoScan)->Unit(benchmark::kMicrosecond);

// The same output images (99 x 2 or 8 bytes, 16 x 8 slots) compared with old_reg.
void BM_CompareImagesOnly(benchmark::State& state) {
  u32 diff = 0;
  for (auto _ : state) {
    for (u32 n = 0; n < 99; ++n) {
      // ADDR_ constants count bits from a base of 1024, hence the division by 8 to get a byte
      // offset. Digital module 2 lands 4 bytes into %Q, analog module 3 lands 24 bytes into %AQ,
      // which matches %Q33 and %AQ13 in the configuration.
      const u32 ofs = (n % 2 ? (ADDR_AQ - 1024) / 8 + 8 * n : (ADDR_Q - 1024) / 8 + 2 * n);
      diff += std::memcmp(plc_reg + ofs, old_reg + ofs, n % 2 ? 8 : 2) != 0;
    }
    for (u32 b = 0; b < 16 * 8; ++b) {
      // 128 blocks of 6 bytes, back to back: the last one starts at byte 2762 of %AQ.
      const u32 ofs = (ADDR_AQ - 1024) / 8 + 2000 + 6 * b;
      diff += std::memcmp(plc_reg + ofs, old_reg + ofs, 6) != 0;
    }
    // Without a visible use of diff the compiler could drop the compares altogether.
    benchmark::DoNotOptimize(diff);
  }
}
BENCHMARK(BM_CompareImagesOnly)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
