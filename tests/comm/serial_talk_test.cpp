// The talk instructions of a ladder program: a port opened and closed for the
// logic, bytes sent and received, the Modbus engine started and stopped, on a port
// of memory; then bytes through the board's serial port 1 and its pseudo-terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "comm/enet/dpr.h"
#include "comm/serial/modbus.h"
#include "comm/serial/talk.h"
#include "core/command.h"
#include "core/dpram.h"
#include "core/crc16.h"
#include "ladder/ladder_fixture.h"
#include "platform/board.h"
#include "platform/fpga.h"
#include "platform/ocb.h"
#include "platform/sci.h"
#include "platform/timers.h"
#include "sim/serial.h"
#include "support/temp_root.h"
#include "support/wait_until.h"

// The source compiles in one batch with others of its program: its helpers
// keep to its own namespace.
namespace serial_talk_test {

namespace {

using Bytes = std::vector<u8>;
constexpr u32 kPort = 1;

std::deque<int> g_rx;  // -1: the end-of-frame silence
Bytes g_tx;
std::vector<Bytes> g_sent;
SerialOpenMode g_mode{};
int g_opens = 0, g_flushes = 0;

int MemOpen(int, const SerialOpenMode* m) {
  const u8 now = g_mode.proto & 15, want = m->proto & 15;
  ++g_opens;
  if (now > 4 || want > 4 || !serial_open_check[now][want]) return 0;
  g_mode = *m;
  return 1;
}
int MemCheckRx(int) { return g_rx.empty() ? 0 : g_rx.front() < 0 ? (g_rx.pop_front(), 255) : 1; }
u8 MemGetRx(int) {
  const int b = g_rx.front();
  g_rx.pop_front();
  return static_cast<u8>(b);
}
u8 MemPutTx(int, u8 b) {
  g_tx.push_back(b);
  return b;
}
void MemRtuTx(int) {
  g_sent.push_back(g_tx);
  g_tx.clear();
}
int MemCheckTx(int) { return 1; }
int MemCountTx(int) { return 0; }
u8 MemStatusRx(int, int) { return 0; }
void MemFlushRx(int) {
  ++g_flushes;
  g_rx.clear();
}
void MemFlushTx(int) {}

Bytes Rtu(Bytes f) {
  const u16 c = crc16(f.data(), static_cast<u32>(f.size()));
  f.push_back(static_cast<u8>(c));
  f.push_back(static_cast<u8>(c >> 8));
  return f;
}
Bytes Flat(const std::vector<Bytes>& frames) {
  Bytes out;
  for (const Bytes& f : frames) out.insert(out.end(), f.begin(), f.end());
  return out;
}

class Talking : public LadderTest {
 protected:
  SerialDriver saved_{};
  void SetUp() override {
    LadderTest::SetUp();
    Dpr_Init();
    saved_ = Vcomm_Drv[kPort];
    SerialDriver d{};
    d.mode = &g_mode;
    d.Open = MemOpen;
    d.CheckRx = MemCheckRx;
    d.GetRx = MemGetRx;
    d.PutTx = MemPutTx;
    d.RtuTx = MemRtuTx;
    d.CheckTx = MemCheckTx;
    d.CountTx = MemCountTx;
    d.StatusRx = MemStatusRx;
    d.FlushRx = MemFlushRx;
    d.FlushTx = MemFlushTx;
    Vcomm_Drv[kPort] = d;
    g_mode = zelan_mode;
    g_rx.clear();
    g_tx.clear();
    g_sent.clear();
    g_opens = g_flushes = 0;
    for (u32 p = 0; p < TALK_PORTS; ++p) Talk_Release(p);
    Cmd_Override = 0;
  }
  void TearDown() override {
    Vcomm_Drv[kPort] = saved_;
    mb_pcb[kPort] = ModbusPortBlock{};
    std::memset(Talk, 0, sizeof Talk);
    Cmd_Override = 0;
  }
  // Later scans of the same program (not the first).
  i32 Again() {
    S_Put(1, false);
    return Scan();
  }
};

TEST(TalkOverride, ReservesOncePerPortAndOnlyPortsZeroToThree) {
  for (u32 p = 0; p < TALK_PORTS; ++p) Talk_Release(p);
  EXPECT_EQ(Talk_Override(2), 1);
  EXPECT_EQ(Talk_Override(2), 0);
  EXPECT_EQ(Talk_Override(4), 0);
  Talk_Release(4);  // nothing
  EXPECT_EQ(Talk_Override(2), 0);
  Talk_Release(2);
  EXPECT_EQ(Talk_Override(2), 1);
  Talk_Release(2);
}

TEST_F(Talking, OpenOwnsThePortUntilItsRungFallsAndCloseGivesItBack) {
  Load(".compact\n"
       "C %I2; TALKOPEN 1, 6, 0, 3, 0, 0, 2; OUT %Q1\n"
       "C %I3; TALKOPEN 1, 5, 0, 3, 0, 0, 3; OUT %Q2\n"
       "C %I4; TALKCLOSE 1; OUT %Q3\n"
       "END");
  SetBit("%I2", true);
  ASSERT_EQ(Scan(), -1);
  EXPECT_TRUE(GetBit("%Q1"));
  EXPECT_EQ(g_mode.proto, 2);
  EXPECT_EQ(g_mode.baud, 6);
  EXPECT_EQ(TalkOpened(kPort), 1);
  // A second open on the owned port is refused and changes nothing.
  SetBit("%I3", true);
  Again();
  EXPECT_FALSE(GetBit("%Q2"));
  EXPECT_EQ(g_mode.proto, 2);
  // The owner's rung falls: the port stays as it is, but has no owner any more.
  SetBit("%I2", false);
  SetBit("%I3", false);
  Again();
  SetBit("%I3", true);
  Again();
  EXPECT_FALSE(GetBit("%Q2"));
  EXPECT_EQ(g_mode.proto, 2);  // 2 -> 3 goes through the controller's own protocol: the port refuses
  // Close: back to the controller's own protocol on the rising edge.
  SetBit("%I4", true);
  Again();
  EXPECT_TRUE(GetBit("%Q3"));
  EXPECT_EQ(g_mode.proto, zelan_mode.proto);
  EXPECT_EQ(TalkOpened(kPort), 0);
  // From there the other open gets it on its next rising edge.
  SetBit("%I3", false);
  Again();
  SetBit("%I3", true);
  Again();
  EXPECT_TRUE(GetBit("%Q2"));
  EXPECT_EQ(g_mode.proto, 3);
  EXPECT_FALSE(GetBit("%Q3"));
}

TEST_F(Talking, OpenFromRegistersChecksEveryValue) {
  struct Case {
    u16 v[8];
    bool opens;
  } cases[] = {
      {{1, 6, 0, 3, 0, 0, 2, 0}, true},
      {{1, 13, 0, 3, 0, 0, 2, 0}, false},  // baud index above 12
      {{4, 6, 0, 3, 0, 0, 2, 0}, false},   // port
      {{1, 6, 5, 3, 0, 0, 2, 0}, false},   // parity
      {{1, 6, 0, 3, 2, 0, 2, 0}, false},   // stop bits
      {{1, 6, 0, 3, 0, 6, 2, 0}, false},   // flow
      {{1, 6, 0, 3, 0, 0, 5, 0}, false},   // protocol
      {{1, 6, 0, 3, 0, 0, 2, 14}, false},  // protocol option
  };
  for (const Case& c : cases) {
    SetUp();
    for (u32 k = 0; k < 8; ++k) LE_Put16(plc_reg + (ADDR_R - 1024) / 8 + 2 * (19 + k), c.v[k]);
    Load(".compact\nC %I1; TALKOPENR %R20; OUT %Q1\nEND");
    ASSERT_EQ(Scan(), -1);
    EXPECT_EQ(GetBit("%Q1"), c.opens) << c.v[1] << " " << c.v[0];
    EXPECT_EQ(g_opens, c.opens ? 1 : 0);
    TearDown();
  }
  // The pointer form: %R20 holds the byte offset of the block (%R40).
  SetUp();
  SetWord("%R20", static_cast<u16>((ADDR_R - 1024) / 8 + 2 * 39));
  const u16 v[8] = {1, 6, 0, 3, 0, 0, 2, 0};
  for (u32 k = 0; k < 8; ++k) LE_Put16(plc_reg + (ADDR_R - 1024) / 8 + 2 * (39 + k), v[k]);
  Load(".compact\nC %I1; TALKOPENP %R20; OUT %Q1\nEND");
  ASSERT_EQ(Scan(), -1);
  EXPECT_TRUE(GetBit("%Q1"));
}

TEST_F(Talking, AReservedPortIsRefusedWithoutSideEffects) {
  ASSERT_EQ(Talk_Override(kPort), 1);
  Load(".compact\nC %I1; TALKOPEN 1, 6, 0, 3, 0, 0, 2; OUT %Q1\nEND");
  ASSERT_EQ(Scan(), -1);
  EXPECT_FALSE(GetBit("%Q1"));
  EXPECT_EQ(g_opens, 0);
  Talk_Release(kPort);
}

TEST_F(Talking, SendAndReceiveStepByProgress) {
  std::memcpy(Bytes("%R10"), "HELLO", 5);
  Load(".compact\n"
       "C %I1; TALKOPEN 1, 6, 0, 3, 0, 0, 2; DROP\n"
       "C %I2; TALKSEND 1, 5, %R10, %R20; OUT %Q1\n"
       "C %I3; TALKRECV 1, %R21, %R30, %R22; OUT %Q2\n"
       "END");
  ASSERT_EQ(Scan(), -1);
  EXPECT_EQ(Word("%R20"), 65535);  // disabled
  SetBit("%I2", true);
  Again();
  EXPECT_TRUE(GetBit("%Q1"));
  EXPECT_EQ(Word("%R20"), 5);
  const std::vector<u8> sent = Flat(g_sent);
  EXPECT_EQ(std::string(sent.begin(), sent.end()), "HELLO");
  Again();  // done: nothing more until the progress says 65535 again
  EXPECT_EQ(Flat(g_sent).size(), 5u);
  // Receive 4 bytes, two arriving at a time.
  SetWord("%R21", 4);
  SetWord("%R22", 65535);
  SetBit("%I3", true);
  for (int b : {'a', 'b'}) g_rx.push_back(b);
  Again();
  EXPECT_FALSE(GetBit("%Q2"));
  EXPECT_EQ(Word("%R22"), 2);
  for (int b : {'c', 'd', 'e'}) g_rx.push_back(b);
  Again();
  EXPECT_TRUE(GetBit("%Q2"));
  EXPECT_EQ(Word("%R22"), 4);
  EXPECT_EQ(std::string(Bytes("%R30"), 4), "abcd");
  EXPECT_EQ(g_rx.size(), 1u);  // the fifth byte waits for the next transfer
}

TEST_F(Talking, RefusedTransfersSetTheProgressIdleOrNeverStart) {
  struct Case {
    const char* program;
    bool open;
    u16 progress;  // after the scan
    size_t sent;
  } cases[] = {
      // The port left in the controller's own protocol.
      {"C %I1; TALKRECV 1, 4, %R10, %R20; OUT %Q1", false, 65535, 0},
      {"C %I1; TALKSEND 1, 4, %R10, %R20; OUT %Q1", false, 65535, 0},
      // A count of 256 never starts.
      {"C %I1; TALKSEND 1, %R21, %R10, %R20; OUT %Q1", true, 65535, 0},
      // Four bytes from the last word of the register file: past its end.
      {"C %I1; TALKSEND 1, 4, @0xD57B0, %R20; OUT %Q1", true, 65535, 0},
  };
  for (const Case& c : cases) {
    SetUp();
    SetWord("%R20", 65535);
    SetWord("%R21", 256);
    std::string p = ".full\n";
    if (c.open) p += "C %I1; TALKOPEN 1, 6, 0, 3, 0, 0, 2; DROP\n";
    Load(p + c.program + "\nEND");
    ASSERT_EQ(Scan(), -1) << c.program;
    Again();
    EXPECT_EQ(Word("%R20"), c.progress) << c.program;
    EXPECT_EQ(Flat(g_sent).size(), c.sent) << c.program;
    EXPECT_FALSE(GetBit("%Q1")) << c.program;
    TearDown();
  }
}

TEST_F(Talking, TheFreshReceiveDropsWhatWaitedBeforeItStarted) {
  Load(".compact\n"
       "C %I1; TALKOPEN 1, 6, 0, 3, 0, 0, 2; DROP\n"
       "C %I2; ITALKRECVN 1, 2, %R30, %R22; OUT %Q2\n"
       "C %I3; ITALKRECV 1, 2, %R40, %R23; OUT %Q3\n"
       "END");
  ASSERT_EQ(Scan(), -1);
  for (int b : {'o', 'l', 'd'}) g_rx.push_back(b);
  SetBit("%I2", true);
  Again();
  EXPECT_EQ(Word("%R22"), 0);
  for (int b : {'n', 'w'}) g_rx.push_back(b);
  Again();
  EXPECT_TRUE(GetBit("%Q2"));
  EXPECT_EQ(std::string(Bytes("%R30"), 2), "nw");
  // Mode 2 takes what waits.
  for (int b : {'x', 'y'}) g_rx.push_back(b);
  SetBit("%I3", true);
  SetWord("%R23", 65535);
  Again();
  EXPECT_TRUE(GetBit("%Q3"));
  EXPECT_EQ(std::string(Bytes("%R40"), 2), "xy");
}

TEST_F(Talking, ModbusSlaveAnswersWhileEnabledAndStopsWhenItFalls) {
  SetWord("%R1", 4321);
  Load(".compact\n"
       "C %I1; TALKOPEN 1, 6, 0, 3, 0, 0, 3; C %I2; AND; TALKMODBUS 1, 1, 0, 0, %R900, %R899; OUT %Q7\n"
       "END");
  SetBit("%I2", true);
  ASSERT_EQ(Scan(), -1);
  EXPECT_TRUE(GetBit("%Q7"));
  for (u8 b : Rtu({1, 3, 0x0B, 0xB8, 0, 1})) g_rx.push_back(b);
  g_rx.push_back(-1);
  Again();
  ASSERT_EQ(g_sent.size(), 1u);
  EXPECT_EQ(g_sent[0], Rtu({1, 3, 2, 0x10, 0xE1}));
  // A broadcast is served and not answered.
  for (u8 b : Rtu({0, 6, 0x0B, 0xB9, 0, 7})) g_rx.push_back(b);
  g_rx.push_back(-1);
  Again();
  EXPECT_EQ(g_sent.size(), 1u);
  EXPECT_EQ(Word("%R2"), 7);
  // Disabled: no answer.
  SetBit("%I2", false);
  Again();
  EXPECT_FALSE(GetBit("%Q7"));
  for (u8 b : Rtu({1, 3, 0x0B, 0xB8, 0, 1})) g_rx.push_back(b);
  g_rx.push_back(-1);
  Again();
  EXPECT_EQ(g_sent.size(), 1u);
}

TEST_F(Talking, ModbusNeedsAModbusProtocolAndAStationOtherThanZeroInItsRegister) {
  struct Case {
    const char* open;
    const char* modbus;
  } cases[] = {
      {"TALKOPEN 1, 6, 0, 3, 0, 0, 2", "TALKMODBUS 1, 1, 0, 0, %R900, %R899"},      // bytes protocol
      {"TALKOPEN 1, 6, 0, 3, 0, 0, 3", "TALKMODBUS 1, %R5, 0, 0, %R900, %R899"},    // %R5 holds 0
      // A slave's frame (up to 255 bytes) and a master's six-word request past the end of
      // the register file.
      {"TALKOPEN 1, 6, 0, 3, 0, 0, 3", "TALKMODBUS 1, 1, 0, 0, @0xD5000, %R899"},
      {"TALKOPEN 1, 6, 0, 3, 0, 0, 3", "TALKMODBUS 1, 0, 0, %R5, @0xD5790, %R899"},
  };
  for (const Case& c : cases) {
    SetUp();
    Load(std::string(".full\nC %I1; ") + c.open + "; " + c.modbus + "; OUT %Q7\nEND");
    ASSERT_EQ(Scan(), -1) << c.modbus;
    EXPECT_FALSE(GetBit("%Q7")) << c.modbus;
    EXPECT_EQ(mb_pcb[kPort].active, 0) << c.modbus;
    TearDown();
  }
}

TEST_F(Talking, ModbusMasterAsksOnItsTriggerAndReadsTheAnswer) {
  const u16 req[6] = {5, 3, 10, 2, 8, 100};  // station 5, read 2 holding registers at 10 into %R101
  for (u32 k = 0; k < 6; ++k) LE_Put16(plc_reg + (ADDR_R - 1024) / 8 + 2 * (19 + k), req[k]);
  Load(".full\n"
       "C %I1; TALKOPEN 1, 6, 0, 3, 0, 0, 3; TALKMODBUSX 1, 0, 10, %R5, %R20, %R30, 0, 0, %M1; OUT %Q7\n"
       "END");
  ASSERT_EQ(Scan(), -1);
  EXPECT_TRUE(GetBit("%Q7"));
  EXPECT_TRUE(g_sent.empty());
  SetWord("%R5", 1);  // trigger bit 0
  Again();
  ASSERT_EQ(g_sent.size(), 1u);
  EXPECT_EQ(g_sent[0], Rtu({5, 3, 0, 10, 0, 2}));
  Again();
  for (u8 b : Rtu({5, 3, 4, 0, 7, 0, 9})) g_rx.push_back(b);
  g_rx.push_back(-1);
  Again();
  EXPECT_EQ(Word("%R30"), 1);
  EXPECT_EQ(Word("%R101"), 7);
  EXPECT_EQ(Word("%R102"), 9);
}

TEST_F(Talking, LeavingRunGivesTheProgramsPortBack) {
  Load(".compact\nC %I1; TALKOPEN 1, 6, 0, 3, 0, 0, 3; TALKMODBUS 1, 1, 0, 0, %R900, %R899; OUT %Q7\nEND");
  ASSERT_EQ(Scan(), -1);
  ASSERT_EQ(g_mode.proto, 3);
  ASSERT_TRUE(TalkOpened(kPort));
  TalkClosed(kPort);
  EXPECT_FALSE(TalkOpened(kPort));
  EXPECT_EQ(g_mode.proto, zelan_mode.proto);
  EXPECT_EQ(mb_pcb[kPort].active, 0);
  // The next run opens it again at its first scan.
  ASSERT_EQ(Scan(), -1);
  EXPECT_EQ(g_mode.proto, 3);
}

TEST_F(Talking, TheLocalToolIsRefusedThePortWhileTheProgramHoldsIt) {
  const u32 saved = ProgrammingPort;
  ProgrammingPort = kPort;
  auto ask = [] {
    dpram.link.request ^= 1;
    Dpram_Service();
    EXPECT_EQ(dpram.link.answer, dpram.link.request);
    return dpram.link.result;
  };
  EXPECT_EQ(ask(), 0);
  Load(".compact\nC %I1; TALKOPEN 1, 6, 0, 3, 0, 0, 2; OUT %Q1\nEND");
  ASSERT_EQ(Scan(), -1);
  EXPECT_EQ(ask(), 2);
  TalkClosed(kPort);
  EXPECT_EQ(ask(), 0);
  ASSERT_EQ(Talk_Override(kPort), 1);  // another user holds it
  EXPECT_EQ(ask(), 2);
  Talk_Release(kPort);
  ProgrammingPort = saved;
}

// ---- the board's serial port 1 ("/dev/ttySP3") and its host end ------------------

// The option Ethernet board's Modbus TCP set-up on port 0 with a module that never
// answers its dialogue: the open stays false, port 0 is not opened, its Modbus
// engine keeps plain frames, and the held enable asks nothing more.
u32 g_clockNow = 0;
u32 g_xs = 0;
int SilentPuts(int, const char* t) {
  g_xs += static_cast<u32>(std::strlen(t));
  return 1;
}
int SilentOpen(int, const SerialOpenMode*) { return 1; }
int NoRx(int) { return 0; }
void NoFlush(int) {}

TEST_F(Talking, ASilentEthernetBoardLeavesTheModbusTcpOpenFalse) {
  const SerialDriver saved0 = Vcomm_Drv[0], saved2 = Vcomm_Drv[2];
  Vcomm_Drv[0] = Vcomm_Drv[kPort];
  SerialDriver slot2{};
  static SerialOpenMode mode2{};
  slot2.mode = &mode2;
  slot2.Open = SilentOpen;
  slot2.PutsTx = SilentPuts;
  slot2.CheckRx = NoRx;
  slot2.FlushRx = NoFlush;
  Vcomm_Drv[2] = slot2;
  OCB_Reset();
  OCB_SetClock([] { return g_clockNow += 50; });
  MOD_TCPInit(0, 0);
  g_xs = 0;
  const SerialOpenMode m{6, 0, 3, 0, 0, 0x33};
  u8 out = 0;
  for (int i = 0; i < 100000 && (i == 0 || Talk[0].enetSetUp); ++i) out = Talk_OpenStep(0, m, true, 7, true);
  EXPECT_EQ(out, 0);
  EXPECT_EQ(Talk[0].enetSetUp, 0);
  EXPECT_GT(g_xs, 0u);  // the dialogue was tried
  EXPECT_EQ(OCB_ModbusTcp(), 0);
  EXPECT_EQ(g_opens, 0);
  EXPECT_EQ(mb_pcb[0].tcpMode, 0);
  const u32 asked = g_xs;
  EXPECT_EQ(Talk_OpenStep(0, m, true, 7, true), 0);
  EXPECT_EQ(g_xs, asked);
  OCB_SetClock(nullptr);
  OCB_Reset();
  Vcomm_Drv[0] = saved0;
  Vcomm_Drv[2] = saved2;
  mb_pcb[0] = ModbusPortBlock{};
}

TEST(TalkOnTheBoard, BytesThroughPortOnesPseudoTerminal) {
  TempRoot root;
  FPGA_ResetTickBase();
  std::memset(plc_reg, 0, sizeof plc_reg);
  Board_Init();
  RCT_Init();
  Dpr_Init();
  ASSERT_EQ(SCI0_Init(1), 1);
  std::memset(Talk, 0, sizeof Talk);
  const int host = ::open(Sim_SerialHostPath("/dev/ttySP3"), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(host, 0);
  LadAsmResult r = LadAsm_Assemble(
      ".compact\n"
      "C %S7; TALKOPEN 1, 6, 0, 3, 0, 0, 2; DROP\n"
      "C %S7; TALKSEND 1, 6, %R10, %R20; DROP\n"
      "C %S7; TALKRECV 1, 3, %R30, %R21; OUT %Q1\n"
      "END");
  ASSERT_TRUE(r.ok) << r.error;
  const std::vector<u8> block = LadAsm_Block(r.words, r.compact);
  NV_EditorFeatures = 0x8000;
  std::memcpy(plc_reg + (ADDR_R - 1024) / 8 + 18, "serial", 6);
  S_Put(7, true);  // the always-on bit the controller's scan keeps
  S_Put(1, true);
  ASSERT_EQ(LogicUpdate(reinterpret_cast<const u16*>(block.data() + 8)), -1);
  S_Put(1, false);
  EXPECT_EQ(Vcomm_Drv[1].mode->proto, 2);
  EXPECT_EQ(LE_Get16(plc_reg + (ADDR_R - 1024) / 8 + 38), 6);
  std::string got;
  WaitUntil([&] {
    char b[16];
    const ssize_t n = ::read(host, b, sizeof b);
    if (n > 0) got.append(b, static_cast<size_t>(n));
    return got.size() >= 6;
  });
  EXPECT_EQ(got, "serial");
  ASSERT_EQ(::write(host, "abc", 3), 3);
  u32 q1 = 0;
  ASSERT_TRUE(LadAsm_Address("%Q1", q1));
  WaitUntil([&] {
    LogicUpdate(reinterpret_cast<const u16*>(block.data() + 8));
    return (plc_reg[(q1 - 0x400) / 8] >> ((q1 - 0x400) & 7)) & 1;
  });
  EXPECT_EQ(LE_Get16(plc_reg + (ADDR_R - 1024) / 8 + 40), 3);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(plc_reg + (ADDR_R - 1024) / 8 + 58), 3), "abc");
  ::close(host);
  Vcomm_Drv[1].Open(1, &zelan_mode);
  std::memset(Talk, 0, sizeof Talk);
}

}  // namespace

}  // namespace serial_talk_test
