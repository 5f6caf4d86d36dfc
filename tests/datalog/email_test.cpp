// The e-mail client against aiosmtpd on loopback (STARTTLS, TLS from the start,
// plain), with the card manager in process for the attachments, and its parsers
// (reply lines, Base64, DNS) on tables of cases.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "support/free_port.h"
#include "comm/enet/enet.h"
#include "comm/peers.h"
#include "core/nvram.h"
#include "datalog/card_pump.h"
#include "datalog/email.h"
#include "datalog/email_internal.h"
#include "datalog/gsm.h"
#include "support/loopback.h"
#include "support/own_netns.h"
#include "support/wait_until.h"
#include "tools/blocks/email_block.h"
#include "tools/ladasm/ladasm.h"

// The source compiles in one batch with others of its program: its helpers
// keep to its own namespace.
namespace email_test {

namespace {

constexpr const char* kPython = "/usr/bin/python3";
const std::string kTests = TESTS_DIR;

// Ticks run at 10000 to the second: the tests below use 100 for 10 ms and 10000 for 1 s. The clock
// moves only when a test moves it, so waits of minutes pass in a few passes and timer edges can be
// hit to the tick.
u32 g_now = 1000;
u32 FakeTick() { return g_now; }

// The controller's address of a register (%M through its window).
u32 Addr(const char* name) {
  // The assembler numbers %M from 852992 while the controller has the area at 0x1001C000, so
  // 852993 becomes 0x1001C001. Addresses of other areas, such as %R, are used as they come.
  u32 a = 0;
  EXPECT_TRUE(LadAsm_Address(name, a)) << name;
  return name[1] == 'M' ? 0x1001C000u + (a - 852992u) : a;
}

// An SMTP peer (tools/example/mail_server.py) on a free loopback port, stopped with the object.
class SmtpPeer {
 public:
  // Starts the server as a child and returns once its log holds "ready", so a test may connect
  // straight away. A failed spawn or a missing "ready" shows only in ok(), which each test asserts
  // before going on.
  SmtpPeer(const std::string& dir, const std::string& mode, int port = 0) : dir_(dir) {
    port_ = port ? port : FreePort();
    std::filesystem::create_directories(dir_);
    const std::string log = dir_ + "/peer.log";
    std::vector<std::string> argv = {kPython, std::string(SOURCE_DIR) + "/tools/example/mail_server.py", std::to_string(port_), dir_,
                                     CertDir() + "/cert.pem", CertDir() + "/key.pem", mode, "plc", "s3cret"};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // O_TRUNC drops what an earlier peer left in the same directory; its old "ready" would
    // otherwise end the wait below before this server listens.
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Standard error goes to the same file, so Log() also holds the message of a server that died
    // while starting.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    // The pointers refer to the strings in argv, which must therefore stay alive and unchanged
    // until posix_spawn has returned.
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ok_ = posix_spawn(&pid_, kPython, &fa, nullptr, args.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&fa);
    ok_ = ok_ && WaitUntil([&] { return Read(log).find("ready") != std::string::npos; });
  }
  ~SmtpPeer() {
    // Without a child pid_ is still -1, and kill(-1) would signal every process this one may
    // signal. The waitpid after the signal leaves no zombie and makes sure the server is gone
    // before the next one takes the same port.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st;
      ::waitpid(pid_, &st, 0);
    }
  }
  bool ok() const { return ok_; }
  int port() const { return port_; }
  std::string Mail(int n = 1) const { return dir_ + "/" + std::to_string(n) + ".eml"; }
  bool Has(int n = 1) const { return std::filesystem::exists(Mail(n)); }
  // The server writes this next to the mail: one recipient a line, then the sender, then "tls" if
  // the session was encrypted.
  std::string Envelope(int n = 1) const { return Read(Mail(n) + ".rcpt"); }
  std::string Log() const { return Read(dir_ + "/peer.log"); }

  // A file that does not exist reads as an empty string, which lets the waits poll for a file
  // before the server has made it.
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static int FreePort() { return FreeLoopbackPort(SOCK_STREAM); }
  // A self-signed certificate made once per process by `openssl req`.
  static const std::string& CertDir() {
    // The static's initializer runs once, on the first call, so the slow key generation is paid
    // for a single time. The key has no passphrase (-nodes), since nobody is there to type one for
    // the server.
    static const std::string dir = [] {
      // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
      // pointer to a literal.
      char tmpl[] = "/tmp/emailcert.XXXXXX";
      std::string d = ::mkdtemp(tmpl);
      std::string out;
      RunPeer({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
               "/CN=127.0.0.1", "-keyout", d + "/key.pem", "-out", d + "/cert.pem"},
              [] {}, &out, 60000);
      return d;
    }();
    return dir;
  }

 private:
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  bool ok_ = false;
};

// Builds the settings text that blocks::EmailFromText compiles. It carries its own edge cases: a
// body line starting with a dot, a recipient with characters that must be dropped, and a "to 1"
// recipient that must not receive message 0. An empty attach leaves the attachment out; extra goes
// on at the end.
std::string Settings(int port, const std::string& security = "starttls", const std::string& extra = "",
                     const std::string& attach = "A:\\REPORT.BIN") {
  return "server 127.0.0.1\nport " + std::to_string(port) + "\nsecurity " + security +
         "\nstatus %R900\nhost plc-host\nuser plc\npassword s3cret\nfrom plc@example.com\n"
         "message 0 subject=\"Tank report\" text=\"Level {%R50} valve {%M7:bit} code {%R51:hex}\\n.dot line\\nend\\n\"" +
         (attach.empty() ? std::string() : " attach=" + attach) +
         "\nto 0 ops@example.com\nto 0 bad<>addr!@x.org\nto 1 other@example.com\ntrigger %M100 message=0\n" + extra;
}

// Runs client, socket poller and card manager in turn on the test's own thread. A test loads a
// settings block, sets the trigger bit %M100 and calls Pass or RunUntil; nothing moves between
// those calls, so client state can be read without locks.
class Email : public CardPump {
 protected:
  static void SetUpTestSuite() {
    // Comes before any socket is opened, as sockets belong to the namespace they were made in. The
    // result is kept for the tests that need ports 25 or 53, which skip without a namespace of
    // their own.
    netns_ = OwnNetworkNamespace();
    // Static because the packet pool goes on using this memory for the whole suite, long after
    // this function has returned.
    static u8 pool[300 * 1600];
    _nx_packet_pool_create(&pool_, "email pool", 1520, pool, sizeof pool);
    _nx_ip_create(&Enet_IpInstance[0], "lo", 0x7F000001, 0xFF000000, &pool_);
  }
  void SetUp() override {
    CardPump::SetUp();
    g_now = 1000;
    Email_Reset();
    Email_SetTickSource(FakeTick);
    SR_Put(5, 2);
    // Registers 44 to 49 hold second, minute, hour, day, month and year. These values give
    // 03:04:05 on 13 December 2026, which the first test looks for in the Date header.
    SR_Put(44, 5);
    SR_Put(45, 4);
    SR_Put(46, 3);
    SR_Put(47, 13);
    SR_Put(48, 12);
    SR_Put(49, 2026);
    dir_ = root.path("/smtp");
  }
  void TearDown() override {
    Email_Reset();
    Email_SetTickSource(nullptr);
  }
  // Compiles the text with the authoring tool and hands the bytes to the other overload. A failed
  // ASSERT in here leaves only this function, not the test that called it.
  void Load(const std::string& text) {
    blocks::Bytes item;
    std::string error;
    ASSERT_TRUE(blocks::EmailFromText(text, &item, &error)) << error;
    Load(item);
  }
  void Load(const blocks::Bytes& item) {
    // Clearing the whole table first keeps the tail of a longer earlier block from staying behind
    // a shorter one.
    std::memset(sms_table_bl, 0, SMS_BL_SIZE);
    std::memcpy(sms_table_bl + BLK_HDR, item.data(), item.size());
    // Each load gets a new generation number. The counter is static, so it also goes on rising
    // from one test to the next.
    Blk_SetHeader(sms_table_bl, static_cast<u16>(++generation_), static_cast<u32>(item.size()));
    ASSERT_EQ(EtnEmailInit(0, &pool_), 0u);
  }
  void Trigger(bool on = true) {
    const u8 v = on ? 1 : 0;
    // The last argument counts bits: 1 here for a single %M, 32 in StatusReg for a four-byte
    // value.
    PlcReg_Set(Addr("%M100"), &v, 1);
  }
  // The client clears this bit itself once the message has gone out, and leaves it set after a
  // failed session. The tests use it to tell the two apart.
  bool Triggered() {
    u8 v = 0;
    PlcReg_Get(&v, Addr("%M100"), 1);
    return v & 1;
  }
  u32 StatusReg() {
    u8 b[4];
    PlcReg_Get(b, Addr("%R900"), 32);
    return LE_Get32(b);
  }
  // One pass: the PLC scan's call, the Ethernet step's call, the socket poller, the card manager.
  void Pass(u32 advance = 0) {
    // The clock moves before the four calls, so that all of them see the same time. With an
    // advance of 0 time stands still and no timer of the client can run out.
    g_now += advance;
    EtnEmailScan(0);
    EtnEmailScan(1);
    EnetThread();
    Pump();
  }
  // The condition is tested after each pass, so at least one pass runs even if it already holds.
  // The advance applies to every pass: 10000 lets a one-minute timeout run out in about 60 passes.
  bool RunUntil(const std::function<bool()>& done, u32 advance = 0) {
    return WaitUntil([&] {
      Pass(advance);
      return done();
    });
  }
  // Returns an empty string when the script accepts the mail and its output with the exit code
  // otherwise, so EXPECT_EQ against "" prints the reason. With an attachment the script also gets
  // the original file from the card to compare with.
  std::string Check(const SmtpPeer& peer, bool attachment = true) {
    std::vector<std::string> argv = {kPython, kTests + "/check_mail.py", peer.Mail(), "Tank report",
                                     "plc@example.com", "ops@example.com", ".dot line"};
    if (attachment) {
      argv.push_back("REPORT.BIN");
      argv.push_back(Card("REPORT.BIN"));
    }
    std::string out;
    const int rc = RunPeer(argv, [] {}, &out, 60000);
    return rc == 0 ? "" : out + " (exit " + std::to_string(rc) + ")";
  }
  static std::string Dump() {
    const EmailConn& g = EtnEmailConn;
    std::ostringstream o;
    o << "scan " << int(g.scanState) << " sub " << int(g.subState) << " step " << g.step << " sent " << g.sent
      << " status " << std::hex << g.status << " reported " << g.reported << std::dec << " link " << int(g.link)
      << " invalid " << int(g.invalid) << " triggers " << g.trigCount << " block " << (g.block != nullptr)
      << " trigreg " << (g.block ? LE_Get32(g.block + g.trigAt + 12) : 0) << " at " << g.trigAt << " want "
      << Addr("%M100") << "\n";
    return o.str();
  }
  void PutAttachment() {
    // 3000 bytes are more than one Base64 chunk can carry: 17 lines of 57 bytes make 969 at most.
    // The fixed seed gives the same bytes on each run.
    std::string data(3000, '\0');
    std::mt19937 rng(42);
    for (char& c : data) c = static_cast<char>(rng());
    data[0] = '.';
    data[1] = '\n';  // a dot at a line start must not end the message
    Put("REPORT.BIN", data);
  }

  static inline NX_PACKET_POOL pool_;
  static inline bool netns_ = false;
  static inline int generation_ = 0;
  std::string dir_;
};

TEST_F(Email, StartTlsLoginAndAReportWithItsAttachmentReachTheServer) {
  SmtpPeer peer(dir_, "starttls");
  ASSERT_TRUE(peer.ok()) << peer.Log();
  PutAttachment();
  Load(Settings(peer.port()));
  const u8 on = 1;
  PlcReg_Set(Addr("%M7"), &on, 1);
  Trigger();
  // The mail file can appear while the client is still closing the session. Step 29 is where it
  // rests afterwards, so trigger and status are read only then.
  ASSERT_TRUE(RunUntil([&] { return peer.Has() && Email_Step() == 29; }, 0)) << Dump() << peer.Log();
  EXPECT_EQ(Check(peer), "");
  // The second address was given as bad<>addr!@x.org and arrives without the characters <, > and
  // !. The "to 1" recipient is absent.
  EXPECT_EQ(peer.Envelope(), "ops@example.com\nbadaddr@x.org\nplc@example.com\ntls\n");
  EXPECT_FALSE(Triggered());
  EXPECT_EQ(Email_Status(), 0u);
  EXPECT_EQ(StatusReg(), 0u);
  const std::string mail = SmtpPeer::Read(peer.Mail());
  // %R50 and %R51 were never written and read as 0. A set bit is printed as " ON" with a leading
  // space, hence the two spaces after "valve".
  EXPECT_NE(mail.find("Level 0 valve  ON code 0"), std::string::npos) << mail;
  EXPECT_NE(mail.find("Date: 13 Dec 2026 03:04:05 -0000"), std::string::npos);
}

// A server that expects TLS from the start sends no greeting, so both sides would wait for each
// other. Silence is what tells the client to begin the handshake: 2 s are 20000 ticks, or 200
// passes of 100.
TEST_F(Email, ASilentServerGetsTheTlsHandshakeFirst) {
  SmtpPeer peer(dir_, "implicit");
  ASSERT_TRUE(peer.ok()) << peer.Log();
  PutAttachment();
  Load(Settings(peer.port()));
  Trigger();
  // The clock moves 10 ms a pass: after 2 s without a greeting TLS starts.
  ASSERT_TRUE(RunUntil([&] { return peer.Has() && Email_Step() == 29; }, 100))
      << "step " << Email_Step() << " status " << std::hex << Email_Status() << peer.Log();
  EXPECT_EQ(Check(peer), "");
  EXPECT_NE(peer.Envelope().find("tls"), std::string::npos);
  EXPECT_EQ(Email_Status(), 0u);
}

TEST_F(Email, AWrongPasswordReports535AtTheLoginStepAndKeepsTheTrigger) {
  SmtpPeer peer(dir_, "starttls");
  ASSERT_TRUE(peer.ok()) << peer.Log();
  std::string s = Settings(peer.port(), "starttls", "", "");
  s.replace(s.find("s3cret"), 6, "wrong");
  Load(s);
  Trigger();
  ASSERT_TRUE(RunUntil([&] { return Email_Status() != 0; })) << Dump() << peer.Log();
  // The status word has three fields: 0x217 in the top 12 bits is the server's code 535, 0x0C in
  // the next eight is the step, and 0x800 in the low 12 is the flag for the kind of failure.
  EXPECT_EQ(Email_Status(), 0x2170C800u);
  EXPECT_EQ(StatusReg(), 0x2170C800u);
  EXPECT_TRUE(Triggered());
  EXPECT_FALSE(peer.Has());
}

// A server nobody listens for (each connect waits out its minute on the injected
// clock): each failed session keeps the trigger, and the
// next one starts only after its back-off (1 s, doubling to 60 s), on the
// injected clock; a sent message ends the back-off, so the next failure waits 1 s.
TEST_F(Email, AFailedSessionIsTriedAgainAfterItsBackOffAndASentMessageEndsIt) {
  const int port = SmtpPeer::FreePort();
  Load(Settings(port, "starttls", "", ""));
  const EmailConn& g = EtnEmailConn;
  // Runs the session under way to its end, 1 s a pass: the connect waits out its minute.
  auto failed = [&] {
    // subState 5 together with step 29 is a session that has ended and now waits out its back-off.
    // The trigger must still be set and an error reported.
    return RunUntil([&] { return g.subState == 5 && Email_Step() == 29; }, 10000) && Triggered() &&
           Email_Status() != 0;
  };
  // Moves the clock once and runs a single pass, so the answer holds for exactly that tick.
  // subState 6 marks a session that has just started.
  auto starts = [&](u32 after) {
    Pass(after);
    return g.subState == 6;
  };
  Trigger();
  ASSERT_TRUE(starts(0)) << "a trigger starts a session at once";
  ASSERT_TRUE(failed()) << Dump();
  // The waits are 1, 2, 4, 8, 16 and 32 s; the next doubling would be 64 s and is held at 60, and
  // the second 600000 shows that it stays there.
  for (const u32 wait : {10000u, 20000u, 40000u, 80000u, 160000u, 320000u, 600000u, 600000u}) {
    SCOPED_TRACE(wait);
    // Twenty passes with the clock standing still show that passes alone do not use up the
    // back-off. After them, wait - 1 ticks and then 1 more add up to the wait exactly.
    for (int i = 0; i < 20; ++i) ASSERT_FALSE(starts(0)) << "started again at once";
    ASSERT_FALSE(starts(wait - 1)) << "started before its back-off was over";
    ASSERT_TRUE(starts(1)) << Dump();
    ASSERT_TRUE(failed()) << Dump();
  }
  {
    // The server takes the port already in the loaded settings, so the client's back-off carries
    // over without a new Load. It stops at the end of this block, and the next session fails
    // again.
    SmtpPeer peer(dir_, "starttls", port);
    ASSERT_TRUE(peer.ok()) << peer.Log();
    ASSERT_TRUE(starts(600000));
    ASSERT_TRUE(RunUntil([&] { return peer.Has() && Email_Step() == 29; })) << Dump() << peer.Log();
    EXPECT_FALSE(Triggered());
    EXPECT_EQ(Email_Status(), 0u);
  }
  Trigger();
  ASSERT_TRUE(starts(0)) << "after a sent message a trigger starts at once";
  ASSERT_TRUE(failed()) << Dump();
  ASSERT_FALSE(starts(9999));
  EXPECT_TRUE(starts(1)) << "the back-off starts again at 1 s";
}

// The server offers STARTTLS in all three cases, so the difference comes from the client: on port
// 25 "starttls" stays in plain text as "never" does, and only "always" encrypts.
TEST_F(Email, OnPort25TheSecurityModeDecidesOnStartTls) {
  if (!netns_) GTEST_SKIP() << "port 25 needs a network namespace of the test's own (root)";
  struct Case {
    const char* security;
    bool tls;
  };
  for (const Case& c : {Case{"starttls", false}, Case{"always", true}, Case{"never", false}}) {
    SCOPED_TRACE(c.security);
    // The mail of the case before would make Has() true at once. This must come before the peer is
    // built, because its constructor creates the directory again.
    std::filesystem::remove_all(dir_);
    SmtpPeer peer(dir_, "starttls", 25);
    ASSERT_TRUE(peer.ok()) << peer.Log();
    Load(Settings(25, c.security, "", ""));
    Trigger();
    ASSERT_TRUE(RunUntil([&] { return peer.Has() && Email_Step() == 29; })) << std::hex << Email_Status();
    EXPECT_EQ(peer.Envelope().find("tls") != std::string::npos, c.tls) << peer.Envelope();
    EXPECT_EQ(Check(peer, false), "");
  }
}

// A missing file does not hold the message back: the mail goes out with an error text in place of
// the attachment, the trigger is cleared, and the status still tells of the file.
TEST_F(Email, AnUnreadableAttachmentIsNamedInTheMailAndInTheStatus) {
  SmtpPeer peer(dir_, "starttls");
  ASSERT_TRUE(peer.ok()) << peer.Log();
  Load(Settings(peer.port(), "starttls", "", "A:\\MISSING.BIN"));
  Trigger();
  ASSERT_TRUE(RunUntil([&] { return peer.Has() && Email_Step() == 29; })) << std::hex << Email_Status();
  const std::string mail = SmtpPeer::Read(peer.Mail());
  EXPECT_NE(mail.find("Attachment Error:"), std::string::npos) << mail;
  // No flag is set in the low 12 bits, since the session itself succeeded. The step field holds 17
  // and the top 12 bits a non-zero code for the file.
  EXPECT_EQ(Email_Status() & 0xFFF, 0u);
  EXPECT_EQ((Email_Status() >> 12) & 0xFF, 17u);
  EXPECT_NE(Email_Status() >> 20, 0u);
  EXPECT_FALSE(Triggered());
}

TEST_F(Email, AnUnusableSettingsBlockSetsBitZeroAndSendsNothing) {
  blocks::Bytes good;
  std::string error;
  ASSERT_TRUE(blocks::EmailFromText(Settings(2525), &good, &error)) << error;
  struct Case {
    const char* name;
    u32 offset;  // in the e-mail block
    u32 value;
  };
  for (const Case& c : {Case{"marker", 4, 0x454D414D}, Case{"length 152", 0, 152}, Case{"length past the block", 0, 100000}}) {
    SCOPED_TRACE(c.name);
    blocks::Bytes b = good;
    // The e-mail block starts 100 bytes into the item, with its length at offset 0 and its marker
    // at 4. Each case damages one of these in a new copy of the good item.
    LE_Put32(b.data() + 100 + c.offset, c.value);
    Load(b);
    Trigger();
    // There is no event to wait for when nothing may happen, so a fixed number of passes stands in
    // for one.
    for (int i = 0; i < 20; ++i) Pass();
    EXPECT_EQ(Email_Status(), EMAIL_ST_SETTINGS);
    EXPECT_EQ(StatusReg(), EMAIL_ST_SETTINGS);
    EXPECT_EQ(Email_Step(), 29u);
    EXPECT_TRUE(Triggered());
  }
}

TEST_F(Email, NoServerAnsweringTimesOutAtTheGreeting) {
  // A listener that never speaks and never hands over to TLS: the reply timer ends it.
  u16 port = 0;
  // No connection is ever accepted here, yet the kernel completes the TCP connect from the listen
  // backlog. The client therefore gets a link on which no byte arrives, and the socket stays open
  // until the session is over.
  const int fd = LoopbackListen(&port, 4);
  ASSERT_GE(fd, 0);
  Load(Settings(port, "never", "", ""));
  Trigger();
  ASSERT_TRUE(RunUntil([&] { return Email_Status() != 0; }, 10000));
  ::close(fd);
  // TLS started after 2 s of silence, then its handshake waited out its minute.
  EXPECT_EQ(Email_Status() & 0xFFF, static_cast<u32>(EMAIL_ST_LINK));
  EXPECT_EQ((Email_Status() >> 12) & 0xFF, 8u);
  EXPECT_TRUE(Triggered());
}

TEST_F(Email, ANamedServerIsLookedUpThroughDnsmasq) {
  if (!netns_) GTEST_SKIP() << "dnsmasq on port 53 needs a network namespace of the test's own (root)";
  if (!HavePeer("/usr/sbin/dnsmasq")) GTEST_SKIP() << "dnsmasq not installed";
  SmtpPeer peer(dir_, "starttls");
  ASSERT_TRUE(peer.ok()) << peer.Log();
  const std::string pidFile = root.path("/dnsmasq.pid");
  std::string out;
  // dnsmasq puts itself in the background, so RunPeer returns while it goes on serving, and its
  // process number has to come from the pid file. With -C /dev/null and --no-resolv the machine's
  // own DNS setup plays no part.
  ASSERT_EQ(RunPeer({"/usr/sbin/dnsmasq", "--no-resolv", "--no-hosts", "-C", "/dev/null", "--listen-address=127.0.0.1",
                     "--bind-interfaces", "-p", "53", "--address=/mail.test/127.0.0.1", "--pid-file=" + pidFile},
                    [] {}, &out),
            0)
      << out;
  std::string s = Settings(peer.port(), "starttls", "", "");
  s.replace(s.find("server 127.0.0.1"), 16, "server name=mail.test dns=127.0.0.1");
  Load(s);
  Trigger();
  // The result is kept and asserted later, because an ASSERT here would return before dnsmasq is
  // stopped.
  const bool sent = RunUntil([&] { return peer.Has() && Email_Step() == 29; });
  ::kill(std::stoi(SmtpPeer::Read(pidFile)), SIGTERM);
  ASSERT_TRUE(sent) << Dump();
  EXPECT_EQ(Check(peer, false), "");
  EXPECT_EQ(Email_Status(), 0u);
}

TEST_F(Email, ANameNobodyKnowsEndsTheSessionAtTheLookup) {
  // A DNS server that answers with no address: bit 8, step 9 - 7.
  u16 dns = 53;
  const int fd = netns_ ? LoopbackBind(&dns, SOCK_DGRAM) : -1;
  if (fd < 0) GTEST_SKIP() << "port 53 needs a network namespace of the test's own (root)";
  std::string s = Settings(2525, "starttls", "", "");
  s.replace(s.find("server 127.0.0.1"), 16, "server name=nowhere.test dns=127.0.0.1");
  Load(s);
  Trigger();
  // The test answers the DNS query itself between passes. The receive must not block, since the
  // same thread also has to run the client that sends the query.
  const bool done = RunUntil([&] {
    u8 q[512];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(fd, q, sizeof q, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
    // A DNS header is 12 bytes. Sending the query back with the response bit set keeps its
    // transaction number and question, with an answer count of 0.
    if (n >= 12) {
      q[2] |= 0x80;  // a response, no answers
      ::sendto(fd, q, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
    return Email_Status() != 0;
  });
  ::close(fd);
  ASSERT_TRUE(done);
  EXPECT_EQ(Email_Status(), EMAIL_ST_DNS_NO_ADDRESS | (2u << 12));
}

// ---------------------------------------------------------------- parsers

TEST(EmailReply, TheLastLineOfAReplyDecidesWhereverTheBytesSplit) {
  struct Case {
    std::string bytes;
    u32 code;
    bool startTls;
  };
  // A dash after the code means more lines follow, and a space ends the reply. Lines without a
  // three-digit code, such as "hello" and "25", are passed over, and STARTTLS is remembered from
  // whichever line names it.
  const Case cases[] = {
      {"220 ready\r\n", 220, false},
      {"250-host\r\n250-SIZE 100\r\n250-STARTTLS\r\n250 HELP\r\n", 250, true},
      {"250-host\r\n250 HELP\r\n", 250, false},
      {"535 5.7.8 no\r\n", 535, false},
      {"334 VXNlcm5hbWU6\r\n", 334, false},
      {"250-" + std::string(3000, 'x') + "\r\n250 ok\r\n", 250, false},
      {"hello\r\n250 ok\r\n", 250, false},
      {"25\r\n354 go\r\n", 354, false},
  };
  for (const Case& c : cases) {
    // Short replies are split at every position, including before the first and after the last
    // byte. The 3014-byte one is split every 97 bytes, which makes 32 runs and not thousands.
    for (size_t cut = 0; cut <= c.bytes.size(); cut += (c.bytes.size() > 100 ? 97 : 1)) {
      SCOPED_TRACE(c.bytes.substr(0, 40) + " cut at " + std::to_string(cut));
      SmtpReply r;
      SmtpReply_Reset(&r);
      size_t taken = 0;
      const auto* p = reinterpret_cast<const u8*>(c.bytes.data());
      bool done = SmtpReply_Feed(&r, p, cut, &taken);
      if (!done) done = SmtpReply_Feed(&r, p + cut, c.bytes.size() - cut, &taken);
      ASSERT_TRUE(done);
      EXPECT_EQ(r.code, c.code);
      EXPECT_EQ(r.sawStartTls, c.startTls);
    }
  }
  // A reply not yet whole waits.
  SmtpReply r;
  SmtpReply_Reset(&r);
  size_t taken = 0;
  // The 12 bytes end after "250 b": the last line has begun, but its line end has not come.
  EXPECT_FALSE(SmtpReply_Feed(&r, reinterpret_cast<const u8*>("250-a\r\n250 b"), 12, &taken));
}

// Codes 22x and 25x fall together, so 221 counts as 220 and 251 as 250. A code the client has no
// use for, such as 200, gives 0.
TEST(EmailReply, CodesAreClassedByTheirFirstDigits) {
  const std::pair<u32, u32> cases[] = {{220, 220}, {221, 220}, {250, 250}, {251, 250}, {235, 235}, {334, 334},
                                       {354, 354}, {421, 421}, {535, 535}, {550, 550}, {200, 0},   {300, 0}};
  for (auto [code, cls] : cases) EXPECT_EQ(SmtpReply_Class(code), cls) << code;
}

TEST(EmailBase64, EncodesAsPythonDoesWithLineBreaksForAttachments) {
  struct Case {
    std::string in;
    bool lines;
    std::string out;
  };
  const Case cases[] = {
      {"", false, ""},
      {"f", false, "Zg=="},
      {"fo", false, "Zm8="},
      {"foo", false, "Zm9v"},
      {"plc", false, "cGxj"},
      // 60 bytes: 76 characters, a line end, the last four.
      {std::string(60, 'a'), true, [] {
         std::string s;
         for (int i = 0; i < 19; ++i) s += "YWFh";
         return s + "\r\nYWFh";
       }()},
  };
  for (const Case& c : cases) {
    char out[128];
    // Goes in as the room in the buffer and comes back as the number of characters written.
    u32 n = sizeof out;
    ASSERT_TRUE(EtnEmailBase64Encd(reinterpret_cast<const u8*>(c.in.data()), static_cast<u32>(c.in.size()), out, &n,
                                   c.lines));
    EXPECT_EQ(std::string(out, n), c.out);
  }
  // A full chunk: 17 lines of 76 characters, each ended, within the buffer.
  std::string in(EMAIL_B64_CHUNK, '\x5a');
  char out[EMAIL_BUF];
  u32 n = sizeof out;
  ASSERT_TRUE(EtnEmailBase64Encd(reinterpret_cast<const u8*>(in.data()), EMAIL_B64_CHUNK, out, &n, true));
  // Each line is 76 characters and a two-byte line end, 1326 bytes in all. Here the last line is
  // ended too, because it is full.
  EXPECT_EQ(n, 17u * 78u);
  for (u32 line = 0; line < 17; ++line) EXPECT_EQ(std::string(out + line * 78 + 76, 2), "\r\n");
  // Input beyond the buffer is cut, and output that would not fit is refused.
  std::string big(5000, 'x');
  char small[16];
  u32 m = sizeof small;
  // 5000 bytes would need 6668 characters. The call fails, and the length it reports still stays
  // within the 16 there are.
  EXPECT_FALSE(EtnEmailBase64Encd(reinterpret_cast<const u8*>(big.data()), 5000, small, &m, false));
  EXPECT_LE(m, sizeof small);
}

TEST(EmailText, ADotAtALineStartIsDoubledAndBareLineFeedsEnded) {
  std::string out;
  bool start = true;
  // start tells whether the next character opens a line. It goes in and out by pointer, so a text
  // handed over in pieces keeps its place. Only the dot in "c.d" stays single, as it is not at a
  // line start.
  Email_DotStuff(".a\n..b\nc.d\n.", &out, &start);
  EXPECT_EQ(out, "..a\r\n...b\r\nc.d\r\n..");
}

// Builds a DNS message: a 12-byte header with the answer count in byte 7, the question for
// mail.test, then the records. The default flags 0x81 mark a response; 0x01 leaves that bit out.
std::vector<u8> Answer(u16 id, std::initializer_list<std::vector<u8>> answers, u8 flags = 0x81) {
  std::vector<u8> d = {static_cast<u8>(id >> 8), static_cast<u8>(id), flags, 0x80, 0, 1, 0,
                       static_cast<u8>(answers.size()), 0, 0, 0, 0};
  const u8 q[] = {4, 'm', 'a', 'i', 'l', 4, 't', 'e', 's', 't', 0, 0, 1, 0, 1};
  d.insert(d.end(), q, q + sizeof q);
  for (const auto& a : answers) d.insert(d.end(), a.begin(), a.end());
  return d;
}
std::vector<u8> Record(u16 type, std::vector<u8> data) {
  // 0xC0, 12 is a compressed name that points back to offset 12, where Answer puts the question.
  // Type and data length are written as single low bytes, so both must stay below 256.
  std::vector<u8> r = {0xC0, 12, 0, static_cast<u8>(type), 0, 1, 0, 0, 0, 60, 0, static_cast<u8>(data.size())};
  r.insert(r.end(), data.begin(), data.end());
  return r;
}

TEST(EmailDns, TheFirstFourByteAnswerOfTheRightTransactionIsTheAddress) {
  const std::vector<u8> a = Record(1, {10, 1, 2, 3});
  const std::vector<u8> cname = Record(5, {3, 'm', 'x', '1', 0xC0, 12});
  struct Case {
    const char* name;
    std::vector<u8> data;
    u32 want;
  };
  std::vector<u8> truncated = Answer(7, {a});
  // The record still announces four bytes of address, but only two are left in the message.
  truncated.resize(truncated.size() - 2);
  std::vector<u8> loop = Answer(7, {});
  // The header now promises one answer, of which only the first half of a name pointer follows.
  loop[7] = 1;
  loop.push_back(0xC0);  // a pointer cut at the end
  const Case cases[] = {
      {"address", Answer(7, {a}), 0x0A010203},
      {"alias first", Answer(7, {cname, a}), 0x0A010203},
      {"other transaction", Answer(8, {a}), 0},
      {"not a response", Answer(7, {a}, 0x01), 0},
      {"no answers", Answer(7, {}), 0},
      {"truncated", truncated, 0},
      {"cut pointer", loop, 0},
      {"short", {0, 7, 0x81}, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(Dns_ParseAnswer(c.data.data(), c.data.size(), 7), c.want) << c.name;
  u8 q[300];
  u32 n = 0;
  ASSERT_TRUE(Dns_BuildQuery("mail.test", 7, q, &n, sizeof q));
  const std::vector<u8> want = {0, 7, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 4, 'm', 'a', 'i', 'l', 4, 't', 'e', 's', 't', 0, 0, 1, 0, 1};
  EXPECT_EQ(std::vector<u8>(q, q + n), want);
  // An empty label would end the name early, and DNS allows at most 63 characters in a label, so
  // both names are refused.
  EXPECT_FALSE(Dns_BuildQuery("a..b", 1, q, &n, sizeof q));
  EXPECT_FALSE(Dns_BuildQuery(std::string(70, 'x').c_str(), 1, q, &n, sizeof q));
}

TEST(EmailBlock, TheAuthoringToolReadsBackWhatItWrote) {
  const std::string text = Settings(2525, "always",
                                    "modem\ngsm enable modem=telit port=1 mode=dial dial=atdt\n"
                                    "gsm apn=internet user=gprs password=\"two words\" pin=1234 operator=TOKYO\n"
                                    "gsm pad-block=256 pad-timeout=5 status=%R950\n");
  blocks::Bytes item;
  std::string error, back;
  ASSERT_TRUE(blocks::EmailFromText(text, &item, &error)) << error;
  ASSERT_TRUE(blocks::EmailToText(item, &back, &error)) << error;
  blocks::Bytes again;
  ASSERT_TRUE(blocks::EmailFromText(back, &again, &error)) << error << back;
  // The items are compared and not the texts, as the tool may lay the text out differently: the
  // GSM password was given in the middle of a line and comes back right after "gsm".
  EXPECT_EQ(item, again) << back;
  EXPECT_NE(back.find("text=\"Level {%R50} valve {%M7:bit} code {%R51:hex}\\n.dot line\\nend\\n\""),
            std::string::npos)
      << back;
  EXPECT_NE(back.find("gsm password=\"two words\""), std::string::npos) << back;
  // The item begins with the GSM block, whose marker is at offset 4, as it is in the e-mail block.
  EXPECT_EQ(LE_Get32(item.data() + 4), GSM_SIGNATURE);
  EXPECT_FALSE(blocks::EmailFromText("gsm modem=nokia\n", &item, &error));
  // No message 3 is defined in this text, and the error must name the number so that the author
  // can find the line.
  EXPECT_FALSE(blocks::EmailFromText("trigger %M1 message=3\n", &item, &error));
  EXPECT_NE(error.find("message 3"), std::string::npos);
}

}  // namespace

}  // namespace email_test
