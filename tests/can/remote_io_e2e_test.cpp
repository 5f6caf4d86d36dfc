// A controller process with Quib modules on its CAN bus folder: the I/O
// configuration downloaded as item 5, the module emulated beside it.
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <fstream>
#include <thread>

#include "core/progstore/controller_proc.h"
#include "sim/canbus.h"
#include "sim/quibmod.h"
#include "sim/srnode.h"
#include "sim/vexiobase.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "tools/iocfg/iocfg_text.h"
#include "tools/ladasm/ladasm.h"
#include "tools/proglink/link.h"
#include "tools/proglink/talk.h"
#include "tools/proglink/vexio.h"

// The source compiles in one batch with others of its program: its helpers
// keep to its own namespace.
namespace remote_io_e2e_test {

namespace {

using proglink::Bytes;
using proglink::Link;
using proglink::Status;

// Register numbers start at 1 and each register takes sixteen bit addresses: R(1) is 32768 and
// R(10) is 32768 + 16 * 9 = 32912. Adding 32 to a result therefore moves two registers on, which
// the VEXIO checks use to reach a later status word.
constexpr uint32_t R(uint32_t n) { return 32768 + 16 * (n - 1); }
// Inputs take one address per bit, so I(1) is 8192 and a 16-bit read there covers %I1 to %I16.
constexpr uint32_t I(uint32_t n) { return 8192 + n - 1; }
// Outputs are counted by the bit as well: a 16-bit write at Q(1), address 10240, sets %Q1 to %Q16.
constexpr uint32_t Q(uint32_t n) { return 10240 + n - 1; }

// The tests declare it ahead of the controller process, so by reverse destruction the folder
// object outlives the process that uses its path.
struct BusDir : TempDir {
  BusDir() : TempDir("ctlbus") {}
};

// The board's settings with CAN port 1 on the bus's folder, and the root the test's
// own calls resolve paths under.
void BoardOnBus(TempRoot& root, const BusDir& bus) {
  // An ofstream creates the file but not its directory, so /sim has to exist before the next
  // statement.
  std::filesystem::create_directories(root.path("/sim"));
  // The stream is a temporary: it is flushed and closed at the end of this statement, so the
  // settings are complete on disk before a caller starts the controller.
  std::ofstream(root.path("/sim/board.conf")) << "battery_mv=3300\nbattery_status=0\nboard_id=0\nfpga_version=23\n"
                                                 "fpga_mode=1\ncan0_bus="
                                              << bus.dir << "\n";
  ::setenv("CONTROLLER_ROOT", root.dir().c_str(), 1);
}

// Reads one 16-bit value over the link. A failed or short read gives 0xFFFF instead of a separate
// error, so a wait for a value such as 0 or 0x1234 simply polls again while the link does not
// answer.
uint16_t ReadWord(Link& link, uint32_t address) {
  Bytes v;
  if (link.ReadRegister(address, 16, &v) != Status::Ok || v.size() < 2) return 0xFFFF;
  // The low byte comes first: the bytes 0x34, 0x12 make 0x1234. The writes in these tests list
  // their bytes in the same order.
  return static_cast<uint16_t>(v[0] | v[1] << 8);
}

// The module runs in its own thread; the test sees it through atomics.
struct ModuleThread {
  // Ends the loop in Start. It is set either by the destructor or by a test that wants the module
  // to fall silent early.
  std::atomic<bool> stop{false};
  std::atomic<uint16_t> out0{0}, status{0};
  // The inputs value packs two input words, the first in the low 16 bits and the second in the
  // high 16 bits, so the test changes both with one atomic store.
  std::atomic<uint32_t> inputs{0}, heartbeats{0};
  std::thread t;
  void Start(const std::string& bus, uint32_t bitrate, uint8_t node, uint8_t type) {
    // The capture copies the bus path, bit rate, node and type, so the caller's arguments may go
    // away. The object itself is captured by pointer and must outlive the thread, which the
    // destructor ensures by joining.
    t = std::thread([=, this] {
      // The emulator is built, polled and destroyed on this thread alone; the test never touches
      // it directly, only the atomics copied below.
      SimQuibModule m(bus, bitrate, node, type, 15);
      // The module is given milliseconds since this point, taken from the steady clock, so changes
      // to the system time do not disturb its timing.
      const auto start = std::chrono::steady_clock::now();
      while (!stop) {
        // Loaded once so that both halves passed to SetInputs come from the same store.
        const uint32_t in = inputs;
        m.SetInputs(static_cast<uint16_t>(in), static_cast<uint16_t>(in >> 16));
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        m.Poll(static_cast<u64>(ms.count()));
        out0 = m.ig(0);
        status = m.status();
        heartbeats = m.heartbeats();
        // poll ignores an entry with a negative descriptor, so the call has nothing to wait for
        // and just returns after its 2 ms timeout.
        pollfd none{-1, 0, 0};
        ::poll(&none, 0, 2);  // the module's own pace
      }
    });
  }
  // Destroying a std::thread that is still joinable terminates the program, so the thread is
  // stopped and joined here. The joinable check covers a test that left before Start and one that
  // has already joined the thread itself.
  ~ModuleThread() {
    stop = true;
    if (t.joinable()) t.join();
  }
};

TEST(RemoteIoE2e, AQuibModuleOnTheControllersBusExchangesItsIo) {
  BusDir bus;
  TempRoot root;
  BoardOnBus(root, bus);
  ControllerProc ctl(root);
  ASSERT_TRUE(ctl.Start());
  Link link;
  ASSERT_TRUE(ctl.Connect(link));
  // The port's bit rate, once the controller brought its link up.
  std::string rate;
  // An empty string means the file is not there or not filled yet. The lambda assigns to rate
  // while testing it, so the value that ended the wait is the one used for the emulator's bit
  // rate.
  ASSERT_TRUE(WaitUntil([&] { return !(rate = root.read("/sys/devices/platform/FlexCAN.0/bitrate")).empty(); }));
  ModuleThread mod;
  // Set before Start, so the module's first poll already carries 0x5A.
  mod.inputs = 0x005A;
  // Node 5 and type 2 have to agree with the "5 2" in the quib line of the configuration below.
  mod.Start(bus.dir, static_cast<uint32_t>(std::stoul(rate)), 5, 2);

  const iocfg::Result io = iocfg::Build(
      "slot 0 none\nslot 1 none\nslot 2 none\n"
      "quib 1 5 2 in=%I1 out=%Q1 status=%R10 inbytes=2 outbytes=2 intime=200 hb=500 outtime=400\n");
  ASSERT_TRUE(io.ok) << io.error;
  Bytes item5(io.bytes.begin(), io.bytes.end());
  // The item sent to the controller is the builder's output followed by these four bytes. Each
  // test here that downloads an I/O configuration appends the same tail.
  item5.insert(item5.end(), {0, 0, 0xFF, 0xFF});
  // The logic names only %R100 and %R101, which the I/O configuration does not use. What appears
  // in %I1 and %R10 thus comes from the scan, and the value written to %Q1 is not overwritten by a
  // rung.
  const LadAsmResult prog = LadAsm_Assemble(".compact\nC %R100\nOUT %R101\nEND\n");
  ASSERT_TRUE(prog.ok) << prog.error;
  const auto block = LadAsm_Block(prog.words, prog.compact);
  // Item 0 is the assembled block without its first 8 bytes. Logic and I/O configuration go down
  // in one call, before the mode is set.
  ASSERT_EQ(DownloadWhole(link, {{0, Bytes(block.begin() + 8, block.end())}, {5, item5}}), Status::Ok);
  ASSERT_EQ(link.SetMode(2), Status::Ok);

  // Both ends must agree: the module has its three low status bits set, and the controller's
  // status word for it is 0. A failed read gives 0xFFFF and so does not count as 0.
  EXPECT_TRUE(WaitUntil([&] { return (mod.status & 7) == 7 && ReadWord(link, R(10)) == 0; }))
      << "module status " << mod.status << ", %R10 " << ReadWord(link, R(10)) << "\n" << ctl.Stderr();
  // Only the low byte, %I1 to %I8, is compared with the 0x5A set before the module started.
  EXPECT_TRUE(WaitUntil([&] { return (ReadWord(link, I(1)) & 0xFF) == 0x5A; })) << "%I1..%I8 " << ReadWord(link, I(1));
  // Low byte first, so %Q1 to %Q16 become 0x1234, the word the module must then report as its
  // first output.
  ASSERT_EQ(link.WriteRegister(Q(1), 16, {0x34, 0x12}), Status::Ok);
  EXPECT_TRUE(WaitUntil([&] { return mod.out0 == 0x1234; })) << "module output " << mod.out0;
  EXPECT_GT(mod.heartbeats.load(), 0u);
  // The module falls silent: the controller reports it lost.
  mod.stop = true;
  // After the join the emulator is destroyed and no longer polled, so nothing answers for node 5
  // while the next wait runs. The destructor later finds the thread no longer joinable.
  mod.t.join();
  // The mask 0x0203 covers bits 0, 1 and 9, and all three must be set in the same reading.
  EXPECT_TRUE(WaitUntil([&] { return (ReadWord(link, R(10)) & 0x0203) == 0x0203; })) << ReadWord(link, R(10));
}

// proglink talk on a controller whose port 2 shares a bus folder with a raw node.
TEST(RemoteIoE2e, TalkThroughMakesPortTwoARawCanInterface) {
  BusDir bus;
  TempRoot root;
  std::filesystem::create_directories(root.path("/sim"));
  // The settings key counts ports from 0, so port 2 is can1_bus. BoardOnBus writes can0_bus and
  // cannot serve here.
  std::ofstream(root.path("/sim/board.conf")) << "battery_mv=3300\nbattery_status=0\nboard_id=0\nfpga_version=23\n"
                                                 "fpga_mode=1\ncan1_bus="
                                              << bus.dir << "\n";
  ControllerProc ctl(root);
  ::setenv("CONTROLLER_ROOT", root.dir().c_str(), 1);
  ASSERT_TRUE(ctl.Start());
  Link link;
  ASSERT_TRUE(ctl.Connect(link));
  // Turns command words into control bytes and sends them as command 37. Words that do not parse
  // give Usage without anything being sent, which keeps a mistake in the test apart from a
  // Mismatch returned over the link.
  auto talk = [&](std::vector<std::string> args) {
    Bytes control;
    std::string error;
    if (!proglink::TalkControl(args, &control, &error)) return Status::Usage;
    return link.Command(37, control);
  };
  EXPECT_EQ(talk({"send", "123#01"}), Status::Mismatch) << "refused while talk-through is closed";
  ASSERT_EQ(talk({"open", "200"}), Status::Ok);
  ASSERT_EQ(talk({"baud", "1"}), Status::Ok);  // 250 kbit/s
  EXPECT_EQ(talk({"baud", "4"}), Status::Mismatch);
  // The peer runs at 250000, the rate set by baud code 1. The refused change to code 4 must have
  // left that rate in force for the frames below to get through.
  const int peer = SimCan_Open(bus.dir.c_str(), 250000, "peer");
  ASSERT_GE(peer, 0);
  // The port comes up a few seconds after its start; frames sent then reach the peer.
  SimCanFrame got;
  bool seen = false;
  // Each attempt sends the frame again and then empties the peer's queue. Sends that are refused
  // while the port is coming up are just repeated, and several copies may reach the peer.
  ASSERT_TRUE(WaitUntil([&] {
    if (talk({"send", "123#0102"}) != Status::Ok) return false;
    uint8_t wire[SIMCAN_FRAME_SIZE];
    // Reading goes on until a read returns something other than a whole frame, so no frame from an
    // earlier attempt is left waiting.
    while (SimCan_Read(peer, wire, sizeof wire) == static_cast<ssize_t>(sizeof wire))
      if (SimCan_Decode(wire, sizeof wire, &got) && got.id == 0x123) seen = true;
    return seen;
  }));
  // The text 123#0102 is identifier 0x123 with the two data bytes 0x01 and 0x02.
  EXPECT_EQ(got.len, 2);
  EXPECT_EQ(got.data[1], 0x02);
  // Frames from the peer come back through the receive command.
  ASSERT_EQ(talk({"filter", "add", "0x321", "0x322"}), Status::Ok);
  // The frame that must be filtered out goes first. If 0x300 passed the filter it would be ahead
  // of 0x321, so the arrival of 0x321 alone shows it was dropped without waiting out a timeout.
  for (uint32_t id : {0x300u, 0x321u}) {
    SimCanFrame f;
    f.id = id;
    f.len = 2;
    f.data[0] = 0xAA;
    f.data[1] = 0xBB;
    uint8_t wire[SIMCAN_FRAME_SIZE];
    SimCan_Encode(f, wire);
    ASSERT_EQ(SimCan_Write(peer, wire, sizeof wire), static_cast<ssize_t>(sizeof wire));
  }
  std::vector<std::string> frames;
  // The wait ends with the first query that yields a frame, and everything collected up to then is
  // compared below.
  ASSERT_TRUE(WaitUntil([&] {
    Bytes reply;
    if (link.Query(36, {1}, &reply) != Status::Ok) return false;
    for (const std::string& l : proglink::TalkFrames(reply)) frames.push_back(l);
    return !frames.empty();
  }));
  EXPECT_EQ(frames, std::vector<std::string>{"321#AABB"}) << "0x300 is not on the list";
  ASSERT_EQ(talk({"close"}), Status::Ok);
  SimCan_Close(peer);
}

}  // namespace

// proglink vexio on a controller with two unnumbered bases on its bus, then the
// bases configured in its I/O configuration and scanned.
TEST(RemoteIoE2e, VexioBasesAreFoundNumberedAndScanned) {
  BusDir bus;
  TempRoot root;
  BoardOnBus(root, bus);
  ControllerProc ctl(root);
  ASSERT_TRUE(ctl.Start());
  Link link;
  ASSERT_TRUE(ctl.Connect(link));
  std::string rate;
  ASSERT_TRUE(WaitUntil([&] { return !(rate = root.read("/sys/devices/platform/FlexCAN.0/bitrate")).empty(); }));
  const uint32_t bitrate = static_cast<uint32_t>(std::stoul(rate));
  std::atomic<bool> stop{false};
  // Copies of the emulators' state for the test to read; the two bases themselves live on the
  // thread below.
  std::atomic<uint16_t> outA{0}, idA{0}, idB{0};
  std::thread bases([&] {
    // The first list is the base's twelve-byte UUID, written in hex as 100102030405060708090A21 in
    // the commands below. The two bases differ only in the last byte, 0x21 against 0x42. The
    // second list gives eight slots, and the 4 in slot 0 matches "vexslot 0 4" in the
    // configuration.
    SimVexioBase a(bus.dir, bitrate, {0x10, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0x21}, {4, 0, 0, 0, 0, 0, 0, 0});
    SimVexioBase b(bus.dir, bitrate, {0x10, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0x42}, {4, 0, 0, 0, 0, 0, 0, 0});
    a.SetInputs(0, {0x0033});
    const auto start = std::chrono::steady_clock::now();
    while (!stop) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      a.Poll(static_cast<u64>(ms.count()));
      b.Poll(static_cast<u64>(ms.count()));
      // The slot's output list may still be empty, so its first word is read only if there is one;
      // 0 stands in until then.
      outA = a.outputs(0).empty() ? 0 : a.outputs(0)[0];
      idA = a.id();
      idB = b.id();
      pollfd none{-1, 0, 0};
      ::poll(&none, 0, 2);
    }
  });
  Bytes req, reply;
  std::string error;
  ASSERT_TRUE(proglink::VexioArgs({"scan"}, &req, &error));
  // The first query may go out before the port's link is up.
  ASSERT_TRUE(WaitUntil([&] { return link.Query(100, req, &reply) == Status::Ok && reply.size() == 26; }))
      << reply.size();
  // An entry is 13 bytes, the twelve of the UUID and then the base's number, so 26 bytes are two
  // bases. Index 12 is the number of the first, which reads 252 while none has been assigned.
  EXPECT_EQ(reply[12], 252);
  ASSERT_TRUE(proglink::VexioArgs({"assign", "100102030405060708090A21", "10"}, &req, &error));
  EXPECT_EQ(link.Query(100, req, &reply), Status::Ok);
  // The number is read from the emulator, which shows that the assignment reached the base and was
  // not merely accepted by the controller.
  EXPECT_TRUE(WaitUntil([&] { return idA == 10; })) << idA;
  ASSERT_TRUE(proglink::VexioArgs({"list"}, &req, &error));
  ASSERT_EQ(link.Query(100, req, &reply), Status::Ok);
  // Only base A has been numbered so far, so the list holds a single 13-byte entry whose last byte
  // is 10.
  ASSERT_EQ(reply.size(), 13u);
  EXPECT_EQ(reply[12], 10);

  // Both in the I/O configuration: B gets its number by its UUID, both run.
  const iocfg::Result io = iocfg::Build(
      "slot 0 none\nslot 1 none\nslot 2 none\n"
      "vexbase 100102030405060708090A21 10 status=%R1 di=%I1 dq=%Q1 ai=%AI1 aq=%AQ1 hb=1000 slots=1\nvexslot 0 4\n"
      "vexbase 100102030405060708090A42 11 status=%R20 di=%I33 dq=%Q33 ai=%AI20 aq=%AQ20 hb=1000 slots=1\n"
      "vexslot 0 4\n");
  ASSERT_TRUE(io.ok) << io.error;
  Bytes item5(io.bytes.begin(), io.bytes.end());
  item5.insert(item5.end(), {0, 0, 0xFF, 0xFF});
  const LadAsmResult prog = LadAsm_Assemble(".compact\nC %R100\nOUT %R101\nEND\n");
  ASSERT_TRUE(prog.ok);
  const auto block = LadAsm_Block(prog.words, prog.compact);
  ASSERT_EQ(DownloadWhole(link, {{0, Bytes(block.begin() + 8, block.end())}, {5, item5}}), Status::Ok);
  ASSERT_EQ(link.SetMode(2), Status::Ok);
  // R(1) + 32 is %R3 and R(20) + 32 is %R22, the third word of each base's status block, or word 2
  // counted from 0. Bits 1 and 8 must be clear in both. B was never assigned a number by command,
  // so its 11 can only come from the configuration.
  EXPECT_TRUE(WaitUntil([&] {
    return idB == 11 && (ReadWord(link, R(1) + 32) & 0x0102) == 0 && (ReadWord(link, R(20) + 32) & 0x0102) == 0;
  })) << "word 2: " << ReadWord(link, R(1) + 32) << " " << ReadWord(link, R(20) + 32);
  EXPECT_TRUE(WaitUntil([&] { return ReadWord(link, I(1)) == 0x0033; }));
  // %Q1 belongs to base A; B's outputs start at %Q33. The bytes make 0x4321.
  ASSERT_EQ(link.WriteRegister(Q(1), 16, {0x21, 0x43}), Status::Ok);
  EXPECT_TRUE(WaitUntil([&] { return outA == 0x4321; })) << outA;
  stop = true;
  bases.join();
}

// The first scan after a start sees each remote module's inputs as the module
// reads them at that start: a first-scan rung keeps a Quib module's, an SR
// node's and a VEXIO base's input words in %R980..%R982, and every input
// changes while the controller is down. Then the Quib module stays silent over
// a start: it is named, its status word says no answer, and the logic starts
// with the others' readings.
TEST(RemoteIoE2e, TheFirstScanAfterAStartSeesEachRemoteModulesInputs) {
  BusDir bus;
  TempRoot root;
  BoardOnBus(root, bus);
  ControllerProc ctl(root);
  ASSERT_TRUE(ctl.Start());
  // Held by pointer because the connection is dropped and made anew around each restart of the
  // controller.
  auto link = std::make_unique<Link>();
  ASSERT_TRUE(ctl.Connect(*link));
  std::string rate;
  ASSERT_TRUE(WaitUntil([&] { return !(rate = root.read("/sys/devices/platform/FlexCAN.0/bitrate")).empty(); }));
  const uint32_t bitrate = static_cast<uint32_t>(std::stoul(rate));
  // The modules' inputs (Quib, SR, VEXIO) and whether the Quib module answers.
  std::atomic<uint16_t> quibIn{0x1111}, srIn{2222}, vexIn{0x3333};
  std::atomic<bool> quibSilent{false}, stop{false};
  std::thread peers([&] {
    SimQuibModule q(bus.dir, bitrate, 5, 2, 15);
    SimSrNode n(bus.dir, bitrate, 40);
    SimVexioBase v(bus.dir, bitrate, {0x10, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0x21}, {4, 0, 0, 0, 0, 0, 0, 0});
    // The last values handed to the emulators. They start at 0 while the initial inputs are not 0,
    // so the first pass sets all three; after that only a change is passed on.
    uint16_t was[3] = {};
    const auto start = std::chrono::steady_clock::now();
    while (!stop) {
      if (quibIn != was[0]) q.SetInputs(was[0] = quibIn, 0);
      if (srIn != was[1]) n.SetInputs(0, {was[1] = srIn, 0, 0, 0});
      if (vexIn != was[2]) v.SetInputs(0, {was[2] = vexIn});
      // A silent module is still polled, so it can answer again once the flag is cleared.
      q.SetSilent(quibSilent);
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      q.Poll(static_cast<u64>(ms.count()));
      n.Poll(static_cast<u64>(ms.count()));
      v.Poll(static_cast<u64>(ms.count()));
      pollfd none{-1, 0, 0};
      ::poll(&none, 0, 2);
    }
  });
  // A failed ASSERT returns from the test at once, so stopping and joining must not depend on
  // reaching its end. Declared after the thread, this object is destroyed before it and before the
  // atomics and bus folder that the thread uses.
  struct Joiner {
    std::atomic<bool>& stop;
    std::thread& t;
    ~Joiner() {
      stop = true;
      t.join();
    }
  } joiner{stop, peers};

  const iocfg::Result io = iocfg::Build(
      "slot 0 none\nslot 1 none\nslot 2 none\n"
      "quib 1 5 2 in=%R30 out=%Q1 status=%R10 inbytes=2 outbytes=2 intime=200 hb=500 outtime=400\n"
      "srnode 1 40 status=%R20 ai=%R40 aq=%AQ1 hb=1000 channels=1\nsrchan 0 14\n"
      "vexbase 100102030405060708090A21 10 status=%R50 di=%R70 dq=%Q33 ai=%AI20 aq=%AQ20 hb=1000 slots=1\n"
      "vexslot 0 4\n");
  ASSERT_TRUE(io.ok) << io.error;
  Bytes item5(io.bytes.begin(), io.bytes.end());
  item5.insert(item5.end(), {0, 0, 0xFF, 0xFF});
  // On the first scan the three moves copy %R30, %R40 and %R70 into %R980 to %R982. Later scans
  // skip to the label, so the copies keep the first readings while the inputs go on changing.
  const LadAsmResult prog = LadAsm_Assemble(
      ".compact\nC %S1\nSKIP later\nMOV %R980, %R30\nMOV %R981, %R40\nMOV %R982, %R70\nlater: DROP\nEND\n");
  ASSERT_TRUE(prog.ok) << prog.error;
  const auto block = LadAsm_Block(prog.words, prog.compact);
  ASSERT_EQ(DownloadWhole(*link, {{0, Bytes(block.begin() + 8, block.end())}, {5, item5}}), Status::Ok);
  ASSERT_EQ(link->SetMode(2), Status::Ok);
  auto readings = [&] {
    return std::vector<uint16_t>{ReadWord(*link, R(30)), ReadWord(*link, R(40)), ReadWord(*link, R(70))};
  };
  // The first set of inputs must have arrived before any restart. The values in the cases below
  // all differ from it and from each other, so an old reading carried over a start would show.
  ASSERT_TRUE(WaitUntil([&] { return readings() == std::vector<uint16_t>{0x1111, 2222, 0x3333}; }))
      << readings()[0] << " " << readings()[1] << " " << readings()[2] << "\n" << root.read("/sim/console.log");

  uint32_t sr5 = 0;
  ASSERT_TRUE(proglink::ParseRegister("%SR5", &sr5));
  struct Case {
    const char* what;
    uint16_t in[3];
    bool silent;
  } cases[] = {{"every module answers", {0x4444, 5555, 0x6666}, false},
               {"the Quib module is silent", {0x7777, 8888, 0x9999}, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Writes 1 as a marker into the three copies. No expected result is 1, not even the 0 of a
    // silent module, so a changed %R980 proves that the first-scan rung has run since the restart.
    for (uint32_t r = 980; r <= 982; ++r) ASSERT_EQ(link->WriteRegister(R(r), 16, {1, 0}), Status::Ok);
    // The connection is closed before its controller is stopped; a new one is made once the
    // process runs again.
    link.reset();
    ctl.Stop(SIGINT);
    // Changed only while the controller is down, so the new values can reach it only by reading
    // the modules during the coming start.
    quibIn = c.in[0];
    srIn = c.in[1];
    vexIn = c.in[2];
    quibSilent = c.silent;
    ASSERT_TRUE(ctl.Start());
    link = std::make_unique<Link>();
    ASSERT_TRUE(ctl.Connect(*link));
    ASSERT_TRUE(WaitUntil([&] { return ReadWord(*link, sr5) == 2 && ReadWord(*link, R(980)) != 1; }));
    // A module that does not answer must read as 0, not as the 0x4444 it delivered in the case
    // before.
    const uint16_t quibFirst = c.silent ? uint16_t{0} : c.in[0];
    EXPECT_EQ(ReadWord(*link, R(980)), quibFirst) << "the first scan's Quib inputs";
    EXPECT_EQ(ReadWord(*link, R(981)), c.in[1]) << "the first scan's SR inputs";
    EXPECT_EQ(ReadWord(*link, R(982)), c.in[2]) << "the first scan's VEXIO inputs";
    EXPECT_EQ(ReadWord(*link, R(10)) & 0x0001, c.silent ? 1 : 0) << "the Quib module's no-answer bit";
    EXPECT_EQ(ReadWord(*link, R(20)) & 0x0001, 0) << "the SR node's no-answer bit";
    // R(50) + 32 is %R52, the third word of the base's status block, and the mask picks its bit 1.
    EXPECT_EQ(ReadWord(*link, R(50) + 32) & 0x0002, 0) << "the VEXIO base's no-communication bit";
    const std::string console = root.read("/sim/console.log");
    // Checked both ways: the console names the module when it is silent and must not name it when
    // it answers.
    EXPECT_EQ(console.find("Quib module node 5 on CAN port 1") != std::string::npos, c.silent) << console;
  }
}

// Port 2 runs the own network when the network configuration says so: a Quib
// module and an SR node on its bus are scanned by the controller.
TEST(RemoteIoE2e, PortTwoScansItsQuibModuleAndSrNode) {
  BusDir bus;
  TempRoot root;
  std::filesystem::create_directories(root.path("/sim"));
  std::ofstream(root.path("/sim/board.conf")) << "battery_mv=3300\nbattery_status=0\nboard_id=0\nfpga_version=23\n"
                                                 "fpga_mode=1\ncan1_bus="
                                              << bus.dir << "\n";
  ControllerProc ctl(root);
  ::setenv("CONTROLLER_ROOT", root.dir().c_str(), 1);
  ASSERT_TRUE(ctl.Start());
  Link link;
  ASSERT_TRUE(ctl.Connect(link));
  std::atomic<bool> stop{false};
  std::atomic<uint16_t> quibOut{0}, srOut{0};
  std::atomic<bool> srConfigured{false};
  // Port 2 at 250 kbit/s (code 1) as node 3; port 1 keeps the own network too.
  const Bytes item6 = {0x80, 1, 0, 0, 0, 0, 1, 0, 1, 0, 3, 1};
  const iocfg::Result io = iocfg::Build(
      "slot 0 none\nslot 1 none\nslot 2 none\n"
      "quib 2 5 2 in=%I1 out=%Q1 status=%R10 inbytes=2 outbytes=2 intime=200 hb=500 outtime=400\n"
      "srnode 2 40 status=%R20 ai=%AI1 aq=%AQ1 hb=1000 channels=1\nsrchan 0 14\n");
  ASSERT_TRUE(io.ok) << io.error;
  Bytes item5(io.bytes.begin(), io.bytes.end());
  item5.insert(item5.end(), {0, 0, 0xFF, 0xFF});
  const LadAsmResult prog = LadAsm_Assemble(".compact\nC %R100\nOUT %R101\nEND\n");
  ASSERT_TRUE(prog.ok);
  const auto block = LadAsm_Block(prog.words, prog.compact);
  // The network configuration goes down as item 6 together with the logic and the I/O
  // configuration, so port 2 has its role before the mode is set.
  ASSERT_EQ(DownloadWhole(link, {{0, Bytes(block.begin() + 8, block.end())}, {5, item5}, {6, item6}}), Status::Ok);
  ASSERT_EQ(link.SetMode(2), Status::Ok);
  std::thread peers([&] {
    // The rate is fixed at 250000 to match the code in item 6, where the port 1 tests read it from
    // the controller's bitrate file.
    SimQuibModule q(bus.dir, 250000, 5, 2, 15);
    SimSrNode n(bus.dir, 250000, 40);
    q.SetInputs(0x0066, 0);
    n.SetInputs(0, {4321, 0, 0, 0});
    const auto start = std::chrono::steady_clock::now();
    while (!stop) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      q.Poll(static_cast<u64>(ms.count()));
      n.Poll(static_cast<u64>(ms.count()));
      quibOut = q.ig(0);
      srOut = n.output(1);  // channel 0: analog words 0..1 from %AQ1..2
      srConfigured = n.configured();
      pollfd none{-1, 0, 0};
      ::poll(&none, 0, 2);
    }
  });
  EXPECT_TRUE(WaitUntil([&] { return ReadWord(link, I(1)) == 0x0066 && ReadWord(link, R(10)) == 0; }))
      << "%I1 " << ReadWord(link, I(1)) << " status " << ReadWord(link, R(10)) << "\n" << ctl.Stderr();
  // 16384 is the address of %AI1. The node must report itself configured and its first input word
  // must have arrived, so both directions are covered.
  EXPECT_TRUE(WaitUntil([&] { return srConfigured && ReadWord(link, 16384) == 4321; }))
      << "%AI1 " << ReadWord(link, 16384) << " status " << ReadWord(link, R(20));
  ASSERT_EQ(link.WriteRegister(Q(1), 16, {0x0F, 0x00}), Status::Ok);
  // Analog outputs take sixteen bit addresses each, so %AQ2 lies 16 after %AQ1 at 24576. Low byte
  // first, the bytes make 0x3039, which is 12345.
  ASSERT_EQ(link.WriteRegister(24576 + 16, 16, {0x39, 0x30}), Status::Ok);  // %AQ2 = 12345
  EXPECT_TRUE(WaitUntil([&] { return quibOut == 0x000F; })) << quibOut;
  EXPECT_TRUE(WaitUntil([&] { return srOut == 12345; })) << srOut;
  stop = true;
  peers.join();
}

}  // namespace remote_io_e2e_test
