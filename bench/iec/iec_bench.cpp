// Interpreter speed: TIC instructions per second of a mixed arithmetic program
// (32-bit, REAL, 64-bit and 16-bit maths, comparisons, copies, a counted loop),
// beside the ladder engine's program words per second in the same run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/nvram.h"
#include "core/plc_regs.h"
#include "iec/runtime/t5vm.h"
#include "ladder/logic.h"
#include "t5img/t5img.h"
#include "tools/ladasm/ladasm.h"

namespace {

// Has to equal the initial value of N in kMixed, since the instruction count is worked out from
// it.
constexpr u32 kLoops = 1000;
// Counts the ops from the loop label to the closing jump; adding or removing one there means
// changing this too.
constexpr u32 kBody = 13;  // instructions per loop pass

const char kMixed[] = R"(app Bench
var I DINT
var N DINT = 1000
var One DINT = 1
var A DINT
var B DINT
var C DINT
var R1 REAL
var R2 REAL = 0.5
var R3 REAL
var L1 LINT
var L2 LINT = 3
var W1 INT
var W2 INT = 7
var F BOOL
program P
  op 271 I 0 0
loop:
  op 8 A A One
  op 4 B A A
  op 12 C B A
  op 9 R1 R1 R2
  op 5 R3 R1 R2
  op 295 L1 L1 L2
  op 355 W1 W1 W2
  op 19 F A B
  op 45 C A
  op 13 R3 R3 R2
  op 8 I I One
  op 19 F N I
  op 65 F ~loop
end
)";

void BM_TicMixed(benchmark::State& state) {
  const T5ImgResult r = T5Img_Assemble(kMixed);
  if (!r.error.empty()) return state.SkipWithError(r.error.c_str());
  const T5CodeImage code{r.image.data(), static_cast<u32>(r.image.size())};
  u8 sizing[T5DB_TABLE];
  // The database is made in fixed steps: the code image gives the size table, the table gives the
  // total size, and a zeroed buffer gets the table at its front. The main links are then built
  // from that table, and T5VM_Build comes last.
  T5VM_GetDBSize(code, sizing);
  std::vector<u8> db(T5VM_GetTotalDBSize(sizing), 0);
  std::memcpy(db.data(), sizing, T5DB_TABLE);
  T5VM_BuildDBMainLinks(db.data());
  if (T5VM_Build(code, db.data())) return state.SkipWithError("build");
  u32 tick = 1000;
  for (auto _ : state) {
    T5VM_Cycle(db.data(), tick += 10);
    // A stopped VM would run no instructions and show a false speed, so the run ends with an error
    // instead.
    if (T5VM_State(db.data()) & T5STATE_STOPPED) return state.SkipWithError("VM stopped");
  }
  // 1 + 13 * 1000 + 1 = 13,002 instructions per cycle.
  const double perCycle = 1 + kBody * kLoops + 1;  // the first store, the loop, the closing return
  state.counters["instructions"] = perCycle;
  state.counters["instructions/s"] = benchmark::Counter(perCycle * state.iterations(), benchmark::Counter::kIsRate);
  T5VM_ShutDown(db.data(), nullptr);
}
BENCHMARK(BM_TicMixed);

// The ladder engine on a 10,000-word program of contacts, coils, moves and maths.
const char* kRung =
    "C %I1; C %I2; OR; C %I3; AND; OUT %Q1\n"
    "MOV %R1, %R2\n"
    "C %I1; LD %R3; LDK 5; ADD; ST %R4; DROP\n"
    "LDD %R10; LDKD 1000; MULD; STD %R12\n"
    "LDKD f:1.5; LDD %R20; FMUL; STD %R22\n"
    "C %I4; SET %Q2\n"
    "C %I1; LD %R5; LDK 3; GT; OUT %Q3\n"
    "C %I2; NOT; C %I5; ANDN; OUTN %Q4\n";

void BM_LadderScan(benchmark::State& state) {
  std::string text = ".compact\n";
  // One rung group is assembled alone, with the same .compact directive, to learn its length in
  // words.
  const size_t per = LadAsm_Assemble(std::string(".compact\n") + kRung).words.size();
  // Stops at 9,999 words to leave room for END. With a group of 60 words, 166 copies would make
  // 9,960.
  for (size_t n = 0; n + per <= 10000 - 1; n += per) text += kRung;
  text += "END\n";
  const LadAsmResult r = LadAsm_Assemble(text);
  if (!r.ok) return state.SkipWithError(r.error.c_str());
  const std::vector<uint8_t> block = LadAsm_Block(r.words, true);
  std::memset(plc_reg, 0, PLC_REG_SIZE);
  plc_reg[(8192 - 1024) / 8] = 0x0D;
  // The word pair at %R20 is the operand of FMUL. 0x40000000 is 2.0 as an IEEE single, so the rung
  // multiplies 1.5 by an ordinary number.
  LE_Put32(plc_reg + (32768 - 1024) / 8 + 2 * 19, 0x40000000);
  NV_EditorFeatures = 0x8000;
  S_Put(1, true);
  // The program words start 8 bytes into the block.
  const u16* program = reinterpret_cast<const u16*>(block.data() + 8);
  for (auto _ : state) {
    const i32 v = LogicUpdate(program);
    benchmark::DoNotOptimize(v);
    // Any result other than -1 counts as a fault and ends the run, so a scan cut short does not
    // add to the rate.
    if (v != -1) return state.SkipWithError("program fault");
  }
  state.counters["words/s"] =
      benchmark::Counter(static_cast<double>(r.words.size()) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LadderScan);

}  // namespace

BENCHMARK_MAIN();
