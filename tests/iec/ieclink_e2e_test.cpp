// The IEC runtime's link in the real controller, driven by the ieclink tool as a
// user runs it: over TCP (port 1100, moved by CONTROLLER_PORT_OFFSET like every
// port of the controller) and over the USB programming port with its CRC.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "comm/cfg_builder.h"
#include "controller_proc.h"
#include "iec/cs_inject.h"
#include "iec/mb_peer.h"
#include "support/own_netns.h"
#include "support/wait_until.h"
#include "tools/ieclink/client.h"
#include "tools/t5img/t5img.h"

// The source compiles in one batch with others of its program: its helpers
// keep to its own namespace.
namespace ieclink_e2e_test {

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
    const Bytes item = ReadFileBytes(IEC_EXAMPLE_DIR "/item-0.bin");
    ASSERT_FALSE(item.empty());
    Link link;
    ASSERT_TRUE(ctl.Connect(link));
    // Ethernet on, so that the programming port listens on TCP.
    CfgBlock eth0(0xC0A80105, 0xFFFFFF00);
    eth0.General(1u << 15, 0, 0x0A010203, {{0, 0}, {0, 0}, {0, 0}}).Texts(true, {{"op", "pw", ""}});
    Bytes io = eth0.Bytes();
    for (u8 b : {0, 0, 0xFF, 0xFF}) io.push_back(b);
    ASSERT_EQ(DownloadWhole(link, {{0, item}, {5, io}}), Status::Ok);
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
  // The runtime takes the link over TCP.
  void SwitchToTcp() {
    Ran sw;
    EXPECT_TRUE(WaitUntil([&] { return (sw = Tool("switch --tcp 127.0.0.1")).rc == 0; })) << sw.out;
  }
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
  EXPECT_EQ(Tool("state").rc, 1);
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
  // One value a line in the order asked, for one variable as for several; --names names them.
  EXPECT_EQ(Tool("read Label").out, "example\n");
  EXPECT_EQ(Tool("read Label Gain Period").out, "example\n1.5\n500ms\n");
  EXPECT_EQ(Tool("read --names Label Gain Period").out, "Label = example\nGain = 1.5\nPeriod = 500ms\n");
  EXPECT_EQ(Tool("read --names Label").out, "Label = example\n");
  // A watch of the rises alone: the total counts up.
  const Ran rises = Tool("watch Total --up 10 --count 1 --seconds 120");
  EXPECT_EQ(rises.rc, 0) << rises.out;
  EXPECT_EQ(rises.out.rfind("subscribed\nTotal ", 0), 0u) << rises.out;
  // The example publishes its total (identifier 1, a DINT) and its label (2, a STRING):
  // a class-4 client gets both.
  const Ran pub = Tool("events --mask 4 --count 2 --seconds 60");
  EXPECT_EQ(pub.rc, 0);
  // The client's number is the event server's place it got: the watch's place may
  // not be free yet when this client comes.
  EXPECT_TRUE(std::regex_search(pub.out, std::regex("code 255 client [1-8] date"))) << pub.out;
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
  // Each tool run is a client of its own: the number it gets depends on whether the
  // server has yet seen the previous run's connection close.
  for (const char* code : {"6", "9", "8", "5"})
    EXPECT_TRUE(std::regex_search(seen, std::regex(std::string("class 1 code ") + code + " client [1-9]")))
        << code << "\n" << seen;
  // Files of the runtime: put, get back the same, delete.
  const std::string local = Write("note.txt", "a note for the runtime\n");
  const Ran put = Tool("put " + local + " note.txt");
  EXPECT_EQ(put.rc, 0) << put.out;
  EXPECT_EQ(Tool("get note.txt").out, "a note for the runtime\n");
  EXPECT_EQ(Tool("rm note.txt").rc, 0);
  EXPECT_EQ(Tool("get note.txt").rc, 6);
  EXPECT_EQ(Tool("nonsense").rc, 2);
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
  // dropped after 500 ms of silence, then the marker block is seen. A query that
  // still meets the runtime is such a frame again: it waits a second for its answer,
  // so that the next marker comes after that silence (a shorter wait kept the port
  // busy with broken frames, and the marker got through only by chance).
  Link link;
  ASSERT_TRUE(ctl_.Connect(link));
  link.SetTimeoutMs(1000);
  Bytes id;
  EXPECT_TRUE(WaitUntil([&] {
    return Tool("--serial " + port + " release").rc == 0 && link.Query(9, {}, &id) == Status::Ok;
  }));
  EXPECT_EQ(Tool("--serial " + port + " --timeout 300 state").rc, 3);
}

// A force holds against the program's guarded writes, and the tool says so with the
// value; a program that writes the variable with the plain instruction changes it
// all the same, and the tool says that instead of nothing.
TEST_F(IecLink, ForceSaysWhetherTheValueHolds) {
  const std::string t = "--serial " + ctl_.Port() + " ";
  const Ran sw = Tool(t + "switch");
  ASSERT_EQ(sw.rc, 0) << sw.out;
  const std::string counter = "app Counter\ncycle 0\nvar Count DINT\nvar One DINT = 1\ntask Main Cycle\nprogram Cycle\n";
  struct Case {
    const char* add;
    int rc;
    const char* says;
  };
  const Case cases[] = {
      {"  ADD Count Count One\n", 4, "Count is locked, but the program still writes it"},
      {"  op 117 Count Count One\n", 0, "Count = 42 F\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.add);
    ASSERT_EQ(Tool(t + "stop").rc, 0);
    const Ran dl = Tool(t + "download " + Write("counter.t5", counter + k.add + "end\n"));
    ASSERT_EQ(dl.rc, 0) << dl.out;
    EXPECT_TRUE(WaitUntil([&] { return Number(t + "read Count") > 10; }));
    const Ran f = Tool(t + "force Count 42");
    EXPECT_EQ(f.rc, k.rc) << f.out;
    EXPECT_NE(f.out.find(k.says), std::string::npos) << f.out;
    if (k.rc == 0) {
      EXPECT_EQ(Tool(t + "read Count").out, "42 F\n");
    }
    ASSERT_EQ(Tool(t + "unforce Count").rc, 0);
  }
  EXPECT_EQ(Tool(t + "release").rc, 0);
}

// With no IEC application in the controller a link session over the USB port must
// leave the port to the controller: after the switch, a state request and the
// release, the controller's protocol answers there again and no other port finds
// the link held.
TEST(IecLinkWithoutApplication, TheUsbPortAnswersTheControllersProtocolAfterTheSession) {
  TempRoot root;
  ::setenv("CONTROLLER_ROOT", root.dir().c_str(), 1);
  ControllerProc ctl(root);
  ASSERT_TRUE(ctl.Start());
  const std::string port = ctl.Port();
  auto tool = [](const std::string& args) { return Shell(std::string(IECLINK_BINARY) + " --timeout 2000 " + args); };
  auto get = [&](const char* dev) {
    return Shell(std::string(PROGLINK_BINARY) + " --timeout 2000 --port " + ctl.Port(dev) + " get %R1");
  };
  ASSERT_EQ(get("ttyGS0").rc, 0);
  // The switch is refused, not acknowledged and dropped: the port stays the controller's.
  const Ran sw = tool("--serial " + port + " switch");
  EXPECT_EQ(sw.rc, 4) << sw.out;
  EXPECT_NE(sw.out.find("runs no IEC application"), std::string::npos) << sw.out;
  Ran usb, other;
  EXPECT_TRUE(WaitUntil([&] { return (usb = get("ttyGS0")).rc == 0; })) << usb.out;
  EXPECT_EQ(usb.out, "0\n");
  other = get("ttySP0");
  EXPECT_EQ(other.rc, 0) << other.out;
  ctl.Stop(SIGTERM);
  EXPECT_EQ(ctl.Stderr().find("Sanitizer"), std::string::npos) << ctl.Stderr();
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
  EXPECT_TRUE(WaitUntil([&] { return Tool("read --names A B ErrA").out == "A = 22\nB = 44\nErrA = 0\n"; }))
      << Tool("read --names A B ErrA ErrB").out;
  EXPECT_TRUE(WaitUntil([&] { return Number("read Good") > 2; })) << "polled periodically";
  tcpServer.reset();
  EXPECT_TRUE(WaitUntil([&] { return Number("read ErrA") == 130; })) << Tool("read ErrA").out;
  ASSERT_EQ(Tool("write A 0").rc, 0);
  tcpServer = std::make_unique<PyServer>(false, tcp);
  EXPECT_TRUE(WaitUntil([&] { return Tool("read --names A ErrA").out == "A = 22\nErrA = 0\n"; })) << Tool("read --names A ErrA").out;
  // The server table on the runtime's port (1100).
  EXPECT_EQ(RunPeer({"/usr/bin/mbpoll", "-o", "5", "-m", "tcp", "-p", port, "-a", "1", "-t", "4", "-r", "1", "-c", "1", "-1",
                     "127.0.0.1"}, [] {}, &out), 0) << out;
  EXPECT_NE(out.find("[1]: \t4321"), std::string::npos) << out;
  EXPECT_EQ(RunPeer({"/usr/bin/mbpoll", "-o", "5", "-m", "tcp", "-p", port, "-a", "1", "-t", "4", "-r", "2", "-1", "127.0.0.1",
                     "777"}, [] {}, &out), 0) << out;
  EXPECT_TRUE(WaitUntil([&] { return Tool("read H1").out == "777\n"; })) << Tool("read H1").out;
}

// An application polling a Modbus TCP device keeps polling through an on-line
// change that adds variables and instructions (its count of good exchanges goes on
// rising). A change that cannot be taken is refused with its reason in words, and
// the polling goes on: a comparison written into a DINT (built before, it stopped
// the application at its first cycle after "change: done"), an INT with no room
// allocated for it, and a Modbus configuration larger than the room kept.
TEST_F(IecLink, OnLineChangesKeepTheRuntimesModbusPollingOrSayWhyNot) {
  if (!netns_) GTEST_SKIP() << "needs a network namespace of its own (run as root)";
  if (!HavePymodbus()) GTEST_SKIP() << "python3-pymodbus is not installed";
  const u16 tcp = FreeLoopbackPort(SOCK_STREAM);
  PyServer device(false, tcp);
  const std::string head = "app Poll\ncycle 0\nalloc DINT 8\nalloc BOOL 4\nvar Temp DINT\nvar Err DINT\nvar Good DINT\n";
  const std::string modbus = "mbdevice 1 127.0.0.1 port=" + std::to_string(tcp) + " reconnect=1000\n"
                             "mbrequest 1 1 7 3 1 2 periodic=100\nmbvar Temp 1 0\nmbvar Err 1 0 role=error\n"
                             "mbvar Good 1 0 role=good\n";
  const std::string program = "task Main Cycle\nprogram Cycle\n  COPY Err Err\n";
  const auto with = [&](const std::string& vars, const std::string& code, const std::string& more = "") {
    return head + vars + program + code + "end\n" + modbus + more + "bind 5952 Temp\n";
  };
  const std::string added = with("var Limit DINT = 20\nvar High BOOL\n", "  GT High Temp Limit\n");
  std::string requests;
  for (int k = 0; k < 40; ++k) requests += "mbrequest " + std::to_string(10 + k) + " 1 7 3 0 100 periodic=1000\n";
  Ran sw;
  EXPECT_TRUE(WaitUntil([&] { return (sw = Tool("switch --tcp 127.0.0.1")).rc == 0; })) << sw.out;
  ASSERT_EQ(Tool("stop").rc, 0);
  const Ran dl = Tool("download " + Write("poll.t5", with("", "")));
  ASSERT_EQ(dl.rc, 0) << dl.out;
  EXPECT_TRUE(WaitUntil([&] { return Tool("read --names Temp Err").out == "Temp = 22\nErr = 0\n"; })) << Tool("read --names Temp Err").out;
  // rc -1: the tool refuses the text itself, before anything reaches the runtime.
  struct Case {
    const char* what;
    std::string text;
    int rc;
    const char* says;
  } cases[] = {
      {"adds variables and an instruction", added, 0, "change: done"},
      {"the same text again", added, 0, "change: done"},
      {"a comparison into a DINT", with("var Limit DINT = 20\nvar High BOOL\nvar Wide DINT\n", "  GT Wide Temp Limit\n"), -1,
       "GT operand 1 is an 8-bit variable (BOOL, SINT, USINT): Wide is DINT"},
      {"an INT without room", with("var Limit DINT = 20\nvar High BOOL\nvar Half INT\n", "  GT High Temp Limit\n"), 4,
       "refused (return code 54): the allocated count of the 16-bit (INT, UINT) variables differs from the running "
       "application's"},
      {"more Modbus than the room kept", with("var Limit DINT = 20\nvar High BOOL\n", "  GT High Temp Limit\n", requests), 4,
       "refused (return code 50): the Modbus configuration needs more room than the running application kept"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const Ran ch = Tool("change " + Write("poll-changed.t5", k.text));
    if (k.rc < 0) {
      EXPECT_NE(ch.rc, 0) << ch.out;
      EXPECT_EQ(ch.out.find("change: done"), std::string::npos) << ch.out;
    } else {
      EXPECT_EQ(ch.rc, k.rc) << ch.out;
    }
    EXPECT_NE(ch.out.find(k.says), std::string::npos) << ch.out;
    EXPECT_NE(Tool("state").out.find("running"), std::string::npos) << Tool("state").out;
    const long good = Number("read Good");
    EXPECT_GE(good, 0);
    EXPECT_TRUE(WaitUntil([&] { return Number("read Good") > good + 3; })) << Tool("read Temp Err Good").out;
    EXPECT_EQ(Tool("read --names Temp Err").out, "Temp = 22\nErr = 0\n");
    EXPECT_EQ(Tool("read --names Limit High").out, "Limit = 20\nHigh = TRUE\n");
  }
}

// Connections to the runtime's port that never send cannot lock the tools out:
// beside 8 and beside 16 of them (the ones past the slots wait in the backlog), a
// tool run is served once silent ones have given way, and the link stays the
// runtime's.
TEST_F(IecLink, SilentClientsOnTheRuntimesPortGiveWayToTheTools) {
  if (!netns_) GTEST_SKIP() << "needs a network namespace of its own (run as root)";
  SwitchToTcp();
  for (const int silent : {8, 16}) {
    SCOPED_TRACE(silent);
    std::vector<int> fds;
    for (int i = 0; i < silent; ++i) {
      // Not waiting for the handshake: past the backlog the system answers later.
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(1100);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const int r = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      EXPECT_TRUE(r == 0 || errno == EINPROGRESS) << std::strerror(errno);
      fds.push_back(fd);
    }
    const Ran state = Tool("state");
    EXPECT_EQ(state.rc, 0) << state.out;
    EXPECT_NE(state.out.find("running"), std::string::npos) << state.out;
    EXPECT_EQ(Tool("read Total").rc, 0);
    for (int fd : fds) ::close(fd);
  }
}

// Connections to the runtime's port that each send a link frame's header and
// then a byte every 3 s, reconnecting when closed (a slow-loris client): `n` of
// them, played by a thread of their own until the object ends.
class Tricklers {
 public:
  explicit Tricklers(int n) : n_(n), thread_([this] { Run(); }) {}
  ~Tricklers() {
    stop_ = true;
    thread_.join();
    for (Conn& c : conns_) ::close(c.fd);
  }
  int Closed() const { return closed_; }

 private:
  struct Conn {
    int fd;
    std::chrono::steady_clock::time_point next;
    bool headerSent;
  };
  static int Open() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(1100);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return fd;
  }
  void Run() {
    const u8 header[4] = {'T', '5', 0, 41};  // a VM request of 40 data bytes
    while (!stop_) {
      while (static_cast<int>(conns_.size()) < n_) conns_.push_back({Open(), std::chrono::steady_clock::now(), false});
      for (Conn& c : conns_) {
        u8 b;
        const ssize_t r = ::recv(c.fd, &b, 1, MSG_DONTWAIT);
        if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOTCONN)) {
          ::close(c.fd);
          c = {Open(), std::chrono::steady_clock::now(), false};
          ++closed_;
          continue;
        }
        // The pace is what is tested: a byte now and then keeps the client from being silent.
        if (std::chrono::steady_clock::now() < c.next) continue;
        const bool sent = c.headerSent ? ::send(c.fd, "\x01", 1, MSG_NOSIGNAL) == 1
                                       : ::send(c.fd, header, sizeof header, MSG_NOSIGNAL) == sizeof header;
        if (sent) {
          c.headerSent = true;
          c.next = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        }
      }
      ::poll(nullptr, 0, 50);
    }
  }
  const int n_;
  std::vector<Conn> conns_;
  std::atomic<bool> stop_{false};
  std::atomic<int> closed_{0};
  std::thread thread_;
};

// Clients that trickle a frame cannot hold the runtime's port: beside 8 and 16
// of them the tool is served, and their half frames close their connections;
// beside 7 and one more waiting, a working client idle 6 s between its reads
// keeps its connection and every read.
TEST_F(IecLink, TricklingClientsOnTheRuntimesPortGiveWayAndAWorkingClientKeepsItsPlace) {
  if (!netns_) GTEST_SKIP() << "needs a network namespace of its own (run as root)";
  SwitchToTcp();
  for (const int n : {8, 16}) {
    SCOPED_TRACE(n);
    Tricklers tricklers(n);
    for (int i = 0; i < 3; ++i) {
      const Ran state = Tool("state");
      EXPECT_EQ(state.rc, 0) << state.out;
      EXPECT_NE(state.out.find("running"), std::string::npos) << state.out;
    }
    EXPECT_TRUE(WaitUntil([&] { return tricklers.Closed() >= n; })) << "the tricklers keep their slots";
  }
  ieclink::Client working;
  std::string error;
  ASSERT_TRUE(working.OpenTcp("127.0.0.1", 1100, &error)) << error;
  uint16_t rc = 1;
  ASSERT_EQ(working.Rc(21, {0, 1}, &rc), ieclink::Status::Ok);
  Tricklers tricklers(7);
  const int waiting = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(1100);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(waiting, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  for (int read = 0; read < 5; ++read) {
    // Idle 6 s: longer than a silent client may keep its slot from a waiting one.
    ::poll(nullptr, 0, 6000);
    rc = 1;
    EXPECT_EQ(working.Rc(21, {0, 1}, &rc), ieclink::Status::Ok) << read;
    EXPECT_EQ(rc, 0) << read;
  }
  ::close(waiting);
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
  // The first controller restarts (a power cycle; its application is the one stored):
  // the link goes, comes back, and the values move on.
  ::unsetenv("CONTROLLER_PORT_OFFSET");
  ctl_.Stop(SIGTERM);
  ::setenv("CONTROLLER_PORT_OFFSET", "100", 1);
  EXPECT_TRUE(WaitUntil([&] {
    const long code = numberB("Code");
    return code == 2 || code == 3;
  })) << toolB("read Code").out;
  ::unsetenv("CONTROLLER_PORT_OFFSET");
  ASSERT_TRUE(ctl_.Start());
  ::setenv("CONTROLLER_PORT_OFFSET", "100", 1);
  EXPECT_TRUE(WaitUntil([&] { return numberB("Code") == 0; })) << toolB("read Code").out;
  const long again = numberB("Got");
  EXPECT_TRUE(WaitUntil([&] { return numberB("Got") > again; })) << toolB("read Got Code").out;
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


// The library's message, CAN, Modbus identification and event functions in one
// application on one controller, driven as a user does: `ieclink write` sets a
// trigger, and the effect shows in `ieclink events`, `ieclink log`, `canbus dump`
// and a pymodbus function-43 read. Each trigger is cleared by the program once served.
// The example's register bindings stay with the controller and hold DINT 1 and the
// 8-bit variables 1-17: those are spares here.
std::string Messages() {
  std::string spares = "var Spare DINT\n";
  for (int i = 1; i <= 17; ++i) spares += "var Spare" + std::to_string(i) + " BOOL\n";
  return "app Messages\ncycle 0\n" + spares +
    "var Count DINT\nvar One DINT = 1\nvar Code DINT = 4660\nvar Arg DINT = 7\nvar Value DINT = 99\n"
    "var Id DINT = 291\nvar Len DINT = 3\n"
    "var On BOOL = TRUE\nvar Say BOOL\nvar Log BOOL\nvar Snd BOOL\nvar Ok BOOL\nvar Off BOOL\nvar Flag BOOL\n"
    "var D1 USINT = 161\nvar D2 USINT = 178\nvar D3 USINT = 195\nvar D4 USINT = 212\n"
    "var V1 INT = 4660\nvar V2 INT = 86\n"
    "var Fmt STRING cap 32 = \"count %d code %x\"\nvar Port STRING cap 8 = \"can0\"\n"
    "var Vendor STRING cap 16 = \"Line Four\"\nvar Product STRING cap 16 = \"Mixer\"\nvar Rev STRING cap 8 = \"2.5\"\n"
    "task Main Cycle\nprogram Cycle\n"
    "  ADD Count Count One\n"
    "  op 285 156 2 Ok On\n"                            // ENABLEEVENTS(On)
    "  op 285 218 6 Ok Vendor Product Rev V1 2\n"       // MBSLAVEIDENT
    "  op 66 Say ~said\n"
    "  op 285 80 6 Ok Fmt Count Code Arg Value\n"       // PRINTF
    "  COPY8 Say Off\n"
    "said:\n"
    "  op 66 Log ~logged\n"
    "  op 285 94 4 Ok Code Arg Value\n"                 // LOGMESSAGE
    "  COPY8 Log Off\n"
    "logged:\n"
    "  op 66 Snd ~sent\n"
    "  op 285 199 7 Ok Port Id Len D1 4 Flag\n"         // CANSND
    "  COPY8 Snd Off\n"
    "sent:\n"
    "end\n"
    "publish Count 5\n"
    "canslots 1\ncanport can0\n"
    "mbdevice 1 Plant server=1\nmbrequest 1 1 0 3 0 2\nmbvar V1 1 0\nmbvar V2 1 1\n";
}

// A line-by-line reader of a tool left running (events, canbus dump), ended when
// the test no longer needs it.
class Running {
 public:
  explicit Running(const std::string& cmd) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    const std::string line = "exec " + cmd;
    const char* argv[] = {"/bin/sh", "-c", line.c_str(), nullptr};
    if (::posix_spawn(&pid_, "/bin/sh", &fa, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    p_ = ::fdopen(fds[0], "r");
    // Unbuffered: a line read leaves the next in the pipe, where `Waiting` sees it.
    if (p_) std::setvbuf(p_, nullptr, _IONBF, 0);
  }
  ~Running() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (p_) std::fclose(p_);
  }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
  // Whether a line is waiting, given up to `ms` to come.
  bool Waiting(int ms) {
    pollfd p{p_ ? ::fileno(p_) : -1, POLLIN, 0};
    return p_ && ::poll(&p, 1, ms) > 0;
  }
  // The next line that contains `what` (lines before it kept in `skipped`), or "" at the end.
  std::string Until(const std::string& what, std::string* skipped = nullptr) {
    char line[1024];
    while (p_ && std::fgets(line, sizeof line, p_)) {
      if (std::strstr(line, what.c_str())) return line;
      if (skipped) *skipped += line;
    }
    return "";
  }

 private:
  pid_t pid_ = -1;
  FILE* p_ = nullptr;
};

class IecLibLink : public ::testing::Test {
 protected:
  struct Shared {
    TempRoot root;
    ControllerProc ctl{root};
    bool ready = false;
  };
  static inline Shared* s_ = nullptr;

  static void SetUpTestSuite() {
    if (!OwnNetworkNamespace()) return;
    ::unsetenv("CONTROLLER_PORT_OFFSET");
    s_ = new Shared;
    ::setenv("CONTROLLER_ROOT", s_->root.dir().c_str(), 1);
    if (!s_->ctl.Start()) return;
    Prepare(s_->ctl);
    if (::testing::Test::HasFatalFailure()) return;
    const std::string app = s_->root.dir() + "/messages.t5";
    std::ofstream(app) << Messages();
    if (!WaitUntil([] { return Run("switch --tcp 127.0.0.1").rc == 0; })) return;
    const Ran stop = Run("stop"), dl = Run("download " + app);
    EXPECT_EQ(dl.rc, 0) << stop.out << dl.out;
    s_->ready = dl.rc == 0;
  }
  static void TearDownTestSuite() {
    if (!s_) return;
    s_->ctl.Stop(SIGTERM);
    EXPECT_EQ(s_->ctl.Stderr().find("runtime error"), std::string::npos) << s_->ctl.Stderr();
    EXPECT_EQ(s_->ctl.Stderr().find("Sanitizer"), std::string::npos) << s_->ctl.Stderr();
    delete s_;
    s_ = nullptr;
  }
  void SetUp() override {
    if (!OwnNetworkNamespace()) GTEST_SKIP() << "needs a network namespace of its own (run as root)";
    ::unsetenv("CONTROLLER_PORT_OFFSET");
    ASSERT_TRUE(s_ && s_->ready) << (s_ ? s_->ctl.Stderr() : "");
    ::setenv("CONTROLLER_ROOT", s_->root.dir().c_str(), 1);
    // The link goes back to the controller after 65 s without a frame: hand it over again.
    if (Run("state").rc != 0) {
      ASSERT_TRUE(WaitUntil([] { return Run("switch --tcp 127.0.0.1").rc == 0; }));
    }
    ASSERT_EQ(Run("write On TRUE").rc, 0);
  }
  static Ran Run(const std::string& args) { return Shell(std::string(IECLINK_BINARY) + " --timeout 30000 " + args); }
  static std::string Events(const std::string& args) {
    return std::string(IECLINK_BINARY) + " events --seconds 60 " + args;
  }
};

// The counter a PRINTF trace line carries ("... count N code 1234"), or -1.
long TraceCount(const std::string& line) {
  const size_t at = line.find(" count ");
  return at == std::string::npos ? -1 : std::strtol(line.c_str() + at + 7, nullptr, 10);
}

// The first trace printed once the counter had reached `from` (an earlier client's
// unacknowledged traces may come first).
std::string TraceFrom(Running& ev, long from, std::string* skipped = nullptr) {
  std::string line;
  do line = ev.Until("class 8 code 1 ", skipped);
  while (!line.empty() && TraceCount(line) < from);
  return line;
}

TEST_F(IecLibLink, PrintfReachesAnEventClientAsATrace) {
  Running ev(Events("--mask 8"));
  ASSERT_NE(ev.Until("subscribed"), "");
  const long from = std::strtol(Run("read Count").out.c_str(), nullptr, 10);
  ASSERT_EQ(Run("write Say TRUE").rc, 0);
  // The count is the cycle's own; the code is printed in hex.
  const std::string trace = TraceFrom(ev, from);
  const size_t at = trace.find(" count ");
  ASSERT_NE(at, std::string::npos) << trace;
  char* end = nullptr;
  std::strtol(trace.c_str() + at + 7, &end, 10);
  EXPECT_EQ(std::string(end), " code 1234\n") << trace;
  EXPECT_TRUE(WaitUntil([] { return Run("read Say").out == "FALSE\n"; })) << "served once";
}

TEST_F(IecLibLink, LogMessageIsReadBackFromTheErrorLog) {
  Run("log");  // whatever an earlier test left
  ASSERT_EQ(Run("write Log TRUE").rc, 0);
  ASSERT_TRUE(WaitUntil([] { return Run("read Log").out == "FALSE\n"; }));
  const Ran log = Run("log");
  EXPECT_EQ(log.rc, 0);
  EXPECT_EQ(log.out, "error 4660 argument 7 value 99\n");
  EXPECT_EQ(Run("log").out, "") << "taken off the log";
}

TEST_F(IecLibLink, CanSndPutsTheFrameOnTheBus) {
  // The bus folder appears once the driver has brought can0 up and the port joined it.
  const std::string bus = s_->root.dir() + "/sim/canbus/can0";
  std::string rate;
  ASSERT_TRUE(WaitUntil([&] {
    std::ifstream(s_->root.dir() + "/sys/devices/platform/FlexCAN.0/bitrate") >> rate;
    return !rate.empty() && ::access(bus.c_str(), F_OK) == 0;
  })) << "can0 never came up";
  Running dump(std::string(CANBUS_BINARY) + " dump " + bus + " --bitrate " + rate + " --timeout-ms 300000");
  ASSERT_NE(dump.Until("listening"), "");
  // The controller sees a new node on the bus at its next poll of the bus folder: a
  // frame sent before that reaches only the nodes it knew, so send until one arrives.
  // The controller's own frames (its network's) come and go meanwhile.
  std::string frame;
  EXPECT_TRUE(WaitUntil([&] {
    if (Run("write Snd TRUE").rc != 0 || !WaitUntil([] { return Run("read Snd").out == "FALSE\n"; })) return false;
    while (frame.empty() && dump.Waiting(1000)) {
      const std::string line = dump.Until("]");
      if (line.empty()) return false;
      if (line.find(" 123 [") != std::string::npos) frame = line;
    }
    return !frame.empty();
  }));
  // Three of the four data bytes, the identifier as given.
  EXPECT_EQ(frame, "     123 [3] A1 B2 C3\n");
}

// pymodbus asks the runtime's Modbus server (port 1100) for the basic identification
// texts and for the first application value.
constexpr char kPyIdent[] = R"(
import sys
from pymodbus.client import ModbusTcpClient
from pymodbus.mei_message import ReadDeviceInformationRequest
c = ModbusTcpClient('127.0.0.1', port=1100)
c.connect()
for code, obj in ((1, 0), (4, 0x80)):
    rq = ReadDeviceInformationRequest(read_code=code, object_id=obj)
    rq.unit_id = 1
    r = c.execute(rq)
    for k in sorted(r.information):
        print(k, r.information[k].hex() if k >= 0x80 else r.information[k].decode())
c.close()
)";

TEST_F(IecLibLink, MbSlaveIdentAnswersAFunction43Read) {
  if (!HavePymodbus()) GTEST_SKIP() << "python3-pymodbus is not installed";
  const std::string script = s_->root.dir() + "/ident.py";
  std::ofstream(script) << kPyIdent;
  const Ran r = Shell(std::string(kMbPython) + " " + script);
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_EQ(r.out, "0 Line Four\n1 Mixer\n2 2.5\n128 1234\n");
}

TEST_F(IecLibLink, EnableEventsFalseStopsThePublishedValuesAndTrueBringsThemBack) {
  // On: the counter's changes come as class 4 events.
  {
    Running ev(Events("--mask 4 --count 3"));
    ASSERT_NE(ev.Until("subscribed"), "");
    EXPECT_NE(ev.Until(" 00 05 02 "), "") << "identifier 5, a DINT";
  }
  ASSERT_EQ(Run("write On FALSE").rc, 0);
  ASSERT_TRUE(WaitUntil([] { return Run("read On").out == "FALSE\n"; }));
  // Off: the counter moves on, and none of its new values comes. Events keep their
  // order, so a trace asked for once it has moved closes the window. What an earlier
  // client left unacknowledged comes first, all of it older than `from`.
  {
    const long from = std::strtol(Run("read Count").out.c_str(), nullptr, 10);
    Running ev(Events("--mask 12"));
    ASSERT_NE(ev.Until("subscribed"), "");
    ASSERT_TRUE(WaitUntil([&] { return std::strtol(Run("read Count").out.c_str(), nullptr, 10) > from + 5; }));
    ASSERT_EQ(Run("write Say TRUE").rc, 0);
    std::string between;
    EXPECT_GT(TraceCount(TraceFrom(ev, from + 5, &between)), from + 5);
    std::istringstream lines(between);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("class 4 ", 0) != 0) continue;
      // identifier, type, index, then the value's four bytes, big-endian
      const size_t at = line.find(" 00 05 02 00 02 ");
      ASSERT_NE(at, std::string::npos) << line;
      long value = 0;
      for (int k = 0; k < 4; ++k) value = value << 8 | std::strtol(line.c_str() + at + 16 + 3 * k, nullptr, 16);
      EXPECT_LT(value, from) << line;
    }
  }
  ASSERT_EQ(Run("write On TRUE").rc, 0);
  Running ev(Events("--mask 4 --count 3"));
  ASSERT_NE(ev.Until("subscribed"), "");
  EXPECT_NE(ev.Until(" 00 05 02 "), "");
}

// A power cycle with the IEC application stored: its event server answers the docs'
// lines (nothing the controller forked keeps its port).
TEST_F(IecLink, AfterARestartWithTheApplicationStoredEventsAndWatchAnswer) {
  if (!netns_) GTEST_SKIP() << "needs a network namespace of its own (run as root)";
  ctl_.Stop(SIGTERM);
  ASSERT_TRUE(ctl_.Start());
  Ran sw;
  ASSERT_TRUE(WaitUntil([&] { return (sw = Tool("switch --tcp 127.0.0.1")).rc == 0; })) << sw.out;
  Running events(std::string(IECLINK_BINARY) + " events --mask 1 --count 4 --seconds 120");
  std::string before;
  ASSERT_NE(events.Until("subscribed", &before), "") << before << ctl_.Stderr();
  EXPECT_EQ(Tool("stop").rc, 0);
  EXPECT_EQ(Tool("start").rc, 0);
  EXPECT_NE(events.Until("class 1 code 6"), "");
  EXPECT_NE(events.Until("class 1 code 5"), "");
  const Ran watch = Tool("watch Total --up 10 --down 10 --count 1");
  EXPECT_EQ(watch.rc, 0) << watch.out;
  EXPECT_EQ(watch.out.rfind("subscribed\nTotal ", 0), 0u) << watch.out;
}

// The example's retained Total over the starts the docs name: `start --retain` and `hot`
// keep it, `start` clears it, and a power cut after that start does not bring back the
// value it cleared.
TEST_F(IecLink, RetainedValuesKeptOrClearedByTheStartAndAPowerCutAfterAClearingStart) {
  if (!netns_) GTEST_SKIP() << "needs a network namespace of its own (run as root)";
  Ran sw;
  ASSERT_TRUE(WaitUntil([&] { return (sw = Tool("switch --tcp 127.0.0.1")).rc == 0; })) << sw.out;
  ASSERT_EQ(Tool("write Total 500000").rc, 0);
  ASSERT_TRUE(WaitUntil([&] { return Number("read Total") >= 500000; }));
  struct Case {
    const char* start;
    bool keeps;
  };
  for (const Case& c : {Case{"start --retain", true}, Case{"hot", true}, Case{"start", false}}) {
    SCOPED_TRACE(c.start);
    const long before = Number("read Total");  // the stop saves this or more
    ASSERT_GE(before, 500000);
    ASSERT_EQ(Tool("stop").rc, 0);
    ASSERT_EQ(Tool(c.start).rc, 0);
    const long after = Number("read Total");
    if (c.keeps) EXPECT_GE(after, before);
    else EXPECT_LT(after, 500000);
  }
  // The cleared application runs on; then the power goes.
  ASSERT_TRUE(WaitUntil([&] { return Number("read Total") > 0; }));
  ctl_.Stop(SIGKILL);
  ASSERT_TRUE(ctl_.Start());
  ASSERT_TRUE(WaitUntil([&] { return (sw = Tool("switch --tcp 127.0.0.1")).rc == 0; })) << sw.out;
  long total = -1;
  ASSERT_TRUE(WaitUntil([&] { return (total = Number("read Total")) >= 0; }));
  EXPECT_LT(total, 500000) << "the values the cold start cleared came back after the power cut";
}

// What starts is what item 0 holds: the file services leave the code file alone, a code
// file written another way does not start, and a refused download leaves no trace.
TEST_F(IecLink, TheRuntimeStartsWhatItem0HoldsAndRefusalsSayWhy) {
  if (!netns_) GTEST_SKIP() << "needs a network namespace of its own (run as root)";
  Ran sw;
  ASSERT_TRUE(WaitUntil([&] { return (sw = Tool("switch --tcp 127.0.0.1")).rc == 0; })) << sw.out;
  const T5ImgResult second = T5Img_Assemble(kSecond);
  ASSERT_FALSE(second.image.empty()) << second.error;
  const std::string cod = root_.dir() + "/second.cod";
  std::ofstream(cod, std::ios::binary).write(reinterpret_cast<const char*>(second.image.data()), static_cast<long>(second.image.size()));
  const std::string codeFile = root_.dir() + "/mnt/cfg/t5.cod";
  const Bytes stored = ReadFileBytes(codeFile);
  ASSERT_FALSE(stored.empty());
  struct Refusal {
    std::string args;
    const char* says;
  } refused[] = {
      {"put " + cod + " t5.cod", "put: refused: the runtime's code file is written only by a download"},
      {"rm /mnt/cfg/t5.cod", "rm: refused: the runtime's code file is written only by a download"},
      {"download " + cod, "download: refused (return code 1): an application is running: stop it first (ieclink stop)"},
  };
  for (const Refusal& r : refused) {
    const Ran ran = Tool(r.args);
    EXPECT_EQ(ran.rc, 4) << r.args << ": " << ran.out;
    EXPECT_NE(ran.out.find(r.says), std::string::npos) << r.args << ": " << ran.out;
  }
  EXPECT_EQ(ReadFileBytes(codeFile), stored);
  // Another application's code put in the file by hand: a start runs item 0's.
  std::ofstream(codeFile, std::ios::binary).write(reinterpret_cast<const char*>(second.image.data()), static_cast<long>(second.image.size()));
  ASSERT_EQ(Tool("stop").rc, 0);
  ASSERT_EQ(Tool("start").rc, 0);
  EXPECT_NE(Tool("state").out.find("application Example "), std::string::npos);
  EXPECT_EQ(Tool("read Label").out, "example\n");
  EXPECT_EQ(ReadFileBytes(codeFile), stored);
  // A download item 0 cannot hold: refused, and nothing of it stays.
  ASSERT_EQ(Tool("stop").rc, 0);
  const std::string big = root_.dir() + "/big.cod";
  std::ofstream(big, std::ios::binary) << std::string(4u << 20, 'x');
  const Ran dl = Tool("download " + big);
  EXPECT_EQ(dl.rc, 4) << dl.out;
  EXPECT_NE(dl.out.find("item 0 cannot hold the application"), std::string::npos) << dl.out;
  EXPECT_EQ(ReadFileBytes(codeFile), stored);
  const Ran stopped = Tool("stop");
  EXPECT_EQ(stopped.rc, 4);
  EXPECT_NE(stopped.out.find("stop: refused (return code 1): no application is running"), std::string::npos) << stopped.out;
  ASSERT_EQ(Tool("start").rc, 0);
  EXPECT_EQ(Tool("read Label").out, "example\n");
}

// The file services write no file the controller or the runtime keeps, however the
// name is spelt or reached (a link, a second name), and say why; a user's file goes.
TEST_F(IecLink, TheFileServicesLeaveEveryKeptFileAloneAndSayWhy) {
  if (!netns_) GTEST_SKIP() << "needs a network namespace of its own (run as root)";
  SwitchToTcp();
  ASSERT_EQ(Tool("stop").rc, 0);  // t5.hot and the retained values are written
  const std::string cfg = root_.dir() + "/mnt/cfg";
  ASSERT_EQ(::symlink("t5.cod", (cfg + "/code.lnk").c_str()), 0);
  ASSERT_EQ(::symlink("../cfg/ladder.pgm", (root_.dir() + "/mnt/USB0/ladder.lnk").c_str()), 0);
  ASSERT_EQ(::link((cfg + "/config.pgm").c_str(), (cfg + "/second.name").c_str()), 0);
  auto names = [&] {
    std::vector<std::string> v;
    for (const auto& e : std::filesystem::directory_iterator(cfg)) v.push_back(e.path().filename());
    std::sort(v.begin(), v.end());
    return v;
  };
  const std::vector<std::string> before = names();
  const std::string intruder = Write("intruder.bin", std::string(700, 'X'));
  const char* code = "the runtime's code file is written only by a download";
  const char* runtime = "the IEC runtime keeps this file itself";
  const char* controller = "the controller keeps this file";
  const char* plain = "the file services write only plain files of /mnt/cfg and of the USB drives";
  struct Case {
    const char* name;
    const char* says;
  } cases[] = {
      {"t5.cod", code},           {"/mnt/cfg//t5.cod", code},         {"/mnt/cfg/./t5.cod", code},
      {"../cfg/t5.cod", code},    {"/mnt/cfg/t5.cod/", code},         {"\\mnt\\cfg\\t5.cod", code},
      {"t5.upd", runtime},        {"/mnt/cfg//t5.hot", runtime},      {"t5.ret", runtime},
      {"t5info.txt", runtime},    {"config.pgm", controller},         {"/mnt/cfg//ladder.pgm", controller},
      {"t5.cod.load", code},      {"t5.upd.load", runtime},           {"t5.hot.load", runtime},
      {"t5.log", runtime},        {"T5.COD", code},                   {"CONFIG.PGM", controller},
      {"ladder.pgm.new", controller}, {"program.commit", controller}, {"bbram.dta", controller},
      {"autoreg.dta", controller}, {"damaged.lst", controller},       {"saved.dat", controller},
      {"mplayer", controller},    {"second.name", controller},        {"code.lnk", plain},
      {"/mnt/USB0/ladder.lnk", plain}, {"/mnt/firm/firmware", plain}, {"/mnt/cfg", plain},
  };
  for (const Case& c : cases) {
    for (const std::string& cmd : {"put " + intruder + " '" + c.name + "'", "rm '" + std::string(c.name) + "'"}) {
      const Ran ran = Tool(cmd);
      EXPECT_EQ(ran.rc, 4) << cmd << ": " << ran.out;
      EXPECT_NE(ran.out.find(c.says), std::string::npos) << cmd << ": " << ran.out;
    }
  }
  EXPECT_EQ(names(), before);
  for (const std::string& n : names())
    EXPECT_NE(ReadFileBytes(cfg + "/" + n), ReadFileBytes(intruder)) << n;
  // A file of the user's own, in the folder and on a USB drive: stored, read, deleted.
  for (const char* n : {"notes.txt", "/mnt/USB0/notes.txt"}) {
    EXPECT_EQ(Tool("put " + intruder + " " + n).rc, 0) << n;
    EXPECT_EQ(Tool("get " + std::string(n)).out, std::string(700, 'X')) << n;
    EXPECT_EQ(Tool("rm " + std::string(n)).rc, 0) << n;
  }
  EXPECT_EQ(Tool("start").rc, 0);
  EXPECT_EQ(Tool("read Label").out, "example\n");
}

// A change the runtime takes but whose first cycle stops the application is told as
// such, with a non-zero exit.
TEST_F(IecLink, AChangeThatStopsTheApplicationOnItsFirstCycleIsNotDone) {
  if (!netns_) GTEST_SKIP() << "needs a network namespace of its own (run as root)";
  Ran sw;
  ASSERT_TRUE(WaitUntil([&] { return (sw = Tool("switch --tcp 127.0.0.1")).rc == 0; })) << sw.out;
  ASSERT_EQ(Tool("stop").rc, 0);
  ASSERT_EQ(Tool("download " + Write("second.t5", kSecond)).rc, 0);
  std::string broken = kSecond;
  broken.replace(broken.find("end\n"), 4, "  op 60000\nend\n");
  const Ran change = Tool("change " + Write("broken.t5", broken));
  EXPECT_EQ(change.rc, 4) << change.out;
  EXPECT_NE(change.out.find("the application stopped on its first cycle"), std::string::npos) << change.out;
  EXPECT_NE(Tool("state").out.find(" stopped"), std::string::npos);
}

}  // namespace

}  // namespace ieclink_e2e_test
