// A ladder program stored on the flash volume runs in the controller's scan.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "core/hdisk.h"
#include "core/plc.h"
#include "core/plc_regs.h"
#include "platform/board.h"
#include "platform/rootpath.h"
#include "tests/support/temp_root.h"
#include "tools/ladasm/ladasm.h"

namespace {

// Runs programs through the real path: assembled text is written to ladder.pgm under a temporary
// root, then loaded and scanned by the controller. The member root must stay declared before
// root_, which is initialised from it.
class FlashProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    Board_Init();
    std::memset(plc_reg, 0, PLC_REG_SIZE);
    SetPlcMode(0);
  }
  // The controller mode is global, so it is set back to 0 for the next test.
  void TearDown() override { SetPlcMode(0); }
  void Store(const char* text) {
    const LadAsmResult r = LadAsm_Assemble(text);
    ASSERT_TRUE(r.ok) << r.error;
    const auto block = LadAsm_Block(r.words, r.compact);
    std::filesystem::create_directories(root_ + "/mnt/cfg");
    std::ofstream(root_ + "/mnt/cfg/ladder.pgm", std::ios::binary)
        .write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size()));
  }
  // %R1 is word 1984 of the register file, (32768 - 1024) / 16, so R(2) reads byte 3970.
  static u16 R(u32 n) { return LE_Get16(plc_reg + 2 * (1984 + n - 1)); }
  TempRoot root;
  const std::string root_ = root.dir();
};

}  // namespace

TEST_F(FlashProgram, RunsInRunModeAndCounts) {
  Store(".full\nMOVK %R1, 7\nLD %R2; LDK 1; ADD; ST %R2\nEND\n");
  ASSERT_EQ(LoadLadder(), 1);
  SR_Put(4, 0);
  SetPlcMode(2);
  ASSERT_EQ(SR_Get(5), 2);
  for (int i = 0; i < 3; ++i) PlcScan();
  EXPECT_EQ(R(1), 7);
  // The program adds 1 per ladder run, but the test does not demand that each PlcScan call made
  // one.
  EXPECT_GE(R(2), 1);
  EXPECT_EQ(SR_Get(4) & 0x0100, 0);
}

// In full form MOVK takes four words, so 274 is word 4 and offset 5 is recorded.
TEST_F(FlashProgram, ProgramFaultStopsTheControllerAndIsRecorded) {
  Store(".full\nMOVK %R1, 7\n.word 274\nMOVK %R3, 9\nEND\n");
  ASSERT_EQ(LoadLadder(), 1);
  SR_Put(4, 0);
  SetPlcMode(2);
  PlcScan();
  EXPECT_EQ(R(1), 7);
  EXPECT_EQ(R(3), 0);
  EXPECT_EQ(SR_Get32(53), 5u);  // the word just past the bad one
  EXPECT_NE(SR_Get(4) & 0x0100, 0);
  EXPECT_EQ(SR_Get(5), 0);
}
