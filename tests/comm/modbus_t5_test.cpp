// The IEC slave map block (MODBUSMAPSLAVE) on the serial Modbus service: a port of
// memory opened for Modbus RTU answers from the block's arrays, its bounds checked.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "comm/serial/modbus.h"
#include "comm/serial/talk.h"
#include "core/crc16.h"
#include "iec/library/gravlin_bind.h"
#include "iec/library/t5svc.h"
#include "iec/runtime/t5host.h"
#include "iec/runtime/t5vmfbl.h"
#include "iec/tic_fixture.h"

u32 MODBUSMAPSLAVE(u32, u8*, u8*, u8*, const u16*);
u32 MODBUSDOREQUEST(u32, u8*, u8*, u8*, const u16*);
u32 MODBUSMAPEXTENDEDSLAVE(u32, u8*, u8*, u8*, const u16*);

// The source compiles in one batch with others of its program: its helpers
// keep to its own namespace.
namespace modbus_t5_test {

namespace {

using Bytes = std::vector<u8>;
std::deque<int> g_rx;  // -1: the end-of-frame silence
Bytes g_tx;
std::vector<Bytes> g_sent;
SerialOpenMode g_mode{};

int CheckRx(int) { return g_rx.empty() ? 0 : g_rx.front() < 0 ? (g_rx.pop_front(), 255) : 1; }
u8 GetRx(int) {
  const int b = g_rx.front();
  g_rx.pop_front();
  return static_cast<u8>(b);
}
u8 PutTx(int, u8 b) {
  g_tx.push_back(b);
  return b;
}
void RtuTx(int) {
  g_sent.push_back(g_tx);
  g_tx.clear();
}
int CountTx(int) { return 0; }

Bytes Rtu(Bytes f) {
  const u16 c = crc16(f.data(), static_cast<u32>(f.size()));
  f.push_back(static_cast<u8>(c));
  f.push_back(static_cast<u8>(c >> 8));
  return f;
}

const char kApp[] = R"(app Map
class MODBUSMAPSLAVE
instance M MODBUSMAPSLAVE
class MODBUSDOREQUEST
instance Q MODBUSDOREQUEST
var En BOOL
var Port DINT = 1
var Slave INT = 5
var Option INT
var C0 BOOL
var C1 BOOL = TRUE
var C2 BOOL
var Three DINT = 3
var Two DINT = 2
var H0 INT = 1000
var H1 INT = 1001
var I0 INT = 7
var I1 INT = 8
var Status INT
var Go BOOL
var Q0 INT = 9
var Q1 INT = 3
var Q2 INT = 100
var Q3 INT = 2
var Q4 INT
var Q5 INT = 10
var Six DINT = 6
var R0 INT
var R1 INT
var MStatus INT
program P
end
)";

class IecSlave : public ::testing::Test {
 protected:
  SerialDriver saved_{};
  TicVm vm{kApp};
  void SetUp() override {
    saved_ = Vcomm_Drv[1];
    SerialDriver d{};
    d.mode = &g_mode;
    d.CheckRx = CheckRx;
    d.GetRx = GetRx;
    d.PutTx = PutTx;
    d.RtuTx = RtuTx;
    d.CountTx = CountTx;
    Vcomm_Drv[1] = d;
    g_mode = {6, 0, 3, 0, 0, 3};
    g_rx.clear();
    g_sent.clear();
    pDB = vm.db();
    T5Modbus_Reset();
    mb_pcb[1] = ModbusPortBlock{};
    std::memset(pcb, 0, sizeof pcb);
  }
  void TearDown() override {
    Vcomm_Drv[1] = saved_;
    mb_pcb[1] = ModbusPortBlock{};
    pDB = nullptr;
  }
  // One execution of the block with its operands: type INT, enable, port, station,
  // option, coils C0..C2, discrete inputs C1..C2, holding H0..H1, input I0..I1, status.
  void Call() {
    const std::vector<u16> ops = {11,        vm.Index("En"), vm.Index("Port"), vm.Index("Slave"), vm.Index("Option"),
                                  vm.Index("C0"), vm.Index("Three"), vm.Index("C1"), vm.Index("Two"), vm.Index("H0"),
                                  vm.Index("Two"), vm.Index("I0"),  vm.Index("Two"), vm.Index("Status")};
    MODBUSMAPSLAVE(0, vm.db(), nullptr, T5VM_Section(vm.db(), T5S_INSTDATA), ops.data());
  }
  Bytes Ask(const Bytes& request) {
    for (u8 b : Rtu(request)) g_rx.push_back(b);
    g_rx.push_back(-1);
    g_sent.clear();
    Call();
    return g_sent.empty() ? Bytes{} : g_sent[0];
  }
};

TEST_F(IecSlave, AnswersFromItsArraysWithinTheirCounts) {
  vm.SetBool("En", 1);
  Call();
  EXPECT_EQ(Ask({5, 3, 0, 0, 0, 2}), Rtu({5, 3, 4, 0x03, 0xE8, 0x03, 0xE9}));
  EXPECT_EQ(Ask({5, 4, 0, 1, 0, 1}), Rtu({5, 4, 2, 0, 8}));
  EXPECT_EQ(Ask({5, 1, 0, 0, 0, 3}), Rtu({5, 1, 1, 0x02}));
  EXPECT_EQ(Ask({5, 6, 0, 1, 0x12, 0x34}), Rtu({5, 6, 0, 1, 0x12, 0x34}));
  EXPECT_EQ(vm.Val("H1"), std::to_string(0x1234));
  EXPECT_EQ(Ask({5, 5, 0, 2, 0xFF, 0x00}), Rtu({5, 5, 0, 2, 0xFF, 0x00}));
  EXPECT_EQ(vm.Val("C2"), "1");
  // Past the arrays: exception 2; another station: no answer.
  EXPECT_EQ(Ask({5, 3, 0, 1, 0, 2}), Rtu({5, 0x83, 2}));
  EXPECT_EQ(Ask({5, 1, 0, 0, 0, 4}), Rtu({5, 0x81, 2}));
  EXPECT_TRUE(Ask({6, 3, 0, 0, 0, 1}).empty());
  // Disabled: nothing answers.
  vm.SetBool("En", 0);
  Call();
  EXPECT_TRUE(Ask({5, 3, 0, 0, 0, 1}).empty());
}

// The runtime's set-up flag: the next Modbus start takes the protocol OPENCOMM chose;
// on a port other than the programming port a block gives up and drops the flag.
TEST_F(IecSlave, TheRuntimesSetUpWritesItsProtocolOnce) {
  const u8 runtime = GravlinRuntime, enumerated = gravlin_variables_enumerateded, proto = t5protocol;
  GravlinRuntime = gravlin_variables_enumerateded = 1;
  t5protocol = 4;
  g_mode.proto = 0x22;
  T5Set_Runtime_modbusinit(1);
  ModbusParams p{};
  p.own = 1;
  ModbusInit(1, &p);
  EXPECT_EQ(g_mode.proto, 0x24);
  EXPECT_EQ(mb_pcb[1].st.flags & MBF_ASCII, MBF_ASCII);
  EXPECT_EQ(T5Get_Runtime_modbusinit(), 0u);
  // Port 1 is not the programming port (0): the block gives up.
  T5Set_Runtime_modbusinit(1);
  vm.SetBool("En", 1);
  Call();
  EXPECT_EQ(T5Get_Runtime_modbusinit(), 0u);
  GravlinRuntime = runtime;
  gravlin_variables_enumerateded = enumerated;
  t5protocol = proto;
}

// The IEC master block: its request goes out on the trigger flag, the answer fills
// its data array; an exception shows in the status.
TEST_F(IecSlave, TheMasterBlockReadsIntoItsArray) {
  // Type INT; enable, port, option, flag, descriptor Q0..Q5 (station 9, function 3,
  // start 100, count 2, -, time-out 10), data R0..R1, status.
  const std::vector<u16> ops = {11, vm.Index("En"), vm.Index("Port"), vm.Index("Option"), vm.Index("Go"),
                                vm.Index("Q0"), vm.Index("Six"), vm.Index("R0"), vm.Index("Two"), vm.Index("MStatus")};
  u8* inst = T5VM_Section(vm.db(), T5S_INSTDATA) + 40;  // after the slave block's instance
  auto call = [&] { MODBUSDOREQUEST(0, vm.db(), nullptr, inst, ops.data()); };
  vm.SetBool("En", 1);
  call();
  EXPECT_TRUE(g_sent.empty());
  vm.SetBool("Go", 1);
  call();
  ASSERT_EQ(g_sent.size(), 1u);
  EXPECT_EQ(g_sent[0], Rtu({9, 3, 0, 100, 0, 2}));
  call();
  for (u8 b : Rtu({9, 3, 4, 0x01, 0x02, 0x03, 0x04})) g_rx.push_back(b);
  g_rx.push_back(-1);
  call();
  EXPECT_EQ(vm.Val("MStatus"), "1");
  EXPECT_EQ(vm.Val("R0"), std::to_string(0x0102));
  EXPECT_EQ(vm.Val("R1"), std::to_string(0x0304));
  // The flag falls and rises again: a new request, answered with exception 2.
  vm.SetBool("Go", 0);
  call();
  vm.SetBool("Go", 1);
  g_sent.clear();
  call();
  call();
  for (u8 b : Rtu({9, 0x83, 2})) g_rx.push_back(b);
  g_rx.push_back(-1);
  call();
  EXPECT_EQ(vm.Val("MStatus"), std::to_string(0x2002));
}

const char kExtApp[] = R"(app Ext
class MODBUSMAPEXTEND
instance X MODBUSMAPEXTEND
var En BOOL = TRUE
var Port DINT = 1
var Slave INT = 5
var Option INT
var Ext INT = 1
var S0 INT = 100
var S1 INT = 200
var S2 INT = 3000
var S3 INT = 4000
var Four DINT = 4
var Three DINT = 3
var Two DINT = 2
var C0 BOOL
var C1 BOOL = TRUE
var C2 BOOL
var H0 INT = 1000
var H1 INT = 1001
var I0 INT = 7
var I1 INT = 8
var Status INT
program P
end
)";

// MODBUSMAPEXTEND with its extended word: each table answers from its start address
// (coils 100, inputs 200, holding registers 3000, input registers 4000); below it and
// past the array exception 2. Without the word, or with a plain map after it, from 0.
TEST_F(IecSlave, TheExtendedMapAnswersFromItsStartAddresses) {
  TicVm ext{kExtApp};
  pDB = ext.db();
  u8* inst = T5VM_Section(ext.db(), T5S_INSTDATA);
  const std::vector<u16> ops = {11, ext.Index("En"), ext.Index("Port"), ext.Index("Slave"), ext.Index("Option"),
                                ext.Index("Ext"), ext.Index("S0"), ext.Index("Four"), ext.Index("C0"),
                                ext.Index("Three"), ext.Index("C1"), ext.Index("Two"), ext.Index("H0"),
                                ext.Index("Two"), ext.Index("I0"), ext.Index("Two"), ext.Index("Status")};
  auto ask = [&](const Bytes& request) {
    for (u8 b : Rtu(request)) g_rx.push_back(b);
    g_rx.push_back(-1);
    g_sent.clear();
    MODBUSMAPEXTENDEDSLAVE(0, ext.db(), nullptr, inst, ops.data());
    return g_sent.empty() ? Bytes{} : g_sent[0];
  };
  MODBUSMAPEXTENDEDSLAVE(0, ext.db(), nullptr, inst, ops.data());
  const struct {
    Bytes request, answer;
  } cases[] = {
      {{5, 3, 0x0B, 0xB8, 0, 2}, {5, 3, 4, 0x03, 0xE8, 0x03, 0xE9}},  // holding 3000..3001
      {{5, 3, 0x0B, 0xB7, 0, 1}, {5, 0x83, 2}},                       // 2999: below the start
      {{5, 3, 0x0B, 0xB9, 0, 2}, {5, 0x83, 2}},                       // 3001..3002: past the array
      {{5, 4, 0x0F, 0xA1, 0, 1}, {5, 4, 2, 0, 8}},                    // input register 4001
      {{5, 1, 0, 100, 0, 3}, {5, 1, 1, 0x02}},                        // coils 100..102
      {{5, 2, 0, 200, 0, 2}, {5, 2, 1, 0x01}},                        // inputs 200..201
      {{5, 6, 0x0B, 0xB9, 0x12, 0x34}, {5, 6, 0x0B, 0xB9, 0x12, 0x34}},  // write holding 3001
      {{5, 5, 0, 0, 0xFF, 0x00}, {5, 0x85, 2}},                       // coil 0: below 100
  };
  for (const auto& c : cases) EXPECT_EQ(ask(c.request), Rtu(c.answer)) << int(c.request[1]) << " " << int(c.request[3]);
  EXPECT_EQ(ext.Val("H1"), std::to_string(0x1234));
  // The extended word cleared: from address 0 again.
  ext.SetInt("Ext", 0);
  EXPECT_EQ(ask({5, 3, 0, 0, 0, 1}), Rtu({5, 3, 2, 0x03, 0xE8}));
  MODBUSMAPEXTENDEDSLAVE(0, ext.db(), nullptr, inst, ops.data());
  std::memset(pcb, 0, sizeof pcb);
}

}  // namespace

}  // namespace modbus_t5_test
