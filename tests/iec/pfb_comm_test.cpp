// Serial, modem, Modbus and CANopen blocks of the controller table against
// recording fakes of the services they call (iec/library/t5svc.h), and once on the
// controller's own services.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "iec/library/t5svc.h"
#include "iec/runtime/t5vmfbl.h"
#include "tic_fixture.h"

u32 OPENCOMM(u32, u8*, u8*, u8*, const u16*);
u32 OPENCOMMREG(u32, u8*, u8*, u8*, const u16*);
u32 CLOSECOMM(u32, u8*, u8*, u8*, const u16*);
u32 SENDCOMM(u32, u8*, u8*, u8*, const u16*);
u32 MODEMSENDINIT(u32, u8*, u8*, u8*, const u16*);
u32 MODEMAUTODIAL(u32, u8*, u8*, u8*, const u16*);
u32 MODEMAUTOANSWER(u32, u8*, u8*, u8*, const u16*);
u32 GPRSCONNECT(u32, u8*, u8*, u8*, const u16*);
u32 MODBUSMAPSLAVE(u32, u8*, u8*, u8*, const u16*);
u32 MODBUSMAPEXTENDEDSLAVE(u32, u8*, u8*, u8*, const u16*);
u32 MODBUSDOREQUEST(u32, u8*, u8*, u8*, const u16*);
u32 OLDUSERSMASTER(u32, u8*, u8*, u8*, const u16*);
u32 CANOPENGETLOCID(u32, u8*, u8*, u8*, const u16*);
u32 CANOPENSDOREAD(u32, u8*, u8*, u8*, const u16*);
u32 CANOPENRCEMCDEV(u32, u8*, u8*, u8*, const u16*);

// The source compiles in one batch with others of its program: its helpers
// keep to its own namespace.
namespace pfb_comm_test {

namespace {

using Handler = u32 (*)(u32, u8*, u8*, u8*, const u16*);

// What the fakes saw, and what they answer.
struct Seen {
  int calls = 0;
  u8 enable = 0;
  TalkOpenRecord open{};
  const TalkOpenRecord* openAt = nullptr;
  u16 closeSlot = 0;
  TalkTransferRecord transfer{};
  ModemRequest modem{};
  T5TalkModbusArgs modbus{};
  std::vector<u16> record;
  int service = -1;
  u8 answer = 0;
  u16 modemStatus = 0;
} seen;
u8* g_db = nullptr;

const char kApp[] = R"(app Comm
class MODBUSMAPEXTEND
instance M MODBUSMAPEXTEND
var En BOOL
var Done BOOL
var Port DINT
var Baud DINT = 19200
var SetA DINT = 4
var Bits DINT = 8
var Stop DINT = 2
var SetB DINT = 6
var Proto DINT = 1
var Option DINT = 2
var Count DINT = 8
var S0 INT = 1
var S1 INT = 6
var S2 INT
var S3 INT = 3
var S4 INT = 0
var S5 INT
var S6 INT = 5
var S7 INT = 1
var Bytes INT = 3
var U0 USINT
var U1 USINT
var U2 USINT
var Three DINT = 3
var Status INT = 7
var Text STRING cap 80 = "AT&F"
var Rings DINT = 30
var Dial INT = 9
var G0 DINT = 1094861636
var G1 DINT = 1162233672
var G2 DINT = 1280002633
var Type INT = 2
var Slave INT = 1
var Ext INT = 1
var Coil0 BOOL
var Coil1 BOOL
var Two DINT = 2
var Four DINT = 4
var Ten DINT = 10
var Six DINT = 6
var D0 DINT
var D1 DINT
var D2 DINT
var D3 DINT
var D4 DINT
var D5 DINT
var D6 DINT
var D7 DINT
var D8 DINT
var D9 DINT
var Exec BOOL
var NodeId INT
var Node INT = -2
var Q0 INT
var Q1 INT
var Q2 INT
var Q3 INT
var Q4 INT
var Q5 INT
var Q6 INT
var Q7 INT
var Q8 INT
var Q9 INT
program P
end
)";

class CommBlocks : public ::testing::Test {
 protected:
  void SetUp() override {
    seen = Seen{};
    g_db = vm.db();
    t5svc_hooks.talkOpen = [](TalkOpenRecord* r, u8 e) {
      ++seen.calls, seen.enable = e, seen.open = *r, seen.openAt = r;
      return seen.answer;
    };
    t5svc_hooks.talkClose = [](u16* slot, u8 e) {
      ++seen.calls, seen.enable = e, seen.closeSlot = *slot;
      return seen.answer;
    };
    t5svc_hooks.talkSend = [](TalkTransferRecord* r, u8 e) {
      ++seen.calls, seen.enable = e, seen.transfer = *r;
      // The service reports through the status INT the record names.
      u8* st = T5VM_Ref(g_db, static_cast<u32>(r->statusHi) << 16 | r->statusLo);
      if (st) T5_Set16(st, 42);
      return u8{1};
    };
    t5svc_hooks.talkModem = [](ModemRequest* r, u8 e) {
      ++seen.calls, seen.enable = e, seen.modem = *r;
      T5_Set16(r->bytes + 4, seen.modemStatus);
      return u8{1};
    };
    t5svc_hooks.talkModbus = [](T5TalkModbusArgs* a, u8 e) {
      ++seen.calls, seen.enable = e, seen.modbus = *a;
      if (u8* st = T5VM_Ref(g_db, a->status)) T5_Set16(st, 0x1234);
      if (u8* rec = T5VM_Ref(g_db, a->record); rec && a->slave == 0) T5_Set16(rec + 16, 0x0102);
      return seen.answer;
    };
    t5svc_hooks.nodeId = [] { return u16{17}; };
    t5svc_hooks.canopen = [](int service, u16* r, u8 e) {
      ++seen.calls, seen.enable = e, seen.service = service;
      static constexpr u32 kWords[5] = {6, 16, 14, 4, 6};  // each service's record
      seen.record.assign(r, r + kWords[service]);
      return seen.answer;
    };
  }
  void TearDown() override {
    t5svc_hooks = T5SvcHooks{};
    std::memset(pcb, 0, sizeof pcb);
  }
  std::vector<u16> Ops(std::initializer_list<const char*> names) {
    std::vector<u16> ops;
    for (const char* n : names) ops.push_back(n[0] == '#' ? static_cast<u16>(std::stoi(n + 1)) : vm.Index(n));
    return ops;
  }
  void Call(Handler h, const std::vector<u16>& ops, u8* inst = nullptr) { h(0, vm.db(), nullptr, inst, ops.data()); }
  // The block instance's data, inside the database as the runtime places it.
  u8* Inst() { return T5VM_Section(vm.db(), T5S_INSTDATA); }
  // The address a record's reference names, relative to a variable.
  u8* Ref(u32 ref) { return T5VM_Ref(vm.db(), ref); }
  static u32 HiLo(u16 hi, u16 lo) { return static_cast<u32>(hi) << 16 | lo; }
  TicVm vm{kApp};
};

TEST_F(CommBlocks, OpenCommTranslatesItsSettingsAndKeepsItsRecordInPlace) {
  const auto ops = Ops({"En", "Port", "Baud", "SetA", "Bits", "Stop", "SetB", "Proto", "Option", "Done"});
  vm.SetInt("Port", 2);
  vm.SetBool("En", 1);
  Call(OPENCOMM, ops);
  EXPECT_EQ(seen.open.port, 2);
  EXPECT_EQ(seen.open.baud, 6);  // 19200
  EXPECT_EQ(seen.open.settingA, 4);
  EXPECT_EQ(seen.open.dataBits, 3);
  EXPECT_EQ(seen.open.stopBits, 1);
  EXPECT_EQ(seen.open.settingB, 6);
  EXPECT_EQ(seen.open.protocol, 0x21);
  EXPECT_EQ(t5protocol, 1);
  EXPECT_EQ(vm.Val("Done"), "0");  // not open yet
  const TalkOpenRecord* first = seen.openAt;
  seen.answer = 1;
  vm.SetInt("Baud", 5);  // a code given directly
  Call(OPENCOMM, ops);
  EXPECT_EQ(seen.open.baud, 5);
  EXPECT_EQ(vm.Val("Done"), "1");
  EXPECT_EQ(seen.openAt, first);  // the service keeps the same record
  seen.answer = 0;
  Call(OPENCOMM, ops);
  EXPECT_EQ(vm.Val("Done"), "1");  // stays once reached
  vm.SetBool("En", 0);
  Call(OPENCOMM, ops);
  EXPECT_EQ(seen.enable, 0);
  EXPECT_EQ(vm.Val("Done"), "0");
}

TEST_F(CommBlocks, OpenCommRegChecksItsArrayBeforeOpening) {
  vm.SetBool("En", 1);
  vm.SetBool("Done", 1);
  seen.answer = 1;
  const auto ops = Ops({"En", "S0", "Count", "Done"});
  struct Case {
    const char* what;
    const char* var;
    i64 value;
  } const refused[] = {{"7 elements", "Count", 7}, {"stop code 2", "S4", 2}, {"baud 13", "S1", 13}, {"data code 1", "S3", 1}};
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    const std::string before = vm.Val(c.var);
    vm.SetInt(c.var, c.value);
    vm.SetBool("Done", 1);
    Call(OPENCOMMREG, ops);
    EXPECT_EQ(vm.Val("Done"), "0");
    EXPECT_EQ(seen.calls, 0);
    vm.SetInt(c.var, std::stoi(before));
  }
  Call(OPENCOMMREG, ops);
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(vm.Val("Done"), "1");
  EXPECT_EQ(seen.open.port, 1);
  EXPECT_EQ(seen.open.baud, 6);
  EXPECT_EQ(seen.open.protocol, 0x15);
  // CLOSECOMM passes the slot that holds the port number.
  vm.SetInt("Port", 3);
  Call(CLOSECOMM, Ops({"En", "Port", "Done"}));
  EXPECT_EQ(seen.closeSlot, 3);
}

TEST_F(CommBlocks, SendCommNamesItsDataAndStatusByReference) {
  vm.SetBool("En", 1);
  vm.SetInt("Port", 1);
  const auto ops = Ops({"En", "Port", "Bytes", "U0", "Three", "Status"});
  Call(SENDCOMM, ops);
  ASSERT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.transfer.port, 1);
  EXPECT_EQ(seen.transfer.count, 3);
  EXPECT_EQ(Ref(HiLo(seen.transfer.dataHi, seen.transfer.dataLo)), vm.Addr("U0"));
  EXPECT_EQ(vm.Val("Status"), "42");
  // More bytes than the array holds: nothing is sent.
  vm.SetInt("Bytes", 4);
  Call(SENDCOMM, ops);
  EXPECT_EQ(seen.calls, 1);
}

TEST_F(CommBlocks, ModemRequestsCarryTheirTextsAndLimits) {
  vm.SetBool("En", 1);
  seen.modemStatus = 3;
  Call(MODEMSENDINIT, Ops({"En", "Port", "Text", "Status"}));
  const u8* b = seen.modem.bytes;
  EXPECT_EQ(T5_Get16(b + 2), 0);
  EXPECT_EQ(T5_Get16(b + 4), 7);  // the status went in
  EXPECT_EQ(T5_Get16(b + 6), 4);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b + 8)), "AT&F");
  EXPECT_EQ(vm.Val("Status"), "3");  // and came back
  Call(MODEMAUTODIAL, Ops({"En", "Port", "Dial", "Text", "Status"}));
  EXPECT_EQ(T5_Get16(b + 2), 1);
  EXPECT_EQ(T5_Get16(b + 6), 9);
  EXPECT_EQ(T5_Get16(b + 8), 4);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b + 10)), "AT&F");
  Call(MODEMAUTOANSWER, Ops({"En", "Port", "Rings", "Status"}));
  EXPECT_EQ(T5_Get16(b + 2), 2);
  EXPECT_EQ(T5_Get16(b + 6), 22);  // 30 rings asked: 22
  Call(GPRSCONNECT, Ops({"En", "Port", "Dial", "G0", "Three", "Status"}));
  EXPECT_EQ(T5_Get16(b + 8), 10);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b + 10), 10), "DCBAHGFEIJ");
  // Texts longer than their field are refused: 86, the dialler is not called.
  const int calls = seen.calls;
  T5VMStr_AscForceC(vm.db(), vm.Index("Text"), std::string(30, '5').c_str());
  Call(MODEMAUTODIAL, Ops({"En", "Port", "Dial", "Text", "Status"}));
  EXPECT_EQ(vm.Val("Status"), "86");
  T5VMStr_AscForceC(vm.db(), vm.Index("Text"), std::string(49, 'A').c_str());
  Call(MODEMSENDINIT, Ops({"En", "Port", "Text", "Status"}));
  EXPECT_EQ(seen.calls, calls + 1);  // 49 fit the initialisation string
  T5VMStr_AscForceC(vm.db(), vm.Index("Text"), std::string(50, 'A').c_str());
  Call(MODEMSENDINIT, Ops({"En", "Port", "Text", "Status"}));
  EXPECT_EQ(seen.calls, calls + 1);
  EXPECT_EQ(vm.Val("Status"), "86");
}

TEST_F(CommBlocks, SlaveMapServesOnlyPortsZeroToThreeAndSlavesOneTo247) {
  u8* inst = Inst();
  EXPECT_EQ(MODBUSMAPSLAVE(3, nullptr, nullptr, nullptr, nullptr), 40u);
  EXPECT_EQ(MODBUSMAPEXTENDEDSLAVE(3, nullptr, nullptr, nullptr, nullptr), 42u);
  // Type DINT: the register counts are doubled.
  const auto ops = Ops({"#2", "En", "Port", "Slave", "Dial", "Coil0", "Two", "Coil0", "Two", "D0", "Four", "D4", "Two",
                        "Status"});
  vm.SetBool("En", 1);
  for (auto [port, slave] : {std::pair{4, 1}, {0, 0}, {0, 248}}) {
    vm.SetInt("Port", port);
    vm.SetInt("Slave", slave);
    Call(MODBUSMAPSLAVE, ops, inst);
    EXPECT_EQ(seen.calls, 0);
    EXPECT_EQ(vm.Val("Status"), "7");
  }
  vm.SetInt("Port", 3);
  vm.SetInt("Slave", 247);
  seen.answer = 1;
  Call(MODBUSMAPSLAVE, ops, inst);
  ASSERT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.modbus.port, 3u);
  EXPECT_EQ(seen.modbus.slave, 247u);
  EXPECT_EQ(seen.modbus.option, 9u);
  EXPECT_EQ(Ref(seen.modbus.record), inst);
  EXPECT_EQ(Ref(T5_Get32(inst + 12)), vm.Addr("D0"));
  EXPECT_EQ(T5_Get32(inst + 28), 8u);  // 4 DINTs: 8 registers
  EXPECT_EQ(T5_Get32(inst + 20), 2u);  // coils stay as counted
  EXPECT_EQ(T5_Get16(inst + 36), 2);
  EXPECT_EQ(vm.Val("Status"), "52");  // the status byte (0x34)
  seen.answer = 0;
  Call(MODBUSMAPSLAVE, ops, inst);
  EXPECT_EQ(vm.Val("Status"), "0");
  EXPECT_EQ(T5_Get16(inst), 0);
  // The extended slave registers its start addresses with the service's port block.
  const auto ext = Ops({"#11", "En", "Port", "Slave", "Dial", "Ext", "S0", "Two", "Coil0", "Two", "Coil0", "Two", "S0",
                        "Four", "S4", "Two", "Status"});
  Call(MODBUSMAPEXTENDEDSLAVE, ext, inst);
  EXPECT_EQ(Ref(pcb[3][PCB_START_REF] | static_cast<u32>(pcb[3][PCB_START_REF + 1]) << 16), vm.Addr("S0"));
  EXPECT_EQ(pcb[3][PCB_START_WIDTH], 1);
}

TEST_F(CommBlocks, MasterRequestsCountRegistersByTheDataWidth) {
  u8* inst = Inst();
  // Descriptor: slave 1, function 6 (S1), start 0, maximum 3 (S3), -, passed word 5 (S5).
  vm.SetBool("En", 1);
  vm.SetInt("S3", 4);
  Call(MODBUSDOREQUEST, Ops({"#11", "En", "Port", "Dial", "En", "S0", "Six", "Q0", "Ten", "Status"}), inst);
  EXPECT_EQ(T5_Get16(inst + 6), 4);  // INT data of 10 elements, maximum 4: 4 registers
  EXPECT_EQ(Ref(T5_Get32(inst + 8)), vm.Addr("Q0"));
  EXPECT_EQ(T5_Get16(inst + 14), 1);
  EXPECT_EQ(seen.modbus.slave, 0u);
  EXPECT_EQ(Ref(seen.modbus.instance), inst + 20);
  Call(MODBUSDOREQUEST, Ops({"#2", "En", "Port", "Dial", "En", "S0", "Six", "D0", "Ten", "Status"}), inst);
  EXPECT_EQ(T5_Get16(inst + 6), 8);  // DINT data: 8
  EXPECT_EQ(vm.Val("Status"), "0");  // the service answered nothing
  seen.answer = 1;
  Call(MODBUSDOREQUEST, Ops({"#2", "En", "Port", "Dial", "En", "S0", "Six", "D0", "Ten", "Status"}), inst);
  EXPECT_EQ(vm.Val("Status"), "258");  // the request's status word
  // OLDUSERSMASTER: function 17 does nothing; 1 takes the BOOL array.
  const int calls = seen.calls;
  vm.SetInt("S1", 17);
  const auto old = Ops({"#11", "En", "Port", "Dial", "En", "S0", "Six", "Coil0", "Two", "Q0", "Six", "Status"});
  Call(OLDUSERSMASTER, old, inst);
  EXPECT_EQ(seen.calls, calls);
  vm.SetInt("S1", 1);
  Call(OLDUSERSMASTER, old, inst);
  EXPECT_EQ(seen.calls, calls + 1);
  EXPECT_EQ(Ref(T5_Get32(inst + 8)), vm.Addr("Coil0"));
  EXPECT_EQ(T5_Get16(inst + 6), 2);
  EXPECT_EQ(T5_Get16(inst + 14), 0);
}

TEST_F(CommBlocks, CanOpenBlocksPassElementAddressesHighWordFirst) {
  vm.SetBool("Exec", 1);
  // SDO read: a 2-element request does nothing, the flag stays.
  Call(CANOPENSDOREAD, Ops({"Exec", "Q0", "Two", "S0", "Six"}));
  EXPECT_EQ(seen.calls, 0);
  EXPECT_EQ(vm.Val("Exec"), "1");
  Call(CANOPENSDOREAD, Ops({"Exec", "Q0", "Three", "S0", "Six"}));
  ASSERT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.service, 1);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(Ref(HiLo(seen.record[2 * k], seen.record[2 * k + 1])), vm.Addr("Q" + std::to_string(k)));
  for (int k = 0; k < 5; ++k)
    EXPECT_EQ(Ref(HiLo(seen.record[6 + 2 * k], seen.record[7 + 2 * k])), vm.Addr("S" + std::to_string(k)));
  EXPECT_EQ(vm.Val("Exec"), "0");  // the service's answer ends it
  // Emergency of one device: the node sign-extended, then two elements.
  vm.SetBool("Exec", 1);
  seen.answer = 1;
  Call(CANOPENRCEMCDEV, Ops({"Exec", "Node", "Q0", "Six"}));
  EXPECT_EQ(HiLo(seen.record[0], seen.record[1]), 0xFFFFFFFEu);
  EXPECT_EQ(Ref(HiLo(seen.record[2], seen.record[3])), vm.Addr("Q0"));
  EXPECT_EQ(vm.Val("Exec"), "1");
  // The local node ID, once per execute.
  Call(CANOPENGETLOCID, Ops({"Exec", "NodeId"}));
  EXPECT_EQ(vm.Val("NodeId"), "17");
  EXPECT_EQ(vm.Val("Exec"), "0");
}

// No fakes: the blocks reach the controller's own services, and in a process that
// has opened no serial port and configured no CAN network nothing opens and the node
// id reads 0.
TEST(CommBlocksOnTheServices, NothingOpensWithoutAPortOrANetwork) {
  TicVm vm(kApp);
  std::vector<u16> ops;
  for (const char* n : {"En", "Port", "Baud", "SetA", "Bits", "Stop", "SetB", "Proto", "Option", "Done"})
    ops.push_back(vm.Index(n));
  vm.SetBool("En", 1);
  OPENCOMM(0, vm.db(), nullptr, nullptr, ops.data());
  EXPECT_EQ(vm.Val("Done"), "0");
  EXPECT_EQ(T5_get_node_id(), 0);
}

}  // namespace

}  // namespace pfb_comm_test
