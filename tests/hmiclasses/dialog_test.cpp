// DIALOG: status reports with the OK and RUN lamps, questions with OK and
// Cancel, the register-backup prompts and their countdown.
#include <string>
#include <vector>

#include "core/cfmgr.h"
#include "core/main.h"
#include "core/nvram.h"
#include "core/pgm.h"
#include "core/plc_regs.h"
#include "hmi/classes.h"
#include "hmi/cls_common.h"
#include "hmi/cls_dialog.h"
#include "platform/touch.h"
#include "tests/hmiclasses/cls_fixture.h"

// The source compiles in one batch with others of its program: its helpers
// keep to its own namespace.
namespace dialog_test {

namespace {

std::vector<int> g_answers;
void Record(int answer) { g_answers.push_back(answer); }

u32 At(i32 x, i32 y) { return static_cast<u32>(x) << 16 | static_cast<u32>(y); }

// Lamps: OK on (%SR34 set, no fault), RUN on (%SR5 = 2 with a plain ladder
// program) or flashing (%SR5 = 1).
void Lamps(bool okOn, int runMode) {
  SR_Put(34, okOn ? 1 : 0);
  SR_Put(55, 0);
  SR_Put(5, static_cast<u16>(runMode));
  LE_Put16(ladder_bl + BLK_HDR, 0);
}

class DialogTest : public ClsTest {
 protected:
  void SetUp() override {
    ClsTest::SetUp();
    g_answers.clear();
    PGM_SetPopupMode(1);
  }
  // Opens a dialog of `kind` the way the popup creation does.
  PopupInstance* Open(u16 kind) {
    DIALOG_BuildRecord(rec_, kind);
    auto* p = reinterpret_cast<PopupInstance*>(Inst());
    p->argument = kind;
    p->callback = Record;
    EXPECT_GE(DIALOG_Create(rec_, &p->head), sizeof(PopupInstance));
    return p;
  }
  u16 Scan(PopupInstance* p, u32 arg = 0) { return DIALOG_Signal(rec_, &p->head, OM_UPDATE, arg); }
  u16 Touch(PopupInstance* p, i32 x, i32 y) { return DIALOG_Signal(rec_, &p->head, OM_TOUCH, At(x, y)); }
  u8 rec_[DIALOG_RECORD_SIZE] = {};
};

// Centred 430 x 190 on 800 x 480: panel 185..615 x 145..335; one button
// 334..466 x 283..325 (grown by 1), two buttons 253..385 and 414..546.
constexpr int kOneX = 400, kBtnY = 304, kFirstX = 315, kSecondX = 480;

}  // namespace

TEST_F(DialogTest, StatusDialogClosesALittleOverASecondAfterBothLampsAreSteady) {
  Lamps(true, 2);
  PopupInstance* p = Open(1);
  EXPECT_EQ(p->head.rect.left, 185);
  EXPECT_EQ(p->head.rect.bottom, 335);
  EXPECT_EQ(Scan(p, 1), OS_REPAINT | OS_WANTFOCUS);  // the first scan
  for (int t = 0; t < 100; ++t) {
    ++sysTic;
    EXPECT_EQ(Scan(p), 0);
  }
  EXPECT_TRUE(g_answers.empty());  // 100 ticks: not yet
  ++sysTic;
  Scan(p);
  EXPECT_EQ(g_answers, std::vector<int>{0});
}

TEST_F(DialogTest, StatusDialogWaitsWhileALampFlashesOrInPopupMode2) {
  Lamps(true, 1);  // RUN flashing
  PopupInstance* p = Open(2);
  Scan(p, 1);
  for (int t = 0; t < 300; ++t) {
    ++sysTic;
    Scan(p);
  }
  EXPECT_TRUE(g_answers.empty());
  // Steady now: the timer starts from here.
  Lamps(true, 2);
  for (int t = 0; t <= 100; ++t) {
    ++sysTic;
    Scan(p);
  }
  EXPECT_TRUE(g_answers.empty());
  ++sysTic;
  Scan(p);
  EXPECT_EQ(g_answers, std::vector<int>{0});

  g_answers.clear();
  PGM_SetPopupMode(2);
  p = Open(1);
  for (int t = 0; t < 300; ++t) {
    ++sysTic;
    Scan(p);
  }
  EXPECT_TRUE(g_answers.empty());
}

TEST_F(DialogTest, LampsFollowTheControllerAndShowGreenWhenOn) {
  Lamps(true, 0);
  PopupInstance* p = Open(1);
  Scan(p, 1);
  Clear(dc_, 800, 480, 0);
  DIALOG_Paint(rec_, &p->head, 3);
  // Title band in red; the OK lamp green, the RUN lamp dark.
  EXPECT_EQ(Px(190, 150), 0xF820);
  const GDI_Rect okLamp{332, 215, 369, 242}, runLamp{482, 215, 519, 242};
  EXPECT_GT(Count(okLamp, 0x07E0), 500);
  EXPECT_EQ(Count(runLamp, 0x07E0), 0);
  Lamps(true, 2);
  EXPECT_EQ(Scan(p), OS_REPAINT);
  DIALOG_Paint(rec_, &p->head, 2);
  EXPECT_GT(Count(runLamp, 0x07E0), 500);
  // A flashing lamp follows the flash phase.
  Lamps(true, 1);
  sysFlash = 0;
  EXPECT_EQ(Scan(p), OS_REPAINT);
  EXPECT_EQ(Scan(p), 0);
  sysFlash = 1;
  EXPECT_EQ(Scan(p), OS_REPAINT);
}

TEST_F(DialogTest, ButtonsAnswerTheCallback) {
  struct Case {
    const char* what;
    u16 kind;
    int x, y;
    std::vector<int> answers;
  } const cases[] = {
      {"status OK", 1, kOneX, kBtnY, {0}},
      {"reset OK", 6, kOneX, kBtnY, {0}},
      {"load complete OK runs", 3, kFirstX, kBtnY, {4}},
      {"load complete Cancel", 3, kSecondX, kBtnY, {0}},
      {"run question OK", 4, kFirstX, kBtnY, {4}},
      {"outside the buttons", 3, 400, 200, {}},
      {"between the buttons", 3, 400, kBtnY, {}},
  };
  for (const Case& c : cases) {
    g_answers.clear();
    DntTmeSlc = 1;
    PopupInstance* p = Open(c.kind);
    Scan(p, 1);
    EXPECT_EQ(Touch(p, c.x, c.y), 0) << c.what;
    EXPECT_EQ(g_answers, c.answers) << c.what;
    EXPECT_EQ(BeepLength(), c.answers.empty() ? 0u : 3u) << c.what;
    if (!c.answers.empty() && c.answers[0] == 4) {
      EXPECT_EQ(DntTmeSlc, 0) << c.what;
    }
  }
}

TEST_F(DialogTest, RunQuestionDrawsCancelThatDoesNotAnswer) {
  PopupInstance* p = Open(4);
  Clear(dc_, 800, 480, 0);
  DIALOG_Paint(rec_, &p->head, 3);
  // A second button face right of OK.
  EXPECT_EQ(Px(kSecondX, 290), 0xC638);
  Touch(p, kSecondX, kBtnY);
  EXPECT_TRUE(g_answers.empty());
}

TEST_F(DialogTest, PromptsAnswerWithWideButtonsAndStayOpen) {
  struct Case {
    u16 kind;
    int x, y;
    std::vector<int> answers;
  } const cases[] = {
      {10, kFirstX, kBtnY, {1}},
      {10, kSecondX, kBtnY, {0}},
      {10, 245, kBtnY, {1}},   // 8 pixels left of OK
      {10, 240, kBtnY, {}},    // 13 pixels left
      {10, kSecondX, 278, {0}},  // 6 above Cancel
  };
  for (const Case& c : cases) {
    g_answers.clear();
    PopupInstance* p = Open(c.kind);
    Touch(p, c.x, c.y);
    EXPECT_EQ(g_answers, c.answers) << c.x << "," << c.y;
    EXPECT_EQ(BeepLength(), 0u) << "a prompt's button does not click";
  }
  // The larger register prompts: their buttons, found down the first and second
  // button's column, answer without a click as well.
  for (const u16 kind : {11, 12}) {
    for (const int x : {kFirstX, kSecondX}) {
      g_answers.clear();
      PopupInstance* p = Open(kind);
      for (int y = 70; y < 415 && g_answers.empty(); y += 4) Touch(p, x, y);
      EXPECT_EQ(g_answers, std::vector<int>{x == kFirstX ? 1 : 0}) << kind;
      EXPECT_EQ(BeepLength(), 0u) << "kind " << kind;
    }
  }
}

TEST_F(DialogTest, RegisterPromptTextsCarryTheRetainedDate) {
  SR_Put(47, 5);
  SR_Put(48, 3);
  SR_Put(49, 2026);
  Open(12);
  EXPECT_EQ(std::string(DIALOG_Text()),
            "Retained values are from 05-Mar-2026\1Check Battery\1\1No Register Backup\1AUTORUN Disabled\1\1"
            "Press OK:RUN with registers\1from 05-Mar-2026\1Press Cancel:Go to IDLE Mode");
  SR_Put(48, 13);  // no such month
  Open(11);
  EXPECT_EQ(std::string(DIALOG_Text()),
            "Retained values are from 05-----2026\1Check Battery\1\1No Register Backup / AUTORUN Enabled\1"
            "Using Registers value from 05-----2026\1Proceeding to RUN Mode in 30 sec.\1"
            "Press OK:RUN with registers\1from 05-----2026\1Press Cancel:Go to IDLE Mode");
}

TEST_F(DialogTest, AutorunPromptCountsThirtySecondsDownAndAnswersRun) {
  SR_Put(48, 1);
  PopupInstance* p = Open(11);
  // The prompts keep the record's rectangle.
  u8 rec[DIALOG_RECORD_SIZE];
  DIALOG_BuildRecord(rec, 11);
  EXPECT_EQ(p->head.rect.left, static_cast<i16>(LE_Get16(rec + OR_LEFT)));
  EXPECT_EQ(p->head.rect.bottom, static_cast<i16>(LE_Get16(rec + OR_BOTTOM)));
  EXPECT_EQ(Scan(p, 1), OS_REPAINT);
  Advance(9999);
  EXPECT_EQ(Scan(p), 0);
  for (int left = 29; left >= 1; --left) {
    Advance(left == 29 ? 1 : 10000);
    EXPECT_EQ(Scan(p), OS_REPAINT) << left;
    char want[40];
    std::snprintf(want, sizeof want, "in %2d sec.", left);
    EXPECT_NE(std::string(DIALOG_Text()).find(want), std::string::npos) << left;
    EXPECT_TRUE(g_answers.empty()) << left;
  }
  Advance(10000);
  Scan(p);
  EXPECT_EQ(g_answers, std::vector<int>{1});
  Advance(50000);
  Scan(p);
  EXPECT_EQ(g_answers, std::vector<int>{1});  // once
  // The countdown line is repainted on its own.
  Clear(dc_, 800, 480, 0);
  DIALOG_Paint(rec_, &p->head, 2);
  EXPECT_GT(Count(p->head.rect, 0), 0);
  EXPECT_GT(Count(p->head.rect, 0xC638), 1000);
}

TEST_F(DialogTest, ResetDialogNamesTheException) {
  SYS_ExcpAddr = 0x1234ABCD;
  Open(5);
  EXPECT_EQ(std::string(DIALOG_Text()), "Exception: 0x1234ABCD");
  SYS_ExcpAddr = reinterpret_cast<uintptr_t>(&CFM_LoadPgmException);
  Open(5);
  EXPECT_EQ(std::string(DIALOG_Text()), "Load Program Exception");
  SYS_ExcpAddr = reinterpret_cast<uintptr_t>(&CFM_LoadDatException);
  Open(5);
  EXPECT_EQ(std::string(DIALOG_Text()), "Load Clone.dat Exception");
  SYS_ExcpAddr = 0;
  Open(6);
  EXPECT_EQ(std::string(DIALOG_Text()), "Logic Watchdog Trip");
  Open(7);
  EXPECT_EQ(std::string(DIALOG_Text()), "System Watchdog Trip");
  Open(10);
  EXPECT_EQ(std::string(DIALOG_Text()), "Load from Backup?");
  Open(3);
  EXPECT_EQ(std::string(DIALOG_Text()), "Place in Run Mode?");
}

}  // namespace dialog_test
