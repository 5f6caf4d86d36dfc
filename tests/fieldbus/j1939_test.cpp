// J1939 on the second port in process: periodic and triggered groups, received
// groups, requests and their time-out, BAM transfers, invalid tables.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "can/j1939/j1939.h"
#include "core/plc_regs.h"
#include "platform/candrv.h"
#include "tools/port2cfg/port2cfg.h"

namespace {

// Drives the J1939 code directly through the receive and transmit rings of the second CAN port,
// without a bus or a second process. Start loads a configuration and sets the enable register,
// Inject queues a frame as if it had been received, and Run steps the clock by 1 ms per scan and
// collects what was sent. Injected frames have no effect until the next Run. Results are read from
// PLC registers, with the status words starting at %R505.
u32 g_now = 1000;
u32 Tick() { return g_now; }
constexpr u32 R(u32 n) { return 32768 + 16 * (n - 1); }

struct Frame {
  u32 id;
  std::vector<u8> data;
};

class J1939Test : public ::testing::Test {
 protected:
  void SetUp() override {
    J1939_ResetForTest();
    g_now = 1000;
    J1939_SetTickSource(Tick);
    Can_SetTickSource(Tick);
    for (u32 n = 1; n <= 700; ++n) Put(n, 0);
    SR_Put(5, 2);  // run
  }
  void TearDown() override {
    J1939_SetConfigSource(nullptr, 0);
    J1939_SetTickSource(nullptr);
    Can_SetTickSource(nullptr);
    J1939_ResetForTest();
    SR_Put(5, 0);
  }
  static void Put(u32 n, u16 v) { PlcReg_Set(R(n), &v, 16); }
  static u16 Get(u32 n) {
    u16 v = 0;
    PlcReg_Get(&v, R(n), 16);
    return v;
  }
  // Three registers from %R505 make 48 status bits, put together low byte first. The other two
  // bytes of b are unused.
  static u64 Status() {
    u8 b[8] = {};
    PlcReg_Get(b, R(505), 48);
    u64 v = 0;
    for (int i = 0; i < 6; ++i) v |= static_cast<u64>(b[i]) << (8 * i);
    return v;
  }
  void Start(const std::string& text) {
    const port2cfg::Result r = port2cfg::Build(text);
    ASSERT_TRUE(r.ok) << r.error;
    cfg_ = r.item27;
    J1939_SetConfigSource(cfg_.data(), static_cast<u32>(cfg_.size()));
    NetSetup s{};
    s.hundred = 100;
    s.two = 2;
    s.protocol = 5;
    J1939_2Init(&s);
    ASSERT_TRUE(J1939_Configured());
    Put(500, 1);  // enable
  }
  void Inject(u32 id, std::vector<u8> data) {
    CanInfo& c = can_info[1];
    CanFrame& f = c.rx[c.rxWrite];
    std::memset(&f, 0, sizeof f);
    f.identifier = id;
    f.length = static_cast<u8>(data.size());
    // At most eight bytes are copied, and an empty frame skips the copy because its data pointer
    // may be null.
    if (!data.empty()) std::memcpy(f.data, data.data(), std::min<size_t>(8, data.size()));
    c.rxWrite = static_cast<u16>((c.rxWrite + 1) % CAN_RING);
    c.rxCount++;
  }
  std::vector<Frame> Drain() {
    std::vector<Frame> out;
    CanInfo& c = can_info[1];
    while (c.txCount) {
      const CanFrame& f = c.tx[c.txRead];
      out.push_back({f.identifier, std::vector<u8>(f.data, f.data + std::min<u8>(f.length, 8))});
      c.txRead = static_cast<u16>((c.txRead + 1) % CAN_RING);
      c.txCount--;
    }
    return out;
  }
  std::vector<Frame> Run(u32 ms) {
    std::vector<Frame> all;
    for (u32 t = 0; t < ms; ++t) {
      // Ten ticks are 1 ms, so ms is also the number of scans. Receiving comes before sending, so
      // a frame injected earlier is handled before this scan's output is made.
      g_now += 10;
      J1939_2Rx();
      J1939_2Tx();
      for (Frame& f : Drain()) all.push_back(f);
    }
    return all;
  }
  std::vector<u8> cfg_;
};

constexpr const char* kConfig =
    "protocol j1939\nstart %R500\n"
    "tx 0xFEF1 8 %R10 source 0x21 priority 3 period 100\n"
    "tx 0xFF10 2 %R20 source 0x21\n"
    "rx 0xFEEE 8 %R30 from 0x00\n"
    "rx 0xFEE5 8 %R40 source 0x21 period 1000\n"
    "rx 0xFECA 20 %R50 from 0x00\n";

TEST_F(J1939Test, PeriodicAndTriggeredGroupsCarryTheirIdentifiers) {
  Start(kConfig);
  for (u32 i = 0; i < 4; ++i) Put(10 + i, static_cast<u16>(0x1111 * (i + 1)));
  Put(20, 0xBEEF);
  int periodic = 0;
  for (const Frame& f : Run(1000)) {
    if (f.id == (3u << 26 | 0xFEF1u << 8 | 0x21)) {
      ++periodic;
      EXPECT_EQ(f.data, (std::vector<u8>{0x11, 0x11, 0x22, 0x22, 0x33, 0x33, 0x44, 0x44}));
    }
    // The mask drops priority and source, so the group would be noticed under any of them.
    EXPECT_NE(f.id & 0x03FFFF00, 0xFF1000u) << "the triggered group waits for its bit";
  }
  // A period of 100 ms fits ten times into 1000 ms. Nine are allowed because the first may come a
  // full period after the start.
  EXPECT_GE(periodic, 9);
  EXPECT_LE(periodic, 10);
  // Bits follow the order of the tx lines: bit 0 is 0xFEF1 and bit 1 is 0xFF10, hence the value 2.
  Put(503, 2);  // transmit trigger bit 1
  const auto f = Run(1);
  bool sent = false;
  for (const Frame& x : f)
    if (x.id == (6u << 26 | 0xFF10u << 8 | 0x21)) {
      sent = true;
      EXPECT_EQ(x.data, (std::vector<u8>{0xEF, 0xBE}));
    }
  EXPECT_TRUE(sent);
  EXPECT_EQ(Get(503), 0) << "the trigger bits are taken";
}

TEST_F(J1939Test, ReceivedRequestedAndBamGroupsLandInRegisters) {
  Start(kConfig);
  // One scan with the enable set goes by before the first frames arrive.
  Run(1);
  Inject(6u << 26 | 0xFEEEu << 8 | 0x00, {1, 2, 3, 4, 5, 6, 7, 8});
  Inject(6u << 26 | 0xFEEEu << 8 | 0x17, {9, 9, 9, 9, 9, 9, 9, 9});  // another source: not taken
  Run(1);
  // Had the frame from source 0x17 been taken as well, the registers would read 0x0909.
  EXPECT_EQ(Get(30), 0x0201);
  EXPECT_EQ(Get(33), 0x0807);
  EXPECT_EQ((Status() >> 16) & 7, 1u) << "entry 0 received";
  // The requested group: a Request to the global address, then its answer.
  std::vector<Frame> req;
  for (const Frame& f : Run(1000))
    if (((f.id >> 16) & 0xFF) == 0xEA) req.push_back(f);
  ASSERT_FALSE(req.empty());
  // Priority 0, the Request group 0xEA, destination 0xFF and source 0x21 give 0x00EAFF21. The data
  // names the wanted group 0xFEE5, low byte first.
  EXPECT_EQ(req[0].id, 0xEAu << 16 | 0xFFu << 8 | 0x21);
  EXPECT_EQ(req[0].data, (std::vector<u8>{0xE5, 0xFE, 0}));
  Inject(6u << 26 | 0xFEE5u << 8 | 0x00, {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80});
  Run(1);
  EXPECT_EQ(Get(40), 0x2010);
  // A BAM transfer of 20 bytes.
  Inject(7u << 26 | 0xECFFu << 8 | 0x00, {0x20, 20, 0, 3, 0xFF, 0xCA, 0xFE, 0});
  // The announcement gives 20 bytes in 3 packets. Each packet is a sequence number and 7 bytes, 21
  // in all, so the last byte is padding.
  for (u8 p = 1; p <= 3; ++p) {
    std::vector<u8> d = {p};
    for (u8 i = 0; i < 7; ++i) d.push_back(static_cast<u8>((p - 1) * 7 + i + 1));
    Inject(7u << 26 | 0xEBFFu << 8 | 0x00, d);
  }
  Run(1);
  // The bytes count up from 1, so word 0 is 0x0201 and word 9 is 0x1413.
  for (u32 w = 0; w < 10; ++w) EXPECT_EQ(Get(50 + w), (2 * w + 2) << 8 | (2 * w + 1)) << w;
  EXPECT_EQ(Status() & J1939_ST_BAM, 0u);
  // A packet out of order is a sequence error; one announced beyond the entry is ignored.
  Inject(7u << 26 | 0xECFFu << 8 | 0x00, {0x20, 20, 0, 3, 0xFF, 0xCA, 0xFE, 0});
  Inject(7u << 26 | 0xEBFFu << 8 | 0x00, {2, 0, 0, 0, 0, 0, 0, 0});
  Run(1);
  EXPECT_EQ(Status() & J1939_ST_BAM, J1939_ST_BAM);
  // Zeroed so that the 0x0101 of the next packet would show if the transfer were taken.
  Put(50, 0);
  Inject(7u << 26 | 0xECFFu << 8 | 0x00, {0x20, 200, 0, 29, 0xFF, 0xCA, 0xFE, 0});
  Inject(7u << 26 | 0xEBFFu << 8 | 0x00, {1, 1, 1, 1, 1, 1, 1, 1});
  Run(1);
  EXPECT_EQ(Get(50), 0) << "200 bytes do not fit a 20-byte entry";
}

TEST_F(J1939Test, ARequestWithoutAnswerSetsBitFiveAfterTwentySeconds) {
  Start(kConfig);
  Run(1000);
  EXPECT_EQ(Status() & J1939_ST_NO_ANSWER, 0u);
  // The first request leaves within the first second, so 21 more seconds carry it past the
  // 20-second limit with a second to spare.
  for (int i = 0; i < 21; ++i) Run(1000);  // the request went out after the first second
  EXPECT_EQ(Status() & J1939_ST_NO_ANSWER, J1939_ST_NO_ANSWER);
}

TEST_F(J1939Test, ATransmitLengthOfNineInvalidatesTheTable) {
  Start(kConfig);
  Run(1);
  EXPECT_EQ(Status() & (J1939_ST_STOPPED | J1939_ST_TX_ENTRY), 0u);
  // Entries from %R510, ten words each, receive first: transmit entry 1's length is word 3.
  Put(510 + 10 * (3 + 1) + 3, 9);
  // The table is read again when the enable rises, so the bit has to be seen low for a scan first.
  Put(500, 0);
  Run(1);
  EXPECT_EQ(Status() & J1939_ST_STOPPED, J1939_ST_STOPPED);
  Put(500, 1);
  // 200 ms are two periods of the 100 ms group, so an empty list means that it was really held
  // back.
  const auto f = Run(200);
  EXPECT_EQ(Status() & J1939_ST_TX_ENTRY, J1939_ST_TX_ENTRY);
  EXPECT_EQ(Status() & J1939_ST_STOPPED, J1939_ST_STOPPED);
  EXPECT_TRUE(f.empty()) << "nothing runs on invalid tables";
  // The same word as above, %R553: 510, then four entries of ten words, then word 3. This time the
  // enable is not toggled.
  Put(510 + 10 * 4 + 3, 2);  // mended in the registers: reloaded while enabled
  Run(1);
  EXPECT_EQ(Status() & (J1939_ST_STOPPED | J1939_ST_TX_ENTRY), 0u);
}

}  // namespace

namespace {

TEST_F(J1939Test, EveryLayoutVersionRunsItsTables) {
  struct Case {
    const char* text;
    u32 enableReg;
  };
  const Case cases[] = {
      {"protocol j1939\nversion 0\nstart %R500\ntx 0xFEF1 2 %R10 source 0x21 period 100\nrx 0xFEEE 2 %R30\n", 500},
      {"protocol j1939\nversion 1\nbitrate 500000\nstart %R500\ntx 0xFEF1 2 %R10 source 0x21 period 100\n"
       "rx 0xFEEE 2 %R30\n",
       500},
      {"protocol j1939\nversion 3\nstart %R500\nrx-table %R600\ntx-table %R650\n"
       "tx 0xFEF1 2 %R10 source 0x21 period 100\nrx 0xFEEE 2 %R30\n",
       500},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    // The fixture prepares the state once per test, so each case calls SetUp and TearDown itself
    // to start from cleared registers and a reset protocol.
    SetUp();
    Start(k.text);
    Put(10, 0xA55A);
    bool sent = false;
    for (const Frame& f : Run(200))
      sent |= f.id == (6u << 26 | 0xFEF1u << 8 | 0x21) && f.data == std::vector<u8>{0x5A, 0xA5};
    EXPECT_TRUE(sent);
    // These rx lines name no source, so a frame from an arbitrary address, here 0x05, has to be
    // accepted.
    Inject(6u << 26 | 0xFEEEu << 8 | 0x05, {0x11, 0x22});
    Run(1);
    EXPECT_EQ(Get(30), 0x2211);
    TearDown();
  }
}

}  // namespace
