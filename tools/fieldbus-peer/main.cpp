// fieldbus-peer: emulated devices on a simulated CAN bus, beside a running
// controller, for trying its second CAN port without hardware.
//
//   fieldbus-peer canopen BUSDIR NODE [NODE...] [--vendor X] [--heartbeat MS]
//                 [--operational] [--seconds N]
//
// BUSDIR is the bus of the controller's second port: ROOT/sim/canbus/can1 unless
// board.conf names another (can1_bus=). Each NODE is one CANopen slave. It runs
// until Ctrl-C (or N seconds), then prints each slave's NMT state.
#include <poll.h>
#include <signal.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "sim/peers/copeer.h"

namespace {

volatile sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

int Usage() {
  std::fprintf(stderr,
               "usage: fieldbus-peer canopen BUSDIR NODE [NODE...] [--vendor X] [--heartbeat MS]\n"
               "                     [--operational] [--seconds N]\n"
               "exit codes: 0 ok, 1 the bus cannot be used, 2 bad arguments\n");
  return 2;
}

int64_t NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || std::strcmp(argv[1], "canopen") != 0) return Usage();
  const std::string bus = argv[2];
  std::vector<int> nodes;
  CoPeerConfig base;
  long seconds = 0;
  for (int i = 3; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> long {
      if (i + 1 >= argc) std::exit(Usage());
      char* end = nullptr;
      const long v = std::strtol(argv[++i], &end, 0);
      if (*end) std::exit(Usage());
      return v;
    };
    if (a == "--vendor") base.vendor = static_cast<uint32_t>(value());
    else if (a == "--heartbeat") base.heartbeatMs = static_cast<uint16_t>(value());
    else if (a == "--operational") base.startOperational = true;
    else if (a == "--seconds") seconds = value();
    else {
      char* end = nullptr;
      const long n = std::strtol(a.c_str(), &end, 0);
      if (*end || n < 1 || n > 127) return Usage();
      nodes.push_back(static_cast<int>(n));
    }
  }
  if (nodes.empty()) return Usage();
  std::vector<std::unique_ptr<CoPeer>> peers;
  for (int n : nodes) {
    CoPeerConfig c = base;
    c.node = static_cast<uint8_t>(n);
    peers.push_back(std::make_unique<CoPeer>(bus, c));
    if (!peers.back()->ok()) {
      std::fprintf(stderr, "fieldbus-peer: cannot join the bus %s\n", bus.c_str());
      return 1;
    }
  }
  signal(SIGINT, OnSignal);
  signal(SIGTERM, OnSignal);
  std::printf("fieldbus-peer: CANopen slaves on %s; Ctrl-C ends\n", bus.c_str());
  std::fflush(stdout);
  const int64_t end = seconds > 0 ? NowMs() + seconds * 1000 : 0;
  while (!g_stop && (!end || NowMs() < end)) {
    const int64_t now = NowMs();
    for (auto& p : peers) p->Step(now);
    ::poll(nullptr, 0, 1);
  }
  for (size_t i = 0; i < peers.size(); ++i) std::printf("node %d: state %u\n", nodes[i], peers[i]->state());
  return 0;
}
