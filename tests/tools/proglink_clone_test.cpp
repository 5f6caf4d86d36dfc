// The clone on the SD card from the workstation (`proglink clone save|load`), on the
// example tools/start.sh runs: it loads whole or not at all, leaves the board's clock
// as it runs, and with the card's recipe file it carries a plant from one controller
// to a wiped one, as docs/proglink.md's backup section shows.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <iterator>
#include <string>

#include "core/item_default.h"
#include "proglink_running.h"
#include "tests/tools/slow_storage.h"
#include "tools/proglink/items.h"

// The source compiles in one batch with others of its program: its helpers keep to
// its own namespace.
namespace proglink_clone_test {
namespace {

using proglink_running::Running;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The example board (its I/O module in slot 0) with an SD card, started (on storage
// whose syncs wait as the file `slow` says, when one is named).
void StartWithACard(Running& r, const std::string& slow = "") {
  ::mkdir(r.root.path("/sim").c_str(), 0755);
  std::ofstream(r.root.path("/sim/board.conf"), std::ios::app) << "io_slot0=0xA20F\n";
  ASSERT_TRUE(slow.empty() ? r.ctl.Start() : StartOnSlowStorage(r.ctl, slow));
  const ToolResult card =
      RunTool({"/usr/bin/env", "CONTROLLER_ROOT=" + r.root.dir(), BOARD_BINARY, "card", "insert", "sd"}, r.root.dir());
  ASSERT_EQ(card.code, 0) << card.err;
  ASSERT_TRUE(WaitUntil([&] { return r.Get("%SR175") == 0; })) << "the card is ready";
}

void RunTheExample(Running& r) {
  const ToolResult t = r.DownloadAndRun(EXAMPLE_DIR);
  ASSERT_EQ(t.code, 0) << t.err;
}

// Every item the example downloads reads back the same.
void ExpectTheExample(Running& r) {
  const ToolResult v = r.Proglink({"verify", EXAMPLE_DIR});
  EXPECT_EQ(v.code, 0) << v.out << v.err;
  EXPECT_EQ(v.out.find("differs"), std::string::npos) << v.out;
}

// Saved, then loaded back over a changed register and a clock set years ahead: every
// item (the bitmaps too) and the register come back, the clock stays where it was set,
// and the next start finds no damaged block.
TEST(ProglinkClone, TheExampleLoadsBackWholeAndTheClockStaysAsItRuns) {
  Running r;
  StartWithACard(r);
  RunTheExample(r);
  ASSERT_TRUE(r.Set("%R800", "4321", "16"));
  const ToolResult save = r.Proglink({"clone", "save"});
  ASSERT_EQ(save.code, 0) << save.err;
  EXPECT_EQ(save.out, "clone saved: A:\\AUTOLOAD.PGM (the program) and A:\\clone.dat (the registers)\n");
  ASSERT_TRUE(r.Set("%R800", "7", "16"));
  ASSERT_EQ(r.Proglink({"clock", "set", "2031-05-06", "07:08:09"}).code, 0);

  const ToolResult load = r.Proglink({"clone", "load"});
  ASSERT_EQ(load.code, 0) << load.err;
  ExpectTheExample(r);
  EXPECT_EQ(r.Get("%R800"), 4321) << "the clone's registers";
  EXPECT_TRUE(WaitUntil([&] { return r.Get("%SR5") == 2; })) << "the clone ran when it was saved";
  const std::string clock = r.Proglink({"clock"}).out;
  EXPECT_NE(clock.find("local 2031-05-06 07:"), std::string::npos) << clock;
  EXPECT_NE(clock.find("UTC   2031-05-0"), std::string::npos) << clock;
  EXPECT_NE(r.root.read("/sim/console.log").find("clone loaded: "), std::string::npos) << r.root.read("/sim/console.log");

  // A crash right after the load does not load the clone again at the next start: the
  // request belonged to the run that asked it. %SR164 is read before the console, so a
  // load that ended before the read has said so there.
  r.ctl.Stop(SIGKILL);
  const size_t killed = r.root.read("/sim/console.log").size();
  ASSERT_TRUE(r.ctl.Start());
  EXPECT_EQ(r.Get("%SR164") & 0x200, 0) << "a load is asked at the start";
  const std::string since = r.root.read("/sim/console.log").substr(killed);
  EXPECT_EQ(since.find("clone loaded"), std::string::npos) << since;

  // What the load stored starts: no block is damaged, the self-test passes.
  r.ctl.Stop(SIGTERM);
  ASSERT_TRUE(r.ctl.Start());
  EXPECT_EQ(r.ctl.Stderr().find("damaged"), std::string::npos) << r.ctl.Stderr();
  EXPECT_EQ(r.Get("%SR4") & 0x4000, 0) << "graphics failed their check";
  ExpectTheExample(r);
}

// A clone whose register image is damaged is not loaded at all: the controller keeps
// the program and the registers it has, says so, and %SR164 tells the failure.
TEST(ProglinkClone, AClonePartlyDamagedLoadsNothing) {
  Running r;
  StartWithACard(r);
  RunTheExample(r);
  ASSERT_EQ(r.Proglink({"clone", "save"}).code, 0);
  const std::string dat = r.root.path("/sim/cards/sd/CLONE.DAT");
  std::string image = ReadAll(dat);
  ASSERT_EQ(image.size(), 109176u + 2);
  image[5000] = static_cast<char>(image[5000] ^ 1);
  std::ofstream(dat, std::ios::binary | std::ios::trunc) << image;
  const std::string latch = std::string(SOURCE_DIR) + "/tools/example/latch.lad";
  ASSERT_EQ(r.Proglink({"--quiet", "download", latch}).code, 0);
  ASSERT_TRUE(r.Set("%R800", "7", "16"));

  const ToolResult load = r.Proglink({"clone", "load"});
  EXPECT_EQ(load.code, 16) << load.out << load.err;
  EXPECT_NE(load.err.find("not loaded"), std::string::npos) << load.err;
  // The tool says the controller's own cause, as its console has it.
  EXPECT_NE(load.err.find("clone load failed: A:\\clone.dat is damaged"), std::string::npos) << load.err;
  EXPECT_EQ(r.Get("%SR164") & 0xA00, 0x800);
  EXPECT_EQ(r.Proglink({"verify", "0", latch}).code, 0) << "the program it had";
  EXPECT_EQ(r.Get("%R800"), 7) << "the registers it had";
  EXPECT_NE(r.root.read("/sim/console.log").find("clone load failed: A:\\clone.dat is damaged"), std::string::npos)
      << r.root.read("/sim/console.log");
}

// While a clone loads (the example's `proglink set %SR164 512`), a tool that asks is
// told that the controller is loading a clone, never that nothing answers on its port
// (a port handed to the IEC runtime) or that another host holds the link. The load is
// held in one of its saves by storage that syncs only when the test lets it.
TEST(ProglinkClone, WhileACloneLoadsAToolIsToldSo) {
  Running r;
  const std::string slow = r.root.path("/slow-sync");
  StartWithACard(r, slow);
  RunTheExample(r);
  ASSERT_EQ(r.Proglink({"clone", "save"}).code, 0);
  const size_t before = r.root.read("/sim/console.log").size();
  ASSERT_TRUE(r.Set("%SR164", "512", "16"));
  // From the request on, every sync waits: the load's (its check of the clone flushes
  // the card, its stop saves the registers) and the example's own card writes; the first
  // holds the controller while the load is under way.
  std::ofstream(slow) << 600000;
  ASSERT_TRUE(WaitUntil([&] { return ::access((slow + ".syncing").c_str(), F_OK) == 0; }))
      << r.root.read("/sim/console.log").substr(before);
  for (const char* command : {"getmode", "verify"}) {
    std::vector<std::string> args = {PROGLINK_BINARY, "--timeout", "1000", "--port", r.ctl.Port(), command};
    if (std::string(command) == "verify") args.insert(args.end(), {"9", std::string(EXAMPLE_DIR) + "/item-9.bin"});
    const ToolResult t = RunTool(args, r.root.dir());
    EXPECT_NE(t.code, 0) << command;
    EXPECT_NE(t.err.find("the controller is loading a clone"), std::string::npos) << command << ": " << t.err;
    EXPECT_EQ(t.err.find("answers as the controller"), std::string::npos) << command << ": " << t.err;
    EXPECT_EQ(t.err.find("holds the link"), std::string::npos) << command << ": " << t.err;
  }
  std::ofstream(slow, std::ios::trunc) << 0;
  ASSERT_TRUE(WaitUntil([&] { return r.root.read("/sim/console.log").find("clone loaded: ", before) != std::string::npos; }))
      << r.root.read("/sim/console.log").substr(before);
  ExpectTheExample(r);
}

// docs/proglink.md's backup of a plant: the clone and the recipe file fetched to the
// workstation, put on a wiped controller's card and loaded there: the program, the
// registers and the recipe file are the first controller's.
TEST(ProglinkClone, ThePlantMovesToAWipedControllerWithItsRegistersAndRecipes) {
  Running first;
  StartWithACard(first);
  RunTheExample(first);
  ASSERT_TRUE(first.Set("%R800", "4321", "16"));
  const std::string recipe = "Recipe,Sugar,Flour\r\nBread,500,1000\r\n";
  const std::string local = first.File("EXAMPLE.CSV", recipe);
  ASSERT_EQ(first.Proglink({"file", "mkdir", "A:\\RECIPES"}).code, 0);
  ASSERT_EQ(first.Proglink({"file", "put", local, "A:\\RECIPES\\EXAMPLE.CSV"}).code, 0);

  const std::string backup = first.Scratch("plant");
  ASSERT_EQ(first.Proglink({"clone", "save"}).code, 0);
  for (const auto& [remote, name] : std::vector<std::pair<std::string, std::string>>{
           {"A:\\AUTOLOAD.PGM", "AUTOLOAD.PGM"}, {"A:\\clone.dat", "clone.dat"}, {"A:\\RECIPES\\EXAMPLE.CSV", "EXAMPLE.CSV"}}) {
    const ToolResult t = first.Proglink({"file", "get", remote, backup + "/" + name});
    ASSERT_EQ(t.code, 0) << remote << ": " << t.err;
  }

  Running second;
  StartWithACard(second);
  for (const auto& [name, remote] : std::vector<std::pair<std::string, std::string>>{
           {"AUTOLOAD.PGM", "A:\\AUTOLOAD.PGM"}, {"clone.dat", "A:\\clone.dat"}}) {
    const ToolResult t = second.Proglink({"file", "put", backup + "/" + name, remote});
    ASSERT_EQ(t.code, 0) << remote << ": " << t.err;
  }
  ASSERT_EQ(second.Proglink({"file", "mkdir", "A:\\RECIPES"}).code, 0);
  ASSERT_EQ(second.Proglink({"file", "put", backup + "/EXAMPLE.CSV", "A:\\RECIPES\\EXAMPLE.CSV"}).code, 0);
  const ToolResult load = second.Proglink({"clone", "load"});
  ASSERT_EQ(load.code, 0) << load.err;

  ExpectTheExample(second);
  EXPECT_EQ(second.Get("%R800"), 4321);
  EXPECT_EQ(ReadAll(second.root.path("/sim/cards/sd/RECIPES/EXAMPLE.CSV")), recipe);
  EXPECT_TRUE(WaitUntil([&] { return second.Get("%SR5") == 2; })) << "running, as the first was";
}

// A clone is the card's whole project. Loaded on a controller that ran the example,
// the items it has no table for (the example's e-mail, logins, bitmaps, ...) are
// cleared to the controller's own default, as `download --clear-missing` clears what a
// folder lacks, said on the console and stored. Load Clone, the system menu's clone
// page and the autoload of A:\AUTOLOAD.PGM all load a clone this one way.
TEST(ProglinkClone, ItemsTheCloneLacksAreClearedToTheControllersDefault) {
  Running r;
  StartWithACard(r);
  RunTheExample(r);
  ASSERT_EQ(r.Proglink({"clone", "save"}).code, 0);
  // The user's own project: the example's clone with its ladder, security, I/O and
  // network tables alone.
  const std::string pgm = r.root.path("/sim/cards/sd/AUTOLOAD.PGM");
  const std::string file = ReadAll(pgm);
  ASSERT_GT(file.size(), 84u);
  std::string own = file.substr(0, 84);
  uint16_t kept = 0;
  auto u32At = [&](size_t at) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(file[at + i])) << (8 * i);
    return v;
  };
  for (size_t at = 84; at + 12 <= file.size();) {
    const int item = static_cast<uint8_t>(file[at]) | static_cast<uint8_t>(file[at + 1]) << 8;
    const size_t whole = 12 + u32At(at + 8) + 2;
    if (item == 0 || item == 4 || item == 5 || item == 6) {
      own += file.substr(at, whole);
      ++kept;
    }
    at += whole;
  }
  own[4] = static_cast<char>(kept);
  own[5] = static_cast<char>(kept >> 8);
  std::ofstream(pgm, std::ios::binary | std::ios::trunc) << own;

  const ToolResult load = r.Proglink({"clone", "load"});
  ASSERT_EQ(load.code, 0) << load.err;
  const std::vector<int> cleared = {7, 8, 9, 10, 11, 20, 21, 22, 24, 25, 27, 28, 29, 33, 34};
  EXPECT_NE(r.root.read("/sim/console.log")
                .find("; the clone has no table for items 7, 8, 9, 10, 11, 20, 21, 22, 24, 25, 27, 28, 29, 33, 34: "
                      "each is cleared to the controller's default"),
            std::string::npos)
      << r.root.read("/sim/console.log");
  auto heldAsDefault = [&] {
    for (int item : cleared) {
      SCOPED_TRACE(item);
      const std::string up = r.root.dir() + "/item-" + std::to_string(item) + ".bin";
      std::remove(up.c_str());
      const ToolResult t = r.Proglink({"upload", std::to_string(item), up});
      ASSERT_EQ(t.code, 0) << t.err;
      proglink::Bytes want;
      ASSERT_TRUE(proglink::ItemDefault(item, &want, nullptr));
      if (item == 9) {
        EXPECT_NE(t.out.find("is empty on the controller"), std::string::npos) << t.out;
      } else {
        EXPECT_EQ(ReadAll(up), std::string(want.begin(), want.end()));
      }
    }
    EXPECT_EQ(r.Proglink({"verify", "0", std::string(EXAMPLE_DIR) + "/item-0.bin"}).out, "same\n");
  };
  heldAsDefault();
  r.ctl.Stop(SIGTERM);
  const size_t before = r.root.read("/sim/console.log").size();
  ASSERT_TRUE(r.ctl.Start());
  heldAsDefault();
  // What was stored is what the start takes: no block of it is found damaged.
  EXPECT_EQ(r.Get("%SR218", "32"), 0);
  EXPECT_EQ(r.root.read("/sim/console.log").find("damaged", before), std::string::npos)
      << r.root.read("/sim/console.log").substr(before);
}

}  // namespace
}  // namespace proglink_clone_test
