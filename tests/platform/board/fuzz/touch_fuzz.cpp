// Fuzz target: input events from the touch device through the touch handlers
// (pressure reporting and the older one), calibration and release modes.
//
// Input: byte 0 bit 0 the older handler (kernel builds up to 3548), bits 1..2 the
// release mode (TCH_Ctrl 0, 1 or 2), bit 3 raw maxima from bytes 1..4 (u16 x, u16 y),
// bits 4..7 the touch sensitivity; byte 5 the pressure threshold (%SR10);
// then 16-byte input events, written to the device in bursts of up to 32 with
// one board tick (10 ms later) after each burst.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>

#include "core/plc_regs.h"
#include "platform/board.h"
#include "platform/fpga.h"
#include "platform/rootpath.h"
#include "platform/system.h"
#include "platform/touch.h"

#include "support/fuzz_root.h"

namespace {

std::string g_root;
int g_writer = -1;
timespec g_now{1000, 0};
void Clock(timespec* t) { *t = g_now; }
void Advance10ms() {
  g_now.tv_nsec += 10000000;
  if (g_now.tv_nsec >= 1000000000) {
    g_now.tv_nsec -= 1000000000;
    ++g_now.tv_sec;
  }
}
void Ignore(u32, i32, i32) {}

void Once() {
  if (!g_root.empty()) return;
  g_root = FuzzRoot_Make("touchfuzz");
  std::signal(SIGPIPE, SIG_IGN);
  FPGA_SetClockSource(Clock);
  Board_Init();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 6) return 0;
  Once();
  SYS_KernelRevFrom((data[0] & 1) ? "Linux board 2.6.35.3-3540 #1" : "Linux board 2.6.35.3-3550 #1", KernelRev);
  SR_Put(10, data[5]);
  TCH_Close();
  if (TCH_Open(Ignore) != 1) std::abort();
  if (g_writer < 0) g_writer = ::open(Root_Path("/dev/input/ts0").c_str(), O_WRONLY | O_NONBLOCK);
  TCH_Ctrl((data[0] >> 1) & 3, 0);
  if (data[0] & 8) {
    TCH_Ctrl(17, data[1] | (data[2] << 8));
    TCH_Ctrl(18, data[3] | (data[4] << 8));
  }
  TCH_Ctrl(16, data[0] >> 4);
  size_t pos = 6;
  while (pos < size) {
    size_t n = size - pos;
    if (n > 32 * TOUCH_EVENT_SIZE) n = 32 * TOUCH_EVENT_SIZE;
    if (g_writer >= 0) {
      const ssize_t w = ::write(g_writer, data + pos, n);
      (void)w;
    }
    pos += n;
    Advance10ms();
    TimerISR();
  }
  Advance10ms();
  TimerISR();
  return 0;
}
