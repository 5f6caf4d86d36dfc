// A downloaded page of EDIT fields shows its registers, and a changed register
// within 150 ms and a cycle.
#include <cstring>

#include "core/main.h"
#include "core/pgm.h"
#include "core/plc_regs.h"
#include "graphics/gdi.h"
#include "graphics/vidmgr.h"
#include "hmi/edit_inst.h"
#include "hmi/objm.h"
#include "platform/touch.h"
#include "tests/hmi/screens_fixture.h"

namespace {

// Plain RGB565 red, and a near-white whose green is 62 of 63. CountColour matches pixels exactly,
// so these must be the very values put into the objects.
constexpr u16 kRed = 0xF800, kWhite = 0xFFDF;
// Bit address of the 1-based register n: R1 is 32768 and R2 is 32784. Beyond n = 2048 the cast to
// 16 bits would wrap.
constexpr u16 RegR(u32 n) { return static_cast<u16>(32768 + 16 * (n - 1)); }
// The bit address less 1024, over 8, gives the byte offset in plc_reg: R1 lands at byte 3968.
void PutR(u32 n, u16 v) { LE_Put16(&plc_reg[(RegR(n) - 1024) / 8], v); }

struct FieldSpec {
  u16 kind;
  u8 width, decimals;
  u32 reg;
  u8 bits;
  // Raw 32-bit patterns, read according to kind: the float row holds the bits of the lowest and
  // highest finite float.
  u32 mn, mx;
  const char* shown;
};

class EditPage : public ScreensTest {};

// Both edges of the rectangle are inclusive; scr_wdt is the row stride in pixels.
int CountColour(const GDI_Rect& r, u16 colour) {
  const u16* px = reinterpret_cast<const u16*>(pDC->page);
  int n = 0;
  for (int y = r.top; y <= r.bottom; ++y)
    for (int x = r.left; x <= r.right; ++x) n += px[y * scr_wdt + x] == colour;
  return n;
}

}  // namespace

TEST_F(EditPage, FieldsOfSeveralKindsShowTheirRegisters) {
  // A 32-bit field covers two registers, low word first, hence the odd register numbers. The last
  // row holds 500 against a maximum of 100, so it shows one '>' for each of its three places.
  const FieldSpec fields[] = {
      {1, 5, 0, 1, 32, 0, 0xFFFFFFFF, "42"},
      {2, 5, 0, 3, 16, 0x80000000, 0x7FFFFFFF, "-5"},
      {3, 4, 0, 5, 0x50, 0, 0xFFFFFFFF, "BEEF"},
      {10, 15, 0, 7, 32, 0, 0xFFFFFFFF, "192.168.0.10"},
      {4, 6, 1, 9, 32, 0xFF7FFFFF, 0x7F7FFFFF, "2.5"},
      {1, 3, 0, 11, 32, 0, 100, ">>>"},
  };
  PutR(1, 42);
  PutR(3, static_cast<u16>(-5));
  PutR(5, 0xBEEF);
  PutR(7, 0x000A);
  PutR(8, 0xC0A8);
  PutR(9, 0x0000);
  PutR(10, 0x4020);  // 2.5f
  PutR(11, 500);
  ProgBuilder b;
  const size_t page = b.Page(0, static_cast<i16>(std::size(fields)), 0);
  i16 y = 10;
  for (const auto& f : fields) {
    const size_t at = b.Object(CLS_EDIT, OF_VISIBLE | 0x100, 10, y, 309, static_cast<i16>(y + 39), 66);
    b.Put16(at + 18, kWhite);
    b.Put16(at + 20, 0xFFFF);
    b.Put16(at + 32, kRed);
    b.Put16(at + 34, RegR(f.reg));
    b.bytes()[at + 36] = f.bits;
    b.Put32(at + 40, f.mn);
    b.Put32(at + 44, f.mx);
    b.Put16(at + 56, f.kind);
    b.bytes()[at + 58] = 2;  // left
    b.bytes()[at + 59] = f.width;
    b.bytes()[at + 60] = f.decimals;
    b.bytes()[at + 61] = 32;
    y = static_cast<i16>(y + 50);
  }
  b.Install();
  ASSERT_EQ(OBJM_OpenPage(pDC, vex_pgm + page), 1u);
  // Must stop the test on a mismatch, because the loop below indexes fields by object number.
  ASSERT_EQ(num_dobjs, static_cast<i16>(std::size(fields)));
  for (int i = 0; i < num_dobjs; ++i) {
    const auto* in = reinterpret_cast<const EditInstance*>(doTbl[i].instance);
    EXPECT_STREQ(reinterpret_cast<const char*>(in->text), fields[i].shown) << "field " << i;
    // The value is drawn in the text colour inside the field, on its fill.
    const GDI_Rect r = in->valRect;
    EXPECT_GT(CountColour(r, kRed), 10) << "field " << i;
    EXPECT_GT(CountColour(r, kWhite), 100) << "field " << i;
  }

  // A new value shows after 150 ms and a cycle, not before.
  const auto* first = reinterpret_cast<const EditInstance*>(doTbl[0].instance);
  // Five ticks fall short of the delay; the ten added later make 15, which reaches 150 ms at 10 ms
  // a tick.
  PutR(1, 7);
  sysTic += 5;
  OBJM_Update(pDC);
  EXPECT_STREQ(reinterpret_cast<const char*>(first->text), "42");
  sysTic += 10;
  OBJM_Update(pDC);
  EXPECT_STREQ(reinterpret_cast<const char*>(first->text), "7");
}
