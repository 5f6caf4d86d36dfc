// The example IEC application in the real controller: downloaded as item 0, run,
// stopped and run again, and cut off by a power failure.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "controller_proc.h"
#include "support/wait_until.h"
#include "t5img/t5img.h"

namespace {

using proglink::Bytes;
using proglink::Link;
using proglink::Status;

std::string Shell(const std::string& cmd) {
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  std::string out;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

uint32_t Get(Link& link, const char* reg, uint8_t bits = 16) {
  uint32_t addr = 0;
  EXPECT_TRUE(proglink::ParseRegister(reg, &addr)) << reg;
  Bytes v;
  if (link.ReadRegister(addr, bits, &v) != Status::Ok) return 0xFFFFFFFF;
  uint32_t r = 0;
  for (size_t i = 0; i < v.size() && i < 4; ++i) r |= static_cast<uint32_t>(v[i]) << (8 * i);
  return r;
}

bool Set(Link& link, const char* reg, uint32_t value, uint8_t bits = 16) {
  uint32_t addr = 0;
  if (!proglink::ParseRegister(reg, &addr)) return false;
  Bytes b;
  for (uint32_t i = 0; i < (bits + 7u) / 8; ++i) b.push_back(static_cast<uint8_t>(value >> (8 * i)));
  return link.WriteRegister(addr, bits, b) == Status::Ok;
}

uint32_t Get32(const Bytes& b, size_t at) {
  uint32_t v = 0;
  if (at + 4 <= b.size()) std::memcpy(&v, &b[at], 4);
  return v;
}

TEST(IecController, ExampleRunsAndKeepsItsDatabaseAndRetainsOverStopsAndPowerCuts) {
  TempRoot root;
  const Bytes item = ReadFileBytes(IEC_EXAMPLE_DIR "/item-0.bin");
  ASSERT_FALSE(item.empty());
  ControllerProc ctl(root);
  ASSERT_TRUE(ctl.Start());
  Link link;
  ASSERT_TRUE(ctl.Connect(link));
  ASSERT_EQ(DownloadWhole(link, {{0, item}}), Status::Ok);
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(link.SetMode(2), Status::Ok);
  EXPECT_TRUE(WaitUntil([&] { return root.read("/mnt/cfg/t5info.txt").find("T5 runtime") != std::string::npos; }));
  EXPECT_FALSE(root.read("/mnt/cfg/t5.cod").empty());
  // What the download's own start and stop left is not what this run saves.
  std::remove(root.path("/mnt/cfg/t5.hot").c_str());
  std::remove(root.path("/mnt/cfg/t5.ret").c_str());
  ASSERT_EQ(link.SetMode(0), Status::Ok);
  const auto ran = std::chrono::steady_clock::now() - started;
  // Run again: the runtime is stopped (its database and retains saved) and reopened.
  ASSERT_EQ(link.SetMode(2), Status::Ok);
  ASSERT_TRUE(WaitUntil([&] { return !root.read("/mnt/cfg/t5.hot").empty(); }));
  EXPECT_FALSE(root.read("/mnt/cfg/t5.ret").empty());
  const Bytes hot = ReadFileBytes(root.path("/mnt/cfg/t5.hot"));
  const uint32_t status = Get32(hot, 0);
  ASSERT_LT(status + 248u, hot.size());
  EXPECT_STREQ(reinterpret_cast<const char*>(&hot[status]), "Example");
  // The seconds counter never runs ahead of the time the application ran.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(ran).count();
  EXPECT_LE(Get32(hot, status + 240), static_cast<uint32_t>(secs) + 1);
  EXPECT_NE(Get32(hot, status + 28), 0u);  // it cycled: the tick of its last cycle
  // A power cut saves the running application the same way.
  std::remove(root.path("/mnt/cfg/t5.hot").c_str());
  std::remove(root.path("/mnt/cfg/t5.ret").c_str());
  const int st = ctl.Stop(44);
  EXPECT_TRUE(WIFEXITED(st));
  EXPECT_FALSE(root.read("/mnt/cfg/t5.hot").empty());
  EXPECT_FALSE(root.read("/mnt/cfg/t5.ret").empty());
  // The sanitizer build reports faults of the controller on its standard error.
  EXPECT_EQ(ctl.Stderr().find("runtime error"), std::string::npos) << ctl.Stderr();
  EXPECT_EQ(ctl.Stderr().find("Sanitizer"), std::string::npos) << ctl.Stderr();
}

// While another host holds the programming link, a read on a second port cannot learn
// whether an IEC application is loaded: the tool says the link is busy after its tries,
// never that no application is loaded; once the link is free the same read answers.
TEST(IecController, ABusyLinkIsNotReportedAsNoApplication) {
  TempRoot root;
  const Bytes item = ReadFileBytes(IEC_EXAMPLE_DIR "/item-0.bin");
  ASSERT_FALSE(item.empty());
  ControllerProc ctl(root);
  ASSERT_TRUE(ctl.Start());
  Link link;
  ASSERT_TRUE(ctl.Connect(link));
  ASSERT_EQ(DownloadWhole(link, {{0, item}}), Status::Ok);
  ASSERT_EQ(link.SetMode(2), Status::Ok);
  // The node is asked on the free port; the busy one is told it.
  const std::string node = Shell(std::string(PROGLINK_BINARY) + " --port " + ctl.Port() + " id");
  const std::string get = "(" + std::string(PROGLINK_BINARY) + " --node " + node.substr(0, node.find('\n')) +
                          " --timeout 2000 --port " + ctl.Port("ttySP0") + " get IEC:DINT:3 32; echo rc=$?)";
  ASSERT_EQ(link.CommLock(true), Status::Ok);
  const std::string busy = Shell(get);
  EXPECT_NE(busy.find("cannot tell whether an IEC application is loaded (read of item 0's length and CRC, %SR11..23): link busy"),
            std::string::npos) << busy;
  EXPECT_NE(busy.find("16 tries"), std::string::npos) << busy;
  EXPECT_EQ(busy.find("no IEC application"), std::string::npos) << busy;
  EXPECT_NE(busy.find("rc=6"), std::string::npos) << busy;
  ASSERT_EQ(link.CommLock(false), Status::Ok);
  EXPECT_EQ(Shell(get), "1\nrc=0\n");  // Step, the DINT after the retained ones
  EXPECT_EQ(ctl.Stderr().find("Sanitizer"), std::string::npos) << ctl.Stderr();
}

// The example's bound points and its two unbound counters, read by IEC-form
// reference through the proglink tool. Indexes count from 1 in each table,
// retained variables first: Kept is DINT 2 (after Total), Fresh DINT 8 (after
// Total, Kept, Step, Scans, Gain, Level and Half).
TEST(IecController, BoundPointsFollowEachScanAndOnlyTheRetainCounterSurvivesAPowerCut) {
  TempRoot root;
  const Bytes item = ReadFileBytes(IEC_EXAMPLE_DIR "/item-0.bin");
  ASSERT_FALSE(item.empty());
  ControllerProc ctl(root);
  ASSERT_TRUE(ctl.Start());
  auto proglinkGet = [&](const std::string& ref) {
    const std::string out = Shell(std::string(PROGLINK_BINARY) + " --timeout 30000 --port " + ctl.Port() + " get " + ref + " 32");
    char* end = nullptr;
    const unsigned long v = std::strtoul(out.c_str(), &end, 10);
    return end != out.c_str() && *end == '\n' ? static_cast<uint32_t>(v) : 0xFFFFFFFFu;
  };
  {
    Link link;
    ASSERT_TRUE(ctl.Connect(link));
    ASSERT_EQ(DownloadWhole(link, {{0, item}}), Status::Ok);
    ASSERT_EQ(link.SetMode(2), Status::Ok);
    // Inputs set over the link reach the outputs through the program's copies.
    const char* in[] = {"%I1", "%I2", "%I3", "%I4", "%I5", "%I6", "%I7", "%I8"};
    const char* out[] = {"%Q1", "%Q2", "%Q3", "%Q4", "%Q5", "%Q6", "%Q7", "%Q8"};
    for (const uint32_t pattern : {0xA5u, 0x5Au, 0xFFu, 0x00u}) {
      for (int k = 0; k < 8; ++k) ASSERT_TRUE(Set(link, in[k], pattern >> k & 1, 1));
      ASSERT_TRUE(Set(link, "%AI1", pattern * 100 + 7));
      EXPECT_TRUE(WaitUntil([&] {
        for (int k = 0; k < 8; ++k)
          if (Get(link, out[k], 1) != (pattern >> k & 1)) return false;
        return Get(link, "%AQ1") == pattern * 100 + 7;
      })) << "pattern " << pattern << ": %Q1-8 = " << Get(link, "%Q1", 8) << ", %AQ1 = " << Get(link, "%AQ1");
      // The bound input variables follow the registers too.
      EXPECT_EQ(Get(link, "IEC:BOOL:2", 8), 0u + (pattern & 1)) << "In1, the BOOL after Run";
    }
  }
  // Both counters run (from the same first cycle, so they stay about equal).
  uint32_t keptBefore = 0;
  ASSERT_TRUE(WaitUntil([&] {
    keptBefore = proglinkGet("IEC:DINT:2");
    return keptBefore != 0xFFFFFFFFu && keptBefore > 50 && proglinkGet("IEC:DINT:8") > 50;
  }));
  ASSERT_EQ(Shell("CONTROLLER_ROOT=" + root.dir() + " " BOARD_TOOL " power-cut"), "");
  const int st = ctl.Stop(0);  // the controller ends on its own after the power-fail notice
  EXPECT_TRUE(WIFEXITED(st));
  ASSERT_TRUE(ctl.Start());
  uint32_t fresh = 0xFFFFFFFFu, kept = 0xFFFFFFFFu;
  ASSERT_TRUE(WaitUntil([&] {
    fresh = proglinkGet("IEC:DINT:8");
    kept = proglinkGet("IEC:DINT:2");  // read after: it has counted at least as many cycles
    return fresh != 0xFFFFFFFFu && kept != 0xFFFFFFFFu && fresh > 0;
  }));
  // The retained counter went on from where the cut left it; the plain one began
  // again at 0 (had it gone on too, the two would still be about equal).
  EXPECT_GE(kept - fresh, keptBefore) << "kept " << kept << " fresh " << fresh;
  EXPECT_EQ(ctl.Stderr().find("runtime error"), std::string::npos) << ctl.Stderr();
  EXPECT_EQ(ctl.Stderr().find("Sanitizer"), std::string::npos) << ctl.Stderr();
}

}  // namespace

namespace {

// The controller's own blocks in a downloaded application: SETPID and PID_IND run a
// loop on bound analog points, WRITE_CF writes bound words to the card.
std::string BlocksApp() {
  std::string t =
      "app Blocks\ncycle 0\nclass SETPID\nclass PID_IND\nclass WRITE_CF\n"
      "instance S SETPID\ninstance L PID_IND\ninstance W WRITE_CF\n"
      "var Status DINT\nvar Words DINT = 16\nvar Type16 DINT = 5\nvar Replace DINT = 3\nvar Text DINT = 1\n";
  for (int i = 0; i < 16; ++i) t += "var B" + std::to_string(i) + " INT\n";
  // Period 100 ms, no dead band, Kp 1.00, no integral, output 0..10000.
  const int words[10] = {10, 0, 0, 100, 0, 0, 0, 10000, 0, 0};
  for (int i = 0; i < 10; ++i) t += "var P" + std::to_string(i) + " INT = " + std::to_string(words[i]) + "\n";
  t += "var Off BOOL\nvar En BOOL\nvar Flag BOOL\nvar Sp INT\nvar Pv INT\nvar Out INT\n"
       "var D0 INT\nvar D1 INT\nvar D2 INT\nvar D3 INT\nvar Count INT = 4\nvar PerLine INT = 4\n"
       "var Name STRING cap 16 = \"A:\\PID.CSV\"\n"
       "program P\n"
       "  op 287 S 16 B0 Words P0 P1 P2 P3 P4 P5 P6 P7 P8 P9 Off Off Off Off\n"
       "  op 287 L 8 B0 Words Sp Pv Off Off Off Out\n"
       "  op 287 W 12 11 En Replace Type16 Name D0 4 Count PerLine Text Flag Status\n"
       "end\n"
       "bind 1344 En\nbind 5440 Sp\nbind 5441 Pv\nbind 5442 D0\nbind 5443 D1\nbind 5444 D2\nbind 5445 D3\n"
       "bind 5952 Out\n";
  return t;
}

TEST(IecController, PidAndCardFileBlocksRunInTheController) {
  const T5ImgResult app = T5Img_Assemble(BlocksApp());
  ASSERT_FALSE(app.image.empty()) << app.error;
  const std::vector<uint8_t> item0 = T5Img_Item0(app);
  TempRoot root;
  ControllerProc ctl(root);
  ASSERT_TRUE(ctl.Start());
  ASSERT_EQ(Shell("CONTROLLER_ROOT=" + root.dir() + " " BOARD_TOOL " card insert sd"), "board: insert sd: done\n");
  Link link;
  ASSERT_TRUE(ctl.Connect(link));
  ASSERT_EQ(DownloadWhole(link, {{0, Bytes(item0.begin(), item0.end())}}), Status::Ok);
  ASSERT_EQ(link.SetMode(2), Status::Ok);
  // Proportional only: the output is the error.
  ASSERT_TRUE(Set(link, "%AI1", 1000));
  ASSERT_TRUE(Set(link, "%AI2", 0));
  EXPECT_TRUE(WaitUntil([&] { return Get(link, "%AQ1") == 1000; })) << Get(link, "%AQ1");
  ASSERT_TRUE(Set(link, "%AI2", 400));
  EXPECT_TRUE(WaitUntil([&] { return Get(link, "%AQ1") == 600; })) << Get(link, "%AQ1");
  // %I1 enables the write of %AI3-6 to the card; the status shows the count written.
  for (const auto& [reg, v] : {std::pair{"%AI3", 11}, {"%AI4", 22}, {"%AI5", 33}, {"%AI6", 44}}) ASSERT_TRUE(Set(link, reg, v));
  ASSERT_TRUE(Set(link, "%I1", 1, 1));
  EXPECT_TRUE(WaitUntil([&] { return Get(link, "IEC:DINT:1", 32) == (4u << 16); })) << Get(link, "IEC:DINT:1", 32);
  EXPECT_EQ(root.read("/sim/cards/sd/PID.CSV"), "11,22,33,44,");
  EXPECT_EQ(ctl.Stderr().find("runtime error"), std::string::npos) << ctl.Stderr();
  EXPECT_EQ(ctl.Stderr().find("Sanitizer"), std::string::npos) << ctl.Stderr();
}

}  // namespace

namespace {

// Indirect access through the image's external-variable list and a CT segment with
// initial values, in the controller; then an application whose function is missing:
// the VM stops it and the controller says so and leaves run mode.
TEST(IecController, IndirectAccessAndCtValuesRunAndAStoppedApplicationLeavesRun) {
  const T5ImgResult app = T5Img_Assemble(
      "app Xv\nxv 3 A D\nct 16\nctinit 0 42 0 0 0\n"
      "var A DINT = 7\nvar B DINT\nvar C DINT\nvar D DINT\nvar Off DINT = 0\n"
      "program P\n op 426 1 B\n op 531 2 C Off\n op 432 2 C\nend\n");
  ASSERT_FALSE(app.image.empty()) << app.error;
  const T5ImgResult bad = T5Img_Assemble("app Bad\nvar X DINT\nprogram P\n op 285 4000 0\nend\n");
  ASSERT_FALSE(bad.image.empty()) << bad.error;
  TempRoot root;
  ControllerProc ctl(root);
  ASSERT_TRUE(ctl.Start());
  Link link;
  ASSERT_TRUE(ctl.Connect(link));
  auto install = [&](const T5ImgResult& r) {
    const std::vector<uint8_t> item0 = T5Img_Item0(r);
    ASSERT_EQ(DownloadWhole(link, {{0, Bytes(item0.begin(), item0.end())}}), Status::Ok);
    ASSERT_EQ(link.SetMode(2), Status::Ok);
  };
  install(app);
  EXPECT_TRUE(WaitUntil([&] { return Get(link, "IEC:DINT:4", 32) == 42; })) << Get(link, "IEC:DINT:4", 32);
  EXPECT_EQ(Get(link, "IEC:DINT:2", 32), 7u);   // B read A through entry 1
  EXPECT_EQ(Get(link, "IEC:DINT:3", 32), 42u);  // C from the CT segment's initial value
  EXPECT_EQ(Get(link, "%SR5"), 2u);
  EXPECT_EQ(Get(link, "%SR4") & 0x0100, 0u);

  install(bad);
  EXPECT_TRUE(WaitUntil([&] { return Get(link, "%SR5") == 0; })) << "still in run";
  EXPECT_TRUE(Get(link, "%SR4") & 0x0100);
  EXPECT_EQ(Get(link, "%SR53", 32), 17u << 16 | 4000);
  EXPECT_NE(root.read("/sim/console.log").find("IEC application stopped: standard function failed or missing"),
            std::string::npos)
      << root.read("/sim/console.log");
  // The tool reads %SR53..54 as the runtime's stop code, not as a ladder word.
  const std::string run = Shell(std::string(PROGLINK_BINARY) + " --timeout 30000 --port " + ctl.Port() + " mode run");
  EXPECT_NE(run.find("IEC application stopped; %SR53..54 = 1118112 (error code x 65536 + argument)"),
            std::string::npos) << run;
  EXPECT_NE(run.find("standard function failed or missing (error 17, argument 4000)"), std::string::npos) << run;
  EXPECT_EQ(run.find("ladder fault"), std::string::npos) << run;
  EXPECT_EQ(ctl.Stderr().find("Sanitizer"), std::string::npos) << ctl.Stderr();
}

}  // namespace
