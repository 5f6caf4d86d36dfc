// The programming link over TCP in process: a raw client on loopback and the
// mailbox's command channel served by the test in the command processor's place.
#include <arpa/inet.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <cstring>
#include <string>
#include <vector>

#include "comm/enet/dpr.h"
#include "comm/enet/enet.h"
#include "core/command.h"
#include "core/main.h"
#include "core/plc_regs.h"
#include "core/vcomm.h"
#include "graphics/gdi.h"
#include "platform/board.h"
#include "platform/fpga.h"
#include "support/free_port.h"
#include "support/temp_root.h"

namespace {

using Bytes = std::vector<u8>;

struct Msg {
  u32 key = 0;
  u16 version = 1, kind = 0;
  u8 status = 0;
  Bytes data;
};

Bytes Encode(const Msg& m) {
  Bytes b(28, 0);
  LE_Put32(b.data(), m.key);
  LE_Put16(b.data() + 4, m.version);
  LE_Put16(b.data() + 10, m.kind);
  LE_Put16(b.data() + 26, static_cast<u16>(m.data.size()));
  b.insert(b.end(), m.data.begin(), m.data.end());
  return b;
}

class ZelanTcp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Once per process: the link's sockets listen on the port of the first suite.
    if (offset_) return;
    static u8 pool[200 * 1600];
    _nx_packet_pool_create(&pool_, "zelan pool", 1520, pool, sizeof pool);
    offset_ = FreePort() - 18501;
    ::setenv("CONTROLLER_PORT_OFFSET", std::to_string(offset_).c_str(), 1);
    _nx_ip_create(&Enet_IpInstance[2], "lo", 0x7F000001, 0xFF000000, &pool_);
    ASSERT_EQ(Zelan_Init(2, &pool_), 0u);
  }
  static void TearDownTestSuite() { ::unsetenv("CONTROLLER_PORT_OFFSET"); }
  void SetUp() override {
    Dpr_Init();
    Zelan_Init(2, &pool_);
    Poll();
  }
  void TearDown() override {
    for (int fd : fds_) ::close(fd);
    // The next test starts with every connection gone.
    EXPECT_TRUE(PollUntil(-1, [] { return Zelan_ConnCnt(2) == 0; }));
  }
  static void Poll() {
    Zelan_Scan(2);
    EnetThread();
  }
  // A loopback port nobody holds now: parallel test processes each get their own.
  static int FreePort() {
    const int port = FreeLoopbackPort();
    EXPECT_NE(port, 0);
    return port ? port : 18501 + 30000 + ::getpid() % 10000;
  }
  // Polls the stack (and whatever `step` does) until `done`; the bound only ends a
  // hanging test, a loaded machine may need far more passes than an idle one.
  static bool PollUntil(int fd, const std::function<bool()>& done, const std::function<void()>& step = nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      Poll();
      if (step) step();
      if (done()) return true;
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, 1);
    }
    return false;
  }
  int Connect() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<u16>(18501 + offset_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const u32 before = Zelan_ConnCnt(2);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    fds_.push_back(fd);
    EXPECT_TRUE(PollUntil(fd, [&] { return Zelan_ConnCnt(2) > before; })) << "the server never took the connection";
    return fd;
  }
  // Sends a message, serves the command channel with `serve` and returns the reply.
  static bool Exchange(int fd, const Msg& m, Msg* reply, const std::function<void()>& serve = nullptr) {
    const Bytes b = Encode(m);
    ::send(fd, b.data(), b.size(), MSG_NOSIGNAL);
    Bytes in;
    return PollUntil(fd, [&] {
      if (serve) serve();
      u8 buf[2048];
      const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) in.insert(in.end(), buf, buf + n);
      if (in.size() < 28 || in.size() < 28u + LE_Get16(&in[26])) return false;
      reply->key = LE_Get32(&in[0]);
      reply->version = LE_Get16(&in[4]);
      reply->status = in[7];
      reply->kind = LE_Get16(&in[10]);
      reply->data.assign(in.begin() + 28, in.begin() + 28 + LE_Get16(&in[26]));
      return true;
    });
  }
  static Bytes Drain() {
    Bytes got;
    while (Etn_CheckRx()) got.push_back(static_cast<u8>(Etn_GetRx()));
    return got;
  }
  static NX_PACKET_POOL pool_;
  static int offset_;
  std::vector<int> fds_;
};
NX_PACKET_POOL ZelanTcp::pool_;
int ZelanTcp::offset_ = 0;

TEST_F(ZelanTcp, ChallengeLoginAndLogout) {
  const int fd = Connect();
  Msg r;
  ASSERT_TRUE(Exchange(fd, Msg{0, 1, 32, 0, {}}, &r));
  EXPECT_EQ(r.key, 0x3B6E91D7u) << "clock words all 0 give the challenge 0";
  ASSERT_TRUE(Exchange(fd, Msg{0, 1, 64, 0, {}}, &r));
  EXPECT_EQ(r.status, 0);
  ASSERT_TRUE(Exchange(fd, Msg{5, 1, 64, 0, {}}, &r));
  EXPECT_EQ(r.status, 1) << "a wrong key refuses and clears the login";
  LE_Put16(&DprMap[DPR_CLOCK], 3);
  LE_Put16(&DprMap[DPR_CLOCK + 2], 4);
  ASSERT_TRUE(Exchange(fd, Msg{0, 1, 32, 0, {}}, &r));
  const u32 c = (3u + 4u) * 3u * 47u;
  EXPECT_EQ(r.key, ((c >> 16) | (c << 16)) ^ 0x3B6E91D7u);
  ASSERT_TRUE(Exchange(fd, Msg{c, 1, 64, 0, {}}, &r));
  EXPECT_EQ(r.status, 0);
  ASSERT_TRUE(Exchange(fd, Msg{0, 3, 0, 0, {1}}, &r));
  EXPECT_EQ(r.version, 2) << "a newer version is told 2";
}

TEST_F(ZelanTcp, OwnerGetsAnswersSecondClientGetsBusy) {
  const int a = Connect(), b = Connect();
  Msg r;
  Bytes seen;
  auto serve = [&]() {
    const Bytes got = Drain();
    if (got.empty()) return;
    seen = got;
    const u8 answer[4] = {0xFF, 1, 42, 0};
    Etn_PutnTx(answer, 4);
  };
  ASSERT_TRUE(Exchange(a, Msg{0, 1, 0, 0, {9, 1, 0}}, &r, serve));
  EXPECT_EQ(seen, (Bytes{9, 1, 0}));
  EXPECT_EQ(r.data, (Bytes{0xFF, 1, 42, 0}));
  ASSERT_TRUE(Exchange(b, Msg{0, 1, 0, 0, {9, 1, 0}}, &r));
  EXPECT_EQ(r.status, 8);
  EXPECT_EQ(r.data, Bytes{0x60});
  // The command processor's end-of-answer marker frees the link for the other client.
  Etn_PutTx(0x70);
  Poll();
  ASSERT_TRUE(Exchange(b, Msg{0, 1, 0, 0, {9, 1, 0}}, &r, serve));
  EXPECT_EQ(r.status, 0);
}

// A message longer than the channel's 67-byte block goes on whole, piece by piece as
// the processor takes them.
TEST_F(ZelanTcp, LongDataGoesOnWholeAndShortLongBlocksAreRefused) {
  const int fd = Connect();
  Msg r;
  Bytes hundred(100, 7);
  hundred[0] = 22;
  hundred[99] = 9;
  const Bytes b = Encode(Msg{0, 1, 0, 0, hundred});
  ::send(fd, b.data(), b.size(), MSG_NOSIGNAL);
  Bytes got;
  ASSERT_TRUE(PollUntil(fd, [&] {
    const Bytes d = Drain();
    got.insert(got.end(), d.begin(), d.end());
    return got.size() >= hundred.size();
  }));
  EXPECT_EQ(got, hundred);
  Etn_PutTx(0x70);
  Poll();
  // Download: the next messages are long blocks.
  ASSERT_TRUE(Exchange(fd, Msg{0, 1, 0, 0, {4, 1, 0}}, &r, [] {
    if (!Drain().empty()) Etn_PutTx(0xA0);
  }));
  EXPECT_EQ(r.data, Bytes{0xA0});
  ASSERT_TRUE(Exchange(fd, Msg{0, 1, 0, 0, {255, 0}}, &r));
  EXPECT_EQ(r.status, 1) << "a long block shorter than its prefix";
  EXPECT_FALSE(Etn_CheckRx());
}

// An answer longer than the mailbox's 68-byte transmit block (a remote I/O base
// list, a frame a node passes on) reaches the client whole, in one message.
TEST_F(ZelanTcp, AnAnswerLongerThanTheTransmitBlockGoesWhole) {
  const int fd = Connect();
  Bytes answer(208);
  for (size_t i = 0; i < answer.size(); ++i) answer[i] = static_cast<u8>(i * 7);
  Msg r;
  ASSERT_TRUE(Exchange(fd, Msg{0, 1, 0, 0, {100, 2, 0, 2, 0}}, &r, [&] {
    if (!Drain().empty()) Etn_PutnTx(answer.data(), static_cast<u32>(answer.size()));
  }));
  EXPECT_EQ(r.data, answer);
  Etn_PutTx(0x70);
  Poll();
}

TEST_F(ZelanTcp, LongBlockGoesOnInPiecesAndOnlyTheLastAnswerReturns) {
  const int fd = Connect();
  Msg r;
  ASSERT_TRUE(Exchange(fd, Msg{0, 1, 0, 0, {4, 1, 0}}, &r, [] {
    if (!Drain().empty()) Etn_PutTx(0xA0);
  }));
  Bytes block(150);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<u8>(i);
  Bytes data = {255, 150, 0};
  data.insert(data.end(), block.begin(), block.end());
  std::vector<Bytes> pieces;
  ASSERT_TRUE(Exchange(fd, Msg{0, 1, 0, 0, data}, &r, [&] {
    const Bytes got = Drain();
    if (got.empty()) return;
    pieces.push_back(got);
    Etn_PutTx(0xA0);
  }));
  EXPECT_EQ(r.data, Bytes{0xA0});
  ASSERT_EQ(pieces.size(), 3u);
  Bytes joined;
  for (const Bytes& p : pieces) {
    ASSERT_GE(p.size(), 3u);
    EXPECT_EQ(p[0], 255);
    EXPECT_EQ(p[1] + 3u, p.size());
    u32 sum = Cmd_Seed();
    for (u8 v : p) sum += v;
    EXPECT_EQ(sum & 0xFF, 0u) << "each piece is a frame with a good check byte";
    joined.insert(joined.end(), p.begin() + 2, p.end() - 1);
  }
  EXPECT_EQ(joined, block);
}

// A client that sends its requests back to back, faster than one a pass: every
// one is read whole and answered in order (a receive never drops what the
// connection's buffer has no room for yet).
TEST_F(ZelanTcp, RequestsSentBackToBackAreAllAnswered) {
  const int fd = Connect();
  constexpr int kRequests = 200;
  Bytes all;
  for (int i = 0; i < kRequests; ++i) {
    const Bytes m = Encode(Msg{0, 1, 0, 0, {22, 2, static_cast<u8>(i), 0}});
    all.insert(all.end(), m.begin(), m.end());
  }
  ASSERT_EQ(::send(fd, all.data(), all.size(), MSG_NOSIGNAL), static_cast<ssize_t>(all.size()));
  std::vector<u8> seen;
  Bytes in;
  size_t replies = 0;
  EXPECT_TRUE(PollUntil(fd, [&] {
    u8 buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) in.insert(in.end(), buf, buf + n);
    while (in.size() >= 28 && in.size() >= 28u + LE_Get16(&in[26])) {
      ++replies;
      in.erase(in.begin(), in.begin() + 28 + LE_Get16(&in[26]));
    }
    return replies == kRequests;
  }, [&] {
    const Bytes got = Drain();
    if (got.empty()) return;
    seen.push_back(got.size() == 4 ? got[2] : 0xEE);
    const u8 answer[4] = {0xFF, 1, got.size() == 4 ? got[2] : u8{0xEE}, 0};
    Etn_PutnTx(answer, 4);
  }));
  ASSERT_EQ(seen.size(), static_cast<size_t>(kRequests)) << "requests lost";
  for (int i = 0; i < kRequests; ++i) EXPECT_EQ(seen[size_t(i)], static_cast<u8>(i)) << "request " << i;
}

u32 g_zelanMs = 1000;
u32 ZelanMs() { return g_zelanMs; }

// Eight clients connect and fall silent: the programming software connecting after
// them is answered at once in a spare record, and one never heard from gives
// way to it once its look is over, not after the 30 s idle time-out.
TEST_F(ZelanTcp, SilentClientsGiveWayToTheProgrammingSoftware) {
  g_zelanMs = 1000;
  Enet_SetClock(ZelanMs);
  std::vector<int> silent;
  for (int i = 0; i < 8; ++i) silent.push_back(Connect());
  ASSERT_EQ(Zelan_ConnCnt(2), 8u);
  g_zelanMs = 2000;
  Msg r;
  ASSERT_TRUE(Exchange(silent[0], Msg{0, 1, 32, 0, {}}, &r));  // heard from
  const int late = ::socket(AF_INET, SOCK_STREAM, 0);
  fds_.push_back(late);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<u16>(18501 + offset_));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(late, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_TRUE(Exchange(late, Msg{0, 1, 32, 0, {}}, &r)) << "the new client was not answered";
  EXPECT_EQ(r.status, 0);
  g_zelanMs = 2000 + ENET_LOOK_MS;
  for (int i = 0; i < 50 && Zelan_Records(2) > 8; ++i) Poll();
  EXPECT_EQ(Zelan_Records(2), 8u) << "one never heard from gave way";
  ASSERT_TRUE(Exchange(silent[0], Msg{0, 1, 32, 0, {}}, &r)) << "the client heard from keeps its place";
  ASSERT_TRUE(Exchange(late, Msg{0, 1, 32, 0, {}}, &r)) << "the new client keeps its place";
  // Bytes handed to the command processor are taken on the next pass, with no
  // pass-end wait before it.
  Enet_WaitInput(0);
  const Bytes data = Encode(Msg{0, 1, 0, 0, {9, 1, 0}});
  ::send(late, data.data(), data.size(), MSG_NOSIGNAL);
  EXPECT_TRUE(PollUntil(late, [] { return Enet_WaitBound(500000) == 0; }));
  EXPECT_EQ(Drain(), (Bytes{9, 1, 0}));
  Enet_WaitInput(0);
  Enet_SetClock(nullptr);
}

// Eight programming tools that each asked and fall silent 7 s between their
// requests, and a tool that connects for one request and leaves: it is answered
// in a spare record each time, and none of the eight loses its connection.
TEST_F(ZelanTcp, WorkingClientsKeepTheirPlacesBesideAOneShotTool) {
  g_zelanMs = 1000;
  Enet_SetClock(ZelanMs);
  const Msg challenge{0, 1, 32, 0, {}};
  Msg r;
  std::vector<int> tools;
  for (int i = 0; i < 8; ++i) {
    tools.push_back(Connect());
    ASSERT_TRUE(Exchange(tools.back(), challenge, &r)) << i;
  }
  for (int round = 1; round <= 3; ++round) {
    g_zelanMs += 7000;
    const int once = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<u16>(18501 + offset_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(once, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_TRUE(Exchange(once, challenge, &r)) << "the one-shot tool of round " << round;
    ::close(once);
    for (size_t i = 0; i < tools.size(); ++i)
      ASSERT_TRUE(Exchange(tools[i], challenge, &r)) << "tool " << i << " lost in round " << round;
  }
  Enet_SetClock(nullptr);
}

// The command processor itself behind the link, with its clocks standing still:
// whatever a malformed or abandoned request leaves behind, the next request is
// answered without any time-out running out first.
class ZelanTcpProcessor : public ZelanTcp {
 protected:
  static void Frozen(timespec* ts) { *ts = timespec{100, 0}; }
  static u32 FrozenMs() { return 100000; }
  void SetUp() override {
    // The board's files go to a root of the process's own, never the host's /.
    static TempRoot root;
    FPGA_SetClockSource(Frozen);
    Enet_SetClock(FrozenMs);
    Board_Init();
    if (!pDC) {
      GDI_Init();
      pDC = GDI_GetDisplayDC();
    }
    std::memset(plc_reg, 0, PLC_REG_SIZE);
    std::memcpy(plc_reg + OFS_WATCHBAT, "WATCHBAT", 8);
    SR_Put(29, kNode);
    SR_Put(137, 500);
    SR_Put(136, 5000);
    Vcomm_Lock = Vcomm_Host = Vcomm_Mode = 0;
    Cmd_Downloading = 0;
    Cmd_Init(0);
    ZelanTcp::SetUp();
  }
  void TearDown() override {
    ZelanTcp::TearDown();
    FPGA_SetClockSource(nullptr);
    Enet_SetClock(nullptr);
  }
  static Bytes Frame(u8 code, const Bytes& d) {
    Bytes f = {code, static_cast<u8>(d.size())};
    f.insert(f.end(), d.begin(), d.end());
    f.push_back(Cmd_CheckByte(code, d.data(), static_cast<u32>(d.size())));
    return f;
  }
  static constexpr u8 kNode = 7;
};

TEST_F(ZelanTcpProcessor, NothingAMalformedOrAbandonedRequestLeavesDelaysTheNextOne) {
  const int fd = Connect();
  const int one = 1;  // each message goes out at once, not after the last one's ACK
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  Bytes cut(100, 7);
  cut[0] = 22;
  const struct {
    const char* what;
    Msg before;
  } cases[] = {
      {"a length past the message's end", Msg{0, 1, 0, 0, {8, 0x81, kNode, 0xF0}}},
      {"a check byte missing", Msg{0, 1, 0, 0, {8, 1, kNode}}},
      {"a byte behind the frame", Msg{0, 1, 0, 0, {8, 1, kNode, 0xF0, 0x70}}},
      {"a message longer than the channel's block", Msg{0, 1, 0, 0, cut}},
      {"an upload never followed", Msg{0, 1, 0, 0, Frame(5, {kNode, 0})}},
      {"a long reply never followed", Msg{0, 2, 0, 0, Frame(5, {kNode, 0})}},
      {"a download item never followed", Msg{0, 1, 0, 0, Frame(4, {kNode, 2})}},
  };
  const Bytes id = Encode(Msg{0, 1, 0, 0, Frame(9, {})});
  const Bytes answer = Frame(0xFF, {kNode});
  auto processor = [] { Cmd_Check(); };
  for (const auto& c : cases) {
    const Bytes b = Encode(c.before);
    ::send(fd, b.data(), b.size(), MSG_NOSIGNAL);
    ASSERT_TRUE(PollUntil(fd, [] { return Etn_CheckRx() == 0; }, processor)) << c.what;
    ::send(fd, id.data(), id.size(), MSG_NOSIGNAL);
    // Whatever the first request got in reply, the second one's answer comes (the
    // clocks stand still: no time-out ends a wait for it).
    Bytes in;
    bool answered = false;
    EXPECT_TRUE(PollUntil(fd, [&] {
      u8 buf[2048];
      const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) in.insert(in.end(), buf, buf + n);
      while (!answered && in.size() >= 28 && in.size() >= 28u + LE_Get16(&in[26])) {
        const size_t len = LE_Get16(&in[26]);
        answered = Bytes(in.begin() + 28, in.begin() + 28 + static_cast<long>(len)) == answer;
        in.erase(in.begin(), in.begin() + 28 + static_cast<long>(len));
      }
      return answered;
    }, processor)) << c.what;
  }
}

}  // namespace
