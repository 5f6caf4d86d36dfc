#include <fstream>
#include <string>

#include "board_fixture.h"
#include "platform/fpga.h"
#include "platform/sspiem/sspiem.h"

using FpgaTest = BoardTest;

namespace {
void WriteImage(const TempRoot& root, const std::vector<u8>& data) {
  std::ofstream(root.path("/mnt/USB/brisaef.hex"), std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}
}  // namespace

TEST_F(FpgaTest, BlankFpgaIsProgrammedFromTheImageAtStartAndReportsVersionAndMode) {
  ASSERT_FALSE(SimFpga_Configured());
  EXPECT_EQ(Fpga_Init(), 1);
  EXPECT_TRUE(FPGA_Check());
  EXPECT_FALSE(FPGA_LoadFailed());
  EXPECT_TRUE(SimFpga_Configured());
  EXPECT_EQ(FPGA_GetVer(), 23);
  EXPECT_EQ(FPGA_present(), 1);
  EXPECT_EQ(SR_Get(208), 1);
  EXPECT_EQ(fpga_ver_file, 23u);
  EXPECT_EQ(Fpga_Close(), 1);
  EXPECT_EQ(Fpga_Close(), 0);

  // After a power cycle the FPGA configures itself from its flash.
  Sim_ResetModels();
  EXPECT_TRUE(SimFpga_Configured());
  EXPECT_EQ(Fpga_Init(), 1);
  EXPECT_EQ(SimFpga_Transactions(), 2u);  // identifier and status only
  EXPECT_EQ(FPGA_GetVer(), 23);
  Fpga_Close();
}

TEST_F(FpgaTest, WrongJtagIdentifierLeavesEverythingAlone) {
  Configure("fpga_jtag=0x12345678");
  EXPECT_EQ(Fpga_Init(), 0);
  EXPECT_FALSE(FPGA_Check());
  EXPECT_FALSE(SimFpga_Configured());
  EXPECT_EQ(Fpga_Close(), 0);
}

TEST_F(FpgaTest, CorruptImageFailsTheLoadAndTheRegisterChannelStillOpens) {
  std::vector<u8> image = SimFpga_MakeImage(23, 1);
  image.resize(image.size() - 20);  // the last frames are missing
  WriteImage(root, image);
  EXPECT_EQ(Fpga_Init(), 1);
  EXPECT_TRUE(FPGA_LoadFailed());
  EXPECT_FALSE(SimFpga_Configured());
  EXPECT_EQ(FPGA_GetVer(), 0);
  Fpga_Close();
  EXPECT_EQ(FPGA_program(), 0);
}

TEST_F(FpgaTest, HeaderScanTakesTheVersionFromTheThirdLineAndNeedsSevenLineEnds) {
  WriteImage(root, {'a', '\r', '\n', 'b', '\r', '\n', 'v', '1', '2', '3', '\r', '\n', 'd', '\r', '\n', 'e', '\r', '\n',
                    'f', '\r', '\n', 'g', '\r', '\n', 1});
  EXPECT_EQ(FPGA_param(), 1);
  EXPECT_EQ(fpga_ver_file, 123u);
  EXPECT_EQ(headersize, 24u);
  WriteImage(root, {'a', '\r', '\n', 'b', '\r', '\n', 'c', '\r', '\n', 'd', '\r', '\n', 'e', '\r', '\n', 'f', '\r', '\n',
                    'g', 'h'});
  EXPECT_EQ(FPGA_param(), 0);
  std::remove(root.path("/mnt/USB/brisaef.hex").c_str());
  EXPECT_EQ(FPGA_param(), 0);
  EXPECT_EQ(FPGA_program(), 0);
}

TEST_F(FpgaTest, ImageLargerThanTheBufferIsCut) {
  std::vector<u8> image = SimFpga_MakeImage(23, 1);
  image.resize(300000, 0x00);
  WriteImage(root, image);
  FPGA_program();
  EXPECT_EQ(FPGA_filesize, FPGA_IMAGE_MAX - headersize);
}

TEST_F(FpgaTest, ASilentSpiBlockDoesNotHangTheStart) {
  Configure("ssp1_dead=1");
  EXPECT_EQ(Fpga_Init(), 0);
  EXPECT_FALSE(FPGA_Check());
}
