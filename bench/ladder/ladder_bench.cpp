// Scan time of a representative 10,000-word ladder program (contacts and coils,
// moves, 16- and 32-bit integer and float maths, comparisons), in program words
// executed per second; and the download's check of a large program.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/itemcheck.h"
#include "core/nvram.h"
#include "core/plc_regs.h"
#include "ladder/instructions.h"
#include "ladder/logic.h"
#include "platform/fpga.h"
#include "tools/ladasm/ladasm.h"

namespace {

const char* kRung =
    "C %I1; C %I2; OR; C %I3; AND; OUT %Q1\n"
    "MOV %R1, %R2\n"
    "C %I1; LD %R3; LDK 5; ADD; ST %R4; DROP\n"
    "LDD %R10; LDKD 1000; MULD; STD %R12\n"
    "LDKD f:1.5; LDD %R20; FMUL; STD %R22\n"
    "C %I4; SET %Q2\n"
    "C %I1; LD %R5; LDK 3; GT; OUT %Q3\n"
    "C %I2; NOT; C %I5; ANDN; OUTN %Q4\n";

struct Program {
  std::vector<uint8_t> block;
  size_t words = 0;
};

Program Build(size_t target_words) {
  std::string text = ".compact\n";
  LadAsmResult one = LadAsm_Assemble(std::string(".compact\n") + kRung);
  const size_t per = one.words.size();
  for (size_t n = 0; n + per <= target_words - 1; n += per) text += kRung;
  text += "END\n";
  LadAsmResult r = LadAsm_Assemble(text);
  if (!r.ok) {
    std::fprintf(stderr, "%s\n", r.error.c_str());
    std::abort();
  }
  return {LadAsm_Block(r.words, true), r.words.size()};
}

void BM_Scan(benchmark::State& state) {
  static const Program p = Build(10000);
  std::memset(plc_reg, 0, PLC_REG_SIZE);
  plc_reg[(8192 - 1024) / 8] = 0x0D;  // %I1, %I3, %I4 on
  LE_Put32(plc_reg + (32768 - 1024) / 8 + 2 * 19, 0x40000000);  // %R20 = 2.0f
  NV_EditorFeatures = 0x8000;
  S_Put(1, true);
  const u16* program = reinterpret_cast<const u16*>(p.block.data() + 8);
  for (auto _ : state) {
    const i32 r = LogicUpdate(program);
    benchmark::DoNotOptimize(r);
    if (r != -1) state.SkipWithError("program fault");
  }
  state.counters["words"] = static_cast<double>(p.words);
  state.counters["words/s"] = benchmark::Counter(static_cast<double>(p.words) * state.iterations(),
                                                 benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Scan);

// Function blocks: a second 10,000-word program with a timer, a counter and a schedule
// per rung and a PID loop every 50 rungs, and programs of one block kind for the cost
// of each block. The tick advances 100 ms per read, so every PID computes every scan.
timespec g_tick{100, 0};
void Tick(timespec* t) {
  g_tick.tv_nsec += 50000000;  // two reads per scan: 100 ms
  if (g_tick.tv_nsec >= 1000000000) {
    g_tick.tv_nsec -= 1000000000;
    ++g_tick.tv_sec;
  }
  *t = g_tick;
}

std::string BlockRung(size_t k) {
  const size_t r = 100 + 4 * (k % 1000);  // timer and counter records
  std::string rung = "C %I1; TONCS %R" + std::to_string(r) + ", 50; OUT %Q1\n" + "C %I2; CTU %I3, %R" +
                     std::to_string(r + 2) + ", 100; OUT %Q2\n" + "C %I1; SCHTOD 8, 0, 17, 0; OUT %Q3\n";
  if (k % 50 == 0)
    rung += "C %I1; PID " + std::to_string((k / 50) % 64) + ", %R" + std::to_string(4200 + 16 * ((k / 50) % 64)) +
            ", %R1, %R2, %I10, %I11, %I12, %R3; OUT %Q4\n";
  return rung;
}

Program BuildText(const std::string& body) {
  LadAsmResult r = LadAsm_Assemble(".compact\n" + body + "END\n");
  if (!r.ok) {
    std::fprintf(stderr, "%s\n", r.error.c_str());
    std::abort();
  }
  return {LadAsm_Block(r.words, true), r.words.size()};
}

Program BuildBlocks(size_t target_words) {
  std::string text;
  size_t words = 0;
  for (size_t k = 0;; ++k) {
    const std::string rung = BlockRung(k);
    const size_t n = LadAsm_Assemble(".compact\n" + rung).words.size();
    if (words + n + 1 > target_words) break;
    text += rung;
    words += n;
  }
  return BuildText(text);
}

// PID blocks at %R4200 + 16 k: sample 0, Kp 1.0, Ki 500, limits 0..1000.
void PrepareBlocks() {
  std::memset(plc_reg, 0, PLC_REG_SIZE);
  plc_reg[(8192 - 1024) / 8] = 0x03;  // %I1, %I2 on
  for (int k = 0; k < 64; ++k) {
    u8* b = plc_reg + (32768 - 1024) / 8 + 2 * (4199 + 16 * k);
    LE_Put16(b + 2 * 3, 100);
    LE_Put16(b + 2 * 5, 500);
    LE_Put16(b + 2 * 7, 1000);
  }
  LE_Put16(plc_reg + (32768 - 1024) / 8, 500);  // SP
  LE_Put16(plc_reg + 3072 / 8 + 2 * 45, 30);    // 10:30 on the clock
  LE_Put16(plc_reg + 3072 / 8 + 2 * 46, 10);
  NV_EditorFeatures = 0x8000;
  S_Put(1, true);
}

// s/block: scan time divided by the blocks in it (0: not reported).
void RunScans(benchmark::State& state, const Program& p, double blocks_per_scan) {
  FPGA_SetClockSource(Tick);
  PrepareBlocks();
  const u16* program = reinterpret_cast<const u16*>(p.block.data() + 8);
  LogicUpdate(program);  // the first scan starts the loops
  for (auto _ : state) {
    plc_reg[(8192 - 1024) / 8] ^= 0x02;  // the counters see an edge every other scan
    const i32 r = LogicUpdate(program);
    benchmark::DoNotOptimize(r);
    if (r != -1) state.SkipWithError("program fault");
  }
  FPGA_SetClockSource(nullptr);
  state.counters["words"] = static_cast<double>(p.words);
  state.counters["words/s"] = benchmark::Counter(static_cast<double>(p.words) * state.iterations(),
                                                 benchmark::Counter::kIsRate);
  if (blocks_per_scan > 0)
    state.counters["s/block"] = benchmark::Counter(blocks_per_scan * static_cast<double>(state.iterations()),
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_BlockScan(benchmark::State& state) {
  static const Program p = BuildBlocks(10000);
  RunScans(state, p, 0);
}
BENCHMARK(BM_BlockScan);

// 1,000 rungs of one block kind: ns/block is the cost of one block with its rung.
void BM_Blocks(benchmark::State& state, const char* kind) {
  std::string body;
  const std::string k = kind;
  for (int i = 0; i < 1000; ++i) {
    const std::string r = "%R" + std::to_string(100 + 4 * i);
    if (k == "timer") body += "C %I1; TONCS " + r + ", 50000; DROP\n";
    if (k == "counter") body += "C %I2; CTU %I3, " + r + ", 30000; DROP\n";
    if (k == "schedule") body += "C %I1; SCHTOD 8, 0, 17, 0; DROP\n";
    if (k == "pid" && i < 64)
      body += "C %I1; PID " + std::to_string(i) + ", %R" + std::to_string(4200 + 16 * i) + ", %R1, %R2, %I10, %I11, %I12, %R3; DROP\n";
  }
  const Program p = BuildText(body);
  RunScans(state, p, k == "pid" ? 64 : 1000);
}
BENCHMARK_CAPTURE(BM_Blocks, timer, "timer");
BENCHMARK_CAPTURE(BM_Blocks, counter, "counter");
BENCHMARK_CAPTURE(BM_Blocks, schedule, "schedule");
BENCHMARK_CAPTURE(BM_Blocks, pid, "pid");

// Rotating 1,000 words costs one pass over them whatever the count.
void BM_Rotate1000(benchmark::State& state) {
  const Program p = BuildText("C %I1; MROT 2, %R100, 1000, " + std::to_string(state.range(0)) + ", %I1; DROP\n");
  PrepareBlocks();
  const u16* program = reinterpret_cast<const u16*>(p.block.data() + 8);
  for (auto _ : state) {
    const i32 r = LogicUpdate(program);
    benchmark::DoNotOptimize(r);
    if (r != -1) state.SkipWithError("program fault");
  }
}
BENCHMARK(BM_Rotate1000)->Arg(1)->Arg(500)->Arg(999);

// A download's check of a 4 MB ladder program, each rung calling a subroutine behind
// END: the walk for END and for every call's words, without the listing's text. The
// listing row is the same walk with its text, what the check cost while it read the
// listing.
const std::vector<uint8_t>& LargePayload() {
  static const std::vector<uint8_t> payload = [] {
    std::string text = ".compact\n";
    const std::string rung = std::string(kRung) + "C %I6; CALLL sub\n";
    const size_t per = LadAsm_Assemble(".compact\n" + rung + "sub:").words.size();
    for (size_t n = 0; n + per < 2 * 1024 * 1024; n += per) text += rung;
    text += "END\nsub: C %I1; OUT %Q5; C %S7; RET\n";
    const LadAsmResult r = LadAsm_AssembleProgram(text);
    if (!r.ok) {
      std::fprintf(stderr, "%s\n", r.error.c_str());
      std::abort();
    }
    return LadAsm_Payload(r);
  }();
  return payload;
}

void BM_DownloadCheck4MB(benchmark::State& state) {
  const std::vector<uint8_t>& p = LargePayload();
  char why[160];
  for (auto _ : state) {
    const bool whole = Item_Check(0, p.data(), static_cast<u32>(p.size()), why, sizeof why);
    benchmark::DoNotOptimize(whole);
    if (!whole) state.SkipWithError(why);
  }
  state.counters["bytes"] = static_cast<double>(p.size());
}
BENCHMARK(BM_DownloadCheck4MB)->Unit(benchmark::kMillisecond);

void BM_Listing4MB(benchmark::State& state) {
  const std::vector<uint8_t>& p = LargePayload();
  std::vector<uint16_t> words;
  bool compact = false;
  Ladder_ItemWords(p.data(), p.size(), &words, &compact);
  for (auto _ : state) {
    const std::string listing = LadAsm_Disassemble(words.data(), words.size(), compact);
    benchmark::DoNotOptimize(listing.data());
  }
  state.counters["bytes"] = static_cast<double>(p.size());
}
BENCHMARK(BM_Listing4MB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
