// The IEC runtime's serial blocks on the talk functions: OPENCOMM opens a port of
// memory for the application, SENDCOMM and RCVCOMM move the bytes of USINT
// variables through it with the progress in their status INT, CLOSECOMM gives the
// port back.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "comm/serial/talk.h"
#include "core/command.h"
#include "iec/library/t5svc.h"
#include "iec/runtime/t5host.h"
#include "iec/tic_fixture.h"

u32 OPENCOMM(u32, u8*, u8*, u8*, const u16*);
u32 CLOSECOMM(u32, u8*, u8*, u8*, const u16*);
u32 SENDCOMM(u32, u8*, u8*, u8*, const u16*);
u32 RCVCOMM(u32, u8*, u8*, u8*, const u16*);

// The source compiles in one batch with others of its program: its helpers
// keep to its own namespace.
namespace serial_talk_iec_test {

namespace {

using Handler = u32 (*)(u32, u8*, u8*, u8*, const u16*);

std::deque<u8> g_rx;
std::string g_tx;
SerialOpenMode g_mode{};

int MemOpen(int, const SerialOpenMode* m) {
  if (!serial_open_check[g_mode.proto & 15][m->proto & 15]) return 0;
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
  g_tx += static_cast<char>(b);
  return b;
}
int MemCheckTx(int) { return 1; }

const char kApp[] = R"(app Talk
var En BOOL
var Done BOOL
var Closed BOOL
var Port DINT = 2
var Baud DINT = 9600
var SetA DINT = 0
var Bits DINT = 8
var Stop DINT = 1
var SetB DINT = 0
var Proto DINT = 2
var Option DINT = 0
var Bytes INT = 3
var U0 USINT = 79
var U1 USINT = 75
var U2 USINT = 33
var Three DINT = 3
var Status INT = -1
var RStatus INT = -1
program P
end
)";

class IecTalk : public ::testing::Test {
 protected:
  SerialDriver saved_{};
  TicVm vm{kApp};
  void SetUp() override {
    saved_ = Vcomm_Drv[2];
    SerialDriver d{};
    d.mode = &g_mode;
    d.Open = MemOpen;
    d.CheckRx = MemCheckRx;
    d.GetRx = MemGetRx;
    d.PutTx = MemPutTx;
    d.CheckTx = MemCheckTx;
    Vcomm_Drv[2] = d;
    g_mode = zelan_mode;
    g_rx.clear();
    g_tx.clear();
    std::memset(Talk, 0, sizeof Talk);
    pDB = vm.db();
  }
  void TearDown() override {
    Vcomm_Drv[2] = saved_;
    std::memset(Talk, 0, sizeof Talk);
    pDB = nullptr;
    Cmd_Override = 0;
  }
  std::vector<u16> Ops(std::initializer_list<const char*> names) {
    std::vector<u16> ops;
    for (const char* n : names) ops.push_back(vm.Index(n));
    return ops;
  }
  void Call(Handler h, const std::vector<u16>& ops) { h(0, vm.db(), nullptr, nullptr, ops.data()); }
};

TEST_F(IecTalk, BlocksOpenSendReceiveAndClose) {
  vm.SetBool("En", 1);
  Call(OPENCOMM, Ops({"En", "Port", "Baud", "SetA", "Bits", "Stop", "SetB", "Proto", "Option", "Done"}));
  EXPECT_EQ(vm.Val("Done"), "1");
  EXPECT_EQ(g_mode.proto, 2);
  EXPECT_EQ(g_mode.baud, 5);
  EXPECT_EQ(g_mode.stop, 0);
  // 65535 (-1) starts the transfer: the three bytes go out, the status counts them.
  Call(SENDCOMM, Ops({"En", "Port", "Bytes", "U0", "Three", "Status"}));
  EXPECT_EQ(g_tx, "OK!");
  EXPECT_EQ(vm.Val("Status"), "3");
  g_rx = {'a', 'b'};
  const auto recv = Ops({"En", "Port", "Bytes", "U0", "Three", "RStatus"});
  Call(RCVCOMM, recv);
  EXPECT_EQ(vm.Val("RStatus"), "2");
  g_rx = {'c'};
  Call(RCVCOMM, recv);
  EXPECT_EQ(vm.Val("RStatus"), "3");
  EXPECT_EQ(vm.Val("U0"), "97");
  EXPECT_EQ(vm.Val("U2"), "99");
  Call(CLOSECOMM, Ops({"En", "Port", "Closed"}));
  EXPECT_EQ(vm.Val("Closed"), "1");
  EXPECT_EQ(g_mode.proto, zelan_mode.proto);
  // Disabled on the controller's own protocol: the status reads 65535 (-1).
  vm.SetBool("En", 0);
  Call(SENDCOMM, Ops({"En", "Port", "Bytes", "U0", "Three", "Status"}));
  EXPECT_EQ(vm.Val("Status"), "-1");
}

TEST_F(IecTalk, TheRuntimesOwnProtocolIsNeverOpened) {
  vm.SetBool("En", 1);
  vm.SetInt("Proto", 6);
  Call(OPENCOMM, Ops({"En", "Port", "Baud", "SetA", "Bits", "Stop", "SetB", "Proto", "Option", "Done"}));
  EXPECT_EQ(vm.Val("Done"), "0");
  EXPECT_EQ(g_mode.proto, zelan_mode.proto);
}

}  // namespace

}  // namespace serial_talk_iec_test
