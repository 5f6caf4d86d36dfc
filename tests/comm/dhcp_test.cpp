// The DHCP client in process on "eth0" of the test's own network namespace, the
// other end of a veth pair served by dnsmasq: a lease, the frames as sent, the
// renewal at T1 and the RELEASE when DHCP is turned off.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "bg_proc.h"
#include "comm/enet/dpr.h"
#include "comm/enet/enet.h"
#include "comm/netcfg/dhcp.h"
#include "platform/syslink.h"
#include "platform/nx_api.h"
#include "platform/system.h"
#include "support/own_netns.h"
#include "support/wait_until.h"

namespace {

u32 g_tick = 1;
u32 Tick() { return g_tick; }

int Sh(const std::string& cmd) {
  BgProc p({"/bin/sh", "-c", cmd});
  return p.Wait();
}

class Dhcp : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!OwnNetworkNamespace()) GTEST_SKIP() << "needs a network namespace of its own (root)";
    if (::access("/usr/sbin/dnsmasq", X_OK) != 0) GTEST_SKIP() << "dnsmasq is not installed";
    Sh("ip link del eth0 2>/dev/null");
    ASSERT_EQ(Sh("ip link add eth0 type veth peer name dhcppeer && ip addr add 10.77.0.1/24 dev dhcppeer && "
                 "ip link set eth0 address 02:00:00:00:00:41 && ip link set dhcppeer up && ip link set eth0 up"),
              0);
    const u8 mac[6] = {0x02, 0, 0, 0, 0, 0x41};
    std::memcpy(&tinyImage[8], mac, 6);
    // What leaves eth0, seen at the peer.
    watch_ = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_NONBLOCK, htons(ETH_P_IP));
    sockaddr_ll a{};
    a.sll_family = AF_PACKET;
    a.sll_protocol = htons(ETH_P_IP);
    a.sll_ifindex = static_cast<int>(if_nametoindex("dhcppeer"));
    ASSERT_EQ(::bind(watch_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    dnsmasq_.Start({"/usr/sbin/dnsmasq", "-k", "--conf-file=/dev/null", "--no-resolv", "--no-hosts", "--port=0",
                    "--interface=dhcppeer", "--bind-interfaces", "--user=root", "--pid-file=", "--no-ping",
                    "--dhcp-range=10.77.0.50,10.77.0.60,255.255.255.0,120", "--dhcp-option=3,10.77.0.1",
                    "--dhcp-option=6,10.77.0.1", "--dhcp-leasefile=/dev/null", "--log-dhcp", "--log-facility=-"});
    ASSERT_TRUE(WaitUntil([&] { return dnsmasq_.Output().find("DHCP, IP range") != std::string::npos; }))
        << dnsmasq_.Output();
    Dhcp_SetTickSource(Tick);
    ::setenv("CONTROLLER_NETNS", "1", 1);  // this namespace is the test's own
    ASSERT_EQ(dhcpInit(0, nullptr, 1, 0), 0u) << "may configure " << Nx_MayConfigure() << " errno " << errno;
  }
  void TearDown() override {
    Dhcp_SetTickSource(nullptr);
    if (watch_ >= 0) ::close(watch_);
    dnsmasq_.Stop();
    Sh("ip link del eth0 2>/dev/null; ip link del eth1 2>/dev/null");
  }
  // Frames the client sent since the last call (UDP to port 67).
  std::vector<std::vector<u8>> Sent() {
    std::vector<std::vector<u8>> out;
    u8 f[2048];
    ssize_t n;
    while ((n = ::recv(watch_, f, sizeof f, 0)) > 0)
      if (n >= 28 && f[9] == 17 && f[23] == 67) out.emplace_back(f, f + n);
    return out;
  }
  // Steps until bound; the 6-s reply wait passes every 200 steps (a DISCOVER
  // that went out before dnsmasq listened is sent again).
  bool Bound(u32 wanted = 1) {
    int steps = 0;
    return WaitUntil([&] {
      dhcpScan(wanted, 0);
      if (++steps % 200 == 0) g_tick += 60000;
      return Dhcp_Bound(0) != 0;
    });
  }
  BgProc dnsmasq_;
  int watch_ = -1;
};

// The lease becomes the port's address as the Ethernet step works it out, and the
// system menu's LAN page (its pseudo registers) shows the leased address, mask,
// router and DNS server.
TEST_F(Dhcp, TheLeaseIsThePortsAddressOnTheLanPage) {
  ASSERT_TRUE(Bound()) << dnsmasq_.Output();
  const PortConfig keep = Dpr_Configuration[0];
  PortConfig& c = Dpr_Configuration[0];
  std::memset(&c, 0, sizeof c);
  c.DhcpOn = 1;
  c.IpAddress = 0xC0A80105;  // the configured address gives way to the lease
  EnetGetIpAddress(0);
  const u32 leased = getFromDhcp(0, 0);
  EXPECT_EQ(EnetIpAddress[0], leased);
  EXPECT_EQ(EnetNetMask[0], 0xFFFFFF00u);
  EXPECT_EQ(EnetGateway[0], 0x0A4D0001u);
  EXPECT_EQ(EnetDns[0], 0x0A4D0001u);
  SYS_ResetRCBs(2);
  struct Row {
    u32 ref, want;
  } rows[] = {{1015, leased}, {1016, 0xFFFFFF00u}, {1017, 0x0A4D0001u}, {994, 0x0A4D0001u}, {992, 1}};
  for (const Row& r : rows) {
    u8 v[4] = {};
    SYS_ReadReg(v, SYS_32LinkReg(r.ref, 0xC0 | 4), 4);
    EXPECT_EQ(LE_Get32(v), r.want) << r.ref;
  }
  Dpr_Configuration[0] = keep;
}

TEST_F(Dhcp, ALeaseThenItsRenewalThenItsRelease) {
  ASSERT_TRUE(Bound()) << dnsmasq_.Output();
  u32 v = 0;
  u8 status = 9;
  getFromDhcp(&v, &status, 0, 0);
  EXPECT_EQ(status, 0);
  EXPECT_GE(v, 0x0A4D0032u);
  EXPECT_LE(v, 0x0A4D003Cu);
  EXPECT_EQ(getFromDhcp(0, 1), 0xFFFFFF00u);
  EXPECT_EQ(getFromDhcp(0, 2), 0x0A4D0001u);
  EXPECT_EQ(getFromDhcp(0, 3), 0x0A4D0001u);
  EXPECT_EQ(Dhcp_Offered(0)[5], 0u) << "one DNS server: the second word stays 0";
  const u32 t1 = Dhcp_Offered(0)[7];
  EXPECT_GT(t1, 0u);
  // DISCOVER and REQUEST: 576-byte frames, transaction 1, broadcast to the server port.
  const auto frames = Sent();
  ASSERT_GE(frames.size(), 2u);
  for (const auto& f : frames) {
    EXPECT_EQ(f.size(), 576u);
    EXPECT_EQ(f[2] << 8 | f[3], 576);
    EXPECT_EQ((f[32] << 24) | (f[33] << 16) | (f[34] << 8) | f[35], 1) << "xid";
    EXPECT_EQ(f[16], 255);
    EXPECT_EQ(std::vector<u8>(f.begin() + 56, f.begin() + 62), std::vector<u8>({2, 0, 0, 0, 0, 0x41}));
  }
  // Renewal once T1 has passed: a REQUEST to the server with the leased address;
  // without an answer within 6 s the client starts again and takes a lease.
  for (int i = 0; i < 3; ++i) dhcpScan(1, 0);
  EXPECT_TRUE(Dhcp_Bound(0));
  g_tick += t1 * 10000u;
  dhcpScan(1, 0);
  EXPECT_EQ(dhcpState(0), 3) << "renewing";
  dhcpScan(1, 0);
  const auto renewal = Sent();
  ASSERT_EQ(renewal.size(), 1u);
  const auto& r = renewal[0];
  EXPECT_EQ(r[16], 10) << "unicast to the server 10.77.0.1";
  EXPECT_EQ(static_cast<u32>((r[40] << 24) | (r[41] << 16) | (r[42] << 8) | r[43]), v) << "ciaddr";
  EXPECT_EQ(r[268], 53);
  EXPECT_EQ(r[270], 3);
  g_tick += 60000;
  ASSERT_TRUE(Bound()) << dnsmasq_.Output();
  Sent();
  // DHCP off: one RELEASE, to the server.
  int releases = 0;
  auto count = [&] {
    for (const auto& f : Sent())
      if (f[268] == 53 && f[270] == 7) {
        ++releases;
        EXPECT_EQ(f[16], 10) << "to the server";
      }
    return releases;
  };
  ASSERT_TRUE(WaitUntil([&] {
    dhcpScan(0, 0);
    return count() > 0;
  }));
  for (int i = 0; i < 20; ++i) dhcpScan(0, 0);
  g_tick += 60000;
  for (int i = 0; i < 20; ++i) dhcpScan(0, 0);
  EXPECT_EQ(count(), 1);
  EXPECT_FALSE(Dhcp_Bound(0));
}

// The second port's client while "eth1" does not exist: an answer that reaches
// eth0 for it is not its to take (its socket would otherwise see every
// interface), the console says once why it waits, and once eth1 is there it
// opens its socket and asks on eth1 only.
TEST_F(Dhcp, ASecondPortWithoutItsInterfaceTakesNothingAndWaitsForIt) {
  const u8 mac1[6] = {0x02, 0, 0, 0, 0, 0x42};
  std::memcpy(&tinyImage[14], mac1, 6);
  ::testing::internal::CaptureStderr();
  dhcpInit(1, nullptr, 1, 1);
  for (int i = 0; i < 3; ++i) dhcpScan(1, 1);  // DISCOVER asked for, then the wait for an answer
  // An OFFER to 10.77.0.99 for the second port's MAC, broadcast by the server's side
  // to the client port, then a marker: once eth0's watcher has the marker, every
  // packet socket of the namespace has been handed the OFFER.
  const int eth0 = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_NONBLOCK, htons(ETH_P_IP));
  sockaddr_ll at{};
  at.sll_family = AF_PACKET;
  at.sll_protocol = htons(ETH_P_IP);
  at.sll_ifindex = static_cast<int>(if_nametoindex("eth0"));
  ASSERT_EQ(::bind(eth0, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  const int server = ::socket(AF_INET, SOCK_DGRAM, 0);
  const int one = 1;
  ASSERT_EQ(::setsockopt(server, SOL_SOCKET, SO_BROADCAST, &one, sizeof one), 0);
  ASSERT_EQ(::setsockopt(server, SOL_SOCKET, SO_BINDTODEVICE, "dhcppeer", 8), 0);
  u8 offer[300] = {2, 1, 6, 0, 0, 0, 0, 1};  // reply, xid 1
  const u8 yiaddr[4] = {10, 77, 0, 99};
  std::memcpy(offer + 16, yiaddr, 4);
  std::memcpy(offer + 28, mac1, 6);
  const u8 options[] = {99, 130, 83, 99, 53, 1, 2, 54, 4, 10, 77, 0, 1, 255};
  std::memcpy(offer + 236, options, sizeof options);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
  to.sin_port = htons(68);
  ASSERT_EQ(::sendto(server, offer, sizeof offer, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 300);
  to.sin_port = htons(9);
  ASSERT_EQ(::sendto(server, "marker", 6, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 6);
  ASSERT_TRUE(WaitUntil([&] {
    u8 f[2048];
    const ssize_t n = ::recv(eth0, f, sizeof f, 0);
    return n >= 28 && f[9] == 17 && f[23] == 9;
  }));
  for (int i = 0; i < 64; ++i) dhcpScan(1, 1);
  EXPECT_NE(Dhcp_Offered(1)[1], 0x0A4D0063u) << "the OFFER on eth0 was taken by the second port's client";
  ::close(server);
  ::close(eth0);
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("eth1: the DHCP client waits"), std::string::npos) << said;

  // eth1 comes: after its back-off the client opens its socket and its DISCOVER
  // goes out of eth1, carrying its own MAC; it is said no more that it waits.
  ASSERT_EQ(Sh("ip link add eth1 type veth peer name dhcppeer1 && ip link set dhcppeer1 up && ip link set eth1 up"),
            0);
  const int peer1 = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_NONBLOCK, htons(ETH_P_IP));
  at.sll_ifindex = static_cast<int>(if_nametoindex("dhcppeer1"));
  ASSERT_EQ(::bind(peer1, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ::testing::internal::CaptureStderr();
  int steps = 0;
  bool asked = false;
  EXPECT_TRUE(WaitUntil([&] {
    dhcpScan(1, 1);
    if (++steps % 50 == 0) g_tick += 60000;
    u8 f[2048];
    ssize_t n;
    while ((n = ::recv(peer1, f, sizeof f, 0)) > 0) {
      asked = asked || (n >= 576 && f[9] == 17 && f[23] == 67 && std::memcmp(f + 56, mac1, 6) == 0);
    }
    return asked;
  }));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ::close(peer1);
  dhcpInit(1, nullptr, 0, 1);  // while eth1 is there: nothing is left told
  Sh("ip link del eth1");
}

// A message of no bytes (what a zero-length read hands on, with no buffer) reads as
// an empty message: nothing is copied from it and the offered address goes to 0.
TEST(DhcpMessage, AnEmptyMessageWithNoBufferReadsAsEmpty) {
  u8 m[300] = {};
  const u8 yiaddr[4] = {10, 77, 0, 55};
  std::memcpy(m + 16, yiaddr, 4);
  const u8 options[] = {99, 130, 83, 99, 1, 4, 255, 255, 255, 0, 255};  // cookie, mask, end
  std::memcpy(m + 236, options, sizeof options);
  Dhcp_TakeMessage(1, m, sizeof m);
  ASSERT_EQ(Dhcp_Offered(1)[1], 0x0A4D0037u);
  ASSERT_EQ(Dhcp_Offered(1)[2], 0xFFFFFF00u);
  Dhcp_TakeMessage(1, nullptr, 0);
  EXPECT_EQ(Dhcp_Offered(1)[1], 0u);
}

}  // namespace
