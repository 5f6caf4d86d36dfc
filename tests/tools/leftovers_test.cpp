// What a test leaves behind when a runner kills it at its time-out: neither its
// folders in /tmp nor the programs it started.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/exec_args.h"
#include "support/folder_guard.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace {


bool Exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

TEST(Leftovers, AGuardedFolderGoesWithAProcessThatWasKilled) {
  TempDir scratch("leftovers");
  const std::string dir = scratch.dir + "/held";
  std::filesystem::create_directories(dir + "/inside");
  std::ofstream(dir + "/inside/file") << "x";
  EXPECT_EXIT(
      {
        FolderGuard guard(dir);
        ::raise(SIGKILL);
      },
      testing::KilledBySignal(SIGKILL), "");
  EXPECT_TRUE(WaitUntil([&] { return !Exists(dir); }));
  EXPECT_TRUE(Exists(scratch.dir)) << "only the folder it guarded goes";
}

// The program a killed test started from its main thread ends with it.
TEST(Leftovers, AProgramStartedByAKilledProcessEndsWithIt) {
  TempDir scratch("leftovers");
  const std::string pidFile = scratch.dir + "/pid";
  EXPECT_EXIT(
      {
        const ExecArgs exec({"sleep", "600"});
        const pid_t pid = ::fork();
        if (pid == 0) {
          // Off the death test's pipe: a program left holding it would hold the check up.
          const int null = ::open("/dev/null", O_WRONLY);
          ::dup2(null, 1);
          ::dup2(null, 2);
          exec.Exec();
        }
        std::ofstream(pidFile) << pid << "\n";
        ::raise(SIGKILL);
      },
      testing::KilledBySignal(SIGKILL), "");
  pid_t pid = 0;
  std::ifstream(pidFile) >> pid;
  ASSERT_GT(pid, 0);
  // Taken here when this process is the subreaper its orphans come to.
  const bool ended = WaitUntil([&] {
    ::waitpid(pid, nullptr, WNOHANG);
    return ::kill(pid, 0) != 0;
  });
  EXPECT_TRUE(ended) << "sleep " << pid << " still runs";
  if (!ended) ::kill(pid, SIGKILL);
}

}  // namespace
