// The board tool drives the simulated board from outside the process.
#include <signal.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "board_fixture.h"
#include "hmi/keys.h"
#include "platform/ssp2_xch.h"
#include "platform/system.h"
#include "platform/touch.h"
#include "support/end_with_parent.h"
#include "support/wait_until.h"

namespace {

int Tool(const std::string& args) {
  const std::string cmd = std::string(BOARD_TOOL) + " " + args + " 2>/dev/null";
  const int st = std::system(cmd.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

using ToolTest = BoardTest;

}  // namespace

TEST_F(ToolTest, KeysPressAndReleaseReachTheShiftRegister) {
  ASSERT_EQ(Tool("key press f1"), 0);
  ASSERT_EQ(Tool("key press sys"), 0);
  EXPECT_EQ(~Ssp2_Xch(0, 0, 0) & 0x3F, 33u);
  ASSERT_EQ(Tool("key release f1"), 0);
  EXPECT_EQ(~Ssp2_Xch(0, 0, 0) & 0x3F, 32u);
  EXPECT_NE(Tool("key press f9"), 0);
  EXPECT_NE(Tool("key hold f1"), 0);
}

// A tap holds the key down for the reads a stable press needs and then lets go, however
// long the controller takes to read the lines after the tool has ended; taps made
// one after another wait their turn, each with its own press.
TEST_F(ToolTest, KeyTapsAreHeldForTheScanThenReleasedEachOnce) {
  auto read = [] { return ~Ssp2_Xch(0, 0, 0) & 0x3F; };
  EXPECT_EQ(read(), 0u);
  ASSERT_EQ(Tool("key tap f1"), 0);
  ASSERT_EQ(Tool("key tap f1"), 0);
  ASSERT_EQ(Tool("key tap f2"), 0);
  std::string seen;
  for (int i = 0, prev = 0; i < 100; ++i) {
    const int now = static_cast<int>(read());
    if (now != prev && now) seen += now == 1 ? "1" : now == 2 ? "2" : "?";
    prev = now;
  }
  EXPECT_EQ(seen, "112");
  EXPECT_EQ(Tool("key tap f9"), 1);
}

TEST_F(ToolTest, ATapLeftFromBeforeTheStartIsNotReplayed) {
  ASSERT_EQ(Tool("key tap f2"), 0);
  SimKeys_Reset();
  EXPECT_EQ(~Ssp2_Xch(0, 0, 0) & 0x3F, 0u);
}

TEST_F(ToolTest, BatteryVoltageReachesTheSystemRegisters) {
  ASSERT_EQ(Tool("battery 2800 7"), 0);
  TCH_ReadPowerdown();
  EXPECT_EQ(SR_Get(198), 2800);
  EXPECT_EQ(SR_Get(196), 7);
  EXPECT_NE(Tool("battery lots"), 0);
}

TEST_F(ToolTest, TouchNeedsTheControllerToHaveTheDeviceOpen) {
  EXPECT_NE(Tool("touch 10 10"), 0);
  ASSERT_EQ(TCH_Open(nullptr), 1);
  EXPECT_EQ(Tool("touch 10 10"), 0);
  TCH_Close();
  EXPECT_NE(Tool("touch ten 10"), 0);
}

TEST_F(ToolTest, ToolTouchesAndKeysReachTheKeyRing) {
  Configure("uname=Linux board 2.6.35.3-3550 #1");
  SYS_HardwareCheck();
  KEY_Init();
  ASSERT_EQ(Tool("touch 120 80"), 0);
  FakeClock::Advance(100);
  TimerISR();
  ASSERT_GT(TCH_Pending(), 0u);
  const u16 newest = static_cast<u16>((TCH_index + TCH_RING - 1) % TCH_RING);
  EXPECT_EQ(TCH_action[newest], 512u);
  EXPECT_EQ(TCH_x[newest], 120);
  EXPECT_EQ(TCH_y[newest], 80);
  ASSERT_EQ(Tool("key press f2"), 0);
  for (int i = 0; i < 4; ++i) {
    FakeClock::Advance(100);
    TimerISR();
  }
  ASSERT_GT(KEY_Pending(), 0u);
  EXPECT_EQ(KEY_key[(KEY_index + KEY_RING - 1) % KEY_RING], 2u);
  TCH_Close();
}

// The signal goes to the process that holds the root's lock, whatever the pid file
// says: a killed controller leaves its pid file, whose pid may since name another program.
TEST_F(ToolTest, PowerCutSignalsTheLockHolderNeverAPidFilesProcess) {
  enum PidFile { kNone, kEnded, kIt };  // no pid file, one naming an ended process, or the child
  const struct {
    const char* name;
    bool holdsLock;
    PidFile pidFile;
    int code;
  } kCases[] = {
      {"the controller holds the lock, no pid file", true, kNone, 0},
      {"the controller holds the lock, a stale pid file", true, kEnded, 0},
      {"a live process named by the pid file, no lock held", false, kIt, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string lock = root.path("/sim/controller.lock"), pidFile = root.path("/sim/controller.pid");
    ::unlink(lock.c_str());
    ::unlink(pidFile.c_str());
    if (c.pidFile == kEnded) {
      const pid_t gone = ::fork();
      if (gone == 0) ::_exit(0);
      ::waitpid(gone, nullptr, 0);
      std::ofstream(pidFile) << gone << "\n";
    }
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, 44);
      sigaddset(&set, SIGUSR1);
      sigprocmask(SIG_BLOCK, &set, nullptr);
      if (c.holdsLock) {
        const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT, 0644);
        struct flock fl {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        if (fd < 0 || ::fcntl(fd, F_SETLK, &fl) != 0) ::_exit(3);
      }
      [[maybe_unused]] ssize_t n = ::write(ready[1], "r", 1);
      // The test's SIGUSR1 comes after the tool has ended: signal 44 waits by then if it was sent.
      sigset_t usr1;
      sigemptyset(&usr1);
      sigaddset(&usr1, SIGUSR1);
      int sig = 0;
      sigwait(&usr1, &sig);
      sigset_t pending;
      sigpending(&pending);
      ::_exit(sigismember(&pending, 44) ? 44 : 0);
    }
    char r;
    ASSERT_EQ(::read(ready[0], &r, 1), 1);
    ::close(ready[0]);
    ::close(ready[1]);
    if (c.pidFile == kIt) std::ofstream(pidFile, std::ios::trunc) << child << "\n";
    EXPECT_EQ(Tool("power-cut"), c.code);
    ::kill(child, SIGUSR1);
    int st = 0;
    ::waitpid(child, &st, 0);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), c.code == 0 ? 44 : 0) << "44: the process got the power-fail signal";
    if (c.code == 0) {
      TCH_ReadPowerdown();
      EXPECT_EQ(SR_Get(194), 1);
    }
  }
}

// The controller on the simulated board, driven by the tool from outside.
TEST(BoardToolWithController, TouchKeysAndPowerCutReachTheRunningController) {
  TempRoot root;
  const EndWithParent bound;
  const pid_t pid = ::fork();
  if (pid == 0) {
    bound.InChild();
    const int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    ::execl(CONTROLLER_BINARY, "controller", nullptr);
    ::_exit(127);
  }
  std::string log;
  WaitUntil([&] {
    log = root.read("/sim/console.log");
    return log.find("*** Self-Test") != std::string::npos;
  });
  EXPECT_NE(log.find("*** Self-Test Passed ***"), std::string::npos) << log;
  EXPECT_EQ(Tool("touch 100 120"), 0);  // the controller has the touch device open
  EXPECT_EQ(Tool("key press f2"), 0);
  EXPECT_NE(root.read("/dev/watchdog").find("state=running"), std::string::npos);
  EXPECT_EQ(Tool("power-cut"), 0);
  int st = 0;
  WaitUntil([&] { return ::waitpid(pid, &st, WNOHANG) == pid; });
  if (!WIFEXITED(st)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &st, 0);
    FAIL() << "the controller did not power down";
  }
  EXPECT_EQ(WEXITSTATUS(st), 0);
  EXPECT_FALSE(root.read("/mnt/cfg/saved.dat").empty());
}

// A board whose FPGA is blank starts, reports it on its console output and
// leaves the FPGA alone, although an image waits on the USB stick.
TEST(BoardToolWithController, ABlankFpgaIsReportedAndNotProgrammedAtStart) {
  TempRoot root;
  Board_Init();
  std::ofstream(root.path("/sim/fpga.flash"), std::ios::trunc);
  const std::string out = root.path("/sim/stdout.txt");
  const EndWithParent bound;
  const pid_t pid = ::fork();
  if (pid == 0) {
    bound.InChild();
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 1);
    ::execl(CONTROLLER_BINARY, "controller", nullptr);
    ::_exit(127);
  }
  std::string log;
  WaitUntil([&] {
    log = root.read("/sim/console.log");
    return log.find("*** Self-Test") != std::string::npos;
  });
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  EXPECT_NE(log.find("*** Self-Test Passed ***"), std::string::npos) << log;
  EXPECT_NE(root.read("/sim/stdout.txt").find("+FPGADEBUG: FPGA Mode = 0\n"), std::string::npos);
  EXPECT_EQ(root.read("/sim/stdout.txt").find("FPGA Programming"), std::string::npos);
  EXPECT_EQ(root.read("/sim/fpga.flash"), "");
}
