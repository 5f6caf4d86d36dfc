// The CANopen master on the controller's second CAN port: its configuration
// (items 27 and 6) written by port2cfg and downloaded by the programming link,
// three emulated slaves on the simulated bus, a ladder SDO block, and the bus
// traffic as tshark decodes it.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/progstore/controller_proc.h"
#include "sim/canbus.h"
#include "sim/canbus_pcap.h"
#include "sim/peers/copeer.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "tools/ladasm/ladasm.h"
#include "tools/port2cfg/port2cfg.h"

namespace {

using proglink::Bytes;
using proglink::Link;
using proglink::Status;

// Bit address of %Rn, counted from 1 in steps of 16: R(1) is 32768 and R(100) is 32768 + 16 * 99 =
// 34352. An n of 0 would land below the bank.
constexpr uint32_t R(uint32_t n) { return 32768 + 16 * (n - 1); }
constexpr uint32_t SR(uint32_t n) { return 3072 + 16 * (n - 1); }

struct BusDir : TempDir {
  BusDir() : TempDir("cobus") {}
};

// Every frame of the bus into a pcap file, from a node of its own.
class Sniffer {
 public:
  // The thread starts last because it uses h_ and f_ as soon as it runs.
  Sniffer(const std::string& bus, const std::string& pcap) {
    h_ = SimCan_Open(bus.c_str(), 250000, "sniff");
    f_ = std::fopen(pcap.c_str(), "wb");
    CanPcap_Begin(f_);
    t_ = std::thread([this] {
      // stop_ is checked only between drains: the inner loop takes whole frames until a read comes
      // back short, then the thread sleeps 1 ms instead of spinning.
      while (!stop_) {
        u8 wire[SIMCAN_FRAME_SIZE];
        while (SimCan_Read(h_, wire, sizeof wire) == static_cast<ssize_t>(sizeof wire)) {
          timespec ts{};
          clock_gettime(CLOCK_REALTIME, &ts);
          CanPcap_Frame(f_, wire, static_cast<u32>(ts.tv_sec), static_cast<u32>(ts.tv_nsec / 1000));
        }
        ::poll(nullptr, 0, 1);
      }
    });
  }
  // May be called twice: the exchange lets only the first call through, so the destructor does
  // nothing after an explicit Stop(). The join comes before both closes because the thread still
  // uses the file and the bus handle.
  void Stop() {
    if (stop_.exchange(true)) return;
    t_.join();
    std::fclose(f_);
    SimCan_Close(h_);
  }
  ~Sniffer() { Stop(); }

 private:
  int h_ = -1;
  std::FILE* f_ = nullptr;
  std::atomic<bool> stop_{false};
  std::thread t_;
};

// Returns the command's whole standard output, or an empty string if the pipe can't be opened. The
// exit status is dropped, so callers judge by the text.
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

// Assembles a little-endian double word. A failed or short read gives 0xFFFFFFFF, whose top byte
// is not 5, so a wait for Operational keeps polling through it.
uint32_t Read32(Link& link, uint32_t address) {
  Bytes v;
  if (link.ReadRegister(address, 32, &v) != Status::Ok || v.size() < 4) return 0xFFFFFFFF;
  // The top byte is widened to unsigned before the shift; as a promoted int, a value of 0x80 or
  // more would run into the sign bit.
  return v[0] | v[1] << 8 | v[2] << 16 | static_cast<uint32_t>(v[3]) << 24;
}
// A failed read gives 0xFFFF, which can't be mistaken for the 0 that means a finished block or a
// booted slave's low byte.
uint16_t Read16(Link& link, uint32_t address) {
  Bytes v;
  if (link.ReadRegister(address, 16, &v) != Status::Ok || v.size() < 2) return 0xFFFF;
  return static_cast<uint16_t>(v[0] | v[1] << 8);
}

constexpr const char* kConfig =
    "protocol canopen\nnode 1\nrole master\nstatus %R100\ntime 0x100 produce\n"
    // A second of heartbeat time and a restart after a failure: a loaded machine may
    // hold a scan back longer than a tight supervision time allows.
    "slave 5 time 1000 restart vendor 0xABCD\nset 0x1017 0 2 100\n"
    "slave 6 time 1000 restart vendor 0xABCD\nset 0x1017 0 2 100\n"
    "slave 7 time 1000 restart vendor 0xABCD\nset 0x1017 0 2 100\n";

TEST(CanOpenOnTheController, MasterBootsThreeSlavesAndALadderBlockReadsOne) {
  BusDir bus;
  TempRoot root;
  std::filesystem::create_directories(root.path("/sim"));
  std::ofstream(root.path("/sim/board.conf")) << "battery_mv=3300\nbattery_status=0\nboard_id=0\nfpga_version=23\n"
                                                 "fpga_mode=1\ncan1_bus="
                                              << bus.dir << "\n";
  const std::string pcap = root.path("/bus.pcap");
  // Sniffer and slaves are on the bus before the controller starts, so the capture holds the
  // master's very first command, which seen[0] is compared with below.
  Sniffer sniff(bus.dir, pcap);
  CoPeer a(bus.dir, {.node = 5, .heartbeatMs = 100});
  CoPeer b(bus.dir, {.node = 6, .heartbeatMs = 100});
  CoPeer c(bus.dir, {.node = 7, .heartbeatMs = 100});
  CoPeerRunner run({&a, &b, &c});

  ::setenv("CONTROLLER_ROOT", root.dir().c_str(), 1);
  ControllerProc ctl(root);
  ASSERT_TRUE(ctl.Start());
  Link link;
  ASSERT_TRUE(ctl.Connect(link));
  const port2cfg::Result cfg = port2cfg::Build(kConfig);
  ASSERT_TRUE(cfg.ok) << cfg.error;
  const LadAsmResult prog = LadAsm_Assemble(".full\nC %R200\nCOSDOR %R1, %R20\nOUT %R201\nEND\n");
  ASSERT_TRUE(prog.ok) << prog.error;
  const auto block = LadAsm_Block(prog.words, prog.compact);
  // The assembled block starts with 8 bytes of header; only what follows is downloaded as item 0.
  ASSERT_EQ(DownloadWhole(link, {{27, Bytes(cfg.item27.begin(), cfg.item27.end())},
                                 {6, Bytes(cfg.item6.begin(), cfg.item6.end())},
                                 {0, Bytes(block.begin() + 8, block.end())}}),
            Status::Ok);
  ASSERT_EQ(link.SetMode(2), Status::Ok);

  uint32_t status = 0;
  // The state is the top byte of the double word at %R100, that is the high byte of %R101. The
  // last value read stays in status for the failure message.
  WaitUntil([&] { return ((status = Read32(link, R(100))) >> 24) == 5; });
  EXPECT_EQ(status >> 24, 5u) << "the master is Operational; status " << std::hex << status << "\n" << ctl.Stderr();
  // Each slave's word holds its node in the high byte and its boot status in the low one: slave 6
  // booted reads 0x0600.
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(Read16(link, R(104 + i)), (5u + i) << 8) << "slave " << 5 + i << " booted";
  WaitUntil([&] { return a.state() == 5 && b.state() == 5 && c.state() == 5; });
  EXPECT_EQ(a.state(), 5);
  EXPECT_EQ(c.state(), 5);

  // The ladder block reads the vendor ID of slave 5.
  ASSERT_EQ(link.WriteRegister(R(1), 16, {5, 0}), Status::Ok);
  ASSERT_EQ(link.WriteRegister(R(2), 16, {0x18, 0x10}), Status::Ok);
  ASSERT_EQ(link.WriteRegister(R(3), 16, {1, 0}), Status::Ok);
  // Preset to a value other than 0, so that a 0 can only come from the block.
  ASSERT_EQ(link.WriteRegister(R(20), 16, {0xFF, 0}), Status::Ok);
  // The contact closes last, when node, index, sub-index and the status preset are already in
  // place.
  ASSERT_EQ(link.WriteRegister(R(200), 16, {1, 0}), Status::Ok);
  WaitUntil([&] { return Read16(link, R(20)) == 0; });
  EXPECT_EQ(Read16(link, R(20)), 0);
  EXPECT_EQ(Read16(link, R(24)), 0xABCD);
  const uint16_t day = Read16(link, SR(47)), month = Read16(link, SR(48)), year = Read16(link, SR(49));
  ::poll(nullptr, 0, 200);
  // Stopping closes the file, so tshark reads a complete capture.
  sniff.Stop();

  // The checks on registers and slaves have run by now; without tshark only the decoding is
  // skipped.
  if (std::system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "no tshark";
  const std::string base = "tshark -r " + pcap + " -d can.subdissector,canopen -T fields ";
  // Boot order: reset communication to all, then identity, configuration and start of each.
  const std::string nmt = Shell(base + "-Y 'canopen.function_code == 0' -e canopen.nmt_ctrl.cd -e canopen.nmt_ctrl.node_id 2>/dev/null");
  std::istringstream lines(nmt);
  std::vector<std::string> seen;
  for (std::string l; std::getline(lines, l);) seen.push_back(l);
  ASSERT_GE(seen.size(), 4u) << nmt;
  EXPECT_EQ(seen[0], "0x82\t0x00");
  // Each start has to appear after the reset, but the order among the three is left open.
  for (const char* start : {"0x01\t0x05", "0x01\t0x06", "0x01\t0x07"})
    EXPECT_NE(std::find(seen.begin() + 1, seen.end(), start), seen.end()) << start << " missing in\n" << nmt;
  const std::string sdo = Shell(base + "-Y 'can.id == 0x605' -e canopen.sdo.main_idx -e canopen.sdo.sub_idx 2>/dev/null");
  // 24 characters are exactly two lines of 12, so the ladder block's later read of 0x1018 doesn't
  // matter.
  EXPECT_EQ(sdo.substr(0, 24), "0x1018\t0x01\n0x1017\t0x00\n") << "identity, then configuration\n" << sdo;
  // The TIME frame's date as tshark reads it is the controller's date.
  const std::string when = Shell(base + "-Y 'can.id == 0x100' -e canopen.time_stamp 2>/dev/null | head -1");
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char want[32];
  // Adding 11 turns months 1 to 12 into 0 to 11: March gives 14 % 12 = 2. The modulo also keeps a
  // failed read's 0xFFFF inside the table.
  std::snprintf(want, sizeof want, "%s %2u, %u", kMonths[(month + 11) % 12], day, year);
  EXPECT_NE(when.find(want), std::string::npos) << when << " against " << want;
}

}  // namespace
