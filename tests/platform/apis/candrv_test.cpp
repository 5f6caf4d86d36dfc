/*
 * Drives the CAN port driver over a simulated bus, with a fake tick in place of real time. A test
 * builds a port setting, initialises the port and steps the tick through Can_Isr passes until the
 * link is up; queued frames then move on further passes from one port's transmit ring to the
 * other's receive ring. The fixture puts both ports on one bus folder, so a single process plays
 * both ends, while the last test forks to get two controllers. The driver's port table, the tick
 * and the event counters are global, so the fixture resets them around each test.
 */
#include "platform/candrv.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "core/main.h"
#include "platform/pollset.h"
#include "sim/canbus.h"
#include "sim/devfiles.h"
#include "support/temp_root.h"
#include "support/wait_until.h"

namespace {

// The fake time in ticks of 100 us, so 1000 is 100 ms. It stands still unless a test moves it.
u32 g_now = 0;
u32 FakeTick() { return g_now; }

int g_rxEvents = 0, g_txEvents = 0, g_errEvents = 0;
std::vector<u8> g_statusAtError;
void OnRx() { ++g_rxEvents; }
void OnTx() { ++g_txEvents; }
// Records port 0's status at the moment of the event, because it can be back at 0 by the time the
// test looks, as in the lone node test.
void OnErr() {
  ++g_errEvents;
  g_statusAtError.push_back(_Can_Status(0));
}

// Port setting: bit-rate code at byte 6, protocol code at byte 9.
std::array<u8, 12> Setting(u8 rate, u8 proto = 0) {
  // Bytes not set below stay zero.
  std::array<u8, 12> s{};
  s[6] = rate;
  s[9] = proto;
  return s;
}

// Gives each test both ports on one bus, a fake clock, and a pipe that catches the commands the
// driver writes.
class CanTest : public ::testing::Test {
 protected:
  TempRoot root;
  std::string bus;
  int pipeFds[2] = {-1, -1};

  void SetUp() override {
    PollSet_Forget();  // the bus folder's watch is read without a main loop polling
    bus = root.dir() + "/bus";
    ::mkdir(root.path("/sim").c_str(), 0755);
    // Both ports on one bus, so one process can talk to itself.
    std::ofstream(root.path("/sim/board.conf").c_str()) << "can0_bus=" << bus << "\ncan1_bus=" << bus << "\n";
    SimCanIf_Init();
    // Non-blocking, so that PipeText returns at once when nothing has been written instead of
    // hanging the test.
    ASSERT_EQ(::pipe2(pipeFds, O_NONBLOCK | O_CLOEXEC), 0);
    MasterScriptPipefd[1] = pipeFds[1];
    g_now = 50000;
    Can_SetTickSource(FakeTick);
    g_rxEvents = g_txEvents = g_errEvents = 0;
    g_statusAtError.clear();
  }
  void TearDown() override {
    for (int p = 0; p < CAN_PORTS; ++p) {
      // A wiped entry holds 0, which counts as no socket. The close has to come before the memset,
      // which erases the descriptor.
      if (can_info[p].socket > 0) SimCan_Close(can_info[p].socket);
      std::memset(&can_info[p], 0, sizeof can_info[p]);
    }
    SimCanIf_IpLink("can0", false);
    SimCanIf_IpLink("can1", false);
    MasterScriptPipefd[1] = -1;
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    Can_SetTickSource(nullptr);
  }

  // Runs passes 100 ms apart until the ports are up (at most 6 s).
  void BringUp(std::initializer_list<int> ports) {
    // The ports are checked before the tick moves, so ports that are already up cost no time. 60
    // passes of 1000 ticks make the 6 s limit.
    for (int i = 0; i < 60; ++i) {
      bool all = true;
      for (int p : ports) all = all && Can_IsInitDone(p);
      if (all) return;
      g_now += 1000;
      Can_Isr();
    }
    // FAIL leaves only this helper: the test that called it goes on with its next line.
    FAIL() << "link did not come up";
  }

  // Takes what is waiting in the pipe, up to 512 bytes, and removes it. An empty pipe makes the
  // read fail, which gives an empty string.
  std::string PipeText() {
    char buf[512];
    const ssize_t n = ::read(pipeFds[0], buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }

  // Puts one frame in the port's transmit ring; it leaves on a later Can_Isr. All eight data bytes
  // are filled with first, first + 1 and so on whatever len is, so a length code above 8 needs no
  // special case.
  static void Queue(int port, u32 id, u8 len, u8 first, u8 remote = 0) {
    CanFrame* f = _Can_NextTx(port);
    ASSERT_NE(f, nullptr);
    f->identifier = id;
    f->length = len;
    f->remote = remote;
    for (int i = 0; i < 8; ++i) f->data[i] = static_cast<u8>(first + i);
    _Can_PutTx(port, f);
  }
};

TEST_F(CanTest, LinkUpTakesFourSecondsThroughThePipeAndAttributes) {
  const auto s = Setting(CAN_RATE_250K);
  _Can_Init(0, s.data());
  const u32 start = g_now;
  int passes = 0;
  while (!Can_IsInitDone(0) && passes < 100) {
    g_now += 500;  // 50 ms passes
    Can_Isr();
    ++passes;
  }
  ASSERT_TRUE(Can_IsInitDone(0));
  const u32 took = g_now - start;
  // Time moves in steps of 500 ticks, so the bounds admit 40500 to 42000 ticks, that is 81 to 84
  // passes. The loop's limit of 100 passes leaves room for a late link to show up as a failed
  // bound.
  EXPECT_GT(took, 40000u);
  EXPECT_LE(took, 42000u);
  EXPECT_EQ(PipeText(), "ip link set can0 down\nip link set can0 up\n");
  ASSERT_TRUE(SimDevFile_Settle(5000));
  EXPECT_EQ(root.read("/sys/devices/platform/FlexCAN.0/bitrate"), "250000");
  EXPECT_EQ(root.read("/sys/devices/platform/FlexCAN.0/abort"), "1");
  EXPECT_TRUE(SimCanIf_IsUp("can0"));
}

TEST_F(CanTest, EveryBitRateCodeHasItsRateAndUnknownCodesKeepTheLinkDown) {
  const char* expect[] = {"125000", "250000", "500000", "1000000", "50000"};
  // The code is also the index of its expected text, for example 3 for "1000000". The attribute
  // file is emptied before each round, so a rate left by the round before cannot pass for this
  // one's.
  for (u8 code = 0; code < 5; ++code) {
    std::ofstream(root.path("/sys/devices/platform/FlexCAN.1/bitrate").c_str(), std::ios::trunc);
    const auto s = Setting(code);
    _Can_Init(1, s.data());
    BringUp({1});
    ASSERT_TRUE(SimDevFile_Settle(5000));
    EXPECT_EQ(root.read("/sys/devices/platform/FlexCAN.1/bitrate"), expect[code]) << int(code);
    EXPECT_TRUE(SimCanIf_IsUp("can1"));
  }
  std::ofstream(root.path("/sys/devices/platform/FlexCAN.1/bitrate").c_str(), std::ios::trunc);
  // Code 9 has no rate. Initialisation still completes, so BringUp succeeds, and only the link
  // state shows the refusal.
  const auto bad = Setting(9);
  _Can_Init(1, bad.data());
  BringUp({1});
  EXPECT_FALSE(SimCanIf_IsUp("can1")) << "no bit rate, no link";
  Queue(1, 0x123, 2, 0);
  Can_Isr();
  EXPECT_EQ(_Can_CountTx(1), 1) << "the frame waits while the link is down";
}

// A port set up again at another rate (a download's new configuration) takes the new
// rate whole, as a driver's attribute does: a shorter text over a longer one leaves
// nothing of the old ("125000" over "1000000" is not 1250000 bit/s, nor a link down).
TEST_F(CanTest, APortSetUpAgainAtAnotherRateTakesThatRate) {
  const struct {
    u8 before, after;
    const char* text;
  } cases[] = {{CAN_RATE_1M, CAN_RATE_125K, "125000"}, {CAN_RATE_1M, CAN_RATE_500K, "500000"},
               {CAN_RATE_125K, CAN_RATE_50K, "50000"}};
  // The port is set up twice with no teardown in between, and each second text is shorter than the
  // first, such as "50000" after "125000": a write without truncation would leave the last digit
  // behind.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto first = Setting(c.before), again = Setting(c.after);
    _Can_Init(0, first.data());
    BringUp({0});
    _Can_Init(0, again.data());
    BringUp({0});
    EXPECT_TRUE(SimCanIf_IsUp("can0"));
    ASSERT_TRUE(SimDevFile_Settle(5000));
    EXPECT_EQ(root.read("/sys/devices/platform/FlexCAN.0/bitrate"), c.text);
  }
}

TEST_F(CanTest, TwoPortsOnOneBusSeeEachOthersFrames) {
  const auto s = Setting(CAN_RATE_500K);
  _Can_Init(0, s.data());
  _Can_Init(1, s.data());
  BringUp({0, 1});
  // Event 0 is receive and 1 is transmit; 2, used by other tests, is error.
  _Can_SetEvent(1, 0, OnRx);
  _Can_SetEvent(0, 1, OnTx);
  Queue(0, 0x7FF, 8, 10);
  Queue(0, 0x001, 0, 0, 1);  // remote frame
  Queue(0, 0x155, 12, 20);   // length code 12 passes through
  // One pass is enough in this direction: port 0 sends before port 1 is read.
  Can_Isr();
  EXPECT_EQ(_Can_CountTx(0), 0);
  // Transmit events come once per frame, unlike the single receive event for the same three
  // frames.
  EXPECT_EQ(g_txEvents, 3);
  EXPECT_EQ(g_rxEvents, 1) << "one receive event per pass";
  ASSERT_EQ(_Can_CountRx(1), 3);
  CanFrame* f = _Can_GetRx(1);
  EXPECT_EQ(f->identifier, 0x7FFu);
  EXPECT_EQ(f->length, 8);
  // The data counts up from 10, so byte 7 is 17.
  EXPECT_EQ(f->data[7], 17);
  _Can_NextRx(1);
  f = _Can_GetRx(1);
  EXPECT_EQ(f->remote, 1);
  EXPECT_EQ(f->identifier, 1u);
  _Can_NextRx(1);
  EXPECT_EQ(_Can_GetRx(1)->length, 12);
  _Can_NextRx(1);
  EXPECT_EQ(_Can_GetRx(1), nullptr);
  EXPECT_EQ(_Can_CountRx(0), 0) << "own frames are not looped back";
}

TEST_F(CanTest, IdentifierWidthFollowsTheProtocolCode) {
  const auto j1939 = Setting(CAN_RATE_250K, CAN_PROTO_J1939);
  const auto plain = Setting(CAN_RATE_250K);
  _Can_Init(0, j1939.data());
  _Can_Init(1, plain.data());
  BringUp({0, 1});
  // A 29-bit identifier. The lowest 11 bits of 0x18FEF100 are 0x100, which is what the plain port
  // reports.
  Queue(0, 0x18FEF100, 8, 0);
  Can_Isr();
  ASSERT_EQ(_Can_CountRx(1), 1);
  EXPECT_EQ(_Can_GetRx(1)->identifier, 0x100u) << "an 11-bit port keeps the low 11 bits";
  Queue(1, 0x7FF, 1, 0);
  Can_Isr();  // port 1 sends after port 0 has read: port 0 sees it next pass
  Can_Isr();
  ASSERT_EQ(_Can_CountRx(0), 1);
  EXPECT_EQ(_Can_GetRx(0)->identifier, 0x7FFu);
}

TEST_F(CanTest, FullReceiveRingDropsCountsAndRecovers) {
  const auto s = Setting(CAN_RATE_1M);
  _Can_Init(0, s.data());
  _Can_Init(1, s.data());
  BringUp({0, 1});
  _Can_SetEvent(0, 2, OnErr);
  int sent = 0;
  for (int pass = 0; pass < 100 && sent < 201; ++pass) {
    // At most five frames wait at a time, so Queue does not meet a full transmit ring and the
    // receive ring is the one that overflows.
    while (sent < 201 && _Can_CountTx(1) < 5) {
      Queue(1, static_cast<u32>(sent), 1, 0);
      ++sent;
    }
    Can_Isr();
  }
  // The loop above ends once the last frame is queued, so a few more passes carry it across.
  for (int i = 0; i < 5; ++i) Can_Isr();
  // 201 frames were sent into room for 200: the last one is dropped, which gives one event and a
  // count of 1.
  EXPECT_EQ(_Can_CountRx(0), 200);
  EXPECT_EQ(g_errEvents, 1);
  EXPECT_EQ(_Can_Status(0), CAN_ST_RX_RING_OVERFLOW);
  EXPECT_EQ(_Can_Data(0, 0)->rxRingOverflowCount, 1);
  EXPECT_EQ(_Can_GetRx(0)->identifier, 0u) << "the oldest frames are kept";
  _Can_NextRx(0);
  Queue(1, 0x300, 1, 0);
  // Port 1 sends in the first pass, after port 0 has been read, so the frame is stored in the
  // second.
  Can_Isr();
  Can_Isr();
  EXPECT_EQ(_Can_Status(0), 0) << "the next stored frame clears the overflow";
  // A second argument of 1 clears the statistics after they are returned: this call still sees the
  // 1, the next one sees 0.
  EXPECT_EQ(_Can_Data(0, 1)->rxRingOverflowCount, 1);
  EXPECT_EQ(_Can_Data(0, 0)->rxRingOverflowCount, 0) << "cleared";
}

TEST_F(CanTest, FullTransmitRingRefusesASlot) {
  const auto s = Setting(CAN_RATE_125K);
  _Can_Init(0, s.data());
  // The link is not brought up and no pass runs, so nothing leaves the ring while it fills.
  for (int i = 0; i < CAN_RING; ++i) Queue(0, 1, 0, 0);
  EXPECT_EQ(_Can_NextTx(0), nullptr);
  EXPECT_FALSE(_Can_CheckTx(0));
  // The caller has no slot to hand over, as _Can_NextTx returned null; the count must stay as it
  // is.
  _Can_PutTx(0, nullptr);
  EXPECT_EQ(_Can_CountTx(0), CAN_RING) << "a put on a full ring is refused";
  _Can_FlushTx(0);
  EXPECT_EQ(_Can_CountTx(0), 0);
}

TEST_F(CanTest, LoneNodeIsNotAcknowledgedAndGoesErrorPassive) {
  const auto s = Setting(CAN_RATE_250K);
  _Can_Init(0, s.data());
  BringUp({0});
  _Can_SetEvent(0, 2, OnErr);
  for (int i = 0; i < 20; ++i) Queue(0, 0x100 + i, 8, 0);
  for (int i = 0; i < 30; ++i) Can_Isr();
  EXPECT_GT(_Can_CountTx(0), 0) << "unacknowledged frames stay queued";
  ASSERT_EQ(g_errEvents, 2) << "warning, then passive";
  EXPECT_EQ(g_statusAtError[0], CAN_ST_TX_WARN);
  // Both events show the warning status, although the second marks the passive state, so the two
  // are told apart by their order and number.
  EXPECT_EQ(g_statusAtError[1], CAN_ST_TX_WARN);
  EXPECT_EQ(_Can_Status(0), 0);
  const CanStats* st = _Can_Data(0, 0);
  EXPECT_EQ(st->txWarnCount, 2);
  EXPECT_EQ(st->busOffCount, 0) << "acknowledge errors alone never reach bus-off";

  // A second node joins: the queue drains.
  _Can_Init(1, s.data());
  BringUp({1});
  for (int i = 0; i < 10; ++i) Can_Isr();
  EXPECT_EQ(_Can_CountTx(0), 0);
  // All 20 frames arrive once: the failed attempts before the second node joined neither lost nor
  // repeated one.
  EXPECT_EQ(_Can_CountRx(1), 20);
  EXPECT_EQ(_Can_GetRx(1)->identifier, 0x100u) << "in the order queued";
}

TEST_F(CanTest, MismatchedBitRateDrivesTheSenderBusOff) {
  const auto slow = Setting(CAN_RATE_250K);
  const auto fast = Setting(CAN_RATE_500K);
  _Can_Init(0, slow.data());
  _Can_Init(1, fast.data());
  BringUp({0, 1});
  _Can_SetEvent(0, 2, OnErr);
  for (int i = 0; i < 40; ++i) {
    // Keeps a frame waiting on each pass, so that the sender goes on collecting errors until it is
    // off the bus.
    if (_Can_CountTx(0) == 0) Queue(0, 0x10, 1, 0);
    Can_Isr();
  }
  ASSERT_FALSE(g_statusAtError.empty());
  EXPECT_EQ(g_statusAtError.back(), CAN_ST_BUS_OFF);
  EXPECT_EQ(_Can_Data(0, 0)->busOffCount, 1);
  EXPECT_EQ(_Can_CountRx(1), 0);
  // A re-initialisation brings the port back.
  _Can_Init(0, fast.data());
  // Port 0 now has port 1's rate, so the frame below is delivered as well as the port being up
  // again.
  BringUp({0});
  Queue(0, 0x11, 1, 0);
  Can_Isr();
  EXPECT_EQ(_Can_CountRx(1), 1);
}

TEST_F(CanTest, BusLoadOfAQuarterMegabitBus) {
  const auto s = Setting(CAN_RATE_250K);
  _Can_Init(0, s.data());
  _Can_Init(1, s.data());
  BringUp({0, 1});
  // The first frame starts the statistics; 250 more of 8 bytes within the next second.
  for (int i = 0; i <= 250; ++i) {
    Queue(1, 0x20, 8, 0);
    Can_Isr();  // port 1 sends
    Can_Isr();  // port 0 receives
    // 251 frames are received in all, more than the 200 the ring holds, so it is emptied on each
    // round.
    _Can_FlushRx(0);
    g_now += 40;  // 4 ms
  }
  const CanStats* st = _Can_Data(0, 0);
  // The load is in tenths of a percent: 250 x 116 = 29000 bits out of 250000 is 11.6 %. The last
  // frame comes 250 x 40 = 10000 ticks, one second, after the first.
  EXPECT_EQ(st->rxLoad, 116) << "250 x 116 bits of 250000";
  EXPECT_EQ(_Can_Data(1, 0)->txLoad, 116);
  // No pass runs after this step, so the old load has to be dropped when the statistics are read.
  g_now += 10000;
  EXPECT_EQ(_Can_Data(0, 0)->rxLoad, 0) << "a second without frames";
}

TEST_F(CanTest, FilterAndEventIndexBounds) {
  // Only indexes 0 to 2 hold events: setting index 3 is ignored and reading it gives null.
  _Can_SetEvent(0, 3, OnRx);
  EXPECT_EQ(_Can_GetEvent(0, 3), nullptr);
  _Can_SetEvent(0, 2, OnErr);
  EXPECT_EQ(_Can_GetEvent(0, 2), OnErr);
  const auto s = Setting(CAN_RATE_500K);
  _Can_Init(0, s.data());
  _Can_Init(1, s.data());
  BringUp({0, 1});
  // A filter result of 0 drops the frame before it reaches the ring; 1 keeps it. With the filter
  // removed below, 0x41 is stored behind the 0x42 still waiting, which makes two.
  _Can_SetSWFilter(1, [](u32 id) { return id == 0x42 ? 1 : 0; });
  Queue(0, 0x41, 0, 0);
  Queue(0, 0x42, 0, 0);
  Can_Isr();
  ASSERT_EQ(_Can_CountRx(1), 1);
  EXPECT_EQ(_Can_GetRx(1)->identifier, 0x42u);
  _Can_SetSWFilter(1, nullptr);
  Queue(0, 0x41, 0, 0);
  Can_Isr();
  EXPECT_EQ(_Can_CountRx(1), 2);
}

// Two controller processes, each with its own root, on one bus folder.
TEST(CanProcesses, TwoControllersShareABus) {
  TempRoot shared;
  const std::string bus = shared.dir() + "/plant";
  int toChild[2], toParent[2];
  ASSERT_EQ(::pipe(toChild), 0);
  ASSERT_EQ(::pipe(toParent), 0);
  // Run once in each process. The root and its board.conf must be in place before SimCanIf_Init,
  // and both files name the same bus folder, which is all the two controllers share.
  auto setup = [&](const char* rootDir) {
    ::mkdir(rootDir, 0755);
    ::setenv("CONTROLLER_ROOT", rootDir, 1);
    Root_Reset();
    ::mkdir((std::string(rootDir) + "/sim").c_str(), 0755);
    std::ofstream(std::string(rootDir) + "/sim/board.conf") << "can0_bus=" << bus << "\n";
    SimCanIf_Init();
    const auto s = Setting(CAN_RATE_250K);
    _Can_Init(0, s.data());
    for (int i = 0; i < 60 && !Can_IsInitDone(0); ++i) {
      g_now += 1000;
      Can_Isr();
    }
  };
  // Set before the fork so that both processes inherit it. Each then has its own copy of g_now and
  // steps it alone.
  Can_SetTickSource(FakeTick);
  const pid_t child = ::fork();
  // The child leaves only through _exit, so it does not run on into the parent's checks. Its code
  // is 0 when it answered, 1 when no frame came and 2 when the go byte did not arrive.
  if (child == 0) {
    setup((shared.dir() + "/b").c_str());
    char go;
    if (::read(toChild[0], &go, 1) != 1) ::_exit(2);  // both nodes are on the bus
    // Answer the first frame with its identifier plus one.
    WaitUntil([] {
      Can_Isr();
      if (CanFrame* f = _Can_GetRx(0)) {
        CanFrame* out = _Can_NextTx(0);
        out->identifier = f->identifier + 1;
        out->length = 1;
        out->remote = 0;
        out->data[0] = f->data[0];
        _Can_PutTx(0, out);
        _Can_NextRx(0);
        // A put only queues the frame; without this pass the process would exit with the answer
        // unsent.
        Can_Isr();
        ::_exit(0);
      }
      return false;
    });
    ::_exit(1);
  }
  setup((shared.dir() + "/a").c_str());
  // Sent once the parent's own port has been set up; the byte waits in the pipe if the child is
  // still busy with its setup.
  ASSERT_EQ(::write(toChild[1], "g", 1), 1);
  CanFrame* out = _Can_NextTx(0);
  out->identifier = 0x200;
  out->length = 1;
  out->remote = 0;
  out->data[0] = 0x5A;
  _Can_PutTx(0, out);
  bool answered = false;
  WaitUntil([&] {
    Can_Isr();
    if (CanFrame* f = _Can_GetRx(0)) {
      EXPECT_EQ(f->identifier, 0x201u);
      EXPECT_EQ(f->data[0], 0x5A);
      answered = true;
    }
    return answered;
  });
  // Stays -1 if the wait fails. The exit code is checked as well as the answer, so a child that
  // ended in another way is noticed.
  int status = -1;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(answered);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // There is no fixture to do this here: the parent's port, link and tick source are put back by
  // hand for later tests.
  if (can_info[0].socket > 0) SimCan_Close(can_info[0].socket);
  std::memset(&can_info[0], 0, sizeof can_info[0]);
  SimCanIf_IpLink("can0", false);
  Can_SetTickSource(nullptr);
  for (int fd : {toChild[0], toChild[1], toParent[0], toParent[1]}) ::close(fd);
}

}  // namespace
