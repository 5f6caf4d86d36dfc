// EGD between two running controllers in two network namespaces joined by a
// veth pair (each one's end is its eth0). A runs the example, whose producer
// sends %R1..%R8 every 20 ms to group 5 (224.0.7.5); B consumes the exchange
// with a time stamp, a 4-byte skip and the rest of the data. tshark's egd
// dissector reads the frames on the link.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string>

#include "cfg_builder.h"
#include "core/progstore/controller_proc.h"
#include "peer_netns.h"
#include "support/own_netns.h"
#include "tools/tool_run.h"

namespace {

using proglink::Bytes;
using proglink::Link;
using proglink::Status;
using peerns::Cmd;
using peerns::Ip;
using peerns::PeerNamespace;

constexpr u32 R(u32 n) { return RegR(n); }

bool Load(Link& link, const Bytes& io) {
  return DownloadWhole(link, {{0, ReadFileBytes(std::string(EXAMPLE_DIR) + "/item-0.bin")}, {5, io}}) == Status::Ok &&
         link.SetMode(2) == Status::Ok;
}

int Reg(Link& link, u32 n) { return ReadR(link, n); }

TEST(EgdBetweenControllers, TheExamplesProducerReachesAConsumerOverGroupFive) {
  if (!OwnNetworkNamespace()) GTEST_SKIP() << "needs network namespaces (run as root)";
  PeerNamespace peer;
  ASSERT_TRUE(peer.Start());
  const std::string ip = Ip();
  peerns::VethPair pair;
  ASSERT_TRUE(pair.Add(peer, "egdb0"));
  ASSERT_EQ(Cmd(peer.Inside({ip, "link", "set", "egdb0", "name", "eth0"})), 0);
  for (const auto& in : {std::vector<std::string>{}, std::vector<std::string>{"inside"}}) {
    auto run = [&](std::vector<std::string> argv) { return Cmd(in.empty() ? argv : peer.Inside(argv)); };
    ASSERT_EQ(run({ip, "link", "set", "lo", "up"}), 0);
    ASSERT_EQ(run({ip, "link", "set", "eth0", "up"}), 0);
    // EGD groups need a route in each namespace.
    ASSERT_EQ(run({ip, "route", "add", "224.0.0.0/4", "dev", "eth0"}), 0);
  }
  ::setenv("CONTROLLER_NETNS", "1", 1);

  // A root names itself in CONTROLLER_ROOT: each controller starts right after its own.
  TempRoot rootA;
  ControllerProc a(rootA);
  ASSERT_TRUE(a.Start()) << a.Stderr();
  TempRoot rootB;
  ControllerProc b(rootB);
  bool started = false;
  ASSERT_TRUE(peerns::InsideNamespace(peer, [&] { started = b.Start(); }));
  ASSERT_TRUE(started) << b.Stderr();
  Link la, lb;
  ASSERT_TRUE(a.Connect(la));
  ASSERT_TRUE(b.Connect(lb));
  ASSERT_TRUE(Load(la, ReadFileBytes(std::string(EXAMPLE_DIR) + "/item-5.bin")));
  // B: 192.168.1.10, one consumer of A's exchange 1 on group 5, time-out 200 ms:
  // the time stamp into %R110..%R116, 4 bytes skipped (%R1, %R2), %R3..%R8 into
  // %R101..%R106, the status word in %R120.
  CfgBlock cfg(0xC0A8010A, 0xFFFFFF00);
  cfg.General(256, 0, 0, {{0, 0}, {0, 0}, {0, 0}});
  for (u32 w : {0x80000001u, 1u, 0xC0A80105u, 5u, 200u, R(110), 0x2000u, R(1), 0xC004u, R(101), 12u, R(120), 0x8001u,
                0u, 0u})
    cfg.Word(w);
  Bytes io = cfg.Bytes();
  for (u8 x : {0, 0, 0xFF, 0xFF}) io.push_back(x);
  ASSERT_TRUE(Load(lb, io));

  // Data flows once both links are up (debounced) and the groups are joined.
  ASSERT_TRUE(WaitUntil([&] { return Reg(lb, 120) == 1 && Reg(lb, 101) > 0; }, std::chrono::seconds(90)))
      << "B status " << Reg(lb, 120) << ", A status " << Reg(la, 721);
  EXPECT_EQ(Reg(la, 721), 1);
  // B's %R101 holds A's %R3 (after the 4 skipped bytes).
  EXPECT_TRUE(WaitUntil([&] { return Reg(lb, 101) == Reg(la, 3); }));
  // The stamp is the producer's real-time clock, whatever the host's says: A's clock set
  // as a user sets it shows in B's stamp registers (seconds, minutes, hours, day, month, year).
  const ToolResult set = RunTool({PROGLINK_BINARY, "--timeout", "30000", "--port", a.Port(), "clock", "set",
                                  "2025-03-01", "10:07:18"}, rootA.dir());
  ASSERT_EQ(set.code, 0) << set.out << set.err;
  EXPECT_TRUE(WaitUntil([&] { return Reg(lb, 115) == 2025 && Reg(lb, 114) == 3 && Reg(lb, 113) == 1; }))
      << "B's stamp " << Reg(lb, 115) << "-" << Reg(lb, 114) << "-" << Reg(lb, 113);
  EXPECT_EQ(Reg(lb, 112), 10) << "the stamp's hour";
  std::string frames;
  // A few of the producer's frames (one every 20 ms) are enough: the capture ends with them
  // (the duration only bounds a capture that sees none, within the 30 s the command is given).
  ASSERT_EQ(Cmd({"/usr/bin/tshark", "-i", "eth0", "-f", "udp port 18246", "-c", "5", "-a", "duration:20", "-Y", "egd",
                 "-T", "fields", "-e", "egd.type", "-e", "egd.ver", "-e", "egd.exid", "-e", "ip.dst"},
                &frames),
            0)
      << frames;
  EXPECT_NE(frames.find("13\t1\t0x00000001\t224.0.7.5"), std::string::npos) << frames;  // PDU 13, version 1

  // A stops: B times out (6), then takes the data again (1).
  ASSERT_EQ(la.SetMode(0), Status::Ok);
  EXPECT_TRUE(WaitUntil([&] { return Reg(lb, 120) == 6; })) << Reg(lb, 120);
  // B's time-out may come before A's stop reaches its exchange (a loaded A can pause
  // longer than the 200 ms time-out): A's own status word is waited for.
  EXPECT_TRUE(WaitUntil([&] { return Reg(la, 721) == 0; })) << Reg(la, 721);
  ASSERT_EQ(la.SetMode(2), Status::Ok);
  EXPECT_TRUE(WaitUntil([&] { return Reg(lb, 120) == 1; })) << Reg(lb, 120);
}

}  // namespace
