// A running controller with an Ethernet I/O module: the module a pymodbus server
// (module_server.py) in a network namespace of its own behind a veth pair, the
// controller's end its eth0.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "core/progstore/controller_proc.h"
#include "peer_netns.h"
#include "support/own_netns.h"
#include "support/wait_until.h"
#include "tools/enetcfg/enetcfg.h"
#include "tools/iocfg/iocfg_text.h"
#include "tools/ladasm/ladasm.h"
#include "tools/proglink/link.h"

namespace {

using proglink::Bytes;
using proglink::Link;
using proglink::Status;
using peerns::Cmd;
using peerns::Ip;
using peerns::PeerNamespace;

constexpr uint32_t R(uint32_t n) { return RegR(n); }

int Reg(Link& link, uint32_t n) { return ReadR(link, n); }

// The first scan after a controller's start (the mode run kept over it) sees the
// module's input as the module reads it then, not what its register held from
// before: the network comes up after the first run pass, and the logic waits
// for it. The module's input byte is 0x5A; the first-scan rung keeps what it
// reads in %R980 and marks %R982.
TEST(EtnIoOnTheNetwork, TheFirstScanAfterAControllerStartSeesTheModulesInput) {
  if (!OwnNetworkNamespace()) GTEST_SKIP() << "needs network namespaces (run as root)";
  if (::system("/usr/bin/python3 -c 'import pymodbus.server' 2>/dev/null") != 0)
    GTEST_SKIP() << "pymodbus is not installed";
  PeerNamespace peer;
  ASSERT_TRUE(peer.Start());
  const std::string ip = Ip();
  peerns::VethPair pair;
  ASSERT_TRUE(pair.Add(peer, "etnio0"));
  ASSERT_EQ(Cmd(peer.Inside({ip, "link", "set", "etnio0", "name", "eth0"})), 0);
  ASSERT_EQ(Cmd(peer.Inside({ip, "addr", "add", "10.9.0.20/24", "dev", "eth0"})), 0);
  for (const auto& in : {std::vector<std::string>{}, std::vector<std::string>{"inside"}}) {
    auto run = [&](std::vector<std::string> argv) { return Cmd(in.empty() ? argv : peer.Inside(argv)); };
    ASSERT_EQ(run({ip, "link", "set", "lo", "up"}), 0);
    ASSERT_EQ(run({ip, "link", "set", "eth0", "up"}), 0);
  }
  ::setenv("CONTROLLER_NETNS", "1", 1);
  // The module until it was configured and read `reads` times (a minute at most).
  auto module = [&](int reads) {
    std::string out;
    return RunPeer(peer.Inside({"/usr/bin/python3", std::string(SOURCE_DIR) + "/tests/comm/etnio/module_server.py",
                                "10.9.0.20", "502", "60", "until", std::to_string(reads), "0"}),
                   [] {}, &out, 90000) == 0
               ? std::string()
               : out;
  };

  TempRoot root;
  ControllerProc ctl(root);
  ASSERT_TRUE(ctl.Start()) << ctl.Stderr();
  auto link = std::make_unique<Link>();
  ASSERT_TRUE(ctl.Connect(*link));
  const iocfg::Result slots = iocfg::Build("slot 0 none\nslot 1 none\nslot 2 none\n");
  ASSERT_TRUE(slots.ok) << slots.error;
  // Modbus server off (general flag 8): the module's port is 502 too.
  const enetcfg::Result net = enetcfg::Build(
      "port address 10.9.0.1 netmask 255.255.255.0\n"
      "general flags 0x108 gateway 0.0.0.0 regs 0 0 0 0 0 0\n"
      "etnio\n"
      "module address 10.9.0.20 status %R900 mac 02:00:00:00:00:14 in8 0 out8 0 in %R930 out %R940\n"
      "channel type 1 config 0x00010203\n"
      "end\n");
  ASSERT_TRUE(net.ok) << net.error;
  Bytes item5(slots.bytes.begin(), slots.bytes.end());
  item5.insert(item5.end(), net.bytes.begin(), net.bytes.end());
  const LadAsmResult prog =
      LadAsm_Assemble(".compact\nC %S1\nSKIP later\nMOV %R980, %R930\nMOVK %R982, 7\nlater: DROP\nEND\n");
  ASSERT_TRUE(prog.ok) << prog.error;
  const auto block = LadAsm_Block(prog.words, prog.compact);
  ASSERT_EQ(DownloadWhole(*link, {{0, Bytes(block.begin() + 8, block.end())}, {5, item5}}), Status::Ok);
  ASSERT_EQ(link->SetMode(2), Status::Ok);
  ASSERT_EQ(module(2), "");
  ASSERT_EQ(Reg(*link, 930), 0x5A) << root.read("/sim/console.log");

  // The module gone, its register and the first scan's marks say something else.
  for (uint32_t r : {930u, 980u, 982u}) ASSERT_EQ(link->WriteRegister(R(r), 16, {1, 0}), Status::Ok);
  link.reset();
  ctl.Stop(SIGINT);
  std::string late;
  std::thread again([&] {
    late = module(1);
  });
  struct Joined {
    std::thread& t;
    ~Joined() {
      if (t.joinable()) t.join();  // the module ends within its minute
    }
  } joined{again};
  // The module listens before the controller starts: its own start is not the bound's.
  const bool listening = WaitUntil([&] {
    std::string socks;
    return Cmd(peer.Inside({"/usr/bin/ss", "-ltnH"}), &socks) == 0 && socks.find("10.9.0.20:502") != std::string::npos;
  });
  if (!listening) again.join();
  ASSERT_TRUE(listening) << "the module does not listen: " << late;
  ASSERT_TRUE(ctl.Start()) << ctl.Stderr();
  link = std::make_unique<Link>();
  const bool connected = ctl.Connect(*link);
  const bool scanned = connected && WaitUntil([&] { return Reg(*link, 982) == 7; });
  again.join();  // the module ends once it was read
  ASSERT_TRUE(scanned) << root.read("/sim/console.log");
  EXPECT_EQ(Reg(*link, 980), 0x5A) << "the first scan's input\n" << root.read("/sim/console.log");
  EXPECT_EQ(late, "");
  for (const char* report : {"ERROR: AddressSanitizer", "runtime error:"})
    EXPECT_EQ(ctl.Stderr().find(report), std::string::npos) << "the controller reported: " << ctl.Stderr();
}

}  // namespace
