// The real controller process on the simulated board, end to end: the example
// program in run mode (it counts its scans in %R1) and Modbus TCP on port 502 of
// a private loopback (a network namespace of the benchmark's own).
//
// Per controller binary (the current one, and with --before an older build for
// the before/after columns) it reports:
//   - scans per second with no client, and system calls per pass (strace -c -f
//     over a few seconds, divided by the scans %R1 counted meanwhile);
//   - requests per second of libmodbus clients (function 3, 1 and 125 registers,
//     1 and 16 clients) against the controller and against a minimal libmodbus
//     server (one thread, select() over its clients) run in the same process;
//   - the scan period's 99th percentile idle and under 16 hammering clients,
//     from %R1 read every millisecond (the mean pass period of each reading
//     interval), twice: in wall time, and in the main thread's time on a
//     processor (a task-clock counter), which leaves out the time a busy host kept the
//     controller off the processor. The controller's own scan-time registers
//     (%SR6..8) count 100-us ticks of wall time: too coarse for passes of a few
//     microseconds.
#include <arpa/inet.h>
#include <fcntl.h>
#include <modbus.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/wait.h>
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
#include <string>
#include <thread>
#include <vector>

#include "comm/cfg_builder.h"
#include "tools/proglink/link.h"

namespace {

using Clock = std::chrono::steady_clock;
using proglink::Bytes;
using proglink::Link;
using proglink::Status;

double g_seconds = 3.0;
constexpr int kRefPort = 1502;
std::atomic<bool> g_refStop{false};

double Since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

bool OwnNamespace() {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ifreq r{};
  std::snprintf(r.ifr_name, IFNAMSIZ, "lo");
  bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &r) == 0;
  r.ifr_flags = static_cast<short>(r.ifr_flags | IFF_UP);
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &r) == 0;
  if (fd >= 0) ::close(fd);
  return up;
}

Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// ---------------------------------------------------------------- the reference server

// A minimal libmodbus server: one thread, select() over the listener and clients.
void ReferenceServer() {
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

// Aggregate requests per second of `clients` clients reading `count` registers.
// With `yield` the clients run at a lower priority than the server under test.
double Hammer(int port, int clients, int count, double seconds, std::atomic<bool>* running = nullptr,
              bool yield = false) {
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
  std::atomic<u64> done{0}, failed{0};
  std::vector<std::thread> th;
  const auto t0 = Clock::now();
  if (running) *running = true;
  for (modbus_t* c : ctx) {
    th.emplace_back([&, c] {
      // For the scan period under load the clients yield to the controller, so
      // the figure shows its own work rather than the scheduler's on a busy host.
      if (yield) ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), 19);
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
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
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

// ---------------------------------------------------------------- the controller

struct Controller {
  std::string binary, root, log;
  pid_t pid = -1;
  modbus_t* sampler = nullptr;  // reads %R1 (holding register 3000)

  bool Start() {
    char tmpl[] = "/tmp/scanbench.XXXXXX";
    root = ::mkdtemp(tmpl);
    log = root + ".log";
    pid = ::fork();
    if (pid == 0) {
      ::setenv("CONTROLLER_ROOT", root.c_str(), 1);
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
    sampler = ConnectClient(502);
    return sampler != nullptr;
  }

  void Stop() {
    CloseSampler();
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
      pid = -1;
    }
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    std::filesystem::remove(log, ec);
  }
};

// Scans counted by %R1 over a while, read every `everyUs`: the total, the time,
// and the scan period of each reading interval.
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

// System calls per pass: strace -c -f on the process while %R1 counts the passes.
double SyscallsPerPass(Controller& c, double seconds) {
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
  const ScanCount n = CountScans(c, seconds, 20000);
  ::kill(tracer, SIGINT);
  int status = 0;
  ::waitpid(tracer, &status, 0);
  std::ifstream in(out);
  std::string line;
  double calls = 0;
  while (std::getline(in, line)) {
    if (line.find("total") == std::string::npos) continue;
    double pct, secs, usecs, count;
    if (std::sscanf(line.c_str(), "%lf %lf %lf %lf", &pct, &secs, &usecs, &count) == 4) calls = count;
  }
  std::filesystem::remove(out);
  if (calls == 0) std::fprintf(stderr, "no system call count: is strace installed?\n");
  return n.scans > 0 && calls > 0 ? calls / n.scans : -1;
}

struct Figures {
  double scansPerSec = 0, syscallsPerPass = 0, p99IdleUs = 0, p99LoadUs = 0, p99CpuIdleUs = 0, p99CpuLoadUs = 0;
  double ctl1 = 0, ctl125 = 0, ctl16 = 0, ctl16x125 = 0;
  // The reference server measured right before each controller figure.
  double ref1 = 0, ref125 = 0, ref16 = 0, ref16x125 = 0;
};

// The reference server and the controller in turns, three times: the run whose
// ratio is the median gives both figures (a busy host moves the rates a lot).
void Pair(int clients, int count, double* ref, double* ctl) {
  std::vector<std::pair<double, double>> runs;
  for (int i = 0; i < 3; ++i) {
    const double r = Hammer(kRefPort, clients, count, g_seconds / 3);
    runs.emplace_back(r, Hammer(502, clients, count, g_seconds / 3));
  }
  std::sort(runs.begin(), runs.end(), [](const auto& a, const auto& b) {
    return a.second * b.first < b.second * a.first;  // by ratio
  });
  *ref = runs[1].first;
  *ctl = runs[1].second;
}

bool Measure(const std::string& binary, Figures* f) {
  Controller c;
  c.binary = binary;
  if (!c.Start()) {
    std::fprintf(stderr, "%s: the controller did not come up (log: %s)\n", binary.c_str(), c.log.c_str());
    c.Stop();
    return false;
  }
  ::usleep(500000);
  const ScanCount idle = CountScans(c, g_seconds, 1000);
  f->scansPerSec = idle.seconds > 0 ? idle.scans / idle.seconds : 0;
  f->p99IdleUs = P99(idle.periodsUs);
  f->p99CpuIdleUs = P99(idle.cpuPeriodsUs);
  f->syscallsPerPass = SyscallsPerPass(c, g_seconds);
  c.CloseSampler();
  Pair(1, 1, &f->ref1, &f->ctl1);
  Pair(1, 125, &f->ref125, &f->ctl125);
  Pair(16, 1, &f->ref16, &f->ctl16);
  Pair(16, 125, &f->ref16x125, &f->ctl16x125);
  if (!c.OpenSampler()) {
    c.Stop();
    return false;
  }
  // 16 clients: the sampler and 15 hammering ones.
  std::atomic<bool> running{false};
  std::thread load([&] { Hammer(502, 15, 1, g_seconds, &running, true); });
  while (!running) ::usleep(1000);
  const ScanCount busy = CountScans(c, 0, 1000, &running);
  load.join();
  f->p99LoadUs = P99(busy.periodsUs);
  f->p99CpuLoadUs = P99(busy.cpuPeriodsUs);
  c.Stop();
  return true;
}

void Row(const char* what, double before, double after, bool haveBefore, const char* fmt = "%12.0f") {
  std::printf("%-40s", what);
  if (haveBefore) {
    std::printf(fmt, before);
  } else {
    std::printf("%12s", "-");
  }
  std::printf(fmt, after);
  if (haveBefore && before > 0) std::printf("%10.2fx", after / before);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::string before, binary = CONTROLLER_BINARY;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--before" && i + 1 < argc) before = argv[++i];
    else if (a == "--seconds" && i + 1 < argc) g_seconds = std::atof(argv[++i]);
    else if (a == "--controller" && i + 1 < argc) binary = argv[++i];
    else {
      std::fprintf(stderr, "usage: %s [--controller PATH] [--before OLD_CONTROLLER] [--seconds S]\n", argv[0]);
      return 2;
    }
  }
  if (!OwnNamespace()) {
    std::fprintf(stderr, "bench_scan needs a network namespace of its own: run it as root\n");
    return 1;
  }
  ::signal(SIGPIPE, SIG_IGN);
  std::thread ref(ReferenceServer);
  Figures old, now;
  const bool haveBefore = !before.empty() && Measure(before, &old);
  if (!Measure(binary, &now)) return 1;
  g_refStop = true;
  ref.join();

  std::printf("\n%-40s%12s%12s%11s\n", "", "before", "after", "after/bef");
  Row("scans per second (idle, run mode)", old.scansPerSec, now.scansPerSec, haveBefore);
  Row("system calls per idle pass", old.syscallsPerPass, now.syscallsPerPass, haveBefore, "%12.2f");
  Row("scan period p99, idle (us)", old.p99IdleUs, now.p99IdleUs, haveBefore, "%12.2f");
  Row("scan period p99, 16 clients (us)", old.p99LoadUs, now.p99LoadUs, haveBefore, "%12.2f");
  Row("on-CPU scan period p99, idle (us)", old.p99CpuIdleUs, now.p99CpuIdleUs, haveBefore, "%12.2f");
  Row("on-CPU scan period p99, 16 clients (us)", old.p99CpuLoadUs, now.p99CpuLoadUs, haveBefore, "%12.2f");
  std::printf("\nModbus requests/s (libmodbus and controller in turns, the median of three pairs)\n");
  std::printf("%-28s%12s%12s%9s%12s%12s%9s\n", "", "libmodbus", "before", "ratio", "libmodbus", "after", "ratio");
  const struct {
    const char* name;
    double refOld, old, refNow, now;
  } rows[] = {{"1 client, 1 register", old.ref1, old.ctl1, now.ref1, now.ctl1},
              {"1 client, 125 registers", old.ref125, old.ctl125, now.ref125, now.ctl125},
              {"16 clients, 1 register", old.ref16, old.ctl16, now.ref16, now.ctl16},
              {"16 clients, 125 registers", old.ref16x125, old.ctl16x125, now.ref16x125, now.ctl16x125}};
  for (const auto& r : rows) {
    std::printf("%-28s%12.0f%12.0f%9.2f%12.0f%12.0f%9.2f\n", r.name, r.refOld, r.old,
                r.refOld > 0 ? r.old / r.refOld : 0, r.refNow, r.now, r.refNow > 0 ? r.now / r.refNow : 0);
  }
  std::printf("p99 scan period under 16 clients / idle: %.2f wall, %.2f on CPU\n",
              now.p99IdleUs > 0 ? now.p99LoadUs / now.p99IdleUs : 0,
              now.p99CpuIdleUs > 0 ? now.p99CpuLoadUs / now.p99CpuIdleUs : 0);
  return 0;
}
