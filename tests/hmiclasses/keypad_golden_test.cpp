// The keypads drawn over their fields: goldens of the numeric keypad over an
// integer field and of the keyboard over a text field, after a few keys.
#include <string>
#include <vector>

#include "core/main.h"
#include "core/pgm.h"
#include "hmi/classes.h"
#include "hmi/keys.h"
#include "hmi/objm.h"
#include "tests/hmiclasses/cls_fixture.h"

namespace {

class KeypadGolden : public ClsTest {
 protected:
  void SetUp() override {
    ClsTest::SetUp();
    ScreensUp();
  }
  void TearDown() override {
    ScreensDown();
    ClsTest::TearDown();
  }
  void Open(u16 kind, u8 width, u32 flags58) {
    Rec r(CLS_EDIT, 80);
    r.Flags(0x101).Rect(10, 10, 209, 49).Put16(18, 0x001F).Put16(20, 0xFFFF);
    r.Put16(32, 0xFFDF).Put16(34, RegR(1)).Put8(36, 32);
    r.Put32(40, 0).Put32(44, 0xFFFFFFFF).Put16(56, kind).Put8(58, static_cast<u8>(flags58)).Put8(59, width).Put8(61, 32);
    r.OwnLength();
    OpenPage({r});
    OBJM_Update(dc_);
    Tap(20, 20);
  }
};

TEST_F(KeypadGolden, NumericKeypadOverAnIntegerField) {
  PutR(1, 123);
  Open(1, 5, 2);
  Tap(400 - 274 + 25 + 30, 240 - 229 + 196 + 30);  // 4
  ExpectGolden("kpad_udec", dc_, 800, 480);
}

TEST_F(KeypadGolden, KeyboardOverATextField) {
  PutR(1, 'a' | 'b' << 8);
  Open(6, 8, 2);
  Tap(400 - 320 + 28 + 20, 240 - 240 + 356 + 20);  // caps lock
  Tap(400 - 320 + 28 + 20, 240 - 240 + 238 + 20);  // Q
  ExpectGolden("asckpd_text", dc_, 800, 480);
}

}  // namespace

namespace {

// A field with a caption titles the keypad with it, cut to the title bar.
TEST_F(KeypadGolden, KeypadTitleIsTheFieldsCaption) {
  struct Case {
    const char* caption;
    int lightMin, lightMax;
  } cases[] = {
      {"", 0, 0},                                   // no caption: the kind's title "Numeric Data" instead
      {"Speed", 20, 100000},
      {"A caption far too long for the title bar of the numeric keypad, cut", 20, 100000},
  };
  int fallback = 0;
  for (const Case& c : cases) {
    const auto at = Strings({c.caption});
    Rec r(CLS_EDIT, 80);
    r.Flags(0x101 | (*c.caption ? 0x800u : 0u)).Rect(10, 10, 209, 49).Put16(18, 0x001F).Put16(20, 0xFFFF);
    r.Put32(22, at[0]).Put8(26, 33).Put8(27, 2);
    r.Put16(32, 0xFFDF).Put16(34, RegR(1)).Put8(36, 32);
    r.Put32(40, 0).Put32(44, 0xFFFFFFFF).Put16(56, 1).Put8(58, 2).Put8(59, 5).Put8(61, 32);
    r.OwnLength();
    OpenPage({r});
    OBJM_Update(dc_);
    Tap(20, 20);
    // The title bar of the keypad centred on 800 x 480: (130..670, 15..50).
    const int light = Count({130, 15, 670, 50}, 0xFFDF);
    if (!*c.caption) {
      fallback = light;
      EXPECT_GT(light, 20);
    } else {
      EXPECT_GT(light, c.lightMin) << c.caption;
      EXPECT_NE(light, fallback) << c.caption << ": the caption, not the kind's title";
    }
    OBJM_DestroyPage();
  }
}

}  // namespace
