// The real controller process on the simulated board, end to end: the example
// program in run mode (it counts its scans in %R1) and Modbus TCP on a private
// loopback (a network namespace of the benchmark's own).
//
// Fairness: the controller and the reference server run on one set of
// processors (--server-cpus), every client on another (--client-cpus), so a
// spinning controller never takes a client's processor and both servers meet
// the same conditions. With --before, the older build and the current one are
// started in turns, round after round (--rounds); every figure is printed as
// the median over the rounds with the smallest and largest beside it.
//
// Per controller binary and round:
//   - scans per second with no client (%R1 over a while);
//   - scan time: the period from one scan to the next, which is what the PLC
//     keeps in %SR6..8 in 100-us ticks, taken at 0.1 us by the scan probe
//     (platform/scanprobe.h) over every scan: its 99th percentile with no client,
//     with one client and with 16 hammering clients;
//   - for comparison with earlier reports, the "mean scan period per reading":
//     %R1 read every millisecond, the interval divided by the scans it counted,
//     in wall time and in the main thread's time on a processor (task clock),
//     idle and with 15 hammering clients beside the reader. Under load this is a
//     share of the loop's time, not the length of one scan: it grows with the
//     requests served however they are spread over the scans;
//   - requests per second of libmodbus clients (function 3, 1 and 125 registers,
//     1 and 16 clients) against the controller and against a minimal libmodbus
//     server (one thread, select() over its clients) in turns;
//   - in the first round, system calls per idle pass and per served request
//     (strace -c -f; passes counted by %R1).
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/perf_event.h>
#include <modbus.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "comm/cfg_builder.h"
#include "platform/scanprobe.h"
#include "tools/proglink/link.h"
#include "support/own_netns.h"

namespace {

using Clock = std::chrono::steady_clock;
using proglink::Bytes;
using proglink::Link;
using proglink::Status;

double g_seconds = 1.5;
int g_rounds = 3;
int g_passWaitUs = 0;  // the board's wait between passes; < 0: the board's default
bool g_requestsOnly = false;  // only the request rates (no scan times, no bare loop)
constexpr double kSettleSeconds = 4;  // from the start to the first request phase (--requests-only, --hold)
constexpr int kRefPort = 1502;
std::atomic<bool> g_refStop{false};

double Since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }
void Pause(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// ---------------------------------------------------------------- processors

struct CpuSet {
  cpu_set_t set{};
  std::string text;
  // "2,3" or "4-7": false when a processor is not one this process may use.
  bool Parse(const std::string& list) {
    text = list;
    CPU_ZERO(&set);
    cpu_set_t allowed;
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return false;
    size_t pos = 0;
    while (pos < list.size()) {
      const size_t comma = list.find(',', pos);
      const std::string part = list.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
      int a = -1, b = -1;
      if (std::sscanf(part.c_str(), "%d-%d", &a, &b) == 1) b = a;
      if (a < 0 || b < a || b >= CPU_SETSIZE) return false;
      for (int c = a; c <= b; ++c) {
        if (!CPU_ISSET(c, &allowed)) return false;
        CPU_SET(c, &set);
      }
      if (comma == std::string::npos) break;
      pos = comma + 1;
    }
    return CPU_COUNT(&set) > 0;
  }
  // The calling thread (or a forked child before its exec).
  void Apply() const { ::sched_setaffinity(0, sizeof set, &set); }
};
CpuSet g_serverCpus, g_clientCpus, g_peerCpus;

// ---------------------------------------------------------------- the reference server

// A minimal libmodbus server: one thread, select() over the listener and clients.
void ReferenceServer() {
  g_peerCpus.Apply();
  modbus_t* ctx = modbus_new_tcp("127.0.0.1", kRefPort);
  modbus_mapping_t* map = modbus_mapping_new(0, 0, 20240, 0);
  const int listener = modbus_tcp_listen(ctx, 32);
  std::vector<int> clients;
  u8 q[MODBUS_TCP_MAX_ADU_LENGTH];
  while (!g_refStop && listener >= 0) {
    fd_set rd;
    FD_ZERO(&rd);
    FD_SET(listener, &rd);
    int top = listener;
    for (int c : clients) {
      FD_SET(c, &rd);
      top = std::max(top, c);
    }
    timeval tv{0, 100000};
    if (::select(top + 1, &rd, nullptr, nullptr, &tv) <= 0) continue;
    if (FD_ISSET(listener, &rd)) {
      const int c = ::accept(listener, nullptr, nullptr);
      if (c >= 0) clients.push_back(c);
    }
    for (size_t i = 0; i < clients.size();) {
      if (!FD_ISSET(clients[i], &rd)) {
        ++i;
        continue;
      }
      modbus_set_socket(ctx, clients[i]);
      const int rc = modbus_receive(ctx, q);
      if (rc > 0) modbus_reply(ctx, q, rc, map);
      if (rc < 0) {
        ::close(clients[i]);
        clients.erase(clients.begin() + static_cast<long>(i));
      } else {
        ++i;
      }
    }
  }
  for (int c : clients) ::close(c);
  if (listener >= 0) ::close(listener);
  modbus_mapping_free(map);
  modbus_free(ctx);
}

// ---------------------------------------------------------------- clients

modbus_t* ConnectClient(int port) {
  modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
  modbus_set_response_timeout(ctx, 2, 0);
  for (int i = 0; i < 200; ++i) {
    if (modbus_connect(ctx) == 0) return ctx;
    ::usleep(20000);
  }
  modbus_free(ctx);
  return nullptr;
}

// Aggregate requests per second of `clients` clients reading `count` registers,
// each on its own thread on the client processors. `running` is true while they
// hammer.
double Hammer(int port, int clients, int count, double seconds, std::atomic<bool>* running = nullptr) {
  std::vector<modbus_t*> ctx;
  for (int i = 0; i < clients; ++i) {
    modbus_t* c = ConnectClient(port);
    if (!c) break;
    ctx.push_back(c);
  }
  if (static_cast<int>(ctx.size()) != clients) {
    for (modbus_t* c : ctx) modbus_free(c);
    return 0;
  }
  // Warm up: the first answers prove the path.
  u16 regs[125];
  for (modbus_t* c : ctx) modbus_read_registers(c, 3000, count, regs);
  std::atomic<bool> stop{false};
  std::atomic<int> started{0};
  std::atomic<u64> done{0}, failed{0};
  std::vector<std::thread> th;
  for (modbus_t* c : ctx) {
    th.emplace_back([&, c] {
      g_clientCpus.Apply();
      ++started;
      while (started < clients) std::this_thread::yield();
      u16 r[125];
      u64 n = 0;
      while (!stop) {
        if (modbus_read_registers(c, 3000, count, r) == count) {
          ++n;
        } else {
          if (!failed) std::fprintf(stderr, "  port %d: %s\n", port, modbus_strerror(errno));
          ++failed;
        }
      }
      done += n;
    });
  }
  while (started < clients) std::this_thread::yield();
  const auto t0 = Clock::now();
  if (running) *running = true;
  Pause(seconds);
  stop = true;
  for (auto& t : th) t.join();
  const double secs = Since(t0);
  if (running) *running = false;
  for (modbus_t* c : ctx) {
    modbus_close(c);
    modbus_free(c);
  }
  if (failed) std::fprintf(stderr, "  (%llu failed requests)\n", static_cast<unsigned long long>(failed.load()));
  return static_cast<double>(done) / secs;
}

// ---------------------------------------------------------------- scan probe

// Scan periods taken from the probe, summed over one or more stretches of time.
struct Dist {
  u64 scans = 0;
  double p50 = 0, p90 = 0, p99 = 0, p999 = 0, max = 0, mean = 0;  // us
};

using ProbeSnap = std::unique_ptr<ScanProbeFile>;
ProbeSnap Zeroed() {
  auto s = std::make_unique<ScanProbeFile>();
  std::memset(s.get(), 0, sizeof *s);
  return s;
}

// Adds what the probe counted from `a` to `b`.
void Accumulate(ScanProbeFile& acc, const ScanProbeFile& a, const ScanProbeFile& b) {
  acc.scans += b.scans - a.scans;
  acc.sumNs += b.sumNs - a.sumNs;
  for (u32 i = 0; i < kScanProbeBuckets; ++i) acc.bucket[i] += b.bucket[i] - a.bucket[i];
}

Dist Of(const ScanProbeFile& h) {
  Dist d;
  d.scans = h.scans;
  if (d.scans == 0) return d;
  d.mean = static_cast<double>(h.sumNs) / 1e3 / static_cast<double>(d.scans);
  const double us = kScanProbeBucketNs / 1e3;
  const double quantiles[] = {0.5, 0.9, 0.99, 0.999};
  double* out[] = {&d.p50, &d.p90, &d.p99, &d.p999};
  u64 sum = 0;
  for (u32 i = 0; i < kScanProbeBuckets; ++i) {
    const u64 n = h.bucket[i];
    if (!n) continue;
    const double top = (i + 1) * us;  // the bucket's upper edge
    for (int q = 0; q < 4; ++q) {
      const double want = quantiles[q] * static_cast<double>(d.scans);
      if (static_cast<double>(sum) < want && static_cast<double>(sum + n) >= want) *out[q] = top;
    }
    sum += n;
    d.max = top;
  }
  return d;
}

Dist Between(const ScanProbeFile& a, const ScanProbeFile& b) {
  ProbeSnap acc = Zeroed();
  Accumulate(*acc, a, b);
  return Of(*acc);
}

// ---------------------------------------------------------------- the bare loop

// A yardstick for what the socket calls themselves cost on this host: one thread
// spinning like the controller's main loop, a zero-wait poll() per pass and
// nothing else, taking at most one request per pass and answering a read on the
// pass after, as the controller's server does. Its pass times under the same
// clients are what any loop that makes its own socket calls pays here, before
// it does any work of its own.
constexpr int kBarePort = 1503;
std::atomic<bool> g_bareStop{false};
ScanProbeFile* g_bareHist = nullptr;  // its pass times, in the probe's layout

void BareLoop() {
  g_serverCpus.Apply();
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  const int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kBarePort);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 32) != 0) {
    ::close(listener);
    return;
  }
  struct Conn {
    int fd;
    u8 in[512];
    u32 len;
    u8 out[300];
    u32 outLen;  // a read's answer, sent by the next pass; 0 none
  };
  std::vector<Conn> conns;
  conns.reserve(32);
  std::vector<pollfd> fds;
  size_t next = 0;
  auto nowNs = [] {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<i64>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
  };
  i64 last = nowNs();
  while (!g_bareStop) {
    const i64 t = nowNs();
    ScanProbe_Add(*g_bareHist, static_cast<u64>(t - last));
    last = t;
    for (Conn& c : conns) {
      if (!c.outLen) continue;
      ::send(c.fd, c.out, c.outLen, MSG_DONTWAIT | MSG_NOSIGNAL);
      c.outLen = 0;
    }
    fds.assign(1, pollfd{listener, POLLIN, 0});
    for (const Conn& c : conns) fds.push_back(pollfd{c.fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), 0) <= 0) continue;
    for (size_t k = 0; k < conns.size(); ++k) {
      const size_t i = (next + k) % conns.size();
      if (!(fds[1 + i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      Conn& c = conns[i];
      const ssize_t n = ::recv(c.fd, c.in + c.len, sizeof c.in - c.len, MSG_DONTWAIT);
      next = i + 1;
      if (n <= 0) {
        ::close(c.fd);
        conns.erase(conns.begin() + static_cast<long>(i));
        break;
      }
      c.len += static_cast<u32>(n);
      const u32 size = c.len >= 6 ? 6u + (c.in[4] << 8 | c.in[5]) : 0;
      if (size >= 12 && c.len >= size) {
        // Function 3: the quantity's registers, all zero.
        const u32 q = std::min<u32>(125, c.in[10] << 8 | c.in[11]);
        std::memset(c.out, 0, sizeof c.out);
        std::memcpy(c.out, c.in, 2);
        c.out[5] = static_cast<u8>(3 + 2 * q);
        c.out[4] = static_cast<u8>((3 + 2 * q) >> 8);
        c.out[6] = c.in[6];
        c.out[7] = 3;
        c.out[8] = static_cast<u8>(2 * q);
        c.outLen = 9 + 2 * q;
        std::memmove(c.in, c.in + size, c.len - size);
        c.len -= size;
      }
      break;
    }
    if (fds[0].revents & POLLIN) {
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK);
      if (fd >= 0) {
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        conns.push_back(Conn{fd, {}, 0, {}, 0});
      }
    }
  }
  for (const Conn& c : conns) ::close(c.fd);
  ::close(listener);
}

struct Bare {
  Dist idle, one, load;
  double rate1 = 0, rate16 = 0;
};

// The bare loop alone on the server processors: no client, one, sixteen.
Bare MeasureBare() {
  Bare out;
  ProbeSnap hist = Zeroed();
  g_bareHist = hist.get();
  g_bareStop = false;
  std::thread loop(BareLoop);
  Pause(0.3);
  auto phase = [&](auto during) {
    const ProbeSnap a = Zeroed();
    std::memcpy(a.get(), hist.get(), sizeof *a);
    during();
    const ProbeSnap b = Zeroed();
    std::memcpy(b.get(), hist.get(), sizeof *b);
    return Between(*a, *b);
  };
  out.idle = phase([] { Pause(g_seconds); });
  out.one = phase([&] { out.rate1 = Hammer(kBarePort, 1, 1, g_seconds); });
  out.load = phase([&] { out.rate16 = Hammer(kBarePort, 16, 1, g_seconds); });
  g_bareStop = true;
  loop.join();
  g_bareHist = nullptr;
  return out;
}

// ---------------------------------------------------------------- the controller

struct Controller {
  std::string binary, root, log;
  int portOffset = 0;
  pid_t pid = -1;
  modbus_t* sampler = nullptr;  // reads %R1 (holding register 3000)
  const ScanProbeFile* probe = nullptr;

  int Port() const { return 502 + portOffset; }

  bool Start() {
    char tmpl[] = "/tmp/scanbench.XXXXXX";
    root = ::mkdtemp(tmpl);
    log = root + ".log";
    // The probe's file, there before the first scan.
    std::filesystem::create_directories(root + "/sim");
    // Passes back to back, as on the target: the board's wait between passes is
    // off unless --pass-wait-us says otherwise.
    {
      std::ofstream conf(root + "/sim/board.conf");
      if (g_passWaitUs >= 0) conf << "pass_wait_us=" << g_passWaitUs << "\n";
    }
    const std::string probePath = root + "/sim/scanprobe";
    const int pf = ::open(probePath.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (pf < 0 || ::ftruncate(pf, sizeof(ScanProbeFile)) != 0) return false;
    void* m = ::mmap(nullptr, sizeof(ScanProbeFile), PROT_READ, MAP_SHARED, pf, 0);
    ::close(pf);
    if (m != MAP_FAILED) probe = static_cast<const ScanProbeFile*>(m);
    pid = ::fork();
    if (pid == 0) {
      g_serverCpus.Apply();
      ::setenv("CONTROLLER_ROOT", root.c_str(), 1);
      ::setenv("CONTROLLER_PORT_OFFSET", std::to_string(portOffset).c_str(), 1);
      const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    const std::string port = root + "/sim/serial/ttyGS0";
    for (int i = 0; i < 300 && ::access(port.c_str(), F_OK) != 0; ++i) ::usleep(20000);
    Link link;
    link.SetTimeoutMs(5000);
    Bytes id;
    bool up = false;
    for (int i = 0; i < 10 && !up; ++i) {
      if (i) ::usleep(200000);
      up = link.Open(port) && link.Query(9, {}, &id) == Status::Ok && id.size() == 1;
    }
    if (!up) return false;
    link.SetNode(id[0]);
    // The example program, and a network configuration that serves Modbus TCP on 502.
    const Bytes ladder = ReadFile(std::string(EXAMPLE_DIR) + "/item-0.bin");
    CfgBlock eth0(0xC0A80105, 0xFFFFFF00);
    eth0.General(0, 0, 0, {});
    Bytes io = eth0.Bytes();
    for (u8 b : {0, 0, 0xFF, 0xFF}) io.push_back(b);
    if (ladder.empty() || link.SetMode(0) != Status::Ok || link.CommLock(true) != Status::Ok ||
        link.Download(0, ladder, {}, nullptr) != Status::Ok || link.Download(5, io, {}, nullptr) != Status::Ok ||
        link.CommLock(false) != Status::Ok || link.SetMode(2) != Status::Ok) {
      return false;
    }
    return OpenSampler();
  }

  // Whether this build has the scan probe (it marks the file at its first scan).
  bool HasProbe() const { return probe && probe->magic == kScanProbeMagic; }
  ProbeSnap Snap() const {
    auto s = std::make_unique<ScanProbeFile>();
    if (HasProbe()) std::memcpy(s.get(), probe, sizeof *s);
    else std::memset(s.get(), 0, sizeof *s);
    return s;
  }

  // %R1, widened past its 16-bit wrap by the caller.
  bool ReadR1(u16* v) { return sampler && modbus_read_registers(sampler, 3000, 1, v) == 1; }
  // The server has 16 connections: the sampler leaves while 16 clients hammer.
  void CloseSampler() {
    if (!sampler) return;
    modbus_close(sampler);
    modbus_free(sampler);
    sampler = nullptr;
  }
  bool OpenSampler() {
    sampler = ConnectClient(Port());
    return sampler != nullptr;
  }

  void Stop() {
    CloseSampler();
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
      pid = -1;
    }
    if (probe) ::munmap(const_cast<ScanProbeFile*>(probe), sizeof(ScanProbeFile));
    probe = nullptr;
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    std::filesystem::remove(log, ec);
  }
};

// Scans counted by %R1 over a while, read every `everyUs`: the total, the time,
// and the mean scan period of each reading interval.
struct ScanCount {
  double scans = 0, seconds = 0;
  std::vector<double> periodsUs;     // wall time per pass
  std::vector<double> cpuPeriodsUs;  // the main thread's time on a processor per pass
};

// The main thread's time on a processor, from a task-clock counter (reading it
// brings a running task's time up to date, unlike schedstat's tick-stale sum).
struct OnCpu {
  int fd = -1;
  explicit OnCpu(pid_t tid) {
    perf_event_attr a{};
    a.size = sizeof a;
    a.type = PERF_TYPE_SOFTWARE;
    a.config = PERF_COUNT_SW_TASK_CLOCK;
    fd = static_cast<int>(::syscall(SYS_perf_event_open, &a, tid, -1, -1, 0));
  }
  ~OnCpu() {
    if (fd >= 0) ::close(fd);
  }
  double Ns() const {
    u64 v = 0;
    return fd >= 0 && ::read(fd, &v, sizeof v) == sizeof v ? static_cast<double>(v) : -1;
  }
};

ScanCount CountScans(Controller& c, double seconds, int everyUs, const std::atomic<bool>* until = nullptr) {
  ScanCount out;
  u16 last = 0;
  if (!c.ReadR1(&last)) return out;
  const OnCpu onCpu(c.pid);
  double cpuLast = onCpu.Ns();
  auto t0 = Clock::now(), tl = t0;
  for (;;) {
    if (until ? !until->load() : Since(t0) >= seconds) break;
    ::usleep(static_cast<useconds_t>(everyUs));
    u16 v = 0;
    if (!c.ReadR1(&v)) continue;
    const auto now = Clock::now();
    const double cpu = onCpu.Ns();
    const u16 d = static_cast<u16>(v - last);
    const double dt = std::chrono::duration<double>(now - tl).count();
    if (d > 0) {
      out.periodsUs.push_back(dt * 1e6 / d);
      if (cpu >= 0 && cpuLast >= 0) out.cpuPeriodsUs.push_back((cpu - cpuLast) / 1e3 / d);
    }
    out.scans += d;
    last = v;
    tl = now;
    cpuLast = cpu;
  }
  out.seconds = std::chrono::duration<double>(tl - t0).count();
  return out;
}

double P99(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(v.size() * 0.99))];
}

// strace -c -f on the process while `during` runs; the total of calls counted,
// and those of the pass's readiness look (poll, or epoll_wait).
struct Calls {
  double total = 0, looks = 0;
};
template <typename F>
Calls Traced(Controller& c, F during) {
  const std::string out = c.root + ".strace";
  const pid_t tracer = ::fork();
  if (tracer == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    const std::string p = std::to_string(c.pid);
    ::execlp("strace", "strace", "-c", "-f", "-p", p.c_str(), "-o", out.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::usleep(300000);  // attached
  during();
  ::kill(tracer, SIGINT);
  int status = 0;
  ::waitpid(tracer, &status, 0);
  std::ifstream in(out);
  std::string line;
  Calls calls;
  while (std::getline(in, line)) {
    double pct, secs, usecs, count;
    if (std::sscanf(line.c_str(), "%lf %lf %lf %lf", &pct, &secs, &usecs, &count) != 4) continue;
    const std::string last = line.substr(line.find_last_of(' ') + 1);
    if (last == "total") calls.total = count;
    if (last == "poll" || last == "epoll_wait") calls.looks += count;
  }
  std::filesystem::remove(out);
  if (calls.total == 0) std::fprintf(stderr, "no system call count: is strace installed?\n");
  return calls;
}

// ---------------------------------------------------------------- one round

enum Pairs { k1x1, k1x125, k16x1, k16x125, kPairs };
constexpr struct {
  const char* name;
  int clients, count;
} kPairRows[kPairs] = {{"1 client, 1 register", 1, 1},
                       {"1 client, 125 registers", 1, 125},
                       {"16 clients, 1 register", 16, 1},
                       {"16 clients, 125 registers", 16, 125}};

// One pair of rows: requests per second of each server, and how busy the clients'
// processors were under each.
struct PairOut {
  double ref = 0, ctl = 0, refClientsBusy = 0, ctlClientsBusy = 0;
};

struct Round {
  double scansPerSec = 0;
  Dist idle, idleConns, one, load;  // scan times: no client, 16 idle connections, one client, 16 clients
  double meanP99Idle = 0, meanP99Load = 0, meanCpuP99Idle = 0, meanCpuP99Load = 0;
  PairOut pair[kPairs];
  Bare bare;
  // First round only.
  double callsPerPass = -1, callsPerRequest = -1, pollsPerRequest = -1;
};

// Busy and total time of a set's processors (/proc/stat, in ticks).
struct CpuTicks {
  unsigned long long busy = 0, total = 0;
};
CpuTicks ReadTicks(const CpuSet& set) {
  CpuTicks t;
  std::ifstream in("/proc/stat");
  std::string line;
  while (std::getline(in, line)) {
    int cpu = -1;
    unsigned long long v[8] = {};
    if (std::sscanf(line.c_str(), "cpu%d %llu %llu %llu %llu %llu %llu %llu %llu", &cpu, &v[0], &v[1], &v[2], &v[3],
                    &v[4], &v[5], &v[6], &v[7]) != 9 ||
        cpu < 0 || cpu >= CPU_SETSIZE || !CPU_ISSET(cpu, &set.set))
      continue;
    for (unsigned long long x : v) t.total += x;
    t.busy += v[0] + v[1] + v[2] + v[5] + v[6] + v[7];  // all but idle and iowait
  }
  return t;
}
// The share of the clients' processors the clients and the kernel's work for them
// took: near 100 % the row measures the clients, not the server.
double BusyShare(const CpuTicks& a, const CpuTicks& b) {
  return b.total > a.total ? 100.0 * static_cast<double>(b.busy - a.busy) / static_cast<double>(b.total - a.total) : 0;
}

// The reference server and the controller in turns, in short stretches, so a
// change in the host's load meets both alike; requests per second of each, and how
// busy the clients' processors were under each.
constexpr int kTurns = 3;
void Pair(const Controller& c, int clients, int count, PairOut* out, ScanProbeFile* scans) {
  PairOut sum;
  for (int t = 0; t < kTurns; ++t) {
    CpuTicks a = ReadTicks(g_clientCpus);
    sum.ref += Hammer(kRefPort, clients, count, g_seconds / kTurns);
    CpuTicks b = ReadTicks(g_clientCpus);
    sum.refClientsBusy += BusyShare(a, b);
    const ProbeSnap snap = c.Snap();
    a = ReadTicks(g_clientCpus);
    sum.ctl += Hammer(c.Port(), clients, count, g_seconds / kTurns);
    b = ReadTicks(g_clientCpus);
    sum.ctlClientsBusy += BusyShare(a, b);
    Accumulate(*scans, *snap, *c.Snap());
  }
  *out = PairOut{sum.ref / kTurns, sum.ctl / kTurns, sum.refClientsBusy / kTurns, sum.ctlClientsBusy / kTurns};
}

bool MeasureRound(const std::string& binary, int portOffset, bool traced, Round* r) {
  Controller c;
  c.binary = binary;
  c.portOffset = portOffset;
  if (!c.Start()) {
    std::fprintf(stderr, "%s: the controller did not come up (log: %s)\n", binary.c_str(), c.log.c_str());
    c.Stop();
    return false;
  }
  Pause(0.5);
  g_clientCpus.Apply();  // the sampler reads from the client side
  if (g_requestsOnly) {
    // The example's CAN network tests itself once its port is up, a second or so
    // after the start, holding the scan for about a second: no request phase meets it.
    Pause(kSettleSeconds);
    c.CloseSampler();
    for (int p = 0; p < kPairs; ++p) {
      ProbeSnap scans = Zeroed();
      Pair(c, kPairRows[p].clients, kPairRows[p].count, &r->pair[p], scans.get());
    }
    c.Stop();
    return true;
  }
  // No request at all: scan times.
  {
    const ProbeSnap s0 = c.Snap();
    Pause(g_seconds);
    r->idle = Between(*s0, *c.Snap());
  }
  // Scans per second, and the mean period per reading as earlier reports gave it.
  {
    const ScanCount idle = CountScans(c, g_seconds, 1000);
    r->scansPerSec = idle.seconds > 0 ? idle.scans / idle.seconds : 0;
    r->meanP99Idle = P99(idle.periodsUs);
    r->meanCpuP99Idle = P99(idle.cpuPeriodsUs);
  }
  if (traced) {
    double scans = 0;
    const Calls idle = Traced(c, [&] { scans = CountScans(c, g_seconds, 20000).scans; });
    r->callsPerPass = scans > 0 && idle.total > 0 ? idle.total / scans : -1;
  }
  c.CloseSampler();
  // 16 masters connected and silent.
  {
    std::vector<modbus_t*> idle;
    for (int i = 0; i < 16; ++i) {
      if (modbus_t* m = ConnectClient(c.Port())) idle.push_back(m);
    }
    Pause(0.2);
    const ProbeSnap s0 = c.Snap();
    Pause(g_seconds);
    if (idle.size() == 16) r->idleConns = Between(*s0, *c.Snap());
    for (modbus_t* m : idle) {
      modbus_close(m);
      modbus_free(m);
    }
  }
  if (traced) {
    double rate = 0;
    const Calls busy = Traced(c, [&] { rate = Hammer(c.Port(), 1, 1, g_seconds); });
    const double requests = rate * g_seconds;
    if (requests > 0 && busy.total > 0) {
      r->callsPerRequest = busy.total / requests;
      r->pollsPerRequest = busy.looks / requests;
    }
  }
  for (int p = 0; p < kPairs; ++p) {
    ProbeSnap scans = Zeroed();
    Pair(c, kPairRows[p].clients, kPairRows[p].count, &r->pair[p], scans.get());
    if (p == k1x1) r->one = Of(*scans);
  }
  // 16 clients: scan times from the probe.
  {
    const ProbeSnap s0 = c.Snap();
    Hammer(c.Port(), 16, 1, g_seconds);
    r->load = Between(*s0, *c.Snap());
  }
  // The mean period per reading: the sampler and 15 hammering clients.
  if (!c.OpenSampler()) {
    c.Stop();
    return false;
  }
  std::atomic<bool> running{false};
  std::thread load([&] { Hammer(c.Port(), 15, 1, g_seconds, &running); });
  while (!running) ::usleep(1000);
  const ScanCount busy = CountScans(c, 0, 1000, &running);
  load.join();
  r->meanP99Load = P99(busy.periodsUs);
  r->meanCpuP99Load = P99(busy.cpuPeriodsUs);
  c.Stop();
  return true;
}

// One controller under CLIENTS clients reading COUNT registers for the phase's
// seconds, its process id on stderr first: for a profiler attached from outside.
bool Hold(const std::string& binary, int clients, int count) {
  Controller c;
  c.binary = binary;
  c.portOffset = 30000;
  if (!c.Start()) {
    std::fprintf(stderr, "%s: the controller did not come up (log: %s)\n", binary.c_str(), c.log.c_str());
    c.Stop();
    return false;
  }
  Pause(kSettleSeconds);
  g_clientCpus.Apply();
  c.CloseSampler();
  std::fprintf(stderr, "controller pid %d\n", static_cast<int>(c.pid));
  const double rate = Hammer(c.Port(), clients, count, g_seconds);
  std::printf("%d clients, %d registers: %.0f requests/s\n", clients, count, rate);
  c.Stop();
  return true;
}

// ---------------------------------------------------------------- report

// Median [min .. max] of one figure over the rounds.
struct Spread {
  double med = 0, min = 0, max = 0;
  bool any = false;
};
template <typename F>
Spread Over(const std::vector<Round>& rounds, F figure) {
  std::vector<double> v;
  for (const Round& r : rounds) {
    const double x = figure(r);
    if (x > 0) v.push_back(x);
  }
  Spread s;
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  s.any = true;
  s.min = v.front();
  s.max = v.back();
  s.med = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  return s;
}

std::string Text(const Spread& s, const char* fmt) {
  if (!s.any) return "-";
  char a[32], b[32], c[32], out[120];
  std::snprintf(a, sizeof a, fmt, s.med);
  std::snprintf(b, sizeof b, fmt, s.min);
  std::snprintf(c, sizeof c, fmt, s.max);
  std::snprintf(out, sizeof out, "%s [%s..%s]", a, b, c);
  return out;
}

template <typename F>
void Row(const char* what, const std::vector<Round>& before, const std::vector<Round>& after, F figure,
         const char* fmt = "%.0f") {
  std::printf("%-44s %26s %26s\n", what, Text(Over(before, figure), fmt).c_str(), Text(Over(after, figure), fmt).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  std::string before, binary = CONTROLLER_BINARY;
  std::string serverCpus = "2,3", clientCpus = "4-7", peerCpus;
  int holdClients = 0, holdCount = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--before" && i + 1 < argc) before = argv[++i];
    else if (a == "--seconds" && i + 1 < argc) g_seconds = std::atof(argv[++i]);
    else if (a == "--rounds" && i + 1 < argc) g_rounds = std::atoi(argv[++i]);
    else if (a == "--controller" && i + 1 < argc) binary = argv[++i];
    else if (a == "--pass-wait-us" && i + 1 < argc) g_passWaitUs = std::atoi(argv[++i]);
    else if (a == "--server-cpus" && i + 1 < argc) serverCpus = argv[++i];
    else if (a == "--client-cpus" && i + 1 < argc) clientCpus = argv[++i];
    else if (a == "--peer-cpus" && i + 1 < argc) peerCpus = argv[++i];
    else if (a == "--requests-only") g_requestsOnly = true;
    else if (a == "--hold" && i + 2 < argc) {
      holdClients = std::atoi(argv[++i]);
      holdCount = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr,
                   "usage: %s [--controller PATH] [--before OLD_CONTROLLER] [--seconds S] [--rounds N]\n"
                   "       [--server-cpus LIST] [--client-cpus LIST]   (default 2,3 and 4-7)\n"
                   "       [--peer-cpus LIST]    (the libmodbus server's; default the server processors)\n"
                   "       [--pass-wait-us US]   (board.conf's pass_wait_us; default 0, -1 the board's own)\n"
                   "       [--requests-only]     (only the Modbus request rates)\n"
                   "       [--hold CLIENTS COUNT]  (one controller under these clients for S seconds, its pid on\n"
                   "                               stderr: for a profiler)\n",
                   argv[0]);
      return 2;
    }
  }
  if (g_seconds <= 0 || g_rounds < 1) {
    std::fprintf(stderr, "--seconds and --rounds must be positive\n");
    return 2;
  }
  if (peerCpus.empty()) peerCpus = serverCpus;
  if (!g_serverCpus.Parse(serverCpus) || !g_clientCpus.Parse(clientCpus) || !g_peerCpus.Parse(peerCpus)) {
    std::fprintf(stderr, "processor lists %s / %s / %s: not processors this process may use\n", serverCpus.c_str(),
                 clientCpus.c_str(), peerCpus.c_str());
    return 2;
  }
  if (!OwnNetworkNamespace()) {
    std::fprintf(stderr, "bench_scan needs a network namespace of its own: run it as root\n");
    return 1;
  }
  ::signal(SIGPIPE, SIG_IGN);
  if (holdClients > 0) return Hold(binary, holdClients, holdCount > 0 ? holdCount : 1) ? 0 : 1;
  std::thread ref(ReferenceServer);
  std::vector<Round> old, now;
  // Older build and current build in turns, each round on a fresh controller.
  for (int k = 0; k < g_rounds; ++k) {
    std::fprintf(stderr, "round %d of %d\n", k + 1, g_rounds);
    if (!before.empty()) {
      Round r;
      if (MeasureRound(before, 10000, k == 0 && !g_requestsOnly, &r)) old.push_back(r);
    }
    Round r;
    if (!MeasureRound(binary, 20000, k == 0 && !g_requestsOnly, &r)) break;
    if (!g_requestsOnly) r.bare = MeasureBare();
    now.push_back(r);
  }
  g_refStop = true;
  ref.join();
  if (now.empty()) return 1;

  std::printf("\nmedian [min..max] over %zu rounds of %.1f s phases; controller on processors %s, libmodbus server on %s, "
              "clients on %s; pass wait %d us\n",
              now.size(), g_seconds, serverCpus.c_str(), peerCpus.c_str(), clientCpus.c_str(), g_passWaitUs);
  std::printf("%-44s %26s %26s\n", "", "before", "after");
  Row("scans per second (idle, run mode)", old, now, [](const Round& r) { return r.scansPerSec; });
  Row("system calls per idle pass", old, now, [](const Round& r) { return r.callsPerPass; }, "%.2f");
  Row("system calls per request, 1 client", old, now, [](const Round& r) { return r.callsPerRequest; }, "%.2f");
  Row("  of which poll() or epoll_wait()", old, now, [](const Round& r) { return r.pollsPerRequest; }, "%.2f");
  std::printf("scan time, scan to scan (us):\n");
  Row("  p50, no client", old, now, [](const Round& r) { return r.idle.p50; }, "%.1f");
  Row("  p99, no client", old, now, [](const Round& r) { return r.idle.p99; }, "%.1f");
  Row("  p50, 16 silent connections", old, now, [](const Round& r) { return r.idleConns.p50; }, "%.1f");
  Row("  p99, 16 silent connections", old, now, [](const Round& r) { return r.idleConns.p99; }, "%.1f");
  Row("  p99, 1 client (1 register)", old, now, [](const Round& r) { return r.one.p99; }, "%.1f");
  Row("  p50, 16 clients", old, now, [](const Round& r) { return r.load.p50; }, "%.1f");
  Row("  p90, 16 clients", old, now, [](const Round& r) { return r.load.p90; }, "%.1f");
  Row("  p99, 16 clients", old, now, [](const Round& r) { return r.load.p99; }, "%.1f");
  Row("  p99.9, 16 clients", old, now, [](const Round& r) { return r.load.p999; }, "%.1f");
  Row("  mean, 16 clients", old, now, [](const Round& r) { return r.load.mean; }, "%.1f");
  Row("  p99 16 clients / p99 no client", old, now,
      [](const Round& r) { return r.idle.p99 > 0 ? r.load.p99 / r.idle.p99 : 0; }, "%.2f");
  std::printf("bare loop (poll, one request per pass, no other work), pass time (us):\n");
  Row("  p50 / p99, no client", {}, now, [](const Round& r) { return r.bare.idle.p50; }, "%.1f");
  Row("", {}, now, [](const Round& r) { return r.bare.idle.p99; }, "%.1f");
  Row("  p50 / p99, 1 client", {}, now, [](const Round& r) { return r.bare.one.p50; }, "%.1f");
  Row("", {}, now, [](const Round& r) { return r.bare.one.p99; }, "%.1f");
  Row("  p50 / p90 / p99, 16 clients", {}, now, [](const Round& r) { return r.bare.load.p50; }, "%.1f");
  Row("", {}, now, [](const Round& r) { return r.bare.load.p90; }, "%.1f");
  Row("", {}, now, [](const Round& r) { return r.bare.load.p99; }, "%.1f");
  Row("  requests/s, 1 client / 16 clients", {}, now, [](const Round& r) { return r.bare.rate1; });
  Row("", {}, now, [](const Round& r) { return r.bare.rate16; });
  std::printf("mean scan period per 1-ms reading of %%R1, p99 (us):\n");
  Row("  idle, wall", old, now, [](const Round& r) { return r.meanP99Idle; }, "%.2f");
  Row("  15 clients + reader, wall", old, now, [](const Round& r) { return r.meanP99Load; }, "%.2f");
  Row("  idle, on CPU", old, now, [](const Round& r) { return r.meanCpuP99Idle; }, "%.2f");
  Row("  15 clients + reader, on CPU", old, now, [](const Round& r) { return r.meanCpuP99Load; }, "%.2f");
  std::printf("Modbus requests/s (libmodbus server and controller in turns, %d stretches each):\n", kTurns);
  for (int p = 0; p < kPairs; ++p) {
    char what[64];
    std::snprintf(what, sizeof what, "  %s, libmodbus", kPairRows[p].name);
    Row(what, old, now, [p](const Round& r) { return r.pair[p].ref; });
    std::snprintf(what, sizeof what, "  %s, controller", kPairRows[p].name);
    Row(what, old, now, [p](const Round& r) { return r.pair[p].ctl; });
    std::snprintf(what, sizeof what, "  %s, ratio", kPairRows[p].name);
    Row(what, old, now, [p](const Round& r) { return r.pair[p].ref > 0 ? r.pair[p].ctl / r.pair[p].ref : 0; },
        "%.2f");
  }
  std::printf("clients' processors busy, %% (libmodbus / controller; near 100 the clients bound the rate):\n");
  for (int p = 0; p < kPairs; ++p) {
    char what[64];
    std::snprintf(what, sizeof what, "  %s", kPairRows[p].name);
    Row(what, old, now, [p](const Round& r) { return r.pair[p].refClientsBusy; }, "%.0f");
    Row("", old, now, [p](const Round& r) { return r.pair[p].ctlClientsBusy; }, "%.0f");
  }
  return 0;
}
