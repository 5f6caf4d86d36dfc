// ieclink's client against a runtime that answers once a save is over, and against
// one whose connection ends under a request (the controller reset).
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/wait.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/progstore/controller_proc.h"
#include "tests/tools/slow_storage.h"
#include "support/free_port.h"
#include "support/own_netns.h"
#include "support/wait_until.h"
#include "tools/ieclink/client.h"
#include "tools/tool_run.h"

namespace ieclink_client_test {

using ieclink::Status;

// A one-connection runtime on a loopback port of its own.
struct Runtime {
  int listener = -1;
  uint16_t port = 0;
  Runtime() {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 && ::listen(listener, 1) == 0 &&
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len) == 0)
      port = ntohs(at.sin_port);
  }
  ~Runtime() { ::close(listener); }
  // Accepts and reads one whole request frame; the connection, or -1.
  int TakeRequest() const {
    const int c = ::accept(listener, nullptr, nullptr);
    uint8_t head[4];
    if (c < 0 || ::recv(c, head, 4, MSG_WAITALL) != 4) return c;
    std::vector<uint8_t> body(static_cast<size_t>(head[2] << 8 | head[3]));
    ::recv(c, body.data(), body.size(), MSG_WAITALL);
    return c;
  }
  // A client on this runtime with a short reply time-out, counting its saving notes.
  void Open(ieclink::Client* client, std::atomic<int>* notes) const {
    std::string error;
    ASSERT_TRUE(client->OpenTcp("127.0.0.1", port, &error)) << error;
    client->SetTimeoutMs(50);
    client->SetSavingNote([notes](int waitMs) {
      EXPECT_EQ(waitMs, ieclink::Client::kSaveWaitMs);
      ++*notes;
    });
  }
  // The next whole request frame on `c`; false once the connection ended.
  static bool NextRequest(int c) {
    uint8_t head[4];
    if (::recv(c, head, 4, MSG_WAITALL) != 4) return false;
    std::vector<uint8_t> body(static_cast<size_t>(head[2] << 8 | head[3]));
    return ::recv(c, body.data(), body.size(), MSG_WAITALL) == static_cast<ssize_t>(body.size());
  }
};

// The request server's answer to a read of a 32-bit variable: not locked, `value`.
ieclink::Bytes DintAnswer(uint8_t value) {
  return ieclink::Frame(1, {0x5A, 0, 0, 9, 1, 0, 0, 0, 0, 0, 0, 0, value}, false);
}

// The IEC example downloaded over `port` (the link's long time-out: the saves may be
// slow) and run.
void DownloadTheIecExampleAndRun(const std::string& port, const TempRoot& root) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--quiet", "download", IEC_EXAMPLE_DIR},
                                               {"mode", "run"}}) {
    std::vector<std::string> argv = {PROGLINK_BINARY, "--timeout", "20000", "--port", port};
    argv.insert(argv.end(), args.begin(), args.end());
    const ToolResult t = RunTool(argv, root.dir());
    ASSERT_EQ(t.code, 0) << args[1] << ": " << t.err;
  }
}

// A stop answered past the reply time-out (the runtime saved its retained values
// first) is waited for, told once as a save, and taken; a stop whose connection ends
// is told as a closed link, not as a time-out.
TEST(IeclinkClient, AStopAnsweredAfterASaveIsWaitedForAndAClosedLinkIsToldAsSuch) {
  for (const bool answers : {true, false}) {
    SCOPED_TRACE(answers ? "answered late" : "closed");
    Runtime rt;
    ASSERT_NE(rt.port, 0);
    std::atomic<int> notes{0};
    std::thread peer([&] {
      const int c = rt.TakeRequest();
      if (c < 0) return;
      if (answers) {
        // Only once the client has said it waits for a save: a late answer by construction.
        WaitUntil([&] { return notes.load() > 0; }, std::chrono::seconds(120));
        const ieclink::Bytes rc = ieclink::Frame(5, {0, 0}, false);
        ::send(c, rc.data(), rc.size(), MSG_NOSIGNAL);
      }
      ::close(c);
    });
    ieclink::Client client;
    ASSERT_NO_FATAL_FAILURE(rt.Open(&client, &notes));
    uint16_t rc = 0xFFFF;
    const Status s = client.Stop(&rc);
    peer.join();
    if (answers) {
      EXPECT_EQ(s, Status::Ok);
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(notes.load(), 1);
    } else {
      EXPECT_EQ(s, Status::Gone) << ieclink::StatusText(s);
    }
  }
}

// A read on a link that answered earlier in the run, met by silence, is the controller
// saving: it is waited for past the reply time-out, told once, and taken when it
// comes; asked once (the server sees one request for it). The first request of a run
// has no such past: its silence is a time-out, and the tool says in words that the
// controller may be saving and what to do, asking nothing again.
TEST(IeclinkClient, ASilenceAfterTheLinkAnsweredIsWaitedForAsASave) {
  Runtime rt;
  ASSERT_NE(rt.port, 0);
  std::atomic<int> notes{0}, requests{0};
  std::atomic<bool> gaveUp{false};
  std::thread peer([&] {
    const int c = rt.TakeRequest();
    if (c < 0) return;
    ++requests;
    const ieclink::Bytes first = DintAnswer(5);
    ::send(c, first.data(), first.size(), MSG_NOSIGNAL);
    if (Runtime::NextRequest(c)) {
      ++requests;
      WaitUntil([&] { return notes.load() > 0 || gaveUp; }, std::chrono::seconds(120));
      const ieclink::Bytes late = DintAnswer(7);
      ::send(c, late.data(), late.size(), MSG_NOSIGNAL);
    }
    while (Runtime::NextRequest(c)) ++requests;
    ::close(c);
  });
  {
    ieclink::Client client;
    ASSERT_NO_FATAL_FAILURE(rt.Open(&client, &notes));
    ieclink::Var v;
    ASSERT_EQ(client.Find("DINT:1", &v), Status::Ok);
    std::string text;
    bool locked = true;
    EXPECT_EQ(client.Read(v, &text, &locked), Status::Ok);
    EXPECT_EQ(text, "5");
    const Status s = client.Read(v, &text, &locked);
    gaveUp = true;
    EXPECT_EQ(s, Status::Ok) << ieclink::StatusText(s);
    EXPECT_EQ(text, "7");
    EXPECT_FALSE(locked);
    EXPECT_EQ(notes.load(), 1);
  }
  peer.join();
  EXPECT_EQ(requests.load(), 2);

  // The first request of the tool's run, unanswered.
  Runtime silent;
  ASSERT_NE(silent.port, 0);
  std::atomic<bool> done{false};
  std::atomic<int> asked{0};
  std::thread quiet([&] {
    const int c = silent.TakeRequest();
    if (c < 0) return;
    ++asked;
    while (Runtime::NextRequest(c)) ++asked;
    ::close(c);
    done = true;
  });
  TempRoot scratch;
  const ToolResult t = RunTool({IECLINK_BINARY, "--host", "127.0.0.1", "--port", std::to_string(silent.port),
                                "--timeout", "100", "read", "DINT:1"},
                               scratch.dir());
  quiet.join();
  EXPECT_EQ(t.code, 3) << t.err;
  EXPECT_NE(t.err.find("ieclink: DINT:1: nothing answered yet: the controller may be saving"), std::string::npos)
      << t.err;
  EXPECT_NE(t.err.find("ask again once `ieclink state` answers"), std::string::npos) << t.err;
  EXPECT_EQ(asked.load(), 1);
}

// The event server's connection ends under `events` and `watch` when the controller
// resets (a save its storage never finished): said as a closed link with its own
// exit code and what to do, not as "no link" like a controller never reached, and
// named as the board's watchdog's reset: `events` finds the board over TCP to this
// machine as the tools find it (CONTROLLER_ROOT), `watch` by its serial link, whose
// event connection alone would not tell the board.
TEST(IeclinkClient, EventsAndWatchTellTheControllersResetAsAClosedLink) {
  for (const char* command : {"events --mask 1", "watch Total"}) {
    SCOPED_TRACE(command);
    const bool events = std::string(command).rfind("events", 0) == 0;
    TempRoot root;
    const std::string slow = root.dir() + "/slow-sync-ms";
    const int offset = FreePortOffset({1100, 9000, 18501});
    ::setenv("CONTROLLER_PORT_OFFSET", std::to_string(offset).c_str(), 1);
    ControllerProc ctl(root);
    const bool started = StartOnSlowStorage(ctl, slow, "2");
    ASSERT_TRUE(started) << ctl.Why();
    const std::string port = ctl.Port();
    ASSERT_NO_FATAL_FAILURE(DownloadTheIecExampleAndRun(port, root));
    // watch names its variable over the runtime's own link; the save is asked on serial port 0.
    const ToolResult sw = RunTool({IECLINK_BINARY, "--serial", port, "switch"}, root.dir());
    ASSERT_EQ(sw.code, 0) << sw.err;
    const std::string line = "exec env " + (events ? "CONTROLLER_ROOT=" + root.dir() : "-u CONTROLLER_ROOT") + " " +
                             IECLINK_BINARY + " --timeout 20000 --serial " + port + " " + command + " 2>&1";
    FILE* tool = ::popen(line.c_str(), "r");
    ASSERT_NE(tool, nullptr);
    std::string seen;
    char buf[1024];
    while (seen.find("subscribed") == std::string::npos && std::fgets(buf, sizeof buf, tool)) seen += buf;
    ASSERT_NE(seen.find("subscribed"), std::string::npos) << seen;
    // A mode change saves the registers; that save never ends, and the watchdog resets.
    std::ofstream(slow) << "600000";
    std::thread change([&] { RunTool({PROGLINK_BINARY, "--port", ctl.Port("ttySP0"), "mode", "stop"}, root.dir()); });
    const bool reset = AwaitWatchdogReset(ctl);
    change.join();
    while (std::fgets(buf, sizeof buf, tool)) seen += buf;
    const int st = ::pclose(tool);
    ::unsetenv("CONTROLLER_PORT_OFFSET");
    ASSERT_TRUE(reset) << ctl.Stderr();
    const std::string verb = std::string(command).substr(0, std::string(command).find(' '));
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 9) << st << "\n" << seen;
    EXPECT_NE(seen.find("ieclink: " + verb + ": the link closed: the board's watchdog reset it: the main pass gave no "
                        "sign for 5 s (" + root.dir() + "/sim/watchdog.log)"),
              std::string::npos)
        << seen;
    EXPECT_NE(seen.find("start `ieclink " + verb + "` again"), std::string::npos) << seen;
  }
}

// The IEC runtime's stop behind the controller's save on a slow storage (every sync
// 1 s, 6 s, or never: the controller then reports and resets), over the serial link
// handed to the runtime and over TCP to this machine: the stop is waited for and done,
// or the reset named as the board's watchdog's with its own exit code, never "no
// answer in time" for a stop that happened.
TEST(IeclinkClient, AStopBehindASlowSaveIsWaitedForOrTheResetIsSaid) {
  const bool tcp = OwnNetworkNamespace();  // before the controllers start: they serve TCP there
  ::unsetenv("CONTROLLER_PORT_OFFSET");
  const ToolSays reset =
      "ieclink: stop: the link closed: the board's watchdog reset it: the main pass gave no sign for 5 s (";
  for (const SlowSaveRow& row :
       SlowSaveRows("ieclink: stop: the controller is saving; waiting up to 90 s more for its answer", reset, 9)) {
    const SlowSaveCase& c = row.save;
    if (row.overTcp && !tcp) continue;  // no loopback of its own to serve it on
    SCOPED_TRACE(std::string(c.syncMs) + (row.overTcp ? " over TCP" : " over the serial port"));
    SlowBoard board;
    ASSERT_TRUE(board.Start(c.boundS)) << board.ctl.Why();
    const std::string port = board.ctl.Port();
    const std::string root = board.root.dir();
    ASSERT_NO_FATAL_FAILURE(DownloadTheIecExampleAndRun(port, board.root));
    auto ieclink = [&](std::vector<std::string> args) {
      const std::vector<std::string> link = row.overTcp ? std::vector<std::string>{} : std::vector<std::string>{"--serial", port};
      args.insert(args.begin(), link.begin(), link.end());
      args.insert(args.begin(), IECLINK_BINARY);
      return RunTool(args, root, [&] { ::setenv("CONTROLLER_ROOT", root.c_str(), 1); });
    };
    // The TCP server opens after the serial ports.
    ToolResult sw;
    ASSERT_TRUE(WaitUntil([&] {
      return (sw = ieclink(row.overTcp ? std::vector<std::string>{"--timeout", "20000", "switch", "--tcp", "127.0.0.1"}
                                       : std::vector<std::string>{"switch"}))
                 .code == 0;
    })) << sw.err;
    board.SyncTakes(c.syncMs);
    const ToolResult stop = row.waitMs ? ieclink({"--timeout", row.waitMs, "stop"}) : ieclink({"stop"});
    EXPECT_EQ(stop.code, c.code) << stop.err;
    EXPECT_EQ(c.says.Missing(stop.err), "") << stop.err;
    EXPECT_EQ(stop.err.find("no answer in time"), std::string::npos) << stop.err;
    if (c.code == 0) {
      EXPECT_EQ(stop.out, "stop: done\n");
      board.SyncTakes("0");
      continue;
    }
    ExpectTheSaveResetTheBoard(stop.err, board);
  }
}

// Two boards on one machine: the tools find theirs under $CONTROLLER_ROOT, but a link
// over TCP may lead to the other (its ports moved by CONTROLLER_PORT_OFFSET; here a
// loopback port of its own). When that one stops (Ctrl-C) after the root's board was
// reset by its watchdog, the closed link is said as such, never as the root's reset.
TEST(IeclinkClient, ALinkToAnotherControllerOnThisMachineNamesNoResetOfTheRootsBoard) {
  TempRoot root;
  ::setenv("CONTROLLER_PORT_OFFSET", std::to_string(FreePortOffset({1100, 9000, 18501})).c_str(), 1);
  ControllerProc ctl(root);
  const bool started = ctl.Start();
  ::unsetenv("CONTROLLER_PORT_OFFSET");
  ASSERT_TRUE(started) << ctl.Why();
  const struct {
    const char* tool;
    const char* command;
    int code;
    const char* says;
    bool events;  // the other controller opens with an event frame, which the tool acknowledges
  } kRows[] = {
      {PROGLINK_BINARY, "getmode", 15, "proglink: node id: the link closed: ", false},
      {IECLINK_BINARY, "state", 9, "ieclink: state: the link closed: ", false},
      {IECLINK_BINARY, "events", 9, "ieclink: events: the link closed: ", true},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.command);
    Runtime other;
    ASSERT_NE(other.port, 0);
    const std::string port = std::to_string(other.port);
    std::vector<std::string> argv = {row.tool, "--timeout", "20000"};
    if (row.tool == std::string(PROGLINK_BINARY)) argv.insert(argv.end(), {"--tcp", "127.0.0.1:" + port});
    else argv.insert(argv.end(), {"--host", "127.0.0.1", "--port", port});
    argv.push_back(row.command);
    std::thread peer([&] {
      const int c = ::accept(other.listener, nullptr, nullptr);
      if (c < 0) return;
      if (row.events) {
        const uint8_t none[] = {'T', '5', 0, 2, 18, 0};
        ::send(c, none, sizeof none, MSG_NOSIGNAL);
      }
      // The tool's first bytes come once its link is open: the root's board resets
      // after that, and then the other controller stops.
      uint8_t b = 0;
      ::recv(c, &b, 1, 0);
      std::ofstream(root.dir() + "/sim/watchdog.log", std::ios::app)
          << "watchdog expired after 5 s without a kick: board reset\n";
      ::close(c);
    });
    const ToolResult t = RunTool(argv, root.dir(), [&] { ::setenv("CONTROLLER_ROOT", root.dir().c_str(), 1); });
    peer.join();
    EXPECT_EQ(t.code, row.code) << t.err;
    EXPECT_NE(t.err.find(std::string(row.says) + "the controller reset or stopped"), std::string::npos) << t.err;
    EXPECT_EQ(t.err.find("watchdog reset it"), std::string::npos) << t.err;
  }
}

}  // namespace ieclink_client_test
