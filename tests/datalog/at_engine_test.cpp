// The cellular modem's AT engine on the simulated board's serial port 1
// ("/dev/ttySP3") against the fake Telit modem (sim/fake_telit.py) on the port's
// host end: start-up with the SIM's PIN or PUK, a socket to a loopback server,
// SMS, and the e-mail client through the modem.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "comm/enet/enet.h"
#include "core/command.h"
#include "core/main.h"
#include "core/vcomm.h"
#include "graphics/gdi.h"
#include "support/free_port.h"
#include "support/loopback.h"
#include "support/own_netns.h"
#include "comm/peers.h"
#include "core/nvram.h"
#include "datalog/at_engine.h"
#include "datalog/card_pump.h"
#include "datalog/email.h"
#include "datalog/gsm.h"
#include "platform/fpga.h"
#include "platform/sci.h"
#include "sim/serial.h"
#include "support/wait_until.h"
#include "tools/blocks/email_block.h"

namespace {

constexpr const char* kPython = "/usr/bin/python3";

// The engine's clock is the test's: it moves 10 ms a pass, so the reset's 3 s pass in
// a moment, and stands still while a command waits for the fake modem's answer. The
// fake answers in real time; a clock that ran on meanwhile let a loaded machine's
// late answer miss the command's time-out, and the engine then read it as the next
// command's answer (a socket's data or its connection lost).
u32 g_ticks = 0;
u32 TestTick() { return g_ticks; }
void Step() {
  if (at_status.phase != 1) g_ticks += 100;
}

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class Process {
 public:
  Process(std::vector<std::string> argv, const std::string& log) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Process() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool ok() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

class Modem : public CardPump {
 protected:
  void SetUp() override {
    CardPump::SetUp();
    AT_Reset();
    // The e-mail takes the modem from the resource manager, which the binary's other
    // tests share: one run before may have left a holder (the programming link, say)
    // or a request behind, and the e-mail then waited out its minute for the modem.
    GSM_Reset();
    g_ticks = 1000000;
    AT_SetTickSource(TestTick);
    ASSERT_EQ(SCI0_Init(1), 1);
    const SerialOpenMode mode{6, 0, 3, 0, 0, 0};
    ASSERT_EQ(Vcomm_Drv[1].Open(1, &mode), 1);
    log_ = root.path("/modem.log");
  }
  void TearDown() override {
    fake_.reset();
    AT_Reset();
    AT_SetTickSource(nullptr);
    Email_Reset();
    Email_SetTickSource(nullptr);
    GSM_Reset();
  }
  void StartFake(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv = {kPython, std::string(SOURCE_DIR) + "/sim/fake_telit.py",
                                     Sim_SerialHostPath("/dev/ttySP3"), "--log", log_};
    argv.insert(argv.end(), extra.begin(), extra.end());
    fake_ = std::make_unique<Process>(argv, root.path("/fake.out"));
    ASSERT_TRUE(fake_->ok());
    // The engine's first command goes out once the fake reads the port: its clock
    // waits for every answer.
    ASSERT_TRUE(WaitUntil([&] { return Read(root.path("/fake.out")).find("ready") != std::string::npos; }))
        << Read(root.path("/fake.out"));
    AT_Configure(1, true);
  }
  void Pass() {
    Step();
    ModemCycle();
    if (extra_) extra_();
  }
  bool RunUntil(const std::function<bool()>& done) {
    return WaitUntil([&] {
      for (int i = 0; i < 20; ++i) {
        Pass();
        if (done()) return true;
      }
      return false;
    });
  }
  bool Idle() { return at_status.step == AT_IDLE && AT_SequencerState() != 0 && CheckInit() == 1; }
  // Socket 2 (connection 3) connected to the loopback server `srv` on `port`, once
  // the modem is idle: the server's end, or -1.
  int ConnectSocket(int srv, u16 port) {
    ModemConnRequest r{2, 0, port, "\"127.0.0.1\""};
    if (!RunUntil([&] { return Idle() && ModemDataConnRequest(&r) == 0; })) return -1;
    return ::accept(srv, nullptr, nullptr);
  }
  // A block to socket 2: 0 when taken.
  static u32 SendText(const std::string& text) {
    return ModemDataSend(2, reinterpret_cast<const u8*>(text.data()), static_cast<u32>(text.size()), 0);
  }
  // What a peer of the modem's socket received, once it holds `n` bytes (passes run meanwhile).
  bool Received(int peer, size_t n, std::string* got) {
    return RunUntil([&] {
      char b[256];
      const ssize_t k = ::recv(peer, b, sizeof b, MSG_DONTWAIT);
      if (k > 0) got->append(b, static_cast<size_t>(k));
      return got->size() >= n;
    });
  }
  std::string Commands() { return Read(log_); }
  std::string Why() { return "\nmodem saw:\n" + Commands() + "\nfake:\n" + Read(root.path("/fake.out")) + "\nlog:\n" + AT_DebugLog(); }

  std::unique_ptr<Process> fake_;
  std::string log_;
  std::function<void()> extra_;
};

TEST_F(Modem, StartUpReachesIdleAndTheSimGetsItsPinOrPuk) {
  struct Case {
    const char* sim;
    const char* sent;  // the unlock command, "" none
  };
  for (const Case& c : {Case{"pin", "AT+CPIN=1234\n"}, Case{"puk", "AT+CPIN=87654321\n"}, Case{"ready", ""}}) {
    SCOPED_TRACE(c.sim);
    AT_Reset();
    AT_SetTickSource(TestTick);
    std::filesystem::remove(log_);
    StartFake({"--sim", c.sim, "--pin", "1234", "--puk", "87654321", "--creg-searching", "2"});
    AT_SetConfigString(1, "1234");
    AT_SetConfigString(2, "87654321");
    AT_SetConfigString(5, "internet");
    ASSERT_TRUE(RunUntil([&] { return Idle(); })) << Why();
    const std::string cmds = Commands();
    if (*c.sent) EXPECT_NE(cmds.find(c.sent), std::string::npos) << cmds;
    else EXPECT_EQ(cmds.find("AT+CPIN="), std::string::npos) << cmds;
    EXPECT_NE(cmds.find("AT+CGDCONT=1,\"IP\",\"internet\",\"\",0,0\n"), std::string::npos) << cmds;
    EXPECT_NE(cmds.find("AT#SGACT=1,1,\"\",\"\"\n"), std::string::npos) << cmds;
    EXPECT_EQ(AT_ConfigString(9), "351234567890123");
    EXPECT_EQ(AT_ConfigString(13), "LE910");
    EXPECT_EQ(AT_ConfigString(15), "10.64.0.5");
    EXPECT_NE(AT_DebugLog().find("IP:10.64.0.5"), std::string::npos);
    ASSERT_TRUE(RunUntil([&] { return CheckSigSt() == 18; })) << Why();
    fake_.reset();
  }
}

TEST_F(Modem, ASocketCarriesDataToALoopbackServerAndBack) {
  u16 port = 0;
  const int srv = LoopbackListen(&port, 2);
  ASSERT_GE(srv, 0);
  StartFake();
  ASSERT_TRUE(RunUntil([&] { return Idle(); })) << Why();
  ModemConnRequest r{2, 0, port, "\"127.0.0.1\""};
  EXPECT_EQ(ModemDataConnRequest(&r), 1u);
  EXPECT_EQ(IsModemSocketActive(1, 2), 1u);
  ASSERT_TRUE(RunUntil([&] { return ModemDataConnRequest(&r) == 0; })) << Why();
  const int peer = ::accept(srv, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  EXPECT_EQ(IsModemSocketActive(1, 2), 0u);
  EXPECT_EQ(IsModemSocketActive(1, 6), 1u);
  EXPECT_EQ(IsModemSocketActive(2, 2), 1u);
  EXPECT_EQ(IsModemSocketActive(1, 3), 1u);
  // To the server.
  const std::string hello = "hello through the modem";
  ASSERT_EQ(ModemDataSend(2, reinterpret_cast<const u8*>(hello.data()), static_cast<u32>(hello.size()), 0), 0u);
  std::string got;
  ASSERT_TRUE(Received(peer, hello.size(), &got)) << Why();
  EXPECT_EQ(got, hello);
  // From the server, 3000 bytes: more than one receive.
  std::string back(3000, '\0');
  for (size_t i = 0; i < back.size(); ++i) back[i] = static_cast<char>(i * 7);
  ASSERT_EQ(::send(peer, back.data(), back.size(), 0), static_cast<ssize_t>(back.size()));
  std::string in;
  ASSERT_TRUE(RunUntil([&] {
    while (ModemCheckRecv(2) == 1) in.push_back(static_cast<char>(ModemDataRecv(2)));
    return in.size() >= back.size();
  })) << Why();
  EXPECT_EQ(in, back);
  // The transmit buffer holds 1500 bytes: more is refused, with or without append.
  const std::string big(1501, 'x');
  EXPECT_EQ(ModemDataSend(2, reinterpret_cast<const u8*>(big.data()), 1501, 0), 1u);
  EXPECT_EQ(ModemDataSend(2, reinterpret_cast<const u8*>(big.data()), 1000, 1), 0u);
  EXPECT_EQ(ModemDataSend(2, reinterpret_cast<const u8*>(big.data()), 500, 1), 1u);
  EXPECT_NE(AT_DebugLog().find("Socket Send ERROR,buffer overflow condition"), std::string::npos);
  EXPECT_EQ(ModemDataSend(6, reinterpret_cast<const u8*>(big.data()), 1, 0), 1u);
  // The server hangs up: the socket is no longer connected.
  ::close(peer);
  ASSERT_TRUE(RunUntil([&] { return IsModemSocketActive(1, 2) == 1; })) << Why();
  ::close(srv);
}

// A dial the peer refuses is asked again after 5 s, then 10, 20, 40 s and a minute at
// most (the engine's clock); the next connection, once one was made, starts at 5 s.
TEST_F(Modem, ARefusedDialWaitsLongerEachTimeAndAConnectionEndsTheBackOff) {
  // Bound, not listening: every dial is refused until it listens.
  u16 port = 0;
  const int srv = LoopbackBind(&port);
  ASSERT_GE(srv, 0);
  StartFake();
  ASSERT_TRUE(RunUntil([&] { return Idle(); })) << Why();
  const ModemSocket& k = Globalsocket_st[2];
  ModemConnRequest r{2, 0, port, "\"127.0.0.1\""};
  EXPECT_EQ(ModemDataConnRequest(&r), 1u);
  // The waits the failed dials set, each from the tick it failed at.
  const auto waits = [&](size_t count) {
    std::vector<u32> seen;
    u32 last = k.retryAt;
    EXPECT_TRUE(RunUntil([&] {
      if (k.retryAt != last) {
        last = k.retryAt;
        seen.push_back(k.retryAt - g_ticks);
      }
      return seen.size() >= count;
    })) << Why();
    return seen;
  };
  EXPECT_EQ(waits(6), (std::vector<u32>{50000, 100000, 200000, 400000, 600000, 600000}));
  ASSERT_EQ(::listen(srv, 1), 0);
  ASSERT_TRUE(RunUntil([&] { return ModemDataConnRequest(&r) == 0; })) << Why();
  const int peer = ::accept(srv, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  // The peer goes away; the next connection asked of the socket is refused (another
  // port nothing listens on): its waits start again at 5 s.
  u16 refusingPort = 0;
  const int refusing = LoopbackBind(&refusingPort);
  ASSERT_GE(refusing, 0);
  ::close(peer);
  ASSERT_TRUE(RunUntil([&] { return IsModemSocketActive(1, 2) == 1; })) << Why();
  r.port = refusingPort;
  ASSERT_TRUE(RunUntil([&] { return ModemDataConnRequest(&r) == 1 && k.state == 1; })) << Why();
  EXPECT_EQ(waits(2), (std::vector<u32>{50000, 100000}));
  ::close(refusing);
  ::close(srv);
}

// Bytes a socket took for a connection that the modem then reports lost ("NO CARRIER"),
// or that a reset of the modem ends, are dropped with a word in the debug log: the next
// connection of the socket gets only its own bytes, and takes a block at once.
TEST_F(Modem, BytesOfALostConnectionAreNotSentOnTheNextOne) {
  u16 port = 0;
  const int srv = LoopbackListen(&port, 2);
  ASSERT_GE(srv, 0);
  StartFake();
  struct Case {
    const char* what;
    std::function<void()> end;
  } const cases[] = {
      {"connection lost",
       [] {
         const std::string lost = "\r\nNO CARRIER: 3,1\r\n";
         AT_ParseResponse(reinterpret_cast<const u8*>(lost.data()), lost.size(), ',');
       }},
      {"modem reset", [] { ModemReset(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int first = ConnectSocket(srv, port);
    ASSERT_GE(first, 0) << Why();
    // Taken for the first connection, which ends before they go.
    ASSERT_EQ(SendText("for the first connection"), 0u);
    c.end();
    EXPECT_EQ(IsModemSocketActive(1, 2), 1u);
    EXPECT_NE(AT_DebugLog().find(std::string("Socket 3: ") + c.what + ", 24 bytes not sent are dropped"),
              std::string::npos)
        << AT_DebugLog();
    const int second = ConnectSocket(srv, port);
    ASSERT_GE(second, 0) << Why();
    const std::string fresh = "for the second";
    EXPECT_EQ(SendText(fresh), 0u);
    std::string got;
    ASSERT_TRUE(Received(second, fresh.size(), &got)) << Why();
    EXPECT_EQ(got, fresh);
    ASSERT_EQ(ModemDataDisConnRequest(2), 1u);
    ASSERT_TRUE(RunUntil([&] { return IsModemSocketActive(1, 2) == 1 && ModemDataDisConnRequest(2) == 0; })) << Why();
    ::close(first);
    ::close(second);
  }
  ::close(srv);
}

// A close asked right after a send: the bytes the socket took go out before it
// closes, as a TCP socket's close sends what was written before it.
TEST_F(Modem, BytesTakenBeforeACloseAreSentFirst) {
  u16 port = 0;
  const int srv = LoopbackListen(&port, 2);
  ASSERT_GE(srv, 0);
  StartFake();
  const int peer = ConnectSocket(srv, port);
  ASSERT_GE(peer, 0) << Why();
  const std::string last = "the last words";
  ASSERT_EQ(SendText(last), 0u);
  EXPECT_EQ(ModemDataDisConnRequest(2), 1u);
  // Everything the peer gets until the modem closes the connection.
  std::string got;
  bool closed = false;
  ASSERT_TRUE(RunUntil([&] {
    char b[256];
    const ssize_t n = ::recv(peer, b, sizeof b, MSG_DONTWAIT);
    if (n > 0) got.append(b, static_cast<size_t>(n));
    closed = closed || n == 0;
    return closed;
  })) << Why();
  EXPECT_EQ(got, last) << Why();
  ::close(peer);
  ::close(srv);
}

TEST_F(Modem, AnSmsIsSentListedAndDeleted) {
  StartFake();
  AT_SetConfigString(3, "+15550000");
  ASSERT_TRUE(RunUntil([&] { return Idle() && CheckSigSt() == 18; })) << Why();
  u32 r = 1;
  ASSERT_TRUE(RunUntil([&] {
    r = SendSMSTelit("+15550100", "Tank level high");
    return r == 0 || r == 2 || r == 5;
  })) << Why();
  EXPECT_EQ(r, 0u) << Why();
  EXPECT_NE(Commands().find("AT+CSCA=+15550000\n"), std::string::npos);
  char list[1100] = {};
  u32 len = 0;
  ASSERT_TRUE(RunUntil([&] {
    r = ReceiveSMS(list, &len);
    return r == 0 || r == 2 || r == 5;
  }));
  EXPECT_EQ(r, 0u);
  EXPECT_NE(std::string(list).find("\"+15550100\""), std::string::npos) << list;
  EXPECT_NE(std::string(list).find("Tank level high"), std::string::npos) << list;
  EXPECT_EQ(len, std::strlen(list));
  ASSERT_TRUE(RunUntil([&] {
    r = DeleteSMS(1);
    return r == 0 || r == 2 || r == 5;
  }));
  EXPECT_EQ(r, 0u);
  ASSERT_TRUE(RunUntil([&] {
    r = ReceiveSMS(list, &len);
    return r == 0 || r == 2 || r == 5;
  }));
  EXPECT_EQ(std::string(list).find("Tank level high"), std::string::npos) << list;
  // A second delete of the same message: the modem refuses it.
  ASSERT_TRUE(RunUntil([&] {
    r = DeleteSMS(1);
    return r == 0 || r == 2 || r == 5;
  }));
  EXPECT_EQ(r, 2u);
}

TEST_F(Modem, TheEmailClientSendsThroughTheModemSocket) {
  const std::string dir = root.path("/smtp");
  std::filesystem::create_directories(dir);
  std::string out;
  ASSERT_EQ(RunPeer({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                     "/CN=127.0.0.1", "-keyout", dir + "/key.pem", "-out", dir + "/cert.pem"},
                    [] {}, &out, 60000),
            0);
  const int port = FreeLoopbackPort(SOCK_STREAM);
  Process server({kPython, std::string(SOURCE_DIR) + "/tools/example/mail_server.py", std::to_string(port), dir,
                  dir + "/cert.pem", dir + "/key.pem", "starttls", "plc", "s3cret"},
                 dir + "/server.log");
  ASSERT_TRUE(WaitUntil([&] { return Read(dir + "/server.log").find("ready") != std::string::npos; }));
  StartFake();
  ASSERT_TRUE(RunUntil([&] { return Idle(); })) << Why();
  blocks::Bytes item;
  std::string error;
  ASSERT_TRUE(blocks::EmailFromText("server 127.0.0.1\nport " + std::to_string(port) +
                                        "\nmodem\nstatus %R900\nuser plc\npassword s3cret\nfrom plc@example.com\n"
                                        "message 0 subject=\"Via the modem\" text=\"Sent over the cellular link.\\n\"\n"
                                        "to 0 ops@example.com\ntrigger %R901 message=0\n",
                                    &item, &error))
      << error;
  std::memset(sms_table_bl, 0, SMS_BL_SIZE);
  std::memcpy(sms_table_bl + BLK_HDR, item.data(), item.size());
  Blk_SetHeader(sms_table_bl, 77, static_cast<u32>(item.size()));
  Email_Reset();
  SR_Put(5, 2);
  static NX_PACKET_POOL pool;
  static u8 mem[20 * 1600];
  _nx_packet_pool_create(&pool, "email modem pool", 1520, mem, sizeof mem);
  _nx_ip_create(&Enet_IpInstance[0], "lo", 0x7F000001, 0xFF000000, &pool);
  ASSERT_EQ(EtnEmailInit(0, &pool), 0u);
  const u8 one = 1;
  PlcReg_Set(ADDR_R + 16 * 900, &one, 1);  // %R901 bit 0
  // The session takes the modem from its resource manager (owner 4, reported as 7)
  // and gives it back when done.
  static bool owned;
  owned = false;
  extra_ = [] {
    EtnEmailScan(0);  // over the modem the PLC scan runs the session
    if (GSMGPRSRsrcMngr(4, 1) == 7) owned = true;
  };
  ASSERT_TRUE(RunUntil([&] { return std::filesystem::exists(dir + "/1.eml") && Email_Step() == 29; }))
      << "step " << Email_Step() << " status " << std::hex << Email_Status() << std::dec << " socket state "
      << int(Globalsocket_st[2].state) << " announced " << Globalsocket_st[2].announced << " rx "
      << Globalsocket_st[2].rxCount << " tx " << Globalsocket_st[2].txCount << " engine step " << at_status.step
      << Why();
  extra_ = nullptr;
  EXPECT_EQ(Email_Status(), 0u);
  // STARTTLS offered on a port other than 25, security mode 0: the mail goes in TLS
  // over the modem too.
  EXPECT_EQ(Read(dir + "/1.eml.rcpt"), "ops@example.com\nplc@example.com\ntls\n");
  EXPECT_TRUE(owned);
  EXPECT_EQ(GSMGPRSRsrcMngr(4, 1), 0u) << "the modem is free again";
  EXPECT_NE(Read(dir + "/1.eml").find("Sent over the cellular link."), std::string::npos);
  u8 trig = 1;
  PlcReg_Get(&trig, ADDR_R + 16 * 900, 1);
  EXPECT_EQ(trig, 0);
  Email_Reset();
}

// An e-mail that gave up waiting for the modem withdraws its request: left standing,
// it kept every other user of the modem out once the holder let go.
u32 g_emailTicks = 0;
u32 EmailTicks() { return g_emailTicks; }

TEST_F(Modem, AnEmailThatNeverGotTheModemWithdrawsItsRequest) {
  blocks::Bytes item;
  std::string error;
  ASSERT_TRUE(blocks::EmailFromText("server 127.0.0.1\nport 2525\nmodem\nstatus %R900\nfrom plc@example.com\n"
                                    "message 0 subject=\"S\" text=\"T\\n\"\nto 0 ops@example.com\ntrigger %R901 message=0\n",
                                    &item, &error))
      << error;
  std::memset(sms_table_bl, 0, SMS_BL_SIZE);
  std::memcpy(sms_table_bl + BLK_HDR, item.data(), item.size());
  Blk_SetHeader(sms_table_bl, 77, static_cast<u32>(item.size()));
  Email_SetTickSource(EmailTicks);
  GSM_Reset();
  Email_Reset();
  SR_Put(5, 2);
  static NX_PACKET_POOL pool;
  static u8 mem[20 * 1600];
  _nx_packet_pool_create(&pool, "email wait pool", 1520, mem, sizeof mem);
  _nx_ip_create(&Enet_IpInstance[0], "lo", 0x7F000001, 0xFF000000, &pool);
  ASSERT_EQ(EtnEmailInit(0, &pool), 0u);
  ASSERT_EQ(GSMGPRSRsrcMngr(3, 3), 1u);  // the GPRS link holds the modem
  const u8 one = 1;
  PlcReg_Set(ADDR_R + 16 * 900, &one, 1);
  for (int i = 0; i < 2000 && Email_Status() == 0; ++i) {
    g_emailTicks += 1000;
    EtnEmailScan(0);
  }
  EXPECT_NE(Email_Status(), 0u) << "the e-mail never gave up waiting for the modem";
  ASSERT_EQ(GSMGPRSRsrcMngr(3, 6), 1u);  // the GPRS link lets go
  EXPECT_EQ(GSMGPRSRsrcMngr(1, 3), 1u) << "an SMS could not take the free modem";
  GSM_Reset();
  Email_SetTickSource(nullptr);
  Email_Reset();
}

TEST_F(Modem, ProglinkReadsARegisterThroughTheModemsListeningSocket) {
  if (!OwnNetworkNamespace()) GTEST_SKIP() << "port 18501 needs a network namespace of the test's own (root)";
  if (!pDC) {
    GDI_Init();
    pDC = GDI_GetDisplayDC();
  }
  std::memcpy(plc_reg + OFS_WATCHBAT, "WATCHBAT", 8);
  SR_Put(29, 1);
  SR_Put(137, 500);
  SR_Put(136, 5000);
  Vcomm_Lock = 0;
  Vcomm_Host = 0;
  Vcomm_Mode = 0;
  is_t5protocol = 0;
  Cmd_Init(0);
  ProgrammingPort = 1;
  LE_Put16(plc_reg + (ADDR_R - 1024) / 8, 4242);  // %R1
  StartFake();
  ASSERT_TRUE(RunUntil([&] { return Idle(); })) << Why();
  ConnDrafenTelit(1);
  ASSERT_TRUE(RunUntil([&] { return Globalsocket_st[1].state == 2; })) << Why();
  // The programming software's frames go over the modem's TCP socket as over a
  // serial line: socat bridges a terminal to it.
  if (!HavePeer("/usr/bin/socat")) GTEST_SKIP() << "socat is not installed";
  const std::string tty = root.path("/link");
  Process bridge({"/usr/bin/socat", "PTY,link=" + tty + ",raw,echo=0", "TCP:127.0.0.1:18501"}, root.path("/socat.out"));
  ASSERT_TRUE(RunUntil([&] { return std::filesystem::exists(tty) && Globalsocket_st[1].state == 6; })) << Why();
  EXPECT_EQ(IsModemSocketActive(1, 1), 0u);  // 0: connected on the programming port
  EXPECT_EQ(IsModemSocketActive(0, 1), 1u);
  EXPECT_EQ(IsModemSocketActive(1, 6), 1u);
  std::string out;
  const int rc = RunPeer({PROGLINK_BINARY, "--port", tty, "--timeout", "30000", "get", "%R1"},
                         [&] {
                           Step();
                           ModemCycle();
                           Cmd_Check();
                         },
                         &out, 60000);
  EXPECT_EQ(rc, 0) << out << Why();
  EXPECT_EQ(out, "4242\n");
  ProgrammingPort = 0;
}

}  // namespace
