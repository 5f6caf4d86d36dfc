/*
 * Drives the SPI, I2C and SSP2 calls against the simulated board and checks their return values
 * and what reached the devices. The I2C cases go through Start first, because the kernel release
 * it sets decides whether transfers use the kernel driver or the registers. Results differ by
 * layer: the SPI calls give 1 for success, while I2C queries and transfers give 0.
 */
#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include "board_fixture.h"
#include "platform/i2c_imx28_drv.h"
#include "platform/i2c_io.h"
#include "platform/spi_imx28_drv.h"
#include "platform/ssp2_xch.h"
#include "platform/system.h"

using BusTest = BoardTest;

TEST_F(BusTest, SpiClockTableWithUnknownIndexes) {
  struct Case {
    u8 index, divider, rate;
  };
  for (const Case& c : {Case{0, 3, 1}, Case{13, 3, 1}, Case{1, 3, 7}, Case{8, 3, 0}, Case{12, 2, 0}}) {
    const SpiClock k = spi_clock_of(c.index);
    EXPECT_EQ(k.divider, c.divider) << int(c.index);
    EXPECT_EQ(k.rate, c.rate) << int(c.index);
  }
}

TEST_F(BusTest, ASecondOpenOfAnOpenPortFailsAndBadPortsAreRefused) {
  const SpiInit ch{1, 0, 12, 0};
  ASSERT_EQ(spi_init(&ch), 1);
  // The refused open leaves the first one in force: the close after it still succeeds, and the
  // port can then be opened anew.
  EXPECT_EQ(spi_init(&ch), 0);
  EXPECT_EQ(spi_close(&ch), 1);
  EXPECT_EQ(spi_init(&ch), 1);
  EXPECT_EQ(spi_close(&ch), 1);
  const SpiInit bad{7, 0, 1, 0};
  EXPECT_EQ(spi_init(&bad), 0);
  u8 b = 0;
  EXPECT_EQ(spi_data_trans(7, &b, 1, 0), 0);
  const SpiUsage sel{9, 1};
  EXPECT_EQ(spi_enable_cs(&sel), 0);
}

class I2cTest : public BoardTest {
 protected:
  void Start(const char* uname) {
    // Configure appends, so a second Start in one test relies on its later uname line winning. The
    // hardware check must follow, since KernelBuild comes from that text.
    Configure(std::string("i2c_test_devices=1\nuname=") + uname);
    SYS_HardwareCheck();
    I2C_ResetForTest();
  }
  void TearDown() override {
    I2C_ResetForTest();
    BoardTest::TearDown();
  }
};

TEST_F(I2cTest, KernelPathAndRegisterPathReachTheSameDevices) {
  struct Case {
    const char* uname;
    bool kernelPath;
  };
  for (const Case& c : {Case{"Linux board 2.6.35.3-3545 #1 PREEMPT armv5tejl", true},
                        Case{"Linux board 2.6.35.3-3520 #1 PREEMPT armv5tejl", false}}) {
    SCOPED_TRACE(c.uname);
    Start(c.uname);
    ASSERT_EQ(I2C_init(100000), 1);
    EXPECT_EQ(static_cast<i32>(KernelBuild) > 31, c.kernelPath);
    EXPECT_EQ(I2C_query(0xA0), 0);
    EXPECT_EQ(I2C_query(0xB2), 1);
    const u8 data[6] = {1, 2, 3, 4, 5, 6};
    // The 7-bit address sits above an 8-bit offset: 0xA0 << 7 is 0x5000, and with offset 0x10 the
    // location is 0x5010.
    const u32 location = (0xA0u << 7) | 0x10;
    EXPECT_EQ(I2C_write_mem(data, location, sizeof data, 0), 0);
    u8 back[6] = {};
    EXPECT_EQ(I2C_read_mem(back, location, sizeof back, 0), 0);
    EXPECT_EQ(0, std::memcmp(back, data, sizeof data));
    i32 t = 0;
    EXPECT_EQ(I2C_read_LM92(0x90, &t), 0);
    EXPECT_EQ(t, 400);  // 25 degC in sixteenths
    EXPECT_EQ(I2C_read_LM92(0x92, &t), 1);
  }
}

TEST_F(I2cTest, PageWritesOutsideOneTo1023BytesWriteNothing) {
  Start("Linux board 2.6.35.3-3545 #1");
  const u32 location = 0xA00000u;
  u8 big[1024] = {0x11};
  // Both calls return 0 although nothing is written, so the result cannot tell; the byte read back
  // can, as a write would have left 0x11 there.
  EXPECT_EQ(I2C_write_mem(big, location, 0, 3), 0);
  EXPECT_EQ(I2C_write_mem(big, location, 1024, 3), 0);
  u8 b = 0;
  EXPECT_EQ(I2C_read_mem(&b, location, 1, 3), 0);
  EXPECT_EQ(b, 0xFF);  // still erased
  EXPECT_EQ(I2C_read_mem(&b, location, 0, 3), 0);
}

TEST_F(I2cTest, ASilentI2cBlockFailsWithoutHanging) {
  Configure("i2c_dead=1");
  Start("Linux board 2.6.35.3-3520 #1");
  EXPECT_EQ(I2C_query(0xA0), 1);
  u8 b = 0;
  EXPECT_EQ(I2C_read_mem(&b, 0xA0u << 7, 1, 0), 1);
}

TEST_F(BusTest, ExchangeOnChannelTwoChangesOnlyTheNamedBitsOfTheSharedShadow) {
  u8 raw[12] = {};
  LE_Put32(raw, 0x11);
  LE_Put32(raw + 4, 0x22);
  LE_Put32(raw + 8, 0xF0F);
  std::ofstream(root.path("/proc/Ssp2_Out_Data"), std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(raw), sizeof raw);
  EXPECT_EQ(Ssp2_Xch(0x001, 0x100, 2), 0u);
  const std::string back = Device("/proc/Ssp2_Out_Data");
  ASSERT_EQ(back.size(), 12u);
  EXPECT_EQ(LE_Get32(back.data()), 0x11u);
  EXPECT_EQ(LE_Get32(back.data() + 4), 0x22u);
  // 0xF0F with bit 0x100 cleared is 0xE0F; bit 0x001, asked to be set, was set already.
  EXPECT_EQ(LE_Get32(back.data() + 8), 0xE0Fu);
  EXPECT_EQ(Ssp2_Busy(), 0);
  EXPECT_EQ(Ssp2_Xch(0, 0, 3), 0u);
}

TEST_F(BusTest, ChannelZeroReadsTheKeyLinesAndTheBoardIdentity) {
  Configure("board_id=187");
  std::ofstream(root.path("/sim/keys"), std::ios::trunc) << "33\n";
  const u32 word = Ssp2_Xch(0, 0, 0);
  EXPECT_EQ((word >> 8) & 0xFF, 187u);
  // The key lines are active low: 33 is 100001, so the low six bits of the word hold 011110.
  EXPECT_EQ(~word & 0x3F, 33u);
}
