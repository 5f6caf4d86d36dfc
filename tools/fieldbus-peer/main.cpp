// fieldbus-peer: emulated devices on a simulated CAN bus, beside a running
// controller, for trying its second CAN port without hardware.
//
//   fieldbus-peer canopen BUSDIR NODE [NODE...] [--vendor X] [--heartbeat MS]
//                 [--operational] [--bitrate B] [--seconds N]
//   fieldbus-peer j1939 BUSDIR SA [--periodic PGN:MS:HEX]... [--answer PGN:HEX]...
//                 [--bitrate B] [--seconds N]
//   fieldbus-peer devicenet BUSDIR MAC [--inputs HEX] [--outputs N] [--group2] [--bitrate B]
//                 [--seconds N]
//
// BUSDIR is the bus of the controller's second port: ROOT/sim/canbus/can1 unless
// board.conf names another (can1_bus=). Each NODE is one CANopen slave. It runs
// until Ctrl-C (or N seconds), then prints each slave's NMT state.
#include <poll.h>
#include <sys/stat.h>
#include <signal.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "sim/peers/copeer.h"
#include "sim/peers/dnpeer.h"
#include "sim/peers/j1939peer.h"

namespace {

// Parses the command line for one of three bus protocols, waits until the bus folder exists, then
// steps the emulated devices about once a millisecond until a signal or a deadline. main picks the
// protocol: J1939Main and DeviceNetMain each drive one peer through Loop, while the CANopen branch
// in main drives a list of peers with a loop of its own. g_stop is the one state shared with the
// signal handler, and both the folder wait and the run loops poll it. Arguments are parsed in full
// before a peer is created, so a usage error never joins the bus.
volatile sig_atomic_t g_stop = 0;
// Only sets the flag, which is all a signal handler can do portably; the loops see it on their
// next pass and the closing report still gets printed.
void OnSignal(int) { g_stop = 1; }

// Monotonic time, so setting the system clock neither shortens nor stretches a run. For example 12
// s and 345678901 ns give 12345.
int64_t NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The result is the exit code, so callers can write `return Usage()`: help asked for on stdout is
// a success (0), anything else is 2.
int Usage(FILE* to = stderr) {
  std::fprintf(to,
               "usage: fieldbus-peer canopen BUSDIR NODE [NODE...] [--vendor X] [--heartbeat MS]\n"
               "                     [--operational] [--bitrate B] [--seconds N]\n"
               "       fieldbus-peer j1939 BUSDIR SA [--periodic PGN:MS:HEX]... [--answer PGN:HEX]...\n"
               "                     [--bitrate B] [--seconds N]\n"
               "       fieldbus-peer devicenet BUSDIR MAC [--inputs HEX] [--outputs N] [--group2]\n"
               "                     [--bitrate B] [--seconds N]\n"
               "bit rates: CANopen and J1939 250000, DeviceNet 125000 unless given\n"
               "BUSDIR: the folder the controller makes when its port starts; the peer waits for it\n"
               "(at most N seconds, a minute without --seconds) and never makes one\n"
               "exit codes: 0 ok, 1 the bus cannot be used, 2 usage (bad arguments)\n");
  return to == stdout ? 0 : 2;
}

// Takes two digits per byte without separators: "0A1F" gives 0A 1F. An odd length fails, and empty
// text succeeds with no bytes. On failure `out` may hold the bytes read so far, so callers drop
// it.
bool Hex(const std::string& t, std::vector<uint8_t>* out) {
  out->clear();
  if (t.size() % 2) return false;
  for (size_t i = 0; i < t.size(); i += 2) {
    char* end = nullptr;
    const std::string b = t.substr(i, 2);
    const long v = std::strtol(b.c_str(), &end, 16);
    if (*end) return false;
    out->push_back(static_cast<uint8_t>(v));
  }
  return true;
}

// Base 0 lets the user write 31 or 0x1F; a leading zero means octal, so 010 is 8. Empty text or
// trailing characters clear `ok`, and the value must not be used then.
long Number(const std::string& t, bool* ok) {
  char* end = nullptr;
  const long v = std::strtol(t.c_str(), &end, 0);
  *ok = !t.empty() && !*end;
  return v;
}

// Runs `step` every millisecond until Ctrl-C or the given seconds.
template <typename Step>
void Loop(long seconds, Step step) {
  // 0 stands for no deadline, so zero or negative seconds run until a signal. The deadline counts
  // from here, after the wait for the bus folder.
  const int64_t end = seconds > 0 ? NowMs() + seconds * 1000 : 0;
  while (!g_stop && (!end || NowMs() < end)) {
    step(NowMs());
    ::poll(nullptr, 0, 1);
  }
}

int J1939Main(int argc, char** argv) {
  bool ok = false;
  const long sa = Number(argv[3], &ok);
  // 253 is the highest address a J1939 node can hold; 254 is the null address and 255 the global
  // one.
  if (!ok || sa < 0 || sa > 253) return Usage();
  long seconds = 0, bitrate = 250000;
  struct Group {
    uint16_t pgn;
    long ms;
    std::vector<uint8_t> data;
  };
  std::vector<Group> periodic, answers;
  for (int i = 4; i < argc; ++i) {
    const std::string a = argv[i];
    // Each option of this mode takes a value, so a last argument standing alone is an error
    // whatever its name.
    if (i + 1 >= argc) return Usage();
    const std::string v = argv[++i];
    std::vector<uint8_t> data;
    if (a == "--seconds" || a == "--bitrate") {
      (a == "--seconds" ? seconds : bitrate) = Number(v, &ok);
      if (!ok) return Usage();
    } else if (a == "--periodic") {
      // "65226:1000:0102" has its colons at 5 and 10, giving PGN 65226, 1000 ms and the bytes 01
      // 02. With no colon at all, c1 + 1 wraps to 0 and the second search is harmless, as c1 is
      // tested first.
      const size_t c1 = v.find(':'), c2 = v.find(':', c1 + 1);
      if (c1 == std::string::npos || c2 == std::string::npos || !Hex(v.substr(c2 + 1), &data)) return Usage();
      // Both numbers are parsed in one statement, so each needs its own flag; with a shared one
      // the second result would hide a failure of the first.
      bool ok2 = false;
      const long pgn = Number(v.substr(0, c1), &ok), ms = Number(v.substr(c1 + 1, c2 - c1 - 1), &ok2);
      // The upper bound keeps the cast to 16 bits exact: 0x10000 is refused, not turned into 0.
      // The period must be at least 1 ms.
      if (!ok || !ok2 || pgn < 0 || pgn > 0xFFFF || ms < 1) return Usage();
      periodic.push_back({static_cast<uint16_t>(pgn), ms, data});
    } else if (a == "--answer") {
      const size_t c1 = v.find(':');
      if (c1 == std::string::npos || !Hex(v.substr(c1 + 1), &data)) return Usage();
      const long pgn = Number(v.substr(0, c1), &ok);
      if (!ok || pgn < 0 || pgn > 0xFFFF) return Usage();
      // Answers have no period; the 0 only fills the field and is not read later.
      answers.push_back({static_cast<uint16_t>(pgn), 0, data});
    } else {
      return Usage();
    }
  }
  J1939Peer ecu(argv[2], static_cast<uint8_t>(sa), static_cast<uint32_t>(bitrate));
  if (!ecu.ok()) {
    std::fprintf(stderr, "fieldbus-peer: cannot join the bus %s\n", argv[2]);
    return 1;
  }
  for (const Group& g : periodic) ecu.Periodic(g.pgn, 6, g.data, static_cast<uint32_t>(g.ms));
  for (const Group& g : answers) ecu.Answer(g.pgn, g.data);
  std::printf("fieldbus-peer: J1939 ECU %ld on %s; Ctrl-C ends\n", sa, argv[2]);
  std::fflush(stdout);
  Loop(seconds, [&](int64_t now) { ecu.Step(now); });
  std::printf("received %zu frames\n", ecu.Received().size());
  return 0;
}

int DeviceNetMain(int argc, char** argv) {
  bool ok = false;
  const long mac = Number(argv[3], &ok);
  if (!ok || mac < 0 || mac > 63) return Usage();
  DnPeerConfig c;
  c.mac = static_cast<uint8_t>(mac);
  std::vector<uint8_t> inputs;
  long seconds = 0;
  for (int i = 4; i < argc; ++i) {
    const std::string a = argv[i];
    // Handled before the check for a following value, because this flag takes none and may be the
    // last argument.
    if (a == "--group2") {
      c.ucmm = false;
      continue;
    }
    if (i + 1 >= argc) return Usage();
    const std::string v = argv[++i];
    if (a == "--inputs") {
      // The length is kept in a uint8_t, where 256 bytes would wrap to 0.
      if (!Hex(v, &inputs) || inputs.size() > 255) return Usage();
      c.inputs = static_cast<uint8_t>(inputs.size());
    } else if (a == "--outputs") {
      const long n = Number(v, &ok);
      if (!ok || n < 0 || n > 255) return Usage();
      c.outputs = static_cast<uint8_t>(n);
    } else if (a == "--seconds") {
      seconds = Number(v, &ok);
      if (!ok) return Usage();
    } else if (a == "--bitrate") {
      c.bitrate = static_cast<uint32_t>(Number(v, &ok));
      if (!ok) return Usage();
    } else {
      return Usage();
    }
  }
  DnPeer slave(argv[2], c);
  if (!slave.ok()) {
    std::fprintf(stderr, "fieldbus-peer: cannot join the bus %s\n", argv[2]);
    return 1;
  }
  // The configuration carries only the input length, so the bytes themselves are set once the
  // slave exists and before its first step.
  if (!inputs.empty()) slave.SetInputs(inputs);
  std::printf("fieldbus-peer: DeviceNet slave %ld on %s; Ctrl-C ends\n", mac, argv[2]);
  std::fflush(stdout);
  Loop(seconds, [&](int64_t now) { slave.Step(now); });
  std::printf("outputs:");
  for (uint8_t b : slave.Outputs()) std::printf(" %02X", b);
  std::printf("\n");
  return 0;
}

// The bus is a folder the controller makes when its port starts: the peer waits for
// it (at most `seconds`) but never makes one, so that a path that names no bus (a
// typo, a root given relative to another folder) is refused, not made into a bus
// nobody is on.
bool BusFolder(const char* bus, long seconds) {
  struct stat st {};
  // Works out as an absolute time, so the 50 ms pauses below don't add up to a longer wait.
  const int64_t end = NowMs() + seconds * 1000;
  bool told = false;
  while (::stat(bus, &st) != 0) {
    // Saved at once, because the calls that follow may change errno before the message is printed.
    const int err = errno;
    // Tested only after a failed stat, so a folder that already exists is accepted without delay.
    // A signal ends the wait the same way as the timeout, and main then exits with 1.
    if (g_stop || NowMs() >= end) {
      std::fprintf(stderr,
                   "fieldbus-peer: no bus folder %s: %s (the controller's second port is on ROOT/sim/canbus/can1 "
                   "once it runs, or on the folder board.conf names with can1_bus=)\n",
                   bus, std::strerror(err));
      return false;
    }
    if (!told) {
      std::printf("fieldbus-peer: waiting for the bus folder %s (made when the controller's port starts)\n", bus);
      std::fflush(stdout);
      told = true;
    }
    ::poll(nullptr, 0, 50);
  }
  // The loop ends only on a successful stat, so `st` is filled here. A plain file with that name
  // is refused.
  if (!S_ISDIR(st.st_mode)) {
    std::fprintf(stderr, "fieldbus-peer: %s is not a bus folder\n", bus);
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) return Usage(stdout);
  if (argc < 4) return Usage();
  // An unknown mode is refused before the wait below, so a typo fails at once and not after a
  // minute.
  if (std::strcmp(argv[1], "j1939") != 0 && std::strcmp(argv[1], "devicenet") != 0 && std::strcmp(argv[1], "canopen") != 0)
    return Usage();
  // --seconds bounds the wait for the bus too; without it a minute.
  long wait = 60;
  for (int i = 3; i + 1 < argc; ++i) {
    // This early scan takes just the wait time and ignores values that aren't positive; the parser
    // of each mode reads the option again for the run. With `--seconds 5` the wait and the run may
    // thus take up to 5 seconds each.
    const long n = std::strcmp(argv[i], "--seconds") == 0 ? std::strtol(argv[i + 1], nullptr, 0) : 0;
    if (n > 0) wait = n;
  }
  // Ctrl-C ends the wait for the bus as well as the run.
  signal(SIGINT, OnSignal);
  signal(SIGTERM, OnSignal);
  if (!BusFolder(argv[2], wait)) return 1;
  if (std::strcmp(argv[1], "j1939") == 0) return J1939Main(argc, argv);
  if (std::strcmp(argv[1], "devicenet") == 0) return DeviceNetMain(argc, argv);
  const std::string bus = argv[2];
  std::vector<int> nodes;
  CoPeerConfig base;
  long seconds = 0;
  for (int i = 3; i < argc; ++i) {
    const std::string a = argv[i];
    // Captures `i` by reference and moves it past the value, so the loop doesn't take that value
    // for a node number. It exits directly, since a lambda can't return from main.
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
    else if (a == "--bitrate") base.bitrate = static_cast<uint32_t>(value());
    else {
      char* end = nullptr;
      const long n = std::strtol(a.c_str(), &end, 0);
      // Anything that isn't a known option must be a node number, and CANopen node IDs run from 1
      // to 127. A misspelt option fails here too.
      if (*end || n < 1 || n > 127) return Usage();
      nodes.push_back(static_cast<int>(n));
    }
  }
  if (nodes.empty()) return Usage();
  std::vector<std::unique_ptr<CoPeer>> peers;
  for (int n : nodes) {
    // Peers are made after all arguments are read, so options apply to each node wherever they
    // stand on the command line; only the node number differs between the copies.
    CoPeerConfig c = base;
    c.node = static_cast<uint8_t>(n);
    peers.push_back(std::make_unique<CoPeer>(bus, c));
    if (!peers.back()->ok()) {
      std::fprintf(stderr, "fieldbus-peer: cannot join the bus %s\n", bus.c_str());
      return 1;
    }
  }
  std::printf("fieldbus-peer: CANopen slaves on %s; Ctrl-C ends\n", bus.c_str());
  std::fflush(stdout);
  const int64_t end = seconds > 0 ? NowMs() + seconds * 1000 : 0;
  while (!g_stop && (!end || NowMs() < end)) {
    // One time stamp per pass, so all the slaves step at the same moment.
    const int64_t now = NowMs();
    for (auto& p : peers) p->Step(now);
    ::poll(nullptr, 0, 1);
  }
  // Both lists were filled in the same order, so index i names the same slave in each.
  for (size_t i = 0; i < peers.size(); ++i) std::printf("node %d: state %u\n", nodes[i], peers[i]->state());
  return 0;
}
