// Screen objects on the running controller: a picture that declares far more
// pixels than it holds is left out and its page opens at once (no stalled main
// loop, no watchdog reset); a login panel follows its control register.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "controller_proc.h"
#include "support/on_controller.h"
#include "support/temp_root.h"
#include "support/wait_until.h"
#include "tools/screenshot/pngio.h"
#include "tools/tool_run.h"

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Page 1 (screen 2): a blue box at the top left. Page 2 (screen 3): the picture
// in a BMP object.
const char kSource[] =
    "screens\n"
    "  home 1\n"
    "page 1 background 0xC638\n"
    "  object TEXT 0 0 99 29\n"
    "    flags 0x0001\n"
    "    fill 0x001F\n"
    "page 2 background 0xC638\n"
    "  object BMP 200 100 263 163\n"
    "    flags 0x0001\n"
    "    select %R300\n"
    "    select-length 16\n"
    "    bpp 16\n"
    "    image huge\n"
    "bitmap 0\n"
    "  picture huge huge.jpg\n";

class ScreenObjects : public ::testing::Test {
 public:
  // Builds `source` (with the files it names already in the root) and downloads it.
  void Download(const std::string& source) {
    std::ofstream(root_.dir() + "/screens.scr") << source;
    const std::string items = root_.dir() + "/items";
    const ToolResult built = RunTool({SCRGEN_BINARY, "build", root_.dir() + "/screens.scr", items}, root_.dir());
    ASSERT_EQ(built.code, 0) << built.err;
    ASSERT_TRUE(ctl_.Start());
    const ToolResult r = RunTool({PROGLINK_BINARY, "--port", ctl_.Port(), "--timeout", "30000", "--quiet", "download", items}, root_.dir());
    ASSERT_EQ(r.code, 0) << r.err;
  }
  void TearDown() override {
    const std::string err = ReadFile(ctl_.StderrPath());
    EXPECT_EQ(err.find("ERROR: "), std::string::npos) << err;
    EXPECT_EQ(err.find("runtime error"), std::string::npos) << err;
  }

 protected:
 protected:
  int Get(const std::string& reg) {
    const ToolResult r = RunTool({PROGLINK_BINARY, "--port", ctl_.Port(), "--timeout", "30000", "--quiet", "get", reg}, root_.dir());
    return r.code == 0 ? std::atoi(r.out.c_str()) : -100000;
  }
  bool Set(const std::string& reg, int value) {
    return RunTool({PROGLINK_BINARY, "--port", ctl_.Port(), "--timeout", "30000", "--quiet", "set", reg, std::to_string(value)},
                   root_.dir())
               .code == 0;
  }
  uint16_t Px(int x, int y) {
    Rgb565Image img;
    if (!OnCtl_Shot(root_, &img)) return 0xFFFF;
    return img.px[static_cast<size_t>(y) * img.width + x];
  }
  TempRoot root_;
  ControllerProc ctl_{root_};
};

}  // namespace

TEST_F(ScreenObjects, HugeDeclaredJpegIsRefusedAndThePageOpens) {
  // The fuzz seed: a progressive JPEG of a few hundred bytes declaring 25854 x 63305.
  const std::string seed = ReadFile(SOURCE_DIR "/tests/graphics/fuzz/jpeg/huge-progressive");
  ASSERT_GT(seed.size(), 2u);
  std::ofstream(root_.dir() + "/huge.jpg", std::ios::binary) << seed.substr(2);  // without the size prefix
  ASSERT_NO_FATAL_FAILURE(Download(kSource));
  ASSERT_TRUE(WaitUntil([&] { return Get("%SR1") == 2 && Px(10, 10) == 0x001F; })) << "page 1 shows";
  ASSERT_TRUE(Set("%SR1", 3));
  // Page 2 replaces page 1, its picture left out; the controller answers meanwhile.
  EXPECT_TRUE(WaitUntil([&] { return Px(10, 10) == 0xC638; })) << "page 2 opened";
  EXPECT_EQ(Px(230, 130), 0xC638) << "the picture is not drawn";
  EXPECT_EQ(Get("%SR1"), 3);
  ASSERT_TRUE(Set("%R300", 0));
  EXPECT_EQ(Get("%R300"), 0);
  EXPECT_TRUE(ReadFile(root_.dir() + "/sim/watchdog.log").empty()) << "no watchdog reset";
}

// A login panel whose control register (%R10) holds its visibility bit and, in
// bits 4-7, the choice of its text colour: it hides, shows and recolours.
TEST_F(ScreenObjects, LoginPanelFollowsItsControlRegister) {
  ASSERT_NO_FATAL_FAILURE(Download(
      "screens\n"
      "  home 1\n"
      "page 1 background 0xC638\n"
      "  object LOGIN 40 110 299 339\n"
      "    flags 0x0105\n"
      "    mask 0x00F1\n"
      "    control 32912\n"  // %R10
      "    length 80\n"
      "    fill 0x001F\n"
      "    border 0x0000\n"
      "    colour 0xFFDF\n"
      "    font 2\n"
      "    u16 68 0xF800\n"));
  ASSERT_TRUE(Set("%R10", 1));
  ASSERT_TRUE(WaitUntil([&] { return Get("%SR1") == 2 && Px(45, 330) == 0x001F; })) << "the panel shows";
  ASSERT_TRUE(Set("%R10", 0));
  EXPECT_TRUE(WaitUntil([&] { return Px(45, 330) == 0xC638; })) << "hidden, the page's background there";
  ASSERT_TRUE(Set("%R10", 0x21));
  EXPECT_TRUE(WaitUntil([&] { return Px(45, 330) == 0x001F; })) << "shown again";
  // Bit 5: the text colour at 68, red: the user line "USER : None" turns red.
  EXPECT_TRUE(WaitUntil([&] {
    Rgb565Image img;
    if (!OnCtl_Shot(root_, &img)) return false;
    int red = 0;
    for (int y = 283; y <= 338; ++y)
      for (int x = 41; x < 299; ++x) red += img.px[static_cast<size_t>(y) * img.width + x] == 0xF800;
    return red > 20;
  })) << "the user line in the colour at 68";
}
