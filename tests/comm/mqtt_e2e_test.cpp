// The MQTT client inside the running controller: the example as the README
// starts it (a mosquitto beside it, %R1 out, %R5 in, the banner's lines), and
// the will and the edge node's death certificate when the controller is killed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "bg_proc.h"
#include "core/progstore/controller_proc.h"
#include "support/own_netns.h"
#include "support/wait_until.h"
#include "tools/mqttcfg/mqttcfg.h"
#include "tools/tool_run.h"

namespace {

using proglink::Bytes;
using proglink::Status;

bool Have(const char* path) { return ::access(path, X_OK) == 0; }

class MqttOnTheController : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!OwnNetworkNamespace()) GTEST_SKIP() << "needs a network namespace of its own (root)";
    if (!Have("/usr/sbin/mosquitto") || !Have("/usr/bin/mosquitto_sub"))
      GTEST_SKIP() << "mosquitto and mosquitto-clients are not installed";
    ::mkdir(root_.path("/sim").c_str(), 0755);
    std::ofstream(root_.path("/sim/board.conf")) << "io_slot0=0xA20F\n";  // the example's module
    broker_.Start({"/usr/sbin/mosquitto", "-p", "1883", "-v"});
    ASSERT_TRUE(WaitUntil([&] { return broker_.Output().find("listen socket on port 1883") != std::string::npos; }))
        << broker_.Output();
    ASSERT_TRUE(ctl_.Start()) << ctl_.Stderr();
  }
  int Proglink(const std::vector<std::string>& args, std::string* out = nullptr) {
    std::vector<std::string> argv = {PROGLINK_BINARY, "--port", ctl_.Port()};
    argv.insert(argv.end(), args.begin(), args.end());
    BgProc p(argv);
    const int rc = p.Wait();
    if (out) *out = p.Output();
    return rc;
  }
  // Restarts the broker beside the controller with its sessions kept on disk and
  // any number of messages queued for a subscriber away or behind (1000 by
  // default, fewer than a test hands it at once); `anonymous` false lets only
  // "watcher" (password "pw") in.
  bool RestartBroker(bool anonymous) {
    const std::string dir = root_.path("/broker");
    if (::access((dir + "/passwd").c_str(), F_OK) != 0) {
      ::mkdir(dir.c_str(), 0755);
      std::ofstream(dir + "/passwd") << "watcher:pw\n";
      BgProc hash({"/usr/bin/mosquitto_passwd", "-U", dir + "/passwd"});
      if (hash.Wait() != 0) return false;
    }
    return RestartBrokerWith("user root\npersistence true\npersistence_location " + dir + "/\nallow_anonymous " +
                             (anonymous ? "true" : "false") + "\npassword_file " + dir +
                             "/passwd\nmax_queued_messages 0\n");
  }
  // Restarts the broker with these lines of configuration and its listener.
  bool RestartBrokerWith(const std::string& lines) {
    const std::string conf = root_.path("/broker.conf");
    broker_.Stop();
    std::ofstream(conf) << lines << "listener 1883 127.0.0.1\n";
    broker_.Start({"/usr/sbin/mosquitto", "-c", conf, "-v"});
    return WaitUntil([&] { return broker_.Output().find("listen socket on port 1883") != std::string::npos; });
  }
  // The example's program with an MQTT item of these broker lines, downloaded over
  // `link`, and the controller in run mode.
  void DownloadWithBroker(const std::string& brokers, proglink::Link& link) {
    Bytes item;
    std::string error;
    ASSERT_TRUE(mqttcfg_tool::Build("status %R930\nenable %S7\n" + brokers, ".", TRELK_LIB, &item, &error)) << error;
    ASSERT_TRUE(ctl_.Connect(link));
    ASSERT_EQ(DownloadWhole(link, {{0, ReadFileBytes(std::string(EXAMPLE_DIR) + "/item-0.bin")}, {33, item}}),
              Status::Ok);
    ASSERT_EQ(link.SetMode(2), Status::Ok);
  }
  // The same over the fixture's link, which stays open for the test's reads and writes.
  void DownloadWithBroker(const std::string& brokers) { DownloadWithBroker(brokers, link_); }
  // A 16-bit %R register through the open link (-1 when it cannot be read).
  long Reg(uint32_t n) {
    Bytes v;
    if (link_.ReadRegister(32768 + 16 * (n - 1), 16, &v) != Status::Ok || v.size() < 2) return -1;
    return v[0] | (v[1] << 8);
  }
  bool SetReg(uint32_t n, uint16_t value) {
    return link_.WriteRegister(32768 + 16 * (n - 1), 16, {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)}) ==
           Status::Ok;
  }
  // Connection 0 of the status area at %R930: up (bit 3), and its QoS 1 and 2
  // messages not yet sent (%R939).
  bool Up() { return Reg(930) >= 0 && (Reg(930) & 8) != 0; }
  long Unsent() { return Reg(939); }
  // Writes `value` to a publish row's register while the broker is away and waits
  // until the add-on has taken it (one more message kept and not sent).
  bool Keep(uint32_t n, uint16_t value) {
    const long before = Unsent();
    return before >= 0 && SetReg(n, value) && WaitUntil([&] { return Unsent() == before + 1; });
  }
  // The values a `mosquitto_sub -v` printed for a topic, in the order it got them.
  static std::vector<unsigned> Values(const BgProc& sub, const std::string& topic) {
    std::vector<unsigned> v;
    std::istringstream in(sub.Output());
    for (std::string line; std::getline(in, line);)
      if (line.rfind(topic + " ", 0) == 0) v.push_back(static_cast<unsigned>(std::stoul(line.substr(topic.size() + 1))));
    return v;
  }
  // A QoS 2 row of client `clientId` takes 0, then 1..n while the link to the broker
  // is down (a forwarder between them, stopped and started again); `sub`, a QoS 2
  // subscriber of q/two, has then got n (or the wait ended).
  void KeepQoS2Backlog(const std::string& clientId, unsigned n, const BgProc& sub) {
    if (!Have("/usr/bin/socat")) GTEST_SKIP() << "socat is not installed";
    const std::vector<std::string> forward = {"/usr/bin/socat", "TCP-LISTEN:1884,bind=127.0.0.1,reuseaddr",
                                              "TCP:127.0.0.1:1883"};
    BgProc forwarder(forward);
    ASSERT_TRUE(Logged("\tq/two (QoS 2)")) << broker_.Output();
    DownloadWithBroker("broker b\n  host 127.0.0.1\n  port 1884\n  client-id " + clientId +
                       "\n  addon libtrelk.so\n  publish %R652 q/two qos 2\n");
    ASSERT_TRUE(WaitUntil([&] { return Values(sub, "q/two") == std::vector<unsigned>{0}; })) << sub.Output();
    forwarder.Stop();
    ASSERT_TRUE(WaitUntil([&] { return !Up(); }));
    for (unsigned v = 1; v <= n; ++v) ASSERT_TRUE(Keep(652, static_cast<uint16_t>(v))) << v;
    ASSERT_EQ(Unsent(), static_cast<long>(n));
    forwarder.Start(forward);
    EXPECT_TRUE(WaitUntil([&] {
      const std::vector<unsigned> v = Values(sub, "q/two");
      return !v.empty() && v.back() == n;
    })) << sub.Output();
  }
  // Waits until the broker's log shows `text` at least `times` times.
  bool Logged(const std::string& text, size_t times = 1) {
    return WaitUntil([&] {
      const std::string log = broker_.Output();
      size_t n = 0;
      for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
      return n >= times;
    });
  }
  TempRoot root_;
  BgProc broker_;
  ControllerProc ctl_{root_};
  proglink::Link link_;
};

std::vector<unsigned> Count(unsigned from, unsigned to) {
  std::vector<unsigned> v;
  for (unsigned i = from; i <= to; ++i) v.push_back(i);
  return v;
}

TEST_F(MqttOnTheController, TheExamplePublishesItsScanCountAndTakesR5) {
  ASSERT_EQ(Proglink({"--quiet", "download", EXAMPLE_DIR}), 0);
  ASSERT_EQ(Proglink({"mode", "run"}), 0);
  // The banner's two lines.
  BgProc sub({"/usr/bin/mosquitto_sub", "-h", "127.0.0.1", "-t", "controller/scans", "-v", "-C", "3"});
  EXPECT_EQ(sub.Wait(), 0);
  unsigned a = 0, b = 0;
  unsigned first = 0;
  EXPECT_EQ(std::sscanf(sub.Output().c_str(), "controller/scans %u\ncontroller/scans %u\ncontroller/scans %u", &first, &a,
                        &b),
            3)
      << sub.Output();
  // %R1 counts scans in 16 bits: a second apart it may have wrapped, never stood still.
  EXPECT_NE(a, b) << "the scan count goes on";
  // Subscribed once the broker has the example's subscription.
  ASSERT_TRUE(WaitUntil([&] { return broker_.Output().find("controller/r5/set (QoS") != std::string::npos; }));
  BgProc pub({"/usr/bin/mosquitto_pub", "-h", "127.0.0.1", "-t", "controller/r5/set", "-m", "42"});
  EXPECT_EQ(pub.Wait(), 0);
  std::string out;
  EXPECT_TRUE(WaitUntil([&] { return Proglink({"get", "%R5"}, &out) == 0 && out == "42\n"; })) << out;
  // The status area: configuration read and done, connection 0 up.
  EXPECT_EQ(Proglink({"get", "%R930"}, &out), 0);
  EXPECT_EQ(std::stoi(out) & 0x0B, 0x0B) << out;
}

// A set-point message that is not a whole decimal number in the register's range
// leaves the register as it was, is counted in the example's refused register
// (%R941) and told on the console.
TEST_F(MqttOnTheController, APayloadThatIsNotANumberInRangeLeavesTheRegister) {
  ASSERT_EQ(Proglink({"--quiet", "download", EXAMPLE_DIR}), 0);
  ASSERT_EQ(Proglink({"mode", "run"}), 0);
  ASSERT_TRUE(WaitUntil([&] { return broker_.Output().find("controller/r5/set (QoS") != std::string::npos; }));
  auto publish = [](const std::string& payload) {
    BgProc pub({"/usr/bin/mosquitto_pub", "-h", "127.0.0.1", "-t", "controller/r5/set", "-m", payload});
    return pub.Wait();
  };
  auto reg = [&](const char* r) {
    std::string out;
    return Proglink({"get", r}, &out) == 0 ? out : std::string("(get failed)");
  };
  ASSERT_EQ(publish("42"), 0);
  ASSERT_TRUE(WaitUntil([&] { return reg("%R5") == "42\n"; })) << reg("%R5");
  const char* refused[] = {"abc", "70000", "99999999999999999999", "12abc", "3.9", "0x10", "-32769", "1 2", "+"};
  unsigned n = 0;
  for (const char* payload : refused) {
    ASSERT_EQ(publish(payload), 0) << payload;
    ++n;
    EXPECT_TRUE(WaitUntil([&] { return reg("%R941") == std::to_string(n) + "\n"; })) << payload << ": " << reg("%R941");
    EXPECT_EQ(reg("%R5"), "42\n") << payload << " was written";
  }
  EXPECT_NE(ctl_.Stderr().find("payload \"abc\" on controller/r5/set refused: not a whole number in -32768..65535"),
            std::string::npos)
      << ctl_.Stderr();
  // What is taken: blanks around a number, a sign, the register's signed and unsigned range.
  struct Taken {
    const char* payload;
    const char* reads;
  } taken[] = {{"-1", "65535\n"}, {"+17", "17\n"}, {" 65534\r\n", "65534\n"}, {"-32768", "32768\n"}, {"0", "0\n"}};
  for (const Taken& t : taken) {
    ASSERT_EQ(publish(t.payload), 0) << t.payload;
    EXPECT_TRUE(WaitUntil([&] { return reg("%R5") == t.reads; })) << t.payload << ": " << reg("%R5");
  }
  EXPECT_EQ(reg("%R941"), std::to_string(n) + "\n") << "nothing taken is counted";
}

// The broker beside the controller restarted to refuse it ("not authorised"), then
// open again: the QoS 1 values of the refusal are counted as queued, the console
// says why, and a persistent subscriber gets every value, in order, none twice.
TEST_F(MqttOnTheController, QoS1ValuesOfARefusalArriveInOrderOnce) {
  auto restart = [&](bool anonymous) { return RestartBroker(anonymous); };
  ASSERT_TRUE(restart(true)) << broker_.Output();
  {
    // Closed again: the tool reads the registers below.
    proglink::Link link;
    ASSERT_NO_FATAL_FAILURE(DownloadWithBroker(
        "broker b\n  host 127.0.0.1\n  client-id e2e-ctl\n  addon libtrelk.so\n  publish %R1 q/scan qos 1 every 1\n",
        link));
  }
  BgProc sub({"/usr/bin/mosquitto_sub", "-h", "127.0.0.1", "-t", "q/scan", "-q", "1", "-c", "-i", "watcher", "-u",
              "watcher", "-P", "pw", "-v"});
  auto values = [&] { return Values(sub, "q/scan"); };
  ASSERT_TRUE(WaitUntil([&] { return values().size() >= 2; })) << sub.Output() << broker_.Output();
  ASSERT_TRUE(restart(false)) << broker_.Output();
  ASSERT_TRUE(WaitUntil([&] { return root_.read("/sim/console.log").find("not authorised (CONNACK 5)") != std::string::npos; }))
      << root_.read("/sim/console.log");
  std::string out;
  auto offline = [&] { return Proglink({"get", "%R939"}, &out) == 0 ? std::stoul(out) : 0ul; };
  ASSERT_TRUE(WaitUntil([&] { return offline() >= 5; })) << out;
  const size_t before = values().size();
  const unsigned long queued = offline();
  ASSERT_TRUE(restart(true)) << broker_.Output();
  ASSERT_TRUE(WaitUntil([&] { return offline() == 0 && values().size() >= before + queued; }))
      << out << "\n" << sub.Output();
  const std::vector<unsigned> v = values();
  for (size_t i = 1; i < v.size(); ++i) {
    const unsigned step = (v[i] - v[i - 1]) & 0xFFFF;  // %R1 counts scans in 16 bits
    EXPECT_TRUE(step > 0 && step < 0x8000) << "value " << i << ": " << v[i - 1] << " then " << v[i];
  }
}

// The broker away while two QoS 1 rows take more values than the 1024 kept: each
// row's later values replace its latest one not yet sent, the loss is counted in
// the status area (after the 8 connections' counters: %R983 from %R930) and told
// on the console when it starts and, with its count, when the broker is back;
// the broker then gets the kept values in order and each row's latest value.
TEST_F(MqttOnTheController, PastTheKeptBoundEachRowsLatestValueArrivesAndTheLossIsTold) {
  ASSERT_TRUE(RestartBroker(true)) << broker_.Output();
  // A persistent subscriber, so that it has every value whenever the controller comes back.
  {
    BgProc first({"/usr/bin/mosquitto_sub", "-h", "127.0.0.1", "-t", "q/#", "-q", "1", "-c", "-i", "watcher", "-E"});
    ASSERT_EQ(first.Wait(), 0) << first.Output();
  }
  broker_.Stop();
  ASSERT_NO_FATAL_FAILURE(DownloadWithBroker(
      "broker b\n  host 127.0.0.1\n  client-id e2e-bound\n  addon libtrelk.so\n  publish %R650 q/a qos 1\n"
      "  publish %R651 q/b qos 1\n"));
  // Values taken from the rows: kept and not yet sent (%R939), or lost (%R983).
  auto taken = [&] { return Reg(939) + Reg(983); };
  ASSERT_TRUE(WaitUntil([&] { return taken() == 2; })) << "the rows' first values, 0";
  long expected = 2;
  auto write = [&](uint32_t n, uint16_t v) {
    ++expected;
    return SetReg(n, v) && WaitUntil([&] { return taken() == expected; });
  };
  for (uint16_t v = 1; v <= 24; ++v) ASSERT_TRUE(write(651, v)) << v;
  for (uint16_t v = 1; v <= 1500; ++v) ASSERT_TRUE(write(650, v)) << v;
  for (uint16_t v = 25; v <= 40; ++v) ASSERT_TRUE(write(651, v)) << v;
  const long lost = Reg(983);
  EXPECT_EQ(Reg(939), 1026) << "1024 kept, and each row's latest value";
  EXPECT_EQ(lost, 1542 - 1026);
  const std::string started = "MQTT connection 0 (b): 1024 QoS 1 and 2 messages kept, the broker "
                              "takes no more: each publish row now keeps only its latest value";
  EXPECT_NE(root_.read("/sim/console.log").find(started), std::string::npos) << root_.read("/sim/console.log");
  ASSERT_TRUE(RestartBroker(true)) << broker_.Output();
  BgProc sub({"/usr/bin/mosquitto_sub", "-h", "127.0.0.1", "-t", "q/#", "-q", "1", "-c", "-i", "watcher", "-v"});
  auto values = [&](const std::string& topic) { return Values(sub, topic); };
  ASSERT_TRUE(WaitUntil([&] {
    return !values("q/a").empty() && values("q/a").back() == 1500 && !values("q/b").empty() &&
           values("q/b").back() == 40;
  }, std::chrono::seconds(120)))
      << sub.Output();
  // Each row: 0, 1, 2, ... as kept, then its latest value.
  const std::vector<unsigned> a = values("q/a"), b = values("q/b");
  for (const auto* row : {&a, &b})
    for (size_t i = 0; i + 1 < row->size(); ++i) EXPECT_EQ((*row)[i], i) << sub.Output();
  EXPECT_EQ(a.size() - 1 + b.size() - 1, 1024u) << sub.Output();
  const std::string end = std::to_string(lost) + " QoS 1 and 2 values were lost while the broker took no more";
  EXPECT_TRUE(WaitUntil([&] { return root_.read("/sim/console.log").find(end) != std::string::npos; }))
      << root_.read("/sim/console.log");
}

// The broker as shipped (mosquitto's defaults, started as the example's start
// script starts it) takes 20 QoS 2 messages in flight from a client and drops
// the rest after acknowledging them. A QoS 2 backlog kept while the link to it
// was down (a forwarder between them, stopped and started again) reaches a
// subscriber whole: in order, each once, no loss told.
TEST_F(MqttOnTheController, AQoS2BacklogReachesTheBrokerAsShippedWhole) {
  BgProc sub({"/usr/bin/mosquitto_sub", "-h", "127.0.0.1", "-t", "q/two", "-q", "2", "-v"});
  constexpr unsigned kBacklog = 200;  // fewer than the broker queues for a subscriber behind (1000)
  ASSERT_NO_FATAL_FAILURE(KeepQoS2Backlog("e2e-two", kBacklog, sub));
  EXPECT_EQ(Values(sub, "q/two"), Count(0, kBacklog)) << sub.Output();
  EXPECT_EQ(Unsent(), 0);
  EXPECT_EQ(Reg(983), 0) << "nothing counted lost";
  EXPECT_EQ(root_.read("/sim/console.log").find("were lost"), std::string::npos) << root_.read("/sim/console.log");
}

// A broker may take fewer QoS 2 messages in flight than its default: mosquitto set
// to one (`max_inflight_messages 1`, its own advice for messages in order)
// acknowledges the others and drops them, and MQTT 3.1.1 gives it no way to tell
// the client. The backlog reaches it whole all the same.
TEST_F(MqttOnTheController, AQoS2BacklogReachesABrokerThatTakesOneInFlightWhole) {
  ASSERT_TRUE(RestartBrokerWith("allow_anonymous true\nmax_inflight_messages 1\n")) << broker_.Output();
  BgProc sub({"/usr/bin/mosquitto_sub", "-h", "127.0.0.1", "-t", "q/two", "-q", "2", "-v"});
  constexpr unsigned kBacklog = 60;
  ASSERT_NO_FATAL_FAILURE(KeepQoS2Backlog("e2e-one", kBacklog, sub));
  EXPECT_EQ(Values(sub, "q/two"), Count(0, kBacklog)) << sub.Output();
}

// The QoS 1 and 2 messages the client keeps for a broker that is away live in RAM:
// a power-down says how many it loses, on the console, as the data log says its
// rows.
TEST_F(MqttOnTheController, APowerCutTellsTheKeptMessagesItLoses) {
  broker_.Stop();
  DownloadWithBroker("broker b\n  host 127.0.0.1\n  client-id e2e-cut\n  addon libtrelk.so\n"
                     "  publish %R650 q/one qos 1\n  publish %R652 q/two qos 2\n  publish %R654 q/zero\n");
  ASSERT_TRUE(WaitUntil([&] { return Unsent() == 2; })) << "each QoS 1 and 2 row's first value, 0";
  for (uint16_t v = 1; v <= 20; ++v) {
    ASSERT_TRUE(Keep(650, v)) << v;
    ASSERT_TRUE(Keep(652, v)) << v;
  }
  ASSERT_TRUE(SetReg(654, 5));  // QoS 0: dropped while the broker is away, never kept
  ASSERT_EQ(RunTool({BOARD_BINARY, "power-cut"}, root_.dir()).code, 0);
  ctl_.Stop(0);
  const std::string console = root_.read("/sim/console.log");
  EXPECT_NE(console.find("MQTT connection 0 (b): 42 QoS 1 and 2 messages not yet acknowledged by the broker are "
                         "lost: they are kept in RAM only, not over a power-down"),
            std::string::npos)
      << console;
}

// A download that leaves the MQTT rows as they were rebuilds the connection; it
// sends no row's value again, wherever the download put the row: a QoS 2 subscriber
// gets each value once. The downloads: the data log's item alone, the MQTT item
// with the rows swapped, and the MQTT item without the row before the QoS 2 one.
TEST_F(MqttOnTheController, ADownloadThatLeavesTheRowsSendsNothingForThem) {
  BgProc sub({"/usr/bin/mosquitto_sub", "-h", "127.0.0.1", "-t", "q/#", "-q", "2", "-v"});
  ASSERT_TRUE(Logged("\tq/# (QoS 2)")) << broker_.Output();
  const std::string broker = "broker b\n  host 127.0.0.1\n  client-id e2e-dl\n  addon libtrelk.so\n";
  const std::string one = "  publish %R650 q/one qos 1\n", two = "  publish %R652 q/two qos 2\n",
                    set = "  subscribe q/set %R656\n";
  DownloadWithBroker(broker + one + two + set);
  ASSERT_TRUE(SetReg(650, 7));
  ASSERT_TRUE(SetReg(652, 9));
  ASSERT_TRUE(WaitUntil([&] { return !Values(sub, "q/one").empty() && Values(sub, "q/one").back() == 7 &&
                                     !Values(sub, "q/two").empty() && Values(sub, "q/two").back() == 9; }))
      << sub.Output();
  ASSERT_TRUE(Logged("e2e-dl 0 q/set")) << broker_.Output();
  auto mqttItem = [&](const std::string& rows) {
    Bytes item;
    std::string error;
    EXPECT_TRUE(mqttcfg_tool::Build("status %R930\nenable %S7\n" + broker + rows + set, ".", TRELK_LIB, &item, &error))
        << error;
    return item;
  };
  struct Case {
    const char* what;
    std::vector<std::pair<uint8_t, Bytes>> items;
    bool hasOne;  // the QoS 1 row is still there
  } const cases[] = {
      {"the data log alone", {{22, ReadFileBytes(std::string(EXAMPLE_DIR) + "/item-22.bin")}}, true},
      {"the rows swapped", {{33, mqttItem(two + one)}}, true},
      {"the row before gone", {{33, mqttItem(two)}}, false},
  };
  size_t subscribed = 1;
  uint16_t value = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<unsigned> before1 = Values(sub, "q/one"), before2 = Values(sub, "q/two");
    ASSERT_EQ(DownloadWhole(link_, c.items), Status::Ok);
    ASSERT_EQ(link_.SetMode(2), Status::Ok);
    // The rebuilt connection has run its first pass once it subscribes again.
    ASSERT_TRUE(Logged("e2e-dl 0 q/set", ++subscribed)) << broker_.Output();
    ++value;
    ASSERT_TRUE(SetReg(650, value));
    ASSERT_TRUE(SetReg(652, value));
    ASSERT_TRUE(WaitUntil([&] {
      return Values(sub, "q/two").back() == value && (!c.hasOne || Values(sub, "q/one").back() == value);
    })) << sub.Output();
    std::vector<unsigned> want1 = before1, want2 = before2;
    if (c.hasOne) want1.push_back(value);
    want2.push_back(value);
    EXPECT_EQ(Values(sub, "q/one"), want1) << sub.Output();
    EXPECT_EQ(Values(sub, "q/two"), want2) << sub.Output();
  }
}

TEST_F(MqttOnTheController, AKilledControllerLeavesItsWillAndDeathCertificate) {
  const std::string text =
      "enable %S7\n"
      "broker a\n  host 127.0.0.1\n  client-id will-a\n  will plant/dead a-gone qos 1\n"
      "broker b\n  host 127.0.0.1\n  client-id will-b\n  ndeath spBv1.0 plant node7 qos 1\n";
  Bytes item;
  std::string error;
  ASSERT_TRUE(mqttcfg_tool::Build(text, ".", "", &item, &error)) << error;
  {
  proglink::Link link;
  ASSERT_TRUE(ctl_.Connect(link));
  ASSERT_EQ(DownloadWhole(link, {{0, ReadFileBytes(std::string(EXAMPLE_DIR) + "/item-0.bin")}, {33, item}}),
            Status::Ok);
  ASSERT_EQ(link.SetMode(2), Status::Ok);
  }
  ASSERT_TRUE(WaitUntil([&] {
    const std::string log = broker_.Output();
    return log.find(" as will-a ") != std::string::npos && log.find(" as will-b ") != std::string::npos;
  })) << broker_.Output();
  BgProc sub({"/usr/bin/mosquitto_sub", "-h", "127.0.0.1", "-t", "#", "-v", "-C", "2"});
  ASSERT_TRUE(WaitUntil([&] { return broker_.Output().find("\t# (QoS") != std::string::npos; }));
  ctl_.Stop(SIGKILL);
  EXPECT_EQ(sub.Wait(), 0) << sub.Output();
  EXPECT_NE(sub.Output().find("plant/dead a-gone"), std::string::npos) << sub.Output();
  EXPECT_NE(sub.Output().find("spBv1.0/plant/NDEATH/node7"), std::string::npos) << sub.Output();
}

// A configuration downloaded while the controller is stopped (a download always
// stops it) is the one that runs at the next run: the broker sees the new clients
// and their subscriptions, the old clients go, and so does a connection that the
// new item no longer has.
TEST_F(MqttOnTheController, AConfigurationDownloadedWhileStoppedRunsAtTheNextRun) {
  ASSERT_EQ(Proglink({"--quiet", "download", EXAMPLE_DIR}), 0);
  ASSERT_EQ(Proglink({"mode", "run"}), 0);
  ASSERT_TRUE(WaitUntil([&] { return broker_.Output().find("\tcontroller/r5/set (QoS") != std::string::npos; }))
      << broker_.Output();
  auto download = [&](const std::string& brokers) {
    Bytes item;
    std::string error;
    if (!mqttcfg_tool::Build("status %R930\nenable %S7\n" + brokers, ".", TRELK_LIB, &item, &error)) return error;
    const std::string file = root_.path("/item-33.bin");
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(item.data()), static_cast<std::streamsize>(item.size()));
    if (Proglink({"--quiet", "download", "33:" + file}) != 0) return std::string("download refused");
    if (Proglink({"mode", "run"}) != 0) return std::string("mode run refused");
    return std::string();
  };
  auto logged = [&](const std::vector<std::string>& lines) {
    return WaitUntil([&] {
      const std::string log = broker_.Output();
      for (const std::string& l : lines)
        if (log.find(l) == std::string::npos) return false;
      return true;
    });
  };
  ASSERT_EQ(download("broker a\n  host 127.0.0.1\n  client-id second-a\n  addon libtrelk.so\n"
                     "  subscribe plant/second/set %R6\n"
                     "broker b\n  host 127.0.0.1\n  client-id second-b\n  addon libtrelk.so\n"),
            "");
  EXPECT_TRUE(logged({" as second-a ", "second-a 0 plant/second/set", " as second-b ",
                      "Client example-controller disconnected"}))
      << broker_.Output();
  BgProc pub({"/usr/bin/mosquitto_pub", "-h", "127.0.0.1", "-t", "plant/second/set", "-m", "77"});
  EXPECT_EQ(pub.Wait(), 0);
  std::string out;
  EXPECT_TRUE(WaitUntil([&] { return Proglink({"get", "%R6"}, &out) == 0 && out == "77\n"; })) << out;
  // One connection fewer.
  ASSERT_EQ(download("broker a\n  host 127.0.0.1\n  client-id third-a\n  addon libtrelk.so\n"), "");
  EXPECT_TRUE(logged({" as third-a ", "Client second-a disconnected", "Client second-b disconnected"}))
      << broker_.Output();
}

}  // namespace
