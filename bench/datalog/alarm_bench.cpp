// One pass of the alarm manager over 2,048 alarms: idle, and with 100 inputs
// changing every pass (each change logs a history event).
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "core/hdisk.h"
#include "core/plc_regs.h"
#include "datalog/alarm.h"
#include "platform/system.h"

extern u8 alarmBuf[256];

namespace {

struct Setup {
  std::vector<u8> cfg, strings;
  Setup() {
    std::memset(plc_reg, 0, PLC_REG_SIZE);
    std::memset(bbram, 0, BBRAM_SIZE);
    std::memset(alarmBuf, 0, sizeof alarmBuf);
    SR_Put(5, 2);
    cfg.assign(176 + 4 * ALRM_MAX, 0);
    LE_Put16(cfg.data(), 176);
    cfg[4] = 255;
    LE_Put16(cfg.data() + 24, ALRM_MAX);
    strings.push_back(0);
    for (u32 i = 0; i < ALRM_MAX; ++i) {
      strings.push_back(static_cast<u8>(1 + i % 16));
      LE_Put32(cfg.data() + 176 + 4 * i, static_cast<u32>(strings.size()));
      for (char c : std::string("Alarm text")) strings.push_back(static_cast<u8>(c));
      strings.push_back(0);
    }
    ALRM_LoadProgram(cfg, strings, false);
    SYS_InitBBR();  // as the screen program's load does before it
    ALRM_Init();
  }
};

void BM_AlarmUpdateIdle(benchmark::State& state) {
  Setup s;
  for (auto _ : state) ALRM_Update();
}
BENCHMARK(BM_AlarmUpdateIdle);

void BM_AlarmUpdate100Changing(benchmark::State& state) {
  Setup s;
  u32 pass = 0;
  for (auto _ : state) {
    // 100 inputs spread over the table flip each pass.
    for (u32 k = 0; k < 100; ++k) {
      const u32 i = (k * 20 + pass) % ALRM_MAX;
      alarmBuf[i / 8] ^= static_cast<u8>(1u << (i % 8));
    }
    ALRM_Update();
    ++pass;
  }
}
BENCHMARK(BM_AlarmUpdate100Changing);

}  // namespace

BENCHMARK_MAIN();
