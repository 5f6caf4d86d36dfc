// Retained values carried over a new retain configuration by name.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/command.h"
#include "core/nvram.h"
#include "core/plc_regs.h"
#include "core/progstore/cmd_fixture.h"
#include "iec/library/retain_carry.h"

namespace {

constexpr u32 R(u32 n) { return ADDR_R + 16 * (n - 1); }

struct Var {
  std::string name;
  u32 ref, bits;
};

// A configuration (without the block header) listing the variables.
std::vector<u8> Config(const std::vector<Var>& vars, bool keep) {
  std::vector<u8> c(RETAIN_REC_FIRST + RETAIN_REC_SIZE * vars.size(), 0);
  LE_Put16(&c[2], static_cast<u16>(vars.size()));
  c[12] = keep ? 1 : 0;
  for (size_t i = 0; i < vars.size(); ++i) {
    u8* rec = &c[RETAIN_REC_FIRST + RETAIN_REC_SIZE * i];
    LE_Put32(rec, static_cast<u32>(c.size()));
    LE_Put32(rec + 4, vars[i].ref);
    LE_Put32(rec + 8, vars[i].bits);
    c.insert(c.end(), vars[i].name.begin(), vars[i].name.end());
    c.push_back(0);
  }
  return c;
}

u16 Reg(u32 n) { return LE_Get16(PlcReg_Ptr(R(n), 16)); }
void SetReg(u32 n, u16 v) { LE_Put16(PlcReg_Ptr(R(n), 16), v); }

// Each configuration goes to the controller's command processor as a download of
// item 34, which keeps the values aside, stores the new configuration and carries
// the values over.
struct Carry : CmdFixture {
  void Install(const std::vector<u8>& cfg) {
    const Bytes answers = Download(34, Bytes(cfg.begin(), cfg.end()));
    ASSERT_FALSE(answers.empty());
    EXPECT_EQ(answers.back(), 0xA0) << "the download ends acknowledged";
    EXPECT_EQ(0, std::memcmp(retain_tbl + BLK_HDR, cfg.data(), cfg.size())) << "stored";
  }
};

TEST_F(Carry, ValuesFollowTheirNames) {
  Install(Config({{"Speed", R(1), 16}, {"Old", R(2), 16}, {"Size", R(3), 16}, {"Stay", R(4), 16}}, true));
  for (u32 n = 1; n <= 8; ++n) SetReg(n, static_cast<u16>(100 + n));
  Install(Config({{"Speed", R(5), 16}, {"New", R(6), 16}, {"Size", R(7), 32}, {"Stay", R(4), 16}}, true));
  EXPECT_EQ(Reg(5), 101) << "same name and size, new place: the value moves";
  EXPECT_EQ(Reg(6), 0) << "a renamed variable is cleared";
  EXPECT_EQ(Reg(7), 0) << "a resized variable is cleared";
  EXPECT_EQ(Reg(8), 0);
  EXPECT_EQ(Reg(4), 104) << "same place: left as it is";
}

TEST_F(Carry, TwinNamesPairInOrder) {
  Install(Config({{"T", R(1), 16}, {"T", R(2), 16}}, true));
  SetReg(1, 11);
  SetReg(2, 22);
  Install(Config({{"T", R(3), 16}, {"T", R(4), 16}}, true));
  EXPECT_EQ(Reg(3), 11);
  EXPECT_EQ(Reg(4), 22);
}

TEST_F(Carry, ClearAllCarriesNothing) {
  Install(Config({{"A", R(1), 16}}, true));
  SetReg(1, 5);
  SetReg(2, 6);
  Install(Config({{"A", R(2), 16}}, false));
  EXPECT_EQ(Reg(2), 0);
  EXPECT_EQ(Reg(1), 5) << "not in the new configuration";
}

TEST_F(Carry, BitFieldsOffAByteBoundaryStayWhole) {
  // Five bits from bit 3 of %R1 (0b11111 << 3) move to bit 6 of %R2 and on into its next byte.
  Install(Config({{"Bits", R(1) + 3, 5}}, true));
  SetReg(1, 0x1F << 3);
  SetReg(2, 0);
  Install(Config({{"Bits", R(2) + 6, 5}}, true));
  EXPECT_EQ(Reg(2), 0x1F << 6);
  // Clearing covers the same five bits and nothing else.
  Install(Config({}, true));
  SetReg(2, 0xFFFF);
  Install(Config({{"Gone", R(2) + 6, 5}}, true));
  EXPECT_EQ(Reg(2), 0xFFFF & ~(0x1F << 6));
}

// A configuration whose contents do not hold together is refused whole: the previous
// configuration and every value stay, and the console says why.
TEST_F(Carry, AnUnsoundConfigurationIsRefusedAndTheOldOneStays) {
  struct Case {
    const char* what;
    std::function<std::vector<u8>()> make;
  } cases[] = {
      {"name past the block", [] {
         auto c = Config({{"A", R(2), 16}}, true);
         LE_Put32(&c[RETAIN_REC_FIRST], RETAIN_BL_SIZE);
         return c;
       }},
      {"name past the item", [] {
         auto c = Config({{"A", R(2), 16}}, true);
         LE_Put32(&c[RETAIN_REC_FIRST], static_cast<u32>(c.size()));
         return c;
       }},
      {"name without its end", [] {
         auto c = Config({{std::string(300, 'n'), R(2), 16}}, true);
         return c;
       }},
      {"more records than the item holds", [] {
         auto c = Config({{"A", R(2), 16}}, true);
         LE_Put16(&c[2], 60000);
         return c;
       }},
      {"more bits than a scan can clear", [] {
         std::vector<Var> vars(70, Var{"B", R(1), 0xFFFFF});
         return Config(vars, false);
       }},
  };
  std::filesystem::create_directories(root_.path("/sim"));
  for (const Case& c : cases) {
    Install(Config({{"A", R(1), 16}}, true));
    SetReg(1, 9);
    SetReg(2, 3);
    std::vector<u8> before(retain_tbl, retain_tbl + RETAIN_BL_SIZE);
    std::filesystem::remove(root_.path("/sim/console.log"));
    const std::vector<u8> cfg = c.make();
    const Bytes answers = Download(34, Bytes(cfg.begin(), cfg.end()));
    ASSERT_FALSE(answers.empty()) << c.what;
    EXPECT_EQ(answers.back(), ANS_REFUSED) << c.what;
    EXPECT_EQ(0, std::memcmp(retain_tbl, before.data(), RETAIN_BL_SIZE)) << c.what;
    EXPECT_EQ(Reg(1), 9) << c.what;
    EXPECT_EQ(Reg(2), 3) << c.what;
    EXPECT_NE(root_.read("/sim/console.log").find("retain configuration (item 34) refused"), std::string::npos)
        << c.what;
  }
}

// Many variables of one name pair in order without a search of every old record for each.
TEST_F(Carry, ManyTwinsPairInOrder) {
  std::vector<Var> vars(20000, Var{"T", R(1), 16});
  vars.back() = Var{"T", R(2), 16};
  Install(Config(vars, true));
  SetReg(2, 77);
  std::vector<Var> moved(vars);
  moved.back() = Var{"T", R(3), 16};
  SetReg(3, 0);
  Install(Config(moved, true));
  EXPECT_EQ(Reg(3), 77);
}

}  // namespace
