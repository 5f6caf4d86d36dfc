// The CANopen device in IEC variable mode: an IEC application runs, the status
// goes to an IEC variable, and mapped objects name IEC variables (and the
// register-block form of the Unsigned16 outputs reaches its 40 indexes only).
#include <filesystem>

#include "co_fixture.h"
#include "core/crc16.h"
#include "core/hdisk.h"
#include "core/nvram.h"
#include "iec/library/gravlin_bind.h"
#include "support/temp_root.h"
#include "t5img/t5img.h"

namespace {

using namespace cotest;

const char kApp[] = R"(app Co
var St DINT
var Er DINT
var Er2 DINT
var A INT
var B INT
var C INT
)";

class CoIec : public CoTest {
 protected:
  void SetUp() override {
    CoTest::SetUp();
    std::filesystem::create_directories(root_.path("/mnt/cfg"));
    const T5ImgResult r = T5Img_Assemble(kApp);
    ASSERT_EQ(r.error, "");
    const std::vector<u8> item = T5Img_Item0(r);
    std::memcpy(ladder_bl + BLK_HDR, item.data(), item.size());
    Blk_SetHeader(ladder_bl, crc16(ladder_bl + BLK_HDR, static_cast<u32>(item.size())), static_cast<u32>(item.size()));
    GravlinStart();
    ASSERT_EQ(GravlinRuntime, 1);
    gravlin_variables_enumerateded = 1;
  }
  void TearDown() override {
    GravlinStop();
    GravlinRuntime = 0;
    gravlin_variables_enumerateded = 0;
    std::memset(ladder_bl, 0, BLK_HDR + Blk_Len(ladder_bl));
    CoTest::TearDown();
  }
  static u32 Iec(u32 kind, u32 index) { return 0xC0000000u | kind << 26 | index; }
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
  EXPECT_EQ(Sdo(5, {0x40, 0x44, 0xA5, 1, 0, 0, 0, 0}), (std::vector<u8>{0x4B, 0x44, 0xA5, 1, 0x21, 0x43, 0, 0}))
      << "the dictionary finds the mapped variable";
  EXPECT_EQ(U32(Sdo(5, {0x40, 0x44, 0xA5, 2, 0, 0, 0, 0}), 4), 0x06010000u) << "an object no PDO maps";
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
  EXPECT_EQ(U32(Sdo(5, {0x40, 0xA8, 0xA5, 1, 0, 0, 0, 0}), 4), 0x06010000u) << "0xA5A8 is past the 40 indexes";
}

}  // namespace
