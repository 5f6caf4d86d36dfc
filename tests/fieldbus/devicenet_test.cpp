// The DeviceNet scanner in process against emulated slaves on the simulated
// bus: the duplicate-MAC check, both connection paths to polled I/O, output
// fragments, the fault table and explicit requests fragmented both ways.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <memory>

#include "can/devicenet/devicenet.h"
#include "core/plc_regs.h"
#include "platform/candrv.h"
#include "sim/canbus.h"
#include "sim/peers/dnpeer.h"
#include "tools/port2cfg/port2cfg.h"

// The source compiles in one batch with others of its program: its helpers
// keep to its own namespace.
namespace devicenet_test {

namespace {

// Runs the DeviceNet scanner and emulated slaves on one hand-driven clock, with no real time
// passing. Start builds a configuration block from text and hands it to the scanner, and Bus then
// moves g_now, scans, carries frames between the controller's CAN rings and the simulated bus, and
// steps the peers. The tests set outputs and control bits in the PLC registers, call Bus, and
// check registers, node states and the frames it returns. A tick is 0.1 ms, so 10000 ticks are one
// second.
u32 g_now = 1000;
u32 Tick() { return g_now; }
constexpr u32 R(u32 n) { return 32768 + 16 * (n - 1); }
constexpr u32 I(u32 n) { return 8192 + n - 1; }
constexpr u32 Q(u32 n) { return 10240 + n - 1; }
constexpr u32 AI(u32 n) { return 16384 + 16 * (n - 1); }
constexpr u32 AQ(u32 n) { return 24576 + 16 * (n - 1); }

struct Frame {
  u32 id;
  std::vector<u8> data;
  u32 tick;
};

constexpr const char* kConfig =
    "protocol devicenet\nmac 0\nbitrate 125000\nstatus %I101\ncontrol %Q101\nonline %AI101\nexplicit %AQ101\n"
    "slave 10 in bytes 2 %I17 in words 1 %AI1 out bytes 2 %Q17 poll 10 timeout 100 step 100\n"
    "slave 11 out bytes 9 %Q33 in bytes 1 %I49 poll 10 timeout 100 step 100\n";

class DnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DeviceNet_ResetForTest();
    g_now = 1000;
    DeviceNet_SetTickSource(Tick);
    Can_SetTickSource(Tick);
    std::memset(plc_reg + (8192 - 1024) / 8, 0, 1024);  // %I, %Q
    for (u32 n = 1; n <= 200; ++n) {
      PutW(AI(n), 0);
      PutW(AQ(n), 0);
      PutW(R(n), 0);
    }
    SR_Put(5, 2);
    char tmpl[] = "/tmp/dnbus.XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    h_ = SimCan_Open(dir_.c_str(), 125000, "ctl");
    ASSERT_GE(h_, 0);
    _Can_FlushRx(1);
    _Can_FlushTx(1);
  }
  void TearDown() override {
    // The peers and the handle work in dir_, so they go before the directory is removed.
    peers_.clear();
    SimCan_Close(h_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    // The scanner reads the block through this pointer, and cfg_ dies with the fixture, so the
    // source is taken away here.
    DeviceNet_SetConfigSource(nullptr, 0, 0);
    DeviceNet_SetTickSource(nullptr);
    Can_SetTickSource(nullptr);
    DeviceNet_ResetForTest();
    SR_Put(5, 0);
  }
  static void PutW(u32 a, u16 v) { PlcReg_Set(a, &v, 16); }
  static u16 GetW(u32 a) {
    u16 v = 0;
    PlcReg_Get(&v, a, 16);
    return v;
  }
  static void PutBit(u32 a, bool v) {
    const u8 b = v ? 1 : 0;
    PlcReg_Set(a, &b, 1);
  }
  static bool GetBit(u32 a) {
    u8 b = 0;
    PlcReg_Get(&b, a, 1);
    return b & 1;
  }
  // Gathers the 16 bits from %I101, where kConfig puts the status, with %I101 as bit 0.
  static u16 Status() {
    u16 v = 0;
    for (u32 i = 0; i < 16; ++i) v = static_cast<u16>(v | (GetBit(I(101 + i)) ? 1u << i : 0));
    return v;
  }
  // The peers are held by pointer, so a reference returned earlier stays valid when a later call
  // makes the vector grow.
  DnPeer& Peer(DnPeerConfig c) {
    peers_.push_back(std::make_unique<DnPeer>(dir_, c));
    return *peers_.back();
  }
  void Start(const std::string& text = kConfig) {
    const port2cfg::Result r = port2cfg::Build(text);
    ASSERT_TRUE(r.ok) << r.error;
    // The block moves into the fixture because r ends with this function, while later scans and
    // restarts still need the bytes.
    cfg_ = r.item27;
    DeviceNet_SetConfigSource(cfg_.data(), static_cast<u32>(cfg_.size()), 0x55);
    NetSetup s{};
    s.hundred = 100;
    s.two = 2;
    s.protocol = 4;
    DeviceNet2Init(&s);
    ASSERT_TRUE(DeviceNet_Configured());
  }
  // Scans 1 ms apart with the peers stepping on the same clock; the controller's frames.
  std::vector<Frame> Bus(u32 ms) {
    std::vector<Frame> sent;
    for (u32 t = 0; t < ms; ++t) {
      g_now += 10;
      DeviceNet2RxMsg();
      DeviceNet2TxMsg();
      CanInfo& c = can_info[1];
      // Empties the transmit ring onto the bus before the peers step, so they can answer a request
      // in the same millisecond.
      while (c.txCount) {
        const CanFrame& f = c.tx[c.txRead];
        sent.push_back({f.identifier, std::vector<u8>(f.data, f.data + std::min<u8>(f.length, 8)), g_now});
        SimCanFrame w;
        w.id = f.identifier;
        w.len = f.length;
        std::memcpy(w.data.data(), f.data, 8);
        u8 wire[SIMCAN_FRAME_SIZE];
        SimCan_Encode(w, wire);
        SimCan_Write(h_, wire, sizeof wire);
        c.txRead = static_cast<u16>((c.txRead + 1) % CAN_RING);
        c.txCount--;
      }
      // The peers' clock is in milliseconds, hence the division by 10. What they send is put in
      // the receive ring below and reaches the scanner on the next pass.
      for (auto& p : peers_) p->Step(g_now / 10);
      u8 wire[SIMCAN_FRAME_SIZE];
      while (SimCan_Read(h_, wire, sizeof wire) == static_cast<ssize_t>(sizeof wire)) {
        SimCanFrame r;
        if (!SimCan_Decode(wire, sizeof wire, &r) || (r.id & SIMCAN_ERR_FLAG)) continue;
        CanFrame& f = c.rx[c.rxWrite];
        std::memset(&f, 0, sizeof f);
        f.identifier = r.id & 0x7FF;
        f.length = r.len;
        std::memcpy(f.data, r.data.data(), 8);
        c.rxWrite = static_cast<u16>((c.rxWrite + 1) % CAN_RING);
        c.rxCount++;
      }
    }
    return sent;
  }
  std::string dir_;
  int h_ = -1;
  std::vector<std::unique_ptr<DnPeer>> peers_;
  std::vector<u8> cfg_;
};

// The node states these tests accept as exchanging polled I/O. Those from 38 up belong to the
// Group 2 only path, as the check on node 11 shows.
bool IoState(u8 s) { return s == 13 || s == 14 || s == 19 || s == 20 || s == 38 || s == 39 || s == 44 || s == 45; }

TEST_F(DnTest, DuplicateMacCheckThenBothPathsReachIo) {
  DnPeer& a = Peer({.mac = 10, .ucmm = true, .inputs = 4, .outputs = 2});
  DnPeer& b = Peer({.mac = 11, .ucmm = false, .inputs = 1, .outputs = 9});
  Start();
  a.SetInputs({0x5A, 0x01, 0x34, 0x12});
  b.SetInputs({0x80});
  PutW(Q(17), 0);
  for (u32 i = 0; i < 16; ++i) PutBit(Q(17 + i), (0xC3A5 >> i) & 1);
  // Byte k gets just bit k % 8, so a swapped or shifted byte shows up. Byte 8 starts over with bit
  // 0 and must arrive as 0x01.
  for (u32 i = 0; i < 72; ++i) PutBit(Q(33 + i), (i % 8) == (i / 8) % 8);
  const auto sent = Bus(4000);
  std::vector<u32> dup;
  for (const Frame& f : sent)
    if (f.id == 0x407 && f.data.size() == 7 && f.data[0] == 0) dup.push_back(f.tick);
  ASSERT_EQ(dup.size(), 2u) << "two duplicate-MAC requests";
  // The extra 20 ticks allow for two scans of delay.
  EXPECT_GE(dup[1] - dup[0], 10000u);
  EXPECT_LE(dup[1] - dup[0], 10020u) << "1 s apart";
  EXPECT_TRUE(IoState(DeviceNet_NodeState(10))) << int(DeviceNet_NodeState(10));
  EXPECT_GE(DeviceNet_NodeState(11), 38) << "Group 2 only";
  EXPECT_TRUE(IoState(DeviceNet_NodeState(11))) << int(DeviceNet_NodeState(11));
  EXPECT_EQ(a.Outputs(), (std::vector<u8>{0xA5, 0xC3})) << "%Q17.. out";
  u16 in = 0;
  // The slave's first two input bytes, 0x5A and 0x01, fill %I17 to %I32 low byte first, giving
  // 0x015A. The next two become the word %AI1.
  for (u32 i = 0; i < 16; ++i) in = static_cast<u16>(in | (GetBit(I(17 + i)) ? 1u << i : 0));
  EXPECT_EQ(in, 0x015A) << "%I17.. in";
  EXPECT_EQ(GetW(AI(1)), 0x1234) << "%AI1 in";
  EXPECT_TRUE(GetBit(I(49 + 7)));
  const auto bo = b.Outputs();
  ASSERT_EQ(bo.size(), 9u);
  for (u32 k = 0; k < 9; ++k) EXPECT_EQ(bo[k], 1u << (k % 8)) << k;
  // The on-line bits are numbered by MAC, so nodes 10 and 11 are bits 10 and 11 of %AI101.
  EXPECT_EQ(GetW(AI(101)) & (3u << 10), 3u << 10) << "both on line";
  // Nine output bytes: two fragments, 7 and 2 bytes.
  std::vector<std::vector<u8>> polls;
  // Identifier 0x405 + 88 = 0x45D carries the polls to node 11. The first byte of each fragment
  // holds its kind in the top two bits and its count below: 0x00 is the first, 0x81 the last with
  // count 1.
  for (const Frame& f : sent)
    if (f.id == 0x405 + (11 << 3)) polls.push_back(f.data);
  ASSERT_GE(polls.size(), 2u);
  EXPECT_EQ(polls[0].size(), 8u);
  EXPECT_EQ(polls[0][0], 0x00);
  EXPECT_EQ(polls[1].size(), 3u);
  EXPECT_EQ(polls[1][0], 0x81);
}

TEST_F(DnTest, FaultTableEdges) {
  Peer({.mac = 10, .ucmm = true, .inputs = 4, .outputs = 2});
  // No peer is created for node 12, so it can never answer and must collect a fault.
  Start(std::string(kConfig) + "slave 12 in bytes 1 %I60 out bytes 1 %Q60 step 50\n");
  Bus(3000);
  EXPECT_GE(DeviceNet_FaultCode(12), 3) << "no answer from node 12";
  EXPECT_EQ(GetW(AI(105)), 0) << "nothing shown yet";
  PutBit(Q(103), true);  // show the first fault
  Bus(1);
  // The low byte of %AI105 is the node and the high byte its code, so node 10 with code 1 reads
  // 0x010A.
  EXPECT_EQ(GetW(AI(105)) & 0xFF, 10) << "node 10 with its running measurement";
  EXPECT_EQ(GetW(AI(105)) >> 8, 1);
  // The list runs in order of MAC and wraps, so the third step comes back to node 10.
  for (u8 want : {11, 12, 10}) {
    PutBit(Q(104), true);  // next
    Bus(1);
    EXPECT_EQ(GetW(AI(105)) & 0xFF, want);
    // The bit goes down for one scan so that the next pass gives a new rising edge.
    PutBit(Q(104), false);
    Bus(1);
  }
  PutBit(Q(105), true);  // clear all
  Bus(1);
  PutBit(Q(103), false);
  Bus(1);
  PutBit(Q(103), true);
  Bus(1);
  // Codes come back as the nodes run; right after the clear only running nodes measure again.
  EXPECT_NE(GetW(AI(105)) >> 8, 3) << "cleared";
}

TEST_F(DnTest, ExplicitRequestsFragmentedBothWays) {
  DnPeer& a = Peer({.mac = 10, .ucmm = true, .inputs = 4, .outputs = 2});
  Peer({.mac = 11, .ucmm = false, .inputs = 1, .outputs = 9});
  Start();
  Bus(3500);
  ASSERT_TRUE(IoState(DeviceNet_NodeState(10)));
  // Packs the bytes low first, two to a register: {10, 0x0E} becomes 0x0E0A. An odd last byte gets
  // a zero high byte.
  auto putBytes = [&](u32 reg, const std::vector<u8>& b) {
    for (size_t i = 0; i < b.size(); i += 2)
      PutW(R(reg + static_cast<u32>(i / 2)), static_cast<u16>(b[i] | (i + 1 < b.size() ? b[i + 1] << 8 : 0)));
  };
  auto run = [&](u16 len, u16 max) {
    PutW(AQ(101), 1);    // request from %R1
    PutW(AQ(102), len);
    PutW(AQ(103), 50);   // response to %R50
    PutW(AQ(104), max);
    PutBit(Q(102), true);
    for (int i = 0; i < 2000 && !(Status() & 4); ++i) Bus(1);
    // The status must be read before the enable drops, because dropping it clears the result bits.
    const u16 st = Status();
    PutBit(Q(102), false);
    Bus(2);
    EXPECT_EQ(Status() & 0x0FFC, 0) << "clearing the enable clears bits 2-11";
    return st;
  };
  // Get_Attribute_Single of class 0x64, instance 1: 6 bytes, no attribute.
  putBytes(1, {10, 0x0E, 0x64, 0, 1, 0});
  EXPECT_EQ(run(6, 100) & 0x0FFC, 0x4);
  // The image starts with length, zero and node, then the service with 0x80 added, then the data.
  // Its bytes 0x0A and 0x8E therefore read as 0x8E0A in %R51.
  EXPECT_EQ(GetW(R(50)), 7) << "image of 7 bytes, node byte 0";
  EXPECT_EQ(GetW(R(51)), 0x8E0A);
  EXPECT_EQ(GetW(R(52)), 0x0201);
  EXPECT_EQ(run(5, 100) & 0x0FFC, 0x4 | 0x8) << "5 bytes refused";
  // Set_Attribute_Single with 12 data bytes: the request goes in fragments.
  std::vector<u8> set = {10, 0x10, 0x64, 0, 1, 0, 1};
  for (u8 i = 0; i < 12; ++i) set.push_back(static_cast<u8>(0xA0 + i));
  putBytes(1, set);
  EXPECT_EQ(run(static_cast<u16>(set.size()), 100) & 0x0FFC, 0x4);
  EXPECT_EQ(a.Object().size(), 12u);
  // Reading it back: the response comes in fragments too.
  putBytes(1, {10, 0x0E, 0x64, 0, 1, 0});
  EXPECT_EQ(run(6, 100) & 0x0FFC, 0x4);
  EXPECT_EQ(GetW(R(50)) & 0xFF, 16) << "3 + service + 12";
  EXPECT_EQ(GetW(R(52)), 0xA1A0);
  // %R52 holds data bytes 0 and 1, so %R57 holds bytes 10 and 11, 0xAA and 0xAB.
  EXPECT_EQ(GetW(R(57)), 0xABAA);
  PutW(R(50), 0);
  // The response needs 16 bytes, so a limit of 15 is the largest that must fail. %R50 was zeroed
  // first to show that no part of it is stored.
  EXPECT_EQ(run(6, 15) & 0x0FFC, 0x4 | 0x400) << "longer than word 3";
  EXPECT_EQ(GetW(R(50)), 0) << "nothing written";
  // The Group 2 connection of node 11 serves one too.
  putBytes(1, {11, 0x0E, 0x64, 0, 1, 0});
  EXPECT_EQ(run(6, 100) & 0x0FFC, 0x4);
  EXPECT_EQ(GetW(R(51)), 0x8E0B);
  EXPECT_EQ(GetW(R(52)), 0x0201);
  // Targets that cannot be served.
  putBytes(1, {0, 0x0E, 0x64, 0, 1, 0});
  EXPECT_EQ(run(6, 100) & 0x0FFC, 0x4 | 0x20) << "the own MAC";
  putBytes(1, {20, 0x0E, 0x64, 0, 1, 0});
  EXPECT_EQ(run(6, 100) & 0x0FFC, 0x4 | 0x40) << "not scanned";
}

TEST_F(DnTest, ConfigurationLimits) {
  // 255 bytes are accepted, 256 make the scanner unconfigured.
  std::vector<u8> cfg = port2cfg::Build(kConfig).item27;
  // 28 bytes and ten records of 44 bytes come first, so r is 468, the start of record 10 counted
  // from 0.
  const size_t r = 28 + 44 * 10;
  cfg[r + 24] = 1, cfg[r + 28] = 255, cfg[r + 25] = 0, cfg[r + 29] = 0;
  DeviceNet_SetConfigSource(cfg.data(), static_cast<u32>(cfg.size()), 1);
  NetSetup s{};
  s.protocol = 4;
  DeviceNet2Init(&s);
  EXPECT_TRUE(DeviceNet_Configured());
  // The block is changed in place and its checksum argument stays 1, so this also needs Init to
  // judge the bytes afresh.
  cfg[r + 25] = 1, cfg[r + 29] = 1;
  DeviceNet2Init(&s);
  EXPECT_FALSE(DeviceNet_Configured());
  // Scanning stops on its bit, and with it the status says so.
  cfg[r + 25] = 0, cfg[r + 29] = 0;
  DeviceNet2Init(&s);
  PutBit(Q(101), true);
  Bus(5);
  EXPECT_EQ(Status() & 2, 2);
}

}  // namespace

namespace {

TEST_F(DnTest, ARestartKeepsTheConfiguredBitRate) {
  // Both rates have six digits, so the replacement leaves the rest of the text as it was.
  Start(std::string(kConfig).replace(std::string(kConfig).find("125000"), 6, "250000"));
  EXPECT_EQ(can_info[1].setting[6], 1);
  NetSetup s{};
  s.protocol = 4;
  DeviceNet2Init(&s);  // the same block again
  EXPECT_EQ(can_info[1].setting[6], 1) << "not the code 0 the unchanged checksum would give";
}

}  // namespace

}  // namespace devicenet_test
