// Item 0 kept in step with an application the IEC link loaded: its code replaced, its
// binding slots moved behind the new code (or none), what follows them kept, its
// length and CRC mirrored and the ladder file written; what item 0 cannot hold changes
// nothing.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/crc16.h"
#include "core/nvram.h"
#include "iec/runtime/olp_iec.h"
#include "core/plc_regs.h"
#include "iec_fixture.h"
#include "support/temp_root.h"

namespace item0_store_test {

const char kApp[] = "app A\ncycle 0\nvar Count DINT\ntask Main P\nprogram P\nend\n";

// Item 0 as t5img builds it, slot 7 bound, then TAIL.
void PutItem(const std::vector<u8>& code, const std::string& tail) {
  T5ImgResult r;
  r.image = code;
  r.slots.assign(6464, 0);
  r.slots[7] = 0x08000001;
  std::vector<u8> item = T5Img_Item0(r);
  item.insert(item.end(), tail.begin(), tail.end());
  std::memcpy(ladder_bl + BLK_HDR, item.data(), item.size());
  Blk_SetHeader(ladder_bl, crc16(ladder_bl + BLK_HDR, static_cast<u32>(item.size())), static_cast<u32>(item.size()));
}

u32 Slot(const u8* slots, u32 n) {
  u32 v;
  std::memcpy(&v, slots + 4 * n, 4);
  return v;
}

struct Cleared {
  ~Cleared() {
    std::memset(ladder_bl, 0, LADDER_BL_SIZE);
    SR_Put(23, 0);
    SR_Put32(11, 0);
  }
};

TEST(Item0Store, TheLoadedCodeReplacesItem0sWithItsSlotsOrNoneAndIsSaved) {
  TempRoot root;
  std::filesystem::create_directories(root.path("/mnt/cfg"));
  Cleared cleared;
  const std::vector<u8> before = Assemble(kApp);
  const std::vector<u8> after = Assemble(std::string(kApp) + "var Added DINT = 7\nvar More LREAL\n");
  ASSERT_NE(before.size(), after.size());
  const struct {
    const char* what;
    bool keepSlots;
  } kCases[] = {{"a change keeps the bindings", true}, {"a download has none", false}};
  for (const auto& c : kCases) {
    PutItem(before, "TAIL");
    const u8* oldSlots = ladder_bl + BLK_HDR + 16 + before.size();
    ASSERT_EQ(Slot(oldSlots, 7), 0x08000001u);
    const u8* slots = IecStoreLoaded(after.data(), static_cast<u32>(after.size()), c.keepSlots ? oldSlots : nullptr);
    ASSERT_NE(slots, nullptr) << c.what;
    const u32 len = Blk_Len(ladder_bl);
    EXPECT_EQ(len, 16 + after.size() + 6464 * 4 + 4) << c.what;
    EXPECT_TRUE(Blk_Valid(ladder_bl, LADDER_BL_SIZE, 1, LADDER_BL_CAPACITY)) << c.what;
    EXPECT_EQ(SR_Get(23), Blk_Crc(ladder_bl)) << c.what;
    EXPECT_EQ(SR_Get32(11), len) << c.what;
    EXPECT_EQ(0, std::memcmp(ladder_bl + BLK_HDR + 16, after.data(), after.size())) << c.what;
    EXPECT_EQ(LE_Get32(ladder_bl + BLK_HDR + 8), after.size()) << c.what;
    EXPECT_EQ(slots, ladder_bl + BLK_HDR + 16 + after.size()) << c.what;
    EXPECT_EQ(Slot(slots, 7), c.keepSlots ? 0x08000001u : 0u) << c.what;
    EXPECT_EQ(0, std::memcmp(ladder_bl + BLK_HDR + len - 4, "TAIL", 4)) << c.what;
    // The ladder file holds the block as it now is.
    const std::string file = root.read("/mnt/cfg/ladder.pgm");
    ASSERT_GE(file.size(), BLK_HDR + len) << c.what;
    EXPECT_EQ(0, std::memcmp(file.data(), ladder_bl, BLK_HDR + len)) << c.what;
  }
}

TEST(Item0Store, WhatItem0CannotHoldOrALadderProgramChangesNothing) {
  TempRoot root;
  std::filesystem::create_directories(root.path("/mnt/cfg"));
  Cleared cleared;
  const std::vector<u8> code = Assemble(kApp);
  PutItem(code, "");
  const std::vector<u8> block(ladder_bl, ladder_bl + BLK_HDR + Blk_Len(ladder_bl));
  const std::vector<u8> huge(LADDER_BL_CAPACITY, 0);
  EXPECT_FALSE(IecItemHolds(static_cast<u32>(huge.size())));
  EXPECT_EQ(IecStoreLoaded(huge.data(), static_cast<u32>(huge.size()), nullptr), nullptr);
  EXPECT_EQ(std::vector<u8>(ladder_bl, ladder_bl + block.size()), block);
  EXPECT_TRUE(IecItemHolds(static_cast<u32>(code.size())));

  // A ladder program in item 0: there is no IEC application to keep in step.
  const u8 ladder[] = {1, 2, 3, 4, 5, 6, 7, 8};
  std::memcpy(ladder_bl + BLK_HDR, ladder, sizeof ladder);
  Blk_SetHeader(ladder_bl, crc16(ladder, sizeof ladder), sizeof ladder);
  EXPECT_TRUE(IecItemHolds(static_cast<u32>(huge.size())));
  EXPECT_EQ(IecStoreLoaded(code.data(), static_cast<u32>(code.size()), nullptr), nullptr);
  EXPECT_EQ(0, std::memcmp(ladder_bl + BLK_HDR, ladder, sizeof ladder));
  EXPECT_EQ(Blk_Len(ladder_bl), sizeof ladder);
}

}  // namespace item0_store_test
