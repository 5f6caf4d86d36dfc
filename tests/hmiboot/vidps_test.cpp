// The video window with the simulated board's player: the control
// register starts, pauses and stops it, the window and hole follow, the player's
// end writes the register back to 0, and a busy player holds register changes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/command.h"
#include "core/plc_regs.h"
#include "graphics/avplayer.h"
#include "graphics/mxs_pxp.h"
#include "hmi/classes.h"
#include "platform/syslink.h"
#include "support/wait_until.h"
#include "tests/hmiclasses/cls_fixture.h"

namespace {

constexpr u32 kControl = 10, kStatus = 11, kName = 20, kCamera = 30;

class Vidps : public ClsTest {
 protected:
  void SetUp() override {
    ClsTest::SetUp();
    std::filesystem::create_directories(root_ + "/dev/shm");
    std::filesystem::create_directories(root_ + "/mnt/USB1/clips");
    std::ofstream(root_ + "/mnt/USB1/clips/a.avi") << "RIFF";
    ::mkfifo((root_ + "/dev/shm/mplayercnt").c_str(), 0777);
    Cmd_Downloading = 0;
    VidpsControl* v = VidpsConfig();
    v->command = 0;
    v->busy = 0;
    PXP_HoleRect(nullptr, 0);
    name_ = Strings({"b:/clips/a.avi"})[0];
    rec_.Flags(OF_VISIBLE | OF_BORDER).Rect(100, 50, 419, 289).Put16(44, 1).Put32(48, RegR(kStatus));
    rec_.Put16(52, 0x55).Put16(60, 12).Put32(64, RegR(kControl)).Put32(68, name_);
  }
  void TearDown() override {
    Cmd_Downloading = 1;
    VideoPass();  // ends a player still running
    Cmd_Downloading = 0;
    VidpsConfig()->state = 0;
    PXP_HoleRect(nullptr, 0);
    ClsTest::TearDown();
  }
  void Create() {
    inst = Inst();
    VIDPS_Create(rec_.data(), inst);
    VIDPS_Paint(rec_.data(), inst, 3);
  }
  u16 Update() {
    const u16 r = VIDPS_Signal(rec_.data(), inst, OM_UPDATE, 0);
    if (r & OS_REPAINT) VIDPS_Paint(rec_.data(), inst, 2);
    return r;
  }
  std::string PlayerLog() const {
    std::ifstream in(root_ + "/sim/mplayer.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  Rec rec_{CLS_VIDPS, 72};
  ObjInstance* inst = nullptr;
  u32 name_ = 0;
};

TEST_F(Vidps, CreateFillsTheControlRecord) {
  PutR(kControl, 0x41);
  Create();
  const VidpsControl* v = VidpsConfig();
  EXPECT_EQ(v->x, 101);
  EXPECT_EQ(v->y, 51);
  EXPECT_EQ(v->width, 318);
  EXPECT_EQ(v->height, 238);
  EXPECT_EQ(v->source, 1);
  EXPECT_EQ(v->frameRate, 12);
  EXPECT_EQ(v->spare, 0x55);
  ASSERT_NE(v->fileName, nullptr);
  EXPECT_STREQ(v->fileName, "b:\\clips\\a.avi");
  EXPECT_EQ(v->state, 1u);
  EXPECT_EQ(v->command, 0u);
  EXPECT_EQ(GetR(kControl), 0) << "the command bits start cleared";
  // Black window in a black frame, no hole.
  EXPECT_EQ(Count({100, 50, 419, 289}, 0), 320 * 240);
  EXPECT_EQ(PXP_HoleGet(nullptr), 0);
}

// 1 starts the player and opens the hole over the window, which is painted in the
// pipeline's transparent colour; bit 1 pauses and resumes; 0 stops it.
TEST_F(Vidps, ControlRegisterPlaysPausesAndStops) {
  Create();
  PutR(kControl, 1);
  EXPECT_EQ(Update(), OS_REPAINT);
  GDI_Rect hole{};
  EXPECT_EQ(PXP_HoleGet(&hole), 1);
  EXPECT_EQ(hole.left, 101);
  EXPECT_EQ(hole.top, 51);
  EXPECT_EQ(hole.right, 419);
  EXPECT_EQ(hole.bottom, 289);
  EXPECT_EQ(Count({101, 51, 418, 288}, 0x0001), 318 * 238);
  EXPECT_EQ(Px(100, 50), 0) << "the frame stays black";

  VideoPass();
  const std::vector<std::string> argv = {"/mnt/cfg/mplayer", "-slave", "-input", "file=/dev/shm/mplayercnt",
                                         "-really-quiet", "-geometry", "101:51", "-fps", "12", "-vf",
                                         "crop=318:238", "-nosound", "-ni", "/mnt/USB1/clips/a.avi"};
  EXPECT_EQ(VideoLastCommand(), argv);
  Update();
  EXPECT_EQ(GetR(kStatus), 1) << "playing";

  PutR(kControl, 3);
  EXPECT_EQ(Update(), OS_REPAINT);
  VideoPass();
  Update();
  EXPECT_EQ(GetR(kStatus), 3) << "playing, paused";
  EXPECT_TRUE(WaitUntil([&] { return PlayerLog().find("command pause") != std::string::npos; }));

  PutR(kControl, 0);
  Update();
  EXPECT_EQ(Count({101, 51, 418, 288}, 0), 318 * 238);
  VideoPass();
  EXPECT_TRUE(WaitUntil([&] { return PlayerLog().find("ended by quit") != std::string::npos; }));
  EXPECT_EQ(Update(), OS_REPAINT) << "the player's end";
  EXPECT_EQ(PXP_HoleGet(nullptr), 0);
  EXPECT_EQ(GetR(kStatus) & 1, 0);
}

// A video that ends by itself writes 0 to the control register and closes the window.
TEST_F(Vidps, TheVideosEndWritesZero) {
  std::ofstream(root_ + "/sim/board.conf", std::ios::app) << "mplayer_seconds=1\n";
  Create();
  PutR(kControl, 1);
  Update();
  VideoPass();
  ASSERT_EQ(VidpsConfig()->report & 1, 1);
  EXPECT_TRUE(WaitUntil([&] {
    VideoPass();
    return (VidpsConfig()->state & 8) != 0;
  }));
  EXPECT_EQ(Update(), OS_REPAINT);
  EXPECT_EQ(GetR(kControl), 0);
  EXPECT_EQ(GetR(kStatus), 0);
  EXPECT_EQ(PXP_HoleGet(nullptr), 0);
  EXPECT_EQ(Count({101, 51, 418, 288}, 0), 318 * 238);
}

// While the playback thread carries a command out, register changes wait.
TEST_F(Vidps, BusyPlayerHoldsRegisterChanges) {
  Create();
  VidpsConfig()->busy = 1;
  PutR(kControl, 1);
  PutR(kStatus, 77);
  EXPECT_EQ(Update(), 0);
  EXPECT_EQ(VidpsConfig()->command, 0u);
  EXPECT_EQ(GetR(kStatus), 77);
  VidpsConfig()->busy = 0;
  EXPECT_EQ(Update(), OS_REPAINT);
  EXPECT_EQ(VidpsConfig()->command, 1u);
}

// Destroy clears the command, asks a running player to stop, closes the hole and
// withdraws the permission to play.
TEST_F(Vidps, DestroyStopsTheVideo) {
  Create();
  PutR(kControl, 1);
  Update();
  VideoPass();
  ASSERT_EQ(VidpsConfig()->state & 2, 2u);
  VIDPS_Destroy(rec_.data(), inst);
  EXPECT_EQ(GetR(kControl), 0);
  EXPECT_EQ(StopTheVideo, 1);
  EXPECT_EQ(PXP_HoleGet(nullptr), 0);
  EXPECT_EQ(VidpsConfig()->state & 1, 0u);
  VideoPass();
  EXPECT_TRUE(WaitUntil([&] { return PlayerLog().find("ended by quit") != std::string::npos; }));
}

// Names and camera inputs from registers: a name is taken up to its end, and one
// that runs to the end of the register file is cut there; the camera input follows
// its register.
TEST_F(Vidps, NameAndCameraFromRegisters) {
  const char name[] = "a:\\x.avi";
  std::memcpy(&plc_reg[(RegR(kName) - 1024) / 8], name, sizeof name);
  rec_.Put16(40, 2).Put32(68, RegR(kName));
  Create();
  ASSERT_NE(VidpsConfig()->fileName, nullptr);
  EXPECT_STREQ(VidpsConfig()->fileName, "a:\\x.avi");
  // The last 10 bytes the system-register window reaches, and more letters behind them.
  const u32 last = WIN_SR_END - 64;
  u8* at = PlcReg_Ptr(last, 80);
  ASSERT_NE(at, nullptr);
  ASSERT_EQ(PlcReg_Ptr(last, 88), nullptr);
  std::memset(at, 'z', 16);
  rec_.Put32(68, last);
  Create();
  EXPECT_STREQ(VidpsConfig()->fileName, "zzzzzzzzzz");

  Rec cam(CLS_VIDPS, 72);
  cam.Flags(OF_VISIBLE).Rect(0, 0, 99, 99).Put16(40, 1).Put16(44, 2).Put16(56, RegR(kCamera));
  PutR(kCamera, 3);
  inst = Inst();
  VIDPS_Create(cam.data(), inst);
  EXPECT_EQ(VidpsConfig()->camera, 3);
  EXPECT_EQ(VidpsConfig()->state & 4, 4u);
  EXPECT_EQ(VidpsConfig()->fileName, nullptr);
  PutR(kCamera, 4);
  VIDPS_Signal(cam.data(), inst, OM_UPDATE, 0);
  EXPECT_EQ(VidpsConfig()->camera, 4);
}

}  // namespace
