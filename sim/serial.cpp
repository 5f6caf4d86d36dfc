#include "sim/serial.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "platform/fpga.h"
#include "platform/rootpath.h"

namespace {

// One wire: the controller's terminal and the host's terminal, relayed both ways.
struct Wire {
  std::string key;  // root + device
  std::string hostPath;
  std::string names[2];  // the terminals the links lead to
  int master[2] = {-1, -1};  // 0 controller side, 1 host side
  int slave[2] = {-1, -1};   // held open so neither side ever sees a hang-up
  std::vector<unsigned char> pending[2];  // bytes waiting to enter side i
  // For each byte waiting to enter the controller's side: its time on the line, or
  // kDelivered for a byte of the host's terminal, timed when it reaches the port.
  std::vector<u32> pendingTick;
  // The line socket (listening, and the one writer it took) and where the line's clock
  // stands: the end of the last character on it, in ticks and microseconds past them.
  int lineListen = -1, line = -1;
  std::string linePath;
  ino_t lineInode = 0;  // the socket file this wire made, not one a later controller made there
  u32 lineTick = 0, lineFracUs = 0;
  u32 lineSeen = 0;  // the board's tick when the wire last looked at it
  bool lineUsed = false;
  // Bits of one character of the frame the controller set (start, data, parity, stop);
  // 0 until it sets one. A pseudo-terminal keeps no parity nor data size of its own.
  std::atomic<u32> frameBits{0};
  // When the bytes the controller has not read yet reached its terminal, oldest
  // first, as runs of bytes that came at one tick: a UART's receive time, which the
  // controller's own reads (once a pass) cannot see.
  struct Run {
    size_t count;
    u32 tick;
  };
  std::mutex rxMu;  // a delivery and its times go together
  std::deque<Run> arrived;
  size_t arrivedBytes = 0;
};

// Never destroyed: the relay thread may still read them while the process exits.
std::mutex& g_mu = *new std::mutex;
std::vector<Wire*>& g_wires = *new std::vector<Wire*>;
bool g_threadStarted = false;
int g_wake[2] = {-1, -1};

constexpr u32 kDelivered = 0;  // in pendingTick: no line time of its own
constexpr size_t kLineRecordMax = 4096;  // characters in one record of the line socket
constexpr size_t kHostBacklog = 64 * 1024;  // output nobody reads is dropped beyond this
// Times kept for a reader that takes the bytes past the driver (and so never the times).
constexpr size_t kArrivedMax = 64 * 1024;

void MakeDirs(const std::string& path) {
  for (size_t i = 1; i <= path.size(); ++i)
    if (i == path.size() || path[i] == '/') ::mkdir(path.substr(0, i).c_str(), 0755);
}

bool OpenPty(int* master, int* slave, std::string* name) {
  const int m = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (m < 0) return false;
  if (::grantpt(m) != 0 || ::unlockpt(m) != 0) {
    ::close(m);
    return false;
  }
  char buf[128];
  if (::ptsname_r(m, buf, sizeof buf) != 0) {
    ::close(m);
    return false;
  }
  const int s = ::open(buf, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (s < 0) {
    ::close(m);
    return false;
  }
  termios t{};
  ::tcgetattr(s, &t);
  ::cfmakeraw(&t);
  ::tcsetattr(s, TCSANOW, &t);
  ::fcntl(m, F_SETFL, ::fcntl(m, F_GETFL) | O_NONBLOCK);
  *master = m;
  *slave = s;
  *name = buf;
  return true;
}

void Link(const std::string& link, const std::string& target) {
  MakeDirs(link.substr(0, link.rfind('/')));
  ::unlink(link.c_str());
  if (::symlink(target.c_str(), link.c_str()) != 0) std::perror("sim serial link");
}

// Moves what side `from` wrote towards side `to`.
void Pump(Wire& w, int from, int to) {
  unsigned char buf[4096];
  // Host side: stop reading while the controller has not taken the last bytes.
  if (to == 0 && !w.pending[0].empty()) return;
  const ssize_t n = ::read(w.master[from], buf, sizeof buf);
  if (n <= 0) return;
  auto& q = w.pending[to];
  if (to == 1 && q.size() + static_cast<size_t>(n) > kHostBacklog) return;
  q.insert(q.end(), buf, buf + n);
  if (to == 0) w.pendingTick.insert(w.pendingTick.end(), static_cast<size_t>(n), kDelivered);
}

// The bits of one character of the frame `t` asks: start bit, data bits, parity, stop bits.
u32 FrameBits(const termios& t) {
  const u32 data = (t.c_cflag & CSIZE) == CS5 ? 5 : (t.c_cflag & CSIZE) == CS6 ? 6 : (t.c_cflag & CSIZE) == CS7 ? 7 : 8;
  return 1 + data + ((t.c_cflag & PARENB) ? 1 : 0) + ((t.c_cflag & CSTOPB) ? 2 : 1);
}

// One character's time on the line, in microseconds, at the speed the controller set
// on its terminal and the frame it asked (start bit, data bits, parity, stop bits).
u32 CharacterUs(const Wire& w) {
  termios t{};
  if (::tcgetattr(w.slave[0], &t) != 0) return 1042;  // 10 bits at 9600
  struct Rate {
    speed_t code;
    u32 baud;
  };
  static constexpr Rate kRates[] = {{B300, 300},     {B600, 600},     {B1200, 1200},   {B2400, 2400},
                                    {B4800, 4800},   {B9600, 9600},   {B19200, 19200}, {B38400, 38400},
                                    {B57600, 57600}, {B115200, 115200}};
  u32 baud = 9600;
  for (const Rate& r : kRates)
    if (r.code == ::cfgetispeed(&t)) baud = r.baud;
  const u32 asked = w.frameBits.load(std::memory_order_relaxed);
  const u32 bits = asked ? asked : FrameBits(t);
  return (bits * 1000000u + baud - 1) / baud;
}

// Moves the line clock on by `us`.
void LineAdvance(Wire& w, u32 us) {
  w.lineFracUs += us;
  w.lineTick += w.lineFracUs / 100;
  w.lineFracUs %= 100;
}

// The board's tick now. A board clock set back (a test's clock) takes the line's clock
// back with it: the line stays as far ahead of the board as it was, not the whole step.
u32 LineNow(Wire& w) {
  const u32 now = FPGA_ReadTick();
  if (w.lineUsed && static_cast<i32>(now - w.lineSeen) < 0) w.lineTick += now - w.lineSeen;
  w.lineSeen = now;
  return now;
}

// Takes one record from the line socket: the line's silence in microseconds before its
// first character (4 bytes, least significant first), then the characters. They go on
// the line one character time each after that silence, and each reaches the port
// stamped with the end of its own character, as a UART times what it receives: the
// line's own time, whenever the host wrote them and however late this thread runs.
// The line never runs behind the board: a silence that would end before now ends now.
void PumpLine(Wire& w) {
  if (!w.pending[0].empty()) return;
  unsigned char buf[4 + kLineRecordMax];
  const ssize_t n = ::recv(w.line, buf, sizeof buf, MSG_DONTWAIT | MSG_TRUNC);
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
    ::close(w.line);
    w.line = -1;
    return;
  }
  // A record longer than the line takes at once is not cut: the writer loses the line
  // and is told why, as the record would otherwise lose its tail without a word.
  if (n > static_cast<ssize_t>(sizeof buf)) {
    std::fprintf(stderr, "serial line %s: a record of %zd characters refused (%zu at most), its writer closed\n",
                 w.linePath.c_str(), n - 4, kLineRecordMax);
    ::close(w.line);
    w.line = -1;
    return;
  }
  if (n < 4) return;
  const u32 asked = buf[0] | buf[1] << 8 | buf[2] << 16 | static_cast<u32>(buf[3]) << 24;
  const u32 silence = asked < 60000000u ? asked : 60000000u;  // a minute of silence is as good as more
  const u32 now = LineNow(w);
  // Silent longer than asked already (or never used): the first character starts now.
  if (!w.lineUsed || static_cast<i32>(now - w.lineTick) >= static_cast<i32>(silence / 100 + 1)) {
    w.lineTick = now;
    w.lineFracUs = 0;
    w.lineUsed = true;
  } else {
    LineAdvance(w, silence);
    if (static_cast<i32>(w.lineTick - now) < 0) {
      w.lineTick = now;
      w.lineFracUs = 0;
    }
  }
  const u32 character = CharacterUs(w);
  for (ssize_t i = 4; i < n; ++i) {
    LineAdvance(w, character);
    w.pending[0].push_back(buf[i]);
    w.pendingTick.push_back(w.lineTick == kDelivered ? kDelivered + 1 : w.lineTick);
  }
}

void Flush(Wire& w, int to) {
  auto& q = w.pending[to];
  std::unique_lock<std::mutex> lock(w.rxMu, std::defer_lock);
  if (to == 0) lock.lock();
  while (!q.empty()) {
    // Read before the write: the bytes reach the terminal at this tick or after it,
    // never before a reader can see them.
    const u32 now = to == 0 ? LineNow(w) : FPGA_ReadTick();
    const ssize_t n = ::write(w.master[to], q.data(), q.size());
    if (n <= 0) return;
    q.erase(q.begin(), q.begin() + n);
    if (to != 0) continue;
    for (ssize_t i = 0; i < n; ++i) {
      u32 tick = w.pendingTick[static_cast<size_t>(i)];
      if (tick == kDelivered) {
        tick = now;
        // The terminal's bytes are on the line too: a silence asked after them counts from them.
        if (!w.lineUsed || static_cast<i32>(w.lineTick - now) < 0) {
          w.lineTick = now;
          w.lineFracUs = 0;
          w.lineUsed = true;
        }
      }
      if (!w.arrived.empty() && w.arrived.back().tick == tick)
        ++w.arrived.back().count;
      else
        w.arrived.push_back({1, tick});
    }
    w.pendingTick.erase(w.pendingTick.begin(), w.pendingTick.begin() + n);
    w.arrivedBytes += static_cast<size_t>(n);
    while (w.arrivedBytes > kArrivedMax) {
      w.arrivedBytes -= w.arrived.front().count;
      w.arrived.pop_front();
    }
  }
}

// The line socket beside the host's terminal, for a writer that sets the line's time.
void OpenLineSocket(Wire& w) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (w.linePath.size() >= sizeof a.sun_path) return;  // a root too deep: the terminal alone
  std::memcpy(a.sun_path, w.linePath.c_str(), w.linePath.size() + 1);
  const int s = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s < 0) return;
  ::unlink(w.linePath.c_str());
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 1) != 0) {
    ::close(s);
    return;
  }
  struct stat st {};
  if (::stat(w.linePath.c_str(), &st) == 0) w.lineInode = st.st_ino;
  w.lineListen = s;
}

// A new writer takes the line from the one before it.
void AcceptLine(Wire& w) {
  const int c = ::accept4(w.lineListen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (c < 0) return;
  if (w.line >= 0) ::close(w.line);
  w.line = c;
}

Wire* Find(const char* targetDevice) {
  const std::string key = Root_Path(targetDevice);
  std::lock_guard<std::mutex> lock(g_mu);
  // A device made again has a new wire, after the old one.
  for (auto it = g_wires.rbegin(); it != g_wires.rend(); ++it)
    if ((*it)->key == key) return *it;
  return nullptr;
}

void* Relay(void*) {
  for (;;) {
    std::vector<pollfd> fds;
    std::vector<Wire*> wires;
    {
      std::lock_guard<std::mutex> lock(g_mu);
      wires = g_wires;
    }
    fds.push_back({g_wake[0], POLLIN, 0});
    for (Wire* w : wires) {
      for (int side = 0; side < 2; ++side) {
        short ev = POLLIN;
        if (!w->pending[side].empty()) ev |= POLLOUT;
        fds.push_back({w->master[side], ev, 0});
      }
      fds.push_back({w->lineListen, POLLIN, 0});
      // Read only once the controller took what came before, as for its terminal.
      fds.push_back({w->pending[0].empty() ? w->line : -1, POLLIN, 0});
    }
    ::poll(fds.data(), fds.size(), 10);
    if (fds[0].revents & POLLIN) {
      char c[64];
      while (::read(g_wake[0], c, sizeof c) > 0) {
      }
    }
    for (size_t i = 0; i < wires.size(); ++i) {
      Wire& w = *wires[i];
      for (int side = 0; side < 2; ++side) {
        const short re = fds[1 + 4 * i + side].revents;
        if (re & POLLIN) Pump(w, side, 1 - side);
      }
      if (fds[1 + 4 * i + 2].revents & POLLIN) AcceptLine(w);
      if (fds[1 + 4 * i + 3].revents & (POLLIN | POLLHUP | POLLERR)) PumpLine(w);
      Flush(w, 0);
      Flush(w, 1);
    }
  }
  return nullptr;
}

std::string BaseName(const char* dev) {
  const char* s = std::strrchr(dev, '/');
  return s ? s + 1 : dev;
}

}  // namespace

const char* Sim_SerialHostPath(const char* targetDevice) {
  static thread_local std::string path;
  path = Root_Path("/sim/serial/" + BaseName(targetDevice));
  return path.c_str();
}

void Sim_SerialEnsure(const char* targetDevice) {
  const std::string devPath = Root_Path(targetDevice);
  const std::string key = devPath;
  std::lock_guard<std::mutex> lock(g_mu);
  for (Wire* w : g_wires) {
    if (w->key == key) {
      struct stat st {};
      if (::lstat(devPath.c_str(), &st) == 0) return;  // still in place
    }
  }
  auto* w = new Wire;  // lives as long as the process: the relay thread serves it
  w->key = key;
  std::string* names = w->names;
  if (!OpenPty(&w->master[0], &w->slave[0], &names[0]) || !OpenPty(&w->master[1], &w->slave[1], &names[1])) {
    delete w;
    return;
  }
  Link(devPath, names[0]);
  w->hostPath = Root_Path("/sim/serial/" + BaseName(targetDevice));
  Link(w->hostPath, names[1]);
  w->linePath = w->hostPath + ".line";
  OpenLineSocket(*w);
  if (BaseName(targetDevice) == "ttyGS0") {
    const std::string attr = Root_Path("/sys/devices/platform/kdr-usb2-udc/gadget/suspended");
    if (::access(attr.c_str(), F_OK) != 0) {
      MakeDirs(attr.substr(0, attr.rfind('/')));
      std::ofstream(attr) << "0\n";
    }
  }
  g_wires.push_back(w);
  if (!g_threadStarted) {
    if (::pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0) return;
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);  // the board's wire never runs the controller's handlers
    pthread_t th;
    if (pthread_create(&th, nullptr, Relay, nullptr) == 0) {
      pthread_detach(th);
      g_threadStarted = true;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  } else {
    const char c = 1;
    if (::write(g_wake[1], &c, 1) < 0) {
    }
  }
}

u32 Sim_SerialArrivals(const char* targetDevice, u32 n, u32* ticks) {
  Wire* w = Find(targetDevice);
  if (!w) return 0;
  std::lock_guard<std::mutex> lock(w->rxMu);
  u32 got = 0;
  while (got < n && !w->arrived.empty()) {
    Wire::Run& r = w->arrived.front();
    ticks[got++] = r.tick;
    --w->arrivedBytes;
    if (--r.count == 0) w->arrived.pop_front();
  }
  return got;
}

void Sim_SerialFrame(const char* targetDevice, const termios& asked) {
  if (Wire* w = Find(targetDevice)) w->frameBits.store(FrameBits(asked), std::memory_order_relaxed);
}

void Sim_SerialFlushRx(const char* targetDevice, int fd) {
  Wire* w = Find(targetDevice);
  if (!w) {
    ::tcflush(fd, TCIFLUSH);
    return;
  }
  std::lock_guard<std::mutex> lock(w->rxMu);
  ::tcflush(fd, TCIFLUSH);
  w->arrived.clear();
  w->arrivedBytes = 0;
}

void Sim_SerialRemoveLinks() {
  std::lock_guard<std::mutex> lock(g_mu);
  for (Wire* w : g_wires) {
    const std::string links[2] = {w->key, w->hostPath};
    for (int side = 0; side < 2; ++side) {
      char to[256];
      const ssize_t n = ::readlink(links[side].c_str(), to, sizeof to - 1);
      if (n > 0 && std::string(to, static_cast<size_t>(n)) == w->names[side]) ::unlink(links[side].c_str());
    }
    struct stat st {};
    if (w->lineListen >= 0 && ::lstat(w->linePath.c_str(), &st) == 0 && st.st_ino == w->lineInode)
      ::unlink(w->linePath.c_str());
  }
}
