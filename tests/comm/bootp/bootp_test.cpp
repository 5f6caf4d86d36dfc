// The BOOTP server: the table's rules, the reply's fields, and clients on
// loopback (the test's UDP socket, a scapy-built request) that get their
// address, or nothing.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "comm/enet/bootp.h"
#include "peers.h"
#include "support/wait_until.h"

namespace {

using Bytes = std::vector<u8>;
const u8 kMac[6] = {0x00, 0x0C, 0xB1, 0x01, 0x02, 0x03};

Bytes Request(const u8* mac, u32 size = BOOTP_SIZE) {
  Bytes r(size, 0);
  r[0] = 1;
  r[1] = 1;
  r[2] = 6;
  r[4] = 0x12;  // xid
  std::memcpy(&r[28], mac, 6);
  if (size >= 240) {
    const u8 cookie[4] = {99, 130, 83, 99};
    std::memcpy(&r[236], cookie, 4);
  }
  return r;
}

class BootP : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static u8 memory[64 * 1600];
    _nx_packet_pool_create(&pool_, "bootp test pool", 1520, memory, sizeof memory);
    offset_ = 9000 + ::getpid() % 20000;
    ::setenv("CONTROLLER_PORT_OFFSET", std::to_string(offset_).c_str(), 1);
    _nx_ip_create(&Enet_IpInstance[3], "lo", 0x7F000001, 0xFF000000, &pool_);
    ASSERT_EQ(BootPInit(3, &pool_), 0u);
  }
  void SetUp() override {
    Enet_IpInstance[3].address = 0x7F000001;
    Enet_IpInstance[3].netmask = 0xFF000000;
  }
  static NX_PACKET_POOL pool_;
  static int offset_;
};
NX_PACKET_POOL BootP::pool_;
int BootP::offset_ = 0;

TEST_F(BootP, TableEntriesGoInOrder) {
  u8 mac[6] = {1, 2, 3, 4, 5, 6};
  for (u32 i = 1; i <= 5; ++i) ASSERT_EQ(BootPConfig(mac, 0x0A000000 + i, i, 2), 1u);
  EXPECT_EQ(BootPConfig(mac, 1, 7, 2), 0u);   // beyond count + 1
  EXPECT_EQ(BootPConfig(mac, 1, 0, 2), 0u);
  EXPECT_EQ(BootPConfig(mac, 1, 17, 2), 0u);
  EXPECT_EQ(BootPConfig(mac, 0x0A000063, 3, 2), 1u);
  EXPECT_EQ(BootP_Count(2), 3u);  // entries above 3 are dropped
}

TEST_F(BootP, RepliesOnlyToKnownWholeRequests) {
  ASSERT_EQ(BootPConfig(kMac, 0x7F000001, 1, 3), 1u);
  u8 out[BOOTP_SIZE];
  u32 to = 0;
  const Bytes req = Request(kMac);
  ASSERT_TRUE(BootP_Reply(3, req.data(), BOOTP_SIZE, out, &to));
  EXPECT_EQ(to, 0x7F000001u);
  EXPECT_EQ(out[0], 2);
  EXPECT_EQ(out[4], 0x12);
  EXPECT_EQ(Bytes(out + 16, out + 24), Bytes({127, 0, 0, 1, 127, 0, 0, 1}));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(out + 44), 3), "Vex");
  EXPECT_EQ(Bytes(out + 236, out + 247), Bytes({99, 130, 83, 99, 1, 4, 255, 0, 0, 0, 255}));
  const u8 stranger[6] = {0x00, 0x0C, 0xB1, 9, 9, 9};
  EXPECT_FALSE(BootP_Reply(3, Request(stranger).data(), BOOTP_SIZE, out, &to));
  EXPECT_FALSE(BootP_Reply(3, req.data(), BOOTP_SIZE - 1, out, &to));  // short: dropped, not read past
  Bytes reply = req;
  reply[0] = 2;
  EXPECT_FALSE(BootP_Reply(3, reply.data(), BOOTP_SIZE, out, &to));
}

TEST_F(BootP, AClientOnLoopbackGetsItsAddress) {
  ASSERT_EQ(BootPConfig(kMac, 0x7F000001, 1, 3), 1u);
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in me{};
  me.sin_family = AF_INET;
  me.sin_port = htons(static_cast<u16>(BOOTP_CLIENT_PORT + offset_));
  me.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me), 0);
  sockaddr_in server = me;
  server.sin_port = htons(static_cast<u16>(BOOTP_SERVER_PORT + offset_));
  auto ask = [&](const u8* mac) {
    const Bytes req = Request(mac);
    ::sendto(fd, req.data(), req.size(), 0, reinterpret_cast<sockaddr*>(&server), sizeof server);
  };
  // The next reply, scanning until it comes.
  auto reply = [&](Bytes* got) {
    u8 buf[600];
    return WaitUntil([&] {
      BootPScan(3);
      const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) got->assign(buf, buf + n);
      return n > 0;
    });
  };
  Bytes got;
  ask(kMac);
  ASSERT_TRUE(reply(&got));
  ASSERT_EQ(got.size(), BOOTP_SIZE);
  EXPECT_EQ(got[0], 2);
  EXPECT_EQ(got[240], 1);
  // The stranger gets nothing: the first reply after its request answers the known
  // module asking behind it.
  const u8 stranger[6] = {0x00, 0x0C, 0xB1, 9, 9, 9};
  ask(stranger);
  ask(kMac);
  ASSERT_TRUE(reply(&got));
  ASSERT_EQ(got.size(), BOOTP_SIZE);
  EXPECT_EQ(Bytes(got.begin() + 28, got.begin() + 34), Bytes(kMac, kMac + 6));
  ::close(fd);
}

// A request scapy builds: the reply scapy reads back carries the module's address,
// the server's own, "Vex" and the subnet mask; a MAC the table lacks gets nothing.
TEST_F(BootP, ScapyGetsItsAddressAndAStrangerNothing) {
  std::string out;
  if (!HavePeer("/usr/bin/python3") || RunPeer({"/usr/bin/python3", "-c", "import scapy"}, [] {}, &out) != 0)
    GTEST_SKIP() << "python3-scapy is not installed (tools/deps.sh)";
  ASSERT_EQ(BootPConfig(kMac, 0x7F000001, 1, 3), 1u);
  const std::string script = SOURCE_DIR "/tests/comm/bootp/bootp_scapy.py";
  const std::string server = std::to_string(BOOTP_SERVER_PORT + offset_), client = std::to_string(BOOTP_CLIENT_PORT + offset_);
  // The known module: a bound only, the server answers on its next scan.
  ASSERT_EQ(RunPeer({"/usr/bin/python3", script, "00:0c:b1:01:02:03", server, client, "60"}, [] { BootPScan(3); }, &out,
                    90000),
            0)
      << out;
  EXPECT_EQ(out, "op 2 xid 0x4321 yiaddr 127.0.0.1 siaddr 127.0.0.1 sname Vex mask 255.0.0.0\n");
  EXPECT_EQ(RunPeer({"/usr/bin/python3", script, "00:0c:b1:09:09:09", server, client, "2"}, [] { BootPScan(3); }, &out),
            1)
      << out;
  EXPECT_EQ(out, "no reply\n");
}

}  // namespace
