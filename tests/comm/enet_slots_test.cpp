// Which connection a waiting client replaces when a server's records are all
// taken, and the signed time difference the protocols' time-outs use.
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "comm/enet/enet.h"
#include "support/wait_until.h"
#include "support/loopback.h"

namespace {

TEST(ConnSince, AStampAfterNowReadsAsNoTimeAtAll) {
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
  for (const Case& c : cases) EXPECT_EQ(Conn_Since(c.now, c.stamp), c.want) << c.now << " " << c.stamp;
}

// A record's account as a server builds it: accepted `handshakeAgo` before
// `now`, then a whole request `lastRequestAgo` before it (none when 0), then
// the first bytes of a request not yet whole `halfAgo` before it (none when 0).
constexpr u32 kNow = 100000;
ConnHold Account(u32 handshakeAgo, u32 lastRequestAgo = 0, u32 halfAgo = 0) {
  ConnHold h{};
  ConnHold_Accept(h, kNow - handshakeAgo, 0, 0);
  if (lastRequestAgo) ConnHold_PassCloses(h, false, true, kNow - lastRequestAgo);
  if (halfAgo) ConnHold_PassCloses(h, true, false, kNow - halfAgo);
  return h;
}
ConnSlot Silent(const ConnHold& h) { return ConnSlot::Held(h, ConnHolds::Nothing); }
ConnSlot Half(const ConnHold& h) { return ConnSlot::Held(h, ConnHolds::HalfARequest); }
ConnSlot Working(const ConnHold& h) { return ConnSlot::Held(h, ConnHolds::Work); }

// One connection more than the server serves: one that has
// not sent a whole request gives way once its look is over, whatever it holds
// and however many came before it; a working client only once silent a minute,
// and never while a newcomer is still in its look.
TEST(ConnSlotToReplace, WhoGivesWay) {
  constexpr u32 kLook = CONN_LOOK_MS, kSilent = CONN_KEEP_MS, kGrace = CONN_LOOK_MS;
  static_assert(CONN_KEEP_MS >= 60000, "a client polling every few seconds up to a minute keeps its place");
  static_assert(kLook + 1000 <= 2500, "a fresh client behind a queue that says nothing is served within 2.5 s");
  struct Case {
    const char* what;
    std::vector<ConnSlot> slots;
    int want;
  } cases[] = {
      {"no more connections than served", {Silent(Account(60000)), ConnSlot()}, -1},
      {"a newcomer in its look stays", {Silent(Account(60000, 100)), Silent(Account(kLook - 1))}, -1},
      {"a newcomer that says nothing goes once its look is over",
       {Silent(Account(60000, 100)), Silent(Account(kLook))}, 1},
      {"half a request never whole goes as well", {Silent(Account(60000, 100)), Half(Account(kLook, 0, 10))}, 1},
      {"a whole newcomer stays; the one never heard from goes once its look is over",
       {Silent(Account(kLook + 10, 50)), Half(Account(kLook + 1, 0, 1))}, 1},
      {"never heard from and silent before half a request",
       {Half(Account(9000, 0, 10)), Silent(Account(kLook))}, 1},
      {"of those never heard from, the oldest",
       {Silent(Account(2000)), Silent(Account(3000)), Silent(Account(1500))}, 1},
      {"a first request split on a slow path stays while a silent newcomer is in its look",
       {Half(Account(kLook + 500, 0, 10)), Silent(Account(kLook - 1))}, -1},
      {"... and the newcomer goes once its look is over",
       {Half(Account(kLook + 501, 0, 10)), Silent(Account(kLook))}, 1},
      {"half a first request goes beside a newcomer that sent bytes",
       {Half(Account(kLook + 500, 0, 10)), Half(Account(kLook - 1, 0, 1))}, 0},
      {"a connection with work never goes", {Working(Account(60000)), Silent(Account(60000, 100))}, -1},
      {"working clients: none silent long enough", {Silent(Account(60000, kSilent - 1)), Silent(Account(9, 1))}, -1},
      {"a poller silent 7 s stays beside a one-shot client answered in a spare record",
       {Silent(Account(600000, 7000)), Silent(Account(600000, 7000)), Silent(Account(3, 1))}, -1},
      {"... and beside the one-shot client still sending its request",
       {Silent(Account(600000, 9000)), Half(Account(kLook + 10, 0, kGrace + 5))}, 1},
      {"working clients: the longest silent", {Silent(Account(60000, kSilent)), Silent(Account(60000, kSilent + 9))}, 1},
      {"a working client's next request split, within its look",
       {Half(Account(60000, 9000, kGrace - 1)), Silent(Account(60000, 100))}, -1},
      {"a working client's request half sent past its look goes before a silent one",
       {Silent(Account(60000, 60000)), Half(Account(60000, 9000, kGrace))}, 1},
      {"a silent working client stays while a newcomer is in its look",
       {Silent(Account(60000, 60000)), Silent(Account(kLook - 1))}, -1},
      {"a newcomer with bytes to take is no reason for a working client to stay",
       {Silent(Account(60000, 60000)), Working(Account(10))}, 0},
      {"a connection made later in the pass than now is in its look",
       {Silent(Account(60000, 100)), Silent(Account(0u - 5u))}, -1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Conn_SlotToReplace(c.slots.data(), static_cast<u32>(c.slots.size()), static_cast<u32>(c.slots.size()) - 1, kNow),
              c.want)
        << c.what;
}

// A server whose configuration keeps idle connections longer than a minute
// keeps its working clients that long too; a shorter one keeps the minute.
TEST(ConnSlotToReplace, AServersLongerIdleTimeKeepsWorkingClientsLonger) {
  const struct {
    u32 keepMs, silentMs;
    int want;
  } cases[] = {
      {300000, 299999, -1}, {300000, 300000, 0}, {10000, CONN_KEEP_MS - 1, -1}, {10000, CONN_KEEP_MS, 0},
      {0, CONN_KEEP_MS - 1, -1},
  };
  for (const auto& c : cases) {
    const ConnSlot slots[] = {Silent(Account(600000, c.silentMs)), Silent(Account(600000, 1))};
    EXPECT_EQ(Conn_SlotToReplace(slots, 2, 1, kNow, c.keepMs), c.want) << c.keepMs << " " << c.silentMs;
  }
}

// A working client of `peer` accepted a minute ago whose last request came `ago` before now.
ConnSlot From(u32 peer, u32 ago, ConnHolds what = ConnHolds::Nothing) {
  ConnHold h{};
  ConnHold_Accept(h, kNow - 60000, 0, 0, peer);
  ConnHold_PassCloses(h, false, true, kNow - ago);
  return ConnSlot::Held(h, what);
}
// A client of `peer` taken on probation 2 s ago, its first request answered.
ConnSlot Probation(u32 peer, ConnHolds what = ConnHolds::Nothing) {
  ConnHold h{};
  ConnHold_Accept(h, kNow - 2000, 0, 0, peer);
  ConnHold_PassCloses(h, false, true, kNow - 10);
  return ConnSlot::Held(h, what);
}
// A client of `peer` just accepted, still in its look.
ConnSlot Newcomer(u32 peer) {
  ConnHold h{};
  ConnHold_Accept(h, kNow - (CONN_LOOK_MS - 1), 0, 0, peer);
  return Silent(h);
}
std::vector<u32> g_waiting;
u16 g_askedPort = 0;
u32 Waiting(u16 port, u32* peers, u32 max) {
  g_askedPort = port;
  u32 k = 0;
  for (u32 p : g_waiting)
    if (k < max) peers[k++] = p;
  return k;
}
constexpr u32 kA = 0x0A000001, kB = 0x0A000002, kC = 0x0A000003, kD = 0x0A000004;

// The last record takes a waiting client only for an address holding at least
// two fewer records than the address holding most, and only once every other
// record holds a client heard from: one address, or two, that fill the records
// let a third in; a newcomer of an address that holds its share waits.
TEST(ConnMayAccept, TheLastRecordTakesANewcomerOnlyForAnAddressBelowItsShare) {
  Conn_SetPeersWaiting(Waiting);
  struct Case {
    const char* what;
    std::vector<ConnSlot> slots;
    std::vector<u32> waiting;
    u16 port;
    bool want;
  } cases[] = {
      {"two records free", {From(kA, 100), From(kA, 200), ConnSlot(), ConnSlot()}, {}, 502, true},
      {"one address holds every other, another waits", {From(kA, 100), From(kA, 200), From(kA, 300), ConnSlot()},
       {kC}, 502, true},
      {"... its own next client waits", {From(kA, 100), From(kA, 200), From(kA, 300), ConnSlot()}, {kA}, 502, false},
      {"... nobody with a request waits", {From(kA, 100), From(kA, 200), From(kA, 300), ConnSlot()}, {}, 502, false},
      {"two addresses fill every other, a third waits",
       {From(kA, 100), From(kB, 200), From(kA, 300), From(kB, 400), ConnSlot()}, {kC}, 502, true},
      {"a waiting address one short of the most holds its share",
       {From(kA, 100), From(kB, 200), From(kA, 300), ConnSlot()}, {kB}, 502, false},
      {"an address of every waiting one holds its share, one below it does not",
       {From(kA, 100), From(kB, 200), From(kA, 300), From(kA, 400), ConnSlot()}, {kB, kA, kD}, 502, true},
      {"each address holds one", {From(kA, 100), From(kB, 200), From(kC, 300), ConnSlot()}, {kD}, 502, false},
      {"a newcomer still in its look", {From(kA, 100), From(kA, 200), Newcomer(kA), ConnSlot()}, {kC}, 502, false},
      {"an address not known", {From(0, 100), From(0, 200), From(0, 300), ConnSlot()}, {kC}, 502, false},
      {"a server that does not say its port", {From(kA, 100), From(kA, 200), From(kA, 300), ConnSlot()}, {kC}, 0,
       false},
      {"every record held", {From(kA, 100), From(kA, 200), From(kA, 300), Probation(kC)}, {kD}, 502, false},
  };
  for (const Case& c : cases) {
    g_waiting = c.waiting;
    EXPECT_EQ(Conn_MayAccept(c.slots.data(), static_cast<u32>(c.slots.size()), kNow, c.port), c.want) << c.what;
  }
  g_waiting = {kC};
  const ConnSlot held[] = {From(kA, 100), From(kA, 200), ConnSlot()};
  EXPECT_TRUE(Conn_MayAccept(held, 3, kNow, 18245));
  EXPECT_EQ(g_askedPort, 18245);
  Conn_SetPeersWaiting(nullptr);
}

// A server that takes a waiting client only into a free or given-up record: a free
// record while two are; the last one by the probation rule; else the connection
// the choice picks with one over what is open, closed for the client; else it waits.
TEST(ConnPlaceForWaiting, AFreeRecordThenTheProbationRuleThenOneThatGivesWay) {
  Conn_SetPeersWaiting(Waiting);
  const ConnSlot gone = Silent(Account(CONN_LOOK_MS + 1));  // never heard from, its look over
  struct Case {
    const char* what;
    std::vector<ConnSlot> slots;
    std::vector<u32> waiting;
    int want;
    bool replace;
  } cases[] = {
      {"two records free", {From(kA, 100), ConnSlot(), ConnSlot()}, {}, 1, false},
      {"the last one, for a newcomer of another address", {From(kA, 100), From(kA, 200), ConnSlot()}, {kC}, 2, false},
      {"the last one refused, every client working", {From(kA, 100), From(kA, 200), ConnSlot()}, {kA}, -1, false},
      {"the last one refused, a silent client gives way", {From(kA, 100), gone, ConnSlot()}, {kA}, 1, true},
      {"every record held by working clients", {From(kA, 100), From(kA, 200), Probation(kC)}, {kD}, -1, false},
      {"every record held, a silent one gives way", {From(kA, 100), gone, Probation(kC)}, {kD}, 1, true},
  };
  for (const Case& c : cases) {
    g_waiting = c.waiting;
    bool replace = !c.replace;
    EXPECT_EQ(Conn_PlaceForWaiting(c.slots.data(), static_cast<u32>(c.slots.size()), kNow, 502, &replace), c.want)
        << c.what;
    EXPECT_EQ(replace, c.replace) << c.what;
  }
  Conn_SetPeersWaiting(nullptr);
}

// Every record held, the last by a newcomer on probation: nobody's working
// client goes for it, of whichever address, heard from or not; a newcomer that
// said nothing through its look goes, as any such client does, and a client
// silent past its minute may go as ever.
TEST(ConnSlotToReplace, NoWorkingClientGoesForANewcomerOnProbation) {
  ConnHold quiet{};
  ConnHold_Accept(quiet, kNow - CONN_LOOK_MS - 1, 0, 0, kC);
  struct Case {
    const char* what;
    std::vector<ConnSlot> slots;
    int want;
  } cases[] = {
      {"one address holds every other, the newcomer answered",
       {From(kA, 100), From(kA, 30000), From(kA, 5000), Probation(kC)}, -1},
      {"two addresses hold every other", {From(kB, 40000), From(kA, 30000), From(kA, 5000), Probation(kC)}, -1},
      {"the newcomer's address holds as many as any",
       {From(kA, 100), From(kA, 30000), From(kA, 5000), Probation(kA)}, -1},
      {"each address holds one", {From(kA, 100), From(kB, 30000), From(kD, 5000), Probation(kC)}, -1},
      {"the newcomer's answer still to send", {From(kA, 100), From(kA, 30000), Probation(kC, ConnHolds::Work)}, -1},
      {"a newcomer in its look", {From(kA, 100), From(kA, 30000), From(kA, 5000), Newcomer(kC)}, -1},
      {"a newcomer that said nothing through its look goes",
       {From(kA, 100), From(kA, 30000), From(kA, 5000), Silent(quiet)}, 3},
      {"a client silent past its minute may go",
       {From(kA, 100), From(kA, CONN_KEEP_MS), From(kA, 5000), Probation(kC)}, 1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Conn_SlotToReplace(c.slots.data(), static_cast<u32>(c.slots.size()), 1, kNow, CONN_KEEP_MS), c.want)
        << c.what;
}

// What the kernel tells of a listen queue: a connection from another address that
// waits there with a request is seen, one that has said nothing or one from the
// holder's own address is not, and an accepted one no longer waits.
bool OtherPeerWaits(u16 port, u32 holder, u32 now) {
  u32 peers[CONN_PEERS_LOOKED];
  const u32 k = Conn_PeersWaiting(port, now, peers, CONN_PEERS_LOOKED);
  for (u32 i = 0; i < k; ++i)
    if (peers[i] != holder) return true;
  return false;
}
TEST(ConnPeer, AClientOfAnotherAddressInTheListenQueueIsSeen) {
  uint16_t port = 0;
  const int srv = LoopbackListen(&port, 4);
  ASSERT_GE(srv, 0);
  const u32 own = 0x7F000001;
  EXPECT_FALSE(OtherPeerWaits(port, own, 1000));
  const int same = LoopbackConnect(port);
  ASSERT_GE(same, 0);
  EXPECT_FALSE(OtherPeerWaits(port, own, 2000)) << "a client of the holder's address";
  const int other = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(0x7F000002);
  ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(own);
  ASSERT_EQ(::connect(other, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  EXPECT_FALSE(OtherPeerWaits(port, own, 2000 + CONN_QUEUE_LOOK_MS)) << "a newcomer that has said nothing";
  const char request[] = {0, 1, 0, 0, 0, 6, 1, 3, 0, 0, 0, 1};
  ASSERT_EQ(::send(other, request, sizeof request, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof request));
  EXPECT_FALSE(OtherPeerWaits(port, own, 2000 + 2 * CONN_QUEUE_LOOK_MS - 1)) << "the kernel is asked only so often";
  u32 now = 2000 + CONN_QUEUE_LOOK_MS;
  EXPECT_TRUE(WaitUntil([&] { return OtherPeerWaits(port, own, now += CONN_QUEUE_LOOK_MS); }));
  const int a = ::accept4(srv, nullptr, nullptr, SOCK_CLOEXEC), b = ::accept4(srv, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  EXPECT_FALSE(OtherPeerWaits(port, own, now + CONN_QUEUE_LOOK_MS)) << "accepted, it waits no more";
  for (int fd : {a, b, same, other, srv}) ::close(fd);
}

// A queue of connections that say nothing, trickle, or send a whole request and
// half the next, all at once as they connect, passed through a server of two
// places and a spare the way the servers do (one accepted and one closed a
// pass): a whole request behind 64 of them is taken within about one look, not
// a look each.
TEST(ConnSlotToReplace, AQueueOfTricklersCostsAWholeRequestOneLook) {
  enum Shape { kSilent, kHalf, kWholeThenHalf };
  for (const Shape shape : {kSilent, kHalf, kWholeThenHalf}) {
    struct Conn {
      ConnHold hold;
      bool fresh;  // the client whose request is whole
    };
    std::vector<u32> queue;  // handshake times; the last one is the fresh client's
    const u32 start = 50000;
    for (u32 i = 0; i < 64; ++i) queue.push_back(start + i);
    queue.push_back(start + 64);
    std::vector<Conn> records;
    u32 now = start + 64, served = 0;
    while (!served && now < start + 60000) {
      now += 2;  // a pass
      if (records.size() < 3 && !queue.empty()) {
        // Everything it sends came as it connected.
        Conn c{};
        ConnHold_Accept(c.hold, now, now - queue.front(), now - queue.front());
        c.fresh = queue.size() == 1;
        if (c.fresh) served = now;
        ConnHold_PassCloses(c.hold, !c.fresh && shape != kSilent, c.fresh || shape == kWholeThenHalf, now);
        queue.erase(queue.begin());
        records.push_back(c);
      }
      std::vector<ConnSlot> slots;
      for (const Conn& c : records)
        slots.push_back(ConnSlot::Held(c.hold, c.fresh || shape == kSilent ? ConnHolds::Nothing : ConnHolds::HalfARequest));
      while (slots.size() < 3) slots.push_back(ConnSlot());
      const int victim = Conn_SlotToReplace(slots.data(), 3, 2, now);
      if (victim >= 0) {
        ASSERT_FALSE(records[static_cast<size_t>(victim)].fresh) << "the client with a whole request was closed";
        records.erase(records.begin() + victim);
      }
    }
    ASSERT_NE(served, 0u) << shape;
    EXPECT_LE(served - (start + 64), CONN_LOOK_MS + 64 * 2 * 2) << shape;
  }
}

// The account every server keeps: the partial-request bound from a request's
// first bytes, a whole request restarting it, the accept's silence counted from
// the connection's last byte in the queue and its handshake from the handshake.
TEST(ConnHold, TheRequestTimerAndTheAccept) {
  ConnHold h{};
  ConnHold_Accept(h, 10000, 3000, 5000);
  EXPECT_EQ(h.Stamp(), 7000u);
  EXPECT_EQ(h.Handshake(), 5000u);
  EXPECT_EQ(ConnSlot::Held(h, ConnHolds::HalfARequest).Hold().Handshake(), 5000u);
  EXPECT_FALSE(h.Heard());
  ConnHold_Accept(h, 10000, 600000, 600000);
  EXPECT_EQ(h.Stamp(), 10000u - 60000u) << "the wait counted is bounded";
  EXPECT_EQ(h.Handshake(), 10000u - 60000u);
  ConnHold_Accept(h, 10000, 0, 0);
  EXPECT_FALSE(ConnHold_PassCloses(h, false, false, 10000));  // the pass of the accept: nothing yet
  EXPECT_FALSE(ConnHold_PassCloses(h, true, false, 10100));   // the first bytes
  EXPECT_EQ(h.HalfSince(), 10100u);
  EXPECT_FALSE(ConnHold_PassCloses(h, true, false, 10100 + CONN_PARTIAL_MS)) << "more bytes of it keep no time";
  EXPECT_TRUE(ConnHold_PassCloses(h, true, false, 10101 + CONN_PARTIAL_MS));
  EXPECT_FALSE(ConnHold_PassCloses(h, true, true, 20000)) << "a whole request starts it afresh for the bytes behind";
  EXPECT_EQ(h.HalfSince(), 20000u);
  EXPECT_TRUE(h.Heard());
  EXPECT_EQ(h.Stamp(), 20000u);
  EXPECT_FALSE(ConnHold_PassCloses(h, false, false, 30000));
  EXPECT_EQ(h.HalfSince(), 0u);
  ConnHold_Reset(h);
  EXPECT_FALSE(h.Heard());
  // A whole request and half the next that came while it waited in the queue,
  // its last byte 3 s before the accept: the half request is that old.
  ConnHold_Accept(h, 50000, 3000, 4000);
  EXPECT_FALSE(ConnHold_PassCloses(h, true, true, 50000));
  EXPECT_EQ(h.HalfSince(), 47000u);
  EXPECT_EQ(h.Stamp(), 50000u);
  EXPECT_TRUE(ConnHold_PassCloses(h, true, false, 47001 + CONN_PARTIAL_MS));
  // Bytes that come after the first pass are timed from then.
  ConnHold_Accept(h, 50000, 3000, 4000);
  EXPECT_FALSE(ConnHold_PassCloses(h, false, false, 50000));
  EXPECT_FALSE(ConnHold_PassCloses(h, true, false, 50200));
  EXPECT_EQ(h.HalfSince(), 50200u);
}

// What the kernel tells of a connection that sent a byte while it waited to be
// accepted: its quiet counts from that byte, its age from the handshake (the two
// a server's accept takes for the silence and for the first request's grace).
TEST(ConnPeer, AConnectionThatSentWhileQueuedIsAsOldAsItsHandshake) {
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
  const long age = Conn_PeerAgeMs(s), quiet = Conn_PeerQuietMs(s);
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

// Answers a client leaves unread: each is sent while fewer than the bound's bytes
// wait in the kernel, and refused once that many do, for small answers (the kernel
// is then asked only near the bound) as for large ones.
TEST(EnetTcpSend, RefusedOnceTheBoundWaitsUnreadAndNotBefore) {
  for (const u32 size : {11u, 259u, 2000u}) {
    uint16_t port = 0;
    const int srv = LoopbackListen(&port, 4);
    ASSERT_GE(srv, 0);
    const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 4096;  // a client that never reads: its window fills soon
    ::setsockopt(c, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const int s = ::accept4(srv, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(s, 0);
    alignas(8) static u8 memory[8 * 1700];
    NX_PACKET_POOL pool{};
    ASSERT_EQ(_nx_packet_pool_create(&pool, "pool", 1536, memory, sizeof memory), NX_SUCCESS);
    NX_IP ip{};
    NX_TCP_SOCKET sock{};
    sock.ip = &ip;
    sock.bound = 1;
    sock.state = NX_TCP_ESTABLISHED;
    sock.writable = 1;
    sock.role = 0;
    sock.fd = -1;
    sock.acceptedFd = s;
    const std::vector<u8> answer(size, 0x5A);
    bool refused = false;
    for (int k = 0; k < 100000 && !refused; ++k) {
      int queued = 0;
      ASSERT_EQ(::ioctl(s, SIOCOUTQ, &queued), 0);
      const EnetSent r = Enet_TcpSend(&sock, &pool, answer.data(), size, 1460);
      if (queued >= static_cast<int>(CONN_SEND_QUEUE_MAX)) {
        EXPECT_EQ(r, EnetSent::Refused) << size << "-byte answers, " << queued << " bytes unread";
        refused = true;
      } else {
        ASSERT_EQ(r, EnetSent::Yes) << size << "-byte answers, " << queued << " bytes unread, answer " << k;
      }
    }
    EXPECT_TRUE(refused) << size;
    ::close(s);
    ::close(c);
    ::close(srv);
  }
}

}  // namespace
