// The example as tools/start.sh runs it: its program folder downloaded, run, and a
// Modbus master reading %R1 over TCP with the README's mbpoll command. The test
// moves itself into a network namespace of its own (root) so the controller binds
// port 502 on a private loopback.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "core/progstore/controller_proc.h"
#include "support/temp_root.h"
#include "support/wait_until.h"
#include "tool_run.h"
#include "support/own_netns.h"

namespace {

TEST(ExampleOnTheNetwork, MbpollReadsR1AsTheReadmeShows) {
  if (::access("/usr/bin/mbpoll", X_OK) != 0) GTEST_SKIP() << "mbpoll is not installed (bash tools/deps.sh)";
  if (!OwnNetworkNamespace()) GTEST_SKIP() << "needs a network namespace of its own (run as root)";
  TempRoot root;
  ControllerProc ctl(root);
  ASSERT_TRUE(ctl.Start());
  const std::string P = PROGLINK_BINARY;
  ToolResult r = RunTool({P, "--timeout", "30000", "--port", ctl.Port(), "--quiet", "download", EXAMPLE_DIR}, root.dir());
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_EQ(RunTool({P, "--timeout", "30000", "--port", ctl.Port(), "mode", "run"}, root.dir()).code, 0);
  // The README's command; the server comes up with the downloaded configuration.
  const std::vector<std::string> mbpoll = {"/usr/bin/mbpoll", "-m", "tcp", "-a", "1", "-t", "4", "-r", "3001",
                                           "-c", "1", "-1", "127.0.0.1"};
  WaitUntil([&] { return (r = RunTool(mbpoll, root.dir())).code == 0; });
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  const size_t at = r.out.find("[3001]: \t");
  ASSERT_NE(at, std::string::npos) << r.out;
  const long viaModbus = std::stol(r.out.substr(at + 9));
  const long after = std::stol(RunTool({P, "--timeout", "30000", "--port", ctl.Port(), "get", "%R1"}, root.dir()).out);
  // A 16-bit count (mbpoll may show it signed): fast scans take it round 65536.
  const uint16_t modbus16 = static_cast<uint16_t>(viaModbus), after16 = static_cast<uint16_t>(after);
  EXPECT_NE(modbus16, 0) << "the example counts its scans in %R1";
  EXPECT_LT(static_cast<uint16_t>(after16 - modbus16), 32768)
      << "%R1 read over Modbus (" << viaModbus << ") before the programming link read it (" << after << ")";
}

// Modbus TCP, SRTP and EtherNet/IP answer on 127.0.0.1 and on eth0's address
// (192.168.1.5, the example's) whether eth0 was there before the servers opened or
// came after, and after a stop and run or a download opened them again. The
// namespace is the test's own: the eth0 it adds leaves with the test.
TEST(ExampleOnTheNetwork, ServersAnswerOnLoopbackAndEth0WhicheverCameFirst) {
  for (const char* peer : {"/usr/bin/mbpoll", "/usr/bin/node", "/usr/bin/python3", "/usr/sbin/ip"})
    if (::access(peer, X_OK) != 0) GTEST_SKIP() << peer << " is not installed (bash tools/deps.sh)";
  if (!OwnNetworkNamespace()) GTEST_SKIP() << "needs a network namespace of its own (run as root)";
  const std::string P = PROGLINK_BINARY, ip = "/usr/sbin/ip";
  // The namespace is the controller's to configure, as tools/start.sh tells it.
  ::setenv("CONTROLLER_NETNS", "1", 1);
  struct Unset {
    ~Unset() { ::unsetenv("CONTROLLER_NETNS"); }
  } unset;
  for (const bool eth0First : {true, false}) {
    SCOPED_TRACE(eth0First ? "eth0 before the start" : "eth0 after the servers opened");
    TempRoot root;
    struct Eth0 {
      const std::string& ip;
      const TempRoot& root;
      bool added = false;
      bool Add() {
        added = RunTool({ip, "link", "add", "eth0", "type", "veth", "peer", "name", "eth0peer"}, root.dir()).code == 0;
        return added && RunTool({ip, "link", "set", "eth0", "up"}, root.dir()).code == 0 &&
               RunTool({ip, "link", "set", "eth0peer", "up"}, root.dir()).code == 0;
      }
      ~Eth0() {
        if (added) RunTool({ip, "link", "del", "eth0"}, root.dir());
      }
    } eth0{ip, root};
    if (eth0First) {
      ASSERT_TRUE(eth0.Add());
    }
    ControllerProc ctl(root);
    ASSERT_TRUE(ctl.Start());
    auto proglink = [&](std::vector<std::string> args) {
      args.insert(args.begin(), {P, "--timeout", "30000", "--port", ctl.Port(), "--quiet"});
      return RunTool(args, root.dir());
    };
    ASSERT_EQ(proglink({"download", EXAMPLE_DIR}).code, 0);
    ASSERT_EQ(proglink({"mode", "run"}).code, 0);
    if (!eth0First) {
      ASSERT_TRUE(eth0.Add());
    }
    // The controller puts the configured address on eth0 once its link is up.
    ASSERT_TRUE(WaitUntil([&] {
      return RunTool({ip, "-4", "addr", "show", "eth0"}, root.dir()).out.find("192.168.1.5/24") != std::string::npos;
    }, std::chrono::minutes(2)));
    struct Server {
      const char* name;
      std::vector<std::string> argv, after;  // the address goes between them
      const char* says;
    };
    const std::vector<Server> servers = {
        {"Modbus TCP", {"/usr/bin/mbpoll", "-m", "tcp", "-o", "10", "-a", "1", "-t", "4", "-r", "3001", "-c", "1", "-1"},
         {}, "[3001]:"},
        {"SRTP", {"/usr/bin/python3", std::string(SOURCE_DIR) + "/tools/srtp/srtp.py"}, {"status"}, "model KRW510"},
        {"EtherNet/IP", {"/usr/bin/node", std::string(SOURCE_DIR) + "/tools/eip/identity.js"}, {}, "KRW510"},
    };
    auto everyServerAnswers = [&](const char* after) {
      for (const Server& s : servers)
        for (const char* address : {"127.0.0.1", "192.168.1.5"}) {
          std::vector<std::string> argv = s.argv;
          argv.push_back(address);
          argv.insert(argv.end(), s.after.begin(), s.after.end());
          // A server opened again listens from its next poll.
          ToolResult r;
          EXPECT_TRUE(WaitUntil([&] { return (r = RunTool(argv, root.dir())).out.find(s.says) != std::string::npos; }))
              << after << ": " << s.name << " on " << address << " printed " << r.out << r.err;
        }
    };
    everyServerAnswers("the first run");
    ASSERT_EQ(proglink({"mode", "stop"}).code, 0);
    ASSERT_EQ(proglink({"mode", "run"}).code, 0);
    everyServerAnswers("a stop and run");
    ASSERT_EQ(proglink({"download", EXAMPLE_DIR}).code, 0);
    ASSERT_EQ(proglink({"mode", "run"}).code, 0);
    everyServerAnswers("a download");
    // The second port's sockets cannot be tied to an eth1 this namespace lacks: told once,
    // however often they are opened again.
    const std::string told = "eth1: a socket cannot be tied to the interface (No such device)", err = ctl.Stderr();
    const size_t at = err.find(told);
    EXPECT_NE(at, std::string::npos) << err;
    if (at != std::string::npos) {
      EXPECT_EQ(err.find(told, at + 1), std::string::npos) << err;
    }
  }
}

}  // namespace
