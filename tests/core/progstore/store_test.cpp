// Program blocks, their check and defaults, and the stored program and register files.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/one_processor.h"
#include "support/soak.h"
#include "config_layout.h"
#include "core/crc16.h"
#include "core/hdisk.h"
#include "core/savewatch.h"
#include "core/nvram.h"
#include "core/plc.h"
#include "core/plc_regs.h"
#include "core/main.h"
#include "iec/runtime/t5host.h"
#include "iec/runtime/t5mm.h"
#include "platform/board.h"
#include "platform/boardclock.h"
#include "platform/monoclock.h"
#include "platform/persist.h"
#include "platform/system.h"
#include "sim/devfiles.h"
#include "sim/sim.h"
#include "support/temp_root.h"
#include "support/wait_until.h"

namespace {

TEST(Crc16, KnownValues) {
  EXPECT_EQ(crc16("123456789", 9), 0x4B37);
  EXPECT_EQ(crc16("", 0), 0xFFFF);
  EXPECT_EQ(crc16_next("6789", 4, crc16("12345", 5)), 0x4B37);
  EXPECT_EQ(crc16_next("x", 0, 0x1234), 0x1234);
  EXPECT_EQ(CrcTab[1], 0xC0C1);
}

void PutBlock(u8* block, const std::vector<u8>& payload) {
  if (!payload.empty()) std::memcpy(block + BLK_HDR, payload.data(), payload.size());
  Blk_SetHeader(block, crc16(payload.data(), static_cast<u32>(payload.size())), static_cast<u32>(payload.size()));
}

class Blocks : public ::testing::Test {
 protected:
  void SetUp() override {
    std::memset(plc_reg, 0, PLC_REG_SIZE);
    std::memcpy(plc_reg + OFS_WATCHBAT, "WATCHBAT", 8);
    nvram_init(1, 0, 0);  // cold: every block gets its default
    SR_Put(4, 0);
  }
  // A valid ladder payload whose feature word (9 bytes before the end) is `features`.
  void Ladder(u32 features, u8 last) {
    std::vector<u8> p(16, 0);
    p[0] = 0x09;
    LE_Put32(&p[p.size() - 9], features);
    p.back() = last;
    PutBlock(ladder_bl, p);
  }
  TempRoot root_;
};

TEST_F(Blocks, DefaultsPassTheirOwnCheck) {
  EXPECT_EQ(nvram_init(0, 0, 0), 0);
  EXPECT_EQ(SR_Get(4), 0);
  EXPECT_EQ(Blk_Len(ladder_bl), 2u);
  EXPECT_EQ(Blk_Len(io_config_bl), 12u);
  EXPECT_EQ(Blk_Len(net_config_bl), 34u);
}

TEST_F(Blocks, DamagedBlocksAreReplacedAndReported) {
  struct Case {
    const char* what;
    void (*damage)();
    u16 bit;
  } cases[] = {
      {"ladder CRC", [] { ladder_bl[BLK_HDR] ^= 1; }, 0x0004},
      {"network length beyond the block's payload room",
       [] { Blk_SetHeader(net_config_bl, crc16(net_config_bl + BLK_HDR, 4088), 4090); },
       0x0004},
      {"force table CRC", [] { SR_Put(25, SR_Get(25) ^ 1); }, 0x0004},
      {"bitmap longer than its slot", [] { LE_Put32(rom_map_tbl + 8 * 3 + 4, 0x40001); }, 0x4000},
      {"string table CRC", [] { string_table_bl[BLK_HDR] ^= 1; }, 0x4000},
  };
  for (const Case& c : cases) {
    SetUp();
    c.damage();
    EXPECT_NE(nvram_init(0, 0, 0), 0) << c.what;
    EXPECT_EQ(SR_Get(4) & c.bit, c.bit) << c.what;
    EXPECT_EQ(nvram_init(0, 0, 0) != 0, c.bit == 0x4000) << c.what;  // program defaults hold
  }
}

TEST_F(Blocks, FeatureWordSelectsTheOptionalBlocks) {
  sms_table_bl[BLK_HDR] ^= 1;  // damaged, checked only with feature bit 0x02
  struct Case {
    u32 features;
    u8 last;
    bool fails;
  } cases[] = {{0x02, 0, true}, {0x00, 0, false}, {0x02, 254, false}, {0x02, 255, false}};
  for (const Case& c : cases) {
    Ladder(c.features, c.last);
    SR_Put(4, 0);
    nvram_init(0, 0, 0);
    EXPECT_EQ((SR_Get(4) & 0x0004) != 0, c.fails) << c.features << "/" << int(c.last);
    sms_table_bl[BLK_HDR] ^= 1;
    if (c.fails) sms_table_bl[BLK_HDR] ^= 1;  // the default replaced it; damage it again
    Blk_SetHeader(sms_table_bl, static_cast<u16>(Blk_Crc(sms_table_bl) ^ 0x5555), Blk_Len(sms_table_bl));
  }
}

TEST_F(Blocks, SecondCanPortBlockMayBeEmpty) {
  PutBlock(can2port_tbl, {});
  EXPECT_EQ(nvram_init(0, 0, 0), 0);
  EXPECT_EQ(SR_Get(4) & 0x0004, 0);
}

TEST_F(Blocks, WritesNeverLeaveTheirBlock) {
  const u8 src[4] = {1, 2, 3, 4};
  EXPECT_FALSE(nv_write(net_config_bl + NET_CONFIG_BL_SIZE - 2, src, 4));
  EXPECT_TRUE(nv_write(net_config_bl + NET_CONFIG_BL_SIZE - 4, src, 3));
  EXPECT_EQ(net_config_bl[NET_CONFIG_BL_SIZE - 1], 0xFF);  // odd length padded
}

// --- Files ------------------------------------------------------------------

class Files : public Blocks {
 protected:
  void SetUp() override {
    Blocks::SetUp();
    ::mkdir(root_.path("/mnt").c_str(), 0755);
    ::mkdir(root_.path("/mnt/cfg").c_str(), 0755);
    Persist_Write(3, 0);
  }
  void WriteRaw(const char* target, const std::vector<u8>& bytes) {
    std::ofstream(root_.path(target), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  std::vector<u8> ReadRaw(const char* target) {
    const std::string s = root_.read(target);
    return std::vector<u8>(s.begin(), s.end());
  }
};

TEST_F(Files, ProgramSurvivesSaveAndLoad) {
  PutBlock(ladder_bl, {0x09, 0x00, 7, 7, 7});
  PutBlock(io_config_bl, std::vector<u8>(12, 3));
  // The bitmap area is stored as one run: slot 0 full, slot 1 with 100 bytes.
  std::memset(bmp_table, 0x11, BMP_SLOT_SIZE);
  std::memset(bmp_table + BMP_SLOT_SIZE, 0x5A, 100);
  for (u32 k = 0; k < 2; ++k) {
    const u32 len = k ? 100 : BMP_SLOT_SIZE;
    LE_Put32(rom_map_tbl + 8 * k, crc16(bmp_table + k * BMP_SLOT_SIZE, len));
    LE_Put32(rom_map_tbl + 8 * k + 4, len);
  }
  u32 total = 0;
  for (u32 k = 0; k < BMP_SLOTS; ++k) total += LE_Get32(rom_map_tbl + 8 * k + 4);
  LE_Put32(rom_map_tbl + 516, total);
  PutBlock(mqtt_tbl, {1, 2, 3});
  ASSERT_TRUE(Hdisk_WriteFile("/mnt/cfg/autoreg.dta", {}));
  ASSERT_EQ(SaveProgram(), 1);
  const std::vector<u8> ladder(ladder_bl, ladder_bl + 13), io(io_config_bl, io_config_bl + 20),
      slot(bmp_table + BMP_SLOT_SIZE, bmp_table + BMP_SLOT_SIZE + 100), mqtt(mqtt_tbl, mqtt_tbl + 11);
  std::memset(ladder_bl, 0, 64);
  std::memset(io_config_bl, 0, 64);
  std::memset(bmp_table, 0, 2 * BMP_SLOT_SIZE);
  std::memset(mqtt_tbl, 0, 64);
  ASSERT_EQ(LoadProgram(), 1);
  EXPECT_EQ(std::vector<u8>(ladder_bl, ladder_bl + 13), ladder);
  EXPECT_EQ(std::vector<u8>(io_config_bl, io_config_bl + 20), io);
  EXPECT_EQ(std::vector<u8>(bmp_table + BMP_SLOT_SIZE, bmp_table + BMP_SLOT_SIZE + 100), slot);
  EXPECT_EQ(std::vector<u8>(mqtt_tbl, mqtt_tbl + 11), mqtt);
  EXPECT_EQ(nvram_init(0, 0, 0), 0);
}

// "config.pgm" as the programming software writes it: the bitmap bytes follow the
// directory as one run of its total length, and a security block longer than 80
// bytes is passed over to its end.
TEST_F(Files, ConfigurationFileInTheStoredLayout) {
  auto block = [](const std::vector<u8>& payload) {
    std::vector<u8> b(8);
    LE_Put16(&b[0], crc16(payload.data(), static_cast<u32>(payload.size())));
    LE_Put32(&b[4], static_cast<u32>(payload.size()));
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
  };
  auto file = [&](u16 securityLength) {
    std::vector<u8> f;
    auto add = [&](const std::vector<u8>& part) { f.insert(f.end(), part.begin(), part.end()); };
    add(block(std::vector<u8>(12, 3)));
    add(block(std::vector<u8>(34, 0)));
    add({static_cast<u8>(securityLength), static_cast<u8>(securityLength >> 8), 0x34, 0x12});
    add(std::vector<u8>(securityLength, 0x5A));
    add(block(std::vector<u8>(8, 0)));
    std::vector<u8> dir(BMP_MAP_SIZE, 0);
    const std::vector<u8> bitmaps(300, 0x77), empty(8, 0);
    for (u32 k = 0; k < BMP_SLOTS; ++k) {
      LE_Put32(&dir[8 * k], k ? crc16(empty.data(), 8) : crc16(bitmaps.data(), 300));
      LE_Put32(&dir[8 * k + 4], k ? 8 : 300);
    }
    LE_Put16(&dir[512], crc16(dir.data(), 512));
    LE_Put32(&dir[516], 300);
    add(dir);
    add(bitmaps);
    for (u8 i = 0; i < 14; ++i) add(block({static_cast<u8>(i + 1), static_cast<u8>(i + 1)}));
    return f;
  };
  PutBlock(ladder_bl, {0x09, 0x00});
  ASSERT_EQ(SaveLadder(), 1);
  WriteRaw("/mnt/cfg/config.pgm", file(88));
  ASSERT_EQ(LoadProgram(), 1);
  EXPECT_EQ(std::vector<u8>(bmp_table, bmp_table + 300), std::vector<u8>(300, 0x77));
  EXPECT_EQ(std::vector<u8>(&plc_reg[OFS_SECURITY], &plc_reg[OFS_SECURITY] + 80), std::vector<u8>(80, 0x5A));
  EXPECT_EQ(Blk_Len(string_table_bl), 2u);
  EXPECT_EQ(string_table_bl[BLK_HDR], 1);
  EXPECT_EQ(mqtt_tbl[BLK_HDR], 13);
  EXPECT_EQ(retain_tbl[BLK_HDR], 14);
  // Written back in the same layout (with the 80 bytes kept).
  SR_Put32(21, 80);
  SR_Put(28, 0x1234);
  ASSERT_TRUE(Hdisk_WriteFile("/mnt/cfg/autoreg.dta", {}));
  ASSERT_EQ(SaveProgram(), 1);
  EXPECT_EQ(ReadRaw("/mnt/cfg/config.pgm"), file(80));
}

TEST_F(Files, BadLadderFileIsReportedAndCaughtByTheCheck) {
  PutBlock(ladder_bl, {0x09, 0x00, 1});
  ASSERT_EQ(SaveLadder(), 1);
  std::vector<u8> f = ReadRaw("/mnt/cfg/ladder.pgm");
  f[9] ^= 0xFF;
  WriteRaw("/mnt/cfg/ladder.pgm", f);
  EXPECT_EQ(LoadLadder(), 0);
  EXPECT_NE(Hdisk_Status() & ST_LADDER_BAD, 0u);
  nvram_init(0, 0, 0);
  EXPECT_NE(SR_Get(4) & 0x0004, 0);
}

// Nothing runs from a damaged ladder file, not even before the block check: the
// load leaves the empty program in the ladder block, whatever it read.
TEST_F(Files, DamagedLadderFileLeavesTheEmptyProgramFromItsLoadOn) {
  PutBlock(ladder_bl, {0x09, 0x00, 0x41, 0x42, 0x43, 0x44});
  ASSERT_EQ(SaveLadder(), 1);
  const std::vector<u8> good = ReadRaw("/mnt/cfg/ladder.pgm");
  struct Case {
    const char* what;
    std::vector<u8> file;
  } cases[] = {
      {"a flipped payload bit", good},
      {"cut inside the payload", std::vector<u8>(good.begin(), good.end() - 2)},
  };
  cases[0].file[10] ^= 0x01;
  for (const Case& c : cases) {
    WriteRaw("/mnt/cfg/ladder.pgm", c.file);
    EXPECT_EQ(LoadLadder(), 0) << c.what;
    EXPECT_EQ(Blk_Len(ladder_bl), 2u) << c.what;
    EXPECT_EQ(std::vector<u8>(ladder_bl + BLK_HDR, ladder_bl + BLK_HDR + 2), (std::vector<u8>{0x09, 0x00})) << c.what;
    EXPECT_TRUE(Blk_Valid(ladder_bl, LADDER_BL_SIZE, 1, 0x200000)) << c.what;
  }
}

// The record of damaged blocks over starts: what a load replaced is kept in
// damaged.lst (read back at the next start), a download of another item leaves
// it, one of the block's item ends it, and so does deleting the program it told of.
TEST_F(Files, DamagedBlocksAreRecordedUntilTheirItemComesOrTheProgramGoes) {
  PutBlock(ladder_bl, {0x09, 0x00, 0x41});
  PutBlock(io_config_bl, std::vector<u8>(12, 7));
  ASSERT_TRUE(Hdisk_WriteFile("/mnt/cfg/autoreg.dta", {}));
  ASSERT_EQ(SaveProgram(), 1);
  std::vector<u8> config = ReadRaw("/mnt/cfg/config.pgm");
  config[BLK_HDR + 3] ^= 0x01;  // a bit of the I/O configuration
  WriteRaw("/mnt/cfg/config.pgm", config);
  ::testing::internal::CaptureStderr();
  for (int start = 1; start <= 2; ++start) {
    for (int i = 0; i < 10 && !LoadProgram(); ++i) {
    }
    const u32 loaded = nv_load_defaulted;
    const int defaulted = nvram_init(0, 0, 0);
    Hdisk_DamageAtStart(loaded, nv_check_defaulted);
    if (defaulted) SaveProgram();
    EXPECT_EQ(Hdisk_Damaged(), StoredBit(ROW_IO_CONFIG)) << start;
    EXPECT_EQ(root_.read("/mnt/cfg/damaged.lst"), "I/O configuration\n") << start;
  }
  const std::string console = ::testing::internal::GetCapturedStderr();
  const std::string line = "the I/O configuration block was found damaged and is its default until item 5 is downloaded";
  EXPECT_NE(console.find(line), console.rfind(line)) << "told at both starts\n" << console;
  ASSERT_EQ(SaveDownload(u64{1} << 0), 1);
  EXPECT_EQ(Hdisk_Damaged(), StoredBit(ROW_IO_CONFIG));
  ASSERT_EQ(SaveDownload(u64{1} << 5), 1);
  EXPECT_EQ(Hdisk_Damaged(), 0u);
  EXPECT_NE(::access(root_.path("/mnt/cfg/damaged.lst").c_str(), F_OK), 0);
  // Damage again, then the program deleted (a firmware load that clears it).
  WriteRaw("/mnt/cfg/config.pgm", config);
  ::testing::internal::CaptureStderr();
  LoadProgram();
  Hdisk_DamageAtStart(nv_load_defaulted, 0);
  ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(Hdisk_Damaged(), StoredBit(ROW_IO_CONFIG));
  nvram_init(0, 0, 0);
  EXPECT_EQ(DeleteProgram(), 1);
  EXPECT_EQ(Hdisk_Damaged(), 0u);
  EXPECT_NE(::access(root_.path("/mnt/cfg/damaged.lst").c_str(), F_OK), 0);
}

TEST_F(Files, FirstStartCreatesEmptyRegisterFiles) {
  EXPECT_EQ(AutoLoadRegisters(), 1);
  EXPECT_TRUE(root_.read("/mnt/cfg/autoreg.dta").empty());
  EXPECT_EQ(::access(root_.path("/mnt/cfg/bbram.dta").c_str(), F_OK), 0);
  EXPECT_EQ(fwload_set_def, 1);
  fwload_set_def = 0;
}

TEST_F(Files, AutoSaveWithoutRegisterFileWritesNothing) {
  EXPECT_EQ(AutoSaveRegisters(), 0);
  EXPECT_NE(::access(root_.path("/mnt/cfg/autoreg.dta").c_str(), F_OK), 0);
}

TEST_F(Files, RegisterImageRoundTripAfterCleanPowerDown) {
  ASSERT_TRUE(Hdisk_WriteFile("/mnt/cfg/autoreg.dta", {}));
  LE_Put16(&plc_reg[4000], 0xBEEF);
  ASSERT_EQ(AutoSaveRegisters(), 1);
  CreateSavedFile();
  std::vector<u8> saved(plc_reg, plc_reg + PLC_REG_SIZE);
  std::memset(plc_reg, 0, PLC_REG_SIZE);
  EXPECT_EQ(AutoLoadRegisters(), 1);
  saved[SR_Ofs(199)] = plc_reg[SR_Ofs(199)];
  saved[SR_Ofs(199) + 1] = plc_reg[SR_Ofs(199) + 1];
  EXPECT_EQ(LE_Get16(&plc_reg[4000]), 0xBEEF);
  EXPECT_NE(::access(root_.path("/mnt/cfg/saved.dat").c_str(), F_OK), 0);  // consumed
}

// A register image that cannot be used costs the registers, never the program:
// the start-up sequence keeps both program files as they were.
TEST_F(Files, RegisterImagesThatFailTheirCheckAreNeverBelieved) {
  PutBlock(ladder_bl, {0x09, 0x00, 0x41, 0x42, 0x43});
  PutBlock(io_config_bl, std::vector<u8>(12, 7));
  ASSERT_TRUE(Hdisk_WriteFile("/mnt/cfg/autoreg.dta", {}));
  LE_Put16(&plc_reg[4000], 0xBEEF);
  ASSERT_EQ(SaveProgram(), 1);
  const std::vector<u8> good = ReadRaw("/mnt/cfg/autoreg.dta");
  const std::vector<u8> ladderFile = ReadRaw("/mnt/cfg/ladder.pgm"), configFile = ReadRaw("/mnt/cfg/config.pgm");
  std::mt19937 rng(7);
  auto random = [&](size_t n) {
    std::vector<u8> f(n);
    for (u8& b : f) b = static_cast<u8>(rng());
    return f;
  };
  struct Case {
    const char* what;
    bool clean;
    std::vector<u8> image;
    int result;
  } cases[] = {
      {"one flipped byte after a clean power-down", true, good, 1},
      {"one flipped byte after a crash", false, good, 1},
      {"one byte short", true, std::vector<u8>(good.begin(), good.end() - 1), 0},
      {"zero length", false, {}, 0},
      {"only the header", false, std::vector<u8>(good.begin(), good.begin() + 8), 0},
      {"random bytes of the full length", false, random(good.size()), 1},
      {"random bytes, shorter", true, random(5000), 0},
  };
  cases[0].image[4008] ^= 0x10;
  cases[1].image[4008] ^= 0x10;
  for (const Case& c : cases) {
    WriteRaw("/mnt/cfg/autoreg.dta", c.image);
    if (c.clean) CreateSavedFile();
    Persist_Write(3, 0);
    // The start: program files, register image, block check.
    std::memset(ladder_bl, 0, 64);
    std::memset(io_config_bl, 0, 64);
    std::memset(plc_reg, 0, PLC_REG_SIZE);
    ASSERT_EQ(LoadProgram(), 1) << c.what;
    ::testing::internal::CaptureStderr();
    int result = 0;
    for (int i = 0; i < 10 && !(result = AutoLoadRegisters()); ++i) {
    }
    const std::string console = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, c.result) << c.what;
    EXPECT_NE(Hdisk_Status() & ST_REGS_SHORT_READ, 0u) << c.what;
    EXPECT_EQ(console.find("autoreg.dta"), console.rfind("autoreg.dta")) << c.what << ": one line\n" << console;
    EXPECT_NE(console.find("autoreg.dta"), std::string::npos) << c.what;
    EXPECT_NE(LE_Get16(&plc_reg[4000]), 0xBEEF ^ 0x1000) << c.what;  // the damaged value never arrives
    if (nvram_init(0, 0, 0)) SaveProgram();
    EXPECT_EQ(SR_Get(4) & 0x0004, 0) << c.what;  // the program passed its check
    EXPECT_EQ(ladder_bl[BLK_HDR + 2], 0x41) << c.what;
    EXPECT_EQ(io_config_bl[BLK_HDR], 7) << c.what;
    EXPECT_EQ(ReadRaw("/mnt/cfg/ladder.pgm"), ladderFile) << c.what;
    EXPECT_EQ(ReadRaw("/mnt/cfg/config.pgm"), configFile) << c.what;
    EXPECT_EQ(SYS_BattTest(), 0) << c.what;  // the self-test reports the lost registers
    // A power cut now: the next start finds the fresh registers and the program.
    std::memset(ladder_bl, 0, 64);
    std::memset(plc_reg, 0, PLC_REG_SIZE);
    ASSERT_EQ(LoadProgram(), 1) << c.what;
    EXPECT_EQ(AutoLoadRegisters(), 1) << c.what;
    EXPECT_EQ(nvram_init(0, 0, 0), 0) << c.what;
    EXPECT_EQ(ladder_bl[BLK_HDR + 2], 0x41) << c.what;
  }
}

// One damaged stored file costs only what it held: the start-up reports it by
// name and loads everything else (program blocks, registers, register backup,
// battery-backed image).
TEST_F(Files, DamageCostsOnlyTheDamagedFile) {
  constexpr u32 kMark = 4000;  // a register byte offset (%R1937)
  PutBlock(ladder_bl, {0x09, 0x00, 0x41, 0x42, 0x43});
  PutBlock(io_config_bl, std::vector<u8>(12, 7));
  PutBlock(vex_pgm_bl, std::vector<u8>(40, 3));
  ASSERT_TRUE(Hdisk_WriteFile("/mnt/cfg/autoreg.dta", {}));
  ASSERT_TRUE(Hdisk_WriteFile("/mnt/cfg/bbram.dta", {}));
  LE_Put16(&plc_reg[kMark], 0xBEEF);
  std::memset(bbram, 0x5A, 300);
  ASSERT_EQ(SaveProgram(), 1);
  ASSERT_EQ(BkpRegisters(), 1);
  const std::vector<u8> ladderFile = ReadRaw("/mnt/cfg/ladder.pgm"), configFile = ReadRaw("/mnt/cfg/config.pgm"),
                        regsFile = ReadRaw("/mnt/cfg/autoreg.dta"), bbramFile = ReadRaw("/mnt/cfg/bbram.dta"),
                        backupFile = ReadRaw("/mnt/cfg/bkpreg.dta");
  // Offsets in "config.pgm": I/O block (8 + 12), network block (8 + 34), security
  // (4 + 80), then the screens block.
  constexpr size_t kScreens = 20 + 42 + 84;
  ::mkdir(root_.path("/sim").c_str(), 0755);  // the console copy
  struct Case {
    const char* what;
    const char* file;
    size_t at;
    u8 flip;
    bool registersKept, ioKept, ladderKept, screensKept, bbramKept;
  } cases[] = {
      {"a bit of the register image", "autoreg.dta", 8 + kMark + 100, 0x04, false, true, true, true, true},
      {"the I/O block's CRC in config.pgm's header", "config.pgm", 0, 0x01, true, false, true, true, true},
      {"the I/O block's length in config.pgm's header", "config.pgm", 4, 0x02, true, false, true, false, true},
      {"a bit of the screens", "config.pgm", kScreens + 8 + 5, 0x10, true, true, true, false, true},
      {"a bit of the ladder", "ladder.pgm", 8 + 3, 0x01, true, true, false, true, true},
      {"a bit of the battery-backed image", "bbram.dta", 8 + 200, 0x80, true, true, true, true, false},
  };
  for (const Case& c : cases) {
    WriteRaw("/mnt/cfg/ladder.pgm", ladderFile);
    WriteRaw("/mnt/cfg/config.pgm", configFile);
    WriteRaw("/mnt/cfg/autoreg.dta", regsFile);
    WriteRaw("/mnt/cfg/bbram.dta", bbramFile);
    WriteRaw("/mnt/cfg/bkpreg.dta", backupFile);
    std::vector<u8> damaged = ReadRaw((std::string("/mnt/cfg/") + c.file).c_str());
    ASSERT_LT(c.at, damaged.size()) << c.what;
    damaged[c.at] ^= c.flip;
    WriteRaw((std::string("/mnt/cfg/") + c.file).c_str(), damaged);
    CreateSavedFile();
    Persist_Write(3, 0);
    // The start-up's steps, from memory that held nothing.
    std::memset(ladder_bl, 0, 64);
    std::memset(io_config_bl, 0, 64);
    std::memset(vex_pgm_bl, 0, 64);
    std::memset(plc_reg, 0, PLC_REG_SIZE);
    std::memset(bbram, 0, BBRAM_SIZE);
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 10 && !LoadProgram(); ++i) {
    }
    for (int i = 0; i < 10 && !AutoLoadRegisters(); ++i) {
    }
    if (nvram_init(0, 0, 0)) SaveProgram();
    PlcInit(nv_registers_cold);
    const std::string console = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(console.find(c.file), std::string::npos) << c.what << ": reported by name\n" << console;
    EXPECT_NE(root_.read("/sim/console.log").find(c.file), std::string::npos) << c.what;
    EXPECT_EQ(LE_Get16(&plc_reg[kMark]) == 0xBEEF, c.registersKept) << c.what;
    EXPECT_EQ(io_config_bl[BLK_HDR] == 7, c.ioKept) << c.what;
    EXPECT_EQ(ladder_bl[BLK_HDR + 2] == 0x41, c.ladderKept) << c.what;
    EXPECT_EQ(Blk_Len(vex_pgm_bl) == 40 && vex_pgm_bl[BLK_HDR] == 3, c.screensKept) << c.what;
    EXPECT_EQ(bbram[100] == 0x5A, c.bbramKept) << c.what;
    if (c.ladderKept) {
      EXPECT_EQ(ReadRaw("/mnt/cfg/ladder.pgm"), ladderFile) << c.what << ": the intact ladder stays stored";
    }
    EXPECT_EQ(ReadRaw("/mnt/cfg/bkpreg.dta"), backupFile) << c.what << ": the register backup stays";
    EXPECT_EQ((SR_Get(4) & 0x0004) != 0, !c.ioKept || !c.ladderKept) << c.what;
    ::unlink(root_.path("/sim/console.log").c_str());
  }
}

// The flash parameters block is stored and loaded but never checked, so nothing
// keeps its header's CRC: a clean restart keeps it as it was and reports nothing,
// while a damaged block that is checked is still reported by name.
TEST_F(Files, TheUncheckedFlashParametersBlockIsKeptWithoutAReport) {
  PutBlock(ladder_bl, {0x09, 0x00, 0x41});
  PutBlock(string_table_bl, std::vector<u8>(30, 6));
  ASSERT_TRUE(Hdisk_WriteFile("/mnt/cfg/autoreg.dta", {}));
  struct Case {
    const char* what;
    u32 length;
    u8 fill;
  } cases[] = {
      {"never written (all zero)", 0, 0},
      {"settings behind a header whose CRC nobody keeps", 200, 0x3C},
  };
  for (const Case& c : cases) {
    std::memset(flash_parm_tbl, c.fill, 256);
    Blk_SetHeader(flash_parm_tbl, 0, c.length);
    ASSERT_EQ(SaveProgram(), 1) << c.what;
    std::memset(flash_parm_tbl, 0xEE, 256);
    std::memset(string_table_bl, 0, 64);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(LoadProgram(), 1) << c.what;
    const std::string console = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(console, "") << c.what;
    EXPECT_EQ(Blk_Len(flash_parm_tbl), c.length) << c.what;
    if (c.length) {
      EXPECT_EQ(flash_parm_tbl[BLK_HDR + 7], c.fill) << c.what << ": the settings are kept";
    }
    EXPECT_EQ(string_table_bl[BLK_HDR], 6) << c.what;
  }
  // The same file with a bit of the strings block turned.
  std::vector<u8> file = ReadRaw("/mnt/cfg/config.pgm");
  const std::vector<u8> strings(string_table_bl, string_table_bl + BLK_HDR + 30);
  const auto at = std::search(file.begin(), file.end(), strings.begin(), strings.end());
  ASSERT_NE(at, file.end());
  at[BLK_HDR + 4] ^= 1;
  WriteRaw("/mnt/cfg/config.pgm", file);
  ::testing::internal::CaptureStderr();
  LoadProgram();
  const std::string console = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(console.find("holds a damaged strings block"), std::string::npos) << console;
  EXPECT_EQ(console.find("flash parameters"), std::string::npos) << console;
}

// A program in which every block of "config.pgm" holds a payload of its own (no
// block its default), saved; the ladder names no optional block.
class StoredBlocks : public Files {
 protected:
  struct Named {
    const char* name;
    u8* block;  // null: the security block (kept in the registers)
    u32 size;
    u32 defaultLength;  // the length of the block's default (0: emptied)
  };
  static const std::vector<Named>& Table() {
    static const std::vector<Named> t = {
        {"I/O configuration", io_config_bl, IO_CONFIG_BL_SIZE, 12},
        {"network configuration", net_config_bl, NET_CONFIG_BL_SIZE, 34},
        {"security", nullptr, 0, 0},
        {"screens", vex_pgm_bl, VEX_PGM_BL_SIZE, 0},
        {"bitmaps", rom_map_tbl, BMP_MAP_SIZE, 0},
        {"strings", string_table_bl, STRING_TABLE_BL_SIZE, 0},
        {"text tables", text_table_bl, TEXT_TABLE_BL_SIZE, 0},
        {"fonts", font_table_bl, FONT_TABLE_BL_SIZE, 0},
        {"protocol drivers", promgr_table_bl, PROMGR_BL_SIZE, 8},
        {"SMS", sms_table_bl, SMS_BL_SIZE, 8},
        {"data log", datalog_table, DATALOG_BL_SIZE, 8},
        {"flash parameters", flash_parm_tbl, FLASH_PARM_BL_SIZE, 0},
        {"report", report_table, REPORT_BL_SIZE, 8},
        {"recipe", recipe_tbl, RECIPE_BL_SIZE, 8},
        {"second CAN port", can2port_tbl, CAN2PORT_BL_SIZE, 8},
        {"audio", audio_tbl, AUDIO_BL_SIZE, 8},
        {"login", login_tbl, LOGIN_BL_SIZE, 8},
        {"MQTT", mqtt_tbl, MQTT_BL_SIZE, 8},
        {"retain variables", retain_tbl, RETAIN_BL_SIZE, 8},
    };
    return t;
  }
  void SetUp() override {
    Files::SetUp();
    PutBlock(ladder_bl, {0x09, 0x00, 0x41, 0x42, 0xFF});
    u8 fill = 0x10;
    for (const Named& n : Table()) {
      if (!n.block || n.block == rom_map_tbl) continue;
      PutBlock(n.block, std::vector<u8>(n.block == net_config_bl ? 40 : 64, fill++));
    }
    // Bitmap slot 0 with 100 bytes; the other slots as a download leaves them.
    std::memset(bmp_table, 0x5A, 100);
    const std::vector<u8> empty(8, 0);
    for (u32 k = 0; k < BMP_SLOTS; ++k) {
      LE_Put32(rom_map_tbl + 8 * k, k ? crc16(empty.data(), 8) : crc16(bmp_table, 100));
      LE_Put32(rom_map_tbl + 8 * k + 4, k ? 8 : 100);
    }
    LE_Put16(rom_map_tbl + 512, crc16(rom_map_tbl, 512));
    LE_Put32(rom_map_tbl + 516, 100 + 63 * 8);
    ASSERT_TRUE(Hdisk_WriteFile("/mnt/cfg/autoreg.dta", {}));
    ASSERT_EQ(SaveProgram(), 1);
    file_ = ReadRaw("/mnt/cfg/config.pgm");
    spans_ = config_layout::Blocks(file_);
    ASSERT_EQ(spans_.size(), Table().size());
  }
  // The block as the file stores it (header and payload).
  std::vector<u8> Stored(const Named& n) const {
    const config_layout::Span* s = config_layout::Find(spans_, n.name);
    return std::vector<u8>(file_.begin() + static_cast<long>(s->at), file_.begin() + static_cast<long>(s->end));
  }
  static std::vector<u8> InMemory(const Named& n) {
    if (n.block == rom_map_tbl) {
      std::vector<u8> v(rom_map_tbl, rom_map_tbl + BMP_MAP_SIZE);
      v.insert(v.end(), bmp_table, bmp_table + std::min<u32>(LE_Get32(rom_map_tbl + 516), 100 + 63 * 8));
      return v;
    }
    return std::vector<u8>(n.block, n.block + BLK_HDR + std::min<u32>(Blk_Len(n.block), n.size - BLK_HDR));
  }
  // The block holds its default: a program block its small default, a graphics
  // block the empty one of a failed graphics check.
  static bool HoldsDefault(const Named& n) {
    if (n.block == rom_map_tbl) return nv_bitmaps_emptied();
    if (n.defaultLength == 0) return Blk_Len(n.block) == 0;
    return Blk_Len(n.block) == n.defaultLength && Blk_Valid(n.block, n.size, 1, n.size);
  }
  // What a start does with the stored files; returns its console lines.
  std::string Start() {
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 10 && !LoadProgram(); ++i) {
    }
    for (int i = 0; i < 10 && !AutoLoadRegisters(); ++i) {
    }
    if (nvram_init(0, 0, 0)) SaveProgram();
    return ::testing::internal::GetCapturedStderr();
  }
  std::vector<u8> file_;
  std::vector<config_layout::Span> spans_;
};

// A file that ends early costs the block it ends in and every block after it:
// each is its default wherever it is read (nothing of a part read, nothing left
// from before), the console names the block, and what the start stores again
// loads without a report.
TEST_F(StoredBlocks, FileCutShortDefaultsTheBlockItEndsInAndTheBlocksAfter) {
  for (size_t i = 0; i < spans_.size(); ++i) {
    const config_layout::Span& s = spans_[i];
    for (size_t cut : {s.at, s.at + 3, s.payload + (s.end - s.payload) / 2}) {
      const std::string what = s.name + " cut at byte " + std::to_string(cut);
      // Memory holds the whole program, as after a load of the whole file.
      WriteRaw("/mnt/cfg/config.pgm", file_);
      ASSERT_EQ(LoadProgram(), 1) << what;
      WriteRaw("/mnt/cfg/config.pgm", std::vector<u8>(file_.begin(), file_.begin() + static_cast<long>(cut)));
      const std::string console = Start();
      EXPECT_NE(console.find("config.pgm ends inside the " + s.name + " block"), std::string::npos)
          << what << "\n" << console;
      for (size_t j = 0; j < Table().size(); ++j) {
        const Named& n = Table()[j];
        if (!n.block) continue;
        if (j < i) {
          EXPECT_EQ(InMemory(n), Stored(n)) << what << ": " << n.name << " is kept";
        } else {
          EXPECT_TRUE(HoldsDefault(n)) << what << ": " << n.name << " holds its default";
        }
      }
      const std::string again = Start();
      EXPECT_EQ(again.find("config.pgm"), std::string::npos) << what << ": stored as loaded\n" << again;
    }
  }
}

// A block damaged inside the file is replaced by its default as it is loaded,
// whether the block check would look at it or not: the console line that says
// so is true, and nothing (an upload, a recipe save, the data log) meets the
// damaged bytes. The other blocks load as stored. A program fault stops the
// controller only for a block the check looks at (here, with a ladder that
// names no optional block, those checked always).
TEST_F(StoredBlocks, DamagedBlockIsItsDefaultOnceLoaded) {
  for (const Named& d : Table()) {
    if (!d.block || d.block == flash_parm_tbl) continue;  // kept in the registers / never checked
    SR_Put(4, 0);
    ASSERT_EQ(AutoSaveRegisters(), 1);
    const config_layout::Span* s = config_layout::Find(spans_, d.name);
    std::vector<u8> damaged = file_;
    // 16 bytes in the middle of the payload (of the bitmap bytes for the bitmaps).
    const size_t from = d.block == rom_map_tbl ? s->at + BMP_MAP_SIZE + 40 : s->payload + 24;
    for (size_t k = from; k < from + 16; ++k) damaged[k] ^= 0xA5;
    WriteRaw("/mnt/cfg/config.pgm", damaged);
    const std::string console = Start();
    EXPECT_NE(console.find(std::string("config.pgm holds a damaged ") + d.name +
                           " block: it alone is replaced by its default"),
              std::string::npos)
        << d.name << "\n" << console;
    for (const Named& n : Table()) {
      if (!n.block) continue;
      if (&n == &d) {
        EXPECT_TRUE(HoldsDefault(n)) << d.name << " damaged";
      } else {
        EXPECT_EQ(InMemory(n), Stored(n)) << d.name << " damaged: " << n.name << " is kept";
      }
    }
    const bool checked = d.block == io_config_bl || d.block == net_config_bl || d.block == can2port_tbl;
    EXPECT_EQ((SR_Get(4) & 0x0004) != 0, checked) << d.name << " damaged: program fault";
    WriteRaw("/mnt/cfg/config.pgm", file_);
    ASSERT_EQ(LoadProgram(), 1);
  }
}

// A file written after an I/O configuration download of earlier firmware holds
// the network configuration block emptied (CRC 0, length 0): not configured,
// not damaged. It loads without a report and the controller may run.
TEST_F(StoredBlocks, NetworkBlockEmptiedByAnEarlierIoDownloadIsNotConfigured) {
  const config_layout::Span* net = config_layout::Find(spans_, "network configuration");
  std::vector<u8> old(file_.begin(), file_.begin() + static_cast<long>(net->at));
  old.insert(old.end(), 8, 0);
  old.insert(old.end(), file_.begin() + static_cast<long>(net->end), file_.end());
  WriteRaw("/mnt/cfg/config.pgm", old);
  const std::string console = Start();
  EXPECT_EQ(console, "");
  EXPECT_EQ(SR_Get(4) & 0x0004, 0) << "no program fault";
  EXPECT_TRUE(Blk_Emptied(net_config_bl));
  EXPECT_EQ(ReadRaw("/mnt/cfg/config.pgm"), old);
}

TEST_F(Files, LeftoverTemporaryFilesAreIgnored) {
  PutBlock(ladder_bl, {0x09, 0x00, 4});
  ASSERT_EQ(SaveLadder(), 1);
  WriteRaw("/mnt/cfg/ladder.pgm.tmp", {1, 2, 3});  // a write cut short by power loss
  std::memset(ladder_bl, 0, 16);
  EXPECT_EQ(LoadLadder(), 1);
  EXPECT_EQ(ladder_bl[BLK_HDR + 2], 4);
}

// A start completes a pair replacement cut after its commit record and drops one
// cut before it.
TEST_F(Files, InterruptedPairReplacementsAreCompletedOrDropped) {
  ASSERT_TRUE(Hdisk_WriteFile("/mnt/cfg/autoreg.dta", {}));
  auto save = [&](u8 v) {
    PutBlock(ladder_bl, {0x09, 0x00, v});
    PutBlock(mqtt_tbl, {v, v});
    EXPECT_EQ(SaveProgram(), 1);
    return std::pair(ReadRaw("/mnt/cfg/ladder.pgm"), ReadRaw("/mnt/cfg/config.pgm"));
  };
  const auto next = save(2);
  const auto old = save(1);
  const std::vector<u8> record{'l', 'a', 'd', 'd', 'e', 'r', '.', 'p', 'g', 'm', '\n',
                               'c', 'o', 'n', 'f', 'i', 'g', '.', 'p', 'g', 'm', '\n'};
  struct Case {
    const char* what;
    bool record, ladderNew, configNew;
    u8 expect;
  } cases[] = {
      {"record and both new files", true, true, true, 2},
      {"record, the ladder already renamed", true, false, true, 2},
      {"new files without a record", false, true, true, 1},
      {"a new ladder alone without a record", false, true, false, 1},
  };
  for (const Case& c : cases) {
    WriteRaw("/mnt/cfg/ladder.pgm", c.record && !c.ladderNew ? next.first : old.first);
    WriteRaw("/mnt/cfg/config.pgm", old.second);
    if (c.ladderNew) WriteRaw("/mnt/cfg/ladder.pgm.new", next.first);
    if (c.configNew) WriteRaw("/mnt/cfg/config.pgm.new", next.second);
    if (c.record) WriteRaw("/mnt/cfg/program.commit", record);
    ASSERT_EQ(LoadProgram(), 1) << c.what;
    EXPECT_EQ(ladder_bl[BLK_HDR + 2], c.expect) << c.what;
    EXPECT_EQ(mqtt_tbl[BLK_HDR], c.expect) << c.what;
    for (const char* left : {"/mnt/cfg/ladder.pgm.new", "/mnt/cfg/config.pgm.new", "/mnt/cfg/program.commit"})
      EXPECT_NE(::access(root_.path(left).c_str(), F_OK), 0) << c.what << ": " << left;
  }
}

TEST_F(Files, DeleteProgramRemovesBothFiles) {
  ASSERT_TRUE(Hdisk_WriteFile("/mnt/cfg/autoreg.dta", {}));
  ASSERT_EQ(SaveProgram(), 1);
  EXPECT_EQ(DeleteProgram(), 1);
  EXPECT_NE(::access(root_.path("/mnt/cfg/ladder.pgm").c_str(), F_OK), 0);
  EXPECT_NE(::access(root_.path("/mnt/cfg/config.pgm").c_str(), F_OK), 0);
  EXPECT_EQ(DeleteProgram(), 1);
}

// A process killed at any instant of a save leaves the old or the new files.
TEST_F(Files, KilledSavesLeaveTheOldOrTheNewImage) {
  ASSERT_TRUE(Hdisk_WriteFile("/mnt/cfg/autoreg.dta", {}));
  auto image = [](u8 v) {
    std::vector<u8> p(200000, v);
    p[0] = 0x09;
    p[1] = 0;
    return p;
  };
  PutBlock(ladder_bl, image(1));
  PutBlock(mqtt_tbl, image(1));
  LE_Put16(&plc_reg[4000], 1);
  ASSERT_EQ(SaveProgram(), 1);
  std::mt19937 rng(12345);
  for (int round = 0; round < SoakCount(200, 40); ++round) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (u8 v = 2;; v = static_cast<u8>(v % 250 + 2)) {
        PutBlock(ladder_bl, image(v));
        PutBlock(mqtt_tbl, image(v));
        LE_Put16(&plc_reg[4000], v);
        SaveProgram();
      }
    }
    ::usleep(std::uniform_int_distribution<int>(0, 30000)(rng));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    std::memset(ladder_bl, 0, BLK_HDR);
    std::memset(mqtt_tbl, 0, BLK_HDR);
    ASSERT_EQ(LoadProgram(), 1) << round;
    EXPECT_TRUE(Blk_Valid(ladder_bl, LADDER_BL_SIZE, 1, 0x200000)) << round;
    EXPECT_TRUE(Blk_Valid(mqtt_tbl, MQTT_BL_SIZE, 1, 0x800000)) << round;
    // The two files are one program: never a new ladder with an old configuration.
    EXPECT_EQ(ladder_bl[BLK_HDR + 2], mqtt_tbl[BLK_HDR + 2]) << round;
    std::vector<u8> regs;
    const std::vector<u8> f = ReadRaw("/mnt/cfg/autoreg.dta");
    ASSERT_EQ(f.size(), 8u + PLC_REG_SIZE) << round;
    EXPECT_EQ(LE_Get16(f.data()), crc16(f.data() + 8, PLC_REG_SIZE)) << round;
  }
}

// An emptied battery-backed image loses the histories as a damaged one does and
// is reported as one is; only the pair of empty files a first start creates,
// before anything was saved, is normal.
TEST_F(Files, EmptyBatteryBackedImageIsReported) {
  struct Case {
    const char* what;
    bool registersSaved;
    bool reported;
  } cases[] = {{"after registers were saved", true, true}, {"created at a first start, nothing saved yet", false, false}};
  for (const Case& c : cases) {
    ASSERT_TRUE(Hdisk_WriteFile("/mnt/cfg/autoreg.dta", {}));
    if (c.registersSaved) {
      ASSERT_EQ(AutoSaveRegisters(), 1) << c.what;
    }
    ASSERT_TRUE(Hdisk_WriteFile("/mnt/cfg/bbram.dta", {}));
    CreateSavedFile();
    ::testing::internal::CaptureStderr();
    AutoLoadRegisters();
    const std::string console = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(console.find("bbram.dta is empty") != std::string::npos, c.reported) << c.what << "\n" << console;
  }
}

// The board's watchdog resets the board (ends the process) when it is not kicked
// in time, and leaves a line under the root.
TEST(Watchdog, ExpiryResetsTheBoard) {
  TempRoot root;
  EXPECT_EXIT(
      {
        Board_Init();
        WatchDogDisable = 0;
        StartWatchdog();
        SimWdt_Age(5.5);
        ::alarm(20);  // a watchdog that never bites ends the wait another way
        for (;;) ::pause();  // until the reset
      },
      ::testing::KilledBySignal(SIGKILL), "watchdog expired");
  EXPECT_NE(root.read("/sim/watchdog.log").find("watchdog expired after 5 s"), std::string::npos);
}

// The watchdog of 5 s aged until Watchdog_AboutToExpire says so (a second or less
// left, as whole seconds go), with nearly two seconds before it bites: room for a
// loaded host between the ageing and the kick or feed that follows.
void AgeIntoTheLastSecond() { SimWdt_Age(3.2); }

// A save leaves the watchdog kicked and with its time-out (a sync may wait on the
// storage for seconds); the power-down gives the last saves 60 s.
TEST_F(Files, SavesAndThePowerDownAreSafeUnderTheWatchdog) {
  Board_Init();
  ASSERT_TRUE(Hdisk_WriteFile("/mnt/cfg/autoreg.dta", {}));
  WatchDogDisable = 0;
  StartWatchdog();
  ASSERT_GE(wdog, 0);
  AgeIntoTheLastSecond();
  ASSERT_TRUE(Watchdog_AboutToExpire());
  EXPECT_EQ(SaveProgram(), 1);
  EXPECT_FALSE(Watchdog_AboutToExpire());
  EXPECT_EQ(Watchdog_Timeout(), 5);
  ASSERT_TRUE(SimDevFile_Settle(60000));
  EXPECT_NE(root_.read("/dev/watchdog").find("state=running"), std::string::npos);
  // So does every synced write alone: the registers' save after a download too.
  AgeIntoTheLastSecond();
  ASSERT_TRUE(Watchdog_AboutToExpire());
  EXPECT_EQ(AutoSaveRegisters(), 1);
  EXPECT_FALSE(Watchdog_AboutToExpire());
  EXPECT_EQ(Watchdog_Timeout(), 5);
  // This process keeps its watchdog while it waits for the power-down in a child,
  // which may take many seconds on a loaded machine: a minute more before it bites.
  SimWdt_Age(-55);
  ASSERT_TRUE(SimDevFile_Settle(60000));  // nothing of this process's lands after the child's
  EXPECT_EXIT(PowerDown(), ::testing::ExitedWithCode(0), "");
  EXPECT_NE(root_.read("/dev/watchdog").find("timeout=60"), std::string::npos) << root_.read("/dev/watchdog");
  EXPECT_EQ(root_.read("/mnt/cfg/saved.dat"), "Saved autoreg.dta");
  StopWatchdog();
}

constexpr i64 kS = 1'000'000'000;

// The board's watchdog running and saves bound to 10 s.
void WatchSavesWithin10s() {
  Board_Init();
  WatchDogDisable = 0;
  StartWatchdog();
  ASSERT_GE(wdog, 0);
  SaveWatch_SetBound(10);
}

// While a save waits on the storage, the watchdog thread keeps the watchdog fed up
// to the save's bound, and never outside a save; past the bound the controller
// says so on the console and in %SR199, and the watchdog resets it (a sync that
// never returns). The clock is the one the watchdog thread hands in.
TEST_F(Files, ASaveIsFedUpToItsBoundThenReportedAndTheWatchdogResets) {
  ASSERT_NO_FATAL_FAILURE(WatchSavesWithin10s());
  // No save under way: a held main pass is the watchdog's to catch.
  AgeIntoTheLastSecond();
  EXPECT_FALSE(Hdisk_WatchSaves(Mono_Ns() + 100 * kS));
  EXPECT_TRUE(Watchdog_AboutToExpire());
  TickleWatchdogReal();
  struct Case {
    const char* what;
    i64 ageNs;
  } inTime[] = {{"a sync of 1 s", 1 * kS}, {"a sync of 9 s", 9 * kS}};
  for (const Case& c : inTime) {
    SaveUnderWay save;
    AgeIntoTheLastSecond();
    EXPECT_FALSE(Hdisk_WatchSaves(Mono_Ns() + c.ageNs)) << c.what;
    EXPECT_FALSE(Watchdog_AboutToExpire()) << c.what;
  }
  EXPECT_EQ(Hdisk_Status() & ST_SAVE_OVERDUE, 0u);
  EXPECT_EQ(root_.read("/sim/console.log").find("did not finish"), std::string::npos);
  // The IEC runtime's end of a download syncs the code under the same guard, and the
  // guard's end kicks.
  {
    T5MM_Open();
    const u8 code[] = {1, 2, 3};
    const T5CSLoadInfo load{1, sizeof code, "t5", code};
    ASSERT_EQ(T5MM_WriteCodeRequest(T5CSRQ_LOAD, load), 0u);
    ASSERT_EQ(T5MM_WriteCodeRequest(T5CSRQ_LOADCHUNK, load), 0u);
    AgeIntoTheLastSecond();
    ASSERT_TRUE(Watchdog_AboutToExpire());
    EXPECT_EQ(T5MM_WriteCodeRequest(T5CSRQ_ENDLOAD, load), 0u);
    EXPECT_FALSE(Watchdog_AboutToExpire());
    EXPECT_EQ(root_.read("/mnt/cfg/t5.cod"), std::string("\1\2\3", 3));
    T5MM_Close();
  }
  EXPECT_EXIT(
      {
        SaveUnderWay save;  // a sync that never returns
        if (!Hdisk_WatchSaves(Mono_Ns() + 11 * kS)) ::_exit(1);
        Hdisk_WatchSaves(Mono_Ns() + 12 * kS);  // told once
        if (!(Hdisk_Status() & SR_Get(199) & ST_SAVE_OVERDUE)) ::_exit(2);
        TickleWatchdogReal();  // the forked child's board watches from its first kick
        SimWdt_Age(5.5);
        ::alarm(20);  // a watchdog that never bites ends the wait another way
        for (;;) ::pause();
      },
      ::testing::KilledBySignal(SIGKILL), "storage did not finish a save within 10 s(.|\n)*watchdog expired");
  const std::string console = root_.read("/sim/console.log");
  EXPECT_NE(console.find("storage did not finish a save within 10 s"), std::string::npos) << console;
  EXPECT_EQ(console.find("did not finish"), console.rfind("did not finish")) << console;
  SaveWatch_SetBound(0);
  StopWatchdog();
}

// A save held open on a thread of its own (a card or recipe write) until it goes.
class SaveOnAnotherThread {
 public:
  SaveOnAnotherThread() {
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait(lock, [this] { return saving_; });
  }
  ~SaveOnAnotherThread() {
    {
      std::lock_guard<std::mutex> lock(m_);
      finish_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool saving_ = false, finish_ = false;
  std::thread thread_{[this] {
    SaveUnderWay save;
    std::unique_lock<std::mutex> lock(m_);
    saving_ = true;
    cv_.notify_all();
    cv_.wait(lock, [this] { return finish_; });
  }};
};

// The watchdog thread reads a save's slot while that save ends and a fresh one of the
// pass takes the slot: what it reads is one save's. Parts of both made the fresh save
// as old as the one that ended: told past its bound, and the pass left unfed.
std::optional<SaveOnAnotherThread>* g_ending;
std::optional<SaveUnderWay>* g_taking;
void EndOneSaveAndBeginAnother() {
  SaveWatch_SetReadHook(nullptr);  // once
  g_ending->reset();
  g_taking->emplace();
}

TEST(SaveWatch, ASlotFreedAndTakenAgainWhileReadIsReadAsOneSave) {
  SaveWatch_SetBound(10);
  std::optional<SaveOnAnotherThread> ending(std::in_place);
  std::optional<SaveUnderWay> taking;
  g_ending = &ending;
  g_taking = &taking;
  const i64 at = Mono_Ns();  // after the ending save began, before the fresh one
  static int reported;
  reported = 0;
  SaveWatch_SetReadHook(EndOneSaveAndBeginAnother);
  const bool overdue = SaveWatch_Check(at + 10 * kS, [](int) { ++reported; });
  SaveWatch_SetReadHook(nullptr);
  ASSERT_TRUE(taking.has_value()) << "the slot was not read while a save was under way";
  EXPECT_FALSE(overdue) << "the fresh save was taken for the one that ended";
  EXPECT_EQ(reported, 0);
  taking.reset();
  SaveWatch_SetBound(0);
}

// Each save is watched to its own end whatever other thread saves beside it, and only
// a save of the main pass's thread (the test's) feeds the watchdog: a save on another
// thread does not hold the pass, so a pass hung meanwhile is still the watchdog's.
TEST_F(Files, EachSaveIsWatchedOnItsOwnAndOnlyThePassThreadsSaveFeedsTheWatchdog) {
  ASSERT_NO_FATAL_FAILURE(WatchSavesWithin10s());
  {
    SaveOnAnotherThread other;
    // The other thread's save alone: the pass is not held by it and is not fed.
    AgeIntoTheLastSecond();
    EXPECT_FALSE(Hdisk_WatchSaves(Mono_Ns() + 1 * kS));
    EXPECT_TRUE(Watchdog_AboutToExpire());
    TickleWatchdogReal();
    // The pass's own save beside it is fed.
    SaveUnderWay save;
    AgeIntoTheLastSecond();
    EXPECT_FALSE(Hdisk_WatchSaves(Mono_Ns() + 1 * kS));
    EXPECT_FALSE(Watchdog_AboutToExpire());
  }
  EXPECT_EQ(Hdisk_Status() & ST_SAVE_OVERDUE, 0u);
  {
    // The pass's save first, another thread's beside it, the pass's ends first: the
    // other is still watched, and past its bound it is told.
    std::optional<SaveUnderWay> pass(std::in_place);
    SaveOnAnotherThread other;
    pass.reset();
    EXPECT_TRUE(Hdisk_WatchSaves(Mono_Ns() + 11 * kS));
    EXPECT_NE(Hdisk_Status() & SR_Get(199) & ST_SAVE_OVERDUE, 0u);
    EXPECT_NE(root_.read("/sim/console.log").find("storage did not finish a save within 10 s"), std::string::npos);
  }
  EXPECT_FALSE(Hdisk_WatchSaves(Mono_Ns() + 11 * kS)) << "no save under way";
  SaveWatch_SetBound(0);
  StopWatchdog();
}

// The wait the host has told of thread `tid` so far (ns), -1 where it tells none.
i64 ToldWaitNs(int tid) {
  ThreadTimes t;
  return BoardClock_ThreadTimes(tid, &t) ? t.wait : -1;
}

// The save bound is the storage's, counted in the board's time: a save whose thread the
// host keeps ready to run but off its processors far past the bound is not past it;
// one whose thread waits in the kernel past it is. The readings are the host's own.
TEST_F(Files, ASaveKeptFromTheHostsProcessorsIsNotPastItsBoundOneThatWaitsIs) {
  ThreadTimes mine;
  if (!BoardClock_ThreadTimes(::getpid(), &mine)) GTEST_SKIP() << "this host's kernel keeps no scheduler statistics";
  auto told = ToldWaitNs;  // of the saving thread
  SaveWatch_SetBound(1);
  cpu_set_t one;
  ASSERT_TRUE(OneAllowedProcessor(&one));
  {
    // A saving thread and a busy one on one processor, the saver last in line: it stays
    // ready to run and runs only now and then, until the check below is done.
    std::atomic<int> saver{0};
    std::atomic<bool> checked{false};
    std::thread busy([&] {
      ASSERT_EQ(::pthread_setaffinity_np(::pthread_self(), sizeof one, &one), 0);
      while (!checked.load()) {
      }
    });
    std::thread save([&] {
      SaveUnderWay saving;
      const sched_param none{};
      ASSERT_EQ(::pthread_setaffinity_np(::pthread_self(), sizeof one, &one), 0);
      ASSERT_EQ(::sched_setscheduler(0, SCHED_IDLE, &none), 0);
      saver.store(static_cast<int>(::gettid()));
      while (!checked.load()) {
      }
    });
    ASSERT_TRUE(WaitUntil([&] { return saver.load() != 0; }));
    const i64 from = told(saver.load());
    // Held off the processors for 2.5 times the bound.
    ASSERT_TRUE(WaitUntil([&] { return told(saver.load()) - from >= 5 * kS / 2; }));
    EXPECT_FALSE(Hdisk_WatchSaves(Mono_Ns()));
    checked.store(true);
    save.join();
    busy.join();
  }
  EXPECT_EQ(Hdisk_Status() & ST_SAVE_OVERDUE, 0u);
  {
    // The saving thread waits on a lock (as on the storage) past the bound.
    SaveOnAnotherThread waiting;
    EXPECT_TRUE(WaitUntil([&] { return Hdisk_WatchSaves(Mono_Ns()); }));
  }
  EXPECT_NE(Hdisk_Status() & ST_SAVE_OVERDUE, 0u);
  SaveWatch_SetBound(0);
}

// The pass's own save reads no wait as it begins (its file calls are made at each pass):
// kept from the host's processors far past the bound while the watchdog thread looks on,
// it is not past it, and it is fed. In a child: the pass is its first thread.
void PassSaveStarvedPastTheBound() {
  SaveWatch_SetBound(1);
  cpu_set_t one;
  if (!OneAllowedProcessor(&one)) std::_Exit(5);
  const int pass = ::getpid();
  std::atomic<bool> done{false};
  std::atomic<int> result{0};
  SaveUnderWay saving;
  std::thread busy([&] {
    if (::pthread_setaffinity_np(::pthread_self(), sizeof one, &one) != 0) std::_Exit(6);
    while (!done.load()) {
    }
  });
  std::thread watching([&] {
    const i64 from = ToldWaitNs(pass);
    bool over = false;
    while (!over && ToldWaitNs(pass) - from < 5 * kS / 2) over = Hdisk_WatchSaves(Mono_Ns());
    result.store(over ? 1 : 2);
    done.store(true);
  });
  const sched_param none{};
  if (::sched_setaffinity(0, sizeof one, &one) != 0 || ::sched_setscheduler(0, SCHED_IDLE, &none) != 0) std::_Exit(7);
  while (!done.load()) {
  }
  busy.join();
  watching.join();
  std::_Exit(result.load() == 2 && (Hdisk_Status() & ST_SAVE_OVERDUE) == 0 ? 0 : 1);
}

TEST_F(Files, APassSaveKeptFromTheHostsProcessorsIsNotPastItsBound) {
  if (ToldWaitNs(::getpid()) < 0) GTEST_SKIP() << "this host's kernel keeps no scheduler statistics";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::alarm(120);  // the wait ends another way
        PassSaveStarvedPastTheBound();
      },
      ::testing::ExitedWithCode(0), "");
}

// A call a pass may make any number of times (a console line, a command's log line, the
// IEC program's file calls) holds the pass only once the storage has held it a second: a
// pass looping on short calls is inside one at every look of the watchdog thread and is
// still the watchdog's to reset, while a call the storage holds is fed as a save is.
TEST_F(Files, ACallThePassMakesAnyNumberOfTimesIsFedOnlyOnceTheStorageHoldsIt) {
  ASSERT_NO_FATAL_FAILURE(WatchSavesWithin10s());
  set_watchdog_time(60);  // a minute: a loaded machine cannot run it out meanwhile
  struct Case {
    const char* what;
    i64 ageNs;  // the call's age at the watchdog thread's look
    bool fed;
  } cases[] = {
      {"a pass looping on calls just begun", 1'000'000, false},
      {"a pass looping on calls of half a second", 500'000'000, false},
      {"a call the storage holds 2 s", 2 * kS, true},
      {"a call the storage holds 9 s", 9 * kS, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SimWdt_Age(50);
    ASSERT_TRUE(Watchdog_AboutToExpire());
    for (int call = 0; call < 3; ++call) {
      // The look's time is taken on the side of the call's start that keeps its age
      // below the case's for a pass that loops, and above it for a held call.
      const i64 before = Mono_Ns();
      const SaveUnderWay oneOfMany{SaveUnderWay::OneOfMany{}};
      const i64 after = Mono_Ns();
      EXPECT_FALSE(Hdisk_WatchSaves((c.fed ? after : before) + c.ageNs));
    }
    EXPECT_EQ(Watchdog_AboutToExpire(), !c.fed);
    TickleWatchdogReal();
  }
  EXPECT_EQ(Hdisk_Status() & ST_SAVE_OVERDUE, 0u);
  SaveWatch_SetBound(0);
  StopWatchdog();
}


// The alarm list's saver thread writes the battery-backed image behind the pass. A
// save of the pass's own (a stop, a mode change) that waits behind it is the pass's
// save, fed up to the bound like any other, and what it writes is the live image:
// never an older copy the saver took before it.
TEST_F(Files, ThePassesSaveOfTheBatteryBackedImageWaitsWatchedBehindTheSaverAndWinsOverItsOlderCopy) {
  ASSERT_NO_FATAL_FAILURE(WatchSavesWithin10s());
  ASSERT_EQ(CrtAutoSaveRegFile(), 1);
  const std::string slow = root_.path("/slow"), syncing = slow + ".syncing";
  std::ofstream(slow) << 600000;  // every sync waits until the test lets it go
  ::setenv("SLOW_SYNC_FILE", slow.c_str(), 1);
  std::memset(bbram, 0, BBRAM_SIZE);
  bbram[0] = 1;
  SaveBbramSoon();
  auto waitFor = [](auto done) {
    for (int i = 0; i < 30000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return done();
  };
  ASSERT_TRUE(waitFor([&] { return ::access(syncing.c_str(), F_OK) == 0; })) << "the saver syncs its first copy";
  bbram[0] = 2;
  SaveBbramSoon();  // a second copy waits for the saver
  bbram[0] = 3;     // and the live image moves on
  bool fed = false;
  std::thread watchdog([&] {
    fed = waitFor([&] {
      SimWdt_Age(4);
      Hdisk_WatchSaves(Mono_Ns() + 1 * kS);
      if (!Watchdog_AboutToExpire()) return true;
      TickleWatchdogReal();
      return false;
    });
    std::ofstream(slow) << 0;  // the storage lets every save finish
  });
  EXPECT_EQ(SaveBbram(), 1);  // the pass's save: waits for the file behind the saver
  watchdog.join();
  ::unsetenv("SLOW_SYNC_FILE");
  Hdisk_AwaitBbramSaved();
  EXPECT_TRUE(fed) << "the pass's wait behind the saver was not watched";
  const std::string file = root_.read("/mnt/cfg/bbram.dta");
  ASSERT_GT(file.size(), 8u);
  EXPECT_EQ(file[8], 3) << "the file holds an older copy than the live image the pass saved";
  SaveWatch_SetBound(0);
  StopWatchdog();
}

}  // namespace
