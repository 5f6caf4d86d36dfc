// MENU and the system menu: pages, links, the page stack, values and editing.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>

#include "can/zelan.h"
#include "core/main.h"
#include "core/pgm.h"
#include "core/plc_regs.h"
#include "graphics/gdi.h"
#include "graphics/vidmgr.h"
#include "hmi/cls_menu.h"
#include "hmi/keys.h"
#include "hmi/neighbours.h"
#include "hmi/objm.h"
#include "platform/touch.h"
#include "tests/hmi/screens_fixture.h"

namespace {

constexpr u16 SrRef(u16 n) { return static_cast<u16>(3056 + 16 * n); }

class Menu : public ScreensTest {
 protected:
  void SetUp() override {
    ScreensTest::SetUp();
    PressKeyON = 0;
  }
  void Passes(int n) {
    for (int i = 0; i < n; ++i) {
      sysTic += 20;  // past the value refresh time
      PGM_TheLoop();
    }
  }
  void Key(u16 code, int passes = 1) {
    KEY_Press(KEY_CODE_PROGRAM, code, 0);
    Passes(passes);
  }
  ObjInstance* Inst() {
    if (num_dobjs == 0 || Obj_ClassId(doTbl[0].record) != CLS_MENU) return nullptr;
    return doTbl[0].instance;
  }
  std::string Label(u32 row) {
    const char* t = Inst() ? MENU_RowLabel(Inst(), row) : nullptr;
    return t ? t : "<none>";
  }
  std::string Value(u32 row) {
    const char* t = Inst() ? MENU_RowValue(Inst(), row) : nullptr;
    return t ? t : "<none>";
  }
  // A user program with one empty page so that the system menu has user screens to leave to.
  void PlainProgram() {
    ProgBuilder b(56, 1);
    b.Page(0, 0);
    b.Page(1, 0);
    b.Install();
    PGM_Create(1);
    Passes(1);
  }
  void OpenSystem(u16 page) {
    SR_Put(3, page);
    Passes(2);
    ASSERT_NE(Inst(), nullptr);
    ASSERT_EQ(MENU_CurrentPage(Inst()), page);
  }
};

TEST_F(Menu, SystemKeyOpensSystemMenuPageOne) {
  PlainProgram();
  KEY_Press(KEY_CODE_SYSTEM, 0, 0);
  Passes(2);
  EXPECT_EQ(SR_Get(3), 1);
  ASSERT_NE(Inst(), nullptr);
  EXPECT_EQ(MENU_CurrentPage(Inst()), 1);
  EXPECT_EQ(Label(0), "Set Networks");
  EXPECT_EQ(Label(15), "( Press ESC to exit )");
  EXPECT_EQ(MENU_Selected(Inst()), 0);
  // Drawn: the title bar in colour 63 across the top of the centred panel.
  const u16* px = reinterpret_cast<const u16*>(pDC->page);
  const i32 left = scr_wdt / 2 - 275, top = scr_hgt / 2 - 223;
  EXPECT_EQ(px[(top + 6) * scr_wdt + left + 8], 63);
  // The selected first row is drawn black behind white text, the second white.
  const auto* m = reinterpret_cast<const MenuInstance*>(Inst());
  EXPECT_EQ(px[(m->rowY + m->rowHeight / 2) * scr_wdt + m->rows.right - 1], 0);
  EXPECT_EQ(px[(m->rowY + 3 * m->rowHeight / 2) * scr_wdt + m->rows.right - 1], 0xFFDF);
}

TEST_F(Menu, StatusPageShowsLiveValues) {
  PlainProgram();
  SR_Put(6, 123);          // scan rate, tenths of ms
  SR_Put32(11, 1234567);   // ladder size
  SR_Put(38, 312);         // firmware 3.12
  SR_Put(59, 7);
  OpenSystem(5);
  EXPECT_EQ(Label(2), "Scan Rate(mS):");
  EXPECT_EQ(Value(2), "  12.3") << "five digits and the point";
  EXPECT_EQ(Label(5), "Ladder Size:");
  EXPECT_EQ(Value(5), "1234567");
  EXPECT_EQ(Label(14), "Firmware Rev:");
  EXPECT_EQ(Value(14), "3.12.7");
  SR_Put(6, 4567);
  Passes(1);
  EXPECT_EQ(Value(2), " 456.7") << "values follow their registers";
  SR_Put(6, 10000);
  Passes(1);
  EXPECT_EQ(Value(2), ">>>>>>") << "above the maximum";
}

TEST_F(Menu, LinksStackAndEscapeLeavesAtTheTop) {
  PlainProgram();
  OpenSystem(1);
  Key(31);  // down to "View Status"
  EXPECT_EQ(MENU_Selected(Inst()), 1);
  Key(13, 2);
  EXPECT_EQ(MENU_CurrentPage(Inst()), 5);
  EXPECT_EQ(SR_Get(3), 5) << "the page register follows";
  Key(27);
  EXPECT_EQ(MENU_CurrentPage(Inst()), 1);
  EXPECT_EQ(MENU_Selected(Inst()), 1) << "the selection comes back";
  Key(27, 2);
  EXPECT_EQ(SR_Get(3), 0);
  EXPECT_EQ(PAGE_mode, 1);
}

TEST_F(Menu, UpFromTheFirstRowKeepsItAndLastSelectsTheLastLink) {
  PlainProgram();
  OpenSystem(1);
  Key(30);
  EXPECT_EQ(MENU_Selected(Inst()), 0);
  Key(29);
  EXPECT_EQ(MENU_Selected(Inst()), 13) << "\"Clone Unit\": the rows after it select nothing";
  Key(28);
  EXPECT_EQ(MENU_Selected(Inst()), 0);
}

TEST_F(Menu, EditedIntegersKeepToTheirLimits) {
  PlainProgram();
  struct Case {
    u16 page, down, sr;
    const char* label;
    const char* typed;
    u16 stored;
  } cases[] = {
      {26, 0, 29, "CAN1 ID:", "0", 7},           {26, 0, 29, "CAN1 ID:", "1", 1},
      {26, 0, 29, "CAN1 ID:", "253", 253},       {26, 0, 29, "CAN1 ID:", "254", 7},
      {26, 0, 29, "CAN1 ID:", "999", 7},         {12, 3, 167, "Update Time(mS):", "1", 7},
      {12, 3, 167, "Update Time(mS):", "2", 2},  {12, 3, 167, "Update Time(mS):", "50", 50},
      {12, 3, 167, "Update Time(mS):", "51", 7},
  };
  for (const Case& c : cases) {
    SR_Put(c.sr, 7);
    Net_Test(6);  // a written id leaves the network untested, which refuses the next one
    SR_Put(3, 0);
    Passes(2);
    OpenSystem(c.page);
    for (u16 i = 0; i < c.down; ++i) Key(31);
    ASSERT_EQ(Label(static_cast<u32>(MENU_Selected(Inst()))), c.label);
    Key(13);
    for (const char* p = c.typed; *p; ++p) Key(static_cast<u16>(16 + (*p - '0')));
    Key(13);
    EXPECT_EQ(SR_Get(c.sr), c.stored) << c.label << c.typed;
  }
}

TEST_F(Menu, EscapeDropsAnEditAndATextTableEntryStepsWithTheArrows) {
  PlainProgram();
  SR_Put(183, 0);
  OpenSystem(11);
  EXPECT_EQ(Value(0), " No");
  Key(13);
  Key(29);
  EXPECT_EQ(Value(0), "Yes");
  Key(27);
  EXPECT_EQ(SR_Get(183), 0);
  EXPECT_EQ(Value(0), " No");
  Key(13);
  Key(29);
  Key(13);
  EXPECT_EQ(SR_Get(183), 1);
  EXPECT_EQ(MENU_CurrentPage(Inst()), 11) << "the menu stays after the edit";
}

TEST_F(Menu, DaylightSavingGoesToItsSpecialValue) {
  PlainProgram();
  SR_Put(211, 0);
  OpenSystem(10);
  Key(29);  // the last selectable row
  ASSERT_EQ(Label(static_cast<u32>(MENU_Selected(Inst()))), "Daylight Saving:");
  Key(13);
  Key(29);
  Key(13);
  EXPECT_EQ(SR_Get(211), 1) << "written through special value 1006";
}

TEST_F(Menu, IntegersOpenTheKeypadOnA640WideScreen) {
  std::ofstream(root_.path("/sim/board.conf")) << "fb_width=640\nfb_height=480\n";
  ASSERT_EQ(GDI_Init(), 1);
  pDC = GDI_GetDisplayDC();
  ASSERT_EQ(scr_wdt, 640);
  UseProbes({CLS_KPAD});
  PlainProgram();
  OpenSystem(26);
  Key(13);
  EXPECT_EQ(CountProbe(0, 'C'), 1) << "KPAD opened over the menu";
  EXPECT_EQ(SR_Get(29), 0) << "nothing written in place";
}

TEST_F(Menu, SetPageRefusesZeroAndPagesPastTheTable) {
  struct Case {
    u16 page;
    int accepted;
  } cases[] = {{0, 0}, {1, 1}, {14, 1}, {28, 1}, {29, 0}, {0xFFFF, 0}};
  for (const Case& c : cases) EXPECT_EQ(MENU_SetPage(c.page), c.accepted) << c.page;
}

TEST_F(Menu, Page29ShowsTheFaultPanel) {
  PlainProgram();
  SR_Put(3, 29);
  Passes(2);
  EXPECT_EQ(Inst(), nullptr);
  ASSERT_GT(num_dobjs, 0);
  EXPECT_EQ(Obj_ClassId(doTbl[0].record), CLS_FAULT);
  EXPECT_EQ(SR_Get(3), 29);
}

TEST_F(Menu, ProtocolPageShowsTheDriverLines) {
  PlainProgram();
  OpenSystem(14);
  EXPECT_EQ(Label(0), "MJ1:");
  EXPECT_EQ(Label(1), "(None Loaded)");
  EXPECT_EQ(Label(13), "(None Loaded)");
}

TEST_F(Menu, SpecialPageOpensItsClassAndComesBack) {
  PlainProgram();
  OpenSystem(16);
  Key(13);  // "Backup/Restore Data" -> 17, which opens class 25
  Passes(3);
  ASSERT_NE(Inst(), nullptr);
  EXPECT_EQ(MENU_CurrentPage(Inst()), 16) << "the stand-in popup closes at once";
}

TEST_F(Menu, KeypadButtonsActAsKeys) {
  PlainProgram();
  OpenSystem(1);
  const i32 left = scr_wdt / 2 - 275 + 5, top = scr_hgt / 2 - 223 + 44;
  KEY_Press(0x200, left + 402 + 20, top + 58 + 20);  // down
  Passes(1);
  KEY_Press(0x100, left + 402 + 20, top + 58 + 20);
  Passes(1);
  EXPECT_EQ(MENU_Selected(Inst()), 1);
}

// A user menu: page 0 links to page 1 and jumps to screen 2; page 1 shows a value.
class UserMenu : public Menu {
 protected:
  static constexpr u16 kPageReg = SrRef(100);
  // items0 items on page 0: a link to page 1, a jump to screen 2, then links to
  // page 1 whose third carries a descriptor offset outside the program. With vis,
  // page 0 shows the items whose bits are set in %SR102-103.
  void Build(u16 items0 = 3, bool vis = false, u16 claimed = 0, bool colours = false, u16 special = 0) {
    ProgBuilder b(56, 0);
    b.Page(0, 1);
    const u32 flags = OF_VISIBLE | OF_FOCUS | OF_INITFOCUS | 0x8 | (colours ? u32{OF_LENGTH} : 0u);
    const size_t menu = b.Object(CLS_MENU, flags, 0, 0, 400, 300, colours ? 50 : 44);
    if (colours) {
      b.Put16(menu + OR_CTLMASK, 0x00F0);
      b.Put16(menu + OR_CTLREG, SrRef(103));
      b.Put16(menu + 20, 0x1111);
      b.Put16(menu + 30, 50);
      for (u16 k = 0; k < 4; ++k) b.Put16(menu + 38 + 2 * k, static_cast<u16>(0xA000 + k));
    }
    b.Put16(menu + 32, kPageReg);
    b.bytes()[menu + 34] = 16;
    b.bytes()[menu + 28] = 2;
    b.Put16(menu + 36, 0);
    b.Page(1, 0);
    b.Page(2, 0);
    // Value descriptor: unsigned decimal of width 5 at %SR101.
    const size_t desc = b.Size();
    b.bytes().resize(desc + 36, 0);
    b.bytes()[desc] = 1;
    b.bytes()[desc + 2] = 5;
    b.Put32(desc + 8, 99999);
    b.bytes()[desc + 13] = 16;
    b.Put16(desc + 14, SrRef(101));
    // Page 1 and the table come first so that page 0 can end the program.
    const size_t p1 = b.Size();
    b.bytes().resize(p1 + 4 + 12, 0);
    b.Put16(p1 + 2, 1);
    b.Put32(p1 + 12, static_cast<u32>(desc));
    if (special) {
      b.Put16(p1, 1);
      b.Put16(p1 + 2, special);
    }
    const size_t table = b.Size();
    b.bytes().resize(table + 8, 0);
    const size_t block = b.Size();
    b.bytes().resize(block + 4, 0);
    b.Put32(block, static_cast<u32>(table));
    b.Put32(SH_MENUS, static_cast<u32>(block));
    const size_t p0 = b.Size();
    b.bytes().resize(p0 + 4 + 12 * items0 + (vis ? 4 : 0), 0);
    b.Put16(p0, vis ? 2 : 0);
    b.Put16(p0 + 2, claimed ? claimed : items0);
    for (u16 i = 0; i < items0; ++i) {
      b.Put16(p0 + 4 + 12 * i, i == 1 ? MI_JUMP : MI_LINK);
      b.Put16(p0 + 6 + 12 * i, i == 1 ? 2 : 1);
    }
    if (items0 > 2) b.Put32(p0 + 4 + 12 * 2 + 8, 0x7FFFFFF0u);
    if (vis) b.Put16(p0 + 4 + 12 * items0, SrRef(102));
    b.Put32(table, static_cast<u32>(p0));
    b.Put32(table + 4, static_cast<u32>(p1));
    b.Install();
    PGM_Create(1);
    Passes(2);
  }
  u32 Rows() {
    u32 n = 0;
    while (MENU_RowLabel(Inst(), n)) ++n;
    return n;
  }
};

TEST_F(UserMenu, FollowsLinksEscapesBackAndJumps) {
  Build();
  ASSERT_NE(Inst(), nullptr);
  EXPECT_EQ(MENU_CurrentPage(Inst()), 0);
  Key(13);
  EXPECT_EQ(MENU_CurrentPage(Inst()), 1);
  EXPECT_EQ(SR_Get(100), 1) << "page register = page - first page";
  SR_Put(101, 4242);
  Passes(1);
  EXPECT_EQ(Value(0), " 4242");
  Key(27);
  EXPECT_EQ(MENU_CurrentPage(Inst()), 0);
  EXPECT_EQ(SR_Get(100), 0);
  Key(31);
  Key(13, 2);
  EXPECT_EQ(PAGE_current, 2) << "the jump item switched to screen 2";
}

TEST_F(UserMenu, PageRegisterFromTheLogicSwitchesThePage) {
  Build();
  ASSERT_NE(Inst(), nullptr);
  SR_Put(100, 1);
  Passes(1);
  EXPECT_EQ(MENU_CurrentPage(Inst()), 1);
  SR_Put(100, 5);  // not below the page count: ignored
  Passes(1);
  EXPECT_EQ(MENU_CurrentPage(Inst()), 1);
}

TEST_F(UserMenu, ControlBits4To7PickTheTextColour) {
  Build(3, false, 0, true);
  ASSERT_NE(Inst(), nullptr);
  const auto* m = reinterpret_cast<const MenuInstance*>(Inst());
  struct Case {
    u16 control, pen;
  } cases[] = {{0, 0x1111}, {0x10, 0xA000}, {0x60, 0xA001}, {0x40, 0xA002}, {0x80, 0xA003}, {0x0F, 0x1111}};
  for (const Case& c : cases) {
    SR_Put(103, c.control);
    Passes(1);
    EXPECT_EQ(m->pen, c.pen) << c.control;
  }
}

TEST_F(UserMenu, SpecialPageOfAClassTooLargeForAPopupIsNotOpened) {
  Build(3, false, 0, false, CLS_MENU);
  ASSERT_NE(Inst(), nullptr);
  Key(13, 3);
  EXPECT_EQ(morfIndex, 0) << "a menu does not open over its own record";
  EXPECT_EQ(MENU_CurrentPage(Inst()), 1);
  Key(27);
  EXPECT_EQ(MENU_CurrentPage(Inst()), 0);
}

TEST_F(UserMenu, PagesOfMoreThan25ItemsShow25) {
  Build(30);
  ASSERT_NE(Inst(), nullptr);
  EXPECT_EQ(Rows(), 25u);
  Key(29);
  EXPECT_EQ(MENU_Selected(Inst()), 24);
}

TEST_F(UserMenu, ItemsAndDescriptorsOutsideTheProgramAreNotRead) {
  Build(3, false, 0xFFFF);  // claims 65535 items; three lie in the program
  ASSERT_NE(Inst(), nullptr);
  EXPECT_EQ(Rows(), 3u);
  EXPECT_EQ(MENU_RowValue(Inst(), 2), nullptr) << "descriptor offset past the program";
}

TEST_F(UserMenu, VisibilityWordPicksTheRows) {
  SR_Put32(102, 0);
  Build(3, true);
  ASSERT_NE(Inst(), nullptr);
  EXPECT_EQ(Rows(), 0u);
  EXPECT_EQ(MENU_Selected(Inst()), -1);
  Key(13);
  EXPECT_EQ(MENU_CurrentPage(Inst()), 0) << "Enter without a selection does nothing";
  SR_Put32(102, 0b10);
  Passes(1);
  EXPECT_EQ(Rows(), 1u);
  EXPECT_EQ(MENU_Selected(Inst()), 0);
  Key(13, 2);
  EXPECT_EQ(PAGE_current, 2) << "the one row shown is the jump";
}

}  // namespace
