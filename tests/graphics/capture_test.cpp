// Screen capture: one capture per rising edge, handed to the card manager as
// request 21; the picture files against ImageMagick, djpeg and board-screenshot;
// the still image.
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "core/cf_api.h"
#include "core/cfmgr.h"
#include "core/plc_regs.h"
#include "graphics/vdr.h"
#include "core/nvram.h"
#include "graphics/vidmgr.h"
#include "platform/syslink.h"
#include "tests/graphics/gfx_fixture.h"

namespace {

constexpr u32 kCaptReg = ADDR_R + 16 * 9;  // %R10, bit 0

std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

bool Exists(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

class CaptureTest : public GfxTest {
 protected:
  void SetUp() override {
    GfxTest::SetUp();
    SYS_ResetRCBs(0);
    std::memset(scap_, 0, sizeof scap_);
    LE_Put16(scap_, static_cast<u16>(kCaptReg));
    LE_Put16(scap_ + 2, static_cast<u16>(kCaptReg >> 16));
    LE_Put16(scap_ + 8, 4);  // name at offset 4 of the string block
    // The string sets as a downloaded block holds them: length, then a word, then the sets.
    std::memset(string_table_bl, 0, BLK_HDR + 4 + 16);
    LE_Put32(string_table_bl + 4, 4 + 16);
    std::memcpy(string_table_bl + BLK_HDR + 4, "xxxxb:\\shot.bmp", 16);
    pPGM_Scap = scap_;
    pPGM_Strings = string_table_bl + BLK_HDR + 4;
    saved_ = pVidCFCB;
    pVidCFCB = &block_;
    block_ = {};
    removeSafe = 0;
    fSave = 0;
    Scene();
  }
  void TearDown() override {
    pPGM_Scap = nullptr;
    pPGM_Strings = nullptr;
    LE_Put32(string_table_bl + 4, 0);
    pVidCFCB = saved_;
    GfxTest::TearDown();
  }
  void SetReg(u16 v) { PlcReg_Put16(v); }
  // Initialises and lets the machine see the register at 0 first.
  void Arm() {
    VIDM_Init();
    SetReg(0);
    VIDM_Update();
  }
  static void PlcReg_Put16(u16 v) { *PlcReg_Ptr(kCaptReg, 1) = static_cast<u8>(v); }
  static u16 Reg() { return *PlcReg_Ptr(kCaptReg, 1) & 1; }
  static void Scene() {
    GDI_DC* dc = GDI_GetDisplayDC();
    GDI_SetPen(dc, 0, 1, 0);
    GDI_SetFillColor(dc, 0x2104);
    GDI_Rectangle(dc, 0, 0, 800, 480);
    GDI_SetFillColor(dc, static_cast<i16>(0xFFE0));
    GDI_SetEndColor(dc, 0x001F);
    GDI_SetGradient(dc, 2);
    GDI_GradRoundRect(dc, 0, 0, 40, 40, 500, 300, 40, 40);
    GDI_SetPen(dc, 1, 3, static_cast<i16>(0xF800));
    GDI_SetFillColor(dc, 0x07E0);
    GDI_Ellipse(dc, 520, 100, 760, 400);
  }
  // The card manager's side: writes the picture and answers.
  void Serve(const std::string& path) {
    ASSERT_EQ(block_.state, 1u);
    ASSERT_EQ(block_.opcode, 21u);
    EXPECT_STREQ(reinterpret_cast<const char*>(block_.params), "b:\\shot.bmp");
    const auto* img = reinterpret_cast<const CaptImage*>(block_.extra);
    const i16 rc = img->format == 0 ? Pic_WriteBitmap(path.c_str(), img) : Pic_WriteJpeg(path.c_str(), img);
    block_.result = static_cast<u32>(rc);
    block_.state = 4;
  }
  u8 scap_[16];
  FileRequestBlock block_{};
  FileRequestBlock* saved_ = nullptr;
};

TEST_F(CaptureTest, OneRisingEdgeWritesOneBmpEqualToTheScreenshot) {
  Arm();
  SetReg(1);
  VIDM_Update();  // capture taken
  EXPECT_EQ(save_state, 1);
  VIDM_Update();  // request 21 posted
  EXPECT_EQ(save_state, 2);
  for (int i = 0; i < 3; ++i) VIDM_Update();  // held high and busy: nothing new
  EXPECT_EQ(save_state, 2);
  const std::string bmp = root_ + "/shot.bmp";
  Serve(bmp);
  VIDM_Update();
  EXPECT_EQ(save_state, 0);
  EXPECT_EQ(Reg(), 0);
  for (int i = 0; i < 3; ++i) VIDM_Update();
  EXPECT_EQ(block_.state, 0u) << "no second capture without a new edge";

  EXPECT_EQ(Shell("identify -format '%w %h' " + bmp), "800 480");
  std::ifstream f(bmp, std::ios::binary);
  u8 h[54];
  f.read(reinterpret_cast<char*>(h), 54);
  EXPECT_EQ(LE_Get16(h + 28), 16) << "bits per pixel in the header";
  const std::string png = root_ + "/screen.png";
  ASSERT_EQ(std::system((std::string(SCREENSHOT_TOOL) + " --last " + root_ + " " + png).c_str()), 0);
  // At 5 bits a channel (the top five bits of each 16-bit quantum) both pictures agree.
  EXPECT_EQ(Shell("convert " + bmp + " -evaluate and 63488 " + root_ + "/a.png; convert " + png +
                  " -evaluate and 63488 " + root_ + "/b.png; compare -metric AE " + root_ + "/a.png " + root_ +
                  "/b.png null: 2>&1"),
            "0");
  EXPECT_FALSE(Exists(bmp + ".part"));
}

TEST_F(CaptureTest, JpegCaptureIsTopDownAndCloseToTheScreen) {
  scap_[5] = 1;
  Arm();
  SetReg(1);
  VIDM_Update();
  VIDM_Update();
  const std::string jpg = root_ + "/shot.jpg";
  Serve(jpg);
  VIDM_Update();
  EXPECT_EQ(Reg(), 0);
  const std::string png = root_ + "/screen.png";
  ASSERT_EQ(std::system((std::string(SCREENSHOT_TOOL) + " --last " + root_ + " " + png).c_str()), 0);
  ASSERT_EQ(std::system(("djpeg -pnm -outfile " + root_ + "/d.ppm " + jpg).c_str()), 0);
  const std::string psnr = Shell("compare -metric PSNR " + root_ + "/d.ppm " + png + " null: 2>&1");
  EXPECT_GE(std::atof(psnr.c_str()), 30.0) << psnr;
}

// A name offset from the program that leaves the string sets asks with no name.
TEST_F(CaptureTest, NameOutsideTheStringSetsIsNoName) {
  for (u16 at : {u16{20}, u16{0xFFFF}}) {
    LE_Put16(scap_ + 8, at);
    Arm();
    SetReg(1);
    VIDM_Update();
    VIDM_Update();
    ASSERT_EQ(block_.state, 1u) << at;
    EXPECT_STREQ(reinterpret_cast<const char*>(block_.params), "") << at;
    block_.result = 1;
    block_.state = 4;
    VIDM_Update();
    EXPECT_EQ(Reg(), 0);
  }
}

TEST_F(CaptureTest, FailedRequestStillClearsTheRegisterAndLeavesNoFile) {
  Arm();
  SetReg(1);
  VIDM_Update();
  VIDM_Update();
  const std::string bad = root_ + "/missing-folder/shot.bmp";
  Serve(bad);
  EXPECT_NE(block_.result, 0u);
  VIDM_Update();
  EXPECT_EQ(Reg(), 0);
  EXPECT_FALSE(Exists(bad));
  EXPECT_FALSE(Exists(bad + ".part"));
  // A writer that fails midway (the file size limit) removes its side file.
  CaptImage img{800, 480, CaptBuf, 0, 0};
  struct rlimit old {};
  ::getrlimit(RLIMIT_FSIZE, &old);
  auto* prev = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 100000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const std::string big = root_ + "/big.bmp";
  const i16 rc = Pic_WriteBitmap(big.c_str(), &img);
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, prev);
  EXPECT_EQ(rc, CF_MEDIA_ERROR);
  EXPECT_FALSE(Exists(big));
  EXPECT_FALSE(Exists(big + ".part"));
}

TEST_F(CaptureTest, NoCaptureWithoutBlockOrAddressOrWhileRemoving) {
  struct {
    const char* what;
    bool block;
    u32 address;
  } const cases[] = {{"no capture block", false, kCaptReg}, {"register address 0", true, 0}};
  for (const auto& c : cases) {
    LE_Put16(scap_, static_cast<u16>(c.address));
    LE_Put16(scap_ + 2, static_cast<u16>(c.address >> 16));
    pPGM_Scap = c.block ? scap_ : nullptr;
    VIDM_Init();
    SetReg(1);
    for (int i = 0; i < 3; ++i) VIDM_Update();
    EXPECT_EQ(block_.state, 0u) << c.what;
    EXPECT_EQ(save_state, 0) << c.what;
  }
  // While the volume is being removed the picture waits in state 1.
  LE_Put16(scap_, static_cast<u16>(kCaptReg));
  pPGM_Scap = scap_;
  VIDM_Init();
  SetReg(0);
  VIDM_Update();
  removeSafe = 1;
  SetReg(1);
  VIDM_Update();
  VIDM_Update();
  EXPECT_EQ(save_state, 1);
  removeSafe = 0;
  VIDM_Update();
  EXPECT_EQ(save_state, 2);
}

TEST_F(CaptureTest, CaptureRowsAndStillImage) {
  GDI_DC* dc = GDI_GetDisplayDC();
  GDI_SetPixel(dc, 5, 0, static_cast<i16>(0xFFFF));
  VIDM_Init();
  ScrnCapture();  // format 0: bottom-up RGB555, green's low bit dropped
  EXPECT_EQ(CaptBuf[479 * 800 + 5], 0x7FFF);
  scap_[5] = 2;
  VIDM_Init();
  ScrnCapture();
  EXPECT_EQ(CaptBuf[5], 0x7FFF);

  // Command 12 shows a bottom-up RGB555 still; a pixel that becomes 0x0001 shows as 0x0002.
  ViewBMP.width = 800;
  ViewBMP.height = 480;
  ViewBMP.form = 0;
  for (u32 i = 0; i < 800 * 480; ++i) ViewBuf[i] = 0x001F;
  ViewBuf[478 * 800 + 10] = 0x0001;  // bottom-up: screen row 1
  ViewBuf[478 * 800 + 11] = 0x7C00;
  VIDM_Cmd(12, 0, 0);
  EXPECT_EQ(StillOpened, 1);
  const u16* shown = reinterpret_cast<const u16*>(pBitDC->page);
  EXPECT_EQ(shown[1 * 800 + 10], 0x0002);
  EXPECT_EQ(shown[1 * 800 + 11], 0xF800);
  int black = 0, light = 0;  // the dotted frame along the top edge
  for (int x = 0; x < 800; ++x) {
    black += shown[x] == 0x0000;
    light += shown[x] == 0xFFDF;
  }
  EXPECT_EQ(black + light, 800);
  EXPECT_GT(black, 100);
  EXPECT_GT(light, 100);
  VIDM_Cmd(13, 0, 0);
  EXPECT_EQ(StillOpened, 0);
  // A descriptor larger than the buffer is not read past it.
  ViewBMP.width = 4000;
  ViewBMP.height = 4000;
  VIDM_Cmd(12, 0, 0);
  EXPECT_EQ(StillOpened, 1);
  VIDM_Cmd(13, 0, 0);
}

}  // namespace
