// canbus quib: a Quib remote I/O module on the bus, driven by lines on stdin.
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>
#include <array>

#include "sim/quibmod.h"
#include "sim/srnode.h"
#include "sim/vexiobase.h"

// Set by SIGTERM or SIGINT: the node leaves the bus (its socket file removed) and the tool ends.
extern volatile sig_atomic_t g_canbusStop;

namespace {

// Milliseconds on the monotonic clock, so setting the system time cannot stretch or cut a timeout.
// Only differences between two readings are meaningful.
u64 NowMs() {
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<u64>(ts.tv_sec) * 1000u + static_cast<u64>(ts.tv_nsec) / 1000000u;
}

// Base 0 takes decimal, hex and octal: "16", "0x10" and "020" all give 16. Empty text needs its
// own test, because strtol stops at its terminator just as after a full number. On failure the
// output is left unset.
bool Word(const std::string& s, u16* v) {
  char* end = nullptr;
  const long x = std::strtol(s.c_str(), &end, 0);
  if (s.empty() || *end || x < 0 || x > 0xFFFF) return false;
  *v = static_cast<u16>(x);
  return true;
}

// One command line; false for a line it cannot read.
bool Command(SimQuibModule& m, const std::string& line, bool* quit) {
  std::istringstream in(line);
  std::string verb, arg;
  in >> verb;
  // Every argument is converted before the verb is looked at, so one bad word refuses the line
  // without changing the module.
  std::vector<u16> words;
  for (std::string t; in >> t;) {
    u16 v;
    if (!Word(t, &v)) return false;
    words.push_back(v);
  }
  // A blank line counts as read and does nothing.
  if (verb.empty()) return true;
  if (verb == "quit") *quit = true;
  else if (verb == "silent" && words.size() == 1) m.SetSilent(words[0] != 0);
  else if (verb == "fault" && words.size() == 1) m.SetFault(words[0] != 0);
  else if (verb == "restart" && words.empty()) m.Restart();
  else if (verb == "type" && words.size() == 1 && words[0] < 256) m.SetReportedType(static_cast<u8>(words[0]));
  else if (verb == "inputs" && words.size() == 2) m.SetInputs(words[0], words[1]);
  else if (verb == "analog" && !words.empty() && words.size() <= 32) m.SetAnalogInputs(words);
  else return false;
  return true;
}

}  // namespace

// Returns 1 when the bus cannot be joined, else 0 after quit, timeout or a stop signal. Node, type
// and firmware are narrowed to a byte, so the caller must range-check them first, as main does.
int EmulateQuib(const char* bus, u32 bitrate, long node, long type, long firmware, long timeoutMs) {
  SimQuibModule m(bus, bitrate, static_cast<u8>(node), static_cast<u8>(type), static_cast<u8>(firmware));
  if (!m.ok()) {
    std::fprintf(stderr, "canbus: cannot join the bus %s\n", bus);
    return 1;
  }
  std::printf("module %ld type %ld on %s\n", node, type, bus);
  std::fflush(stdout);
  // Zero point for both the timeout and the times handed to the module.
  const u64 start = NowMs();
  bool running = false, quit = false, stdinOpen = true;
  // Starts at zero, so a module that begins running with all outputs zero prints no outputs line
  // until one changes.
  u16 shown[8] = {};
  std::string pending;
  // A timeout of 0 means no limit. The stop flag is read on each pass, and the waits of at most 5
  // ms keep the reaction quick.
  while (!quit && !g_canbusStop && (timeoutMs == 0 || NowMs() - start < static_cast<u64>(timeoutMs))) {
    pollfd p{0, POLLIN, 0};
    if (stdinOpen && ::poll(&p, 1, 5) > 0) {
      char buf[256];
      const ssize_t n = ::read(0, buf, sizeof buf);
      // End of input or a read error stops the reading but not the module, which runs on until
      // timeout or signal. Without this flag, poll would report a closed stdin as ready on every
      // pass and the loop would spin.
      if (n <= 0) {
        stdinOpen = false;
      } else {
        pending.append(buf, static_cast<size_t>(n));
        // A read may end inside a line or hold several. After "silent 1\nres" the first command
        // runs and "res" waits in pending for the rest. Text without a newline is never run.
        for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
          const std::string line = pending.substr(0, nl);
          pending.erase(0, nl + 1);
          if (!Command(m, line, &quit)) std::fprintf(stderr, "canbus: cannot read \"%s\"\n", line.c_str());
        }
      }
    } else if (!stdinOpen) {
      // With a count of 0 this poll watches nothing and serves as a 5 ms sleep, keeping the pace
      // once stdin is closed.
      pollfd none{-1, 0, 0};
      ::poll(&none, 0, 5);
    }
    // Runs on every pass, after any commands, so the module keeps getting the time while stdin is
    // quiet.
    m.Poll(NowMs() - start);
    if (m.running() != running) {
      running = m.running();
      std::printf("%s\n", running ? "running" : "waiting for the controller");
    }
    u16 now[8];
    for (u32 i = 0; i < 4; ++i) now[i] = m.ig(i), now[4 + i] = m.aig(i);
    // Compares with the last printed values and only while running. A change made while waiting is
    // therefore printed once the module runs again, if it still differs.
    if (running && std::memcmp(now, shown, sizeof now) != 0) {
      std::memcpy(shown, now, sizeof now);
      std::printf("outputs %04X %04X %04X %04X analog %04X %04X %04X %04X\n", now[0], now[1], now[2], now[3], now[4],
                  now[5], now[6], now[7]);
    }
    // Flushed on each pass so that a program reading through a pipe sees the lines at once.
    std::fflush(stdout);
  }
  return 0;
}

// canbus sr / canbus vexio: an SR node or a VEXIO base, driven by lines on stdin
// (silent 0|1, restart, fault 0|1 (SR), type T (SR), inputs CH|SLOT W..., status I V (VEXIO), quit).
int EmulateSr(const char* bus, u32 bitrate, long node, long firmware, long timeoutMs) {
  SimSrNode n(bus, bitrate, static_cast<u8>(node), static_cast<u8>(firmware));
  if (!n.ok()) {
    std::fprintf(stderr, "canbus: cannot join the bus %s\n", bus);
    return 1;
  }
  std::printf("SR node %ld on %s\n", node, bus);
  std::fflush(stdout);
  const u64 start = NowMs();
  bool quit = false, stdinOpen = true, shown = false;
  std::string pending;
  while (!quit && !g_canbusStop && (timeoutMs == 0 || NowMs() - start < static_cast<u64>(timeoutMs))) {
    // poll ignores a negative descriptor, so after end of input this call becomes a plain 5 ms
    // wait and needs no separate branch.
    pollfd p{stdinOpen ? 0 : -1, POLLIN, 0};
    if (::poll(&p, 1, 5) > 0) {
      char buf[256];
      const ssize_t r = ::read(0, buf, sizeof buf);
      if (r <= 0) stdinOpen = false;
      else pending.append(buf, static_cast<size_t>(r));
      for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
        std::istringstream in(pending.substr(0, nl));
        pending.erase(0, nl + 1);
        std::string verb;
        in >> verb;
        std::vector<u16> w;
        for (std::string t; in >> t;) {
          u16 v;
          if (Word(t, &v)) w.push_back(v);
        }
        // For inputs the first word is the channel and the rest its values: "inputs 2 5 6" passes
        // 2 and {5, 6}, hence at least two words.
        if (verb == "quit") quit = true;
        else if (verb == "silent" && w.size() == 1) n.SetSilent(w[0] != 0);
        else if (verb == "fault" && w.size() == 1) n.SetFault(w[0] != 0);
        else if (verb == "restart") n.Restart();
        else if (verb == "type" && w.size() == 1) n.SetType(static_cast<u8>(w[0]));
        else if (verb == "inputs" && w.size() >= 2) n.SetInputs(w[0], std::vector<u16>(w.begin() + 1, w.end()));
        else if (!verb.empty()) std::fprintf(stderr, "canbus: cannot read \"%s\"\n", verb.c_str());
      }
    }
    n.Poll(NowMs() - start);
    // Prints on changes only. As shown starts false, "waiting for the controller" appears only
    // after the node has been configured once.
    if (n.configured() != shown) {
      shown = n.configured();
      std::printf("%s\n", shown ? "configured" : "waiting for the controller");
      std::fflush(stdout);
    }
  }
  return 0;
}

// Returns 2 for a UUID text that is not 24 characters, 1 when the bus cannot be joined, and 0 when
// the loop ends.
int EmulateVexio(const char* bus, u32 bitrate, const std::string& uuidHex, const std::string& types, long timeoutMs) {
  std::array<u8, 12> uuid{};
  std::array<u8, 8> slots{};
  if (uuidHex.size() != 24) return 2;
  // Each pair of hex digits makes one byte, in text order: "0A1B..." starts with 0x0A, 0x1B.
  for (int i = 0; i < 12; ++i) uuid[i] = static_cast<u8>(std::strtoul(uuidHex.substr(2 * i, 2).c_str(), nullptr, 16));
  std::istringstream ts(types);
  std::string t;
  // Slots not listed stay 0, and entries past the eighth are ignored: "4,13" fills the first two
  // slots and leaves six at 0.
  for (int i = 0; i < 8 && std::getline(ts, t, ','); ++i) slots[i] = static_cast<u8>(std::strtoul(t.c_str(), nullptr, 0));
  SimVexioBase b(bus, bitrate, uuid, slots);
  if (!b.ok()) {
    std::fprintf(stderr, "canbus: cannot join the bus %s\n", bus);
    return 1;
  }
  std::printf("VEXIO base %s on %s\n", uuidHex.c_str(), bus);
  std::fflush(stdout);
  const u64 start = NowMs();
  bool quit = false, stdinOpen = true;
  u8 shownId = 252;
  std::string pending;
  while (!quit && !g_canbusStop && (timeoutMs == 0 || NowMs() - start < static_cast<u64>(timeoutMs))) {
    pollfd p{stdinOpen ? 0 : -1, POLLIN, 0};
    if (::poll(&p, 1, 5) > 0) {
      char buf[256];
      const ssize_t r = ::read(0, buf, sizeof buf);
      if (r <= 0) stdinOpen = false;
      else pending.append(buf, static_cast<size_t>(r));
      for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
        std::istringstream in(pending.substr(0, nl));
        pending.erase(0, nl + 1);
        std::string verb;
        in >> verb;
        std::vector<u16> w;
        for (std::string x; in >> x;) {
          u16 v;
          if (Word(x, &v)) w.push_back(v);
        }
        if (verb == "quit") quit = true;
        else if (verb == "silent" && w.size() == 1) b.SetSilent(w[0] != 0);
        else if (verb == "restart") b.Restart();
        else if (verb == "status" && w.size() == 2) b.SetStatusByte(w[0], static_cast<u8>(w[1]));
        else if (verb == "inputs" && w.size() >= 2) b.SetInputs(w[0], std::vector<u16>(w.begin() + 1, w.end()));
        else if (!verb.empty()) std::fprintf(stderr, "canbus: cannot read \"%s\"\n", verb.c_str());
      }
    }
    b.Poll(NowMs() - start);
    // The id is printed when it differs from the last one shown, which starts at 252; a base still
    // at 252 prints nothing.
    if (b.id() != shownId) {
      shownId = b.id();
      std::printf("network id %u\n", shownId);
      std::fflush(stdout);
    }
  }
  return 0;
}
