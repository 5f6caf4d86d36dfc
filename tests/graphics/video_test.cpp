// Video playback with the simulated board's player: the command line,
// the FIFO commands, the frame rate, refused names and a download stopping it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/command.h"
#include "core/plc_regs.h"
#include "graphics/avplayer.h"
#include "platform/rootpath.h"
#include "support/read_text.h"

namespace {


// Drives video playback through the shared control record and watches a simulated player that runs
// in its own thread. A test sets command bits or fields and calls VideoPass or VideoStart. It then
// checks the report and state bits, the recorded command line, the player's log and the painted
// pixels. Since the player works in parallel, its effects are polled for with a time limit and not
// read once. SetUp builds a fresh directory tree with a clip, a frame buffer file and a command
// FIFO, and TearDown stops playback before deleting it.
class VideoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array is needed because mkdtemp fills in the template in place.
    char t[] = "/tmp/videotest-XXXXXX";
    root_ = ::mkdtemp(t);
    ::setenv("CONTROLLER_ROOT", root_.c_str(), 1);
    // The reset comes after the variable is set, so that paths used from here on lead to this
    // test's directory.
    Root_Reset();
    std::filesystem::create_directories(root_ + "/dev/shm");
    std::filesystem::create_directories(root_ + "/mnt/USB1/clips");
    std::filesystem::create_directories(root_ + "/sim");
    std::ofstream(root_ + "/mnt/USB1/clips/a.avi") << "RIFF";
    std::ofstream(root_ + "/dev/fb0").put(0);
    // The file must exist before it can be resized, which is why a byte is written first. Resizing
    // fills it with zeros up to one full 16-bit frame.
    std::filesystem::resize_file(root_ + "/dev/fb0", 800 * 480 * 2);
    Cmd_Downloading = 0;
    ::mkfifo((root_ + "/dev/shm/mplayercnt").c_str(), 0777);
    // The control record outlives a single test, so the fields the tests depend on are set again
    // here.
    VidpsControl* v = VidpsConfig();
    v->source = 0;
    v->frameRate = 0;
    v->camera = 1;
    v->command = 0;
    v->fileName = "b:\\clips\\a.avi";
    v->state = 1;
    v->report = 0;
    v->x = 100;
    v->y = 50;
    v->width = 320;
    v->height = 240;
  }
  void TearDown() override {
    Cmd_Downloading = 1;
    // A pass during a download ends playback. It must come before the directory is removed, as a
    // running player still uses the files in it.
    VideoPass();  // stops anything still running
    Cmd_Downloading = 0;
    std::filesystem::remove_all(root_);
  }
  // Waits (bounded, generous for a loaded machine) until `done` holds.
  template <class F>
  static bool Eventually(F done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
      if (done()) return true;
      std::this_thread::yield();
    }
    // One last check after the deadline covers a thread that was not scheduled while the condition
    // became true.
    return done();
  }
  bool LogHas(const std::string& text) {
    return Eventually([&] { return ReadText(root_ + "/sim/mplayer.log").find(text) != std::string::npos; });
  }
  // One RGB565 pixel of the scan-out frame.
  int FramePixel(int x, int y) {
    std::ifstream fb(root_ + "/dev/fb0", std::ios::binary);
    // Two bytes per pixel and 800 pixels per row give the byte offset.
    fb.seekg((y * 800 + x) * 2);
    u8 px[2] = {};
    fb.read(reinterpret_cast<char*>(px), 2);
    return px[0] | px[1] << 8;
  }
  std::string root_;
};

TEST_F(VideoTest, PlaysPausesAndADownloadStopsIt) {
  VidpsControl* v = VidpsConfig();
  v->command = 1;
  VideoPass();
  EXPECT_EQ(v->report & 1, 1);
  EXPECT_EQ(v->state & 2, 2u);
  // The position gives 100:50 and the size gives 320:240. Frame rate 0 becomes 30, and drive b:
  // leads to /mnt/USB1 with the backslashes turned round.
  const std::vector<std::string> want = {"/mnt/cfg/mplayer", "-slave", "-input", "file=/dev/shm/mplayercnt",
                                         "-really-quiet", "-geometry", "100:50", "-fps", "30", "-vf", "crop=320:240",
                                         "-nosound", "-ni", "/mnt/USB1/clips/a.avi"};
  EXPECT_EQ(VideoLastCommand(), want);
  EXPECT_NE(ReadText(root_ + "/sim/commands.log").find("/mnt/cfg/mplayer"), std::string::npos);
  EXPECT_TRUE(LogHas("argv /mnt/cfg/mplayer -slave"));
  // The player (its own thread) paints its window into the scan-out frame.
  EXPECT_TRUE(Eventually([&] { return FramePixel(110, 60) == 0x07E0; })) << std::hex << FramePixel(110, 60);

  // Flips only the pause bit and leaves the play bit set, so the player keeps running.
  v->command ^= 2;
  VideoPass();
  EXPECT_EQ(v->report & 2, 2);
  EXPECT_TRUE(LogHas("command pause"));

  Cmd_Downloading = 1;
  VideoPass();
  EXPECT_TRUE(LogHas("command quit"));
  EXPECT_TRUE(LogHas("ended by quit"));
  // The playing bit clears and bit 3 is set, which distinguishes this ending from never having
  // started.
  EXPECT_EQ(v->state & 2, 0u);
  EXPECT_EQ(v->state & 8, 8u);
  EXPECT_EQ(VideoPlaying, 0);
}

TEST_F(VideoTest, RefusedStartsTable) {
  struct {
    const char* what;
    u16 source, camera;
    const char* name;
    u16 report;
  } const cases[] = {
      {"no three-letter extension", 0, 1, "b:\\clips\\aavi", 0x20},
      {"missing file", 0, 1, "b:\\clips\\b.avi", 0x20},
      {"no name", 0, 1, "", 0x20},
      {"camera 5", 2, 5, "", 0x10},
  };
  for (const auto& c : cases) {
    VidpsControl* v = VidpsConfig();
    v->source = c.source;
    v->camera = c.camera;
    v->fileName = c.name;
    // Cleared for each case, so a bit left by the previous refusal cannot satisfy the check.
    v->report = 0;
    v->state = 1;
    VideoStart();
    EXPECT_EQ(v->report & c.report, c.report) << c.what;
    EXPECT_EQ(v->state & 2, 0u) << c.what;
    // An empty command line shows that the refusal came before any player was launched.
    EXPECT_TRUE(VideoLastCommand().empty()) << c.what;
  }
}

TEST_F(VideoTest, FrameRateAndScaling) {
  struct {
    u16 rate;
    u32 command;
    const char* fps;
    const char* vf;
  } const cases[] = {{0, 0, "30", "crop=320:240"}, {31, 0, "30", "crop=320:240"}, {12, 0x40, "12", "scale=320:240"}};
  for (const auto& c : cases) {
    VidpsControl* v = VidpsConfig();
    v->frameRate = c.rate;
    v->command = c.command;
    v->state = 1;
    VideoStart();
    const auto& a = VideoLastCommand();
    // Stops the test before the indexes below could run past the end. Entries 8 and 10 are the
    // values that follow -fps and -vf.
    ASSERT_GE(a.size(), 11u);
    EXPECT_EQ(a[8], c.fps);
    EXPECT_EQ(a[10], c.vf);
    // Let the simulated player listen, then end it.
    const std::string fifo = root_ + "/dev/shm/mplayercnt";
    int fd = -1;
    // Opening a FIFO for writing without blocking fails until a reader has it open, so success
    // means that the player is listening.
    ASSERT_TRUE(Eventually([&] { return (fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; }));
    ::close(fd);
    // Playback is marked as running by hand, since the start was called directly, so that the stop
    // has something to end.
    VideoPlaying = 1;
    VideoSendStop();
    EXPECT_EQ(VideoPlaying, 0);
  }
}

}  // namespace
