// The example IEC application in the real controller with an IEC map on its
// Ethernet port: mbpoll and the SRTP client of tools/srtp read and write the
// application's variables by their mapped addresses.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "comm/cfg_builder.h"
#include "comm/peers.h"
#include "controller_proc.h"
#include "support/own_netns.h"
#include "support/wait_until.h"

namespace {

using proglink::Bytes;
using proglink::Link;
using proglink::Status;

Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Locations of the example's variables (retained ones first in each class): DINT
// Step is the third 32-bit variable, Scans the fourth, BOOL Run the first byte one.
constexpr u32 kStep = 0xC0000000u | 2u << 26 | 3, kScans = 0xC0000000u | 2u << 26 | 4;
constexpr u32 kRun = 0xC0000000u | 0u << 26 | 1;
constexpr u32 kInhibit = 10240 + 99;  // %Q100

std::vector<std::string> Mbpoll(const char* table, const char* ref, std::vector<std::string> tail) {
  std::vector<std::string> a = {"/usr/bin/mbpoll", "-m", "tcp", "-a", "1", "-t", table, "-0", "-r", ref, "-1"};
  a.insert(a.end(), tail.begin(), tail.end());
  return a;
}

TEST(IecOnTheNetwork, ModbusAndSrtpReachTheExampleVariables) {
  if (!OwnNetworkNamespace()) GTEST_SKIP() << "needs a network namespace of its own (run as root)";
  if (!HavePeer("/usr/bin/mbpoll") || !HavePeer("/usr/bin/python3")) GTEST_SKIP() << "mbpoll or python3 missing";
  TempRoot root;
  const Bytes item = ReadFile(IEC_EXAMPLE_DIR "/item-0.bin");
  ASSERT_FALSE(item.empty());
  // The Modbus record's IEC map: write-inhibit register, then the holding, input,
  // coil and discrete-input tables' base variables and sizes.
  CfgBlock eth0(0xC0A80105, 0xFFFFFF00);
  eth0.General(0, 0, 0, {{0, 0}, {0, 0}, {0, 0}});
  eth0.Word(0x01000000u).Word(1u << 18).Word(0).Word(502).Word(kInhibit);
  for (u32 w : {kStep, kScans, kRun, kRun, 2u, 1u, 1u, 1u, 0u}) eth0.Word(w);
  eth0.Word(0);
  Bytes io = eth0.Bytes();
  for (u8 b : {0, 0, 0xFF, 0xFF}) io.push_back(b);
  ControllerProc ctl(root);
  ASSERT_TRUE(ctl.Start());
  Link link;
  ASSERT_TRUE(ctl.Connect(link));
  ASSERT_EQ(link.SetMode(0), Status::Ok);
  ASSERT_EQ(link.CommLock(true), Status::Ok);
  ASSERT_EQ(link.Download(0, item, {}, nullptr), Status::Ok);
  ASSERT_EQ(link.Download(5, io, {}, nullptr), Status::Ok);
  ASSERT_EQ(link.CommLock(false), Status::Ok);
  ASSERT_EQ(link.SetMode(2), Status::Ok);
  std::string out;
  // Step (DINT, 1) as two registers, low word first; asked until the port is open.
  const auto readStep = Mbpoll("4", "0", {"-c", "2", "127.0.0.1"});
  int rc = -1;
  WaitUntil([&] { return (rc = RunPeer(readStep, [] {}, &out)) == 0; });
  ASSERT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("[0]: \t1\n[1]: \t0"), std::string::npos) << out;
  ASSERT_EQ(RunPeer(Mbpoll("4", "0", {"127.0.0.1", "5"}), [] {}, &out), 0) << out;
  ASSERT_EQ(RunPeer(readStep, [] {}, &out), 0) << out;
  EXPECT_NE(out.find("[0]: \t5\n"), std::string::npos) << out;
  // Scans counts: its low word through the input table.
  ASSERT_EQ(RunPeer(Mbpoll("3", "0", {"-c", "1", "127.0.0.1"}), [] {}, &out), 0) << out;
  EXPECT_EQ(out.find("[0]: \t0\n"), std::string::npos) << out;
  // Run (TRUE) as a coil: cleared and read back.
  ASSERT_EQ(RunPeer(Mbpoll("0", "0", {"-c", "1", "127.0.0.1"}), [] {}, &out), 0) << out;
  EXPECT_NE(out.find("[0]: \t1"), std::string::npos) << out;
  ASSERT_EQ(RunPeer(Mbpoll("0", "0", {"127.0.0.1", "0"}), [] {}, &out), 0) << out;
  ASSERT_EQ(RunPeer(Mbpoll("1", "0", {"-c", "1", "127.0.0.1"}), [] {}, &out), 0) << out;
  EXPECT_NE(out.find("[0]: \t0"), std::string::npos) << out;
  // Outside the tables, and a write while the inhibit register is on.
  EXPECT_NE(RunPeer(Mbpoll("4", "1", {"-c", "2", "127.0.0.1"}), [] {}, &out), 0);
  EXPECT_NE(out.find("Illegal data address"), std::string::npos) << out;
  ASSERT_EQ(link.WriteRegister(kInhibit, 1, {1}), Status::Ok);
  EXPECT_NE(RunPeer(Mbpoll("4", "0", {"127.0.0.1", "7"}), [] {}, &out), 0);
  EXPECT_NE(out.find("Illegal function"), std::string::npos) << out;
  ASSERT_EQ(link.WriteRegister(kInhibit, 1, {0}), Status::Ok);
  // SRTP: %R words are the holding table.
  const std::string srtp = std::string(SOURCE_DIR) + "/tools/srtp/srtp.py";
  ASSERT_EQ(RunPeer({"/usr/bin/python3", srtp, "127.0.0.1", "write", "%R1", "9"}, [] {}, &out), 0) << out;
  ASSERT_EQ(RunPeer({"/usr/bin/python3", srtp, "127.0.0.1", "read", "%R1", "2"}, [] {}, &out), 0) << out;
  EXPECT_EQ(out, "9 0\n");
}

}  // namespace
