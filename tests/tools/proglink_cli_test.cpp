// proglink as a PLC engineer uses it against a running controller: values printed
// by their type (signed registers, IEC variables by name and by their own type), a
// busy link that names its holder, a late answer that is not taken for the next, a
// download whose answer lapsed sent again, and never another root's controller.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <signal.h>
#include <pty.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/progstore/controller_proc.h"
#include "tests/tools/slow_storage.h"
#include "tools/proglink/bitmaps.h"
#include "tools/proglink/clock.h"
#include "core/item_default.h"
#include "items/registry.h"
#include "tools/proglink/items.h"
#include "tools/proglink/holder.h"
#include "tools/proglink/link.h"
#include "tools/proglink/tcp_link.h"
#include "support/own_netns.h"
#include "support/wait_until.h"
#include "tools/fake_controller.h"
#include "tools/tool_run.h"
#include "tools/proglink_running.h"

namespace proglink_cli_test {

using proglink::Bytes;
using proglink::Link;
using proglink::Status;

using proglink_running::Running;

TEST(ProglinkCli, GetSignedPrintsANegativeRegisterAsSuch) {
  Running r;
  ASSERT_TRUE(r.ctl.Start());
  ASSERT_EQ(r.Proglink({"set", "%R101", "-2"}).code, 0);
  EXPECT_EQ(r.Proglink({"get", "%R101"}).out, "65534\n");
  const ToolResult s = r.Proglink({"--signed", "get", "%R101"});
  EXPECT_EQ(s.code, 0) << s.err;
  EXPECT_EQ(s.out, "-2\n");
  EXPECT_EQ(r.Proglink({"--signed", "get", "%R101", "32"}).out, std::to_string(65534) + "\n") << "%R102 is 0";
}

// A write the program could not see is refused, and every refusal of a write or a file
// command says why in words; the status bits keep what the controller sets.
TEST(ProglinkCli, RefusedWritesAndFileCommandsSayWhy) {
  Running r;
  ASSERT_TRUE(r.ctl.Start());
  struct Case {
    std::vector<std::string> set;
    std::string says;
  };
  const std::vector<Case> cases = {
      {{"set", "%S7", "0"}, "set %S7 0: refused (0x09): %S1..%S8 are the controller's own status bits"},
      {{"set", "%S1", "1", "8"}, "set %S1 1: refused (0x09): %S1..%S8 are the controller's own status bits"},
      {{"set", "%SR6", "5"}, "set %SR6 5: refused (0x09): the controller takes no write of 5 to %SR6: it is one of "
                             "the words the controller keeps itself"},
      {{"set", "%SR218", "0", "32"}, "set %SR218 0: refused (0x09): the controller takes no write of 0 to %SR218"},
  };
  for (const Case& c : cases) {
    const ToolResult t = r.Proglink(c.set);
    EXPECT_EQ(t.code, 4) << c.says;
    EXPECT_NE(t.err.find("proglink: " + c.says), std::string::npos) << t.err;
  }
  EXPECT_EQ(r.Proglink({"get", "%S7"}).out, "1\n");
  // Bits next to them are the program's own.
  EXPECT_EQ(r.Proglink({"set", "%S9", "1"}).code, 0);
  // A file command's result code is told in words too: no card in this board's slot,
  // no such file on the flash volume.
  for (const auto& [where, says] : std::vector<std::pair<std::string, std::string>>{
           {"A:/", "(result 611): the volume is not ready (no card or stick, not mounted yet"},
           {"Z:/nosuch", "(result 550): no such file or folder; right after a start"}}) {
    const ToolResult ls = r.Proglink({"file", "ls", where});
    EXPECT_EQ(ls.code, 4) << where;
    EXPECT_NE(ls.err.find(says), std::string::npos) << ls.err;
  }
  // A file put into a folder the volume lacks says the folder is not there.
  const std::string local = r.root.dir() + "/X.CSV";
  std::ofstream(local) << "1;2\n";
  const ToolResult put = r.Proglink({"file", "put", local, "Z:/NOFOLDER/X.CSV"});
  EXPECT_EQ(put.code, 4) << put.err;
  EXPECT_NE(put.err.find("(result 550): the folder Z:/NOFOLDER/X.CSV names is not on the volume (proglink file mkdir "
                         "makes it)"),
            std::string::npos)
      << put.err;
}

// A port whose far end does not speak the controller's protocol (the IEC runtime's,
// after `ieclink switch`) ends with how to take the port back.
TEST(ProglinkCli, APortThatDoesNotAnswerSaysHowToTakeItBackFromTheIecRuntime) {
  int master = -1, slave = -1;
  char name[128] = {};
  ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
  TempRoot scratch;
  const ToolResult t = RunTool({PROGLINK_BINARY, "--timeout", "100", "--port", name, "getmode"}, scratch.dir());
  ::close(slave);
  ::close(master);
  EXPECT_EQ(t.code, 3) << t.err;
  EXPECT_NE(t.err.find(std::string("`ieclink --serial ") + name + " release` takes it back"), std::string::npos) << t.err;
  EXPECT_EQ(t.err.find("it is saving"), std::string::npos) << "nothing answered there: " << t.err;
}

// A command started while the controller saves (a mode change on its other port, on a
// storage that does not finish): its first question gets no answer, and the tool says
// the controller may be saving and what to do, not only that the port may be the IEC
// runtime's.
TEST(ProglinkCli, ACommandStartedDuringASaveSaysTheControllerMayBeSaving) {
  TempRoot root, beside;
  const std::string slow = root.dir() + "/slow-sync-ms";
  ControllerProc ctl(root);
  const bool started = StartOnSlowStorage(ctl, slow, "90");
  ASSERT_TRUE(started) << ctl.Why();
  // The first change of a start saves nothing; the ones after it save the registers.
  for (const char* mode : {"run", "stop"})
    ASSERT_EQ(RunTool({PROGLINK_BINARY, "--port", ctl.Port(), "mode", mode}, root.dir()).code, 0) << mode;
  std::ofstream(slow) << "600000";
  std::thread saving([&] { RunTool({PROGLINK_BINARY, "--port", ctl.Port(), "mode", "run"}, beside.dir()); });
  // Its note says the save holds the controller's answers.
  const bool underWay = WaitUntil(
      [&] { return beside.read("/tool.err").find("the controller is saving") != std::string::npos; },
      std::chrono::seconds(80));
  const ToolResult t = RunTool({PROGLINK_BINARY, "--port", ctl.Port("ttySP0"), "getmode"}, root.dir());
  // The storage catches up: the save ends, and the command asked again is answered.
  std::ofstream(slow) << "0";
  saving.join();
  ASSERT_TRUE(underWay);
  EXPECT_EQ(t.code, 3) << t.err;
  EXPECT_NE(t.err.find("proglink: nothing answered yet: the controller may be saving (a slow storage holds every "
                       "answer until the save is over): run the command again once `proglink getmode` answers"),
            std::string::npos)
      << t.err;
  const ToolResult again = RunTool({PROGLINK_BINARY, "--port", ctl.Port("ttySP0"), "getmode"}, root.dir());
  EXPECT_EQ(again.out, "2 run\n") << again.err;
}

// Storage behind a busy disk: every sync of the controller takes 1.5 s. A mode change
// saves the registers before it is answered (4 syncs), a download's release is
// answered before the program's save (some 15 syncs), and the controller answers
// nothing while it saves. With proglink's own reply time-out, as tools/start.sh runs
// it: the download ends once the save is over, and the mode changes are waited for.
TEST(ProglinkCli, ADownloadAndModeChangesWaitForTheSavesOfASlowDisk) {
  TempRoot root;
  const std::string slow = root.dir() + "/slow-sync-ms";
  ControllerProc ctl(root);
  const bool started = StartOnSlowStorage(ctl, slow);
  ASSERT_TRUE(started) << ctl.Why();
  std::ofstream(slow) << "1500";
  auto proglink = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {PROGLINK_BINARY, "--port", ctl.Port()});
    return RunTool(args, root.dir());
  };
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--quiet", "download", EXAMPLE_DIR},
                                               {"mode", "run"},
                                               {"mode", "stop"},
                                               {"mode", "run"}}) {
    const ToolResult t = proglink(args);
    EXPECT_EQ(t.code, 0) << args[args.size() - 2] << " " << args.back() << ": " << t.err;
  }
  const ToolResult mode = proglink({"getmode"});
  EXPECT_EQ(mode.out, "2 run\n") << mode.err;
  EXPECT_EQ(ctl.Stderr().find("watchdog expired"), std::string::npos) << ctl.Stderr();
}

// Storage that does not finish a save: every sync waits ten minutes, the simulated
// board's save bound is 2 s. A mode change's save is told on the console, and the
// watchdog resets the controller rather than leave it waiting without one.
TEST(ProglinkCli, ASaveTheStorageDoesNotFinishIsToldAndTheWatchdogResets) {
  TempRoot root;
  const std::string slow = root.dir() + "/slow-sync-ms";
  ControllerProc ctl(root);
  const bool started = StartOnSlowStorage(ctl, slow, "2");
  ASSERT_TRUE(started) << ctl.Why();
  std::ofstream(slow) << "600000";
  // The first mode change of a start saves nothing; the second does. Asked once each,
  // on a link of the test's own: the controller that resets answers neither.
  std::thread change([&] {
    Link link;
    if (!ctl.Connect(link)) return;
    link.SetTimeoutMs(1000);
    for (uint8_t mode : {2, 0}) link.SetMode(mode);
  });
  int status = 0;
  const bool reset = AwaitWatchdogReset(ctl, &status);
  change.join();
  ASSERT_TRUE(reset) << ctl.Stderr();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  const std::string err = ctl.Stderr();
  const size_t told = err.find("storage did not finish a save within 2 s: watchdog reset");
  EXPECT_NE(told, std::string::npos) << err;
  EXPECT_NE(err.find("watchdog expired", told == std::string::npos ? 0 : told), std::string::npos) << err;
  EXPECT_NE(root.read("/sim/console.log").find("storage did not finish a save within 2 s"), std::string::npos);
  // The next start shows it in the status word (%SR199 bit 0x0200).
  ControllerProc again(root);
  ASSERT_TRUE(again.Start()) << again.Why();
  const ToolResult sr = RunTool({PROGLINK_BINARY, "--port", again.Port(), "get", "%SR199"}, root.dir());
  again.Stop(SIGTERM);
  EXPECT_NE(std::strtoul(sr.out.c_str(), nullptr, 10) & 0x0200, 0u) << sr.out << sr.err;
}

// A mode change behind a save of each pace: every sync 1 s and 6 s (four syncs: the
// answer comes well past the reply time-out), and a sync that never returns (the
// controller reports and resets). The late answer is waited for and taken, never
// asked again and met by the late answer to the first asking; the reset is said in
// words with its own exit code, at once, not after every try's time-out, and named as
// the board's watchdog's from its reset log, over the board's port and over TCP to
// this machine alike (the board found as the tools find it).
TEST(ProglinkCli, AModeChangeBehindASlowSaveEndsInItsAnswerOrInWords) {
  const bool tcp = OwnNetworkNamespace();  // before the controllers start: they serve TCP there
  ::unsetenv("CONTROLLER_PORT_OFFSET");
  const ToolSays reset =
      "proglink: mode: the link closed: the board's watchdog reset it: the main pass gave no sign for 5 s (";
  for (const SlowSaveRow& row :
       SlowSaveRows("proglink: mode: the controller is saving; waiting up to 90 s more for its answer", reset, 15)) {
    const SlowSaveCase& c = row.save;
    if (row.overTcp && !tcp) continue;  // no loopback of its own to serve it on
    SCOPED_TRACE(std::string(c.syncMs) + (row.overTcp ? " over TCP" : " over the USB port"));
    SlowBoard board;
    ASSERT_TRUE(board.Start(c.boundS)) << board.ctl.Why();
    const std::vector<std::string> link = row.overTcp ? std::vector<std::string>{"--tcp", "127.0.0.1"}
                                                      : std::vector<std::string>{"--port", board.ctl.Port()};
    const std::string root = board.root.dir();
    auto proglink = [&](const std::vector<std::string>& command) {
      std::vector<std::string> args = {PROGLINK_BINARY};
      args.insert(args.end(), link.begin(), link.end());
      args.insert(args.end(), command.begin(), command.end());
      return RunTool(args, root, [&] { ::setenv("CONTROLLER_ROOT", root.c_str(), 1); });
    };
    // The TCP server opens after the serial ports.
    ToolResult up;
    ASSERT_TRUE(WaitUntil([&] { return (up = proglink({"--timeout", "20000", "getmode"})).code == 0; })) << up.err;
    // The first change of a start saves nothing; the ones after it save the registers.
    for (const char* mode : {"run", "stop"}) ASSERT_EQ(proglink({"mode", mode}).code, 0) << mode;
    board.SyncTakes(c.syncMs);
    const ToolResult t = row.waitMs ? proglink({"--timeout", row.waitMs, "mode", "run"}) : proglink({"mode", "run"});
    EXPECT_EQ(t.code, c.code) << t.err;
    EXPECT_EQ(c.says.Missing(t.err), "") << t.err;
    EXPECT_EQ(t.err.find("unexpected reply"), std::string::npos) << t.err;
    if (c.code == 0) {
      board.SyncTakes("0");
      const ToolResult mode = proglink({"getmode"});
      EXPECT_EQ(mode.out, "2 run\n") << mode.err;
      continue;
    }
    // The link closed because the watchdog reset the controller, which said why.
    ExpectTheSaveResetTheBoard(t.err, board);
  }
}

// An application whose 32-bit table holds a DINT, a REAL and a DINT, with two strings.
TEST(ProglinkCli, IecVariablesAreReadByNameAndPrintedByTheirOwnType) {
  Running r;
  ASSERT_TRUE(r.ctl.Start());
  const std::string text =
      "app Values\ncycle 0\nvar Count DINT = 3\nvar Temp REAL = 21.5\nvar Neg DINT = -7\n"
      "var Label STRING cap 12 = \"pump two\"\nvar Small INT = -300\ntask Main P\nprogram P\nend\n";
  ToolResult t = r.DownloadAndRunIec("app", text);
  ASSERT_EQ(t.code, 0) << t.err;

  const struct {
    const char* ref;
    const char* out;
  } kCases[] = {
      {"IEC:Temp", "21.5\n"},  {"IEC:temp", "21.5\n"},     {"IEC:Count", "3\n"},    {"IEC:Neg", "-7\n"},
      {"IEC:Small", "-300\n"}, {"IEC:Label", "pump two\n"}, {"IEC:STRING:1", "pump two\n"},
      {"IEC:REAL:2", "21.5\n"}, {"IEC:2:2", "21.5\n"},     {"IEC:DINT:1", "3\n"},
  };
  for (const auto& c : kCases) {
    t = r.Proglink({"get", c.ref});
    EXPECT_EQ(t.code, 0) << c.ref << ": " << t.err;
    EXPECT_EQ(t.out, c.out) << c.ref;
  }
  // REAL:1 is the DINT Count: refused, naming it and where the REAL is.
  t = r.Proglink({"get", "IEC:REAL:1"});
  EXPECT_EQ(t.code, 2);
  EXPECT_EQ(t.out, "");
  EXPECT_NE(t.err.find("index 1 of the 32-bit table is DINT Count, not a REAL"), std::string::npos) << t.err;
  EXPECT_NE(t.err.find("Temp REAL (IEC:REAL:2)"), std::string::npos) << t.err;
  t = r.Proglink({"get", "IEC:Missing"});
  EXPECT_EQ(t.code, 2);
  EXPECT_NE(t.err.find("the application has no variable Missing; its variables: Count DINT (IEC:DINT:1)"),
            std::string::npos)
      << t.err;
}

// A wait whose reads go unanswered on a link that answered (the node id, and a first
// read or none) ends saying the controller is saving, with what it read before,
// never "still reads" a value it no longer knows nor a bare time-out.
TEST(ProglinkCli, AWaitOnALinkThatFellSilentSaysTheControllerIsSaving) {
  const struct {
    int answers;             // the node id twice, then the reads
    const char* readBefore;  // the value it says it read before, nullptr: it read none
  } kCases[] = {
      {3, "34368 (0x8640)"},
      {2, nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.answers);
    FakeController fake;
    fake.FallSilentAfter(c.answers);
    TempRoot scratch;
    const ToolResult t = RunTool(
        {PROGLINK_BINARY, "--timeout", "100", "--port", fake.port(), "wait", "%R101", "=", "7", "--seconds", "1"},
        scratch.dir());
    EXPECT_EQ(t.code, 3) << t.err;
    EXPECT_NE(t.err.find("proglink: wait: %R101: no answer to the last reads in 1 s: the controller answered, then "
                         "fell silent: it is saving"),
              std::string::npos)
        << t.err;
    if (c.readBefore)
      EXPECT_NE(t.err.find(std::string("; it read ") + c.readBefore + " before; wait again"), std::string::npos) << t.err;
    else
      EXPECT_EQ(t.err.find("; it read"), std::string::npos) << t.err;
    EXPECT_EQ(t.err.find("still reads"), std::string::npos) << t.err;
  }
}

// wait reads until the register holds the value (or, with !=, leaves it), prints it,
// and gives up with exit code 12 when the value does not come in time.
TEST(ProglinkCli, WaitReturnsOnceTheRegisterHoldsTheValue) {
  Running r;
  ASSERT_TRUE(r.ctl.Start());
  ASSERT_EQ(r.Proglink({"set", "%R101", "5"}).code, 0);
  // The value comes while the wait runs: another host writes it through the serial port.
  ToolResult waited;
  std::thread waiter([&] { waited = r.Proglink({"wait", "%R101", "=", "0x2A", "--seconds", "120"}); });
  Link serial;
  serial.SetTimeoutMs(20000);
  uint32_t r101 = 0;
  // The wait's reads may hold the link a moment (busy): the write is asked again.
  const bool written = r.ctl.Connect(serial, "ttySP0") && proglink::ParseRegister("%R101", &r101) &&
                       WaitUntil([&] { return serial.WriteRegister(r101, 16, {42, 0}) == Status::Ok; });
  waiter.join();
  ASSERT_TRUE(written);
  EXPECT_EQ(waited.code, 0) << waited.err;
  EXPECT_EQ(waited.out, "42\n");
  const struct {
    std::vector<std::string> args;
    int code;
    const char* out;
    const char* err;
  } kCases[] = {
      {{"wait", "%R101", "!=", "0"}, 0, "42\n", ""},
      {{"wait", "%R101", "=", "-1", "8", "--seconds", "1"}, 12, "",
       "%R101 still reads 42 (0x2A) after 1 s, wanted 255 (0xFF); give it longer (--seconds)"},
      {{"wait", "%R101", "!=", "42", "--seconds", "1"}, 12, "",
       "%R101 still reads 42 (0x2A) after 1 s, wanted a value other than 42 (0x2A)"},
  };
  for (const auto& c : kCases) {
    const ToolResult t = r.Proglink(c.args);
    EXPECT_EQ(t.code, c.code) << c.args[2] << " " << c.args[3] << ": " << t.err;
    EXPECT_EQ(t.out, c.out);
    // A wait that ends well says nothing on standard error.
    if (*c.err)
      EXPECT_NE(t.err.find(c.err), std::string::npos) << t.err;
    else
      EXPECT_EQ(t.err, "");
  }
}

// Another host (here this test, on the serial programming port) holds the link: the
// busy answer names it after the tries.
TEST(ProglinkCli, ABusyLinkNamesTheProcessHoldingTheOtherPort) {
  Running r;
  ASSERT_TRUE(r.ctl.Start());
  Link serial;
  ASSERT_TRUE(r.ctl.Connect(serial, "ttySP0"));
  ASSERT_EQ(serial.CommLock(true), Status::Ok);
  const ToolResult t = r.Proglink({"get", "%R1"});
  EXPECT_EQ(t.code, 6) << t.out << t.err;
  EXPECT_NE(t.err.find("link busy"), std::string::npos) << t.err;
  const std::string self = "(pid " + std::to_string(::getpid()) + ") on ttySP0";
  EXPECT_NE(t.err.find(self), std::string::npos) << t.err;
  EXPECT_EQ(serial.CommLock(false), Status::Ok);
  EXPECT_EQ(r.Proglink({"get", "%R1"}).code, 0);
  // Nobody on the other port: the holder is a network host.
  EXPECT_NE(proglink::LinkHolders(r.ctl.Port()).find("no other process"), std::string::npos)
      << proglink::LinkHolders(r.ctl.Port());
}

// Two controllers side by side. The links of one that ended stay, and the terminal
// numbers they name go to the next terminals opened anywhere on the machine: here they
// lead to the other controller's USB port, as the system may hand them out. A tool aimed
// at the ended controller's root or port refuses, so does one aimed at a running root
// whose link leads to a terminal its controller does not hold, and the other
// controller's register stays as it was.
TEST(ProglinkCli, AToolReachesOnlyTheControllerOfTheRootItWasGiven) {
  Running a, b;
  ASSERT_TRUE(a.ctl.Start());
  ASSERT_TRUE(b.ctl.Start());
  char target[256] = {};
  ASSERT_GT(::readlink(b.ctl.Port().c_str(), target, sizeof target - 1), 0);
  auto leadToB = [&] {
    ::unlink(a.ctl.Port().c_str());
    return ::symlink(target, a.ctl.Port().c_str()) == 0;
  };
  const std::string envRoot = a.root.dir();
  const struct {
    const char* name;
    bool running;    // the root's controller started again (its own links made anew)
    bool portGiven;  // else the root in CONTROLLER_ROOT
    const char* says;
  } kCases[] = {
      {"killed: --port of its root", false, true, "no controller runs under"},
      {"killed: CONTROLLER_ROOT, no --port", false, false, "no controller runs under"},
      {"running, its link leads elsewhere: --port", true, true, "does not hold"},
      {"running, its link leads elsewhere: CONTROLLER_ROOT", true, false, "does not hold"},
  };
  a.ctl.Stop(SIGKILL);
  // The pid file as a killed controller leaves it, removed, or naming the other controller
  // (its pid given again): the tools do not go by it.
  for (const char* pidFile : {"as left", "removed", "naming the other controller"}) {
    for (const auto& c : kCases) {
      SCOPED_TRACE(std::string(c.name) + ", pid file " + pidFile);
      if (c.running != (a.ctl.pid() > 0)) {
        if (c.running) ASSERT_TRUE(a.ctl.Start());
        else a.ctl.Stop(SIGKILL);
      }
      if (std::string(pidFile) == "removed") ::unlink(a.root.path("/sim/controller.pid").c_str());
      if (std::string(pidFile) == "naming the other controller")
        std::ofstream(a.root.path("/sim/controller.pid"), std::ios::trunc) << b.ctl.pid() << "\n";
      ASSERT_TRUE(leadToB());
      std::vector<std::string> args = {PROGLINK_BINARY, "--timeout", "2000"};
      if (c.portGiven) args.insert(args.end(), {"--port", a.ctl.Port()});
      args.insert(args.end(), {"set", "%R77", "4242"});
      ::setenv("CONTROLLER_ROOT", envRoot.c_str(), 1);
      const ToolResult t = RunTool(args, b.root.dir());
      EXPECT_EQ(t.code, 1) << t.out << t.err;
      EXPECT_NE(t.err.find(c.says), std::string::npos) << t.err;
      EXPECT_NE(t.err.find(envRoot), std::string::npos) << "names the root: " << t.err;
      EXPECT_EQ(b.Proglink({"get", "%R77"}).out, "0\n");
      // tools/inside would run its command in the network of the controller it finds,
      // board power-cut would signal it.
      if (!c.running && !c.portGiven) {
        const ToolResult in = RunTool({"/bin/bash", std::string(SOURCE_DIR) + "/tools/inside", "true"}, b.root.dir());
        EXPECT_EQ(in.code, 3) << in.err;
        EXPECT_NE(in.err.find("no controller runs under " + envRoot), std::string::npos) << in.err;
        const ToolResult cut = RunTool({BOARD_BINARY, "power-cut"}, b.root.dir());
        EXPECT_EQ(cut.code, 1) << cut.err;
        EXPECT_NE(cut.err.find("no controller runs under " + envRoot), std::string::npos) << cut.err;
      }
    }
  }
  // A clean stop takes its links away: nothing is left to lead elsewhere.
  ASSERT_TRUE(WIFEXITED(b.ctl.Stop(SIGTERM)));
  std::string left;
  for (const auto& e : std::filesystem::directory_iterator(b.root.path("/sim/serial"))) left += e.path().string() + " ";
  EXPECT_EQ(left, "");
}

// A reply frame that comes late (the answer to an earlier request asked again) is not
// the answer to the command after it.
TEST(ProglinkLink, ALateReplyFrameIsSkippedBeforeACommandsAnswer) {
  int master = -1, slave = -1;
  char name[128];
  ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
  Link link;
  ASSERT_TRUE(link.Open(name));
  std::thread peer([&] {
    uint8_t req[16];
    size_t got = 0;
    while (got < 5) {  // code 2, length 2, node, mode, check
      const ssize_t n = ::read(master, req + got, sizeof req - got);
      if (n <= 0) return;
      got += static_cast<size_t>(n);
    }
    Bytes out = Link::Frame(0, 0xFF, {7});  // the late frame
    out.push_back(proglink::kAck);
    ASSERT_EQ(::write(master, out.data(), out.size()), static_cast<ssize_t>(out.size()));
  });
  EXPECT_EQ(link.SetMode(0), Status::Ok);
  peer.join();
  ::close(slave);
  ::close(master);
}

// A controller on a terminal pair that drops one data frame of a download (a loaded
// controller that lets its answer lapse): the download is sent again whole and ends well.
struct DroppingPeer {
  int master = -1, slave = -1;
  char name[128] = {};
  std::atomic<bool> stop{false};
  std::vector<std::string> log;  // "mode", "hold", "release", "item N: BYTES" as they ended
  Bytes item;
  bool open = false, dropped = false;
  std::thread th;

  bool Start() {
    if (::openpty(&master, &slave, name, nullptr, nullptr) != 0) return false;
    th = std::thread([this] { Serve(); });
    return true;
  }
  ~DroppingPeer() {
    stop = true;
    if (th.joinable()) th.join();
    ::close(slave);
    ::close(master);
  }
  void Answer(uint8_t b) { (void)!::write(master, &b, 1); }
  void Serve() {
    Bytes in;
    while (!stop) {
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      uint8_t buf[4096];
      const ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) continue;
      in.insert(in.end(), buf, buf + n);
      for (;;) {  // whole frames: code, length (0xFF: two more bytes), data, check byte
        if (in.size() < 2) break;
        size_t head = 2, len = in[1];
        if (in[1] == 0xFF) {
          if (in.size() < 4) break;
          head = 4;
          len = in[2] | in[3] << 8;
        }
        if (in.size() < head + len + 1) break;
        const uint8_t code = in[0];
        const Bytes data(in.begin() + static_cast<long>(head), in.begin() + static_cast<long>(head + len));
        in.erase(in.begin(), in.begin() + static_cast<long>(head + len + 1));
        Frame(code, data);
      }
    }
  }
  void Frame(uint8_t code, const Bytes& d) {
    if (code == 9) {
      const Bytes f = Link::Frame(0, 0xFF, {1});
      (void)!::write(master, f.data(), f.size());
    } else if (code == 2 || code == 25) {
      log.push_back(code == 2 ? "mode" : d.size() > 1 && d[1] ? "hold" : "release");
      Answer(proglink::kAck);
    } else if (code == 4 && d.size() >= 2) {
      open = true;
      item.clear();
      Answer(proglink::kAck);
    } else if (code == 0xFF && open && d.empty()) {
      open = false;
      log.push_back("item 33: " + std::to_string(item.size()));
      Answer(proglink::kAck);
    } else if (code == 0xFF && open) {
      if (!dropped && !item.empty()) {
        dropped = true;  // the second data frame: never seen, never answered
        return;
      }
      item.insert(item.end(), d.begin(), d.end());
      Answer(proglink::kAck);
    } else {
      Answer(proglink::kRefused);
    }
  }
};

TEST(ProglinkLink, ADownloadWhoseAnswerLapsedIsSentAgainWhole) {
  TempRoot scratch;
  DroppingPeer peer;
  ASSERT_TRUE(peer.Start());
  std::string payload(1500, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
  std::ofstream(scratch.path("/item.bin"), std::ios::binary) << payload;
  const ToolResult t = RunTool({PROGLINK_BINARY, "--timeout", "300", "--port", peer.name, "--quiet", "download",
                                "33:" + scratch.path("/item.bin")},
                               scratch.dir());
  peer.stop = true;
  peer.th.join();
  EXPECT_EQ(t.code, 0) << t.err;
  EXPECT_NE(t.err.find("download of item 33 (Mqtt Config): no answer (time-out); the download starts again"),
            std::string::npos)
      << t.err;
  // The lapsed item was ended with what it had (the first frame), then the whole download
  // came again: stop, hold, the item whole, release.
  const std::vector<std::string> want = {"mode", "hold", "item 33: 1024", "mode", "hold", "item 33: 1500", "release"};
  EXPECT_EQ(peer.log, want);
}

// An upload whose answer lapsed after its first frame starts again and writes the
// whole item.
TEST(ProglinkLink, AnUploadWhoseAnswerLapsedStartsAgain) {
  TempRoot scratch;
  FakeController fc;
  Bytes item0(300);
  for (size_t i = 0; i < item0.size(); ++i) item0[i] = static_cast<uint8_t>(i * 13);
  fc.Load(item0, 1);
  fc.LapseFirstUpload();
  const ToolResult t = RunTool({PROGLINK_BINARY, "--timeout", "300", "--port", fc.port(), "--quiet", "upload", "0",
                                scratch.path("/item-0.bin")},
                               scratch.dir());
  EXPECT_EQ(t.code, 0) << t.err;
  EXPECT_EQ(fc.uploads(), 2);
  std::ifstream in(scratch.path("/item-0.bin"), std::ios::binary);
  EXPECT_EQ(Bytes(std::istreambuf_iterator<char>(in), {}), item0);
}

// One answer of the exchanges held back past the tool's time-out, whichever it is (the
// header's, the item's first 0xA0, a data frame, the closing frame): the late bytes then
// meet the exchange asked again. The upload is whole or fails with no file; never cut
// with exit 0.
TEST(ProglinkLink, AnUploadWithOneLateAnswerIsWholeOrFails) {
  Bytes item0(212);
  for (size_t i = 0; i < item0.size(); ++i) item0[i] = static_cast<uint8_t>(i * 29 + 3);
  // Answers 1 and 2 are the node id's; 3..5 the header's (0xA0, the header, the empty
  // frame); 6.. the item's: 0xA0, four frames, the empty frame.
  for (int late = 3; late <= 11; ++late) {
    SCOPED_TRACE("answer " + std::to_string(late) + " late");
    TempRoot scratch;
    FakeController fc;
    fc.Load(item0, 1);
    fc.HoldAnswer(late, 1200);
    const std::string file = scratch.path("/item-0.bin");
    const ToolResult t =
        RunTool({PROGLINK_BINARY, "--timeout", "300", "--port", fc.port(), "--quiet", "upload", "0", file},
                scratch.dir());
    std::ifstream in(file, std::ios::binary);
    if (t.code != 0) {
      EXPECT_FALSE(in.good()) << "a failed upload left a file: " << t.err;
      continue;
    }
    EXPECT_EQ(Bytes(std::istreambuf_iterator<char>(in), {}), item0) << t.out << t.err;
    EXPECT_EQ(t.out, "uploaded 212 bytes\n");
  }
}

// The answer of an exchange that gave up comes right before the next one's own
// (the next request came first): a command's late 0xA0, or a late register value,
// is never taken as the answer of the read or the write after it (the fake
// controller refuses writes: a late 0xA0 taken for the write's would say done).
TEST(ProglinkLink, ALateAnswerIsNotTakenAsTheNextRequestsAnswer) {
  uint32_t r5 = 0, r7 = 0;
  ASSERT_TRUE(proglink::ParseRegister("%R5", &r5));
  ASSERT_TRUE(proglink::ParseRegister("%R7", &r7));
  const uint32_t value = (r7 & 0xFFFFF) + 1000;
  const Bytes r7Value = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
  const std::function<Status(Link&)> verifyStart = [](Link& l) { return l.Command(3, {0}); };
  const std::function<Status(Link&)> read32 = [&](Link& l) {
    Bytes v;
    return l.ReadRegister(r5, 32, &v);
  };
  const std::function<Status(Link&)> read16 = [&](Link& l) {
    Bytes v;
    const Status s = l.ReadRegister(r7, 16, &v);
    return s == Status::Ok && v != r7Value ? Status::BadReply : s;
  };
  const std::function<Status(Link&)> read16Other = [&](Link& l) {
    Bytes v;
    return l.ReadRegister(r5, 16, &v);
  };
  const std::function<Status(Link&)> write = [&](Link& l) { return l.WriteRegister(r5, 16, {1, 2}); };
  const struct {
    const char* what;
    bool nodeAsked;
    std::function<Status(Link&)> gaveUp, next;
    Status want;
  } cases[] = {
      {"a verify's late 0xA0, then a read", false, verifyStart, read16, Status::Ok},
      {"a verify's late 0xA0, then a write", false, verifyStart, write, Status::Refused},
      {"a late 32-bit value, then a read", false, read32, read16, Status::Ok},
      {"a late 16-bit value, then a read", true, read16Other, read16, Status::Ok},
      {"a verify's late 0xA0, then a write", true, verifyStart, write, Status::Refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what) + (c.nodeAsked ? ", node asked" : ""));
    FakeController fc;
    fc.Load({}, 1);
    Link link;
    ASSERT_TRUE(link.Open(fc.port()));
    link.SetTimeoutMs(20000);  // a bound only: the answers come in order
    if (c.nodeAsked) {
      ASSERT_EQ(link.AskNode(), Status::Ok);
    }
    fc.HoldAnswerForTheNext(c.nodeAsked ? 3 : 1);
    link.SetTimeoutMs(300);
    EXPECT_EQ(c.gaveUp(link), Status::Timeout);
    link.SetTimeoutMs(20000);
    EXPECT_EQ(c.next(link), c.want);
  }
}

// verify compares the whole item: every leading part of the stored item differs, as
// does the item with a byte more; the item itself is the same.
TEST(ProglinkLink, VerifyOfALeadingPartDiffers) {
  TempRoot scratch;
  FakeController fc;
  Bytes item0(150);
  for (size_t i = 0; i < item0.size(); ++i) item0[i] = static_cast<uint8_t>(i * 7 + 1);
  fc.Load(item0, 1);
  {
    Link link;
    ASSERT_TRUE(link.Open(fc.port()));
    link.SetTimeoutMs(20000);
    for (size_t n = 0; n < item0.size(); ++n)
      EXPECT_EQ(proglink::VerifyItem(link, 0, Bytes(item0.begin(), item0.begin() + static_cast<long>(n))),
                Status::Refused)
          << "the first " << n << " bytes";
    Bytes longer = item0;
    longer.push_back(0);
    EXPECT_EQ(proglink::VerifyItem(link, 0, longer), Status::Refused);
    EXPECT_EQ(proglink::VerifyItem(link, 0, item0), Status::Ok);
  }
  for (const size_t n : {size_t{64}, size_t{149}, size_t{150}}) {
    const std::string file = scratch.path("/part.bin");
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(item0.data()), static_cast<long>(n));
    const ToolResult t = RunTool({PROGLINK_BINARY, "--timeout", "20000", "--port", fc.port(), "verify", "0", file},
                                 scratch.dir());
    EXPECT_EQ(t.code, n == 150 ? 0 : 4) << n << ": " << t.err;
    EXPECT_EQ(t.out, n == 150 ? "same\n" : "differs\n") << n;
  }
}

// `clock set` takes the form its words ask for, YYYY-MM-DD HH:MM:SS (one argument or
// two), and refuses other forms in words rather than guess at them.
TEST(ProglinkClock, SetTakesOnlyTheFormItAsksFor) {
  struct Case {
    std::vector<std::string> args;
    bool taken;
  };
  const std::vector<Case> cases = {
      {{"2026-01-01", "10:00:00"}, true},  {{"2026-01-01 01:02:03"}, true},
      {{"2026-1-1", "1:2:3"}, false},      {{"2026-01-01T10:00:00"}, false},
      {{"2026-01-01", "10:00"}, false},    {{"2026-01-01", "10:00:00x"}, false},
      {{"2026-01-01", " 10:00:00"}, false}, {{"+2026-01-01", "10:00:0"}, false},
  };
  for (const Case& c : cases) {
    std::string text;
    for (const std::string& a : c.args) text += a + "|";
    Bytes record;
    std::string error;
    EXPECT_EQ(proglink::Clock_ParseSet(c.args, &record, &error), c.taken) << text;
    if (c.taken) continue;
    EXPECT_NE(error.find("is not YYYY-MM-DD HH:MM:SS: give the local date and time with every field at its full width"),
              std::string::npos)
        << text << ": " << error;
  }
  Bytes record;
  std::string error;
  ASSERT_TRUE(proglink::Clock_ParseSet({"2026-01-01", "01:02:03"}, &record, &error));
  EXPECT_EQ(proglink::Clock_Text(record), "2026-01-01 01:02:03");
  const ToolResult t = RunTool({PROGLINK_BINARY, "clock", "set", "2026-1-1", "1:2:3"}, TempRoot().dir());
  EXPECT_EQ(t.code, 2);
  EXPECT_NE(t.err.find("proglink: clock set: \"2026-1-1 1:2:3\" is not YYYY-MM-DD HH:MM:SS"), std::string::npos) << t.err;
}

// A folder's files that are no item, and the items it has no file for, are each said:
// a restore from it drops nothing unnoticed.
TEST(ProglinkItems, AFolderSaysWhatItPassesOverAndWhatItLacks) {
  TempRoot scratch;
  const std::string dir = scratch.dir() + "/backup";
  ::mkdir(dir.c_str(), 0755);
  for (const char* name : {"/item-5.bin", "/item-8.bin", "/item-99.bin", "/notes.txt"})
    std::ofstream(dir + name, std::ios::binary) << "0123456789";
  std::map<int, Bytes> items;
  std::vector<std::string> notes;
  std::string error;
  ASSERT_TRUE(proglink::CollectItems({dir}, &items, &notes, &error)) << error;
  EXPECT_EQ(items.size(), 2u);
  std::string all;
  for (const std::string& n : notes) all += n + "\n";
  for (const std::string& line :
       {dir + "/item-99.bin left out: there is no item 99 (items are 0..34)\n",
        dir + "/notes.txt left out: not an item file (item-N.bin, N the item 0..34)\n",
        dir + " has no file for items 0 (Master Logic), 2 ("})
    EXPECT_NE(all.find(line), std::string::npos) << line << "\nin\n" << all;
  EXPECT_EQ(all.find("5 (I/O Config)"), std::string::npos) << all;
  EXPECT_EQ(all.find("17 ("), std::string::npos) << "item 17 is never sent: " << all;
  EXPECT_NE(all.find(", 7 (Graphic Objects), 9 ("), std::string::npos) << all;
  EXPECT_EQ(notes.size(), 3u) << all;
}

// Asked to, a folder's missing items go as the controller's defaults, each named, in the
// same download; those without a default stay as the controller holds them. The table
// of defaults in docs/proglink.md is this table, row by row.
TEST(ProglinkItems, AFolderClearsWhatItLacksToTheControllersDefaultWhenAsked) {
  TempRoot scratch;
  const std::string dir = scratch.dir() + "/own";
  ::mkdir(dir.c_str(), 0755);
  std::ofstream(dir + "/item-5.bin", std::ios::binary) << "0123456789";
  std::map<int, Bytes> items;
  std::vector<std::string> notes;
  std::vector<int> cleared;
  std::string error;
  ASSERT_TRUE(proglink::CollectItems({dir}, &items, &notes, &error, &cleared)) << error;
  std::string all;
  for (const std::string& n : notes) all += n + "\n";
  EXPECT_NE(all.find(dir + " has no file for items 0 (Master Logic), 2 (Force Table), 4 ("), std::string::npos) << all;
  EXPECT_NE(all.find("34 (Retain Variable Config): each is cleared to the controller's default\n"), std::string::npos)
      << all;
  EXPECT_NE(all.find(dir + " has no file for items 26 (On-line Logic): they are left as the controller holds them\n"),
            std::string::npos)
      << all;
  EXPECT_EQ(items.at(5), Bytes({'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'}));
  const std::string doc = [] {
    std::ifstream in(std::string(SOURCE_DIR) + "/docs/proglink.md");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }();
  std::vector<int> want;
  for (const ItemRow& row : Item_Rows()) {
    SCOPED_TRACE(row.item);
    EXPECT_NE(doc.find("| " + std::to_string(row.item) + " (" + proglink::ItemName(row.item) + ") | " + row.holds + " |"),
              std::string::npos);
    Bytes d;
    if (!proglink::ItemDefault(row.item, &d, nullptr)) {
      EXPECT_FALSE(items.count(row.item));
      continue;
    }
    EXPECT_EQ(proglink::ItemProblem(row.item, d), "") << "the default is a sound item";
    if (row.item == 5) continue;
    want.push_back(row.item);
    EXPECT_EQ(items.at(row.item), d);
  }
  EXPECT_EQ(cleared, want);
  // Without the option the note says how to clear them.
  items.clear();
  notes.clear();
  ASSERT_TRUE(proglink::CollectItems({dir}, &items, &notes, &error)) << error;
  EXPECT_EQ(items.size(), 1u);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_NE(notes[0].find(": they are left as the controller holds them (--clear-missing clears each to the "
                          "controller's default)"),
            std::string::npos)
      << notes[0];
}

// The note on the items a folder lacks says what the command does with them: only a
// download clears them, and only a download's note names the option that does. Said
// before any port is opened, so a port that is not there shows it.
TEST(ProglinkItems, TheNoteOnAFoldersMissingItemsSaysWhatEachCommandDoesWithThem) {
  TempRoot scratch;
  const std::string dir = scratch.dir() + "/own";
  ::mkdir(dir.c_str(), 0755);
  std::ofstream(dir + "/item-0.bin", std::ios::binary)
      .write(reinterpret_cast<const char*>(kLadderDefault), sizeof kLadderDefault);
  const std::string lacks = dir + " has no file for items 2 (Force Table), ";
  struct Case {
    std::vector<std::string> args;
    std::string note;  // its start
    const char* says;
  } cases[] = {
      {{"download", dir}, lacks,
       ": they are left as the controller holds them (--clear-missing clears each to the controller's default)\n"},
      {{"download", "--clear-missing", dir}, dir + " has no file for items 26 (",
       ": they are left as the controller holds them\n"},
      {{"change", dir}, lacks, ": they are left as the controller holds them\n"},
      {{"verify", dir}, lacks, ": they are not compared (verify compares the items the folder has)\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {PROGLINK_BINARY, "--port", scratch.dir() + "/no-port"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(argv[3] + (c.args.size() > 2 ? " " + c.args[1] : ""));
    const ToolResult t = RunTool(argv, scratch.dir());
    EXPECT_NE(t.code, 0) << "no controller there";
    const size_t at = t.err.find(c.note);
    ASSERT_NE(at, std::string::npos) << t.err;
    const std::string note = t.err.substr(at, t.err.find('\n', at) + 1 - at);
    EXPECT_NE(note.find(c.says), std::string::npos) << note;
    if (c.args[0] != "download") {
      EXPECT_EQ(t.err.find("--clear-missing"), std::string::npos) << t.err;
    }
  }
}

// A controller on a terminal pair whose first node-id answer comes after an answer
// that came late (a one-byte frame 2, the mode of a controller in run): the id is
// taken only from two answers in a row that agree, so no frame goes to node 2.
TEST(ProglinkLink, AnAnswerThatCameLateIsNotTakenAsTheNodeId) {
  int master = -1, slave = -1;
  char name[128] = {};
  ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
  std::atomic<bool> stop{false};
  std::thread peer([&] {
    bool late = true;
    Bytes in;
    while (!stop) {
      pollfd p{master, POLLIN, 0};
      uint8_t buf[64];
      const ssize_t n = ::poll(&p, 1, 20) > 0 ? ::read(master, buf, sizeof buf) : 0;
      if (n > 0) in.insert(in.end(), buf, buf + n);
      while (in.size() >= 4) {  // get-local-id: code 9, length 1, the node, check byte
        in.erase(in.begin(), in.begin() + 4);
        Bytes out;
        if (late) out = Link::Frame(0, 0xFF, {2});
        late = false;
        const Bytes id = Link::Frame(0, 0xFF, {1});
        out.insert(out.end(), id.begin(), id.end());
        ASSERT_EQ(::write(master, out.data(), out.size()), static_cast<ssize_t>(out.size()));
      }
    }
  });
  Link link;
  ASSERT_TRUE(link.Open(name));
  EXPECT_EQ(link.AskNode(), Status::BadReply);
  EXPECT_EQ(link.AskNode(), Status::Ok);
  EXPECT_EQ(link.node(), 1);
  stop = true;
  peer.join();
  ::close(slave);
  ::close(master);
}

// The far end of the link closes in the middle of an exchange (a controller reset
// under a terminal; the TCP connection ended under the relay): told at once as a
// closed link, asked no more, whatever the reply time-out.
TEST(ProglinkLink, ALinkThatClosesUnderAnExchangeIsToldAsSuch) {
  for (const bool tcp : {false, true}) {
    SCOPED_TRACE(tcp ? "tcp" : "terminal");
    int master = -1, slave = -1, listener = -1;
    std::string terminal;
    std::thread peer;
    if (!tcp) {
      char name[128] = {};
      ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
      terminal = name;
      // Takes the request, then closes its end unanswered.
      peer = std::thread([&] {
        uint8_t b;
        if (::read(master, &b, 1) == 1) ::close(master);
      });
    } else {
      listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in at{};
      at.sin_family = AF_INET;
      at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof at;
      ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
      ASSERT_EQ(::listen(listener, 1), 0);
      ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len), 0);
      peer = std::thread([&] {
        const int c = ::accept(listener, nullptr, nullptr);
        uint8_t b;
        if (c >= 0 && ::recv(c, &b, 1, 0) == 1) ::close(c);
      });
      std::string error;
      ASSERT_TRUE(proglink::TcpLink_Start("127.0.0.1:" + std::to_string(ntohs(at.sin_port)), {}, &terminal, &error))
          << error;
    }
    Link link;
    ASSERT_TRUE(link.Open(terminal));
    link.SetTimeoutMs(600000);
    Bytes id;
    EXPECT_EQ(link.Query(9, {}, &id), Status::Gone);
    EXPECT_TRUE(link.gone());
    EXPECT_EQ(link.SetMode(0), Status::Gone);
    peer.join();
    if (slave >= 0) ::close(slave);
    if (listener >= 0) ::close(listener);
  }
}

// A reset of the board is named from the lines its reset log gained since the link
// opened, whatever was done to the log meanwhile: removed or moved aside (the reset then
// writes a new one) or cut to nothing, what it holds then is all new. Lines from before
// the link opened are never named.
TEST(ProglinkLink, AResetIsNamedFromTheLinesItsLogGainedSinceTheLinkOpened) {
  const std::string reset = "watchdog expired after 5 s without a kick: board reset\n";
  const struct {
    const char* meanwhile;
    bool named;
  } kCases[] = {
      {"nothing", false}, {"appended", true}, {"removed", true}, {"moved aside", true}, {"cut", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.meanwhile);
    TempRoot board;
    const std::string log = board.dir() + "/sim/watchdog.log";
    std::filesystem::create_directories(board.dir() + "/sim");
    // Two resets of earlier runs: longer than the one to come.
    std::ofstream(log) << reset << reset;
    proglink::WatchBoardResets(board.dir());
    const std::string m = c.meanwhile;
    if (m == "removed") ::unlink(log.c_str());
    if (m == "moved aside") ::rename(log.c_str(), (log + ".1").c_str());
    if (m == "cut") ::truncate(log.c_str(), 0);
    if (m != "nothing") std::ofstream(log, std::ios::app) << reset;
    const std::string said = proglink::BoardWatchdogReset();
    EXPECT_EQ(said, c.named ? "the board's watchdog reset it: the main pass gave no sign for 5 s (" + log + ")" : "");
  }
}

// A peer that trickles a long late reply a byte at a time, each within the link's
// time-out of the last (a relay feeding the answer of another exchange): the wait
// still ends at the time-out plus the line time at 9600 baud of the bytes that came
// (about 0.22 s here), not when the frame ends (20 s).
TEST(ProglinkLink, BytesThatKeepComingDoNotHoldAWaitPastItsTimeOut) {
  const struct {
    const char* name;
    std::function<Status(Link&)> exchange;
  } kCases[] = {
      {"a mode change", [](Link& l) { return l.SetMode(0); }},
      {"a command", [](Link& l) { return l.Command(25, {1, 1}); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    int master = -1, slave = -1;
    char name[128] = {};
    ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
    std::atomic<bool> done{false}, streamEnded{false};
    std::thread peer([&] {
      const Bytes frame = Link::Frame(0, 0xFF, Bytes(1000, 7));  // a late reply
      uint8_t req[64];
      if (::read(master, req, sizeof req) <= 0) return;
      for (size_t i = 0; i < frame.size() && !done; ++i) {
        if (i + 1 == frame.size()) streamEnded = true;  // told before its last byte can be read
        (void)!::write(master, &frame[i], 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the trickle's pace
      }
    });
    {
      Link link;
      ASSERT_TRUE(link.Open(name));
      link.SetTimeoutMs(200);
      EXPECT_EQ(c.exchange(link), Status::Timeout);
      EXPECT_FALSE(streamEnded) << "the wait lasted as long as the frame";
      done = true;
    }
    peer.join();
    ::close(slave);
    ::close(master);
  }
}

// A controller that answered (the node id), then holds every answer: the tries of a
// read run out and the tool says why a controller falls silent, which a port that
// never answered does not; so do the commands that say their own failure, once, and
// ieclink's switch, which asks over the same link.
TEST(ProglinkCli, AControllerThatFallsSilentAfterAnsweringIsSaidToBeSaving) {
  const struct {
    bool ieclink;
    std::vector<std::string> command;
    const char* says;
  } kCases[] = {
      {false, {"get", "%R1"}, "proglink: get: no answer (time-out), 4 tries\n"},
      {false, {"talk", "recv"}, "proglink: talk recv: no answer (time-out)\n"},
      {false, {"force", "list"}, "proglink: force list: no answer (time-out)\n"},
      {true, {"switch"}, "ieclink: switch: no answer (time-out)\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.command[0]);
    TempRoot scratch;
    FakeController fc;
    fc.HoldAnswer(3, 600000);
    // The time-out lets a loaded host answer the first request (the fake answers at
    // once); every later one is held past it.
    std::vector<std::string> argv = {c.ieclink ? IECLINK_BINARY : PROGLINK_BINARY, "--timeout", "1500",
                                     c.ieclink ? "--serial" : "--port", fc.port()};
    argv.insert(argv.end(), c.command.begin(), c.command.end());
    const ToolResult t = RunTool(argv, scratch.dir());
    EXPECT_EQ(t.code, 3) << t.err;
    EXPECT_NE(t.err.find(c.says), std::string::npos) << t.err;
    const std::string silent = std::string(c.ieclink ? "ieclink: switch: " : "proglink: ") +
                               "the controller answered, then fell silent: it is saving";
    const size_t at = t.err.find(silent);
    EXPECT_NE(at, std::string::npos) << t.err;
    EXPECT_EQ(t.err.find(silent, at + 1), std::string::npos) << "said once: " << t.err;
  }
}

}  // namespace proglink_cli_test
