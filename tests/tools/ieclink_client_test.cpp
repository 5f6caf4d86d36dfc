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
#include <thread>

#include "core/progstore/controller_proc.h"
#include "tests/tools/slow_storage.h"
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
};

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
    std::string error;
    ASSERT_TRUE(client.OpenTcp("127.0.0.1", rt.port, &error)) << error;
    client.SetTimeoutMs(50);
    client.SetSavingNote([&](int waitMs) {
      EXPECT_EQ(waitMs, ieclink::Client::kSaveWaitMs);
      ++notes;
    });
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

// The IEC runtime's stop behind the controller's save on a slow storage (every sync
// 1 s, 10 s, or never: the controller then reports and resets), over the serial link
// handed to the runtime: the stop is waited for and done, or the reset said in words
// with its own exit code, never "no answer in time" for a stop that happened.
TEST(IeclinkClient, AStopBehindASlowSaveIsWaitedForOrTheResetIsSaid) {
  const struct {
    const char* syncMs;
    const char* boundS;
    int code;
    const char* says;  // on standard error
  } kCases[] = {
      {"1000", nullptr, 0, ""},
      {"10000", nullptr, 0, "ieclink: stop: the controller is saving; waiting up to 90 s more for its answer"},
      {"600000", "2", 9, "ieclink: stop: the link closed: the controller reset or stopped"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.syncMs);
    TempRoot root;
    const std::string slow = root.dir() + "/slow-sync-ms";
    ControllerProc ctl(root);
    const bool started = StartOnSlowStorage(ctl, slow, c.boundS);
    ASSERT_TRUE(started) << ctl.Why();
    const std::string port = ctl.Port();
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--quiet", "download", IEC_EXAMPLE_DIR},
                                                 {"mode", "run"}}) {
      std::vector<std::string> argv = {PROGLINK_BINARY, "--timeout", "20000", "--port", port};
      argv.insert(argv.end(), args.begin(), args.end());
      const ToolResult t = RunTool(argv, root.dir());
      ASSERT_EQ(t.code, 0) << args[1] << ": " << t.err;
    }
    auto ieclink = [&](const char* command) {
      return RunTool({IECLINK_BINARY, "--serial", port, command}, root.dir());
    };
    const ToolResult sw = ieclink("switch");
    ASSERT_EQ(sw.code, 0) << sw.err;
    std::ofstream(slow) << c.syncMs;
    const ToolResult stop = ieclink("stop");
    EXPECT_EQ(stop.code, c.code) << stop.err;
    EXPECT_NE(stop.err.find(c.says), std::string::npos) << stop.err;
    EXPECT_EQ(stop.err.find("no answer in time"), std::string::npos) << stop.err;
    if (c.code == 0) {
      EXPECT_EQ(stop.out, "stop: done\n");
      std::ofstream(slow) << "0";
      continue;
    }
    ASSERT_TRUE(AwaitWatchdogReset(ctl));
    EXPECT_NE(ctl.Stderr().find("storage did not finish a save within 2 s: watchdog reset"), std::string::npos);
  }
}

}  // namespace ieclink_client_test
