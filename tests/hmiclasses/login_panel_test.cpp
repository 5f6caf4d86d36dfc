// The login panel as a screen object: its control register, flash, alternative
// colours and focus highlight, and the gradient of its record.
#include "hmi/classes.h"
#include "hmi/cls_login.h"
#include "hmi/objm.h"
#include "hmi/usrmgr.h"
#include "platform/touch.h"
#include "tests/hmiclasses/cls_fixture.h"

// The source compiles in one batch with others of its program: its helpers
// keep to its own namespace.
namespace login_panel_test {

namespace {

constexpr u16 kBlue = 0x001F, kWhite = 0xFFDF, kRed = 0xF800, kGreen = 0x07E0, kYellow = 0xFFE0, kBlack = 0;

// A panel (20,20)-(419,219): fill blue, text white, boxes in font 32, the four
// alternative text colours at 66-72.
Rec Panel(u32 flags) {
  Rec r(CLS_LOGIN, 80);
  r.Flags(flags | OF_LENGTH).Rect(20, 20, 419, 219).Put16(18, kBlue).Put16(20, kBlack).Put16(32, kWhite);
  r.Put8(61, 32).Put16(66, kRed).Put16(68, kGreen).Put16(70, kYellow).Put16(72, kBlack);
  return r.OwnLength();
}

LoginInstance* Login(ObjInstance* in) { return reinterpret_cast<LoginInstance*>(in); }

class LoginPanel : public ClsTest {
 protected:
  void SetUp() override {
    ClsTest::SetUp();
    ASSERT_LE(LOGIN_INST_SIZE, sizeof inst_);
    NobodyLoggedIn();
    sysFlash = 0;
  }
  void TearDown() override {
    sysFlash = 0;
    ClsTest::TearDown();
  }
  // Creates the panel and takes its first scan (the login state is painted once).
  ObjInstance* Make(const Rec& r) {
    ObjInstance* in = Inst();
    LOGIN_Create(r.data(), in);
    LOGIN_Signal(r.data(), in, OM_UPDATE, 1);
    return in;
  }
};

}  // namespace

// The control register hides and shows the panel and picks its text colour as it
// does a caption's, from the colours at 66-72; a hidden panel takes no touches.
TEST_F(LoginPanel, ControlRegisterHidesShowsAndRecolours) {
  Rec r = Panel(OF_VISIBLE | OF_FOCUS);
  r.Put16(OR_CTLMASK, 0x00F1).Put16(OR_CTLREG, RegR(1));
  PutR(1, 0x0001);
  ObjInstance* in = Make(r);
  EXPECT_EQ(in->state & 3, OST_VISIBLE);
  EXPECT_EQ(Login(in)->vis.colour, kWhite);
  struct Step {
    u16 reg, status, state, colour;
  } const steps[] = {
      {0x0001, 0, OST_VISIBLE, kWhite},
      {0x0000, OS_HIDE | OS_REPAINT, OST_INACTIVE, kWhite},
      {0x0021, OS_SHOW | OS_REPAINT, OST_VISIBLE, kGreen},  // bit 5: the colour at 68
      {0x0061, 0, OST_VISIBLE, kGreen},                     // bits 5 and 6: the lowest wins
      {0x0011, OS_REPAINT, OST_VISIBLE, kRed},
      {0x0081, OS_REPAINT, OST_VISIBLE, kBlack},
      {0x0001, OS_REPAINT, OST_VISIBLE, kWhite},  // none: the colour at 32
  };
  for (const Step& s : steps) {
    PutR(1, s.reg);
    EXPECT_EQ(LOGIN_Signal(r.data(), in, OM_UPDATE, 0), s.status) << s.reg;
    EXPECT_EQ(in->state & 3, s.state) << s.reg;
    EXPECT_EQ(Login(in)->vis.colour, s.colour) << s.reg;
  }
  // The user line is drawn in the chosen colour.
  PutR(1, 0x0041);
  LOGIN_Signal(r.data(), in, OM_UPDATE, 0);
  Clear(dc_, 440, 240, 0);
  LOGIN_Paint(r.data(), in, 3);
  EXPECT_GT(Count(Login(in)->userLine, kYellow), 20);
  EXPECT_EQ(Count(Login(in)->userLine, kWhite), 0);
}

// Flashing repaints on each change of the flash phase, and the on phase shows the
// boxes without their texts; the control register can start and stop it.
TEST_F(LoginPanel, FlashFollowsThePhaseAndTheControlRegister) {
  Rec r = Panel(OF_VISIBLE | OF_FOCUS);
  r.Put16(OR_CTLMASK, 0x0002).Put16(OR_CTLREG, RegR(2));
  PutR(2, 0x0002);
  ObjInstance* in = Make(r);
  struct Step {
    u8 phase;
    u16 reg, status, flash;
  } const steps[] = {
      {1, 2, OS_REPAINT, 1}, {1, 2, 0, 1}, {0, 2, OS_REPAINT, 0}, {1, 2, OS_REPAINT, 1},
      {1, 0, OS_REPAINT, 0},  // flashing stopped in the on phase
      {0, 0, 0, 0},          {1, 0, 0, 0},
  };
  for (const Step& s : steps) {
    sysFlash = s.phase;
    PutR(2, s.reg);
    EXPECT_EQ(LOGIN_Signal(r.data(), in, OM_UPDATE, 0), s.status) << int(s.phase) << "/" << s.reg;
    EXPECT_EQ(Login(in)->vis.flash, s.flash);
  }
}

// With flags 0x8 and 0x100 the panel repaints when it gains or loses the focus;
// without 0x8 the focus changes nothing.
TEST_F(LoginPanel, FocusHighlightChangeRepaints) {
  for (const u32 highlight : {0x8u, 0x0u}) {
    ScreensUp();
    OpenPage({Panel(OF_VISIBLE | OF_FOCUS | highlight)});
    const ObjCtlBlock& b = doTbl[0];
    b.Signal(b.record, b.instance, OM_UPDATE, 0);
    const u16 want = highlight ? OS_REPAINT : 0;
    fSelectFocus = 1;
    selectObject = 0;
    EXPECT_EQ(b.Signal(b.record, b.instance, OM_UPDATE, 0), want) << highlight;
    EXPECT_EQ(b.Signal(b.record, b.instance, OM_UPDATE, 0), 0) << highlight;
    fSelectFocus = 0;
    selectObject = -1;
    EXPECT_EQ(b.Signal(b.record, b.instance, OM_UPDATE, 0), want) << highlight;
    ScreensDown();
  }
}

// A record with a gradient block fills the panel from its start to its end colour.
TEST_F(LoginPanel, GradientComesFromTheRecord) {
  Rec r = Panel(OF_VISIBLE | OF_FOCUS);
  r.b.resize(88, 0);
  r.Put16(OR_CLASS, 0x8000 | CLS_LOGIN).Put16(18, 80);
  r.Put16(80, 2).Put16(84, kRed).Put16(86, kGreen);
  r.OwnLength();
  ObjInstance* in = Make(r);
  Clear(dc_, 440, 240, 0);
  LOGIN_Paint(r.data(), in, 1);
  auto red = [](u16 c) { return c >> 11; };
  auto green = [](u16 c) { return (c >> 5) & 63; };
  const u16 top = Px(21, 21), middle = Px(21, 120), bottom = Px(21, 218);
  EXPECT_GE(red(top), 30) << std::hex << top;
  EXPECT_LE(green(top), 2) << std::hex << top;
  EXPECT_GE(green(bottom), 60) << std::hex << bottom;
  EXPECT_LE(red(bottom), 1) << std::hex << bottom;
  EXPECT_LT(red(middle), red(top));
  EXPECT_GT(green(middle), green(top));
  // The user line, repainted alone, lies on the same gradient.
  const GDI_Rect line = Login(in)->userLine;
  const u16 before = Px(line.left, line.bottom);
  LOGIN_Paint(r.data(), in, 2);
  EXPECT_EQ(Px(line.left, line.bottom), before) << std::hex << before;
  EXPECT_GE(green(Px(line.left, line.bottom)), 50);
}

}  // namespace login_panel_test
