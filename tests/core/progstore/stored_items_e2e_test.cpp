// The stored program's items over restarts, with the real controller: what one
// item's download leaves stored, files from earlier firmware, files cut short,
// and what a clean stop leaves behind.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <utility>
#include <vector>

#include "config_layout.h"
#include "controller_proc.h"
#include "item_fixtures.h"
#include "support/own_netns.h"
#include "support/soak.h"
#include "support/wait_until.h"
#include "support/zelan_client.h"
#include "tools/proglink/bitmaps.h"
#include "core/crc16.h"
#include "sim/volumes.h"

namespace stored_items_e2e {

namespace {

using proglink::Bytes;
using proglink::Link;
using proglink::Status;
using proglink::VerifyItem;

void WriteFile(const std::string& path, const Bytes& b) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Which file a path names: its inode and change time (a file replaced by a rename may
// get the inode number its predecessor freed).
std::pair<ino_t, long long> Inode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {0, 0};
  return {st.st_ino, st.st_ctim.tv_sec * 1000000000ll + st.st_ctim.tv_nsec};
}

// The example program's items (item-N.bin), by item number.
std::map<int, std::string> ExampleItems() {
  std::map<int, std::string> items;
  DIR* d = ::opendir(EXAMPLE_DIR);
  if (!d) return items;
  while (dirent* e = ::readdir(d)) {
    int n = -1;
    char tail = 0;
    if (std::sscanf(e->d_name, "item-%d.bi%c", &n, &tail) == 2 && tail == 'n') items[n] = std::string(EXAMPLE_DIR) + "/" + e->d_name;
  }
  ::closedir(d);
  return items;
}

// Runs proglink on the controller's USB port; exit code and output.
std::pair<int, std::string> Proglink(const ControllerProc& ctl, const std::string& args) {
  std::string out;
  FILE* p = ::popen((std::string(PROGLINK_BINARY) + " --quiet --timeout 20000 --port " + ctl.Port() + " " + args + " 2>&1").c_str(), "r");
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  const int st = ::pclose(p);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

// A root whose board has the example's I/O module fitted in slot 0 (as the
// example's start script fits it).
void FitExampleModule(const TempRoot& root) {
  ::mkdir(root.path("/sim").c_str(), 0755);
  std::ofstream(root.path("/sim/board.conf"), std::ios::app) << "io_slot0=0xA20F\n";
}

// The controllers started on the root reported no memory fault (sanitizer builds).
void ExpectNoSanitizerReport(const ControllerProc& ctl) {
  const std::string err = ctl.Stderr();
  for (const char* report : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:"})
    EXPECT_EQ(err.find(report), std::string::npos) << err;
}

// Items sent on line (mode 3, outside a held download), each refused.
void ExpectRefusedOnLine(const ControllerProc& ctl, const std::vector<std::pair<int, Bytes>>& items) {
  Link link;
  ASSERT_TRUE(ctl.Connect(link));
  link.SetTimeoutMs(20000);
  ASSERT_EQ(link.SetMode(3), Status::Ok);
  for (const auto& [item, bytes] : items)
    EXPECT_EQ(link.Download(static_cast<uint8_t>(item), bytes, {}, nullptr), Status::Refused) << "item " << item;
  ASSERT_EQ(link.SetMode(2), Status::Ok);
}

// A download of `items` (proglink's "N:FILE ..." list) refused at its end, the console
// saying `words`.
void ExpectRefusedAtItsEnd(const TempRoot& root, const ControllerProc& ctl, const std::string& items,
                           const std::string& words) {
  const size_t before = root.read("/sim/console.log").size();
  const auto d = Proglink(ctl, "download " + items);
  EXPECT_EQ(d.first, 4) << d.second;
  EXPECT_NE(d.second.find("refused at its end"), std::string::npos) << d.second;
  const std::string console = root.read("/sim/console.log").substr(before);
  EXPECT_NE(console.find(words), std::string::npos) << console;
}

// A controller on a root of its own whose board has the example's I/O module fitted in
// slot 0 (as the example's start script fits it). Whatever ran on it has reported no
// memory fault (sanitizer builds) when it goes.
struct FittedController {
  TempRoot root;
  ControllerProc ctl{root};
  std::string path;  // the stored program's file, once StoreTheExample made it
  Bytes file;        // its bytes then

  FittedController() { FitExampleModule(root); }
  ~FittedController() {
    ctl.Stop(SIGTERM);
    ExpectNoSanitizerReport(ctl);
  }
  // The example downloaded whole, then a clean stop.
  void StoreTheExample() {
    ASSERT_NO_FATAL_FAILURE(RunTheExample(false));
    ctl.Stop(SIGTERM);
    path = root.path("/mnt/cfg/config.pgm");
    file = ReadFileBytes(path);
  }
  // A start, the example downloaded whole and (`run`) run.
  void RunTheExample(bool run = true) {
    ASSERT_TRUE(ctl.Start()) << ctl.Why() << "\n" << ctl.Stderr();
    const auto full = Proglink(ctl, std::string("download ") + EXAMPLE_DIR);
    ASSERT_EQ(full.first, 0) << full.second;
    if (run) {
      ASSERT_EQ(Proglink(ctl, "mode run").first, 0);
    }
  }
  // The console's length now: what it says from there on is what comes after.
  size_t Said() const { return root.read("/sim/console.log").size(); }
  // What the console said from `from` on.
  std::string SaidSince(size_t from) const {
    const std::string console = root.read("/sim/console.log");
    return from < console.size() ? console.substr(from) : std::string();
  }
  // A clean stop and a start: true when it started; `*from` the console's length before it.
  bool Restart(size_t* from = nullptr) {
    ctl.Stop(SIGTERM);
    if (from) *from = Said();
    return ctl.Start();
  }
  // `item` as stored verifies against `itemFile`.
  void ExpectVerifies(int item, const std::string& itemFile, const std::string& what = "") {
    const auto v = Proglink(ctl, "verify " + std::to_string(item) + " " + itemFile);
    EXPECT_EQ(v.first, 0) << what << (what.empty() ? "" : ": ") << "item " << item << "\n" << v.second;
  }
  // After a clean restart the example's screens (item 7) verify and show.
  void ExpectTheScreensAfterARestart() {
    size_t before = 0;
    ASSERT_TRUE(Restart(&before)) << ctl.Why();
    ExpectVerifies(7, ExampleItems().at(7), "after a restart");
    EXPECT_EQ(Proglink(ctl, "mode run").first, 0);
    ExpectTheScreens(before);
  }
  // The example's screens (item 7) verify on the running controller; a download of its
  // I/O configuration stores the program pair; after a restart they still verify and
  // show.
  void ExpectTheStoredScreensOverARestart() {
    const auto example = ExampleItems();
    ExpectVerifies(7, example.at(7));
    const auto d = Proglink(ctl, "download 5:" + example.at(5));
    ASSERT_EQ(d.first, 0) << d.second;
    ExpectTheScreensAfterARestart();
  }
  // The screens show: four answers are four passes of the main loop, which runs the
  // screen program's too, so the screens are loaded by now, or their absence told since
  // `from`. Asked on `held`, a link the test holds, or on one of its own.
  void ExpectTheScreens(size_t from, Link* held = nullptr) {
    Link own;
    Link& link = held ? *held : own;
    if (!held) {
      ASSERT_TRUE(ctl.Connect(link));
      link.SetTimeoutMs(20000);
    }
    Bytes id;
    for (int k = 0; k < 4; ++k) ASSERT_EQ(link.Query(9, {}, &id), Status::Ok);
    const std::string console = SaidSince(from);
    EXPECT_EQ(console.find("No User Screens to Display"), std::string::npos) << console;
  }
};

// Each test's fitted controller, by its parts' names.
class StoredItems : public ::testing::Test {
 protected:
  FittedController fitted;
  TempRoot& root = fitted.root;
  ControllerProc& ctl = fitted.ctl;
  std::string& path = fitted.path;
  Bytes& file = fitted.file;
};

// Console lines of a start that found something wrong with the stored program.
const char* const kDamage[] = {"damaged", "replaced by", "ends inside", "Self-Test FAILED", "Memory Error"};

// After a full download of the example, each item downloaded alone (as the user
// docs do with the I/O configuration) keeps every other stored item: after a
// clean restart and after a power cut the start reports no damage, the
// controller runs and every item of the example still verifies.
TEST_F(StoredItems, OneItemDownloadedAloneKeepsEveryOtherItemOverARestartAndAPowerCut) {
  std::map<int, std::string> items = ExampleItems();
  ASSERT_TRUE(items.count(0) && items.count(5) && items.count(6)) << EXAMPLE_DIR;
  // The downloadable items the example does not carry, with their smallest
  // contents: two empty force counts, an open security block, empty configurations.
  const std::map<int, Bytes> extra = {{2, Bytes(4, 0)},  {4, Bytes(80, 0)}, {20, Bytes(8, 0)}, {24, Bytes(8, 0)},
                                      {27, Bytes(8, 0)}, {28, Bytes(8, 0)}, {34, Bytes(8, 0)}};
  std::string extraArgs;
  for (const auto& [item, b] : extra) {
    ASSERT_EQ(items.count(item), 0u) << item;
    items[item] = root.path(("/item-" + std::to_string(item) + ".bin").c_str());
    WriteFile(items[item], b);
    extraArgs += " " + std::to_string(item) + ":" + items[item];
  }
  std::map<int, Bytes> bytes;
  for (const auto& [item, itemPath] : items) bytes[item] = ReadFileBytes(itemPath);
  ASSERT_TRUE(ctl.Start());
  auto full = Proglink(ctl, std::string("download ") + EXAMPLE_DIR);
  ASSERT_EQ(full.first, 0) << full.second;
  full = Proglink(ctl, "download" + extraArgs);
  ASSERT_EQ(full.first, 0) << full.second;
  const std::string config = root.path("/mnt/cfg/config.pgm");
  // Every item meets both ends under soak; in CI each item one of them, taking
  // turns, so that both ends meet items of every kind.
  int k = 0;
  for (const auto& [item, path] : items) {
    const int mine = k++ % 2 == 0 ? SIGTERM : 44;
    for (int stop : {SIGTERM, 44}) {
      if (!Soak() && stop != mine) continue;
      const std::string what = "item " + std::to_string(item) + (stop == SIGTERM ? ", clean restart" : ", power cut");
      const auto before = Inode(config);
      const auto one = Proglink(ctl, "download " + std::to_string(item) + ":" + path);
      ASSERT_EQ(one.first, 0) << what << "\n" << one.second;
      // The release is answered once the program is stored (the force data, item 2,
      // live in the registers: the stop saves them).
      if (item != 2) {
        ASSERT_TRUE(WaitUntil([&] { return Inode(config) != before; })) << what;
      }
      ctl.Stop(stop);
      ::unlink(root.path("/sim/console.log").c_str());
      ASSERT_TRUE(ctl.Start()) << what << ": " << ctl.Why() << "\n" << ctl.Stderr();
      const std::string console = root.read("/sim/console.log");
      for (const char* bad : kDamage) EXPECT_EQ(console.find(bad), std::string::npos) << what << "\n" << console;
      const auto run = Proglink(ctl, "mode run");
      EXPECT_EQ(run.first, 0) << what << "\n" << run.second;
      Link link;
      ASSERT_TRUE(ctl.Connect(link));
      link.SetTimeoutMs(20000);
      // This process, on a loaded machine, may send a verify's next frame later than
      // the controller's 500 ms reply time-out: it holds the link with one that fits.
      ASSERT_EQ(link.CommLock(true, 20000), Status::Ok) << what;
      for (const auto& [other, b] : bytes) EXPECT_EQ(VerifyItem(link, other, b), Status::Ok) << what << ": item " << other;
      EXPECT_EQ(link.CommLock(false), Status::Ok) << what;
    }
  }
}

// A "config.pgm" written by earlier firmware after an I/O configuration download
// alone holds the network configuration block emptied (CRC 0, length 0): it
// loads without a report and the controller runs.
TEST_F(StoredItems, FileOfEarlierFirmwareWithoutTheNetworkConfigurationRuns) {
  ASSERT_NO_FATAL_FAILURE(fitted.RunTheExample());
  ctl.Stop(SIGTERM);
  const std::string path = root.path("/mnt/cfg/config.pgm");
  const Bytes file = ReadFileBytes(path);
  const auto blocks = config_layout::Blocks(file);
  const config_layout::Span* net = config_layout::Find(blocks, "network configuration");
  ASSERT_NE(net, nullptr);
  Bytes old(file.begin(), file.begin() + static_cast<long>(net->at));
  old.insert(old.end(), 8, 0);
  old.insert(old.end(), file.begin() + static_cast<long>(net->end), file.end());
  WriteFile(path, old);
  ::unlink(root.path("/sim/console.log").c_str());
  ASSERT_TRUE(ctl.Start());
  const std::string console = root.read("/sim/console.log");
  for (const char* bad : kDamage) EXPECT_EQ(console.find(bad), std::string::npos) << console;
  const auto run = Proglink(ctl, "mode run");
  EXPECT_EQ(run.first, 0) << run.second;
  EXPECT_EQ(ReadFileBytes(path), old) << "kept as stored";
}

// A "config.pgm" that ends inside the MQTT block: the block is its default for
// the MQTT client too, which writes and loads no add-on from it, and the
// controller keeps running.
TEST_F(StoredItems, FileCutInsideTheMqttBlockLoadsNoAddOn) {
  ASSERT_NO_FATAL_FAILURE(fitted.StoreTheExample());
  const auto blocks = config_layout::Blocks(file);
  const config_layout::Span* mqtt = config_layout::Find(blocks, "MQTT");
  ASSERT_NE(mqtt, nullptr);
  ASSERT_GT(mqtt->end - mqtt->payload, 1000u) << "the example's MQTT block carries its add-on";
  WriteFile(path, Bytes(file.begin(), file.begin() + static_cast<long>(mqtt->payload + (mqtt->end - mqtt->payload) / 2)));
  ::unlink(root.path("/sim/console.log").c_str());
  for (int k = 0; k < 8; ++k) ::unlink(root.path(("/dev/shm/" + std::to_string(k) + "_libtrelk.so").c_str()).c_str());
  ASSERT_TRUE(ctl.Start());
  const std::string console = root.read("/sim/console.log");
  EXPECT_NE(console.find("config.pgm ends inside the MQTT block"), std::string::npos) << console;
  // The example's ladder names no MQTT block: the block check passes over it and
  // the controller runs, so that the MQTT client's pass would load what it found;
  // two answers in a row are two passes of the main loop, which runs that pass too.
  const auto run = Proglink(ctl, "mode run");
  EXPECT_EQ(run.first, 0) << run.second;
  Link link;
  ASSERT_TRUE(ctl.Connect(link));
  link.SetTimeoutMs(20000);
  Bytes id, up;
  ASSERT_EQ(link.Query(9, {}, &id), Status::Ok);
  ASSERT_EQ(link.Query(9, {}, &id), Status::Ok);
  ASSERT_EQ(link.Upload(33, {}, &up), Status::Ok);
  EXPECT_EQ(up, Bytes(8, 0)) << "the upload returns the default";
  for (int k = 0; k < 8; ++k)
    EXPECT_NE(::access(root.path(("/dev/shm/" + std::to_string(k) + "_libtrelk.so").c_str()).c_str(), F_OK), 0) << k;
  EXPECT_TRUE(::kill(ctl.pid(), 0) == 0 && ::waitpid(ctl.pid(), nullptr, WNOHANG) == 0) << "the controller runs";
}

// A block found damaged stays visible at every start, not only the first, until
// its item is downloaded again: each start's console names it, and %SR218..219
// (as a tool reads them) hold its bit, one per row of the stored program (the
// I/O configuration is bit 1, MQTT bit 18, the retain variables bit 19). The
// download of the item alone ends both, and the next start tells nothing. So does
// a download of the whole program (its logic, I/O and network configurations and
// whatever else it has), for every block, those it does not carry too: they hold that
// program's defaults, whole. Damage the block check finds (a block whose CRC matches
// but whose length no program has) is recorded as the load's is.
TEST_F(StoredItems, DamageStaysVisibleAtEveryStartUntilItsItemOrAWholeProgramIsDownloaded) {
  const std::map<int, std::string> example = ExampleItems();
  ASSERT_TRUE(example.count(5) && example.count(33)) << EXAMPLE_DIR;
  using Blocks = std::vector<config_layout::Span>;
  // The payload of `block` cut halfway, or one byte of it flipped there.
  auto half = [](const char* block, bool cut) {
    return [=](Bytes& f, const Blocks& blocks) {
      const config_layout::Span* span = config_layout::Find(blocks, block);
      ASSERT_NE(span, nullptr);
      ASSERT_GT(span->end, span->payload + 1);
      const size_t at = span->payload + (span->end - span->payload) / 2;
      if (cut) {
        f.resize(at);
      } else {
        f[at] ^= 0x40;
      }
    };
  };
  const std::string whole = EXAMPLE_DIR;
  struct Case {
    const char* what;
    std::function<void(Bytes&, const Blocks&)> damage;
    unsigned long damaged;           // %SR218..219 at both starts (0: any but 0)
    std::vector<std::string> lines;  // the console's line of each start
    std::string mend;                // the download that ends it
  } cases[] = {
      {"a flipped byte of the I/O configuration", half("I/O configuration", false), 0x2,
       {"the I/O configuration block was found damaged and is its default until item 5 is downloaded again"},
       "5:" + example.at(5)},
      {"the file cut inside the MQTT block", half("MQTT", true), 0xC0000,
       {"the MQTT block was found damaged and is its default until item 33 is downloaded again",
        "the retain variables block was found damaged and is its default until item 34 is downloaded again"},
       "33:" + example.at(33) + " 34:"},
      {"config.pgm cut at 1000 bytes, then the whole program", [](Bytes& f, const Blocks&) { f.resize(1000); }, 0,
       {"found damaged"}, whole},
      {"a flipped byte of the report block (an item the example has no file for), then the whole program",
       half("report", false), 0x2000,
       {"the report block was found damaged and is its default until item 24 is downloaded again"}, whole},
      {"an I/O configuration of no bytes with a matching CRC (found by the block check), then the whole program",
       [](Bytes& f, const Blocks& blocks) {
         const config_layout::Span* io = config_layout::Find(blocks, "I/O configuration");
         ASSERT_NE(io, nullptr);
         Bytes empty(8, 0);
         const u16 crc = crc16(nullptr, 0);
         empty[0] = static_cast<uint8_t>(crc);
         empty[1] = static_cast<uint8_t>(crc >> 8);
         f.erase(f.begin() + static_cast<long>(io->at), f.begin() + static_cast<long>(io->end));
         f.insert(f.begin() + static_cast<long>(io->at), empty.begin(), empty.end());
       },
       0x2, {"the I/O configuration block was found damaged and is its default until item 5 is downloaded again"},
       whole},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    FittedController one;
    TempRoot& root = one.root;
    ControllerProc& ctl = one.ctl;
    if (c.mend.back() == ':') {
      c.mend += root.path("/item-34.bin");
      WriteFile(root.path("/item-34.bin"), Bytes(8, 0));
    }
    ASSERT_NO_FATAL_FAILURE(one.StoreTheExample());
    Bytes file = one.file;
    const Blocks blocks = config_layout::Blocks(file);
    ASSERT_FALSE(blocks.empty());
    ASSERT_NO_FATAL_FAILURE(c.damage(file, blocks));
    WriteFile(one.path, file);
    auto damaged = [&] {
      const auto got = Proglink(ctl, "get %SR218 32");
      EXPECT_EQ(got.first, 0) << got.second;
      return got.second;
    };
    // The first start finds it; the second finds files stored whole, with the defaults.
    for (int start = 1; start <= 2; ++start) {
      ::unlink(root.path("/sim/console.log").c_str());
      ASSERT_TRUE(ctl.Start()) << start;
      const std::string console = root.read("/sim/console.log");
      for (const std::string& line : c.lines)
        EXPECT_NE(console.find(line), std::string::npos) << start << "\n" << console;
      if (c.damaged) {
        EXPECT_EQ(damaged(), std::to_string(c.damaged) + "\n") << start;
      } else {
        EXPECT_NE(damaged(), "0\n") << start;
      }
      ctl.Stop(SIGTERM);
    }
    ASSERT_TRUE(ctl.Start());
    const auto mend = Proglink(ctl, "download " + c.mend);
    ASSERT_EQ(mend.first, 0) << mend.second;
    EXPECT_TRUE(WaitUntil([&] { return damaged() == "0\n"; }));
    EXPECT_TRUE(WaitUntil([&] { return ::access(root.path("/mnt/cfg/damaged.lst").c_str(), F_OK) != 0; }));
    ctl.Stop(SIGTERM);
    ::unlink(root.path("/sim/console.log").c_str());
    ASSERT_TRUE(ctl.Start());
    const std::string console = root.read("/sim/console.log");
    for (const char* told : kDamage) EXPECT_EQ(console.find(told), std::string::npos) << told << "\n" << console;
    EXPECT_EQ(damaged(), "0\n");
    for (const auto& [item, itemPath] : example) one.ExpectVerifies(item, itemPath);
  }
}

// A download cut inside the screens, as when its tool is killed a moment after it
// began, is dropped whole: the running controller holds the stored program again,
// the screens, strings and bitmaps too (each item verifies), and the display shows
// the user's screens, not that there are none.
TEST_F(StoredItems, DownloadCutInsideTheScreensLeavesTheStoredScreensRunning) {
  const std::map<int, std::string> example = ExampleItems();
  ASSERT_TRUE(example.count(7) && example.count(8) && example.count(9)) << EXAMPLE_DIR;
  struct Case {
    const char* what;
    int item;        // the item the download was inside when it was cut
    bool whole;      // that item went whole, the tool died before the next
  } cases[] = {{"cut inside the screens", 7, false}, {"cut after the screens, inside the strings", 8, false},
               {"cut between two items", 7, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FittedController one;
    TempRoot& root = one.root;
    ControllerProc& ctl = one.ctl;
    ASSERT_NO_FATAL_FAILURE(one.RunTheExample());
    const size_t before = one.Said();
    {
      Link link;
      ASSERT_TRUE(ctl.Connect(link));
      ASSERT_EQ(link.SetMode(0), Status::Ok);
      // This process, on a loaded machine, may send a frame later than the controller's
      // 500 ms reply time-out: it holds the link with one that fits.
      ASSERT_EQ(link.CommLock(true, 10000), Status::Ok);
      const Bytes item = ReadFileBytes(example.at(c.item));
      ASSERT_GT(item.size(), 128u);
      if (c.item == 8) {
        ASSERT_EQ(link.Download(7, ReadFileBytes(example.at(7)), {}, nullptr), Status::Ok);
      }
      if (c.whole) {
        ASSERT_EQ(link.Download(static_cast<uint8_t>(c.item), item, {}, nullptr), Status::Ok);
      } else {
        ASSERT_EQ(link.Command(4, {static_cast<uint8_t>(c.item)}), Status::Ok);
        link.Send(0xFF, Bytes(item.begin(), item.begin() + 64));
        ASSERT_EQ(link.ReadByte(20000), 0xA0);
      }
    }  // the tool is gone
    ASSERT_TRUE(WaitUntil([&] {
      return root.read("/sim/console.log").find("download incomplete", before) != std::string::npos;
    }));
    for (int item : {0, 5, 6, 7, 8, 9, 10, 11})
      if (example.count(item)) one.ExpectVerifies(item, example.at(item));
    Link link;
    ASSERT_TRUE(ctl.Connect(link));
    link.SetTimeoutMs(20000);
    Bytes up;
    ASSERT_EQ(link.Upload(7, {}, &up), Status::Ok);
    EXPECT_EQ(up, ReadFileBytes(example.at(7)));
    one.ExpectTheScreens(before, &link);
  }
}

// A screens item cut short is refused in words before it stands for the stored one,
// alone or among other items: after a restart the whole stored item is what runs.
TEST_F(StoredItems, ACutScreensItemIsRefusedAndTheStoredOneStays) {
  ASSERT_NO_FATAL_FAILURE(fitted.StoreTheExample());
  ASSERT_TRUE(ctl.Start());
  const auto example = ExampleItems();
  const Bytes whole = ReadFileBytes(example.at(7));
  ASSERT_GT(whole.size(), 64u);
  const std::string cut = root.path("/cut-item-7.bin");
  WriteFile(cut, Bytes(whole.begin(), whole.begin() + static_cast<long>(whole.size() / 2)));
  for (const std::string& items : {"7:" + cut, "5:" + example.at(5) + " 7:" + cut}) {
    const auto r = Proglink(ctl, "download " + items);
    EXPECT_NE(r.first, 0) << items << ": " << r.second;
    EXPECT_NE(r.second.find("download of item 7 (Graphic Objects): refused: the controller does not take the item"),
              std::string::npos)
        << items << ": " << r.second;
  }
  EXPECT_NE(root.read("/sim/console.log").find("screens (item 7) refused: screen "), std::string::npos);
  fitted.ExpectTheScreensAfterARestart();
}

// Every item kind the start reads beyond its block check, cut at its structure's edges
// (inside its first word, at half, one byte short), is refused in words, alone and
// beside a whole item, and the stored one stays: after a restart each verifies, the
// controller runs and no block was found damaged. A cut that leaves what the start
// reads whole (the network item's zero tail) is taken: the network item declares no
// length, and the start reads its first 2 bytes, or 12 when they say so.
TEST_F(StoredItems, EveryItemKindCutAtItsEdgesIsRefusedAndTheStoredOneStays) {
  ASSERT_NO_FATAL_FAILURE(fitted.StoreTheExample());
  ASSERT_TRUE(ctl.Start());
  auto example = ExampleItems();
  // The kinds the example does not carry are stored whole first.
  std::string extra;
  for (const auto& [item, bytes] : std::map<int, Bytes>{
           {4, Bytes(80, 0x5A)},
           {11, item_fixtures::Fonts()},
           {20, item_fixtures::Protocols()},
           {28, item_fixtures::Audio()}}) {
    example[item] = root.path(("/item-" + std::to_string(item) + ".bin").c_str());
    WriteFile(example[item], bytes);
    extra += " " + std::to_string(item) + ":" + example[item];
  }
  const auto stored = Proglink(ctl, "download" + extra);
  ASSERT_EQ(stored.first, 0) << stored.second;
  struct Row {
    int item;
    const char* console;  // the console's name of the item
    std::vector<long> cuts;  // lengths kept; negative: that many bytes short, 0: half
  };
  // The ladder program cut before END and cut of its feature trailer; the SMS item
  // cut inside its e-mail header.
  std::vector<Row> rows = {
      {0, "ladder program", {0, -10}},
      {4, "security configuration", {3, 0, -1}}, {5, "I/O configuration", {3, 0, -1}},
      {6, "network configuration", {1}},
      {7, "screens", {3, 0}},                   {8, "strings", {3, 0, -1}},
      {10, "text tables", {3, 0, -1}},          {11, "fonts", {3, 0, -1}},
      {20, "protocol drivers", {3, 0, -1}},     {21, "SMS configuration", {3, 0, -1, 104}},
      {22, "data log configuration", {3, 0, -1}}, {25, "recipe configuration", {3, 0, -1}},
      {28, "audio configuration", {3, 0, -1}},  {29, "login configuration", {3, 0, -1}},
  };
  if (example.count(33)) rows.push_back({33, "MQTT configuration", {3, 0, -1}});
  for (const Row& row : rows) {
    ASSERT_TRUE(example.count(row.item)) << row.item;
    const Bytes whole = ReadFileBytes(example.at(row.item));
    for (long cut : row.cuts) {
      const size_t keep = cut > 0 ? static_cast<size_t>(cut) : cut == 0 ? whole.size() / 2 : whole.size() - static_cast<size_t>(-cut);
      ASSERT_LT(keep, whole.size());
      const std::string name = root.path(("/cut-" + std::to_string(row.item) + "-" + std::to_string(keep) + ".bin").c_str());
      WriteFile(name, Bytes(whole.begin(), whole.begin() + static_cast<long>(keep)));
      const std::string what = "item " + std::to_string(row.item) + " cut to " + std::to_string(keep) + " of " +
                               std::to_string(whole.size());
      for (const std::string& items : {std::to_string(row.item) + ":" + name, "0:" + example.at(0) + " " +
                                                                                   std::to_string(row.item) + ":" + name}) {
        const auto r = Proglink(ctl, "download " + items);
        EXPECT_NE(r.first, 0) << what << ": " << r.second;
        EXPECT_NE(r.second.find("download of item " + std::to_string(row.item)), std::string::npos) << what << ": " << r.second;
        EXPECT_NE(r.second.find("refused: the controller does not take the item"), std::string::npos) << what << ": " << r.second;
      }
      EXPECT_NE(root.read("/sim/console.log").find(std::string(row.console) + " (item " + std::to_string(row.item) + ") refused: "),
                std::string::npos)
          << what;
    }
  }
  // On line, outside a held download, the same: refused, and the block put back.
  ASSERT_EQ(Proglink(ctl, "mode run").first, 0);
  {
    std::vector<std::pair<int, Bytes>> halves;
    for (int item : {4, 10, 11, 20, 28}) {
      const Bytes whole = ReadFileBytes(example.at(item));
      halves.emplace_back(item, Bytes(whole.begin(), whole.begin() + static_cast<long>(whole.size() / 2)));
    }
    ASSERT_NO_FATAL_FAILURE(ExpectRefusedOnLine(ctl, halves));
  }
  // The network item's second half is zeros the start never reads: taken, and the same.
  const Bytes net = ReadFileBytes(example.at(6));
  WriteFile(root.path("/half-6.bin"), Bytes(net.begin(), net.begin() + static_cast<long>(net.size() / 2)));
  EXPECT_EQ(Proglink(ctl, "download 6:" + root.path("/half-6.bin")).first, 0);
  const auto whole6 = Proglink(ctl, "download 6:" + example.at(6));
  EXPECT_EQ(whole6.first, 0) << whole6.second;
  ASSERT_TRUE(fitted.Restart());
  for (const Row& row : rows) fitted.ExpectVerifies(row.item, example.at(row.item));
  EXPECT_EQ(Proglink(ctl, "get %SR218 32").second, "0\n");
  EXPECT_EQ(Proglink(ctl, "mode run").first, 0);
}

namespace {

// The flash volume made a volume of its own of a few bytes more than it holds (a tmpfs
// in a mount namespace of this process's own, which the controllers it starts share),
// holding what it held: it fills up, and it can be made to take no writes.
class SmallFlashVolume {
 public:
  ~SmallFlashVolume() {
    if (!dir_.empty()) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  bool Make(const std::string& dir, unsigned long long room) {
    namespace fs = std::filesystem;
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    std::error_code ec;
    const std::string kept = dir + ".kept";
    fs::rename(dir, kept, ec);
    unsigned long long used = 0;
    for (const auto& e : fs::recursive_directory_iterator(kept, ec))
      if (e.is_regular_file()) used += e.file_size();
    fs::create_directory(dir, ec);
    const std::string size = "size=" + std::to_string(used + room);
    if (ec || ::mount("tmpfs", dir.c_str(), "tmpfs", 0, size.c_str()) != 0) return false;
    dir_ = dir;
    fs::copy(kept, dir, fs::copy_options::recursive, ec);
    return !ec;
  }
  bool TakesWrites(bool yes) {
    return ::mount(nullptr, dir_.c_str(), nullptr, MS_REMOUNT | (yes ? 0 : MS_RDONLY), nullptr) == 0;
  }

 private:
  std::string dir_;
};

}  // namespace

// A download whose program the flash volume cannot hold (full, or taking no writes) is
// refused at its end, in words on the console and by proglink: the stored program stays
// stored and is what runs, and once the volume takes it again a download is stored.
TEST_F(StoredItems, ADownloadTheFlashVolumeCannotHoldIsRefusedAndTheStoredProgramStays) {
  ASSERT_NO_FATAL_FAILURE(fitted.StoreTheExample());
  SmallFlashVolume volume;
  // Room for the register images a start and a stop write beside the program, not for
  // 2 MiB of pictures more.
  if (!volume.Make(root.path("/mnt/cfg"), 768 * 1024)) GTEST_SKIP() << "needs a mount namespace of its own (run as root)";
  std::vector<proglink::BitmapSlot> slots;
  for (uint32_t k = 0; k < 8; ++k) slots.push_back({k, Bytes(proglink::kBitmapSlotSize, static_cast<u8>(0x40 + k))});
  const std::string big = root.path("/item-9-2MiB.bin");
  WriteFile(big, proglink::BitmapItem_Build(slots));
  const auto example = ExampleItems();
  ASSERT_TRUE(ctl.Start());
  struct Case {
    const char* what;
    bool writes;
    std::string items;
    const char* console;
  } cases[] = {
      {"a volume too full for the program", true, "9:" + big, "the flash volume has no room for it"},
      {"a volume that takes no writes", false, "5:" + example.at(5), "the flash volume takes no writes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(volume.TakesWrites(c.writes));
    const auto d = Proglink(ctl, "download " + c.items);
    ASSERT_TRUE(volume.TakesWrites(true));
    EXPECT_EQ(d.first, 4) << d.second;
    EXPECT_NE(d.second.find("the controller could not store the program"), std::string::npos) << d.second;
    const std::string console = root.read("/sim/console.log");
    EXPECT_NE(console.find("download refused: the program could not be stored ("), std::string::npos) << console;
    EXPECT_NE(console.find(c.console), std::string::npos) << console;
    EXPECT_EQ(ReadFileBytes(path), file) << "the stored program stays";
    for (int item : {5, 7}) fitted.ExpectVerifies(item, example.at(item));
    EXPECT_EQ(Proglink(ctl, "mode run").first, 0);
  }
  // A clone load whose program the volume cannot store loads nothing, the clone's
  // registers neither, and says so.
  std::string err;
  ASSERT_TRUE(SimVolume_Insert(0, true, &err)) << err;
  ASSERT_TRUE(WaitUntil([&] { return Proglink(ctl, "get %SR175").second == "0\n"; })) << "the card is ready";
  ASSERT_EQ(Proglink(ctl, "set %R800 4321").first, 0);
  const auto save = Proglink(ctl, "clone save");
  ASSERT_EQ(save.first, 0) << save.second;
  ASSERT_EQ(Proglink(ctl, "set %R800 7").first, 0);
  ASSERT_TRUE(volume.TakesWrites(false));
  const auto load = Proglink(ctl, "clone load");
  ASSERT_TRUE(volume.TakesWrites(true));
  EXPECT_NE(load.first, 0) << load.second;
  EXPECT_NE(root.read("/sim/console.log").find("clone load failed: the program could not be stored"), std::string::npos)
      << root.read("/sim/console.log");
  EXPECT_EQ(Proglink(ctl, "get %R800").second, "7\n") << "the registers as they were";
  EXPECT_EQ(ReadFileBytes(path), file) << "the stored program stays";
  ASSERT_TRUE(fitted.Restart());
  EXPECT_EQ(ReadFileBytes(path), file);
  EXPECT_EQ(Proglink(ctl, "get %SR218 32").second, "0\n");
  const auto again = Proglink(ctl, "download 5:" + example.at(5));
  EXPECT_EQ(again.first, 0) << again.second;
  EXPECT_EQ(Proglink(ctl, "mode run").first, 0);
  ctl.Stop(SIGTERM);
}

// The other saves the flash volume refuses are said in words on the console too: what
// was not stored, what a restart then brings and what to do. The start's save of a
// program it found missing, the registers of a mode change, and a firmware load, which
// waits for the volume rather than reboot with what it did not store, and goes once the
// volume takes writes again.
TEST_F(StoredItems, SavesTheFlashVolumeRefusesAreSaidAndAFirmwareLoadWaitsForThem) {
  ASSERT_NO_FATAL_FAILURE(fitted.StoreTheExample());
  SmallFlashVolume volume;
  if (!volume.Make(root.path("/mnt/cfg"), 768 * 1024)) GTEST_SKIP() << "needs a mount namespace of its own (run as root)";
  auto said = [&](size_t from, const std::string& what) {
    const std::string console = root.read("/sim/console.log");
    return console.find(what, from) != std::string::npos;
  };
  const std::string todo =
      "; make room on the flash volume (proglink file ls Z: lists it) or let it take writes again, then ";
  const std::string ro = ": Read-only file system, the flash volume takes no writes): ";

  // A mode change's registers.
  ASSERT_TRUE(ctl.Start());
  ASSERT_EQ(Proglink(ctl, "mode run").first, 0);
  ASSERT_TRUE(volume.TakesWrites(false));
  size_t from = root.read("/sim/console.log").size();
  EXPECT_EQ(Proglink(ctl, "mode stop").first, 0);
  EXPECT_TRUE(said(from, "registers not stored (autoreg.dta" + ro +
                             "a restart brings back the registers and forces as stored before" + todo +
                             "the next mode change stores them"))
      << root.read("/sim/console.log").substr(from);
  ASSERT_EQ(Proglink(ctl, "mode run").first, 0);
  // The register backup (%SR164 0x40, as page 17's "Backup" asks it).
  from = root.read("/sim/console.log").size();
  ASSERT_EQ(Proglink(ctl, "set %SR164 64 16").first, 0);
  EXPECT_TRUE(WaitUntil([&] {
    return said(from, "register backup not stored (bkpreg.dta" + ro +
                          "this run keeps it, but a restart brings back the backup stored before (or none)" + todo +
                          "back the registers up again (system menu page 17, or %SR164 0x40)");
  })) << root.read("/sim/console.log").substr(from);

  // A firmware load: not done while the volume takes no writes, the controller runs on.
  const std::string image(4096, '\x5a');
  std::filesystem::create_directories(root.path("/sim/cards/sd"));
  std::ofstream(root.path("/sim/cards/sd/corvoe"), std::ios::binary) << image;
  std::string err;
  ASSERT_TRUE(SimVolume_Insert(0, true, &err)) << err;
  ASSERT_TRUE(WaitUntil([&] { return Proglink(ctl, "get %SR175").second == "0\n"; })) << "the card is ready";
  from = root.read("/sim/console.log").size();
  ASSERT_EQ(Proglink(ctl, "set %SR154 256 16").first, 0);
  ASSERT_TRUE(WaitUntil([&] { return said(from, "firmware load not done"); })) << root.read("/sim/console.log").substr(from);
  EXPECT_TRUE(said(from, "firmware load not done: the program and registers could not be stored (autoreg.dta" +
                             ro.substr(0, ro.size() - 3) + "), so the controller runs on with the firmware it has" +
                             todo.substr(0, todo.size() - 7) + ", then ask again (%SR154)"))
      << root.read("/sim/console.log").substr(from);
  EXPECT_EQ(std::stoi(Proglink(ctl, "get %SR154").second) & 0x4100, 0x4000) << "failed, and not asked again";
  EXPECT_EQ(Proglink(ctl, "getmode").second, "2 run\n");
  EXPECT_FALSE(said(from, "firmware load: "));

  // Once the volume takes writes, asked again, it goes.
  ASSERT_TRUE(volume.TakesWrites(true));
  from = root.read("/sim/console.log").size();
  ASSERT_EQ(Proglink(ctl, "set %SR154 256 16").first, 0);
  ASSERT_TRUE(WaitUntil([&] {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(ctl.pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
  })) << root.read("/sim/console.log").substr(from);
  EXPECT_TRUE(said(from, "firmware load: A:\\corvoe staged, the program and registers stored, rebooting to install it"))
      << root.read("/sim/console.log").substr(from);
  EXPECT_EQ(ReadFileBytes(root.path("/mnt/firm/firmware")), Bytes(image.begin(), image.end()));
  ctl.Stop(SIGKILL);

  // The start finds no program and stores its defaults: the volume takes none.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_EQ(::unlink(root.path("/mnt/cfg/ladder.pgm").c_str()), 0);
  ASSERT_TRUE(volume.TakesWrites(false));
  from = root.read("/sim/console.log").size();
  ASSERT_TRUE(ctl.Start());
  EXPECT_TRUE(said(from, "program not stored (ladder.pgm" + ro +
                             "the controller runs the program it holds, a restart the one stored before" + todo +
                             "download the program again"))
      << root.read("/sim/console.log").substr(from);
  ctl.Stop(SIGTERM);
  ASSERT_TRUE(volume.TakesWrites(true));
}

// The clean-stop mark is taken away once the start has read it; a volume that will not
// let it go (taking no writes) is said on the console, since the next stop that is not
// clean would be taken for a clean one.
TEST_F(StoredItems, ACleanStopMarkTheVolumeWillNotLetGoIsSaid) {
  ASSERT_NO_FATAL_FAILURE(fitted.StoreTheExample());
  ASSERT_TRUE(std::filesystem::exists(root.path("/mnt/cfg/saved.dat"))) << "the clean stop left its mark";
  SmallFlashVolume volume;
  if (!volume.Make(root.path("/mnt/cfg"), 768 * 1024)) GTEST_SKIP() << "needs a mount namespace of its own (run as root)";
  ASSERT_TRUE(volume.TakesWrites(false));
  const size_t from = root.read("/sim/console.log").size();
  ASSERT_TRUE(ctl.Start());
  EXPECT_TRUE(WaitUntil([&] {
    return root.read("/sim/console.log")
               .find("the clean-stop mark saved.dat could not be removed (saved.dat: Read-only file system, the flash "
                     "volume takes no writes): a stop that is not clean will not be told at the next start; let the "
                     "flash volume take writes again",
                     from) != std::string::npos;
  })) << root.read("/sim/console.log").substr(from);
  EXPECT_TRUE(std::filesystem::exists(root.path("/mnt/cfg/saved.dat")));
  ctl.Stop(SIGKILL);
  ASSERT_TRUE(volume.TakesWrites(true));
}

// A firmware load a full volume refused leaves no clean-stop mark: the controller runs
// on, and a power loss after it is told at the next start as registers not saved
// cleanly, never taken for a clean stop that brings older registers back untold.
TEST_F(StoredItems, AFirmwareLoadAFullVolumeRefusedLeavesNoCleanStopMark) {
  ASSERT_NO_FATAL_FAILURE(fitted.StoreTheExample());
  SmallFlashVolume volume;
  if (!volume.Make(root.path("/mnt/cfg"), 768 * 1024)) GTEST_SKIP() << "needs a mount namespace of its own (run as root)";
  ASSERT_TRUE(ctl.Start());
  ASSERT_EQ(Proglink(ctl, "mode run").first, 0);
  // Full, not read-only: the 17-byte mark still fits, the register image does not.
  struct statvfs fs{};
  ASSERT_EQ(::statvfs(root.path("/mnt/cfg").c_str(), &fs), 0);
  const unsigned long long left = 48 * 1024, free = static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize;
  ASSERT_GT(free, left);
  const std::string filler = root.path("/mnt/cfg/filler");
  std::ofstream(filler, std::ios::binary) << std::string(free - left, '\0');

  const std::string image(4096, '\x5a');
  std::filesystem::create_directories(root.path("/sim/cards/sd"));
  std::ofstream(root.path("/sim/cards/sd/corvoe"), std::ios::binary) << image;
  std::string err;
  ASSERT_TRUE(SimVolume_Insert(0, true, &err)) << err;
  ASSERT_TRUE(WaitUntil([&] { return Proglink(ctl, "get %SR175").second == "0\n"; })) << "the card is ready";
  size_t from = root.read("/sim/console.log").size();
  ASSERT_EQ(Proglink(ctl, "set %SR154 256 16").first, 0);
  ASSERT_TRUE(WaitUntil([&] { return root.read("/sim/console.log").find("firmware load not done", from) != std::string::npos; }))
      << root.read("/sim/console.log").substr(from);
  EXPECT_FALSE(std::filesystem::exists(root.path("/mnt/cfg/saved.dat"))) << "the registers were not stored";

  ASSERT_EQ(Proglink(ctl, "set %R700 4321").first, 0);
  ctl.Stop(SIGKILL);
  ASSERT_EQ(::unlink(filler.c_str()), 0);
  from = root.read("/sim/console.log").size();
  ASSERT_TRUE(ctl.Start());
  const std::string console = root.read("/sim/console.log").substr(from);
  EXPECT_NE(console.find("Missing or Low Voltage"), std::string::npos) << console;
  EXPECT_EQ(console.find("*** Self-Test Passed ***"), std::string::npos) << console;
  ctl.Stop(SIGTERM);
}

// A screens item refused outside a download the panel holds (in on-line mode) puts the
// stored screens back: a held download of another item then saves them, and after a
// restart they verify and show.
TEST_F(StoredItems, ACutScreensItemRefusedOnLineLeavesTheStoredScreens) {
  ASSERT_NO_FATAL_FAILURE(fitted.RunTheExample());
  const auto example = ExampleItems();
  const Bytes whole = ReadFileBytes(example.at(7));
  ASSERT_NO_FATAL_FAILURE(
      ExpectRefusedOnLine(ctl, {{7, Bytes(whole.begin(), whole.begin() + static_cast<long>(whole.size() / 2))}}));
  EXPECT_NE(root.read("/sim/console.log").find("screens (item 7) refused: "), std::string::npos);
  fitted.ExpectTheStoredScreensOverARestart();
}

// The example's screens with every byte changed: an item that verifies as neither.
Bytes OtherScreens() {
  Bytes b = ReadFileBytes(ExampleItems().at(7));
  for (uint8_t& x : b) x ^= 0x5A;
  return b;
}

// Half of OtherScreens sent as item 7 on line (mode 3, outside a download the panel
// holds) over the USB port, and then nothing.
void SendHalfTheScreensOnLine(const ControllerProc& ctl) {
  Link link;
  ASSERT_TRUE(ctl.Connect(link));
  // A reply time-out this process meets on a loaded machine: a frame of it that came
  // late would cut the item before its half.
  ASSERT_EQ(link.CommLock(false, 10000), Status::Ok);
  ASSERT_EQ(link.SetMode(3), Status::Ok);
  ASSERT_EQ(link.Command(4, {7}), Status::Ok);
  const Bytes other = OtherScreens();
  for (size_t at = 0; at < other.size() / 2; at += 1024) {
    const size_t n = std::min<size_t>(1024, other.size() / 2 - at);
    link.Send(0xFF, Bytes(other.begin() + static_cast<long>(at), other.begin() + static_cast<long>(at + n)));
    ASSERT_EQ(link.ReadByte(20000), 0xA0) << "frame at " << at;
  }
}

// The controller ended the item's exchange (it answers the USB port again) and said
// why on its console.
void ExpectTheItemCut(const TempRoot& root, const ControllerProc& ctl, size_t before) {
  ASSERT_TRUE(WaitUntil([&] { return Proglink(ctl, "getmode").first == 0; }));
  EXPECT_NE(root.read("/sim/console.log").find("screens (item 7) cut: ", before), std::string::npos)
      << root.read("/sim/console.log").substr(before);
}

// An item cut on line by its link, over the USB port: the link falls silent past the
// reply time-out. The controller says so and runs on with the block the item was to
// replace as it was; the next save of the program pair stores that block, and the
// screens verify and show after a restart.
TEST_F(StoredItems, AScreensItemCutOnLineLeavesTheStoredScreens) {
  ASSERT_NO_FATAL_FAILURE(fitted.RunTheExample());
  const size_t before = fitted.Said();
  ASSERT_NO_FATAL_FAILURE(SendHalfTheScreensOnLine(ctl));
  ASSERT_NO_FATAL_FAILURE(ExpectTheItemCut(root, ctl, before));
  fitted.ExpectTheStoredScreensOverARestart();
}

// The same over the programming link over TCP, with a raw client: the connection
// closed halfway through the item, or the next command sent in its place.
TEST_F(StoredItems, AScreensItemCutOnLineOverTcpLeavesTheStoredScreens) {
  if (!OwnNetworkNamespace()) GTEST_SKIP() << "needs a network namespace of its own (run as root)";
  ASSERT_NO_FATAL_FAILURE(fitted.RunTheExample());
  const Bytes other = OtherScreens();
  for (const bool closed : {true, false}) {
    SCOPED_TRACE(closed ? "the connection closed" : "the next command");
    const size_t before = fitted.Said();
    const int fd = zelan_client::Connect();
    ASSERT_GE(fd, 0);
    const auto frame = [](uint8_t code, const Bytes& d) { return Link::Frame(0, code, d); };
    const zelan_client::Reply id = zelan_client::Exchange(fd, frame(9, {}));
    ASSERT_EQ(id.data.size(), 4u);
    const uint8_t node = id.data[2];
    // The reply time-out as above, then on-line mode and item 7's start.
    EXPECT_EQ(zelan_client::Exchange(fd, frame(25, {node, 0, 0x10, 0x27})).data, Bytes{0xA0});
    EXPECT_EQ(zelan_client::Exchange(fd, frame(2, {node, 3})).data, Bytes{0xA0});
    ASSERT_EQ(zelan_client::Exchange(fd, frame(4, {node, 7})).data, Bytes{0xA0});
    // Long blocks: 255, a two-byte prefix, then the item's bytes.
    for (size_t at = 0; at < other.size() / 2; at += 1024) {
      const size_t n = std::min<size_t>(1024, other.size() / 2 - at);
      Bytes block = {255, static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8)};
      block.insert(block.end(), other.begin() + static_cast<long>(at), other.begin() + static_cast<long>(at + n));
      ASSERT_EQ(zelan_client::Exchange(fd, block).data, Bytes{0xA0}) << "block at " << at;
    }
    if (!closed) {
      EXPECT_EQ(zelan_client::Exchange(fd, frame(9, {})).data, id.data) << "answered as a new command";
    }
    ::close(fd);
    ASSERT_NO_FATAL_FAILURE(ExpectTheItemCut(root, ctl, before));
    fitted.ExpectVerifies(7, ExampleItems().at(7));
  }
  fitted.ExpectTheStoredScreensOverARestart();
}

// The strings are read through the screens' count of sets. A download that leaves the
// two dividing otherwise (the strings alone, the screens alone, both, beside another
// item, a folder restored, or on line) is refused in words at its end and the stored pair stays over a
// restart; a pair that holds together is taken and starts.
TEST_F(StoredItems, StringsTheScreensWouldDivideOtherwiseAreRefusedAndTheStoredPairStays) {
  ASSERT_NO_FATAL_FAILURE(fitted.RunTheExample());
  const auto example = ExampleItems();
  const Bytes screens = ReadFileBytes(example.at(7)), strings = ReadFileBytes(example.at(8));
  ASSERT_GT(screens.size(), 32u);
  ASSERT_EQ(screens[28], 2) << "the example's screens count two sets";
  ASSERT_EQ(strings[0], 2) << "and its strings say two";
  auto file = [&](const char* name, const Bytes& b) {
    const std::string path = root.path((std::string("/") + name + ".bin").c_str());
    WriteFile(path, b);
    return path;
  };
  // Strings saying one set, a byte longer: whole by themselves, a byte over the
  // screens' two sets.
  Bytes oneSet = strings;
  oneSet[0] = 1;
  oneSet.push_back(0);
  Bytes threeSets = screens, oneScreenSet = screens;
  threeSets[28] = 3;
  oneScreenSet[28] = 1;
  const std::string oneSetFile = file("strings-one-set", oneSet), threeSetsFile = file("screens-three-sets", threeSets);
  const std::string strings8 = "8:" + example.at(8);
  // A backup folder restored, its strings as above.
  const std::string folder = root.path("/backup");
  ::mkdir(folder.c_str(), 0755);
  WriteFile(folder + "/item-5.bin", ReadFileBytes(example.at(5)));
  WriteFile(folder + "/item-8.bin", oneSet);
  struct Row {
    const char* what;
    std::string items;
  } rows[] = {
      {"the strings alone", "8:" + oneSetFile},
      {"the screens alone", "7:" + threeSetsFile},
      {"both", "7:" + threeSetsFile + " " + strings8},
      {"both, beside another item", "5:" + example.at(5) + " 7:" + example.at(7) + " 8:" + oneSetFile},
      {"a folder restored", folder},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    ExpectRefusedAtItsEnd(root, ctl, r.items, "download refused: strings (item 8) refused against the screens (item 7): ");
  }
  // On line, outside a held download: the strings refused and the stored ones put back.
  ASSERT_NO_FATAL_FAILURE(ExpectRefusedOnLine(ctl, {{8, oneSet}}));
  EXPECT_NE(root.read("/sim/console.log").find("strings (item 8) refused against the screens (item 7): "),
            std::string::npos);
  for (int item : {7, 8}) fitted.ExpectVerifies(item, example.at(item));
  ASSERT_TRUE(fitted.Restart());
  for (int item : {7, 8}) fitted.ExpectVerifies(item, example.at(item), "after a restart");
  // Screens counting one set read the strings whole: taken, and they start.
  const std::string oneScreenSetFile = file("screens-one-set", oneScreenSet);
  const auto taken = Proglink(ctl, "download 7:" + oneScreenSetFile + " 8:" + oneSetFile);
  ASSERT_EQ(taken.first, 0) << taken.second;
  size_t before = 0;
  ASSERT_TRUE(fitted.Restart(&before));
  fitted.ExpectVerifies(7, oneScreenSetFile);
  fitted.ExpectVerifies(8, oneSetFile);
  EXPECT_EQ(Proglink(ctl, "mode run").first, 0);
  const std::string console = fitted.SaidSince(before);
  for (const char* damage : kDamage) EXPECT_EQ(console.find(damage), std::string::npos) << console;
}

// The second CAN port's block is read by the protocol the network configuration names
// for the port. A download that leaves the block cut for that protocol (the block
// alone, the network alone naming another protocol, both, or on line) is refused in
// words at its end and the stored pair stays over a restart; a whole pair is taken.
TEST_F(StoredItems, ASecondCanPortBlockCutForTheProtocolTheNetworkNamesIsRefusedAndTheStoredPairStays) {
  ASSERT_NO_FATAL_FAILURE(fitted.RunTheExample());
  auto file = [&](const std::string& name, const Bytes& b) {
    const std::string path = root.path(("/" + name + ".bin").c_str());
    WriteFile(path, b);
    return path;
  };
  const Bytes canopen = item_fixtures::CanOpenPort2(), j1939 = item_fixtures::J1939Port2();
  const std::string net3 = file("net-canopen", item_fixtures::Network(3)), port2 = file("port2-canopen", canopen);
  const auto stored = Proglink(ctl, "download 6:" + net3 + " 27:" + port2);
  ASSERT_EQ(stored.first, 0) << stored.second;
  struct Row {
    const char* what;
    std::string items;
  } rows[] = {
      {"the block cut inside its heartbeat list", "27:" + file("port2-cut", Bytes(canopen.begin(), canopen.begin() + 123))},
      {"the network alone naming DeviceNet", "6:" + file("net-devicenet", item_fixtures::Network(4))},
      {"both: J1939 and its entries cut", "6:" + file("net-j1939", item_fixtures::Network(5)) + " 27:" +
                                              file("port2-j1939-cut", Bytes(j1939.begin(), j1939.end() - 1))},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    ExpectRefusedAtItsEnd(root, ctl, r.items,
                          "download refused: second CAN port configuration (item 27) refused against the network "
                          "configuration (item 6): read as ");
  }
  ASSERT_NO_FATAL_FAILURE(ExpectRefusedOnLine(ctl, {{27, Bytes(canopen.begin(), canopen.begin() + 100)}}));
  EXPECT_NE(root.read("/sim/console.log").find("(item 27) refused against the network configuration (item 6): read as "
                                               "CANopen, its 100 bytes are fewer than the 116 of its record"),
            std::string::npos);
  ASSERT_TRUE(fitted.Restart());
  fitted.ExpectVerifies(6, net3);
  fitted.ExpectVerifies(27, port2);
  // A whole J1939 pair is taken.
  const auto taken = Proglink(ctl, "download 6:" + root.path("/net-j1939.bin") + " 27:" + file("port2-j1939", j1939));
  EXPECT_EQ(taken.first, 0) << taken.second;
  fitted.ExpectVerifies(27, root.path("/port2-j1939.bin"));
}

// A bitmaps item of the largest size a download takes (every slot full) is stored and
// started again; a stored program file the controller never writes (a FIFO) is passed
// over and %SR218 names the blocks it dropped.
TEST_F(StoredItems, TheLargestBitmapsItemStartsAgainAndADroppedConfigurationIsTold) {
  ASSERT_NO_FATAL_FAILURE(fitted.StoreTheExample());
  std::vector<proglink::BitmapSlot> slots;
  for (uint32_t k = 0; k < proglink::kBitmapSlots; ++k) {
    Bytes b(proglink::kBitmapSlotSize);
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<u8>(i * 7 + k);
    slots.push_back({k, b});
  }
  const std::string big = root.path("/item-9-full.bin");
  WriteFile(big, proglink::BitmapItem_Build(slots));
  ASSERT_TRUE(ctl.Start());
  const auto d = Proglink(ctl, "download 9:" + big);
  ASSERT_EQ(d.first, 0) << d.second;
  size_t before = 0;
  ASSERT_TRUE(fitted.Restart(&before));
  const std::string console = fitted.SaidSince(before);
  EXPECT_EQ(console.find("config.pgm is not a small regular file"), std::string::npos) << console;
  for (int item : {5, 7}) fitted.ExpectVerifies(item, ExampleItems().at(item));
  fitted.ExpectVerifies(9, big);
  EXPECT_EQ(Proglink(ctl, "get %SR218 32").second, "0\n");
  EXPECT_EQ(Proglink(ctl, "mode run").first, 0);
  ctl.Stop(SIGTERM);

  ::unlink(path.c_str());
  ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
  ASSERT_TRUE(ctl.Start());
  const auto dropped = Proglink(ctl, "get %SR218 32");
  ASSERT_EQ(dropped.first, 0) << dropped.second;
  EXPECT_NE(dropped.second, "0\n");
}

// The record is read only as the small regular file the controller writes: one made a
// FIFO, a link to an endless device or a large file is told and passed over, and the
// start goes on.
TEST_F(StoredItems, ARecordOfDamageThatIsNoSmallRegularFileIsPassedOver) {
  struct Case {
    const char* what;
    std::function<bool(const std::string&)> make;
  } cases[] = {
      {"a FIFO", [](const std::string& p) { return ::mkfifo(p.c_str(), 0644) == 0; }},
      {"a link to /dev/zero", [](const std::string& p) { return ::symlink("/dev/zero", p.c_str()) == 0; }},
      {"a file of 1 MiB", [](const std::string& p) {
         std::ofstream(p) << std::string(1 << 20, 'x');
         return true;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FittedController one;
    TempRoot& root = one.root;
    ControllerProc& ctl = one.ctl;
    ASSERT_NO_FATAL_FAILURE(one.StoreTheExample());
    ASSERT_TRUE(c.make(root.path("/mnt/cfg/damaged.lst")));
    ::unlink(root.path("/sim/console.log").c_str());
    ASSERT_TRUE(ctl.Start());
    EXPECT_NE(root.read("/sim/console.log").find("damaged.lst is not a small regular file"), std::string::npos);
    const auto got = Proglink(ctl, "get %SR218 32");
    EXPECT_EQ(got.second, "0\n");
    EXPECT_EQ(Proglink(ctl, "mode run").first, 0);
  }
}

// Every stored file is read only as the regular file the controller writes: each one
// made a FIFO or a link to an endless device is told by name and passed over, and the
// controller starts and answers.
TEST_F(StoredItems, StoredFilesThatAreNoRegularFilesArePassedOverByName) {
  const char* const stored[] = {"ladder.pgm", "config.pgm",   "bbram.dta", "autoreg.dta", "retnreg.dta",
                                "cal.dta",    "oeminfo",      "bkpreg.dta", "damaged.lst", "TINYIMGE.BIN",
                                "t5.cod",     "t5.hot",       "t5.upd",    "t5.ret",      "T5_BKP.RET"};
  // Those every start of the stored example reads.
  const char* const read[] = {"ladder.pgm", "config.pgm",  "bbram.dta",  "autoreg.dta", "bkpreg.dta",
                              "cal.dta",    "oeminfo",     "damaged.lst", "TINYIMGE.BIN"};
  struct Kind {
    const char* what;
    std::function<bool(const std::string&)> make;
  } kinds[] = {
      {"FIFOs", [](const std::string& p) { return ::mkfifo(p.c_str(), 0644) == 0; }},
      {"links to /dev/zero", [](const std::string& p) { return ::symlink("/dev/zero", p.c_str()) == 0; }},
  };
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.what);
    FittedController one;
    TempRoot& root = one.root;
    ControllerProc& ctl = one.ctl;
    ASSERT_NO_FATAL_FAILURE(one.StoreTheExample());
    for (const char* name : stored) {
      ::unlink(root.path((std::string("/mnt/cfg/") + name).c_str()).c_str());
      ASSERT_TRUE(k.make(root.path((std::string("/mnt/cfg/") + name).c_str()))) << name;
    }
    ::unlink(root.path("/sim/console.log").c_str());
    ASSERT_TRUE(ctl.Start()) << ctl.Stderr();
    EXPECT_EQ(Proglink(ctl, "id").first, 0);
    const std::string console = root.read("/sim/console.log");
    for (const char* name : read)
      EXPECT_NE(console.find(std::string(name) + " is not a small regular file"), std::string::npos) << name << "\n" << console;
  }
}

// A clean stop leaves no pid file, so the next start finds nothing stale.
TEST_F(StoredItems, CleanStopLeavesNoStalePidFile) {
  ASSERT_TRUE(ctl.Start());
  EXPECT_FALSE(root.read("/sim/controller.pid").empty());
  ctl.Stop(SIGTERM);
  EXPECT_EQ(root.read("/sim/controller.pid"), "");
  ASSERT_TRUE(ctl.Start());
  EXPECT_EQ(ctl.Stderr().find("stale pid file"), std::string::npos) << ctl.Stderr();
}

}  // namespace

}  // namespace stored_items_e2e
