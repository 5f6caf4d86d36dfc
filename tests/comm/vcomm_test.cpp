// Virtual serial ports: the numbers and their connections, and a TCP connection to
// a listener of the test's own on the loopback (interface 3 named "lo"): the
// segment limit, the bytes back, and the 10 s between attempts on the test's clock.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "comm/enet/enet.h"
#include "comm/enet/vcomm.h"
#include "core/types.h"
#include "support/loopback.h"
#include "support/own_netns.h"
#include "support/wait_until.h"

namespace {

TEST(VirtualPorts, NumbersNameTheirInterfaceAndConnection) {
  struct Case {
    u32 port;
    bool valid;
    u32 iface, index;
  } cases[] = {
      {3, true, 0, 0},         {34, true, 0, 31},       {35, false, 0, 0},      {2, false, 0, 0},
      {0x2000, true, 0, 0},    {0x201F, true, 0, 31},   {0x2020, false, 0, 0},  {0x2105, true, 0, 37},
      {0x4003, true, 1, 3},    {0x4100, true, 1, 32},   {0x8001, true, 2, 1},   {0x0805, true, 2, 5},
      {0x0900, false, 0, 0},   {0x3000, false, 0, 0},   {0x8100, false, 0, 0},
  };
  for (const Case& c : cases) {
    u32 iface = 99, index = 99;
    EXPECT_EQ(ValidVirtualPort(c.port, &iface, &index), c.valid) << std::hex << c.port;
    if (!c.valid) continue;
    EXPECT_EQ(iface, c.iface) << std::hex << c.port;
    EXPECT_EQ(index, c.index) << std::hex << c.port;
  }
  EXPECT_EQ(EtnVComm_Open(35, "x"), 0);
}

u32 g_ms = 1000;
u32 TestMs() { return g_ms; }

class VirtualPortTcp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static u8 pool[64 * 1600];
    _nx_packet_pool_create(&pool_, "vcomm pool", 1520, pool, sizeof pool);
  }
  void SetUp() override {
    // Interface 3 on the loopback: the Wi-Fi numbers 0x8000 + k reach it with Wi-Fi mode 1.
    _nx_ip_create(&Enet_IpInstance[3], "lo", 0x7F000001, 0xFF000000, &pool_);
    wifiCntFlw.mode = 1;
    EtnVComm_Init(3, &pool_);
    EtnVComm_SetClock(TestMs);
    g_ms = 1000;
    // A loopback of the test's own: no other process's socket shares the listener's port.
    if (!OwnNetworkNamespace()) GTEST_SKIP() << "needs a network namespace of its own (run as root)";
    // A test may bind the port again while a connection it accepted winds down.
    port_ = 0;
    listener_ = LoopbackBind(&port_, SOCK_STREAM, true);
    ASSERT_GE(listener_, 0);
  }
  void TearDown() override {
    EtnVComm_DeInit(3);
    EtnVComm_SetClock(nullptr);
    wifiCntFlw.mode = 0;
    if (peer_ >= 0) ::close(peer_);
    ::close(listener_);
  }
  // The new-layout open record: peer 127.0.0.1 and the listener's port, TCP.
  void Open(int vport) {
    u8 rec[24] = {};
    const u32 addr = 0x7F000001;
    std::memcpy(rec, &addr, 4);
    std::memcpy(rec + 4, &port_, 2);
    ASSERT_EQ(EtnVComm_Open(vport, rec), 1);
  }
  // Polls until `c`, the connection of `vport`, is made; the peer is its accepted end.
  void AcceptWhenConnected(int vport, const VcConn& c) {
    ASSERT_TRUE(WaitUntil([&] {
      EnetThread();
      return EtnVComm_GetDtr(vport) == 1;
    })) << "state " << c.tcp.state << " flags " << int(c.flags);
    peer_ = ::accept(listener_, nullptr, nullptr);
    ASSERT_GE(peer_, 0);
  }
  static NX_PACKET_POOL pool_;
  int listener_ = -1, peer_ = -1;
  u16 port_ = 0;
};
NX_PACKET_POOL VirtualPortTcp::pool_;

TEST_F(VirtualPortTcp, ASegmentGoesAtItsLimitAndTheAnswerComesBackByteByByte) {
  ASSERT_EQ(::listen(listener_, 1), 0);
  Open(0x8000);
  u32 iface = 0, index = 0;
  ASSERT_TRUE(ValidVirtualPort(0x8000, &iface, &index));
  ASSERT_NO_FATAL_FAILURE(AcceptWhenConnected(0x8000, vc_if[iface].conn[index]));
  // 1459 bytes wait in the packet; the 1460th sends the segment.
  for (u32 i = 0; i < VC_TCP_SEGMENT - 1; ++i) ASSERT_EQ(EtnVComm_PutTxStatus(0x8000, static_cast<u8>(i)), i & 0xFF);
  EXPECT_EQ(EtnVComm_CountTx(0x8000), static_cast<int>(VC_TCP_SEGMENT - 1));
  char buf[2000];
  EXPECT_EQ(::recv(peer_, buf, sizeof buf, MSG_DONTWAIT), -1);
  EtnVComm_PutTxStatus(0x8000, 0xAA);
  EXPECT_EQ(EtnVComm_CountTx(0x8000), 0);
  size_t got = 0;
  ASSERT_TRUE(WaitUntil([&] {
    const ssize_t n = ::recv(peer_, buf + got, sizeof buf - got, MSG_DONTWAIT);
    if (n > 0) got += static_cast<size_t>(n);
    return got >= VC_TCP_SEGMENT;
  }));
  EXPECT_EQ(static_cast<u8>(buf[VC_TCP_SEGMENT - 1]), 0xAA);
  // A short frame goes with DoTx; the answer reads back.
  EtnVComm_PutnTx(0x8000, reinterpret_cast<const u8*>("ping"), 4);
  EtnVComm_DoTx(0x8000);
  ASSERT_TRUE(WaitUntil([&] { return ::recv(peer_, buf, sizeof buf, MSG_DONTWAIT) == 4; }));
  ASSERT_EQ(::send(peer_, "pong", 4, 0), 4);
  std::string back;
  ASSERT_TRUE(WaitUntil([&] {
    EnetThread();
    for (int b; (b = EtnVComm_GetRx(0x8000)) >= 0;) back += static_cast<char>(b);
    return back.size() >= 4;
  }));
  EXPECT_EQ(back, "pong");
  EXPECT_EQ(EtnVComm_Conn_Cnt(3), 1u);
}

TEST_F(VirtualPortTcp, APeerThatRefusesIsTriedAgainNoSoonerThanTenSeconds) {
  ::close(listener_);  // nothing listens on the port any more
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  Open(0x8001);
  u32 iface = 0, index = 0;
  ASSERT_TRUE(ValidVirtualPort(0x8001, &iface, &index));
  const VcConn& c = vc_if[iface].conn[index];
  EXPECT_EQ(EtnVComm_PutTxStatus(0x8001, 1), VC_NOT_CONNECTED);
  EXPECT_EQ(c.lastAttempt, 1000u);
  for (int i = 0; i < 20; ++i) EnetThread();
  g_ms = 1000 + VC_RETRY_MS - 1;
  EXPECT_EQ(EtnVComm_CheckRx(0x8001), VC_NOT_CONNECTED);
  EXPECT_EQ(c.lastAttempt, 1000u);
  g_ms = 1000 + VC_RETRY_MS;
  EXPECT_EQ(EtnVComm_CheckRx(0x8001), VC_NOT_CONNECTED);
  EXPECT_EQ(c.lastAttempt, 1000u + VC_RETRY_MS);
}

// A peer that keeps refusing is tried after 10, 20, 40, 80 and 80 s (the test's clock);
// a connection made starts the waits again at 10 s.
TEST_F(VirtualPortTcp, APeerThatKeepsRefusingWaitsLongerEachTimeAndAConnectionEndsTheBackOff) {
  Open(0x8002);  // the listener is bound and does not listen yet: refused
  u32 iface = 0, index = 0;
  ASSERT_TRUE(ValidVirtualPort(0x8002, &iface, &index));
  const VcConn& c = vc_if[iface].conn[index];
  EXPECT_EQ(EtnVComm_PutTxStatus(0x8002, 1), VC_NOT_CONNECTED);
  ASSERT_EQ(c.lastAttempt, 1000u);
  // Each wait: no attempt a millisecond before it ends, one when it ends.
  const auto waits = [&](const std::vector<u32>& ms) {
    for (const u32 w : ms) {
      SCOPED_TRACE(w);
      const u32 last = c.lastAttempt;
      for (int i = 0; i < 20; ++i) EnetThread();
      g_ms = last + w - 1;
      EXPECT_EQ(EtnVComm_CheckRx(0x8002), VC_NOT_CONNECTED);
      EXPECT_EQ(c.lastAttempt, last) << "tried before its wait of " << w << " ms";
      g_ms = last + w;
      EXPECT_EQ(EtnVComm_CheckRx(0x8002), VC_NOT_CONNECTED);
      EXPECT_EQ(c.lastAttempt, last + w);
    }
  };
  waits({10000, 20000, 40000, 80000, 80000});
  // The peer listens: the next attempt connects.
  ASSERT_EQ(::listen(listener_, 1), 0);
  g_ms = c.lastAttempt + 80000;
  ASSERT_NO_FATAL_FAILURE(AcceptWhenConnected(0x8002, c));
  // It goes away and refuses again: tried 10 s after the attempt that connected, then
  // 10 s and 20 s after the attempts that failed (80 s before).
  ::close(peer_);
  peer_ = -1;
  ::close(listener_);
  listener_ = LoopbackBind(&port_, SOCK_STREAM, true);
  ASSERT_GE(listener_, 0);
  ASSERT_TRUE(WaitUntil([] {
    EnetThread();
    return EtnVComm_GetDtr(0x8002) == 0;
  }));
  waits({10000, 10000, 20000});
}

}  // namespace
