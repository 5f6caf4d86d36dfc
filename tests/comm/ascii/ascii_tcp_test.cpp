// ASCII over TCP in process: a client on loopback (the test's socket, and socat)
// against the server polled by the test, on a stepped clock for the 50 ms rule.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "comm/enet/dpr.h"
#include "comm/enet/enet.h"
#include "core/plc_regs.h"
#include "peers.h"
#include "reg_r.h"
#include "support/wait_until.h"

namespace {

using Bytes = std::vector<u8>;
// Blocks: transmit %R1001.. (count, -, data), request %R1000, receive %R3001..
// (count, terminator, data), status %R999, port register %R998.
constexpr u32 kTx = 1001, kReq = 1000, kRx = 3001, kStatus = 999, kPortReg = 998;

u32 g_ms = 1000;
u32 Clock() { return g_ms; }

class AsciiTcp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static u8 memory[200 * 1600];
    _nx_packet_pool_create(&pool_, "ascii test pool", 1520, memory, sizeof memory);
    offset_ = 7000 + ::getpid() % 20000;
    ::setenv("CONTROLLER_PORT_OFFSET", std::to_string(offset_).c_str(), 1);
    _nx_ip_create(&Enet_IpInstance[3], "lo", 0x7F000001, 0xFF000000, &pool_);
  }
  void SetUp() override {
    std::memset(plc_reg, 0, PLC_REG_SIZE);
    Dpr_Init();
    LE_Put16(&DprMap[DPR_PARSED_RUN], 1);
    g_ms = 1000;
    Enet_SetClock(Clock);
    PortConfig& c = Dpr_Configuration[3];
    c = PortConfig{};
    c.AddressFlags = AF_ASCII;
    c.AsciiEnable = 0x10000;  // on, the port from its register
    c.AsciiReg[0] = R(kPortReg);
    c.AsciiReg[1] = R(kTx);
    c.AsciiReg[2] = R(kReq);
    c.AsciiReg[3] = R(kRx);
    c.AsciiReg[4] = R(kStatus);
    SetR(kPortReg, 2101);
    SetR(kRx + 1, 48);  // no terminator
    ASSERT_EQ(Ascii_Init(3, &pool_), 0u);
    Poll();
  }
  void TearDown() override {
    if (fd_ >= 0) ::close(fd_);
    LE_Put16(&DprMap[DPR_PARSED_RUN], 0);
    Poll();  // out of run mode: the client is dropped and the port closed
    Enet_SetClock(nullptr);
  }
  static void Poll() {
    Ascii_Scan(3);
    EnetThread();
  }
  void Connect() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<u16>(2101 + offset_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    WaitUntil([] {
      Poll();
      return Ascii_cnn_cnt(3) != 0;
    });
    ASSERT_EQ(Ascii_cnn_cnt(3), 1u);
  }
  // Sends bytes and polls until the receive block's count changes.
  // Sends bytes and polls until a poll has taken them (status bit 15).
  void Send(const Bytes& b) {
    Poll();  // nothing waits: bit 15 reads 0
    ASSERT_EQ(RegR(kStatus) & 0x8000, 0);
    ASSERT_EQ(::send(fd_, b.data(), b.size(), 0), static_cast<ssize_t>(b.size()));
    WaitUntil([] {
      Poll();
      return (RegR(kStatus) & 0x8000) != 0;
    });
  }
  Bytes Received(u32 n) {
    Bytes out(n + 1);
    PlcReg_Get(out.data(), R(kRx + 2), ((n + 1) / 2) * 16);
    out.resize(n);
    return out;
  }
  Bytes Collect(size_t n) {
    Bytes got;
    u8 buf[4096];
    WaitUntil([&] {
      Poll();
      const ssize_t k = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (k > 0) got.insert(got.end(), buf, buf + k);
      return got.size() >= n;
    });
    return got;
  }
  static NX_PACKET_POOL pool_;
  static int offset_;
  int fd_ = -1;
};
NX_PACKET_POOL AsciiTcp::pool_;
int AsciiTcp::offset_ = 0;

TEST_F(AsciiTcp, SendsTheTransmitBlockCutAt2000) {
  Connect();
  struct Case {
    u16 count;
    size_t sent;
    u16 bit1;
  } cases[] = {{5, 5, 0}, {2500, 2000, 2}, {0, 0, 0}};
  for (const Case& c : cases) {
    SetR(kTx, c.count);
    for (u32 i = 0; i < 1000; ++i) SetR(kTx + 2 + i, static_cast<u16>(('a' + i % 26) | ('A' + i % 26) << 8));
    SetR(kReq, 1);
    const Bytes got = Collect(c.sent);
    EXPECT_EQ(got.size(), c.sent) << c.count;
    if (!got.empty()) {
      EXPECT_EQ(got[0], 'a');
      EXPECT_EQ(got[1], 'A');
    }
    Poll();
    EXPECT_EQ(RegR(kReq), 0) << c.count;  // the request is answered by clearing it
    EXPECT_EQ(RegR(kStatus) & 2, c.bit1) << c.count;
  }
}

TEST_F(AsciiTcp, TerminatorAndLongMessages) {
  Connect();
  SetR(kRx + 1, 13);
  Send({'A', 'B', 'C', '\r', 'X'});
  EXPECT_EQ(RegR(kRx), 3);
  EXPECT_EQ(Received(3), Bytes({'A', 'B', 'C'}));
  Send({'D', 'E', '\r'});  // the terminator in the first byte of a pair
  EXPECT_EQ(RegR(kRx), 2);
  SetR(kRx + 1, 48);
  // 1380 bytes, then 700 within 50 ms: 2000 stored, the continuation cut (bit 0).
  Send(Bytes(1380, 'x'));
  EXPECT_EQ(RegR(kRx), 1380);
  g_ms += 10;
  Bytes tail(700, 'y');
  Send(tail);
  EXPECT_EQ(RegR(kRx), 2000);
  EXPECT_EQ(RegR(kStatus) & 1, 1);
  EXPECT_EQ(Received(1382)[1380], 'y');
  // A first segment over 1380 bytes goes on at 1380: its continuation stops at 2000.
  g_ms += 100;
  Send(Bytes(1490, 'u'));
  EXPECT_EQ(RegR(kRx), 1490);
  g_ms += 10;
  Send(Bytes(600, 'v'));
  EXPECT_EQ(RegR(kRx), 2000);
  EXPECT_EQ(RegR(kStatus) & 1, 1);
  EXPECT_EQ(Received(1491)[1490], 'v');
  // A short segment later than 50 ms starts anew.
  Send(Bytes(1380, 'z'));
  g_ms += 60;
  Send({'q'});
  EXPECT_EQ(RegR(kRx), 1);
  EXPECT_EQ(Received(1), Bytes({'q'}));
}

TEST_F(AsciiTcp, SocatTalksToTheProgram) {
  if (!HavePeer("/usr/bin/socat")) GTEST_SKIP() << "socat is not installed";
  SetR(kTx, 6);
  const char hello[] = "hello\n";
  u8 b[6];
  std::memcpy(b, hello, 6);
  PlcReg_Set(R(kTx + 2), b, 48);
  SetR(kReq, 1);
  std::string out;
  const std::string to = "TCP:127.0.0.1:" + std::to_string(2101 + offset_);
  // socat's command sends "abc" and prints what the program sent it.
  const int rc = RunPeer({"/usr/bin/socat", "-T", "60", "SYSTEM:printf abc; head -c 6 >&2", to}, [] { Poll(); }, &out);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("hello"), std::string::npos) << out;
  EXPECT_EQ(RegR(kRx), 3);
  EXPECT_EQ(Received(3), Bytes({'a', 'b', 'c'}));
  EXPECT_EQ(RegR(kReq), 0);
}

}  // namespace
