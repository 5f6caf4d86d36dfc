// Analog conversion: tables, cold junction, ranges, filter, outputs and the
// calibration constants in the module's EEPROM.
#include <cstdio>
#include <sstream>

#include "io_fixture.h"
#include "platform/ioapi.h"

extern const u16 j_tab[513], k_tab[513], n_tab[513], t_tab[513], e_tab[513], r_tab[513], s_tab[513], b_tab[513];

namespace {

using Analog = IoTest;

TEST(Tables, MeetTheirAnchors) {
  const u16* tabs[8] = {j_tab, k_tab, n_tab, t_tab, e_tab, r_tab, s_tab, b_tab};
  for (int k = 0; k < 7; ++k) {
    EXPECT_EQ(tabs[k][256], 5600) << k;
    EXPECT_EQ(tc_table(32768, tabs[k]), 0) << k;
  }
  EXPECT_EQ(b_tab[256], 5400);
  EXPECT_EQ(tc_table(32768, b_tab), -200);
  // 41.27 mV on K: 999.83 degC by the reference function, about 1000 degC.
  EXPECT_NEAR(tc_table(32768 + 21130, k_tab) + 5600, 25600, 3);
  EXPECT_EQ(pt100e_tab[0], 1476);
  EXPECT_EQ(pt100e_tab[256], 22737);
  // Flat beyond the ranges, monotonic inside.
  EXPECT_EQ(k_tab[0], 5600 - 280 * 20);
  EXPECT_EQ(j_tab[512], 5600 + 770 * 20);
  for (int k = 0; k < 8; ++k)
    for (int i = 0; i < 512; ++i) ASSERT_LE(tabs[k][i], tabs[k][i + 1]) << k << " " << i;
}

TEST(Tables, AgreeWithASeparatePythonComputation) {
  const std::string cmd = std::string("/usr/bin/python3 ") + SOURCE_DIR + "/tools/tcgen/tc_check.py";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string text;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) text.append(buf, n);
  ASSERT_EQ(::pclose(p), 0);
  const u16* tabs[9] = {j_tab, k_tab, n_tab, t_tab, e_tab, r_tab, s_tab, b_tab, pt100e_tab};
  const char* names[9] = {"j", "k", "n", "t", "e", "r", "s", "b", "pt100"};
  std::istringstream in(text);
  std::string line;
  int seen = 0;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string name;
    ls >> name;
    for (int k = 0; k < 9; ++k) {
      if (name != names[k]) continue;
      ++seen;
      const int n = k == 8 ? 257 : 513;
      for (int i = 0; i < n; ++i) {
        int v = -1;
        ls >> v;
        ASSERT_NEAR(tabs[k][i], v, 1) << name << " entry " << i;  // 1/20 degC
      }
    }
  }
  EXPECT_EQ(seen, 9);
}

TEST(Tables, ColdJunctionVoltagesInTableCounts) {
  io_tbl[0] = IoSlotState{};
  cj_comp(0, 1000);  // 25 degC in 1/40 degC
  EXPECT_NEAR(io_tbl[0].cj[1], 512, 1);          // K: 1 mV
  EXPECT_NEAR(io_tbl[0].cj[3], 1015, 2);         // T: 0.99 mV
  EXPECT_EQ(io_tbl[0].cj[7], (1000 * 1000 >> 6) / 28093);
  io_tbl[0] = IoSlotState{};
}

TEST(Ranges, CurrentRangeMapsFourToTwentyMilliamps) {
  const struct {
    i32 in, out;
  } cases[] = {{6400, 0}, {32000, 32000}, {0, -8000}, {19200, 16000}, {40000, 32000}, {-5, -8000}};
  for (const auto& c : cases) EXPECT_EQ(Io_Current(c.in), c.out) << c.in;
}

TEST(Ranges, FilterShiftZeroPassesAndOtherShiftsSmooth) {
  IoSlotState s{};
  s.flags = IOF_LOADED;
  EXPECT_EQ(Io_Filter(s, 0, 1234), 1234);
  s.filter = 2;
  EXPECT_EQ(Io_Filter(s, 0, 400), 400);  // first reading starts the filter
  s.flags = 0;
  EXPECT_EQ(Io_Filter(s, 0, 800), 500);  // A = 1600 - 400 + 800, y = A >> 2
  EXPECT_EQ(Io_Filter(s, 0, 800), 575);
}

// Runs the analog input step until the converter has delivered both channels.
void ScanAnalog(int scans) {
  for (int i = 0; i < scans; ++i) {
    IoGetAIs(&plc_reg[kAI1], 0, 0, io_slots[0].ais);
    IoClock::Advance(1000);
  }
}

TEST_F(Analog, InputsReadInTheirUnitsThroughTheBoardTool) {
  struct Case {
    const char* module;
    const char* config;
    const char* input;
    u32 word;
    i32 want, tolerance;
  } cases[] = {
      {"0xA20F", "range 0 2", "io 0 ma 0 12", 1, 16000, 1},                     // 4-20 mA
      {"0xA20F", "range 0 2", "io 0 ma 0 4", 1, 0, 3},
      {"0xA20F", "range 1 25", "io 0 mv 1 0", 2, 500, 1},                       // K at 0 mV, junction 25 degC
      {"0xA20F", "range 1 25", "io 0 mv 1 1.023", 2, 1000, 2},                  // K 50 degC with the junction at 25
      {"0xA20F", "range 0 16", "io 0 ohm 0 138.5055", 1, 2000, 1},              // Pt100 100 degC
      {"0xA20F", "range 0 0", "io 0 v 0 5", 1, 16000, 8},                       // 0-10 V
      {"0xA00F", "range 1 2", "io 0 ma 1 12", 2, 16000, 2},                     // LRADC module
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.module) + " " + c.config + " " + c.input);
    std::ofstream(root.path("/sim/board.conf")) << "fpga_version=23\nfpga_mode=1\n";
    std::remove(root.path("/sim/io/slot0.in").c_str());
    Fit(std::string("io_slot0=") + c.module);
    Configure(std::string("slot 0 ") + c.module + "\n" + c.config);
    ASSERT_EQ(IoConfig_Modules(), 0);
    ASSERT_EQ(Tool(c.input), 0);
    ScanAnalog(6);
    EXPECT_NEAR(static_cast<i16>(AI(c.word)), c.want, c.tolerance);
  }
}

TEST_F(Analog, TheJunctionTemperatureIsTheThirdWordAndTheTmp275StandsIn) {
  for (const char* sensor : {"lm92", "tmp275"}) {
    SCOPED_TRACE(sensor);
    std::ofstream(root.path("/sim/board.conf")) << "fpga_version=23\nfpga_mode=1\n";
    Fit(std::string("io_slot0=0xA20F\nio_slot0_sensor=") + sensor);
    Configure("slot 0 VQ250\nrange 0 25");
    ASSERT_EQ(IoConfig_Modules(), 0);
    ASSERT_EQ(Tool("io 0 junction 30.5"), 0);
    ASSERT_EQ(Tool("io 0 mv 0 0"), 0);
    ScanAnalog(4);
    EXPECT_EQ(AI(3), 1220);  // 1/40 degC
    EXPECT_NEAR(AI(1), 610, 1);
  }
}

TEST_F(Analog, OutputsFollowTheRegistersThroughTheDacs) {
  Fit("io_slot0=0xA20F");
  Configure("slot 0 VQ250\noutmode 1 2");
  ASSERT_EQ(IoConfig_Modules(), 0);
  LE_Put16(&plc_reg[kAQ1], 32000);
  LE_Put16(&plc_reg[kAQ1 + 2], 16000);
  IoPutAQs(&plc_reg[kAQ1], 0, 0, 2);
  EXPECT_EQ(Output("dac0"), std::to_string(32000 * 32801 >> 18));
  // 4-20 mA: 16000 -> (4 x 16000) / 5 + 6400 before the gain.
  EXPECT_EQ(Output("dac1"), std::to_string(((4 * 16000) / 5 + 6400) * 32586 >> 18));
  LE_Put16(&plc_reg[kAQ1], 0);
  IoPutAQs(&plc_reg[kAQ1], 0, 0, 2);
  EXPECT_EQ(Output("dac0"), "0");
}

// Sends one calibration command through the relay; returns the reply bytes.
std::vector<u8> Cal(u32 slot, std::initializer_list<u8> cmd) {
  u8 buf[80] = {};
  buf[0] = static_cast<u8>(cmd.size() + 2);
  buf[2] = static_cast<u8>(slot);
  std::copy(cmd.begin(), cmd.end(), buf + 3);
  IoCal(buf, sizeof buf);
  return std::vector<u8>(buf + 1, buf + 1 + buf[0]);
}

TEST_F(Analog, CalibrationStoresTheImageWithItsMarkerAndARestartLoadsIt) {
  Fit("io_slot0=0xA20F");
  Configure("slot 0 VQ250\nrange 0 2");
  ASSERT_EQ(IoConfig_Modules(), 0);
  std::vector<u8> id = Cal(0, {0});
  ASSERT_EQ(id.size(), 26u);
  EXPECT_EQ(LE_Get16(&id[6]), 0xA20F);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&id[8]), 5), "VQ250");
  EXPECT_EQ(LE_Get16(&id[2]) & IOF_CAL_VALID, 0);
  Cal(0, {2, 2, 0, 0, 0, 0, 0});
  // Channel 2's gain and offset: mask bit 2, then the pair.
  Cal(0, {3, 0, 0x04, 0, 0, 0, 0x34, 0x12, 0xFE, 0xFF});
  EXPECT_EQ(io_tbl[0].gain[2], 0x1234);
  EXPECT_EQ(io_tbl[0].offset[2], -2);
  // Type 4 keeps its constants at 0x6700: store device 0xAE through byte 1 = 0x60.
  EXPECT_EQ(Cal(0, {4, 0x60}), std::vector<u8>{0});
  Cal(0, {7});
  const std::string stored = Device("/sim/io/slot0.eeprom");
  const std::vector<u8> ee(stored.begin(), stored.end());
  ASSERT_GE(ee.size(), 66u);
  EXPECT_EQ(LE_Get16(&ee[64]), 0xF19E);
  EXPECT_EQ(LE_Get16(&ee[4]), 0x1234);
  EXPECT_EQ(Output("write_protect"), "1");  // protection restored after the store
  // Restart: the constants come from the EEPROM.
  Fit("");
  Configure("slot 0 VQ250\nrange 0 2");
  ASSERT_EQ(IoConfig_Modules(), 0);
  EXPECT_EQ(io_tbl[0].gain[2], 0x1234);
  EXPECT_EQ(io_tbl[0].offset[2], -2);
  EXPECT_NE(io_tbl[0].flags & IOF_CAL_VALID, 0);
  // Marker cleared: defaults again on the next configure.
  Cal(0, {6, 0x60});
  Fit("");
  Configure("slot 0 VQ250\nrange 0 2");
  ASSERT_EQ(IoConfig_Modules(), 0);
  EXPECT_EQ(io_tbl[0].gain[2], 32783);
  EXPECT_EQ(io_tbl[0].flags & IOF_CAL_VALID, 0);
}

TEST_F(Analog, CalibrationRelayBoundsLongRequestsAndShortPairLists) {
  Fit("io_slot0=0xA20F");
  Configure("slot 0 VQ250");
  ASSERT_EQ(IoConfig_Modules(), 0);
  // A length byte of 200 in a 68-byte buffer: the copy stops at the calibration buffer.
  u8 buf[68];
  std::memset(buf, 0, sizeof buf);
  buf[0] = 200;
  buf[2] = 0;
  buf[3] = 14;
  IoCal(buf, sizeof buf);
  EXPECT_EQ(buf[0], 34);
  // All sixteen channels named, one pair sent: only that pair is taken.
  const u16 before = io_tbl[0].gain[1];
  Cal(0, {3, 0, 0xFF, 0xFF, 0, 0, 0x11, 0x11, 0, 0});
  EXPECT_EQ(io_tbl[0].gain[0], 0x1111);
  EXPECT_EQ(io_tbl[0].gain[1], before);
  // Slot 2 answers with the request; an empty slot with 0x40.
  EXPECT_EQ(Cal(2, {9, 8, 7}), (std::vector<u8>{9, 8, 7}));
  EXPECT_EQ(Cal(1, {0}), std::vector<u8>{0x40});
  EXPECT_EQ(Cal(7, {0}), std::vector<u8>{0x40});
}

}  // namespace

namespace {

// A start reads each converter until every channel has converted; the LRADC
// module reads at once. A converter that never finishes (here its clock stands
// still) is told as a missing module once the bound has passed.
TEST_F(Analog, TheStartWaitsForTheFirstWholeReadingOrTellsTheModuleMissing) {
  struct Case {
    const char* module;
    u32 late;
  } cases[] = {{"0xA00F", 0}, {"0xA20F", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.module);
    std::ofstream(root.path("/sim/board.conf")) << "fpga_version=23\nfpga_mode=1\n";
    Fit(std::string("io_slot0=") + c.module);
    Configure(std::string("slot 0 ") + c.module + "\nrange 0 2");
    ASSERT_EQ(IoConfig_Modules(), 0);
    ASSERT_EQ(Tool("io 0 ma 0 12"), 0);
    SR_Put(4, 0);
    S_Put(6, true);
    IoCommand(14, 0);
    EXPECT_EQ(IoConfig_AwaitReadings(50), c.late);
    EXPECT_EQ(Io_AnalogWhole(0), c.late == 0);
    EXPECT_EQ(io_slots[0].state, c.late ? 3 : 2);
    EXPECT_EQ((SR_Get(4) & 0x40) != 0, c.late != 0);
    EXPECT_EQ(S_Get(6), c.late == 0);
    if (c.late) {
      EXPECT_EQ(std::string(io_slots[0].label, 11), "I/O Missing");
    }
  }
}

// The converter's first conversion of each channel after the start makes the
// slot whole: a start does not take readings from before it.
TEST_F(Analog, AConverterIsWholeOnceEachChannelConvertedSinceTheStart) {
  std::ofstream(root.path("/sim/board.conf")) << "fpga_version=23\nfpga_mode=1\n";
  Fit("io_slot0=0xA20F");
  Configure("slot 0 0xA20F\nrange 0 2\nfilter 3");
  ASSERT_EQ(IoConfig_Modules(), 0);
  ASSERT_EQ(Tool("io 0 ma 0 12"), 0);
  ScanAnalog(6);
  EXPECT_TRUE(Io_AnalogWhole(0));
  EXPECT_NEAR(static_cast<i16>(AI(1)), 16000, 2);
  ASSERT_EQ(Tool("io 0 ma 0 20"), 0);
  IoCommand(14, 0);  // a stop and run with the input changed meanwhile
  EXPECT_FALSE(Io_AnalogWhole(0));
  ScanAnalog(6);
  EXPECT_TRUE(Io_AnalogWhole(0));
  EXPECT_NEAR(static_cast<i16>(AI(1)), 32000, 4) << "the filter starts again from the first reading after the start";
}

}  // namespace
