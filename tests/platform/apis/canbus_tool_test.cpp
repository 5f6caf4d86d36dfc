// The bus tool against the driver: frames sent by the tool reach a port's ring,
// a dump of the traffic is a pcap file that tshark decodes.
#include <dirent.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/main.h"
#include "platform/candrv.h"
#include "sim/canbus.h"
#include "support/temp_root.h"
#include "support/wait_until.h"

#ifdef CANBUS_TOOL
namespace {

// Runs a command through the shell and returns what it wrote to standard output, or an empty
// string if it could not be started. The exit status is dropped, so a caller that needs it appends
// "echo rc=$?", and one that needs the error text adds "2>&1".
std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  std::array<char, 512> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

TEST(CanbusTool, SendsToTheDriverAndCapturesForTshark) {
  TempRoot root;
  ::mkdir(root.path("/sim").c_str(), 0755);
  const std::string bus = root.dir() + "/bus";
  ::mkdir(bus.c_str(), 0755);  // the tool joins only a bus folder that exists
  // The unnamed stream is destroyed at the end of this statement, so the file is written and
  // closed before SimCanIf_Init runs.
  std::ofstream(root.path("/sim/board.conf")) << "can0_bus=" << bus << "\n";
  SimCanIf_Init();
  const std::string pcap = root.dir() + "/trace.pcap";
  // The dump joins first and writes what it sees.
  FILE* dump = ::popen((std::string(CANBUS_TOOL) + " dump " + bus + " --count 3 --timeout-ms 60000 --pcap " + pcap).c_str(), "r");
  ASSERT_NE(dump, nullptr);
  char line[64] = {};
  // Blocks until the tool reports that it listens; a frame sent earlier could be missing from the
  // dump, which would then never reach its count of 3.
  ASSERT_NE(std::fgets(line, sizeof line, dump), nullptr);
  EXPECT_STREQ(line, "listening\n");

  const u8 setting[12] = {0, 0, 0, 0, 0, 0, 1 /* 250 kbit/s */, 0, 0, 0, 0, 0};
  _Can_Init(0, setting);
  for (int i = 0; i < 60 && !Can_IsInitDone(0); ++i) {
    ::usleep(1000);
    // The real clock runs here, so the step's start is moved back instead: 10001 ticks of 100 us
    // are just over a second, and each pass finds the step's wait over.
    can_info[0].linkStepTick -= 10001;  // each link-up step one second on
    Can_Isr();
  }
  ASSERT_TRUE(Can_IsInitDone(0));
  const std::string sent = Shell(std::string(CANBUS_TOOL) + " send " + bus + " 123#DEADBEEF 1F334455#R 2>&1; echo rc=$?");
  EXPECT_NE(sent.find("rc=0"), std::string::npos) << sent;
  // Nothing else runs the driver in this test, so the wait itself has to call Can_Isr for frames
  // to reach the ring.
  WaitUntil([] {
    Can_Isr();
    return _Can_CountRx(0) >= 2;
  });
  ASSERT_EQ(_Can_CountRx(0), 2);
  EXPECT_EQ(_Can_GetRx(0)->identifier, 0x123u);
  EXPECT_EQ(_Can_GetRx(0)->data[3], 0xEF);
  _Can_NextRx(0);
  EXPECT_EQ(_Can_GetRx(0)->identifier, 0x455u) << "an 11-bit port keeps the low 11 bits";
  EXPECT_EQ(_Can_GetRx(0)->remote, 1);
  // The controller answers; the dump sees it too.
  CanFrame* f = _Can_NextTx(0);
  // The port number and all fields used are set before the put, remote included, because the slot
  // comes from a ring and may hold an earlier frame's values.
  f->identifier = 0x7E0;
  f->length = 2;
  f->remote = 0;
  f->data[0] = 0xAB;
  f->data[1] = 0xCD;
  _Can_PutTx(0, f);
  Can_Isr();
  // The answer was the third frame, which meets --count 3: the dump ends by itself and the loop
  // below runs to the end of its output instead of blocking.
  std::string text;
  while (std::fgets(line, sizeof line, dump)) text += line;
  EXPECT_EQ(::pclose(dump), 0) << text;
  EXPECT_NE(text.find("123 [4] DE AD BE EF"), std::string::npos) << text;
  EXPECT_NE(text.find("1F334455 [0] remote"), std::string::npos) << text;
  EXPECT_NE(text.find("7E0 [2] AB CD"), std::string::npos) << text;

  std::ifstream in(pcap, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string bytes = ss.str();
  // A pcap file header is 24 bytes; each record adds a 16-byte header and a 16-byte SocketCAN
  // frame, so three frames make 120 bytes.
  ASSERT_EQ(bytes.size(), 24u + 3 * 32u);
  EXPECT_EQ(static_cast<u8>(bytes[20]), 227) << "LINKTYPE_CAN_SOCKETCAN";
  // The first frame starts at byte 40, after the file and record headers. Identifier 0x123 in
  // network order is 00 00 01 23, so byte 40 is 0x00 and byte 43 is 0x23.
  EXPECT_EQ(static_cast<u8>(bytes[24 + 16]), 0x00) << "identifier in network order";
  EXPECT_EQ(static_cast<u8>(bytes[24 + 19]), 0x23);
  // The decoding check runs only where tshark is installed. It prints identifiers in decimal: 291
  // is 0x123, 2016 is 0x7E0, and 523453525 is 0x1F334455, so the capture keeps the 29 bits that
  // the port cut to 11.
  if (std::system("command -v tshark >/dev/null 2>&1") == 0) {
    const std::string decoded = Shell("tshark -r " + pcap + " -T fields -e can.id -e can.len 2>/dev/null");
    EXPECT_EQ(decoded, "291\t4\n523453525\t0\n2016\t2\n");
  }
  // The port table is global and there is no fixture here, so the socket is closed before its
  // descriptor is wiped, and the link is put down for the tests that follow.
  SimCan_Close(can_info[0].socket);
  std::memset(&can_info[0], 0, sizeof can_info[0]);
  SimCanIf_IpLink("can0", false);
}

// The refused frames are, in order, a character that is not hexadecimal, a three-digit identifier
// above 0x7FF, and nine data bytes where CAN allows eight. The last frame is well formed and fails
// only because no other node is there to acknowledge it.
TEST(CanbusTool, RefusesBadFramesAndReportsALoneSender) {
  TempRoot root;
  const std::string tool = CANBUS_TOOL;
  ::mkdir((root.dir() + "/b").c_str(), 0755);
  EXPECT_NE(Shell(tool + " send " + root.dir() + "/b 12345678Z#00 2>&1").find("bad frame"), std::string::npos);
  EXPECT_NE(Shell(tool + " send " + root.dir() + "/b 800#00 2>&1").find("bad frame"), std::string::npos) << "11 bits";
  EXPECT_NE(Shell(tool + " send " + root.dir() + "/b 1#001122334455667788 2>&1").find("bad frame"), std::string::npos);
  EXPECT_NE(Shell(tool + " send " + root.dir() + "/b 1#00 2>&1").find("not acknowledged"), std::string::npos);
}

// Lists the names in the bus folder, skipping those that start with a dot. A folder that cannot be
// opened gives an empty list too.
std::vector<std::string> Sockets(const std::string& bus) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(bus.c_str())) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    ::closedir(d);
  }
  return names;
}

// A node killed without removing its socket, at another bit rate, would make every
// later frame a bit error: the bus drops the sockets of processes that have gone.
TEST(CanbusTool, ASocketLeftByAGoneProcessDoesNotBreakTheBus) {
  TempRoot root;
  const std::string bus = root.dir() + "/bus";
  ::mkdir(bus.c_str(), 0755);
  // The child exits at once and is reaped below, which leaves a process id with no process behind
  // it; unreaped, it would still exist as a zombie.
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ::waitpid(gone, nullptr, 0);
  // The name carries the dead process's id and a rate of 250000, which differs from the 125000 of
  // the two nodes opened below.
  const std::string stale = bus + "/250000." + std::to_string(gone) + ".can1.4";
  const int s = ::socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", stale.c_str());
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(s);  // the file stays, as after a kill

  const int tx = SimCan_Open(bus.c_str(), 125000, "tx"), rx = SimCan_Open(bus.c_str(), 125000, "rx");
  ASSERT_GE(tx, 0);
  ASSERT_GE(rx, 0);
  SimCanFrame f;
  f.id = 0x123;
  f.len = 1;
  u8 wire[SIMCAN_FRAME_SIZE];
  SimCan_Encode(f, wire);
  ASSERT_EQ(SimCan_Write(tx, wire, sizeof wire), static_cast<ssize_t>(SIMCAN_FRAME_SIZE));
  u8 got[SIMCAN_FRAME_SIZE];
  EXPECT_EQ(SimCan_Read(rx, got, sizeof got), static_cast<ssize_t>(SIMCAN_FRAME_SIZE));
  EXPECT_EQ(SimCan_TxErrors(tx), 0u);
  struct stat st {};
  EXPECT_NE(::stat(stale.c_str(), &st), 0) << "the gone process's socket is still there";
  SimCan_Close(tx);
  SimCan_Close(rx);
}

// A tool stopped by a signal takes its socket off the bus.
TEST(CanbusTool, AStopSignalRemovesTheToolsSocket) {
  TempRoot root;
  const std::string bus = root.dir() + "/bus";
  ::mkdir(bus.c_str(), 0755);
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::execl(CANBUS_TOOL, CANBUS_TOOL, "dump", bus.c_str(), "--timeout-ms", "600000", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  char line[16] = {};
  // Waiting for the first output keeps the signal from arriving before the tool has joined. One
  // byte of the buffer is held back so the text stays zero-terminated.
  ASSERT_GT(::read(out[0], line, sizeof line - 1), 0);  // "listening": its socket is on the bus
  EXPECT_EQ(Sockets(bus).size(), 1u);
  ::kill(pid, SIGTERM);
  // The folder is looked at only after the tool has exited, so its cleanup has had time to finish.
  int st = 0;
  ::waitpid(pid, &st, 0);
  ::close(out[0]);
  EXPECT_TRUE(Sockets(bus).empty()) << Sockets(bus)[0];
}

}  // namespace
#endif
