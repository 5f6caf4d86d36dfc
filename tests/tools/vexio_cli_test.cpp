// VEXIO from the command line on a running controller: a base emulated by
// `canbus vexio` on the controller's can0 bus folder, found, numbered and listed
// by `proglink vexio`, and a scan that finds nothing said as such.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/progstore/controller_proc.h"
#include "support/wait_until.h"
#include "tools/tool_run.h"

namespace vexio_cli_test {

// A tool left running in the background: its stdin held open (the emulator ends at
// end of input), its output in a file; stopped by its pid.
class Background {
 public:
  bool Start(const std::vector<std::string>& argv, const std::string& outPath) {
    int in[2];
    if (::pipe(in) != 0) return false;
    std::fflush(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      const int o = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(in[0], 0);
      ::dup2(o, 1);
      ::dup2(o, 2);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(in[0]);
    stdin_ = in[1];
    return pid_ > 0;
  }
  ~Background() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
};

std::string ReadFile(const std::string& path) {
  std::stringstream s;
  s << std::ifstream(path).rdbuf();
  return s.str();
}

// The README's way: the emulator started without --bitrate joins at the controller's
// bit rate (it once joined at 250000 on a 125000 bus, where nothing was found and the
// empty scan still ended with 0).
TEST(VexioCli, ABaseFromCanbusIsFoundNumberedAndListedAndAnEmptyScanSaysSo) {
  TempRoot root;
  ControllerProc ctl(root);
  ASSERT_TRUE(ctl.Start());
  std::string bus, rate;
  ASSERT_TRUE(WaitForCanPort(root, &bus, &rate));
  const std::string baseOut = root.path("/base.out");
  Background base;
  ASSERT_TRUE(base.Start({CANBUS_BINARY, "vexio", bus, "100102030405060708090A21", "4,13"}, baseOut));
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(baseOut).find("VEXIO base") != std::string::npos; }));

  const std::string P = PROGLINK_BINARY;
  auto proglink = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {P, "--timeout", "20000", "--port", ctl.Port(), "vexio"});
    return RunTool(args, root.dir());
  };
  ToolResult r = proglink({"scan"});
  EXPECT_EQ(r.code, 0) << r.err << ReadFile(baseOut);
  EXPECT_EQ(r.out, "100102030405060708090A21 252\n") << r.err << ReadFile(baseOut);
  r = proglink({"assign", "100102030405060708090A21", "7"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "accepted\n");
  EXPECT_TRUE(WaitUntil([&] { return ReadFile(baseOut).find("network id 7") != std::string::npos; }));
  r = proglink({"list"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "100102030405060708090A21 7\n");
  r = proglink({"types", "7"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out.rfind("slot 0: type 4\nslot 1: type 13\n", 0), 0u) << r.out;
  // The only base is numbered now: a scan finds nothing and says so.
  r = proglink({"scan"});
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("no unnumbered base answered"), std::string::npos) << r.err;
}

// A bit rate given that the bus does not run is named, not left to silence.
TEST(VexioCli, CanbusSaysWhenItsBitrateIsNotTheBusOwn) {
  TempRoot root;
  ControllerProc ctl(root);
  ASSERT_TRUE(ctl.Start());
  std::string bus, rate;
  ASSERT_TRUE(WaitForCanPort(root, &bus, &rate));
  const std::string other = rate == "250000" ? "500000" : "250000";
  const ToolResult r = RunTool({CANBUS_BINARY, "send", bus, "--bitrate", other, "123#01"}, root.dir());
  EXPECT_NE(r.err.find("runs at " + std::to_string(std::stol(rate)) + " bit/s"), std::string::npos) << r.err;
}

}  // namespace vexio_cli_test
