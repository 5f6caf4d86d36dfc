// SERIO and SERIO_B on the runtime's serial port, here one end of a socat
// pseudo-terminal pair; the test talks on the other end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/plc_regs.h"
#include "iec/library/t5builtin.h"
#include "iec/runtime/t5types.h"
#include "iec/runtime/t5vmfbl.h"
#include "platform/sci.h"
#include "support/pty_pair.h"
#include "support/wait_until.h"
#include "tic_fixture.h"

namespace {

class Serio : public ::testing::Test {
 protected:
  PtyPair pty;
  int port = -1, host = -1, savedPort = -1;
  u16 savedSr = 0;
  std::unique_ptr<TicVm> vm;
  u8 inst[4] = {};

  void SetUp() override {
    if (::access("/usr/bin/socat", X_OK) != 0) GTEST_SKIP() << "socat is not installed";
    ASSERT_TRUE(pty.Start("seriopty"));
    port = OpenRaw(pty.Port());
    host = OpenRaw(pty.Host());
    ASSERT_GE(port, 0);
    ASSERT_GE(host, 0);
    // The IEC serial users share the port %SR163 names: 0 is this one.
    savedSr = SR_Get(163);
    savedPort = FileDesForMJ1;
    SR_Put(163, 0);
    FileDesForMJ1 = port;
    std::string t = "app Serio\nvar Run BOOL\nvar Snd BOOL\nvar Open BOOL\nvar Got BOOL\nvar Err BOOL\n";
    for (int i = 0; i < 12; ++i) t += "var B" + std::to_string(i) + " USINT\n";
    for (int i = 0; i < 4; ++i) t += "var R" + std::to_string(i) + " USINT\n";
    t += "var SOff DINT\nvar SLen DINT\nvar ROff DINT\nvar RLen DINT\nvar Sent DINT\nvar Rcvd DINT\n"
         "var Cfg STRING cap 20 = \"19200,N,8,1\"\nvar Out STRING cap 20 = \"ping\"\nvar In STRING cap 20\n"
         "program P\n  op 285 178 2 Run Cfg\nend\n";
    vm = std::make_unique<TicVm>(t);
  }
  void TearDown() override {
    if (vm) FileDesForMJ1 = savedPort;
    if (vm) SR_Put(163, savedSr);
    if (port >= 0) ::close(port);
    if (host >= 0) ::close(host);
    pty.Stop();
  }
  u16 I(const char* n) { return vm->Index(n); }
  // What the port wrote, once `count` bytes have come (a pty passes them in pieces).
  std::string HostRead(size_t count) {
    std::string s;
    WaitUntil([&] {
      char b[64];
      const ssize_t n = ::read(host, b, sizeof b);
      if (n > 0) s.append(b, static_cast<size_t>(n));
      return s.size() >= count;
    });
    return s;
  }
};

TEST_F(Serio, StringsBothWaysAndSendHeldSendsEachCall) {
  const std::vector<u16> o = {I("Run"), I("Snd"), I("Cfg"), I("Out"), I("Open"), I("Got"), I("Err"), I("In")};
  T5stfb_SERIO(T5FBCMD_INITINSTANCE, vm->db(), nullptr, inst, nullptr);
  vm->SetInt("Run", 1);
  vm->SetInt("Snd", 1);
  T5stfb_SERIO(T5FBCMD_EXECUTE, vm->db(), nullptr, inst, o.data());
  EXPECT_EQ(vm->Val("Open"), "1");
  EXPECT_EQ(vm->Val("Err"), "0");
  EXPECT_EQ(HostRead(4), "ping");
  T5stfb_SERIO(T5FBCMD_EXECUTE, vm->db(), nullptr, inst, o.data());
  EXPECT_EQ(HostRead(4), "ping") << "send held TRUE sends again";
  vm->SetInt("Snd", 0);
  ASSERT_EQ(::write(host, "pong", 4), 4);
  ASSERT_TRUE(WaitUntil([&] {
    T5stfb_SERIO(T5FBCMD_EXECUTE, vm->db(), nullptr, inst, o.data());
    return vm->Val("Got") == "1";
  }));
  EXPECT_EQ(vm->Val("In"), "pong");
  T5stfb_SERIO(T5FBCMD_EXECUTE, vm->db(), nullptr, inst, o.data());
  EXPECT_EQ(vm->Val("Got"), "0");
  EXPECT_EQ(vm->Val("In"), "");
  vm->SetInt("Run", 0);
  T5stfb_SERIO(T5FBCMD_EXECUTE, vm->db(), nullptr, inst, o.data());
  EXPECT_EQ(vm->Val("Open"), "0");
}

TEST_F(Serio, ByteArraysWithinTheirBoundsOnly) {
  const std::vector<u16> o = {I("Run"), I("Cfg"), I("B0"), 12, I("SOff"), I("SLen"), I("R0"), 4, I("ROff"), I("RLen"),
                              I("Open"), I("Sent"), I("Rcvd")};
  T5stfb_SERIO_B(T5FBCMD_INITINSTANCE, vm->db(), nullptr, inst, nullptr);
  for (int i = 0; i < 12; ++i) vm->SetInt("B" + std::to_string(i), 'a' + i);
  vm->SetInt("Run", 1);
  vm->SetInt("SOff", 10);
  vm->SetInt("SLen", 5);
  T5stfb_SERIO_B(T5FBCMD_EXECUTE, vm->db(), nullptr, inst, o.data());
  EXPECT_EQ(vm->Val("Open"), "1");
  EXPECT_EQ(vm->Val("Sent"), "0") << "offset 10 + 5 leaves a 12-byte buffer";
  vm->SetInt("SOff", 2);
  vm->SetInt("SLen", 3);
  T5stfb_SERIO_B(T5FBCMD_EXECUTE, vm->db(), nullptr, inst, o.data());
  EXPECT_EQ(vm->Val("Sent"), "3");
  EXPECT_EQ(HostRead(3), "cde");
  vm->SetInt("SLen", 0);
  vm->SetInt("ROff", 1);
  vm->SetInt("RLen", 3);
  ASSERT_EQ(::write(host, "XYZ", 3), 3);
  ASSERT_TRUE(WaitUntil([&] {
    T5stfb_SERIO_B(T5FBCMD_EXECUTE, vm->db(), nullptr, inst, o.data());
    return vm->Val("Rcvd") != "0";
  }));
  EXPECT_EQ(vm->Val("R1"), std::to_string('X'));
  T5stfb_SERIO_B(T5FBCMD_EXITINSTANCE, vm->db(), nullptr, inst, nullptr);
}

}  // namespace

// MBMASTERRTU on the same port against a pymodbus RTU server on the other end.
namespace {

TEST_F(Serio, MbMasterRtuAgainstPymodbus) {
  if (::system("/usr/bin/python3 -c 'import pymodbus.server' 2>/dev/null") != 0) GTEST_SKIP() << "no pymodbus";
  ::close(host);  // the server owns the other end
  host = -1;
  const std::string script = R"(
from pymodbus.datastore import ModbusSequentialDataBlock, ModbusSlaveContext, ModbusServerContext
from pymodbus.server import StartSerialServer
from pymodbus.transaction import ModbusRtuFramer
store = ModbusSlaveContext(hr=ModbusSequentialDataBlock(0, [11, 22, 33, 44] + [0] * 100), zero_mode=True)
StartSerialServer(context=ModbusServerContext(slaves={7: store}, single=False), framer=ModbusRtuFramer,
                  port=')" + pty.Host() + R"(', baudrate=19200, broadcast_enable=True)
)";
  std::vector<std::string> argv = {"/usr/bin/python3", "-c", script};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t py = -1;
  ASSERT_EQ(posix_spawn(&py, args[0], nullptr, nullptr, args.data(), environ), 0);
  std::string t = "app Rtu\nvar En BOOL\nvar Snd BOOL\nvar Open BOOL\nvar Done BOOL\nvar Slave DINT\nvar Fn DINT\n"
                  "var RA DINT\nvar RC DINT\nvar WA DINT\nvar WC DINT\nvar Status DINT\nvar Tmo TIME\n";
  for (int i = 0; i < 4; ++i) t += "var D" + std::to_string(i) + " INT\n";
  t += "var Cfg STRING cap 20 = \"ttySP0\"\nprogram P\n  op 285 178 2 En Cfg\nend\n";
  TicVm m(t);
  u8 blk[512] = {};
  const std::vector<u16> o = {T5C_INT, m.Index("En"), m.Index("Snd"), m.Index("Slave"), m.Index("Fn"), m.Index("RA"),
                              m.Index("RC"), m.Index("WA"), m.Index("WC"), m.Index("D0"), 4, m.Index("Tmo"),
                              m.Index("Cfg"), m.Index("Open"), m.Index("Done"), m.Index("Status")};
  auto now = [] {
    return static_cast<u32>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now().time_since_epoch()).count());
  };
  auto run = [&] {
    T5_Set32(T5VM_Status(m.db()) + T5ST_TICK, now());
    T5stfb_MBMASTERRTU(T5FBCMD_EXECUTE, m.db(), nullptr, blk, o.data());
  };
  u32 tmo = 60000;
  auto request = [&] {
    m.SetInt("Tmo", tmo);
    m.SetInt("Snd", 0);
    run();
    m.SetInt("Snd", 1);
    WaitUntil([&] {
      run();
      return blk[4] == 2;
    }, std::chrono::milliseconds(tmo) + std::chrono::seconds(60));
    return m.Val("Status");
  };
  // Requests tried again on a time-out: a short one finds the server once it listens.
  auto answered = [&] {
    std::string status;
    tmo = 2000;
    WaitUntil([&] { return (status = request()) != "128"; });
    tmo = 60000;
    return status;
  };
  T5stfb_MBMASTERRTU(T5FBCMD_INITINSTANCE, m.db(), nullptr, blk, nullptr);
  m.SetInt("En", 1);
  // No answered request here should time out: the bound only ends a lost one, and
  // pymodbus on a loaded machine can take far longer than a slave on a line would.
  m.SetInt("Tmo", tmo);
  run();
  ASSERT_EQ(m.Val("Open"), "1");
  m.SetInt("Fn", 3);
  m.SetInt("RA", 2);
  m.SetInt("RC", 2);
  // The server may still be starting: a time-out is tried again.
  m.SetInt("Slave", 7);
  EXPECT_EQ(answered(), "0");
  EXPECT_EQ(m.Val("D0"), "22");
  EXPECT_EQ(m.Val("D1"), "33");
  // An answer lost on a loaded line (a pause inside the frame ends it early) is a
  // time-out: it is tried again, as for a plain answer.
  m.SetInt("RA", 300);
  EXPECT_EQ(answered(), "3") << "an exception answer gives the function code";
  m.SetInt("Slave", 0);  // a broadcast write is done once the frame has gone
  m.SetInt("Fn", 6);
  m.SetInt("WA", 1);
  m.SetInt("WC", 1);
  m.SetInt("D0", 99);
  EXPECT_EQ(request(), "0");
  EXPECT_EQ(m.Val("Done"), "1");
  m.SetInt("Slave", 7);
  m.SetInt("Fn", 3);
  m.SetInt("RA", 1);
  m.SetInt("RC", 1);
  // No answer follows a broadcast, so the next request may meet the server still
  // between frames on the line: a time-out is tried again.
  EXPECT_EQ(answered(), "0");
  EXPECT_EQ(m.Val("D0"), "99") << "the broadcast reached the server";
  m.SetInt("Slave", 9);  // pymodbus answers a unit it lacks with exception 11
  EXPECT_EQ(answered(), "3");
  T5stfb_MBMASTERRTU(T5FBCMD_EXITINSTANCE, m.db(), nullptr, blk, nullptr);
  ::kill(py, SIGKILL);
  ::waitpid(py, nullptr, 0);
}

}  // namespace
