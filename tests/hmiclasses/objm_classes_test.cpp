// The classes inside the object manager: a page button that is refused shows
// "ACCESS DENIED", a page button switches screens, the status popup closes by
// itself, the restore prompts of the register load wait for their answer.
#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "core/crc16.h"
#include "core/hdisk.h"
#include "core/main.h"
#include "core/nvram.h"
#include "core/pgm.h"
#include "core/plc_regs.h"
#include "support/inert_class.h"
#include "graphics/vidmgr.h"
#include "hmi/classes.h"
#include "hmi/cls_dialog.h"
#include "hmi/keys.h"
#include "hmi/objm.h"
#include "platform/syslink.h"
#include "platform/touch.h"
#include "tests/hmiclasses/cls_fixture.h"

namespace {

std::vector<int> g_answers;
void Record(int answer) { g_answers.push_back(answer); }

class ObjmClassesTest : public ClsTest {
 protected:
  void SetUp() override {
    ClsTest::SetUp();
    // The class table with these classes in their rows.
    for (u16 i = 0; i < OBJ_CLASS_COUNT; ++i) table_[i] = oDefTbl[i];
    table_[CLS_TEXT] = {32, TEXT_Create, TEXT_Paint, TEXT_Signal, TEXT_Destroy, OBJ_INST_DEFAULT};
    table_[CLS_PAGE] = {40, PAGE_Create, PAGE_Paint, PAGE_Signal, PAGE_Destroy, OBJ_INST_DEFAULT};
    table_[CLS_DIALOG] = {32, DIALOG_Create, DIALOG_Paint, DIALOG_Signal, DIALOG_Destroy, OBJ_INST_DEFAULT};
    OBJM_UseClassTable(table_.data());
    g_answers.clear();
    ScreensUp();
    OBJM_FlushUserScreens();
    OBJM_TakeSwitch();
  }
  void TearDown() override {
    ScreensDown();
    OBJM_UseClassTable(nullptr);
    PGM_state = 0;
    vex_pgm = nullptr;
    vex_pgm_len = 0;
    pPGM_ExtRef = nullptr;
    pPageExtRef = nullptr;
    ClsTest::TearDown();
  }
  void Touch(u32 code, i32 x, i32 y) {
    KEY_Press(code, x, y);
    OBJM_Update(dc_);
  }
  std::array<ObjClassOps, OBJ_CLASS_COUNT> table_{};
};

// A page button at (100,100)-(199,159) taking touches directly.
Rec Button(u16 target, u16 level, u32 flags = 0x4009) {
  Rec r(static_cast<u16>(CLS_PAGE | level << 12), 48);
  r.Flags(flags).Rect(100, 100, 199, 159).Put16(18, 0x001F).Put16(20, 0xFFDF).Put16(36, target).Put8(38, 16);
  return r.OwnLength();
}

// The message box's OK button on 800 x 480: 307..493 x 275..316.
constexpr i32 kOkX = 400, kOkY = 295;

}  // namespace

TEST_F(ObjmClassesTest, RefusedButtonShowsAccessDeniedUntilOkIsPressedAndReleased) {
  NobodyLoggedIn();
  OpenPage({Button(5, 3)});
  SR_Put(1, 0);
  Touch(0x200, 150, 130);
  EXPECT_EQ(fDispMesg, 1);
  EXPECT_EQ(SR_Get(1), 0);
  EXPECT_EQ(BeepLength(), 125u);
  // "ACCESS DENIED" in black between the title band and the OK button.
  EXPECT_GT(Count({300, 205, 500, 270}, 0x0000), 50);
  // Pressing OK and sliding off it keeps the box.
  Touch(0x200, kOkX, kOkY);
  Touch(0x200, 100, 100);
  Touch(0x100, 100, 100);
  EXPECT_EQ(fDispMesg, 1);
  // The button under the box gets no touch while it is shown.
  Touch(0x200, 150, 130);
  Touch(0x100, 150, 130);
  EXPECT_EQ(fDispMesg, 1);
  EXPECT_EQ(SR_Get(1), 0);
  // Press and release on OK closes it.
  Touch(0x200, kOkX, kOkY);
  EXPECT_EQ(fDispMesg, 1);
  Touch(0x100, kOkX, kOkY);
  EXPECT_EQ(fDispMesg, 0);
  // The page is painted again: the button face is back where the box was.
  EXPECT_EQ(Px(150, 105), 0x001F);
}

TEST_F(ObjmClassesTest, ButtonSwitchesScreenAndBackButtonPops) {
  PAGE_mode = 1;
  PAGE_current = 1;
  OpenPage({Button(2, 0, 0x4049)});
  Touch(0x200, 150, 130);
  Touch(0x100, 150, 130);
  EXPECT_EQ(SR_Get(1), 2);
  EXPECT_EQ(OBJM_TakeSwitch(), 2);
  EXPECT_EQ(pushCount, 1);
  // On screen 2 a back button returns to screen 1.
  PAGE_current = 2;
  OpenPage({Button(0, 0, 0x40C9)}, 1);
  SR_Put(1, 0);
  Touch(0x200, 150, 130);
  EXPECT_EQ(SR_Get(1), 1);
  EXPECT_EQ(pushCount, 0);
}

TEST_F(ObjmClassesTest, StatusPopupClosesItselfALittleOverASecondAfterTheLampsSettle) {
  OpenPage({Button(2, 0)});
  SR_Put(34, 1);
  SR_Put(55, 0);
  SR_Put(5, 2);
  LE_Put16(ladder_bl + BLK_HDR, 0);
  PGM_SetPopupMode(1);
  u8 rec[DIALOG_RECORD_SIZE];
  DIALOG_BuildRecord(rec, 1);
  ASSERT_EQ(OBJM_CreatePopup(dc_, rec, Record, 1), 1u);
  EXPECT_EQ(fPopup, 1);
  EXPECT_EQ(Px(300, 150), 0xF820);  // the dialog's title band
  for (int t = 0; t <= 100 && fPopup; ++t) {
    OBJM_Update(dc_);
    ++sysTic;
  }
  EXPECT_EQ(fPopup, 1);
  OBJM_Update(dc_);
  EXPECT_EQ(fPopup, 0);
  EXPECT_EQ(g_answers, std::vector<int>{0});
  EXPECT_EQ(Px(300, 150), 0x0000);  // the page's background again
}

TEST_F(ObjmClassesTest, LoadCompleteOkAnswersRunAndCloses) {
  OpenPage({Button(2, 0)});
  u8 rec[DIALOG_RECORD_SIZE];
  DIALOG_BuildRecord(rec, 3);
  ASSERT_EQ(OBJM_CreatePopup(dc_, rec, Record, 3), 1u);
  Touch(0x200, 315, 304);
  EXPECT_EQ(g_answers, std::vector<int>{4});
  EXPECT_EQ(fPopup, 0);
  // The page button under it did not see the touch.
  EXPECT_EQ(OBJM_TakeSwitch(), 0xFFFF);
}

// ------------------------------------------------- restore prompts at start-up

namespace {

// The operator's answers to the prompts in turn ('y' OK, 'n' Cancel, '-' none),
// and the prompt kinds seen.
std::string g_plan;
std::vector<u16> g_kinds;
size_t g_asked = 0;
u32 g_ticks = 0;

void PromptTick() {
  if (++g_ticks > 20000) {
    ADD_FAILURE() << "the prompt never closed";
    SetLoadState(0);
    return;
  }
  ClsTest_Advance(1000);  // 100 ms a pass
  if (!fPopup || num_dobjs == 0) return;
  const auto* p = reinterpret_cast<const PopupInstance*>(doTbl[num_dobjs - 1].instance);
  if (g_kinds.size() == g_asked) g_kinds.push_back(p->argument);
  if (g_asked >= g_plan.size() || g_plan[g_asked] == '-') return;
  const i32 y = p->argument == 10 ? 304 : 384;
  KEY_Press(0x200, g_plan[g_asked] == 'y' ? 315 : 480, y);
  ++g_asked;
}

class RestorePromptTest : public ObjmClassesTest {
 protected:
  void SetUp() override {
    ObjmClassesTest::SetUp();
    g_plan.clear();
    g_kinds.clear();
    g_asked = 0;
    g_ticks = 0;
    Hdisk_SetPromptTick(PromptTick);
    std::filesystem::create_directories(root_ + "/mnt/cfg");
  }
  void TearDown() override {
    Hdisk_SetPromptTick(nullptr);
    ObjmClassesTest::TearDown();
  }
  // A register backup holding marker 0x1111 and an autosave holding 0x2222, both
  // asking (%SR180 = 1); no clean power-down.
  void Files(u16 sr164) {
    SR_Put(180, 1);
    SR_Put(164, sr164);
    PutR(20, 0x1111);
    ASSERT_EQ(BkpRegisters(), 1);
    PutR(20, 0x2222);
    ASSERT_TRUE(Hdisk_WriteFile("/mnt/cfg/autoreg.dta", {}));
    ASSERT_EQ(AutoSaveRegisters(), 1);
    PutR(20, 0);
  }
};

}  // namespace

TEST_F(RestorePromptTest, YesToTheBackupRestoresIt) {
  Files(0);
  g_plan = "y";
  EXPECT_EQ(AutoLoadRegisters(), 1);
  EXPECT_EQ(GetR(20), 0x1111);
  EXPECT_EQ(g_kinds, std::vector<u16>{10});
  EXPECT_EQ(fPopup, 0);
}

TEST_F(RestorePromptTest, NoToTheBackupAsksAboutTheAutosave) {
  struct Case {
    const char* plan;
    u16 sr5;
  } const cases[] = {{"ny", 2}, {"nn", 0}};
  for (const Case& c : cases) {
    Files(0);
    g_plan = c.plan;
    g_kinds.clear();
    g_asked = 0;
    EXPECT_EQ(AutoLoadRegisters(), 1) << c.plan;
    EXPECT_EQ(GetR(20), 0x2222) << c.plan;
    EXPECT_EQ(SR_Get(5), c.sr5) << c.plan;
    EXPECT_EQ(g_kinds, (std::vector<u16>{10, 12})) << c.plan;
  }
}

TEST_F(RestorePromptTest, AutorunPromptRunsAfterItsCountdown) {
  Files(0x10);
  g_plan = "n-";
  EXPECT_EQ(AutoLoadRegisters(), 1);
  EXPECT_EQ(g_kinds, (std::vector<u16>{10, 11}));
  EXPECT_EQ(SR_Get(5), 2);
  // 30 s of 100 ms passes, and a little more.
  EXPECT_GE(g_ticks, 300u);
  EXPECT_LT(g_ticks, 320u);
}

TEST_F(RestorePromptTest, NoPromptWithoutItsRegister) {
  Files(0);
  SR_Put(180, 0);
  ASSERT_EQ(BkpRegisters(), 1);
  PutR(20, 0);
  EXPECT_EQ(AutoLoadRegisters(), 1);
  EXPECT_TRUE(g_kinds.empty());
  EXPECT_EQ(g_ticks, 0u);
}

TEST_F(RestorePromptTest, APromptThatCannotShowIsTakenAsYes) {
  // A class that shows nothing in the dialog's row: nobody could answer.
  table_[CLS_DIALOG] = {32, Inert_Create, Inert_Paint, Inert_Signal, Inert_Destroy, OBJ_INST_DEFAULT};
  OBJM_UseClassTable(table_.data());
  Files(0);
  EXPECT_EQ(AutoLoadRegisters(), 1);
  EXPECT_EQ(GetR(20), 0x1111);
  EXPECT_EQ(g_ticks, 0u);
  EXPECT_EQ(fPopup, 0);
}

// ------------------------------------------------ the screen program driver

namespace {

// A screen program of two pages (0 and 1, screens 1 and 2), home page 0: page 0
// has a button to screen 2 (pushing screen 1), page 1 a back button.
std::vector<u8> TwoPageProgram() {
  std::vector<u8> p(16, 0);
  LE_Put16(&p[SH_PAGES], 2);
  LE_Put16(&p[SH_HOME], 0);
  LE_Put16(&p[SH_LENGTH], 16);
  const u16 background[2] = {0x1000, 0x2000};
  const Rec buttons[2] = {Button(2, 0, 0x4049), Button(0, 0, 0x40C9)};
  for (u16 n = 0; n < 2; ++n) {
    std::vector<u8> page(14, 0);
    LE_Put16(&page[PR_NUMBER], n);
    LE_Put16(&page[PR_COUNT], 1);
    LE_Put16(&page[PR_BKCOLOR], background[n]);
    p.insert(p.end(), page.begin(), page.end());
    p.insert(p.end(), buttons[n].b.begin(), buttons[n].b.end());
  }
  return p;
}

}  // namespace

TEST_F(ObjmClassesTest, PageButtonsOpenPagesOfTheScreenProgram) {
  const std::vector<u8> prog = TwoPageProgram();
  std::memcpy(vex_pgm_bl + BLK_HDR, prog.data(), prog.size());
  Blk_SetHeader(vex_pgm_bl, crc16(prog.data(), static_cast<u32>(prog.size())), static_cast<u32>(prog.size()));
  PGM_Create(1);
  PGM_TheLoop();
  ASSERT_EQ(PGM_state, 5);
  EXPECT_EQ(PAGE_current, 1);
  EXPECT_EQ(Px(10, 10), 0x1000);
  KEY_Press(0x200, 150, 130);
  KEY_Press(0x100, 150, 130);
  for (int i = 0; i < 3; ++i) PGM_TheLoop();
  EXPECT_EQ(PAGE_current, 2);
  EXPECT_EQ(Px(10, 10), 0x2000);
  KEY_Press(0x200, 150, 130);
  KEY_Press(0x100, 150, 130);
  for (int i = 0; i < 3; ++i) PGM_TheLoop();
  EXPECT_EQ(PAGE_current, 1);
  EXPECT_EQ(Px(10, 10), 0x1000);
  PGM_Destroy();
}

TEST_F(ObjmClassesTest, StatusPopupOfTheDriverShowsTheLampsAndClosesWhenTheyAreSteady) {
  const std::vector<u8> prog = TwoPageProgram();
  std::memcpy(vex_pgm_bl + BLK_HDR, prog.data(), prog.size());
  Blk_SetHeader(vex_pgm_bl, crc16(prog.data(), static_cast<u32>(prog.size())), static_cast<u32>(prog.size()));
  SR_Put(34, 1);
  SR_Put(55, 0);
  SR_Put(5, 0);  // not running: the RUN lamp is off
  LE_Put16(ladder_bl + BLK_HDR, 0);
  PGM_SetPopupMode(1);
  PGM_Create(1);
  PGM_TheLoop();
  PGM_TheLoop();
  ASSERT_EQ(fPopup, 1);
  // The dialog's title band over the page, the OK lamp lit, RUN dark.
  EXPECT_EQ(Px(300, 150), 0xF820);
  EXPECT_GT(Count({332, 220, 367, 245}, 0x07E0), 500);
  EXPECT_EQ(Count({482, 220, 517, 245}, 0x07E0), 0);
  // Running: both lamps steady; the popup stays 100 ticks and closes after.
  SR_Put(5, 2);
  for (int t = 0; t < 100; ++t) {
    PGM_TheLoop();
    ++sysTic;
  }
  EXPECT_EQ(fPopup, 1);
  EXPECT_GT(Count({482, 220, 517, 245}, 0x07E0), 500);
  PGM_TheLoop();
  ++sysTic;
  PGM_TheLoop();
  EXPECT_EQ(fPopup, 0);
  EXPECT_EQ(PGM_popupState, 0);
  EXPECT_EQ(Px(300, 150), 0x1000);  // page 0's background again
  PGM_Destroy();
}
