// Recipe, key, text-table and sun-position blocks of the controller table over the
// controller's own services: the recipe service through the card manager in
// process, the panel's key rings, the screen program's text tables, the ladder's
// sun position.
#include <gtest/gtest.h>

#include <cmath>

#include "core/nvram.h"
#include "core/pgm.h"
#include "datalog/card_pump.h"
#include "datalog/recipe.h"
#include "graphics/fonts.h"
#include "hmi/keys.h"
#include "hmi/strmgr.h"
#include "ladder/sunpos.h"
#include "platform/board/board_fixture.h"
#include "tic_fixture.h"
#include "support/recipe_table.h"
#include "support/string_set.h"

u32 SAVERCPBYSTR(u32, u8*, u8*, u8*, const u16*);
u32 LOADRCPBYSTR(u32, u8*, u8*, u8*, const u16*);
u32 LOADRCPBYSTR2(u32, u8*, u8*, u8*, const u16*);
u32 LOADRCPBYINDEX(u32, u8*, u8*, u8*, const u16*);
u32 KEYPRESS(u32, u8*, u8*, u8*, const u16*);
u32 TEXTTABLE(u32, u8*, u8*, u8*, const u16*);
u32 SUNPOS(u32, u8*, u8*, u8*, const u16*);
void T5PfbPanel_Reset();

namespace {

using Handler = u32 (*)(u32, u8*, u8*, u8*, const u16*);

std::vector<u16> OpsOf(TicVm& vm, std::initializer_list<const char*> names) {
  std::vector<u16> ops;
  for (const char* n : names) ops.push_back(vm.Index(n));
  return ops;
}

// ------------------------------------------------------------------ recipes

const char kTable[] =
    "recipe name=Cakes file=A:\\RECIPES\\CAKE.CSV select=%R300\n"
    "column kind=numeric reg=%R310 format=1 width=6\n"
    "column kind=numeric reg=%R311 format=2 width=6\n";

class RecipeBlocks : public CardPump {
 protected:
  void SetUp() override {
    CardPump::SetUp();
    Recipe_Reset();
    std::string err;
    ASSERT_TRUE(InstallRecipeTable(kTable, &err)) << err;
  }
  void TearDown() override { Recipe_Reset(); }
  i32 St(const char* n) { return std::stoi(vm.Val(n)); }
  // Executes until the status leaves 65534 (under way), the card manager serving between.
  void Run(Handler h, const std::vector<u16>& ops, const char* status) {
    h(0, vm.db(), nullptr, nullptr, ops.data());
    for (int k = 0; k < 50 && (St(status) & 0xFFFF) == 65534; ++k) {
      Pump();
      h(0, vm.db(), nullptr, nullptr, ops.data());
    }
  }
  TicVm vm{"app R\nvar En BOOL\nvar En2 BOOL\nvar Recipe DINT\nvar Name STRING cap 40 = \"CAKE\"\n"
           "var N0 USINT = 66\nvar N1 USINT = 82\nvar N2 USINT\nvar Len DINT = 2\nvar Row DINT = 2\n"
           "var Status DINT = 196608\nvar Done BOOL\nvar Status2 DINT = 65532\nvar Done2 BOOL\nprogram P\nend\n"};
};

TEST_F(RecipeBlocks, LoadByNameSaveByNameAndLoadByRowThroughTheRecipeService) {
  Put("RECIPES/CAKE.CSV", "Recipe,Sugar,Flour\nBREAD,5,-7\nCAKE,120,-450\n");
  const auto load = OpsOf(vm, {"En", "Recipe", "Name", "Status", "Done"});
  LOADRCPBYSTR(0, vm.db(), nullptr, nullptr, load.data());  // disabled: idle
  EXPECT_EQ(St("Status"), (3 << 16) | 65532);  // only the low 16 bits carry the progress
  vm.SetBool("En", 1);
  LOADRCPBYSTR(0, vm.db(), nullptr, nullptr, load.data());
  EXPECT_EQ(St("Status") & 0xFFFF, 65534);
  // A second block finds the service busy.
  const auto other = OpsOf(vm, {"En2", "Recipe", "Row", "Status2", "Done2"});
  vm.SetBool("En2", 1);
  LOADRCPBYINDEX(0, vm.db(), nullptr, nullptr, other.data());
  EXPECT_EQ(St("Status2") & 0xFFFF, 65533);
  Run(LOADRCPBYSTR, load, "Status");
  EXPECT_EQ(St("Status") & 0xFFFF, 1);
  EXPECT_EQ(vm.Val("Done"), "1");
  EXPECT_EQ(LE_Get16(plc_reg + (Reg(310) - 1024) / 8), 120);
  EXPECT_EQ(static_cast<i16>(LE_Get16(plc_reg + (Reg(311) - 1024) / 8)), -450);
  vm.SetBool("En", 0);
  LOADRCPBYSTR(0, vm.db(), nullptr, nullptr, load.data());
  EXPECT_EQ(vm.Val("Done"), "0");
  // Save: the registers go into the named row.
  LE_Put16(plc_reg + (Reg(310) - 1024) / 8, 130);
  const auto save = OpsOf(vm, {"En", "Recipe", "Name", "Status", "Done"});
  vm.SetBool("En", 1);
  Run(SAVERCPBYSTR, save, "Status");
  EXPECT_EQ(St("Status") & 0xFFFF, 1);
  EXPECT_EQ(Get("RECIPES/CAKE.CSV"), "Recipe,Sugar,Flour\nBREAD,5,-7\nCAKE,130,-450\n");
  vm.SetBool("En", 0);
  SAVERCPBYSTR(0, vm.db(), nullptr, nullptr, save.data());
  // By row number: row 1 is the first recipe row.
  vm.SetInt("Row", 1);
  Run(LOADRCPBYINDEX, other, "Status2");
  EXPECT_EQ(St("Status2") & 0xFFFF, 1);
  EXPECT_EQ(LE_Get16(plc_reg + (Reg(310) - 1024) / 8), 5);
  vm.SetBool("En2", 0);
  LOADRCPBYINDEX(0, vm.db(), nullptr, nullptr, other.data());
  // By a name in a byte array whose element count is its length: "BR" names no row.
  const auto byArray = OpsOf(vm, {"En", "Recipe", "N0", "Len", "Status", "Done"});
  vm.SetBool("En", 1);
  Run(LOADRCPBYSTR2, byArray, "Status");
  EXPECT_EQ(St("Status") & 0xFFFF, 8);
}

TEST_F(RecipeBlocks, RowNumbersOutsideTheTableAreRefusedWithoutARequest) {
  const auto ops = OpsOf(vm, {"En", "Recipe", "Row", "Status", "Done"});
  for (i64 row : {0LL, 1024LL, 65537LL, -1LL}) {
    SCOPED_TRACE(row);
    vm.SetBool("En", 0);
    LOADRCPBYINDEX(0, vm.db(), nullptr, nullptr, ops.data());
    vm.SetInt("Row", row);
    vm.SetBool("En", 1);
    LOADRCPBYINDEX(0, vm.db(), nullptr, nullptr, ops.data());
    EXPECT_EQ(St("Status") & 0xFFFF, 12);  // 65537 does not wrap to row 1
  }
}

// ------------------------------------------------------------------ keys

class KeyBlock : public BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    ASSERT_EQ(KEY_Init(), 1);
    PressKeyimageON = PressKeyimageOFF = 0;
    PressKeyDelay = PressKeyDelayCounter = 0;
  }
  TicVm vm{"app K\nvar Key DINT\nvar Down BOOL\nvar Result BOOL\nprogram P\nend\n"};
};

TEST_F(KeyBlock, PressesAndReleasesAPanelKeyAsTheOperatorWould) {
  const auto ops = OpsOf(vm, {"Key", "Down", "Result"});
  auto press = [&](i64 key, u8 down) {
    vm.SetInt("Key", key);
    vm.SetBool("Down", down);
    KEYPRESS(0, vm.db(), nullptr, nullptr, ops.data());
    return vm.Val("Result");
  };
  const u16 before = KEY_Pending();
  EXPECT_EQ(press(31, 1), "1");
  EXPECT_EQ(press(31, 0), "1");
  EXPECT_EQ(press(31, 0), "0");  // not pressed any more
  EXPECT_GT(KEY_Pending(), before);
  EXPECT_EQ(press(65536 + 31, 1), "0");  // no key: not key 31 by its low bits
  EXPECT_EQ(press(0, 1), "0");
}

// ------------------------------------------------------------------ text tables

class TextTable : public ::testing::Test {
 protected:
  void SetUp() override {
    T5PfbPanel_Reset();
    PGM_UnicodePresent = 0;
    at_ = StringSet_Install({"LOW", "HIGH", "OFF", "A LONG TEXT"});
  }
  void TearDown() override {
    pPGM_TextTables = nullptr;
    std::memset(text_table_bl, 0, BLK_HDR + 64);
    std::memset(string_table_bl, 0, BLK_HDR + 64);
    T5PfbPanel_Reset();
  }
  // Tables {number - 1, count, entries {value, text offset}}, one after the other.
  void Tables(const std::vector<std::pair<u16, std::vector<std::pair<u32, u32>>>>& tables) {
    std::vector<u8> b;
    auto put16 = [&](u32 v) { b.push_back(static_cast<u8>(v)), b.push_back(static_cast<u8>(v >> 8)); };
    auto put32 = [&](u32 v) { put16(v & 0xFFFF), put16(v >> 16); };
    for (const auto& [number, entries] : tables) {
      put16(number);
      put16(static_cast<u32>(entries.size()));
      for (auto [v, s] : entries) put32(v), put32(s);
    }
    std::memset(text_table_bl, 0, BLK_HDR + b.size() + 8);
    std::memcpy(text_table_bl + BLK_HDR, b.data(), b.size());
    LE_Put32(text_table_bl + 4, static_cast<u32>(b.size()));
    pPGM_TextTables = text_table_bl + BLK_HDR;
  }
  std::string Pick(i32 table, i32 value) {
    vm.SetInt("Table", table);
    vm.SetInt("Value", value);
    const auto ops = OpsOf(vm, {"Table", "Value", "Text"});
    TEXTTABLE(0, vm.db(), nullptr, nullptr, ops.data());
    return vm.Val("Text");
  }
  std::vector<u32> at_;
  TicVm vm{"app T\nvar Table INT\nvar Value INT\nvar Text STRING cap 6 = \"old\"\nprogram P\nend\n"};
};

TEST_F(TextTable, PicksTheFirstEntryAtOrAboveTheValue) {
  Tables({{0, {{1, at_[2]}}}, {1, {{10, at_[0]}, {20, at_[1]}}}});
  struct Case {
    i32 table, value;
    const char* want;
  } const cases[] = {
      {2, 5, "LOW"},  {2, 10, "LOW"}, {2, 11, "HIGH"}, {2, 20, "HIGH"},
      {2, 99, "HIGH"},                 // above every entry: the last
      {2, -1, "HIGH"},                 // negative: above every entry as unsigned
      {1, 0, "OFF"},  {1, 7, "OFF"},
  };
  for (const Case& c : cases) EXPECT_EQ(Pick(c.table, c.value), c.want) << c.table << " " << c.value;
  // From the table found last on, and from the first again for a lower number.
  EXPECT_EQ(Pick(2, 0), "LOW");
  EXPECT_EQ(Pick(1, 0), "OFF");
}

TEST_F(TextTable, MissingTablesGiveAnEmptyTextAndLongTextsAreCut) {
  Tables({{0, {}}, {1, {{10, at_[3]}}}, {65535, {{0, at_[0]}}}, {2, {{0, at_[1]}}}});
  EXPECT_EQ(Pick(1, 0), "");        // a table with no entries
  EXPECT_EQ(Pick(2, 0), "A LONG");  // cut to the string's maximum length
  EXPECT_EQ(Pick(3, 0), "");        // behind the end mark
  EXPECT_EQ(Pick(9, 0), "");        // no such table
  vm.SetInt("Table", 0);
  T5VMStr_AscForceC(vm.db(), vm.Index("Text"), "kept");
  EXPECT_EQ(Pick(0, 0), "kept");    // table numbers below 1 do nothing
  pPGM_TextTables = nullptr;        // no screen program
  EXPECT_EQ(Pick(2, 0), "");
  // A table that says it holds more entries than the block does stops at the block.
  Tables({{0, {{10, at_[0]}}}});
  LE_Put16(text_table_bl + BLK_HDR + 2, 500);
  EXPECT_EQ(Pick(1, 99), "LOW");
}

TEST_F(TextTable, ANewScreenProgramDropsTheTableFoundLast) {
  Tables({{0, {{1, at_[0]}}}, {1, {{1, at_[1]}}}, {2, {{1, at_[2]}}}});
  EXPECT_EQ(Pick(2, 0), "HIGH");
  // New tables of another layout but the same block length: the search starts over.
  Tables({{4, {{1, at_[3]}}}, {2, {{1, at_[0]}}}, {0, {{1, at_[1]}}}});
  LE_Put16(text_table_bl, 0x1234);  // the block's CRC changed with it
  EXPECT_EQ(Pick(3, 0), "LOW");
}

// ------------------------------------------------------------------ sun position

TEST(SunPosBlock, PassesLongitudeAndLatitudeAndGivesZenithAndAzimuth) {
  TicVm vm("app S\nvar Y INT = 2024\nvar Mo INT = 6\nvar D INT = 21\nvar H INT = 9\nvar Mi INT = 30\nvar S INT\n"
           "var Lat LREAL = 48.1\nvar Lon LREAL = 11.6\nvar Az LREAL\nvar Zen LREAL\nprogram P\nend\n");
  const auto ops = OpsOf(vm, {"Y", "Mo", "D", "H", "Mi", "S", "Lat", "Lon", "Az", "Zen"});
  SUNPOS(0, vm.db(), nullptr, nullptr, ops.data());
  const i32 date[6] = {2024, 6, 21, 9, 30, 0};
  const double coord[2] = {11.6, 48.1};
  double want[2];
  sunpos(date, coord, want);
  double zen, az;
  std::memcpy(&zen, vm.Addr("Zen"), 8);
  std::memcpy(&az, vm.Addr("Az"), 8);
  EXPECT_DOUBLE_EQ(zen, want[0]);
  EXPECT_DOUBLE_EQ(az, want[1]);
  // Summer morning in Bavaria: the sun stands in the south-east, well above the horizon.
  EXPECT_GT(az, 90.0);
  EXPECT_LT(az, 180.0);
  EXPECT_LT(zen, 60.0);
}

}  // namespace
