// Scan time of a representative 10,000-word ladder program (contacts and coils,
// moves, 16- and 32-bit integer and float maths, comparisons), in program words
// executed per second.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "core/nvram.h"
#include "core/plc_regs.h"
#include "ladder/logic.h"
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

}  // namespace

BENCHMARK_MAIN();
