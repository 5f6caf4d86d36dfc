// Runs a peer program (a Modbus master) while the test keeps polling the server.
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

// Spawns a child with its output sent to a temporary file, so it cannot stall on a full pipe while
// one thread alternates the caller's callback with a non-blocking wait; the file is read back
// after the child is reaped.
extern char** environ;

inline bool HavePeer(const char* path) { return ::access(path, X_OK) == 0; }

// Exit status (-1 on time-out) and the peer's standard output in *out.
inline int RunPeer(const std::vector<std::string>& argv, const std::function<void()>& poll, std::string* out,
                   int timeoutMs = 60000) {
  char tmpl[] = "/tmp/peerout.XXXXXX";
  const int fd = ::mkstemp(tmpl);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fd, 1);
  // Standard error shares the file, so error text lands in *out too.
  posix_spawn_file_actions_adddup2(&fa, fd, 2);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fd);
  int status = -1;
  if (rc == 0) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      poll();
      if (::waitpid(pid, &status, WNOHANG) == pid) break;
      if (std::chrono::steady_clock::now() > end) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        // A child that exited just before the kill leaves its real status here; it still counts as
        // timed out.
        status = -1;
        break;
      }
      ::usleep(200);
    }
  }
  std::ifstream in(tmpl);
  std::stringstream ss;
  ss << in.rdbuf();
  *out = ss.str();
  ::unlink(tmpl);
  // A failed spawn leaves -1; wait status 0x0300 gives 3, and death by a signal gives -1.
  return status < 0 ? -1 : WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
