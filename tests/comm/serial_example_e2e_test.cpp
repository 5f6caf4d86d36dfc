// The example as tools/start.sh runs it: its serial port 1 answers as a Modbus RTU
// slave, and the mbpoll line the start banner prints reads %R1 there.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include <arpa/inet.h>
#include <poll.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/wait.h>

#include "cfg_builder.h"
#include "core/plc_regs.h"
#include "core/progstore/controller_proc.h"
#include "iec/runtime/t5vmcode.h"
#include "support/own_netns.h"
#include "tools/blocks/email_block.h"
#include "tools/blocks/protocols_block.h"
#include "tools/ladasm/ladasm.h"
#include "peers.h"
#include "support/wait_until.h"
#include "tools/tool_run.h"
#include "support/read_text.h"

namespace {


// The banner's `mbpoll -m rtu` line, with the root put in, as an argument vector.
std::vector<std::string> BannerRtuLine(const std::string& root) {
  const std::string script = ReadText(std::string(SOURCE_DIR) + "/tools/example/run.sh");
  const size_t at = script.find("mbpoll -m rtu");
  if (at == std::string::npos) return {};
  std::string line = script.substr(at, script.find('\n', at) - at);
  line.resize(line.find('#') == std::string::npos ? line.size() : line.find('#'));
  const std::string var = "$CONTROLLER_ROOT";
  for (size_t p; (p = line.find(var)) != std::string::npos;) line.replace(p, var.size(), root);
  std::vector<std::string> argv;
  std::istringstream in(line);
  for (std::string w; in >> w;) argv.push_back(w);
  argv[0] = "/usr/bin/mbpoll";
  return argv;
}

int ReadR1(proglink::Link& link) {
  proglink::Bytes v;
  return link.ReadRegister(ADDR_R, 16, &v) == proglink::Status::Ok && v.size() == 2 ? v[0] | (v[1] << 8) : -1;
}

TEST(SerialExample, TheBannersRtuLineReadsR1OnPortOne) {
  if (!HavePeer("/usr/bin/mbpoll")) GTEST_SKIP() << "mbpoll is not installed (bash tools/deps.sh)";
  TempRoot root;
  ::mkdir((root.dir() + "/sim").c_str(), 0755);
  std::ofstream(root.dir() + "/sim/board.conf") << "io_slot0=0xA20F\n";
  ControllerProc ctl(root);
  ASSERT_TRUE(ctl.Start());
  ToolResult r = RunTool({PROGLINK_BINARY, "--timeout", "30000", "--port", ctl.Port(), "--quiet", "download",
                          EXAMPLE_DIR}, root.dir());
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_EQ(RunTool({PROGLINK_BINARY, "--timeout", "30000", "--port", ctl.Port(), "mode", "run"}, root.dir()).code, 0);
  proglink::Link link;
  ASSERT_TRUE(ctl.Connect(link));
  const std::vector<std::string> argv = BannerRtuLine(root.dir());
  ASSERT_GE(argv.size(), 5u) << "tools/example/run.sh prints no mbpoll -m rtu line";
  const int before = ReadR1(link);
  std::string out;
  int rc = -1;
  // The port opens at the first scan in run mode: asked until it answers.
  WaitUntil([&] { return (rc = RunPeer(argv, [] {}, &out)) == 0; });
  ASSERT_EQ(rc, 0) << out;
  const int after = ReadR1(link);
  const size_t at = out.find("[3000]: \t");
  ASSERT_NE(at, std::string::npos) << out;
  const int got = std::atoi(out.c_str() + at + 9);
  // %R1 counts the scans: the value read lies between the two reads around it.
  EXPECT_GT(before, 0);
  EXPECT_GE(got, before) << out;
  EXPECT_LE(got, after) << out;
}


int ReadReg(proglink::Link& link, u32 n) {
  proglink::Bytes v;
  return link.ReadRegister(ADDR_R + 16 * (n - 1), 16, &v) == proglink::Status::Ok && v.size() == 2 ? v[0] | (v[1] << 8)
                                                                                                : -1;
}

const char kPyServer[] = R"PY(
import sys
from pymodbus.server import StartSerialServer
from pymodbus.transaction import ModbusRtuFramer
from pymodbus.datastore import ModbusSequentialDataBlock, ModbusSlaveContext, ModbusServerContext
store = ModbusSlaveContext(hr=ModbusSequentialDataBlock(0, list(range(100, 300))), zero_mode=True)
ctx = ModbusServerContext(slaves={1: store}, single=False)
StartSerialServer(context=ctx, framer=ModbusRtuFramer, port=sys.argv[1], baudrate=19200, timeout=0.05)
)PY";

pid_t StartServer(const std::string& port) {
  pid_t pid = -1;
  const char* argv[] = {"/usr/bin/python3", "-c", kPyServer, port.c_str(), nullptr};
  return posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) == 0 ? pid : -1;
}
void StopServer(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

// A program with a Protocols block: the test RTU master driver on serial port 1
// reads five holding registers of a pymodbus server into %R100..%R104.
TEST(ProtocolsOnTheController, ADownloadedDriverPollsPymodbusOnPortOneAndRecovers) {
  if (::system("/usr/bin/python3 -c 'import serial, pymodbus.server' 2>/dev/null") != 0)
    GTEST_SKIP() << "python3-pymodbus or python3-serial is not installed";
  TempRoot root;
  ControllerProc ctl(root);
  ASSERT_TRUE(ctl.Start());
  proglink::Link link;
  ASSERT_TRUE(ctl.Connect(link));
  const LadAsmResult prog = LadAsm_AssembleProgram(".compact\n.protocols\nC %S7; DROP\nEND\n");
  ASSERT_TRUE(prog.ok) << prog.error;
  const std::vector<uint8_t> ladder = LadAsm_Payload(prog);
  blocks::Bytes protocols;
  std::string error;
  // The example of docs/protocols.md, its driver from the build.
  const std::string doc = ReadText(std::string(SOURCE_DIR) + "/docs/protocols.md");
  const size_t from = doc.find("```protocols\n");
  ASSERT_NE(from, std::string::npos) << "docs/protocols.md has no protocols example";
  const std::string text = doc.substr(from + 13, doc.find("```", from + 13) - from - 13);
  const std::string folder = std::string(DRIVER_SO).substr(0, std::string(DRIVER_SO).rfind('/'));
  ASSERT_TRUE(blocks::ProtocolsFromText(text, folder, &protocols, &error)) << error;
  ASSERT_EQ(DownloadWhole(link, {{0, proglink::Bytes(ladder.begin(), ladder.end())},
                                 {20, proglink::Bytes(protocols.begin(), protocols.end())}}),
            proglink::Status::Ok);
  ASSERT_EQ(link.SetMode(2), proglink::Status::Ok);
  const std::string host = ctl.Port("ttySP3");
  pid_t server = StartServer(host);
  ASSERT_GT(server, 0);
  EXPECT_TRUE(WaitUntil([&] { return ReadReg(link, 100) == 110; })) << ReadReg(link, 100);
  EXPECT_EQ(ReadReg(link, 104), 114);
  EXPECT_EQ(ReadReg(link, 800), 0);
  // The server stops: the status pair shows the driver's time-out (100) at entry 0.
  StopServer(server);
  EXPECT_TRUE(WaitUntil([&] { return ReadReg(link, 800) == 100; })) << ReadReg(link, 800);
  EXPECT_EQ(ReadReg(link, 801), 0);
  // Back after the recovery delay.
  ASSERT_EQ(link.WriteRegister(ADDR_R + 16 * 99, 16, {0, 0}), proglink::Status::Ok);
  server = StartServer(host);
  EXPECT_TRUE(WaitUntil([&] { return ReadReg(link, 100) == 110 && ReadReg(link, 800) == 0; }))
      << ReadReg(link, 100) << " " << ReadReg(link, 800);
  StopServer(server);
}


const char kPyTcpServer[] = R"PY(
import sys
from pymodbus.server import StartTcpServer
from pymodbus.transaction import ModbusRtuFramer
from pymodbus.datastore import ModbusSequentialDataBlock, ModbusSlaveContext, ModbusServerContext
store = ModbusSlaveContext(hr=ModbusSequentialDataBlock(0, list(range(100, 300))), zero_mode=True)
ctx = ModbusServerContext(slaves={1: store}, single=False)
StartTcpServer(context=ctx, framer=ModbusRtuFramer, address=("127.0.0.1", 5020), allow_reuse_address=True)
)PY";

// The driver on virtual serial port 0x2000 (connection 0 of eth0): RTU frames over
// TCP to a pymodbus server in the test's network namespace.
TEST(ProtocolsOnTheController, ADriverOnAVirtualPortPollsPymodbusOverTcp) {
  if (!OwnNetworkNamespace()) GTEST_SKIP() << "needs a network namespace of its own (run as root)";
  if (::system("/usr/bin/python3 -c 'import pymodbus.server' 2>/dev/null") != 0)
    GTEST_SKIP() << "python3-pymodbus is not installed";
  TempRoot root;
  ControllerProc ctl(root);
  ASSERT_TRUE(ctl.Start());
  proglink::Link link;
  ASSERT_TRUE(ctl.Connect(link));
  const LadAsmResult prog = LadAsm_AssembleProgram(".compact\n.protocols\nC %S7; DROP\nEND\n");
  ASSERT_TRUE(prog.ok) << prog.error;
  const std::vector<uint8_t> ladder = LadAsm_Payload(prog);
  CfgBlock eth0(0xC0A80105, 0xFFFFFF00);
  eth0.General(0, 0, 0, {{0, 0}, {0, 0}, {0, 0}});
  proglink::Bytes io = eth0.Bytes();
  for (u8 b : {0, 0, 0xFF, 0xFF}) io.push_back(b);
  blocks::Bytes protocols;
  std::string error;
  const std::string folder = std::string(DRIVER_SO).substr(0, std::string(DRIVER_SO).rfind('/'));
  ASSERT_TRUE(blocks::ProtocolsFromText("driver file=drv_rtu_master.so port=0x20 version=3.13 retries=3 recovery=100 "
                                        "timeout=300\n"
                                        "device status=%R800 peer=127.0.0.1:5020\n"
                                        "scan read reg=%R100 count=3 station=1 type=3 address=20\n",
                                        folder, &protocols, &error))
      << error;
  const pid_t server = [] {
    pid_t pid = -1;
    const char* argv[] = {"/usr/bin/python3", "-c", kPyTcpServer, nullptr};
    return posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) == 0 ? pid : -1;
  }();
  ASSERT_GT(server, 0);
  // The server listens before the driver's first connect (a refused one waits 10 s).
  ASSERT_TRUE(WaitUntil([] {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(5020);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return up;
  }));
  ASSERT_EQ(DownloadWhole(link, {{0, proglink::Bytes(ladder.begin(), ladder.end())},
                                 {5, io},
                                 {20, proglink::Bytes(protocols.begin(), protocols.end())}}),
            proglink::Status::Ok);
  ASSERT_EQ(link.SetMode(2), proglink::Status::Ok);
  EXPECT_TRUE(WaitUntil([&] { return ReadReg(link, 100) == 120; })) << ReadReg(link, 100) << " " << ReadReg(link, 800);
  EXPECT_EQ(ReadReg(link, 102), 122);
  StopServer(server);
}


// The IEC example's variables in a scan list: a pymodbus slave on port 1 whose
// discrete inputs fill 17 booleans (Run, then In1, Out1 .. In8, Out8: more than one
// packed word) and whose holding registers 20-21 fill the DINT Step (low word first);
// on %M2 the 17 booleans go back out as coils 100-116, on %M1 the DINT Scans as
// holding registers 30-31. The slave logs each write.
const char kPyLoggingServer[] = R"PY(
import sys
from pymodbus.server import StartSerialServer
from pymodbus.transaction import ModbusRtuFramer
from pymodbus.datastore import ModbusSequentialDataBlock, ModbusSlaveContext, ModbusServerContext
log = open(sys.argv[2], "a", buffering=1)
class Logged(ModbusSequentialDataBlock):
    def __init__(self, name, values):
        super().__init__(0, values)
        self.name = name
    def setValues(self, address, values):
        super().setValues(address, values)
        log.write("%s %d %s\n" % (self.name, address, " ".join(str(int(v)) for v in values)))
pattern = [1, 0, 0, 1, 1, 0, 1, 1]
di = [1] + [v for p in pattern for v in (p, p)] + [0] * 40
hr = [0] * 100
hr[20], hr[21] = 2, 1
store = ModbusSlaveContext(di=Logged("di", di), co=Logged("co", [0] * 200), hr=Logged("hr", hr),
                           ir=Logged("ir", [0] * 10), zero_mode=True)
ctx = ModbusServerContext(slaves={1: store}, single=False)
StartSerialServer(context=ctx, framer=ModbusRtuFramer, port=sys.argv[1], baudrate=19200, timeout=0.05)
)PY";

bool ReadBit(proglink::Link& link, const char* name);

// Index of a published variable of the item's code image.
int IecIndex(const proglink::Bytes& item, const std::string& name) {
  if (item.size() < 16) return -1;
  const u32 len = item[8] | item[9] << 8 | item[10] << 16 | static_cast<u32>(item[11]) << 24;
  if (len > item.size() - 16) return -1;
  const T5CodeImage c{item.data() + 16, len};
  const u32 vm = T5VMCode_GetPublishedList(c);
  for (u32 e = vm + T5VMCode_U16(c, vm); e + 16 < c.size && T5VMCode_U16(c, e) != 0; e += T5VMCode_U16(c, e))
    if (name == reinterpret_cast<const char*>(c.data + e + 16)) return T5VMCode_U16(c, e + 4);
  return -1;
}

TEST(ProtocolsOnTheController, AScanListMovesTheIecExamplesBooleansAndDintsThroughPymodbus) {
  if (::system("/usr/bin/python3 -c 'import serial, pymodbus.server' 2>/dev/null") != 0)
    GTEST_SKIP() << "python3-pymodbus or python3-serial is not installed";
  std::ifstream in(IEC_EXAMPLE_DIR "/item-0.bin", std::ios::binary);
  proglink::Bytes item((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(item.empty());
  const int run = IecIndex(item, "Run"), in1 = IecIndex(item, "In1"), out8 = IecIndex(item, "Out8");
  const int step = IecIndex(item, "Step"), scans = IecIndex(item, "Scans");
  ASSERT_GE(run, 0);
  ASSERT_EQ(in1, run + 1);
  ASSERT_EQ(out8, run + 16) << "the booleans lie one after another";
  ASSERT_GE(step, 0);
  ASSERT_GE(scans, 0);
  // The editor's feature word behind the slot words: bit 0, the program has protocols.
  for (u8 b : {1, 0, 0, 0, 0, 0, 0, 0, 0}) item.push_back(b);
  TempRoot root;
  ControllerProc ctl(root);
  ASSERT_TRUE(ctl.Start());
  proglink::Link link;
  ASSERT_TRUE(ctl.Connect(link));
  const std::string folder = std::string(DRIVER_SO).substr(0, std::string(DRIVER_SO).rfind('/'));
  const std::string b = "IEC:BOOL:" + std::to_string(run), d = "IEC:DINT:";
  blocks::Bytes protocols;
  std::string error;
  ASSERT_TRUE(blocks::ProtocolsFromText(
      "driver file=drv_rtu_master.so port=1 baud=6 version=1.2 retries=3 recovery=100 timeout=300\n"
      "device status=%R800\n"
      "scan read reg=" + b + " count=17 station=1 type=2 address=0\n"
      "scan read reg=" + d + std::to_string(step) + " count=1 station=1 type=3 address=20\n"
      "scan write reg=" + b + " count=17 station=1 type=1 address=100 trigger=%M2\n"
      "scan write reg=" + d + std::to_string(scans) + " count=1 station=1 type=3 address=30 trigger=%M1\n",
      folder, &protocols, &error))
      << error;
  ASSERT_EQ(DownloadWhole(link, {{0, item}, {20, proglink::Bytes(protocols.begin(), protocols.end())}}),
            proglink::Status::Ok);
  ASSERT_EQ(link.SetMode(2), proglink::Status::Ok);
  const std::string log = root.dir() + "/slave.log";
  pid_t server = -1;
  struct Stop {
    pid_t& pid;
    ~Stop() { StopServer(pid); }
  } stop{server};
  {
    const std::string host = ctl.Port("ttySP3");
    const char* argv[] = {"/usr/bin/python3", "-c", kPyLoggingServer, host.c_str(), log.c_str(), nullptr};
    ASSERT_EQ(posix_spawn(&server, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  }
  auto setM = [&](const char* ref) {
    u32 a = 0;
    return proglink::ParseRegister(ref, &a) && link.WriteRegister(a, 1, {1}) == proglink::Status::Ok;
  };
  auto iec = [&](const std::string& ref, u8 bits) -> i64 {
    u32 a = 0;
    proglink::Bytes v;
    if (!proglink::ParseRegister(ref, &a) || link.ReadRegister(a, bits, &v) != proglink::Status::Ok) return -1;
    i64 x = 0;
    for (size_t i = 0; i < v.size() && i < 4; ++i) x |= static_cast<i64>(v[i]) << (8 * i);
    return bits == 32 ? static_cast<i32>(x) : x;
  };
  // The DINT: 0x00010002 from registers 20 (low) and 21 (high).
  EXPECT_TRUE(WaitUntil([&] { return iec(d + std::to_string(step), 32) == 0x00010002; }))
      << iec(d + std::to_string(step), 32) << " status " << ReadReg(link, 800);
  // The booleans: Out1..Out8 are bound to %Q1..%Q8 and show the pattern.
  const std::string pattern = "10011011";
  auto outputs = [&] {
    std::string q;
    for (int k = 1; k <= 8; ++k) q += ReadBit(link, ("%Q" + std::to_string(k)).c_str()) ? '1' : '0';
    return q;
  };
  EXPECT_TRUE(WaitUntil([&] { return outputs() == pattern; })) << outputs();
  for (int k = 0; k < 8; ++k)
    EXPECT_EQ(iec("IEC:BOOL:" + std::to_string(in1 + 2 * k), 1), pattern[k] - '0') << "In" << k + 1;
  EXPECT_EQ(iec(b, 1), 1) << "Run";
  // Back out: the 17 booleans as coils 100..116, packed across two words.
  ASSERT_TRUE(setM("%M2"));
  EXPECT_TRUE(WaitUntil([&] { return ReadText(log).find("co 100 ") != std::string::npos; })) << ReadText(log);
  EXPECT_NE(ReadText(log).find("co 100 1 1 1 0 0 0 0 1 1 1 1 0 0 1 1 1 1\n"), std::string::npos) << ReadText(log);
  EXPECT_TRUE(WaitUntil([&] { return iec("%M2", 1) == 0; })) << "the trigger is cleared after the write";
  // The DINT Scans as two registers, low word first, between two reads of it.
  const i64 before = iec(d + std::to_string(scans), 32);
  ASSERT_TRUE(setM("%M1"));
  EXPECT_TRUE(WaitUntil([&] { return ReadText(log).find("hr 30 ") != std::string::npos; })) << ReadText(log);
  const i64 after = iec(d + std::to_string(scans), 32);
  const std::string text = ReadText(log);
  const size_t at = text.find("hr 30 ");
  ASSERT_NE(at, std::string::npos);
  unsigned lo = 0, hi = 0;
  ASSERT_EQ(std::sscanf(text.c_str() + at, "hr 30 %u %u", &lo, &hi), 2) << text;
  const i64 sent = static_cast<i64>(hi) << 16 | lo;
  EXPECT_GT(before, 0);
  EXPECT_GE(sent, before) << text;
  EXPECT_LE(sent, after) << text;
  EXPECT_EQ(ReadReg(link, 800), 0);
}

bool ReadBit(proglink::Link& link, const char* name) {
  u32 a = 0;
  proglink::Bytes v;
  return LadAsm_Address(name, a) && link.ReadRegister(a, 1, &v) == proglink::Status::Ok && !v.empty() && (v[0] & 1);
}
bool SetBit(proglink::Link& link, const char* name, bool on) {
  u32 a = 0;
  return LadAsm_Address(name, a) && link.WriteRegister(a, 1, {static_cast<u8>(on ? 1 : 0)}) == proglink::Status::Ok;
}

// The modem instruction on port 2 against the fake Hayes modem (sim/fake_modem.py):
// dial, CONNECT as 10, carrier through the slot-1 module, carrier loss, the hang-up's
// DTR low, and the answer with its ring count.
TEST(ModemOnTheController, TheLadderDialsTheFakeModemAndHangsUp) {
  if (!HavePeer("/usr/bin/python3")) GTEST_SKIP() << "python3 is not installed";
  TempRoot root;
  ::mkdir((root.dir() + "/sim").c_str(), 0755);
  std::ofstream(root.dir() + "/sim/board.conf") << "io_slot1=0x700F\n";
  ControllerProc ctl(root);
  ASSERT_TRUE(ctl.Start());
  pid_t modemPid = -1;
  const std::string script = std::string(SOURCE_DIR) + "/sim/fake_modem.py";
  const std::string r = root.dir();
  const char* argv[] = {"/usr/bin/python3", script.c_str(), r.c_str(), nullptr};
  ASSERT_EQ(posix_spawn(&modemPid, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  const std::string log = root.dir() + "/sim/modem.log";
  ASSERT_TRUE(WaitUntil([&] { return ReadText(log).find("ready") != std::string::npos; }));
  proglink::Link link;
  ASSERT_TRUE(ctl.Connect(link));
  const LadAsmResult prog = LadAsm_AssembleProgram(
      ".compact\n"
      "C %S7; TALKOPEN 2, 5, 0, 3, 0, 0, 0x22; DROP\n"
      "C %Q50; TALKMODEM 2, 1, %R10, 0, \"5551234\"; OUT %Q1\n"
      "C %Q51; TALKMODEM 2, 2, %R12; OUT %Q2\n"
      "END\n");
  ASSERT_TRUE(prog.ok) << prog.error;
  const std::vector<uint8_t> ladder = LadAsm_Payload(prog);
  ASSERT_EQ(DownloadWhole(link, {{0, proglink::Bytes(ladder.begin(), ladder.end())}}), proglink::Status::Ok);
  ASSERT_EQ(link.SetMode(2), proglink::Status::Ok);
  EXPECT_TRUE(WaitUntil([&] { return ReadReg(link, 10) == 65535; }));  // idle at the first scan
  ASSERT_TRUE(SetBit(link, "%Q50", true));
  EXPECT_TRUE(WaitUntil([&] { return ReadReg(link, 10) == 1 && ReadBit(link, "%Q1"); }))
      << ReadReg(link, 10) << "\n" << ReadText(log);
  std::string text = ReadText(log);
  // What the modem received, in order: its line's changes come through the I/O module's
  // file and may be logged between two commands on a loaded host.
  std::string received;
  for (size_t at = 0, end; at < text.size(); at = end + 1) {
    end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    if (text.compare(at, 3, "rx ") == 0) received += text.substr(at, end - at) + "\n";
  }
  EXPECT_NE(received.find("rx +++\nrx ATE0S0=0Q0V0X0&C1&D2\nrx ATDT5551234\n"), std::string::npos) << text;
  // The carrier goes: the output falls.
  std::ofstream(root.dir() + "/sim/io/slot1.in") << "din=0\n";
  EXPECT_TRUE(WaitUntil([&] { return !ReadBit(link, "%Q1"); }));
  // Hang-up: DTR low for 250 ms, the status idle again.
  ASSERT_TRUE(SetBit(link, "%Q50", false));
  EXPECT_TRUE(WaitUntil([&] { return ReadReg(link, 10) == 65535; }));
  EXPECT_TRUE(WaitUntil([&] { return ReadText(log).find("dtr high after") != std::string::npos; })) << ReadText(log);
  text = ReadText(log);
  const size_t at = text.rfind("dtr high after ");
  ASSERT_NE(at, std::string::npos);
  EXPECT_GE(std::atoi(text.c_str() + at + 15), 200) << text;
  // Answer after two rings.
  ASSERT_EQ(link.WriteRegister(ADDR_R + 16 * 12, 16, {2, 0}), proglink::Status::Ok);
  ASSERT_TRUE(SetBit(link, "%Q51", true));
  EXPECT_TRUE(WaitUntil([&] { return ReadReg(link, 12) == 0; })) << ReadReg(link, 12);
  EXPECT_NE(ReadText(log).find("rx ATS0=002\n"), std::string::npos) << ReadText(log);
  ::kill(modemPid, SIGTERM);
  ::waitpid(modemPid, nullptr, 0);
}


// The cellular module in slot 1 (0xBF0F) with the fake Telit behind it
// (sim/cellular_module.py): the module's power-up starts the fake, the modem engine
// comes up (its step, 122, in the published status), the ladder's dial opens the
// modem's data socket to a loopback server and its TALKSEND arrives there; the
// hang-up closes the socket.
TEST(CellularOnTheController, TheLadderDialsThroughTheFakeTelitAndSends) {
  if (!HavePeer("/usr/bin/python3")) GTEST_SKIP() << "python3 is not installed";
  TempRoot root;
  ::mkdir((root.dir() + "/sim").c_str(), 0755);
  std::ofstream(root.dir() + "/sim/board.conf") << "io_slot1=0xBF0F\n";
  const int srv = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t alen = sizeof a;
  ASSERT_EQ(::bind(srv, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::listen(srv, 1);
  ::getsockname(srv, reinterpret_cast<sockaddr*>(&a), &alen);
  const std::string target = "127.0.0.1/" + std::to_string(ntohs(a.sin_port));
  ControllerProc ctl(root);
  ASSERT_TRUE(ctl.Start());
  pid_t modulePid = -1;
  const std::string script = std::string(SOURCE_DIR) + "/sim/cellular_module.py";
  const std::string r = root.dir();
  const char* argv[] = {"/usr/bin/python3", script.c_str(), r.c_str(), "telit", nullptr};
  ASSERT_EQ(posix_spawn(&modulePid, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  const std::string log = root.dir() + "/sim/cellular.log";
  proglink::Link link;
  ASSERT_TRUE(ctl.Connect(link));
  const LadAsmResult prog = LadAsm_AssembleProgram(
      ".compact\n"
      "C %S7; TALKOPEN 2, 5, 0, 3, 0, 0, 0x22; DROP\n"
      "C %Q50; TALKMODEM 2, 1, %R10, 0, \"" + target + "\"; OUT %Q1\n"
      "C %Q1; TALKSEND 2, 5, %R20, %R30; OUT %Q3\n"
      "END\n");
  ASSERT_TRUE(prog.ok) << prog.error;
  const std::vector<uint8_t> ladder = LadAsm_Payload(prog);
  blocks::Bytes gsm;
  std::string error;
  // The example's settings and the GSM line of docs/modem.md, as the document does.
  const std::string doc = ReadText(std::string(SOURCE_DIR) + "/docs/modem.md");
  const size_t at = doc.find("echo 'gsm enable");
  ASSERT_NE(at, std::string::npos) << "docs/modem.md has no gsm line for the cellular module";
  const std::string line = doc.substr(at + 6, doc.find('\'', at + 6) - at - 6);
  const std::string text = ReadText(std::string(SOURCE_DIR) + "/tools/example/email.txt") + "\n" + line + "\n";
  ASSERT_TRUE(blocks::EmailFromText(text, &gsm, &error)) << error;
  ASSERT_EQ(DownloadWhole(link, {{0, proglink::Bytes(ladder.begin(), ladder.end())},
                                 {21, proglink::Bytes(gsm.begin(), gsm.end())}}),
            proglink::Status::Ok);
  ASSERT_EQ(link.WriteRegister(ADDR_R + 16 * 19, 16 * 3, {'H', 'E', 'L', 'L', 'O', 0}), proglink::Status::Ok);
  ASSERT_EQ(link.SetMode(2), proglink::Status::Ok);
  EXPECT_TRUE(WaitUntil([&] { return ReadText(log).find("start ") != std::string::npos; })) << ReadText(log);
  EXPECT_TRUE(WaitUntil([&] { return ReadReg(link, 950) == 122; })) << ReadReg(link, 950) << "\n" << ReadText(log);
  ASSERT_TRUE(SetBit(link, "%Q50", true));
  EXPECT_TRUE(WaitUntil([&] { return ReadReg(link, 10) == 1 && ReadBit(link, "%Q1"); })) << ReadReg(link, 10);
  pollfd pf{srv, POLLIN, 0};
  ASSERT_EQ(::poll(&pf, 1, 60000), 1);
  const int peer = ::accept(srv, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  std::string got;
  EXPECT_TRUE(WaitUntil([&] {
    char b[64];
    const ssize_t n = ::recv(peer, b, sizeof b, MSG_DONTWAIT);
    if (n > 0) got.append(b, static_cast<size_t>(n));
    return got.size() >= 5;
  }));
  EXPECT_EQ(got, "HELLO");
  // Hang-up: the socket closes, the status is idle again.
  ASSERT_TRUE(SetBit(link, "%Q50", false));
  EXPECT_TRUE(WaitUntil([&] { return ReadReg(link, 10) == 65535; })) << ReadReg(link, 10);
  char b;
  EXPECT_TRUE(WaitUntil([&] { return ::recv(peer, &b, 1, MSG_DONTWAIT) == 0; }));
  ::close(peer);
  ::close(srv);
  ::kill(modulePid, SIGTERM);
  ::waitpid(modulePid, nullptr, 0);
}


// The option Ethernet board (0x720F) with the fake module behind it
// (sim/fake_xport.py): a TALKOPEN of port 0 with bit 15 and protocol 0x33 sets the
// module up for Modbus over TCP (port 502 in its dialogue), and mbpoll over TCP
// reads %R1 from the ladder's Modbus slave on port 0 through the module.
TEST(EthernetBoardOnTheController, TalkOpenSetsUpModbusTcpAndMbpollReadsR1) {
  if (!HavePeer("/usr/bin/mbpoll")) GTEST_SKIP() << "mbpoll is not installed (bash tools/deps.sh)";
  TempRoot root;
  ::mkdir((root.dir() + "/sim").c_str(), 0755);
  std::ofstream(root.dir() + "/sim/board.conf") << "io_slot1=0x720F\n";
  // A free loopback port stands for 502 here.
  const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t alen = sizeof a;
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&a), &alen);
  const std::string tcpPort = std::to_string(ntohs(a.sin_port));
  ::close(probe);
  pid_t modulePid = -1;
  const std::string script = std::string(SOURCE_DIR) + "/sim/fake_xport.py";
  const std::string r = root.dir();
  const char* argv[] = {"/usr/bin/python3", script.c_str(), r.c_str(), "--listen", tcpPort.c_str(), nullptr};
  ASSERT_EQ(posix_spawn(&modulePid, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  const std::string log = root.dir() + "/sim/xport.log";
  ControllerProc ctl(root);
  ASSERT_TRUE(ctl.Start());
  proglink::Link link;
  ASSERT_TRUE(ctl.Connect(link));
  // The rungs of docs/modbus.md.
  const std::string doc = ReadText(std::string(SOURCE_DIR) + "/docs/modbus.md");
  const size_t from = doc.find("```lad\n", doc.find("## Modbus over the option Ethernet board"));
  ASSERT_NE(from, std::string::npos) << "docs/modbus.md has no rungs for the option Ethernet board";
  const std::string rungs = doc.substr(from + 7, doc.find("```", from + 7) - from - 7);
  const LadAsmResult prog = LadAsm_AssembleProgram(".compact\n" + rungs + "END\n");
  ASSERT_TRUE(prog.ok) << prog.error;
  const std::vector<uint8_t> ladder = LadAsm_Payload(prog);
  ASSERT_EQ(DownloadWhole(link, {{0, proglink::Bytes(ladder.begin(), ladder.end())}}), proglink::Status::Ok);
  ASSERT_EQ(link.WriteRegister(ADDR_R, 16, {0x92, 0x10}), proglink::Status::Ok);  // %R1 = 4242
  ASSERT_EQ(link.SetMode(2), proglink::Status::Ok);
  EXPECT_TRUE(WaitUntil([&] { return ReadBit(link, "%Q1"); })) << ReadText(log);
  EXPECT_NE(ReadText(log).find("answer Port No (10001) ?: 502\n"), std::string::npos) << ReadText(log);
  std::string out;
  int rc = -1;
  const std::vector<std::string> poll = {"/usr/bin/mbpoll", "-m", "tcp", "-p", tcpPort, "-a", "1", "-t", "4",
                                         "-r", "3000", "-0", "-c", "1", "-1", "127.0.0.1"};
  WaitUntil([&] { return (rc = RunPeer(poll, [] {}, &out)) == 0; });
  ASSERT_EQ(rc, 0) << out << ReadText(log);
  EXPECT_NE(out.find("[3000]: \t4242"), std::string::npos) << out;
  ::kill(modulePid, SIGTERM);
  ::waitpid(modulePid, nullptr, 0);
}

}  // namespace
