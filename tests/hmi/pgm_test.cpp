// Screen program driver: loading, screen choice, faults and the status popup.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/main.h"
#include "core/nvram.h"
#include "core/pgm.h"
#include "core/plc_regs.h"
#include "datalog/alarm.h"
#include "graphics/fonts.h"
#include "graphics/vidmgr.h"
#include "hmi/objm.h"
#include "platform/syslink.h"
#include "platform/system.h"
#include "tests/hmi/screens_fixture.h"

namespace {

// PGM_Create alone does not show a screen: the work happens in the passes of PGM_TheLoop. Tests
// therefore change a register or a state, run a pass and only then look at the result.
class Pgm : public ScreensTest {
 protected:
  void Passes(int n) {
    for (int i = 0; i < n; ++i) PGM_TheLoop();
  }
  // PGM_FaultText hands out its two strings through pointers. It has to set both, since a
  // std::string cannot be built from a null pointer.
  std::string Title() {
    const char *t = nullptr, *x = nullptr;
    PGM_FaultText(&t, &x);
    return t;
  }
  std::string Text() {
    const char *t = nullptr, *x = nullptr;
    PGM_FaultText(&t, &x);
    return x;
  }
  // The class of the first object of the open page.
  int FirstClass() {
    // Returns -1 when no page is open or the page has no objects, a value that matches no class
    // id.
    if (!pCurPgHdr || num_dobjs == 0) return -1;
    return Obj_ClassId(doTbl[0].record);
  }
  // Two pages (0 and 1), each with one TEXT; home page 1.
  ProgBuilder TwoPages(u16 headerLength = 56) {
    // Pages are numbered from 0 in the program, but screens from 1 in %SR1, so home page 1 is
    // shown as screen 2.
    ProgBuilder b(headerLength, 1);
    for (u16 n = 0; n < 2; ++n) {
      b.Page(n, 1, static_cast<i16>(0x1000 + n));
      b.Object(CLS_TEXT, OF_VISIBLE, 10, 10, 100, 40);
    }
    return b;
  }
};

TEST_F(Pgm, EmptyScreensBlockShowsUserGraphicsInvalidAndRunsOn) {
  InstallEmptyScreens();
  PGM_Create(1);
  Passes(1);
  EXPECT_EQ(PGM_state, 1);
  EXPECT_EQ(PGM_fault, 2049);
  // This bit goes with fault 2049, graphics that are invalid. A block that is merely without
  // screens gives 2048 and leaves the bit clear.
  EXPECT_TRUE(SR_Get(4) & 0x4000);
  EXPECT_EQ(Title(), "No User Screens to Display");
  EXPECT_EQ(Text(), "User Graphics Invalid");
  EXPECT_EQ(PAGE_mode, 4);
  ASSERT_NE(pCurPgHdr, nullptr);
  // The fault page is recognised by the sign of its status word, which has to be read as a signed
  // value for this.
  EXPECT_LT(static_cast<i16>(LE_Get16(pCurPgHdr + PR_STATUS)), 0) << "the fault page";
  // Further passes must neither leave the fault state nor replace the page.
  Passes(5);
  EXPECT_EQ(PGM_state, 1);
  EXPECT_EQ(PAGE_mode, 4);
}

TEST_F(Pgm, FaultTextsFollowTheFaultCode) {
  struct Case {
    u16 fault;
    const char *title, *text;
  } cases[] = {
      {1025, "DISPLAY FAULT", "Open System Screen"},
      {1026, "DISPLAY FAULT", "Open Alarm Screen"},
      {1027, "DISPLAY FAULT", "Open User Screen"},
      {2048, "No User Screens to Display", ""},
      {2049, "No User Screens to Display", "User Graphics Invalid"},
      {7, "FAULT", "System Halted - View Diags"},
  };
  for (const Case& c : cases) {
    // The text depends only on the fault code, so the code is set directly and no pass is run. The
    // last row, 7, stands for codes without a text of their own.
    PGM_fault = c.fault;
    EXPECT_EQ(Title(), c.title) << c.fault;
    EXPECT_EQ(Text(), c.text) << c.fault;
  }
  // While an application load is under way, fault 2048 reads differently: the screens are absent
  // because they are still to come.
  SR_Put(164, 0x20);
  Sys_AppLoad = 1;
  PGM_fault = 2048;
  EXPECT_EQ(Title(), "Absent/Corrupt User Tables");
  EXPECT_EQ(Text(), "Initializing Auto-Load-Run...");
  // This is a global, so it is cleared again before other tests run.
  Sys_AppLoad = 0;
}

TEST_F(Pgm, DefaultEightByteBlockHasNoUserScreens) {
  ProgBuilder b(8);
  b.Install();
  PGM_Create(1);
  Passes(1);
  EXPECT_EQ(PGM_fault, 2048);
  EXPECT_FALSE(SR_Get(4) & 0x4000);
  EXPECT_EQ(PGM_state, 1);
}

TEST_F(Pgm, LoadOpensTheHomeScreenAndFollowsSR1) {
  TwoPages().Install();
  PGM_Create(1);
  Passes(1);
  ASSERT_EQ(PGM_state, 5);
  // The load writes the home screen into %SR1 itself, as page number 1 plus one.
  EXPECT_EQ(SR_Get(1), 2);
  EXPECT_EQ(PAGE_mode, 1);
  EXPECT_EQ(PAGE_current, 2);
  EXPECT_EQ(LE_Get16(pCurPgHdr + PR_NUMBER), 1);
  // Changing the register does nothing by itself. The next pass compares and opens screen 1, which
  // is page number 0.
  SR_Put(1, 1);
  Passes(1);
  EXPECT_EQ(PAGE_current, 1);
  EXPECT_EQ(LE_Get16(pCurPgHdr + PR_NUMBER), 0);
  EXPECT_EQ(num_dobjs, 1);
}

TEST_F(Pgm, PageWithClass40ShowsDisplayFaultAndTheControllerRunsOn) {
  ProgBuilder b(56, 0);
  b.Page(0, 2);
  b.Object(CLS_TEXT, OF_VISIBLE, 0, 0, 9, 9);
  b.Object(40, OF_VISIBLE, 0, 0, 9, 9);
  b.Install();
  PGM_Create(1);
  Passes(1);
  EXPECT_EQ(PGM_state, 1);
  EXPECT_EQ(PGM_fault, 1027);
  EXPECT_EQ(Title(), "DISPLAY FAULT");
  EXPECT_EQ(Text(), "Open User Screen");
  // The fault has to be stable: later passes keep the fault page and do not try the broken page
  // again.
  Passes(3);
  EXPECT_EQ(PAGE_mode, 4);
  EXPECT_EQ(PGM_state, 1);
  // A new program creates the driver again and user screens come back.
  TwoPages().Install();
  PGM_Create(0);
  Passes(1);
  EXPECT_EQ(PGM_state, 5);
  EXPECT_EQ(PAGE_mode, 1);
}

TEST_F(Pgm, SystemScreenRefusedByTheMenuShowsTheFaultPanel) {
  TwoPages().Install();
  PGM_Create(1);
  Passes(1);
  SR_Put(3, 29);  // past the last system page
  Passes(1);
  EXPECT_EQ(PAGE_mode, 3);
  EXPECT_EQ(PAGE_current, 29);
  EXPECT_EQ(FirstClass(), CLS_FAULT);
  // A refused system page is no driver fault. The panel is shown inside the running state 5,
  // unlike a bad user page, which drops the driver to state 1.
  EXPECT_EQ(PGM_state, 5);
  Passes(2);
  EXPECT_EQ(SR_Get(3), 29) << "the panel stays while %SR3 asks for it";
  EXPECT_EQ(PAGE_mode, 3);
  // Clearing the request brings back the user screen that was shown before, since %SR1 was not
  // touched.
  SR_Put(3, 0);
  Passes(1);
  EXPECT_EQ(PAGE_mode, 1);
  EXPECT_EQ(PAGE_current, 2);
}

TEST_F(Pgm, BootModeOpensCalibrationFor21AndTheBootPageOtherwise) {
  TwoPages().Install();
  PGM_Create(1);
  Passes(1);
  BootMode = 1;
  struct Case {
    u16 sr3;
    // In boot mode a value of 0 also leads to a system page, so user screens cannot be reached
    // until the mode is left.
    int cls;
  } cases[] = {{21, CLS_CALTCH}, {0, CLS_BOOT}, {5, CLS_BOOT}, {22, CLS_BOOT}};
  for (const Case& c : cases) {
    SR_Put(3, c.sr3);
    // Zero means that no page is in force, which makes the next pass open one even where two rows
    // lead to the same class.
    PAGE_mode = 0;
    Passes(1);
    EXPECT_EQ(PAGE_mode, 3) << c.sr3;
    EXPECT_EQ(FirstClass(), c.cls) << c.sr3;
  }
  BootMode = 0;
  SR_Put(3, 22);  // outside boot mode too, 22 is the boot installer
  PAGE_mode = 0;
  Passes(1);
  EXPECT_EQ(PAGE_mode, 3);
  EXPECT_EQ(FirstClass(), CLS_BOOT);
  SR_Put(3, 0);
  Passes(1);
  EXPECT_EQ(PAGE_mode, 1);
  EXPECT_EQ(DntTmeSlc, 0) << "the installer gives the time slice back when it closes";
  DntTmeSlc = 0;
}

TEST_F(Pgm, AlarmScreenOf1024OrMoreIsPageZeroOfTheTable) {
  TwoPages().Install();
  PGM_Create(1);
  Passes(1);
  SR_Put(2, 1);
  Passes(1);
  EXPECT_EQ(PAGE_mode, 2);
  EXPECT_EQ(LE_Get16(pCurPgHdr + PR_NUMBER), 0);
  // Any number past the table is mapped to entry 0 and not used as an index, so 4000 ends at the
  // bad page with PAGE_current at 0.
  SR_Put(2, 4000);
  Passes(1);
  EXPECT_EQ(PAGE_mode, 2);
  EXPECT_EQ(PAGE_current, 0);
  EXPECT_EQ(FirstClass(), CLS_FAULT) << "entry 0 is the bad page";
  EXPECT_EQ(PGM_state, 5);
}

TEST_F(Pgm, PageTableHolds1023ScreensAndIgnoresHigherPageNumbers) {
  ProgBuilder b(56, 1022);
  b.Page(2000, 1);  // beyond the table: scanned, never shown
  b.Object(CLS_TEXT, OF_VISIBLE, 0, 0, 9, 9);
  b.Page(1022, 1);
  b.Object(CLS_TEXT, OF_VISIBLE, 0, 0, 9, 9);
  b.Install();
  PGM_Create(1);
  Passes(1);
  ASSERT_EQ(PGM_state, 5);
  // Page 1022 is the highest the table takes, shown as screen 1023. The page numbered 2000 ahead
  // of it must be stepped over without ending the scan.
  EXPECT_EQ(PAGE_current, 1023);
  EXPECT_EQ(LE_Get16(pCurPgHdr + PR_NUMBER), 1022);
  SR_Put(1, 2001);
  Passes(1);
  EXPECT_EQ(PAGE_current, 0);
  EXPECT_EQ(FirstClass(), CLS_FAULT);
  // The panel's recovery (an empty back stack) goes home from the bad page.
  OBJM_PopUserScreen();
  EXPECT_EQ(SR_Get(1), 1023);
}

TEST_F(Pgm, HeaderPartsAreTakenOnlyWhenTheHeaderHoldsThemAndTheyFit) {
  ProgBuilder b = TwoPages(56);
  // The two bits switch on the two options checked below, Unicode text and the asterisks for
  // missing data.
  b.Put16(SH_FLAGS, 0x300);
  b.Put32(SH_SCAP, 20);              // inside the program
  b.Put32(SH_ALARMS, 0x7FFFFFF0);    // far outside
  b.Put32(SH_EXTREF, 16);            // room for its 1022 entries inside the block
  b.Install();
  PGM_Create(1);
  Passes(1);
  EXPECT_EQ(PGM_UnicodePresent, 1);
  EXPECT_EQ(PGM_bShowAsterixForNodata, 1);
  EXPECT_EQ(pPGM_Scap, vex_pgm + 20);
  EXPECT_EQ(pPGM_Alarms, nullptr);
  EXPECT_EQ(pPGM_ExtRef, vex_pgm + 16);
  // Only 100 bytes are left from this offset, far too few for 1022 entries, so the list is refused
  // as a whole.
  EXPECT_EQ(PGM_ExtRefAt(VEX_PGM_BL_SIZE - 100), nullptr) << "a list that would run off the block";

  ProgBuilder s = TwoPages(36);  // capture block field lies past this header
  s.Put32(SH_SCAP - 4, 20);
  s.Install();
  PGM_Create(1);
  Passes(1);
  // The first load left a valid pointer here. A program whose header is too short for the field
  // must reset it, or the pointer of the earlier program would stay in use.
  EXPECT_EQ(pPGM_Scap, nullptr);
  EXPECT_NE(pPGM_Video, nullptr);
  PGM_UnicodePresent = 0;
}

TEST_F(Pgm, StringSwitchOpensThePageAgain) {
  ProgBuilder b = TwoPages(56);
  constexpr u32 kSel = ADDR_R + 16 * 9;  // %R10
  b.Put32(SH_STRSEL, kSel);
  // The header gives both the selector's address and the number of sets. The two sets installed
  // below have to match that count.
  b.Put16(SH_STRCOUNT, 2);
  b.Install();
  InstallStrings({"\1a", "\1b"}, 8);
  PGM_Create(1);
  Passes(1);
  ASSERT_EQ(PAGE_mode, 1);
  LE_Put16(&plc_reg[(kSel - 1024) / 8], 1);
  Passes(1);
  EXPECT_EQ(pPGM_Strings[1], 'b');
  // The pass that sees the switch only marks the page as not open. The objects are built with the
  // new strings one pass later.
  EXPECT_EQ(PAGE_mode, 0) << "opened again on the next pass";
  Passes(1);
  EXPECT_EQ(PAGE_mode, 1);
}

TEST_F(Pgm, StatusPopupRisesOnALampChangeInPopupMode2) {
  TwoPages().Install();
  PGM_Create(1);
  Passes(1);
  ASSERT_EQ(fPopup, 0);
  PGM_SetPopupMode(2);
  Passes(1);  // the lamps as first seen differ from 'w': a change
  EXPECT_EQ(PGM_popupState, 2);
  EXPECT_EQ(fPopup, 1);
  EXPECT_EQ(Obj_ClassId(doTbl[num_dobjs - 1].record), CLS_DIALOG);
  // The popup carries the state it was raised for as its argument, here 2.
  EXPECT_EQ(reinterpret_cast<PopupInstance*>(doTbl[num_dobjs - 1].instance)->argument, 2);
  // The answer clears the pending state but is called directly here, so the popup itself is closed
  // separately below.
  pPUCallback(0);  // the operator's OK
  EXPECT_EQ(PGM_popupState, 0);
  // On a system screen a pending popup is dropped.
  OBJM_DestroyPopup(pDC);
  // Sets a popup pending without showing it. The system screen requested next must cancel that
  // request and not raise it later.
  PGM_SetPopupState(1);
  SR_Put(3, 1);
  Passes(1);
  EXPECT_EQ(PGM_popupState, 0);
  EXPECT_EQ(fPopup, 0);
}

TEST_F(Pgm, AbortedDownloadWithBadGraphicsFaultsElseLoads) {
  TwoPages().Install();
  // State 6 is what a dropped download leaves. The bit in %SR4 then decides: set gives fault 2049,
  // clear loads the screens that are still in the block.
  PGM_state = 6;
  SR_Put(4, 0x4000);
  Passes(1);
  EXPECT_EQ(PGM_fault, 2049);
  EXPECT_EQ(PGM_state, 1);
  PGM_state = 6;
  SR_Put(4, 0);
  Passes(1);
  EXPECT_EQ(PGM_state, 5);
}

// The screen pass after a download: a completed one (state 3) starts the battery-backed
// bytes after the alarm history (the trend rings) empty; a dropped one (state 6) keeps
// them when the screens in force again are those the last load laid them out for.
TEST_F(Pgm, ADroppedDownloadKeepsTheRingsOnlyOfTheScreensTheyWereLaidOutFor) {
  struct Row {
    const char* what;
    u8 state;
    bool otherScreens;  // the screens block changed since the last load
    bool kept;
  } rows[] = {
      {"completed", 3, false, false},
      {"dropped, the same screens", 6, false, true},
      {"dropped, other screens than the last load's", 6, true, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    TwoPages().Install();
    PGM_Create(1);
    Passes(1);
    ASSERT_EQ(PGM_state, 5);
    // The first byte after the alarm history is where the trend rings begin, so two bytes written
    // there show whether the area was cleared.
    const u32 at = ALRM_HistoryOffset() + ALRM_HIST_BYTES;
    ASSERT_LT(at + 2, SYS_BBRLimit());
    // Neither byte is zero, so an emptied area cannot be mistaken for a kept one.
    const u8 sample[2] = {0x34, 0x12};
    ASSERT_EQ(SYS_WriteCmd(sample, at, 2), 2u);
    // The pages are the same but the header is longer, which is enough to make it a different
    // block from the one last loaded.
    if (r.otherScreens) TwoPages(64).Install();
    // The state is set by hand to play the end of a download. The pass that follows does the load
    // and decides about the rings.
    PGM_state = r.state;
    Passes(1);
    ASSERT_EQ(PGM_state, 5);
    u8 back[2] = {};
    ASSERT_EQ(SYS_ReadCmd(back, at, 2), 2u);
    EXPECT_EQ(back[0] == 0x34 && back[1] == 0x12, r.kept) << int(back[0]) << " " << int(back[1]);
  }
}

TEST_F(Pgm, DestroyHaltsAndClosesThePage) {
  TwoPages().Install();
  PGM_Create(1);
  Passes(1);
  // Halting also closes the page at once: the object table is empty without another pass of the
  // loop.
  PGM_Destroy();
  EXPECT_EQ(PGM_state, 2);
  EXPECT_EQ(num_dobjs, 0);
  EXPECT_EQ(PAGE_current, 0);
  EXPECT_EQ(SR_Get(57), 255);
}

// The loader's fuzz seeds are programs the driver takes (they reach the object
// manager instead of stopping at the header).
TEST_F(Pgm, FuzzSeedsLoad) {
  for (const char* name : {"two_pages", "statics_gradient", "classes", "widgets"}) {
    std::ifstream in(std::string(FUZZ_CORPUS) + "/" + name, std::ios::binary);
    // The extra parentheses keep the compiler from reading this line as the declaration of a
    // function.
    std::vector<u8> seed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GE(seed.size(), 2u) << name;
    ProgBuilder b(0);
    // A seed begins with a 16-bit little-endian length, and the program follows from byte 2. The
    // builder's own bytes are replaced whole, so the seed's header is the one loaded.
    b.bytes().assign(seed.begin() + 2, seed.begin() + 2 + LE_Get16(seed.data()));
    b.Install();
    PGM_Create(1);
    Passes(1);
    EXPECT_EQ(PGM_state, 5) << name;
    // Reaching state 5 is not enough, as a page without objects would not exercise the object
    // manager.
    EXPECT_GT(num_dobjs, 0) << name;
  }
}

}  // namespace
