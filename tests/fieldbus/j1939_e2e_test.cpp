// J1939 on the controller's second CAN port against an emulated ECU: the
// configuration from port2cfg, a periodic group out, a periodic group in, a
// requested group and a BAM transfer in, and the identifiers as tshark reads them.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/progstore/controller_proc.h"
#include "sim/canbus.h"
#include "sim/canbus_pcap.h"
#include "sim/peers/j1939peer.h"
#include "support/wait_until.h"
#include "tools/ladasm/ladasm.h"
#include "tools/port2cfg/port2cfg.h"

// The source compiles in one batch with others of its program: its helpers
// keep to its own namespace.
namespace j1939_e2e_test {

namespace {

using proglink::Bytes;
using proglink::Link;
using proglink::Status;

// Checks J1939 end to end, with a controller process on a simulated CAN bus and an emulated ECU in
// a thread of the test. The thread steps the ECU and records the bus into a capture file, while
// the main thread downloads the configuration, sets run mode, enables J1939 and polls registers
// over the link. The board file must name the bus before the controller starts. The thread must be
// joined before the capture is read, because it closes the file on its way out.
constexpr uint32_t R(uint32_t n) { return 32768 + 16 * (n - 1); }

uint16_t Read16(Link& link, uint32_t address) {
  Bytes v;
  // A failed or short read gives 0xFFFF, which is none of the awaited values, so a polling caller
  // simply tries again.
  if (link.ReadRegister(address, 16, &v) != Status::Ok || v.size() < 2) return 0xFFFF;
  return static_cast<uint16_t>(v[0] | v[1] << 8);
}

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

TEST(J1939OnTheController, GroupsTravelBothWays) {
  char tmpl[] = "/tmp/j1939bus.XXXXXX";
  const std::string bus = ::mkdtemp(tmpl);
  TempRoot root;
  std::filesystem::create_directories(root.path("/sim"));
  std::ofstream(root.path("/sim/board.conf")) << "battery_mv=3300\nbattery_status=0\nboard_id=0\nfpga_version=23\n"
                                                 "fpga_mode=1\ncan1_bus="
                                              << bus << "\n";
  J1939Peer ecu(bus, 0x00);
  ecu.Periodic(0xFEEE, 6, {0x71, 0x72, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78}, 50);
  ecu.Answer(0xFEE5, {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80});
  // Twenty bytes do not fit one frame, so this answer has to travel as a BAM transfer. The bytes
  // are the letters A to T.
  std::vector<uint8_t> vin(20);
  for (size_t i = 0; i < vin.size(); ++i) vin[i] = static_cast<uint8_t>('A' + i);
  ecu.Answer(0xFEEC, vin);
  const std::string pcap = root.path("/bus.pcap");
  std::atomic<bool> stop{false};
  std::thread peer([&] {
    const int sniff = SimCan_Open(bus.c_str(), 250000, "sniff");
    std::FILE* f = std::fopen(pcap.c_str(), "wb");
    CanPcap_Begin(f);
    while (!stop) {
      // The ECU's periods run on the monotonic clock in milliseconds, which clock changes cannot
      // disturb. The capture's time stamps below take the wall clock instead.
      timespec ts{};
      clock_gettime(CLOCK_MONOTONIC, &ts);
      ecu.Step(static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000);
      u8 wire[SIMCAN_FRAME_SIZE];
      while (SimCan_Read(sniff, wire, sizeof wire) == static_cast<ssize_t>(sizeof wire)) {
        clock_gettime(CLOCK_REALTIME, &ts);
        CanPcap_Frame(f, wire, static_cast<u32>(ts.tv_sec), static_cast<u32>(ts.tv_nsec / 1000));
      }
      ::poll(nullptr, 0, 1);
    }
    std::fclose(f);
    SimCan_Close(sniff);
  });

  ::setenv("CONTROLLER_ROOT", root.dir().c_str(), 1);
  ControllerProc ctl(root);
  ASSERT_TRUE(ctl.Start());
  Link link;
  ASSERT_TRUE(ctl.Connect(link));
  const port2cfg::Result cfg = port2cfg::Build(
      "protocol j1939\nstart %R500\n"
      "tx 0xFEF1 8 %R10 source 0x21 priority 3 period 100\n"
      "rx 0xFEEE 8 %R30 from 0x00\n"
      "rx 0xFEE5 8 %R40 source 0x21 period 500\n"
      "rx 0xFEEC 20 %R50 source 0x21 period 500\n");
  ASSERT_TRUE(cfg.ok) << cfg.error;
  // The program does nothing but end, so the values seen in the registers come from the J1939
  // tables and not from logic.
  const LadAsmResult prog = LadAsm_Assemble(".full\nEND\n");
  ASSERT_TRUE(prog.ok);
  const auto block = LadAsm_Block(prog.words, prog.compact);
  ASSERT_EQ(DownloadWhole(link, {{27, Bytes(cfg.item27.begin(), cfg.item27.end())},
                                 {6, Bytes(cfg.item6.begin(), cfg.item6.end())},
                                 {0, Bytes(block.begin() + 8, block.end())}}),
            Status::Ok);
  // The value is in place before run mode and the enable, so the first periodic group already
  // carries it. The low byte goes first, which makes data[0] 0x34.
  ASSERT_EQ(link.WriteRegister(R(10), 16, {0x34, 0x12}), Status::Ok);
  ASSERT_EQ(link.SetMode(2), Status::Ok);
  ASSERT_EQ(link.WriteRegister(R(500), 16, {1, 0}), Status::Ok);  // enable

  // Waits for the three groups together, then checks each by itself so that a failure tells which
  // one is absent. %R59 is the last word of the long group, letters S and T, or 0x5453.
  WaitUntil([&] { return Read16(link, R(30)) == 0x7271 && Read16(link, R(40)) == 0x2010 && Read16(link, R(59)) == 0x5453; });
  EXPECT_EQ(Read16(link, R(30)), 0x7271) << "periodic group received";
  EXPECT_EQ(Read16(link, R(40)), 0x2010) << "requested group answered";
  EXPECT_EQ(Read16(link, R(50)), 0x4241) << "BAM reassembled";
  EXPECT_EQ(Read16(link, R(59)), 0x5453);
  bool seen = false;
  // The identifier is priority 3, group 0xFEF1 and source 0x21, together 0x0CFEF121.
  WaitUntil([&] {
    for (const J1939PeerFrame& f : ecu.Received())
      if (f.id == (3u << 26 | 0xFEF1u << 8 | 0x21) && f.data.size() == 8 && f.data[0] == 0x34) seen = true;
    return seen;
  });
  EXPECT_TRUE(seen) << "the ECU received the periodic group";
  // Joining closes the capture file and the sniffer, so the bus directory can be removed and
  // tshark gets a complete file.
  stop = true;
  peer.join();
  std::error_code ec;
  std::filesystem::remove_all(bus, ec);

  // The skip comes after the register checks, so a machine without tshark still runs those.
  if (std::system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "no tshark";
  const std::string out = Shell("tshark -r " + pcap +
                                " -d can.subdissector,j1939 -T fields -e j1939.priority -e j1939.pgn -e j1939.src_addr "
                                "-e j1939.dst_addr 2>/dev/null | sort -u");
  // tshark prints decimal numbers: 65265 is 0xFEF1 and 33 is 0x21. In the next check 59904 is
  // 0xEA00, the Request group, and 255 the global address.
  EXPECT_NE(out.find("3\t65265\t33"), std::string::npos) << "priority 3, PGN 0xFEF1, source 0x21\n" << out;
  EXPECT_NE(out.find("0\t59904\t33\t255"), std::string::npos) << "a Request to the global address\n" << out;
}

}  // namespace

}  // namespace j1939_e2e_test
