// Shared set-up of the screen-class tests: the simulated display, a string set,
// records built field by field, instance areas, a test clock and the beeper.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/types.h"
#include "hmi/objdef.h"
#include "tests/graphics/gfx_fixture.h"

// An object record built field by field.
struct Rec {
  explicit Rec(u16 cls, u32 size = 32) : b(size, 0) { Put16(OR_CLASS, cls); }
  Rec& Put8(u32 at, u8 v) {
    b.at(at) = v;
    return *this;
  }
  Rec& Put16(u32 at, u16 v) {
    LE_Put16(&b.at(at + 1) - 1, v);
    return *this;
  }
  Rec& Put32(u32 at, u32 v) {
    LE_Put32(&b.at(at + 3) - 3, v);
    return *this;
  }
  Rec& Flags(u32 f) { return Put32(OR_FLAGS, f); }
  Rec& Rect(i16 l, i16 t, i16 r, i16 bt) {
    Put16(OR_LEFT, static_cast<u16>(l));
    Put16(OR_TOP, static_cast<u16>(t));
    Put16(OR_RIGHT, static_cast<u16>(r));
    return Put16(OR_BOTTOM, static_cast<u16>(bt));
  }
  // A record longer than its class's default carries its own length.
  Rec& OwnLength() {
    Put32(OR_FLAGS, LE_Get32(&b[OR_FLAGS]) | OF_LENGTH);
    return Put16(OR_LENGTH, static_cast<u16>(b.size()));
  }
  const u8* data() const { return b.data(); }
  std::vector<u8> b;
};

class ClsTest : public GfxTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A fresh instance area for the display context.
  ObjInstance* Inst();
  // Puts byte texts into the string set; returns the offset of each one's first
  // character (its line count sits in front).
  std::vector<u32> Strings(const std::vector<std::string>& texts);
  // A valid login configuration that nobody is logged in to.
  static void NobodyLoggedIn();
  // Pixel of the display page.
  u16 Px(int x, int y) const;
  // Pixels of `colour` inside the inclusive rectangle.
  int Count(const GDI_Rect& r, u16 colour) const;

  // Test clock: moves the free-running tick on (units of 100 us).
  static void Advance(u32 ticks);
  // Runs the board tick until the beeper stops; its length in 10 ms ticks
  // (0 when it was off).
  static u32 BeepLength();

  // The object manager on the display (pDC), no touch queued, no page open.
  void ScreensUp();
  // The page destroyed and pDC cleared.
  void ScreensDown();
  // Opens a kind-0 page of the records (page number, background colour).
  void OpenPage(const std::vector<Rec>& recs, u16 number = 0, u16 back = 0);
  // A touch down and up at (x, y), each followed by a screen pass.
  void Tap(i32 x, i32 y);

  GDI_DC* dc_ = nullptr;
  std::vector<u8> page_;  // the page OpenPage opened
  alignas(8) u8 inst_[2048] = {};
};

// The test clock for code outside a test's body.
void ClsTest_Advance(u32 ticks);

// The bit address of %Rn.
constexpr u16 RegR(u32 n) { return static_cast<u16>(32768 + 16 * (n - 1)); }
void PutR(u32 n, u16 v);
u16 GetR(u32 n);
