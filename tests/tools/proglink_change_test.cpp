// proglink against a running program: `change` replaces the ladder program on line
// (the controller keeps running, its latches and timers keep their state, the new
// program is the stored one).
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/progstore/controller_proc.h"
#include "tools/ladasm/ladasm.h"
#include "tools/proglink/bitmaps.h"
#include "tools/proglink/link.h"
#include "tools/proglink/online.h"
#include "tools/fake_controller.h"
#include "tools/tool_run.h"
#include "tools/proglink_running.h"

namespace proglink_change_test {

using proglink::Bytes;
using proglink::Link;
using proglink_running::Running;

// A start/stop latch on %Q1 (%I1 starts, %I2 stops) with an on-delay of 600 s on it
// (its time in %R60), and the same program with one rung more: %Q3 follows %Q1.
const char kLatch[] =
    ".compact\n"
    "C %I1; C %Q1; OR; C %I2; ANDN; OUT %Q1\n"
    "C %Q1; TONDS %R60, 6000; OUT %Q2\n";
const std::string kBefore = std::string(kLatch) + "END\n";
const std::string kAfter = std::string(kLatch) + "C %Q1; OUT %Q3\nEND\n";

// Starts the controller with the latch downloaded, running and set (%Q1 on); `stored`
// is the latch as ladasm assembles it, for `verify`.
void RunTheLatch(Running& r, std::string* stored) {
  ASSERT_TRUE(r.ctl.Start());
  const std::string before = r.File("before.lad", kBefore);
  *stored = r.root.dir() + "/before.bin";
  ASSERT_EQ(RunTool({LADASM_BINARY, "asm", before, *stored}, r.root.dir()).code, 0);
  ASSERT_EQ(r.DownloadAndRun(before).code, 0);
  ASSERT_TRUE(r.Set("%I1", "1"));
  ASSERT_TRUE(WaitUntil([&] { return r.Get("%Q1", "1") == 1; }));
}

TEST(ProglinkChange, TheRunningProgramChangesOnLineKeepingItsStateAndIsStored) {
  Running r;
  ASSERT_TRUE(r.ctl.Start());
  ToolResult t = r.DownloadAndRun(r.File("before.lad", kBefore));
  ASSERT_EQ(t.code, 0) << t.err;
  ASSERT_TRUE(r.Set("%I1", "1"));
  ASSERT_TRUE(WaitUntil([&] { return r.Get("%Q1", "1") == 1; }));
  ASSERT_TRUE(r.Set("%I1", "0"));
  ASSERT_TRUE(WaitUntil([&] { return r.Get("%R60") >= 2; })) << "the on-delay counts while %Q1 is on";
  const long timed = r.Get("%R60");

  t = r.Proglink({"change", r.File("after.lad", kAfter)});
  ASSERT_EQ(t.code, 0) << t.out << t.err;
  EXPECT_NE(t.out.find("changed on line"), std::string::npos) << t.out;
  EXPECT_EQ(r.Get("%Q1", "1"), 1) << "the latch set before the change";
  EXPECT_EQ(r.Get("%Q3", "1"), 1) << "the new rung ran";
  const long kept = r.Get("%R60");
  EXPECT_GE(kept, timed) << "the on-delay went on from where it was";
  EXPECT_TRUE(WaitUntil([&] { return r.Get("%R60") > kept; })) << "and keeps counting";
  EXPECT_EQ(r.Get("%Q2", "1"), 0) << "600 s are not over";
  EXPECT_EQ(r.Proglink({"getmode"}).out, "2 run\n");

  // The stored program is the new one: after a restart %Q3 follows the latch.
  r.ctl.Stop(SIGTERM);
  ASSERT_TRUE(r.ctl.Start());
  ASSERT_TRUE(WaitUntil([&] { return r.Proglink({"getmode"}).out == "2 run\n"; }));
  ASSERT_TRUE(r.Set("%I1", "1"));
  EXPECT_TRUE(WaitUntil([&] { return r.Get("%Q3", "1") == 1; }));
}

// Words after END reached by a call (left by RET) and by a jump (left by a jump back
// the scan always takes, C %S7 before it): the change is taken, both run, and the
// latch set before it stays set.
TEST(ProglinkChange, AProgramWithSubroutinesLeftByReturnOrByAJumpBackChangesOnLine) {
  Running r;
  std::string stored;
  ASSERT_NO_FATAL_FAILURE(RunTheLatch(r, &stored));
  const std::string calls = std::string(kLatch) +
                            "C %S7; CALL count\n"
                            "C %S7; JMP away\n"
                            "back: END\n"
                            "count: LD %R70; LDK 1; ADD; ST %R70\n"
                            "C %S7; RET\n"
                            "away: C %Q1; OUT %Q4\n"
                            "C %S7; JMP back\n";
  const ToolResult t = r.Proglink({"change", r.File("calls.lad", calls)});
  ASSERT_EQ(t.code, 0) << t.out << t.err;
  EXPECT_NE(t.out.find("changed on line"), std::string::npos) << t.out;
  EXPECT_TRUE(WaitUntil([&] { return r.Get("%Q4", "1") == 1; })) << "the words the jump reaches ran";
  const long count = r.Get("%R70");
  EXPECT_TRUE(WaitUntil([&] { return r.Get("%R70") > count; })) << "the subroutine runs every scan";
  EXPECT_EQ(r.Get("%Q1", "1"), 1) << "the latch set before the change";
  EXPECT_EQ(r.Proglink({"getmode"}).out, "2 run\n");
}

// A new program the start would not take (a skip past its words, a call into words
// that end without RET) is refused in words, the console says where, and the running
// program goes on as it was.
TEST(ProglinkChange, AProgramCutPastItsWordsIsRefusedInWordsAndTheProgramRunsOn) {
  Running r;
  std::string stored;
  ASSERT_NO_FATAL_FAILURE(RunTheLatch(r, &stored));
  const struct {
    const char* what;
    std::string program;
    const char* console;
  } kCases[] = {
      {"a skip to the end of its words", std::string(kLatch) + "C %I3; SKIP over\nMOVK %R71, 5\nDROP\nEND\nover:\n",
       "(item 26) refused: its skip at word"},
      {"a call into words without RET", std::string(kLatch) + "C %S7; CALL sub\nEND\nsub: MOVK %R71, 5\n",
       "whose words end without RET or END"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const size_t before = r.root.read("/sim/console.log").size();
    const ToolResult t = r.Proglink({"change", r.File("cut.lad", c.program)});
    EXPECT_EQ(t.code, 4) << t.out << t.err;
    EXPECT_NE(t.err.find("the controller does not take the new program as it stands"), std::string::npos) << t.err;
    const std::string console = r.root.read("/sim/console.log").substr(before);
    EXPECT_NE(console.find(c.console), std::string::npos) << console;
    // The stored program stands as it was: nothing may say otherwise.
    EXPECT_EQ(console.find("DOWNLOAD ABORTED"), std::string::npos) << console;
    EXPECT_EQ(r.Proglink({"getmode"}).out, "2 run\n");
    EXPECT_EQ(r.Proglink({"verify", "0", stored}).out, "same\n");
    EXPECT_EQ(r.Get("%Q1", "1"), 1) << "the latch";
  }
}

// The example as the start script runs it, changed on line: its valve latch (set while
// the tank was low) stays set, its one-second tick keeps filling the tank from where it
// was, the new rung shows, and the example changes back the same way.
TEST(ProglinkChange, TheRunningExampleKeepsItsLatchAndTicksThroughAChange) {
  Running r;
  ASSERT_TRUE(r.ctl.Start());
  ToolResult t = r.DownloadAndRun(EXAMPLE_DIR);
  ASSERT_EQ(t.code, 0) << t.err;
  ASSERT_TRUE(WaitUntil([&] { return r.Get("%Q6", "1") == 1; })) << "the valve opens on the empty tank";
  // Above the level that sets the valve, below the one that resets it: only the latch holds it.
  ASSERT_TRUE(r.Set("%R50", "10000", "16"));
  const std::string example = std::string(SOURCE_DIR) + "/tools/example/example.lad";
  std::ifstream in(example);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  const size_t end = text.rfind("\nEND\n");
  ASSERT_NE(end, std::string::npos);
  text.insert(end + 1, "MOVK %R70, 1234\n");
  const long blinks = r.Get("%R2");

  t = r.Proglink({"change", r.File("changed.lad", text)});
  ASSERT_EQ(t.code, 0) << t.out << t.err;
  EXPECT_EQ(r.Get("%R70"), 1234) << "the new rung";
  EXPECT_EQ(r.Get("%Q6", "1"), 1) << "the valve latch";
  const long level = r.Get("%R50");
  EXPECT_GE(level, 10000) << "the tank went on from where it was";
  EXPECT_TRUE(WaitUntil([&] { return r.Get("%R50") > level; })) << "the one-second tick goes on filling it";
  EXPECT_TRUE(WaitUntil([&] { return r.Get("%R2") > blinks; })) << "the blink timers go on";

  t = r.Proglink({"change", example});
  EXPECT_EQ(t.code, 0) << t.err;
  EXPECT_NE(t.out.find("changed on line"), std::string::npos) << t.out;
  EXPECT_EQ(r.Proglink({"verify", "0", std::string(EXAMPLE_DIR) + "/item-0.bin"}).out, "same\n");
  EXPECT_EQ(r.Get("%Q6", "1"), 1);
}

// What cannot change on line is refused, saying what and that a download does it; the
// running program stays as it was.
TEST(ProglinkChange, WhatCannotChangeOnLineIsRefusedAndTheProgramRunsOn) {
  Running r;
  std::string stored;
  ASSERT_NO_FATAL_FAILURE(RunTheLatch(r, &stored));

  std::string full = kAfter;
  full.replace(0, 8, ".full");
  std::ofstream(r.root.dir() + "/net.bin") << "other network";
  ToolResult t = RunTool({T5IMG_BINARY, "asm", r.File("app.t5", "app A\ncycle 0\nvar Count DINT\ntask Main P\nprogram P\nend\n"),
                          r.root.dir() + "/app"},
                         r.root.dir());
  ASSERT_EQ(t.code, 0) << t.err;
  const struct {
    const char* what;
    std::vector<std::string> args;
    const char* says;
  } kCases[] = {
      {"another operand form", {r.File("full.lad", full)}, "uses the .full operand form and the running one the .compact form"},
      {"an IEC application", {r.root.dir() + "/app"}, "the new program is an IEC application: change a running IEC application with `ieclink change`"},
      {"another stored item", {r.File("after.lad", kAfter), "6:" + r.root.dir() + "/net.bin"}, "item 6 (Network Config) differs from the stored one"},
      {"another MQTT configuration", {r.File("after.lad", kAfter), "33:" + r.root.dir() + "/net.bin"}, "item 33 (Mqtt Config) differs from the stored one"},
      {"a program its first scan stops at", {r.File("bad.lad", std::string(kLatch) + ".word 0x0255\nEND\n")},
       "the new program stopped its first scan at a word it could not run: the stored program was loaded back and runs"},
  };
  for (const auto& c : kCases) {
    std::vector<std::string> args{"change"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    t = r.Proglink(args);
    EXPECT_EQ(t.code, 11) << c.what << ": " << t.out << t.err;
    EXPECT_NE(t.err.find(c.says), std::string::npos) << c.what << ": " << t.err;
    EXPECT_EQ(r.Proglink({"getmode"}).out, "2 run\n") << c.what;
    EXPECT_EQ(r.Proglink({"verify", "0", stored}).out, "same\n") << c.what;
    EXPECT_EQ(r.Get("%Q1", "1"), 1) << c.what << ": the latch";
  }
  ASSERT_EQ(r.Proglink({"mode", "stop"}).code, 0);
  t = r.Proglink({"change", r.File("after.lad", kAfter)});
  EXPECT_EQ(t.code, 11);
  EXPECT_NE(t.err.find("the controller is in mode 0, not running"), std::string::npos) << t.err;
  EXPECT_NE(t.err.find("proglink download"), std::string::npos) << t.err;
}

// A program kept as a folder: right after its download every item of the folder
// verifies (the bitmaps as they were sent, slot by slot and their directory), a changed
// slot does not, and the folder with a changed program changes on line.
TEST(ProglinkChange, ADownloadedFolderVerifiesItemByItemAndChangesOnLine) {
  Running r;
  ASSERT_TRUE(r.ctl.Start());
  ToolResult t = r.DownloadAndRun(EXAMPLE_DIR);
  ASSERT_EQ(t.code, 0) << t.err;
  const std::string folder = r.root.dir() + "/project";
  std::filesystem::copy(EXAMPLE_DIR, folder);
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    const std::string name = e.path().filename();
    const std::string item = name.substr(5, name.find('.') - 5);
    t = r.Proglink({"verify", item, e.path()});
    EXPECT_EQ(t.code, 0) << name << ": " << t.out << t.err;
    EXPECT_EQ(t.out, "same\n") << name;
  }

  // One byte of one bitmap other than stored: the item file is sound, the slot differs.
  std::ifstream in(folder + "/item-9.bin", std::ios::binary);
  std::vector<proglink::BitmapSlot> slots;
  std::string why;
  ASSERT_TRUE(proglink::BitmapItem_Parse(Bytes(std::istreambuf_iterator<char>(in), {}), &slots, &why)) << why;
  slots.back().data[slots.back().data.size() / 2] ^= 0x01;
  const Bytes other = proglink::BitmapItem_Build(slots);
  std::ofstream(r.root.dir() + "/other-9.bin", std::ios::binary)
      .write(reinterpret_cast<const char*>(other.data()), static_cast<std::streamsize>(other.size()));
  t = r.Proglink({"verify", "9", r.root.dir() + "/other-9.bin"});
  EXPECT_EQ(t.code, 4) << t.err;
  EXPECT_EQ(t.out, "differs\n");

  // The folder as a project keeps it, its program edited: changed on line.
  const std::string example = std::string(SOURCE_DIR) + "/tools/example/example.lad";
  std::ifstream lad(example);
  std::string text((std::istreambuf_iterator<char>(lad)), {});
  text.insert(text.rfind("\nEND\n") + 1, "MOVK %R70, 1234\n");
  ASSERT_EQ(RunTool({LADASM_BINARY, "asm", r.File("changed.lad", text), folder + "/item-0.bin"}, r.root.dir()).code, 0);
  t = r.Proglink({"change", folder});
  ASSERT_EQ(t.code, 0) << t.out << t.err;
  EXPECT_NE(t.out.find("changed on line"), std::string::npos) << t.out;
  EXPECT_EQ(r.Get("%R70"), 1234);
  t = r.Proglink({"change", EXAMPLE_DIR});
  EXPECT_EQ(t.code, 0) << t.out << t.err;
  EXPECT_EQ(r.Proglink({"verify", "0", std::string(EXAMPLE_DIR) + "/item-0.bin"}).out, "same\n");
}

// What the tool says names each item by what it holds; a code the controller keeps no
// item for, and a bitmap file that is no bitmap item, are refused before the port is used.
TEST(ProglinkChange, ItemsAreNamedAndThoseTheControllerLacksAreRefusedBeforeSending) {
  TempRoot scratch;
  const std::string data = scratch.dir() + "/data.bin", port = scratch.dir() + "/no-port";
  std::ofstream(data) << "some bytes";
  const struct {
    std::vector<std::string> args;
    std::string says;
  } kCases[] = {
      {{"download", "12:" + data}, "item 12 (no such item) not sent: the controller keeps no item 12"},
      {{"change", "30:" + data}, "item 30 (no such item) not sent: the controller keeps no item 30"},
      {{"download", "17:" + data}, "item 17 (I/O Status) not sent: the controller builds it from the I/O configuration"},
      {{"verify", "9", data}, "verify: " + data + ": not a bitmap item"},
  };
  for (const auto& c : kCases) {
    std::vector<std::string> argv{PROGLINK_BINARY, "--port", port};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const ToolResult t = RunTool(argv, scratch.dir());
    EXPECT_EQ(t.code, 8) << c.args[1] << ": " << t.err;
    EXPECT_NE(t.err.find(c.says), std::string::npos) << c.args[1] << ": " << t.err;
  }
}

// A changed program the controller cannot write to its program file runs, and the
// tool says it is not stored; a restart runs the program stored before.
TEST(ProglinkChange, AChangeThatCannotBeStoredIsReportedAsNotStored) {
  Running r;
  std::string stored;
  ASSERT_NO_FATAL_FAILURE(RunTheLatch(r, &stored));
  // The file the program is written through is in the way.
  std::filesystem::create_directories(r.root.path("/mnt/cfg/ladder.pgm.tmp"));

  ToolResult t = r.Proglink({"change", r.File("after.lad", kAfter)});
  EXPECT_EQ(t.code, 11) << t.out << t.err;
  EXPECT_EQ(t.out.find("is the stored program"), std::string::npos) << t.out;
  EXPECT_NE(t.err.find("the new program runs, but the controller could not write its program file"),
            std::string::npos)
      << t.err;
  EXPECT_NE(t.err.find("a restart would run the program stored before"), std::string::npos) << t.err;
  EXPECT_EQ(r.Get("%Q3", "1"), 1) << "the new program runs";
  EXPECT_EQ(r.Proglink({"getmode"}).out, "2 run\n");

  r.ctl.Stop(SIGTERM);
  std::filesystem::remove(r.root.path("/mnt/cfg/ladder.pgm.tmp"));
  ASSERT_TRUE(r.ctl.Start());
  EXPECT_EQ(r.Proglink({"verify", "0", stored}).out, "same\n") << "the program stored before runs after a restart";
}

// The tool's wait for the scan runs out just as the scan installs the change: the tool
// leaves on-line mode, the controller stores what it installed, and the tool's last word
// is that (not "the running program is unchanged").
TEST(ProglinkChange, AWaitThatRunsOutAsTheChangeInstallsEndsWithWhatTheControllerDid) {
  Running r;
  ASSERT_TRUE(r.ctl.Start());
  ASSERT_EQ(r.DownloadAndRun(r.File("before.lad", kBefore)).code, 0);
  const LadAsmResult after = LadAsm_AssembleProgram(kAfter);
  ASSERT_TRUE(after.ok) << after.error;
  const std::vector<uint8_t> payload = LadAsm_Payload(after);
  int code = -1;
  std::string out, err;
  {  // the tool's link, closed before the next tool opens the port
    Link link;
    ASSERT_TRUE(r.ctl.Connect(link));
    link.SetTimeoutMs(20000);
    auto handshake = [&] {
      Bytes v;
      return link.ReadRegister(0x10030000, 16, &v) == proglink::Status::Ok && v.size() == 2 ? v[0] | (v[1] << 8) : -1;
    };
    // The clock stands still until the first read of the handshake found the change not yet
    // installed; then, once the scan installed it, the whole wait has passed.
    int calls = 0;
    proglink::Online_SetClock([&]() -> int64_t {
      if (++calls == 2) {
        EXPECT_TRUE(WaitUntil([&] {
          const int h = handshake();
          return h >= 0 && ((h & 0x04) || (h & 0xFF) == 0);
        }));
      }
      return calls < 2 ? 0 : 20000;
    });
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    code = proglink::Online_Change(link, {{0, Bytes(payload.begin(), payload.end())}},
                                   [](const std::function<proglink::Status()>& e, int* tries) {
                                     ++*tries;
                                     return e();
                                   });
    out = testing::internal::GetCapturedStdout();
    err = testing::internal::GetCapturedStderr();
    proglink::Online_SetClock(nullptr);
  }
  EXPECT_EQ(code, 0) << out << err;
  EXPECT_NE(out.find("changed on line: the new program (" + std::to_string(payload.size()) +
                     " bytes) runs and is the stored program"),
            std::string::npos)
      << out << err;
  EXPECT_EQ(r.Proglink({"getmode"}).out, "2 run\n");
  const std::string stored = r.root.dir() + "/after.bin";
  ASSERT_EQ(RunTool({LADASM_BINARY, "asm", r.File("after.lad", kAfter), stored}, r.root.dir()).code, 0);
  EXPECT_EQ(r.Proglink({"verify", "0", stored}).out, "same\n");
  r.ctl.Stop(SIGTERM);
  ASSERT_TRUE(r.ctl.Start());
  EXPECT_EQ(r.Proglink({"verify", "0", stored}).out, "same\n") << "stored: a restart runs it";
}

}  // namespace proglink_change_test
