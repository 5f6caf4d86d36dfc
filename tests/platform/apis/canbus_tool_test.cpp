// The bus tool against the driver: frames sent by the tool reach a port's ring,
// a dump of the traffic is a pcap file that tshark decodes.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "core/main.h"
#include "platform/candrv.h"
#include "sim/canbus.h"
#include "support/temp_root.h"

#ifdef CANBUS_TOOL
namespace {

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
  std::ofstream(root.path("/sim/board.conf")) << "can0_bus=" << bus << "\n";
  SimCanIf_Init();
  const std::string pcap = root.dir() + "/trace.pcap";
  // The dump joins first and writes what it sees.
  FILE* dump = ::popen((std::string(CANBUS_TOOL) + " dump " + bus + " --count 3 --timeout-ms 5000 --pcap " + pcap).c_str(), "r");
  ASSERT_NE(dump, nullptr);
  char line[64] = {};
  ASSERT_NE(std::fgets(line, sizeof line, dump), nullptr);
  EXPECT_STREQ(line, "listening\n");

  const u8 setting[12] = {0, 0, 0, 0, 0, 0, 1 /* 250 kbit/s */, 0, 0, 0, 0, 0};
  _Can_Init(0, setting);
  for (int i = 0; i < 60 && !Can_IsInitDone(0); ++i) {
    ::usleep(1000);
    can_info[0].linkStepTick -= 10001;  // each link-up step one second on
    Can_Isr();
  }
  ASSERT_TRUE(Can_IsInitDone(0));
  const std::string sent = Shell(std::string(CANBUS_TOOL) + " send " + bus + " 123#DEADBEEF 1F334455#R 2>&1; echo rc=$?");
  EXPECT_NE(sent.find("rc=0"), std::string::npos) << sent;
  for (int i = 0; i < 100 && _Can_CountRx(0) < 2; ++i) {
    Can_Isr();
    ::usleep(1000);
  }
  ASSERT_EQ(_Can_CountRx(0), 2);
  EXPECT_EQ(_Can_GetRx(0)->identifier, 0x123u);
  EXPECT_EQ(_Can_GetRx(0)->data[3], 0xEF);
  _Can_NextRx(0);
  EXPECT_EQ(_Can_GetRx(0)->identifier, 0x455u) << "an 11-bit port keeps the low 11 bits";
  EXPECT_EQ(_Can_GetRx(0)->remote, 1);
  // The controller answers; the dump sees it too.
  CanFrame* f = _Can_NextTx(0);
  f->identifier = 0x7E0;
  f->length = 2;
  f->remote = 0;
  f->data[0] = 0xAB;
  f->data[1] = 0xCD;
  _Can_PutTx(0, f);
  Can_Isr();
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
  ASSERT_EQ(bytes.size(), 24u + 3 * 32u);
  EXPECT_EQ(static_cast<u8>(bytes[20]), 227) << "LINKTYPE_CAN_SOCKETCAN";
  EXPECT_EQ(static_cast<u8>(bytes[24 + 16]), 0x00) << "identifier in network order";
  EXPECT_EQ(static_cast<u8>(bytes[24 + 19]), 0x23);
  if (std::system("command -v tshark >/dev/null 2>&1") == 0) {
    const std::string decoded = Shell("tshark -r " + pcap + " -T fields -e can.id -e can.len 2>/dev/null");
    EXPECT_EQ(decoded, "291\t4\n523453525\t0\n2016\t2\n");
  }
  SimCan_Close(can_info[0].socket);
  std::memset(&can_info[0], 0, sizeof can_info[0]);
  SimCanIf_IpLink("can0", false);
}

TEST(CanbusTool, RefusesBadFramesAndReportsALoneSender) {
  TempRoot root;
  const std::string tool = CANBUS_TOOL;
  ::mkdir((root.dir() + "/b").c_str(), 0755);
  EXPECT_NE(Shell(tool + " send " + root.dir() + "/b 12345678Z#00 2>&1").find("bad frame"), std::string::npos);
  EXPECT_NE(Shell(tool + " send " + root.dir() + "/b 800#00 2>&1").find("bad frame"), std::string::npos) << "11 bits";
  EXPECT_NE(Shell(tool + " send " + root.dir() + "/b 1#001122334455667788 2>&1").find("bad frame"), std::string::npos);
  EXPECT_NE(Shell(tool + " send " + root.dir() + "/b 1#00 2>&1").find("not acknowledged"), std::string::npos);
}

}  // namespace
#endif
