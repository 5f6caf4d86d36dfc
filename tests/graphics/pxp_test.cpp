// The pixel pipeline over the simulated engine: the composed scan-out frame,
// the busy engine, waiting, captures, the video hole and address translation.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "core/plc_regs.h"
#include "graphics/mxs_pxp.h"
#include "graphics/vdr.h"
#include "platform/regio.h"
#include "sim/pxp.h"
#include "sim/sim.h"
#include "tests/graphics/gfx_fixture.h"

namespace {

// Runs the display driver and pixel pipeline on a simulated board and judges them by the pixels
// found in the frame buffer file. Build writes the board configuration, resets the models and
// opens the display. Scene then draws a page, VDR_CopyPage composes it, and ScanOut reads the file
// back as 800 x 480 16-bit pixels. The display, engine, hole and gradient are process-wide state,
// so tests release what they set. PagemapLookup is checked apart, on a temporary file.
std::vector<u16> ScanOut(const std::string& root) {
  std::vector<u16> px(800 * 480);
  std::ifstream fb(root + "/dev/fb0", std::ios::binary);
  fb.read(reinterpret_cast<char*>(px.data()), static_cast<std::streamsize>(px.size() * 2));
  return px;
}

class PxpTest : public GfxTest {
 protected:
  // Returns void because the ASSERT macros leave a function with a plain return. The extra text
  // holds further key=value lines for the configuration.
  void Build(int build, const std::string& extra = "") {
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // models reset and the display opens.
    std::ofstream(root_ + "/sim/board.conf") << "kernel_build=" << build << "\n" << extra;
    std::memset(plc_reg, 0, PLC_REG_SIZE);
    Sim_ResetModels();
    ASSERT_EQ(GDI_Init(), 1);
    ASSERT_EQ(kernel_build, build);
  }
  void TearDown() override {
    // A test that stops at an ASSERT may still hold the engine busy, so the hold is released
    // before the display closes.
    SimPxp_HoldBusy(false);
    GDI_Close();
    fPxpEnable = 0;
    GfxTest::TearDown();
  }
  // A page with shapes, text and (optionally) a gradient through the key.
  static void Scene(bool gradient) {
    GDI_DC* dc = GDI_GetDisplayDC();
    const GDI_Rect all = {0, 0, 800, 480};
    GDI_SetClipRect(dc, &all, nullptr);
    GDI_SetPen(dc, 0, 1, 0);
    // Colours are passed as signed 16-bit values, so any above 0x7FFF needs the cast.
    GDI_SetFillColor(dc, static_cast<i16>(0xFFDF));
    GDI_Rectangle(dc, 0, 0, 800, 480);
    GDI_SetPen(dc, 1, 3, 0x001F);
    GDI_SetFillColor(dc, static_cast<i16>(0xF800));
    GDI_Ellipse(dc, 20, 20, 220, 140);
    GDI_SetTextColor(dc, 0);
    GDI_SetFillColor(dc, -1);
    GDI_ByteTextOut(dc, 300, 40, "kernel build");
    if (gradient) {
      GDI_SetPen(dc, 1, 1, 0);
      GDI_SetFillColor(dc, 0x001F);
      GDI_SetEndColor(dc, static_cast<i16>(0xFFE0));
      GDI_SetGradient(dc, 2);
      GDI_GradRoundRect(dc, 0, 0, 100, 200, 700, 460, 30, 30);
    }
  }
};

TEST_F(PxpTest, ScanOutEqualsTheDirectBuild) {
  for (bool gradient : {false, true}) {
    Build(25);
    Scene(gradient);
    // The pixels are copied out now because the second build draws into the same file.
    const std::vector<u16> direct = ScanOut(root_);
    GDI_Close();
    Build(32);
    ASSERT_EQ(fPxpEnable, 1);
    Scene(gradient);
    ASSERT_EQ(VDR_CopyPage(), 1);
    const std::vector<u16> composed = ScanOut(root_);
    int off = 0;
    for (size_t i = 0; i < direct.size(); ++i) {
      const u16 a = direct[i], b = composed[i];
      if (a == b) continue;
      // Gradient rows through the background: channels within one step.
      const bool near = std::abs((a >> 11) - (b >> 11)) <= 1 && std::abs(((a >> 5) & 63) - ((b >> 5) & 63)) <= 1 &&
                        std::abs((a & 31) - (b & 31)) <= 1;
      // Without the gradient, every difference counts. With it, 0x0821 against 0 is one step in
      // each channel and passes, while 0x0841 is two steps in green and counts.
      if (!gradient || !near) ++off;
    }
    EXPECT_EQ(off, 0) << (gradient ? "with" : "without") << " gradient";
    GDI_Close();
  }
}

TEST_F(PxpTest, BusyEngineStartsNothingAndWaitFinishes) {
  Build(32, "pxp_busy_reads=3\n");
  const u32 before = SimPxp_Compositions();
  SimPxp_HoldBusy(true);
  // This register is compared after the refused start, which must leave the engine's setup alone
  // as well as start no composition.
  const u32 overlay0 = RegIO_Read(RegBlock::Pxp, 0x200);
  EXPECT_EQ(PXP_buf_next(), 0);
  EXPECT_EQ(SimPxp_Compositions(), before);
  EXPECT_EQ(RegIO_Read(RegBlock::Pxp, 0x200), overlay0);
  SimPxp_HoldBusy(false);
  // Waited for: the engine is idle on return, and only this once.
  PXP_WaitUpdate();
  EXPECT_EQ(PXP_buf_next(), 1);
  EXPECT_EQ(RegIO_Read(RegBlock::Pxp, 0) & 1, 0u);
  // This start succeeds because the one before it was waited for. It does not wait itself, so the
  // next call finds the engine busy.
  EXPECT_EQ(PXP_buf_next(), 1);
  EXPECT_EQ(PXP_buf_next(), 0);  // the previous one still runs
}

TEST_F(PxpTest, CaptureNeedsTheGradientAndComposesFrameOne) {
  Build(32);
  EXPECT_EQ(PXP_Screen_Capture(), nullptr);
  Scene(true);
  VDR_CopyPage();
  const u32* cap = PXP_Screen_Capture();
  ASSERT_NE(cap, nullptr);
  const std::vector<u16> shown = ScanOut(root_);
  // The capture comes as 32-bit words but holds two 16-bit pixels in each, laid out like the
  // frame.
  const u16* c16 = reinterpret_cast<const u16*>(cap);
  // The samples are the first pixel, one inside the ellipse (100, 60), one inside the gradient box
  // (400, 300) and the last pixel.
  for (int i : {0, 800 * 60 + 100, 800 * 300 + 400, 800 * 479 + 799}) EXPECT_EQ(c16[i], shown[i]) << i;
}

TEST_F(PxpTest, HoleKeepsTheVideoOnlyWithTheGradient) {
  Build(32);
  Scene(true);
  VDR_CopyPage();
  // The player writes its picture into the scan-out frame, over a white part of the page.
  auto video = [&] {
    const int fd = ::open((root_ + "/dev/fb0").c_str(), O_WRONLY);
    const u16 v = 0x07E0;
    // Rows 160 to 169 and columns 20 to 39 are exactly the hole below, whose right and bottom
    // edges are exclusive.
    for (int y = 160; y < 170; ++y)
      for (int x = 20; x < 40; ++x) ASSERT_EQ(::pwrite(fd, &v, 2, (y * 800 + x) * 2), 2);
    ::close(fd);
  };
  const GDI_Rect hole = {20, 160, 40, 170};
  PXP_HoleRect(&hole, 1);
  // The picture goes in before the page copy, so a copy that ignored the hole would paint over it.
  video();
  VDR_CopyPage();
  std::vector<u16> shown = ScanOut(root_);
  EXPECT_EQ(shown[165 * 800 + 30], 0x07E0);
  // Column 45 is on the same row but right of the hole, so the page's white must show there.
  EXPECT_EQ(shown[165 * 800 + 45], 0xFFDF);
  EXPECT_NE(shown[300 * 800 + 400], 0x0001);  // the gradient, not the key
  // Without the gradient background the hole has no effect of its own.
  PXP_GradientEnabled(0);
  video();
  VDR_CopyPage();
  shown = ScanOut(root_);
  EXPECT_EQ(shown[165 * 800 + 30], 0xFFDF);
  PXP_HoleRect(nullptr, 0);
}

TEST(PxpPagemap, EntryTable) {
  char path[] = "/tmp/pagemap-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  // An entry is 8 bytes long and is found at page number times 8.
  auto put = [&](u64 page, u64 v) { ASSERT_EQ(::pwrite(fd, &v, 8, static_cast<off_t>(page * 8)), 8); };
  // Bit 63 marks the page as present and the low bits give its frame. Address 4101 is page 1,
  // offset 5, which gives 0x1234 * 4096 + 5 = 0x1234005.
  put(1, (1ull << 63) | 0x1234);
  put(2, 0x1234);         // not present
  // Linux reports frame 0 to callers without the privilege to see frame numbers, so it counts as a
  // failed lookup.
  put(3, 1ull << 63);     // frame number 0
  const u8 half[3] = {1, 2, 3};
  ASSERT_EQ(::pwrite(fd, half, 3, 4 * 8), 3);  // short entry: not present
  struct {
    uintptr_t addr;
    u32 want;
  } const cases[] = {
      {4096 + 5, 0x1234 * 4096 + 5},
      {2 * 4096, 0xFFFFFFFF},
      {3 * 4096, 0xFFFFFFFF},
      {4 * 4096, 0xFFFFFFFF},
      {50 * 4096, 0xFFFFFFFF},
  };
  for (const auto& c : cases) EXPECT_EQ(PagemapLookup(path, c.addr, 4096), c.want) << c.addr;
  EXPECT_EQ(PagemapLookup("/nonexistent/pagemap", 4096, 4096), 0xFFFFFFFFu);
  ::close(fd);
  ::unlink(path);
}

}  // namespace
