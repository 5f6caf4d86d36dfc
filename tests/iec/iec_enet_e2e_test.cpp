// The example IEC application in the real controller with its Ethernet port (the
// folder's item 5, written by enetcfg): the lines of docs/modbus.md's IEC example
// (mbpoll, the SRTP client of tools/srtp, proglink) read and write its variables by
// their mapped addresses.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include "comm/peers.h"
#include "controller_proc.h"
#include "support/own_netns.h"
#include "support/wait_until.h"

// The source compiles in one batch with others of its program: its helpers
// keep to its own namespace.
namespace iec_enet_e2e_test {

namespace {

using proglink::Bytes;
using proglink::Link;
using proglink::Status;

std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> w;
  for (std::string s; in >> s;) w.push_back(s);
  return w;
}

TEST(IecOnTheNetwork, TheDocumentedLinesReachTheExampleVariables) {
  if (!OwnNetworkNamespace()) GTEST_SKIP() << "needs a network namespace of its own (run as root)";
  if (!HavePeer("/usr/bin/mbpoll") || !HavePeer("/usr/bin/python3")) GTEST_SKIP() << "mbpoll or python3 missing";
  TempRoot root;
  const Bytes item = ReadFileBytes(IEC_EXAMPLE_DIR "/item-0.bin"), io = ReadFileBytes(IEC_EXAMPLE_DIR "/item-5.bin");
  ASSERT_FALSE(item.empty());
  ASSERT_FALSE(io.empty());
  ControllerProc ctl(root);
  ASSERT_TRUE(ctl.Start());
  Link link;
  ASSERT_TRUE(ctl.Connect(link));
  ASSERT_EQ(DownloadWhole(link, {{0, item}, {5, io}}), Status::Ok);
  ASSERT_EQ(link.SetMode(2), Status::Ok);
  std::string out;
  auto mbpoll = [&](std::vector<std::string> args, const char* value = nullptr) {
    args.insert(args.begin(), {"/usr/bin/mbpoll", "-m", "tcp", "-a", "1", "-0", "-1"});
    args.push_back("127.0.0.1");
    if (value) args.push_back(value);
    return RunPeer(args, [] {}, &out);
  };
  // The port opens once the configuration is taken in run mode.
  int rc = -1;
  WaitUntil([&] { return (rc = mbpoll({"-t", "3", "-r", "0"})) == 0; });
  ASSERT_EQ(rc, 0) << out;

  std::ifstream docFile(SOURCE_DIR "/docs/modbus.md");
  const std::string doc((std::istreambuf_iterator<char>(docFile)), std::istreambuf_iterator<char>());
  // The sh block that downloads the application (done above) and reads it.
  const size_t app = doc.find("build/tools/example/iec-program\n");
  ASSERT_NE(app, std::string::npos);
  const size_t start = doc.rfind("```sh\n", app), end = doc.find("```", start + 6);
  ASSERT_NE(start, std::string::npos);
  std::istringstream lines(doc.substr(start + 6, end - start - 6));
  int run = 0;
  for (std::string line; std::getline(lines, line);) {
    SCOPED_TRACE(line);
    std::string expect;
    if (const size_t arrow = line.find("# =>"); arrow != std::string::npos) {
      expect = line.substr(line.find_first_not_of(' ', arrow + 4));
      line.resize(arrow);
    }
    std::vector<std::string> argv = Words(line);
    if (argv.empty()) continue;
    // The test is in the controller's network already; the tools by their names.
    if (argv[0] == "tools/inside") argv.erase(argv.begin());
    if (argv[0].rfind("build/tools/", 0) == 0) argv[0] = argv[0].substr(argv[0].rfind('/') + 1);
    // The download of the application and of the example after it: done by the test.
    if (argv[0] == "proglink" && (argv[1] == "download" || argv[1] == "mode")) continue;
    ++run;
    // proglink set REG VALUE [BITS]: a bit reference is one bit unless BITS says otherwise.
    if (argv[0] == "proglink" && (argv.size() == 4 || argv.size() == 5) && argv[1] == "set") {
      uint32_t reg = 0;
      uint8_t bits = 0;
      ASSERT_TRUE(proglink::ParseRegister(argv[2], &reg, &bits));
      if (argv.size() == 5) bits = static_cast<uint8_t>(std::stoul(argv[4]));
      ASSERT_EQ(link.WriteRegister(reg, bits, {static_cast<uint8_t>(std::stoul(argv[3]))}), Status::Ok);
      continue;
    }
    if (argv[0] == "mbpoll") {
      argv[0] = "/usr/bin/mbpoll";
    } else if (argv[0] == "python3" && argv.size() > 1) {
      argv[0] = "/usr/bin/python3";
      argv[1] = std::string(SOURCE_DIR) + "/" + argv[1];
    } else {
      FAIL() << "a line the test does not know how to run";
    }
    RunPeer(argv, [] {}, &out);
    EXPECT_NE(out.find(expect), std::string::npos) << out;
  }
  EXPECT_GE(run, 8);
  // Scans counts through the input table; Run cleared as a coil reads back as a
  // discrete input.
  ASSERT_EQ(mbpoll({"-t", "3", "-r", "0", "-c", "1"}), 0) << out;
  EXPECT_EQ(out.find("[0]: \t0\n"), std::string::npos) << out;
  ASSERT_EQ(mbpoll({"-t", "0", "-r", "0"}, "0"), 0) << out;
  ASSERT_EQ(mbpoll({"-t", "1", "-r", "0", "-c", "1"}), 0) << out;
  EXPECT_NE(out.find("[0]: \t0"), std::string::npos) << out;
}

}  // namespace

}  // namespace iec_enet_e2e_test
