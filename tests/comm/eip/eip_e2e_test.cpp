// The running controller with the example program as an EtherNet/IP adapter,
// and st-ethernet-ip as the scanner in a network namespace of its own, joined to
// the controller's by a veth pair (the controller's end is its eth0): the
// Identity object, then a class-1 connection at RPI 10 ms moving registers both
// ways until its Forward Close. The scanner's scripts are the ones in tools/eip.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/progstore/controller_proc.h"
#include "peers.h"
#include "support/own_netns.h"
#include "support/wait_until.h"
#include "peer_netns.h"

namespace {

using proglink::Bytes;
using proglink::Link;
using proglink::Status;
using peerns::Cmd;
using peerns::Ip;
using peerns::PeerNamespace;
using peerns::VethPair;

// The scanner's namespace joined to the controller's by a veth pair (the
// controller's end is its eth0), and the controller running the example with
// its network configuration (the adapter at 192.168.1.5).
void StartAdapter(PeerNamespace& peer, VethPair& pair, TempRoot& root, ControllerProc& ctl, Link& link) {
  ASSERT_TRUE(peer.Start());
  const std::string ip = Ip();
  ASSERT_TRUE(pair.Add(peer, "eipp0"));
  ASSERT_EQ(Cmd(peer.Inside({ip, "addr", "add", "192.168.1.10/24", "dev", "eipp0"})), 0);
  ASSERT_EQ(Cmd(peer.Inside({ip, "link", "set", "eipp0", "up"})), 0);
  ASSERT_EQ(Cmd(peer.Inside({ip, "link", "set", "lo", "up"})), 0);
  ASSERT_EQ(Cmd({ip, "link", "set", "eth0", "up"}), 0);

  // A board with its factory identity: eth0 takes the maker's address 00:0C:B1:00:00:01.
  ::mkdir((root.dir() + "/sim").c_str(), 0755);
  std::ofstream(root.dir() + "/sim/board.conf", std::ios::app) << "identity_file=1\n";
  // The controller may set eth0's address and MAC: the namespace is the test's own.
  ::setenv("CONTROLLER_NETNS", "1", 1);
  ASSERT_TRUE(ctl.Start());
  ASSERT_TRUE(ctl.Connect(link));
  ASSERT_EQ(DownloadWhole(link, {{0, ReadFileBytes(std::string(EXAMPLE_DIR) + "/item-0.bin")},
                                 {5, ReadFileBytes(std::string(EXAMPLE_DIR) + "/item-5.bin")}}),
            Status::Ok);
  ASSERT_EQ(link.SetMode(2), Status::Ok);
}

TEST(EipOnTheController, StEthernetIpReadsTheIdentityAndRunsClassOneIo) {
  if (!OwnNetworkNamespace()) GTEST_SKIP() << "needs network namespaces (run as root)";
  const std::string tools = std::string(SOURCE_DIR) + "/tools/eip";
  if (!HavePeer("/usr/bin/node") || ::access((tools + "/node_modules/st-ethernet-ip").c_str(), F_OK) != 0)
    GTEST_SKIP() << "st-ethernet-ip is not installed (tools/deps.sh)";
  PeerNamespace peer;
  VethPair pair;
  TempRoot root;
  ControllerProc ctl(root);
  Link link;
  ASSERT_NO_FATAL_FAILURE(StartAdapter(peer, pair, root, ctl, link));
  const std::string ip = Ip();

  // The adapter listens once the configuration is taken and eth0 has its address.
  std::string out;
  int rc = -1;
  WaitUntil([&] { return (rc = Cmd(peer.Inside({"/usr/bin/node", tools + "/identity.js", "192.168.1.5"}), &out)) == 0; },
            std::chrono::seconds(90));
  ASSERT_EQ(rc, 0) << out;
  // The first session the adapter ever registered is handle 0.
  EXPECT_NE(out.find("sessions 0 1"), std::string::npos) << out;
  EXPECT_NE(out.find("product code 20"), std::string::npos) << out;
  EXPECT_NE(out.find("revision 1.0"), std::string::npos) << out;
  EXPECT_NE(out.find("name \"KRW510\" (6 bytes)"), std::string::npos) << out;
  // The serial number is bytes 2..5 of eth0's MAC address, read as a big-endian number.
  EXPECT_NE(out.find("serial b1000001"), std::string::npos) << out;
  std::string link0;
  ASSERT_EQ(Cmd({ip, "link", "show", "eth0"}, &link0), 0);
  EXPECT_NE(link0.find("00:0c:b1:00:00:01"), std::string::npos) << link0;

  // What crosses eth0 from here on is captured for tshark's dissectors.
  const std::string pcap = root.dir() + "/eip.pcap", capLog = root.dir() + "/tshark.log";
  pid_t tshark = -1;
  if (HavePeer("/usr/bin/tshark")) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, capLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const char* argv[] = {"/usr/bin/tshark", "-i", "eth0", "-w", pcap.c_str(), "-q", nullptr};
    ASSERT_EQ(posix_spawn(&tshark, argv[0], &fa, nullptr, const_cast<char**>(argv), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    std::string log;
    ASSERT_TRUE(WaitUntil([&] {
      std::ifstream in(capLog);
      log.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      return log.find("Capturing on") != std::string::npos;
    })) << log;
  }

  // Class 1: the scanner writes 4321 into %R701 and reads %R1 (the scan count).
  // The scanner counts a connection as lost after 4 RPIs without data: a
  // sanitizer build's passes are too slow for 10 ms.
#if defined(__SANITIZE_ADDRESS__)
  const char* rpi = "100";
#else
  const char* rpi = "10";
#endif
  rc = Cmd(peer.Inside({"/usr/bin/node", tools + "/io.js", "192.168.1.5", "32", "32", "4321", "-", rpi}), &out, 60000);
  ASSERT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("forward close answered"), std::string::npos) << out;
  // Class 3 at RPI 10 ms: the Identity object over the connection.
  rc = Cmd(peer.Inside({"/usr/bin/node", tools + "/explicit.js", "192.168.1.5"}), &out, 60000);
  ASSERT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("connected product code 20"), std::string::npos) << out;
  EXPECT_NE(out.find("connected name \"KRW510\""), std::string::npos) << out;
  EXPECT_NE(out.find("forward close answered"), std::string::npos) << out;
  if (tshark > 0) {
    // The capture is written as it goes (in blocks): read until every frame looked
    // for has reached it, or a minute passed.
    const char* const wants[] = {"Success: Connection Manager - Forward Open (Assembly)",
                                 "Success: Connection Manager - Forward Close", "CIP I/O", "T->O", "O->T",
                                 "Success: Identity - Get Attribute Single"};
    std::string frames;
    WaitUntil([&] {
      Cmd({"/usr/bin/tshark", "-r", pcap, "-Y", "enip || cip || cipio"}, &frames);
      for (const char* want : wants)
        if (frames.find(want) == std::string::npos) return false;
      return true;
    });
    ::kill(tshark, SIGINT);
    ::waitpid(tshark, nullptr, 0);
    for (const char* want : wants)
      EXPECT_NE(frames.find(want), std::string::npos) << want << "\n" << frames.substr(0, 4000);
  }
  Bytes v;
  ASSERT_EQ(link.ReadRegister(32768 + 16 * 700, 16, &v), Status::Ok);
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0] | v[1] << 8, 4321);
  // After the Forward Close no connection is left: the status word %R720 reads 0.
  EXPECT_TRUE(WaitUntil([&] {
    return link.ReadRegister(32768 + 16 * 719, 16, &v) == Status::Ok && v.size() == 2 && (v[0] | v[1] << 8) == 0;
  }));
}

// A scanner lost while junk keeps arriving on UDP 2222: only the connection's
// own data keeps it open, so the adapter times it out all the same, its T-to-O
// data stops and the status word %R720 reads 0.
TEST(EipOnTheController, JunkDatagramsDoNotKeepALostScannersConnection) {
  if (!OwnNetworkNamespace()) GTEST_SKIP() << "needs network namespaces (run as root)";
  if (!HavePeer("/usr/bin/node")) GTEST_SKIP() << "node is not installed";
  const std::string lost = std::string(SOURCE_DIR) + "/tools/eip/lost.js";
  PeerNamespace peer;
  VethPair pair;
  TempRoot root;
  ControllerProc ctl(root);
  Link link;
  ASSERT_NO_FATAL_FAILURE(StartAdapter(peer, pair, root, ctl, link));
  // The adapter listens once the configuration is taken and eth0 has its address
  // (exit code 2 until then).
  std::string out;
  int rc = -1;
  WaitUntil([&] { return (rc = Cmd(peer.Inside({"/usr/bin/node", lost, "192.168.1.5", "4321"}), &out, 60000)) != 2; },
            std::chrono::seconds(90));
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("input data stopped"), std::string::npos) << out;
  Bytes v;
  ASSERT_EQ(link.ReadRegister(32768 + 16 * 700, 16, &v), Status::Ok);
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0] | v[1] << 8, 4321) << "the scanner's data landed while it was there";
  EXPECT_TRUE(WaitUntil([&] {
    return link.ReadRegister(32768 + 16 * 719, 16, &v) == Status::Ok && v.size() == 2 && (v[0] | v[1] << 8) == 0;
  }));
}

}  // namespace
