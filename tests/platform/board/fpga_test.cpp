/*
 * Takes the simulated FPGA through start, version check and programming from the image on the USB
 * path. Its configuration lives in a flash file, and Sim_ResetModels stands for a power cycle, so
 * what survives that call was really stored. The transaction count shows how far a start went: 1
 * means that the identifier was read and nothing was loaded.
 */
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

// An empty configuration flash: the FPGA comes up blank.
void BlankFlash(const TempRoot& root) {
  // The temporary stream closes at the end of this statement, so the file is already empty when
  // the models are reset.
  std::ofstream(root.path("/sim/fpga.flash"), std::ios::trunc);
  Sim_ResetModels();
}

TEST_F(FpgaTest, ANewBoardComesUpConfiguredFromItsFlash) {
  EXPECT_TRUE(SimFpga_Configured());
  EXPECT_EQ(Fpga_Init(), 1);
  EXPECT_TRUE(FPGA_Check());
  EXPECT_EQ(SimFpga_Transactions(), 1u);  // the identifier only
  EXPECT_EQ(FPGA_GetVer(), 23);
  EXPECT_EQ(FPGA_present(), 1);
  EXPECT_EQ(SR_Get(208), 1);
  EXPECT_EQ(Fpga_Close(), 1);
  EXPECT_EQ(Fpga_Close(), 0);
}

// A blank FPGA is reported by its registers, not loaded behind the user's back;
// the update screen's programming configures it, and it stays so after a power cycle.
TEST_F(FpgaTest, ABlankFpgaIsReportedAtStartAndOnlyTheUpdateProgramsIt) {
  BlankFlash(root);
  ASSERT_FALSE(SimFpga_Configured());
  // 77 is a marker: the 0 found later proves that Fpga_Init wrote the register, and where the
  // identifier is wrong the surviving 77 proves that it did not.
  SR_Put(208, 77);
  EXPECT_EQ(Fpga_Init(), 1);
  EXPECT_FALSE(SimFpga_Configured());
  EXPECT_EQ(SimFpga_Transactions(), 1u);
  EXPECT_EQ(SR_Get(208), 0);
  EXPECT_EQ(FPGA_GetVer(), 0);
  EXPECT_EQ(FPGA_present(), 0);

  EXPECT_EQ(Fpga_Close(), 1);
  // No image is written here; programming uses the one a fresh root already holds, version 23.
  EXPECT_EQ(FPGA_program(), 1);
  EXPECT_TRUE(SimFpga_Configured());
  EXPECT_EQ(fpga_ver_file, 23u);
  Sim_ResetModels();
  EXPECT_TRUE(SimFpga_Configured());
  EXPECT_EQ(Fpga_Init(), 1);
  EXPECT_EQ(FPGA_GetVer(), 23);
  EXPECT_EQ(SR_Get(208), 1);
  Fpga_Close();
}

TEST_F(FpgaTest, WrongJtagIdentifierLeavesEverythingAlone) {
  Configure("fpga_jtag=0x12345678");
  SR_Put(208, 77);
  EXPECT_EQ(Fpga_Init(), 0);
  EXPECT_FALSE(FPGA_Check());
  EXPECT_EQ(SimFpga_Transactions(), 1u);
  EXPECT_EQ(SR_Get(208), 77);
  EXPECT_EQ(Fpga_Close(), 0);
}

TEST_F(FpgaTest, CorruptImageFailsTheLoadAndTheRegisterChannelStillOpens) {
  BlankFlash(root);
  std::vector<u8> image = SimFpga_MakeImage(23, 1);
  image.resize(image.size() - 20);  // the last frames are missing
  WriteImage(root, image);
  EXPECT_EQ(FPGA_program(), 0);
  EXPECT_FALSE(SimFpga_Configured());
  EXPECT_EQ(Fpga_Init(), 1);
  EXPECT_EQ(FPGA_GetVer(), 0);
  Fpga_Close();
}

TEST_F(FpgaTest, HeaderScanTakesTheVersionFromTheThirdLineAndNeedsSevenLineEnds) {
  // The seven lines take 3 + 3 + 6 + 3 + 3 + 3 + 3 = 24 bytes, so the data starts at offset 24, at
  // the byte 1.
  WriteImage(root, {'a', '\r', '\n', 'b', '\r', '\n', 'v', '1', '2', '3', '\r', '\n', 'd', '\r', '\n', 'e', '\r', '\n',
                    'f', '\r', '\n', 'g', '\r', '\n', 1});
  EXPECT_EQ(FPGA_param(), 1);
  EXPECT_EQ(fpga_ver_file, 123u);
  EXPECT_EQ(headersize, 24u);
  // Six line ends only: the seventh line breaks off after "gh", so the header never completes.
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
  // The limit covers header and data together, and FPGA_filesize counts just the data after the
  // header.
  EXPECT_EQ(FPGA_filesize, FPGA_IMAGE_MAX - headersize);
}

TEST_F(FpgaTest, ASilentSpiBlockDoesNotHangTheStart) {
  Configure("ssp1_dead=1");
  EXPECT_EQ(Fpga_Init(), 0);
  EXPECT_FALSE(FPGA_Check());
}
