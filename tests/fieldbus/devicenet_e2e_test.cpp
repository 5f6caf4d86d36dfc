// The DeviceNet scanner on the controller's second CAN port against an
// emulated slave: configuration from port2cfg, polled I/O through %Q and %I,
// an explicit request from registers, and the frames as tshark reads them.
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
#include "sim/peers/dnpeer.h"
#include "support/wait_until.h"
#include "tools/ladasm/ladasm.h"
#include "tools/port2cfg/port2cfg.h"

// The source compiles in one batch with others of its program: its helpers
// keep to its own namespace.
namespace devicenet_e2e_test {

namespace {

using proglink::Bytes;
using proglink::Link;
using proglink::Status;

constexpr uint32_t R(uint32_t n) { return 32768 + 16 * (n - 1); }
constexpr uint32_t I(uint32_t n) { return 8192 + n - 1; }
constexpr uint32_t Q(uint32_t n) { return 10240 + n - 1; }
constexpr uint32_t AQ(uint32_t n) { return 24576 + 16 * (n - 1); }

// Joins the reply low byte first, so 16 bits from %I17 return %I17 to %I32 in one value. A failed
// or empty read gives 0xFFFF.
uint16_t Read(Link& link, uint32_t address, uint32_t bits = 16) {
  Bytes v;
  if (link.ReadRegister(address, bits, &v) != Status::Ok || v.empty()) return 0xFFFF;
  return static_cast<uint16_t>(v[0] | (v.size() > 1 ? v[1] << 8 : 0));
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

TEST(DeviceNetOnTheController, PolledIoAndAnExplicitRequest) {
  char tmpl[] = "/tmp/dnbus.XXXXXX";
  // mkdtemp writes the final name into tmpl, so the template has to be a writable array.
  const std::string bus = ::mkdtemp(tmpl);
  TempRoot root;
  std::filesystem::create_directories(root.path("/sim"));
  // can1_bus names the same directory that the slave and the sniffer open, which puts all three on
  // one bus.
  std::ofstream(root.path("/sim/board.conf")) << "battery_mv=3300\nbattery_status=0\nboard_id=0\nfpga_version=23\n"
                                                 "fpga_mode=1\ncan1_bus="
                                              << bus << "\n";
  // Address and sizes must agree with the slave line in the configuration below: MAC 10, two input
  // bytes, one output byte.
  DnPeer slave(bus, {.mac = 10, .ucmm = true, .inputs = 2, .outputs = 1});
  slave.SetInputs({0x3C, 0x81});
  const std::string pcap = root.path("/bus.pcap");
  std::atomic<bool> stop{false};
  std::thread peer([&] {
    const int sniff = SimCan_Open(bus.c_str(), 125000, "sniff");
    std::FILE* f = std::fopen(pcap.c_str(), "wb");
    CanPcap_Begin(f);
    while (!stop) {
      timespec ts{};
      clock_gettime(CLOCK_MONOTONIC, &ts);
      // The slave is stepped with monotonic milliseconds, so a change of the wall clock does not
      // disturb its timing. The capture takes wall-clock time for its frames.
      slave.Step(static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000);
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
      "protocol devicenet\nmac 0\nbitrate 125000\nstatus %I97\ncontrol %Q97\nonline %AI101\nexplicit %AQ101\n"
      "slave 10 in bytes 2 %I17 out bytes 1 %Q17 poll 20 timeout 1000 step 1000\n");
  ASSERT_TRUE(cfg.ok) << cfg.error;
  const LadAsmResult prog = LadAsm_Assemble(".full\nEND\n");
  const auto block = LadAsm_Block(prog.words, prog.compact);
  // The program block goes down without its first eight bytes, next to the two configuration
  // items. The controller is set to mode 2 after that.
  ASSERT_EQ(DownloadWhole(link, {{27, Bytes(cfg.item27.begin(), cfg.item27.end())},
                                 {6, Bytes(cfg.item6.begin(), cfg.item6.end())},
                                 {0, Bytes(block.begin() + 8, block.end())}}),
            Status::Ok);
  ASSERT_EQ(link.SetMode(2), Status::Ok);
  ASSERT_EQ(link.WriteRegister(Q(17), 8, {0x66}), Status::Ok);

  // Waits for both directions together. The input bytes 0x3C and 0x81 read as 0x813C, low byte
  // first.
  WaitUntil([&] { return Read(link, I(17)) == 0x813C && !slave.Outputs().empty() && slave.Outputs()[0] == 0x66; });
  EXPECT_EQ(Read(link, I(17)), 0x813C) << "inputs in %I17..";
  ASSERT_FALSE(slave.Outputs().empty());
  EXPECT_EQ(slave.Outputs()[0], 0x66) << "outputs from %Q17..";
  // An explicit Get_Attribute_Single of class 0x64.
  ASSERT_EQ(link.WriteRegister(R(1), 16, {10, 0x0E}), Status::Ok);
  ASSERT_EQ(link.WriteRegister(R(2), 16, {0x64, 0}), Status::Ok);
  ASSERT_EQ(link.WriteRegister(R(3), 16, {1, 0}), Status::Ok);
  for (auto [reg, v] : {std::pair{101u, 1}, {102u, 6}, {103u, 50}, {104u, 100}})
    ASSERT_EQ(link.WriteRegister(AQ(reg), 16, {static_cast<uint8_t>(v), 0}), Status::Ok);
  // The request and its parameters are written first, and this bit then starts it.
  ASSERT_EQ(link.WriteRegister(Q(98), 1, {1}), Status::Ok);
  WaitUntil([&] { return (Read(link, I(97)) & 4) != 0; });
  // The mask keeps bits 2 to 11. A result of exactly 4 means the finished bit is set and the other
  // nine are clear.
  EXPECT_EQ(Read(link, I(97)) & 0x0FFC, 4) << "finished without error";
  EXPECT_EQ(Read(link, R(50)), 7);
  // The reply starts with MAC 10 in the low byte and 0x8E in the high byte, which is service 0x0E
  // with the response bit 0x80.
  EXPECT_EQ(Read(link, R(51)), 0x8E0A);
  stop = true;
  // The thread closes the capture file as it ends, so the join must come before tshark reads the
  // file.
  peer.join();
  std::error_code ec;
  std::filesystem::remove_all(bus, ec);

  if (std::system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "no tshark";
  const std::string out = Shell("tshark -r " + pcap + " -T fields -e can.id -e can.len 2>/dev/null | head -3");
  // The ID is printed in decimal, followed by a tab and the length. 0x407 is 0x400 + MAC 0 x 8 +
  // 7.
  EXPECT_EQ(out.substr(0, 6), "1031\t7") << "the duplicate-MAC request first (0x407, 7 bytes)\n" << out;
  // 0x455 is 0x400 + MAC 10 x 8 + 5. The last poll is taken, because earlier ones may predate the
  // write of 0x66.
  const std::string polls = Shell("tshark -r " + pcap + " -Y 'can.id == 0x455' -T fields -e data 2>/dev/null | tail -1");
  EXPECT_EQ(polls.substr(0, 2), "66") << "the poll command carries %Q17..24\n" << polls;
}

}  // namespace

}  // namespace devicenet_e2e_test
