// CAN talk-through on port 2 in process: the control sub-commands and the
// receive replies, with port 2's rings standing for the bus.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "can/talkthrough.h"
#include "platform/candrv.h"

namespace {

// A fixed clock that a test moves by hand, so the receive time can be checked to the exact tick.
u32 g_now = 1000;
u32 Tick() { return g_now; }

// Gives eight bytes even when one value is passed: Le32(4) is 04 00 00 00 followed by four zero
// bytes.
std::vector<u8> Le32(u32 a, u32 b = 0) {
  std::vector<u8> v;
  for (u32 x : {a, b})
    for (int i = 0; i < 4; ++i) v.push_back(static_cast<u8>(x >> (8 * i)));
  return v;
}

// Commands go in through Cmd, Arrive plays the bus by filling port 2's receive ring, and the tests
// read replies or the transmit ring. The rings and the filter are global, so they are cleared
// before and after each test.
class Talk : public ::testing::Test {
 protected:
  void SetUp() override {
    Talkthru_ResetForTest();
    Talkthru_SetTickSource(Tick);
    std::memset(&can_info[1], 0, sizeof can_info[1]);
    g_now = 1000;
  }
  void TearDown() override {
    Talkthru_ResetForTest();
    Talkthru_SetTickSource(nullptr);
    std::memset(&can_info[1], 0, sizeof can_info[1]);
  }
  static u32 Cmd(u8 sub, std::vector<u8> p) { return CAN2_TalkthruCMD(sub, p.data(), static_cast<u32>(p.size())); }
  // The payload is the operation byte and two little-endian identifiers, nine bytes, also for
  // operations that are tested with both set to 0.
  static u32 Filter(u8 op, u32 first, u32 last) {
    std::vector<u8> p = {op};
    const auto ids = Le32(first, last);
    p.insert(p.end(), ids.begin(), ids.end());
    return Cmd(5, p);
  }
  // Writes the slot before rxWrite and rxCount move on, as a receiver would. It does not look at
  // rxCount, so a test must keep fewer than CAN_RING frames waiting.
  static void Arrive(u32 id, u8 len, u8 first) {
    CanInfo& c = can_info[1];
    CanFrame& f = c.rx[c.rxWrite];
    f = CanFrame{};
    f.identifier = id;
    f.length = len;
    for (int i = 0; i < 8; ++i) f.data[i] = static_cast<u8>(first + i);
    c.rxWrite = static_cast<u16>((c.rxWrite + 1) % CAN_RING);
    c.rxCount++;
  }
};

TEST_F(Talk, FilterRangesFitTheFiftySlots) {
  EXPECT_EQ(Filter(1, 100, 150), 0u) << "51 identifiers are refused";
  EXPECT_EQ(Filter(1, 100, 139), 1u) << "40 fit";
  // The answer 0 does not mean that nothing changed: 40 slots are taken, so 200..209 fill the last
  // ten and stay listed.
  EXPECT_EQ(Filter(1, 200, 219), 0u) << "only 10 slots are free";
  u8 reply[TALK_REPLY_MAX];
  Cmd(1, Le32(0, 0));
  Arrive(209, 1, 1);
  Arrive(210, 1, 2);
  // 15 bytes are the count byte and one 14-byte record; four records make the 57 of the next test.
  EXPECT_EQ(CAN2_TalkthruRX(0, reply), 15u);
  EXPECT_EQ(reply[0], 1) << "200..209 were stored, 210 was not";
  EXPECT_EQ(reply[1] | reply[2] << 8, 209);
  EXPECT_EQ(Filter(2, 100, 139), 1u);
  EXPECT_EQ(Filter(2, 100, 101), 0u) << "not listed any more";
  EXPECT_EQ(Filter(9, 0, 0), 0u);
}

TEST_F(Talk, FiveFramesComeAsFourThenOne) {
  ASSERT_EQ(Cmd(1, Le32(7, 500)), 1u);
  for (u8 i = 0; i < 5; ++i) Arrive(0x100 + i, 8, static_cast<u8>(10 * i));
  u8 reply[TALK_REPLY_MAX];
  ASSERT_EQ(CAN2_TalkthruRX(1, reply), 57u);
  EXPECT_EQ(reply[0], 4);
  const u8 first[14] = {0x00, 0x01, 8, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7};
  EXPECT_EQ(std::memcmp(reply + 1, first, 14), 0) << "record layout";
  ASSERT_EQ(CAN2_TalkthruRX(1, reply), 15u);
  EXPECT_EQ(reply[1] | reply[2] << 8, 0x104);
  // Mode 1 waits the receive time for a frame, then answers with none.
  EXPECT_EQ(CAN2_TalkthruRX(1, reply), 0u);
  // The open command gave a receive time of 500, which is 5000 ticks here. Until then the return
  // value 0 means no reply yet; at 5000 a one-byte reply with count 0 comes.
  g_now += 4999;
  EXPECT_EQ(CAN2_TalkthruRX(1, reply), 0u);
  g_now += 1;
  EXPECT_EQ(CAN2_TalkthruRX(1, reply), 1u);
  EXPECT_EQ(reply[0], 0);
  EXPECT_EQ(CAN2_TalkthruRX(0, reply), 1u) << "mode 0 answers at once";
}

TEST_F(Talk, DropAllDiscardsWhatArrives) {
  Cmd(1, Le32(0, 0));
  ASSERT_EQ(Filter(4, 0, 0), 1u);
  Arrive(0x55, 2, 0);
  u8 reply[TALK_REPLY_MAX];
  EXPECT_EQ(CAN2_TalkthruRX(0, reply), 1u);
  EXPECT_EQ(reply[0], 0);
  // Dropped frames must leave the ring too, or they would come out once operation 3 lets frames
  // through again.
  EXPECT_EQ(can_info[1].rxCount, 0) << "discarded";
  ASSERT_EQ(Filter(3, 0, 0), 1u);
  Arrive(0x55, 2, 0);
  EXPECT_EQ(CAN2_TalkthruRX(0, reply), 15u);
}

TEST_F(Talk, SendBaudAndSetNeedTalkThroughOpen) {
  // Same layout as a received record: identifier 0x123 low byte first, length in byte 2, remote
  // flag in byte 5, data from byte 6.
  std::vector<u8> frame = {0x23, 0x01, 2, 0, 0, 0, 0xAA, 0xBB, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(Cmd(4, frame), 0u) << "closed";
  EXPECT_EQ(Cmd(6, {1, 100, 0, 0, 0}), 0u);
  ASSERT_EQ(Cmd(1, Le32(0, 0)), 1u);
  EXPECT_EQ(CAN2_Talkthrough(), 1u);
  EXPECT_EQ(Cmd(3, Le32(4)), 0u) << "baud codes 0..3 only";
  ASSERT_EQ(Cmd(4, frame), 1u);
  EXPECT_EQ(can_info[1].txCount, 1);
  EXPECT_EQ(can_info[1].tx[0].identifier, 0x123u);
  EXPECT_EQ(can_info[1].tx[0].data[1], 0xBB);
  frame[2] = 16;
  EXPECT_EQ(Cmd(4, frame), 0u) << "no length code past 15";
  // The buffer still holds 0xAA in its data, so the zero checked below shows that the data was
  // left out. Finding the frame in tx[1] shows that the refused one took no slot.
  frame[2] = 0;
  frame[5] = 1;
  ASSERT_EQ(Cmd(4, frame), 1u);
  EXPECT_EQ(can_info[1].tx[1].remote, 1);
  EXPECT_EQ(can_info[1].tx[1].data[0], 0) << "a remote frame carries no data";
  EXPECT_EQ(Cmd(8, {}), 0u);
  EXPECT_EQ(Cmd(2, {}), 1u);
  EXPECT_EQ(CAN2_Talkthrough(), 0u);
}

}  // namespace
