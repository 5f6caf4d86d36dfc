// The NMT master in process against emulated slaves on the simulated bus: the
// driver's rings of port 2 are carried to and from a bus node by the test, and
// the slaves run on the same stepped clock.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <memory>

#include "co_fixture.h"
#include "core/nvram.h"
#include "ladder/logic.h"
#include "sim/canbus.h"
#include "sim/peers/copeer.h"
#include "tools/ladasm/ladasm.h"

namespace {

using namespace cotest;

// Joins the controller's port 2 to a simulated bus in a directory of its own. A test adds slaves
// with Peer(), starts the master with Start() and lets time pass with Bus(); nothing moves between
// Bus() calls.
class CoMaster : public CoTest {
 protected:
  void SetUp() override {
    CoTest::SetUp();
    char tmpl[] = "/tmp/cobus.XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    h_ = SimCan_Open(dir_.c_str(), 250000, "ctl");
    ASSERT_GE(h_, 0);
  }
  void TearDown() override {
    // The slaves go before the bus directory they work in is removed. Removal reports through ec
    // and doesn't throw, so the base class is still torn down.
    peers_.clear();
    if (h_ >= 0) SimCan_Close(h_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    CoTest::TearDown();
  }
  // The reference stays valid when more slaves are added: the vector may move its pointers, but
  // the CoPeer objects stay where they are.
  CoPeer& Peer(CoPeerConfig c) {
    peers_.push_back(std::make_unique<CoPeer>(dir_, c));
    return *peers_.back();
  }
  // Runs the controller's scans and the peers for `ms`, 1 ms apart; returns the
  // controller's frames.
  std::vector<Frame> Bus(u32 ms) {
    // Holds what the controller emitted, in order, whether or not the bus has accepted it yet.
    std::vector<Frame> sent;
    for (u32 t = 0; t < ms; ++t) {
      // Ten ticks of g_now are 1 ms; the slaves get the same clock divided by ten.
      g_now += 10;
      Scan();
      for (const Frame& f : Drain()) {
        pending_.push_back(f);
        sent.push_back(f);
      }
      while (!pending_.empty()) {
        const Frame& f = pending_.front();
        SimCanFrame w;
        w.id = f.id | (f.remote ? SIMCAN_RTR_FLAG : 0);
        w.len = f.len;
        std::copy(f.data.begin(), f.data.end(), w.data.begin());
        u8 wire[SIMCAN_FRAME_SIZE];
        SimCan_Encode(w, wire);
        // A refused frame stays at the front of pending_ and is tried again in the next
        // millisecond or the next Bus() call, so frames never overtake one another.
        if (SimCan_Write(h_, wire, sizeof wire) != static_cast<ssize_t>(sizeof wire)) break;
        pending_.erase(pending_.begin());
      }
      // The slaves step after the controller's frames are on the bus, and their frames are
      // injected after that, so the controller handles an answer in its next scan at the earliest.
      for (auto& p : peers_) p->Step(g_now / 10);
      u8 wire[SIMCAN_FRAME_SIZE];
      while (SimCan_Read(h_, wire, sizeof wire) == static_cast<ssize_t>(sizeof wire)) {
        SimCanFrame r;
        // Error frames and undecodable ones are dropped; they never reach the driver's ring.
        if (!SimCan_Decode(wire, sizeof wire, &r) || (r.id & SIMCAN_ERR_FLAG)) continue;
        // The mask strips the flag bits from the identifier. At most 8 data bytes are copied,
        // while the length code is passed on as received.
        Inject(r.id & 0x1FFFFFFF, std::vector<u8>(r.data.begin(), r.data.begin() + std::min<u8>(r.len, 8)),
               (r.id & SIMCAN_RTR_FLAG) != 0, r.len);
      }
    }
    return sent;
  }
  std::string dir_;
  int h_ = -1;
  std::vector<std::unique_ptr<CoPeer>> peers_;
  std::vector<Frame> pending_;
};

// None of the slaves is mandatory, so the network can go Operational without one of them. Slave 5
// also gets a PDO, which the master turns into writes to 0x1800 and 0x1A00.
constexpr const char* kThree =
    "protocol canopen\nnode 1\nrole master\nstatus %R100\n"
    "slave 5 time 300 vendor 0xABCD\nset 0x1017 0 2 100\nslave-pdo tx 0 0x185 254 map 0x6000:1/8\n"
    "slave 6 time 300 vendor 0xABCD\nset 0x1017 0 2 100\n"
    "slave 7 time 300 vendor 0xABCD\nset 0x1017 0 2 100\n";

TEST_F(CoMaster, BootsThreeSlavesInOrderAndGoesOperational) {
  CoPeer& a = Peer({.node = 5});
  CoPeer& b = Peer({.node = 6});
  CoPeer& c = Peer({.node = 7});
  Start(kThree);
  const auto sent = Bus(1500);
  EXPECT_EQ(CANOpen_State(), CO_OPERATIONAL);
  for (u32 i = 0; i < 3; ++i) {
    EXPECT_EQ(CANOpen_EntryStatus(i), 0) << i;
    // Step 18 is where a finished boot ends; a failed one ends at 19. Entries are numbered in
    // configuration order, so entry 0 is slave 5.
    EXPECT_EQ(CANOpen_EntryStep(i), 18) << i;
  }
  for (CoPeer* p : {&a, &b, &c}) {
    EXPECT_EQ(p->state(), 5);
    u32 hb = 0;
    // Reads the slave's own dictionary, which shows that the write arrived and not just that it
    // was sent.
    EXPECT_TRUE(p->Object(0x1017, 0, &hb));
    EXPECT_EQ(hb, 100u) << "configuration downloaded";
  }
  // On the bus: reset communication, then each slave's identity, configuration
  // (a PDO in the order of re-mapping) and start.
  std::vector<std::string> steps;
  for (const Frame& f : sent) {
    if (f.id == 0 && f.data.size() == 2) steps.push_back("nmt " + std::to_string(f.data[0]) + " " + std::to_string(f.data[1]));
    if (f.id == 0x605 && f.data[0] == 0x40) steps.push_back("read " + std::to_string(f.data[2] << 8 | f.data[1]));
    // The top three bits give the request type, the lower ones vary with the data size; masking
    // with 0xE0 catches writes of each size.
    if (f.id == 0x605 && (f.data[0] & 0xE0) == 0x20)
      steps.push_back("write " + std::to_string(f.data[2] << 8 | f.data[1]) + ":" + std::to_string(f.data[3]));
  }
  // The numbers are decimal: 130 is 0x82, 4120 is 0x1018, 4119 is 0x1017, 6144 is 0x1800 and 6656
  // is 0x1A00. The PDO is switched off, its mapping count cleared, the entry written, the count
  // set and the PDO switched on again.
  const std::vector<std::string> want = {"nmt 130 0",   "read 4120",   "write 4119:0", "write 6144:1", "write 6144:2",
                                         "write 6656:0", "write 6656:1", "write 6656:0", "write 6144:1"};
  // Must stop the test if it fails, since the next line takes want.size() elements from steps.
  ASSERT_GE(steps.size(), want.size());
  EXPECT_EQ(std::vector<std::string>(steps.begin(), steps.begin() + want.size()), want);
  int starts = 0;
  // The space after the 1 keeps "nmt 130 0" from counting as a start.
  for (const std::string& s : steps) starts += s.rfind("nmt 1 ", 0) == 0;
  EXPECT_EQ(starts, 3) << "each slave started";
  u32 cob = 0;
  EXPECT_TRUE(a.Object(0x1800, 1, &cob));
  EXPECT_EQ(cob, 0x185u) << "the PDO's COB-ID valid again at the end";
  EXPECT_EQ(RegW(100 + 4), 5u << 8) << "entry 0's status word: node 5, booted";
}

TEST_F(CoMaster, AnAbsentOptionalSlaveIsLeftOut) {
  // Slaves that send heartbeats from their start, as the master consumes them.
  Peer({.node = 5, .heartbeatMs = 100});
  Peer({.node = 6, .heartbeatMs = 100, .absent = true});
  Peer({.node = 7, .heartbeatMs = 100});
  Start(kThree);
  Bus(2000);
  // Entry 1 is slave 6. Its failure shows in its own status and in the optional-failure bit, while
  // its neighbours reach step 18 and the network still runs.
  EXPECT_EQ(CANOpen_EntryStatus(1), 11) << "heartbeat never came";
  EXPECT_EQ(CANOpen_EntryStep(1), 19);
  EXPECT_EQ(CANOpen_EntryStep(0), 18);
  EXPECT_EQ(CANOpen_EntryStep(2), 18);
  EXPECT_EQ(CANOpen_State(), CO_OPERATIONAL);
  EXPECT_EQ(CANOpen_Status() & CO_ST_OPTIONAL_FAIL, CO_ST_OPTIONAL_FAIL);
}

TEST_F(CoMaster, AMandatorySlaveOfAnotherVendorStopsTheNetwork) {
  Peer({.node = 5, .heartbeatMs = 100});
  CoPeer& b = Peer({.node = 6, .vendor = 0x9999, .heartbeatMs = 100});
  Peer({.node = 7, .heartbeatMs = 100});
  Start(
      "protocol canopen\nnode 1\nrole master\nstartup 0xC1\n"
      "slave 5 time 300 vendor 0xABCD\nslave 6 mandatory time 300 vendor 0xABCD\nslave 7 time 300 vendor 0xABCD\n");
  const auto sent = Bus(1500);
  EXPECT_EQ(CANOpen_EntryStatus(1), 4) << "D: vendor ID";
  EXPECT_EQ(CANOpen_State(), CO_STOPPED);
  bool stopAll = false;
  for (const Frame& f : sent) stopAll |= f.id == 0 && f.data == std::vector<u8>{0x02, 0};
  EXPECT_TRUE(stopAll);
  EXPECT_EQ(b.state(), 4);
  // The entries of the two matching slaves end at 19 as well: the stop applies to the whole
  // network.
  for (u32 i = 0; i < 3; ++i) EXPECT_EQ(CANOpen_EntryStep(i), 19);
}

TEST_F(CoMaster, AKeepAliveSlaveAlreadyRunningIsNotReset) {
  // The slave is Operational before the master starts and its heartbeat says so; that is how the
  // master can tell that it must leave it alone.
  CoPeer& a = Peer({.node = 5, .heartbeatMs = 100, .startOperational = true});
  Peer({.node = 6});
  Start(
      "protocol canopen\nnode 1\nrole master\n"
      "slave 5 keepalive time 300 vendor 0xABCD\nset 0x1017 0 2 100\n"
      "slave 6 time 300 vendor 0xABCD\nset 0x1017 0 2 100\n");
  const auto sent = Bus(1500);
  EXPECT_EQ(CANOpen_EntryStatus(0), 12) << "L: found Operational";
  EXPECT_EQ(CANOpen_EntryStep(0), 18);
  EXPECT_EQ(CANOpen_State(), CO_OPERATIONAL);
  for (const Frame& f : sent) {
    // Node 0 addresses all nodes, so a broadcast reset would hit slave 5 too and is ruled out
    // along with the one to node 5.
    EXPECT_FALSE(f.id == 0 && f.data.size() == 2 && f.data[0] == 0x82 && (f.data[1] == 5 || f.data[1] == 0))
        << "no reset reaches the running slave";
    EXPECT_FALSE(f.id == 0x605 && (f.data[0] & 0xE0) == 0x20) << "no configuration download";
  }
  EXPECT_EQ(a.state(), 5);
}

TEST_F(CoMaster, AnUnansweringSlaveWithoutSupervisionFails) {
  Peer({.node = 5, .absent = true});
  // Without a time there is no heartbeat or guarding to miss; the failure has to come from the
  // unanswered identity read.
  Start("protocol canopen\nnode 1\nrole master\nstartup 0x01\nslave 5 vendor 0xABCD\n");
  Bus(600);
  EXPECT_EQ(CANOpen_EntryStatus(0), 2) << "B: no answer";
  EXPECT_EQ(CANOpen_EntryStep(0), 19);
}

TEST_F(CoMaster, DownloadHoldsTheNetworkAndANewConfigurationRestarts) {
  Peer({.node = 5});
  Start("protocol canopen\nnode 1\nrole master\nslave 5 time 300\n");
  Bus(1000);
  ASSERT_EQ(CANOpen_State(), CO_OPERATIONAL);
  CANOpen2_dwnld = 1;
  auto sent = Bus(50);
  int preop = 0;
  for (const Frame& f : sent) preop += f.id == 0 && f.data == std::vector<u8>{0x80, 0};
  // Fifty scans pass with the flag up, so a count of 1 shows that the command goes out on the
  // change and is not repeated in each scan.
  EXPECT_EQ(preop, 1) << "enter Pre-operational once";
  EXPECT_EQ(CANOpen_State(), CO_PREOP);
  CANOpen2_dwnld = 0;
  // The bytes are the same as before; the source is handed over again with 0x4321 as its last
  // argument, and the master starts from scratch.
  CANOpen_SetConfigSource(cfg_.data(), static_cast<u32>(cfg_.size()), 0x4321);  // a new item 27
  sent = Bus(5);
  ASSERT_FALSE(sent.empty());
  // Boot-up messages use 0x700 plus the node number, here the master's own node 1.
  EXPECT_EQ(sent[0].id, 0x701u) << "restarted: boot-up";
}

TEST_F(CoMaster, LadderSdoBlocksReachASlave) {
  CoPeer& a = Peer({.node = 5});
  Start("protocol canopen\nnode 1\nrole master\nslave 5 time 300\n");
  Bus(1000);
  ASSERT_EQ(CANOpen_State(), CO_OPERATIONAL);
  // Both COSDOR blocks share the contact and the parameters at %R1 but report to different
  // registers, so they compete for the one SDO client in the same scan. COSDOW2 has its node,
  // index and sub-index as constants.
  LadAsmResult r = LadAsm_Assemble(
      ".full\nC %I1\nCOSDOR %R1, %R20\nOUT %Q1\nC %I1\nCOSDOR %R1, %R40\nOUT %Q2\n"
      "C %I2\nCOSDOW2 5, 0x2000, 1, 2, %R60, %R61, %R62, 3\nOUT %Q3\nEND\n");
  ASSERT_TRUE(r.ok) << r.error;
  auto block = LadAsm_Block(r.words, r.compact);
  NV_EditorFeatures = 0;
  S_Put(1, true);
  const u8 one = 1;
  PlcReg_Set(8192, &one, 1);
  SetRegW(1, 5);
  SetRegW(2, 0x1018);
  SetRegW(3, 1);
  // Presets that no expected result equals, so a block that never ran would be noticed.
  SetRegW(20, 0xFF);
  SetRegW(40, 0xFF);
  auto ladScan = [&] { return LogicUpdate(reinterpret_cast<const u16*>(block.data() + 8)); };
  ASSERT_EQ(ladScan(), -1);
  EXPECT_EQ(RegW(20), 0xFE) << "waiting";
  EXPECT_EQ(RegW(40), 0x20) << "the second block finds the client taken";
  // The request needs bus time and the block needs scans to see the answer, so the two alternate.
  // The limit of 20 rounds keeps a lost answer from hanging the test.
  for (int i = 0; i < 20 && RegW(20) == 0xFE; ++i) {
    Bus(1);
    ladScan();
  }
  EXPECT_EQ(RegW(20), 0);
  // The status slot starts at %R20: the length in bytes is in %R23 and the data begins at %R24,
  // low word first.
  EXPECT_EQ(RegW(23), 4);
  EXPECT_EQ(RegW(24), 0xABCD);
  // The second form writes through a status slot.
  SetRegW(60, 0x0102);
  PlcReg_Set(8193, &one, 1);  // %I2
  for (int i = 0; i < 20 && RegW(61) != 0; ++i) {
    ladScan();
    Bus(1);
  }
  ladScan();
  EXPECT_EQ(RegW(61), 0);
  u32 v = 0;
  EXPECT_TRUE(a.Object(0x2000, 1, &v));
  EXPECT_EQ(v, 0x0102u);
}

}  // namespace

namespace {

using namespace cotest;

TEST_F(CoMaster, AGuardedSlaveThatFallsSilentIsLeftOut) {
  CoPeer& a = Peer({.node = 5});
  // Slave 5 sends no heartbeat here, so the master watches it by guard requests every 100 ms; with
  // a factor of 3 it is given up after about 300 ms.
  Start("protocol canopen\nnode 1\nrole master\nstartup 0x01\nslave 5 time 100 factor 3\n");
  auto sent = Bus(1000);
  EXPECT_EQ(CANOpen_EntryStep(0), 18);
  EXPECT_EQ(CANOpen_State(), CO_OPERATIONAL);
  int guards = 0;
  // A guard request is a remote frame on 0x700 plus the node; the slave's answers share that
  // identifier, hence the check of the remote flag.
  for (const Frame& f : sent) guards += f.id == 0x705 && f.remote;
  EXPECT_GE(guards, 5) << "guard requests every 100 ms";
  EXPECT_EQ(CANOpen_EntryStatus(0), 0);
  a.SetSilent(true);
  // 600 ms is twice the life time of 3 * 100 ms, which leaves room for the loss to be noticed.
  Bus(600);
  EXPECT_EQ(CANOpen_EntryStatus(0), 6) << "F: guarding lost after the life time factor";
  EXPECT_EQ(CANOpen_EntryStep(0), 19);
}

}  // namespace

namespace {

using namespace cotest;

TEST_F(CoMaster, ARemoteWriteOfMoreThanFourBytesIsRefused) {
  Peer({.node = 5});
  Start("protocol canopen\nnode 1\nrole master\nslave 5 time 300\n");
  Bus(1000);
  ASSERT_EQ(CANOpen_State(), CO_OPERATIONAL);
  LadAsmResult r = LadAsm_Assemble(".full\nC %I1\nCOSDOW %R1, %R20\nOUT %Q1\nEND\n");
  ASSERT_TRUE(r.ok) << r.error;
  auto block = LadAsm_Block(r.words, r.compact);
  NV_EditorFeatures = 0;
  S_Put(1, true);
  const u8 one = 1;
  PlcReg_Set(8192, &one, 1);
  SetRegW(1, 5);
  SetRegW(2, 0x2000);
  SetRegW(3, 1);
  // A single SDO frame carries up to four data bytes, so five is the smallest length that doesn't
  // fit.
  SetRegW(4, 5);  // five bytes
  SetRegW(20, 0xFF);
  ASSERT_EQ(LogicUpdate(reinterpret_cast<const u16*>(block.data() + 8)), -1);
  EXPECT_EQ(RegW(20), 1) << "refused, not sent";
  // Also lets the bus run on, so that a request sent late would be caught too.
  for (const Frame& f : Bus(5)) EXPECT_NE(f.id, 0x605u) << "no request went out";
}

}  // namespace

namespace {

using namespace cotest;

TEST_F(CoMaster, PdoConfigurationGoesOutInTheOrderOfReMapping) {
  CoPeer& a = Peer({.node = 5});
  // The entries as a tool might list them: mapping first, COB-ID later.
  Start("protocol canopen\nnode 1\nrole master\nslave 5 time 300\n"
        "set 0x1A00 1 4 0x60000108\nset 0x1800 1 4 0x185\nset 0x1A00 0 1 1\nset 0x1800 2 1 254\n"
        "set 0x1017 0 2 100\n");
  const auto sent = Bus(1000);
  std::vector<std::string> writes;
  for (const Frame& f : sent)
    if (f.id == 0x605 && (f.data[0] & 0xE0) == 0x20) {
      char b[40];
      // Reads all four data bytes, even for shorter writes: the 100 written to 0x1017 prints as
      // 64.
      std::snprintf(b, sizeof b, "%04X:%u=%X", f.data[2] << 8 | f.data[1], f.data[3], U32(f.data, 4));
      writes.push_back(b);
    }
  // The single COB-ID entry becomes two writes: first with bit 31 set, 0x80000185, which makes the
  // PDO invalid while it is re-mapped, and last as 0x185. The count in 0x1A00 is likewise cleared
  // first and set to 1 after the mapping entry. Entries outside the PDO follow.
  EXPECT_EQ(writes, (std::vector<std::string>{"1800:1=80000185", "1800:2=FE", "1A00:0=0", "1A00:1=60000108",
                                              "1A00:0=1", "1800:1=185", "1017:0=64"}));
  u32 cob = 0;
  EXPECT_TRUE(a.Object(0x1800, 1, &cob));
  EXPECT_EQ(cob, 0x185u);
  EXPECT_EQ(CANOpen_EntryStep(0), 18);
}

}  // namespace

namespace {

using namespace cotest;

// The example's master (tools/example/canopen/master.txt) with neither of its slaves
// on the bus: between its tries a slave never heard of reads failed or "not yet
// booted", never booted; once the slaves are there both boot.
TEST_F(CoMaster, ASlaveNeverHeardOfNeverReadsBooted) {
  std::ifstream in(SOURCE_DIR "/tools/example/canopen/master.txt");
  std::stringstream text;
  text << in.rdbuf();
  Start(text.str());
  std::set<u32> words;
  // Sampled every millisecond, since a wrong "booted" might show for a few scans only; the set
  // keeps each distinct value.
  for (int ms = 0; ms < 8000; ++ms) {
    Bus(1);
    words.insert(RegW(2404));
    words.insert(RegW(2405));
  }
  // The node is in the high byte and the status in the low one, so 0x0500 would mean booted;
  // 0x050B is status 11 and 0x05FF an attempt under way.
  EXPECT_EQ(words.count(0x0500), 0u) << "node 5 read booted";
  EXPECT_EQ(words.count(0x0600), 0u) << "node 6 read booted";
  EXPECT_EQ(words.count(0x05FF), 1u) << "node 5 is tried";
  EXPECT_EQ(words.count(0x050B), 1u) << "node 5's tries end with its heartbeat lost";
  EXPECT_NE(CANOpen_State(), CO_OPERATIONAL);
  // The slaves join only after 8 s of failed tries, so booting them relies on the master still
  // trying.
  Peer({.node = 5, .heartbeatMs = 100});
  Peer({.node = 6, .heartbeatMs = 100});
  Bus(5000);
  // The same number means something else here: this is the high word of the network status, with
  // state 5 in its high byte and no error bits in the low one.
  EXPECT_EQ(RegW(2401), 0x0500) << "Operational, no error bit";
  EXPECT_EQ(RegW(2404), 0x0500);
  EXPECT_EQ(RegW(2405), 0x0600);
}

// A mandatory slave that booted and then falls silent, watched by its heartbeat or by
// guarding, with and without booting it again: the network's mandatory-slave failure
// bit is set and stays set until the slave has booted again.
struct LostCase {
  const char* name;
  const char* config;
  // Has to agree with the word "restart" in config: the test uses it to choose which ending to
  // expect.
  bool restart;
};

// GoogleTest finds this by its argument type and prints the case name in failure messages in place
// of the raw bytes.
void PrintTo(const LostCase& c, std::ostream* os) { *os << c.name; }

class CoMasterLost : public CoMaster, public ::testing::WithParamInterface<LostCase> {};

TEST_P(CoMasterLost, AMandatorySlaveThatFallsSilentSetsTheFailureBit) {
  const LostCase& c = GetParam();
  Peer({.node = 5, .heartbeatMs = 100});
  CoPeer& lost = Peer({.node = 7, .heartbeatMs = 100});
  Start(c.config);
  Bus(1500);
  // The loss only means something after a clean start, so the test stops here unless the network
  // runs, slave 7 has booted and the failure bit is clear.
  ASSERT_EQ(CANOpen_State(), CO_OPERATIONAL);
  ASSERT_EQ(CANOpen_EntryStatus(1), 0);
  ASSERT_EQ(CANOpen_Status() & CO_ST_MANDATORY_FAIL, 0u);
  lost.SetSilent(true);
  // Watched every few milliseconds from here on: the bit never drops while the slave is gone.
  bool set = false, dropped = false, missed = false, bootedAgain = false;
  for (int ms = 0; ms < 3000; ++ms) {
    Bus(1);
    // The status double word starts at %R100, so its upper half is in %R101 and the mask moves
    // down by 16. Reading the register checks what a ladder program would see.
    const bool now = RegW(101) & (CO_ST_MANDATORY_FAIL >> 16);
    // The flags latch: a bit that reads 0, 1, 0, 1 in successive milliseconds leaves dropped true
    // although it ends up set.
    dropped |= set && !now;
    set |= now;
    bootedAgain |= missed && CANOpen_EntryStatus(1) == 0;
    missed |= CANOpen_EntryStatus(1) != 0;
  }
  EXPECT_TRUE(set) << "the status word shows the lost mandatory slave";
  EXPECT_FALSE(dropped) << "the bit was cleared while the slave was still gone";
  EXPECT_FALSE(bootedAgain) << "once missed, the silent slave read booted";
  EXPECT_NE(CANOpen_EntryStatus(1), 0);
  // Without a restart the entry stays at the failed step 19 and the test ends; the rest applies
  // only to slaves that are booted again.
  if (!c.restart) {
    EXPECT_EQ(CANOpen_EntryStep(1), 19);
    return;
  }
  // Once the slave talks again, the master has to boot it on its own; only then may the failure
  // bit clear.
  lost.SetSilent(false);
  Bus(3000);
  EXPECT_EQ(CANOpen_EntryStatus(1), 0) << "booted again";
  EXPECT_EQ(CANOpen_Status() & CO_ST_MANDATORY_FAIL, 0u);
  EXPECT_EQ(CANOpen_State(), CO_OPERATIONAL);
}

// Two ways of watching, each with and without restart. The case names become part of the test
// names, so they must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Supervision, CoMasterLost,
    ::testing::Values(
        LostCase{"Heartbeat",
                 "protocol canopen\nnode 1\nrole master\nstatus %R100\nslave 5 time 300\nset 0x1017 0 2 100\n"
                 "slave 7 mandatory time 300\nset 0x1017 0 2 100\n",
                 false},
        LostCase{"HeartbeatRestart",
                 "protocol canopen\nnode 1\nrole master\nstatus %R100\nslave 5 time 300\nset 0x1017 0 2 100\n"
                 "slave 7 mandatory restart time 300\nset 0x1017 0 2 100\n",
                 true},
        LostCase{"Guarding",
                 "protocol canopen\nnode 1\nrole master\nstartup 0x01\nstatus %R100\nslave 5 time 100 factor 3\n"
                 "slave 7 mandatory time 100 factor 3\n",
                 false},
        LostCase{"GuardingRestart",
                 "protocol canopen\nnode 1\nrole master\nstartup 0x01\nstatus %R100\nslave 5 time 100 factor 3\n"
                 "slave 7 mandatory restart time 100 factor 3\n",
                 true}),
    [](const ::testing::TestParamInfo<LostCase>& i) { return std::string(i.param.name); });

}  // namespace
