// The bitmap item file and its download slot by slot.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/progstore/controller_proc.h"
#include "tools/ladasm/ladasm.h"
#include "tools/proglink/bitmaps.h"
#include "tools/tool_run.h"

using proglink::BitmapItem_Build;
using proglink::BitmapItem_Parse;
using proglink::BitmapSlot;
using proglink::Bytes;

TEST(BitmapItem, BuildsTheDirectoryAndSplitsBackIntoSlots) {
  // Given out of order and with gaps, so the parse below has to return them sorted as 0, 3, 40.
  const std::vector<BitmapSlot> slots = {{3, Bytes(300, 0x33)}, {0, Bytes(10, 0x01)}, {40, Bytes(1, 0x40)}};
  const Bytes item = BitmapItem_Build(slots);
  // The data starts at byte 520: 64 directory entries of 8 bytes, then 8 bytes more. It is packed
  // without room for unused slots, 300 + 10 + 1 = 311.
  ASSERT_EQ(item.size(), 520u + 311u);
  // A length lies low byte first from byte 4 of its entry: 300 is 0x2C, 0x01.
  EXPECT_EQ(item[3 * 8 + 4] | (item[3 * 8 + 5] << 8), 300);
  EXPECT_EQ(item[516] | (item[517] << 8), 311);
  std::vector<BitmapSlot> back;
  std::string error;
  ASSERT_TRUE(BitmapItem_Parse(item, &back, &error)) << error;
  ASSERT_EQ(back.size(), 3u);
  EXPECT_EQ(back[0].slot, 0u);  // slot order
  EXPECT_EQ(back[1].data, Bytes(300, 0x33));
  EXPECT_EQ(back[2].slot, 40u);
  const Bytes mask = proglink::BitmapItem_Mask(back);
  // Slot n is bit n % 8 of byte n / 8, so slot 40 lands in bit 0 of byte 5.
  EXPECT_EQ(mask[0], 0x09);  // slots 0 and 3
  EXPECT_EQ(mask[5], 0x01);  // slot 40: bit 8 of the second word
}

TEST(BitmapItem, FilesThatDisagreeWithTheirDirectoryAreRefused) {
  const Bytes good = BitmapItem_Build({{2, Bytes(16, 7)}});
  struct Case {
    const char* what;
    Bytes bytes;
  } cases[] = {
      {"short directory", Bytes(good.begin(), good.begin() + 100)},
      {"missing slot bytes", Bytes(good.begin(), good.end() - 1)},
      {"extra bytes", [&] { Bytes b = good; b.push_back(0); return b; }()},
      {"wrong CRC", [&] { Bytes b = good; b.back() ^= 1; return b; }()},
      {"oversized slot", [&] { Bytes b = good; b[2 * 8 + 6] = 0x10; return b; }()},
      {"directory CRC", [&] { Bytes b = good; b[512] ^= 1; return b; }()},
      {"CRC of an empty slot", [&] {
         Bytes b = good;
         b[0] = 1;
         // The directory's CRC is made to match the changed entry again, so the parser has to
         // refuse the entry itself and not the checksum over the directory.
         const uint16_t crc = LadAsm_Crc16(b.data(), 512);
         b[512] = static_cast<uint8_t>(crc);
         b[513] = static_cast<uint8_t>(crc >> 8);
         return b;
       }()},
      {"no bitmap", BitmapItem_Build({})},
  };
  for (const Case& c : cases) {
    std::vector<BitmapSlot> slots;
    std::string error;
    EXPECT_FALSE(BitmapItem_Parse(c.bytes, &slots, &error)) << c.what;
    EXPECT_FALSE(error.empty()) << c.what;
  }
}

// `proglink download` sends each slot, then the directory with the slot mask; the
// controller's directory then lists exactly those slots.
TEST(BitmapItem, ProglinkDownloadsTheSlotsAndTheDirectory) {
  TempRoot root;
  const std::string dir = root.dir() + "/program";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  // 70000 is 0x11170, more than 16 bits hold, so the third length byte is exercised too.
  const Bytes slot5(70000, 0x55), slot1(33, 0x11);
  const Bytes item = BitmapItem_Build({{5, slot5}, {1, slot1}});
  std::string error;
  ASSERT_TRUE(LadAsm_WriteFile(dir + "/item-9.bin", item, &error)) << error;
  // Declared after the root, so it is destroyed before the folder it runs in.
  ControllerProc ctl(root);
  ASSERT_TRUE(ctl.Start());
  const ToolResult r = RunTool({PROGLINK_BINARY, "--port", ctl.Port(), "--timeout", "30000", "--quiet", "download", dir}, root.dir());
  ASSERT_EQ(r.code, 0) << r.err;
  proglink::Link link;
  ASSERT_TRUE(ctl.Connect(link));
  Bytes map;
  // The directory comes back as its 512 bytes of entries alone, without the 8 that follow them in
  // the item file.
  ASSERT_EQ(link.Upload(9, {0xFF, 0xFF, 0xFF, 0xFF}, &map), proglink::Status::Ok);
  ASSERT_EQ(map.size(), 512u);
  auto len = [&](int k) { return map[8 * k + 4] | (map[8 * k + 5] << 8) | (map[8 * k + 6] << 16); };
  EXPECT_EQ(len(5), 70000);
  EXPECT_EQ(len(1), 33);
  EXPECT_EQ(len(0), 8);  // slots outside the mask are emptied
  Bytes back;
  // The last four bytes are the length to read, low byte first: 0x70, 0x11, 1, 0 is 70000.
  ASSERT_EQ(link.Upload(9, {0, 0, 0x14, 0, 0x70, 0x11, 1, 0}, &back), proglink::Status::Ok);  // slot 5
  EXPECT_EQ(back, slot5);
  // A file that is not a bitmap item is refused before anything is sent.
  ASSERT_TRUE(LadAsm_WriteFile(dir + "/item-9.bin", Bytes(600, 1), &error));
  // The 600 bytes are long enough for a directory, so the refusal has to come from their content.
  const ToolResult bad = RunTool({PROGLINK_BINARY, "--port", ctl.Port(), "--timeout", "30000", "--quiet", "download", dir}, root.dir());
  EXPECT_EQ(bad.code, 8);
  EXPECT_NE(bad.err.find("not a bitmap item"), std::string::npos) << bad.err;
}
