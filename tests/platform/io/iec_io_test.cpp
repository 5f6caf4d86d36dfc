// Built-in I/O with an IEC application: its start configures the modules again,
// and status bits bound to its variables arrive one byte a bit.
#include <filesystem>

#include "core/crc16.h"
#include "core/hdisk.h"
#include "iec/library/gravlin_bind.h"
#include "iec/runtime/t5host.h"
#include "io_fixture.h"
#include "platform/ioapi.h"
#include "t5img/t5img.h"

namespace {

const char kApp[] = R"(app Bits
var S0 BOOL
var S1 BOOL
var S2 BOOL
var S3 BOOL
var Spare BOOL
)";

class IecIo : public IoTest {
 protected:
  void TearDown() override {
    GravlinStop();
    GravlinRuntime = 0;
    gravlin_variables_enumerateded = 0;
    std::memset(ladder_bl, 0, BLK_HDR + Blk_Len(ladder_bl));
    IoTest::TearDown();
  }
  // The application in the ladder block, as a download leaves it.
  void PutApplication() {
    const T5ImgResult r = T5Img_Assemble(kApp);
    ASSERT_EQ(r.error, "");
    const std::vector<u8> item = T5Img_Item0(r);
    std::memcpy(ladder_bl + BLK_HDR, item.data(), item.size());
    Blk_SetHeader(ladder_bl, crc16(ladder_bl + BLK_HDR, static_cast<u32>(item.size())),
                  static_cast<u32>(item.size()));
  }
};

TEST_F(IecIo, StartingTheApplicationConfiguresTheModules) {
  std::filesystem::create_directories(root.path("/mnt/cfg"));
  Fit("io_slot0=0xA20F");
  Configure("slot 0 VQ250\n");
  PutApplication();
  io_slots[0] = IoSlot{};
  GravlinStart();
  ASSERT_EQ(GravlinRuntime, 1);
  EXPECT_EQ(io_slots[0].state, 2) << "the fitted module was matched and configured";
  EXPECT_EQ(std::string(io_slots[0].label, 10), "I/O: VQ250");
  EXPECT_EQ(io_slots[0].dis, 32);
}

// The output status of the stepper outputs (two bits an output) bound to four BOOLs.
TEST_F(IecIo, OutputStatusBitsReachBoundVariablesOneByteABit) {
  std::filesystem::create_directories(root.path("/mnt/cfg"));
  Fit("io_slot0=0xA20F");
  const u32 s0 = 0xC0000000u | 1;  // the first BOOL variable
  Configure("slot 0 VQ250\noptions 0x0040\nref outstatus " + std::to_string(s0) + "\n");
  PutApplication();
  GravlinStart();
  ASSERT_NE(pDB, nullptr);
  gravlin_variables_enumerateded = 1;
  ASSERT_EQ(IoConfig_Modules(), 0);
  IoCommand(14, 0);
  SimIoFpga_Write(0x42, 2, 1);  // output 1: status bit 1
  SimIoFpga_Write(0x82, 1, 1);  // output 2: status bit 0
  IoGetIs(&plc_reg[kI1], 0, 0, 32);
  u8* v = PlcReg_Ptr(s0, 40);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v[0], 0);
  EXPECT_EQ(v[1], 1);
  EXPECT_EQ(v[2], 1);
  EXPECT_EQ(v[3], 0);
  EXPECT_EQ(v[4], 0) << "no byte beyond the four bits";
}

}  // namespace
