// The resolver against dnsmasq on the test's own loopback, and its answer
// reader on hand-made messages.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "bg_proc.h"
#include "comm/netcfg/dns.h"
#include "support/own_netns.h"
#include "support/temp_root.h"
#include "support/wait_until.h"

namespace {

// Drives a resolver that is polled: each dnsResolve call takes it one step, and a positive result
// means call again, 0 means the address text is in the buffer, a negative one means failure. The
// fixture gives every test a reset resolver, a temporary root for /etc/resolv.conf and a clock
// that moves only when a test adds to g_now, so time-outs are reached without waiting. Look-ups go
// to a real dnsmasq or to a socket that stays silent. The plain tests at the end need no network
// and pass byte arrays straight to the query builder and the answer reader.
u32 g_now = 0;
u32 FakeTick() { return g_now; }

class Dns : public ::testing::Test {
 protected:
  // A skip here still runs TearDown, so TearDown must work when nothing was set up.
  void SetUp() override {
    if (!OwnNetworkNamespace()) GTEST_SKIP() << "needs a network namespace of its own (root)";
    Dns_Reset();
    Dns_SetTickSource(FakeTick);
    g_now = 1000;
    ::mkdir(root_.path("/etc").c_str(), 0755);
  }
  // Takes the fake clock away again, so that code run after this test does not see a clock that
  // stands still.
  void TearDown() override { Dns_SetTickSource(nullptr); }
  // The temporary stream closes at the end of the statement, so the whole text is on disk before
  // the next dnsResolve call.
  void ResolvConf(const std::string& text) { std::ofstream(root_.path("/etc/resolv.conf")) << text; }
  // A name server that takes queries and never answers, made the resolver's: its socket.
  int SilentNameServer() {
    const int quiet = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in s{};
    s.sin_family = AF_INET;
    s.sin_port = htons(53);
    s.sin_addr.s_addr = htonl(0x7F000005);
    if (::bind(quiet, reinterpret_cast<sockaddr*>(&s), sizeof s) != 0) {
      ::close(quiet);
      return -1;
    }
    ResolvConf("nameserver 127.0.0.5\n");
    return quiet;
  }
  // Steps until the resolver finishes; its result.
  int Resolve(const char* name, std::string* addr) {
    char out[64] = {};
    int r = 1;
    // g_now stands still in this loop, so the resolver's own time-out cannot end it. If WaitUntil
    // gives up first, r is still positive and matches neither success nor failure in the caller.
    WaitUntil([&] { return (r = dnsResolve(name, out)) <= 0; });
    *addr = out;
    return r;
  }
  bool StartDnsmasq(const std::vector<std::string>& extra) {
    if (::access("/usr/sbin/dnsmasq", X_OK) != 0) return false;
    // -k keeps dnsmasq in the foreground, as a child that BgProc can stop. --listen-address with
    // --bind-interfaces leaves port 53 of the other loopback addresses to the tests' own sockets.
    std::vector<std::string> argv = {"/usr/sbin/dnsmasq", "-k", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                                     "--port=53", "--listen-address=127.0.0.1", "--bind-interfaces", "--user=root",
                                     "--pid-file="};
    argv.insert(argv.end(), extra.begin(), extra.end());
    dnsmasq_.Start(argv);
    // Ready once it answers a name it knows.
    return WaitUntil([&] {
      const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(53);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      u8 q[512];
      const size_t n = Dns_BuildQuery("ready.test", 7, q, sizeof q);
      // A probe sent before dnsmasq listens gets no reply, and recv would block for good; after
      // 200 ms it gives up and WaitUntil tries again.
      timeval tv{0, 200000};
      ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ::sendto(s, q, n, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
      const bool ok = ::recv(s, q, sizeof q, 0) > 0;
      ::close(s);
      return ok;
    });
  }
  TempRoot root_;
  BgProc dnsmasq_;
};

TEST_F(Dns, AnAliasThenItsAddressGivesTheAddress) {
  if (!StartDnsmasq({"--host-record=real.test,10.1.2.3", "--cname=alias.test,real.test",
                     "--address=/ready.test/127.0.0.9"}))
    GTEST_SKIP() << "dnsmasq is not installed";
  ResolvConf("# the test's name server\nnameserver 127.0.0.1\n");
  std::string a;
  EXPECT_EQ(Resolve("alias.test", &a), 0);
  EXPECT_EQ(a, "10.1.2.3");
  EXPECT_EQ(Resolve("real.test", &a), 0);
  EXPECT_EQ(a, "10.1.2.3");
  EXPECT_EQ(Resolve("unknown.test", &a), -1) << "an answer without an address";
}

TEST_F(Dns, OnlyTheFirstOfThreeNameServersIsAsked) {
  if (!StartDnsmasq({"--address=/broker.test/10.9.8.7", "--address=/ready.test/127.0.0.9"}))
    GTEST_SKIP() << "dnsmasq is not installed";
  // Two listeners that must hear nothing.
  int others[2];
  for (int i = 0; i < 2; ++i) {
    others[i] = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    a.sin_addr.s_addr = htonl(0x7F000002 + i);
    ASSERT_EQ(::bind(others[i], reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  ResolvConf("nameserver 127.0.0.1\nnameserver 127.0.0.2\nnameserver\t127.0.0.3\n");
  std::string a;
  EXPECT_EQ(Resolve("broker.test", &a), 0);
  EXPECT_EQ(a, "10.9.8.7");
  u8 buf[64];
  // The sockets do not block, so a negative recv means that no query was waiting there once the
  // look-up had finished.
  for (int s : others) {
    EXPECT_LT(::recv(s, buf, sizeof buf, 0), 0);
    ::close(s);
  }
}

TEST_F(Dns, NoResolverFileAndSilence) {
  std::string a;
  char out[32];
  // No test step has written a resolver file yet, which gives -2.
  EXPECT_EQ(dnsResolve("x.test", out), -2);
  EXPECT_EQ(dnsResolve("x.test", out), -2) << "every call";
  const int quiet = SilentNameServer();
  ASSERT_GE(quiet, 0);
  EXPECT_EQ(dnsResolve("x.test", out), 2);
  EXPECT_EQ(dnsResolve("x.test", out), 1);
  u8 q[512];
  // More than 12 bytes means that something follows the fixed DNS header.
  EXPECT_GT(::recv(quiet, q, sizeof q, 0), 12) << "the query went out";
  // The wait lasts 100000 ticks: at 99999 the query is still pending, and the one tick added next
  // ends it with -6. That is 10 s, on the scale where 300000 ticks are 30 s.
  g_now += 99999;
  EXPECT_EQ(dnsResolve("x.test", out), 1);
  g_now += 1;
  EXPECT_EQ(dnsResolve("x.test", out), -6);
  EXPECT_EQ(dnsResolve("x.test", out), 2) << "open again from the start";
  ::close(quiet);
}

// An address given as the host is the answer, with nothing asked: no resolver
// file is needed, and a query in flight for another name does not hold it up.
TEST_F(Dns, AnAddressIsItsOwnAnswer) {
  char out[32] = {};
  for (const char* quad : {"10.1.2.3", "127.0.0.1", "0.0.0.0"}) {
    EXPECT_EQ(dnsResolve(quad, out), 0) << quad;
    EXPECT_STREQ(out, quad);
  }
  const int quiet = SilentNameServer();
  ASSERT_GE(quiet, 0);
  EXPECT_EQ(dnsResolve("x.test", out), 2);
  EXPECT_EQ(dnsResolve("x.test", out), 1) << "another name's query in flight";
  EXPECT_EQ(dnsResolve("10.9.8.7", out), 0);
  EXPECT_STREQ(out, "10.9.8.7");
  ::close(quiet);
}

// The resolver file is opened by the first look-up only; a look at it, once in
// 30 s at most, reads it again only when it changed.
TEST_F(Dns, TheResolverFileIsReadOnceAndAgainOnlyWhenItChanged) {
  if (!StartDnsmasq({"--address=/broker.test/10.9.8.7", "--address=/ready.test/127.0.0.9"}))
    GTEST_SKIP() << "dnsmasq is not installed";
  ResolvConf("nameserver 127.0.0.1\n");
  // The directory is watched, not the file: a watch on the file would stay with the old inode
  // after the rename below. The first ResolvConf comes before the watch, so its open is not
  // counted.
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(::inotify_add_watch(watch, root_.path("/etc").c_str(), IN_OPEN), 0);
  int opened = 0;
  // Drains the waiting events and returns the running total since the watch began, so later checks
  // compare with an earlier total.
  auto opens = [&] {
    alignas(inotify_event) char buf[4096];
    for (ssize_t n; (n = ::read(watch, buf, sizeof buf)) > 0;)
      for (char* p = buf; p < buf + n; p += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(p)->len)
        if (std::string(reinterpret_cast<inotify_event*>(p)->name) == "resolv.conf") ++opened;
    return opened;
  };
  auto lookups = [&](int n) {
    for (int i = 0; i < n; ++i) {
      std::string a;
      ASSERT_EQ(Resolve("broker.test", &a), 0) << i;
      EXPECT_EQ(a, "10.9.8.7");
    }
  };
  lookups(3);
  EXPECT_EQ(opens(), 1) << "opened at each look-up";
  // 30 s on, a look at the file is due, but finding it unchanged must not open it.
  g_now += 300000;
  lookups(3);
  EXPECT_EQ(opens(), 1) << "opened again unchanged";
  // Another file in its place (as a network manager writes one).
  const std::string conf = root_.path("/etc/resolv.conf");
  // Writing the .new file raises an open event too, but under another name, which opens() passes
  // over. The rename then puts a new inode in place without opening it.
  std::ofstream(conf + ".new") << "# written anew\nnameserver 127.0.0.1\n";
  ASSERT_EQ(::rename((conf + ".new").c_str(), conf.c_str()), 0);
  const int before = opens();
  lookups(2);
  EXPECT_EQ(opens(), before) << "looked at again within 30 s";
  g_now += 300000;
  lookups(2);
  EXPECT_EQ(opens(), before + 1) << "the changed file read once";
  ::close(watch);
}

TEST_F(Dns, ACallerWithAnotherNameWaitsItsTurn) {
  if (!StartDnsmasq({"--address=/one.test/10.0.0.1", "--address=/two.test/10.0.0.2", "--address=/ready.test/127.0.0.9"}))
    GTEST_SKIP() << "dnsmasq is not installed";
  ResolvConf("nameserver 127.0.0.1\n");
  char one[32] = {}, two[32] = {};
  int r1 = 1, r2 = 1;
  WaitUntil([&] {
    // A name that has its address is not asked again, which leaves the resolver free for the other
    // one.
    if (r1 != 0) r1 = dnsResolve("one.test", one);
    if (r2 != 0) r2 = dnsResolve("two.test", two);
    return r1 <= 0 && r2 <= 0;
  });
  EXPECT_EQ(r1, 0);
  EXPECT_EQ(r2, 0);
  EXPECT_STREQ(one, "10.0.0.1");
  EXPECT_STREQ(two, "10.0.0.2");
}

// Answers by hand: header, our question, then records.
std::vector<u8> Answer(u16 id, u16 count, const std::vector<std::vector<u8>>& records, size_t* qLen) {
  u8 q[512];
  const size_t n = Dns_BuildQuery("a.test", id, q, sizeof q);
  std::vector<u8> m(q, q + n);
  m[2] |= 0x80;
  m[6] = static_cast<u8>(count >> 8);
  m[7] = static_cast<u8>(count);
  for (const auto& r : records) m.insert(m.end(), r.begin(), r.end());
  *qLen = n - 12;
  return m;
}
// Builds one record with class 1 and a TTL of 60. The default name C0 0C is a compression pointer
// to offset 12, where the question's name starts.
std::vector<u8> Rec(u16 type, std::vector<u8> rdata, std::vector<u8> name = {0xC0, 12}) {
  std::vector<u8> r = name;
  const u8 fixed[] = {static_cast<u8>(type >> 8), static_cast<u8>(type), 0, 1, 0, 0, 0, 60,
                      static_cast<u8>(rdata.size() >> 8), static_cast<u8>(rdata.size())};
  r.insert(r.end(), fixed, fixed + 10);
  r.insert(r.end(), rdata.begin(), rdata.end());
  return r;
}

// The reader is told to expect id 5. The 4-byte alias has the length of an IPv4 address, so the
// record type must decide, not the length. The malformed cases claim more than is there: 9 records
// with 1 sent, 0x4000 data bytes with 2 sent, a 63-byte label with 1 byte sent.
TEST(DnsAnswer, ReadsStayInsideTheAnswer) {
  struct Case {
    const char* what;
    u16 id, count;
    std::vector<std::vector<u8>> records;
    bool found;
    u8 addr[4];
  } cases[] = {
      {"an A record", 5, 1, {Rec(1, {10, 0, 0, 7})}, true, {10, 0, 0, 7}},
      {"another query's answer", 4, 1, {Rec(1, {10, 0, 0, 7})}, false, {}},
      {"a 4-byte alias before the A record", 5, 2, {Rec(5, {1, 'x', 0xC0, 12}), Rec(1, {1, 2, 3, 4})}, true, {1, 2, 3, 4}},
      {"an uncompressed owner name", 5, 1, {Rec(1, {9, 9, 9, 9}, {1, 'a', 4, 't', 'e', 's', 't', 0})}, true, {9, 9, 9, 9}},
      {"more records counted than sent", 5, 9, {Rec(5, {0xC0, 12})}, false, {}},
      {"an RDLENGTH past the end", 5, 1, {{0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0x40, 0, 1, 2}}, false, {}},
      {"a label running off the end", 5, 1, {{0x3F, 'a'}}, false, {}},
      {"no answers", 5, 0, {}, false, {}},
  };
  for (const Case& c : cases) {
    size_t qLen = 0;
    const std::vector<u8> m = Answer(c.id, c.count, c.records, &qLen);
    u8 a[4] = {};
    EXPECT_EQ(Dns_ParseAnswer(m.data(), m.size(), 5, qLen, a), c.found) << c.what;
    if (c.found) {
      EXPECT_EQ(std::vector<u8>(a, a + 4), std::vector<u8>(c.addr, c.addr + 4)) << c.what;
    }
  }
  u8 a[4];
  // With a length of 0 the answer must be refused before the header is read, as there is no buffer
  // behind it.
  EXPECT_FALSE(Dns_ParseAnswer(nullptr, 0, 5, 0, a));
}

TEST(DnsQuery, LabelFormAndRefusedNames) {
  u8 q[64];
  const size_t n = Dns_BuildQuery("ab.c", 0x1234, q, sizeof q);
  // The id goes out low byte first, 0x1234 as 34 12, while the counts, type and class are high
  // byte first. Each label follows its length, and a 0 ends the name.
  const std::vector<u8> want = {0x34, 0x12, 0x01, 0x80, 0, 1, 0, 0, 0, 0, 0, 0, 2, 'a', 'b', 1, 'c', 0, 0, 1, 0, 1};
  EXPECT_EQ(std::vector<u8>(q, q + n), want);
  // An empty label would be written as a 0 length, which ends a name, so the rest would be
  // misread; 0 is returned for no query built.
  EXPECT_EQ(Dns_BuildQuery("a..b", 1, q, sizeof q), 0u);
  EXPECT_EQ(Dns_BuildQuery("", 1, q, sizeof q), 0u);
  // A DNS label holds at most 63 bytes, one fewer than this name has.
  EXPECT_EQ(Dns_BuildQuery(std::string(64, 'x').c_str(), 1, q, sizeof q), 0u);
}

}  // namespace
