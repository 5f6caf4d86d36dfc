// The backup/restore dialog (system menu page 17) over the core's backup.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/bkuprstr.h"
#include "core/hdisk.h"
#include "hmi/cls_bkrstr.h"
#include "tests/hmi/sysscreens_fixture.h"

namespace {

int g_resets = 0;

class BackupScreen : public SysScreensTest {
 protected:
  void SetUp() override {
    SysScreensTest::SetUp();
    g_resets = 0;
    saved_ = Bkup_WarmReset;
    Bkup_WarmReset = [](const char*) { ++g_resets; };
    RestoreSRReg(0, 0, 0);  // the backup record of this root: none
    PlainProgram();
    SR_Put(3, 17);
    Passes(3);
    ASSERT_EQ(BkRstr_State(), 0);
  }
  void TearDown() override {
    Bkup_WarmReset = saved_;
    SysScreensTest::TearDown();
  }
  void Press(u32 button) {
    const GDI_Rect r = BkRstr_ButtonRect(button);
    Tap((r.left + r.right) / 2, (r.top + r.bottom) / 2);
  }
  bool BackupFile() { return std::filesystem::exists(root_.path("/mnt/cfg/bkpreg.dta")); }
  void (*saved_)(const char*) = nullptr;
};

constexpr u32 kR1 = (32768 - 1024) / 8;

TEST_F(BackupScreen, BackupThenRestoreBringsTheRegistersBackAndResets) {
  LE_Put16(plc_reg + kR1, 1234);
  Press(BKRSTR_BACKUP);
  EXPECT_EQ(BkRstr_State(), 1);
  EXPECT_FALSE(BkRstr_OkOnly());
  Press(BKRSTR_OK);
  EXPECT_EQ(BkRstr_State(), 0);
  EXPECT_TRUE(BackupFile());
  EXPECT_TRUE(SR_Get(164) & 0x08) << "backup present";
  LE_Put16(plc_reg + kR1, 5);
  Press(BKRSTR_RESTORE);
  EXPECT_FALSE(BkRstr_OkOnly()) << "a backup to restore: Ok and Cancel";
  Press(BKRSTR_OK);
  EXPECT_EQ(LE_Get16(plc_reg + kR1), 1234);
  EXPECT_EQ(g_resets, 1) << "a restore ends in the warm reset";
}

TEST_F(BackupScreen, CancelLeavesEverythingAsItWas) {
  LE_Put16(plc_reg + kR1, 7);
  Press(BKRSTR_BACKUP);
  Press(BKRSTR_CANCEL);
  EXPECT_EQ(BkRstr_State(), 0);
  EXPECT_FALSE(BackupFile());
  Key(1);  // the keys of the buttons: 1 backup, Enter
  Key(13);
  EXPECT_TRUE(BackupFile());
}

TEST_F(BackupScreen, AfterClearRestoreOffersOkAloneAndRestoresNothing) {
  Press(BKRSTR_BACKUP);
  Press(BKRSTR_OK);
  ASSERT_TRUE(BackupFile());
  Press(BKRSTR_CLEAR);
  Press(BKRSTR_OK);
  EXPECT_FALSE(BackupFile());
  EXPECT_FALSE(SR_Get(164) & 0x08);
  LE_Put16(plc_reg + kR1, 99);
  Press(BKRSTR_RESTORE);
  EXPECT_TRUE(BkRstr_OkOnly()) << "\"No Backup\" / \"to Restore!\"";
  Press(BKRSTR_CANCEL);
  EXPECT_EQ(BkRstr_State(), 1) << "no Cancel button";
  Key(27);
  EXPECT_EQ(BkRstr_State(), 1) << "Escape only beeps";
  Press(BKRSTR_OK);
  EXPECT_EQ(BkRstr_State(), 0);
  EXPECT_EQ(LE_Get16(plc_reg + kR1), 99);
  EXPECT_EQ(g_resets, 0);
  Press(BKRSTR_CLEAR);
  EXPECT_TRUE(BkRstr_OkOnly()) << "\"No Backup to Clear!\"";
}

// What the flash volume refuses of an action is said on the page's status line, not on
// the console alone: a restore whose registers cannot be stored runs on without the
// reset, and the operator who asked for it sees why. The next action that goes clears it.
TEST_F(BackupScreen, WhatTheVolumeRefusesIsSaidOnThePagesStatusLine) {
  struct Case {
    u32 button;
    const char* held;  // a file the volume cannot write or remove (a folder, not empty, in its way)
    const char* status;
    const char* console;  // the console says the same in full
  };
  for (const Case& c :
       {Case{BKRSTR_BACKUP, "/mnt/cfg/bkpreg.dta.tmp", "Backup not stored: a restart has the one before\n(Is a directory)",
             "register backup not stored (bkpreg.dta: Is a directory)"},
        Case{BKRSTR_RESTORE, "/mnt/cfg/autoreg.dta.tmp", "Restore not finished: registers not stored\n(Is a directory)",
             "register restore not finished: the backup's registers are back in this run but could not be stored "
             "(autoreg.dta: Is a directory)"},
        Case{BKRSTR_CLEAR, "/mnt/cfg/bkpreg.dta", "Backup not cleared: a restart has it back\n(the flash volume kept bkpreg.dta)",
             "register backup not cleared (bkpreg.dta: Directory not empty)"}}) {
    SCOPED_TRACE(c.status);
    g_resets = 0;
    ASSERT_EQ(CrtAutoSaveRegFile(), 1);  // the register file a restore stores into
    LE_Put16(plc_reg + kR1, 1234);
    if (c.button != BKRSTR_BACKUP) {
      Press(BKRSTR_BACKUP);
      Press(BKRSTR_OK);
      ASSERT_TRUE(BackupFile());
      ASSERT_EQ(BkRstr_Status(), "");
    }
    if (c.button == BKRSTR_CLEAR) std::filesystem::remove(root_.path("/mnt/cfg/bkpreg.dta"));
    std::filesystem::create_directories(root_.path(c.held) + "/held");
    LE_Put16(plc_reg + kR1, 5);
    Press(c.button);
    Press(BKRSTR_OK);
    EXPECT_EQ(BkRstr_State(), 0);
    EXPECT_EQ(BkRstr_Status(), c.status);
    EXPECT_EQ(g_resets, 0) << "nothing restarts over what the volume refused";
    EXPECT_NE(root_.read("/sim/console.log").find(c.console), std::string::npos) << root_.read("/sim/console.log");
    std::filesystem::remove_all(root_.path(c.held));
    std::filesystem::remove_all(root_.path("/mnt/cfg/bkpreg.dta"));
    Press(BKRSTR_BACKUP);
    Press(BKRSTR_OK);
    EXPECT_EQ(BkRstr_Status(), "") << "a backup the volume took";
  }
}

TEST_F(BackupScreen, ExitClosesTheDialog) {
  ASSERT_GT(num_dobjs, 0);
  Press(BKRSTR_EXIT);
  Passes(2);
  EXPECT_NE(SR_Get(3), 17);
  EXPECT_EQ(morfIndex, 0);
}

}  // namespace
