// The modem dialler's cellular branch on serial port 1 against the fake Telit
// modem (sim/fake_telit.py): a dial opens the modem's data socket 0 to a loopback
// server, the user serial I/O and the Modbus slave then run over it, the idle
// time and the far end's close end the connection, a stop frees the socket.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "support/gsm_peer.h"
#include "support/free_port.h"
#include "support/loopback.h"
#include "comm/bg_proc.h"
#include "comm/serial/modbus.h"
#include "comm/serial/modem.h"
#include "comm/serial/talk.h"
#include "core/crc16.h"
#include "core/nvram.h"
#include "core/plc_regs.h"
#include "datalog/at_engine.h"
#include "datalog/card_pump.h"
#include "datalog/gsm.h"
#include "platform/sci.h"
#include "sim/serial.h"
#include "support/wait_until.h"

// The source compiles in one batch with others of its program: its helpers
// keep to its own namespace.
namespace cellular_dialler_test {

namespace {

constexpr u32 kPort = 1;

// The engines' and the dialler's clock is the test's: it moves 10 ms a pass, so the
// start-up pauses pass in a moment, and stands still while a command waits for the
// fake modem's answer. The fake answers in real time; a clock that ran on meanwhile
// let a loaded machine's late answer miss the command's time-out, and the engine
// then read it as the next command's answer.
u32 g_ticks = 0;
u32 TestTick() { return g_ticks; }

bool Telit() { return (GSM_Config().enable & 2) != 0; }

// A command of the Telit's engine, or of the Enfora's driver (its set-up, its dial,
// a command of the user's own), waits for the modem's answer.
bool AwaitsAnswer() {
  if (Telit()) return at_status.phase == 1;
  const u8 st = GSMGPRSInfo_St.state;
  return st == 24 || st == 25 || st == 31 || modem[kPort].state[0] == 6;
}

void Step() {
  if (AwaitsAnswer()) return;
  // The Enfora's power waits pass at once.
  const u8 st = GSMGPRSInfo_St.state;
  g_ticks += !Telit() && (st == 0 || st == 23) ? 20000 : 100;
}

u16 FreeUdpPort() { return FreeLoopbackPort(SOCK_DGRAM); }
u16 FreeTcpPort() { return FreeLoopbackPort(SOCK_STREAM); }

// A loopback TCP server the modem's socket reaches.
struct Server {
  int fd = -1, peer = -1;
  u16 port = 0;
  Server() { fd = LoopbackListen(&port, 1); }
  ~Server() {
    if (peer >= 0) ::close(peer);
    ::close(fd);
  }
  bool Accept() {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) != 1) return false;
    peer = ::accept(fd, nullptr, nullptr);
    return peer >= 0;
  }
  void Take(std::string* got) {
    char b[512];
    const ssize_t n = ::recv(peer, b, sizeof b, MSG_DONTWAIT);
    if (n > 0) got->append(b, static_cast<size_t>(n));
  }
};

class CellularDialler : public CardPump {
 protected:
  void SetUp() override {
    CardPump::SetUp();
    GSM_Reset();
    AT_Reset();
    g_ticks = 1000000;
    AT_SetTickSource(TestTick);
    GSM_SetTickSource(TestTick);
    Modem_SetTickSource(TestTick);
    ASSERT_EQ(SCI0_Init(1), 1);
    const SerialOpenMode mode{6, 0, 3, 0, 0, 2};  // the logic's own bytes on the port
    ASSERT_EQ(Vcomm_Drv[kPort].Open(kPort, &mode), 1);
    modem[kPort] = ModemRec{};
    ModemInit(kPort);
    std::memset(Talk, 0, sizeof Talk);
    mb_pcb[kPort] = ModbusPortBlock{};
    status_ = MODEM_IDLE;
  }
  void TearDown() override {
    fake_.Stop();
    modem[kPort] = ModemRec{};
    mb_pcb[kPort] = ModbusPortBlock{};
    AT_Reset();
    GSM_Reset();
    std::memset(sms_table_bl, 0, SMS_BL_SIZE);
    AT_SetTickSource(nullptr);
    GSM_SetTickSource(nullptr);
    Modem_SetTickSource(nullptr);
  }
  // The GSM configuration of a Telit (or an Enfora) on port 1; the idle time in %R960.
  // The source port is a free one unless given: the Enfora's fake binds it, and
  // tests run side by side.
  void Configure(bool telit = true, u16 padSrc = 0) {
    GsmConfig c{};
    c.enable = telit ? 1 | 2 : 1;
    c.port = kPort;
    std::strcpy(c.apn, "internet");
    c.padSrc = padSrc ? padSrc : FreeUdpPort();
    c.holdTimeReg = Reg(960);
    LoadGsmConfig(c);
    log_ = root.path("/modem.log");
    ASSERT_TRUE(fake_.Start({"/usr/bin/python3",
                             std::string(SOURCE_DIR) + (telit ? "/sim/fake_telit.py" : "/sim/fake_enfora.py"),
                             Sim_SerialHostPath("/dev/ttySP3"), "--log", log_}));
    // The first command goes out once the fake reads the port: the clock waits for
    // every answer. The Telit says so; the Enfora opens its log then.
    ASSERT_TRUE(WaitUntil([&] {
      return telit ? fake_.Output().find("ready") != std::string::npos : std::ifstream(log_).good();
    })) << fake_.Output();
  }
  // The dial operation's data: flag word, length, target.
  void Target(const std::string& t) {
    std::memset(data_, 0, sizeof data_);
    LE_Put16(data_ + 2, static_cast<u16>(t.size()));
    std::memcpy(data_ + 4, t.data(), t.size());
  }
  void Pass(u32 op) {
    Step();
    ModemCycle();
    out_ = ModemExecute(kPort, op);
    if (extra_) extra_();
  }
  bool RunUntil(u32 op, const std::function<bool()>& done) {
    return WaitUntil([&] {
      for (int i = 0; i < 20; ++i) {
        Pass(op);
        if (done()) return true;
      }
      return false;
    });
  }
  void Dial(const std::string& target) {
    Target(target);
    const ModemOp o{0, 1, &status_, data_};
    ASSERT_EQ(ModemStart(kPort, o), 1);
    ASSERT_TRUE(RunUntil(1, [&] { return status_ != MODEM_BUSY; })) << fake_.Output() << AT_DebugLog();
  }
  // The clock moves on by `ticks` at a pass where no command waits for its answer
  // (its time-out would pass with it).
  void Later(u32 ticks) {
    ASSERT_TRUE(RunUntil(1, [] { return !AwaitsAnswer(); })) << AT_DebugLog();
    g_ticks += ticks;
  }
  bool Stop(u32 op) {
    return WaitUntil([&] {
      // The Enfora's hang-up waits for the modem's answer at each of its steps.
      if (Telit()) Step();
      ModemCycle();
      return ModemStop(kPort, op) == 1;
    });
  }

  std::string Log() const {
    std::ifstream in(log_);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  BgProc fake_;
  std::string log_;
  u16 status_ = MODEM_IDLE;
  u8 data_[64] = {};
  u8 out_ = 0;
  std::function<void()> extra_;
};

TEST_F(CellularDialler, ADialOpensTheDataSocketAndTheLogicsBytesGoBothWays) {
  Server srv;
  Configure();
  // Before the connection the modem's line is its engine's: the logic sends nothing.
  u8 early[] = "AT";
  u16 early_progress = 65535;
  EXPECT_EQ(Talk_Transfer(kPort, false, 2, early, &early_progress, true, false), 0);
  EXPECT_EQ(early_progress, 0);
  // The target as registers hold it: "IPBN", the address from byte 7 down, the port.
  u8 raw[10] = {'i', 'P', 'b', 'N', 1, 0, 0, 127};
  LE_Put16(raw + 8, srv.port);
  Dial(std::string(reinterpret_cast<const char*>(raw), sizeof raw));
  ASSERT_EQ(status_, MR_CONNECT) << AT_DebugLog();
  EXPECT_EQ(out_, 1);
  EXPECT_EQ(std::string(Globalsocket_st[MODEM_DATA_SOCKET].address), "127.0.0.1");
  ASSERT_TRUE(RunUntil(1, [&] { return srv.Accept(); }));
  EXPECT_EQ(IsModemSocketActive(kPort, MODEM_DATA_SOCKET), 0u);

  // The logic's send goes out through the socket, not the serial line.
  u8 hello[] = "hello over the air";
  u16 progress = 65535;
  EXPECT_EQ(Talk_Transfer(kPort, false, sizeof hello - 1, hello, &progress, true, false), 1);
  std::string got;
  ASSERT_TRUE(RunUntil(1, [&] {
    srv.Take(&got);
    return got.size() >= sizeof hello - 1;
  }));
  EXPECT_EQ(got, "hello over the air");

  // And the far end's answer arrives to the logic's receive.
  ASSERT_EQ(::send(srv.peer, "pong", 4, 0), 4);
  u8 in[8] = {};
  progress = 65535;
  ASSERT_TRUE(RunUntil(1, [&] { return Talk_Transfer(kPort, true, 4, in, &progress, true, false) == 1; }));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(in), 4), "pong");

  // The far end hangs up: NO CARRIER, no longer connected.
  ::close(srv.peer);
  srv.peer = -1;
  ASSERT_TRUE(RunUntil(1, [&] { return status_ == MR_NO_CARRIER; })) << AT_DebugLog();
  EXPECT_EQ(out_, 0);
  ASSERT_TRUE(Stop(1));
  EXPECT_EQ(status_, MODEM_IDLE);
  EXPECT_EQ(Globalsocket_st[MODEM_DATA_SOCKET].state, 0);
  EXPECT_EQ(modem[kPort].busy, 0);
}

TEST_F(CellularDialler, TheModbusSlaveAnswersOverTheDataConnection) {
  Server srv;
  Configure();
  Dial("127.0.0.1/" + std::to_string(srv.port));
  ASSERT_EQ(status_, MR_CONNECT);
  ASSERT_TRUE(RunUntil(1, [&] { return srv.Accept(); }));
  SetWord(Reg(1), 0x1234);
  Vcomm_Drv[kPort].mode->proto = 3;  // Modbus RTU frames
  ModbusParams p{};
  p.own = 1;
  u16 control = 0, mbStatus = 0;
  p.control = &control;
  p.status = &mbStatus;
  ModbusInit(kPort, &p);
  extra_ = [] { ModbusExecute(kPort); };
  // Read holding register 3001 (%R1): an RTU frame over the TCP connection.
  u8 req[8] = {1, 3, 0x0B, 0xB8, 0, 1};
  const u16 crc = crc16(req, 6);
  req[6] = static_cast<u8>(crc);
  req[7] = static_cast<u8>(crc >> 8);
  ASSERT_EQ(::send(srv.peer, req, sizeof req, 0), 8);
  std::string got;
  ASSERT_TRUE(RunUntil(1, [&] {
    srv.Take(&got);
    return got.size() >= 7;
  })) << AT_DebugLog();
  extra_ = nullptr;
  ASSERT_EQ(got.size(), 7u);
  EXPECT_EQ(static_cast<u8>(got[2]), 2);
  EXPECT_EQ(static_cast<u8>(got[3]), 0x12);
  EXPECT_EQ(static_cast<u8>(got[4]), 0x34);
  EXPECT_EQ(crc16(reinterpret_cast<const u8*>(got.data()), 7), 0);
  ASSERT_TRUE(Stop(1));
}

TEST_F(CellularDialler, AnUnusedConnectionEndsAfterTheIdleTime) {
  Server srv;
  Configure();
  SetWord(Reg(960), 30);  // seconds
  Dial("127.0.0.1/" + std::to_string(srv.port));
  ASSERT_EQ(status_, MR_CONNECT);
  ASSERT_TRUE(RunUntil(1, [&] { return srv.Accept(); }));
  Later(290000);  // 29 s: still up
  Pass(1);
  EXPECT_EQ(status_, MR_CONNECT);
  EXPECT_EQ(out_, 1);
  Later(20000);
  Pass(1);
  EXPECT_EQ(status_, MR_NO_CARRIER);
  EXPECT_EQ(out_, 0);
  // The modem closes the socket: the server sees its end.
  char b;
  ASSERT_TRUE(RunUntil(1, [&] { return ::recv(srv.peer, &b, 1, MSG_DONTWAIT) == 0; })) << AT_DebugLog();
  ASSERT_TRUE(Stop(1));
  EXPECT_EQ(status_, MODEM_IDLE);
}

TEST_F(CellularDialler, TargetsTheModemCannotDialFailWithoutAConnection) {
  Configure();
  struct Case {
    std::string target;
    u32 op;
  };
  for (const Case& c : {Case{"127.0.0.1", 1}, Case{"127.0.0.1/0", 1}, Case{std::string("IPBN\x01\x00\x00\x7F", 8), 1},
                        Case{"+CSQ", 0}}) {
    SCOPED_TRACE(c.target);
    Target(c.target);
    if (c.op == 0) {
      LE_Put16(data_, static_cast<u16>(c.target.size()));
      std::memcpy(data_ + 2, c.target.data(), c.target.size());
    }
    const ModemOp o{0, static_cast<u16>(c.op), &status_, data_};
    ASSERT_EQ(ModemStart(kPort, o), 1);
    ASSERT_TRUE(RunUntil(c.op, [&] { return status_ != MODEM_BUSY; })) << AT_DebugLog();
    EXPECT_EQ(status_, MR_ERROR);
    EXPECT_EQ(Globalsocket_st[MODEM_DATA_SOCKET].state, 0);
    ASSERT_TRUE(Stop(c.op));
  }
}

// The Enfora: the dialler takes the modem from the resource manager, waits for its
// start-up, dials with ATDT and the target, and hands it back at the stop, which
// ends the call; a command of the user's own goes out as it is.
TEST_F(CellularDialler, TheEnforaDialsWithAtdtAndTheStopEndsTheCall) {
  Configure(false);
  Dial("10.0.0.9/5000");
  EXPECT_EQ(status_, MR_CONNECT) << Log();
  EXPECT_EQ(out_, 1);
  EXPECT_EQ(GSMGPRSInfo_St.owner, 1);  // the dialler and the IEC modem blocks
  EXPECT_NE(Log().find("ATDT10.0.0.9/5000\n"), std::string::npos) << Log();
  ASSERT_TRUE(Stop(1));
  EXPECT_EQ(status_, MODEM_IDLE);
  EXPECT_EQ(GSMGPRSInfo_St.owner, 0);
  EXPECT_NE(Log().find("ATHS0=0\n"), std::string::npos) << Log();
  // A command of the user's own goes out as it is, its result in the status.
  LE_Put16(data_, 4);
  std::memcpy(data_ + 2, "+CSQ", 4);
  const ModemOp o{0, 0, &status_, data_};
  ASSERT_EQ(ModemStart(kPort, o), 1);
  ASSERT_TRUE(RunUntil(0, [&] { return status_ != MODEM_BUSY; })) << Log();
  EXPECT_EQ(status_, MR_OK) << Log();
  EXPECT_NE(Log().find("AT+CSQ\n"), std::string::npos) << Log();
  ASSERT_TRUE(Stop(0));
}

// The Enfora's PAD over UDP: once the dial is connected the logic's bytes on the
// serial line reach the dialled UDP peer, and the peer's datagrams to the
// configured source port come back to the logic's receive.
TEST_F(CellularDialler, TheEnforasPadCarriesTheLogicsBytesAsUdpDatagrams) {
  u16 peerPort = 0;
  const int peer = LoopbackBind(&peerPort, SOCK_DGRAM);
  ASSERT_GE(peer, 0);
  const u16 source = FreeUdpPort();
  Configure(false, source);
  Dial("127.0.0.1/" + std::to_string(peerPort));
  ASSERT_EQ(status_, MR_CONNECT) << Log();
  u8 hello[] = "hello by PAD";
  u16 progress = 65535;
  ASSERT_TRUE(RunUntil(1, [&] { return Talk_Transfer(kPort, false, sizeof hello - 1, hello, &progress, true, false); }));
  // The PAD cuts the bytes into datagrams as they come.
  std::string got;
  ASSERT_TRUE(WaitUntil([&] {
    char b[64];
    const ssize_t n = ::recv(peer, b, sizeof b, MSG_DONTWAIT);
    if (n > 0) got.append(b, static_cast<size_t>(n));
    return got.size() >= sizeof hello - 1;
  })) << Log();
  EXPECT_EQ(got, "hello by PAD");
  // Back from the peer to the modem's source port.
  sockaddr_in src{};
  src.sin_family = AF_INET;
  src.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  src.sin_port = htons(source);
  ASSERT_EQ(::sendto(peer, "pong", 4, 0, reinterpret_cast<sockaddr*>(&src), sizeof src), 4);
  u8 in[8] = {};
  progress = 65535;
  ASSERT_TRUE(RunUntil(1, [&] { return Talk_Transfer(kPort, true, 4, in, &progress, true, false) == 1; })) << Log();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(in), 4), "pong");
  EXPECT_EQ(status_, MR_CONNECT);  // no carrier line on this port: the call stays
  ASSERT_TRUE(Stop(1));
  EXPECT_EQ(GSMGPRSInfo_St.owner, 0);
  ::close(peer);
}

// A Telit's answer: the data socket listens on the configured source port (LISTEN);
// a caller there is connected (CONNECT) and its bytes reach the logic; its leaving
// gives NO CARRIER and the socket listens again for the next one.
TEST_F(CellularDialler, TheTelitsAnswerListensOnTheSourcePortForACaller) {
  const u16 source = FreeTcpPort();
  Configure(true, source);
  LE_Put16(data_, 1);  // the ring count (a Telit answers at once)
  const ModemOp o{0, 2, &status_, data_};
  ASSERT_EQ(ModemStart(kPort, o), 1);
  ASSERT_TRUE(RunUntil(2, [&] { return status_ == MR_LISTEN && Globalsocket_st[MODEM_DATA_SOCKET].state == 2; }))
      << status_ << AT_DebugLog();
  const int caller = LoopbackConnect(source);
  ASSERT_GE(caller, 0);
  ASSERT_TRUE(RunUntil(2, [&] { return status_ == MR_CONNECT; })) << status_ << AT_DebugLog();
  EXPECT_EQ(out_, 1);
  ASSERT_EQ(::send(caller, "ping", 4, 0), 4);
  u8 in[8] = {};
  u16 progress = 65535;
  ASSERT_TRUE(RunUntil(2, [&] { return Talk_Transfer(kPort, true, 4, in, &progress, true, false) == 1; }));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(in), 4), "ping");
  ::close(caller);
  ASSERT_TRUE(RunUntil(2, [&] { return status_ == MR_NO_CARRIER; })) << AT_DebugLog();
  EXPECT_EQ(out_, 0);
  ASSERT_TRUE(RunUntil(2, [&] { return Globalsocket_st[MODEM_DATA_SOCKET].state == 2; })) << AT_DebugLog();
  ASSERT_TRUE(Stop(2));
  EXPECT_EQ(status_, MODEM_IDLE);
  EXPECT_EQ(Globalsocket_st[MODEM_DATA_SOCKET].state, 0);
}

}  // namespace

}  // namespace cellular_dialler_test
