// Two controllers on one simulated CAN bus, each running the same IEC
// application: it publishes two words and a heartbeat under its own node ID and
// reads the other's words and heartbeat with the network blocks. The node IDs
// and the words come from bound registers (%AI1 own node, %AI2 the other,
// %AI3-4 the words); the other's words land in %AQ1-2, its heartbeat in %Q1.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "controller_proc.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "t5img/t5img.h"

// The source compiles in one batch with others of its program: its helpers
// keep to its own namespace.
namespace iec_net_e2e_test {

namespace {

using proglink::Bytes;
using proglink::Link;
using proglink::Status;

const char kApp[] =
    "app Net\ncycle 0\n"
    "class NETPUTWORD\nclass NETGETWORD\nclass NETPUTHB\nclass NETGETHB\n"
    "instance P1 NETPUTWORD\ninstance G1 NETGETWORD\ninstance H1 NETPUTHB\ninstance C1 NETGETHB\n"
    "var On BOOL = TRUE\nvar Sent BOOL\nvar HbOk BOOL\n"
    "var Own INT\nvar Peer INT\nvar W0 INT\nvar W1 INT\nvar R0 INT\nvar R1 INT\n"
    "var AQG INT\nvar One INT = 1\nvar Two INT = 2\nvar Zero INT\nvar Period INT = 200\nvar Window INT = 2000\n"
    "var Out INT\n"
    "program P\n"
    "  op 287 P1 8 11 Own W0 Two AQG One Zero Two\n"
    "  op 287 G1 8 11 Peer AQG One Zero R0 Two Two\n"
    "  op 287 H1 5 On Own Period Sent Out\n"
    "  op 287 C1 5 On Peer Window HbOk Out\n"
    "end\n"
    "bind 3392 HbOk\nbind 5440 Own\nbind 5441 Peer\nbind 5442 W0\nbind 5443 W1\nbind 5952 R0\nbind 5953 R1\n";

struct BusDir : TempDir {
  BusDir() : TempDir("ctlbus") {}
};

void OnBus(const TempRoot& root, const std::string& bus) {
  std::filesystem::create_directories(root.path("/sim"));
  std::ofstream(root.path("/sim/board.conf")) << "battery_mv=3300\nbattery_status=0\nboard_id=0\nfpga_version=23\n"
                                                  "fpga_mode=1\ncan0_bus="
                                               << bus << "\n";
}

bool StartOn(ControllerProc& ctl, const TempRoot& root) {
  ::setenv("CONTROLLER_ROOT", root.dir().c_str(), 1);
  return ctl.Start();
}

uint32_t Get(Link& link, const char* reg, uint8_t bits = 16) {
  uint32_t addr = 0;
  EXPECT_TRUE(proglink::ParseRegister(reg, &addr)) << reg;
  Bytes v;
  if (link.ReadRegister(addr, bits, &v) != Status::Ok) return 0xFFFFFFFF;
  uint32_t r = 0;
  for (size_t i = 0; i < v.size() && i < 4; ++i) r |= static_cast<uint32_t>(v[i]) << (8 * i);
  return r;
}

bool Set(Link& link, const char* reg, uint16_t value) {
  uint32_t addr = 0;
  return proglink::ParseRegister(reg, &addr) &&
         link.WriteRegister(addr, 16, {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)}) == Status::Ok;
}

// A node-id change is refused until the start-up self-test has run.
bool SetNodeId(Link& link, uint16_t id) {
  if (!WaitUntil([&] { return Set(link, "%SR29", id); })) return false;
  link.SetNode(static_cast<uint8_t>(id));
  return true;
}

void DownloadAndRun(Link& link, const Bytes& item, uint16_t own, uint16_t peer, uint16_t w0, uint16_t w1) {
  ASSERT_EQ(DownloadWhole(link, {{0, item}}), Status::Ok);
  for (auto [reg, v] : {std::pair{"%AI1", own}, {"%AI2", peer}, {"%AI3", w0}, {"%AI4", w1}}) ASSERT_TRUE(Set(link, reg, v));
  ASSERT_EQ(link.SetMode(2), Status::Ok);
}

TEST(IecNetwork, WordsAndHeartbeatsBetweenTwoControllers) {
  const T5ImgResult app = T5Img_Assemble(kApp);
  ASSERT_FALSE(app.image.empty()) << app.error;
  const std::vector<uint8_t> item0 = T5Img_Item0(app);
  const Bytes item(item0.begin(), item0.end());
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
  ASSERT_TRUE(SetNodeId(la, 1));
  ASSERT_TRUE(SetNodeId(lb, 2));
  DownloadAndRun(la, item, 1, 2, 0x1111, 0x2222);
  DownloadAndRun(lb, item, 2, 1, 0x3333, 0x4444);
  EXPECT_TRUE(WaitUntil([&] { return Get(la, "%AQ1") == 0x3333 && Get(la, "%AQ2") == 0x4444; }))
      << std::hex << Get(la, "%AQ1") << " " << Get(la, "%AQ2");
  EXPECT_TRUE(WaitUntil([&] { return Get(lb, "%AQ1") == 0x1111 && Get(lb, "%AQ2") == 0x2222; }))
      << std::hex << Get(lb, "%AQ1") << " " << Get(lb, "%AQ2");
  EXPECT_TRUE(WaitUntil([&] { return Get(la, "%Q1", 1) == 1 && Get(lb, "%Q1", 1) == 1; }));
  // B stops: its heartbeat ends and A notices within the window.
  ASSERT_EQ(lb.SetMode(0), Status::Ok);
  EXPECT_TRUE(WaitUntil([&] { return Get(la, "%Q1", 1) == 0; }));
  for (ControllerProc* c : {&a, &b}) EXPECT_EQ(c->Stderr().find("runtime error"), std::string::npos) << c->Stderr();
}

}  // namespace

}  // namespace iec_net_e2e_test
