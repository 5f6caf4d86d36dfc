// The time the board's watchdog counts since a kick: the host's wall time less what the
// pass's thread waited, ready to run, for a host processor. Readings handed in.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "sim/wdtclock.h"

namespace {

i64 Ns(double s) { return static_cast<i64>(std::llround(s * 1e9)); }

struct Look {
  double kick, now, wait;  // seconds; wait < 0: the host tells none
  bool afresh = false;
};

TEST(WdtClock, CountsWhatTheBoardsProcessorWouldSeeSinceTheKick) {
  struct Case {
    const char* what;
    std::vector<Look> looks;
    double board;  // the board's seconds since the kick at the last look
  } cases[] = {
      {"starved 8 s, ran 0.1 s: not expired", {{0, 0, 10}, {0, 4, 14}, {0, 8.1, 18}}, 0.1},
      {"looped 5 s on an idle host: expired", {{0, 0, 10}, {0, 2.5, 10}, {0, 5, 10}}, 5},
      {"looped 5 s on a busy host, waiting 3 s besides: expired", {{0, 0, 10}, {0, 8, 13}}, 5},
      {"blocked 5 s, then waited 0.2 s for a processor: expired", {{0, 0, 10}, {0, 5.2, 10.2}}, 5},
      {"the host tells no wait: the wall time", {{0, 0, -1}, {0, 8, -1}}, 8},
      // The kick came after 3 s starved, and was first seen 0.2 s later: of the wait
      // before that look, at most those 0.2 s are taken off, so the hang after it is
      // reset in its sixth second, not three seconds late.
      {"a kick after a starved stretch, then a hang", {{0, 0, 10}, {3, 3.2, 13.1}, {3, 8.3, 13.1}}, 5.1},
      {"a kick after a starved stretch, seen at once", {{0, 0, 10}, {3, 3, 13}, {3, 4, 13.5}}, 0.5},
      // A test moves the kick back: the time it moved is the board's, whatever the
      // thread waited meanwhile.
      {"a kick moved back 3.5 s", {{0, 0, 10}, {-3.5, 0.05, 10.5, true}}, 3.55},
      {"a kick moved back 3.5 s, then starved 0.5 s", {{0, 0, 10}, {-3.5, 0.05, 10.5, true}, {-3.5, 0.6, 11}}, 3.6},
      // A forked child reads its own thread's count, below the parent's: nothing is taken off.
      {"a count below the kick's", {{0, 0, 10}, {0, 5, 0.5}}, 5},
      // The kick's time and the reading come apart (a coarse clock): never below zero.
      {"a look before the kick's time", {{0, 0, 10}, {1, 0.99, 10}}, 0},
  };
  for (const Case& c : cases) {
    WdtClock clock;
    i64 board = 0;
    for (const Look& l : c.looks)
      board = clock.SinceKick(Ns(l.kick), Ns(l.now), l.wait < 0 ? -1 : Ns(l.wait), l.afresh);
    EXPECT_NEAR(board / 1e9, c.board, 1e-6) << c.what;
    EXPECT_EQ(board >= Ns(5), c.board >= 5) << c.what;
  }
}

}  // namespace
