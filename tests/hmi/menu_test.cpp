// MENU and the system menu: pages, links, the page stack, values and editing.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "can/zelan.h"
#include "core/main.h"
#include "core/pgm.h"
#include "core/nvram.h"
#include "core/plc_regs.h"
#include "graphics/gdi.h"
#include "graphics/vidmgr.h"
#include "hmi/classes.h"
#include "hmi/cls_menu.h"
#include "hmi/cls_vexio.h"
#include "hmi/field_edit.h"
#include "hmi/keys.h"
#include "hmi/neighbours.h"
#include "hmi/objm.h"
#include "platform/touch.h"
#include "tests/hmi/screens_fixture.h"
#include "tools/blocks/protocols_block.h"

// The source compiles in one batch with others of its program: its helpers
// keep to its own namespace.
namespace menu_test {

namespace {

// Gives the reference under which a program record names system register %SRn. References step by
// 16 per 16-bit register, so SrRef(100) is 3056 + 1600 = 4656. SR_Get and SR_Put take the plain
// number 100 instead.
constexpr u16 SrRef(u16 n) { return static_cast<u16>(3056 + 16 * n); }

// Drives the menu through the real program loop: a test sets registers or queues a key, runs
// passes, then reads the page, the selection and the row texts through the MENU_ functions. A
// queued key has no effect on what a test reads until a pass has run, so the key helpers run their
// own passes.
class Menu : public ScreensTest {
 protected:
  void SetUp() override {
    ScreensTest::SetUp();
    // Cleared after the base set-up so that a value left by an earlier test in the same process
    // does not carry into this one.
    PressKeyON = 0;
  }
  void Passes(int n) {
    for (int i = 0; i < n; ++i) {
      sysTic += 20;  // past the value refresh time
      PGM_TheLoop();
    }
  }
  // One pass is enough for most checks. Callers ask for two where the result comes a step later,
  // such as Escape at the top page, which has to reach register 3 and then the screen mode.
  void Key(u16 code, int passes = 1) {
    KEY_Press(KEY_CODE_PROGRAM, code, 0);
    Passes(passes);
  }
  // Null when the screen has no object or its first object is of another class, as with the fault
  // panel of page 29. Tests assert it before handing it to MENU_Selected or MENU_CurrentPage. They
  // call it afresh after a popup closes.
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
  void PlainProgram() {
    InstallPlainProgram();
    Passes(1);
  }
  // A touch press and release, one screen pass each.
  void Tap(i32 x, i32 y) {
    // Touch events use the same entry as keys: 0x200 is the press and 0x100 the release, with x
    // and y in the place of the key code and its argument.
    KEY_Press(0x200, x, y);
    Passes(1);
    KEY_Press(0x100, x, y);
    Passes(1);
  }
  // A key of the numeric keypad (548 x 458, centred) by its code.
  void TapKpad(u16 code) {
    struct K {
      u16 code;
      i16 x, y;
    };
    // The positions are the keys' top left corners, measured from the keypad's own corner. Digit d
    // has code 16 + d, 14 is the sign and 15 the decimal point; 13 is Enter and 27 Escape, as in
    // the menu.
    static constexpr K kKeys[] = {{17, 25, 115},  {18, 106, 115}, {19, 187, 115}, {20, 25, 196},  {21, 106, 196},
                                  {22, 187, 196}, {23, 25, 277},  {24, 106, 277}, {25, 187, 277}, {14, 25, 358},
                                  {16, 106, 358}, {15, 187, 358}, {30, 368, 155}, {28, 287, 196}, {29, 449, 196},
                                  {31, 368, 236}, {27, 287, 358}, {13, 368, 358}};
    // 274 and 229 are half the keypad's size, and the extra 30 lands inside the key. On a 640 x
    // 480 screen, code 20 (digit 4) is tapped at 320 - 274 + 106 + 30 = 182 and 240 - 229 + 196 +
    // 30 = 237.
    for (const K& k : kKeys)
      if (k.code == code) return Tap(scr_wdt / 2 - 274 + k.x + 30, scr_hgt / 2 - 229 + k.y + 30);
    ADD_FAILURE() << "no keypad key " << code;
  }
  // Opens a system page as the logic would, by writing its number to register 3. The fatal
  // assertions return only from this helper, not from the test that called it.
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
  // The panel's corner lies 275 left of and 223 above the screen's centre, so at 800 wide left is
  // 125. The frame holds one 16-bit word per pixel, row after row, hence the index y * scr_wdt +
  // x.
  const i32 left = scr_wdt / 2 - 275, top = scr_hgt / 2 - 223;
  EXPECT_EQ(px[(top + 6) * scr_wdt + left + 8], 63);
  // The selected first row is drawn black behind white text, the second white.
  const auto* m = reinterpret_cast<const MenuInstance*>(Inst());
  // Samples the middle of rows 0 and 1, at half and one and a half row heights, one pixel inside
  // the right edge where the row's background shows rather than its text.
  EXPECT_EQ(px[(m->rowY + m->rowHeight / 2) * scr_wdt + m->rows.right - 1], 0);
  EXPECT_EQ(px[(m->rowY + 3 * m->rowHeight / 2) * scr_wdt + m->rows.right - 1], 0xFFDF);
}

TEST_F(Menu, StatusPageShowsLiveValues) {
  PlainProgram();
  SR_Put(6, 123);          // scan rate, tenths of ms
  SR_Put32(11, 1234567);   // ladder size
  // Two registers feed the one firmware row: 312 gives "3.12" and the 7 of register 59 is added as
  // the last part.
  SR_Put(38, 312);         // firmware 3.12
  SR_Put(59, 7);
  OpenSystem(5);
  EXPECT_EQ(Label(2), "Scan Rate(mS):");
  EXPECT_EQ(Value(2), "12.3") << "five digit places, one after the point";
  EXPECT_EQ(Label(5), "Ladder Size:");
  EXPECT_EQ(Value(5), "1234567");
  EXPECT_EQ(Label(14), "Firmware Rev:");
  EXPECT_EQ(Value(14), "3.12.7");
  SR_Put(6, 4567);
  Passes(1);
  EXPECT_EQ(Value(2), "456.7") << "values follow their registers";
  // 10000 tenths would read 1000.0. The row shows one '>' for each of its five places instead of a
  // number cut short.
  SR_Put(6, 10000);
  Passes(1);
  EXPECT_EQ(Value(2), ">>>>>") << "above the maximum: the field's width of '>'";
}

// Following a link stacks the page together with its selected row, so the first Escape restores
// both. With nothing stacked, the next Escape clears register 3 and the normal screens come back.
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

// Keys 30 and 31 move by one selectable row, 28 and 29 go to the first and the last. Up does not
// wrap round from the first row to the last.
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
  // Here down counts presses of the Down key, not rows, because rows that cannot be selected are
  // skipped. The register starts at 7 in each case, so a stored 7 means the typed value was
  // refused: ids run from 1 to 253, update times from 2 to 50.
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
    // Zero closes the system menu, so the next case opens its page anew with the initial selection
    // and does not start from where the last one ended.
    SR_Put(3, 0);
    Passes(2);
    OpenSystem(c.page);
    for (u16 i = 0; i < c.down; ++i) Key(31);
    ASSERT_EQ(Label(static_cast<u32>(MENU_Selected(Inst()))), c.label);
    Key(13);
    // Digit keys are 16 plus the digit: '2' is sent as 18. Each digit gets its own pass, and the
    // limits are checked on the Enter that follows.
    for (const char* p = c.typed; *p; ++p) Key(static_cast<u16>(16 + (*p - '0')));
    Key(13);
    EXPECT_EQ(SR_Get(c.sr), c.stored) << c.label << c.typed;
  }
}

// The stepped entry shows at once but reaches the register only on Enter. The first edit displays
// "Yes" while register 183 still holds 0, and Escape brings back " No", padded to the width of
// "Yes".
TEST_F(Menu, EscapeDropsAnEditAndATextTableEntryStepsWithTheArrows) {
  PlainProgram();
  SR_Put(183, 0);
  OpenSystem(11);
  EXPECT_EQ(Value(0), " No");
  Key(13);
  Key(30);
  EXPECT_EQ(Value(0), "Yes");
  Key(27);
  EXPECT_EQ(SR_Get(183), 0);
  EXPECT_EQ(Value(0), " No");
  Key(13);
  // With two entries, Down from entry 0 wraps round to entry 1, so this edit stores 1 although it
  // stepped the other way from the first.
  Key(31);  // down from the first entry: the last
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
  Key(30);
  Key(13);
  EXPECT_EQ(SR_Get(211), 1) << "written through special value 1006";
}

TEST_F(Menu, TimeZoneIsEditedIntoItsSpecialValue) {
  PlainProgram();
  // The zone shows as sign, hours and minutes; the arrows pick a part and step it.
  struct Case {
    i16 zone;
    const char* shown;
    // While the zone is edited, 29 moves to the next part and 30 and 31 step that part up and
    // down. Hours and minutes step the size of the zone and leave its sign: -90 is 1:30 with a
    // minus, one hour less is 0:30, stored as -30.
    std::vector<u16> keys;
    i16 stored;
  } cases[] = {
      {60, "+01:00", {30, 13}, -60},           // the sign first
      {60, "+01:00", {29, 30, 13}, 120},       // next part: the hours
      {-90, "-01:30", {29, 29, 30, 13}, -91},  // minutes of a negative zone stay negative
      {-90, "-01:30", {29, 31, 13}, -30},
      {330, "+05:30", {29, 30, 27}, 330},      // Escape keeps the zone
  };
  for (const Case& c : cases) {
    SR_Put(210, static_cast<u16>(c.zone));
    SR_Put(3, 0);
    Passes(2);
    OpenSystem(10);
    // Time Zone is the selectable row just above Daylight Saving, the last one, so Last and then
    // Up reach it without counting rows.
    Key(29);
    Key(30);
    ASSERT_EQ(Label(static_cast<u32>(MENU_Selected(Inst()))), "Time Zone:");
    EXPECT_EQ(Value(static_cast<u32>(MENU_Selected(Inst()))), c.shown);
    Key(13);
    for (u16 k : c.keys) Key(k);
    // The register holds an unsigned word; the cast turns it back into the signed number of
    // minutes that the case expects.
    EXPECT_EQ(static_cast<i16>(SR_Get(210)), c.stored) << c.shown << " " << c.keys.size();
    EXPECT_EQ(MENU_CurrentPage(Inst()), 10) << "the menu stays on its page";
  }
}

TEST_F(Menu, IntegerEditedInPlaceShowsItsCursor) {
  PlainProgram();
  SR_Put(29, 7);
  Net_Test(6);
  OpenSystem(26);
  const auto* m = reinterpret_cast<const MenuInstance*>(Inst());
  Key(13);
  EXPECT_EQ(morfIndex, 0) << "800 wide: in place";
  // Directly after opening, the first digit replaces the whole text instead of adding to it:
  // "007", then 4 and 2, gives "42" and not "00742".
  EXPECT_EQ(m->ed.fcb.editing, FE_OPENED);
  EXPECT_EQ(Value(1), "007") << "all digits while editing";
  Key(16 + 4);
  Key(16 + 2);
  EXPECT_EQ(Value(1), "42");
  Key(27);
  EXPECT_EQ(SR_Get(29), 7);
  EXPECT_EQ(Value(1), "7");
  // The first edit ended in Escape and wrote no id, so this second one is accepted without another
  // Net_Test.
  Key(13);
  Key(30);  // up: cursor mode on the units, plus one
  EXPECT_EQ(m->ed.fcb.editing, FE_CURSOR);
  Key(13);
  EXPECT_EQ(SR_Get(29), 8);
}

TEST_F(Menu, KeypadPathAt640WideWritesAndEscapeShowsTheRegister) {
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before GDI_Init takes the new size from it. The display context is then fetched again.
  std::ofstream(root_.path("/sim/board.conf")) << "fb_width=640\nfb_height=480\n";
  ASSERT_EQ(GDI_Init(), 1);
  pDC = GDI_GetDisplayDC();
  ASSERT_EQ(scr_wdt, 640);
  PlainProgram();
  SR_Put(29, 7);
  Net_Test(6);
  OpenSystem(26);
  ASSERT_EQ(Label(static_cast<u32>(MENU_Selected(Inst()))), "CAN1 ID:");
  Key(13);
  ASSERT_EQ(morfIndex, 1) << "KPAD over the menu";
  // The keypad takes the first slot of the object table while it is open. It is recognised by its
  // class's Signal handler.
  EXPECT_EQ(doTbl[0].Signal, oDefTbl[CLS_KPAD].Signal);
  const auto* m = reinterpret_cast<const EditInstance*>(OBJM_GetRootOCB()->instance);
  EXPECT_STREQ(reinterpret_cast<const char*>(m->kpText), "007") << "the keypad shows the item's text";
  TapKpad(20);  // 4
  TapKpad(18);  // 2
  TapKpad(13);
  EXPECT_EQ(morfIndex, 0);
  EXPECT_EQ(SR_Get(29), 42);
  ASSERT_NE(Inst(), nullptr);
  EXPECT_EQ(MENU_CurrentPage(Inst()), 26) << "the keypad's page entry is popped";
  EXPECT_EQ(Label(static_cast<u32>(MENU_Selected(Inst()))), "CAN1 ID:");
  EXPECT_EQ(Value(1), "42");
  Net_Test(6);
  Key(13);
  ASSERT_EQ(morfIndex, 1);
  // The typed 9 must be lost: Escape leaves 42 in the register, and the menu row has to show that
  // value again, not the keypad's last text.
  TapKpad(25);  // 9
  TapKpad(27);
  EXPECT_EQ(morfIndex, 0);
  EXPECT_EQ(SR_Get(29), 42);
  EXPECT_EQ(Value(1), "42") << "Escape shows the register's value";
  Key(27, 2);
  EXPECT_EQ(SR_Get(3), 0) << "Escape at the top still leaves: the keypad left nothing stacked";
}

TEST_F(Menu, IntegersOpenTheKeypadOnA640WideScreen) {
  std::ofstream(root_.path("/sim/board.conf")) << "fb_width=640\nfb_height=480\n";
  ASSERT_EQ(GDI_Init(), 1);
  pDC = GDI_GetDisplayDC();
  ASSERT_EQ(scr_wdt, 640);
  // A probe takes the place of the keypad class, so this test checks only that Enter opens it. The
  // editing itself is covered by the test above.
  UseProbes({CLS_KPAD});
  PlainProgram();
  OpenSystem(26);
  Key(13);
  EXPECT_EQ(CountProbe(0, 'C'), 1) << "KPAD opened over the menu";
  EXPECT_EQ(SR_Get(29), 0) << "nothing written in place";
}

// The accepted pages are 1 to 28, and the call needs neither a program nor an open menu. Page 29
// is refused here but can still be reached through register 3, where it shows the fault panel.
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

// Each port has four rows: its name first, then the driver line. The driver lines of the four
// ports are therefore rows 1, 5, 9 and 13.
TEST_F(Menu, ProtocolPageShowsTheDriverLines) {
  PlainProgram();
  OpenSystem(14);
  EXPECT_EQ(Label(0), "MJ1:");
  EXPECT_EQ(Label(1), "(None Loaded)");
  EXPECT_EQ(Label(13), "(None Loaded)");
}

// A stored Protocols block with the test RTU master driver on port 1 (MJ2): its
// name and version on the page, the other ports "(None Loaded)".
TEST_F(Menu, ProtocolPageShowsTheLoadedDriverOfItsPort) {
  blocks::Bytes item;
  std::string error;
  ASSERT_TRUE(blocks::ProtocolsFromText(std::string("driver file=") + DRIVER_SO +
                                            " port=1 baud=6 version=1.2\ndevice\nscan read reg=%R100 count=1\n",
                                        "", &item, &error))
      << error;
  // The block starts with an 8-byte header whose second half is the length of the data. The driver
  // item goes right behind the header, and its size is then stored at offset 4.
  std::memcpy(promgr_table_bl + 8, item.data(), item.size());
  LE_Put32(promgr_table_bl + 4, static_cast<u32>(item.size()));
  const u32 features = NV_EditorFeatures;
  // The bit is set before and again after the program is installed, so it holds both during the
  // installation and when page 14 opens, whatever installing does to the word.
  NV_EditorFeatures |= 1;
  PlainProgram();
  NV_EditorFeatures |= 1;
  OpenSystem(14);
  EXPECT_EQ(Label(1), "(None Loaded)");
  EXPECT_EQ(Label(4), "MJ2:");
  EXPECT_EQ(Label(5), "Modbus RTU master");
  EXPECT_EQ(Label(6), "Version  1.02.0042");
  EXPECT_EQ(Label(9), "(None Loaded)");
  NV_EditorFeatures = features;
  // Zeroing the header sets the block's length to zero. Together with the restored feature word,
  // this keeps later tests from seeing a stored driver.
  std::memset(promgr_table_bl, 0, 8);
}

// Page 17 is only passed through: Enter on page 16 goes there, it opens the dialog, and closing
// the dialog returns to 16 rather than to 17.
TEST_F(Menu, SpecialPageOpensItsClassAndComesBack) {
  PlainProgram();
  OpenSystem(16);
  Key(13);  // "Backup/Restore Data" -> 17, which opens class 25
  Passes(3);
  EXPECT_EQ(morfIndex, 1) << "the backup/restore dialog over the menu";
  Key(27);  // its Exit
  Passes(2);
  ASSERT_NE(Inst(), nullptr);
  EXPECT_EQ(MENU_CurrentPage(Inst()), 16) << "the popup closed: back at the page that linked to it";
}

TEST_F(Menu, IoSlotsPageShowsTheSlotLabelsAndLinksToTheVexioSettings) {
  PlainProgram();
  // Each slot's record starts with its status byte; the label follows it.
  const char* labels[3] = {"I/O: VQ250", "I/O: NK12", "None"};
  // The records are 12 registers, or 24 bytes, apart.
  const u16 first[3] = {65, 77, 89};
  for (int i = 0; i < 3; ++i) {
    // SR_Addr counts in bits. Taking off the 1024 that lies before plc_reg and dividing by 8 gives
    // the byte offset of the slot's record.
    u8* rec = plc_reg + (SR_Addr(first[i]) - 1024) / 8;
    std::memset(rec + 1, 0, 12);
    std::memcpy(rec + 1, labels[i], std::strlen(labels[i]));
  }
  OpenSystem(7);
  for (u32 row = 0; row < 3; ++row) {
    EXPECT_EQ(Label(row), " Slot " + std::to_string(row + 1) + ":");
    // Only the beginning is compared, so padding after the label up to the field's width does not
    // matter.
    EXPECT_EQ(Value(row).substr(0, std::strlen(labels[row])), labels[row]) << "slot " << row + 1;
  }
  EXPECT_EQ(Label(3), " VEXIO Configuration");
  // No Down is needed: the slot rows cannot be selected, so the page opens with row 3 already
  // selected.
  Key(13, 2);  // the only link: page 28, which opens class 36
  Passes(3);
  EXPECT_EQ(morfIndex, 1) << "the VEXIO settings over the menu";
  EXPECT_EQ(VEXIO_Page(), VEXIO_PAGE_LIST);
  Key(27);
  Passes(2);
  ASSERT_NE(Inst(), nullptr);
  EXPECT_EQ(morfIndex, 0);
  EXPECT_EQ(MENU_CurrentPage(Inst()), 7) << "back at the I/O slots";
}

TEST_F(Menu, KeypadButtonsActAsKeys) {
  PlainProgram();
  OpenSystem(1);
  // The origin of the menu's own buttons: 5 right of and 44 below the panel's corner. Down lies at
  // 402, 58 from there, and 20 more hits its inside. A selection of exactly 1 shows that press and
  // release together count as one key.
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
    // Extra arguments bend the program for single tests: claimed, when not zero, is written as
    // page 0's item count instead of items0; colours lengthens the menu record from 44 to 50 bytes
    // for its colour fields; special turns page 1 into one that opens that class.
    ProgBuilder b(56, 0);
    b.Page(0, 1);
    const u32 flags = OF_VISIBLE | OF_FOCUS | OF_INITFOCUS | 0x8 | (colours ? u32{OF_LENGTH} : 0u);
    const size_t menu = b.Object(CLS_MENU, flags, 0, 0, 400, 300, colours ? 50 : 44);
    if (colours) {
      b.Put16(menu + OR_CTLMASK, 0x00F0);
      b.Put16(menu + OR_CTLREG, SrRef(103));
      b.Put16(menu + 20, 0x1111);
      b.Put16(menu + 30, 50);
      // Four colours, one for each of control bits 4 to 7, lowest bit first. The default text
      // colour is the 0x1111 at offset 20.
      for (u16 k = 0; k < 4; ++k) b.Put16(menu + 38 + 2 * k, static_cast<u16>(0xA000 + k));
    }
    b.Put16(menu + 32, kPageReg);
    b.bytes()[menu + 34] = 16;
    // The menu's page count. It must match the number of entries in the page table built below,
    // and page numbers from the logic are checked against it.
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
    // A page is a 4-byte head, with its item count in the second word, followed by 12 bytes per
    // item: kind, target, and the offset of a value descriptor at byte 8. Item 0's descriptor
    // offset is therefore at 4 + 8 = 12.
    b.bytes().resize(p1 + 4 + 12, 0);
    b.Put16(p1 + 2, 1);
    b.Put32(p1 + 12, static_cast<u32>(desc));
    if (special) {
      // In a special page the second word of the head is the class number, so this replaces the
      // item count written above.
      b.Put16(p1, 1);
      b.Put16(p1 + 2, special);
    }
    const size_t table = b.Size();
    b.bytes().resize(table + 8, 0);
    const size_t block = b.Size();
    b.bytes().resize(block + 4, 0);
    // Pages are found in steps: the program header points to this block, the block to the page
    // table, and the table to each page.
    b.Put32(block, static_cast<u32>(table));
    b.Put32(SH_MENUS, static_cast<u32>(block));
    const size_t p0 = b.Size();
    // The visibility reference, when present, sits directly behind the last item, and a 2 in the
    // head's first word announces it. With three items and no such word the page is 40 bytes long,
    // so a claimed fourth item would start exactly at the program's end.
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
  // Counts the rows shown, not the items in the program. It relies on MENU_RowLabel returning null
  // for the first row past the last one.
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
  EXPECT_EQ(Value(0), "4242");
  Key(27);
  EXPECT_EQ(MENU_CurrentPage(Inst()), 0);
  EXPECT_EQ(SR_Get(100), 0);
  Key(31);
  Key(13, 2);
  EXPECT_EQ(PAGE_current, 2) << "the jump item switched to screen 2";
}

// The page register works both ways: links write it, and a new value from the logic moves the
// menu. An unusable number leaves the current page as it is.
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
  // When several bits are set the lowest wins: 0x60 has bits 5 and 6 and takes bit 5's colour,
  // 0xA001. 0x0F lies outside the mask 0x00F0 and keeps the default colour.
  struct Case {
    u16 control, pen;
  } cases[] = {{0, 0x1111}, {0x10, 0xA000}, {0x60, 0xA001}, {0x40, 0xA002}, {0x80, 0xA003}, {0x0F, 0x1111}};
  for (const Case& c : cases) {
    SR_Put(103, c.control);
    Passes(1);
    EXPECT_EQ(m->pen, c.pen) << c.control;
  }
}

// The link is still followed and stacked even though nothing opens, so Escape finds page 0 to go
// back to.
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
  // Bit 1 stands for item 1, the jump, which now becomes row 0: row numbers count visible items
  // only. The selection moves from -1 to that row by itself once there is one.
  SR_Put32(102, 0b10);
  Passes(1);
  EXPECT_EQ(Rows(), 1u);
  EXPECT_EQ(MENU_Selected(Inst()), 0);
  Key(13, 2);
  EXPECT_EQ(PAGE_current, 2) << "the one row shown is the jump";
}

}  // namespace

namespace {

// A user menu of one page whose rows each carry an editable value of one kind,
// row i on %R(1 + 4 i). User menus edit on the keypads; bars in place.
constexpr u16 RegR(u32 n) { return static_cast<u16>(32768 + 16 * (n - 1)); }
// Byte position of %Rn in the register memory; n = 1 gives (32768 - 1024) / 8 = 3968. Rows are
// four registers apart, so that a 64-bit value fits without reaching into the next row's
// registers.
u8* R(u32 n) { return &plc_reg[(RegR(n) - 1024) / 8]; }

// The limits mn and mx are raw 32-bit words, so the float kinds pass bit patterns through
// FloatBits. The 64-bit kind takes lmin and lmax instead. Only the words listed in after are
// compared.
struct KindCase {
  const char* name;
  u8 kind, flags, width, decimals;
  u32 mn, mx;
  u8 bits;
  std::vector<u16> init;  // register words
  const char* shown;
  std::vector<u16> keys;  // keypad codes; text: characters typed on the keyboard
  std::vector<u16> after; // register words after Enter
  double lmin = 0, lmax = 0;
  u32 label16 = 0;  // offset of a 16-bit label text (the item then has kind bit 14)
};

u32 FloatBits(float f) {
  u32 b;
  std::memcpy(&b, &f, 4);
  return b;
}
// The low word goes into the lower register: 0x0A000001 becomes 0x0001 and then 0x0A00. Words64
// keeps the same order over four registers.
std::vector<u16> Words32(u32 v) { return {static_cast<u16>(v), static_cast<u16>(v >> 16)}; }
std::vector<u16> Words64(double d) {
  u64 b;
  std::memcpy(&b, &d, 8);
  return {static_cast<u16>(b), static_cast<u16>(b >> 16), static_cast<u16>(b >> 32), static_cast<u16>(b >> 48)};
}

class UserMenuKinds : public Menu {
 protected:
  // The text table is global memory, so it is cleared here for the tests that follow.
  void TearDown() override {
    std::memset(text_table_bl, 0, 64);
    Menu::TearDown();
  }
  // Strings "\1Off" at 1 and "\1On" at 6; a table {0 Off, 1 On} at text-table offset 0.
  void InstallTable() {
    // The explicit length of 9 is needed because the text contains zero bytes. Both offsets point
    // past the leading \1 byte: "Off" starts at 1 and "On" at 6.
    InstallStrings({std::string("\1Off\0\1On\0", 9)}, 16);
    u8* t = text_table_bl + BLK_HDR;
    LE_Put16(t, 0);
    LE_Put16(t + 2, 2);
    LE_Put32(t + 4, 0);
    LE_Put32(t + 8, 1);
    LE_Put32(t + 12, 1);
    LE_Put32(t + 16, 6);
    // The data length: a 4-byte table head and two entries of 8 bytes, each a value and its string
    // offset, make 20.
    LE_Put32(text_table_bl + 4, 20);
  }
  // selfLink: a first row that links the page to itself, ahead of the value rows.
  void Build(const std::vector<KindCase>& cases, bool selfLink = false) {
    ProgBuilder b(56, 0);
    b.Page(0, 1);
    const size_t menu = b.Object(CLS_MENU, OF_VISIBLE | OF_FOCUS | OF_INITFOCUS | 0x8, 0, 0, 799, 479, 44);
    b.bytes()[menu + 28] = 1;
    b.Page(1, 0);
    std::vector<size_t> desc;
    for (size_t i = 0; i < cases.size(); ++i) {
      const KindCase& c = cases[i];
      const size_t d = b.Size();
      b.bytes().resize(d + 36, 0);
      b.bytes()[d] = c.kind;
      b.bytes()[d + 1] = c.flags;
      b.bytes()[d + 2] = c.width;
      b.bytes()[d + 3] = c.decimals;
      b.Put32(d + 4, c.mn);
      b.Put32(d + 8, c.mx);
      b.bytes()[d + 13] = c.bits;
      b.Put16(d + 14, RegR(static_cast<u32>(1 + 4 * i)));
      b.Put32(d + 16, c.label16);
      // Stores the two double limits at offsets 20 and 28, each as two 32-bit halves with the low
      // half first.
      for (int k = 0; k < 2; ++k) {
        u64 v;
        const double x = k ? c.lmax : c.lmin;
        std::memcpy(&v, &x, 8);
        b.Put32(d + 20 + 8 * k, static_cast<u32>(v));
        b.Put32(d + 24 + 8 * k, static_cast<u32>(v >> 32));
      }
      desc.push_back(d);
    }
    const size_t page = b.Size();
    const size_t first = selfLink ? 1 : 0;
    b.bytes().resize(page + 4 + 12 * (cases.size() + first), 0);
    b.Put16(page + 2, static_cast<u16>(cases.size() + first));
    // The link's target word is left at the zero that resize put there, which is page 0.
    if (selfLink) b.Put16(page + 4, MI_LINK);  // to page 0
    for (size_t i = 0; i < cases.size(); ++i) {
      b.Put16(page + 4 + 12 * (i + first), static_cast<u16>(MI_EDIT | (cases[i].label16 ? MI_LABEL16 : 0)));
      b.Put32(page + 12 + 12 * (i + first), static_cast<u32>(desc[i]));
    }
    const size_t table = b.Size();
    b.bytes().resize(table + 4, 0);
    b.Put32(table, static_cast<u32>(page));
    const size_t block = b.Size();
    b.bytes().resize(block + 4, 0);
    b.Put32(block, static_cast<u32>(table));
    b.Put32(SH_MENUS, static_cast<u32>(block));
    b.Install();
    // The starting values are written after the program is installed and before the screen is
    // created, so the first pass already draws them.
    for (size_t i = 0; i < cases.size(); ++i)
      for (size_t w = 0; w < cases[i].init.size(); ++w) LE_Put16(R(static_cast<u32>(1 + 4 * i)) + 2 * w, cases[i].init[w]);
    PGM_Create(1);
    Passes(2);
  }
  // A key of the keyboard (640 x 480, centred) for a letter of its third row, or Enter.
  void TapKeyboard(u16 c) {
    // At 800 wide the keyboard starts at x = 80. Letter keys are 59 pixels apart, so 'W', the
    // second of the row, is tapped at 80 + 28 + 59 + 25 = 192. Letters are passed in upper case,
    // but the keys type lower case.
    const i32 x0 = scr_wdt / 2 - 320, y0 = scr_hgt / 2 - 240;
    if (c == 13) return Tap(x0 + 500 + 50, y0 + 415 + 25);
    const char* row = "QWERTYUIOP";
    const char* at = std::strchr(row, c);
    ASSERT_NE(at, nullptr);
    Tap(x0 + 28 + 59 * static_cast<i32>(at - row) + 25, y0 + 238 + 25);
  }
};

TEST_F(UserMenuKinds, EveryValueKindShowsAndIsEdited) {
  InstallTable();
  // Typed keys replace the old value or the part under the cursor. For the timer, 3723 seconds
  // show as 1:02:03; typing 02 over the hours gives 2:02:03, or 7323. For the address, 192
  // replaces the first number only. The last case types 2000, above its limit of 1000, and keeps
  // 2.5.
  const std::vector<KindCase> cases = {
      {"binary", 0, 0, 8, 0, 0, 0xFF, 16, {5}, "101", {17, 17, 16, 13}, {6}},
      // A 16-bit register is not sign-extended for an unsigned kind.
      {"binary, top bit set", 0, 0, 16, 0, 0, 0xFFFF, 16, {0x8001}, "1000000000000001", {13}, {0x8001}},
      {"unsigned", 1, 0, 5, 0, 0, 99999, 16, {4242}, "4242", {20, 18, 13}, {42}},
      {"signed", 2, 0, 4, 0, static_cast<u32>(-999), 999, 16, {static_cast<u16>(-5)}, "-5", {17, 18, 14, 13},
       {static_cast<u16>(-12)}},
      {"hex", 3, 0, 4, 0, 0, 0xFFFF, 16, {0xBEEF}, "BEEF", {17, 16, 13}, {0x10}},
      {"float", 4, 0, 3, 2, FloatBits(-100), FloatBits(100), 32, Words32(FloatBits(1.5f)), "1.50",
       {18, 15, 18, 21, 13}, Words32(FloatBits(2.25f))},
      {"float exp", 5, 0, 1, 1, FloatBits(-1e6f), FloatBits(1e6f), 32, Words32(FloatBits(1234.5f)), "1.2E+03",
       {21, 13}, Words32(FloatBits(5.0f))},
      {"text", 6, 0, 8, 0, 0, 0, 64, {'a' | 'b' << 8}, "ab", {'Q', 'W', 13}, {'q' | 'w' << 8, 0}},
      {"table", 7, 0, 3, 0, 0, 0, 16, {1}, "On", {31, 13}, {0}},
      {"password", 8, 0, 4, 0, 0, 9999, 16, {1234}, "****", {21, 22, 13}, {56}},
      {"time", 9, 0, 8, 2, 0, 0, 48, {56, 34, 12}, "12:34:56", {30, 13}, {56, 34, 13}},
      {"address", 10, 0, 15, 0, 0, 0, 32, Words32(0x0A000001), "10.0.0.1", {17, 25, 18, 13},
       Words32(0xC0000001)},
      {"timer", 11, 0, 0, 1, 0, 359999, 32, Words32(3723), "1:02:03", {16, 18, 13}, Words32(7323)},
      {"64-bit float", 15, 0, 3, 2, 0, 0, 64, Words64(2.5), "2.50", {23, 13}, Words64(7.0), -1000, 1000},
      {"64-bit float past its limit", 15, 0, 4, 0, 0, 0, 64, Words64(2.5), "2", {18, 16, 16, 16, 13},
       Words64(2.5), -1000, 1000},
  };
  Build(cases);
  ASSERT_NE(Inst(), nullptr);
  for (size_t i = 0; i < cases.size(); ++i) {
    const KindCase& c = cases[i];
    EXPECT_EQ(Value(static_cast<u32>(i)), c.shown) << c.name;
    // First and then i times Down reaches row i from wherever the previous edit left the
    // selection.
    Key(28);
    for (size_t k = 0; k < i; ++k) Key(31);
    ASSERT_EQ(MENU_Selected(Inst()), static_cast<i16>(i)) << c.name;
    Key(13);
    ASSERT_EQ(morfIndex, 1) << c.name << ": user menus edit on a keypad";
    // Only the text kind opens the letter keyboard; the other kinds use the numeric keypad. That
    // is also why the key codes below go to two different tap helpers.
    EXPECT_EQ(doTbl[0].Signal, oDefTbl[c.kind == 6 ? CLS_ASCKPD : CLS_KPAD].Signal) << c.name;
    for (u16 k : c.keys) {
      if (c.kind == 6)
        TapKeyboard(k);
      else
        TapKpad(k);
    }
    EXPECT_EQ(morfIndex, 0) << c.name << ": Enter closes the keypad";
    for (size_t w = 0; w < c.after.size(); ++w)
      EXPECT_EQ(LE_Get16(R(static_cast<u32>(1 + 4 * i)) + 2 * w), c.after[w]) << c.name << " word " << w;
    ASSERT_NE(Inst(), nullptr);
    EXPECT_EQ(MENU_Selected(Inst()), static_cast<i16>(i)) << c.name << ": the selection comes back";
  }
}

TEST_F(UserMenuKinds, BarsAreEditedInPlaceAndWriteOnEveryStep) {
  // Width 5 (25 steps) over 0-100: 50 is 13 steps, two full cells and one of 3.
  Build({{"bar", 13, 0, 5, 0, 0, 100, 16, {50}, "", {}, {}}});
  ASSERT_NE(Inst(), nullptr);
  EXPECT_EQ(Value(0), std::string("\x0E\x0E\x0C  "));
  Key(13);
  EXPECT_EQ(morfIndex, 0) << "in place";
  Key(29);
  EXPECT_EQ(LE_Get16(R(1)), 56) << "14 of 25 steps, written at once";
  Key(29);
  EXPECT_EQ(LE_Get16(R(1)), 60);
  Key(27);
  EXPECT_EQ(LE_Get16(R(1)), 50) << "Escape writes the value the edit started with";
  Key(13);
  // One step back from 13 is 12, and 12 * 100 / 25 = 48. The bar then has two full cells and one
  // cell of 2 steps. Enter keeps the value that the step has already written.
  Key(28);
  Key(13);
  EXPECT_EQ(LE_Get16(R(1)), 48);
  EXPECT_EQ(Value(0), std::string("\x0E\x0E\x0B  "));
}

// With 24 pages stacked, a keypad opened over the menu has no stack entry of its
// own: closing it keeps the page and every stacked page.
TEST_F(UserMenuKinds, KeypadOverAFullPageStackPopsNothing) {
  Build({{"unsigned", 1, 0, 5, 0, 0, 99999, 16, {7}, "7", {}, {}}}, true);
  ASSERT_NE(Inst(), nullptr);
  const auto* m = reinterpret_cast<const MenuInstance*>(Inst());
  // Each Enter follows the link back to the same page and stacks it, until the stack holds
  // MENU_STACK pages. The remaining presses change nothing.
  for (int i = 0; i < 30; ++i) Key(13);  // the self link, refused past 24
  ASSERT_EQ(m->depth, MENU_STACK);
  Key(31);
  Key(13);
  ASSERT_EQ(morfIndex, 1);
  TapKpad(20);
  TapKpad(13);
  EXPECT_EQ(morfIndex, 0);
  EXPECT_EQ(LE_Get16(R(1)), 4);
  EXPECT_EQ(m->depth, MENU_STACK) << "no stacked page taken for the keypad";
  EXPECT_EQ(MENU_Selected(Inst()), 1) << "the edited row stays selected";
  EXPECT_EQ(Value(1), "4");
}

TEST_F(Menu, DownPastTheLastVisibleRowScrollsByOneRow) {
  PlainProgram();
  OpenSystem(27);  // LAN: 17 rows, the last four selectable ones below the first 15
  const auto* m = reinterpret_cast<const MenuInstance*>(Inst());
  ASSERT_EQ(m->visRows, 15);
  std::vector<std::pair<i16, i16>> seen;  // selection, first row
  for (int i = 0; i < 9; ++i) {
    Key(31);
    seen.emplace_back(MENU_Selected(Inst()), m->firstRow);
  }
  // Rows missing from the list, such as 9, 11 and 12, cannot be selected. The first row shown
  // moves only as far as it must: with 15 visible rows, selecting row 15 needs 15 - 14 = 1 and row
  // 16 needs 2.
  const std::vector<std::pair<i16, i16>> want = {{5, 0},  {6, 0},  {7, 0},  {8, 0},  {10, 0},
                                                 {13, 0}, {14, 0}, {15, 1}, {16, 2}};
  EXPECT_EQ(seen, want);
  Key(31);
  EXPECT_EQ(MENU_Selected(Inst()), 16) << "past the last selectable row the selection stays";
  EXPECT_EQ(m->firstRow, 2);
}

TEST_F(UserMenu, PageRegisterWriteEmptiesThePageStack) {
  Build();
  ASSERT_NE(Inst(), nullptr);
  const auto* m = reinterpret_cast<const MenuInstance*>(Inst());
  Key(13);  // link to page 1
  ASSERT_EQ(m->depth, 1);
  // The link left 1 in the page register, so writing 0 is a change that the menu takes as coming
  // from the logic.
  SR_Put(100, 0);
  Passes(1);
  EXPECT_EQ(MENU_CurrentPage(Inst()), 0);
  EXPECT_EQ(m->depth, 0) << "the logic's page change leaves nothing to go back to";
}

// Kind bit 14: the row's label is the descriptor's 16-bit text, read no further
// than the string set goes.
TEST_F(UserMenuKinds, SixteenBitLabelFromTheDescriptor) {
  // "HI" as 16-bit characters at offset 2 of the set; "XY" at 8 runs to the set's end unended.
  InstallStrings({std::string("\0\0H\0I\0\0\0X\0Y\0", 12)}, 12);
  // The last value of each case is the label's offset in the string set. Build treats offset 0 as
  // no 16-bit label, which is why the set starts with two filler bytes and "HI" lies at 2.
  Build({{"label", 1, 0, 5, 0, 0, 99999, 16, {7}, "7", {}, {}, 0, 0, 2},
         {"cut label", 1, 0, 5, 0, 0, 99999, 16, {8}, "8", {}, {}, 0, 0, 8}});
  ASSERT_NE(Inst(), nullptr);
  EXPECT_EQ(Label(0), "HI");
  EXPECT_EQ(Label(1), "XY") << "the set's end ends the text";
}

}  // namespace

}  // namespace menu_test
