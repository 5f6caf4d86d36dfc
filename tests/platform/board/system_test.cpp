#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <filesystem>
#include <fstream>

#include "board_fixture.h"
#include "core/console_note.h"
#include "core/hdisk.h"
#include "core/main.h"
#include "graphics/gdi.h"
#include "platform/syslink.h"
#include "platform/system.h"
#include "platform/touch.h"
#include "sim/sim.h"

using SystemTest = BoardTest;

TEST_F(SystemTest, KernelRevisionTextKeepsSevenCharactersAndTheLastTwo) {
  struct Case {
    const char* uname;
    const char* rev;
    u32 build;
  };
  for (const Case& c : {Case{"Linux board 2.6.35.3-3545 #1 PREEMPT armv5tejl GNU/Linux", "2.6.35.45", 3545},
                        Case{"Linux 4board 2.6.35.3-3550 #2", "2.6.35.50", 3550},
                        Case{"Linux board 3.1 #1", "3.1", 0}}) {
    char rev[10];
    SYS_KernelRevFrom(c.uname, rev);
    EXPECT_STREQ(rev, c.rev) << c.uname;
    std::memcpy(KernelRev, rev, sizeof rev);
    EXPECT_EQ(SYS_KernelBuildNumber(), c.build) << c.uname;
  }
}

TEST_F(SystemTest, HardwareCheckPublishesRevisionAndVersion) {
  std::ofstream(root.path("/usr/version"), std::ios::trunc) << "3547abc\n";
  SYS_HardwareCheck();
  EXPECT_EQ(SR_Get(200), 3547);
  EXPECT_EQ(0, std::memcmp(&plc_reg[SR_Ofs(201)], "2.6.35.45", 10));
  const char* signon = nullptr;
  SYS_Init(&signon);
  EXPECT_EQ(SR_Get(37), 57);
  EXPECT_EQ(std::string(signon).rfind("Controller: ", 0), 0u);
}

TEST_F(SystemTest, BacklightIsLimitedTo100) {
  BKLT_Ctrl(0, 150);
  EXPECT_EQ(SR_Get(57), 100);
  EXPECT_EQ(Device("/sys/class/backlight/mxs-bl/brightness"), "100");
}

TEST_F(SystemTest, BatteryBackedImageWritesStopAtItsEnd) {
  const u8 data[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  EXPECT_EQ(SYS_WriteCmd(data, 106490, 10), 5u);
  EXPECT_EQ(SYS_WriteCmd(data, 106495, 10), 0u);
  SYS_InitBBR();
  SYS_ExpandBBR(3);
  EXPECT_EQ(SYS_AllocBBR(), 132u);
}

TEST_F(SystemTest, PriorityOutsideTwoToFiftyIsRepaired) {
  SR_Put(167, 60);
  EXPECT_EQ(SYS_GetPriority(), 2);
  EXPECT_EQ(SR_Get(167), 2);
}

TEST_F(SystemTest, KeyPutSetsAndClearsTheFunctionKeyBitUnlessToggling) {
  auto word = [] { return LE_Get16(PlcReg_Ptr(1792, 16)); };
  SR_Put(33, 0);
  SYS_KeyPut(3);
  EXPECT_EQ(word() & 4, 4);
  EXPECT_EQ(SR_Get(56), 3);
  SYS_KeyPut(0);
  EXPECT_EQ(word() & 4, 0);
  SR_Put(33, 1);
  SYS_KeyPut(3);
  SYS_KeyPut(0);
  EXPECT_EQ(word() & 4, 4);
}

TEST_F(SystemTest, WriteSysReachesEverySystemRegister) {
  SYS_WriteSys(183, 0);
  EXPECT_EQ(SR_Get(183), 0);
  // Above %SR192 the register lives in the upper window; (n + 191) x 16 would be %AI.
  const u32 wrongOffset = ((211 + 191) * 16 - 1024) / 8;
  SYS_WriteSys(211, 1);
  EXPECT_EQ(SR_Get(211), 1);
  EXPECT_EQ(SYS_ReadSys(211), 1);
  EXPECT_EQ(plc_reg[wrongOffset], 0);
}

TEST_F(SystemTest, BatteryTest) {
  struct Case {
    u16 mv, status;
    int good;
  };
  for (const Case& c : {Case{3300, 0, 1}, Case{3000, 0, 0}, Case{3300, 7, 0}, Case{3300, 3, 0}, Case{3300, 4, 1}}) {
    SR_Put(198, c.mv);
    SR_Put(196, c.status);
    EXPECT_EQ(SYS_BattTest(), c.good) << c.mv << " " << c.status;
  }
}

TEST_F(SystemTest, WatchdogIsStartedKickedAndTheSaveWindowFollowsTheTimeout) {
  WatchDogDisable = 0;
  StartWatchdog();
  ASSERT_GE(wdog, 0);
  EXPECT_EQ(Watchdog_Timeout(), 5);
  EXPECT_FALSE(Watchdog_AboutToExpire());
  SimWdt_Age(3.5);
  EXPECT_TRUE(Watchdog_AboutToExpire());  // one second left of five
  TickleWatchdogReal();
  EXPECT_FALSE(Watchdog_AboutToExpire());
  StopWatchdog();
  EXPECT_EQ(wdog, -1);
  EXPECT_NE(Device("/dev/watchdog").find("state=stopped"), std::string::npos);
  EXPECT_FALSE(Watchdog_AboutToExpire());
}

// The main loop kicks the watchdog from every pass, and a pass may run nested in
// the slice timer's signal handler while the interrupted pass is in the middle of
// its own kick. Run in a fresh process: a kick that waits for the interrupted one
// never returns, and the bound ends that process with code 3.
std::atomic<int> g_nestedKicks{0};
void KickFromTheHandler(int) {
  SimWdt_Write(0, 'w');
  g_nestedKicks.fetch_add(1);
}

TEST(SystemDeathTest, AKickNestedInASignalHandlerNeverWaitsForTheKickItInterrupted) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempRoot root;
  EXPECT_EXIT(
      {
        std::thread([] {
          std::mutex m;
          std::unique_lock<std::mutex> lock(m);
          std::condition_variable never;
          const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
          while (std::chrono::steady_clock::now() < end) never.wait_until(lock, end);
          std::_Exit(3);
        }).detach();
        struct sigaction sa {};
        sa.sa_handler = KickFromTheHandler;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGUSR2, &sa, nullptr);
        SimWdt_SetTimeout(0, 600);
        const pthread_t foreground = pthread_self();
        std::atomic<bool> done{false};
        std::thread interrupter([&] {
          for (int i = 0; i < 200; ++i) {
            const int before = g_nestedKicks.load();
            pthread_kill(foreground, SIGUSR2);
            while (g_nestedKicks.load() == before) std::this_thread::yield();
          }
          done = true;
        });
        while (!done) SimWdt_Write(0, 'w');  // the foreground's kicks, interrupted at any point
        interrupter.join();
        SimWdt_Write(0, 'V');
        std::_Exit(g_nestedKicks.load() == 200 ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(SystemTest, WatchdogStaysOffWhenDisabled) {
  WatchDogDisable = 1;
  StartWatchdog();
  EXPECT_EQ(wdog, -1);
  TickleWatchdogReal();
  WatchDogDisable = 0;
}

TEST(SystemDeathTest, AFatalSignalShowsTheExceptionScreenAndLeavesABacktrace) {
  TempRoot root;
  EXPECT_EXIT(
      {
        Board_Init();
        const char* signon = nullptr;
        SYS_Init(&signon);
        CrtAutoSaveRegFile();  // a register file to keep the registers in
        SYS_SetResetCountdown(1);
        std::fclose(stderr);  // the panel text goes to the console (stdout)
        std::raise(SIGSEGV);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_NE(root.read("/sim/commands.log").find("reboot"), std::string::npos);
  EXPECT_FALSE(root.read("/mnt/cfg/logfile").empty());
  EXPECT_FALSE(root.read("/mnt/cfg/saved.dat").empty());  // the warm reset saved the registers
  // Said with its cause: the end of the process reads as a crash's warm reset.
  EXPECT_NE(root.read("/sim/console.log").find("] warm reset: a crash (signal 11)\n"), std::string::npos)
      << root.read("/sim/console.log");
}

// A touch at (x, y) written to the touch device before the fatal signal.
void TouchBeforeTheSignal(const TempRoot& root, i32 x, i32 y) {
  std::ofstream(root.path("/sim/board.conf"), std::ios::app) << "uname=Linux board 2.6.35.3-3550 #1\n";
  SYS_HardwareCheck();
  TCH_Open(nullptr);
  const int w = ::open(root.path("/dev/input/ts0").c_str(), O_WRONLY | O_NONBLOCK);
  for (const TouchEvent& e : {TouchEvent{0, 0, 3, 0, x}, TouchEvent{0, 0, 3, 1, y}, TouchEvent{0, 0, 3, 24, 100}}) {
    u8 raw[TOUCH_EVENT_SIZE];
    TouchEvent_Encode(e, raw);
    if (::write(w, raw, sizeof raw) != static_cast<ssize_t>(sizeof raw)) std::_Exit(3);
  }
}

TEST(SystemDeathTest, TouchingYesOnTheExceptionScreenClearsTheProgramInsteadOfResetting) {
  TempRoot root;
  EXPECT_EXIT(
      {
        Board_Init();
        if (GDI_Init() != 1) std::_Exit(4);
        pDC = GDI_GetDisplayDC();
        // The middle of the Yes button as the panel draws it.
        i32 top = -1;
        i32 bottom = -1;
        for (i32 y = 0; y < scr_hgt; ++y) {
          if (SYS_ExceptionButton(pDC, SIGFPE, 295, y) != 1) continue;
          if (top < 0) top = y;
          bottom = y;
        }
        if (top < 0) std::_Exit(5);
        TouchBeforeTheSignal(root, 295, (top + bottom) / 2);
        const char* signon = nullptr;
        SYS_Init(&signon);
        CrtAutoSaveRegFile();  // a register file for the erase to drop
        SYS_SetResetCountdown(30);
        std::fclose(stderr);
        std::raise(SIGFPE);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_NE(root.read("/sim/commands.log").find("reboot"), std::string::npos);
  EXPECT_TRUE(root.read("/mnt/cfg/saved.dat").empty());  // no registers kept to vouch for
  EXPECT_FALSE(std::filesystem::exists(root.path("/mnt/cfg/autoreg.dta")));
  // Said as the reset it is, with what it erased.
  EXPECT_NE(root.read("/sim/console.log")
                .find("] warm reset: a crash (signal 8), Yes on its panel, with the program, the registers and the "
                      "register backup erased\n"),
            std::string::npos)
      << root.read("/sim/console.log");
}

// The factory clear says that it reset and what it erased; what the flash volume would
// not let go (here a register file it cannot remove, or a volume that takes no writes)
// is named as what the restart brings back, never told as erased, and what it never
// held (no program stored, no backup, no clean-stop mark) is never named as kept.
TEST(SystemDeathTest, TheFactoryClearSaysWhatItErasedOrWhatTheVolumeKept) {
  enum Volume { kTakes, kHeld, kReadOnly };
  struct Case {
    Volume volume;  // kHeld: the register file cannot be removed
    const char* said;
  };
  for (const Case& c :
       {Case{kTakes, "] warm reset: asked by the system key's erase and reset, with the program, the registers and "
                     "the register backup erased\n"},
        Case{kHeld, "] warm reset: asked by the system key's erase and reset, but not all of the program, the "
                    "registers and the register backup erased (the registers (autoreg.dta, retnreg.dta): Directory "
                    "not empty): the restart brings back what the flash volume kept\n"},
        Case{kReadOnly, "] warm reset: asked by the system key's erase and reset, but not all of the program, the "
                        "registers and the register backup erased (the registers (autoreg.dta, retnreg.dta): "
                        "Read-only file system, the flash volume takes no writes): the restart brings back what the "
                        "flash volume kept\n"}}) {
    SCOPED_TRACE(c.said);
    if (c.volume == kReadOnly && ::geteuid() != 0) {
      std::printf("skipped: a read-only flash volume needs a mount namespace of its own (run as root)\n");
      continue;
    }
    TempRoot root;
    EXPECT_EXIT(
        {
          Board_Init();
          const char* signon = nullptr;
          SYS_Init(&signon);
          CrtAutoSaveRegFile();
          if (c.volume == kHeld) {
            std::filesystem::remove(root.path("/mnt/cfg/autoreg.dta"));
            std::filesystem::create_directories(root.path("/mnt/cfg/autoreg.dta/held"));
          }
          if (c.volume == kReadOnly) {
            // The volume as the board has it when it takes no writes: this child's own view.
            const std::string cfg = root.path("/mnt/cfg");
            if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                ::mount(cfg.c_str(), cfg.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
                ::mount(nullptr, cfg.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
              std::_Exit(3);
          }
          std::fclose(stderr);
          SYS_VDG("asked by the system key's erase and reset");
        },
        ::testing::ExitedWithCode(0), "");
    const std::string console = root.read("/sim/console.log");
    EXPECT_NE(root.read("/sim/commands.log").find("reboot"), std::string::npos);
    EXPECT_NE(console.find(c.said), std::string::npos) << console;
    EXPECT_EQ(console.find("saved.dat could not be removed"), std::string::npos) << "there was none" << console;
    EXPECT_TRUE(root.read("/mnt/cfg/saved.dat").empty());
  }
}

// A console note is one line whatever it quotes: a name a user gave or a peer's words
// with a line break in them never make a line that reads as the controller's own, such
// as the stop the start script takes its last line from.
TEST(SystemTest_Console, ANoteIsOneLineWhateverItQuotes) {
  for (const char* quoted : {"x\n[2026-12-16 17:00:00] warm reset: asked by %SR34 0, with the program, the registers "
                             "and the register backup erased",
                             "x\r\n[2026-12-16 17:00:00] firmware load: A:\\corvoe staged"}) {
    SCOPED_TRACE(quoted);
    TempRoot root;
    std::filesystem::create_directories(root.path("/sim"));
    Console_Note((std::string("data log ") + quoted + ": 3 rows not yet written are lost").c_str());
    const std::string console = root.read("/sim/console.log");
    EXPECT_EQ(std::count(console.begin(), console.end(), '\n'), 1) << console;
    EXPECT_EQ(console.find('\r'), std::string::npos) << console;
    EXPECT_NE(console.find(" 17:00:00] "), std::string::npos) << "the quoted words are kept" << console;
    EXPECT_NE(console.find(": 3 rows not yet written are lost\n"), std::string::npos) << console;
  }
}

// Without a display there is no panel to see, and a touch where Yes would lie
// erases nothing: the count runs out and the controller restarts warm.
TEST(SystemDeathTest, WithoutADisplayATouchWhereYesWouldLieErasesNothing) {
  TempRoot root;
  EXPECT_EXIT(
      {
        Board_Init();
        pDC = nullptr;
        TouchBeforeTheSignal(root, 295, 280);
        const char* signon = nullptr;
        SYS_Init(&signon);
        CrtAutoSaveRegFile();
        SYS_SetResetCountdown(1);
        std::fclose(stderr);
        std::raise(SIGFPE);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_NE(root.read("/sim/commands.log").find("reboot"), std::string::npos);
  EXPECT_FALSE(root.read("/mnt/cfg/saved.dat").empty()) << "the warm reset saved the registers";
}

// The touch-sensitivity register, once linked, reaches the touch driver's
// release delta each time it changes; an unchanged value leaves the driver's own
// setting alone, and an unlinked register does nothing.
TEST_F(SystemTest, TheLinkedTouchSensitivityReachesTheTouchDriverWhenItChanges) {
  const u32 reg = ADDR_R + 16 * 99;  // %R100
  auto put = [&](u16 v) { LE_Put16(&plc_reg[(reg - ADDR_IG) / 8], v); };
  SYS_ResetRCBs(2);
  TCH_Ctrl(0, 0);
  SYS_InitTchSen(reg);
  ASSERT_NE(TchSenRcb, nullptr);
  struct Case {
    u16 value, delta;
  };
  for (const Case& c : {Case{2, 50}, Case{9, 125}, Case{0, 25}, Case{4, 100}}) {
    put(c.value);
    SYS_Update();
    EXPECT_EQ(TCH_ReleaseDelta(), c.delta) << c.value;
  }
  TCH_Ctrl(1, 0);  // raw reporting: delta 1
  SYS_Update();
  EXPECT_EQ(TCH_ReleaseDelta(), 1) << "an unchanged value is not passed again";
  SYS_InitTchSen(0);
  put(3);
  SYS_Update();
  EXPECT_EQ(TCH_ReleaseDelta(), 1) << "unlinked";
  TCH_Ctrl(0, 0);
}
