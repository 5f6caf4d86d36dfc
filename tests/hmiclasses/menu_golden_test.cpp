// The system menu's first page as the screen program opens it: title bar,
// indicator lamps, keypad buttons and the rows with the first link selected.
#include <vector>

#include "core/main.h"
#include "core/pgm.h"
#include "hmi/classes.h"
#include "hmi/keys.h"
#include "hmi/objm.h"
#include "tests/hmiclasses/cls_fixture.h"

int MENU_SetPage(u16 page);

namespace {

class MenuGolden : public ClsTest {
 protected:
  void SetUp() override {
    ClsTest::SetUp();
    ScreensUp();
  }
  void TearDown() override {
    ScreensDown();
    MENU_SetPage(1);
    ClsTest::TearDown();
  }
  // The built-in record: visible, border, focus from the start; title font 32,
  // %SR3 as its page register (not linked), system flag, first page from MENU_SetPage.
  void OpenSystemMenu(u16 page) {
    ASSERT_EQ(MENU_SetPage(page), 1);
    Rec r(CLS_MENU, 44);
    r.Flags(OF_VISIBLE | OF_BORDER | OF_FOCUS | OF_INITFOCUS).Rect(0, 0, 799, 479).Put16(18, 0xFFDF).Put16(20, 0);
    r.Put8(26, 2).Put8(27, 32).Put16(30, 38).Put16(32, 3104).Put8(35, 255).Put16(36, 1);
    OpenPage({r}, 0, 0xC638);
    OBJM_Update(dc_);
  }
};

TEST_F(MenuGolden, SystemMenuPageOne) {
  OpenSystemMenu(1);
  ExpectGolden("sysmenu_page1", dc_, 800, 480);
}

}  // namespace
