// scrgen: the records of sliders, pointers, notepads and pictures, the METER and
// ROT extensions at the record's end, the selector's button texts, and pictures
// read from PNG and JPEG files into the bitmap set.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "graphics/enc.h"
#include "graphics/vdr.h"
#include "support/temp_root.h"
#include "tests/tools/screens/scrgen_expect.h"
#include "tools/ladasm/ladasm.h"
#include "tools/proglink/bitmaps.h"
#include "tools/screens/scrgen.h"
#include "tools/screenshot/pngio.h"

namespace {

using scr::Bytes;

uint32_t U16(const Bytes& b, size_t at) { return static_cast<uint32_t>(b[at] | (b[at + 1] << 8)); }
uint32_t U32(const Bytes& b, size_t at) { return U16(b, at) | (U16(b, at + 2) << 16); }

// The bytes of the first object record on the only page (header 56, page head 14).
Bytes FirstRecord(const Bytes& screens, size_t size) {
  return Bytes(screens.begin() + 56 + 14, screens.begin() + 56 + 14 + static_cast<long>(size));
}

// Text -> items -> text -> the same items.
const std::string kHead = "strings\nset\n  text a \"Auto\"\n  text b \"Hand\"\n\nscreens\n  home 1\n\npage 1\n";

}  // namespace

// Named fields give the bytes raw offsets would; extension fields count from the record's end.
TEST(ScrgenWidgets, NamedFieldsAndExtensionsLandAtTheirOffsets) {
  struct Case {
    const char* what;
    std::string named, raw;
  } const cases[] = {
      {"slider",
       "  object SLIDE 0 0 209 49\n    flags 0x69\n    thumb 0x001F\n    value %R1\n    value-length 16\n"
       "    ticks 5\n    label-font 1\n    min 0xFFFFFF9C\n    max 100\n",
       "  object SLIDE 0 0 209 49\n    flags 0x69\n    u16 32 0x001F\n    u16 34 32768\n    u8 36 16\n"
       "    u8 29 5\n    u8 37 1\n    u32 40 0xFFFFFF9C\n    u32 44 100\n"},
      {"pointer with its extension",
       "  object ROT 0 0 100 100\n    length 132\n    colour 0xF800\n    pointer-flags 0x70\n    start 270deg\n"
       "    end 1.57079637\n    percent %R2\n    value %R1\n    value-length 16\n    pointer 2\n    hub 2\n"
       "    readout 1\n    dial-bpp 16\n    dial-bitmap 0x40006\n    readout-colour 0x001F\n",
       "  object ROT 0 0 100 100\n    length 132\n    u16 20 0xF800\n    u16 38 0x70\n    u32 56 0x4096CBE4\n"
       "    u32 60 0x3FC90FDB\n    u32 64 32784\n    u16 34 32768\n    u8 36 16\n    u8 124 2\n    u16 80 2\n"
       "    u16 82 1\n    u8 110 16\n    u32 112 0x40006\n    u16 116 0x001F\n"},
      {"meter dial",
       "  object METER 0 0 199 149\n    length 64\n    meter-flags 0x20\n    dial 1\n    dial-bpp 8\n    dial-bitmap 70\n",
       "  object METER 0 0 199 149\n    length 64\n    u16 38 0x20\n    u16 48 1\n    u8 54 8\n    u32 56 70\n"},
      {"notepad",
       "  object NOTE 0 0 499 199\n    background 0xFFDF\n    frame 0\n    status %R3\n    status-length 16\n",
       "  object NOTE 0 0 499 199\n    u16 18 0xFFDF\n    u16 36 32800\n    u8 38 16\n"},
      {"selector texts",
       "  object SELCT 0 0 199 59\n    length 60\n    buttons 3\n    texts a b 7\n",
       "  object SELCT 0 0 199 59\n    length 60\n    u8 28 3\n    string 48 a\n    string 52 b\n    u32 56 7\n"},
      {"pictures: four-byte entries",
       "  object BMP 10 10 50 40\n    select %R1\n    select-length 16\n    bpp 16\n    image 64\n    image 0x40006\n",
       "  object BMP 10 10 50 40\n    length 50\n    u16 36 32768\n    u8 38 16\n    u8 40 16\n    u8 28 2\n"
       "    u32 42 64\n    u32 46 0x40006\n"},
      {"pictures: eight-byte entries with a transparent colour",
       "  object BMP 10 10 50 40\n    image 64\n    image 100 transparent 0xF81F\n    image 200 colour 5 flags 2\n",
       "  object BMP 10 10 50 40\n    length 66\n    u8 28 3\n    u32 42 64\n    u32 50 100\n    u16 54 0xF81F\n"
       "    u16 56 1\n    u32 58 200\n    u16 62 5\n    u16 64 2\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    scr::BuildResult a;
    ASSERT_NO_FATAL_FAILURE(ExpectSameBuild(kHead + c.named, kHead + c.raw, &a));
    ExpectRoundTrip(a);
  }
  // An extension field needs the record's length; pictures must be named in a bitmap section.
  const struct {
    const char* source;
    const char* error;
  } bad[] = {
      {"  object ROT 0 0 9 9\n    hub 2\n", "line 11: an extension field needs the record's length"},
      {"  object BMP 0 0 9 9\n    image valve\n", "line 11: no picture \"valve\""},
      {"  object BMP 0 0 9 9\n    length 44\n    image 1\n", "picture entries lie past"},
      {"  object TEXT 0 0 9 9\n    image 1\n", "image lines belong to a BMP object"},
      {"  object ROT 0 0 9 9\n    start north\n", "not a number (radians, or degrees as 90deg)"},
  };
  for (const auto& c : bad) ExpectRefused(kHead + c.source, c.error);
}

// Pictures from files: PNG packed at 16, 8 or 4 bits (plain or run-length), JPEG
// as it is; each behind its header, named by its offset in the bitmap set.
TEST(ScrgenWidgets, PicturesFromFiles) {
  TempRoot root;
  const std::string dir = root.dir();
  // 5 x 3 pixels of colours every table holds exactly.
  Rgb565Image img;
  img.width = 5;
  img.height = 3;
  const uint16_t colours[] = {0xF800, 0x07E0, 0x0000, 0xFFFF, 0x001F};
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 5; ++x) img.px.push_back(colours[(x + y) % 5]);
  std::string error;
  ASSERT_TRUE(Png_Write565(dir + "/p.png", img, &error)) << error;
  std::vector<uint8_t> jpg(4096);
  jpg.resize(JpegCompress(jpg.data(), static_cast<u32>(jpg.size()), img.px.data(), 5, 3, 1));
  ASSERT_TRUE(LadAsm_WriteFile(dir + "/p.jpg", jpg, &error));
  const std::string src = kHead +
                          "  object BMP 0 0 5 3\n    image plain\n    image packed\n    image eight\n    image four\n"
                          "    image photo\n"
                          "\nbitmap 2\n  hex 01 02 03\n  picture plain p.png\n  picture packed p.png rle\n"
                          "  picture eight p.png bpp 8 rle\n  picture four p.png bpp 4\n  picture photo p.jpg\n";
  const scr::BuildResult r = scr::Build(src, dir);
  ASSERT_TRUE(r.ok) << r.error;
  std::vector<proglink::BitmapSlot> slots;
  ASSERT_TRUE(proglink::BitmapItem_Parse(r.items.at(9), &slots, &error)) << error;
  ASSERT_EQ(slots.size(), 1u);
  ASSERT_EQ(slots[0].slot, 2u);
  const Bytes& slot = slots[0].data;
  const Bytes rec = FirstRecord(r.items.at(7), 62);
  auto at = [&](int i) {
    const uint32_t off = U32(rec, 42 + 4 * static_cast<size_t>(i));
    EXPECT_EQ(off / proglink::kBitmapSlotSize, 2u);
    EXPECT_EQ(off % 2, 0u) << "data at an even position";
    return off % proglink::kBitmapSlotSize;
  };
  // Plain 16 bits: the pixels as they are.
  size_t p = at(0);
  EXPECT_EQ(p, 4u + 6) << "after the three hex bytes, padded to even, and the header";
  EXPECT_EQ(slot[p - 6], 0);
  ASSERT_EQ(U32(slot, p - 4), 30u);
  for (size_t i = 0; i < 15; ++i) EXPECT_EQ(U16(slot, p + 2 * i), img.px[i]);
  // Word run-length: decodes to the same pixels.
  p = at(1);
  EXPECT_EQ(slot[p - 6], 3);
  uint8_t out[64] = {};
  ASSERT_EQ(VDR_DecodeWordRLE(&slot[p], U32(slot, p - 4), out, sizeof out), 30u);
  for (size_t i = 0; i < 15; ++i) EXPECT_EQ(U16(Bytes(out, out + 30), 2 * i), img.px[i]);
  // 8 bits, byte run-length: indices of the 256-colour table.
  p = at(2);
  EXPECT_EQ(slot[p - 6], 2);
  ASSERT_EQ(VDR_DecodeByteRLE(&slot[p], U32(slot, p - 4), out, sizeof out), 15u);
  for (size_t i = 0; i < 15; ++i) EXPECT_EQ(VDR_Palette256(out[i]), img.px[i]) << i;
  // 4 bits: two pixels a byte, the first in the high nibble; rows of 3 bytes.
  p = at(3);
  EXPECT_EQ(slot[p - 6], 0);
  ASSERT_EQ(U32(slot, p - 4), 9u);
  for (size_t y = 0; y < 3; ++y)
    for (size_t x = 0; x < 5; ++x) {
      const uint8_t b = slot[p + 3 * y + x / 2];
      EXPECT_EQ(VDR_Palette16(x % 2 ? b & 15 : b >> 4), img.px[5 * y + x]);
    }
  // JPEG: the file itself.
  p = at(4);
  EXPECT_EQ(slot[p - 6], 4);
  EXPECT_EQ(Bytes(slot.begin() + static_cast<long>(p), slot.end()), Bytes(jpg.begin(), jpg.end()));
  ExpectRoundTrip(r);

  const struct {
    std::string source, dir;
    const char* error;
  } bad[] = {
      {"bitmap 0\n  picture a p.png\n", "", "picture files are read next to the source file"},
      {"bitmap 0\n  picture a none.png\n", dir, "none.png"},
      {"bitmap 0\n  picture a p.gif\n", dir, "pictures are PNG or JPEG files"},
      {"bitmap 0\n  picture a p.png bpp 12\n", dir, "bpp is 16, 8 or 4"},
      {"bitmap 0\n  picture a p.png\n  picture a p.png\n", dir, "picture \"a\" is given twice"},
  };
  ASSERT_TRUE(LadAsm_WriteFile(dir + "/p.gif", Bytes{'G', 'I', 'F'}, &error));
  for (const auto& c : bad) ExpectRefused(c.source, c.error, c.dir);
}
