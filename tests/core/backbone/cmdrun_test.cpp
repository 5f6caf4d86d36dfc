#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <fstream>
#include <string>
#include <thread>

#include "core/cmdrun.h"
#include "core/savewatch.h"
#include "platform/monoclock.h"
#include "platform/rootpath.h"
#include "support/temp_root.h"
#include "support/wait_until.h"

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

// The main pass writes the master script's lines: a script that stops reading
// fills its pipe, and a line then fails at once (its writer says so) instead of
// holding the pass until the script reads again.
TEST(CmdRunner, APipedChildThatStopsReadingCostsLinesNotAWait) {
  TempRoot root;
  std::ofstream(root.path("/deaf.sh")) << "exec sleep 60\n";
  struct sigaction ignore{}, old{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old), 0);
  int fd = -1;
  const pid_t pid = CmdRunner_SpawnPiped({"sh", "/deaf.sh"}, &fd);
  ASSERT_GT(pid, 0);
  ASSERT_GE(fd, 0);
  std::atomic<bool> done{false};
  std::atomic<int> failure{0};
  size_t taken = 0;
  std::thread writer([&] {
    const std::string line = std::string(999, 'x') + "\n";
    for (int i = 0; i < 10000; ++i) {
      if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        failure = errno;
        break;
      }
      taken += line.size();
    }
    done = true;
  });
  const bool returned = WaitUntil([&] { return done.load(); }, std::chrono::seconds(10));
  ::kill(pid, SIGKILL);  // a writer still waiting gets its broken pipe and ends
  writer.join();
  ::waitpid(pid, nullptr, 0);
  ::close(fd);
  ::sigaction(SIGPIPE, &old, nullptr);
  EXPECT_TRUE(returned) << "a write waited for the child, " << taken << " bytes in";
  EXPECT_EQ(failure.load(), EAGAIN);
  EXPECT_GE(taken, 4096u) << "the pipe holds lines while the child is busy";
}

}  // namespace

namespace {

// A command the pass waits for (a sync, a copy) waits on the storage as a save does:
// the watchdog thread sees it under way past its bound, as any other save.
TEST(CmdRunner, ACommandThePassWaitsForIsWatchedAsASaveIs) {
  TempRoot root;
  std::ofstream(root.path("/wait.sh")) << "while [ ! -e '" << root.path("/go") << "' ]; do sleep 0.05; done\n";
  SaveWatch_SetBound(1);
  static std::atomic<int> reported;
  reported = 0;
  std::thread storage([&] {
    WaitUntil([] {
      SaveWatch_Check(Mono_Ns(), [](int) { ++reported; });
      return reported > 0;
    }, std::chrono::seconds(30));
    std::ofstream(root.path("/go")) << "";  // the storage lets the command end
  });
  EXPECT_EQ(CmdRunner_Run({"sh", "/wait.sh"}), 0);
  storage.join();
  SaveWatch_SetBound(0);
  EXPECT_EQ(reported, 1) << "the command's wait was not watched";
}

}  // namespace

namespace {

// A command whose output the pass logs waits no longer than its bound: a child that
// ends gives its output and status; one that keeps its output open, or closes it and
// lingers, is ended at the bound with the children of its own, reaped, and said, and
// the call fails. A child that ends leaving one of its own writing to the output is
// not waited for. A child that ends is given a bound far off: its end is waited on,
// never the clock.
bool Gone(pid_t pid) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  pollfd p{fd, POLLIN, 0};
  const bool ended = ::poll(&p, 1, 0) == 1;
  ::close(fd);
  return ended;
}

TEST(CmdRunner, ACommandWhoseOutputIsLoggedIsEndedAtItsBound) {
  TempRoot root;
  const std::string pidFile = root.path("/own.pid"), selfFile = root.path("/self.pid");
  struct Case {
    const char* what;
    std::string script;  // after a line that writes the child's pid to `selfFile` (its
                         // own child writes on while it writes, and after its end)
    int boundMs, rc;
    bool ownChild;  // the script leaves a child of its own, its pid in `pidFile`
  } cases[] = {
      {"ends", "echo out\nexit 3\n", 60000, 3, false},
      {"keeps its output open", "echo out\nexec sleep 30\n", 200, -1, false},
      {"closes its output and lingers", "echo out\nexec >&-\nexec sleep 30\n", 200, -1, false},
      {"ends, its own child writing on", "yes &\necho $! >" + pidFile + "\nhead -c 200000 /dev/zero\nexit 0\n", 60000, 0,
       true},
      {"lingers with a child of its own", "sleep 3600 &\necho $! >" + pidFile + "\nwait\n", 1000, -1, true},
  };
  for (const Case& c : cases) {
    ::unlink(pidFile.c_str());
    ::unlink(selfFile.c_str());
    std::ofstream(root.path("/child.sh")) << "echo $$ >" << selfFile << "\n" << c.script;
    CmdRunner_SetOutputBound(c.boundMs);
    std::string out;
    int rc = -2;
    std::atomic<bool> returned{false};
    ::testing::internal::CaptureStderr();
    std::thread call([&] {
      rc = CmdRunner_RunOutput({"sh", "/child.sh"}, &out, 1024);
      returned = true;
    });
    const bool byItself = WaitUntil([&] { return returned.load(); });
    pid_t own = 0;
    std::ifstream(pidFile) >> own;
    if (!byItself && own > 0) ::kill(own, SIGKILL);  // the call waits on it: ended so that the test goes on
    call.join();
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(byItself) << c.what << ": the call waited on the child's own child";
    EXPECT_EQ(rc, c.rc) << c.what;
    if (rc >= 0 && !c.ownChild) {
      EXPECT_EQ(out, "out\n") << c.what;
    }
    EXPECT_EQ(said.find("no end within") != std::string::npos, c.rc < 0) << c.what << ": " << said;
    // The runner's child is reaped (the root's guard is a child of the test too).
    pid_t self = 0;
    std::ifstream(selfFile) >> self;
    if (self > 0) {
      errno = 0;
      EXPECT_EQ(::waitpid(self, nullptr, WNOHANG), -1) << c.what << ": the child left, running or unreaped";
      EXPECT_EQ(errno, ECHILD) << c.what;
    } else if (c.rc >= 0) {
      ADD_FAILURE() << c.what << ": no pid";  // one ended at its bound may be ended before it says it
    }
    if (own > 0) {
      // Ended with its parent, or once it writes to the output nobody reads.
      EXPECT_TRUE(WaitUntil([&] { return Gone(own); })) << c.what << ": the child's own child runs on";
      ::kill(own, SIGKILL);
    } else if (c.ownChild && c.rc >= 0) {
      ADD_FAILURE() << c.what << ": no pid";  // one that lingers may be ended before it says it
    }
  }
  CmdRunner_SetOutputBound(0);
}

}  // namespace
