// The Modbus server: the request handling table in process, then real masters
// (mbpoll, pymodbus) on loopback against the server polled by the test.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "comm/enet/dpr.h"
#include "comm/enet/enet.h"
#include "core/plc_regs.h"
#include "enet_server.h"
#include "peers.h"
#include "support/free_port.h"
#include "support/wait_until.h"

namespace {

using Bytes = std::vector<u8>;

Bytes Req(u8 fn, u16 a, u16 q, Bytes tail = {}) {
  Bytes r = {0x12, 0x34, 0, 0, 0, 0, 1, fn, static_cast<u8>(a >> 8), static_cast<u8>(a), static_cast<u8>(q >> 8),
             static_cast<u8>(q)};
  r.insert(r.end(), tail.begin(), tail.end());
  r[5] = static_cast<u8>(r.size() - 6);
  return r;
}

struct Answer {
  u32 len;
  u8 out[300];
  ModbusPending pend;
};
Answer Handle(const Bytes& r) {
  Answer a{};
  a.len = Modbus_Handle(3, r.data(), static_cast<u32>(r.size()), a.out, &a.pend);
  return a;
}

class ModbusHandle : public ::testing::Test {
 protected:
  void SetUp() override {
    std::memset(plc_reg, 0, PLC_REG_SIZE);
    Dpr_Init();
    Dpr_Configuration[3] = PortConfig{};
  }
};

TEST_F(ModbusHandle, MapAndExceptions) {
  struct Case {
    Bytes req;
    int exception;  // -1: no exception
    u32 address;    // mapped register of a read, 0 when not a read
  } cases[] = {
      {Req(3, 4000, 1), -1, 16 * 4000 - 15232},   // %R from 3000 on
      {Req(3, 3000, 1), -1, ADDR_R},              // %R1
      {Req(4, 4000, 1), -1, SR_Addr(1)},          // %SR1
      {Req(2, 0, 8), -1, ADDR_I},
      {Req(1, 0, 8), -1, ADDR_Q},
      {Req(3, 2950, 100), 2, 0},                  // the %R window ends at 3000
      {Req(3, 600, 2401), 3, 0},                  // would not fit the response
      {Req(3, 0, 126), 3, 0},
      {Req(1, 0, 2001), 3, 0},
      {Req(3, 0, 0), 3, 0},
      {Req(8, 0, 0), 1, 0},
      {Req(16, 3000, 4, {8, 0, 1, 0, 2}), 3, 0},  // 4 words announced, 2 bytes sent
      {Req(15, 0, 16, {2, 0xFF}), 3, 0},
      {Req(4, 5000, 1), 2, 0},
  };
  for (const Case& c : cases) {
    const Answer a = Handle(c.req);
    if (c.exception >= 0) {
      ASSERT_EQ(a.len, 9u) << int(c.req[7]);
      EXPECT_EQ(a.out[7], c.req[7] | 0x80);
      EXPECT_EQ(a.out[8], c.exception) << int(c.req[7]) << " at " << (c.req[8] << 8 | c.req[9]);
    } else {
      EXPECT_EQ(a.len, 0u) << "reads are answered by the next poll";
      EXPECT_TRUE(a.pend.pending);
      EXPECT_EQ(a.pend.address, c.address);
    }
  }
}

TEST_F(ModbusHandle, WritesCoilsRegistersAndTheInhibitBit) {
  SR_Put(29, 7);
  Answer a = Handle(Req(6, 3000, 0x1234));
  ASSERT_EQ(a.len, 12u);
  EXPECT_EQ(LE_Get16(&plc_reg[(ADDR_R - 1024) / 8]), 0x1234);
  a = Handle(Req(16, 3001, 2, {4, 0xAB, 0xCD, 0x00, 0x01}));
  ASSERT_EQ(a.len, 12u);
  EXPECT_EQ(LE_Get16(&plc_reg[(ADDR_R + 16 - 1024) / 8]), 0xABCD);
  a = Handle(Req(5, 3, 0xFF00));
  EXPECT_EQ(plc_reg[(ADDR_Q - 1024) / 8] & 8, 8);
  a = Handle(Req(5, 3, 0x0100));
  ASSERT_EQ(a.len, 9u);
  EXPECT_EQ(a.out[8], 3) << "a coil value other than 0xFF00 / 0x0000";
  EXPECT_EQ(plc_reg[(ADDR_Q - 1024) / 8] & 8, 8) << "the coil keeps its state";
  a = Handle(Req(5, 3, 0x0000));
  EXPECT_EQ(plc_reg[(ADDR_Q - 1024) / 8] & 8, 0);
  a = Handle(Req(15, 8, 10, {2, 0x05, 0x02}));
  ASSERT_EQ(a.len, 12u);
  EXPECT_EQ(plc_reg[(ADDR_Q - 1024) / 8 + 1], 0x05);
  EXPECT_EQ(plc_reg[(ADDR_Q - 1024) / 8 + 2] & 3, 0x02);
  // A read of %SR29 through function 4.
  a = Handle(Req(4, 4028, 1));
  u8 out[300];
  ASSERT_EQ(Modbus_BuildRead(a.pend, out), 11u);
  EXPECT_EQ(out[9], 0);
  EXPECT_EQ(out[10], 7);
  // The inhibit bit refuses every write.
  Dpr_Configuration[3].MbWriteInhibit = ADDR_Q + 100;
  u8 one = 1;
  PlcReg_Set(ADDR_Q + 100, &one, 1);
  a = Handle(Req(6, 3000, 1));
  ASSERT_EQ(a.len, 9u);
  EXPECT_EQ(a.out[8], 1);
  EXPECT_EQ(LE_Get16(&plc_reg[(ADDR_R - 1024) / 8]), 0x1234);
}

// ---------------------------------------------------------------- real masters

using enet_server::g_ms;

class ModbusServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A port nothing holds now (a fixed pick from the pid could be another
    // test's listener or an outgoing connection's port).
    port_ = static_cast<u16>(FreePortOffset({0}, 20000));
    enet_server::OnLoopback(3, SVC_MODBUS).MbPort = port_;
    enet_server::UseRealClock();
  }
  void TearDown() override {
    Modbus_Stop(3);
    enet_server::UseRealClock();
  }
  void Start(u16 transport) {
    Dpr_Configuration[3].MbTransport = transport;
    ASSERT_EQ(Modbus_Init(3, enet_server::Pool()), 0u);
    Poll();
  }
  static void Poll() { enet_server::Poll(Modbus_Scan, 3)(); }
  // The stepped clock from 1000 ms.
  static void UseFakeClock() { enet_server::UseSteppedClock(1000); }
  // Serves on the stepped clock from 1000 ms with %R1 (holding register 3001) at 4321;
  // returns the read of that register.
  Bytes StartWithR1OnTheSteppedClock() {
    UseFakeClock();
    Start(0);
    LE_Put16(&plc_reg[(ADDR_R - 1024) / 8], 4321);
    return Req(3, 3000, 1);
  }
  // A master on this host, or from another loopback address (`from`, host order).
  int Connect(u32 from = INADDR_LOOPBACK) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (from != INADDR_LOOPBACK) {
      sockaddr_in own{};
      own.sin_family = AF_INET;
      own.sin_addr.s_addr = htonl(from);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&own), sizeof own) != 0) {
        ::close(fd);
        return -1;
      }
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
    timeval tv{0, 2000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
  }
  // Polls until `bytes` bytes of answers have come back (or the connection ends).
  static Bytes Collect(int fd, size_t bytes) { return enet_server::Collect(fd, bytes, Poll); }
  // Polls until the server has closed the connection (true) or sent bytes instead.
  // A close with bytes still unread on the server's side arrives as a reset.
  static bool ClosedByServer(int fd) {
    ssize_t n = -1;
    WaitUntil([&] {
      Poll();
      u8 b;
      n = ::recv(fd, &b, 1, MSG_DONTWAIT);
      if (n < 0 && errno == ECONNRESET) n = 0;
      return n >= 0;
    });
    return n == 0;
  }
  // Sends a request and polls until its answer (or the close) comes back.
  static Bytes Exchange(int fd, const Bytes& req) {
    return enet_server::ExchangeUntil(fd, req, Poll, [](const Bytes& got) { return !got.empty(); });
  }
  std::string PortText() const { return std::to_string(port_); }
  u16 port_ = 0;
};

TEST_F(ModbusServerTest, MbpollReadsAndWritesThroughTheMap) {
  if (!HavePeer("/usr/bin/mbpoll")) GTEST_SKIP() << "mbpoll is not installed";
  Start(0);
  LE_Put16(&plc_reg[(ADDR_R - 1024) / 8], 1234);  // %R1
  SR_Put(1, 77);                                    // %SR1
  std::string out;
  ASSERT_EQ(RunPeer({"/usr/bin/mbpoll", "-m", "tcp", "-p", PortText(), "-a", "1", "-t", "4", "-0", "-r", "3000",
                     "-c", "2", "-1", "127.0.0.1"},
                    Poll, &out),
            0)
      << out;
  EXPECT_NE(out.find("[3000]: \t1234"), std::string::npos) << out;
  ASSERT_EQ(RunPeer({"/usr/bin/mbpoll", "-m", "tcp", "-p", PortText(), "-a", "1", "-t", "3", "-0", "-r", "4000",
                     "-1", "127.0.0.1"},
                    Poll, &out),
            0)
      << out;
  EXPECT_NE(out.find("[4000]: \t77"), std::string::npos) << out;
  ASSERT_EQ(RunPeer({"/usr/bin/mbpoll", "-m", "tcp", "-p", PortText(), "-a", "1", "-t", "4", "-0", "-r", "3001",
                     "127.0.0.1", "4321", "99"},
                    Poll, &out),
            0)
      << out;
  EXPECT_EQ(LE_Get16(&plc_reg[(ADDR_R + 16 - 1024) / 8]), 4321);
  EXPECT_EQ(LE_Get16(&plc_reg[(ADDR_R + 32 - 1024) / 8]), 99);
  ASSERT_EQ(RunPeer({"/usr/bin/mbpoll", "-m", "tcp", "-p", PortText(), "-a", "1", "-t", "0", "-0", "-r", "5",
                     "127.0.0.1", "1", "0", "1"},
                    Poll, &out),
            0)
      << out;
  EXPECT_EQ(plc_reg[(ADDR_Q - 1024) / 8], 0x20 | 0x80);
}

const char kPyMaster[] = R"PY(
import socket, struct, sys
from pymodbus.client import ModbusTcpClient, ModbusUdpClient
port = int(sys.argv[1]); udp = sys.argv[2] == "udp"
c = (ModbusUdpClient if udp else ModbusTcpClient)("127.0.0.1", port=port, timeout=30)
c.connect()
def ok(r, what):
    if r.isError(): print("error", what, r); sys.exit(1)
    return r
ok(c.write_coils(0, [True, False, True]), "coils")
r = ok(c.read_coils(0, 3), "read coils"); assert r.bits[:3] == [True, False, True], r.bits
r = ok(c.read_discrete_inputs(0, 8), "inputs"); assert r.bits[:8] == [True] + [False] * 7, r.bits
ok(c.write_registers(3000, [11, 22, 33]), "holding")
r = ok(c.read_holding_registers(3000, 3), "read holding"); assert r.registers == [11, 22, 33], r.registers
r = ok(c.read_input_registers(4000, 1), "input"); assert r.registers == [5], r.registers
ok(c.write_register(3010, 9), "one register")
c.close()
if not udp:
    # 16 masters at once, each with its own request in flight.
    socks = [socket.create_connection(("127.0.0.1", port), timeout=30) for _ in range(16)]
    for i, s in enumerate(socks):
        s.sendall(struct.pack(">HHHBBHH", i, 0, 6, 1, 3, 3000, 1))
    for i, s in enumerate(socks):
        a = s.recv(64)
        tid, _, _, _, fn, n, v = struct.unpack(">HHHBBBH", a[:11])
        assert tid == i and fn == 3 and v == 11, (i, a)
    for s in socks: s.close()
print("done")
)PY";

void RunPyMaster(ModbusServerTest* t, const std::string& port, const char* mode, std::string* out, int* rc,
                 const std::function<void()>& poll) {
  (void)t;
  *rc = RunPeer({"/usr/bin/python3", "-c", kPyMaster, port, mode}, poll, out, 60000);
}

bool HavePymodbus() {
  return HavePeer("/usr/bin/python3") && ::system("/usr/bin/python3 -c 'import pymodbus.client' 2>/dev/null") == 0;
}

// A read is answered by the poll after the one that took it: the pass that took it
// ends without the board's wait, so the answer does not wait that out; with
// nothing held the wait stays whole.
TEST_F(ModbusServerTest, ATakenReadLeavesNoWaitBeforeItsAnswer) {
  Start(0);
  const int fd = Connect();
  ASSERT_GE(fd, 0);
  ASSERT_EQ(Exchange(fd, Req(3, 3000, 1)).size(), 11u);
  Enet_WaitInput(0);  // the pass end after the answer went out
  EXPECT_EQ(Enet_WaitBound(500000), 500000);
  const Bytes r = Req(3, 3000, 1);
  ::send(fd, r.data(), r.size(), MSG_NOSIGNAL);
  EXPECT_TRUE(WaitUntil([] {
    EnetThread();  // the poller takes the request; its answer waits for the next poll
    return Enet_WaitBound(500000) == 0;
  }));
  Enet_WaitInput(0);
  EXPECT_EQ(Collect(fd, 11).size(), 11u);
  EXPECT_EQ(Enet_WaitBound(500000), 500000) << "the answer went out: nothing is held";
  ::close(fd);
}

TEST_F(ModbusServerTest, PymodbusOverTcpWithSixteenConnectionsAndOverUdp) {
  if (!HavePymodbus()) GTEST_SKIP() << "python3-pymodbus is not installed";
  for (u16 transport : {0, 1}) {
    std::memset(plc_reg, 0, PLC_REG_SIZE);
    plc_reg[(ADDR_I - 1024) / 8] = 1;  // %I1
    SR_Put(1, 5);
    Start(transport);
    std::string out;
    int rc = -1;
    RunPyMaster(this, PortText(), transport ? "udp" : "tcp", &out, &rc, Poll);
    EXPECT_EQ(rc, 0) << (transport ? "udp: " : "tcp: ") << out;
    if (rc != 0) std::fprintf(stderr, "%s\n", out.c_str());
    EXPECT_EQ(LE_Get16(&plc_reg[(ADDR_R + 16 * 10 - 1024) / 8]), 9);
    Modbus_Stop(3);
  }
}

TEST_F(ModbusServerTest, WriteInhibitRefusesAMastersWrite) {
  if (!HavePeer("/usr/bin/mbpoll")) GTEST_SKIP() << "mbpoll is not installed";
  Dpr_Configuration[3].MbWriteInhibit = ADDR_Q + 200;
  u8 one = 1;
  PlcReg_Set(ADDR_Q + 200, &one, 1);
  Start(0);
  std::string out;
  EXPECT_NE(RunPeer({"/usr/bin/mbpoll", "-m", "tcp", "-p", PortText(), "-a", "1", "-t", "4", "-0", "-r", "3000",
                     "127.0.0.1", "5"},
                    Poll, &out),
            0);
  EXPECT_EQ(LE_Get16(&plc_reg[(ADDR_R - 1024) / 8]), 0);
}

TEST_F(ModbusServerTest, IdleConnectionClosesAfter380Seconds) {
  UseFakeClock();
  Start(0);
  const int fd = Connect();
  ASSERT_GE(fd, 0);
  ASSERT_EQ(Exchange(fd, Req(3, 3000, 1)).size(), 11u);
  g_ms += 379000;
  for (int i = 0; i < 20; ++i) Poll();
  EXPECT_EQ(Modbus_Conn_Cnt(3), 1u) << "379 s is not enough";
  g_ms += 2000;
  for (int i = 0; i < 20; ++i) Poll();
  EXPECT_EQ(Modbus_Conn_Cnt(3), 0u);
  u8 b;
  ssize_t n = -1;
  WaitUntil([&] { return (n = ::recv(fd, &b, 1, MSG_DONTWAIT)) >= 0; });
  EXPECT_EQ(n, 0) << "the server closed the connection";
  ::close(fd);
}

// The records a client may take: beside them one is kept for a newcomer on probation.
constexpr u32 kTakes = Conn_Records(16) - CONN_PROBATION_RECORDS;

// Twenty masters connect, silent: the spare records look at the four beyond the
// sixteen served, and the connection count says the sixteen, never more.
TEST_F(ModbusServerTest, TheConnectionCountIsOfTheConnectionsServed) {
  UseFakeClock();
  Start(0);
  std::vector<int> fds;
  for (u32 i = 0; i < kTakes; ++i) {
    fds.push_back(Connect());
    ASSERT_GE(fds.back(), 0);
  }
  WaitUntil([] {
    Poll();
    return Modbus_Records(3) >= kTakes;
  });
  ASSERT_EQ(Modbus_Records(3), kTakes) << "the spare records hold the four";
  EXPECT_EQ(Modbus_Conn_Cnt(3), 16u);
  for (int i = 0; i < 6; ++i) ::close(fds[static_cast<size_t>(i)]);
  WaitUntil([] {
    Poll();
    return Modbus_Records(3) <= kTakes - 6;
  });
  EXPECT_EQ(Modbus_Conn_Cnt(3), kTakes - 6);
  for (size_t i = 6; i < fds.size(); ++i) ::close(fds[i]);
}

// Sixteen connections left open and silent: a new master still gets its answer, in
// the place of the one idle longest, without waiting for the 380 s time-out.
TEST_F(ModbusServerTest, SixteenIdleConnectionsGiveWayToANewMaster) {
  if (!HavePeer("/usr/bin/mbpoll")) GTEST_SKIP() << "mbpoll is not installed";
  UseFakeClock();
  Start(0);
  std::vector<int> idle;
  for (int i = 0; i < 16; ++i) {
    idle.push_back(Connect());
    ASSERT_GE(idle.back(), 0);
  }
  WaitUntil([] {
    Poll();
    return Modbus_Conn_Cnt(3) >= 16;
  });
  ASSERT_EQ(Modbus_Conn_Cnt(3), 16u);
  // All but one ask once a little later: that one is the idle longest.
  g_ms = 5000;
  for (int i = 0; i < 16; ++i) {
    if (i != 3) {
      ASSERT_EQ(Exchange(idle[i], Req(3, 3000, 1)).size(), 11u) << i;
    }
  }
  LE_Put16(&plc_reg[(ADDR_R - 1024) / 8], 4321);  // %R1, holding register 3001
  // Idle for less than the threshold, nobody gives way: the master waits, unanswered.
  g_ms = 10500;
  for (int i = 0; i < 20; ++i) Poll();
  EXPECT_EQ(Modbus_Conn_Cnt(3), 16u);
  g_ms = 16000;
  std::string out;
  // The clock moves a millisecond a pass while the master waits.
  EXPECT_EQ(RunPeer({"/usr/bin/mbpoll", "-m", "tcp", "-p", PortText(), "-a", "1", "-t", "4", "-r", "3001", "-c", "1",
                     "-1", "127.0.0.1"},
                    [] { ++g_ms; Poll(); }, &out),
            0)
      << out;
  EXPECT_NE(out.find("[3001]: \t4321"), std::string::npos) << out;
  EXPECT_TRUE(ClosedByServer(idle[3])) << "the connection idle longest gave way";
  for (int i = 0; i < 16; ++i) {
    if (i == 3) continue;
    EXPECT_EQ(Exchange(idle[i], Req(3, 3000, 1)).size(), 11u) << "connection " << i << " is kept";
  }
  for (int fd : idle) ::close(fd);
}

// Sixteen SCADA masters polling every 7 s, each in its turn, and a tool that
// every 2 s connects, reads once and leaves (mbpoll): the tool is answered in a
// spare record each time and no master loses its connection, also after a
// silence of just under a minute. With every record held by a working master a
// twenty-first waits in the listen queue, and no master is closed for it: it is
// answered once one of them leaves.
TEST_F(ModbusServerTest, PollingMastersKeepTheirPlacesBesideOneShotTools) {
  if (!HavePeer("/usr/bin/mbpoll")) GTEST_SKIP() << "mbpoll is not installed";
  const Bytes r = StartWithR1OnTheSteppedClock();
  std::vector<int> masters;
  for (int i = 0; i < 16; ++i) {
    masters.push_back(Connect());
    ASSERT_EQ(Exchange(masters.back(), r).size(), 11u) << i;
  }
  const auto tool = [&](const char* when) {
    std::string out;
    EXPECT_EQ(RunPeer({"/usr/bin/mbpoll", "-m", "tcp", "-p", PortText(), "-a", "1", "-t", "4", "-r", "3001", "-c", "1",
                       "-1", "127.0.0.1"},
                      Poll, &out),
              0)
        << when << ": " << out;
    EXPECT_NE(out.find("[3001]: \t4321"), std::string::npos) << when << ": " << out;
  };
  const u32 start = g_ms;
  for (u32 s = 1; s <= 40; ++s) {
    g_ms = start + s * 1000;
    for (u32 i = 0; i < 16; ++i) {
      if ((s + i) % 7 == 0) {
        ASSERT_EQ(Exchange(masters[i], r).size(), 11u) << "master " << i << " lost at " << s << " s";
      }
    }
    if (s % 2 == 0) tool("a tool at 2 s");
  }
  for (int fd : masters) ASSERT_EQ(Exchange(fd, r).size(), 11u);
  g_ms += CONN_KEEP_MS - 1;
  tool("a tool beside masters silent 59.999 s");
  for (u32 i = 0; i < 16; ++i) EXPECT_EQ(Exchange(masters[i], r).size(), 11u) << "master " << i << " kept its place";
  // Four more masters in the spare records: every record holds a working one.
  for (int i = 0; i < 4; ++i) {
    masters.push_back(Connect());
    ASSERT_EQ(Exchange(masters.back(), r).size(), 11u) << "the spare record " << i;
  }
  const int late = Connect();
  ASSERT_GE(late, 0);
  ::send(late, r.data(), r.size(), MSG_NOSIGNAL);
  g_ms += CONN_LOOK_MS + 1;
  for (int k = 0; k < 50; ++k) Poll();
  u8 b;
  EXPECT_LT(::recv(late, &b, 1, MSG_DONTWAIT), 0) << "it waits in the listen queue";
  for (u32 i = 0; i < masters.size(); ++i) EXPECT_EQ(Exchange(masters[i], r).size(), 11u) << "master " << i;
  ::close(masters.front());
  EXPECT_EQ(Collect(late, 11).size(), 11u) << "served once a master left";
  for (size_t i = 1; i < masters.size(); ++i) ::close(masters[i]);
  ::close(late);
}

// A client that opens every record (16 served and the 4 spare) and reads in each
// every 30-55 s: a master of another address that waits in the listen queue is
// answered in the record kept for a newcomer, and none of the client's
// connections is closed for it. A master of a third address waits in the listen
// queue while that one works, no one closed for it, and is answered once it leaves.
TEST_F(ModbusServerTest, OneAddressHoldingEveryRecordLetsAMasterOfAnotherIn) {
  const Bytes r = StartWithR1OnTheSteppedClock();
  std::vector<int> hostile;
  for (u32 i = 0; i < kTakes; ++i) {
    hostile.push_back(Connect());
    ASSERT_EQ(Exchange(hostile.back(), r).size(), 11u) << i;
    g_ms += 100;
  }
  const int other = Connect(0x7F000002);  // 127.0.0.2
  ASSERT_GE(other, 0);
  ASSERT_EQ(::send(other, r.data(), r.size(), MSG_NOSIGNAL), static_cast<ssize_t>(r.size()));
  // 30 s on the hostile client reads again in each of its connections but the
  // first, silent longest: none has been silent its minute.
  g_ms += 30000;
  for (size_t i = hostile.size(); i-- > 1;) ASSERT_EQ(Exchange(hostile[i], r).size(), 11u) << i;
  ASSERT_EQ(Collect(other, 11).size(), 11u) << "the master of another address was not served";
  for (size_t i = 0; i < hostile.size(); ++i) EXPECT_EQ(Exchange(hostile[i], r).size(), 11u) << "hostile " << i;
  const int third = Connect(0x7F000003);
  ASSERT_GE(third, 0);
  ASSERT_EQ(::send(third, r.data(), r.size(), MSG_NOSIGNAL), static_cast<ssize_t>(r.size()));
  g_ms += CONN_QUEUE_LOOK_MS;
  for (int k = 0; k < 50; ++k) Poll();
  u8 b;
  EXPECT_LT(::recv(third, &b, 1, MSG_DONTWAIT), 0) << "it waits in the listen queue";
  size_t lost = 0;
  for (size_t i = 0; i < hostile.size(); ++i) lost += Exchange(hostile[i], r).size() == 11u ? 0 : 1;
  EXPECT_EQ(lost, 0u) << "a working master was closed for the third address";
  EXPECT_EQ(Exchange(other, r).size(), 11u) << "the other master kept its place";
  ::close(other);
  EXPECT_EQ(Collect(third, 11).size(), 11u) << "served once the other master left";
  for (size_t i = 0; i < hostile.size(); ++i) EXPECT_EQ(Exchange(hostile[i], r).size(), 11u) << "hostile " << i;
  for (int fd : hostile) ::close(fd);
  ::close(third);
}

// One address holds every record a client may take, and clients of another
// connect again and again: one sending bytes that are not a request is let in on
// probation and costs only its own connection; one that asks once, takes its
// answer and leaves holds no record when the next comes. No working master is
// closed for either.
TEST_F(ModbusServerTest, ANewcomerSendingGarbageOrAskingOnceCostsNoWorkingMaster) {
  const Bytes r = Req(3, 3000, 1);
  Bytes junk = r;
  junk[4] = 1;  // 262 bytes claimed: no request of this protocol
  const struct {
    const char* newcomer;
    const Bytes& sends;
    bool served;  // answered, or closed by the server
  } cases[] = {{"sends garbage", junk, false}, {"asks once and leaves", r, true}};
  UseFakeClock();
  Start(0);
  std::vector<int> masters;
  for (u32 i = 0; i < kTakes; ++i) {
    masters.push_back(Connect());
    ASSERT_EQ(Exchange(masters.back(), r).size(), 11u) << i;
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.newcomer);
    for (int round = 0; round < 5; ++round) {
      const int newcomer = Connect(0x7F000002);
      ASSERT_GE(newcomer, 0);
      ASSERT_EQ(::send(newcomer, c.sends.data(), c.sends.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.sends.size()));
      g_ms += CONN_QUEUE_LOOK_MS;
      if (c.served)
        EXPECT_EQ(Collect(newcomer, 11).size(), 11u) << "round " << round << ": the newcomer was not served";
      else
        EXPECT_TRUE(ClosedByServer(newcomer)) << "round " << round << ": the newcomer was not let in";
      ::close(newcomer);
      for (size_t i = 0; i < masters.size(); ++i)
        ASSERT_EQ(Exchange(masters[i], r).size(), 11u) << "round " << round << ": master " << i << " lost";
    }
  }
  for (int fd : masters) ::close(fd);
}

TEST_F(ModbusServerTest, AStalledHalfFrameDoesNotStallOthers) {
  Start(0);
  const int slow = Connect(), fast = Connect();
  ASSERT_GE(slow, 0);
  ASSERT_GE(fast, 0);
  const Bytes r = Req(3, 3000, 1);
  ::send(slow, r.data(), 7, MSG_NOSIGNAL);  // half a frame, then nothing
  for (int i = 0; i < 3; ++i) {
    const Bytes a = Exchange(fast, r);
    ASSERT_EQ(a.size(), 11u) << i;
    EXPECT_EQ(a[0], 0x12);
  }
  // A length field beyond the largest request loses the frame boundaries: the
  // connection ends instead of swallowing the requests behind it.
  Bytes liar = r;
  liar[4] = 1;  // 262 bytes claimed
  ::send(fast, liar.data(), liar.size(), MSG_NOSIGNAL);
  EXPECT_TRUE(ClosedByServer(fast));
  EXPECT_EQ(Modbus_Conn_Cnt(3), 1u) << "the slow one stays";
  ::close(slow);
  ::close(fast);
}

// A request the poller saw arrive is taken in the same Ethernet step: a read is
// answered by the next Modbus poll, not by the one after it, and not before it.
// The answer leaves with that step's socket calls (the poller's submit).
TEST_F(ModbusServerTest, AReadIsAnsweredByThePollAfterTheOneThatSawIt) {
  Start(0);
  const int fd = Connect();
  ASSERT_GE(fd, 0);
  WaitUntil([] {
    Poll();
    return Modbus_Conn_Cnt(3) != 0;
  });
  ASSERT_EQ(Modbus_Conn_Cnt(3), 1u);
  plc_reg[(ADDR_R - 1024) / 8] = 0x5A;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const Bytes r = Req(3, 3000, 1);
    ASSERT_EQ(::send(fd, r.data(), r.size(), MSG_NOSIGNAL), static_cast<ssize_t>(r.size()));
    // Acknowledged, so the server's socket holds it (a busy host may deliver loopback segments late).
    ASSERT_TRUE(WaitUntil([&] {
      int unacked = -1;
      return ::ioctl(fd, SIOCOUTQ, &unacked) == 0 && unacked == 0;
    }));
    EnetThread();
    u8 buf[64];
    EXPECT_LT(::recv(fd, buf, sizeof buf, MSG_DONTWAIT), 0) << "a read waits for the next poll";
    Modbus_Scan(3);
    EnetThread();
    ssize_t n = -1;
    ASSERT_TRUE(WaitUntil([&] { return (n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT)) >= 0; }));
    ASSERT_EQ(n, 11);
    EXPECT_EQ(buf[10], 0x5A);
  }
  ::close(fd);
}

// Sixteen busy masters: a poll receives two segments and takes two requests, so
// it sends at most the answers of the reads the poll before took and of the
// writes it takes itself; the masters take turns, two a poll.
TEST_F(ModbusServerTest, ABusyPollTakesTwoRequestsAndTheMastersTakeTurns) {
  Start(0);
  constexpr int kMasters = 16;
  constexpr u32 kPerPoll = 2;  // the server's budget
  std::vector<int> fds;
  for (int i = 0; i < kMasters; ++i) {
    fds.push_back(Connect());
    ASSERT_GE(fds.back(), 0);
  }
  WaitUntil([] {
    Poll();
    return Modbus_Conn_Cnt(3) >= kMasters;
  });
  ASSERT_EQ(Modbus_Conn_Cnt(3), static_cast<u32>(kMasters));
  plc_reg[(ADDR_R - 1024) / 8] = 0x5A;
  const NX_IP& ip = Enet_IpInstance[3];
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // Round 1: master 5 writes %R2 among the reads.
    const int writer = round == 1 ? 5 : -1;
    for (int m = 0; m < kMasters; ++m) {
      Bytes r = m == writer ? Req(6, 3001, 0x4242) : Req(3, 3000, 1);
      r[1] = static_cast<u8>(m);
      ASSERT_EQ(::send(fds[m], r.data(), r.size(), MSG_NOSIGNAL), static_cast<ssize_t>(r.size()));
      ASSERT_TRUE(WaitUntil([&] {
        int unacked = -1;
        return ::ioctl(fds[m], SIOCOUTQ, &unacked) == 0 && unacked == 0;
      }));
    }
    const u32 sent0 = ip.packetsSent;
    int polls = 0;
    for (; polls < kMasters + 1 && ip.packetsSent - sent0 < kMasters; ++polls) {
      const u32 sent = ip.packetsSent, received = ip.packetsReceived;
      Poll();
      EXPECT_LE(ip.packetsReceived - received, kPerPoll) << "poll " << polls;
      EXPECT_LE(ip.packetsSent - sent, writer < 0 ? kPerPoll : kPerPoll + 1) << "poll " << polls;
    }
    EXPECT_EQ(ip.packetsSent - sent0, static_cast<u32>(kMasters)) << "every master answered";
    EXPECT_LE(polls, static_cast<int>(kMasters / kPerPoll + 1)) << "each poll used its budget";
    for (int m = 0; m < kMasters; ++m) {
      u8 buf[64];
      ssize_t n = -1;
      ASSERT_TRUE(WaitUntil([&] { return (n = ::recv(fds[m], buf, sizeof buf, MSG_DONTWAIT)) >= 0; })) << m;
      ASSERT_EQ(n, m == writer ? 12 : 11) << m;
      EXPECT_EQ(buf[1], m);
    }
  }
  EXPECT_EQ(LE_Get16(&plc_reg[(ADDR_R + 16 - 1024) / 8]), 0x4242) << "the write landed";
  for (int fd : fds) ::close(fd);
}

// Requests written to the stream in one piece, several per segment, or byte by
// byte: each is answered once, in order, and every write lands.
TEST_F(ModbusServerTest, EveryFrameOfTheStreamIsAnsweredInOrder) {
  struct Case {
    const char* name;
    int perSend;  // requests per send(); 0: one byte per send
  };
  for (const Case& k : {Case{"two per segment", 2}, Case{"four per segment", 4}, Case{"byte by byte", 0}}) {
    SCOPED_TRACE(k.name);
    std::memset(plc_reg, 0, PLC_REG_SIZE);
    Start(0);
    const int fd = Connect();
    ASSERT_GE(fd, 0);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // write %R1, read %R1..2, write %R2, read %R1..2
    std::vector<Bytes> reqs = {Req(6, 3000, 0x1111), Req(3, 3000, 2), Req(6, 3001, 0x2222), Req(3, 3000, 2)};
    for (size_t i = 0; i < reqs.size(); ++i) reqs[i][1] = static_cast<u8>(i);  // transaction ids 0..3
    Bytes stream;
    for (const Bytes& r : reqs) stream.insert(stream.end(), r.begin(), r.end());
    if (k.perSend == 0) {
      for (u8 b : stream) {
        ::send(fd, &b, 1, MSG_NOSIGNAL);
        for (int i = 0; i < 3; ++i) Poll();
      }
    } else {
      for (size_t i = 0; i < reqs.size(); i += static_cast<size_t>(k.perSend)) {
        Bytes seg;
        for (size_t j = i; j < i + static_cast<size_t>(k.perSend) && j < reqs.size(); ++j)
          seg.insert(seg.end(), reqs[j].begin(), reqs[j].end());
        ASSERT_EQ(::send(fd, seg.data(), seg.size(), MSG_NOSIGNAL), static_cast<ssize_t>(seg.size()));
      }
    }
    const Bytes want = {0x12, 0, 0, 0, 0, 6, 1, 6, 0x0B, 0xB8, 0x11, 0x11,          // write echo
                        0x12, 1, 0, 0, 0, 7, 1, 3, 4, 0x11, 0x11, 0, 0,             // read before the 2nd write
                        0x12, 2, 0, 0, 0, 6, 1, 6, 0x0B, 0xB9, 0x22, 0x22,          // write echo
                        0x12, 3, 0, 0, 0, 7, 1, 3, 4, 0x11, 0x11, 0x22, 0x22};      // read after it
    EXPECT_EQ(Collect(fd, want.size()), want);
    EXPECT_EQ(LE_Get16(&plc_reg[(ADDR_R + 16 - 1024) / 8]), 0x2222) << "the second write landed";
    ::close(fd);
    Modbus_Stop(3);
  }
}

// Sixteen masters each holding half a request and adding a byte now and then
// cannot keep the slots: a master whose request is whole takes the place of one
// once its look is over, the bytes restart no timer, and a partial request older
// than 5 s closes its connection.
TEST_F(ModbusServerTest, HalfFramesCannotHoldTheSlots) {
  UseFakeClock();
  Start(0);
  const Bytes r = Req(3, 3000, 1);
  // Bytes sent are in the server's socket once acknowledged; a poll receives two
  // segments, so twenty polls take a byte from each of the sixteen.
  auto delivered = [](int fd) {
    return WaitUntil([&] {
      int unacked = -1;
      return ::ioctl(fd, SIOCOUTQ, &unacked) == 0 && unacked == 0;
    });
  };
  std::vector<int> holders;
  for (int i = 0; i < 16; ++i) {
    holders.push_back(Connect());
    ASSERT_GE(holders.back(), 0);
    ::send(holders.back(), r.data(), 6, MSG_NOSIGNAL);
    ASSERT_TRUE(delivered(holders.back()));
    for (int k = 0; k < 5; ++k) Poll();
  }
  WaitUntil([] {
    Poll();
    return Modbus_Conn_Cnt(3) >= 16;
  });
  ASSERT_EQ(Modbus_Conn_Cnt(3), 16u);
  for (int k = 0; k < 20; ++k) Poll();
  // A master whose request is whole: taken by a spare record, and once the
  // holders' look is over one of them, never heard from, gives way to it.
  g_ms += CONN_LOOK_MS;
  const int late = Connect();
  ASSERT_GE(late, 0);
  EXPECT_EQ(Exchange(late, r).size(), 11u) << "the master with a whole request is served";
  std::vector<int> left;
  for (int fd : holders) {
    u8 b;
    const ssize_t n = ::recv(fd, &b, 1, MSG_DONTWAIT);
    if (n < 0 && errno == EAGAIN) left.push_back(fd);
    else ::close(fd);
  }
  holders = left;
  EXPECT_EQ(holders.size(), 15u) << "one half frame gave way";
  EXPECT_EQ(Modbus_Conn_Cnt(3), 16u);
  for (int s = 1; s <= 4; ++s) {
    g_ms += 1000;
    for (int fd : holders) {
      ::send(fd, &r[static_cast<size_t>(5 + s)], 1, MSG_NOSIGNAL);  // one byte more, still partial
      ASSERT_TRUE(delivered(fd));
    }
    for (int k = 0; k < 20; ++k) Poll();
    EXPECT_EQ(Modbus_Conn_Cnt(3), 16u) << s << " s: a partial frame may wait 5 s";
  }
  g_ms += 1000;
  for (int k = 0; k < 20; ++k) Poll();
  for (int fd : holders) EXPECT_TRUE(ClosedByServer(fd)) << "every half frame waited more than 5 s";
  EXPECT_EQ(Exchange(late, r).size(), 11u) << "the working master keeps its place";
  for (int fd : holders) ::close(fd);
  ::close(late);
}

}  // namespace
