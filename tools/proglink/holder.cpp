/*
 * Finds out who is using a programming link and whether a simulated board on this machine is
 * behind it. The process checks walk /proc and compare what each descriptor points to with a
 * port's resolved device, or with the sockets listening on a TCP port. The console functions read
 * the board's log from an offset, which is how a clone load in progress is noticed. PortLock takes
 * the lock by which tools share a port, and PortBusyText turns its failure into a message that
 * names the users PortUsers finds.
 */
#include "tools/proglink/holder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <dirent.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "tools/common/running_root.h"

namespace proglink {

namespace {

// Follows symbolic links, so the result can be compared with the targets under /proc/PID/fd. Empty
// when the path does not exist.
std::string Resolve(const std::string& path) {
  char buf[PATH_MAX];
  return ::realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

std::string Comm(const std::string& procDir, const std::string& pid) {
  std::ifstream in(procDir + "/" + pid + "/comm");
  std::string name;
  std::getline(in, name);
  // The process may have ended since its directory was listed; "?" keeps the message readable.
  return name.empty() ? "?" : name;
}

// The parent's pid from /proc/PID/stat ("pid (comm) state ppid ...").
std::string Parent(const std::string& procDir, const std::string& pid) {
  std::ifstream in(procDir + "/" + pid + "/stat");
  std::string stat;
  std::getline(in, stat);
  // The last parenthesis is the one to look for, because a command name may itself hold spaces or
  // parentheses: "12 (a) b) S 1" still gives parent 1.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return "";
  std::istringstream rest(stat.substr(close + 1));
  std::string state, ppid;
  rest >> state >> ppid;
  return ppid;
}

// name is what messages show, device the resolved path that descriptors are compared with.
struct Port {
  std::string name, device;
};

// The processes other than this one and the board's controller (with its children, which
// keep the board's ends of its wires open) that have one of `ports` open:
// "front-panel (pid 12) on ttySP0; ...".
std::string ProcessesOn(const std::string& root, const std::vector<Port>& ports, const std::string& procDir) {
  const std::string self = std::to_string(::getpid());
  // 0 stands for no running controller; then no process is left out on its account.
  const int holder = RootController(root);
  const std::string board = holder ? std::to_string(holder) : "";
  std::string found;
  DIR* d = ::opendir(procDir.c_str());
  if (!d) return found;
  while (dirent* e = ::readdir(d)) {
    const std::string pid = e->d_name;
    // Process directories are the ones with purely numeric names.
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos || pid == self) continue;
    if (!board.empty() && (pid == board || Parent(procDir, pid) == board)) continue;
    const std::string fds = procDir + "/" + pid + "/fd";
    DIR* f = ::opendir(fds.c_str());
    // Another user's process or one that has just ended cannot be looked into and is passed over,
    // so an empty result does not prove that the port is unused.
    if (!f) continue;
    std::string on;
    while (dirent* x = ::readdir(f)) {
      char buf[PATH_MAX];
      // readlink does not terminate the text; the length n marks its end.
      const ssize_t n = ::readlink((fds + "/" + x->d_name).c_str(), buf, sizeof buf - 1);
      if (n <= 0) continue;
      const std::string target(buf, static_cast<size_t>(n));
      // A port open on several descriptors of one process is named once.
      for (const Port& p : ports)
        if (target == p.device && on.find(p.name) == std::string::npos) on += (on.empty() ? "" : ", ") + p.name;
    }
    ::closedir(f);
    if (!on.empty()) found += (found.empty() ? "" : "; ") + Comm(procDir, pid) + " (pid " + pid + ") on " + on;
  }
  ::closedir(d);
  return found;
}

// The board's console; "" without a board.
std::string ConsoleOf(const std::string& board) { return board.empty() ? "" : board + "/sim/console.log"; }

// The console's lines from `offset` on, each without its time stamp ("[...] ").
std::vector<std::string> ConsoleLines(const std::string& board, size_t offset) {
  std::vector<std::string> lines;
  const std::string path = ConsoleOf(board);
  if (path.empty()) return lines;
  std::ifstream in(path, std::ios::binary);
  // The offset may fall inside a line; that first piece is dropped below unless it happens to
  // begin with '['.
  in.seekg(static_cast<std::streamoff>(offset));
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] != '[') continue;
    const size_t stamp = line.find("] ");
    if (stamp != std::string::npos) lines.push_back(line.substr(stamp + 2));
  }
  return lines;
}

// Searching backwards from position 0 tests the start of the string alone.
bool Begins(const std::string& s, const char* head) { return s.rfind(head, 0) == 0; }

// Whether process `pid` holds a TCP socket of this network namespace that listens on
// `port`, on every address or on `addr`: a loopback address leads to a controller only
// through a port it serves itself (another board's are moved by CONTROLLER_PORT_OFFSET).
bool ServesPort(int pid, in_addr addr, unsigned port) {
  std::vector<std::string> listening;
  std::ifstream tcp("/proc/self/net/tcp");
  std::string line;
  std::getline(tcp, line);  // the heading
  while (std::getline(tcp, line)) {
    // sl: local remote state tx:rx timer:when retransmits uid time-out inode
    unsigned local = 0, localPort = 0, state = 0;
    unsigned long inode = 0;
    // The starred fields are skipped, leaving four values. The kernel prints the address as the
    // raw network-order word, so it compares directly with s_addr, while the port is already in
    // host order.
    if (std::sscanf(line.c_str(), " %*u: %X:%X %*X:%*X %X %*X:%*X %*X:%*X %*X %*u %*u %lu", &local, &localPort,
                    &state, &inode) != 4)
      continue;
    // State 0x0A is a listening socket. Its inode is the link to the process: a descriptor for it
    // reads "socket:[inode]".
    if (state == 0x0A && localPort == port && (local == INADDR_ANY || local == addr.s_addr))
      listening.push_back("socket:[" + std::to_string(inode) + "]");
  }
  if (listening.empty()) return false;
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(fds.c_str());
  if (!d) return false;
  bool held = false;
  while (dirent* e = ::readdir(d)) {
    char to[64];
    const ssize_t n = ::readlink((fds + "/" + e->d_name).c_str(), to, sizeof to);
    if (n > 0 && std::find(listening.begin(), listening.end(), std::string(to, static_cast<size_t>(n))) !=
                     listening.end()) {
      held = true;
      break;
    }
  }
  ::closedir(d);
  return held;
}

}  // namespace

// Gives the root directory of the board behind a link, or "" when none can be established on this
// machine. A serial port is settled by PortRoot; a TCP host has to be a loopback address in this
// network namespace, on a port that the running controller itself serves.
std::string LinkBoard(const std::string& port, const std::string& tcpHost) {
  if (tcpHost.empty()) return PortRoot(port);
  // Without a colon, npos makes substr take the whole text as the host.
  const size_t colon = tcpHost.rfind(':');
  const std::string host = tcpHost.substr(0, colon);
  // proglink's own port when none is given.
  const std::string portText = colon == std::string::npos ? "18501" : tcpHost.substr(colon + 1);
  char* end = nullptr;
  const unsigned long tcpPort = std::strtoul(portText.c_str(), &end, 10);
  // Also turns away an empty port ("localhost:") and trailing text ("18501x").
  if (portText.empty() || *end || tcpPort < 1 || tcpPort > 65535) return "";
  in_addr a{};
  if (host == "localhost") a.s_addr = htonl(INADDR_LOOPBACK);
  else if (::inet_pton(AF_INET, host.c_str(), &a) != 1 || (ntohl(a.s_addr) >> 24) != 127) return "";
  const std::string root = RunningRoot();
  const int pid = root.empty() ? 0 : RootController(root);
  if (!pid) return "";
  // Loopback in another namespace is another machine's.
  struct stat own {}, its {};
  if (::stat("/proc/self/ns/net", &own) != 0 ||
      ::stat(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), &its) != 0 || own.st_ino != its.st_ino ||
      own.st_dev != its.st_dev)
    return "";
  return ServesPort(pid, a, static_cast<unsigned>(tcpPort)) ? root : "";
}

// The size now can serve as the offset from which ConsoleSaidSince later picks up new lines. A
// missing console counts as 0.
size_t ConsoleSize(const std::string& board) {
  const std::string path = ConsoleOf(board);
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
}

// head is compared with the text after the time stamp, and the lines come back in console order.
std::vector<std::string> ConsoleSaidSince(const std::string& board, size_t offset, const std::string& head) {
  std::vector<std::string> said;
  for (std::string& line : ConsoleLines(board, offset))
    if (Begins(line, head.c_str())) said.push_back(std::move(line));
  return said;
}

std::string CloneLoadUnderWay(const std::string& board) {
  // Without a running controller, an unfinished load in the log is a leftover.
  if (board.empty() || !RootController(board)) return "";
  // The console's last part holds this run's clone lines: a load's start, then its end.
  constexpr size_t kTail = 256 * 1024;
  // At 300 KiB reading starts 44 KiB in; a smaller console is read from its beginning.
  const size_t size = ConsoleSize(board);
  std::string started;
  for (const std::string& line : ConsoleLines(board, size > kTail ? size - kTail : 0)) {
    // The last matching line decides: an end or a new controller start cancels an earlier load, so
    // started stays set only while a load has no end after it. The colon in "clone load: " sets
    // the start apart from the ended and failed lines.
    if (Begins(line, "controller start, pid ") || Begins(line, "clone loaded") || Begins(line, "clone load ended") ||
        Begins(line, "clone load failed"))
      started.clear();
    else if (Begins(line, "clone load: "))
      started = line;
  }
  if (started.empty()) return "";
  return "the controller is loading a clone (its console: \"" + started +
         "\"): it answers no other request until the load ends; ask again then";
}

std::string LinkHolders(const std::string& port, const std::string& procDir) {
  const std::string marker = "/sim/serial/";
  // Works for ports inside a board's directory only: "/b/sim/serial/ttyGS0" splits into root "/b"
  // and own name "ttyGS0". For other paths the answer is empty.
  const size_t at = port.rfind(marker);
  if (at == std::string::npos) return "";
  const std::string dir = port.substr(0, at + marker.size()), own = port.substr(at + marker.size());
  // The board's two programming hosts on serial lines: the serial programming port and USB.
  std::vector<Port> others;
  for (const char* name : {"ttySP0", "ttyGS0"}) {
    // The caller's own port is not a rival for the link; PortUsers deals with that one.
    if (own == name) continue;
    // A port that does not exist resolves to "" and is left out.
    const std::string device = Resolve(dir + name);
    if (!device.empty()) others.push_back({name, device});
  }
  const std::string found = ProcessesOn(port.substr(0, at), others, procDir);
  if (!found.empty()) return "the link is held by " + found + "; each of its exchanges holds it briefly";
  return "no other process has the board's serial programming port open: an Ethernet (port 18501) or CAN host "
         "holds the link";
}

std::string PortUsers(const std::string& port, const std::string& procDir) {
  const std::string device = Resolve(port);
  if (device.empty()) return "";
  const std::string root = PortRoot(port);
  const size_t slash = port.rfind('/');
  // Messages show the last part of the path, while the search uses the resolved device.
  return ProcessesOn(root, {{slash == std::string::npos ? port : port.substr(slash + 1), device}}, procDir);
}

// Returns 0 with the lock held, EWOULDBLOCK when the time ran out, or another errno at once. The
// lock belongs to the open file behind fd and goes when that is closed.
int PortLock(int fd, int waitMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  int pauseMs = 1;
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return errno;
    // Checked after an attempt, so a waitMs of 0 still tries once. The steady clock keeps changes
    // of the system time from stretching or cutting the wait.
    if (std::chrono::steady_clock::now() >= end) return EWOULDBLOCK;
    ::poll(nullptr, 0, pauseMs);
    // Pauses grow 1, 2, 4, 8, 16 and then stay at 20 ms: quick for a brief exchange, light on the
    // processor for a long one.
    pauseMs = std::min(pauseMs * 2, 20);
  }
  return 0;
}

// Expects a nonzero result of PortLock. The wait is shown in whole seconds, so 2500 ms reads as 2
// s, and the parenthesis is left out when no user can be named.
std::string PortBusyText(const std::string& port, int waitMs, int error) {
  if (error != EWOULDBLOCK) return "link busy: cannot lock " + port + ": " + std::strerror(error);
  const std::string users = PortUsers(port);
  return "link busy: another tool on " + port + " kept it for " + std::to_string(waitMs / 1000) + " s" +
         (users.empty() ? "" : " (" + users + ")");
}

}  // namespace proglink
