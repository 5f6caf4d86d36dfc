// Object manager: records and pages, pools and tables, focus, hit test, popups,
// morphs, the back stack and the message box.
#include <gtest/gtest.h>

#include <cstring>

#include "core/main.h"
#include "core/pgm.h"
#include "core/plc_regs.h"
#include "support/inert_class.h"
#include "graphics/vidmgr.h"
#include "hmi/classes.h"
#include "hmi/keys.h"
#include "hmi/objm.h"
#include "hmi/strmgr.h"
#include "tests/hmi/screens_fixture.h"

namespace {

// UseProbes puts logging handlers in this class's row, so tests with bare 32-byte records can see
// which handlers ran. The log kinds are 'C' for Create, 'S' for Signal, 'P' for Paint and 'D' for
// Destroy.
constexpr u16 P = CLS_TEXT;  // probe class row (default size 32)

// Packs a point the way touch signals carry it, x in the high half and y in the low: XY(50, 60) is
// 50 * 65536 + 60 = 3276860. The low half is not masked, so y must lie in 0..65535 or it would
// spill into x.
u32 XY(i32 x, i32 y) { return (static_cast<u32>(x) << 16) | static_cast<u32>(y); }

// Adds nothing to the fixture but a suite name. The ObjRecords tests use plain TEST because they
// need only local byte arrays and the class table, not a screen or an installed program.
class Objm : public ScreensTest {};

TEST(ObjRecords, StepAndSpanFollowFlagAndClassSize) {
  // Step is the distance to the next record and span the bytes that must be readable for this one.
  // They part only when an own length is shorter than the class size, as with EDIT at 40 against
  // 66. Zero in both marks a record that cannot be used.
  struct Case {
    u16 cls;
    u32 flags;
    u16 ownLength;
    u32 step, span;
  } cases[] = {
      {CLS_NULL22, 0, 0, 40, 40},          // the empty class at 22 steps 40
      {CLS_NULL23, 0, 0, 32, 32},          // ... at 23 steps 32
      {CLS_EDIT, 0, 0, 66, 66},
      {CLS_TEXT, OF_LENGTH, 48, 48, 48},   // own length wins over the default
      {CLS_EDIT, OF_LENGTH, 40, 40, 66},   // shorter own length: the class still reads 66
      {CLS_TEXT, OF_LENGTH, 10, 0, 0},     // an own length that cannot hold the head
      {37, 0, 0, 0, 0},                    // not a class
      {0x8000 | (5 << 12) | CLS_TEXT, 0, 0, 32, 32},  // gradient and access bits keep the id
  };
  for (const Case& c : cases) {
    u8 rec[80] = {};
    LE_Put16(rec, c.cls);
    LE_Put32(rec + OR_FLAGS, c.flags);
    LE_Put16(rec + OR_LENGTH, c.ownLength);
    EXPECT_EQ(Obj_RecordStep(rec), c.step) << c.cls;
    EXPECT_EQ(Obj_RecordSpan(rec), c.span) << c.cls;
  }
  u8 rec[32] = {};
  // The word is 0x8000 | 0x5000 | id. The access level sits in bits 12 to 14, so the top bit has
  // to be masked off: 0xD shifted down is 13, and 13 & 7 gives 5.
  LE_Put16(rec, 0x8000 | (5 << 12) | CLS_PAGE);
  EXPECT_EQ(Obj_ClassId(rec), CLS_PAGE);
  EXPECT_EQ(Obj_AccessLevel(rec), 5);
}

TEST(ObjRecords, ClassTableHasItsEmptyRowsAndSizes) {
  for (u16 id : {22, 23, 30, 32}) EXPECT_EQ(oDefTbl[id].Signal, oDefTbl[23].Signal) << id;
  EXPECT_EQ(oDefTbl[22].size, 40u);
  EXPECT_EQ(oDefTbl[33].size, 72u);
  EXPECT_EQ(oDefTbl[24].size, 68u);
  for (u16 id = 0; id < OBJ_CLASS_COUNT; ++id) {
    EXPECT_NE(oDefTbl[id].Create, nullptr) << id;
    EXPECT_NE(oDefTbl[id].Signal, nullptr) << id;
    // An instance is handled through its ObjInstance head whatever its class, so no row may ask
    // for less room than that head takes.
    EXPECT_GE(oDefTbl[id].instSize, sizeof(ObjInstance)) << id;
  }
  // Create and Signal are filled in every row, but Destroy may be null, so code that goes through
  // the table has to test it before a call.
  for (u16 id : {25, 26, 27}) EXPECT_EQ(oDefTbl[id].Destroy, nullptr) << id;
}

TEST(ObjRecords, PageHeaderKindsPlaceTheFirstRecord) {
  // The header length depends on the kind and, for kind 2, also on the options: 24 bytes without
  // the option bit and 32 with it. Kind 7 is laid out like kind 2 here.
  struct Case {
    u16 kind, options;
    u32 first;
  } cases[] = {{0, 0, 14}, {1, 0, 22}, {2, 0, 24}, {2, 1, 32}, {7, 1, 32}};
  for (const Case& c : cases) {
    u8 p[32] = {};
    LE_Put16(p + PR_KIND, c.kind);
    LE_Put16(p + PR_OPTIONS, c.options);
    PageHeader h;
    // The buffer is exactly as long as the longest header, so the 32-byte cases also show that a
    // header may end flush with the data.
    ASSERT_TRUE(Page_Decode(p, sizeof p, &h));
    EXPECT_EQ(h.first, c.first) << c.kind;
    EXPECT_FALSE(Page_Decode(p, c.first - 1, &h)) << "a header cut short is refused";
  }
}

TEST_F(Objm, PageWithClass40IsInvalidAndNothingStaysLive) {
  UseProbes({P});
  ProgBuilder b;
  const size_t page = b.Page(0, 3);
  // Object returns the offset of the record it appended. The probe takes its id from the word 20
  // bytes in, and that id is what CountProbe later looks for.
  b.Put16(b.Object(P, OF_VISIBLE, 0, 0, 9, 9) + 20, 1);
  b.Object(40, OF_VISIBLE, 0, 0, 9, 9);
  b.Put16(b.Object(P, OF_VISIBLE, 0, 0, 9, 9) + 20, 3);
  b.Install();
  EXPECT_EQ(OBJM_OpenPage(pDC, vex_pgm + page), 0u);
  EXPECT_EQ(num_dobjs, 0);
  // The flag stays at 1 after a failed open, while a successful one leaves it at 0, so it tells
  // the two outcomes apart afterwards.
  EXPECT_EQ(openPageExec, 1);
  // The third record is sound, but it lies behind the bad one and must not be created on a page
  // that cannot be shown.
  EXPECT_EQ(CountProbe(3, 'C'), 0);
  EXPECT_EQ(CountProbe(1, 'P'), 0) << "nothing is painted";
  OBJM_Update(pDC);  // a cycle after the failure finds no objects
  EXPECT_EQ(CountProbe(1, 'S'), 0);
}

TEST_F(Objm, RecordsThatLeaveTheProgramMakeThePageInvalid) {
  UseProbes({P});
  // Each row breaks one limit of the page walk. The first claims three records where one exists,
  // and the second leaves 30 of the record's 32 bytes.
  struct Case {
    const char* what;
    i16 count;
    u16 cutTo;  // program length (0: whole)
    u16 ownLength;
  } cases[] = {
      {"count beyond the records", 3, 0, 0},
      {"last record cut short", 1, 30, 0},
      {"own length past the end", 1, 0, 200},
      {"more than 1024 objects", 1025, 0, 0},
      {"negative count", -1, 0, 0},
  };
  for (const Case& c : cases) {
    ProgBuilder b;
    const size_t page = b.Page(0, c.count);
    // The length flag is set only for the row that gives an own length. Otherwise the class
    // default of 32 applies and the length field plays no part.
    const size_t rec = b.Object(P, OF_VISIBLE | (c.ownLength ? u32{OF_LENGTH} : 0u), 0, 0, 9, 9);
    if (c.ownLength) b.Put16(rec + OR_LENGTH, c.ownLength);
    // 14 is the length of the plain page header, so cutTo counts the bytes kept after it. The cut
    // has to come before Install, which hands over the shortened program.
    if (c.cutTo) b.bytes().resize(page + 14 + c.cutTo);
    b.Install();
    EXPECT_EQ(OBJM_OpenPage(pDC, vex_pgm + page), 0u) << c.what;
    EXPECT_EQ(num_dobjs, 0) << c.what;
  }
}

TEST_F(Objm, PoolRoomIsCheckedBeforeCreateWrites) {
  // Each probe may write and uses 60000 bytes: the page pool (524028) holds eight.
  UseProbes({P}, 60000);
  // What Create returns is the room the object is charged with. Eight take 480000 of 524028 bytes,
  // and a ninth would reach 540000.
  g_probeCreateReturns = 60000;
  ProgBuilder b;
  const size_t page = b.Page(0, 9);
  for (u16 id = 1; id <= 9; ++id) b.Put16(b.Object(P, OF_VISIBLE, 0, 0, 9, 9) + 20, id);
  b.Install();
  EXPECT_EQ(OBJM_OpenPage(pDC, vex_pgm + page), 0u);
  EXPECT_EQ(CountProbe(8, 'C'), 1);
  EXPECT_EQ(CountProbe(9, 'C'), 0) << "the ninth Create would have written past the pool";

  // The static pool (262140) holds four; the fifth is not created.
  g_probe.clear();
  // Starts the manager afresh, so that the static pool is measured from empty and not on top of
  // the page opened above.
  OBJM_Init();
  ProgBuilder s;
  const size_t sp = s.Page(0, 5);
  for (u16 id = 1; id <= 5; ++id) s.Put16(s.Object(P, OF_VISIBLE | OF_STATIC, 0, 0, 9, 9) + 20, id);
  s.Install();
  // The scan still returns the end of the whole page, 14 + 5 * 32 = 174 bytes on, although one
  // object was refused. The caller needs that address to find the next page.
  EXPECT_EQ(OBJM_ScanPage(pDC, vex_pgm + sp), vex_pgm + sp + 14 + 5 * 32);
  EXPECT_EQ(num_sobjs, 4);
  EXPECT_EQ(CountProbe(5, 'C'), 0);
  // Four objects make 240000 of the 262140 bytes. The fifth would need 300000, and its refusal
  // must leave the index where it was.
  EXPECT_EQ(smem_index, 4u * 60000) << "nothing counted for the refused object";
}

// The sum of the centre's x and y ranks the objects that carry the focus flag. Here the sums are
// 120, 120 and 620, and the earlier record wins the tie.
TEST_F(Objm, InitialFocusIsTheSmallestCentreSumFirstOnTies) {
  UseProbes({P, CLS_MENU});
  ProgBuilder b;
  const size_t page = b.Page(0, 4);
  b.Put16(b.Object(P, OF_VISIBLE, 0, 0, 1, 1) + 20, 1);                 // not focusable
  b.Put16(b.Object(P, OF_VISIBLE | OF_FOCUS, 100, 0, 120, 20) + 20, 2);  // centre 110 + 10
  b.Put16(b.Object(P, OF_VISIBLE | OF_FOCUS, 0, 100, 20, 120) + 20, 3);  // centre 10 + 110: tie
  b.Put16(b.Object(P, OF_VISIBLE | OF_FOCUS, 300, 300, 320, 320) + 20, 4);
  b.Install();
  ASSERT_EQ(OBJM_OpenPage(pDC, vex_pgm + page), 1u);
  // selectObject is an index into the object table, not a probe id: 1 is the second record.
  // fSelectFocus stays 0 because the object is only preselected and has not been given the focus.
  EXPECT_EQ(selectObject, 1);
  EXPECT_EQ(fSelectFocus, 0);

  // A MENU with flag 0x400 takes the focus outright, wherever it lies.
  ProgBuilder m;
  const size_t mp = m.Page(0, 2);
  m.Put16(m.Object(P, OF_VISIBLE | OF_FOCUS, 0, 0, 2, 2) + 20, 1);
  // The menu's centre sum is 820 against 2 for the probe before it, so it could not win by
  // position. The last argument is the record length of this class.
  m.Put16(m.Object(CLS_MENU, OF_VISIBLE | OF_FOCUS | OF_INITFOCUS, 400, 400, 420, 420, 44) + 20, 2);
  m.Install();
  ASSERT_EQ(OBJM_OpenPage(pDC, vex_pgm + mp), 1u);
  EXPECT_EQ(selectObject, 1);
  EXPECT_EQ(fSelectFocus, 1);
}

TEST_F(Objm, PageOpenPaintsEveryVisibleObjectAndWritesSR206) {
  UseProbes({P});
  // Argument 1 of OM_UPDATE marks the signal sent while a page opens. The ordinary cycle sends 0,
  // which the next tests answer instead.
  g_probeAnswer = [](u16, u16 msg, u32 arg) -> u16 { return msg == OM_UPDATE && arg == 1 ? OS_REPAINT : 0; };
  ProgBuilder b;
  const size_t page = b.Page(0, 2, 0x001F);
  b.Put16(b.Object(P, OF_VISIBLE, 10, 10, 49, 29) + 20, 1);
  b.Put16(b.Object(P, 0, 60, 10, 99, 29) + 20, 2);  // invisible
  b.Install();
  // The value is wider than a register on purpose: %SR206 keeps the low 16 bits, 0x2345, and the
  // counter starts again from zero.
  ISRCountOnOpenPage = 0x12345;
  ASSERT_EQ(OBJM_OpenPage(pDC, vex_pgm + page), 1u);
  EXPECT_EQ(openPageExec, 0);
  EXPECT_EQ(SR_Get(206), 0x2345);
  EXPECT_EQ(ISRCountOnOpenPage, 0u);
  EXPECT_EQ(CountProbe(1, 'S', OM_UPDATE), 1);
  // Painting runs in two passes, told apart by the argument, and an opening page puts each visible
  // object through both.
  EXPECT_EQ(CountProbe(1, 'P', 1), 1);
  EXPECT_EQ(CountProbe(1, 'P', 2), 1);
  EXPECT_EQ(CountProbe(2, 'P'), 0);
  // The background was filled with the page colour.
  const u16* px = reinterpret_cast<const u16*>(pDC->page);
  // Pixels are indexed by row times screen width plus column. Point (300, 300) lies outside both
  // objects, so only the background fill can have coloured it.
  EXPECT_EQ(px[300 * scr_wdt + 300], 0x001F);
}

TEST_F(Objm, ChangedObjectIsRepaintedClippedToItsRectangle) {
  UseProbes({P});
  bool changed = false;
  // The lambda holds the flag by reference, so the test can open the page with a quiet object and
  // make it report a change later.
  g_probeAnswer = [&](u16 id, u16 msg, u32 arg) -> u16 {
    return msg == OM_UPDATE && arg == 0 && id == 2 && changed ? OS_REPAINT : 0;
  };
  ProgBuilder b;
  const size_t page = b.Page(0, 2);
  b.Put16(b.Object(P, OF_VISIBLE, 0, 0, 9, 9) + 20, 1);
  b.Put16(b.Object(P, OF_VISIBLE, 20, 30, 59, 49) + 20, 2);
  b.Install();
  ASSERT_EQ(OBJM_OpenPage(pDC, vex_pgm + page), 1u);
  // Drops the events logged by the open, so that what is counted next comes from the cycles alone.
  g_probe.clear();
  OBJM_Update(pDC);
  EXPECT_EQ(CountProbe(2, 'P'), 0) << "an idle cycle paints nothing";
  changed = true;
  OBJM_Update(pDC);
  ASSERT_EQ(CountProbe(2, 'P', 2), 1);
  EXPECT_EQ(CountProbe(1, 'P'), 0);
  for (const auto& e : g_probe)
    if (e.kind == 'P') {
      // Right and bottom are inclusive: the clip is the record's own rectangle, 20..59 by 30..49,
      // with no extra pixel on either side.
      EXPECT_EQ(e.clip.left, 20);
      EXPECT_EQ(e.clip.top, 30);
      EXPECT_EQ(e.clip.right, 59);
      EXPECT_EQ(e.clip.bottom, 49);
    }
}

TEST_F(Objm, HiddenOverlappingObjectRestoresTheBackgroundAndRepaintsWhatLiesAbove) {
  UseProbes({P});
  bool hide = false;
  g_probeAnswer = [&](u16 id, u16 msg, u32 arg) -> u16 {
    return msg == OM_UPDATE && arg == 0 && id == 1 && hide ? (OS_REPAINT | OS_HIDE) : 0;
  };
  ProgBuilder b;
  const size_t page = b.Page(0, 3, 0x07E0);
  // The overlap flag goes with the background restore checked here. The objects share the square
  // 50..99 in both directions, so refilling the first one's area also wipes part of the second.
  b.Put16(b.Object(P, OF_VISIBLE | OF_OVERLAP, 0, 0, 99, 99) + 20, 1);
  b.Put16(b.Object(P, OF_VISIBLE, 50, 50, 149, 149) + 20, 2);   // above it, overlapping
  b.Put16(b.Object(P, OF_VISIBLE, 300, 300, 309, 309) + 20, 3);  // elsewhere
  b.Install();
  ASSERT_EQ(OBJM_OpenPage(pDC, vex_pgm + page), 1u);
  u16* px = reinterpret_cast<u16*>(pDC->page);
  px[10 * scr_wdt + 10] = 0x1234;  // as if the object had drawn there
  g_probe.clear();
  hide = true;
  OBJM_Update(pDC);
  EXPECT_EQ(px[10 * scr_wdt + 10], 0x07E0) << "background restored under the hidden object";
  // The object above gets both paint passes, as on opening, because the refill took away whatever
  // it had drawn in the shared area.
  EXPECT_EQ(CountProbe(2, 'P', 1), 1);
  EXPECT_EQ(CountProbe(2, 'P', 2), 1);
  EXPECT_EQ(CountProbe(3, 'P'), 0);
}

TEST_F(Objm, TouchFallsThroughInvisibleObjectsAndIsAbsorbedByVisibleOnes) {
  UseProbes({P});
  ProgBuilder b;
  const size_t page = b.Page(0, 4);
  // Records later in the page lie above earlier ones, so the hit test has to meet object 2 before
  // object 1 and object 3 before object 4.
  b.Put16(b.Object(P, OF_VISIBLE | OF_DIRECT, 0, 0, 99, 99) + 20, 1);
  b.Put16(b.Object(P, 0, 0, 0, 99, 99) + 20, 2);  // invisible, passive, above 1
  b.Put16(b.Object(P, OF_VISIBLE | OF_DIRECT, 200, 200, 299, 299) + 20, 4);
  b.Put16(b.Object(P, OF_VISIBLE, 200, 200, 299, 299) + 20, 3);  // visible, passive, above 4
  b.Install();
  ASSERT_EQ(OBJM_OpenPage(pDC, vex_pgm + page), 1u);
  g_probe.clear();
  // 0x200 is a finger down at the given point. The zero result is the same whether an object was
  // signalled or the touch was absorbed, so the log has to tell the cases apart.
  EXPECT_EQ(OBJM_Keypress(0x200, 50, 60), 0u);
  EXPECT_EQ(CountProbe(1, 'S', OM_TOUCH), 1) << "reached through the invisible object";
  for (const auto& e : g_probe) {
    if (e.id == 1 && e.kind == 'S') {
      EXPECT_EQ(e.b, XY(50, 60));
    }
  }
  g_probe.clear();
  EXPECT_EQ(OBJM_Keypress(0x200, 250, 250), 0u);
  EXPECT_EQ(CountProbe(4, 'S'), 0) << "absorbed by the visible object above it";
}

TEST_F(Objm, AccessDeniedShowsTheBoxAndOnlyTheOkButtonClosesIt) {
  UseProbes({P});
  // The object turns the focus away and names missing access as the reason. That answer to the
  // first touch is what brings up the box.
  g_probeAnswer = [](u16, u16 msg, u32) -> u16 { return msg == OM_FOCUS ? (OS_DENIED | OS_REFUSE) : 0; };
  ProgBuilder b;
  const size_t page = b.Page(0, 1);
  b.Put16(b.Object(P, OF_VISIBLE | OF_FOCUS, 0, 0, 99, 99) + 20, 1);
  b.Install();
  ASSERT_EQ(OBJM_OpenPage(pDC, vex_pgm + page), 1u);
  OBJM_Keypress(0x200, 10, 10);
  ASSERT_EQ(fDispMesg, 1);
  // The OK button: the box spans the middle third; the button is its bottom 45 rows.
  const i32 w = scr_wdt, h = scr_hgt;
  // With a height of 480 the box covers rows 160 to 320 and its button the last 45. okY is then
  // 300, on the button, and outY is 180, inside the box but off the button.
  const i32 okX = w / 2, okY = h / 2 + h / 6 - 20, outY = h / 2 - h / 6 + 20;
  g_probe.clear();
  OBJM_Keypress(0x200, okX, okY);   // down inside
  OBJM_Keypress(0x200, okX, outY);  // slides out
  OBJM_Keypress(0x100, okX, outY);  // released outside
  EXPECT_EQ(fDispMesg, 1) << "sliding out keeps the box";
  EXPECT_EQ(CountProbe(1, 'S'), 0) << "touches go only to the box";
  // Only a press and a release that both land on the button count as an answer. After it the focus
  // is still not granted.
  OBJM_Keypress(0x200, okX, okY);
  OBJM_Keypress(0x100, okX, okY);
  EXPECT_EQ(fDispMesg, 0);
  EXPECT_EQ(fSelectFocus, 0);
  EXPECT_GE(CountProbe(1, 'P', 1), 1) << "the page is painted again";
}

TEST_F(Objm, PopupIsRefusedWhileOneIsOpenAndGivesTheFocusBack) {
  UseProbes({P, CLS_DIALOG});
  ProgBuilder b;
  const size_t page = b.Page(0, 1);
  b.Put16(b.Object(P, OF_VISIBLE | OF_FOCUS, 0, 0, 99, 99) + 20, 1);
  b.Install();
  ASSERT_EQ(OBJM_OpenPage(pDC, vex_pgm + page), 1u);
  // The touch gives the page's object the focus first, so that there is a selection for the popup
  // to take over and hand back.
  OBJM_Keypress(0x200, 5, 5);
  ASSERT_EQ(fSelectFocus, 1);
  u8 rec[32] = {};
  LE_Put16(rec, CLS_DIALOG);
  LE_Put32(rec + OR_FLAGS, OF_VISIBLE);
  LE_Put16(rec + 20, 9);
  // Static, because the callback is a lambda without captures and could not reach an ordinary
  // local variable.
  static int answered = -1;
  ASSERT_EQ(OBJM_CreatePopup(pDC, rec, [](int a) { answered = a; }, 7), 1u);
  EXPECT_EQ(num_dobjs, 2);
  // The popup is appended behind the page's objects, at index 1, and becomes the selected one.
  // Closing it puts the selection back to 0.
  EXPECT_EQ(selectObject, 1);
  EXPECT_EQ(reinterpret_cast<PopupInstance*>(doTbl[1].instance)->argument, 7);
  EXPECT_EQ(OBJM_CreatePopup(pDC, rec, nullptr, 1), 0u);
  // This callback only records the answer. Closing the popup is a separate step, done by the call
  // below.
  pPUCallback(3);
  EXPECT_EQ(answered, 3);
  OBJM_DestroyPopup(pDC);
  EXPECT_EQ(num_dobjs, 1);
  EXPECT_EQ(selectObject, 0);
  EXPECT_EQ(fPopup, 0);
  // The first popup is closed by now, so this refusal can come only from the class number and not
  // from a popup already open.
  LE_Put16(rec, 37);
  EXPECT_EQ(OBJM_CreatePopup(pDC, rec, nullptr, 1), 0u) << "no such class";
}

TEST_F(Objm, MorphOfAClassThatShowsNothingClosesAtOnceAndTheObjectIsBack) {
  UseProbes({P});
  // Replaces one more row after UseProbes, with handlers that do nothing. The object stands for a
  // morph that has nothing to show.
  table_[CLS_WIFI] = {sizeof(ObjInstance), Inert_Create, Inert_Paint, Inert_Signal, Inert_Destroy, OBJ_INST_DEFAULT};
  g_probeAnswer = [](u16, u16 msg, u32) -> u16 {
    if (msg == OM_FOCUS) {
      // The handler starts the morph itself and then reports it with OS_MORPH. The touch below
      // returns 1 in that case, where the plain touches in other tests return 0.
      OBJM_MorfObj(CLS_WIFI, nullptr);  // the class above that shows nothing
      return OS_MORPH;
    }
    return 0;
  };
  ProgBuilder b;
  const size_t page = b.Page(0, 1);
  b.Put16(b.Object(P, OF_VISIBLE | OF_FOCUS, 0, 0, 99, 99) + 20, 1);
  b.Install();
  ASSERT_EQ(OBJM_OpenPage(pDC, vex_pgm + page), 1u);
  EXPECT_EQ(OBJM_Keypress(0x200, 5, 5), 1u);
  EXPECT_EQ(morfIndex, 1);
  ASSERT_NE(OBJM_GetRootOCB(), nullptr);
  // One cycle is enough to close the inert morph. The object below is told with OM_RESTORED, and
  // its table entry has its own handlers again.
  OBJM_Update(pDC);
  EXPECT_EQ(morfIndex, 0);
  EXPECT_EQ(fSelectMorf, 0);
  EXPECT_EQ(CountProbe(1, 'S', OM_RESTORED), 1);
  EXPECT_EQ(doTbl[0].Signal, table_[P].Signal);
}

TEST_F(Objm, MorphDepthStopsAtSixteen) {
  UseProbes({P});
  g_probeAnswer = [](u16, u16 msg, u32) -> u16 {
    // The handler morphs on either message, so a touch can ask for one more level whether or not
    // the object already has the focus.
    if (msg == OM_TOUCH || msg == OM_FOCUS) {
      OBJM_MorfObj(P, nullptr);
      return OS_MORPH;
    }
    return 0;
  };
  ProgBuilder b;
  const size_t page = b.Page(0, 1);
  b.Put16(b.Object(P, OF_VISIBLE | OF_FOCUS, 0, 0, 99, 99) + 20, 1);
  b.Install();
  ASSERT_EQ(OBJM_OpenPage(pDC, vex_pgm + page), 1u);
  // Twenty touches ask for more levels than are allowed. The depth must stop at sixteen and not
  // run past it.
  for (int i = 0; i < 20; ++i) OBJM_Keypress(0x200, 5, 5);
  EXPECT_EQ(morfIndex, 16);
}

TEST_F(Objm, StaticObjectIsSignalledOncePerCycleOnItsPageAndTwiceUnderTheMenu) {
  UseProbes({P});
  ProgBuilder b;
  const size_t p0 = b.Page(4, 1);
  b.Put16(b.Object(P, OF_VISIBLE | OF_STATIC, 0, 0, 9, 9) + 20, 1);
  b.Install();
  ASSERT_EQ(OBJM_ScanPage(pDC, vex_pgm + p0), vex_pgm + p0 + 14 + 32);
  ASSERT_EQ(num_sobjs, 1);
  // The tag is the page number plus one, so page 4 gives 5. It uses the same count as
  // PAGE_current, which is set to match below.
  EXPECT_EQ(soTbl[0].pageTag, 5);
  PAGE_current = 5;
  ASSERT_EQ(OBJM_OpenPage(pDC, vex_pgm + p0), 1u);
  EXPECT_EQ(CountProbe(1, 'C'), 1) << "not created again";
  // On its own page the object stands in both tables. The entry in the page table carries 0xFF in
  // place of a page tag.
  EXPECT_EQ(doTbl[0].pageTag, 0xFF);
  g_probe.clear();
  OBJM_Update(pDC);
  EXPECT_EQ(CountProbe(1, 'S', OM_UPDATE), 1);
  // With a system screen requested, the page table and the static table both signal the object,
  // hence two updates in one cycle.
  SR_Put(3, 1);
  g_probe.clear();
  OBJM_Update(pDC);
  EXPECT_EQ(CountProbe(1, 'S', OM_UPDATE), 2);
  SR_Put(3, 0);
  PAGE_current = 7;  // another page shown: the static table drives it
  OBJM_DestroyPage();
  g_probe.clear();
  OBJM_Update(pDC);
  EXPECT_EQ(CountProbe(1, 'S', OM_UPDATE), 1);
}

TEST_F(Objm, ClosingAPageTellsItsOwnHoldingClassesOnlyOnce) {
  UseProbes({CLS_SWTCH, CLS_EDIT});
  ProgBuilder b;
  const size_t page = b.Page(0, 3);
  b.Put16(b.Object(CLS_SWTCH, OF_VISIBLE, 0, 0, 9, 9, 58) + 20, 1);
  // The static switch belongs to the same page record but not to the page's lifetime: it is
  // created by the scan below and has to outlive both calls that close the page.
  b.Put16(b.Object(CLS_SWTCH, OF_VISIBLE | OF_STATIC, 20, 0, 29, 9, 58) + 20, 2);
  b.Put16(b.Object(CLS_EDIT, OF_VISIBLE, 40, 0, 49, 9, 66) + 20, 3);
  b.Install();
  ASSERT_EQ(OBJM_ScanPage(pDC, vex_pgm + page), vex_pgm + page + 14 + 58 + 58 + 66);
  ASSERT_EQ(OBJM_OpenPage(pDC, vex_pgm + page), 1u);
  OBJM_DestroyPage();
  // The second close finds nothing left to tell. Without that, the switch would be told to end
  // twice.
  OBJM_DestroyPage();
  EXPECT_EQ(CountProbe(1, 'D'), 1) << "a page SWTCH is told once";
  EXPECT_EQ(CountProbe(2, 'D'), 0) << "the static one lives on";
  EXPECT_EQ(CountProbe(3, 'D'), 0) << "EDIT is not told";
  g_probe.clear();
  OBJM_Update(pDC);
  EXPECT_EQ(CountProbe(2, 'S', OM_UPDATE), 1) << "still driven from the static table";
}

TEST_F(Objm, BackStackKeepsSixteenAndAnEmptyPopRecovers) {
  PAGE_current = 1;
  for (u16 s = 2; s <= 18; ++s) {
    // The screen pushed is PAGE_current, not the target. The call only writes %SR1, so the test
    // moves PAGE_current itself, as showing the screen would do.
    OBJM_SwitchUserScreen(s, 1);
    PAGE_current = s;
  }
  // Seventeen switches push screens 1 to 17. The oldest gives way, which leaves 2 to 17 to be
  // popped in reverse order.
  EXPECT_EQ(pushCount, 16);
  EXPECT_EQ(SR_Get(1), 18);
  for (u16 want = 17; want >= 2; --want) {
    OBJM_PopUserScreen();
    EXPECT_EQ(SR_Get(1), want);
  }
  EXPECT_EQ(pushCount, 0);
  // The 17th push dropped screen 1. An empty pop leaves %SR1 to the recovery, which
  // acts only on the fault page.
  SR_Put(1, 99);
  OBJM_PopUserScreen();
  EXPECT_EQ(SR_Get(1), 99);
  EXPECT_EQ(initSelect, -1);
}

TEST_F(Objm, ProgramKeyGoesToTheTopmostDirectObject) {
  UseProbes({P});
  ProgBuilder b;
  const size_t page = b.Page(0, 2);
  b.Put16(b.Object(P, OF_VISIBLE | OF_DIRECT, 0, 0, 9, 9) + 20, 1);
  b.Put16(b.Object(P, OF_VISIBLE | OF_DIRECT, 500, 400, 509, 409) + 20, 2);
  b.Install();
  ASSERT_EQ(OBJM_OpenPage(pDC, vex_pgm + page), 1u);
  g_probe.clear();
  PressKeyON = 1;
  OBJM_Keypress(16, 13, 0);
  PressKeyON = 0;
  // A hard assertion, because the next line reads the first log entry and needs one to exist.
  ASSERT_EQ(CountProbe(2, 'S', OM_KEY), 1);
  EXPECT_EQ(g_probe[0].b, 13u) << "the key number alone while PressKeyON is set";
  g_probe.clear();
  OBJM_Keypress(16, 13, 0);
  // Without PressKeyON the argument is packed like a point, with the key number in the high half:
  // 13 becomes 851968.
  EXPECT_EQ(g_probe[0].b, XY(13, 0));
}

TEST_F(Objm, StringSetsSwitchOnTheSelector) {
  InstallStrings({"\1one", "\1two", "\1three"}, 16);
  constexpr u32 kSel = ADDR_R + 16 * 999;  // %R1000
  // Register addresses count bits. Taking off the base of 1024 and dividing by 8 gives the byte
  // where the register lies in plc_reg.
  u8* sel = &plc_reg[(kSel - 1024) / 8];
  STR_Init(kSel, 3);
  EXPECT_EQ(pPGM_Strings[1], 'o');
  EXPECT_EQ(STR_Update(), 0u);
  // The selector counts from zero, so 2 means the third set. The switch happens in STR_Update, not
  // when the register changes.
  LE_Put16(sel, 2);
  EXPECT_EQ(STR_Update(), 1u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(pPGM_Strings + 1)), "three");
  EXPECT_EQ(STR_Update(), 0u) << "the same set again is no switch";
  LE_Put16(sel, 3);
  EXPECT_EQ(STR_Update(), 0u) << "beyond the last set";
  EXPECT_EQ(pPGM_Strings[1], 't');
  EXPECT_NE(STR_Text(15), nullptr);
  EXPECT_EQ(STR_Text(16), nullptr) << "past the set";
  // The selector still holds 3 here. With a single set it is out of range, so the update reports
  // no switch and the first set stays in force.
  STR_Init(kSel, 0);  // taken as one set
  EXPECT_EQ(STR_Update(), 0u);
  EXPECT_EQ(pPGM_Strings[1], 'o');
}

}  // namespace
