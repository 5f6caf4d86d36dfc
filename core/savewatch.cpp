#include "core/savewatch.h"

#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <mutex>

#include "platform/boardclock.h"
#include "platform/monoclock.h"
#include "platform/system.h"

namespace {

// Each save under way has a slot of its own, so that each is watched to its own end
// whatever other thread saves beside it. Only a save of the main pass's thread holds
// the pass: the watchdog is fed for that one alone, and a pass hung elsewhere while
// another thread saves is still the watchdog's to catch.
// A slot may be freed and taken by another save while the watchdog thread reads it:
// the save's fields are written between two steps of `seq` (odd while they change),
// and a reading that saw `seq` move is read again, so it is one save's, never parts of
// two. No lock: the pass never waits on the watchdog thread.
struct SaveSlot {
  std::atomic<bool> taken{false};
  std::atomic<u64> seq{0};
  std::atomic<i64> sinceNs{0};  // start of the save, 0 while the slot is free
  std::atomic<int> tid{0};      // the saving thread
  std::atomic<i64> waitAtStart{-1};  // its run-queue wait as the save began, -1 not read
  std::atomic<bool> holdsPass{false};
  std::atomic<bool> oneOfMany{false};
};
// One save's fields as read together.
struct SaveRead {
  u64 seq;
  i64 since, waitAtStart;
  int tid;
  bool holdsPass, oneOfMany;
};
std::atomic<void (*)()> g_readHook{nullptr};
// A call a pass may make any number of times holds the pass only once it has waited
// this long. The watchdog thread looks in every half second, and a pass looping on
// short calls is inside one at most of its looks: fed there, it would never be reset.
constexpr i64 kOneOfManyHoldsNs = 1'000'000'000;
// More threads than this saving at once go unwatched (there are a handful).
constexpr int kSaveSlots = 16;
std::array<SaveSlot, kSaveSlots> g_saves;
thread_local int t_saveDepth = 0;  // this thread's nesting; the outermost takes the slot
std::atomic<int> g_saveBoundS{0};  // 0: not yet read

// The main pass runs on the process's first thread (main()). Asked once per thread: the
// two system calls cost more than all the rest of a watch, which an IEC program's file
// calls pay at each call. A child forked from the pass's thread is that thread's copy.
struct ThisThread {
  int tid;
  bool onPass;
};
const ThisThread& Me() {
  thread_local const ThisThread me{static_cast<int>(::gettid()), ::gettid() == ::getpid()};
  return me;
}

// A save's age is the board's time since it began (platform/boardclock.h): a busy host
// that keeps the saving thread off its processors adds nothing, so the bound is the
// storage's alone. Each slot's clock is the checker's own, afresh for another thread,
// and set to the thread's wait as the save began where the save read it.
std::mutex g_checkLock;
struct SlotClock {
  BoardClock clock;
  int tid = 0;
  i64 since = 0;
  u64 reportedSeq = 0;  // the save told past its bound (its slot's `seq`), 0 none
};
std::array<SlotClock, kSaveSlots> g_saveClocks;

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

SaveUnderWay::SaveUnderWay() { Begin(false); }

SaveUnderWay::SaveUnderWay(OneOfMany) : freshStart_(false) { Begin(true); }

void SaveUnderWay::Begin(bool oneOfMany) {
  if (t_saveDepth++ > 0) return;
  for (int i = 0; i < kSaveSlots; ++i) {
    SaveSlot& s = g_saves[i];
    bool free = false;
    if (!s.taken.compare_exchange_strong(free, true)) continue;
    s.seq.fetch_add(1);
    s.holdsPass.store(Me().onPass);
    s.tid.store(Me().tid);
    s.oneOfMany.store(oneOfMany);
    // A save off the pass reads its thread's wait as it begins. The pass does not pay
    // that read (a ladder program's file calls are made at each pass): its save's wait
    // at the start is taken as low as the looks allow, as a kick's is, and a call made
    // any number of times likewise.
    const i64 since = Mono_Ns();
    ThreadTimes atStart;
    const bool read = !oneOfMany && !Me().onPass && BoardClock_ThreadTimes(Me().tid, &atStart);
    s.waitAtStart.store(read ? atStart.wait : -1);
    s.sinceNs.store(since);
    s.seq.fetch_add(1);
    slot_ = i;
    return;
  }
}

SaveUnderWay::~SaveUnderWay() {
  --t_saveDepth;
  if (slot_ < 0) return;
  SaveSlot& s = g_saves[slot_];
  const bool holdsPass = s.holdsPass.load();
  s.seq.fetch_add(1);
  s.sinceNs.store(0);
  s.seq.fetch_add(1);
  s.taken.store(false);
  if (holdsPass && freshStart_) TickleWatchdogReal();  // the pass starts afresh after the wait
}

int Save_Fsync(int fd) {
  SaveUnderWay guard;
  return ::fsync(fd);
}

void SaveWatch_SetBound(int seconds) { g_saveBoundS.store(seconds > 0 ? seconds : 0); }

namespace {

// The save in slot `s` read whole: false when the slot is free, or changing at every
// try (a save of microseconds, nothing to watch).
bool ReadSlot(const SaveSlot& s, SaveRead* r) {
  for (int tries = 0; tries < 4; ++tries) {
    r->seq = s.seq.load();
    if (r->seq & 1) continue;
    r->since = s.sinceNs.load();
    if (r->since == 0) return false;
    if (auto hook = g_readHook.load()) hook();
    r->tid = s.tid.load();
    r->waitAtStart = s.waitAtStart.load();
    r->holdsPass = s.holdsPass.load();
    r->oneOfMany = s.oneOfMany.load();
    if (s.seq.load() == r->seq) return true;
  }
  return false;
}

}  // namespace

void SaveWatch_SetReadHook(void (*hook)()) { g_readHook.store(hook); }

bool SaveWatch_Check(i64 nowNs, void (*overdueReport)(int boundS)) {
  const int bound = SaveBoundS();
  bool feed = false, overdue = false;
  std::lock_guard<std::mutex> checking(g_checkLock);
  for (int i = 0; i < kSaveSlots; ++i) {
    SaveRead s;
    if (!ReadSlot(g_saves[i], &s)) continue;
    const i64 since = s.since;
    SlotClock& c = g_saveClocks[i];
    const int tid = s.tid;
    if (c.tid != tid || c.since != since) {
      if (c.tid != tid) c = SlotClock{BoardClock{}, tid, since, c.reportedSeq};
      c.since = since;
      if (const i64 atStart = s.waitAtStart; atStart >= 0) {
        c.clock = BoardClock{};
        ThreadTimes started;
        started.wait = atStart;
        c.clock.Since(since, since, &started);
      }
    }
    // `nowNs` was taken before this reading: a check held up between them sees more
    // wait for its time, never less.
    ThreadTimes saver;
    const bool told = BoardClock_ThreadTimes(tid, &saver);
    const i64 age = c.clock.Since(since, nowNs, told ? &saver : nullptr);
    if (age < static_cast<i64>(bound) * 1'000'000'000) {
      feed = feed || (s.holdsPass && (!s.oneOfMany || age >= kOneOfManyHoldsNs));
      continue;
    }
    overdue = true;
    if (c.reportedSeq != s.seq) {
      c.reportedSeq = s.seq;
      overdueReport(bound);
    }
  }
  // A storage that holds any save past its bound is taken as stuck: the pass's
  // save on it is not fed either.
  if (feed && !overdue) TickleWatchdogReal();
  return overdue;
}
