// The boot installer and the video window on the real controller: the board tool's
// card and touches, the screenshots, the command log and the card's progress log.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/plc_regs.h"
#include "core/progstore/controller_proc.h"
#include "sim/sim.h"
#include "support/temp_root.h"
#include "support/wait_until.h"
#include "tools/screenshot/frame.h"
#include "tools/screenshot/pngio.h"
#include "tools/tool_run.h"

namespace {

using Lines = std::vector<std::string>;

// A file that does not exist yet reads as an empty string, so a wait can look for text in a log
// before anything has created it. Binary mode keeps the card files' CR LF as they are.
std::string ReadFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Splits at LF alone: a CR stays on its line, and an LF at the very end adds no empty line.
Lines SplitLines(const std::string& text) {
  std::istringstream in(text);
  Lines out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The parent folders come first because an output stream creates none. The stream is a temporary,
// so the file is closed before the next statement runs.
void PutFile(const std::string& p, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(p).parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// Each test gets a temporary root and a controller process of its own. Input goes in through the
// board tool or a link, and results are read back from the display file, the logs and registers.
class OnController : public ::testing::Test {
 protected:
  // The controller is stopped before its error output is read, so what it prints while shutting
  // down counts as well. An address or undefined-behaviour report fails the test even when each
  // check in it passed.
  void TearDown() override {
    ctl.Stop(SIGTERM);
    const std::string err = ctl.Stderr();
    EXPECT_EQ(err.find("ERROR: AddressSanitizer"), std::string::npos) << err;
    EXPECT_EQ(err.find("runtime error"), std::string::npos) << err;
  }
  // The display file as board-screenshot reads it (waits look at it many times).
  bool Shot(Rgb565Image* img) {
    // The reason for a failed read is dropped: inside a wait, a failure just means another look.
    std::string error;
    return Frame_Read(root.dir(), img, &error);
  }
  // Pixels lie row by row, and no bounds are checked: call this after a Shot that returned true,
  // with x and y inside the picture.
  u16 Pixel(const Rgb565Image& img, int x, int y) const { return img.px[static_cast<size_t>(y) * img.width + x]; }
  // A failing tool is recorded with its error text, but the test goes on.
  void Board(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {BOARD_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    const ToolResult r = RunTool(argv, root.dir());
    EXPECT_EQ(r.code, 0) << r.err;
  }
  // A touch and its release in one write: sent apart, a loaded machine can hold the
  // press past a key's repeat delay.
  void Tap(int x, int y) { Board({"tap", std::to_string(x), std::to_string(y)}); }
  // The display as reviewed (GOLDEN_UPDATE=1 writes it anew: look at it before committing).
  bool LooksLike(const char* name) {
    const std::string golden = std::string(GOLDEN_DIR) + "/" + name + ".png";
    Rgb565Image want, got;
    std::string error;
    if (const char* upd = std::getenv("GOLDEN_UPDATE"); upd && *upd == '1') {
      // Nothing is compared here: the first screenshot that succeeds becomes the picture, whatever
      // the display shows at that moment.
      return WaitUntil([&] { return RunTool({SCREENSHOT_BINARY, root.dir(), golden}, root.dir()).code == 0; });
    }
    // A missing or unreadable picture fails at once, as waiting could not mend it.
    if (!Png_Read565(golden, &want, &error)) return false;
    // The match is exact, with no tolerance. With equal widths, equal pixel data means equal
    // heights too.
    return WaitUntil([&] { return Shot(&got) && got.width == want.width && got.px == want.px; });
  }
  // %R registers count from 1 and take 16 bits each, so %R300 starts at bit 32768 + 16 * 299 =
  // 37552. The low byte comes first. A failed or short read gives -1, which no 16-bit value can
  // equal, so waits simply try again.
  int Reg(proglink::Link& link, u32 n) {
    proglink::Bytes v;
    return link.ReadRegister(32768 + 16 * (n - 1), 16, &v) == proglink::Status::Ok && v.size() == 2 ? v[0] | v[1] << 8
                                                                                                      : -1;
  }
  // Same address and byte order as Reg: 300 goes out as 0x2C, 0x01.
  bool SetReg(proglink::Link& link, u32 n, u16 value) {
    return link.WriteRegister(32768 + 16 * (n - 1), 16, {static_cast<u8>(value), static_cast<u8>(value >> 8)}) ==
           proglink::Status::Ok;
  }
  // The root must stay declared before the controller, which is built from it and, as members are
  // destroyed in reverse order, goes away first.
  TempRoot root;
  ControllerProc ctl{root};
};

// Host paths an install would change if anything left the root.
const char* const kHostPaths[] = {"/mnt/USB", "/mnt/firm", "/mnt/cfg", "/mnt/rwfs", "/dev/shm/update",
                                  "/usr/bin/ubiformat", "/tmp/boot-installer-e2e"};

// Boot mode: the installer's screen; a complete card installs with the reviewed
// commands and progress lines and ends in "Operation Completed"; nothing outside
// the root changes.
TEST_F(OnController, BootModeInstallsFromACompleteCard) {
  // Taken before the controller starts. A path that is absent gets a default time, which the check
  // at the end never compares.
  std::vector<std::pair<bool, std::filesystem::file_time_type>> before;
  for (const char* p : kHostPaths) {
    std::error_code ec;
    const bool there = std::filesystem::exists(p, ec);
    before.emplace_back(there, there ? std::filesystem::last_write_time(p, ec) : std::filesystem::file_time_type{});
  }
  // The path ends in a slash, so file names are appended directly. The four image files just hold
  // their own names.
  const std::string card = root.path("/sim/cards/sd/");
  for (const char* f : {"merlkern.sb", "merlinit.ufs", "merlfirm.ufs", "merlcfg.ufs"}) PutFile(card + f, f);
  PutFile(card + "corvoe", "new firmware");
  // The first line is the next free address, the second the last of the range. The install takes
  // 20:00, so the file must read 20:01 afterwards.
  PutFile(card + "MACIDS.TXT", "00:0C:B1:00:20:00\r\n00:0C:B1:00:2F:FF\r\n");
  const std::vector<u8> fpga = SimFpga_MakeImage(23, 1);
  PutFile(card + "brisaef.hex", std::string(fpga.begin(), fpga.end()));
  PutFile(card + "splash.bmp", "BM");
  // Two lines that can run as plain commands and one that needs a shell. The third would write to
  // a path listed in kHostPaths, so running it on the host would show in the final check.
  PutFile(root.path("/tmp/pkg/path.info"), "mkdir /mnt/cfg/pkg\r\ncp /dev/shm/update/app.txt /mnt/cfg/pkg/\r\n"
                                           "echo x > /tmp/boot-installer-e2e\r\n");
  PutFile(root.path("/tmp/pkg/app.txt"), "app");
  ASSERT_EQ(RunTool({"/usr/bin/python3", "-c",
                     "import sys, zipfile\n"
                     "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
                     "    z.write(sys.argv[2] + '/path.info', 'path.info'); z.write(sys.argv[2] + '/app.txt', 'app.txt')\n",
                     card + "update.init", root.path("/tmp/pkg")},
                    root.dir())
                .code,
            0);

  ASSERT_TRUE(ctl.Start("boot"));
  // Checked before the card goes in, since this screen is gone once a card is found.
  EXPECT_TRUE(LooksLike("boot_waiting_for_card")) << "the first screen waits for a card";
  Board({"card", "insert", "sd"});
  Rgb565Image img;
  // One pixel tells the screens apart: 0xFFDF when the card is found, 63 when the question is up.
  // Each tap waits for its screen, or it would land on the one before.
  EXPECT_TRUE(WaitUntil([&] { return Shot(&img) && Pixel(img, 190, 117) == 0xFFDF; })) << "the card is found";
  Tap(400, 240);
  EXPECT_TRUE(WaitUntil([&] { return Shot(&img) && Pixel(img, 190, 117) == 63; })) << "the question";
  // The log's length before the tap that starts the install; cutting there leaves out what was
  // logged earlier. Taken after the tap, it could lose the first commands.
  const size_t mark = ReadFile(root.path("/sim/commands.log")).size();
  Tap(335, 260);
  // This is the last progress line, so both logs are compared only when the install has finished.
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(card + "log.txt").find("Done Install Process") != std::string::npos; }));
  EXPECT_TRUE(LooksLike("boot_completed")) << "Operation Completed, blue";

  // Up to the installer's last command (the card manager takes the card back after it).
  Lines all = SplitLines(ReadFile(root.path("/sim/commands.log")).substr(mark));
  // The umount itself is kept and all behind it goes. If it is missing nothing is cut, and the
  // comparison below shows the whole list.
  const auto last = std::find(all.begin(), all.end(), "umount /mnt/USB\tsim");
  if (last != all.end()) all.erase(last + 1, all.end());
  // The card manager mounts the inserted card at /mnt/USB0 on its own time, which on a
  // loaded machine may fall after the mark; its commands are not the installer's.
  std::erase_if(all, [](const std::string& l) { return l.find("/mnt/USB0") != std::string::npos; });
  // Each entry is the command, a tab and the log's word for how it was handled, so a flash command
  // that changes from "logged" to "run" fails too. Order and repeats count. The echo line of
  // path.info must not appear.
  const Lines want = {
      "mount -t vfat /dev/mmcblk0p1 /mnt/USB\tsim",
      "cat /proc/meminfo\trun",
      "flash_eraseall /dev/mtd0\tlogged",
      "cat /proc/meminfo\trun",
      "kobs-ng init /mnt/USB/merlkern.sb\tlogged",
      "cat /proc/meminfo\trun",
      "rm /mnt/cfg/config.pgm /mnt/cfg/ladder.pgm\trun",
      "rm /mnt/cfg/bbram.dta\trun",
      "cat /proc/meminfo\trun",
      "cp /mnt/USB/corvoe /mnt/firm/firmware\trun",
      "cat /proc/meminfo\trun",
      "mount -t ubifs ubi0:rootfs1 /mnt/rwfs\tsim",
      "cp /mnt/USB/splash.bmp /mnt/rwfs/usr/\trun",
      "cat /proc/meminfo\trun",
      "mkdir /dev/shm/update\trun",
      "unzip -o /mnt/USB/update.init -d /dev/shm/update\tsim",
      "mkdir /mnt/cfg/pkg\trun",
      "cp /dev/shm/update/app.txt /mnt/cfg/pkg/\trun",
      "umount /mnt/USB\tsim",
  };
  EXPECT_EQ(all, want);

  Lines progress;
  bool inCommand = false;
  // The start marker sets the flag before the line is considered and the end marker clears it
  // afterwards, so both markers are left out along with what lies between them.
  for (const std::string& l : SplitLines(ReadFile(card + "log.txt"))) {
    if (l == "--------------------Starting Req Cmd") inCommand = true;
    if (!inCommand && !l.empty()) progress.push_back(l);
    if (l == "----------------------Ended Req Cmd") inCommand = false;
  }
  // The refused line is reported and the steps after it still follow: one bad line does not end
  // the install.
  const Lines steps = {
      "File Successfully opened", "--Media Present.. checking for required files on uSD", "--INSTALL Mode",
      "--Done checking all files on uSD", "--Now checking whether required tools are present",
      "--Now checking for TINYIMGE.BIN", "--Now checking FPGA", "--All checks for INSTALL mode is done",
      "-- Inside Execute", "-- Beeper turned Off", "-- Inside INSTALL", "-- MAC-ID and Param table read",
      "-- Formating MTD0 for Kernel install", "-- Installing Kernel with kobs-ng", "-- Checking whether booted from NAND",
      "-- No file matches /mnt/firm/*", "-- Copied Key Image", "-- MAC ID Saving is Done", "-- OEMInfo Done",
      "-- Saving touch calibration", "-- No file matches /mnt/rwfs/usr/splash.*", "-- Copying other set of files done",
      "-- Unzip of update.init done", "-- Refused: echo x > /tmp/boot-installer-e2e (needs a shell: '>')",
      "-- update.init installation done", "-- Programming FPGA",
      "-- Done.. Clearing status bits.. Syncing and Waiting for 1sec", "-- Completed Install !!!!!",
      "Done Install Process"};
  EXPECT_EQ(progress, steps);
  // These read the results under the root, showing that the copy commands really ran there.
  EXPECT_EQ(ReadFile(root.path("/mnt/firm/firmware")), "new firmware");
  EXPECT_EQ(ReadFile(root.path("/mnt/cfg/pkg/app.txt")), "app");
  EXPECT_EQ(ReadFile(card + "MACIDS.TXT"), "00:0C:B1:00:20:01\r\n00:0C:B1:00:2F:FF\r\n");

  for (size_t i = 0; i < std::size(kHostPaths); ++i) {
    std::error_code ec;
    const bool there = std::filesystem::exists(kHostPaths[i], ec);
    EXPECT_EQ(there, before[i].first) << kHostPaths[i];
    // Times are compared only for a path present both before and after; one that appeared or
    // vanished has already failed above.
    if (there && before[i].first) {
      EXPECT_TRUE(std::filesystem::last_write_time(kHostPaths[i], ec) == before[i].second) << kHostPaths[i];
    }
  }
}

// %SR3 = 22 opens the installer on a controller in normal mode too.
TEST_F(OnController, SystemRegister3Of22OpensTheInstaller) {
  ASSERT_TRUE(ctl.Start());
  proglink::Link link;
  ASSERT_TRUE(ctl.Connect(link));
  // %SR registers start at bit 3056 + 16 * n, so %SR3 is at 3104. The value 22 is sent low byte
  // first.
  ASSERT_EQ(link.WriteRegister(3056 + 16 * 3, 16, {22, 0}), proglink::Status::Ok);
  EXPECT_TRUE(LooksLike("boot_waiting_for_card"));
}

// The video window on a board with the pixel pipeline: control 1 starts the
// simulated player, whose picture shows through the window's 0x0001; bit 1 pauses;
// the video's end writes 0 back.
TEST_F(OnController, VideoWindowShowsThePlayer) {
  // The four seconds let the video end by itself, which the last two waits rely on.
  PutFile(root.path("/sim/board.conf"), "kernel_build=32\nmplayer_seconds=4\n");
  PutFile(root.path("/sim/cards/sd/CLIP.AVI"), "RIFF");
  // The window spans 200..519 by 100..339, which is 320 x 240. Its one-pixel frame leaves 318 x
  // 238 from 201, 101, the numbers expected in the player's arguments.
  PutFile(root.path("/screens.scr"),
          "strings\nset\n  text clip \"A:\\\\CLIP.AVI\"\n\nscreens\n  home 1\n\npage 1 background 0xC638\n"
          "  object VIDPS 200 100 519 339\n    flags 0x5\n    source 1\n    file clip\n"
          "    command %R300\n    status %R301\n    rate 25\n");
  ASSERT_EQ(RunTool({SCRGEN_BINARY, "build", root.path("/screens.scr"), root.path("/screens")}, root.dir()).code, 0);
  ASSERT_TRUE(ctl.Start());
  Board({"card", "insert", "sd"});
  const ToolResult d = RunTool({PROGLINK_BINARY, "--port", ctl.Port(), "--timeout", "30000", "--quiet", "download", root.path("/screens")},
                               root.dir());
  ASSERT_EQ(d.code, 0) << d.err;
  proglink::Link link;
  ASSERT_TRUE(ctl.Connect(link));
  auto sr = [&](u32 n) {
    proglink::Bytes v;
    return link.ReadRegister(3056 + 16 * n, 16, &v) == proglink::Status::Ok && v.size() == 2 ? v[0] | v[1] << 8 : -1;
  };
  // Both are needed before the start command: the page holds the window, and the clip is on the
  // card.
  ASSERT_TRUE(WaitUntil([&] { return sr(1) == 2 && sr(175) == 0; })) << "page 1 and a ready card";
  Rgb565Image img;
  // Looks at every 7th pixel inside the frame, 46 columns by 34 rows. The black frame corner and
  // the page colour beside the window must hold as well, so a display filled with one colour
  // cannot pass.
  auto window = [&](u16 colour) {
    if (!Shot(&img)) return false;
    for (int y = 101; y <= 338; y += 7)
      for (int x = 201; x <= 518; x += 7)
        if (Pixel(img, x, y) != colour) return false;
    return Pixel(img, 200, 100) == 0 && Pixel(img, 150, 100) == 0xC638;
  };
  EXPECT_TRUE(WaitUntil([&] { return window(0x0000); })) << "a black window before the video";

  ASSERT_TRUE(SetReg(link, 300, 1));
  EXPECT_TRUE(WaitUntil([&] { return ReadFile(root.path("/sim/mplayer.log")).find("argv /mnt/cfg/mplayer") != std::string::npos; }));
  // The position and crop come from the window inside its frame, the rate from the page, and A:
  // has become /mnt/USB0 with a forward slash.
  EXPECT_NE(ReadFile(root.path("/sim/mplayer.log"))
                .find("-geometry 201:101 -fps 25 -vf crop=318:238 -nosound -ni /mnt/USB0/CLIP.AVI"),
            std::string::npos)
      << ReadFile(root.path("/sim/mplayer.log"));
  // 0x07E0 is neither the black of the idle window nor the 0x0001 painted into it, so it has to
  // come from the player.
  EXPECT_TRUE(WaitUntil([&] { return window(0x07E0); })) << "the player's picture in the window";
  EXPECT_TRUE(WaitUntil([&] { return Reg(link, 301) == 1; })) << "playing";

  // 3 keeps the play bit set and adds the pause bit.
  ASSERT_TRUE(SetReg(link, 300, 3));
  EXPECT_TRUE(WaitUntil([&] { return ReadFile(root.path("/sim/mplayer.log")).find("command pause") != std::string::npos; }));
  EXPECT_TRUE(WaitUntil([&] { return Reg(link, 301) == 3; })) << "paused";
  // The pause repainted the window: the pipeline composed the page again and the
  // picture still shows through.
  EXPECT_TRUE(window(0x07E0)) << "the picture through the repainted window";

  // The test never writes this 0 itself.
  EXPECT_TRUE(WaitUntil([&] { return Reg(link, 300) == 0; })) << "the video's end writes 0";
  EXPECT_TRUE(WaitUntil([&] { return window(0x0000); })) << "the window closes";
}

}  // namespace
