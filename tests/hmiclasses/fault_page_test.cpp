// FAULT, NULL and PAGE.
#include "core/nvram.h"
#include "core/plc_regs.h"
#include "graphics/vidmgr.h"
#include "hmi/classes.h"
#include "hmi/cls_common.h"
#include "hmi/objm.h"
#include "platform/syslink.h"
#include "platform/touch.h"
#include "tests/hmiclasses/cls_fixture.h"

void FAULT_MessageText(char* out, size_t size);

// The source compiles in one batch with others of its program: its helpers
// keep to its own namespace.
namespace fault_page_test {

namespace {

constexpr u16 kBlue = 0x001F, kWhite = 0xFFDF, kRed = 0xF820, kSilver = 0xC638;

Rec FaultRec() {
  Rec r(CLS_FAULT);
  r.Flags(0x0001).Rect(0, 0, 10, 10).Put16(18, kSilver).Put16(20, 0).Put8(26, 36).Put8(27, 32);
  return r;
}

u32 At(i32 x, i32 y) { return static_cast<u32>(x) << 16 | static_cast<u32>(y); }

}  // namespace

TEST_F(ClsTest, FaultCreateLeavesTheRecordAlone) {
  const Rec r = FaultRec();
  const std::vector<u8> before = r.b;
  SYS_fGrayScale = 1;
  ObjInstance* in = Inst();
  EXPECT_GE(FAULT_Create(r.data(), in), sizeof(ObjInstance));
  EXPECT_EQ(r.b, before);
  // The panel is centred on the 800 x 480 screen, 380 x 190.
  EXPECT_EQ(in->rect.left, 210);
  EXPECT_EQ(in->rect.top, 145);
  EXPECT_EQ(in->rect.right, 590);
  EXPECT_EQ(in->rect.bottom, 335);
  EXPECT_EQ(in->state & OST_VISIBLE, OST_VISIBLE);
  // Grey scale: the panel is filled with 11, the record still says silver.
  FAULT_Paint(r.data(), in, 1);
  EXPECT_EQ(Px(215, 200), 11);
  EXPECT_EQ(LE_Get16(r.data() + 18), kSilver);
}

TEST_F(ClsTest, FaultMessageNamesTheScreen) {
  struct Case {
    u8 mode;
    u16 page;
    const char* text;
  } const cases[] = {
      {1, 7, "User screen 7 undefined"},   {2, 12, "Alarm screen 12 undefined"},
      {3, 40, "System screen 40 undefined"}, {4, 3, "System screen 3 undefined"},
      {1, 0, "User screen value invalid"},  {2, 0, "Alarm screen value invalid"},
  };
  for (const Case& c : cases) {
    PAGE_mode = c.mode;
    PAGE_current = c.page;
    char text[64];
    FAULT_MessageText(text, sizeof text);
    EXPECT_STREQ(text, c.text);
  }
}

TEST_F(ClsTest, FaultPanelShowsTitleBandAndButton) {
  const Rec r = FaultRec();
  ObjInstance* in = Inst();
  FAULT_Create(r.data(), in);
  Clear(dc_, 800, 480, 0x0001);
  FAULT_Paint(r.data(), in, 3);
  // Red title band (y 149..184) with light text in the middle of it.
  EXPECT_EQ(Px(216, 152), kRed);
  EXPECT_GT(Count({300, 150, 500, 183}, kWhite), 50);
  // Button (230..570, 259..315) with its black label.
  EXPECT_GT(Count({300, 262, 500, 312}, 0), 50);
  EXPECT_EQ(Px(100, 100), 0x0001);
}

TEST_F(ClsTest, FaultButtonRecovers) {
  const Rec r = FaultRec();
  ObjInstance* in = Inst();
  FAULT_Create(r.data(), in);
  PAGE_mode = 1;
  EXPECT_EQ(FAULT_Signal(r.data(), in, OM_TOUCH, At(100, 100)), 0);
  EXPECT_EQ(BeepLength(), 0u);
  EXPECT_EQ(FAULT_Signal(r.data(), in, OM_TOUCH, At(400, 300)), OS_BACK);
  EXPECT_EQ(BeepLength(), 3u);
  EXPECT_EQ(FAULT_Signal(r.data(), in, OM_RELEASE, At(400, 300)), 0);
  PAGE_mode = 2;
  SR_Put(2, 9);
  EXPECT_EQ(FAULT_Signal(r.data(), in, OM_TOUCH, At(400, 300)), 0);
  EXPECT_EQ(SR_Get(2), 0);
  PAGE_mode = 3;
  SR_Put(3, 9);
  EXPECT_EQ(FAULT_Signal(r.data(), in, OM_TOUCH, At(400, 300)), 0);
  EXPECT_EQ(SR_Get(3), 0);
}

TEST_F(ClsTest, NullKeepsNothing) {
  const Rec r(CLS_NULL22, 40);
  ObjInstance* in = Inst();
  in->state = 0x55;
  EXPECT_EQ(NULL_Create(r.data(), in), 0);
  EXPECT_EQ(NULL_Signal(r.data(), in, OM_UPDATE, 1), 0);
  EXPECT_EQ(NULL_Signal(r.data(), in, OM_TOUCH, 0), 0);
  NULL_Paint(r.data(), in, 3);
  NULL_Destroy(r.data(), in);
  EXPECT_EQ(in->state, 0x55);
}

// ----------------------------------------------------------------- PAGE

namespace {

// A page button at (100,100)-(199,159): enabled, visible, target screen `target`.
Rec PageRec(u16 target, u32 flags = 0x0009, u16 level = 0) {
  Rec r(static_cast<u16>(CLS_PAGE | level << 12), 48);
  r.Flags(flags).Rect(100, 100, 199, 159).Put16(18, kBlue).Put16(20, kWhite).Put16(36, target).Put8(38, 16);
  return r.OwnLength();
}

}  // namespace

TEST_F(ClsTest, PageButtonSwitchesToItsScreen) {
  const Rec r = PageRec(5);
  ObjInstance* in = Inst();
  EXPECT_GE(PAGE_Create(r.data(), in), sizeof(ObjInstance));
  OBJM_FlushUserScreens();
  OBJM_TakeSwitch();
  EXPECT_EQ(PAGE_Signal(r.data(), in, OM_TOUCH, At(0, 0)), 0);
  EXPECT_EQ(SR_Get(1), 5);
  EXPECT_EQ(OBJM_TakeSwitch(), 5);
  EXPECT_EQ(pushCount, 0);
  EXPECT_EQ(BeepLength(), 3u);
  // Flag bit 6 pushes the screen shown now.
  const Rec push = PageRec(6, 0x0049);
  PAGE_Create(push.data(), in);
  PAGE_current = 2;
  PAGE_Signal(push.data(), in, OM_TOUCH, At(0, 0));
  EXPECT_EQ(SR_Get(1), 6);
  EXPECT_EQ(pushCount, 1);
  EXPECT_EQ(pushScreen[pushIndex], 2);
}

TEST_F(ClsTest, PageTargetFromARegister) {
  PutR(9, 33);
  struct Case {
    const char* what;
    u16 target;
    u32 flags;
    u16 want;
  } const cases[] = {
      {"1024 and above is a register", RegR(9), 0x0009, 33},
      {"flag bit 5 reads the register too", RegR(9), 0x0029, 33},
  };
  for (const Case& c : cases) {
    SYS_ResetRCBs(0);
    const Rec r = PageRec(c.target, c.flags);
    ObjInstance* in = Inst();
    PAGE_Create(r.data(), in);
    SR_Put(1, 0);
    PAGE_Signal(r.data(), in, OM_TOUCH, 0);
    EXPECT_EQ(SR_Get(1), c.want) << c.what;
  }
}

TEST_F(ClsTest, PageBackButtonAndOtherScreens) {
  const Rec back = PageRec(5, 0x0089);
  ObjInstance* in = Inst();
  PAGE_Create(back.data(), in);
  SR_Put(1, 0);
  EXPECT_EQ(PAGE_Signal(back.data(), in, OM_TOUCH, 0), OS_BACK);
  EXPECT_EQ(SR_Get(1), 0);
  EXPECT_EQ(BeepLength(), 3u);
  // On a system or alarm screen the button beeps 50 and switches nothing.
  const Rec r = PageRec(5);
  PAGE_Create(r.data(), in);
  for (u8 mode : {2, 3}) {
    PAGE_mode = mode;
    EXPECT_EQ(PAGE_Signal(r.data(), in, OM_TOUCH, 0), 0);
    EXPECT_EQ(SR_Get(1), 0);
    EXPECT_EQ(BeepLength(), 50u);
  }
}

TEST_F(ClsTest, PageButtonRefusesWithoutAccessAndWhenDisabled) {
  const Rec disabled = PageRec(5, 0x0001);
  ObjInstance* in = Inst();
  PAGE_Create(disabled.data(), in);
  SR_Put(1, 0);
  EXPECT_EQ(PAGE_Signal(disabled.data(), in, OM_TOUCH, 0), 0);
  EXPECT_EQ(SR_Get(1), 0);
  EXPECT_EQ(BeepLength(), 50u);
  // A valid login block and nobody logged in: level 3 is refused.
  NobodyLoggedIn();
  const Rec guarded = PageRec(5, 0x0009, 3);
  PAGE_Create(guarded.data(), in);
  EXPECT_EQ(PAGE_Signal(guarded.data(), in, OM_TOUCH, 0), OS_DENIED | OS_REFUSE);
  EXPECT_EQ(SR_Get(1), 0);
  EXPECT_EQ(BeepLength(), 125u);
  // Level 0 is open to everybody.
  const Rec open = PageRec(5);
  PAGE_Create(open.data(), in);
  EXPECT_EQ(PAGE_Signal(open.data(), in, OM_TOUCH, 0), 0);
  EXPECT_EQ(SR_Get(1), 5);
}

TEST_F(ClsTest, PageRemoteInputActsOnceUntilItFalls) {
  Rec r = PageRec(7);
  r.Put16(32, RegR(10)).Put8(34, 1);
  ObjInstance* in = Inst();
  PAGE_Create(r.data(), in);
  struct Step {
    u16 input;
    u16 screen;  // %SR1 after the scan
  } const steps[] = {{0, 0}, {1, 7}, {1, 0}, {1, 0}, {0, 0}, {1, 7}};
  int i = 0;
  for (const Step& s : steps) {
    SR_Put(1, 0);
    PutR(10, s.input);
    PAGE_Signal(r.data(), in, OM_UPDATE, 0);
    EXPECT_EQ(SR_Get(1), s.screen) << "step " << i++;
  }
  // Not with flag 0x4000: the input is not linked.
  Rec direct = PageRec(7, 0x4009);
  direct.Put16(32, RegR(10)).Put8(34, 1);
  PAGE_Create(direct.data(), in);
  SR_Put(1, 0);
  PutR(10, 1);
  PAGE_Signal(direct.data(), in, OM_UPDATE, 0);
  EXPECT_EQ(SR_Get(1), 0);
}

TEST_F(ClsTest, PageControlRegisterEnablesAndHides) {
  Rec r = PageRec(5, 0x0009);
  r.Put16(OR_CTLMASK, 0x0009).Put16(OR_CTLREG, RegR(11));
  PutR(11, 0x0009);
  ObjInstance* in = Inst();
  PAGE_Create(r.data(), in);
  EXPECT_EQ(PAGE_Signal(r.data(), in, OM_UPDATE, 0), 0);
  PutR(11, 0x0001);  // disabled
  EXPECT_EQ(PAGE_Signal(r.data(), in, OM_UPDATE, 0), OS_REPAINT);
  SR_Put(1, 0);
  PAGE_Signal(r.data(), in, OM_TOUCH, 0);
  EXPECT_EQ(SR_Get(1), 0);
  PutR(11, 0x0000);  // hidden
  EXPECT_EQ(PAGE_Signal(r.data(), in, OM_UPDATE, 0), OS_HIDE | OS_REPAINT);
  EXPECT_EQ(in->state & 3, OST_INACTIVE);
  PutR(11, 0x0009);
  EXPECT_EQ(PAGE_Signal(r.data(), in, OM_UPDATE, 0), OS_SHOW | OS_REPAINT);
  EXPECT_EQ(in->state & 3, OST_VISIBLE);
}

TEST_F(ClsTest, PagePaintsFaceEdgesIconAndFlash) {
  // Icon area, system icon "home" (kind 3) at descriptor 40 + 4.
  Rec r = PageRec(5, 0x0001 | 0x0008 | 0x0010 | 0x20000);
  r.Put8(44, 3);
  ObjInstance* in = Inst();
  PAGE_Create(r.data(), in);
  Clear(dc_, 300, 200, 0);
  PAGE_Paint(r.data(), in, 1);
  PAGE_Paint(r.data(), in, 2);
  EXPECT_EQ(Px(150, 105), kBlue);
  // Raised edge: light top-left, dark bottom-right (shades of blue).
  EXPECT_NE(Px(100, 130), kBlue);
  EXPECT_NE(Px(199, 130), kBlue);
  EXPECT_NE(Px(100, 130), Px(199, 130));
  // The home icon is drawn in the line colour inside the square icon area.
  const int ink = Count({110, 105, 190, 155}, kWhite);
  EXPECT_GT(ink, 30);
  // Flash on phase: the face is filled again and nothing else is drawn.
  Rec flashing = r;
  flashing.Flags(0x0003 | 0x0008 | 0x0010 | 0x20000).OwnLength();
  PAGE_Create(flashing.data(), in);
  sysFlash = 1;
  EXPECT_EQ(PAGE_Signal(flashing.data(), in, OM_UPDATE, 0), OS_REPAINT);
  PAGE_Paint(flashing.data(), in, 2);
  EXPECT_EQ(Count({110, 105, 190, 155}, kWhite), 0);
  sysFlash = 0;
  EXPECT_EQ(PAGE_Signal(flashing.data(), in, OM_UPDATE, 0), OS_REPAINT);
  PAGE_Paint(flashing.data(), in, 2);
  EXPECT_EQ(Count({110, 105, 190, 155}, kWhite), ink);
}

TEST_F(ClsTest, PageCaptionBesideTheIcon) {
  const auto at = Strings({"GO"});
  // Caption right of a square icon (alignment 34 moves the icon's right edge).
  Rec r = PageRec(5, 0x0001 | 0x0008 | 0x0010 | 0x0800);
  r.Put32(22, at[0]).Put8(26, 34).Put8(27, 32);
  ObjInstance* in = Inst();
  PAGE_Create(r.data(), in);
  Clear(dc_, 300, 200, 0);
  PAGE_Paint(r.data(), in, 3);
  // The caption's ink sits at the right end, the page symbol left of it.
  EXPECT_GT(Count({165, 105, 194, 154}, kWhite), 20);
  EXPECT_GT(Count({105, 105, 160, 154}, kWhite), 20);
}

}  // namespace fault_page_test
