// Built-in I/O: the conversion of one analog channel (calibration, range,
// linearisation) and the module-bus and FPGA traffic of one scan of the
// example's module.
#include <benchmark/benchmark.h>

#include <cstring>
#include <fstream>

#include "core/nvram.h"
#include "core/plc_regs.h"
#include "platform/board.h"
#include "platform/fpga.h"
#include "platform/i2c_io.h"
#include "platform/ioapi.h"
#include "platform/iocfg.h"
#include "platform/iodriver.h"
#include "platform/pollset.h"
#include "sim/iomod.h"
#include "sim/sim.h"
#include "support/temp_root.h"
#include "tools/iocfg/iocfg_text.h"

namespace {

IoSlotState Slot(u8 range) {
  IoSlotState s{};
  static constexpr u16 kGroup[8] = {0, 39226, 32783, 39260, 30695, 31426, 32801, 32586};
  for (u32 i = 0; i < 16; ++i) s.gain[i] = kGroup[i & 7];
  s.range[0] = range;
  s.cj[1] = 511;
  return s;
}

// Per channel: calibration, range and (for these codes) the table lookup.
void BM_ConvertChannel(benchmark::State& state) {
  const IoSlotState s = Slot(static_cast<u8>(state.range(0)));
  i32 y = 1000;
  for (auto _ : state) {
    benchmark::DoNotOptimize(Io_Scale(s, 4, 0, y));
    y = (y + 37) & 0x3FFF;
  }
}
BENCHMARK(BM_ConvertChannel)->Arg(2)->Arg(16)->Arg(25);

// One scan of the example's module: inputs, analog inputs, outputs, analog
// outputs; counters report the module-bus bytes and FPGA writes per scan. Each
// scan is taken as the pass's poll found nothing new, as on an idle controller.
void BM_ExampleModuleScan(benchmark::State& state) {
  TempRoot root;
  Board_Init();
  std::ofstream(root.path("/sim/board.conf"), std::ios::app) << "io_slot0=0xA20F\n";
  Sim_ResetModels();
  I2C_ResetForTest();
  Io_ResetState();
  IoConfig_Forget();
  Fpga_Init();
  SR_Put(40, FPGA_GetVer());
  std::ifstream in(std::string(SOURCE_DIR) + "/tools/example/io.txt");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const iocfg::Result r = iocfg::Build(text);
  std::memcpy(io_config_bl + BLK_HDR, r.bytes.data(), r.bytes.size());
  SR_Put32(17, static_cast<u32>(r.bytes.size()));
  IoConfig_Modules();
  u8* i = &plc_reg[(ADDR_I - 1024) / 8];
  u8* ai = &plc_reg[(ADDR_AI - 1024) / 8];
  u8* q = &plc_reg[(ADDR_Q - 1024) / 8];
  u8* aq = &plc_reg[(ADDR_AQ - 1024) / 8];
  const u32 bytes0 = SimIoMod_BusBytes(), writes0 = SimIoFpga_Writes();
  u64 scans = 0;
  for (auto _ : state) {
    PollSet_Take(nullptr, 0);
    IoGetIs(i, 0, 0, 32);
    IoGetAIs(ai, 0, 0, 12);
    IoPutQs(q, 0, 0, 24);
    IoPutAQs(aq, 0, 0, 14);
    ++scans;
  }
  state.counters["bus_bytes_per_scan"] = static_cast<double>(SimIoMod_BusBytes() - bytes0) / static_cast<double>(scans);
  state.counters["fpga_writes_per_scan"] = static_cast<double>(SimIoFpga_Writes() - writes0) / static_cast<double>(scans);
  Fpga_Close();
  Io_ResetState();
}
BENCHMARK(BM_ExampleModuleScan);

}  // namespace
