// The board's time since a moment (a watchdog kick, a save's start): the host's wall
// time less what the thread waited, ready to run, for a host processor. The rule with
// readings handed in, then the simulated watchdog on this process with the host's own
// (the save bound: tests/core/progstore).
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <thread>
#include <vector>

#include "platform/boardclock.h"
#include "sim/devfiles.h"
#include "sim/sim.h"
#include "support/one_processor.h"
#include "support/temp_root.h"

namespace {

i64 Ns(double s) { return static_cast<i64>(std::llround(s * 1e9)); }

// One look: the kick's time and now, and the thread's times as the host tells them
// (seconds; run < 0: nothing told).
struct Look {
  double kick, now;
  double run, wait;
  int slices;
  bool ready;
  bool afresh = false;
};
constexpr double kNone = -1;

TEST(BoardClock, CountsWhatTheBoardsProcessorWouldSeeSinceTheKick) {
  struct Case {
    const char* what;
    std::vector<Look> looks;
    double board;  // the board's seconds since the kick at the last look
  } cases[] = {
      // Starved in one wait, which the host tells only as it ends: seen at the looks as
      // a thread ready to run that neither ran nor was given a processor.
      {"starved 8 s in one wait, not yet told: not expired",
       {{0, 0, 1, 10, 5, true}, {0, 4, 1, 10, 5, true}, {0, 8, 1, 10, 5, true}}, 0},
      {"that wait told as it ends, after 0.1 s run: not taken off twice",
       {{0, 0, 1, 10, 5, true}, {0, 4, 1, 10, 5, true}, {0, 8, 1, 10, 5, true}, {0, 8.1, 1.1, 18, 6, true}}, 0.1},
      {"starved 8 s in many short waits, ran 0.1 s: not expired",
       {{0, 0, 1, 10, 5, true}, {0, 4, 1.05, 14, 20, true}, {0, 8.1, 1.1, 18, 40, true}}, 0.1},
      {"looped 5 s on an idle host: expired",
       {{0, 0, 1, 10, 5, true}, {0, 2.5, 3.5, 10, 5, true}, {0, 5, 6, 10, 5, true}}, 5},
      {"looped 5 s on a busy host, waiting 3 s besides: expired",
       {{0, 0, 1, 10, 5, true}, {0, 8, 6, 13, 30, true}}, 5},
      {"asleep 5 s at every look: expired",
       {{0, 0, 1, 10, 5, false}, {0, 2.5, 1, 10, 5, false}, {0, 5, 1, 10, 5, false}}, 5},
      {"blocked 5 s, then waited 0.2 s for a processor: expired",
       {{0, 0, 1, 10, 5, false}, {0, 5.2, 1.01, 10.2, 6, true}}, 5},
      {"the host tells nothing: the wall time", {{0, 0, kNone, 0, 0, false}, {0, 8, kNone, 0, 0, false}}, 8},
      // The kick came after 3 s starved, and was first seen 0.2 s later: of the wait
      // before that look, at most those 0.2 s are taken off, so the hang after it is
      // reset in its sixth second, not three seconds late.
      {"a kick after a starved stretch, then a hang",
       {{0, 0, 1, 10, 5, true}, {3, 3.2, 1.01, 13.1, 6, true}, {3, 8.3, 6.11, 13.1, 6, true}}, 5.1},
      {"a kick after a starved stretch, seen at once",
       {{0, 0, 1, 10, 5, true}, {3, 3, 1.01, 13, 6, true}, {3, 4, 1.02, 13.5, 7, true}}, 0.5},
      // A kick first looked at late: nothing before that look is taken off.
      {"first looked at 0.4 s after the kick, then starved 1 s",
       {{0, 0.4, 1, 10.3, 5, true}, {0, 1.4, 1, 10.3, 5, true}}, 0.4},
      // A test moves the kick back: the time it moved is the board's, whatever the
      // thread waited meanwhile.
      {"a kick moved back 3.5 s", {{0, 0, 1, 10, 5, true}, {-3.5, 0.05, 1.01, 10.5, 6, true, true}}, 3.55},
      {"a kick moved back 3.5 s, then starved 0.5 s",
       {{0, 0, 1, 10, 5, true}, {-3.5, 0.05, 1.01, 10.5, 6, true, true}, {-3.5, 0.6, 1.02, 11, 7, true}}, 3.6},
      // The thread that looks is running, not waiting, whatever the clock handed in.
      {"the looking thread itself, a clock handed in 5 s on",
       {{0, 0, 1, 10, 5, false}, {0, 5, 1.001, 10, 5, false}}, 5},
      // A forked child reads its own thread's counts, below the parent's: nothing is taken off.
      {"counts below the kick's", {{0, 0, 1, 10, 5, true}, {0, 5, 0.01, 0.5, 1, true}}, 5},
      // The kick's time and the reading come apart (a coarse clock): never below zero.
      {"a look before the kick's time", {{0, 0, 1, 10, 5, true}, {1, 0.99, 1, 10, 5, true}}, 0},
  };
  for (const Case& c : cases) {
    BoardClock clock;
    i64 board = 0;
    for (const Look& l : c.looks) {
      ThreadTimes t;
      t.run = Ns(l.run);
      t.wait = Ns(l.wait);
      t.slices = l.slices;
      t.ready = l.ready;
      board = clock.Since(Ns(l.kick), Ns(l.now), l.run < 0 ? nullptr : &t, l.afresh);
    }
    EXPECT_NEAR(board / 1e9, c.board, 1e-6) << c.what;
    EXPECT_EQ(board >= Ns(5), c.board >= 5) << c.what;
  }
}

// The wait the host has told of thread `tid` so far (ns), -1 none.
i64 ToldWait(int tid) {
  ThreadTimes t;
  return BoardClock_ThreadTimes(tid, &t) ? t.wait : -1;
}

// The watchdog on this process's pass (its first thread), with a time-out of 1 s: kept
// from the host's processors, ready to run, far past the time-out, the pass is not
// reset; looping or blocked as long, it is. The readings are the host's own.
void StarvedPastTheTimeOut() {
  // The board's threads and the busy one are started, and the device files written,
  // before the kick the test counts from: a pass that waits for another thread (its
  // start, a lock it holds) while the host holds that one waits in the board's time.
  SimWdt_SetTimeout(0, 600);
  cpu_set_t one;
  if (!OneAllowedProcessor(&one)) std::_Exit(5);
  // A busy thread and the pass on one processor, the pass last in line: it stays ready
  // to run, and runs only now and then. The busy thread ends once the pass has waited
  // for the processor 2.5 times the time-out.
  const int pass = ::getpid();
  std::atomic<bool> go{false}, done{false};
  std::thread busy([&] {
    if (::pthread_setaffinity_np(::pthread_self(), sizeof one, &one) != 0) std::_Exit(6);
    while (!go.load()) {
    }
    const i64 from = ToldWait(pass);
    while (ToldWait(pass) - from < 2'500'000'000) {
    }
    done.store(true);
  });
  if (!SimDevFile_Settle(60000)) std::_Exit(8);
  SimWdt_SetTimeout(0, 1);  // its watching thread may run on any processor
  const sched_param none{};
  if (::sched_setaffinity(0, sizeof one, &one) != 0 || ::sched_setscheduler(0, SCHED_IDLE, &none) != 0) std::_Exit(7);
  go.store(true);
  while (!done.load()) {
  }
  // Not joined: the pass would wait, blocked, for a busy thread the host may hold in
  // turn, and that wait is the board's.
  std::_Exit(0);
}

void LoopsPastTheTimeOut() {
  SimWdt_SetTimeout(0, 1);
  volatile u64 n = 0;
  for (;;) n = n + 1;
}

void BlockedPastTheTimeOut() {
  SimWdt_SetTimeout(0, 1);
  for (;;) ::pause();
}

TEST(BoardClockDeathTest, APassStarvedByTheHostIsNotResetOneThatLoopsOrBlocksIs) {
  if (ToldWait(::getpid()) < 0) GTEST_SKIP() << "this host's kernel keeps no scheduler statistics";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* what;
    void (*pass)();
    bool reset;
  } cases[] = {{"starved", StarvedPastTheTimeOut, false},
               {"looping", LoopsPastTheTimeOut, true},
               {"blocked", BlockedPastTheTimeOut, true}};
  for (const Case& c : cases) {
    TempRoot root;
    EXPECT_EXIT(
        {
          ::alarm(120);  // neither an end nor a reset: the wait ends another way
          c.pass();
        },
        [&](int status) {
          return c.reset ? WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL
                         : WIFEXITED(status) && WEXITSTATUS(status) == 0;
        },
        c.reset ? "watchdog expired after 1 s without a kick" : "")
        << c.what;
  }
}

}  // namespace
