#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "core/main.h"
#include "graphics/gdi.h"
#include "core/plc_regs.h"
#include "platform/board.h"
#include "support/end_with_parent.h"
#include "support/temp_root.h"
#include "support/wait_until.h"

namespace {

// Runs the start-up in a child process (it forks and starts threads) and ends it
// at the first pass of the main loop; the child's exit code is `check()`.
template <typename Check>
int StartInChild(int argc, Check check) {
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    static char arg0[] = "controller", arg1[] = "a", arg2[] = "b";
    char* argv[] = {arg0, arg1, arg2, nullptr};
    Main_StopRequested = 1;
    int rc = Controller_Main(argc, argv);
    _exit(rc == 0 ? check() : 100);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST(StartUp, NoArgumentSilencesKernelMessagesAndLoads) {
  TempRoot root;
  EXPECT_EQ(StartInChild(1, [] { return BootMode == 0 && WatchDogDisable == 0 ? 0 : 1; }), 0);
  EXPECT_EQ(root.read("/proc/sys/kernel/printk"), "0\n");
  EXPECT_NE(root.read("/sim/commands.log").find("echo 0 > /proc/sys/kernel/printk"), std::string::npos);
}

TEST(StartUp, OneArgumentIsBootMode) {
  TempRoot root;
  EXPECT_EQ(StartInChild(2, [] { return BootMode == 1 && SR_Get(29) == 254 && WatchDogDisable == 0 ? 0 : 1; }), 0);
  EXPECT_EQ(root.read("/proc/sys/kernel/printk"), "7\t4\t1\t7\n");  // left as it was
}

TEST(StartUp, TwoArgumentsDisableTheWatchdog) {
  TempRoot root;
  EXPECT_EQ(StartInChild(3, [] { return BootMode == 0 && WatchDogDisable == 1 ? 0 : 1; }), 0);
  EXPECT_EQ(root.read("/proc/sys/kernel/printk"), "7\t4\t1\t7\n");
}

TEST(StartUp, SavedModeIsAppliedThroughTheModeChange) {
  TempRoot root;
  // A saved run mode survives the start only through the mode change at its end.
  EXPECT_EQ(StartInChild(1, [] { return SR_Get(5) == 0 ? 0 : 1; }), 0);
}

TEST(SelfTest, FailureRowsInTableOrder) {
  TempRoot root;
  Board_Init();
  ASSERT_NE(GDI_Init(), 0);
  pDC = GDI_GetDisplayDC();
  pProduct = "Product";
  SR_Put(4, 0x1000 | 0x0010 | 0x0200 | 0x0008 | 0x4000 | 0x0001);
  SR_Put(55, SR_Get(4));
  SelfTest_Show();
  const std::string log = root.read("/sim/console.log");
  const char* order[] = {"Static RAM",      "BIOS Flash", "User Graphics", "Real-Time-Clock", "Duplicate Network ID",
                         "Battery",         "Missing or Low Voltage", "*** Self-Test FAILED ***"};
  size_t at = 0;
  for (const char* text : order) {
    size_t found = log.find(text, at);
    ASSERT_NE(found, std::string::npos) << text << " missing or out of order in:\n" << log;
    at = found;
  }
  EXPECT_EQ(log.find("Engine Flash"), std::string::npos);
  EXPECT_EQ(log.find("Passed"), std::string::npos);
}

TEST(SelfTest, NoBitsPasses) {
  TempRoot root;
  Board_Init();
  ASSERT_NE(GDI_Init(), 0);
  pDC = GDI_GetDisplayDC();
  pProduct = "Product";
  SR_Put(4, 0);
  SR_Put(55, 0);
  SelfTest_Show();
  EXPECT_EQ(root.read("/sim/console.log"), "Product\n*** Self-Test Passed ***\n");
}

TEST(DownloadDisplay, OnlyNamedItemsShowAMessage) {
  TempRoot root;
  Board_Init();
  ASSERT_NE(GDI_Init(), 0);
  pDC = GDI_GetDisplayDC();
  VID_DnldMsg(1);
  VID_DnldMsg(35);
  EXPECT_EQ(root.read("/sim/console.log"), "");
  VID_DnldMsg(0);
  VID_DnldMsg(34);
  EXPECT_EQ(root.read("/sim/console.log"), "LOADING PROGRAM\nMaster Logic\nLOADING PROGRAM\nRetain Variable Config\n");
  VID_DnldHalted();
  EXPECT_NE(root.read("/sim/console.log").find("DOWNLOAD ABORTED\nProgram/Graphics may be invalid\n"),
            std::string::npos);
}

// Starts the real program under `root` and waits for the self-test outcome.
pid_t StartController(const TempRoot& root, std::string* log) {
  // The last run's log goes before the start: afterwards it could take the new run's first lines.
  ::unlink(root.path("/sim/console.log").c_str());
  const EndWithParent bound;
  pid_t pid = fork();
  if (pid == 0) {
    bound.InChild();
    int devnull = ::open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    execl(CONTROLLER_BINARY, "controller", nullptr);
    _exit(127);
  }
  // The outcome's whole line: the test reads while the program writes.
  WaitUntil([&] {
    *log = root.read("/sim/console.log");
    return log->find("*** Self-Test Passed ***") != std::string::npos ||
           log->find("*** Self-Test FAILED ***") != std::string::npos;
  });
  return pid;
}

int StopController(pid_t pid) {
  kill(pid, SIGTERM);
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// The real program under a fresh root: it starts and passes its self-test;
// SIGTERM powers the board down cleanly, so the next start passes again; a
// kill leaves the registers not saved cleanly, which the next self-test shows.
TEST(Controller, StartsShowsSelfTestAndStopsCleanly) {
  TempRoot root;
  std::string log;
  pid_t pid = StartController(root, &log);
  EXPECT_NE(log.find("Self-test Running..."), std::string::npos) << log;
  EXPECT_NE(log.find("*** Self-Test Passed ***"), std::string::npos) << log;
  // The title is the product's sign-on (no option board fitted), not the start-up text.
  EXPECT_NE(log.find("VX100\n*** Self-Test Passed ***"), std::string::npos) << log;
  EXPECT_EQ(StopController(pid), 0);

  pid = StartController(root, &log);
  EXPECT_NE(log.find("*** Self-Test Passed ***"), std::string::npos) << log;
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);

  pid = StartController(root, &log);
  EXPECT_NE(log.find("Battery\nMissing or Low Voltage"), std::string::npos) << log;
  EXPECT_NE(log.find("*** Self-Test FAILED ***"), std::string::npos) << log;
  EXPECT_EQ(StopController(pid), 0);
}

}  // namespace
