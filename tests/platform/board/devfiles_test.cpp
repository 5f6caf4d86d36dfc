// The simulated board's device files behind a busy disk. On the board a write to the
// backlight's attribute, the watchdog, the clock chip, the output shift register or a
// register costs the caller microseconds; here each is a file on the host's disk. A
// write the disk holds (slow_devices.c, linked in) must not hold the caller, the caller
// reads back what it wrote, and the file holds it once the disk lets it go.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "board_fixture.h"
#include "core/main.h"
#include "platform/persist.h"
#include "platform/rtclock.h"
#include "platform/ssp2_xch.h"
#include "platform/system.h"
#include "sim/devfiles.h"
#include "support/wait_until.h"

namespace {

class DevFilesTest : public BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    // What the board's start wrote is in its files before the disk is slowed.
    ASSERT_TRUE(SimDevFile_Settle(60000));
    std::ofstream(control) << "0";
    const std::string devices = root.dir() + "/sys:" + root.dir() + "/dev:" + root.dir() + "/proc:" + root.dir() + "/sim";
    ::setenv("SLOW_DEVICE_FILE", control.c_str(), 1);
    ::setenv("SLOW_DEVICE_PATHS", devices.c_str(), 1);
  }
  void TearDown() override {
    std::ofstream(control) << "0";
    EXPECT_TRUE(SimDevFile_Settle(60000));
    ::unsetenv("SLOW_DEVICE_FILE");
    ::unsetenv("SLOW_DEVICE_PATHS");
    BoardTest::TearDown();
  }
  // How long the disk holds a write (ms); each write it held is a line of its ".held".
  const std::string control = root.path("/held-ms");
};

std::string Word(const std::string& raw, int i) {
  return raw.size() >= 4u * (i + 1) ? std::to_string(LE_Get32(raw.data() + 4 * i)) : "missing";
}
std::string Whole(const std::string& text) { return text; }

TEST_F(DevFilesTest, AWriteTheDiskHoldsHoldsNotTheCallerWhoReadsBackWhatItWrote) {
  struct Case {
    const char* what;
    const char* target;
    std::function<void()> write;
    std::function<std::string(const std::string&)> shown;  // what the file's text shows
    std::string want;
    std::function<bool()> readsBack;  // the caller's own view holds what it wrote
    std::function<void()> undo;
  };
  static const u16 kClock[7] = {0, 0, 12, 6, 5, 2031, 0};
  const Case cases[] = {
      {"backlight", "/sys/class/backlight/mxs-bl/brightness", [] { BKLT_Ctrl(0, 42); }, Whole, "42",
       [] { return SR_Get(57) == 42; }, [] {}},
      {"watchdog", "/dev/watchdog",
       [] {
         WatchDogDisable = 0;
         StartWatchdog();
       },
       [](const std::string& t) { return t.substr(0, t.find("left=")); }, "state=running\ntimeout=5\n",
       [] { return Watchdog_Timeout() == 5; }, [] { StopWatchdog(); }},
      {"clock", "/dev/rtc0",
       [] {
         RTCClose();
         RtcSet(kClock);
       },
       Whole, "2031-05-06 12:00:00\n", [] { return RTCTime[5] == 2031 && RTCTime[4] == 5 && RTCTime[3] == 6; },
       [] {}},
      // The shadow is read again as it changes (another program may write it): the
      // controller's own write, not yet in the file, reads back as written.
      {"output shift register", "/proc/Ssp2_Out_Data", [] { Ssp2_Xch(0x0A5, 0, 2); },
       [](const std::string& t) { return Word(t, 2); }, "165",
       [] {
         Ssp2_Xch(0, 0, 2);
         return Ssp2OutData[2] == 0x0A5;
       },
       [] {}},
      {"reset-surviving register", "/sim/persistent.bin", [] { Persist_Write(4, 0x12345678); },
       [](const std::string& t) { return Word(t, 4); }, "305419896", [] { return Persist_Read(4) == 0x12345678; },
       [] {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string before = root.read(c.target);
    const size_t heldBefore = root.read("/held-ms.held").size();
    std::ofstream(control) << "600000";
    std::atomic<bool> returned{false};
    std::thread caller([&] {
      c.write();
      returned = true;
    });
    // The disk holds the write (whoever makes it)...
    const std::string folder = root.dir() + std::string(c.target).substr(0, std::string(c.target).rfind('/') + 1);
    EXPECT_TRUE(WaitUntil([&] { return root.read("/held-ms.held").find(folder, heldBefore) != std::string::npos; }))
        << root.read("/held-ms.held");
    // ... and the caller goes on all the same, with what it wrote.
    const bool wentOn = WaitUntil([&] { return returned.load(); }, std::chrono::seconds(20));
    EXPECT_TRUE(wentOn) << "the caller waited for the disk";
    EXPECT_EQ(root.read(c.target), before);
    if (wentOn) {
      EXPECT_TRUE(c.readsBack());
    }
    std::ofstream(control) << "0";
    caller.join();
    EXPECT_TRUE(WaitUntil([&] { return c.shown(root.read(c.target)) == c.want; })) << root.read(c.target);
    c.undo();
  }
}

}  // namespace
