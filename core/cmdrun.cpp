#include "core/cmdrun.h"

#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>

#include "core/savewatch.h"
#include "platform/monoclock.h"
#include "platform/rootpath.h"

void CmdRunner_CloseInherited() {
  if (::close_range(3, ~0u, 0) == 0) return;
  // A kernel without close_range: every descriptor the open-file limit allows.
  rlimit lim{};
  const long top = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY ? static_cast<long>(lim.rlim_cur) : 65536;
  for (long fd = 3; fd < top; ++fd) ::close(static_cast<int>(fd));
}

namespace {

CmdHostHandler g_hostHandler = nullptr;
// A command whose output is logged: what the pass waits for it at most.
constexpr int kOutputBoundMs = 5000;
std::atomic<int> g_outputBoundMs{0};  // 0: kOutputBoundMs

// On the host a symlink as the last part of a written path is not followed out of the root.
#ifdef CONTROLLER_HOST
constexpr int kNoFollow = O_NOFOLLOW;
#else
constexpr int kNoFollow = 0;
#endif

std::string MapArg(const std::string& a) { return (!a.empty() && a[0] == '/') ? Root_Path(a) : a; }

#ifdef CONTROLLER_HOST
std::string Basename(const std::string& p) {
  auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// The host's own "/" (or a root that is not an absolute folder) is never a sandbox:
// with such a root nothing is run, written or even logged there.
bool HostRootUsable() {
  const std::string& root = Root_Dir();
  return root.size() > 1 && root[0] == '/';
}

// The real (symlink-free) form of the root, and of the deepest existing ancestor of a path.
std::string RealOf(const std::string& path) {
  std::string p = path;
  std::string rest;
  for (;;) {
    char buf[PATH_MAX];
    if (::realpath(p.c_str(), buf)) return std::string(buf) + rest;
    const size_t slash = p.rfind('/');
    if (slash == std::string::npos || p.empty()) return "";
    rest = p.substr(slash) + rest;
    p = slash == 0 ? "/" : p.substr(0, slash);
  }
}

// A host path lies inside the root by its name and after every symlink on it is followed.
bool HostPathInside(const std::string& hostPath) {
  if (!HostRootUsable() || !Root_Contains(hostPath)) return false;
  const std::string realRoot = RealOf(Root_Dir());
  const std::string real = RealOf(hostPath);
  if (realRoot.empty() || real.empty()) return false;
  if (real.find("/../") != std::string::npos || real.find("/./") != std::string::npos) return false;
  return real == realRoot || (real.compare(0, realRoot.size(), realRoot) == 0 && real[realRoot.size()] == '/');
}
#endif

void LogCommand(const CmdArgs& argv, const char* outPath, const char* verdict) {
#ifdef CONTROLLER_HOST
  std::string line;
  for (const auto& a : argv) {
    if (!line.empty()) line += ' ';
    line += a;
  }
  if (outPath) line += std::string(" > ") + outPath;
  line += std::string("\t") + verdict + "\n";
  if (!HostRootUsable()) {
    std::fprintf(stderr, "cmdrun (no root, not run): %s", line.c_str());
    return;
  }
  // The simulated board's log waits on the host's disk; a pass may log many commands.
  const SaveUnderWay storage{SaveUnderWay::OneOfMany{}};
  ::mkdir(Root_Path("/sim").c_str(), 0755);
  int fd = ::open(CmdRunner_LogPath().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd >= 0) {
    ssize_t n = ::write(fd, line.data(), line.size());
    (void)n;
    ::close(fd);
  }
#else
  (void)argv;
  (void)outPath;
  (void)verdict;
#endif
}

#ifdef CONTROLLER_HOST
// Programs that act only on the paths they are given.
bool HostMayRun(const CmdArgs& argv) {
  if (!HostRootUsable()) return false;
  static constexpr std::array<const char*, 8> kHarmless = {"rm", "cp", "mv", "mkdir", "sync", "sh", "cat", "touch"};
  // "nice -n N prog ...": judged by the program it runs.
  const size_t first = (Basename(argv[0]) == "nice" && argv.size() > 3 && argv[1] == "-n") ? 3 : 0;
  const std::string prog = Basename(argv[first]);
  bool known = false;
  for (const char* h : kHarmless) known = known || prog == h;
  if (!known) return false;
  bool anyPath = false;
  for (size_t i = first + 1; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    if (a.empty() || a[0] == '-') continue;
    if (a[0] != '/') return false;  // a relative path could point anywhere
    if (!HostPathInside(MapArg(a))) return false;
    anyPath = true;
  }
  return anyPath || prog == "sync";
}

// What the host does in place of running a command: true when it is answered
// (only logged, or by the simulated board), with the exit status in *rc.
bool HostAnswers(const CmdArgs& argv, const char* outPath, int* rc) {
  *rc = 0;
  if (!HostRootUsable()) {
    LogCommand(argv, outPath, "logged");
    return true;
  }
  int status = 0;
  if (g_hostHandler && g_hostHandler(argv, outPath, &status)) {
    LogCommand(argv, outPath, "sim");
    *rc = status;
    return true;
  }
  if (!HostMayRun(argv)) {
    LogCommand(argv, outPath, "logged");
    return true;
  }
  if (outPath && !HostPathInside(Root_Path(outPath))) {
    LogCommand(argv, outPath, "logged");
    *rc = -1;
    return true;
  }
  LogCommand(argv, outPath, "run");
  return false;
}
#endif

// Forks and execs; the child's stdin/stdout may be redirected, and it holds nothing
// else of the controller's, whether or not its opener asked for close-on-exec. With
// `ownGroup` the child leads a process group of its own, so that it is ended with
// whatever it started (a shell's commands).
pid_t Spawn(const CmdArgs& argv, int stdinFd, int stdoutFd, bool ownGroup = false) {
  std::vector<std::string> mapped;
  mapped.reserve(argv.size());
  for (size_t i = 0; i < argv.size(); ++i) mapped.push_back(i == 0 ? argv[0] : MapArg(argv[i]));
  std::vector<char*> cargv;
  for (auto& s : mapped) cargv.push_back(s.data());
  cargv.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid != 0) {
    if (pid > 0 && ownGroup) ::setpgid(pid, pid);  // either side may come first
    return pid;
  }
  if (ownGroup) ::setpgid(0, 0);
  if (stdinFd >= 0) ::dup2(stdinFd, 0);
  if (stdoutFd >= 0) ::dup2(stdoutFd, 1);
  CmdRunner_CloseInherited();
  ::execvp(cargv[0], cargv.data());
  ::_exit(127);
}

// The command's work is the storage's or the system's (a sync, a copy, a mount): the
// wait for it is watched as a save is, so that a busy disk is no hang, and a child that
// never ends still is past the save's bound.
int WaitFor(pid_t pid) {
  SaveUnderWay watched;
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

int Execute(const CmdArgs& argv, const char* outPath, std::atomic<int>* child = nullptr) {
  if (argv.empty()) return -1;
#ifdef CONTROLLER_HOST
  if (int rc = 0; HostAnswers(argv, outPath, &rc)) return rc;
#endif
  int outFd = -1;
  if (outPath) {
    const SaveUnderWay storage;  // the output file's making: a storage wait, watched as a save is
    outFd = ::open(Root_Path(outPath).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | kNoFollow, 0644);
    if (outFd < 0) return -1;
  }
  if (child && child->load() < 0) {  // the job was ended before it started
    if (outFd >= 0) ::close(outFd);
    return -1;
  }
  pid_t pid = Spawn(argv, -1, outFd);
  if (outFd >= 0) ::close(outFd);
  if (pid < 0) return -1;
  int idle = 0;
  if (child && !child->compare_exchange_strong(idle, pid)) ::kill(pid, SIGTERM);  // ended meanwhile
  const int rc = WaitFor(pid);
  int mine = pid;
  if (child) child->compare_exchange_strong(mine, 0);
  return rc;
}

}  // namespace

void CmdRunner_SetHostHandler(CmdHostHandler handler) { g_hostHandler = handler; }

std::string CmdRunner_LogPath() { return Root_Path("/sim/commands.log"); }

int CmdRunner_Run(const CmdArgs& argv) { return Execute(argv, nullptr); }

int CmdRunner_RunJob(const CmdArgs& argv, std::atomic<int>* child) { return Execute(argv, nullptr, child); }

int CmdRunner_RunToFile(const CmdArgs& argv, const char* outPath) { return Execute(argv, outPath); }

int CmdRunner_RunOutput(const CmdArgs& argv, std::string* out, size_t max) {
  out->clear();
  if (argv.empty()) return -1;
#ifdef CONTROLLER_HOST
  if (int rc = 0; HostAnswers(argv, nullptr, &rc)) return rc;
#endif
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  const pid_t pid = Spawn(argv, -1, fds[1], true);
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    return -1;
  }
  // The pass waits here (the installer logs a command's output between its steps):
  // watched as a save is, and no longer than the bound. The child's end is seen on a
  // descriptor of its own, so a child that closes its output and lingers is bounded too.
  const SaveUnderWay watched;
  const int boundMs = g_outputBoundMs.load() > 0 ? g_outputBoundMs.load() : kOutputBoundMs;
  const i64 end = Mono_Ns() + static_cast<i64>(boundMs) * 1'000'000;
  const int exited = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  // Reads what is there, `most` bytes at most: 0 at the end of the output (or its failure).
  auto readSome = [&](size_t most) -> size_t {
    char buf[1024];
    ssize_t n;
    while ((n = ::read(fds[0], buf, std::min(sizeof buf, most))) < 0 && errno == EINTR) {
    }
    if (n <= 0) return 0;
    const size_t room = max > out->size() ? max - out->size() : 0;
    out->append(buf, static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room);
    return static_cast<size_t>(n);
  };
  bool open = true, gone = false;
  while (!gone) {
    const i64 left = end - Mono_Ns();
    if (left <= 0) break;
    pollfd pf[2] = {{open ? fds[0] : -1, POLLIN, 0}, {exited, POLLIN, 0}};
    // Without a descriptor for the child's end, its end is looked for every 10 ms.
    const i64 waitMs = std::min<i64>((left + 999'999) / 1'000'000, exited < 0 ? 10 : INT_MAX);
    if (::poll(pf, 2, static_cast<int>(waitMs)) < 0 && errno != EINTR) break;
    // Read as it comes, so that a long output never blocks the program.
    if (open && pf[0].revents) open = readSome(SIZE_MAX) > 0;
    if (exited < 0 || pf[1].revents) {
      siginfo_t info{};
      gone = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
    }
  }
  // What the child printed before its end is in the pipe now, and that much is read: a
  // child of its own that keeps the pipe open, even one writing on, is not waited for.
  int left = 0;
  if (gone && open && ::ioctl(fds[0], FIONREAD, &left) == 0) {
    for (size_t n = 1; left > 0 && n > 0; left -= static_cast<int>(n)) n = readSome(static_cast<size_t>(left));
  }
  ::close(fds[0]);
  if (exited >= 0) ::close(exited);
  if (!gone) {
    ::kill(-pid, SIGKILL);  // its group: what it started goes with it
    ::kill(pid, SIGKILL);
    std::fprintf(stderr, "cmdrun: %s: no end within %d ms, ended\n", argv[0].c_str(), boundMs);
    WaitFor(pid);
    return -1;
  }
  return WaitFor(pid);
}

void CmdRunner_SetOutputBound(int ms) { g_outputBoundMs.store(ms > 0 ? ms : 0); }

int CmdRunner_Echo(const char* text, const char* path) {
#ifdef CONTROLLER_HOST
  if (!HostRootUsable()) {
    LogCommand({"echo", text}, path, "logged");
    return -1;
  }
  // Files the simulated board models (kernel files that are not plain files) are its to answer.
  int status = 0;
  if (g_hostHandler && g_hostHandler({"echo", text}, path, &status)) {
    LogCommand({"echo", text}, path, "sim");
    return status;
  }
  if (!HostPathInside(Root_Path(path))) {
    LogCommand({"echo", text}, path, "logged");
    return -1;
  }
#endif
  LogCommand({"echo", text}, path, "write");
  int fd = ::open(Root_Path(path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | kNoFollow, 0644);
  if (fd < 0) return -1;
  std::string line = std::string(text) + "\n";
  ssize_t n = ::write(fd, line.data(), line.size());
  ::close(fd);
  return n == static_cast<ssize_t>(line.size()) ? 0 : -1;
}

pid_t CmdRunner_SpawnPiped(const CmdArgs& argv, int* writeFd) {
  *writeFd = -1;
  if (argv.empty()) return -1;
#ifdef CONTROLLER_HOST
  if (!HostMayRun(argv)) {
    LogCommand(argv, nullptr, "logged");
    return -1;
  }
  LogCommand(argv, nullptr, "run");
#endif
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    std::perror("pipe");
    return -1;
  }
  // The main pass writes here (the master script's lines): a child that stops
  // reading costs the lines that do not fit (the write fails, its writer says
  // so), never a wait. The child's end blocks as a reader expects.
  ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  pid_t pid = Spawn(argv, fds[0], -1);
  ::close(fds[0]);
  if (pid < 0) {
    std::fprintf(stderr, "FORK failed\n");
    ::close(fds[1]);
    return -1;
  }
  *writeFd = fds[1];
  return pid;
}
