// The protocol manager with the test RTU master driver (tools/drivers, loaded from
// the Protocols block as the controller does) on a serial port of memory whose
// Modbus slave the test switches on and off; the 10 ms tick is the test's.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "comm/serial/pmgr.h"
#include "comm/serial/talk.h"
#include "core/crc16.h"
#include "core/nvram.h"
#include "core/plc_regs.h"
#include "iec/library/gravlin_bind.h"
#include "iec/runtime/t5host.h"
#include "iec/tic_fixture.h"
#include "platform/sci.h"
#include "platform/touch.h"
#include "support/temp_root.h"
#include "tools/blocks/protocols_block.h"
#include "tools/ladasm/ladasm.h"

namespace {

using Bytes = std::vector<u8>;

// ---- a serial port with a Modbus RTU slave (station 1) behind it ----------------
struct Slave {
  bool online = true;
  u8 exception = 0;  // answer every request with this exception
  u16 hr[200] = {};
  bool coils[64] = {};
  std::vector<Bytes> requests;
} g_slave;
std::deque<u8> g_rx;
Bytes g_tx;
SerialOpenMode g_mode{};

void Answer(Bytes f) {
  const u16 c = crc16(f.data(), static_cast<u32>(f.size()));
  f.push_back(static_cast<u8>(c));
  f.push_back(static_cast<u8>(c >> 8));
  for (u8 b : f) g_rx.push_back(b);
}
void Serve(const Bytes& q) {
  if (q.size() < 8 || crc16(q.data(), static_cast<u32>(q.size())) != 0) return;
  g_slave.requests.push_back(q);
  if (!g_slave.online || q[0] != 1) return;
  const u32 a = q[2] << 8 | q[3], n = q[4] << 8 | q[5];
  if (g_slave.exception) return Answer({1, static_cast<u8>(q[1] | 0x80), g_slave.exception});
  if (q[1] == 3) {
    Bytes r{1, 3, static_cast<u8>(2 * n)};
    for (u32 i = 0; i < n; ++i) {
      r.push_back(static_cast<u8>(g_slave.hr[a + i] >> 8));
      r.push_back(static_cast<u8>(g_slave.hr[a + i]));
    }
    return Answer(r);
  }
  if (q[1] == 1) {
    Bytes r{1, 1, static_cast<u8>((n + 7) / 8)};
    for (u32 i = 0; i < n; ++i) {
      if (i % 8 == 0) r.push_back(0);
      if (g_slave.coils[a + i]) r.back() = static_cast<u8>(r.back() | 1u << (i % 8));
    }
    return Answer(r);
  }
  if (q[1] == 15) {
    for (u32 i = 0; i < n; ++i) g_slave.coils[a + i] = (q[7 + i / 8] >> (i % 8)) & 1;
    return Answer({1, 15, q[2], q[3], q[4], q[5]});
  }
  if (q[1] == 16) {
    for (u32 i = 0; i < n; ++i) g_slave.hr[a + i] = static_cast<u16>(q[7 + 2 * i] << 8 | q[8 + 2 * i]);
    return Answer({1, 16, q[2], q[3], q[4], q[5]});
  }
}
int MemOpen(int, const SerialOpenMode* m) {
  g_mode = *m;
  return 1;
}
int MemCheckRx(int) { return g_rx.empty() ? 0 : 1; }
u8 MemGetRx(int) {
  const u8 b = g_rx.front();
  g_rx.pop_front();
  return b;
}
u8 MemPutTx(int, u8 b) {
  g_tx.push_back(b);
  return b;
}
Bytes g_answers;  // the last frame sent (a slave-mode driver's answer)
void MemRtuTx(int) {
  g_answers = g_tx;
  Serve(g_tx);
  g_tx.clear();
}
void MemFlush(int) {}

class Manager : public ::testing::Test {
 protected:
  TempRoot root_;
  SerialDriver saved_{};
  void SetUp() override {
    std::memset(plc_reg, 0, PLC_REG_SIZE);
    saved_ = Vcomm_Drv[1];
    SerialDriver d{};
    d.mode = &g_mode;
    d.Open = MemOpen;
    d.CheckRx = MemCheckRx;
    d.GetRx = MemGetRx;
    d.PutTx = MemPutTx;
    d.RtuTx = MemRtuTx;
    d.FlushRx = MemFlush;
    d.FlushTx = MemFlush;
    Vcomm_Drv[1] = d;
    g_mode = {};
    g_rx.clear();
    g_tx.clear();
    g_slave = Slave{};
    for (u32 i = 0; i < 200; ++i) g_slave.hr[i] = static_cast<u16>(100 + i);
    for (u32 p = 0; p < TALK_PORTS; ++p) Talk_Release(p);
    sysDTic = 0;
    SR_Put(5, 2);
  }
  void TearDown() override {
    PMGR_Stop();
    Vcomm_Drv[1] = saved_;
    NV_EditorFeatures = 0;
    std::memset(promgr_table_bl, 0, 64);
    promgr_table = nullptr;
  }
  // The block from text, stored as a download stores it, and run mode started.
  void Start(const std::string& text, bool feature = true) {
    Bytes item;
    std::string error;
    ASSERT_TRUE(blocks::ProtocolsFromText(text, "", &item, &error)) << error;
    Store(item);
    NV_EditorFeatures = feature ? 1 : 0;
    PMGR_Start();
  }
  static void Store(const Bytes& item) {
    ASSERT_LE(item.size() + 8, PROMGR_BL_SIZE);
    std::memcpy(promgr_table_bl + 8, item.data(), item.size());
    LE_Put32(promgr_table_bl + 4, static_cast<u32>(item.size()));
    LE_Put16(promgr_table_bl, crc16(item.data(), static_cast<u32>(item.size())));
  }
  // One PLC scan and one main-loop pass, `ticks` of 10 ms later.
  void Step(u32 ticks = 1) {
    sysDTic += ticks;
    PMGR_Scan();
    PMGR_TheLoop(0);
  }
  // Steps until `done` (at most 50 steps).
  template <typename F>
  void StepUntil(F done) {
    for (int i = 0; i < 50 && !done(); ++i) Step();
  }
  static u16 Reg(const char* name) {
    u32 a = 0;
    EXPECT_TRUE(LadAsm_Address(name, a));
    return LE_Get16(plc_reg + (a - 1024) / 8);
  }
  static void SetReg(const char* name, u16 v) {
    u32 a = 0;
    EXPECT_TRUE(LadAsm_Address(name, a));
    LE_Put16(plc_reg + (a - 1024) / 8, v);
  }
  static bool Bit(const char* name) {
    u32 a = 0;
    EXPECT_TRUE(LadAsm_Address(name, a));
    return (plc_reg[(a - 1024) / 8] >> (a & 7)) & 1;
  }
  static void SetBit(const char* name, bool v) {
    u32 a = 0;
    EXPECT_TRUE(LadAsm_Address(name, a));
    u8& b = plc_reg[(a - 1024) / 8];
    b = static_cast<u8>(v ? b | (1u << (a & 7)) : b & ~(1u << (a & 7)));
  }
};

const std::string kDriver = std::string("driver file=") + DRIVER_SO + " port=1 baud=6 version=1.2 retries=3 recovery=300 ";

TEST_F(Manager, PollsItsReadBlockAndTheDriverOwnsThePort) {
  Start(kDriver + "\ndevice status=%R800\nscan read reg=%R100 count=5 station=1 type=3 address=10\n");
  ASSERT_TRUE(pmgr_ports[0].loaded);
  EXPECT_EQ(g_mode.proto, 3);  // the driver opened its line
  EXPECT_EQ(Talk_Override(1), 0);  // the logic cannot take the port
  StepUntil([] { return Reg("%R100") == 110; });
  EXPECT_EQ(Reg("%R104"), 114);
  EXPECT_EQ(Reg("%R800"), 0);
  g_slave.hr[12] = 7;
  StepUntil([] { return Reg("%R102") == 7; });
  EXPECT_EQ(Reg("%R102"), 7);
  PMGR_Stop();
  EXPECT_EQ(Talk_Override(1), 1);  // given back
  Talk_Release(1);
}

TEST_F(Manager, TheDeviceFailsAtTheThirdErrorAndRecoversAfterTheDelay) {
  Start(kDriver + "timeout=100\ndevice status=%R800\nscan read reg=%R100 count=2 station=1 type=3 address=0\n");
  StepUntil([] { return Reg("%R100") == 100; });
  ASSERT_EQ(Reg("%R100"), 100);
  g_slave.online = false;
  SetReg("%R100", 0);
  // Each time-out (100 ms = 10 ticks) is one error; the status pair stays clear for two.
  size_t asked = g_slave.requests.size();
  int errors = 0;
  for (int i = 0; i < 200 && Reg("%R800") == 0; ++i) {
    Step(3);
    if (g_slave.requests.size() > asked) {
      errors += static_cast<int>(g_slave.requests.size() - asked);
      asked = g_slave.requests.size();
    }
  }
  EXPECT_EQ(Reg("%R800"), 100);  // the driver's time-out status
  EXPECT_EQ(Reg("%R801"), 0);    // the failing entry
  EXPECT_EQ(errors, 3);
  // Failed: nothing is asked until the recovery delay (300 ticks) has passed.
  g_slave.online = true;
  asked = g_slave.requests.size();
  for (int i = 0; i < 20; ++i) Step(10);
  EXPECT_EQ(g_slave.requests.size(), asked);
  for (int i = 0; i < 30 && Reg("%R100") != 100; ++i) Step(10);
  EXPECT_EQ(Reg("%R100"), 100);
  EXPECT_EQ(Reg("%R800"), 0);
}

TEST_F(Manager, ConditionStatusesShowAtOnceAndNeverCountAsRetries) {
  Start(kDriver + "\ndevice status=%R800\nscan read reg=%R100 count=2 station=1 type=3 address=0\n");
  g_slave.exception = 2;
  Step();
  Step();
  EXPECT_EQ(Reg("%R800"), 2);
  EXPECT_EQ(pmgr_ports[0].dev[0].owner, nullptr);  // no retry counted
}

TEST_F(Manager, OnePassPerRisingTriggerClearedAfterIt) {
  Start(kDriver + "trigger=%M1\ndevice status=%R800\nscan read reg=%R100 count=2 station=1 type=3 address=0\n");
  for (int i = 0; i < 10; ++i) Step();
  EXPECT_TRUE(g_slave.requests.empty());
  SetBit("%M1", true);
  for (int i = 0; i < 10; ++i) Step();
  EXPECT_EQ(g_slave.requests.size(), 1u);
  EXPECT_FALSE(Bit("%M1"));
  EXPECT_EQ(Reg("%R100"), 100);
  SetBit("%M1", true);
  for (int i = 0; i < 10; ++i) Step();
  EXPECT_EQ(g_slave.requests.size(), 2u);
}

TEST_F(Manager, ReadModifyWriteSendsOnlyTheRunTheLogicChanged) {
  // The block starts by writing the registers out: the logic starts from the device's values.
  for (u16 i = 0; i < 6; ++i) LE_Put16(plc_reg + (ADDR_R - 1024) / 8 + 2 * (99 + i), static_cast<u16>(120 + i));
  Start(kDriver + "\ndevice status=%R800\nscan rmw reg=%R100 count=6 station=1 type=3 address=20 sub\n");
  for (int i = 0; i < 6; ++i) Step();
  ASSERT_EQ(Reg("%R100"), 120);
  ASSERT_EQ(Reg("%R105"), 125);
  // The logic changes %R102..%R103; the device changes its register 21 (%R101) meanwhile.
  SetReg("%R102", 5);
  SetReg("%R103", 6);
  g_slave.hr[21] = 77;
  g_slave.requests.clear();
  for (int i = 0; i < 12; ++i) Step();
  bool wrote = false;
  for (const Bytes& q : g_slave.requests) {
    if (q[1] != 16) continue;
    wrote = true;
    EXPECT_EQ(q[3], 22);  // from register 22
    EXPECT_EQ(q[5], 2);   // two registers
  }
  EXPECT_TRUE(wrote);
  EXPECT_EQ(g_slave.hr[22], 5);
  EXPECT_EQ(g_slave.hr[23], 6);
  EXPECT_EQ(Reg("%R101"), 77);  // the device's change came in
  EXPECT_EQ(Reg("%R102"), 5);   // the logic's stayed
}

TEST_F(Manager, NothingStartsWithoutTheFeatureBitOrWithABlockOutOfBounds) {
  Start(kDriver + "\ndevice\nscan read reg=%R100 count=2 station=1 type=3\n", false);
  EXPECT_FALSE(pmgr_ports[0].loaded);
  // A device table that points past the block: the driver is skipped.
  Bytes item;
  std::string error;
  ASSERT_TRUE(blocks::ProtocolsFromText(kDriver + "\ndevice\nscan read reg=%R100 count=2 station=1 type=3\n", "", &item,
                                        &error));
  LE_Put32(item.data() + 16 + 8, static_cast<u32>(item.size()) - 4);
  Store(item);
  NV_EditorFeatures = 1;
  PMGR_Start();
  EXPECT_FALSE(pmgr_ports[0].loaded);
  // 11 drivers: none.
  LE_Put32(promgr_table_bl + 8 + 8, 11);
  PMGR_Start();
  EXPECT_FALSE(pmgr_ports[0].loaded);
}

TEST_F(Manager, DriverListShowsNameAndVersionElseNoneLoaded) {
  char lines[8][26] = {};
  PMGR_GetDrvInfo(lines, 4);
  for (u32 p = 0; p < 4; ++p) EXPECT_STREQ(lines[2 * p], "(None Loaded)");
  Start(kDriver + "\ndevice\nscan read reg=%R100 count=1 station=1 type=3\n");
  PMGR_GetDrvInfo(lines, 4);
  EXPECT_STREQ(lines[0], "(None Loaded)");
  EXPECT_STREQ(lines[2], "Modbus RTU master");
  EXPECT_STREQ(lines[3], "Version  1.02.0042");
  EXPECT_STREQ(lines[4], "(None Loaded)");
  EXPECT_EQ(Get_protocol_id(0), 3);
}

// A slave-mode driver serves its line itself once per scan: requests to its station
// read and write the registers its scan record names.
TEST_F(Manager, ASlaveModeDriverAnswersFromItsRegisters) {
  SetReg("%R100", 0x1234);
  Start(std::string("driver file=") + SLAVE_SO + " port=1 baud=6 slave\ndevice\nscan read reg=%R100 count=4 station=7\n");
  ASSERT_TRUE(pmgr_ports[0].loaded);
  auto ask = [&](Bytes q) {
    const u16 c = crc16(q.data(), static_cast<u32>(q.size()));
    q.push_back(static_cast<u8>(c));
    q.push_back(static_cast<u8>(c >> 8));
    for (u8 b : q) g_rx.push_back(b);
    g_answers.clear();
    Step();
    return g_answers;
  };
  Bytes r = ask({7, 3, 0, 0, 0, 1});
  ASSERT_GE(r.size(), 5u);
  EXPECT_EQ(r[3], 0x12);
  EXPECT_EQ(r[4], 0x34);
  ask({7, 6, 0, 3, 0, 9});
  EXPECT_EQ(Reg("%R103"), 9);
  r = ask({7, 3, 0, 2, 0, 3});  // past the four registers
  ASSERT_GE(r.size(), 3u);
  EXPECT_EQ(r[1], 0x83);
  EXPECT_EQ(r[2], 2);
  EXPECT_TRUE(ask({8, 3, 0, 0, 0, 1}).empty());  // another station
}

// A page's dynamic list: its blocks run while the page is open (the screen manager
// hands the page's scan-list info over), and stop when another page opens.
TEST_F(Manager, APagesDynamicListRunsOnlyWhileItIsOpen) {
  Start(kDriver + "\ndevice status=%R800\nscan read reg=%R100 count=1 station=1 type=3 address=0\n"
                  "scan read reg=%R200 count=2 station=1 type=3 address=50 page=3\n");
  auto asked = [] {
    size_t n = 0;
    for (const Bytes& q : g_slave.requests) n += q[3] == 50 ? 1 : 0;
    return n;
  };
  for (int i = 0; i < 10; ++i) Step();
  EXPECT_EQ(asked(), 0u);
  // Page 3 opens: port 1's item names the block after the one static record (28 bytes).
  u8 info[12 * 10] = {};
  LE_Put32(info + 12 * 1, 28);
  LE_Put32(info + 12 * 1 + 4, 1);
  PMGR_LoadDynamicScanListInfo(info);
  StepUntil([] { return Reg("%R200") == 150; });
  EXPECT_EQ(Reg("%R200"), 150);
  EXPECT_EQ(Reg("%R201"), 151);
  EXPECT_GT(asked(), 0u);
  // A page without a list: the block stops.
  PMGR_LoadDynamicScanListInfo(nullptr);
  Step();
  Step();
  const size_t before = asked(), all = g_slave.requests.size();
  for (int i = 0; i < 20; ++i) Step();
  EXPECT_EQ(asked(), before);
  EXPECT_GT(g_slave.requests.size(), all);  // the static block goes on
}

TEST(ProtocolsText, TheBlockReadsBackAsTheSameText) {
  TempRoot root;
  std::FILE* f = std::fopen((root.dir() + "/drv0.so").c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fputs("an image", f);
  std::fclose(f);
  const std::string text =
      "driver file=drv0.so port=2 baud=5 version=1.2 interval=0 retries=2 recovery=100 timeout=300 trigger=%M1 "
      "station=%R20 stats=%R30 release=%M2 broadcast\n"
      "device status=%R800 disable=%M3\n"
      "device\n"
      "scan rmw reg=%R100 count=6 station=1 type=3 address=20 device=0 sub\n"
      "scan write reg=%R200 count=2 station=2 type=3 address=0 device=1 trigger=%M5 dword\n"
      "scan read reg=%Q1 count=300 station=1 type=1 address=0 device=0 trigger=%M6\n";
  Bytes item, again;
  std::string back, error;
  ASSERT_TRUE(blocks::ProtocolsFromText(text, root.dir(), &item, &error)) << error;
  ASSERT_TRUE(blocks::ProtocolsToText(item, &back, &error)) << error;
  EXPECT_EQ(back, text);
  ASSERT_TRUE(blocks::ProtocolsFromText(back, root.dir(), &again, &error)) << error;
  EXPECT_EQ(again, item);
  // Refusals name their line.
  EXPECT_FALSE(blocks::ProtocolsFromText("driver file=drv0.so\nscan read reg=%R1 device=2\n", root.dir(), &item, &error));
  EXPECT_NE(error.find("line 2"), std::string::npos) << error;
}

// The blocks of the pages' dynamic lists read back too (the block keeps their order,
// not their pages: they come back as page 1 and make the same bytes), also for a
// driver with no static block and one before another driver.
TEST(ProtocolsText, ThePagesBlocksReadBackInTheirOrder) {
  TempRoot root;
  for (const char* name : {"/drv0.so", "/drv1.so"}) {  // the text back names each driver's image drvN.so
    std::FILE* f = std::fopen((root.dir() + name).c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("an image", f);
    std::fclose(f);
  }
  const std::string text =
      "driver file=drv0.so port=1\ndevice\n"
      "scan read reg=%R300 count=1 station=1 type=3 address=7 device=0 page=5\n"
      "scan read reg=%R100 count=2 station=1 type=3 address=0 device=0\n"
      "scan read reg=%R200 count=3 station=1 type=3 address=4 device=0 page=2\n"
      "driver file=drv0.so port=2\ndevice\n"
      "scan read reg=%R400 count=4 station=2 type=4 address=1 device=0 page=3\n";
  Bytes item, again;
  std::string back, error;
  ASSERT_TRUE(blocks::ProtocolsFromText(text, root.dir(), &item, &error)) << error;
  ASSERT_TRUE(blocks::ProtocolsToText(item, &back, &error)) << error;
  const size_t r100 = back.find("reg=%R100"), r200 = back.find("reg=%R200 count=3 station=1 type=3 address=4 device=0 page=1"),
               r300 = back.find("reg=%R300 count=1 station=1 type=3 address=7 device=0 page=1"),
               second = back.find("driver", 1),
               r400 = back.find("reg=%R400 count=4 station=2 type=4 address=1 device=0 page=1");
  ASSERT_NE(r100, std::string::npos) << back;
  ASSERT_NE(r200, std::string::npos) << back;
  ASSERT_NE(r300, std::string::npos) << back;
  ASSERT_NE(r400, std::string::npos) << back;
  EXPECT_LT(r100, r200);  // the static block first, then page 2's, then page 5's
  EXPECT_LT(r200, r300);
  EXPECT_LT(r300, second);
  EXPECT_LT(second, r400);
  ASSERT_TRUE(blocks::ProtocolsFromText(back, root.dir(), &again, &error)) << error << "\n" << back;
  EXPECT_EQ(again, item);
}

TEST(ManagerTimers, PeriodsRoundUpToTicksAndTheFortyFirstTakesTimerZero) {
  for (u32 k = 0; k < PMGR_TIMERS; ++k) CloseTimer(k);
  sysDTic = 1000;
  const u32 id = CreateTimer();
  struct Case {
    u32 ms, ticks;
  } cases[] = {{1, 1}, {10, 1}, {11, 2}, {0, 0}, {995, 100}};
  for (const Case& c : cases) {
    WriteTimer(id, c.ms);
    EXPECT_EQ(pmgr_timers[id].period, c.ticks) << c.ms;
  }
  for (u32 k = 1; k < PMGR_TIMERS; ++k) EXPECT_EQ(CreateTimer(), k);
  sysDTic = 2000;
  EXPECT_EQ(CreateTimer(), 0u);
  EXPECT_EQ(pmgr_timers[0].start, 2000u);
  // Outside run mode a read frees the timer.
  SR_Put(5, 1);
  WriteTimer(3, 100);
  EXPECT_EQ(ReadTimer(3), 0u);
  EXPECT_EQ(pmgr_timers[3].used, 0);
  SR_Put(5, 2);
  WriteTimer(4, 100);
  sysDTic += 4;
  EXPECT_EQ(ReadTimer(4), 6u);
  for (u32 k = 0; k < PMGR_TIMERS; ++k) CloseTimer(k);
}

TEST(ManagerAccessors, ChangeOfValueStoreAndCompareOfWordsAndBits) {
  alignas(4) u8 data[8] = {}, tx[8] = {}, rx[8] = {};
  ScanEntry e{};
  e.count = 4;
  e.data = data;
  e.tx = tx;
  e.rx = rx;
  // Registers equal to the copy take the device's values; a changed one keeps its own.
  LE_Put16(data + 2, 9);  // the logic changed element 1
  for (u32 i = 0; i < 4; ++i) LE_Put16(rx + 2 * i, static_cast<u16>(50 + i));
  CovPutRegs(e);
  EXPECT_EQ(LE_Get16(data), 50);
  EXPECT_EQ(LE_Get16(data + 2), 9);
  EXPECT_EQ(LE_Get16(data + 4), 52);
  // The compare finds that run and takes it into the copy.
  EXPECT_EQ(CmpRegs(e), 1u);
  EXPECT_EQ(e.cycle, 1);
  EXPECT_EQ(e.step, 1);
  EXPECT_EQ(LE_Get16(tx + 2), 9);
  e.cycle = 0;
  EXPECT_EQ(CmpRegs(e), 0u);
  // Element-wise devices write one element of a longer run.
  LE_Put16(data + 4, 1);
  LE_Put16(data + 6, 2);
  e.flags = 1;
  EXPECT_EQ(CmpRegs(e), 1u);
  EXPECT_EQ(e.cycle, 2);
  EXPECT_EQ(e.step, 1);
  // Bits from bit 3 of the register byte.
  ScanEntry b{};
  u8 bits[2] = {0}, btx[2] = {}, brx[2] = {0x05};
  b.count = 4;
  b.bitOfs = 3;
  b.data = bits;
  b.tx = btx;
  b.rx = brx;
  PutBitPackedRegs(b);
  EXPECT_EQ(bits[0], 0x05 << 3);
  GetBitPackedRegs(b);
  EXPECT_EQ(btx[0], 0x05);
  bits[0] |= 1 << 4;  // element 1 set by the logic
  EXPECT_EQ(CmpBitPackedRegs(b), 1u);
  EXPECT_EQ(b.cycle, 1);
  EXPECT_EQ(btx[0], 0x07);
}


// ---- IEC variables in scan lists ---------------------------------------------------

// IEC booleans, a byte each, packed 16 to a halfword and back: bit k of the buffer is
// boolean k, least significant first; a part-filled last halfword has zeros above.
TEST(IecBits, PackSixteenToAHalfwordAndBack) {
  struct Case {
    u32 count;
    Bytes bools;
    Bytes packed;
  };
  const Case cases[] = {
      {1, {1}, {0x01, 0x00}},
      {3, {1, 0, 1}, {0x05, 0x00}},
      {16, {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, {0x01, 0x80}},
      {17, {0, 1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}, {0x02, 0x01, 0x01, 0x00}},
  };
  for (const Case& c : cases) {
    Bytes out(2 * ((c.count + 15) / 16), 0xEE);
    GravlinPackBitData(c.bools.data(), out.data(), c.count);
    EXPECT_EQ(out, c.packed) << c.count;
    Bytes back(c.count + 1, 0xEE);
    GravlinUnPackBitData(c.packed.data(), back.data(), c.count);
    EXPECT_EQ(Bytes(back.begin(), back.begin() + c.count), c.bools) << c.count;
    EXPECT_EQ(back[c.count], 0xEE) << "nothing written past the last boolean";
  }
  // Any non-zero byte is a TRUE.
  const u8 odd[2] = {0x80, 2};
  u8 bits[2] = {};
  GravlinPackBitData(odd, bits, 2);
  EXPECT_EQ(bits[0], 3);
}

// The accessors of a bit block over IEC booleans: the store unpacks the received bits
// into the bytes, the change-of-value store keeps what the logic changed, the compare
// finds the changed run.
TEST(IecBits, TheBitAccessorsWorkOnBooleanBytes) {
  u8 bools[20] = {};
  u8 tx[4] = {}, rx[4] = {};
  ScanEntry e{};
  e.iec = 1;
  e.count = 18;
  e.data = bools;
  e.tx = tx;
  e.rx = rx;
  LE_Put16(rx, 0x8001);
  LE_Put16(rx + 2, 0x0002);
  PutBitPackedRegs(e);
  EXPECT_EQ(bools[0], 1);
  EXPECT_EQ(bools[15], 1);
  EXPECT_EQ(bools[17], 1);
  EXPECT_EQ(bools[1] + bools[14] + bools[16], 0);
  GetBitPackedRegs(e);
  EXPECT_EQ(LE_Get16(tx), 0x8001);
  EXPECT_EQ(LE_Get16(tx + 2), 0x0002);
  // The logic sets booleans 3 and 4; the device clears boolean 0 and sets 4 and 5.
  bools[3] = bools[4] = 1;
  LE_Put16(rx, 0x8030);
  CovPutBitPackedRegs(e);
  EXPECT_EQ(bools[0], 0) << "the device's change comes in";
  EXPECT_EQ(bools[5], 1);
  EXPECT_EQ(bools[3], 1) << "the logic's change stays";
  EXPECT_EQ(LE_Get16(tx), 0x8020) << "the copy holds the device's values where the logic kept its own";
  e.cycle = 0;
  ASSERT_EQ(CmpBitPackedRegs(e), 1u);
  EXPECT_EQ(e.cycle, 3);
  EXPECT_EQ(e.step, 2) << "booleans 3 and 4 go out";
  EXPECT_EQ(LE_Get16(tx), 0x8038);
}

const char kIecApp[] = R"(app Scan
var C0 BOOL
var C1 BOOL
var C2 BOOL
var C3 BOOL
var C4 BOOL
var C5 BOOL
var C6 BOOL
var C7 BOOL
var C8 BOOL
var C9 BOOL
var C10 BOOL
var C11 BOOL
var C12 BOOL
var C13 BOOL
var C14 BOOL
var C15 BOOL
var C16 BOOL
var C17 BOOL
var Go BOOL
var Count DINT
var Out DINT
program P
end
)";

class IecScan : public Manager {
 protected:
  TicVm vm{kIecApp};
  void SetUp() override {
    Manager::SetUp();
    pDB = vm.db();
    GravlinRuntime = 1;
    gravlin_variables_enumerateded = 1;
  }
  void TearDown() override {
    Manager::TearDown();
    pDB = nullptr;
    GravlinRuntime = 0;
    gravlin_variables_enumerateded = 0;
  }
  std::string Ref(const char* type, const char* name) { return std::string("IEC:") + type + ":" + std::to_string(vm.Index(name)); }
  i32 Dint(const char* name) { return static_cast<i32>(LE_Get32(vm.Addr(name))); }
};

// Coils into 18 booleans (two halfwords of bits), two holding registers into one
// DINT as a 32-bit value (low word first) though the driver calls them words; the
// DINT written back on its trigger boolean, which is cleared after the write.
TEST_F(IecScan, BooleansAndThirtyTwoBitVariablesAreReadAndWritten) {
  g_slave.coils[0] = g_slave.coils[9] = g_slave.coils[16] = true;
  g_slave.hr[40] = 0x5678;
  g_slave.hr[41] = 0x1234;
  vm.SetInt("Out", -2);
  Start(kDriver + "\ndevice status=%R800\n" +
        "scan read reg=" + Ref("BOOL", "C0") + " count=18 station=1 type=1 address=0\n" +
        "scan read reg=" + Ref("DINT", "Count") + " count=1 station=1 type=3 address=40\n" +
        "scan write reg=" + Ref("DINT", "Out") + " count=1 station=1 type=3 address=50 trigger=" +
        Ref("BOOL", "Go") + "\n");
  ASSERT_TRUE(pmgr_ports[0].loaded);
  ASSERT_EQ(pmgr_ports[0].staticCount, 3u);
  EXPECT_EQ(pmgr_ports[0].list[1].type, DRV_T_DWORD) << "a 32-bit IEC variable is a 32-bit register";
  StepUntil([&] { return Dint("Count") == 0x12345678; });
  EXPECT_EQ(Dint("Count"), 0x12345678);
  const std::string got = vm.Val("C0") + vm.Val("C1") + vm.Val("C8") + vm.Val("C9") + vm.Val("C15") +
                          vm.Val("C16") + vm.Val("C17");
  EXPECT_EQ(got, "1001010");
  EXPECT_EQ(vm.Val("Go"), "0");
  vm.SetBool("Go", 1);
  StepUntil([&] { return g_slave.hr[50] == 0xFFFE; });
  EXPECT_EQ(g_slave.hr[50], 0xFFFE);
  EXPECT_EQ(g_slave.hr[51], 0xFFFF);
  StepUntil([&] { return vm.Val("Go") == "0"; });
  EXPECT_EQ(vm.Val("Go"), "0") << "the trigger boolean is cleared after its write";
  EXPECT_EQ(Reg("%R800"), 0);
}

// A stop or a download builds the runtime's database anew elsewhere: the scan list
// follows it and never writes where the old one was; without one it waits.
TEST_F(IecScan, ADatabaseBuiltAnewElsewhereIsFollowed) {
  g_slave.hr[40] = 0x0001;
  g_slave.hr[41] = 0;
  Start(kDriver + "\ndevice status=%R800\nscan read reg=" + Ref("DINT", "Count") + " count=1 station=1 type=3 address=40\n");
  ASSERT_TRUE(pmgr_ports[0].loaded);
  StepUntil([&] { return Dint("Count") == 1; });
  ASSERT_EQ(Dint("Count"), 1);
  TicVm again{kIecApp};
  pDB = nullptr;  // stopped: no database
  for (int i = 0; i < 20; ++i) Step();
  pDB = again.db();
  g_slave.hr[40] = 0x0002;
  StepUntil([&] { return static_cast<i32>(LE_Get32(again.Addr("Count"))) == 2; });
  EXPECT_EQ(static_cast<i32>(LE_Get32(again.Addr("Count"))), 2);
  EXPECT_EQ(Dint("Count"), 1) << "the old database was written after it was dropped";
  pDB = vm.db();
}

// Booleans written back: the logic's changes go out as coils (function 15), the
// device's come in.
TEST_F(IecScan, ReadModifyWriteBooleansSendTheLogicsChanges) {
  Start(kDriver + "\ndevice status=%R800\nscan rmw reg=" + Ref("BOOL", "C0") + " count=18 station=1 type=1 address=0\n");
  ASSERT_TRUE(pmgr_ports[0].loaded);
  for (int i = 0; i < 6; ++i) Step();
  vm.SetBool("C17", 1);
  vm.SetBool("C2", 1);
  StepUntil([] { return g_slave.coils[17] && g_slave.coils[2]; });
  EXPECT_TRUE(g_slave.coils[17]);
  EXPECT_TRUE(g_slave.coils[2]);
  g_slave.coils[5] = true;
  StepUntil([&] { return vm.Val("C5") == "1"; });
  EXPECT_EQ(vm.Val("C5"), "1");
  EXPECT_EQ(vm.Val("C17"), "1");
}

// Without a running application (or before its variables are enumerated) a block on an
// IEC variable names nothing: the driver is not started.
TEST_F(IecScan, WithoutTheIecVariablesTheBlockDoesNotResolve) {
  gravlin_variables_enumerateded = 0;
  Start(kDriver + "\ndevice status=%R800\nscan read reg=" + Ref("DINT", "Count") + " count=1 station=1 type=3 address=40\n");
  EXPECT_FALSE(pmgr_ports[0].loaded);
  PMGR_Stop();
  gravlin_variables_enumerateded = 1;
  GravlinRuntime = 0;
  Start(kDriver + "\ndevice status=%R800\nscan read reg=%R100 count=1 station=1 type=3 address=40 trigger=" +
        Ref("BOOL", "Go") + "\n");
  EXPECT_FALSE(pmgr_ports[0].loaded);
}

}  // namespace
