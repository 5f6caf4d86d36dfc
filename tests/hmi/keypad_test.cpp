// The numeric keypad and the alphanumeric keyboard as morphs over a field: key
// maps and masks, forwarding and closing, repeat, time-out, the display window,
// cursor placement by touch, shift and caps, and small screens.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "core/main.h"
#include "core/pgm.h"
#include "core/plc_regs.h"
#include "graphics/gdi.h"
#include "hmi/classes.h"
#include "hmi/cls_login.h"
#include "hmi/field_edit.h"
#include "core/nvram.h"
#include "hmi/usrmgr.h"
#include "hmi/keypad_common.h"
#include "hmi/keys.h"
#include "hmi/objm.h"
#include "platform/fpga.h"
#include "platform/touch.h"
#include "tests/hmi/screens_fixture.h"

namespace {


// A field double: its instance is the shared field layout; record byte 20 is
// the field kind, 21 the keypad class, 22 the flags byte, 23 the width. Digits
// replace the text on the first key and append after; Enter stores the number
// into g_stored, Escape puts the text back.
std::vector<u16> g_keys;
long g_stored = -1;
u8 g_fieldText[64];

timespec g_now{1000, 0};
void Clock(timespec* t) { *t = g_now; }
void Advance(u32 ms) {
  const u64 ns = static_cast<u64>(g_now.tv_nsec) + static_cast<u64>(ms) * 1000000;
  g_now.tv_sec += static_cast<time_t>(ns / 1000000000);
  g_now.tv_nsec = static_cast<long>(ns % 1000000000);
}

EditInstance* Field(ObjInstance* i) { return reinterpret_cast<EditInstance*>(i); }

u16 Field_Create(const u8* rec, ObjInstance* i) {
  EditInstance* e = Field(i);
  std::memset(reinterpret_cast<u8*>(e) + sizeof(ObjInstance), 0, sizeof(EditInstance) - sizeof(ObjInstance));
  i->rect = Obj_Rect(rec);
  i->state = OST_VISIBLE;
  e->fcb.kind = rec[20];
  e->fcb.flags = rec[22];
  e->fcb.width = rec[23] ? rec[23] : 8;
  std::strcpy(reinterpret_cast<char*>(e->text), reinterpret_cast<const char*>(g_fieldText));
  e->kpText = e->text;
  e->fcb.text = e->text;
  e->hlLength = 1;
  return static_cast<u16>(EDIT_INST_SIZE);
}
void Field_Paint(const u8*, ObjInstance*, u16) {}
u16 Field_Signal(const u8* rec, ObjInstance* i, u16 msg, u32 arg) {
  EditInstance* e = Field(i);
  char* t = reinterpret_cast<char*>(e->text);
  switch (msg) {
    case OM_FOCUS:
      e->fcb.editing = FE_OPENED;
      e->fcb.cursor = 0;
      OBJM_MorfObj(rec[21], nullptr);
      return OS_MORPH | OS_REPAINT;
    case OM_KEY: {
      g_keys.push_back(static_cast<u16>(arg));
      const size_t n = std::strlen(t);
      if (arg >= 16 && arg <= 25) {
        if (e->fcb.editing == FE_OPENED) t[0] = 0;
        e->fcb.editing = FE_TYPING;
        const size_t m = std::strlen(t);
        t[m] = static_cast<char>('0' + (arg - 16));
        t[m + 1] = 0;
        return OS_REPAINT;
      }
      if (arg >= 32 && arg < 128) {
        if (e->fcb.editing == FE_OPENED) t[0] = 0;
        e->fcb.editing = FE_TYPING;
        const size_t m = std::strlen(t);
        if (m + 1 < sizeof g_fieldText) t[m] = static_cast<char>(arg), t[m + 1] = 0;
        return OS_REPAINT;
      }
      if (arg == 13) {
        g_stored = std::strtol(t, nullptr, 10);
        e->fcb.editing = FE_IDLE;
        return OS_REFUSE | OS_REPAINT;
      }
      if (arg == 27) {
        std::strcpy(t, reinterpret_cast<const char*>(g_fieldText));
        e->fcb.editing = FE_IDLE;
        return OS_REFUSE | OS_REPAINT;
      }
      (void)n;
      return OS_REPAINT;
    }
    default:
      return 0;
  }
}
void Field_Destroy(const u8*, ObjInstance*) {}

constexpr u16 FIELD = CLS_EDIT;

class Keypad : public ScreensTest {
 protected:
  void SetUp() override {
    ScreensTest::SetUp();
    g_now = {1000, 0};
    FPGA_SetClockSource(&Clock);
    FPGA_ResetTickBase();
    sysTic = 0;
    g_keys.clear();
    g_stored = -1;
    std::strcpy(reinterpret_cast<char*>(g_fieldText), "7");
    PressKeyON = 0;
  }
  void TearDown() override {
    FPGA_SetClockSource(nullptr);
    FPGA_ResetTickBase();
    ScreensTest::TearDown();
  }
  // Opens a page with one field of `kind` and touches it (the keypad opens).
  void OpenField(u8 kind, u16 keypad, u8 flags = 0, u8 width = 8) {
    table_ = ProbeTable({});
    table_[FIELD] = {66, Field_Create, Field_Paint, Field_Signal, Field_Destroy, EDIT_INST_SIZE};
    OBJM_UseClassTable(table_.data());
    ProgBuilder b;
    const size_t page = b.Page(0, 1);
    const size_t o = b.Object(FIELD, OF_VISIBLE | OF_FOCUS, 10, 10, 60, 30, 66);
    b.bytes()[o + 20] = kind;
    b.bytes()[o + 21] = static_cast<u8>(keypad);
    b.bytes()[o + 22] = flags;
    b.bytes()[o + 23] = width;
    b.Install();
    ASSERT_EQ(OBJM_OpenPage(pDC, vex_pgm + page), 1u);
    OBJM_Keypress(0x200, 20, 20);
    OBJM_Keypress(0x100, 20, 20);
    ASSERT_EQ(morfIndex, 1);
    OBJM_Update(pDC);
  }
  EditInstance* Requester() { return Kpd_Requester(); }
  // Screen point of a key's centre: keypad origin + table offset.
  static i32 OriginX(i32 w) { return (pDC->extent.right + 1) / 2 - w / 2; }
  static i32 OriginY(i32 h) { return (pDC->extent.bottom + 1) / 2 - h / 2; }
  void Tap(i32 x, i32 y) {
    OBJM_Keypress(0x200, x, y);
    OBJM_Keypress(0x100, x, y);
    OBJM_Update(pDC);
  }
  void TapKpad(i32 kx, i32 ky) { Tap(OriginX(548) + kx + 30, OriginY(458) + ky + 30); }
  void TapAsc(i32 kx, i32 ky) { Tap(OriginX(640) + kx + 20, OriginY(480) + ky + 20); }
};

// Key origins of the numeric keypad (relative).
struct KP {
  i32 x, y;
};
constexpr KP kp1{25, 115}, kp2{106, 115}, kp4{25, 196}, kp0{106, 358}, kpSign{25, 358}, kpPoint{187, 358};
constexpr KP kpUp{368, 155}, kpLeft{287, 196}, kpEsc{287, 358}, kpEnter{368, 358};

TEST_F(Keypad, NumericFieldTypesFortyTwoAndEnterStoresIt) {
  OpenField(1, CLS_KPAD);
  TapKpad(kp4.x, kp4.y);
  TapKpad(kp2.x, kp2.y);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(Requester()->text)), "42");
  TapKpad(kpEnter.x, kpEnter.y);
  EXPECT_EQ(g_stored, 42);
  EXPECT_EQ(morfIndex, 0) << "Enter accepted by the field closes the keypad";
  EXPECT_EQ((std::vector<u16>{20, 18, 13}), g_keys);
}

TEST_F(Keypad, EscapeRestoresTheValueAndCloses) {
  OpenField(1, CLS_KPAD);
  TapKpad(kp4.x, kp4.y);
  TapKpad(kpEsc.x, kpEsc.y);
  EXPECT_EQ(morfIndex, 0);
  EXPECT_EQ(g_stored, -1);
  EXPECT_STREQ(reinterpret_cast<char*>(Field(doTbl[0].instance)->text), "7");
}

TEST(KpadMasks, DisabledKeysPerKind) {
  auto on = [](u8 kind, int key) { return (KPAD_KeyMask(kind) >> (31 - key)) & 1; };
  struct Case {
    u8 kind;
    std::vector<int> off;
  } cases[] = {
      {0, {1, 2, 3, 4, 5, 6, 7, 8, 9, 11}},
      {1, {9, 11}}, {3, {9, 11}}, {11, {9, 11}},
      {2, {11}},
      {4, {12, 13, 14, 15}}, {5, {12, 13, 14, 15}}, {15, {12, 13, 14, 15}},
      {6, {12, 15}},
      {7, {0, 1, 2, 3, 4, 5, 6, 7, 8, 10, 9, 11, 13, 14}},
      {8, {9, 11, 12, 13, 14, 15}},
      {9, {0, 1, 2, 3, 4, 5, 6, 7, 8, 10, 9, 11}},
      {10, {9}},
      {12, {}}, {13, {}}, {14, {}},
  };
  for (const Case& c : cases) {
    for (int k = 0; k < 18; ++k) {
      const bool expectedOff = std::find(c.off.begin(), c.off.end(), k) != c.off.end();
      EXPECT_EQ(on(c.kind, k), expectedOff ? 0u : 1u) << "kind " << int(c.kind) << " key " << k;
    }
    EXPECT_EQ(KPAD_KeyMask(c.kind) & 0x3FFF, 0u) << "only 18 keys";
  }
}

TEST_F(Keypad, DisabledKeyOrAGapDoesNothing) {
  OpenField(0, CLS_KPAD);  // binary: 2-9, +/- and . are off
  TapKpad(kp2.x, kp2.y);
  TapKpad(kpSign.x, kpSign.y);
  TapKpad(kpPoint.x, kpPoint.y);
  Tap(OriginX(548) + 102, OriginY(458) + 150);  // between keys 1 and 2
  EXPECT_TRUE(g_keys.empty());
  TapKpad(kp1.x, kp1.y);
  TapKpad(kp0.x, kp0.y);
  EXPECT_EQ((std::vector<u16>{17, 16}), g_keys);
}

TEST_F(Keypad, HeldKeyRepeatsAfterOneSecondThenEvery100ms) {
  OpenField(1, CLS_KPAD);
  OBJM_Keypress(0x200, OriginX(548) + kpUp.x + 30, OriginY(458) + kpUp.y + 30);
  EXPECT_EQ(g_keys.size(), 1u);
  for (int t = 1; t <= 99; ++t) {
    sysTic = static_cast<u32>(t);
    OBJM_Update(pDC);
  }
  EXPECT_EQ(g_keys.size(), 1u) << "no repeat before 1 s";
  sysTic = 100;
  OBJM_Update(pDC);
  EXPECT_EQ(g_keys.size(), 2u);
  for (int t = 101; t <= 130; ++t) {
    sysTic = static_cast<u32>(t);
    OBJM_Update(pDC);
  }
  EXPECT_EQ(g_keys.size(), 5u) << "then every 10 ticks";
  for (u16 k : g_keys) EXPECT_EQ(k, 30);
}

TEST_F(Keypad, TextKindNeverRepeats) {
  OpenField(6, CLS_KPAD);
  OBJM_Keypress(0x200, OriginX(548) + kpLeft.x + 30, OriginY(458) + kpLeft.y + 30);
  for (int t = 1; t <= 300; ++t) {
    sysTic = static_cast<u32>(t);
    OBJM_Update(pDC);
  }
  EXPECT_EQ(g_keys.size(), 1u);
}

// Screen passes every 10 ms: each second's step comes with the first pass after
// it, and the keypad closes about 31 s after it opened.
TEST_F(Keypad, TimeOutSendsEscapeAbout31sAfterOpening) {
  OpenField(1, CLS_KPAD, 0x40);
  TapKpad(kp4.x, kp4.y);  // key presses do not renew the time-out
  int closedAt = -1;
  for (int ms = 10; ms <= 40000 && closedAt < 0; ms += 10) {
    Advance(10);
    OBJM_Update(pDC);
    if (morfIndex == 0) closedAt = ms;
  }
  EXPECT_GE(closedAt, 30900);
  EXPECT_LE(closedAt, 31500);
  EXPECT_EQ(g_keys.back(), 27);
  EXPECT_EQ(g_stored, -1);
}

// A pass that comes late (the main loop held up 4 s) takes one second off and
// starts the next second from itself: the seconds it missed are not taken off
// in a burst at the following passes.
TEST_F(Keypad, LatePassTakesOneSecondAndRenewsTheStep) {
  OpenField(1, CLS_KPAD, 0x40);
  int closedAt = -1;
  for (int ms = 10; ms <= 45000 && closedAt < 0; ms += 10) {
    const int step = ms == 5000 ? 4000 : 10;
    Advance(static_cast<u32>(step));
    if (step > 10) ms += step - 10;
    OBJM_Update(pDC);
    if (morfIndex == 0) closedAt = ms;
  }
  // Four steps before the stall, one for it, 25 more and the Escape 1.01 s apart.
  EXPECT_GE(closedAt, 35000);
  EXPECT_LE(closedAt, 35500);
  EXPECT_EQ(g_keys.back(), 27);
}

TEST_F(Keypad, WithoutTheFlagTheKeypadStaysOpen) {
  OpenField(1, CLS_KPAD);
  for (int i = 0; i < 100; ++i) {
    Advance(1000);
    OBJM_Update(pDC);
  }
  EXPECT_EQ(morfIndex, 1);
  EXPECT_TRUE(g_keys.empty());
}

TEST_F(Keypad, ProgramKeysPassOnlyWhenPressedAndOnlyNavigation) {
  OpenField(1, CLS_KPAD);
  ObjCtlBlock& b = doTbl[0];
  EXPECT_EQ(b.Signal(b.record, b.instance, OM_KEY, 13), 0) << "no program press pending";
  PressKeyON = 1;
  EXPECT_EQ(b.Signal(b.record, b.instance, OM_KEY, 20), 0) << "digits do not pass";
  EXPECT_EQ(PressKeyON, 0);
  PressKeyON = 1;
  EXPECT_EQ(b.Signal(b.record, b.instance, OM_KEY, 30), OS_REPAINT);
  EXPECT_EQ((std::vector<u16>{30}), g_keys);
}

// --- the alphanumeric keyboard ---

struct AK {
  i32 x, y;
};
constexpr AK akQ{28, 238}, akA{55, 297}, akShift{28, 415}, akCaps{28, 356}, akEnter{500, 415},
    akEsc{500, 356}, ak1{28, 179};

TEST_F(Keypad, TextFieldOpensTheKeyboardAndLettersGoAsCapitals) {
  std::strcpy(reinterpret_cast<char*>(g_fieldText), "old");
  OpenField(6, CLS_ASCKPD);
  TapAsc(akQ.x, akQ.y);
  TapAsc(akA.x, akA.y);
  TapAsc(ak1.x, ak1.y);
  EXPECT_EQ((std::vector<u16>{'Q', 'A', '1'}), g_keys);
  TapAsc(akEsc.x, akEsc.y);
  EXPECT_EQ(morfIndex, 0);
  EXPECT_STREQ(reinterpret_cast<char*>(Field(doTbl[0].instance)->text), "old");
}

TEST_F(Keypad, ShiftIsOneShotAndCapsToggles) {
  OpenField(6, CLS_ASCKPD);
  EXPECT_EQ(ASCKPD_SftDetect(), 0);
  TapAsc(akShift.x, akShift.y);
  EXPECT_EQ(ASCKPD_SftDetect(), 2) << "armed at the paint after the press";
  TapAsc(akQ.x, akQ.y);  // release forwards 255, the next paint drops shift
  EXPECT_EQ(ASCKPD_SftDetect(), 0);
  EXPECT_EQ((std::vector<u16>{254, 'Q', 255}), g_keys);
  g_keys.clear();
  TapAsc(akCaps.x, akCaps.y);
  TapAsc(akCaps.x, akCaps.y);
  EXPECT_EQ((std::vector<u16>{253, 253}), g_keys);
}

TEST_F(Keypad, LoginBoxesIgnoreShift) {
  OpenField(16, CLS_ASCKPD);
  TapAsc(akShift.x, akShift.y);
  EXPECT_EQ(ASCKPD_SftDetect(), 0);
  EXPECT_EQ((std::vector<u16>{254}), g_keys) << "still forwarded to the editor";
}

TEST_F(Keypad, TouchInTheDisplayPlacesTheCursorWithoutTyping) {
  std::strcpy(reinterpret_cast<char*>(g_fieldText), "ABCDEF");
  OpenField(6, CLS_ASCKPD);
  EditInstance* e = Requester();
  ASSERT_EQ(e->fcb.editing, FE_OPENED);
  // Third character: measure with the display's font (width 8: font 4).
  GDI_SelectFont(pDC, 4, nullptr, nullptr);
  i32 w2 = 0, w3 = 0;
  GDI_GetTextnWidth(pDC, "ABCDEF", &w2, 2);
  GDI_GetTextnWidth(pDC, "ABCDEF", &w3, 3);
  const i32 x = OriginX(640) + 25 + 2 + (w2 + w3) / 2;
  Tap(x, OriginY(480) + 90);
  EXPECT_TRUE(g_keys.empty());
  EXPECT_EQ(e->fcb.cursor, 3);
  EXPECT_EQ(e->fcb.editing, FE_CURSOR);
  EXPECT_STREQ(reinterpret_cast<char*>(e->text), "ABCDEF");
}

TEST_F(Keypad, HeldLetterRepeatsWithTheMarkerSet) {
  OpenField(6, CLS_ASCKPD);
  OBJM_Keypress(0x200, OriginX(640) + akQ.x + 20, OriginY(480) + akQ.y + 20);
  for (int t = 1; t <= 120; ++t) {
    sysTic = static_cast<u32>(t);
    OBJM_Update(pDC);
  }
  EXPECT_EQ(g_keys.size(), 4u);
  EXPECT_EQ(Requester()->fcb.keyState[1], 254);
  OBJM_Keypress(0x100, OriginX(640) + akQ.x + 20, OriginY(480) + akQ.y + 20);
  EXPECT_EQ(Requester()->fcb.keyState[1], 0) << "release clears the marker";
}

TEST_F(Keypad, EnterClosesTheKeyboard) {
  OpenField(6, CLS_ASCKPD);
  TapAsc(ak1.x, ak1.y);
  TapAsc(akEnter.x, akEnter.y);
  EXPECT_EQ(morfIndex, 0);
  EXPECT_EQ(g_stored, 1);
}

// Pixels of the screen that differ from the page background inside r.
int Drawn(const GDI_Rect& r) {
  int n = 0;
  for (i16 y = r.top; y <= r.bottom; y += 3)
    for (i16 x = r.left; x <= r.right; x += 3) n += GDI_GetPixel(pDC, x, y) != 0;
  return n;
}

TEST_F(Keypad, PasswordShowsStarsNeverTheCharacters) {
  // The display of kind 17 with text "AB" must look like the one of "**".
  std::strcpy(reinterpret_cast<char*>(g_fieldText), "AB");
  OpenField(17, CLS_ASCKPD);
  const GDI_Rect box{static_cast<i16>(OriginX(640) + 25), static_cast<i16>(OriginY(480) + 50),
                     static_cast<i16>(OriginX(640) + 640 - 84), static_cast<i16>(OriginY(480) + 115)};
  std::vector<i16> a;
  for (i16 y = box.top; y <= box.bottom; ++y)
    for (i16 x = box.left; x <= box.right; ++x) a.push_back(GDI_GetPixel(pDC, x, y));
  TearDown();
  SetUp();
  std::strcpy(reinterpret_cast<char*>(g_fieldText), "**");
  OpenField(17, CLS_ASCKPD);
  std::vector<i16> b;
  for (i16 y = box.top; y <= box.bottom; ++y)
    for (i16 x = box.left; x <= box.right; ++x) b.push_back(GDI_GetPixel(pDC, x, y));
  EXPECT_EQ(a, b);
  EXPECT_GT(Drawn(box), 0);
}

// A text table of 16-bit characters: the keypad's display draws the entry as
// words, the same picture as the entry of a byte table.
TEST_F(Keypad, SixteenBitEntryIsDrawnAsWords) {
  const GDI_Rect box{static_cast<i16>(OriginX(548) + 25), static_cast<i16>(OriginY(458) + 50),
                     static_cast<i16>(OriginX(548) + 548 - 25), static_cast<i16>(OriginY(458) + 100)};
  auto display = [&](bool wide) {
    std::strcpy(reinterpret_cast<char*>(g_fieldText), wide ? "" : "AB");
    OpenField(FK_ENUM, CLS_KPAD);
    EditInstance* e = Requester();
    if (wide) {
      const u8 words[] = {'A', 0, 'B', 0, 0, 0};
      std::memcpy(e->text, words, sizeof words);
      e->fcb.wide = 1;
      e->fcb.font = 3;  // the font a byte entry of this width gets
    }
    doTbl[0].Paint(doTbl[0].record, doTbl[0].instance, 2);
    std::vector<i16> px;
    for (i16 y = box.top; y <= box.bottom; ++y)
      for (i16 x = box.left; x <= box.right; ++x) px.push_back(GDI_GetPixel(pDC, x, y));
    return px;
  };
  const std::vector<i16> bytes = display(false);
  EXPECT_GT(Drawn(box), 0);
  TearDown();
  SetUp();
  EXPECT_EQ(display(true), bytes);
}

TEST_F(Keypad, LongTextIsBoundedInTheDisplayCopy) {
  // A text longer than the 255-character display copy: drawn cut, no overrun; the
  // screen is the one its first 255 characters alone give.
  auto screen = [&](size_t length) {
    static u8 text[600];
    std::memset(text, 0, sizeof text);
    std::memset(text, 'W', length);
    OpenField(6, CLS_ASCKPD, 0, 255);
    Requester()->kpText = text;
    ObjCtlBlock& b = doTbl[0];
    b.Paint(b.record, b.instance, 3);
    Requester()->fcb.editing = FE_TYPING;
    Requester()->fcb.cursor = 250;
    b.Paint(b.record, b.instance, 2);
    std::vector<i16> px;
    for (i16 y = 0; y <= pDC->extent.bottom; ++y)
      for (i16 x = 0; x <= pDC->extent.right; ++x) px.push_back(GDI_GetPixel(pDC, x, y));
    return px;
  };
  const std::vector<i16> cut = screen(599);
  EXPECT_GT(Drawn({0, 0, pDC->extent.right, pDC->extent.bottom}), 0);
  TearDown();
  SetUp();
  EXPECT_EQ(screen(255), cut);
  TearDown();
  SetUp();
  EXPECT_NE(screen(200), cut);  // a shorter text shows otherwise: the picture tells texts apart
}

}  // namespace

// Keypads on a 640 x 480 screen and below it.
class SmallScreen : public Keypad {
 protected:
  void Reopen(const char* conf) {
    std::ofstream(root_.path("/sim/board.conf")) << conf;
    GDI_Close();
    ASSERT_EQ(GDI_Init(), 1);
    pDC = GDI_GetDisplayDC();
  }
};

TEST_F(SmallScreen, KeypadPathAt640Wide) {
  Reopen("fb_width=640\nfb_height=480\n");
  ASSERT_EQ(pDC->extent.right, 639);
  OpenField(1, CLS_KPAD);
  EXPECT_EQ(OBJM_GetRootOCB() ? 1 : 0, 1);
  TapKpad(kp4.x, kp4.y);
  TapKpad(kp2.x, kp2.y);
  TapKpad(kpEnter.x, kpEnter.y);
  EXPECT_EQ(g_stored, 42);
  OpenField(6, CLS_ASCKPD);
  TapAsc(akQ.x, akQ.y);
  EXPECT_EQ(g_keys.back(), 'Q');
}

TEST(KeypadPlace, CentredAndKeptOnSmallScreens) {
  struct Case {
    i16 sw, sh, w, h;
    GDI_Rect want;
  } cases[] = {
      {800, 480, 548, 458, {126, 11, 674, 469}},
      {640, 480, 548, 458, {46, 11, 594, 469}},
      {640, 480, 640, 480, {0, 0, 640, 480}},
      {480, 272, 548, 458, {0, 0, 548, 458}},  // top-left stays on screen, the rest is clipped
      {320, 240, 640, 480, {0, 0, 640, 480}},
  };
  for (const Case& c : cases) {
    GDI_DC dc{};
    dc.extent = {0, 0, static_cast<i16>(c.sw - 1), static_cast<i16>(c.sh - 1)};
    const GDI_Rect r = Kpd_Place(&dc, c.w, c.h);
    EXPECT_EQ(r.left, c.want.left) << c.sw;
    EXPECT_EQ(r.top, c.want.top) << c.sw;
    EXPECT_EQ(r.right, c.want.right) << c.sw;
    EXPECT_EQ(r.bottom, c.want.bottom) << c.sw;
  }
}

// The login panel: name and password typed on the keyboard, then LOGIN.
class Login : public Keypad {
 protected:
  void SetUp() override {
    Keypad::SetUp();
    // One fixed user OPER / 1234 at level 3, login enabled.
    std::memset(login_tbl, 0, 256);
    LE_Put32(login_tbl + 4, 12 + USR_RECORD);
    login_tbl[8] = 1;
    login_tbl[9] = LOGIN_OPT_ENABLED;
    u8* u = login_tbl + 12;
    LE_Put16(u, 2);
    u[4] = 3;
    std::memcpy(u + 8, "OPER", 4);
    std::memcpy(u + 24, "1234", 4);
    USRMGR_Init();
    USRMGR_logout();
    ActionSuccess = 0;
    std::memset(usrVar, 0, sizeof usrVar);
    std::memset(passVar, 0, sizeof passVar);
    ProgBuilder b;
    const size_t page = b.Page(0, 1);
    const size_t o = b.Object(CLS_LOGIN, OF_VISIBLE | OF_FOCUS, 100, 40, 600, 400, 66);
    b.Put16(o + 18, 0xFFFF);  // fill
    b.Put16(o + 32, 0);       // text colour
    b.bytes()[o + 61] = 3;    // font
    b.Install();
    ASSERT_EQ(OBJM_OpenPage(pDC, vex_pgm + page), 1u);
    OBJM_Update(pDC);
    panel_ = *reinterpret_cast<LoginInstance*>(doTbl[0].instance);
  }
  void TearDown() override {
    USRMGR_logout();
    std::memset(login_tbl, 0, 256);
    Keypad::TearDown();
  }
  static i32 Mx(const GDI_Rect& r) { return (r.left + r.right) / 2; }
  static i32 My(const GDI_Rect& r) { return (r.top + r.bottom) / 2; }
  // Typed on the keyboard: capitals with caps lock, digits from the digit row.
  void Type(const char* s) {
    static const char* rows[] = {"1234567890", "QWERTYUIOP", "ASDFGHJKL", "ZXCVBNM"};
    static const AK origin[] = {{28, 179}, {28, 238}, {55, 297}, {87, 356}};
    for (const char* c = s; *c; ++c) {
      for (int r = 0; r < 4; ++r) {
        if (const char* at = std::strchr(rows[r], *c)) {
          TapAsc(origin[r].x + 59 * static_cast<i32>(at - rows[r]), origin[r].y);
          break;
        }
      }
    }
  }
  void Box(const GDI_Rect& r, const char* text) {
    Tap(Mx(r), My(r));
    ASSERT_EQ(morfIndex, 1) << "the keyboard opens over the panel";
    TapAsc(akCaps.x, akCaps.y);
    Type(text);
    TapAsc(akEnter.x, akEnter.y);
    ASSERT_EQ(morfIndex, 0);
  }
  LoginInstance panel_{};
};

TEST_F(Login, NameAndPasswordThenLoginShowsTheUser) {
  struct Case {
    const char* name;
    const char* password;
    bool in;
    const char* line;
  } cases[] = {
      {"OPER", "1234", true, "USER : OPER"},
      {"OPER", "9999", false, "USER : None"},
      {"NOBODY", "1234", false, "USER : None"},
  };
  for (const Case& c : cases) {
    USRMGR_logout();
    ActionSuccess = 0;
    OBJM_Update(pDC);
    Box(panel_.nameBox, c.name);
    Box(panel_.passBox, c.password);
    EXPECT_STREQ(usrVar, c.name);
    EXPECT_STREQ(passVar, c.password);
    EXPECT_EQ(UserGotAccess(3), 0) << "nobody yet";
    Tap(Mx(panel_.button), My(panel_.button));
    OBJM_Update(pDC);
    EXPECT_EQ(UserLoggedIn, c.in ? 1 : 0) << c.password;
    EXPECT_EQ(ActionSuccess, c.in ? 1 : 0);
    EXPECT_EQ(UserGotAccess(3), c.in ? 1 : 0) << "a level-3 object acts only after the login";
    doTbl[0].Paint(doTbl[0].record, doTbl[0].instance, 2);
    EXPECT_STREQ(LOGIN_UserLine(doTbl[0].instance), c.line);
    // Logged in: the name box refuses the keyboard; the button logs out.
    if (c.in) {
      Tap(Mx(panel_.nameBox), My(panel_.nameBox));
      EXPECT_EQ(morfIndex, 0);
      Tap(Mx(panel_.button), My(panel_.button));
      EXPECT_EQ(UserLoggedIn, 0);
      EXPECT_STREQ(usrVar, "");
    }
  }
}

TEST_F(Login, EscapeRestoresTheNameTypedBefore) {
  Box(panel_.nameBox, "OPER");
  Tap(Mx(panel_.nameBox), My(panel_.nameBox));
  Type("XY");
  TapAsc(akEsc.x, akEsc.y);
  EXPECT_EQ(morfIndex, 0);
  EXPECT_STREQ(usrVar, "OPER") << "the name from before the keyboard opened";
}

TEST_F(Login, NameTakesSixteenCharactersAndRefusesTheSeventeenth) {
  Box(panel_.nameBox, "ABCDEFGHIJKLMNOPQ");
  EXPECT_STREQ(usrVar, "ABCDEFGHIJKLMNOP");
}

// A real data field on a page, touched through the touch ring: the keypads
// open over it and the edited value reaches its register.
class FieldKeypad : public Keypad {
 protected:
  static constexpr u16 kReg1 = 32768;  // %R1
  static u8* R(u32 n) { return &plc_reg[(kReg1 + 16 * (n - 1) - 1024) / 8]; }
  void OpenEdit(u16 kind, u8 width) {
    ProgBuilder b;
    const size_t page = b.Page(0, 1);
    const size_t o = b.Object(CLS_EDIT, OF_VISIBLE | OF_FOCUS | OF_LENGTH, 10, 10, 209, 49, 80);
    b.Put16(o + OR_LENGTH, 80);
    b.Put16(o + 18, 0x001F);
    b.Put16(o + 20, 0xFFFF);
    b.Put16(o + 32, 0xFFDF);
    b.Put16(o + 34, kReg1);
    b.bytes()[o + 36] = 32;
    b.Put32(o + 40, 0);
    b.Put32(o + 44, 0xFFFFFFFF);
    b.Put16(o + 56, kind);
    b.bytes()[o + 58] = 2;
    b.bytes()[o + 59] = width;
    b.bytes()[o + 61] = 32;
    b.Install();
    ASSERT_EQ(OBJM_OpenPage(pDC, vex_pgm + page), 1u);
    OBJM_Update(pDC);
    Ring(20, 20);
  }
  // Press and release through the touch ring, one event per screen pass.
  void Ring(i32 x, i32 y) {
    KEY_Press(TCH_CODE_DOWN, x, y);
    OBJM_Update(pDC);
    KEY_Press(TCH_CODE_UP, x, y);
    OBJM_Update(pDC);
  }
  void RingKpad(const KP& k) { Ring(OriginX(548) + k.x + 30, OriginY(458) + k.y + 30); }
  std::string Shown() { return reinterpret_cast<const char*>(reinterpret_cast<EditInstance*>(doTbl[0].instance)->text); }
};

TEST_F(FieldKeypad, NumericFieldFortyTwoEnterAndEscape) {
  for (const char* conf : {"", "fb_width=640\nfb_height=480\n"}) {
    if (*conf) {
      std::ofstream(root_.path("/sim/board.conf")) << conf;
      GDI_Close();
      ASSERT_EQ(GDI_Init(), 1);
      pDC = GDI_GetDisplayDC();
    }
    LE_Put16(R(1), 7);
    LE_Put16(R(2), 0);
    KEY_Flush();
    KEY_FlushTouch();
    OpenEdit(FK_UDEC, 5);
    ASSERT_EQ(morfIndex, 1) << "the numeric field opens the keypad";
    RingKpad(kp4);
    RingKpad(KP{106, 115});  // 2
    RingKpad(kpEnter);
    EXPECT_EQ(morfIndex, 0);
    EXPECT_EQ(LE_Get16(R(1)), 42) << conf;
    Ring(20, 20);
    ASSERT_EQ(morfIndex, 1);
    RingKpad(KP{187, 277});  // 9
    RingKpad(kpEsc);
    EXPECT_EQ(morfIndex, 0);
    EXPECT_EQ(LE_Get16(R(1)), 42);
    EXPECT_EQ(Shown(), "42") << "Escape shows the register's value again";
  }
}

TEST_F(FieldKeypad, TextFieldOpensTheKeyboard) {
  KEY_Flush();
  KEY_FlushTouch();
  LE_Put16(R(1), 'a' | 'b' << 8);
  OpenEdit(FK_TEXT, 4);
  ASSERT_EQ(morfIndex, 1);
  ObjCtlBlock* root = OBJM_GetRootOCB();
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(doTbl[0].Signal, oDefTbl[CLS_ASCKPD].Signal);
  Ring(OriginX(640) + akCaps.x + 20, OriginY(480) + akCaps.y + 20);
  Ring(OriginX(640) + akQ.x + 20, OriginY(480) + akQ.y + 20);
  Ring(OriginX(640) + akEnter.x + 20, OriginY(480) + akEnter.y + 20);
  EXPECT_EQ(morfIndex, 0);
  EXPECT_EQ(LE_Get16(R(1)), 'Q');
}

// Every key the numeric keypad offers a field kind is one that kind's key
// filter row takes, so no enabled key is silently dropped. Kind 13 is offered
// sign and point that its editor refuses, and kind 6 the 0 key; 12 and 14 do
// not edit through the filter.
TEST(KpadMasks, EnabledKeysPassTheKeyFilter) {
  constexpr u8 kCodes[18] = {17, 18, 19, 20, 21, 22, 23, 24, 25, 14, 16, 15, 30, 28, 29, 31, 27, 13};
  for (u8 kind : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 15}) {
    const u8* row = FLD_KeyRow(kind);
    ASSERT_NE(row, nullptr);
    for (int k = 0; k < 18; ++k) {
      if (!((KPAD_KeyMask(kind) >> (31 - k)) & 1)) continue;
      if (kind == 6 && kCodes[k] == 16) continue;
      EXPECT_NE(row[kCodes[k] - 1], 0) << "kind " << int(kind) << " code " << int(kCodes[k]);
    }
  }
}
