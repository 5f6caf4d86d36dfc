// The IEC runtime's link in the real controller, driven by the ieclink tool as a
// user runs it: over TCP (port 1100, moved by CONTROLLER_PORT_OFFSET like every
// port of the controller) and over the USB programming port with its CRC.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "comm/cfg_builder.h"
#include "controller_proc.h"
#include "iec/cs_inject.h"
#include "iec/mb_peer.h"
#include "support/own_netns.h"
#include "support/wait_until.h"

namespace {

using proglink::Bytes;
using proglink::Link;
using proglink::Status;

struct Ran {
  int rc;
  std::string out;
};

Ran Shell(const std::string& cmd) {
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  std::string out;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  const int st = ::pclose(p);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The second application: a counter the program adds to with the guarded ADD, so
// that a forced value stays. The ladder block's bindings stay those of the example
// (its DINT 1 follows a register): the first DINT is a spare. Room for more
// 32-bit variables lets an on-line change add one.
const char kSecond[] =
    "app Second\ncycle 0\nalloc DINT 8\nvar Spare DINT\nvar Count DINT\nvar One DINT = 1\nvar Name STRING cap 8 = \"two\"\n"
    "task Main Cycle\nprogram Cycle\n  op 117 Count Count One\nend\n";
// Its on-line change: one more variable, initialised, counting too.
const char kSecondChanged[] =
    "app Second\ncycle 0\nalloc DINT 8\nvar Spare DINT\nvar Count DINT\nvar One DINT = 1\nvar Name STRING cap 8 = \"two\"\nvar Added DINT = 7\n"
    "task Main Cycle\nprogram Cycle\n  op 117 Count Count One\nend\n";

// A controller running the example IEC application, its Ethernet on.
void Prepare(ControllerProc& ctl) {
    const Bytes item = ReadFile(IEC_EXAMPLE_DIR "/item-0.bin");
    ASSERT_FALSE(item.empty());
    Link link;
    ASSERT_TRUE(ctl.Connect(link));
    ASSERT_EQ(link.SetMode(0), Status::Ok);
    ASSERT_EQ(link.CommLock(true), Status::Ok);
    ASSERT_EQ(link.Download(0, item, {}, nullptr), Status::Ok);
    // Ethernet on, so that the programming port listens on TCP.
    CfgBlock eth0(0xC0A80105, 0xFFFFFF00);
    eth0.General(1u << 15, 0, 0x0A010203, {{0, 0}, {0, 0}, {0, 0}}).Texts(true, {{"op", "pw", ""}});
    Bytes io = eth0.Bytes();
    for (u8 b : {0, 0, 0xFF, 0xFF}) io.push_back(b);
    ASSERT_EQ(link.Download(5, io, {}, nullptr), Status::Ok);
    ASSERT_EQ(link.CommLock(false), Status::Ok);
    ASSERT_EQ(link.SetMode(2), Status::Ok);
}

class IecLink : public ::testing::Test {
 protected:
  void SetUp() override {
    // As root the test (and the controller and tools it starts) get a network of
    // their own with the real ports; otherwise every port moves by an offset.
    netns_ = OwnNetworkNamespace();
    offset_ = netns_ ? 0 : CsFreeOffset(1100);
    if (offset_) ::setenv("CONTROLLER_PORT_OFFSET", std::to_string(offset_).c_str(), 1);
    else ::unsetenv("CONTROLLER_PORT_OFFSET");
    ::setenv("CONTROLLER_ROOT", root_.dir().c_str(), 1);
    ASSERT_TRUE(ctl_.Start());
    Prepare(ctl_);
  }
  void TearDown() override {
    ctl_.Stop(SIGTERM);
    if (HasFailure()) std::fprintf(stderr, "%s", ctl_.Stderr().c_str());
    EXPECT_EQ(ctl_.Stderr().find("runtime error"), std::string::npos) << ctl_.Stderr();
    EXPECT_EQ(ctl_.Stderr().find("Sanitizer"), std::string::npos) << ctl_.Stderr();
    ::unsetenv("CONTROLLER_PORT_OFFSET");
  }
  Ran Tool(const std::string& args) { return Shell(std::string(IECLINK_BINARY) + " --timeout 30000 " + args); }
  long Number(const std::string& args) {
    const Ran r = Tool(args);
    char* end = nullptr;
    const long v = std::strtol(r.out.c_str(), &end, 10);
    return r.rc == 0 && end != r.out.c_str() ? v : -1;
  }
  std::string Write(const char* name, const std::string& text) {
    const std::string path = root_.dir() + "/" + name;
    std::ofstream(path) << text;
    return path;
  }
  TempRoot root_;
  ControllerProc ctl_{root_};
  int offset_ = 0;
  bool netns_ = false;
};

TEST_F(IecLink, OverTcpTheToolFindsDownloadsStartsWatchesForcesChangesAndHotStarts) {
  if (!netns_) GTEST_SKIP() << "needs a network namespace of its own (run as root)";
  // Before the switch the runtime's port is closed.
  EXPECT_EQ(Tool("state").rc, 2);
  // The switch goes over the programming port on TCP, once the network is up.
  Ran sw;
  EXPECT_TRUE(WaitUntil([&] { return (sw = Tool("switch --tcp 127.0.0.1")).rc == 0; })) << sw.out;
  const Ran disc = Tool("discover");
  EXPECT_EQ(disc.rc, 0);
  EXPECT_EQ(disc.out, "disc:" + std::to_string(1100 + offset_) + "," + std::to_string(9000 + offset_) + ",T5\n");
  EXPECT_EQ(Tool("connect").out, "connected, event port 9000\n");  // the example has no password
  const Ran state = Tool("state");
  EXPECT_EQ(state.rc, 0);
  EXPECT_NE(state.out.find("application Example state 0x"), std::string::npos) << state.out;
  EXPECT_NE(state.out.find("running"), std::string::npos) << state.out;
  // The example's variables by name and by table index.
  const Ran read = Tool("read Label Gain Period");
  EXPECT_EQ(read.out, "Label = example\nGain = 1.5\nPeriod = 500ms\n");
  // The example publishes its total (identifier 1, a DINT) and its label (2, a STRING):
  // a class-4 client gets both.
  const Ran pub = Tool("events --mask 4 --count 2 --seconds 60");
  EXPECT_EQ(pub.rc, 0);
  EXPECT_NE(pub.out.find("code 255 client 1 date"), std::string::npos) << pub.out;
  EXPECT_NE(pub.out.find(" 00 01 02 00 01 "), std::string::npos) << pub.out;  // identifier, type, index
  EXPECT_NE(pub.out.find(" 00 02 05 00 01 07 65 78 61 6d 70 6c 65"), std::string::npos) << pub.out;  // "example"
  const long t1 = Number("read Total");
  EXPECT_TRUE(WaitUntil([&] { return Number("read DINT:1") > t1; }));
  // A download needs the application stopped.
  const std::string second = Write("second.t5", kSecond);
  EXPECT_EQ(Tool("download " + second).rc, 4);
  EXPECT_EQ(Tool("stop").out, "stop: done\n");
  EXPECT_EQ(Tool("state").rc, 6);
  const Ran dl = Tool("download " + second);
  ASSERT_EQ(dl.rc, 0) << dl.out;
  EXPECT_NE(Tool("state").out.find("application Second"), std::string::npos);
  EXPECT_EQ(Tool("start").rc, 4);  // the download's end started it already
  EXPECT_EQ(Tool("read Name").out, "two\n");
  EXPECT_TRUE(WaitUntil([&] { return Number("read Count") > 10; }));
  // Forced: the program no longer moves it; released: it counts on from there.
  ASSERT_EQ(Tool("force Count 42").rc, 0);
  EXPECT_TRUE(WaitUntil([&] { return Tool("read Count").out == "42 F\n"; }));
  EXPECT_EQ(Tool("read Count").out, "42 F\n");
  ASSERT_EQ(Tool("write Name hello").rc, 0);
  EXPECT_TRUE(WaitUntil([&] { return Tool("read Name").out == "hello\n"; }));
  ASSERT_EQ(Tool("unforce Count").rc, 0);
  EXPECT_TRUE(WaitUntil([&] { return Number("read Count") > 42; }));
  // On-line change: values kept, the new variable gets its initial value.
  const Ran ch = Tool("change " + Write("changed.t5", kSecondChanged));
  ASSERT_EQ(ch.rc, 0) << ch.out;
  EXPECT_EQ(Tool("read Added").out, "7\n");
  EXPECT_EQ(Tool("read Name").out, "hello\n");
  EXPECT_GT(Number("read Count"), 42);
  // An event client (application class only) sees the stop and the hot start, each with
  // the variable exchange closed (code 9) and opened (code 8).
  FILE* events = ::popen((std::string(IECLINK_BINARY) + " events --mask 1 --count 4 --seconds 60").c_str(), "r");
  char line[256];
  ASSERT_TRUE(std::fgets(line, sizeof line, events));
  ASSERT_STREQ(line, "subscribed\n");
  // Stop and hot start: the counter goes on from its saved value.
  ASSERT_EQ(Tool("stop").rc, 0);
  const long saved = Number("--timeout 1 read Count");
  EXPECT_EQ(saved, -1);  // no application
  ASSERT_EQ(Tool("hot").out, "hot start: done\n");
  EXPECT_GT(Number("read Count"), 42);
  EXPECT_EQ(Tool("read Added").out, "7\n");
  std::string seen;
  while (std::fgets(line, sizeof line, events)) seen += line;
  ::pclose(events);
  EXPECT_NE(seen.find("class 1 code 6 client 1"), std::string::npos) << seen;
  EXPECT_NE(seen.find("class 1 code 9 client 1"), std::string::npos) << seen;
  EXPECT_NE(seen.find("class 1 code 8 client 1"), std::string::npos) << seen;
  EXPECT_NE(seen.find("class 1 code 5 client 1"), std::string::npos) << seen;
  // Files of the runtime: put, get back the same, delete.
  const std::string local = Write("note.txt", "a note for the runtime\n");
  const Ran put = Tool("put " + local + " note.txt");
  EXPECT_EQ(put.rc, 0) << put.out;
  EXPECT_EQ(Tool("get note.txt").out, "a note for the runtime\n");
  EXPECT_EQ(Tool("rm note.txt").rc, 0);
  EXPECT_EQ(Tool("get note.txt").rc, 6);
  EXPECT_EQ(Tool("nonsense").rc, 1);
}

TEST_F(IecLink, OverTheUsbPortFramesCarryTheirCrcAndTheCommandMarkerGivesThePortBack) {
  const std::string port = ctl_.Port();
  const Ran sw = Tool("--serial " + port + " switch");
  ASSERT_EQ(sw.rc, 0) << sw.out;
  const Ran state = Tool("--serial " + port + " state");
  EXPECT_NE(state.out.find("application Example"), std::string::npos) << state.out;
  EXPECT_EQ(Tool("--serial " + port + " read Label").out, "example\n");
  // While the runtime holds the port the controller's protocol gets no answer.
  {
    Link link;
    ASSERT_TRUE(ctl_.Connect(link));
    link.SetTimeoutMs(300);
    Bytes id;
    EXPECT_NE(link.Query(9, {}, &id), Status::Ok);
  }
  // That query's bytes reached the runtime as a broken frame: half a frame is
  // dropped after 500 ms of silence, then the marker block is seen.
  Link link;
  ASSERT_TRUE(ctl_.Connect(link));
  link.SetTimeoutMs(300);
  Bytes id;
  EXPECT_TRUE(WaitUntil([&] {
    return Tool("--serial " + port + " release").rc == 0 && link.Query(9, {}, &id) == Status::Ok;
  }));
  EXPECT_EQ(Tool("--serial " + port + " --timeout 300 state").rc, 3);
}

// An application with a Modbus configuration in the running controller: pymodbus
// servers polled over TCP and UDP (values read with the tool), a stopped server
// seen in the error variables and recovered once it is back, and the server table
// read and written by mbpoll on the runtime's port once the switch opened it.
TEST_F(IecLink, ModbusConfigurationPollsServersAndServesItsTableOnTheRuntimePort) {
  if (!netns_) GTEST_SKIP() << "needs a network namespace of its own (run as root)";
  if (!HavePymodbus() || !HavePeer("/usr/bin/mbpoll")) GTEST_SKIP() << "python3-pymodbus or mbpoll is not installed";
  const u16 tcp = FreeLoopbackPort(SOCK_STREAM), udp = FreeLoopbackPort(SOCK_DGRAM);
  auto tcpServer = std::make_unique<PyServer>(false, tcp);
  PyServer udpServer(true, udp);
  const std::string app = "app MbPlant\ncycle 10\nalloc DINT 8\nvar Spare DINT\nvar A INT\nvar B INT\nvar ErrA DINT\n"
                          "var ErrB DINT\nvar Good DINT\nvar H0 INT = 4321\nvar H1 INT\n"
                          "task Main Cycle\nprogram Cycle\n  COPY Spare Spare\nend\n"
                          "mbdevice 1 127.0.0.1 port=" + std::to_string(tcp) + " reconnect=200\n"
                          "mbdevice 2 UDP:127.0.0.1 port=" + std::to_string(udp) + "\n"
                          "mbdevice 3 Plant server=1\n"
                          "mbrequest 1 1 7 3 1 1 periodic=100 timeout=500\n"
                          "mbrequest 2 2 7 3 3 1 periodic=100 timeout=500\n"
                          "mbrequest 3 3 0 3 0 2\n"
                          "mbvar A 1 0\nmbvar ErrA 1 0 role=error\nmbvar Good 1 0 role=good\n"
                          "mbvar B 2 0\nmbvar ErrB 2 0 role=error\n"
                          "mbvar H0 3 0\nmbvar H1 3 1\n";
  Ran sw;
  EXPECT_TRUE(WaitUntil([&] { return (sw = Tool("switch --tcp 127.0.0.1")).rc == 0; })) << sw.out;
  // The example's own table: its scan total in registers 1-2 (as mbpoll counts them).
  const std::string port = std::to_string(1100 + offset_);
  std::string out;
  EXPECT_EQ(RunPeer({"/usr/bin/mbpoll", "-o", "5", "-m", "tcp", "-p", port, "-a", "1", "-t", "4:int", "-B", "-r", "1", "-1",
                     "127.0.0.1"}, [] {}, &out), 0) << out;
  const size_t at = out.find("[1]: \t");
  ASSERT_NE(at, std::string::npos) << out;
  EXPECT_GT(std::atol(out.c_str() + at + 6), 0) << out;
  EXPECT_EQ(Tool("stop").out, "stop: done\n");
  const Ran dl = Tool("download " + Write("plant.t5", app));
  ASSERT_EQ(dl.rc, 0) << dl.out;
  EXPECT_TRUE(WaitUntil([&] { return Tool("read A B ErrA").out == "A = 22\nB = 44\nErrA = 0\n"; }))
      << Tool("read A B ErrA ErrB").out;
  EXPECT_TRUE(WaitUntil([&] { return Number("read Good") > 2; })) << "polled periodically";
  tcpServer.reset();
  EXPECT_TRUE(WaitUntil([&] { return Number("read ErrA") == 130; })) << Tool("read ErrA").out;
  ASSERT_EQ(Tool("write A 0").rc, 0);
  tcpServer = std::make_unique<PyServer>(false, tcp);
  EXPECT_TRUE(WaitUntil([&] { return Tool("read A ErrA").out == "A = 22\nErrA = 0\n"; })) << Tool("read A ErrA").out;
  // The server table on the runtime's port (1100).
  EXPECT_EQ(RunPeer({"/usr/bin/mbpoll", "-o", "5", "-m", "tcp", "-p", port, "-a", "1", "-t", "4", "-r", "1", "-c", "1", "-1",
                     "127.0.0.1"}, [] {}, &out), 0) << out;
  EXPECT_NE(out.find("[1]: \t4321"), std::string::npos) << out;
  EXPECT_EQ(RunPeer({"/usr/bin/mbpoll", "-o", "5", "-m", "tcp", "-p", port, "-a", "1", "-t", "4", "-r", "2", "-1", "127.0.0.1",
                     "777"}, [] {}, &out), 0) << out;
  EXPECT_TRUE(WaitUntil([&] { return Tool("read H1").out == "777\n"; })) << Tool("read H1").out;
}

// Two controllers, the second one's ports moved by 100: the second application's
// bound variable follows the first one's published counter, and its link status
// shows the first application stopped (4), running (0) and gone (2 or 3).
const char kPublisher[] =
    "app Pub\ncycle 0\nvar Count DINT\nvar One DINT = 1\n"
    "task Main Cycle\nprogram Cycle\n  ADD Count Count One\nend\npublish Count 5\n";
const char kConsumer[] =
    "app Sub\ncycle 0\nvar Got DINT\nvar Code INT\nvar Day UDINT\n"
    "task Main Cycle\nprogram Cycle\nend\n"
    "exchange 127.0.0.1 9000\nimport Got 5\nlinkstatus Code code\nremotedate Day\n";

TEST_F(IecLink, TheSecondControllersVariablesFollowTheFirstOnesPublishedCounter) {
  if (!netns_) GTEST_SKIP() << "needs a network namespace of its own (run as root)";
  Ran sw;
  ASSERT_TRUE(WaitUntil([&] { return (sw = Tool("switch --tcp 127.0.0.1")).rc == 0; })) << sw.out;
  ASSERT_EQ(Tool("stop").rc, 0);
  ASSERT_EQ(Tool("download " + Write("pub.t5", kPublisher)).rc, 0);
  // A subscription of its own: two changes of the counter come as lines.
  FILE* watch = ::popen((std::string(IECLINK_BINARY) + " --timeout 30000 watch Count --count 2 --seconds 60").c_str(), "r");
  char line[256];
  ASSERT_TRUE(std::fgets(line, sizeof line, watch));
  EXPECT_STREQ(line, "subscribed\n");
  std::string seen;
  while (std::fgets(line, sizeof line, watch)) seen += line;
  EXPECT_EQ(::pclose(watch), 0) << seen;
  EXPECT_EQ(std::count(seen.begin(), seen.end(), '\n'), 2) << seen;
  EXPECT_EQ(seen.rfind("Count ", 0), 0u) << seen;

  TempRoot rootB;
  ControllerProc b{rootB};
  ::setenv("CONTROLLER_PORT_OFFSET", "100", 1);
  ::setenv("CONTROLLER_ROOT", rootB.dir().c_str(), 1);
  ASSERT_TRUE(b.Start());
  Prepare(b);
  auto toolB = [&](const std::string& args) { return Tool(args); };
  ASSERT_TRUE(WaitUntil([&] { return (sw = toolB("switch --tcp 127.0.0.1")).rc == 0; })) << sw.out;
  ASSERT_EQ(toolB("stop").rc, 0);
  const Ran dl = toolB("download " + Write("sub.t5", kConsumer));
  ASSERT_EQ(dl.rc, 0) << dl.out;
  auto numberB = [&](const char* var) {
    const Ran r = toolB(std::string("read ") + var);
    return r.rc == 0 ? std::strtol(r.out.c_str(), nullptr, 10) : -1;
  };
  ASSERT_TRUE(WaitUntil([&] { return numberB("Got") > 0 && numberB("Code") == 0; })) << toolB("read Got Code").out;
  const long got = numberB("Got");
  EXPECT_TRUE(WaitUntil([&] { return numberB("Got") > got; }));
  EXPECT_GT(numberB("Day"), 0);  // the stamps came along
  // The first application stops: 4; it starts again: 0 and the values move on.
  ::unsetenv("CONTROLLER_PORT_OFFSET");
  ASSERT_EQ(Tool("stop").rc, 0);
  ::setenv("CONTROLLER_PORT_OFFSET", "100", 1);
  EXPECT_TRUE(WaitUntil([&] { return numberB("Code") == 4; })) << toolB("read Code").out;
  ::unsetenv("CONTROLLER_PORT_OFFSET");
  ASSERT_EQ(Tool("start").rc, 0);
  ::setenv("CONTROLLER_PORT_OFFSET", "100", 1);
  EXPECT_TRUE(WaitUntil([&] { return numberB("Code") == 0; })) << toolB("read Code").out;
  // The first controller dies: not connected or timed out.
  ctl_.Stop(SIGKILL);
  EXPECT_TRUE(WaitUntil([&] {
    const long code = numberB("Code");
    return code == 2 || code == 3;
  })) << toolB("read Code").out;
  b.Stop(SIGTERM);
  EXPECT_EQ(b.Stderr().find("Sanitizer"), std::string::npos) << b.Stderr();
  ::unsetenv("CONTROLLER_PORT_OFFSET");
}

}  // namespace
