/*
 * Asks the controller to save or load its clone by setting a bit in %SR164, then polls that
 * register until the controller clears the bit. Clone_Parse checks the arguments and fills
 * CloneArgs, which Clone_Run follows in a fixed order: card ready, no clone under way, password
 * registers, request, wait, outcome. Every exchange goes through one helper that claims the port,
 * retries passing failures and stops at a deadline shared by the whole run. The last value read
 * decides between success and kExitClone; a failed exchange returns its link status instead.
 */
#include "tools/proglink/number.h"
#include "tools/proglink/cardclone.h"
#include "tools/proglink/holder.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>

namespace proglink {

const char kCloneUsage[] =
    "  clone save | clone load [PASSWORD] [--seconds S]\n"
    "                             the controller's clone on its SD card, as the system menu's Make\n"
    "                             Clone and Load Clone (%SR164 0x100, 0x200): save writes the program\n"
    "                             (A:\\AUTOLOAD.PGM), the register file (A:\\clone.dat) and, with an IEC\n"
    "                             application, its retained variables (A:\\EIECclone.dat); load takes\n"
    "                             them whole or not at all (PASSWORD: a protected clone's, a number,\n"
    "                             written to %SR104..107), the board's clock stays as it runs; waits\n"
    "                             up to S seconds (default 300) for the end and says what was done; exit 16\n"
    "                             when the controller did not save or load the clone (no card, a\n"
    "                             full card, a wrong password, a damaged clone: its console says why,\n"
    "                             and a failed load repeats the console's words)\n";

namespace {

// The save and load bits are set here and cleared by the controller when it is done; the other two
// report the outcome and are cleared along with a new request.
constexpr uint16_t kSaveBit = 0x100, kLoadBit = 0x200, kSavedBit = 0x400, kErrorBit = 0x800;

uint32_t Reg(const char* name) {
  uint32_t a = 0;
  ParseRegister(name, &a);
  return a;
}

uint32_t Value(const Bytes& b) {
  uint32_t v = 0;
  for (size_t i = 0; i < b.size() && i < 4; ++i) v |= static_cast<uint32_t>(b[i]) << (8 * i);
  return v;
}

}  // namespace

bool Clone_Parse(const std::vector<std::string>& args, CloneArgs* a, std::string* error) {
  if (args.empty() || (args[0] != "save" && args[0] != "load")) {
    *error = "clone takes save or load" + (args.empty() ? std::string() : ", not \"" + args[0] + "\"");
    return false;
  }
  a->load = args[0] == "load";
  for (size_t i = 1; i < args.size(); ++i) {
    long long v = 0;
    const bool hasValue = i + 1 < args.size();
    if (args[i] == "--seconds") {
      if (!hasValue || !Number(args[i + 1], 1, 3600, &v)) {
        *error = "--seconds needs a number of seconds 1..3600";
        return false;
      }
      a->seconds = v;
    } else if (a->load && !a->password && args[i][0] != '-') {
      // Taken once and for load only: a second word, a password after save, or a word that starts
      // with - ends as an unknown argument.
      if (!Number(args[i], 0, 0xFFFFFFFFll, &v)) {
        *error = "clone load: the password must be a number 0..4294967295, not \"" + args[i] + "\"";
        return false;
      }
      // Kept apart from the value because 0 is a password too; without the flag the password
      // registers are not written.
      a->password = true;
      a->passwordValue = static_cast<uint32_t>(v);
      // A password is a single word, so this skips the ++i below, which steps over an option's
      // value. In load 1234 --seconds 60, the password moves i by one and --seconds by two.
      continue;
    } else {
      *error = "clone " + args[0] + ": unknown argument \"" + args[i] + "\"";
      return false;
    }
    ++i;
  }
  return true;
}

int Clone_Run(Link& link, const CloneArgs& a, int portWaitMs, const std::string& port) {
  const char* what = a.load ? "clone load" : "clone save";
  // The deadline covers the whole run, so time spent on retries before the request is taken from
  // the wait for the clone.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(a.seconds);
  // One exchange, the port claimed for it alone; a lapsed or busy answer is asked again
  // until the time is up (while it clones the controller answers nothing else).
  auto exchange = [&](const std::function<Status()>& f) {
    for (;;) {
      Status s = link.Claim(portWaitMs);
      if (s == Status::Ok) {
        s = f();
        link.Unclaim();
      }
      // A lasting failure returns at once. The clock is looked at after the try, so there is one
      // try even past the deadline, and its status is what the caller gets.
      if (!Transient(s) || std::chrono::steady_clock::now() >= end) return s;
      ::usleep(200 * 1000);
    }
  };
  auto fail = [&](Status s, const char* step) {
    std::fprintf(stderr, "proglink: %s: %s: %s\n", what, step, StatusText(s));
    return static_cast<int>(s);
  };
  Bytes r;
  auto read = [&](uint32_t address) {
    return exchange([&] {
      r.clear();
      return link.ReadRegister(address, 16, &r);
    });
  };
  Status s = read(Reg("%SR175"));
  if (s != Status::Ok) return fail(s, "get %SR175");
  if (Value(r) != 0) {
    std::fprintf(stderr,
                 "proglink: %s: the controller has no SD card ready (%%SR175 = %u; 2: no card): insert one "
                 "(on the simulated board: board card insert sd)\n",
                 what, Value(r));
    return kExitClone;
  }
  const uint32_t sr164 = Reg("%SR164");
  s = read(sr164);
  if (s != Status::Ok) return fail(s, "get %SR164");
  const uint16_t was = static_cast<uint16_t>(Value(r));
  if (was & (kSaveBit | kLoadBit)) {
    std::fprintf(stderr, "proglink: %s: a clone is under way already (%%SR164 = 0x%04X): wait for its end\n", what,
                 was);
    return kExitClone;
  }
  if (a.password) {
    const uint32_t p = a.passwordValue;
    // Low byte first: 1234 is 0x4D2 and goes as D2 04 00 00. Both register pairs must hold it
    // before the request below, which starts the load.
    const Bytes v = {static_cast<uint8_t>(p), static_cast<uint8_t>(p >> 8), static_cast<uint8_t>(p >> 16),
                     static_cast<uint8_t>(p >> 24)};
    // Asked twice: of the controller's own program (%SR104..105), then of the clone's
    // (%SR106..107).
    for (const char* reg : {"%SR104", "%SR106"}) {
      s = exchange([&] { return link.WriteRegister(Reg(reg), 32, v); });
      if (s != Status::Ok) return fail(s, (std::string("set ") + reg).c_str());
    }
  }
  // The done and error bits of an earlier clone are cleared with the request: what
  // is read at the end is this clone's.
  const uint16_t bit = a.load ? kLoadBit : kSaveBit;
  // The register's other bits are written back as read. For a load with was = 0x0401 the saved bit
  // goes, the load bit comes and bit 0 stays: 0x0201, sent as 01 02.
  const uint16_t ask = static_cast<uint16_t>((was & ~(kSavedBit | kErrorBit)) | bit);
  const Bytes request = {static_cast<uint8_t>(ask), static_cast<uint8_t>(ask >> 8)};
  const size_t said = ConsoleSize(port);  // what the console says of this clone comes after
  s = exchange([&] { return link.WriteRegister(sr164, 16, request); });
  if (s != Status::Ok) return fail(s, "set %SR164");
  // Each read gives up after a second and asks again, rather than after the link's
  // long time-out: the controller answers once the clone lets its port go.
  const int given = link.timeoutMs();
  // A link with a shorter time-out keeps its own. No return lies between here and the restore
  // below, so the caller gets its setting back.
  link.SetTimeoutMs(std::min(given, 1000));
  uint16_t now = bit;
  for (;;) {
    s = read(sr164);
    if (s == Status::Ok) now = static_cast<uint16_t>(Value(r));
    // Over when the request bit is gone. A passing failure was already repeated up to the deadline
    // inside read, so one that comes back here meets the time test too.
    if ((s == Status::Ok && !(now & bit)) || std::chrono::steady_clock::now() >= end) break;
    if (s != Status::Ok && !Transient(s)) break;
    ::usleep(200 * 1000);
  }
  link.SetTimeoutMs(given);
  if (s != Status::Ok) return fail(s, "get %SR164");
  // A good read with the bit still set means the time ran out; the request is not withdrawn, so
  // the controller may go on with the clone.
  if (now & bit) {
    std::fprintf(stderr,
                 "proglink: %s: not over after %lld s (%%SR164 = 0x%04X): give it longer (--seconds), and look "
                 "at the controller's console\n",
                 what, a.seconds, now);
    return kExitClone;
  }
  // A load is judged by its error bit, a save by its saved bit: with neither bit set at the end, a
  // load counts as done and a save as failed.
  if (a.load && (now & kErrorBit)) {
    // The controller's own words where the board's console is at hand, else the causes it may have.
    const std::vector<std::string> why = ConsoleSaidSince(port, said, "clone load failed: ");
    if (why.empty())
      std::fprintf(stderr,
                   "proglink: clone load: not loaded (%%SR164 = 0x%04X, 0x800: failed): no clone on the card "
                   "(A:\\AUTOLOAD.PGM), a wrong or missing password (clone load PASSWORD), or a damaged clone; the "
                   "controller keeps its program and registers, its console says why\n",
                   now);
    else
      std::fprintf(stderr, "proglink: clone load: not loaded (%%SR164 = 0x%04X, 0x800: failed); the controller keeps its program and registers\n", now);
    for (const std::string& line : why) std::fprintf(stderr, "proglink: the controller's console: %s\n", line.c_str());
    return kExitClone;
  }
  if (!a.load && !(now & kSavedBit)) {
    std::fprintf(stderr,
                 "proglink: clone save: not saved whole (%%SR164 = 0x%04X, 0x400 not set): the card is full or "
                 "refused a write, or the controller could not read its program; its console says why\n",
                 now);
    return kExitClone;
  }
  std::printf(a.load ? "clone loaded: the card's program, and its registers when the card has A:\\clone.dat (and an "
                       "IEC application's retained variables when it has A:\\EIECclone.dat): the controller's console "
                       "says which\n"
                     : "clone saved: A:\\AUTOLOAD.PGM (the program) and A:\\clone.dat (the registers)\n");
  return 0;
}

}  // namespace proglink
