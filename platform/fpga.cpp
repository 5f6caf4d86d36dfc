#include "platform/fpga.h"

#include <time.h>

#include <atomic>

u32 fpga_port = 0;

namespace {
std::atomic<i64> g_baseSeconds{-1};
}

u32 FPGA_GetFrt() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  i64 base = g_baseSeconds.load(std::memory_order_relaxed);
  if (base < 0) {
    i64 expected = -1;
    g_baseSeconds.compare_exchange_strong(expected, ts.tv_sec);
    base = g_baseSeconds.load(std::memory_order_relaxed);
  }
  u32 v = static_cast<u32>(10000u * static_cast<u32>(ts.tv_sec - base)) + static_cast<u32>(ts.tv_nsec / 100000);
  fpga_port = v;
  return v;
}

// STAND-IN: Fpga_Init and FPGA_GetVer; the FPGA loader programs the board's FPGA over slave SPI.
int Fpga_Init() { return 1; }
u8 FPGA_GetVer() { return 0; }
