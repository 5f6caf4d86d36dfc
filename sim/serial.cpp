#include "sim/serial.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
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
}

void Flush(Wire& w, int to) {
  auto& q = w.pending[to];
  std::unique_lock<std::mutex> lock(w.rxMu, std::defer_lock);
  if (to == 0) lock.lock();
  while (!q.empty()) {
    // Read before the write: the bytes reach the terminal at this tick or after it,
    // never before a reader can see them.
    const u32 tick = FPGA_ReadTick();
    const ssize_t n = ::write(w.master[to], q.data(), q.size());
    if (n <= 0) return;
    q.erase(q.begin(), q.begin() + n);
    if (to != 0) continue;
    if (!w.arrived.empty() && w.arrived.back().tick == tick)
      w.arrived.back().count += static_cast<size_t>(n);
    else
      w.arrived.push_back({static_cast<size_t>(n), tick});
    w.arrivedBytes += static_cast<size_t>(n);
    while (w.arrivedBytes > kArrivedMax) {
      w.arrivedBytes -= w.arrived.front().count;
      w.arrived.pop_front();
    }
  }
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
        const short re = fds[1 + 2 * i + side].revents;
        if (re & POLLIN) Pump(w, side, 1 - side);
      }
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
  }
}
