// The programming link end to end: the controller process, the simulated
// board's pseudo-terminals and the programming-link client.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>

#include "controller_proc.h"
#include "support/wait_until.h"
#include "core/crc16.h"

namespace {

using proglink::Bytes;
using proglink::Link;
using proglink::Status;

Bytes Word(uint16_t v) { return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}; }
uint16_t AsWord(const Bytes& b) { return b.size() >= 2 ? static_cast<uint16_t>(b[0] | (b[1] << 8)) : 0xFFFF; }
constexpr uint32_t kR5 = 32768 + 16 * 4;

// The example's ladder program, I/O and network blocks, as start.sh downloads them.
struct ExampleItems {
  Bytes ladder = ReadFileBytes(std::string(EXAMPLE_DIR) + "/item-0.bin");
  Bytes io = ReadFileBytes(std::string(EXAMPLE_DIR) + "/item-5.bin");
  Bytes net = ReadFileBytes(std::string(EXAMPLE_DIR) + "/item-6.bin");
};

// Stops the controller, downloads the three items under the comm lock and releases it.
void DownloadExample(Link& link, const ExampleItems& ex, std::function<void(uint64_t, uint64_t)> progress = nullptr) {
  ASSERT_FALSE(ex.ladder.empty());
  ASSERT_EQ(DownloadWhole(link, {{0, ex.ladder}, {5, ex.io}, {6, ex.net}}, progress), Status::Ok);
}

TEST(ProgrammingLink, DownloadRunRestartUploadVerifyAndRegisters) {
  TempRoot root;
  const ExampleItems ex;
  const Bytes& ladder = ex.ladder;
  {
    ControllerProc ctl(root);
    ASSERT_TRUE(ctl.Start());
    Link link;
    ASSERT_TRUE(ctl.Connect(link));
    uint64_t seen = 0;
    ASSERT_NO_FATAL_FAILURE(DownloadExample(link, ex, [&](uint64_t d, uint64_t) { seen = d; }));
    EXPECT_EQ(seen, ladder.size());
    ASSERT_EQ(link.SetMode(2), Status::Ok);
    Bytes mode;
    ASSERT_EQ(link.Query(1, {}, &mode), Status::Ok);
    EXPECT_EQ(mode, Bytes{2});
    for (const char* f : {"/mnt/cfg/ladder.pgm", "/mnt/cfg/config.pgm", "/mnt/cfg/autoreg.dta"})
      EXPECT_FALSE(root.read(f).empty()) << f;
    const Bytes stored = ReadFileBytes(root.path("/mnt/cfg/ladder.pgm"));
    ASSERT_EQ(stored.size(), 8 + ladder.size());
    EXPECT_EQ(Bytes(stored.begin() + 8, stored.end()), ladder);
    EXPECT_EQ(stored[0] | (stored[1] << 8), crc16(ladder.data(), static_cast<u32>(ladder.size())));
    // A retained register, saved by the power-fail path.
    ASSERT_EQ(link.WriteRegister(kR5, 16, Word(4321)), Status::Ok);
    Bytes v;
    ASSERT_EQ(link.ReadRegister(kR5, 16, &v), Status::Ok);
    EXPECT_EQ(AsWord(v), 4321);
    EXPECT_EQ(link.ReadRegister(0x7FFFFFF0, 16, &v), Status::Mismatch);  // outside the map: 0x0F
    const int status = ctl.Stop(44);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_FALSE(root.read("/mnt/cfg/saved.dat").empty());
  }
  ControllerProc ctl(root);
  ASSERT_TRUE(ctl.Start());
  Link link;
  ASSERT_TRUE(ctl.Connect(link));
  Bytes v;
  ASSERT_EQ(link.ReadRegister(kR5, 16, &v), Status::Ok);
  EXPECT_EQ(AsWord(v), 4321);
  Bytes up;
  ASSERT_EQ(link.Upload(0, {}, &up), Status::Ok);
  EXPECT_EQ(up, ladder);
  ASSERT_EQ(link.Upload(0, {1}, &up), Status::Ok);
  EXPECT_EQ(up.size(), 8u);
  EXPECT_EQ(link.Verify(0, ladder, {}), Status::Ok);
  Bytes changed = ladder;
  changed[changed.size() / 2] ^= 1;
  EXPECT_EQ(link.Verify(0, changed, {}), Status::Refused);
}

TEST(ProgrammingLink, SecondHostIsToldTheLinkIsBusy) {
  TempRoot root;
  ControllerProc ctl(root);
  ASSERT_TRUE(ctl.Start());
  Link usb, serial;
  ASSERT_TRUE(ctl.Connect(usb));
  ASSERT_TRUE(ctl.Connect(serial, "ttySP0"));
  ASSERT_EQ(usb.CommLock(true), Status::Ok);
  Bytes id;
  EXPECT_EQ(serial.Query(9, {}, &id), Status::Busy);
  ASSERT_EQ(usb.CommLock(false), Status::Ok);
  // The hold ends with the link time-out; then the serial port is served.
  Status s = Status::Busy;
  WaitUntil([&] { return (s = serial.Query(9, {}, &id)) == Status::Ok; });
  EXPECT_EQ(s, Status::Ok);
}

TEST(ProgrammingLink, HostFallingSilentAbortsTheDownload) {
  TempRoot root;
  ControllerProc ctl(root);
  ASSERT_TRUE(ctl.Start());
  Link link;
  ASSERT_TRUE(ctl.Connect(link));
  ASSERT_EQ(link.SetMode(0), Status::Ok);
  ASSERT_EQ(link.CommLock(true), Status::Ok);
  ASSERT_EQ(link.Command(4, {0}, 30000), Status::Ok);
  link.Send(0xFF, Bytes(300, 0x33));
  EXPECT_EQ(link.ReadByte(3000), proglink::kAck);
  // Silence: the controller gives up after its link time-out.
  // Waited for whole: the console may be read between the message's two lines.
  const std::string aborted = "DOWNLOAD ABORTED\nProgram/Graphics may be invalid";
  std::string console;
  WaitUntil([&] { return (console = root.read("/sim/console.log")).find(aborted) != std::string::npos; });
  EXPECT_NE(console.find(aborted), std::string::npos) << console;
  // The interrupted download was dropped: the stored program (the empty one of
  // the first start) is in force and stored.
  WaitUntil([&] { return ReadFileBytes(root.path("/mnt/cfg/ladder.pgm")).size() == 10; });
  EXPECT_EQ(ReadFileBytes(root.path("/mnt/cfg/ladder.pgm")).size(), 10u);
  ctl.Stop(SIGTERM);
  // The next start reports the program fault in its self-test.
  Bytes damaged = ReadFileBytes(root.path("/mnt/cfg/ladder.pgm"));
  damaged[9] ^= 0xFF;
  std::ofstream(root.path("/mnt/cfg/ladder.pgm"), std::ios::binary)
      .write(reinterpret_cast<const char*>(damaged.data()), static_cast<std::streamsize>(damaged.size()));
  ControllerProc again(root);
  ASSERT_TRUE(again.Start());
  const std::string log = root.read("/sim/console.log");
  EXPECT_NE(log.find("User Program\nMemory Error"), std::string::npos);
}

// One flipped byte in the saved register image costs the registers: the stored
// program is kept, the controller says so on its console and the self-test fails.
TEST(ProgrammingLink, DamagedRegisterImageKeepsTheProgram) {
  TempRoot root;
  const ExampleItems ex;
  {
    ControllerProc ctl(root);
    ASSERT_TRUE(ctl.Start());
    Link link;
    ASSERT_TRUE(ctl.Connect(link));
    ASSERT_NO_FATAL_FAILURE(DownloadExample(link, ex));
    ASSERT_EQ(link.WriteRegister(kR5, 16, Word(4321)), Status::Ok);
    EXPECT_TRUE(WIFEXITED(ctl.Stop(44)));
  }
  const Bytes ladderFile = ReadFileBytes(root.path("/mnt/cfg/ladder.pgm")),
              configFile = ReadFileBytes(root.path("/mnt/cfg/config.pgm"));
  Bytes regs = ReadFileBytes(root.path("/mnt/cfg/autoreg.dta"));
  ASSERT_GT(regs.size(), 5000u);
  regs[5000] ^= 0x01;
  std::ofstream(root.path("/mnt/cfg/autoreg.dta"), std::ios::binary)
      .write(reinterpret_cast<const char*>(regs.data()), static_cast<std::streamsize>(regs.size()));
  ::unlink(root.path("/sim/console.log").c_str());

  ControllerProc ctl(root);
  ASSERT_TRUE(ctl.Start());
  Link link;
  ASSERT_TRUE(ctl.Connect(link));
  Bytes up;
  ASSERT_EQ(link.Upload(0, {}, &up), Status::Ok);
  EXPECT_EQ(up, ex.ladder);
  Bytes v;
  ASSERT_EQ(link.ReadRegister(kR5, 16, &v), Status::Ok);
  EXPECT_EQ(AsWord(v), 0);  // the registers are what was lost
  EXPECT_EQ(ReadFileBytes(root.path("/mnt/cfg/ladder.pgm")), ladderFile);
  EXPECT_EQ(ReadFileBytes(root.path("/mnt/cfg/config.pgm")), configFile);
  EXPECT_NE(ctl.Stderr().find("autoreg.dta failed its check"), std::string::npos) << ctl.Stderr();
  const std::string console = root.read("/sim/console.log");
  EXPECT_NE(console.find("Battery\nMissing or Low Voltage"), std::string::npos) << console;
  EXPECT_NE(console.find("*** Self-Test FAILED ***"), std::string::npos) << console;
}

// A download whose tool dies between two items is neither run nor stored: run
// is refused (the proglink tool says why) until the link's silence drops the
// download, and then the stored program runs.
TEST(ProgrammingLink, DownloadCutByItsToolIsNeverRunOrSaved) {
  TempRoot root;
  const ExampleItems ex;
  ControllerProc ctl(root);
  ASSERT_TRUE(ctl.Start());
  {
    Link link;
    ASSERT_TRUE(ctl.Connect(link));
    ASSERT_NO_FATAL_FAILURE(DownloadExample(link, ex));
  }
  // The release is answered once the program is stored.
  ASSERT_TRUE(WaitUntil([&] { return ReadFileBytes(root.path("/mnt/cfg/ladder.pgm")).size() == 8 + ex.ladder.size(); }));
  const Bytes ladderFile = ReadFileBytes(root.path("/mnt/cfg/ladder.pgm"));
  Bytes other = ex.ladder;
  other.insert(other.begin() + 2, {0x09, 0x00});  // another program: an END in front
  {
    Link link;
    ASSERT_TRUE(ctl.Connect(link));
    ASSERT_EQ(link.SetMode(0), Status::Ok);
    // A reply time-out a loaded machine meets: the download is open and unfinished
    // until the refused `mode run` below, not dropped between two of its frames.
    ASSERT_EQ(link.CommLock(true, 10000), Status::Ok);
    ASSERT_EQ(link.Download(0, other, {}, nullptr), Status::Ok);
  }  // the tool is gone before the I/O items
  auto proglink = [&](const char* args) {
    std::string out;
    FILE* p = ::popen((std::string(PROGLINK_BINARY) + " --timeout 20000 --port " + ctl.Port() + " " + args + " 2>&1").c_str(), "r");
    char buf[512];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    const int st = ::pclose(p);
    return std::make_pair(WIFEXITED(st) ? WEXITSTATUS(st) : -1, out);
  };
  const auto refused = proglink("mode run");
  EXPECT_NE(refused.first, 0) << refused.second;
  EXPECT_NE(refused.second.find("unfinished download"), std::string::npos) << refused.second;
  EXPECT_EQ(ReadFileBytes(root.path("/mnt/cfg/ladder.pgm")), ladderFile);
  EXPECT_TRUE(WaitUntil([&] { return root.read("/sim/console.log").find("download incomplete") != std::string::npos; }));
  const auto run = proglink("mode run");
  EXPECT_EQ(run.first, 0) << run.second;
  Link link;
  ASSERT_TRUE(ctl.Connect(link));
  Bytes up;
  ASSERT_EQ(link.Upload(0, {}, &up), Status::Ok);
  EXPECT_EQ(up, ex.ladder) << "the stored program runs";
  EXPECT_EQ(ReadFileBytes(root.path("/mnt/cfg/ladder.pgm")), ladderFile);
}

}  // namespace
