// The example as tools/start.sh runs it: its serial port 1 answers as a Modbus RTU
// slave, and the mbpoll line the start banner prints reads %R1 there.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include "core/plc_regs.h"
#include "core/progstore/controller_proc.h"
#include "peers.h"
#include "support/wait_until.h"
#include "tools/tool_run.h"

namespace {

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The banner's `mbpoll -m rtu` line, with the root put in, as an argument vector.
std::vector<std::string> BannerRtuLine(const std::string& root) {
  const std::string script = ReadText(std::string(SOURCE_DIR) + "/tools/example/run.sh");
  const size_t at = script.find("mbpoll -m rtu");
  if (at == std::string::npos) return {};
  std::string line = script.substr(at, script.find('\n', at) - at);
  line.resize(line.find('#') == std::string::npos ? line.size() : line.find('#'));
  const std::string var = "$CONTROLLER_ROOT";
  for (size_t p; (p = line.find(var)) != std::string::npos;) line.replace(p, var.size(), root);
  std::vector<std::string> argv;
  std::istringstream in(line);
  for (std::string w; in >> w;) argv.push_back(w);
  argv[0] = "/usr/bin/mbpoll";
  return argv;
}

int ReadR1(proglink::Link& link) {
  proglink::Bytes v;
  return link.ReadRegister(ADDR_R, 16, &v) == proglink::Status::Ok && v.size() == 2 ? v[0] | (v[1] << 8) : -1;
}

TEST(SerialExample, TheBannersRtuLineReadsR1OnPortOne) {
  if (!HavePeer("/usr/bin/mbpoll")) GTEST_SKIP() << "mbpoll is not installed (bash tools/deps.sh)";
  TempRoot root;
  ::mkdir((root.dir() + "/sim").c_str(), 0755);
  std::ofstream(root.dir() + "/sim/board.conf") << "io_slot0=0xA20F\n";
  ControllerProc ctl(root);
  ASSERT_TRUE(ctl.Start());
  ToolResult r = RunTool({PROGLINK_BINARY, "--timeout", "30000", "--port", ctl.Port(), "--quiet", "download",
                          EXAMPLE_DIR}, root.dir());
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_EQ(RunTool({PROGLINK_BINARY, "--timeout", "30000", "--port", ctl.Port(), "mode", "run"}, root.dir()).code, 0);
  proglink::Link link;
  ASSERT_TRUE(ctl.Connect(link));
  const std::vector<std::string> argv = BannerRtuLine(root.dir());
  ASSERT_GE(argv.size(), 5u) << "tools/example/run.sh prints no mbpoll -m rtu line";
  const int before = ReadR1(link);
  std::string out;
  int rc = -1;
  // The port opens at the first scan in run mode: asked until it answers.
  WaitUntil([&] { return (rc = RunPeer(argv, [] {}, &out)) == 0; });
  ASSERT_EQ(rc, 0) << out;
  const int after = ReadR1(link);
  const size_t at = out.find("[3000]: \t");
  ASSERT_NE(at, std::string::npos) << out;
  const int got = std::atoi(out.c_str() + at + 9);
  // %R1 counts the scans: the value read lies between the two reads around it.
  EXPECT_GT(before, 0);
  EXPECT_GE(got, before) << out;
  EXPECT_LE(got, after) << out;
}

}  // namespace
