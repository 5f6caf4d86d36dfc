// Tools on the controller's programming port as a user runs them side by side: two
// tools on one port take turns (each is answered, or told the link is busy once the
// other kept it too long; never a frame of one inside the other's), and a bit
// reference (%Q1, %M3, ...) reads and writes one bit unless BITS says otherwise.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/progstore/controller_proc.h"
#include "support/temp_root.h"
#include "support/wait_until.h"
#include "tools/proglink/holder.h"
#include "tools/proglink/link.h"
#include "tools/tool_run.h"
#include "tools/proglink_running.h"

namespace tool_port_test {

using proglink::Bytes;
using proglink::Link;
using proglink::Status;

// Every proglink run here goes without a progress bar (--quiet).
struct Running : proglink_running::Running {
  ToolResult Proglink(std::vector<std::string> args, const std::string& scratch = "") {
    args.insert(args.begin(), "--quiet");
    return proglink_running::Running::Proglink(args, scratch);
  }
};

bool IsNumberLine(const std::string& s) {
  if (s.size() < 2 || s.back() != '\n') return false;
  for (size_t i = 0; i + 1 < s.size(); ++i)
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
  return true;
}

// A loop of uploads beside a loop of reads on the same port, as a user's script beside
// tools/start.sh's banner: every run is answered whole (the same bytes as alone), or
// told "link busy" (exit 6); none ends with a time-out, a bad frame or a wrong reply.
TEST(ToolPort, TwoToolLoopsOnOnePortAreEachAnsweredOrToldBusy) {
  Running r;
  ASSERT_TRUE(r.ctl.Start());
  ToolResult t = r.Proglink({"download", EXAMPLE_DIR});
  ASSERT_EQ(t.code, 0) << t.err;
  const std::string alone = r.Scratch("alone");
  std::string item0, item9;
  for (const char* item : {"0", "9"}) {
    t = r.Proglink({"upload", item, alone + "/item-" + item}, alone);
    ASSERT_EQ(t.code, 0) << t.err;
  }
  item0 = r.root.read("/alone/item-0");
  item9 = r.root.read("/alone/item-9");
  ASSERT_FALSE(item0.empty());

  std::vector<std::string> faults;
  std::mutex faultsMutex;
  std::atomic<bool> broken{false};  // the loops end at the first fault
  auto fault = [&](const std::string& what, const ToolResult& res) {
    broken = true;
    std::lock_guard<std::mutex> lock(faultsMutex);
    faults.push_back(what + ": exit " + std::to_string(res.code) + " out \"" + res.out + "\" err \"" + res.err + "\"");
  };
  // The wait is the tool's port wait: 10 s, or its --timeout when longer (these runs' 20 s).
  const std::string busyText = "proglink: link busy: another tool on " + r.ctl.Port() + " kept it for 20 s";
  std::atomic<int> runs{0}, answered{0}, toldBusy{0};
  // Each run is counted as answered or told busy (or is a fault): none is left over.
  auto busy = [&](const ToolResult& res) {
    ++runs;
    const bool told = res.code == 6 && res.err.rfind(busyText, 0) == 0;
    if (told) ++toldBusy;
    return told;
  };
  std::thread uploads([&] {
    const std::string dir = r.Scratch("uploads");
    for (int i = 0; i < 12 && !broken; ++i) {
      for (const char* item : {"9", "0"}) {
        const std::string file = dir + "/item-" + item;
        ::unlink(file.c_str());
        const ToolResult res = r.Proglink({"upload", item, file}, dir);
        if (busy(res)) continue;
        const std::string got = r.root.read(("/uploads/item-" + std::string(item)).c_str());
        if (res.code != 0 || got != (item[0] == '0' ? item0 : item9)) fault(std::string("upload ") + item, res);
        else ++answered;
      }
    }
  });
  // Two loops of reads, as the banner's and a user's own.
  auto gets = [&](const std::string& name) {
    const std::string dir = r.Scratch(name);
    for (int i = 0; i < 24 && !broken; ++i) {
      const ToolResult res = r.Proglink({"get", "%R2"}, dir);
      if (busy(res)) continue;
      if (res.code != 0 || !IsNumberLine(res.out)) fault("get %R2", res);
      else ++answered;
    }
  };
  std::thread banner([&] { gets("banner"); });
  gets("gets");
  banner.join();
  uploads.join();
  for (const std::string& f : faults) ADD_FAILURE() << f;
  EXPECT_EQ(answered + toldBusy, runs) << answered << " answered, " << toldBusy << " told busy";
  EXPECT_EQ(runs, 3 * 24);
}

// Another tool holds the port for its exchange: a proglink started then waits, the
// other tool's request (sent after proglink has the port open, in two writes) is
// answered as if it were alone, and once the port is released proglink has its turn
// and its answer. (The two halves go out back to back: a gap longer than %SR137, 500 ms,
// ends a frame, and proglink's start on a loaded machine can take that long.)
TEST(ToolPort, ASecondToolWaitsForTheFirstsExchangeToEnd) {
  Running r;
  ASSERT_TRUE(r.ctl.Start());
  uint32_t r101 = 0;
  ASSERT_TRUE(proglink::ParseRegister("%R101", &r101));
  ASSERT_EQ(r.Proglink({"set", "%R101", "4660"}).code, 0);

  Link first;
  first.SetTimeoutMs(20000);
  ASSERT_TRUE(r.ctl.Connect(first));
  ASSERT_EQ(first.Claim(0), Status::Ok);
  ToolResult second;
  const std::string dir = r.Scratch("second");
  std::thread other([&] { second = r.Proglink({"get", "%R101"}, dir); });
  // The second tool has the port open: it would send now unless it waits its turn.
  EXPECT_TRUE(WaitUntil([&] { return proglink::PortUsers(r.ctl.Port()).find("proglink") != std::string::npos; }));
  // get-mode (code 1) as a frame.
  const int wire = ::open(r.ctl.Port().c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(wire, 0);
  const Bytes frame = Link::Frame(0, 1, {first.node()});
  ASSERT_EQ(::write(wire, frame.data(), 2), 2);
  ASSERT_EQ(::write(wire, frame.data() + 2, frame.size() - 2), static_cast<ssize_t>(frame.size() - 2));
  ::close(wire);
  Bytes mode;
  int single = -1;
  EXPECT_EQ(first.ReadFrame(&mode, &single, 20000), Status::Ok) << single;
  EXPECT_EQ(mode, Bytes{0}) << "the controller is in stop";
  first.Unclaim();
  other.join();
  EXPECT_EQ(second.code, 0) << second.err;
  EXPECT_EQ(second.out, "4660\n");
}

// The port's turn, as every tool takes it: a free port is taken, one another tool holds
// is refused once the wait ends, and a lock that fails for another reason leaves the port
// untaken with that reason in the busy text.
TEST(ToolPort, ThePortLockTakesAFreePortAndRefusesAHeldOrFailedOne) {
  TempRoot dir;
  const std::string port = dir.path("/port");
  std::ofstream(port).flush();
  const int first = ::open(port.c_str(), O_RDWR | O_CLOEXEC), second = ::open(port.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  EXPECT_EQ(proglink::PortLock(first, 0), 0);
  EXPECT_EQ(proglink::PortLock(second, 0), EWOULDBLOCK);
  // (followed by the processes that have the port open: this test's own)
  EXPECT_EQ(proglink::PortBusyText(port, 2000, EWOULDBLOCK).rfind("link busy: another tool on " + port + " kept it for 2 s", 0),
            0u);
  EXPECT_EQ(proglink::PortLock(-1, 60000), EBADF);
  EXPECT_EQ(proglink::PortBusyText(port, 2000, EBADF), "link busy: cannot lock " + port + ": Bad file descriptor");
  ::close(first);
  EXPECT_EQ(proglink::PortLock(second, 0), 0);
  ::close(second);
  // A link whose lock fails does not take the port as its own.
  Link unopened;
  EXPECT_EQ(unopened.Claim(0), Status::Busy);
  EXPECT_EQ(unopened.ClaimError(), EBADF);
}

// A tool that keeps the port past the bound: the second one says so (exit 6), naming
// who has the port open, and sends nothing.
TEST(ToolPort, APortKeptPastTheBoundIsReportedBusy) {
  Running r;
  ASSERT_TRUE(r.ctl.Start());
  Link first;
  ASSERT_TRUE(r.ctl.Connect(first));
  ASSERT_EQ(first.Claim(0), Status::Ok);
  // The answer time-out (3 s) is below the bound: the bound holds.
  const ToolResult t =
      RunTool({PROGLINK_BINARY, "--timeout", "3000", "--port", r.ctl.Port(), "set", "%R101", "7"}, r.root.dir());
  EXPECT_EQ(t.code, 6) << t.err;
  EXPECT_NE(t.err.find("proglink: link busy: another tool on " + r.ctl.Port() + " kept it for 10 s (tools_tests (pid " +
                       std::to_string(::getpid()) + ") on ttyGS0)"),
            std::string::npos)
      << t.err;
  // ieclink's switch over the same port takes turns the same way.
  const ToolResult sw = RunTool({IECLINK_BINARY, "--timeout", "3000", "switch", "--serial", r.ctl.Port()}, r.root.dir());
  EXPECT_EQ(sw.code, 7) << sw.err;
  EXPECT_NE(sw.err.find("ieclink: switch: link busy: another tool on " + r.ctl.Port() + " kept it for 10 s (tools_tests (pid " +
                        std::to_string(::getpid()) + ") on ttyGS0)"),
            std::string::npos)
      << sw.err;
  first.Unclaim();
  // Nothing of the refused tools reached the controller.
  uint32_t r101 = 0;
  ASSERT_TRUE(proglink::ParseRegister("%R101", &r101));
  Bytes v;
  ASSERT_EQ(first.ReadRegister(r101, 16, &v), Status::Ok);
  EXPECT_EQ(v, (Bytes{0, 0}));
}

// %Q1 on beside %Q6: a bit reference reads its one bit, a write changes only its bit,
// and a wait compares the bit; BITS still reads the word.
TEST(ToolPort, BitReferencesReadAndWriteOneBit) {
  Running r;
  ASSERT_TRUE(r.ctl.Start());
  Link link;
  link.SetTimeoutMs(20000);
  ASSERT_TRUE(r.ctl.Connect(link));
  const struct {
    const char* first;  // the area's first bit; the sixth is on beside it
    const char* second;
    const char* sixth;
  } kAreas[] = {{"%Q1", "%Q2", "%Q6"}, {"%I1", "%I2", "%I6"},   {"%M1", "%M2", "%M6"},
                {"%T1", "%T2", "%T6"}, {"%QG1", "%QG2", "%QG6"}, {"%IG1", "%IG2", "%IG6"}};
  for (const auto& a : kAreas) {
    uint32_t at = 0;
    ASSERT_TRUE(proglink::ParseRegister(a.first, &at)) << a.first;
    ASSERT_EQ(link.WriteRegister(at, 16, {0x21, 0}), Status::Ok) << a.first;
    const struct {
      std::vector<std::string> args;
      const char* out;
    } kCases[] = {
        {{"get", a.first}, "1\n"},
        {{"get", a.second}, "0\n"},
        {{"get", a.sixth}, "1\n"},
        {{"get", a.first, "16"}, "33\n"},
        {{"wait", a.first, "=", "1", "--seconds", "3"}, "1\n"},
        {{"set", a.second, "1"}, ""},
        {{"get", a.first, "16"}, "35\n"},
        {{"set", a.first, "0"}, ""},
        {{"get", a.first, "16"}, "34\n"},
    };
    for (const auto& c : kCases) {
      const ToolResult t = r.Proglink(c.args);
      std::string cmd;
      for (const auto& w : c.args) cmd += " " + w;
      EXPECT_EQ(t.code, 0) << cmd << ": " << t.err;
      EXPECT_EQ(t.out, c.out) << cmd;
    }
  }
  // A value a bit cannot hold is refused before anything is sent.
  const ToolResult t = r.Proglink({"set", "%Q1", "33"});
  EXPECT_EQ(t.code, static_cast<int>(Status::Usage));
  EXPECT_NE(t.err.find("set: 33 does not fit in 1 bit (0..1)"), std::string::npos) << t.err;
}

}  // namespace tool_port_test
