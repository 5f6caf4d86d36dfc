// The VEXIO settings on the running controller, as an operator uses them: the
// system menu's I/O slots page, its link to the pop-up, raw touches through the
// board tool; two bases emulated on the controller's bus folder, one of them new.
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "controller_proc.h"
#include "sim/vexiobase.h"
#include "support/on_controller.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "tools/iocfg/iocfg_text.h"
#include "tools/ladasm/ladasm.h"
#include "tools/screenshot/pngio.h"
#include "tools/tool_run.h"

// The source compiles in one batch with others of its program: its helpers
// keep to its own namespace.
namespace vexio_e2e_test {

namespace {

using proglink::Bytes;
using proglink::Status;

constexpr uint32_t R(uint32_t n) { return 32768 + 16 * (n - 1); }
constexpr uint32_t SR(uint32_t n) { return 3072 + 16 * (n - 1); }

// The pop-up, 650 x 480 centred on the 800 x 480 display, and its soft keys.
constexpr int kLeft = 75;
constexpr int kKeyY = 445;
constexpr int kEnterX = kLeft + 15 + 37, kUpX = kLeft + 93 + 37, kDownX = kLeft + 171 + 37;

struct BusDir : TempDir {
  BusDir() : TempDir("ctlbus") {}
};

class VexioE2e : public ::testing::Test {
 protected:
  BusDir bus;
  TempRoot root;
  ControllerProc ctl{root};
  proglink::Link link;
  std::atomic<bool> stop{false};
  std::atomic<uint16_t> idA{0}, idB{0};
  std::atomic<uint32_t> configsB{0};  // slot configurations base B took
  std::thread bases;

  void SetUp() override {
    std::filesystem::create_directories(root.path("/sim"));
    std::ofstream(root.path("/sim/board.conf")) << "battery_mv=3300\nbattery_status=0\nboard_id=0\nfpga_version=23\n"
                                                   "fpga_mode=1\ncan0_bus="
                                                << bus.dir << "\n";
    ASSERT_TRUE(ctl.Start()) << ctl.Stderr();
    ASSERT_TRUE(ctl.Connect(link));
    std::string rate;
    ASSERT_TRUE(WaitUntil([&] { return !(rate = root.read("/sys/devices/platform/FlexCAN.0/bitrate")).empty(); }));
    const uint32_t bitrate = static_cast<uint32_t>(std::stoul(rate));
    // Base A is configured; base B is new on the bus, not numbered yet.
    bases = std::thread([this, bitrate] {
      SimVexioBase a(bus.dir, bitrate, {0x10, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0x21}, {5, 0, 0, 0, 0, 0, 0, 0});
      SimVexioBase b(bus.dir, bitrate, {0x10, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0x42}, {5, 0, 0, 0, 0, 0, 0, 0});
      const auto start = std::chrono::steady_clock::now();
      size_t seen = 0;
      while (!stop) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        a.Poll(static_cast<u64>(ms.count()));
        b.Poll(static_cast<u64>(ms.count()));
        idA = a.id();
        idB = b.id();
        for (; seen < b.commands().size(); ++seen) configsB += !b.commands()[seen].empty() && b.commands()[seen][0] == 103;
        pollfd none{-1, 0, 0};
        ::poll(&none, 0, 2);
      }
    });
  }
  void TearDown() override {
    stop = true;
    if (bases.joinable()) bases.join();
    ctl.Stop(SIGTERM);
    const std::string err = ctl.Stderr();
    for (const char* report : {"ERROR: AddressSanitizer", "runtime error:"})
      EXPECT_EQ(err.find(report), std::string::npos) << "the controller reported: " << err;
  }

  // The bases of the I/O configuration and a small ladder program, then run mode.
  void Download(const std::string& text) {
    const iocfg::Result io = iocfg::Build("slot 0 none\nslot 1 none\nslot 2 none\n" + text);
    ASSERT_TRUE(io.ok) << io.error;
    Bytes item5(io.bytes.begin(), io.bytes.end());
    item5.insert(item5.end(), {0, 0, 0xFF, 0xFF});
    const LadAsmResult prog = LadAsm_Assemble(".compact\nC %R100\nOUT %R101\nEND\n");
    ASSERT_TRUE(prog.ok) << prog.error;
    const auto block = LadAsm_Block(prog.words, prog.compact);
    ASSERT_EQ(DownloadWhole(link, {{0, Bytes(block.begin() + 8, block.end())}, {5, item5}}), Status::Ok);
    ASSERT_EQ(link.SetMode(2), Status::Ok);
  }
  int Get(uint32_t address) {
    Bytes v;
    return link.ReadRegister(address, 16, &v) == Status::Ok && v.size() == 2 ? v[0] | v[1] << 8 : -1;
  }
  bool Set(uint32_t address, uint16_t value) {
    return link.WriteRegister(address, 16, {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)}) ==
           Status::Ok;
  }
  Rgb565Image Shot() {
    Rgb565Image img;
    OnCtl_Shot(root, &img);
    return img;
  }
  void Board(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {BOARD_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    ASSERT_EQ(RunTool(argv, root.dir()).code, 0);
  }
  // A tap at a screen position (the panel's first axis is the display's vertical
  // one); the release once the press shows on the screen.
  void Tap(int x, int y) {
    const Rgb565Image before = Shot();
    Board({"touch", std::to_string(y), std::to_string(x)});
    EXPECT_TRUE(WaitUntil([&] { return Shot().px != before.px; })) << "a press at " << x << ", " << y;
    Board({"touch", std::to_string(y), std::to_string(x), "up"});
  }
  // A soft key: pressed and let go in one write to the panel, as a finger does (a
  // key held for a second repeats, and on a loaded machine a second board run can
  // come that late), then its effect drawn and settled before the next key.
  void SoftKey(int x) {
    const Rgb565Image before = Shot();
    Board({"tap", std::to_string(x), std::to_string(kKeyY)});
    Rgb565Image last = before;
    EXPECT_TRUE(WaitUntil([&] {
      const Rgb565Image now = Shot();
      const bool settled = now.px != before.px && now.px == last.px;
      last = now;
      return settled;
    })) << "the key at " << x;
  }
  // The display region equals its reviewed golden. GOLDEN_UPDATE=1 writes it anew
  // once the pixel (x, y) shows `ready` (x < 0: any) and the picture stays the same.
  bool Region(const std::string& name, int l, int t, int r, int b, int x = -1, int y = 0, uint16_t ready = 0) {
    const std::string golden = std::string(GOLDEN_DIR) + "/" + name + ".png";
    std::string error;
    Rgb565Image got;
    if (const char* u = std::getenv("GOLDEN_UPDATE"); u && *u == '1') {
      Rgb565Image last;
      return WaitUntil([&] {
               const Rgb565Image shot = Shot();
               const bool at = x < 0 || (static_cast<uint32_t>(y) < shot.height &&
                                         shot.px[static_cast<size_t>(y) * shot.width + x] == ready);
               got = OnCtl_Crop(shot, l, t, r, b);
               const bool same = got.px == last.px;
               last = got;
               return at && same;
             }) &&
             Png_Write565(golden, got, &error);
    }
    Rgb565Image want;
    if (!Png_Read565(golden, &want, &error)) {
      ADD_FAILURE() << error;
      return false;
    }
    const bool same = WaitUntil([&] { return (got = OnCtl_Crop(Shot(), l, t, r, b)).px == want.px; });
    if (!same) Png_Write565(root.path("/") + name + ".got.png", got, &error);
    return same;
  }
};

TEST_F(VexioE2e, AnOperatorAssignsANewBaseOnTheScreen) {
  Download(
      "vexbase 100102030405060708090A21 10 status=%R1 di=%I1 dq=%Q1 ai=%AI1 aq=%AQ1 hb=1000 slots=1 name=Press\n"
      "vexslot 0 5\n"
      "vexbase 100102030405060708090A99 11 status=%R20 di=%I33 dq=%Q33 ai=%AI20 aq=%AQ20 hb=1000 slots=1 name=Oven\n"
      "vexslot 0 5\n");
  ASSERT_TRUE(WaitUntil([&] { return idA == 10 && (Get(R(1) + 32) & 0x0102) == 0; })) << "base A runs";

  // The I/O slots page, its link selected: Enter on the menu's keypad.
  ASSERT_TRUE(Set(SR(3), 7));
  ASSERT_TRUE(WaitUntil([&] { return Get(SR(3)) == 7; }));
  EXPECT_TRUE(Region("vexio_slots_page", 125, 20, 674, 200));
  Tap(130 + 402 + 56, 61 + 112 + 24);
  EXPECT_TRUE(Region("vexio_racks", kLeft, 0, kLeft + 649, 479)) << "rack 1 OK, rack 2 not found";

  // Rack 2, its UUID, "Assign": the scanner collects the new base's UUID.
  SoftKey(kDownX);
  SoftKey(kEnterX);
  SoftKey(kDownX);
  SoftKey(kEnterX);
  SoftKey(kEnterX);
  // Collected: the first row selected.
  EXPECT_TRUE(Region("vexio_available", kLeft, 0, kLeft + 649, 479, kLeft + 300, 90, 0xFFEC))
      << "the collected UUID listed";
  SoftKey(kEnterX);
  EXPECT_TRUE(WaitUntil([&] { return idB == 11; })) << "the new base took rack 2's network ID: " << idB;
  EXPECT_TRUE(WaitUntil([&] { return (Get(R(20) + 32) & 0x0102) == 0; })) << "and runs";
  EXPECT_TRUE(Region("vexio_assigned", kLeft, 0, kLeft + 649, 479)) << "its UUID on the detail page";
  EXPECT_EQ(idA, 10) << "the numbered base was not offered";
  // Stored: the I/O configuration as uploaded and as kept on the flash volume.
  const Bytes uuidB = {0x10, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0x42}, uuidGone = {0x10, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0x99};
  auto holds = [](const Bytes& hay, const Bytes& needle) {
    return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
  };
  Bytes item5;
  ASSERT_EQ(link.Upload(5, {}, &item5), Status::Ok);
  EXPECT_TRUE(holds(item5, uuidB));
  EXPECT_FALSE(holds(item5, uuidGone));
  const std::string file = root.read("/mnt/cfg/config.pgm");
  EXPECT_TRUE(holds(Bytes(file.begin(), file.end()), uuidB));

  // "Enabled" switched off: the stored bit cleared; on again: the base is configured anew.
  auto enableBit = [&] {
    Bytes up;
    if (link.Upload(5, {}, &up) != Status::Ok) return -1;
    const auto at = std::search(up.begin(), up.end(), uuidB.begin(), uuidB.end());
    return at == up.end() || up.end() - at <= 64 ? -1 : at[64] & 1;
  };
  SoftKey(kUpX);
  SoftKey(kEnterX);
  SoftKey(kDownX);
  SoftKey(kEnterX);
  EXPECT_TRUE(WaitUntil([&] { return enableBit() == 0; }));
  const uint32_t before = configsB;
  SoftKey(kEnterX);
  SoftKey(kDownX);
  SoftKey(kEnterX);
  EXPECT_TRUE(WaitUntil([&] { return enableBit() == 1; }));
  EXPECT_TRUE(WaitUntil([&] { return configsB > before; })) << "the base's configuration sent again";
}

}  // namespace

}  // namespace vexio_e2e_test
