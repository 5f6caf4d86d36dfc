// Which connection a waiting client replaces when a server's records are all
// taken, and the signed time difference the protocols' time-outs use.
#include <gtest/gtest.h>

#include <vector>

#include "comm/enet/enet.h"

namespace {

TEST(EnetSince, AStampAfterNowReadsAsNoTimeAtAll) {
  struct Case {
    u32 now, stamp, want;
  } cases[] = {
      {1000, 400, 600},
      {1000, 1000, 0},
      {1000, 1001, 0},              // stamped later in the pass than `now` was read
      {5, 0xFFFFFFFEu, 7},          // across the wrap of the millisecond count
      {0xFFFFFFFEu, 3, 0},          // a stamp past the wrap, still after now
      {0x90000000u, 0x10000000u, 0x80000000u},  // 24.9 days and more: not "just now"
      {0xC0000000u, 0x10000000u, 0xB0000000u},  // a login or check weeks old stays old
  };
  for (const Case& c : cases) EXPECT_EQ(Enet_Since(c.now, c.stamp), c.want) << c.now << " " << c.stamp;
}

TEST(EnetSlotToReplace, SilentAndNeverHeardGoFirst) {
  constexpr u32 kMin = 5000, kNow = 100000;
  struct Case {
    const char* what;
    std::vector<EnetSlotAge> slots;
    int want;
  } cases[] = {
      {"a free record takes the client by itself", {{1, 0, 1, 0, 0}, {0, 0, 0, 0, 0}}, -1},
      {"nobody silent long enough", {{1, 0, 1, kNow - 4999, 0}, {1, 0, 0, kNow - 100, 0}}, -1},
      {"the longest silence among those heard from", {{1, 0, 1, kNow - 6000, 0}, {1, 0, 1, kNow - 9000, 0}}, 1},
      {"never heard from before a longer silence", {{1, 0, 1, kNow - 60000, 0}, {1, 0, 0, kNow - 5000, 0}}, 1},
      {"never heard from, but not silent long enough", {{1, 0, 1, kNow - 60000, 0}, {1, 0, 0, kNow - 4000, 0}}, 0},
      {"a busy connection never gives way", {{1, 1, 0, kNow - 60000, 0}, {1, 0, 1, kNow - 4000, 0}}, -1},
      {"a stamp after now is no silence", {{1, 0, 0, kNow + 1, 0}, {1, 0, 1, kNow - 1, 0}}, -1},
      {"half a request from a client that never finished one gives way at once",
       {{1, 0, 1, kNow - 60000, 0}, {1, 0, 0, kNow, 1}}, 1},
      {"half a request ranks before a longer silence never heard from",
       {{1, 0, 0, kNow - 60000, 0}, {1, 0, 0, kNow - 10, 1}, {1, 0, 1, kNow - 9000, 0}}, 1},
      {"a busy connection holding half a request stays", {{1, 1, 0, kNow, 1}, {1, 0, 1, kNow - 10, 0}}, -1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Enet_SlotToReplace(c.slots.data(), static_cast<u32>(c.slots.size()), kNow, kMin), c.want) << c.what;
}

}  // namespace
