// BMP: pictures chosen by a register (plain, run-length, JPEG as djpeg decodes
// it), transparency, the touch as a stepper or a two-picture switch, and the
// records and pictures that are refused.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "graphics/enc.h"
#include "graphics/vdr.h"
#include "hmi/classes.h"
#include "platform/touch.h"
#include "tests/hmiclasses/cls_fixture.h"
#include "tests/hmiclasses/pictures.h"
#include "tests/support/djpeg.h"

// The source compiles in one batch with others of its program: its helpers
// keep to its own namespace.
namespace bitmap_test {

namespace {

constexpr u16 kRed = 0xF800, kGreen = 0x07E0, kBlue = 0x001F, kGrey = 0x8410, kPink = 0xF81F;
constexpr u32 W = 40, H = 30;  // the object (10,10)-(50,40)

u32 Pt(i32 x, i32 y) { return (static_cast<u32>(static_cast<u16>(x)) << 16) | static_cast<u16>(y); }

// Word run-length form of a flat picture: runs of up to 129 pixels (0xFF ends the data).
std::vector<u8> WordRle(u32 pixels, u16 colour) {
  std::vector<u8> b;
  while (pixels >= 3) {
    const u32 run = std::min<u32>(pixels, 129);
    b.push_back(static_cast<u8>(0x80 | (run - 3)));
    b.push_back(static_cast<u8>(colour));
    b.push_back(static_cast<u8>(colour >> 8));
    pixels -= run;
  }
  for (; pixels > 0; --pixels) {
    b.push_back(0);
    b.push_back(static_cast<u8>(colour));
    b.push_back(static_cast<u8>(colour >> 8));
  }
  b.push_back(0xFF);
  return b;
}

struct Pic {
  u32 offset;
  u16 trans = 0;
  bool transparent = false;
};

// A BMP record over (10,10)-(50,40) with its pictures; select register %R1
// (length code `code`), flags `flags`; 8-byte entries when any is transparent.
Rec BitmapRec(const std::vector<Pic>& pics, u32 flags = 0x4009, u8 code = 16) {
  bool trans = false;
  for (const Pic& p : pics) trans = trans || p.transparent;
  const u32 e = trans ? 8 : 4;
  Rec r(CLS_BMP, static_cast<u32>(42 + e * pics.size()));
  r.OwnLength();
  r.Flags(flags | OF_LENGTH).Rect(10, 10, 50, 40).Put8(28, static_cast<u8>(pics.size()));
  r.Put16(36, RegR(1)).Put8(38, code).Put8(40, 16);
  for (size_t i = 0; i < pics.size(); ++i) {
    r.Put32(static_cast<u32>(42 + e * i), pics[i].offset);
    if (trans) r.Put16(static_cast<u32>(46 + e * i), pics[i].trans).Put16(static_cast<u32>(48 + e * i), pics[i].transparent ? 1 : 0);
  }
  return r;
}

}  // namespace

class BmpTest : public ClsTest {
 protected:
  void SetUp() override {
    ClsTest::SetUp();
    Pictures_Reset();
    VDR_BmpClrMem();
  }
  void TearDown() override {
    Pictures_Reset();
    pPGM_Bitmaps = nullptr;
    ClsTest::TearDown();
  }
  u16 Open(const Rec& r) {
    Clear(dc_, 60, 50, static_cast<i16>(kGrey));
    in_ = Inst();
    return BMP_Create(r.data(), in_);
  }
  // One scan and, when it asks, a paint; the scan's status.
  u16 Scan(const Rec& r, u32 arg = 0) {
    const u16 s = BMP_Signal(r.data(), in_, OM_UPDATE, arg);
    if (s & OS_RESTORE) Clear(dc_, 60, 50, static_cast<i16>(kGrey));
    if (s & OS_REPAINT) BMP_Paint(r.data(), in_, 3);
    return s;
  }
  int Shows(u16 colour) const { return Count({10, 10, 49, 39}, colour); }
  ObjInstance* in_ = nullptr;
};

TEST_F(BmpTest, RegisterChoosesThePictureAndTheLastStaysAboveIt) {
  const std::vector<u16> colours = {kRed, kGreen, kBlue};
  // Plain pictures (drawn as stored) and word run-length ones (unpacked when the page opens).
  for (const u8 type : {u8{0}, u8{3}}) {
    Pictures_Reset();
    VDR_BmpClrMem();
    std::vector<Pic> pics;
    u32 at = 64;
    for (u16 c : colours) {
      const std::vector<u8> data = type == 0 ? Pictures_Flat(W, H, c) : WordRle(W * H, c);
      pics.push_back({Pictures_Put(at, type, data)});
      at += static_cast<u32>(data.size()) + 8;
    }
    const Rec r = BitmapRec(pics);
    PutR(1, 0);
    EXPECT_GT(Open(r), 32);
    EXPECT_EQ(Scan(r), OS_REPAINT) << "the first scan always loads";
    struct Step {
      u16 reg, colour;
    } const steps[] = {{0, kRed}, {1, kGreen}, {2, kBlue}, {7, kBlue}, {0, kRed}};
    for (const Step& s : steps) {
      PutR(1, s.reg);
      Scan(r);
      EXPECT_EQ(Shows(s.colour), static_cast<int>(W * H)) << "type " << int(type) << " value " << s.reg;
    }
    EXPECT_EQ(Scan(r), 0) << "unchanged";
  }
}

TEST_F(BmpTest, JpegPicturesAsDjpegDecodesThem) {
  // A scene of gradients, as a JPEG picture of the object's size.
  std::vector<u16> scene(W * H);
  for (u32 y = 0; y < H; ++y)
    for (u32 x = 0; x < W; ++x) scene[y * W + x] = static_cast<u16>(((x * 31 / W) << 11) | ((y * 63 / H) << 5) | ((x + y) % 32));
  std::vector<u8> jpg(20000);
  jpg.resize(JpegCompress(jpg.data(), static_cast<u32>(jpg.size()), scene.data(), W, H, 1));
  ASSERT_GT(jpg.size(), 0u);
  const std::vector<u16> ref = Djpeg_Rgb565(jpg);
  ASSERT_EQ(ref.size(), W * H);
  // Two pictures: unpacked at page open; three: nothing unpacked, decoded when chosen.
  for (const u32 n : {2u, 3u}) {
    Pictures_Reset();
    VDR_BmpClrMem();
    std::vector<Pic> pics = {{Pictures_Put(64, 4, jpg)}, {Pictures_Put(16384, 0, Pictures_Flat(W, H, kRed))}};
    if (n == 3) pics.push_back({Pictures_Put(32768, 4, jpg)});
    const Rec r = BitmapRec(pics);
    PutR(1, n == 3 ? 2 : 0);
    Open(r);
    u8* next = VDR_BmpGetMem(4);
    VDR_BmpClrMem();
    if (n == 3) {
      EXPECT_EQ(next, VDR_BmpGetMem(4)) << "nothing unpacked with more than two";
    } else {
      EXPECT_NE(next, VDR_BmpGetMem(4)) << "two pictures are unpacked";
    }
    Scan(r);
    for (u32 y = 0; y < H; ++y)
      for (u32 x = 0; x < W; ++x)
        ASSERT_TRUE(Rgb565_OneStep(Px(10 + static_cast<int>(x), 10 + static_cast<int>(y)), ref[y * W + x]))
            << n << " pictures, pixel " << x << "," << y;
    PutR(1, 1);
    Scan(r);
    EXPECT_EQ(Shows(kRed), static_cast<int>(W * H));
  }
}

// A JPEG picture of a few hundred bytes whose frame declares 25854 x 63305
// pixels (the fuzz seed) is refused before decoding, at page open and when it is
// chosen: the page goes on at once, without it.
TEST_F(BmpTest, JpegDeclaringAHugePictureIsRefusedBeforeDecoding) {
  std::ifstream f(JPEG_SEEDS "/huge-progressive", std::ios::binary);
  std::vector<u8> jpg((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  ASSERT_GT(jpg.size(), 2u);
  jpg.erase(jpg.begin(), jpg.begin() + 2);  // the fuzz target's size prefix
  ASSERT_LT(jpg.size(), 1024u);
  for (const u32 n : {2u, 3u}) {
    Pictures_Reset();
    VDR_BmpClrMem();
    std::vector<Pic> pics = {{Pictures_Put(64, 4, jpg)}, {Pictures_Put(16384, 0, Pictures_Flat(W, H, kRed))}};
    if (n == 3) pics.push_back({Pictures_Put(32768, 4, jpg)});
    const Rec r = BitmapRec(pics);
    PutR(1, n == 3 ? 2 : 0);
    Open(r);
    Scan(r, 1);
    EXPECT_EQ(Shows(kGrey), static_cast<int>(W * H)) << n << " pictures";
    PutR(1, 1);
    Scan(r);
    EXPECT_EQ(Shows(kRed), static_cast<int>(W * H)) << n << " pictures: the good one still shows";
  }
}

TEST_F(BmpTest, TransparentColourLetsTheBackgroundThrough) {
  // Left half pink (the transparent colour), right half green; word run-length rows.
  std::vector<u8> rows;
  for (u32 y = 0; y < H; ++y) {
    const std::vector<u8> half1 = WordRle(W / 2, kPink), half2 = WordRle(W / 2, kGreen);
    rows.insert(rows.end(), half1.begin(), half1.end() - 1);
    rows.insert(rows.end(), half2.begin(), half2.end() - 1);
  }
  rows.push_back(0xFF);
  const Rec r = BitmapRec({{Pictures_Put(64, 3, rows), kPink, true}});
  Open(r);
  EXPECT_EQ(Scan(r, 1), OS_RESTORE | OS_REPAINT);
  EXPECT_EQ(Count({10, 10, 29, 39}, kGrey), static_cast<int>(W / 2 * H));
  EXPECT_EQ(Count({30, 10, 49, 39}, kGreen), static_cast<int>(W / 2 * H));
}

TEST_F(BmpTest, TouchStepsOrSwitchesThePictureRegister) {
  const u32 a = Pictures_Put(64, 0, Pictures_Flat(W, H, kRed));
  const u32 b = Pictures_Put(16384, 0, Pictures_Flat(W, H, kGreen));
  struct Case {
    const char* what;
    u32 flags;
    u32 pictures;
    u8 code;
    std::vector<u16> before, afterPress, afterRelease;
  } const cases[] = {
      {"momentary", 0x4819, 2, 16, {0, 0}, {1, 1}, {0, 0}},
      {"set", 0x4829, 2, 16, {0, 1}, {0, 1}, {1, 1}},
      {"reset", 0x4849, 2, 16, {1, 0}, {1, 0}, {0, 0}},
      {"toggle", 0x4889, 2, 16, {0, 1, 5}, {0, 1, 5}, {1, 0, 0}},
      {"no action: toggle", 0x4809, 2, 16, {0, 1}, {0, 1}, {1, 0}},
      {"stepper", 0x4009, 3, 16, {0, 1, 2, 9}, {0, 1, 2, 9}, {1, 2, 0, 0}},
      {"stepper on a bit register (bit 0 of %R1)", 0x4009, 3, 1, {0, 1}, {0, 1}, {1, 0}},
  };
  for (const Case& c : cases) {
    std::vector<Pic> pics = {{a}, {b}};
    if (c.pictures == 3) pics.push_back({a});
    const Rec r = BitmapRec(pics, c.flags, c.code);
    for (size_t i = 0; i < c.before.size(); ++i) {
      PutR(1, c.before[i]);
      Open(r);
      Scan(r);
      EXPECT_EQ(BMP_Signal(r.data(), in_, OM_TOUCH, Pt(20, 20)), 0) << c.what;
      EXPECT_EQ(GetR(1), c.afterPress[i]) << c.what << " " << c.before[i];
      EXPECT_EQ(BMP_Signal(r.data(), in_, OM_RELEASE, Pt(20, 20)), 0) << c.what;
      EXPECT_EQ(GetR(1), c.afterRelease[i]) << c.what << " " << c.before[i];
    }
  }
  // A momentary switch held while its page closes lets go.
  const Rec m = BitmapRec({{a}, {b}}, 0x4819);
  PutR(1, 0);
  Open(m);
  BMP_Signal(m.data(), in_, OM_TOUCH, Pt(20, 20));
  EXPECT_EQ(GetR(1), 1);
  BMP_Destroy(m.data(), in_);
  EXPECT_EQ(GetR(1), 0);
}

TEST_F(BmpTest, DisabledOrRefusedTouchesWriteNothing) {
  const u32 a = Pictures_Put(64, 0, Pictures_Flat(W, H, kRed));
  // Touch taken from control bit 3, which %R2 leaves off.
  Rec r = BitmapRec({{a}, {a}}, 0x4819);
  r.Put16(OR_CTLMASK, 0x0009).Put16(OR_CTLREG, RegR(2));
  PutR(1, 0);
  PutR(2, 1);
  Open(r);
  Scan(r);
  EXPECT_EQ(BMP_Signal(r.data(), in_, OM_TOUCH, Pt(20, 20)), 0);
  EXPECT_EQ(BeepLength(), 50u);
  EXPECT_EQ(GetR(1), 0);
  PutR(2, 0);
  EXPECT_EQ(Scan(r) & OS_HIDE, OS_HIDE);
  Rec l = BitmapRec({{a}, {a}}, 0x4819);
  l.Put16(OR_CLASS, static_cast<u16>(CLS_BMP | 2 << 12));
  NobodyLoggedIn();
  Open(l);
  EXPECT_EQ(BMP_Signal(l.data(), in_, OM_TOUCH, Pt(20, 20)), OS_DENIED | OS_REFUSE);
  EXPECT_EQ(BeepLength(), 125u);
  EXPECT_EQ(GetR(1), 0);
}

TEST_F(BmpTest, RecordsAndPicturesOutsideTheirBoundsAreRefused) {
  const u32 good = Pictures_Put(64, 0, Pictures_Flat(W, H, kRed));
  // Records that are not created: they take no room and answer nothing.
  Rec none = BitmapRec({{good}});
  none.Put8(28, 0);
  Rec noEntries = BitmapRec({{good}});
  noEntries.Put8(28, 3);  // three entries in a record that holds one
  Rec offScreen = BitmapRec({{good}});
  offScreen.Rect(780, 10, 820, 40);
  for (const Rec* r : {&none, &noEntries, &offScreen}) {
    PutR(1, 0);
    EXPECT_EQ(Open(*r), sizeof(ObjInstance));
    EXPECT_EQ(in_->state, 0);
    EXPECT_EQ(BMP_Signal(r->data(), in_, OM_UPDATE, 1), 0);
    EXPECT_EQ(BMP_Signal(r->data(), in_, OM_TOUCH, Pt(20, 20)), 0);
    EXPECT_EQ(BMP_Signal(r->data(), in_, OM_RELEASE, Pt(20, 20)), 0);
    BMP_Paint(r->data(), in_, 3);
    BMP_Destroy(r->data(), in_);
    EXPECT_EQ(Shows(kGrey), static_cast<int>(W * H));
    EXPECT_EQ(GetR(1), 0);
    EXPECT_EQ(BeepLength(), 0u);
  }
  // Pictures that do not lie inside their slot are not drawn.
  const u32 slotEnd = LE_Get32(ram_map_tbl + 4);
  const u32 rle = Pictures_Put(slotEnd + 16, 3, WordRle(W * H, kGreen));
  LE_Put32(bmp_table + rle - 4, 100000);  // a stored length past the slot
  const u32 shortRows = Pictures_Put(LE_Get32(ram_map_tbl + 4) + 16, 0, Pictures_Flat(W, H - 1, kGreen));
  for (const u32 offset : {rle, shortRows, u32{3}, slotEnd + 100000, 65 * BMP_SLOT_SIZE, BMP_SLOT_SIZE + 64}) {
    const Rec r = BitmapRec({{offset}, {good}});
    PutR(1, 0);
    Open(r);
    Scan(r, 1);
    EXPECT_EQ(Shows(kGrey), static_cast<int>(W * H)) << offset;
    PutR(1, 1);
    Scan(r);
    EXPECT_EQ(Shows(kRed), static_cast<int>(W * H)) << "the good picture still shows; " << offset;
  }
}

}  // namespace bitmap_test
