// The library's functions and blocks in a downloaded application in the real
// controller: results read back through the programming link.
#include <gtest/gtest.h>

#include <cstring>

#include "controller_proc.h"
#include "ieclib/lib_app.h"
#include "support/wait_until.h"
#include "t5img/t5img.h"

namespace {

using proglink::Bytes;
using proglink::Link;
using proglink::Status;

uint32_t IecGet(Link& link, const std::string& ref, uint8_t bits) {
  uint32_t addr = 0;
  EXPECT_TRUE(proglink::ParseRegister(ref, &addr)) << ref;
  Bytes v;
  if (link.ReadRegister(addr, bits, &v) != Status::Ok) return 0xFFFFFFFF;
  uint32_t r = 0;
  for (size_t i = 0; i < v.size() && i < 4; ++i) r |= static_cast<uint32_t>(v[i]) << (8 * i);
  return r;
}

TEST(IecLibrary, StringDateSignalQueueArrayAndStringBlocksRunInTheController) {
  const T5ImgResult app = T5Img_Assemble(LibUseApp());
  ASSERT_FALSE(app.image.empty()) << app.error;
  const std::vector<uint8_t> item0 = T5Img_Item0(app);
  TempRoot root;
  ControllerProc ctl(root);
  ASSERT_TRUE(ctl.Start());
  Link link;
  ASSERT_TRUE(ctl.Connect(link));
  ASSERT_EQ(link.SetMode(0), Status::Ok);
  ASSERT_EQ(link.CommLock(true), Status::Ok);
  ASSERT_EQ(link.Download(0, Bytes(item0.begin(), item0.end()), {}, nullptr), Status::Ok);
  ASSERT_EQ(link.CommLock(false), Status::Ok);
  ASSERT_EQ(link.SetMode(2), Status::Ok);
  auto dint = [&](int i) { return IecGet(link, "IEC:DINT:" + std::to_string(i), 32); };
  auto byte = [&](int i) { return IecGet(link, "IEC:USINT:" + std::to_string(i), 8); };
  // The stack fills to its 128 entries before its top settles; wait for the FIFO's third value.
  EXPECT_TRUE(WaitUntil([&] { return dint(7) == 3; })) << dint(7);
  EXPECT_EQ(dint(1), 3u);   // MLEN(MID('ABCDEF', 3, 2))
  EXPECT_EQ(dint(2), 2u);   // FIND
  EXPECT_EQ(dint(3), 3u);   // FIND('ABxyEF', 'xy')
  EXPECT_EQ(dint(4), 25u);  // DTHOUR of 25 h
  const uint32_t avg = dint(5);
  float f;
  std::memcpy(&f, &avg, 4);
  EXPECT_FLOAT_EQ(f, 2.5f);  // AVERAGE
  EXPECT_EQ(dint(6), 7u);    // FIFO output
  EXPECT_EQ(dint(8), 5u);    // STACKINT top
  EXPECT_EQ(dint(9), 0xFFFFFFFFu);  // ARSORT {3, -1, 2}: -1 first
  EXPECT_EQ(dint(11), 3u);
  EXPECT_EQ(dint(13), 65537u);  // FILL with 1
  EXPECT_GE(dint(14), 2024u);   // DTCURDATETIME's year
  EXPECT_EQ(byte(3), 1u);       // CTU reached its preset
  EXPECT_EQ(byte(4), 1u);       // sorted
  const char want[] = "001.23";  // INTTOASCII 123, 2 decimals, width 6, zero-filled
  for (int k = 0; k < 6; ++k) EXPECT_EQ(byte(6 + k), static_cast<uint8_t>(want[k])) << k;
  EXPECT_EQ(byte(12), 0u);
  EXPECT_EQ(IecGet(link, "%SR5", 16), 2u);  // still running
  EXPECT_EQ(ctl.Stderr().find("runtime error"), std::string::npos) << ctl.Stderr();
  EXPECT_EQ(ctl.Stderr().find("Sanitizer"), std::string::npos) << ctl.Stderr();
}

}  // namespace
