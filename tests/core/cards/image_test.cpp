// Screen captures saved as bitmaps: ImageMagick shows the screen's colours, and the
// viewer reads the file back.
#include "core/cfm_image.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "card_fixture.h"
#include "core/cfmgr.h"
#include "core/dpram.h"
#include "core/plc_regs.h"
#include "platform/syslink.h"

namespace {

// Saves a small synthetic screen as a bitmap and checks it in two ways: ImageMagick decodes it to
// colours that are compared with the screen, and the viewer's reader must return the very pixels
// that were saved. Screen gives the expected picture and Capture the same picture in the layout
// the saver takes. Width and height differ, so swapped dimensions would show.
constexpr u32 W = 24, H = 10;

// A screen in RGB565 with every channel varying.
u16 Screen(u32 x, u32 y) {
  // Red runs from 0 to 31 across the width and green from 0 to 63 down the height, while blue
  // wraps along the diagonal: the last pixel has red 31, green 63 and blue 32 * 7 % 32 = 0.
  const u32 r = (x * 31) / (W - 1), g = (y * 63) / (H - 1), b = ((x + y) * 7) % 32;
  return static_cast<u16>((r << 11) | (g << 5) | b);
}

// The capture as the video manager hands it: RGB555, rows bottom-up.
std::vector<u16> Capture() {
  std::vector<u16> c(W * H);
  for (u32 y = 0; y < H; ++y) {
    for (u32 x = 0; x < W; ++x) {
      const u16 p = Screen(x, y);
      // The mask drops green's lowest bit and the shift closes the gap: full green 0x07E0 becomes
      // 0x07C0, then 0x03E0. Screen row 0 lands in the last row, 9.
      c[(H - 1 - y) * W + x] = static_cast<u16>((p & 0x1F) | ((p & 0xFFC0) >> 1));
    }
  }
  return c;
}

class Images : public CardTest {
 protected:
  void SetUp() override {
    CardTest::SetUp();
    PlcRegClear();
    SYS_ResetRCBs(2);
    CFM_CreateQueues();
    Dpram_Init();
    CFM_Open();
    Insert(0);
  }
  u32 Serve(FileRequestBlock* b) {
    u32 result = 0;
    for (int i = 0; i < 10; ++i) {
      CFM_TheLoop();
      // 4 marks the request as finished; if ten passes don't get there, 0xFFFF makes the caller's
      // check fail.
      if (CFM_PollReq(b, &result) == 4) return result;
    }
    return 0xFFFF;
  }
};

TEST_F(Images, CaptureIsABitmapImageMagickShowsAsTheScreen) {
  if (std::system("convert -version >/dev/null 2>&1") != 0) GTEST_SKIP() << "ImageMagick is missing";
  std::vector<u16> capture = Capture();
  static CfmImageRequest req;
  req = CfmImageRequest{W, H, capture.data(), 1, 0};
  static char name[] = "A:\\SHOTS\\SCREEN";
  // The request carries bare addresses, so the name, the record and the pixels must stay alive
  // until Serve returns.
  CFM_LoadReq(pVidCFCB, 0, 21, reinterpret_cast<uintptr_t>(name), reinterpret_cast<uintptr_t>(&req));
  ASSERT_EQ(Serve(pVidCFCB), 0u);
  const std::string bmp = Card("SHOTS/SCREEN.BMP");
  ASSERT_TRUE(std::filesystem::exists(bmp)) << "folder made, extension added";
  const std::string cmd = "convert " + bmp + " -depth 8 rgb:-";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::vector<u8> rgb(W * H * 3);
  const size_t got = std::fread(rgb.data(), 1, rgb.size(), p);
  ::pclose(p);
  ASSERT_EQ(got, rgb.size());
  int worst = 0;
  for (u32 y = 0; y < H; ++y) {
    for (u32 x = 0; x < W; ++x) {
      const u16 s = Screen(x, y);
      // Green is taken from its upper five bits, as the capture keeps no more.
      const int want[3] = {static_cast<int>(((s >> 11) & 31) * 255 / 31), static_cast<int>(((s >> 6) & 31) * 255 / 31),
                           static_cast<int>((s & 31) * 255 / 31)};
      for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(rgb[(y * W + x) * 3 + c] - want[c]));
    }
  }
  EXPECT_LE(worst, 2) << "colours as on the screen (green without its lowest bit)";
}

TEST_F(Images, BitmapsReadBackAndOthersAreRefused) {
  std::vector<u16> capture = Capture();
  CfmImageRequest save{W, H, capture.data(), 1, 0};
  ASSERT_EQ(SaveBitmap("A:\\PIC.BMP", &save), CF_OK);
  std::vector<u16> back(W * H, 0);
  CfmImageRequest read{W, H, back.data(), 0, 0};
  EXPECT_EQ(ReadBitmap("A:\\PIC.BMP", &read), CF_OK);
  EXPECT_EQ(back, capture);
  CfmImageRequest other{W + 1, H, back.data(), 0, 0};
  EXPECT_EQ(ReadBitmap("A:\\PIC.BMP", &other), 1050) << "another size";
  Put("SHORT.BMP", "BM1234");
  EXPECT_EQ(ReadBitmap("A:\\SHORT.BMP", &read), 73);
  std::string notBm = Get("PIC.BMP");
  // Only the first signature byte changes, so the refusal can't come from the size or the pixels.
  notBm[0] = 'X';
  Put("NOTBM.BMP", notBm);
  EXPECT_EQ(ReadBitmap("A:\\NOTBM.BMP", &read), 1050);
  Put("BIG.JPG", std::string(768001, 'j'));
  CfmImageRequest jpg{W, H, back.data(), 0, 1};
  EXPECT_EQ(ReadJpeg("A:\\BIG.JPG", &jpg), 1050);
}

}  // namespace
