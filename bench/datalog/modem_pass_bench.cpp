// Main-loop passes of the cellular modem's sequencer while the fake Telit modem
// (sim/fake_telit.py) streams 1,500-byte blocks from a loopback server into a
// modem socket: the time of each pass (ModemCycle and draining the socket), its
// largest, its 99th percentile and how many took over 1 ms. One pass of a plain
// 1,500-byte copy loop is measured beside it as the reference.
//   modem_pass_bench [PASSES]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "datalog/at_engine.h"
#include "platform/board.h"
#include "platform/sci.h"
#include "sim/serial.h"
#include "support/temp_root.h"

extern char** environ;

namespace {
using Clock = std::chrono::steady_clock;
double Us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }
// Processor time of this thread: a pass the machine's load preempted counts only what it ran.
double CpuUs() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}
}  // namespace

int main(int argc, char** argv) {
  const int passes = argc > 1 ? std::atoi(argv[1]) : 200000;
  TempRoot root;
  Board_Init();
  SCI0_Init(1);
  const SerialOpenMode mode{6, 0, 3, 0, 0, 0};
  Vcomm_Drv[1].Open(1, &mode);
  std::string fake = std::string(SOURCE_DIR) + "/sim/fake_telit.py", port = Sim_SerialHostPath("/dev/ttySP3");
  char* args[] = {const_cast<char*>("/usr/bin/python3"), fake.data(), port.data(), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], nullptr, nullptr, args, environ) != 0) return 1;
  AT_Reset();
  AT_Configure(1, true);
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (at_status.step != AT_IDLE && Clock::now() < deadline) ModemCycle();
  // The streaming server.
  const int srv = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(srv, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(srv, 1);
  ::getsockname(srv, reinterpret_cast<sockaddr*>(&a), &len);
  std::atomic<bool> stop{false};
  std::thread streamer([&] {
    const int c = ::accept(srv, nullptr, nullptr);
    std::vector<char> block(1500, 'x');
    while (!stop && c >= 0) {
      if (::send(c, block.data(), block.size(), MSG_NOSIGNAL) <= 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (c >= 0) ::close(c);
  });
  ModemConnRequest r{2, 0, ntohs(a.sin_port), "127.0.0.1"};
  while (ModemDataConnRequest(&r) != 0 && Clock::now() < deadline) ModemCycle();
  std::vector<double> t;
  t.reserve(static_cast<size_t>(passes));
  u64 bytes = 0;
  std::vector<std::pair<double, u32>> slow;
  std::vector<double> cpu;
  cpu.reserve(static_cast<size_t>(passes));
  for (int i = 0; i < passes; ++i) {
    const double c0 = CpuUs();
    const auto t0 = Clock::now();
    const u32 before = at_status.step * 10 + at_status.phase;
    ModemCycle();
    const double pass = CpuUs() - c0;
    if (pass > 1000 && slow.size() < 8) slow.push_back({pass, before});
    while (ModemCheckRecv(2) == 1) {
      ModemDataRecv(2);
      ++bytes;
    }
    t.push_back(Us(Clock::now() - t0));
    cpu.push_back(CpuUs() - c0);
  }
  // The reference: a plain copy of a 1,500-byte block a pass.
  std::vector<double> ref;
  std::vector<u8> src(1500, 1), dst(1500);
  u32 sum = 0;
  for (int i = 0; i < passes; ++i) {
    const auto t0 = Clock::now();
    std::memcpy(dst.data(), src.data(), src.size());
    sum += dst[static_cast<size_t>(i) % dst.size()];
    ref.push_back(Us(Clock::now() - t0));
  }
  stop = true;
  ::shutdown(srv, SHUT_RDWR);
  ::close(srv);
  streamer.join();
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  auto report = [](const char* name, std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t over = static_cast<size_t>(std::count_if(v.begin(), v.end(), [](double x) { return x > 1000; }));
    std::printf("%-24s passes %zu  median %.1f us  p99 %.1f us  max %.1f us  over 1 ms: %zu\n", name, v.size(),
                v[v.size() / 2], v[v.size() * 99 / 100], v.back(), over);
  };
  report("ModemCycle + drain", t);
  report("  its processor time", cpu);
  for (auto [us, at] : slow) std::printf("  a pass of %.0f us processor time began at step %u phase %u\n", us, at / 10, at % 10);
  report("1500-byte copy", ref);
  std::printf("received %llu bytes through the modem socket (%u)\n", static_cast<unsigned long long>(bytes), sum & 1);
  return 0;
}
