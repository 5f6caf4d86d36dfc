// The simulated board's model of the target's media player "/mnt/cfg/mplayer": it
// logs its arguments and the commands read from its FIFO to
// "<ROOT>/sim/mplayer.log", paints its window into the scan-out frame, and ends
// on "quit" or after "mplayer_seconds" (board.conf, default 30).
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/rootpath.h"
#include "sim/sim.h"

namespace {

// Shared by the caller of SimPlayer_Start and the detached player threads, so that their log lines
// do not mix.
std::mutex g_logLock;

// Opens and closes the file for each line, so a line has left the stream's buffer by the time the
// call returns.
void Log(const std::string& path, const std::string& line) {
  std::lock_guard<std::mutex> lock(g_logLock);
  std::ofstream(path, std::ios::app) << line << "\n";
}

// The first match wins. An option standing last has no value and yields the empty string, as a
// missing one does.
std::string After(const std::vector<std::string>& argv, const std::string& opt) {
  for (size_t i = 0; i + 1 < argv.size(); ++i)
    if (argv[i] == opt) return argv[i + 1];
  return "";
}

void Paint(int x, int y, int w, int h) {
  const int fd = ::open(Root_Path("/dev/fb0").c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  const int sw = static_cast<int>(Sim_ConfigInt("fb_width", 800)), sh = static_cast<int>(Sim_ConfigInt("fb_height", 480));
  std::vector<u8> row;
  for (int r = y; r < y + h && r < sh; ++r) {
    if (r < 0) continue;
    // Clips the window to the screen: x=-10 and w=100 paint columns 0 to 89. A window wholly
    // outside leaves b <= a and writes nothing.
    const int a = x < 0 ? 0 : x, b = x + w > sw ? sw : x + w;
    if (b <= a) continue;
    row.assign(static_cast<size_t>(b - a) * 2, 0);
    for (size_t i = 0; i < row.size(); i += 2) row[i + 1] = 0x07, row[i] = 0xE0;  // green 0x07E0
    // The offset counts two bytes per pixel: row 2, column 10 on an 800 pixel wide screen is (1600
    // + 10) * 2 = 3220.
    if (::pwrite(fd, row.data(), row.size(), (static_cast<off_t>(r) * sw + a) * 2) < 0) break;
  }
  ::close(fd);
}

// Body of the detached thread. The arguments are taken by value because the caller's strings may
// be gone while it still runs.
void Run(std::vector<std::string> argv, std::string log) {
  const std::string input = After(argv, "-input");
  const std::string fifo = input.rfind("file=", 0) == 0 ? input.substr(5) : "";
  // O_NONBLOCK lets the open succeed before a writer has opened the FIFO; without it the thread
  // would hang here, past its time limit.
  const int fd = fifo.empty() ? -1 : ::open(Root_Path(fifo).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    Log(log, "no command FIFO");
    return;
  }
  int x = 0, y = 0, w = 0, h = 0;
  std::sscanf(After(argv, "-geometry").c_str(), "%d:%d", &x, &y);
  const std::string vf = After(argv, "-vf");
  // The size follows the first '=', so "scale=320:240" gives w=320 and h=240. Without it both stay
  // 0 and Paint draws nothing.
  if (const size_t eq = vf.find('='); eq != std::string::npos) std::sscanf(vf.c_str() + eq + 1, "%d:%d", &w, &h);
  Paint(x, y, w, h);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(Sim_ConfigInt("mplayer_seconds", 30));
  std::string pending;
  bool quit = false;
  while (!quit && std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, 10);
    char buf[256];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) {
      // With no writer the poll can return at once on the hang-up and the read gives 0, so this
      // pause keeps the loop from spinning.
      if (n == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));  // no writer at the moment
      continue;
    }
    pending.append(buf, static_cast<size_t>(n));
    // A read may end in the middle of a command; the unfinished tail waits in pending for the next
    // read. Complete lines after "quit" in the same batch are still logged.
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      const std::string cmd = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      Log(log, "command " + cmd);
      if (cmd == "quit") quit = true;
    }
  }
  ::close(fd);
  Log(log, quit ? "ended by quit" : "ended");
}

}  // namespace

// The argument line is logged before the thread starts, so it precedes that thread's lines. The
// result is true even if the FIFO cannot be opened; only the log shows that.
bool SimPlayer_Start(const std::vector<std::string>& argv) {
  std::string line = "argv";
  for (const auto& a : argv) line += " " + a;
  const std::string log = Root_Path("/sim/mplayer.log");
  Log(log, line);
  std::thread(Run, argv, log).detach();
  return true;
}
