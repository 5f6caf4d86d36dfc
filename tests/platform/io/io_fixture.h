// A simulated board with I/O modules fitted from board.conf and the FPGA loaded.
#pragma once
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "core/nvram.h"
#include "core/plc_regs.h"
#include "platform/board.h"
#include "platform/fpga.h"
#include "platform/i2c_io.h"
#include "platform/iocfg.h"
#include "platform/iodriver.h"
#include "sim/iomod.h"
#include "sim/sim.h"
#include "platform/board/board_fixture.h"
#include "support/temp_root.h"
#include "tools/iocfg/iocfg_text.h"

using IoClock = FakeClock;

// The board fixture, with the I/O driver's state forgotten after each test.
class IoTest : public BoardTest {
 protected:
  void TearDown() override {
    Fpga_Close();
    Io_ResetState();
    IoConfig_Forget();
    BoardTest::TearDown();
  }
  // Fits modules (board.conf lines) and starts the board: buses, FPGA, discovery state.
  void Fit(const std::string& lines) {
    std::ofstream(root.path("/sim/board.conf"), std::ios::app) << lines << "\n";
    Sim_ResetModels();
    I2C_ResetForTest();
    Io_ResetState();
    IoConfig_Forget();
    Fpga_Close();
    ASSERT_EQ(Fpga_Init(), 1);
    SR_Put(40, FPGA_GetVer());
  }
  // Puts the I/O configuration block built from text into the program.
  void Configure(const std::string& text) {
    const iocfg::Result r = iocfg::Build(text);
    ASSERT_TRUE(r.ok) << r.error;
    std::memcpy(io_config_bl + BLK_HDR, r.bytes.data(), r.bytes.size());
    SR_Put32(17, static_cast<u32>(r.bytes.size()));
  }
  // The board tool against this root; the models read the inputs again.
  int Tool(const std::string& args) {
    const std::string cmd = std::string(BOARD_TOOL) + " " + args + " >/dev/null 2>&1";
    const int st = std::system(cmd.c_str());
    SimIoMod_Reload();
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  std::string Output(const std::string& key, int slot = 0) {
    std::istringstream in(Device(("/sim/io/slot" + std::to_string(slot) + ".out").c_str()));
    std::string line;
    while (std::getline(in, line)) {
      if (line.compare(0, key.size() + 1, key + "=") == 0) return line.substr(key.size() + 1);
    }
    return "";
  }
};

// Register-file byte offsets of the first %I, %Q, %AI, %AQ and %R.
constexpr u32 kI1 = (ADDR_I - 1024) / 8, kQ1 = (ADDR_Q - 1024) / 8;
constexpr u32 kAI1 = (ADDR_AI - 1024) / 8, kAQ1 = (ADDR_AQ - 1024) / 8, kR1 = (ADDR_R - 1024) / 8;
inline u16 AI(u32 n) { return LE_Get16(&plc_reg[kAI1 + 2 * (n - 1)]); }
inline u16 R(u32 n) { return LE_Get16(&plc_reg[kR1 + 2 * (n - 1)]); }
inline void SetR(u32 n, u16 v) { LE_Put16(&plc_reg[kR1 + 2 * (n - 1)], v); }
inline void SetR32(u32 n, u32 v) { LE_Put32(&plc_reg[kR1 + 2 * (n - 1)], v); }
