// Factory MAC addresses from the card's address file: parsing, the range's end,
// an address already held, the carry, and the file replaced whole.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "core/macid.h"
#include "support/temp_root.h"

namespace {

class MacId : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(root.path("/mnt/USB"));
    std::filesystem::create_directories(root.path("/mnt/cfg"));
    std::memset(record, 0, sizeof record);
  }
  void Card(const std::string& text) { std::ofstream(root.path("/mnt/USB/MACIDS.TXT"), std::ios::trunc) << text; }
  std::string Mac(int slot) const { return std::string(reinterpret_cast<const char*>(record + 8 + 6 * slot), 6); }
  TempRoot root;
  u8 record[124];
};

const std::string kNone(6, '\0');

TEST_F(MacId, RefusedFilesTable) {
  struct Case {
    const char* what;
    std::optional<std::string> text;  // none: no file
    int code;
  } const cases[] = {
      {"no file", std::nullopt, MACID_MISSING},
      {"empty", "", MACID_INVALID},
      {"one address", "00:0C:B1:00:00:10\n", MACID_INVALID},
      {"a digit missing", "00:0C:B1:00:0:10\n00:0C:B1:00:00:20\n", MACID_INVALID},
      {"not hexadecimal", "00:0C:B1:00:0G:10\n00:0C:B1:00:00:20\n", MACID_INVALID},
      {"another maker", "00:0C:B2:00:00:10\n00:0C:B1:00:00:20\n", MACID_INVALID},
      {"last of another maker", "00:0C:B1:00:00:10\n01:0C:B1:00:00:20\n", MACID_INVALID},
      {"second address past 128 bytes", "00:0C:B1:00:00:10" + std::string(120, ' ') + "00:0C:B1:00:00:20",
       MACID_INVALID},
      {"used up", "00:0C:B1:00:00:21\n00:0C:B1:00:00:20\n", MACID_EMPTY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(root.path("/mnt/USB/MACIDS.TXT"));
    if (c.text) Card(*c.text);
    const std::string before = root.read("/mnt/USB/MACIDS.TXT");
    EXPECT_EQ(SaveMACID(record, 0), c.code);
    EXPECT_EQ(Mac(0), kNone);
    EXPECT_EQ(root.read("/mnt/USB/MACIDS.TXT"), before) << "the card file is left as it was";
    EXPECT_FALSE(std::filesystem::exists(root.path("/mnt/cfg/TINYIMGE.BIN")));
  }
}

// The next address goes into the slot and the identity file; the file moves on
// by one, carrying into the bytes above, in upper case, with its own separators.
TEST_F(MacId, AssignsTheNextAddressAndCarries) {
  Card("  00-0c-b1-00-0a-ff\r\n00:0C:B1:01:00:00 spare\r\n");
  ASSERT_EQ(SaveMACID(record, 0), MACID_OK);
  EXPECT_EQ(Mac(0), std::string("\x00\x0C\xB1\x00\x0A\xFF", 6));
  EXPECT_EQ(root.read("/mnt/USB/MACIDS.TXT"), "  00-0C-B1-00-0B-00\r\n00:0C:B1:01:00:00 spare\r\n");
  EXPECT_EQ(root.read("/mnt/cfg/TINYIMGE.BIN"), std::string(reinterpret_cast<const char*>(record), 124));
  ASSERT_EQ(SaveMACID(record, 1), MACID_OK);
  EXPECT_EQ(Mac(1), std::string("\x00\x0C\xB1\x00\x0B\x00", 6));
  EXPECT_FALSE(std::filesystem::exists(root.path("/mnt/USB/MACIDS.TXT.tmp")));
}

// A slot that holds one of the maker's addresses keeps it and takes none.
TEST_F(MacId, AnAddressAlreadyHeldIsKept) {
  Card("00:0C:B1:00:00:10\n00:0C:B1:00:00:20\n");
  const u8 own[6] = {0x00, 0x0C, 0xB1, 0x00, 0x00, 0x01};
  std::memcpy(record + 8, own, 6);
  EXPECT_EQ(SaveMACID(record, 0), MACID_EMPTY);
  EXPECT_EQ(Mac(0), std::string(reinterpret_cast<const char*>(own), 6));
  EXPECT_EQ(root.read("/mnt/USB/MACIDS.TXT"), "00:0C:B1:00:00:10\n00:0C:B1:00:00:20\n");
  EXPECT_EQ(SaveMACID(record, 2), MACID_NOT_UPDATED) << "there are two slots";
}

// The range's very last address is handed out once; after it the file reads as
// used up instead of starting again at the range's bottom.
TEST_F(MacId, TheRangesLastAddressEndsIt) {
  Card("00:0C:B1:FF:FF:FF\n00:0C:B1:FF:FF:FF\n");
  ASSERT_EQ(SaveMACID(record, 0), MACID_OK);
  EXPECT_EQ(Mac(0), std::string("\x00\x0C\xB1\xFF\xFF\xFF", 6));
  EXPECT_EQ(root.read("/mnt/USB/MACIDS.TXT"), "00:0C:B1:FF:FF:FF\n00:0C:B1:FF:FF:FE\n");
  u8 other[124] = {};
  EXPECT_EQ(SaveMACID(other, 0), MACID_EMPTY);
}

// The identity file cannot be written: the address is used up all the same (a
// second controller never gets it), and the result says so.
TEST_F(MacId, IdentityFileNotWritten) {
  Card("00:0C:B1:00:00:10\n00:0C:B1:00:00:20\n");
  std::filesystem::remove_all(root.path("/mnt/cfg"));
  EXPECT_EQ(SaveMACID(record, 0), MACID_NOT_UPDATED);
  EXPECT_EQ(root.read("/mnt/USB/MACIDS.TXT"), "00:0C:B1:00:00:11\n00:0C:B1:00:00:20\n");
}

}  // namespace
