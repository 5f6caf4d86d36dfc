// Which connection a waiting client replaces when a server's records are all
// taken, and the signed time difference the protocols' time-outs use.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "comm/enet/enet.h"
#include "support/loopback.h"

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
      {"a free record takes the client by itself", {{1, 0, 1, 0, 0, 0}, {0, 0, 0, 0, 0, 0}}, -1},
      {"nobody silent long enough", {{1, 0, 1, kNow - 4999, 0, 0}, {1, 0, 0, kNow - 100, 0, 0}}, -1},
      {"the longest silence among those heard from", {{1, 0, 1, kNow - 6000, 0, 0}, {1, 0, 1, kNow - 9000, 0, 0}}, 1},
      {"never heard from before a longer silence", {{1, 0, 1, kNow - 60000, 0, 0}, {1, 0, 0, kNow - 5000, 0, 0}}, 1},
      {"never heard from, but not silent long enough", {{1, 0, 1, kNow - 60000, 0, 0}, {1, 0, 0, kNow - 4000, 0, 0}}, 0},
      {"a busy connection never gives way", {{1, 1, 0, kNow - 60000, 0, 0}, {1, 0, 1, kNow - 4000, 0, 0}}, -1},
      {"a stamp after now is no silence", {{1, 0, 0, kNow + 1, 0, 0}, {1, 0, 1, kNow - 1, 0, 0}}, -1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Enet_SlotToReplace(c.slots.data(), static_cast<u32>(c.slots.size()), kNow, kMin), c.want) << c.what;
}

// Half a request: a grace before it gives way, so that a client on a slow path
// finishes a request that comes in two segments; past it the connection that
// has held its record longest without a whole request goes first, and a working
// client stays while a half request is still in its grace.
TEST(EnetSlotToReplace, HalfARequestGivesWayAfterItsGraceTricklersFirst) {
  constexpr u32 kMin = 5000, kNow = 100000, kGrace = ENET_HALF_GRACE_MS;
  static_assert(kGrace > 1000 && kGrace + 500 <= 2500, "past a slow path's gap, a fresh client served within 2.5 s");
  struct Case {
    const char* what;
    std::vector<EnetSlotAge> slots;
    int want;
  } cases[] = {
      {"a first request split, its second segment due: it stays",
       {{1, 0, 1, kNow - 900, 0, 0}, {1, 0, 0, kNow - (kGrace - 1), 1, kNow - 10, kNow - (kGrace - 1)}}, -1},
      {"a first request half sent its whole grace since the connect gives way",
       {{1, 0, 1, kNow - 900, 0, 0}, {1, 0, 0, kNow - kGrace, 1, kNow - 10, kNow - kGrace}}, 1},
      {"a first request that trickled while it waited in the queue: its grace ran out before the accept",
       {{1, 0, 1, kNow - 900, 0, 0}, {1, 0, 0, kNow - 10, 1, kNow - 10, kNow - kGrace - 1000}}, 1},
      {"a working client's next request split: its grace runs from its first bytes",
       {{1, 0, 1, kNow - 900, 0, 0}, {1, 0, 1, kNow - 60000, 1, kNow - (kGrace - 1)}}, -1},
      {"a working client's request half sent past its grace gives way",
       {{1, 0, 1, kNow - 900, 0, 0}, {1, 0, 1, kNow - 60000, 1, kNow - kGrace}}, 1},
      {"half a request never heard from goes before a working client's",
       {{1, 0, 1, kNow - 60000, 1, kNow - 9000}, {1, 0, 0, kNow - 2000, 1, kNow - 2000, kNow - 2000}}, 1},
      {"of two tricklers, the one holding its record longest",
       {{1, 0, 0, kNow - 2000, 1, kNow - 2000, kNow - 2000},
        {1, 0, 0, kNow - 4000, 1, kNow - 3000, kNow - 4000},
        {1, 0, 0, kNow - 3000, 1, 0, kNow - 3000}},
       1},
      {"half a request before a longer silence",
       {{1, 0, 0, kNow - 60000, 0, 0}, {1, 0, 0, kNow - 2000, 1, 0, kNow - 2000}}, 1},
      {"a silent working client stays while a half request is in its grace",
       {{1, 0, 1, kNow - 6000, 0, 0}, {1, 0, 0, kNow - 100, 1, kNow - 100, kNow - 100}}, -1},
      {"a silent one never heard from need not wait for it",
       {{1, 0, 0, kNow - 6000, 0, 0}, {1, 0, 0, kNow - 100, 1, kNow - 100, kNow - 100}}, 0},
      {"a busy connection holding half a request stays", {{1, 1, 0, kNow - 9000, 1, kNow - 9000}, {1, 0, 1, kNow - 10, 0, 0}}, -1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Enet_SlotToReplace(c.slots.data(), static_cast<u32>(c.slots.size()), kNow, kMin), c.want) << c.what;
}

// The account every server keeps: the partial-request bound from a request's
// first bytes, a whole request restarting it, the accept's silence counted from
// the connection's last byte in the queue and its handshake from the handshake.
TEST(EnetHold, TheRequestTimerAndTheAccept) {
  EnetHold h{};
  EnetHold_Accept(h, 10000, 3000, 5000);
  EXPECT_EQ(h.stamp, 7000u);
  EXPECT_EQ(h.handshake, 5000u);
  EXPECT_EQ(EnetHold_Age(h, false, true).handshake, 5000u);
  EXPECT_FALSE(h.heard);
  EnetHold_Accept(h, 10000, 600000, 600000);
  EXPECT_EQ(h.stamp, 10000u - 60000u) << "the wait counted is bounded";
  EXPECT_EQ(h.handshake, 10000u - 60000u);
  EnetHold_Accept(h, 10000, 0, 0);
  EXPECT_FALSE(EnetHold_Pass(h, true, false, 10100));  // the first bytes
  EXPECT_EQ(h.halfSince, 10100u);
  EXPECT_FALSE(EnetHold_Pass(h, true, false, 10100 + ENET_PARTIAL_MS)) << "more bytes of it keep no time";
  EXPECT_TRUE(EnetHold_Pass(h, true, false, 10101 + ENET_PARTIAL_MS));
  EXPECT_FALSE(EnetHold_Pass(h, true, true, 20000)) << "a whole request starts it afresh for the bytes behind";
  EXPECT_EQ(h.halfSince, 20000u);
  EXPECT_TRUE(h.heard);
  EXPECT_EQ(h.stamp, 20000u);
  EXPECT_FALSE(EnetHold_Pass(h, false, false, 30000));
  EXPECT_EQ(h.halfSince, 0u);
}

// What the kernel tells of a connection that sent a byte while it waited to be
// accepted: its quiet counts from that byte, its age from the handshake (the two
// a server's accept takes for the silence and for the first request's grace).
TEST(EnetPeer, AConnectionThatSentWhileQueuedIsAsOldAsItsHandshake) {
  using Clock = std::chrono::steady_clock;
  const auto ms = [](Clock::duration d) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  };
  uint16_t port = 0;
  const int srv = LoopbackListen(&port, 4);
  ASSERT_GE(srv, 0);
  const int c = LoopbackConnect(port);
  ASSERT_GE(c, 0);
  const Clock::time_point connected = Clock::now();
  ::poll(nullptr, 0, 300);
  ASSERT_EQ(::send(c, "x", 1, MSG_NOSIGNAL), 1);
  const Clock::time_point sent = Clock::now();
  ::poll(nullptr, 0, 100);
  const Clock::time_point before = Clock::now();
  const int s = ::accept4(srv, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(s, 0);
  const long age = Enet_PeerAgeMs(s), quiet = Enet_PeerQuietMs(s);
  const Clock::time_point after = Clock::now();
  // The kernel counts in ticks of a few milliseconds.
  constexpr long kTick = 20;
  EXPECT_GE(age + kTick, ms(before - connected)) << "the age counts from the handshake";
  EXPECT_LE(quiet, ms(after - sent) + kTick) << "the quiet counts from the byte";
  EXPECT_GE(quiet + kTick, ms(before - sent));
  EXPECT_GE(age - quiet + kTick, 300) << "the byte came 300 ms after the handshake";
  ::close(s);
  ::close(c);
  ::close(srv);
}

}  // namespace
