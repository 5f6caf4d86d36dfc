// Firmware update from the card: the newest update folder, the root image, and a
// copy that fails without a reboot.
#include "core/cf_fw_load.h"

#include "card_fixture.h"
#include "core/cfmgr.h"
#include "core/dpram.h"
#include "core/plc_regs.h"
#include "platform/persist.h"
#include "platform/syslink.h"

namespace {

// Runs a firmware update from a simulated card and checks what it leaves behind: the staged image,
// the persistent words, the request bits in system register 154 and the reboot count. SetUp
// replaces the reboot hook with a counter, so a test can see a reboot and carry on. Requests are
// set as bits in register 154, then handled by media-cycle passes or by a direct call.
int g_reboots = 0;

class Firmware : public CardTest {
 protected:
  void SetUp() override {
    CardTest::SetUp();
    PlcRegClear();
    SYS_ResetRCBs(2);
    CFM_CreateQueues();
    Dpram_Init();
    CFM_Open();
    g_reboots = 0;
    Fw_Reboot = [] { ++g_reboots; };
    Persist_Write(3, 0);
    Persist_Write(4, 0x1234);
    SR_Put(38, 1576);  // version 15, build 76
    Insert(0);
  }
  std::string Image(int seed) {
    std::string s(70000, '\0');
    // Images of different seeds must differ or the staging checks prove nothing: at i = 2, seed 1
    // gives 63 >> 3 = 7 and seed 2 gives 64 >> 3 = 8.
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>((i * 31 + static_cast<size_t>(seed)) >> 3);
    return s;
  }
  // Media-cycle passes with the server in between.
  void Cycles(int n) {
    for (int i = 0; i < n; ++i) {
      CFM_Update();
      CFM_TheLoop();
    }
  }
};

TEST_F(Firmware, NewestFolderImageIsStagedAndTheControllerReboots) {
  Put("UPDATE/V0015076/corvoe", Image(1));
  Put("UPDATE/V0016001/corvoe", Image(2));
  Put("UPDATE/NOTES.TXT", "x");
  SR_Put(154, 0x200);
  Cycles(8);
  EXPECT_EQ(g_reboots, 1);
  EXPECT_EQ(root.read("/mnt/firm/firmware"), Image(2));
  EXPECT_EQ(Persist_Read(3), 0x8000u);
  // SetUp stored 0x1234 here, so a zero shows that the update cleared the word.
  EXPECT_EQ(Persist_Read(4), 0u);
  EXPECT_EQ(SR_Get(154) & 0x4200, 0) << "done: the request is cleared, no failure";
  EXPECT_FALSE(root.read("/mnt/cfg/ladder.pgm").empty()) << "the program was saved";
  const std::string log = root.read("/sim/commands.log");
  EXPECT_NE(log.find("mount -t vfat /dev/mmcblk0p1 /mnt/USB\tsim"), std::string::npos) << log;
  EXPECT_NE(log.find("reboot\tlogged"), std::string::npos) << log;
}

TEST_F(Firmware, NothingNewerLeavesTheControllerAlone) {
  Put("UPDATE/V0015076/corvoe", Image(1));
  SR_Put(154, 0x8000);
  CfmListRequest req{};
  std::snprintf(req.path, sizeof req.path, "%s", "UPDATE\\*.*");
  // The only folder carries the running version, 15 build 76, so it is counted but not installed.
  EXPECT_EQ(GetFirmwareDir(0, &req), 0);
  EXPECT_EQ(req.count, 1u);
  EXPECT_EQ(g_reboots, 0);
  EXPECT_EQ(SR_Get(154) & 0x8000, 0);
  EXPECT_TRUE(root.read("/mnt/firm/firmware").empty());
}

TEST_F(Firmware, RootImageWaitsForTheCardAndAFailedCopyNeverReboots) {
  SR_Put(5, 2);
  SR_Put(154, 0x100);
  CfFirmwareTriggers();
  EXPECT_EQ(SR_Get(154) & 0x100, 0x100) << "no image yet: the request stays";
  EXPECT_EQ(SR_Get(5), 2) << "the controller keeps running";
  Put("corvoe", Image(3));
  // The staging folder cannot be written: the copy fails.
  std::filesystem::create_directories(root.path("/mnt"));
  std::filesystem::remove_all(root.path("/mnt/firm"));  // the board's volume, taken away
  // A plain file where the folder belongs makes the copy fail whatever rights the test runs with.
  std::ofstream(root.path("/mnt/firm")) << "not a folder";
  CfFirmwareTriggers();
  EXPECT_EQ(g_reboots, 0);
  EXPECT_EQ(SR_Get(154) & 0x4000, 0x4000);
  EXPECT_EQ(SR_Get(5), 2) << "mode restored";
  std::filesystem::remove(root.path("/mnt/firm"));
  SR_Put(154, 0x100);
  CfFirmwareTriggers();
  EXPECT_EQ(g_reboots, 1);
  EXPECT_EQ(root.read("/mnt/firm/firmware"), Image(3));
}

}  // namespace
