// Board devices of the simulated board: the module-bus I2C devices, the key
// shift register, the hardware clock and the watchdog.
#include <fcntl.h>
#include <sys/stat.h>
#include <pthread.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <new>
#include <thread>
#include <cstdlib>
#include <ctime>
#include <string>

#include "platform/devctl.h"
#include "platform/boardclock.h"
#include "platform/devwatch.h"
#include "platform/rootpath.h"
#include "sim/devfiles.h"
#include "sim/iomod.h"
#include "sim/sim.h"

namespace {

// --- I2C devices ----------------------------------------------------------------
struct I2cBus {
  bool dead = false;
  bool plain = true;
  int dev = -1;  // index of the addressed device, -1 none
  bool read = false;
  bool pointerSet = false;
  std::array<u8, 256> eeprom{};
  u8 eepromPtr = 0;
  u8 lm92Ptr = 0;
  std::array<u8, 8> expander{};
  u8 expanderPtr = 0;
} g_i2c;

enum Dev { kEeprom = 0, kLm92 = 1, kExpander = 2, kModule = 3 };

int DeviceAt(u8 address) {
  switch (address & 0xFE) {
    case 0xA0: return kEeprom;
    case 0x90: return kLm92;
    case 0x40: return kExpander;
    default: return -1;
  }
}

// --- keys ------------------------------------------------------------------------
struct Keys {
  u16 shift = 0xFFFF;
  u8 boardId = 0;
  int active = -1;
  u8 tapped = 0;       // keys of a tap, held for the next reads of the key lines
  int tapReads = 0;    // reads of the key lines the tap still takes (held, then let go)
  unsigned long tapSerial = 0;
  bool tapsQueued = false;  // later taps wait in the file
} g_keys;

// Taps ("board key tap"): "/sim/keys.tap" holds lines "SERIAL MASK", one a tap, in
// order. A tap holds MASK down for as many reads of the key lines as the key scan
// needs to see a stable press, then as many let go, so that each tap counts once,
// two taps of one key count twice, and none is lost however busy the controller is.
constexpr int kTapHeld = 8, kTapReads = 2 * kTapHeld;
// A tap file left from before the start is taken as seen (`prime`).
void TakeKeyTap(bool prime = false) {
  const std::string path = Root_Path("/sim/keys.tap");
  // Priming reads the file without watching it: the watch starts with the first read
  // of the key lines, as the key file's does.
  if (!prime && !DevWatch_Changed(path) && !g_keys.tapsQueued) return;
  g_keys.tapsQueued = false;
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return;
  unsigned long serial = 0, mask = 0, next = 0, nextMask = 0, last = g_keys.tapSerial;
  bool more = false;
  while (std::fscanf(f, "%lu %lu", &serial, &mask) == 2) {
    if (serial <= g_keys.tapSerial) continue;
    if (prime) {
      last = serial;
    } else if (next == 0) {
      next = serial;
      nextMask = mask;
    } else {
      more = true;
    }
  }
  std::fclose(f);
  if (prime) {
    g_keys.tapSerial = last;
    return;
  }
  if (next == 0) return;
  g_keys.tapSerial = next;
  g_keys.tapped = static_cast<u8>(nextMask & 0x3F);
  g_keys.tapReads = kTapReads;
  g_keys.tapsQueued = more;
}

// The board tool's key file, read again only after it changed.
u8 PressedKeys() {
  static std::string path;
  static u8 pressed = 0;
  const std::string now = Root_Path("/sim/keys");
  if (!DevWatch_Changed(now) && now == path) return pressed;
  path = now;
  pressed = 0;
  char text[16] = {};
  const int fd = ::open(now.c_str(), O_RDONLY);
  if (fd < 0) return 0;
  [[maybe_unused]] ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  pressed = static_cast<u8>(std::strtoul(text, nullptr, 10) & 0x3F);
  return pressed;
}

// --- watchdog -----------------------------------------------------------------------
// A kick stores its time and nothing else: no lock, no system call, so a kick
// costs a pass nothing and one from a signal handler never waits for the kick it
// interrupted. The device file shows the state to the board tool as a start, a new
// time-out or a stop leaves it; the board's device thread writes it.
struct Watchdog {
  std::atomic<int> timeout{60};
  std::atomic<bool> running{false};
  std::atomic<i64> kickedNs{0};
} g_wdt;
// The board's watchdog acts on its own: a thread of the process watches the last
// kick and, like the hardware, resets the board (ends the process) when it is late by
// the board's time: a host that keeps the pass from its processors costs it none.
// The lock guards what the device file shows and where it is; no kick takes it.
std::mutex g_wdtMutex;
using WdtLock = std::lock_guard<std::mutex>;
std::string g_wdtFile, g_wdtLog;  // the device file and the reset log, set with the time-out
std::string g_wdtShown;           // the text last handed over
std::atomic<bool> g_wdtStopShown{true};  // a stop's state is handed over
std::atomic<bool> g_wdtWatching{false};  // this process has its watching thread (a forked child has none)

// The board's time since the kick (platform/boardclock.h): the host's time less what the
// pass's thread waited for a host processor. Looked at by the watching thread and by
// whoever asks the time left; its lock guards the clock's readings alone, and no kick
// takes it.
std::mutex g_wdtClockMutex;
BoardClock g_wdtClock;
std::atomic<bool> g_wdtAged{false};  // the kick was moved back (a test's): no wait before it is taken off

// Kicked on every pass: the coarse clock costs least, and seconds are what count.
i64 CoarseNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return static_cast<i64>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The pass runs on the process's first thread. `mayWait` false: a look that never waits
// for the clock's lock (the stop's, maybe from a signal handler) counts the wall time
// when another look holds it.
// The readings are taken under the lock, the time before the thread's: a look held up
// between them (its own thread starved) sees more wait, never less, for its time.
double SinceKick(bool mayWait = true) {
  std::unique_lock<std::mutex> lock(g_wdtClockMutex, std::defer_lock);
  if (mayWait) {
    lock.lock();
  } else if (!lock.try_lock()) {
    return static_cast<double>(CoarseNs() - g_wdt.kickedNs.load()) / 1e9;
  }
  const bool aged = g_wdtAged.exchange(false);
  const i64 kick = g_wdt.kickedNs.load(), now = CoarseNs();
  ThreadTimes pass;
  const bool told = BoardClock_ThreadTimes(::getpid(), &pass);
  return static_cast<double>(g_wdtClock.Since(kick, now, told ? &pass : nullptr, aged)) / 1e9;
}

int TimeLeft(bool mayWait = true) {
  const int timeout = g_wdt.timeout.load();
  if (!g_wdt.running.load()) return timeout;
  const double left = timeout - SinceKick(mayWait);
  return left > 0 ? static_cast<int>(left) : 0;
}

// Hands the state over when it changed (the time left, in whole seconds, as of now);
// the caller holds the lock.
void PublishWdt() {
  char text[96];
  std::snprintf(text, sizeof text, "state=%s\ntimeout=%d\nleft=%d\n", g_wdt.running.load() ? "running" : "stopped",
                g_wdt.timeout.load(), TimeLeft(false));
  if (g_wdtFile.empty() || text == g_wdtShown) return;
  g_wdtShown = text;
  SimDevFile_Write(g_wdtFile, g_wdtShown);
}

[[noreturn]] void WdtBite(int timeout) {
  char text[96];
  const int n = std::snprintf(text, sizeof text, "watchdog expired after %d s without a kick: board reset\n", timeout);
  // The reset waits for nothing: a lock held elsewhere leaves the root's log.
  std::string log;
  if (g_wdtMutex.try_lock()) {
    log = g_wdtLog;
    g_wdtMutex.unlock();
  }
  if (log.empty()) log = Root_Path("/sim/watchdog.log");
  const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd >= 0) {
    [[maybe_unused]] ssize_t w = ::write(fd, text, static_cast<size_t>(n));
    ::close(fd);
  }
  std::fprintf(stderr, "%s", text);
  // What the board's registers and devices already hold is the next start's (the
  // status word of a save past its bound): the files catch up, within a bound.
  SimDevFile_Settle(1000);
  ::kill(::getpid(), SIGKILL);  // a reset: nothing of the process runs on
  for (;;) ::pause();
}

// Shows a stop unless the lock is taken (never waits for it).
void ShowStopIfFree() {
  if (!g_wdtMutex.try_lock()) return;
  if (!g_wdt.running.load()) PublishWdt();
  g_wdtStopShown.store(true);
  g_wdtMutex.unlock();
}

void WdtWatch() {
  for (;;) {
    const int timeout = g_wdt.timeout.load();
    if (g_wdt.running.load() && SinceKick() >= timeout) WdtBite(timeout);
    if (!g_wdtStopShown.load()) ShowStopIfFree();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Starts the watching thread with the first start of the watchdog.
void WdtWatchFromNowOn() {
  if (g_wdtWatching.load()) return;
  // The child of a fork has a fresh lock (the copy may be held by a thread the
  // child does not have) and starts a watching thread of its own with its first
  // kick. Nothing waits for the lock before the fork: the fatal-signal handler
  // forks its commands, maybe while the thread it interrupted holds the lock.
  static const bool forkForgets = [] {
    ::pthread_atfork(nullptr, nullptr, [] {
      new (&g_wdtMutex) std::mutex();
      new (&g_wdtClockMutex) std::mutex();
      g_wdtWatching = false;
    });
    return true;
  }();
  (void)forkForgets;
  if (g_wdtWatching.exchange(true)) return;
  // The board's watchdog is no thread of the firmware: it takes none of the
  // process's signals (slice ticks, fatal signals sent to the process).
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  std::thread(WdtWatch).detach();
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace

void SimI2c_Reset() {
  g_i2c = I2cBus{};
  g_i2c.dead = Sim_ConfigInt("i2c_dead", 0) != 0;
  // The bus's own test devices answer only when asked for, and never beside modules.
  g_i2c.plain = Sim_ConfigInt("i2c_test_devices", 0) != 0 && Sim_Config("io_slot0", "").empty() &&
                Sim_Config("io_slot1", "").empty();
  g_i2c.eeprom.fill(0xFF);
}

bool SimI2c_Start(u8 address) {
  // A fitted I/O module's device shadows the board's own at that address.
  if (!g_i2c.dead && SimIoMod_Start(address)) {
    g_i2c.dev = kModule;
    return true;
  }
  g_i2c.dev = (g_i2c.dead || !g_i2c.plain) ? -1 : DeviceAt(address);
  g_i2c.read = address & 1;
  g_i2c.pointerSet = false;
  return g_i2c.dev >= 0;
}

bool SimI2c_WriteByte(u8 b) {
  switch (g_i2c.dev) {
    case kModule: return SimIoMod_Write(b);
    case kEeprom:
      if (!g_i2c.pointerSet) g_i2c.eepromPtr = b;
      else g_i2c.eeprom[g_i2c.eepromPtr++] = b;
      break;
    case kLm92:
      if (!g_i2c.pointerSet) g_i2c.lm92Ptr = b;
      break;
    case kExpander:
      if (!g_i2c.pointerSet) g_i2c.expanderPtr = b & 7;
      else g_i2c.expander[g_i2c.expanderPtr++ & 7] = b;
      break;
    default: return false;
  }
  g_i2c.pointerSet = true;
  return true;
}

u8 SimI2c_ReadByte() {
  switch (g_i2c.dev) {
    case kModule: return SimIoMod_Read();
    case kEeprom: return g_i2c.eeprom[g_i2c.eepromPtr++];
    case kLm92: {
      // 25.0 degC: 400 sixteenths in bits 15..3.
      static constexpr u8 kTemp[2] = {0x0C, 0x80};
      const u8 v = kTemp[g_i2c.lm92Ptr & 1];
      g_i2c.lm92Ptr ^= 1;
      return v;
    }
    case kExpander: return g_i2c.expander[g_i2c.expanderPtr++ & 7];
    default: return 0xFF;
  }
}

void SimI2c_Stop() {
  if (g_i2c.dev == kModule) SimIoMod_Stop();
  g_i2c.dev = -1;
}

u32 SimI2c_Kernel(I2cCmd* cmd) {
  cmd->result = 0;
  if (cmd->direction == I2C_DIR_TIMING) {
    cmd->result = 1;
    return 1;
  }
  if (!SimI2c_Start(static_cast<u8>(cmd->address | (cmd->direction == I2C_DIR_READ ? 1 : 0)))) {
    SimI2c_Stop();
    return 0;
  }
  bool ok = true;
  for (u32 i = 0; i < cmd->length && ok; ++i) {
    if (cmd->direction == I2C_DIR_READ) cmd->buffer[i] = SimI2c_ReadByte();
    else ok = SimI2c_WriteByte(cmd->buffer[i]);
  }
  SimI2c_Stop();
  cmd->result = ok ? 1 : 0;
  return cmd->result;
}

void SimKeys_Reset() {
  g_keys = Keys{};
  g_keys.boardId = static_cast<u8>(Sim_ConfigInt("board_id", 0));
  TakeKeyTap(true);
}

void SimKeys_Latch(int channel, bool active) {
  if (!active) {
    if (g_keys.active == channel) g_keys.active = -1;
    return;
  }
  g_keys.active = channel;
  // Channel 0 carries the board identity (high byte) and the key lines (active low).
  if (channel == 0) {
    u8 keys = PressedKeys();
    if (g_keys.tapReads == 0) TakeKeyTap();
    if (g_keys.tapReads > 0) {
      if (g_keys.tapReads > kTapReads - kTapHeld) keys = static_cast<u8>(keys | g_keys.tapped);
      --g_keys.tapReads;
    }
    g_keys.shift = static_cast<u16>(g_keys.boardId << 8 | 0xC0 | (~keys & 0x3F));
  } else {
    g_keys.shift = 0xFFFF;
  }
}

void SimKeys_Clock(bool dataOut) {
  if (g_keys.active < 0) return;
  g_keys.shift = static_cast<u16>(g_keys.shift << 1 | (dataOut ? 1 : 0));
}

bool SimKeys_DataIn() { return g_keys.active >= 0 ? (g_keys.shift >> 15) & 1 : true; }

// --- "/dev/rtc0": the time as text "YYYY-MM-DD HH:MM:SS" ---------------------
// The board's clock runs on its battery while the controller is off: the text is the
// time at the start of the second the file's modification time names (a write sets it
// to when the time was taken), and a read adds the host's time since then, its
// fraction of a second as the read's age. A host clock set back adds nothing.
int SimRtc_Read(int fd, RtcTime* t) {
  char text[64] = {};
  if (::pread(fd, text, sizeof text - 1, 0) <= 0) return -1;
  int y, mo, d, h, mi, s;
  if (std::sscanf(text, "%d-%d-%d %d:%d:%d", &y, &mo, &d, &h, &mi, &s) != 6) return -1;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  struct stat st {};
  timespec now{};
  const bool fields = s >= 0 && s < 60 && mi >= 0 && mi < 60 && h >= 0 && h < 24 && d >= 1 && d <= 31 && mo >= 1 && mo <= 12;
  if (fields && ::fstat(fd, &st) == 0 && ::clock_gettime(CLOCK_REALTIME, &now) == 0) {
    const long long ns = (static_cast<long long>(now.tv_sec) - st.st_mtim.tv_sec) * 1000000000ll +
                         (now.tv_nsec - st.st_mtim.tv_nsec);
    const std::time_t off = ::timegm(&tm);
    if (ns > 0 && off != static_cast<std::time_t>(-1)) {
      const std::time_t ran = off + static_cast<std::time_t>(ns / 1000000000ll);
      std::tm out{};
      if (::gmtime_r(&ran, &out)) {
        *t = {out.tm_sec, out.tm_min, out.tm_hour, out.tm_mday, out.tm_mon, out.tm_year, ns % 1000000000ll / 1000};
        return 0;
      }
    }
  }
  *t = {s, mi, h, d, mo - 1, y - 1900, 0};
  return 0;
}

int SimRtc_Write(int, const RtcTime* t) {
  char text[64];
  const int n = std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d\n", t->year + 1900, t->mon + 1,
                              t->mday, t->hour, t->min, t->sec);
  // Stamped with when the time was taken, not when it reached the file: the time
  // between (up to a second, more on a loaded machine or a busy disk) is not lost at
  // every stop.
  timespec when{};
  if (::clock_gettime(CLOCK_REALTIME, &when) != 0) return -1;
  const long long ns = static_cast<long long>(when.tv_sec) * 1000000000ll + when.tv_nsec -
                       (t->ageUs > 0 ? t->ageUs * 1000ll : 0);
  when.tv_sec = static_cast<std::time_t>(ns / 1000000000ll);
  when.tv_nsec = static_cast<long>(ns % 1000000000ll);
  SimDevFile_Write(Root_Path("/dev/rtc0"), {text, static_cast<size_t>(n)}, &when);
  return 0;
}

// --- "/dev/watchdog" -------------------------------------------------------------------
void SimWdt_Reset() {
  WdtLock lock(g_wdtMutex);
  g_wdt.timeout.store(60);
  g_wdt.running.store(false);
  g_wdt.kickedNs.store(0);
  g_wdtFile.clear();
  g_wdtShown.clear();
  std::lock_guard<std::mutex> clock(g_wdtClockMutex);
  g_wdtClock = BoardClock{};
}

void SimWdt_Age(double seconds) {
  g_wdt.kickedNs.fetch_sub(static_cast<i64>(seconds * 1e9));
  g_wdtAged.store(true);
}

int SimWdt_SetTimeout(int, int seconds) {
  if (seconds < 1) return -1;
  WdtLock lock(g_wdtMutex);
  g_wdt.timeout.store(seconds);
  g_wdt.kickedNs.store(CoarseNs());
  g_wdt.running.store(true);
  g_wdtFile = Root_Path("/dev/watchdog");
  g_wdtLog = Root_Path("/sim/watchdog.log");
  PublishWdt();
  WdtWatchFromNowOn();
  return 0;
}

int SimWdt_TimeLeft(int, int* seconds) {
  *seconds = TimeLeft();
  return 0;
}

int SimWdt_Write(int, char c) {
  if (c == 'V') {
    // The stop comes also from the fatal-signal handler, which may have interrupted
    // the thread that holds the lock: it never waits for it. The watching thread
    // shows the stop when the lock was taken.
    g_wdt.running.store(false);
    g_wdtStopShown.store(false);
    ShowStopIfFree();
    return 0;
  }
  g_wdt.kickedNs.store(CoarseNs());
  g_wdt.running.store(true);
  WdtWatchFromNowOn();
  return 0;
}
