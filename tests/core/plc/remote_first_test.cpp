// The first reading's wait: it reads the count each registered scanner gives, a CAN
// port's only while the port runs the own network, and names the modules it gave up on.
#include "core/remote_first.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "../../platform/board/board_fixture.h"
#include "core/plc.h"

namespace {

// A scanner per place (CAN port 1, CAN port 2, not on a CAN port) with modules unread.
struct Fake {
  u32 unread = 0;
  u32 forgotten = 0;
  bool marked = false;
};
Fake g_fakes[3];
Fake& FakeOf(int port) { return g_fakes[port + 1]; }

u32 FakeUnread(int port, bool mark, std::string* names) {
  Fake& f = FakeOf(port);
  if (!f.unread) return 0;
  f.marked = f.marked || mark;
  if (names) *names += (names->empty() ? "" : ", ") + std::string("fake module on ") + std::to_string(port);
  return f.unread;
}
void FakeForget() {
  for (Fake& f : g_fakes) ++f.forgotten;
}

class RemoteFirst : public BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    for (int port = -1; port <= 1; ++port) ASSERT_TRUE(RemoteFirst_Register({port, FakeUnread, FakeForget}));
    for (Fake& f : g_fakes) f = {};
    std::memcpy(saved_, net_cfg, sizeof saved_);
    RemoteFirst_End();
  }
  void TearDown() override {
    RemoteFirst_End();
    for (Fake& f : g_fakes) f = {};
    std::memcpy(net_cfg, saved_, sizeof saved_);
    BoardTest::TearDown();
  }
  // The selection of CAN port 1 and 2 (1: the own network).
  static void Ports(u16 port1, u16 port2) {
    LE_Put16(net_cfg + 6, port1);
    LE_Put16(net_cfg + 8, port2);
  }
  std::string Console() {
    std::ifstream in(root.path("/sim/console.log"));
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  u8 saved_[sizeof net_cfg];
};

}  // namespace

TEST_F(RemoteFirst, AModuleOnAPortThatRunsAnotherProtocolIsNotWaitedFor) {
  struct Case {
    u16 port1, port2;
    int unreadAt;  // the place of the one unread module
    bool waits;
  } cases[] = {
      {1, 3, 0, true},    // port 1 runs the own network
      {3, 1, 0, false},   // port 1 runs CANopen: its Quib modules are not read
      {3, 1, 1, true},    // port 2 runs the own network
      {1, 0, 1, false},   // port 2 left off
      {0, 0, -1, true},   // Ethernet modules, whatever the ports run
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.port1 << "/" << c.port2 << " unread at " << c.unreadAt);
    for (Fake& f : g_fakes) f = {};
    Ports(c.port1, c.port2);
    FakeOf(c.unreadAt).unread = 1;
    RemoteFirst_Begin(1000);
    EXPECT_GT(FakeOf(c.unreadAt).forgotten, 0u) << "each scanner forgets its readings as the wait begins";
    EXPECT_EQ(RemoteFirst_Waiting(1010), c.waits);
    EXPECT_EQ(RemoteIo_InputsOnly(), c.waits) << "no outputs while the logic waits";
    FakeOf(c.unreadAt).unread = 0;
    EXPECT_FALSE(RemoteFirst_Waiting(1020)) << "the reading came: the logic starts";
    EXPECT_FALSE(RemoteIo_InputsOnly());
  }
}

TEST_F(RemoteFirst, AModuleWithNoReadingWithinTheBoundIsMarkedAndNamed) {
  Ports(1, 1);
  FakeOf(1).unread = 2;
  FakeOf(-1).unread = 1;
  RemoteFirst_Begin(5000);
  EXPECT_TRUE(RemoteFirst_Waiting(5000 + 99999));
  EXPECT_FALSE(FakeOf(1).marked);
  EXPECT_FALSE(RemoteFirst_Waiting(5000 + 100000)) << "10 s on, the logic starts without them";
  EXPECT_TRUE(FakeOf(1).marked && FakeOf(-1).marked) << "their status words say no answer";
  EXPECT_FALSE(FakeOf(0).marked);
  const std::string console = Console();
  EXPECT_NE(console.find("remote I/O: no reading of the inputs of "), std::string::npos) << console;
  EXPECT_NE(console.find("fake module on 1"), std::string::npos) << console;
  EXPECT_NE(console.find("fake module on -1"), std::string::npos) << console;
  EXPECT_NE(console.find("within 10000 ms of the start"), std::string::npos) << console;
  EXPECT_FALSE(RemoteIo_InputsOnly());
}

TEST_F(RemoteFirst, NothingUnreadStartsNoWait) {
  Ports(1, 1);
  RemoteFirst_Begin(1000);
  EXPECT_FALSE(RemoteFirst_On());
  EXPECT_FALSE(RemoteFirst_Waiting(1000));
}
