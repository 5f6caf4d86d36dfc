// The built-in system screens on the screen program driver: a simulated board
// in a fresh root, the board tick on a test clock, the touch driver feeding the
// key and touch rings as on the controller.
#pragma once
#include <fcntl.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <string>

#include "core/cfmgr.h"
#include "core/main.h"
#include "core/pgm.h"
#include "core/plc_regs.h"
#include "hmi/keys.h"
#include "hmi/objm.h"
#include "platform/board.h"
#include "platform/fpga.h"
#include "platform/system.h"
#include "platform/touch.h"
#include "sim/sim.h"
#include "tests/hmi/screens_fixture.h"

class SysScreensTest : public ScreensTest {
 protected:
  static inline timespec now_{1000, 0};
  static void Clock(timespec* t) { *t = now_; }

  void SetUp() override {
    ScreensTest::SetUp();
    now_ = {1000, 0};
    FPGA_SetClockSource(&Clock);
    FPGA_ResetTickBase();
    Board_Init();
    // A kernel that reports pressure: event code 0 is the horizontal axis.
    SYS_KernelRevFrom("Linux board 2.6.35.3-3550 #1 PREEMPT", KernelRev);
    PressKeyON = 0;
    KEY_Flush();
    KEY_FlushTouch();
    ASSERT_EQ(KEY_Init(), 1);
    writer_ = ::open(root_.path("/dev/input/ts0").c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(writer_, 0);
    TimerISR();
  }
  void TearDown() override {
    if (writer_ >= 0) ::close(writer_);
    TCH_Close();
    SR_Put(3, 0);
    ScreensTest::TearDown();
    FPGA_SetClockSource(nullptr);
    FPGA_ResetTickBase();
  }
  void PlainProgram() {
    InstallPlainProgram();
    Passes(1);
  }
  // Screen passes 100 ms apart, each after a board tick.
  void Passes(int n, u32 ticksEach = 1000) {
    for (int i = 0; i < n; ++i) {
      now_.tv_nsec += static_cast<long>(ticksEach) * 100000;
      while (now_.tv_nsec >= 1000000000) {
        now_.tv_nsec -= 1000000000;
        ++now_.tv_sec;
      }
      TimerISR();
      if (serveCards_) CFM_TheLoop();
      PGM_TheLoop();
    }
  }
  // A raw touch through the panel's device: down at (x, y), then up.
  void Raw(i32 x, i32 y, bool up = true) {
    Event(0, x);
    Event(1, y);
    Event(24, 1000);
    Passes(2);
    if (!up) return;
    Event(24, 0);
    Passes(2);
  }
  void Event(u16 code, i32 value) {
    u8 raw[TOUCH_EVENT_SIZE];
    TouchEvent_Encode({0, 0, 3, code, value}, raw);
    ASSERT_EQ(::write(writer_, raw, sizeof raw), static_cast<ssize_t>(sizeof raw));
  }
  // A tap at a screen position (the ring directly, past the driver).
  void Tap(i32 x, i32 y) {
    KEY_Press(TCH_CODE_DOWN, x, y);
    Passes(1);
    KEY_Press(TCH_CODE_UP, x, y);
    Passes(1);
  }
  void Key(u16 code, int passes = 1) {
    KEY_Press(KEY_CODE_PROGRAM, code, 0);
    Passes(passes);
  }
  // The object the open page or its morph shows first.
  ObjInstance* First() { return num_dobjs > 0 ? doTbl[0].instance : nullptr; }
  int writer_ = -1;
  bool serveCards_ = false;  // the card manager serves its queue each pass
};
