// The running controller on the network: a downloaded network configuration,
// the master script's lines, and Modbus masters against the controller's port
// 502. The test moves itself into a network namespace of its own (root) so the
// controller binds the real ports on a private loopback.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include <arpa/inet.h>
#include <netinet/in.h>

#include "cfg_builder.h"
#include "core/progstore/controller_proc.h"
#include "peers.h"
#include "support/loopback.h"
#include "support/wait_until.h"
#include "tools/proglink/tcp_link.h"
#include "support/own_netns.h"
#include "support/zelan_client.h"

namespace {

using proglink::Bytes;
using proglink::Link;
using proglink::Status;

constexpr uint32_t kR1 = 32768 + 16 * 499;  // %R500, untouched by the example program

TEST(ControllerOnTheNetwork, DownloadedConfigurationServesModbusMasters) {
  if (!OwnNetworkNamespace())
    GTEST_SKIP() << "needs a network namespace of its own (run as root); without root start the controller "
                    "with CONTROLLER_PORT_OFFSET set and point the master at 502 + offset";
  if (!HavePeer("/usr/bin/mbpoll")) GTEST_SKIP() << "mbpoll is not installed";
  TempRoot root;
  ControllerProc ctl(root);
  ASSERT_TRUE(ctl.Start());
  Link link;
  ASSERT_TRUE(ctl.Connect(link));
  const Bytes ladder = ReadFileBytes(std::string(EXAMPLE_DIR) + "/item-0.bin");
  ASSERT_FALSE(ladder.empty());
  CfgBlock eth0(0xC0A80105, 0xFFFFFF00);
  eth0.General(1u << 15, 0, 0x0A010203, {{0, 0}, {0, 0}, {0, 0}}).Texts(true, {{"op", "pw", ""}});
  Bytes io = eth0.Bytes();
  for (u8 b : {0, 0, 0xFF, 0xFF}) io.push_back(b);
  ASSERT_EQ(DownloadWhole(link, {{0, ladder}, {5, io}}), Status::Ok);
  ASSERT_EQ(link.SetMode(2), Status::Ok);
  ASSERT_EQ(link.WriteRegister(kR1, 16, {0xD2, 0x04}), Status::Ok);  // 1234
  std::string out;
  int rc = -1;
  const std::vector<std::string> read = {"/usr/bin/mbpoll", "-m", "tcp", "-p", "502", "-a", "1", "-t", "4",
                                         "-0", "-r", "3499", "-1", "-o", "2", "127.0.0.1"};
  // The port opens once the new configuration is taken: asked again until it answers.
  WaitUntil([&] { return (rc = RunPeer(read, [] {}, &out)) == 0; });
  ASSERT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("[3499]: \t1234"), std::string::npos) << out;
  ASSERT_EQ(RunPeer({"/usr/bin/mbpoll", "-m", "tcp", "-p", "502", "-a", "1", "-t", "4", "-0", "-r", "3500",
                     "127.0.0.1", "777"},
                    [] {}, &out),
            0)
      << out;
  Bytes v;
  ASSERT_EQ(link.ReadRegister(kR1 + 16, 16, &v), Status::Ok);
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0] | v[1] << 8, 777);
  {
    // A write and a read of it in one segment: both answered, in order.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(502);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const u8 two[] = {0, 1, 0, 0, 0, 6, 1, 6, 0x0D, 0xAD, 0x01, 0x2C,   // %R502 := 300
                      0, 2, 0, 0, 0, 6, 1, 3, 0x0D, 0xAD, 0x00, 0x01};  // read %R502
    ASSERT_EQ(::send(fd, two, sizeof two, 0), static_cast<ssize_t>(sizeof two));
    timeval tv{60, 0};  // a bound only: a loaded machine answers late
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    u8 r[23] = {};
    EXPECT_EQ(::recv(fd, r, sizeof r, MSG_WAITALL), 23);
    const u8 want[] = {0, 1, 0, 0, 0, 6, 1, 6, 0x0D, 0xAD, 0x01, 0x2C, 0, 2, 0, 0, 0, 5, 1, 3, 2, 0x01, 0x2C};
    EXPECT_EQ(Bytes(r, r + 23), Bytes(want, want + 23));
    ::close(fd);
  }
  // The configuration change reached the master script and its FTP files.
  std::string log;
  WaitUntil([&] {
    log = root.read("/sim/master.log");
    return log.find("startall") != std::string::npos && log.find("dnsSet_4_0_10.1.2.3") != std::string::npos;
  });
  EXPECT_NE(log.find("stopall"), std::string::npos) << log;
  EXPECT_NE(log.find("startall"), std::string::npos) << log;
  EXPECT_NE(log.find("dnsSet_4_0_10.1.2.3"), std::string::npos) << log;
  EXPECT_EQ(root.read("/opt/varnel/ftp/newpwdfile1"), "op:pw\n");
  EXPECT_EQ(root.read("/opt/varnel/main_conf"), "ftp0\n");
}

}  // namespace

namespace {

TEST(ControllerOnTheNetwork, ProgrammingLinkOverTcpAndTheBusyAnswer) {
  if (!OwnNetworkNamespace()) GTEST_SKIP() << "needs a network namespace of its own (run as root)";
  TempRoot root;
  ControllerProc ctl(root);
  ASSERT_TRUE(ctl.Start());
  proglink::TcpOptions opt;
  opt.login = true;
  std::string terminal, error;
  bool started = false;
  WaitUntil([&] { return started = proglink::TcpLink_Start("127.0.0.1:18501", opt, &terminal, &error); });
  ASSERT_TRUE(started) << error;
  Link tcp;
  tcp.SetTimeoutMs(5000);
  ASSERT_TRUE(tcp.Open(terminal));
  Bytes id;
  ASSERT_EQ(tcp.Query(9, {}, &id), Status::Ok);
  ASSERT_EQ(id.size(), 1u);
  tcp.SetNode(id[0]);
  const Bytes ladder = ReadFileBytes(std::string(EXAMPLE_DIR) + "/item-0.bin");
  ASSERT_EQ(tcp.SetMode(0), Status::Ok);
  // Held with a time-out a loaded machine meets: the hold outlasts the second client's
  // exchange, and no frame of the download below comes after the reply time-out.
  ASSERT_EQ(tcp.CommLock(true, 10000), Status::Ok);
  // While this client holds the link, a second one is told it is busy.
  {
    // The header, then as many data bytes as it announces: waiting for more would
    // only end at the time-out, and by then this client's hold may have run out.
    const int fd = zelan_client::Connect();
    ASSERT_GE(fd, 0);
    const zelan_client::Reply r = zelan_client::Exchange(fd, {9, 0, 0xF7});
    EXPECT_EQ(r.status, 8) << "status busy";
    EXPECT_EQ(r.data, Bytes{0x60});
    ::close(fd);
  }
  uint64_t seen = 0;
  ASSERT_EQ(tcp.Download(0, ladder, {}, [&](uint64_t d, uint64_t) { seen = d; }), Status::Ok);
  EXPECT_EQ(seen, ladder.size());
  ASSERT_EQ(tcp.CommLock(false), Status::Ok);
  Bytes back;
  ASSERT_EQ(tcp.Upload(0, {}, &back), Status::Ok);
  EXPECT_EQ(back, ladder);
  ASSERT_EQ(tcp.SetMode(2), Status::Ok);
  ASSERT_EQ(tcp.WriteRegister(kR1, 16, {0x39, 0x30}), Status::Ok);
  Bytes v;
  ASSERT_EQ(tcp.ReadRegister(kR1, 16, &v), Status::Ok);
  EXPECT_EQ(v, (Bytes{0x39, 0x30}));
}

// One data message to the programming link over TCP (a node-id query); the
// answer's status byte and first data byte.
struct LinkAnswer {
  int status = -1, data = -1;
};
LinkAnswer AskOverTcp(int fd) {
  const zelan_client::Reply r = zelan_client::Exchange(fd, {9, 0, 0xF7});
  if (r.data.empty()) return {};
  return {r.status, r.data[0]};
}

// A request over TCP while the USB port holds the command processor is told
// the link is busy, as often as it asks; once the USB port let go, the next
// request is served (the busy answer does not outlast its holder).
TEST(ControllerOnTheNetwork, TheProgrammingLinkOverTcpIsBusyOnlyWhileAnotherPortHoldsIt) {
  if (!OwnNetworkNamespace()) GTEST_SKIP() << "needs a network namespace of its own (run as root)";
  TempRoot root;
  ControllerProc ctl(root);
  ASSERT_TRUE(ctl.Start());
  Link usb;
  ASSERT_TRUE(ctl.Connect(usb));
  ASSERT_EQ(usb.CommLock(true), Status::Ok);
  const int fd = zelan_client::Connect();
  ASSERT_GE(fd, 0);
  // The command processor's busy answer, then the link's own (status 8).
  for (int i = 0; i < 3; ++i) {
    const LinkAnswer a = AskOverTcp(fd);
    EXPECT_EQ(a.data, 0x60) << "request " << i << " while the USB port holds the link";
    if (i) {
      EXPECT_EQ(a.status, 8) << "request " << i;
    }
  }
  ASSERT_EQ(usb.CommLock(false), Status::Ok);
  Bytes id;
  ASSERT_EQ(usb.Query(9, {}, &id), Status::Ok);  // an exchange after the release: it ended
  // A busy answer may still cross the end of that exchange; a few requests
  // (each a round trip, far less than any time-out) see the link free.
  LinkAnswer a{8, 0x60};
  for (int i = 0; i < 20 && a.data == 0x60; ++i) a = AskOverTcp(fd);
  EXPECT_EQ(a.status, 0);
  EXPECT_NE(a.data, 0x60) << "the link over TCP stayed busy after the USB port let go";
  EXPECT_NE(a.data, -1) << "no answer";
  ::close(fd);
}

// A request longer than the mailbox's 67-byte receive block, sent in one message, is
// taken whole: a file command naming a folder of 80 characters makes that folder. A
// frame longer than the command processor takes is refused (0x09), not left
// unanswered.
TEST(ControllerOnTheNetwork, ARequestLongerThanTheMailboxBlockIsTakenWhole) {
  if (!OwnNetworkNamespace()) GTEST_SKIP() << "needs a network namespace of its own (run as root)";
  TempRoot root;
  ControllerProc ctl(root);
  ASSERT_TRUE(ctl.Start());
  const int fd = zelan_client::Connect();
  ASSERT_GE(fd, 0);
  const zelan_client::Reply id = zelan_client::Exchange(fd, Link::Frame(0, 9, {}));
  ASSERT_EQ(id.data.size(), 4u);
  const std::string name = "FOLDER" + std::string(74, 'X');
  const std::string text = "mkd Z:\\" + name;
  Bytes request = {id.data[2]};
  request.insert(request.end(), text.begin(), text.end());
  const zelan_client::Reply made = zelan_client::Exchange(fd, Link::Frame(0, 28, request));
  ASSERT_EQ(made.data.size(), 5u) << "a frame of the result (" << made.data.size() << " bytes)";
  EXPECT_EQ(made.data[2] | made.data[3] << 8, 257) << "the folder made";
  struct stat st {};
  EXPECT_EQ(::stat(root.path(("/mnt/cfg/" + name).c_str()).c_str(), &st), 0) << "named whole";
  // Data beyond the command buffer (1024 bytes), in one message the link takes.
  const zelan_client::Reply tooLong = zelan_client::Exchange(fd, Link::Frame(0, 24, Bytes(1100, id.data[2])));
  EXPECT_EQ(tooLong.data, Bytes{0x09});
  EXPECT_EQ(zelan_client::Exchange(fd, Link::Frame(0, 9, {})).data, id.data) << "and the link goes on";
  ::close(fd);
}

}  // namespace
