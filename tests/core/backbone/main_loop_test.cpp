#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

#include "comm/enet.h"
#include "comm/serial/pmgr.h"
#include "support/wait_until.h"
#include "core/command.h"
#include "core/main.h"
#include "core/nvram.h"
#include "core/pgm.h"
#include "core/plc_regs.h"
#include "hmi/objm.h"
#include "platform/board.h"
#include "platform/fpga.h"
#include "support/temp_root.h"
#include "web/tovia.h"

namespace {

class MainLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    Board_Init();
    std::memset(plc_reg, 0, sizeof plc_reg);
    SR_Put(167, 2);
    // A program of one END, so that running does not stop on a ladder fault.
    LE_Put32(ladder_bl + 4, 2);
    LE_Put16(ladder_bl + BLK_HDR, 9);
    struct sigaction sa {};
    sa.sa_handler = TimerIRQ;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGALRM, &sa, nullptr);
  }
  void TearDown() override {
    Main_TestHook = nullptr;
    promgr_table = nullptr;
    signal(SIGALRM, SIG_IGN);
  }
  TempRoot root_;
};

// What the test hook saw.
struct SliceLog {
  int longJobs = 0;            // foreground long-job entries
  volatile int nested = 0;     // nested passes (counted in the signal handler)
  int nestedWhileLongJobs = 0;
  bool errnoKept = true;
  bool inLongJob = false;
  u32 busyMs = 0;              // the long jobs take this long, or
  int untilNested = 0;         // until this many nested passes ran (60 s at most)
  u32 longJobTicks = 0;        // how long the long jobs took, in free-running-timer ticks
};
SliceLog g_log;

void SlowLongJob(int nested) {
  if (nested) {
    g_log.nested = g_log.nested + 1;
    if (!g_log.inLongJob) ++g_log.nestedWhileLongJobs;  // must not happen outside the window
    errno = EIO;  // the nested pass may clobber errno; the slice handler must restore it
    return;
  }
  ++g_log.longJobs;
  g_log.inLongJob = true;
  errno = 0;
  const u32 start = FPGA_GetFrt();
  // A loaded machine delays the slices: counting them, not the time, keeps the
  // test independent of how much of the processor it gets.
  const u32 limit = g_log.untilNested ? 600000 : g_log.busyMs * 10;
  while (FPGA_GetFrt() - start < limit && (g_log.untilNested == 0 || g_log.nested < g_log.untilNested)) {
    if (errno != 0) g_log.errnoKept = false;
  }
  g_log.longJobTicks = FPGA_GetFrt() - start;
  g_log.inLongJob = false;
}

TEST_F(MainLoop, SliceKeepsScanningWhileLongJobsAreSlow) {
  g_log = SliceLog{};
  g_log.untilNested = 100;
  SR_Put(5, 2);     // running: the slice timer is armed
  SR_Put(167, 10);  // 10 ms slices
  Sys_AutoLoad = 1;  // no program is loaded: keep the scan's fault return from stopping the controller
  Main_TestHook = SlowLongJob;
  PGM_state = 2;  // the screen pass runs in the window too: kept out, the hook marks the window
  The_Loop();
  PGM_state = 0;
  Sys_AutoLoad = 0;
  EXPECT_EQ(g_log.longJobs, 1);  // nested passes never run the long jobs
  EXPECT_EQ(g_log.nested, 100);  // the slices keep coming while the long jobs run
  // Never faster than one per slice: 100 slices of 10 ms take a second or more.
  EXPECT_GE(g_log.longJobTicks, 100u * 100u - 10u);
  EXPECT_EQ(g_log.nestedWhileLongJobs, 0);
  EXPECT_TRUE(g_log.errnoKept);
  EXPECT_EQ(Sliced, 0);
  EXPECT_EQ(Vint, 0);
}

// The slice timer may fire while the long jobs are inside the C library (malloc,
// stdio) holding its locks; a nested pass run from the signal there waits for them
// forever. The long job here holds such a lock while it works and reads the tick
// only with the lock released: no nested pass may ever find the lock held.
std::mutex g_libraryLock;
volatile int g_nestedSawLock = 0;

void LockHoldingLongJob(int nested) {
  if (nested) {
    if (g_libraryLock.try_lock()) {
      g_libraryLock.unlock();
    } else {
      g_nestedSawLock = g_nestedSawLock + 1;
    }
    g_log.nested = g_log.nested + 1;
    return;
  }
  ++g_log.longJobs;
  while (g_log.nested < g_log.untilNested) {
    {
      std::lock_guard<std::mutex> held(g_libraryLock);
      timespec t0{}, t{};
      clock_gettime(CLOCK_MONOTONIC, &t0);
      do {
        clock_gettime(CLOCK_MONOTONIC, &t);
      } while ((t.tv_sec - t0.tv_sec) * 1000000000L + (t.tv_nsec - t0.tv_nsec) < 3000000L);
    }
    FPGA_GetFrt();
  }
}

TEST_F(MainLoop, NestedPassesNeverRunInsideTheLongJobsLibraryCalls) {
  g_log = SliceLog{};
  g_log.untilNested = 30;
  g_nestedSawLock = 0;
  SR_Put(5, 2);
  SR_Put(167, 2);  // 2 ms slices: most of them fire while the lock is held
  Sys_AutoLoad = 1;
  Main_TestHook = LockHoldingLongJob;
  PGM_state = 2;
  The_Loop();
  PGM_state = 0;
  Sys_AutoLoad = 0;
  EXPECT_EQ(g_log.longJobs, 1);
  EXPECT_EQ(g_log.nested, 30);
  EXPECT_EQ(g_nestedSawLock, 0);
  EXPECT_EQ(Vint, 0);
}

// Long jobs that open a page under a slice timer armed by the program: each slice
// that interrupts the opening counts once (%SR206 measures the opening by them),
// the one the timer's signal asked for as the ones the clock brought.
void PageOpeningLongJob(int nested) {
  if (nested) {
    g_log.nested = g_log.nested + 1;
    return;
  }
  ++g_log.longJobs;
  openPageExec = 1;
  Enable_Interrupt(1);
  while (g_log.nested < g_log.untilNested) FPGA_GetFrt();
  openPageExec = 0;
}

TEST_F(MainLoop, EachSliceThatInterruptsAPageOpeningCountsOnce) {
  g_log = SliceLog{};
  g_log.untilNested = 3;
  ISRCountOnOpenPage = 0;
  SR_Put(5, 2);
  SR_Put(167, 10);
  Sys_AutoLoad = 1;
  Main_TestHook = PageOpeningLongJob;
  PGM_state = 2;
  The_Loop();
  PGM_state = 0;
  Sys_AutoLoad = 0;
  EXPECT_EQ(g_log.nested, 3);
  EXPECT_EQ(ISRCountOnOpenPage, 3u);
  ISRCountOnOpenPage = 0;
}

TEST_F(MainLoop, StoppedControllerNeverArmsTheSlice) {
  g_log = SliceLog{};
  g_log.busyMs = 100;
  SR_Put(5, 0);
  Main_TestHook = SlowLongJob;
  The_Loop();
  EXPECT_EQ(g_log.longJobs, 1);
  EXPECT_EQ(g_log.nested, 0);
}

// Long jobs that end within their slice leave no timer behind: no signal comes
// later to interrupt the pass-end wait.
TEST_F(MainLoop, ShortLongJobsLeaveNoTimerArmed) {
  g_log = SliceLog{};
  SR_Put(5, 2);
  SR_Put(167, 50);  // a slice far longer than the long jobs
  Sys_AutoLoad = 1;
  Main_TestHook = SlowLongJob;
  The_Loop();
  Sys_AutoLoad = 0;
  itimerval left{};
  ASSERT_EQ(getitimer(ITIMER_REAL, &left), 0);
  EXPECT_EQ(g_log.longJobs, 1);
  EXPECT_EQ(g_log.nested, 0);
  EXPECT_EQ(left.it_value.tv_sec, 0);
  EXPECT_EQ(left.it_value.tv_usec, 0);
}

TEST_F(MainLoop, DontTimeSliceFlagSuppressesTheSlice) {
  g_log = SliceLog{};
  g_log.busyMs = 100;
  SR_Put(5, 2);
  Sys_AutoLoad = 1;
  DntTmeSlc = 1;
  Main_TestHook = SlowLongJob;
  The_Loop();
  DntTmeSlc = 0;
  Sys_AutoLoad = 0;
  EXPECT_EQ(g_log.nested, 0);
}

TEST_F(MainLoop, ProtocolBlockIsNeverReadPastItsEnd) {
  // Ten drivers claimed by a block that holds none. The block ends where an
  // unreadable page starts: a read of a record behind it ends the test with a
  // fault in any build.
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  u8* pages = static_cast<u8*>(::mmap(nullptr, 2 * static_cast<size_t>(pageSize), PROT_READ | PROT_WRITE,
                                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(pages, MAP_FAILED);
  ASSERT_EQ(::mprotect(pages + pageSize, static_cast<size_t>(pageSize), PROT_NONE), 0);
  u8* shortTable = pages + pageSize - 24;
  std::memset(shortTable, 0, 24);
  LE_Put32(shortTable, 24);
  LE_Put32(shortTable + 8, 10);
  promgr_table = shortTable;
  ExecutePMGR_Loop();
  Sliced = 1;
  ExecutePMGR_Loop();
  Sliced = 0;
  promgr_table = nullptr;
  // No driver took a port from the block.
  for (const PmgrPort& p : pmgr_ports) EXPECT_EQ(p.loaded, 0);
  ::munmap(pages, 2 * static_cast<size_t>(pageSize));
}

TEST_F(MainLoop, WebStepsStartTheServerAfterAHundredPasses) {
  ToviaHttp = 1;
  ToviaServerState = 2;
  ToviaThreadCreated = 0;
  ToviaFtping = 0;
  BIS = 1;
  for (int i = 0; i < 101; ++i) MainThread_Pass();
  EXPECT_EQ(ToviaServerState, 2);  // not yet
  MainThread_Pass();
  // Created: 3, which the new thread moves on to 4 once it serves.
  const u8 created = __atomic_load_n(&ToviaServerState, __ATOMIC_ACQUIRE);
  EXPECT_TRUE(created == 3 || created == 4) << int(created);
  EXPECT_EQ(ToviaThreadCreated, 1);
  EXPECT_TRUE(WaitUntil([] { return __atomic_load_n(&ToviaServerState, __ATOMIC_ACQUIRE) == 4; }));

  // A download stops the server. The thread acts between its passes, under
  // demoMutex: held here, the main loop's 0 stays to be seen.
  pthread_mutex_lock(&demoMutex);
  Cmd_Downloading = 1;
  MainThread_Pass();
  EXPECT_EQ(ToviaServerState, 0);
  pthread_mutex_unlock(&demoMutex);
  Cmd_Downloading = 0;
  EXPECT_TRUE(WaitUntil([] {
    return __atomic_load_n(&ToviaServerState, __ATOMIC_ACQUIRE) == 1 &&
           __atomic_load_n(&ToviaThreadCreated, __ATOMIC_ACQUIRE) == 0;
  })) << "the thread ends and says so";

  // A new address while stopped asks for a restart.
  ToviaServerState = 1;
  ToviaUpdateNewIp = 1;
  MainThread_Pass();
  EXPECT_EQ(ToviaServerState, 2);
  EXPECT_EQ(ToviaUpdateNewIp, 0);
  ToviaHttp = 0;
  // The server thread ends before the test: it must not outlive the process's statics.
  ToviaServerState = 0;
  EXPECT_TRUE(WaitUntil([] { return __atomic_load_n(&ToviaThreadCreated, __ATOMIC_ACQUIRE) == 0; }));
}

TEST_F(MainLoop, PowerFailEndsTheLoop) {
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    PowerdownSignal = 1;
    The_Loop();
    _exit(42);  // reached only if the loop went on
  }
  int st = 0;
  waitpid(pid, &st, 0);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_NE(WEXITSTATUS(st), 42);
}

}  // namespace
