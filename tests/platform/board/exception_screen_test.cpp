// The fatal-signal panel as the display shows it: its texts, the Yes and No
// buttons and the count, on a wide and on a 240-line display, and touches that
// act only on the buttons drawn.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <fstream>
#include <string>

#include "core/plc_regs.h"
#include "graphics/gdi.h"
#include "platform/system.h"
#include "tests/graphics/gfx_fixture.h"

namespace {

class ExceptionScreen : public GfxTest {
 protected:
  // A display of w x h.
  GDI_DC* Display(int w, int h) {
    std::ofstream(root_ + "/sim/board.conf") << "fb_width=" << w << "\nfb_height=" << h << "\n";
    EXPECT_EQ(GDI_Init(), 1);
    GDI_DC* dc = GDI_GetDisplayDC();
    Clear(dc, w, h, 0);
    return dc;
  }
  static u16 Px(GDI_DC* dc, int x, int y) { return reinterpret_cast<const u16*>(dc->page)[y * scr_wdt + x]; }
  // The display's size is the process's: the next test (the touch driver's scaling)
  // finds the default 800 x 480 again.
  void TearDown() override {
    Display(800, 480);
    GfxTest::TearDown();
  }
};

TEST_F(ExceptionScreen, APanelWithTheCauseTheQuestionTheButtonsAndTheCount) {
  GDI_DC* dc = Display(800, 480);
  SYS_DrawExceptionPanel(dc, SIGSEGV, 59);
  ExpectGolden("exception_segv_800x480", dc, 800, 480);
}

// On 240 lines the question takes two lines; the count is redrawn alone.
TEST_F(ExceptionScreen, OnA240LineDisplayTheQuestionTakesTwoLinesAndTheCountGoesDown) {
  GDI_DC* dc = Display(320, 240);
  SYS_DrawExceptionPanel(dc, SIGFPE, 59);
  SYS_DrawExceptionCount(dc, SIGFPE, 7);
  ExpectGolden("exception_fpe_320x240", dc, 320, 240);
}

TEST_F(ExceptionScreen, ABootFailureShowsTheErrorCodeAndNoButtons) {
  GDI_DC* dc = Display(800, 480);
  std::memcpy(tinyImage + 32, "SN-0042-BRD-77A-X", 17);
  SYS_DrawExceptionPanel(dc, 0, 59);
  ExpectGolden("exception_boot_failure_800x480", dc, 800, 480);
  EXPECT_EQ(SYS_ExceptionButton(dc, 0, 400 - 105, 300), 0);
  std::memset(tinyImage + 32, 0, 17);
}

// A touch acts where a button is drawn, and nowhere else: not above or below it
// in its column, not between the two, and not at all without a display.
TEST_F(ExceptionScreen, OnlyTheDrawnButtonsAct) {
  GDI_DC* dc = Display(800, 480);
  SYS_DrawExceptionPanel(dc, SIGABRT, 59);
  int yesRows = 0, noRows = 0;
  for (int y = 0; y < 480; ++y) {
    for (int x = 0; x < 800; x += 5) {
      const int b = SYS_ExceptionButton(dc, SIGABRT, x, y);
      if (b == 0) continue;
      EXPECT_NE(Px(dc, x, y), 0xFFDF) << "a touch at " << x << "," << y << " acts on the background";
      EXPECT_TRUE(b == 1 ? x >= 240 && x <= 350 : x >= 450 && x <= 560) << x << "," << y;
    }
    yesRows += SYS_ExceptionButton(dc, SIGABRT, 295, y) == 1;
    noRows += SYS_ExceptionButton(dc, SIGABRT, 505, y) == 2;
  }
  EXPECT_GT(yesRows, 20);
  EXPECT_LT(yesRows, 200) << "the Yes column above and below the button does nothing";
  EXPECT_EQ(noRows, yesRows);
  GDI_DC none{};
  EXPECT_EQ(SYS_ExceptionButton(&none, SIGABRT, 295, 300), 0);
  EXPECT_EQ(SYS_ExceptionButton(nullptr, SIGABRT, 295, 300), 0);
}

}  // namespace
