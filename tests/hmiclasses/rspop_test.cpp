// RSPop, the recipe popup, opened from a recipe field on a page of the object
// manager, over a recipe file on the simulated card served by the card manager.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/cf_api.h"
#include "core/cfmgr.h"
#include "core/dpram.h"
#include "core/main.h"
#include "core/nvram.h"
#include "core/plc_regs.h"
#include "datalog/recipe.h"
#include "hmi/classes.h"
#include "hmi/cls_rspop.h"
#include "hmi/keypad_common.h"
#include "hmi/keys.h"
#include "hmi/objm.h"
#include "platform/board.h"
#include "platform/fx_api.h"
#include "platform/syslink.h"
#include "platform/touch.h"
#include "sim/volumes.h"
#include "support/card_stack.h"
#include "support/recipe_table.h"
#include "tests/hmiclasses/cls_fixture.h"

namespace {

// Sugar (grams, editable), Flour (signed, editable), Note (text, editable), Lot (read only).
const char kTable[] =
    "recipe name=Cakes file=A:\\RECIPES\\CAKE.CSV select=%R300\n"
    "column kind=numeric reg=%R310 format=1 width=6 keep unit=g\n"
    "column kind=numeric reg=%R311 format=2 width=6 keep\n"
    "column kind=text reg=%R320 width=20 keep\n"
    "column kind=numeric reg=%R312 format=1 width=4\n";

const char kFile[] = "Recipe,Sugar,Flour,Note,Lot\nBREAD,5,-7,plain,1\nCAKE,120,-450,sweet,2\nPIE,1,2,x,3\n";

// Window of the popup on the 800 x 480 display: 640 x 480 from x 80.
constexpr int kL = 80, kT = 0, kR = 720, kB = 480;
int KeyX() { return kR - 73 + 30; }
int KeyY(int i) { return kB - 400 + 66 * i + 30; }
enum { kPageUp, kPageDown, kUp, kDown, kExit, kEnter };

class RecipePopup : public ClsTest {
 protected:
  void SetUp() override {
    ClsTest::SetUp();
    ScreensUp();
    std::string err;
    ASSERT_TRUE(CardStack_Up(root_, &err)) << err;
    Recipe_Reset();
    ASSERT_TRUE(InstallRecipeTable(kTable, &err)) << err;
    Put("RECIPES/CAKE.CSV", kFile);
    SetText(300, "CAKE");
  }
  void TearDown() override {
    ScreensDown();
    Recipe_Reset();
    ClsTest::TearDown();
  }

  std::string Card(const std::string& rel) { return root_ + "/sim/cards/sd/" + rel; }
  void Put(const std::string& rel, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(Card(rel)).parent_path());
    std::ofstream(Card(rel), std::ios::binary) << text;
  }
  std::string Get(const std::string& rel) {
    std::ifstream in(Card(rel), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static void SetText(u32 r, const std::string& s) { std::memcpy(&plc_reg[(RegR(r) - 1024) / 8], s.c_str(), s.size() + 1); }
  static std::string Text(u32 r) { return reinterpret_cast<const char*>(&plc_reg[(RegR(r) - 1024) / 8]); }

  // A page with one recipe field: Enter action, rename, access level.
  void Open(u16 action, bool rename = false, u16 level = 0, bool tap = true, u32 flags = 0x101) {
    Rec r(CLS_EDIT, 80);
    r.Put16(0, static_cast<u16>(CLS_EDIT | level << 12));
    r.Flags(flags).Rect(10, 10, 209, 49).Put16(18, 0xFFDF).Put16(20, 0);
    r.Put16(32, 0).Put16(34, RegR(1)).Put8(36, 1);
    r.Put16(38, static_cast<u16>(action | 0x08 | (rename ? 0x10 : 0))).Put32(52, 0).Put16(56, 14).Put8(61, 32);
    r.OwnLength();
    OpenPage({r});
    OBJM_Update(dc_);
    if (!tap) return;
    Tap(20, 20);
    Settle();
  }
  void Pump() {
    CFM_ServiceMailbox();
    CFM_TheLoop();
    CFM_ServiceMailbox();
  }
  // Screen passes and card manager passes until the popup is idle (or closed).
  void Settle() {
    for (int k = 0; k < 40; ++k) {
      OBJM_Update(dc_);
      Pump();
      if (!Opened() || RSPop_State() == 1 || RSPop_State() == 2 || RSPop_State() == 5) {
        OBJM_Update(dc_);
        return;
      }
    }
  }
  void Key(int i) {
    Tap(KeyX(), KeyY(i));
    Settle();
  }
  bool Opened() const { return morfIndex > 0; }
  // The middle of list row k.
  int RowY(int k) {
    i32 h = 0;
    GDI_SelectFont(dc_, 32, nullptr, &h);
    return kT + 42 + k * (h + 2) + h / 2;
  }
  std::vector<std::string> Rows() const {
    std::vector<std::string> out;
    for (u16 k = 0; k < RSPop_Rows() && *RSPop_RowText(k); ++k) out.push_back(RSPop_RowText(k));
    return out;
  }
};

using Texts = std::vector<std::string>;

TEST_F(RecipePopup, ListsTheProductsAndSelectsTheCurrentOne) {
  Open(3);
  ASSERT_TRUE(Opened());
  EXPECT_EQ(RSPop_View(), 1);
  EXPECT_EQ(Rows(), (Texts{"BREAD", "CAKE", "PIE"}));
  EXPECT_EQ(RSPop_Selected(), 1);
  EXPECT_FALSE(RSPop_ScrollShown());
  EXPECT_STREQ(RSPop_Title(), "Cakes");
  // The window and its title bar as drawn.
  EXPECT_EQ(Px(kL + 10, kT + 20), 63);
  EXPECT_EQ(Px(kL + 200, kT + 300), 0xC638);
  // Exit in the product list closes the popup.
  Key(kExit);
  EXPECT_FALSE(Opened());
}

// A display-only field's one-bit register rising opens the popup.
TEST_F(RecipePopup, ARisingTriggerOpensThePopup) {
  PutR(1, 1);  // already on when the page opens: no edge
  Open(3, false, 0, false, 0x001);
  auto pass = [&] {
    sysTic += 20;
    OBJM_Update(dc_);
  };
  for (int k = 0; k < 3; ++k) pass();
  EXPECT_FALSE(Opened());
  PutR(1, 0);
  pass();
  PutR(1, 1);
  pass();
  Settle();
  ASSERT_TRUE(Opened());
  EXPECT_EQ(Rows(), (Texts{"BREAD", "CAKE", "PIE"}));
}

TEST_F(RecipePopup, ScrollsALongListWithoutPassingItsEnds) {
  std::string file = "Recipe,Sugar,Flour,Note,Lot\n";
  for (int k = 0; k < 40; ++k) file += "ROW" + std::to_string(k) + "," + std::to_string(k) + ",0,n,0\n";
  Put("RECIPES/CAKE.CSV", file);
  SetText(300, "ROW30");
  Open(3);
  // Fewer than a page follow the current row: the last page, the row selected in it.
  EXPECT_EQ(RSPop_Count(), 40);
  EXPECT_EQ(RSPop_Top(), 24);
  EXPECT_EQ(RSPop_Selected(), 6);
  EXPECT_TRUE(RSPop_ScrollShown());
  EXPECT_EQ(Rows().front(), "ROW24");
  for (int k = 0; k < 9; ++k) Key(kDown);
  EXPECT_EQ(RSPop_Selected(), 15);
  Key(kDown);  // the last entry: nothing changes
  EXPECT_EQ(RSPop_Top(), 24);
  EXPECT_EQ(RSPop_Selected(), 15);
  Key(kPageUp);
  EXPECT_EQ(RSPop_Top(), 8);
  EXPECT_EQ(Rows().front(), "ROW8");
  Key(kPageUp);
  Key(kPageUp);
  EXPECT_EQ(RSPop_Top(), 0);
  for (int k = 0; k < 16; ++k) Key(kUp);
  EXPECT_EQ(RSPop_Selected(), 0);
  Key(kUp);  // the first row of the first page: nothing changes
  EXPECT_EQ(RSPop_Top(), 0);
  EXPECT_EQ(RSPop_Selected(), 0);
  Key(kPageDown);
  EXPECT_EQ(RSPop_Top(), 16);
  // A touched row is selected.
  Tap(kL + 100, RowY(3));
  EXPECT_EQ(RSPop_Selected(), 3);
}

TEST_F(RecipePopup, AHeldArrowRepeatsAfterASecondEvery30Ms) {
  std::string file = "Recipe,Sugar,Flour,Note,Lot\n";
  for (int k = 0; k < 40; ++k) file += "ROW" + std::to_string(k) + ",1,0,n,0\n";
  Put("RECIPES/CAKE.CSV", file);
  SetText(300, "ROW0");
  Open(3);
  EXPECT_EQ(RSPop_Selected(), 0);
  KEY_Press(TCH_CODE_DOWN, KeyX(), KeyY(kDown));
  Settle();
  EXPECT_EQ(RSPop_Selected(), 1);  // the touch acts at once
  for (int k = 0; k < 10; ++k) {
    sysTic += 10;
    Settle();
  }
  EXPECT_EQ(RSPop_Selected(), 1) << "no repeat within the first second";
  sysTic += 5;
  Settle();
  EXPECT_EQ(RSPop_Selected(), 2);
  for (int k = 0; k < 5; ++k) {
    sysTic += 3;
    Settle();
  }
  EXPECT_EQ(RSPop_Selected(), 7) << "every 30 ms";
  KEY_Press(TCH_CODE_UP, KeyX(), KeyY(kDown));
  Settle();
  sysTic += 100;
  Settle();
  EXPECT_EQ(RSPop_Selected(), 7) << "released: no more repeats";
}

TEST_F(RecipePopup, OpensAProductAndEditsAValueThroughTheKeypad) {
  Put("RECIPES/CAKE.CSV", "Recipe,Sugar,Flour,Note,Lot\nBREAD,5,-7,plain,1\nCAKE,120,zz,sweet,2\n");
  PutR(310, 9);
  Open(3, true);
  Key(kEnter);  // open CAKE
  EXPECT_EQ(RSPop_View(), 0);
  EXPECT_STREQ(RSPop_Title(), "CAKE");
  // The product's name first (it can be renamed), then name, value and unit; a
  // value the column cannot take shows "Config Error".
  EXPECT_EQ(Rows(), (Texts{"CAKE", "Sugar 120 g", "Flour Config Error", "Note sweet", "Lot 2"}));
  Key(kDown);
  Key(kEnter);
  ASSERT_TRUE(RSPop_Editing());
  const EditInstance* e = Kpd_Requester();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->fcb.kind, FK_UDEC);
  // The numeric keypad: 1, 3, 5, Enter.
  const int kx = 400 - 274, ky = 240 - 229;
  Tap(kx + 25 + 30, ky + 115 + 30);
  Tap(kx + 187 + 30, ky + 115 + 30);
  Tap(kx + 106 + 30, ky + 196 + 30);
  Tap(kx + 368 + 60, ky + 358 + 30);
  EXPECT_FALSE(RSPop_Editing());
  Settle();
  EXPECT_EQ(RSPop_State(), 2) << "a save asks first";
  // Cancel: the file keeps its value.
  const int okY = 157 + 165 - 30;
  Tap(kL + 152 + 335 - 60, okY);
  Settle();
  EXPECT_EQ(Get("RECIPES/CAKE.CSV"), "Recipe,Sugar,Flour,Note,Lot\nBREAD,5,-7,plain,1\nCAKE,120,zz,sweet,2\n");
  EXPECT_EQ(Rows()[1], "Sugar 120 g");
  // Again, and Ok.
  Key(kEnter);
  Tap(kx + 25 + 30, ky + 115 + 30);
  Tap(kx + 368 + 60, ky + 358 + 30);
  Settle();
  ASSERT_EQ(RSPop_State(), 2);
  Tap(kL + 152 + 60, okY);
  Settle();
  EXPECT_EQ(Get("RECIPES/CAKE.CSV"), "Recipe,Sugar,Flour,Note,Lot\nBREAD,5,-7,plain,1\nCAKE,1,zz,sweet,2\n");
  EXPECT_EQ(Rows()[1], "Sugar 1 g");
  EXPECT_EQ(GetR(310), 9) << "the registers stay as they were";
  // The read-only column refuses the keypad.
  Key(kDown);
  Key(kDown);
  Key(kDown);
  Key(kEnter);
  EXPECT_FALSE(RSPop_Editing());
  // Exit goes back to the product list.
  Key(kExit);
  EXPECT_EQ(RSPop_View(), 1);
  EXPECT_TRUE(Opened());
}

// With rename on, an opened product's name is its first row: scrolled away with
// the ingredients below it, back when the list returns to its top.
TEST_F(RecipePopup, TheNameRowScrollsAwayAndComesBack) {
  std::string table = "recipe name=Long file=A:\\RECIPES\\CAKE.CSV select=%R300\n";
  std::string header = "Recipe", row = "CAKE";
  for (int c = 1; c <= 20; ++c) {
    table += "column kind=numeric reg=%R" + std::to_string(400 + c) + " format=1 width=4 keep\n";
    header += ",C" + std::to_string(c);
    row += "," + std::to_string(c);
  }
  std::string err;
  ASSERT_TRUE(InstallRecipeTable(table, &err)) << err;
  Put("RECIPES/CAKE.CSV", header + "\n" + row + "\n");
  Open(3, true);
  Key(kEnter);
  ASSERT_EQ(RSPop_View(), 0);
  EXPECT_EQ(RSPop_Count(), 21);
  EXPECT_TRUE(RSPop_ScrollShown());
  EXPECT_EQ(Rows().front(), "CAKE");
  EXPECT_EQ(Rows().back(), "C15 15");
  for (int k = 0; k < 15; ++k) Key(kDown);
  EXPECT_EQ(RSPop_Selected(), 15);
  Key(kDown);
  EXPECT_EQ(RSPop_Top(), 1);
  EXPECT_EQ(Rows().front(), "C1 1") << "the name row scrolled away";
  EXPECT_EQ(Rows().back(), "C16 16");
  Key(kPageDown);
  EXPECT_EQ(RSPop_Top(), 5);
  EXPECT_EQ(Rows().back(), "C20 20");
  Key(kPageUp);
  EXPECT_EQ(RSPop_Top(), 0);
  EXPECT_EQ(Rows().front(), "CAKE") << "back at the top";
}

TEST_F(RecipePopup, RenamesAProductOnTheKeyboard) {
  Open(3, true);
  Key(kEnter);
  ASSERT_EQ(RSPop_View(), 0);
  Key(kEnter);  // the name row
  ASSERT_TRUE(RSPop_Editing());
  EXPECT_EQ(Kpd_Requester()->fcb.kind, FK_TEXT);
  // The keyboard (640 x 480 from x 80): "7", "8", a comma (refused), Enter.
  Tap(80 + 28 + 59 * 6 + 20, 179 + 20);
  Tap(80 + 28 + 59 * 7 + 20, 179 + 20);
  Tap(80 + 28 + 59 * 7 + 20, 120 + 20);
  Tap(80 + 500 + 50, 415 + 20);
  Settle();
  EXPECT_EQ(Get("RECIPES/CAKE.CSV"), "Recipe,Sugar,Flour,Note,Lot\nBREAD,5,-7,plain,1\n78,120,-450,sweet,2\nPIE,1,2,x,3\n");
  EXPECT_STREQ(RSPop_Title(), "78");
  EXPECT_EQ(Rows().front(), "78");
  Key(kExit);
  EXPECT_EQ(Rows(), (Texts{"BREAD", "78", "PIE"}));
}

TEST_F(RecipePopup, LoadsTheSelectedProductAndCloses) {
  Open(1);
  Tap(kL + 100, RowY(2));  // PIE
  ASSERT_EQ(RSPop_Selected(), 2);
  Key(kEnter);
  EXPECT_FALSE(Opened());
  EXPECT_EQ(GetR(310), 1);
  EXPECT_EQ(GetR(311), 2);
  EXPECT_EQ(Text(320), "x");
  EXPECT_EQ(Text(300), "PIE") << "the loaded product is the current one";
}

TEST_F(RecipePopup, SavesTheRegistersAfterTheConfirmation) {
  PutR(310, 77);
  PutR(311, static_cast<u16>(-8));
  SetText(320, "new, text");
  PutR(312, 4);
  Open(2);
  Key(kEnter);
  EXPECT_EQ(RSPop_State(), 2);
  Key(kExit);  // the dialog's Cancel
  EXPECT_EQ(RSPop_State(), 1);
  EXPECT_EQ(Get("RECIPES/CAKE.CSV"), kFile);
  Key(kEnter);
  Key(kEnter);  // Ok
  EXPECT_FALSE(Opened());
  EXPECT_EQ(Get("RECIPES/CAKE.CSV"), "Recipe,Sugar,Flour,Note,Lot\nBREAD,5,-7,plain,1\nCAKE,77,-8,new  text,4\nPIE,1,2,x,3\n");
}

TEST_F(RecipePopup, CardOutShowsItsMediaError) {
  std::string err;
  ASSERT_TRUE(SimVolume_Remove(0, &err)) << err;
  Open(3);
  ASSERT_TRUE(Opened());
  EXPECT_EQ(RSPop_State(), 5);
  EXPECT_STREQ(RSPop_ErrorText(), "Media Card Not Present");
  Key(kExit);  // the error state back to idle
  EXPECT_EQ(RSPop_State(), 1);
  EXPECT_STREQ(RSPop_ErrorText(), "");
  Key(kExit);
  EXPECT_FALSE(Opened());
}

TEST_F(RecipePopup, BusyShowsTheClockNeverAnError) {
  Open(3);
  Tap(KeyX(), KeyY(kEnter));  // open CAKE: a request the card manager has not served yet
  for (int k = 0; k < 3; ++k) OBJM_Update(dc_);
  EXPECT_FALSE(RSPop_Busy());
  sysTic += 101;
  OBJM_Update(dc_);
  EXPECT_TRUE(RSPop_Busy());
  EXPECT_STREQ(RSPop_ErrorText(), "");
  Settle();
  EXPECT_FALSE(RSPop_Busy());
  EXPECT_EQ(RSPop_View(), 0);
}

TEST_F(RecipePopup, StatusTexts) {
  const std::pair<i16, const char*> cases[] = {
      {-1, "Attempt to read past file."}, {2, "Media Card Not Present"}, {8, "Product Not found"},
      {10, "Data Error in File"},         {66, "Specified file doesn't exist."}, {3000, "Failure during FLASH write"},
      {5, "Media Error - Unknown: 5"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(RSPop_StatusText(code), text) << code;
}

TEST_F(RecipePopup, ATouchWithoutTheLevelIsRefused) {
  NobodyLoggedIn();
  Open(3, false, 0);
  ASSERT_TRUE(Opened());
  // The popup over a field of level 2: the operator holds none.
  ObjCtlBlock& b = doTbl[selectObject];
  std::vector<u8> rec(b.record, b.record + 80);
  LE_Put16(rec.data(), static_cast<u16>(CLS_EDIT | 2 << 12));
  const u16 res = b.Signal(rec.data(), b.instance, OM_TOUCH, static_cast<u32>(KeyX()) << 16 | KeyY(kDown));
  EXPECT_EQ(res, 0x8002);
  EXPECT_EQ(BeepLength(), 125u);
}

}  // namespace

namespace {

// The popup as drawn: a product's ingredients (its name row first, units, a value
// the column cannot take) and the save confirmation over a long product list.
TEST_F(RecipePopup, Pictures) {
  Put("RECIPES/CAKE.CSV", "Recipe,Sugar,Flour,Note,Lot\nBREAD,5,-7,plain,1\nCAKE,120,zz,sweet,2\n");
  Open(3, true);
  Key(kEnter);
  Key(kDown);
  ExpectGolden("rspop_ingredients", dc_, 800, 480);
  OBJM_DestroyPage();
  std::string file = "Recipe,Sugar,Flour,Note,Lot\n";
  for (int k = 0; k < 30; ++k) file += "PRODUCT " + std::to_string(k) + ",1,0,n,0\n";
  Put("RECIPES/CAKE.CSV", file);
  SetText(300, "PRODUCT 3");
  Open(2);
  Key(kEnter);
  ExpectGolden("rspop_confirm", dc_, 800, 480);
}

}  // namespace
