// The system screens on the running controller, driven as an operator drives
// them: raw touches through the board tool, registers over the programming
// link, pictures through board-screenshot.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "controller_proc.h"
#include "core/bkuprstr.h"
#include "support/on_controller.h"
#include "support/wait_until.h"
#include "tools/screenshot/pngio.h"
#include "tools/tool_run.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t R(uint32_t n) { return 32768 + 16 * (n - 1); }
constexpr uint32_t SR(uint32_t n) { return 3072 + 16 * (n - 1); }

class SysScreens : public ::testing::Test {
 protected:
  TempRoot root;
  ControllerProc ctl{root};

  // Every controller this test started on its root reported no sanitizer finding.
  void TearDown() override {
    ctl.Stop(SIGTERM);
    const std::string err = ctl.Stderr();
    for (const char* report : {"ERROR: AddressSanitizer", "runtime error:"})
      EXPECT_EQ(err.find(report), std::string::npos) << "the controller reported: " << err;
  }

  void Start() {
    ASSERT_TRUE(ctl.Start()) << ctl.Stderr();
    ASSERT_TRUE(ctl.Connect(link_));
    // A card operation holds the command processor for many seconds: an answer
    // is waited for rather than given up (a late one would meet the next question).
    link_.SetTimeoutMs(60000);
  }
  // A register over the link (asked again while the link is busy); -1 when
  // the controller does not answer.
  int64_t Get(uint32_t address, uint8_t bits = 16) {
    int64_t x = -1;
    WaitUntil([&] {
      proglink::Bytes v;
      const proglink::Status st = link_.ReadRegister(address, bits, &v);
      if (st == proglink::Status::Busy) Pause();
      if (st != proglink::Status::Ok || v.size() < bits / 8u) return false;
      x = 0;
      for (size_t i = 0; i < bits / 8u; ++i) x |= static_cast<int64_t>(v[i]) << (8 * i);
      return true;
    });
    return x;
  }
  // Writes a register, asked again while the link is busy.
  bool Set(uint32_t address, uint16_t value) {
    return WaitUntil([&] {
      const proglink::Status st =
          link_.WriteRegister(address, 16, {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)});
      if (st == proglink::Status::Busy) Pause();
      return st == proglink::Status::Ok;
    });
  }
  // After a busy answer: the card manager's local client held the link.
  static void Pause() {
    const timespec pause{0, 200 * 1000 * 1000};
    ::nanosleep(&pause, nullptr);
  }
  ToolResult Tool(std::vector<std::string> argv) { return RunTool(argv, root.dir()); }
  ToolResult Board(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {BOARD_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return Tool(argv);
  }
  // A raw touch: the panel's first axis is the display's vertical one.
  void RawDown(int rawX, int rawY) { ASSERT_EQ(Board({"touch", std::to_string(rawY), std::to_string(rawX)}).code, 0); }
  void RawUp(int rawX, int rawY) {
    ASSERT_EQ(Board({"touch", std::to_string(rawY), std::to_string(rawX), "up"}).code, 0);
  }
  // A raw press and release, the release once the driver reported the press at
  // (x, y) of the screen.
  void RawTap(int rawX, int rawY, int x, int y) {
    RawDown(rawX, rawY);
    EXPECT_TRUE(WaitUntil([&] { return Get(SR(171)) == x && Get(SR(172)) == y; }))
        << "raw " << rawX << ", " << rawY << " at " << x << ", " << y << ": " << Get(SR(171)) << ", " << Get(SR(172));
    RawUp(rawX, rawY);
  }
  // A tap at a screen position (no calibration: raw is screen). The release
  // waits until the press shows on the screen (a key goes down, a box opens or
  // closes): one read of both would be no touch. The programming link is no
  // help here: a clone exchange holds it while the password keypad is open.
  void Tap(int x, int y) {
    const Rgb565Image before = Shot();
    RawDown(x, y);
    EXPECT_TRUE(WaitUntil([&] { return Shot().px != before.px; })) << "a press at " << x << ", " << y;
    RawUp(x, y);
  }
  Rgb565Image Shot() {
    Rgb565Image img;
    OnCtl_Shot(root, &img);
    return img;
  }
  static uint16_t Px(const Rgb565Image& img, uint32_t x, uint32_t y) {
    return x < img.width && y < img.height ? img.px[y * img.width + x] : 0xDEAD;
  }
  // Waits until the controller's own clock (%SR44, seconds) moved on twice: more than
  // a second of its passes ran since the call.
  void WaitControllerSecond() {
    for (int changes = 0; changes < 2; ++changes) {
      const int64_t s = Get(SR(44));
      ASSERT_TRUE(WaitUntil([&] { return Get(SR(44)) != s; })) << "the controller's clock stands";
    }
  }
  bool WaitPx(uint32_t x, uint32_t y, uint16_t colour) {
    return WaitUntil([&] { return Px(Shot(), x, y) == colour; });
  }
  // A rectangle of the display equals its reviewed golden (GOLDEN_UPDATE=1
  // writes it anew once the pixel (x, y) shows `ready`; look at it before committing).
  bool WaitRegion(const std::string& name, uint32_t l, uint32_t t, uint32_t r, uint32_t b, uint32_t x, uint32_t y,
                  uint16_t ready, const char* after = nullptr) {
    const std::string golden = std::string(GOLDEN_DIR) + "/" + name + ".png";
    auto crop = [&](const Rgb565Image& img) {
      return OnCtl_Crop(img, static_cast<int>(l), static_cast<int>(t), static_cast<int>(r), static_cast<int>(b));
    };
    std::string error;
    if (const char* u = std::getenv("GOLDEN_UPDATE"); u && *u == '1') {
      // A golden that follows another one waits until the picture has moved on.
      Rgb565Image before;
      if (after) Png_Read565(std::string(GOLDEN_DIR) + "/" + after + ".png", &before, &error);
      Rgb565Image now;
      return WaitUntil([&] {
               const Rgb565Image shot = Shot();
               now = crop(shot);
               return Px(shot, x, y) == ready && (!after || now.px != before.px);
             }) &&
             Png_Write565(golden, now, &error);
    }
    Rgb565Image want;
    if (!Png_Read565(golden, &want, &error)) {
      ADD_FAILURE() << error;
      return false;
    }
    Rgb565Image got;
    const bool same = WaitUntil([&] {
      got = crop(Shot());
      return got.px == want.px;
    });
    if (!same) Png_Write565(root.path("/") + name + ".got.png", got, &error);
    return same;
  }
  std::string Card(const std::string& rel) { return root.path("/sim/cards/sd/") + rel; }
  void Insert() { ASSERT_EQ(Board({"card", "insert", "sd"}).code, 0); }
  void DownloadExample() {
    const ToolResult r = Tool({PROGLINK_BINARY, "--port", ctl.Port(), "--timeout", "30000", "--quiet", "download",
                               SOURCE_DIR "/tools/example/example.lad"});
    ASSERT_EQ(r.code, 0) << r.err;
  }
  // A security block: passwords on, the master password given.
  static std::string SecurityFile(const TempRoot& where, uint32_t pw) {
    std::string sec(80, '\0');
    const uint32_t s = Encrypt(pw);
    sec[0] = 1;
    for (int i = 0; i < 4; ++i) sec[4 + i] = static_cast<char>(s >> (8 * i));
    const std::string file = where.path("/security.bin");
    std::ofstream(file, std::ios::binary) << sec;
    return file;
  }
  void DownloadPassword(uint32_t pw) {
    const ToolResult r =
        Tool({PROGLINK_BINARY, "--port", ctl.Port(), "--timeout", "30000", "--quiet", "download", "4:" + SecurityFile(root, pw)});
    ASSERT_EQ(r.code, 0) << r.err;
  }
  void CardWithClone(uint32_t pw);
  void ConfirmMakeClone();
  // %R1 set to `r1`, then the backup page's Backup and Ok, until the controller says a
  // backup is present (%SR164 0x08).
  void BackUpWithR1(uint16_t r1) {
    ASSERT_TRUE(Set(R(1), r1));
    ASSERT_TRUE(Set(SR(3), 17));
    ASSERT_TRUE(WaitPx(400, 160, 0xC638)) << "Backup/Restore Data";
    Tap(400, 160);  // Backup
    ASSERT_TRUE(WaitPx(523, 350, 0xC638));
    Tap(523, 350);  // Ok
    ASSERT_TRUE(WaitUntil([&] { return (Get(SR(164)) & 0x08) != 0; })) << "backup present";
  }
  // The controller ended by itself (a warm reset ends the process on the host).
  bool WaitExit() {
    return WaitUntil([&] { return ::kill(ctl.pid(), 0) != 0 || ::waitpid(ctl.pid(), nullptr, WNOHANG) == ctl.pid(); });
  }
  // Keypad digits and Enter (the keypad is centred: its top-left at 126, 11).
  // A keypad key: pressed and let go in one write to the panel, so that the driver
  // reads both together. Two board runs (press, then release) can lie more than a
  // second apart on a loaded machine, and a key held that long repeats its digit.
  // Then its echo drawn and settled before the next key.
  void KeyTap(int x, int y) {
    const Rgb565Image before = Shot();
    ASSERT_EQ(Board({"tap", std::to_string(x), std::to_string(y)}).code, 0);
    Rgb565Image last = before;
    EXPECT_TRUE(WaitUntil([&] {
      const Rgb565Image now = Shot();
      const bool settled = now.px != before.px && now.px == last.px;
      last = now;
      return settled;
    })) << "the key at " << x << ", " << y;
  }
  void KeypadEnter(const std::string& digits) {
    for (char c : digits) {
      const int n = c - '0';
      if (n == 0) {
        KeyTap(126 + 106 + 37, 11 + 358 + 37);
      } else {
        KeyTap(126 + 25 + 81 * ((n - 1) % 3) + 37, 11 + 115 + 81 * ((n - 1) / 3) + 37);
      }
    }
    KeyTap(126 + 368 + 78, 11 + 358 + 37);  // Enter
  }
  proglink::Link link_;
};

// Result boxes and confirmations of the clone dialog and the media directory.
constexpr uint32_t kBoxL = 205, kBoxT = 160, kBoxR = 594, kBoxB = 319;
constexpr int kConfirmOkX = 310, kBoxY = 272, kResultOkX = 400;

TEST_F(SysScreens, CalibrationFromRawTouchesIsStoredAndMapsLaterTouches) {
  Start();
  ASSERT_TRUE(Set(SR(3), 21));
  ASSERT_TRUE(WaitPx(5, 5, 0xFFDF)) << "the calibration screen";
  // Step 4: the panel's extreme corner, past the screen (reported raw).
  RawTap(4000, 4800, 4000, 4800);
  ASSERT_TRUE(WaitPx(20, 20, 0x07E0)) << "step 1: the top-left target";
  // Raw x / 5 and 480 - raw y / 10 are the screen before offsets and scales.
  RawTap(45 * 5, (480 - 43) * 10, 45, 43);
  // The calculated point walks to the crosshair; a shot may come only after it
  // arrived, so only where it ends is checked.
  ASSERT_TRUE(WaitPx(42, 40, 0xF820)) << "aligned: the calculated point is gone";
  // The screen takes no touch for one more step after the point arrived.
  ASSERT_NO_FATAL_FAILURE(WaitControllerSecond());
  // Next, tested 10 right and 30 down; the offsets 5, 3 act from now.
  RawTap((390 + 5) * 5, (480 - 410 - 3) * 10, 390, 410);
  ASSERT_TRUE(WaitPx(780, 460, 0x07E0)) << "step 2: the bottom-right target";
  RawTap((763 + 5) * 5, (480 - 442 - 3) * 10, 763, 442);
  ASSERT_TRUE(WaitPx(761, 439, 0xF820));
  ASSERT_NO_FATAL_FAILURE(WaitControllerSecond());
  // Next again, now through the scales 804, 483 too.
  RawTap((400 + 5) * 5, (480 - 440 - 3) * 10, 400 * 800 / 804, 440 * 480 / 483);
  ASSERT_TRUE(WaitPx(330, 380, 0xC638)) << "step 3: Yes and No";
  // Yes at (330, 380) through offsets 5, 3 and scales 804, 483.
  RawDown((5 + 330 * 804 / 800) * 5, (480 - (3 + 380 * 483 / 480)) * 10);
  EXPECT_TRUE(WaitUntil([&] { return Get(SR(171)) != 0; }));
  RawUp((5 + 330 * 804 / 800) * 5, (480 - (3 + 380 * 483 / 480)) * 10);
  EXPECT_TRUE(WaitUntil([&] { return Get(SR(3)) == 0; })) << "Yes leaves the screen";
  // The stored table: raw extremes, offsets, scales.
  std::ifstream in(root.path("/mnt/cfg/cal.dta"), std::ios::binary);
  std::vector<int32_t> table(6, 0);
  in.read(reinterpret_cast<char*>(table.data()), 24);
  EXPECT_EQ(table, (std::vector<int32_t>{4000, 4800, 5, 3, 804, 483}));
  // Later raw touches map through it, also after a restart.
  for (int round = 0; round < 2; ++round) {
    RawDown(2000, 2400);
    EXPECT_TRUE(WaitUntil([&] { return Get(SR(171)) == (400 - 5) * 800 / 804 && Get(SR(172)) == (240 - 3) * 480 / 483; }))
        << "round " << round << ": " << Get(SR(171)) << ", " << Get(SR(172));
    RawUp(2000, 2400);
    ctl.Stop(SIGTERM);
    Start();
  }
}

TEST_F(SysScreens, RestoreBringsTheBackedUpRegistersBackAfterTheReset) {
  Start();
  ASSERT_NO_FATAL_FAILURE(BackUpWithR1(1234));
  EXPECT_TRUE(WaitUntil([&] { return fs::exists(root.path("/mnt/cfg/bkpreg.dta")); }));
  ASSERT_TRUE(Set(R(1), 5));
  Tap(400, 227);  // Restore
  ASSERT_TRUE(WaitPx(273, 350, 0xC638)) << "Cancel offered: there is a backup";
  RawDown(523, 350);  // Ok: "System Reset!" (the controller is gone before the release)
  ASSERT_TRUE(WaitExit()) << "the restore ends in a warm reset";
  EXPECT_NE(root.read("/sim/commands.log").find("reboot"), std::string::npos);
  Start();
  EXPECT_EQ(Get(R(1)), 1234);
}

// A restore whose registers the flash volume cannot store does not reset: the page's
// status line says so where the operator looks, and the restored registers run on.
TEST_F(SysScreens, ARestoreTheVolumeCannotStoreIsSaidOnThePageAndRunsOn) {
  Start();
  ASSERT_NO_FATAL_FAILURE(BackUpWithR1(1234));
  ASSERT_TRUE(Set(R(1), 5));
  // The register image's write cannot be made: its temporary name is taken.
  fs::create_directories(root.path("/mnt/cfg/autoreg.dta.tmp/held"));
  Tap(400, 227);  // Restore
  ASSERT_TRUE(WaitPx(273, 350, 0xC638)) << "Cancel offered: there is a backup";
  Tap(523, 350);  // Ok
  // The status line below the buttons, in red.
  constexpr uint32_t kL = 80, kT = 388, kR = 719, kB = 470;
  EXPECT_TRUE(WaitUntil([&] {
    const Rgb565Image shot = Shot();
    for (uint32_t y = kT; y <= kB; ++y)
      for (uint32_t x = kL; x <= kR; ++x)
        if (Px(shot, x, y) == 0xF800) return true;
    return false;
  })) << "a status line";
  EXPECT_TRUE(WaitRegion("restore_not_stored", kL, kT, kR, kB, kL + 10, kB - 2, 0xFFDF))
      << "Restore not finished: registers not stored / (Is a directory)";
  EXPECT_EQ(::waitpid(ctl.pid(), nullptr, WNOHANG), 0) << "no reset";
  EXPECT_EQ(Get(R(1)), 1234) << "the restored registers run on";
  fs::remove_all(root.path("/mnt/cfg/autoreg.dta.tmp"));
}

TEST_F(SysScreens, MakeCloneWritesTheProgramAndItsRegisters) {
  Start();
  DownloadExample();
  ASSERT_NO_FATAL_FAILURE(ConfirmMakeClone());
  EXPECT_TRUE(WaitRegion("clone_success", kBoxL, kBoxT, kBoxR, kBoxB, kBoxL + 10, kBoxT + 10, 0xF820))
      << "SUCCESS: MAKE CLONE operation";
  EXPECT_TRUE(fs::exists(Card("AUTOLOAD.PGM")));
  EXPECT_EQ(fs::file_size(Card("CLONE.DAT")), 109176u + 2);
  EXPECT_EQ(Get(SR(164)) & 0x400, 0) << "no make-clone error";
}

TEST_F(SysScreens, MakeCloneOnAFullCardFailsWithLessFreeSpace) {
  Start();
  DownloadExample();
  ASSERT_EQ(Board({"card", "capacity", "sd", "100000"}).code, 0);
  ASSERT_NO_FATAL_FAILURE(ConfirmMakeClone());
  EXPECT_TRUE(WaitRegion("clone_less_space", kBoxL, kBoxT, kBoxR, kBoxB, kBoxL + 10, kBoxT + 10, 0xF820))
      << "CLONING FAILED:Less free space";
  EXPECT_TRUE(fs::exists(Card("AUTOLOAD.PGM")));
  EXPECT_FALSE(fs::exists(Card("CLONE.DAT")));
  EXPECT_TRUE(WaitUntil([&] { return Get(SR(164)) > 0 && (Get(SR(164)) & 0x400) != 0; })) << "status bit 5690";
}

TEST_F(SysScreens, LoadCloneAsksBothPasswordsAndRefusesAWrongOne) {
  Start();
  DownloadExample();
  DownloadPassword(1111);
  ASSERT_NO_FATAL_FAILURE(ConfirmMakeClone());
  ASSERT_TRUE(WaitRegion("clone_success", kBoxL, kBoxT, kBoxR, kBoxB, kBoxL + 10, kBoxT + 10, 0xF820));
  Tap(kResultOkX, kBoxY);
  // The controller's program gets another password; the card's keeps 1111.
  ASSERT_TRUE(Set(SR(3), 0));
  ASSERT_TRUE(WaitUntil([&] { return Get(SR(3)) == 0; }));
  DownloadPassword(2222);
  ASSERT_TRUE(Set(SR(3), 20));
  ASSERT_TRUE(WaitPx(147, 445, 0xC638));
  Tap(147, 445);  // Load Clone
  EXPECT_TRUE(WaitRegion("password_current", 126, 11, 673, 60, 140, 45, 63)) << "Enter Password for Current PGM";
  KeypadEnter("2222");
  EXPECT_TRUE(WaitRegion("password_new", 126, 11, 673, 60, 140, 45, 63, "password_current"))
      << "Enter Password for New PGM";
  KeypadEnter("9999");
  EXPECT_TRUE(WaitRegion("clone_invalid_password", kBoxL, kBoxT, kBoxR, kBoxB, kBoxL + 10, kBoxT + 10, 0xF820))
      << "Invalid Password.";
  EXPECT_TRUE(WaitUntil([&] { return Get(SR(164)) > 0 && (Get(SR(164)) & 0x800) != 0; })) << "status bit 5691";
}

// The media directory's listing: the selected row's highlight, at the right end
// of the first row and one row pitch further down per row.
constexpr uint32_t kMediaRow0 = 62, kMediaPitch = 26;
constexpr uint16_t kMediaSelected = 0xFFEC;

TEST_F(SysScreens, TheMediaDirectoryListsTheCardAndShowsAJpegAsDjpegDecodesIt) {
  Start();
  Insert();
  fs::create_directories(Card("LOGS"));
  std::ofstream(Card("README.TXT")) << "hello\n";
  ASSERT_EQ(std::system(("convert -size 800x480 plasma:fractal -seed 7 " + Card("PIC.JPG") + " 2>/dev/null").c_str()), 0);
  const auto when = fs::file_time_type::clock::now() - std::chrono::hours(24 * 365 * 3);
  for (const char* f : {"LOGS", "README.TXT", "PIC.JPG"}) fs::last_write_time(Card(f), when);
  ASSERT_TRUE(WaitUntil([&] { return Get(SR(175)) == 0; }));
  ASSERT_TRUE(Set(SR(3), 13));
  ASSERT_TRUE(WaitPx(673, 445, 0xC638)) << "Media Directory";
  // Each tap waits for the screen it acts on: the card's listing with its first
  // row selected, then the selection on PIC.JPG. A browser key is pressed and let
  // go in one write: an arrow held for a second repeats, and a press and a
  // release from two board runs can lie further apart than that on a loaded
  // machine (the selection would run on to README.TXT).
  ASSERT_TRUE(WaitPx(700, kMediaRow0, kMediaSelected)) << "the listing, LOGS selected";
  KeyTap(283, 445);  // down to PIC.JPG
  ASSERT_TRUE(WaitPx(700, kMediaRow0 + kMediaPitch, kMediaSelected)) << "PIC.JPG selected";
  KeyTap(127, 445);  // enter: "View Bitmap"
  ASSERT_TRUE(WaitPx(kConfirmOkX, kBoxY, 0xC638));
  Tap(kConfirmOkX, kBoxY);
  // The picture as djpeg decodes it, one step per channel (the three-pixel frame aside).
  const std::string ppm = root.path("/pic.ppm");
  ASSERT_EQ(std::system(("djpeg -pnm " + Card("PIC.JPG") + " > " + ppm).c_str()), 0);
  std::ifstream in(ppm, std::ios::binary);
  std::string magic;
  int w = 0, h = 0, max = 0;
  in >> magic >> w >> h >> max;
  in.get();
  std::vector<unsigned char> rgb(static_cast<size_t>(w) * h * 3);
  in.read(reinterpret_cast<char*>(rgb.data()), static_cast<std::streamsize>(rgb.size()));
  ASSERT_EQ(w, 800);
  int worst = 99;
  EXPECT_TRUE(WaitUntil([&] {
    const Rgb565Image img = Shot();
    if (img.width != 800) return false;
    worst = 0;
    for (int y = 3; y < h - 3; ++y)
      for (int x = 3; x < w - 3; ++x) {
        const unsigned char* p = &rgb[(static_cast<size_t>(y) * w + x) * 3];
        const uint16_t q = Px(img, x, y);
        worst = std::max({worst, std::abs((p[0] >> 3) - (q >> 11)), std::abs((p[1] >> 2) - ((q >> 5) & 63)),
                          std::abs((p[2] >> 3) - (q & 31))});
      }
    return worst <= 1;
  })) << "largest step " << worst;
  Tap(400, 240);  // any touch hides it
  EXPECT_TRUE(WaitPx(673, 445, 0xC638));
}

// A fatal signal shows its panel on the display: the cause, the question and
// the Yes and No buttons over the running screens; No restarts the controller
// warm and keeps its program. The signal may reach any of the controller's
// threads: sent to the process (the kernel picks one) or to a thread other
// than the main one, which owns the display.
class FatalSignal : public SysScreens, public ::testing::WithParamInterface<bool> {};

// A thread of the controller other than its main one. The simulated board's own
// threads (its watchdog, device files, serial wires) block every signal, as the
// board's hardware takes none: a signal sent to one of them would stay pending.
pid_t WorkerThread(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& e : fs::directory_iterator(tasks)) {
    const pid_t tid = static_cast<pid_t>(std::stol(e.path().filename().string()));
    if (tid == pid) continue;
    std::ifstream status(e.path() / "status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("SigBlk:", 0) == 0 && !(std::stoull(line.substr(7), nullptr, 16) & (1ull << (SIGSEGV - 1))))
        return tid;
  }
  return 0;
}

TEST_P(FatalSignal, ShowsItsPanelAndNoRestartsWarmKeepingTheProgram) {
  const bool toWorker = GetParam();
  Start();
  const std::string empty = root.read("/mnt/cfg/ladder.pgm");
  DownloadExample();
  // The download's end saves the program after the tool has its last answer.
  std::string ladder;
  ASSERT_TRUE(WaitUntil([&] { return (ladder = root.read("/mnt/cfg/ladder.pgm")) != empty && !ladder.empty(); }));
  if (toWorker) {
    pid_t tid = 0;
    ASSERT_TRUE(WaitUntil([&] { return (tid = WorkerThread(ctl.pid())) != 0; })) << "the example runs its web server thread";
    ASSERT_EQ(::syscall(SYS_tgkill, ctl.pid(), tid, SIGSEGV), 0);
  } else {
    ASSERT_EQ(::kill(ctl.pid(), SIGSEGV), 0);
  }
  // The panel above its count line (which goes down each second).
  EXPECT_TRUE(WaitRegion("exception_panel", 0, 0, 799, 330, 300, 300, 0xFFFF)) << "the fatal-signal panel";
  ASSERT_EQ(Board({"tap", "505", "281"}).code, 0);  // No
  EXPECT_TRUE(WaitExit()) << "No restarts the controller";
  EXPECT_NE(root.read("/sim/commands.log").find("reboot"), std::string::npos);
  EXPECT_FALSE(root.read("/mnt/cfg/saved.dat").empty()) << "a warm reset saves the registers";
  EXPECT_EQ(root.read("/mnt/cfg/ladder.pgm"), ladder) << "No keeps the program";
}

INSTANTIATE_TEST_SUITE_P(SysScreens, FatalSignal, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "ToAWorkerThread" : "ToTheProcess"; });

TEST_F(SysScreens, DeleteAndFormatFromTheMediaDirectory) {
  Start();
  Insert();
  std::ofstream(Card("A.TXT")) << "a";
  std::ofstream(Card("B.TXT")) << "b";
  ASSERT_TRUE(WaitUntil([&] { return Get(SR(175)) == 0; }));
  ASSERT_TRUE(Set(SR(3), 13));
  ASSERT_TRUE(WaitPx(673, 445, 0xC638));
  ASSERT_TRUE(WaitPx(700, kMediaRow0, kMediaSelected)) << "the listing, A.TXT selected";
  Tap(361, 445);  // Del: A.TXT is selected
  ASSERT_TRUE(WaitPx(kConfirmOkX, kBoxY, 0xC638));
  Tap(kConfirmOkX, kBoxY);
  EXPECT_TRUE(WaitUntil([&] { return !fs::exists(Card("A.TXT")); }));
  EXPECT_TRUE(fs::exists(Card("B.TXT")));
  Tap(517, 445);  // Format
  ASSERT_TRUE(WaitPx(kConfirmOkX, kBoxY, 0xC638));
  Tap(kConfirmOkX, kBoxY);
  EXPECT_TRUE(WaitUntil([&] { return root.read("/sim/commands.log").find("mkfs.vfat") != std::string::npos; }));
  EXPECT_TRUE(WaitUntil([&] { return !fs::exists(Card("B.TXT")); }));
}

// The card in and ready, the clone dialog opened (%SR3 = 20) and Make Clone confirmed.
void SysScreens::ConfirmMakeClone() {
  Insert();
  ASSERT_TRUE(WaitUntil([&] { return Get(SR(175)) == 0; })) << "card ready";
  ASSERT_TRUE(Set(SR(3), 20));
  ASSERT_TRUE(WaitPx(272, 445, 0xC638)) << "Clone Unit";
  Tap(272, 445);  // Make Clone
  ASSERT_TRUE(WaitPx(kConfirmOkX, kBoxY, 0xC638)) << "Are You Sure?";
  Tap(kConfirmOkX, kBoxY);
}

// A clone of the example (with a master password when `pw` is not 0) made on
// another controller through the menu request of %SR164, its card copied here.
void SysScreens::CardWithClone(uint32_t pw) {
  {
    TempRoot maker;
    ControllerProc made(maker);
    ASSERT_TRUE(made.Start());
    auto tool = [&](std::vector<std::string> argv) { return RunTool(argv, maker.dir()).code; };
    ASSERT_EQ(tool({PROGLINK_BINARY, "--port", made.Port(), "--timeout", "30000", "--quiet", "download", SOURCE_DIR "/tools/example/example.lad"}), 0);
    if (pw) {
      const std::string file = SecurityFile(maker, pw);
      ASSERT_EQ(tool({PROGLINK_BINARY, "--port", made.Port(), "--timeout", "30000", "--quiet", "download", "4:" + file}), 0);
    }
    ASSERT_EQ(tool({PROGLINK_BINARY, "--port", made.Port(), "--timeout", "30000", "mode", "run"}), 0);
    ASSERT_EQ(tool({BOARD_BINARY, "card", "insert", "sd"}), 0);
    ASSERT_EQ(tool({PROGLINK_BINARY, "--port", made.Port(), "--timeout", "30000", "set", "%SR164", "256"}), 0);
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(maker.path("/sim/cards/sd/CLONE.DAT")); }));
    made.Stop(SIGTERM);
    fs::create_directories(root.path("/sim/cards"));
    fs::copy(maker.path("/sim/cards/sd"), root.path("/sim/cards/sd"), fs::copy_options::recursive);
    ::setenv("CONTROLLER_ROOT", root.dir().c_str(), 1);
    Root_Reset();
  }
  // This controller has no program and the auto-load option on.
  Start();
  ASSERT_TRUE(Set(SR(164), 0x20));
  ctl.Stop(SIGTERM);
  Insert();
}

TEST_F(SysScreens, AutoLoadRunLoadsTheCardsProgramAndRunsIt) {
  CardWithClone(0);
  Start();
  EXPECT_TRUE(WaitUntil([&] {
    const int64_t a = Get(R(1));
    const int64_t b = Get(R(1));
    return a >= 0 && b >= 0 && a != b && Get(SR(3)) == 0;
  })) << "the example scans: %R1 counts";
  EXPECT_EQ(Get(SR(5)), 2) << "run";
}

TEST_F(SysScreens, AutoLoadOfAProtectedProgramAsksItsPasswordAndRefusesAWrongOne) {
  CardWithClone(1111);
  Start();
  EXPECT_TRUE(WaitRegion("password_new", 126, 11, 673, 60, 140, 45, 63)) << "Enter Password for New PGM";
  KeypadEnter("1234");
  EXPECT_TRUE(WaitRegion("autoload_invalid_password", kBoxL, kBoxT, kBoxR, kBoxB, kBoxL + 10, kBoxT + 10, 0xF820))
      << "Invalid Password. / AUTO-LOAD-RUN SEQUENCE FAILED";
  Tap(kResultOkX, kBoxY);
  EXPECT_TRUE(WaitUntil([&] { return Get(SR(3)) == 0; })) << "the automatic load ends";
  EXPECT_EQ(Get(SR(5)), 0) << "nothing was loaded";
}

TEST_F(SysScreens, TheStatusButtonShowsReadyMissingAndFull) {
  Start();
  const std::string items = root.path("/screens");
  ASSERT_EQ(Tool({SCRGEN_BINARY, "build", SOURCE_DIR "/tools/example/screens.scr", items}).code, 0);
  const ToolResult r = Tool({PROGLINK_BINARY, "--port", ctl.Port(), "--timeout", "30000", "--quiet", "download", items});
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_TRUE(Set(SR(1), 7));  // page 6
  EXPECT_TRUE(WaitPx(700, 445, 0xF800)) << "no card: red";
  Insert();
  EXPECT_TRUE(WaitPx(700, 445, 0x07E0)) << "ready: green";
  ASSERT_EQ(Board({"card", "capacity", "sd", "1048576"}).code, 0);
  std::ofstream(Card("BIG.BIN"), std::ios::binary) << std::string(1000 * 1024, 'x');
  EXPECT_TRUE(WaitPx(700, 445, 0xFFE0)) << "more than 90 % used: yellow";
  Tap(700, 445);
  ASSERT_TRUE(WaitPx(673, 445, 0xC638)) << "a touch opens the media directory";
  // Enter on BIG.BIN, OK: the example's name register gets the chosen file, its
  // length first and then the path, blank-padded to 128 characters.
  Tap(127, 445);
  ASSERT_TRUE(WaitPx(kConfirmOkX, kBoxY, 0xC638)) << "Select File";
  Tap(kConfirmOkX, kBoxY);
  EXPECT_TRUE(WaitUntil([&] { return Get(R(600)) == 128; })) << Get(R(600));
  std::string name;
  for (uint32_t r = 601; r < 609; ++r) {
    const int64_t v = Get(R(r));
    name += static_cast<char>(v & 0xFF);
    name += static_cast<char>(v >> 8);
  }
  EXPECT_EQ(name, "A:\\BIG.BIN" + std::string(6, ' '));
}

}  // namespace
