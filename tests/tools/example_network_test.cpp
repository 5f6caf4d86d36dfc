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

}  // namespace
