// A fresh simulated board in a temporary root, with the free-running tick on a
// clock the test moves by hand.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <fstream>
#include <string>

#include "core/plc_regs.h"
#include "platform/board.h"
#include "platform/fpga.h"
#include "platform/pollset.h"
#include "sim/devfiles.h"
#include "sim/sim.h"
#include "support/temp_root.h"

class FakeClock {
 public:
  static inline timespec now{1000, 0};
  static void Read(timespec* t) { *t = now; }
  // Moves the clock on by a number of 100-us ticks.
  static void Advance(u64 ticks) {
    u64 ns = static_cast<u64>(now.tv_nsec) + (ticks % 10000) * 100000;
    now.tv_sec += static_cast<time_t>(ticks / 10000 + ns / 1000000000);
    now.tv_nsec = static_cast<long>(ns % 1000000000);
  }
};

class BoardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeClock::now = {1000, 0};
    FPGA_SetClockSource(&FakeClock::Read);
    FPGA_ResetTickBase();
    std::memset(plc_reg, 0, sizeof plc_reg);
    // No main loop polls here: an earlier test's poll must not answer for this one.
    PollSet_Forget();
    Board_Init();
  }
  void TearDown() override {
    // Nothing is written into the root once it is gone.
    EXPECT_TRUE(SimDevFile_Settle(60000));
    FPGA_SetClockSource(nullptr);
    FPGA_ResetTickBase();
  }
  // A device file as the board shows it, once its device thread wrote what it was handed.
  std::string Device(const char* target) {
    EXPECT_TRUE(SimDevFile_Settle(60000));
    return root.read(target);
  }
  // Adds configuration lines and puts the models in their power-on state again.
  void Configure(const std::string& lines) {
    std::ofstream(root.path("/sim/board.conf"), std::ios::app) << lines << "\n";
    Sim_ResetModels();
  }
  TempRoot root;
};
