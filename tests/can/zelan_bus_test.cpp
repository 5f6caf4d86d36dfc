// Two controller processes on one simulated CAN bus: the network self-test,
// global data from one to the other, a lone node and a duplicate node id.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "core/progstore/controller_proc.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "tools/ladasm/ladasm.h"

namespace {

using proglink::Bytes;
using proglink::Link;
using proglink::Status;

constexpr uint32_t kSR4 = 3072 + 16 * 3, kSR29 = 3072 + 16 * 28;

struct BusDir : TempDir {
  BusDir() : TempDir("ctlbus") {}
};

void OnBus(const TempRoot& root, const std::string& bus) {
  std::filesystem::create_directories(root.path("/sim"));
  std::ofstream(root.path("/sim/board.conf")) << "battery_mv=3300\nbattery_status=0\nboard_id=0\nfpga_version=23\n"
                                                  "fpga_mode=1\ncan0_bus="
                                               << bus << "\n";
}

// Starts a controller on `root` (the environment names the root for the child).
bool StartOn(ControllerProc& ctl, const TempRoot& root) {
  ::setenv("CONTROLLER_ROOT", root.dir().c_str(), 1);
  return ctl.Start();
}

uint16_t ReadWord(Link& link, uint32_t address) {
  Bytes v;
  if (link.ReadRegister(address, 16, &v) != Status::Ok || v.size() < 2) return 0xFFFF;
  return static_cast<uint16_t>(v[0] | v[1] << 8);
}

// A node-id change is refused until the start-up self-test has run (it waits
// for the port's link): try for a while.
::testing::AssertionResult SetNodeId(Link& link, uint16_t id) {
  Status last = Status::Ok;
  if (!WaitUntil([&] {
        last = link.WriteRegister(kSR29, 16, {static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8)});
        return last == Status::Ok;
      }))
    return ::testing::AssertionFailure() << "node id " << id << " not taken, last answer: " << proglink::StatusText(last)
                                         << ", %SR4 = " << ReadWord(link, kSR4);
  link.SetNode(static_cast<uint8_t>(id));
  return ::testing::AssertionSuccess();
}

// Analog global word `index` of `node` as the controller behind `link` holds it, or -1.
int GlobalWord(Link& link, uint8_t node, uint8_t index) {
  const uint8_t own = link.node();
  link.SetNode(node);
  const Status s = link.Command(11, {1, 1, 1, index});
  Bytes data;
  int single = -1;
  int result = -1;
  // The words come in frames, each acknowledged, until an empty one. Each is waited
  // for as long as the link waits for any answer: a frame given up on after a fixed
  // 3 s came late on a loaded machine and was read as the answer to the next request.
  for (int i = 0; s == Status::Ok && i < 4; ++i) {
    if (link.ReadFrame(&data, &single, link.timeoutMs()) != Status::Ok) break;
    link.SendByte(proglink::kAck);
    if (data.empty()) break;
    if (data.size() >= 2) result = data[0] | data[1] << 8;
  }
  link.SetNode(own);
  return result;
}

TEST(ZelanBus, TwoControllersTestExchangeAndFindADuplicate) {
  BusDir bus;
  TempRoot rootA, rootB;
  OnBus(rootA, bus.dir);
  OnBus(rootB, bus.dir);
  ControllerProc a(rootA), b(rootB);
  ASSERT_TRUE(StartOn(a, rootA));
  ASSERT_TRUE(StartOn(b, rootB));
  Link la, lb;
  ASSERT_TRUE(a.Connect(la));
  ASSERT_TRUE(b.Connect(lb));
  // Both start on the same default id; A moves to 1, then B to 2, each running
  // the self-test again with the other on the bus.
  ASSERT_TRUE(SetNodeId(la, 1)) << a.Stderr();
  ASSERT_EQ(ReadWord(la, kSR29), 1);
  ASSERT_TRUE(SetNodeId(lb, 2)) << b.Stderr();
  EXPECT_EQ(ReadWord(lb, kSR4) & 0x90, 0) << "B passed the self-test";
  EXPECT_EQ(ReadWord(la, kSR4) & 0x90, 0) << "A passed the self-test";
  // A publishes analog word 5 of its node; B receives it.
  ASSERT_EQ(la.Command(12, {0x34, 0x12, 1, 5}), Status::Ok);
  int got = -1;
  WaitUntil([&] { return (got = GlobalWord(lb, 1, 5)) == 0x1234; });
  EXPECT_EQ(got, 0x1234);
  // B takes A's node id back: the test finds the duplicate.
  ASSERT_TRUE(SetNodeId(lb, 1)) << b.Stderr();
  uint16_t sr4 = 0;
  WaitUntil([&] { return ((sr4 = ReadWord(lb, kSR4)) & 0x10) != 0; });
  EXPECT_EQ(sr4 & 0x10, 0x10) << "duplicate node id shows in %SR4";
}

constexpr uint32_t R(uint32_t n) { return 32768 + 16 * (n - 1); }

// Downloads an assembled ladder program (the block's payload) and runs it.
void RunProgram(Link& link, const char* text) {
  const LadAsmResult r = LadAsm_Assemble(text);
  ASSERT_TRUE(r.ok) << r.error;
  const auto block = LadAsm_Block(r.words, r.compact);
  ASSERT_EQ(DownloadWhole(link, {{0, Bytes(block.begin() + 8, block.end())}}), Status::Ok);
  ASSERT_EQ(link.WriteRegister(R(100), 16, {1, 0}), Status::Ok);
  ASSERT_EQ(link.SetMode(2), Status::Ok);
}

TEST(ZelanBus, LadderOnOneControllerReadsTheOthersGlobalDataAndHeartbeat) {
  BusDir bus;
  TempRoot rootA, rootB;
  OnBus(rootA, bus.dir);
  OnBus(rootB, bus.dir);
  // A publishes %R1..%R2 as its digital global data and sends its heartbeat;
  // B fetches them from node 1 into %R10..%R11 and checks the heartbeat.
  const char* progA =
               ".compact\nC %R100\nGSEND %R1, %SR29, %QG1, 2\nOUT %R101\n"
               "C %R100\nHBSEND %R20, %SR29, 2000\nOUT %R102\nEND\n";
  const char* progB =
               ".compact\nC %R100\nGRECV %R10, 1, %QG1, 2\nOUT %R101\n"
               "C %R100\nHBCHK %R30, 1, 20000\nOUT %R102\nEND\n";
  ControllerProc a(rootA), b(rootB);
  ASSERT_TRUE(StartOn(a, rootA));
  ASSERT_TRUE(StartOn(b, rootB));
  Link la, lb;
  ASSERT_TRUE(a.Connect(la));
  ASSERT_TRUE(b.Connect(lb));
  ASSERT_TRUE(SetNodeId(la, 1)) << a.Stderr();
  ASSERT_TRUE(SetNodeId(lb, 2)) << b.Stderr();
  ASSERT_EQ(la.WriteRegister(R(1), 16, {0x57, 0x13}), Status::Ok);
  ASSERT_EQ(la.WriteRegister(R(2), 16, {0x68, 0x24}), Status::Ok);
  RunProgram(la, progA);
  RunProgram(lb, progB);
  WaitUntil([&] {
    return ReadWord(lb, R(10)) == 0x1357 && ReadWord(lb, R(11)) == 0x2468 && (ReadWord(lb, R(101)) & 1) &&
           (ReadWord(lb, R(102)) & 1);
  });
  EXPECT_EQ(ReadWord(lb, R(10)), 0x1357);
  EXPECT_EQ(ReadWord(lb, R(11)), 0x2468);
  EXPECT_EQ(ReadWord(lb, R(101)) & 1, 1) << "the receive rung is on";
  EXPECT_EQ(ReadWord(lb, R(102)) & 1, 1) << "A's heartbeat is seen";
  EXPECT_EQ(ReadWord(la, R(101)) & 1, 1) << "A's send rung is on";
  // A new value travels too.
  ASSERT_EQ(la.WriteRegister(R(2), 16, {0x01, 0x70}), Status::Ok);
  uint16_t v = 0;
  WaitUntil([&] { return (v = ReadWord(lb, R(11))) == 0x7001; });
  EXPECT_EQ(v, 0x7001);
}

TEST(ZelanBus, ALoneNodeReportsNoResponse) {
  BusDir bus;
  TempRoot root;
  OnBus(root, bus.dir);
  ControllerProc a(root);
  ASSERT_TRUE(StartOn(a, root));
  Link la;
  ASSERT_TRUE(a.Connect(la));
  // The test runs once the port's link is up, a few seconds after the start.
  uint16_t sr4 = 0;
  WaitUntil([&] { return ((sr4 = ReadWord(la, kSR4)) & 0x80) != 0; });
  EXPECT_EQ(sr4 & 0x80, 0x80) << "nobody acknowledges: no response";
}

}  // namespace

namespace {

// proglink on controller A programs controller B over the CAN network: the
// frames for node 2 are passed on and B's answers come back.
TEST(ZelanBus, AToolOnOneControllerProgramsAnotherThroughTheNetwork) {
  BusDir bus;
  TempRoot rootA, rootB;
  OnBus(rootA, bus.dir);
  OnBus(rootB, bus.dir);
  ControllerProc a(rootA), b(rootB);
  ASSERT_TRUE(StartOn(a, rootA));
  ASSERT_TRUE(StartOn(b, rootB));
  Link la, lb;
  ASSERT_TRUE(a.Connect(la));
  ASSERT_TRUE(b.Connect(lb));
  ASSERT_TRUE(SetNodeId(la, 1)) << a.Stderr();
  ASSERT_TRUE(SetNodeId(lb, 2)) << b.Stderr();
  // Each question through A crosses two controllers' passes and the bus: on a
  // loaded machine an answer is waited for rather than given up (a late one
  // would meet the next question).
  la.SetTimeoutMs(30000);
  lb.SetTimeoutMs(30000);
  // Each controller ends an exchange whose host sends nothing for its reply time-out
  // (%SR137, 500 ms) after an answer, and a loaded host may keep the relay that long:
  // the time-outs are set for a slow link, through the hold's request, on both.
  for (Link* l : {&la, &lb}) {
    ASSERT_EQ(l->CommLock(true, 10000), Status::Ok);
    ASSERT_EQ(l->CommLock(false), Status::Ok);
  }
  const LadAsmResult r = LadAsm_Assemble(".compact\nC %R100\nOUT %R101\nEND\n");
  ASSERT_TRUE(r.ok) << r.error;
  const auto block = LadAsm_Block(r.words, r.compact);
  const Bytes program(block.begin() + 8, block.end());
  // Through A, addressed to node 2.
  la.SetNode(2);
  ASSERT_EQ(ReadWord(la, kSR29), 2) << "the register read is B's";
  ASSERT_EQ(DownloadWhole(la, {{0, program}}), Status::Ok) << b.Stderr();
  EXPECT_EQ(la.Verify(0, program, {}), Status::Ok);
  Bytes wrong = program;
  wrong.back() ^= 1;
  const Status throughA = la.Verify(0, wrong, {});
  EXPECT_NE(throughA, Status::Ok);
  EXPECT_EQ(throughA, lb.Verify(0, wrong, {})) << "the same answer as B gives its own tool";
  // B holds the program: its own link verifies it, and A's does not.
  EXPECT_EQ(lb.Verify(0, program, {}), Status::Ok);
  la.SetNode(1);
  EXPECT_NE(la.Verify(0, program, {}), Status::Ok);
}

}  // namespace
