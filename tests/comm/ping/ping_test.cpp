// The ping client on loopback: a round trip from 127.0.0.1, the targets it never
// pings, and the no-answer value when the target or time-out changes. The
// echo wait runs on stepped clocks (the Ethernet step's ms, the stack's tick).
#include <gtest/gtest.h>
#include <unistd.h>

#include "comm/enet/enet.h"
#include "support/wait_until.h"

namespace {

u32 g_ms = 1000, g_tick = 10000;
u32 Clock() { return g_ms; }
u32 Tick() { return g_tick; }

class Ping : public ::testing::Test {
 protected:
  void SetUp() override {
    static u8 memory[64 * 1600];
    static NX_PACKET_POOL pool;
    _nx_packet_pool_create(&pool, "ping test pool", 1520, memory, sizeof memory);
    Enet_SetClock(Clock);
    Nx_SetTickSource(Tick);
    ip_ = &Enet_IpInstance[3];
    _nx_ip_create(ip_, "lo", 0x7F000001, 0xFF000000, &pool);
    _nx_icmp_enable(ip_);
    Enet_LinkUp[3] = 1;
    Ping_Init(3, &pool);
  }
  void TearDown() override {
    Enet_SetClock(nullptr);
    Nx_SetTickSource(nullptr);
    Enet_LinkUp[3] = 0;
  }
  NX_IP* ip_ = nullptr;
};

TEST_F(Ping, LoopbackAnswersWithItsRoundTrip) {
  if (ip_->pingFd < 0) GTEST_SKIP() << "no raw ICMP socket (needs root)";
  EXPECT_EQ(Ping_Scan(0x7F000001, 500, 3), 0xFFFFFFFFu);  // the request goes out
  EXPECT_EQ(ip_->pingRequests, 1u);
  g_ms += 3;
  u32 r = 0xFFFFFFFFu;
  ASSERT_TRUE(WaitUntil([&] { return (r = Ping_Scan(0x7F000001, 500, 3)) != 0xFFFFFFFFu; }));
  EXPECT_EQ(r, 3u);
  // Another target: no answer at once.
  EXPECT_EQ(Ping_Scan(0x7F000002, 500, 3), 0xFFFFFFFFu);
}

TEST_F(Ping, TargetsThatAreNeverPinged) {
  _nx_ip_address_set(ip_, 0xC0A8010A, 0xFFFFFF00);  // as the instance 192.168.1.10/24 (not applied on the host)
  ip_->address = 0xC0A8010A;
  ip_->netmask = 0xFFFFFF00;
  struct Case {
    u32 target, timeout;
  } cases[] = {{0xC0A801FF, 500}, {0xFFFFFFFF, 500}, {0x7F000001, 99}, {0, 500}};
  for (const Case& c : cases) {
    EXPECT_EQ(Ping_Scan(c.target, c.timeout, 3), 0xFFFFFFFFu);
    EXPECT_EQ(ip_->pingRequests, 0u) << std::hex << c.target << " " << std::dec << c.timeout;
  }
  Enet_LinkUp[3] = 0;
  EXPECT_EQ(Ping_Scan(0x7F000001, 100, 3), 0xFFFFFFFFu);
  EXPECT_EQ(ip_->pingRequests, 0u);
}

TEST_F(Ping, NoReplyWithinTheTimeOutGivesNoAnswer) {
  if (ip_->pingFd < 0) GTEST_SKIP() << "no raw ICMP socket (needs root)";
  // The time-out passes before the reply is looked for: it counts as none.
  Ping_Scan(0x7F000001, 100, 3);
  ASSERT_EQ(ip_->pingRequests, 1u);
  g_ms += 101;
  g_tick += 1010;
  EXPECT_EQ(Ping_Scan(0x7F000001, 100, 3), 0xFFFFFFFFu);
  EXPECT_EQ(ip_->pingRequests, ip_->pingReplies);  // the outstanding request is forgotten
}

}  // namespace
