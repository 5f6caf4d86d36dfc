// Channel accessors of I/O devices: ranges, locks and REAL/LREAL conversions.
#include <gtest/gtest.h>

#include "iec/runtime/t5iox.h"
#include "iec/runtime/t5vmstr.h"
#include "iec_fixture.h"

namespace {

// Two channels of each class; the second 32-bit and 64-bit variables are REAL and LREAL.
std::vector<u8> Image() {
  std::vector<u8> img = Assemble(
      "app IO\nvar B1 BOOL\nvar B2 BOOL\nvar I1 INT\nvar I2 INT\nvar D1 DINT\nvar R1 REAL\n"
      "var L1 LINT\nvar R2 LREAL\nvar S1 STRING cap 5\nvar S2 STRING cap 5\n");
  // The variable type list: one byte per index, 0x04 REAL, 0x08 LREAL.
  const u32 at = static_cast<u32>(img.size());
  img.insert(img.end(), {0, 0, 0x0C, 0});
  T5_Set32(img.data() + T5_Get32(img.data() + 36) + 28, at);
  return img;
}

struct Channels : ::testing::Test {
  BuiltDB d{Image()};
  u8 dev[12] = {};
  void SetUp() override {
    ASSERT_EQ(d.result, 0u);
    T5_Set16(dev + 4, 1);   // first channel variable
    T5_Set16(dev + 10, 2);  // two channels
  }
  void Lock(u32 index, u8 bit) { T5VM_Section(d.p(), T5S_LOCK)[index] |= bit; }
};

TEST_F(Channels, IntegersAndRanges) {
  T5IOX_WriteChanBool(dev, d.p(), 1, 1);
  EXPECT_EQ(T5VM_Section(d.p(), T5S_D8)[2], 1);
  EXPECT_EQ(T5IOX_ReadChanSint(dev, d.p(), 1), 1);
  T5IOX_WriteChanInt(dev, d.p(), 0, -3);
  EXPECT_EQ(T5IOX_ReadChanInt(dev, d.p(), 0), -3);  // sign-extended
  T5IOX_WriteChanBool(dev, d.p(), 2, 1);            // beyond the channel count
  EXPECT_EQ(T5IOX_ReadChanBool(dev, d.p(), 2), 0);
  T5_Set16(dev + 4, 60000);  // a device whose variables lie beyond the section
  T5IOX_WriteChanDint(dev, d.p(), 0, 5);
  EXPECT_EQ(T5IOX_ReadChanDint(dev, d.p(), 0), 0);
  EXPECT_STREQ(T5IOX_ReadChanCString(dev, d.p(), 0), "");
}

TEST_F(Channels, RealAndLrealConvert) {
  struct Case {
    float real;
    i32 dint;
  };
  for (Case c : {Case{2.9f, 2}, Case{-2.9f, -2}, Case{3e9f, 2147483647}}) {
    T5IOX_WriteChanReal(dev, d.p(), 1, c.real);  // REAL variable: stored as is
    EXPECT_EQ(T5IOX_ReadChanDint(dev, d.p(), 1), c.dint) << c.real;
    T5IOX_WriteChanReal(dev, d.p(), 0, c.real);  // DINT variable: truncated
    EXPECT_EQ(T5IOX_ReadChanDint(dev, d.p(), 0), c.dint) << c.real;
  }
  T5IOX_WriteChanDint(dev, d.p(), 1, 7);
  EXPECT_EQ(T5IOX_ReadChanReal(dev, d.p(), 1), 7.0f);
  T5IOX_WriteChanLint(dev, d.p(), 1, -9);
  EXPECT_EQ(T5IOX_ReadChanLReal(dev, d.p(), 1), -9.0);
  T5IOX_WriteChanLReal(dev, d.p(), 0, -9.75);
  EXPECT_EQ(T5IOX_ReadChanLint(dev, d.p(), 0), -9);
  T5IOX_WriteChanLReal(dev, d.p(), 1, 1.5);
  EXPECT_EQ(T5IOX_ReadChanLint(dev, d.p(), 1), 1);
}

TEST_F(Channels, LockedVariablesKeepTheirValues) {
  T5IOX_WriteChanDint(dev, d.p(), 0, 4);
  Lock(1, 0x04);
  T5IOX_WriteChanDint(dev, d.p(), 0, 5);
  EXPECT_EQ(T5IOX_ReadChanDint(dev, d.p(), 0), 4);
  T5IOX_WriteChanBool(dev, d.p(), 0, 1);  // another class's bit: written
  EXPECT_EQ(T5IOX_ReadChanBool(dev, d.p(), 0), 1);
  T5IOX_WriteChanCString(dev, d.p(), 1, "abcdefgh");
  EXPECT_STREQ(T5IOX_ReadChanCString(dev, d.p(), 1), "abcde");
  const u8 bin[] = {3, 'x', 0, 'y'};
  T5IOX_WriteChanBinString(dev, d.p(), 1, bin);
  const u8* s = T5IOX_ReadChanBinString(dev, d.p(), 1);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(s + 1), s[0]), std::string("x\0y", 3));
  Lock(2, 0x20);
  T5IOX_WriteChanCString(dev, d.p(), 1, "new");
  EXPECT_EQ(s[0], 3);
  EXPECT_EQ(T5IOX_ReadChanBinString(dev, d.p(), 2), nullptr);
}

}  // namespace
