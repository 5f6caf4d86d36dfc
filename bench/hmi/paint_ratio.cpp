// Painting beside its peers, measured in one process: a full paint of the
// example's widgets page against a memcpy of the frame, and an 800 x 480
// filled rectangle against a memset of the frame, all writing the same page.
//   paint_ratio [rounds]   one line a round: "round N memset NS memcpy NS fill NS paint NS"
//                          (ns per operation, the four alternating within the round)
//   paint_ratio --instr    each operation once, its callgrind counts dumped under its name
//   paint_ratio --repeat NAME COUNT   one operation COUNT times, for a profiler
//   paint_ratio --dump FILE   one paint, the frame written to FILE (raw 16-bit pixels),
//                          to compare the pictures of two builds byte for byte
// bench/hmi/paint_ratio.sh runs the rounds (beside an older build), the callgrind
// counts, and prints medians and ratios.
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_ZERO_STATS
#define CALLGRIND_DUMP_STATS_AT(name) (void)(name)
#endif

#include "bench/hmi/widgets_page.h"
#include "core/main.h"
#include "graphics/gdi.h"
#include "graphics/vdr.h"
#include "hmi/objm.h"

namespace {

constexpr size_t kFrameBytes = size_t{VDR_MAX_W} * VDR_MAX_H * 2;
alignas(64) u8 g_source[kFrameBytes];
i16 g_colour = 0;

double Now() {
  timespec t {};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

// Each operation is out of line so that a profile names it.
__attribute__((noinline)) void RunMemset() {
  std::memset(pDC->page, g_colour++ & 0xFF, kFrameBytes);
  asm volatile("" ::: "memory");
}

__attribute__((noinline)) void RunMemcpy() {
  std::memcpy(pDC->page, g_source, kFrameBytes);
  asm volatile("" ::: "memory");
}

__attribute__((noinline)) void RunFill() {
  static const GDI_Rect whole {0, 0, 32767, 32767};
  GDI_SetClipRect(pDC, &whole, nullptr);
  GDI_SetPen(pDC, 0, 1, 0);
  GDI_SetFillColor(pDC, g_colour++);
  GDI_Rectangle(pDC, 0, 0, 800, 480);
}

__attribute__((noinline)) void RunPaint() { PaintPage(pDC); }

struct Op {
  const char* name;
  void (*run)();
  int reps;
};
Op g_ops[] = {{"memset", RunMemset, 1}, {"memcpy", RunMemcpy, 1}, {"fill", RunFill, 1}, {"paint", RunPaint, 1}};

double Time(const Op& op) {
  const double t0 = Now();
  for (int i = 0; i < op.reps; ++i) op.run();
  return (Now() - t0) / op.reps;
}

}  // namespace

int main(int argc, char** argv) {
  if (!WidgetsPage_Open()) {
    std::fprintf(stderr, "paint_ratio: the example's widgets page did not open (build example-program)\n");
    return 1;
  }
  for (size_t i = 0; i < kFrameBytes; ++i) g_source[i] = static_cast<u8>(i * 7);
  if (argc > 1 && std::string(argv[1]) == "--instr") {
    for (Op& op : g_ops) op.run();  // warm: first touches, lazy set-up
    for (Op& op : g_ops) {
      CALLGRIND_ZERO_STATS;
      op.run();
      CALLGRIND_DUMP_STATS_AT(op.name);
    }
    return 0;
  }
  if (argc > 2 && std::string(argv[1]) == "--dump") {
    RunPaint();
    FILE* out = std::fopen(argv[2], "wb");
    if (!out) return 1;
    const bool ok = std::fwrite(pDC->page, 1, kFrameBytes, out) == kFrameBytes;
    return std::fclose(out) == 0 && ok ? 0 : 1;
  }
  if (argc > 3 && std::string(argv[1]) == "--repeat") {
    for (Op& op : g_ops) {
      if (op.name != std::string(argv[2])) continue;
      for (int i = std::atoi(argv[3]); i > 0; --i) op.run();
      return 0;
    }
    return 2;
  }
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
  // About 20 ms of each operation a round.
  for (Op& op : g_ops) {
    op.run();
    const double t = Time(op);
    op.reps = t > 0 ? static_cast<int>(20e6 / t) + 1 : 1;
  }
  for (int r = 1; r <= rounds; ++r) {
    std::printf("round %d", r);
    for (Op& op : g_ops) std::printf(" %s %.0f", op.name, Time(op));
    std::printf("\n");
    std::fflush(stdout);
  }
  return 0;
}
