// The SRTP server: messages and segments by table in process, then a client of
// the test's own (no SRTP peer exists) on loopback against the server polled by
// the test, reading across the frame sizes and writing in the three forms.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "comm/enet/dpr.h"
#include "comm/enet/srtp.h"
#include "core/plc_regs.h"
#include "enet_server.h"
#include "own_fd.h"
#include "peers.h"
#include "support/free_port.h"
#include "support/loopback.h"
#include "support/wait_until.h"

namespace {

using Bytes = std::vector<u8>;

// A type-2 request with its service fields at 42 (mailbox kind 1) or 50 (kind 6).
Bytes Req(u8 service, u8 selector, u16 index, u16 count, u8 form = 0xC0, Bytes text = {}, u8 kind = 1, u16 seq = 7) {
  Bytes m(SRTP_HEADER, 0);
  m[0] = 2;
  LE_Put16(&m[2], seq);
  LE_Put32(&m[4], static_cast<u32>(text.size()));
  m[9] = kind;
  m[30] = 0x5A;
  m[31] = form;
  for (int i = 0; i < 4; ++i) {
    m[32 + i] = static_cast<u8>(0x10 + i);
    m[36 + i] = static_cast<u8>(0x20 + i);
  }
  const u32 at = (kind == 1 || kind == 5) ? 42 : 50;
  m[at] = service;
  m[at + 1] = selector;
  LE_Put16(&m[at + 2], index);
  LE_Put16(&m[at + 4], count);
  m.insert(m.end(), text.begin(), text.end());
  return m;
}

u16 RegR(u32 n) {
  u8 b[2] = {};
  PlcReg_Get(b, ADDR_R + 16 * (n - 1), 16);
  return LE_Get16(b);
}
void SetR(u32 n, u16 v) {
  u8 b[2];
  LE_Put16(b, v);
  PlcReg_Set(ADDR_R + 16 * (n - 1), b, 16);
}

class Srtp : public ::testing::Test {
 protected:
  void SetUp() override {
    std::memset(plc_reg, 0, PLC_REG_SIZE);
    Dpr_Init();
    LE_Put16(&DprMap[DPR_PARSED_RUN], 1);
    Srtp_ResetConn(st_);
    SrtpPlcPriv = 2;
    for (u32 n = 1; n <= 2100; ++n) SetR(n, static_cast<u16>(n * 3));
  }
  // The replies to one segment, and whether it was taken.
  Bytes Segment(const Bytes& seg, bool* ok = nullptr) {
    static u8 out[2 * SRTP_FRAME];
    u32 n = 0;
    const bool r = Srtp_Segment(0, st_, seg.data(), static_cast<u32>(seg.size()), out, &n);
    if (ok) *ok = r;
    return Bytes(out, out + n);
  }
  Bytes ReadAnswer() {
    static u8 out[SRTP_HEADER + SRTP_TEXT_MAX];
    const u32 n = Srtp_ReadAnswer(st_, out);
    st_.readPending = 0;
    return Bytes(out, out + n);
  }
  SrtpConnState st_{};
};

TEST_F(Srtp, ReadsAcrossTheThreeReplySizes) {
  struct Case {
    u16 words;
    u8 code;
    u32 length;  // of the whole answer
  } cases[] = {
      {3, SRTP_ACK_DATA, 56},            // 6 bytes in the header
      {694, SRTP_ACK_TEXT, 56 + 1388},   // one frame
      {2000, SRTP_ACK_TEXT, 56 + 4000},  // first 1388 with the header, the rest in frames
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(Segment(Req(4, 8, 0, c.words)).empty()) << c.words;  // answered on the next poll
    const Bytes a = ReadAnswer();
    ASSERT_EQ(a.size(), c.length) << c.words;
    EXPECT_EQ(a[0], 3);
    EXPECT_EQ(a[31], c.code);
    EXPECT_EQ(LE_Get16(&a[2]), 7);
    EXPECT_EQ(a[30], 0x5A);
    EXPECT_EQ(Bytes(a.begin() + 32, a.begin() + 40), Bytes({0x20, 0x21, 0x22, 0x23, 0x10, 0x11, 0x12, 0x13}));
    EXPECT_EQ(a[50], 255);
    EXPECT_EQ(a[51], 2);
    EXPECT_EQ(LE_Get16(&a[52]), 116);
    EXPECT_EQ(LE_Get16(&a[54]), 0);
    const u8* data = c.code == SRTP_ACK_DATA ? &a[44] : &a[56];
    EXPECT_EQ(LE_Get16(data), 3);
    EXPECT_EQ(LE_Get16(data + 2 * (c.words - 1)), static_cast<u16>(3 * c.words));
    if (c.code == SRTP_ACK_TEXT) {
      EXPECT_EQ(LE_Get32(&a[4]), 2u * c.words);
    }
  }
  // %I bits by the bit selector, %R through the service fields at 50.
  u8 on = 1;
  PlcReg_Set(ADDR_I + 9, &on, 1);
  Segment(Req(4, 70, 8, 8));
  EXPECT_EQ(ReadAnswer()[44], 0x02);
  Segment(Req(4, 8, 9, 1, 0xC0, {}, 6));
  EXPECT_EQ(LE_Get16(&ReadAnswer()[44]), 30);
}

TEST_F(Srtp, RefusedRangesAndSelectors) {
  const Bytes refused[] = {
      Req(4, 8, 0, 50000),        // 50000 words: over the count and the %R limit
      Req(4, 8, 49990, 10),       // past 799984 bits of %R
      Req(4, 70, 2039, 16),       // %I bits 2040-2055
      Req(4, 16, 250, 7),         // %I bytes past 2048 bits
      Req(4, 4, 0, 1),            // a selector not served
      Req(4, 8, 0, 0),            // nothing to read
      Req(4, 8, 0, 2049),         // more than a text holds
  };
  for (const Bytes& r : refused) {
    const Bytes a = Segment(r);
    ASSERT_EQ(a.size(), 56u) << LE_Get16(&r[44]);
    EXPECT_EQ(a[31], SRTP_NACK);
    EXPECT_EQ(a[42], 5);
    EXPECT_EQ(a[43], 0xF4);
    EXPECT_FALSE(st_.readPending);
  }
}

TEST_F(Srtp, PrivilegeStatusAndIdentityServices) {
  struct Case {
    u8 requested, level;
  } levels[] = {{255, 4}, {7, 2}, {3, 3}, {4, 4}, {0, 2}};
  for (const Case& c : levels) {
    const Bytes a = Segment(Req(33, c.requested, 0, 0));
    ASSERT_EQ(a.size(), 56u);
    EXPECT_EQ(SrtpPlcPriv, c.level) << int(c.requested);
    EXPECT_EQ(a[51], c.level);
  }
  Bytes a = Segment(Req(0, 0, 0, 0));
  ASSERT_EQ(a.size(), 56u);
  EXPECT_EQ(a[31], SRTP_ACK_DATA);
  a = Segment(Req(1, 0, 0, 0));
  ASSERT_EQ(a.size(), 56u + 44u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&a[56]), 6), "KRW510");
  a = Segment(Req(67, 0, 0, 0));
  ASSERT_EQ(a.size(), 56u + 40u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&a[56]), 6), "KRW510");
  a = Segment(Req(97, 0, 0, 0));
  ASSERT_EQ(a.size(), 66u);
  EXPECT_EQ(a[56], 10);
  EXPECT_EQ(a[57], 2);
  a = Segment(Req(4, 230, 0, 0));
  ASSERT_EQ(a.size(), 56u + 256u);
  EXPECT_EQ(LE_Get16(&a[60]), 49999);
  EXPECT_EQ(Segment(Req(4, 236, 0, 0)).size(), 56u + 256u);
  EXPECT_TRUE(Segment(Req(200, 0, 0, 0, 0x00)).empty());  // unknown service: no reply
  Bytes open = Req(0, 0, 0, 0);
  open[0] = 0;
  a = Segment(open);
  ASSERT_EQ(a.size(), 56u);
  EXPECT_EQ(a[0], 1);  // the connection reply
  a = Segment(Req(79, 0, 0, 0));
  ASSERT_EQ(a.size(), 56u);
  EXPECT_EQ(st_.sessionMode, 1);
  LE_Put16(&DprMap[DPR_PARSED_RUN], 0);
  EXPECT_EQ(LE_Get16(&Segment(Req(0, 0, 0, 0))[54]), 0x2000);
}

TEST_F(Srtp, TheThreeWriteFormsLand) {
  // In the header (from byte 48).
  Bytes h = Req(7, 8, 99, 2, SRTP_WRITE_HEADER);
  LE_Put16(&h[48], 1111);
  LE_Put16(&h[50], 2222);
  Bytes a = Segment(h);
  ASSERT_EQ(a.size(), 56u);
  EXPECT_EQ(a[31], SRTP_ACK_DATA);
  EXPECT_EQ(RegR(100), 1111);
  EXPECT_EQ(RegR(101), 2222);
  // After the header in the same frame, both forms.
  for (u8 form : {SRTP_WRITE_TEXT, SRTP_WRITE_TEXT2}) {
    Bytes text(2 * 600);
    for (u32 i = 0; i < 600; ++i) LE_Put16(&text[2 * i], static_cast<u16>(form + i));
    a = Segment(Req(7, 8, 199, 600, form, text));
    ASSERT_EQ(a.size(), 56u);
    EXPECT_EQ(a[31], SRTP_ACK_DATA);
    EXPECT_EQ(RegR(200), form);
    EXPECT_EQ(RegR(799), form + 599);
  }
  // Over several frames: 1800 words, the text split over three segments.
  Bytes text(2 * 1800);
  for (u32 i = 0; i < 1800; ++i) LE_Put16(&text[2 * i], static_cast<u16>(40000 + i));
  const Bytes whole = Req(7, 8, 999, 1800, SRTP_WRITE_LONG, text);
  EXPECT_TRUE(Segment(Bytes(whole.begin(), whole.begin() + 1444)).empty());
  EXPECT_TRUE(Segment(Bytes(whole.begin() + 1444, whole.begin() + 2888)).empty());
  EXPECT_EQ(RegR(1000), 3000);  // nothing written before the text is whole
  a = Segment(Bytes(whole.begin() + 2888, whole.end()));
  ASSERT_EQ(a.size(), 56u);
  EXPECT_EQ(a[31], SRTP_ACK_DATA);
  EXPECT_EQ(RegR(1000), 40000);
  EXPECT_EQ(RegR(2799), 40000 + 1799);
}

TEST_F(Srtp, SegmentsAreWalkedWithinTheirBounds) {
  // Two messages in one segment: two replies in order.
  Bytes two = Req(0, 0, 0, 0, 0xC0, {}, 1, 1);
  const Bytes second = Req(33, 3, 0, 0, 0xC0, {}, 1, 2);
  two.insert(two.end(), second.begin(), second.end());
  bool ok = false;
  Bytes a = Segment(two, &ok);
  EXPECT_TRUE(ok);
  ASSERT_EQ(a.size(), 112u);
  EXPECT_EQ(LE_Get16(&a[2]), 1);
  EXPECT_EQ(LE_Get16(&a[58]), 2);
  // A text length longer than any message is refused, not read past (each
  // refusal closes its connection: the next case starts on a new one).
  Bytes lying = Req(1, 0, 0, 0);
  LE_Put32(&lying[4], 5000);
  a = Segment(lying, &ok);
  EXPECT_FALSE(ok);
  ASSERT_EQ(a.size(), 56u);
  EXPECT_EQ(a[31], SRTP_NACK);
  // A single-frame write whose text is longer than a frame holds.
  Srtp_ResetConn(st_);
  Bytes big = Req(7, 8, 0, 700, SRTP_WRITE_TEXT, Bytes(1400, 1));
  EXPECT_EQ(Segment(Bytes(big.begin(), big.begin() + 1444), &ok)[31], SRTP_NACK);
  EXPECT_FALSE(ok);
  // A several-frame write of more than 4096 bytes.
  Srtp_ResetConn(st_);
  EXPECT_EQ(Segment(Req(7, 8, 0, 2100, SRTP_WRITE_LONG, Bytes(100, 1)), &ok)[31], SRTP_NACK);
  EXPECT_FALSE(st_.writeActive);
  // Bytes shorter than a header wait for the rest of their message; more than
  // a connection holds are refused.
  Srtp_ResetConn(st_);
  EXPECT_TRUE(Segment(Bytes(20, 0), &ok).empty());
  EXPECT_TRUE(ok);
  EXPECT_TRUE(Srtp_HalfHeld(st_));
  Srtp_ResetConn(st_);
  Segment(Bytes(SRTP_FRAME + NX_RECEIVE_MAX + 1, 0), &ok);
  EXPECT_FALSE(ok);
}

// A message in pieces, cut anywhere, is answered once whole, and messages
// written together are each answered in order, a read before what follows it.
TEST_F(Srtp, MessagesAreTakenFromTheStreamWhereverTheSegmentsEnd) {
  const Bytes read = Req(4, 8, 4, 1, 0xC0, {}, 1, 9);  // %R5, answered in the header
  for (const u32 cut : {1u, 7u, 28u, 55u}) {
    Srtp_ResetConn(st_);
    bool ok = false;
    EXPECT_TRUE(Segment(Bytes(read.begin(), read.begin() + cut), &ok).empty()) << cut;
    EXPECT_TRUE(ok) << cut;
    EXPECT_FALSE(st_.readPending) << cut;
    EXPECT_TRUE(Segment(Bytes(read.begin() + cut, read.end()), &ok).empty()) << cut;
    EXPECT_TRUE(ok) << cut;
    const Bytes a = ReadAnswer();
    ASSERT_EQ(a.size(), 56u) << cut;
    EXPECT_EQ(LE_Get16(&a[2]), 9) << cut;
    EXPECT_EQ(LE_Get16(&a[44]), 15) << cut;
    EXPECT_FALSE(Srtp_HalfHeld(st_)) << cut;
  }
  // Two reads and the start of a write together, the write's rest later.
  Srtp_ResetConn(st_);
  Bytes write = Req(7, 8, 9, 1, SRTP_WRITE_TEXT, {0x34, 0x12}, 1, 3);
  Bytes together = Req(4, 8, 0, 1, 0xC0, {}, 1, 1);
  const Bytes second = Req(4, 8, 1, 1, 0xC0, {}, 1, 2);
  together.insert(together.end(), second.begin(), second.end());
  together.insert(together.end(), write.begin(), write.begin() + 30);
  bool ok = false;
  EXPECT_TRUE(Segment(together, &ok).empty());
  EXPECT_TRUE(ok);
  Bytes a = ReadAnswer();
  ASSERT_EQ(a.size(), 56u);
  EXPECT_EQ(LE_Get16(&a[2]), 1);
  EXPECT_EQ(LE_Get16(&a[44]), 3);
  EXPECT_TRUE(Segment({}, &ok).empty());  // the next poll: the second read
  a = ReadAnswer();
  ASSERT_EQ(a.size(), 56u);
  EXPECT_EQ(LE_Get16(&a[2]), 2);
  EXPECT_EQ(LE_Get16(&a[44]), 6);
  EXPECT_TRUE(Segment({}, &ok).empty());
  EXPECT_TRUE(Srtp_HalfHeld(st_));
  a = Segment(Bytes(write.begin() + 30, write.end()), &ok);
  EXPECT_TRUE(ok);
  ASSERT_EQ(a.size(), 56u);
  EXPECT_EQ(LE_Get16(&a[2]), 3);
  EXPECT_EQ(a[31], SRTP_ACK_DATA);
  EXPECT_EQ(RegR(10), 0x1234);
  EXPECT_FALSE(Srtp_HalfHeld(st_));
}

// A header that does not parse as a request (a type no client sends, a reserved
// byte, a text length beyond 16 bits) gives the stream up as soon as the byte
// that shows it is in, with nothing answered. A stray byte behind a whole read,
// in its segment or alone, is found by the next request's first bytes instead
// of that request being read one byte off and answered with a success code.
TEST_F(Srtp, BytesThatAreNoRequestHeaderAreNeverAnswered) {
  const Bytes read = Req(4, 8, 0, 2, 0xC0, {}, 1, 9);  // %R1..2: 3 and 6
  auto with = [](Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const struct {
    const char* what;
    std::vector<Bytes> segments;  // all but the last are taken, a read among them answered
  } cases[] = {
      {"a stray 02 behind a read, in its segment", {with(read, {2}), read}},
      {"a stray 00 behind a read, in its segment", {with(read, {0}), read}},
      {"a stray byte alone between two reads", {read, {2}, read}},
      {"a type no client sends", {read, {5}}},
      {"a reserved byte 1 that is not 0", {read, {2, 1}}},
      {"a text length beyond 16 bits", {read, {2, 0, 7, 0, 0, 0, 1}}},
  };
  for (const auto& c : cases) {
    Srtp_ResetConn(st_);
    bool ok = false;
    for (size_t i = 0; i + 1 < c.segments.size(); ++i) {
      EXPECT_TRUE(Segment(c.segments[i], &ok).empty()) << c.what << " " << i;
      ASSERT_TRUE(ok) << c.what << " " << i;
      if (!st_.readPending) continue;
      const Bytes a = ReadAnswer();
      ASSERT_EQ(a.size(), 56u) << c.what;
      EXPECT_EQ(LE_Get16(&a[2]), 9) << c.what;
      EXPECT_EQ(Bytes(a.begin() + 44, a.begin() + 48), (Bytes{3, 0, 6, 0})) << c.what;
    }
    EXPECT_TRUE(Segment(c.segments.back(), &ok).empty()) << c.what << ": bytes out of step were answered";
    EXPECT_FALSE(ok) << c.what;
    EXPECT_TRUE(st_.notARequest) << c.what;
    EXPECT_FALSE(st_.readPending) << c.what;
  }
}

// The server tests set what the whole process shares (the network clock's hooks, the
// port offset, the client's time-out, the privilege, the servers of the Ethernet
// ports): each test's end puts it back, however the test ended, so that a failed
// assertion costs only its own test.
class SrtpServer : public ::testing::Test {
 protected:
  void TearDown() override {
    for (u32 inst = 0; inst < ENET_INSTANCES; ++inst) Srtp_DeInit(inst);
    enet_server::UseRealClock();
    ::unsetenv("CONTROLLER_PORT_OFFSET");
    ::unsetenv("SRTP_TIMEOUT");
    SrtpPlcPriv = 2;
  }
  // The server on Ethernet instance `idx` on loopback, in run mode with %R1 = 4321, on
  // the stepped clock from 1000 ms (`stepped`) or its own: the TCP port it listens on,
  // at a free offset.
  static u16 Serve(u32 idx, bool stepped = true) {
    enet_server::OnLoopback(idx, SVC_SRTP);
    const int offset = enet_server::MovePorts({SRTP_PORT});
    SetR(1, 4321);
    if (stepped) enet_server::UseSteppedClock(1000);
    else enet_server::UseRealClock();
    SrtpPlcPriv = 2;
    EXPECT_EQ(Srtp_Init(idx, enet_server::Pool()), 0u);
    return static_cast<u16>(SRTP_PORT + offset);
  }
};

// A client of the test's own against the server on loopback.
TEST_F(SrtpServer, AClientReadsAndWritesOverTcp) {
  const u16 port = Serve(3, false);
  for (u32 n = 1; n <= 1000; ++n) SetR(n, static_cast<u16>(n + 7));
  const int fd = LoopbackConnect(port);
  ASSERT_GE(fd, 0);
  const auto poll = enet_server::Poll(Srtp_Scan, 3);
  auto exchange = [&](const Bytes& req, size_t want) { return enet_server::Exchange(fd, req, want, poll); };
  Bytes r = exchange(Req(4, 8, 0, 1000), 56 + 2000);
  ASSERT_EQ(r.size(), 56u + 2000u);
  EXPECT_EQ(LE_Get16(&r[56]), 8);
  EXPECT_EQ(LE_Get16(&r[56 + 1998]), 1007);
  EXPECT_EQ(Srtp_Conn_Cnt(3), 1u);
  Bytes h = Req(7, 8, 4, 1, SRTP_WRITE_HEADER);
  LE_Put16(&h[48], 4242);
  r = exchange(h, 56);
  ASSERT_EQ(r.size(), 56u);
  EXPECT_EQ(RegR(5), 4242);
  ::close(fd);
  // The client of tools/srtp, as docs and the banner name it.
  const std::string where = "127.0.0.1:" + std::to_string(port);
  const std::string client = std::string(SOURCE_DIR) + "/tools/srtp/srtp.py";
  std::string out;
  // The client's answer time-out: a bound only, for a loaded machine.
  ::setenv("SRTP_TIMEOUT", "60", 1);
  ASSERT_EQ(RunPeer({"/usr/bin/python3", client, where, "read", "%R1", "3"}, poll, &out), 0) << out;
  EXPECT_EQ(out, "8 9 10\n");
  ASSERT_EQ(RunPeer({"/usr/bin/python3", client, where, "write", "%R701", "11", "12"}, poll, &out), 0) << out;
  EXPECT_EQ(RegR(701), 11);
  EXPECT_EQ(RegR(702), 12);
  ASSERT_EQ(RunPeer({"/usr/bin/python3", client, where, "status"}, poll, &out), 0) << out;
  EXPECT_EQ(out, "model KRW510 running 1 privilege 2\n");
  ASSERT_EQ(RunPeer({"/usr/bin/python3", client, where, "priv", "255"}, poll, &out), 0) << out;
  EXPECT_EQ(out, "privilege 4\n");
}

using enet_server::g_ms;

// Sixteen clients connect and fall silent: a seventeenth is served once the silent
// ones have been silent a few seconds, in the place of one never heard from, not
// after the 380 s idle time-out. A read it asks for leaves no pass-end wait
// before its answer.
TEST_F(SrtpServer, SilentClientsGiveWayToANewOne) {
  const u16 port = Serve(2);
  const auto poll = enet_server::Poll(Srtp_Scan, 2);
  auto connect = [&] {
    const int fd = LoopbackConnect(port);
    EXPECT_GE(fd, 0);
    return fd;
  };
  auto answer = [&](int fd, size_t want) { return enet_server::Collect(fd, want, poll); };
  std::vector<int> silent;
  for (int i = 0; i < 16; ++i) silent.push_back(connect());
  ASSERT_TRUE(WaitUntil([&] { poll(); return Srtp_Conn_Cnt(2) == 16; }));
  // One of them is heard from a little later.
  g_ms = 2000;
  const Bytes read = Req(4, 8, 0, 1);
  ::send(silent[5], read.data(), read.size(), MSG_NOSIGNAL);
  ASSERT_EQ(answer(silent[5], SRTP_HEADER).size(), SRTP_HEADER);
  // A client whose request is whole is served at once in a spare record, and
  // one never heard from gives way to it once its look is over.
  const int late = connect();
  ::send(late, read.data(), read.size(), MSG_NOSIGNAL);
  const Bytes got = answer(late, SRTP_HEADER);
  ASSERT_EQ(got.size(), SRTP_HEADER) << "the new client was not served";
  EXPECT_EQ(LE_Get16(&got[44]), 4321);
  g_ms = 2000 + ENET_LOOK_MS;
  EXPECT_TRUE(WaitUntil([&] { poll(); return Srtp_Conn_Cnt(2) == 16; })) << "one never heard from gave way";
  ::send(silent[5], read.data(), read.size(), MSG_NOSIGNAL);
  EXPECT_EQ(answer(silent[5], SRTP_HEADER).size(), SRTP_HEADER) << "the client heard from keeps its place";
  // A read taken in a pass: its answer is sent by the next, with no wait between.
  Enet_WaitInput(0);
  ::send(late, read.data(), read.size(), MSG_NOSIGNAL);
  EXPECT_TRUE(WaitUntil([&] {
    EnetThread();
    Srtp_Scan(2);  // takes the read; the answer goes out on the next scan
    return Enet_WaitBound(500000) == 0;
  }));
  Enet_WaitInput(0);
  EXPECT_EQ(answer(late, SRTP_HEADER).size(), SRTP_HEADER);
  for (int fd : silent) ::close(fd);
  ::close(late);
}

// Sixteen SCADA clients polling every 9 s, each in its turn, and the tools'
// client (tools/srtp) connecting every 2 s for one read: it is answered each
// time and no poller loses its connection, also after a silence of just under
// a minute. With every record held by a working client a twenty-first waits in
// the listen queue, no client closed for it, and is answered once one leaves.
TEST_F(SrtpServer, PollingClientsKeepTheirPlacesBesideOneShotTools) {
  const u16 port = Serve(0);
  const auto poll = enet_server::Poll(Srtp_Scan, 0);
  const Bytes read = Req(4, 8, 0, 1);
  // One read on `fd`: its answer's bytes, fewer when the server closed it.
  const auto exchange = [&](int fd) { return enet_server::Exchange(fd, read, SRTP_HEADER, poll).size(); };
  ::setenv("SRTP_TIMEOUT", "60", 1);  // a bound only, for a loaded machine
  const std::string where = "127.0.0.1:" + std::to_string(port);
  const auto tool = [&](const char* when) {
    std::string out;
    EXPECT_EQ(RunPeer({"/usr/bin/python3", std::string(SOURCE_DIR) + "/tools/srtp/srtp.py", where, "read", "%R1", "1"},
                      poll, &out),
              0)
        << when << ": " << out;
    EXPECT_EQ(out, "4321\n") << when;
  };
  std::vector<int> pollers;
  for (int i = 0; i < 16; ++i) {
    pollers.push_back(LoopbackConnect(port));
    ASSERT_EQ(exchange(pollers.back()), SRTP_HEADER) << i;
  }
  const u32 start = g_ms;
  for (u32 s = 1; s <= 40; ++s) {
    g_ms = start + s * 1000;
    for (u32 i = 0; i < 16; ++i) {
      if ((s + i) % 9 == 0) {
        ASSERT_EQ(exchange(pollers[i]), SRTP_HEADER) << "poller " << i << " lost at " << s << " s";
      }
    }
    if (s % 2 == 0) tool("a tool at 2 s");
  }
  for (int fd : pollers) ASSERT_EQ(exchange(fd), SRTP_HEADER);
  g_ms += ENET_KEEP_MS - 1;
  tool("a tool beside clients silent 59.999 s");
  for (u32 i = 0; i < 16; ++i) EXPECT_EQ(exchange(pollers[i]), SRTP_HEADER) << "poller " << i << " kept its place";
  for (int i = 0; i < 4; ++i) {
    pollers.push_back(LoopbackConnect(port));
    ASSERT_EQ(exchange(pollers.back()), SRTP_HEADER) << "the spare record " << i;
  }
  const int late = LoopbackConnect(port);
  ASSERT_GE(late, 0);
  ::send(late, read.data(), read.size(), MSG_NOSIGNAL);
  g_ms += ENET_LOOK_MS + 1;
  for (int k = 0; k < 50; ++k) poll();
  u8 b;
  EXPECT_LT(::recv(late, &b, 1, MSG_DONTWAIT), 0) << "it waits in the listen queue";
  for (u32 i = 0; i < pollers.size(); ++i) EXPECT_EQ(exchange(pollers[i]), SRTP_HEADER) << "poller " << i;
  ::close(pollers.front());
  EXPECT_EQ(enet_server::Collect(late, SRTP_HEADER, poll).size(), SRTP_HEADER) << "served once a client left";
  for (size_t i = 1; i < pollers.size(); ++i) ::close(pollers[i]);
  ::close(late);
}

// Sixteen clients each sending a valid read a byte a second cannot hold the
// server: the bytes restart no timer, and a request not whole within 5 s closes
// its connection, so the next client gets served.
TEST_F(SrtpServer, RequestsSentAByteAtATimeCannotHoldTheServer) {
  const u16 port = Serve(1);
  const auto poll = enet_server::Poll(Srtp_Scan, 1);
  auto connect = [&] {
    const int fd = LoopbackConnect(port);
    EXPECT_GE(fd, 0);
    return fd;
  };
  const Bytes read = Req(4, 8, 0, 1);
  std::vector<int> slow, own;
  for (int i = 0; i < 16; ++i) {
    slow.push_back(connect());
    int end = -1;
    ASSERT_TRUE(WaitUntil([&] { poll(); return (end = ServerEndOf(slow.back())) >= 0; }));
    own.push_back(end);
  }
  ASSERT_EQ(Srtp_Conn_Cnt(1), 16u);
  // One byte a second from each, every byte taken by the server before the next.
  for (size_t k = 0; k < 5; ++k) {
    if (k) g_ms += 1000;
    for (size_t i = 0; i < slow.size(); ++i) {
      ASSERT_EQ(::send(slow[i], &read[k], 1, MSG_NOSIGNAL), 1);
      ASSERT_TRUE(WaitUntil([&] { return Unread(own[i]); }));
      ASSERT_TRUE(WaitUntil([&] { poll(); return !Unread(own[i]); }));
    }
    EXPECT_EQ(Srtp_Conn_Cnt(1), 16u) << k << " s: half a request may wait 5 s";
  }
  g_ms += 1001;  // 5 s and a little since the first byte
  std::vector<bool> closed(slow.size());
  EXPECT_TRUE(WaitUntil([&] {
    poll();
    bool all = true;
    for (size_t i = 0; i < slow.size(); ++i) {
      u8 b;
      closed[i] = closed[i] || ::recv(slow[i], &b, 1, MSG_DONTWAIT) == 0;
      all = all && closed[i];
    }
    return all;
  })) << "every request left half sent closes its connection";
  for (int fd : slow) ::close(fd);
  const int next = connect();
  ::send(next, read.data(), read.size(), MSG_NOSIGNAL);
  const Bytes got = enet_server::Collect(next, SRTP_HEADER, poll);
  ASSERT_EQ(got.size(), SRTP_HEADER) << "the next client was not served";
  EXPECT_EQ(LE_Get16(&got[44]), 4321);
  ::close(next);
}

}  // namespace
