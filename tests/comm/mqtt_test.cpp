// The MQTT client in process against Debian's mosquitto on the test's own
// loopback: plain and TLS, a broker that goes away, the protocol version on the
// wire, a broker by host name, downloads, and the receive ring.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bg_proc.h"
#include "comm/mqtt/mqtt.h"
#include "comm/netcfg/dns.h"
#include "core/command.h"
#include "core/nvram.h"
#include "core/plc_regs.h"
#include "support/folder_guard.h"
#include "support/own_netns.h"
#include "support/temp_root.h"
#include "support/wait_until.h"
#include "tools/mqttcfg/mqttcfg.h"

namespace {

constexpr u32 kR = 32768;  // %R1
u32 RegAddr(u32 n) { return kR + 16 * (n - 1); }
u16 Reg(u32 n) {
  u8 b[2] = {};
  PlcReg_Get(b, RegAddr(n), 16);
  return LE_Get16(b);
}
u32 Reg32(u32 n) { return Reg(n) | (static_cast<u32>(Reg(n + 1)) << 16); }
void SetReg(u32 n, u16 v) {
  u8 b[2];
  LE_Put16(b, v);
  PlcReg_Set(RegAddr(n), b, 16);
}
// A text in registers from %Rn on, 2 characters a register.
void SetText(u32 n, const char* t) {
  const size_t len = std::strlen(t) + 1;
  for (size_t i = 0; i < len; i += 2) SetReg(n + static_cast<u32>(i / 2), static_cast<u16>(static_cast<u8>(t[i]) | (i + 1 < len ? static_cast<u8>(t[i + 1]) << 8 : 0)));
}

bool Have(const char* path) { return ::access(path, X_OK) == 0; }

// Certificates made once for the whole binary: a CA, the broker's certificate
// (127.0.0.1, localhost, broker.test), one that names 127.0.0.1 as its common
// name alone (no other entry), one that names broker.test alone (not its address), one that names other.test alone, two more of broker.test alone (one
// expired, one of another CA), and two clients', their keys under two passwords.
const std::string& CertDir() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/mqttcerts.XXXXXX";
    std::string d = ::mkdtemp(tmpl);
    // Gone with the program, however it ends.
    static FolderGuard guard(d);
    const std::string script =
        "cd " + d +
        " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=testca"
        " && openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=localhost"
        " && printf 'subjectAltName=IP:127.0.0.1,DNS:localhost,DNS:broker.test' > ext"
        " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 -extfile ext"
        " && for n in broker other; do openssl req -newkey rsa:2048 -nodes -keyout $n.key -out $n.csr -subj /CN=$n"
        " && printf \"subjectAltName=DNS:$n.test\" > $n.ext"
        " && openssl x509 -req -in $n.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out $n.pem -days 2 -extfile $n.ext"
        " || exit 1; done"
        " && openssl req -newkey rsa:2048 -nodes -keyout expired.key -out expired.csr -subj /CN=broker"
        " && openssl x509 -req -in expired.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out expired.pem -days -1"
        " -extfile broker.ext"
        " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca2.key -out ca2.pem -days 2 -subj /CN=otherca"
        " && openssl req -newkey rsa:2048 -nodes -keyout foreign.key -out foreign.csr -subj /CN=broker"
        " && openssl x509 -req -in foreign.csr -CA ca2.pem -CAkey ca2.key -CAcreateserial -out foreign.pem -days 2"
        " -extfile broker.ext"
        " && openssl req -newkey rsa:2048 -keyout client.key -passout pass:keypw -out client.csr -subj /CN=client"
        " && openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out client.pem -days 2"
        " && openssl req -newkey rsa:2048 -nodes -keyout cn.key -out cn.csr -subj /CN=127.0.0.1"
        " && openssl x509 -req -in cn.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out cn.pem -days 2"
        " && openssl req -newkey rsa:2048 -keyout client2.key -passout pass:otherpw -out client2.csr -subj /CN=client2"
        " && openssl x509 -req -in client2.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out client2.pem -days 2";
    BgProc p({"/bin/sh", "-c", script});
    if (p.Wait() != 0) return std::string();
    return d;
  }();
  return dir;
}

// mosquitto with a plain listener on 1883, TLS on 8883, TLS with client
// certificates on 8884, TLS under the certificate of broker.test alone on 8885,
// under the expired one on 8887, under the one of another CA on 8888 and under the
// one that names 127.0.0.1 as its common name alone on 8889; its
// sessions kept over a restart. It queues any number of messages for a
// subscriber that falls behind (1000 by default, fewer than a test hands it at
// once): a subscriber held back by the machine's load loses none.
class Broker {
 public:
  explicit Broker(const std::string& dir, bool anonymous = true) : dir_(dir) { Configure(anonymous); }
  // `anonymous` false: only the user "watcher" (password "pw") is let in, and
  // every other client is refused "not authorised".
  void Configure(bool anonymous) {
    std::ofstream(dir_ + "/passwd") << "watcher:pw\n";
    BgProc hash({"/usr/bin/mosquitto_passwd", "-U", dir_ + "/passwd"});
    hash.Wait();
    std::ofstream c(dir_ + "/mosquitto.conf");
    c << "user root\npersistence true\npersistence_location " << dir_ << "/\nper_listener_settings false\n"
      << "allow_anonymous " << (anonymous ? "true" : "false") << "\npassword_file " << dir_ << "/passwd\n"
      << "max_queued_messages 0\nlistener 1883 127.0.0.1\n";
    const std::string& cd = CertDir();
    if (!cd.empty()) {
      c << "listener 8883 127.0.0.1\ncafile " << cd << "/ca.pem\ncertfile " << cd << "/server.pem\nkeyfile " << cd
        << "/server.key\n"
        << "listener 8884 127.0.0.1\ncafile " << cd << "/ca.pem\ncertfile " << cd << "/server.pem\nkeyfile " << cd
        << "/server.key\nrequire_certificate true\n"
        << "listener 8885 127.0.0.1\ncafile " << cd << "/ca.pem\ncertfile " << cd << "/broker.pem\nkeyfile " << cd
        << "/broker.key\n"
        << "listener 8887 127.0.0.1\ncafile " << cd << "/ca.pem\ncertfile " << cd << "/expired.pem\nkeyfile " << cd
        << "/expired.key\n"
        << "listener 8888 127.0.0.1\ncafile " << cd << "/ca.pem\ncertfile " << cd << "/foreign.pem\nkeyfile " << cd
        << "/foreign.key\n"
        << "listener 8889 127.0.0.1\ncafile " << cd << "/ca.pem\ncertfile " << cd << "/cn.pem\nkeyfile " << cd
        << "/cn.key\n";
    }
  }
  bool Start() {
    proc_.Start({"/usr/sbin/mosquitto", "-c", dir_ + "/mosquitto.conf", "-v"});
    return WaitUntil([&] { return proc_.Output().find("listen socket on port 1883") != std::string::npos || !proc_.Running(); }) &&
           proc_.Running();
  }
  void Stop() { proc_.Stop(SIGTERM); }
  std::string Log() const { return proc_.Output(); }

 private:
  std::string dir_;
  BgProc proc_;
};

// A mosquitto_sub on the plain listener, subscribed when made (the broker's log
// shows its topic); `Has` waits for a line.
class Sub {
 public:
  Sub(const Broker& broker, const std::string& topic, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv = {"/usr/bin/mosquitto_sub", "-h", "127.0.0.1", "-p", "1883", "-t", topic, "-v"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    proc_.Start(argv);
    WaitUntil([&] { return broker.Log().find("\t" + topic + " (QoS") != std::string::npos; });
  }
  ~Sub() { Resume(); }  // a stopped process would not end on the SIGTERM that stops it
  // Stops and resumes the subscriber (it reads nothing meanwhile).
  void Pause() { Signal(SIGSTOP); }
  void Resume() { Signal(SIGCONT); }
  bool Has(const std::string& line, const std::function<void()>& pump) {
    return WaitUntil([&] {
      pump();
      return proc_.Output().find(line) != std::string::npos;
    });
  }
  std::string Output() const { return proc_.Output(); }

 private:
  void Signal(int sig) {
    if (proc_.pid() > 0) ::kill(proc_.pid(), sig);
  }
  BgProc proc_;
};

int Pub(const std::string& topic, const std::string& msg) {
  BgProc p({"/usr/bin/mosquitto_pub", "-h", "127.0.0.1", "-p", "1883", "-q", "1", "-t", topic, "-m", msg});
  return p.Wait();
}

class Mqtt : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!OwnNetworkNamespace()) GTEST_SKIP() << "needs a network namespace of its own (root)";
    if (!Have("/usr/sbin/mosquitto") || !Have("/usr/bin/mosquitto_sub"))
      GTEST_SKIP() << "mosquitto and mosquitto-clients are not installed";
    ::mkdir(root_.path("/mnt").c_str(), 0755);
    ::mkdir(root_.path("/mnt/USB0").c_str(), 0755);
    ::mkdir(root_.path("/dev").c_str(), 0755);
    ::mkdir(root_.path("/usr").c_str(), 0755);
    ::mkdir(root_.path("/sim").c_str(), 0755);  // the console
    Mqtt_Reset();
    Mqtt_SetClock(nullptr);
    Dns_Reset();
    std::memset(plc_reg, 0, PLC_REG_SIZE);
    SR_Put(5, 2);
    const u8 on = 1;
    PlcReg_Set(1536 + 6, &on, 1);  // %S7, always on
    Cmd_Downloading = 0;
  }
  void TearDown() override {
    Mqtt_Reset();
    SR_Put(5, 0);
  }
  // Builds the configuration text into the MQTT block; the add-on is the example's.
  void Load(std::string text) {
    for (size_t at = text.find("broker "); at != std::string::npos; at = text.find("broker ", at + 1)) {
      const size_t eol = text.find('\n', at);
      text.insert(eol + 1, "  addon libtrelk.so\n");
    }
    mqttcfg_tool::Bytes item;
    std::string error;
    ASSERT_TRUE(mqttcfg_tool::Build(text, CertDir(), TRELK_LIB, &item, &error)) << error;
    std::memset(mqtt_tbl, 0, BLK_HDR);
    std::memcpy(mqtt_tbl + BLK_HDR, item.data(), item.size());
    Blk_SetHeader(mqtt_tbl, 0, static_cast<u32>(item.size()));
  }
  static void Pump() { mqttStateLoop(); }
  std::string Console() { return root_.read("/sim/console.log"); }
  bool Connected(int k = 0) {
    return WaitUntil([&] {
      Pump();
      return Mqtt_Conn(k).connected && Mqtt_Conn(k).state == 10 && Mqtt_Conn(k).waitReason == 4;
    });
  }
  TempRoot root_;
};

// The client beside a broker of the test's own, every listener up.
class MqttWithBroker : public Mqtt {
 protected:
  void SetUp() override {
    Mqtt::SetUp();
    if (!IsSkipped()) StartBroker();
  }
  void StartBroker() { ASSERT_TRUE(broker_.Start()) << broker_.Log(); }
  Broker broker_{root_.dir()};
};

const char* kPlain = R"(status %R900
enable %S7
broker plant
  host 127.0.0.1
  port 1883
  client-id ctl-test
  publish %R1 plant/r1 qos 1
  publish %R2 plant/r2
  subscribe plant/set/r5 %R5 qos 1
  subscribe plant/set/+ %R6
)";

TEST_F(MqttWithBroker, RegistersReachTheBrokerAndPublishedValuesReachRegisters) {
  Load(kPlain);
  SetReg(1, 1234);
  SetReg(2, 7);
  Sub sub(broker_, "plant/#");
  ASSERT_TRUE(Connected()) << broker_.Log();
  EXPECT_TRUE(sub.Has("plant/r1 1234", Pump)) << sub.Output();
  EXPECT_TRUE(sub.Has("plant/r2 7", Pump)) << sub.Output();
  SetReg(1, 1235);
  EXPECT_TRUE(sub.Has("plant/r1 1235", Pump)) << "a changed value goes out again";
  // Both subscriptions acknowledged before a message is sent to them.
  ASSERT_TRUE(WaitUntil([] {
    Pump();
    return Mqtt_Conn(0).receive[0].messageId != 0 && Mqtt_Conn(0).receive[1].messageId != 0;
  }));
  ASSERT_TRUE(broker_.Log().find("plant/set/+") != std::string::npos ||
              WaitUntil([&] { Pump(); return broker_.Log().find("plant/set/+") != std::string::npos; }));
  ASSERT_EQ(Pub("plant/set/r5", "4321"), 0);
  EXPECT_TRUE(WaitUntil([] { Pump(); return Reg(5) == 4321; })) << Reg(5);
  EXPECT_EQ(Reg(6), 4321) << "the wildcard entry takes it too";
  // Status: configuration read and done, connection 0 up, counters.
  EXPECT_EQ(Reg(900) & 0x0B, 0x0B);
  EXPECT_GE(Reg32(901), 3u) << "total published";
  EXPECT_GE(Reg32(904), 1u) << "total received";
  EXPECT_EQ(Mqtt_Conn(0).protocol, 4u);
}

TEST_F(MqttWithBroker, TlsWithTheCaAloneAndWithAClientCertificateUnderAPassword) {
  if (CertDir().empty()) GTEST_SKIP() << "openssl could not make the certificates";
  struct Case {
    const char* what;
    const char* tls;
    int port;
  } cases[] = {
      {"CA only", "tls ca ca.pem", 8883},
      {"client certificate", "tls ca ca.pem cert client.pem key client.key keypass keypw version tlsv1.2", 8884},
      {"the address as the certificate's common name alone", "tls ca ca.pem", 8889},
  };
  for (const Case& c : cases) {
    Mqtt_Reset();
    const std::string topic = std::string("tls/") + std::to_string(c.port);
    Load(std::string("enable %S7\nbroker b\n  number 3\n  host 127.0.0.1\n  port ") + std::to_string(c.port) +
         "\n  client-id tls-" + std::to_string(c.port) + "\n  " + c.tls + "\n  publish %R1 " + topic + "\n");
    SetReg(1, static_cast<u16>(c.port));
    Sub sub(broker_, topic);
    ASSERT_TRUE(Connected()) << c.what << "\n" << broker_.Log();
    EXPECT_TRUE(sub.Has(topic + " " + std::to_string(c.port), Pump)) << c.what;
    EXPECT_STREQ(Mqtt_Conn(0).tlsVersion, "tlsv1.2");
  }
  // Certificate files carry the connection number.
  EXPECT_NE(root_.read("/mnt/USB0/3_dca-cert.pem").find("BEGIN CERTIFICATE"), std::string::npos);
  EXPECT_NE(root_.read("/mnt/USB0/3_dcl-cert.pem").find("BEGIN CERTIFICATE"), std::string::npos);
  EXPECT_NE(root_.read("/mnt/USB0/3_dcl-key.pem").find("ENCRYPTED"), std::string::npos);
}

TEST_F(MqttWithBroker, ABrokerThatGoesAwayGetsQos1LaterAndNeverQos0) {
  Load("enable %S7\nbroker b\n  host 127.0.0.1\n  port 1883\n  client-id keeper\n  clean no\n"
       "  publish %R10 q/one qos 1\n  publish %R11 q/zero\n");
  SetReg(10, 1);
  SetReg(11, 1);
  // The subscriber keeps its session (QoS 1) over the broker's restart.
  Sub sub(broker_, "q/#", {"-q", "1", "-c", "-i", "watcher"});
  ASSERT_TRUE(Connected());
  ASSERT_TRUE(sub.Has("q/one 1", Pump));
  ASSERT_TRUE(sub.Has("q/zero 1", Pump));
  broker_.Stop();
  ASSERT_TRUE(WaitUntil([] { Pump(); return !Mqtt_Conn(0).connected; }));
  SetReg(10, 111);
  SetReg(11, 222);
  ASSERT_TRUE(WaitUntil([] {
    Pump();
    const mqtt::PublishEntry& e = Mqtt_Conn(0).publish[0];
    return e.state != mqtt::kPubPending && std::string(reinterpret_cast<const char*>(e.payload)) == "111";
  }));
  EXPECT_GE(Mqtt_Conn(0).offlineCount, 1) << "handed to the library while offline";
  EXPECT_EQ(Mqtt_Conn(0).publish[1].state, mqtt::kPubPublished) << "QoS 0 offline: dropped, not queued";
  // A message the library refuses while offline stays pending.
  mqtt::PublishEntry& bad = Mqtt_Conn(0).publish[5];
  std::snprintf(bad.topic, sizeof bad.topic, "q/#");
  bad.qos = 1;
  bad.payloadLen = 1;
  bad.payload[0] = 'x';
  bad.state = mqtt::kPubPending;
  const u16 offline = Mqtt_Conn(0).offlineCount;
  ASSERT_TRUE(WaitUntil([&] { Pump(); return bad.errorCount > 0; }));
  EXPECT_EQ(bad.state, mqtt::kPubPending);
  EXPECT_LE(Mqtt_Conn(0).offlineCount, offline) << "not counted as queued";
  bad.state = 0;
  SetReg(10, 0);
  SetReg(11, 0);
  ASSERT_TRUE(broker_.Start()) << broker_.Log();
  // The subscriber back first: a QoS 0 message to a session that is away is not kept.
  ASSERT_TRUE(WaitUntil([&] { return broker_.Log().find(" as watcher ") != std::string::npos; })) << broker_.Log();
  EXPECT_TRUE(sub.Has("q/one 111", Pump)) << sub.Output();
  EXPECT_TRUE(sub.Has("q/zero 0", Pump)) << sub.Output();
  EXPECT_EQ(sub.Output().find("q/zero 222"), std::string::npos) << sub.Output();
}

// The values of a QoS 1 row, one a line, from a subscriber's output.
std::vector<std::string> Values(const std::string& out, const std::string& topic) {
  std::vector<std::string> v;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(topic + " ", 0) == 0) v.push_back(line.substr(topic.size() + 1));
  return v;
}

// Sets %R10 and waits until the client took the value from the publish table.
void Take(u16 v, const std::function<void()>& pump) {
  SetReg(10, v);
  ASSERT_TRUE(WaitUntil([&] {
    pump();
    const mqtt::PublishEntry& e = Mqtt_Conn(0).publish[0];
    return e.state != mqtt::kPubPending && std::string(reinterpret_cast<const char*>(e.payload)) == std::to_string(v);
  })) << v;
}

// A broker that refuses the client ("not authorised") keeps it from connecting as
// much as one that is away: the QoS 1 values of the refusal are kept, counted as
// queued, and arrive once it lets the client in, in order, each once. The console
// says why the broker refused.
TEST_F(Mqtt, QoS1ValuesOfARefusalArriveWhenTheBrokerTakesTheClient) {
  ::mkdir(root_.path("/sim").c_str(), 0755);
  Broker broker(root_.dir(), false);
  ASSERT_TRUE(broker.Start()) << broker.Log();
  Sub sub(broker, "q/one", {"-q", "1", "-c", "-i", "watcher", "-u", "watcher", "-P", "pw"});
  // The row's first value is 1 whichever pass takes it: one before the refusal (on a
  // loaded machine) queues it as surely as one after.
  SetReg(10, 1);
  Load("status %R930\nenable %S7\nbroker b\n  host 127.0.0.1\n  port 1883\n  client-id refused-ctl\n"
       "  publish %R10 q/one qos 1\n");
  ASSERT_TRUE(WaitUntil([&] {
    Pump();
    return root_.read("/sim/console.log").find("not authorised") != std::string::npos;
  })) << broker.Log();
  EXPECT_NE(root_.read("/sim/console.log").find("the broker 127.0.0.1:1883 refused the client: not authorised (CONNACK 5)"),
            std::string::npos)
      << root_.read("/sim/console.log");
  for (u16 v = 1; v <= 5; ++v) Take(v, Pump);
  EXPECT_EQ(Mqtt_Conn(0).offlineCount, 5) << "the five values wait for the broker";
  EXPECT_TRUE(WaitUntil([&] { Pump(); return Reg32(930 + 9) == 5; })) << "the status area's offline count";
  EXPECT_EQ(Mqtt_Conn(0).published, 0u);
  broker.Stop();
  broker.Configure(true);
  ASSERT_TRUE(broker.Start()) << broker.Log();
  EXPECT_TRUE(sub.Has("q/one 5", Pump)) << sub.Output() << broker.Log();
  Take(6, Pump);
  EXPECT_TRUE(sub.Has("q/one 6", Pump)) << sub.Output();
  EXPECT_EQ(Values(sub.Output(), "q/one"), (std::vector<std::string>{"1", "2", "3", "4", "5", "6"})) << sub.Output();
  EXPECT_TRUE(WaitUntil([&] { Pump(); return Mqtt_Conn(0).offlineCount == 0 && Reg32(939) == 0; }));
}

TEST_F(MqttWithBroker, TheVersionTripleChoosesTheProtocolOnTheWire) {
  if (!Have("/usr/bin/tshark")) GTEST_SKIP() << "tshark is not installed";
  struct Case {
    const char* version;
    const char* wire;  // the CONNECT's protocol level
  } cases[] = {{"3.1", "3"}, {"3.1.1", "4"}};
  // One capture for both: each case's level is its own, so neither passes on the other's CONNECT.
  BgProc shark({"/usr/bin/tshark", "-l", "-n", "-i", "lo", "-f", "tcp port 1883", "-Y", "mqtt.msgtype == 1", "-T",
                "fields", "-e", "mqtt.ver", "-a", "duration:120"});
  ASSERT_TRUE(WaitUntil([&] { return shark.Output().find("Capture started") != std::string::npos; })) << shark.Output();
  for (const Case& c : cases) {
    Mqtt_Reset();
    Load(std::string("enable %S7\nbroker b\n  host 127.0.0.1\n  port 1883\n  version ") + c.version + "\n");
    ASSERT_TRUE(Connected());
    std::string out;
    EXPECT_TRUE(WaitUntil([&] {
      out = shark.Output();
      return out.find("\n" + std::string(c.wire) + "\n") != std::string::npos;
    })) << c.version << ": " << out;
  }
}

// How often a log says `what`.
size_t Count(const std::string& log, const std::string& what) {
  size_t n = 0;
  for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
  return n;
}

// The two resolvers a broker's name could go through. The system's (this
// process's resolver file, in a mount namespace of the test's own) names a server
// that takes queries and never answers: a pass that asked it would be held for the
// resolver's time-outs, seconds. The controller's own (the root's resolver file)
// names a dnsmasq that knows broker.test and other.test, both at 127.0.0.1, and
// whatever names a test points elsewhere.
class NameServers {
 public:
  explicit NameServers(TempRoot& root) : hosts_(root.path("/dnshosts")) {
    ::mkdir(hosts_.c_str(), 0755);
    if (!Have("/usr/sbin/dnsmasq")) {
      why_ = "dnsmasq is not installed";
      return;
    }
    static const bool mounted = [] {
      if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
      char tmpl[] = "/tmp/resolv.XXXXXX";
      const int fd = ::mkstemp(tmpl);
      const char text[] = "nameserver 127.0.0.2\n";
      const bool ok = fd >= 0 && ::write(fd, text, sizeof text - 1) == static_cast<ssize_t>(sizeof text - 1);
      if (fd >= 0) ::close(fd);
      const bool bound = ok && ::mount(tmpl, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
      // The mount holds the file for as long as this process reads it: its name is
      // not needed, and left behind by a test that was killed.
      if (fd >= 0) ::unlink(tmpl);
      return bound;
    }();
    if (!mounted) {
      why_ = "no mount namespace";
      return;
    }
    silent_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    a.sin_addr.s_addr = htonl(0x7F000002);
    if (::bind(silent_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      why_ = std::string("the system's name server cannot listen: ") + std::strerror(errno);
      return;
    }
    dnsmasq_.Start({"/usr/sbin/dnsmasq", "-k", "--conf-file=/dev/null", "--no-resolv", "--no-hosts", "--port=53",
                    "--listen-address=127.0.0.1", "--bind-interfaces", "--user=root", "--pid-file=",
                    "--log-facility=-", "--address=/broker.test/127.0.0.1", "--address=/other.test/127.0.0.1",
                    "--hostsdir=" + hosts_});
    if (!WaitUntil([&] { return dnsmasq_.Output().find("started") != std::string::npos || !dnsmasq_.Running(); }) ||
        !dnsmasq_.Running()) {
      why_ = "dnsmasq did not start: " + dnsmasq_.Output();
      return;
    }
    ::mkdir(root.path("/etc").c_str(), 0755);
    std::ofstream(root.path("/etc/resolv.conf")) << "nameserver 127.0.0.1\n";
  }
  ~NameServers() {
    if (silent_ >= 0) ::close(silent_);
  }
  // Why the two could not be set up; empty when they are.
  const std::string& Why() const { return why_; }
  // Points `name` at `address` from now on (in place of where it pointed), once
  // dnsmasq has read it.
  bool Point(const std::string& name, const std::string& address) {
    const std::string file = hosts_ + "/hosts", read = "read " + file + " - ";
    const size_t seen = Count(dnsmasq_.Output(), read);
    // Written beside the folder and moved in whole: dnsmasq reads every file in it.
    std::ofstream(hosts_ + ".new") << address << " " << name << "\n";
    return ::rename((hosts_ + ".new").c_str(), file.c_str()) == 0 &&
           WaitUntil([&] { return Count(dnsmasq_.Output(), read) > seen; });
  }
  // The queries the system's name server took so far.
  int SystemQueries() {
    u8 q[512];
    while (::recv(silent_, q, sizeof q, 0) > 0) ++queries_;
    return queries_;
  }

 private:
  std::string hosts_;  // dnsmasq's folder of hosts files
  std::string why_;
  int silent_ = -1;
  int queries_ = 0;
  BgProc dnsmasq_;
};

// A broker reached by name: our resolver's name servers, then the broker, every
// listener up (its certificates name broker.test).
class MqttByName : public MqttWithBroker {
 protected:
  void SetUp() override {
    Mqtt::SetUp();
    if (IsSkipped()) return;
    if (CertDir().empty()) GTEST_SKIP() << "openssl could not make the certificates";
    names_.emplace(root_);
    if (!names_->Why().empty()) GTEST_SKIP() << names_->Why();
    StartBroker();
  }
  std::optional<NameServers> names_;
};

// A broker given by name is connected at the address the controller's resolver
// found, and the library is never handed the name: the pass does not wait on the
// system's resolver. TLS still holds the broker's certificate to the name: one that
// names broker.test alone is taken for broker.test and refused for other.test,
// though both are the same address. The rest of the check stays: a certificate of
// broker.test that expired, or that another CA signed, is refused; a client
// certificate whose key is under a password is still presented.
TEST_F(MqttByName, ABrokerByNameIsReachedAtOurResolversAddressAndCheckedAgainstItsName) {
  Sub sub(broker_, "named/r1");
  struct Case {
    const char* name;
    int port;
    const char* tls;
    bool taken;
  } cases[] = {
      {"broker.test", 8885, "tls ca ca.pem", true},
      {"other.test", 8885, "tls ca ca.pem", false},
      {"broker.test", 8887, "tls ca ca.pem", false},
      {"broker.test", 8888, "tls ca ca.pem", false},
      {"broker.test", 8884, "tls ca ca.pem cert client.pem key client.key keypass keypw", true},
  };
  u16 value = 100;
  for (const Case& c : cases) {
    Mqtt_Reset();
    Dns_Reset();
    Load(std::string("enable %S7\nbroker b\n  host ") + c.name + "\n  port " + std::to_string(c.port) + "\n  " +
         c.tls + "\n  publish %R1 named/r1\n");
    SetReg(1, c.taken ? ++value : 98);
    const std::string line = "named/r1 " + std::to_string(value);
    const size_t alerts = Count(broker_.Log(), " alert ");
    const int asked = names_->SystemQueries();
    std::chrono::steady_clock::duration longest{};
    bool up = false;
    // Until the value arrives (or, refused, until the broker hears why, or the
    // connection is up after all), or the system's resolver is asked.
    const bool done = WaitUntil([&] {
      const auto start = std::chrono::steady_clock::now();
      Pump();
      longest = std::max(longest, std::chrono::steady_clock::now() - start);
      up = up || Mqtt_Conn(0).connected;
      if (names_->SystemQueries() > asked) return true;
      return c.taken ? sub.Output().find(line) != std::string::npos
                     : up || Count(broker_.Log(), " alert ") > alerts;
    });
    EXPECT_EQ(names_->SystemQueries(), asked)
        << c.name << ": the pass asked the system's resolver (its longest pass took "
        << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count() << " ms)";
    ASSERT_TRUE(done) << c.name << ":" << c.port << "\n" << broker_.Log();
    EXPECT_EQ(up, c.taken) << c.name << ":" << c.port << "\n" << broker_.Log();
    EXPECT_STREQ(Mqtt_Conn(0).host, c.name);
  }
  EXPECT_EQ(sub.Output().find("named/r1 98"), std::string::npos) << sub.Output();
}

// The name goes in the handshake too: a server that keeps several names on one
// address picks its certificate by it. This one (openssl's s_server) shows
// other.test's unless the client names broker.test.
TEST_F(Mqtt, TheBrokersNameGoesInTheTlsHandshake) {
  if (CertDir().empty()) GTEST_SKIP() << "openssl could not make the certificates";
  NameServers names(root_);
  if (!names.Why().empty()) GTEST_SKIP() << names.Why();
  const std::string& cd = CertDir();
  // Its lines as it writes them, not when it ends.
  BgProc server({"/usr/bin/stdbuf", "-oL", "/usr/bin/openssl", "s_server", "-www", "-accept", "127.0.0.1:8886",
                 "-cert", cd + "/other.pem", "-key", cd + "/other.key", "-servername", "broker.test", "-cert2",
                 cd + "/broker.pem", "-key2", cd + "/broker.key"});
  ASSERT_TRUE(WaitUntil([&] { return server.Output().find("ACCEPT") != std::string::npos || !server.Running(); }));
  Load("enable %S7\nbroker b\n  host broker.test\n  port 8886\n  tls ca ca.pem\n");
  ASSERT_TRUE(WaitUntil([&] {
    Pump();
    return server.Output().find("Hostname in TLS extension") != std::string::npos;
  })) << server.Output();
  EXPECT_NE(server.Output().find("Hostname in TLS extension: \"broker.test\"\nSwitching server context"),
            std::string::npos)
      << server.Output();
  EXPECT_EQ(names.SystemQueries(), 0);
}

TEST_F(Mqtt, ADownloadWritesCertificatesAndAddOnsAgain) {
  Load("status %R900\nenable %S7\nbroker b\n  host 127.0.0.1\n  port 1\n  tls ca ca.pem\n");
  ASSERT_TRUE(WaitUntil([&] {
    Pump();
    return Mqtt_ManagerState() == 2;
  }));
  const std::string ca = root_.read("/mnt/USB0/0_dca-cert.pem");
  EXPECT_NE(ca.find("BEGIN CERTIFICATE"), std::string::npos);
  char link[512] = {};
  ASSERT_GT(::readlink(root_.path("/usr/lib/0_libtrelk.so").c_str(), link, sizeof link - 1), 0);
  EXPECT_EQ(std::string(link), root_.path("/dev/shm/0_libtrelk.so"));
  // Written once: a later cycle leaves a changed file alone.
  std::ofstream(root_.path("/mnt/USB0/0_dca-cert.pem")) << "changed";
  Pump();
  EXPECT_EQ(root_.read("/mnt/USB0/0_dca-cert.pem"), "changed");
  // A download seen in run mode, and one while stopped (as a download stops the
  // controller): the next pass in run mode writes them again.
  for (const u16 mode : {2, 0}) {
    std::ofstream(root_.path("/mnt/USB0/0_dca-cert.pem")) << "changed";
    SR_Put(5, mode);
    Cmd_Downloading = 1;
    Pump();
    Cmd_Downloading = 0;
    SR_Put(5, 2);
    SetReg(900, 0xFFFF);
    Pump();
    EXPECT_EQ(root_.read("/mnt/USB0/0_dca-cert.pem"), ca) << "mode " << mode;
    EXPECT_EQ(Reg(900), 3) << "mode " << mode << ": status bits 0..15 cleared, then read and done";
    EXPECT_EQ(::access(root_.path("/dev/shm/0_libtrelk.so").c_str(), R_OK), 0) << "mode " << mode;
  }
}

TEST_F(Mqtt, TheReceiveRingFillsInArrivalOrder) {
  Load("enable %S7\nbroker b\n  host 127.0.0.1\n  subscribe a %R5\n  subscribe b %R6\n");
  ASSERT_EQ(readConfigNvram(2), 1);
  for (int i = 0; i < 9; ++i) {
    const std::string p = std::to_string(i);
    Mqtt_DeliverForTest(0, ("t/" + p).c_str(), p.data(), static_cast<int>(p.size()), 1, false);
  }
  mqtt::Subscription* rx = Mqtt_Conn(0).receive;
  EXPECT_STREQ(rx[0].slots[0].topic, "t/8") << "the ninth wraps to entry 0, slot 0";
  EXPECT_STREQ(rx[0].slots[1].topic, "t/1");
  EXPECT_STREQ(rx[1].slots[0].topic, "t/4") << "the fifth goes to the next entry";
  EXPECT_EQ(rx[1].slots[3].state, mqtt::kSlotStored);
  const std::string big(4096, 'x');
  Mqtt_DeliverForTest(0, "t/big", big.data(), static_cast<int>(big.size()), 0, false);
  EXPECT_EQ(rx[0].slots[1].state, mqtt::kSlotTooLong);
  Mqtt_DeliverForTest(0, "t/empty", nullptr, 0, 0, false);
  EXPECT_EQ(rx[0].slots[2].payloadLen, 0u);
  EXPECT_STREQ(rx[0].slots[2].topic, "t/2") << "an empty payload leaves topic and state";
  EXPECT_EQ(Mqtt_Conn(0).received, 11u);
  // A shorter message over a longer one in the same slot leaves nothing of it.
  Mqtt_Reset();
  Load("enable %S7\nbroker b\n  host 127.0.0.1\n  subscribe a %R5\n");
  ASSERT_EQ(readConfigNvram(2), 1);
  for (int i = 0; i < 4; ++i) Mqtt_DeliverForTest(0, "t/long", "abcdefgh", 8, 0, false);
  Mqtt_DeliverForTest(0, "t/short", "x", 1, 0, false);
  EXPECT_EQ(std::memcmp(Mqtt_Conn(0).receive[0].slots[0].payload, "x\0\0\0\0\0\0\0\0", 9), 0);
  Mqtt_DeliverForTest(0, "t/big", big.data(), static_cast<int>(big.size()), 0, false);
  EXPECT_EQ(std::memcmp(Mqtt_Conn(0).receive[0].slots[1].payload, "\0\0\0\0\0\0\0\0", 8), 0)
      << "a message too long clears the slot's payload";
}

TEST_F(Mqtt, ConfigurationFieldsAsRead) {
  struct Case {
    const char* what;
    const char* lines;
    u32 protocol;
    const char* clientId;
  } cases[] = {
      {"3.1", "version 3.1\n  client-id x", 3, "x"},
      {"3.1.1", "version 3.1.1\n  client-id x", 4, "x"},
      {"client id from registers", "client-id-text %R40", 4, "AB"},
  };
  for (const Case& c : cases) {
    Mqtt_Reset();
    SetReg(40, 'A' | ('B' << 8));
    SetReg(41, 0);
    Load(std::string("enable %S7\nbroker b\n  host 10.1.2.3\n  ") + c.lines + "\n");
    ASSERT_EQ(readConfigNvram(2), 1) << c.what;
    EXPECT_EQ(Mqtt_Conn(0).protocol, c.protocol) << c.what;
    EXPECT_STREQ(Mqtt_Conn(0).clientId, c.clientId) << c.what;
    EXPECT_STREQ(Mqtt_Conn(0).host, "10.1.2.3") << c.what;
  }
  // A broker name in registers that changes: the connection is rebuilt.
  Mqtt_Reset();
  SetText(50, "one.test");
  Load("enable %S7\nbroker b\n  host-text %R50\n  ndeath spBv1.0 plant node7\n");
  ASSERT_EQ(readConfigNvram(2), 1);
  EXPECT_STREQ(Mqtt_Conn(0).willTopic, "spBv1.0/plant/NDEATH/node7");
  EXPECT_EQ(Mqtt_Conn(0).addressChanged, 0);
  SetText(50, "two.test");
  ASSERT_EQ(readConfigNvram(2), 1);
  EXPECT_EQ(Mqtt_Conn(0).addressChanged, 1);
  // No enable bit: never enabled, the manager stays idle.
  Mqtt_Reset();
  Load("enable %S7\nbroker b\n  host 10.1.2.3\n");
  LE_Put32(mqtt_tbl + BLK_HDR + mqttcfg::kEnableRef, 0);
  for (int i = 0; i < 3; ++i) Pump();
  EXPECT_EQ(Mqtt_Enabled(), 0);
  EXPECT_EQ(Mqtt_ManagerState(), 0u);
  // No connections: bits 0 and 1 and zero totals.
  Mqtt_Reset();
  Load("status %R900\nenable %S7\n");
  SetReg(901, 5);
  for (int i = 0; i < 3; ++i) Pump();
  EXPECT_EQ(Reg(900), 3);
  EXPECT_EQ(Reg(901), 0);
}

// A broker of the test's own on loopback, stepped from the test's pump (no
// thread): each connection's first bytes from the client are answered with the
// next scripted reply, and the connection is then closed; without a script left
// it answers a good CONNACK and PINGREQs and stays open.
class ScriptedBroker {
 public:
  explicit ScriptedBroker(u16 port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 8) == 0;
  }
  ~ScriptedBroker() {
    CloseAll();
    ::close(fd_);
  }
  bool ok() const { return ok_; }
  void Script(const std::string& reply) { script_.push_back(reply); }
  // A peer that takes connections and never answers.
  void Silent() { silent_ = true; }
  int accepted() const { return accepted_; }
  // Closes every open connection (a good one going away).
  void CloseAll() {
    for (Peer& p : peers_) ::close(p.fd);
    peers_.clear();
  }
  int served() const { return served_; }  // scripted replies sent
  int good() const { return good_; }      // good CONNACKs sent
  void Step() {
    for (int fd; (fd = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
      peers_.push_back({fd, silent_});
      ++accepted_;
    }
    for (size_t i = 0; i < peers_.size();) {
      Peer& p = peers_[i];
      u8 in[512];
      const ssize_t n = ::recv(p.fd, in, sizeof in, 0);
      bool drop = n == 0;
      if (n > 0 && !p.answered) {
        p.answered = true;
        if (!script_.empty()) {
          Send(p.fd, script_.front());
          script_.erase(script_.begin());
          ++served_;
          drop = true;
        } else {
          Send(p.fd, std::string("\x20\x02\x00\x00", 4));
          ++good_;
        }
      } else if (n > 0 && in[0] == 0xC0) {
        Send(p.fd, std::string("\xD0\x00", 2));
      }
      if (drop) {
        ::close(p.fd);
        peers_.erase(peers_.begin() + static_cast<long>(i));
      } else {
        ++i;
      }
    }
  }

 private:
  struct Peer {
    int fd;
    bool answered;
  };
  static void Send(int fd, const std::string& bytes) {
    if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) ADD_FAILURE();
  }
  int fd_ = -1;
  bool ok_ = false;
  std::vector<Peer> peers_;
  std::vector<std::string> script_;
  int served_ = 0, good_ = 0, accepted_ = 0;
  bool silent_ = false;
};

u32 g_fakeNow = 1000000;
u32 FakeClock() { return g_fakeNow; }

// The client taken down after a failed attempt, waiting for its next one: its
// network thread stopped. Waiting and not connected alone also fits the pass
// after a drop the client has not taken up yet (its back-off not begun): a clock
// moved then would start the back-off late.
bool Down() {
  const MqttConnView c = Mqtt_Conn(0);
  return c.state == 10 && c.waitReason == 4 && !c.connected && !c.running;
}
// A pass; the clock moves only while the client waits to connect again, so the
// time-outs of a connection under way never run out early.
void WaitingPump() {
  if (Down()) ++g_fakeNow;
  mqttStateLoop();
}

TEST_F(Mqtt, AMalformedPacketFromTheBrokerCostsTheConnectionNotTheClient) {
  const std::string connack("\x20\x02\x00\x00", 4);
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"CONNACK of 1 byte", std::string("\x20\x01\x00", 3)},
      {"CONNACK whose remaining length takes 5 bytes", std::string("\x20\x80\x80\x80\x80\x01", 6)},
      {"CONNACK announcing 5 bytes", std::string("\x20\x05\x00\x00\x00\x00\x00", 7)},
      {"PUBLISH whose topic runs past its end", connack + std::string("\x30\x04\x00\x10\x61\x62", 6)},
      {"QoS 2 PUBLISH without a packet id", connack + std::string("\x34\x03\x00\x01\x74", 5)},
      {"packet type 0xF0", connack + std::string("\xF0\x00", 2)},
  };
  ScriptedBroker broker(1884);
  ASSERT_TRUE(broker.ok());
  Mqtt_SetClock(FakeClock);
  Load("status %R930\nenable %S7\nbroker b\n  host 127.0.0.1\n  port 1884\n  keepalive 60\n");
  auto pump = [&] {
    broker.Step();
    WaitingPump();
  };
  auto up = [&](int good) {
    return WaitUntil([&] {
      pump();
      return broker.good() >= good && Mqtt_Conn(0).connected && (Reg(930) & 8) != 0;
    });
  };
  ASSERT_TRUE(up(1));
  int good = 1;
  for (const Case& c : cases) {
    broker.Script(c.bytes);
    broker.CloseAll();
    ASSERT_TRUE(WaitUntil([&] { pump(); return broker.served() == good; })) << c.what;
    EXPECT_TRUE(up(++good)) << c.what << ": the client did not come back";
    good = broker.good();
  }
  Mqtt_SetClock(nullptr);
}

TEST_F(Mqtt, WithoutABrokerConnectAttemptsBackOff) {
  Mqtt_SetClock(FakeClock);
  Load("enable %S7\nbroker b\n  host 127.0.0.1\n  port 1885\n");  // nothing listens there
  auto attempts = [] { return Mqtt_Conn(0).connectAttempts; };
  ASSERT_TRUE(WaitUntil([&] { Pump(); return attempts() >= 1; }));
  for (int i = 0; i < 500; ++i) Pump();
  ASSERT_EQ(attempts(), 1u) << "no second attempt while the clock stands";
  // 1 s doubling to 30 s between attempts.
  u32 expected = 1;
  for (u32 delay : {1u, 2u, 4u, 8u, 16u, 30u, 30u}) {
    g_fakeNow += delay - 1;
    for (int i = 0; i < 50; ++i) Pump();
    EXPECT_EQ(attempts(), expected) << "too early, " << delay - 1 << " s of " << delay;
    ++g_fakeNow;
    ++expected;
    EXPECT_TRUE(WaitUntil([&] { Pump(); return attempts() == expected; })) << "after " << delay << " s";
    for (int i = 0; i < 50; ++i) Pump();
    EXPECT_EQ(attempts(), expected) << "one attempt, after " << delay << " s";
  }
  // Said once, not at every attempt.
  EXPECT_EQ(Count(Console(), "MQTT connection 0 (b): "), 1u) << Console();
  EXPECT_NE(Console().find("127.0.0.1:1885"), std::string::npos) << Console();
  Mqtt_SetClock(nullptr);
}

// A broker that refuses the client (CONNACK codes 1..5), or takes it and closes the
// connection (code 0 and a close, at once or once the client's pass took it up), is
// asked again on the same back-off as one that is not there, not every second by
// the library.
TEST_F(Mqtt, ARefusedConnectBacksOffAsAFailedOne) {
  struct Case {
    const char* what;
    char code;
    bool closeWhenUp;  // a good CONNACK, the connection closed while the client's pass publishes
  } cases[] = {
      {"not authorised", '\x05', false},
      {"client id rejected", '\x02', false},
      {"closed after CONNACK", '\x00', false},
      {"closed once the client is up", '\x00', true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Mqtt_Reset();
    ScriptedBroker broker(1886);
    ASSERT_TRUE(broker.ok());
    if (!c.closeWhenUp)
      for (int i = 0; i < 8; ++i) broker.Script(std::string("\x20\x02\x00", 3) + c.code);
    Mqtt_SetClock(FakeClock);
    Load("enable %S7\nbroker b\n  host 127.0.0.1\n  port 1886\n");
    auto answered = [&] { return broker.served() + broker.good(); };
    auto step = [&] {
      broker.Step();
      Pump();
      const MqttConnView v = Mqtt_Conn(0);
      if (c.closeWhenUp && v.connected && v.state == 7) broker.CloseAll();
    };
    // Answered n times and the client taken down, waiting for its next attempt.
    auto down = [&](int n) { return WaitUntil([&] { step(); return answered() == n && Down(); }); };
    ASSERT_TRUE(down(1)) << "the client is left asking";
    int expected = 1;
    for (u32 delay : {1u, 2u, 4u, 8u, 16u, 30u, 30u}) {
      g_fakeNow += delay - 1;
      for (int i = 0; i < 50; ++i) step();
      EXPECT_EQ(answered(), expected) << "too early, " << delay - 1 << " s of " << delay;
      ++g_fakeNow;
      ++expected;
      EXPECT_TRUE(down(expected)) << "after " << delay << " s";
    }
    Mqtt_SetClock(nullptr);
  }
}

// A download is a new configuration: a failure it meets again is said again, so
// the console tells what the download came to (a broker still away, or still
// refusing), not only what the one before it did.
TEST_F(Mqtt, AFailureIsSaidAgainAfterADownload) {
  struct Case {
    const char* what;
    bool listen;  // a broker that refuses every client; otherwise nothing listens
  } cases[] = {
      {"nothing listens", false},
      {"refused", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Mqtt_Reset();
    std::optional<ScriptedBroker> broker;
    if (c.listen) {
      broker.emplace(1886);
      ASSERT_TRUE(broker->ok());
      for (int i = 0; i < 8; ++i) broker->Script(std::string("\x20\x02\x00\x05", 4));
    }
    auto step = [&] {
      if (broker) broker->Step();
      Pump();
    };
    auto attempts = [] { return Mqtt_Conn(0).connectAttempts; };
    const size_t before = Count(Console(), "MQTT connection 0 (b): ");
    Load("enable %S7\nbroker b\n  host 127.0.0.1\n  port 1886\n");
    ASSERT_TRUE(WaitUntil([&] { step(); return attempts() == 1 && Down(); }));
    EXPECT_EQ(Count(Console(), "MQTT connection 0 (b): "), before + 1) << Console();
    Cmd_Downloading = 1;
    Pump();
    Cmd_Downloading = 0;
    ASSERT_TRUE(WaitUntil([&] { step(); return attempts() == 2 && Down(); })) << "not tried at once after the download";
    EXPECT_EQ(Count(Console(), "MQTT connection 0 (b): "), before + 2) << "not said after the download: " << Console();
  }
}

// A broker given by its address is held to it: a certificate that names another
// host alone (broker.test), one that expired and one of another CA are refused,
// though the common-name rule above takes the address as a name. A refused
// handshake ends the library's thread without a word: the attempt is over when
// its socket is, said as such, not 20 s later as a CONNACK that never came (the
// clock stands here while an attempt is under way).
TEST_F(MqttWithBroker, ABrokerByAddressIsRefusedACertificateThatDoesNotNameIt) {
  if (CertDir().empty()) GTEST_SKIP() << "openssl could not make the certificates";
  Mqtt_SetClock(FakeClock);
  for (int port : {8885, 8887, 8888}) {
    SCOPED_TRACE(port);
    Mqtt_Reset();
    const std::string said = "127.0.0.1:" + std::to_string(port) + " did not take the connection";
    bool up = false;
    Load("enable %S7\nbroker b\n  host 127.0.0.1\n  port " + std::to_string(port) + "\n  tls ca ca.pem\n");
    EXPECT_TRUE(WaitUntil([&] {
      Pump();
      up = up || Mqtt_Conn(0).connected;
      return up || (Count(Console(), said) == 1 && Down());
    })) << Console();
    EXPECT_FALSE(up) << broker_.Log();
    EXPECT_EQ(Mqtt_Conn(0).connectAttempts, 1u);
  }
  Mqtt_SetClock(nullptr);
}

// A broker that goes away and comes back as one that takes TCP and never answers
// the CONNECT: the client gives up 20 s after its connect request and tries again
// after the back-off, rather than waiting for the library's keep-alive to end it.
TEST_F(Mqtt, NoConnackWithin20SecondsEndsTheAttempt) {
  ScriptedBroker peer(1888);
  ASSERT_TRUE(peer.ok());
  Mqtt_SetClock(FakeClock);
  Load("enable %S7\nbroker b\n  host 127.0.0.1\n  port 1888\n  keepalive 60\n");
  auto step = [&] {
    peer.Step();
    Pump();
  };
  ASSERT_TRUE(WaitUntil([&] { step(); return Mqtt_Conn(0).connected; }));
  peer.Silent();
  peer.CloseAll();
  auto waiting = [] { return Mqtt_Conn(0).state == 10 && Mqtt_Conn(0).waitReason == 1; };
  ASSERT_TRUE(WaitUntil([&] {
    peer.Step();
    WaitingPump();
    return peer.accepted() == 2 && waiting();
  })) << "the client does not wait for the silent peer's CONNACK (state " << Mqtt_Conn(0).state << "/"
      << Mqtt_Conn(0).waitReason << ")";
  g_fakeNow += 19;
  for (int i = 0; i < 50; ++i) step();
  EXPECT_TRUE(waiting()) << "given up before 20 s";
  EXPECT_EQ(peer.accepted(), 2);
  ++g_fakeNow;
  EXPECT_TRUE(WaitUntil([&] { step(); return !waiting() && Mqtt_Conn(0).state == 10; })) << "still waiting at 20 s";
  for (int i = 0; i < 50; ++i) step();
  EXPECT_EQ(peer.accepted(), 2) << "tried again before the back-off";
  g_fakeNow += 2;  // the second failure in a row: 2 s
  EXPECT_TRUE(WaitUntil([&] { step(); return peer.accepted() == 3; })) << "not tried again 22 s after the request";
  Mqtt_SetClock(nullptr);
}

// A peer that takes the client and closes after every CONNACK, then a real broker
// on the same port: the QoS 1 values taken meanwhile arrive once each, in order,
// and the subscription is made as the connection comes up. (A value the client
// wrote between a CONNACK and that peer's close goes again marked as a resend, as
// the protocol asks; the subscriber still gets it once.)
TEST_F(Mqtt, AfterAPeerThatClosesAfterConnackValuesArriveOnceInOrder) {
  Mqtt_SetClock(FakeClock);
  Load("enable %S7\nbroker b\n  host 127.0.0.1\n  port 1883\n  client-id flappy\n"
       "  publish %R10 q/one qos 1\n  subscribe q/set %R5 qos 1\n");
  {
    ScriptedBroker peer(1883);
    ASSERT_TRUE(peer.ok());
    for (int i = 0; i < 50; ++i) peer.Script(std::string("\x20\x02\x00\x00", 4));
    auto pump = [&] {
      peer.Step();
      WaitingPump();
    };
    for (u16 v = 1; v <= 6; ++v) {
      Take(v, pump);
      const int served = peer.served();
      ASSERT_TRUE(WaitUntil([&] { pump(); return peer.served() > served; })) << "connected and cut again";
    }
  }
  Broker broker(root_.dir());
  ASSERT_TRUE(broker.Start()) << broker.Log();
  Sub sub(broker, "q/one", {"-q", "1"});
  EXPECT_TRUE(sub.Has("q/one 6", WaitingPump)) << sub.Output() << broker.Log();
  // Subscribed while the clock stands: not after a subscribe time-out.
  EXPECT_TRUE(WaitUntil([&] {
    Pump();
    return broker.Log().find("\tq/set (QoS 1)") != std::string::npos;
  })) << broker.Log();
  Take(7, Pump);
  EXPECT_TRUE(sub.Has("q/one 7", Pump)) << sub.Output();
  EXPECT_EQ(Values(sub.Output(), "q/one"), (std::vector<std::string>{"1", "2", "3", "4", "5", "6", "7"}))
      << sub.Output() << broker.Log();
  Mqtt_SetClock(nullptr);
}

// Kept QoS 1 messages are bounded: 1024 while no broker takes the client; while
// one takes messages and acknowledges none, more wait behind the library's
// window, up to 8192 or 1 MiB of topics and payloads. Past the bound the entry
// keeps one more, its latest value: each later value replaces it and the one
// replaced is counted as lost.
TEST_F(Mqtt, KeptQoS1MessagesAreBoundedInCountAndBytes) {
  struct Case {
    const char* what;
    bool broker;
    size_t payload;
    u32 kept;
  } cases[] = {
      {"no broker", false, 8, 1024},
      {"a broker that never acknowledges, small messages", true, 8, 8192},
      // 1048576 / (5 + 200) = 5115.0: the 5116th would pass 1 MiB.
      {"a broker that never acknowledges, 200-byte payloads", true, 200, 5115},
      {"a broker that never acknowledges, 4000-byte payloads", true, 4000, 1024},
  };
  constexpr u32 kPast = 40;  // values taken past the bound
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Mqtt_Reset();
    Load("enable %S7\nbroker b\n  host 127.0.0.1\n  port 1885\n");
    ScriptedBroker broker(1885);
    if (c.broker) {
      ASSERT_TRUE(broker.ok());
    }
    auto pump = [&] {
      if (c.broker) broker.Step();
      Pump();
    };
    if (c.broker) {
      ASSERT_TRUE(WaitUntil([&] { pump(); return Mqtt_Conn(0).connected != 0; }));
    }
    mqtt::PublishEntry& e = Mqtt_Conn(0).publish[5];
    std::snprintf(e.topic, sizeof e.topic, "q/big");
    e.qos = 1;
    e.payloadLen = static_cast<u32>(c.payload);
    for (u32 taken = 0; taken < c.kept + kPast; ++taken) {
      std::snprintf(reinterpret_cast<char*>(e.payload), c.payload, "%0*u", static_cast<int>(c.payload - 1), taken);
      e.state = mqtt::kPubPending;
      // The client takes a pending entry on every pass that walks the table.
      ASSERT_TRUE(WaitUntil([&] { pump(); return e.state != mqtt::kPubPending; })) << "value " << taken << " not taken";
    }
    EXPECT_EQ(Mqtt_Conn(0).kept, c.kept + 1) << "the bound and the entry's latest value";
    EXPECT_EQ(Mqtt_Conn(0).lost, kPast - 1);
    EXPECT_EQ(c.broker ? Mqtt_Conn(0).published : Mqtt_Conn(0).offlineCount, c.broker ? c.kept : c.kept + 1)
        << "the latest value waits for room below the bound";
    EXPECT_EQ(e.errorCount, 0u) << "a full queue is no error";
    e.state = 0;
    e.topic[0] = 0;
  }
}

// Sets value v of publish row `entry` (register %R`reg`); true once the client
// took it from the publish table.
bool TakeRow(int entry, u32 reg, u16 v, const std::function<void()>& pump) {
  SetReg(reg, v);
  return WaitUntil([&] {
    pump();
    const mqtt::PublishEntry& e = Mqtt_Conn(0).publish[entry];
    return e.state != mqtt::kPubPending && std::string(reinterpret_cast<const char*>(e.payload)) == std::to_string(v);
  });
}

// Two QoS 1 rows while no broker is there: the first 1024 values are kept, then
// each row keeps only its latest value. The loss is told on the console when it
// starts and, with its count, when the broker's return sends each row's latest
// value; the status area counts it. A persistent subscriber gets the kept values
// in order, then each row's latest.
TEST_F(Mqtt, PastTheKeptBoundEachRowsLatestValueArrivesAndTheLossIsCountedAndTold) {
  ::mkdir(root_.path("/sim").c_str(), 0755);
  Mqtt_SetClock(FakeClock);
  Load("status %R930\nenable %S7\nbroker b\n  host 127.0.0.1\n  port 1883\n  client-id overflow-ctl\n"
       "  publish %R10 q/a qos 1\n  publish %R11 q/b qos 1\n");
  ASSERT_TRUE(TakeRow(0, 10, 0, WaitingPump));
  ASSERT_TRUE(TakeRow(1, 11, 0, WaitingPump));
  for (u16 v = 1; v <= 24; ++v) ASSERT_TRUE(TakeRow(1, 11, v, WaitingPump)) << "row b, " << v;
  for (u16 v = 1; v <= 1500; ++v) ASSERT_TRUE(TakeRow(0, 10, v, WaitingPump)) << "row a, " << v;
  for (u16 v = 25; v <= 40; ++v) ASSERT_TRUE(TakeRow(1, 11, v, WaitingPump)) << "row b, " << v;
  // Row b: 0..24 kept, 25 held, 15 replaced; row a: 0..998 kept, 999 held, 501 replaced.
  EXPECT_EQ(Mqtt_Conn(0).lost, 516u);
  EXPECT_TRUE(WaitUntil([&] { Pump(); return Reg32(930 + 53) == 516; })) << "the status area's lost count";
  const std::string started = "1024 QoS 1 and 2 messages kept, the broker takes no more: each publish row now keeps "
                              "only its latest value";
  EXPECT_NE(root_.read("/sim/console.log").find(started), std::string::npos) << root_.read("/sim/console.log");
  Broker broker(root_.dir());
  ASSERT_TRUE(broker.Start()) << broker.Log();
  Sub sub(broker, "q/#", {"-q", "1"});
  // The subscriber held back until the broker took every kept message: it finds
  // them all however far behind it falls.
  sub.Pause();
  ASSERT_TRUE(WaitUntil([] {
    WaitingPump();
    return Mqtt_Conn(0).connected && Mqtt_Conn(0).kept == 0;
  })) << broker.Log();
  sub.Resume();
  EXPECT_TRUE(sub.Has("q/b 40", WaitingPump)) << sub.Output() << broker.Log();
  EXPECT_TRUE(sub.Has("q/a 1500", WaitingPump)) << sub.Output();
  std::vector<std::string> a, b;
  for (u16 v = 0; v <= 998; ++v) a.push_back(std::to_string(v));
  a.push_back("1500");
  for (u16 v = 0; v <= 24; ++v) b.push_back(std::to_string(v));
  b.push_back("40");
  EXPECT_EQ(Values(sub.Output(), "q/a"), a);
  EXPECT_EQ(Values(sub.Output(), "q/b"), b);
  const std::string console = root_.read("/sim/console.log");
  EXPECT_NE(console.find("516 QoS 1 and 2 values were lost while the broker took no more"), std::string::npos) << console;
  size_t told = 0;
  for (size_t at = console.find(started); at != std::string::npos; at = console.find(started, at + 1)) ++told;
  EXPECT_EQ(told, 1u) << "told once an episode";
  Mqtt_SetClock(nullptr);
}

// A ring of one subscription's four slots: a batch of messages the add-on has not
// taken yet overwrites the oldest unread ones, which are counted (in the status
// area's lost count) and told once an episode, with the count once none has been
// lost for 10 s.
TEST_F(Mqtt, UnreadMessagesTheReceiveRingOverwritesAreCountedAndTold) {
  ::mkdir(root_.path("/sim").c_str(), 0755);
  Mqtt_SetClock(FakeClock);
  Load("status %R930\nenable %S7\nbroker b\n  host 127.0.0.1\n  port 1883\n  subscribe r/v %R5\n");
  Pump();
  Pump();
  mqtt::Subscription* rx = Mqtt_Conn(0).receive;
  // What the add-on does with every message it takes.
  auto take = [&] {
    for (auto& slot : rx[0].slots) slot.state = 0;
  };
  take();
  struct Case {
    int delivered;  // between two takes of the add-on
    u32 lost;
  } cases[] = {{4, 0}, {9, 5}, {1, 0}, {6, 2}, {5, 1}};
  u32 total = 0;
  int value = 0;
  for (const Case& c : cases) {
    for (int i = 0; i < c.delivered; ++i, ++value) {
      const std::string p = std::to_string(value);
      Mqtt_DeliverForTest(0, "r/v", p.data(), static_cast<int>(p.size()), 1, false);
    }
    total += c.lost;
    EXPECT_EQ(Mqtt_Conn(0).rxLost, total) << c.delivered << " delivered";
    Pump();
    if (total) {
      EXPECT_EQ(Reg32(930 + 53), total) << "the status area's lost count";
    }
    take();
  }
  // The latest four of the last batch are what the add-on found.
  std::vector<std::string> kept;
  for (const auto& slot : rx[0].slots) kept.emplace_back(reinterpret_cast<const char*>(slot.payload), slot.payloadLen);
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<std::string>{"21", "22", "23", "24"}));
  const std::string started = "received messages come faster than the add-on takes them";
  auto count = [&](const std::string& what) {
    const std::string console = root_.read("/sim/console.log");
    size_t n = 0;
    for (size_t at = console.find(what); at != std::string::npos; at = console.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(started), 1u) << "told once an episode: " << root_.read("/sim/console.log");
  g_fakeNow += 9;
  Pump();
  EXPECT_EQ(count("received messages were overwritten"), 0u) << "the episode goes on for 10 s without a loss";
  g_fakeNow += 1;
  Pump();
  Pump();
  EXPECT_EQ(count("8 received messages were overwritten before the add-on took them; 8 lost since start"), 1u)
      << root_.read("/sim/console.log");
  // A later loss is another episode.
  for (int i = 0; i < 5; ++i) Mqtt_DeliverForTest(0, "r/v", "1", 1, 1, false);
  Pump();
  EXPECT_EQ(count(started), 2u);
  EXPECT_EQ(Reg32(930 + 53), 9u);
  Mqtt_SetClock(nullptr);
}

// Messages that come faster than the add-on's scans, in bursts of every length around
// the receive ring's (two subscriptions: 8 slots over two entries, written across
// them): after each scan the register holds the burst's newest value.
TEST_F(MqttWithBroker, TheAddOnAppliesABurstOldestFirstSoTheRegisterEndsWithTheNewest) {
  Load(kPlain);
  ASSERT_TRUE(Connected()) << broker_.Log();
  mqtt::Subscription* rx = Mqtt_Conn(0).receive;
  // The passes until the add-on's scan took every slot of the two entries.
  const auto scanned = [&] {
    return WaitUntil([&] {
      Pump();
      for (int e = 0; e < 2; ++e)
        for (const auto& slot : rx[e].slots)
          if (slot.state == mqtt::kSlotStored) return false;
      return true;
    });
  };
  u16 value = 100;
  for (const int burst : {1, 3, 4, 5, 2, 7, 8, 9, 6, 11, 1, 16, 3}) {
    SCOPED_TRACE(burst);
    for (int i = 0; i < burst; ++i, ++value) {
      const std::string p = std::to_string(value);
      Mqtt_DeliverForTest(0, "plant/set/r5", p.data(), static_cast<int>(p.size()), 1, false);
    }
    ASSERT_TRUE(scanned());
    EXPECT_EQ(Reg(5), value - 1) << "an older value of the burst was applied last";
    EXPECT_EQ(Reg(6), value - 1) << "the wildcard's register too";
  }
}

// The library reports every publish done, QoS 0 ones too, and a pass may leave
// more of them than the ring holds: the acknowledgment of a kept message that
// comes after such a burst still takes it off the queue.
TEST_F(Mqtt, AnAcknowledgmentAfterABurstThatFillsTheRingIsTaken) {
  ScriptedBroker broker(1887);  // takes the client, acknowledges nothing
  ASSERT_TRUE(broker.ok());
  Load("enable %S7\nbroker b\n  host 127.0.0.1\n  port 1887\n  publish %R10 q/one qos 1\n");
  auto pump = [&] {
    broker.Step();
    Pump();
  };
  ASSERT_TRUE(WaitUntil([&] { pump(); return Mqtt_Conn(0).connected != 0; }));
  Take(7, pump);
  // Sent and kept (the row's first value, 0, may have gone before it).
  ASSERT_TRUE(WaitUntil([&] { pump(); return Mqtt_Conn(0).offlineCount == 0 && Mqtt_Conn(0).kept >= 1; }));
  ASSERT_LE(Mqtt_Conn(0).kept, 2u);
  // Ids no kept message has (the library counts from 1), then the first ones.
  for (int mid = 30000; mid < 30000 + 9000; ++mid) Mqtt_AckForTest(0, mid);
  for (int mid = 1; mid <= 3; ++mid) Mqtt_AckForTest(0, mid);
  EXPECT_TRUE(WaitUntil([&] { pump(); return Mqtt_Conn(0).kept == 0; })) << "the acknowledgment was dropped";
}

// A forwarder between the client and the broker, stepped from the test's pump:
// it passes every packet both ways but cuts both connections instead of passing
// the first packets of one type one way (as many as asked), as a network that
// fails then.
class CutBeforePacket {
 public:
  // `type`: the packet type's high nibble (0x70 PUBCOMP, 0x60 PUBREL); `fromClient`
  // the way it goes.
  CutBeforePacket(u16 port, u16 broker, int cuts, u8 type, bool fromClient)
      : broker_(broker), cuts_(cuts), type_(type), fromClient_(fromClient) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const sockaddr_in a = Loopback(port);
    ok_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 8) == 0;
  }
  ~CutBeforePacket() {
    for (Pair& p : pairs_) Close(p);
    ::close(fd_);
  }
  bool ok() const { return ok_; }
  int cut() const { return cut_; }
  void Step() {
    for (int fd; (fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
      const int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const sockaddr_in a = Loopback(broker_);
      if (::connect(up, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        ::close(up);
        ::close(fd);
        continue;
      }
      pairs_.push_back({fd, up, {}, {}});
    }
    for (size_t i = 0; i < pairs_.size();) {
      if (Forward(pairs_[i])) {
        ++i;
      } else {
        Close(pairs_[i]);
        pairs_.erase(pairs_.begin() + static_cast<long>(i));
      }
    }
  }

 private:
  struct Pair {
    int client, up;
    std::string fromClient, fromBroker;  // bytes of a packet not yet whole
  };
  static sockaddr_in Loopback(u16 port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }
  static void Close(Pair& p) {
    ::close(p.client);
    ::close(p.up);
  }
  static bool Send(int fd, const char* p, size_t n) {
    return ::send(fd, p, n, MSG_NOSIGNAL) == static_cast<ssize_t>(n);
  }
  // False when the pair is to be closed.
  bool Forward(Pair& p) {
    return Pass(p.client, p.up, p.fromClient, fromClient_) && Pass(p.up, p.client, p.fromBroker, !fromClient_);
  }
  // Reads what `from` sent and passes its whole packets to `to` (a fixed header,
  // its remaining length, the rest); false when the pair is to be closed.
  bool Pass(int from, int to, std::string& b, bool watched) {
    char buf[4096];
    const ssize_t n = ::recv(from, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN)) return false;
    if (n > 0) b.append(buf, static_cast<size_t>(n));
    for (;;) {
      size_t len = 0, at = 1;
      for (int shift = 0; at < b.size() && at < 5; shift += 7) {
        const u8 c = static_cast<u8>(b[at++]);
        len |= static_cast<size_t>(c & 0x7F) << shift;
        if (!(c & 0x80)) break;
      }
      if (b.size() < 2 || at > b.size() || (static_cast<u8>(b[at - 1]) & 0x80) || b.size() < at + len) return true;
      if (watched && (static_cast<u8>(b[0]) & 0xF0) == type_ && cuts_ > 0) {
        --cuts_;
        ++cut_;
        return false;
      }
      if (!Send(to, b.data(), at + len)) return false;
      b.erase(0, at + len);
    }
  }
  int fd_ = -1;
  bool ok_ = false;
  u16 broker_;
  int cuts_, cut_ = 0;
  u8 type_;
  bool fromClient_;
  std::vector<Pair> pairs_;
};

// A QoS 2 message whose PUBCOMP a cut connection lost (the broker took it,
// delivered it and released it) is not delivered again after the reconnect: the
// client goes on with the message's own flow (PUBREL with the same id), with a
// persistent session and with a clean one. With a persistent session the same
// holds for one whose PUBREL the cut lost (the broker took it and holds it
// unreleased): released after the reconnect, delivered once.
TEST_F(MqttWithBroker, AQoS2MessageCutInItsFlowIsDeliveredOnce) {
  struct Case {
    const char* clean;
    u8 type;
    bool fromClient;
  };
  for (const Case& k : {Case{"no", 0x70, false}, Case{"yes", 0x70, false}, Case{"no", 0x60, true}}) {
    SCOPED_TRACE(std::string("clean ") + k.clean + (k.fromClient ? ", PUBREL cut" : ", PUBCOMP cut"));
    Mqtt_Reset();
    const std::string topic = std::string("q2/") + k.clean + (k.fromClient ? "/rel" : "/comp");
    CutBeforePacket proxy(1890, 1883, 1, k.type, k.fromClient);
    ASSERT_TRUE(proxy.ok());
    Sub sub(broker_, topic, {"-q", "2"});
    Load(std::string("enable %S7\nbroker b\n  host 127.0.0.1\n  port 1890\n  client-id two-") + k.clean +
         (k.fromClient ? "-rel" : "-comp") + "\n  clean " + k.clean + "\n  publish %R10 " + topic + " qos 2\n");
    auto pump = [&] {
      proxy.Step();
      Pump();
    };
    // The row's first value, 1, goes out as the client connects; its flow is cut.
    SetReg(10, 1);
    ASSERT_TRUE(WaitUntil([&] { pump(); return proxy.cut() == 1; })) << broker_.Log();
    // Back, and the message completed on the new connection.
    ASSERT_TRUE(WaitUntil([&] { pump(); return Mqtt_Conn(0).connected && Mqtt_Conn(0).kept == 0; }))
        << broker_.Log();
    Take(2, pump);
    EXPECT_TRUE(sub.Has(topic + " 2", pump)) << sub.Output() << broker_.Log();
    EXPECT_EQ(Values(sub.Output(), topic), (std::vector<std::string>{"1", "2"})) << broker_.Log();
  }
}

// A resolver file that names no IPv4 name server (one of IPv6 alone, none at
// all, or a folder in its place): no query can go out, and the console says
// where to look rather than blaming the network.
TEST_F(Mqtt, AResolverFileWithoutAnIpv4NameServerIsSaidAsSuch) {
  struct Case {
    const char* what;
    const char* text;  // the file's text; null: a folder in its place
  } cases[] = {
      {"IPv6 alone", "nameserver ::1\n"},
      {"no name server", "search example.test\n"},
      {"a folder", nullptr},
  };
  ::mkdir(root_.path("/etc").c_str(), 0755);
  const std::string conf = root_.path("/etc/resolv.conf");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Mqtt_Reset();
    Dns_Reset();
    ::unlink(conf.c_str());
    ::rmdir(conf.c_str());
    if (c.text)
      std::ofstream(conf) << c.text;
    else
      ASSERT_EQ(::mkdir(conf.c_str(), 0755), 0);
    const size_t before = Count(Console(), "names no IPv4 name server");
    const size_t lines = Count(Console(), "MQTT connection 0 (b): ");
    Load("enable %S7\nbroker b\n  host nowhere.test\n  port 1883\n");
    ASSERT_TRUE(WaitUntil([&] { Pump(); return Down() && Count(Console(), "MQTT connection 0 (b): ") > lines; }));
    EXPECT_EQ(Mqtt_Conn(0).connectAttempts, 0u);
    EXPECT_EQ(Count(Console(), "names no IPv4 name server"), before + 1) << Console();
  }
  ::rmdir(conf.c_str());
}

// A name server that knows no address for the broker's name is asked again on
// the connection's back-off (1 s, then 2 s), not on the next pass.
TEST_F(Mqtt, ANameTheServerDoesNotKnowIsAskedAgainAfterTheBackOff) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(53);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
  ::mkdir(root_.path("/etc").c_str(), 0755);
  std::ofstream(root_.path("/etc/resolv.conf")) << "nameserver 127.0.0.1\n";
  Mqtt_SetClock(FakeClock);
  Load("enable %S7\nbroker b\n  host nowhere.test\n  port 1883\n");
  int queries = 0;
  // Each query comes back as an answer without records (the name has no address).
  auto step = [&] {
    u8 q[512];
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    for (ssize_t n; (n = ::recvfrom(fd, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &fromLen)) > 0;
         fromLen = sizeof from) {
      ++queries;
      q[2] |= 0x80;
      ::sendto(fd, q, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
    }
    Pump();
  };
  auto waiting = [] { return Mqtt_Conn(0).state == 10 && Mqtt_Conn(0).waitReason == 4; };
  ASSERT_TRUE(WaitUntil([&] { step(); return queries == 1 && waiting(); }));
  for (int i = 0; i < 300; ++i) step();
  EXPECT_EQ(queries, 1) << "asked again while the clock stands";
  ++g_fakeNow;
  EXPECT_TRUE(WaitUntil([&] { step(); return queries == 2 && waiting(); })) << "not asked again after 1 s";
  ++g_fakeNow;
  for (int i = 0; i < 300; ++i) step();
  EXPECT_EQ(queries, 2) << "the second wait is 2 s";
  ++g_fakeNow;
  EXPECT_TRUE(WaitUntil([&] { step(); return queries == 3; })) << "not asked again after 2 s";
  EXPECT_EQ(Count(Console(), "nowhere.test was not found: the name server knows no IPv4 address for it"), 1u)
      << "said once: " << Console();
  ::close(fd);
  Mqtt_SetClock(nullptr);
}

// A broker name in registers may change while the client waits for its next
// attempt: a name the resolver did not know, corrected; one the broker's
// certificate does not name; one not written yet. The next attempt checks the
// broker's certificate against the name it goes to, not the one the client was
// made with: the broker of 8885 holds a certificate of broker.test alone.
TEST_F(MqttByName, OverTlsEachAttemptChecksTheCertificateAgainstTheNameItGoesTo) {
  Sub sub(broker_, "named/r1");
  // The client refused the broker's certificate.
  auto refusals = [&] { return Count(broker_.Log(), "alert bad certificate"); };
  struct Case {
    const char* first;
    const char* then;
    bool taken;
  } cases[] = {{"nowhere.test", "broker.test", true}, {"other.test", "broker.test", true}, {"", "other.test", false}};
  Mqtt_SetClock(FakeClock);
  u16 value = 100;
  for (const Case& c : cases) {
    Mqtt_Reset();
    Dns_Reset();
    SetText(50, c.first);
    Load("enable %S7\nbroker b\n  host-text %R50\n  port 8885\n  tls ca ca.pem\n  publish %R1 named/r1\n");
    SetReg(1, ++value);
    const std::string line = "named/r1 " + std::to_string(value);
    // The first name's attempt over (no address, or the certificate refused and
    // the attempt's time run out): the client waits for its next one.
    const size_t before = refusals();
    ASSERT_TRUE(WaitUntil([&] { Pump(); return Down() || refusals() > before; })) << c.first;
    if (!Down()) g_fakeNow += 20;
    ASSERT_TRUE(WaitUntil([&] { Pump(); return Down(); })) << c.first;
    const size_t refused = refusals();
    SetText(50, c.then);
    bool up = false;
    // Until the value arrives or the certificate is refused.
    ASSERT_TRUE(WaitUntil([&] {
      WaitingPump();
      up = up || Mqtt_Conn(0).connected;
      return sub.Output().find(line) != std::string::npos || refusals() > refused;
    })) << c.first << " then " << c.then << "\n" << broker_.Log();
    EXPECT_EQ(up, c.taken) << c.first << " then " << c.then << "\n" << broker_.Log();
  }
  Mqtt_SetClock(nullptr);
}

// The library connects again on its own a second after a loss, to the address it
// was handed, while the pass does not run (out of run mode, during a download, or
// a pass held longer): a broker given by name that has moved since is still reached
// at its old address then. The pass takes such a connection down and asks the name
// again, as for a loss it saw itself; the library is handed addresses only, on the
// pass and on its own thread alike.
TEST_F(Mqtt, AConnectionTheLibraryMadeOnItsOwnGoesWhereTheBrokersNameNowPoints) {
  NameServers names(root_);
  if (!names.Why().empty()) GTEST_SKIP() << names.Why();
  ASSERT_TRUE(names.Point("moving.test", "127.0.0.1"));
  Broker old(root_.dir());
  ASSERT_TRUE(old.Start()) << old.Log();
  ::mkdir(root_.path("/moved").c_str(), 0755);
  std::ofstream(root_.path("/moved/mosquitto.conf")) << "user root\nallow_anonymous true\nlistener 1883 127.0.0.3\n";
  BgProc moved({"/usr/sbin/mosquitto", "-c", root_.path("/moved/mosquitto.conf"), "-v"});
  ASSERT_TRUE(WaitUntil([&] { return moved.Output().find("listen socket on port 1883") != std::string::npos; }))
      << moved.Output();
  Load("enable %S7\nbroker b\n  host moving.test\n  port 1883\n  client-id mover\n");
  ASSERT_TRUE(Connected()) << old.Log();
  ASSERT_NE(old.Log().find(" as mover "), std::string::npos) << old.Log();
  ASSERT_TRUE(names.Point("moving.test", "127.0.0.3"));
  // The old broker goes and comes back while the pass does not run: the library
  // finds it again by itself.
  old.Stop();
  ASSERT_TRUE(old.Start()) << old.Log();
  ASSERT_TRUE(WaitUntil([&] { return old.Log().find(" as mover ") != std::string::npos; })) << old.Log();
  EXPECT_TRUE(WaitUntil([&] {
    Pump();
    return moved.Output().find(" as mover ") != std::string::npos && Mqtt_Conn(0).connected;
  })) << moved.Output();
  EXPECT_EQ(names.SystemQueries(), 0) << "the library was handed a name";
}

// A broker whose address is written as text needs no name server (the controller
// here has none). 0.0.0.0 is no broker's address, however given: the host would
// take it for itself and reach the broker listening here. It is said once and no
// attempt is made; an address in registers is tried once it is set.
TEST_F(Mqtt, AnAddressAsTextNeedsNoLookUpAndZeroIsNoBrokersAddress) {
  Broker broker(root_.dir());
  ASSERT_TRUE(broker.Start()) << broker.Log();
  SetText(50, "127.0.0.1");
  Load("enable %S7\nbroker b\n  host-text %R50\n  port 1883\n  client-id quad\n");
  ASSERT_TRUE(Connected()) << Console();
  struct Case {
    const char* what;
    const char* host;  // the host line
    const char* text;  // written to %R50 first
  } cases[] = {
      // The tool refuses 0.0.0.0 (below): written into the item by hand.
      {"in the block", "host 10.0.0.1", ""},
      {"as text", "host-text %R50", "0.0.0.0"},
      {"in a register, not set yet", "host-register %R60", ""},  // last: set below
  };
  Mqtt_SetClock(FakeClock);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Mqtt_Reset();
    SetText(50, c.text);
    SetReg(60, 0);
    SetReg(61, 0);
    const size_t told = Count(Console(), "0.0.0.0 is not a broker's address");
    const size_t seen = Count(broker.Log(), "New client connected");
    Load(std::string("enable %S7\nbroker b\n  ") + c.host + "\n  port 1883\n");
    u8* item = mqtt_tbl + BLK_HDR;
    if (std::strcmp(c.host, "host 10.0.0.1") == 0)
      LE_Put32(item + LE_Get16(item + mqttcfg::kFirstBroker) + mqttcfg::kAddress, 0);
    ASSERT_TRUE(WaitUntil([&] { WaitingPump(); return Count(Console(), "0.0.0.0 is not") > told; })) << Console();
    for (int i = 0; i < 300; ++i) WaitingPump();  // the clock runs through several back-offs
    EXPECT_EQ(Mqtt_Conn(0).connectAttempts, 0u);
    EXPECT_FALSE(Mqtt_Conn(0).connected);
    EXPECT_EQ(Count(broker.Log(), "New client connected"), seen) << broker.Log();
    EXPECT_EQ(Count(Console(), "0.0.0.0 is not a broker's address"), told + 1) << Console();
  }
  // The register set: the address is tried.
  SetReg(60, 0x0001);
  SetReg(61, 0x7F00);
  EXPECT_TRUE(WaitUntil([&] { WaitingPump(); return Mqtt_Conn(0).connected; })) << Console();
  Mqtt_SetClock(nullptr);
}

// Over TLS the CA, the client's certificate and its key are read once for the
// configuration, not at every attempt (on the pass): a peer that answers the
// handshake with garbage fails attempt after attempt, and the card's files are
// opened no more than once each.
TEST_F(Mqtt, TlsFilesAreReadOncePerConfigurationNotPerAttempt) {
  if (CertDir().empty()) GTEST_SKIP() << "openssl could not make the certificates";
  ScriptedBroker peer(1889);
  ASSERT_TRUE(peer.ok());
  for (int i = 0; i < 50; ++i) peer.Script("no TLS here\n");  // and the connection closed
  Mqtt_SetClock(FakeClock);
  Load("enable %S7\nbroker b\n  host 127.0.0.1\n  port 1889\n"
       "  tls ca ca.pem cert client.pem key client.key keypass keypw\n");
  Pump();  // the configuration taken, the files written
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(::inotify_add_watch(watch, root_.path("/mnt/USB0").c_str(), IN_OPEN), 0);
  int opened = 0;
  auto opens = [&] {
    alignas(inotify_event) char buf[4096];
    for (ssize_t n; (n = ::read(watch, buf, sizeof buf)) > 0;)
      for (char* p = buf; p < buf + n; p += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(p)->len)
        if (reinterpret_cast<inotify_event*>(p)->len) ++opened;
    return opened;
  };
  // A failed handshake ends the library's thread without a word: the attempt ends
  // when no CONNACK came within 20 s. The clock runs a second a pass.
  ASSERT_TRUE(WaitUntil([&] {
    peer.Step();
    ++g_fakeNow;
    Pump();
    return Mqtt_Conn(0).connectAttempts >= 5 && peer.served() >= 5;
  })) << Mqtt_Conn(0).connectAttempts << " attempts, " << peer.served() << " answered, state " << Mqtt_Conn(0).state
      << "/" << Mqtt_Conn(0).waitReason << " running " << int(Mqtt_Conn(0).running) << "\n" << Console();
  EXPECT_LE(opens(), 3) << "the CA, certificate and key opened over " << Mqtt_Conn(0).connectAttempts
                        << " attempts";
  EXPECT_FALSE(Mqtt_Conn(0).connected);
  ::close(watch);
  Mqtt_SetClock(nullptr);
}

// A CA file on the card that is no certificate is said once, and neither read
// again nor tried at each back-off: the next configuration reads it again.
TEST_F(Mqtt, ATlsFileThatCannotBeReadIsSaidOnceAndNotReadAgain) {
  if (CertDir().empty()) GTEST_SKIP() << "openssl could not make the certificates";
  Broker broker(root_.dir());
  ASSERT_TRUE(broker.Start()) << broker.Log();
  Mqtt_SetClock(FakeClock);
  Load("enable %S7\nbroker b\n  host 127.0.0.1\n  port 8883\n  tls ca ca.pem\n");
  Pump();  // the configuration taken, the files written
  const std::string ca = root_.path("/mnt/USB0/0_dca-cert.pem");
  std::ofstream(ca) << "no certificate\n";
  const std::string said = "TLS is not tried: " + ca + " could not be read";
  ASSERT_TRUE(WaitUntil([&] { WaitingPump(); return Console().find(said) != std::string::npos; })) << Console();
  for (int i = 0; i < 300; ++i) WaitingPump();  // the clock runs through several back-offs
  EXPECT_EQ(Count(Console(), said), 1u) << Console();
  EXPECT_EQ(Mqtt_Conn(0).connectAttempts, 0u);
  // A download writes the file again from the item: the connection comes up.
  Cmd_Downloading = 1;
  Pump();
  Cmd_Downloading = 0;
  EXPECT_TRUE(WaitUntil([&] { WaitingPump(); return Mqtt_Conn(0).connected; })) << Console();
  Mqtt_SetClock(nullptr);
}

// Two connections with client keys under passwords of their own: each key is read
// with its own connection's password, whichever connection was set up last.
TEST_F(Mqtt, EachConnectionsKeyIsReadWithItsOwnPassword) {
  if (CertDir().empty()) GTEST_SKIP() << "openssl could not make the certificates";
  Broker broker(root_.dir());
  ASSERT_TRUE(broker.Start()) << broker.Log();
  Load("enable %S7\n"
       "broker one\n  number 1\n  host 127.0.0.1\n  port 8884\n  client-id key-one\n"
       "  tls ca ca.pem cert client.pem key client.key keypass keypw\n"
       "broker two\n  number 2\n  host 127.0.0.1\n  port 8884\n  client-id key-two\n"
       "  tls ca ca.pem cert client2.pem key client2.key keypass otherpw\n");
  EXPECT_TRUE(Connected(0)) << Console() << broker.Log();
  EXPECT_TRUE(Connected(1)) << Console() << broker.Log();
}

TEST(MqttCfgTool, TextToItemAndBackGivesTheSameItem) {
  const std::string text =
      "status %R900\nenable %M12\nbroker one\n  number 4\n  host broker.example\n  port 8883\n"
      "  client-id c1\n  version 3.1\n  keepalive 15\n  clean no\n  role pub\n  user u p\n"
      "  will dead/one bye qos 1 retain\n  publish %R1 a/b qos 2 retain every 5\n"
      "broker two\n  host-register %R30\n  client-id-text %R40\n  ndeath ns g n\n  subscribe x/+ %Q3 qos 1\n  refused %R41\n";
  mqttcfg_tool::Bytes item, again;
  std::string error, shown;
  ASSERT_TRUE(mqttcfg_tool::Build(text, ".", "", &item, &error)) << error;
  std::map<std::string, mqttcfg_tool::Bytes> files;
  ASSERT_TRUE(mqttcfg_tool::Show(item, &shown, &files, &error)) << error;
  ASSERT_TRUE(mqttcfg_tool::Build(shown, ".", "", &again, &error)) << error << "\n" << shown;
  EXPECT_EQ(item, again) << shown;
  struct Bad {
    const char* text;
    const char* says;
  } bad[] = {
      {"broker a\n  host 1.2.3.4\n", "enable"},
      {"enable %S7\n  host 1.2.3.4\n", "line 2"},
      {"enable %S7\nbroker a\n  version 5\n", "3.1 or 3.1.1"},
      {"enable %S7\nbroker a\n  publish %X1 t\n", "not a register"},
      {"enable %S7\nbroker a\n  host 0.0.0.0\n", "0.0.0.0 is not a broker's address"},
      // Refused by the controller as well: an item should not hold what never connects.
      {"enable %S7\nbroker a\n  host 255.255.255.255\n", "255.255.255.255 is not a broker's address"},
      {"enable %S7\nbroker a\n  host 239.1.2.3\n", "239.1.2.3 is not a broker's address"},
  };
  for (const Bad& b : bad) {
    EXPECT_FALSE(mqttcfg_tool::Build(b.text, ".", "", &item, &error)) << b.text;
    EXPECT_NE(error.find(b.says), std::string::npos) << error;
  }
}

}  // namespace
