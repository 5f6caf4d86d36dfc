// The Modbus server blocks over the application's server tables: the RTU slave on
// the shared serial port (a socat pty, the test or a pymodbus client on the other
// end), the UDP slave against pymodbus clients in both modes, and the TCP slave
// against mbpoll and a pymodbus device-identification read.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "core/plc_regs.h"
#include "iec/library/t5builtin.h"
#include "iec/runtime/t5tools.h"
#include "iec/runtime/t5vmfbl.h"
#include "iec/runtime/t5vmmb.h"
#include "mb_peer.h"
#include "platform/sci.h"
#include "support/pty_pair.h"
#include "support/wait_until.h"
#include "tic_fixture.h"

// The source compiles in one batch with others of its program: its helpers
// keep to its own namespace.
namespace mbslave_test {

namespace {

// Server "Plant" (own unit 3): holding registers 0..9, coils 0..15.
const char kApp[] = R"(app MbSlave
var Count DINT
var One DINT = 1
var H0 INT = 1234
var H1 INT
var C0 BOOL
var Run BOOL
var Mode BOOL
var Ok BOOL
var Port DINT
var Addr DINT = 3
var Name STRING cap 16 = "Plant"
var Cfg STRING cap 20 = "19200,N,8,1"
var N0 DINT
var N1 DINT
var N2 DINT
var N3 DINT
var N4 DINT
var N5 DINT
var DI BOOL = TRUE
var IR INT = 555
var Unit DINT = 9
var Other STRING cap 8 = "Nobody"
var H2 INT
var H3 INT
task Main P
program P
  ADD Count Count One
end
mbdevice 1 Plant server=3
mbrequest 1 1 0 3 0 10
mbrequest 2 1 0 1 0 16
mbvar H0 1 0
mbvar H1 1 1
mbvar C0 2 0
mbvar H2 1 2
mbvar H3 1 3
mbrequest 3 1 0 2 0 8
mbrequest 4 1 0 4 0 4
mbvar DI 3 2 role=out
mbvar IR 4 1 role=out
)";

// The cycle's exchange and one call of a block, as the program would make it.
struct Block {
  u32 (*handler)(u32, u8*, u8*, u8*, const u16*);
  std::vector<u8> inst;
  std::vector<u16> ops;  // operand count first, as the interpreter lays a call
  // The block is asked for its instance size first, then the instance is zeroed to that size and
  // initialized. Element 0 of `ops` must stay the operand count: Call passes the address behind
  // it, and the handler finds the count just before its first operand.
  Block(u32 (*h)(u32, u8*, u8*, u8*, const u16*), u8* db, std::vector<u16> operands) : handler(h) {
    inst.assign(h(T5FBCMD_SIZEOFINSTANCE, db, nullptr, nullptr, nullptr), 0);
    ops.push_back(static_cast<u16>(operands.size()));
    ops.insert(ops.end(), operands.begin(), operands.end());
    h(T5FBCMD_INITINSTANCE, db, nullptr, inst.data(), nullptr);
  }
  // The exchange runs before the block, so a client's write served in this call reaches its
  // variable only in the next one. That is why the tests call once more before they look at a
  // written variable.
  void Call(u8* db) {
    T5VM_ExchangeModbusData(db);
    handler(T5FBCMD_EXECUTE, db, nullptr, inst.data(), ops.data() + 1);
  }
  // Destroying a Block does not do this, so a test has to exit each block itself, above all before
  // another one takes the same port.
  void Exit(u8* db) { handler(T5FBCMD_EXITINSTANCE, db, nullptr, inst.data(), nullptr); }
};

// These queries are answered without a database or an instance, so null pointers will do. The
// instance size matters to Block, which allocates what the handler reports.
TEST(MbSlaveBlocks, IdentifiersSizesAndArgumentTypeAnswers) {
  struct Row {
    u32 (*h)(u32, u8*, u8*, u8*, const u16*);
    u32 id, size, accept;
  } rows[] = {{T5stfb_MBSLAVEUDP, 38, 4, 0},   {T5stfb_MBSLAVEUDPEX, 47, 4, 0},     {T5stfb_MBSLAVERTU, 39, 556, 0},
              {T5stfb_MBSLAVERTUEX, 48, 556, 0}, {T5stfb_MBSLAVERTUEXD, 56, 556, 0}};
  for (const Row& r : rows) {
    EXPECT_EQ(r.h(T5FBCMD_GETID, nullptr, nullptr, nullptr, nullptr), r.id);
    EXPECT_EQ(r.h(T5FBCMD_SIZEOFINSTANCE, nullptr, nullptr, nullptr, nullptr), r.size) << r.id;
    EXPECT_EQ(r.h(T5FBCMD_ACCEPTCT, nullptr, nullptr, nullptr, nullptr), r.accept) << r.id;
  }
  EXPECT_EQ(T5stfb_MBSLAVETCP(T5FBCMD_GETID, nullptr, nullptr, nullptr, nullptr), 53u);
  EXPECT_EQ(T5stfb_MBSLAVETCPEX(T5FBCMD_GETID, nullptr, nullptr, nullptr, nullptr), 57u);
  EXPECT_EQ(T5stfb_MBSLAVETCP(T5FBCMD_ACCEPTCT, nullptr, nullptr, nullptr, nullptr), 1u);
}

// The CRC covers the whole frame and goes low byte first, as Modbus RTU sends it. The frame is
// taken by value, so the caller's bytes stay as they were.
std::vector<u8> WithCrc(std::vector<u8> f) {
  const u16 crc = T5Tools_Crc16(f.data(), static_cast<u32>(f.size()));
  f.push_back(static_cast<u8>(crc));
  f.push_back(static_cast<u8>(crc >> 8));
  return f;
}

// The runtime's serial port is one end of a socat pty pair; `host` names the other.
class MbRtuSlave : public ::testing::Test {
 protected:
  PtyPair pty;
  int port = -1, host = -1, savedPort = -1;
  u16 savedSr = 0;
  std::unique_ptr<TicVm> vm;

  // Points the runtime's shared serial port at one end of the pair. Register 163 and the
  // descriptor are global, so their old values are saved before they are replaced. `vm` is created
  // last, which tells TearDown that there is something to put back.
  void SetUp() override {
    if (::access("/usr/bin/socat", X_OK) != 0) GTEST_SKIP() << "socat is not installed";
    ASSERT_TRUE(pty.Start("mbrtupty"));
    port = OpenRaw(pty.Port());
    ASSERT_GE(port, 0);
    savedSr = SR_Get(163);
    savedPort = FileDesForMJ1;
    SR_Put(163, 0);
    FileDesForMJ1 = port;
    vm = std::make_unique<TicVm>(kApp);
  }
  // Runs after a skipped or failed SetUp too. Without a `vm` the saved values may never have been
  // taken, and writing them back would put the defaults into the globals. The descriptor is
  // restored before the port is closed, so the global does not go on naming a closed one.
  void TearDown() override {
    if (vm) {
      FileDesForMJ1 = savedPort;
      SR_Put(163, savedSr);
    }
    vm.reset();
    if (port >= 0) ::close(port);
    if (host >= 0) ::close(host);
    pty.Stop();
  }
  u16 I(const char* n) { return vm->Index(n); }
  // Eleven operands in the order the block expects: run, line settings, address, server name, the
  // Ok output and six counters, the last of which counts CRC errors.
  std::unique_ptr<Block> Exd() {
    return std::make_unique<Block>(T5stfb_MBSLAVERTUEXD, vm->db(),
                                   std::vector<u16>{I("Run"), I("Cfg"), I("Addr"), I("Name"), I("Ok"), I("N0"), I("N1"),
                                                    I("N2"), I("N3"), I("N4"), I("N5")});
  }
};

// All four frames go down the line in one write, so the block has to find the borders between them
// by itself.
TEST_F(MbRtuSlave, AnswersItsOwnAddressOnlyCountsFramesAndDoesBroadcasts) {
  host = OpenRaw(pty.Host());
  ASSERT_GE(host, 0);
  auto b = Exd();
  vm->SetInt("Run", 1);
  b->Call(vm->db());
  EXPECT_EQ(vm->Val("Ok"), "1");
  // A read for slave 9, then one for this slave (3), then a broadcast write, then a broken frame.
  std::vector<u8> line = WithCrc({9, 3, 0, 0, 0, 1});
  for (const auto& f : {WithCrc({3, 3, 0, 0, 0, 2}), WithCrc({0, 6, 0, 1, 0, 77})}) line.insert(line.end(), f.begin(), f.end());
  std::vector<u8> broken = WithCrc({3, 6, 0, 1, 0, 99});
  // Flipping the last CRC byte leaves the length and the fields as they were, so the CRC alone
  // shows that the frame is bad. If it were accepted, H1 would become 99 instead of 77.
  broken[7] ^= 0xFF;
  line.insert(line.end(), broken.begin(), broken.end());
  ASSERT_EQ(::write(host, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  std::vector<u8> got;
  // Unit 3, function 3, 4 bytes, then 0x04D2 = 1234 from H0 and 0 from H1. H1 is still 0 because
  // the read stands before the broadcast write.
  const std::vector<u8> answer = WithCrc({3, 3, 4, 0x04, 0xD2, 0, 0});
  ASSERT_TRUE(WaitUntil([&] {
    b->Call(vm->db());
    u8 buf[64];
    const ssize_t n = ::read(host, buf, sizeof buf);
    if (n > 0) got.insert(got.end(), buf, buf + n);
    // The broken frame is the last one, so once N5 has counted it the three before it are done as
    // well. The answer is awaited separately, since its bytes may arrive in pieces.
    return vm->Val("N5") == "1" && got.size() >= answer.size();
  })) << vm->Val("N1");
  EXPECT_EQ(got, answer);
  const std::pair<const char*, const char*> counters[] = {{"N0", "1"}, {"N1", "3"}, {"N2", "0"},
                                                          {"N3", "1"}, {"N4", "1"}, {"N5", "1"}};
  for (const auto& [name, value] : counters) EXPECT_EQ(vm->Val(name), value) << name;
  b->Call(vm->db());
  EXPECT_EQ(vm->Val("H1"), "77") << "the broadcast write reached its variable";
  // Ten operands: the CRC error counter is not written.
  vm->SetInt("N5", 0);
  // With a count of 10 the handler must leave the eleventh operand alone, so N5 keeps the 0 just
  // set although a CRC error has been counted.
  b->ops[0] = 10;
  b->Call(vm->db());
  EXPECT_EQ(vm->Val("N5"), "0");
  vm->SetInt("Run", 0);
  b->Call(vm->db());
  EXPECT_EQ(vm->Val("Ok"), "0");
  b->Exit(vm->db());
}

TEST_F(MbRtuSlave, PymodbusClientReadsAndWritesThroughThePty) {
  if (!HavePymodbus()) GTEST_SKIP() << "python3-pymodbus is not installed";
  auto b = Exd();
  vm->SetInt("Run", 1);
  const std::string script = R"(
from pymodbus.client import ModbusSerialClient
c = ModbusSerialClient(port=')" + pty.Host() + R"(', baudrate=19200, timeout=5)
c.connect()
r = c.read_holding_registers(0, 2, slave=3)
print('read', r.registers)
w = c.write_register(1, 4321, slave=3)
print('wrote', not w.isError())
)";
  std::string out;
  // The client is a process of its own and gets answers only while the block is being called, so
  // RunPeer is handed that call to make while it waits.
  EXPECT_EQ(RunPeer({kMbPython, "-c", script}, [&] { b->Call(vm->db()); }, &out, 60000), 0) << out;
  EXPECT_NE(out.find("read [1234, 0]"), std::string::npos) << out;
  EXPECT_NE(out.find("wrote True"), std::string::npos) << out;
  b->Call(vm->db());
  EXPECT_EQ(vm->Val("H1"), "4321");
  b->Exit(vm->db());
}

// The other way round: the application's serial device polls a pymodbus server on
// the pty, RTU then ASCII.
TEST_F(MbRtuSlave, SerialDevicePollsAPymodbusServerInRtuAndAscii) {
  if (!HavePymodbus()) GTEST_SKIP() << "python3-pymodbus is not installed";
  for (const bool ascii : {false, true}) {
    std::string script = PyServerScript("rtu", pty.Host());
    // The script is made for RTU. For ASCII the framer is replaced in the text, 22 being the
    // length of "framer=ModbusRtuFramer".
    if (ascii)
      script = "from pymodbus.framer.ascii_framer import ModbusAsciiFramer\n" +
               script.replace(script.find("framer=ModbusRtuFramer"), 22, "framer=ModbusAsciiFramer");
    // The server lives for one pass, so the RTU server is gone from the pty before the ASCII one
    // starts.
    PyProcess server(script);
    TicVm cli(std::string("app MbSer\nvar Count DINT\nvar One DINT = 1\nvar V INT\nvar Err DINT\nvar Good DINT\n"
                          "task Main P\nprogram P\n  ADD Count Count One\nend\n"
                          "mbdevice 1 ") + (ascii ? "ASCII:" : "") + "19200,N,8,1 serial\n"
                          "mbrequest 1 1 7 3 2 1 periodic=20 timeout=1000\n"
                          "mbvar V 1 0\nmbvar Err 1 0 role=error\nmbvar Good 1 0 role=good\n");
    T5VM_OpenModbus(cli.db());
    u32 now = 0;
    // The server may still be starting: early requests time out and are sent again.
    EXPECT_TRUE(WaitUntil([&] {
      // The clock is the test's own and advances 5 ms with each poll, so a time-out of 1000 is
      // reached after 200 polls, whatever the real time.
      now += 5;
      T5VM_ActivateModbus(cli.db(), now);
      T5VM_ExchangeModbusData(cli.db());
      // The value alone is not enough: an early time-out may have left an error, which has to be
      // cleared by the good answer.
      return cli.Val("V") == "33" && cli.Val("Err") == "0";
    }, std::chrono::seconds(60))) << (ascii ? "ascii " : "rtu ") << cli.Val("V") << " " << cli.Val("Err");
    T5VM_CloseModbus(cli.db());
  }
}

TEST(MbUdpSlave, PymodbusClientsInBothModes) {
  if (!HavePymodbus()) GTEST_SKIP() << "python3-pymodbus is not installed";
  TicVm vm(kApp);
  for (const bool rtu : {false, true}) {
    const u16 udp = FreeLoopbackPort(SOCK_DGRAM);
    vm.SetInt("Port", udp);
    vm.SetInt("Mode", rtu ? 1 : 0);
    vm.SetInt("Run", 1);
    // Back to 0, so that the 55 found at the end was written in this pass and not in the one
    // before.
    vm.SetInt("H1", 0);
    Block b(T5stfb_MBSLAVEUDPEX, vm.db(),
            {vm.Index("Run"), vm.Index("Port"), vm.Index("Addr"), vm.Index("Mode"), vm.Index("Name"), vm.Index("Ok")});
    b.Call(vm.db());
    ASSERT_EQ(vm.Val("Ok"), "1");
    const std::string script = std::string(R"(
from pymodbus.client import ModbusUdpClient
from pymodbus.framer.rtu_framer import ModbusRtuFramer
from pymodbus.framer.socket_framer import ModbusSocketFramer
c = ModbusUdpClient('127.0.0.1', port=)") + std::to_string(udp) + ", framer=" +
                               (rtu ? "ModbusRtuFramer" : "ModbusSocketFramer") + R"(, timeout=5)
c.connect()
r = c.read_holding_registers(0, 1, slave=3)
print('read', r.registers)
w = c.write_register(1, 55, slave=3)
print('wrote', not w.isError())
)";
    std::string out;
    EXPECT_EQ(RunPeer({kMbPython, "-c", script}, [&] { b.Call(vm.db()); }, &out, 60000), 0) << out;
    EXPECT_NE(out.find("read [1234]"), std::string::npos) << (rtu ? "rtu " : "mbap ") << out;
    EXPECT_NE(out.find("wrote True"), std::string::npos) << out;
    b.Call(vm.db());
    EXPECT_EQ(vm.Val("H1"), "55");
    vm.SetInt("Run", 0);
    b.Call(vm.db());
    EXPECT_EQ(vm.Val("Ok"), "0");
    b.Exit(vm.db());
  }
}

TEST(MbTcpSlave, MbpollReadsAndWritesAndDeviceIdentificationGivesTheDefaultTexts) {
  if (!HavePeer("/usr/bin/mbpoll")) GTEST_SKIP() << "mbpoll is not installed";
  TicVm vm(kApp);
  const u16 tcp = FreeLoopbackPort(SOCK_STREAM);
  vm.SetInt("Port", tcp);
  vm.SetInt("Run", 1);
  Block b(T5stfb_MBSLAVETCP, vm.db(), {vm.Index("Run"), vm.Index("Port"), vm.Index("Ok")});
  b.Call(vm.db());
  ASSERT_EQ(vm.Val("Ok"), "1");
  const std::string p = std::to_string(tcp);
  std::string out;
  auto poll = [&] { b.Call(vm.db()); };
  // Each function a master uses, in the order that lets the reads see the writes.
  struct Case {
    std::vector<std::string> opts, values;  // before and after the host; no values: a read
    const char* seen;
  } cases[] = {
      {{"-t", "4", "-r", "1", "-c", "2"}, {}, "[1]: \t1234"},  // 3
      {{"-t", "3", "-r", "2", "-c", "1"}, {}, "[2]: \t555"},   // 4
      {{"-t", "1", "-r", "3", "-c", "1"}, {}, "[3]: \t1"},     // 2
      {{"-t", "4", "-r", "2"}, {"999"}, nullptr},              // 6
      {{"-t", "4", "-r", "3"}, {"7", "8"}, nullptr},           // 16
      {{"-t", "0", "-r", "1"}, {"1"}, nullptr},                // 5
      {{"-t", "0", "-r", "2"}, {"1", "0", "1"}, nullptr},      // 15
      {{"-t", "0", "-r", "1", "-c", "4"}, {}, "[4]: \t1"},     // 1
  };
  for (const Case& c : cases) {
    // Unit 3 is the one in the server definition. With -1 the program polls once and ends, so its
    // exit status tells how that one exchange went.
    std::vector<std::string> argv = {"/usr/bin/mbpoll", "-o", "5", "-m", "tcp", "-p", p, "-a", "3", "-1"};
    argv.insert(argv.end(), c.opts.begin(), c.opts.end());
    argv.push_back("127.0.0.1");
    argv.insert(argv.end(), c.values.begin(), c.values.end());
    EXPECT_EQ(RunPeer(argv, poll, &out), 0) << c.opts[1] << " " << c.opts[3] << ": " << out;
    if (c.seen) {
      EXPECT_NE(out.find(c.seen), std::string::npos) << out;
    }
  }
  b.Call(vm.db());
  const std::pair<const char*, const char*> written[] = {{"H1", "999"}, {"H2", "7"}, {"H3", "8"}, {"C0", "1"}};
  for (const auto& [name, value] : written) EXPECT_EQ(vm.Val(name), value) << name;
  if (HavePymodbus()) {
    // Read code 1 asks for the basic identification, objects 0 to 2: vendor name, product code and
    // revision. The block has no operand for such texts, so the default ones come back.
    const std::string script = R"(
from pymodbus.client import ModbusTcpClient
from pymodbus.mei_message import ReadDeviceInformationRequest
c = ModbusTcpClient('127.0.0.1', port=)" + p + R"(, timeout=5)
c.connect()
r = c.execute(ReadDeviceInformationRequest(read_code=1, object_id=0, unit=3))
print(sorted((k, v.decode()) for k, v in r.information.items()))
)";
    EXPECT_EQ(RunPeer({kMbPython, "-c", script}, poll, &out, 60000), 0) << out;
    EXPECT_NE(out.find("[(0, 'Tovia Automation'), (1, 'T5'), (2, '9.1.161102')]"), std::string::npos) << out;
  }
  // Stopped and exited here because the next block is to listen on the same port.
  vm.SetInt("Run", 0);
  b.Call(vm.db());
  EXPECT_EQ(vm.Val("Ok"), "0");
  b.Exit(vm.db());
  // The EX form answers its own unit number for the server it names.
  vm.SetInt("Run", 1);
  // Unit is 9 while the definition says 3, and the operand decides: a poll of unit 9 reads H0, and
  // a poll of unit 3 fails.
  Block ex(T5stfb_MBSLAVETCPEX, vm.db(), {vm.Index("Run"), vm.Index("Port"), vm.Index("Unit"), vm.Index("Name"), vm.Index("Ok")});
  ex.Call(vm.db());
  ASSERT_EQ(vm.Val("Ok"), "1");
  auto exPoll = [&] { ex.Call(vm.db()); };
  EXPECT_EQ(RunPeer({"/usr/bin/mbpoll", "-o", "5", "-m", "tcp", "-p", p, "-a", "9", "-t", "4", "-r", "1", "-1", "127.0.0.1"},
                    exPoll, &out), 0) << out;
  EXPECT_NE(out.find("[1]: \t1234"), std::string::npos) << out;
  // No answer is expected, so a time-out of one second keeps the wait short.
  EXPECT_NE(RunPeer({"/usr/bin/mbpoll", "-o", "1", "-m", "tcp", "-p", p, "-a", "3", "-t", "4", "-r", "1", "-1", "127.0.0.1"},
                    exPoll, &out), 0) << "another unit gets no answer: " << out;
  ex.Exit(vm.db());
  // A server name that no definition has: nothing is served.
  Block none(T5stfb_MBSLAVETCPEX, vm.db(), {vm.Index("Run"), vm.Index("Port"), vm.Index("Unit"), vm.Index("Other"), vm.Index("Ok")});
  EXPECT_NE(RunPeer({"/usr/bin/mbpoll", "-o", "1", "-m", "tcp", "-p", p, "-a", "9", "-t", "4", "-r", "1", "-1", "127.0.0.1"},
                    [&] { none.Call(vm.db()); }, &out), 0) << out;
  none.Exit(vm.db());
}

}  // namespace

}  // namespace mbslave_test
