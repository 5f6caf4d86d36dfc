// The boot installer on the simulated board: a whole install and its commands,
// the checks' and steps' failures, the firmware variants, the firmware and FPGA
// modes, the card's coming and going, and the update package's lines.
#include <algorithm>
#include <cstring>
#include <filesystem>

#include "core/main.h"
#include "core/pgm.h"
#include "core/plc_regs.h"
#include "graphics/vidmgr.h"
#include "hmi/classes.h"
#include "hmi/cls_boot.h"
#include "hmi/objm.h"
#include "platform/board.h"
#include "platform/fpga.h"
#include "platform/fx_api.h"
#include "platform/persist.h"
#include "platform/system.h"
#include "platform/touch.h"
#include "sim/sim.h"
#include "tests/hmiboot/boot_fixture.h"
#include "tests/support/fx_state.h"

namespace {

using Lines = std::vector<std::string>;
constexpr u16 kBlue = 63, kRed = 0xF820;

const Lines kCompletion = {"    ", "Operation Completed", "Installed Zelan Firmware", "Remove SD/USB media",
                           "and RESET the unit"};

class Boot : public BootTest {
 protected:
  void TearDown() override {
    BoardID = 0;
    SR_Put(200, 0);
    // What the screen driver and the drive left (the whole binary runs in one process).
    OBJM_DestroyPage();
    StopWatchdog();
    PGM_state = 0;
    FxTestState_Reset();
    BootTest::TearDown();
  }
  // A stored program and firmware staging files, as a running controller has them.
  void StoredFiles() {
    Put(Path("/mnt/cfg/ladder.pgm"), "ladder");
    Put(Path("/mnt/cfg/config.pgm"), "config");
    Put(Path("/mnt/cfg/autoreg.dta"), "registers");
    Put(Path("/mnt/firm/firmware"), "old firmware");
    Put(Path("/mnt/firm/brisae"), "old small firmware");
  }
  void NewBoard(const std::string& lines) {
    Configure(lines);
    Board_Init();
  }
};

// The reviewed install from a card that holds everything, started from the flash
// file system: every command as the runner saw it, the card log's progress lines,
// and what the install left on the flash and the card.
TEST_F(Boot, InstallFromACompleteCard) {
  StoredFiles();
  Insert();
  CompleteCard();
  MakeZip(Card("update.init"), {{"path.info",
                                  "mkdir /mnt/cfg/pkg\r\n"
                                  "cp /dev/shm/update/app.txt /mnt/cfg/pkg/\r\n"
                                  "\r\n"
                                  "cp /dev/shm/update/*.so /mnt/cfg/pkg/\r\n"
                                  "echo hi > /tmp/boot-installer-test\r\n"
                                  "rm /mnt/cfg/pkg/app.txt"},
                                 {"app.txt", "app"},
                                 {"b.so", "b"},
                                 {"a.so", "a"}});
  Persist_Write(3, 0x8000);
  Persist_Write(4, 5);
  Create();
  RunMode(1);

  const Lines commands = {
      "mount -t vfat /dev/mmcblk0p1 /mnt/USB\tsim",
      "cat /proc/meminfo\trun",
      "flash_eraseall /dev/mtd0\tlogged",
      "cat /proc/meminfo\trun",
      "kobs-ng init /mnt/USB/merlkern.sb\tlogged",
      "cat /proc/meminfo\trun",
      "rm /mnt/cfg/config.pgm /mnt/cfg/ladder.pgm\trun",
      "rm /mnt/cfg/bbram.dta\trun",
      "rm /mnt/firm/brisae /mnt/firm/firmware\trun",
      "cat /proc/meminfo\trun",
      "cp /mnt/USB/corvoe /mnt/firm/firmware\trun",
      "cat /proc/meminfo\trun",
      "mount -t ubifs ubi0:rootfs1 /mnt/rwfs\tsim",
      "cp /mnt/USB/splash.bmp /mnt/rwfs/usr/\trun",
      "cat /proc/meminfo\trun",
      "mkdir /dev/shm/update\trun",
      "unzip -o /mnt/USB/update.init -d /dev/shm/update\tsim",
      "mkdir /mnt/cfg/pkg\trun",
      "cp /dev/shm/update/app.txt /mnt/cfg/pkg/\trun",
      "cp /dev/shm/update/a.so /dev/shm/update/b.so /mnt/cfg/pkg/\trun",
      "umount /mnt/USB\tsim",
  };
  EXPECT_EQ(CommandsSinceMark(), commands);

  const Lines progress = {
      "File Successfully opened",
      "--Media Present.. checking for required files on uSD",
      "--INSTALL Mode",
      "--Done checking all files on uSD",
      "--Now checking whether required tools are present",
      "--Now checking for TINYIMGE.BIN",
      "--Now checking FPGA",
      "--All checks for INSTALL mode is done",
      "-- Inside Execute",
      "-- Beeper turned Off",
      "-- Inside INSTALL",
      "-- MAC-ID and Param table read",
      "-- Formating MTD0 for Kernel install",
      "-- Installing Kernel with kobs-ng",
      "-- Checking whether booted from NAND",
      "-- Copied Key Image",
      "-- MAC ID Saving is Done",
      "-- OEMInfo Done",
      "-- Saving touch calibration",
      "-- No file matches /mnt/rwfs/usr/splash.*",
      "-- Copying other set of files done",
      "-- Unzip of update.init done",
      "-- Refused: echo hi > /tmp/boot-installer-test (needs a shell: '>')",
      "-- update.init installation done",
      "-- Programming FPGA",
      "-- Done.. Clearing status bits.. Syncing and Waiting for 1sec",
      "-- Completed Install !!!!!",
      "Done Install Process",
  };
  EXPECT_EQ(ProgressLines(), progress);
  EXPECT_NE(Read(Card("log.txt")).find("MemTotal:"), std::string::npos) << "the memory report is logged";

  EXPECT_EQ(BOOT_ResultLines(), kCompletion);
  EXPECT_EQ(BOOT_SuccessOf(inst_obj_), 1);
  EXPECT_EQ(TitleBar(), kBlue);

  EXPECT_EQ(Read(Path("/mnt/firm/firmware")), "firmware image corvoe");
  EXPECT_FALSE(Exists(Path("/mnt/cfg/ladder.pgm")));
  EXPECT_FALSE(Exists(Path("/mnt/cfg/autoreg.dta")));
  EXPECT_EQ(Read(Path("/mnt/cfg/oeminfo")), std::string(1, '\x07'));
  EXPECT_EQ(Read(Path("/mnt/rwfs/usr/splash.bmp")), "BM splash");
  EXPECT_EQ(Read(Path("/mnt/cfg/pkg/a.so")) + Read(Path("/mnt/cfg/pkg/b.so")), "ab");
  EXPECT_EQ(Read(Path("/mnt/cfg/pkg/app.txt")), "app") << "the last line has no carriage return: not run";
  EXPECT_FALSE(Exists("/tmp/boot-installer-test"));
  const std::string id = Read(Path("/mnt/cfg/TINYIMGE.BIN"));
  ASSERT_EQ(id.size(), 124u);
  EXPECT_EQ(id.substr(8, 6), std::string("\x00\x0C\xB1\x00\x10\xFE", 6));
  EXPECT_EQ(Read(Card("MACIDS.TXT")), "00:0C:B1:00:10:FF\r\n00:0C:B1:00:1F:FF\r\n");
  EXPECT_EQ(Read(Path("/mnt/cfg/cal.dta")).size(), 24u) << "the touch calibration is kept";
  EXPECT_EQ(Persist_Read(3), 0u);
  EXPECT_EQ(Persist_Read(4), 0u);
  EXPECT_FALSE(std::filesystem::is_symlink(Path("/mnt/USB"))) << "the card is unmounted at the end";

  Tap(kOkX, kOkY);
  EXPECT_EQ(State(), 2);
  EXPECT_EQ(BOOT_ModeOf(inst_obj_), 0);
}

// Each missing file stops the install at its check with its own line and a red bar;
// no step runs.
TEST_F(Boot, MissingFilesTable) {
  struct Case {
    const char* remove;  // card file, or "tools"
    const char* text;
  } const cases[] = {
      {"merlkern.sb", "Missing File:merlkern.sb"},   {"merlinit.ufs", "Missing File:merlinit.ufs"},
      {"merlfirm.ufs", "Missing File:merlfirm.ufs"}, {"merlcfg.ufs", "Missing File:merlcfg.ufs"},
      {"corvoe", "Missing File:corvoe/c/j/d"},       {"tools", "Required tools are missing"},
  };
  Insert();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.remove);
    std::filesystem::remove_all(Path("/sim/cards/sd"));
    std::filesystem::create_directories(Path("/sim/cards/sd"));
    CompleteCard();
    NewBoard(std::string("ubi_tools=") + (std::string(c.remove) == "tools" ? "0" : "1"));
    if (std::string(c.remove) != "tools") std::filesystem::remove(Card(c.remove));
    Create();
    RunMode(1);
    EXPECT_EQ(BOOT_ResultLines(), Lines{c.text});
    EXPECT_EQ(BOOT_SuccessOf(inst_obj_), 0);
    EXPECT_EQ(TitleBar(), kRed);
    for (const std::string& l : CommandsSinceMark()) EXPECT_EQ(l.find("flash_eraseall"), std::string::npos) << l;
    EXPECT_NE(Read(Card("log.txt")).find("--All checks for INSTALL mode is done"), std::string::npos);
    Tap(kOkX, kOkY);
    EXPECT_EQ(State(), 2) << "the card was mounted: back to the choice";
  }
}

// A tool that fails stops the install with its line; the steps after it do not run.
TEST_F(Boot, FailingStepsTable) {
  struct Case {
    const char* fails;
    const char* text;
    const char* notRun;  // a command after the failing one
  } const cases[] = {
      {"flash_eraseall", "Disk MTD0 Erase Error", "kobs-ng"},
      {"kobs-ng", "Boot Update Error", "cp /mnt/USB/corvoe"},
      {"cp", "File Copy Error", "ubi0:rootfs1"},
  };
  Insert();
  CompleteCard();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fails);
    Configure(std::string("fail_commands=") + c.fails);
    Create();
    RunMode(1);
    EXPECT_EQ(BOOT_ResultLines(), Lines{c.text});
    EXPECT_EQ(TitleBar(), kRed);
    bool failed = false;
    for (const std::string& l : CommandsSinceMark()) {
      failed = failed || l.rfind(std::string(c.fails) + " ", 0) == 0;
      EXPECT_EQ(l.find(c.notRun), std::string::npos) << l;
    }
    EXPECT_TRUE(failed);
    EXPECT_EQ(CommandsSinceMark().back(), "umount /mnt/USB\tsim");
  }
}

// The firmware variants: the first image found in the order standard, CANopen,
// J1939, DeviceNet is copied, and the completion names its network.
TEST_F(Boot, FirmwareVariantsTable) {
  struct Case {
    Lines images;
    const char* copied;
    const char* line;
  } const cases[] = {
      {{"corvoec"}, "corvoec", "Installed CANopen Firm'e"},
      {{"corvoej"}, "corvoej", "Installed J1939 Firmware"},
      {{"corvoed", "corvoej"}, "corvoej", "Installed J1939 Firmware"},
      {{"corvoed"}, "corvoed", "Installed DeviceNet Firm"},
      {{"corvoec", "corvoe"}, "corvoe", "Installed Zelan Firmware"},
  };
  Insert();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.copied);
    std::filesystem::remove_all(Path("/sim/cards/sd"));
    std::filesystem::create_directories(Path("/sim/cards/sd"));
    CompleteCard(c.images[0]);
    Put(Path("/mnt/cfg/bbram.dta"), "battery-backed memory");
    for (const std::string& i : c.images) Put(Card(i), "firmware image " + i);
    Create();
    RunMode(1);
    Lines want = kCompletion;
    want[2] = c.line;
    EXPECT_EQ(BOOT_ResultLines(), want);
    const std::string copy = std::string("cp /mnt/USB/") + c.copied + " /mnt/firm/firmware\trun";
    const Lines cmds = CommandsSinceMark();
    EXPECT_NE(std::find(cmds.begin(), cmds.end(), copy), cmds.end()) << copy;
    EXPECT_EQ(Read(Path("/mnt/firm/firmware")), std::string("firmware image ") + c.copied);
  }
}

// A known FPGA without its image on the card: the install completes, the missing
// image's line stands above the completion lines, and the bar is red.
TEST_F(Boot, InstallWithoutTheFpgaImage) {
  Insert();
  CompleteCard();
  std::filesystem::remove(Card("brisaef.hex"));
  Create();
  RunMode(1);
  Lines want = {"Missing File:brisaef.hex"};
  want.insert(want.end(), kCompletion.begin(), kCompletion.end());
  EXPECT_EQ(BOOT_ResultLines(), want);
  EXPECT_EQ(TitleBar(), kRed);
  EXPECT_EQ(Read(Path("/mnt/firm/firmware")), "firmware image corvoe");
}

// The FPGA mode programs a blank FPGA from the card; a damaged image fails with a
// red bar, a missing one stops at the check.
TEST_F(Boot, FpgaModeTable) {
  struct Case {
    const char* what;
    int image;  // 0 none, 1 good, 2 cut short
    Lines result;
    u16 bar;
    bool configured;
  } const cases[] = {
      {"good image", 1, {"Operation Completed", "Remove SD/USB media", "and RESET the unit"}, kBlue, true},
      {"damaged image", 2, {"FPGA Update Failed"}, kRed, false},
      {"no image", 0, {"Missing File:brisaef.hex"}, kRed, false},
  };
  Insert();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Put(Path("/sim/fpga.flash"), "");  // blank
    Sim_ResetModels();
    Fpga_Close();
    Fpga_Init();
    ASSERT_FALSE(SimFpga_Configured());
    std::filesystem::remove(Card("brisaef.hex"));
    std::vector<u8> image = SimFpga_MakeImage(23, 1);
    if (c.image == 2) image.resize(image.size() - 20);
    if (c.image) Put(Card("brisaef.hex"), std::string(image.begin(), image.end()));
    Create();
    RunMode(3);
    EXPECT_EQ(BOOT_ModeOf(inst_obj_), 3);
    EXPECT_EQ(BOOT_ResultLines(), c.result);
    EXPECT_EQ(TitleBar(), c.bar);
    EXPECT_EQ(SimFpga_Configured(), c.configured);
    EXPECT_NE(Read(Card("log.txt")).find(c.image ? "-- FPGA Update Mode Done!!!!!" : "--Done checking UPDATEFPGA"),
              std::string::npos);
  }
}

// The firmware mode replaces the staged firmware and deletes the stored program;
// the 4-inch model's image has its own name and keeps it.
TEST_F(Boot, FirmwareUpdateMode) {
  for (const bool fourInch : {false, true}) {
    SCOPED_TRACE(fourInch ? "4-inch" : "standard");
    StoredFiles();
    SR_Put(200, fourInch ? 1 : 0);
    if (!std::filesystem::exists(Path("/sys/block/mmcblk0"))) Insert();
    Put(Card("corvoed"), "DeviceNet image");
    Create();
    RunMode(2);
    EXPECT_EQ(BOOT_ResultLines(),
              (Lines{"Operation Completed", "Installed DeviceNet Firm", "Remove SD/USB media", "and RESET the unit"}));
    EXPECT_EQ(TitleBar(), kBlue);
    EXPECT_EQ(Read(Path(fourInch ? "/mnt/firm/brisae" : "/mnt/firm/firmware")), "DeviceNet image");
    EXPECT_EQ(Exists(Path("/mnt/firm/brisae")), fourInch);
    EXPECT_FALSE(Exists(Path("/mnt/cfg/ladder.pgm")));
    EXPECT_FALSE(Exists(Path("/mnt/cfg/config.pgm")));
    const Lines cmds = CommandsSinceMark();
    EXPECT_NE(std::find(cmds.begin(), cmds.end(),
                        std::string("cp /mnt/USB/corvoed ") + (fourInch ? "/mnt/firm/brisae" : "/mnt/firm/firmware") +
                            "\trun"),
              cmds.end());
    EXPECT_EQ(std::find(cmds.begin(), cmds.end(), "sync\trun"), cmds.end()) << "the copied files are synced, not the machine";
  }
}

// Without a card the screen waits in its first state; a card without a partition
// table is found and mounted through its whole disk. A card pulled before the
// check gives the missing-card lines, and OK looks for a card again.
TEST_F(Boot, CardComesAndGoes) {
  Create();
  for (int i = 0; i < 5; ++i) Update();
  EXPECT_EQ(State(), 1);
  Insert(false);
  CompleteCard();
  RunMode(1);
  EXPECT_EQ(CommandsSinceMark().front(), "mount -t vfat /dev/mmcblk0 /mnt/USB\tsim");
  EXPECT_EQ(BOOT_ResultLines(), kCompletion);
  Tap(kOkX, kOkY);
  ASSERT_EQ(State(), 2);

  Tap(kInstallX, kInstallY);
  Remove();
  Tap(kYesX, kYesY);
  EXPECT_EQ(UpdateUntil(6), 6);
  EXPECT_EQ(BOOT_ResultLines(), (Lines{"Missing MICRO-SD or USB", "Insert and Try Again"}));
  EXPECT_EQ(TitleBar(), kRed);
  Tap(kOkX, kOkY);
  EXPECT_EQ(State(), 1);
}

// "No" closes the question and its dialog; a finger that moves on from the mode
// button onto "Yes" confirms nothing: only a new press does.
TEST_F(Boot, QuestionAnswers) {
  Insert();
  Create();
  ASSERT_EQ(UpdateUntil(2), 2);
  Tap(kInstallX, kInstallY);
  ASSERT_EQ(State(), 3);
  EXPECT_EQ(TitleBar(), kBlue);
  Tap(kNoX, kNoY);
  EXPECT_EQ(State(), 2);
  EXPECT_EQ(Px(190, 117), 0xFFDF) << "the dialog is gone";

  // Pressed where the install button and "Yes" overlap, then moved a little.
  const u32 at = static_cast<u32>(kYesX) << 16 | static_cast<u32>(kYesY);
  BOOT_Signal(rec_.data(), inst_obj_, OM_TOUCH, at);
  ASSERT_EQ(State(), 3);
  BOOT_Signal(rec_.data(), inst_obj_, OM_TOUCH, at + 3);
  EXPECT_EQ(State(), 3);
  BOOT_Signal(rec_.data(), inst_obj_, OM_RELEASE, at);
  Tap(kYesX, kYesY);
  EXPECT_EQ(State(), 4);
}

// A controller started from the card (not from the flash file system) makes the
// flash volumes anew; its own address, held in the identity record, is written
// back to the new configuration volume although the card assigns none.
TEST_F(Boot, InstallOnAControllerStartedFromTheCard) {
  NewBoard("cmdline=console=ttyAM0,115200 root=/dev/mmcblk0p2 rootwait");
  Insert();
  CompleteCard();
  std::filesystem::remove(Card("MACIDS.TXT"));
  const u8 own[6] = {0x00, 0x0C, 0xB1, 0x00, 0x02, 0x0A};
  std::memcpy(tinyImage + 8, own, 6);
  std::filesystem::remove(Path("/mnt/cfg/TINYIMGE.BIN"));
  Create();
  RunMode(1);
  std::memset(tinyImage, 0, sizeof tinyImage);
  const Lines nand = {
      "umount /mnt/firm\tlogged",
      "umount /mnt/cfg\tlogged",
      "ubidetach /dev/ubi_ctrl -d 0\tlogged",
      "ubiformat /dev/mtd1 -q\tlogged",
      "ubiattach /dev/ubi_ctrl -d 0 -m 1\tlogged",
      "ubimkvol /dev/ubi0 -N rootfs1 -s 26MiB\tlogged",
      "ubimkvol /dev/ubi0 -N firm -s 15MiB\tlogged",
      "ubimkvol /dev/ubi0 -N cfg -s 59MiB\tlogged",
      "ubiupdatevol /dev/ubi0_0 /mnt/USB/merlinit.ufs\tlogged",
      "ubiupdatevol /dev/ubi0_1 /mnt/USB/merlfirm.ufs\tlogged",
      "ubiupdatevol /dev/ubi0_2 /mnt/USB/merlcfg.ufs\tlogged",
      "mount -t ubifs ubi0:firm /mnt/firm\tsim",
      "mount -t ubifs ubi0:cfg /mnt/cfg\tsim",
  };
  const Lines cmds = CommandsSinceMark();
  auto first = std::find(cmds.begin(), cmds.end(), nand.front());
  ASSERT_NE(first, cmds.end());
  EXPECT_EQ(Lines(first, first + static_cast<long>(std::min(nand.size(), static_cast<size_t>(cmds.end() - first)))), nand);
  for (const std::string& l : cmds) EXPECT_NE(l.rfind("rm /mnt/cfg", 0), 0u) << l;
  Lines want = {"Missing File: MACIDS.TXT"};
  want.insert(want.end(), kCompletion.begin(), kCompletion.end());
  EXPECT_EQ(BOOT_ResultLines(), want);
  const std::string id = Read(Path("/mnt/cfg/TINYIMGE.BIN"));
  ASSERT_EQ(id.size(), 124u);
  EXPECT_EQ(id.substr(8, 6), std::string(reinterpret_cast<const char*>(own), 6));
}

// On the board with identity 187 both interfaces get the card's next addresses.
TEST_F(Boot, SecondInterfaceAddressOnBoard187) {
  BoardID = 187;
  Insert();
  CompleteCard();
  Create();
  RunMode(1);
  EXPECT_EQ(BOOT_ResultLines(), kCompletion);
  const std::string id = Read(Path("/mnt/cfg/TINYIMGE.BIN"));
  ASSERT_EQ(id.size(), 124u);
  EXPECT_EQ(id.substr(8, 12), std::string("\x00\x0C\xB1\x00\x10\xFE\x00\x0C\xB1\x00\x10\xFF", 12));
  EXPECT_EQ(Read(Card("MACIDS.TXT")), "00:0C:B1:00:11:00\r\n00:0C:B1:00:1F:FF\r\n");
}

// On a running controller %SR3 = 22 opens the screen and another value leaves it
// without a reset. Leaving gives back what the screen took: the time slice, the
// watchdog's time, its own mount of the card, and drive A, which it released.
TEST_F(Boot, LeavingTheScreenGivesBackWhatItTook) {
  Insert();
  ASSERT_EQ(MountDrive(0), 1) << "the card in use as drive A";
  pDC = GDI_GetDisplayDC();
  OBJM_Init();
  PGM_Create(1);
  WatchDogDisable = 0;
  StartWatchdog();
  ASSERT_EQ(Watchdog_Timeout(), 5);
  SR_Put(3, 22);
  PGM_TheLoop();
  ASSERT_GT(num_dobjs, 0);
  ASSERT_EQ(Obj_ClassId(doTbl[0].record), CLS_BOOT);
  ObjInstance* boot = doTbl[0].instance;
  EXPECT_EQ(DntTmeSlc, 1);
  EXPECT_EQ(Watchdog_Timeout(), 180);
  EXPECT_FALSE(std::filesystem::is_symlink(Path("/mnt/USB0")));

  // The firmware mode on a card without an image ends with the card mounted.
  PGM_TheLoop();
  ASSERT_EQ(BOOT_StateOf(boot), 2);
  for (const auto& [x, y] : {std::pair{kFirmwareX, kFirmwareY}, std::pair{kYesX, kYesY}}) {
    const u32 at = static_cast<u32>(x) << 16 | static_cast<u32>(y);
    BOOT_Signal(doTbl[0].record, boot, OM_TOUCH, at);
    BOOT_Signal(doTbl[0].record, boot, OM_RELEASE, at);
  }
  PGM_TheLoop();
  ASSERT_EQ(BOOT_StateOf(boot), 6);
  EXPECT_EQ(BOOT_ResultLines(), Lines{"Missing File:corvoe/c/j/d"});
  EXPECT_TRUE(std::filesystem::is_symlink(Path("/mnt/USB")));

  SR_Put(3, 0);
  PGM_TheLoop();
  EXPECT_NE(PAGE_mode, 3) << "the installer is closed";
  EXPECT_EQ(DntTmeSlc, 0);
  EXPECT_EQ(Watchdog_Timeout(), 5);
  StopWatchdog();
  EXPECT_FALSE(std::filesystem::is_symlink(Path("/mnt/USB")));
  ASSERT_TRUE(std::filesystem::is_symlink(Path("/mnt/USB0")));
  EXPECT_EQ(MntDrive[0].mounted, 1);
  EXPECT_EQ(std::filesystem::read_symlink(Path("/mnt/USB0")), Path("/sim/cards/sd"));
}

}  // namespace
