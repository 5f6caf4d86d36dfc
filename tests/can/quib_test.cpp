// Quib remote I/O modules on both CAN ports, and the port-2 node of the own
// network, against module emulators on a simulated bus.
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "can_bus_fixture.h"
#include "can/iocfg_blocks.h"
#include "can/quib.h"
#include "core/plc.h"
#include "core/remote_first.h"
#include "sim/quibmod.h"

namespace {

using namespace canfx;

// Keeps the module emulators of one test alive and gives them a turn in each Pass(). Tests
// configure the scanner with LoadIo, add the matching emulator and then step the clock until the
// state they need is reached.
class Quib : public CanBusFixture {
 protected:
  std::vector<std::unique_ptr<SimQuibModule>> mods;

  // The default firmware, 15, is one whose configured times the scanner does not check; pass 14 to
  // have them checked.
  SimQuibModule& Module(u8 node, u8 type, u8 firmware = 15) {
    mods.push_back(std::make_unique<SimQuibModule>(bus, 250000, node, type, firmware));
    SimQuibModule* m = mods.back().get();
    EXPECT_TRUE(m->ok());
    peers.push_back([m](u64 ms) { m->Poll(ms); });
    return *m;
  }
  void TearDown() override {
    // The turns capture raw pointers to the emulators, so they must be dropped before mods frees
    // them.
    peers.clear();
    mods.clear();
    CanBusFixture::TearDown();
  }
  // The handshake words (words 2..3) addressed to a module, in order.
  static std::vector<std::pair<u16, u16>> Handshakes(const SimQuibModule& m) {
    std::vector<std::pair<u16, u16>> out;
    // A match is a five-byte frame of type 4 whose last byte, the start word, is 2. The four bytes
    // before it hold two words, low byte first.
    for (const SimCanFrame& f : m.received())
      if ((f.id & 7) == 4 && f.len == 5 && f.data[4] == 2)
        out.push_back({static_cast<u16>(f.data[0] | f.data[1] << 8), static_cast<u16>(f.data[2] | f.data[3] << 8)});
    return out;
  }
};

TEST_F(Quib, HandshakeSendsTheTimesInTheirCodes) {
  // The first word's high byte selects the unit and the second word counts it. Heartbeat and input
  // times use 100, 10 or 1000: 1500 gives 15, 99 gives 9 and 25501 gives 25. Output times use
  // twice that: 4000 / 200 is 20, stored as 0x1400, the count being in the high byte. The large
  // unit appears where the count would pass 255, as 25501 and 51001 do.
  struct Case {
    u32 hb, out, in;
    u16 hbA, hbB, outA, outB, inA, inB;
  } cases[] = {
      {99, 199, 99, 0x0101, 9, 0x0103, 0x0900, 0x010B, 0x0900},
      {100, 200, 100, 0x0001, 1, 0x0003, 0x0100, 0x000B, 0x0100},
      {25501, 51001, 25501, 0x0201, 25, 0x0203, 0x1900, 0x020B, 0x1900},
      {1500, 4000, 300, 0x0001, 15, 0x0003, 0x1400, 0x000B, 0x0300},
  };
  StartPorts(true, false);
  u8 node = 10;
  for (const Case& c : cases) {
    // Firmware 15 takes any time, so the out-of-range ones reach the module too.
    ASSERT_TRUE(LoadIo("quib 1 " + std::to_string(node) + " 9 in=%AI1 out=%AQ1 status=%R1 inbytes=2 outbytes=2 intime=" +
                       std::to_string(c.in) + " hb=" + std::to_string(c.hb) + " outtime=" + std::to_string(c.out)));
    // LoadIo has already initialised the scanners but ignores their results; this second call
    // checks that port 1 found its block.
    ASSERT_EQ(InitQuibScanner(), 0);
    SimQuibModule& m = Module(node, 9);
    ASSERT_TRUE(PassUntil([] { return Quib_State(0, 0) == 13; })) << "hb " << c.hb << " state " << int(Quib_State(0, 0));
    const auto hs = Handshakes(m);
    // The entries up to hs[3] are read below, so a shorter list has to end the test here. The
    // first pair is all zeros, then come heartbeat, output time and input time.
    ASSERT_GE(hs.size(), 4u);
    EXPECT_EQ(hs[0], std::make_pair(u16{0}, u16{0}));
    EXPECT_EQ(hs[1], std::make_pair(c.hbA, c.hbB)) << "heartbeat " << c.hb;
    EXPECT_EQ(hs[2], std::make_pair(c.outA, c.outB)) << "output time " << c.out;
    EXPECT_EQ(hs[3], std::make_pair(c.inA, c.inB)) << "input time " << c.in;
    // Byte-exact: words 2..3 to the module's id, the start in the fifth byte.
    const SimCanFrame& f = m.received()[1];
    // The identifier holds the node above three type bits: node 10 gives 10 * 8 + 4 = 84.
    EXPECT_EQ(f.id, static_cast<u32>(node) << 3 | 4);
    EXPECT_EQ(f.len, 5);
    EXPECT_EQ(Reg16(R(1)) & (QST_NO_ANSWER | QST_UNCONFIGURED), 0) << "configured";
    // The emulator stays on the bus until TearDown, so it is silenced, and the next case uses a
    // fresh node number.
    m.SetSilent(true);
    ++node;
  }
}

TEST_F(Quib, OldFirmwareHasItsTimesCheckedAndNewFirmwareNot) {
  // Each refused row moves one time out of range and leaves the others at 500. The last row
  // repeats out-of-range times with firmware 15, which must run all the same.
  struct Case {
    u8 firmware;
    u32 hb, out, in;
    bool runs;
  } cases[] = {
      {14, 99, 500, 500, false}, {14, 25501, 500, 500, false}, {14, 500, 199, 500, false},
      {14, 500, 51001, 500, false}, {14, 500, 500, 99, false},   {14, 500, 500, 500, true},
      {15, 99, 199, 99, true},
  };
  StartPorts(true, false);
  u8 node = 30;
  for (const Case& c : cases) {
    ASSERT_TRUE(LoadIo("quib 1 " + std::to_string(node) + " 9 in=%AI1 out=%AQ1 status=%R1 inbytes=2 outbytes=2 intime=" +
                       std::to_string(c.in) + " hb=" + std::to_string(c.hb) + " outtime=" + std::to_string(c.out)));
    ASSERT_EQ(InitQuibScanner(), 0);
    SimQuibModule& m = Module(node, 9, c.firmware);
    // A fixed second of bus time rather than PassUntil, because a refused module never gets to
    // state 13 and has to be seen staying in state 1.
    Passes(100);
    if (c.runs) {
      EXPECT_EQ(Quib_State(0, 0), 13) << int(node);
      EXPECT_EQ(Reg16(R(1)) & QST_BAD_TIME, 0);
    } else {
      EXPECT_EQ(Quib_State(0, 0), 1) << int(node);
      EXPECT_EQ(Reg16(R(1)) & (QST_BAD_TIME | QST_UNCONFIGURED), QST_BAD_TIME | QST_UNCONFIGURED) << int(node);
      EXPECT_TRUE(Handshakes(m).empty()) << "nothing is sent to a module with times out of its range";
    }
    m.SetSilent(true);
    ++node;
  }
}

TEST_F(Quib, DigitalOutputsGoOutOnceAndInputsComeIn) {
  StartPorts(true, false);
  ASSERT_TRUE(LoadIo("quib 1 5 2 in=%I1 out=%Q1 status=%R10 inbytes=2 outbytes=2 intime=200 hb=500 outtime=400\n"
                     "qword 20 0x1234\nqword 21 0x0056\n"));
  ASSERT_EQ(InitQuibScanner(), 0);
  SimQuibModule& m = Module(5, 2);
  m.SetInputs(0xA55A, 0);
  ASSERT_TRUE(PassUntil([] { return Quib_State(0, 0) == 13; }));
  Passes(10);
  // The configuration went to words 4..7; inputs landed in %I1..%I16.
  EXPECT_EQ(m.ig(4), 0x1234);
  // The second configuration word, word 21 of the record, arrives at module word 6, not at 5 right
  // behind the first.
  EXPECT_EQ(m.ig(6), 0x0056);
  // The input word is stored low byte first: 0xA55A puts 0x5A at %I1 and 0xA5 eight bits on, at
  // %I9.
  EXPECT_EQ(Byte(I(1)), 0x5A);
  EXPECT_EQ(Byte(I(9)), 0xA5);
  auto outputFrames = [&] {
    int n = 0;
    for (const SimCanFrame& f : m.received())
      if (f.len == 2) ++n;  // one word from word 0
    return n;
  };
  const int before = outputFrames();
  EXPECT_EQ(before, 1) << "the pending outputs went out once after the handshake";
  // The value differs from what was last sent, which is what triggers a frame. The 20 passes that
  // follow would reveal a repeated send.
  SetByte(Q(1), 0x81);
  Passes(20);
  EXPECT_EQ(outputFrames(), before + 1) << "a change goes out once";
  EXPECT_EQ(m.ig(0), 0x0081);
  m.SetInputs(0x0001, 0);
  Passes(10);
  EXPECT_EQ(Byte(I(1)), 0x01);
  EXPECT_GT(m.heartbeats(), 0u) << "the controller's heartbeat reaches the module";
  EXPECT_EQ(Reg16(R(10)), 0) << "a running module shows no status bits";
}

// Before the logic's first pass after a start the scanner sets the module up and
// reads its inputs, but sends none of the outputs the logic has not set yet; the
// first ordinary pass sends them.
TEST_F(Quib, BeforeTheLogicsFirstPassAModuleIsReadAndSentNoOutputs) {
  StartPorts(true, false);
  ASSERT_TRUE(LoadIo("quib 1 5 2 in=%I1 out=%Q1 status=%R10 inbytes=2 outbytes=2 intime=200 hb=500 outtime=400\n"));
  ASSERT_EQ(InitQuibScanner(), 0);
  SimQuibModule& m = Module(5, 2);
  m.SetInputs(0x00C3, 0);
  SetByte(Q(1), 0x81);
  // Resets the mode in its destructor, so a failed ASSERT, which returns from the test, cannot
  // leave the scanners holding back outputs in later tests.
  struct InputsOnly {
    InputsOnly() { RemoteIo_SetInputsOnly(true); }
    ~InputsOnly() { RemoteIo_SetInputsOnly(false); }
  };
  {
    const InputsOnly before;
    // Marks the inputs as not yet read, so the count starts at one module and drops to zero only
    // through a reading made in this mode.
    Quib_ForgetReadings();
    std::string names;
    EXPECT_EQ(Quib_Unread(0, false, &names), 1u);
    EXPECT_EQ(names, "Quib module node 5 on CAN port 1");
    ASSERT_TRUE(PassUntil([] { return Quib_Unread(0, false, nullptr) == 0; })) << int(Quib_State(0, 0));
    EXPECT_EQ(Byte(I(1)), 0xC3);
    // The module is already set up here, so these 200 ms would give a pending output word time to
    // go out.
    Passes(20);
    for (const SimCanFrame& f : m.received()) EXPECT_NE(f.len, 2) << "an output word went out";
    EXPECT_GT(m.heartbeats(), 0u) << "heartbeats go on while the logic waits";
  }
  Passes(10);
  EXPECT_EQ(m.ig(0), 0x0081) << "the first ordinary pass sends the outputs";
}

// The start's wait asks the scanners themselves, as they registered: a configured
// module that never answers holds the logic up to the bound, is named there and its
// status word says no answer; a port running another protocol holds nothing.
TEST_F(Quib, TheFirstReadingsWaitHoldsForAModuleThatNeverAnswersAndNamesItAtTheBound) {
  StartPorts(true, false);
  ASSERT_TRUE(LoadIo("quib 1 5 2 in=%I1 out=%Q1 status=%R10 inbytes=2 outbytes=2 intime=200 hb=500 outtime=400\n"));
  ASSERT_EQ(InitQuibScanner(), 0);
  // The test rewrites the network configuration shared by the process. The checks after this copy
  // are all EXPECTs, so the restore at the end is reached even when one fails.
  u8 saved[sizeof net_cfg];
  std::memcpy(saved, net_cfg, sizeof saved);
  struct Case {
    u16 port1;  // what CAN port 1 runs (1: the own network)
    bool waits;
  } cases[] = {{1, true}, {3, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port1);
    LE_Put16(net_cfg + 6, c.port1);
    LE_Put16(net_cfg + 8, 0);
    RemoteFirst_Begin(1000);
    EXPECT_EQ(RemoteFirst_On(), c.waits);
    if (!c.waits) continue;
    // No emulator was created, so node 5 stays unanswered; the passes let the scanner try it and
    // write the status word.
    Passes(20);
    // The time is passed in, so the bound is tested without stepping the clock that far. Ten ticks
    // make a millisecond: 100000 ticks after the start at 1000 are the 10000 ms in the message.
    EXPECT_TRUE(RemoteFirst_Waiting(1000 + 99999)) << "no answer yet: the logic still waits";
    EXPECT_FALSE(RemoteFirst_Waiting(1000 + 100000)) << "at the bound the logic starts";
    EXPECT_EQ(Reg16(R(10)) & QST_NO_ANSWER, QST_NO_ANSWER) << "the status word says no answer";
    std::ifstream in(root.path("/sim/console.log"));
    const std::string console((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(console.find("remote I/O: no reading of the inputs of Quib module node 5 on CAN port 1 within 10000 ms "
                           "of the start: its status word says no answer; the logic starts without it"),
              std::string::npos)
        << console;
  }
  RemoteFirst_End();
  std::memcpy(net_cfg, saved, sizeof saved);
}

TEST_F(Quib, AnalogModuleOnPortTwoExchangesWords) {
  StartPorts(false, true, 3);
  ASSERT_TRUE(LoadIo("quib 2 7 9 in=%AI1 out=%AQ1 status=%R20 inbytes=8 outbytes=4 intime=200 hb=500 outtime=400\n"
                     "qword 20 1\nqword 21 2\nqword 22 3\nqword 23 0x0700\nqword 24 0x0800\n"));
  // A result of 1 means that no block was found for the port; the configuration holds one for port
  // 2 only.
  EXPECT_EQ(InitQuibScanner(), 1) << "port 1 has no block of its own";
  ASSERT_EQ(InitQuibScanner2(), 0);
  ASSERT_EQ(Quib_Count(1), 1u);
  SimQuibModule& m = Module(7, 9);
  m.SetAnalogInputs({100, 200, 300, 400});
  ASSERT_TRUE(PassUntil([] { return Quib_State(1, 0) == 13; }));
  // %AQ2 is the second output word, which the module shows at index 1 of its analog outputs.
  SetReg16(AQ(2), 4242);
  Passes(20);
  EXPECT_EQ(m.ig(0), 1);
  EXPECT_EQ(m.ig(1), 2);
  EXPECT_EQ(m.ig(4), 3) << "word 22 after the channel settings";
  EXPECT_EQ(m.aig(1), 4242) << "outputs, which overwrote the settings sent to words 4.. of the analog block";
  EXPECT_EQ(Reg16(AI(1)), 100);
  EXPECT_EQ(Reg16(AI(4)), 400);
}

TEST_F(Quib, FaultsShowInTheStatusWord) {
  StartPorts(true, false);
  ASSERT_TRUE(LoadIo("quib 1 5 2 in=%I1 out=%Q1 status=%R10 inbytes=2 outbytes=2 intime=200 hb=500 outtime=400\n"
                     "quib 1 6 2 in=%I17 out=%Q17 status=%R11 inbytes=2 outbytes=2 intime=200 hb=500 outtime=400\n"));
  ASSERT_EQ(InitQuibScanner(), 0);
  SimQuibModule& a = Module(5, 2);
  // The emulator reports type 3 while the configuration says 2, so this module stays in state 1
  // until SetReportedType(2) makes them agree.
  SimQuibModule& b = Module(6, 3);  // a module of another type at node 6
  Passes(100);
  EXPECT_EQ(Quib_State(0, 0), 13);
  EXPECT_EQ(Quib_State(0, 1), 1);
  EXPECT_EQ(Reg16(R(11)) & 0xF, QST_WRONG_TYPE | QST_UNCONFIGURED);
  // This bit is shared by all modules of the port: one that is down keeps it clear even though the
  // other runs.
  EXPECT_EQ(plc_reg[65] & 0x10, 0) << "not every module is up";
  b.SetReportedType(2);
  ASSERT_TRUE(PassUntil([] { return Quib_State(0, 1) == 13; }));
  Passes(3);
  EXPECT_EQ(Reg16(R(11)), 0);
  EXPECT_EQ(plc_reg[65] & 0x10, 0x10) << "every module is up";

  // A fault the module reports stays set.
  a.SetFault(true);
  Passes(10);
  EXPECT_EQ(Reg16(R(10)) & QST_FAULT, QST_FAULT);
  a.SetFault(false);
  Passes(10);
  EXPECT_EQ(Reg16(R(10)) & QST_FAULT, QST_FAULT);

  // A silent module is lost after its heartbeat time.
  a.SetSilent(true);
  // The heartbeat time is 500 ms and the limit of 200 passes allows 2 s, so a loss that is never
  // noticed fails here.
  ASSERT_TRUE(PassUntil([] { return Quib_State(0, 0) < 11; }, 200));
  EXPECT_EQ(Reg16(R(10)) & (QST_NO_ANSWER | QST_UNCONFIGURED | QST_LOST),
            QST_NO_ANSWER | QST_UNCONFIGURED | QST_LOST);
  EXPECT_EQ(plc_reg[65] & 0x10, 0);
  a.SetSilent(false);
  ASSERT_TRUE(PassUntil([] { return Quib_State(0, 0) == 13; }));

  // A restarted module goes through the handshake again and gets its outputs again.
  SetByte(Q(17), 0x0F);
  Passes(10);
  // The module must hold the value before the restart; otherwise the last check could pass on a
  // first send instead of a repeated one.
  ASSERT_EQ(b.ig(0), 0x000F);
  b.Restart();
  ASSERT_EQ(b.ig(0), 0);
  Passes(5);
  EXPECT_LT(Quib_State(0, 1), 11) << "the restart is seen";
  EXPECT_EQ(Reg16(R(11)) & QST_LOST, QST_LOST);
  ASSERT_TRUE(PassUntil([] { return Quib_State(0, 1) == 13; }));
  Passes(5);
  EXPECT_EQ(b.ig(0), 0x000F) << "unchanged outputs are sent again after a restart";
}

// Raw block lists: {id, length} headers with zero data.
void LoadBlocks(const std::vector<std::pair<u16, std::vector<u8>>>& blocks, bool end) {
  // Builds the list byte by byte and, unlike LoadIo, initialises no scanner, so the caller has to.
  // A header gives the data's length without the padding that aligns the next block to four bytes.
  std::vector<u8> b;
  for (const auto& [id, data] : blocks) {
    b.push_back(static_cast<u8>(id));
    b.push_back(static_cast<u8>(id >> 8));
    b.push_back(static_cast<u8>(data.size()));
    b.push_back(static_cast<u8>(data.size() >> 8));
    b.insert(b.end(), data.begin(), data.end());
    while (b.size() % 4) b.push_back(0);
  }
  // The end marker is a header with id 0 and length 0xFFFF.
  if (end) b.insert(b.end(), {0, 0, 0xFF, 0xFF});
  std::memset(io_config_bl, 0, BLK_HDR + b.size() + 64);
  std::memcpy(io_config_bl + BLK_HDR, b.data(), b.size());
  LE_Put32(io_config_bl + 4, static_cast<u32>(b.size()));
}

std::vector<u8> Record(u32 length, u8 node) {
  // The length field keeps the requested value while the buffer is held between 4 and 200 bytes,
  // so a record can claim far more than it has: 10001 is stored in front of only 200 bytes.
  std::vector<u8> r(length < 4 ? 4 : (length > 200 ? 200 : length), 0);
  LE_Put32(r.data(), length);
  if (r.size() > 8) {
    r[4] = 2;
    r[8] = node;
  }
  return r;
}

TEST_F(Quib, TheBlockIsFoundByItsPositionOnEachPort) {
  // A block's place in the list decides which port owns it: the 20th belongs to port 1 and the
  // 36th to port 2. The counts are per block, and each block built below holds two records.
  struct Case {
    const char* what;
    u32 position;  // of the 0xCF00 block (1-based)
    bool end;
    int result1, result2;
    u32 count1, count2;
    bool allUp;  // the all-up bit after port 1's first scan
  } cases[] = {
      {"20th block", 20, true, 0, 1, 1, 0, false},
      {"36th block", 36, true, 1, 0, 0, 1, true},
      {"no end within 33 blocks", 40, false, 1, 1, 0, 0, true},
      {"end marker first", 0, true, 1, 1, 0, 0, false},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<u16, std::vector<u8>>> blocks;
    // Position 0 stands for a list without a Quib block: four empty blocks and then the end
    // marker.
    const u32 n = c.position ? c.position : 5;
    for (u32 i = 1; i < n; ++i) blocks.push_back({0, {}});
    if (c.position) {
      std::vector<u8> data = Record(44, 9);
      const auto more = Record(44, 10);
      data.insert(data.end(), more.begin(), more.end());
      blocks.push_back({QUIB_BLOCK_ID, data});
    }
    LoadBlocks(blocks, c.end);
    // Cleared in each round so that the bit read below comes from this round's single scan.
    plc_reg[65] = 0;
    EXPECT_EQ(InitQuibScanner(), c.result1) << c.what;
    EXPECT_EQ(InitQuibScanner2(), c.result2) << c.what;
    EXPECT_EQ(Quib_Count(0), 2 * c.count1) << c.what;
    EXPECT_EQ(Quib_Count(1), 2 * c.count2) << c.what;
    QuibScanner();
    EXPECT_EQ((plc_reg[65] & 0x10) != 0, c.allUp) << c.what;
  }
}

TEST_F(Quib, DamagedRecordsStopTheList) {
  struct Case {
    const char* what;
    std::vector<u8> data;
    int result;
    u32 count;
  } cases[] = {
      {"longer than 10000 bytes", Record(10001, 9), 1, 0},
      {"past its block", Record(100, 9), 1, 0},
      {"shorter than its fixed part", Record(12, 9), 1, 0},
      {"end record", Record(0xFFFFFFFFu, 0), 0, 1},
  };
  for (Case& c : cases) {
    // Cutting the data to 48 bytes makes the record of length 100 run past its block, while the
    // 12-byte one keeps its size. The end record counts as one entry.
    c.data.resize(std::min<size_t>(c.data.size(), 48));
    LoadBlocks({{QUIB_BLOCK_ID, c.data}}, true);
    EXPECT_EQ(InitQuibScanner(), c.result) << c.what;
    EXPECT_EQ(Quib_Count(0), c.count) << c.what;
  }
  // The end record stops the scanner.
  EXPECT_EQ(QuibScanner(), 1);
  // This depends on the loop's last case: the end record must stay last in the table for the
  // scanner to be stopped here.
  EXPECT_EQ(plc_reg[65] & 0x10, 0);
}

TEST_F(Quib, SettingsFramesStayInsideTheRecord) {
  StartPorts(true, false);
  // Type 9 sends (output bytes / 2) record words from word 23; the record ends at word 25.
  ASSERT_TRUE(LoadIo("quib 1 8 9 in=%AI1 out=%AQ1 status=%R1 inbytes=2 outbytes=16 intime=200 hb=500 outtime=400\n"
                     "qword 23 0x1111\nqword 24 0x2222\nqword 25 0x3333\n"));
  ASSERT_EQ(InitQuibScanner(), 0);
  SimQuibModule& m = Module(8, 9);
  ASSERT_TRUE(PassUntil([] { return Quib_State(0, 0) == 13; }));
  bool seen = false;
  for (const SimCanFrame& f : m.received()) {
    // Three words starting at module word 4, taken from record words 23 to 25. Sixteen output
    // bytes ask for eight words, which would run on to word 30.
    if ((f.id & 7) == 7 && f.len == 7 && f.data[6] == 4) {
      seen = true;
      EXPECT_EQ(f.data[0] | f.data[1] << 8, 0x1111);
      EXPECT_EQ(f.data[4] | f.data[5] << 8, 0x3333);
    }
    if ((f.id & 7) == 7) {
      // Record word 25 goes to module word 6, so a frame starting higher would carry words from 26
      // on.
      EXPECT_LE(f.len == 7 ? f.data[6] : 0, 6) << "no word from behind the record";
    }
  }
  // Without this the checks inside the loop would pass even if no settings frame had been sent.
  EXPECT_TRUE(seen);
}

// ---- the port-2 node ----

u32 g_autoTick = 0;
std::function<void()> g_onTick;
u32 AutoTick() {
  // Time moves by one tick per reading, and every 20th reading, 2 ms, gives the bus a turn.
  // Net2_Test does its waiting inside one call, where Pass() cannot step the clock or the
  // emulators.
  ++g_autoTick;
  if (g_onTick && g_autoTick % 20 == 0) g_onTick();
  return g_autoTick;
}

TEST_F(Quib, PortTwoFindsADuplicateAndDropsOtherFrameTypes) {
  StartPorts(false, true, 4);
  // Link frames (types 1 and 2) and heartbeats are not for port 2.
  SimQuibModule& other = Module(9, 2);
  other.SetInputs(0x1111, 0x2222);
  Passes(3);
  u16 w[2];
  ASSERT_EQ(Net2_GetQG(9, 0, w, 2), 1u);
  EXPECT_EQ(w[0], 0x1111);
  // A third participant on the bus, for frames that no emulator sends; the identifier is the node
  // times 8 plus the type.
  const int h = SimCan_Open(bus.c_str(), 250000, "tool");
  ASSERT_GE(h, 0);
  auto send = [&](u32 id, u8 len) {
    SimCanFrame f;
    f.id = id;
    f.len = len;
    f.data = {4, 1, 2, 3, 4, 5, 6, 7};
    u8 wire[SIMCAN_FRAME_SIZE];
    SimCan_Encode(f, wire);
    SimCan_Write(h, wire, sizeof wire);
  };
  send(9 << 3 | 1, 8);
  send(9 << 3 | 2, 8);
  send(4 << 3 | 0, 2);  // the own id, outside a test: dropped
  Passes(2);
  EXPECT_EQ(can_info[1].rxCount, 0) << "every frame was taken";
  EXPECT_EQ(Net2_GetQG(4, 0, w, 1), 0u) << "nothing stored under the own id";
  EXPECT_EQ(Net2_Status() & NST_DUPLICATE, 0);
  SimCan_Close(h);

  // A module answering at the own id makes the self-test find a duplicate.
  SimQuibModule& twin = Module(4, 2);
  // Starts from the fixture's clock so that time does not jump back when the tick source changes.
  g_autoTick = g_now;
  g_onTick = [&] {
    Can_Isr();
    twin.Poll(g_autoTick / 10);
  };
  Can_SetTickSource(AutoTick);
  Net2_SetTickSource(AutoTick);
  EXPECT_EQ(Net2_Test(), NST_DUPLICATE);
  twin.SetSilent(true);
  Net2_Restart();
  EXPECT_EQ(Net2_Test(), 0) << "no duplicate once the twin is silent";
  // The callback refers to locals of this test, so it is dropped before they go, and the fixture's
  // clock returns for TearDown.
  g_onTick = nullptr;
  Can_SetTickSource(Tick);
  Net2_SetTickSource(Tick);
}

}  // namespace
