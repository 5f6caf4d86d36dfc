#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "core/cmdrun.h"
#include "platform/rootpath.h"
#include "support/temp_root.h"

namespace {

TEST(RootPath, PrefixesAbsolutePathsOnly) {
  TempRoot root;
  EXPECT_EQ(Root_Path("/mnt/cfg/x"), root.dir() + "/mnt/cfg/x");
  EXPECT_EQ(Root_Path("relative/y"), "relative/y");
  EXPECT_TRUE(Root_Contains(root.dir() + "/mnt"));
  EXPECT_FALSE(Root_Contains(root.dir() + "/../etc"));
  EXPECT_FALSE(Root_Contains(root.dir() + "x/y"));  // a sibling folder sharing the prefix
  ::unsetenv("CONTROLLER_ROOT");
  Root_Reset();
  EXPECT_EQ(Root_Path("/mnt/cfg"), "/mnt/cfg");
  // The tests after this one run in a root again, not in the host's own folders.
  ::setenv("CONTROLLER_ROOT", root.dir().c_str(), 1);
  Root_Reset();
}

TEST(CmdRunner, LogsCommandsThatWouldReachTheRealSystem) {
  TempRoot root;
  EXPECT_EQ(CmdRunner_Run({"killall", "-9", "inetd"}), 0);
  EXPECT_EQ(CmdRunner_Run({"reboot"}), 0);
  const std::string log = root.read("/sim/commands.log");
  EXPECT_NE(log.find("killall -9 inetd\tlogged"), std::string::npos) << log;
  EXPECT_NE(log.find("reboot\tlogged"), std::string::npos) << log;
}

TEST(CmdRunner, RunsHarmlessProgramsInsideTheRoot) {
  TempRoot root;
  std::ofstream(root.path("/gone.txt")) << "x";
  EXPECT_EQ(CmdRunner_Run({"rm", "/gone.txt"}), 0);
  EXPECT_NE(::access(root.path("/gone.txt").c_str(), F_OK), 0);
  EXPECT_NE(root.read("/sim/commands.log").find("rm /gone.txt\trun"), std::string::npos);
}

TEST(CmdRunner, NeverRunsOnPathsOutsideTheRoot) {
  TempRoot root;
  TempRoot other;  // the runner now looks at `other`
  std::ofstream(root.path("/keep.txt")) << "x";
  // "../" climbs out of the root: only logged.
  const std::string up = "/../" + root.dir().substr(root.dir().rfind('/') + 1) + "/keep.txt";
  CmdRunner_Run({"rm", up});
  CmdRunner_Run({"rm", "relative.txt"});
  EXPECT_EQ(::access(root.path("/keep.txt").c_str(), F_OK), 0);
}

TEST(CmdRunner, EchoWritesTheTargetFile) {
  TempRoot root;
  EXPECT_EQ(CmdRunner_Echo("0", "/printk"), 0);
  EXPECT_EQ(root.read("/printk"), "0\n");
  EXPECT_NE(root.read("/sim/commands.log").find("echo 0 > /printk"), std::string::npos);
}

TEST(CmdRunner, RunToFileCapturesOutput) {
  TempRoot root;
  std::ofstream(root.path("/in.txt")) << "hello";
  EXPECT_EQ(CmdRunner_RunToFile({"cat", "/in.txt"}, "/out.txt"), 0);
  EXPECT_EQ(root.read("/out.txt"), "hello");
}

TEST(CmdRunner, PipedChildReadsWhatIsWritten) {
  TempRoot root;
  std::ofstream(root.path("/script.sh")) << "read l; echo \"$l\" > " << root.path("/got.txt") << "\n";
  int fd = -1;
  pid_t pid = CmdRunner_SpawnPiped({"sh", "/script.sh"}, &fd);
  ASSERT_GT(pid, 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "line one\n", 9), 9);
  ::close(fd);
  int st = 0;
  ::waitpid(pid, &st, 0);
  EXPECT_EQ(root.read("/got.txt"), "line one\n");
}

}  // namespace
