// Alarm list, clock set, sun position, bit array and pointer block moves.
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <unistd.h>

#include "ladder/ladder_blocks.h"
#include "ladder/sunpos.h"
#include "platform/board.h"
#include "platform/rtclock.h"
#include "sim/devfiles.h"
#include "sim/sim.h"
#include "tests/ladder/ladder_fixture.h"
#include "tests/support/temp_root.h"

namespace {

class AlarmList : public LadderTest {
 protected:
  void SetUp() override {
    LadderTest::SetUp();
    alarm_status = 0x01FF;
  }
  // Three alarms at %R20..22, stamps of three words at %R40, numbered from 10.
  i32 ScanList() { return Run("C %I2; ALARMLIST 3, 10, 1, %R20, %R40, %I5, %I6, %I7, %I8; DROP; END"); }
  static u16 A(int k) { return LE_Get16(plc_reg + (Addr("%R20") - 0x400) / 8 + 2 * k); }
  static void SetA(int k, u16 v) { LE_Put16(plc_reg + (Addr("%R20") - 0x400) / 8 + 2 * k, v); }
  void Inputs(bool next, bool prev, bool clear, bool ack) {
    SetBit("%I5", next);
    SetBit("%I6", prev);
    SetBit("%I7", clear);
    SetBit("%I8", ack);
  }
};

}  // namespace

TEST_F(AlarmList, LatchesCountsStampsAcknowledgesAndClears) {
  SetBit("%I2", true);
  SR_Put(44, 7);
  SR_Put(45, 8);
  SR_Put(46, 9);
  SetA(1, 0x0100);  // alarm 1 triggers
  ASSERT_EQ(ScanList(), -1);
  EXPECT_EQ(SR_Get(2), 0);  // nothing was active yet: no selection
  EXPECT_EQ(A(1), 0x0301);  // active, counted once
  EXPECT_EQ(Word("%R43"), 7);  // stamped at 3 x 1
  EXPECT_EQ(Word("%R45"), 9);
  SR_Put(44, 55);
  for (int k = 0; k < 3; ++k) ASSERT_EQ(ScanList(), -1);  // trigger held: once only
  EXPECT_EQ(A(1), 0x0301);
  EXPECT_EQ(Word("%R43"), 7);
  EXPECT_EQ(SR_Get(2), 11);  // base + 1
  EXPECT_EQ(A(0) & 0xC000, 0xC000);  // an active alarm, not acknowledged
  // Clear does nothing before the acknowledgement.
  Inputs(false, false, true, false);
  ASSERT_EQ(ScanList(), -1);
  EXPECT_EQ(A(1) & 0x0200, 0x0200);
  Inputs(false, false, false, true);
  ASSERT_EQ(ScanList(), -1);
  EXPECT_EQ(A(1) & 0x0600, 0x0600);
  ASSERT_EQ(ScanList(), -1);
  EXPECT_EQ(A(0) & 0xC000, 0x8000);  // active, all acknowledged
  // Cleared once the trigger has gone; a new trigger counts and stamps again.
  SetA(1, A(1) & ~0x0100);
  Inputs(false, false, true, false);
  ASSERT_EQ(ScanList(), -1);
  EXPECT_EQ(A(1), 0x0001);
  EXPECT_EQ(SR_Get(2), 0);
  SetA(1, A(1) | 0x0100);
  ASSERT_EQ(ScanList(), -1);
  EXPECT_EQ(A(1), 0x0302);
  EXPECT_EQ(Word("%R43"), 55);
}

TEST_F(AlarmList, NextAndPreviousMoveOncePerPress) {
  SetBit("%I2", true);
  for (int k = 0; k < 3; ++k) SetA(k, 0x0200);  // all active
  ASSERT_EQ(ScanList(), -1);
  EXPECT_EQ(SR_Get(2), 10);
  Inputs(true, false, false, false);
  for (int k = 0; k < 3; ++k) ASSERT_EQ(ScanList(), -1);  // held: one step
  EXPECT_EQ(SR_Get(2), 11);
  Inputs(false, false, false, false);
  ASSERT_EQ(ScanList(), -1);
  Inputs(true, false, false, false);
  ASSERT_EQ(ScanList(), -1);
  EXPECT_EQ(SR_Get(2), 12);
  Inputs(false, true, false, false);
  ASSERT_EQ(ScanList(), -1);
  EXPECT_EQ(SR_Get(2), 11);
  // With the rung off no selection is published and inputs do nothing.
  SetBit("%I2", false);
  Inputs(true, false, false, false);
  ASSERT_EQ(ScanList(), -1);
  EXPECT_EQ(SR_Get(2), 0);
}

TEST_F(AlarmList, CountAndTablesAreBounded) {
  SetBit("%I2", true);
  // 512 alarms cannot be selected with 9 bits: refused, the rung turns off.
  ASSERT_EQ(Run("C %I2; ALARMLIST 512, 1, 0, %R20, %R40, %I5, %I6, %I7, %I8; END"), -1);
  EXPECT_EQ(Top(), 0);
  // A status table running past the register file is refused without writing.
  SetWord("%SR440", 0x0100);
  ASSERT_EQ(Run(".full\nC %I2; ALARMLIST 511, 1, 0, %SR440, %R40, %I5, %I6, %I7, %I8; END"), -1);
  EXPECT_EQ(Top(), 0);
  EXPECT_EQ(Word("%SR440"), 0x0100);
  // Six-word stamps: a table of 3 x 6 words must fit too.
  SetA(0, 0x0100);
  ASSERT_EQ(Run("C %I2; ALARMLIST 3, 1, 2, %R20, %R40, %I5, %I6, %I7, %I8; END"), -1);
  EXPECT_EQ(Top(), 0xFF);
  EXPECT_EQ(A(0), 0x0301);
}

TEST(LadderClock, SetFromRegistersAndThroughAPointer) {
  TempRoot root;
  Board_Init();
  RTCClose();
  std::memset(plc_reg, 0, PLC_REG_SIZE);
  struct Case {
    const char* program;
    u16 rec[7];
    bool rung;
    const char* rtc;  // the hardware clock afterwards ("" untouched)
    u8 top;
  } cases[] = {
      {"C %I2; CLKSET %R1; END", {5, 30, 12, 1, 6, 2025, 1}, true, "2025-06-01 12:30:05\n", 0xFF},
      {"C %I2; CLKSET %R1; END", {5, 30, 12, 31, 2, 2025, 1}, true, "", 0},  // no 31 February
      {"C %I2; CLKSET %R1; END", {5, 30, 12, 1, 6, 2025, 1}, false, "", 0},
      {"C %I2; PCLKSET %R20; END", {0, 0, 8, 2, 7, 2030, 1}, true, "2030-07-02 08:00:00\n", 0xFF},
      {"C %I2; PCLKSET %R22; END", {0, 0, 8, 2, 7, 2030, 1}, true, "", 0},  // pointer at the file's end
  };
  for (const auto& c : cases) {
    // The clock written by the case before is in its file before this one replaces it.
    ASSERT_TRUE(SimDevFile_Settle(60000));
    std::remove(root.path("/dev/rtc0").c_str());
    Sim_ResetModels();
    RTCClose();
    std::ofstream(root.path("/dev/rtc0"), std::ios::trunc) << "2020-01-01 00:00:00\n";
    for (u32 k = 0; k < 7; ++k) LE_Put16(plc_reg + (32768 - 1024) / 8 + 2 * k, c.rec[k]);
    LE_Put32(plc_reg + (32768 + 16 * 19 - 1024) / 8, (32768 - 1024) / 8);  // %R20 -> %R1
    LE_Put32(plc_reg + (32768 + 16 * 21 - 1024) / 8, PLC_REG_SIZE - 12);    // %R22
    const u32 i2 = 8192 + 1 - 0x400;
    if (c.rung)
      plc_reg[i2 >> 3] |= static_cast<u8>(1u << (i2 & 7));
    else
      plc_reg[i2 >> 3] &= static_cast<u8>(~(1u << (i2 & 7)));
    LadAsmResult r = LadAsm_Assemble(c.program);
    ASSERT_TRUE(r.ok) << r.error;
    const auto block = LadAsm_Block(r.words, true);
    NV_EditorFeatures = 0x8000;
    S_Put(1, true);
    ASSERT_EQ(LogicUpdate(reinterpret_cast<const u16*>(block.data() + 8)), -1) << c.program;
    EXPECT_EQ(l_stack[0], c.top) << c.program;
    ASSERT_TRUE(SimDevFile_Settle(60000));
    const std::string now = root.read("/dev/rtc0");
    if (*c.rtc)
      EXPECT_EQ(now, c.rtc) << c.program;
    else
      EXPECT_EQ(now, "2020-01-01 00:00:00\n") << c.program;
  }
  RTCClose();
}

// Zenith and azimuth against PyEphem (topocentric, no refraction) for places in all
// four quadrants between 2000 and 2035.
TEST_F(LadderTest, SunPositionAgreesWithEphem) {
  if (std::system("/usr/bin/python3 -c 'import ephem' 2>/dev/null") != 0) GTEST_SKIP() << "python3-ephem is missing";
  struct Place {
    double lon, lat;
  } places[] = {{13.4, 52.5}, {-74.0, 40.7}, {151.2, -33.9}, {-58.4, -34.6}, {0.0, 0.0}, {-149.9, 61.2}};
  const int times[][6] = {{2000, 3, 20, 12, 0, 0},  {2003, 6, 21, 6, 30, 15}, {2010, 12, 21, 18, 45, 30},
                          {2017, 9, 23, 0, 10, 0},  {2024, 2, 29, 15, 5, 59}, {2029, 7, 4, 21, 0, 0},
                          {2035, 12, 31, 23, 59, 59}, {2035, 1, 1, 9, 0, 0}};
  std::ostringstream script;
  script << "import ephem, math\n"
            "for lon, lat, y, mo, d, h, mi, s in [";
  for (const auto& p : places)
    for (const auto& t : times)
      script << "(" << p.lon << "," << p.lat << "," << t[0] << "," << t[1] << "," << t[2] << "," << t[3] << "," << t[4]
             << "," << t[5] << "),";
  script << "]:\n"
            "  o = ephem.Observer(); o.lon = str(lon); o.lat = str(lat); o.pressure = 0; o.elevation = 0\n"
            "  o.date = '%d/%d/%d %d:%d:%d' % (y, mo, d, h, mi, s)\n"
            "  sun = ephem.Sun(o)\n"
            "  print('%.6f %.6f' % (90 - math.degrees(sun.alt), math.degrees(sun.az)))\n";
  const std::string path = ::testing::TempDir() + "sunpos_ref_" + std::to_string(::getpid()) + ".py";
  std::ofstream(path) << script.str();
  FILE* py = ::popen(("/usr/bin/python3 " + path).c_str(), "r");
  ASSERT_NE(py, nullptr);
  int checked = 0;
  for (const auto& p : places) {
    for (const auto& t : times) {
      double zen_ref = 0, az_ref = 0;
      ASSERT_EQ(std::fscanf(py, "%lf %lf", &zen_ref, &az_ref), 2);
      // Through the ladder instruction: seconds first in the registers, floats out.
      for (int k = 0; k < 6; ++k) LE_Put16(reinterpret_cast<u8*>(Bytes("%R1")) + 2 * k, static_cast<u16>(t[5 - k]));
      SetDword("%R10", F(static_cast<float>(p.lon)));
      SetDword("%R12", F(static_cast<float>(p.lat)));
      ASSERT_EQ(Run("SUNPOS %R1, %R10, %R12, %R14, %R16; END"), -1);
      float zen, az;
      u32 bits = Dword("%R14");
      std::memcpy(&zen, &bits, 4);
      bits = Dword("%R16");
      std::memcpy(&az, &bits, 4);
      EXPECT_NEAR(zen, zen_ref, 0.1) << p.lon << "," << p.lat << " " << t[0] << "-" << t[1] << "-" << t[2];
      if (zen_ref > 1.0) {
        const double d = std::fabs(std::remainder(az - az_ref, 360.0));
        EXPECT_LT(d, 0.1) << p.lon << "," << p.lat << " " << t[0] << "-" << t[1] << "-" << t[2];
      }
      EXPECT_GE(az, 0.0f);
      EXPECT_LT(az, 360.0f);
      ++checked;
    }
  }
  ::pclose(py);
  std::remove(path.c_str());
  EXPECT_EQ(checked, 48);
}

TEST_F(LadderTest, SunPositionAtTheEquinoxNoon) {
  const i32 date[6] = {2024, 3, 20, 12, 0, 0};
  const double place[2] = {0.0, 0.0};
  double out[2];
  sunpos(date, place, out);
  EXPECT_LT(out[0], 3.0);
}

namespace {
// 384's record: operation | flags << 8, then base, bit number and length as 32-bit values.
std::string BitArr(int op, int flags, u32 base, u32 n, u32 len) {
  return "BITARR " + std::to_string(op | flags << 8) + ", " + std::to_string(base) + ", " + std::to_string(n) + ", " +
         std::to_string(len);
}
}  // namespace

TEST_F(LadderTest, BitArrayOperations) {
  const u32 r10 = Addr("%R10");
  SetWord("%R1", 16);  // a bit number in a register
  SetWord("%R2", 1);   // a length in a register (words)
  SetDword("%R4", 10);  // a displacement of 10 bytes: %R4's own offset + 10 = %R9
  struct Case {
    std::string block;
    u8 top;
    u16 r10, r11;  // the array afterwards
  } cases[] = {
      {BitArr(1, 0, r10, 1, 2), 0xFF, 0x0001, 0},
      {BitArr(1, 0x02, r10, 16, 2), 0xFF, 0x8000, 0},  // N = 8 L on bytes: bit 7 of the last byte
      {BitArr(1, 0x02, r10, 17, 2), 0, 0, 0},
      {BitArr(1, 0, r10, 32, 2), 0xFF, 0, 0x8000},     // L in words
      {BitArr(1, 0, r10, 0, 2), 0, 0, 0},
      {BitArr(1, 0, r10, 1, 257), 0, 0, 0},             // above 512 bytes
      {BitArr(3, 0, r10, 2, 1), 0, 0, 0},               // test a clear bit
      {BitArr(1, 0x01, r10, Addr("%R1"), 1), 0xFF, 0x8000, 0},
      {BitArr(1, 0x01, r10, Addr("%R1"), Addr("%R2")), 0xFF, 0x8000, 0},
      {BitArr(1, 0x04, Addr("%R4") - 16 * 0, 1, 1), 0xFF, 0, 0},  // indirect: bit 1 of %R9
      {BitArr(9, 0, r10, 1, 1), 0xFF, 0, 0},                      // another operation: nothing
      // A base outside the register file (not a window): refused over its whole extent.
      {BitArr(1, 0, 0x200000, 1, 1), 0, 0, 0},
      {BitArr(1, 0, (PLC_REG_SIZE - 1) * 8 + 0x400, 9, 1), 0, 0, 0},
  };
  for (const auto& c : cases) {
    SetWord("%R9", 0);
    SetWord("%R10", 0);
    SetWord("%R11", 0);
    ASSERT_EQ(Run("C %I1; " + c.block + "; END"), -1) << c.block;
    EXPECT_EQ(Top(), c.top) << c.block;
    EXPECT_EQ(Word("%R10"), c.r10) << c.block;
    EXPECT_EQ(Word("%R11"), c.r11) << c.block;
  }
  EXPECT_EQ(Word("%R9"), 0);
  ASSERT_EQ(Run("C %I1; " + BitArr(1, 0x04, Addr("%R4"), 1, 1) + "; END"), -1);
  EXPECT_EQ(Word("%R9") & 1, 1);
  // Clear and test; with a FALSE rung the record's 7 words are skipped.
  SetWord("%R10", 0x0003);
  ASSERT_EQ(Run("C %I1; " + BitArr(2, 0, r10, 1, 1) + "; C %I1; " + BitArr(3, 0, r10, 2, 1) + "; END"), -1);
  EXPECT_EQ(Word("%R10"), 0x0002);
  EXPECT_EQ(LogicStack(), (std::vector<u8>{0xFF, 0xFF}));
  LadAsmResult r = LadAsm_Assemble("FALSE; " + BitArr(1, 0, r10, 1, 1) + "; END");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.words.size(), 10u);
  ASSERT_EQ(Run("C %I1; FALSE; " + BitArr(1, 0, r10, 1, 1) + "; END"), -1);
  EXPECT_EQ(Word("%R10"), 0x0002);
}

TEST_F(LadderTest, PointerBlockMoves) {
  auto ofs = [](const char* r) { return (Addr(r) - 0x400) / 8; };
  for (int k = 0; k < 4; ++k) SetWord(("%R" + std::to_string(30 + k)).c_str(), static_cast<u16>(0x100 + k));
  SetDword("%R1", ofs("%R40"));  // D
  SetDword("%R3", ofs("%R30"));  // S
  SetDword("%R5", PLC_REG_SIZE - 4);
  ASSERT_EQ(Run("C %I1; PMOVN %R1, %R3, 0; PMOVN %R1, %R3, 3; END"), -1);
  EXPECT_EQ(Word("%R40"), 0x100);
  EXPECT_EQ(Word("%R42"), 0x102);
  EXPECT_EQ(Word("%R43"), 0);
  EXPECT_EQ(Top(), 0xFF);
  ASSERT_EQ(Run("PFILLR %R1, %R3, 2; END"), -1);
  EXPECT_EQ(Word("%R41"), 0x100);
  ASSERT_EQ(Run("PFILLK %R1, 7, 4; PMOVKD %R3, 0x12345678; END"), -1);
  EXPECT_EQ(Word("%R43"), 7);
  EXPECT_EQ(Dword("%R30"), 0x12345678u);
  ASSERT_EQ(Run("PMOVD %R1, %R3; END"), -1);
  EXPECT_EQ(Dword("%R40"), 0x12345678u);
  // Moves that would pass the end of the register file move nothing and turn the rung off.
  SetWord("%R43", 0);
  struct Case {
    const char* program;
  } refused[] = {{"C %I1; PFILLK %R5, 9, 3; END"}, {"C %I1; PMOVN %R1, %R5, 3; END"},
                 {"C %I1; PMOVKD %R7, 1; END"}, {"C %I1; PMOVD %R7, %R3; END"}};
  SetDword("%R7", PLC_REG_SIZE - 2);
  for (const auto& c : refused) {
    ASSERT_EQ(Run(c.program), -1) << c.program;
    EXPECT_EQ(Top(), 0) << c.program;
  }
  EXPECT_EQ(Word("%R43"), 0);
  EXPECT_EQ(LE_Get16(plc_reg + PLC_REG_SIZE - 2), 0);
}
