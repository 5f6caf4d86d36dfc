#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/cmdrun.h"
#include "core/startguard.h"
#include "platform/rootpath.h"
#include "support/end_with_parent.h"
#include "support/temp_root.h"
#include "support/wait_until.h"
#include "tools/common/running_root.h"

namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Starts the controller binary with CONTROLLER_ROOT set to `root` (unset when null),
// its working folder `cwd` and its stderr in `errPath`.
pid_t Launch(const char* root, const std::string& cwd, const std::string& errPath) {
  std::fflush(nullptr);
  const EndWithParent bound;
  const pid_t pid = ::fork();
  if (pid == 0) {
    bound.InChild();
    if (root) ::setenv("CONTROLLER_ROOT", root, 1);
    else ::unsetenv("CONTROLLER_ROOT");
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    const int null = ::open("/dev/null", O_WRONLY);
    const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(null, 1);
    ::dup2(err, 2);
    ::execl(CONTROLLER_BINARY, CONTROLLER_BINARY, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

int ExitCode(pid_t pid) {
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Waits (bounded) until the root's lock is held by `pid`.
bool WaitForHolder(pid_t pid) {
  bool ended = false;
  WaitUntil([&] {
    int st = 0;
    ended = ::waitpid(pid, &st, WNOHANG) == pid;
    return ended || StartGuard_Holder() == pid;
  });
  return !ended && StartGuard_Holder() == pid;
}

// Who holds a root's lock is asked one way by the controller and the tools: the
// process whose record lock it is, and no process when none holds it or when the
// holder names no process (an open file description's lock).
TEST(StartGuard, TheLockHolderIsTheSameAnswerForTheControllerAndTheTools) {
  TempRoot root;  // the controller's root as well
  ::mkdir(root.path("/sim").c_str(), 0755);
  const std::string lock = root.path("/sim/controller.lock");
  enum Holder { kNoFile, kNone, kRecordLockOfAChild, kOpenFileLock };
  for (Holder h : {kNoFile, kNone, kRecordLockOfAChild, kOpenFileLock}) {
    SCOPED_TRACE(h);
    ::unlink(lock.c_str());
    pid_t child = -1;
    int fd = -1;
    int ready[2] = {-1, -1};
    if (h != kNoFile) {
      fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
    }
    if (h == kRecordLockOfAChild) {
      ASSERT_EQ(::pipe(ready), 0);
      std::fflush(nullptr);
      child = ::fork();
      if (child == 0) {
        struct flock fl {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        if (::fcntl(fd, F_SETLK, &fl) != 0) ::_exit(1);
        char c = 1;
        if (::write(ready[1], &c, 1) != 1) ::_exit(1);
        ::pause();
        ::_exit(0);
      }
      char c = 0;
      ASSERT_EQ(::read(ready[0], &c, 1), 1);
    } else if (h == kOpenFileLock) {
      struct flock fl {};
      fl.l_type = F_WRLCK;
      fl.l_whence = SEEK_SET;
      ASSERT_EQ(::fcntl(fd, F_OFD_SETLK, &fl), 0);
    }
    const int want = h == kRecordLockOfAChild ? child : 0;
    EXPECT_EQ(StartGuard_Holder(), want);
    EXPECT_EQ(RootController(root.dir()), want);
    if (child > 0) {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
      ::close(ready[0]);
      ::close(ready[1]);
    }
    if (fd >= 0) ::close(fd);
  }
}

TEST(StartGuard, RefusesWithoutARootOfItsOwnAndTouchesNothing) {
  TempRoot scratch;  // the working folder: nothing may appear in it
  const std::string cwd = scratch.path("/cwd");
  ::mkdir(cwd.c_str(), 0755);
  const bool simExisted = ::access("/sim", F_OK) == 0;
  struct Case {
    const char* root;  // null: unset
    const char* expect;
  } cases[] = {
      {nullptr, "CONTROLLER_ROOT is not set"},
      {"", "CONTROLLER_ROOT is not set"},
      {"/", "CONTROLLER_ROOT is \"/\""},
      {"//", "CONTROLLER_ROOT is \"/\""},
      {"run/root", "must be an absolute path"},
  };
  for (const Case& c : cases) {
    const std::string err = scratch.path("/stderr.txt");
    EXPECT_EQ(ExitCode(Launch(c.root, cwd, err)), 1) << (c.root ? c.root : "(unset)");
    EXPECT_NE(ReadAll(err).find(c.expect), std::string::npos) << ReadAll(err);
    EXPECT_TRUE(std::filesystem::is_empty(cwd)) << (c.root ? c.root : "(unset)");
  }
  EXPECT_EQ(::access("/sim", F_OK) == 0, simExisted);
}

TEST(StartGuard, SecondStartOnOneRootIsRefusedAndAStalePidFileIsRecognised) {
  TempRoot root;
  const std::string err1 = root.path("/first.err"), err2 = root.path("/second.err");
  const pid_t first = Launch(root.dir().c_str(), root.dir(), err1);
  ASSERT_TRUE(WaitForHolder(first)) << ReadAll(err1);

  EXPECT_EQ(ExitCode(Launch(root.dir().c_str(), root.dir(), err2)), 1);
  EXPECT_NE(ReadAll(err2).find("already running, pid " + std::to_string(first)), std::string::npos) << ReadAll(err2);

  // A power cut leaves the pid file behind (written a little after the lock is
  // taken); the next start takes over.
  ASSERT_TRUE(WaitUntil([&] { return root.read("/sim/controller.pid") == std::to_string(first) + "\n"; }))
      << root.read("/sim/controller.pid");
  ::kill(first, SIGKILL);
  ExitCode(first);
  EXPECT_EQ(StartGuard_Holder(), 0);
  const pid_t next = Launch(root.dir().c_str(), root.dir(), err2);
  ASSERT_TRUE(WaitForHolder(next)) << ReadAll(err2);
  // The start is marked on the console after the note about the pid file.
  const std::string mark = "controller start, pid " + std::to_string(next);
  WaitUntil([&] { return root.read("/sim/console.log").find(mark) != std::string::npos; });
  EXPECT_NE(ReadAll(err2).find("stale pid file (pid " + std::to_string(first) + " has ended)"), std::string::npos)
      << ReadAll(err2);
  ::kill(next, SIGTERM);
  ExitCode(next);
  const std::string console = root.read("/sim/console.log");
  EXPECT_NE(console.find("controller start, pid " + std::to_string(first)), std::string::npos) << console;
  EXPECT_NE(console.find("controller start, pid " + std::to_string(next)), std::string::npos) << console;
}

// The command runner's host mode never writes outside the root: not by a climbing
// path, not through a symlink inside the root, and nothing at all with "/" as root.
TEST(CmdRunnerHost, NeverWritesOutsideTheRoot) {
  TempRoot outside;
  const std::string victim = outside.path("/victim.txt");
  TempRoot root;
  std::ofstream(root.path("/in.txt")) << "data";
  ::mkdir(root.path("/mnt").c_str(), 0755);
  ASSERT_EQ(::symlink(outside.dir().c_str(), root.path("/mnt/link").c_str()), 0);
  ASSERT_EQ(::symlink(victim.c_str(), root.path("/file-link").c_str()), 0);
  const std::string up = "/../" + outside.dir().substr(outside.dir().rfind('/') + 1) + "/victim.txt";

  struct Case {
    const char* name;
    const char* root;  // null: this test's root
    int (*act)(const std::string& up);
  } cases[] = {
      {"echo through a folder symlink", nullptr, [](const std::string&) { return CmdRunner_Echo("1", "/mnt/link/victim.txt"); }},
      {"echo onto a file symlink", nullptr, [](const std::string&) { return CmdRunner_Echo("1", "/file-link"); }},
      {"echo up and out", nullptr, [](const std::string& u) { return CmdRunner_Echo("1", u.c_str()); }},
      {"redirect through a symlink", nullptr,
       [](const std::string&) { return CmdRunner_RunToFile({"cat", "/in.txt"}, "/mnt/link/victim.txt"); }},
      {"copy through a symlink", nullptr,
       [](const std::string&) { return CmdRunner_Run({"cp", "/in.txt", "/mnt/link/victim.txt"}); }},
      {"echo with / as root", "/", [](const std::string&) { return CmdRunner_Echo("1", "/tmp/../tmp/x"); }},
  };
  for (const Case& c : cases) {
    if (c.root) ::setenv("CONTROLLER_ROOT", c.root, 1);
    else ::setenv("CONTROLLER_ROOT", root.dir().c_str(), 1);
    Root_Reset();
    c.act(up);
    EXPECT_NE(::access(victim.c_str(), F_OK), 0) << c.name;
  }

  // With "/" as the root: nothing run, written or logged, wherever it points.
  ::setenv("CONTROLLER_ROOT", "/", 1);
  Root_Reset();
  const std::string target = outside.path("/echo.txt");
  EXPECT_NE(CmdRunner_Echo("1", target.c_str()), 0);
  CmdRunner_RunToFile({"cat", root.path("/in.txt")}, target.c_str());
  std::ofstream(outside.path("/keep.txt")) << "x";
  CmdRunner_Run({"rm", outside.path("/keep.txt")});
  EXPECT_NE(::access(target.c_str(), F_OK), 0);
  EXPECT_EQ(::access(outside.path("/keep.txt").c_str(), F_OK), 0);
  ::setenv("CONTROLLER_ROOT", root.dir().c_str(), 1);
  Root_Reset();
}

}  // namespace
