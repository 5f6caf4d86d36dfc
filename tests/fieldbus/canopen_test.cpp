// The CANopen device in process: start, NMT, SDO server, dictionary, PDOs and
// SYNC, heartbeat, guarding, EMCY, TIME, and the ladder block's local forms.
#include <chrono>

#include "co_fixture.h"
#include "iec/library/t5svc.h"
#include "core/nvram.h"
#include "ladder/logic.h"
#include "tools/ladasm/ladasm.h"

namespace {

using namespace cotest;

// Runs the CANopen service inside the test process and checks what it sends and stores. A test
// builds a configuration with Start, puts frames into the receive ring with Inject, steps the
// service with Scan or Run, and then looks at the frames from Drain, the registers or the status
// word. The clock moves only when a test moves it, at ten ticks of g_now per millisecond. Drain
// before an action matters, since Start leaves the boot-up message in the ring. Ladder and IEC
// tests reach the same service through registers. This text is the plain slave: node 5, status
// words from %R100.
constexpr const char* kSlave = "protocol canopen\nnode 5\nstatus %R100\n";

TEST_F(CoTest, BootUpMessageThenOperationalWithoutCommand) {
  Start(kSlave);
  const auto f = Drain();
  ASSERT_FALSE(f.empty());
  EXPECT_EQ(f[0].id, 0x705u);
  EXPECT_EQ(f[0].len, 1);
  EXPECT_EQ(f[0].data[0], 0) << "boot-up carries state 0";
  Scan();
  EXPECT_EQ(CANOpen_State(), CO_OPERATIONAL);
  EXPECT_EQ(RegW(100) & 0x1, 0) << "no configuration error";
  EXPECT_EQ(RegW(101) >> 8, CO_OPERATIONAL) << "state in the status block's top byte";
}

TEST_F(CoTest, NodeIdZeroLeavesTheServiceSilent) {
  Start(kSlave);
  // Start gave the service a pointer to cfg_, so clearing the node byte in place and calling
  // CANOpen2Init again starts it with node ID 0.
  cfg_[1] = 0;
  NetSetup s{};
  s.protocol = 3;
  CANOpen2Init(&s);
  Drain();
  Inject(0x605, {0x40, 0x00, 0x10, 0, 0, 0, 0, 0});
  Scan();
  EXPECT_TRUE(Drain().empty()) << "no boot-up, no answers";
  EXPECT_EQ(CANOpen_Status() & CO_ST_CONFIG, CO_ST_CONFIG);
  EXPECT_EQ(RegW(100) & 1, 1) << "status bit 0 in the status register";
}

// While the programming tool holds port 2 raw, the service neither drains nor answers.
TEST_F(CoTest, TalkThroughKeepsTheServiceOffThePort) {
  Start(kSlave);
  Scan();
  Drain();
  const u8 open[8] = {};
  ASSERT_EQ(CAN2_TalkthruCMD(1, open, sizeof open), 1u);
  Inject(0x605, {0x40, 0x00, 0x10, 0, 0, 0, 0, 0});
  // 1000 ticks are 100 ms, and the port stays silent for that whole step.
  g_now += 1000;
  Scan();
  EXPECT_TRUE(Drain().empty()) << "no answer, no heartbeat";
  // The count proves the frame was left in the ring rather than read and dropped. The same frame
  // is what the service answers after command 2 closes the tool's session.
  EXPECT_EQ(can_info[1].rxCount, 1) << "the request stays for the tool";
  ASSERT_EQ(CAN2_TalkthruCMD(2, nullptr, 0), 1u);
  Scan();
  bool answered = false;
  for (const Frame& f : Drain()) answered |= f.id == 0x585u;
  EXPECT_TRUE(answered) << "closed again, the service takes the request";
}

TEST_F(CoTest, SdoServerAnswersTheDictionary) {
  SetRegW(0, 0);
  Start(kSlave);
  struct Case {
    std::vector<u8> req;
    std::vector<u8> want;  // empty: no answer
  };
  // The order counts: the 16-bit write of 0x64 to 0x1017 comes before the read that expects 0x64
  // back. Index and abort code travel low byte first, so 0x13 0x00 0x07 0x06 is 0x06070013, the
  // abort for one byte written to a two-byte object.
  const std::vector<Case> cases = {
      {{0x40, 0x00, 0x10, 0, 0, 0, 0, 0}, {0x42, 0x00, 0x10, 0, 0x95, 0x01, 0, 0}},
      {{0x40, 0x01, 0x10, 0, 0, 0, 0, 0}, {0x4F, 0x01, 0x10, 0, 0, 0, 0, 0}},
      {{0x2F, 0x17, 0x10, 0, 0x64, 0, 0, 0}, {0x80, 0x17, 0x10, 0, 0x13, 0x00, 0x07, 0x06}},
      {{0x2B, 0x17, 0x10, 0, 0x64, 0, 0, 0}, {0x60, 0x17, 0x10, 0, 0, 0, 0, 0}},
      {{0x40, 0x17, 0x10, 0, 0, 0, 0, 0}, {0x4B, 0x17, 0x10, 0, 0x64, 0, 0, 0}},
      {{0x2F, 0x00, 0xA0, 1, 7, 0, 0, 0}, {0x80, 0x00, 0xA0, 1, 0x02, 0x00, 0x01, 0x06}},
      {{0x2F, 0x80, 0xA4, 1, 7, 0, 0, 0}, {0x60, 0x80, 0xA4, 1, 0, 0, 0, 0}},
      {{0x40, 0x00, 0x20, 0, 0, 0, 0, 0}, {0x4F, 0x00, 0x20, 0, 0xFE, 0, 0, 0}},
      {{0x40, 0x00, 0x20, 0xFF, 0, 0, 0, 0}, {0x80, 0x00, 0x20, 0xFF, 0x00, 0x00, 0x01, 0x06}},
      {{0x40, 0x00, 0x30, 0, 0, 0, 0, 0}, {0x80, 0x00, 0x30, 0, 0x00, 0x00, 0x01, 0x06}},
      {{0x40, 0x18, 0x10, 2, 0, 0, 0, 0}, {0x80, 0x18, 0x10, 2, 0x11, 0x00, 0x09, 0x06}},
      {{0x21, 0x17, 0x10, 0, 2, 0, 0, 0}, {}},                             // segmented download
      {{0x40, 0x16, 0x10, 1, 0, 0, 0, 0}, {0x4B, 0x16, 0x10, 1, 0, 0, 0, 0}},  // the time half only
      {{0x40, 0x00, 0x10, 0}, {}},                                        // short request
  };
  for (const Case& k : cases) {
    // Sdo returns an empty vector when nothing comes back from 0x585, so a case with an empty
    // answer passes through the same comparison.
    EXPECT_EQ(Sdo(5, k.req), k.want) << std::hex << "request " << int(k.req[0]) << " " << int(k.req[2]) << int(k.req[1]);
  }
  // The four-byte request at the end of the table gets no answer, but it leaves this bit behind.
  EXPECT_EQ(CANOpen_Status() & CO_ST_SDO_SHORT, CO_ST_SDO_SHORT);
}

TEST_F(CoTest, SegmentedUploadOfTheSoftwareVersion) {
  Start(kSlave);
  EXPECT_EQ(Sdo(5, {0x40, 0x0A, 0x10, 0, 0, 0, 0, 0}), (std::vector<u8>{0x41, 0x0A, 0x10, 0, 5, 0, 0, 0}));
  // A segment's first byte holds the count of unused bytes in bits 1 to 3 and the last-segment
  // flag in bit 0. Five characters leave two of seven bytes unused: 2 << 1 | 1 = 0x05.
  EXPECT_EQ(Sdo(5, {0x60, 0, 0, 0, 0, 0, 0, 0}), (std::vector<u8>{0x05, '1', '5', '.', '7', '6', 0, 0}));
  // With no data left, all seven bytes are unused: 7 << 1 | 1 = 0x0F.
  EXPECT_EQ(Sdo(5, {0x60, 0, 0, 0, 0, 0, 0, 0}), (std::vector<u8>{0x0F, 0, 0, 0, 0, 0, 0, 0}))
      << "no upload in progress: an empty last segment";
}

TEST_F(CoTest, NmtCommands) {
  Start(kSlave);
  Drain();
  // The first byte is the command and the second the node it is for. 5 addresses this device
  // alone.
  Inject(0, {0x02, 5});
  Scan();
  EXPECT_EQ(CANOpen_State(), CO_STOPPED);
  // Node 0 addresses the whole network, so this device follows it too.
  Inject(0, {0x80, 0});
  Scan();
  EXPECT_EQ(CANOpen_State(), CO_PREOP);
  Inject(0, {0x01, 6});  // another node
  Scan();
  EXPECT_EQ(CANOpen_State(), CO_PREOP);
  // The boot-up must be the first frame drained below, which works because the state changes
  // before it put nothing in the ring.
  Inject(0, {0x82, 0});
  Scan();
  const auto f = Drain();
  ASSERT_FALSE(f.empty());
  EXPECT_EQ(f[0].id, 0x705u) << "reset communication sends a new boot-up";
  EXPECT_EQ(f[0].data[0], 0);
  EXPECT_EQ(CANOpen_State(), CO_OPERATIONAL);
  // The fixture's reset hook counts the request, so the test process survives it.
  Inject(0, {0x81, 5});
  Scan();
  EXPECT_EQ(g_resets, 1) << "reset node reboots the controller";
  // A length of 1 cuts off the node byte. The command is noted as too short in the status word.
  Inject(0, {0x01}, false, 1);
  Scan();
  EXPECT_EQ(CANOpen_Status() & CO_ST_NMT_SHORT, CO_ST_NMT_SHORT);
}

TEST_F(CoTest, SynchronousTpdoEveryFifthSync) {
  // Transmission type 5 means one frame per five SYNCs. Object 0xA0C4 sub 1 reads %R1, whose
  // 0x1234 goes out low byte first as 0x34 0x12.
  Start("protocol canopen\nnode 5\nsync 0x80 10000\ntpdo 0x185 5 map 0xA0C4:1/16\n");
  SetRegW(1, 0x1234);
  Drain();
  int sent = 0;
  for (int i = 0; i < 10; ++i) {
    g_now += 50;
    Inject(0x80, {});
    Scan();
    for (const Frame& f : Drain()) {
      if (f.id != 0x185) continue;
      ++sent;
      EXPECT_EQ(f.data, (std::vector<u8>{0x34, 0x12}));
      // i counts from 0, so 4 and 9 are the fifth and the tenth SYNC.
      EXPECT_TRUE(i == 4 || i == 9) << "sent after SYNC " << i + 1;
    }
  }
  EXPECT_EQ(sent, 2);
}

TEST_F(CoTest, TypeZeroTpdoOnChangeAtSync) {
  Start("protocol canopen\nnode 5\nsync 0x80 10000\ntpdo 0x186 0 map 0xA0C4:2/16\n");
  Drain();
  // One SYNC 5 ms after the last step. Returns how many frames with ID 0x186 the scan sent, so 0
  // and 1 tell whether the SYNC triggered the PDO.
  auto sync = [&] {
    g_now += 50;
    Inject(0x80, {});
    Scan();
    int n = 0;
    for (const Frame& f : Drain()) n += f.id == 0x186;
    return n;
  };
  SetRegW(2, 7);
  EXPECT_EQ(sync(), 1);
  EXPECT_EQ(sync(), 0) << "unchanged";
  // Type 0 needs both a change and a SYNC. The scan without a SYNC must send nothing, and the
  // change must still be pending when the SYNC comes.
  SetRegW(2, 8);
  g_now += 10;
  Scan();
  EXPECT_EQ(Drain().size(), 0u) << "changed data waits for the SYNC";
  EXPECT_EQ(sync(), 1);
}

TEST_F(CoTest, SynchronousRpdoAppliesItsLastFrameAtSync) {
  Start("protocol canopen\nnode 5\nsync 0x80 10000\nrpdo 0x205 1 map 0xA544:10/16\n");
  // Both frames wait for the SYNC. %R10 stays 0 after the first scan and then becomes 2, because
  // the later frame replaces the earlier one.
  Inject(0x205, {1, 0});
  Inject(0x205, {2, 0});
  Scan();
  EXPECT_EQ(RegW(10), 0);
  Inject(0x80, {});
  Scan();
  EXPECT_EQ(RegW(10), 2);
}

TEST_F(CoTest, PdoFaultsSetTheirStatusBits) {
  Start(
      "protocol canopen\nnode 5\n"
      "tpdo 0x187 254 map 0xA1C4:1/32 0xA1C4:2/32 0xA1C4:3/32\n"
      "rpdo 0x206 254 map 0xA544:11/16\n"
      "rpdo 0x207 254 map 0xA544:12/16 0xA544:13/16\n");
  Drain();
  // Three 32-bit objects make 96 bits, while a CAN frame carries 64. The PDO is held back as a
  // whole and not cut to fit.
  const auto f = Run(5);
  for (const Frame& x : f) EXPECT_NE(x.id, 0x187u) << "96 bits are not sent";
  EXPECT_EQ(CANOpen_Status() & CO_ST_TPDO_LONG, CO_ST_TPDO_LONG);
  // A frame without data cannot fill the mapped 16-bit object, which raises the short-RPDO bit.
  Inject(0x206, {}, false, 0);
  Scan();
  EXPECT_EQ(CANOpen_Status() & CO_ST_RPDO_SHORT, CO_ST_RPDO_SHORT);
  // Three bytes cover the first object and half the second: only the first is written.
  Inject(0x207, {0x11, 0x22, 0x33});
  Scan();
  // The first two bytes, low byte first, give 0x2211. The third byte, 0x33, is only half of %R13
  // and is dropped.
  EXPECT_EQ(RegW(12), 0x2211);
  EXPECT_EQ(RegW(13), 0) << "a partly present object is not written";
}

TEST_F(CoTest, SixtyFourOneBitObjectsFillEightBytes) {
  std::string map;
  for (int i = 1; i <= 64; ++i) map += " 0x2000:" + std::to_string(i) + "/1";
  Start("protocol canopen\nnode 5\ntpdo 0x188 254 map" + map + "\n");
  Drain();
  for (u32 b = 0; b < 64; ++b) {
    // Setting every ninth bit puts one set bit in each byte, moving up by one place: 0x01, 0x02,
    // 0x04 and so on to 0x80. Reversed bits within a byte would show at once, as 0x80 in the first
    // byte.
    const u8 v = b % 9 == 0 ? 1 : 0;  // %I1..%I64, whatever other tests left there
    PlcReg_Set(8192 + b, &v, 1);
  }
  const auto f = Run(3);
  bool seen = false;
  for (const Frame& x : f) {
    if (x.id != 0x188) continue;
    seen = true;
    ASSERT_EQ(x.len, 8);
    for (u32 b = 0; b < 64; ++b) EXPECT_EQ((x.data[b / 8] >> (b % 8)) & 1, b % 9 == 0 ? 1 : 0) << b;
  }
  EXPECT_TRUE(seen);
}

TEST_F(CoTest, TpdoReMappedBySdo) {
  Start("protocol canopen\nnode 5\ntpdo 0x189 254 map 0xA0C4:3/16\n");
  SetRegW(3, 0x0303);
  SetRegW(4, 0x0444);
  Drain();
  // The mapping changes in three steps: count to 0, new entry, then the new count. The count
  // written last puts the entry into use.
  EXPECT_EQ(Sdo(5, {0x2F, 0x00, 0x1A, 0, 0, 0, 0, 0})[0], 0x60);
  // A mapping entry is index, sub-index and bit length in one 32-bit value, here 0xA0C40408, sent
  // low byte first.
  EXPECT_EQ(Sdo(5, {0x23, 0x00, 0x1A, 1, 0x08, 0x04, 0xC4, 0xA0})[0], 0x60);  // 0xA0C4 sub 4, 8 bits
  EXPECT_EQ(Sdo(5, {0x2F, 0x00, 0x1A, 0, 1, 0, 0, 0})[0], 0x60);
  EXPECT_EQ(Sdo(5, {0x40, 0x00, 0x1A, 1, 0, 0, 0, 0}), (std::vector<u8>{0x42, 0x00, 0x1A, 1, 0x08, 0x04, 0xC4, 0xA0}));
  // The Sdo calls above drain the ring, so a frame sent during them would be lost. A new value
  // after the remapping gives the type 254 PDO a change to send: the low byte of 0x0445 is 0x45.
  SetRegW(4, 0x0445);
  std::vector<u8> got;
  for (const Frame& x : Run(3))
    if (x.id == 0x189) got = x.data;
  EXPECT_EQ(got, (std::vector<u8>{0x45}));
  // A count above what the new map holds is refused, and 65 bits are refused.
  EXPECT_EQ(U32(Sdo(5, {0x2F, 0x00, 0x1A, 0, 2, 0, 0, 0}), 4), 0x06040041u);
}

TEST_F(CoTest, HeartbeatEveryHundredMillisecondsUntilSwitchedOff) {
  Start("protocol canopen\nnode 5\nheartbeat 100\n");
  Drain();
  int beats = 0;
  for (const Frame& f : Run(1000))
    if (f.id == 0x705) {
      ++beats;
      // The heartbeat carries the NMT state, and 5 is operational.
      EXPECT_EQ(f.data, (std::vector<u8>{5}));
    }
  // One second holds ten periods of 100 ms. Nine is also accepted, since the last beat may fall
  // just past the end of the run.
  EXPECT_GE(beats, 9);
  EXPECT_LE(beats, 10);
  // Writing 0 to object 0x1017 switches the producer off while the service keeps running.
  EXPECT_EQ(Sdo(5, {0x2B, 0x17, 0x10, 0, 0, 0, 0, 0})[0], 0x60);
  beats = 0;
  for (const Frame& f : Run(500)) beats += f.id == 0x705;
  EXPECT_EQ(beats, 0);
}

TEST_F(CoTest, GuardingLifeTimeAndToggle) {
  Start("protocol canopen\nnode 5\nguard 100 3\n");
  Drain();
  // The life time is the guard time times the factor, 100 ms x 3 = 300 ms. The runs stop at 299 ms
  // and 302 ms, one on each side of it.
  Run(299, 1);
  EXPECT_EQ(CANOpen_Status() & CO_ST_LIFEGUARD, 0u);
  Run(3, 1);
  EXPECT_EQ(CANOpen_Status() & CO_ST_LIFEGUARD, CO_ST_LIFEGUARD) << "no request within 300 ms";
  // Bit 7 of the answer toggles from one request to the next while the low bits keep state 5. The
  // first request after the timeout starts with the bit clear and also ends the life guard error.
  for (u8 want : {0x05, 0x85, 0x05}) {
    Inject(0x705, {}, true, 1);
    Scan();
    std::vector<Frame> f;
    for (const Frame& x : Drain())
      if (x.id == 0x705) f.push_back(x);  // the error's EMCY goes out beside it
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].data, (std::vector<u8>{want}));
    EXPECT_EQ(CANOpen_Status() & CO_ST_LIFEGUARD, 0u);
  }
}

TEST_F(CoTest, ConsumedHeartbeatLostAndBack) {
  Start("protocol canopen\nnode 5\nheartbeat 100\nconsumer 9 100\n");
  Run(90);
  EXPECT_EQ(CANOpen_EntryStatus(0), 0);
  // No heartbeat of node 9 has arrived at all, so the 100 ms run from the start of the service: 90
  // ms is in time, 110 ms is too late.
  Run(20);
  EXPECT_EQ(CANOpen_EntryStatus(0), 11) << "a silent node";
  EXPECT_EQ(CANOpen_Status() & CO_ST_HB_LOST, CO_ST_HB_LOST);
  // A heartbeat uses ID 0x700 plus the node, so 0x709 is node 9. One frame clears the entry's
  // status, stores the state and drops the lost bit.
  Inject(0x709, {5});
  Scan();
  EXPECT_EQ(CANOpen_EntryStatus(0), 0) << "its next heartbeat";
  EXPECT_EQ(CANOpen_EntryState(0), 5);
  EXPECT_EQ(CANOpen_Status() & CO_ST_HB_LOST, 0u);
  // A consumer entry reads back as its low half, the time; the node stays out.
  EXPECT_EQ(Sdo(5, {0x40, 0x16, 0x10, 1, 0, 0, 0, 0}), (std::vector<u8>{0x4B, 0x16, 0x10, 1, 100, 0, 0, 0}));
}

TEST_F(CoTest, EmergencyOnRingOverflowThenReset) {
  Start(kSlave);
  Drain();
  // Only the count is set; the slots hold no frames of this test. The ring must therefore be
  // flushed before Drain looks at it, or Drain would return whatever the slots contain.
  can_info[1].txCount = CAN_RING;  // the ring is full
  Inject(0x605, {0x40, 0x00, 0x10, 0, 0, 0, 0, 0});
  Scan();
  EXPECT_EQ(CANOpen_Status() & CO_ST_TX_FULL, CO_ST_TX_FULL);
  _Can_FlushTx(1);
  // One millisecond later the emergency finds room in the ring. It could not be queued in the scan
  // that found the ring full.
  g_now += 10;
  Scan();
  auto f = Drain();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].id, 0x85u);
  // The error code comes first, low byte first, so 0x00 0x10 is 0x1000. The third byte is the
  // error register.
  EXPECT_EQ(f[0].data, (std::vector<u8>{0x00, 0x10, 0x01, 0x08, 0x00, 0x00, 0x00, 0x00}));
  g_now += 10;
  Scan();
  f = Drain();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].data, (std::vector<u8>{0, 0, 0, 0, 0, 0, 0, 0})) << "error reset";
  EXPECT_EQ(Sdo(5, {0x40, 0x01, 0x10, 0, 0, 0, 0, 0})[4], 0) << "error register clear again";
}

u16 DaysSince1984(int y, unsigned m, unsigned d) {
  using namespace std::chrono;
  // CANopen counts days from 1 January 1984, which is day 0, so 29 February 2024 is day 14669. The
  // 16-bit result covers about 179 years.
  return static_cast<u16>((sys_days{year{y} / month{m} / day{d}} - sys_days{year{1984} / January / 1}).count());
}

TEST_F(CoTest, TimeStampProducedAndConsumed) {
  // Seconds, minutes, hours, day, month and year in the order of the system registers from %SR44
  // on.
  const u16 clock[7] = {56, 34, 12, 13, 12, 2026, 0};
  for (u32 i = 0; i < 7; ++i) SR_Put(44 + i, clock[i]);
  Start("protocol canopen\nnode 5\ntime 0x100 produce\n");
  Drain();
  std::vector<u8> got;
  for (const Frame& f : Run(2))
    if (f.id == 0x100) got = f.data;
  const u32 ms = (12 * 3600 + 34 * 60 + 56) * 1000;
  const u16 days = DaysSince1984(2026, 12, 13);
  // Milliseconds since midnight in four bytes, then the day number in two, low byte first in both.
  // 12:34:56 is 45,296,000 ms.
  EXPECT_EQ(got, (std::vector<u8>{static_cast<u8>(ms), static_cast<u8>(ms >> 8), static_cast<u8>(ms >> 16),
                                  static_cast<u8>(ms >> 24), static_cast<u8>(days), static_cast<u8>(days >> 8)}));
  // 1 January 1984 is day 0.
  const u16 epoch[7] = {0, 0, 0, 1, 1, 1984, 0};
  for (u32 i = 0; i < 7; ++i) SR_Put(44 + i, epoch[i]);
  for (const Frame& f : Run(2))
    if (f.id == 0x100) got = f.data;
  EXPECT_EQ(got, (std::vector<u8>{0, 0, 0, 0, 0, 0}));

  Start("protocol canopen\nnode 5\ntime 0x100 consume\n");
  // The extra 250 ms have no register of their own, and the seconds register below must still read
  // 30.
  const u32 ms2 = (10 * 3600 + 20 * 60 + 30) * 1000 + 250;
  const u16 d2 = DaysSince1984(2024, 2, 29);
  Inject(0x100, {static_cast<u8>(ms2), static_cast<u8>(ms2 >> 8), static_cast<u8>(ms2 >> 16), static_cast<u8>(ms2 >> 24),
                 static_cast<u8>(d2), static_cast<u8>(d2 >> 8)});
  Scan();
  EXPECT_EQ(SR_Get(44), 30);
  EXPECT_EQ(SR_Get(45), 20);
  EXPECT_EQ(SR_Get(46), 10);
  EXPECT_EQ(SR_Get(47), 29);
  EXPECT_EQ(SR_Get(48), 2);
  EXPECT_EQ(SR_Get(49), 2024);
}

// ---------------------------------------------------------------------------
// The ladder block on a slave.

class CoLadder : public CoTest {
 protected:
  // Assembles the text, keeps the block for LadScan and switches %I1 on. The programs here put C
  // %I1 in front of the block under test, so it has to be on for the block to run.
  void Load(const std::string& text) {
    LadAsmResult r = LadAsm_Assemble(".full\n" + text);
    ASSERT_TRUE(r.ok) << r.error;
    block_ = LadAsm_Block(r.words, r.compact);
    NV_EditorFeatures = 0;
    S_Put(1, true);
    const u8 one = 1;
    PlcReg_Set(8192, &one, 1);  // %I1
  }
  // The logic starts after the first eight bytes of the block. In these tests -1 is the result of
  // a scan that ran through.
  i32 LadScan() { return LogicUpdate(reinterpret_cast<const u16*>(block_.data() + 8)); }
  std::vector<u8> block_;
};

TEST_F(CoLadder, LocalReadInOneScanAndRefusals) {
  Start(kSlave);
  Drain();
  // Parameter block %R1: node 0, index 0x1000, sub 0; result block %R20.
  SetRegW(2, 0x1000);
  // 0xFF is put in first so that a 0 read later must have been written by the block.
  SetRegW(20, 0xFF);
  Load("C %I1\nCOSDOR %R1, %R20\nOUT %Q1\nEND\n");
  ASSERT_EQ(LadScan(), -1);
  EXPECT_EQ(RegW(20), 0) << "done in the same scan";
  EXPECT_EQ(RegW(23), 4);
  EXPECT_EQ(RegW(24), 0x0195);
  EXPECT_EQ(RegW(25), 0);
  // A remote node on a slave needs the master role.
  SetRegW(1, 5);
  // 5 is this device's own node ID, and it is refused all the same. The local read above was asked
  // for with node 0.
  SetRegW(20, 0xFF);
  ASSERT_EQ(LadScan(), -1);
  EXPECT_EQ(RegW(20), 0x24);
  // An emergency of node 200.
  SetRegW(1, 200);
  SetRegW(30, 0xFF);
  Load("C %I1\nCOEMCY %R1, %R30\nOUT %Q2\nEND\n");
  ASSERT_EQ(LadScan(), -1);
  EXPECT_EQ(RegW(30), 0x26);
}

TEST_F(CoLadder, EmergencyOfANodeIsCaptured) {
  Start(kSlave);
  SetRegW(1, 9);
  SetRegW(30, 0xFF);
  Load("C %I1\nCOEMCY %R1, %R30\nOUT %Q2\nEND\n");
  ASSERT_EQ(LadScan(), -1);
  // 0xFE stands in the status word as long as no emergency of node 9 has come in.
  EXPECT_EQ(RegW(30), 0xFE);
  Inject(0x88, {1, 2, 3, 4, 5, 6, 7, 8});  // another node's: not taken
  // An emergency uses ID 0x80 plus the node, so 0x89 is node 9 and 0x88 is node 8. The bytes are
  // stored in pairs, low byte first: 0x10 0x82 becomes 0x8210.
  Inject(0x89, {0x10, 0x82, 0x11, 1, 2, 3, 4, 5});
  Scan();
  ASSERT_EQ(LadScan(), -1);
  EXPECT_EQ(RegW(30), 0);
  EXPECT_EQ(RegW(31), 0x8210);
  EXPECT_EQ(RegW(32), 0x0111);
  // The node form of the second operand kind reads the own node ID.
  Load("C %I1\nCONODE2 %R40\nOUT %Q3\nEND\n");
  ASSERT_EQ(LadScan(), -1);
  EXPECT_EQ(RegW(40), 5);
}

}  // namespace

namespace {

using namespace cotest;

// Records of the IEC blocks: addresses of their INT elements, two words each, high first.
std::vector<u16> Record(std::initializer_list<u32> refs) {
  std::vector<u16> r;
  // R(2) is 32784, or 0x8010, and becomes the two words 0x0000 and 0x8010.
  for (u32 a : refs) {
    r.push_back(static_cast<u16>(a >> 16));
    r.push_back(static_cast<u16>(a));
  }
  return r;
}

TEST_F(CoTest, IecFunctionsReadLocallyAndRefuseWhatASlaveCannotDo) {
  Start(kSlave);
  EXPECT_EQ(T5_get_node_id(), 5);
  // CANOPENSDOREAD: node, index, sub; status, abort code (two words), reserved, length, data.
  SetRegW(2, 0x1000);
  SetRegW(10, 0xFF);
  auto read = Record({R(1), R(2), R(3), R(10), R(11), R(12), R(13), R(14)});
  EXPECT_EQ(T5_canopen_sdo_read(read.data(), 1), 0) << "done at once: the execute flag falls";
  EXPECT_EQ(RegW(10), 0);
  EXPECT_EQ(RegW(13), 4);
  EXPECT_EQ(RegW(14), 0x0195);
  // The status was 0 after the read, so the 0xFF below comes from this call and not from the
  // preset value.
  EXPECT_EQ(T5_canopen_sdo_read(read.data(), 0), 0);
  EXPECT_EQ(RegW(10), 0xFF) << "idle with the execute flag off";
  // A remote write needs the master role.
  SetRegW(21, 5);
  SetRegW(22, 0x2000);
  SetRegW(23, 1);
  SetRegW(24, 2);
  SetRegW(26, 0xFF);
  auto write = Record({R(21), R(22), R(23), R(24), R(25), R(26), R(27)});
  T5_canopen_sdo_write(write.data(), 1);
  EXPECT_EQ(RegW(26), 0x24);
  // NMT on a slave, and an emergency of node 200.
  SetRegW(30, 0xFF);
  auto nmt = Record({R(31), R(32), R(30)});
  T5_set_nmt_state(nmt.data(), 1);
  EXPECT_EQ(RegW(30), 0x24);
  SetRegW(40, 0xFF);
  // 200 stands directly in the record as the node, where the other records hold register
  // addresses.
  auto emcy = Record({200, R(40), R(41)});
  T5_canopen_rec_emrgency(emcy.data(), 1);
  EXPECT_EQ(RegW(40), 0x26);
  // CANOPENGETSTATE of node 0: the own state.
  SetRegW(50, 0);
  auto state = Record({R(50), R(51)});
  T5_get_state(state.data());
  EXPECT_EQ(RegW(51), CO_OPERATIONAL);
}

TEST(CoLadasm, TheBlockFormsRoundTrip) {
  const char* text =
      ".full\nC %I1\nCOSDOR %R1, %R20\nOUT %Q1\nC %I1\nCOSDOWI %R5, %R7\nOUT %Q2\n"
      "C %I1\nCOSDOW2 5, 8192, 1, 2, %R60, %R61, %R62, 3\nOUT %Q3\nEND\n";
  const LadAsmResult r = LadAsm_Assemble(text);
  ASSERT_TRUE(r.ok) << r.error;
  const std::string dis = LadAsm_Disassemble(r.words.data(), r.words.size(), r.compact);
  EXPECT_NE(dis.find("COSDOR %R1, %R20"), std::string::npos) << dis;
  EXPECT_NE(dis.find("COSDOW2 5, 8192, 1, 2, %R60, %R61, %R62, 3"), std::string::npos) << dis;
  const LadAsmResult again = LadAsm_Assemble(dis);
  ASSERT_TRUE(again.ok) << again.error;
  // Comparing the words shows that the disassembled text means the same program, even where its
  // layout differs from the source text.
  EXPECT_EQ(again.words, r.words);
  EXPECT_FALSE(LadAsm_Assemble(".full\nC %I1\nCOSDOW2 5, 70000, 1, 2, %R60, %R61, %R62, 3\nEND\n").ok)
      << "a constant operand holds 16 bits";
}

}  // namespace

namespace {

using namespace cotest;

TEST_F(CoTest, BlockDownloadOfHostPacketsIsBounded) {
  Start(kSlave);
  // 20 bytes in three segments: answered 0xA2, the packet less its first byte queued.
  EXPECT_EQ(Sdo(5, {0xC2, 0x00, 0x50, 0, 20, 0, 0, 0}), (std::vector<u8>{0xA0, 0x00, 0x50, 0, 3, 0, 0, 0}));
  EXPECT_TRUE(Sdo(5, {0x01, 5, 1, 2, 3, 4, 5, 6}).empty());  // the host is node 5
  EXPECT_TRUE(Sdo(5, {0x02, 7, 8, 9, 10, 11, 12, 13}).empty());
  // 0x83 is sequence number 3 with the last-segment flag 0x80. The segments bring 7 + 7 + 6 = 20
  // bytes and one of padding, and the answer confirms segment 3.
  EXPECT_EQ(Sdo(5, {0x83, 14, 15, 16, 17, 18, 19, 0}), (std::vector<u8>{0xA2, 3, 3, 0, 0, 0, 0, 0}));
  u8 q[64];
  // The first byte, 5, names the host and is not queued, which leaves 19 of the 20 bytes.
  ASSERT_EQ(CANOpen_HostQueueRead(q, sizeof q), 19u);
  EXPECT_EQ(q[0], 1);
  EXPECT_EQ(q[18], 19);
  struct Case {
    std::vector<std::vector<u8>> frames;
    u32 abort;
  };
  const std::vector<Case> cases = {
      {{{0xC2, 0x00, 0x50, 0, 0x2C, 0x01, 0, 0}}, 0x05040005},                     // 300 bytes: beyond the buffer
      {{{0xC2, 0x00, 0x50, 0, 20, 0, 0, 0}, {0x02, 1, 2, 3, 4, 5, 6, 7}}, 0x05040003},  // wrong sequence number
      {{{0xC2, 0x00, 0x50, 0, 20, 0, 0, 0}, {0x81, 1, 2, 3, 4, 5, 6, 7}}, 0x05040002},  // last after one of three
      {{{0xC2, 0x00, 0x51, 0, 20, 0, 0, 0}}, 0x06010000},                          // another object
  };
  for (const Case& k : cases) {
    std::vector<u8> last;
    // Only the answer to the last frame counts. A case with two frames first opens a valid
    // transfer and then breaks it with the second.
    for (const auto& f : k.frames) last = Sdo(5, f);
    ASSERT_EQ(last.size(), 8u) << std::hex << k.abort;
    EXPECT_EQ(last[0], 0x80);
    EXPECT_EQ(U32(last, 4), k.abort);
  }
  // Segments past 258 bytes are refused even when the announcement said less.
  Sdo(5, {0xC0, 0x00, 0x50, 0, 0, 0, 0, 0});
  std::vector<u8> last;
  // 36 segments carry 252 bytes and the 37th brings the total to 259, so 38 frames are enough to
  // pass 258. The loop ends with the first answer, which is the abort.
  for (u8 seq = 1; seq <= 38 && last.empty(); ++seq) last = Sdo(5, {seq, 1, 2, 3, 4, 5, 6, 7});
  ASSERT_EQ(last.size(), 8u);
  EXPECT_EQ(U32(last, 4), 0x05040005u);
}

TEST_F(CoLadder, AStatusSlotOutsideTheTableIsRefused) {
  Start(kSlave);
  SetRegW(61, 0);
  Load("C %I1\nCOSDOR2 0, 4096, 0, %R60, %R61, %R62, %R63, 300\nOUT %Q1\nEND\n");
  ASSERT_EQ(LadScan(), -1);
  EXPECT_EQ(RegW(60), 0x26);
  // Slot 255 is accepted where 300 was not. The status word then changes from 0x26 to 0, and index
  // 4096 is 0x1000, the same object as in the other local reads.
  Load("C %I1\nCOSDOR2 0, 4096, 0, %R60, %R61, %R62, %R63, 255\nOUT %Q1\nEND\n");
  ASSERT_EQ(LadScan(), -1);
  EXPECT_EQ(RegW(60), 0);
  EXPECT_EQ(RegW(62), 4);
  EXPECT_EQ(RegW(63), 0x0195);
}

}  // namespace

namespace {

using namespace cotest;

TEST_F(CoTest, ProducedSyncDrivesSynchronousTpdosAndRtrServesType253) {
  Start("protocol canopen\nnode 5\nsync 0x80 10000 produce\ntpdo 0x185 1 map 0xA0C4:1/16\n"
        "tpdo 0x285 253 map 0xA0C4:2/16\n");
  SetRegW(2, 0x2222);
  Drain();
  int syncs = 0, pdos = 0, rtr = 0;
  // The SYNC period is given in microseconds: 10000 is 10 ms, so 100 ms hold nine or ten SYNCs
  // depending on where the first one falls.
  for (const Frame& f : Run(100)) {
    syncs += f.id == 0x80 && f.len == 0;
    pdos += f.id == 0x185;
    rtr += f.id == 0x285;
  }
  EXPECT_GE(syncs, 9);
  EXPECT_LE(syncs, 10);
  EXPECT_EQ(pdos, syncs) << "a type-1 TPDO after every SYNC";
  EXPECT_EQ(rtr, 0) << "type 253 waits for a remote request";
  // An empty remote frame with the PDO's own ID asks for it, and the answer carries the current
  // value of %R2.
  Inject(0x285, {}, true, 0);
  std::vector<u8> got;
  for (const Frame& f : Run(2))
    if (f.id == 0x285) got = f.data;
  EXPECT_EQ(got, (std::vector<u8>{0x22, 0x22}));
}

}  // namespace
