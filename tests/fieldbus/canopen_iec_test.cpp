// The CANopen device in IEC variable mode: an IEC application runs, the status
// goes to an IEC variable, and mapped objects name IEC variables (and the
// register-block form of the Unsigned16 outputs reaches its 40 indexes only).
#include <filesystem>

#include "co_fixture.h"
#include "can/j1939/j1939.h"
#include "core/crc16.h"
#include "core/hdisk.h"
#include "core/nvram.h"
#include "iec/library/gravlin_bind.h"
#include "support/temp_root.h"
#include "t5img/t5img.h"

namespace {

using namespace cotest;

// Three DINTs and 60 INTs (the J1939 tables take a run of INTs).
std::string App() {
  // The tests refer to these variables by type and number, up to IEC:INT:60, so removing or
  // reordering declarations can break their configurations.
  std::string a = "app Co\nvar St DINT\nvar Er DINT\nvar Er2 DINT\n";
  for (int i = 1; i <= 60; ++i) a += "var W" + std::to_string(i) + " INT\n";
  return a;
}

// Puts an assembled IEC application into the ladder block and starts the runtime on it, so that
// register references of the IEC form resolve.
class CoIec : public CoTest {
 protected:
  void SetUp() override {
    CoTest::SetUp();
    std::filesystem::create_directories(root_.path("/mnt/cfg"));
    const T5ImgResult r = T5Img_Assemble(App());
    ASSERT_EQ(r.error, "");
    const std::vector<u8> item = T5Img_Item0(r);
    std::memcpy(ladder_bl + BLK_HDR, item.data(), item.size());
    // The header carries the checksum and length of the body, so the body is copied in first.
    Blk_SetHeader(ladder_bl, crc16(ladder_bl + BLK_HDR, static_cast<u32>(item.size())), static_cast<u32>(item.size()));
    GravlinStart();
    ASSERT_EQ(GravlinRuntime, 1);
    // Marks the variables as bound by hand; the J1939 test lowers this flag again to see what
    // happens before the binding.
    gravlin_variables_enumerateded = 1;
  }
  void TearDown() override {
    GravlinStop();
    GravlinRuntime = 0;
    gravlin_variables_enumerateded = 0;
    // The runtime is stopped before its block is wiped. The length is read from the header before
    // memset clears it.
    std::memset(ladder_bl, 0, BLK_HDR + Blk_Len(ladder_bl));
    CoTest::TearDown();
  }
  // Builds a variable reference from kind (1 for INT, 2 for DINT) and number: Iec(1, 2) is
  // 0xC4000002, Iec(2, 1) is 0xC8000001.
  static u32 Iec(u32 kind, u32 index) { return 0xC0000000u | kind << 26 | index; }
  // 16-bit values come back sign-extended, so 0x8000 reads as -32768; the tests compare values
  // below that.
  static i32 Get(u32 ref, u32 bits) {
    u8 b[4] = {};
    PlcReg_Get(b, ref, bits);
    return bits == 16 ? static_cast<i16>(b[0] | b[1] << 8) : static_cast<i32>(CoTest::U32(std::vector<u8>(b, b + 4), 0));
  }
  static void Set(u32 ref, u32 bits, u32 v) {
    u8 b[4] = {static_cast<u8>(v), static_cast<u8>(v >> 8), static_cast<u8>(v >> 16), static_cast<u8>(v >> 24)};
    PlcReg_Set(ref, b, bits);
  }
  TempRoot root_;
};

TEST_F(CoIec, PdosAndTheDictionaryReachIecVariables) {
  Start("protocol canopen\nnode 5\niec\nstatus IEC:DINT:1\n"
        "tpdo 0x185 254 event 10 map 0xA0C4:1/16=IEC:INT:2\n"
        "rpdo 0x205 254 map 0xA544:1/16=IEC:INT:1\n");
  Set(Iec(1, 2), 16, 0x1234);
  std::vector<u8> got;
  for (const Frame& f : Run(20))
    if (f.id == 0x185) got = f.data;
  EXPECT_EQ(got, (std::vector<u8>{0x34, 0x12})) << "TPDO from IEC:INT:2";
  Inject(0x205, {0x21, 0x43});
  Scan();
  EXPECT_EQ(Get(Iec(1, 1), 16), 0x4321) << "RPDO into IEC:INT:1";
  // The request names the index low byte first, 0x44 0xA5 for 0xA544. The 0x4B in the answer marks
  // two data bytes sent within the frame itself.
  EXPECT_EQ(Sdo(5, {0x40, 0x44, 0xA5, 1, 0, 0, 0, 0}), (std::vector<u8>{0x4B, 0x44, 0xA5, 1, 0x21, 0x43, 0, 0}))
      << "the dictionary finds the mapped variable";
  EXPECT_EQ(U32(Sdo(5, {0x40, 0x44, 0xA5, 2, 0, 0, 0, 0}), 4), 0x06010000u) << "an object no PDO maps";
  // The cast to unsigned keeps the shift from dragging a sign bit into the state byte.
  EXPECT_EQ(static_cast<u32>(Get(Iec(2, 1), 32)) >> 24, CO_OPERATIONAL) << "status word in IEC:DINT:1";
}

TEST_F(CoIec, TheRegisterBlockFormKeepsToItsFortyIndexes) {
  Start("protocol canopen\nnode 5\niec\nstatus IEC:DINT:1\niec-block IEC:INT:1\n");
  Set(Iec(1, 1), 16, 7);
  Set(Iec(1, 2), 16, 8);
  EXPECT_EQ(Sdo(5, {0x40, 0x80, 0xA5, 1, 0, 0, 0, 0}), (std::vector<u8>{0x4B, 0x80, 0xA5, 1, 7, 0, 0, 0}))
      << "0xA580 sub 1 is the base variable";
  EXPECT_EQ(Sdo(5, {0x40, 0x80, 0xA5, 2, 0, 0, 0, 0})[4], 8);
  EXPECT_EQ(Sdo(5, {0x2B, 0x80, 0xA5, 3, 0x99, 0, 0, 0})[0], 0x60);
  EXPECT_EQ(Get(Iec(1, 3), 16), 0x99);
  // The block covers 0xA580 to 0xA5A7; 0xA580 + 40 = 0xA5A8 is the first index refused.
  EXPECT_EQ(U32(Sdo(5, {0x40, 0xA8, 0xA5, 1, 0, 0, 0, 0}), 4), 0x06010000u) << "0xA5A8 is past the 40 indexes";
}

}  // namespace

namespace {

TEST_F(CoIec, J1939TablesInIecVariablesWaitForTheBinding) {
  gravlin_variables_enumerateded = 0;
  const port2cfg::Result r = port2cfg::Build(
      "protocol j1939\nstart IEC:INT:1\ntx 0xFEF1 2 IEC:INT:60 source 0x21 period 100\nrx 0xFEEE 2 IEC:INT:59\n");
  ASSERT_TRUE(r.ok) << r.error;
  J1939_ResetForTest();
  J1939_SetTickSource(Tick);
  J1939_SetConfigSource(r.item27.data(), static_cast<u32>(r.item27.size()));
  NetSetup s{};
  s.protocol = 5;
  J1939_2Init(&s);
  SR_Put(5, 2);
  // Word n of the area is IEC:INT:n+1 because it starts at IEC:INT:1, so word 8 is IEC:INT:9.
  EXPECT_EQ(Get(Iec(1, 9), 16), 0) << "nothing copied before the binding";
  gravlin_variables_enumerateded = 1;
  Set(Iec(1, 1), 16, 1);   // enable
  Set(Iec(1, 60), 16, 0x4321);
  bool sent = false;
  // 200 steps of 10 ticks, 1 ms each, cover the 100 ms transmit period.
  for (int t = 0; t < 200; ++t) {
    g_now += 10;
    J1939_2Rx();
    J1939_2Tx();
    // Priority 6, group 0xFEF1 and source 0x21 make the identifier 0x18FEF121; the data is 0x4321
    // low byte first.
    for (const Frame& f : Drain()) sent |= f.id == (6u << 26 | 0xFEF1u << 8 | 0x21) && f.data == std::vector<u8>{0x21, 0x43};
  }
  // It reads 1 before any frame has been injected, so it counts the configured receive entries,
  // not the frames received.
  EXPECT_EQ(Get(Iec(1, 9), 16), 1) << "receive count in word 8";
  EXPECT_EQ(Get(Iec(1, 10), 16), 1) << "transmit count in word 9";
  EXPECT_TRUE(sent);
  Inject(6u << 26 | 0xFEEEu << 8 | 0x00, {0x55, 0x66});
  g_now += 10;
  J1939_2Rx();
  EXPECT_EQ(Get(Iec(1, 59), 16), 0x6655);
  EXPECT_EQ(static_cast<u32>(Get(Iec(1, 7), 16)) & 1, 1u) << "entry 0 received: status bit 16 (word 6 of the status)";
  SR_Put(5, 0);
  // The source points into r, which ends with this test, so it is withdrawn here.
  J1939_SetConfigSource(nullptr, 0);
  J1939_SetTickSource(nullptr);
  J1939_ResetForTest();
}

}  // namespace
