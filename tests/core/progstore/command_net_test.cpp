// The CAN network as a programming host: another node's command frames arrive
// through the network's programming ring and are answered over the network.
#include <algorithm>
#include <cstring>
#include <map>

#include "can/scan.h"
#include "can/vexio.h"
#include "core/nvram.h"
#include "core/vcomm.h"
#include "can/zelan.h"
#include "cmd_fixture.h"
#include "platform/candrv.h"

namespace {

u32 g_now = 1000;
u32 Tick() { return g_now++; }

constexpr u32 kLinkReq = 1, kLinkRep = 2;

class CmdNet : public CmdFixture {
 protected:
  void SetUp() override {
    CmdFixture::SetUp();
    Net_ResetForTest();
    Net_SetTickSource(Tick);
    Can_SetTickSource(Tick);
    u32 counter = 0;
    NetSetup s{&counter, 100, 2, 2, 3, 1, kNode, 1, 1};
    Net_Init(&s);
    _Can_SetEvent(0, 0, nullptr);
    CanInfo& c = can_info[0];
    c.linkStep = 0;
    c.socketOpen = 1;  // link up without a bus: frames stay in the rings
    c.socket = 0;
    _Can_FlushTx(0);
    _Can_FlushRx(0);
    Net_Test(6);
    Vcomm_LockSet(0);
  }
  void TearDown() override {
    Net_SetTickSource(nullptr);
    Can_SetTickSource(nullptr);
    CmdFixture::TearDown();
  }
  // A command frame from `peer` to `to`, cut into network frames of up to 7 bytes.
  static void NetSend(u8 peer, u8 to, u8 code, const Bytes& data) {
    const Bytes frame = proglink::Link::Frame(Cmd_Seed(), code, data);
    CanInfo& c = can_info[0];
    for (size_t at = 0; at < frame.size(); at += 7) {
      const size_t k = std::min<size_t>(7, frame.size() - at);
      CanFrame& f = c.rx[c.rxWrite];
      std::memset(&f, 0, sizeof f);
      f.identifier = static_cast<u32>(peer) << 3 | kLinkReq;
      f.length = static_cast<u8>(1 + k);
      f.data[0] = to;
      std::memcpy(f.data + 1, frame.data() + at, k);
      c.rxWrite = static_cast<u16>((c.rxWrite + 1) % CAN_RING);
      c.rxCount++;
    }
  }
  // Runs receive handling and the command check; returns the bytes answered to
  // each peer over the network (frames of this node, first byte the peer).
  std::map<u8, Bytes> NetPump(int passes = 4) {
    std::map<u8, Bytes> out;
    for (int i = 0; i < passes; ++i) {
      Net_RxHandler();
      Cmd_Check();
      CanInfo& c = can_info[0];
      while (c.txCount) {
        const CanFrame& f = c.tx[c.txRead];
        EXPECT_EQ(f.identifier, static_cast<u32>(kNode) << 3 | kLinkRep);
        if (f.length >= 1) out[f.data[0]].insert(out[f.data[0]].end(), f.data + 1, f.data + f.length);
        c.txRead = static_cast<u16>((c.txRead + 1) % CAN_RING);
        c.txCount--;
      }
    }
    return out;
  }
  static Bytes Addr16(u32 bitAddress) { return {static_cast<u8>(bitAddress), static_cast<u8>(bitAddress >> 8)}; }
};

constexpr u32 kR5 = 32768 + 16 * 4;

TEST_F(CmdNet, CommandFromTheNetworkIsAnsweredOverTheNetwork) {
  // Node 9 asks for the local id: the reply frame comes back in network frames.
  NetSend(9, kNode, 9, {});
  auto out = NetPump();
  EXPECT_EQ(Vcomm_Host, HOST_CAN);
  EXPECT_EQ(Vcomm_Mode, VMODE_NETHOST);
  Bytes data;
  ASSERT_TRUE(ParseFrame(out[9], &data)) << out[9].size();
  EXPECT_EQ(data, Bytes{kNode});
  // A register write and read, longer than one network frame each way.
  Bytes w{kNode, 16};
  const Bytes a = Addr16(kR5);
  w.insert(w.end(), a.begin(), a.end());
  w.push_back(0x34);
  w.push_back(0x12);
  NetSend(9, kNode, 24, w);
  out = NetPump();
  EXPECT_EQ(out[9], Bytes{ANS_ACK});
  EXPECT_EQ(LE_Get16(plc_reg + (kR5 - 0x400) / 8), 0x1234);
  Bytes r{kNode, 16};
  r.insert(r.end(), a.begin(), a.end());
  NetSend(9, kNode, 22, r);
  out = NetPump();
  ASSERT_TRUE(ParseFrame(out[9], &data));
  EXPECT_EQ(data, (Bytes{0x34, 0x12}));
  // Nothing went to the USB device port.
  EXPECT_TRUE(Pump(1).empty());
}

TEST_F(CmdNet, AnotherNodeWhileTheLinkIsHeldIsToldBusy) {
  // Node 9's frame arrives in two parts: the link stays with it in between.
  const Bytes frame = proglink::Link::Frame(Cmd_Seed(), 24, {kNode, 16, 0, 0x80, 1, 0});
  ASSERT_GT(frame.size(), 7u);
  NetSend(9, kNode, 24, {kNode, 16, 0, 0x80, 1, 0});
  CanInfo& c = can_info[0];
  c.rxCount--;  // hold back the second part
  c.rxWrite = static_cast<u16>((c.rxWrite + CAN_RING - 1) % CAN_RING);
  NetPump(1);
  NetSend(10, kNode, 9, {});
  auto out = NetPump(1);
  EXPECT_EQ(out[10], Bytes{ANS_BUSY});
  EXPECT_EQ(Vcomm_ConnectId, 9);
  // The USB host is told busy too.
  Send(9, {});
  EXPECT_EQ(Pump(1), Bytes{ANS_BUSY});
}

TEST_F(CmdNet, FramesForAnotherNodeAreNotTaken) {
  NetSend(9, kNode + 1, 9, {});
  auto out = NetPump();
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(Vcomm_Mode, VMODE_LOCAL);
  // The USB host still has the link.
  Send(9, {kNode});
  Bytes data;
  ASSERT_TRUE(ParseFrame(Pump(), &data));
  EXPECT_EQ(data, Bytes{kNode});
}

// A network host's next download or verify frame, there before the pass that reads it
// came late, goes on with the exchange, as a local host's does; silence as long ends it.
TEST_F(CmdNet, ANetworkHostsFrameWaitingForALatePassGoesOnWithTheExchange) {
  const Host node9{[](u8 code, const Bytes& data) { NetSend(9, kNode, code, data); },
                   [this](int passes) { return NetPump(passes)[9]; }, VMODE_NETHOST};
  ExpectALateFrameGoesOnWithTheExchange(node9, [this] {
    Vcomm_LockSet(0);
    StepClock::Advance(60000);  // the USB host's hold runs out
    Pump(2);
  });
}

}  // namespace

namespace {

// The host's frames for another node go out on the network; that node's answer
// comes back to the host. A remote I/O base's ID is not passed on.
TEST_F(CmdNet, FramesForAnotherNodeArePassedOnAndItsAnswerComesBack) {
  // Node 9 is a VEXIO base of the I/O configuration.
  std::memset(io_config_bl, 0, BLK_HDR + 16 + 708);
  u8* b = io_config_bl + BLK_HDR;
  LE_Put16(b, 0xCF03);
  LE_Put16(b + 2, 4 + 708);
  LE_Put16(b + 4, 2);
  LE_Put16(b + 6, 1);
  b[8] = 0x10;
  LE_Put16(b + 8 + 12, 9);
  LE_Put32(io_config_bl + 4, 8 + 708);
  Vexio_ZelanInit(io_config_bl + BLK_HDR);
  EXPECT_EQ(Exchange(1, {9}), Bytes{}) << "no answer for a base";
  EXPECT_EQ(can_info[0].txCount, 0) << "nothing went to the network";
  EXPECT_NE(Vcomm_Mode, VMODE_PASS);

  // Node 5: get-mode goes out as link requests to node 5.
  Send(1, {5});
  Pump(2);
  EXPECT_EQ(Vcomm_Mode, VMODE_PASS);
  EXPECT_EQ(Vcomm_ConnectId, 5);
  Bytes sent;
  CanInfo& c = can_info[0];
  while (c.txCount) {
    const CanFrame& f = c.tx[c.txRead];
    EXPECT_EQ(f.identifier, static_cast<u32>(kNode) << 3 | kLinkReq);
    EXPECT_EQ(f.data[0], 5);
    sent.insert(sent.end(), f.data + 1, f.data + f.length);
    c.txRead = static_cast<u16>((c.txRead + 1) % CAN_RING);
    c.txCount--;
  }
  EXPECT_EQ(sent, proglink::Link::Frame(Cmd_Seed(), 1, {5}));
  // Node 5 answers with its mode (a reply frame to this node).
  const Bytes reply = proglink::Link::Frame(Cmd_Seed(), 0xFF, {2});
  CanFrame& f = c.rx[c.rxWrite];
  std::memset(&f, 0, sizeof f);
  f.identifier = 5u << 3 | kLinkRep;
  f.length = static_cast<u8>(1 + reply.size());
  f.data[0] = kNode;
  std::memcpy(f.data + 1, reply.data(), reply.size());
  c.rxWrite = static_cast<u16>((c.rxWrite + 1) % CAN_RING);
  c.rxCount++;
  Net_RxHandler();
  EXPECT_EQ(Pump(2), reply) << "the node's reply reaches the host";
  Vexio_ResetForTest();
  std::memset(io_config_bl, 0, BLK_HDR + 16 + 708);
}

}  // namespace

namespace {

// The serial programming port as a second host beside the USB device port, with the
// network up (frames for another node are passed on to it).
class CmdTwoHosts : public CmdNet {
 protected:
  void SetUp() override {
    CmdNet::SetUp();
    ASSERT_EQ(SCI2_Init(0), 1);  // the serial programming port
    ProgrammingPort = 0;
    Cmd_PortInit(1);
    Vcomm_Drv[0].SetIntrcpt(0, 1);
  }
  void TearDown() override {
    Vcomm_Drv[0].SetIntrcpt(0, 0);
    CmdNet::TearDown();
  }
  static void SerialRaw(const Bytes& bytes) {
    for (u8 b : bytes) Vcomm_Drv[0].StuffRx(0, b);
  }
  // Runs the command check `passes` times; what went to the serial host and to the USB
  // host. Frames passed on to the network go nowhere (no node answers).
  std::pair<Bytes, Bytes> Pass(int passes = 2) {
    Bytes serial, usb;
    for (int i = 0; i < passes; ++i) {
      Net_RxHandler();
      Cmd_Check();
      u8 b;
      while (Vcomm_Drv[0].DrainTx(0, &b)) serial.push_back(b);
      while (SCI4_DrainTx(3, &b)) usb.push_back(b);
      _Can_FlushTx(0);
    }
    return {serial, usb};
  }
};

// An exchange that runs out takes its host's unread bytes with it. A tool polling over
// the serial port while a held pass kept the controller from reading leaves a row of
// questions, each asked again when the one before went unanswered: here for a node
// that never answers, or cut one byte off (as an upload that took a node id question's
// 0x09 for its refusal left them), so that each reads as a mode question for node 0xF5.
// Read one after another, each frame passed on held the link for the reply time-out,
// and the USB host was told busy until the row ran out: past the tries of a tool that
// asks again every 100 ms. The row goes with the first time-out: the USB host has the
// link, and the serial host's next question is read from its start.
TEST_F(CmdTwoHosts, AQueuedRowOfRequestsDoesNotKeepTheLinkFromAnotherHost) {
  const Bytes question = proglink::Link::Frame(Cmd_Seed(), 9, {1});  // as a tool asks before it knows the node
  struct Case {
    const char* what;
    Bytes row;
  } cases[] = {{"questions for node 5, which does not answer", {}},
               {"node id questions, each cut after its first byte", Bytes(question.begin() + 1, question.end())}};
  const Bytes node5 = proglink::Link::Frame(Cmd_Seed(), 1, {5});
  for (int i = 0; i < 7; ++i) {
    cases[0].row.insert(cases[0].row.end(), node5.begin(), node5.end());
    cases[1].row.insert(cases[1].row.end(), question.begin(), question.end());
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    SerialRaw(c.row);
    Pass();
    ASSERT_EQ(Vcomm_Host, HOST_SERIAL);
    ASSERT_EQ(Vcomm_Mode, VMODE_PASS) << "the first frame was passed on";
    // The USB host asks, and asks again 100 ms after each busy answer.
    int busy = 0;
    Bytes usb;
    for (int tries = 0; tries < 80; ++tries) {
      Send(9, {1});
      usb = Pass().second;
      StepClock::Advance(1000);
      const Bytes more = Pass().second;
      usb.insert(usb.end(), more.begin(), more.end());
      if (usb != Bytes{ANS_BUSY}) break;
      ++busy;
    }
    Bytes id, next;
    EXPECT_TRUE(ParseFrame(usb, &id)) << "the USB host's question is answered";
    EXPECT_EQ(id, Bytes{kNode});
    EXPECT_LT(busy, proglink::kBusyTries) << "a tool asking every 100 ms gives up after its tries";
    // The serial host's next question is read from its start.
    SerialRaw(question);
    EXPECT_TRUE(ParseFrame(Pass(4).first, &next)) << "the serial host's next question is answered";
    EXPECT_EQ(next, Bytes{kNode});
  }
}


// A serial host's request read in an upload's frame's place (a node id question whole,
// or the bytes read past its refusal) is its own, answered to it before another host
// takes the link: here the USB host asks before the next pass. Read by the USB host's
// exchange, the node id question was answered to the USB host (twice answered, the
// serial host never) and the bytes read past the refusal were dropped, the serial
// host's question left unanswered or its check byte read as the start of a frame.
TEST_F(CmdTwoHosts, ARequestReadInAnUploadsFramesPlaceIsAnsweredToItsHostBeforeAnotherTakesTheLink) {
  struct Case {
    const char* what;
    bool refusal;
    u8 code;
    Bytes data;
  } cases[] = {{"a refusal, a mode question behind it", true, 1, {kNode}},
               {"a refusal, a whole mode question of no data behind it", true, 1, {}},
               {"a node id question in the answer's place", false, 9, {1}}};
  const Bytes usbQuestion = proglink::Link::Frame(Cmd_Seed(), 9, {1});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    const Bytes frame = proglink::Link::Frame(Cmd_Seed(), c.code, c.data);
    SerialRaw(frame);
    const Bytes alone = Pass(4).first;
    ASSERT_FALSE(alone.empty());
    SerialRaw(proglink::Link::Frame(Cmd_Seed(), 5, {kNode, 0}));
    ASSERT_EQ(Pass(1).first, Bytes{ANS_ACK});
    StepClock::Advance(2500);  // the first frame follows 250 ms after the answer
    ASSERT_FALSE(Pass(1).first.empty());
    Bytes sent = frame;
    if (c.refusal) sent.insert(sent.begin(), ANS_REFUSED);
    SerialRaw(sent);
    Bytes serial = Pass(1).first;
    ASSERT_EQ(CmdRun, 255) << "the upload is over";
    Raw(usbQuestion);  // the USB host asks before the next pass
    const auto [more, usb] = Pass(6);
    serial.insert(serial.end(), more.begin(), more.end());
    EXPECT_EQ(serial, alone) << "the serial host is answered as when it asked alone";
    Bytes id;
    size_t used = 0;
    EXPECT_TRUE(ParseFrame(usb, &id, &used)) << "the USB host is answered";
    EXPECT_EQ(id, Bytes{kNode});
    EXPECT_EQ(used, usb.size()) << "once";
  }
}

}  // namespace
