// ALM (alarm list and summary button) and ALOG (the alarm viewer): alarms tripped
// from inputs through the alarm manager, drawn into the display's memory.
#include <string>

#include "core/hdisk.h"
#include "core/main.h"
#include "core/nvram.h"
#include "core/plc_regs.h"
#include "datalog/alarm.h"
#include "hmi/classes.h"
#include "hmi/cls_alarm.h"
#include "graphics/vidmgr.h"
#include "hmi/keys.h"
#include "hmi/objm.h"
#include "platform/touch.h"
#include "tests/hmiclasses/cls_fixture.h"

// Input i sits in byte i / 8 at bit i % 8, so the 256 bytes hold inputs 0 to 2047.
extern u8 alarmBuf[256];

namespace {

constexpr u16 kAlmColour = 0xF800, kAckColour = 0x001F, kOtherColour = 0x07E0;

// Alarm tests load a program with Alarms(), trip inputs with Input(), then drive either the list
// (ALM) through Cycle() or the viewer (ALOG) through Viewer() and ViewerCycle(). The calls reach
// the class functions directly, so a test passes on itself what the object manager would otherwise
// deliver.
class AlarmScreens : public ClsTest {
 protected:
  std::vector<u8> cfg = std::vector<u8>(176, 0);
  std::vector<u8> strings = {0};
  // The viewer has its own instance memory because the list's instance, in the base fixture's
  // buffer, must keep its state while the viewer is open. The alignment is for the cast to
  // ObjInstance.
  alignas(8) u8 viewer_[256] = {};

  void SetUp() override {
    ClsTest::SetUp();
    // Registers, battery memory and the input bits are globals that outlive a test, so they are
    // wiped before the clock values go in; alarms left by an earlier test would otherwise add
    // rows.
    std::memset(plc_reg, 0, PLC_REG_SIZE);
    std::memset(bbram, 0, BBRAM_SIZE);
    std::memset(alarmBuf, 0, sizeof alarmBuf);
    SR_Put(5, 2);
    const u16 clock[6] = {53, 26, 9, 14, 3, 2026};
    for (u32 k = 0; k < 6; ++k) SR_Put(44 + k, clock[k]);
  }
  // Alarms (group byte, text), row colours by state at 6, 8, 10.
  void Alarms(const std::vector<std::pair<u8, std::string>>& alarms) {
    // Call this once per test: cfg and strings only grow, while the count in cfg[4] covers just
    // the alarms of the latest call, so a second call would pair its count with the first call's
    // offsets.
    LE_Put16(cfg.data(), 176);
    cfg[4] = static_cast<u8>(alarms.size());
    LE_Put16(&cfg[6], kAlmColour);
    LE_Put16(&cfg[8], kAckColour);
    LE_Put16(&cfg[10], kOtherColour);
    for (const auto& [group, text] : alarms) {
      strings.push_back(group);
      // The offset points at the text, with the group byte just before it. With "Pump fault"
      // first, its group is at 1 and its text at 2; the terminator ends at 12, so the next group
      // is at 13 and its text at 14.
      const u32 ofs = static_cast<u32>(strings.size());
      strings.insert(strings.end(), text.begin(), text.end());
      strings.push_back(0);
      cfg.resize(cfg.size() + 4);
      // Text offsets follow the 176-byte header, four bytes each: alarm 0 at 176, alarm 1 at 180.
      LE_Put32(cfg.data() + cfg.size() - 4, ofs);
    }
    ALRM_LoadProgram(cfg, strings, false);
    ALRM_Init();
  }
  // The alarm manager scans after each change, so switching an input on and then off is seen as
  // two events and not lost between scans. Input 9, for example, is bit 1 of byte 1.
  static void Input(u32 i, bool on) {
    if (on) alarmBuf[i / 8] |= static_cast<u8>(1u << (i % 8));
    else alarmBuf[i / 8] &= static_cast<u8>(~(1u << (i % 8)));
    ALRM_Update();
  }
  // A list-form ALM: active source, date format 1, time format 1, state column.
  static Rec List(u16 source = 1, u8 font = 0) {
    // Source 1 lists the active alarms and source 0 the log. The date and time formats must stay
    // the ones Date() and Time() use, or the exact row comparison fails.
    Rec r(CLS_ALM, 48);
    r.Flags(OF_VISIBLE | 0x0004 | 0x0008).Rect(10, 10, 400, 200);
    r.Put16(18, UTIL_SILVER_).Put16(20, 0).Put16(ALM_SOURCE, source).Put16(ALM_DATEFMT, 1);
    r.Put16(ALM_TIMEFMT, 1).Put16(ALM_STATECOL, 1).Put8(ALM_FONT, font).Put16(ALM_GROUPS, 0xFFFF);
    return r;
  }
  static constexpr u16 UTIL_SILVER_ = 0xC638;
  // Periodic update then the update paint, as the object manager does.
  void Cycle(const Rec& r, ObjInstance* in) {
    // The paint runs only if the update asks for it, so a change that ALM_Signal fails to report
    // leaves the old row text and shows up as a failed test.
    if (ALM_Signal(r.data(), in, OM_UPDATE, 1) & OS_REPAINT) ALM_Paint(r.data(), in, 2);
  }
  ObjInstance* Viewer(const Rec& r) {
    // Each call starts a new viewer in the same memory, which ends the use of a pointer from an
    // earlier call. The wipe also clears dc, so it is set again before ALOG_Create.
    std::memset(viewer_, 0, sizeof viewer_);
    auto* v = reinterpret_cast<ObjInstance*>(viewer_);
    v->dc = dc_;
    ALOG_Create(r.data(), v);
    ALOG_Paint(r.data(), v, 1);
    ViewerCycle(r, v);
    return v;
  }
  void ViewerCycle(const Rec& r, ObjInstance* v) {
    ALOG_Signal(r.data(), v, OM_UPDATE, 0);
    // Unlike Cycle(), this paints whatever status the update returns.
    ALOG_Paint(r.data(), v, 2);
  }
  // Centre of viewer key k on this display.
  u32 KeyPoint(u16 k) const {
    // The window is centred, and its size and key row depend on whether the display is at least
    // 1024 wide. On 800 x 600, key 0 is at x = 80 + 25 + 38 = 143 and y = 60 + 395 + 32 = 487;
    // each further key is 83 to the right. The result packs x in the high half and y in the low
    // half.
    const int w = dc_->extent.right + 1, h = dc_->extent.bottom + 1;
    const int ww = w >= 1024 ? 720 : 640, wh = w >= 1024 ? 552 : 480, ky = w >= 1024 ? 467 : 395;
    const int x = (w - ww) / 2 + 25 + 83 * k + 38, y = (h - wh) / 2 + ky + 32;
    return static_cast<u32>(x) << 16 | static_cast<u32>(y);
  }
  static std::string Date(const Acb* a) {
    char b[32];
    // The stamp holds seconds, minutes and hours in bytes 0 to 2, and day, month and year in bytes
    // 3 to 5. The text comes from the alarm manager's own formatter, so the tests check how a row
    // is put together and not the date format itself.
    const u8 dmy[3] = {a->stamp[3], a->stamp[4], a->stamp[5]};
    ALRM_FormatDate(b, dmy, 1);
    return b;
  }
  static std::string Time(const Acb* a) {
    char b[32];
    const u8 smh[3] = {a->stamp[0], a->stamp[1], a->stamp[2]};
    ALRM_FormatTime(b, smh, 1);
    return b;
  }
};

TEST_F(AlarmScreens, ListShowsTrippedAlarmsWithDateTimeAndState) {
  Alarms({{1, "Pump fault"}, {2, "Tank high"}});
  Input(0, true);
  Input(1, true);
  const Rec r = List();
  ObjInstance* in = Inst();
  ALM_Create(r.data(), in);
  ALM_Paint(r.data(), in, 1);
  Cycle(r, in);
  // The active list starts with the latest alarm, so input 1, tripped last, is row 0 and "Pump
  // fault" moves down to row 1.
  const Acb* newest = ALRM_GetActPtr();
  ASSERT_NE(newest, nullptr);
  EXPECT_EQ(std::string(ALM_RowText(0)), Date(newest) + " " + Time(newest) + " ALM Tank high");
  EXPECT_NE(std::string(ALM_RowText(1)).find("ALM Pump fault"), std::string::npos);
  EXPECT_EQ(std::string(ALM_RowText(2)), "");
  EXPECT_FALSE(Date(newest).empty());
  EXPECT_GT(Count({16, 16, 394, 194}, kAlmColour), 50);  // the rows' text in the ALM colour
  // Group g sets bit g - 1 of this register: groups 1 and 2 together give 3.
  EXPECT_EQ(SR_Get32(181) & 0x3, 0x3u);
}

TEST_F(AlarmScreens, TouchOpensViewerAckClearsBitAndInputOffRemovesRow) {
  Alarms({{1, "Pump fault"}});
  Input(0, true);
  const Rec r = List();
  ObjInstance* in = Inst();
  ALM_Create(r.data(), in);
  ALM_Paint(r.data(), in, 1);
  Cycle(r, in);
  // OS_MORPH asks for the viewer to take the list's place. No object manager runs here, so the
  // test creates the viewer itself.
  EXPECT_EQ(ALM_Signal(r.data(), in, OM_FOCUS, 0), OS_MORPH | OS_REPAINT);
  ObjInstance* v = Viewer(r);
  EXPECT_STREQ(ALOG_Title(), "Alarm Viewer");
  EXPECT_NE(std::string(ALOG_RowText(0)).find("ALM Pump fault"), std::string::npos);
  // Ack key (key 0), released, then the viewer's update performs it.
  EXPECT_EQ(ALOG_Signal(r.data(), v, OM_TOUCH, KeyPoint(0)), OS_REPAINT);
  ALOG_Signal(r.data(), v, OM_RELEASE, KeyPoint(0));
  ViewerCycle(r, v);
  // State 2 is an alarm still on but acknowledged; 3, seen further down, is one still waiting for
  // it.
  EXPECT_EQ(ALRM_State(0), 2);
  // The group bits are read after another scan by the alarm manager, since the acknowledge came
  // from the viewer's update.
  ALRM_Update();
  EXPECT_EQ(SR_Get32(181) & 0x1, 0u);  // no unacknowledged alarm of group 1
  ViewerCycle(r, v);
  EXPECT_NE(std::string(ALOG_RowText(0)).find("ACK Pump fault"), std::string::npos);
  // Esc closes with the close status.
  EXPECT_EQ(ALOG_Signal(r.data(), v, OM_TOUCH, KeyPoint(6)), OS_REFUSE);
  Cycle(r, in);
  EXPECT_NE(std::string(ALM_RowText(0)).find("ACK Pump fault"), std::string::npos);
  // An acknowledged alarm leaves the list as soon as its input goes off; without the acknowledge
  // it would stay as RTN.
  Input(0, false);
  Cycle(r, in);
  EXPECT_EQ(std::string(ALM_RowText(0)), "");
}

TEST_F(AlarmScreens, ReturnUnacknowledgedShowsRtn) {
  Alarms({{1, "Pump fault"}});
  Input(0, true);
  // The input goes off before any acknowledge, so the alarm keeps its row, now in the third
  // colour.
  Input(0, false);
  const Rec r = List();
  ObjInstance* in = Inst();
  ALM_Create(r.data(), in);
  ALM_Paint(r.data(), in, 1);
  Cycle(r, in);
  EXPECT_NE(std::string(ALM_RowText(0)).find("RTN Pump fault"), std::string::npos);
  EXPECT_GT(Count({16, 16, 394, 194}, kOtherColour), 20);
}

TEST_F(AlarmScreens, LogSourceListsTheEvents) {
  Alarms({{1, "Pump fault"}});
  Input(0, true);
  // The acknowledge has to come before the input goes off to get this order. The log lists the
  // newest event first, and the later switch-off puts no row above ACK.
  ALRM_AckActAcb(ALRM_GetActPtr());
  Input(0, false);
  const Rec r = List(0);
  ObjInstance* in = Inst();
  ALM_Create(r.data(), in);
  ALM_Paint(r.data(), in, 1);
  Cycle(r, in);
  EXPECT_NE(std::string(ALM_RowText(0)).find("ACK Pump fault"), std::string::npos);
  EXPECT_NE(std::string(ALM_RowText(1)).find("ALM Pump fault"), std::string::npos);
}

TEST_F(AlarmScreens, ViewerKeyEnablesFollowSourceAndClearFlag) {
  Alarms({{1, "A"}});
  struct Case {
    u16 source;
    u8 form;
    bool ack, clr;
  } cases[] = {{1, 0x00, true, false}, {1, 0x80, true, true}, {0, 0x00, false, false}, {0, 0x80, false, true}};
  for (const Case& c : cases) {
    Rec r = List(c.source);
    r.Put8(ALM_FORM, c.form);
    Viewer(r);
    // Keys 0 and 4 need the active source, keys 1 and 5 need bit 0x80 of the form byte, and keys
    // 2, 3 and 6 work in each case. No alarm is tripped yet, so the enables do not depend on there
    // being rows.
    const bool want[7] = {c.ack, c.clr, true, true, c.ack, c.clr, true};
    for (u16 k = 0; k < 7; ++k) EXPECT_EQ(ALOG_KeyEnabled(k), want[k]) << c.source << " " << int(c.form) << " " << k;
  }
  // A disabled key does nothing when touched.
  Input(0, true);
  const Rec r = List(0);
  ObjInstance* v = Viewer(r);
  EXPECT_EQ(ALOG_Signal(r.data(), v, OM_TOUCH, KeyPoint(0)), 0);
  ViewerCycle(r, v);
  // Still 3, unacknowledged: the same touch on key 0 brings the state to 2 when the source is the
  // active list.
  EXPECT_EQ(ALRM_State(0), 3);
}

TEST_F(AlarmScreens, ViewerSelectionMovesAndStopsAtTheEnds) {
  Alarms({{1, "A"}, {1, "B"}, {1, "C"}});
  // Tripped in the order A, B, C, the rows read C, B, A from the top.
  for (u32 k = 0; k < 3; ++k) Input(k, true);
  const Rec r = List();
  ObjInstance* v = Viewer(r);
  EXPECT_EQ(ALOG_SelectedRow(), 0);
  auto key = [&](u32 code) {
    PressKeyON = 1;
    EXPECT_EQ(ALOG_Signal(r.data(), v, OM_KEY, code), OS_REPAINT);
    ViewerCycle(r, v);
  };
  key(31);
  EXPECT_EQ(ALOG_SelectedRow(), 1);
  key(31);
  // The key still answers OS_REPAINT at the end of the list, as the lambda checks, but the
  // selection stays on row 2.
  key(31);  // at the last alarm: nothing
  EXPECT_EQ(ALOG_SelectedRow(), 2);
  EXPECT_EQ(ALOG_SelectedIndex(), 2);
  key(30);
  EXPECT_EQ(ALOG_SelectedRow(), 1);
  // A touch on the first row selects it; its bar is painted in the selection colour.
  const int listTop = (dc_->extent.bottom + 1 - (dc_->extent.right + 1 >= 1024 ? 552 : 480)) / 2 + 59;
  const int listLeft = (dc_->extent.right + 1 - (dc_->extent.right + 1 >= 1024 ? 720 : 640)) / 2 + 25;
  EXPECT_EQ(ALOG_Signal(r.data(), v, OM_TOUCH, static_cast<u32>(listLeft + 40) << 16 | static_cast<u32>(listTop + 3)),
            OS_REPAINT);
  ALOG_Paint(r.data(), v, 2);
  EXPECT_EQ(ALOG_SelectedRow(), 0);
  EXPECT_EQ(Px(listLeft + 300, listTop + 4), 0xFFEC);
  key(31);
  EXPECT_EQ(ALOG_SelectedRow(), 1);
  EXPECT_NE(Px(listLeft + 300, listTop + 4), 0xFFEC);
  // The selected alarm (B) leaves: the selection moves to the next one below.
  Input(1, false);
  // All three are acknowledged, but only B's input is off, so only B leaves. The rows become C, A,
  // and row 1 now holds A.
  ALRM_AckActAll(0xFFFF);
  ALRM_Update();
  ViewerCycle(r, v);
  EXPECT_EQ(ALOG_SelectedRow(), 1);
  EXPECT_NE(std::string(ALOG_RowText(1)).find(" A"), std::string::npos);
}

TEST_F(AlarmScreens, HeldArrowRepeatsAfterOneSecond) {
  Alarms({{1, "A"}, {1, "B"}, {1, "C"}, {1, "D"}});
  for (u32 k = 0; k < 4; ++k) Input(k, true);
  const Rec r = List();
  ObjInstance* v = Viewer(r);
  // The touch moves the selection once at the first update. The first repeat comes at 100 ticks
  // and not at 99, the next one 10 ticks later; four alarms give each step a row to move to.
  ALOG_Signal(r.data(), v, OM_TOUCH, KeyPoint(3));  // down, held
  ViewerCycle(r, v);
  EXPECT_EQ(ALOG_SelectedRow(), 1);
  sysTic += 99;
  ViewerCycle(r, v);
  EXPECT_EQ(ALOG_SelectedRow(), 1);
  sysTic += 1;
  ViewerCycle(r, v);
  EXPECT_EQ(ALOG_SelectedRow(), 2);
  sysTic += 10;
  ViewerCycle(r, v);
  EXPECT_EQ(ALOG_SelectedRow(), 3);
  ALOG_Signal(r.data(), v, OM_RELEASE, KeyPoint(3));
}

// A font without height (here a font that is not loaded) leaves the list and
// the viewer without rows instead of dividing by zero.
TEST_F(AlarmScreens, FontWithoutHeightGivesNoRows) {
  Alarms({{1, "A"}});
  Input(0, true);
  const Rec r = List(1, 99);
  ObjInstance* in = Inst();
  // A size above the bare instance means the list was created in spite of its font; only its rows
  // are missing.
  EXPECT_GT(ALM_Create(r.data(), in), sizeof(ObjInstance));
  ALM_Paint(r.data(), in, 1);
  Cycle(r, in);
  ObjInstance* v = Viewer(r);
  EXPECT_EQ(ALOG_VisibleRows(), 0);
  EXPECT_EQ(ALOG_Signal(r.data(), v, OM_TOUCH, static_cast<u32>(dc_->extent.right / 2) << 16 | 200u), 0);
}

TEST_F(AlarmScreens, TriggerAlreadySetDoesNotOpenUntilItRisesAgain) {
  Alarms({{1, "A"}});
  Rec r = List();
  r.Put16(ALM_TRIG, RegR(5)).Put8(ALM_TRIGBITS, 8);
  // The bit is set before ALM_Create, so the first update finds it already on and sees no rise.
  // Only the change from 0 to 1 after the reset opens the viewer.
  PutR(5, 1);
  ObjInstance* in = Inst();
  ALM_Create(r.data(), in);
  EXPECT_FALSE(ALM_Signal(r.data(), in, OM_UPDATE, 0) & OS_MORPH);
  PutR(5, 0);
  EXPECT_FALSE(ALM_Signal(r.data(), in, OM_UPDATE, 0) & OS_MORPH);
  PutR(5, 1);
  EXPECT_EQ(ALM_Signal(r.data(), in, OM_UPDATE, 0) & OS_MORPH, OS_MORPH);
}

}  // namespace

namespace {

// Through the object manager: a touch on the list opens the viewer over it, Esc
// on the viewer brings the list back.
TEST_F(AlarmScreens, TouchOnThePageOpensTheViewerAndEscClosesIt) {
  Alarms({{1, "Pump fault"}});
  Input(0, true);
  OBJM_UseClassTable(nullptr);
  ScreensUp();
  Rec r = List();
  r.Flags(OF_VISIBLE | 0x0004 | 0x0008 | OF_DIRECT);
  // The ASSERT inside OpenPage only leaves that helper, so the wrapper is needed to stop the test
  // when the page does not open.
  ASSERT_NO_FATAL_FAILURE(OpenPage({r}));
  OBJM_Update(dc_);
  EXPECT_NE(std::string(ALM_RowText(0)).find("ALM Pump fault"), std::string::npos);
  Tap(100, 30);
  EXPECT_EQ(morfIndex, 1);
  EXPECT_EQ(ALOG_VisibleRows(), 15);  // (316 - 2) / two lines of the 10-pixel font
  EXPECT_STREQ(ALOG_Title(), "Alarm Viewer");
  OBJM_Update(dc_);
  EXPECT_NE(std::string(ALOG_RowText(0)).find("ALM Pump fault"), std::string::npos);
  const u32 esc = KeyPoint(6);
  // A press alone is enough, because Esc closes the viewer on the touch and not on the release.
  KEY_Press(TCH_CODE_DOWN, Cls_ArgX(esc), Cls_ArgY(esc));
  OBJM_Update(dc_);
  EXPECT_EQ(morfIndex, 0);
  ScreensDown();
}

// A titled list gives the viewer its title, drawn in the title bar.
TEST_F(AlarmScreens, ViewerTakesTheListsTitle) {
  Alarms({{1, "Pump fault"}});
  const std::vector<u32> at = Strings({"Boiler alarms"});
  Rec r = List();
  r.Flags(OF_VISIBLE | 0x0004 | 0x0008 | 0x0800).Put32(ALM_TITLE, at[0]);
  Viewer(r);
  EXPECT_STREQ(ALOG_Title(), "Boiler alarms");
  const int w = dc_->extent.right + 1, h = dc_->extent.bottom + 1;
  // These offsets fit the 640 x 480 window used on displays under 1024 wide. On 800 x 600 the
  // title bar searched is (84,64) to (715,99).
  const i16 left = static_cast<i16>((w - 640) / 2), top = static_cast<i16>((h - 480) / 2);
  EXPECT_GT(Count({static_cast<i16>(left + 4), static_cast<i16>(top + 4), static_cast<i16>(left + 635),
                   static_cast<i16>(top + 39)},
                  0xFFDF),
            50);
}

}  // namespace
