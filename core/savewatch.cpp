#include "core/savewatch.h"

#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>

#include "platform/monoclock.h"
#include "platform/system.h"

namespace {

// Each save under way has a slot of its own, so that each is watched to its own end
// whatever other thread saves beside it. Only a save of the main pass's thread holds
// the pass: the watchdog is fed for that one alone, and a pass hung elsewhere while
// another thread saves is still the watchdog's to catch.
struct SaveSlot {
  std::atomic<bool> taken{false};
  std::atomic<i64> sinceNs{0};  // start of the save, 0 while the slot is being filled or free
  std::atomic<bool> holdsPass{false};
  std::atomic<bool> reported{false};
};
// More threads than this saving at once go unwatched (there are a handful).
constexpr int kSaveSlots = 16;
std::array<SaveSlot, kSaveSlots> g_saves;
thread_local int t_saveDepth = 0;  // this thread's nesting; the outermost takes the slot
std::atomic<int> g_saveBoundS{0};  // 0: not yet read

// The main pass runs on the process's first thread (main()).
bool OnPassThread() { return ::gettid() == ::getpid(); }

int SaveBoundS() {
  int bound = g_saveBoundS.load();
  if (bound > 0) return bound;
  bound = kSaveBoundS;
#ifdef CONTROLLER_HOST
  // The simulated board's storage may be given a shorter bound (tests of a slow storage).
  if (const char* env = std::getenv("CONTROLLER_SAVE_BOUND_S")) {
    const long v = std::strtol(env, nullptr, 10);
    if (v > 0 && v <= 3600) bound = static_cast<int>(v);
  }
#endif
  g_saveBoundS.store(bound);
  return bound;
}

}  // namespace

SaveUnderWay::SaveUnderWay() {
  if (t_saveDepth++ > 0) return;
  for (int i = 0; i < kSaveSlots; ++i) {
    SaveSlot& s = g_saves[i];
    bool free = false;
    if (!s.taken.compare_exchange_strong(free, true)) continue;
    s.holdsPass.store(OnPassThread());
    s.reported.store(false);
    s.sinceNs.store(Mono_Ns());
    slot_ = i;
    return;
  }
}

SaveUnderWay::SaveUnderWay(OneOfMany) : SaveUnderWay() { freshStart_ = false; }

SaveUnderWay::~SaveUnderWay() {
  --t_saveDepth;
  if (slot_ < 0) return;
  SaveSlot& s = g_saves[slot_];
  const bool holdsPass = s.holdsPass.load();
  s.sinceNs.store(0);
  s.taken.store(false);
  if (holdsPass && freshStart_) TickleWatchdogReal();  // the pass starts afresh after the wait
}

int Save_Fsync(int fd) {
  SaveUnderWay guard;
  return ::fsync(fd);
}

void SaveWatch_SetBound(int seconds) { g_saveBoundS.store(seconds > 0 ? seconds : 0); }

bool SaveWatch_Check(i64 nowNs, void (*overdueReport)(int boundS)) {
  const int bound = SaveBoundS();
  bool feed = false, overdue = false;
  for (SaveSlot& s : g_saves) {
    const i64 since = s.sinceNs.load();
    if (since == 0) continue;
    if (nowNs - since < static_cast<i64>(bound) * 1'000'000'000) {
      feed = feed || s.holdsPass.load();
      continue;
    }
    overdue = true;
    if (!s.reported.exchange(true)) overdueReport(bound);
  }
  // A storage that holds any save past its bound is taken as stuck: the pass's
  // save on it is not fed either.
  if (feed && !overdue) TickleWatchdogReal();
  return overdue;
}
