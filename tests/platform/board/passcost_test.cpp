// While passes poll, the board's descriptors and device files are looked at
// only after something happened, and what the board tool does from outside is
// seen within one pass (one poll of the Ethernet step).
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "board_fixture.h"
#include "platform/devwatch.h"
#include "platform/nx_api.h"
#include "platform/pollset.h"
#include "platform/sci.h"
#include "platform/ssp2_xch.h"
#include "sim/serial.h"
#include "support/wait_until.h"

namespace {

int Tool(const std::string& args) {
  const std::string cmd = std::string(BOARD_TOOL) + " " + args + " 2>/dev/null";
  const int st = std::system(cmd.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// The pass's poll.
void Pass() { EnetThread(); }

// A pipe whose read end the pass watches, looked at once and drained.
void WatchedPipe(int p[2]) {
  ASSERT_EQ(::pipe2(p, O_NONBLOCK | O_CLOEXEC), 0);
  PollSet_Add(p[0]);
  Pass();
  PollSet_Drained(p[0]);
}
void CloseWatched(int p[2]) {
  PollSet_Remove(p[0]);
  ::close(p[0]);
  ::close(p[1]);
}

// Whether thread `tid` of this process sleeps in the kernel (state S).
bool Sleeping(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S';
}

using PassCost = BoardTest;

TEST_F(PassCost, InputIsReportedOnceAndHeldUntilItsReaderDrainedIt) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_NONBLOCK | O_CLOEXEC), 0);
  EXPECT_EQ(PollSet_Input(p[0]), PollSeen::Unknown) << "not in the set";
  PollSet_Add(p[0]);
  Pass();
  EXPECT_EQ(PollSet_Input(p[0]), PollSeen::Ready) << "a new member is looked at once";
  char b;
  EXPECT_LT(::read(p[0], &b, 1), 0);
  PollSet_Drained(p[0]);
  Pass();
  EXPECT_EQ(PollSet_Input(p[0]), PollSeen::Idle) << "nothing new: no reader's call";
  ASSERT_EQ(::write(p[1], "ab", 2), 2);
  Pass();
  EXPECT_EQ(PollSet_Input(p[0]), PollSeen::Ready);
  ASSERT_EQ(::read(p[0], &b, 1), 1);
  Pass();
  EXPECT_EQ(PollSet_Input(p[0]), PollSeen::Ready) << "one byte is still there: ready until drained";
  ASSERT_EQ(::read(p[0], &b, 1), 1);
  PollSet_Drained(p[0]);
  Pass();
  EXPECT_EQ(PollSet_Input(p[0]), PollSeen::Idle);
  PollSet_Remove(p[0]);
  EXPECT_EQ(PollSet_Input(p[0]), PollSeen::Unknown);
  ::close(p[0]);
  ::close(p[1]);
}

TEST_F(PassCost, DeviceFilesAndFoldersReadAsChangedOnlyAfterAChange) {
  const std::string file = root.path("/proc/watched"), folder = root.path("/sim/busfolder");
  std::ofstream(file) << "0";
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  struct Step {
    const char* what;
    void (*change)(const std::string& file, const std::string& folder);
    bool fileChanged, folderChanged;
  };
  const Step steps[] = {
      {"first question", nullptr, true, true},
      {"nothing done", nullptr, false, false},
      {"file rewritten", [](const std::string& f, const std::string&) { std::ofstream(f) << "1"; }, true, false},
      {"node joins the folder", [](const std::string&, const std::string& d) { std::ofstream(d + "/node"); }, false,
       true},
      {"node leaves", [](const std::string&, const std::string& d) { ::unlink((d + "/node").c_str()); }, false, true},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    if (s.change) s.change(file, folder);
    Pass();
    EXPECT_EQ(DevWatch_Changed(file), s.fileChanged);
    EXPECT_EQ(DevWatch_Changed(folder), s.folderChanged);
  }
}

TEST_F(PassCost, TheBoardToolsKeysAreSeenWithinOnePass) {
  Pass();
  Ssp2_Xch(0, 0, 0);  // the key file read once
  for (const char* cmd : {"key press f1", "key release f1"}) {
    SCOPED_TRACE(cmd);
    const bool press = cmd[4] == 'p';
    Pass();
    EXPECT_EQ(~Ssp2_Xch(0, 0, 0) & 0x3F, press ? 0u : 1u);
    ASSERT_EQ(Tool(cmd), 0);
    Pass();
    EXPECT_EQ(~Ssp2_Xch(0, 0, 0) & 0x3F, press ? 1u : 0u);
  }
}

TEST_F(PassCost, TheUsbLinkStateIsSeenWithinOnePass) {
  ASSERT_EQ(SCI4_Init(3), 1);
  const std::string attr = root.path("/sys/devices/platform/kdr-usb2-udc/gadget/suspended");
  Pass();
  USBPortMon();
  ASSERT_GE(sci4.FileDes, 0);
  std::ofstream(attr) << "1";
  Pass();
  USBPortMon();
  EXPECT_LT(sci4.FileDes, 0) << "the host suspended the link: port closed";
  Pass();
  USBPortMon();
  EXPECT_LT(sci4.FileDes, 0);
  std::ofstream(attr) << "0";
  Pass();
  USBPortMon();
  EXPECT_GE(sci4.FileDes, 0) << "the link is back: port open";
}

// A suspended link's descriptor number is not kept: the next file opened may get
// that number, and the port's writes must not land in it.
TEST_F(PassCost, ASuspendedUsbPortWritesNothingIntoTheFileThatTookItsNumber) {
  ASSERT_EQ(SCI4_Init(3), 1);
  const std::string attr = root.path("/sys/devices/platform/kdr-usb2-udc/gadget/suspended");
  std::ofstream(attr) << "0";
  Pass();
  USBPortMon();
  const int was = sci4.FileDes;
  std::ofstream(attr) << "1";
  Pass();
  USBPortMon();
  const std::string other = root.path("/other.bin");
  const int fd = ::open(other.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  ASSERT_EQ(fd, was) << "the freed number goes to the next file";
  SCI4_PutTx(3, 0x55);
  EXPECT_EQ(SCI4_CheckRx(3), 0) << "nothing received";
  EXPECT_LT(*FileDesForUSB, 0) << "the IEC serial functions find no port either";
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  EXPECT_EQ(st.st_size, 0);
  ::close(fd);
  std::ofstream(attr) << "0";
  Pass();
  USBPortMon();
  EXPECT_GE(sci4.FileDes, 0);
}

// An answer on the USB port is written at once and the call returns only after
// two ticks of the free-running clock (here a clock that moves one tick a read).
TEST_F(PassCost, AnAnswerOnTheUsbPortWaitsTwoTicks) {
  ASSERT_EQ(SCI4_Init(3), 1);
  std::ofstream(root.path("/sys/devices/platform/kdr-usb2-udc/gadget/suspended")) << "0";
  Pass();
  USBPortMon();
  ASSERT_GE(sci4.FileDes, 0);
  const int host = ::open(Sim_SerialHostPath("/dev/ttyGS0"), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(host, 0);
  static u64 ns = 0;
  FPGA_SetClockSource([](timespec* t) {
    ns += 100000;
    *t = timespec{static_cast<time_t>(1000 + ns / 1000000000), static_cast<long>(ns % 1000000000)};
  });
  FPGA_ResetTickBase();
  const u8 frame[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  const u32 before = FPGA_GetFrt();
  SCI4_PutnTx(3, frame, sizeof frame);
  EXPECT_GE(FPGA_GetFrt() - before, 3u) << "the call's own reads: two ticks apart at least";
  u8 got[16] = {};
  pollfd p{host, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 60000), 1);  // a bound only: the relay thread may be held off its core
  EXPECT_EQ(::read(host, got, sizeof got), 10);
  EXPECT_EQ(std::memcmp(got, frame, sizeof frame), 0);
  ::close(host);
}

// Between passes the board waits for input, up to pass_wait_us: input on a watched
// descriptor ends the wait at once, and 0 turns the wait off.
TEST_F(PassCost, ThePassWaitEndsWithInputAndIsOffAtZero) {
  using Clock = std::chrono::steady_clock;
  int p[2];
  ASSERT_NO_FATAL_FAILURE(WatchedPipe(p));
  Configure("pass_wait_us=30000");
  Board_Init();
  auto t0 = Clock::now();
  Board_PassEnd();
  EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(30)) << "nothing came: the whole wait";

  // An hour's wait, ended by the byte the other end writes while it waits.
  Configure("pass_wait_us=3600000000");
  Board_Init();
  const pid_t waiter = ::gettid();
  std::thread writer([&] {
    EXPECT_TRUE(WaitUntil([&] { return Sleeping(waiter); }));
    EXPECT_EQ(::write(p[1], "x", 1), 1);
  });
  t0 = Clock::now();
  Board_PassEnd();
  const auto waited = Clock::now() - t0;
  writer.join();
  EXPECT_LT(waited, std::chrono::minutes(5));
  Pass();
  EXPECT_EQ(PollSet_Input(p[0]), PollSeen::Ready);

  // Off: with nothing to read, the hour's wait set before is not waited.
  Configure("pass_wait_us=0");
  Board_Init();
  t0 = Clock::now();
  Board_PassEnd();
  EXPECT_LT(Clock::now() - t0, std::chrono::minutes(5));
  CloseWatched(p);
}

// The pass-end wait is the look of the pass after it: that pass asks the kernel
// nothing more while its set is unchanged. Input that came in during its work
// ends the following wait at once, and the pass after that sees it. A pass after
// no wait looks for itself.
TEST_F(PassCost, ThePassEndWaitIsTheLookOfThePassAfterIt) {
  using Clock = std::chrono::steady_clock;
  int p[2];
  ASSERT_NO_FATAL_FAILURE(WatchedPipe(p));
  Configure("pass_wait_us=1000");
  Board_Init();
  Board_PassEnd();  // nothing came
  ASSERT_EQ(::write(p[1], "x", 1), 1);
  Pass();
  ASSERT_EQ(PollSet_Input(p[0]), PollSeen::Idle) << "the wait's look stands: no look of the pass's own";

  Configure("pass_wait_us=3600000000");
  Board_Init();
  const auto t0 = Clock::now();
  Board_PassEnd();
  EXPECT_LT(Clock::now() - t0, std::chrono::minutes(5)) << "the waiting input ends the wait at once";
  Pass();
  EXPECT_EQ(PollSet_Input(p[0]), PollSeen::Ready) << "what the wait saw reaches the pass after it";

  char b;
  ASSERT_EQ(::read(p[0], &b, 1), 1);
  PollSet_Drained(p[0]);
  Pass();
  ASSERT_EQ(PollSet_Input(p[0]), PollSeen::Idle);
  // An answer is due: no wait, so the pass after it looks for itself.
  ASSERT_EQ(::write(p[1], "y", 1), 1);
  Enet_AnswerDue();
  Board_PassEnd();
  Pass();
  EXPECT_EQ(PollSet_Input(p[0]), PollSeen::Ready);
  CloseWatched(p);
}

}  // namespace
