// What an answer of the serial Modbus slave costs the pass on a port that writes
// what it is handed (a pty in place of the UART): one request of N registers read
// from memory, answered, and written to the port through the serial driver. ASCII
// hands the port every character of its frame; RTU collects the frame for its end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "comm/enet/dpr.h"
#include "comm/serial/modbus.h"
#include "core/plc_regs.h"
#include "platform/sci.h"
#include "platform/sci_port.h"
#include "support/modbus_serial_frames.h"

namespace {

constexpr u32 kPort = 1;
SciPort g_sci{"bench"};
const SciTraits kTraits{0, 0, 0, 0, nullptr};
std::deque<int> g_rx;  // the request, -1 its end-of-frame silence

int MemCheckRx(int) { return g_rx.empty() ? 0 : g_rx.front() < 0 ? (g_rx.pop_front(), 255) : 1; }
u8 MemGetRx(int) {
  const int b = g_rx.front();
  g_rx.pop_front();
  return static_cast<u8>(b);
}
u8 PutTx(int, u8 b) { return SciPort_PutTx(g_sci, kTraits, b); }
void PutnTx(int, const u8* b, u32 n) { SciPort_PutnTx(g_sci, kTraits, b, n); }
void RtuTx(int) { SciPort_RtuTx(g_sci); }
int CountTx(int) { return 0; }
u8 StatusRx(int, int) { return 0; }
void Flush(int) {}

std::vector<u8> Request(bool ascii, u16 n) {
  const std::vector<u8> f = {1, 3, 3000 >> 8, 3000 & 255, static_cast<u8>(n >> 8), static_cast<u8>(n)};
  if (!ascii) return Rtu(f);
  const std::string s = Ascii(f);
  return {s.begin(), s.end()};
}

// Arg 0: registers; arg 1: 1 ASCII, 0 RTU.
void BM_SerialModbusAnswer(benchmark::State& state) {
  const u16 n = static_cast<u16>(state.range(0));
  const bool ascii = state.range(1) != 0;
  int master = -1, slave = -1;
  termios raw{};
  ::cfmakeraw(&raw);
  if (::openpty(&master, &slave, nullptr, &raw, nullptr) != 0) {
    state.SkipWithError("no pty");
    return;
  }
  ::fcntl(slave, F_SETFL, ::fcntl(slave, F_GETFL) | O_NONBLOCK);
  ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
  g_sci.FileDes = slave;
  g_sci.mode = SerialOpenMode{9, 0, 8, 1, 0, static_cast<u8>(ascii ? 4 : 3)};  // 115200 baud
  std::memset(plc_reg, 0, PLC_REG_SIZE);
  Dpr_Init();
  const SerialDriver saved = Vcomm_Drv[kPort];
  SerialDriver d{};
  d.mode = &g_sci.mode;
  d.CheckRx = MemCheckRx;
  d.GetRx = MemGetRx;
  d.PutTx = PutTx;
  d.PutnTx = PutnTx;
  d.RtuTx = RtuTx;
  d.CountTx = CountTx;
  d.StatusRx = StatusRx;
  d.FlushRx = Flush;
  d.FlushTx = Flush;
  Vcomm_Drv[kPort] = d;
  static u32 tick = 0;
  Modbus_SetTickSource([] { return tick; });
  u16 control = 0, status = 0, request[128] = {};
  ModbusParams p{};
  p.own = 1;
  p.control = &control;
  p.request = request;
  p.status = &status;
  ModbusInit(kPort, &p);
  const std::vector<u8> wire = Request(ascii, n);
  u8 drain[4096];
  u64 bytes = 0;
  for (auto _ : state) {
    for (u8 b : wire) g_rx.push_back(b);
    g_rx.push_back(-1);
    for (int i = 0; i < 100 && !g_rx.empty(); ++i) ModbusExecute(kPort);
    state.PauseTiming();
    for (ssize_t got; (got = ::read(master, drain, sizeof drain)) > 0;) bytes += static_cast<u64>(got);
    state.ResumeTiming();
  }
  state.counters["bytes_per_answer"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
  ModbusStop(kPort);
  mb_pcb[kPort] = ModbusPortBlock{};
  Modbus_SetTickSource(nullptr);
  Vcomm_Drv[kPort] = saved;
  g_sci.FileDes = -1;
  ::close(master);
  ::close(slave);
}
BENCHMARK(BM_SerialModbusAnswer)->Args({1, 1})->Args({125, 1})->Args({1, 0})->Args({125, 0});

}  // namespace

BENCHMARK_MAIN();
