// Standard functions through the dispatcher, a standard block's execution and a
// conversion: the per-call cost that a program pays for each.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "iec/library/t5vars.h"
#include "iec/library/t5vmstf.h"
#include "iec/library/t5vmstfb.h"
#include "iec/runtime/t5vmcnv.h"
#include "iec/runtime/t5vmstr.h"
#include "platform/fpga.h"
#include "t5img/t5img.h"

// Declared outside the unnamed namespace so that it refers to the library's function; inside, it
// would name a separate function local to this file.
u32 PID_IND(u32, u8*, u8*, u8*, const u16*);

namespace {

// A small database whose variables the benchmarks address by number. Numbers start at one and
// follow the order of declaration within a storage section. DINT and REAL share the 32-bit
// section, so D1 to D3 are 1 to 3 and R is 4. Inserting a variable shifts the numbers used in the
// operand arrays.
struct Db {
  std::vector<u8> image, db;
  T5CodeImage code{};
  Db() {
    image = T5Img_Assemble(
                "app B\nvar B1 BOOL\nvar B2 BOOL\nvar D1 DINT\nvar D2 DINT = 5\nvar D3 DINT = 9\nvar R REAL = 2.5\n"
                "var T1 TIME = 1000\nvar T2 TIME\nprogram P\nend\n")
                .image;
    code = T5CodeImage{image.data(), static_cast<u32>(image.size())};
    u8 sizing[T5DB_TABLE];
    if (T5VM_GetDBSize(code, sizing)) return;
    db.assign(T5VM_GetTotalDBSize(sizing), 0);
    std::memcpy(db.data(), sizing, T5DB_TABLE);
    T5VM_BuildDBMainLinks(db.data());
    T5VM_Build(code, db.data());
  }
  ~Db() { T5VM_ShutDown(db.data(), nullptr); }
};

void BM_StfMax(benchmark::State& state) {
  Db d;
  // The function number, the count of operands, then the operands: D1 for the result, D2 and D3 as
  // inputs.
  const u16 ins[] = {22, 3, 1, 2, 3};
  for (auto _ : state) benchmark::DoNotOptimize(T5VMStf_Execute(d.db.data(), ins));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StfMax);

void BM_StfSin(benchmark::State& state) {
  Db d;
  // Operand 4 is R, which holds 2.5. The result goes to slot 1, whose 32 bits can carry a REAL as
  // well as a DINT.
  const u16 ins[] = {8, 2, 1, 4};
  for (auto _ : state) benchmark::DoNotOptimize(T5VMStf_Execute(d.db.data(), ins));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StfSin);

void BM_TonRunning(benchmark::State& state) {
  Db d;
  u8 inst[16] = {};
  const u16 ops[] = {1, 1, 2, 2};
  // Sets B1, the timer's input, so that the timer is running.
  t5v::PutRaw<u8>(d.db.data(), T5S_D8, 1, 1);
  // A preset this long keeps the timer from expiring: at 10 ticks a call it would take some 429
  // million calls. The measured path is therefore the running one, not the finished one.
  t5v::PutRaw<u32>(d.db.data(), T5S_TIME, 1, 0xFFFFFFF0u);
  u32 tick = 0;
  for (auto _ : state) {
    T5_Set32(T5VM_Status(d.db.data()) + T5ST_TICK, tick += 10);
    T5stfb_TON(0, d.db.data(), nullptr, inst, ops);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TonRunning);

// One PID_IND step that computes (the clock moves a whole period each call): the
// block's copy in and out around the ladder's loop step.
timespec g_now{100, 0};
void BM_PidIndStep(benchmark::State& state) {
  std::string text = "app P\nclass PID_IND\ninstance L PID_IND\nvar Words DINT = 16\n";
  for (int i = 0; i < 16; ++i) text += "var B" + std::to_string(i) + " INT\n";
  text += "var Sp INT = 500\nvar Pv INT = 120\nvar Off BOOL\nvar Out INT\nprogram P\nend\n";
  const auto image = T5Img_Assemble(text).image;
  const T5CodeImage code{image.data(), static_cast<u32>(image.size())};
  u8 sizing[T5DB_TABLE];
  if (T5VM_GetDBSize(code, sizing)) return;
  std::vector<u8> db(T5VM_GetTotalDBSize(sizing), 0);
  std::memcpy(db.data(), sizing, T5DB_TABLE);
  T5VM_BuildDBMainLinks(db.data());
  T5VM_Build(code, db.data());
  // The simulated clock goes in before the tick base is reset, so the base is taken from g_now and
  // not from the real clock. A lambda without captures can read g_now because it is a global.
  FPGA_SetClockSource([](timespec* t) { *t = g_now; });
  FPGA_ResetTickBase();
  // Period 100 ms, Kp 1.00, Ki and Kd on, output 0..10000.
  const i16 words[10] = {10, 0, 0, 100, 20, 50, 0, 10000, 0, 0};
  // Element k + 1 is variable Bk, so these ten values fill B0 to B9; B10 to B15 stay zero.
  for (u16 k = 0; k < 10; ++k) t5v::PutRaw<u16>(db.data(), T5S_D16, k + 1u, static_cast<u16>(words[k]));
  // B0 to B15 take the first sixteen INT numbers, which makes Sp 17, Pv 18 and Out 19.
  const u16 ops[] = {1, 1, 17, 18, 1, 1, 1, 19};
  u8* inst = T5VM_Section(db.data(), 15);
  for (auto _ : state) {
    g_now.tv_nsec += 100000000;
    // Keeps tv_nsec below one second: from 900,000,000 the next step gives 1,000,000,000, which
    // becomes 0 with tv_sec one higher.
    if (g_now.tv_nsec >= 1000000000) g_now.tv_nsec -= 1000000000, ++g_now.tv_sec;
    PID_IND(0, db.data(), nullptr, inst, ops);
  }
  // Puts the default clock back, then takes a new tick base from it, so benchmarks that run later
  // do not see the simulated time.
  FPGA_SetClockSource(nullptr);
  FPGA_ResetTickBase();
  T5VM_ShutDown(db.data(), nullptr);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PidIndStep);

void BM_ConvertRealToDint(benchmark::State& state) {
  Db d;
  // Destination D1 and source R, followed by their types in the same order.
  const u16 ops[] = {1, 4, T5C_DINT, T5C_REAL};
  for (auto _ : state) T5VMCnv_Convert(d.db.data(), ops);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConvertRealToDint);

}  // namespace

// ---- Library families: XML, array sort, text buffers ----
#include <algorithm>
#include <chrono>
#include <random>
#include <string>

#ifdef BENCH_LIBXML2
#include <libxml/parser.h>
#include <libxml/tree.h>
#endif

#include "iec/library/t5xml.h"
#include "iec/library/t5xs.h"
#include "iec/runtime/t5heap.h"

u32 ARSORT(u32, u8*, u8*, u8*, const u16*);
u32 TXBAPPENDLINE(u32, u8*, u8*, u8*, const u16*);

namespace {

// Like Db, but for a program text given by the caller, so each benchmark can declare the heap or
// array space it needs. If the text does not assemble or cannot be sized, db stays empty and the
// destructor skips the shutdown.
struct LibBenchDb {
  std::vector<u8> image, db;
  T5CodeImage code{};
  explicit LibBenchDb(const std::string& text) {
    image = T5Img_Assemble(text).image;
    code = T5CodeImage{image.data(), static_cast<u32>(image.size())};
    u8 sizing[T5DB_TABLE];
    if (image.empty() || T5VM_GetDBSize(code, sizing)) return;
    db.assign(T5VM_GetTotalDBSize(sizing), 0);
    std::memcpy(db.data(), sizing, T5DB_TABLE);
    T5VM_BuildDBMainLinks(db.data());
    T5VM_Build(code, db.data());
  }
  ~LibBenchDb() {
    if (!db.empty()) T5VM_ShutDown(db.data(), nullptr);
  }
};

// Builds the same text for the same n. The entity in the site attribute makes a parser decode as
// well as copy, and the values wrap at 1000: point 150 gets 1050 % 1000 = 50, written as 50.5.
std::string Document(int n) {
  std::string s = "<?xml version=\"1.0\"?><plant site=\"A &amp; B\">";
  for (int k = 0; k < n; ++k)
    s += "<point id=\"" + std::to_string(k) + "\" unit=\"bar\">" + std::to_string(k * 7 % 1000) + ".5</point>";
  return s + "</plant>";
}

// Our parse and write of a 1,000-element document beside the goal (10 ms each)
// and, where libxml2 is there, beside its parse into a tree and its dump of it,
// alternating in each iteration. Counters: ms of each side, ours/goal, ours/libxml2.
constexpr double kGoalMs = 10.0;
using Clock = std::chrono::steady_clock;
double MsSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Both times are totals over all iterations. A peer of 0 means that libxml2 was not built in; its
// counters are then left out, which also avoids a division by zero. Items are 1,001 per iteration:
// 1,000 points and the root.
void Report(benchmark::State& state, double ours, double peer) {
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_ms"] = ours / n;
  state.counters["vs_goal"] = ours / n / kGoalMs;
  if (peer > 0) {
    state.counters["libxml2_ms"] = peer / n;
    state.counters["vs_libxml2"] = ours / peer;
  }
  state.SetItemsProcessed(state.iterations() * 1001);
}

void BM_XmlParse1000(benchmark::State& state) {
  LibBenchDb d("app X\nheap 2000000\nvar A DINT\nprogram P\nend\n");
  const std::string doc = Document(1000);
  double ours = 0, peer = 0;
  for (auto _ : state) {
    // Each side is timed with its own clock reading, because the benchmark's own time also covers
    // the peer and the clean-up.
    auto t = Clock::now();
    const u32 root = T5XML_ParseText(d.db.data(), doc);
    ours += MsSince(t);
    if (!root) state.SkipWithError("parse failed");
    // The cycle's compaction would give the freed blocks back over time; here at once.
    T5XML_Free(d.db.data(), root);
    // Leaves the heap empty for the next iteration; root is not valid after this.
    T5Heap_FreeAll(T5VM_GetHeap(d.db.data()));
#ifdef BENCH_LIBXML2
    t = Clock::now();
    xmlDocPtr x = xmlReadMemory(doc.data(), static_cast<int>(doc.size()), nullptr, nullptr, 0);
    peer += MsSince(t);
    if (!x) state.SkipWithError("libxml2 parse failed");
    xmlFreeDoc(x);
#endif
  }
  Report(state, ours, peer);
}
BENCHMARK(BM_XmlParse1000)->Unit(benchmark::kMillisecond);

void BM_XmlWrite1000(benchmark::State& state) {
  LibBenchDb d("app X\nheap 2000000\nvar A DINT\nprogram P\nend\n");
  const std::string doc = Document(1000);
  // Parsed once before the loop, so the timed part is the writing alone.
  const u32 root = T5XML_ParseText(d.db.data(), doc);
  std::string out;
  double ours = 0, peer = 0;
#ifdef BENCH_LIBXML2
  xmlDocPtr x = xmlReadMemory(doc.data(), static_cast<int>(doc.size()), nullptr, nullptr, 0);
#endif
  for (auto _ : state) {
    auto t = Clock::now();
    T5XML_WriteText(d.db.data(), root, &out);
    ours += MsSince(t);
    benchmark::DoNotOptimize(out.data());
#ifdef BENCH_LIBXML2
    t = Clock::now();
    xmlChar* text = nullptr;
    int size = 0;
    xmlDocDumpMemory(x, &text, &size);
    peer += MsSince(t);
    // xmlDocDumpMemory allocates the text and leaves it to the caller, so it is freed in each
    // iteration, after the peer's time has been taken.
    xmlFree(text);
#endif
  }
#ifdef BENCH_LIBXML2
  xmlFreeDoc(x);
#endif
  Report(state, ours, peer);
}
BENCHMARK(BM_XmlWrite1000)->Unit(benchmark::kMillisecond);

// Handle allocation alone: 10,000 blocks into a fresh heap, then every other one
// freed, compacted away and allocated again (the lowest empty handles first).
void BM_HeapAlloc10000(benchmark::State& state) {
  // One megabyte leaves about 104 bytes for each of the 10,000 blocks, enough for 16 bytes of data
  // and the heap's own bookkeeping.
  std::vector<u8> mem(1 << 20);
  for (auto _ : state) {
    // Creating the heap again in the same memory drops the earlier blocks, so handles start from 1
    // in each iteration.
    T5Heap* h = T5Heap_CreateHeapBuffer(mem.data(), static_cast<u32>(mem.size()), 0);
    for (int k = 0; k < 10000; ++k) benchmark::DoNotOptimize(T5Heap_Alloc(h, 16));
    // Relies on the new heap having given out handles 1 to 10,000 in order; it frees the even
    // ones, 5,000 in all.
    for (u32 k = 2; k <= 10000; k += 2) T5Heap_Free(h, k);
    // Compaction is kept out of the time: it only prepares the empty handles for the second round
    // of allocations.
    state.PauseTiming();
    T5Heap_Compact(h, 20000);
    state.ResumeTiming();
    for (int k = 0; k < 5000; ++k) benchmark::DoNotOptimize(T5Heap_Alloc(h, 16));
  }
  // Counts allocations, 10,000 and then 5,000. The frees are inside the measured time but are not
  // counted as items.
  state.SetItemsProcessed(state.iterations() * 15000);
}
BENCHMARK(BM_HeapAlloc10000)->Unit(benchmark::kMillisecond);

// The block's exchange sort against std::sort of the same values (the peer).
void BM_ArsortDint10000(benchmark::State& state) {
  // The array space must hold 10,000 values of 4 bytes, 40,000 in all.
  LibBenchDb d("app S\nct 40960\nvar A DINT\nprogram P\nend\n");
  std::vector<i32> values(10000);
  // A fixed seed, the same as in BM_StdSortDint10000, so both sorts get identical values. Change
  // the two together.
  std::mt19937 rng(45);
  for (i32& v : values) v = static_cast<i32>(rng());
  u8* arr = T5VM_Section(d.db.data(), T5S_CT);
  t5v::PutRaw<u32>(d.db.data(), T5S_D32, 1, 0);  // A's elements start at CT offset 0
  const u16 ops[] = {T5C_DINT, 1, 10000, 1};
  for (auto _ : state) {
    state.PauseTiming();
    // Restores the unsorted values with the timer stopped; without this, later iterations would
    // sort an array already in order.
    std::memcpy(arr, values.data(), values.size() * 4);
    state.ResumeTiming();
    ARSORT(0, d.db.data(), nullptr, nullptr, ops);
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_ArsortDint10000)->Unit(benchmark::kMillisecond);

void BM_StdSortDint10000(benchmark::State& state) {
  std::vector<i32> values(10000), work;
  std::mt19937 rng(45);
  for (i32& v : values) v = static_cast<i32>(rng());
  for (auto _ : state) {
    state.PauseTiming();
    // As in the block's benchmark, the input is restored outside the measured time.
    work = values;
    state.ResumeTiming();
    std::sort(work.begin(), work.end());
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_StdSortDint10000)->Unit(benchmark::kMillisecond);

// 10,000 lines of 40 characters appended to one buffer through the block.
void BM_TxbAppendLine10000(benchmark::State& state) {
  LibBenchDb d("app T\nheap 4000000\nvar H DINT\nvar Ok BOOL\nvar S STRING cap 40\nprogram P\nend\n");
  // The text is 40 characters, exactly the capacity declared for S, so it is stored in full.
  T5VMStr_AscForceC(d.db.data(), 1, "0123456789012345678901234567890123456789");
  // H, Ok and S are each the first variable in their own section, so all three operands are 1.
  const u16 ops[] = {1, 1, 1};
  for (auto _ : state) {
    // Each iteration starts with a new buffer, so the cost of growing it to its final length is
    // part of the result.
    const u32 h = T5XS_Alloc(d.db.data(), 32, nullptr);
    t5v::PutRaw<u32>(d.db.data(), T5S_D32, 1, h);
    for (int k = 0; k < 10000; ++k) TXBAPPENDLINE(0, d.db.data(), nullptr, nullptr, ops);
    // Each line adds its 40 characters and one for the line end: 10,000 * 41 = 410,000. A smaller
    // length means that an append failed, for example when the heap ran out.
    if (T5XS_GetLength(d.db.data(), h) != 410000u) state.SkipWithError("short text");
    T5XS_Free(d.db.data(), h);
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_TxbAppendLine10000)->Unit(benchmark::kMillisecond);

}  // namespace
