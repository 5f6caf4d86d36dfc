// Runtime file layer: names, lines, copies and the register-file mark.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "iec/runtime/t5file.h"
#include "support/temp_root.h"

namespace {

TEST(RuntimeFiles, NamesStayInsideTheControllerVolumes) {
  TempRoot root;
  const std::pair<const char*, std::string> cases[] = {
      {"t5info.txt", root.dir() + "/mnt/cfg/t5info.txt"},
      {"/mnt/cfg/t5.ret", root.dir() + "/mnt/cfg/t5.ret"},
      {"/mnt/sd/log.csv", root.dir() + "/mnt/sd/log.csv"},
      {"/etc/passwd", ""},
      {"/mnt/../etc/passwd", ""},
      {"../x", ""},
      {"a/../../x", ""},
      {"", ""},
  };
  for (auto [name, want] : cases) EXPECT_EQ(T5File_HostPath(name), want) << name;
  EXPECT_EQ(T5File_Open("/etc/hostname", false), 0u);
}

TEST(RuntimeFiles, TransferNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"a\\b\\..\\c.txt", "c.txt"}, {"./t5.reg", "t5.reg"}, {"/mnt/cfg/x", "/mnt/cfg/x"}, {"../../etc/passwd", "passwd"}};
  for (auto [name, want] : cases) EXPECT_EQ(_GetFullPath(name), want) << name;
}

TEST(RuntimeFiles, LinesKeepCarriageReturnsAndTheLastLine) {
  TempRoot root;
  std::filesystem::create_directories(root.path("/mnt/cfg"));
  const char text[] = "[Net]\r\nPort=502\nlast";
  std::ofstream(root.path("/mnt/cfg/p.ini"), std::ios::binary).write(text, sizeof text - 1);
  std::ofstream(root.path("/mnt/cfg/z.ini"), std::ios::binary).write("ab\0c\n", 5);
  const u32 h = T5File_Open("p.ini", false);
  ASSERT_NE(h, 0u);
  char line[64];
  EXPECT_EQ(T5File_ReadLine(h, line, sizeof line), 6u);
  EXPECT_STREQ(line, "[Net]\r");
  T5File_ReadLine(h, line, sizeof line);
  EXPECT_STREQ(line, "Port=502");
  EXPECT_EQ(T5File_ReadLine(h, line, sizeof line), 4u);
  EXPECT_STREQ(line, "last");
  EXPECT_EQ(T5File_Eof(h), 1u);
  T5File_Close(h);
  const u32 z = T5File_Open("z.ini", false);
  EXPECT_EQ(T5File_ReadLine(z, line, 3), 2u);  // zero bytes are skipped, size - 1 kept
  EXPECT_STREQ(line, "ab");
  T5File_Close(z);
  EXPECT_EQ(T5File_Eof(0), 1u);
}

TEST(RuntimeFiles, CopyOfAnEmptyFileAndTheRegisterMark) {
  TempRoot root;
  std::filesystem::create_directories(root.path("/mnt/cfg"));
  std::ofstream(root.path("/mnt/cfg/empty"));
  EXPECT_EQ(T5File_Copy("empty", "copy"), 1u);
  EXPECT_TRUE(std::filesystem::exists(root.path("/mnt/cfg/copy")));
  EXPECT_EQ(T5File_Copy("missing", "copy2"), 0u);
  bNewRegParams = 0;
  u32 h = T5FT_OpenWrite(0, "other.reg");
  T5FT_Close(h);
  EXPECT_EQ(bNewRegParams, 0);
  h = T5FT_OpenWrite(0, "./t5.reg");
  ASSERT_NE(h, 0u);
  T5FT_Close(h);
  EXPECT_EQ(bNewRegParams, 1);
  bNewRegParams = 0;
}

TEST(RuntimeFiles, ResourceChecksumIsNotZlibs) {
  const u8 data[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(T5Rc_Crc32(data, sizeof data), 0x4844DAEDu);
  EXPECT_NE(T5Rc_Crc32(data, sizeof data), 0xCBF43926u);  // zlib's check value
  EXPECT_EQ(T5Rc_Crc32(data, 0), 0xFFFFFFFFu);
}

}  // namespace
