// Runtime file layer: names, lines, copies and the register-file mark.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/main.h"
#include "core/savewatch.h"
#include "iec/runtime/t5file.h"
#include "platform/monoclock.h"
#include "platform/system.h"
#include "sim/sim.h"
#include "support/temp_root.h"
#include "support/wait_until.h"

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

// On a card (/mnt/USB0, /mnt/USB1) the runtime makes no name the card's FAT volume does
// not take: its file functions and the IEC link's file services answer that refusal (15)
// and nothing is made, under that name or another; a name the volume takes goes.
TEST(RuntimeFiles, NoNameTheCardsVolumeDoesNotTakeIsMade) {
  TempRoot root;
  for (const char* card : {"/mnt/USB0/OUT", "/mnt/USB1/OUT"}) std::filesystem::create_directories(root.path(card));
  std::ofstream(root.path("/mnt/USB0/SRC.CSV")) << "rows";
  for (const char* card : {"/mnt/USB0/OUT/", "/mnt/USB1/OUT/"}) {
    for (const std::string& name : {std::string("P*MP.CSV"), std::string("A?B.CSV"), std::string("A:B.CSV"),
                                    std::string("A<B>.CSV"), std::string("A|B.CSV"), std::string("A\"B.CSV"),
                                    std::string("A\x01B.CSV"), std::string("AB."), std::string("AB "),
                                    std::string(252, 'L') + ".CSV"}) {
      const std::string path = card + name;
      SCOPED_TRACE(path.substr(0, 40));
      EXPECT_EQ(T5File_WhyNoWrite(path.c_str()), T5FILE_BAD_NAME);
      EXPECT_EQ(T5File_Open(path.c_str(), true), 0u);
      EXPECT_EQ(T5File_OpenAppend(path.c_str()), 0u);
      EXPECT_EQ(T5File_Copy("/mnt/USB0/SRC.CSV", path.c_str()), 0u);
      EXPECT_EQ(T5File_Rename("/mnt/USB0/SRC.CSV", path.c_str()), 0u);
      EXPECT_TRUE(std::filesystem::is_empty(root.path(std::string(card).c_str())));
    }
    const std::string taken = card + std::string(251, 'L') + ".CSV";
    EXPECT_EQ(T5File_WhyNoWrite(taken.c_str()), T5FILE_MAY);
    EXPECT_EQ(T5File_Copy("/mnt/USB0/SRC.CSV", taken.c_str()), 1u);
    EXPECT_TRUE(std::filesystem::exists(root.path(taken.c_str())));
  }
}

TEST(RuntimeFiles, TransferNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"a\\b\\..\\c.txt", "c.txt"}, {"./t5.reg", "t5.reg"}, {"/mnt/cfg/x", "/mnt/cfg/x"}, {"../../etc/passwd", "passwd"}};
  for (auto [name, want] : cases) EXPECT_EQ(_GetFullPath(name), want) << name;
}

// Two dots inside a name are part of it, not a step up: a file sent to a card under
// such a name goes onto the card, not into /mnt/cfg under its last name.
TEST(RuntimeFiles, TwoDotsInsideANameKeepItsPlace) {
  TempRoot root;
  std::filesystem::create_directories(root.path("/mnt/USB0"));
  std::filesystem::create_directories(root.path("/mnt/cfg"));
  for (const char* name : {"/mnt/USB0/X..Y.CSV", "/mnt/USB0/..OLD", "/mnt/cfg/A..B"})
    EXPECT_EQ(_GetFullPath(name), name);
  const u32 h = T5FT_OpenWrite(0, "/mnt/USB0/X..Y.CSV");
  ASSERT_NE(h, 0u);
  EXPECT_EQ(T5FT_Write(h, 4, "rows"), 1u);
  T5FT_Close(h);
  EXPECT_EQ(root.read("/mnt/USB0/X..Y.CSV"), "rows");
  EXPECT_FALSE(std::filesystem::exists(root.path("/mnt/cfg/X..Y.CSV")));
}

// A card's FAT volume finds a name in any case: the runtime's file functions and the IEC
// link's file services write the file the card holds, never a second one beside it that
// differs only in case, and a kept file reached through a link on the card is refused
// in whatever case its link is named.
TEST(RuntimeFiles, ACardsNamesAreFoundInAnyCaseAsItsVolumeFindsThem) {
  TempRoot root;
  std::filesystem::create_directories(root.path("/mnt/USB0/RECIPES"));
  std::filesystem::create_directories(root.path("/mnt/cfg"));
  std::ofstream(root.path("/mnt/USB0/RECIPES/PUMPS.CSV")) << "old";
  std::ofstream(root.path("/mnt/USB0/SRC.CSV")) << "src";
  std::ofstream(root.path("/mnt/cfg/config.pgm")) << "program";
  std::filesystem::create_symlink(root.path("/mnt/cfg/config.pgm"), root.path("/mnt/USB0/PGM"));
  auto only = [&](const char* folder) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(root.path(folder))) names.push_back(e.path().filename());
    return names;
  };
  u32 h = T5FT_OpenWrite(0, "/mnt/USB0/recipes/pumps.csv");
  ASSERT_NE(h, 0u);
  EXPECT_EQ(T5FT_Write(h, 3, "new"), 1u);
  T5FT_Close(h);
  EXPECT_EQ(only("/mnt/USB0/RECIPES"), std::vector<std::string>{"PUMPS.CSV"});
  EXPECT_EQ(root.read("/mnt/USB0/RECIPES/PUMPS.CSV"), "new");
  EXPECT_EQ(T5File_Exist("/mnt/USB0/Recipes/Pumps.Csv"), 1u);
  EXPECT_EQ(T5File_Copy("/mnt/USB0/src.csv", "/mnt/USB0/RECIPES/Pumps.csv"), 1u);
  EXPECT_EQ(only("/mnt/USB0/RECIPES"), std::vector<std::string>{"PUMPS.CSV"});
  EXPECT_EQ(root.read("/mnt/USB0/RECIPES/PUMPS.CSV"), "src");
  for (const char* link : {"/mnt/USB0/PGM", "/mnt/USB0/pgm"}) {
    SCOPED_TRACE(link);
    EXPECT_NE(T5File_WhyNoWrite(link), T5FILE_MAY);
    EXPECT_EQ(T5File_Open(link, true), 0u);
  }
  EXPECT_EQ(root.read("/mnt/cfg/config.pgm"), "program");
}

// The application's file functions and the link's file services run on the main pass and
// wait on a volume's storage (here the host's disk, held by slow_devices.c) as a save
// does: they are watched alike, so the watchdog is fed through the wait up to the save
// bound, and a wait past it is reported as storage that is stuck.
TEST(RuntimeFiles, AFileCallTheDiskHoldsIsWatchedAsASaveIs) {
  TempRoot root;
  std::filesystem::create_directories(root.path("/mnt/cfg"));
  std::ofstream(root.path("/mnt/cfg/A.CSV")) << "rows";
  const std::string control = root.path("/held-ms");
  std::ofstream(control) << "600000";
  ::setenv("SLOW_DEVICE_FILE", control.c_str(), 1);
  ::setenv("SLOW_DEVICE_PATHS", root.path("/mnt").c_str(), 1);
  SaveWatch_SetBound(1);
  static std::atomic<int> reported;
  reported = 0;
  std::thread disk([&] {
    WaitUntil([] {
      SaveWatch_Check(Mono_Ns(), [](int) { ++reported; });
      return reported > 0;
    }, std::chrono::seconds(30));
    std::ofstream(control) << "0";  // the disk lets the call go
  });
  EXPECT_EQ(T5File_Rename("A.CSV", "B.CSV"), 1u);
  disk.join();
  ::unsetenv("SLOW_DEVICE_FILE");
  ::unsetenv("SLOW_DEVICE_PATHS");
  SaveWatch_SetBound(0);
  EXPECT_EQ(reported, 1) << "the held call was not watched";
  EXPECT_EQ(root.read("/mnt/cfg/B.CSV"), "rows");
}

// A program looping without end on its file functions is hung like any other: the calls'
// ends are no sign of the pass, and the watchdog runs out.
TEST(RuntimeFiles, AProgramLoopingOnItsFileCallsLeavesTheWatchdogToRunOut) {
  TempRoot root;
  std::filesystem::create_directories(root.path("/mnt/cfg"));
  std::filesystem::create_directories(root.path("/dev"));
  std::ofstream(root.path("/dev/watchdog"));
  std::ofstream(root.path("/mnt/cfg/A.CSV")) << "rows";
  WatchDogDisable = 0;
  StartWatchdog();
  ASSERT_GE(wdog, 0);
  set_watchdog_time(60);  // a minute: a loaded machine cannot run it out meanwhile
  SimWdt_Age(50);
  ASSERT_TRUE(Watchdog_AboutToExpire());
  for (int i = 0; i < 100; ++i) {
    const u32 h = T5File_Open("A.CSV", false);
    char c = 0;
    T5File_Read(h, &c, 1);
    T5File_Close(h);
    T5File_Rename("A.CSV", "B.CSV");
    T5File_Rename("B.CSV", "A.CSV");
  }
  const bool ranOut = Watchdog_AboutToExpire();
  StopWatchdog();
  EXPECT_TRUE(ranOut);
  EXPECT_EQ(root.read("/mnt/cfg/A.CSV"), "rows");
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

namespace {

TEST(RuntimeFiles, ParameterLookup) {
  TempRoot root;
  std::filesystem::create_directories(root.path("/mnt/cfg"));
  std::ofstream(root.path("/mnt/cfg/t5.ini"), std::ios::binary)
      << "[Serial]\nPort=1\n[Net]\r\nHost=a\nPort=502\r\nPortX=9\n[Other]\nLate=1\n";
  struct Case {
    const char *section, *key;
    u16 size;
    u32 found;
    const char* out;
  };
  const Case cases[] = {
      {"NET", "port", 16, 1, "502"},  {"Serial", "Port", 16, 1, "1"}, {"Net", "Late", 16, 0, "Late"},
      {"Net", "Missing", 4, 0, "Mis"}, {"None", "Port", 16, 0, "Port"}, {"Net", "Host", 2, 1, "a"},
  };
  for (const Case& c : cases) {
    char out[16] = "untouched";
    EXPECT_EQ(T5Param_Get(0, "t5.ini", c.section, c.key, out, c.size), c.found) << c.section << "/" << c.key;
    EXPECT_STREQ(out, c.out) << c.section << "/" << c.key;
  }
  char out[4] = "xyz";
  EXPECT_EQ(T5Param_Get(0, "missing.ini", "Net", "Port", out, 0), 0u);
  EXPECT_STREQ(out, "xyz");
}

}  // namespace

#include "iec/runtime/t5mm.h"

namespace {

TEST(MemoryManager, LinksAreCountedAndDownloadsWaitForAnEmptyRecord) {
  TempRoot root;
  std::filesystem::create_directories(root.path("/mnt/cfg"));
  T5MM_Open();
  T5MemBlock& db = T5MM_Block(T5MM_DB);
  ASSERT_EQ(T5Memory_Alloc(db, 100), 0u);
  EXPECT_EQ(T5Memory_Alloc(db, 100), 1u);
  ASSERT_NE(T5Memory_Link(db), nullptr);
  ASSERT_NE(T5Memory_Link(db), nullptr);
  EXPECT_EQ(T5Memory_Unlink(db), 0u);
  EXPECT_EQ(T5Memory_Free(db), 1u);  // still linked once
  EXPECT_EQ(T5Memory_Unlink(db), 0u);
  EXPECT_EQ(T5Memory_Free(db), 0u);
  EXPECT_EQ(T5Memory_Unlink(db), 1u);
  // A save goes aside and replaces the file only when complete.
  ASSERT_EQ(T5Memory_Alloc(db, 10), 0u);
  EXPECT_EQ(T5Memory_Save(db), 0u);
  EXPECT_EQ(std::filesystem::file_size(root.path("/mnt/cfg/t5.hot")), 10u);
  EXPECT_FALSE(std::filesystem::exists(root.path("/mnt/cfg/t5.hot.tmp")));
  // Chunks of a code image while a code image is loaded are refused.
  std::ofstream(root.path("/mnt/cfg/t5.cod")) << "old";
  T5MemBlock& code = T5MM_Block(T5MM_CODE);
  ASSERT_EQ(T5Memory_Load(code), 0u);
  const u8 chunk[] = {1, 2, 3};
  const T5CSLoadInfo load{1, 3, "t5", chunk};
  EXPECT_EQ(T5MM_WriteCodeRequest(T5CSRQ_LOAD, load), 1u);
  EXPECT_EQ(T5MM_WriteCodeRequest(T5CSRQ_LOADCHUNK, load), 1u);
  EXPECT_EQ(T5MM_WriteCodeRequest(T5CSRQ_ENDLOAD, load), 1u);
  EXPECT_EQ(root.read("/mnt/cfg/t5.cod"), "old");
  EXPECT_EQ(T5MM_WriteCodeRequest(9, load), 1u);
  T5MM_Close();
  // An empty or missing file does not load.
  std::ofstream(root.path("/mnt/cfg/t5.cod"), std::ios::trunc);
  EXPECT_EQ(T5Memory_Load(code), 1u);
  EXPECT_EQ(code.flags, 0);
}

// A hot-start image of a database above 16 MiB (the runtime builds databases up to
// 256 MiB) is saved and loaded again whole, not passed over at the next start.
TEST(MemoryManager, AHotStartImageLargerThan16MiBIsLoadedAgain) {
  TempRoot root;
  std::filesystem::create_directories(root.path("/mnt/cfg"));
  T5MM_Open();
  T5MemBlock& db = T5MM_Block(T5MM_DB);
  const u32 size = (16u << 20) + 4096;
  ASSERT_EQ(T5Memory_Alloc(db, size), 0u);
  db.buffer.back() = 0x5A;
  ASSERT_EQ(T5Memory_Save(db), 0u);
  ASSERT_EQ(T5Memory_Free(db), 0u);
  ASSERT_EQ(T5Memory_Load(db), 0u);
  EXPECT_EQ(db.buffer.size(), size);
  EXPECT_EQ(db.buffer.back(), 0x5A);
  T5MM_Close();
}

}  // namespace
