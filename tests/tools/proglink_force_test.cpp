// Forces through the controller's force table, from proglink: an input and an output of
// a running ladder program and a register the program writes every scan are held
// across scans, listed, kept over a crash and released; a plain write on an input a
// module drives says that the next scan writes over it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "support/temp_root.h"
#include "support/wait_until.h"
#include "tools/proglink_running.h"

namespace {

using proglink_running::Running;

// %R1 counts the scans, %R7 counts too (a register the program runs free), %Q2 follows
// %I1 and %Q1 is always on.
constexpr char kProgram[] =
    ".compact\n"
    "LD %R1\nLDK 1\nADD\nST %R1\n"
    "LD %R7\nLDK 1\nADD\nST %R7\n"
    "C %I1; OUT %Q2\n"
    "C %S7; OUT %Q1\n"
    "END\n";

// The outputs the module in slot 0 was last given.
std::string ModuleOutputs(Running& r) {
  const std::string out = r.root.read("/sim/io/slot0.out");
  const size_t at = out.find("outputs=");
  return at == std::string::npos ? "" : out.substr(at + 8, out.find('\n', at) - at - 8);
}

// Three reads of each, some scans apart, all hold the forced values.
void HeldAcrossScans(Running& r) {
  for (int i = 0; i < 3; ++i) {
    const long scans = r.Get("%R1");
    ASSERT_GE(scans, 0);
    ASSERT_TRUE(WaitUntil([&] { return r.Get("%R1") >= scans + 5; }));
    EXPECT_EQ(r.Get("%I1", "1"), 1);
    EXPECT_EQ(r.Get("%Q2", "1"), 1);  // the program saw the forced input
    EXPECT_EQ(r.Get("%Q1", "1"), 0);
    EXPECT_EQ(r.Get("%R7"), 1234);
  }
  EXPECT_TRUE(WaitUntil([&] { return ModuleOutputs(r) == "0x000002"; })) << ModuleOutputs(r);
}

TEST(ProglinkForce, HoldsAnInputAnOutputAndARegisterOfARunningProgramUntilReleased) {
  Running r;
  ::mkdir(r.root.path("/sim").c_str(), 0755);
  std::ofstream(r.root.path("/sim/board.conf")) << "io_slot0=0xA20F\n";
  ASSERT_TRUE(r.ctl.Start());
  // The module configured (the example's I/O configuration), else the I/O stays stopped.
  const std::string io = r.root.path("/io.bin");
  ASSERT_EQ(RunTool({IOCFG_BINARY, std::string(SOURCE_DIR) + "/tools/example/io.txt", io}, r.root.dir()).code, 0);
  const ToolResult down = r.Proglink({"--quiet", "download", r.File("force.lad", kProgram), "5:" + io});
  ASSERT_EQ(down.code, 0) << down.err;
  ASSERT_EQ(r.Proglink({"mode", "run"}).code, 0);
  ASSERT_TRUE(WaitUntil([&] { return ModuleOutputs(r) == "0x000001"; })) << ModuleOutputs(r);

  // A plain write on the module's input lasts until the next scan, and says so.
  const ToolResult set = r.Proglink({"set", "%I1", "1"});
  EXPECT_EQ(set.code, 0);
  EXPECT_NE(set.err.find("%I1 is read from the I/O module in slot 0 at every scan: the next scan writes over this "
                         "value (a force holds it: proglink force set %I1 VALUE)"),
            std::string::npos)
      << set.err;
  EXPECT_EQ(r.Proglink({"set", "%R9", "1", "16"}).err, "");

  EXPECT_EQ(r.Proglink({"force", "list"}).out, "");
  for (const auto& [reg, value] : {std::pair{"%I1", "1"}, {"%Q1", "0"}, {"%R7", "1234"}}) {
    const ToolResult t = r.Proglink({"force", "set", reg, value});
    EXPECT_EQ(t.code, 0) << t.err;
    EXPECT_EQ(t.out, std::string(reg) + " = " + value + " forced\n");
  }
  EXPECT_EQ(r.Get("%S12", "1"), 1);
  HeldAcrossScans(r);
  EXPECT_EQ(r.Proglink({"force", "list"}).out, "%I1 = 1\n%Q1 = 0\n%R7 = 1234\n");

  // A crash: the forces come back with the registers and hold again.
  r.ctl.Stop(SIGKILL);
  ASSERT_TRUE(r.ctl.Start());
  ASSERT_TRUE(WaitUntil([&] { return r.Get("%SR5") == 2; }));
  EXPECT_EQ(r.Proglink({"force", "list"}).out, "%I1 = 1\n%Q1 = 0\n%R7 = 1234\n");
  HeldAcrossScans(r);

  // Released one by one: each runs free again.
  EXPECT_EQ(r.Proglink({"force", "release", "%I1"}).out, "%I1 released\n");
  EXPECT_TRUE(WaitUntil([&] { return r.Get("%Q2", "1") == 0; }));
  EXPECT_EQ(r.Proglink({"force", "list"}).out, "%Q1 = 0\n%R7 = 1234\n");
  const ToolResult again = r.Proglink({"force", "release", "%I1"});
  EXPECT_EQ(again.code, 13);
  EXPECT_EQ(again.err, "proglink: force release: %I1 is not forced (proglink force list)\n");
  EXPECT_EQ(r.Proglink({"force", "release", "all"}).out, "all forces released\n");
  EXPECT_TRUE(WaitUntil([&] { return r.Get("%Q1", "1") == 1 && r.Get("%R7") != 1234; }));
  EXPECT_TRUE(WaitUntil([&] { return ModuleOutputs(r) == "0x000001"; })) << ModuleOutputs(r);
  EXPECT_EQ(r.Get("%S12", "1"), 0);
  const ToolResult none = r.Proglink({"force", "list"});
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "proglink: nothing is forced\n");
}

// What the force table cannot hold is refused before the port is opened, saying why.
TEST(ProglinkForce, RefusesWhatTheTableCannotHold) {
  const struct {
    std::vector<std::string> args;
    const char* err;
  } kCases[] = {
      {{"force"}, "force needs set, list or release"},
      {{"force", "set", "%SR5", "1"}, "force set: \"%SR5\" cannot be forced"},
      {{"force", "set", "IEC:Count", "1"}, "IEC:Count is an IEC variable: the IEC runtime forces its variables"},
      {{"force", "set", "%I1", "2"}, "force set: 2 is not a number 0..1 (1 bit)"},
      {{"force", "set", "%R7", "1", "1"}, "force set: %R7 is a word (BITS 16 or 32)"},
      {{"force", "set", "%R50240", "1", "32"}, "%R50240 is the last of its area"},
      {{"force", "release"}, "force release takes REG [BITS] or all"},
      {{"force", "list", "x"}, "force list takes no arguments"},
      {{"force", "hold", "%R1"}, "\"hold\" is not set, list or release"},
  };
  TempRoot root;
  for (const auto& c : kCases) {
    std::vector<std::string> args = {PROGLINK_BINARY, "--port", "/nonexistent"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ToolResult t = RunTool(args, root.dir());
    EXPECT_EQ(t.code, 2) << c.err;
    EXPECT_NE(t.err.find(c.err), std::string::npos) << t.err;
  }
}

}  // namespace
