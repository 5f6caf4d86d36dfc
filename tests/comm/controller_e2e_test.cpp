// The running controller on the network: a downloaded network configuration,
// the master script's lines, and Modbus masters against the controller's port
// 502. The test moves itself into a network namespace of its own (root) so the
// controller binds the real ports on a private loopback.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <fstream>
#include <iterator>

#include "cfg_builder.h"
#include "core/progstore/controller_proc.h"
#include "peers.h"

namespace {

using proglink::Bytes;
using proglink::Link;
using proglink::Status;

bool OwnNamespace() {
  static int done = -1;
  if (done >= 0) return done == 1;
  done = 0;
  if (::unshare(CLONE_NEWNET) != 0) return false;
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ifreq r{};
  std::snprintf(r.ifr_name, IFNAMSIZ, "lo");
  bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &r) == 0;
  r.ifr_flags = static_cast<short>(r.ifr_flags | IFF_UP);
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &r) == 0;
  if (fd >= 0) ::close(fd);
  done = up ? 1 : 0;
  return up;
}

Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

constexpr uint32_t kR1 = 32768 + 16 * 499;  // %R500, untouched by the example program

TEST(ControllerOnTheNetwork, DownloadedConfigurationServesModbusMasters) {
  if (!OwnNamespace())
    GTEST_SKIP() << "needs a network namespace of its own (run as root); without root start the controller "
                    "with CONTROLLER_PORT_OFFSET set and point the master at 502 + offset";
  if (!HavePeer("/usr/bin/mbpoll")) GTEST_SKIP() << "mbpoll is not installed";
  TempRoot root;
  ControllerProc ctl(root);
  ASSERT_TRUE(ctl.Start());
  Link link;
  ASSERT_TRUE(ctl.Connect(link));
  const Bytes ladder = ReadFile(std::string(EXAMPLE_DIR) + "/item-0.bin");
  ASSERT_FALSE(ladder.empty());
  CfgBlock eth0(0xC0A80105, 0xFFFFFF00);
  eth0.General(1u << 15, 0, 0x0A010203, {{0, 0}, {0, 0}, {0, 0}}).Texts(true, {{"op", "pw", ""}});
  Bytes io = eth0.Bytes();
  for (u8 b : {0, 0, 0xFF, 0xFF}) io.push_back(b);
  ASSERT_EQ(link.SetMode(0), Status::Ok);
  ASSERT_EQ(link.CommLock(true), Status::Ok);
  ASSERT_EQ(link.Download(0, ladder, {}, nullptr), Status::Ok);
  ASSERT_EQ(link.Download(5, io, {}, nullptr), Status::Ok);
  ASSERT_EQ(link.CommLock(false), Status::Ok);
  ASSERT_EQ(link.SetMode(2), Status::Ok);
  ASSERT_EQ(link.WriteRegister(kR1, 16, {0xD2, 0x04}), Status::Ok);  // 1234
  std::string out;
  int rc = -1;
  const std::vector<std::string> read = {"/usr/bin/mbpoll", "-m", "tcp", "-p", "502", "-a", "1", "-t", "4",
                                         "-0", "-r", "3499", "-1", "-o", "2", "127.0.0.1"};
  for (int i = 0; i < 50 && rc != 0; ++i) {
    rc = RunPeer(read, [] {}, &out);
    if (rc != 0) ::usleep(200000);
  }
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
  // The configuration change reached the master script and its FTP files.
  std::string log;
  for (int i = 0; i < 50; ++i) {
    log = root.read("/sim/master.log");
    if (log.find("startall") != std::string::npos && log.find("dnsSet_4_0_10.1.2.3") != std::string::npos) break;
    ::usleep(100000);
  }
  EXPECT_NE(log.find("stopall"), std::string::npos) << log;
  EXPECT_NE(log.find("startall"), std::string::npos) << log;
  EXPECT_NE(log.find("dnsSet_4_0_10.1.2.3"), std::string::npos) << log;
  EXPECT_EQ(root.read("/opt/varnel/ftp/newpwdfile1"), "op:pw\n");
  EXPECT_EQ(root.read("/opt/varnel/main_conf"), "ftp0\n");
}

}  // namespace
