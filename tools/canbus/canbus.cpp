// canbus: sends and dumps frames on a simulated CAN bus, like cansend/candump.
//
//   canbus send BUSDIR [--bitrate N] FRAME...   FRAME: ID#HEX, ID#R (remote),
//                                               ID of more than 3 hex digits = extended,
//                                               ID#HEX/L sets the length code L (9..15)
//   canbus dump BUSDIR [--bitrate N] [--count N] [--timeout-ms N] [--pcap FILE]
//   canbus quib BUSDIR [--bitrate N] [--firmware V] [--timeout-ms N] NODE TYPE
//                                               a Quib remote I/O module; lines on stdin:
//                                               inputs W0 W1 | analog W... | silent 0|1 |
//                                               fault 0|1 | restart | type T | quit
//   canbus sr BUSDIR [--bitrate N] [--firmware V] [--timeout-ms N] NODE
//                                               an SR node; stdin: inputs CH W... | silent 0|1 |
//                                               fault 0|1 | restart | type T | quit
//   canbus vexio BUSDIR [--bitrate N] [--timeout-ms N] UUIDHEX TYPES
//                                               a VEXIO base (TYPES: slot types 4,13,0,...);
//                                               stdin: inputs SLOT W... | status I V | silent 0|1 |
//                                               restart | quit
//
// BUSDIR is the bus folder (for a controller's can0: "<root>/sim/canbus/can0"
// unless board.conf names another). Without --bitrate the tool takes the bit rate
// of the nodes already on the bus (250000 on an empty bus); with one that differs
// from theirs it says so, since no frame crosses between bit rates.
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "sim/canbus.h"
#include "sim/canbus_pcap.h"

// Set by SIGTERM or SIGINT: the node leaves the bus (its socket file removed) and the tool ends.
volatile sig_atomic_t g_canbusStop = 0;

namespace {

int Usage(FILE* to = stderr) {
  std::fprintf(to,
               "usage: canbus send BUSDIR [--bitrate N] ID#HEX|ID#R[/LEN]...\n"
               "       canbus dump BUSDIR [--bitrate N] [--count N] [--timeout-ms N] [--pcap FILE]\n"
               "       canbus quib BUSDIR [--bitrate N] [--firmware V] [--timeout-ms N] NODE TYPE\n"
               "         (stdin: inputs W0 W1 | analog W... | silent 0|1 | fault 0|1 | restart | type T | quit)\n"
               "       canbus sr BUSDIR [--bitrate N] [--firmware V] [--timeout-ms N] NODE\n"
               "       canbus vexio BUSDIR [--bitrate N] [--timeout-ms N] UUIDHEX TYPES\n"
               "--bitrate N: the bit rate to join at; without it the bit rate of the nodes already on the\n"
               "  bus (a controller's: ROOT/sys/devices/platform/FlexCAN.0/bitrate), 250000 on an empty bus\n"
               "exit codes: 0 ok, 1 the bus or a file cannot be used, or frames were not acknowledged\n"
               "  (send) or not all seen (dump), 2 usage (bad arguments)\n");
  return 2;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Parses "123#DEADBEEF", "1F334455#R", "123#0102/12"; false on bad text.
bool ParseFrame(const char* text, SimCanFrame* f) {
  *f = SimCanFrame{};
  const char* hash = std::strchr(text, '#');
  if (!hash || hash == text || hash - text > 8) return false;
  u32 id = 0;
  for (const char* p = text; p < hash; ++p) {
    const int d = HexDigit(*p);
    if (d < 0) return false;
    id = id << 4 | static_cast<u32>(d);
  }
  const bool extended = hash - text > 3;
  if ((!extended && id > 0x7FF) || id > 0x1FFFFFFF) return false;
  f->id = id | (extended ? SIMCAN_EFF_FLAG : 0);
  const char* p = hash + 1;
  if (*p == 'R' || *p == 'r') {
    f->id |= SIMCAN_RTR_FLAG;
    ++p;
  } else {
    while (*p && *p != '/') {
      const int hi = HexDigit(p[0]);
      const int lo = p[1] ? HexDigit(p[1]) : -1;
      if (hi < 0 || lo < 0 || f->len >= 8) return false;
      f->data[f->len++] = static_cast<u8>(hi << 4 | lo);
      p += 2;
    }
  }
  if (*p == '/') {
    char* end = nullptr;
    const long len = std::strtol(p + 1, &end, 10);
    if (end == p + 1 || *end || len < 0 || len > 15) return false;
    f->len = static_cast<u8>(len);
    ++p;
  }
  return true;
}

void Print(const SimCanFrame& f) {
  if (f.id & SIMCAN_ERR_FLAG) {
    std::printf("error  %08X [%u]", f.id & 0x1FFFFFFF, f.len);
  } else if (f.id & SIMCAN_EFF_FLAG) {
    std::printf("%08X [%u]", f.id & 0x1FFFFFFF, f.len);
  } else {
    std::printf("     %03X [%u]", f.id & 0x7FF, f.len);
  }
  if (f.id & SIMCAN_RTR_FLAG) {
    std::printf(" remote");
  } else {
    const unsigned n = f.len < 8 ? f.len : 8;
    for (unsigned i = 0; i < n; ++i) std::printf(" %02X", f.data[i]);
  }
  std::printf("\n");
  std::fflush(stdout);
}

i64 NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<i64>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int Send(const char* bus, u32 bitrate, int argc, char** argv) {
  const int h = SimCan_Open(bus, bitrate, "send");
  if (h < 0) {
    std::perror("canbus: open");
    return 1;
  }
  int rc = 0;
  for (int i = 0; i < argc; ++i) {
    SimCanFrame f;
    if (!ParseFrame(argv[i], &f)) {
      std::fprintf(stderr, "canbus: bad frame \"%s\"\n", argv[i]);
      rc = 2;
      break;
    }
    u8 wire[SIMCAN_FRAME_SIZE];
    SimCan_Encode(f, wire);
    while (SimCan_Write(h, wire, sizeof wire) < 0 && errno == ENOBUFS) {
      poll(nullptr, 0, 1);
    }
  }
  // A frame nobody acknowledges stays with the sender: give the bus a second.
  const i64 until = NowMs() + 1000;
  while (SimCan_Pending(h) > 0 && NowMs() < until) {
    u8 wire[SIMCAN_FRAME_SIZE];
    SimCan_Read(h, wire, sizeof wire);
    poll(nullptr, 0, 1);
  }
  if (SimCan_Pending(h) > 0) {
    std::fprintf(stderr, "canbus: %u frame(s) not acknowledged (no other node at %u bit/s)\n", SimCan_Pending(h), bitrate);
    rc = rc ? rc : 1;
  }
  SimCan_Close(h);
  return rc;
}

int Dump(const char* bus, u32 bitrate, long count, long timeoutMs, const char* pcapPath) {
  const int h = SimCan_Open(bus, bitrate, "dump");
  if (h < 0) {
    std::perror("canbus: open");
    return 1;
  }
  std::FILE* pcap = nullptr;
  if (pcapPath) {
    pcap = std::fopen(pcapPath, "wb");
    if (!pcap || !CanPcap_Begin(pcap)) {
      std::fprintf(stderr, "canbus: cannot write %s: %s\n", pcapPath, std::strerror(errno));
      SimCan_Close(h);
      return 1;
    }
    std::fflush(pcap);
  }
  std::printf("listening\n");
  std::fflush(stdout);
  long seen = 0;
  const i64 end = timeoutMs > 0 ? NowMs() + timeoutMs : 0;
  while (!g_canbusStop && (count <= 0 || seen < count) && (end == 0 || NowMs() < end)) {
    u8 wire[SIMCAN_FRAME_SIZE];
    if (SimCan_Read(h, wire, sizeof wire) != static_cast<ssize_t>(SIMCAN_FRAME_SIZE)) {
      pollfd p{h, POLLIN, 0};
      poll(&p, 1, 50);
      continue;
    }
    SimCanFrame f;
    SimCan_Decode(wire, sizeof wire, &f);
    Print(f);
    if (pcap) {
      timespec ts{};
      clock_gettime(CLOCK_REALTIME, &ts);
      CanPcap_Frame(pcap, wire, static_cast<u32>(ts.tv_sec), static_cast<u32>(ts.tv_nsec / 1000));
      std::fflush(pcap);
    }
    ++seen;
  }
  if (pcap) std::fclose(pcap);
  SimCan_Close(h);
  return count > 0 && seen < count ? 1 : 0;
}

// A whole decimal number in [lo, hi]; prints what is wrong otherwise.
bool Number(const std::string& opt, const char* text, long lo, long hi, long* out) {
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  if (*text && !*end && !errno && v >= lo && v <= hi) {
    *out = v;
    return true;
  }
  std::fprintf(stderr, "canbus: %s: \"%s\" is not a number %ld..%ld\n", opt.c_str(), text, lo, hi);
  return false;
}

// The bus folder must exist: a controller creates its bus when it starts, and a
// mistyped folder would otherwise become a new, silent bus.
// The bit rates of the live nodes on the bus (their socket names: "<bitrate>.<pid>.<tag>.<n>"),
// with one node name of each.
std::map<long, std::string> BusBitrates(const char* bus) {
  std::map<long, std::string> rates;
  DIR* d = ::opendir(bus);
  if (!d) return rates;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    const long rate = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '.' || rate <= 0) continue;
    const long pid = std::strtol(end + 1, &end, 10);
    if (*end != '.' || pid <= 0 || pid == ::getpid()) continue;
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) continue;  // left behind by a killed node
    rates.emplace(rate, e->d_name);
  }
  ::closedir(d);
  return rates;
}

// The bit rate to join with: the one given, else the bus's own.
long JoinBitrate(const char* bus, long given) {
  const std::map<long, std::string> rates = BusBitrates(bus);
  if (given == 0) {
    if (rates.size() == 1) return rates.begin()->first;
    if (rates.size() > 1)
      std::fprintf(stderr, "canbus: the nodes on %s run at %zu bit rates; joining at 250000 (give --bitrate)\n", bus,
                   rates.size());
    return 250000;
  }
  for (const auto& [rate, name] : rates)
    if (rate != given)
      std::fprintf(stderr,
                   "canbus: warning: node %s on %s runs at %ld bit/s: frames at --bitrate %ld never reach it "
                   "(leave --bitrate out to take the bus's own)\n",
                   name.c_str(), bus, rate, given);
  return given;
}

bool BusExists(const char* bus) {
  struct stat st {};
  if (::stat(bus, &st) != 0) {
    std::fprintf(stderr,
                 "canbus: no bus folder %s: %s (a controller's can0 bus is ROOT/sim/canbus/can0 once it runs)\n",
                 bus, std::strerror(errno));
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    std::fprintf(stderr, "canbus: %s is not a bus folder\n", bus);
    return false;
  }
  return true;
}

}  // namespace

int EmulateQuib(const char* bus, u32 bitrate, long node, long type, long firmware, long timeoutMs);
int EmulateSr(const char* bus, u32 bitrate, long node, long firmware, long timeoutMs);
int EmulateVexio(const char* bus, u32 bitrate, const std::string& uuidHex, const std::string& types, long timeoutMs);

int main(int argc, char** argv) {
  // A stop signal ends the loops, so the node's socket file leaves the bus with it.
  struct sigaction sa {};
  sa.sa_handler = [](int) { g_canbusStop = 1; };
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    Usage(stdout);
    return 0;
  }
  if (argc < 3) return Usage();
  const std::string verb = argv[1];
  if (verb != "send" && verb != "dump" && verb != "quib" && verb != "sr" && verb != "vexio") {
    std::fprintf(stderr, "canbus: unknown command \"%s\" (send, dump, quib, sr or vexio)\n", verb.c_str());
    return 2;
  }
  const char* bus = argv[2];
  long bitrate = 0;  // the bus's own
  long count = 0, timeoutMs = 0, firmware = 15;
  const char* pcap = nullptr;
  int first = 3;
  while (first < argc && std::strncmp(argv[first], "--", 2) == 0) {
    const std::string opt = argv[first];
    if (first + 1 >= argc) {
      std::fprintf(stderr, "canbus: %s needs a value\n", opt.c_str());
      return 2;
    }
    const char* value = argv[first + 1];
    if (opt == "--bitrate") {
      if (!Number(opt, value, 1, 1000000, &bitrate)) return 2;
    } else if (opt == "--count" && verb == "dump") {
      if (!Number(opt, value, 0, 1000000000, &count)) return 2;
    } else if (opt == "--firmware" && (verb == "quib" || verb == "sr")) {
      if (!Number(opt, value, 0, 255, &firmware)) return 2;
    } else if (opt == "--timeout-ms" && verb != "send") {
      if (!Number(opt, value, 0, 86400000, &timeoutMs)) return 2;
    } else if (opt == "--pcap" && verb == "dump") {
      pcap = value;
    } else {
      std::fprintf(stderr, "canbus: unknown option \"%s\" for %s\n", opt.c_str(), verb.c_str());
      return 2;
    }
    first += 2;
  }
  if (verb == "send" && first == argc) {
    std::fprintf(stderr, "canbus: send needs at least one frame ID#HEX\n");
    return 2;
  }
  if (verb == "sr") {
    long node = 0;
    if (argc - first != 1 || !Number("NODE", argv[first], 0, 253, &node)) return Usage();
    if (!BusExists(bus)) return 1;
    return EmulateSr(bus, static_cast<u32>(JoinBitrate(bus, bitrate)), node, firmware, timeoutMs);
  }
  if (verb == "vexio") {
    if (argc - first != 2 || std::strlen(argv[first]) != 24) return Usage();
    if (!BusExists(bus)) return 1;
    return EmulateVexio(bus, static_cast<u32>(JoinBitrate(bus, bitrate)), argv[first], argv[first + 1], timeoutMs);
  }
  if (verb == "quib") {
    long node = 0, type = 0;
    if (argc - first != 2 || !Number("NODE", argv[first], 0, 253, &node) ||
        !Number("TYPE", argv[first + 1], 0, 255, &type))
      return Usage();
    if (!BusExists(bus)) return 1;
    return EmulateQuib(bus, static_cast<u32>(JoinBitrate(bus, bitrate)), node, type, firmware, timeoutMs);
  }
  if (verb == "dump" && first != argc) {
    std::fprintf(stderr, "canbus: dump takes no frames: \"%s\"\n", argv[first]);
    return 2;
  }
  for (int i = first; verb == "send" && i < argc; ++i) {
    SimCanFrame f;
    if (!ParseFrame(argv[i], &f)) {
      std::fprintf(stderr, "canbus: bad frame \"%s\" (ID#HEX, ID#R or ID#HEX/LEN)\n", argv[i]);
      return 2;
    }
  }
  if (!BusExists(bus)) return 1;
  if (verb == "send") return Send(bus, static_cast<u32>(JoinBitrate(bus, bitrate)), argc - first, argv + first);
  return Dump(bus, static_cast<u32>(JoinBitrate(bus, bitrate)), count, timeoutMs, pcap);
}
