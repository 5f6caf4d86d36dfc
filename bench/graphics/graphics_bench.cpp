// Fills, blits, text per glyph and the full-page copy, in pixels per second.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "core/plc_regs.h"
#include "graphics/enc.h"
#include "graphics/gdi.h"
#include "graphics/vdr.h"
#include "tests/support/temp_root.h"

namespace {

// The first caller builds the drawing context and the rest get the same one, since a local static
// initialises once. Pen, raster operation, font and colours set by one benchmark therefore stay
// set for the next, so each sets what it depends on or puts back what it changed.
GDI_DC* Setup() {
  static GDI_DC* dc = [] {
    // Static, so the root lives on after the lambda returns, as long as the context the benchmarks
    // share.
    static TempRoot root;
    std::filesystem::create_directories(root.path("/sim"));
    std::memset(plc_reg, 0, PLC_REG_SIZE);
    // Build 20: the page copy really copies a frame.
    LE_Put16(&plc_reg[2 * 54283], 0x3100);
    LE_Put16(&plc_reg[2 * 54284], 58);
    GDI_Init();
    return GDI_CreateCompDC(GDI_GetDisplayDC());
  }();
  return dc;
}

void BM_FillRect(benchmark::State& st) {
  GDI_DC* dc = Setup();
  GDI_SetPen(dc, 0, 1, 0);
  const i16 w = static_cast<i16>(st.range(0)), h = static_cast<i16>(st.range(1));
  i16 colour = 0;
  for (auto _ : st) {
    GDI_SetFillColor(dc, colour++);
    GDI_Rectangle(dc, 1, 1, static_cast<i16>(1 + w), static_cast<i16>(1 + h));
  }
  // The library multiplies this per-pass figure by the iterations and divides by the elapsed time:
  // the 64 x 32 case adds 2,048 pixels a pass.
  st.counters["px/s"] = benchmark::Counter(static_cast<double>(w) * h, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_FillRect)->Args({800, 480})->Args({64, 32});

void BM_FillXor(benchmark::State& st) {
  GDI_DC* dc = Setup();
  GDI_SetPen(dc, 0, 1, 0);
  GDI_SetROP(dc, 2);
  GDI_SetFillColor(dc, 0x1234);
  for (auto _ : st) GDI_Rectangle(dc, 0, 0, 800, 480);
  // The context is shared, so without this the benchmarks that follow would draw with operation 2.
  GDI_SetROP(dc, 4);
  st.counters["px/s"] = benchmark::Counter(800.0 * 480, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_FillXor);

void BM_BitBlt(benchmark::State& st) {
  GDI_DC* dc = Setup();
  GDI_DC* disp = GDI_GetDisplayDC();
  // The source column: 0 lines up with the destination column, 1 sets the source one pixel off it.
  const i16 sx = static_cast<i16>(st.range(0));
  for (auto _ : st) GDI_BitBlt(disp, 0, 0, 400, 240, dc, sx, 0);
  st.counters["px/s"] = benchmark::Counter(400.0 * 240, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_BitBlt)->Arg(0)->Arg(1);

void BM_WriteDib16(benchmark::State& st) {
  GDI_DC* dc = Setup();
  static u8 px[200 * 100 * 2];
  DIB d {};
  d.width = 200;
  d.height = 100;
  // 200 pixels of 16 bits make 400 bytes a row, so the 100 rows fill px exactly.
  d.bytesPerRow = 400;
  d.bpp = 16;
  d.data = px;
  for (auto _ : st) GDI_WriteDIB(dc, 10, 10, 200, 100, &d, 0, 0);
  st.counters["px/s"] = benchmark::Counter(200.0 * 100, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_WriteDib16);

void BM_TextGlyph(benchmark::State& st) {
  GDI_DC* dc = Setup();
  i32 w, h;
  // Fills in w and h, from which the pixel rate below is worked out for the ten characters.
  GDI_SelectFont(dc, static_cast<i32>(st.range(0)), &w, &h);
  GDI_SetTextAlign(dc, 0);
  GDI_SetFillColor(dc, static_cast<i16>(st.range(1) ? 0xFFDF : -1));
  const char text[] = "ABCDEFGHIJ";
  for (auto _ : st) GDI_ByteTextOut(dc, 0, 100, text);
  st.counters["glyphs/s"] = benchmark::Counter(10, benchmark::Counter::kIsIterationInvariantRate);
  st.counters["px/s"] = benchmark::Counter(10.0 * w * h, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_TextGlyph)->Args({0, 1})->Args({32, 1})->Args({5, 0});

void BM_PageCopy(benchmark::State& st) {
  GDI_DC* dc = Setup();
  for (auto _ : st) {
    VDR_SetActiveFrame(dc);
    VDR_CopyPage();
  }
  // The active frame outlasts the benchmark, so the display's own is put back.
  VDR_SetActiveFrame(GDI_GetDisplayDC());
  st.counters["px/s"] = benchmark::Counter(800.0 * 480, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_PageCopy);

// Gradient fills per shape, modes 1 and 2, in pixels per second.
void BM_Gradient(benchmark::State& st) {
  GDI_DC* dc = Setup();
  GDI_SetPen(dc, 0, 1, 0);
  GDI_SetEndColor(dc, static_cast<i16>(0xFFE0));
  GDI_SetGradient(dc, static_cast<u8>(st.range(1)));
  const int shape = static_cast<int>(st.range(0));
  for (auto _ : st) {
    GDI_SetFillColor(dc, 0x001F);
    if (shape == 0) GDI_GradientRect(dc, 0, 0, 0, 0, 400, 300);
    if (shape == 1) GDI_GradRoundRect(dc, 0, 0, 0, 0, 400, 300, 60, 60);
    if (shape == 2) GDI_GradEllipse(dc, 0, 0, 0, 0, 400, 300);
  }
  // Counts the 400 x 300 bounding box for every shape, so the ellipse, which covers about 94,248
  // of those 120,000 pixels, shows a higher rate than it fills.
  st.counters["px/s"] = benchmark::Counter(400.0 * 300, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Gradient)->Args({0, 2})->Args({1, 2})->Args({2, 1});

// A full-screen capture (RGB555) through the JPEG encoder.
void BM_JpegEncode800x480(benchmark::State& st) {
  static u16 px[800 * 480];
  for (int y = 0; y < 480; ++y)
    for (int x = 0; x < 800; ++x)
      px[y * 800 + x] = static_cast<u16>(((x / 25) << 10) | ((y / 15) << 5) | ((x + y) / 40 % 32));
  static u8 out[768000];
  u32 n = 0;
  for (auto _ : st) benchmark::DoNotOptimize(n = JpegCompress(out, sizeof out, px, 800, 480, 0));
  // A plain value, not a rate: the size the last encode returned.
  st.counters["bytes"] = n;
}
BENCHMARK(BM_JpegEncode800x480)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
