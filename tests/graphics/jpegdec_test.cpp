// JPEG decoding through the platform's decoder: as djpeg decodes, one step per
// channel; the video key never produced; only the data there is is read.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "graphics/enc.h"
#include "graphics/jpegdec.h"
#include "graphics/vdr.h"
#include "tests/support/djpeg.h"

namespace {

std::vector<u16> Scene(int w, int h) {
  std::vector<u16> px(static_cast<size_t>(w) * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      px[y * w + x] = static_cast<u16>(((x * 31 / w) << 11) | ((y * 63 / h) << 5) | ((x + y) % 32));
  return px;
}

std::vector<u8> Encode(const std::vector<u16>& px, int w, int h) {
  std::vector<u8> out(200000);
  out.resize(JpegCompress(out.data(), static_cast<u32>(out.size()), px.data(), static_cast<u16>(w),
                          static_cast<u16>(h), 1));
  return out;
}

TEST(JpegDecode, CardPictureAsDjpegDecodesIt) {
  const std::vector<u8> jpg = Encode(Scene(120, 72), 120, 72);
  int w = 0, h = 0;
  const std::vector<u16> ref = Djpeg_Rgb565(jpg, &w, &h);
  ASSERT_EQ(w, 120);
  ASSERT_EQ(h, 72);
  std::vector<u16> out(120 * 72 + 16, 0xBEEF);
  u16 ow = 120, oh = 72;
  ASSERT_EQ(JpegDecompress(out.data(), jpg.data(), static_cast<u32>(jpg.size()), &ow, &oh, 0), 0);
  for (size_t i = 0; i < ref.size(); ++i) {
    const u16 want = ref[i] == 0x0001 ? 0x0002 : ref[i];
    ASSERT_TRUE(Rgb565_OneStep(out[i], want)) << i << ": " << out[i] << " vs " << want;
  }
  for (size_t i = ref.size(); i < out.size(); ++i) EXPECT_EQ(out[i], 0xBEEF) << "written past the picture";
}

TEST(JpegDecode, CompressionFourBitmapAndTheVideoKey) {
  // A picture of the key colour itself: decoded, no pixel may be 0x0001.
  const std::vector<u16> key(64 * 16, 0x0001);
  const std::vector<u8> jpg = Encode(key, 64, 16);
  int w = 0, h = 0;
  const std::vector<u16> ref = Djpeg_Rgb565(jpg, &w, &h);
  int keyed = 0;
  for (u16 p : ref) keyed += p == 0x0001;
  ASSERT_GT(keyed, 0) << "the fixture must decode to the key somewhere";
  DIB d{};
  d.width = 64;
  d.height = 16;
  d.bytesPerRow = 128;
  d.compression = 4;
  d.bpp = 16;
  d.dataLen = static_cast<u32>(jpg.size());
  d.data = jpg.data();
  static u8 dest[64 * 16 * 3];
  const u8* px = VDR_BmpUnpack(&d, dest, sizeof dest, nullptr);
  ASSERT_NE(px, nullptr);
  for (size_t i = 0; i < ref.size(); ++i) {
    const u16 got = static_cast<u16>(px[2 * i] | px[2 * i + 1] << 8);
    EXPECT_NE(got, 0x0001) << i;
    if (ref[i] == 0x0001) {
      EXPECT_EQ(got, 0x0002) << i;
    }
  }
}

TEST(JpegDecode, BadInputsTable) {
  const std::vector<u8> jpg = Encode(Scene(32, 32), 32, 32);
  struct {
    const char* what;
    size_t len;
    u16 w, h;
    bool ok;
  } const cases[] = {
      {"whole file", jpg.size(), 32, 32, true},
      {"size 0 writes nothing", jpg.size(), 0, 32, true},
      {"no data", 0, 32, 32, false},
      {"header only", 200, 32, 32, false},
      {"cut in the scan", jpg.size() / 2, 32, 32, false},
      {"not a JPEG", 4, 32, 32, false},
  };
  for (const auto& c : cases) {
    // An exact-size copy: reading past the given length is caught by the sanitizer.
    std::vector<u8> in(jpg.begin(), jpg.begin() + static_cast<long>(c.len));
    if (std::string(c.what) == "not a JPEG") in = {'a', 'b', 'c', 'd'};
    std::vector<u16> out(32 * 32, 0xBEEF);
    u16 w = c.w, h = c.h;
    const u16 rc = JpegDecompress(out.data(), in.data(), static_cast<u32>(in.size()), &w, &h, 0);
    EXPECT_EQ(rc == 0, c.ok) << c.what << " rc " << rc;
    if (c.w == 0) {
      EXPECT_EQ(out[0], 0xBEEF) << c.what;
    }
  }
}

// The fuzz seed: a progressive JPEG of a few hundred bytes whose frame declares
// 25854 x 63305 pixels. Refused before decoding, for a caller of any size; a
// picture larger than the caller but within a screen's size is still decoded.
TEST(JpegDecode, HugeDeclaredPictureIsRefusedBeforeDecoding) {
  std::ifstream f(JPEG_SEEDS "/huge-progressive", std::ios::binary);
  std::vector<u8> seed((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  ASSERT_GT(seed.size(), 2u);
  const std::vector<u8> in(seed.begin() + 2, seed.end());
  for (const u16 size : {u16{0}, u16{64}, u16{2048}}) {
    std::vector<u16> out(64 * 64, 0xBEEF);
    u16 w = size, h = size;
    EXPECT_EQ(JpegDecompress(out.data(), in.data(), static_cast<u32>(in.size()), &w, &h, 0), 0x0F) << size;
    EXPECT_EQ(out[0], 0xBEEF);
  }
  const std::vector<u8> big = Encode(Scene(300, 200), 300, 200);
  std::vector<u16> out(64 * 64, 0xBEEF);
  u16 w = 64, h = 64;
  EXPECT_EQ(JpegDecompress(out.data(), big.data(), static_cast<u32>(big.size()), &w, &h, 0), 0);
  EXPECT_NE(out[0], 0xBEEF);
}

}  // namespace
