// Modbus RTU and ASCII on a serial port: the engine on a port of memory (frames
// in, answers out, a stepped clock), then real peers (mbpoll, pymodbus) on a
// pseudo-terminal pair made by socat.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "comm/enet/dpr.h"
#include "comm/serial/modbus.h"
#include "core/crc16.h"
#include "core/plc_regs.h"
#include "comm/serial/modem.h"
#include "datalog/at_engine.h"
#include "peers.h"
#include "support/gsm_peer.h"
#include "platform/sci.h"
#include "support/modbus_serial_frames.h"
#include "support/pty_pair.h"
#include "support/wait_until.h"

namespace {

using Bytes = std::vector<u8>;
constexpr u32 kPort = 1;

// ---- a port of memory ----------------------------------------------------------
// Received bytes are queued; -1 in the queue is the end-of-frame silence.
std::deque<int> g_rx;
Bytes g_tx;
std::vector<Bytes> g_sent;  // whole frames, one per RtuTx
SerialOpenMode g_mode{};
u32 g_tick = 0;

int MemCheckRx(int) { return g_rx.empty() ? 0 : g_rx.front() < 0 ? (g_rx.pop_front(), 255) : 1; }
u8 MemGetRx(int) {
  const int b = g_rx.front();
  g_rx.pop_front();
  return static_cast<u8>(b);
}
int g_putCalls = 0, g_putnCalls = 0;  // the port's hand-overs
u8 MemPutTx(int, u8 b) {
  ++g_putCalls;
  g_tx.push_back(b);
  return b;
}
void MemPutnTx(int, const u8* b, u32 n) {
  ++g_putnCalls;
  g_tx.insert(g_tx.end(), b, b + n);
}
void MemRtuTx(int) {
  g_sent.push_back(g_tx);
  g_tx.clear();
}
int MemCountTx(int) { return 0; }
u8 MemStatusRx(int, int) { return 0; }
void MemFlush(int) {}

Bytes Read(u8 unit, u8 fn, u16 a, u16 n) {
  return {unit, fn, static_cast<u8>(a >> 8), static_cast<u8>(a), static_cast<u8>(n >> 8), static_cast<u8>(n)};
}
u16 R(u32 n) { return LE_Get16(&plc_reg[(ADDR_R - 1024) / 8 + 2 * (n - 1)]); }
void SetR(u32 n, u16 v) { LE_Put16(&plc_reg[(ADDR_R - 1024) / 8 + 2 * (n - 1)], v); }

class SerialModbus : public ::testing::Test {
 protected:
  SerialDriver saved_{};
  u16 control_ = 0, status_ = 0;
  u16 request_[128] = {};

  void SetUp() override {
    std::memset(plc_reg, 0, PLC_REG_SIZE);
    Dpr_Init();
    saved_ = Vcomm_Drv[kPort];
    SerialDriver d{};
    d.mode = &g_mode;
    d.CheckRx = MemCheckRx;
    d.GetRx = MemGetRx;
    d.PutTx = MemPutTx;
    d.PutnTx = MemPutnTx;
    d.RtuTx = MemRtuTx;
    d.CountTx = MemCountTx;
    d.StatusRx = MemStatusRx;
    d.FlushRx = MemFlush;
    d.FlushTx = MemFlush;
    Vcomm_Drv[kPort] = d;
    g_rx.clear();
    g_tx.clear();
    g_sent.clear();
    g_tick = 0;
    Modbus_SetTickSource([] { return g_tick; });
  }
  void TearDown() override {
    Vcomm_Drv[kPort] = saved_;
    Modbus_SetTickSource(nullptr);
    mb_pcb[kPort] = ModbusPortBlock{};
  }
  void Start(u16 own, u8 proto, u16 timeout = 0) {
    g_mode.proto = proto;
    ModbusParams p{};
    p.own = own;
    p.timeout = timeout;
    p.control = &control_;
    p.request = request_;
    p.status = &status_;
    p.trigger = 0;
    ModbusInit(kPort, &p);
  }
  // One frame in, the answers out.
  std::vector<Bytes> Exchange(const Bytes& wire) {
    for (u8 b : wire) g_rx.push_back(b);
    g_rx.push_back(-1);
    g_sent.clear();
    // A step takes a bounded number of bytes; the rest waits for the next.
    for (int i = 0; i < 100 && !g_rx.empty(); ++i) ModbusExecute(kPort);
    return g_sent;
  }
  std::vector<Bytes> ExchangeText(const std::string& text) { return Exchange(Bytes(text.begin(), text.end())); }
  ModbusState& St() { return mb_pcb[kPort].st; }
};

TEST_F(SerialModbus, RtuSlaveWindowsAndExceptions) {
  Start(1, 3);
  for (u32 k = 1; k <= 125; ++k) SetR(k, static_cast<u16>(k));
  struct Case {
    Bytes req;
    int exception;  // -1 answered with data
  } cases[] = {
      {Read(1, 3, 3000, 125), -1},  // %R1..%R125
      {Read(1, 3, 0, 125), -1},     // %AQ1..
      {Read(1, 3, 0, 126), 3},
      {Read(1, 3, 6000, 33), 3},    // that window holds 32 words
      {Read(1, 3, 6031, 1), -1},
      {Read(1, 3, 512, 2489), 3},
      {Read(1, 4, 4000, 1), -1},    // %SR1
      {Read(1, 2, 0, 2000), -1},
      {Read(1, 2, 0, 2001), 3},
      {Read(1, 1, 9000, 257), 3},
      {Read(1, 99, 0, 1), 1},
      {{1, 16, 0x0B, 0xB8, 0, 2, 2, 0, 1}, 3},  // two words announced, one sent
  };
  for (const Case& c : cases) {
    const auto out = Exchange(Rtu(c.req));
    ASSERT_EQ(out.size(), 1u) << int(c.req[1]) << " at " << (c.req[2] << 8 | c.req[3]);
    const Bytes& a = out[0];
    ASSERT_GE(a.size(), 5u);
    EXPECT_EQ(crc16(a.data(), static_cast<u32>(a.size() - 2)), LE_Get16(&a[a.size() - 2]));
    if (c.exception >= 0) {
      EXPECT_EQ(a[1], c.req[1] | 0x80);
      EXPECT_EQ(a[2], c.exception) << int(c.req[1]) << " at " << (c.req[2] << 8 | c.req[3]);
    } else {
      EXPECT_EQ(a[1], c.req[1]);
    }
  }
  const Bytes a = Exchange(Rtu(Read(1, 3, 3000, 125)))[0];
  ASSERT_EQ(a.size(), 3u + 250 + 2);
  for (u32 k = 1; k <= 125; ++k) EXPECT_EQ(a[3 + 2 * (k - 1)] << 8 | a[4 + 2 * (k - 1)], static_cast<int>(k));
  EXPECT_EQ(St().exceptions, 7u);
}

TEST_F(SerialModbus, RtuWritesBroadcastsAndOtherStations) {
  Start(1, 3);
  // Write multiple registers %R10..%R11, answered.
  auto out = Exchange(Rtu({1, 16, 0x0B, 0xC1, 0, 2, 4, 0x12, 0x34, 0, 7}));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], Rtu({1, 16, 0x0B, 0xC1, 0, 2}));
  EXPECT_EQ(R(10), 0x1234);
  EXPECT_EQ(R(11), 7);
  // A broadcast is executed and not answered.
  EXPECT_TRUE(Exchange(Rtu({0, 6, 0x0B, 0xB8, 0xAB, 0xCD})).empty());
  EXPECT_EQ(R(1), 0xABCD);
  // Another station's request is neither executed nor answered.
  EXPECT_TRUE(Exchange(Rtu({2, 6, 0x0B, 0xB8, 0, 1})).empty());
  EXPECT_EQ(R(1), 0xABCD);
  // Coils: write 3 from 0 (%Q1..%Q3), read them back LSB first.
  Exchange(Rtu({1, 15, 0, 0, 0, 3, 1, 0x05}));
  out = Exchange(Rtu(Read(1, 1, 0, 3)));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], Rtu({1, 1, 1, 0x05}));
  // Mask write: (old AND and) OR (or AND NOT and).
  SetR(2, 0x0012);
  Exchange(Rtu({1, 22, 0x0B, 0xB9, 0x00, 0xF2, 0x00, 0x25}));
  EXPECT_EQ(R(2), 0x0017);
  EXPECT_EQ(St().slaveMsg, 4u);
}

TEST_F(SerialModbus, RtuDropsBadAndOverlongFrames) {
  Start(1, 3);
  Bytes bad = Rtu(Read(1, 3, 3000, 1));
  bad.back() ^= 1;
  EXPECT_TRUE(Exchange(bad).empty());
  EXPECT_EQ(St().commErr, 1u);
  EXPECT_TRUE(status_ & 0x80);  // framing error seen
  EXPECT_TRUE(Exchange(Bytes(400, 0x01)).empty());
  EXPECT_EQ(St().commErr, 2u);
  // Two requests run together: the first is taken by its expected length.
  Bytes two = Rtu(Read(1, 3, 3000, 1));
  const Bytes second = Rtu(Read(1, 3, 3001, 1));
  two.insert(two.end(), second.begin(), second.end());
  EXPECT_EQ(Exchange(two).size(), 1u);
  EXPECT_FALSE(status_ & 0x80);
}

TEST_F(SerialModbus, DiagnosticsAndListenOnly) {
  Start(1, 3);
  Exchange(Rtu(Read(1, 3, 3000, 1)));
  auto out = Exchange(Rtu({1, 8, 0, 11, 0, 0}));  // bus message count
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], Rtu({1, 8, 0, 11, 0, 2}));
  EXPECT_TRUE(Exchange(Rtu({1, 8, 0, 4, 0, 0})).empty());  // listen only
  EXPECT_TRUE(Exchange(Rtu(Read(1, 3, 3000, 1))).empty());
  EXPECT_EQ(St().noResponse, 1u);
  EXPECT_TRUE(Exchange(Rtu({1, 8, 0, 1, 0, 0})).empty());  // restart leaves listen-only, silently
  EXPECT_EQ(Exchange(Rtu(Read(1, 3, 3000, 1))).size(), 1u);
  out = Exchange(Rtu({1, 8, 0, 99, 0, 0}));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], Rtu({1, 0x88, 2}));
}

// The slave's control word sends a raw frame once: 0x100 when out, 0x200 for a
// count of 256 or more; both cleared when the word returns to 0.
TEST_F(SerialModbus, SlaveSendsARawFrameOnRequest) {
  Start(1, 3);
  const u8 raw[] = {9, 8, 7};
  std::memcpy(request_, raw, sizeof raw);
  control_ = 3;
  ModbusExecute(kPort);
  ASSERT_EQ(g_sent.size(), 1u);
  EXPECT_EQ(g_sent[0], Rtu({9, 8, 7}));
  ModbusExecute(kPort);
  EXPECT_EQ(g_sent.size(), 1u) << "once per request";
  EXPECT_EQ(status_ & 0x700, 0x100);
  control_ = 0;
  ModbusExecute(kPort);
  EXPECT_EQ(status_ & 0x700, 0);
  control_ = 256;
  ModbusExecute(kPort);
  EXPECT_EQ(g_sent.size(), 1u);
  EXPECT_EQ(status_ & 0x700, 0x200);
}

TEST_F(SerialModbus, AsciiSlaveCountsBadLrcAndBoundsFrames) {
  Start(1, 4);
  SetR(1, 0x0102);
  auto out = ExchangeText(Ascii(Read(1, 3, 3000, 1)));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(std::string(out[0].begin(), out[0].end()), Ascii({1, 3, 2, 1, 2}));
  EXPECT_TRUE(ExchangeText(Ascii(Read(1, 3, 3000, 1), 1)).empty());
  EXPECT_EQ(St().commErr, 1u);
  // A ':' followed by endless characters is dropped once it passes a frame's size.
  EXPECT_TRUE(ExchangeText(":" + std::string(2000, 'A') + "\r\n").empty());
  EXPECT_EQ(St().commErr, 2u);
  // A new ':' inside a frame drops the old one.
  EXPECT_EQ(ExchangeText(":0103" + Ascii(Read(1, 3, 3000, 1))).size(), 1u);
  EXPECT_EQ(St().commErr, 3u);
}

// A port writes each byte it is handed but the RTU frame, which it collects for its
// end: an ASCII answer is handed over whole, not as hundreds of one-byte writes.
TEST_F(SerialModbus, AnAsciiAnswerIsHandedToThePortWholeAnRtuOneByteByByteForItsEnd) {
  struct Case {
    u8 proto;
    Bytes request;
    int putn, put;
  } cases[] = {
      {4, Read(1, 3, 3000, 125), 1, 0},
      {3, Read(1, 3, 3000, 125), 0, 5 + 250},
  };
  for (const Case& c : cases) {
    Start(1, c.proto);
    g_putCalls = g_putnCalls = 0;
    const std::string ascii = Ascii(c.request);
    const auto out = c.proto == 3 ? Exchange(Rtu(c.request)) : Exchange(Bytes(ascii.begin(), ascii.end()));
    ASSERT_EQ(out.size(), 1u) << "proto " << int(c.proto);
    EXPECT_EQ(out[0].size(), c.proto == 3 ? 5u + 250u : 2u * (3u + 250u + 1u) + 3u) << "proto " << int(c.proto);
    EXPECT_EQ(g_putnCalls, c.putn) << "proto " << int(c.proto);
    EXPECT_EQ(g_putCalls, c.put) << "proto " << int(c.proto);
    mb_pcb[kPort] = ModbusPortBlock{};
  }
}

// A port whose line the Telit modem's engine holds: its data connection carries the
// Modbus frames, and without one nothing is written to the line between the engine's
// commands. An ASCII frame, which the port is handed whole, goes the same road.
TEST_F(SerialModbus, AFrameOnTheModemsPortGoesToItsDataConnectionAndNeverToItsLine) {
  struct Unload {
    ~Unload() {
      AT_Reset();
      GSM_Reset();
      std::memset(sms_table_bl, 0, SMS_BL_SIZE);
    }
  } unload;
  GsmConfig cfg{};
  cfg.enable = 1 | 2;  // GSM on a Telit
  cfg.port = kPort;
  LoadGsmConfig(cfg);
  ASSERT_TRUE(Modem_Cellular(kPort));
  ModemSocket& sock = Globalsocket_st[MODEM_DATA_SOCKET];
  struct Case {
    const char* what;
    bool connected, slave;
    std::string sent;  // what the socket takes
  } cases[] = {
      {"the slave's answer over a connection", true, true, Ascii({1, 3, 2, 1, 2})},
      {"the master's request without one", false, false, ""},
  };
  SetR(1, 0x0102);
  for (const Case& c : cases) {
    sock = ModemSocket{};
    sock.state = c.connected ? 6 : 0;
    g_putCalls = g_putnCalls = 0;
    g_tx.clear();
    if (c.slave) {
      Start(1, 4);
      const std::string req = Ascii(Read(1, 3, 3000, 1));
      std::memcpy(sock.rx, req.data(), req.size());
      sock.rxCount = static_cast<u16>(req.size());
      for (int i = 0; i < 10 && sock.txCount == 0; ++i) ModbusExecute(kPort);
    } else {
      Start(0, 4, 10);
      const u16 req[6] = {5, 3, 100, 2, 8, 9};  // station 5, %R10.. from its 100
      std::memcpy(request_, req, sizeof req);
      control_ = 1;
      ModbusExecute(kPort);
      control_ = 0;
    }
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(sock.tx), sock.txCount), c.sent) << c.what;
    EXPECT_EQ(g_putCalls + g_putnCalls, 0) << c.what << ": written to the modem's line";
    EXPECT_TRUE(g_tx.empty()) << c.what;
    mb_pcb[kPort] = ModbusPortBlock{};
  }
}

TEST_F(SerialModbus, MasterReadsWritesAndFails) {
  Start(0, 3, 10);
  request_[0] = 5;     // station
  request_[1] = 3;     // read holding registers
  request_[2] = 100;   // from address 100
  request_[3] = 2;     // two
  request_[4] = 8;     // into %R
  request_[5] = 9;     // from %R10
  control_ = 1;
  g_sent.clear();
  ModbusExecute(kPort);
  ASSERT_EQ(g_sent.size(), 1u);
  EXPECT_EQ(g_sent[0], Rtu(Read(5, 3, 100, 2)));
  ModbusExecute(kPort);
  // Someone else's answer first: ignored.
  for (u8 b : Rtu({6, 3, 4, 0, 1, 0, 2})) g_rx.push_back(b);
  g_rx.push_back(-1);
  ModbusExecute(kPort);
  EXPECT_EQ(status_, 0u);
  for (u8 b : Rtu({5, 3, 4, 0x12, 0x34, 0x56, 0x78})) g_rx.push_back(b);
  g_rx.push_back(-1);
  ModbusExecute(kPort);
  EXPECT_EQ(status_, 1u);
  EXPECT_EQ(R(10), 0x1234);
  EXPECT_EQ(R(11), 0x5678);
  // No new request while the trigger stays up; its drop clears the status.
  ModbusExecute(kPort);
  EXPECT_EQ(g_sent.size(), 1u);
  control_ = 0;
  ModbusExecute(kPort);
  EXPECT_EQ(status_, 0u);

  // Station 248: refused at once.
  request_[0] = 248;
  control_ = 1;
  ModbusExecute(kPort);
  EXPECT_EQ(status_, 4u | 2u);
  control_ = 0;
  ModbusExecute(kPort);

  // No answer within 10 x 100 ms: 0x102.
  request_[0] = 5;
  control_ = 1;
  ModbusExecute(kPort);
  ModbusExecute(kPort);
  g_tick += 9999;
  ModbusExecute(kPort);
  EXPECT_EQ(status_, 0u);
  g_tick += 1;
  ModbusExecute(kPort);
  EXPECT_EQ(status_, 0x102u);
  control_ = 0;
  ModbusExecute(kPort);

  // An exception answer: 0x1000 << (code - 1), with bit 1.
  control_ = 1;
  ModbusExecute(kPort);
  ModbusExecute(kPort);
  for (u8 b : Rtu({5, 0x83, 2})) g_rx.push_back(b);
  g_rx.push_back(-1);
  ModbusExecute(kPort);
  EXPECT_EQ(status_, 0x2000u | 2u);
}

TEST_F(SerialModbus, MasterRequestBuildErrors) {
  Start(0, 3);
  struct Case {
    u16 fn, count, type;
    u16 status;
  } cases[] = {
      {3, 126, 8, 8 | 2},    // more than 125 words
      {3, 2, 24, 32 | 2},    // %S cannot store words
      {1, 8, 2, 32 | 2},     // %SR cannot store bits
      {3, 2, 99, 32 | 2},    // unknown type
      {7, 7, 70, 8 | 2},     // the status byte is 8 bits
      {9, 1, 8, 16 | 2},     // unknown function
  };
  for (const Case& c : cases) {
    const u16 req[6] = {1, c.fn, 0, c.count, c.type, 0};
    std::memcpy(request_, req, sizeof req);
    control_ = 1;
    ModbusExecute(kPort);
    EXPECT_EQ(status_, c.status) << c.fn << " " << c.count << " " << c.type;
    control_ = 0;
    ModbusExecute(kPort);
  }
  u32 addr = 0;
  EXPECT_EQ(map_plc_ref(8, 50239, 1, 4, &addr), 0u);
  EXPECT_EQ(addr, ADDR_R + 16 * 50239);
  EXPECT_EQ(map_plc_ref(8, 50239, 2, 4, &addr), 32u);
  EXPECT_EQ(map_plc_ref(2, 0, 1, 4, &addr), 32u);  // %SR only feeds writes
  EXPECT_EQ(map_plc_ref(2, 200, 1, 8, &addr), 0u);
  EXPECT_EQ(addr, SR_Addr(201));
}

TEST_F(SerialModbus, TransactionHeaderMode) {
  Start(1, 3);
  MOD_TCPInit(1, kPort);
  SetR(1, 0x4142);
  const Bytes req = {0, 7, 0, 0, 0, 6, 1, 3, 0x0B, 0xB8, 0, 1};
  auto out = Exchange(req);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], (Bytes{0, 7, 0, 0, 0, 5, 1, 3, 2, 0x41, 0x42}));
  // A length field that disagrees with the frame drops it.
  Bytes bad = req;
  bad[5] = 9;
  EXPECT_TRUE(Exchange(bad).empty());
  MOD_TCPInit(0, 0);
}

// ---- real peers on a pseudo-terminal pair ---------------------------------------

// The port end of the pair as a serial driver: the silence after the last byte
// ends a frame, as the board's RTU timer does.
int g_fd = -1;
bool g_inFrame = false;
std::chrono::steady_clock::time_point g_last;
int PtyCheckRx(int) {
  int n = 0;
  if (::ioctl(g_fd, FIONREAD, &n) == 0 && n > 0) return 1;
  if (g_inFrame && std::chrono::steady_clock::now() - g_last > std::chrono::milliseconds(15)) {
    g_inFrame = false;
    return 255;
  }
  return 0;
}
u8 PtyGetRx(int) {
  u8 b = 0;
  if (::read(g_fd, &b, 1) == 1) {
    g_inFrame = true;
    g_last = std::chrono::steady_clock::now();
  }
  return b;
}
void PtyRtuTx(int) {
  for (size_t off = 0; off < g_tx.size();) {
    const ssize_t w = ::write(g_fd, g_tx.data() + off, g_tx.size() - off);
    if (w <= 0) break;
    off += static_cast<size_t>(w);
  }
  g_sent.push_back(g_tx);
  g_tx.clear();
}
void PtyFlushRx(int) { ::tcflush(g_fd, TCIFLUSH); }

class SerialModbusPeers : public SerialModbus {
 protected:
  PtyPair pty_;
  std::string host_;

  void SetUp() override {
    if (!HavePeer("/usr/bin/socat")) GTEST_SKIP() << "socat is not installed";
    SerialModbus::SetUp();
    ASSERT_TRUE(pty_.Start("mbpty"));
    host_ = pty_.Host();
    g_fd = OpenRaw(pty_.Port());
    ASSERT_GE(g_fd, 0);
    g_inFrame = false;
    Vcomm_Drv[kPort].CheckRx = PtyCheckRx;
    Vcomm_Drv[kPort].GetRx = PtyGetRx;
    Vcomm_Drv[kPort].RtuTx = PtyRtuTx;
    Vcomm_Drv[kPort].FlushRx = PtyFlushRx;
    Modbus_SetTickSource(nullptr);
  }
  void TearDown() override {
    if (g_fd >= 0) ::close(g_fd);
    g_fd = -1;
    pty_.Stop();
    SerialModbus::TearDown();
  }
  int Run(const std::vector<std::string>& argv, std::string* out) {
    return RunPeer(argv, [] { ModbusExecute(kPort); }, out, 60000);
  }
  std::vector<std::string> Mbpoll(const char* reg, const char* count) {
    return {"/usr/bin/mbpoll", "-m", "rtu", "-0", "-t", "4", "-r", reg, "-c", count, "-a", "1", "-1",
            "-b", "19200", "-P", "none", "-o", "2", host_};
  }
};

TEST_F(SerialModbusPeers, MbpollReadsRegistersOverRtu) {
  if (!HavePeer("/usr/bin/mbpoll")) GTEST_SKIP() << "mbpoll is not installed";
  Start(1, 3);
  for (u32 k = 1; k <= 125; ++k) SetR(k, static_cast<u16>(1000 + k));
  std::string out;
  ASSERT_EQ(Run(Mbpoll("3000", "125"), &out), 0) << out;
  EXPECT_NE(out.find("[3000]: \t1001"), std::string::npos) << out;
  EXPECT_NE(out.find("[3124]: \t1125"), std::string::npos) << out;
  EXPECT_NE(Run(Mbpoll("6000", "33"), &out), 0) << out;
  EXPECT_NE(out.find("Illegal data value"), std::string::npos) << out;  // exception 3
  EXPECT_EQ(Run(Mbpoll("6031", "1"), &out), 0) << out;
  // A broadcast write (mbpoll refuses address 0): executed, not answered.
  const int host = ::open(host_.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(host, 0);
  termios t{};
  ::tcgetattr(host, &t);
  ::cfmakeraw(&t);
  ::tcsetattr(host, TCSANOW, &t);
  const Bytes broadcast = Rtu({0, 6, 0x0B, 0xB8, 0x10, 0xE1});
  g_sent.clear();
  ASSERT_EQ(::write(host, broadcast.data(), broadcast.size()), static_cast<ssize_t>(broadcast.size()));
  EXPECT_TRUE(WaitUntil([&] {
    ModbusExecute(kPort);
    return R(1) == 4321;
  }));
  EXPECT_TRUE(g_sent.empty());
  ::close(host);
}

bool HavePymodbusSerial() {
  return HavePeer("/usr/bin/python3") &&
         ::system("/usr/bin/python3 -c 'import serial, pymodbus.client' 2>/dev/null") == 0;
}

const char kPyAscii[] = R"PY(
import sys, serial
from pymodbus.client import ModbusSerialClient
from pymodbus.transaction import ModbusAsciiFramer
c = ModbusSerialClient(port=sys.argv[1], framer=ModbusAsciiFramer, baudrate=19200, timeout=3)
assert c.connect()
r = c.write_registers(3000, [11, 22, 33], slave=1); assert not r.isError(), r
r = c.read_holding_registers(3000, 3, slave=1); assert not r.isError(), r
assert r.registers == [11, 22, 33], r.registers
c.close()
s = serial.Serial(sys.argv[1], 19200, timeout=0.2)
s.write(b":010300000001FA\r\n")  # wrong LRC
print("answer", s.read(64))
s.close()
print("done")
)PY";

TEST_F(SerialModbusPeers, PymodbusAsciiMaster) {
  if (!HavePymodbusSerial()) GTEST_SKIP() << "python3-pymodbus or python3-serial is not installed";
  Start(1, 4);
  std::string out;
  ASSERT_EQ(Run({"/usr/bin/python3", "-c", kPyAscii, host_}, &out), 0) << out;
  EXPECT_NE(out.find("answer b''"), std::string::npos) << out;
  EXPECT_EQ(R(1), 11);
  EXPECT_EQ(R(3), 33);
  EXPECT_EQ(St().commErr, 1u);
}

const char kPyServer[] = R"PY(
import sys
from pymodbus.server import StartSerialServer
from pymodbus.transaction import ModbusRtuFramer
from pymodbus.datastore import ModbusSequentialDataBlock, ModbusSlaveContext, ModbusServerContext
store = ModbusSlaveContext(hr=ModbusSequentialDataBlock(0, list(range(100, 300))), zero_mode=True)
ctx = ModbusServerContext(slaves={1: store}, single=False)
print("serving", flush=True)
StartSerialServer(context=ctx, framer=ModbusRtuFramer, port=sys.argv[1], baudrate=19200, timeout=0.05)
)PY";

TEST_F(SerialModbusPeers, MasterAgainstPymodbusRtuServer) {
  if (!HavePymodbusSerial()) GTEST_SKIP() << "python3-pymodbus or python3-serial is not installed";
  Start(0, 3, 10);
  pid_t server = -1;
  const char* argv[] = {"/usr/bin/python3", "-c", kPyServer, host_.c_str(), nullptr};
  ASSERT_EQ(posix_spawn(&server, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  const u16 req[6] = {1, 3, 10, 3, 8, 0};
  std::memcpy(request_, req, sizeof req);
  // The server may still be starting: a time-out is retried with a new trigger.
  bool ok = false;
  for (int attempt = 0; attempt < 30 && !ok; ++attempt) {
    control_ = 1;
    WaitUntil([&] {
      ModbusExecute(kPort);
      return status_ != 0;
    });
    ok = status_ == 1;
    control_ = 0;
    ModbusExecute(kPort);
  }
  EXPECT_TRUE(ok);
  EXPECT_EQ(R(1), 110);
  EXPECT_EQ(R(3), 112);
  // Station 2 is not served: time-out after 10 x 100 ms.
  request_[0] = 2;
  control_ = 1;
  EXPECT_TRUE(WaitUntil([&] {
    ModbusExecute(kPort);
    return status_ != 0;
  }));
  EXPECT_EQ(status_, 0x102u);
  control_ = 0;
  ModbusExecute(kPort);
  // Station 248: refused at once.
  request_[0] = 248;
  control_ = 1;
  ModbusExecute(kPort);
  EXPECT_EQ(status_, 6u);
  ::kill(server, SIGTERM);
  ::waitpid(server, nullptr, 0);
}

}  // namespace
